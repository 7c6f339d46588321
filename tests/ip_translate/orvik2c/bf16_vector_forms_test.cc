// The whole-instruction vector forms of the bf16 models against their step forms (which run for
// traced instructions), word for word over the whole accumulator memory, on every instruction
// set the processor runs: shapes past 16 x 16, odd sizes, strides, windows past every edge,
// accumulating writes, and infinities, NaNs, sub-normals and signed zeros on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu_isa.h"
#include "brain_float/brain_float16.h"
#include "config/arch.h"
#include "ip_translate/orvik2c/bf16_mac_block.h"
#include "ip_translate/orvik2c/bf16_pixel_memo.h"
#include "ip_translate/orvik2c/make_weight_decompress.h"
#include "ip_translate/orvik2c/sim_bf16_act_execute.h"
#include "ip_translate/orvik2c/sim_bf16_conv_execute.h"
#include "sim_test_util.h"
#include "sparse/weight_compress.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

// Enabled with no files: the models take their traced (step) forms and nothing is written.
DumpTransaction StepLog() { return DumpTransaction(true, {}, "vector_forms", 0, 64, {}); }
DumpTransaction NoLog() { return DumpTransaction(false, {}, "vector_forms", 0, 0, {}); }

std::vector<cpu::Isa> RunnableIsas() {
  std::vector<cpu::Isa> isas;
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa <= cpu::ProcessorIsa()) isas.push_back(isa);
  }
  return isas;
}

// A bf16 pattern: mostly normal values whose products cancel and overflow the groups' shifts,
// with `special` (1 in n) +-inf, NaN, sub-normals and signed zeros. With `special` -1, tiny
// values (exponent fields 0 to 8: zeros and sub-normals among them), and for the weights
// (WeightPattern) large ones, so that a zero value's weight may be far larger than the products
// beside it in one group; with -3, tiny values against weights whose products all underflow.
uint16_t Pattern(std::mt19937& rng, int special) {
  if (special < 0) {
    const uint32_t field = special == -1 || special == -3 ? rng() % 9
                           : special == -4                ? 100 + rng() % 11
                                                          : 100 + rng() % 41;
    return static_cast<uint16_t>((rng() & 1) << 15 | field << 7 | (rng() & 0x7F));
  }
  if (special > 0 && rng() % special == 0) {
    static constexpr uint16_t kSpecial[] = {0x7F80, 0xFF80, 0x7FC1, 0xFF81, 0x0001,
                                            0x807F, 0x8000, 0x0000, 0x7F7F};
    return kSpecial[rng() % (sizeof(kSpecial) / sizeof(kSpecial[0]))];
  }
  return static_cast<uint16_t>((rng() & 1) << 15 | (112 + rng() % 30) << 7 | (rng() & 0x7F));
}
uint16_t WeightPattern(std::mt19937& rng, int special) {
  return Pattern(rng, special == -3 ? -4 : special < 0 ? -2 : special);
}

struct ConvCase {
  const char* name;
  uint32_t in_h, in_w, kernel, stride, pad;
  bool accumulate;
  // 1 in `special` operands is special (0: none; -1: tiny and large; -3: underflowing products).
  int special;
  int channels = 64;      // arch.channels
  bool declined = false;  // the vector form must refuse it and write nothing
  // Output channels from this one on have all-zero weights, and channel 1 those of channel 0
  // (the layout of a layer narrower than the lanes); 0: every channel its own weights.
  uint32_t zero_from = 0;
  // Input values from this one on have weights of zero exponent (their sign and fraction kept)
  // at every kernel position and output channel, as the channels past a layer's; -1: none. With
  // `nan_past`, one data word holds a NaN among them.
  int live = -1;
  bool nan_past = false;
  int left_pad = -1;        // the left padding, when not `pad`
  bool odd_sums = false;    // the accumulators hold -0, sub-normals, NaNs and infinities
  bool nan_weight = false;  // one weight of one output channel, at the first position, is a NaN
};

// Accumulator patterns the IP's fp32 adder changes when it adds +0 (-0, sub-normals, NaNs other
// than its own), and some it keeps.
constexpr uint32_t kOddSums[] = {0x80000000u, 0x00000001u, 0x807FFFFFu, 0x7FC00001u,
                                 0xFFC00000u, 0xFF800000u, 0x7F800000u, 0x00000000u,
                                 0x00800000u, 0x3F800000u, 0xFFFFFFFFu};

// Gives the weights of values `live` and above (lanes 2v and 2v + 1) zero exponents, keeping
// their sign and fraction bits, in every word of `weight`; with `nan_past`, a value past them of
// data word `nan_at` is a NaN.
void ZeroExponentsPast(int live, bool nan_past, size_t nan_at, WeightMemory& weight,
                       DataMemory& data, size_t lanes) {
  if (live < 0) return;
  for (size_t l = 2 * static_cast<size_t>(live); l + 1 < lanes; l += 2) {
    for (size_t a = 0; a < weight[l].size(); ++a) {
      weight[l][a] = static_cast<int8_t>(weight[l][a] & 0x7F);
      weight[l + 1][a] = static_cast<int8_t>(weight[l + 1][a] & ~0x7F);
    }
  }
  // Past the group after the live ones, which the kernel reads.
  const size_t nan_value = 4 * (static_cast<size_t>(live) / 4 + 1) + 1;
  if (nan_past && 2 * nan_value + 1 < lanes) {
    data[2 * nan_value][nan_at] = 0xC1;
    data[2 * nan_value + 1][nan_at] = 0x7F;
  }
}

uint32_t OutExtent(uint32_t in, uint32_t k, uint32_t s, uint32_t pad) {
  return s == 0 ? 3 : (in + 2 * pad - k) / s + 1;
}

class Bf16ConvPwVectorTest : public ::testing::TestWithParam<ConvCase> {
 protected:
  void SetUp() override {
    const ConvCase& p = GetParam();
    arch_.channels = p.channels;
    std::mt19937 rng(11);
    const auto lanes = static_cast<size_t>(p.channels);
    const size_t memory_lanes = std::max<size_t>(lanes, 64);
    weight_.assign(memory_lanes, std::vector<int8_t>(4096));
    data_.assign(memory_lanes, std::vector<uint8_t>(512));
    acc_.assign(memory_lanes, std::vector<int32_t>(480));
    for (size_t l = 0; l + 1 < lanes; l += 2) {
      for (size_t a = 0; a < data_[l].size(); ++a) {
        const uint16_t d = Pattern(rng, p.special);
        data_[l][a] = static_cast<uint8_t>(d);
        data_[l + 1][a] = static_cast<uint8_t>(d >> 8);
      }
      for (size_t a = 0; a < weight_[l].size(); ++a) {
        const uint16_t w = WeightPattern(rng, p.special);
        weight_[l][a] = static_cast<int8_t>(w & 0xFF);
        weight_[l + 1][a] = static_cast<int8_t>(w >> 8);
      }
    }
    if (p.zero_from > 0) {
      for (uint32_t tap = 0; tap < p.kernel * p.kernel; ++tap) {
        const size_t word = 17 + tap * lanes;
        for (size_t l = 0; l < lanes; ++l) {
          weight_[l][word + 1] = weight_[l][word];
          for (size_t oc = p.zero_from; oc < lanes; ++oc) weight_[l][word + oc] = 0;
        }
      }
    }
    ZeroExponentsPast(p.live, p.nan_past, 3 + 2 * (p.in_w + 1) + 1, weight_, data_, lanes);
    // What accumulating writes add to: any pattern, NaNs and infinities included.
    for (auto& lane : acc_) {
      for (int32_t& word : lane) word = static_cast<int32_t>(rng());
    }
    for (auto& lane : acc_) lane[7] = 0x7F800000;
    if (p.odd_sums) {
      constexpr size_t kOdd = std::size(kOddSums);
      for (size_t l = 0; l < acc_.size(); ++l) {
        for (size_t a = 0; a < acc_[l].size(); ++a) {
          acc_[l][a] = static_cast<int32_t>(kOddSums[(a + l) % kOdd]);
        }
      }
    }
    if (p.nan_weight) {
      // Value 2 of output channel 3's word at the first kernel position.
      weight_[4][17 + 3] = static_cast<int8_t>(0xC1);
      weight_[5][17 + 3] = static_cast<int8_t>(0x7F);
    }
    const uint32_t left = p.left_pad < 0 ? p.pad : static_cast<uint32_t>(p.left_pad);
    c_.bfloat = true;
    c_.input_addr = 3;
    c_.input_height = p.in_h;
    c_.input_width = p.in_w;
    c_.input_stride = p.in_w + 1;
    c_.kernel_height = c_.kernel_width = p.kernel;
    c_.y_stride = c_.x_stride = p.stride;
    c_.top_pad = p.pad;
    c_.left_pad = left;
    c_.output_height = OutExtent(p.in_h, p.kernel, p.stride, p.pad);
    c_.output_width = OutExtent(p.in_w, p.kernel, p.stride, left);
    c_.output_addr = 5;
    c_.weight_addr = 17;
    c_.accumulate = p.accumulate;
  }

  axo::Arch arch_ = testing::MainPreset();
  axo::Convolution c_;
  WeightMemory weight_;
  DataMemory data_;
  AccMemory acc_;
};

TEST_P(Bf16ConvPwVectorTest, EqualsTheStepForm) {
  const ConvCase& p = GetParam();
  ASSERT_LE(int64_t{c_.output_height} * c_.output_width + c_.output_addr, 480);
  AccMemory step = acc_;
  DumpTransaction log = StepLog();
  ExecuteBf16ConvPw(c_, log, weight_, data_, step, arch_);
  for (const cpu::Isa isa : RunnableIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    AccMemory vector = acc_;
    EXPECT_EQ(Bf16ConvPwVector(isa, c_, weight_, data_, vector, arch_), !p.declined);
    if (p.declined) {
      EXPECT_EQ(vector, acc_);
    } else {
      EXPECT_EQ(vector, step);
    }
  }
  // The untraced instruction, whichever form it takes.
  AccMemory untraced = acc_;
  DumpTransaction off = NoLog();
  ExecuteBf16ConvPw(c_, off, weight_, data_, untraced, arch_);
  EXPECT_EQ(untraced, step);
  if (!p.declined) {
    EXPECT_NE(step, acc_);
  }
}

const ConvCase kConvCases[] = {
    {"Pad1Over20x20", 20, 20, 3, 1, 1, false, 0},
    // Rows of more input words than the layout moves at a time, and not a multiple of sixteen.
    {"WideRows", 3, 150, 3, 1, 1, false, 0},
    {"Stride2Odd17x19", 17, 19, 3, 2, 1, false, 0},
    {"OneByOneStride2", 13, 13, 1, 2, 0, false, 0},
    {"SevenBySevenStride2Pad3", 19, 18, 7, 2, 3, false, 0},
    {"Accumulating5x4", 5, 4, 3, 1, 1, true, 0},
    {"WindowsPastEveryEdge", 4, 5, 3, 1, 2, false, 0},
    {"SpecialsAccumulating", 18, 21, 3, 1, 1, true, 6},
    {"SpecialsDense", 9, 9, 3, 1, 0, false, 2},
    {"TinyAndLarge", 20, 20, 3, 1, 1, false, -1},
    {"TinyAndLargeAccumulating", 12, 13, 3, 1, 1, true, -1},
    {"FortyLanes", 20, 17, 3, 1, 1, true, 9, 40},
    {"NarrowLayer", 19, 23, 3, 1, 1, false, 5, 64, false, 32},
    {"NarrowLayerAccumulating", 11, 9, 3, 1, 1, true, 5, 64, false, 32},
    {"FewDistinctLanes", 8, 9, 3, 2, 1, false, 7, 64, false, 3},
    {"OneDistinctLaneBeyondHalf", 9, 8, 1, 1, 0, false, 0, 64, false, 49},
    {"ZeroStride", 6, 6, 3, 0, 1, false, 0, 64, true},
    {"LanesNotWholeGroups", 6, 6, 3, 1, 1, false, 0, 60, true},
    {"WiderThanOneBlock", 6, 6, 1, 1, 0, false, 0, 128, true},
    // Values past the first groups with zero-exponent weights: the kernel reads the live groups
    // and one more, or every value where a NaN lies among the others.
    {"OneLiveGroup", 12, 11, 3, 1, 1, false, 0, 64, false, 0, 4},
    {"TwoLiveGroupsAccumulating", 9, 10, 3, 1, 1, true, 0, 64, false, 0, 8},
    {"LiveGroupsTinyAndLarge", 12, 13, 3, 1, 1, false, -1, 64, false, 0, 12},
    {"LiveGroupsOfANarrowLayer", 11, 9, 3, 2, 1, false, 0, 64, false, 32, 8},
    {"LiveGroupsWithANanPast", 12, 11, 3, 1, 1, false, 0, 64, false, 0, 4, true},
    {"NoLiveValue", 7, 8, 3, 1, 1, true, 0, 64, false, 0, 0},
    {"LastGroupLive", 8, 8, 1, 1, 0, false, 0, 64, false, 0, 31},
    // The kernel positions over the padding are left out where no weight is a NaN, and the
    // outputs whose last position lies there take the add of +0 that ends them: outputs with no
    // position inside the input, padding on one side only, onto accumulators whose patterns
    // that add changes, and tiny values whose sums underflow to -0 at the edges.
    {"OnlyPaddingOutputs", 4, 5, 3, 1, 3, false, 0},
    {"OnlyPaddingOutputsOntoOddSums", 4, 5, 3, 1, 3, true, 0, 64, false, 0, -1, false, -1, true},
    {"TopPaddingOnlyStride2", 17, 19, 3, 2, 1, false, 0, 64, false, 0, -1, false, 0},
    {"LeftPaddingOnlyLiveGroups", 12, 11, 3, 1, 0, true, 0, 64, false, 0, 8, false, 1, true},
    {"LeftPaddingOnlyNarrowLayer", 10, 12, 3, 2, 0, false, 0, 64, false, 32, -1, false, 1},
    {"TinySumsAtTheEdges", 12, 13, 3, 1, 1, false, -1},
    {"TinySumsAtTheEdgesOntoOddSums", 12, 13, 3, 1, 1, true, -1, 64, false, 0, -1, false, -1, true},
    {"SpecialDataAtTheEdgesOntoOddSums", 11, 12, 3, 1, 1, true, 3, 64, false, 0, -1, false, -1,
     true},
    // One input word: the middle outputs' one kernel position inside the input is their first
    // (tiny values, whose sums underflow to -0, end with the add of +0) or their last.
    {"OneInputWordTiny", 1, 1, 3, 1, 2, false, -1},
    {"OneInputWordUnderflowing", 1, 1, 3, 1, 2, false, -3},
    {"OneInputWordTinyOntoOddSums", 1, 1, 3, 1, 2, true, -1, 64, false, 0, -1, false, -1, true},
    {"UnderflowingAtTheEdges", 6, 7, 3, 1, 1, false, -3},
    // A NaN weight beside the padding: its kernel positions are computed as before (their NaN
    // mark, a tiny value, shows where the products underflow).
    {"NanWeightBesideThePaddingUnderflowing", 6, 7, 3, 1, 1, false, -3, 64, false, 0, -1, false, -1,
     false, true},
    {"NanWeightBesideThePadding", 10, 11, 3, 1, 1, false, 0, 64, false, 0, -1, false, -1, false,
     true},
    {"NanWeightBesideThePaddingAccumulating", 10, 11, 3, 1, 2, true, 0, 64, false, 0, -1, false, -1,
     true, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, Bf16ConvPwVectorTest, ::testing::ValuesIn(kConvCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A tile of a pixel-memo case: an input rectangle of one plane, read with its own padding,
// through weight set 0 or 1 (set 1 differs from set 0 in one word of one lane at one kernel
// position), written after the previous tile's outputs or, accumulating, onto them.
struct MemoTile {
  uint32_t plane, row, col, h, w, pad;
  uint32_t weight_set = 0;
  bool accumulate = false;
};

constexpr uint64_t kAnyHits = UINT64_MAX;

struct MemoCase {
  const char* name;
  uint32_t plane_h, plane_w, planes, kernel;
  std::vector<MemoTile> tiles;
  uint64_t hits;  // pixels the memo must find over the tiles in order
  int special = 0;
  int channels = 64;
  uint32_t zero_from = 0;  // as in ConvCase
  // The last plane is a copy of plane 0 with one word of one lane pair changed at its centre.
  bool changed_copy = false;
  bool constant = false;  // every plane holds one word everywhere
  size_t max_bytes = Bf16PixelMemo::kMaxBytes;
  uint32_t stride = 1;  // both strides of every tile
};

class Bf16PixelMemoTest : public ::testing::TestWithParam<MemoCase> {
 protected:
  static constexpr size_t kDataWords = 8192, kAccWords = 4096, kWeightWords = 4096;

  void SetUp() override {
    const MemoCase& p = GetParam();
    arch_.channels = p.channels;
    std::mt19937 rng(23);
    const auto lanes = static_cast<size_t>(p.channels);
    weight_.assign(64, std::vector<int8_t>(kWeightWords));
    data_.assign(64, std::vector<uint8_t>(kDataWords));
    acc_.assign(64, std::vector<int32_t>(kAccWords));
    const size_t plane_words = size_t{p.plane_h} * p.plane_w;
    ASSERT_LE(plane_words * p.planes, kDataWords);
    const uint16_t fill = Pattern(rng, 0);
    for (size_t l = 0; l + 1 < lanes; l += 2) {
      for (size_t a = 0; a < kDataWords; ++a) {
        const uint16_t d = p.constant ? fill : Pattern(rng, p.special);
        data_[l][a] = static_cast<uint8_t>(d);
        data_[l + 1][a] = static_cast<uint8_t>(d >> 8);
      }
      for (size_t a = 0; a < kWeightWords; ++a) {
        const uint16_t w = WeightPattern(rng, p.special);
        weight_[l][a] = static_cast<int8_t>(w & 0xFF);
        weight_[l + 1][a] = static_cast<int8_t>(w >> 8);
      }
    }
    const uint32_t taps = p.kernel * p.kernel;
    if (p.zero_from > 0) {
      for (uint32_t tap = 0; tap < taps; ++tap) {
        const size_t word = kWeightAddr + tap * lanes;
        for (size_t l = 0; l < lanes; ++l) {
          weight_[l][word + 1] = weight_[l][word];
          for (size_t oc = p.zero_from; oc < lanes; ++oc) weight_[l][word + oc] = 0;
        }
      }
    }
    // Weight set 1: set 0 with the low bit of value 3 of lane 5 changed at the last position.
    const size_t set1 = kWeightAddr + taps * lanes;
    ASSERT_LE(set1 + taps * lanes, kWeightWords);
    for (size_t l = 0; l < lanes; ++l) {
      for (size_t a = 0; a < taps * lanes; ++a) weight_[l][set1 + a] = weight_[l][kWeightAddr + a];
    }
    weight_[6][set1 + (taps - 1) * lanes + 5] ^= 1;
    if (p.changed_copy) {
      const size_t last = (p.planes - 1) * plane_words;
      for (size_t l = 0; l < lanes; ++l) {
        std::copy_n(data_[l].begin(), plane_words, data_[l].begin() + last);
      }
      data_[6][last + (p.plane_h / 2) * p.plane_w + p.plane_w / 2] ^= 1;
    }
    for (auto& lane : acc_) {
      for (int32_t& word : lane) word = static_cast<int32_t>(rng());
    }
    uint32_t out = 3;
    for (const MemoTile& t : p.tiles) {
      axo::Convolution c;
      c.bfloat = true;
      c.input_addr = static_cast<uint32_t>(t.plane * plane_words + t.row * p.plane_w + t.col);
      c.input_height = t.h;
      c.input_width = t.w;
      c.input_stride = p.plane_w;
      c.kernel_height = c.kernel_width = p.kernel;
      c.y_stride = c.x_stride = p.stride;
      c.top_pad = c.left_pad = t.pad;
      c.output_height = (t.h + 2 * t.pad - p.kernel) / p.stride + 1;
      c.output_width = (t.w + 2 * t.pad - p.kernel) / p.stride + 1;
      c.weight_addr = static_cast<uint32_t>(t.weight_set == 0 ? kWeightAddr : set1);
      c.accumulate = t.accumulate;
      if (t.accumulate && !convs_.empty()) out = convs_.back().output_addr;
      c.output_addr = out;
      out += c.output_height * c.output_width;
      // An adding tile of one kernel position computes its pixels without looking them up.
      if (!t.accumulate || p.kernel > 1) lookups_ += c.output_height * c.output_width;
      convs_.push_back(c);
    }
    ASSERT_LE(out, kAccWords);
  }

  static constexpr uint32_t kWeightAddr = 11;
  axo::Arch arch_ = testing::MainPreset();
  std::vector<axo::Convolution> convs_;
  uint64_t lookups_ = 0;
  WeightMemory weight_;
  DataMemory data_;
  AccMemory acc_;
};

// The tiles in order through one memo give, word for word over the whole accumulator memory,
// what the plain vector form and the step form give, on every instruction set; the memo finds
// exactly the pixels whose window and weight words were seen before (in an earlier tile or
// earlier in the same one), and after it is emptied a second pass finds as many as the first in
// the storage the first one grew; a third one after only its pixels are forgotten (as from one
// run of the simulator to the next) finds as many pixels again, and every instruction's weights
// where the memo had room for all of them, growing nothing, looking up only the pixels of the
// weight sets (weights and whether they add) whose pixels the second pass found; so does a
// fourth pass after the pixels are forgotten again (a fruitless set stays so).
TEST_P(Bf16PixelMemoTest, EqualsThePlainFormAndFindsOnlyEqualWords) {
  const MemoCase& p = GetParam();
  AccMemory step = acc_, plain = acc_;
  for (const axo::Convolution& c : convs_) {
    DumpTransaction log = StepLog();
    ExecuteBf16ConvPw(c, log, weight_, data_, step, arch_);
    ASSERT_TRUE(Bf16ConvPwVector(cpu::KernelIsa(), c, weight_, data_, plain, arch_));
  }
  ASSERT_EQ(plain, step);
  for (const cpu::Isa isa : RunnableIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    Bf16PixelMemo memo(p.max_bytes);
    size_t held[4] = {};
    // The pixels the second pass finds per weight set, and the lookups of the later passes.
    std::map<std::pair<uint32_t, bool>, uint64_t> found;
    uint64_t fruitful_lookups = 0;
    for (int pass = 0; pass < 4; ++pass) {
      SCOPED_TRACE(pass);
      AccMemory memoised = acc_;
      for (size_t i = 0; i < convs_.size(); ++i) {
        const uint64_t before = memo.hits();
        ASSERT_TRUE(Bf16ConvPwVector(isa, convs_[i], weight_, data_, memoised, arch_, &memo));
        if (pass == 1) {
          found[{p.tiles[i].weight_set, p.tiles[i].accumulate}] += memo.hits() - before;
        }
      }
      if (pass == 1) {
        for (size_t i = 0; i < convs_.size(); ++i) {
          const MemoTile& t = p.tiles[i];
          if (found[{t.weight_set, t.accumulate}] > 0 && (!t.accumulate || p.kernel > 1)) {
            fruitful_lookups += uint64_t{convs_[i].output_height} * convs_[i].output_width;
          }
        }
      }
      EXPECT_EQ(memoised, step);
      EXPECT_EQ(memo.lookups(), p.max_bytes == 0 ? 0 : pass < 2 ? lookups_ : fruitful_lookups);
      if (p.hits != kAnyHits) {
        EXPECT_EQ(memo.hits(), p.hits);
      }
      if (pass >= 2 && p.max_bytes == Bf16PixelMemo::kMaxBytes) {
        EXPECT_EQ(memo.weight_hits(), convs_.size());
      }
      EXPECT_LE(memo.bytes(), p.max_bytes);
      held[pass] = memo.bytes();
      if (pass == 1 || pass == 2) {
        const size_t weights = memo.weight_bytes();
        memo.ClearPixels();
        EXPECT_EQ(memo.lookups() + memo.hits() + memo.entries() + memo.weight_hits(), 0u);
        EXPECT_EQ(memo.weight_bytes(), weights);
      } else {
        memo.Clear();
        EXPECT_EQ(memo.lookups() + memo.hits() + memo.entries() + memo.weight_bytes(), 0u);
      }
    }
    // The later passes fill the storage the first one left, growing none of it.
    EXPECT_EQ(held[1], held[0]);
    EXPECT_EQ(held[2], held[0]);
    EXPECT_EQ(held[3], held[0]);
  }
  // The untraced instruction with the memo, as the simulator runs it.
  Bf16PixelMemo memo;
  AccMemory untraced = acc_;
  for (const axo::Convolution& c : convs_) {
    DumpTransaction off = NoLog();
    ExecuteBf16ConvPw(c, off, weight_, data_, untraced, arch_, &memo);
  }
  EXPECT_EQ(untraced, step);
  if (p.max_bytes == Bf16PixelMemo::kMaxBytes) {
    EXPECT_EQ(memo.hits(), p.hits);
  }
}

// Plane 0 of 26 x 26 whole (pad 1), then an inner tile without padding (every pixel found), then
// a padded tile at the bottom-right corner whose top row and left column read its own padding
// where the whole plane read words (5 x 7 of 6 x 8 found).
const std::vector<MemoTile> kOverlapping = {
    {0, 0, 0, 26, 26, 1}, {0, 5, 4, 12, 14, 0}, {0, 20, 18, 6, 8, 1}};

const MemoCase kMemoCases[] = {
    {"OverlappingTilesAbove16x16", 26, 26, 1, 3, kOverlapping, 120 + 35},
    {"OneWeightWordDiffers",
     20,
     20,
     1,
     3,
     {{0, 0, 0, 20, 20, 1}, {0, 0, 0, 20, 20, 1, 1}, {0, 0, 0, 20, 20, 1}},
     400},
    // The 9 pixels whose windows hold the changed word are not found.
    {"OneWindowWordDiffers",
     18,
     18,
     2,
     3,
     {{0, 0, 0, 18, 18, 1}, {1, 0, 0, 18, 18, 1}},
     324 - 9,
     0,
     64,
     0,
     true},
    // An accumulating tile is keyed by what its accumulators hold as well, apart from the plain
    // tiles: the plain tile after it finds all of the first one, and the accumulating tile after
    // that finds all of the first accumulating one, which added to the same words.
    {"AccumulatingKeysWhatItAddsTo",
     17,
     17,
     1,
     3,
     {{0, 0, 0, 17, 17, 1},
      {0, 0, 0, 17, 17, 1, 0, true},
      {0, 0, 0, 17, 17, 1},
      {0, 0, 0, 17, 17, 1, 0, true}},
     2 * 289},
    // The second accumulating tile adds the same windows to the sums the first one left: new
    // accumulator words, nothing found.
    {"AccumulatingTwiceOntoOneTile",
     17,
     17,
     1,
     3,
     {{0, 0, 0, 17, 17, 1}, {0, 0, 0, 17, 17, 1, 0, true}, {0, 0, 0, 17, 17, 1, 0, true}},
     0},
    // Overlapping plain tiles, each with an accumulating second half of other weights: the
    // accumulating halves find the pixels whose plain halves were found.
    {"AccumulatingOverlapping",
     26,
     26,
     1,
     3,
     {{0, 0, 0, 26, 26, 1},
      {0, 0, 0, 26, 26, 1, 1, true},
      {0, 5, 4, 12, 14, 0},
      {0, 5, 4, 12, 14, 0, 1, true},
      {0, 20, 18, 6, 8, 1},
      {0, 20, 18, 6, 8, 1, 1, true}},
     2 * (120 + 35),
     3},
    {"AccumulatingFirst", 9, 9, 1, 3, {{0, 0, 0, 9, 9, 1, 0, true}, {0, 0, 0, 9, 9, 1}}, 0},
    {"Batch2",
     19,
     21,
     2,
     3,
     {{0, 0, 0, 19, 21, 1}, {1, 0, 0, 19, 21, 1}, {0, 2, 3, 10, 9, 0}, {1, 2, 3, 10, 9, 0}},
     2 * 8 * 7},
    {"Columns1030", 3, 1032, 1, 3, {{0, 0, 0, 3, 1032, 0}, {0, 0, 990, 3, 42, 0}}, 40},
    // 18 x 18 inner windows alike, the 4 x 18 edge windows alike per edge, the 4 corners.
    {"RepeatsInsideOneTile", 20, 20, 1, 3, {{0, 0, 0, 20, 20, 1}}, 400 - 9, 0, 64, 0, false, true},
    {"Specials", 26, 26, 1, 3, kOverlapping, 120 + 35, 3},
    {"TinyAndLarge", 26, 26, 1, 3, kOverlapping, 120 + 35, -1},
    {"NarrowLayerSharedLanes", 26, 26, 1, 3, kOverlapping, 120 + 35, 5, 64, 32},
    {"FortyLanes", 26, 26, 1, 3, kOverlapping, 120 + 35, 0, 40},
    {"OneByOne", 13, 15, 1, 1, {{0, 0, 0, 13, 15, 0}, {0, 4, 4, 6, 9, 0}}, 54},
    // Tiles of one kernel position that add (to what the tile before them left) are computed
    // without the memo, every lane from its accumulators; the plain inner tile between them
    // finds its pixels.
    {"OneByOneAccumulating",
     13,
     15,
     1,
     1,
     {{0, 0, 0, 13, 15, 0},
      {0, 0, 0, 13, 15, 0, 1, true},
      {0, 4, 4, 6, 9, 0},
      {0, 4, 4, 6, 9, 0, 1, true}},
     54},
    {"FiveByFive", 21, 21, 1, 5, {{0, 0, 0, 21, 21, 2}, {0, 3, 3, 11, 12, 0}}, 7 * 8},
    // The second tile finds the pixels of its first 4 columns (windows inside the first tile's
    // columns) and computes the 18 x 10 rectangle right of them from the part of the window it
    // reads.
    {"MissedColumns", 20, 26, 1, 3, {{0, 0, 0, 20, 16, 0}, {0, 0, 10, 20, 16, 0}}, 18 * 4},
    // The second tile finds its first 4 output rows and computes the 8 x 14 below them; the
    // third, padded, finds its 18 x 4 inner pixels of columns 1 to 4, and the pixels it misses
    // (its edges and the columns right of them) are no rectangle.
    {"MissedRows",
     20,
     26,
     1,
     3,
     {{0, 0, 0, 12, 16, 0}, {0, 6, 0, 14, 16, 0}, {0, 0, 10, 20, 16, 1}},
     4 * 14 + 18 * 4},
    // Every pixel of the first tile, and of the tile of the other weights, is computed from the
    // window at the strides; the inner tile, on the whole plane's even rows and columns, finds
    // its 6 x 6 pixels, and the shifted one none (its windows start on odd columns).
    {"StrideTwo",
     26,
     26,
     1,
     3,
     {{0, 0, 0, 26, 26, 1}, {0, 5, 5, 13, 13, 0}, {0, 5, 6, 13, 13, 0}, {0, 0, 0, 26, 26, 1, 1}},
     36,
     0,
     64,
     0,
     false,
     false,
     Bf16PixelMemo::kMaxBytes,
     2},
    // At strides 2 the second tile finds its first 3 columns and computes the 6 x 3 rectangle
    // right of them, whose part of the window starts 6 input columns in.
    {"StrideTwoMissedColumns",
     26,
     26,
     1,
     3,
     {{0, 0, 0, 13, 13, 0}, {0, 0, 6, 13, 13, 0}},
     6 * 3,
     0,
     64,
     0,
     false,
     false,
     Bf16PixelMemo::kMaxBytes,
     2},
    // A memo that can hold nothing finds nothing and changes nothing; one that fills up on the
    // way keeps what it holds.
    {"NoRoom", 26, 26, 1, 3, kOverlapping, 0, 0, 64, 0, false, false, 0},
    {"FillsUp", 26, 26, 1, 3, kOverlapping, kAnyHits, 0, 64, 0, false, false, 160000},
};

INSTANTIATE_TEST_SUITE_P(Tiles, Bf16PixelMemoTest, ::testing::ValuesIn(kMemoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lanes whose weights all have zero exponents (the lanes past a layer's channels, here with +0,
// -0 and sub-normal patterns) take their values without the vector kernel: +0 unless a NaN of
// the data reaches them. Against the step form, word for word over the whole accumulator memory,
// with and without the memo, on every instruction set; the kept weights show whether the kernel
// left the lane out.
struct ZeroLaneCase {
  const char* name;
  uint32_t kernel, pad;
  uint32_t channels;  // output channels with weights of their own; the rest take `zero`
  std::vector<uint32_t> zero_inside;  // channels below `channels` with zero weights too
  std::vector<uint16_t> zero;         // the zero-exponent patterns the zero lanes cycle through
  std::vector<uint16_t> specials;     // data patterns, one in three words
  int nans;                           // NaN words at single positions of one lane pair
  uint32_t kernel_lanes;              // the lanes the kernel computes
  bool at_end = false;                // the input's last word is the data memory's last
  // Adding: the accumulators hold normal numbers and +0 alone but for one word in most lanes.
  bool one_special = false;
};

class Bf16ZeroLaneTest : public ::testing::TestWithParam<ZeroLaneCase> {
 protected:
  void SetUp() override {
    const ZeroLaneCase& p = GetParam();
    std::mt19937 rng(57);
    input_addr_ = p.at_end ? kDataWords - kSide * kSide : 9;
    weight_.assign(64, std::vector<int8_t>(2048));
    data_.assign(64, std::vector<uint8_t>(kDataWords));
    acc_.assign(64, std::vector<int32_t>(512));
    for (size_t l = 0; l < 64; l += 2) {
      for (size_t a = 0; a < data_[l].size(); ++a) {
        uint16_t d = Pattern(rng, 0);
        if (!p.specials.empty() && rng() % 3 == 0) d = p.specials[rng() % p.specials.size()];
        data_[l][a] = static_cast<uint8_t>(d);
        data_[l + 1][a] = static_cast<uint8_t>(d >> 8);
      }
    }
    for (int n = 0; n < p.nans; ++n) {
      const size_t pair = 2 * (rng() % 32), at = input_addr_ + rng() % (kSide * kSide);
      data_[pair][at] = 0xC1;
      data_[pair + 1][at] = n % 2 == 0 ? 0x7F : 0xFF;
    }
    const uint32_t taps = p.kernel * p.kernel;
    for (uint32_t tap = 0; tap < taps; ++tap) {
      for (uint32_t oc = 0; oc < 64; ++oc) {
        const bool zero = oc >= p.channels || std::find(p.zero_inside.begin(), p.zero_inside.end(),
                                                        oc) != p.zero_inside.end();
        for (uint32_t v = 0; v < 32; ++v) {
          // The zero lanes agree with each other at every position, value by value.
          const uint16_t w = zero ? p.zero[(tap * 32 + v) % p.zero.size()] : Pattern(rng, 0);
          weight_[2 * v][kWeightAddr + tap * 64 + oc] = static_cast<int8_t>(w & 0xFF);
          weight_[2 * v + 1][kWeightAddr + tap * 64 + oc] = static_cast<int8_t>(w >> 8);
        }
      }
    }
    for (auto& lane : acc_) {
      for (int32_t& word : lane) word = static_cast<int32_t>(rng());
    }
    c_.bfloat = true;
    c_.input_addr = input_addr_;
    c_.input_height = c_.input_width = kSide;
    c_.input_stride = kSide;
    c_.kernel_height = c_.kernel_width = p.kernel;
    c_.y_stride = c_.x_stride = 1;
    c_.top_pad = c_.left_pad = p.pad;
    c_.output_height = c_.output_width = kSide + 2 * p.pad - p.kernel + 1;
    c_.output_addr = 6;
    c_.weight_addr = kWeightAddr;
  }

  // The accumulators after the traced step form.
  AccMemory Step() {
    AccMemory step = acc_;
    DumpTransaction log = StepLog();
    ExecuteBf16ConvPw(c_, log, weight_, data_, step, arch_);
    return step;
  }

  static constexpr uint32_t kSide = 17, kDataWords = 512, kWeightAddr = 5;
  uint32_t input_addr_ = 0;
  axo::Arch arch_ = testing::MainPreset();
  axo::Convolution c_;
  WeightMemory weight_;
  DataMemory data_;
  AccMemory acc_;
};

TEST_P(Bf16ZeroLaneTest, EqualsTheStepForm) {
  const ZeroLaneCase& p = GetParam();
  const AccMemory step = Step();
  for (const cpu::Isa isa : RunnableIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    AccMemory plain = acc_;
    ASSERT_TRUE(Bf16ConvPwVector(isa, c_, weight_, data_, plain, arch_));
    EXPECT_EQ(plain, step);
    // Through the memo: computed, then found.
    Bf16PixelMemo memo;
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      AccMemory memoised = acc_;
      ASSERT_TRUE(Bf16ConvPwVector(isa, c_, weight_, data_, memoised, arch_, &memo));
      EXPECT_EQ(memoised, step);
    }
    EXPECT_EQ(memo.lookups(), 2u * c_.output_height * c_.output_width);
    EXPECT_EQ(memo.hits(), memo.lookups() / 2);
    const Bf16ConvWeights::Fields fields = {kWeightAddr,
                                            p.kernel,
                                            p.kernel,
                                            64,
                                            static_cast<uint64_t>(axo::PackMode::None),
                                            0,
                                            0,
                                            static_cast<uint64_t>(arch_.weight_decompress_groups),
                                            0};
    ASSERT_EQ(memo.WeightsFor(fields).size(), 1u);
    EXPECT_EQ(memo.WeightsFor(fields).front()->kernel_lanes, p.kernel_lanes);
  }
}

const ZeroLaneCase kZeroLaneCases[] = {
    {"FiniteData", 3, 1, 32, {}, {0x0000}, {}, 0, 32},
    {"InfinitiesSubnormalsSignedZeros",
     3,
     1,
     32,
     {},
     {0x0000},
     {0x7F80, 0xFF80, 0x0001, 0x807F, 0x8000, 0x0000},
     0,
     32},
    {"OneNaN", 3, 1, 32, {}, {0x0000}, {}, 1, 32},
    {"NaNsOfBothSigns", 3, 0, 32, {}, {0x0000}, {}, 6, 32},
    {"NaNsAmongSpecials", 3, 1, 32, {}, {0x0000}, {0x7F80, 0x7FC1, 0xFF81, 0x0001, 0x8000}, 0, 32},
    {"NegativeZeroAndSubnormalWeights",
     3,
     1,
     32,
     {},
     {0x8000, 0x0001, 0x807F, 0x0000},
     {0x7F80, 0x0001},
     2,
     32},
    {"ZeroChannelsInsideTheLayer", 3, 1, 20, {3, 11}, {0x0000}, {0x7F80}, 3, 18},
    {"OneByOne", 1, 0, 32, {}, {0x8000}, {0xFF80}, 4, 32},
    {"FiveByFiveFourLanesLeft", 5, 2, 4, {}, {0x0000}, {0x0001}, 2, 4},
    // Three lanes of their own and the zero lane: the kernel computes four either way.
    {"TooFewLanesToLeaveOut", 3, 1, 3, {}, {0x0000}, {}, 1, 4},
    {"EveryLaneZero", 3, 1, 0, {}, {0x0000}, {0x7F80}, 2, 4},
    // The last rows' words are laid out from fewer than sixteen addresses left in the memory.
    {"InputAtTheMemoryEnd", 3, 1, 32, {}, {0x0000}, {0x7F80}, 2, 32, true},
};

INSTANTIATE_TEST_SUITE_P(Weights, Bf16ZeroLaneTest, ::testing::ValuesIn(kZeroLaneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same lanes in a 1 x 1 convolution that adds to the accumulators (a stem's second part, a
// last layer of few channels): the kernel computes only the lanes with weights of their own
// (`kernel_lanes`, 0 when it computes every lane), and each zero lane takes the IP's sum of
// what it holds and +0, which moves sub-normals, -0 and NaN payloads. The accumulators hold one
// such pattern in three words, in every lane; or, `one_special`, normal numbers and +0 alone but
// for one word of such a pattern in most lanes, which is moved wherever it lies.
class Bf16AddingZeroLaneTest : public Bf16ZeroLaneTest {};

TEST_P(Bf16AddingZeroLaneTest, EqualsTheStepForm) {
  const ZeroLaneCase& p = GetParam();
  c_.accumulate = true;
  constexpr uint32_t kSpecials[] = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x7F800000,
                                    0xFF800000, 0x7FC00000, 0xFFC00001, 0x7F800001, 0x00800000,
                                    0x7F7FFFFF, 0xFF7FFFFF, 0x3F800000};
  std::mt19937 rng(61);
  const uint32_t pixels = c_.output_height * c_.output_width;
  for (uint32_t l = 0; l < 64; ++l) {
    for (int32_t& word : acc_[l]) {
      if (!p.one_special) {
        if (rng() % 3 == 0) word = static_cast<int32_t>(kSpecials[rng() % std::size(kSpecials)]);
        continue;
      }
      // Exponent fields 1 to 254, or +0.
      const uint32_t exponent = 1 + rng() % 254;
      word = rng() % 5 == 0 ? 0 : static_cast<int32_t>((rng() & 0x807FFFFF) | exponent << 23);
    }
    if (p.one_special && l % 16 < std::size(kSpecials)) {
      acc_[l][c_.output_addr + (l * 37 + 5) % pixels] = static_cast<int32_t>(kSpecials[l % 16]);
    }
  }
  const AccMemory step = Step();
  for (const cpu::Isa isa : RunnableIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    AccMemory plain = acc_;
    ASSERT_TRUE(Bf16ConvPwVector(isa, c_, weight_, data_, plain, arch_));
    EXPECT_EQ(plain, step);
    Bf16PixelMemo memo;
    AccMemory kept = acc_;
    ASSERT_TRUE(Bf16ConvPwVector(isa, c_, weight_, data_, kept, arch_, &memo));
    EXPECT_EQ(kept, step);
    const Bf16ConvWeights::Fields fields = {kWeightAddr,
                                            1,
                                            1,
                                            64,
                                            static_cast<uint64_t>(axo::PackMode::None),
                                            0,
                                            0,
                                            static_cast<uint64_t>(arch_.weight_decompress_groups),
                                            1};
    ASSERT_EQ(memo.WeightsFor(fields).size(), 1u);
    const Bf16ConvWeights& w = *memo.WeightsFor(fields).front();
    EXPECT_EQ(w.adding == nullptr ? 0u : w.adding->kernel_lanes, p.kernel_lanes);
    EXPECT_EQ(w.adding_lanes.size(), p.kernel_lanes);
  }
}

const ZeroLaneCase kAddingZeroLaneCases[] = {
    {"ThirtyTwoChannels", 1, 0, 32, {}, {0x0000}, {}, 0, 32},
    {"SixteenChannels", 1, 0, 16, {}, {0x0000}, {0x7F80, 0xFF80, 0x0001, 0x8000}, 0, 16},
    // A NaN of the data reaches the zero lanes: the kernel computes every lane.
    {"OneNaN", 1, 0, 16, {}, {0x0000}, {}, 1, 16},
    {"NegativeZeroAndSubnormalWeights", 1, 0, 20, {3, 11}, {0x8000, 0x0001, 0x807F}, {}, 0, 18},
    {"ThreeChannelsTakeFourLanes", 1, 0, 3, {}, {0x0000}, {0x0001}, 0, 4},
    {"EveryLaneZero", 1, 0, 0, {}, {0x0000}, {}, 0, 4},
    {"FortyEightChannelsSaveAVector", 1, 0, 48, {}, {0x0000}, {}, 0, 48},
    {"FortyNineChannelsSaveNone", 1, 0, 49, {}, {0x0000}, {}, 0, 0},
    {"InputAtTheMemoryEnd", 1, 0, 32, {}, {0x0000}, {0x7F80}, 0, 32, true},
    {"OneSpecialWordALane", 1, 0, 32, {}, {0x0000}, {}, 0, 32, false, true},
    {"OneSpecialWordALaneSixteenChannels", 1, 0, 16, {}, {0x0000}, {}, 0, 16, false, true},
};

INSTANTIATE_TEST_SUITE_P(Weights, Bf16AddingZeroLaneTest, ::testing::ValuesIn(kAddingZeroLaneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A load of an 8 x 8 tile of random bytes, then two untraced bf16 convolutions of it on one unit
// (the second over the inner 6 x 6 without padding, so that its 16 pixels are all found), run
// twice: every run starts from an empty memo, and counts what a traced run (the step form)
// counts and writes.
TEST(Bf16PixelMemoRuns, EveryRunStartsEmptyAndCountsTheCyclesOfTheStepForm) {
  const axo::Unit load_unit = testing::Ip(axo::Mod::LoadTile, 0);
  const axo::Unit conv_unit = testing::Ip(axo::Mod::Convolution, 0);
  const axo::Sema raw = testing::DataSema(load_unit, conv_unit);
  axo::LoadTile load = testing::Load(0, 16);
  load.incs[raw] = true;
  testing::SimProgram<> program;
  program.Add(load_unit, load);
  for (const uint32_t inner : {0u, 1u}) {
    axo::Convolution c;
    c.bfloat = true;
    c.input_addr = inner * 9;
    c.input_height = c.input_width = 8 - 2 * inner;
    c.input_stride = 8;
    c.kernel_height = c.kernel_width = 3;
    c.y_stride = c.x_stride = 1;
    c.top_pad = c.left_pad = 1 - inner;
    c.output_height = c.output_width = 8 - 4 * inner;
    c.output_addr = inner * 100;
    if (inner == 0) c.decs[raw] = true;
    program.Add(conv_unit, c);
  }
  std::mt19937 rng(3);
  const auto run = [&](AxoSimulator& sim) {
    sim.ResizeDataBuffer(1 << 14);
    for (int i = 0; i < (1 << 14); ++i) sim.DataBufferPtr()[i] = static_cast<uint8_t>(rng());
    program.GiveTo(sim);
    EXPECT_TRUE(sim.DoIt(0));
    return sim.GetElapsedLatency();
  };
  const test::TempDir dir;
  AxoSimulator traced(testing::MainPreset(), {}, {});
  traced.SetTraceTransactions(dir.path(), program.Records());
  const int traced_cycles = run(traced);
  EXPECT_EQ(traced.bf16_memo().lookups(), 0u);
  AxoSimulator sim(testing::MainPreset(), {}, {});
  std::vector<size_t> written;
  for (size_t a = 0; a < 64; ++a) written.push_back(a);
  for (size_t a = 100; a < 116; ++a) written.push_back(a);
  uint64_t first_hits = 0;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    rng.seed(3);
    EXPECT_EQ(run(sim), traced_cycles * (pass + 1));
    // The words the convolutions write (the others hold each simulator's power-up noise).
    int wrong = 0;
    for (size_t l = 0; l < traced.acc_mem().size(); ++l) {
      for (const size_t a : written) {
        if (sim.acc_mem()[l][a] != traced.acc_mem()[l][a] && ++wrong < 4) {
          ADD_FAILURE() << "lane " << l << ", word " << a << ": " << sim.acc_mem()[l][a] << " "
                        << traced.acc_mem()[l][a];
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(sim.bf16_memo().lookups(), 64u + 16u);
    // The inner tile's 16 pixels and those the load's repeated bytes make alike, as many in
    // the second run as in the first.
    EXPECT_GE(sim.bf16_memo().hits(), 16u);
    if (pass == 0) first_hits = sim.bf16_memo().hits();
    EXPECT_EQ(sim.bf16_memo().hits(), first_hits);
  }
}

// A bf16 activation run, untraced (channel by channel where it can) against the traced step
// form, over every data memory word: its form (the pattern selector and flags), its geometry
// and where its data input and outputs lie.
struct PipelineCase {
  const char* name;
  uint32_t selector;
  uint32_t height, width;
  uint32_t output_stride;         // 0: the width
  uint32_t input1_width;          // 0: the width
  std::vector<uint32_t> outputs;  // output addresses
  uint32_t input1_addr = 3000;
  bool bias = true;
  bool broadcast_acc = false, broadcast_data = false;
  bool ch_half = false, dconv = false;
  bool refused_form = false;  // a sign flip, which only the step form takes
  size_t bias_words = 32;
};

class Bf16PipelineByChannelTest : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(Bf16PipelineByChannelTest, EqualsTheStepForm) {
  using brain_float::bf16;
  const PipelineCase& p = GetParam();
  const axo::Arch arch = testing::MainPreset();
  std::mt19937 rng(17);
  AccMemory acc(64, std::vector<int32_t>(2600));
  for (auto& lane : acc) {
    for (int32_t& word : lane) {
      // fp32 patterns near the bf16 range, with specials.
      const uint32_t bits = rng() % 7 == 0 ? uint32_t{Pattern(rng, 1)} << 16
                                           : uint32_t{Pattern(rng, 0)} << 16 | (rng() & 0xFFFF);
      word = static_cast<int32_t>(bits);
    }
  }
  DataMemory data(64, std::vector<uint8_t>(6000));
  for (auto& lane : data) {
    for (uint8_t& byte : lane) byte = static_cast<uint8_t>(rng());
  }
  for (size_t l = 0; l + 1 < 64; l += 2) {
    for (size_t a = 0; a < 6000; ++a) {
      const uint16_t d = Pattern(rng, 9);
      data[l][a] = static_cast<uint8_t>(d);
      data[l + 1][a] = static_cast<uint8_t>(d >> 8);
    }
  }
  ActState state(arch);
  state.bf16_bias_enable = p.bias;
  for (size_t c = 0; c < p.bias_words; ++c) {
    state.bf16_bias.push_back(c == 5 ? 0x7F800001u : uint32_t{Pattern(rng, 0)} << 16 | rng() % 3);
  }
  state.lut_scale = bf16::FromRaw(0x3F80);
  state.lut_zero_point = bf16::FromRaw(0x4080);
  for (int i = 0; i < 8; ++i) {
    state.lut_slope.push_back(bf16::FromRaw(static_cast<uint16_t>(0x3E00 + 0x40 * i)));
    state.lut_intercept.push_back(bf16::FromRaw(static_cast<uint16_t>(0x3F00 - 0x10 * i)));
  }
  axo::RunPipelineBf16 r;
  r.pattern_selector = p.selector;
  r.input0_addr = 7;
  r.input0_height = p.height;
  r.input0_width = p.width;
  r.input1_addr = p.input1_addr;
  r.input1_width = p.input1_width != 0 ? p.input1_width : p.width;
  r.output_addr = p.outputs;
  r.output_stride = p.output_stride != 0 ? p.output_stride : p.width;
  r.broadcast_acc_mem = p.broadcast_acc;
  r.broadcast_data_mem = p.broadcast_data;
  r.ch_half = p.ch_half;
  r.ch_sel_dconv = p.dconv;
  r.flip1_sign = p.refused_form;
  const auto run = [&](bool traced, DataMemory& mem, cpu::Isa isa) -> std::string {
    DumpTransaction log = traced ? StepLog() : NoLog();
    try {
      ExecuteBf16RunPipeline(r, log, state, acc, mem, {}, debug::Location{}, {}, 64, isa);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  DataMemory step = data;
  const std::string step_error = run(true, step, cpu::Isa::kGeneric);
  EXPECT_NE(step, data);
  for (const cpu::Isa isa : RunnableIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    DataMemory fast = data;
    EXPECT_EQ(run(false, fast, isa), step_error);
    EXPECT_EQ(fast, step);
  }
}

const PipelineCase kPipelineCases[] = {
    {"BiasOnly", 1, 9, 23, 0, 0, {100}},
    {"NoBias", 1, 4, 30, 0, 0, {100}, 3000, false},
    {"BiasThroughTable", 3, 12, 20, 0, 0, {200}},
    {"ResidualThroughTable", 7, 11, 17, 0, 0, {100}},
    {"ResidualNoTable", 5, 11, 17, 0, 0, {100}},
    {"Columns1030", 7, 2, 1030, 0, 0, {0}},
    // The outputs over the data input, position for position.
    {"ResidualInPlace", 7, 10, 19, 24, 24, {3000}},
    // The writes reach data inputs read later: only the step form's order gives them.
    {"ResidualShiftedOntoItself", 7, 10, 19, 0, 0, {3001}},
    {"ResidualRowsOntoItself", 7, 10, 19, 19, 18, {3000}},
    {"TwoOutputsOverlapping", 7, 6, 21, 0, 0, {100, 110}},
    {"OutputRowsOverlapping", 3, 6, 21, 13, 0, {100}},
    {"BroadcastAccumulator", 7, 5, 9, 0, 0, {100}, 3000, true, true},
    {"BroadcastData", 7, 5, 9, 0, 0, {100}, 3000, true, false, true},
    {"BroadcastDataUnderTheWrites", 7, 5, 9, 0, 0, {2990}, 3000, true, false, true},
    {"UpperHalf", 3, 7, 7, 0, 0, {100}, 3000, true, false, false, true},
    {"DepthwiseLanes", 7, 7, 7, 0, 0, {100}, 3000, true, false, false, false, true},
    {"SignFlip", 7, 7, 7, 0, 0, {100}, 3000, true, false, false, false, false, true},
    // Too few bias words: the step form writes up to its error.
    {"ShortBias", 7, 7, 7, 0, 0, {100}, 3000, true, false, false, false, false, false, 20},
    {"OutputPastTheMemory", 1, 3, 40, 0, 0, {5900}},
    // Rows shorter than a vector written one by one at a stride, as the fused tiles do.
    {"ShortRowsAtAStride", 7, 19, 19, 56, 21, {100}, 3000 - 1},
    {"RowsOfEight", 3, 9, 8, 13, 0, {100}},
};

INSTANTIATE_TEST_SUITE_P(Forms, Bf16PipelineByChannelTest, ::testing::ValuesIn(kPipelineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The activation's table approximation is remembered per input pattern for as long as the
// unit holds the same table: a new table, even one differing in one bit of one segment, gives
// its own values from its first run on.
TEST(Bf16PipelineApproximation, FollowsEveryTableTheUnitLoads) {
  using brain_float::bf16;
  const axo::Arch arch = testing::MainPreset();
  ActState state(arch);
  constexpr uint32_t kPositions = 40;
  AccMemory acc(64, std::vector<int32_t>(kPositions));
  std::mt19937 rng(5);
  for (auto& lane : acc) {
    // Repeated values, so that later elements find earlier ones' results.
    for (int32_t& word : lane) word = static_cast<int32_t>(ToBinary(0.25f * (rng() % 33) - 4.0f));
  }
  axo::RunPipelineBf16 p;
  p.pattern_selector = 1 | 2;  // input 0 from the accumulator through the approximation
  p.output_addr = {0};
  p.input0_height = 1;
  p.input0_width = kPositions;
  p.input1_width = kPositions;
  p.output_stride = kPositions;
  const auto table = [&](uint16_t intercept3) {
    state.lut_scale = bf16::FromRaw(0x3F80);       // 1
    state.lut_zero_point = bf16::FromRaw(0x4080);  // 4
    state.lut_slope.clear();
    state.lut_intercept.clear();
    for (int i = 0; i < 8; ++i) {
      state.lut_slope.push_back(bf16::FromRaw(static_cast<uint16_t>(0x3E00 + 0x40 * i)));
      state.lut_intercept.push_back(bf16::FromRaw(i == 3 ? intercept3 : 0x3F00));
    }
  };
  for (const uint16_t intercept3 : {uint16_t{0x3F00}, uint16_t{0x3F01}, uint16_t{0x3F00}}) {
    SCOPED_TRACE(intercept3);
    table(intercept3);
    DataMemory data(64, std::vector<uint8_t>(kPositions, 0xAB));
    DumpTransaction off = NoLog();
    ExecuteBf16RunPipeline(p, off, state, acc, data, {}, debug::Location{}, {}, 64);
    int wrong = 0;
    for (uint32_t c = 0; c < 32; ++c) {
      for (uint32_t w = 0; w < kPositions; ++w) {
        const bf16 x(ToFloat(static_cast<uint32_t>(acc[c][w])), true);
        const uint16_t want = LutApprox(x, state).Raw();
        const auto got = static_cast<uint16_t>(data[2 * c + 1][w] << 8 | data[2 * c][w]);
        if (got != want && ++wrong < 4) ADD_FAILURE() << c << ", " << w << ": " << got;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// The small-channel convolution's vector form against its step form: each tap reads its own
// slice of data_row_merge lanes at its own input position.
struct SmallChCase {
  const char* name;
  uint32_t in_h, in_w, kernel_w, stride, pad;
  bool accumulate;
  int special;  // as in ConvCase
  int channels = 64;
  int merge = 8;  // arch.data_row_merge
  bool declined = false;
  int live = -1;  // as in ConvCase: the values (taps' values) from it on have zero exponents
  bool nan_past = false;
};

// Runs the small-channel step form (traced) on `step`, once the instruction's input and output
// blocks are seen to lie within the `words` addresses of the memories.
void SmallChStep(const axo::Convolution& c, WeightMemory& weight, DataMemory& data,
                 const axo::Arch& arch, size_t words, AccMemory& step) {
  const auto most = static_cast<int64_t>(words);
  ASSERT_LE(int64_t{c.output_height} * c.output_width + c.output_addr, most);
  ASSERT_LE(int64_t{c.input_height} * c.input_stride + c.input_addr, most);
  DumpTransaction log = StepLog();
  ExecuteBf16ConvSmallCh(c, log, weight, data, step, arch);
}

class Bf16SmallChVectorTest : public ::testing::TestWithParam<SmallChCase> {
 protected:
  static constexpr size_t kWords = 2048;

  void SetUp() override {
    const SmallChCase& p = GetParam();
    arch_.channels = p.channels;
    arch_.data_row_merge = p.merge;
    std::mt19937 rng(31);
    const auto lanes = static_cast<size_t>(p.channels);
    weight_.assign(64, std::vector<int8_t>(kWords));
    data_.assign(64, std::vector<uint8_t>(kWords));
    acc_.assign(64, std::vector<int32_t>(kWords));
    for (size_t l = 0; l + 1 < lanes; l += 2) {
      for (size_t a = 0; a < kWords; ++a) {
        const uint16_t d = Pattern(rng, p.special);
        data_[l][a] = static_cast<uint8_t>(d);
        data_[l + 1][a] = static_cast<uint8_t>(d >> 8);
        const uint16_t w = WeightPattern(rng, p.special);
        weight_[l][a] = static_cast<int8_t>(w & 0xFF);
        weight_[l + 1][a] = static_cast<int8_t>(w >> 8);
      }
    }
    for (auto& lane : acc_) {
      for (int32_t& word : lane) word = static_cast<int32_t>(rng());
    }
    for (auto& lane : acc_) lane[9] = 0x7F800000;
    ZeroExponentsPast(p.live, p.nan_past, 3 + (p.in_w + 1) + 1, weight_, data_, lanes);
    const uint32_t taps = static_cast<uint32_t>(p.channels / p.merge);
    const uint32_t kernel_h = (taps + p.kernel_w - 1) / p.kernel_w;
    c_.bfloat = true;
    c_.is_small = true;
    c_.input_addr = 3;
    c_.input_height = p.in_h;
    c_.input_width = p.in_w;
    c_.input_stride = p.in_w + 1;
    c_.kernel_height = kernel_h;
    c_.kernel_width = p.kernel_w;
    c_.y_stride = c_.x_stride = p.stride;
    c_.top_pad = c_.left_pad = p.pad;
    c_.output_height = (p.in_h + 2 * p.pad - kernel_h) / p.stride + 1;
    c_.output_width = (p.in_w + 2 * p.pad - p.kernel_w) / p.stride + 1;
    c_.output_addr = 5;
    c_.weight_addr = 21;
    c_.accumulate = p.accumulate;
  }

  axo::Arch arch_ = testing::MainPreset();
  axo::Convolution c_;
  WeightMemory weight_;
  DataMemory data_;
  AccMemory acc_;
};

TEST_P(Bf16SmallChVectorTest, EqualsTheStepForm) {
  const SmallChCase& p = GetParam();
  AccMemory step = acc_;
  ASSERT_NO_FATAL_FAILURE(SmallChStep(c_, weight_, data_, arch_, kWords, step));
  for (const cpu::Isa isa : RunnableIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    AccMemory vector = acc_;
    EXPECT_EQ(Bf16ConvSmallChVector(isa, c_, weight_, data_, vector, arch_), !p.declined);
    EXPECT_EQ(vector, p.declined ? acc_ : step);
  }
  AccMemory untraced = acc_;
  DumpTransaction off = NoLog();
  ExecuteBf16ConvSmallCh(c_, off, weight_, data_, untraced, arch_);
  EXPECT_EQ(untraced, step);
  EXPECT_NE(step, acc_);
}

// Through a memo, the composed words' pixels are keyed as a 1x1 convolution's: the first run
// finds only the repeated words, the second finds every pixel, and a change of one data word
// makes the pixels that read it computed again; each equals the step form on its memory. An
// adding pass, a 1x1 convolution that adds, computes its pixels without looking them up (its
// weights are kept and found again).
TEST_P(Bf16SmallChVectorTest, ThroughTheMemoFindsOnlyEqualWords) {
  const SmallChCase& p = GetParam();
  if (p.declined) {
    // Declined before the memo is asked: nothing written, nothing looked up or kept.
    Bf16PixelMemo memo;
    AccMemory vector = acc_;
    EXPECT_FALSE(Bf16ConvSmallChVector(cpu::KernelIsa(), c_, weight_, data_, vector, arch_, &memo));
    EXPECT_EQ(vector, acc_);
    EXPECT_EQ(memo.lookups() + memo.entries() + memo.bytes(), 0u);
    return;
  }
  const uint64_t pixels = uint64_t{c_.output_height} * c_.output_width;
  DataMemory changed = data_;
  // Every value's sign at input (0, 1), so whichever tap reads it reads another word.
  for (int l = 1; l < p.channels; l += 2) changed[l][c_.input_addr + 1] ^= 0x80;
  AccMemory step = acc_, changed_step = acc_;
  DumpTransaction log = StepLog();
  ExecuteBf16ConvSmallCh(c_, log, weight_, data_, step, arch_);
  ExecuteBf16ConvSmallCh(c_, log, weight_, changed, changed_step, arch_);
  for (const cpu::Isa isa : RunnableIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    Bf16PixelMemo memo;
    AccMemory first = acc_, again = acc_, after_change = acc_;
    ASSERT_TRUE(Bf16ConvSmallChVector(isa, c_, weight_, data_, first, arch_, &memo));
    EXPECT_EQ(first, step);
    if (p.accumulate) {
      ASSERT_TRUE(Bf16ConvSmallChVector(isa, c_, weight_, data_, again, arch_, &memo));
      EXPECT_EQ(again, step);
      ASSERT_TRUE(Bf16ConvSmallChVector(isa, c_, weight_, changed, after_change, arch_, &memo));
      EXPECT_EQ(after_change, changed_step);
      EXPECT_EQ(memo.lookups() + memo.entries(), 0u);
      EXPECT_EQ(memo.weight_hits(), 2u);
      continue;
    }
    EXPECT_EQ(memo.lookups(), pixels);
    EXPECT_EQ(memo.hits(), pixels - memo.entries());
    const uint64_t hits = memo.hits();
    ASSERT_TRUE(Bf16ConvSmallChVector(isa, c_, weight_, data_, again, arch_, &memo));
    EXPECT_EQ(again, step);
    EXPECT_EQ(memo.hits(), hits + pixels);
    ASSERT_TRUE(Bf16ConvSmallChVector(isa, c_, weight_, changed, after_change, arch_, &memo));
    EXPECT_EQ(after_change, changed_step);
    EXPECT_LT(memo.hits(), hits + 2 * pixels);
  }
  // The untraced instruction with the memo, as the simulator runs it.
  Bf16PixelMemo memo;
  for (int pass = 0; pass < 2; ++pass) {
    AccMemory untraced = acc_;
    DumpTransaction off = NoLog();
    ExecuteBf16ConvSmallCh(c_, off, weight_, data_, untraced, arch_, &memo);
    EXPECT_EQ(untraced, step);
  }
  if (p.accumulate) {
    EXPECT_EQ(memo.lookups(), 0u);
  } else {
    EXPECT_GE(memo.hits(), pixels);
  }
}

const SmallChCase kSmallChCases[] = {
    {"EightTapsPad1Over20x20", 20, 20, 3, 1, 1, false, 0},
    {"Stride2Odd17x19", 17, 19, 3, 2, 1, false, 0},
    {"Accumulating9x11", 9, 11, 3, 1, 1, true, 0},
    {"SpecialsAccumulating", 18, 21, 3, 1, 1, true, 4},
    {"SpecialsDense", 9, 9, 3, 1, 0, false, 2},
    {"TinyAndLarge", 20, 20, 3, 1, 1, false, -1},
    {"TinyAndLargeAccumulating", 12, 13, 3, 1, 1, true, -1},
    {"WindowsPastEveryEdge", 3, 4, 3, 1, 3, false, 0},
    {"Columns1030", 1, 1030, 3, 1, 1, false, 7},
    {"Merge16TwoWide", 13, 12, 2, 1, 1, false, 5, 64, 16},
    {"Merge32", 7, 9, 1, 1, 0, true, 5, 64, 32},
    // Sixteen lanes convert with other widths.
    {"SixteenLanes", 10, 10, 2, 1, 1, true, 5, 16, 8, true},
    {"FortyLanes", 10, 10, 3, 2, 1, false, 5, 40, 8},
    {"MergeNotWholeGroups", 6, 6, 3, 1, 1, false, 0, 64, 4, true},
    {"MergeNotDividingTheLanes", 6, 6, 3, 1, 1, false, 0, 64, 24, true},
    {"LanesNotWholeGroups", 6, 6, 3, 1, 1, false, 0, 60, 12, true},
    // The pass of a kernel's last tap: the weights of the other taps' values have zero exponents.
    {"OneLiveTap", 14, 13, 3, 1, 1, true, 0, 64, 8, false, 4},
    {"OneLiveTapTinyAndLarge", 14, 13, 3, 1, 1, false, -1, 64, 8, false, 4},
    {"ThreeLiveTaps", 11, 12, 3, 2, 1, false, 0, 64, 8, false, 12},
    {"OneLiveTapWithANanPast", 14, 13, 3, 1, 1, true, 0, 64, 8, false, 4, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, Bf16SmallChVectorTest, ::testing::ValuesIn(kSmallChCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The small-channel convolution of an input that a duplicating tile load left in memory (every
// tap's eight lanes repeat the first eight) against its step form: an instruction runs on the
// interpreter's small-channel kernel, one sub-kernel of the kernel rows that reach its last tap
// with a nonzero weight, and so leaves a memo untouched (an adding one then adds each value to
// its accumulator word); the others take the composed words. The layer's channels may be fewer than
// the lanes (zero weights from an output channel on), with a NaN in the input or not; an adding
// instruction's accumulators may hold zeros of both signs, subnormals, infinities and NaNs.
struct DuplicatedCase {
  const char* name;
  uint32_t in_h, in_w, kernel_w, stride, pad;
  uint32_t live_taps;  // taps with weights; the others' weight lanes hold zero bytes
  bool on_kernel;      // the interpreter's kernel computes it
  int special = 0;     // as in ConvCase
  bool accumulate = false;
  uint32_t zero_from = 64;        // output channels from this one on have zero weights
  bool nan = false;               // one input value is a NaN
  bool three = false;             // the fourth channel is zero in data and weights
  bool contiguous = false;        // input rows without a gap between them
  bool one_lane_differs = false;  // one byte of a later tap's lanes breaks the repetition
  bool infinity = false;          // one input value is +inf
  bool special_acc = false;       // one accumulator word in three is a zero, subnormal, inf or NaN
};

class Bf16SmallChDuplicatedTest : public ::testing::TestWithParam<DuplicatedCase> {
 protected:
  static constexpr size_t kWords = 2048;
  static constexpr uint32_t kLanes = 64, kMerge = 8;

  void SetUp() override {
    const DuplicatedCase& p = GetParam();
    arch_.channels = kLanes;
    arch_.data_row_merge = kMerge;
    std::mt19937 rng(47);
    weight_.assign(kLanes, std::vector<int8_t>(kWords));
    data_.assign(kLanes, std::vector<uint8_t>(kWords));
    acc_.assign(kLanes, std::vector<int32_t>(kWords));
    const uint32_t channels = p.three ? 3 : 4;
    for (size_t a = 0; a < kWords; ++a) {
      for (uint32_t k = 0; k < channels; ++k) {
        const uint16_t d = Pattern(rng, p.special);
        for (uint32_t t = 0; t < kLanes / kMerge; ++t) {
          data_[t * kMerge + 2 * k][a] = static_cast<uint8_t>(d);
          data_[t * kMerge + 2 * k + 1][a] = static_cast<uint8_t>(d >> 8);
        }
      }
      for (uint32_t l = 0; l < p.live_taps * kMerge; ++l) {
        if (p.three && l % kMerge >= 6) continue;
        weight_[l][a] = static_cast<int8_t>(rng());
      }
    }
    // Readable weights: whole patterns, and zero bytes for the channels past the layer's.
    for (uint32_t l = 0; l + 1 < kLanes; l += 2) {
      for (size_t a = 0; a < kWords; ++a) {
        if (weight_[l][a] == 0 && weight_[l + 1][a] == 0) continue;
        const uint16_t w = WeightPattern(rng, p.special);
        weight_[l][a] = static_cast<int8_t>(w & 0xFF);
        weight_[l + 1][a] = static_cast<int8_t>(w >> 8);
      }
    }
    for (uint32_t l = 0; l < kLanes; ++l) {
      for (uint32_t oc = p.zero_from; oc < kLanes; ++oc) weight_[l][kWeightAddr + oc] = 0;
    }
    for (auto& lane : acc_) {
      for (int32_t& word : lane) word = static_cast<int32_t>(rng());
    }
    if (p.special_acc) {
      const uint32_t kSpecial[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu,
                                   0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFF812345u};
      for (auto& lane : acc_) {
        for (size_t a = 0; a < kWords; a += 3) {
          lane[a] = static_cast<int32_t>(kSpecial[rng() % std::size(kSpecial)]);
        }
      }
    }
    const uint32_t rows = std::max<uint32_t>((p.live_taps + p.kernel_w - 1) / p.kernel_w, 1);
    c_.bfloat = true;
    c_.is_small = true;
    c_.input_addr = 3;
    c_.input_height = p.in_h;
    c_.input_width = p.in_w;
    c_.input_stride = p.contiguous ? p.in_w : p.in_w + 1;
    c_.kernel_height = rows;
    c_.kernel_width = p.kernel_w;
    c_.y_stride = c_.x_stride = p.stride;
    c_.top_pad = c_.left_pad = p.pad;
    c_.output_height = (p.in_h + 2 * p.pad - rows) / p.stride + 1;
    c_.output_width = (p.in_w + 2 * p.pad - p.kernel_w) / p.stride + 1;
    c_.output_addr = 5;
    c_.weight_addr = kWeightAddr;
    c_.accumulate = p.accumulate;
    // Inside the input block, at row 1, column 1.
    const size_t inside = c_.input_addr + c_.input_stride + 1;
    if (p.nan) {
      for (uint32_t t = 0; t < kLanes / kMerge; ++t) {
        data_[t * kMerge + 2][inside] = 0xC1;
        data_[t * kMerge + 3][inside] = 0x7F;
      }
    }
    if (p.one_lane_differs) data_[5 * kMerge + 1][inside] ^= 0x01;
    if (p.infinity) {
      for (uint32_t t = 0; t < kLanes / kMerge; ++t) {
        data_[t * kMerge][inside] = 0x80;
        data_[t * kMerge + 1][inside] = 0x7F;
      }
    }
  }

  static constexpr uint32_t kWeightAddr = 21;
  axo::Arch arch_ = testing::MainPreset();
  axo::Convolution c_;
  WeightMemory weight_;
  DataMemory data_;
  AccMemory acc_;
};

TEST_P(Bf16SmallChDuplicatedTest, EqualsTheStepForm) {
  const DuplicatedCase& p = GetParam();
  AccMemory step = acc_;
  ASSERT_NO_FATAL_FAILURE(SmallChStep(c_, weight_, data_, arch_, kWords, step));
  const uint64_t pixels = uint64_t{c_.output_height} * c_.output_width;
  for (const cpu::Isa isa : RunnableIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    AccMemory plain = acc_, memoised = acc_;
    ASSERT_TRUE(Bf16ConvSmallChVector(isa, c_, weight_, data_, plain, arch_));
    EXPECT_EQ(plain, step);
    Bf16PixelMemo memo;
    ASSERT_TRUE(Bf16ConvSmallChVector(isa, c_, weight_, data_, memoised, arch_, &memo));
    EXPECT_EQ(memoised, step);
    EXPECT_EQ(memo.lookups(), p.on_kernel || p.accumulate ? 0u : pixels);
    EXPECT_EQ(memo.bytes() == 0, p.on_kernel);
  }
  AccMemory untraced = acc_;
  DumpTransaction off = NoLog();
  ExecuteBf16ConvSmallCh(c_, off, weight_, data_, untraced, arch_);
  EXPECT_EQ(untraced, step);
  EXPECT_NE(step, acc_);
}

const DuplicatedCase kDuplicatedCases[] = {
    // The first layer's 3x3 kernel: its top two rows, then its last row alone.
    {"TwoRowsOfThree", 21, 20, 3, 1, 1, 6, true, 0, false, 32, false, true},
    {"LastRowOfThree", 19, 22, 3, 1, 0, 3, true, 0, false, 32, false, true},
    {"LastRowOfThreeAdding", 19, 22, 3, 1, 0, 3, true, 0, true, 32, false, true},
    {"LastRowOfThreeAddingToSpecials", 19, 22, 3, 1, 0, 3, true, 0, true, 32, false, true, false,
     false, false, true},
    {"LastRowOfThreeAddingWithANan", 19, 22, 3, 1, 0, 3, true, 0, true, 32, true, true, false,
     false, false, true},
    {"LastRowOfThreeAddingWithAnInfinity", 19, 22, 3, 1, 0, 3, true, 0, true, 32, false, true,
     false, false, true, true},
    {"AddingSpecialsEveryLane", 12, 13, 3, 1, 1, 6, true, 4, true, 64, false, false, false, false,
     false, true},
    {"AddingStride2Contiguous", 17, 19, 3, 2, 1, 6, true, 0, true, 64, false, false, true},
    {"AddingNoLiveTap", 7, 9, 3, 1, 1, 0, true, 0, true, 64, false, false, false, false, false,
     true},
    {"AddingNarrowLayerSpecials", 14, 13, 3, 1, 1, 6, true, 3, true, 5, false, false, false, false,
     false, true},
    {"AddingEightTapsOfThree", 11, 12, 3, 1, 1, 8, false, 0, true},
    {"AddingOneLaneDiffers", 12, 13, 3, 1, 1, 6, false, 0, true, 64, false, false, false, true},
    {"AddingOneLaneDiffersContiguous", 12, 13, 3, 1, 1, 6, false, 0, true, 64, false, false, true,
     true},
    {"AddingWindowsPastEveryEdge", 3, 4, 3, 1, 3, 6, true, 0, true},
    {"AddingEightTapsInOneRowStride2", 6, 21, 8, 2, 2, 8, true, 0, true},
    {"AddingEightTapsOneWide", 13, 6, 1, 1, 0, 8, true, 0, true},
    {"AddingTinyAndLargeToSpecials", 20, 20, 3, 1, 1, 6, true, -1, true, 64, false, false, false,
     false, false, true},
    {"AddingSpecialsDenseNarrowLayer", 9, 9, 3, 1, 0, 6, true, 2, true, 20, false, false, false,
     false, false, true},
    {"FourChannelsEveryLane", 12, 13, 3, 1, 1, 6, true},
    {"Contiguous", 9, 11, 3, 1, 1, 6, true, 0, false, 64, false, false, true},
    {"Stride2", 17, 19, 3, 2, 1, 6, true},
    {"WindowsPastEveryEdge", 3, 4, 3, 1, 3, 6, true},
    {"EightTapsTwoWide", 13, 12, 2, 1, 1, 8, true},
    {"EightTapsOneWide", 13, 6, 1, 1, 0, 8, true},
    {"EightTapsFourWide", 10, 11, 4, 2, 1, 8, true},
    {"EightTapsInOneRow", 5, 20, 8, 1, 2, 8, true},
    {"FiveInOneRow", 6, 14, 5, 1, 2, 5, true},
    {"NoLiveTap", 7, 9, 3, 1, 1, 0, true},
    // Three rows of three would be nine taps, seven of five ten: the composed words.
    {"EightTapsOfThree", 11, 12, 3, 1, 1, 8, false},
    {"SevenTapsOfFive", 9, 12, 5, 1, 1, 7, false},
    {"Specials", 18, 21, 3, 1, 1, 6, true, 4},
    {"SpecialsDense", 9, 9, 3, 1, 0, 6, true, 2},
    {"TinyAndLarge", 20, 20, 3, 1, 1, 6, true, -1},
    {"NarrowLayer", 14, 13, 3, 1, 1, 6, true, 0, false, 20},
    {"NarrowLayerWithANan", 14, 13, 3, 1, 1, 6, true, 0, false, 20, true},
    {"NarrowLayerSpecials", 14, 13, 3, 1, 1, 6, true, 3, false, 5},
    {"NarrowLayerWithAnInfinity", 14, 13, 3, 1, 1, 6, true, 0, false, 20, false, false, false,
     false, true},
    {"TooNarrowForTheKernel", 8, 8, 3, 1, 1, 6, true, 0, false, 2},
    {"OneLaneDiffers", 12, 13, 3, 1, 1, 6, false, 0, false, 64, false, false, false, true},
    {"OneLaneDiffersContiguous", 12, 13, 3, 1, 1, 6, false, 0, false, 64, false, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, Bf16SmallChDuplicatedTest, ::testing::ValuesIn(kDuplicatedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The instruction weights the memo keeps: an instruction reading the same weight-memory words
// with the same weight fields finds them; a change of any word it reads (dense words, or packed
// rows and block headers) makes it gather them again, a change elsewhere does not.
enum class WeightChange { kNone, kLastWordRead, kWordAfter, kRepacked };

struct WeightStep {
  const char* what;
  WeightChange change;
  bool accumulate;
  bool one_by_nine;  // kernel 1 x 9 instead of 3 x 3 over the same words
  bool found;
};

struct WeightsCase {
  const char* name;
  axo::PackMode mode;
  bool aligned;
};

const WeightStep kWeightSteps[] = {
    {"first", WeightChange::kNone, false, false, false},
    {"again", WeightChange::kNone, false, false, true},
    {"one weight of the last kernel position changed", WeightChange::kRepacked, false, false,
     false},
    {"again after the change", WeightChange::kNone, false, false, true},
    {"the last word read changed", WeightChange::kLastWordRead, false, false, false},
    {"a word after the weights changed", WeightChange::kWordAfter, false, false, true},
    {"accumulating", WeightChange::kNone, true, false, false},
    {"accumulating again", WeightChange::kNone, true, false, true},
    {"kernel 1 x 9", WeightChange::kNone, false, true, false},
    {"kernel 3 x 3 again", WeightChange::kNone, false, false, true},
};

class Bf16ConvWeightsTest : public ::testing::TestWithParam<WeightsCase> {
 protected:
  static constexpr uint32_t kBase = 8;
  static constexpr size_t kRows = 2048;

  void SetUp() override {
    std::mt19937 rng(41);
    weight_.assign(64, std::vector<int8_t>(kRows, 0x33));
    data_.assign(64, std::vector<uint8_t>(512));
    for (size_t l = 0; l < 64; l += 2) {
      for (size_t a = 0; a < data_[l].size(); ++a) {
        const uint16_t d = Pattern(rng, 9);
        data_[l][a] = static_cast<uint8_t>(d);
        data_[l + 1][a] = static_cast<uint8_t>(d >> 8);
      }
    }
    acc_.assign(64, std::vector<int32_t>(512));
    for (auto& lane : acc_) {
      for (int32_t& word : lane) word = static_cast<int32_t>(rng());
    }
    // Sparse weights for the packed forms, [kernel position][output channel][value].
    values_.resize(9 * 64 * 32);
    // (Index records take more rows per value than masks: blocks must stay within 63 rows.)
    const uint32_t one_in = GetParam().mode == axo::PackMode::Index ? 16 : 6;
    for (auto& v : values_) v = rng() % one_in == 0 ? Pattern(rng, 0) : 0;
    Write();
    c_.bfloat = true;
    c_.input_addr = 2;
    c_.input_height = 11;
    c_.input_width = 13;
    c_.input_stride = 14;
    c_.kernel_height = c_.kernel_width = 3;
    c_.y_stride = c_.x_stride = 1;
    c_.top_pad = c_.left_pad = 1;
    c_.output_height = 11;
    c_.output_width = 13;
    c_.output_addr = 4;
    c_.weight_addr = kBase;
    c_.pack_mode = GetParam().mode;
    c_.pack_is_aligned = GetParam().aligned;
  }

  // The weights into the weight memory from kBase on: dense words, or their packing.
  void Write() {
    if (GetParam().mode == axo::PackMode::None) {
      for (size_t tap = 0; tap < 9; ++tap) {
        for (size_t oc = 0; oc < 64; ++oc) {
          for (size_t v = 0; v < 32; ++v) {
            const uint16_t w = values_[(tap * 64 + oc) * 32 + v];
            weight_[2 * v][kBase + tap * 64 + oc] = static_cast<int8_t>(w & 0xFF);
            weight_[2 * v + 1][kBase + tap * 64 + oc] = static_cast<int8_t>(w >> 8);
          }
        }
      }
      end_ = kBase + 9 * 64;
      return;
    }
    std::vector<brain_float::bf16> bf;
    for (const uint16_t v : values_) bf.push_back(brain_float::bf16::FromRaw(v));
    const sparse::WeightPackingResult packed = sparse::CompressWeights(
        9, bf, GetParam().aligned ? sparse::PackingType::ALIGNED : sparse::PackingType::UNALIGNED,
        GetParam().mode == axo::PackMode::Mask ? sparse::PackingMethod::MASK
                                               : sparse::PackingMethod::INDEX,
        Arch::FromString("arch: \"AXOM180R0003\"").value());
    ASSERT_TRUE(packed.valid);
    const std::vector<std::vector<int8_t>> matrix = packed.ToMatrix(64);
    for (size_t l = 0; l < 64; ++l) {
      std::fill(weight_[l].begin() + kBase, weight_[l].end(), int8_t{0x33});
      std::copy(matrix[l].begin(), matrix[l].end(), weight_[l].begin() + kBase);
    }
    block_info_ = packed.aligned_depth;
    end_ = kBase + matrix[0].size();
  }

  axo::Convolution c_;
  std::vector<uint16_t> values_;
  uint8_t block_info_ = 0;
  size_t end_ = 0;  // the row after the weights
  WeightMemory weight_;
  DataMemory data_;
  AccMemory acc_;
};

// Each step on one memo, against the step form run alongside from the same memory, word for word
// over the whole accumulator memory, on every instruction set; with a memo that compares the kept
// words on every lookup, and with one told of every write to the weight memory, which compares
// them only after a write (and so takes them, unchanged or not, while it is told of none).
TEST_P(Bf16ConvWeightsTest, AreFoundOnlyForTheSameWords) {
  const axo::Arch arch = testing::MainPreset();
  const WeightMemory start = weight_;
  for (const cpu::Isa isa : RunnableIsas()) {
    for (const bool tracked : {false, true}) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + (tracked ? " tracked" : ""));
      weight_ = start;
      std::vector<uint16_t> original = values_;
      Bf16PixelMemo memo;
      if (tracked) memo.TrackWeightWrites();
      AccMemory step = acc_, memoised = acc_;
      uint64_t found = 0;
      const auto run = [&](const WeightStep& s) {
        axo::Convolution c = c_;
        c.accumulate = s.accumulate;
        c.pack_block_info = block_info_;
        if (s.one_by_nine) {
          c.kernel_height = 1;
          c.kernel_width = 9;
          c.top_pad = 0;
          c.left_pad = 4;
        }
        DumpTransaction log = StepLog();
        ExecuteBf16ConvPw(c, log, weight_, data_, step, arch);
        ASSERT_TRUE(Bf16ConvPwVector(isa, c, weight_, data_, memoised, arch, &memo));
      };
      for (const WeightStep& s : kWeightSteps) {
        SCOPED_TRACE(s.what);
        if (s.change == WeightChange::kRepacked) {
          // Value 31 of output channel 63 at the last kernel position.
          values_[(8 * 64 + 63) * 32 + 31] ^= 0x0040;
          values_[(8 * 64 + 63) * 32 + 31] |= 0x3F80;
          Write();
        } else if (s.change == WeightChange::kLastWordRead) {
          weight_[63][end_ - 1] ^= 0x01;
        } else if (s.change == WeightChange::kWordAfter) {
          for (auto& lane : weight_) lane[end_] ^= 0x10;
        }
        if (s.change != WeightChange::kNone) memo.CountWeightWrite();
        const AccMemory before = memoised;
        run(s);
        ASSERT_EQ(memoised, step);
        if (s.found) ++found;
        EXPECT_EQ(memo.weight_hits(), found);
        // The changed weight takes part (the packed forms' last row may be padding).
        if (s.change == WeightChange::kRepacked ||
            (s.change == WeightChange::kLastWordRead && GetParam().mode == axo::PackMode::None)) {
          EXPECT_NE(memoised, before);
        }
      }
      // A change the memo is not told of: the tracked memo takes the weights it kept, the other
      // one sees the change; told of it, both do.
      const WeightStep again = kWeightSteps[1];
      // (A word no earlier step held, so that no weights kept before match it either.)
      weight_[62][end_ - 1] ^= 0x04;
      run(again);
      EXPECT_EQ(memo.weight_hits(), found + (tracked ? 1 : 0));
      if (!tracked) {
        EXPECT_EQ(memoised, step);
      }
      memo.CountWeightWrite();
      memoised = step;
      run(again);
      EXPECT_EQ(memoised, step);
      // The untracked memo finds what it gathered after the change; the tracked one gathers it.
      EXPECT_EQ(memo.weight_hits(), found + 1);
      EXPECT_GT(memo.weight_bytes(), 0u);
      EXPECT_LE(memo.weight_bytes(), memo.bytes());
      // From one run to the next the weights stay and are found while the memory holds their
      // words; a word changed meanwhile is seen, by the tracked memo too.
      memo.ClearPixels();
      run(again);
      EXPECT_EQ(memoised, step);
      EXPECT_EQ(memo.weight_hits(), 1u);
      memo.ClearPixels();
      weight_[61][end_ - 1] ^= 0x08;
      run(again);
      EXPECT_EQ(memoised, step);
      EXPECT_EQ(memo.weight_hits(), 0u);
      values_ = original;
      memo.Clear();
      EXPECT_EQ(memo.weight_bytes(), 0u);
    }
  }
  // A memo without room keeps no weights and finds none.
  weight_ = start;
  Bf16PixelMemo full(0);
  AccMemory step = acc_, memoised = acc_;
  for (int i = 0; i < 2; ++i) {
    axo::Convolution c = c_;
    c.pack_block_info = block_info_;
    DumpTransaction log = StepLog();
    ExecuteBf16ConvPw(c, log, weight_, data_, step, arch);
    DumpTransaction off = NoLog();
    ExecuteBf16ConvPw(c, off, weight_, data_, memoised, arch, &full);
    EXPECT_EQ(memoised, step);
  }
  EXPECT_EQ(full.weight_hits() + full.bytes(), 0u);
}

const WeightsCase kWeightsCases[] = {
    {"Dense", axo::PackMode::None, true},
    {"MaskAligned", axo::PackMode::Mask, true},
    {"MaskUnaligned", axo::PackMode::Mask, false},
    {"IndexAligned", axo::PackMode::Index, true},
    {"IndexUnaligned", axo::PackMode::Index, false},
};

INSTANTIATE_TEST_SUITE_P(Packings, Bf16ConvWeightsTest, ::testing::ValuesIn(kWeightsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
