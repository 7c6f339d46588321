// Fuzzing harness of the orvik2c simulators' record reader (DecodeSerDes for the main IP and the
// reshaper): a record from an artifact either decodes or is refused with std::runtime_error, and
// a decoded record written back reads back to the same record.
#include <variant>

#include "base/nop_utils.h"
#include "fuzz/fuzz_support.h"
#include "ip_translate/orvik2c/sim_serdes.h"

namespace {

template <typename S, typename V>
std::vector<std::uint8_t> Written(const nyra::sim::SimInstruction<V>& decoded) {
  nyra::compile::SerDesInstruction<S> record;
  std::visit([&](const auto& kind) { record.instruction = kind; }, decoded.instruction);
  record.location = decoded.location;
  return nyra::NopSerialize(record);
}

template <typename S, typename V>
void Check(const std::vector<std::uint8_t>& bytes, const char* what) {
  nyra::sim::SimInstruction<V> decoded;
  if (nyra::fuzz::Refuses([&] { decoded = nyra::sim::DecodeSerDes<V>(bytes); })) return;
  const std::vector<std::uint8_t> written = Written<S>(decoded);
  if (Written<S>(nyra::sim::DecodeSerDes<V>(written)) != written) {
    nyra::fuzz::RoundTripFailed(what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  Check<nyra::axo::IpSerDesVariant, nyra::sim::MainIpInstruction>(bytes, "orvik2c record");
  Check<nyra::axo::ReshaperSerDesVariant, nyra::sim::ReshaperIpInstruction>(bytes,
                                                                            "reshaper record");
  return 0;
}
