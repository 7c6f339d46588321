// Residual activation merge on the pattern matcher, four patterns in a fixed order.
#include "virtual/pass_merge_act_residual.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <glog/logging.h>

#include "interpreter/interpreter_utils.h"
#include "ir/nodes.h"
#include "virtual/graph/topo_sort.h"
#include "virtual/pass_fix_residuals.h"
#include "virtual/pass_merge_act_regular.h"

namespace nyra::compile {
namespace {

bool IsConstant(const ir::InternalNodeVariant& node) {
  return node.is<ir::FloatVecConstant>() || node.is<ir::Int32VecConstant>() ||
         node.is<ir::Int8VecConstant>();
}

std::size_t ReaderCount(const Relations& relations, const std::string& id) {
  const auto found = relations.consumers.find(id);
  return found == relations.consumers.end() ? 0 : found->second.size();
}

// Whether the lhs producer can be absorbed: it feeds only the add, and no tensor it takes that
// a non-constant produces is shared with another branch.
bool LhsAbsorbable(const NodeDef& lhs, const Relations& relations) {
  if (lhs.ir_node.is<ir::Var>()) return false;
  if (ReaderCount(relations, lhs.name) > 1) return false;
  for (const std::string& input : lhs.inputs) {
    if (IsConstant(relations.ops.at(input))) continue;
    if (ReaderCount(relations, input) > 1) return false;
  }
  return true;
}

// Whether an operand is an ActRegular that no node but the sum reads. Its convolution's
// accumulators may have other readers (each reader of a convolution result gets its own
// activation): the block reads them once more, as a second ActRegular would.
bool OnlyTheSumReads(const NodeDef& operand, const Relations& relations) {
  return operand.ir_node.is<ir::ActRegular>() && ReaderCount(relations, operand.name) == 1;
}

// Whether the block can absorb `operand` with `other` as its residual: the block holds the
// accumulators it reads until the residual is ready, so the residual must not be computed from
// them by their other readers.
bool SafelyAbsorbed(const NodeDef& operand, const NodeDef& other, const Relations& relations) {
  if (!OnlyTheSumReads(operand, relations)) return false;
  const std::string& accumulators = operand.ir_node.get<ir::ActRegular>()->input.id;
  return ReaderCount(relations, accumulators) <= 1 ||
         !DerivesFrom(relations, other.name, accumulators);
}

// The generic IP's hard-swish code; the first-generation chip's codes are 0 and 1.
constexpr std::int32_t kGenericHardSwish = 7;
constexpr std::int32_t kOrvik1HardSwish = 1;

// Whether an absorbed ActRegular applies an activation of its own beyond a clip: a hard swish
// or a leaky slope. The block applies its one activation either to the branch before the
// residual is added or to the sum, never to both.
bool BranchActivates(const ir::ActRegular& act) {
  return act.negative_slope > 0 || act.act_type == kGenericHardSwish ||
         act.act_type == kOrvik1HardSwish;
}

// Whether `operand` is an ActRegular with the generic hard swish, which the block would apply
// in `residual_scale`, finer than its 9-bit constants hold.
bool HardSwishTooFine(const NodeDef& operand, float residual_scale) {
  const ir::ActRegular* act = operand.ir_node.get<ir::ActRegular>();
  return act != nullptr && act->act_type == kGenericHardSwish &&
         std::roundf(6.0F / residual_scale) > 255.0F;
}

std::int32_t TypeMin(ir::DataType type) { return type == ir::DataType::Int8 ? -128 : 0; }
std::int32_t TypeMax(ir::DataType type) { return type == ir::DataType::Int8 ? 127 : 255; }

// The clipped ReLU that an absorbed ActRegular applies to its branch, as ActResidual bounds:
// clip_min the sum's zero point, clip_max the branch's upper bound in levels of the sum. The
// ActResidual skips the ActRegular's own output levels, so a branch whose lowest level stands
// for 0 (an explicit ReLU clip, or a zero point at the bottom of the type's range) would lose
// its ReLU if the bounds were not carried over. Empty when the branch can go below 0.
std::optional<std::pair<std::int32_t, std::int32_t>> BranchClip(const ir::ActRegular& act,
                                                                const ir::QuantizedAdd& add,
                                                                const Relations& relations) {
  const ir::DataType type = act.output.type;
  const std::int32_t zp = GetConstantValue<ir::Int32VecConstant>(relations, act.output_zero_point);
  const std::int32_t lower = std::max(act.clip_min, TypeMin(type));
  if (lower < zp) return std::nullopt;
  const std::int32_t upper = std::min(act.clip_max, TypeMax(type)) - zp;
  const float scale = GetConstantValue<ir::FloatVecConstant>(relations, act.output_scale);
  const float sum_scale = GetConstantValue<ir::FloatVecConstant>(relations, add.output_scale);
  const std::int32_t sum_zp =
      GetConstantValue<ir::Int32VecConstant>(relations, add.output_zero_point);
  // The block reads equal bounds as no clip at all; an upper bound below one level of the sum
  // keeps one level.
  const double levels = std::round(static_cast<double>(upper) * scale / sum_scale);
  const std::int32_t span = static_cast<std::int32_t>(std::clamp(levels, 1.0, 65535.0));
  return std::make_pair(sum_zp, sum_zp + span);
}

// Whether a Clip after the sum does no more than the output type's range would do anyway, once
// the branch is clipped at 0: the residual operand cannot go below 0 or the Clip's lower bound
// is the type's minimum, and its upper bound is at least the type's maximum.
bool ClipIsTypeRange(const ir::Clip& clip, const ir::QuantizedAdd& add, bool residual_is_lhs,
                     const Relations& relations) {
  const ir::DataType type = clip.output.type;
  const std::int32_t sum_zp =
      GetConstantValue<ir::Int32VecConstant>(relations, add.output_zero_point);
  const ir::Tensor& residual = residual_is_lhs ? add.lhs : add.rhs;
  const std::int32_t residual_zp = GetConstantValue<ir::Int32VecConstant>(
      relations, residual_is_lhs ? add.lhs_zero_point : add.rhs_zero_point);
  const bool residual_non_negative = TypeMin(residual.type) >= residual_zp;
  const std::int32_t min = execute::interpreter::TruncateToInt32(clip.min);
  const bool lower_free = min <= TypeMin(type) || (residual_non_negative && min <= sum_zp);
  return lower_free && execute::interpreter::TruncateToInt32(clip.max) >= TypeMax(type);
}

bool IsTypeRange(const ir::Clip& clip) {
  return execute::interpreter::TruncateToInt32(clip.min) <= TypeMin(clip.output.type) &&
         execute::interpreter::TruncateToInt32(clip.max) >= TypeMax(clip.output.type);
}

// Whether the block that absorbs `absorbed` (an ActRegular) cannot also apply the Clip after
// the sum: the block clips its branch or applies the branch's own activation before the
// residual is added, or clips the sum, never both, so a branch that clips (a ReLU) or activates
// (a hard swish, a leaky slope) shares the block with no Clip that clips further than the
// block's result would go anyway.
bool BranchKeepsItsOwnBlock(const NodeDef& absorbed, const ir::Clip& clip,
                            const ir::QuantizedAdd& add, bool residual_is_lhs,
                            const Relations& relations) {
  if (absorbed.name.starts_with(kIdentityChainPrefix)) return false;
  const ir::ActRegular& act = *absorbed.ir_node.get<ir::ActRegular>();
  if (BranchClip(act, add, relations)) {
    return !ClipIsTypeRange(clip, add, residual_is_lhs, relations);
  }
  return BranchActivates(act) && !IsTypeRange(clip);
}

// The activation code of a block with no activation of its own on the chip whose codes `act`
// carries: 0 on the first-generation chip (codes 0 and 1), 2 on the others.
std::int32_t RegularCode(const ir::ActRegular& act) {
  return act.act_type == 0 || act.act_type == kOrvik1HardSwish ? 0 : 2;
}

template <typename Constant>
ir::Tensor PushConstant(std::vector<NodeDef>* new_nodes, const std::string& id, ir::DataType type,
                        const ir::Shape& shape,
                        std::vector<typename decltype(Constant::values)::value_type> values) {
  Constant constant;
  constant.values = std::move(values);
  constant.output = ir::Tensor{type, shape, id};
  new_nodes->emplace_back(ir::InternalNodeVariant(constant), std::vector<std::string>{});
  return constant.output;
}

// What a block reads as its accumulators through an identity convolution.
struct IdentityRead {
  ir::Tensor accumulators;
  ir::Tensor bias;
  ir::Tensor scale;
  ir::Tensor zero_point;
};

// The identity convolution over `stored` (of `scale` and `zero_point`) that a block reads as
// its accumulators, so that the sum's block takes the Clip after it and the branch keeps its
// activation in a block of its own: a depthwise 1x1 convolution of unit weights (input zero
// point 0, so that it reads the levels as they are on every road) named after `base`, and the
// bias, scale and zero point under which the block reads its results as the levels of `stored`
// less its zero point.
IdentityRead ReadThroughIdentity(const ir::Tensor& stored, float scale, std::int32_t zero_point,
                                 const std::string& base, std::vector<NodeDef>* new_nodes) {
  ir::QuantizedConv2d conv = IdentityDepthwiseConv(stored, base + "_out");
  const std::int32_t channels = conv.output_channels;
  const ir::Shape per_channel({channels}, ir::layout::C);
  const std::size_t count = static_cast<std::size_t>(channels);
  conv.weight = PushConstant<ir::Int8VecConstant>(new_nodes, base + "_weights", ir::DataType::Int8,
                                                  ir::Shape({channels, 1, 1, 1}, ir::layout::OIHW),
                                                  std::vector<std::int8_t>(count, 1));
  conv.input_scale =
      PushConstant<ir::FloatVecConstant>(new_nodes, base + "_is", ir::DataType::Float32,
                                         per_channel, std::vector<float>(count, scale));
  conv.input_zero_point = PushConstant<ir::Int32VecConstant>(new_nodes, base + "_iz",
                                                             ir::DataType::Int32, ir::s_one, {0});
  conv.weight_scale = PushConstant<ir::FloatVecConstant>(new_nodes, base + "_ws",
                                                         ir::DataType::Float32, ir::s_one, {1.0F});
  conv.weight_zero_point = PushConstant<ir::Int32VecConstant>(new_nodes, base + "_wz",
                                                              ir::DataType::Int32, ir::s_one, {0});
  new_nodes->emplace_back(
      ir::InternalNodeVariant(conv),
      std::vector<std::string>{conv.input.id, conv.weight.id, conv.input_scale.id,
                               conv.input_zero_point.id, conv.weight_scale.id,
                               conv.weight_zero_point.id});

  IdentityRead read;
  read.accumulators = conv.output;
  read.bias = PushConstant<ir::Int32VecConstant>(new_nodes, base + "_bias", ir::DataType::Int32,
                                                 per_channel,
                                                 std::vector<std::int32_t>(count, -zero_point));
  read.scale = PushConstant<ir::FloatVecConstant>(new_nodes, base + "_ris", ir::DataType::Float32,
                                                  per_channel, std::vector<float>(count, scale));
  read.zero_point = PushConstant<ir::Int32VecConstant>(new_nodes, base + "_riz",
                                                       ir::DataType::Int32, ir::s_one, {0});
  return read;
}

void SetInput0(const IdentityRead& read, ir::ActResidual& node) {
  node.input0 = read.accumulators;
  node.bias0 = read.bias;
  node.input0_scale = read.scale;
  node.input0_zero_point = read.zero_point;
}

// The block `act` of the branch stored in another type than `type`, cast into `type` in its own
// scale: an identity block whose zero point moves by 128, so that every level stands for the
// same value. Returns the cast's output and a constant of its zero point for the reader.
std::pair<ir::Tensor, ir::Tensor> CastIntoType(const ir::ActRegular& act, ir::DataType type,
                                               const Relations& relations, const std::string& base,
                                               std::vector<NodeDef>* new_nodes) {
  const float scale = GetConstantValue<ir::FloatVecConstant>(relations, act.output_scale);
  const std::int32_t zero_point =
      GetConstantValue<ir::Int32VecConstant>(relations, act.output_zero_point);
  const std::int32_t converted = ConvertedZeroPoint(zero_point, act.output.type, type);
  const IdentityRead read = ReadThroughIdentity(act.output, scale, zero_point, base, new_nodes);
  ir::ActRegular cast;
  cast.input = read.accumulators;
  cast.bias = read.bias;
  cast.input_scale = read.scale;
  cast.input_zero_point = read.zero_point;
  cast.output_scale = PushConstant<ir::FloatVecConstant>(new_nodes, base + "_os",
                                                         ir::DataType::Float32, ir::s_one, {scale});
  cast.output_zero_point = PushConstant<ir::Int32VecConstant>(
      new_nodes, base + "_oz", ir::DataType::Int32, ir::s_one, {converted});
  cast.output = ir::Tensor{type, act.output.shape, base};
  cast.clip_min = TypeMin(type);
  cast.clip_max = TypeMax(type);
  cast.act_type = RegularCode(act);
  new_nodes->emplace_back(ir::InternalNodeVariant(cast),
                          std::vector<std::string>{cast.input.id, cast.bias.id, cast.input_scale.id,
                                                   cast.input_zero_point.id, cast.output_scale.id,
                                                   cast.output_zero_point.id});
  return {cast.output, PushConstant<ir::Int32VecConstant>(
                           new_nodes, base + "_rz", ir::DataType::Int32, ir::s_one, {converted})};
}

OpTypePattern AddOf(const OpTypePattern& operand) {
  return OpTypePattern{{OpIdx<ir::QuantizedAdd>()}, {operand, operand}};
}

OpTypePattern Followed(const OpTypePattern& add) {
  return AnyOp<ir::QuantizedConv2d, ir::Clip, ir::OutputNode, ir::QuantizedTransConv2d>().WithInput(
      add);
}

}  // namespace

namespace {

void RepeatWhileFused(ir::InternalGraph& graph, const OpTypePattern& pattern, bool follower) {
  bool found = true;
  while (found) {
    std::pair<bool, ir::InternalGraph> step = ApplyTransform(graph, pattern, follower);
    found = step.first;
    graph = std::move(step.second);
  }
}

}  // namespace

bool Transform(const NodeMatch& match, const Relations& relations, std::vector<NodeDef>* new_nodes,
               bool follower) {
  const NodeMatch& add_match = follower ? match.inputs.at(0) : match;
  const ir::QuantizedAdd& add = *add_match.node.ir_node.get<ir::QuantizedAdd>();
  const NodeMatch& lhs = add_match.inputs.at(0);
  const NodeMatch& rhs = add_match.inputs.at(1);
  // The lhs producer by the usual rule, else the rhs producer where it can be absorbed; an lhs
  // ActRegular whose accumulators are shared is taken when the rhs cannot be.
  // A generic hard swish on the left whose residual scale its constants cannot hold gives way
  // to the right operand, which the residual fix left fusable for that.
  const bool lhs_hard_swish_too_fine =
      HardSwishTooFine(lhs.node, GetConstantValue<ir::FloatVecConstant>(relations, add.rhs_scale));
  // The block reads its residual's bytes in the type of its result, so a left ActRegular of
  // another type (whose accumulators are shared) is taken rather than left as the residual.
  const bool lhs_unreadable = lhs.node.ir_node.Visit(GetTensor{}).type != add.output.type;
  bool absorb_lhs = (LhsAbsorbable(lhs.node, relations) &&
                     !(lhs_hard_swish_too_fine && SafelyAbsorbed(rhs.node, lhs.node, relations))) ||
                    (OnlyTheSumReads(lhs.node, relations) &&
                     (!SafelyAbsorbed(rhs.node, lhs.node, relations) ||
                      (lhs_unreadable && SafelyAbsorbed(lhs.node, rhs.node, relations))));
  const ir::Clip* clip = follower ? match.node.ir_node.get<ir::Clip>() : nullptr;
  // A branch that cannot share its block with the Clip gives way to the other operand where
  // that one can take the Clip and the branch can be its residual (the block reads its
  // residual's bytes in the type of its result); else it keeps a block of its own, read through
  // an identity convolution.
  bool own_block = false;
  if (clip != nullptr && (absorb_lhs ? lhs : rhs).node.ir_node.is<ir::ActRegular>() &&
      BranchKeepsItsOwnBlock((absorb_lhs ? lhs : rhs).node, *clip, add, !absorb_lhs, relations)) {
    const NodeMatch& other = absorb_lhs ? rhs : lhs;
    const NodeMatch& branch = absorb_lhs ? lhs : rhs;
    const bool branch_readable = branch.node.ir_node.Visit(GetTensor{}).type == clip->output.type;
    own_block = !(branch_readable && SafelyAbsorbed(other.node, branch.node, relations) &&
                  !BranchKeepsItsOwnBlock(other.node, *clip, add, absorb_lhs, relations));
    if (!own_block) absorb_lhs = !absorb_lhs;
  }
  const NodeDef& absorbed = absorb_lhs ? lhs.node : rhs.node;
  const NodeDef& residual = absorb_lhs ? rhs.node : lhs.node;
  const ir::ActRegular* act = absorbed.ir_node.get<ir::ActRegular>();
  if (act == nullptr) {
    // Nothing to fuse with: the match stays as it was, and the sweep does not count it.
    CopyOriginalMatch(match, new_nodes);
    return false;
  }
  // The matcher sees no boundary when the other reader is the follower itself (an OutputNode
  // listing both the sum and the activation), so the absorbed node's readers are checked here.
  for (const std::string& reader : relations.consumers.at(absorbed.name)) {
    if (reader == add_match.node.name) continue;
    LOG(INFO) << "Expected " << absorbed.name << " to be preserved.";
    throw std::runtime_error("Nodes are not preserved");
  }

  ir::ActResidual node;
  node.input1 = absorb_lhs ? add.rhs : add.lhs;
  node.input1_scale = absorb_lhs ? add.rhs_scale : add.lhs_scale;
  node.input1_zero_point = absorb_lhs ? add.rhs_zero_point : add.lhs_zero_point;
  node.output_scale = add.output_scale;
  node.output_zero_point = add.output_zero_point;
  node.output = add.output;
  std::string name = add_match.node.name;
  if (own_block) {
    // The branch's block stores its result; the sum's block reads it, or the other operand
    // where the branch's scale is the coarser one, through an identity convolution as its
    // accumulators and applies the Clip to the sum. The generic block works in its residual's
    // scale in nine bits, so the operand of the coarser scale is the residual: a finer residual
    // would saturate the other operand. The block reads its residual's bytes in the type of
    // its result, so a coarser branch of another type is cast into that type first, in its own
    // scale.
    new_nodes->push_back(absorbed);
    const float branch_scale = GetConstantValue<ir::FloatVecConstant>(relations, act->output_scale);
    const float other_scale = GetConstantValue<ir::FloatVecConstant>(relations, node.input1_scale);
    const std::int32_t branch_zero_point =
        GetConstantValue<ir::Int32VecConstant>(relations, act->output_zero_point);
    // Into UInt8 the zero point stops at 127: a branch whose levels would not all move by 128
    // stays read through the identity.
    const bool branch_castable =
        act->output.type == clip->output.type ||
        ConvertedZeroPoint(branch_zero_point, act->output.type, clip->output.type) ==
            branch_zero_point + (clip->output.type == ir::DataType::UInt8 ? 128 : -128);
    if (branch_scale > other_scale && branch_castable) {
      const ir::Tensor other = node.input1;
      const std::int32_t other_zero_point =
          GetConstantValue<ir::Int32VecConstant>(relations, node.input1_zero_point);
      node.input1 = absorb_lhs ? add.lhs : add.rhs;
      node.input1_scale = absorb_lhs ? add.lhs_scale : add.rhs_scale;
      node.input1_zero_point = absorb_lhs ? add.lhs_zero_point : add.rhs_zero_point;
      if (act->output.type != clip->output.type) {
        std::tie(node.input1, node.input1_zero_point) = CastIntoType(
            *act, clip->output.type, relations,
            std::string(kIdentityChainPrefix) + act->output.id + "_" + match.node.name + "_cast",
            new_nodes);
      }
      SetInput0(ReadThroughIdentity(
                    other, other_scale, other_zero_point,
                    std::string(kIdentityChainPrefix) + other.id + "_" + match.node.name + "_block",
                    new_nodes),
                node);
    } else {
      SetInput0(ReadThroughIdentity(act->output, branch_scale, branch_zero_point,
                                    std::string(kIdentityChainPrefix) + act->output.id + "_block",
                                    new_nodes),
                node);
    }
    node.act_type = RegularCode(*act);
    node.clip_min = execute::interpreter::TruncateToInt32(clip->min);
    node.clip_max = execute::interpreter::TruncateToInt32(clip->max);
    node.add_before_act = true;
    node.output = clip->output;
    name = match.node.name;
  } else {
    node.input0 = act->input;
    node.bias0 = act->bias;
    node.input0_scale = act->input_scale;
    node.input0_zero_point = act->input_zero_point;
    node.negative_slope = act->negative_slope;
    node.act_type = act->act_type;
    if (node.act_type == kGenericHardSwish) {
      // The block's hard swish works in the residual operand's scale.
      CheckHardSwishScale(add_match.node.name,
                          GetConstantValue<ir::FloatVecConstant>(relations, node.input1_scale));
    }
    // The residual fix's identity chain maps every level of its operand to itself, so its clip
    // to the type's range never bites: it is no ReLU to carry into the block, and a Clip after
    // the sum keeps the block's one clip.
    const bool identity = absorbed.name.starts_with(kIdentityChainPrefix);
    const auto branch_clip = identity ? std::nullopt : BranchClip(*act, add, relations);
    if (branch_clip) {
      // The branch's clip acts before the residual is added. A leaky branch clipped this way
      // never showed its slope: its levels stop at its zero point, so every value the slope
      // would scale saturated to 0. The slope goes, as the unit holds one activation type and
      // would take the slope for the clip.
      node.clip_min = branch_clip->first;
      node.clip_max = branch_clip->second;
      node.negative_slope = 0.0;
    }
    if (clip != nullptr) {
      node.output = clip->output;
      name = match.node.name;
      // With the branch clipped the Clip only repeats the output type's range; a branch with
      // an activation of its own keeps it before the sum, where a Clip of the type's range adds
      // nothing to the saturation of the block's result.
      if (!branch_clip && !BranchActivates(*act)) {
        node.clip_min = execute::interpreter::TruncateToInt32(clip->min);
        node.clip_max = execute::interpreter::TruncateToInt32(clip->max);
        node.add_before_act = true;
      }
    }
  }
  if (follower && clip == nullptr) new_nodes->push_back(match.node);
  new_nodes->push_back(residual);
  NodeDef record(ir::InternalNodeVariant(node),
                 {node.input0.id, node.input1.id, node.bias0.id, node.input0_scale.id,
                  node.input0_zero_point.id, node.input1_scale.id, node.input1_zero_point.id,
                  node.output_scale.id, node.output_zero_point.id});
  CHECK_EQ(record.name, name);
  new_nodes->push_back(std::move(record));
  return true;
}

std::pair<bool, ir::InternalGraph> ApplyTransform(const ir::InternalGraph& graph,
                                                  const OpTypePattern& pattern, bool follower) {
  const Relations relations(graph);
  const GraphDef input{relations};
  bool found = false;
  const MatchGenerator generator = [&](const NodeMatch& match, const std::set<std::string>&,
                                       const std::set<std::string>&,
                                       std::vector<NodeDef>* new_nodes) {
    const bool fused = Transform(match, relations, new_nodes, follower);
    found = found || fused;
    return fused;
  };
  GraphDef output;
  MatchAndTransform(input, pattern, generator, false, &output, nullptr);
  return {found, output.GetInternalGraph()};
}

ir::InternalModule passMergeResidualActivation(const ir::InternalModule& module) {
  const OpTypePattern first_operands =
      AnyOp<ir::ActRegular, ir::Var, ir::MaxPool2d, ir::Upsampling>();
  const OpTypePattern chain_operands =
      AnyOp<ir::ActRegular, ir::ActResidual, ir::MaxPool2d, ir::Upsampling>();
  const OpTypePattern any_operands =
      AnyOp<ir::ActRegular, ir::ActResidual, ir::Var, ir::MaxPool2d, ir::Upsampling>();
  const OpTypePattern pattern1 = Followed(AddOf(first_operands));
  const OpTypePattern pattern2 = AddOf(first_operands);
  const OpTypePattern pattern3 = Followed(AddOf(chain_operands));
  const OpTypePattern pattern4 = AddOf(any_operands);

  ir::InternalModule result;
  for (const auto& [name, graph] : module.functions) {
    ir::InternalGraph g = graph;
    // One sweep skips an add whose operand another match of the sweep holds; the next sweep
    // takes it with its follower, where the sweep without followers would leave its Clip alone.
    RepeatWhileFused(g, pattern1, true);
    g = ApplyTransform(g, pattern2, false).second;
    // A fused residual block can be the operand of the next block's add. A sweep without
    // followers skips an add whose operand another of its matches holds, so in a row of sums
    // the next sum's Clip goes to the sweeps with followers before that sweep takes it alone.
    bool fused = true;
    while (fused) {
      RepeatWhileFused(g, pattern3, true);
      std::pair<bool, ir::InternalGraph> step = ApplyTransform(g, pattern4, false);
      fused = step.first;
      g = std::move(step.second);
    }
    result.AddFunction(name) = std::move(g);
  }
  for (auto& [name, graph] : result.functions) {
    // The records of a match take the root's place, so the absorbed constants lose their last
    // reader and kept followers stand before what they read.
    const Relations relations(graph);
    ir::InternalGraph kept;
    for (const ir::InternalNodeVariant& node : graph.operators) {
      const std::string id = node.Visit(GetTensor{}).id;
      if (node.is<ir::OutputNode>() || ReaderCount(relations, id) > 0)
        kept.operators.push_back(node);
    }
    graph = TopologicalSort(kept);
  }
  return result;
}

}  // namespace nyra::compile
