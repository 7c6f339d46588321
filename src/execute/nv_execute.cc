// Executor creation and dispatch, the interpreter and empty executors, and run metrics.
#include "execute/nv_execute.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "artifact/artifact.h"
#include "axo/shared/arch_text.h"
#include "base/user_error.h"
#include "config/arch.h"
#include "config/yaml_text.h"
#include "execute/nv_execute_ip.h"
#include "execute/nv_simulate.h"
#include "execute/nv_verilator_simulate.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::execute {

std::string ExecutorMetrics::AsString(MetricsType type) const {
  std::string text;
  for (const auto& [name, value] : values) {
    if (types.at(name) != type) continue;
    if (!text.empty()) text += ",";
    text += name;
    text += "=";
    text += value;
  }
  return text;
}

void ExecutorMetricsImpl::Add(std::string name, std::uint64_t value, MetricsType type) {
  values.insert_or_assign(name, std::to_string(value));
  types.insert_or_assign(std::move(name), type);
}

void ExecutorMetricsImpl::Add(std::initializer_list<std::pair<std::string, std::uint64_t>> metrics,
                              MetricsType type) {
  for (const auto& [name, value] : metrics) Add(name, value, type);
}

ExecutorMetrics GetSimMetrics(std::uint64_t cycles, std::uint64_t freq_mhz) {
  if (freq_mhz == 0) {
    throw std::invalid_argument("The simulated clock must be above 0 MHz to give a time");
  }
  ExecutorMetricsImpl metrics;
  metrics.Add(
      {{"total_sim_cycles", cycles}, {"freq_mhz", freq_mhz}, {"sim_time_us", cycles / freq_mhz}},
      ExecutorMetrics::MetricsType::Performance);
  return metrics;
}

InterpreterExecutor::InterpreterExecutor(compile::ExecutionTarget target,
                                         std::map<std::string, ir::InternalGraph> functions)
    : target(target), functions(std::move(functions)) {}

InterpreterExecutor::~InterpreterExecutor() = default;

namespace {

std::size_t ElementBytes(ir::DataType type) {
  return static_cast<std::size_t>(ir::type_map[static_cast<std::size_t>(type)].size_bytes);
}

// The caller's order of a tensor's extents: rank 4 goes from N, C, H, W to N, H, W, C.
std::vector<std::int32_t> CallerExtents(std::vector<std::int32_t> extents) {
  if (extents.size() == 4) return {extents[0], extents[2], extents[3], extents[1]};
  return extents;
}

BufferLayout LayoutOf(std::vector<std::int32_t> extents, ir::DataType type) {
  std::size_t count = 1;
  for (const std::int32_t e : extents) count *= static_cast<std::size_t>(std::max(e, 0));
  return {CallerExtents(std::move(extents)), type, count * ElementBytes(type)};
}

}  // namespace

void CheckCallerBuffers(const std::string& function, const IoBuffers& io,
                        const FunctionBuffers& buffers) {
  const std::size_t inputs = buffers.inputs.size();
  const std::size_t outputs = buffers.outputs.size();
  if (io.size() != inputs + outputs) {
    throw std::invalid_argument("Function '" + function + "' takes " + std::to_string(inputs) +
                                " input and " + std::to_string(outputs) + " output buffers, " +
                                std::to_string(io.size()) + " were given");
  }
  for (std::size_t i = 0; i < io.size(); ++i) {
    if (io[i] != nullptr) continue;
    const bool input = i < inputs;
    const BufferLayout& layout = input ? buffers.inputs[i] : buffers.outputs[i - inputs];
    if (layout.bytes == 0) continue;  // never read or written
    throw std::invalid_argument("Buffer " + std::to_string(i) + " of function '" + function +
                                "' (" + (input ? "input " : "output ") +
                                std::to_string(input ? i : i - inputs) + ") is null");
  }
}

void AddArea(std::map<std::int32_t, AreaBuffer>& buffers, const std::string& function,
             std::int32_t index, bool is_input, std::vector<std::int32_t> extents,
             ir::DataType type) {
  const bool known = buffers.count(index) != 0;
  AreaBuffer& buffer = buffers[index];
  if (known && buffer.is_input != is_input) {
    throw std::runtime_error("Buffer " + std::to_string(index) + " of function '" + function +
                             "' is both an input and an output");
  }
  buffer.is_input = is_input;
  // A caller buffer is a tensor: its element count, like every tensor's, fits 32 bits. Extents
  // from damaged bytes may multiply past any integer.
  constexpr std::int64_t kMaxElements = std::numeric_limits<std::int32_t>::max();
  std::int64_t count = 1;
  for (const std::int32_t e : extents) {
    count *= std::max(e, 0);
    if (count > kMaxElements) break;
  }
  if (count > kMaxElements || buffer.elements + count > kMaxElements) {
    std::string text;
    for (const std::int32_t e : extents) {
      if (!text.empty()) text += 'x';
      text += std::to_string(e);
    }
    throw std::runtime_error("Buffer " + std::to_string(index) + " of function '" + function +
                             "': its areas (the last of extents " + text + ") hold more than " +
                             std::to_string(kMaxElements) + " elements");
  }
  buffer.elements += count;
  ++buffer.entries;
  if (buffer.extents.empty()) {
    buffer.extents = std::move(extents);
    buffer.type = type;
  }
}

void AddIdentity(std::map<std::int32_t, AreaBuffer>& buffers, const std::string& function,
                 std::int32_t input, std::int32_t output, std::int64_t bytes) {
  for (const bool is_input : {true, false}) {
    const std::int32_t index = is_input ? input : output;
    const bool known = buffers.count(index) != 0;
    AreaBuffer& buffer = buffers[index];
    if (known && buffer.is_input != is_input) {
      throw std::runtime_error("Buffer " + std::to_string(index) + " of function '" + function +
                               "' is both an input and an output");
    }
    buffer.is_input = is_input;
    buffer.copied_bytes += bytes;
    ++buffer.entries;
  }
}

FunctionBuffers BuffersFromAreas(const std::string& function,
                                 const std::map<std::int32_t, AreaBuffer>& buffers,
                                 std::int32_t batch_cutting_factor) {
  // A program repeated 0 times touches no caller byte.
  const std::int64_t repeats = std::max<std::int32_t>(batch_cutting_factor, 0);
  FunctionBuffers result;
  if (buffers.empty()) return result;
  if (buffers.begin()->first < 0) {
    throw std::runtime_error("Function '" + function + "' names buffer " +
                             std::to_string(buffers.begin()->first));
  }
  // A compiled function fills every caller position with an area or an identity end (Compile
  // refuses a graph input no node reads); a hand-made one may leave some untouched. A stored
  // index is bounded by what the function declares, at most twice its areas and identity ends,
  // before the list of positions is built: an index near 2^31 from a few bytes of artifact
  // would make it that long.
  std::int64_t entries = 0;
  for (const auto& entry : buffers) entries += entry.second.entries;
  const std::int32_t last = buffers.rbegin()->first;
  if (last > 2 * entries) {
    throw std::runtime_error("Function '" + function + "' names buffer " + std::to_string(last) +
                             ", but its " + std::to_string(entries) +
                             " I/O areas and identity ends place buffers at positions 0 to " +
                             std::to_string(2 * entries) + " at most");
  }
  std::int32_t last_input = -1;
  for (const auto& [index, buffer] : buffers) {
    if (buffer.is_input) last_input = index;
  }
  for (std::int32_t index = 0; index <= buffers.rbegin()->first; ++index) {
    const bool input_position = index <= last_input;
    const auto it = buffers.find(index);
    // A position the function does not touch still takes its place in the list.
    if (it == buffers.end()) {
      (input_position ? result.inputs : result.outputs).push_back({});
      continue;
    }
    const AreaBuffer& buffer = it->second;
    if (buffer.is_input != input_position) {
      throw std::runtime_error("Function '" + function + "' has input buffer " +
                               std::to_string(last_input) + " after output buffer " +
                               std::to_string(index));
    }
    BufferLayout layout;
    if (buffer.extents.empty()) {
      const std::int64_t bytes = buffer.copied_bytes * repeats;
      layout = {
          {static_cast<std::int32_t>(bytes)}, ir::DataType::UInt8, static_cast<std::size_t>(bytes)};
    } else {
      std::vector<std::int32_t> extents = buffer.extents;
      // Several areas at one position, and the repetitions, lie one after another along N.
      std::int64_t one = 1;
      for (const std::int32_t e : extents) one *= std::max(e, 0);
      const std::int64_t slices = one > 0 ? std::max<std::int64_t>(buffer.elements / one, 1) : 1;
      const std::int64_t along_n = std::int64_t{extents[0]} * slices * repeats;
      if (along_n > std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error(
            "Buffer " + std::to_string(index) + " of function '" + function +
            "': " + std::to_string(repeats) + " repetitions of its areas " + "hold more than " +
            std::to_string(std::numeric_limits<std::int32_t>::max()) + " rows along N");
      }
      extents[0] = static_cast<std::int32_t>(along_n);
      layout = LayoutOf(std::move(extents), buffer.type);
      layout.bytes += static_cast<std::size_t>(buffer.copied_bytes * repeats);
    }
    (input_position ? result.inputs : result.outputs).push_back(std::move(layout));
  }
  return result;
}

ExecutorMetrics InterpreterExecutor::Run(const std::string& function, IoBuffers& io) const {
  static_cast<void>(FunctionNamed(functions, function));
  // Buffers are taken by position: outputs from the end, so a wrong count would read and write
  // the wrong ones. The layout is the module's, made once.
  std::call_once(buffers_once_, [&] { buffers_ = Buffers(function); });
  CheckCallerBuffers(function, io, buffers_);
  const std::lock_guard<std::mutex> lock(run_mutex_);
  interpreter->Run(io);
  ExecutorMetricsImpl metrics;
  metrics.Add("profiling_runtime", interpreter->total_time_us(),
              ExecutorMetrics::MetricsType::Performance);
  return metrics;
}

FunctionBuffers InterpreterExecutor::Buffers(const std::string& function) const {
  const ir::InternalGraph& graph = FunctionNamed(functions, function);
  const auto caller_type = [&](const ir::Tensor& tensor) {
    const auto it = graph.quantization_params.find(tensor.id);
    const bool quantised = it != graph.quantization_params.end() && !it->second.empty();
    return quantised ? ir::DataType::Float32 : tensor.type;
  };
  FunctionBuffers buffers;
  for (const auto& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>()) {
      buffers.inputs.push_back(LayoutOf(var->output.shape.shape, caller_type(var->output)));
    } else if (const auto* out = node.get<ir::OutputNode>()) {
      for (const ir::Tensor& tensor : out->outputs) {
        buffers.outputs.push_back(LayoutOf(tensor.shape.shape, caller_type(tensor)));
      }
    }
  }
  return buffers;
}

std::optional<nyra::interpreter::InterpreterBufferInfo> InterpreterExecutor::GetInterpreterBuffer(
    const std::string& id) const {
  const std::lock_guard<std::mutex> lock(run_mutex_);
  return interpreter->GetInterpreterBuffer(id);
}

nyra::interpreter::InterpreterNodeList InterpreterExecutor::GetInterpreterNodeList() const {
  return interpreter->GetInterpreterNodeList();
}

FunctionBuffers EmptyExecutor::Buffers(const std::string& function) const {
  std::map<std::int32_t, AreaBuffer> buffers;
  AddIdentity(buffers, function, identity.input_idx, identity.output_idx, identity.size);
  return BuffersFromAreas(function, buffers, 1);
}

ExecutorMetrics EmptyExecutor::Run(const std::string& function, IoBuffers& io) const {
  const void* source = io.at(static_cast<std::size_t>(identity.input_idx));
  void* destination = io.at(static_cast<std::size_t>(identity.output_idx));
  if (identity.size < 0) {
    throw std::runtime_error("The empty artifact copies " + std::to_string(identity.size) +
                             " bytes; a byte count cannot be negative");
  }
  CheckCallerBuffers(function, io, Buffers(function));
  if (identity.size > 0) std::memcpy(destination, source, static_cast<std::size_t>(identity.size));
  return ExecutorMetricsImpl();
}

namespace {

// ParseConfigText for a text an artifact stores: one that is no YAML at all is refused as Compile
// refuses it, with the text and the parser's line and column.
template <class T>
T ParseStoredText(const std::string& text, const char* kind) {
  return ParseYamlText(text, std::string("Wrong ") + kind + " config ",
                       [&] { return ParseConfigText<T>(text, kind); });
}

std::unique_ptr<Executor> CreateInterpreterExecutor(const std::vector<std::uint8_t>& artifact) {
  compile::InterpreterArtifact read = compile::ReadInterpreterArtifact(artifact);
  // Both texts are required for every interpreter target, the plain float one included.
  const compile::CCfg cfg = ParseStoredText<compile::CCfg>(read.cfg, "compiler");
  CheckArchPresetName(read.arch);
  const Arch arch = ParseStoredText<Arch>(read.arch, "arch");
  auto executor = std::make_unique<InterpreterExecutor>(read.target, read.module.functions);
  const std::size_t count = read.module.functions.size();
  if (count != 1) {
    FailCheckValues("mod.functions.size() == 1", count, 1, "Received more than 1 Module Function");
  }
  const auto& [name, graph] = *read.module.functions.begin();
  const auto mode = read.is_orvik1 ? interpreter::CompatibilityMode::ORVIK1
                                   : interpreter::CompatibilityMode::NONE;
  // The stored graph comes from outside bytes: it must hold together as a validated graph does
  // (every operand made in the graph with its type, concatenations that fit, quantisation
  // parameters made by constants), and every node must be one that the target's interpreter
  // computes, as Compile found for the graph it wrote.
  compile::PassValidateInputIr(read.module);
  try {
    interpreter::CheckBindable(graph, read.target, mode, &arch);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("The artifact's graph: ") + e.what());
  }
  executor->interpreter = interpreter::CreateInterpreter(graph, name, read.target, mode, arch, cfg);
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

// The clock that turns a simulator artifact's cycle counts into run times; Compile writes one
// of 1 MHz or more.
void CheckStoredClock(std::int32_t sim_freq_mhz) {
  if (sim_freq_mhz > 0) return;
  throw std::runtime_error("The artifact's simulated clock is " + std::to_string(sim_freq_mhz) +
                           " MHz (sim_freq_mhz); it must be at least 1 MHz");
}

std::unique_ptr<Executor> CreateVerilatorExecutor(const std::vector<std::uint8_t>& artifact) {
  const compile::VerilatorSettings settings = compile::ReadVerilatorSettings(artifact);
  IpModule module = compile::ForIP(artifact);
  CheckArchPresetName(module.arch);
  CheckStoredClock(settings.sim_freq_mhz);
  auto executor = std::make_unique<VerilatorSimExecutor>();
  executor->verilator_sim_arch = settings.verilator_sim_arch;
  executor->sim_freq_mhz = settings.sim_freq_mhz;
  executor->arch = std::move(module.arch);
  executor->functions = std::move(module.functions);
  executor->quantization = std::move(module.qtz_map);
  executor->batch_cutting_factor = module.batch_cutting_factor;
  return executor;
}

std::unique_ptr<Executor> CreateSimExecutor(const std::vector<std::uint8_t>& artifact) {
  SimModule module = compile::ForSim(artifact);
  CheckArchPresetName(module.arch);
  CheckStoredClock(module.sim_freq_mhz);
  auto executor = std::make_unique<SimExecutor>();
  executor->arch = std::move(module.arch);
  executor->functions = std::move(module.functions);
  executor->sim_freq_mhz = module.sim_freq_mhz;
  executor->batch_cutting_factor = module.batch_cutting_factor;
  return executor;
}

}  // namespace

namespace {

std::vector<std::int32_t> StoredExtents(const axo::IoArea& area) { return area.shape; }

// Rank 4 in N, C, H, W order whatever the letters of the area's layout.
std::vector<std::int32_t> StoredExtents(const sim::SimIoArea& area) {
  if (area.shape.rank != 4) return area.shape.shape;
  const auto nchw = area.shape.UnpackAs<4>(ir::layout::NCHW);
  return {nchw[0], nchw[1], nchw[2], nchw[3]};
}

// The caller buffers of a compiled function, from the I/O areas of its sub-functions and its
// identity copies; `type_of` gives an external area's caller element type.
template <typename Function, typename TypeOf>
FunctionBuffers CompiledFunctionBuffers(const std::string& name, const Function& function,
                                        std::int32_t batch_cutting_factor, TypeOf type_of) {
  std::map<std::int32_t, AreaBuffer> buffers;
  for (const auto& sub : function.subfunctions) {
    for (const bool is_input : {true, false}) {
      for (const auto& area : is_input ? sub.inputs : sub.outputs) {
        if (area.is_internal) continue;
        AddArea(buffers, name, area.idx, is_input, StoredExtents(area), type_of(area));
      }
    }
  }
  for (const compile::Identity& identity : function.identities) {
    AddIdentity(buffers, name, identity.input_idx, identity.output_idx, identity.size);
  }
  return BuffersFromAreas(name, buffers, batch_cutting_factor);
}

}  // namespace

FunctionBuffers SimExecutor::Buffers(const std::string& function) const {
  return CompiledFunctionBuffers(function, FunctionNamed(functions, function), batch_cutting_factor,
                                 [](const sim::SimIoArea& area) {
                                   if (!area.qtz_info.empty() || !ir::IsValidDataType(area.dtype))
                                     return ir::DataType::Float32;
                                   return static_cast<ir::DataType>(area.dtype);
                                 });
}

FunctionBuffers VerilatorSimExecutor::Buffers(const std::string& function) const {
  return CompiledFunctionBuffers(
      function, FunctionNamed(functions, function), 1, [&](const axo::IoArea& area) {
        const auto it = quantization.find({function, area.idx});
        const bool quantised = it != quantization.end() && !it->second.empty();
        return quantised ? ir::DataType::Float32 : ir::DataType::UInt8;
      });
}

ExecutorMetrics VerilatorSimExecutor::Run(const std::string& function, IoBuffers& io) const {
  const Arch parsed = ParseStoredText<Arch>(arch, "arch");
  CheckCallerBuffers(function, io, Buffers(function));
  const std::lock_guard<std::mutex> lock(run_mutex_);
  const sim::VerilatorSimRunner runner(parsed, function, FunctionNamed(functions, function), io,
                                       verilator_sim_arch, quantization, "cycles_on_state",
                                       "state_realtime_log", "");
  return GetSimMetrics(runner.GetTotalSimCycles(), static_cast<std::uint64_t>(sim_freq_mhz));
}

SimExecutor::SimExecutor() = default;

SimExecutor::~SimExecutor() = default;

ExecutorMetrics SimExecutor::Run(const std::string& function, IoBuffers& io) const {
  // Parsed first so that a bad text fails before the function lookup.
  static_cast<void>(ParseStoredText<Arch>(arch, "arch"));
  const sim::Function& selected = FunctionNamed(functions, function);
  CheckCallerBuffers(function, io, Buffers(function));
  // An idle runner was restarted after its last run, so it starts as a fresh one would.
  std::unique_ptr<sim::SimRunner> runner;
  {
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
  if (runner->Restart()) {
    const std::lock_guard<std::mutex> lock(idle_mutex_);
    idle_[function].push_back(std::move(runner));
  }
  return GetSimMetrics(cycles, static_cast<std::uint64_t>(static_cast<std::int64_t>(sim_freq_mhz)));
}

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
    case compile::ExecutionTarget::IP: {
      IpModule module = compile::ForIP(artifact);
      CheckArchPresetName(module.arch);
      return std::make_unique<IpExecutor>(module, device);
    }
    case compile::ExecutionTarget::VerilatorSimulator:
      return CreateVerilatorExecutor(artifact);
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

ExecutorMetrics Execute(const std::vector<std::uint8_t>& artifact, const std::string& function,
                        IoBuffers& io, DeviceRunTarget device) {
  const std::unique_ptr<Executor> executor = CreateExecutor(artifact, device);
  return Execute(executor.get(), function, io);
}

}  // namespace nyra::execute
