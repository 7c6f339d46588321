// bf16 reference kernels: the documented grouping and summation orders, cases where another
// order gives other bits, per-output slow references and the fatal checks.
#include "brain_float/brain_float16_nn.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/small_channels_params_base.h"
#include "base/thread_team.h"

namespace nyra::brain_float {
namespace {

using ir::Dilations;
using ir::Padding;
using ir::Shape;
using ir::Strides;
namespace layout = ir::layout;

bf16 V(float value) { return bf16(value, true); }
uint32_t Bits(float f) { return ToBinary(f); }
// The references add with the library's own fp32 adder, so a mismatch points to grouping or order
// and not to a different addition.
float Add(float a, float b) { return ToFloat(Fp32Add(ToBinary(a), ToBinary(b), true)); }
// Half a unit in the last place of 1.0f: 1 + 2^-24 is a tie that goes back to 1, while 2^-24 alone
// survives. This makes the order of additions visible in the result.
const float kTiny = std::ldexp(1.0f, -24);

std::vector<bf16> Random(size_t n, std::mt19937& rng) {
  // Mixed signs make partial sums cancel, so a kernel that adds in another order is likely to end
  // up with other bits.
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<bf16> values(n);
  for (auto& v : values) v = V(dist(rng));
  return values;
}

// Relies on bf16 being exactly one uint16_t wide, which the type's own tests assert at compile
// time.
const uint16_t* Raw(const bf16* p) { return reinterpret_cast<const uint16_t*>(p); }

// One product taken through the MAC: the three zero lanes add nothing, so normalising the result
// gives x * w as an fp32 value.
fp32Mac Single(bf16 x, bf16 w) {
  const uint16_t xs[4] = {x.Raw(), 0, 0, 0};
  const uint16_t ws[4] = {w.Raw(), 0, 0, 0};
  return MacGroupDot<4, true>(xs, ws);
}

// ---------------------------------------------------------------------------------------------
// Slow per-output references, written from the documented orders.

struct ConvCase {
  // Cases are brace-initialised by position, so the order of these members matters. The output
  // extents are stated by each case and not derived, and they have to agree with the kernel,
  // padding, strides and dilations.
  int C, H, W, O, KH, KW, OH, OW;
  Padding pad{};
  Strides strides{1, 1};
  Dilations dilations{1, 1};
};

// Chain of one channel block at input (iy, ix) for oc and kernel tap (kh, kw).
fp32Mac RefBlockChain(const ConvCase& s, const std::vector<bf16>& in, const std::vector<bf16>& w,
                      int start, int n, int iy, int ix, int oc, int kh, int kw) {
  fp32Mac chain;
  // Rounds up, so a block of one channel still forms a group, with three zero lanes.
  const int groups = (n + 3) / 4;
  for (int g = 0; g < groups; ++g) {
    uint16_t xs[4] = {0, 0, 0, 0}, ws[4] = {0, 0, 0, 0};
    for (int t = 0; t < 4 && 4 * g + t < n; ++t) {
      const int c = start + 4 * g + t;
      // Inputs are stored by channel, row and column for a single batch; weights by output
      // channel, input channel, row and column.
      xs[t] = in[(c * s.H + iy) * s.W + ix].Raw();
      ws[t] = w[((oc * s.C + c) * s.KH + kh) * s.KW + kw].Raw();
    }
    const fp32Mac group = MacGroupDot<4, true>(xs, ws);
    // The first group starts the chain itself, so the result does not depend on what a default
    // fp32Mac holds.
    if (g == 0)
      chain = group;
    else
      chain.Accumulate(group);
  }
  return chain;
}

std::vector<float> RefConv2d(const ConvCase& s, const std::vector<bf16>& in,
                             const std::vector<bf16>& w, bool interconnect) {
  // Starts from zero because an output whose first tap lies in the padding is only ever added to;
  // the kernels' output buffers need the same start for the results to match.
  std::vector<float> out(static_cast<size_t>(s.O) * s.OH * s.OW, 0.0f);
  // Rounds up: 33 channels give two blocks and 70 give three.
  const int blocks = (s.C + 31) / 32;
  for (int oc = 0; oc < s.O; ++oc) {
    for (int oh = 0; oh < s.OH; ++oh) {
      for (int ow = 0; ow < s.OW; ++ow) {
        float& o = out[(oc * s.OH + oh) * s.OW + ow];
        // Value of one block at one tap, normalised on its own. Blocks therefore meet only in fp32
        // additions, never in the integer accumulator.
        auto contribution = [&](int b, int kh, int kw, bool* valid) {
          const int iy = oh * s.strides.h - s.pad.t + kh * s.dilations.h;
          const int ix = ow * s.strides.w - s.pad.l + kw * s.dilations.w;
          *valid = iy >= 0 && iy < s.H && ix >= 0 && ix < s.W;
          if (!*valid) return 0.0f;
          // The last block takes what is left: for 33 channels, block 1 has min(32, 33 - 32) = 1.
          const int n = std::min(32, s.C - 32 * b);
          return RefBlockChain(s, in, w, 32 * b, n, iy, ix, oc, kh, kw).Normalize(5, 3);
        };
        // Conv2d: blocks, then rows, then columns; the interconnect: rows, columns, blocks.
        for (int outer = 0; outer < (interconnect ? s.KH : blocks); ++outer) {
          // One loop nest serves both orders: the bounds and the index mapping below are swapped
          // together, so changing one without the other would visit wrong taps.
          for (int mid = 0; mid < (interconnect ? s.KW : s.KH); ++mid) {
            for (int inner = 0; inner < (interconnect ? blocks : s.KW); ++inner) {
              const int b = interconnect ? inner : outer;
              const int kh = interconnect ? outer : mid;
              const int kw = interconnect ? mid : inner;
              bool valid = false;
              const float v = contribution(b, kh, kw, &valid);
              // Taps in the padding are skipped, not added as +0, because adding +0 would turn a
              // sum of -0 into +0.
              if (!valid) continue;
              // Only the very first tap of block 0 stores; all others add. If that tap is in the
              // padding, nothing is stored and the sum continues from the initial value.
              o = (b == 0 && kh == 0 && kw == 0) ? v : Add(o, v);
            }
          }
        }
      }
    }
  }
  return out;
}

void ExpectSameBits(const std::vector<float>& got, const std::vector<float>& want) {
  // The size check comes first because the loop indexes both vectors by the size of got. A failed
  // ASSERT leaves only this helper, so the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(Bits(got[i]), Bits(want[i]))
        << "element " << i << ": " << got[i] << " vs " << want[i];
  }
}

Shape Nchw(int n, int c, int h, int w) { return Shape({n, c, h, w}, layout::NCHW); }
Shape Oihw(int o, int i, int h, int w) { return Shape({o, i, h, w}, layout::OIHW); }

// ---------------------------------------------------------------------------------------------
// Convolution.

TEST(Conv2d, SplitsThirtyThreeChannelsIntoTwoBlocks) {
  // Block 0 holds channels 0-31 (8 groups), block 1 only channel 32 (lane 0 of one group).
  std::vector<bf16> in(33), w(33);
  for (int c = 0; c < 33; ++c) {
    // 1 + c/64 fits the seven mantissa bits exactly, so every channel has its own value without
    // rounding. The alternating weights make terms cancel, and a misplaced channel changes the
    // sum.
    in[c] = V(1.0f + c / 64.0f);
    w[c] = V(c % 2 ? -0.75f : 1.25f);
  }
  std::vector<float> out(1, 0.0f);
  Conv2d(out.data(), in.data(), w.data(), Nchw(1, 33, 1, 1), Oihw(1, 33, 1, 1), Nchw(1, 1, 1, 1),
         Dilations{1, 1}, Padding{}, Strides{1, 1}, 1);
  // Rebuilds block 0 by hand: its eight groups are joined in integer form and normalised once, and
  // only then is channel 32 added in fp32.
  fp32Mac block0 = MacGroupDot<4, true>(Raw(in.data()), Raw(w.data()));
  for (int g = 1; g < 8; ++g) {
    block0.Accumulate(MacGroupDot<4, true>(Raw(in.data()) + 4 * g, Raw(w.data()) + 4 * g));
  }
  const float expected = Add(block0.Normalize(5, 3), Single(in[32], w[32]).Normalize(5, 3));
  EXPECT_EQ(Bits(out[0]), Bits(expected));
}

TEST(Conv2d, PaddedOutputsOnlyReceiveAdditions) {
  // 3x3 with padding 1: output (0, 0) gets its first contribution at tap (1, 1) and keeps what
  // the caller left in it; outputs with a valid tap (0, 0) are overwritten.
  const ConvCase s{1, 3, 3, 1, 3, 3, 3, 3, Padding{1, 1, 1, 1}};
  std::vector<bf16> in(9, V(1.0f)), w(9, V(1.0f));
  // The old content of 100 shows which outputs are stored and which are added to.
  std::vector<float> out(9, 100.0f);
  Conv2d(out.data(), in.data(), w.data(), Nchw(1, 1, 3, 3), Oihw(1, 1, 3, 3), Nchw(1, 1, 3, 3),
         s.dilations, s.pad, s.strides, 1);
  EXPECT_EQ(out[0], 104.0f);  // 100 + four taps inside the input
  EXPECT_EQ(out[4], 9.0f);    // the centre: tap (0, 0) is inside, stored
  // Output (2, 2) also has just four taps inside, but its tap (0, 0) reads input (1, 1), so the
  // 100 is overwritten.
  EXPECT_EQ(out[8], 4.0f);
  // With the buffer cleared the corner gives the true sum of 4, so callers have to zero the output
  // before a padded convolution.
  std::fill(out.begin(), out.end(), 0.0f);
  Conv2d(out.data(), in.data(), w.data(), Nchw(1, 1, 3, 3), Oihw(1, 1, 3, 3), Nchw(1, 1, 3, 3),
         s.dilations, s.pad, s.strides, 1);
  EXPECT_EQ(out[0], 4.0f);
}

// Kernel 1x2 over 64 channels: contributions b0k0 = 1, b0k1 = 2^-24, b1k0 = -1, b1k1 = 0.
struct OrderFixture {
  // Laid out as channel * 2 + column. Channel 32 is the first of block 1, so its -1 meets the 1 of
  // channel 0 only when blocks are combined.
  std::vector<bf16> in = std::vector<bf16>(64 * 2, V(0.0f));
  std::vector<bf16> w = std::vector<bf16>(64 * 2, V(0.0f));
  OrderFixture() {
    in[0 * 2 + 0] = V(1.0f);
    in[0 * 2 + 1] = V(kTiny);
    in[32 * 2 + 0] = V(-1.0f);
    for (auto& x : w) x = V(1.0f);
  }
};

TEST(Conv2d, SumsBlocksThenKernelPositionsAndTheInterconnectTheOtherWay) {
  const OrderFixture f;
  // Both kernels get the same data and differ only in loop order, so their different results come
  // from rounding alone.
  float conv = 0.0f;
  float interconnect = 0.0f;
  Conv2d(&conv, f.in.data(), f.w.data(), Nchw(1, 64, 1, 2), Oihw(1, 64, 1, 2), Nchw(1, 1, 1, 1),
         Dilations{1, 1}, Padding{}, Strides{1, 1}, 1);
  Conv2dReductionInterconnect(&interconnect, f.in.data(), f.w.data(), Nchw(1, 64, 1, 2),
                              Oihw(1, 64, 1, 2), Nchw(1, 1, 1, 1), Dilations{1, 1}, Padding{},
                              Strides{1, 1}, 1);
  // Conv2d: ((1 + 2^-24) + -1) + 0 = 0; the interconnect: ((1 + -1) + 2^-24) + 0 = 2^-24.
  EXPECT_EQ(Bits(conv), 0u);
  EXPECT_EQ(Bits(interconnect), Bits(kTiny));
}

TEST(Conv2dReductionInterconnect, ChainsCombineInIntegerForm) {
  const OrderFixture f;
  // One chain over both blocks: (1 + -1) leaves the array as 0 at tap (0, 0); 2^-24 at (0, 1).
  float chained = 0.0f;
  // The list {2} puts two blocks on one chain. The result equals that of separate blocks for this
  // input, so the second half of the test is the one that tells the two modes apart.
  Conv2dReductionInterconnect(&chained, f.in.data(), f.w.data(), Nchw(1, 64, 1, 2),
                              Oihw(1, 64, 1, 2), Nchw(1, 1, 1, 1), Dilations{1, 1}, Padding{},
                              Strides{1, 1}, 1, std::vector<uint64_t>{2});
  EXPECT_EQ(Bits(chained), Bits(kTiny));
  // A chained block 16 or more binades below the first is dropped by the integer sum, where the
  // standalone blocks add it in fp32.
  std::vector<bf16> in(64, V(0.0f)), w(64, V(1.0f));
  in[0] = V(1.0f);
  // 2^-16 is exactly 16 binades below the 1 in block 0, the first distance at which the integer
  // sum drops an operand. In fp32, 1 + 2^-16 is exact.
  in[32] = V(std::ldexp(1.0f, -16));
  float standalone = 0.0f;
  float merged = 0.0f;
  Conv2dReductionInterconnect(&standalone, in.data(), w.data(), Nchw(1, 64, 1, 1),
                              Oihw(1, 64, 1, 1), Nchw(1, 1, 1, 1), Dilations{1, 1}, Padding{},
                              Strides{1, 1}, 1);
  Conv2dReductionInterconnect(&merged, in.data(), w.data(), Nchw(1, 64, 1, 1), Oihw(1, 64, 1, 1),
                              Nchw(1, 1, 1, 1), Dilations{1, 1}, Padding{}, Strides{1, 1}, 1,
                              std::vector<uint64_t>{2});
  EXPECT_EQ(standalone, 1.0f + std::ldexp(1.0f, -16));
  EXPECT_EQ(merged, 1.0f);
}

TEST(Conv2dReductionInterconnect, SplitsPastTheLastBlockAreOutOfRange) {
  // 64 channels make two blocks, while the splits {1, 2} ask for three. This is reported by an
  // exception and not by a fatal check, so the test uses EXPECT_THROW.
  std::vector<bf16> in(64, V(1.0f)), w(64, V(1.0f));
  float out = 0.0f;
  EXPECT_THROW(
      Conv2dReductionInterconnect(&out, in.data(), w.data(), Nchw(1, 64, 1, 1), Oihw(1, 64, 1, 1),
                                  Nchw(1, 1, 1, 1), Dilations{1, 1}, Padding{}, Strides{1, 1}, 1,
                                  std::vector<uint64_t>{1, 2}),
      std::out_of_range);
}

TEST(Conv2d, MatchesTheSlowReferenceOnRandomShapes) {
  std::mt19937 rng(11);
  // The cases cover a last block of one channel with padding, three blocks with a last one of six
  // channels and strides, and a single short block with dilation. The third has one block, so both
  // kernels add in the same order there.
  const ConvCase setups[] = {
      {33, 5, 6, 3, 3, 3, 5, 6, Padding{1, 1, 1, 1}},
      {70, 4, 4, 2, 2, 3, 2, 1, Padding{0, 0, 0, 0}, Strides{2, 2}},
      {7, 6, 6, 4, 3, 3, 2, 2, Padding{1, 0, 1, 0}, Strides{1, 1}, Dilations{2, 2}},
  };
  for (const ConvCase& s : setups) {
    const auto in = Random(static_cast<size_t>(s.C) * s.H * s.W, rng);
    const auto w = Random(static_cast<size_t>(s.O) * s.C * s.KH * s.KW, rng);
    for (bool interconnect : {false, true}) {
      // Zero-filled on every pass: outputs with a padded first tap add to the buffer, and the
      // reference starts from zero as well.
      std::vector<float> out(static_cast<size_t>(s.O) * s.OH * s.OW, 0.0f);
      const Shape in_shape = Nchw(1, s.C, s.H, s.W);
      const Shape w_shape = Oihw(s.O, s.C, s.KH, s.KW);
      const Shape out_shape = Nchw(1, s.O, s.OH, s.OW);
      if (interconnect) {
        Conv2dReductionInterconnect(out.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                                    s.dilations, s.pad, s.strides, 1);
      } else {
        Conv2d(out.data(), in.data(), w.data(), in_shape, w_shape, out_shape, s.dilations, s.pad,
               s.strides, 1);
      }
      // Bitwise equality is required; a tolerance would accept sums taken in the wrong order.
      ExpectSameBits(out, RefConv2d(s, in, w, interconnect));
    }
  }
}

TEST(Conv2d, CustomBlocksReadOnlyTheRemainderInTheLastBlock) {
  // Blocks {16, 17} over 33 channels: the last block reads 33 mod 32 = 1 channel.
  std::vector<bf16> in(33, V(1.0f)), w(33, V(1.0f));
  float out = 0.0f;
  Conv2d(&out, in.data(), w.data(), Nchw(1, 33, 1, 1), Oihw(1, 33, 1, 1), Nchw(1, 1, 1, 1),
         Dilations{1, 1}, Padding{}, Strides{1, 1}, 1, std::vector<uint64_t>{16, 17});
  // 16 channels come from the first block and 1 from the last, so the sum of ones is 17 although
  // the sizes add up to 33. The last entry has to match the remainder for all channels to count.
  EXPECT_EQ(out, 17.0f);
  Conv2d(&out, in.data(), w.data(), Nchw(1, 33, 1, 1), Oihw(1, 33, 1, 1), Nchw(1, 1, 1, 1),
         Dilations{1, 1}, Padding{}, Strides{1, 1}, 1, std::vector<uint64_t>{8, 8, 8, 8, 1});
  // Here the last entry is the remainder itself: 4 * 8 + 1 = 33.
  EXPECT_EQ(out, 33.0f);
}

TEST(Conv2dDeathTest, RejectsUnsupportedArguments) {
  std::vector<bf16> in(16, V(1.0f)), w(16, V(1.0f));
  std::vector<float> out(16, 0.0f);
  // The last argument is the group count; 1 is the value the other tests pass. The expected text
  // is matched as a regular expression against the failure message.
  EXPECT_CHECK_FAILURE(Conv2d(out.data(), in.data(), w.data(), Nchw(1, 1, 4, 4), Oihw(1, 1, 1, 1),
                              Nchw(1, 1, 4, 4), Dilations{1, 1}, Padding{}, Strides{1, 1}, 2),
                       "Grouped Convolution not supported yet");
  // Only the output shape has a batch of 2, so this reaches the check even though the input batch
  // is 1.
  EXPECT_CHECK_FAILURE(Conv2d(out.data(), in.data(), w.data(), Nchw(1, 1, 2, 2), Oihw(1, 1, 1, 1),
                              Nchw(2, 1, 2, 2), Dilations{1, 1}, Padding{}, Strides{1, 1}, 1),
                       "Batched Convolution not supported yet");
  EXPECT_CHECK_FAILURE(
      Conv2d(out.data(), in.data(), w.data(), Shape({1, 4, 4}, ir::Layout{'C', 'H', 'W'}),
             Oihw(1, 1, 1, 1), Nchw(1, 1, 4, 4), Dilations{1, 1}, Padding{}, Strides{1, 1}, 1),
      "Only valid for 4D tensors");
  // Blocks {33, 0}: the last block would read 33 mod 32 channels from channel 33 on.
  const std::vector<bf16> wide(33, V(1.0f));
  float single = 0.0f;
  // The block sizes are validated before reading: a last block starting at channel 33 has nothing
  // left in a 33-channel input.
  EXPECT_CHECK_FAILURE(Conv2d(&single, wide.data(), wide.data(), Nchw(1, 33, 1, 1),
                              Oihw(1, 33, 1, 1), Nchw(1, 1, 1, 1), Dilations{1, 1}, Padding{},
                              Strides{1, 1}, 1, std::vector<uint64_t>{33, 0}),
                       "last channel block starts at 33");
  EXPECT_CHECK_FAILURE(Conv2dReductionInterconnect(
                           out.data(), in.data(), w.data(), Nchw(1, 1, 4, 4), Oihw(1, 1, 1, 1),
                           Nchw(1, 1, 4, 4), Dilations{1, 1}, Padding{}, Strides{1, 1}, 3),
                       "Grouped Convolution not supported yet");
}

// ---------------------------------------------------------------------------------------------
// Depthwise and small-channel convolution.

TEST(DwConv2d, FastGroupsFourTapsSlowAddsEachProduct) {
  // Taps 1.0 and 2^-16 in one row: in one MAC group the small product is lost (16 binades
  // below), added in fp32 it survives.
  const float small = std::ldexp(1.0f, -16);
  for (const int kw : {3, 5}) {
    std::vector<bf16> in(kw, V(0.0f)), w(kw, V(1.0f));
    // The two non-zero taps are the first and the last of the row. For width 3 they share a MAC
    // group; for width 5 the last one is index 4 and opens a second group.
    in[0] = V(1.0f);
    in[kw - 1] = V(small);
    float fast = 0.0f;
    float slow = 0.0f;
    DwConv2dFast(&fast, in.data(), w.data(), Nchw(1, 1, 1, kw), Oihw(1, 1, 1, kw), Nchw(1, 1, 1, 1),
                 Dilations{1, 1}, Padding{}, Strides{1, 1});
    DwConv2dSlow(&slow, in.data(), w.data(), Nchw(1, 1, 1, kw), Oihw(1, 1, 1, kw), Nchw(1, 1, 1, 1),
                 Dilations{1, 1}, Padding{}, Strides{1, 1});
    // The slow kernel normalises each product before adding, and 1 + 2^-16 is exact in fp32, so
    // its result does not depend on the width.
    EXPECT_EQ(slow, 1.0f + small) << kw;
    // KW = 3: one group of three taps; KW = 5: groups of 4 and 1, the fifth tap added in fp32.
    EXPECT_EQ(fast, kw == 3 ? 1.0f : 1.0f + small) << kw;
  }
}

std::vector<float> RefDwFast(const ConvCase& s, const std::vector<bf16>& in,
                             const std::vector<bf16>& w) {
  const Dilations& d = s.dilations;
  std::vector<float> out(static_cast<size_t>(s.O) * s.OH * s.OW, 0.0f);
  for (int c = 0; c < s.O; ++c) {
    for (int oh = 0; oh < s.OH; ++oh) {
      for (int ow = 0; ow < s.OW; ++ow) {
        float& o = out[(c * s.OH + oh) * s.OW + ow];
        for (int kh = 0; kh < s.KH; ++kh) {
          // Groups restart with every kernel row, so taps of different rows never share one, and a
          // row of width 5 makes groups of 4 and 1.
          for (int g = 0; 4 * g < s.KW; ++g) {
            uint16_t xs[4] = {0, 0, 0, 0}, ws[4] = {0, 0, 0, 0};
            for (int t = 0; t < 4 && 4 * g + t < s.KW; ++t) {
              const int iy = oh * s.strides.h - s.pad.t + kh * d.h;
              const int ix = ow * s.strides.w - s.pad.l + (4 * g + t) * d.w;
              // A padded tap keeps its lane with a zero input. Dropping it would move the later
              // taps into other groups and change the alignment.
              if (iy >= 0 && iy < s.H && ix >= 0 && ix < s.W) {
                xs[t] = in[(c * s.H + iy) * s.W + ix].Raw();
              }
              ws[t] = w[(c * s.KH + kh) * s.KW + 4 * g + t].Raw();
            }
            const float v = MacGroupDot<4, true>(xs, ws).Normalize(5, 3);
            // No group is skipped here, unlike in the ordinary convolution, so the first one
            // always stores and earlier buffer content has no effect.
            o = (kh == 0 && g == 0) ? v : Add(o, v);
          }
        }
      }
    }
  }
  return out;
}

// The name becomes the suffix of the generated test, so it must be unique and contain only
// letters, digits and underscores.
struct DwCase {
  const char* name;
  ConvCase s;
};

// Dilated kernels read input taps d apart; a network's dilated depthwise layer is computed,
// not taken as an undilated one.
const DwCase kDwCases[] = {
    {"stride2", {5, 6, 7, 5, 3, 5, 4, 4, Padding{1, 1, 2, 2}, Strides{2, 2}}},
    {"dilation2", {4, 7, 9, 4, 3, 3, 7, 9, Padding{2, 2, 2, 2}, Strides{1, 1}, Dilations{2, 2}}},
    {"dilation_2x3_kw5",
     {3, 8, 14, 3, 3, 5, 4, 2, Padding{0, 0, 0, 0}, Strides{1, 1}, Dilations{2, 3}}},
};

class DwConv2dShapes : public testing::TestWithParam<DwCase> {};

TEST_P(DwConv2dShapes, FastMatchesTheSlowReferenceAndSlowIsExactProducts) {
  std::mt19937 rng(12);
  const ConvCase& s = GetParam().s;
  const Dilations& d = s.dilations;
  const auto in = Random(static_cast<size_t>(s.C) * s.H * s.W, rng);
  // Depthwise weights have a single input channel per output channel, so there is no factor for
  // the input channels, and output c reads input channel c alone.
  const auto w = Random(static_cast<size_t>(s.O) * s.KH * s.KW, rng);
  // Filled with -1 to show that every output is stored: a kernel that added to the buffer, even in
  // the padded corners, would be off by one.
  std::vector<float> fast(static_cast<size_t>(s.O) * s.OH * s.OW, -1.0f);
  DwConv2dFast(fast.data(), in.data(), w.data(), Nchw(1, s.C, s.H, s.W), Oihw(s.O, 1, s.KH, s.KW),
               Nchw(1, s.O, s.OH, s.OW), s.dilations, s.pad, s.strides);
  ExpectSameBits(fast, RefDwFast(s, in, w));
  // Slow: products in row-major tap order, fp32 additions (zero inputs in the padding).
  std::vector<float> slow(fast.size(), -1.0f);
  DwConv2dSlow(slow.data(), in.data(), w.data(), Nchw(1, s.C, s.H, s.W), Oihw(s.O, 1, s.KH, s.KW),
               Nchw(1, s.O, s.OH, s.OW), s.dilations, s.pad, s.strides);
  for (int c = 0; c < s.O; ++c) {
    for (int oh = 0; oh < s.OH; ++oh) {
      for (int ow = 0; ow < s.OW; ++ow) {
        float o = 0.0f;
        for (int kh = 0; kh < s.KH; ++kh) {
          for (int kw = 0; kw < s.KW; ++kw) {
            const int iy = oh * s.strides.h - s.pad.t + kh * d.h;
            const int ix = ow * s.strides.w - s.pad.l + kw * d.w;
            const bool inside = iy >= 0 && iy < s.H && ix >= 0 && ix < s.W;
            // The padded tap takes part as a zero product, so the first tap always stores, as in
            // the fast kernel's reference.
            const bf16 x = inside ? in[(c * s.H + iy) * s.W + ix] : V(0.0f);
            const float p = Single(x, w[(c * s.KH + kh) * s.KW + kw]).Normalize(5, 3);
            // One fp32 addition per tap. Inputs and weights are the ones the fast kernel gets, and
            // only the rounding steps differ.
            o = (kh == 0 && kw == 0) ? p : Add(o, p);
          }
        }
        ASSERT_EQ(Bits(slow[(c * s.OH + oh) * s.OW + ow]), Bits(o));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DwConv2dShapes, testing::ValuesIn(kDwCases),
                         [](const testing::TestParamInfo<DwCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(DwConv2dDeathTest, RejectsBatches) {
  // Data for two batches is supplied, so the batch check is what stops the call, not a short
  // buffer.
  std::vector<bf16> in(8, V(1.0f)), w(1, V(1.0f));
  std::vector<float> out(8);
  EXPECT_CHECK_FAILURE(
      DwConv2dSlow(out.data(), in.data(), w.data(), Nchw(2, 1, 2, 2), Oihw(1, 1, 1, 1),
                   Nchw(2, 1, 2, 2), Dilations{1, 1}, Padding{}, Strides{1, 1}),
      "IN == 1 && ON == 1 .*Batched DwConv not supported yet");
  EXPECT_CHECK_FAILURE(
      DwConv2dFast(out.data(), in.data(), w.data(), Nchw(2, 1, 2, 2), Oihw(1, 1, 1, 1),
                   Nchw(2, 1, 2, 2), Dilations{1, 1}, Padding{}, Strides{1, 1}),
      "Batched DwConv not supported yet");
}

TEST(Conv2dSmallCh, SubKernelsShareOneMacPass) {
  // 3x3 kernel, 3 channels: sub-kernel 0 holds rows 0-1 (six taps), sub-kernel 1 row 2.
  const float small = std::ldexp(1.0f, -16);
  // Puts a 1 on channel 0 at tap (0, 0) and the small value on channel 2 at tap (ky, kx). The
  // kernel covers the whole input, so there is one output and the tap position alone decides
  // whether the two products meet in the MAC.
  auto run = [&](int ky, int kx) {
    std::vector<bf16> in(3 * 3 * 3, V(0.0f)), w(3 * 3 * 3, V(0.0f));
    in[(0 * 3 + 0) * 3 + 0] = V(1.0f);
    w[(0 * 3 + 0) * 3 + 0] = V(1.0f);
    in[(2 * 3 + ky) * 3 + kx] = V(small);
    w[(2 * 3 + ky) * 3 + kx] = V(1.0f);
    float out = 0.0f;
    Conv2dSmallCh(&out, in.data(), w.data(), Nchw(1, 3, 3, 3), Oihw(1, 3, 3, 3), Nchw(1, 1, 1, 1),
                  Dilations{1, 1}, Padding{}, Strides{1, 1}, 1);
    return out;
  };
  EXPECT_EQ(run(1, 2), 1.0f);          // same sub-kernel: aligned away in the MAC
  EXPECT_EQ(run(2, 0), 1.0f + small);  // next sub-kernel: added in fp32
}

TEST(Conv2dSmallCh, MatchesTheSlowReferenceOnTheSharedPlan) {
  std::mt19937 rng(13);
  // The output extents follow from the padding and stride: (9 + 6 - 7) / 2 + 1 = 5 rows and (8 + 6
  // - 7) / 2 + 1 = 4 columns, with the division rounding down.
  const int IC = 3, H = 9, W = 8, OC = 5, KH = 7, KW = 7, OH = 5, OW = 4;
  const Padding pad{3, 3, 3, 3};
  const Strides strides{2, 2};
  const auto in = Random(IC * H * W, rng);
  const auto w = Random(OC * IC * KH * KW, rng);
  // The fill of 5 has to disappear: the first sub-kernel stores its value even where its taps lie
  // in the padding.
  std::vector<float> out(OC * OH * OW, 5.0f);
  Conv2dSmallCh(out.data(), in.data(), w.data(), Nchw(1, IC, H, W), Oihw(OC, IC, KH, KW),
                Nchw(1, OC, OH, OW), Dilations{1, 1}, pad, strides, 1);
  const SmallChannelsParametersBase plan(KH, KW, 0, IC, OC, 32, 64, 8);
  // Pins the split before it is used. Both kernel and reference follow the plan, so a changed plan
  // could otherwise go unnoticed.
  ASSERT_EQ(plan.num_sub_kernels, 7);
  for (int oc = 0; oc < OC; ++oc) {
    for (int oh = 0; oh < OH; ++oh) {
      for (int ow = 0; ow < OW; ++ow) {
        float o = 0.0f;
        // The entry with index 0 has to come first in the iteration, because it overwrites the
        // output and would discard sums added before it.
        for (const auto& [index, sk] : plan.sub_kernels) {
          fp32Mac chain;
          // Each step handles one tap, and the lanes of its group hold the input channels, so
          // three of the four lanes are used here.
          for (int t = 0; t < 8; ++t) {
            uint16_t xs[4] = {0, 0, 0, 0}, ws[4] = {0, 0, 0, 0};
            // Walks the sub-kernel row by row. For a sub-kernel three wide that holds rows 0 and
            // 1, t = 5 is row 1, column 2, and t = 6 and 7 fall past last_row and form all-zero
            // groups.
            const int ky = sk.row + t / sk.width;
            const int kx = sk.col + t % sk.width;
            for (int c = 0; c < IC && ky <= sk.last_row; ++c) {
              const int iy = oh * strides.h - pad.t + ky;
              const int ix = ow * strides.w - pad.l + kx;
              // Only the input is zeroed in the padding; the weight is still loaded, and the group
              // is accumulated like any other.
              if (iy >= 0 && iy < H && ix >= 0 && ix < W) xs[c] = in[(c * H + iy) * W + ix].Raw();
              ws[c] = w[((oc * IC + c) * KH + ky) * KW + kx].Raw();
            }
            const fp32Mac group = MacGroupDot<4, true>(xs, ws);
            if (t == 0)
              chain = group;
            else
              chain.Accumulate(group);
          }
          const float v = chain.Normalize(5, 3);
          o = index == 0 ? v : Add(o, v);
        }
        ASSERT_EQ(Bits(out[(oc * OH + oh) * OW + ow]), Bits(o)) << oc << " " << oh << " " << ow;
      }
    }
  }
}

TEST(Conv2dSmallChDeathTest, RejectsUnsupportedArguments) {
  std::vector<bf16> in(5 * 4, V(1.0f)), w(5 * 9, V(1.0f));
  std::vector<float> out(4);
  // Five channels are too many for this mode, in which one MAC group holds all the channels of a
  // tap.
  EXPECT_CHECK_FAILURE(
      Conv2dSmallCh(out.data(), in.data(), w.data(), Nchw(1, 5, 2, 2), Oihw(1, 5, 3, 3),
                    Nchw(1, 1, 2, 2), Dilations{1, 1}, Padding{1, 1, 1, 1}, Strides{1, 1}, 1),
      "input channels exceed small channels mode");
  // A 1x1 kernel would not be changed by dilation, yet the call is refused: the check looks at the
  // parameters and not at their effect.
  EXPECT_CHECK_FAILURE(
      Conv2dSmallCh(out.data(), in.data(), w.data(), Nchw(1, 1, 2, 2), Oihw(1, 1, 1, 1),
                    Nchw(1, 1, 2, 2), Dilations{2, 1}, Padding{}, Strides{1, 1}, 1),
      "Dilated small ch conv not supported");
  EXPECT_CHECK_FAILURE(
      Conv2dSmallCh(out.data(), in.data(), w.data(), Nchw(1, 1, 2, 2), Oihw(1, 1, 1, 1),
                    Nchw(1, 1, 2, 2), Dilations{1, 1}, Padding{}, Strides{1, 1}, 2),
      "Grouped small channel conv not supported");
  EXPECT_CHECK_FAILURE(
      Conv2dSmallCh(out.data(), in.data(), w.data(), Nchw(2, 1, 2, 2), Oihw(1, 1, 1, 1),
                    Nchw(2, 1, 2, 2), Dilations{1, 1}, Padding{}, Strides{1, 1}, 1),
      "Batched small channels not supported");
}

// ---------------------------------------------------------------------------------------------
// Matrix products.

TEST(MatMul, ThirtyThreeColumnsAddTwoBlocks) {
  std::mt19937 rng(14);
  const auto in = Random(33, rng);
  const auto w = Random(33, rng);
  float out = 0.0f;
  // The shape arguments are rows and columns of the input, of the weights and of the output. Each
  // weight row is one vector of input length, so an output is the dot product of an input row and
  // a weight row.
  MatMul(&out, in.data(), w.data(), 1, 33, 1, 33, 1, 1, Padding{}, Strides{1, 1});
  fp32Mac block0 = MacGroupDot<4, true>(Raw(in.data()), Raw(w.data()));
  for (int g = 1; g < 8; ++g) {
    block0.Accumulate(MacGroupDot<4, true>(Raw(in.data()) + 4 * g, Raw(w.data()) + 4 * g));
  }
  // Block 1: one live lane, then seven all-zero groups accumulated.
  fp32Mac block1 = Single(in[32], w[32]);
  // The unused groups of the last block are accumulated as zeros. They leave the value as it is,
  // and the loop mirrors the fixed eight groups per block.
  for (int g = 1; g < 8; ++g) block1.Accumulate(fp32Mac{});
  EXPECT_EQ(Bits(out), Bits(Add(block0.Normalize(5, 3), block1.Normalize(5, 3))));
}

TEST(MatMul, ProductsSixteenBinadesBelowTheLargestAreLost) {
  // One non-zero product per group: aligned to the largest before a single normalisation, so
  // 2^-16 is lost where fp32 additions of the products would keep it.
  std::vector<bf16> in(32, V(0.0f)), w(32, V(1.0f));
  // The three values sit in groups 0, 1 and 2 of the same block, so they are aligned by Accumulate
  // and not within a group.
  in[0] = V(1.0f);
  in[4] = V(std::ldexp(1.0f, -14));
  in[8] = V(std::ldexp(1.0f, -16));
  float out = 0.0f;
  MatMul(&out, in.data(), w.data(), 1, 32, 1, 32, 1, 1, Padding{}, Strides{1, 1});
  // At 14 binades below, 0x4000 >> 14 = 1 still leaves the full value of 2^-14. At 16 binades the
  // product is dropped.
  EXPECT_EQ(out, 1.0f + std::ldexp(1.0f, -14));
  EXPECT_EQ(Add(Add(1.0f, std::ldexp(1.0f, -14)), std::ldexp(1.0f, -16)),
            1.0f + std::ldexp(1.0f, -14) + std::ldexp(1.0f, -16));
}

TEST(MatMulReductionInterconnect, InterleavesBlocksOverParallelChains) {
  // iR = 3000 gives P = 2; K = 4 with splits {4}: order 0, 2, 1, 3, chains end at 1 and 3.
  const int iR = 3000, iC = 128;
  std::vector<bf16> in(static_cast<size_t>(iR) * iC, V(0.0f)), w(iC, V(1.0f));
  // Only row 0 has non-zero entries, so the remaining rows serve to reach the row count that gives
  // two parallel chains.
  in[0] = V(1.0f);    // block 0
  in[32] = V(kTiny);  // block 1
  in[64] = V(-1.0f);  // block 2
  // Filled with 9 to show that both kernels overwrite the output; row 1, all zeros, has to come
  // back as +0.
  std::vector<float> chained(iR, 9.0f), plain(iR, 9.0f);
  MatMulReductionInterconnect(chained.data(), in.data(), w.data(), iR, iC, 1, iC, iR, 1, {4},
                              Padding{}, Strides{1, 1});
  MatMul(plain.data(), in.data(), w.data(), iR, iC, 1, iC, iR, 1, Padding{}, Strides{1, 1});
  // Fp32Add(normalised(0 + 2), normalised(1 + 3)) = 0 + 2^-24; in block order the 2^-24 is
  // absorbed by 1.0 first: ((1 + 2^-24) + -1) + 0 = 0.
  EXPECT_EQ(Bits(chained[0]), Bits(kTiny));
  EXPECT_EQ(Bits(plain[0]), 0u);
  // A row without any non-zero input still gets written.
  EXPECT_EQ(Bits(chained[1]), 0u);
}

TEST(MatMul, BatchBroadcastsASingleInput) {
  std::mt19937 rng(15);
  const int iR = 2, iC = 40, wR = 3;
  const auto in = Random(iR * iC, rng);
  const auto w = Random(3 * wR * iC, rng);
  std::vector<float> batched(3 * iR * wR);
  // The first three numbers are the batch counts of output, input and weights. An input count of 1
  // makes all batches read the same input, while the weights move on by wR * iC elements per
  // batch.
  BatchMatMul(batched.data(), in.data(), w.data(), 3, 1, 3, iR, iC, wR, iC, iR, wR, {}, Padding{},
              Strides{1, 1});
  for (int b = 0; b < 3; ++b) {
    std::vector<float> single(iR * wR);
    // Each batch has to equal a plain MatMul bit for bit. With 40 columns every output also
    // crosses from one 32-column block into the next.
    MatMul(single.data(), in.data(), w.data() + b * wR * iC, iR, iC, wR, iC, iR, wR, Padding{},
           Strides{1, 1});
    for (int i = 0; i < iR * wR; ++i) EXPECT_EQ(Bits(batched[b * iR * wR + i]), Bits(single[i]));
  }
}

TEST(MatMulDeathTest, RejectsMismatchedShapes) {
  std::vector<bf16> in(64, V(1.0f)), w(64, V(1.0f));
  std::vector<float> out(4);
  EXPECT_CHECK_FAILURE(
      MatMul(out.data(), in.data(), w.data(), 2, 32, 2, 16, 2, 2, Padding{}, Strides{1, 1}),
      "MatMul dimensions mismatch");
  // The columns agree in this call; what does not fit is the output with one row for an input of
  // two.
  EXPECT_CHECK_FAILURE(MatMulReductionInterconnect(out.data(), in.data(), w.data(), 2, 32, 2, 32, 1,
                                                   2, {2}, Padding{}, Strides{1, 1}),
                       "MatMul dimensions mismatch");
  // One k-block spread over two parallel chains (P = 2 for iR = 3000): the second lane
  // names block 1.
  const std::vector<bf16> rows(3000 * 32, V(1.0f));
  std::vector<float> wide_out(3000 * 2);
  EXPECT_CHECK_FAILURE(MatMulReductionInterconnect(wide_out.data(), rows.data(), w.data(), 3000, 32,
                                                   2, 32, 3000, 2, {2}, Padding{}, Strides{1, 1}),
                       "Check failed: d < row_iters");
  // A batch count has to equal that of the output or be 1, and 2 against 3 is neither. The bars
  // are escaped because the expected text is a regular expression.
  EXPECT_CHECK_FAILURE(BatchMatMul(out.data(), in.data(), w.data(), 3, 2, 1, 1, 8, 1, 8, 1, 1, {},
                                   Padding{}, Strides{1, 1}),
                       "oN == iN \\|\\| iN == 1");
  EXPECT_CHECK_FAILURE(BatchMatMul(out.data(), in.data(), w.data(), 3, 1, 2, 1, 8, 1, 8, 1, 1, {},
                                   Padding{}, Strides{1, 1}),
                       "oN == wN \\|\\| wN == 1");
}

// ---------------------------------------------------------------------------------------------
// Pooling and reductions.

TEST(MaxPool2d, OrdersBySignAndSkipsThePadding) {
  const std::vector<bf16> in = {V(-1.0f), V(-2.0f), BF16_MINUS_ZERO, BF16_PLUS_ZERO};
  std::vector<bf16> out(2);
  // A 1x2 window with stride 2 covers one row at a time: the first holds -1 and -2, the second the
  // two zeros.
  MaxPool2d(out.data(), in.data(), Nchw(1, 1, 2, 2), Nchw(1, 1, 2, 1), 1, 2, Strides{1, 2},
            Padding{0, 0, 0, 0});
  // Comparing the patterns as unsigned numbers would pick -2, since 0xC000 is above 0xBF80.
  EXPECT_EQ(out[0].Raw(), V(-1.0f).Raw());
  EXPECT_EQ(out[1].Raw(), 0x0000);  // -0 and +0 give +0
  // A window lying wholly in the padding keeps the most negative finite value.
  std::vector<bf16> padded(1);
  // Padding of one row on top with a 1x1 window puts output (0, 0) at input row -1, so no element
  // is ever compared.
  MaxPool2d(padded.data(), in.data(), Nchw(1, 1, 2, 2), Nchw(1, 1, 1, 1), 1, 1, Strides{1, 1},
            Padding{1, 0, 0, 0});
  EXPECT_EQ(padded[0].Raw(), 0xFF7F);
}

// Max pooling on the team against a plain walk of every window in the order of the patterns'
// values: positives by pattern, negatives below them by reversed magnitude, so that -0 sits
// just below +0 and NaN patterns above +inf (or below -inf) as their bits say.
struct PoolCase {
  const char* name;
  int n, c, h, w, kh, kw, sh, sw;
  Padding pad;
};

// The extra -1 keeps the zeros apart: -0 maps to -1 and +0 to 0. No two patterns share a key, so
// the largest value of a window is a single pattern.
int PoolKey(uint16_t v) { return (v & 0x8000) != 0 ? -static_cast<int>(v & 0x7FFF) - 1 : v; }

class MaxPool2dWalk : public testing::TestWithParam<PoolCase> {};

TEST_P(MaxPool2dWalk, EqualsEveryWindowsLargestValue) {
  const PoolCase& p = GetParam();
  // Integer division drops a last partial step: for 56 rows, padding 1 + 1, kernel 3 and stride 2
  // this is 55 / 2 + 1 = 28.
  const int oh = (p.h + p.pad.t + p.pad.b - p.kh) / p.sh + 1;
  const int ow = (p.w + p.pad.l + p.pad.r - p.kw) / p.sw + 1;
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> pattern(0, 0xFFFF);
  const uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x807F, 0x7F80, 0xFF80,
                               0x7F7F, 0xFF7F, 0x7FC0, 0xFFC0, 0x7F81, 0xFF81};
  std::vector<bf16> in(static_cast<size_t>(p.n) * p.c * p.h * p.w);
  for (auto& v : in) {
    const int r = pattern(rng);
    // About one element in five is a special pattern. 5 and 12 have no common factor, so multiples
    // of 5 still reach all twelve entries; the rest are arbitrary patterns, NaNs included.
    v = bf16::FromRaw(static_cast<uint16_t>(r % 5 == 0 ? specials[r % 12] : pattern(rng)));
  }
  std::vector<bf16> got(static_cast<size_t>(p.n) * p.c * oh * ow);
  {
    // The scope holds a team of four for this call only, so the walk below runs after it has
    // ended. The result must not depend on how the work was shared out.
    const threads::TeamScope team(4);
    MaxPool2d(got.data(), in.data(), Nchw(p.n, p.c, p.h, p.w), Nchw(p.n, p.c, oh, ow), p.kh, p.kw,
              Strides{p.sh, p.sw}, p.pad);
  }
  // Advances with the innermost loop, which matches the output layout of plane, row and column.
  size_t at = 0;
  int mismatches = 0;
  for (int plane = 0; plane < p.n * p.c; ++plane) {
    for (int y = 0; y < oh; ++y) {
      for (int x = 0; x < ow; ++x, ++at) {
        uint16_t want = 0xFF7F;  // the most negative finite value: a window in the padding
        for (int i = y * p.sh - p.pad.t; i < y * p.sh - p.pad.t + p.kh; ++i) {
          for (int j = x * p.sw - p.pad.l; j < x * p.sw - p.pad.l + p.kw; ++j) {
            // Positions outside the input are skipped, not read as zero. A zero would win against
            // windows of negative values.
            if (i < 0 || i >= p.h || j < 0 || j >= p.w) continue;
            const uint16_t v = in[(static_cast<size_t>(plane) * p.h + i) * p.w + j].Raw();
            if (PoolKey(v) > PoolKey(want)) want = v;
          }
        }
        // Counts every mismatch but prints only the first five, so a broken kernel does not flood
        // the log.
        if (got[at].Raw() != want && ++mismatches <= 5) {
          ADD_FAILURE() << "plane " << plane << " (" << y << ", " << x << "): " << std::hex
                        << got[at].Raw() << ", want " << want;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The shapes range from a single plane with many rows to many small planes and rows of 1500
// elements. In the last one a 5x5 window on a 3x3 input sticks out on every side or covers the
// input whole.
const PoolCase kPoolCases[] = {
    {"resnet_stem_3x3_s2", 1, 64, 56, 56, 3, 3, 2, 2, {1, 1, 1, 1}},
    {"batch_2_odd_extents", 2, 5, 37, 41, 2, 2, 2, 2, {0, 1, 0, 1}},
    {"one_plane_many_rows", 1, 1, 300, 270, 3, 2, 1, 2, {1, 0, 1, 0}},
    {"rows_wider_than_a_run", 1, 3, 4, 1500, 1, 3, 1, 1, {0, 1, 0, 1}},
    {"kernel_past_the_input", 1, 2, 3, 3, 5, 5, 1, 1, {2, 2, 2, 2}},
};

INSTANTIATE_TEST_SUITE_P(Shapes, MaxPool2dWalk, testing::ValuesIn(kPoolCases),
                         [](const testing::TestParamInfo<PoolCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Reductions, MaxSumSoftmaxMean) {
  const std::vector<bf16> values = {V(-3.0f), V(0.5f), V(-0.0f), V(0.25f)};
  EXPECT_EQ(Max(values.data(), values.size()).Raw(), V(0.5f).Raw());
  // An empty range returns the starting value of the maximum, the most negative finite bf16.
  EXPECT_EQ(Max(values.data(), 0).Raw(), 0xFF7F);
  // Each fp32 addition rounds: 1 + 2^-24 + 2^-24 stays 1.
  const std::vector<bf16> sum_values = {V(1.0f), V(kTiny), V(kTiny)};
  // The exact sum, 1 + 2^-23, is representable. Each single step is a tie that rounds back to 1,
  // so an implementation that added the small values first would give another result.
  EXPECT_EQ(Sum(sum_values.data(), 3), 1.0f);
  EXPECT_EQ(Sum(sum_values.data(), 0), 0.0f);
  std::vector<bf16> one = {V(3.5f)};
  // With one element the maximum is the element itself, so the chain is exp(0) = 1 times the
  // reciprocal of 1, and the result has to be exactly 1 in spite of the table.
  Softmax(one.data(), 1);
  EXPECT_EQ(one[0].Raw(), 0x3F80);
  std::vector<bf16> mean_in = {V(1.5f), V(-2.0f), V(7.0f)};
  std::vector<bf16> mean_out(3);
  // The mean runs over the last extent. With an extent of 1 the values have to pass through
  // unchanged.
  Mean(mean_out.data(), mean_in.data(), Nchw(1, 1, 3, 1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mean_out[i].Raw(), mean_in[i].Raw());
  // An empty last extent still writes every output: the sums receive nothing and give +0.
  std::vector<bf16> empty_out(2, V(5.0f));
  Mean(empty_out.data(), mean_in.data(), Nchw(1, 1, 2, 0));
  for (const bf16 v : empty_out) EXPECT_EQ(v.Raw(), 0x0000);
}

TEST(Reductions, SoftmaxIsExpTimesTheReciprocalOfTheSum) {
  std::vector<bf16> data = {V(1.0f), V(2.0f), V(0.5f)};
  // Softmax works in place, so the inputs are copied before the call for the reference.
  const std::vector<bf16> original = data;
  Softmax(data.data(), data.size());
  const bf16 m = V(2.0f);
  std::vector<bf16> e;
  // The maximum is subtracted first, so exp gets -1, 0 and -1.5 here. No argument is above 0,
  // which keeps exp from overflowing for large inputs.
  for (bf16 x : original) e.push_back(exp(x - m));
  // The sum is formed in fp32, rounded to bf16 once and inverted once; every element is then
  // multiplied by that one value. Dividing each element separately by the fp32 sum could round
  // differently.
  const bf16 r = inv(bf16(Sum(e.data(), e.size()), true));
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i].Raw(), (e[i] * r).Raw());
}

TEST(Reductions, MeanMultipliesByTheRoundedReciprocal) {
  // 1/3 is 1.3333 * 2^-2, and 0.3333 * 128 = 42.67 rounds to 43 = 0x2B, so the pattern is 0x3E80 +
  // 0x2B. The weight is 171/512, slightly above 1/3.
  EXPECT_EQ(bf16(static_cast<float>(1.0 / 3), true).Raw(), 0x3EAB);
  std::vector<bf16> in = {V(3.0f), V(6.0f), V(9.0f), V(1.0f), V(1.0f), V(1.0f)};
  std::vector<bf16> out(2);
  Mean(out.data(), in.data(), Nchw(1, 2, 1, 3));
  const bf16 recip = bf16::FromRaw(0x3EAB);
  for (int row = 0; row < 2; ++row) {
    const std::vector<bf16> weights(3, recip);
    float expected = 0.0f;
    // The mean is a dot product with that weight in every lane, rounded to bf16 at the end. The
    // second row gives 3 * 171/512 = 1.00195, which rounds back to 1.
    MatMul(&expected, in.data() + 3 * row, weights.data(), 1, 3, 1, 3, 1, 1, Padding{},
           Strides{1, 1});
    EXPECT_EQ(out[row].Raw(), bf16(expected, true).Raw());
  }
}

}  // namespace
}  // namespace nyra::brain_float
