// The convolution-path activation merges of the bf16 road: bias, cast and activation after a
// convolution-like node into ActRegularBf16, and residual additions into ActResidualBf16.
#include "virtual/bf16/brain_float_graph_passes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/user_error.h"
#include "virtual/graph/topo_sort.h"
#include "virtual/pass_fix_residuals.h"

namespace nyra::compile {
namespace {

// Built at load and only read afterwards.
const OpTypePattern s_conv_ops =
    AnyOp<ir::Conv2d, ir::MatMul, ir::QuantizedConv2d, ir::TransConv2d, ir::QuantizedTransConv2d>();

OpTypePattern ActivationSet() {
  return AnyOp<ir::ReLU, ir::LeakyReLUFp, ir::SiLUFp, ir::HardTanh, ir::GELU>();
}

// A pattern with the given sub-patterns, in input order.
OpTypePattern WithInputs(OpTypePattern pattern, std::vector<OpTypePattern> inputs) {
  pattern.inputs = std::move(inputs);
  return pattern;
}

// One matcher sweep over every function.
ir::InternalModule SweepOnce(const ir::InternalModule& mod, const OpTypePattern& pattern,
                             const MatchGenerator& generator) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    const Relations relations(graph);
    const GraphDef input(relations);
    GraphDef output;
    MatchAndTransform(input, pattern, generator, false, &output, nullptr);
    result.AddFunction(name) = output.GetInternalGraph();
  }
  return result;
}

}  // namespace

NodeDef BuildActRegularFP(const ir::BiasAdd& bias_add, const ir::InternalNodeVariant& activation,
                          const NodeDef& last) {
  NodeDef record;
  record.inputs = {bias_add.data.id, bias_add.bias.id};
  record.name = last.name;
  ir::ActRegularBf16 node;
  node.output = last.ir_node.Visit(GetTensor{});
  node.input = bias_add.data;
  node.bias = bias_add.bias;
  node.negative_slope = 0.0;
  node.min_val = 0.0;
  node.max_val = 0.0;
  PopulateActParamsFromActivation(node, activation);
  record.ir_node = node;
  record.op = record.ir_node.index();
  return record;
}

namespace {

// The records of one activation merge over a bias sum: the convolution and the ActRegularBf16
// named after the activation. A sum another node reads as well (a graph output beside its
// activation) stays, to become an activation block of its own; the activation's block reads the
// same accumulators with a bias of its own (each node's constants are its own to pad and to
// place).
void MergeActivationOfSum(const NodeMatch& match, const std::set<std::string>& read_outside,
                          const Relations& relations, std::vector<NodeDef>* new_nodes) {
  const NodeMatch& bias_match = match.inputs.at(0);
  const auto* bias_add = bias_match.node.ir_node.get<ir::BiasAdd>();
  CHECK_NOTNULL(bias_add);
  new_nodes->push_back(bias_match.inputs.at(0).node);
  ir::BiasAdd own = *bias_add;
  if (read_outside.count(bias_match.node.name) != 0) {
    new_nodes->push_back(bias_match.node);
    const std::string bias_id = match.node.ir_node.Visit(GetTensor{}).id + "_bias";
    const auto* bias = relations.ops.at(bias_add->bias.id).get<ir::FloatVecConstant>();
    if (bias != nullptr && !relations.ops.contains(bias_id)) {
      ir::FloatVecConstant copy = *bias;
      copy.output.id = bias_id;
      own.bias = copy.output;
      new_nodes->emplace_back(ir::InternalNodeVariant(std::move(copy)), std::vector<std::string>{});
    }
  }
  new_nodes->push_back(BuildActRegularFP(own, match.node.ir_node, match.node));
}

// Sweeps of `pattern` over every function until one merges nothing. The generator sees the
// matched nodes read outside the match and the relations of the graph its sweep works on.
using RelationsGenerator = std::function<void(const NodeMatch&, const std::set<std::string>&,
                                              const Relations&, std::vector<NodeDef>*)>;
ir::InternalModule SweepUntilUnchanged(const ir::InternalModule& mod, const OpTypePattern& pattern,
                                       const RelationsGenerator& generator) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    ir::InternalGraph current = graph;
    bool changed = true;
    while (changed) {
      changed = false;
      const Relations relations(current);
      const GraphDef input(relations);
      GraphDef output;
      const MatchGenerator sweep = [&](const NodeMatch& match, const std::set<std::string>&,
                                       const std::set<std::string>& read_outside,
                                       std::vector<NodeDef>* new_nodes) {
        generator(match, read_outside, relations, new_nodes);
        return true;
      };
      MatchAndTransform(input, pattern, sweep, false, &output, &changed);
      current = output.GetInternalGraph();
    }
    result.AddFunction(name) = std::move(current);
  }
  return result;
}

}  // namespace

ir::InternalModule MatchActRegFPActivation(const ir::InternalModule& mod) {
  const OpTypePattern pattern =
      ActivationSet().WithInput(AnyOp<ir::BiasAdd>().WithInput(s_conv_ops));
  // Until one sweep merges nothing: a second activation of a kept sum merges in the sweep after
  // the first.
  return SweepUntilUnchanged(mod, pattern,
                             [](const NodeMatch& match, const std::set<std::string>& read_outside,
                                const Relations& relations, std::vector<NodeDef>* new_nodes) {
                               MergeActivationOfSum(match, read_outside, relations, new_nodes);
                             });
}

ir::InternalModule MatchActRegFP(const ir::InternalModule& mod) {
  const OpTypePattern pattern = AnyOp<ir::BiasAdd>().WithInput(s_conv_ops);
  const MatchGenerator transform = [](const NodeMatch& match, const std::set<std::string>&,
                                      const std::set<std::string>&,
                                      std::vector<NodeDef>* new_nodes) {
    const auto* bias_add = match.node.ir_node.get<ir::BiasAdd>();
    CHECK_NOTNULL(bias_add);
    new_nodes->push_back(match.inputs.at(0).node);
    new_nodes->push_back(BuildActRegularFP(*bias_add, ir::InternalNodeVariant{}, match.node));
    return true;
  };
  return SweepOnce(mod, pattern, transform);
}

namespace {

// The records of one bias-less merge: a zero bias of its own, the ActRegularBf16 named after the
// head, the convolution. The bias is named after the convolution, or after the head when an
// earlier merge of the same convolution (cast twice, as a concatenation of it with itself) took
// that name: the block layout padding and the graph cut take each node's constants as its own.
void MergeWithoutBias(const NodeMatch& head, const NodeMatch& conv,
                      const ir::InternalNodeVariant& activation, const Relations& relations,
                      std::vector<NodeDef>* new_nodes) {
  const ir::Tensor conv_out = conv.node.ir_node.Visit(GetTensor{});
  const ir::Tensor head_out = head.node.ir_node.Visit(GetTensor{});
  const bool matrix = conv_out.shape.layout == ir::layout::NHW;
  const std::int32_t length = conv_out.shape.DimOf(matrix ? 'W' : 'C');
  const std::string taken = conv_out.id + "_bias";
  const ir::Tensor bias{ir::DataType::Float32,
                        ir::Shape({length}, matrix ? ir::layout::W : ir::layout::C),
                        relations.ops.contains(taken) ? head_out.id + "_bias" : taken};
  ir::FloatVecConstant constant;
  constant.values.assign(static_cast<std::size_t>(length), 0.0f);
  constant.output = bias;
  new_nodes->emplace_back(ir::InternalNodeVariant(std::move(constant)), std::vector<std::string>{});
  ir::ActRegularBf16 node;
  node.output = head_out;
  node.input = conv_out;
  node.bias = bias;
  node.act_type = ir::ActApproxBf16Type::None;
  if (!activation.empty()) PopulateActParamsFromActivation(node, activation);
  NodeDef record;
  record.name = head.node.name;
  record.ir_node = node;
  record.op = record.ir_node.index();
  record.inputs = {bias.id, conv_out.id};
  new_nodes->push_back(std::move(record));
  new_nodes->push_back(conv.node);
}

}  // namespace

ir::InternalModule MatchActRegFPActivationNoBias(const ir::InternalModule& mod) {
  const OpTypePattern pattern = ActivationSet().WithInput(AnyOp<ir::Cast>().WithInput(s_conv_ops));
  return SweepUntilUnchanged(mod, pattern,
                             [](const NodeMatch& match, const std::set<std::string>&,
                                const Relations& relations, std::vector<NodeDef>* new_nodes) {
                               MergeWithoutBias(match, match.inputs.at(0).inputs.at(0),
                                                match.node.ir_node, relations, new_nodes);
                             });
}

ir::InternalModule MatchActRegFPNoActNoBias(const ir::InternalModule& mod) {
  const OpTypePattern pattern = AnyOp<ir::Cast>().WithInput(s_conv_ops);
  return SweepUntilUnchanged(mod, pattern,
                             [](const NodeMatch& match, const std::set<std::string>&,
                                const Relations& relations, std::vector<NodeDef>* new_nodes) {
                               MergeWithoutBias(match, match.inputs.at(0),
                                                ir::InternalNodeVariant{}, relations, new_nodes);
                             });
}

ir::InternalModule passMergeRegularActivationBf16(const ir::InternalModule& mod) {
  ir::InternalModule result = MatchActRegFPActivation(mod);
  result = MatchActRegFP(result);
  result = MatchActRegFPActivationNoBias(result);
  return MatchActRegFPNoActNoBias(result);
}

// ---- Residual merge ----

bool OnDataMem(const ir::InternalNodeVariant& node) {
  return node.is<ir::Var>() || node.is<ir::Cast>() || node.is<ir::MaxPool2d>() ||
         node.is<ir::AvgPooling2d>() || node.is<ir::UpsamplingFp>() ||
         node.is<ir::ActResidualBf16>();
}

bool IsActivation(const ir::InternalNodeVariant& node) {
  return node.is<ir::ReLU>() || node.is<ir::LeakyReLUFp>() || node.is<ir::SiLUFp>() ||
         node.is<ir::HardTanh>();
}

namespace {

// Whether the tensor has the N, C, H, W form a convolution reads.
bool IsImage(const ir::Tensor& tensor) {
  const ir::Shape& shape = tensor.shape;
  return shape.shape.size() == 4 && shape.layout.letters.size() == 4 &&
         shape.layout.letters[1] == 'C';
}

// A pointwise identity convolution over `operand` (each channel times 1, the others times 0) and
// the zero bias of a residual node over it, named after `tag`: accumulators that hold `operand`
// exactly, for a sum none of whose operands is a convolution result the residual mode can take.
// Appends the weights, the convolution and the bias; returns the convolution result and the
// bias.
std::pair<ir::Tensor, ir::Tensor> AppendIdentityConvolution(const ir::Tensor& operand,
                                                            const std::string& tag,
                                                            std::vector<NodeDef>* new_nodes) {
  const std::int32_t channels = operand.shape.shape[1];
  const auto count = static_cast<std::size_t>(channels);
  ir::FloatVecConstant weight;
  weight.output =
      ir::Tensor{ir::DataType::BrainFloat16,
                 ir::Shape({channels, channels, 1, 1}, ir::layout::OIHW), tag + "_identity_w"};
  weight.values.assign(count * count, 0.0f);
  for (std::size_t c = 0; c < count; ++c) weight.values[c * (count + 1)] = 1.0f;
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {0, 0, 0, 0};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = channels;
  conv.input = operand;
  conv.weight = weight.output;
  conv.output = ir::Tensor{ir::DataType::Float32, operand.shape, tag + "_identity_c"};
  ir::FloatVecConstant bias;
  bias.values.assign(count, 0.0f);
  bias.output =
      ir::Tensor{ir::DataType::Float32, ir::Shape({channels}, ir::layout::C), tag + "_identity_b"};
  const std::pair<ir::Tensor, ir::Tensor> result{conv.output, bias.output};
  new_nodes->emplace_back(ir::InternalNodeVariant(std::move(weight)), std::vector<std::string>{});
  new_nodes->emplace_back(ir::InternalNodeVariant(conv),
                          std::vector<std::string>{conv.input.id, conv.weight.id});
  new_nodes->emplace_back(ir::InternalNodeVariant(std::move(bias)), std::vector<std::string>{});
  return result;
}

}  // namespace

bool TransformActResidualFP(const NodeMatch& match, const Relations& relations,
                            std::vector<NodeDef>* new_nodes, bool with_activation) {
  const NodeMatch& add_match = with_activation ? match.inputs.at(0) : match;
  const auto* add = add_match.node.ir_node.get<ir::AddOp>();
  CHECK_NOTNULL(add);
  const NodeMatch& in0 = add_match.inputs.at(0);
  const NodeMatch& in1 = add_match.inputs.at(1);
  // The unit applies one activation: the reader's, folded, or the fused convolution result's.
  const bool folds = with_activation && IsActivation(match.node.ir_node);
  // The operand fused is a convolution result, one no other node reads where there is one. The
  // unit holds the accumulators it reads until the residual is ready, so a convolution result
  // is fused only where the other operand is not computed from its accumulators (through their
  // other readers): that operand would wait for accumulators the block never gives up.
  const auto fusable = [&](const NodeMatch& in, const NodeMatch& other) {
    const auto* regular = in.node.ir_node.get<ir::ActRegularBf16>();
    return regular != nullptr && !(folds && regular->act_type != ir::ActApproxBf16Type::None) &&
           !DerivesFrom(relations, other.node.name, regular->input.id);
  };
  const auto alone = [&relations](const NodeMatch& in) {
    return relations.consumers.at(in.node.name).size() <= 1;
  };
  const bool fuse0 = fusable(in0, in1);
  const bool fuse1 = fusable(in1, in0);
  const bool first_is_regular = fuse0 && (alone(in0) || !(fuse1 && alone(in1)));
  const NodeMatch& regular0_node = first_is_regular ? in0 : in1;
  const NodeMatch& residual_node = first_is_regular ? in1 : in0;
  const ir::Tensor& residual = first_is_regular ? add->rhs : add->lhs;
  // Where neither operand can be fused, the left one is read through an identity convolution
  // and the unit adds the right one to it, exactly (bf16 values times 1 in float32).
  const bool identity = !fuse0 && !fuse1;
  if (identity && !IsImage(add->lhs)) {
    FailCheck("regular0_node.node.is<ir::ActRegularBf16>()",
              "Not implemented: the addition '" + add->output.id +
                  "' has no convolution result among its operands, which the bf16 activation "
                  "unit's residual mode needs");
  }

  if (with_activation && !folds) new_nodes->push_back(match.node);
  const ir::Tensor output = folds ? match.node.ir_node.Visit(GetTensor{}) : add->output;
  // A sum another node reads as well (a second sum, a concatenation, a pooling, a graph output)
  // stays, with its operands, to become a residual node of its own; the activation's node adds
  // the same operands itself, through its own identity convolution or with its own copy of the
  // fused operand's bias, named after the activation (each node's constants are its own).
  const bool keeps_sum = folds && relations.consumers.at(add_match.node.name).size() > 1;
  const std::string own_tag = keeps_sum ? output.id : add->output.id;

  ir::ActResidualBf16 node;
  node.output = output;
  node.add_before_act = folds;
  if (identity) {
    new_nodes->push_back(in0.node);
    if (in1.node.name != in0.node.name) new_nodes->push_back(in1.node);
    if (keeps_sum) new_nodes->push_back(add_match.node);
    const auto [accumulators, bias] = AppendIdentityConvolution(add->lhs, own_tag, new_nodes);
    node.input0 = accumulators;
    node.input1 = add->rhs;
    node.bias0 = bias;
    node.act_type = ir::ActApproxBf16Type::None;
  } else {
    const auto* areg0 = regular0_node.node.ir_node.get<ir::ActRegularBf16>();
    node.input0 = areg0->input;
    node.input1 = residual;
    node.bias0 = areg0->bias;
    node.negative_slope = areg0->negative_slope;
    node.min_val = areg0->min_val;
    node.max_val = areg0->max_val;
    node.act_type = areg0->act_type;
    new_nodes->push_back(residual_node.node);
    // A convolution result another node reads as well keeps its own activation, and the
    // residual node reads the same accumulators a second time, with a bias of its own (each
    // node's constants are its own to pad and to place).
    if (keeps_sum || relations.consumers.at(regular0_node.node.name).size() > 1) {
      new_nodes->push_back(regular0_node.node);
      if (keeps_sum) new_nodes->push_back(add_match.node);
      if (const auto* bias = relations.ops.at(areg0->bias.id).get<ir::FloatVecConstant>()) {
        ir::FloatVecConstant own = *bias;
        own.output.id = own_tag + "_bias";
        node.bias0 = own.output;
        new_nodes->emplace_back(ir::InternalNodeVariant(std::move(own)),
                                std::vector<std::string>{});
      }
    }
  }
  if (folds) PopulateActParamsFromActivation(node, match.node.ir_node);
  new_nodes->emplace_back(ir::InternalNodeVariant(node),
                          std::vector<std::string>{node.input0.id, node.input1.id, node.bias0.id});
  return true;
}

std::pair<bool, ir::InternalGraph> ApplyTransformResidualFP(const ir::InternalGraph& graph,
                                                            const OpTypePattern& pattern,
                                                            bool with_activation) {
  const Relations relations(graph);
  const GraphDef input(relations);
  GraphDef output;
  bool changed = false;
  const MatchGenerator transform = [&](const NodeMatch& match, const std::set<std::string>&,
                                       const std::set<std::string>&,
                                       std::vector<NodeDef>* new_nodes) {
    changed = true;
    return TransformActResidualFP(match, relations, new_nodes, with_activation);
  };
  MatchAndTransform(input, pattern, transform, false, &output, nullptr);
  return {changed, output.GetInternalGraph()};
}

namespace {

// Drops the nodes nobody reads and restores dependency order.
ir::InternalGraph CleanUpResidualMerge(const ir::InternalGraph& graph) {
  const Relations relations(graph);
  ir::InternalGraph kept;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const std::string id = node.Visit(GetTensor{}).id;
    if (node.is<ir::OutputNode>() || !relations.consumers.at(id).empty()) {
      kept.operators.push_back(node);
    }
  }
  return TopologicalSort(kept);
}

}  // namespace

ir::InternalModule passMergeResidualActivationBf16(const ir::InternalModule& mod) {
  const OpTypePattern on_data_mem =
      AnyOp<ir::Var, ir::MaxPool2d, ir::UpsamplingFp, ir::AvgPooling2d, ir::ActRegularBf16,
            ir::ActResidualBf16, ir::Cast, ir::Concatenate>();
  const OpTypePattern p1 = WithInputs(AnyOp<ir::AddOp>(), {on_data_mem, on_data_mem});
  OpTypePattern consumers = ActivationSet();
  const OpTypePattern other_consumers =
      AnyOp<ir::Conv2d, ir::OutputNode, ir::Concatenate, ir::MatMul>();
  consumers.ops.insert(consumers.ops.end(), other_consumers.ops.begin(), other_consumers.ops.end());
  const OpTypePattern p2 = consumers.WithInput(p1);

  ir::InternalModule merged;
  for (const auto& [name, graph] : mod.functions) {
    ir::InternalGraph current = graph;
    // The readers' merges go first, then one sweep of the bare sums, until that sweep merges
    // nothing: a sum of a sum kept for its other readers matches once that one is merged, and
    // takes its activation then.
    for (bool sums_merged = true; sums_merged;) {
      for (bool changed = true; changed;) {
        std::tie(changed, current) = ApplyTransformResidualFP(current, p2, true);
      }
      std::tie(sums_merged, current) = ApplyTransformResidualFP(current, p1, false);
    }
    merged.AddFunction(name) = std::move(current);
  }
  return ir::GlobalModulePass(merged, CleanUpResidualMerge);
}

}  // namespace nyra::compile
