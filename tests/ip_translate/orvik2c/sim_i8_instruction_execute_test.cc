// The int8 convolution models against direct convolutions computed here on logical tensors:
// plain (both weight layouts, packed weights), small-channel, transposed and reduction chains,
// with their traces and their refusals.
#include "ip_translate/orvik2c/sim_i8_instruction_execute.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/arch.h"
#include "sim_test_util.h"
#include "sparse/weight_compress.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

namespace fs = std::filesystem;
using T = DumpTransaction::MemTarget;

// The test memories, the input channels of the plain models and the output channels checked per
// word all use this count, so the preset's array has to match it.
constexpr int kC = 64;
// Fills the accumulators before a run. A word that still holds it was not written, and in the
// accumulate case it is the starting value that the sum is added to.
constexpr int32_t kGarbage = 0x5A5A5A5A;

// A transaction with logging switched off and no targets, for runs where just the resulting words
// matter.
DumpTransaction Off() { return DumpTransaction(false, {}, "conv", 0, 0, {}); }

// Logical int8 data: channel-major pixels of one tile, stored as the bytes the IP reads.
struct Input {
  int channels = 0, height = 0, width = 0;
  std::vector<uint8_t> bytes;
  // Pixels lie row by row within a channel, without gaps. In a 5 x 6 tile, channel 1, row 2,
  // column 3 is byte (1 x 5 + 2) x 6 + 3 = 45. Coordinates are not checked, so callers test for
  // padding first.
  uint8_t At(int c, int y, int x) const {
    return bytes[static_cast<size_t>((c * height + y) * width + x)];
  }
};

// Logical weights: w[tap][n][c].
using Weights = std::vector<std::vector<std::vector<int8_t>>>;

Input RandomInput(std::mt19937& rng, int channels, int height, int width) {
  Input in{channels, height, width, {}};
  // One draw per byte, in channel, row, column order. Changing the number or order of draws
  // changes the weights drawn after it in the same test.
  for (int i = 0; i < channels * height * width; ++i)
    in.bytes.push_back(static_cast<uint8_t>(rng()));
  return in;
}

// A weight is kept with a chance of one in `sparsity` and is zero otherwise: 1 keeps all draws, 24
// leaves about 4 percent. Zero is not allowed, as it is the divisor of the remainder.
Weights RandomWeights(std::mt19937& rng, int taps, int outs, int ins, int sparsity = 1) {
  Weights w(static_cast<size_t>(taps),
            std::vector<std::vector<int8_t>>(static_cast<size_t>(outs),
                                             std::vector<int8_t>(static_cast<size_t>(ins))));
  for (auto& tap : w) {
    for (auto& row : tap) {
      for (int8_t& v : row) v = rng() % sparsity == 0 ? static_cast<int8_t>(rng()) : 0;
    }
  }
  return w;
}

int32_t Value(uint8_t byte, bool is_signed) {
  // The byte 0xFF gives -1 when signed and 255 when unsigned.
  return is_signed ? int32_t{static_cast<int8_t>(byte)} : int32_t{byte};
}

// The direct convolution of one output word, wrapping in 32 bits.
int32_t Direct(const Input& in, const Weights& w, const axo::Convolution& c, int n, int oy,
               int ox) {
  // Summed unsigned because overflow must wrap modulo 2^32; overflow of a signed sum would be
  // undefined.
  uint32_t sum = 0;
  for (int ky = 0; ky < static_cast<int>(c.kernel_height); ++ky) {
    for (int kx = 0; kx < static_cast<int>(c.kernel_width); ++kx) {
      // The casts to int let a padded position go negative, which the range test below relies on.
      // With stride 2 and padding 1, output row 2 and tap row 2 give 2 x 2 + 2 - 1 = 5, one past
      // the last row of a 5-row tile.
      const int y = oy * static_cast<int>(c.y_stride) + ky - static_cast<int>(c.top_pad);
      const int x = ox * static_cast<int>(c.x_stride) + kx - static_cast<int>(c.left_pad);
      const bool inside = y >= 0 && y < in.height && x >= 0 && x < in.width;
      for (int ch = 0; ch < in.channels; ++ch) {
        // Pixels inside enter as they are, without subtracting the zero point; a position outside
        // stands for a pixel equal to the zero point, in all input channels.
        const int32_t v =
            inside ? Value(in.At(ch, y, x), c.signed_input) : static_cast<int32_t>(c.zero_point);
        // The product is formed in 64 bits, since -128 times a zero point of 0x80000000 is 2^38.
        // The cast then keeps the low 32 bits, which is all a wrapping sum needs.
        sum += static_cast<uint32_t>(
            w[static_cast<size_t>(ky * static_cast<int>(c.kernel_width) + kx)][n][ch] * int64_t{v});
      }
    }
  }
  return static_cast<int32_t>(sum);
}

// The scatter of every input pixel through every tap, summed per output word.
int32_t Scatter(const Input& in, const Weights& w, const axo::Convolution& c, int n, int oy,
                int ox) {
  uint32_t sum = 0;
  for (int ky = 0; ky < static_cast<int>(c.kernel_height); ++ky) {
    for (int kx = 0; kx < static_cast<int>(c.kernel_width); ++kx) {
      for (int iy = 0; iy < in.height; ++iy) {
        for (int ix = 0; ix < in.width; ++ix) {
          // Here the stride scales the input position, the reverse of the direct form. With stride
          // 2 and top padding 1, input row 1 through tap row 2 lands on output row 2 + 2 - 1 = 3.
          // Pairs that land elsewhere, also before row 0, add nothing to this word.
          if (ky + iy * static_cast<int>(c.y_stride) - static_cast<int>(c.top_pad) != oy ||
              kx + ix * static_cast<int>(c.x_stride) - static_cast<int>(c.left_pad) != ox) {
            continue;
          }
          for (int ch = 0; ch < in.channels; ++ch) {
            // Unlike the direct form, the zero point is subtracted from the pixel, so a pixel
            // equal to it contributes nothing. The int product below does not overflow for the
            // small zero points used with this function.
            const int32_t d =
                Value(in.At(ch, iy, ix), c.signed_input) - static_cast<int32_t>(c.zero_point);
            sum += static_cast<uint32_t>(
                w[static_cast<size_t>(ky * static_cast<int>(c.kernel_width) + kx)][n][ch] * d);
          }
        }
      }
    }
  }
  return static_cast<int32_t>(sum);
}

// Holds the memories that the models read and write. GoogleTest builds a new fixture for each
// test, so tests start from zero weights and data, filled accumulators and the same random
// sequence. Within one test, contents stay from one model run to the next unless the test resets
// them.
class ConvTest : public ::testing::Test {
 protected:
  ConvTest() : arch_(testing::MainPreset()) {}

  // Channel ch goes to lane first_lane + ch, and row y starts at addr + y x stride. With address 3
  // and stride 8, pixel (2, 3) is at 3 + 16 + 3 = 22. Bytes between the rows are left alone, and
  // the bounds are the caller's duty.
  void PlaceInput(const Input& in, uint32_t addr, uint32_t stride, int first_lane = 0) {
    for (int ch = 0; ch < in.channels; ++ch) {
      for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
          data_[first_lane + ch][addr + y * stride + x] = in.At(ch, y, x);
        }
      }
    }
  }
  // Weight (n, c) of each tap at addr + tap x C in the architecture's layout.
  void PlaceWeights(const Weights& w, uint32_t addr, bool vertical) {
    for (size_t tap = 0; tap < w.size(); ++tap) {
      for (int n = 0; n < kC; ++n) {
        for (int ch = 0; ch < kC; ++ch) {
          // Horizontal puts the input channel on the bank and the output channel on the offset;
          // vertical swaps them. At address 100, tap 2 with n 5 and ch 9 is bank 9, offset 100 +
          // 128 + 5 = 233, or bank 5, offset 237.
          const int bank = vertical ? n : ch;
          const int j = vertical ? ch : n;
          weight_[bank][addr + tap * kC + j] = w[tap][n][ch];
        }
      }
    }
  }
  // Every output word of the instruction against `expect`.
  template <typename F>
  void ExpectOutputs(const axo::Convolution& c, F expect) {
    int wrong = 0;
    for (uint32_t oy = 0; oy < c.output_height; ++oy) {
      for (uint32_t ox = 0; ox < c.output_width; ++ox) {
        for (int n = 0; n < kC; ++n) {
          const int32_t want = expect(n, static_cast<int>(oy), static_cast<int>(ox));
          // Output rows follow one another without a gap, so the output width is also the row
          // stride in the accumulators.
          const int32_t got = acc_[n][c.output_addr + oy * c.output_width + ox];
          // Prints the first four mismatches in detail and goes on counting, so a model that is
          // wrong everywhere does not flood the log; the total is checked at the end.
          if (want != got && ++wrong < 5) {
            ADD_FAILURE() << "n " << n << " (" << oy << ", " << ox << "): " << got
                          << " != " << want;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  axo::Arch arch_;
  WeightMemory weight_ = WeightMemory(kC, std::vector<int8_t>(2048, 0));
  DataMemory data_ = DataMemory(kC, std::vector<uint8_t>(512, 0));
  AccMemory acc_ = AccMemory(kC, std::vector<int32_t>(256, kGarbage));
  // The fixed seed makes a failing case repeat with the same data.
  std::mt19937 rng_{11};
};

// A 3 x 3 convolution of a 5 x 6 tile, padding 1.
axo::Convolution Conv3x3(uint32_t stride) {
  axo::Convolution c;
  c.input_addr = 3;
  c.input_height = 5;
  c.input_width = 6;
  // Two bytes wider than a row, so a model that used the width as the stride would read wrong
  // pixels. The tile spans bytes 3 to 3 + 4 x 8 + 5 = 40 of a lane.
  c.input_stride = 8;
  c.output_addr = 7;
  c.kernel_height = 3;
  c.kernel_width = 3;
  c.x_stride = stride;
  c.y_stride = stride;
  c.top_pad = 1;
  c.left_pad = 1;
  // The 2 is one padded line on both sides, though the instruction states just top and left; the
  // far side follows from the output size. Stride 1 gives 5 x 6 outputs and stride 2 gives 3 x 3,
  // as 5 / 2 rounds down to 2 for the width.
  c.output_height = (5 + 2 - 3) / stride + 1;
  c.output_width = (6 + 2 - 3) / stride + 1;
  c.weight_addr = 100;
  c.zero_point = 3;
  return c;
}

// One variant of the plain convolution. The name becomes the suffix of the test's name, so it has
// to be unique and made of letters, digits or underscores.
struct PlainCase {
  const char* name;
  bool vertical;
  bool is_signed;
  uint32_t stride;
  bool accumulate;
};

class PlainConvTest : public ConvTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainConvTest, EqualsTheDirectConvolution) {
  const PlainCase& p = GetParam();
  // The architecture flag and the layout written by PlaceWeights must agree; with one changed
  // alone, the model would see input and output channels swapped.
  arch_.weight_loading_direction = p.vertical ? axo::Arch::Vertical : axo::Arch::Horizontal;
  axo::Convolution c = Conv3x3(p.stride);
  c.signed_input = p.is_signed;
  c.accumulate = p.accumulate;
  const Input in = RandomInput(rng_, kC, 5, 6);
  const Weights w = RandomWeights(rng_, 9, kC, kC);
  PlaceInput(in, c.input_addr, c.input_stride);
  PlaceWeights(w, c.weight_addr, p.vertical);
  DumpTransaction off = Off();
  ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_);
  ExpectOutputs(c, [&](int n, int oy, int ox) {
    const int32_t sum = Direct(in, w, c, n, oy, ox);
    // The expected word starts from the fill value and wraps as the model does, so this case shows
    // that the earlier content is kept and added to once.
    return p.accumulate
               ? static_cast<int32_t>(static_cast<uint32_t>(kGarbage) + static_cast<uint32_t>(sum))
               : sum;
  });
  // The words just before and just after the output must stay untouched: 6 and 37 for the 30 words
  // of stride 1, 6 and 16 for the 9 words of stride 2.
  EXPECT_EQ(acc_[0][6], kGarbage);
  EXPECT_EQ(acc_[0][7 + c.output_height * c.output_width], kGarbage);
}

// The values after the name are vertical, signed, stride and accumulate. Stride2 also covers the
// vertical layout together with signed input.
INSTANTIATE_TEST_SUITE_P(Cases, PlainConvTest,
                         ::testing::Values(PlainCase{"Horizontal", false, false, 1, false},
                                           PlainCase{"Vertical", true, false, 1, false},
                                           PlainCase{"Signed", false, true, 1, false},
                                           PlainCase{"Stride2", true, true, 2, false},
                                           PlainCase{"Accumulate", false, false, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvTest, BothWeightLayoutsGiveEqualAccumulators) {
  const axo::Convolution c = Conv3x3(1);
  PlaceInput(RandomInput(rng_, kC, 5, 6), c.input_addr, c.input_stride);
  const Weights w = RandomWeights(rng_, 9, kC, kC);
  DumpTransaction off = Off();
  PlaceWeights(w, c.weight_addr, false);
  ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_);
  // Copied, because the second run writes to the same accumulators.
  const AccMemory horizontal = acc_;
  PlaceWeights(w, c.weight_addr, true);
  arch_.weight_loading_direction = axo::Arch::Vertical;
  // Cleared so that a word the second run fails to write cannot pass by still holding the first
  // result.
  acc_.assign(kC, std::vector<int32_t>(256, 0));
  ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_);
  for (int n = 0; n < kC; ++n) {
    for (uint32_t a = 0; a < 7 + c.output_height * c.output_width; ++a) {
      // Words below the output address differ by design, the fill value before and 0 now, so they
      // are skipped.
      if (a >= 7) {
        EXPECT_EQ(acc_[n][a], horizontal[n][a]) << n << " " << a;
      }
    }
  }
}

TEST_F(ConvTest, TheSignFlagDecidesHowADataByteReads) {
  axo::Convolution c;
  c.input_height = c.input_width = c.output_height = c.output_width = 1;
  c.kernel_height = c.kernel_width = 1;
  c.input_stride = 1;
  c.x_stride = c.y_stride = 1;
  weight_[0][0] = 1;  // weight (0, 0): input channel 0 into output channel 0
  // With a weight of 1, the output is the byte as the model reads it.
  data_[0][0] = 0xFF;
  DumpTransaction off = Off();
  c.signed_input = true;
  ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_);
  EXPECT_EQ(acc_[0][0], -1);
  c.signed_input = false;
  ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_);
  // The second run replaces the word; adding to the earlier -1 would give 254.
  EXPECT_EQ(acc_[0][0], 255);
  // Output channel 1 has a zero weight, so its word is set to 0 and does not keep the fill value.
  EXPECT_EQ(acc_[1][0], 0);
}

TEST_F(ConvTest, ATapOutsideTheInputReadsTheZeroPoint) {
  axo::Convolution c = Conv3x3(1);
  // The highest row reached is 4 + 2 - 10 = -4. The data memory is left at 0, so a model that read
  // it in place of the zero point 3 would give 0.
  c.top_pad = 10;  // every tap of every output lies outside
  const Weights w = RandomWeights(rng_, 9, kC, kC);
  PlaceWeights(w, c.weight_addr, false);
  DumpTransaction off = Off();
  ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_);
  ExpectOutputs(c, [&](int n, int, int) {
    int32_t sum = 0;
    for (const auto& tap : w) {
      // All 9 x 64 weights of the output channel multiply the same zero point, so the expected
      // word does not depend on the output position.
      for (const int8_t v : tap[n]) sum += v * 3;
    }
    return sum;
  });
}

TEST_F(ConvTest, EveryZeroPointReadsAsItsFullWord) {
  // Zero points within 16 bits (read as signed 32-bit values) and beyond, for the plain and the
  // small-channel models; padded taps read them in full and the sums wrap in 32 bits.
  const Input in = RandomInput(rng_, kC, 5, 6);
  const Weights w = RandomWeights(rng_, 9, kC, kC);
  PlaceInput(in, 3, 8);
  PlaceWeights(w, 100, false);
  // The values sit on both sides of the 16-bit signed limits: 32767 fits and 32768 does not,
  // 0xFFFFFF80 is -128 and fits, and 0xFFFF7FFF is -32769 and does not. 0x80000000 is the lowest
  // 32-bit value.
  for (const uint32_t zero_point :
       {0u, 255u, 0xFFFFFF80u, 32767u, 32768u, 0xFFFF7FFFu, 0x12345678u, 0x80000000u}) {
    SCOPED_TRACE(zero_point);
    axo::Convolution c = Conv3x3(1);
    c.zero_point = zero_point;
    DumpTransaction off = Off();
    ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_);
    ExpectOutputs(c, [&](int n, int oy, int ox) { return Direct(in, w, c, n, oy, ox); });
    // The small-channel model reads group g's eight lanes at tap g of a 3 x 3 kernel: the
    // direct form over those lanes' bytes and the tap's weights.
    c.is_small = true;
    ExecuteI8ConvSmallCh(c, off, weight_, data_, acc_, arch_);
    ExpectOutputs(c, [&](int n, int oy, int ox) {
      uint32_t sum = 0;
      for (int g = 0; g < 8; ++g) {
        // Group g stands for tap (g / 3, g % 3), so group 5 is row 1, column 2. The 1 is the
        // padding. Eight groups cover eight of the nine taps, and the expected sum has no term for
        // the ninth.
        const int y = oy + g / 3 - 1;
        const int x = ox + g % 3 - 1;
        const bool inside = y >= 0 && y < in.height && x >= 0 && x < in.width;
        for (int r = 0; r < 8; ++r) {
          const int b = g * 8 + r;
          const int64_t v =
              inside ? Value(in.At(b, y, x), false) : static_cast<int32_t>(zero_point);
          // The taps are spread over the lanes, not over addresses, so one stretch of 64 weights
          // serves the whole kernel: lane b at offset n, in the horizontal layout placed above.
          sum += static_cast<uint32_t>(weight_[b][c.weight_addr + n] * v);
        }
      }
      return static_cast<int32_t>(sum);
    });
  }
}

TEST_F(ConvTest, AnEmptyKernelWritesNothing) {
  axo::Convolution c = Conv3x3(1);
  // No taps, yet the 5 x 6 output size stays. The words must keep their content and not become 0
  // as for an empty sum.
  c.kernel_width = 0;
  // Weight memory holds no packed stream here, so the packed path must also cope with having no
  // tap to unpack.
  c.pack_mode = axo::PackMode::Mask;
  DumpTransaction off = Off();
  ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_);
  ExecuteI8ConvTransposed(c, off, weight_, data_, acc_, arch_);
  for (const auto& lane : acc_) {
    // The assert stops at the first changed word and so avoids thousands of repeated failures.
    for (const int32_t word : lane) ASSERT_EQ(word, kGarbage);
  }
}

TEST_F(ConvTest, TheTraceShowsNineRunningValuesPerWord) {
  const test::TempDir dir;
  fs::create_directories(dir.path() / "conv2");
  axo::Convolution c = Conv3x3(1);
  c.top_pad = c.left_pad = 0;
  // One output word and no padding, so the trace of a channel is just the nine values that word 7
  // takes in turn.
  c.output_height = c.output_width = 1;
  const Input in = RandomInput(rng_, kC, 5, 6);
  const Weights w = RandomWeights(rng_, 9, kC, kC);
  PlaceInput(in, c.input_addr, c.input_stride);
  PlaceWeights(w, c.weight_addr, false);
  {
    // The log lives in its own block so that it is closed before its files are read. The name
    // "conv" and the number 2 select the conv2 directory created above, with one file per output
    // channel.
    DumpTransaction log(true, dir.path(), "conv", 2, kC, {T::Acc});
    ExecuteI8ConvPw(c, log, weight_, data_, acc_, arch_);
  }
  for (int n : {0, 41}) {
    std::ostringstream want;
    uint32_t running = 0;
    for (int tap = 0; tap < 9; ++tap) {
      // The tap (ky, kx) of the 1 x 1 output reads input pixel (ky, kx).
      uint32_t part = 0;
      for (int ch = 0; ch < kC; ++ch) {
        part += static_cast<uint32_t>(w[static_cast<size_t>(tap)][n][ch] *
                                      int32_t{in.At(ch, tap / 3, tap % 3)});
      }
      // Each trace line shows the sum so far and not the part of its tap, so the order of the taps
      // matters here, while the final sums in other tests do not depend on it.
      running += part;
      want << "00000007 " << std::hex << std::uppercase;
      // The width applies to the next output alone, so it is set again for each value and after
      // the address text. The unsigned sum prints negative values in two's complement, -1 as
      // FFFFFFFF.
      want.width(8);
      want.fill('0');
      want << running << "\n";
    }
    std::ifstream file(dir.path() / "conv2" / ("ch" + std::to_string(n) + ".hex"));
    std::stringstream got;
    got << file.rdbuf();
    EXPECT_EQ(got.str(), want.str()) << n;
  }
}

TEST_F(ConvTest, PackedWeightsGiveTheDenseResult) {
  const Arch main_arch = Arch::FromString("arch: \"AXOM180R0003\"").value();
  axo::Convolution c = Conv3x3(1);
  const Input in = RandomInput(rng_, kC, 5, 6);
  // About one weight in 24 is non-zero, so that there is something for the packer to drop.
  const Weights w = RandomWeights(rng_, 9, kC, kC, 24);
  PlaceInput(in, c.input_addr, c.input_stride);
  // The packer's blocks hold, per tap, row n and column c of the horizontal layout.
  std::vector<signed char> flat;
  for (const auto& tap : w) {
    // The order is tap, output channel, input channel: 9 x 64 x 64 values.
    for (const auto& row : tap) flat.insert(flat.end(), row.begin(), row.end());
  }
  for (const auto type : {sparse::PackingType::ALIGNED, sparse::PackingType::UNALIGNED}) {
    for (const auto method : {sparse::PackingMethod::MASK, sparse::PackingMethod::INDEX}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(type)) + "/" +
                   std::to_string(static_cast<int>(method)));
      const sparse::WeightPackingResult packed =
          sparse::CompressWeights(9, flat, type, method, main_arch);
      ASSERT_TRUE(packed.valid);
      const std::vector<std::vector<int8_t>> matrix = packed.ToMatrix(kC);
      for (int lane = 0; lane < kC; ++lane) {
        // Clears out the stream of the round before. The filler is not zero, so reading it as
        // weights would change the sums.
        std::fill(weight_[lane].begin(), weight_[lane].end(), 0x11);
        std::copy(matrix[lane].begin(), matrix[lane].end(), weight_[lane].begin() + 40);
      }
      c.weight_addr = 40;
      c.pack_mode =
          method == sparse::PackingMethod::MASK ? axo::PackMode::Mask : axo::PackMode::Index;
      c.pack_is_aligned = type == sparse::PackingType::ALIGNED;
      // The depth comes from the packer and has to travel with the stream; together with the mode
      // and the alignment flag it tells the model how to unpack.
      c.pack_block_info = static_cast<uint8_t>(packed.aligned_depth);
      DumpTransaction off = Off();
      ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_);
      ExpectOutputs(c, [&](int n, int oy, int ox) { return Direct(in, w, c, n, oy, ox); });
    }
  }
}

TEST_F(ConvTest, APackedTapThatDoesNotUnpackKeepsTheTapsBefore) {
  // The packed stream ends inside the blocks of the later taps. The untraced model must leave
  // the words as the traced one, which goes element by element, does.
  const Arch main_arch = Arch::FromString("arch: \"AXOM180R0003\"").value();
  axo::Convolution c = Conv3x3(1);
  PlaceInput(RandomInput(rng_, kC, 5, 6), c.input_addr, c.input_stride);
  std::vector<signed char> flat;
  for (const auto& tap : RandomWeights(rng_, 9, kC, kC, 4)) {
    for (const auto& row : tap) flat.insert(flat.end(), row.begin(), row.end());
  }
  const sparse::WeightPackingResult packed = sparse::CompressWeights(
      9, flat, sparse::PackingType::ALIGNED, sparse::PackingMethod::MASK, main_arch);
  ASSERT_TRUE(packed.valid);
  const std::vector<std::vector<int8_t>> matrix = packed.ToMatrix(kC);
  // Two thirds of the stream leaves whole taps at the front, which the last check of the loop
  // needs, and cuts off the later ones.
  const size_t kept = matrix[0].size() * 2 / 3;
  for (int lane = 0; lane < kC; ++lane) {
    // Assigning shortens the lane to 40 entries and the insert adds the kept part, so the lane
    // ends where the stream is cut. Reading on then leaves the memory and throws; in a lane of
    // full length it would find other bytes.
    weight_[lane].assign(40, 0x11);
    weight_[lane].insert(weight_[lane].end(), matrix[lane].begin(), matrix[lane].begin() + kept);
  }
  c.weight_addr = 40;
  c.pack_mode = axo::PackMode::Mask;
  c.pack_is_aligned = true;
  c.pack_block_info = static_cast<uint8_t>(packed.aligned_depth);
  const test::TempDir dir;
  fs::create_directories(dir.path() / "conv0");
  for (const bool accumulate : {false, true}) {
    SCOPED_TRACE(accumulate);
    c.accumulate = accumulate;
    // Both runs must start from the same words, above all when accumulating, or the comparison
    // below would mean nothing.
    for (auto& lane : acc_) std::fill(lane.begin(), lane.end(), kGarbage);
    {
      DumpTransaction log(true, dir.path(), "conv", 0, kC, {T::Acc});
      EXPECT_THROW(ExecuteI8ConvPw(c, log, weight_, data_, acc_, arch_), std::out_of_range);
    }
    const AccMemory traced = acc_;
    for (auto& lane : acc_) std::fill(lane.begin(), lane.end(), kGarbage);
    DumpTransaction off = Off();
    EXPECT_THROW(ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_), std::out_of_range);
    // The whole memory is compared, so a fast path that wrote part of the failing tap would be
    // noticed.
    EXPECT_EQ(acc_, traced);
    // Guards against a trivial match: if the first tap had already failed, both memories would be
    // equal but untouched.
    EXPECT_NE(acc_[0][c.output_addr], kGarbage);
  }
}

TEST_F(ConvTest, AccessesOutsideTheMemoriesThrowAfterTheEarlierWords) {
  axo::Convolution c = Conv3x3(1);
  const Weights w = RandomWeights(rng_, 9, kC, kC);
  PlaceWeights(w, c.weight_addr, false);
  // 256 - 30 + 1 = 227, so the 30 words cover 227 to 256 while the last valid address is 255.
  c.output_addr = 256 - c.output_width * c.output_height + 1;  // the last word is outside
  DumpTransaction off = Off();
  EXPECT_THROW(ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_), std::out_of_range);
  // The first tap set the words before the last position's: (0, 0) reads the zero point.
  int32_t corner = 0;
  // Tap 0 of output (0, 0) reads position (-1, -1), which is padding with value 3. The throw comes
  // while tap 0 is still running, so the other eight taps add nothing to the word.
  for (int ch = 0; ch < kC; ++ch) corner += w[0][5][ch] * 3;
  EXPECT_EQ(acc_[5][c.output_addr], corner);
  axo::Convolution far = Conv3x3(1);
  // The first tap alone needs offsets 2000 to 2063, past the 2048 weights of a bank.
  far.weight_addr = 2000;
  EXPECT_THROW(ExecuteI8ConvPw(far, off, weight_, data_, acc_, arch_), std::out_of_range);
}

TEST_F(ConvTest, TheCheckedFormGivesTheSameWords) {
  // Stride 2 without padding never reads the tile's last column: lanes that end before it
  // send the model through its checked form, which must not differ.
  axo::Convolution c = Conv3x3(2);
  c.top_pad = c.left_pad = 0;
  c.output_height = c.output_width = 2;
  const Input in = RandomInput(rng_, kC, 5, 6);
  const Weights w = RandomWeights(rng_, 9, kC, kC);
  PlaceInput(in, c.input_addr, c.input_stride);
  PlaceWeights(w, c.weight_addr, false);
  // The lanes end after byte 3 + 4 x 8 + 4 = 39, which is row 4, column 4, the last pixel the
  // kernel reaches. Column 5 of that row would be byte 40.
  for (auto& lane : data_) lane.resize(c.input_addr + 4 * c.input_stride + 5);
  DumpTransaction off = Off();
  ExecuteI8ConvPw(c, off, weight_, data_, acc_, arch_);
  ExpectOutputs(c, [&](int n, int oy, int ox) { return Direct(in, w, c, n, oy, ox); });
  // The transposed form reads only inputs that reach an output: rows 0 and 1 here.
  c.is_transposed = true;
  c.x_stride = c.y_stride = 1;
  // A full output would have 5 + 3 - 1 = 7 rows. With 2 rows, input row iy counts only if iy + ky
  // is below 2, so rows 2 to 4 drop out and the missing byte is not needed.
  c.output_height = 2;
  c.output_width = 8;
  Input top{kC, 2, 6, {}};
  for (int ch = 0; ch < kC; ++ch) {
    // A channel has 30 bytes in the logical input, and its first 12 are rows 0 and 1.
    for (int i = 0; i < 12; ++i) top.bytes.push_back(in.bytes[static_cast<size_t>(ch * 30 + i)]);
  }
  ExecuteI8ConvTransposed(c, off, weight_, data_, acc_, arch_);
  ExpectOutputs(c, [&](int n, int oy, int ox) { return Scatter(top, w, c, n, oy, ox); });
}

TEST_F(ConvTest, SmallChannelSumsOneTapPerLaneGroup) {
  // data_row_merge 8: 8 groups of 8 lanes; a 2 x 3 kernel uses groups 0 to 5 with 8 input
  // channels each, groups 6 and 7 hold zero weights.
  const int merge = arch_.data_row_merge;
  ASSERT_EQ(merge, 8);
  axo::Convolution c = Conv3x3(1);
  c.is_small = true;
  c.kernel_height = 2;
  c.kernel_width = 3;
  // Rows are 5 + 2 - 2 + 1 = 6 for the two-row kernel, and columns are 6 + 2 - 3 + 1 = 6.
  c.output_height = 5 + 2 - 2 + 1;
  c.output_width = 6 + 2 - 3 + 1;
  c.weight_addr = 9;
  const Input in = RandomInput(rng_, merge, 5, 6);
  const Weights w = RandomWeights(rng_, 6, kC, merge);
  // Each group reads its own lanes, so the same eight channels are copied into all eight groups;
  // the groups then differ by tap position and weights.
  for (int g = 0; g < kC / merge; ++g) PlaceInput(in, c.input_addr, c.input_stride, g * merge);
  for (const bool vertical : {false, true}) {
    SCOPED_TRACE(vertical);
    arch_.weight_loading_direction = vertical ? axo::Arch::Vertical : axo::Arch::Horizontal;
    for (int n = 0; n < kC; ++n) {
      for (int b = 0; b < kC; ++b) {
        const int g = b / merge;
        // The zeros are written out and not left to the initial memory, since the second layout
        // reuses addresses that hold weights of the first.
        const int8_t v = g < 6 ? w[static_cast<size_t>(g)][n][b % merge] : 0;
        if (vertical) {
          weight_[n][c.weight_addr + b] = v;
        } else {
          weight_[b][c.weight_addr + n] = v;
        }
      }
    }
    DumpTransaction off = Off();
    ExecuteI8ConvSmallCh(c, off, weight_, data_, acc_, arch_);
    ExpectOutputs(c, [&](int n, int oy, int ox) { return Direct(in, w, c, n, oy, ox); });
  }
  // The merge is the number of lanes per group and so a divisor; zero has to be refused with an
  // exception before it is used.
  arch_.data_row_merge = 0;
  DumpTransaction off = Off();
  EXPECT_THROW(ExecuteI8ConvSmallCh(c, off, weight_, data_, acc_, arch_), std::invalid_argument);
}

TEST_F(ConvTest, TransposedSetsEachWordAtItsFirstContribution) {
  for (const uint32_t stride : {1u, 2u}) {
    SCOPED_TRACE(stride);
    axo::Convolution c;
    c.is_transposed = true;
    c.input_addr = 2;
    c.input_height = 3;
    c.input_width = 4;
    c.input_stride = 5;
    c.kernel_height = c.kernel_width = 3;
    c.x_stride = c.y_stride = stride;
    c.top_pad = 1;
    // The top padding cuts one row off the full output: 4 rows for stride 1 and 6 for stride 2.
    // The width is uncut, 6 and 9.
    c.output_height = (3 - 1) * stride + 3 - 1;
    c.output_width = (4 - 1) * stride + 3;
    c.output_addr = 20;
    c.weight_addr = 50;
    c.zero_point = 7;
    // Stride 1 covers unsigned and stride 2 signed input, both with a zero point that is not 0.
    c.signed_input = stride == 2;
    const Input in = RandomInput(rng_, kC, 3, 4);
    const Weights w = RandomWeights(rng_, 9, kC, kC);
    PlaceInput(in, c.input_addr, c.input_stride);
    PlaceWeights(w, c.weight_addr, false);
    // Starting from the fill value shows a word that was added to without being set first, as the
    // fill value would remain in its sum.
    acc_.assign(kC, std::vector<int32_t>(256, kGarbage));
    DumpTransaction off = Off();
    ExecuteI8ConvTransposed(c, off, weight_, data_, acc_, arch_);
    ExpectOutputs(c, [&](int n, int oy, int ox) { return Scatter(in, w, c, n, oy, ox); });
  }
}

TEST_F(ConvTest, AChainOfOneIsThePlainConvolutionUntraced) {
  const test::TempDir dir;
  fs::create_directories(dir.path() / "conv0");
  const axo::Convolution c = Conv3x3(1);
  const Input in = RandomInput(rng_, kC, 5, 6);
  const Weights w = RandomWeights(rng_, 9, kC, kC);
  PlaceInput(in, c.input_addr, c.input_stride);
  PlaceWeights(w, c.weight_addr, false);
  arch_.weight_loading_direction = axo::Arch::Vertical;  // the chain reads horizontally anyway
  // This call takes no transaction, so a chain leaves no trace.
  ExecuteI8ConvPwReductionInterconnect({c}, weight_, data_, acc_, arch_);
  ExpectOutputs(c, [&](int n, int oy, int ox) { return Direct(in, w, c, n, oy, ox); });
}

TEST_F(ConvTest, AChainSumsTheMembersInputChannels) {
  // Three members with their own input and weight regions: one convolution over 192 channels.
  constexpr int kMembers = 3;
  std::vector<axo::Convolution> chain;
  const Input in = RandomInput(rng_, kMembers * kC, 5, 6);
  const Weights w = RandomWeights(rng_, 9, kC, kMembers * kC);
  for (int m = 0; m < kMembers; ++m) {
    axo::Convolution q = Conv3x3(1);
    // The regions must not overlap. Inputs start at 10, 110 and 210 and span 38 bytes; weights
    // start at 5, 605 and 1205 and take 576 each, so the last ends at 1780 of 2048.
    q.input_addr = 100 * m + 10;
    q.weight_addr = 600 * m + 5;
    // Address 999 lies outside the 256 accumulator words, so a model that used an earlier member's
    // output address could not pass.
    q.output_addr = 999;  // only the last member's geometry counts
    Input part{kC, 5, 6, {}};
    for (int ch = 0; ch < kC; ++ch) {
      // Member m gets channels m x 64 to m x 64 + 63 of the joint input, 30 bytes each. The
      // weights below are cut the same way.
      for (int i = 0; i < 30; ++i) part.bytes.push_back(in.bytes[(m * kC + ch) * 30 + i]);
    }
    PlaceInput(part, q.input_addr, q.input_stride);
    Weights slice(9, std::vector<std::vector<int8_t>>(kC, std::vector<int8_t>(kC)));
    for (int tap = 0; tap < 9; ++tap) {
      for (int n = 0; n < kC; ++n) {
        for (int ch = 0; ch < kC; ++ch) slice[tap][n][ch] = w[tap][n][m * kC + ch];
      }
    }
    PlaceWeights(slice, q.weight_addr, false);
    chain.push_back(q);
  }
  chain.back().output_addr = 30;
  // The reference points into the vector, so the chain must not grow after this line.
  const axo::Convolution& last = chain.back();
  ExecuteI8ConvPwReductionInterconnect(chain, weight_, data_, acc_, arch_);
  ExpectOutputs(last, [&](int n, int oy, int ox) { return Direct(in, w, last, n, oy, ox); });
  EXPECT_THROW(ExecuteI8ConvPwReductionInterconnect({}, weight_, data_, acc_, arch_),
               std::invalid_argument);
}

TEST(ConvDeathTest, ASmallChannelLastMemberEndsTheProcess) {
  axo::Convolution small;
  small.is_small = true;
  // The lanes are empty, so the check has to fire before the model touches a memory.
  WeightMemory weight(kC);
  DataMemory data(kC);
  AccMemory acc(kC);
  EXPECT_CHECK_FAILURE(ExecuteI8ConvPwReductionInterconnect({axo::Convolution{}, small}, weight,
                                                            data, acc, testing::MainPreset()),
                       "Check failed: !c.is_small Cannot be called with small ch convolution");
}

TEST(ConvDispatch, ACompletedConvolutionSetsItsAccumulators) {
  AxoSimulator sim(testing::MainPreset(), {}, {});
  axo::Convolution c;
  c.output_addr = 4;
  c.output_height = c.output_width = 2;
  c.input_height = c.input_width = 2;
  c.input_stride = 2;
  c.kernel_height = c.kernel_width = 1;
  c.x_stride = c.y_stride = 1;
  testing::SimProgram<> program;
  program.Add(testing::Ip(axo::Mod::Convolution, 0), c);
  program.GiveTo(sim);
  // Read before the run, because the power-up content is not assumed to have a certain value.
  const int32_t before = sim.acc_mem()[9][8];
  ASSERT_TRUE(sim.DoIt(0));
  // The weights are zero: the four words become 0, the next keeps its power-up value.
  for (uint32_t a = 4; a < 8; ++a) EXPECT_EQ(sim.acc_mem()[9][a], 0);
  EXPECT_EQ(sim.acc_mem()[9][8], before);
}

}  // namespace
}  // namespace nyra::sim
