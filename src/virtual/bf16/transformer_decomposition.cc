// LayerNorm decomposition and the driver that rewrites transformer layers graph by graph.
#include "virtual/bf16/transformer_decomposition.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "base/user_error.h"
#include "brain_float/brain_float16_math.h"
#include "ir/relations.h"
#include "ir/tensor.h"
#include "virtual/bf16/act_internal_builders.h"
#include "virtual/graph/topo_sort.h"

namespace nyra::compile {
namespace {

using act_internal::Act;
using act_internal::ActWithResidual;

// Hands one node to the append step.
template <typename Node>
void Emit(const AppendNodeFn& append, Node node) {
  append(ir::InternalNodeVariant(std::move(node)));
}

using ir::ActInternal;
using ir::ActInternalOp;
using ir::ActInternalResidualOp;
using ir::DataType;

// Whether the constant `c` is kept: only the bias of a LayerNorm without bias is never read.
bool KeepConstant(const ir::FloatVecConstant& c, const Relations& rel) {
  // The single reader is what makes the decision below sound: with a second one, dropping an
  // unused bias could take a constant away from another node.
  const std::vector<std::string>& readers = rel.consumers.at(c.output.id);
  if (readers.size() != 1) {
    FailCheckValues("rel.consumers.at(n.output.id).size() == 1", readers.size(), 1,
                    "Constants can only have a single consumer");
  }
  const ir::LayerNorm* ln = rel.ops.at(readers.front()).get<ir::LayerNorm>();
  // A constant read as the LayerNorm's weight, or by another kind of node, is kept.
  if (ln == nullptr || ln->bias.id != c.output.id) return true;
  return ln->has_bias;
}

}  // namespace

std::uint16_t LayerNormEpsilonBits() {
  static const brain_float::bf16 eps(1e-5f, true);
  return eps.Raw();
}

// Computes (x - mean) / sqrt(variance + eps) * weight + bias for each row. For the row 1, 2, 3, 6
// (W = 4) the first product gives -3 in every column, centring gives -2, -1, 0, 3, the squares 4,
// 1, 0, 9 and the second product a variance of 3.5; its inverse root, about 0.53, then scales the
// centred row.
void DecomposeLayerNorm(const ir::LayerNorm& n, const AppendNodeFn& append) {
  const ir::Tensor& in = n.input;
  const std::int32_t W = in.shape.UnpackAs<3>(ir::layout::NHW)[2];
  const double minus_inverse = -1.0 / W;
  const float m = static_cast<float>(minus_inverse);
  const float v = static_cast<float>(-minus_inverse);
  const std::string& P = n.output.id;
  // The guard keeps a zero or negative width from turning into a huge unsigned element count; such
  // a width gives an empty constant.
  const std::size_t square = static_cast<std::size_t>(W > 0 ? W : 0) * (W > 0 ? W : 0);
  const DataType bf = DataType::BrainFloat16;
  auto like_in = [&](const char* suffix, DataType type) {
    return ir::Tensor{type, in.shape, P + suffix};
  };

  // Every column of the product with a matrix of -1/W holds minus the row mean.
  const ir::Tensor mean_weight{bf, ir::Shape({W, W}, ir::layout::HW), P + "_mean_weight"};
  Emit(append, ir::FloatVecConstant{std::vector<float>(square, m), mean_weight});
  const ir::Tensor mean_mmul = like_in("_mean_mmul", DataType::Float32);
  Emit(append, ir::MatMul{in, mean_weight, mean_mmul});
  const ir::Tensor mean_sub = like_in("_mean_sub", bf);
  // The product already holds the negated mean, so adding the input as residual subtracts the
  // mean.
  ActInternal centre = ActWithResidual(mean_mmul, in, ActInternalResidualOp::ResidualAdd, mean_sub);
  centre.residual_before_act = true;
  Emit(append, centre);
  const ir::Tensor diff_square = like_in("_mean_diff_square", bf);
  ActInternal square_act = Act(mean_sub, diff_square);
  square_act.op = ActInternalOp::Square;
  square_act.residual_before_act = true;
  // Has the input read from data memory. The centred row is read again as the residual of the
  // "_div" step, which also needs data memory; without the flag ComputeMemoryAllocations would
  // place it in weight memory for this node and the two readers would conflict.
  square_act.spare_flag = true;
  Emit(append, square_act);

  // Variance, the same way, then 1 / sqrt(variance + eps).
  const ir::Tensor variance_weight{bf, ir::Shape({W, W}, ir::layout::HW), P + "_variance_weight"};
  Emit(append, ir::FloatVecConstant{std::vector<float>(square, v), variance_weight});
  const ir::Tensor variance = like_in("_variance", DataType::Float32);
  Emit(append, ir::MatMul{diff_square, variance_weight, variance});
  const ir::Tensor sqrt = like_in("_sqrt", bf);
  ActInternal sqrt_act = Act(variance, sqrt);
  sqrt_act.op = ActInternalOp::Sqrt;
  sqrt_act.has_offset = true;
  // Epsilon goes in before the root, which keeps the inverse finite: a row of equal values has
  // variance 0, a root of about 0.0032 and an inverse of about 316, and its centred zeros stay
  // zero.
  sqrt_act.offset = LayerNormEpsilonBits();
  Emit(append, sqrt_act);
  const ir::Tensor inv = like_in("_inv", bf);
  ActInternal inv_act = Act(sqrt, inv);
  inv_act.op = ActInternalOp::Inv;
  Emit(append, inv_act);
  const ir::Tensor div = like_in("_div", bf);
  // Second use of the centred row, now scaled by the inverse root.
  Emit(append, ActWithResidual(inv, mean_sub, ActInternalResidualOp::ResidualMul, div));

  // Weight and bias are single rows, element c applying to column c of every row.
  const ir::Tensor weighted = n.has_bias ? like_in("_ln_weight", bf) : n.output;
  ActInternal weight_act =
      ActWithResidual(div, n.weight, ActInternalResidualOp::ResidualMul, weighted);
  weight_act.broadcast_type = ActInternal::I1_BCAST_ROW;
  Emit(append, weight_act);
  if (!n.has_bias) return;
  ActInternal bias_act =
      ActWithResidual(weighted, n.bias, ActInternalResidualOp::ResidualAdd, n.output);
  bias_act.broadcast_type = ActInternal::I1_BCAST_ROW;
  Emit(append, bias_act);
}

ir::InternalGraph DecomposeTransformerNodes(const ir::InternalGraph& graph) {
  ir::InternalGraph result;
  // Built from the input graph, because KeepConstant needs the readers as they were before the
  // LayerNorm nodes disappear.
  const Relations rel(graph);
  const AppendNodeFn append = [&result](const ir::InternalNodeVariant& node) {
    result.operators.push_back(node);
  };
  for (const ir::InternalNodeVariant& node : graph.operators) {
    // LOG(FATAL) ends the process, so the branches below only see nodes that hold an operator.
    if (node.empty()) LOG(FATAL) << "Called with Empty Variant!";
    if (const auto* ln = node.get<ir::LayerNorm>()) {
      DecomposeLayerNorm(*ln, append);
    } else if (const auto* attention = node.get<ir::Attention>()) {
      DecomposeAttention(*attention, append);
    } else if (const auto* constant = node.get<ir::FloatVecConstant>()) {
      // An unused bias must go here, since no step of the decomposed chain reads it.
      if (KeepConstant(*constant, rel)) append(node);
    } else {
      append(node);
    }
  }
  return TopologicalSort(result);
}

ir::InternalModule PassDecomposeTransformerNodes(const ir::InternalModule& mod) {
  return ir::GlobalModulePass(mod, DecomposeTransformerNodes);
}

}  // namespace nyra::compile
