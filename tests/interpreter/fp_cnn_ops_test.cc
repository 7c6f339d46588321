// The float32 convolutional-network operators, bound by the float32 binder: the worked values of
// the activations, pooling and scalar addition, the convolutions against slow references, the
// quantized kinds' ReLU, and the refusals.
#include "interpreter/fp_cnn_ops.h"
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
#include "interpreter/interpreter.h"
#include "interpreter_test_util.h"

namespace nyra::execute::interpreter {
namespace {

using testing::Bits;
using testing::DataType;
using testing::F32GraphRunner;
using testing::T;

// Builds small graphs with F32GraphRunner, binds them with the float32 binder and compares the
// tensors read back with values worked out by hand or by slow loops. Run evaluates the whole graph
// and reads one tensor, so further outputs of the same graph are fetched with Read. ReferenceConv
// and ReferenceDeconv accumulate in double from the same seeded inputs as the graph, and
// ExpectNear allows for the operators' float rounding. Refusals come in two forms: exceptions
// thrown by Bind, and failed checks met while Evaluate binds and runs. Where the sign of a zero or
// a NaN matters, results are compared through Bits.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> RandomValues(std::size_t count, unsigned seed, float lo = -1.0f,
                                float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> values(count);
  for (float& v : values) v = dist(rng);
  return values;
}

// The rule under test is that an input below zero gives +0.0 and anything else passes through.
// Neither -0.0 nor NaN compares below zero, so both must come out with their bits intact.
TEST(ReLUFp32, LoopKeepsNegativeZeroAndNaN) {
  const ir::Tensor x = T("x", DataType::Float32, {2, 2});
  const ir::Tensor y = T("y", DataType::Float32, {2, 2});
  F32GraphRunner run;
  run.Input(x, {-1.5f, -0.0f, 2.0f, kNaN}).Node(ir::ReLU{x, y});
  EXPECT_EQ(Bits(run.Run(y)), Bits({0.0f, -0.0f, 2.0f, kNaN}));
}

TEST(ReLUFp32, RankFourGoesThroughOneDnn) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 2, 1, 2});
  const ir::Tensor y = T("y", DataType::Float32, {1, 2, 1, 2});
  F32GraphRunner run;
  run.Input(x, {-3.0f, 1.0f, 0.5f, -0.25f}).Node(ir::ReLU{x, y});
  EXPECT_EQ(run.Run(y), (std::vector<float>{0.0f, 1.0f, 0.5f, 0.0f}));
}

// Runs single nodes on an interpreter that was given no graph. The constant has to run first, as
// the ReLU finds its input through the id q that both nodes carry.
TEST(ReLUImpl, ClampsInTheQuantizedKindsType) {
  QtzInterpreter interpreter(testing::TestArch(), testing::DefaultCCfg());
  const ir::InternalNodeVariant constant(
      ir::Int8VecConstant{{-5, 3, -128, 127}, T("q", DataType::Int8, {1, 1, 2, 2})});
  const ir::InternalNodeVariant relu(
      ir::ReLU{T("q", DataType::Int8, {1, 1, 2, 2}), T("q_relu", DataType::Int8, {1, 1, 2, 2})});
  interpreter.RunOnOperator(constant);
  const auto* out = static_cast<const std::int8_t*>(interpreter.RunOnOperator(relu));
  EXPECT_EQ(std::vector<std::int8_t>(out, out + 4), (std::vector<std::int8_t>{0, 3, 0, 127}));
}

// The one-element rhs is added to both elements of lhs. For the second, 2147483647 + 5 =
// 2147483652 lies past int32 and wraps by 2^32 to -2147483644, which is the minimum plus 4.
TEST(AddOpImpl, ScalarInt32AdditionWraps) {
  const ir::Tensor lhs = T("lhs", DataType::Int32, {1, 1, 1, 2});
  const ir::Tensor rhs = T("rhs", DataType::Int32, {1});
  const ir::Tensor y = T("y", DataType::Int32, {1, 1, 1, 2});
  F32GraphRunner run;
  run.InputInt32(lhs, {1, std::numeric_limits<std::int32_t>::max()})
      .InputInt32(rhs, {5})
      .Node(ir::AddOp{lhs, rhs, y});
  EXPECT_EQ(run.Run<std::int32_t>(y),
            (std::vector<std::int32_t>{6, std::numeric_limits<std::int32_t>::min() + 4}));
}

// rhs has one value per channel, spread over the two columns: channel 0 adds 10, channel 1 adds
// 20. The second node takes the first one's output as its lhs, so it covers equal shapes and a
// computed operand.
TEST(AddOpImpl, FloatAdditionBroadcastsOnOneDnn) {
  const ir::Tensor lhs = T("lhs", DataType::Float32, {1, 2, 1, 2});
  const ir::Tensor rhs = T("rhs", DataType::Float32, {1, 2, 1, 1});
  const ir::Tensor same = T("same", DataType::Float32, {1, 2, 1, 2});
  const ir::Tensor y = T("y", DataType::Float32, {1, 2, 1, 2});
  const ir::Tensor z = T("z", DataType::Float32, {1, 2, 1, 2});
  F32GraphRunner run;
  run.Input(lhs, {1.0f, 2.0f, 3.0f, 4.0f})
      .Input(rhs, {10.0f, 20.0f})
      .Input(same, {0.5f, 0.5f, 0.5f, 0.5f})
      .Node(ir::AddOp{lhs, rhs, y})
      .Node(ir::AddOp{y, same, z});
  EXPECT_EQ(run.Run(y), (std::vector<float>{11.0f, 12.0f, 23.0f, 24.0f}));
  EXPECT_EQ(run.Read(z), (std::vector<float>{11.5f, 12.5f, 23.5f, 24.5f}));
}

TEST(FloatActivations, WorkedValues) {
  const ir::Tensor x = T("x", DataType::Float32, {6});
  const ir::Tensor leaky = T("leaky", DataType::Float32, {6});
  const ir::Tensor hswish = T("hswish", DataType::Float32, {6});
  const ir::Tensor silu = T("silu", DataType::Float32, {6});
  const ir::Tensor tanh = T("tanh", DataType::Float32, {6});
  F32GraphRunner run;
  run.Input(x, {-3.0f, -1.0f, 1.0f, 3.0f, 6.0f, -4.0f})
      .Node(ir::LeakyReLUFp{x, 0.1, leaky})
      .Node(ir::HSwishFp{x, hswish})
      .Node(ir::SiLUFp{x, silu})
      .Node(ir::HardTanh{x, -1.0f, 1.0f, tanh})
      .Evaluate();
  const std::vector<float> l = run.Read(leaky);
  EXPECT_EQ(l[1], static_cast<float>(-0.100000001490116));
  EXPECT_EQ(l[2], 1.0f);
  // Hard swish is x * clamp(x + 3, 0, 6) / 6: -1 gives -1 * 2 / 6, 1 gives 1 * 4 / 6, and 3 and 6
  // reach the full gate and stay themselves. At -3 and -4 the gate is 0, and a negative number
  // times 0 is -0.0, hence the comparison by bits.
  EXPECT_EQ(Bits(run.Read(hswish)), Bits({-0.0f, -0.33333334f, 0.6666667f, 3.0f, 6.0f, -0.0f}));
  EXPECT_EQ(run.Read(silu)[2], 0.7310586f);
  EXPECT_EQ(run.Read(tanh), (std::vector<float>{-1.0f, -1.0f, 1.0f, 1.0f, 1.0f, -1.0f}));
}

TEST(FloatActivations, LeakyReluPassesNonNegativeValuesUnchanged) {
  const ir::Tensor x = T("x", DataType::Float32, {3});
  const ir::Tensor y = T("y", DataType::Float32, {3});
  F32GraphRunner run;
  run.Input(x, {2.0f, -0.0f, kNaN}).Node(ir::LeakyReLUFp{x, 0.1, y});
  EXPECT_EQ(Bits(run.Run(y)), Bits({2.0f, -0.0f, kNaN}));
}

// When clamping is done by comparisons, the result for NaN depends on their order, as an ordering
// comparison with NaN is false. This pins the outcome to the lower bound -1, unlike the leaky ReLU
// above, which hands NaN on.
TEST(FloatActivations, HardTanhTurnsNaNIntoTheLowerBound) {
  const ir::Tensor x = T("x", DataType::Float32, {3});
  const ir::Tensor y = T("y", DataType::Float32, {3});
  F32GraphRunner run;
  run.Input(x, {3.0f, -3.0f, kNaN}).Node(ir::HardTanh{x, -1.0f, 1.0f, y});
  EXPECT_EQ(run.Run(y), (std::vector<float>{1.0f, -1.0f, -1.0f}));
}

TEST(AvgPooling2dImpl, AveragesEveryChannel) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 2, 2, 2});
  const ir::Tensor y = T("y", DataType::Float32, {1, 2, 1, 1});
  F32GraphRunner run;
  run.Input(x, {1, 2, 3, 4, 5, 6, 7, 8}).Node(ir::AvgPooling2d{x, y});
  EXPECT_EQ(run.Run(y), (std::vector<float>{2.5f, 6.5f}));
}

TEST(AvgPooling2dImpl, AveragesEverySampleAndChannel) {
  const ir::Tensor x = T("x", DataType::Float32, {2, 2, 1, 2});
  const ir::Tensor y = T("y", DataType::Float32, {2, 2, 1, 1});
  F32GraphRunner run;
  run.Input(x, {1, 2, 3, 4, 10, 20, 30, 40}).Node(ir::AvgPooling2d{x, y});
  EXPECT_EQ(run.Run(y), (std::vector<float>{1.5f, 3.5f, 15.0f, 35.0f}));
}

// The output must hold one value per sample and channel.
TEST(AvgPooling2dImpl, RefusesAnOutputWithOneValuePerChannelAtBatchTwo) {
  const ir::Tensor x = T("x", DataType::Float32, {2, 2, 1, 2});
  F32GraphRunner run;
  run.Input(x, {1, 2, 3, 4, 10, 20, 30, 40})
      .Node(ir::AvgPooling2d{x, T("y", DataType::Float32, {1, 2, 1, 1})});
  try {
    run.Bind();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AvgPooling2d y: tensor y holds 2 elements, but the operator uses 4");
  }
}

// A plane of height 0 has a sum of 0 over 0 elements, and 0 / 0 is NaN. The rank-two y is
// accepted: its 2 elements match one sample of two channels.
TEST(AvgPooling2dImpl, EmptyPlaneGivesNaN) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 2, 0, 3});
  const ir::Tensor y = T("y", DataType::Float32, {1, 2});
  F32GraphRunner run;
  run.Input(x, std::vector<float>{}).Node(ir::AvgPooling2d{x, y});
  const std::vector<float> out = run.Run(y);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
}

// The windows are {1, 5, 4, 0} and {-2, -3, -7, -1}. The second holds negatives alone, so a
// maximum that started from 0 would give 0 and not -1.
TEST(MaxPool2dFpImpl, PoolsOnOneDnn) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 1, 2, 4});
  const ir::Tensor y = T("y", DataType::Float32, {1, 1, 1, 2});
  F32GraphRunner run;
  run.Input(x, {1, 5, -2, -3, 4, 0, -7, -1})
      .Node(ir::MaxPool2d{x, 2, 2, ir::Strides{2, 2}, ir::Padding{}, y});
  EXPECT_EQ(run.Run(y), (std::vector<float>{5.0f, -1.0f}));
}

// ---- Convolutions against slow references ----

struct ConvCase {
  const char* name;
  int n, c, h, w, oc, kh, kw, groups;
  ir::Strides strides;
  ir::Padding padding;
  ir::Dilations dilations;
};

void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

// A kernel of k taps spans dilation * (k - 1) + 1 inputs, and the division drops a last step that
// does not fit. With in 6, k 3, stride 2 and padding 1 on both sides this is (8 - 2 - 1) / 2 + 1 =
// 3. The kernel must fit into the padded input.
int ConvExtent(int in, int k, int stride, int before, int after, int dilation) {
  return (in + before + after - dilation * (k - 1) - 1) / stride + 1;
}

// out[n][o][y][x] = sum over the group's channels and the kernel, in double.
std::vector<float> ReferenceConv(const ConvCase& c, const std::vector<float>& in,
                                 const std::vector<float>& w, int oh, int ow) {
  // Weights are laid out {oc, c / groups, kh, kw}, so the second weight index counts channels
  // inside a group. With c 4, oc 6 and 2 groups, output channel 4 belongs to group 1 and reads
  // input channels 2 and 3.
  const int ic_per_group = c.c / c.groups;
  const int oc_per_group = c.oc / c.groups;
  std::vector<float> out(static_cast<std::size_t>(c.n) * c.oc * oh * ow);
  for (int n = 0; n < c.n; ++n) {
    for (int o = 0; o < c.oc; ++o) {
      const int g = o / oc_per_group;
      for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
          double sum = 0.0;
          for (int i = 0; i < ic_per_group; ++i) {
            for (int ky = 0; ky < c.kh; ++ky) {
              for (int kx = 0; kx < c.kw; ++kx) {
                const int iy = y * c.strides.h - c.padding.t + ky * c.dilations.h;
                const int ix = x * c.strides.w - c.padding.l + kx * c.dilations.w;
                // Taps that land in the padding would contribute zero, so skipping them leaves the
                // sum unchanged and keeps the index inside the input.
                if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                const int ch = g * ic_per_group + i;
                sum += double{in[((n * c.c + ch) * c.h + iy) * c.w + ix]} *
                       w[((o * ic_per_group + i) * c.kh + ky) * c.kw + kx];
              }
            }
          }
          out[((n * c.oc + o) * oh + y) * ow + x] = static_cast<float>(sum);
        }
      }
    }
  }
  return out;
}

// The tolerance is absolute near zero and relative for large values: 1e-4 at an expected 0, 1e-3
// at an expected 9. A failed ASSERT leaves this helper and not the calling test, which goes on
// with its next statement.
void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], 1e-4f * (1.0f + std::fabs(expected[i]))) << "at " << i;
  }
}

class Conv2dImplTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(Conv2dImplTest, MatchesTheReferenceWithConstantAndComputedWeights) {
  const ConvCase& c = GetParam();
  const int oh = ConvExtent(c.h, c.kh, c.strides.h, c.padding.t, c.padding.b, c.dilations.h);
  const int ow = ConvExtent(c.w, c.kw, c.strides.w, c.padding.l, c.padding.r, c.dilations.w);
  const ir::Tensor x = T("x", DataType::Float32, {c.n, c.c, c.h, c.w});
  const ir::Tensor w = T("w", DataType::Float32, {c.oc, c.c / c.groups, c.kh, c.kw});
  const ir::Tensor w_relu = T("w_relu", DataType::Float32, {c.oc, c.c / c.groups, c.kh, c.kw});
  const ir::Tensor y = T("y", DataType::Float32, {c.n, c.oc, oh, ow});
  const ir::Tensor y2 = T("y2", DataType::Float32, {c.n, c.oc, oh, ow});
  const std::vector<float> in = RandomValues(static_cast<std::size_t>(x.shape.size), 1);
  // Drawn from 0 to 1: a negative weight would be clipped by the ReLU, and y2 would then be
  // computed from other weights than y.
  const std::vector<float> weights = RandomValues(static_cast<std::size_t>(w.shape.size), 2, 0, 1);
  const auto conv = [&](const ir::Tensor& weight, const ir::Tensor& out) {
    return ir::Conv2d{c.dilations, c.padding, c.strides, c.groups, c.oc, x, weight, out};
  };
  // y reads the constant directly (kept weights); y2 reads them through a ReLU, which leaves
  // the non-negative weights unchanged but is no constant.
  F32GraphRunner run;
  run.Input(x, in)
      .Input(w, weights)
      .Node(conv(w, y))
      .Node(ir::ReLU{w, w_relu})
      .Node(conv(w_relu, y2));
  const std::vector<float> expected = ReferenceConv(c, in, weights, oh, ow);
  const std::vector<float> first = run.Run(y);
  ExpectNear(first, expected);
  EXPECT_EQ(run.Read(y2), first);
  // Run evaluates again on the interpreter that is already bound, so state the operator kept from
  // the first pass must still give the same values.
  EXPECT_EQ(run.Run(y), first) << "a second run with the kept weights";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Conv2dImplTest,
    ::testing::Values(ConvCase{"plain", 1, 3, 6, 5, 4, 3, 3, 1, {1, 1}, {1, 1, 1, 1}, {1, 1}},
                      ConvCase{"strided", 2, 4, 7, 7, 6, 3, 2, 1, {2, 1}, {0, 1, 2, 0}, {1, 1}},
                      ConvCase{"dilated", 1, 2, 8, 8, 3, 3, 3, 1, {1, 1}, {2, 2, 2, 2}, {2, 2}},
                      ConvCase{"grouped", 1, 4, 5, 5, 6, 3, 3, 2, {1, 1}, {1, 1, 1, 1}, {1, 1}},
                      ConvCase{"depthwise", 1, 8, 6, 6, 8, 3, 3, 8, {2, 2}, {1, 1, 1, 1}, {1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// out[n][o][y][x] collects in[n][c][iy][ix] * w[o][c][ky][kx] (weights {OC, C / G, KH, KW})
// wherever y = iy * stride - top + ky * dilation, and likewise for x.
std::vector<float> ReferenceDeconv(const ConvCase& c, const std::vector<float>& in,
                                   const std::vector<float>& w, int oh, int ow) {
  const int oc_per_group = c.oc / c.groups;
  const int ic_per_group = c.c / c.groups;
  // Several input positions add to the same output element, so the sums are kept in double until
  // the walk is done and rounded to float at the return.
  std::vector<double> sum(static_cast<std::size_t>(c.n) * c.oc * oh * ow, 0.0);
  for (int n = 0; n < c.n; ++n) {
    for (int ch = 0; ch < c.c; ++ch) {
      const int g = ch / ic_per_group;
      for (int iy = 0; iy < c.h; ++iy) {
        for (int ix = 0; ix < c.w; ++ix) {
          for (int o = 0; o < oc_per_group; ++o) {
            for (int ky = 0; ky < c.kh; ++ky) {
              for (int kx = 0; kx < c.kw; ++kx) {
                const int y = iy * c.strides.h - c.padding.t + ky * c.dilations.h;
                const int x = ix * c.strides.w - c.padding.l + kx * c.dilations.w;
                if (y < 0 || y >= oh || x < 0 || x >= ow) continue;
                const int out_c = g * oc_per_group + o;
                sum[((n * c.oc + out_c) * oh + y) * ow + x] +=
                    double{in[((n * c.c + ch) * c.h + iy) * c.w + ix]} *
                    w[((out_c * ic_per_group + ch % ic_per_group) * c.kh + ky) * c.kw + kx];
              }
            }
          }
        }
      }
    }
  }
  return std::vector<float>(sum.begin(), sum.end());
}

TEST(TransConv2dImpl, MatchesTheReference) {
  const ConvCase c{"deconv", 1, 2, 3, 4, 3, 3, 2, 1, {2, 2}, {1, 0, 0, 1}, {1, 1}};
  // The inverse of ConvExtent for dilation 1, which this case uses: without padding, 3 input rows
  // at stride 2 under a kernel of 3 reach (3 - 1) * 2 + 3 = 7 rows, and the padding is taken off
  // that.
  const int oh = (c.h - 1) * c.strides.h - c.padding.t - c.padding.b + c.kh;
  const int ow = (c.w - 1) * c.strides.w - c.padding.l - c.padding.r + c.kw;
  const ir::Tensor x = T("x", DataType::Float32, {c.n, c.c, c.h, c.w});
  const ir::Tensor w = T("w", DataType::Float32, {c.oc, c.c, c.kh, c.kw});
  const ir::Tensor y = T("y", DataType::Float32, {c.n, c.oc, oh, ow});
  const std::vector<float> in = RandomValues(static_cast<std::size_t>(x.shape.size), 3);
  const std::vector<float> weights = RandomValues(static_cast<std::size_t>(w.shape.size), 4);
  F32GraphRunner run;
  run.Input(x, in)
      .Input(w, weights)
      .Node(ir::TransConv2d{c.dilations, c.padding, c.strides, c.groups, c.oc, x, w, y});
  const std::vector<float> first = run.Run(y);
  ExpectNear(first, ReferenceDeconv(c, in, weights, oh, ow));
  EXPECT_EQ(run.Run(y), first);
}

// ---- Threads ----

TEST(FloatLoops, ResultsDoNotDependOnTheThreadCount) {
  const std::int32_t count = 1 << 18;  // large enough for the parallel walk
  const ir::Tensor x = T("x", DataType::Float32, {1, 4, count / 4, 1});
  const ir::Tensor silu = T("silu", DataType::Float32, {1, 4, count / 4, 1});
  const ir::Tensor pool = T("pool", DataType::Float32, {1, 4, 1, 1});
  F32GraphRunner run;
  run.Input(x, RandomValues(count, 5, -8.0f, 8.0f))
      .Node(ir::SiLUFp{x, silu})
      .Node(ir::AvgPooling2d{x, pool});
  // The OpenMP setting outlasts this test; it is saved here and put back before the expectations,
  // so that later tests start from the same thread count.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  run.Evaluate();
  // Read copies the buffer, so these survive the second evaluation, which writes to the same
  // tensors.
  const std::vector<float> one_silu = run.Read(silu);
  const std::vector<float> one_pool = run.Read(pool);
  omp_set_num_threads(std::max(threads, 4));
  run.Evaluate();
  omp_set_num_threads(threads);
  EXPECT_EQ(run.Read(silu), one_silu);
  // Float sums depend on the order of addition, so exact equality here means that the way a
  // channel is summed must not vary with the team.
  EXPECT_EQ(run.Read(pool), one_pool);
}

// ---- Refusals ----

TEST(FloatCnnBinding, RefusesOutputsTooSmallForTheLoop) {
  const ir::Tensor x = T("x", DataType::Float32, {4});
  const ir::Tensor small = T("small_out", DataType::Float32, {2});
  F32GraphRunner run;
  run.Input(x, {1, 2, 3, 4}).Node(ir::HSwishFp{x, small});
  try {
    run.Bind();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "HSwishFp small_out: tensor small_out holds 2 elements, but the operator uses 4");
  }
}

TEST(FloatCnnBinding, RefusesAveragePoolingOfOtherRanks) {
  const ir::Tensor x = T("x", DataType::Float32, {2, 4});
  F32GraphRunner run;
  run.Input(x, {1, 2, 3, 4, 5, 6, 7, 8}).Node(ir::AvgPooling2d{x, T("y", DataType::Float32, {2})});
  EXPECT_THROW(run.Bind(), std::runtime_error);
}

class FloatCnnDeathTest : public ::testing::Test {
 protected:
  // googletest's threadsafe style runs the statement in a freshly started copy of the test program
  // instead of a bare fork. A fork carries over the calling thread alone, which matters once
  // OpenMP has started a team.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A one-element rhs selects the scalar path, which wants int32 operands; the same kind of node on
// Int32 tensors is accepted above. Evaluate binds on first use, so the expectation spans both
// stages.
TEST_F(FloatCnnDeathTest, FloatScalarAdditionIsRefused) {
  const ir::Tensor lhs = T("lhs", DataType::Float32, {1, 1, 1, 2});
  const ir::Tensor rhs = T("rhs", DataType::Float32, {1});
  F32GraphRunner run;
  run.Input(lhs, {1, 2})
      .Input(rhs, {3})
      .Node(ir::AddOp{lhs, rhs, T("y", DataType::Float32, {1, 1, 1, 2})});
  EXPECT_CHECK_FAILURE(run.Evaluate(), "Check failed: n.lhs.type == nyra::ir::DataType::Int32");
}

// Int32 elements are as wide as floats and the counts match, so no size rule can refuse these
// nodes: the type check has to.
TEST_F(FloatCnnDeathTest, ActivationsNeedAFloatOutput) {
  const ir::Tensor x = T("x", DataType::Float32, {2});
  const ir::Tensor y = T("y", DataType::Int32, {2});
  const std::vector<ir::InternalNodeVariant> nodes{
      ir::InternalNodeVariant(ir::LeakyReLUFp{x, 0.1, y}),
      ir::InternalNodeVariant(ir::SiLUFp{x, y}), ir::InternalNodeVariant(ir::HSwishFp{x, y}),
      ir::InternalNodeVariant(ir::HardTanh{x, -1.0f, 1.0f, y})};
  for (const ir::InternalNodeVariant& node : nodes) {
    F32GraphRunner run;
    run.Input(x, {1, 2}).Node(node);
    EXPECT_CHECK_FAILURE(run.Evaluate(), "Check failed: n.output.type == ir::DataType::Float32")
        << node.index();
  }
}

TEST_F(FloatCnnDeathTest, TransposedConvolutionNeedsAFloatOutput) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 1, 1, 1});
  const ir::Tensor w = T("w", DataType::Float32, {1, 1, 1, 1});
  F32GraphRunner run;
  run.Input(x, {1}).Input(w, {1}).Node(
      ir::TransConv2d{{1, 1}, {}, {1, 1}, 1, 1, x, w, T("y", DataType::Int32, {1, 1, 1, 1})});
  EXPECT_CHECK_FAILURE(run.Evaluate(), "Check failed: n.output.type == ir::DataType::Float32");
}

}  // namespace
}  // namespace nyra::execute::interpreter
