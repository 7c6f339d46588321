// The bf16 layer normalisation, attention and matrix activation block against the same step
// sequences composed here from the nyra::brain_float operations, on random inputs; their worked
// cases and check texts; and results that do not depend on the thread count.
#include "interpreter/interpreter_op_bf16_transformer.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bf16_graph_runner.h"
#include "brain_float/brain_float16_nn.h"
#include "brain_float/pwla.h"

namespace nyra::execute::interpreter {
namespace {

using brain_float::bf16;
using testing::Bf16GraphRunner;
using testing::DataType;
using testing::RandomBf16;
using testing::RandomFloats;
using testing::Raw;
using testing::T;
using testing::TL;

// Layouts matter beyond shape here: the activation block refuses a residual laid out as HW, and
// row broadcast expects a residual laid out as W, so tensors below are given their layout
// explicitly.
const ir::Layout kNHW{'N', 'H', 'W'};
const ir::Layout kW{'W'};

// ---- Layer normalisation ----

std::vector<bf16> ReferenceLayerNorm(const std::vector<bf16>& x, const ir::Shape& shape,
                                     const std::vector<bf16>& weight,
                                     const std::vector<bf16>* bias) {
  // The last extent is the row length, so {2, 3, 48} with 288 elements gives 288 / 48 = 6 rows,
  // each with its own mean and variance.
  const std::size_t d_count = static_cast<std::size_t>(shape.shape[2]);
  const std::size_t rows = x.size() / d_count;
  std::vector<bf16> mean(rows);
  brain_float::Mean(mean.data(), x.data(), shape);
  std::vector<bf16> c(x.size());
  std::vector<bf16> q(x.size());
  // Element i belongs to row i / d_count and column i % d_count; with rows of 48, element 50 uses
  // mean[1] and later weight[2]. The centred value is kept in c because both the square and the
  // final quotient need it.
  for (std::size_t i = 0; i < x.size(); ++i) {
    c[i] = x[i] - mean[i / d_count];
    q[i] = c[i] * c[i];
  }
  // The variance is the mean of the squared centred values, taken with the same bf16 Mean as above
  // so that its rounding is part of the expected result.
  std::vector<bf16> var(rows);
  brain_float::Mean(var.data(), q.data(), shape);
  std::vector<bf16> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The epsilon is added to the variance before the root. For a row of equal values the variance
    // is 0, and this keeps the divisor above zero, so 0 / sd gives 0 and not NaN.
    const bf16 sd = brain_float::sqrt(var[i / d_count] + bf16(1.0e-5f, true));
    // Quotient, weight and bias are applied as separate bf16 steps. Merging or reordering them
    // could change the last bit, and the test compares bit patterns.
    bf16 v = c[i] / sd;
    v = v * weight[i % d_count];
    if (bias != nullptr) v = v + (*bias)[i % d_count];
    y[i] = v;
  }
  return y;
}

// Runs the same input with and without bias and demands the exact bits of the reference, then
// looks at the constant row on its own, where the result is known without the reference.
TEST(LayerNormBf16, IsTheComposedSequence) {
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {2, 3, 48}, kNHW);
  const ir::Tensor weight = TL("w", DataType::BrainFloat16, {48}, kW);
  const ir::Tensor bias = TL("b", DataType::BrainFloat16, {48}, kW);
  std::vector<bf16> x = RandomBf16(288, 31, -4.0f, 4.0f);
  // One row of equal values: its centred values are all zero, so it yields the bias.
  for (int i = 48; i < 96; ++i) x[i] = bf16(1.5f, true);
  const std::vector<bf16> w = RandomBf16(48, 32);
  const std::vector<bf16> b = RandomBf16(48, 33);
  for (const bool has_bias : {true, false}) {
    const ir::Tensor out =
        TL(has_bias ? "with" : "without", DataType::BrainFloat16, {2, 3, 48}, kNHW);
    Bf16GraphRunner run;
    // The bias is supplied in both passes, so in the second one has_bias alone decides that it is
    // not added.
    run.Input(in, x).Input(weight, w).Input(bias, b);
    run.Node(ir::LayerNorm{in, weight, bias, has_bias, out});
    const std::vector<bf16> got = run.Run(out);
    EXPECT_EQ(Raw(got), Raw(ReferenceLayerNorm(x, in.shape, w, has_bias ? &b : nullptr)));
    // Zero times the weight keeps the weight's sign: compare values, not patterns.
    const std::vector<float> flat_row(got.begin() + 48, got.begin() + 96);
    EXPECT_EQ(flat_row, has_bias ? std::vector<float>(b.begin(), b.end()) : std::vector<float>(48))
        << has_bias;
  }
}

// The weight has 3 entries for rows of 4. It also stands in the bias position, but has_bias is
// false, so the weight is what must cause the refusal, and it must come at Bind, before anything
// is evaluated.
TEST(LayerNormBf16, ShortWeightIsRefusedWhenBound) {
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {1, 2, 4}, kNHW);
  const ir::Tensor weight = TL("w", DataType::BrainFloat16, {3}, kW);
  Bf16GraphRunner run;
  run.Input(in, std::vector<float>(8, 1.0f)).Input(weight, {1.0f, 1.0f, 1.0f});
  run.Node(
      ir::LayerNorm{in, weight, weight, false, TL("ln", DataType::BrainFloat16, {1, 2, 4}, kNHW)});
  EXPECT_THROW(run.Bind(), std::runtime_error);
}

// ---- Attention ----

struct AttentionCase {
  // Used as the suffix of the generated test name, so parameterised cases need distinct,
  // alphanumeric names. Cases built directly inside a test leave it empty.
  std::string name;
  std::int32_t batch;  // 0: a rank-2 output (batch 1)
  // dim is the width of one head. A full slice is E = heads * dim wide, which is also the width of
  // an output row.
  std::int32_t heads, dim, seq, queries;
  std::int32_t key_slices, value_slices, query_slices;  // E-wide slices per row
  // Zero-based index of the slice read from each row; it must stay below the matching slice count
  // above, or the node reads past its rows.
  std::int32_t slice_key, slice_value, slice_query;
  // A mask needs queries == seq. A constant query is read as one block per batch and head, ignores
  // slice_query and leaves the scores unscaled.
  bool mask, constant_query;
};

// Lets gtest name the case in a failure message in place of dumping the bytes of the struct.
void PrintTo(const AttentionCase& c, std::ostream* os) { *os << c.name; }

// The attention of the case, composed per head from the bf16 matrix product, rounding, scale,
// mask and softmax.
std::vector<bf16> ReferenceAttention(const AttentionCase& c, const std::vector<bf16>& key,
                                     const std::vector<bf16>& value,
                                     const std::vector<bf16>& query) {
  const int B = c.batch == 0 ? 1 : c.batch;
  const int H = c.heads, D = c.dim, SL = c.seq, QL = c.queries, E = H * D;
  // Row widths of the packed inputs, which may differ from one another. In the Slices case E is 2
  // * 64 = 128, so key rows are 256 wide, value rows 128 and query rows 384.
  const int kw = c.key_slices * E, vw = c.value_slices * E, qw = c.query_slices * E;
  const bf16 scale(1.0f / std::sqrt(static_cast<float>(D)), true);
  std::vector<bf16> out(static_cast<std::size_t>(B) * QL * E);
  for (int b = 0; b < B; ++b) {
    for (int h = 0; h < H; ++h) {
      // The matrix product takes its second operand with one row per output column. Keys therefore
      // stay as seq x dim, while values are stored transposed as dim x seq.
      std::vector<bf16> k(SL * D), vt(D * SL), q(QL * D);
      for (int s = 0; s < SL; ++s) {
        for (int d = 0; d < D; ++d) {
          // The offset is built from row, slice, head and element. In the Slices case b=1, s=2,
          // h=1, d=3 reads key[(1*5 + 2)*256 + 1*128 + 1*64 + 3] = key[1987].
          k[s * D + d] = key[(b * SL + s) * kw + c.slice_key * E + h * D + d];
          vt[d * SL + s] = value[(b * SL + s) * vw + c.slice_value * E + h * D + d];
        }
      }
      for (int i = 0; i < QL; ++i) {
        for (int d = 0; d < D; ++d) {
          // A constant query holds consecutive queries x dim blocks, one for each batch and head.
          // In the ConstantQuery case b=1, h=0, i=2, d=5 reads element ((1*2 + 0)*3 + 2)*16 + 5 =
          // 133.
          q[i * D + d] = c.constant_query
                             ? query[((b * H + h) * QL + i) * D + d]
                             : query[(b * QL + i) * qw + c.slice_query * E + h * D + d];
        }
      }
      // The product accumulates into float; the scores become bf16 only in the loop below.
      // Rounding has to come before scaling to reproduce the operator's bits.
      std::vector<float> scores(QL * SL);
      brain_float::MatMul(scores.data(), q.data(), k.data(), QL, D, SL, D, QL, SL, ir::Padding{},
                          ir::Strides{1, 1});
      std::vector<bf16> s(QL * SL);
      // i / SL is the query and i % SL the key. With SL = 6, i = 8 is query 1 against key 2, which
      // the mask blocks because 2 > 1; i = 7 is query 1 against key 1 and stays.
      for (int i = 0; i < QL * SL; ++i) {
        s[i] = bf16(scores[i], true);
        if (!c.constant_query) s[i] = s[i] * scale;
        // Adding minus infinity to a finite score leaves minus infinity, which the softmax turns
        // into a weight of zero. It must happen before the softmax so that the remaining weights
        // still sum to about one.
        if (c.mask && i % SL > i / SL) s[i] = s[i] + brain_float::BF16_MINUS_INFINITY;
      }
      // The softmax runs in place over one query's scores at a time, so each query gets its own
      // distribution over the keys.
      for (int i = 0; i < QL; ++i) brain_float::Softmax(s.data() + i * SL, SL);
      std::vector<float> o(QL * D);
      brain_float::MatMul(o.data(), s.data(), vt.data(), QL, SL, D, SL, QL, D, ir::Padding{},
                          ir::Strides{1, 1});
      for (int i = 0; i < QL; ++i) {
        // Head h fills columns h*D to h*D + D-1 of each output row, so the heads end up side by
        // side, E wide.
        for (int d = 0; d < D; ++d) out[(b * QL + i) * E + h * D + d] = bf16(o[i * D + d], true);
      }
    }
  }
  return out;
}

struct AttentionGraph {
  // Holds shapes and parameters, while the vectors below hold the data. Tests can alter either one
  // after MakeAttention and before RunAttention.
  ir::Attention node;
  std::vector<bf16> key, value, query;
};

// Builds the node and random inputs sized from its tensors. The data depends only on the case and
// the seed, so calling it again with the same arguments restores an altered graph.
AttentionGraph MakeAttention(const AttentionCase& c, unsigned seed) {
  const int B = c.batch == 0 ? 1 : c.batch;
  const int E = c.heads * c.dim;
  AttentionGraph g;
  ir::Attention& n = g.node;
  n.input_key = TL("key", DataType::BrainFloat16, {B, c.seq, c.key_slices * E}, kNHW);
  n.input_value = TL("value", DataType::BrainFloat16, {B, c.seq, c.value_slices * E}, kNHW);
  // A constant query keeps this shape too. With one slice, B * queries * heads * dim elements are
  // exactly what the block-wise reading needs, so query_slices must be at least 1.
  n.input_query = TL("query", DataType::BrainFloat16, {B, c.queries, c.query_slices * E}, kNHW);
  n.dim = c.dim;
  n.num_heads = c.heads;
  n.seq_length = c.seq;
  n.query_length = c.queries;
  n.slice_key = c.slice_key;
  n.slice_value = c.slice_value;
  n.slice_query = c.slice_query;
  n.has_mask = c.mask;
  n.constant_query = c.constant_query;
  // Batch 0 asks for an output without a batch extent; the inputs still carry a batch extent of 1.
  n.output = c.batch == 0 ? TL("att", DataType::BrainFloat16, {c.queries, E}, {'H', 'W'})
                          : TL("att", DataType::BrainFloat16, {B, c.queries, E}, kNHW);
  // Consecutive seeds keep key, value and query different, so reading one in place of another
  // shows up in the result.
  g.key = RandomBf16(static_cast<std::size_t>(n.input_key.shape.size), seed);
  g.value = RandomBf16(static_cast<std::size_t>(n.input_value.shape.size), seed + 1);
  g.query = RandomBf16(static_cast<std::size_t>(n.input_query.shape.size), seed + 2);
  return g;
}

// Uses a new runner for every call, so no packed data or state passes from one run to the next.
// Binding happens in here too, which is why the refusal test can expect its exception from this
// call.
std::vector<bf16> RunAttention(const AttentionGraph& g) {
  Bf16GraphRunner run;
  run.Input(g.node.input_key, g.key)
      .Input(g.node.input_value, g.value)
      .Input(g.node.input_query, g.query)
      .Node(g.node);
  return run.Run(g.node.output);
}

class AttentionBf16Test : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(AttentionBf16Test, IsTheComposedSequence) {
  const AttentionCase& c = GetParam();
  const AttentionGraph g = MakeAttention(c, 41);
  EXPECT_EQ(Raw(RunAttention(g)), Raw(ReferenceAttention(c, g.key, g.value, g.query)));
}

// Slices and Mask give the inputs different slice counts and read a slice other than the first for
// some of them, so a shared row width or a swapped slice index would read wrong elements.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttentionBf16Test,
    ::testing::Values(AttentionCase{"Slices", 2, 2, 64, 5, 3, 2, 1, 3, 1, 0, 2, false, false},
                      AttentionCase{"Mask", 1, 3, 8, 6, 6, 1, 2, 1, 0, 1, 0, true, false},
                      AttentionCase{"ConstantQuery", 2, 2, 16, 4, 3, 1, 1, 2, 0, 0, 1, false, true},
                      AttentionCase{"RankTwoOutput", 0, 2, 8, 7, 5, 1, 1, 1, 0, 0, 0, false,
                                    false}),
    [](const auto& info) { return info.param.name; });

// 0x3E00 has sign 0, exponent bits 124 and mantissa 0, which is 2^(124-127) = 0.125 = 1 /
// sqrt(64). The scale is exact for this width and adds no rounding of its own.
TEST(AttentionBf16, ScalesBy0125ForDim64) {
  EXPECT_EQ(bf16(1.0f / std::sqrt(64.0f), true).Raw(), 0x3E00);
}

// Checks causality without the reference: with three queries and three keys, only the last query
// may look at the last value row.
TEST(AttentionBf16, MaskedRowsDrawOnEarlierValuesOnly) {
  const AttentionCase c{"", 1, 1, 4, 3, 3, 1, 1, 1, 0, 0, 0, true, false};
  AttentionGraph g = MakeAttention(c, 51);
  const std::vector<bf16> before = RunAttention(g);
  // Changing the last value row leaves the first two output rows as they were.
  for (int d = 0; d < 4; ++d) g.value[8 + d] = bf16(100.0f, true);
  const std::vector<bf16> after = RunAttention(g);
  EXPECT_EQ(Raw({before.begin(), before.begin() + 8}), Raw({after.begin(), after.begin() + 8}));
  // The third query does see the third value row. Without this line the test would also pass if
  // the operator ignored the change altogether.
  EXPECT_NE(Raw({before.begin() + 8, before.end()}), Raw({after.begin() + 8, after.end()}));
}

TEST(AttentionBf16, IsTheSameOnEveryThreadCount) {
  const AttentionCase c{"", 1, 4, 8, 128, 128, 1, 1, 1, 0, 0, 0, true, false};
  const AttentionGraph g = MakeAttention(c, 61);
  // The thread count outlives this test, so it is saved here and put back before the comparison;
  // tests that run later in the same process then see the setting they started with.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const std::vector<bf16> one = RunAttention(g);
  omp_set_num_threads(4);
  const std::vector<bf16> four = RunAttention(g);
  omp_set_num_threads(threads);
  EXPECT_EQ(Raw(one), Raw(four));
}

TEST(AttentionBf16, SlicesPastTheRowsAreRefusedWhenBound) {
  AttentionCase c{"", 1, 2, 4, 3, 3, 1, 1, 1, 0, 0, 0, false, false};
  AttentionGraph g = MakeAttention(c, 71);
  // The value rows hold a single slice of 2 * 4 = 8 elements, so slice 1 would begin at element 8,
  // just past the row.
  g.node.slice_value = 1;
  EXPECT_THROW(RunAttention(g), std::runtime_error);
  // Building the graph again resets slice_value to 0, which leaves the zero sequence length as the
  // only reason for the second refusal.
  g = MakeAttention(c, 71);
  g.node.seq_length = 0;
  EXPECT_THROW(RunAttention(g), std::runtime_error);
}

// ---- Matrix activation block ----

struct ActInternalCase {
  std::string name;
  // Selects the element type of the input tensor; the output is bf16 either way, and the reference
  // rounds the input to bf16 first.
  bool float_input;
  std::uint32_t broadcast;  // I1_BCAST_ROW or I1_BCAST_COL or 0
  ir::ActInternalResidualOp residual_op;
  // True applies the residual ahead of offset and operation; false applies it last, after the
  // approximation.
  bool before;
  bool offset;
  // At most one of op and approx may differ from None; the operator refuses a node that sets both.
  ir::ActInternalOp op;
  ir::ActApproxBf16Type approx;
};

void PrintTo(const ActInternalCase& c, std::ostream* os) { *os << c.name; }

// The residual is the right-hand operand, which matters for the subtraction: the result is x - r.
// None hands x back unchanged.
bf16 Residual(ir::ActInternalResidualOp op, bf16 x, bf16 r) {
  switch (op) {
    case ir::ActInternalResidualOp::ResidualAdd:
      return x + r;
    case ir::ActInternalResidualOp::ResidualMul:
      return x * r;
    case ir::ActInternalResidualOp::ResidualSub:
      return x - r;
    case ir::ActInternalResidualOp::None:
      break;
  }
  return x;
}

bf16 Op(ir::ActInternalOp op, bf16 x) {
  switch (op) {
    case ir::ActInternalOp::Exp:
      return brain_float::exp(x);
    case ir::ActInternalOp::Sqrt:
      return brain_float::sqrt(x);
    case ir::ActInternalOp::Inv:
      return brain_float::inv(x);
    case ir::ActInternalOp::Square:
      return x * x;
    case ir::ActInternalOp::None:
      break;
  }
  return x;
}

// Takes the values by copy because ApplyAct overwrites its argument, then returns the copy. Types
// not listed pass through unchanged, which is what None needs.
std::vector<bf16> Approximate(ir::ActApproxBf16Type type, std::vector<bf16> values) {
  switch (type) {
    case ir::ActApproxBf16Type::ReLU:
      brain_float::PReLUPwLa(0.0f).ApplyAct(values);
      break;
    case ir::ActApproxBf16Type::SiLU:
      brain_float::SiLuPwLa().ApplyAct(values);
      break;
    case ir::ActApproxBf16Type::GELU:
      brain_float::GELUPwLa().ApplyAct(values);
      break;
    case ir::ActApproxBf16Type::Sigmoid:
      brain_float::SigmoidPwLa().ApplyAct(values);
      break;
    default:
      break;
  }
  return values;
}

class ActInternalTest : public ::testing::TestWithParam<ActInternalCase> {};

// The reference order is residual if it comes before, offset, operation, approximation, then
// residual if it comes after. Each stage works on the bf16 result of the one before it.
TEST_P(ActInternalTest, IsTheComposedSequence) {
  const ActInternalCase& c = GetParam();
  // Rows and columns differ in number, so confusing i % kCols with i / kCols picks other residual
  // elements and changes the result.
  constexpr int kRows = 6;
  constexpr int kCols = 5;
  const bool has_residual = c.residual_op != ir::ActInternalResidualOp::None;
  const ir::Tensor in =
      TL("in", c.float_input ? DataType::Float32 : DataType::BrainFloat16, {1, kRows, kCols}, kNHW);
  // Row broadcast takes one value per column, shape {5}; column broadcast takes one value per row,
  // shape {1, 6, 1}; without broadcast the residual matches the input, {1, 6, 5}.
  const ir::Tensor residual =
      c.broadcast == ir::ActInternal::I1_BCAST_ROW
          ? TL("res", DataType::BrainFloat16, {kCols}, kW)
          : TL("res", DataType::BrainFloat16,
               {1, kRows, c.broadcast == ir::ActInternal::I1_BCAST_COL ? 1 : kCols}, kNHW);
  const ir::Tensor out = TL("out", DataType::BrainFloat16, {1, kRows, kCols}, kNHW);
  const std::vector<float> x = RandomFloats(kRows * kCols, 81, -3.0f, 3.0f);
  const std::vector<bf16> r = RandomBf16(static_cast<std::size_t>(residual.shape.size), 82);
  ir::ActInternal node;
  node.input = in;
  node.residual = residual;
  node.output = out;
  // The node stores the offset as a raw bf16 pattern, not as a number; the reference turns it back
  // with FromRaw.
  node.offset = bf16(0.75f, true).Raw();
  node.residual_op = c.residual_op;
  node.op = c.op;
  node.approx_op = c.approx;
  node.has_residual = has_residual;
  node.has_offset = c.offset;
  node.residual_before_act = c.before;
  node.broadcast_type = c.broadcast;
  Bf16GraphRunner run;
  run.Input(in, x);
  if (has_residual) run.Input(residual, r);
  run.Node(node);

  std::vector<bf16> expected(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    bf16 v = bf16(x[i], true);
    // Maps an element to its residual. For i = 13, which is row 2 and column 3, row broadcast uses
    // r[3], column broadcast r[2] and no broadcast r[13].
    const std::size_t j = c.broadcast == ir::ActInternal::I1_BCAST_ROW   ? i % kCols
                          : c.broadcast == ir::ActInternal::I1_BCAST_COL ? i / kCols
                                                                         : i;
    if (has_residual && c.before) v = Residual(c.residual_op, v, r[j]);
    if (c.offset) v = v + bf16::FromRaw(node.offset);
    expected[i] = Op(c.op, v);
  }
  // The tables are applied to the whole vector at once, which is why a residual that comes
  // afterwards needs a second loop over the elements.
  expected = Approximate(c.approx, expected);
  // The first two conditions do not change inside the loop; they skip it entirely when there is no
  // residual or it was already applied.
  for (std::size_t i = 0; has_residual && !c.before && i < x.size(); ++i) {
    const std::size_t j = c.broadcast == ir::ActInternal::I1_BCAST_ROW   ? i % kCols
                          : c.broadcast == ir::ActInternal::I1_BCAST_COL ? i / kCols
                                                                         : i;
    expected[i] = Residual(c.residual_op, expected[i], r[j]);
  }
  // Bit patterns are compared, so NaN results with the same pattern match and +0 differs from -0,
  // neither of which holds for a float comparison.
  EXPECT_EQ(Raw(run.Run(out)), Raw(expected));
}

using Res = ir::ActInternalResidualOp;
using Op_ = ir::ActInternalOp;
using Approx = ir::ActApproxBf16Type;
constexpr std::uint32_t kRow = ir::ActInternal::I1_BCAST_ROW;
constexpr std::uint32_t kCol = ir::ActInternal::I1_BCAST_COL;

// MulBeforeExp and MulAfterExp use the same data and differ only in the residual's position, exp(x
// * r) against exp(x) * r. Between them the cases reach each operation and each approximation
// handled by the helpers above.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActInternalTest,
    ::testing::Values(
        ActInternalCase{"MulBeforeExp", true, 0, Res::ResidualMul, true, false, Op_::Exp,
                        Approx::None},
        ActInternalCase{"MulAfterExp", true, 0, Res::ResidualMul, false, false, Op_::Exp,
                        Approx::None},
        ActInternalCase{"RowAddSqrt", false, kRow, Res::ResidualAdd, true, true, Op_::Sqrt,
                        Approx::None},
        ActInternalCase{"ColSubInv", false, kCol, Res::ResidualSub, false, true, Op_::Inv,
                        Approx::None},
        ActInternalCase{"OffsetSquare", true, 0, Res::None, false, true, Op_::Square, Approx::None},
        ActInternalCase{"ReLU", false, kRow, Res::ResidualAdd, false, false, Op_::None,
                        Approx::ReLU},
        ActInternalCase{"SiLU", true, kCol, Res::ResidualMul, true, true, Op_::None, Approx::SiLU},
        ActInternalCase{"GELU", false, 0, Res::None, false, false, Op_::None, Approx::GELU},
        ActInternalCase{"Sigmoid", true, 0, Res::ResidualAdd, false, true, Op_::None,
                        Approx::Sigmoid}),
    [](const auto& info) { return info.param.name; });

// A worked case that does not rely on the reference: 10 goes to every element of the first row and
// 20 to the second, so 4 becomes 24.
TEST(ActInternal, ColumnBroadcastTakesOneResidualPerRow) {
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {1, 2, 3}, kNHW);
  const ir::Tensor residual = TL("res", DataType::BrainFloat16, {1, 2, 1}, kNHW);
  const ir::Tensor out = TL("out", DataType::BrainFloat16, {1, 2, 3}, kNHW);
  ir::ActInternal node;
  node.input = in;
  node.residual = residual;
  node.output = out;
  node.residual_op = Res::ResidualAdd;
  node.has_residual = true;
  node.broadcast_type = kCol;
  Bf16GraphRunner run;
  run.Input(in, {1, 2, 3, 4, 5, 6}).Input(residual, {10, 20}).Node(node);
  const std::vector<bf16> got = run.Run(out);
  EXPECT_EQ(std::vector<float>(got.begin(), got.end()),
            (std::vector<float>{11, 12, 13, 24, 25, 26}));
}

// The residual is filled with the input as a valid tensor, but has_residual is left alone; callers
// that want a residual set both. Tests look the result up under the id "act".
ir::ActInternal Block(const ir::Tensor& in, Op_ op, Approx approx) {
  ir::ActInternal node;
  node.input = in;
  node.residual = in;
  node.output = TL("act", DataType::BrainFloat16, in.shape.shape, in.shape.layout);
  node.op = op;
  node.approx_op = approx;
  return node;
}

TEST(ActInternal, RefusesAnOperationWithAnApproximationBeforeAnyElement) {
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {1, 1, 3}, kNHW);
  Bf16GraphRunner run;
  run.Input(in, {1, 2, 3}).Node(Block(in, Op_::Exp, Approx::SiLU));
  // Binding accepts the node; the refusal belongs to evaluation. Evaluating the implementations by
  // hand separates the two stages, and the input has to go first because "act" reads it.
  run.Bind();
  run.interpreter().op_impls().at("in")->Evaluate();
  try {
    run.interpreter().op_impls().at("act")->Evaluate();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Check failed: !(n.op != ir::ActInternalOp::None && n.approx_op != "
                 "ir::ActApproxBf16Type::None) Can't have Op and approx enabled at the same time");
  }
  // The output is read after the refusal. Its zeros show that the check came before the first
  // write, since exp of 1, 2 and 3 would have left nonzero values.
  const std::vector<bf16> untouched = run.Read(TL("act", DataType::BrainFloat16, {1, 1, 3}, kNHW));
  EXPECT_EQ(Raw(untouched), std::vector<std::uint16_t>(3, 0));
}

// An extent of 0 leaves nothing to approximate, so the same unsupported type evaluates without
// error. The missing table is noticed only once there are elements to process.
TEST(ActInternal, RefusesAnApproximationWithoutTableOnlyWithElements) {
  const ir::Tensor empty = TL("in", DataType::BrainFloat16, {1, 0, 3}, kNHW);
  Bf16GraphRunner none;
  none.Input(empty, std::vector<float>{}).Node(Block(empty, Op_::None, Approx::HardTanh));
  EXPECT_NO_THROW(none.Evaluate());
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {1, 1, 3}, kNHW);
  Bf16GraphRunner some;
  some.Input(in, {1, 2, 3}).Node(Block(in, Op_::None, Approx::HardTanh));
  try {
    some.Evaluate();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Check failed: false Activation type HardTanh is not currently supported.");
  }
}

TEST(ActInternal, ShortResidualIsRefusedWhenBound) {
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {1, 2, 3}, kNHW);
  // Without broadcast the residual must cover the whole input; this one has 3 elements for 6.
  const ir::Tensor residual = TL("res", DataType::BrainFloat16, {1, 1, 3}, kNHW);
  ir::ActInternal node = Block(in, Op_::None, Approx::None);
  node.residual = residual;
  node.has_residual = true;
  node.residual_op = Res::ResidualAdd;
  Bf16GraphRunner run;
  run.Input(in, std::vector<float>(6, 1.0f)).Input(residual, {1, 1, 1}).Node(node);
  EXPECT_THROW(run.Bind(), std::runtime_error);
}

// ---- Check texts ----

struct DeathCase {
  std::string name;
  // Deferred, so the graph is built and evaluated inside the checked statement and not while the
  // list of cases is being created.
  std::function<void()> run;
  // A pattern and not plain text, hence the escaped brackets and stars in the messages below.
  std::string message;
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class Bf16TransformerDeathTest : public ::testing::TestWithParam<DeathCase> {
 protected:
  // The threadsafe style starts the test binary afresh for the checked statement in place of
  // continuing in a bare fork, which matters in a process that may already run OpenMP threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(Bf16TransformerDeathTest, EndsWithTheCheckText) {
  EXPECT_CHECK_FAILURE(GetParam().run(), GetParam().message);
}

// Evaluates `node` after constants for `inputs`; Int8 tensors get Int8 constants.
template <typename N>
std::function<void()> Evaluating(std::vector<ir::Tensor> inputs, N node) {
  // Captures copies of the tensors and the node, because the callable runs long after the
  // arguments are gone. Construction, binding and evaluation all happen inside it, so a check at
  // any of these stages is caught.
  return [inputs, node] {
    Bf16GraphRunner run;
    for (const ir::Tensor& t : inputs) {
      const auto count = static_cast<std::size_t>(t.shape.size);
      if (t.type == DataType::Int8) {
        run.InputBytes(t, std::vector<int>(count, 1));
      } else {
        run.Input(t, std::vector<float>(count, 1.0f));
      }
    }
    run.Node(node).Evaluate();
  };
}

const ir::Tensor kX = TL("x", DataType::BrainFloat16, {1, 2, 3}, kNHW);

// Starts from a block without operation or approximation, so that a failing check can come only
// from the residual's type, layout or extents, or from the broadcast flag.
ir::ActInternal WithResidual(const ir::Tensor& residual, std::uint32_t broadcast) {
  ir::ActInternal node = Block(kX, Op_::None, Approx::None);
  node.residual = residual;
  node.has_residual = true;
  node.residual_op = Res::ResidualAdd;
  node.broadcast_type = broadcast;
  return node;
}

// The parameters come as queries then seq, but the case lists seq first. One head of width 2 gives
// an output width of 2. Only the node is returned, since Evaluating supplies constants as data.
ir::Attention MaskedAttention(std::int32_t queries, std::int32_t seq) {
  AttentionCase c{"", 1, 1, 2, seq, queries, 1, 1, 1, 0, 0, 0, true, false};
  return MakeAttention(c, 1).node;
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Bf16TransformerDeathTest,
    ::testing::Values(
        DeathCase{"LayerNormRank",
                  Evaluating({T("x4", DataType::BrainFloat16, {1, 1, 2, 3}),
                              TL("w", DataType::BrainFloat16, {3}, kW)},
                             ir::LayerNorm{T("x4", DataType::BrainFloat16, {1, 1, 2, 3}),
                                           TL("w", DataType::BrainFloat16, {3}, kW),
                                           TL("w", DataType::BrainFloat16, {3}, kW), false,
                                           T("o", DataType::BrainFloat16, {1, 1, 2, 3})}),
                  "Check failed: n.input.shape.rank == 3 \\(4 vs. 3\\) Input must be 3D"},
        DeathCase{"LayerNormBiasRank",
                  Evaluating({kX, TL("w", DataType::BrainFloat16, {3}, kW),
                              TL("b", DataType::BrainFloat16, {1, 3}, {'H', 'W'})},
                             ir::LayerNorm{kX, TL("w", DataType::BrainFloat16, {3}, kW),
                                           TL("b", DataType::BrainFloat16, {1, 3}, {'H', 'W'}),
                                           true, TL("o", DataType::BrainFloat16, {1, 2, 3},
                                                    kNHW)}),
                  "Check failed: n.bias.shape.rank == 1 \\(2 vs. 1\\) Bias must be 1D"},
        DeathCase{"AttentionMask",
                  [] {
                    // Two queries against three keys make the causal comparison undefined, so the
                    // mask check must fire.
                    const ir::Attention node = MaskedAttention(2, 3);
                    Evaluating({node.input_key, node.input_value, node.input_query}, node)();
                  },
                  "Check failed: QL == SL \\(2 vs. 3\\) Assymetric mask not supported"},
        DeathCase{"AttentionWidth",
                  [] {
                    // Equal counts satisfy the mask check, which leaves the output width of 4
                    // against 1 * 2 = 2 as the mismatch to report.
                    ir::Attention node = MaskedAttention(3, 3);
                    node.output = TL("att", DataType::BrainFloat16, {1, 3, 4}, kNHW);
                    Evaluating({node.input_key, node.input_value, node.input_query}, node)();
                  },
                  "Check failed: n.output.shape.shape\\[O_rank - 1\\] == n.num_heads \\* n.dim "
                  "\\(4 vs. 2\\)"},
        DeathCase{"ActOutputType",
                  Evaluating({kX}, [] {
                    // The lambda is called on the spot to adjust a single field of an otherwise
                    // valid node within the case list.
                    ir::ActInternal node = Block(kX, Op_::None, Approx::None);
                    node.output.type = DataType::Float32;
                    return node;
                  }()),
                  "Check failed: n.output.type == ir::DataType::BrainFloat16 Output type must be "
                  "BrainFloat16"},
        DeathCase{"ActInputBroadcast",
                  Evaluating({kX}, [] {
                    ir::ActInternal node = Block(kX, Op_::None, Approx::None);
                    node.broadcast_type = ir::ActInternal::I0_BCAST_COL;
                    return node;
                  }()),
                  "Input0 broadcasting is not supported at the moment"},
        DeathCase{"ActRowLayout",
                  Evaluating({TL("r", DataType::BrainFloat16, {1, 1, 3}, kNHW), kX},
                             WithResidual(TL("r", DataType::BrainFloat16, {1, 1, 3}, kNHW), kRow)),
                  "Check failed: n.residual.shape.layout == ir::layout::W If rhs layout is W, i1 "
                  "bcast row should be active"},
        DeathCase{"ActRhsLayout",
                  Evaluating({TL("r", DataType::BrainFloat16, {2, 3}, {'H', 'W'}), kX},
                             WithResidual(TL("r", DataType::BrainFloat16, {2, 3}, {'H', 'W'}), 0)),
                  "act Unhandled rhs layout: HW"},
        DeathCase{"ActSingleColumn",
                  Evaluating({TL("r", DataType::BrainFloat16, {1, 2, 3}, kNHW), kX},
                             WithResidual(TL("r", DataType::BrainFloat16, {1, 2, 3}, kNHW), kCol)),
                  "Check failed: n.residual.shape.DimOf\\('W'\\) == 1 \\(3 vs. 1\\) Single col "
                  "matrix expected"},
        DeathCase{"ActResidualType",
                  Evaluating({TL("r", DataType::Float32, {1, 2, 3}, kNHW), kX},
                             WithResidual(TL("r", DataType::Float32, {1, 2, 3}, kNHW), 0)),
                  "Residual input must be BrainFloat16"},
        DeathCase{"ActInt8Input",
                  Evaluating({TL("q", DataType::Int8, {1, 2, 3}, kNHW)},
                             Block(TL("q", DataType::Int8, {1, 2, 3}, kNHW), Op_::None,
                                   Approx::None)),
                  "Unsupported type"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nyra::execute::interpreter
