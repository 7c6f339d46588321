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
#include "ir/node_traits.h"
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

  // Registration rule of a node type with a row (ir/node_traits.h): each operand in row
  // order, under its role when it has one and as a quantisation parameter otherwise, then
  // the pairs the row records.
  template <ir::TabledNode Node>
  void operator()(const Node& node) {
    RegisterRow(node);
  }
  // The rules a row cannot state.
  void operator()(const ir::OutputNode& node);
  void operator()(const ir::Concatenate& node);
  void operator()(const ir::ActInternal& node);
  void operator()(const ir::QuantizedMul& node);
  void operator()(const nop::EmptyVariant&);

 private:
  template <typename Node>
  void RegisterRow(const Node& node) {
    using Row = ir::NodeTraits<Node>;
    for (const auto& operand : Row::kOperands) RegisterOperand(node, operand);
    for (const auto& pair : Row::kQuantizedBy) {
      RegisterQtzAttr((node.*pair.tensor).id, (node.*pair.scale).id, (node.*pair.zero_point).id);
    }
  }
  // `Owner` is the node type or, for the observers, their common base.
  template <typename Node, typename Owner>
  void RegisterOperand(const Node& node, const ir::Operand<Owner>& operand) {
    const std::string& id = (node.*operand.member).id;
    if (operand.role.empty()) {
      RegisterParam(node.output.id, id);
    } else {
      Register(node.output.id, id, std::string(operand.role));
    }
  }
  // An edge to a scale or zero-point tensor: an argument without a role.
  void RegisterParam(const std::string& node_id, const std::string& param_id);
};

// Hands every data input of a node (never its quantisation-parameter tensors) to
// `callback`, by reference into the visited node.
struct TensorInputDataVisitor {
  std::function<void(ir::Tensor&)> callback;

  // Lets the visitor go straight into InternalNodeVariant::Visit; a node type without a
  // row in ir/node_traits.h and without an overload below does not compile.
  template <typename T>
  void operator()(T& node) {
    Visit(node);
  }
  // The variant hands its empty state over as a temporary.
  void operator()(nop::EmptyVariant empty) { Visit(empty); }

  // The data operands of the node's row, in row order.
  template <ir::TabledNode Node>
  void Visit(Node& node) {
    VisitRow(node);
  }
  // Each tensor of `outputs`.
  void Visit(ir::OutputNode& node);
  // Each tensor of `inputs`.
  void Visit(ir::Concatenate& node);
  // The row's operands, then the residual when the node has one.
  void Visit(ir::ActInternal& node);
  void Visit(nop::EmptyVariant&);

 private:
  template <typename Node>
  void VisitRow(Node& node) {
    for (const auto& operand : ir::NodeTraits<Node>::kOperands) {
      if (operand.kind == ir::OperandKind::kData) callback(node.*operand.member);
    }
  }
};

// True for the nodes that hand their input's channel layout on unchanged (spatial padding and
// upsampling), so that a concatenation read through them keeps its parts where they were.
bool CarriesParts(const ir::InternalNodeVariant& node);

// The concatenation whose parts tensor `id` holds: its producer, or the producer reached back
// through nodes that `CarriesParts`; nullptr for any other producer or none.
const ir::Concatenate* ConcatCarriedTo(const std::string& id, const Relations& relations);

// True for the readers that take a concatenation's part list: an ungrouped convolution (it reads
// the padded parts with matching weights), a concatenation, and the nodes that `CarriesParts`.
bool ReadsParts(const ir::InternalNodeVariant& node);

// True when a reader that takes no part list (a graph output, a cast, a max pooling, a grouped
// or depthwise convolution, a residual input) reaches tensor `id`, directly or through nodes
// that `CarriesParts`. The bf16 compile repacks a gapped concatenation so read, and a carrier
// whose own output is so read reads the repacked tensor: its readers see no parts.
bool ReadPlainly(const Relations& relations, const std::string& id);

// The concatenation whose parts a reader of tensor `id` sees in the bf16 compile: as
// `ConcatCarriedTo`, but nullptr when a carrier on the way is `ReadPlainly`, which reads the
// densely repacked tensor instead.
const ir::Concatenate* ConcatPartsSeenAt(const std::string& id, const Relations& relations);

// Whether the innermost parts of `concat` (its inputs, an input whose parts
// `ConcatPartsSeenAt` reaches replaced by those parts, at any depth) name the buffers of one
// tensor twice: the tensor itself or casts of it, which hand on the buffers of their input as
// they are held. The bf16 chunks of such a concatenation accumulate on one unit, in the plain
// order, on every road.
bool ConcatListsATensorTwice(const ir::Concatenate& concat, const Relations& relations);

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
