// The executors of every execution target, built from an artifact, and the builder of the
// metrics each run returns; the host's entry points are declared in nyra/execute.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "artifact/artifact.h"
#include "artifact/translated_function.h"
#include "base/user_error.h"
#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "interpreter/interpreter_tensor_access.h"
#include "ir/graph.h"
#include "nyra/execute.h"
#include "runtime/runtime_loader.h"
#include "virtual/identity.h"

namespace nyra::sim {
class SimRunner;
}  // namespace nyra::sim

namespace nyra::execute {

class ExecutorMetricsImpl : public ExecutorMetrics {
 public:
  // Stores the value in decimal under `name` with `type`, replacing an earlier entry.
  void Add(std::string name, std::uint64_t value, MetricsType type);
  void Add(std::initializer_list<std::pair<std::string, std::uint64_t>> metrics, MetricsType type);
};

// "total_sim_cycles", "freq_mhz" and "sim_time_us" (cycles / MHz, truncated), all Performance.
// A clock of 0 MHz throws std::invalid_argument.
ExecutorMetrics GetSimMetrics(std::uint64_t cycles, std::uint64_t freq_mhz);

// The entry of `functions` named `function`. Another name throws std::out_of_range naming it and
// the functions the artifact holds.
template <typename Map>
const typename Map::mapped_type& FunctionNamed(const Map& functions, const std::string& function) {
  const auto it = functions.find(function);
  if (it != functions.end()) return it->second;
  std::vector<std::string> names;
  for (const auto& entry : functions) names.push_back("'" + entry.first + "'");
  std::sort(names.begin(), names.end());
  std::string held;
  for (const std::string& name : names) held += (held.empty() ? "" : ", ") + name;
  throw std::out_of_range("Unknown function '" + function + "'; the artifact holds " +
                          (held.empty() ? std::string("none") : held));
}

// Throws std::invalid_argument naming the function unless `io` holds exactly one buffer per
// entry of `buffers`, none of them null.
void CheckCallerBuffers(const std::string& function, const IoBuffers& io,
                        const FunctionBuffers& buffers);

// What a compiled function's I/O areas and identity copies say about one caller buffer.
struct AreaBuffer {
  bool is_input = false;
  std::vector<std::int32_t> extents;        // one area's extents as stored (NCHW for rank 4)
  ir::DataType type = ir::DataType::UInt8;  // of the caller's elements
  std::int64_t elements = 0;                // of one repetition, summed over the areas
  std::int64_t copied_bytes = 0;            // of one repetition's identity copies
  std::int64_t entries = 0;                 // areas and identity ends at the position
};

// Adds an area at caller position `index` of `function`; a position cannot be both an input
// and an output (std::runtime_error naming the function).
void AddArea(std::map<std::int32_t, AreaBuffer>& buffers, const std::string& function,
             std::int32_t index, bool is_input, std::vector<std::int32_t> extents,
             ir::DataType type);
// Adds the two positions of an identity copy of `bytes` bytes.
void AddIdentity(std::map<std::int32_t, AreaBuffer>& buffers, const std::string& function,
                 std::int32_t input, std::int32_t output, std::int64_t bytes);
// The caller buffers of `function`: every position from 0 up, inputs before outputs, each
// repetition of the batch loop taking the next slice. A rank-4 buffer is given in N, H, W, C
// order with N covering every repetition; a position only identity copies touch is given as
// bytes (UInt8, one extent), one nothing touches with no extents and 0 bytes. An output before
// an input, a negative position, or a position past twice the number of the function's areas
// and identity ends, throws std::runtime_error naming the function.
FunctionBuffers BuffersFromAreas(const std::string& function,
                                 const std::map<std::int32_t, AreaBuffer>& buffers,
                                 std::int32_t batch_cutting_factor);

// Runs the artifact's module on the CPU interpreter its target selects.
class InterpreterExecutor : public Executor, public nyra::interpreter::Interpreter_ {
 public:
  InterpreterExecutor(compile::ExecutionTarget target,
                      std::map<std::string, ir::InternalGraph> functions);
  ~InterpreterExecutor() override;

  // Runs the module's function; the metrics hold "profiling_runtime", the run's time in
  // microseconds. Another function name throws std::out_of_range; `io` must hold one non-null
  // buffer per graph input and output (std::invalid_argument naming the function otherwise).
  ExecutorMetrics Run(const std::string& function, IoBuffers& io) const override;
  // The graph's inputs and outputs: NHWC extents for rank 4, Float32 where the graph quantises.
  FunctionBuffers Buffers(const std::string& function) const override;
  std::optional<nyra::interpreter::InterpreterBufferInfo> GetInterpreterBuffer(
      const std::string& id) const override;
  nyra::interpreter::InterpreterNodeList GetInterpreterNodeList() const override;

  compile::ExecutionTarget target;
  std::map<std::string, ir::InternalGraph> functions;
  std::unique_ptr<interpreter::Interpreter> interpreter;

 private:
  // The interpreter's buffers serve one run at a time: runs and tensor reads take turns.
  mutable std::mutex run_mutex_;
  // The caller buffers of the module's function, for the checks of every run.
  mutable std::once_flag buffers_once_;
  mutable FunctionBuffers buffers_;
};

// The executor of a function whose output is its input: one copy between two caller buffers.
class EmptyExecutor : public Executor {
 public:
  explicit EmptyExecutor(const compile::Identity& identity) : identity(identity) {}

  // Copies `byte_count` bytes from io[input_index] to io[output_index]; a position outside
  // `io` throws std::out_of_range, a negative count std::runtime_error, and nothing is copied.
  ExecutorMetrics Run(const std::string& function, IoBuffers& io) const override;
  // The two positions as bytes; the artifact holds no function name, so any name is taken.
  FunctionBuffers Buffers(const std::string& function) const override;

  compile::Identity identity;
};

// Runs an IP artifact once on the Verilator hardware model its artifact names
// (nv_verilator_simulate.h); the metrics are GetSimMetrics of the summed cycles.
class VerilatorSimExecutor : public Executor {
 public:
  // Parses the architecture (std::runtime_error); an unknown function throws
  // std::out_of_range.
  ExecutorMetrics Run(const std::string& function, IoBuffers& io) const override;
  FunctionBuffers Buffers(const std::string& function) const override;

  compile::VerilatorSimulationArch verilator_sim_arch = compile::VerilatorSimulationArch::None;
  std::int32_t sim_freq_mhz = 0;
  std::string arch;
  std::map<std::string, axo::Function> functions;
  QtzMap quantization;
  std::int32_t batch_cutting_factor = 1;  // held; the model runs the program once

 private:
  // One hardware model per process: runs take turns.
  mutable std::mutex run_mutex_;
};

// Runs a Simulator artifact's functions on the translator plug-in's software simulator. Every
// run has a runner and simulator of its own, so runs on different threads do not interfere,
// and each starts as a fresh runner's first run would: from cycle 0, with the same buffers and
// memories. A runner whose run completed and whose simulator can restart is kept for the next
// run of its function, with the records it decoded; the fields must not change after the
// first run.
class SimExecutor : public Executor {
 public:
  SimExecutor();
  ~SimExecutor() override;

  // "total_sim_cycles", "freq_mhz" and "sim_time_us" of the run. An unknown function throws
  // std::out_of_range, an architecture text that does not parse std::runtime_error.
  ExecutorMetrics Run(const std::string& function, IoBuffers& io) const override;
  FunctionBuffers Buffers(const std::string& function) const override;

  std::string arch;
  std::map<std::string, sim::Function> functions;
  std::int32_t sim_freq_mhz = 0;
  std::int32_t batch_cutting_factor = 1;

 private:
  // Restarted runners of completed runs, by function name, each ready for one run at a time.
  mutable std::mutex idle_mutex_;
  mutable std::map<std::string, std::vector<std::unique_ptr<sim::SimRunner>>> idle_;
};

}  // namespace nyra::execute
