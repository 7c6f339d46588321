// Evaluation of the bf16 layer normalisation, attention and matrix activation block.
#include "interpreter/interpreter_op_bf16_transformer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "base/user_error.h"
#include "brain_float/brain_float16_math.h"
#include "brain_float/brain_float16_nn.h"
#include "brain_float/pwla.h"
#include "interpreter/execute_util.h"
#include "interpreter/fp_ops_internal.h"
#include "interpreter/interpreter_op_bf16.h"
#include "ir/ir_printer.h"

namespace nyra::execute::interpreter {
namespace {

using brain_float::bf16;

// A zero or negative size counts as no elements; cast directly to unsigned, a negative one would
// turn into a huge loop bound.
std::uint64_t Count(const ir::Tensor& tensor) {
  return tensor.shape.size > 0 ? static_cast<std::uint64_t>(tensor.shape.size) : 0;
}

// Rows of a mean over the last letter-found W extent, as brain_float::Mean writes them.
std::size_t MeanRows(const ir::Shape& shape) {
  const auto extents = shape.UnpackAs<4>(ir::layout::NCHW);
  // The first factor is widened so that the whole product is computed in 64 bits instead of
  // overflowing int.
  const std::int64_t rows = std::int64_t{extents[0]} * extents[1] * extents[2];
  return static_cast<std::size_t>(std::max<std::int64_t>(rows, 0));
}

// The running value x is always the left operand, which matters for ResidualSub: x = 5 and r = 2
// give 3, not -3.
bf16 ResidualStep(ir::ActInternalResidualOp op, bf16 x, bf16 r) {
  switch (op) {
    case ir::ActInternalResidualOp::None:
      return x;
    case ir::ActInternalResidualOp::ResidualAdd:
      return x + r;
    case ir::ActInternalResidualOp::ResidualMul:
      return x * r;
    case ir::ActInternalResidualOp::ResidualSub:
      return x - r;
  }
  // Reached only by a value outside the enumerators, which then leaves x unchanged.
  return x;
}

// None returns x untouched, so the caller can run this step unconditionally for every element.
bf16 ElementOp(ir::ActInternalOp op, bf16 x) {
  switch (op) {
    case ir::ActInternalOp::None:
      return x;
    case ir::ActInternalOp::Exp:
      return brain_float::exp(x);
    case ir::ActInternalOp::Sqrt:
      return brain_float::sqrt(x);
    case ir::ActInternalOp::Inv:
      return brain_float::inv(x);
    case ir::ActInternalOp::Square:
      return x * x;
  }
  return x;
}

// The matrix block's approximation table; the fused blocks' LeakyReLU and HardTanh have none here.
std::optional<brain_float::PwLaBase> ApproximationTable(ir::ActApproxBf16Type type) {
  switch (type) {
    case ir::ActApproxBf16Type::None:
    case ir::ActApproxBf16Type::ReLU:
    case ir::ActApproxBf16Type::SiLU:
    case ir::ActApproxBf16Type::GELU:
    case ir::ActApproxBf16Type::Sigmoid:
      return FusedActivationTable(type, 0.0, 0.0, 0.0);
    case ir::ActApproxBf16Type::LeakyReLU:
    case ir::ActApproxBf16Type::HardSigmoid:
    case ir::ActApproxBf16Type::HardSwish:
    case ir::ActApproxBf16Type::HardTanh:
      break;
  }
  // The four enumerators that break out of the switch and any value outside it end here. FailCheck
  // must not return, because no table follows it.
  std::ostringstream message;
  message << "Activation type " << type << " is not currently supported.";
  FailCheck("false", message.str());
}

}  // namespace

LayerNormBf16Impl::LayerNormBf16Impl(const ir::LayerNorm& node, const compile::Relations& relations,
                                     BufferMap& buffers, const Arch& arch,
                                     const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  fp_internal::CheckLayerNormBuffers(node);
}

// Works in passes over whole buffers: row means, centred values, their squares, row variances, row
// deviations, then the scaled output. Each pass stores bf16, so every intermediate is rounded
// before the next one reads it.
void LayerNormBf16Impl::Evaluate() {
  const ir::LayerNorm& n = *node_;
  CHECK_EQ(n.input.shape.rank, 3) << "Input must be 3D";
  CHECK_EQ(n.output.shape.rank, 3) << "Output must be 3D";
  CHECK_EQ(n.weight.shape.rank, 1) << "Weight must be 1D";
  CHECK_EQ(n.bias.shape.rank, 1) << "Bias must be 1D";
  // The final loop writes as many output elements as the input has, so unequal sizes would run
  // past the output or leave part of it unwritten.
  CHECK_EQ(n.input.shape.size, n.output.shape.size) << "Input and output must have the same size";
  const std::int64_t D = n.input.shape.at(2);
  const std::uint64_t count = Count(n.input);
  // Must come before the divisions by D below; an empty tensor leaves the output untouched.
  if (count == 0 || D < 1) return;
  const bf16* x = GetChecked<const bf16>(n.input, bufs);
  const bf16* weight = GetChecked<const bf16>(n.weight, bufs);
  const bf16* bias = n.has_bias ? GetChecked<const bf16>(n.bias, bufs) : nullptr;
  // Mean writes one value per row it finds by letter; rows of the last extent are read here.
  const std::size_t rows = std::max(
      MeanRows(n.input.shape), static_cast<std::size_t>(count / static_cast<std::uint64_t>(D)));
  // An input of 2 x 3 x 4 has count 24 and D 4, so at least 6 entries; the last element, 23, reads
  // entry 23 / 4 = 5.
  std::vector<bf16> mean(rows);
  brain_float::Mean(mean.data(), x, n.input.shape);
  std::vector<bf16> centred(count);
  const bf16* mean_data = mean.data();
  // The lambda captures raw pointers by value, not the vectors, so the vectors have to stay alive
  // and unresized until the loop ends.
  ForEachOutputElement(centred.data(), count, [=](std::uint64_t i) {
    return x[i] - mean_data[static_cast<std::int64_t>(i) / D];
  });
  const bf16* c = centred.data();
  std::vector<bf16> squares(count);
  ForEachOutputElement(squares.data(), count, [=](std::uint64_t i) { return c[i] * c[i]; });
  std::vector<bf16> variance(rows);
  // The mean of the squared centred values is the variance over the full row length, without the D
  // - 1 correction.
  brain_float::Mean(variance.data(), squares.data(), n.input.shape);
  // Added under the square root so that a constant row, whose variance is 0, still has a nonzero
  // divisor; its centred values are 0 and the result is just the bias, or 0 without one.
  const bf16 eps(1.0e-5f, true);
  std::vector<bf16> deviation(rows);
  for (std::size_t r = 0; r < rows; ++r) deviation[r] = brain_float::sqrt(variance[r] + eps);
  const bf16* sd = deviation.data();
  const bool has_bias = n.has_bias;
  ForEachOutputElement(static_cast<bf16*>(output_data_), count, [=](std::uint64_t i) {
    const std::int64_t index = static_cast<std::int64_t>(i);
    const std::int64_t d = index % D;
    // Division, scaling and bias are three separate bf16 operations, and fusing or reordering them
    // could change the rounding. For example, c = 2, sd = 0.5, weight 3 and bias 1 give 4, then
    // 12, then 13. Weight and bias are indexed by column and shared by all rows.
    bf16 y = c[i] / sd[index / D];
    y = y * weight[d];
    if (has_bias) y = y + bias[d];
    return y;
  });
}

AttentionBf16Impl::AttentionBf16Impl(const ir::Attention& node, const compile::Relations& relations,
                                     BufferMap& buffers, const Arch& arch,
                                     const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  fp_internal::CheckAttentionBuffers(node);
}

// Splits the operands into one matrix per batch and head, multiplies queries by keys, scales and
// masks the scores, applies softmax per row, multiplies by the values and interleaves the heads
// again. All BH = B * H matrices go through the same batched product.
void AttentionBf16Impl::Evaluate() {
  const ir::Attention& n = *node_;
  fp_internal::CheckAttentionOperands(n, ir::DataType::BrainFloat16);
  const std::int64_t D = n.dim;
  const std::int64_t H = n.num_heads;
  // E is the width of all heads side by side: 2 heads of D = 4 give rows of 8.
  const std::int64_t E = H * D;
  const std::int64_t QL = n.query_length;
  const std::int64_t SL = n.seq_length;
  const std::int64_t B = n.output.shape.rank == 3 ? n.output.shape.at(0) : 1;
  const std::int64_t BH = B * H;
  // Also protects the divisions by B * SL and B * QL below from a zero B or QL.
  if (B * QL * E == 0) return;  // nothing to write (binding refused keys without rows)
  const bf16* key = GetChecked<const bf16>(n.input_key, bufs);
  const bf16* value = GetChecked<const bf16>(n.input_value, bufs);
  const bf16* query = GetChecked<const bf16>(n.input_query, bufs);
  // Row strides come from the element counts, not from E, so an operand may hold several slices
  // per row. With B = 1, SL = 5 and 120 elements, kw is 24; for E = 8 that is three slices, and
  // slice_key 1 starts at column 8.
  const std::int64_t kw = static_cast<std::int64_t>(Count(n.input_key)) / (B * SL);
  const std::int64_t vw = static_cast<std::int64_t>(Count(n.input_value)) / (B * SL);
  const std::int64_t qw = static_cast<std::int64_t>(Count(n.input_query)) / (B * QL);

  // Per head: keys and queries as rows of D, values transposed (D rows of SL).
  std::vector<bf16> kh(static_cast<std::size_t>(BH * SL * D));
  // The product reads its second operand as rows as wide as those of the first, so the values are
  // stored with SL as the inner extent to match the score rows.
  std::vector<bf16> vt(static_cast<std::size_t>(BH * D * SL));
  std::vector<bf16> qh(static_cast<std::size_t>(BH * QL * D));
  const std::int64_t key_offset = std::int64_t{n.slice_key} * E;
  const std::int64_t value_offset = std::int64_t{n.slice_value} * E;
  const std::int64_t query_offset = std::int64_t{n.slice_query} * E;
  for (std::int64_t b = 0; b < B; ++b) {
    for (std::int64_t h = 0; h < H; ++h) {
      const std::int64_t bh = b * H + h;
      for (std::int64_t s = 0; s < SL; ++s) {
        // With kw = 24, E = 8, D = 4 and slice_key 1, row s = 2 of head 1 in batch 0 starts at 2 *
        // 24 + 8 + 4 = 60.
        const bf16* key_row = key + (b * SL + s) * kw + key_offset + h * D;
        const bf16* value_row = value + (b * SL + s) * vw + value_offset + h * D;
        for (std::int64_t d = 0; d < D; ++d) {
          kh[static_cast<std::size_t>((bh * SL + s) * D + d)] = key_row[d];
          vt[static_cast<std::size_t>((bh * D + d) * SL + s)] = value_row[d];
        }
      }
      // A constant query is not cut out of wider rows here; it is copied in one piece after the
      // loops.
      if (n.constant_query) continue;
      for (std::int64_t q = 0; q < QL; ++q) {
        const bf16* query_row = query + (b * QL + q) * qw + query_offset + h * D;
        std::copy(query_row, query_row + D, qh.begin() + (bh * QL + q) * D);
      }
    }
  }
  // The constant query must already be ordered by batch and head, then query row, then D, since it
  // is taken without slicing or reordering.
  if (n.constant_query) std::copy(query, query + BH * QL * D, qh.begin());

  const int bh_count = static_cast<int>(BH);
  const int ql = static_cast<int>(QL);
  const int sl = static_cast<int>(SL);
  const int dim = static_cast<int>(D);
  const ir::Padding no_padding{0, 0, 0, 0};
  const ir::Strides unit_strides{1, 1};
  std::vector<float> scores(static_cast<std::size_t>(BH * QL * SL));
  brain_float::BatchMatMul(scores.data(), qh.data(), kh.data(), bh_count, bh_count, bh_count, ql,
                           dim, sl, dim, ql, sl, {}, no_padding, unit_strides);
  std::vector<bf16> s(scores.size());
  const float* score_data = scores.data();
  const bool scaled = !n.constant_query;
  // The factor 1 / sqrt(D) is itself a bf16 value, for example 0.125 for D = 64. Constant queries
  // skip the scaling.
  const bf16 scale(1.0f / std::sqrt(static_cast<float>(D)), true);
  ForEachOutputElement(s.data(), s.size(), [=](std::uint64_t i) {
    // The float32 sum becomes bf16 before it is multiplied, so scaling in float32 first could
    // round differently.
    const bf16 v(score_data[i], true);
    return scaled ? v * scale : v;
  });
  // Causal mask: a query position may see itself and earlier positions. It has to run before the
  // softmax, where a score of minus infinity gets weight 0.
  if (n.has_mask) {
    CHECK_EQ(QL, SL) << "Assymetric mask not supported";
    for (std::int64_t row = 0; row < BH * QL; ++row) {
      bf16* r = s.data() + row * SL;
      // The modulo restarts the diagonal for every head's matrix. With QL = SL = 3, row 4 is
      // position 1 of the second matrix, so only column 2 is masked; position 2 masks nothing.
      for (std::int64_t col = row % QL + 1; col < SL; ++col) {
        r[col] = r[col] + brain_float::BF16_MINUS_INFINITY;
      }
    }
  }
  // Every row's softmax is its own sequence of operations.
  bf16* s_data = s.data();
  const std::int64_t softmax_rows = BH * QL;
  // Rows occupy disjoint ranges of s and are overwritten in place, so they can run in any order.
  // The threshold is compared with the number of elements, not rows.
  NYRA_EXECUTE_PARALLEL_FOR_IF(softmax_rows * SL >= kParallelWalkThreshold)
  for (std::int64_t row = 0; row < softmax_rows; ++row) {
    brain_float::Softmax(s_data + row * SL, static_cast<std::uint64_t>(SL));
  }
  std::vector<float> o(static_cast<std::size_t>(BH * QL * D));
  brain_float::BatchMatMul(o.data(), s.data(), vt.data(), bh_count, bh_count, bh_count, ql, sl, dim,
                           sl, ql, dim, {}, no_padding, unit_strides);
  const float* o_data = o.data();
  // Puts the heads back side by side. With B = 1, H = 2, D = 4 and QL = 3, output element 13 has e
  // = 5, q = 1, head 1 and d = 1, and reads o[(1 * 3 + 1) * 4 + 1] = o[17].
  ForEachOutputElement(static_cast<bf16*>(output_data_), static_cast<std::uint64_t>(B * QL * E),
                       [=](std::uint64_t i) {
                         const std::int64_t idx = static_cast<std::int64_t>(i);
                         const std::int64_t e = idx % E;
                         const std::int64_t q = idx / E % QL;
                         const std::int64_t b = idx / (E * QL);
                         const std::int64_t head = e / D;
                         const std::int64_t d = e % D;
                         return bf16(o_data[((b * H + head) * QL + q) * D + d], true);
                       });
}

ActInternalImpl::ActInternalImpl(const ir::ActInternal& node, const compile::Relations& relations,
                                 BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Without a residual, or with an empty input, no residual element is read, so there is nothing
  // to check.
  if (!node.has_residual || node.input.shape.size <= 0) return;
  // Residual element j of element i: i mod size (row broadcast), i / W (column broadcast), i.
  std::int64_t needed = node.input.shape.size;
  if (node.broadcast_type & ir::ActInternal::I1_BCAST_ROW) {
    // The index is taken modulo the residual's size, so any nonempty residual fits, while an empty
    // one would mean a division by zero. Row broadcast is tested first here and in the evaluation,
    // so it wins if both flags are set.
    needed = 1;
  } else if (node.broadcast_type & ir::ActInternal::I1_BCAST_COL) {
    try {
      const std::int64_t W = node.input.shape.UnpackAs<3>(ir::layout::NHW)[2];
      // Rounded up to cover the last index: 10 elements with W = 4 need 3 values, as element 9
      // reads 9 / 4 = 2.
      needed = W > 0 ? (node.input.shape.size + W - 1) / W : 0;
    } catch (const std::runtime_error&) {
      return;  // the evaluation raises the same unpack error
    }
  }
  fp_internal::RequireElements("ActInternal", node.output.id, node.residual, needed);
}

// Validates types, layouts and flags first, then runs one fixed sequence per element: residual (if
// before), offset, element operation, approximation table, residual (if after).
void ActInternalImpl::Evaluate() {
  const ir::ActInternal& n = *node_;
  CHECK_EQ(n.input.shape.size, n.output.shape.size);
  CHECK(n.output.type == ir::DataType::BrainFloat16) << "Output type must be BrainFloat16";
  CHECK((n.broadcast_type & ir::ActInternal::I0_BCAST_ROW) == 0 &&
        (n.broadcast_type & ir::ActInternal::I0_BCAST_COL) == 0)
      << "Input0 broadcasting is not supported at the moment";
  const bool row_broadcast = (n.broadcast_type & ir::ActInternal::I1_BCAST_ROW) != 0;
  const bool col_broadcast = (n.broadcast_type & ir::ActInternal::I1_BCAST_COL) != 0;
  if (n.has_residual) {
    CHECK(n.residual.type == ir::DataType::BrainFloat16) << "Residual input must be BrainFloat16";
    if (row_broadcast) {
      CHECK(n.residual.shape.layout == ir::layout::W)
          << "If rhs layout is W, i1 bcast row should be active";
    } else {
      if (!(n.residual.shape.layout == ir::layout::NHW)) {
        LOG(FATAL) << n.output.id << " Unhandled rhs layout: " << n.residual.shape.layout.AsStr();
      }
      if (col_broadcast) {
        CHECK_EQ(n.residual.shape.DimOf('W'), 1) << "Single col matrix expected";
      } else if (!(n.residual.shape.layout == n.input.shape.layout)) {
        LOG(FATAL) << "Check failed: n.residual.shape.layout == n.input.shape.layout ("
                   << n.residual.shape.layout.AsStr() << " vs. " << n.input.shape.layout.AsStr()
                   << ") lhs and rhs must have the same layout";
      }
    }
  }
  // The two would otherwise both apply, one after the other, to the same element.
  if (n.op != ir::ActInternalOp::None && n.approx_op != ir::ActApproxBf16Type::None) {
    FailCheck("!(n.op != ir::ActInternalOp::None && n.approx_op != ir::ActApproxBf16Type::None)",
              "Can't have Op and approx enabled at the same time");
  }
  const std::uint64_t count = Count(n.input);
  const void* input = GetChecked<const void>(n.input, bufs);
  const bool float_input = n.input.type == ir::DataType::Float32;
  if (!float_input && n.input.type != ir::DataType::BrainFloat16) LOG(FATAL) << "Unsupported type";
  // Unpacked before the empty check, so a shape that cannot be read as NHW raises an error even
  // when it has no elements.
  const std::int64_t W = n.input.shape.UnpackAs<3>(ir::layout::NHW)[2];
  if (count == 0) return;
  // Unsupported approximations are reported with the first element.
  const std::optional<brain_float::PwLaBase> table = ApproximationTable(n.approx_op);
  const bf16* residual = n.has_residual ? GetChecked<const bf16>(n.residual, bufs) : nullptr;
  const std::int64_t residual_size = n.residual.shape.size;
  const ir::ActInternalResidualOp residual_op = n.residual_op;
  const ir::ActInternalOp op = n.op;
  // At most one of before and after is true, so the residual is applied no more than once.
  const bool before = n.has_residual && n.residual_before_act;
  const bool after = n.has_residual && !n.residual_before_act;
  const bool has_offset = n.has_offset;
  // The node holds the offset as a raw bf16 bit pattern, so converting it as a number would give a
  // different value.
  const bf16 offset = bf16::FromRaw(n.offset);
  const brain_float::PwLaBase* approximation = table.has_value() ? &*table : nullptr;
  ForEachOutputElement(static_cast<bf16*>(output_data_), count, [=](std::uint64_t i) {
    const std::int64_t index = static_cast<std::int64_t>(i);
    bf16 x = float_input ? bf16(static_cast<const float*>(input)[i], true)
                         : static_cast<const bf16*>(input)[i];
    bf16 r;
    if (residual != nullptr) {
      // For index 9, a row residual of size 4 supplies element 1, and a column residual with W = 4
      // supplies element 2, one value per matrix row across all batches.
      const std::int64_t j = row_broadcast   ? index % residual_size
                             : col_broadcast ? index / W
                                             : index;
      r = residual[j];
    }
    // The position of the residual changes the result. With x = 2, r = 3, ResidualMul, offset 1
    // and Square, applying it before gives (2 * 3 + 1) squared = 49, and after gives (2 + 1)
    // squared * 3 = 27.
    if (before) x = ResidualStep(residual_op, x, r);
    if (has_offset) x = x + offset;
    x = ElementOp(op, x);
    if (approximation != nullptr) x = (*approximation)(x);
    if (after) x = ResidualStep(residual_op, x, r);
    return x;
  });
}

}  // namespace nyra::execute::interpreter
