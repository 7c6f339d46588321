#include "ip_translate/lane_winograd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ip_translate/lane_convolution.h"
#include "ip_translate/lane_winograd4.h"

namespace nyra::sim {
namespace {

struct ExactCase {
  const char* name;
  size_t lanes;
  int32_t zero_point;
  bool signed_input;
  bool exact;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class WinogradExactCases : public ::testing::TestWithParam<ExactCase> {};
class Winograd4ExactCases : public ::testing::TestWithParam<ExactCase> {};

// The bounds at their edges: a transformed input of 4 × 8191 fits 16 bits and 4 × 8192 does
// not; over 64 lanes, 9 × 64 × 7281 × 128 lies below 2^29 and 9 × 64 × 7282 × 128 does not;
// lanes in whole blocks of 16 only.
TEST_P(WinogradExactCases, FollowTheBounds) {
  const ExactCase& p = GetParam();
  EXPECT_EQ(WinogradExact(p.lanes, p.zero_point, p.signed_input), p.exact);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, WinogradExactCases,
    ::testing::Values(ExactCase{"UnsignedBytesOver64Lanes", 64, 0, false, true},
                      ExactCase{"SignedBytesOver32Lanes", 32, -128, true, true},
                      ExactCase{"ZeroPointAtTheSixteenBitEdge", 16, 8191, false, true},
                      ExactCase{"NegativeZeroPointAtTheSixteenBitEdge", 16, -8191, true, true},
                      ExactCase{"ZeroPointPastTheSixteenBitEdge", 16, 8192, false, false},
                      ExactCase{"NegativeZeroPointPastTheSixteenBitEdge", 16, -8192, true, false},
                      ExactCase{"SumsAtTheirEdge", 64, 7281, false, true},
                      ExactCase{"SumsPastTheirEdge", 64, 7282, false, false},
                      ExactCase{"NegativeSumsPastTheirEdge", 64, -7282, true, false},
                      ExactCase{"LanesNotInBlocksOfSixteen", 24, 0, false, false},
                      ExactCase{"OddLanes", 15, 0, false, false},
                      ExactCase{"NoLanes", 0, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The wider form's bounds at their edges: a transformed input of 100 × 327 fits 16 bits and
// 100 × 328 does not; over 128 lanes, 64 × 9 × 128 × 227 × 128 lies below 2^31 and 64 × 9 ×
// 128 × 228 × 128 does not, so that unsigned bytes over 128 lanes are refused; lanes in whole
// blocks of 16 only.
TEST_P(Winograd4ExactCases, FollowTheBounds) {
  const ExactCase& p = GetParam();
  EXPECT_EQ(Winograd4Exact(p.lanes, p.zero_point, p.signed_input), p.exact);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, Winograd4ExactCases,
    ::testing::Values(ExactCase{"UnsignedBytesOver64Lanes", 64, 0, false, true},
                      ExactCase{"SignedBytesOver32Lanes", 32, -128, true, true},
                      ExactCase{"ZeroPointAtTheSixteenBitEdge", 16, 327, false, true},
                      ExactCase{"NegativeZeroPointAtTheSixteenBitEdge", 64, -327, true, true},
                      ExactCase{"ZeroPointPastTheSixteenBitEdge", 16, 328, false, false},
                      ExactCase{"NegativeZeroPointPastTheSixteenBitEdge", 32, -328, true, false},
                      ExactCase{"SumsAtTheirEdge", 128, 227, true, true},
                      ExactCase{"SumsPastTheirEdge", 128, 228, true, false},
                      ExactCase{"UnsignedBytesPastTheSumsEdge", 128, 0, false, false},
                      ExactCase{"LanesNotInBlocksOfSixteen", 40, 0, false, false},
                      ExactCase{"NoLanes", 0, 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The dot-product instruction only on AVX-512, only where the products are the fastest ones
// asked for, and there exactly where the processor has it.
TEST(WinogradProducts, TakeTheDotProductOnlyWhereAsked) {
  const struct {
    cpu::Isa isa;
    PairProducts products;
    bool dot;
  } cases[] = {
      {cpu::Isa::kGeneric, PairProducts::kFastest, false},
      {cpu::Isa::kAvx2, PairProducts::kFastest, false},
      {cpu::Isa::kAvx512, PairProducts::kMultiplyAdd, false},
      {cpu::Isa::kAvx512, PairProducts::kFastest, DotProductsAllowed()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DotProducts(c.isa, c.products), c.dot)
        << cpu::IsaName(c.isa) << (c.products == PairProducts::kFastest ? " fastest" : "");
  }
}

// How the inputs of a case are chosen.
enum class Fill {
  kRandom,   // random inputs within the bound, random weights
  kExtreme,  // inputs at ± the bound, weights -128 and 127, in patterns of alternating signs
  kUniform,  // every input the bound and every weight -128: the largest sum in magnitude
};

struct SumsCase {
  const char* name;
  size_t lanes;
  size_t oh;
  size_t ow;
  int32_t bound;  // the largest input magnitude
  Fill fill;
  bool first;
};

void PrintTo(const SumsCase& c, std::ostream* os) { *os << c.name; }

class WinogradSumsCases : public ::testing::TestWithParam<SumsCase> {};
class Winograd4SumsCases : public ::testing::TestWithParam<SumsCase> {};

// The form a case runs: 2 × 2 or 4 × 4 output blocks.
enum class Form { kBlocks2, kBlocks4 };

// The sums against the 9 kernel positions' wrapped 64-bit sums, pixel by pixel with a pitch
// wider than the lanes (the words between kept), over input rows that begin above the outputs'
// first (rows past the tile read a row of the bound), for widths and heights odd and even,
// inside one run of blocks and across several, set and added, on every instruction set the
// processor runs and on the default one, with the form's weights made from the weight pairs and
// from the weight bytes themselves; on AVX-512, with the products by multiply-add and by the
// dot-product instruction where the processor has it.
void ExpectKernelPositions(const SumsCase& p, Form form) {
  ASSERT_TRUE(form == Form::kBlocks2 ? WinogradExact(p.lanes, p.bound, true)
                                     : Winograd4Exact(p.lanes, p.bound, true));
  std::mt19937 rng(3);
  const size_t half = p.lanes / 2;
  const size_t cols = PaddedWidth(p.ow) + 2;
  // Input rows -1..oh: the outputs read rows -1..oh, and the blocks past the last output row
  // a few more.
  const int64_t y0 = -1;
  const size_t rows = p.oh + 2;
  const auto input = [&](size_t y, size_t n, size_t ic) -> int16_t {
    if (p.fill == Fill::kUniform) return static_cast<int16_t>(p.bound);
    if (p.fill == Fill::kExtreme) {
      return static_cast<int16_t>((y / 2 + n / 2 + ic / 3) % 2 == 0 ? p.bound : -p.bound);
    }
    return static_cast<int16_t>(static_cast<int32_t>(rng() % (2 * p.bound + 1)) - p.bound);
  };
  std::vector<int16_t> data(rows * half * cols * 2);
  for (size_t y = 0; y < rows; ++y) {
    for (size_t q = 0; q < half; ++q) {
      for (size_t n = 0; n < cols; ++n) {
        for (size_t h = 0; h < 2; ++h) {
          data[((y * half + q) * cols + n) * 2 + h] = input(y, n, 2 * q + h);
        }
      }
    }
  }
  const std::vector<int16_t> outside(cols * 2, static_cast<int16_t>(p.bound));
  const auto row_of = [&](int64_t y, size_t q) -> const int16_t* {
    const int64_t r = y - y0;
    if (r < 0 || r >= static_cast<int64_t>(rows)) return outside.data();
    return data.data() + ((static_cast<size_t>(r) * half + q) * cols) * 2;
  };
  // Weight (oc, ky, kx, ic) at w[((ky × 3 + kx) × lanes + ic) × lanes + oc] before pairing.
  std::vector<int32_t> w(9 * p.lanes * p.lanes);
  for (size_t k = 0; k < w.size(); ++k) {
    w[k] = p.fill == Fill::kUniform   ? -128
           : p.fill == Fill::kExtreme ? ((k / p.lanes / 2 + k) % 2 == 0 ? -128 : 127)
                                      : static_cast<int8_t>(rng());
  }
  const auto weight = [&](size_t oc, size_t t, size_t ic) {
    return w[(t * p.lanes + ic) * p.lanes + oc];
  };
  std::vector<int32_t> pairs(9 * half * p.lanes);
  for (size_t t = 0; t < 9; ++t) {
    for (size_t q = 0; q < half; ++q) {
      for (size_t oc = 0; oc < p.lanes; ++oc) {
        const auto low = static_cast<uint16_t>(weight(oc, t, 2 * q));
        const auto high = static_cast<uint16_t>(weight(oc, t, 2 * q + 1));
        pairs[(t * half + q) * p.lanes + oc] = static_cast<int32_t>(low | uint32_t{high} << 16);
      }
    }
  }
  // The same weights as the bytes of weight lanes: input ic of kernel position t of output oc
  // at lanes[t × lanes + ic][oc].
  std::vector<std::vector<uint8_t>> lanes(9 * p.lanes, std::vector<uint8_t>(p.lanes));
  for (size_t t = 0; t < 9; ++t) {
    for (size_t ic = 0; ic < p.lanes; ++ic) {
      for (size_t oc = 0; oc < p.lanes; ++oc) {
        lanes[t * p.lanes + ic][oc] = static_cast<uint8_t>(weight(oc, t, ic));
      }
    }
  }
  const auto lane = [&](size_t t, size_t ic) -> const uint8_t* {
    return lanes[t * p.lanes + ic].data();
  };
  const size_t pitch = p.lanes + 3;
  std::vector<int32_t> start(p.oh * p.ow * pitch);
  for (int32_t& v : start) v = static_cast<int32_t>(rng());
  std::vector<int32_t> expected = start;
  for (size_t oy = 0; oy < p.oh; ++oy) {
    for (size_t ox = 0; ox < p.ow; ++ox) {
      for (size_t oc = 0; oc < p.lanes; ++oc) {
        int32_t& out = expected[(oy * p.ow + ox) * pitch + oc];
        int64_t sum = p.first ? 0 : out;
        for (size_t t = 0; t < 9; ++t) {
          for (size_t ic = 0; ic < p.lanes; ++ic) {
            const int16_t x =
                row_of(static_cast<int64_t>(oy + t / 3) + y0, ic / 2)[(ox + t % 3) * 2 + ic % 2];
            sum += int64_t{weight(oc, t, ic)} * x;
          }
        }
        out = static_cast<int32_t>(static_cast<uint32_t>(sum));
      }
    }
  }
  // The form's weights from the pairs, or from the weight bytes themselves.
  const auto run = [&](cpu::Isa isa, bool from_bytes,
                       PairProducts products = PairProducts::kFastest) {
    std::vector<int32_t> sums = start;
    const auto sum = [&](const auto& u) {
      WinogradSums(u, row_of, cols, y0, p.oh, p.ow, sums.data(), pitch, p.first, isa, products);
    };
    if (form == Form::kBlocks2) {
      sum(from_bytes ? WinogradWeights(WinogradWeights::FromBytes{}, lane, p.lanes, isa)
                     : WinogradWeights(pairs.data(), p.lanes, isa));
    } else {
      sum(from_bytes ? Winograd4Weights(Winograd4Weights::FromBytes{}, lane, p.lanes, isa)
                     : Winograd4Weights(pairs.data(), p.lanes, isa));
    }
    return sums;
  };
  for (const bool from_bytes : {false, true}) {
    const char* weights = from_bytes ? " weights from bytes" : "";
    for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
      if (isa > cpu::ProcessorIsa()) continue;
      EXPECT_EQ(run(isa, from_bytes), expected) << cpu::IsaName(isa) << weights;
    }
    if (cpu::ProcessorIsa() == cpu::Isa::kAvx512) {
      EXPECT_EQ(run(cpu::Isa::kAvx512, from_bytes, PairProducts::kMultiplyAdd), expected)
          << "avx512 by multiply-add" << weights;
    }
    EXPECT_EQ(run(cpu::KernelIsa(), from_bytes), expected) << "default" << weights;
  }
}

TEST_P(WinogradSumsCases, MatchTheKernelPositions) {
  ExpectKernelPositions(GetParam(), Form::kBlocks2);
}

TEST_P(Winograd4SumsCases, MatchTheKernelPositions) {
  ExpectKernelPositions(GetParam(), Form::kBlocks4);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WinogradSumsCases,
    ::testing::Values(
        SumsCase{"OneOutput", 16, 1, 1, 255, Fill::kRandom, true},
        SumsCase{"SevenBySevenAdded", 32, 7, 7, 255, Fill::kRandom, false},
        SumsCase{"EightByNineSigned", 16, 8, 9, 128, Fill::kRandom, true},
        SumsCase{"ThirteenByThirtyOver64Lanes", 64, 13, 30, 255, Fill::kRandom, false},
        SumsCase{"OneRowOfSeventeen", 32, 1, 17, 200, Fill::kRandom, true},
        SumsCase{"ExtremeAtTheSixteenBitEdge", 16, 6, 5, 8191, Fill::kExtreme, false},
        SumsCase{"ExtremeAtTheSumsEdge", 64, 4, 7, 7281, Fill::kExtreme, true},
        SumsCase{"ExtremeBytes", 48, 3, 11, 255, Fill::kExtreme, false},
        SumsCase{"LargestSumsOver64Lanes", 64, 3, 3, 7281, Fill::kUniform, false},
        SumsCase{"LargestSumsAtTheSixteenBitEdge", 16, 2, 4, 8191, Fill::kUniform, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The wider form over the bounds it checks: tiles whose height and width leave 1, 2 or 3 of
// the last blocks' rows and columns past the outputs, one block and runs of several (the
// longest run holds 6 blocks, 12 on AVX-512, whose products take 32 outputs at a time where the
// lanes are a whole number of blocks of 32, else 16), pair rows read as 8-column vectors past
// their readable columns.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Winograd4SumsCases,
    ::testing::Values(
        SumsCase{"OneOutput", 16, 1, 1, 255, Fill::kRandom, true},
        SumsCase{"SevenBySevenAdded", 32, 7, 7, 255, Fill::kRandom, false},
        SumsCase{"FourteenByFourteen", 32, 14, 14, 255, Fill::kRandom, true},
        SumsCase{"SixteenByTwentyEightAdded", 32, 16, 28, 255, Fill::kRandom, false},
        SumsCase{"TwelveBlocksAsOneRun", 32, 12, 16, 255, Fill::kRandom, true},
        SumsCase{"TwelveBlocksOver48Lanes", 48, 16, 12, 255, Fill::kRandom, false},
        SumsCase{"FiveByNineSigned", 16, 5, 9, 128, Fill::kRandom, true},
        SumsCase{"ThirteenByThirtyOver64Lanes", 64, 13, 30, 255, Fill::kRandom, false},
        SumsCase{"OneRowOfSeventeen", 32, 1, 17, 200, Fill::kRandom, true},
        SumsCase{"ExtremeAtTheSixteenBitEdge", 16, 6, 5, 327, Fill::kExtreme, false},
        SumsCase{"ExtremeOver64Lanes", 64, 8, 11, 327, Fill::kExtreme, true},
        SumsCase{"ExtremeBytes", 48, 3, 11, 255, Fill::kExtreme, false},
        SumsCase{"LargestSumsAtTheSixteenBitEdge", 64, 4, 4, 327, Fill::kUniform, true},
        SumsCase{"LargestSumsOver128Lanes", 128, 3, 6, 227, Fill::kUniform, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The weights made from the weight bytes against the same weights made from their pairs, word
// for word at every instruction set: 16 outputs a vector, then 8, then one by one past them, over
// the weights at the ends of the byte range and at random.
struct BytesCase {
  const char* name;
  size_t lanes;
  int fill;  // 0: random, 1: every weight -128, 2: -128 and 127 in turn
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

class WeightsFromBytesCases : public ::testing::TestWithParam<BytesCase> {};

template <typename Weights, size_t kPositions>
void ExpectTheWordsOfThePairs(const BytesCase& p) {
  std::mt19937 rng(static_cast<uint32_t>(p.lanes * 7 + static_cast<size_t>(p.fill)));
  const size_t half = p.lanes / 2;
  // Input ic of kernel position t of output oc at lanes[t × lanes + ic][oc].
  std::vector<std::vector<uint8_t>> lanes(9 * p.lanes, std::vector<uint8_t>(p.lanes));
  for (size_t n = 0; n < lanes.size(); ++n) {
    for (size_t oc = 0; oc < p.lanes; ++oc) {
      const int8_t w = p.fill == 1   ? int8_t{-128}
                       : p.fill == 2 ? static_cast<int8_t>((n + oc) % 2 == 0 ? -128 : 127)
                                     : static_cast<int8_t>(rng());
      lanes[n][oc] = static_cast<uint8_t>(w);
    }
  }
  std::vector<int32_t> pairs(9 * half * p.lanes);
  for (size_t t = 0; t < 9; ++t) {
    for (size_t q = 0; q < half; ++q) {
      for (size_t oc = 0; oc < p.lanes; ++oc) {
        const auto low = static_cast<uint16_t>(static_cast<int8_t>(lanes[t * p.lanes + 2 * q][oc]));
        const auto high =
            static_cast<uint16_t>(static_cast<int8_t>(lanes[t * p.lanes + 2 * q + 1][oc]));
        pairs[(t * half + q) * p.lanes + oc] = static_cast<int32_t>(low | uint32_t{high} << 16);
      }
    }
  }
  const auto lane = [&](size_t t, size_t ic) -> const uint8_t* {
    return lanes[t * p.lanes + ic].data();
  };
  const auto words = [&](const Weights& u) {
    std::vector<int32_t> out;
    for (size_t e = 0; e < kPositions; ++e) {
      out.insert(out.end(), u.data() + e * u.pitch(), u.data() + e * u.pitch() + half * p.lanes);
    }
    return out;
  };
  // The reference stays alive, and each form is made where a block of the same size, filled
  // with a pattern, was just freed, or in the block the thread kept from the weights of other
  // pairs it just let go: a word the form leaves unset keeps the pattern or the other weights'
  // word rather than the reference's word.
  const Weights reference(pairs.data(), p.lanes, cpu::Isa::kGeneric);
  const std::vector<int32_t> expected = words(reference);
  std::vector<int32_t> other = pairs;
  for (int32_t& pair : other) pair = ~pair;
  const auto from_bytes = [&](cpu::Isa isa) {
    {
      const std::vector<int32_t> pattern(kPositions * reference.pitch(), 0x5a5a5a5a);
      asm volatile("" : : "r"(pattern.data()) : "memory");  // made and filled, not elided
    }
    { const Weights let_go(other.data(), p.lanes, cpu::Isa::kGeneric); }
    return words(Weights(typename Weights::FromBytes{}, lane, p.lanes, isa));
  };
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa > cpu::ProcessorIsa()) continue;
    EXPECT_EQ(from_bytes(isa), expected) << cpu::IsaName(isa);
  }
  EXPECT_EQ(from_bytes(cpu::KernelIsa()), expected) << "default";
}

TEST_P(WeightsFromBytesCases, AreTheWordsOfThePairs) {
  ExpectTheWordsOfThePairs<WinogradWeights, 16>(GetParam());
  ExpectTheWordsOfThePairs<Winograd4Weights, 36>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, WeightsFromBytesCases,
    ::testing::Values(BytesCase{"EightLanes", 8, 0}, BytesCase{"SixteenLanes", 16, 0},
                      BytesCase{"TwentyFourLanes", 24, 0}, BytesCase{"ThirtyTwoLanes", 32, 0},
                      BytesCase{"FortyLanes", 40, 0}, BytesCase{"FortyTwoLanes", 42, 0},
                      BytesCase{"SixtyFourLanesAtTheLowestWeight", 64, 1},
                      BytesCase{"ThirtyTwoLanesAtBothEnds", 32, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Weights one thread makes one after another, of several sizes, each made while the one before
// is alive and the one before that has gone: the block a thread keeps from the weights it let
// go serves the next weights where it is large enough, and never two weights at once.
struct KeptCase {
  const char* name;
  std::vector<size_t> lanes;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class WeightsKeptCases : public ::testing::TestWithParam<KeptCase> {};

template <typename Weights, size_t kPositions>
void ExpectOwnWords(const KeptCase& p) {
  struct Made {
    std::vector<std::vector<uint8_t>> lanes;  // input ic of position t at [t × lanes + ic]
    std::vector<int32_t> expected;
    std::unique_ptr<Weights> weights;
  };
  const auto words = [](const Weights& u) {
    std::vector<int32_t> out;
    const size_t count = u.lanes() / 2 * u.lanes();
    for (size_t e = 0; e < kPositions; ++e) {
      out.insert(out.end(), u.data() + e * u.pitch(), u.data() + e * u.pitch() + count);
    }
    return out;
  };
  std::mt19937 rng(static_cast<uint32_t>(p.lanes.size()));
  std::unique_ptr<Made> before;
  for (size_t n = 0; n < p.lanes.size(); ++n) {
    const size_t lanes = p.lanes[n];
    auto made = std::make_unique<Made>();
    made->lanes.assign(9 * lanes, std::vector<uint8_t>(lanes));
    for (auto& l : made->lanes) {
      for (uint8_t& b : l) b = static_cast<uint8_t>(rng());
    }
    std::vector<int32_t> pairs(9 * lanes / 2 * lanes);
    for (size_t t = 0; t < 9; ++t) {
      for (size_t q = 0; q < lanes / 2; ++q) {
        for (size_t oc = 0; oc < lanes; ++oc) {
          const auto low =
              static_cast<uint16_t>(static_cast<int8_t>(made->lanes[t * lanes + 2 * q][oc]));
          const auto high =
              static_cast<uint16_t>(static_cast<int8_t>(made->lanes[t * lanes + 2 * q + 1][oc]));
          pairs[(t * lanes / 2 + q) * lanes + oc] =
              static_cast<int32_t>(low | uint32_t{high} << 16);
        }
      }
    }
    made->expected = words(Weights(pairs.data(), lanes, cpu::Isa::kGeneric));
    const auto lane = [&](size_t t, size_t ic) -> const uint8_t* {
      return made->lanes[t * lanes + ic].data();
    };
    made->weights = std::make_unique<Weights>(typename Weights::FromBytes{}, lane, lanes);
    EXPECT_EQ(words(*made->weights), made->expected)
        << "weights " << n << " of " << lanes << " lanes";
    if (before != nullptr) {
      EXPECT_EQ(words(*before->weights), before->expected)
          << "weights " << n - 1 << " after weights " << n << " were made";
    }
    before = std::move(made);
  }
}

TEST_P(WeightsKeptCases, KeepTheirOwnWords) {
  ExpectOwnWords<WinogradWeights, 16>(GetParam());
  ExpectOwnWords<Winograd4Weights, 36>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sizes, WeightsKeptCases,
                         ::testing::Values(KeptCase{"SameSize", {32, 32, 32, 32}},
                                           KeptCase{"SmallerAfterLarger", {64, 32, 16, 8}},
                                           KeptCase{"LargerAfterSmaller", {8, 16, 32, 64}},
                                           KeptCase{"InTurn", {16, 64, 16, 64, 24, 32}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The wider form's transformed inputs on every instruction set against the generic transform,
// word for word in every block: tiles whose block rows hold 1 to 9 blocks (a partial last pair
// of blocks on AVX2, a partial last quad on AVX-512, a single block), pair rows readable just to
// the width the outputs need (the vector loads past it read 0), rows past the tile, lanes of one
// vector of pairs and below.
struct InputsCase {
  const char* name;
  size_t lanes;
  size_t oh;
  size_t ow;
};

void PrintTo(const InputsCase& c, std::ostream* os) { *os << c.name; }

class Winograd4InputsCases : public ::testing::TestWithParam<InputsCase> {};

TEST_P(Winograd4InputsCases, AreTheGenericWords) {
  const InputsCase& p = GetParam();
  std::mt19937 rng(static_cast<uint32_t>(p.lanes * 131 + p.oh * 17 + p.ow));
  const size_t half = p.lanes / 2;
  const size_t cols = PaddedWidth(p.ow) + 2;
  const int64_t y0 = -1;
  // The blocks read 4 rows past the last output's and the rows before y0 never.
  const size_t rows = p.oh + 6;
  std::vector<int16_t> data(rows * half * cols * 2);
  for (int16_t& v : data) v = static_cast<int16_t>(static_cast<int32_t>(rng() % 511) - 255);
  const auto row_of = [&](int64_t y, size_t q) -> const int16_t* {
    return data.data() + ((static_cast<size_t>(y - y0) * half + q) * cols) * 2;
  };
  const auto words = [&](cpu::Isa isa) {
    const Winograd4Inputs kept(row_of, cols, y0, p.oh, p.ow, p.lanes, isa);
    const winograd_internal::Inputs& in = kept.inputs();
    std::vector<int32_t> out;
    for (size_t eq = 0; eq < 36 * in.pairs; ++eq) {
      out.insert(out.end(), in.words + eq * in.pitch, in.words + eq * in.pitch + in.blocks);
    }
    return out;
  };
  const std::vector<int32_t> expected = words(cpu::Isa::kGeneric);
  ASSERT_EQ(expected.size(), 36 * half * ((p.oh + 3) / 4) * ((p.ow + 3) / 4));
  for (const cpu::Isa isa : {cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa > cpu::ProcessorIsa()) continue;
    EXPECT_EQ(words(isa), expected) << cpu::IsaName(isa);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Winograd4InputsCases,
                         ::testing::Values(InputsCase{"OneBlock", 16, 1, 1},
                                           InputsCase{"TwoBlocksOfThreeColumns", 16, 4, 7},
                                           InputsCase{"ThreeBlocks", 32, 5, 9},
                                           InputsCase{"OneWholeQuad", 32, 14, 14},
                                           InputsCase{"FiveBlocks", 16, 8, 17},
                                           InputsCase{"SevenBlocks", 32, 16, 28},
                                           InputsCase{"EightBlocksOf64Lanes", 64, 3, 31},
                                           InputsCase{"NineBlocks", 16, 2, 33}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
