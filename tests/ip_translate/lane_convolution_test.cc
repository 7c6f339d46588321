#include "ip_translate/lane_convolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace nyra::sim {
namespace {

// Each instruction set's kernels, AVX-512's with both forms of its products: the multiply-add
// and the dot-product instruction (which runs only where the processor has it; elsewhere its
// form is the multiply-add again).
struct KernelForm {
  cpu::Isa isa;
  PairProducts products;
};

constexpr KernelForm kForms[] = {{cpu::Isa::kGeneric, PairProducts::kFastest},
                                 {cpu::Isa::kAvx2, PairProducts::kFastest},
                                 {cpu::Isa::kAvx512, PairProducts::kMultiplyAdd},
                                 {cpu::Isa::kAvx512, PairProducts::kFastest}};

std::string FormName(const KernelForm& f) {
  return std::string(cpu::IsaName(f.isa)) +
         (f.products == PairProducts::kMultiplyAdd ? " multiply-add" : "");
}

struct RowCase {
  const char* name;
  size_t inputs;
  size_t width;
  int32_t zero_point;  // the value of every third input
  bool first;
  size_t outputs = 3;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class AccumulateRowCases : public ::testing::TestWithParam<RowCase> {};

// Both input widths against the 64-bit sum cut to 32 bits, for odd and even input counts,
// widths inside one block and across blocks, and output counts inside and across the register
// blocks, on every instruction set the processor runs; the accumulators around the row stay
// untouched.
TEST_P(AccumulateRowCases, MatchTheWrappedSum) {
  const RowCase& p = GetParam();
  const size_t kOutputs = p.outputs;
  constexpr size_t kRow = 5;
  const size_t kDepth = kRow + p.width + 3;
  std::mt19937 rng(3);
  std::vector<int32_t> w(kOutputs * p.inputs);
  for (int32_t& v : w) v = static_cast<int8_t>(rng());
  std::vector<std::vector<int32_t>> inputs(p.inputs, std::vector<int32_t>(p.width));
  for (size_t k = 0; k < p.inputs; ++k) {
    for (size_t n = 0; n < p.width; ++n) {
      inputs[k][n] = (k + n) % 3 == 0 ? p.zero_point : static_cast<int32_t>(rng() % 256) - 128;
    }
  }
  std::vector<std::vector<int32_t>> start(kOutputs, std::vector<int32_t>(kDepth));
  for (auto& lane : start) {
    for (int32_t& v : lane) v = static_cast<int32_t>(rng());
  }
  std::vector<std::vector<int32_t>> expected = start;
  for (size_t oc = 0; oc < kOutputs; ++oc) {
    for (size_t n = 0; n < p.width; ++n) {
      int64_t sum = p.first ? 0 : expected[oc][kRow + n];
      for (size_t k = 0; k < p.inputs; ++k) sum += int64_t{w[oc * p.inputs + k]} * inputs[k][n];
      expected[oc][kRow + n] = static_cast<int32_t>(static_cast<uint32_t>(sum));
    }
  }

  const size_t padded = PaddedWidth(p.width);
  std::vector<uint32_t> sum(padded);
  const auto run = [&](auto tag, const KernelForm& f) {
    using T = decltype(tag);
    std::vector<T> x(InputEntries(p.inputs, padded));
    for (size_t k = 0; k < p.inputs; ++k) {
      for (size_t n = 0; n < p.width; ++n) {
        x[InputIndex<T>(k, n, padded)] = static_cast<T>(inputs[k][n]);
      }
    }
    std::vector<std::vector<int32_t>> acc = start;
    AccumulateRow(w.data(), p.inputs, p.inputs, x.data(), p.width, acc, kRow, kOutputs, p.first,
                  sum.data(), f.isa, nullptr, f.products);
    return acc;
  };
  for (const KernelForm& f : kForms) {
    if (f.isa > cpu::ProcessorIsa()) continue;
    if (NarrowInputs(p.zero_point)) {
      EXPECT_EQ(run(int16_t{}, f), expected) << "16-bit inputs on " << FormName(f);
    }
    EXPECT_EQ(run(uint32_t{}, f), expected) << "32-bit inputs on " << FormName(f);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AccumulateRowCases,
                         ::testing::Values(RowCase{"OneInput", 1, 3, 7, false},
                                           RowCase{"OddInputs", 7, 9, -3, true},
                                           RowCase{"EvenInputs", 8, 16, 255, false},
                                           RowCase{"FiveInputs", 5, 17, -32768, false},
                                           RowCase{"WideZeroPoint", 6, 11, -0x76543211, false},
                                           RowCase{"NoInputs", 0, 4, 0, true},
                                           RowCase{"ElevenOutputs", 9, 21, 3, false, 11},
                                           RowCase{"SixteenOutputsFirst", 64, 56, -1, true, 16},
                                           // Rows of one, two and three column vectors of 16,
                                           // whole and cut, past and below eight outputs.
                                           RowCase{"NineColumns", 10, 9, -7, false, 9},
                                           RowCase{"SixteenColumns", 6, 16, 4, true, 8},
                                           RowCase{"SeventeenColumns", 7, 17, 0, false, 8},
                                           RowCase{"ThirtyOneColumns", 9, 31, -128, true, 17},
                                           RowCase{"ThirtyTwoColumns", 3, 32, 127, false, 1},
                                           RowCase{"FortyOneColumns", 12, 41, 9, false, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// At least 64 input pairs: on AVX-512 the channels lie in the vector lanes, in blocks of up to
// 12 pixels of equal widths (within one), 32 channels at a time, the last vector cut.
INSTANTIATE_TEST_SUITE_P(
    PixelBlocks, AccumulateRowCases,
    ::testing::Values(RowCase{"SevenColumns", 128, 7, 5, false, 32},
                      RowCase{"OneColumnOddInputsFirst", 255, 1, -2, true, 16},
                      RowCase{"TwelveColumns", 130, 12, 11, false, 19},
                      RowCase{"ThirteenColumnsThreeOutputs", 129, 13, 0, true, 3},
                      RowCase{"TwentyNineColumns", 144, 29, -128, false, 33},
                      RowCase{"FortyOneColumnsExtremeZeroPoint", 160, 41, -32768, false, 40}),
    [](const auto& info) { return std::string(info.param.name); });

// From 8 input pairs on AVX2 the channels lie in the vector lanes, 16 at a time by blocks of up
// to 6 pixels: blocks of exactly 8 or 16 channels load their weights unmasked, the others
// masked; odd pair counts leave one step past the loop's pairs of steps.
INSTANTIATE_TEST_SUITE_P(
    PixelBlocksAvx2, AccumulateRowCases,
    ::testing::Values(RowCase{"EightOutputsOddPairs", 21, 10, -5, false, 8},
                      RowCase{"SixteenOutputsOddPairsFirst", 17, 7, 3, true, 16},
                      RowCase{"TwentyFourOutputs", 18, 13, 0, false, 24},
                      RowCase{"TwentyThreeOutputsOddPairs", 33, 6, -128, false, 23}),
    [](const auto& info) { return std::string(info.param.name); });

struct TwoRowCase {
  const char* name;
  size_t inputs;
  size_t width;
  size_t outputs;
  bool first;
  bool has_b = true;
};

void PrintTo(const TwoRowCase& c, std::ostream* os) { *os << c.name; }

class TwoPairRowCases : public ::testing::TestWithParam<TwoRowCase> {};

// Two rows of pairs at once against the wrapped 64-bit sums of each row on its own, on every
// instruction set the processor runs (on the narrower ones the rows run one after the other):
// rows of one to eight columns, output counts inside and across the register blocks of 16 and
// 4, without a second row, and every accumulator word around the rows kept. The extreme inputs
// and weights make the pair sums wrap.
TEST_P(TwoPairRowCases, MatchEachRowAlone) {
  const TwoRowCase& p = GetParam();
  constexpr size_t kRowA = 3;
  const size_t row_b = kRowA + p.width + 2;  // two guard words between the rows
  const size_t depth = row_b + p.width + 3;
  std::mt19937 rng(7);
  const size_t count = (p.inputs + 1) / 2;
  const auto weight = [&]() { return rng() % 5 == 0 ? int32_t{-128} : static_cast<int8_t>(rng()); };
  std::vector<int32_t> w(p.outputs * p.inputs);
  for (int32_t& v : w) v = weight();
  const RowWeights pairs(w.data(), p.inputs, p.inputs, p.outputs);
  // Input pairs of each row at their own places, readable to PaddedWidth(width) columns.
  std::vector<std::vector<int16_t>> data_a(count, std::vector<int16_t>(2 * PaddedWidth(p.width)));
  auto data_b = data_a;
  for (auto* rows : {&data_a, &data_b}) {
    for (auto& row : *rows) {
      for (int16_t& v : row) v = rng() % 4 == 0 ? int16_t{-32768} : static_cast<int16_t>(rng());
    }
  }
  std::vector<const int16_t*> rows_a(count), rows_b(count);
  for (size_t q = 0; q < count; ++q) {
    rows_a[q] = data_a[q].data();
    rows_b[q] = data_b[q].data();
  }
  // Inputs past the last of an odd count meet zero weights: their values do not count.
  const auto input = [&](const std::vector<const int16_t*>& rows, size_t k, size_t n) {
    return int64_t{rows[k / 2][2 * n + k % 2]};
  };
  std::vector<std::vector<int32_t>> start(p.outputs, std::vector<int32_t>(depth));
  for (auto& lane : start) {
    for (int32_t& v : lane) v = static_cast<int32_t>(rng());
  }
  std::vector<std::vector<int32_t>> expected = start;
  for (size_t oc = 0; oc < p.outputs; ++oc) {
    for (size_t n = 0; n < p.width; ++n) {
      for (const bool b : {false, true}) {
        if (b && !p.has_b) continue;
        const size_t at = (b ? row_b : kRowA) + n;
        int64_t sum = p.first ? 0 : expected[oc][at];
        for (size_t k = 0; k < p.inputs; ++k) {
          sum += int64_t{w[oc * p.inputs + k]} * input(b ? rows_b : rows_a, k, n);
        }
        expected[oc][at] = static_cast<int32_t>(static_cast<uint32_t>(sum));
      }
    }
  }
  for (const KernelForm& f : kForms) {
    if (f.isa > cpu::ProcessorIsa()) continue;
    std::vector<std::vector<int32_t>> acc = start;
    AccumulateTwoPairRows(pairs, rows_a.data(), p.has_b ? rows_b.data() : nullptr, p.width, acc,
                          kRowA, p.has_b ? row_b : 0, p.outputs, p.first, f.isa, f.products);
    EXPECT_EQ(acc, expected) << FormName(f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TwoPairRowCases,
    ::testing::Values(TwoRowCase{"OneColumnOneOutput", 1, 1, 1, false},
                      TwoRowCase{"SevenColumnsSixteenOutputs", 18, 7, 16, false},
                      TwoRowCase{"SevenColumnsThirtyTwoOutputsFirst", 64, 7, 32, true},
                      TwoRowCase{"EightColumnsNineteenOutputs", 9, 8, 19, false},
                      TwoRowCase{"FiveColumnsThreeOutputsFirst", 4, 5, 3, true},
                      TwoRowCase{"SevenColumnsRowAAlone", 18, 7, 21, false, false},
                      TwoRowCase{"EightColumnsRowAAloneFirst", 7, 8, 16, true, false},
                      // Nine columns take the one-row kernels, one row after the other.
                      TwoRowCase{"NineColumnsOneRowAtATime", 6, 9, 17, false},
                      // From 64 input pairs on, the channels-in-lanes blocks, row after row.
                      TwoRowCase{"SevenColumnsSixtyFourPairs", 128, 7, 32, false},
                      TwoRowCase{"EightColumnsPastSixtyFourPairsRowAAlone", 131, 8, 21, true,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PixelMajorCase {
  const char* name;
  size_t inputs;
  size_t width;
  size_t outputs;
  bool first;
  size_t run_pairs;  // pairs per run; the last run of each row repeats one pair row (step 0)
  size_t pitch_extra = 0;
};

void PrintTo(const PixelMajorCase& c, std::ostream* os) { *os << c.name; }

class PixelMajorCases : public ::testing::TestWithParam<PixelMajorCase> {};

// Sums kept pixel by pixel against the wrapped 64-bit sums, where PixelMajorTakes: runs of
// several lengths, one of them reading one pair row for all its pairs, rows cut into pixel
// blocks of one to six (to twelve on AVX-512, 32 channels at a time), 16, 32 and 64 channels,
// pitches wider than the channels (the words between kept), first and added; the instruction
// sets that do not take the form are refused.
TEST_P(PixelMajorCases, MatchTheWrappedSum) {
  const PixelMajorCase& p = GetParam();
  std::mt19937 rng(5);
  const size_t count = (p.inputs + 1) / 2;
  std::vector<int32_t> w(p.outputs * p.inputs);
  for (int32_t& v : w) v = rng() % 7 == 0 ? int32_t{-128} : static_cast<int8_t>(rng());
  const RowWeights pairs(w.data(), p.inputs, p.inputs, p.outputs);
  const size_t row = 2 * PaddedWidth(p.width);
  std::vector<int16_t> data(count * row);
  for (int16_t& v : data) v = rng() % 5 == 0 ? int16_t{-32768} : static_cast<int16_t>(rng());
  // Pair q's row: its own, but in the last run the row of that run's first pair.
  std::vector<PairRun> runs;
  std::vector<size_t> row_of(count);
  for (size_t q0 = 0; q0 < count; q0 += p.run_pairs) {
    const size_t n = std::min(p.run_pairs, count - q0);
    const bool repeat = q0 + n == count && n > 1;
    runs.push_back(PairRun{data.data() + q0 * row, repeat ? 0 : static_cast<ptrdiff_t>(row), n});
    for (size_t q = q0; q < q0 + n; ++q) row_of[q] = repeat ? q0 : q;
  }
  const size_t pitch = p.outputs + p.pitch_extra;
  std::vector<int32_t> start(p.width * pitch);
  for (int32_t& v : start) v = static_cast<int32_t>(rng());
  std::vector<int32_t> expected = start;
  for (size_t n = 0; n < p.width; ++n) {
    for (size_t oc = 0; oc < p.outputs; ++oc) {
      int64_t sum = p.first ? 0 : expected[n * pitch + oc];
      for (size_t k = 0; k < p.inputs; ++k) {
        sum += int64_t{w[oc * p.inputs + k]} * data[row_of[k / 2] * row + 2 * n + k % 2];
      }
      expected[n * pitch + oc] = static_cast<int32_t>(static_cast<uint32_t>(sum));
    }
  }
  bool ran = false;
  for (const KernelForm& f : kForms) {
    if (f.isa > cpu::ProcessorIsa()) continue;
    if (!PixelMajorTakes(count, p.outputs, f.isa)) {
      EXPECT_EQ(f.isa, cpu::Isa::kGeneric);
      continue;
    }
    std::vector<int32_t> sums = start;
    AccumulatePixelMajor(pairs, runs.data(), runs.size(), p.width, sums.data(), pitch, p.outputs,
                         p.first, f.isa, f.products);
    EXPECT_EQ(sums, expected) << FormName(f);
    ran = true;
  }
  if (cpu::ProcessorIsa() >= cpu::Isa::kAvx2) {
    EXPECT_TRUE(ran);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PixelMajorCases,
    ::testing::Values(
        PixelMajorCase{"SixteenChannelsOneColumn", 16, 1, 16, false, 8},
        PixelMajorCase{"SixteenChannelsSixColumnsFirst", 18, 6, 16, true, 4},
        PixelMajorCase{"ThirtyTwoChannelsSevenColumns", 288, 7, 32, false, 16},
        PixelMajorCase{"ThirtyTwoChannelsThirteenColumnsOddInputs", 33, 13, 32, false, 5},
        PixelMajorCase{"ThirtyTwoChannelsTwentyEightColumnsFirst", 64, 28, 32, true, 32},
        PixelMajorCase{"SixteenChannelsWidePitch", 20, 11, 16, false, 3, 5},
        PixelMajorCase{"SixtyFourChannelsTwelveColumnsWidePitch", 40, 12, 64, false, 7, 3},
        PixelMajorCase{"FortyEightChannelsNineColumnsFirst", 30, 9, 48, true, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PixelMajorTakes, OnlyWholeBlocksOfSixteenOverEightPairsOnAvx2AndAvx512) {
  EXPECT_TRUE(PixelMajorTakes(8, 16, cpu::Isa::kAvx2));
  EXPECT_TRUE(PixelMajorTakes(144, 32, cpu::Isa::kAvx2));
  EXPECT_FALSE(PixelMajorTakes(7, 32, cpu::Isa::kAvx2));
  EXPECT_FALSE(PixelMajorTakes(16, 24, cpu::Isa::kAvx2));
  EXPECT_FALSE(PixelMajorTakes(16, 0, cpu::Isa::kAvx2));
  EXPECT_FALSE(PixelMajorTakes(144, 32, cpu::Isa::kGeneric));
  EXPECT_TRUE(PixelMajorTakes(144, 32, cpu::Isa::kAvx512));
  EXPECT_TRUE(PixelMajorTakes(8, 16, cpu::Isa::kAvx512));
  EXPECT_FALSE(PixelMajorTakes(7, 32, cpu::Isa::kAvx512));
  EXPECT_FALSE(PixelMajorTakes(16, 24, cpu::Isa::kAvx512));
}

struct AddPixelMajorCase {
  const char* name;
  size_t count;
  size_t outputs;
  bool set;
  size_t pitch_extra = 0;
};

void PrintTo(const AddPixelMajorCase& c, std::ostream* os) { *os << c.name; }

class AddPixelMajorCases : public ::testing::TestWithParam<AddPixelMajorCase> {};

// Pixel-major sums into lane-major rows against the word-by-word form, on every instruction set
// the processor runs: whole blocks of 8 × 8 (and 16 × 16) and a tail, channel counts that are not a
// multiple of 8 (or of 16), set and added (wrapping), and the words around the rows kept.
TEST_P(AddPixelMajorCases, LeaveTheWordByWordSums) {
  const AddPixelMajorCase& p = GetParam();
  constexpr size_t kAt = 3;
  std::mt19937 rng(9);
  const size_t pitch = p.outputs + p.pitch_extra;
  std::vector<int32_t> sums(p.count * pitch);
  for (int32_t& v : sums) v = static_cast<int32_t>(rng());
  std::vector<std::vector<int32_t>> start(p.outputs, std::vector<int32_t>(kAt + p.count + 4));
  for (auto& lane : start) {
    for (int32_t& v : lane) v = static_cast<int32_t>(rng());
  }
  auto expected = start;
  for (size_t oc = 0; oc < p.outputs; ++oc) {
    for (size_t n = 0; n < p.count; ++n) {
      const auto add = static_cast<uint32_t>(sums[n * pitch + oc]);
      uint32_t& to = reinterpret_cast<uint32_t&>(expected[oc][kAt + n]);
      to = p.set ? add : to + add;
    }
  }
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa > cpu::ProcessorIsa()) continue;
    auto acc = start;
    AddPixelMajor(sums.data(), pitch, p.count, p.outputs, acc, kAt, p.set, isa);
    EXPECT_EQ(acc, expected) << cpu::IsaName(isa);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sums, AddPixelMajorCases,
    ::testing::Values(AddPixelMajorCase{"NoPixels", 0, 32, false},
                      AddPixelMajorCase{"SevenPixelsTail", 7, 32, false},
                      AddPixelMajorCase{"EightPixelsSet", 8, 32, true},
                      AddPixelMajorCase{"FortyNinePixels", 49, 32, false},
                      AddPixelMajorCase{"ThreeHundredPixelsSixteenChannelsSet", 300, 16, true},
                      AddPixelMajorCase{"TwelveChannels", 21, 12, false},
                      // Two runs of 64 pixels, one of three blocks and a tail, each added once.
                      AddPixelMajorCase{"AddedOverRunsOfPixels", 157, 32, false},
                      AddPixelMajorCase{"WidePitch", 17, 8, false, 3},
                      // On AVX-512, blocks of 16 × 16 where the channels allow: the channels past
                      // the last 16, a run's last 8 pixels and the tail take the narrower forms.
                      AddPixelMajorCase{"SixteenPixelsSixteenChannels", 16, 16, false},
                      AddPixelMajorCase{"TwentyFourChannels", 37, 24, false},
                      AddPixelMajorCase{"FortyEightChannelsSetWidePitch", 24, 48, true, 5},
                      AddPixelMajorCase{"SixtyFourChannelsOverRuns", 140, 64, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NarrowInputs, FollowTheSixteenBitRange) {
  EXPECT_TRUE(NarrowInputs(-32768));
  EXPECT_TRUE(NarrowInputs(32767));
  EXPECT_FALSE(NarrowInputs(32768));
  EXPECT_FALSE(NarrowInputs(-32769));
}

}  // namespace
}  // namespace nyra::sim
