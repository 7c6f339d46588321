// Executor creation and dispatch, the interpreter and empty executors, and run metrics.
#include "nv_execute.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "arch.h"
#include "artifact.h"
#include "axo/shared/arch_text.h"
#include "nv_execute_ip.h"
#include "nv_simulate.h"
#include "nv_verilator_simulate.h"
#include "user_error.h"

namespace nyra::execute {

std::string ExecutorMetrics::AsString(MetricsType type) const {
  std::string text;
  for (const auto& [name, value] : values) {
    // Every name in `values` needs an entry in `types`, which Add keeps true by writing both maps.
    if (types.at(name) != type) continue;
    if (!text.empty()) text += ",";
    text += name;
    text += "=";
    text += value;
  }
  return text;
}

void ExecutorMetricsImpl::Add(std::string name, std::uint64_t value, MetricsType type) {
  // The name is copied here and moved only by the second insertion; moving it earlier would file
  // the type under an emptied name.
  values.insert_or_assign(name, std::to_string(value));
  types.insert_or_assign(std::move(name), type);
}

void ExecutorMetricsImpl::Add(std::initializer_list<std::pair<std::string, std::uint64_t>> metrics,
                              MetricsType type) {
  for (const auto& [name, value] : metrics) Add(name, value, type);
}

ExecutorMetrics GetSimMetrics(std::uint64_t cycles, std::uint64_t freq_mhz) {
  // Checked before the division below, which would otherwise divide by zero.
  if (freq_mhz == 0) {
    throw std::invalid_argument("The simulated clock must be above 0 MHz to give a time");
  }
  ExecutorMetricsImpl metrics;
  // A clock of f MHz makes f cycles per microsecond, so the quotient is already in microseconds:
  // 2500 cycles at 1000 MHz give 2, the fraction dropped.
  metrics.Add(
      {{"total_sim_cycles", cycles}, {"freq_mhz", freq_mhz}, {"sim_time_us", cycles / freq_mhz}},
      ExecutorMetrics::MetricsType::Performance);
  return metrics;
}

// Leaves `interpreter` null. CreateInterpreterExecutor sets it afterwards, and Run and both
// getters dereference it unchecked, so an executor built directly needs it assigned first.
InterpreterExecutor::InterpreterExecutor(compile::ExecutionTarget target,
                                         std::map<std::string, ir::InternalGraph> functions)
    : target(target), functions(std::move(functions)) {}

InterpreterExecutor::~InterpreterExecutor() = default;

// With `exact`, the count must match; without it, surplus buffers pass and only a shortage throws.
// For 2 inputs and 1 output, 4 buffers fail the exact form and pass the other.
void CheckBufferCount(const std::string& function, const IoBuffers& io, std::size_t inputs,
                      std::size_t outputs, bool exact) {
  const std::size_t wanted = inputs + outputs;
  if (io.size() == wanted || (!exact && io.size() > wanted)) return;
  FailCheckValues<std::invalid_argument>(
      exact ? "io.size() == inputs + outputs" : "io.size() >= inputs + outputs", io.size(), wanted,
      "Function '" + function + "' takes " + std::to_string(inputs) + " input and " +
          std::to_string(outputs) + " output buffers");
}

ExecutorMetrics InterpreterExecutor::Run(const std::string& /*function*/, IoBuffers& io) const {
  // Buffers are taken by position: outputs from the end, so a wrong count would read and write
  // the wrong ones.
  const auto& [name, graph] = *functions.begin();
  // Taking the first function is sound because CreateInterpreterExecutor refuses a module that
  // does not hold exactly one.
  CheckBufferCount(name, io, graph.GetInputs().size(), graph.GetOutputs().size(), true);
  interpreter->Run(io);
  ExecutorMetricsImpl metrics;
  // Read after the run, since the figure comes from the interpreter that has just executed.
  metrics.Add("profiling_runtime", interpreter->total_time_us(),
              ExecutorMetrics::MetricsType::Performance);
  return metrics;
}

std::optional<nyra::interpreter::InterpreterBufferInfo> InterpreterExecutor::GetInterpreterBuffer(
    const std::string& id) const {
  return interpreter->GetInterpreterBuffer(id);
}

nyra::interpreter::InterpreterNodeList InterpreterExecutor::GetInterpreterNodeList() const {
  return interpreter->GetInterpreterNodeList();
}

ExecutorMetrics EmptyExecutor::Run(const std::string& /*function*/, IoBuffers& io) const {
  // Both positions are resolved before the size is looked at, so a bad position throws even when
  // there is nothing to copy.
  const void* source = io.at(static_cast<std::size_t>(identity.input_idx));
  void* destination = io.at(static_cast<std::size_t>(identity.output_idx));
  if (identity.size < 0) {
    throw std::runtime_error("The empty artifact copies " + std::to_string(identity.size) +
                             " bytes; a byte count cannot be negative");
  }
  // A size of 0 skips the call, because memcpy requires valid pointers even for zero bytes. The
  // two buffers must not overlap.
  if (identity.size > 0) std::memcpy(destination, source, static_cast<std::size_t>(identity.size));
  return ExecutorMetricsImpl();
}

namespace {

// Builds the executor in two steps: the object with its target and functions, then the interpreter
// made from the graph, the parsed architecture and the compiler configuration.
std::unique_ptr<Executor> CreateInterpreterExecutor(const std::vector<std::uint8_t>& artifact) {
  compile::InterpreterArtifact read = compile::ReadInterpreterArtifact(artifact);
  // Both texts are required for every interpreter target, the plain float one included.
  const compile::CCfg cfg = ParseConfigText<compile::CCfg>(read.cfg, "compiler");
  const Arch arch = ParseArchText<Arch>(read.arch);
  // The functions are copied, not moved, because `read` is still used below; Run later takes its
  // buffer counts from the executor's copy.
  auto executor = std::make_unique<InterpreterExecutor>(read.target, read.module.functions);
  const std::size_t count = read.module.functions.size();
  // Also stops a module without functions, so begin() below refers to a real entry.
  if (count != 1) {
    FailCheckValues("mod.functions.size() == 1", count, 1, "Received more than 1 Module Function");
  }
  const auto& [name, graph] = *read.module.functions.begin();
  const auto mode = read.is_orvik1 ? interpreter::CompatibilityMode::ORVIK1
                                   : interpreter::CompatibilityMode::NONE;
  executor->interpreter = interpreter::CreateInterpreter(graph, name, read.target, mode, arch, cfg);
  // Only the plain float target gets these settings. The reference cast throws std::bad_cast if
  // the factory returned another kind of interpreter.
  if (read.target == compile::ExecutionTarget::Interpreter) {
    // The host reads only graph inputs and outputs through the executor's buffers, and
    // GetInterpreterBuffer converts and computes, so activations may stay in oneDNN's preferred
    // order and convolutions may run what follows them inside their primitives.
    auto& f32 = dynamic_cast<interpreter::F32Interpreter&>(*executor->interpreter);
    f32.KeepActivationsChannelsLast();
    f32.FuseConvolutions();
  }
  return executor;
}

// Reads the same bytes twice: once for the model choice and clock, once for the program, through
// the reader the IP target uses as well.
std::unique_ptr<Executor> CreateVerilatorExecutor(const std::vector<std::uint8_t>& artifact) {
  const compile::VerilatorSettings settings = compile::ReadVerilatorSettings(artifact);
  IpModule module = compile::ForIP(artifact);
  auto executor = std::make_unique<VerilatorSimExecutor>();
  executor->verilator_sim_arch = settings.verilator_sim_arch;
  executor->sim_freq_mhz = settings.sim_freq_mhz;
  executor->arch = std::move(module.arch);
  executor->functions = std::move(module.functions);
  executor->quantization = std::move(module.qtz_map);
  executor->batch_cutting_factor = module.batch_cutting_factor;
  return executor;
}

// The architecture stays text here, so one that does not parse is reported by Run and not at
// creation.
std::unique_ptr<Executor> CreateSimExecutor(const std::vector<std::uint8_t>& artifact) {
  SimModule module = compile::ForSim(artifact);
  auto executor = std::make_unique<SimExecutor>();
  executor->arch = std::move(module.arch);
  executor->functions = std::move(module.functions);
  executor->sim_freq_mhz = module.sim_freq_mhz;
  executor->batch_cutting_factor = module.batch_cutting_factor;
  return executor;
}

}  // namespace

namespace {

// The caller buffers a simulator function reads or writes: one past the largest position its
// I/O areas and copies name.
std::size_t BufferCount(const sim::Function& function) {
  // Starting at -1 makes a function that names no buffers need 0 of them.
  std::int32_t last = -1;
  for (const auto& sub : function.subfunctions) {
    for (const auto& area : sub.inputs) last = std::max(last, area.idx);
    for (const auto& area : sub.outputs) last = std::max(last, area.idx);
  }
  for (const compile::Identity& identity : function.identities) {
    // Identity copies can reach past the I/O areas: areas at 0 and 1 with a copy from 0 to 3 need
    // 4 buffers.
    last = std::max({last, identity.input_idx, identity.output_idx});
  }
  return static_cast<std::size_t>(last + 1);
}

}  // namespace

ExecutorMetrics VerilatorSimExecutor::Run(const std::string& function, IoBuffers& io) const {
  const Arch parsed = ParseArchText<Arch>(arch);
  // The runner does all its work while being constructed, so the cycle total is final on the next
  // line.
  const sim::VerilatorSimRunner runner(parsed, function, FunctionNamed(functions, function), io,
                                       verilator_sim_arch, quantization, "cycles_on_state",
                                       "state_realtime_log", "");
  return GetSimMetrics(runner.GetTotalSimCycles(), static_cast<std::uint64_t>(sim_freq_mhz));
}

SimExecutor::SimExecutor() = default;

SimExecutor::~SimExecutor() = default;

// Takes an idle runner for this function or builds one, runs it without holding the lock, and
// keeps it for later if it can be restarted. Runs on different threads therefore proceed side by
// side, each with its own runner.
ExecutorMetrics SimExecutor::Run(const std::string& function, IoBuffers& io) const {
  // Parsed first so that a bad text fails before the function lookup.
  static_cast<void>(ParseArchText<Arch>(arch));
  const sim::Function& selected = FunctionNamed(functions, function);
  // The positions are not split into inputs and outputs, so the whole count is passed as outputs;
  // buffers beyond the last one named are accepted.
  CheckBufferCount(function, io, 0, BufferCount(selected), false);
  // An idle runner was restarted after its last run, so it starts as a fresh one would.
  std::unique_ptr<sim::SimRunner> runner;
  {
    // Held just long enough to take a runner out of the list, which makes this call its sole owner
    // until it is put back.
    const std::lock_guard<std::mutex> lock(idle_mutex_);
    auto idle = idle_.find(function);
    if (idle != idle_.end() && !idle->second.empty()) {
      runner = std::move(idle->second.back());
      idle->second.pop_back();
    }
  }
  if (runner == nullptr) {
    runner =
        std::make_unique<sim::SimRunner>(arch, selected, std::map<std::string, void*>{},
                                         std::map<std::string, ir::Shape>{}, batch_cutting_factor);
  }
  // A run that throws drops its runner.
  const std::uint64_t cycles = runner->Run(io, function);
  // A runner that cannot restart is destroyed on return. Since new ones are built only when none
  // is idle, a function's list grows no longer than its peak of simultaneous runs.
  if (runner->Restart()) {
    const std::lock_guard<std::mutex> lock(idle_mutex_);
    idle_[function].push_back(std::move(runner));
  }
  return GetSimMetrics(cycles, static_cast<std::uint64_t>(static_cast<std::int64_t>(sim_freq_mhz)));
}

// Reads the target first, then hands the full artifact to that target's own reader.
std::unique_ptr<Executor> CreateExecutor(const std::vector<std::uint8_t>& artifact,
                                         DeviceRunTarget device) {
  const compile::ExecutionTarget target = compile::ReadArtifactTarget(artifact);
  switch (target) {
    case compile::ExecutionTarget::Interpreter:
    case compile::ExecutionTarget::InterpreterHw:
    case compile::ExecutionTarget::InterpreterHwBf16:
    case compile::ExecutionTarget::InterpreterBf16:
      return CreateInterpreterExecutor(artifact);
    case compile::ExecutionTarget::Empty:
      return std::make_unique<EmptyExecutor>(compile::ForEmpty(artifact));
    case compile::ExecutionTarget::Simulator:
      return CreateSimExecutor(artifact);
    case compile::ExecutionTarget::IP:
      return std::make_unique<IpExecutor>(compile::ForIP(artifact), device);
    case compile::ExecutionTarget::VerilatorSimulator:
      return CreateVerilatorExecutor(artifact);
    // Named without a default label, so a compiler that checks switches can point out a newly
    // added target. These two, and values outside the enumeration, reach the throw below.
    case compile::ExecutionTarget::Quantizer:
    case compile::ExecutionTarget::SimulatorBf16:
      break;
  }
  throw std::invalid_argument("Error: target is not supported");
}

ExecutorMetrics Execute(const Executor* executor, const std::string& function, IoBuffers& io) {
  if (executor == nullptr) throw std::invalid_argument("'executor' Must be non NULL");
  return executor->Run(function, io);
}

// Parses the artifact and builds the executor on every call, so nothing is reused between calls;
// for repeated runs, keep the result of CreateExecutor and use the other overload.
ExecutorMetrics Execute(const std::vector<std::uint8_t>& artifact, const std::string& function,
                        IoBuffers& io, DeviceRunTarget device) {
  const std::unique_ptr<Executor> executor = CreateExecutor(artifact, device);
  return Execute(executor.get(), function, io);
}

}  // namespace nyra::execute
