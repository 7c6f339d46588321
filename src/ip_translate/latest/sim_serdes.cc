// Writing and reading the simulator records.
#include "ip_translate/latest/sim_serdes.h"

#include <utility>

#include "ip_translate/latest/unit_translation.h"
#include "ip_translate/sim_record_io.h"

namespace nyra::compile {
// Turns translated instruction lists into simulator record bytes and back through sim::record_io,
// and compiles the two Translator forms declared extern in the header.
inline namespace latest {

TranslatorEncoder::SimRecords SerializeSimRecords(
    std::map<axo::Unit, std::vector<SerDesInstruction>> lists) {
  // The lambda fixes the overload from IP unit to compiler unit, since the bare name TranslateUnit
  // stands for both directions.
  return sim::record_io::WriteRecords(std::move(lists),
                                      [](const axo::Unit& unit) { return TranslateUnit(unit); });
}

template class Translator<SerDesInstruction>;
template class Translator<sim::record_io::RecordBytes<SerDesInstruction>>;

}  // namespace latest
}  // namespace nyra::compile

namespace nyra::sim {
inline namespace latest {

SimInstruction DecodeSerDes(const std::vector<uint8_t>& record) {
  return record_io::DecodeRecord<SimInstruction, compile::SerDesInstruction>(record);
}

}  // namespace latest
}  // namespace nyra::sim
