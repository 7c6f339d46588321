// Writing and reading the simulator records.
#include "ip_translate/latest/sim_serdes.h"

#include <glog/logging.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include <nop/serializer.h>
#include <nop/utility/stream_writer.h>

#include "ip_translate/latest/unit_translation.h"
#include "nop_utils.h"
#include "user_error.h"

namespace nyra::compile {
inline namespace latest {
namespace {

std::vector<uint8_t> Serialize(const SerDesInstruction& instr) {
  nop::Serializer<nop::StreamWriter<std::stringstream>> serializer;
  CHECK(!serializer.Write(instr).has_error()) << "Error serializing";
  const std::string bytes = serializer.writer().stream().str();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

TranslatorEncoder::SimRecords SerializeSimRecords(
    const std::map<axo::Unit, std::vector<SerDesInstruction>>& lists) {
  TranslatorEncoder::SimRecords result;
  for (const auto& [unit, list] : lists) {
    if (list.empty()) continue;
    std::vector<std::vector<uint8_t>>& records = result[TranslateUnit(unit)];
    for (const SerDesInstruction& instr : list) records.push_back(Serialize(instr));
  }
  return result;
}

template class Translator<SerDesInstruction>;

}  // namespace latest
}  // namespace nyra::compile

namespace nyra::sim {
inline namespace latest {

SimInstruction DecodeSerDes(const std::vector<uint8_t>& record) {
  // Records come from artifact bytes: the bounded reader refuses lengths beyond the record
  // before anything is allocated, and a record that ends early reads as libnop's stream
  // readers report it.
  nop::Deserializer<BoundedBufferReader> deserializer(record.data(), record.size());
  compile::SerDesInstruction decoded;
  const nop::Status<void> status = deserializer.Read(&decoded);
  if (status.has_error()) {
    FailCheck("!status.has_error()",
              "Error deserializing: " + NopErrorText(AsEarlyEndOfStream(status.error())));
  }
  if (decoded.instruction.empty()) FailCheck("false", "Found empty variant");
  SimInstruction result;
  decoded.instruction.Visit([&](auto&& alternative) {
    using X = std::decay_t<decltype(alternative)>;
    if constexpr (!std::is_same_v<X, nop::EmptyVariant>) {
      result.instruction.emplace<X>(std::move(alternative));
    }
  });
  result.location = std::move(decoded.location);
  return result;
}

}  // namespace latest
}  // namespace nyra::sim
