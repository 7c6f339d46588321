// Graph passes of the bf16 road: casting a float network to bf16 and folding the casts,
// global average pooling as a depthwise convolution, the convolution-path activation merges
// into ActRegularBf16 / ActResidualBf16, the matrix-path shape standardisation and merges into
// ActInternal, and a data-memory stage for accumulator outputs.
// Every pass takes a module by const reference and returns a new one with the same function
// names; the rebuilt graphs carry no quantisation parameters.
#pragma once

#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <nop/types/variant.h>

#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/tensor.h"
#include "virtual/pattern_matching.h"

namespace nyra::compile {

// Decides per node which tensors are bf16 and which stay float32, appending the nodes of the
// input graph (copies, retyped) to `graph` with a Cast in front of every reader that needs the
// other float type. Element-wise operators, pooling by maximum, activations, concatenation,
// upsampling, layer normalisation, attention, ActInternal and Transpose produce bf16;
// convolutions and matrix products read bf16 and keep their float32 accumulator; a bias
// addition reads float32 and writes bf16; average pooling stays float32.
class Bf16Caster {
 public:
  Bf16Caster(ir::InternalGraph& graph, const Relations& relations)
      : graph_(graph), relations_(relations) {}

  // Whether the producer of `t` (in the input graph) delivers bf16.
  bool OutputIsBf16(const ir::Tensor& t) const;
  // Appends a Cast of `t` to `target` named "<id>_<counter>_bf16|_fp32" and redirects `t`
  // to the cast's output.
  void AttachCast(ir::Tensor& t, ir::DataType target);
  // Makes a reader's input bf16, casting unless the producer delivers bf16 already.
  void MarkAsBf16(ir::Tensor& t);
  // Makes a reader's input float32, casting when the producer delivers bf16.
  void MarkAsFp32(ir::Tensor& t);
  // A node's own float32 output becomes bf16. Throws std::runtime_error for another type.
  void ReTypeBf16(ir::Tensor& t);

  // Single-input float activations: bf16 in, bf16 out.
  template <typename Node>
  void ProcessAct(const Node& node) {
    Node copy = node;
    MarkAsBf16(copy.input);
    ReTypeBf16(copy.output);
    graph_.operators.emplace_back(std::move(copy));
  }

  void operator()(const ir::Var& node);
  void operator()(const ir::Int32VecConstant& node);
  void operator()(const ir::QuantizedConv2d& node);
  void operator()(const ir::Int8VecConstant& node);
  void operator()(const ir::FloatVecConstant& node);
  void operator()(const ir::ReLU& node);
  void operator()(const ir::AddOp& node);
  void operator()(const ir::Conv2d& node);
  void operator()(const ir::BiasAdd& node);
  void operator()(const ir::OutputNode& node);
  void operator()(const ir::MaxPool2d& node);
  void operator()(const ir::AvgPooling2d& node);
  void operator()(const ir::Concatenate& node);
  void operator()(const ir::UpsamplingFp& node);
  void operator()(const ir::LeakyReLUFp& node) { ProcessAct(node); }
  void operator()(const ir::SiLUFp& node) { ProcessAct(node); }
  void operator()(const ir::HSwishFp& node) { ProcessAct(node); }
  void operator()(const ir::HardTanh& node) { ProcessAct(node); }
  void operator()(const ir::GELU& node) { ProcessAct(node); }
  void operator()(const ir::Sigmoid& node) { ProcessAct(node); }
  void operator()(const ir::LayerNorm& node);
  void operator()(const ir::MatMul& node);
  void operator()(const ir::Attention& node);
  void operator()(const ir::ActInternal& node);
  void operator()(const ir::ConvertType& node);
  void operator()(const ir::Transpose& node);
  // Every other node kind (integer and fused nodes, Cast, Pad, observers, the empty variant):
  // std::runtime_error "Unsupported node casting of type <type name>".
  template <typename Node>
  void operator()(const Node&) {
    RefuseNodeType(typeid(Node).name());
  }

 private:
  [[noreturn]] static void RefuseNodeType(const char* type_name);

  ir::InternalGraph& graph_;
  const Relations& relations_;
};

// Casts the first function of the module to bf16 (Bf16Caster, nodes in order). The new
// graph's name counter starts at the input graph's node count and numbers the casts.
ir::InternalModule PassCastToBf16(const ir::InternalModule& mod);

// Folds every Cast of a FloatVecConstant into the constant: it takes the cast's output tensor
// (type, shape and id) and keeps its float values unchanged.
ir::InternalModule PassFoldBf16Constants(const ir::InternalModule& mod);

// Replaces every global AvgPooling2d by a Cast of its input to bf16 ("<input>_bf16"), uniform
// weights 1/(H*W) ("<output>_weights", OIHW) and a depthwise Conv2d writing the pooling's
// output; an (N, C) output is written as (N, C, 1, 1) under its id. Two poolings over one
// tensor share the cast. An output other than 1x1 throws
// std::runtime_error "... AvgPooling transform into output not 1x1 unsupported".
ir::InternalModule PassTransformToBf16Conv(const ir::InternalModule& mod);

// Removes pairs of Casts that undo each other (the first read only by the second, which
// converts back to the first one's input type); readers of the pair read its input. One
// forward walk per function, nodes kept in their order.
ir::InternalModule PassFoldRedundantCasts(const ir::InternalModule& mod);

// Sets act_type and the activation parameters of a merged node (ActRegularBf16 or
// ActResidualBf16) from an activation node; the empty variant means no activation. An
// activation the IP's activation unit does not take is a fatal check.
template <typename Merged>
void PopulateActParamsFromActivation(Merged& node, const ir::InternalNodeVariant& activation) {
  if (activation.empty()) {
    node.act_type = ir::ActApproxBf16Type::None;
  } else if (activation.is<ir::ReLU>()) {
    node.act_type = ir::ActApproxBf16Type::ReLU;
  } else if (const auto* leaky = activation.get<ir::LeakyReLUFp>()) {
    node.act_type = ir::ActApproxBf16Type::LeakyReLU;
    node.negative_slope = leaky->slope;
  } else if (activation.is<ir::SiLUFp>()) {
    node.act_type = ir::ActApproxBf16Type::SiLU;
  } else if (const auto* tanh = activation.get<ir::HardTanh>()) {
    node.act_type = ir::ActApproxBf16Type::HardTanh;
    node.min_val = static_cast<double>(tanh->min_val);
    node.max_val = static_cast<double>(tanh->max_val);
  } else if (activation.is<ir::GELU>()) {
    node.act_type = ir::ActApproxBf16Type::GELU;
  } else {
    CHECK(false) << "Operation not implemented";
  }
}

// The ActRegularBf16 record that replaces a bias addition (and the activation after it):
// named after `last` (the match's head), reading the addition's data and bias.
NodeDef BuildActRegularFP(const ir::BiasAdd& bias_add, const ir::InternalNodeVariant& activation,
                          const NodeDef& last);

// The four merges of passMergeRegularActivationBf16, each a pass of its own. The convolution
// set is Conv2d, MatMul, QuantizedConv2d, TransConv2d and QuantizedTransConv2d; the
// activation set ReLU, LeakyReLUFp, SiLUFp, HardTanh and GELU.
// activation <- BiasAdd <- convolution, one sweep per function.
ir::InternalModule MatchActRegFPActivation(const ir::InternalModule& mod);
// BiasAdd <- convolution, one sweep per function.
ir::InternalModule MatchActRegFP(const ir::InternalModule& mod);
// activation <- Cast <- convolution with a zero bias "<conv>_bias", until no match is left.
// A convolution read by several casts gets one bias constant, read by every merged node.
ir::InternalModule MatchActRegFPActivationNoBias(const ir::InternalModule& mod);
// Cast <- convolution with a zero bias, until no match is left.
ir::InternalModule MatchActRegFPNoActNoBias(const ir::InternalModule& mod);

// Fuses bias, cast and activation after convolution-like nodes into ActRegularBf16 nodes (the
// four merges above, in that order). The graph is left unsorted: a merged node can stand
// before the convolution it reads.
ir::InternalModule passMergeRegularActivationBf16(const ir::InternalModule& mod);

// Whether the node's output is held in data memory.
bool OnDataMem(const ir::InternalNodeVariant& node);
// ReLU, LeakyReLUFp, SiLUFp and HardTanh: the activations a residual node can apply to the sum.
bool IsActivation(const ir::InternalNodeVariant& node);

// The records replacing one residual match: [consumer when it is not an activation,] the
// residual operand's producer and the ActResidualBf16. With `with_activation` the match's head
// is the addition's reader, otherwise the addition itself. An addition read beside the
// activation folded into it stays, with its operands, for its other readers. Returns true.
bool TransformActResidualFP(const NodeMatch& match, const Relations& relations,
                            std::vector<NodeDef>* new_nodes, bool with_activation);

// One sweep of TransformActResidualFP over the graph; the flag says whether it merged anything.
std::pair<bool, ir::InternalGraph> ApplyTransformResidualFP(const ir::InternalGraph& graph,
                                                            const OpTypePattern& pattern,
                                                            bool with_activation);

// Folds additions of an ActRegularBf16 output and a data-memory tensor into ActResidualBf16
// nodes, with the activation that reads the sum where the unit can apply it; then drops nodes
// nobody reads and sorts each graph topologically.
ir::InternalModule passMergeResidualActivationBf16(const ir::InternalModule& mod);

// Gives every graph output produced by a Conv2d, MatMul or Attention an identity activation
// into bf16 (ActRegularBf16 with a zero bias "FloatVecConstant<n>" for layouts with C,
// ActInternal otherwise) and a Cast back to its type named "<id>_fp32", which the OutputNode
// lists instead. The counter starts at the input graph's node count.
ir::InternalModule PassAttachAccMemToOutput(const ir::InternalModule& mod);

// ---- Matrix path ----

// Brings the tensors of every node to the standard matrix forms (StandariseMatMulShape); an HW
// tensor becomes a vector only where a FloatVecConstant produces it. Nodes come out in output-id
// order (the OutputNode where "GraphOutputs" sorts); scale and zero-point tensors are left alone.
ir::InternalModule PassStandariseMatMulShapes(const ir::InternalModule& mod);

// The six rewrites of PassMergeMatMulAct, each applied to one graph.
namespace mm_act {

// Lowers AddOp, BiasAdd (bias laid out W, else std::runtime_error "... Bias layout is expected
// to be W") and the Casts that neither read a graph input nor feed a graph output into
// ActInternal nodes; a constant read by a BiasAdd becomes bf16. Ends with a topological sort.
ir::InternalGraph LowerToActInternal(const ir::InternalGraph& graph);
// A residual ActInternal with a bf16 input absorbs the plain float32 conversion ActInternal
// that produces its residual (taking it as its input) or, failing that, its input. Sorted.
ir::InternalGraph FoldConversions(const ir::InternalGraph& graph);
// An ActInternal without operation whose only reader is a ReLU, SiLUFp, HSwishFp, GELU or
// Sigmoid takes it as its approximation and its output. Sorted.
ir::InternalGraph AbsorbActivations(const ir::InternalGraph& graph);
// Sets where a bf16 ActInternal reads its input from, or swaps the operands of a commutative
// residual operation, from the memory placement. Nodes come out in output-id order.
ir::InternalGraph PlaceOperands(const ir::InternalGraph& graph);
// Reads every misplaced operand through a copy ActInternal "<id>_<n>_mem_fix". Sorted, unless
// nothing conflicts (then the graph is returned as it is).
ir::InternalGraph ResolveMemoryConflicts(const ir::InternalGraph& graph);
// Logs the conflicts the placement of the graph still has, but for operands a LayerNorm or an
// Attention produces (placed once those are decomposed, and checked again then); returns the
// graph unchanged.
ir::InternalGraph ValidateMemory(const ir::InternalGraph& graph);

}  // namespace mm_act

// Turns the additions, bias additions and casts of a matrix-multiply module into ActInternal
// nodes, folds conversions and activations into them, places their operands and copies the
// operands that lie in the wrong memory (the rewrites above, in that order; the validation
// only logs).
ir::InternalModule PassMergeMatMulAct(const ir::InternalModule& mod);

}  // namespace nyra::compile
