// The depthwise convolution models: int8 fast and slow forms against a direct depthwise
// convolution, and bf16 results against values computed here with the IP's MAC group, its
// normalisation and its fp32 adder.
#include "ip_translate/orvik2c/sim_bf16_instruction_execute.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_math.h"
#include "sim_test_util.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

namespace fs = std::filesystem;
using T = DumpTransaction::MemTarget;

// Runs the fast and slow depthwise models on the same memories and compares their accumulators and
// their trace files with values worked out here. Dw builds the common convolution and each test
// then changes the fields it is about. In int8 every byte lane is a channel and the two forms must
// agree exactly; in bf16 a channel takes two lanes, and the expected value depends on how many
// taps share a normalisation. Accumulators start from a known pattern, which shows both what was
// added to and what was left alone.
constexpr int kC = 64;
constexpr int32_t kGarbage = 0x3F800000;  // 1.0f, a valid fp32 accumulator to add to

DumpTransaction Off() { return DumpTransaction(false, {}, "depthwise_conv", 0, 0, {}); }

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts newline characters, so a last line without one is not included.
int CountLines(const std::string& text) {
  int n = 0;
  for (const char ch : text) n += ch == '\n';
  return n;
}

// A 3-row depthwise convolution over a 4 x 9 tile, padding 1 on both sides.
axo::DepthwiseConv Dw(uint32_t kernel_width, bool fast, bool bf16) {
  axo::DepthwiseConv c;
  c.is_fast = fast;
  c.bfloat = bf16;
  c.input_addr = 2;
  c.input_height = 4;
  c.input_width = 9;
  // One more than the width, so stepping rows by width would read different words.
  c.input_stride = 10;
  c.top_pad = 1;
  c.left_pad = 1;
  c.kernel_height = 3;
  c.kernel_width = kernel_width;
  c.x_stride = c.y_stride = 1;
  c.output_height = 4 + 2 - 3 + 1;
  // Nine columns for a kernel width of 3, seven for 5, three for 9 and twelve for 0.
  c.output_width = 9 + 2 - kernel_width + 1;
  c.output_addr = 60;
  c.weight_addr = 5;
  // The int8 models use this value for samples outside the tile.
  c.zero_point = 4;
  return c;
}

class DwTest : public ::testing::Test {
 protected:
  DwTest() : arch_(testing::MainPreset()) {
    // Random bytes suit the int8 tests; tests that need controlled bf16 values call Bf16Contents
    // to replace them.
    for (auto& lane : data_) {
      for (auto& v : lane) v = static_cast<uint8_t>(rng_());
    }
    for (auto& lane : weight_) {
      for (auto& v : lane) v = static_cast<int8_t>(rng_());
    }
  }

  // bf16 values of moderate magnitude in both memories: exponents 120 to 134.
  void Bf16Contents() {
    // Channel ch lies in lanes 2ch (low byte) and 2ch + 1 (high byte), so the 64 lanes hold 32
    // channels.
    for (int ch = 0; ch < kC / 2; ++ch) {
      for (size_t a = 0; a < 128; ++a) {
        const auto d = RandomBf16();
        data_[2 * ch][a] = static_cast<uint8_t>(d & 0xFF);
        data_[2 * ch + 1][a] = static_cast<uint8_t>(d >> 8);
        const auto w = RandomBf16();
        weight_[2 * ch][a] = static_cast<int8_t>(w & 0xFF);
        weight_[2 * ch + 1][a] = static_cast<int8_t>(w >> 8);
      }
    }
  }
  // The limited exponent range leaves out zeros, denormals, infinities and NaNs, so the
  // comparisons test ordinary arithmetic.
  uint16_t RandomBf16() {
    const uint32_t sign = rng_() & 1;
    const uint32_t exponent = 120 + rng_() % 15;
    return static_cast<uint16_t>(sign << 15 | exponent << 7 | (rng_() & 0x7F));
  }
  axo::Arch arch_;
  std::mt19937 rng_{5};
  WeightMemory weight_ = WeightMemory(kC, std::vector<int8_t>(128));
  DataMemory data_ = DataMemory(kC, std::vector<uint8_t>(128));
  AccMemory acc_ = AccMemory(kC, std::vector<int32_t>(128, kGarbage));
};

TEST(MacParameters, FollowTheChannelAndUnitCounts) {
  axo::Arch arch = testing::MainPreset();
  arch.convolution_unit_count = 8;
  EXPECT_EQ(MacParameterA(arch), 5);
  EXPECT_EQ(MacParameterB(arch), 3);
  arch.convolution_unit_count = 6;
  // Six units need as many bits as eight: log2 of 6 is about 2.6 and is rounded up.
  EXPECT_EQ(MacParameterB(arch), 3);
  arch.channels = 32;
  arch.convolution_unit_count = 1;
  // Halving the channels to 32 lowers A by one, and a single unit needs no bits for B.
  EXPECT_EQ(MacParameterA(arch), 4);
  EXPECT_EQ(MacParameterB(arch), 0);
}

TEST_F(DwTest, Int8FastAndSlowEqualTheDirectConvolution) {
  // Width 9 is one more than the eight taps of a fast group, so it covers a full group and a
  // remainder in each kernel row; width 3 covers a partial group alone.
  for (const uint32_t kw : {3u, 9u}) {
    for (const bool accumulate : {false, true}) {
      SCOPED_TRACE(std::to_string(kw) + (accumulate ? " accumulating" : ""));
      axo::DepthwiseConv c = Dw(kw, false, false);
      c.accumulate = accumulate;
      // Ties the signed input to the wide kernel, so both readings of a data byte are covered
      // without another loop.
      c.signed_input = kw == 9;
      AccMemory results[2];
      for (const bool fast : {false, true}) {
        c.is_fast = fast;
        acc_.assign(kC, std::vector<int32_t>(128, kGarbage));
        DumpTransaction off = Off();
        (fast ? ExecuteBf16ConvDwFast : ExecuteBf16ConvDwSlow)(c, off, weight_, data_, acc_, arch_);
        results[fast] = acc_;
      }
      // Compares all lanes and addresses, so the direct check below needs only the slow result and
      // a sample of lanes.
      EXPECT_EQ(results[0], results[1]);
      // Visits lanes 0, 7, 14 and so on to 63, a mix of odd and even ones.
      for (int n = 0; n < kC; n += 7) {
        for (int oy = 0; oy < static_cast<int>(c.output_height); ++oy) {
          for (int ox = 0; ox < static_cast<int>(c.output_width); ++ox) {
            // Unsigned, so that adding to the large start value wraps in a defined way where a
            // signed sum could overflow.
            uint32_t sum = accumulate ? static_cast<uint32_t>(kGarbage) : 0;
            for (int ky = 0; ky < 3; ++ky) {
              for (int kx = 0; kx < static_cast<int>(kw); ++kx) {
                // Subtracts the padding of 1: output (0, 0) with tap (1, 1) is input (0, 0), at
                // data address 2.
                const int y = oy + ky - 1, x = ox + kx - 1;
                const bool inside = y >= 0 && y < 4 && x >= 0 && x < 9;
                const uint8_t byte = inside ? data_[n][2 + 10 * y + x] : 0;
                // Outside the tile the input is the zero point 4, whether or not the input is
                // signed. Inside, the byte is used as it is, with no zero point subtracted.
                const int32_t in = !inside          ? 4
                                   : c.signed_input ? int32_t{static_cast<int8_t>(byte)}
                                                    : int32_t{byte};
                sum += static_cast<uint32_t>(in * weight_[n][5 + ky * kw + kx]);
              }
            }
            EXPECT_EQ(results[0][n][60 + oy * c.output_width + ox], static_cast<int32_t>(sum))
                << n << " (" << oy << ", " << ox << ")";
          }
        }
      }
    }
  }
}

TEST_F(DwTest, TheTraceHasOneLinePerStepWithItsContribution) {
  const test::TempDir dir;
  fs::create_directories(dir.path() / "depthwise_conv1");
  axo::DepthwiseConv c = Dw(9, false, false);
  // A single output without padding keeps every tap inside the tile and sends every trace line to
  // one address.
  c.output_height = c.output_width = 1;
  c.top_pad = 0;
  c.left_pad = 0;
  for (const bool fast : {false, true}) {
    c.is_fast = fast;
    const fs::path file = dir.path() / "depthwise_conv1" / "ch3.hex";
    // Removes the previous form's file, so the line count belongs to one form.
    fs::remove(file);
    {
      // The inner scope destroys the log before the file is read, so its output is complete by
      // then.
      DumpTransaction log(true, dir.path(), "depthwise_conv", 1, kC, {T::Acc});
      (fast ? ExecuteBf16ConvDwFast : ExecuteBf16ConvDwSlow)(c, log, weight_, data_, acc_, arch_);
    }
    const std::string trace = Read(file);
    // Three kernel rows of nine taps: 27 steps, or groups of 8 and 1 taps.
    EXPECT_EQ(CountLines(trace), fast ? 6 : 27);
    // The first line is the first step's contribution, the second one's is not the sum.
    int32_t first = 0;
    // Lane 3 starts at data address 2 and weight address 5. The slow form's first step is one
    // product, the fast form's is the sum of eight.
    for (int k = 0; k < (fast ? 8 : 1); ++k) first += data_[3][2 + k] * weight_[3][5 + k];
    std::ostringstream want;
    // A line is the address and the value, each as eight hex digits; 3C is output address 60.
    want << "0000003C " << std::hex << std::uppercase;
    // The width holds for the next insertion only, so it is set right before the value.
    want.width(8);
    want.fill('0');
    // The cast prints a negative sum as its 32-bit two's complement pattern.
    want << static_cast<uint32_t>(first) << "\n";
    EXPECT_EQ(trace.substr(0, trace.find('\n') + 1), want.str());
  }
}

// Joins two byte lanes into one bf16 bit pattern. The unsigned parameters keep a negative low byte
// from spilling into the high one.
uint16_t Pair(uint8_t lo, uint8_t hi) { return static_cast<uint16_t>(hi << 8 | lo); }

// The bf16 result of one channel at output (oy, ox), computed tap group by tap group with the
// IP's MAC group (A = 5, B = 3 on the preset) and its fp32 adder.
uint32_t Bf16Golden(const axo::DepthwiseConv& c, const DataMemory& data, const WeightMemory& weight,
                    int ch, int oy, int ox, int group, uint32_t init) {
  // The group size is a parameter because each group is normalised before the fp32 addition, so
  // four taps per group and one tap per group can round to different words.
  const int kw = static_cast<int>(c.kernel_width);
  uint32_t word = init;
  // Without accumulation the first group replaces init, so the old content never enters the sum.
  bool first = !c.accumulate;
  for (int ky = 0; ky < static_cast<int>(c.kernel_height); ++ky) {
    // For width 5 and groups of 4, g = 0 takes taps 0 to 3 and g = 1 takes tap 4 alone. Groups do
    // not cross kernel rows.
    for (int g = 0; g * group < kw; ++g) {
      // Lanes without a tap stay +0 in both operands.
      uint16_t d[4] = {0, 0, 0, 0};
      uint16_t w[4] = {0, 0, 0, 0};
      for (int k = 0; k < group && g * group + k < kw; ++k) {
        const int kx = g * group + k;
        const int y = oy + ky - static_cast<int>(c.top_pad);
        const int x = ox + kx - static_cast<int>(c.left_pad);
        // A tap outside the tile keeps its weight but has +0 as data; the zero point plays no part
        // in bf16. The check also comes before y and x are used in an unsigned address.
        if (y >= 0 && y < static_cast<int>(c.input_height) && x >= 0 &&
            x < static_cast<int>(c.input_width)) {
          const size_t a = c.input_addr + static_cast<size_t>(y) * c.input_stride + x;
          d[k] = Pair(data[2 * ch][a], data[2 * ch + 1][a]);
        }
        const size_t a = c.weight_addr + static_cast<size_t>(ky * kw + kx);
        w[k] = Pair(static_cast<uint8_t>(weight[2 * ch][a]),
                    static_cast<uint8_t>(weight[2 * ch + 1][a]));
      }
      const brain_float::fp32Mac mac = brain_float::MacGroupDot<4, true>(d, w);
      const uint32_t bits = ToBinary(mac.Normalize(5, 3));
      // Adds in the order of kernel rows and then groups, which decides the rounding.
      word = first ? bits : Fp32Add(word, bits, true);
      first = false;
    }
  }
  return word;
}

TEST_F(DwTest, Bf16EqualsTheGoldenMacGroups) {
  Bf16Contents();
  // Width 3 gives the fast form one partial group per row, width 5 a full group and a remainder.
  for (const uint32_t kw : {3u, 5u}) {
    for (const bool fast : {false, true}) {
      for (const bool accumulate : {false, true}) {
        SCOPED_TRACE(std::to_string(kw) + (fast ? " fast" : " slow") +
                     (accumulate ? " accumulating" : ""));
        axo::DepthwiseConv c = Dw(kw, fast, true);
        c.accumulate = accumulate;
        acc_.assign(kC, std::vector<int32_t>(128, kGarbage));
        DumpTransaction off = Off();
        (fast ? ExecuteBf16ConvDwFast : ExecuteBf16ConvDwSlow)(c, off, weight_, data_, acc_, arch_);
        int wrong = 0;
        for (int ch = 0; ch < kC / 2; ++ch) {
          for (int oy = 0; oy < static_cast<int>(c.output_height); ++oy) {
            for (int ox = 0; ox < static_cast<int>(c.output_width); ++ox) {
              const size_t a = 60 + static_cast<size_t>(oy) * c.output_width + ox;
              // The fast form is expected to group four taps and the slow form one.
              const uint32_t want = Bf16Golden(c, data_, weight_, ch, oy, ox, fast ? 4 : 1,
                                               static_cast<uint32_t>(kGarbage));
              // Mismatches are counted and checked once, so a broken model gives one failure per
              // case instead of thousands.
              wrong += static_cast<uint32_t>(acc_[2 * ch][a]) != want;
              // The odd accumulator banks are not touched.
              wrong += acc_[2 * ch + 1][a] != kGarbage;
            }
          }
        }
        EXPECT_EQ(wrong, 0);
      }
    }
  }
}

TEST_F(DwTest, FastBf16TakesFourTapsThenTheRestWithZeroLanes) {
  Bf16Contents();
  const test::TempDir dir;
  fs::create_directories(dir.path() / "depthwise_conv0");
  axo::DepthwiseConv c = Dw(5, true, true);
  c.top_pad = c.left_pad = 0;
  // With one output, every traced step goes to address 60.
  c.output_height = c.output_width = 1;
  {
    DumpTransaction log(true, dir.path(), "depthwise_conv", 0, kC, {T::Acc});
    ExecuteBf16ConvDwFast(c, log, weight_, data_, acc_, arch_);
  }
  const std::string trace = Read(dir.path() / "depthwise_conv0" / "ch0.hex");
  ASSERT_EQ(CountLines(trace), 6);  // groups 4 + 1 in each of three kernel rows
  // The second line is tap 4 of kernel row 0 alone: its lanes 1 to 3 are +0.
  const uint16_t d[4] = {Pair(data_[0][6], data_[1][6]), 0, 0, 0};
  // Tap 4 reads data address 2 + 4 = 6 and weight address 5 + 4 = 9.
  const uint16_t w[4] = {
      Pair(static_cast<uint8_t>(weight_[0][9]), static_cast<uint8_t>(weight_[1][9])), 0, 0, 0};
  std::ostringstream want;
  want << "0000003C " << std::hex << std::uppercase;
  want.width(8);
  want.fill('0');
  want << ToBinary(brain_float::MacGroupDot<4, true>(d, w).Normalize(5, 3)) << "\n";
  // The second line starts just after the first newline; the comparison takes it together with its
  // own newline.
  const size_t second = trace.find('\n') + 1;
  EXPECT_EQ(trace.substr(second, trace.find('\n', second) + 1 - second), want.str());
  // Nothing is traced in the odd lanes.
  EXPECT_EQ(Read(dir.path() / "depthwise_conv0" / "ch1.hex"), "");
}

TEST_F(DwTest, AnEmptyKernelWritesNothingAndOutsideAccessesThrow) {
  for (const bool bf16 : {false, true}) {
    // A kernel width of 0 still gives a 4 x 12 output, so the models have pixels to visit but no
    // tap to write with, and not even a zero is stored.
    axo::DepthwiseConv c = Dw(0, true, bf16);
    DumpTransaction off = Off();
    ExecuteBf16ConvDwFast(c, off, weight_, data_, acc_, arch_);
    ExecuteBf16ConvDwSlow(c, off, weight_, data_, acc_, arch_);
    for (const auto& lane : acc_) {
      for (const int32_t word : lane) ASSERT_EQ(word, kGarbage);
    }
    c = Dw(3, false, bf16);
    // Four rows of nine words from 120 would end at 155, while the memory ends at 127.
    c.output_addr = 120;  // the output runs past address 127
    EXPECT_THROW(ExecuteBf16ConvDwSlow(c, off, weight_, data_, acc_, arch_), std::out_of_range);
    // The bounds failure comes during the run, not before it: address 120 has already been written
    // when the model throws.
    EXPECT_NE(acc_[0][120], kGarbage) << "the words before stay written";
    // Undoes those partial writes, because the next pass starts by requiring every word to be
    // untouched.
    acc_.assign(kC, std::vector<int32_t>(128, kGarbage));
  }
}

}  // namespace
}  // namespace nyra::sim
