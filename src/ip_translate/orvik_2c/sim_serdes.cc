// Writing the simulator records.
#include "ip_translate/orvik_2c/sim_serdes.h"

#include <glog/logging.h>

#include <cstdint>
#include <sstream>
#include <string>

#include <nop/serializer.h>
#include <nop/utility/stream_writer.h>

#include "ip_translate/orvik_2c/unit_translation.h"

namespace nyra::compile {
namespace {

template <typename S>
std::vector<uint8_t> Serialize(const SerDesInstruction<S>& instr) {
  nop::Serializer<nop::StreamWriter<std::stringstream>> serializer;
  CHECK(!serializer.Write(instr).has_error()) << "Error serializing";
  const std::string bytes = serializer.writer().stream().str();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

template <typename S>
TranslatorEncoder::SimRecords SerializeSimRecords(
    const std::map<axo::Unit, std::vector<SerDesInstruction<S>>>& records) {
  TranslatorEncoder::SimRecords result;
  for (const auto& [unit, list] : records) {
    const Unit key = TranslateUnit(unit);
    for (const SerDesInstruction<S>& instr : list) result[key].push_back(Serialize(instr));
  }
  return result;
}

template TranslatorEncoder::SimRecords SerializeSimRecords(
    const std::map<axo::Unit, std::vector<SerDesInstruction<axo::IpSerDesVariant>>>&);
template TranslatorEncoder::SimRecords SerializeSimRecords(
    const std::map<axo::Unit, std::vector<SerDesInstruction<axo::ReshaperSerDesVariant>>>&);

}  // namespace nyra::compile
