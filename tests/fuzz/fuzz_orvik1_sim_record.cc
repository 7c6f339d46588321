// Fuzzing harness of the first-generation simulator's record reader (DecodeSerDes): a record
// from an artifact either decodes or is refused with std::runtime_error, and a decoded record
// written back reads back to the same record.
#include <variant>

#include "fuzz/fuzz_support.h"
#include "ip_translate/orvik1/sim_serdes_orvik1.h"

namespace {

std::vector<std::uint8_t> Written(const nyra::sim::SimInstruction& decoded) {
  nyra::compile::SerDesInstruction record;
  std::visit([&](const auto& kind) { record.instruction = kind; }, decoded.instruction);
  record.location = decoded.location;
  return nyra::compile::WriteSimRecord(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  nyra::sim::SimInstruction decoded;
  if (nyra::fuzz::Refuses([&] { decoded = nyra::sim::DecodeSerDes(bytes); })) return 0;
  const std::vector<std::uint8_t> written = Written(decoded);
  if (Written(nyra::sim::DecodeSerDes(written)) != written) {
    nyra::fuzz::RoundTripFailed("first-generation simulator record");
  }
  return 0;
}
