// The compiler's units as the first-generation IP names them, and back. The translator keys
// its per-unit lists and semaphores by IP units; the simulator records are keyed by the
// compiler unit of each IP unit.
#pragma once

#include "axo/axo_orvik1/ip-api/src/encoding/units.h"
#include "virtual/units.h"

namespace nyra::compile {
inline namespace orvik1 {

// The IP kind of a compiler unit kind. Throws std::runtime_error for the merge module, which
// runs no IP instruction, and for every kind without an IP unit (the permutator included).
axo::orvik1::Mod Translate(Module module);

// The IP unit of the same index.
axo::orvik1::Unit TranslateUnit(const Unit& unit);

// The compiler unit of the same index. A kind without a name is an internal fault (fatal).
Unit TranslateUnit(const axo::orvik1::Unit& unit);

}  // namespace orvik1
}  // namespace nyra::compile
