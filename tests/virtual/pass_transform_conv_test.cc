// Conversion to convolutions: the constants and chain made for each replaced kind, the ids and
// append order of the chain, which requantisations are replaced, the refusals, and the results
// of a converted and merged network on the quantized interpreter.
#include "virtual/pass_transform_conv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "int8_net.h"
#include "support/graph_builder.h"
#include "virtual/pass_fold_constants.h"
#include "virtual/pass_merge_act_regular.h"

namespace nyra::compile {
namespace {

using test::Find;
using test::Ids;
using test::Int8Net;
using test::OnlyGraph;
using test::QuantizedTestArch;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The arguments one MakeConv call was given, read back from the chain it appended.
struct Chain {
  const ir::QuantizedConv2d* conv = nullptr;
  const ir::Requantize* requantize = nullptr;
  const ir::BiasAdd* bias_add = nullptr;
  const ir::Clip* clip = nullptr;
  const ir::Cast* cast = nullptr;
  std::int32_t input_zp = 0;
  float output_scale = 0;
  std::int32_t output_zp = 0;
  std::vector<float> scales;
};

Chain ChainOf(const ir::InternalGraph& g, const std::string& y) {
  const std::string b = "conv_replaced_" + y;
  Chain c;
  c.conv = Find<ir::QuantizedConv2d>(g, b + "_out");
  c.requantize = Find<ir::Requantize>(g, b + "_req");
  c.bias_add = Find<ir::BiasAdd>(g, b + "_bias_out");
  c.clip = Find<ir::Clip>(g, b + "_clip");
  c.cast = Find<ir::Cast>(g, y);
  EXPECT_TRUE(c.conv && c.requantize && c.bias_add && c.clip && c.cast) << y;
  if (!(c.conv && c.requantize && c.bias_add && c.clip && c.cast)) return c;
  c.input_zp = Find<ir::Int32VecConstant>(g, c.conv->input_zero_point.id)->values.at(0);
  c.output_scale = Find<ir::FloatVecConstant>(g, c.requantize->output_scale.id)->values.at(0);
  c.output_zp = Find<ir::Int32VecConstant>(g, c.requantize->output_zero_point.id)->values.at(0);
  c.scales = Find<ir::FloatVecConstant>(g, c.requantize->input_scale.id)->values;
  return c;
}

// A Mean (or AvgPooling2d) over x of 1x8x7x7 with the worked parameters.
Int8Net MeanNet(ir::DataType out_type, std::vector<float> in_scale = {0.5F}) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 8, 7, 7});
  ir::Mean mean;
  mean.input = x;
  mean.input_scale = net.F32("is", std::move(in_scale));
  mean.input_zero_point = net.I32("iz", {3});
  mean.output_scale = net.F32("os", {0.25F});
  mean.output_zero_point = net.I32("oz", {10});
  mean.output = test::MakeTensor("y", {1, 8, 1, 1}, out_type);
  net.Push(mean);
  net.Output({mean.output});
  return net;
}

TEST(PassTransformToConv, MeanBecomesADepthwiseConvolutionOfOnes) {
  const ir::InternalGraph g =
      OnlyGraph(PassTransformToConv(MeanNet(ir::DataType::UInt8).Module(), QuantizedTestArch()));
  const auto* weights = Find<ir::Int8VecConstant>(g, "MeanWeights1");
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->output.shape.shape, (std::vector<std::int32_t>{8, 1, 7, 7}));
  EXPECT_EQ(weights->output.shape.layout, ir::layout::OIHW);
  EXPECT_EQ(weights->values, std::vector<std::int8_t>(392, 1));
  const auto* bias = Find<ir::Int32VecConstant>(g, "MeanBias2");
  ASSERT_NE(bias, nullptr);
  EXPECT_EQ(bias->values, std::vector<std::int32_t>(8, -24));
  EXPECT_EQ(bias->output.shape.layout, ir::layout::C);
  const Chain c = ChainOf(g, "y");
  EXPECT_EQ(c.input_zp, 3);
  EXPECT_EQ(c.output_scale, 12.25F);
  EXPECT_EQ(c.output_zp, 10);
  EXPECT_EQ(c.scales, std::vector<float>(8, 0.5F));
  EXPECT_EQ(c.conv->groups, 8);
  EXPECT_EQ(c.conv->output_channels, 8);
  EXPECT_EQ(c.conv->weight.id, "MeanWeights1");
  EXPECT_EQ(c.bias_add->bias.id, "MeanBias2");
  EXPECT_THAT(g.quantization_params, IsEmpty());

  const ir::InternalGraph int8 =
      OnlyGraph(PassTransformToConv(MeanNet(ir::DataType::Int8).Module(), QuantizedTestArch()));
  EXPECT_EQ(Find<ir::Int32VecConstant>(int8, "MeanBias2")->values,
            std::vector<std::int32_t>(8, 24));
}

TEST(PassTransformToConv, MeanPassesPerChannelScalesOnAndRefusesOtherCounts) {
  const std::vector<float> per_channel{1, 2, 3, 4, 5, 6, 7, 8};
  const ir::InternalGraph g = OnlyGraph(
      PassTransformToConv(MeanNet(ir::DataType::Int8, per_channel).Module(), QuantizedTestArch()));
  EXPECT_EQ(ChainOf(g, "y").scales, per_channel);
  try {
    PassTransformToConv(MeanNet(ir::DataType::Int8, {1, 2, 3}).Module(), QuantizedTestArch());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Mean y"));
  }
}

struct WindowCase {
  const char* name;
  std::int32_t h, w;
  ir::DataType type;
  std::int32_t bias;
};

class WindowBias : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowBias, IsHalfTheWindowSignedByTheOutputType) {
  const WindowCase& c = GetParam();
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 16, c.h, c.w});
  const ir::Tensor y = net.Push(
      ir::AvgPooling2d{.input = x, .output = test::MakeTensor("y", {1, 16, 1, 1}, c.type)});
  net.Output({y});
  const ir::InternalGraph g = OnlyGraph(PassTransformToConv(net.Module(), QuantizedTestArch()));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "AvgPoolBias2")->values,
            std::vector<std::int32_t>(16, c.bias));
  EXPECT_EQ(Find<ir::Int8VecConstant>(g, "AvgPoolWeights1")->values.size(),
            static_cast<std::size_t>(16 * c.h * c.w));
  const Chain chain = ChainOf(g, "y");
  EXPECT_EQ(chain.input_zp, 0);
  EXPECT_EQ(chain.output_scale, 1.0F);
  EXPECT_EQ(chain.output_zp, 0);
  EXPECT_EQ(chain.scales,
            std::vector<float>(16, static_cast<float>(1.0 / static_cast<double>(c.h * c.w))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowBias,
    ::testing::Values(WindowCase{"Pool4x4Int8", 4, 4, ir::DataType::Int8, 8},
                      WindowCase{"Pool4x4UInt8", 4, 4, ir::DataType::UInt8, -8},
                      WindowCase{"Pool1x1", 1, 1, ir::DataType::UInt8, 0},
                      WindowCase{"Pool1x2Int8", 1, 2, ir::DataType::Int8, 1},
                      WindowCase{"Pool1x2UInt8", 1, 2, ir::DataType::UInt8, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PassTransformToConv, AveragePoolScalesAreOneOverTheWindow) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 16, 4, 4});
  net.Output(
      {net.Push(ir::AvgPooling2d{.input = x, .output = test::MakeTensor("y", {1, 16, 1, 1})})});
  EXPECT_THAT(
      ChainOf(OnlyGraph(PassTransformToConv(net.Module(), QuantizedTestArch())), "y").scales,
      Each(0.0625F));
}

// A pool that a quantized addition reads works in that operand's domain: the residual block
// that absorbs the chain reads its accumulators in the chain's input scale, so raw codes with
// scale 1/(H*W) came out of gpool(x) + gpool(x) with the wrong sign. The addition's two operands
// may be one pool, two pools of one input, or a pool on either side.
TEST(PassTransformToConv, AveragePoolReadByASumWorksInTheSumsDomain) {
  const struct {
    const char* name;
    std::int32_t h, w;
    bool same_pool, pool_on_the_right;
    float scale;
    std::int32_t zero_point;
  } cases[] = {
      {"TwoPoolsOfOneInput", 1, 2, false, false, 0.25F, -17},
      {"OnePoolTwice", 3, 5, true, false, 0.0625F, 3},
      {"PoolOnTheRight", 4, 4, false, true, 0.5F, 100},
  };
  for (const auto& c : cases) {
    Int8Net net;
    const ir::Tensor x = net.Input("x", {1, 2, c.h, c.w});
    const ir::Tensor p =
        net.Push(ir::AvgPooling2d{.input = x, .output = test::MakeTensor("p", {1, 2, 1, 1})});
    const ir::Tensor other =
        c.same_pool
            ? p
            : net.Push(ir::AvgPooling2d{.input = x, .output = test::MakeTensor("q", {1, 2, 1, 1})});
    const ir::Tensor lhs = c.pool_on_the_right ? other : p;
    const ir::Tensor rhs = c.pool_on_the_right ? p : other;
    net.Output({net.QAdd("s", lhs, rhs, c.scale, c.zero_point, c.scale, c.zero_point, 0.5F, 0)});
    const ir::InternalGraph g = OnlyGraph(PassTransformToConv(net.Module(), QuantizedTestArch()));
    const Chain chain = ChainOf(g, "p");
    EXPECT_EQ(chain.input_zp, c.zero_point) << c.name;
    EXPECT_EQ(chain.output_zp, c.zero_point) << c.name;
    EXPECT_EQ(chain.output_scale, c.scale) << c.name;
    EXPECT_THAT(chain.scales, Each(FloatEq(c.scale / static_cast<float>(c.h * c.w)))) << c.name;
  }
}

// A pool that only a LeakyReLU (a ReLU or leaky ReLU into another domain) reads fuses with it
// into one activation block, which reads the chain's accumulators in the chain's input scale:
// the chain works in the LeakyReLU's input domain, and the block's values are the activation of
// the pooled value. In unit scale the block read the pool's stored bytes as real values and
// saturated almost everywhere (a ReLU of a global pool of a batch-2 1x1 input, 0.0158 at zero
// point 63 into 0.0079 at 0, came out 255 for inputs of 0.0). The interpreter takes its input
// channels last.
TEST(PassTransformToConv, AveragePoolReadByALeakyReLUWorksInItsInputDomain) {
  const struct {
    const char* name;
    std::vector<std::int32_t> extents;
    ir::DataType type;
    float in_scale;
    std::int32_t in_zp;
    float out_scale;
    std::int32_t out_zp;
    double slope;
  } cases[] = {
      {"ReLUOfA1x1PlaneBatch2",
       {2, 48, 1, 1},
       ir::DataType::UInt8,
       0.0157903F,
       63,
       0.00791592F,
       0,
       0.0},
      {"LeakyOfA2x3Plane", {1, 6, 2, 3}, ir::DataType::Int8, 0.05F, -5, 0.03F, -20, 0.1},
      {"ReLUIntoASymmetricDomain", {2, 8, 2, 2}, ir::DataType::Int8, 0.02F, 10, 0.01F, 0, 0.0},
  };
  for (const auto& c : cases) {
    Int8Net net(7);
    const ir::Tensor x = net.Input("x", c.extents, c.type);
    const std::int32_t n = c.extents[0], ch = c.extents[1], plane = c.extents[2] * c.extents[3];
    const ir::Tensor p = net.Push(
        ir::AvgPooling2d{.input = x, .output = test::MakeTensor("p", {n, ch, 1, 1}, c.type)});
    ir::LeakyReLU leaky;
    leaky.input = p;
    leaky.input_scale = net.F32("l_is", {c.in_scale});
    leaky.input_zero_point = net.I32("l_iz", {c.in_zp});
    leaky.output_scale = net.F32("l_os", {c.out_scale});
    leaky.output_zero_point = net.I32("l_oz", {c.out_zp});
    leaky.negative_slope = c.slope;
    leaky.output = Int8Net::Like(p, "y");
    net.Push(leaky);
    net.Output({leaky.output});
    const ir::InternalModule converted = PassTransformToConv(net.Module(), QuantizedTestArch());
    const Chain chain = ChainOf(OnlyGraph(converted), "p");
    EXPECT_EQ(chain.input_zp, c.in_zp) << c.name;
    EXPECT_EQ(chain.output_scale, c.in_scale) << c.name;

    const ir::InternalGraph merged =
        OnlyGraph(passMergeRegularActivation(converted, QuantizedTestArch()));
    ASSERT_NE(Find<ir::ActRegular>(merged, "y"), nullptr) << c.name;
    const bool uint8 = c.type == ir::DataType::UInt8;
    const std::vector<std::int8_t> input = net.Random(static_cast<std::size_t>(n * ch * plane));
    const auto byte = [&](std::int32_t i) {
      const auto at = static_cast<std::size_t>(i);
      return uint8 ? static_cast<int>(static_cast<std::uint8_t>(input[at])) : int{input[at]};
    };
    const std::vector<std::int64_t> y = test::RunQuantized(merged, {input}).at("y");
    ASSERT_EQ(y.size(), static_cast<std::size_t>(n * ch)) << c.name;
    std::set<std::int64_t> distinct;
    for (std::int32_t i = 0; i < n * ch; ++i) {
      double sum = 0;
      for (std::int32_t k = 0; k < plane; ++k) sum += byte(((i / ch) * plane + k) * ch + i % ch);
      const double real = (sum / plane - c.in_zp) * c.in_scale;
      const double activated = real >= 0 ? real : c.slope * real;
      const double want = std::clamp(std::round(activated / c.out_scale) + c.out_zp,
                                     uint8 ? 0.0 : -128.0, uint8 ? 255.0 : 127.0);
      EXPECT_LE(std::abs(static_cast<double>(y[static_cast<std::size_t>(i)]) - want), 1.0)
          << c.name << " value " << i;
      distinct.insert(y[static_cast<std::size_t>(i)]);
    }
    EXPECT_GT(distinct.size(), 4u) << c.name;
  }
}

// A global pool too large for one tile is pooled first in equal windows at their stride; the
// stage keeps the input's type, and a plane without a fitting common divisor stays one stage.
// Planes over 256 pixels or with a side past 64 are first pooled in equal windows: square ones
// at the smallest common divisor of H and W that leaves at most 256 pixels and 64 rows and
// columns, else the divisor pair of the fewest window pixels (23x23, 17x34, 41x41, 64x19, 64x9
// and 63x16 were one whole-window stage, which no tile holds; 105x1 and 1x65 too, below 256
// pixels but taller or wider than a tile; 1x300 left a 1x150 stage no tile held).
TEST(PassTransformToConv, LargeAveragePoolIsPooledInTwoStages) {
  const struct {
    const char* name;
    std::int32_t h, w, kh, kw;  // kh = kw = 0: one whole-window stage
  } cases[] = {
      {"Plane16x16", 16, 16, 0, 0},    {"Plane24x24", 24, 24, 2, 2},  {"Plane48x48", 48, 48, 3, 3},
      {"Plane40x20", 40, 20, 2, 2},    {"Plane23x23", 23, 23, 1, 23}, {"Plane17x34", 17, 34, 1, 17},
      {"Plane41x41", 41, 41, 1, 41},   {"Plane64x19", 64, 19, 8, 1},  {"Plane64x9", 64, 9, 1, 3},
      {"Plane63x16", 63, 16, 1, 4},    {"Plane1x300", 1, 300, 1, 5},  {"Plane105x1", 105, 1, 3, 1},
      {"Plane1x65", 1, 65, 1, 5},      {"Plane64x1", 64, 1, 0, 0},    {"Plane128x2", 128, 2, 2, 2},
      {"Plane129x19", 129, 19, 43, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Int8Net net;
    const ir::Tensor x = net.Input("x", {1, 16, c.h, c.w}, ir::DataType::UInt8);
    net.Output({net.Push(ir::AvgPooling2d{
        .input = x, .output = test::MakeTensor("y", {1, 16, 1, 1}, ir::DataType::UInt8)})});
    const ir::InternalGraph g = OnlyGraph(PassTransformToConv(net.Module(), QuantizedTestArch()));
    const Chain last = ChainOf(g, "y");
    if (c.kh == 0) {
      EXPECT_EQ(Find<ir::Cast>(g, "y_stage"), nullptr);
      EXPECT_EQ(last.conv->input.id, "x");
      EXPECT_EQ(last.conv->weight.shape.shape, (std::vector<std::int32_t>{16, 1, c.h, c.w}));
      continue;
    }
    const Chain stage = ChainOf(g, "y_stage");
    const std::int32_t oh = c.h / c.kh, ow = c.w / c.kw;
    EXPECT_EQ(stage.conv->input.id, "x");
    EXPECT_EQ(stage.conv->strides.h, c.kh);
    EXPECT_EQ(stage.conv->strides.w, c.kw);
    EXPECT_EQ(stage.conv->weight.shape.shape, (std::vector<std::int32_t>{16, 1, c.kh, c.kw}));
    EXPECT_THAT(stage.scales, Each(static_cast<float>(1.0 / (c.kh * c.kw))));
    EXPECT_EQ(stage.cast->output.shape.shape, (std::vector<std::int32_t>{1, 16, oh, ow}));
    EXPECT_EQ(stage.cast->output.type, ir::DataType::UInt8);
    EXPECT_EQ(last.conv->input.id, "y_stage");
    EXPECT_EQ(last.conv->strides.h, 1);
    EXPECT_EQ(last.conv->strides.w, 1);
    EXPECT_EQ(last.conv->weight.shape.shape, (std::vector<std::int32_t>{16, 1, oh, ow}));
    EXPECT_THAT(last.scales, Each(static_cast<float>(1.0 / (oh * ow))));
  }
}

// A pool of one channel is an ungrouped convolution whose weight block, Arch.channels words a
// pixel, one weight bank holds whole: on a preset of 64 channels and banks of 4096 words its
// windows read at most 64 pixels (the 11x30 plane was staged as 1x2 windows and one 11x15
// window, 10560 words). Pools of more channels are depthwise, one word a pixel, and keep the
// limit of 256 pixels; so do presets whose banks hold 256 pixels of their channels.
TEST(PassTransformToConv, OneChannelPoolWindowsFitOneWeightBank) {
  const struct {
    const char* name;
    const char* preset;
    std::int32_t channels, h, w, kh, kw;  // kh = kw = 0: one whole-window stage
  } cases[] = {
      {"OneChannel11x30", "AXOM180R0002", 1, 11, 30, 1, 6},
      {"OneChannel16x16", "AXOM180R0002", 1, 16, 16, 2, 2},
      {"OneChannel8x8", "AXOM180R0002", 1, 8, 8, 0, 0},
      {"SixteenChannels11x30", "AXOM180R0002", 16, 11, 30, 1, 2},
      {"SixteenChannels16x16", "AXOM180R0002", 16, 16, 16, 0, 0},
      {"OneChannel11x30OnBanksOf256Pixels", "AXOK145T0001", 1, 11, 30, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Int8Net net;
    const ir::Tensor x = net.Input("x", {1, c.channels, c.h, c.w}, ir::DataType::UInt8);
    net.Output({net.Push(ir::AvgPooling2d{
        .input = x, .output = test::MakeTensor("y", {1, c.channels, 1, 1}, ir::DataType::UInt8)})});
    const Arch arch = Arch::FromString(std::string("arch: ") + c.preset).value();
    const ir::InternalGraph g = OnlyGraph(PassTransformToConv(net.Module(), arch));
    const Chain last = ChainOf(g, "y");
    if (c.kh == 0) {
      EXPECT_EQ(Find<ir::Cast>(g, "y_stage"), nullptr);
      EXPECT_EQ(last.conv->weight.shape.shape,
                (std::vector<std::int32_t>{c.channels, 1, c.h, c.w}));
      continue;
    }
    const Chain stage = ChainOf(g, "y_stage");
    EXPECT_EQ(stage.conv->weight.shape.shape,
              (std::vector<std::int32_t>{c.channels, 1, c.kh, c.kw}));
    EXPECT_EQ(last.conv->weight.shape.shape,
              (std::vector<std::int32_t>{c.channels, 1, c.h / c.kh, c.w / c.kw}));
  }
  // 67 is a prime past the 64 pixels a window of one channel reads.
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 1, 67, 2}, ir::DataType::UInt8);
  net.Output({net.Push(ir::AvgPooling2d{
      .input = x, .output = test::MakeTensor("y", {1, 1, 1, 1}, ir::DataType::UInt8)})});
  try {
    PassTransformToConv(net.Module(), Arch::FromString("arch: AXOM180R0002").value());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("node 'y'"));
    EXPECT_THAT(e.what(), HasSubstr("67x2"));
    EXPECT_THAT(e.what(), HasSubstr("at most 64 pixels"));
  }
}

// The windows of every stage of the pool `y` over `x`, first stage first.
std::vector<std::pair<std::int32_t, std::int32_t>> StageWindows(const ir::InternalGraph& g) {
  std::vector<std::pair<std::int32_t, std::int32_t>> windows;
  for (std::string id = "y"; id != "x";) {
    const Chain chain = ChainOf(g, id);
    if (chain.conv == nullptr) break;
    const std::vector<std::int32_t>& w = chain.conv->weight.shape.shape;
    windows.insert(windows.begin(), {w.at(2), w.at(3)});
    id = chain.conv->input.id;
  }
  return windows;
}

// A plane that no pair of stages covers is pooled in more stages of equal windows at their
// stride, each within the pixels and sides one window reads: per stage the widest window that
// leaves a plane a pair of stages covers. A global pool of 320x320 (or of 300x300, or 100x100 of
// one channel) was refused though each of its sides factors into windows a tile holds.
TEST(PassTransformToConv, PlanesNoPairOfStagesCoversArePooledInMoreStages) {
  const struct {
    const char* name;
    const char* preset;
    std::int32_t channels, h, w;
    std::vector<std::pair<std::int32_t, std::int32_t>> windows;  // the last one the whole plane
  } cases[] = {
      {"Plane320x320", "AXOK145T0001", 16, 320, 320, {{16, 16}, {2, 2}, {10, 10}}},
      {"Plane300x300", "AXOK145T0001", 16, 300, 300, {{10, 25}, {2, 2}, {15, 6}}},
      {"OneChannel100x100", "AXOM180R0002", 1, 100, 100, {{5, 10}, {2, 2}, {10, 5}}},
      {"OneChannel150x150", "AXOM180R0002", 1, 150, 150, {{6, 10}, {5, 5}, {5, 3}}},
      {"Plane1x65536", "AXOK145T0001", 16, 1, 65536, {{1, 64}, {1, 16}, {1, 64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Int8Net net;
    const ir::Tensor x = net.Input("x", {1, c.channels, c.h, c.w}, ir::DataType::UInt8);
    net.Output({net.Push(ir::AvgPooling2d{
        .input = x, .output = test::MakeTensor("y", {1, c.channels, 1, 1}, ir::DataType::UInt8)})});
    const Arch arch = Arch::FromString(std::string("arch: ") + c.preset).value();
    const ir::InternalGraph g = OnlyGraph(PassTransformToConv(net.Module(), arch));
    EXPECT_EQ(StageWindows(g), c.windows);
    // Each stage but the last strides by its window and keeps the input's type; the stages'
    // windows multiply to the plane.
    std::int32_t h = c.h, w = c.w;
    for (std::size_t i = 0; i + 1 < c.windows.size(); ++i) {
      const std::string id = "y_stage" + (i == 0 ? std::string() : std::to_string(i + 1));
      const Chain stage = ChainOf(g, id);
      ASSERT_NE(stage.conv, nullptr) << id;
      const auto [kh, kw] = c.windows[i];
      h /= kh;
      w /= kw;
      EXPECT_EQ(stage.conv->strides.h, kh);
      EXPECT_EQ(stage.conv->strides.w, kw);
      EXPECT_THAT(stage.scales, Each(static_cast<float>(1.0 / (kh * kw))));
      EXPECT_EQ(stage.cast->output.shape.shape, (std::vector<std::int32_t>{1, c.channels, h, w}));
      EXPECT_EQ(stage.cast->output.type, ir::DataType::UInt8);
    }
    EXPECT_EQ(c.windows.back(), std::make_pair(h, w));
  }
}

// A plane one of whose sides has a prime factor past what one window reads (256 pixels, 64
// rows or columns) cannot be pooled in stages of equal windows and is refused, naming the pool
// and the limit, on every road (the pass runs on both).
TEST(PassTransformToConv, PlanesWithAPrimeFactorPastOneWindowAreRefused) {
  const struct {
    const char* name;
    std::int32_t h, w;
  } cases[] = {{"Prime257", 257, 1},      {"Prime257Square", 257, 257},
               {"Prime67Tall", 67, 1},    {"Prime67Wide", 2, 67},
               {"TwiceAPrime", 134, 134}, {"PrimeBesideAPower", 128, 131}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Int8Net net;
    const ir::Tensor x = net.Input("x", {1, 16, c.h, c.w}, ir::DataType::UInt8);
    net.Output({net.Push(ir::AvgPooling2d{
        .input = x, .output = test::MakeTensor("y", {1, 16, 1, 1}, ir::DataType::UInt8)})});
    try {
      PassTransformToConv(net.Module(), QuantizedTestArch());
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("AvgPooling2d y"));
      EXPECT_THAT(e.what(), HasSubstr(std::to_string(c.h) + "x" + std::to_string(c.w)));
      EXPECT_THAT(e.what(), HasSubstr("at most 256 pixels"));
      // A refusal names its node, as the roads' callers tell a refusal from a failure.
      EXPECT_THAT(e.what(), HasSubstr("node 'y'"));
    }
  }
}

Arch Channels32() {
  Arch arch = test::QuantizedTestArch();
  arch.channels = 32;
  return arch;
}

// What reads the concatenation of ConcatNet.
enum class ConcatReader {
  kOutput,
  kMaxPool,
  kConv,
  kDepthwise,
  kPadThenConv,
  kUpsampleThenPool,
  kAdd
};

// concat(a, b[, c]) of the given channel counts on 32 channels, read by `reader`, whose result
// (or the concatenation itself) is the output.
Int8Net ConcatNet(const std::vector<std::int32_t>& parts, ConcatReader reader,
                  bool nested = false) {
  Int8Net net;
  std::vector<ir::Tensor> inputs;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    inputs.push_back(net.Input("p" + std::to_string(i), {1, parts[i], 8, 8}));
  }
  std::int32_t total = 0;
  for (const std::int32_t p : parts) total += p;
  if (nested) {
    const std::int32_t inner = parts[0] + parts[1];
    const ir::Tensor cat =
        net.Push(ir::Concatenate{.inputs = {inputs[0], inputs[1]},
                                 .axis = 1,
                                 .output = test::MakeTensor("in", {1, inner, 8, 8})});
    inputs = {cat, inputs.back()};
  }
  const ir::Tensor y = net.Push(ir::Concatenate{
      .inputs = inputs, .axis = 1, .output = test::MakeTensor("y", {1, total, 8, 8})});
  const auto max_pool = [&](const ir::Tensor& in) {
    return net.Push(ir::MaxPool2d{.input = in,
                                  .kernel_h = 1,
                                  .kernel_w = 1,
                                  .strides = {1, 1},
                                  .padding = {0, 0, 0, 0},
                                  .output = test::MakeTensor("m", in.shape.shape)});
  };
  switch (reader) {
    case ConcatReader::kOutput:
      net.Output({y});
      break;
    case ConcatReader::kMaxPool:
      net.Output({max_pool(y)});
      break;
    case ConcatReader::kConv:
      net.Output({net.Conv("c", y, 8, 1, 0, 0)});
      break;
    case ConcatReader::kDepthwise:
      net.Output({net.Conv("c", y, total, 3, 1, 0, -8, 8, total)});
      break;
    case ConcatReader::kPadThenConv:
      net.Output({net.Conv("c", net.Pad("pad", y, {1, 1, 1, 1}, 0.0), 8, 3, 0, 0)});
      break;
    case ConcatReader::kUpsampleThenPool: {
      const ir::Tensor up =
          net.Push(ir::Upsampling{.input = y,
                                  .input_scale = net.F32("up_is", {0.5F}),
                                  .input_zero_point = net.I32("up_iz", {0}),
                                  .method = "nearest_neighbor",
                                  .coord_mode = "asymmetric",
                                  .output = test::MakeTensor("up", {1, total, 16, 16})});
      net.Output({max_pool(up)});
      break;
    }
    case ConcatReader::kAdd: {
      const ir::Tensor other = net.Input("q", {1, total, 8, 8});
      net.Output({net.QAdd("sum", other, y, 0.5F, 1, 0.25F, 7, 1.0F, 0)});
      break;
    }
  }
  return net;
}

// Only an output whose parts before the last leave padding between them is repacked.
TEST(PassRepackConcatOutputs, RepacksOutputsWithGapsBetweenTheirParts) {
  const struct {
    const char* name;
    Int8Net net;
    bool repacked;
  } cases[] = {
      {"Narrow16And16", ConcatNet({16, 16}, ConcatReader::kOutput), true},
      {"Narrow8And8And8", ConcatNet({8, 8, 8}, ConcatReader::kOutput), true},
      {"Wide48And32", ConcatNet({48, 32}, ConcatReader::kOutput), true},
      {"Whole32And32", ConcatNet({32, 32}, ConcatReader::kOutput), false},
      {"NarrowLastOnly", ConcatNet({32, 16}, ConcatReader::kOutput), false},
      {"NestedNarrow", ConcatNet({16, 16, 32}, ConcatReader::kOutput, true), true},
      {"NestedNarrowLast", ConcatNet({32, 32, 16}, ConcatReader::kOutput, true), false},
      // A pool, a grouped convolution and a sum read the channels back to back.
      {"ReadByMaxPool", ConcatNet({16, 16}, ConcatReader::kMaxPool), true},
      {"ReadByDepthwise", ConcatNet({16, 16}, ConcatReader::kDepthwise), true},
      {"ReadByAdd", ConcatNet({16, 16}, ConcatReader::kAdd), true},
      {"UpsampledThenPooled", ConcatNet({16, 16}, ConcatReader::kUpsampleThenPool), true},
      {"WholeReadByMaxPool", ConcatNet({32, 32}, ConcatReader::kMaxPool), false},
      // An ungrouped convolution's padded weights put each part at its place, behind a Pad too.
      {"ReadByConv", ConcatNet({16, 16}, ConcatReader::kConv), false},
      {"PaddedThenReadByConv", ConcatNet({16, 16}, ConcatReader::kPadThenConv), false},
  };
  const Arch arch = Channels32();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ir::InternalGraph g = OnlyGraph(PassRepackConcatOutputs(c.net.Module(), arch));
    EXPECT_EQ(Find<ir::Concatenate>(g, "y") == nullptr, c.repacked);
    EXPECT_EQ(Find<ir::Concatenate>(g, "conv_replaced_y_parts") != nullptr, c.repacked);
  }
}

// The chain passes every value: weights one on the diagonal, zero bias and zero points, unit
// scales, and the concatenation's output keeps its id for the graph's readers.
TEST(PassRepackConcatOutputs, TheRepackingChainIsAnExactIdentity) {
  const ir::InternalGraph g = OnlyGraph(
      PassRepackConcatOutputs(ConcatNet({16, 16}, ConcatReader::kOutput).Module(), Channels32()));
  const Chain c = ChainOf(g, "y");
  EXPECT_EQ(c.conv->input.id, "conv_replaced_y_parts");
  EXPECT_EQ(c.conv->groups, 1);
  EXPECT_EQ(c.conv->output_channels, 32);
  const auto* weights = Find<ir::Int8VecConstant>(g, c.conv->weight.id);
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->output.shape.shape, (std::vector<std::int32_t>{32, 32, 1, 1}));
  for (std::size_t o = 0; o < 32; ++o) {
    for (std::size_t i = 0; i < 32; ++i) {
      EXPECT_EQ(weights->values[o * 32 + i], o == i ? 1 : 0) << o << ", " << i;
    }
  }
  EXPECT_THAT(Find<ir::Int32VecConstant>(g, c.bias_add->bias.id)->values, Each(0));
  EXPECT_EQ(c.input_zp, 0);
  EXPECT_EQ(c.output_zp, 0);
  EXPECT_EQ(c.output_scale, 1.0F);
  EXPECT_THAT(c.scales, Each(1.0F));
  const auto* outputs = g.operators.back().get<ir::OutputNode>();
  ASSERT_NE(outputs, nullptr);
  EXPECT_EQ(c.cast->output.id, outputs->outputs.at(0).id);
  EXPECT_EQ(c.cast->output.shape.shape, outputs->outputs.at(0).shape.shape);
}

// A sum that fuses with the repacking chain reads the chain's accumulators in its input scale:
// the chain works in the concatenation's domain, as the sum names it, and still passes every
// value (acc = x - zp, scaled by s / s, plus zp).
TEST(PassRepackConcatOutputs, TheChainOfASummedConcatenationWorksInItsDomain) {
  const ir::InternalGraph g = OnlyGraph(
      PassRepackConcatOutputs(ConcatNet({16, 16}, ConcatReader::kAdd).Module(), Channels32()));
  const Chain c = ChainOf(g, "y");
  ASSERT_NE(c.conv, nullptr);
  EXPECT_EQ(c.input_zp, 7);
  EXPECT_EQ(c.output_zp, 7);
  EXPECT_EQ(c.output_scale, 0.25F);
  EXPECT_THAT(c.scales, Each(0.25F));
  EXPECT_THAT(Find<ir::Int32VecConstant>(g, c.bias_add->bias.id)->values, Each(0));
}

// A ReLU that alone reads the concatenation is a Clip from the zero point of the value's domain,
// and the activation merge takes it with the chain; the block clips at its output zero point.
// The chain writes that zero point, so the block clips where the ReLU did: in zero point 0 the
// merged block (clip from 45, output zero point 0) was refused at run time, and on the chip it
// clipped at 0 and let the values below the ReLU's zero point through.
TEST(PassRepackConcatOutputs, TheChainOfAConcatenationThatAReLUReadsWritesItsZeroPoint) {
  const struct {
    const char* name;
    std::int32_t zero_point;
  } cases[] = {
      {"AboveZero", 45},
      {"AtZero", 0},
      {"BelowZero", -20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Int8Net net(5);
    const ir::Tensor a = net.Input("a", {1, 16, 2, 2});
    const ir::Tensor b = net.Input("b", {1, 16, 2, 2});
    const ir::Tensor y = net.Push(ir::Concatenate{
        .inputs = {a, b}, .axis = 1, .output = test::MakeTensor("y", {1, 32, 2, 2})});
    const ir::Tensor r = net.Push(ir::Clip{.min = static_cast<float>(c.zero_point),
                                           .max = 127.0F,
                                           .input = y,
                                           .output = test::MakeTensor("r", {1, 32, 2, 2})});
    net.Output({r});
    const ir::InternalModule repacked = PassRepackConcatOutputs(net.Module(), Channels32());
    const Chain chain = ChainOf(OnlyGraph(repacked), "y");
    EXPECT_EQ(chain.input_zp, c.zero_point);
    EXPECT_EQ(chain.output_zp, c.zero_point);
    EXPECT_THAT(chain.scales, Each(FloatEq(chain.output_scale)));

    const ir::InternalGraph merged =
        OnlyGraph(passMergeRegularActivation(repacked, QuantizedTestArch()));
    ASSERT_NE(Find<ir::ActRegular>(merged, "r"), nullptr);
    const std::vector<std::int8_t> in_a = net.Random(64);
    const std::vector<std::int8_t> in_b = net.Random(64);
    const std::vector<std::int64_t> got = test::RunQuantized(merged, {in_a, in_b}).at("r");
    // The inputs are read channels last, the output comes in planes.
    ASSERT_EQ(got.size(), 128u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::size_t channel = i / 4, pixel = i % 4;
      const std::int8_t v =
          channel < 16 ? in_a[pixel * 16 + channel] : in_b[pixel * 16 + channel - 16];
      EXPECT_EQ(got[i], std::max<std::int64_t>(v, c.zero_point)) << i;
    }
  }
}

// An Fc over x [1, 64] with weight w of `weight_extents` (int8 or float).
Int8Net FcNet(bool float_weight, std::vector<std::int32_t> weight_extents = {10, 64}) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 64});
  ir::Fc fc;
  fc.input = x;
  std::size_t count = 1;
  for (const std::int32_t e : weight_extents) count *= static_cast<std::size_t>(e);
  if (float_weight) {
    ir::FloatVecConstant w{std::vector<float>(count, 0.5F),
                           test::MakeTensor("w", weight_extents, ir::DataType::Float32)};
    fc.weight = net.Push(w);
  } else {
    const ir::Layout layout = weight_extents.size() == 5
                                  ? ir::Layout{'O', 'I', 'D', 'H', 'W'}
                                  : test::LayoutForRank(weight_extents.size());
    fc.weight = net.Push(ir::Int8VecConstant{
        std::vector<std::int8_t>(count, 2),
        ir::Tensor{ir::DataType::Int8, ir::Shape(weight_extents, layout), "w"}});
  }
  fc.input_scale = net.F32("is", {0.02F});
  fc.input_zero_point = net.I32("iz", {5});
  fc.weight_scale = net.F32("ws", {0.1F});
  fc.weight_zero_point = net.I32("wz", {0});
  fc.bias = net.I32("fb", std::vector<std::int32_t>(10, 1));
  fc.output_scale = net.F32("os", {0.1F});
  fc.output_zero_point = net.I32("oz", {-3});
  fc.output = test::MakeTensor("y", {1, 10});
  net.Push(fc);
  net.Output({fc.output});
  return net;
}

TEST(PassTransformToConv, FcWithInt8WeightBecomesAnUngroupedConvolution) {
  const ir::InternalGraph g =
      OnlyGraph(PassTransformToConv(FcNet(false).Module(), QuantizedTestArch()));
  const auto* copy = Find<ir::Int8VecConstant>(g, "ConstantReplaced_w");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->output.shape.shape, (std::vector<std::int32_t>{10, 64, 1, 1}));
  EXPECT_EQ(copy->output.shape.layout, ir::layout::x);
  EXPECT_EQ(copy->output.shape.rank, 4);
  EXPECT_EQ(copy->output.shape.size, 640);
  EXPECT_EQ(Find<ir::Quantize>(g, "QuantizeReplacedConstantReplaced_w"), nullptr);
  const Chain c = ChainOf(g, "y");
  EXPECT_EQ(c.conv->weight.id, "ConstantReplaced_w");
  EXPECT_EQ(c.conv->groups, 1);
  EXPECT_EQ(c.conv->output_channels, 10);
  EXPECT_EQ(c.conv->input.id, "x");
  EXPECT_EQ(c.bias_add->bias.id, "fb");
  EXPECT_EQ(c.input_zp, 5);
  EXPECT_EQ(c.output_scale, 0.1F);
  EXPECT_EQ(c.output_zp, -3);
  // The accumulator of integer inputs and weights stands for input scale x weight scale.
  EXPECT_EQ(c.scales, std::vector<float>(10, 0.02F * 0.1F));
  // The Fc's own weight stays.
  EXPECT_NE(Find<ir::Int8VecConstant>(g, "w"), nullptr);
}

TEST(PassTransformToConv, FcWithFloatWeightQuantizesTheCopy) {
  const ir::InternalGraph g =
      OnlyGraph(PassTransformToConv(FcNet(true).Module(), QuantizedTestArch()));
  ASSERT_NE(Find<ir::FloatVecConstant>(g, "ConstantReplaced_w"), nullptr);
  const auto* quantize = Find<ir::Quantize>(g, "QuantizeReplacedConstantReplaced_w");
  ASSERT_NE(quantize, nullptr);
  EXPECT_EQ(quantize->output.type, ir::DataType::Int8);
  EXPECT_EQ(quantize->axis, 0);
  EXPECT_EQ(quantize->scale.id, "ws");
  EXPECT_EQ(quantize->zero_point.id, "wz");
  EXPECT_EQ(quantize->input.id, "ConstantReplaced_w");
  EXPECT_EQ(ChainOf(g, "y").conv->weight.id, "QuantizeReplacedConstantReplaced_w");
}

TEST(PassTransformToConv, ConstantFoldingQuantizesTheFloatWeight) {
  const ir::InternalGraph g =
      OnlyGraph(ExecuteConstants(PassTransformToConv(FcNet(true).Module(), QuantizedTestArch())));
  const auto* weight = Find<ir::Int8VecConstant>(g, "QuantizeReplacedConstantReplaced_w");
  ASSERT_NE(weight, nullptr);
  // 0.5 / 0.1 = 5 for every weight.
  EXPECT_EQ(weight->values, std::vector<std::int8_t>(640, 5));
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, "ConstantReplaced_w"), nullptr);
}

TEST(PassTransformToConv, FcWeightRanks) {
  // Rank 1 pads to [K, 1, 1, 1], giving K output channels; rank 5 is refused.
  const ir::InternalGraph g =
      OnlyGraph(PassTransformToConv(FcNet(false, {10}).Module(), QuantizedTestArch()));
  EXPECT_EQ(Find<ir::Int8VecConstant>(g, "ConstantReplaced_w")->output.shape.shape,
            (std::vector<std::int32_t>{10, 1, 1, 1}));
  EXPECT_EQ(ChainOf(g, "y").conv->output_channels, 10);
  try {
    PassTransformToConv(FcNet(false, {10, 2, 1, 1, 1}).Module(), QuantizedTestArch());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Check failed: shape.rank <= dims Padding to fewer dims than originally");
  }
}

// Extents and layout letters of a shape, for comparison.
std::pair<std::vector<std::int32_t>, std::string> Form(const ir::Shape& shape) {
  return {shape.shape, shape.layout.AsStr()};
}

// The convolution reads a rank-2 Fc operand [N, K] as [N, K, 1, 1]: every node that produces
// or reads it (here the graph input and the graph output) takes the same view.
TEST(PassTransformToConv, RankTwoFcOperandsTakeTheirRankFourViewEverywhere) {
  const ir::InternalGraph g =
      OnlyGraph(PassTransformToConv(FcNet(false).Module(), QuantizedTestArch()));
  const ir::Shape input({1, 64, 1, 1}, ir::layout::NCHW);
  const ir::Shape output({1, 10, 1, 1}, ir::layout::NCHW);
  EXPECT_EQ(Form(Find<ir::Var>(g, "x")->output.shape), Form(input));
  const Chain c = ChainOf(g, "y");
  EXPECT_EQ(Form(c.conv->input.shape), Form(input));
  EXPECT_EQ(Form(c.conv->output.shape), Form(output));
  EXPECT_EQ(Form(Find<ir::Cast>(g, "y")->output.shape), Form(output));
  EXPECT_EQ(Form(g.operators.back().get<ir::OutputNode>()->outputs.at(0).shape), Form(output));
}

// Fc layers the convolution cannot stand for are refused, naming the layer.
TEST(PassTransformToConv, FcThatNoConvolutionComputesIsRefused) {
  struct Case {
    const char* name;
    std::function<void(Int8Net&)> edit;
    const char* message;
  };
  const auto edit_fc = [](Int8Net& net, const std::function<void(ir::Fc&)>& f) {
    for (auto& node : net.graph().operators) {
      if (auto* fc = node.get<ir::Fc>()) f(*fc);
    }
  };
  const Case cases[] = {
      {"asymmetric weights",
       [](Int8Net& net) {
         for (auto& node : net.graph().operators) {
           if (auto* zp = node.get<ir::Int32VecConstant>(); zp && zp->output.id == "wz")
             zp->values = {3};
         }
       },
       "Conversion to convolutions: Fc y (node 'y'): its weight zero point wz holds 3; the integer "
       "roads "
       "take symmetric weights (zero point 0)"},
      {"fewer input features than the weight takes",
       [edit_fc](Int8Net& net) {
         edit_fc(net, [](ir::Fc& fc) {
           fc.input.shape = ir::Shape({1, 32}, ir::Layout{'N', 'C'});
         });
       },
       "Conversion to convolutions: Fc y (node 'y'): its weight w takes 64 input features and its "
       "input x "
       "holds 32"},
      {"an input of rank 3",
       [edit_fc](Int8Net& net) {
         edit_fc(net, [](ir::Fc& fc) {
           fc.input.shape = ir::Shape({1, 8, 8}, ir::Layout{'N', 'C', 'W'});
         });
       },
       "Conversion to convolutions: Fc y (node 'y'): its input x (1x8x8) is neither [N, features] "
       "nor [N, "
       "features, 1, 1]"},
      {"a pooled plane larger than 1x1",
       [edit_fc](Int8Net& net) {
         edit_fc(net, [](ir::Fc& fc) {
           fc.input.shape = ir::Shape({1, 16, 2, 2}, ir::layout::NCHW);
         });
       },
       "Conversion to convolutions: Fc y (node 'y'): its input x (1x16x2x2) is neither [N, "
       "features] nor [N, "
       "features, 1, 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Int8Net net = FcNet(false);
    c.edit(net);
    try {
      PassTransformToConv(net.Module(), QuantizedTestArch());
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The compile road relabels the converted weight, and only it, OIHW; extents and values stay.
TEST(PassFcWeightsAsOihw, RelabelsThePaddedDenseWeightOnly) {
  const ir::InternalModule converted =
      ExecuteConstants(PassTransformToConv(FcNet(false).Module(), QuantizedTestArch()));
  const ir::InternalGraph g = OnlyGraph(PassFcWeightsAsOihw(converted));
  const ir::Shape oihw({10, 64, 1, 1}, ir::layout::OIHW);
  EXPECT_EQ(Form(Find<ir::Int8VecConstant>(g, "ConstantReplaced_w")->output.shape), Form(oihw));
  EXPECT_EQ(Find<ir::Int8VecConstant>(g, "ConstantReplaced_w")->values,
            Find<ir::Int8VecConstant>(OnlyGraph(converted), "ConstantReplaced_w")->values);
  EXPECT_EQ(Form(ChainOf(g, "y").conv->weight.shape), Form(oihw));
  // The Fc's own weight, read by no convolution, keeps its letters.
  EXPECT_EQ(Form(Find<ir::Int8VecConstant>(g, "w")->output.shape),
            Form(Find<ir::Int8VecConstant>(OnlyGraph(converted), "w")->output.shape));
}

TEST(PassTransformToConv, MissingConstantIsRefused) {
  Int8Net net = FcNet(false);
  for (auto& node : net.graph().operators) {
    // The weight scale becomes an Int32 constant: a constant of the wrong kind is not found.
    if (node.Visit(GetTensor{}).id == "ws")
      node = ir::InternalNodeVariant(
          ir::Int32VecConstant{{1}, test::MakeTensor("ws", {1}, ir::DataType::Int32)});
  }
  try {
    PassTransformToConv(net.Module(), QuantizedTestArch());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Check failed: ret != nullptr Could not find node in graph");
  }
  Int8Net empty = MeanNet(ir::DataType::Int8, {});
  EXPECT_THROW(PassTransformToConv(empty.Module(), QuantizedTestArch()), std::runtime_error);
}

TEST(PassTransformToConv, LowRankInputsAreRefused) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 16, 4});
  net.Output({net.Push(ir::AvgPooling2d{.input = x, .output = test::MakeTensor("y", {1, 16, 1})})});
  try {
    PassTransformToConv(net.Module(), QuantizedTestArch());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("AvgPooling2d y"));
  }
}

// x -> MaxPool m -> Requantize r (the worked parameters) read by `reader`; or a convolution or
// an upsampling m.
enum class Reader { kConcat, kUpsampling, kConv, kOutput };
enum class Producer { kMaxPool, kConv, kUpsampling };

// A blending upsampling of `in` to twice its height and width, in one domain.
ir::Tensor Upsample(Int8Net& net, const std::string& id, const ir::Tensor& in, float scale,
                    std::int32_t zero_point) {
  std::vector<std::int32_t> e = in.shape.shape;
  e[2] *= 2;
  e[3] *= 2;
  ir::Upsampling up;
  up.input = in;
  up.input_scale = net.F32(id + "_is", {scale});
  up.input_zero_point = net.I32(id + "_iz", {zero_point});
  up.method = "bilinear";
  up.coord_mode = "half_pixel";
  up.output = test::MakeTensor(id, e, in.type);
  return net.Push(up);
}

Int8Net LoneRequantize(Reader reader, Producer producer = Producer::kMaxPool) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 32, 8, 8}, ir::DataType::UInt8);
  const ir::Tensor m = producer == Producer::kConv         ? net.Conv("m", x, 32, 1, 0, 0)
                       : producer == Producer::kUpsampling ? Upsample(net, "m", x, 0.5F, 0)
                                                           : net.MaxPool("m", x, 1, 1, 0);
  const ir::Tensor r = net.Requantize("r", m, {0.5F, 0.7F}, 0, 0.25F, 128, ir::DataType::UInt8);
  switch (reader) {
    case Reader::kConcat:
      net.Output({net.Push(ir::Concatenate{
          {r, x}, 1, test::MakeTensor("cat", {1, 64, 8, 8}, ir::DataType::UInt8)})});
      break;
    case Reader::kUpsampling: {
      ir::Upsampling up;
      up.input = r;
      up.input_scale = net.F32("u_is", {0.25F});
      up.input_zero_point = net.I32("u_iz", {128});
      up.method = "nearest";
      up.coord_mode = "asymmetric";
      up.output = test::MakeTensor("up", {1, 32, 16, 16}, ir::DataType::UInt8);
      net.Output({net.Push(up), x});
      break;
    }
    case Reader::kConv:
      net.Output({net.Conv("c", r, 4, 1, 0, 0)});
      break;
    case Reader::kOutput:
      net.Output({r});
      break;
  }
  return net;
}

TEST(PassTransformToConv, RequantizeReadByAConcatenationBecomesAnIdentityConvolution) {
  const ir::InternalGraph g =
      OnlyGraph(PassTransformToConv(LoneRequantize(Reader::kConcat).Module(), QuantizedTestArch()));
  const auto* weights = Find<ir::Int8VecConstant>(g, "ReqReplWeights1");
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->output.shape.shape, (std::vector<std::int32_t>{32, 1, 1, 1}));
  EXPECT_EQ(weights->values, std::vector<std::int8_t>(32, 1));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "ReqReplBias2")->values,
            std::vector<std::int32_t>(32, 0));
  const Chain c = ChainOf(g, "r");
  EXPECT_EQ(c.input_zp, 0);
  EXPECT_EQ(c.output_scale, 0.25F);
  EXPECT_EQ(c.output_zp, 128);
  // Only the first input scale is used.
  EXPECT_EQ(c.scales, std::vector<float>(32, 0.5F));
  EXPECT_EQ(c.conv->groups, 32);
  EXPECT_EQ(c.conv->output_channels, 32);
  EXPECT_EQ(c.cast->output.type, ir::DataType::UInt8);
}

TEST(PassTransformToConv, WhichRequantizationsAreReplaced) {
  const auto replaced = [](const Int8Net& net) {
    return Find<ir::Requantize>(OnlyGraph(PassTransformToConv(net.Module(), QuantizedTestArch())),
                                "r") == nullptr;
  };
  EXPECT_TRUE(replaced(LoneRequantize(Reader::kConcat)));
  EXPECT_TRUE(replaced(LoneRequantize(Reader::kUpsampling)));
  EXPECT_FALSE(replaced(LoneRequantize(Reader::kConv)));
  EXPECT_FALSE(replaced(LoneRequantize(Reader::kOutput)));
  EXPECT_FALSE(replaced(LoneRequantize(Reader::kConcat, Producer::kConv)));
  // An upsampling that blended in its input's domain: its result enters the readers' domain.
  EXPECT_TRUE(replaced(LoneRequantize(Reader::kConv, Producer::kUpsampling)));
  EXPECT_TRUE(replaced(LoneRequantize(Reader::kOutput, Producer::kUpsampling)));
}

TEST(MakeConv, IdsNumberOnFromTheCounterAndNodesAppendInTheirOrder) {
  ir::InternalGraph g;
  g.name_counter = 2;
  ir::Requantize node;
  node.input = test::MakeTensor("in", {1, 16, 4, 4}, ir::DataType::Int32);
  node.output = test::MakeTensor("y", {1, 16, 4, 4}, ir::DataType::UInt8);
  std::vector<float> scales(16);
  for (int i = 0; i < 16; ++i) scales[static_cast<std::size_t>(i)] = 0.1F * static_cast<float>(i);
  MakeConv(&node, g, 7, 0.5F, 9, scales, test::MakeTensor("w", {16, 1, 1, 1}),
           test::MakeTensor("b", {16}, ir::DataType::Int32), 16, 16);
  const std::string b = "conv_replaced_y";
  EXPECT_THAT(Ids(g), ElementsAre(b + "_is3", b + "_iz4", b + "_ws5", b + "_wz6", b + "_ris7",
                                  b + "_riz8", b + "_ros9", b + "_roz10", b + "_out", b + "_req",
                                  b + "_bias_out", b + "_clip", "y"));
  EXPECT_EQ(g.name_counter, 10);
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, b + "_is3")->values, std::vector<float>(16, 1.0F));
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, b + "_ris7")->values, scales);
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, b + "_ris7")->output.shape.shape,
            std::vector<std::int32_t>{16});
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, b + "_iz4")->values, std::vector<std::int32_t>{7});
  EXPECT_EQ(test::Bytes(Find<ir::Int32VecConstant>(g, b + "_iz4")->output.shape),
            test::Bytes(ir::s_one));
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, b + "_ws5")->values, std::vector<float>{1.0F});
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, b + "_wz6")->values, std::vector<std::int32_t>{0});
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, b + "_ros9")->values, std::vector<float>{0.5F});
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, b + "_roz10")->values, std::vector<std::int32_t>{9});
  const auto* conv = Find<ir::QuantizedConv2d>(g, b + "_out");
  EXPECT_EQ(conv->strides.h, 1);
  EXPECT_EQ(conv->padding.t + conv->padding.b + conv->padding.l + conv->padding.r, 0);
  EXPECT_EQ(conv->output.type, ir::DataType::Int32);
  EXPECT_EQ(conv->output.shape.shape, node.output.shape.shape);
  EXPECT_EQ(Find<ir::Clip>(g, b + "_clip")->min, 0.0F);
  EXPECT_EQ(Find<ir::Clip>(g, b + "_clip")->max, 255.0F);
  EXPECT_EQ(test::Bytes(Find<ir::Cast>(g, "y")->output), test::Bytes(node.output));
}

TEST(MakeConv, ClipBoundsFollowTheOutputTypeAndBadArgumentsAreRefused) {
  for (const auto& [type, min, max] :
       std::vector<std::tuple<ir::DataType, float, float>>{{ir::DataType::Int8, -128.0F, 127.0F},
                                                           {ir::DataType::UInt8, 0.0F, 255.0F},
                                                           {ir::DataType::Int32, 0.0F, 255.0F}}) {
    ir::InternalGraph g;
    ir::Requantize node;
    node.input = test::MakeTensor("in", {1, 4, 1, 1});
    node.output = test::MakeTensor("y", {1, 4, 1, 1}, type);
    MakeConv(&node, g, 0, 1.0F, 0, {1.0F}, test::MakeTensor("w", {4, 1, 1, 1}),
             test::MakeTensor("b", {4}), 4, 4);
    EXPECT_EQ(Find<ir::Clip>(g, "conv_replaced_y_clip")->min, min);
    EXPECT_EQ(Find<ir::Clip>(g, "conv_replaced_y_clip")->max, max);
  }
  ir::InternalGraph g;
  ir::Requantize node;
  node.input = test::MakeTensor("in", {4});
  node.output = test::MakeTensor("y", {1, 4, 1, 1});
  EXPECT_THROW(MakeConv(&node, g, 0, 1.0F, 0, {1.0F}, node.input, node.input, 4, 4),
               std::runtime_error);
  node.input = test::MakeTensor("in", {1, 4, 1, 1});
  EXPECT_THROW(MakeConv(&node, g, 0, 1.0F, 0, {1.0F, 2.0F}, node.input, node.input, 4, 4),
               std::runtime_error);
}

TEST(MakeQuantize, AppendsTheQuantizeOfTheTensor) {
  ir::InternalGraph g;
  const ir::Tensor w = test::MakeTensor("w", {10, 64, 1, 1}, ir::DataType::Float32);
  const ir::Tensor out =
      MakeQuantize(g, w, test::MakeTensor("s", {1}, ir::DataType::Float32),
                   test::MakeTensor("z", {1}, ir::DataType::Int32), 0, ir::DataType::Int8);
  EXPECT_EQ(out.id, "QuantizeReplacedw");
  EXPECT_EQ(out.type, ir::DataType::Int8);
  EXPECT_EQ(out.shape.shape, w.shape.shape);
  ASSERT_EQ(g.operators.size(), 1u);
  EXPECT_EQ(test::Bytes(g.operators[0].get<ir::Quantize>()->output), test::Bytes(out));
  EXPECT_EQ(g.name_counter, 0);
}

TEST(PassTransformToConv, IdsNumberOnAcrossNodesAndRestartPerFunction) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 4, 3, 3});
  const ir::Tensor p1 =
      net.Push(ir::AvgPooling2d{.input = x, .output = test::MakeTensor("p1", {1, 4, 1, 1})});
  const ir::Tensor p2 =
      net.Push(ir::AvgPooling2d{.input = x, .output = test::MakeTensor("p2", {1, 4, 1, 1})});
  net.Output({p1, p2});
  ir::InternalModule mod = net.Module();
  mod.functions["second"] = mod.functions.at("main");
  const ir::InternalModule result = PassTransformToConv(mod, QuantizedTestArch());
  for (const auto& [name, g] : result.functions) {
    EXPECT_NE(Find<ir::Int8VecConstant>(g, "AvgPoolWeights1"), nullptr) << name;
    EXPECT_NE(Find<ir::Int32VecConstant>(g, "conv_replaced_p1_roz10"), nullptr) << name;
    EXPECT_NE(Find<ir::Int8VecConstant>(g, "AvgPoolWeights11"), nullptr) << name;
    EXPECT_NE(Find<ir::Int32VecConstant>(g, "conv_replaced_p2_roz20"), nullptr) << name;
    EXPECT_EQ(g.name_counter, 20);
  }
}

TEST(PassTransformToConv, GraphWithoutReplacedKindsIsCopied) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 4, 3, 3});
  net.Output({net.Conv("c", x, 4, 1, 0, 0)});
  net.graph().quantization_params["x"] = {{0.5F, 0}};
  const ir::InternalGraph g = OnlyGraph(PassTransformToConv(net.Module(), QuantizedTestArch()));
  EXPECT_EQ(test::Bytes(g.operators), test::Bytes(net.graph().operators));
  EXPECT_THAT(g.quantization_params, IsEmpty());
}

// The values of output `output` of `net` on `input`, after checking that PassTransformToConv and
// the regular activation merge make the Requantize `requantize` an ActRegular and give the same
// output within one step.
std::vector<std::int64_t> ConvertedWithinOneStep(const Int8Net& net, const std::string& requantize,
                                                 const std::string& output,
                                                 const std::vector<std::int8_t>& input) {
  const ir::InternalModule converted = PassTransformToConv(net.Module(), QuantizedTestArch());
  Arch arch = test::QuantizedTestArch();
  const ir::InternalGraph merged = OnlyGraph(passMergeRegularActivation(converted, arch));
  EXPECT_NE(Find<ir::ActRegular>(merged, requantize), nullptr);
  const auto expected = test::RunQuantized(OnlyGraph(net.Module()), {input}).at(output);
  const auto actual = test::RunQuantized(merged, {input}).at(output);
  EXPECT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i)
    EXPECT_LE(std::abs(actual[i] - expected[i]), 1) << i;
  return expected;
}

// A lone Requantize feeding a Concatenate, converted and merged, gives the original outputs
// within one step.
class ConvertedRequantizeKeepsResults : public ::testing::TestWithParam<unsigned> {};

TEST_P(ConvertedRequantizeKeepsResults, AfterTheRegularActivationMerge) {
  Int8Net net(GetParam());
  const ir::Tensor x = net.Input("x", {1, 4, 6, 6});
  const ir::Tensor m = net.MaxPool("m", x, 2, 2, 0);
  const std::int32_t in_zp = net.Uniform(-10, 10);
  const ir::Tensor r =
      net.Requantize("r", m, {0.05F}, in_zp, 0.07F, net.Uniform(-5, 5), ir::DataType::Int8);
  const ir::Tensor cat =
      net.Push(ir::Concatenate{{r, m}, 1, test::MakeTensor("cat", {1, 8, 3, 3})});
  net.Output({cat});
  const std::vector<std::int64_t> expected =
      ConvertedWithinOneStep(net, "r", "cat", net.Random(4 * 6 * 6));
  EXPECT_GT(std::set<std::int64_t>(expected.begin(), expected.end()).size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConvertedRequantizeKeepsResults, ::testing::Values(1u, 2u, 3u));

// The Requantize of an upsampling's blend into a narrower domain, converted and merged, gives
// the same values within one step, the saturated ones included.
TEST(ConvertedRequantize, KeepsTheResultsOfABlendingUpsampling) {
  Int8Net net(4);
  const ir::Tensor x = net.Input("x", {1, 4, 3, 3});
  const ir::Tensor m = Upsample(net, "m", x, 0.05F, 3);
  const ir::Tensor r = net.Requantize("r", m, {0.05F}, 3, 0.02F, -10, ir::DataType::Int8);
  net.Output({r});
  const std::vector<std::int64_t> expected =
      ConvertedWithinOneStep(net, "r", "r", net.Random(4 * 3 * 3));
  EXPECT_GT(std::count(expected.begin(), expected.end(), 127), 0);
  EXPECT_GT(std::count(expected.begin(), expected.end(), -128), 0);
  EXPECT_GT(std::set<std::int64_t>(expected.begin(), expected.end()).size(), 20u);
}

}  // namespace
}  // namespace nyra::compile
