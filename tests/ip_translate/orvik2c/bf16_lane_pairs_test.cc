// The byte-lane moves of bf16 values, the table look-up and the multiplier on runs against the
// same done one value at a time here, on every instruction set the processor runs: lengths
// around each form's step (8, 16 and 32 values) and between them, past 1024, at odd addresses,
// with every special pattern, unknown entries at and around a step's edges, every pattern times
// each kind of factor, and nothing written past either end.
#include "ip_translate/orvik2c/bf16_lane_pairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_isa.h"
#include "brain_float/brain_float16.h"

namespace nyra::sim {
namespace {

struct LanePairCase {
  const char* name;
  size_t count;
  size_t offset;  // of every range from its buffer's start, in elements
};

std::vector<cpu::Isa> LanePairIsas() {
  std::vector<cpu::Isa> isas;
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa <= cpu::ProcessorIsa()) isas.push_back(isa);
  }
  return isas;
}

class Bf16LanePairsTest : public ::testing::TestWithParam<LanePairCase> {
 protected:
  static constexpr size_t kGuard = 40;  // elements on either side of each range
  static constexpr uint8_t kGuardByte = 0xA5;
  static constexpr uint16_t kGuardWord = 0x5AA5;

  // Patterns of every kind: NaNs of both signs and payloads, infinities, sub-normals, signed
  // zeros, the largest normals, and random words.
  static std::vector<uint16_t> Words(size_t n) {
    static constexpr uint16_t kSpecial[] = {0x7FC0, 0xFFC1, 0x7F81, 0x7F80, 0xFF80, 0x0001,
                                            0x807F, 0x8000, 0x0000, 0x7F7F, 0xFF7F, 0x00FF};
    std::mt19937 rng(static_cast<unsigned>(n) * 7 + 3);
    std::vector<uint16_t> words(n);
    for (size_t i = 0; i < n; ++i) {
      words[i] =
          i < sizeof(kSpecial) / sizeof(kSpecial[0]) ? kSpecial[i] : static_cast<uint16_t>(rng());
    }
    std::shuffle(words.begin(), words.end(), rng);
    return words;
  }
};

TEST_P(Bf16LanePairsTest, JoinAndSplitMoveEveryByteAndNoOther) {
  const LanePairCase& p = GetParam();
  const size_t size = p.offset + p.count + 2 * kGuard;
  const std::vector<uint16_t> words = Words(p.count);
  std::vector<uint8_t> lo(size, kGuardByte), hi(size, kGuardByte);
  for (size_t i = 0; i < p.count; ++i) {
    lo[kGuard + p.offset + i] = static_cast<uint8_t>(words[i] & 0xFF);
    hi[kGuard + p.offset + i] = static_cast<uint8_t>(words[i] >> 8);
  }
  for (const cpu::Isa isa : LanePairIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    std::vector<uint16_t> joined(size, kGuardWord);
    JoinLanePair(isa, lo.data() + kGuard + p.offset, hi.data() + kGuard + p.offset,
                 joined.data() + kGuard + p.offset, p.count);
    int wrong = 0;
    for (size_t i = 0; i < size; ++i) {
      const bool inside = i >= kGuard + p.offset && i < kGuard + p.offset + p.count;
      const uint16_t want = inside ? words[i - kGuard - p.offset] : kGuardWord;
      if (joined[i] != want && ++wrong < 4) ADD_FAILURE() << "joined " << i << ": " << joined[i];
    }
    std::vector<uint8_t> split_lo(size, kGuardByte), split_hi(size, kGuardByte);
    SplitLanePair(isa, joined.data() + kGuard + p.offset, split_lo.data() + kGuard + p.offset,
                  split_hi.data() + kGuard + p.offset, p.count);
    EXPECT_EQ(split_lo, lo);
    EXPECT_EQ(split_hi, hi);
    EXPECT_EQ(wrong, 0);
  }
}

TEST_P(Bf16LanePairsTest, MulMultipliesEveryValueAndNoOther) {
  const LanePairCase& p = GetParam();
  const size_t size = p.offset + p.count + 2 * kGuard;
  const std::vector<uint16_t> values = Words(p.count);
  std::vector<uint16_t> factors = Words(p.count);
  std::reverse(factors.begin(), factors.end());
  std::vector<uint16_t> want(size, kGuardWord);
  std::vector<uint16_t> factor_run(size, kGuardWord);
  for (size_t i = 0; i < p.count; ++i) {
    want[kGuard + p.offset + i] = Bf16Mul(values[i], factors[i], true);
    factor_run[kGuard + p.offset + i] = factors[i];
  }
  for (const cpu::Isa isa : LanePairIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    std::vector<uint16_t> got(size, kGuardWord);
    std::copy(values.begin(), values.end(), got.begin() + static_cast<long>(kGuard + p.offset));
    MulBf16Run(isa, got.data() + kGuard + p.offset, factor_run.data() + kGuard + p.offset, p.count);
    EXPECT_EQ(got, want);
  }
}

const LanePairCase kLanePairCases[] = {
    {"Empty", 0, 0},
    {"One", 1, 0},
    // Runs shorter than a step go in steps of 16 or 8, the last ending at the run's end.
    {"BelowEight", 7, 0},
    {"Eight", 8, 3},
    {"PastEight", 9, 0},
    {"TwelveOdd", 12, 1},
    {"BelowTheAvx2Step", 15, 1},
    {"Avx2Step", 16, 0},
    {"PastTheAvx2Step", 17, 3},
    {"ATileRow19", 19, 0},
    {"TwentyFiveOdd", 25, 3},
    {"BelowTheAvx512Step", 31, 0},
    {"Avx512Step", 32, 1},
    {"PastTheAvx512Step", 33, 0},
    {"TwoSteps", 64, 5},
    {"TwoStepsAndOne", 65, 7},
    {"TwoStepsAndAlmostOne", 95, 2},
    {"Columns1030", 1030, 0},
    {"Columns1031Odd", 1031, 1},
    {"ATile3136", 3136, 2},
};

INSTANTIATE_TEST_SUITE_P(Lengths, Bf16LanePairsTest, ::testing::ValuesIn(kLanePairCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LookUpCase {
  const char* name;
  size_t count;
  std::vector<size_t> unknown;  // positions whose pattern has no known result
  size_t offset = 0;
};

class Bf16LookUpKnownTest : public ::testing::TestWithParam<LookUpCase> {};

TEST_P(Bf16LookUpKnownTest, ReplacesUpToTheFirstUnknownEntry) {
  const LookUpCase& p = GetParam();
  constexpr uint16_t kUnknown = 0x7FC1;  // a NaN
  constexpr size_t kGuard = 24;
  constexpr uint16_t kGuardWord = 0x5AA5;
  // Every other pattern known, as 0x10000 | a result, or with other high bits (only the word
  // being 0 marks an unknown one); the results include +0, -0, infinities and NaNs.
  std::vector<uint32_t> entries(65536);
  for (uint32_t q = 0; q < 65536; ++q) {
    const auto result = static_cast<uint16_t>(q * 40503u + 0x8000u);
    entries[q] = (q % 5 == 0 ? 0xABC00000u : 0x10000u) | result;
  }
  entries[kUnknown] = 0;
  entries[0x3F80] = 0x10000;  // known, result +0
  std::mt19937 rng(static_cast<unsigned>(p.count) + 11);
  static constexpr uint16_t kSpecial[] = {0x7F80, 0xFF80, 0x7FC0, 0x0001, 0x8000, 0x0000, 0x3F80};
  std::vector<uint16_t> values(p.offset + p.count + 2 * kGuard, kGuardWord);
  uint16_t* run = values.data() + kGuard + p.offset;
  for (size_t i = 0; i < p.count; ++i) {
    uint16_t q = i % 9 == 0 ? kSpecial[i / 9 % 7] : static_cast<uint16_t>(rng());
    if (q == kUnknown) q = 0x7FC2;
    run[i] = q;
  }
  for (const size_t i : p.unknown) run[i] = kUnknown;
  // The one-at-a-time look-up.
  std::vector<uint16_t> want = values;
  size_t want_count = p.count;
  for (size_t i = 0; i < p.count; ++i) {
    uint16_t& v = want[kGuard + p.offset + i];
    if (entries[v] == 0) {
      want_count = i;
      break;
    }
    v = static_cast<uint16_t>(entries[v] & 0xFFFF);
  }
  for (const cpu::Isa isa : LanePairIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    std::vector<uint16_t> got = values;
    EXPECT_EQ(LookUpKnown(isa, entries.data(), got.data() + kGuard + p.offset, p.count),
              want_count);
    EXPECT_EQ(got, want);
  }
}

const LookUpCase kLookUpCases[] = {
    {"Empty", 0, {}},
    {"One", 1, {}},
    {"OneUnknown", 1, {0}},
    {"BelowTheAvx2Step", 7, {}, 1},
    {"Avx2Step", 8, {}},
    {"PastTheAvx2Step", 9, {}, 3},
    {"Avx512Step", 16, {}},
    {"PastTheAvx512Step", 17, {}, 1},
    {"Columns1030", 1030, {}},
    {"UnknownFirst", 40, {0, 30}},
    {"UnknownInTheFirstStep", 40, {5}},
    {"UnknownLastOfAnAvx2Step", 40, {7}},
    {"UnknownFirstOfTheSecondAvx2Step", 40, {8}},
    {"UnknownLastOfAnAvx512Step", 40, {15, 16}},
    {"UnknownFirstOfTheSecondAvx512Step", 40, {16}},
    {"UnknownInTheTail", 37, {35}},
    {"UnknownLast", 1031, {1030}, 2},
};

INSTANTIATE_TEST_SUITE_P(Runs, Bf16LookUpKnownTest, ::testing::ValuesIn(kLookUpCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MulCase {
  const char* name;
  uint16_t factor;  // of every value; 0 for a different random factor at each one
};

class Bf16MulRunTest : public ::testing::TestWithParam<MulCase> {};

// Every one of the 65536 patterns times the case's factor: the rounding up to a carry, the
// exponents' overflow to infinity and underflow to zero, and each special operand.
TEST_P(Bf16MulRunTest, GivesTheMultipliersPatternForEveryValue) {
  const MulCase& p = GetParam();
  std::vector<uint16_t> values(65536), factors(65536, p.factor);
  for (uint32_t q = 0; q < 65536; ++q) values[q] = static_cast<uint16_t>(q);
  if (p.factor == 0) {
    std::mt19937 rng(29);
    for (uint16_t& f : factors) f = static_cast<uint16_t>(rng());
  }
  std::vector<uint16_t> want(65536);
  for (uint32_t q = 0; q < 65536; ++q) want[q] = Bf16Mul(values[q], factors[q], true);
  for (const cpu::Isa isa : LanePairIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    std::vector<uint16_t> got = values;
    MulBf16Run(isa, got.data(), factors.data(), got.size());
    int wrong = 0;
    for (uint32_t q = 0; q < 65536; ++q) {
      if (got[q] != want[q] && ++wrong < 4) {
        ADD_FAILURE() << std::hex << q << " x " << factors[q] << ": " << got[q] << ", not "
                      << want[q];
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

const MulCase kMulCases[] = {
    {"RandomFactors", 0},           {"One", 0x3F80},
    {"OneAndAHalf", 0x3FC0},        {"BelowTwo", 0x3FFF},
    {"AQuarter", 0x3E80},           {"ThreeQuarters", 0x3F40},
    {"MinusThreeQuarters", 0xBF40}, {"SmallestNormal", 0x0080},
    {"LargestNormal", 0x7F7F},      {"NegativeZero", 0x8000},
    {"SubNormal", 0x0001},          {"PlusInfinity", 0x7F80},
    {"MinusInfinity", 0xFF80},      {"QuietNan", 0x7FC0},
    {"NegativeNan", 0xFFC1},
};

INSTANTIATE_TEST_SUITE_P(Factors, Bf16MulRunTest, ::testing::ValuesIn(kMulCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
