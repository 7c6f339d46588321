// Artifact writers and readers, value by value in stream order.
#include "artifact.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <glog/logging.h>
#include <nop/serializer.h>
#include <nop/status.h>

#include "nop_utils.h"
#include "user_error.h"

namespace nyra::compile {

namespace {

// The artifact readers' checks read as assertion failures; a read that runs past the end of
// the bytes is input that ended early.
[[noreturn]] void ThrowReadFailure(nop::ErrorStatus error) {
  FailAssert("!status.has_error()",
             DeserializationErrorText(NopErrorText(AsEarlyEndOfStream(error))));
}

// Decodes one artifact from front to back: a Read starts where the last one stopped, so callers
// must ask for the values in the order the writer put them. The constructor passes on only a
// pointer and a size, so the byte vector has to outlive the reader.
class ArtifactReader {
 public:
  explicit ArtifactReader(const std::vector<std::uint8_t>& artifact)
      : deserializer_(artifact.data(), artifact.size()) {}

  template <typename T>
  T Read() {
    T value{};
    auto status = deserializer_.Read(&value);
    // A failure leaves by exception, so a value that is only partly decoded does not reach the
    // caller.
    if (!status) ThrowReadFailure(status.error());
    return value;
  }

  // Enums go through their int32 value: libnop's generic enum encoding reads through a
  // reinterpret_cast that the optimiser may drop.
  template <typename E>
  E ReadEnum() {
    // The cast takes any int32, listed in the enum or not, so the payload readers compare the
    // target with the ones they accept.
    return static_cast<E>(Read<std::int32_t>());
  }

  ExecutionTarget ReadTarget() { return ReadEnum<ExecutionTarget>(); }

  std::string ReadArch() {
    std::string arch = Read<std::string>();
    if (arch.empty()) FailAssert("!arch.empty()");
    return arch;
  }

 private:
  nop::Deserializer<BoundedBufferReader> deserializer_;
};

class ArtifactWriter {
 public:
  template <typename T>
  ArtifactWriter& Write(const T& value) {
    if constexpr (std::is_enum_v<T>) {
      // Writes an enum as the plain int32 that ReadEnum expects; the two have to change together.
      return Write(static_cast<std::int32_t>(value));
    } else {
      auto status = serializer_.Write(value);
      if (!status) ThrowSerializationError(status.error());
      return *this;
    }
  }

  // Moves the buffer out of the serialiser, so this is the last call on a writer.
  std::vector<std::uint8_t> Take() { return std::move(serializer_.writer().bytes()); }

 private:
  nop::Serializer<VectorWriter> serializer_;
};

}  // namespace

// The order here is the format: target, the two Verilator values if the target calls for them,
// batch factor, architecture, functions, quantisation map. ForIP reads the same sequence.
std::vector<std::uint8_t> WriteIpArtifact(const IpArtifactHeader& header,
                                          const std::map<std::string, axo::Function>& functions,
                                          const execute::QtzMap& qtz_map) {
  ArtifactWriter writer;
  writer.Write(header.target);
  if (header.target == ExecutionTarget::VerilatorSimulator) {
    writer.Write(header.verilator_sim_arch).Write(header.sim_freq_mhz);
  }
  writer.Write(header.batch_cutting_factor).Write(header.arch).Write(functions).Write(qtz_map);
  return writer.Take();
}

std::vector<std::uint8_t> WriteSimArtifact(
    std::int32_t sim_freq_mhz, std::int32_t batch_cutting_factor, const std::string& arch,
    const std::map<std::string, SimulatorFunctionSerDes>& functions) {
  ArtifactWriter writer;
  // The frequency and the batch factor are both int32, so if this order and that of ForSim drift
  // apart, the two values swap without a read error.
  writer.Write(ExecutionTarget::Simulator)
      .Write(sim_freq_mhz)
      .Write(batch_cutting_factor)
      .Write(arch)
      .Write(functions);
  return writer.Take();
}

std::vector<std::uint8_t> WriteEmptyArtifact(const Identity& identity) {
  ArtifactWriter writer;
  writer.Write(ExecutionTarget::Empty).Write(identity);
  return writer.Take();
}

bool IsInterpreterTarget(ExecutionTarget target) {
  switch (target) {
    case ExecutionTarget::Interpreter:
    case ExecutionTarget::InterpreterHw:
    case ExecutionTarget::Quantizer:
    case ExecutionTarget::InterpreterHwBf16:
    case ExecutionTarget::InterpreterBf16:
      return true;
    case ExecutionTarget::Simulator:
    case ExecutionTarget::IP:
    case ExecutionTarget::Empty:
    case ExecutionTarget::VerilatorSimulator:
    case ExecutionTarget::SimulatorBf16:
      return false;
  }
  // Reached when the number matches no case, as a damaged first value can; it counts as no
  // interpreter target, and ReadInterpreterArtifact rejects it.
  return false;
}

std::vector<std::uint8_t> WriteInterpreterArtifact(const InterpreterArtifact& artifact) {
  // A wrong target here is a caller's mistake and ends the process through CHECK, whereas the
  // reader throws, since its target comes from bytes handed in.
  CHECK(IsInterpreterTarget(artifact.target)) << "not an interpreter target";
  ArtifactWriter writer;
  writer.Write(artifact.target)
      .Write(artifact.is_orvik1)
      .Write(artifact.cfg)
      .Write(artifact.arch)
      .Write(artifact.module);
  return writer.Take();
}

InterpreterArtifact ReadInterpreterArtifact(const std::vector<std::uint8_t>& artifact) {
  ArtifactReader reader(artifact);
  InterpreterArtifact result;
  result.target = reader.ReadTarget();
  if (!IsInterpreterTarget(result.target)) FailAssert("IsInterpreterTarget(target)");
  result.is_orvik1 = reader.Read<bool>();
  result.cfg = reader.Read<std::string>();
  // Plain Read instead of ReadArch: an empty architecture text is accepted for interpreter
  // artifacts.
  result.arch = reader.Read<std::string>();
  result.module = reader.Read<ir::InternalModule>();
  return result;
}

// Decodes the first value alone, so it succeeds even when the payload behind it is damaged or cut
// short.
ExecutionTarget ReadArtifactTarget(const std::vector<std::uint8_t>& artifact) {
  return ArtifactReader(artifact).ReadTarget();
}

execute::IpModule ForIP(const std::vector<std::uint8_t>& artifact) {
  ArtifactReader reader(artifact);
  const ExecutionTarget target = reader.ReadTarget();
  if (target != ExecutionTarget::IP && target != ExecutionTarget::VerilatorSimulator) {
    FailAssert("target == ExecutionTarget::IP || target == ExecutionTarget::VerilatorSimulator");
  }
  if (target == ExecutionTarget::VerilatorSimulator) {
    // Read and dropped, to move the stream on to the batch factor; ReadVerilatorSettings returns
    // these two values.
    reader.ReadEnum<VerilatorSimulationArch>();
    reader.Read<std::int32_t>();
  }
  // Any integer encoding is accepted here, but a value that does not fit the 32-bit
  // option it came from is damage, not a batch factor.
  const std::int64_t batch_cutting_factor = reader.Read<std::int64_t>();
  // 2147483647 still passes and 2147483648 is rejected. Without the test the narrowing cast below
  // could turn 4294967297 into a plausible 1.
  if (batch_cutting_factor < std::numeric_limits<std::int32_t>::min() ||
      batch_cutting_factor > std::numeric_limits<std::int32_t>::max()) {
    ThrowDeserializationError("batch_cutting_factor " + std::to_string(batch_cutting_factor) +
                              " does not fit 32 bits");
  }
  execute::IpModule module;
  module.batch_cutting_factor = static_cast<std::int32_t>(batch_cutting_factor);
  module.arch = reader.ReadArch();
  module.functions = reader.Read<std::map<std::string, axo::Function>>();
  module.qtz_map = reader.Read<execute::QtzMap>();
  return module;
}

execute::SimModule ForSim(const std::vector<std::uint8_t>& artifact) {
  ArtifactReader reader(artifact);
  if (reader.ReadTarget() != ExecutionTarget::Simulator) {
    FailAssert("target == ExecutionTarget::Simulator");
  }
  execute::SimModule module;
  module.sim_freq_mhz = reader.Read<std::int32_t>();
  module.batch_cutting_factor = reader.Read<std::int32_t>();
  module.arch = reader.ReadArch();
  auto stored = reader.Read<std::map<std::string, SimulatorFunctionSerDes>>();
  // The dtypes are checked while the stored records are still whole; the next loop moves their
  // contents out.
  for (const auto& [name, function] : stored) {
    // The simulator executor picks the conversion of caller data by the element type.
    for (const auto& sub : function.subfunctions) {
      for (const IoArea& area : sub.io.inputs) ir::ValidateStoredDataType(area.dtype);
      for (const IoArea& area : sub.io.outputs) ir::ValidateStoredDataType(area.dtype);
    }
  }
  for (auto& [name, function] : stored) {
    // The names are keys of a map already, so emplace meets no duplicate and drops nothing.
    module.functions.emplace(name, ToSimFunction(std::move(function)));
  }
  return module;
}

Identity ForEmpty(const std::vector<std::uint8_t>& artifact) {
  ArtifactReader reader(artifact);
  if (reader.ReadTarget() != ExecutionTarget::Empty) {
    FailAssert("target == ExecutionTarget::Empty");
  }
  return reader.Read<Identity>();
}

// Stops after the two settings, so damage further on in the payload goes unnoticed here.
VerilatorSettings ReadVerilatorSettings(const std::vector<std::uint8_t>& artifact) {
  ArtifactReader reader(artifact);
  if (reader.ReadTarget() != ExecutionTarget::VerilatorSimulator) {
    FailAssert("target == ExecutionTarget::VerilatorSimulator");
  }
  VerilatorSettings settings;
  settings.verilator_sim_arch = reader.ReadEnum<VerilatorSimulationArch>();
  settings.sim_freq_mhz = reader.Read<std::int32_t>();
  return settings;
}

}  // namespace nyra::compile
