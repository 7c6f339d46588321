// The plug-in's translator entry and the two encoders.
#include "ip_translate/orvik2c/ip_translator.h"

#include <optional>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/encoder.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/reshaper_encoder.h"
#include "axo/shared/arch_text.h"
#include "config/arch.h"
#include "ip_translate/orvik2c/sim_serdes.h"
#include "ip_translate/orvik2c/translator_axo.h"
#include "ip_translate/orvik2c/translator_reshaper.h"
#include "ip_translate/orvik2c/unit_translation.h"
#include "ip_translate/sim_record_io.h"

namespace nyra::compile {
// Being inline, this namespace lets code outside it, such as CreateTranslator below, write
// nyra::compile::TranslatorEncoderAxo without naming orvik2c, while the linker symbols still carry
// that name.
inline namespace orvik2c {
namespace {

// Translation is passed as a callback rather than done up front, so that an ImageEncoder that
// refuses the architecture can do so before a Translator exists. The callback captures the
// arguments by reference and so must run before this function returns.
template <typename Translator, typename ImageEncoder>
std::vector<uint8_t> EncodeImageOf(const std::string& arch_text,
                                   const std::vector<sync::SyncInstruction>& code,
                                   const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                                   const std::map<instructions::InstrId, Unit>& units) {
  return EncodeImageWith<axo::Arch, ImageEncoder>(arch_text, [&](const Arch& arch) {
    return Translator(arch, code, buffers, units, TranslatorRoad::Image).TakeInstrs();
  });
}

// The simulator's counterpart of EncodeImageOf: the same Translator type, run with
// TranslatorRoad::Sim, gives records instead of instructions, and no image encoder takes part.
template <typename Translator>
TranslatorEncoder::SimRecords EncodeRecordsWith(
    const std::string& arch_text, const std::vector<sync::SyncInstruction>& code,
    const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
    const std::map<instructions::InstrId, Unit>& units) {
  const Arch arch = ParseArchText<Arch>(arch_text);
  Translator translator(arch, code, buffers, units, TranslatorRoad::Sim);
  // The records name units by the plug-in's axo::Unit, so GatherRecords is given TranslateUnit to
  // map them.
  return sim::record_io::GatherRecords(translator.TakeRecords(),
                                       [](const axo::Unit& unit) { return TranslateUnit(unit); });
}

}  // namespace

// The header declares this function through the SimRoad type and takes its address for
// RoadEncoder. Changing a parameter type only here would define a separate overload and leave the
// declared function without a body.
TranslatorEncoder::SimRecords EncodeAxoRecords(
    const std::string& arch, const std::vector<sync::SyncInstruction>& code,
    const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
    const std::map<instructions::InstrId, Unit>& units) {
  return EncodeRecordsWith<TranslatorAxo>(arch, code, buffers, units);
}

std::vector<uint8_t> EncodeAxoImage(const std::string& arch,
                                    const std::vector<sync::SyncInstruction>& code,
                                    const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                                    const std::map<instructions::InstrId, Unit>& units) {
  return EncodeImageOf<TranslatorAxo, axo::Encoder>(arch, code, buffers, units);
}

TranslatorEncoder::SimRecords EncodeReshaperRecords(
    const std::string& arch, const std::vector<sync::SyncInstruction>& code,
    const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
    const std::map<instructions::InstrId, Unit>& units) {
  return EncodeRecordsWith<TranslatorReshaper>(arch, code, buffers, units);
}

std::vector<uint8_t> EncodeReshaperImage(
    const std::string& arch, const std::vector<sync::SyncInstruction>& code,
    const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
    const std::map<instructions::InstrId, Unit>& units) {
  // Translator and encoder must be for the same IP; EncodeReshaperRecords uses the same
  // translator, which keeps both outputs on one translation.
  return EncodeImageOf<TranslatorReshaper, axo::ReshaperEncoder>(arch, code, buffers, units);
}

}  // namespace orvik2c
}  // namespace nyra::compile

NYRA_PLUGIN_FACTORIES_BEGIN

std::unique_ptr<nyra::compile::TranslatorEncoder> CreateTranslator(const std::string& arch) {
  const std::optional<nyra::axo::Arch> parsed = nyra::axo::Arch::FromString(arch);
  // The has_value test must come first, since reading is_reshaper from an empty optional is
  // undefined. A rejected text thus falls through to the main-IP encoder, and no null pointer is
  // returned.
  if (parsed.has_value() && parsed->is_reshaper) {
    return std::make_unique<nyra::compile::TranslatorEncoderReshaper>();
  }
  return std::make_unique<nyra::compile::TranslatorEncoderAxo>();
}

NYRA_PLUGIN_FACTORIES_END
