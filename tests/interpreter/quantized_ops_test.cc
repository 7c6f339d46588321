// Fixed-point requantisation: the documented values bit for bit, and HwRequantizeVal against an
// exact 128-bit model of the same real-number rounding on random inputs.
#include "interpreter/quantized_ops.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>

namespace nyra::execute::quantized_ops {
namespace {

// Every case table below prints as its name in test listings.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct MultiplierCase {
  std::string name;
  double value;
  int depth;
  int32_t significand;
  int exponent;
};

class MultiplierTest : public ::testing::TestWithParam<MultiplierCase> {};

TEST_P(MultiplierTest, GivesPair) {
  const MultiplierCase& c = GetParam();
  const auto [significand, exponent] = GetFixedPointMultiplierShift(c.value, c.depth);
  EXPECT_EQ(significand, c.significand);
  EXPECT_EQ(int{exponent}, c.exponent);
}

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

TEST(FixedPointDeath, StopsOnUnrepresentableRatio) {
  EXPECT_DEATH(GetFixedPointMultiplierShift(std::ldexp(1.0, -130), 27),
               "Check failed: exponent >= std::numeric_limits<int8_t>::min\\(\\) ");
  EXPECT_DEATH(GetFixedPointMultiplierShift(std::ldexp(1.0, 127), 27),
               "Check failed: exponent <= std::numeric_limits<int8_t>::max\\(\\) ");
  EXPECT_DEATH(GetFixedPointMultiplierShift(0.75, 33),
               "Check failed: significand_int64 <= std::numeric_limits<int32_t>::max\\(\\) ");
}

struct RequantCase {
  std::string name;
  int64_t value;
  int64_t zp_in;
  int64_t zp_out;
  double scale_out;
  double scale_in;
  int extra;
  int bits;
  int64_t expected;
};

class HwRequantizeTest : public ::testing::TestWithParam<RequantCase> {};

TEST_P(HwRequantizeTest, GivesValue) {
  const RequantCase& c = GetParam();
  EXPECT_EQ(
      HwRequantizeVal(c.value, c.zp_in, c.zp_out, c.scale_out, c.scale_in, 27, c.extra, c.bits),
      c.expected);
}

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

struct RenormCase {
  std::string name;
  int64_t value;
  int bits;
  int64_t expected;
  int count;
};

class IntRenormTest : public ::testing::TestWithParam<RenormCase> {};

TEST_P(IntRenormTest, GivesValueAndCount) {
  const RenormCase& c = GetParam();
  int count = 0;
  EXPECT_EQ(IntRenorm(c.value, c.bits, &count), c.expected);
  EXPECT_EQ(count, c.count);
}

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

TEST(IntRenorm, AddsToCounter) {
  int count = 4;
  EXPECT_EQ(IntRenorm(1000, 8, &count), 125);
  EXPECT_EQ(count, 7);
}

TEST(IntRenorm, HandlesInt64Extremes) {
  int count = 0;
  EXPECT_EQ(IntRenorm(INT64_MIN, 8, &count), -128);
  EXPECT_EQ(count, 56);
  count = 0;
  EXPECT_EQ(IntRenorm(INT64_MAX, 8, &count), 128);
  EXPECT_EQ(count, 56);
}

struct SwishCase {
  std::string name;
  int64_t value;
  int64_t expected;
  int count;
};

class HSwishTest : public ::testing::TestWithParam<SwishCase> {};

TEST_P(HSwishTest, GivesValueAndCount) {
  const SwishCase& c = GetParam();
  int count = 0;
  EXPECT_EQ(H_Swish(c.value, 30, 60, &count), c.expected);
  EXPECT_EQ(count, c.count);
}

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
  EXPECT_EQ(H_Swish(int64_t{1} << 40, 0, 128, &count), int64_t{1} << 30);
  EXPECT_EQ(count, 17);
}

// Exact model: the multiplier from the double's bits, the product as a 128-bit integer, and
// rounding of the exact quotient with ties towards plus infinity.
using Int128 = __int128;

Int128 FloorDivPow2(Int128 value, int shift) {
  const Int128 divisor = Int128{1} << shift;
  Int128 q = value / divisor;
  if (value % divisor != 0 && value < 0) --q;
  return q;
}

int64_t ReferenceRequantize(int64_t x, int64_t zp_in, int64_t zp_out, double scale_out,
                            double scale_in, int depth, int extra, int bits) {
  const Int128 lo = -(Int128{1} << (bits - 1));
  const Int128 hi = (Int128{1} << (bits - 1)) - 1;
  const auto clamp = [&](Int128 v) { return static_cast<int64_t>(v < lo ? lo : v > hi ? hi : v); };
  const Int128 d = Int128{x} - zp_in;
  if (scale_in == scale_out) return clamp(d + zp_out);

  const double ratio = scale_in / scale_out;
  const uint64_t raw = std::bit_cast<uint64_t>(ratio);
  const bool negative = (raw >> 63) != 0;
  const int biased = static_cast<int>((raw >> 52) & 0x7FF);
  EXPECT_TRUE(biased > 0 && biased < 0x7FF) << "test ratios are normal numbers";
  // ratio = mant * 2^(biased - 1075) = (mant / 2^53) * 2^(biased - 1022), 2^52 <= mant < 2^53.
  const uint64_t mant = (raw & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  int exponent = biased - 1022;
  const int drop = 54 - depth;                                    // mant / 2^53 * 2^(depth - 1)
  Int128 q = (Int128{mant} + (Int128{1} << (drop - 1))) >> drop;  // halves away from zero
  if (q == (Int128{1} << (depth - 1))) {
    q >>= 1;
    ++exponent;
  }
  if (negative) q = -q;
  // Value: d * q * 2^(exponent + extra - (depth - 1)).
  const int power = exponent + extra - (depth - 1);
  Int128 y = d * q;
  if (power >= 0) {
    y <<= power;
  } else {
    y = FloorDivPow2(y + (Int128{1} << (-power - 1)), -power);
  }
  return clamp(y + zp_out);
}

struct RandomCase {
  std::string name;
  int depth;
  int bits;
};

class HwRequantizeRandomTest : public ::testing::TestWithParam<RandomCase> {};

TEST_P(HwRequantizeRandomTest, MatchesExactModel) {
  const RandomCase& c = GetParam();
  std::mt19937_64 rng(1234 + c.depth * 100 + c.bits);
  std::uniform_int_distribution<int64_t> value(-(int64_t{1} << 20), int64_t{1} << 20);
  std::uniform_int_distribution<int64_t> zero_point(-128, 127);
  std::uniform_int_distribution<int> extra(-3, 3);
  std::uniform_real_distribution<float> scale(1e-3f, 1.0f);
  std::uniform_int_distribution<int> equal(0, 15);
  for (int i = 0; i < 20000; ++i) {
    const int64_t x = value(rng);
    const int64_t zp_in = zero_point(rng);
    const int64_t zp_out = zero_point(rng);
    const double scale_in = scale(rng);
    const double scale_out = equal(rng) == 0 ? scale_in : static_cast<double>(scale(rng));
    const int shift = extra(rng);
    const int64_t expected =
        ReferenceRequantize(x, zp_in, zp_out, scale_out, scale_in, c.depth, shift, c.bits);
    const int64_t got =
        HwRequantizeVal(x, zp_in, zp_out, scale_out, scale_in, c.depth, shift, c.bits);
    ASSERT_EQ(got, expected) << "x " << x << " zp_in " << zp_in << " zp_out " << zp_out
                             << " scale_out " << scale_out << " scale_in " << scale_in << " extra "
                             << shift;
  }
}

INSTANTIATE_TEST_SUITE_P(FixedPoint, HwRequantizeRandomTest,
                         ::testing::Values(RandomCase{"D16W9", 16, 9}, RandomCase{"D16W32", 16, 32},
                                           RandomCase{"D27W9", 27, 9},
                                           RandomCase{"D27W32", 27, 32}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nyra::execute::quantized_ops
