// The run side of the host's interface: an executor for the target an artifact names, runs of
// its functions on the caller's buffers, and the metrics each run returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "nyra/ir/tensor.h"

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
// Each is a dense array the host owns, laid out as the function's BufferLayout says: a rank-4
// tensor in N, H, W, C order (channels innermost), other ranks in the order of the tensor's
// extents. Where the module is quantised at an input or output, the caller's buffer there
// still holds float32 values; the executor quantises and dequantises them. The executor reads
// the inputs and writes the outputs during the run and keeps no pointer after it.
using IoBuffers = std::vector<void*>;

// One caller buffer of a function.
struct BufferLayout {
  std::vector<std::int32_t> extents;          // in the caller's order (N, H, W, C for rank 4)
  ir::DataType type = ir::DataType::Float32;  // of the caller's elements
  std::size_t bytes = 0;                      // the buffer's least size
};

// The caller buffers of one function, in IoBuffers order: inputs, then outputs.
struct FunctionBuffers {
  std::vector<BufferLayout> inputs;
  std::vector<BufferLayout> outputs;
};

// Threads: Run, Buffers and the tensor reads of an interpreter executor may be called on one
// executor from several threads at once, each call with buffers of its own; every run gives
// the result a run alone would give. Runs of the interpreter, IP and Verilator executors on
// one executor take turns (their working memory is the executor's), the Simulator's run side
// by side. Different executors share nothing.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `function` once on `io`. A function the artifact does not hold throws
  // std::out_of_range naming it and the functions held ("Unknown function '<name>'; the
  // artifact holds '<f>'"); a buffer count other than the function's inputs and outputs, or a
  // null buffer, throws std::invalid_argument naming the function, the counts or the buffer,
  // before any buffer is read or written. A buffer shorter than its BufferLayout cannot be
  // detected: size them by Buffers.
  virtual ExecutorMetrics Run(const std::string& function, IoBuffers& io) const = 0;

  // The caller buffers `function` takes; an unknown function throws as Run does.
  virtual FunctionBuffers Buffers(const std::string& function) const = 0;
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
// host reads the tensors of its last run; with runs on other threads, that is the run that
// ended last, and a later run overwrites the values the returned pointer shows.
std::unique_ptr<Executor> CreateExecutor(const std::vector<std::uint8_t>& artifact,
                                         DeviceRunTarget device);

// Runs `function` on an existing executor; a null executor throws std::invalid_argument.
ExecutorMetrics Execute(const Executor* executor, const std::string& function, IoBuffers& io);
// Creates an executor for the artifact, runs `function` once and destroys the executor.
ExecutorMetrics Execute(const std::vector<std::uint8_t>& artifact, const std::string& function,
                        IoBuffers& io, DeviceRunTarget device);

}  // namespace nyra::execute
