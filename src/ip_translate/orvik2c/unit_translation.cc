// Unit kind tables between the compiler and the orvik2c IP: the six kinds all generations
// share, and the permutator units, which the compiler counts as activation units.
#include "ip_translate/orvik2c/unit_translation.h"

#include "ip_translate/unit_kinds.h"

namespace nyra::compile {
inline namespace orvik2c {

axo::Mod Translate(Module module) { return unit_kinds::IpKind<axo::Mod>(module); }

axo::Unit TranslateUnit(const Unit& unit) { return unit_kinds::IpUnitOf<axo::Unit>(unit); }

Unit TranslateUnit(const axo::Unit& unit) {
  if (unit.type == axo::Mod::Permutator) {
    return Unit{Module::ACTIVATION, static_cast<int32_t>(unit.index)};
  }
  return unit_kinds::CompilerUnitOf(unit);
}

}  // namespace orvik2c
}  // namespace nyra::compile
