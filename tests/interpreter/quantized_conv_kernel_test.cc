// The exact 16-bit integer convolution against the reference loop, bit for bit, in every
// instruction-set form this processor runs: a table of geometries (groups, depthwise, strides,
// dilation, padding including negative, batch 2, channel counts past one vector and one block,
// sums longer than one pass over the weights, planes narrower than a tile)
// with random operands and zero points, the zero points where the centred values leave 16 bits,
// and the packed weights a constant convolution keeps. The transposed convolution on the same
// kernel against its own reference loop, on a table of its geometries.
#include "interpreter/quantized_conv_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // Few channels a group, whose kernel rows the byte form reads as runs of taps: rows apart
    // by a dilation, a column stride, groups, batches and padding on every side.
    {"row_runs_dilated_rows_groups_batch_2",
     2,
     10,
     11,
     12,
     6,
     3,
     5,
     2,
     {1, 2},
     {1, 2, 0, 2},
     {2, 1}},
    // Sums longer than one pass over the weights, the passes ending inside a kernel row.
    {"deep_channels_in_passes", 1, 160, 9, 10, 20, 3, 3, 1, {1, 1}, {1, 1, 1, 1}},
    {"deep_dilated_strided_batch_2", 2, 150, 12, 11, 9, 3, 3, 1, {2, 1}, {2, 2, 2, 2}, {2, 2}},
    // Tiles running on across output rows: one output column, and a plane of one pixel.
    {"one_output_column", 1, 6, 20, 3, 5, 3, 3, 1, {1, 1}, {0, 0, 0, 0}},
    {"one_output_pixel", 2, 7, 7, 7, 11, 7, 7, 1, {1, 1}, {0, 0, 0, 0}},
    // 3x3 convolutions of stride 1 on enough channels for the 2x2 tiles: odd planes whose last
    // tiles hang over the outputs, groups and batches, a cropped border and a single output row.
    {"tiles_odd_plane_groups_2_batch_2", 2, 130, 9, 7, 36, 3, 3, 2, {1, 1}, {1, 1, 1, 1}},
    {"tiles_negative_padding", 1, 64, 11, 12, 16, 3, 3, 1, {1, 1}, {-1, 2, 0, 1}},
    {"tiles_one_output_row", 1, 64, 3, 30, 24, 3, 3, 1, {1, 1}, {0, 0, 1, 1}},
    // More tiles than one work item's span of the products, the spans ending inside a row of
    // tiles, on an odd plane and two output-channel blocks, the second partial.
    {"tiles_spans_across_tile_rows", 1, 64, 25, 21, 20, 3, 3, 1, {1, 1}, {1, 1, 1, 1}},
    // 3x3 convolutions of stride 2 on the channel counts the tiles take at stride 1: odd group
    // channels, odd output planes, no, an uneven and a cropped border, one output row and a
    // plane larger than one span of the products.
    {"tiles_s2_odd_plane_groups_2_batch_2", 2, 130, 9, 11, 36, 3, 3, 2, {2, 2}, {1, 1, 1, 1}},
    {"tiles_s2_no_padding_even_input", 1, 64, 8, 10, 16, 3, 3, 1, {2, 2}, {0, 0, 0, 0}},
    {"tiles_s2_uneven_padding", 1, 65, 13, 12, 24, 3, 3, 1, {2, 2}, {0, 2, 1, 0}},
    {"tiles_s2_negative_padding", 1, 64, 15, 14, 16, 3, 3, 1, {2, 2}, {-1, 1, 1, -2}},
    {"tiles_s2_one_output_row", 1, 64, 3, 30, 20, 3, 3, 1, {2, 2}, {0, 0, 1, 1}},
    {"tiles_s2_spans_across_tile_rows", 1, 64, 49, 41, 20, 3, 3, 1, {2, 2}, {1, 1, 1, 1}},
    // Planes of 16 or more 4x4 tiles: the last tiles hanging over the outputs by three rows
    // and two columns on groups and batches, a cropped border, odd group channels with a
    // partial second output block, and a plane of whole tiles.
    {"four_tiles_overhang_groups_2_batch_2", 2, 128, 17, 18, 36, 3, 3, 2, {1, 1}, {1, 1, 1, 1}},
    {"four_tiles_negative_padding", 1, 64, 19, 23, 16, 3, 3, 1, {1, 1}, {-1, 2, 0, 1}},
    {"four_tiles_odd_channels_two_blocks", 1, 67, 16, 16, 40, 3, 3, 1, {1, 1}, {1, 1, 1, 1}},
};

class ExactConv : public testing::TestWithParam<Geometry> {};

TEST_P(ExactConv, EqualsTheReferenceInEveryForm) {
  const Geometry& g = GetParam();
  const Operands o = MakeOperands(g, 95);
  // Zero points: none, the usual ones, inputs too wide for the 4x4 tiles but not for the 2x2
  // ones, and the widest that still fit in 16 bits.
  const struct {
    int izp8, izpu, wzp;
  } zero_points[] = {{0, 0, 0},      {-3, 127, 0},          {5, 128, -7},
                     {250, -150, 0}, {32640, 32768, 32639}, {-32640, -32512, -32640}};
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

// The byte form (AVX2) takes convolutions whose centred weights are signed bytes and whose
// inputs keep near their zero point: inputs within 64 of it (no residual), and the same with a
// sprinkle of values anywhere in the type's range (residuals, at most a share of the products,
// else the 16-bit form computes them). Weights span the whole signed byte range less the weight
// zero point, so pair sums of 127 * (128 + 128) in magnitude occur; a weight zero point that
// takes a weight out of a byte goes to the 16-bit form. Every form against the reference loop.
struct ByteOperands {
  std::vector<std::uint8_t> xu;
  std::vector<std::int8_t> x8, w;
};

// Inputs within 64 of `izpu` (uint8) and `izp8` (int8), every `sprinkle`-th one (0: none)
// anywhere in the range; weights w + wzp for w uniform over the signed bytes, clamped to int8.
ByteOperands MakeByteOperands(const Operands& o, unsigned seed, int izpu, int izp8, int wzp,
                              int sprinkle) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> near(-64, 63), any(0, 255), byte(-128, 127);
  ByteOperands b;
  for (std::int64_t i = 0; i < o.input.size; ++i) {
    const bool far = sprinkle != 0 && i % sprinkle == sprinkle / 2;
    const int offset = near(rng);
    const int wide = any(rng);
    b.xu.push_back(static_cast<std::uint8_t>(far ? wide : std::clamp(izpu + offset, 0, 255)));
    b.x8.push_back(
        static_cast<std::int8_t>(far ? wide - 128 : std::clamp(izp8 + offset, -128, 127)));
  }
  for (std::int64_t i = 0; i < o.weight.size; ++i) {
    b.w.push_back(static_cast<std::int8_t>(std::clamp(byte(rng) + wzp, -128, 127)));
  }
  return b;
}

template <typename T>
std::vector<std::int32_t> ReferenceOf(const Geometry& g, const Operands& o, const T* x,
                                      const std::int8_t* w, int izp, int wzp) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(o.output.size), 0x5A5A5A5A);
  QuantizedConv2d(out.data(), x, w, o.input, o.weight, o.output, g.dilations, g.padding, g.strides,
                  g.groups, izp, wzp);
  return out;
}

template <typename T>
std::vector<std::int32_t> ExactOf(const Geometry& g, const Operands& o, const T* x,
                                  const std::int8_t* w, int izp, int wzp, cpu::Isa isa,
                                  PackedConvWeights* cache) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(o.output.size), 0x5A5A5A5A);
  QuantizedConv2dExact(out.data(), x, w, o.input, o.weight, o.output, g.dilations, g.padding,
                       g.strides, g.groups, izp, wzp, isa, cache);
  return out;
}

bool TakesBytes(cpu::Isa isa) {
  return isa == cpu::Isa::kAvx2 && cpu::ProcessorIsa() >= cpu::Isa::kAvx2;
}

TEST_P(ExactConv, ByteFormEqualsTheReferenceInEveryForm) {
  const Geometry& g = GetParam();
  const Operands o = MakeOperands(g, 41);
  const bool depthwise = g.c == g.groups && g.oc == g.groups;
  const bool pointwise = g.kh * g.kw == 1;  // left to the 16-bit form
  // 3x3 convolutions of stride 1 on 64 input channels a group or more go to the 2x2 tiles where
  // the byte form does not take them, and from 128 on before it.
  const bool tile_shape = g.kh == 3 && g.kw == 3 && g.strides.h == 1 && g.strides.w == 1 &&
                          g.dilations.h == 1 && g.dilations.w == 1 && g.c / g.groups >= 64 &&
                          g.oc / g.groups >= 16;
  // At the channel counts of these rows every case's ranges keep the 4x4 tiles exact: the
  // plane decides, from 16 of them on, and they go before the bytes.
  const bool four = tile_shape && ((g.h + g.padding.t + g.padding.b - 2 + 3) / 4) *
                                          ((g.w + g.padding.l + g.padding.r - 2 + 3) / 4) >=
                                      16;
  const bool tiles_first = tile_shape && (g.c / g.groups >= 128 || four);
  const struct {
    int izpu, izp8, wzp, sprinkle;
    bool fits;  // every centred weight a signed byte
  } cases[] = {{0, 0, 0, 0, true},      {127, -1, 0, 0, true}, {30, -100, -7, 0, true},
               {0, 0, 0, 97, true},     {127, 5, 3, 61, true}, {200, 90, 0, 7, true},
               {64, -64, 100, 0, false}};
  for (const auto& c : cases) {
    ByteOperands b = MakeByteOperands(o, 17 + c.sprinkle, c.izpu, c.izp8, c.wzp, c.sprinkle);
    if (!c.fits) b.w[0] = -128;  // -128 - wzp leaves the signed bytes
    const auto refu = ReferenceOf(g, o, b.xu.data(), b.w.data(), c.izpu, c.wzp);
    const auto ref8 = ReferenceOf(g, o, b.x8.data(), b.w.data(), c.izp8, c.wzp);
    for (const cpu::Isa isa : Forms()) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + " izp " + std::to_string(c.izpu) + "/" +
                   std::to_string(c.izp8) + " wzp " + std::to_string(c.wzp) + " sprinkle " +
                   std::to_string(c.sprinkle));
      PackedConvWeights cache;
      EXPECT_EQ(ExactOf(g, o, b.xu.data(), b.w.data(), c.izpu, c.wzp, isa, &cache), refu);
      // Without residuals the byte form always applies where the weights fit, but for the
      // shapes the tiles take.
      if (c.sprinkle == 0) {
        const bool bytes = TakesBytes(isa) && c.fits && !depthwise && !pointwise && !tiles_first;
        EXPECT_EQ(!cache.byte_blocks.empty(), bytes);
        EXPECT_EQ(!cache.winograd.empty(), tile_shape && !bytes);
        if (tile_shape && !bytes) {
          EXPECT_EQ(cache.winograd_tile, four ? 4 : 2);
        }
      }
      EXPECT_EQ(ExactOf(g, o, b.x8.data(), b.w.data(), c.izp8, c.wzp, isa, &cache), ref8);
    }
  }
}

// One cache over calls one after another whose inputs and zero points differ: they move the
// byte form's shift (it follows the input zero point) and so its padding value and its bias from
// the kept filter sums, send a call with many far inputs to the 16-bit form and come back; each
// equals the reference loop.
TEST_P(ExactConv, AKeptCacheEqualsTheReferenceCallAfterCall) {
  const Geometry& g = GetParam();
  const Operands o = MakeOperands(g, 63);
  const std::vector<std::int8_t> w = MakeByteOperands(o, 8, 0, 0, 0, 0).w;
  const struct {
    int izpu, izp8, sprinkle;
  } calls[] = {{127, -1, 0}, {0, 0, 0}, {30, -100, 0}, {0, 0, 3}, {127, 5, 0}, {127, 5, 0}};
  for (const cpu::Isa isa : Forms()) {
    PackedConvWeights cache;
    unsigned seed = 70;
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + " izp " + std::to_string(c.izpu) + "/" +
                   std::to_string(c.izp8) + " sprinkle " + std::to_string(c.sprinkle));
      const ByteOperands b = MakeByteOperands(o, ++seed, c.izpu, c.izp8, 0, c.sprinkle);
      EXPECT_EQ(ExactOf(g, o, b.xu.data(), w.data(), c.izpu, 0, isa, &cache),
                ReferenceOf(g, o, b.xu.data(), w.data(), c.izpu, 0));
      EXPECT_EQ(ExactOf(g, o, b.x8.data(), w.data(), c.izp8, 0, isa, &cache),
                ReferenceOf(g, o, b.x8.data(), w.data(), c.izp8, 0));
    }
  }
}

// Residuals on the byte form: planes large enough that a few inputs far from the zero point stay
// within the residuals' share, placed where padding, strides, dilation, groups, batches and a
// negative padding's cropped border meet them; and too many of them, which the 16-bit form
// computes. Inputs at both ends of the range give the largest residuals.
TEST(ExactConvBytes, ResidualsReachEveryOutputTheyTouch) {
  const struct {
    Geometry g;
    int sprinkle;  // every sprinkle-th input far from the zero point, and the first and last
  } geometries[] = {
      {{"padded", 1, 16, 64, 64, 24, 3, 3, 1, {1, 1}, {1, 1, 1, 1}}, 6000},
      {{"strided_dilated", 1, 32, 40, 40, 16, 3, 3, 1, {2, 2}, {2, 2, 2, 2}, {2, 2}}, 6000},
      {{"groups_batch_2", 2, 20, 32, 32, 20, 3, 3, 2, {1, 1}, {1, 1, 1, 1}}, 5000},
      // The first input row and the last columns are cropped.
      {{"negative_padding", 1, 16, 40, 40, 8, 3, 3, 1, {1, 1}, {-1, 0, 1, -2}}, 9000},
      {{"row_kernel_odd_channels", 1, 13, 48, 48, 40, 1, 3, 1, {2, 2}, {0, 0, 1, 1}}, 5000},
      // Three channels read as runs of a kernel row's taps, the first layer's shape.
      {{"stem_rows_as_runs", 1, 3, 64, 64, 16, 7, 7, 1, {2, 2}, {3, 3, 3, 3}}, 4000},
      // A residual every 300 inputs: several reach one output, and one output block's lanes
      // take the products of residuals in different channels of the same step.
      {{"padded_many", 1, 16, 64, 64, 24, 3, 3, 1, {1, 1}, {1, 1, 1, 1}}, 300},
      {{"groups_batch_2_many", 2, 20, 32, 32, 20, 3, 3, 2, {1, 1}, {1, 1, 1, 1}}, 300},
  };
  const struct {
    int izpu, izp8;
    bool dense;  // every third input far: too many residuals for the byte form
  } cases[] = {{0, 0, false}, {127, -20, false}, {0, 0, true}};
  for (const auto& [g, sparse] : geometries) {
    const Operands o = MakeOperands(g, 23);
    for (const auto& c : cases) {
      const int sprinkle = c.dense ? 3 : sparse;
      ByteOperands b = MakeByteOperands(o, 5, c.izpu, c.izp8, 0, sprinkle);
      for (std::size_t i = 0; i < b.xu.size(); ++i) {
        const bool far = static_cast<int>(i % sprinkle) == sprinkle / 2;
        if (!far && i != 0 && i + 1 != b.xu.size()) continue;
        b.xu[i] = i % 2 == 0 ? 255 : 0;
        b.x8[i] = i % 2 == 0 ? 127 : -128;
      }
      const auto refu = ReferenceOf(g, o, b.xu.data(), b.w.data(), c.izpu, 0);
      const auto ref8 = ReferenceOf(g, o, b.x8.data(), b.w.data(), c.izp8, 0);
      for (const cpu::Isa isa : Forms()) {
        SCOPED_TRACE(g.name + " " + cpu::IsaName(isa) + " izp " + std::to_string(c.izpu) +
                     (c.dense ? " dense" : " sparse"));
        PackedConvWeights cache;
        EXPECT_EQ(ExactOf(g, o, b.xu.data(), b.w.data(), c.izpu, 0, isa, &cache), refu);
        EXPECT_EQ(!cache.byte_blocks.empty(), TakesBytes(isa) && !c.dense);
        PackedConvWeights signed_cache;
        EXPECT_EQ(ExactOf(g, o, b.x8.data(), b.w.data(), c.izp8, 0, isa, &signed_cache), ref8);
        EXPECT_EQ(!signed_cache.byte_blocks.empty(), TakesBytes(isa) && !c.dense);
      }
    }
  }
}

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

// The tiles take a convolution only where every transformed value fits in 16 bits and every
// output's four-fold sum stays exact (4 x, 9 w <= 32767 and 9 * channels * x * w < 2^29 for the
// largest centred input x and weight w): at the edges of those ranges, with operands at the ends
// of their ranges, the result equals the reference loop, and one step past an edge the 16-bit
// direct form computes it. uint8 inputs: x = max(izp, 255 - izp), w = max(128 + wzp, 127 - wzp).
TEST(ExactConvTiles, TakenExactlyWhereTheOperandsRangesKeepEveryValueExact) {
  const Geometry g{"s1", 1, 64, 6, 7, 16, 3, 3, 1, {1, 1}, {1, 1, 1, 1}};
  const struct {
    int izpu, wzp;
    bool tiles;
  } cases[] = {
      {128, -3513, true},   // w 3640: 9 w = 32760
      {128, -3514, false},  // w 3641
      {128, 3512, true},    // w 3640 the other way
      {128, 3513, false},   // w 3641
      {-7026, 0, true},     // x 7281, w 128: 536,813,568
      {-7027, 0, false},    // x 7282: 536,887,296
      {7281, 0, true},      // x 7281 the other way
      {7282, 0, false},     // x 7282
  };
  for (const auto& c : cases) {
    Operands o = MakeOperands(g, 29);
    // Inputs in 2x2 squares of 255 and 0, so that values two apart differ; weights all at the
    // end farthest from their zero point.
    for (std::size_t i = 0; i < o.xu.size(); ++i) {
      const std::size_t row = i / static_cast<std::size_t>(g.w);
      const std::size_t column = i % static_cast<std::size_t>(g.w);
      o.xu[i] = (row / 2 + column / 2) % 2 == 0 ? 255 : 0;
    }
    std::fill(o.w.begin(), o.w.end(), static_cast<std::int8_t>(c.wzp <= 0 ? 127 : -128));
    const auto ref = Reference(g, o, o.xu.data(), c.izpu, c.wzp);
    for (const cpu::Isa isa : Forms()) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + " izp " + std::to_string(c.izpu) + " wzp " +
                   std::to_string(c.wzp));
      PackedConvWeights cache;
      EXPECT_EQ(Exact(g, o, o.xu.data(), c.izpu, c.wzp, isa, &cache), ref);
      EXPECT_EQ(!cache.winograd.empty(), c.tiles);
    }
  }
}

// The 4x4 tiles take a convolution only where every transformed value fits in 16 bits
// (100 x, 49 w <= 32767), every output's 64-fold sum stays exact (x times the largest sum of
// |w - wzp| over a filter < 2^25) and the plane holds 16 tiles: at the edge of each, with
// operands at the ends of their ranges, the result equals the reference loop, and one step
// past it the 2x2 tiles compute it. uint8 inputs: x = max(izp, 255 - izp), w = max(128 + wzp,
// 127 - wzp). Inputs all 0 put every output's sum at x times its filter's magnitude.
TEST(ExactConvTiles, FourByFourTakenExactlyWhereValuesSumsAndPlaneAllowThem) {
  enum class Inputs { kSquares, kZeros, kRandom };
  const struct {
    const char* name;
    int h, w;
    int izpu, wzp;
    int weight;   // every weight, or the random ones where 0
    int lowered;  // weights one below `weight` in every filter
    Inputs inputs;
    int tile;
  } cases[] = {
      {"x_327", 16, 16, -72, 0, 127, 0, Inputs::kSquares, 4},
      {"x_328", 16, 16, -73, 0, 127, 0, Inputs::kSquares, 2},
      {"w_668", 16, 16, 128, -541, -128, 0, Inputs::kZeros, 4},
      {"w_669", 16, 16, 128, -542, -128, 0, Inputs::kZeros, 2},
      {"magnitude_262143", 16, 16, 128, -329, 127, 513, Inputs::kZeros, 4},
      {"magnitude_262144", 16, 16, 128, -329, 127, 512, Inputs::kZeros, 2},
      // 64 times these sums leaves 32 bits: the 4x4 tiles would not give them back.
      {"magnitude_384768", 16, 16, 128, -541, 127, 0, Inputs::kZeros, 2},
      {"plane_of_16_tiles", 13, 13, 128, 0, 0, 0, Inputs::kRandom, 4},
      {"plane_of_12_tiles", 12, 13, 128, 0, 0, 0, Inputs::kRandom, 2},
  };
  for (const auto& c : cases) {
    const Geometry g{c.name, 1, 64, c.h, c.w, 16, 3, 3, 1, {1, 1}, {1, 1, 1, 1}};
    Operands o = MakeOperands(g, 31);
    for (std::size_t i = 0; i < o.xu.size(); ++i) {
      const std::size_t row = i / static_cast<std::size_t>(g.w);
      const std::size_t column = i % static_cast<std::size_t>(g.w);
      if (c.inputs == Inputs::kSquares) o.xu[i] = (row / 2 + column / 2) % 2 == 0 ? 255 : 0;
      if (c.inputs == Inputs::kZeros) o.xu[i] = 0;
    }
    if (c.weight != 0) {
      const std::size_t filter = static_cast<std::size_t>(g.c * 9);
      for (std::size_t i = 0; i < o.w.size(); ++i) {
        const bool lowered = static_cast<int>(i % filter) < c.lowered;
        o.w[i] = static_cast<std::int8_t>(c.weight - (lowered ? 1 : 0));
      }
    }
    const auto ref = Reference(g, o, o.xu.data(), c.izpu, c.wzp);
    for (const cpu::Isa isa : Forms()) {
      SCOPED_TRACE(std::string(c.name) + " " + cpu::IsaName(isa));
      PackedConvWeights cache;
      EXPECT_EQ(Exact(g, o, o.xu.data(), c.izpu, c.wzp, isa, &cache), ref);
      EXPECT_EQ(cache.winograd_tile, c.tile);
    }
  }
}

// One cache over calls whose input zero points take the 4x4 tiles, then the 2x2 ones (x 355)
// and back: each packs the filters of its own tiles and equals the reference loop.
TEST(ExactConvTiles, AKeptCacheFollowsTheTileSizeOfEachCall) {
  const Geometry g{"kept", 1, 64, 16, 16, 16, 3, 3, 1, {1, 1}, {1, 1, 1, 1}};
  const Operands o = MakeOperands(g, 37);
  const struct { int izpu, tile; } calls[] = {{128, 4}, {-100, 2}, {0, 4}, {0, 4}, {-100, 2}};
  for (const cpu::Isa isa : Forms()) {
    PackedConvWeights cache;
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + " izp " + std::to_string(c.izpu));
      EXPECT_EQ(Exact(g, o, o.xu.data(), c.izpu, 0, isa, &cache),
                Reference(g, o, o.xu.data(), c.izpu, 0));
      EXPECT_EQ(cache.winograd_tile, c.tile);
    }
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

// ---- Transposed convolution ----

// Output extents are given: the reference clips writes to them, so outputs larger than the
// input reaches (an output padding) and smaller ones are cases of their own.
struct TransGeometry {
  std::string name;
  int n = 1, c = 8, h = 6, w = 7;
  int oc = 8, kh = 3, kw = 3;
  int oh = 0, ow = 0;  // 0: (in - 1) * stride - t - b + (k - 1) * dilation + 1
  int groups = 1;
  ir::Strides strides{2, 2};
  ir::Padding padding{1, 1, 1, 1};
  ir::Dilations dilations{1, 1};
};

int TransOutExtent(int in, int pad, int k, int dilation, int stride) {
  return (in - 1) * stride - pad + (k - 1) * dilation + 1;
}

struct TransOperands {
  ir::Shape input, weight, output;
  std::vector<std::int8_t> x, w;
};

TransOperands MakeTransOperands(const TransGeometry& g, unsigned seed) {
  const int oh =
      g.oh != 0 ? g.oh
                : TransOutExtent(g.h, g.padding.t + g.padding.b, g.kh, g.dilations.h, g.strides.h);
  const int ow =
      g.ow != 0 ? g.ow
                : TransOutExtent(g.w, g.padding.l + g.padding.r, g.kw, g.dilations.w, g.strides.w);
  TransOperands o{ir::Shape({g.n, g.c, g.h, g.w}, ir::layout::NCHW),
                  ir::Shape({g.oc, g.c / g.groups, g.kh, g.kw}, ir::layout::OIHW),
                  ir::Shape({g.n, g.oc, oh, ow}, ir::layout::NCHW),
                  {},
                  {}};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(-128, 127);
  for (std::int64_t i = 0; i < o.input.size; ++i)
    o.x.push_back(static_cast<std::int8_t>(byte(rng)));
  for (std::int64_t i = 0; i < o.weight.size; ++i) {
    o.w.push_back(static_cast<std::int8_t>(byte(rng)));
  }
  return o;
}

std::vector<std::int32_t> TransReference(const TransGeometry& g, const TransOperands& o) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(o.output.size), 0x5A5A5A5A);
  QuantizedTransConv2d(out.data(), o.x.data(), o.w.data(), o.input, o.weight, o.output, g.dilations,
                       g.padding, g.strides, g.groups);
  return out;
}

std::vector<std::int32_t> TransExact(const TransGeometry& g, const TransOperands& o, cpu::Isa isa,
                                     PackedTransConvWeights* cache = nullptr,
                                     const std::int8_t* weights = nullptr) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(o.output.size), 0x5A5A5A5A);
  QuantizedTransConv2dExact(out.data(), o.x.data(), weights != nullptr ? weights : o.w.data(),
                            o.input, o.weight, o.output, g.dilations, g.padding, g.strides,
                            g.groups, isa, cache);
  return out;
}

const TransGeometry kTransGeometries[] = {
    {"stride_2_3x3"},
    {"stride_2_2x2_no_padding", 1, 16, 9, 8, 12, 2, 2, 0, 0, 1, {2, 2}, {0, 0, 0, 0}},
    {"stride_1", 1, 5, 7, 6, 6, 3, 3, 0, 0, 1, {1, 1}, {1, 1, 1, 1}},
    {"strides_3_2_rectangular_kernel", 1, 6, 5, 9, 7, 4, 3, 0, 0, 1, {3, 2}, {1, 2, 0, 1}},
    {"dilated", 1, 4, 6, 6, 5, 3, 3, 0, 0, 1, {2, 2}, {2, 1, 1, 2}, {2, 3}},
    {"padding_past_the_kernel", 1, 4, 8, 8, 6, 3, 3, 0, 0, 1, {2, 2}, {3, 4, 5, 3}},
    {"negative_padding", 1, 3, 5, 6, 4, 3, 3, 0, 0, 1, {2, 2}, {-1, 0, -2, 1}},
    {"output_padding", 1, 6, 5, 5, 7, 3, 3, 12, 11, 1, {2, 2}, {1, 1, 1, 1}},
    {"output_cut_short", 1, 6, 5, 5, 7, 3, 3, 4, 3, 1, {2, 2}, {1, 1, 1, 1}},
    {"channels_past_a_block", 1, 37, 4, 5, 70, 3, 3, 0, 0, 1, {2, 2}, {1, 1, 1, 1}},
    {"batch_2", 2, 9, 5, 4, 10, 4, 4, 0, 0, 1, {2, 2}, {1, 1, 1, 1}},
    {"groups_2", 1, 8, 5, 5, 6, 3, 3, 0, 0, 2, {2, 2}, {1, 1, 1, 1}},
    {"depthwise_batch_2", 2, 12, 6, 7, 12, 3, 3, 0, 0, 12, {2, 2}, {1, 0, 1, 2}},
    {"wide_row", 1, 3, 2, 40, 4, 1, 3, 0, 0, 1, {1, 2}, {0, 0, 1, 1}},
};

class ExactTransConv : public testing::TestWithParam<TransGeometry> {};

TEST_P(ExactTransConv, EqualsTheReferenceInEveryForm) {
  const TransGeometry& g = GetParam();
  const TransOperands o = MakeTransOperands(g, 95);
  ASSERT_TRUE(ExactTransConvApplies(o.input, o.weight, o.output, g.dilations, g.strides, g.groups));
  const auto reference = TransReference(g, o);
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    EXPECT_EQ(TransExact(g, o, isa), reference);
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, ExactTransConv, testing::ValuesIn(kTransGeometries),
                         [](const testing::TestParamInfo<TransGeometry>& info) {
                           return info.param.name;
                         });

// Every product at its largest magnitude (2^14) over more than 2^17 channels: the sums pass 2^31
// and wrap as the 32-bit accumulator does.
TEST(ExactTransConvOperands, LargestProductsWrapAsTheAccumulatorDoes) {
  const TransGeometry g{"wrap", 1, 135000, 1, 1, 16, 1, 1, 0, 0, 1, {1, 1}, {0, 0, 0, 0}};
  TransOperands o = MakeTransOperands(g, 3);
  for (auto& v : o.x) v = -128;
  for (auto& v : o.w) v = -128;
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    EXPECT_EQ(TransExact(g, o, isa), TransReference(g, o));
  }
}

// The turned weights are kept for the same buffer and made afresh for another.
TEST(ExactTransConvCache, ReusedForTheSameWeightsTurnedAfreshForOthers) {
  const TransGeometry g{"cached", 1, 12, 5, 6, 20, 3, 3, 0, 0, 1, {2, 2}, {1, 1, 1, 1}};
  TransOperands o = MakeTransOperands(g, 13);
  const cpu::Isa isa = cpu::KernelIsa();
  PackedTransConvWeights cache;
  const auto first = TransReference(g, o);
  EXPECT_EQ(TransExact(g, o, isa, &cache), first);
  EXPECT_TRUE(cache.Holds(o.w.data()));
  EXPECT_EQ(TransExact(g, o, isa, &cache), first);
  std::vector<std::int8_t> other(o.w.size());
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::int8_t>(o.w[i] ^ 0x55);
  EXPECT_EQ(TransExact(g, o, isa, &cache, other.data()), [&] {
    TransOperands changed = o;
    changed.w = other;
    return TransReference(g, changed);
  }());
  EXPECT_TRUE(cache.Holds(other.data()));
}

// Geometries the kernel does not take (a zero stride or dilation, an empty input) are left to the
// reference loop, with its result.
TEST(ExactTransConvGeometry, UnusualGeometriesGoToTheReferenceLoop) {
  const TransGeometry g{"plain"};
  const TransOperands o = MakeTransOperands(g, 5);
  const struct {
    const char* name;
    ir::Strides strides;
    ir::Dilations dilations;
  } cases[] = {{"zero_stride", {0, 2}, {1, 1}}, {"zero_dilation", {2, 2}, {1, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransGeometry odd = g;
    odd.strides = c.strides;
    odd.dilations = c.dilations;
    EXPECT_FALSE(
        ExactTransConvApplies(o.input, o.weight, o.output, odd.dilations, odd.strides, g.groups));
    EXPECT_EQ(TransExact(odd, o, cpu::KernelIsa()), TransReference(odd, o));
  }
  const ir::Shape empty({1, 8, 0, 7}, ir::layout::NCHW);
  EXPECT_FALSE(ExactTransConvApplies(empty, o.weight, o.output, g.dilations, g.strides, g.groups));
}

}  // namespace
}  // namespace nyra::execute::quantized_ops
