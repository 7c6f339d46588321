// The artifact of the compile road: one libnop stream whose first value is the execution
// target, followed by the IP, Verilator, Simulator or Empty payload. Writers and readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "artifact/translated_function.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/tensor.h"
#include "virtual/identity.h"

namespace nyra::execute {

// Quantisation of every external area, keyed by (function name, area idx).
using QtzKey = std::pair<std::string, std::int32_t>;
using QtzMap = std::map<QtzKey, std::vector<ir::QuantizationParameter>>;

// What an IP or VerilatorSimulator artifact holds for the IP and Verilator executors.
struct IpModule {
  std::string arch;
  std::map<std::string, axo::Function> functions;
  QtzMap qtz_map;
  std::int32_t batch_cutting_factor = 1;
};

// What a Simulator artifact holds for the simulator executor.
struct SimModule {
  std::string arch;
  std::map<std::string, sim::Function> functions;
  std::int32_t sim_freq_mhz = 0;
  std::int32_t batch_cutting_factor = 1;
};

}  // namespace nyra::execute

namespace nyra::compile {

// The values an IP or VerilatorSimulator artifact starts with. `target` is IP or
// VerilatorSimulator, or Empty for an Empty-target compile that did produce code; the two
// Verilator values are written only for VerilatorSimulator.
struct IpArtifactHeader {
  ExecutionTarget target = ExecutionTarget::IP;
  VerilatorSimulationArch verilator_sim_arch = VerilatorSimulationArch::None;
  std::int32_t sim_freq_mhz = 800;
  std::int32_t batch_cutting_factor = 1;
  std::string arch;
};

// The two Verilator values of a VerilatorSimulator artifact.
struct VerilatorSettings {
  VerilatorSimulationArch verilator_sim_arch = VerilatorSimulationArch::None;
  std::int32_t sim_freq_mhz = 0;
};

// The artifact of the interpreter targets (Interpreter, InterpreterHw, Quantizer,
// InterpreterHwBf16, InterpreterBf16): the prepared module with the caller's two texts.
struct InterpreterArtifact {
  ExecutionTarget target = ExecutionTarget::Interpreter;
  bool is_orvik1 = false;  // set only for InterpreterHw on the first-generation chip
  std::string cfg;         // the configuration text as the caller gave it
  std::string arch;        // the architecture text as the caller gave it
  ir::InternalModule module;
};

bool IsInterpreterTarget(ExecutionTarget target);

// Writers. A libnop write failure throws std::runtime_error; no partial artifact is
// returned.
std::vector<std::uint8_t> WriteIpArtifact(const IpArtifactHeader& header,
                                          const std::map<std::string, axo::Function>& functions,
                                          const execute::QtzMap& qtz_map);
// Always leads with Simulator: a SimulatorBf16 compile writes the same artifact.
std::vector<std::uint8_t> WriteSimArtifact(
    std::int32_t sim_freq_mhz, std::int32_t batch_cutting_factor, const std::string& arch,
    const std::map<std::string, SimulatorFunctionSerDes>& functions);
std::vector<std::uint8_t> WriteEmptyArtifact(const Identity& identity);

// The Simulator artifact written as its sub-functions come, in the bytes WriteSimArtifact writes
// for the same functions: each part is serialised when it is handed in, so the caller can free
// a sub-function's records at once and the writer holds little more than the artifact. The
// functions come in ascending name order, each announcing its sub-function count; a call out of
// that order, or a Take before everything announced has come, is an internal fault.
class SimArtifactStream {
 public:
  SimArtifactStream(std::int32_t sim_freq_mhz, std::int32_t batch_cutting_factor,
                    const std::string& arch, std::size_t functions);
  void BeginFunction(const std::string& name, std::size_t subfunctions);
  void AddSubFunction(const SimulatorFunctionSerDes::SubFunction& sub);
  // A sub-function already serialised by SubFunctionBytes, taken over as it is.
  void AddSubFunctionBytes(std::vector<std::uint8_t> bytes);
  // The bytes AddSubFunction writes for `sub`.
  static std::vector<std::uint8_t> SubFunctionBytes(
      const SimulatorFunctionSerDes::SubFunction& sub);
  void EndFunction(const std::vector<std::uint8_t>& params,
                   const std::vector<Identity>& identities);
  // The artifact; the stream is spent.
  std::vector<std::uint8_t> Take();

 private:
  // The serialised parts in stream order, each of its exact size.
  std::vector<std::vector<std::uint8_t>> parts_;
  std::size_t functions_left_ = 0;
  std::size_t subfunctions_left_ = 0;
  bool in_function_ = false;
  std::string last_name_;
};
// `artifact.target` must be an interpreter target.
std::vector<std::uint8_t> WriteInterpreterArtifact(const InterpreterArtifact& artifact);

// Readers of bytes from the host. A malformed artifact throws std::runtime_error,
// "Assert failed: " with the failed condition (a wrong target, an empty architecture
// text) or "Assert failed: !status.has_error() Error: Deserialization: " with libnop's
// message; nothing partly read is returned. Bytes after the payload are ignored.
ExecutionTarget ReadArtifactTarget(const std::vector<std::uint8_t>& artifact);
execute::IpModule ForIP(const std::vector<std::uint8_t>& artifact);
execute::SimModule ForSim(const std::vector<std::uint8_t>& artifact);
Identity ForEmpty(const std::vector<std::uint8_t>& artifact);
VerilatorSettings ReadVerilatorSettings(const std::vector<std::uint8_t>& artifact);
InterpreterArtifact ReadInterpreterArtifact(const std::vector<std::uint8_t>& artifact);

}  // namespace nyra::compile
