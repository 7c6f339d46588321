// Construction of the main-IP translator.
#include "ip_translate/orvik2c/translator_axo.h"

namespace nyra::compile {
inline namespace orvik2c {

TranslatorAxo::TranslatorAxo(const Arch& arch, const std::vector<sync::SyncInstruction>& code,
                             const BufferPlacement& buffers, const UnitAssignment& units,
                             TranslatorRoad road)
    : TranslatorBase(arch, code, buffers, units, road) {
  // The walk runs only once the base holds the inputs and road that Enqueue reads; passing the
  // concrete type lets each Add overload resolve at compile time.
  TranslateProgram(*this);
}

}  // namespace orvik2c
}  // namespace nyra::compile
