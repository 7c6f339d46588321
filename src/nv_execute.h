// The run side's public entry: executors for every execution target, built from an artifact,
// and the metrics each run returns.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "artifact.h"
#include "ccfg.h"
#include "identity.h"
#include "interpreter/interpreter.h"
#include "interpreter/interpreter_tensor_access.h"
#include "ir/graph.h"
#include "runtime/runtime_loader.h"
#include "translated_function.h"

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

class ExecutorMetricsImpl : public ExecutorMetrics {
 public:
  // Stores the value in decimal under `name` with `type`, replacing an earlier entry.
  void Add(std::string name, std::uint64_t value, MetricsType type);
  void Add(std::initializer_list<std::pair<std::string, std::uint64_t>> metrics, MetricsType type);
};

// "total_sim_cycles", "freq_mhz" and "sim_time_us" (cycles / MHz, truncated), all Performance.
// A clock of 0 MHz throws std::invalid_argument.
ExecutorMetrics GetSimMetrics(std::uint64_t cycles, std::uint64_t freq_mhz);

// The caller's buffers of one run: the function's inputs in input order, then its outputs.
using IoBuffers = std::vector<void*>;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual ExecutorMetrics Run(const std::string& function, IoBuffers& io) const = 0;
};

// Runs the artifact's module on the CPU interpreter its target selects.
class InterpreterExecutor : public Executor, public nyra::interpreter::Interpreter_ {
 public:
  InterpreterExecutor(compile::ExecutionTarget target,
                      std::map<std::string, ir::InternalGraph> functions);
  ~InterpreterExecutor() override;

  // Runs the module's only function, whatever `function` names; the metrics hold
  // "profiling_runtime", the run's time in microseconds.
  ExecutorMetrics Run(const std::string& function, IoBuffers& io) const override;
  std::optional<nyra::interpreter::InterpreterBufferInfo> GetInterpreterBuffer(
      const std::string& id) const override;
  nyra::interpreter::InterpreterNodeList GetInterpreterNodeList() const override;

  compile::ExecutionTarget target;
  std::map<std::string, ir::InternalGraph> functions;
  std::unique_ptr<interpreter::Interpreter> interpreter;
};

// The executor of a function whose output is its input: one copy between two caller buffers.
class EmptyExecutor : public Executor {
 public:
  explicit EmptyExecutor(const compile::Identity& identity) : identity(identity) {}

  // Copies `byte_count` bytes from io[input_index] to io[output_index]; a position outside
  // `io` throws std::out_of_range, a negative count std::runtime_error, and nothing is copied.
  ExecutorMetrics Run(const std::string& function, IoBuffers& io) const override;

  compile::Identity identity;
};

// Runs an IP artifact once on the Verilator hardware model its artifact names
// (nv_verilator_simulate.h); the metrics are GetSimMetrics of the summed cycles.
class VerilatorSimExecutor : public Executor {
 public:
  // Parses the architecture (std::bad_optional_access); an unknown function throws
  // std::out_of_range.
  ExecutorMetrics Run(const std::string& function, IoBuffers& io) const override;

  compile::VerilatorSimulationArch verilator_sim_arch = compile::VerilatorSimulationArch::None;
  std::int32_t sim_freq_mhz = 0;
  std::string arch;
  std::map<std::string, axo::Function> functions;
  QtzMap quantization;
  std::int32_t batch_cutting_factor = 1;  // held; the model runs the program once
};

// Runs a Simulator artifact's functions on the translator plug-in's software simulator. Every
// run builds its own runner and simulator, so runs on different threads do not interfere.
class SimExecutor : public Executor {
 public:
  // "total_sim_cycles", "freq_mhz" and "sim_time_us" of the run. An unknown function throws
  // std::out_of_range, an architecture text that does not parse std::bad_optional_access.
  ExecutorMetrics Run(const std::string& function, IoBuffers& io) const override;

  std::string arch;
  std::map<std::string, sim::Function> functions;
  std::int32_t sim_freq_mhz = 0;
  std::int32_t batch_cutting_factor = 1;
};

// The executor for the artifact's target. `device` chooses the device runtime of the IP
// target and is ignored otherwise. A malformed artifact throws std::runtime_error, an
// unsupported target std::invalid_argument ("Error: target is not supported"), a
// configuration or architecture text that does not parse std::bad_optional_access.
std::unique_ptr<Executor> CreateExecutor(const std::vector<std::uint8_t>& artifact,
                                         DeviceRunTarget device);

// Runs `function` on an existing executor; a null executor throws std::invalid_argument.
ExecutorMetrics Execute(const Executor* executor, const std::string& function, IoBuffers& io);
// Creates an executor for the artifact, runs `function` once and destroys the executor.
ExecutorMetrics Execute(const std::vector<std::uint8_t>& artifact, const std::string& function,
                        IoBuffers& io, DeviceRunTarget device);

}  // namespace nyra::execute
