// Unit kind tables between the compiler and the first-generation IP: the six kinds all
// generations share.
#include "ip_translate/orvik1/unit_translation.h"

#include "ip_translate/unit_kinds.h"

namespace nyra::compile {
inline namespace orvik1 {

axo::orvik1::Mod Translate(Module module) { return unit_kinds::IpKind<axo::orvik1::Mod>(module); }

axo::orvik1::Unit TranslateUnit(const Unit& unit) {
  return unit_kinds::IpUnitOf<axo::orvik1::Unit>(unit);
}

Unit TranslateUnit(const axo::orvik1::Unit& unit) { return unit_kinds::CompilerUnitOf(unit); }

}  // namespace orvik1
}  // namespace nyra::compile
