// The two forms of the first-generation translator, compiled once into the plug-in, and its
// encoder; the plug-in's factory is in plugin_factories_orvik1.cc.
#include "ip_translate/orvik1/ip_translator_orvik1.h"

#include <optional>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_orvik1/ip-api/src/encoding/encoder.h"
#include "axo/shared/arch_text.h"
#include "ip_translate/orvik1/unit_translation.h"
#include "ip_translate/sim_record_io.h"

namespace nyra::compile {
inline namespace orvik1 {

// The header declares these forms extern, so code that includes it relies on the definitions here;
// dropping one can leave its users with unresolved symbols at link time.
template class TranslatorOrvik1<axo::orvik1::Orvik1Instruction>;
template class TranslatorOrvik1<SerDesInstruction>;
template class TranslatorOrvik1<sim::record_io::RecordBytes<SerDesInstruction>>;

// The header declares this function through the SimRoad function type, which a definition cannot
// use, so the parameters are spelled out. A list that differs would define another overload and
// leave the declared one undefined.
TranslatorEncoder::SimRecords EncodeSimRecords(
    const std::string& arch_text, const std::vector<sync::SyncInstruction>& code,
    const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
    const std::map<instructions::InstrId, Unit>& units) {
  const axo::Arch arch = ParseArchText<axo::Arch>(arch_text);
  // The translator is a temporary that lives until the whole return expression ends, so it
  // outlasts the gathering. The lambda turns each IP unit into the compiler unit its records are
  // returned under.
  return sim::record_io::GatherRecords(
      TranslatorOrvik1<sim::record_io::RecordBytes<SerDesInstruction>>(arch, code, buffers, units)
          .DoIt(),
      [](const axo::orvik1::Unit& unit) { return TranslateUnit(unit); });
}

std::vector<uint8_t> EncodeImage(const std::string& arch_text,
                                 const std::vector<sync::SyncInstruction>& code,
                                 const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                                 const std::map<instructions::InstrId, Unit>& units) {
  // One parsed architecture serves both translator and encoder, so the two cannot disagree about
  // it.
  const axo::Arch arch = ParseArchText<axo::Arch>(arch_text);
  const axo::orvik1::Encoder encoder(arch);
  return encoder(
      TranslatorOrvik1<axo::orvik1::Orvik1Instruction>(arch, code, buffers, units).DoIt());
}

}  // namespace orvik1
}  // namespace nyra::compile

// The shared frame's instances for this generation's records.
namespace nyra::compile {

// Instantiating a derived class does not explicitly instantiate its base's members, so the frame
// needs its own definitions.
template class TranslatorFrame<orvik1::Orvik1RecordSet, axo::orvik1::Orvik1Instruction>;
template class TranslatorFrame<orvik1::Orvik1RecordSet, orvik1::SerDesInstruction>;

}  // namespace nyra::compile
