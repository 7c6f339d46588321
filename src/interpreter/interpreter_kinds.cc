// The interpreter kinds: binding a graph, single-operator evaluation of the quantized kind, the
// bf16 kind's set-up and the factory.
#include "interpreter/interpreter.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <glog/logging.h>

#include "interpreter/channels_last.h"
#include "interpreter/conv_fusion.h"
#include "interpreter/fp_cnn_ops.h"
#include "interpreter/interpreter_op_bf16.h"
#include "interpreter/orvik2c_convolutions.h"
#include "interpreter/stored_geometry.h"
#include "ir/relations.h"
#include "ir/short_names.h"

namespace nyra::execute::interpreter {

template <class Binder>
void Interpreter::BindOperators() {
  CHECK_GT(graph_.operators.size(), 0);
  // Before any operator takes the graph's extents and fields for its buffers' geometry.
  CheckStoredGeometry(graph_, std::is_same_v<Binder, Orvik2Interpreter::Orvik2InterpreterOpBinder>);
  // The integer kinds' convolutions pad their input into a buffer of the stored border.
  if constexpr (!std::is_same_v<Binder, F32Interpreter::F32InterpreterOpBinder>) {
    CheckStoredBorders(graph_, arch_.max_pad);
  }
  const compile::Relations relations(graph_);
  const Binder binder(relations, outputs, arch_, ccfg_);
  for (const auto& node : graph_.operators) {
    if (node.is<ir::Var>() || node.is<ir::OutputNode>()) continue;
    const std::string key = node.Visit(compile::GetTensor{}).id;
    std::unique_ptr<InterpreterOpImpl> impl = node.Visit(binder);
    // The operator bound first under an id stays; a later one is dropped here.
    op_impls_.try_emplace(key, std::move(impl));
  }
  steps_ready_ = false;
  if constexpr (std::is_same_v<Binder, F32Interpreter::F32InterpreterOpBinder>) {
    // A float32 interpreter runs a whole network many times (inference, calibration); its
    // operators only read the constants' buffers, which therefore keep the weights from the
    // first run on.
    for (const auto& entry : op_impls_) {
      if (auto* constant = dynamic_cast<FloatVecConstantImpl*>(entry.second.get())) {
        constant->CopyOnlyOnce();
      }
    }
  } else if constexpr (std::is_same_v<Binder, QtzInterpreter::QtzInterpreterOpBinder> ||
                       std::is_same_v<Binder, QtzInterpreter::QtzInterpreterOrvik1OpBinder>) {
    // So do the quantized kinds' operators, whose convolutions already keep their packed weights
    // between runs: copying a network's weights again at every run took a twentieth of its time.
    for (const auto& entry : op_impls_) {
      InterpreterOpImpl* op = entry.second.get();
      if (auto* floats = dynamic_cast<FloatVecConstantImpl*>(op)) floats->CopyOnlyOnce();
      if (auto* bytes = dynamic_cast<Int8VecConstantImpl*>(op)) bytes->CopyOnlyOnce();
      if (auto* words = dynamic_cast<Int32VecConstantImpl*>(op)) words->CopyOnlyOnce();
    }
  } else if constexpr (std::is_same_v<Binder, Orvik2Interpreter::Orvik2InterpreterOpBinder>) {
    // So do the bf16 kind's operators: its convolutions keep their decoded weights between runs,
    // and rounding a network's weights into bf16 again at every run took a hundredth of its time.
    for (const auto& entry : op_impls_) {
      if (auto* floats = dynamic_cast<FloatVecConstantBf16Impl*>(entry.second.get())) {
        floats->CopyOnlyOnce();
      }
    }
  }
}

template void Interpreter::BindOperators<F32Interpreter::F32InterpreterOpBinder>();
template void Interpreter::BindOperators<QtzInterpreter::QtzInterpreterOpBinder>();
template void Interpreter::BindOperators<QtzInterpreter::QtzInterpreterOrvik1OpBinder>();
template void Interpreter::BindOperators<Orvik2Interpreter::Orvik2InterpreterOpBinder>();

F32Interpreter::F32Interpreter(const ir::InternalGraph& graph, const std::string& name,
                               const Arch& arch, const compile::CCfg& ccfg)
    : Interpreter(graph, name, arch, ccfg) {}

F32Interpreter::~F32Interpreter() = default;

void F32Interpreter::KeepActivationsChannelsLast() {
  std::set<std::string> tensors = ChannelsLastTensors(graph_);
  // Convolutions, max pooling and bias additions are told the orders of their operands; ReLU,
  // HardTanh and same-shape additions work element by element, the same in either order.
  for (const auto& entry : op_impls_) {
    if (auto* op = dynamic_cast<ChannelsLastOperator*>(entry.second.get())) {
      op->UseChannelsLast(tensors);
    }
  }
  channels_last_ = std::move(tensors);
  nchw_copies_.clear();
}

void F32Interpreter::FuseConvolutions(bool route_through_scratch) {
  std::map<std::string, int> kinds;
  for (const auto& node : graph_.operators) {
    if (node.is<ir::OutputNode>()) continue;
    kinds.emplace(node.Visit(compile::GetTensor{}).id, static_cast<int>(node.index()));
  }
  for (const ConvChain& chain : FindConvChains(graph_)) {
    auto* conv = dynamic_cast<Conv2dImpl*>(op_impls_.at(chain.conv).get());
    if (conv == nullptr || conv->has_tail()) continue;
    ConvTail tail;
    tail.bias = chain.bias.empty() ? nullptr : outputs.at(chain.bias);
    tail.post_ops = chain.post_ops;
    tail.residual = chain.residual.empty() ? nullptr : outputs.at(chain.residual);
    tail.output = chain.output();
    tail.output_data = outputs.at(chain.output());
    conv->SetTail(std::move(tail), OrderOf(channels_last_, chain.output()));

    ChainEnd& end = chain_ends_[chain.output()];
    end.conv = chain.conv;
    in_chains_.insert(chain.conv);
    // The observers inside a chain read tensors its primitive does not write: after it, the
    // chain's nodes but the last compute them one by one in every run, so that their buffers
    // hold them as they would unfused (and GetInterpreterBuffer has nothing to compute).
    const std::set<std::string> observers(chain.observers.begin(), chain.observers.end());
    InChainTensor computed{conv, {}};
    if (observers.empty()) in_chain_tensors_[chain.conv] = computed;
    for (const std::string& member : chain.members) {
      if (observers.count(member) == 0) end.kinds.push_back(kinds.at(member));
      if (member == chain.output()) break;
      computed.after.push_back(op_impls_.at(member).get());
      in_chains_.insert(member);
      if (observers.empty()) in_chain_tensors_[member] = computed;
    }
    if (!observers.empty()) end.observed = computed;
  }
  if (route_through_scratch) RouteThroughScratch();
  steps_ready_ = false;
}

void F32Interpreter::RouteThroughScratch() {
  const compile::Relations relations(graph_);
  std::map<std::string, std::size_t> position;  // of each node's step
  for (std::size_t i = 0; i < graph_.operators.size(); ++i) {
    if (graph_.operators[i].is<ir::OutputNode>()) continue;
    position.emplace(graph_.operators[i].Visit(compile::GetTensor{}).id, i);
  }
  std::map<std::string, std::string> result_of;  // convolution -> the node that ends its chain
  for (const auto& [end, chain] : chain_ends_) result_of.emplace(chain.conv, end);
  const auto result = [&](const std::string& conv) {
    const auto chained = result_of.find(conv);
    return chained == result_of.end() ? conv : chained->second;
  };
  // A chain with observers inside runs its convolution alone from its source's own buffer.
  const auto observed = [&](const std::string& conv) {
    const auto end = chain_ends_.find(result(conv));
    return end != chain_ends_.end() && end->second.observed.has_value();
  };
  struct Candidate {
    std::size_t written, read;  // the steps of the writer and the reader
    Conv2dImpl* writer;
    Conv2dImpl* reader;
    const ir::Tensor* tensor;
  };
  std::vector<Candidate> candidates;
  struct Slot {
    std::size_t bytes = 0;
    std::size_t busy_until = 0;  // the step of the last reader so far
  };
  std::vector<Slot> slots;
  struct Route {
    Conv2dImpl* writer;
    Conv2dImpl* reader;
    std::size_t slot;
  };
  std::vector<Route> routes;
  for (const std::string& id : relations.op_ids) {
    auto* writer =
        dynamic_cast<Conv2dImpl*>(op_impls_.count(id) != 0 ? op_impls_.at(id).get() : nullptr);
    if (writer == nullptr || observed(id)) continue;
    const std::string tensor_id = result(id);
    const auto readers = relations.consumers.find(tensor_id);
    if (readers == relations.consumers.end() || readers->second.size() != 1) continue;
    const std::string& next = readers->second.front();
    const auto node = relations.ops.find(next);
    if (node == relations.ops.end()) continue;
    const auto* conv = node->second.get<ir::Conv2d>();
    if (conv == nullptr || conv->input.id != tensor_id || conv->weight.id == tensor_id ||
        observed(next) || conv->input.type != ir::DataType::Float32 ||
        conv->input.shape.size <= 0 || op_impls_.count(next) == 0) {
      continue;
    }
    auto* reader = dynamic_cast<Conv2dImpl*>(op_impls_.at(next).get());
    if (reader == nullptr) continue;
    candidates.push_back(
        {position.at(tensor_id), position.at(result(next)), writer, reader, &conv->input});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.written < b.written; });
  for (const Candidate& c : candidates) {
    // A slot no route holds from this step on (the reader's own result may take the slot its
    // source frees only after that step).
    std::size_t slot = 0;
    while (slot < slots.size() && slots[slot].busy_until >= c.written) ++slot;
    if (slot == slots.size()) slots.emplace_back();
    slots[slot].busy_until = c.read;
    slots[slot].bytes =
        std::max(slots[slot].bytes, static_cast<std::size_t>(c.tensor->shape.size) * sizeof(float));
    routes.push_back({c.writer, c.reader, slot});
    in_chain_tensors_[c.tensor->id] = InChainTensor{c.writer, {}, true};
  }
  scratch_buffers_.clear();
  for (const Slot& slot : slots) {
    scratch_buffers_.push_back(AllocateZeroed(slot.bytes));
  }
  for (const Route& route : routes) {
    void* buffer = scratch_buffers_[route.slot].get();
    route.writer->RouteResult(buffer);
    route.reader->RouteSource(buffer);
  }
}

QtzInterpreter::QtzInterpreter(const ir::InternalGraph& graph, const std::string& name,
                               const Arch& arch, const compile::CCfg& ccfg)
    : Interpreter(graph, name, arch, ccfg) {}

QtzInterpreter::QtzInterpreter(const Arch& arch, const compile::CCfg& ccfg)
    : Interpreter(arch, ccfg) {}

QtzInterpreter::~QtzInterpreter() = default;

namespace {

// An operator reads each data input by the extents it declares, from the buffer its producer's
// output shape sized: a node that declares more elements than its producer makes is refused,
// naming both, before anything reads past that buffer.
void RefuseShortInputs(const ir::InternalNodeVariant& node, const compile::Relations& relations) {
  ir::InternalNodeVariant copy = node;
  const std::string id = node.Visit(compile::GetTensor{}).id;
  copy.Visit(compile::TensorInputDataVisitor{[&](ir::Tensor& input) {
    const auto producer = relations.ops.find(input.id);
    if (producer == relations.ops.end()) return;
    const ir::Tensor made = producer->second.Visit(compile::GetTensor{});
    if (input.shape.size <= made.shape.size) return;
    std::ostringstream text;
    text << "Node '" << id << "' reads " << input.shape.size << " elements of '" << input.id
         << "', whose producer makes " << made.shape.size;
    throw std::invalid_argument(text.str());
  }});
}

}  // namespace

void* QtzInterpreter::RunOnOperator(const ir::InternalNodeVariant& node) {
  CHECK(!node.is<ir::Var>() && !node.is<ir::OutputNode>())
      << "Individual operator run should not be called with Var or OutputNode nodes";
  const ir::Tensor tensor = node.Visit(compile::GetTensor{});
  {
    // The node's inputs are those the operators run so far made.
    const compile::Relations before(graph_);
    RefuseShortInputs(node, before);
  }
  graph_.operators.push_back(node);
  steps_ready_ = false;
  const compile::Relations relations(graph_);
  if (outputs.find(tensor.id) == outputs.end()) {
    AllocateOutput(tensor.id, static_cast<std::size_t>(tensor.shape.size), tensor.type);
    const QtzInterpreterOpBinder binder(relations, outputs, arch_, ccfg_);
    // Bound to the caller's node, not to the copy just appended to the graph.
    op_impls_.try_emplace(tensor.id, node.Visit(binder));
  }
  op_impls_.at(tensor.id)->Evaluate();
  return outputs.at(tensor.id);
}

Orvik2Interpreter::Orvik2Interpreter(const ir::InternalGraph& graph, const std::string& name,
                                     const Arch& arch, const compile::CCfg& ccfg)
    : Interpreter(graph, name, arch, ccfg) {
  BindOperators<Orvik2InterpreterOpBinder>();
  ConfigureBf16Convolutions(graph, op_impls_, ccfg_);
}

Orvik2Interpreter::~Orvik2Interpreter() = default;

namespace {

// Every interpreter runs a graph's operators: a graph without any is refused, whether a compile
// or an artifact from outside brings it.
void RefuseEmptyGraph(const ir::InternalGraph& graph, compile::ExecutionTarget target) {
  if (!graph.operators.empty()) return;
  std::ostringstream text;
  text << "The graph has no operators: the interpreter of target " << target
       << " has nothing to run";
  throw std::invalid_argument(text.str());
}

}  // namespace

std::unique_ptr<Interpreter> CreateInterpreter(const ir::InternalGraph& graph,
                                               const std::string& name,
                                               compile::ExecutionTarget target,
                                               CompatibilityMode mode, const Arch& arch,
                                               const compile::CCfg& ccfg) {
  RefuseEmptyGraph(graph, target);
  const compile::Relations relations(graph);
  for (const ir::InternalNodeVariant& node : graph.operators) RefuseShortInputs(node, relations);
  if (target == compile::ExecutionTarget::Interpreter) {
    auto interpreter = std::make_unique<F32Interpreter>(graph, name, arch, ccfg);
    interpreter->BindOperators<F32Interpreter::F32InterpreterOpBinder>();
    return interpreter;
  }
  if (arch.has_axo2) return std::make_unique<Orvik2Interpreter>(graph, name, arch, ccfg);
  auto interpreter = std::make_unique<QtzInterpreter>(graph, name, arch, ccfg);
  switch (mode) {
    case CompatibilityMode::NONE:
      interpreter->BindOperators<QtzInterpreter::QtzInterpreterOpBinder>();
      return interpreter;
    case CompatibilityMode::ORVIK1:
      interpreter->BindOperators<QtzInterpreter::QtzInterpreterOrvik1OpBinder>();
      return interpreter;
  }
  LOG(FATAL) << "Unhandled interpreter compatibility mode " << static_cast<int>(mode);
  return nullptr;
}

namespace {

std::string Streamed(compile::ExecutionTarget target) {
  std::ostringstream text;
  text << target;
  return text.str();
}

template <binding::Column kColumn>
struct Bindable {
  template <class Node>
  bool operator()(const Node& node) const {
    return binding::Makes<binding::CellOf<Node, kColumn>>::For(node);
  }
  bool operator()(const nop::EmptyVariant&) const { return false; }
};

template <binding::Column kColumn>
struct Refusal {
  template <class Node>
  std::string operator()(const Node& node) const {
    return binding::RefusalOf<binding::CellOf<Node, kColumn>>::For(node);
  }
  std::string operator()(const nop::EmptyVariant&) const { return {}; }
};

template <binding::Column kColumn>
void CheckColumn(const ir::InternalGraph& graph, compile::ExecutionTarget target,
                 std::string_view interpreter) {
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (node.is<ir::Var>() || node.is<ir::OutputNode>()) continue;
    const bool bound = node.Visit(Bindable<kColumn>{});
    const std::string refusal = bound ? node.Visit(Refusal<kColumn>{}) : std::string();
    if (bound && refusal.empty()) continue;
    std::ostringstream text;
    text << "Node '" << (node.empty() ? std::string() : node.Visit(compile::GetTensor{}).id)
         << "' (" << ir::OperatorIdToStr(node.index()) << ") cannot run on the " << interpreter
         << " interpreter of target " << target;
    if (!refusal.empty()) text << ": " << refusal;
    throw std::invalid_argument(text.str());
  }
}

}  // namespace

void CheckBindable(const ir::InternalGraph& graph, compile::ExecutionTarget target,
                   CompatibilityMode mode, const Arch* arch) {
  RefuseEmptyGraph(graph, target);
  if (target == compile::ExecutionTarget::Interpreter) {
    CheckColumn<binding::kFloat32>(graph, target, "float32");
  } else if (arch == nullptr) {
    throw std::invalid_argument("An interpreter of target " + Streamed(target) +
                                " needs an architecture");
  } else if (arch->has_axo2) {
    CheckColumn<binding::kBf16>(graph, target, "bf16");
  } else if (mode == CompatibilityMode::ORVIK1) {
    CheckColumn<binding::kOrvik1>(graph, target, "first-generation quantized");
  } else {
    CheckColumn<binding::kQuantized>(graph, target, "quantized");
  }
}

}  // namespace nyra::execute::interpreter
