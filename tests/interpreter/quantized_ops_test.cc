// Fixed-point requantisation: the documented values bit for bit, and HwRequantizeVal against an
// exact 128-bit model of the same real-number rounding on random inputs. Then the quantize,
// requantize and dequantize kernels with their three rounding rules.
#include "interpreter/quantized_ops.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "exact_fixed_point.h"

namespace nyra::execute::quantized_ops {
namespace {

// Every case table below prints as its name in test listings.
template <typename Case>
requires requires(const Case& c) { c.name; }
// GoogleTest finds this overload by argument-dependent lookup. The constraint limits it to types
// with a `name` member, and a non-template PrintTo for a case type wins over it in overload
// resolution.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One split of a real multiplier: value is about significand / 2^(depth - 1) * 2^exponent, the
// fraction having a magnitude from 0.5 up to 1. For 3.0 at depth 32, 1610612736 / 2^31 = 0.75 and
// 0.75 * 2^2 = 3.
struct MultiplierCase {
  std::string name;
  double value;
  int depth;
  int32_t significand;
  int exponent;
};

void PrintTo(const MultiplierCase& c, std::ostream* os) { *os << c.name; }

class MultiplierTest : public ::testing::TestWithParam<MultiplierCase> {};

TEST_P(MultiplierTest, GivesPair) {
  const MultiplierCase& c = GetParam();
  const auto [significand, exponent] = GetFixedPointMultiplierShift(c.value, c.depth);
  EXPECT_EQ(significand, c.significand);
  // The braces compile only if the exponent's type fits in an int, and an int prints as a number
  // on failure where an 8-bit type would print as a character.
  EXPECT_EQ(int{exponent}, c.exponent);
}

// Tenth27 is 0.8 * 2^-3, and 0.8 * 2^26 = 53687091.2 rounds down. In RoundsUpToBound the
// significand rounds to 2^31, one past int32, so it is halved to 2^30 and the exponent goes up by
// one. The negative counterpart rounds to -2^31, which int32 holds, so its exponent stays 0. Zero
// gives the pair (0, 0) even at a depth of 99.
INSTANTIATE_TEST_SUITE_P(
    FixedPoint, MultiplierTest,
    ::testing::Values(MultiplierCase{"ThreeQuarters32", 0.75, 32, 1610612736, 0},
                      MultiplierCase{"Three32", 3.0, 32, 1610612736, 2},
                      MultiplierCase{"Quarter27", 0.25, 27, 33554432, -1},
                      MultiplierCase{"One27", 1.0, 27, 33554432, 1},
                      MultiplierCase{"Tenth27", 0.1, 27, 53687091, -3},
                      MultiplierCase{"Two16", 2.0, 16, 16384, 2},
                      MultiplierCase{"RoundsUpToBound", 0.999999999999, 32, 1073741824, 1},
                      MultiplierCase{"NegativeBoundStays", -0.9999999999, 32, -2147483647 - 1, 0},
                      MultiplierCase{"Zero27", 0.0, 27, 0, 0},
                      MultiplierCase{"NegativeZero32", -0.0, 32, 0, 0},
                      MultiplierCase{"ZeroAnyDepth", 0.0, 99, 0, 0},
                      MultiplierCase{"Tiny27", 1e-30, 27, 42535296, -99}),
    [](const auto& info) { return info.param.name; });

// Sampling weights as the activation unit's scale tables hold them: the unit takes exponents of
// 0 .. 14 only, so a weight below one half is a significand below 2^14 at exponent 0.
struct ScaleWeightCase {
  std::string name;
  double weight;
  // In units of 2^-15, so the weight is about significand / 32768 * 2^exponent: 24576 / 32768 =
  // 0.75.
  int32_t significand;
  int exponent;
};

class ScaleWeightTest : public ::testing::TestWithParam<ScaleWeightCase> {};

// Goes through ScaleWeightMultiplierShift, which takes no depth and, unlike the general split,
// leaves small significands unnormalised: 0.25 is (8192, 0) here, not (16384, -1).
TEST_P(ScaleWeightTest, GivesPair) {
  const ScaleWeightCase& c = GetParam();
  const auto [significand, exponent] = ScaleWeightMultiplierShift(c.weight);
  EXPECT_EQ(significand, c.significand);
  EXPECT_EQ(int{exponent}, c.exponent);
}

// Below one half the significand is the weight times 32768, rounded to nearest: 1/3 gives
// 10922.67, so 10923, and 1e-4 gives 3.28, so 3. At 1e-5 the product is 0.33 and the weight
// becomes 0. 1.0 would need 32768, so it is held as 16384 with exponent 1.
INSTANTIATE_TEST_SUITE_P(
    FixedPoint, ScaleWeightTest,
    ::testing::Values(ScaleWeightCase{"Zero", 0.0, 0, 0}, ScaleWeightCase{"Half", 0.5, 16384, 0},
                      ScaleWeightCase{"ThreeQuarters", 0.75, 24576, 0},
                      ScaleWeightCase{"One", 1.0, 16384, 1},
                      ScaleWeightCase{"Quarter", 0.25, 8192, 0},
                      ScaleWeightCase{"Third", 1.0 / 3.0, 10923, 0},
                      ScaleWeightCase{"TwoThirds", 2.0 / 3.0, 21845, 0},
                      ScaleWeightCase{"ThreeSevenths", 3.0 / 7.0, 14043, 0},
                      ScaleWeightCase{"JustBelowHalfRoundsToHalf", 0.49999, 16384, 0},
                      ScaleWeightCase{"TenThousandth", 1e-4, 3, 0},
                      ScaleWeightCase{"BelowTheLastStep", 1e-5, 0, 0}),
    [](const auto& info) { return info.param.name; });

// A ratio beyond the shift range comes from a module's scales: refused as an error, both where
// the multiplier is split and where a requantizer is set up ahead of a kernel's loop.
TEST(FixedPoint, RefusesARatioBeyondTheShiftRange) {
  // Both ratios lie just outside the int8 exponent range, because the fraction starts at 0.5:
  // 2^-130 is 0.5 * 2^-129, below -128, and 2^127 is 0.5 * 2^128, above 127.
  const struct {
    double ratio;
    const char* text;
  } cases[] = {
      {std::ldexp(1.0, -130), "Check failed: exponent >= std::numeric_limits<int8_t>::min() "},
      {std::ldexp(1.0, 127), "Check failed: exponent <= std::numeric_limits<int8_t>::max() "},
  };
  for (const auto& c : cases) {
    // With an output scale of 1.0 the requantizer's ratio, input over output, is c.ratio itself,
    // so both callables must fail on the same check.
    for (const std::function<void()>& run :
         std::vector<std::function<void()>>{[&] { GetFixedPointMultiplierShift(c.ratio, 27); },
                                            [&] { const HwRequantizer rq(1.0, c.ratio, 27); }}) {
      try {
        run();
        ADD_FAILURE() << c.ratio << ": no exception";
      } catch (const std::runtime_error& e) {
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // Whatever follows the condition in the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
      }
    }
  }
}

// 0.75 * 2^32 = 3221225472 does not fit in int32. The parentheses in the expected text are escaped
// because it is matched as a regular expression.
TEST(FixedPointDeath, StopsOnADepthBeyond32Bits) {
  EXPECT_CHECK_FAILURE(
      GetFixedPointMultiplierShift(0.75, 33),
      "Check failed: significand_int64 <= std::numeric_limits<int32_t>::max\\(\\) ");
}

// A NaN or infinite ratio (a module's scale NaN, infinite or 0) is the host's input, not an
// invariant: it throws, naming the ratio, both where the multiplier is split and where a
// requantizer is set up ahead of a kernel's element loop.
TEST(FixedPoint, RefusesANonFiniteRatio) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto expect_refused = [](const std::function<void()>& run, const std::string& what) {
    try {
      run();
      ADD_FAILURE() << what << ": no exception";
    } catch (const std::runtime_error& e) {
      // The text may stand anywhere in the message, unlike the prefix test for the shift range. It
      // includes the words "scale ratio", so a bare condition without that description would not
      // pass.
      EXPECT_NE(std::string(e.what()).find("Check failed: std::isfinite(value) scale ratio "),
                std::string::npos)
          << what << ": " << e.what();
    }
  };
  for (const double ratio : {nan, inf, -inf}) {
    expect_refused([=] { GetFixedPointMultiplierShift(ratio, 27); }, std::to_string(ratio));
  }
  // (output scale, input scale): the ratio is input / output.
  const std::pair<double, double> scales[] = {{1.0, nan}, {nan, 1.0}, {1.0, inf}, {0.0, 1.0}};
  // The quotients are NaN / 1, 1 / NaN, inf / 1 and 1 / 0. The last is infinity in IEEE
  // arithmetic, so a zero output scale is caught by the same finiteness check as the others.
  for (const std::pair<double, double>& pair : scales) {
    const double out = pair.first;
    const double in = pair.second;
    expect_refused([=] { const HwRequantizer rq(out, in, 27); },
                   std::to_string(out) + " / " + std::to_string(in));
  }
}

// The expected value follows (value - zp_in) * scale_in / scale_out * 2^extra, rounded, plus
// zp_out and then clamped to a signed range. ZeroPoints: (130 - 2) * 0.5 + 5 = 69.
struct RequantCase {
  std::string name;
  int64_t value;
  int64_t zp_in;
  int64_t zp_out;
  double scale_out;
  double scale_in;
  // Extra power of two on top of the ratio, negative for a right shift: 100 * 0.5 with -2 is 12.5,
  // which rounds to 13.
  int extra;
  // Width of the signed result range: 9 bits clamp to -256 .. 255, and 8 bits to -128 .. 127.
  int bits;
  int64_t expected;
};

void PrintTo(const RequantCase& c, std::ostream* os) { *os << c.name; }

class HwRequantizeTest : public ::testing::TestWithParam<RequantCase> {};

TEST_P(HwRequantizeTest, GivesValue) {
  const RequantCase& c = GetParam();
  EXPECT_EQ(
      HwRequantizeVal(c.value, c.zp_in, c.zp_out, c.scale_out, c.scale_in, 27, c.extra, c.bits),
      c.expected);
}

// Rounding is floor(x + 0.5), so signs are not symmetric: 1.5 becomes 2 but -1.5 becomes -1, and
// -0.5 becomes 0. Exactly equal scales skip the multiplier and with it the extra shift, so 100
// with shift 3 stays 100, while a ratio of 1.0000001 gives 800. The clamp still applies to equal
// scales, as 300 at 9 bits gives 255.
INSTANTIATE_TEST_SUITE_P(FixedPoint, HwRequantizeTest,
                         ::testing::Values(
                             // Ratio 0.75: halves go towards plus infinity.
                             RequantCase{"R075Pos2", 2, 0, 0, 1.0, 0.75, 0, 32, 2},
                             RequantCase{"R075Neg2", -2, 0, 0, 1.0, 0.75, 0, 32, -1},
                             RequantCase{"R075Pos10", 10, 0, 0, 1.0, 0.75, 0, 32, 8},
                             RequantCase{"R075Neg10", -10, 0, 0, 1.0, 0.75, 0, 32, -7},
                             RequantCase{"R075Pos3", 3, 0, 0, 1.0, 0.75, 0, 32, 2},
                             RequantCase{"R025Pos2", 2, 0, 0, 1.0, 0.25, 0, 32, 1},
                             RequantCase{"R025Neg2", -2, 0, 0, 1.0, 0.25, 0, 32, 0},
                             RequantCase{"R025Pos6", 6, 0, 0, 1.0, 0.25, 0, 32, 2},
                             RequantCase{"R025Neg6", -6, 0, 0, 1.0, 0.25, 0, 32, -1},
                             RequantCase{"R002Pos", 1000, 0, 0, 0.05, 0.001, 0, 9, 20},
                             RequantCase{"R002Neg", -1000, 0, 0, 0.05, 0.001, 0, 9, -20},
                             RequantCase{"R002SatHi", 100000, 0, 0, 0.05, 0.001, 0, 9, 255},
                             RequantCase{"R002SatLo", -100000, 0, 0, 0.05, 0.001, 0, 9, -256},
                             RequantCase{"ZeroPoints", 130, 2, 5, 1.0, 0.5, 0, 8, 69},
                             RequantCase{"ZeroPointsSat", -300, 0, 0, 1.0, 0.5, 0, 8, -128},
                             RequantCase{"Extra0", 100, 0, 0, 1.0, 0.5, 0, 32, 50},
                             RequantCase{"Extra1", 100, 0, 0, 1.0, 0.5, 1, 32, 100},
                             RequantCase{"Extra2", 100, 0, 0, 1.0, 0.5, 2, 32, 200},
                             RequantCase{"ExtraM1", 100, 0, 0, 1.0, 0.5, -1, 32, 25},
                             RequantCase{"ExtraM2", 100, 0, 0, 1.0, 0.5, -2, 32, 13},
                             RequantCase{"EqualIgnoresExtra", 100, 0, 0, 1.0, 1.0, 3, 32, 100},
                             RequantCase{"NearlyEqualShifts", 100, 0, 0, 1.0, 1.0000001, 3, 32,
                                         800},
                             RequantCase{"EqualSatHi", 300, 0, 0, 1.0, 1.0, 0, 9, 255},
                             RequantCase{"EqualSatLo", -300, 0, 0, 1.0, 1.0, 0, 9, -256}),
                         [](const auto& info) { return info.param.name; });

// The left shift is the ratio's exponent: one of 64 or more shifts by its value modulo 64, so
// 2^64 acts as 1, 0.75 * 2^70 as 0.75 * 2^6, and an extra shift of 64 as none.
TEST(HwRequantizeVal, LeftShiftOf64OrMoreWrapsModulo64) {
  // The exponent of 0.75 * 2^70 is 70, which acts as 6: 3 * 0.75 * 64 = 144.
  EXPECT_EQ(HwRequantizeVal(3, 0, 0, 1.0, std::ldexp(0.75, 70), 27, 0, 32), 144);
  // 2^64 splits into 0.5 * 2^65, so the shift is 65 and acts as 1: 3 * 0.5 * 2 = 3.
  EXPECT_EQ(HwRequantizeVal(3, 0, 0, 1.0, std::ldexp(0.5, 65), 27, 0, 32), 3);
  // The wrap covers the sum of ratio exponent and extra shift: 0 + 64 acts as 0, and 3 * 0.75 =
  // 2.25 rounds to 2.
  EXPECT_EQ(HwRequantizeVal(3, 0, 0, 1.0, 0.75, 27, 64, 32), 2);
}

struct RenormCase {
  std::string name;
  int64_t value;
  int bits;
  int64_t expected;
  // Number of low bits dropped to make the value fit in `bits` signed bits.
  int count;
};

void PrintTo(const RenormCase& c, std::ostream* os) { *os << c.name; }

class IntRenormTest : public ::testing::TestWithParam<RenormCase> {};

TEST_P(IntRenormTest, GivesValueAndCount) {
  const RenormCase& c = GetParam();
  int count = 0;
  EXPECT_EQ(IntRenorm(c.value, c.bits, &count), c.expected);
  EXPECT_EQ(count, c.count);
}

// Dropped bits round with halves towards plus infinity: -129 / 2 = -64.5 gives -64. The rounded
// value is not renormalised again, so 255 / 2 = 127.5 gives 128 with a count of 1, one more than 8
// signed bits hold; callers have to allow for that. 2^30 needs five drops to fit 27 bits, since
// four leave 2^26 and the largest value is 2^26 - 1.
INSTANTIATE_TEST_SUITE_P(
    FixedPoint, IntRenormTest,
    ::testing::Values(RenormCase{"Fits8", 127, 8, 127, 0}, RenormCase{"Pos254", 254, 8, 127, 1},
                      RenormCase{"Pos255OneAbove", 255, 8, 128, 1},
                      RenormCase{"Pos1000", 1000, 8, 125, 3}, RenormCase{"Neg129", -129, 8, -64, 1},
                      RenormCase{"Neg256", -256, 8, -128, 1},
                      RenormCase{"Neg257", -257, 8, -128, 1},
                      RenormCase{"Fits27", (1 << 26) - 1, 27, (1 << 26) - 1, 0},
                      RenormCase{"Pow26", 1 << 26, 27, 1 << 25, 1},
                      RenormCase{"Pow30", 1 << 30, 27, 1 << 25, 5}),
    [](const auto& info) { return info.param.name; });

// The count is added to what the caller already holds, 4 + 3 = 7, so one counter can run through
// several renormalisations. A caller that wants a single count must start from 0.
TEST(IntRenorm, AddsToCounter) {
  int count = 4;
  EXPECT_EQ(IntRenorm(1000, 8, &count), 125);
  EXPECT_EQ(count, 7);
}

TEST(IntRenorm, HandlesInt64Extremes) {
  int count = 0;
  // -2^63 / 2^56 is exactly -128, so no rounding is involved at this end.
  EXPECT_EQ(IntRenorm(INT64_MIN, 8, &count), -128);
  EXPECT_EQ(count, 56);
  count = 0;
  // The quotient is just below 128 and rounds up to it. Adding the rounding half, 2^55, to
  // INT64_MAX in 64-bit signed arithmetic would overflow, so this pins the result for a sum that
  // does not fit.
  EXPECT_EQ(IntRenorm(INT64_MAX, 8, &count), 128);
  EXPECT_EQ(count, 56);
}

struct SwishCase {
  std::string name;
  int64_t value;
  int64_t expected;
  int count;
};

void PrintTo(const SwishCase& c, std::ostream* os) { *os << c.name; }

class HSwishTest : public ::testing::TestWithParam<SwishCase> {};

TEST_P(HSwishTest, GivesValueAndCount) {
  const SwishCase& c = GetParam();
  int count = 0;
  // The result is x * clamp(x + 30, 0, 60), with 30 as the offset and 60 as the upper bound. For
  // 10 that is 10 * 40 = 400, for -20 it is -20 * 10 = -200.
  EXPECT_EQ(H_Swish(c.value, 30, 60, &count), c.expected);
  EXPECT_EQ(count, c.count);
}

// At 100 the gate is capped, giving 100 * 60, and at -100 it is 0. 2^28 is first brought into 27
// bits by dropping 3, and 2^25 * 60 = 15 * 2^27 still fits in 32 bits, so the count stays 3.
INSTANTIATE_TEST_SUITE_P(
    FixedPoint, HSwishTest,
    ::testing::Values(SwishCase{"Saturated", 100, 6000, 0}, SwishCase{"Linear", 10, 400, 0},
                      SwishCase{"NegativeLinear", -20, -200, 0}, SwishCase{"Gated", -100, 0, 0},
                      SwishCase{"Renormalised", int64_t{1} << 28, int64_t{15} << 27, 3}),
    [](const auto& info) { return info.param.name; });

// 2^40 drops 15 bits to fit 27; the product 2^25 * 128 = 2^32 drops 2 more to fit 32: both
// renormalisations count into the one counter.
TEST(HSwish, CountsBothRenormalisations) {
  int count = 0;
  // 2^31 is one too large for 32 signed bits, hence two dropped bits and not one: 15 + 2 = 17.
  EXPECT_EQ(H_Swish(int64_t{1} << 40, 0, 128, &count), int64_t{1} << 30);
  EXPECT_EQ(count, 17);
}

struct RandomCase {
  std::string name;
  int depth;
  int bits;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class HwRequantizeRandomTest : public ::testing::TestWithParam<RandomCase> {};

TEST_P(HwRequantizeRandomTest, MatchesExactModel) {
  const RandomCase& c = GetParam();
  // The seed depends on the parameters alone, so a failing case repeats with the same standard
  // library. D16W9, for instance, uses 1234 + 1600 + 9 = 2843.
  std::mt19937_64 rng(1234 + c.depth * 100 + c.bits);
  // The ranges leave headroom in 64 bits: with a ratio of at most 1000, below 2^10, and an extra
  // shift of at most 3, a 27-bit significand gives products of about 2^20 * 2^26 * 2^13 = 2^59.
  // Widening them could bring in wraparound, which an exact model need not share.
  std::uniform_int_distribution<int64_t> value(-(int64_t{1} << 20), int64_t{1} << 20);
  std::uniform_int_distribution<int64_t> zero_point(-128, 127);
  std::uniform_int_distribution<int> extra(-3, 3);
  std::uniform_real_distribution<float> scale(1e-3f, 1.0f);
  // One draw in 16 on average makes both scales identical, about 1250 of the 20000 rounds.
  // Independent draws would hardly ever hit the equal-scale path.
  std::uniform_int_distribution<int> equal(0, 15);
  for (int i = 0; i < 20000; ++i) {
    const int64_t x = value(rng);
    const int64_t zp_in = zero_point(rng);
    const int64_t zp_out = zero_point(rng);
    const double scale_in = scale(rng);
    // The second scale is drawn only when the scales differ, so the number of draws per round
    // varies. Reordering or adding draws changes all later inputs.
    const double scale_out = equal(rng) == 0 ? scale_in : static_cast<double>(scale(rng));
    const int shift = extra(rng);
    const int64_t expected =
        exact::Requantize(x, zp_in, zp_out, scale_out, scale_in, c.depth, shift, c.bits);
    const int64_t got =
        HwRequantizeVal(x, zp_in, zp_out, scale_out, scale_in, c.depth, shift, c.bits);
    // An assertion, so the first mismatch ends the run with its inputs instead of printing
    // thousands more.
    ASSERT_EQ(got, expected) << "x " << x << " zp_in " << zp_in << " zp_out " << zp_out
                             << " scale_out " << scale_out << " scale_in " << scale_in << " extra "
                             << shift;
    // The scales and depth are fixed at construction, while zero points, shift and width come with
    // the call. The same expected value is used for both forms.
    const HwRequantizer prepared(scale_out, scale_in, c.depth);
    ASSERT_EQ(prepared(x, zp_in, zp_out, shift, c.bits), expected)
        << "prepared: x " << x << " scale_out " << scale_out << " scale_in " << scale_in;
  }
}

// The prepared requantiser against HwRequantizeVal where the datapath wraps and the multiplier
// is at its limits: a zero input scale, tiny and huge ratios, a mantissa that rounds up to the
// next power of two, negative and equal scales, every depth the kernels use.
TEST(HwRequantizer, AgreesWithHwRequantizeValAtTheEdges) {
  // 1 - 2^-40 rounds up to a power of two at all four depths below, since even at 32 it lies only
  // 2^-9 under 2^31. The pair of 0.1 takes the equal-scale path, and -0.3 / 0.25 = -1.2 gives a
  // negative significand.
  const std::vector<std::pair<double, double>> scales = {{0.5, 0.0},
                                                         {1.0, std::ldexp(1.0, -120)},
                                                         {1.0, std::ldexp(1.0, 40)},
                                                         {1.0, std::ldexp(0.75, 70)},
                                                         {1.0, 0.75},
                                                         {1.0, 1.0 - std::ldexp(1.0, -40)},
                                                         {0.25, -0.3},
                                                         {0.1, 0.1},
                                                         {3.0, 7.0}};
  // Subtracting the input zero point of 7 from the int64 minimum already leaves the 64-bit range,
  // so both forms have to agree on how that wraps.
  const std::vector<int64_t> values = {std::numeric_limits<int64_t>::min(),
                                       std::numeric_limits<int64_t>::max(),
                                       -1,
                                       0,
                                       12345,
                                       -(int64_t{1} << 40)};
  for (const auto& [out_scale, in_scale] : scales) {
    for (int depth : {2, 16, 27, 32}) {
      // One prepared object serves 6 * 4 * 3 = 72 calls, so state left behind by a call would show
      // up as a difference in a later one.
      const HwRequantizer prepared(out_scale, in_scale, depth);
      for (int64_t x : values) {
        for (int extra : {-3, 0, 3, 20}) {
          for (int bits : {9, 32, 63}) {
            EXPECT_EQ(prepared(x, 7, -5, extra, bits),
                      HwRequantizeVal(x, 7, -5, out_scale, in_scale, depth, extra, bits))
                << "scales " << out_scale << ", " << in_scale << " depth " << depth << " x " << x
                << " extra " << extra << " bits " << bits;
          }
        }
      }
    }
  }
}

// Both multiplier depths are crossed with a narrow width, where many results saturate, and a wide
// one, where rounding shows.
INSTANTIATE_TEST_SUITE_P(FixedPoint, HwRequantizeRandomTest,
                         ::testing::Values(RandomCase{"D16W9", 16, 9}, RandomCase{"D16W32", 16, 32},
                                           RandomCase{"D27W9", 27, 9},
                                           RandomCase{"D27W32", 27, 32}),
                         [](const auto& info) { return info.param.name; });

// ---- Quantize, Requantize, HwRequantize, Dequantize ----

ir::Shape Rank4(std::int32_t n, std::int32_t c, std::int32_t h, std::int32_t w) {
  // With this layout axis 1 is the channel axis that the per-channel scales below refer to.
  return ir::Shape({n, c, h, w}, ir::layout::NCHW);
}

// Runs Quantize with as many scales as the list holds, so a list of one means one scale for the
// whole tensor. The results are widened to int, which lets all element types share one form of
// expected list. The shape must hold exactly input.size() elements, because that sizes the output.
template <typename T>
std::vector<int> QuantizeAll(const std::vector<float>& input, const std::vector<float>& scales,
                             int zero_point, int axis, const ir::Shape& shape) {
  std::vector<T> out(input.size());
  Quantize(out.data(), input.data(), scales.data(), zero_point, static_cast<int>(scales.size()),
           axis, shape);
  return std::vector<int>(out.begin(), out.end());
}

const ir::Shape kFour({4}, ir::layout::x);

TEST(QuantizeKernel, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(QuantizeAll<std::uint8_t>({1.25f, -1.25f, -100.0f, 1000.0f}, {0.5f}, 10, 0, kFour),
            (std::vector<int>{13, 8, 0, 255}));
  EXPECT_EQ(QuantizeAll<std::int8_t>({-1.25f, 1.25f, -0.75f, 0.75f}, {0.5f}, 0, 0, kFour),
            (std::vector<int>{-3, 3, -2, 2}));
  EXPECT_EQ(QuantizeAll<std::int32_t>({-1.25f, 1.0e9f, -1.0e9f, 0.25f}, {0.5f}, 3, 0, kFour),
            (std::vector<int>{1, 2000000000, -2000000000, 4}));
}

// Results beyond the type, and NaN, are decided in float before any integer conversion.
TEST(QuantizeKernel, SaturatesHugeValuesAndMapsNanToTheZeroPoint) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> input{1.0e30f, -1.0e30f, inf, nan};
  constexpr int kMax = std::numeric_limits<std::int32_t>::max();
  constexpr int kMin = std::numeric_limits<std::int32_t>::min();
  // INT32_MAX itself has no float form; the nearest is 2^31, which int32 cannot hold. Clamping in
  // float and then converting would therefore not be enough to get kMax.
  EXPECT_EQ(QuantizeAll<std::int32_t>(input, {1.0f}, 7, 0, kFour),
            (std::vector<int>{kMax, kMin, kMax, 7}));
  // 1e30 / 1e-30 overflows float to infinity, so saturation must also handle a quotient that is
  // not finite.
  EXPECT_EQ(QuantizeAll<std::int8_t>(input, {1.0e-30f}, -5, 0, kFour),
            (std::vector<int>{127, -128, 127, -5}));
  EXPECT_EQ(QuantizeAll<std::uint8_t>(input, {1.0f}, 9, 0, kFour),
            (std::vector<int>{255, 0, 255, 9}));
  // 0 / 0 is NaN as well.
  EXPECT_EQ(QuantizeAll<std::uint8_t>({0.0f}, {0.0f}, 9, 0, ir::Shape({1}, ir::layout::x)),
            (std::vector<int>{9}));
}

// One scale per index of the chosen axis; rank 1 per element, rank 2 per column.
TEST(QuantizeKernel, ChoosesTheScaleByRankAndAxis) {
  // 2 x 2 x 1 x 1, every value 8.
  const std::vector<float> eights(4, 8.0f);
  const std::vector<float> scales{1.0f, 2.0f};
  // Axis 1 switches the scale with the channel, so 8 / 1 and 8 / 2 alternate; axis 0 below
  // switches it with the batch, in blocks of two.
  EXPECT_EQ(QuantizeAll<std::int32_t>(eights, scales, 0, 1, Rank4(2, 2, 1, 1)),
            (std::vector<int>{8, 4, 8, 4}));
  EXPECT_EQ(QuantizeAll<std::int32_t>(eights, scales, 0, 0, Rank4(2, 2, 1, 1)),
            (std::vector<int>{8, 8, 4, 4}));
  EXPECT_EQ(QuantizeAll<std::int32_t>(eights, {4.0f}, 0, 1, Rank4(2, 2, 1, 1)),
            (std::vector<int>{2, 2, 2, 2}));
  // At rank 1 the axis is not consulted, so even 5 is accepted, and four scales serve the four
  // elements.
  EXPECT_EQ(QuantizeAll<std::int32_t>(eights, {1.0f, 2.0f, 4.0f, 8.0f}, 0, 5, kFour),
            (std::vector<int>{8, 4, 2, 1}));
  for (int axis : {0, 1, 7}) {
    EXPECT_EQ(QuantizeAll<std::int32_t>(eights, scales, 0, axis, ir::Shape({2, 2}, ir::layout::HW)),
              (std::vector<int>{8, 4, 8, 4}));
  }
  // Empty rank-1 and rank-2 data write nothing.
  std::int32_t untouched = 42;
  // With no elements the null input is not read. A kernel that wrote at least one value would
  // overwrite the 42.
  Quantize(&untouched, nullptr, scales.data(), 0, 2, 0, ir::Shape({0}, ir::layout::x));
  Quantize(&untouched, nullptr, scales.data(), 0, 2, 0, ir::Shape({0, 2}, ir::layout::HW));
  EXPECT_EQ(untouched, 42);
}

TEST(QuantizeKernelDeathTest, RefusesOtherRanksAndAxes) {
  // In this style GoogleTest starts the test binary anew for the child process instead of only
  // forking. The code before a death statement then runs again in the child, so it must be
  // repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Eight elements match 1 x 4 x 1 x 2 as well as 2 x 2 x 2, so the buffers fit the shapes and the
  // argument under test is the one refused.
  const std::vector<float> data(8, 1.0f);
  const std::vector<float> scales(4, 1.0f);
  std::vector<std::int8_t> out(8);
  EXPECT_CHECK_FAILURE(Quantize(out.data(), data.data(), scales.data(), 0, 4, 2, Rank4(1, 4, 1, 2)),
                       "Unsupported combination on output shape rank and axis: 4, 2");
  EXPECT_CHECK_FAILURE(Quantize(out.data(), data.data(), scales.data(), 0, 4, 1,
                                ir::Shape({2, 2, 2}, ir::layout::NHW)),
                       "Unsupported combination on output shape rank and axis: 3, 1");
  // The element type is spelled out because it cannot be deduced from a null output.
  EXPECT_CHECK_FAILURE(
      Quantize<std::int8_t>(nullptr, data.data(), scales.data(), 0, 4, 1, Rank4(1, 4, 1, 2)),
      "Check failed: output ");
  // Two scales for four channels would be read past their end.
  EXPECT_CHECK_FAILURE(Quantize(out.data(), data.data(), scales.data(), 0, 2, 1, Rank4(1, 4, 1, 2)),
                       "scale count 2 does not cover extent 1 of extent 4");
}

// 2.5 goes to 2 and 3.5 to 4, where Quantize would give 3 and 4. The second call also covers a
// non-unit output scale: (10 - 4) * 0.25 / 0.5 = 3.
TEST(RequantizeKernel, RoundsToNearestEven) {
  const std::vector<std::int32_t> in{5, 7, -5, -7, 300, -300, 1};
  std::vector<std::int8_t> out(in.size());
  const float half = 0.5f;
  Requantize(out.data(), in.data(), &half, 0, 1.0f, 0, 1, Rank4(1, 1, 1, 7));
  EXPECT_EQ(std::vector<int>(out.begin(), out.end()),
            (std::vector<int>{2, 4, -2, -4, 127, -128, 0}));

  const std::int32_t ten = 10;
  std::int32_t three = 0;
  const float quarter = 0.25f;
  Requantize(&three, &ten, &quarter, 4, 0.5f, 0, 1, Rank4(1, 1, 1, 1));
  EXPECT_EQ(three, 3);
}

// All five instances, with per-channel input scales (two or more) and both zero points.
TEST(RequantizeKernel, EveryInstanceUsesChannelScalesAndZeroPoints) {
  const ir::Shape shape = Rank4(1, 2, 1, 2);
  const std::vector<float> scales{1.0f, 2.0f};
  // The tag arguments carry only their types, which pick the kernel instance. The values must fit
  // the input type, as they are converted from int.
  const auto run = [&](auto in_tag, auto out_tag, std::vector<int> values) {
    using In = decltype(in_tag);
    using Out = decltype(out_tag);
    const std::vector<In> in(values.begin(), values.end());
    std::vector<Out> out(in.size());
    Requantize(out.data(), in.data(), scales.data(), 2, 2.0f, 1, 2, shape);
    return std::vector<int>(out.begin(), out.end());
  };
  // (x - 2) * s / 2 + 1, s = 1 for channel 0 and 2 for channel 1; ties go to the even neighbour.
  EXPECT_EQ(run(std::int32_t{}, std::uint8_t{}, {12, 2, 12, 2000}),
            (std::vector<int>{6, 1, 11, 255}));
  EXPECT_EQ(run(std::int32_t{}, std::int8_t{}, {-300, 2, 12, -2}),
            (std::vector<int>{-128, 1, 11, -3}));
  // Here rounding comes before the output zero point, the reverse of Quantize: (5 - 2) / 2 = 1.5
  // rounds to 2, plus 1 is 3. Adding first would give 2.5 and then 2.
  EXPECT_EQ(run(std::int32_t{}, std::int32_t{}, {12, 5, 12, 1000}),
            (std::vector<int>{6, 3, 11, 999}));
  EXPECT_EQ(run(std::uint8_t{}, std::int32_t{}, {255, 0, 255, 0}),
            (std::vector<int>{127, 0, 254, -1}));
  // Saturation follows the zero point: -130 * 2 / 2 + 1 = -129 is clamped to -128. The subtraction
  // has to be wider than int8, since -128 - 2 does not fit.
  EXPECT_EQ(run(std::int8_t{}, std::int8_t{}, {-128, 127, 127, -128}),
            (std::vector<int>{-64, 63, 126, -128}));
}

TEST(RequantizeKernel, SaturatesHugeProductsAndMapsNanToTheZeroPoint) {
  const std::vector<std::int32_t> in{2000000000, -2000000000, 0};
  std::vector<std::int32_t> out(in.size());
  const float huge = 1.0e30f;
  // 2e9 * 1e30 is already beyond float's range, and so is the ratio 1e30 / 1e-30. If the ratio is
  // formed first, the zero input gives 0 * inf = NaN, which must still end at the zero point 5.
  Requantize(out.data(), in.data(), &huge, 0, 1.0e-30f, 5, 1, Rank4(1, 1, 1, 3));
  EXPECT_EQ(out, (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::max(),
                                            std::numeric_limits<std::int32_t>::min(), 5}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint8_t> bytes(in.size());
  Requantize(bytes.data(), in.data(), &nan, 0, 1.0f, 9, 1, Rank4(1, 1, 1, 3));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{9, 9, 9}));
}

TEST(RequantizeKernelDeathTest, RefusesBadArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::int32_t out = 0;
  const float scale = 1.0f;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments. The types are explicit because a null input gives nothing to deduce from.
  EXPECT_CHECK_FAILURE((Requantize<std::int32_t, std::int32_t>(&out, nullptr, &scale, 0, 1.0f, 0, 1,
                                                               Rank4(1, 1, 1, 1))),
                       "Check failed: input ");
  const std::int32_t in[2] = {1, 2};
  EXPECT_CHECK_FAILURE(Requantize(&out, in, &scale, 0, 1.0f, 0, 1, ir::Shape({2}, ir::layout::x)),
                       "Only 4 dim output supported");
}

TEST(HwRequantizeKernel, AppliesEachElementsExtraShift) {
  const std::vector<std::int32_t> in{100, 100, 100, -37};
  const std::vector<double> scales{0.5, 0.75};
  std::vector<std::int32_t> out(in.size());
  // The shifts are listed per element while the scales go by channel. By hand: 97 * 0.5 = 48.5
  // rounds to 49, giving 47; with shift 2, 194 - 2 = 192; 97 * 0.75 = 72.75 gives 71; and -40 *
  // 0.75 / 2 = -15 gives -17.
  HwRequantize(out.data(), in.data(), scales.data(), 3, 1.0, -2, 2, Rank4(1, 2, 1, 2), 27,
               {0, 2, 0, -1});
  EXPECT_EQ(out[0], HwRequantizeVal(100, 3, -2, 1.0, 0.5, 27, 0, 32));
  EXPECT_EQ(out[1], HwRequantizeVal(100, 3, -2, 1.0, 0.5, 27, 2, 32));
  EXPECT_EQ(out[2], HwRequantizeVal(100, 3, -2, 1.0, 0.75, 27, 0, 32));
  EXPECT_EQ(out[3], HwRequantizeVal(-37, 3, -2, 1.0, 0.75, 27, -1, 32));

  std::int32_t doubled = 0;
  const std::int32_t hundred = 100;
  const double half = 0.5;
  HwRequantize(&doubled, &hundred, &half, 0, 1.0, 0, 1, Rank4(1, 1, 1, 1), 27, {2});
  EXPECT_EQ(doubled, 200);
}

TEST(HwRequantizeKernelDeathTest, NeedsOneShiftPerElement) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::int32_t out[2] = {};
  const std::int32_t in[2] = {1, 2};
  const double scale = 0.5;
  // Two elements with a single shift: it is not spread over the tensor the way a single scale is.
  EXPECT_CHECK_FAILURE(HwRequantize(out, in, &scale, 0, 1.0, 0, 1, Rank4(1, 1, 1, 2), 27, {0}),
                       "one extra shift per element");
  EXPECT_CHECK_FAILURE(
      HwRequantize(out, nullptr, &scale, 0, 1.0, 0, 1, Rank4(1, 1, 1, 2), 27, {0, 0}),
      "Check failed: input ");
}

TEST(DequantizeKernel, SubtractsInIntegersAndMultipliesInSinglePrecision) {
  const std::int8_t low = -128;
  // Starts away from zero, so the expected 0.0f proves that the kernel wrote it.
  float out = 1.0f;
  Dequantize(&out, &low, 0.1f, -128, 1);
  EXPECT_EQ(out, 0.0f);
  const std::uint8_t zero = 0;
  Dequantize(&out, &zero, 0.1f, 128, 1);
  // 0 - 128 must be taken in a type wider than uint8, where it would wrap to 128. The expected
  // digits are 128 times the float nearest to 0.1; a product with a double 0.1 would be -12.8.
  EXPECT_EQ(static_cast<double>(out), -12.800000190734863);

  // Enough elements for several threads: every one computed once.
  std::vector<std::uint8_t> many(100000);
  // The conversion wraps modulo 256, so all byte values occur many times over.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>(i);
  std::vector<float> result(many.size(), -1.0f);
  Dequantize(result.data(), many.data(), 0.5f, 100, many.size());
  for (std::size_t i = 0; i < many.size(); ++i) {
    // Exact equality is justified: the differences are integers from -100 to 155, and half of each
    // is exactly representable in float.
    ASSERT_EQ(result[i], static_cast<float>(int{many[i]} - 100) * 0.5f) << i;
  }
}

}  // namespace
}  // namespace nyra::execute::quantized_ops
