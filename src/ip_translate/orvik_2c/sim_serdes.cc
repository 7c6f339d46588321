// Writing and reading the simulator records.
#include "ip_translate/orvik_2c/sim_serdes.h"

#include <glog/logging.h>

#include <cstdint>
#include <sstream>
#include <string>

#include <stdexcept>
#include <type_traits>
#include <utility>

#include <nop/serializer.h>
#include <nop/utility/stream_writer.h>

#include "ip_translate/orvik_2c/unit_translation.h"
#include "nop_utils.h"

namespace nyra::compile {
inline namespace orvik2c {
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

}  // namespace orvik2c
}  // namespace nyra::compile

namespace nyra::sim {
inline namespace orvik2c {
namespace {

// The serialised instruction set of each in-memory one.
template <typename V>
struct SerDesOf;
template <>
struct SerDesOf<MainIpInstruction> {
  using type = axo::IpSerDesVariant;
};
template <>
struct SerDesOf<ReshaperIpInstruction> {
  using type = axo::ReshaperSerDesVariant;
};

}  // namespace

template <typename V>
SimInstruction<V> DecodeSerDes(const std::vector<uint8_t>& record) {
  using S = typename SerDesOf<V>::type;
  // Records come from the host's artifact: a bad one is an input error, not a broken invariant.
  // The bounded reader refuses lengths beyond the record before anything is allocated, and a
  // record that ends early reads as libnop's stream readers report it.
  nop::Deserializer<BoundedBufferReader> deserializer(record.data(), record.size());
  compile::SerDesInstruction<S> read;
  const nop::Status<void> status = deserializer.Read(&read);
  if (!status) {
    throw std::runtime_error("Error deserializing: " +
                             NopErrorText(AsEarlyEndOfStream(status.error())));
  }
  SimInstruction<V> result;
  bool empty = true;
  // Each kind occurs once in both sets, so placing by type maps the serialised positions.
  read.instruction.Visit([&](auto&& alternative) {
    using T = std::decay_t<decltype(alternative)>;
    if constexpr (!std::is_same_v<T, nop::EmptyVariant>) {
      result.instruction.template emplace<T>(std::move(alternative));
      empty = false;
    }
  });
  if (empty) throw std::runtime_error("Found empty variant");
  result.location = std::move(read.location);
  return result;
}

template SimInstruction<MainIpInstruction> DecodeSerDes(const std::vector<uint8_t>&);
template SimInstruction<ReshaperIpInstruction> DecodeSerDes(const std::vector<uint8_t>&);

}  // namespace orvik2c
}  // namespace nyra::sim
