// The relation index over one internal graph (producers, arguments, consumers with
// their roles, quantisation parameters) and the small node visitors beside it.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <nop/types/variant.h>

#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "ir/tensor.h"

namespace nyra::compile {

// The reserved node id of a graph's OutputNode, which has no output tensor of its own.
inline constexpr const char* kGraphOutputsId = "GraphOutputs";

// A node's output tensor (its id is the node id); for the OutputNode a default-typed
// {1}/x tensor named "GraphOutputs".
struct GetTensor {
  template <typename T>
  requires requires(const T& node) {
    { node.output } -> std::convertible_to<const ir::Tensor&>;
  }
  ir::Tensor operator()(const T& node) const { return node.output; }
  ir::Tensor operator()(const ir::OutputNode& node) const;
  ir::Tensor operator()(const nop::EmptyVariant&) const;
};

// Index of one internal graph, keyed by tensor ids. It holds copies of every node and
// no reference to the graph, so a rewritten graph needs a new index.
class Relations {
 public:
  using NodeIds = std::vector<std::string>;
  using NamedConsumer = std::pair<std::string, std::string>;  // (consumer node id, role)
  using QtzAttr = std::pair<std::string, std::string>;        // (scale id, zero-point id)

  explicit Relations(const ir::InternalGraph& graph);
  Relations(const Relations&) = default;
  Relations(Relations&&) = default;
  Relations& operator=(const Relations&) = default;
  Relations& operator=(Relations&&) = default;

  // tensor id -> consumer node ids, one entry per argument edge.
  std::map<std::string, NodeIds> consumers;
  // node id -> argument tensor ids (data and quantisation parameters), in rule order.
  std::map<std::string, std::vector<std::string>> arguments;
  // node id -> a copy of the producing node.
  std::map<std::string, ir::InternalNodeVariant> ops;
  // every node id in graph order.
  NodeIds op_ids;
  // tensor id -> (consumer, role) for every role edge.
  std::map<std::string, std::vector<NamedConsumer>> named_consumers;
  // tensors that some node takes as a scale or zero point.
  std::set<std::string> qtz_params;
  // tensor id -> the (scale, zero point) pairs recorded for it.
  std::map<std::string, std::vector<QtzAttr>> qtz_attrs;

  // Registration primitives; each call appends, nothing checks that an id is known.
  void RegisterCore(const std::string& node_id, const std::string& input_id);
  void Register(const std::string& node_id, const std::string& input_id, const std::string& role);
  void RegisterQtzAttr(const std::string& tensor_id, const std::string& scale_id,
                       const std::string& zero_point_id);

  // The consumers of `node`'s output; empty for the OutputNode. Throws std::runtime_error
  // for an empty variant and std::out_of_range for a node that is not indexed here.
  NodeIds ConsumersOf(const ir::InternalNodeVariant& node) const;

  // The node of type NT that produces `t`; the index must hold one (fatal check).
  template <typename NT>
  const NT* CheckAndGet(const ir::Tensor& t) const {
    CHECK(ops.count(t.id));
    CHECK(ops.at(t.id).is<NT>());
    return ops.at(t.id).get<NT>();
  }

  // Registration rule of each node type.
  void operator()(const ir::Var& node);
  void operator()(const ir::FloatVecConstant& node);
  void operator()(const ir::Int32VecConstant& node);
  void operator()(const ir::ReLU& node);
  void operator()(const ir::AddOp& node);
  void operator()(const ir::Quantize& node);
  void operator()(const ir::Dequantize& node);
  void operator()(const ir::Conv2d& node);
  void operator()(const ir::Clip& node);
  void operator()(const ir::QuantizedConv2d& node);
  void operator()(const ir::QuantizedAdd& node);
  void operator()(const ir::QuantizedMul& node);
  void operator()(const ir::Requantize& node);
  void operator()(const ir::BiasAdd& node);
  void operator()(const ir::Cast& node);
  void operator()(const ir::Pad& node);
  void operator()(const ir::Int8VecConstant& node);
  void operator()(const ir::ActRegular& node);
  void operator()(const ir::ActResidual& node);
  void operator()(const ir::Upsampling& node);
  void operator()(const ir::OutputNode& node);
  void operator()(const ir::MaxPool2d& node);
  void operator()(const ir::LeakyReLU& node);
  void operator()(const ir::SiLU& node);
  void operator()(const ir::HSwish& node);
  void operator()(const ir::Fc& node);
  void operator()(const ir::AvgPooling2d& node);
  void operator()(const ir::Mean& node);
  void operator()(const ir::Concatenate& node);
  void operator()(const ir::UpsamplingFp& node);
  void operator()(const ir::MinMaxObserver& node);
  void operator()(const ir::MovingAvgObserver& node);
  void operator()(const ir::HistogramObserver& node);
  void operator()(const ir::LeakyReLUFp& node);
  void operator()(const ir::SiLUFp& node);
  void operator()(const ir::HSwishFp& node);
  void operator()(const ir::HardTanh& node);
  void operator()(const ir::TransConv2d& node);
  void operator()(const ir::QuantizedTransConv2d& node);
  void operator()(const ir::GELU& node);
  void operator()(const ir::Sigmoid& node);
  void operator()(const ir::LayerNorm& node);
  void operator()(const ir::MatMul& node);
  void operator()(const ir::Attention& node);
  void operator()(const ir::ActRegularBf16& node);
  void operator()(const ir::ActResidualBf16& node);
  void operator()(const ir::ActInternal& node);
  void operator()(const ir::ConvertMatMulLayout& node);
  void operator()(const ir::MatReduceMax& node);
  void operator()(const ir::ConvertType& node);
  void operator()(const ir::Transpose& node);
  void operator()(const nop::EmptyVariant&);

 private:
  // An edge to a scale or zero-point tensor: an argument without a role.
  void RegisterParam(const std::string& node_id, const std::string& param_id);
};

// Hands every data input of a node (never its quantisation-parameter tensors) to
// `callback`, by reference into the visited node.
struct TensorInputDataVisitor {
  std::function<void(ir::Tensor&)> callback;

  // Lets the visitor go straight into InternalNodeVariant::Visit; the overloads below are
  // exhaustive, so a node type without one does not compile.
  template <typename T>
  void operator()(T& node) {
    Visit(node);
  }
  // The variant hands its empty state over as a temporary.
  void operator()(nop::EmptyVariant empty) { Visit(empty); }

  void Visit(ir::Var& node);
  void Visit(ir::FloatVecConstant& node);
  void Visit(ir::Int32VecConstant& node);
  void Visit(ir::ReLU& node);
  void Visit(ir::AddOp& node);
  void Visit(ir::Quantize& node);
  void Visit(ir::Dequantize& node);
  void Visit(ir::Conv2d& node);
  void Visit(ir::Clip& node);
  void Visit(ir::QuantizedConv2d& node);
  void Visit(ir::QuantizedAdd& node);
  void Visit(ir::QuantizedMul& node);
  void Visit(ir::Requantize& node);
  void Visit(ir::BiasAdd& node);
  void Visit(ir::Cast& node);
  void Visit(ir::Pad& node);
  void Visit(ir::Int8VecConstant& node);
  void Visit(ir::ActRegular& node);
  void Visit(ir::ActResidual& node);
  void Visit(ir::Upsampling& node);
  void Visit(ir::OutputNode& node);
  void Visit(ir::MaxPool2d& node);
  void Visit(ir::LeakyReLU& node);
  void Visit(ir::SiLU& node);
  void Visit(ir::HSwish& node);
  void Visit(ir::Fc& node);
  void Visit(ir::AvgPooling2d& node);
  void Visit(ir::Mean& node);
  void Visit(ir::Concatenate& node);
  void Visit(ir::UpsamplingFp& node);
  void Visit(ir::MinMaxObserver& node);
  void Visit(ir::MovingAvgObserver& node);
  void Visit(ir::HistogramObserver& node);
  void Visit(ir::LeakyReLUFp& node);
  void Visit(ir::SiLUFp& node);
  void Visit(ir::HSwishFp& node);
  void Visit(ir::HardTanh& node);
  void Visit(ir::TransConv2d& node);
  void Visit(ir::QuantizedTransConv2d& node);
  void Visit(ir::GELU& node);
  void Visit(ir::Sigmoid& node);
  void Visit(ir::LayerNorm& node);
  void Visit(ir::MatMul& node);
  void Visit(ir::Attention& node);
  void Visit(ir::ActRegularBf16& node);
  void Visit(ir::ActResidualBf16& node);
  void Visit(ir::ActInternal& node);
  void Visit(ir::ConvertMatMulLayout& node);
  void Visit(ir::MatReduceMax& node);
  void Visit(ir::ConvertType& node);
  void Visit(ir::Transpose& node);
  void Visit(nop::EmptyVariant&);
};

// The first value of the constant of type MT (FloatVecConstant or Int32VecConstant)
// that produces `tensor`. An unknown id throws std::out_of_range, a producer of another
// type fails a fatal check, and a constant without values throws std::runtime_error.
template <typename MT>
requires std::same_as<MT, ir::FloatVecConstant> || std::same_as<MT, ir::Int32VecConstant>
typename decltype(MT::values)::value_type GetConstantValue(const Relations& rel,
                                                           const ir::Tensor& t) {
  CHECK(rel.ops.at(t.id).is<MT>());
  const MT* constant = rel.ops.at(t.id).get<MT>();
  if (constant->values.empty()) {
    throw std::runtime_error("GetConstantValue: the constant '" + t.id + "' holds no values");
  }
  return constant->values[0];
}

}  // namespace nyra::compile
