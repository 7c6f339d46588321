// Values whose sign of zero or special value the bf16 unit's arithmetic decides, on both bf16
// roads of the chip: the chip-exact interpreter gives the simulated chip's bits.
// - A nearest-neighbour upsampling of a graph input holding -0, infinities and opposite values
//   of the largest binade: the unit blends the table's sources with weight zero or one in its
//   bf16 adder, which is not a copy.
// - A convolution without bias whose products underflow to -0 or a sub-normal: the unit adds
//   the +0 of each padding tap through its fp32 adder and the interpreter's kernels skip those
//   taps, so an output of one real tap holds -0 on one road and +0 on the other in the
//   accumulator. The roads still agree: a convolution without bias gets a zero bias, and adding
//   it in the same adder turns -0 and sub-normals into +0 on both.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_cnn.h"
#include "support/road_outputs.h"

namespace nyra {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kBig = 0x1p127f;  // bf16 0x7F00: the difference of -kBig and kBig overflows

struct Case {
  const char* name;
  std::int32_t height, width, factor;
  const char* mode;
  // The first values of the one channel, row after row; the rest of the input is 1.5.
  std::vector<float> head;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

ir::Module Build(const Case& c, std::int32_t channels) {
  ir::Graph g;
  const ir::Tensor x = test::HostTensor("x", {1, channels, c.height, c.width});
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor up =
      test::HostTensor("up", {1, channels, c.height * c.factor, c.width * c.factor});
  g.operators.emplace_back(ir::UpsamplingFp{x, "nearest_neighbor", c.mode, up});
  g.operators.emplace_back(ir::OutputNode{{up}});
  ir::Module mod;
  mod.functions["up"] = std::move(g);
  return mod;
}

std::uint32_t Bits(float v) {
  std::uint32_t b = 0;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

// Every element of the one output alike in all 32 bits; the first few that differ are named.
void ExpectSameBits(const std::vector<std::vector<float>>& sim,
                    const std::vector<std::vector<float>>& hw, std::int32_t width) {
  ASSERT_EQ(sim.size(), 1u);
  ASSERT_EQ(hw.size(), 1u);
  ASSERT_EQ(sim[0].size(), hw[0].size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < sim[0].size(); ++i) {
    if (Bits(sim[0][i]) == Bits(hw[0][i])) continue;
    if (++differ <= 4) {
      ADD_FAILURE() << "element " << i << " (column " << i % width << "): SimulatorBf16 "
                    << sim[0][i] << " (0x" << std::hex << Bits(sim[0][i]) << "), InterpreterHwBf16 "
                    << hw[0][i] << " (0x" << Bits(hw[0][i]) << std::dec << ")";
    }
  }
  EXPECT_EQ(differ, 0u);
}

class Bf16NearestUpsamplingRoads : public testing::TestWithParam<Case> {};

TEST_P(Bf16NearestUpsamplingRoads, InterpreterGivesTheSimulatedBits) {
  const Case& c = GetParam();
  // One channel: the roads hold the channels innermost, which is then the order above.
  const std::int32_t channels = 1;
  const ir::Module mod = Build(c, channels);
  std::vector<float> input(static_cast<std::size_t>(channels * c.height * c.width), 1.5f);
  for (std::size_t i = 0; i < c.head.size(); ++i) input[i] = c.head[i];
  const auto sim = test::RunEveryOutput(mod, "AXOM180R0003", "SimulatorBf16", "up", input);
  const auto hw = test::RunEveryOutput(mod, "AXOM180R0003", "InterpreterHwBf16", "up", input);
  ExpectSameBits(sim, hw, c.width * c.factor);
}

const Case kCases[] = {
    // -0 reads as zero and the adder's zero is +0; a negative float sub-normal becomes -0 on
    // its way into bf16.
    {"minus_zero", 3, 4, 2, "asymmetric", {-0.0f, 2.0f, -0.0f, -0.0f, -0.0f, -1e-40f}},
    {"minus_zero_in_the_last_row_and_column", 2, 2, 2, "asymmetric", {1.0f, 2.0f, 3.0f, -0.0f}},
    {"minus_zero_by_three_align_corners", 2, 2, 3, "align_corners", {-0.0f, 1.0f, -0.0f}},
    // Past one half the unit takes the upper source as lower + (upper - lower) * 1, in bf16:
    // 1 and 2^-10 give 1 + -1 = +0 where the upper source is read.
    {"upper_source_through_the_blend", 2, 2, 3, "align_corners", {1.0f, 0x1p-10f, 3.0f, 1.0f}},
    // An infinity minus itself is a NaN, and so is the blend.
    {"infinities", 2, 4, 2, "asymmetric", {kInf, 1.0f, -kInf, 2.0f, 3.0f, kInf}},
    {"infinity_in_one_column_input", 3, 1, 2, "asymmetric", {1.0f, kInf, -kInf}},
    // The sources' difference overflows to +infinity, and +infinity times zero is a NaN; to
    // -infinity, which the multiplier takes as finite, and the source is kept.
    {"opposite_largest_neighbours", 2, 4, 2, "asymmetric", {-kBig, kBig, kBig, -kBig, -kBig}},
    {"opposite_largest_rows", 2, 2, 2, "asymmetric", {-kBig, 1.0f, kBig, 1.0f}},
    {"finite_values_are_copied", 2, 3, 2, "asymmetric", {0.0f, -1.0f, 3e38f, -3e38f, 1e-38f}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Bf16NearestUpsamplingRoads, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConvCase {
  const char* name;
  std::int32_t channels, height, width, kernel, stride;
  ir::Padding pad;
  float input, weight;  // every input value and every weight
};

void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

class Bf16ConvPaddingTapRoads : public testing::TestWithParam<ConvCase> {};

TEST_P(Bf16ConvPaddingTapRoads, InterpreterGivesTheSimulatedBits) {
  const ConvCase& c = GetParam();
  ir::Graph g;
  const ir::Tensor x = test::HostTensor("x", {1, c.channels, c.height, c.width});
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor w = test::HostTensor("w", {8, c.channels, c.kernel, c.kernel}, ir::layout::OIHW);
  g.operators.emplace_back(ir::FloatVecConstant{
      std::vector<float>(static_cast<std::size_t>(8 * c.channels * c.kernel * c.kernel), c.weight),
      w});
  const std::int32_t oh = (c.height + c.pad.t + c.pad.b - c.kernel) / c.stride + 1;
  const std::int32_t ow = (c.width + c.pad.l + c.pad.r - c.kernel) / c.stride + 1;
  const ir::Tensor out = test::HostTensor("conv", {1, 8, oh, ow});
  g.operators.emplace_back(ir::Conv2d{{1, 1}, c.pad, {c.stride, c.stride}, 1, 8, x, w, out});
  g.operators.emplace_back(ir::OutputNode{{out}});
  ir::Module mod;
  mod.functions["conv"] = std::move(g);
  const std::vector<float> input(static_cast<std::size_t>(c.channels * c.height * c.width),
                                 c.input);
  const auto sim = test::RunEveryOutput(mod, "AXOM180R0003", "SimulatorBf16", "conv", input);
  const auto hw = test::RunEveryOutput(mod, "AXOM180R0003", "InterpreterHwBf16", "conv", input);
  ExpectSameBits(sim, hw, ow);
}

// The sums of four or forty channels times 2^-126 underflow to -0 in every tap; -0 + -0 is +0,
// so only an output of one real tap keeps -0 before the padding taps' +0.
const ConvCase kConvCases[] = {
    {"bottom_right_padding", 4, 3, 3, 2, 1, {0, 1, 0, 1}, -0x1p-6f, 0x1p-126f},
    {"one_pixel_input_padded_all_round", 4, 1, 1, 3, 1, {1, 1, 1, 1}, -0x1p-6f, 0x1p-126f},
    {"one_pixel_input_padded_after", 4, 1, 1, 3, 1, {0, 2, 0, 2}, -0x1p-6f, 0x1p-126f},
    {"strided_past_the_bottom", 40, 5, 5, 3, 2, {0, 2, 0, 2}, -0x1p-10f, 0x1p-126f},
    // Four times -0.1875 times 2^-126 leaves the tap as the sub-normal pattern 0x80400000.
    {"subnormal_tap", 4, 2, 2, 2, 1, {0, 1, 0, 1}, -0.1875f, 0x1p-126f},
    {"positive_tiny_products", 4, 2, 2, 2, 1, {0, 1, 0, 1}, 0x1p-6f, 0x1p-126f},
};

INSTANTIATE_TEST_SUITE_P(Cases, Bf16ConvPaddingTapRoads, testing::ValuesIn(kConvCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra
