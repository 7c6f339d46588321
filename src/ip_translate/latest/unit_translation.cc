// Unit kind tables between the compiler and the generic IP: the six kinds all generations share.
#include "ip_translate/latest/unit_translation.h"

#include "ip_translate/unit_kinds.h"

namespace nyra::compile {
inline namespace latest {

axo::Mod Translate(Module module) { return unit_kinds::IpKind<axo::Mod>(module); }

axo::Unit TranslateUnit(const Unit& unit) { return unit_kinds::IpUnitOf<axo::Unit>(unit); }

Unit TranslateUnit(const axo::Unit& unit) { return unit_kinds::CompilerUnitOf(unit); }

}  // namespace latest
}  // namespace nyra::compile
