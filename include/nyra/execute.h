// The run side of the host's interface: an executor for the target an artifact names, runs of
// its functions on the caller's buffers, and the metrics each run returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace nyra::execute {

// Named figures of one run, each kept as text and tagged with its kind.
class ExecutorMetrics {
 public:
  enum class MetricsType : std::int32_t {
    Performance = 0,  // run times, phase times, cycle counts, clock frequency
    Power = 1,        // power series of a device run
  };

  virtual ~ExecutorMetrics() = default;

  // "name=value" of every metric of `type`, in name order, joined by ",". A name without a
  // type throws std::out_of_range ("map::at").
  std::string AsString(MetricsType type) const;

  std::map<std::string, std::string> values;
  std::map<std::string, MetricsType> types;
};

// The caller's buffers of one run: the function's inputs in input order, then its outputs.
using IoBuffers = std::vector<void*>;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual ExecutorMetrics Run(const std::string& function, IoBuffers& io) const = 0;
};

// The device runtime that runs an IP artifact.
enum class DeviceRunTarget : std::int32_t {
  NONE = 0,
  ORVIK1 = 1,
  XILINX_U50 = 2,
  INTEL_IA420 = 3,
  ACHRONIX = 4,
};

// "NONE", "Orvik 1", "Xilinx U50", "Intel IA420", "Achronix"; another value throws
// std::out_of_range.
std::ostream& operator<<(std::ostream& os, const DeviceRunTarget& target);

// The executor for the artifact's target. `device` chooses the device runtime of the IP
// target and is ignored otherwise. A malformed artifact throws std::runtime_error, an
// unsupported target std::invalid_argument ("Error: target is not supported"), a
// configuration or architecture text that does not parse std::runtime_error ("Wrong compiler
// config '<text>'", "Wrong arch config '<text>'").
// An executor of the Interpreter, InterpreterHw, InterpreterHwBf16 and InterpreterBf16 targets
// is also a nyra::interpreter::Interpreter_ (interpreter_tensor_access.h), through which the
// host reads the tensors of its last run.
std::unique_ptr<Executor> CreateExecutor(const std::vector<std::uint8_t>& artifact,
                                         DeviceRunTarget device);

// Runs `function` on an existing executor; a null executor throws std::invalid_argument.
ExecutorMetrics Execute(const Executor* executor, const std::string& function, IoBuffers& io);
// Creates an executor for the artifact, runs `function` once and destroys the executor.
ExecutorMetrics Execute(const std::vector<std::uint8_t>& artifact, const std::string& function,
                        IoBuffers& io, DeviceRunTarget device);

}  // namespace nyra::execute
