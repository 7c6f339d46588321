// Row bands of a prepared float convolution against the whole one-thread primitive, bit for bit:
// every convolution shape of ResNet-18 and MobileNetV2 at 224 x 224 (the stems, 3x3 and 1x1 at
// strides 1 and 2, depthwise, the residual additions with and without an activation after them,
// some at batch two), cut into one band, two, three, five (row counts that differ), the counts
// four-, eight- and sixteen-thread pool teams get, and one band per row. The same program runs
// again with oneDNN held to AVX2, where every shape must band at every count.
#include "interpreter/dnnl_conv_bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/thread_team.h"
#include "interpreter/dnnl_ops.h"
#include "interpreter_test_util.h"
#include "support/dnnl_test_util.h"
#include "support/host_cnn.h"

namespace nyra::execute {
namespace {

using dnnl_ops::ConvPostOp;
using Kind = ConvPostOp::Kind;
using interpreter::testing::T;
using nyra::ir::DataType;

struct BandCase {
  const char* name;
  int batch, in_c, side, out_c, kernel, stride, groups;
  std::vector<ConvPostOp> post_ops;
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ConvPostOp> kRelu = {{Kind::kReLU}};
const std::vector<ConvPostOp> kRelu6 = {{Kind::kClip, 0.0f, 6.0f}};
const std::vector<ConvPostOp> kResidualRelu = {{Kind::kResidualAdd}, {Kind::kReLU}};
const std::vector<ConvPostOp> kResidual = {{Kind::kResidualAdd}};

const BandCase kBandCases[] = {
    // ResNet-18.
    {"ResNetStem7x7", 1, 3, 224, 64, 7, 2, 1, kRelu},
    {"ResNetStem7x7Batch2", 2, 3, 224, 64, 7, 2, 1, kRelu},
    {"ResNet3x3At56", 1, 64, 56, 64, 3, 1, 1, kRelu},
    {"ResNet3x3At56Residual", 1, 64, 56, 64, 3, 1, 1, kResidualRelu},
    {"ResNet3x3At56ResidualBatch2", 2, 64, 56, 64, 3, 1, 1, kResidualRelu},
    {"ResNet3x3Stride2To28", 1, 64, 56, 128, 3, 2, 1, kRelu},
    {"ResNet1x1Stride2To28", 1, 64, 56, 128, 1, 2, 1, {}},
    {"ResNet1x1Stride2To28Batch2", 2, 64, 56, 128, 1, 2, 1, {}},
    {"ResNet3x3At28Residual", 1, 128, 28, 128, 3, 1, 1, kResidualRelu},
    {"ResNet3x3Stride2To14", 1, 128, 28, 256, 3, 2, 1, kRelu},
    {"ResNet1x1Stride2To14", 1, 128, 28, 256, 1, 2, 1, {}},
    {"ResNet3x3At14Residual", 1, 256, 14, 256, 3, 1, 1, kResidualRelu},
    {"ResNet3x3Stride2To7", 1, 256, 14, 512, 3, 2, 1, kRelu},
    {"ResNet1x1Stride2To7", 1, 256, 14, 512, 1, 2, 1, {}},
    {"ResNet3x3At7Residual", 1, 512, 7, 512, 3, 1, 1, kResidualRelu},
    {"ResNet3x3At7ResidualBatch2", 2, 512, 7, 512, 3, 1, 1, kResidualRelu},
    // MobileNetV2.
    {"MobileStem3x3Stride2", 1, 3, 224, 32, 3, 2, 1, kRelu6},
    {"MobileStem3x3Stride2Batch2", 2, 3, 224, 32, 3, 2, 1, kRelu6},
    {"MobileDepthwiseAt112", 1, 32, 112, 32, 3, 1, 32, kRelu6},
    {"MobileDepthwiseAt112Batch2", 2, 32, 112, 32, 3, 1, 32, kRelu6},
    {"MobileProject32To16", 1, 32, 112, 16, 1, 1, 1, {}},
    {"MobileExpand16To96", 1, 16, 112, 96, 1, 1, 1, kRelu6},
    {"MobileDepthwiseStride2To56", 1, 96, 112, 96, 3, 2, 96, kRelu6},
    {"MobileProject96To24", 1, 96, 56, 24, 1, 1, 1, {}},
    {"MobileExpand24To144", 1, 24, 56, 144, 1, 1, 1, kRelu6},
    {"MobileDepthwiseAt56", 1, 144, 56, 144, 3, 1, 144, kRelu6},
    {"MobileProject144To24Residual", 1, 144, 56, 24, 1, 1, 1, kResidual},
    {"MobileProject144To24ResidualBatch2", 2, 144, 56, 24, 1, 1, 1, kResidual},
    {"MobileDepthwiseStride2To28", 1, 144, 56, 144, 3, 2, 144, kRelu6},
    {"MobileProject144To32", 1, 144, 28, 32, 1, 1, 1, {}},
    {"MobileExpand32To192", 1, 32, 28, 192, 1, 1, 1, kRelu6},
    {"MobileDepthwiseAt28", 1, 192, 28, 192, 3, 1, 192, kRelu6},
    {"MobileProject192To32Residual", 1, 192, 28, 32, 1, 1, 1, kResidual},
    {"MobileDepthwiseStride2To14", 1, 192, 28, 192, 3, 2, 192, kRelu6},
    {"MobileProject192To64", 1, 192, 14, 64, 1, 1, 1, {}},
    {"MobileExpand64To384", 1, 64, 14, 384, 1, 1, 1, kRelu6},
    {"MobileDepthwiseAt14", 1, 384, 14, 384, 3, 1, 384, kRelu6},
    {"MobileProject384To64Residual", 1, 384, 14, 64, 1, 1, 1, kResidual},
    {"MobileProject384To96", 1, 384, 14, 96, 1, 1, 1, {}},
    {"MobileExpand96To576", 1, 96, 14, 576, 1, 1, 1, kRelu6},
    {"MobileDepthwise576At14", 1, 576, 14, 576, 3, 1, 576, kRelu6},
    {"MobileProject576To96Residual", 1, 576, 14, 96, 1, 1, 1, kResidual},
    {"MobileDepthwiseStride2To7", 1, 576, 14, 576, 3, 2, 576, kRelu6},
    {"MobileProject576To160", 1, 576, 7, 160, 1, 1, 1, {}},
    {"MobileExpand160To960", 1, 160, 7, 960, 1, 1, 1, kRelu6},
    {"MobileDepthwiseAt7", 1, 960, 7, 960, 3, 1, 960, kRelu6},
    {"MobileProject960To160Residual", 1, 960, 7, 160, 1, 1, 1, kResidual},
    {"MobileProject960To320", 1, 960, 7, 320, 1, 1, 1, {}},
    {"MobileHead320To1280", 1, 320, 7, 1280, 1, 1, 1, kRelu6},
};

// Where oneDNN runs its AVX-512 kernels, it may refuse a 1x1 case's bands: its 1x1 kernel lays
// out the weights in blocks of output channels it sizes by the output rows it is given (and by
// the processor's caches), and for a band of few rows none of the band's implementations may have
// the whole's layout, so the calling thread runs the whole (on one AMD EPYC with AVX-512:
// ResNet's 1x1 downsample to 28 rows and three of MobileNetV2's 1x1 convolutions, from three
// bands up). Held to AVX2, oneDNN lays out every kernel's weights in blocks of eight whatever the
// rows, and every case bands; so does every larger kernel on AVX-512.
bool MayRefuseBands(const BandCase& c) {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto avx512 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
  return c.kernel == 1 && (isa & avx512) == avx512;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A case's convolution node and seeded operands (the bias left out when `bias` is false).
struct BandFixture {
  BandFixture(const BandCase& c, unsigned seed, bool bias) {
    const int pad = c.kernel / 2;
    out_side = (c.side + 2 * pad - c.kernel) / c.stride + 1;
    const ir::Tensor x = T("x", DataType::Float32, {c.batch, c.in_c, c.side, c.side});
    const ir::Tensor w =
        T("w", DataType::Float32, {c.out_c, c.in_c / c.groups, c.kernel, c.kernel});
    const ir::Tensor y = T("y", DataType::Float32, {c.batch, c.out_c, out_side, out_side});
    node = {{1, 1}, {pad, pad, pad, pad}, {c.stride, c.stride}, c.groups, c.out_c, x, w, y};
    src = nyra::test::SeededValues(static_cast<std::size_t>(x.shape.size), seed);
    weights = nyra::test::SeededValues(static_cast<std::size_t>(w.shape.size), seed + 1);
    if (bias) this->bias = nyra::test::SeededValues(static_cast<std::size_t>(c.out_c), seed + 2);
    residual = nyra::test::SeededValues(static_cast<std::size_t>(y.shape.size), seed + 3);
    out.assign(residual.size(), 0.0f);
  }

  dnnl_ops::PreparedConvOperands Operands() {
    return {src.data(), weights.data(), bias.empty() ? nullptr : bias.data(), out.data(),
            residual.data()};
  }

  int out_side = 0;
  ir::Conv2d node;
  std::vector<float> src, weights, bias, residual, out;
};

class ConvBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(ConvBands, GiveTheBitsOfTheWholeOneThreadPrimitive) {
  const BandCase& c = GetParam();
  BandFixture f(c, 1, true);
  const dnnl_ops::testing::IdleMachine idle;
  const threads::TeamScope alone(1);
  dnnl_ops::PreparedConv2D conv(f.node, f.Operands(), c.post_ops, dnnl_ops::Order::kNhwc,
                                dnnl_ops::Order::kNhwc, true);
  conv.Run();
  const std::vector<float> whole = f.out;

  const dnnl_ops::ConvDescription d = dnnl_ops::DescribeConv<ir::Conv2d, dnnl::convolution_forward>(
      f.node, dnnl::memory::data_type::f32);
  for (const int bands : {1, 2, 3, 5, dnnl_ops::internal::BandsPerImage(d, 4),
                          dnnl_ops::internal::BandsPerImage(d, 8),
                          dnnl_ops::internal::BandsPerImage(d, 16), f.out_side}) {
    std::fill(f.out.begin(), f.out.end(), -7.0f);
    // One band is the whole convolution itself.
    if (!conv.RunInBands(bands, 3)) {
      ASSERT_TRUE(bands > 1 && MayRefuseBands(c)) << bands << " bands refused";
      continue;
    }
    EXPECT_TRUE(SameBits(f.out, whole)) << bands << " bands";
  }
}

// On a machine taken as busy, a run with a team of four or sixteen gives the bits of the
// one-thread run on an idle one, whether it takes bands (on a pool team as large as its own) or
// the calling thread alone.
TEST_P(ConvBands, RunOnABusyMachineGivesTheBitsOfTheIdleOneThreadRun) {
  const BandCase& c = GetParam();
  BandFixture f(c, 5, false);
  std::vector<float> alone;
  {
    const dnnl_ops::testing::IdleMachine idle;
    const threads::TeamScope one(1);
    dnnl_ops::PreparedConv2D conv(f.node, f.Operands(), c.post_ops, dnnl_ops::Order::kNhwc,
                                  dnnl_ops::Order::kNhwc, false);
    conv.Run();
    alone = f.out;
  }
  for (const int team : {4, 16}) {
    SCOPED_TRACE(team);
    const threads::TeamScope scope(team);
    dnnl_ops::PreparedConv2D conv(f.node, f.Operands(), c.post_ops, dnnl_ops::Order::kNhwc,
                                  dnnl_ops::Order::kNhwc, false);
    struct BusyMachine {
      BusyMachine() { threads::SetMachineLoad(threads::MachineLoad::kBusy); }
      ~BusyMachine() { threads::SetMachineLoad(threads::MachineLoad::kMeasured); }
    } busy;
    std::fill(f.out.begin(), f.out.end(), -7.0f);
    conv.Run();
    EXPECT_TRUE(SameBits(f.out, alone));
  }
}

// A primitive that does not read and write channels-last activations (a dilated 5 x 5 kernel
// over 73 channels, or activations in NCHW order where oneDNN picks a blocked layout) has no
// whole to cut into bands: on a busy machine it runs on the calling thread alone, with the
// bits of the idle one-thread run.
TEST(ConvBandsOnABusyMachine, RunAlonePrimitivesThatAreNotChannelsLast) {
  struct Case {
    const char* name;
    int in_c, side, out_c, kernel, dilation, pad;
    dnnl_ops::Order order;
  };
  const Case cases[] = {
      {"Dilated5x5Over73Channels", 73, 63, 12, 5, 2, 4, dnnl_ops::Order::kNhwc},
      {"Dilated5x5Over73ChannelsNchw", 73, 63, 12, 5, 2, 4, dnnl_ops::Order::kNchw},
      {"Plain3x3Nchw", 64, 56, 64, 3, 1, 1, dnnl_ops::Order::kNchw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int out_side = c.side + 2 * c.pad - c.dilation * (c.kernel - 1);
    const ir::Tensor x = T("x", DataType::Float32, {1, c.in_c, c.side, c.side});
    const ir::Tensor w = T("w", DataType::Float32, {c.out_c, c.in_c, c.kernel, c.kernel});
    const ir::Tensor y = T("y", DataType::Float32, {1, c.out_c, out_side, out_side});
    const ir::Conv2d node{
        {c.dilation, c.dilation}, {c.pad, c.pad, c.pad, c.pad}, {1, 1}, 1, c.out_c, x, w, y};
    const std::vector<float> src =
        nyra::test::SeededValues(static_cast<std::size_t>(x.shape.size), 3);
    const std::vector<float> weights =
        nyra::test::SeededValues(static_cast<std::size_t>(w.shape.size), 4);
    std::vector<float> out(static_cast<std::size_t>(y.shape.size), 0.0f);
    const dnnl_ops::PreparedConvOperands operands{src.data(), weights.data(), nullptr, out.data(),
                                                  nullptr};
    std::vector<float> alone;
    {
      const dnnl_ops::testing::IdleMachine idle;
      const threads::TeamScope one(1);
      dnnl_ops::PreparedConv2D conv(node, operands, {}, c.order, c.order, false);
      conv.Run();
      alone = out;
    }
    const threads::TeamScope four(4);
    dnnl_ops::PreparedConv2D conv(node, operands, {}, c.order, c.order, false);
    struct BusyMachine {
      BusyMachine() { threads::SetMachineLoad(threads::MachineLoad::kBusy); }
      ~BusyMachine() { threads::SetMachineLoad(threads::MachineLoad::kMeasured); }
    } busy;
    std::fill(out.begin(), out.end(), -7.0f);
    conv.Run();
    EXPECT_TRUE(SameBits(out, alone));
  }
}

#ifndef NYRA_ONEDNN_HELD_TO_AVX2
// The bands of an image cover its output rows once, in order, with row counts that differ by at
// most one; each reads the source rows of its windows, and pads only where they reach past the
// source's edges.
struct SplitCase {
  int side, kernel, stride, pad, bands;
};

TEST(SplitIntoBands, CoverTheRowsOnceAndPadOnlyAtTheEdges) {
  const SplitCase cases[] = {
      {56, 3, 1, 1, 1}, {56, 3, 1, 1, 3}, {56, 3, 2, 1, 5}, {56, 1, 2, 0, 4}, {224, 7, 2, 3, 12},
      {7, 3, 1, 1, 7},  {7, 3, 1, 1, 9},  {14, 3, 2, 1, 2}, {5, 5, 1, 2, 5},  {9, 3, 2, 0, 2}};
  for (const SplitCase& c : cases) {
    dnnl_ops::ConvDescription d;
    const int out_side = (c.side + 2 * c.pad - c.kernel) / c.stride + 1;
    d.src = {2, 8, c.side, c.side};
    d.weights = {8, 8, c.kernel, c.kernel};
    d.dst = {2, 8, out_side, out_side};
    d.strides = {c.stride, c.stride};
    d.dilations = {0, 0};
    d.padding_l = {c.pad, c.pad};
    d.padding_r = {c.pad, c.pad};
    const auto bands = dnnl_ops::internal::SplitIntoBands(d, c.bands);
    const int per_image = std::min(c.bands, out_side);
    ASSERT_EQ(bands.size(), static_cast<std::size_t>(2 * per_image))
        << c.side << " rows in " << c.bands;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const dnnl_ops::internal::ConvBand& b = bands[i];
      const bool first = i % per_image == 0, last = (i + 1) % per_image == 0;
      SCOPED_TRACE(testing::Message() << c.side << " rows in " << c.bands << ", band " << i);
      EXPECT_EQ(b.image, static_cast<std::int64_t>(i / per_image));
      EXPECT_EQ(b.begin, first ? 0 : bands[i - 1].end);
      if (last) {
        EXPECT_EQ(b.end, out_side);
      }
      const std::int64_t rows = b.end - b.begin;
      EXPECT_TRUE(rows == out_side / per_image || rows == out_side / per_image + 1);
      EXPECT_TRUE(first || rows <= bands[i - 1].end - bands[i - 1].begin);
      // The band's own convolution has its row count.
      EXPECT_EQ((b.src_end - b.src_begin + b.pad_top + b.pad_bottom - c.kernel) / c.stride + 1,
                rows);
      EXPECT_EQ(b.src_begin, std::max<std::int64_t>(b.begin * c.stride - c.pad, 0));
      // Only windows that reach past the source's edges pad (the first and last bands, and
      // bands shorter than a window beside them).
      EXPECT_EQ(b.pad_top > 0, b.begin * c.stride < c.pad);
      EXPECT_EQ(b.pad_bottom > 0, (b.end - 1) * c.stride - c.pad + c.kernel > c.side);
      EXPECT_LE(b.src_end, c.side);
    }
  }
}

// About three bands per thread, each of two rows or more; one-row bands where two-row ones would
// leave a thread of the team without a band (ResNet-18's last stage has seven rows).
TEST(BandsPerImage, GiveEveryThreadABandWhereTheRowsAllow) {
  struct Case {
    int images, rows, team, bands;
  };
  const Case cases[] = {
      {1, 56, 1, 3},   {1, 56, 4, 12}, {1, 56, 8, 24}, {1, 56, 15, 28}, {2, 56, 15, 23},
      {1, 28, 15, 15}, {1, 14, 4, 7},  {1, 14, 8, 8},  {1, 14, 15, 14}, {1, 7, 4, 4},
      {1, 7, 8, 7},    {1, 7, 15, 7},  {2, 7, 8, 4},   {2, 7, 15, 7},   {1, 1, 8, 1},
  };
  for (const Case& c : cases) {
    dnnl_ops::ConvDescription d;
    d.src = {c.images, 8, c.rows, c.rows};
    d.weights = {8, 8, 3, 3};
    d.dst = {c.images, 8, c.rows, c.rows};
    EXPECT_EQ(dnnl_ops::internal::BandsPerImage(d, c.team), c.bands)
        << c.images << " images of " << c.rows << " rows at " << c.team << " threads";
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(NYRA_BAND_SHAPES, ConvBands, ::testing::ValuesIn(kBandCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::execute
