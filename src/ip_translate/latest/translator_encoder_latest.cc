// The generic IP's translator encoder; the plug-in's factory is in plugin_factories.cc.
#include "ip_translate/latest/translator_encoder_latest.h"

#include <optional>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_latest/ip-api/src/encoding/encoder.h"
#include "axo/shared/arch_text.h"
#include "config/arch.h"
#include "ip_translate/latest/ip_translator.h"
#include "ip_translate/latest/sim_serdes.h"
#include "ip_translate/latest/unit_translation.h"
#include "ip_translate/sim_record_io.h"

namespace nyra::compile {
// Offers the two roads from synchronised code to output: records for the simulator and an image
// for the IP. Both run the same Translator template on a parsed architecture and differ in the
// element type it produces, which decides whether the result is gathered or encoded.
inline namespace latest {

TranslatorEncoder::SimRecords EncodeSimRecords(
    const std::string& arch_text, const std::vector<sync::SyncInstruction>& code,
    const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
    const std::map<instructions::InstrId, Unit>& units) {
  const Arch arch = ParseArchText<Arch>(arch_text);
  // DoIt already yields serialised records here, so what remains is to gather them under compiler
  // units.
  return sim::record_io::GatherRecords(
      Translator<sim::record_io::RecordBytes<SerDesInstruction>>(arch, code, buffers, units).DoIt(),
      [](const axo::Unit& unit) { return TranslateUnit(unit); });
}

std::vector<uint8_t> EncodeImage(const std::string& arch_text,
                                 const std::vector<sync::SyncInstruction>& code,
                                 const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                                 const std::map<instructions::InstrId, Unit>& units) {
  return EncodeImageWith<axo::Arch, axo::Encoder>(arch_text, [&](const Arch& arch) {
    // The image road translates to plain instructions instead, with the compiler's Arch; axo::Arch
    // and axo::Encoder are handed to EncodeImageWith for the encoding.
    return Translator<axo::LatestIpInstruction>(arch, code, buffers, units).DoIt();
  });
}

}  // namespace latest
}  // namespace nyra::compile
