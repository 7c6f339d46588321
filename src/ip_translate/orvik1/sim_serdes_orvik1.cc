// Writing and reading the first-generation simulator records.
#include "ip_translate/orvik1/sim_serdes_orvik1.h"

#include <glog/logging.h>

#include <sstream>
#include <string>
#include <type_traits>

#include <nop/serializer.h>
#include <nop/utility/stream_reader.h>

#include "ip_translate/sim_record_io.h"

namespace nyra::compile {
// Moves records between bytes and variants. Writing and the simulator's decoding go through the
// shared record code, while ReadSimRecord drives libnop itself and ends the process on a bad
// record.
inline namespace orvik1 {

std::vector<uint8_t> WriteSimRecord(const SerDesInstruction& instr) {
  return sim::record_io::WriteRecord(instr);
}

SerDesInstruction ReadSimRecord(const std::vector<uint8_t>& bytes) {
  nop::Deserializer<nop::StreamReader<std::stringstream>> deserializer;
  // The copy goes by iterator range, so zero bytes inside the record do not cut it short.
  deserializer.reader().stream().str(std::string(bytes.begin(), bytes.end()));
  SerDesInstruction record;
  const nop::Status<void> status = deserializer.Read(&record);
  CHECK(!status.has_error()) << "Error deserializing: " << status.GetErrorMessage();
  // A read can succeed and still leave the variant without an alternative, so the status alone is
  // not enough.
  CHECK(!record.instruction.empty()) << "Found empty variant";
  return record;
}

axo::orvik1::Orvik1Instruction ToInstruction(const axo::orvik1::Orvik1NopInstruction& wire) {
  CHECK(!wire.empty()) << "Found empty variant";
  return wire.Visit([](const auto& x) {
    // Visit instantiates the lambda for the empty alternative too, so this branch must compile
    // with the same return type, though the check above keeps it from running.
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, nop::EmptyVariant>) {
      return axo::orvik1::Orvik1Instruction{};
    } else {
      return axo::orvik1::Orvik1Instruction{x};
    }
  });
}

}  // namespace orvik1
}  // namespace nyra::compile

namespace nyra::sim {
inline namespace orvik1 {

SimInstruction DecodeSerDes(const std::vector<uint8_t>& record) {
  return record_io::DecodeRecord<SimInstruction, compile::SerDesInstruction>(record);
}

}  // namespace orvik1
}  // namespace nyra::sim
