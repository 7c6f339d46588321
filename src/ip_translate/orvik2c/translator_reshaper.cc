// Construction of the reshaper-IP translator.
#include "ip_translate/orvik2c/translator_reshaper.h"

namespace nyra::compile {
// Constructs the base translator from the arguments, then passes itself as the concrete type to
// TranslateProgram, which runs in the constructor body because the base is complete by then.
inline namespace orvik2c {

TranslatorReshaper::TranslatorReshaper(const Arch& arch,
                                       const std::vector<sync::SyncInstruction>& code,
                                       const BufferPlacement& buffers, const UnitAssignment& units,
                                       TranslatorRoad road)
    : TranslatorBase(arch, code, buffers, units, road) {
  TranslateProgram(*this);
}

}  // namespace orvik2c
}  // namespace nyra::compile
