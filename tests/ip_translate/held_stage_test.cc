// The held 32-bit form of a pipeline's requantisation stage against the scalar stage and its
// 9-bit saturation, in its scalar steps, on AVX2 and on AVX-512, and the ranges where it must
// not apply.
#include "ip_translate/held_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_isa.h"

namespace nyra::sim {
namespace {

using model::HeldStage;
using model::RqStage;

// The bounds are 64-bit so that range arithmetic on them cannot overflow: hi - lo + 1 over the
// whole range is 4294967296, which no int32_t holds.
constexpr int64_t kHeldMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kHeldMax = std::numeric_limits<int32_t>::max();

// The expected result, worked in 64 bits. The zero point goes in before the clamp, so a stage
// result of 300 with out_zp -100 gives 200; clamping first would give 155.
int64_t HeldWant(const RqStage& s, int64_t x, int64_t in, int64_t out_zp) {
  return std::clamp<int64_t>(s(x + in) + out_zp, -256, 255);
}

// Inputs of [lo, hi] to try: the ends, every value near them, near 0 and near the held bounds,
// and random ones.
std::vector<int64_t> HeldInputs(const HeldStage& h, int64_t lo, int64_t hi) {
  std::vector<int64_t> xs;
  for (const int64_t at : {lo, hi, int64_t{0}, int64_t{h.lo()}, int64_t{h.hi()}}) {
    for (int64_t d = -40; d <= 40; ++d) xs.push_back(at + d);
  }
  std::mt19937 rng(5);
  for (int k = 0; k < 4000; ++k) {
    // Needs lo <= hi. Over the whole 32-bit range the modulus is 2^32 and leaves each draw as it
    // is; with lo == hi it is 1, so each draw is lo.
    xs.push_back(lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1)));
  }
  // The probes around the five centres can fall outside [lo, hi], for which the form was not
  // built. Dropping them also keeps the caller's cast to int32_t lossless, as the cases' ranges
  // lie within 32 bits.
  std::erase_if(xs, [&](int64_t x) { return x < lo || x > hi; });
  return xs;
}

#if defined(__x86_64__)
// The target attribute lets this one function use AVX2 whatever the file is built for, so it may
// be called only after the processor check.
__attribute__((target("avx2"))) void HeldOfAvx2(const int32_t* x, const HeldStage& h,
                                                int32_t* out) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), model::HeldAvx2(v, h));
}

// Inputs x[0..7] in both halves of a 16-word vector, the second half's results at out[8..15].
__attribute__((target("avx512f,avx512bw,avx512vl"))) void HeldOfAvx512(const int32_t* x,
                                                                       const HeldStage& h,
                                                                       int32_t* out) {
  int32_t both[16];
  // Lane l repeats input l % 8, so a fault in the upper eight lanes alone still shows against the
  // same expected values.
  for (int l = 0; l < 16; ++l) both[l] = x[l % 8];
  _mm512_storeu_si512(out, model::HeldAvx512(_mm512_loadu_si512(both), h));
}
#endif

// One stage with its inclusive input range. The multiplier is kept in 64 bits and narrowed to
// int32_t when the test builds the stage.
struct HeldCase {
  const char* name;
  int64_t m;
  int shift;
  int64_t in, out_zp;
  int64_t lo, hi;
  bool held;  // whether the form applies
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldStageCases : public ::testing::TestWithParam<std::tuple<HeldCase, cpu::Isa>> {};

TEST_P(HeldStageCases, GiveTheSaturatedStage) {
  const auto& [c, isa] = GetParam();
  // Instruction sets compare in order of width, so this skips before any instruction the processor
  // lacks can run.
  if (isa > cpu::ProcessorIsa()) GTEST_SKIP() << "the processor has no " << cpu::IsaName(isa);
  const RqStage s(static_cast<int32_t>(c.m), c.shift);
  const std::optional<HeldStage> h = HeldStage::Of(s, c.in, c.out_zp, c.lo, c.hi);
  // The assertion ends the test on a mismatch. Past it, an empty h means a case that was expected
  // to be refused, with nothing left to compare.
  ASSERT_EQ(h.has_value(), c.held);
  if (!h) return;
  const std::vector<int64_t> xs = HeldInputs(*h, c.lo, c.hi);
  int wrong = 0;
  // Takes whole groups of eight only; up to seven inputs at the end of the list are left out.
  for (size_t k = 0; k + 8 <= xs.size(); k += 8) {
    int32_t x[8], got[16];
    for (int l = 0; l < 8; ++l) {
      x[l] = static_cast<int32_t>(xs[k + l]);
      // The scalar form fills both halves first. On the generic set these are the results checked;
      // AVX2 then overwrites the first eight and AVX-512 all sixteen.
      got[l] = got[l + 8] = (*h)(x[l]);
    }
#if defined(__x86_64__)
    if (isa == cpu::Isa::kAvx2) HeldOfAvx2(x, *h, got);
    if (isa == cpu::Isa::kAvx512) HeldOfAvx512(x, *h, got);
#endif
    for (int l = 0; l < 16; ++l) {
      const int64_t want = HeldWant(s, x[l % 8], c.in, c.out_zp);
      // The count rises only on a mismatch, and just the first five are printed; the check after
      // the loop still reports the total.
      if (got[l] != want && ++wrong <= 5) {
        ADD_FAILURE() << "x " << x[l % 8] << ": " << got[l] << ", not " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

constexpr int64_t kHeldOne = int64_t{1} << 26;

// The left-shift pair brackets the signed 64-bit limit: at x = -2^31, 2^26 times x shifted by 6 is
// exactly -2^63, which fits, and a shift of 7 doubles it. Likewise -2^31 squared is 2^62, and a
// shift of 1 makes it 2^63, one too many. A shift of 20 is still held where the inputs are only a
// byte.
INSTANTIATE_TEST_SUITE_P(
    Stages, HeldStageCases,
    ::testing::Combine(
        ::testing::ValuesIn(std::vector<HeldCase>{
            // name, multiplier, shift, added input, output zero point, range, held
            {"AccumulatorWord", kHeldOne / 3, -6, 0, 0, kHeldMin, kHeldMax, true},
            {"NegativeMultiplier", -kHeldOne / 5, -3, 0, 17, kHeldMin, kHeldMax, true},
            {"LargestMultiplier", kHeldMax, -1, 0, -100, kHeldMin, kHeldMax, true},
            {"SmallestMultiplierOnTheWholeRange", kHeldMin, 0, 0, 0, kHeldMin, kHeldMax, true},
            {"SmallestMultiplierShiftedWraps", kHeldMin, 1, 0, 0, kHeldMin, kHeldMax, false},
            {"LeftShiftToTheLastBit", kHeldOne, 6, 0, 0, kHeldMin, kHeldMax, true},
            {"LeftShiftWraps", kHeldOne, 7, 0, 0, kHeldMin, kHeldMax, false},
            {"LeftShiftOnAByte", kHeldOne / 7, 20, -3, 5, -128, 127, true},
            {"ZeroMultiplier", 0, -2, 0, 99, kHeldMin, kHeldMax, true},
            {"DataByteLessItsZeroPoint", kHeldOne / 2 + 1, 0, 128, -128, 0, 255, true},
            {"ShiftOfSixtyThree", kHeldMax, -40, 0, 0, kHeldMin, kHeldMax, true},
            {"RangeFarFromZero", kHeldOne / 1000, -2, 0, 3, kHeldMax - 5000, kHeldMax, true},
            {"ResultsPastThirtyTwoBits", kHeldOne, -10, 0, kHeldMax, kHeldMin, kHeldMax, false},
            {"UnitStageWithAByteZeroPoint", kHeldOne, 0, 0, -128, kHeldMin, kHeldMax, true},
            {"OneInput", kHeldOne * 3, -1, 7, 0, 42, 42, true},
            {"UnitMultiplierBeyondTheHeldBounds", kHeldOne, 0, 0, 0, -4000, 4000, true},
        }),
        ::testing::Values(cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             cpu::IsaName(std::get<1>(info.param));
    });

// Random stages over the whole ranges of multiplier and shift, on random 32-bit input ranges:
// wherever the form applies it gives the stage.
TEST(HeldStage, GivesTheStageWhereverItApplies) {
  std::mt19937 rng(9);
  int wrong = 0, held = 0;
  for (int round = 0; round < 3000; ++round) {
    // The right shift of 0 to 7 varies the multiplier's size and keeps its sign; the stage's shift
    // runs from -64 to 15.
    const RqStage s(static_cast<int32_t>(rng()) >> (rng() % 8), static_cast<int>(rng() % 80) - 64);
    // Shifting by 0 to 31 gives ends of every magnitude, from full 32-bit values down to 0 or -1,
    // so narrow ranges occur as well as wide ones.
    const int64_t a = static_cast<int32_t>(rng()) >> (rng() % 32);
    const int64_t b = static_cast<int32_t>(rng()) >> (rng() % 32);
    const int64_t in = static_cast<int8_t>(rng()), out_zp = static_cast<int8_t>(rng());
    const std::optional<HeldStage> h =
        HeldStage::Of(s, in, out_zp, std::min(a, b) - in / 2, std::max(a, b));
    if (!h) continue;
    ++held;
    for (const int64_t x : HeldInputs(*h, std::min(a, b) - in / 2, std::max(a, b))) {
      const int64_t want = HeldWant(s, x, in, out_zp);
      if ((*h)(static_cast<int32_t>(x)) != want && ++wrong <= 5) {
        ADD_FAILURE() << "x " << x << ", m " << static_cast<int64_t>(s.m()) << ", shifts "
                      << s.left() << "/" << s.right() << ", in " << in << ", out " << out_zp;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // Refused rounds are skipped, so without this floor a form that refused everything would pass.
  EXPECT_GT(held, 1000);
}

// The cache gives each stage's own form, also when two stages meet in one place.
TEST(HeldStageCache, GivesEachStageItsForm) {
  model::HeldStageCache cache;
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    // 64 multipliers, 8 shifts and 4 zero points make 2048 distinct stages, so 20000 rounds ask
    // for many of them again, with others in between.
    const RqStage s(static_cast<int32_t>(rng() % 64) * (kHeldOne / 64),
                    -static_cast<int>(rng() % 8));
    const int64_t out_zp = static_cast<int8_t>(rng() % 4);
    const std::optional<HeldStage>& got = cache.For(s, 0, out_zp, -1000, 1000);
    // A form built afresh is the reference: a cache entry left from another stage would differ
    // from it in presence or in a result.
    const std::optional<HeldStage> want = HeldStage::Of(s, 0, out_zp, -1000, 1000);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) continue;
    for (const int32_t x : {-1000, -300, -1, 0, 1, 77, 1000}) ASSERT_EQ((*got)(x), (*want)(x));
  }
}

}  // namespace
}  // namespace nyra::sim
