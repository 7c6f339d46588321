// Writing and reading the first-generation simulator records.
#include "ip_translate/orvik_1/sim_serdes_orvik1.h"

#include <glog/logging.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include <nop/serializer.h>
#include <nop/utility/stream_reader.h>
#include <nop/utility/stream_writer.h>

#include "nop_utils.h"
#include "user_error.h"

namespace nyra::compile {
inline namespace orvik1 {

// A serializer error ends the process through CHECK, so a caller receives either the complete
// encoding or nothing. The stream's contents are copied out as raw bytes, with no length or header
// added around them.
std::vector<uint8_t> WriteSimRecord(const SerDesInstruction& instr) {
  nop::Serializer<nop::StreamWriter<std::stringstream>> serializer;
  CHECK(!serializer.Write(instr).has_error()) << "Error serializing";
  const std::string bytes = serializer.writer().stream().str();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The counterpart of WriteSimRecord for bytes the process made itself: a malformed record is fatal
// here, while DecodeSerDes reports the same conditions through FailCheck.
SerDesInstruction ReadSimRecord(const std::vector<uint8_t>& bytes) {
  nop::Deserializer<nop::StreamReader<std::stringstream>> deserializer;
  deserializer.reader().stream().str(std::string(bytes.begin(), bytes.end()));
  SerDesInstruction record;
  const nop::Status<void> status = deserializer.Read(&record);
  CHECK(!status.has_error()) << "Error deserializing: " << status.GetErrorMessage();
  // An empty variant is a valid encoding and reads without an error status, so it needs a test of
  // its own.
  CHECK(!record.instruction.empty()) << "Found empty variant";
  return record;
}

axo::orvik1::Orvik1Instruction ToInstruction(const axo::orvik1::Orvik1NopInstruction& wire) {
  CHECK(!wire.empty()) << "Found empty variant";
  return wire.Visit([](const auto& x) {
    // Visit instantiates the visitor for the empty state too, so this branch must compile and
    // return the same type, although the CHECK above keeps it from running.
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
  // The bounded reader refuses lengths beyond the record before anything is allocated; a record
  // that ends early reads as libnop's stream readers report it.
  nop::Deserializer<BoundedBufferReader> deserializer(record.data(), record.size());
  compile::SerDesInstruction decoded;
  const nop::Status<void> status = deserializer.Read(&decoded);
  if (status.has_error()) {
    FailCheck("!status.has_error()",
              "Error deserializing: " + NopErrorText(AsEarlyEndOfStream(status.error())));
  }
  // Past this test the visit below meets a real alternative, so the returned instruction is one
  // the record named and not the variant's default.
  if (decoded.instruction.empty()) FailCheck("false", "Found empty variant");
  SimInstruction result;
  decoded.instruction.Visit([&](auto&& alternative) {
    using X = std::decay_t<decltype(alternative)>;
    if constexpr (!std::is_same_v<X, nop::EmptyVariant>) {
      // The wire variant and the simulator's variant are different types; choosing the alternative
      // by type rather than by index keeps the copy right even if their orders differ.
      result.instruction.emplace<X>(std::move(alternative));
    }
  });
  result.location = std::move(decoded.location);
  return result;
}

}  // namespace orvik1
}  // namespace nyra::sim
