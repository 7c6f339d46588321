// The interpreter object: buffers, data movers, the run loop with its timing, the NHWC/NCHW
// import and export of caller buffers, and tensor access for the host.
#include "interpreter/interpreter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

#include <glog/logging.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "base/thread_team.h"
#include "base/user_error.h"
#include "config/nyax_flags.h"
#include "interpreter/execute_util.h"
#include "interpreter/fp_cnn_ops.h"
#include "interpreter/profiling_table.h"
#include "ir/relations.h"
#include "ir/short_names.h"

namespace nyra::execute::interpreter {
namespace {

// A stored graph's geometry that oneDNN cannot describe (a convolution, pooling or addition of
// shapes from damaged bytes) reaches the host as an error naming the node, like every other
// refusal of a graph.
void EvaluateNamingDnnlRefusals(InterpreterOpImpl& op) {
  try {
    op.Evaluate();
  } catch (const dnnl::error& e) {
    throw std::runtime_error("Node " + op.output_name() +
                             ": oneDNN refused its shapes: " + e.what());
  }
}

constexpr int kOutputNodeKind = ir::kInternalIndexOf<ir::OutputNode>;
constexpr std::size_t kBufferAlignment = 64;

std::size_t ElementSize(ir::DataType type) {
  return static_cast<std::size_t>(ir::type_map[static_cast<std::size_t>(type)].size_bytes);
}

// aligned_alloc wants a whole number of alignment units; an empty tensor still gets a distinct,
// non-null buffer.
std::size_t RoundedBufferBytes(std::size_t bytes) {
  return std::max<std::size_t>(1, (bytes + kBufferAlignment - 1) / kBufferAlignment) *
         kBufferAlignment;
}

// Element size of a rank-4 reorder; only 1- and 4-byte types are reordered.
std::size_t ReorderElementSize(ir::DataType type) {
  switch (type) {
    case ir::DataType::UInt8:
    case ir::DataType::Int8:
      return 1;
    case ir::DataType::Int32:
    case ir::DataType::Float32:
      return 4;
    case ir::DataType::BrainFloat16:
      break;
  }
  LOG(FATAL) << "Unknown data type for reordering: " << type;
  return 0;
}

// Copies a dense (N, C, H, W) tensor between NHWC and NCHW order. With `to_nchw` the source is
// NHWC and the destination NCHW, otherwise the other way round. Each (n, c) plane is copied on
// its own, large tensors by several threads (the pool of threads::ForEachItem). With one channel
// or planes of one element the two orders are the same bytes (a classifier's (N, C, 1, 1)
// output), copied at once.
template <std::size_t kBytes>
void Reorder(const std::uint8_t* src, std::uint8_t* dst, std::int64_t n_count, std::int64_t c_count,
             std::int64_t h_count, std::int64_t w_count, bool to_nchw) {
  const std::int64_t planes = n_count * c_count;
  if (c_count == 1 || h_count * w_count == 1) {
    if (planes > 0 && h_count * w_count > 0) {
      std::memcpy(dst, src, static_cast<std::size_t>(planes * h_count * w_count) * kBytes);
    }
    return;
  }
  const auto copy_plane = [=](std::int64_t plane) {
    const std::int64_t n = plane / c_count;
    const std::int64_t c = plane % c_count;
    for (std::int64_t h = 0; h < h_count; ++h) {
      for (std::int64_t w = 0; w < w_count; ++w) {
        const std::int64_t nchw = ((n * c_count + c) * h_count + h) * w_count + w;
        const std::int64_t nhwc = ((n * h_count + h) * w_count + w) * c_count + c;
        const std::int64_t from = to_nchw ? nhwc : nchw;
        const std::int64_t to = to_nchw ? nchw : nhwc;
        std::memcpy(dst + to * kBytes, src + from * kBytes, kBytes);
      }
    }
  };
  const std::int64_t work = planes * h_count * w_count;
  const int team = planes > 1 ? threads::PoolTeamFor(work, kParallelWalkThreshold) : 1;
  threads::ForEachItem(planes, team, copy_plane);
}

void ReorderRank4(const void* src, void* dst, const std::vector<std::int32_t>& extents,
                  ir::DataType type, bool to_nchw) {
  const std::size_t bytes = ReorderElementSize(type);
  const auto* from = static_cast<const std::uint8_t*>(src);
  auto* to = static_cast<std::uint8_t*>(dst);
  if (bytes == 1) {
    Reorder<1>(from, to, extents[0], extents[1], extents[2], extents[3], to_nchw);
  } else {
    Reorder<4>(from, to, extents[0], extents[1], extents[2], extents[3], to_nchw);
  }
}

void CopyBytes(const void* src, void* dst, const ir::Tensor& tensor) {
  if (tensor.shape.size <= 0) return;
  std::memcpy(dst, src, static_cast<std::size_t>(tensor.shape.size) * ElementSize(tensor.type));
}

// The quantisation list of `id`, or null when the graph has none for it.
const std::vector<ir::QuantizationParameter>* FindQuantization(const ir::InternalGraph& graph,
                                                               const std::string& id) {
  const auto it = graph.quantization_params.find(id);
  return it == graph.quantization_params.end() ? nullptr : &it->second;
}

std::unique_ptr<NyraInputDataMover> MakeInputMover(const ir::Tensor& var_tensor,
                                                   const ir::InternalGraph& graph) {
  const auto* q_param = FindQuantization(graph, var_tensor.id);
  if (q_param == nullptr || q_param->empty()) return std::make_unique<NyraInputDataMover>();
  const std::int64_t size = var_tensor.shape.size;
  switch (var_tensor.type) {
    case ir::DataType::UInt8:
      return std::make_unique<NyraInputDataMoverQtz<unsigned char, 64>>(size, *q_param);
    case ir::DataType::Int8:
      return std::make_unique<NyraInputDataMoverQtz<signed char, 64>>(size, *q_param);
    case ir::DataType::Int32:
    case ir::DataType::Float32:
    case ir::DataType::BrainFloat16:
      break;
  }
  CHECK_EQ(q_param->size(), 1) << "Only per tensor quant/dequant allowed";
  // The quantising mover stages one byte per element: a wider input would be read past its end.
  std::ostringstream message;
  message << "Quantised input " << var_tensor.id << " has type " << var_tensor.type
          << "; quantised inputs must be UInt8 or Int8";
  throw std::runtime_error(message.str());
}

std::unique_ptr<NyraOutputDataMover> MakeOutputMover(const ir::Tensor& out,
                                                     const ir::InternalGraph& graph) {
  const auto* q_param = FindQuantization(graph, out.id);
  // A graph output with quantisation parameters comes from the host's module.
  if (q_param != nullptr && out.type != ir::DataType::UInt8) {
    std::ostringstream message;
    message << "Quantised output " << out.id << " has type " << out.type
            << "; quantised outputs must be UInt8: Cannot dequantize output data for type "
            << out.type;
    throw std::runtime_error(message.str());
  }
  if (q_param == nullptr || q_param->empty()) return std::make_unique<NyraOutputDataMover>();
  return std::make_unique<NyraOutputDataMoverQtz>(out.shape.size, *q_param);
}

void DisplayProfilingResults(const ProfilingDurations& durations,
                             const std::map<int, std::int64_t>& in_chains) {
  for (const std::string& line : ProfilingTableLines(durations, in_chains)) LOG(INFO) << line;
}

std::uint64_t ElapsedMicroseconds(std::chrono::system_clock::time_point start,
                                  std::chrono::system_clock::time_point end) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
  return static_cast<std::uint64_t>(nanoseconds.count() / 1000);
}

}  // namespace

Interpreter::Interpreter(const ir::InternalGraph& graph, const std::string& name, const Arch& arch,
                         const compile::CCfg& ccfg)
    : graph_(graph), name_(name), arch_(arch), ccfg_(ccfg) {
  CHECK_GT(graph.operators.size(), 0);
  for (const auto& node : graph_.operators) {
    if (node.is<ir::OutputNode>()) continue;
    const ir::Tensor tensor = node.Visit(compile::GetTensor{});
    AllocateOutput(tensor.id, static_cast<std::size_t>(tensor.shape.size), tensor.type);
  }
  for (const auto& node : graph_.operators) {
    if (node.is<ir::Var>()) {
      const ir::Tensor& var_tensor = node.get<ir::Var>()->output;
      auto mover = MakeInputMover(var_tensor, graph_);
      input_data_mover_.try_emplace(var_tensor.id, std::move(mover));
    } else if (node.is<ir::OutputNode>()) {
      for (const ir::Tensor& out : node.get<ir::OutputNode>()->outputs) {
        auto mover = MakeOutputMover(out, graph_);
        output_data_mover_.try_emplace(out.id, std::move(mover));
      }
    }
  }
}

Interpreter::Interpreter(const Arch& arch, const compile::CCfg& ccfg) : arch_(arch), ccfg_(ccfg) {}

Interpreter::~Interpreter() = default;

void Interpreter::AllocateOutput(const std::string& id, std::size_t count, ir::DataType type) {
  if (!ir::IsValidDataType(static_cast<std::int32_t>(type))) {
    LOG(FATAL) << "Unsupproted dtype: " << static_cast<int>(type);
  }
  // A count whose bytes cannot be represented is refused like an oversized new[].
  const std::size_t element = ElementSize(type);
  if (count > (std::numeric_limits<std::size_t>::max() - kBufferAlignment) / element) {
    throw std::bad_array_new_length();
  }
  OwnedBuffer buffer = AllocateZeroed(count * element);
  outputs[id] = buffer.get();
  owned_buffers_.insert_or_assign(id, std::move(buffer));
}

Interpreter::OwnedBuffer Interpreter::AllocateZeroed(std::size_t bytes) {
  const std::size_t rounded = RoundedBufferBytes(bytes);
  OwnedBuffer buffer(std::aligned_alloc(kBufferAlignment, rounded));
  if (buffer == nullptr) throw std::bad_alloc();
  std::memset(buffer.get(), 0, rounded);
  return buffer;
}

void Interpreter::PrepareSteps() {
  steps_.clear();
  const std::size_t node_count = graph_.operators.size();
  for (std::size_t i = 0; i + 1 < node_count; ++i) {
    const ir::InternalNodeVariant& node = graph_.operators[i];
    RunStep step;
    step.kind = static_cast<int>(node.index());
    if (const auto* var = node.get<ir::Var>()) {
      step.action = RunStep::Action::kImport;
      step.var = &var->output;
      steps_.push_back(std::move(step));
      continue;
    }
    const std::string id = node.Visit(compile::GetTensor{}).id;
    const auto op = op_impls_.find(id);
    step.op = op == op_impls_.end() ? nullptr : op->second.get();
    if (const auto end = chain_ends_.find(id); end != chain_ends_.end()) {
      step.action = RunStep::Action::kChain;
      step.op = op_impls_.at(end->second.conv).get();
      step.kind = ir::kInternalIndexOf<ir::Conv2d>;
      step.chain_kinds = end->second.kinds;
      if (end->second.observed.has_value()) step.observed = &*end->second.observed;
    } else if (in_chains_.count(id) != 0) {
      step.action = RunStep::Action::kInChain;
    }
    steps_.push_back(std::move(step));
  }
  steps_ready_ = true;
}

void Interpreter::Run(const std::vector<void*>& ptrs) {
  if (!steps_ready_) {
    try {
      PrepareSteps();
    } catch (const dnnl::error& e) {
      throw std::runtime_error(std::string("oneDNN refused the shapes of a convolution chain: ") +
                               e.what());
    }
  }
  ++run_count_;
  total_time_us_ = 0;
  ProfilingDurations durations;
  std::map<int, std::int64_t> in_chain_counts;
  std::size_t input_counter = 0;
  for (const RunStep& step : steps_) {
    if (step.action == RunStep::Action::kInChain) continue;
    const auto start = std::chrono::system_clock::now();
    if (step.action == RunStep::Action::kImport) {
      ImportInputData(*step.var, ptrs.at(input_counter));
      ++input_counter;
    } else {
      if (step.op == nullptr) throw std::out_of_range("map::at");
      EvaluateNamingDnnlRefusals(*step.op);
      if (step.observed != nullptr) {
        step.observed->conv->EvaluateAlone();
        for (InterpreterOpImpl* op : step.observed->after) EvaluateNamingDnnlRefusals(*op);
      }
    }
    const std::uint64_t elapsed = ElapsedMicroseconds(start, std::chrono::system_clock::now());
    total_time_us_ += elapsed;
    durations[step.kind].push_back(elapsed);
    for (const int kind : step.chain_kinds) ++in_chain_counts[kind];
  }
  CHECK(graph_.operators.back().is<ir::OutputNode>());

  const auto start = std::chrono::system_clock::now();
  ExportOutputData(graph_.operators.back().get<ir::OutputNode>()->outputs, ptrs);
  const std::uint64_t elapsed = ElapsedMicroseconds(start, std::chrono::system_clock::now());
  total_time_us_ += elapsed;
  durations[kOutputNodeKind].push_back(elapsed);

  if (flags::kProfileMode) DisplayProfilingResults(durations, in_chain_counts);
}

void Interpreter::ImportInputData(const ir::Tensor& var_tensor, void* ptr) {
  CHECK(outputs.find(var_tensor.id) != outputs.end());
  CHECK(input_data_mover_.count(var_tensor.id));
  const void* src = input_data_mover_.at(var_tensor.id)->MoveInputData(ptr, 0);
  void* dst = outputs.at(var_tensor.id);
  if (var_tensor.shape.rank == 4 && channels_last_.count(var_tensor.id) == 0) {
    ReorderRank4(src, dst, var_tensor.shape.shape, var_tensor.type, /*to_nchw=*/true);
    return;
  }
  CopyBytes(src, dst, var_tensor);
}

void Interpreter::ExportOutputData(const std::vector<ir::Tensor>& output_tensors,
                                   const std::vector<void*>& ptrs) {
  CHECK_GT(output_tensors.size(), 0);
  const std::int64_t num_inputs =
      static_cast<std::int64_t>(ptrs.size()) - static_cast<std::int64_t>(output_tensors.size());
  CHECK_GT(num_inputs, 0);
  for (std::size_t i = 0; i < output_tensors.size(); ++i) {
    const ir::Tensor& output_tensor = output_tensors[i];
    const auto it = outputs.find(output_tensor.id);
    // The graph's output list comes from the stored graph, which may name a tensor no node
    // makes.
    if (it == outputs.end()) {
      FailCheck("it != outputs.end()", "Output id " + output_tensor.id + " not found");
    }
    CHECK(output_data_mover_.count(output_tensor.id));
    NyraOutputDataMover& mover = *output_data_mover_.at(output_tensor.id);
    void* caller = ptrs[static_cast<std::size_t>(num_inputs) + i];
    const std::optional<void*> staging = mover.GetDataMoverPtr();
    void* dst = staging ? *staging : caller;
    if (output_tensor.shape.rank == 4) {
      const std::vector<std::int32_t>& nchw_shape = output_tensor.shape.shape;
      CHECK_EQ(nchw_shape.size(), 4);
      ReorderRank4(it->second, dst, nchw_shape, output_tensor.type, /*to_nchw=*/false);
    } else {
      CopyBytes(it->second, dst, output_tensor);
    }
    mover.MoveOutputData(caller, 0);
  }
}

void Interpreter::ComputeInChain(const std::string& id) const {
  const auto chain = in_chain_tensors_.find(id);
  if (chain == in_chain_tensors_.end()) return;
  // Computed inside a primitive that writes only the chain's last tensor, or routed through
  // scratch: the chain's nodes compute it again from the last run's operands, which every
  // buffer still holds or computes first.
  std::uint64_t& computed = in_chain_computed_[id];
  if (computed == run_count_) return;
  const InChainTensor& tensor = chain->second;
  ComputeInChain(tensor.conv->input_id());
  if (tensor.routed) {
    tensor.conv->EvaluateOwn();
  } else {
    tensor.conv->EvaluateAlone();
    for (InterpreterOpImpl* op : tensor.after) op->Evaluate();
  }
  computed = run_count_;
}

std::optional<InterpreterBufferInfo> Interpreter::GetInterpreterBuffer(
    const std::string& id) const {
  const auto it = op_impls_.find(id);
  if (it == op_impls_.end()) return std::nullopt;
  ComputeInChain(id);
  InterpreterBufferInfo info;
  info.dims = it->second->shape().shape;
  info.size = it->second->shape().size;
  info.data = outputs.at(id);
  info.dtype = it->second->dtype();
  if (channels_last_.count(id) != 0) {
    const std::size_t bytes = static_cast<std::size_t>(info.size) * ElementSize(info.dtype);
    OwnedBuffer& copy = nchw_copies_[id];
    if (copy == nullptr) {
      copy.reset(std::aligned_alloc(kBufferAlignment, RoundedBufferBytes(bytes)));
      if (copy == nullptr) throw std::bad_alloc();
    }
    ReorderRank4(info.data, copy.get(), info.dims, info.dtype, /*to_nchw=*/true);
    info.data = copy.get();
  }
  return info;
}

InterpreterNodeList Interpreter::GetInterpreterNodeList() const {
  const compile::Relations relations(graph_);
  InterpreterNodeList nodes;
  for (const auto& [id, node] : relations.ops) {
    if (node.is<ir::Var>() || node.is<ir::OutputNode>() || node.is<ir::MinMaxObserver>() ||
        node.is<ir::MovingAvgObserver>() || node.is<ir::HistogramObserver>()) {
      continue;
    }
    nodes.emplace_back(id, ir::OperatorIdToStr(node.index()));
  }
  return nodes;
}

}  // namespace nyra::execute::interpreter
