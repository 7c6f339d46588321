// Attention as a chain of matrix-path operators.
#include "virtual/bf16/attention_decomposition.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/user_error.h"
#include "ir/tensor.h"
#include "virtual/bf16/act_internal_builders.h"

namespace nyra::compile {
namespace {

using act_internal::Act;
using act_internal::ActWithOp;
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

// Element count of a stacked table; a negative product gives an empty table.
std::size_t TableCount(int n, int rows, int cols) {
  const std::int64_t count = static_cast<std::int64_t>(n) * rows * cols;
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// Builds the tensors of one chain, all named after the Attention's output.
class ChainTensors {
 public:
  explicit ChainTensors(std::string prefix) : prefix_(std::move(prefix)) {}

  ir::Tensor Make(const char* suffix, DataType type, std::vector<std::int32_t> extents,
                  const ir::Layout& layout) const {
    return ir::Tensor{type, ir::Shape(std::move(extents), layout), prefix_ + suffix};
  }

 private:
  std::string prefix_;
};

ir::ConvertMatMulLayout ConvertHeads(const ir::Tensor& input, bool invert, std::int32_t width,
                                     std::int32_t heads, const ir::Tensor& output) {
  ir::ConvertMatMulLayout convert{};
  convert.input = input;
  convert.invert = invert;
  convert.offset = 0;
  convert.width = width;
  convert.num_columns = heads;
  convert.output = output;
  return convert;
}

ir::MatMul Product(const ir::Tensor& input, const ir::Tensor& data, const ir::Tensor& output) {
  return ir::MatMul{input, data, output};
}

// The shape checks of the chain, in their order; nothing is appended before they all pass.
struct AttentionDims {
  std::int32_t B, N, QN, H, D;
};

AttentionDims CheckAttention(const ir::Attention& n) {
  const auto [B, N, E] = n.input_value.shape.Unpack<3>();
  const auto [QB, QN, QE] = n.input_query.shape.Unpack<3>();
  const std::int32_t H = n.num_heads;
  if (H < 1) {
    throw std::runtime_error("Attention '" + n.output.id + "' has num_heads " + std::to_string(H) +
                             "; at least one head is needed");
  }
  if (E % H != 0) FailCheckValues("E % H == 0", E % H, 0, "");
  const std::int32_t D = E / H;
  if (n.constant_query) {
    if (QB != H * B) FailCheckValues("QB == H * B", QB, H * B, "");
    if (QE != D) FailCheckValues("_QE == D", QE, D, "");
  } else {
    if (B != QB) FailCheckValues("B == QB", B, QB, "");
    if (QE != E) FailCheckValues("_QE == E", QE, E, "");
  }
  if (n.slice_value != 0)
    FailCheckValues("n.slice_value == 0", n.slice_value, 0, "Slice not supported");
  if (n.slice_key != 0) FailCheckValues("n.slice_key == 0", n.slice_key, 0, "Slice not supported");
  if (n.slice_query != 0)
    FailCheckValues("n.slice_query == 0", n.slice_query, 0, "Slice not supported");
  return {B, N, QN, H, D};
}

}  // namespace

std::vector<float> Identity(int n, int d) {
  std::vector<float> values(TableCount(n, d, d), 0.0f);
  if (n < 1 || d < 1) return values;
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < d; ++i) {
      values[static_cast<std::size_t>(k) * d * d + static_cast<std::size_t>(i) * d + i] = 1.0f;
    }
  }
  return values;
}

std::vector<float> AttentionMaskValues(int n, int rows, int cols) {
  std::vector<float> values(TableCount(n, rows, cols), 0.0f);
  if (n < 1 || rows < 1) return values;
  const float minus_infinity = -std::numeric_limits<float>::infinity();
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < rows; ++i) {
      for (int j = i + 1; j < cols; ++j) {
        values[(static_cast<std::size_t>(k) * rows + i) * cols + j] = minus_infinity;
      }
    }
  }
  return values;
}

std::vector<float> OwnTokenMaskValues(int n, int rows) {
  std::vector<float> values(TableCount(n, rows, rows), 0.0f);
  if (n < 1 || rows < 1) return values;
  const float minus_infinity = -std::numeric_limits<float>::infinity();
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < rows; ++j) {
        if (j != i) values[(static_cast<std::size_t>(k) * rows + i) * rows + j] = minus_infinity;
      }
    }
  }
  return values;
}

void DecomposeAttention(const ir::Attention& n, const AppendNodeFn& append) {
  const ir::Tensor output = n.output;
  const auto [B, N, QN, H, D] = CheckAttention(n);
  const ChainTensors t(output.id);
  const std::int32_t BH = B * H;
  const auto& NHW = ir::layout::NHW;
  const DataType bf = DataType::BrainFloat16;
  const DataType f32 = DataType::Float32;

  // Heads into batches: [B, L, H*D] becomes [B*H, L, D].
  ir::Tensor q = n.input_query;
  if (!n.constant_query) {
    const ir::Tensor convert_q = t.Make("_convert_q", bf, {BH, QN, D}, NHW);
    Emit(append, ConvertHeads(n.input_query, false, D, H, convert_q));
    q = convert_q;
  }
  const ir::Tensor convert_v = t.Make("_convert_v", bf, {BH, N, D}, NHW);
  Emit(append, ConvertHeads(n.input_value, false, D, H, convert_v));
  const ir::Tensor convert_k = t.Make("_convert_k", bf, {BH, N, D}, NHW);
  Emit(append, ConvertHeads(n.input_key, false, D, H, convert_k));

  // Scores Q x K^T, scaled by 1/sqrt(dim) unless the query comes in as it is to be used.
  const ir::Tensor qk = t.Make("_qk_mmul", f32, {BH, QN, N}, NHW);
  Emit(append, Product(q, convert_k, qk));
  const ir::Tensor scaled = t.Make("_qv_scale", bf, {BH, QN, N}, NHW);
  if (n.constant_query) {
    Emit(append, Act(qk, scaled));
  } else {
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(n.dim)));
    const ir::Tensor scale_val = t.Make("_qv_scale_val", bf, {N}, ir::layout::W);
    Emit(append, ir::FloatVecConstant{std::vector<float>(TableCount(1, 1, N), scale), scale_val});
    ActInternal scale_act =
        ActWithResidual(qk, scale_val, ActInternalResidualOp::ResidualMul, scaled);
    scale_act.broadcast_type = ActInternal::I1_BCAST_ROW;
    Emit(append, scale_act);
  }

  // A batch of one-token sequences reaches the chain as one matrix of rows, one a sequence (the
  // shape standardisation joins them): each row attends to its own token only, which for one
  // token is also what the causal mask keeps.
  const bool joined_tokens =
      !n.constant_query && n.seq_length == 1 && n.query_length == 1 && QN == N && N > 1;
  ir::Tensor scores = scaled;
  if (n.has_mask || joined_tokens) {
    const ir::Tensor mask_val = t.Make("_mask_val", bf, {BH, QN, N}, NHW);
    Emit(append,
         ir::FloatVecConstant{
             joined_tokens ? OwnTokenMaskValues(BH, N) : AttentionMaskValues(BH, QN, N), mask_val});
    const ir::Tensor masked = t.Make("_mask", bf, {BH, QN, N}, NHW);
    Emit(append, ActWithResidual(scaled, mask_val, ActInternalResidualOp::ResidualAdd, masked));
    scores = masked;
  }

  // Softmax over each row: exp(S - rowmax) times the reciprocal of the row sum, the sum taken
  // by a product with an all-ones matrix so that every column holds it.
  const ir::Tensor max_row = t.Make("_sm_max_row", bf, {BH, QN, 1}, NHW);
  Emit(append, ir::MatReduceMax{scores, max_row});
  const ir::Tensor stable = t.Make("_sm_stable", bf, {BH, QN, N}, NHW);
  ActInternal stable_act =
      ActWithResidual(scores, max_row, ActInternalResidualOp::ResidualSub, stable);
  stable_act.residual_before_act = true;
  stable_act.broadcast_type = ActInternal::I1_BCAST_COL;
  Emit(append, stable_act);
  const ir::Tensor exp = t.Make("_sm_exp", bf, {BH, QN, N}, NHW);
  Emit(append, ActWithOp(stable, ActInternalOp::Exp, exp));
  const ir::Tensor sum_val = t.Make("_sm_sum_val", bf, {N, N}, ir::layout::HW);
  Emit(append, ir::FloatVecConstant{std::vector<float>(TableCount(1, N, N), 1.0f), sum_val});
  const ir::Tensor sum = t.Make("_sm_sum", f32, {BH, QN, N}, NHW);
  Emit(append, Product(exp, sum_val, sum));
  const ir::Tensor sum_inv = t.Make("_sm_sum_inv", bf, {BH, QN, N}, NHW);
  Emit(append, ActWithOp(sum, ActInternalOp::Inv, sum_inv));
  const ir::Tensor softmax = t.Make("_sm", bf, {BH, QN, N}, NHW);
  Emit(append, ActWithResidual(sum_inv, exp, ActInternalResidualOp::ResidualMul, softmax));

  // V transposed per head through an identity product, so that softmax x V takes the
  // input x data^T form of MatMul.
  const ir::Tensor identity = t.Make("_v_trans_val_mm", bf, {BH, D, D}, NHW);
  Emit(append, ir::FloatVecConstant{Identity(BH, D), identity});
  const ir::Tensor v_trans_mm = t.Make("_v_trans_mm", f32, {BH, D, N}, NHW);
  Emit(append, Product(identity, convert_v, v_trans_mm));
  const ir::Tensor v_trans = t.Make("_v_trans", bf, {BH, D, N}, NHW);
  Emit(append, Act(v_trans_mm, v_trans));
  const ir::Tensor attn_mm = t.Make("_attn_mm", f32, {BH, QN, D}, NHW);
  Emit(append, Product(softmax, v_trans, attn_mm));
  const ir::Tensor attn = t.Make("_attn", bf, {BH, QN, D}, NHW);
  Emit(append, Act(attn_mm, attn));

  // Batches back into heads, into the Attention's own tensor.
  Emit(append, ConvertHeads(attn, true, D, H, output));
}

}  // namespace nyra::compile
