// The activation pipelines' requantisation stage: the narrow vector forms and the lane-wise
// limits of each instruction set against the scalar forms, and the bound that tells when a
// pipeline may take the narrow forms.
#include "ip_translate/rq_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu_isa.h"

namespace nyra::sim {
namespace {

using model::RqStage;
using model::rq_vectors::V8q;

constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();

// Eight inputs through the narrow form of `isa`; vectors by reference, out of the calling
// convention of the test's default instruction set.
void Narrow(cpu::Isa isa, const V8q& x, const RqStage& s, int64_t add, V8q& out) {
  out = V8q{};
  const uint64_t add_m = model::rq_vectors::AddTimesM(add, s);
#if defined(__x86_64__)
  if (isa == cpu::Isa::kAvx512) model::rq_vectors::Avx512::RqNarrow(x, s, add_m, out);
  if (isa == cpu::Isa::kAvx2) model::rq_vectors::Avx2::RqNarrow(x, s, add_m, out);
#endif
}

class RqNarrowForms : public ::testing::TestWithParam<cpu::Isa> {};

// Every input at the ends of 32 bits and around 0, with multipliers, shifts and added constants
// at the ends of their ranges: each lane gives the scalar stage's value of x + add.
TEST_P(RqNarrowForms, GiveTheScalarStage) {
  const cpu::Isa isa = GetParam();
  if (isa > cpu::ProcessorIsa()) GTEST_SKIP() << "the processor has no " << cpu::IsaName(isa);
  const V8q inputs[] = {
      {kMin32, kMax32, -1, 0, 1, 12345, -(int64_t{1} << 25), int64_t{1} << 25},
      {kMin32 + 1, kMax32 - 1, -255, 255, -256, 127, -128, 3},
  };
  const int64_t multipliers[] = {kMin32, kMax32, 0, 1, -1, int64_t{1} << 26, -(int64_t{1} << 25)};
  const int shifts[] = {-128, -40, -37, -1, 0, 1, 5, 37, 63};
  const int64_t adds[] = {0, -128, 255, kMax32, kMin32, int64_t{1} << 33, -(int64_t{1} << 40)};
  int wrong = 0;
  for (const V8q& x : inputs) {
    for (const int64_t m : multipliers) {
      for (const int shift : shifts) {
        const RqStage s(static_cast<int32_t>(m), shift);
        for (const int64_t add : adds) {
          V8q got;
          Narrow(isa, x, s, add, got);
          for (int l = 0; l < 8; ++l) {
            const int64_t want = s(x[l] + add);
            if (got[l] != want && ++wrong <= 5) {
              ADD_FAILURE() << "x " << x[l] << " + " << add << ", m " << m << ", shift " << shift
                            << ": " << got[l] << ", not " << want;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Random inputs, multipliers and shifts over their whole ranges.
TEST_P(RqNarrowForms, GiveTheScalarStageOnRandomValues) {
  const cpu::Isa isa = GetParam();
  if (isa > cpu::ProcessorIsa()) GTEST_SKIP() << "the processor has no " << cpu::IsaName(isa);
  std::mt19937 rng(7);
  int wrong = 0;
  for (int round = 0; round < 20000; ++round) {
    V8q x;
    for (int l = 0; l < 8; ++l) x[l] = static_cast<int32_t>(rng());
    const RqStage s(static_cast<int32_t>(rng()), static_cast<int>(rng() % 192) - 128);
    const int64_t add = static_cast<int32_t>(rng()) >> (rng() % 32);
    V8q got;
    Narrow(isa, x, s, add, got);
    for (int l = 0; l < 8; ++l) {
      if (got[l] != s(x[l] + add) && ++wrong <= 5) {
        ADD_FAILURE() << "x " << x[l] << " + " << add << ", m " << static_cast<int64_t>(s.m())
                      << ", shifts " << s.left() << "/" << s.right();
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Isas, RqNarrowForms, ::testing::Values(cpu::Isa::kAvx2, cpu::Isa::kAvx512),
                         [](const auto& info) { return std::string(cpu::IsaName(info.param)); });

// The lane-wise limits of the pipelines' bodies on `isa`: Clamp to [low, high], Min to high
// and Below (y = x < bound ? a : y).
struct LimitsOut {
  V8q clamped, min, below;
};

void Limits(cpu::Isa isa, const V8q& x, int64_t low, int64_t high, const V8q& a, LimitsOut& out) {
  out = {x, x, x};
#if defined(__x86_64__)
  if (isa == cpu::Isa::kAvx512) {
    model::rq_vectors::Avx512::Clamp(out.clamped, low, high);
    model::rq_vectors::Avx512::Min(out.min, high);
    model::rq_vectors::Avx512::Below(x, low, a, out.below);
  }
  if (isa == cpu::Isa::kAvx2) {
    model::rq_vectors::Avx2::Clamp(out.clamped, low, high);
    model::rq_vectors::Avx2::Min(out.min, high);
    model::rq_vectors::Avx2::Below(x, low, a, out.below);
  }
#endif
}

class VectorLimits : public ::testing::TestWithParam<cpu::Isa> {};

// Values at the ends of 64 bits, equal to the bounds and one past them, under bounds of either
// sign, an empty range (low above high: the upper bound wins) included: each lane gives the
// scalar min, max and choice.
TEST_P(VectorLimits, GiveTheScalarLimits) {
  const cpu::Isa isa = GetParam();
  if (isa > cpu::ProcessorIsa()) GTEST_SKIP() << "the processor has no " << cpu::IsaName(isa);
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  const V8q inputs[] = {
      {kMin64, kMax64, -1, 0, 1, -256, 255, -128},
      {127, 128, -129, 256, -257, kMin32, kMax32, 7},
  };
  const V8q others = {11, -12, 13, -14, 15, -16, 17, -18};
  const std::pair<int64_t, int64_t> bounds[] = {
      {-256, 255}, {-128, 127}, {0, 255}, {kMin32, kMax32}, {0, -5}, {1, 1}, {kMin64, kMax64}};
  int wrong = 0;
  for (const V8q& x : inputs) {
    for (const auto& [low, high] : bounds) {
      LimitsOut got;
      Limits(isa, x, low, high, others, got);
      for (int l = 0; l < 8; ++l) {
        const int64_t clamped = std::min(std::max(x[l], low), high);
        const int64_t min = std::min(x[l], high);
        const int64_t below = x[l] < low ? others[l] : x[l];
        if ((got.clamped[l] != clamped || got.min[l] != min || got.below[l] != below) &&
            ++wrong <= 5) {
          ADD_FAILURE() << "x " << x[l] << " in [" << low << ", " << high << "]: " << got.clamped[l]
                        << " " << got.min[l] << " " << got.below[l] << ", not " << clamped << " "
                        << min << " " << below;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Isas, VectorLimits, ::testing::Values(cpu::Isa::kAvx2, cpu::Isa::kAvx512),
                         [](const auto& info) { return std::string(cpu::IsaName(info.param)); });

struct FitsCase {
  const char* name;
  uint32_t sel;
  uint32_t t;
  int64_t offset;
  int64_t clip_max;
  bool fits;
};

class RequantizedInputFitsCases : public ::testing::TestWithParam<FitsCase> {};

TEST_P(RequantizedInputFitsCases, BoundTheInputOfTheOutputSlot) {
  const FitsCase& c = GetParam();
  EXPECT_EQ(model::RequantizedInputFits(c.sel, c.t, static_cast<int32_t>(c.offset),
                                        static_cast<int32_t>(c.clip_max)),
            c.fits);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, RequantizedInputFitsCases,
    ::testing::ValuesIn(std::vector<FitsCase>{
        // name, pattern, function, offset, clip bound, fits
        {"AccumulatorAlone", 3, 0, kMax32, kMin32, true},
        {"OffsetAtTheTop", 3, 1, kMax32 - 255, 0, true},
        {"OffsetOnePastTheTop", 3, 1, kMax32 - 254, 0, false},
        {"OffsetAtTheBottom", 3, 1, kMin32 + 256, 0, true},
        {"OffsetOnePastTheBottom", 3, 1, kMin32 + 255, 0, false},
        {"OffsetOverTheAddedInput", 7, 1, kMax32 - 510, 0, true},
        {"OffsetOverTheAddedInputOnePast", 7, 1, kMax32 - 509, 0, false},
        {"OffsetWithoutAnyInput", 2, 1, kMax32, 0, true},
        {"ClipBringsTheOffsetIn", 3, 3, kMax32, kMin32, true},
        {"ClippedProductAtTheBottom", 3, 6, 0, int64_t{1} << 23, true},
        {"ClippedProductOnePastTheBottom", 3, 6, 0, (int64_t{1} << 23) + 1, false},
        {"NegativeClipProduct", 3, 6, 0, -(int64_t{1} << 23) + 1, true},
        {"NegativeClipProductOnePast", 3, 6, 0, -(int64_t{1} << 23), false},
        {"ProductOfTheDataInput", 11, 4, 0, 0, true},
        {"ProductOfTheOffsetInput", 3, 5, int64_t{1} << 22, 0, true},
        {"ProductOfALargeOffset", 3, 5, int64_t{1} << 23, 0, false},
        {"ProductOfTheSumWithTheDataInput", 7, 5, (int64_t{1} << 21) - 600, 0, true},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// The last step of the AVX2 pipeline bodies: a block of four values limited to a byte and its
// first n bytes written at every output address in order, so that a later output over an earlier
// one keeps the later bytes.
struct StoreCase {
  const char* name;
  size_t n;
  bool is_signed;
  std::vector<uint32_t> outputs;
};

class StoreOutputBytesCases : public ::testing::TestWithParam<StoreCase> {};

#if defined(__x86_64__)
__attribute__((target("avx2"))) void StoreAvx2(const model::rq_vectors::V4q& v, const StoreCase& c,
                                               uint8_t* lane, size_t offset) {
  model::rq_vectors::V4q w = v;
  model::rq_vectors::StoreOutputBytes<model::rq_vectors::Avx2>(
      w, c.is_signed, c.n, c.outputs.data(), c.outputs.size(), lane, offset);
}
#endif

TEST_P(StoreOutputBytesCases, WriteTheFirstBytesAtEveryOutputInOrder) {
  const StoreCase& c = GetParam();
  if (cpu::Isa::kAvx2 > cpu::ProcessorIsa()) GTEST_SKIP() << "the processor has no AVX2";
#if defined(__x86_64__)
  const model::rq_vectors::V4q v = {-300, 127, 200, kMax32};
  constexpr size_t kOffset = 3;
  std::vector<uint8_t> want(32, 0xee), got(32, 0xee);
  for (uint32_t o : c.outputs) {
    for (size_t k = 0; k < c.n; ++k) {
      const int64_t limited =
          c.is_signed ? std::clamp<int64_t>(v[k], -128, 127) : std::clamp<int64_t>(v[k], 0, 255);
      want[o + kOffset + k] = static_cast<uint8_t>(limited);
    }
  }
  StoreAvx2(v, c, got.data(), kOffset);
  EXPECT_EQ(got, want);
#endif
}

INSTANTIATE_TEST_SUITE_P(Blocks, StoreOutputBytesCases,
                         ::testing::ValuesIn(std::vector<StoreCase>{
                             // name, positions, signed output, output addresses
                             {"WholeBlock", 4, false, {0}},
                             {"WholeSignedBlock", 4, true, {5}},
                             {"ThreePositions", 3, false, {0}},
                             {"OnePosition", 1, true, {9}},
                             {"NoOutput", 4, false, {}},
                             {"TwoApart", 4, false, {0, 8}},
                             {"LaterOverlapsEarlier", 4, true, {0, 2}},
                             {"EarlierOverlapsLater", 4, false, {6, 4, 5}},
                             {"CutBlockOverlapping", 2, true, {1, 2}},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
