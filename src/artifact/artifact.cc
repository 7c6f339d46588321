// Artifact writers and readers, value by value in stream order.
#include "artifact/artifact.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <glog/logging.h>
#include <nop/serializer.h>
#include <nop/status.h>

#include "base/nop_utils.h"
#include "base/user_error.h"

namespace nyra::compile {

namespace {

// The artifact readers' checks read as assertion failures; a read that runs past the end of
// the bytes is input that ended early.
[[noreturn]] void ThrowReadFailure(nop::ErrorStatus error) {
  FailAssert("!status.has_error()",
             DeserializationErrorText(NopErrorText(AsEarlyEndOfStream(error))));
}

// A forward-only cursor over the caller's bytes, which must stay in place while it is used. The
// readers below call it in exactly the writers' order.
class ArtifactReader {
 public:
  explicit ArtifactReader(const std::vector<std::uint8_t>& artifact)
      : deserializer_(artifact.data(), artifact.size()) {}

  template <typename T>
  T Read() {
    T value{};
    auto status = deserializer_.Read(&value);
    // On failure `value` may be half filled; ThrowReadFailure does not return, so it is not handed
    // out.
    if (!status) ThrowReadFailure(status.error());
    return value;
  }

  // Enums go through their int32 value: libnop's generic enum encoding reads through a
  // reinterpret_cast that the optimiser may drop.
  template <typename E>
  E ReadEnum() {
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
    // The inner call takes the other branch, as an int32 is no enum; ReadEnum decodes that same
    // int32.
    if constexpr (std::is_enum_v<T>) {
      return Write(static_cast<std::int32_t>(value));
    } else {
      auto status = serializer_.Write(value);
      if (!status) ThrowSerializationError(status.error());
      return *this;
    }
  }

  std::vector<std::uint8_t> Take() { return std::move(serializer_.writer().bytes()); }

 private:
  nop::Serializer<VectorWriter> serializer_;
};

}  // namespace

// Only a VerilatorSimulator header adds its two values after the target; other targets go straight
// on to the batch factor, and ForIP branches on the target in the same way.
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

// The map is written in ascending name order. SimArtifactStream builds the same bytes piece by
// piece, so a change to this sequence has to be made there and in ForSim too.
std::vector<std::uint8_t> WriteSimArtifact(
    std::int32_t sim_freq_mhz, std::int32_t batch_cutting_factor, const std::string& arch,
    const std::map<std::string, SimulatorFunctionSerDes>& functions) {
  ArtifactWriter writer;
  writer.Write(ExecutionTarget::Simulator)
      .Write(sim_freq_mhz)
      .Write(batch_cutting_factor)
      .Write(arch)
      .Write(functions);
  return writer.Take();
}

namespace {

// The bytes of a libnop container or structure header: its prefix and its element count.
std::vector<std::uint8_t> Header(nop::EncodingByte prefix, std::size_t count) {
  VectorWriter writer;
  auto status = writer.Write(static_cast<std::uint8_t>(prefix));
  // The count takes as few bytes as its value allows: 3 fits one byte, while 200 needs a marker
  // byte and one more. A failed prefix write skips this step and keeps its error.
  if (status) status = nop::Encoding<nop::SizeType>::Write(count, &writer);
  if (!status) ThrowSerializationError(status.error());
  return std::move(writer.bytes());
}

}  // namespace

// Queues exactly two parts, the leading values and the header of the function map. BeginFunction
// takes a part count of two to mean that no function has come yet.
SimArtifactStream::SimArtifactStream(std::int32_t sim_freq_mhz, std::int32_t batch_cutting_factor,
                                     const std::string& arch, std::size_t functions)
    : functions_left_(functions) {
  ArtifactWriter writer;
  writer.Write(ExecutionTarget::Simulator)
      .Write(sim_freq_mhz)
      .Write(batch_cutting_factor)
      .Write(arch);
  parts_.push_back(writer.Take());
  parts_.push_back(Header(nop::EncodingByte::Map, functions));
}

// A function becomes a map entry: its name as the key, then the value, opened by a structure
// header and the array header of its sub-functions. The sub-functions and EndFunction's values
// follow as later parts.
void SimArtifactStream::BeginFunction(const std::string& name, std::size_t subfunctions) {
  CHECK(!in_function_ && functions_left_ > 0) << "function " << name << " out of order";
  // Strictly ascending, so a repeated name fails too; "f10" comes before "f2", as in the std::map
  // that WriteSimArtifact writes. The first function skips the comparison, which an empty name
  // would fail against the empty last_name_.
  CHECK(parts_.size() == 2 || last_name_ < name) << "function " << name << " out of name order";
  in_function_ = true;
  --functions_left_;
  subfunctions_left_ = subfunctions;
  last_name_ = name;
  ArtifactWriter writer;
  writer.Write(name);
  parts_.push_back(writer.Take());
  // The count is taken from the type, but the members are written by hand: sub-functions first,
  // then params and identities in EndFunction. A new member of the type has to be written in this
  // sequence as well, or the count promises more than follows.
  parts_.push_back(Header(nop::EncodingByte::Structure,
                          nop::MemberListTraits<SimulatorFunctionSerDes>::MemberList::Count));
  parts_.push_back(Header(nop::EncodingByte::Array, subfunctions));
}

void SimArtifactStream::AddSubFunction(const SimulatorFunctionSerDes::SubFunction& sub) {
  AddSubFunctionBytes(SubFunctionBytes(sub));
}

void SimArtifactStream::AddSubFunctionBytes(std::vector<std::uint8_t> bytes) {
  // With two sub-functions announced, two calls bring the counter to 0 and a third stops here, as
  // does a call made while no function is open.
  CHECK(in_function_ && subfunctions_left_ > 0) << "sub-function of " << last_name_ << " too many";
  --subfunctions_left_;
  parts_.push_back(std::move(bytes));
}

// Needs no stream, so a sub-function can be serialised before its function's turn has come and be
// handed in later.
std::vector<std::uint8_t> SimArtifactStream::SubFunctionBytes(
    const SimulatorFunctionSerDes::SubFunction& sub) {
  ArtifactWriter writer;
  writer.Write(sub);
  return writer.Take();
}

void SimArtifactStream::EndFunction(const std::vector<std::uint8_t>& params,
                                    const std::vector<Identity>& identities) {
  // A function announced with 0 sub-functions may end right after it began.
  CHECK(in_function_ && subfunctions_left_ == 0) << "function " << last_name_ << " ends early";
  in_function_ = false;
  ArtifactWriter writer;
  writer.Write(params).Write(identities);
  parts_.push_back(writer.Take());
}

std::vector<std::uint8_t> SimArtifactStream::Take() {
  CHECK(!in_function_ && functions_left_ == 0) << "the artifact ends before its functions";
  std::size_t size = 0;
  // Adding up the sizes first lets the result be allocated once: parts of 9, 2 and 40 bytes
  // reserve 51.
  for (const std::vector<std::uint8_t>& part : parts_) size += part.size();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  for (std::vector<std::uint8_t>& part : parts_) {
    bytes.insert(bytes.end(), part.begin(), part.end());
    // The swap frees this part's memory straight after its copy; clear() on the part would keep
    // its capacity until the loop is over.
    std::vector<std::uint8_t>().swap(part);
  }
  parts_.clear();
  return bytes;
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
  // A number read from damaged bytes may match no case; it is then treated like a non-interpreter
  // target.
  return false;
}

std::vector<std::uint8_t> WriteInterpreterArtifact(const InterpreterArtifact& artifact) {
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
  // Checked before the rest is read, since the bytes after another target have a different layout.
  if (!IsInterpreterTarget(result.target)) FailAssert("IsInterpreterTarget(target)");
  result.is_orvik1 = reader.Read<bool>();
  result.cfg = reader.Read<std::string>();
  result.arch = reader.Read<std::string>();
  result.module = reader.Read<ir::InternalModule>();
  return result;
}

ExecutionTarget ReadArtifactTarget(const std::vector<std::uint8_t>& artifact) {
  return ArtifactReader(artifact).ReadTarget();
}

execute::IpModule ForIP(const std::vector<std::uint8_t>& artifact) {
  ArtifactReader reader(artifact);
  const ExecutionTarget target = reader.ReadTarget();
  if (target != ExecutionTarget::IP && target != ExecutionTarget::VerilatorSimulator) {
    FailAssert("target == ExecutionTarget::IP || target == ExecutionTarget::VerilatorSimulator");
  }
  // Both values have to be consumed although IpModule has no place for them: otherwise the next
  // Read would take the Verilator architecture number for the batch factor.
  if (target == ExecutionTarget::VerilatorSimulator) {
    reader.ReadEnum<VerilatorSimulationArch>();
    reader.Read<std::int32_t>();
  }
  // Any integer encoding is accepted here, but a value that does not fit the 32-bit
  // option it came from is damage, not a batch factor.
  const std::int64_t batch_cutting_factor = reader.Read<std::int64_t>();
  // Reading 64 bits keeps a large value intact for this test, so 3000000000 is reported with its
  // own digits instead of failing in the decoder.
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
  for (const auto& [name, function] : stored) {
    // The simulator executor picks the conversion of caller data by the element type.
    for (const auto& sub : function.subfunctions) {
      for (const IoArea& area : sub.io.inputs) ir::ValidateStoredDataType(area.dtype);
      for (const IoArea& area : sub.io.outputs) ir::ValidateStoredDataType(area.dtype);
    }
  }
  for (auto& [name, function] : stored) {
    // Moving lets the instructions and params change owner without a copy; `stored` is spent after
    // this loop.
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

// Leaves off after the frequency; ForIP starts again from the first byte to read the rest.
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
