// The 16-bit matrix-vector product and the whole-tile step against a 64-bit reference reduced
// modulo 2^32: every variant the processor runs, on the unrolled 64-column rows, on widths
// around the vector lengths and the blocks of eight rows, on pixel blocks across output rows,
// at unaligned addresses and with the extreme operands; and the variant that the library takes
// under NYRA_CPU_ISA.
#include "ip_translate/orvik2c/int16_dot.h"
#include "support/isa_cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace nyra::sim {
namespace {

using cpu::Isa;

struct DotCase {
  const char* name;
  uint32_t rows;
  uint32_t cols;
  bool extreme;     // every operand -2^15: each product is 2^30 and the sums wrap
  uint32_t offset;  // elements before the first weight and the first input
};

void PrintTo(const DotCase& c, std::ostream* os) {
  *os << c.name << " (" << c.rows << " x " << c.cols << (c.extreme ? ", extreme" : "")
      << ", offset " << c.offset << ")";
}

const DotCase kCases[] = {
    {"Lanes64", 64, 64, false, 0},
    {"Lanes64Extreme", 64, 64, true, 0},
    {"Lanes64Unaligned", 64, 64, false, 1},
    {"Odd7", 3, 7, false, 0},
    {"Cols15", 9, 15, false, 0},
    {"Cols16", 8, 16, false, 0},
    {"Cols17", 17, 17, false, 0},
    {"Cols31", 8, 31, false, 1},
    {"Cols32", 7, 32, false, 0},
    {"Cols33", 16, 33, true, 0},
    {"Wide130", 5, 130, false, 0},
    {"Wide130Extreme", 2, 130, true, 0},
    {"Wide130Unaligned", 24, 130, false, 3},
    {"OneColumn", 4, 1, false, 0},
    {"NoColumns", 9, 0, false, 0},
    {"NoRows", 0, 64, false, 0},
};

class MatVecAdd16Test : public ::testing::TestWithParam<std::tuple<DotCase, Isa>> {};

TEST_P(MatVecAdd16Test, AddsTheWrappedSums) {
  const auto& [p, isa] = GetParam();
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  std::mt19937 rng(5);
  std::vector<int16_t> w_store(p.offset + size_t{p.rows} * p.cols + 1);
  std::vector<int16_t> in_store(p.offset + p.cols + 1);
  int16_t* w = w_store.data() + p.offset;
  int16_t* in = in_store.data() + p.offset;
  for (int16_t& v : w_store) v = p.extreme ? INT16_MIN : static_cast<int16_t>(rng());
  for (int16_t& v : in_store) v = p.extreme ? INT16_MIN : static_cast<int16_t>(rng());
  // A guard word past the last row shows a write beyond it.
  std::vector<uint32_t> out(p.rows + 1);
  for (uint32_t r = 0; r <= p.rows; ++r) out[r] = 0xFFFFFFF0u + r;
  MatVecAdd16Variant(isa)(w, in, p.rows, p.cols, out.data());
  for (uint32_t r = 0; r < p.rows; ++r) {
    int64_t sum = int64_t{0xFFFFFFF0} + r;
    for (uint32_t c = 0; c < p.cols; ++c) sum += int64_t{w[size_t{r} * p.cols + c]} * in[c];
    EXPECT_EQ(out[r], static_cast<uint32_t>(static_cast<uint64_t>(sum))) << "row " << r;
  }
  EXPECT_EQ(out[p.rows], 0xFFFFFFF0u + p.rows) << "the word past the last row";
}

INSTANTIATE_TEST_SUITE_P(Widths, MatVecAdd16Test,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            nyra::testing::EveryKernelIsa()),
                         nyra::testing::CaseAndIsaName());

// The whole-tile step: output rows of `width` pixels, `count` pairs each, read through a row
// table of its own per output row (some rows shared, as the padding is), into word rows that
// sit between guard words.
struct TileCase {
  const char* name;
  size_t width, height, count;
  uint32_t outputs;
  bool extreme;  // every weight and input -2^15: each pair adds 2^31 and the sums wrap
  bool first;    // set the words instead of adding to them
};

void PrintTo(const TileCase& c, std::ostream* os) {
  *os << c.name << " (" << c.width << " x " << c.height << " pixels, " << c.count << " pairs, "
      << c.outputs << " outputs" << (c.extreme ? ", extreme" : "") << (c.first ? ", set" : "")
      << ")";
}

const TileCase kTileCases[] = {
    // 7 x 7 pixels of 288 pairs (3 x 3 x 64 lanes): pixel blocks straddle the output rows.
    {"ResNetTile", 7, 7, 288, 64, false, true},
    {"ResNetTileAccumulating", 7, 7, 288, 64, false, false},
    {"ResNetTileExtreme", 7, 7, 288, 64, true, false},
    {"OneRowOf13", 13, 1, 5, 64, false, false},
    {"OneColumnOfNine", 1, 9, 7, 64, false, true},
    {"OnePixel", 1, 1, 3, 64, false, false},
    {"FivePixelsOverTwoRows", 2, 3, 4, 64, false, false},
    {"TwoRowsOfSix", 6, 2, 33, 64, false, true},
    // Blocks of pixels in one output row each (5, 10 columns), ending in a row and the start of
    // the next (8 columns: every split of the blocks of five, three of the blocks of six; the
    // 7 x 7 tiles above take every split of six), and reaching past the next row (width 2:
    // three rows a block), each beside its own row tables.
    {"RowsOfFive", 5, 3, 12, 64, false, false},
    {"RowsOfTen", 10, 2, 9, 16, false, true},
    {"RowsOfEightEverySplit", 8, 5, 11, 24, false, false},
    {"RowsOfEightExtreme", 8, 5, 6, 16, true, false},
    {"RowsOfTwo", 2, 9, 10, 16, false, false},
    // Outputs past the widest blocks: 16 + 8 + 1 (AVX2: two blocks and a single output; AVX-512
    // one block and nine single outputs), 80 (AVX-512: one 64 and one 16), 7 (none in blocks).
    {"Outputs25", 4, 3, 9, 25, false, false},
    {"Outputs80Extreme", 3, 4, 17, 80, true, true},
    {"Outputs7", 5, 2, 6, 7, false, false},
    {"NoPairs", 3, 2, 0, 64, false, true},
    {"NoPixels", 0, 4, 8, 64, false, false},
};

class PairPixelsAdd16Test : public ::testing::TestWithParam<std::tuple<TileCase, Isa>> {};

TEST_P(PairPixelsAdd16Test, AddsTheWrappedSumsOfEveryPixel) {
  // Named, not a structured binding: the lambdas below capture it, which clang-14 refuses.
  const auto& t = std::get<0>(GetParam());
  const cpu::Isa isa = std::get<1>(GetParam());
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  std::mt19937 rng(11);
  const auto value = [&] { return t.extreme ? INT16_MIN : static_cast<int16_t>(rng()); };
  std::vector<int32_t> w(t.count * t.outputs);
  for (int32_t& pair : w) {
    pair = static_cast<int32_t>(static_cast<uint16_t>(value()) |
                                uint32_t{static_cast<uint16_t>(value())} << 16);
  }
  // Eight distinct input rows of width + 1 pairs (one past the last column, never read), and
  // each output row's table picking among them.
  std::vector<std::vector<int16_t>> inputs(8, std::vector<int16_t>(2 * (t.width + 1)));
  for (auto& row : inputs) {
    for (int16_t& v : row) v = value();
  }
  std::vector<const int16_t*> rows(t.count * t.height);
  for (const int16_t*& row : rows) row = inputs[rng() % inputs.size()].data();
  // Each output's words between a guard word before and after them.
  const size_t pixels = t.width * t.height;
  std::vector<std::vector<int32_t>> words(t.outputs, std::vector<int32_t>(pixels + 2));
  for (auto& output : words) {
    for (int32_t& v : output) v = static_cast<int32_t>(rng());
  }
  const auto before = words;
  std::vector<int32_t*> out(t.outputs);
  for (uint32_t o = 0; o < t.outputs; ++o) out[o] = words[o].data() + 1;
  PairPixelsAdd16(w.data(), t.count, rows.data(), t.width, t.height, t.outputs, out.data(), t.first,
                  isa);
  int wrong = 0;
  for (uint32_t o = 0; o < t.outputs; ++o) {
    EXPECT_EQ(words[o].front(), before[o].front()) << "the word before output " << o;
    EXPECT_EQ(words[o].back(), before[o].back()) << "the word after output " << o;
    for (size_t j = 0; j < pixels; ++j) {
      const size_t y = j / t.width, n = j % t.width;
      int64_t sum = t.first ? 0 : int64_t{before[o][j + 1]};
      for (size_t p = 0; p < t.count; ++p) {
        const auto pair = static_cast<uint32_t>(w[p * t.outputs + o]);
        const int16_t* row = rows[y * t.count + p];
        sum += int64_t{static_cast<int16_t>(pair & 0xffffu)} * row[2 * n] +
               int64_t{static_cast<int16_t>(pair >> 16)} * row[2 * n + 1];
      }
      const auto want = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
      if (words[o][j + 1] != want && ++wrong <= 5) {
        ADD_FAILURE() << "output " << o << " pixel " << j << ": " << words[o][j + 1]
                      << " != " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Tiles, PairPixelsAdd16Test,
                         ::testing::Combine(::testing::ValuesIn(kTileCases),
                                            nyra::testing::EveryKernelIsa()),
                         nyra::testing::CaseAndIsaName());

// Weight pairs: counts around the 16 pairs a vector step takes, the extreme bytes, and a guard
// word after the last pair.
class InterleaveWeightPairsTest : public ::testing::TestWithParam<std::tuple<size_t, Isa>> {};

TEST_P(InterleaveWeightPairsTest, PairsEachLowByteWithItsHighByte) {
  const auto& [count, isa] = GetParam();
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  std::mt19937 rng(13);
  std::vector<int8_t> low(count + 1), high(count + 1);
  for (size_t n = 0; n < count; ++n) {
    // Every third byte extreme: -128 and 127 must keep their signs in both halves.
    low[n] = n % 3 == 0 ? int8_t{-128} : static_cast<int8_t>(rng());
    high[n] = n % 3 == 1 ? int8_t{127} : static_cast<int8_t>(rng());
  }
  std::vector<int32_t> dst(count + 1, 0x5a5a5a5a);
  InterleaveWeightPairs(low.data(), high.data(), count, dst.data(), isa);
  for (size_t n = 0; n < count; ++n) {
    EXPECT_EQ(static_cast<int16_t>(dst[n] & 0xffff), low[n]) << "pair " << n;
    EXPECT_EQ(static_cast<int16_t>(static_cast<uint32_t>(dst[n]) >> 16), high[n]) << "pair " << n;
  }
  EXPECT_EQ(dst[count], 0x5a5a5a5a) << "the word past the last pair";
}

INSTANTIATE_TEST_SUITE_P(
    Counts, InterleaveWeightPairsTest,
    ::testing::Combine(::testing::Values(size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17},
                                         size_t{33}, size_t{64}, size_t{130}),
                       ::testing::Values(Isa::kGeneric, Isa::kAvx2, Isa::kAvx512)),
    [](const auto& info) {
      return std::to_string(std::get<0>(info.param)) + "_" + cpu::IsaName(std::get<1>(info.param));
    });

// The weight pairs of several pairs of banks at once: each pair of banks from the offset on,
// into its own stretch of pairs, with a guard word after the last.
struct BankPairsCase {
  const char* name;
  size_t pairs, count, offset;
};

const BankPairsCase kBankPairsCases[] = {
    {"ThirtyTwoPairsOf64", 32, 64, 128},  // one kernel position of 64 lanes
    {"ThreePairsOf17", 3, 17, 5},         // a vector step and a tail of one
    {"OnePairOf15", 1, 15, 0},            // no whole vector step
    {"NoColumns", 4, 0, 3},
    {"NoPairs", 0, 16, 0},
};

void PrintTo(const BankPairsCase& c, std::ostream* os) { *os << c.name; }

class InterleaveBankPairsTest : public ::testing::TestWithParam<std::tuple<BankPairsCase, Isa>> {};

TEST_P(InterleaveBankPairsTest, PairsEachBankWithTheNextFromTheOffset) {
  const auto& [c, isa] = GetParam();
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  std::mt19937 rng(17);
  std::vector<std::vector<int8_t>> rows(2 * c.pairs, std::vector<int8_t>(c.offset + c.count));
  for (auto& row : rows) {
    for (size_t n = 0; n < row.size(); ++n) {
      row[n] = n % 5 == 0 ? int8_t{-128} : n % 5 == 1 ? int8_t{127} : static_cast<int8_t>(rng());
    }
  }
  std::vector<const int8_t*> banks;
  for (const auto& row : rows) banks.push_back(row.data());
  std::vector<int32_t> dst(c.pairs * c.count + 1, 0x5a5a5a5a);
  InterleaveBankPairs(banks.data(), c.offset, c.pairs, c.count, dst.data(), isa);
  for (size_t q = 0; q < c.pairs; ++q) {
    for (size_t n = 0; n < c.count; ++n) {
      const auto word = static_cast<uint32_t>(dst[q * c.count + n]);
      EXPECT_EQ(static_cast<int16_t>(word & 0xffff), rows[2 * q][c.offset + n])
          << "pair " << q << " column " << n;
      EXPECT_EQ(static_cast<int16_t>(word >> 16), rows[2 * q + 1][c.offset + n])
          << "pair " << q << " column " << n;
    }
  }
  EXPECT_EQ(dst.back(), 0x5a5a5a5a) << "the word past the last pair";
}

INSTANTIATE_TEST_SUITE_P(Banks, InterleaveBankPairsTest,
                         ::testing::Combine(::testing::ValuesIn(kBankPairsCases),
                                            nyra::testing::EveryKernelIsa()),
                         nyra::testing::CaseAndIsaName());

// MatVecAdd16 runs the variant of cpu::KernelIsa(): the processor's widest, or the narrower one
// NYRA_CPU_ISA names (the forced runs of the test command set it). All variants give the same
// words, so the chosen one is read from the switch the library reads.
TEST(MatVecAdd16, RunsTheVariantNyraCpuIsaNames) {
  const char* asked = std::getenv("NYRA_CPU_ISA");
  Isa want = cpu::ProcessorIsa();
  for (Isa isa : {Isa::kGeneric, Isa::kAvx2, Isa::kAvx512}) {
    if (asked != nullptr && std::strcmp(asked, cpu::IsaName(isa)) == 0 && isa < want) want = isa;
  }
  EXPECT_EQ(cpu::KernelIsa(), want) << "NYRA_CPU_ISA=" << (asked != nullptr ? asked : "(unset)");
  const std::vector<int16_t> w = {3, -4, 5, 6};
  const std::vector<int16_t> in = {7, 8};
  std::vector<uint32_t> out = {1, 2};
  MatVecAdd16(w.data(), in.data(), 2, 2, out.data());
  EXPECT_EQ(out, (std::vector<uint32_t>{0xFFFFFFF6u, 85}));  // 1 + 21 - 32 wraps; 2 + 35 + 48
}

}  // namespace
}  // namespace nyra::sim
