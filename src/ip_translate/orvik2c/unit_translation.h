// The compiler's unit kinds and units as the orvik2c IP names them, and back. The translator
// keys its per-unit lists and semaphores by IP units; the simulator takes compiler units and
// converts them the same way.
#pragma once

#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"
#include "virtual/units.h"

namespace nyra::compile {
inline namespace orvik2c {

// The IP kind of a compiler unit kind. Throws std::runtime_error for the merge module, which
// runs no IP instruction, and for kinds without an IP unit (the permutator module included).
axo::Mod Translate(Module module);

// The IP unit of the same index; knows nothing of permutator units (the translator's member
// TranslateUnit does).
axo::Unit TranslateUnit(const Unit& unit);

// The compiler unit of an IP unit, same index; a Permutator becomes an activation unit.
Unit TranslateUnit(const axo::Unit& unit);

}  // namespace orvik2c
}  // namespace nyra::compile
