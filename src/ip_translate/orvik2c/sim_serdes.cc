// Writing and reading the simulator records.
#include "ip_translate/orvik2c/sim_serdes.h"

#include <utility>

#include "ip_translate/orvik2c/unit_translation.h"
#include "ip_translate/sim_record_io.h"

namespace nyra::compile {
inline namespace orvik2c {

template <typename S>
TranslatorEncoder::SimRecords SerializeSimRecords(
    std::map<axo::Unit, std::vector<SerDesInstruction<S>>> records) {
  return sim::record_io::WriteRecords(std::move(records),
                                      [](const axo::Unit& unit) { return TranslateUnit(unit); });
}

template TranslatorEncoder::SimRecords SerializeSimRecords(
    std::map<axo::Unit, std::vector<SerDesInstruction<axo::IpSerDesVariant>>>);
template TranslatorEncoder::SimRecords SerializeSimRecords(
    std::map<axo::Unit, std::vector<SerDesInstruction<axo::ReshaperSerDesVariant>>>);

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
  // Records come from the host's artifact: a bad one is an input error, not a broken invariant.
  // Each kind occurs once in both sets, so placing by type maps the serialised positions.
  return record_io::DecodeRecord<SimInstruction<V>,
                                 compile::SerDesInstruction<typename SerDesOf<V>::type>,
                                 record_io::MessageFailure>(record);
}

template SimInstruction<MainIpInstruction> DecodeSerDes(const std::vector<uint8_t>&);
template SimInstruction<ReshaperIpInstruction> DecodeSerDes(const std::vector<uint8_t>&);

}  // namespace orvik2c
}  // namespace nyra::sim
