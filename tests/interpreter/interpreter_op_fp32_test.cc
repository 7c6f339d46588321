// The float32 transformer operators and the matrix-product kernels: worked values, bit equality
// with slow references written from the formulas, independence from the thread count, and the
// refusals.
#include "interpreter/interpreter_op_fp32.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "f32_graph_runner.h"
#include "interpreter_test_util.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::F32GraphRunner;
using testing::T;

// The generator is seeded on each call, so a given count and seed repeat the same values in [-1,
// 1). A count of 0 gives an empty vector.
std::vector<float> RandomValues(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = dist(rng);
  return values;
}

// Sets the NHW layout explicitly. BiasAdd treats such tensors differently from other layouts,
// adding along the last extent and not per channel.
ir::Tensor Nhw(const std::string& id, std::vector<std::int32_t> extents) {
  return ir::Tensor{DataType::Float32, ir::Shape(std::move(extents), ir::layout::NHW), id};
}

// Runs `f` on one thread and on several, restoring the thread count.
template <typename F>
void OnOneAndManyThreads(F&& f) {
  // The previous count is restored at the end so that later tests are unaffected. The callable
  // runs twice and must therefore give the same result when repeated.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  f();
  // Asks for at least four threads even where the default is lower, so the second run still
  // divides the work on a small machine.
  omp_set_num_threads(std::max(threads, 4));
  f();
  omp_set_num_threads(threads);
}

// ---- Matrix products ----

// out[r][c] = sum of a[r][k] * w[c][k] in increasing k, each product and sum rounded to float.
std::vector<float> ReferenceProduct(const std::vector<float>& a, const std::vector<float>& w,
                                    int rows, int inner, int cols) {
  // The weight matrix is stored with one row per output column, so no transposition is needed.
  // With inner = 0 the sums stay at their starting value and the result is all zeros.
  std::vector<float> out(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      float acc = 0.0f;
      for (int k = 0; k < inner; ++k) {
        const float product = a[r * inner + k] * w[c * inner + k];
        acc = acc + product;
      }
      out[r * cols + c] = acc;
    }
  }
  return out;
}

TEST(MatMul, WorkedValue) {
  const std::vector<float> a{1, 2, 3, 4, 5, 6};
  // Each weight row picks out one input element: the first takes element 0 and the second element
  // 1, so the input row {4, 5, 6} gives {4, 5}.
  const std::vector<float> w{1, 0, 0, 0, 1, 0};
  std::vector<float> out(4);
  MatMul(a.data(), w.data(), out.data(), 2, 3, 2, 3, 2, 2);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 4, 5}));
}

// Compares for exact equality, so the kernel has to add its products in the same order as the
// reference; a reordered sum could round differently.
TEST(MatMul, EqualsTheScalarReferenceBitForBit) {
  struct Size {
    int rows, inner, cols;
  };
  // The sizes run from a single element through small odd extents to larger products. {5, 0, 3}
  // has nothing to sum and must still give 15 zeros.
  for (const Size s : {Size{1, 1, 1}, Size{3, 5, 7}, Size{9, 17, 13}, Size{64, 96, 80},
                       Size{5, 0, 3}, Size{130, 257, 33}}) {
    const auto a = RandomValues(static_cast<std::size_t>(s.rows) * s.inner, 1);
    const auto w = RandomValues(static_cast<std::size_t>(s.cols) * s.inner, 2);
    const std::vector<float> expected = ReferenceProduct(a, w, s.rows, s.inner, s.cols);
    OnOneAndManyThreads([&] {
      // Filled with -1 beforehand, so an element the kernel fails to write is noticed, above all
      // where zeros are expected.
      std::vector<float> out(expected.size(), -1.0f);
      MatMul(a.data(), w.data(), out.data(), s.rows, s.inner, s.cols, s.inner, s.rows, s.cols);
      EXPECT_EQ(out, expected) << s.rows << "x" << s.inner << "x" << s.cols;
    });
  }
}

// Checks that each batch entry is multiplied only with its own weight block. Block 1 reads
// a[30..59] and w[24..47] and writes out[20..39].
TEST(BatchedMatmul, MultipliesConsecutiveBlocks) {
  const int batch = 3, rows = 5, inner = 6, cols = 4;
  const auto a = RandomValues(batch * rows * inner, 3);
  const auto w = RandomValues(batch * cols * inner, 4);
  std::vector<float> out(batch * rows * cols);
  BatchedMatmul(a.data(), w.data(), out.data(), batch, rows, inner, cols, inner, rows, cols);
  for (int b = 0; b < batch; ++b) {
    const std::vector<float> block_a(a.begin() + b * rows * inner,
                                     a.begin() + (b + 1) * rows * inner);
    const std::vector<float> block_w(w.begin() + b * cols * inner,
                                     w.begin() + (b + 1) * cols * inner);
    EXPECT_EQ(
        std::vector<float>(out.begin() + b * rows * cols, out.begin() + (b + 1) * rows * cols),
        ReferenceProduct(block_a, block_w, rows, inner, cols))
        << b;
  }
}

// Describes one way of viewing the operands as two matrices. The data tensor is columns x inner,
// so data[0] gives the number of output columns and rows * inner must equal the input size.
struct FoldCase {
  const char* name;
  std::vector<std::int32_t> input, data, output;
  int rows, inner;  // of the product formed
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class MatMulFp32Folds : public ::testing::TestWithParam<FoldCase> {};

// Runs one input through two products, one with constant weights and one with computed weights,
// and expects the same values from both. Repeating the run checks that data kept from the first
// one is still usable.
TEST_P(MatMulFp32Folds, MultipliesTheFoldedMatrix) {
  const FoldCase& c = GetParam();
  const ir::Tensor x = T("x", DataType::Float32, c.input);
  const ir::Tensor d = T("d", DataType::Float32, c.data);
  const ir::Tensor y = T("y", DataType::Float32, c.output);
  const auto in = RandomValues(static_cast<std::size_t>(x.shape.size), 5);
  const auto w = RandomValues(static_cast<std::size_t>(d.shape.size), 6);
  // y reads the constant data (packed once and kept), y2 the same data through an identity clip.
  const ir::Tensor computed = T("computed", DataType::Float32, c.data);
  const ir::Tensor y2 = T("y2", DataType::Float32, c.output);
  F32GraphRunner run;
  // The clip bounds -2 and 2 lie outside the random range of [-1, 1), so `computed` holds the
  // values of d unchanged.
  run.Input(x, in)
      .Input(d, w)
      .Node(ir::MatMul{x, d, y})
      .Node(ir::HardTanh{d, -2.0f, 2.0f, computed})
      .Node(ir::MatMul{x, computed, y2});
  const std::vector<float> expected = ReferenceProduct(in, w, c.rows, c.inner, c.data[0]);
  // Run evaluates the graph and returns y; the Read that follows takes y2 from that same
  // evaluation.
  EXPECT_EQ(run.Run(y), expected);
  EXPECT_EQ(run.Read(y2), expected);
  EXPECT_EQ(run.Run(y), expected) << "a second run with the kept data";
}

// {2, 3, 4} becomes 6 rows of 4 when its leading extents are joined, or 2 rows of 3 * 4 = 12 when
// the last two are. LeadingFolded and RowsFolded form the same product and differ only in the rank
// of the output.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MatMulFp32Folds,
    ::testing::Values(FoldCase{"Plain", {3, 4}, {5, 4}, {3, 5}, 3, 4},
                      FoldCase{"LeadingFolded", {2, 3, 4}, {5, 4}, {2, 3, 5}, 6, 4},
                      FoldCase{"LastTwoFolded", {2, 3, 4}, {5, 12}, {2, 5}, 2, 12},
                      FoldCase{"RowsFolded", {2, 3, 4}, {5, 4}, {6, 5}, 6, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Bias, GELU, sigmoid ----

TEST(BiasAddFp32Impl, AddsAlongTheLastExtentOfNhwAndHwData) {
  // The bias is chosen by column, so both rows get {10, 20, 30} and 4 becomes 14. The second node
  // repeats this with rank-2 data.
  const ir::Tensor x = Nhw("x", {1, 2, 3});
  const ir::Tensor bias = T("bias", DataType::Float32, {3});
  const ir::Tensor y = Nhw("y", {1, 2, 3});
  const ir::Tensor m = T("m", DataType::Float32, {2, 3});
  const ir::Tensor z = T("z", DataType::Float32, {2, 3});
  F32GraphRunner run;
  run.Input(x, {1, 2, 3, 4, 5, 6})
      .Input(bias, {10, 20, 30})
      .Input(m, {0, 0, 0, 1, 1, 1})
      .Node(ir::BiasAdd{x, bias, y})
      .Node(ir::BiasAdd{m, bias, z})
      .Evaluate();
  EXPECT_EQ(run.Read(y), (std::vector<float>{11, 22, 33, 14, 25, 36}));
  EXPECT_EQ(run.Read(z), (std::vector<float>{10, 20, 30, 11, 21, 31}));
}

// Here the second extent is the channel: elements 0 and 1 belong to channel 0 and get 10, elements
// 2 and 3 to channel 1 and get 100, so 3 becomes 103.
TEST(BiasAddFp32Impl, AddsPerChannelOfOtherLayoutsOnOneDnn) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 2, 1, 2});
  const ir::Tensor bias = T("bias", DataType::Float32, {2});
  const ir::Tensor y = T("y", DataType::Float32, {1, 2, 1, 2});
  F32GraphRunner run;
  run.Input(x, {1, 2, 3, 4}).Input(bias, {10, 100}).Node(ir::BiasAdd{x, bias, y});
  EXPECT_EQ(run.Run(y), (std::vector<float>{11, 12, 103, 104}));
}

TEST(GeluAndSigmoid, WorkedValues) {
  const ir::Tensor x = T("x", DataType::Float32, {3});
  const ir::Tensor gelu = T("gelu", DataType::Float32, {3});
  const ir::Tensor sigmoid = T("sigmoid", DataType::Float32, {3});
  F32GraphRunner run;
  run.Input(x, {0.0f, 1.0f, -1.0f})
      .Node(ir::GELU{x, gelu})
      .Node(ir::Sigmoid{x, sigmoid})
      .Evaluate();
  // 0.841192 at 1 is the value of the tanh form of GELU; the erf form would give about 0.841345,
  // so this also pins down which formula is used.
  EXPECT_EQ(run.Read(gelu), (std::vector<float>{0.0f, 0.8411920f, -0.1588080f}));
  EXPECT_EQ(run.Read(sigmoid)[0], 0.5f);
}

// ---- Layer normalisation ----

TEST(LayerNormFp32Impl, NormalisesEveryRow) {
  const ir::Tensor x = Nhw("x", {1, 2, 3});
  const ir::Tensor ones = T("ones", DataType::Float32, {3});
  const ir::Tensor zeros = T("zeros", DataType::Float32, {3});
  const ir::Tensor shift = T("shift", DataType::Float32, {3});
  const ir::Tensor y = Nhw("y", {1, 2, 3});
  const ir::Tensor shifted = Nhw("shifted", {1, 2, 3});
  const ir::Tensor unshifted = Nhw("unshifted", {1, 2, 3});
  F32GraphRunner run;
  run.Input(x, {1, 2, 3, 7, 7, 7})
      .Input(ones, {1, 1, 1})
      .Input(zeros, {0, 0, 0})
      .Input(shift, {1, 2, 3})
      .Node(ir::LayerNorm{x, ones, zeros, true, y})
      .Node(ir::LayerNorm{x, ones, shift, true, shifted})
      .Node(ir::LayerNorm{x, ones, shift, false, unshifted})
      .Evaluate();
  // The row {1, 2, 3} has mean 2 and variance 2/3. Adding an epsilon of 1e-5 before the root gives
  // 1.2247356 where the plain quotient is 1.2247449. The row of sevens has variance 0 and comes
  // out as zeros.
  EXPECT_EQ(run.Read(y), (std::vector<float>{-1.2247356f, 0, 1.2247356f, 0, 0, 0}));
  const std::vector<float> normalised = run.Read(y);
  // The expected values are built from the unshifted output plus the bias, so this isolates the
  // bias step. In the row of sevens only the bias {1, 2, 3} remains.
  EXPECT_EQ(run.Read(shifted),
            (std::vector<float>{normalised[0] + 1.0f, 2, normalised[2] + 3.0f, 1, 2, 3}));
  // This node receives the same shift tensor, but with has_bias false it must equal the result
  // with a zero bias.
  EXPECT_EQ(run.Read(unshifted), run.Read(y));
}

TEST(LayerNormFp32Impl, RefusesWeightsShorterThanARow) {
  const ir::Tensor x = Nhw("x", {1, 1, 3});
  const ir::Tensor three = T("three", DataType::Float32, {3});
  const ir::Tensor two = T("two", DataType::Float32, {2});
  // Stops after binding, because the sizes must be refused before any row is read. All three
  // inputs are supplied each time, whichever of them the node uses.
  const auto bind = [&](const ir::Tensor& weight, const ir::Tensor& bias, bool has_bias) {
    F32GraphRunner run;
    run.Input(x, {1, 2, 3}).Input(three, {1, 1, 1}).Input(two, {1, 1});
    run.Node(ir::LayerNorm{x, weight, bias, has_bias, Nhw("norm", {1, 1, 3})});
    run.Bind();
  };
  EXPECT_THROW(bind(two, three, true), std::runtime_error);
  EXPECT_THROW(bind(three, two, true), std::runtime_error);
  EXPECT_NO_THROW(bind(three, two, false)) << "the bias is not read";
}

// ---- Attention ----

struct AttentionCase {
  const char* name;
  int batch, heads, dim, seq, queries;
  // The order is value, query, key, which matters because the cases are written as positional
  // lists.
  int slice_value, slice_query, slice_key;
  int chunks;  // HD-wide chunks per packed row
  // A rank-2 output has no batch extent, so it goes with batch 1. A mask needs queries equal to
  // seq.
  bool mask, constant_query, rank2_output;
};

void PrintTo(const AttentionCase& c, std::ostream* os) { *os << c.name; }

// The attention formulas, written out directly over the packed inputs.
std::vector<float> ReferenceAttention(const AttentionCase& c, const std::vector<float>& value,
                                      const std::vector<float>& query,
                                      const std::vector<float>& key) {
  const int B = c.batch, H = c.heads, D = c.dim, S = c.seq, Q = c.queries, HD = H * D;
  // Value, query and key share this packed row width, except for a constant query. In the Sliced
  // case it is 3 * 6 = 18, and v_at(1, 1, 2, 2) reads value[(1*4 + 2)*18 + 1*6 + 3 + 2] =
  // value[119].
  const int row = c.chunks * HD;
  const auto k_at = [&](int b, int h, int s, int d) {
    return key[(b * S + s) * row + c.slice_key * HD + h * D + d];
  };
  const auto v_at = [&](int b, int h, int s, int d) {
    return value[(b * S + s) * row + c.slice_value * HD + h * D + d];
  };
  const auto q_at = [&](int b, int h, int q, int d) {
    // A constant query has one queries x dim block per batch and head, with no chunks to skip, so
    // the packed row width plays no part.
    if (c.constant_query) return query[((b * H + h) * Q + q) * D + d];
    return query[(b * Q + q) * row + c.slice_query * HD + h * D + d];
  };
  std::vector<float> out(static_cast<std::size_t>(B) * Q * HD);
  for (int b = 0; b < B; ++b) {
    for (int h = 0; h < H; ++h) {
      for (int q = 0; q < Q; ++q) {
        std::vector<float> p(S);
        for (int s = 0; s < S; ++s) {
          float acc = 0.0f;
          for (int d = 0; d < D; ++d) {
            const float product = q_at(b, h, q, d) * k_at(b, h, s, d);
            acc = acc + product;
          }
          // Scaling is one multiplication by the float reciprocal after the sum is complete.
          // Dividing, or scaling each product, could round differently and break the exact
          // comparison.
          if (!c.constant_query) acc *= 1.0f / std::sqrt(static_cast<float>(D));
          // Keys later than the query get minus infinity. Key 0 is open to every query, so a
          // masked row still has at least one finite score.
          if (c.mask && s > q) acc += -std::numeric_limits<float>::infinity();
          p[s] = acc;
        }
        // The largest score is subtracted before the exponential, so the biggest term is exp(0) =
        // 1 and the sum cannot overflow. Masked scores stay at minus infinity and contribute
        // exp(-inf) = 0.
        float m = std::numeric_limits<float>::lowest();
        for (float x : p) m = m > x ? m : x;
        double sum = 0.0;
        for (float x : p) sum += std::exp(static_cast<double>(x - m));
        // Exponential, sum and quotient are computed in double, and each weight is rounded to
        // float once at the end. The exact comparison depends on this precision.
        for (float& x : p) x = static_cast<float>(std::exp(static_cast<double>(x - m)) / sum);
        for (int d = 0; d < D; ++d) {
          float acc = 0.0f;
          for (int s = 0; s < S; ++s) {
            const float product = p[s] * v_at(b, h, s, d);
            acc = acc + product;
          }
          out[(b * Q + q) * HD + h * D + d] = acc;
        }
      }
    }
  }
  return out;
}

ir::Tensor Packed(const std::string& id, int batch, int rows, int length) {
  return Nhw(id, {batch, rows, length});
}

// Copies the case into the node; the tensors are passed in the order value, query, key. The chunk
// count has no field of its own here and reaches the operator only through the tensor widths.
ir::Attention MakeAttention(const AttentionCase& c, const ir::Tensor& v, const ir::Tensor& q,
                            const ir::Tensor& k, const ir::Tensor& out) {
  ir::Attention node;
  node.input_value = v;
  node.input_query = q;
  node.input_key = k;
  node.dim = c.dim;
  node.num_heads = c.heads;
  node.seq_length = c.seq;
  node.query_length = c.queries;
  node.slice_value = c.slice_value;
  node.slice_query = c.slice_query;
  node.slice_key = c.slice_key;
  node.has_mask = c.mask;
  node.constant_query = c.constant_query;
  node.output = out;
  return node;
}

class AttentionFp32 : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(AttentionFp32, EqualsTheFormulasOnEveryThreadCount) {
  const AttentionCase& c = GetParam();
  const int hd = c.heads * c.dim;
  const ir::Tensor v = Packed("v", c.batch, c.seq, c.chunks * hd);
  const ir::Tensor k = Packed("k", c.batch, c.seq, c.chunks * hd);
  // A constant query folds the heads into the first extent, giving batch * heads blocks of queries
  // x dim.
  const ir::Tensor q = c.constant_query ? Packed("q", c.batch * c.heads, c.queries, c.dim)
                                        : Packed("q", c.batch, c.queries, c.chunks * hd);
  const ir::Tensor y = c.rank2_output ? T("y", DataType::Float32, {c.queries, hd})
                                      : Nhw("y", {c.batch, c.queries, hd});
  const auto value = RandomValues(static_cast<std::size_t>(v.shape.size), 7);
  const auto query = RandomValues(static_cast<std::size_t>(q.shape.size), 8);
  const auto key = RandomValues(static_cast<std::size_t>(k.shape.size), 9);
  F32GraphRunner run;
  run.Input(v, value).Input(q, query).Input(k, key).Node(MakeAttention(c, v, q, k, y));
  const std::vector<float> expected = ReferenceAttention(c, value, query, key);
  // The same bound graph is evaluated once per thread count, so this also checks that a repeated
  // run leaves the result unchanged.
  OnOneAndManyThreads([&] { EXPECT_EQ(run.Run(y), expected); });
}

// Sliced and Masked read a different chunk for each of value, query and key, so swapping two slice
// indices changes the result. Large gives the threads 96 x 96 scores for each of 16 batch and head
// pairs.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttentionFp32,
    ::testing::Values(AttentionCase{"Sliced", 2, 2, 3, 4, 3, 1, 2, 0, 3, false, false, false},
                      AttentionCase{"Masked", 1, 3, 4, 5, 5, 0, 1, 2, 3, true, false, true},
                      AttentionCase{"ConstantQuery", 2, 2, 4, 6, 3, 0, 0, 1, 2, false, true, false},
                      AttentionCase{"Large", 2, 8, 32, 96, 96, 1, 0, 2, 3, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AttentionFp32Impl, CausalFirstQueryReadsTheFirstValueRow) {
  const AttentionCase c{"Causal", 1, 2, 2, 3, 3, 0, 0, 0, 1, true, false, true};
  const ir::Tensor v = Packed("v", 1, 3, 4);
  const ir::Tensor q = Packed("q", 1, 3, 4);
  const ir::Tensor k = Packed("k", 1, 3, 4);
  const ir::Tensor y = T("y", DataType::Float32, {3, 4});
  const auto value = RandomValues(12, 10);
  F32GraphRunner run;
  run.Input(v, value)
      .Input(q, RandomValues(12, 11))
      .Input(k, RandomValues(12, 12))
      .Node(MakeAttention(c, v, q, k, y));
  const std::vector<float> out = run.Run(y);
  // The first query sees only the first key, so its weight is exp(0) / 1 = 1 and the others are 0.
  // The first output row is then exactly the first value row, whatever the queries and keys are.
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4),
            std::vector<float>(value.begin(), value.begin() + 4));
}

TEST(AttentionFp32Impl, RefusesNodesReadingPastTheirInputs) {
  struct Refusal {
    const char* what;
    int seq, slice_key;
    std::vector<std::int32_t> output;
  };
  // Each entry breaks a single rule. A row holds one chunk of 2 * 2 = 4 elements, so key slice 1
  // starts past its end, slice -1 before its start, and an output width of 3 is one short.
  for (const Refusal& r :
       {Refusal{"no key rows", 0, 0, {1, 2, 4}}, Refusal{"slice past the row", 2, 1, {1, 2, 4}},
        Refusal{"output too small", 2, 0, {1, 2, 3}},
        Refusal{"negative slice", 2, -1, {1, 2, 4}}}) {
    const AttentionCase c{"", 1, 2, 2, r.seq, 2, 0, 0, r.slice_key, 1, false, false, false};
    const ir::Tensor v = Packed("v", 1, 2, 4);
    const ir::Tensor q = Packed("q", 1, 2, 4);
    const ir::Tensor k = Packed("k", 1, 2, 4);
    F32GraphRunner run;
    run.Input(v, RandomValues(8, 1)).Input(q, RandomValues(8, 2)).Input(k, RandomValues(8, 3));
    run.Node(MakeAttention(c, v, q, k, Nhw("attention", r.output)));
    try {
      run.Bind();
      ADD_FAILURE() << "no error: " << r.what;
    } catch (const std::runtime_error& e) {
      // rfind with position 0 matches only at the start of the text, so this tests the prefix: the
      // operator kind followed by the id of the output tensor.
      EXPECT_EQ(std::string(e.what()).rfind("Attention attention: ", 0), 0u) << e.what();
    }
  }
}

// ---- Fatal checks ----

class Fp32TransformerDeathTest : public ::testing::Test {
 protected:
  // This style runs the checked statement in a freshly started copy of the test binary, which
  // avoids forking a process that already has OpenMP threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Fp32TransformerDeathTest, MatMulSizesMustAgree) {
  // The buffers fit the sizes passed, 2 x 4 and 2 x 3, so the row lengths of 4 and 3 are the only
  // disagreement.
  const std::vector<float> a(8), w(6);
  std::vector<float> out(4);
  EXPECT_CHECK_FAILURE(MatMul(a.data(), w.data(), out.data(), 2, 4, 2, 3, 2, 2),
                       "Check failed: iC == wC \\(4 vs. 3\\) MatMul dimensions mismatch");
}

// The output shape {1, 2, 2} has the four elements the product would need; what is refused is its
// rank of 3 for a rank-2 input.
TEST_F(Fp32TransformerDeathTest, RankTwoInputNeedsARankTwoOutput) {
  const ir::Tensor x = T("x", DataType::Float32, {2, 3});
  const ir::Tensor d = T("d", DataType::Float32, {2, 3});
  F32GraphRunner run;
  run.Input(x, RandomValues(6, 1))
      .Input(d, RandomValues(6, 2))
      .Node(ir::MatMul{x, d, Nhw("y", {1, 2, 2})});
  EXPECT_CHECK_FAILURE(run.Evaluate(), "Check failed: o_shape.rank == 2");
}

TEST_F(Fp32TransformerDeathTest, NhwBiasMustMatchTheLastExtent) {
  const ir::Tensor x = Nhw("x", {1, 2, 3});
  // Two bias values for rows of three elements; in the NHW layout the bias must have one value per
  // column.
  const ir::Tensor bias = T("bias", DataType::Float32, {2});
  F32GraphRunner run;
  run.Input(x, RandomValues(6, 1))
      .Input(bias, {1, 2})
      .Node(ir::BiasAdd{x, bias, Nhw("y", {1, 2, 3})});
  EXPECT_CHECK_FAILURE(run.Evaluate(),
                       "Check failed: n.data.shape.DimOf\\('W'\\) == n.bias.shape.size");
}

TEST_F(Fp32TransformerDeathTest, MaskNeedsAsManyQueriesAsKeys) {
  // Three keys and two queries with the mask on. The tensors match these counts, so it is the mask
  // that makes the node invalid.
  const AttentionCase c{"", 1, 1, 2, 3, 2, 0, 0, 0, 1, true, false, false};
  const ir::Tensor v = Packed("v", 1, 3, 2);
  const ir::Tensor q = Packed("q", 1, 2, 2);
  const ir::Tensor k = Packed("k", 1, 3, 2);
  F32GraphRunner run;
  run.Input(v, RandomValues(6, 1)).Input(q, RandomValues(4, 2)).Input(k, RandomValues(6, 3));
  run.Node(MakeAttention(c, v, q, k, Nhw("y", {1, 2, 2})));
  EXPECT_CHECK_FAILURE(run.Evaluate(),
                       "Check failed: QL == SL \\(2 vs. 3\\) Assymetric mask not supported");
}

}  // namespace
}  // namespace nyra::execute::interpreter
