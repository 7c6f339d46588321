// The bf16 convolution models against values computed here, element by element, with the IP's
// MAC group, wide accumulator, normalisation and fp32 adder; and, in the simulator, a
// convolution after a rewrite of its weights against the same convolution in a fresh simulator.
#include "ip_translate/orvik2c/sim_bf16_conv_execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_math.h"
#include "config/arch.h"
#include "ip_translate/orvik2c/make_weight_decompress.h"
#include "ip_translate/orvik2c/sim_bf16_instruction_execute.h"
#include "sim_test_util.h"
#include "sparse/weight_compress.h"

namespace nyra::sim {
namespace {

using brain_float::fp32Mac;

// Checks the plain, packed, transposed, small-channel and chained bf16 convolution models bit for
// bit against expected words rebuilt from the same memories. Total turns one data word and one
// weight word into fp32 bits, and Expect compares a model's accumulators with such results at
// every output pixel and lane. Memories are indexed lane first, then address, and a bf16 value
// takes two neighbouring byte lanes with its low byte in the even one. The rewrite fixture instead
// builds whole programs of loads and convolutions, ordered by semaphores, and compares the
// accumulators of separate simulator runs.
constexpr int kC = 64;
constexpr int32_t kOld = 0x40000000;  // 2.0f: what an accumulating write adds to

DumpTransaction Off() { return DumpTransaction(false, {}, "conv", 0, 0, {}); }

// The normalised MAC total of two words of `lanes` byte lanes, groups of four values in order.
uint32_t Total(const std::vector<uint8_t>& d, const std::vector<uint8_t>& w, int lanes) {
  // Group 0 replaces this default value and later groups accumulate onto it, so the sum starts
  // from a real MAC result.
  fp32Mac total;
  for (int g = 0; g < lanes / 8; ++g) {
    uint16_t dv[4], wv[4];
    for (int k = 0; k < 4; ++k) {
      // Value k of group g starts at byte lane 8g + 2k: g = 1, k = 2 gives lane 12 for the low
      // byte and lane 13 for the high byte.
      const int l = 8 * g + 2 * k;
      dv[k] = static_cast<uint16_t>(d[l + 1] << 8 | d[l]);
      wv[k] = static_cast<uint16_t>(w[l + 1] << 8 | w[l]);
    }
    const fp32Mac r = brain_float::MacGroupDot<4, true>(dv, wv);
    if (g == 0) {
      total = r;
    } else {
      total.Accumulate(r);
    }
  }
  // The conversion to fp32 happens once, after all groups are in the wide accumulator. The widths
  // 5 and 3 are those MacParameterA and MacParameterB return for the preset, which Bf16ConvWidths
  // checks.
  return ToBinary(total.Normalize(5, 3));
}

// Owns the memories the models are called on. The generator has a fixed seed and each test gets a
// new fixture, so a change one test makes to weight_, acc_ or arch_ does not reach another.
class Bf16ConvTest : public ::testing::Test {
 protected:
  Bf16ConvTest() : arch_(testing::MainPreset()) {
    // Fills addresses 0 to 511 of both memories. The weight memory has 2048 rows, and those from
    // 512 on stay zero.
    for (size_t a = 0; a < 512; ++a) {
      for (int v = 0; v < kC / 2; ++v) {
        const uint16_t d = Random();
        data_[2 * v][a] = static_cast<uint8_t>(d);
        data_[2 * v + 1][a] = static_cast<uint8_t>(d >> 8);
        const uint16_t w = Random();
        weight_[2 * v][a] = static_cast<int8_t>(w & 0xFF);
        weight_[2 * v + 1][a] = static_cast<int8_t>(w >> 8);
      }
    }
  }
  // Draws a sign, an exponent field of 118 to 135 and seven mantissa bits. Magnitudes therefore
  // run from 2^-9 to just under 2^9, and no zero, denormal, infinity or NaN can come up.
  uint16_t Random() {
    return static_cast<uint16_t>((rng_() & 1) << 15 | (118 + rng_() % 18) << 7 | (rng_() & 0x7F));
  }
  std::vector<uint8_t> DataWord(uint32_t addr) const {
    std::vector<uint8_t> w(kC);
    for (int l = 0; l < kC; ++l) w[l] = data_[l][addr];
    return w;
  }
  std::vector<uint8_t> WeightWord(uint32_t addr) const {
    std::vector<uint8_t> w(kC);
    // The cast to uint8_t keeps a negative byte from sign-extending when it is later combined with
    // its high byte.
    for (int l = 0; l < kC; ++l) w[l] = static_cast<uint8_t>(weight_[l][addr]);
    return w;
  }
  // The plain convolution of output (oc, y, x): per tap one total, written then added.
  uint32_t Plain(const axo::Convolution& c, int oc, int y, int x) const {
    // This start value survives only in accumulating mode; otherwise the tap at (0, 0) replaces
    // it.
    uint32_t word = static_cast<uint32_t>(kOld);
    for (uint32_t kh = 0; kh < c.kernel_height; ++kh) {
      for (uint32_t kw = 0; kw < c.kernel_width; ++kw) {
        // Adding the unsigned kh makes the sum unsigned, and storing it in an int brings a
        // position in the padding back as negative: y = 0, kh = 0, top_pad = 1 wraps and then
        // reads as -1.
        const int iy = y * static_cast<int>(c.y_stride) + kh - static_cast<int>(c.top_pad);
        const int ix = x * static_cast<int>(c.x_stride) + kw - static_cast<int>(c.left_pad);
        const bool inside = iy >= 0 && iy < static_cast<int>(c.input_height) && ix >= 0 &&
                            ix < static_cast<int>(c.input_width);
        // A tap outside the input uses a zero data word but is still totalled and added, so every
        // output goes through the same number of fp32 additions.
        const std::vector<uint8_t> d = inside ? DataWord(c.input_addr + iy * c.input_stride + ix)
                                              : std::vector<uint8_t>(kC, 0);
        // Each tap has kC weight rows, one per output lane. With a 3 x 3 kernel at address 30, tap
        // (1, 2) and lane 5 read row 30 + 5 * 64 + 5 = 355.
        const uint32_t t =
            Total(d, WeightWord(c.weight_addr + (kh * c.kernel_width + kw) * kC + oc), kC);
        // Each tap is normalised before it is added, so the tap order is part of the expected
        // result: fp32 addition rounds at every step.
        word = kh == 0 && kw == 0 && !c.accumulate ? t : Fp32Add(word, t, true);
      }
    }
    return word;
  }
  // Calls want(oc, y, x) for each output word and compares raw bits, so +0 and -0 count as
  // different.
  template <typename F>
  void Expect(const axo::Convolution& c, F want) {
    int wrong = 0;
    for (uint32_t y = 0; y < c.output_height; ++y) {
      for (uint32_t x = 0; x < c.output_width; ++x) {
        for (int oc = 0; oc < kC; ++oc) {
          // Output rows follow each other without a gap: the row step is output_width, unlike the
          // input, which has its own stride.
          const auto got = static_cast<uint32_t>(acc_[oc][c.output_addr + y * c.output_width + x]);
          const uint32_t expect = want(oc, static_cast<int>(y), static_cast<int>(x));
          // Every mismatch is counted but only the first four are printed, which keeps a wholly
          // wrong result readable.
          if (got != expect && ++wrong < 5) {
            ADD_FAILURE() << oc << " (" << y << ", " << x << "): " << std::hex << got
                          << " != " << expect;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  axo::Arch arch_;
  std::mt19937 rng_{3};
  WeightMemory weight_ = WeightMemory(kC, std::vector<int8_t>(2048));
  DataMemory data_ = DataMemory(kC, std::vector<uint8_t>(512));
  // Prefilled with a known value, so that a word that was added to, overwritten or left alone can
  // be told apart.
  AccMemory acc_ = AccMemory(kC, std::vector<int32_t>(256, kOld));
};

// Builds a convolution over a 4 x 5 input. The unsigned size formulas need k to be at most 4 + 2 *
// pad, or the subtraction wraps.
axo::Convolution Conv(uint32_t k, uint32_t stride, uint32_t pad) {
  axo::Convolution c;
  c.bfloat = true;
  c.input_addr = 4;
  c.input_height = 4;
  c.input_width = 5;
  // One more than the width, so a model that steps rows by width instead of stride reads different
  // words.
  c.input_stride = 6;
  c.kernel_height = c.kernel_width = k;
  c.x_stride = c.y_stride = stride;
  c.top_pad = c.left_pad = pad;
  // The padding counts on both sides: k = 3, stride 2, pad 1 gives (4 + 2 - 3) / 2 + 1 = 2 rows
  // and (5 + 2 - 3) / 2 + 1 = 3 columns.
  c.output_height = (4 + 2 * pad - k) / stride + 1;
  c.output_width = (5 + 2 * pad - k) / stride + 1;
  c.output_addr = 40;
  c.weight_addr = 30;
  return c;
}

TEST(Bf16ConvWidths, AreFiveAndThreeOnThePreset) {
  EXPECT_EQ(MacParameterA(testing::MainPreset()), 5);
  EXPECT_EQ(MacParameterB(testing::MainPreset()), 3);
}

TEST_F(Bf16ConvTest, PlainConvolutionEqualsTheGoldenTotals) {
  for (const bool accumulate : {false, true}) {
    for (const uint32_t k : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(k) + (accumulate ? " accumulating" : ""));
      // The 1 x 1 kernel runs with stride 1 and no padding; the 3 x 3 kernel adds stride 2 and
      // padding 1, which brings in taps outside the input.
      axo::Convolution c = Conv(k, k == 3 ? 2 : 1, k == 3 ? 1 : 0);
      c.accumulate = accumulate;
      acc_.assign(kC, std::vector<int32_t>(256, kOld));
      DumpTransaction off = Off();
      ExecuteBf16ConvPw(c, off, weight_, data_, acc_, arch_);
      Expect(c, [&](int oc, int y, int x) { return Plain(c, oc, y, x); });
    }
  }
}

TEST_F(Bf16ConvTest, FewerThanEightChannelsGivePlusZero) {
  // With four byte lanes there is no complete eight-lane MAC group, so nothing is summed.
  arch_.channels = 4;
  axo::Convolution c = Conv(3, 1, 1);
  DumpTransaction off = Off();
  ExecuteBf16ConvPw(c, off, weight_, data_, acc_, arch_);
  // An integer 0 is the bit pattern of +0; a result of -0 would fail here.
  for (int oc = 0; oc < 4; ++oc) EXPECT_EQ(acc_[oc][40], 0);
  // Lane 4 lies beyond the configured channels and must keep its old content.
  EXPECT_EQ(acc_[4][40], kOld);
}

TEST_F(Bf16ConvTest, PackedWeightsComeFromTheDecompressorPerTap) {
  const Arch main_arch = Arch::FromString("arch: \"AXOM180R0003\"").value();
  axo::Convolution c = Conv(3, 1, 1);
  // Sparse bf16 weights: per tap row oc, bf16 value v (lanes 2v, 2v + 1) of the weight word.
  std::vector<brain_float::bf16> values;
  for (uint32_t tap = 0; tap < 9; ++tap) {
    for (int oc = 0; oc < kC; ++oc) {
      for (int v = 0; v < kC / 2; ++v) {
        // About one value in eight is nonzero, which gives the mask packing zeros to drop. The
        // same bits go to the compressor's input and to the dense weight memory, so both runs use
        // one kernel.
        const uint16_t bits = rng_() % 8 == 0 ? Random() : 0;
        values.push_back(brain_float::bf16::FromRaw(bits));
        weight_[2 * v][c.weight_addr + tap * kC + oc] = static_cast<int8_t>(bits & 0xFF);
        weight_[2 * v + 1][c.weight_addr + tap * kC + oc] = static_cast<int8_t>(bits >> 8);
      }
    }
  }
  DumpTransaction off = Off();
  ExecuteBf16ConvPw(c, off, weight_, data_, acc_, arch_);
  // The unpacked run over these weights is the reference for the packed one.
  const AccMemory dense = acc_;
  const sparse::WeightPackingResult packed = sparse::CompressWeights(
      9, values, sparse::PackingType::ALIGNED, sparse::PackingMethod::MASK, main_arch);
  ASSERT_TRUE(packed.valid);
  const std::vector<std::vector<int8_t>> matrix = packed.ToMatrix(kC);
  // The nonzero fill makes a read outside the packed rows bring in values that the dense kernel
  // does not hold there.
  WeightMemory packed_mem(kC, std::vector<int8_t>(2048, 0x33));
  for (int l = 0; l < kC; ++l)
    std::copy(matrix[l].begin(), matrix[l].end(), packed_mem[l].begin() + 8);
  c.weight_addr = 8;
  c.pack_mode = axo::PackMode::Mask;
  c.pack_is_aligned = true;
  // The depth is narrowed to eight bits, so the packed result must have an aligned_depth of at
  // most 255.
  c.pack_block_info = static_cast<uint8_t>(packed.aligned_depth);
  acc_.assign(kC, std::vector<int32_t>(256, kOld));
  ExecuteBf16ConvPw(c, off, packed_mem, data_, acc_, arch_);
  // Compares the whole accumulator memory, including the words that neither run should touch.
  EXPECT_EQ(acc_, dense);
  // The decompressor's table for display: 32 bf16 rows of 64 values.
  auto dec = MakeWeightDecompress(c, packed_mem, 8, 8);
  ASSERT_TRUE(dec.has_value());
  (*dec)->Decompress(true, true, 0);
  EXPECT_EQ(DisplayDecompressed(*dec, true, 0), "\n");
  const std::string text = DisplayDecompressed(*dec, true, 64);
  int rows = 0, spaces = 0;
  for (const char ch : text) {
    rows += ch == '\n';
    spaces += ch == ' ';
  }
  // One newline opens the text and one ends each of the 32 rows.
  EXPECT_EQ(rows, 33);
  EXPECT_EQ(spaces, 32 * 64);
  // Rebuilds the first printed value from decompressed lanes 0 (low byte) and 1 (high byte). The
  // inner casts to uint8_t stop a negative low byte from overwriting the high one.
  std::ostringstream first;
  first << "\n"
        << brain_float::bf16::FromRaw(
               static_cast<uint16_t>(static_cast<uint8_t>((*dec)->decompressed[1][0]) << 8 |
                                     static_cast<uint8_t>((*dec)->decompressed[0][0])))
        << " ";
  EXPECT_EQ(text.substr(0, first.str().size()), first.str());
  EXPECT_THROW(DisplayDecompressed(*dec, false, 64), std::out_of_range);
}

// The transposed scatter in host single precision: the first writer overwrites, the rest add.
TEST_F(Bf16ConvTest, TransposedOverwritesAtTheStrideGridsFirstTaps) {
  for (const uint32_t stride : {1u, 2u}) {
    SCOPED_TRACE(stride);
    axo::Convolution c = Conv(3, stride, 0);
    c.is_transposed = true;
    // The full transposed size, (input - 1) * stride + kernel: 6 x 7 for stride 1 and 9 x 11 for
    // stride 2.
    c.output_height = (4 - 1) * stride + 3;
    c.output_width = (5 - 1) * stride + 3;
    acc_.assign(kC, std::vector<int32_t>(256, kOld));
    DumpTransaction off = Off();
    ExecuteBf16ConvTransposed(c, off, weight_, data_, acc_, arch_);
    Expect(c, [&](int oc, int y, int x) {
      // Some border outputs have no overwriting tap and keep adding to this value: with stride 2,
      // y = 8 is reached only by kh = 2 from input row 3.
      uint32_t word = static_cast<uint32_t>(kOld);
      // The kernel loops are outermost because the fp32 sum depends on the order in which taps
      // arrive.
      for (uint32_t kh = 0; kh < 3; ++kh) {
        for (uint32_t kw = 0; kw < 3; ++kw) {
          for (uint32_t iy = 0; iy < 4; ++iy) {
            for (uint32_t ix = 0; ix < 5; ++ix) {
              // Searches for the inputs that scatter onto this output. With stride 2, x = 2 is hit
              // by kw = 0 from ix = 1 and by kw = 2 from ix = 0.
              if (static_cast<int>(iy * stride + kh) != y ||
                  static_cast<int>(ix * stride + kw) != x) {
                continue;
              }
              const uint32_t t = Total(DataWord(c.input_addr + iy * c.input_stride + ix),
                                       WeightWord(c.weight_addr + (kh * 3 + kw) * kC + oc), kC);
              // Where an overwriting tap exists it is the first to arrive, since other taps on the
              // same output lie whole strides further into the kernel. It therefore discards only
              // the old content, not a partial sum.
              const bool set = kh < stride && kw < stride;
              word = set ? t : ToBinary(ToFloat(word) + ToFloat(t));
            }
          }
        }
      }
      return word;
    });
  }
}

TEST_F(Bf16ConvTest, SmallChannelTakesEightTapsPerPass) {
  // The expected value below is written for eight taps sharing one word, so another merge factor
  // makes the test meaningless and stops it here.
  ASSERT_EQ(arch_.data_row_merge, 8);
  axo::Convolution c = Conv(3, 1, 1);
  c.is_small = true;
  DumpTransaction off = Off();
  ExecuteBf16ConvSmallCh(c, off, weight_, data_, acc_, arch_);
  Expect(c, [&](int oc, int y, int x) {
    // Tap t owns lanes 8t .. 8t + 7: one MAC group, its data at kernel position (t / 3, t % 3).
    const std::vector<uint8_t> w = WeightWord(c.weight_addr + oc);
    fp32Mac total;
    // The sum covers taps 0 to 7 in row order. Tap 5 sits at kernel position (1, 2) and uses lanes
    // 40 to 47; for output (0, 0) with padding 1 it reads input (0, 1).
    for (int t = 0; t < 8; ++t) {
      const int iy = y - 1 + t / 3, ix = x - 1 + t % 3;
      const bool inside = iy >= 0 && iy < 4 && ix >= 0 && ix < 5;
      const std::vector<uint8_t> d =
          inside ? DataWord(c.input_addr + iy * c.input_stride + ix) : std::vector<uint8_t>(kC, 0);
      uint16_t dv[4], wv[4];
      for (int k = 0; k < 4; ++k) {
        const int l = 8 * t + 2 * k;
        dv[k] = static_cast<uint16_t>(d[l + 1] << 8 | d[l]);
        wv[k] = static_cast<uint16_t>(w[l + 1] << 8 | w[l]);
      }
      const fp32Mac r = brain_float::MacGroupDot<4, true>(dv, wv);
      if (t == 0) {
        total = r;
      } else {
        total.Accumulate(r);
      }
    }
    // All eight taps share one wide accumulator and one normalisation, where the plain form
    // normalises per tap.
    return ToBinary(total.Normalize(5, 3));
  });
}

TEST_F(Bf16ConvTest, AChainJoinsItsMembersBeforeOneNormalisation) {
  const axo::Convolution last = Conv(1, 1, 0);
  axo::Convolution first = last;
  // Rows 300 to 363 do not overlap the last member's 30 to 93, so the two members contribute
  // different weights.
  first.weight_addr = 300;
  first.output_addr = 200;  // not used: the last member's address is
  ExecuteBf16ConvPwReductionInterconnect({first, last}, weight_, data_, acc_, arch_);
  Expect(last, [&](int oc, int y, int x) {
    const std::vector<uint8_t> d = DataWord(last.input_addr + y * last.input_stride + x);
    fp32Mac run;
    // The members are joined in chain order, the first one's weights before the last one's.
    for (const uint32_t base : {300u, 30u}) {
      const std::vector<uint8_t> w = WeightWord(base + oc);
      fp32Mac member;
      for (int g = 0; g < 8; ++g) {
        uint16_t dv[4], wv[4];
        for (int k = 0; k < 4; ++k) {
          const int l = 8 * g + 2 * k;
          dv[k] = static_cast<uint16_t>(d[l + 1] << 8 | d[l]);
          wv[k] = static_cast<uint16_t>(w[l + 1] << 8 | w[l]);
        }
        const fp32Mac r = brain_float::MacGroupDot<4, true>(dv, wv);
        if (g == 0) {
          member = r;
        } else {
          member.Accumulate(r);
        }
      }
      // The member is still in the wide format when it joins. Normalising each member and adding
      // in fp32 would round more often and could change the low bits.
      run.ReductAdd(member);
    }
    return ToBinary(run.Normalize(5, 3));
  });
  // The first member's output address keeps its prefilled value.
  EXPECT_EQ(acc_[0][200], kOld);
}

TEST(Bf16ConvDispatch, ABf16ConvolutionWritesPlusZeroFromZeroMemories) {
  AxoSimulator sim(testing::MainPreset(), {}, {});
  axo::Convolution c = Conv(1, 1, 0);
  testing::SimProgram<> program;
  program.Add(testing::Ip(axo::Mod::Convolution, 0), c);
  program.GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(0));
  EXPECT_EQ(sim.acc_mem()[3][40], 0);
  // Addresses 40 and 59 are the first and last of the 4 x 5 outputs.
  EXPECT_EQ(sim.acc_mem()[3][59], 0);
}

// One simulator run of a program that repeats Conv(1, 1, 0) over the same data, each time after
// a MatMulLoadTile of a weight set to its weight address; what is compared is the 64 lanes of
// the conv's 20 pixels after the last conv.
class Bf16ConvRewriteTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kRows = 64;  // weight words 30 .. 93: one per output lane
  static constexpr int kWordBytes = kC;
  // Three equal parts of 4096 bytes: the data words at offset 0 and the two weight sets at 4096
  // and 8192.
  static constexpr int kBuffer = 3 * kRows * kWordBytes;

  Bf16ConvRewriteTest() {
    // The fixed seed gives every Run of a test the same buffer contents, so only the order of the
    // weight sets differs.
    std::mt19937 rng(11);
    buffer_.resize(kBuffer);
    for (size_t i = 0; i + 1 < buffer_.size(); i += 2) {
      const auto v =
          static_cast<uint16_t>((rng() & 1) << 15 | (118 + rng() % 18) << 7 | (rng() & 0x7F));
      buffer_[i] = static_cast<uint8_t>(v);
      buffer_[i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }

  // `rows` words from external offset `offset` into rows `addr` on of the data or weight memory.
  static axo::MatMulLoadTile Words(uint32_t addr, uint32_t rows, uint32_t offset,
                                   axo::MemType dest) {
    axo::MatMulLoadTile t;
    t.local_addr = {addr};
    t.input_height = rows;
    t.input_width = kC;
    t.input_stride = 1;
    t.output_stride = rows;
    t.ddr_offset = offset;
    t.dest_mem_type = dest;
    return t;
  }
  // Both directions guard the same weight memory. The swapped units and the last field keep the
  // load-to-conv semaphore distinct from the conv-to-load one.
  static axo::Sema WeightSema(axo::Unit from, axo::Unit to, bool war) {
    return axo::Sema{from, to, axo::Mem{axo::Mem::WeightMem, 0}, war ? 1u : 0u};
  }

  // Data from external offset 0 (the data words), then per entry of `weights` (the external
  // offsets of weight sets 1 and 2) a load of those weights and the conv.
  std::vector<std::vector<int32_t>> Run(const std::vector<uint32_t>& weights) {
    // For two weight sets the order is: data load, load 1, conv 1, load 2, conv 2. Each semaphore
    // raised by one step is lowered by exactly one later step, so none is left pending at the end.
    const axo::Unit load = testing::Ip(axo::Mod::LoadWeight, 0);
    const axo::Unit conv = testing::Ip(axo::Mod::Convolution, 0);
    const axo::Sema data_raw = testing::DataSema(load, conv);
    const axo::Sema raw = WeightSema(load, conv, false);
    const axo::Sema war = WeightSema(conv, load, true);
    testing::SimProgram<> program;
    // 32 rows are enough, because the convolution reads data addresses 4 to 26.
    axo::MatMulLoadTile data = Words(0, 32, 0, axo::MemType::DataMem);
    data.incs[data_raw] = true;
    program.Add(load, data);
    for (size_t i = 0; i < weights.size(); ++i) {
      axo::MatMulLoadTile w = Words(30, kRows, weights[i], axo::MemType::WeightMem);
      // Waits until the previous convolution is done with rows 30 to 93, which this load
      // overwrites.
      if (i > 0) w.decs[war] = true;
      w.incs[raw] = true;
      program.Add(load, w);
      axo::Convolution c = Conv(1, 1, 0);
      // The data is loaded once, so only the first convolution may wait for it; a second wait
      // would have no matching raise.
      if (i == 0) c.decs[data_raw] = true;
      c.decs[raw] = true;
      // Raised only when another load follows to lower it.
      if (i + 1 < weights.size()) c.incs[war] = true;
      program.Add(conv, c);
    }
    AxoSimulator sim(testing::MainPreset(), {}, {});
    // The buffer needs its size before the copy writes through its pointer.
    sim.ResizeDataBuffer(kBuffer);
    std::copy(buffer_.begin(), buffer_.end(), sim.DataBufferPtr());
    program.GiveTo(sim);
    // A non-fatal check, since a fatal gtest assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(sim.DoIt(0));
    std::vector<std::vector<int32_t>> out(kC);
    for (int oc = 0; oc < kC; ++oc) {
      out[oc].assign(sim.acc_mem()[oc].begin() + 40, sim.acc_mem()[oc].begin() + 60);
    }
    return out;
  }

  std::vector<uint8_t> buffer_;
};

TEST_F(Bf16ConvRewriteTest, AConvAfterAWeightLoadReadsTheNewWeights) {
  constexpr uint32_t kFirst = kRows * kWordBytes, kSecond = 2 * kRows * kWordBytes;
  const auto first = Run({kFirst});
  const auto second = Run({kSecond});
  // If both sets gave equal outputs, the comparisons below would hold even with stale weights, so
  // the test stops here.
  ASSERT_FALSE(first == second) << "the two weight sets give the same outputs";
  // The second conv has the first's fields and window words: only the rewritten weights tell
  // them apart.
  EXPECT_TRUE(Run({kFirst, kSecond}) == second) << "the first set's outputs after the second";
  // The reverse order shows that the result follows the last load and not one particular weight
  // set.
  EXPECT_TRUE(Run({kSecond, kFirst}) == first) << "the second set's outputs after the first";
}

}  // namespace
}  // namespace nyra::sim
