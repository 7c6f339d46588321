// Residual fixing: identity chains in front of quantized additions whose left operand
// cannot be merged into the addition by the activation merges.
#include "virtual/pass_fix_residuals.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "virtual/graph/topo_sort.h"

namespace nyra::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Shape;
using ir::Tensor;

}  // namespace

bool IsMergeableAct(const Relations& rel, const std::string& tensor_id) {
  const ir::InternalNodeVariant& producer = rel.ops.at(tensor_id);
  const bool mergeable_kind = producer.is<ir::Clip>() || producer.is<ir::Requantize>() ||
                              producer.is<ir::Cast>() || producer.is<ir::LeakyReLU>() ||
                              producer.is<ir::HSwish>();
  return mergeable_kind && rel.consumers.at(tensor_id).size() == 1;
}

bool IsResidual(const Relations& rel, const std::string& tensor_id) {
  return rel.ops.at(tensor_id).is<ir::Var>() || rel.consumers.at(tensor_id).size() > 1;
}

bool DerivesFrom(const Relations& rel, const std::string& tensor_id, const std::string& source_id) {
  std::set<std::string> seen;
  std::vector<std::string> open{tensor_id};
  while (!open.empty()) {
    const std::string id = std::move(open.back());
    open.pop_back();
    if (id == source_id) return true;
    if (!seen.insert(id).second) continue;
    const auto arguments = rel.arguments.find(id);
    if (arguments == rel.arguments.end()) continue;
    open.insert(open.end(), arguments->second.begin(), arguments->second.end());
  }
  return false;
}

std::string InsertFakeConv(ir::InternalGraph& graph, const ir::Tensor& input, float scale,
                           int zero_point, int index) {
  return InsertFakeConv(graph, input, scale, zero_point, index, input.type);
}

int ConvertedZeroPoint(int zero_point, DataType from, DataType to) {
  if (from == to) return zero_point;
  // The activation unit's zero points are signed 8-bit values: into UInt8 the zero point moves
  // by 128 only as far as 127, and a lowest level past it saturates at 0.
  return to == DataType::UInt8 ? std::min(zero_point + 128, 127) : zero_point - 128;
}

ir::QuantizedConv2d IdentityDepthwiseConv(const ir::Tensor& input, const std::string& output_id) {
  if (input.shape.shape.size() < 2) {
    throw std::runtime_error("Residual input " + input.id +
                             " has no channel extent for an identity convolution");
  }
  const std::int32_t channels = input.shape.shape[1];
  ir::QuantizedConv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {0, 0, 0, 0};
  conv.strides = {1, 1};
  conv.groups = channels;
  conv.output_channels = channels;
  conv.input = input;
  conv.output = Tensor{DataType::Int32, input.shape, output_id};
  return conv;
}

std::string InsertFakeConv(ir::InternalGraph& graph, const ir::Tensor& input, float scale,
                           int zero_point, int index, DataType output_type) {
  const std::string base =
      std::string(kIdentityChainPrefix) + input.id + "_" + std::to_string(index);
  ir::QuantizedConv2d conv = IdentityDepthwiseConv(input, base + "_out");
  const int channels = input.shape.shape[1];
  const Shape per_channel({channels}, ir::layout::C);

  const Tensor weights = graph.Add<ir::Int8VecConstant>(
      base + "_weights", DataType::Int8, Shape({channels, 1, 1, 1}, ir::layout::OIHW),
      std::vector<std::int8_t>(channels, 1));
  const Tensor in_scale = graph.Add<ir::FloatVecConstant>(
      base + "_is", DataType::Float32, per_channel, std::vector<float>(channels, scale));
  const Tensor in_zp = graph.Add<ir::Int32VecConstant>(base + "_iz", DataType::Int32, ir::s_one,
                                                       std::vector<std::int32_t>{zero_point});
  const Tensor w_scale = graph.Add<ir::FloatVecConstant>(base + "_ws", DataType::Float32, ir::s_one,
                                                         std::vector<float>{1.0F});
  const Tensor w_zp = graph.Add<ir::Int32VecConstant>(base + "_wz", DataType::Int32, ir::s_one,
                                                      std::vector<std::int32_t>{0});
  const Tensor bias = graph.Add<ir::Int32VecConstant>(base + "_bias", DataType::Int32, per_channel,
                                                      std::vector<std::int32_t>(channels, 0));
  const Tensor rq_in_scale = graph.Add<ir::FloatVecConstant>(
      base + "_ris", DataType::Float32, per_channel, std::vector<float>(channels, scale));
  const Tensor rq_in_zp = graph.Add<ir::Int32VecConstant>(base + "_riz", DataType::Int32, ir::s_one,
                                                          std::vector<std::int32_t>{0});
  const Tensor rq_out_scale = graph.Add<ir::FloatVecConstant>(base + "_ros", DataType::Float32,
                                                              ir::s_one, std::vector<float>{scale});
  const Tensor rq_out_zp = graph.Add<ir::Int32VecConstant>(
      base + "_roz", DataType::Int32, ir::s_one,
      std::vector<std::int32_t>{ConvertedZeroPoint(zero_point, input.type, output_type)});

  conv.weight = weights;
  conv.input_scale = in_scale;
  conv.input_zero_point = in_zp;
  conv.weight_scale = w_scale;
  conv.weight_zero_point = w_zp;

  ir::BiasAdd bias_add;
  bias_add.data = conv.output;
  bias_add.bias = bias;
  bias_add.output = Tensor{DataType::Int32, input.shape, base + "_bias_out"};

  ir::Requantize requantize;
  requantize.input = bias_add.output;
  requantize.input_scale = rq_in_scale;
  requantize.input_zero_point = rq_in_zp;
  requantize.output_scale = rq_out_scale;
  requantize.output_zero_point = rq_out_zp;
  requantize.output = Tensor{DataType::Int32, input.shape, base + "_req"};

  ir::Clip clip;
  const bool signed_output = output_type == DataType::Int8;
  clip.min = signed_output ? -128.0F : 0.0F;
  clip.max = signed_output ? 127.0F : 255.0F;
  clip.input = requantize.output;
  clip.output = Tensor{DataType::Int32, input.shape, base + "_clip"};

  ir::Cast cast;
  cast.input = clip.output;
  cast.output = Tensor{output_type, input.shape, base + "_cast"};

  // The requantize is appended before the bias addition that feeds it; the caller's
  // topological sort restores the data-flow order.
  graph.operators.emplace_back(conv);
  graph.operators.emplace_back(requantize);
  graph.operators.emplace_back(bias_add);
  graph.operators.emplace_back(clip);
  graph.operators.emplace_back(cast);
  return cast.output.id;
}

namespace {

// The input of an activation node of the kinds the merges fuse, else null.
const ir::Tensor* ActInput(const ir::InternalNodeVariant& node) {
  if (const auto* clip = node.get<ir::Clip>()) return &clip->input;
  if (const auto* requantize = node.get<ir::Requantize>()) return &requantize->input;
  if (const auto* cast = node.get<ir::Cast>()) return &cast->input;
  if (const auto* leaky = node.get<ir::LeakyReLU>()) return &leaky->input;
  if (const auto* hswish = node.get<ir::HSwish>()) return &hswish->input;
  return nullptr;
}

// Whether the activation chain that produces `tensor_id` sits on a quantized addition: the
// residual merge fuses such a chain's Clip into that addition's ActResidual as its follower,
// so no ActRegular is left there for the reading addition to absorb.
bool FollowsAnAddition(const Relations& rel, const std::string& tensor_id) {
  const ir::Tensor* input = ActInput(rel.ops.at(tensor_id));
  while (input != nullptr) {
    const ir::InternalNodeVariant& producer = rel.ops.at(input->id);
    if (producer.is<ir::QuantizedAdd>()) return true;
    input = ActInput(producer);
  }
  return false;
}

// An operand the merges can fuse into the reading addition.
bool AbsorbableOperand(const Relations& rel, const std::string& tensor_id) {
  return IsMergeableAct(rel, tensor_id) && !FollowsAnAddition(rel, tensor_id);
}

// The convolution result under the activation chain that produces `tensor_id` (the data of the
// chain's BiasAdd), or null.
const std::string* AccumulatorsOf(const Relations& rel, const std::string& tensor_id) {
  const ir::Tensor* input = ActInput(rel.ops.at(tensor_id));
  while (input != nullptr) {
    const ir::InternalNodeVariant& producer = rel.ops.at(input->id);
    if (const auto* bias_add = producer.get<ir::BiasAdd>()) return &bias_add->data.id;
    input = ActInput(producer);
  }
  return nullptr;
}

// An operand the merges can fuse into the addition of `other`. A block holds the accumulators
// it absorbs until its residual operand is ready, so it cannot absorb accumulators that another
// reader takes on to compute that very operand: the residual would wait for the block's own
// accumulators to be freed.
bool SafeOperand(const Relations& rel, const std::string& tensor_id, const std::string& other,
                 float other_scale) {
  if (!AbsorbableOperand(rel, tensor_id)) return false;
  // The generic block applies a fused hard swish in its residual's scale, whose 9-bit
  // constants need a scale of at least 6/255: below it the hard swish stays an activation of
  // its own, in its own scale.
  if (rel.ops.at(tensor_id).is<ir::HSwish>() && std::roundf(6.0F / other_scale) > 255.0F) {
    return false;
  }
  const std::string* accumulators = AccumulatorsOf(rel, tensor_id);
  return accumulators == nullptr || rel.consumers.at(*accumulators).size() <= 1 ||
         !DerivesFrom(rel, other, *accumulators);
}

// Whether the identity chain goes on the right operand. The block over a chain works in its
// other operand's scale, its residual, in nine bits, so the operand of the coarser scale should
// be the residual: a residual of a finer scale saturates the other operand (one whose
// calibrated range was all zeros took it to nothing). The right operand gets the chain when it
// is the finer one and the left one can stand as the residual of the block the merge builds: a
// graph input or a result read elsewhere too, of a kind the merge reads as a residual (a pool,
// an up-sampling, or an activation the merges fuse into a convolution's or a sum's block).
bool ChainOnTheRight(const Relations& rel, const ir::QuantizedAdd& add, float lhs_scale,
                     float rhs_scale) {
  if (add.lhs.id == add.rhs.id || !IsResidual(rel, add.lhs.id)) return false;
  const ir::InternalNodeVariant& lhs = rel.ops.at(add.lhs.id);
  const bool residual_kind =
      lhs.is<ir::Var>() || lhs.is<ir::MaxPool2d>() || lhs.is<ir::Upsampling>() ||
      AccumulatorsOf(rel, add.lhs.id) != nullptr || FollowsAnAddition(rel, add.lhs.id);
  return residual_kind && rhs_scale < lhs_scale;
}

bool IsByte(DataType type) { return type == DataType::UInt8 || type == DataType::Int8; }

// Whether the residual operand `operand` of `add` is read through a chain of its own: the block
// reads its residual's bytes in the type of its result, so a residual of the other byte type
// is, and so are a concatenation (one whose parts the compile does not repack) and a spatial
// padding, which the residual merge takes as no operand.
bool ResidualNeedsAChain(const Relations& rel, const ir::QuantizedAdd& add, const Tensor& operand) {
  const DataType type = add.output.type;
  const bool other_type = operand.type != type && IsByte(type) && IsByte(operand.type);
  const ir::InternalNodeVariant& producer = rel.ops.at(operand.id);
  return other_type || producer.is<ir::Concatenate>() || producer.is<ir::Pad>();
}

// A new identity chain of `operand` into `type`, numbered after the chains of that tensor
// already made.
std::string NextChain(InternalGraph& out, const Tensor& operand, float scale, int zero_point,
                      DataType type, std::map<std::string, int>& chains_per_tensor) {
  return InsertFakeConv(out, operand, scale, zero_point, chains_per_tensor[operand.id]++, type);
}

// Reads the residual operand (`rhs` picks it) through an identity chain into the sum's type
// where ResidualNeedsAChain: the same scale, a zero point moved by 128 for the other type
// (ConvertedZeroPoint), every level kept but the lowest Int8 one over a zero point of 0 or
// more.
void ChainTheResidual(InternalGraph& out, const Relations& rel, ir::QuantizedAdd& add, bool rhs,
                      std::map<std::string, int>& chains_per_tensor) {
  Tensor& operand = rhs ? add.rhs : add.lhs;
  if (!ResidualNeedsAChain(rel, add, operand)) return;
  Tensor& zero_point = rhs ? add.rhs_zero_point : add.lhs_zero_point;
  const DataType type =
      IsByte(add.output.type) && IsByte(operand.type) ? add.output.type : operand.type;
  const float scale =
      GetConstantValue<ir::FloatVecConstant>(rel, rhs ? add.rhs_scale : add.lhs_scale);
  const int zp = GetConstantValue<ir::Int32VecConstant>(rel, zero_point);
  const std::string id = NextChain(out, operand, scale, zp, type, chains_per_tensor);
  if (type != operand.type) {
    zero_point = out.Add<ir::Int32VecConstant>(
        id + "_zp", DataType::Int32, ir::s_one,
        std::vector<std::int32_t>{ConvertedZeroPoint(zp, operand.type, type)});
  }
  operand.id = id;
  operand.type = type;
}

// The largest distance of a level of a byte type from `zero_point`, in steps.
double LevelReach(DataType type, int zero_point) {
  const double lowest = (type == DataType::Int8 ? -128.0 : 0.0) - zero_point;
  return std::max(-lowest, lowest + 255.0);
}

// Whether the block the merge builds over `add`, absorbing its left operand (`left_branch`) or
// its right one, would lose its branch to a residual that is all but nothing beside it. The
// generic block requantises the branch into the residual's step and holds it there in nine bits
// (-256..255 steps) before it adds the residual: a residual that calibration saw only as zeros
// (the quantizer's least step) kept nothing of its branch. Where the residual's whole domain
// lies within one step of the branch's, the block over the residual, with the branch as its
// residual, keeps the branch and loses at most that step; the branch's own domain, which
// reaches 128 of its steps or more, is then 16384 residual steps or more, far past the nine
// bits. The branch can stand as the residual where it is an activation the merges fuse into a
// convolution's block, of the sum's type. A branch merely saturated by a finer residual of a
// live domain is left to the unit.
bool ResidualNegligibleBesideItsBranch(const Relations& rel, const ir::QuantizedAdd& add,
                                       bool left_branch) {
  const Tensor& branch = left_branch ? add.lhs : add.rhs;
  const Tensor& residual = left_branch ? add.rhs : add.lhs;
  if (branch.id == residual.id || !IsByte(branch.type) || !IsByte(residual.type)) return false;
  if (AccumulatorsOf(rel, branch.id) == nullptr || ResidualNeedsAChain(rel, add, branch) ||
      residual.shape.shape.size() < 2) {
    return false;
  }
  const double branch_scale =
      GetConstantValue<ir::FloatVecConstant>(rel, left_branch ? add.lhs_scale : add.rhs_scale);
  const double residual_scale =
      GetConstantValue<ir::FloatVecConstant>(rel, left_branch ? add.rhs_scale : add.lhs_scale);
  const int residual_zp = GetConstantValue<ir::Int32VecConstant>(
      rel, left_branch ? add.rhs_zero_point : add.lhs_zero_point);
  return LevelReach(residual.type, residual_zp) * residual_scale <= branch_scale;
}

// The sum with its operands exchanged: a quantized addition rounds each operand on its own, so
// the order changes nothing but which operand the residual merge sees first.
void SwapOperands(ir::QuantizedAdd& add) {
  std::swap(add.lhs, add.rhs);
  std::swap(add.lhs_scale, add.rhs_scale);
  std::swap(add.lhs_zero_point, add.rhs_zero_point);
}

// The scale in which a sum reads `id`, or 1 where no sum reads it. A Clip keeps its input's
// domain, which the Clip does not name; the residual merge reads the scale of an operand's
// block as the scale of the operand, so the chain of a Clip that a sum reads must be in it.
float ScaleASumReads(const Relations& rel, const std::string& id) {
  const auto readers = rel.consumers.find(id);
  if (readers == rel.consumers.end()) return 1.0F;
  for (const std::string& reader : readers->second) {
    const auto* add = rel.ops.at(reader).get<ir::QuantizedAdd>();
    if (add == nullptr) continue;
    if (add->lhs.id == id) return GetConstantValue<ir::FloatVecConstant>(rel, add->lhs_scale);
    if (add->rhs.id == id) return GetConstantValue<ir::FloatVecConstant>(rel, add->rhs_scale);
  }
  return 1.0F;
}

}  // namespace

ir::InternalModule PassChainLoneActivations(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    InternalGraph& out = result.AddFunction(name);
    const Relations rel(graph);
    bool changed = false;
    std::map<std::string, int> chains_per_tensor;
    // The next free index of a chain over `input`: the residual fix may have chained it already.
    const auto next_index = [&](const Tensor& input) {
      int& index = chains_per_tensor[input.id];
      while (rel.ops.count(std::string(kIdentityChainPrefix) + input.id + "_" +
                           std::to_string(index) + "_out") != 0) {
        ++index;
      }
      return index++;
    };
    // Whether the activation reading `input` (stored bytes) is one no activation merge takes:
    // its producer is no convolution chain (a pool, a concatenation, an upsampling, a graph
    // input, another activation), or the chain's result has other readers, so the merge cannot
    // take the chain with the activation. The residual merge takes a sum's Clip as its
    // follower, not its LeakyReLU, and only where nothing else reads the sum.
    const auto lone = [&](const Tensor& input, bool leaky) {
      if (input.type != DataType::Int8 && input.type != DataType::UInt8) return false;
      const auto producer = rel.ops.find(input.id);
      if (producer == rel.ops.end()) return false;
      const ir::InternalNodeVariant& p = producer->second;
      const auto readers = rel.consumers.find(input.id);
      const bool read_elsewhere = readers != rel.consumers.end() && readers->second.size() > 1;
      if (p.is<ir::QuantizedAdd>()) return leaky || read_elsewhere;
      if (p.is<ir::Cast>() || p.is<ir::Requantize>() || p.is<ir::Clip>()) return read_elsewhere;
      return true;
    };
    for (const ir::InternalNodeVariant& node : graph.operators) {
      if (const auto* clip = node.get<ir::Clip>(); clip != nullptr && lone(clip->input, false)) {
        // One scale and one zero point on both sides of the chain: every level passes unchanged
        // to the chain's clip, which then bounds the same levels the Clip bounded. The zero point
        // is the Clip's lower bound where the unit can hold it (a signed byte), as the activation
        // unit clips a ReLU at its output's zero point: a ReLU of a value in its own domain
        // clips from that domain's zero point, not from level 0. The scale is the one a sum
        // reads the Clip's result in: the residual merge takes the chain into the sum's block
        // and reads its accumulators in that scale (in scale 1 a ReLU of levels 0..255 was
        // 255 units and saturated the sum).
        const long lowest = std::lround(clip->min);
        const int zero_point =
            clip->input.type == clip->output.type && lowest >= -128 && lowest <= 127
                ? static_cast<int>(lowest)
                : 0;
        InsertFakeConv(out, clip->input, ScaleASumReads(rel, clip->output.id), zero_point,
                       next_index(clip->input), clip->output.type);
        auto* chain_clip = out.operators[out.operators.size() - 2].get<ir::Clip>();
        auto* chain_cast = out.operators.back().get<ir::Cast>();
        if (chain_clip == nullptr || chain_cast == nullptr) {
          throw std::logic_error("identity chain of " + clip->output.id + " ends unexpectedly");
        }
        chain_clip->min = clip->min;
        chain_clip->max = clip->max;
        chain_cast->output = clip->output;
        changed = true;
        continue;
      }
      if (const auto* leaky = node.get<ir::LeakyReLU>();
          leaky != nullptr && lone(leaky->input, true)) {
        // The chain in the LeakyReLU's input domain: the merge then takes the chain's input
        // scale and the LeakyReLU's output domain, as for a convolution's LeakyReLU.
        ir::LeakyReLU chained = *leaky;
        const std::string id = InsertFakeConv(
            out, leaky->input, GetConstantValue<ir::FloatVecConstant>(rel, leaky->input_scale),
            GetConstantValue<ir::Int32VecConstant>(rel, leaky->input_zero_point),
            next_index(leaky->input));
        chained.input.id = id;
        out.operators.emplace_back(chained);
        changed = true;
        continue;
      }
      out.operators.push_back(node);
    }
    if (changed) out = TopologicalSort(out);
  }
  return result;
}

ir::InternalModule PassFixResidual(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    InternalGraph& out = result.AddFunction(name);
    const Relations rel(graph);
    std::map<std::string, int> chains_per_tensor;
    for (const ir::InternalNodeVariant& node : graph.operators) {
      const auto* add = node.get<ir::QuantizedAdd>();
      if (add == nullptr) {
        out.operators.push_back(node);
        continue;
      }
      const float lhs_scale = GetConstantValue<ir::FloatVecConstant>(rel, add->lhs_scale);
      const float rhs_scale = GetConstantValue<ir::FloatVecConstant>(rel, add->rhs_scale);
      const bool lhs_mergeable = SafeOperand(rel, add->lhs.id, add->rhs.id, rhs_scale);
      const bool rhs_mergeable = SafeOperand(rel, add->rhs.id, add->lhs.id, lhs_scale);
      // A left activation that is not safe to fuse stays an activation of its own, the residual
      // operand of a block that fuses the right one.
      const bool lhs_residual = IsResidual(rel, add->lhs.id) || AbsorbableOperand(rel, add->lhs.id);
      ir::QuantizedAdd fixed = *add;
      if (lhs_mergeable || (rhs_mergeable && lhs_residual)) {
        if (ResidualNegligibleBesideItsBranch(rel, *add, lhs_mergeable)) {
          // The residual is read through a chain on the left, which the merge absorbs; the
          // branch, on the right, becomes the block's residual.
          if (lhs_mergeable) SwapOperands(fixed);
          const float scale = GetConstantValue<ir::FloatVecConstant>(rel, fixed.lhs_scale);
          const int zero_point = GetConstantValue<ir::Int32VecConstant>(rel, fixed.lhs_zero_point);
          fixed.lhs.id =
              NextChain(out, fixed.lhs, scale, zero_point, fixed.lhs.type, chains_per_tensor);
          out.operators.emplace_back(std::move(fixed));
          continue;
        }
        if (!ResidualNeedsAChain(rel, *add, lhs_mergeable ? add->rhs : add->lhs)) {
          out.operators.push_back(node);
          continue;
        }
        // The merge absorbs the left operand wherever it can, and a chain is an operand it can:
        // a left residual read through one goes on the right.
        if (!lhs_mergeable) SwapOperands(fixed);
        ChainTheResidual(out, rel, fixed, true, chains_per_tensor);
        out.operators.emplace_back(std::move(fixed));
        continue;
      }
      if (ChainOnTheRight(rel, *add, lhs_scale, rhs_scale)) {
        // The left operand is the residual; read through a chain of its own it goes on the
        // right, for the reason above.
        const bool swap = ResidualNeedsAChain(rel, *add, add->lhs);
        if (swap) SwapOperands(fixed);
        const int zero_point = GetConstantValue<ir::Int32VecConstant>(rel, add->rhs_zero_point);
        (swap ? fixed.lhs : fixed.rhs).id =
            NextChain(out, add->rhs, rhs_scale, zero_point, add->rhs.type, chains_per_tensor);
        ChainTheResidual(out, rel, fixed, swap, chains_per_tensor);
        out.operators.emplace_back(std::move(fixed));
        continue;
      }
      const int zero_point = GetConstantValue<ir::Int32VecConstant>(rel, add->lhs_zero_point);
      fixed.lhs.id =
          NextChain(out, add->lhs, lhs_scale, zero_point, add->lhs.type, chains_per_tensor);
      ChainTheResidual(out, rel, fixed, true, chains_per_tensor);
      out.operators.emplace_back(std::move(fixed));
    }
    out = TopologicalSort(out);
  }
  return result;
}

}  // namespace nyra::compile
