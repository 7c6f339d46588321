// The exact 16-bit integer convolution against the reference loop, bit for bit, in every
// instruction-set form this processor runs: a table of geometries (groups, depthwise, strides,
// dilation, padding including negative, batch 2, channel counts past one vector and one block)
// with random operands and zero points, the zero points where the centred values leave 16 bits,
// and the packed weights a constant convolution keeps.
#include "interpreter/quantized_conv_kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "interpreter/quantized_ops.h"

namespace nyra::execute::quantized_ops {
namespace {

struct Geometry {
  std::string name;
  int n = 1, c = 8, h = 9, w = 9;
  int oc = 8, kh = 3, kw = 3;
  int groups = 1;
  ir::Strides strides{1, 1};
  ir::Padding padding{1, 1, 1, 1};
  ir::Dilations dilations{1, 1};
};

int OutExtent(int in, int pad, int k, int dilation, int stride) {
  return (in + pad - ((k - 1) * dilation + 1)) / stride + 1;
}

struct Operands {
  ir::Shape input, weight, output;
  std::vector<std::int8_t> x8;
  std::vector<std::uint8_t> xu;
  std::vector<std::int8_t> w;
};

Operands MakeOperands(const Geometry& g, unsigned seed) {
  const int oh = OutExtent(g.h, g.padding.t + g.padding.b, g.kh, g.dilations.h, g.strides.h);
  const int ow = OutExtent(g.w, g.padding.l + g.padding.r, g.kw, g.dilations.w, g.strides.w);
  Operands o{ir::Shape({g.n, g.c, g.h, g.w}, ir::layout::NCHW),
             ir::Shape({g.oc, g.c / g.groups, g.kh, g.kw}, ir::layout::OIHW),
             ir::Shape({g.n, g.oc, oh, ow}, ir::layout::NCHW),
             {},
             {},
             {}};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::int64_t i = 0; i < o.input.size; ++i) {
    const int v = byte(rng);
    o.xu.push_back(static_cast<std::uint8_t>(v));
    o.x8.push_back(static_cast<std::int8_t>(v - 128));
  }
  for (std::int64_t i = 0; i < o.weight.size; ++i) {
    o.w.push_back(static_cast<std::int8_t>(byte(rng) - 128));
  }
  return o;
}

template <typename T>
std::vector<std::int32_t> Reference(const Geometry& g, const Operands& o, const T* x, int izp,
                                    int wzp) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(o.output.size), 0x5A5A5A5A);
  QuantizedConv2d(out.data(), x, o.w.data(), o.input, o.weight, o.output, g.dilations, g.padding,
                  g.strides, g.groups, izp, wzp);
  return out;
}

template <typename T>
std::vector<std::int32_t> Exact(const Geometry& g, const Operands& o, const T* x, int izp, int wzp,
                                cpu::Isa isa, PackedConvWeights* cache = nullptr) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(o.output.size), 0x5A5A5A5A);
  QuantizedConv2dExact(out.data(), x, o.w.data(), o.input, o.weight, o.output, g.dilations,
                       g.padding, g.strides, g.groups, izp, wzp, isa, cache);
  return out;
}

// The forms this processor runs.
std::vector<cpu::Isa> Forms() {
  std::vector<cpu::Isa> forms{cpu::Isa::kGeneric};
  if (cpu::ProcessorIsa() >= cpu::Isa::kAvx2) forms.push_back(cpu::Isa::kAvx2);
  if (cpu::ProcessorIsa() >= cpu::Isa::kAvx512) forms.push_back(cpu::Isa::kAvx512);
  return forms;
}

const Geometry kGeometries[] = {
    {"plain_3x3"},
    {"one_by_one", 1, 16, 7, 7, 24, 1, 1, 1, {1, 1}, {0, 0, 0, 0}},
    {"stem_7x7_s2_odd_channels", 1, 3, 23, 21, 64, 7, 7, 1, {2, 2}, {3, 3, 3, 3}},
    {"channels_past_a_block", 1, 37, 10, 11, 70, 3, 3, 1, {1, 1}, {1, 1, 1, 1}},
    {"stride_2_asymmetric_pad", 1, 12, 17, 14, 20, 3, 3, 1, {2, 2}, {0, 1, 2, 0}},
    {"dilated", 1, 6, 15, 15, 9, 3, 3, 1, {1, 1}, {2, 2, 2, 2}, {2, 2}},
    {"negative_padding", 1, 5, 12, 12, 7, 3, 3, 1, {1, 1}, {-1, 0, 1, -2}},
    {"rectangular_kernel_strides", 1, 4, 13, 19, 5, 2, 5, 1, {3, 2}, {1, 0, 2, 1}},
    {"batch_2", 2, 10, 8, 9, 33, 3, 3, 1, {1, 1}, {1, 1, 1, 1}},
    {"groups_2", 1, 8, 9, 9, 12, 3, 3, 2, {1, 1}, {1, 1, 1, 1}},
    {"groups_3_odd_group_channels", 2, 9, 7, 8, 6, 3, 3, 3, {2, 1}, {1, 1, 0, 1}},
    {"depthwise", 1, 16, 12, 13, 16, 3, 3, 16, {1, 1}, {1, 1, 1, 1}},
    {"depthwise_s2_dilated_batch_2", 2, 5, 11, 17, 5, 3, 5, 5, {2, 2}, {2, 1, 3, 0}, {2, 1}},
    {"channel_multiplier", 1, 4, 8, 8, 8, 3, 3, 4, {1, 1}, {1, 1, 1, 1}},
    {"wide_row_past_the_tiles", 1, 2, 3, 70, 3, 1, 3, 1, {1, 1}, {0, 0, 1, 1}},
};

class ExactConv : public testing::TestWithParam<Geometry> {};

TEST_P(ExactConv, EqualsTheReferenceInEveryForm) {
  const Geometry& g = GetParam();
  const Operands o = MakeOperands(g, 95);
  // Zero points: none, the usual ones, and the widest that still fit in 16 bits.
  const struct {
    int izp8, izpu, wzp;
  } zero_points[] = {
      {0, 0, 0}, {-3, 127, 0}, {5, 128, -7}, {32640, 32768, 32639}, {-32640, -32512, -32640}};
  for (const auto& zp : zero_points) {
    ASSERT_TRUE(ExactConvApplies<std::uint8_t>(o.input, o.weight, o.output, g.dilations, g.strides,
                                               g.groups, zp.izpu, zp.wzp));
    const auto ref8 = Reference(g, o, o.x8.data(), zp.izp8, zp.wzp);
    const auto refu = Reference(g, o, o.xu.data(), zp.izpu, zp.wzp);
    for (const cpu::Isa isa : Forms()) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + " izp " + std::to_string(zp.izpu) + " wzp " +
                   std::to_string(zp.wzp));
      EXPECT_EQ(Exact(g, o, o.x8.data(), zp.izp8, zp.wzp, isa), ref8);
      EXPECT_EQ(Exact(g, o, o.xu.data(), zp.izpu, zp.wzp, isa), refu);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, ExactConv, testing::ValuesIn(kGeometries),
                         [](const testing::TestParamInfo<Geometry>& info) {
                           return info.param.name;
                         });

// Past 16 bits the centred values no longer fit: the reference loop computes those, with the
// same result through the exact entry.
TEST(ExactConvZeroPoints, BeyondSixteenBitsGoToTheReferenceLoop) {
  const Geometry g{"plain"};
  const Operands o = MakeOperands(g, 7);
  const struct {
    int izp;
    int wzp;
    bool uint8_input;
  } cases[] = {{32769, 0, true}, {-32513, 0, true},  {32641, 0, false},
               {0, 32641, true}, {0, -32641, false}, {1 << 30, -(1 << 29), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("izp " + std::to_string(c.izp) + " wzp " + std::to_string(c.wzp));
    if (c.uint8_input) {
      EXPECT_FALSE(ExactConvApplies<std::uint8_t>(o.input, o.weight, o.output, g.dilations,
                                                  g.strides, g.groups, c.izp, c.wzp));
      EXPECT_EQ(Exact(g, o, o.xu.data(), c.izp, c.wzp, cpu::KernelIsa()),
                Reference(g, o, o.xu.data(), c.izp, c.wzp));
    } else {
      EXPECT_FALSE(ExactConvApplies<std::int8_t>(o.input, o.weight, o.output, g.dilations,
                                                 g.strides, g.groups, c.izp, c.wzp));
      EXPECT_EQ(Exact(g, o, o.x8.data(), c.izp, c.wzp, cpu::KernelIsa()),
                Reference(g, o, o.x8.data(), c.izp, c.wzp));
    }
  }
}

// Extreme operands: every centred product at its largest magnitude, so pair sums reach 2^31
// and wrap as the 32-bit accumulator does.
TEST(ExactConvZeroPoints, LargestProductsWrapAsTheAccumulatorDoes) {
  const Geometry g{"wrap", 1, 64, 5, 5, 16, 3, 3, 1, {1, 1}, {1, 1, 1, 1}};
  Operands o = MakeOperands(g, 3);
  for (auto& v : o.xu) v = 0;
  for (auto& v : o.w) v = -128;
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    EXPECT_EQ(Exact(g, o, o.xu.data(), 32768, 32640, isa),
              Reference(g, o, o.xu.data(), 32768, 32640));
  }
}

// A cache is filled once and reused for the same weights and zero point; another zero point
// packs afresh.
TEST(ExactConvCache, ReusedForTheSameWeightsRepackedForAnotherZeroPoint) {
  const Geometry g{"cached", 1, 12, 8, 8, 20, 3, 3, 1, {1, 1}, {1, 1, 1, 1}};
  const Operands o = MakeOperands(g, 11);
  const cpu::Isa isa = cpu::KernelIsa();
  PackedConvWeights cache;
  EXPECT_EQ(Exact(g, o, o.xu.data(), 127, 0, isa, &cache), Reference(g, o, o.xu.data(), 127, 0));
  EXPECT_TRUE(cache.Holds(o.w.data(), 0, isa));
  EXPECT_EQ(Exact(g, o, o.xu.data(), 3, 0, isa, &cache), Reference(g, o, o.xu.data(), 3, 0));
  EXPECT_EQ(Exact(g, o, o.xu.data(), 3, 2, isa, &cache), Reference(g, o, o.xu.data(), 3, 2));
  EXPECT_TRUE(cache.Holds(o.w.data(), 2, isa));
  EXPECT_FALSE(cache.Holds(o.w.data(), 0, isa));
}

// Geometries the kernel does not take (a zero stride, no output) are left to the reference loop.
TEST(ExactConvGeometry, UnusualGeometriesGoToTheReferenceLoop) {
  const Geometry g{"plain"};
  const Operands o = MakeOperands(g, 5);
  EXPECT_FALSE(ExactConvApplies<std::uint8_t>(o.input, o.weight, o.output, g.dilations,
                                              ir::Strides{0, 1}, g.groups, 0, 0));
  EXPECT_FALSE(ExactConvApplies<std::uint8_t>(o.input, o.weight, o.output, ir::Dilations{1, 0},
                                              g.strides, g.groups, 0, 0));
  const ir::Shape empty({1, 8, 0, 9}, ir::layout::NCHW);
  EXPECT_FALSE(ExactConvApplies<std::uint8_t>(o.input, o.weight, empty, g.dilations, g.strides,
                                              g.groups, 0, 0));
}

}  // namespace
}  // namespace nyra::execute::quantized_ops
