// The bf16 value type, quantisation helpers, square root / exponential / reciprocal, the MAC
// accumulator and fp40: worked values, edge cases and exact-arithmetic references.
#include "brain_float/brain_float16_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>

#include "brain_float/pwla.h"
#include "support/bf16_reference.h"

namespace nyra::brain_float {
namespace {

// Takes the bits as given, so NaN payloads, denormals and signed zeros reach the code under test
// without passing through the float converter.
bf16 B(uint16_t raw) { return bf16::FromRaw(raw); }
// Goes through the converter with rounding to nearest, so a literal with more than eight
// significant bits, such as 0.005f, becomes the closest bf16 before the test uses it.
bf16 V(float value) { return bf16(value, true); }
// Comparing bits instead of floats tells -0 from +0 and lets NaN patterns be checked, which float
// equality cannot do.
uint32_t Bits(float f) { return ToBinary(f); }

TEST(Bf16Type, HoldsOnlyItsPattern) {
  // Arrays of bf16 are read through uint16_t pointers, below and by the kernels' test helpers, so
  // an extra member or padding would shift every element after the first.
  static_assert(sizeof(bf16) == 2);
  static_assert(std::is_trivially_copyable_v<bf16>);
  const bf16 values[3] = {B(0x3F80), B(0x4000), B(0xC040)};
  const auto* raw = reinterpret_cast<const uint16_t*>(values);
  EXPECT_EQ(raw[0], 0x3F80);
  EXPECT_EQ(raw[2], 0xC040);
}

TEST(Bf16Type, ConstantsHaveTheirPatterns) {
  // The NaN constant has its sign bit set; functions that return it are checked against 0xFFC0
  // exactly, not just for being some NaN.
  EXPECT_EQ(BF16_NAN.Raw(), 0xFFC0);
  EXPECT_EQ(BF16_PLUS_INFINITY.Raw(), 0x7F80);
  EXPECT_EQ(BF16_MINUS_INFINITY.Raw(), 0xFF80);
  EXPECT_EQ(BF16_PLUS_ZERO.Raw(), 0x0000);
  EXPECT_EQ(BF16_MINUS_ZERO.Raw(), 0x8000);
  EXPECT_EQ(BF16_PLUS_ONE.Raw(), 0x3F80);
  EXPECT_EQ(BF16_SQRT_2.Raw(), 0x3FB5);
  // This is the most negative finite value, not the smallest positive one, which makes it usable
  // as the starting value of a maximum.
  EXPECT_EQ(BF16_MIN_VAL.Raw(), 0xFF7F);
  EXPECT_EQ(static_cast<float>(BF16_SQRT_2), 1.4140625f);
}

TEST(Bf16Type, ConstructsThroughTheConverter) {
  // 0x3F818000 lies halfway between 0x3F81 and 0x3F82 and goes to the even pattern 0x3F82. With
  // false as the second argument the low 16 bits are cut off, so even 0x3F81FFFF stays at 0x3F81.
  EXPECT_EQ(bf16(ToFloat(0x3F818000), true).Raw(), 0x3F82);
  EXPECT_EQ(bf16(ToFloat(0x3F81FFFF), false).Raw(), 0x3F81);
  // Widening a denormal gives a zero that keeps the sign: 0x8001 becomes -0.
  EXPECT_EQ(Bits(static_cast<float>(B(0x8001))), 0x80000000u);
}

TEST(Bf16Type, UnaryMinusFlipsTheSignBitOfEveryPattern) {
  // Negation touches the sign bit only and has no NaN case, so the negative NaN constant turns
  // into the positive pattern 0x7FC0.
  EXPECT_EQ((-BF16_NAN).Raw(), 0x7FC0);
  EXPECT_EQ((-BF16_PLUS_INFINITY).Raw(), 0xFF80);
  EXPECT_EQ((-BF16_PLUS_ZERO).Raw(), 0x8000);
  EXPECT_EQ((-B(0xBF80)).Raw(), 0x3F80);
}

TEST(Bf16Type, ArithmeticOperatorsRoundToNearest) {
  EXPECT_EQ((B(0x3F80) + B(0x3F80)).Raw(), 0x4000);
  EXPECT_EQ((B(0x3F80) - B(0x3F80)).Raw(), 0x0000);
  // 1.5 * 1.5 = 2.25 = 2 * 1.125, which is exponent field 128 and mantissa 0.125 * 128 = 0x10,
  // hence 0x4010.
  EXPECT_EQ((B(0x3FC0) * B(0x3FC0)).Raw(), 0x4010);
  // The compound operators run as one chain: 3 - 1 = 2, 2 * 2 = 4, 4 + -1 = 3, so each check also
  // depends on the previous result having been stored back.
  bf16 x = B(0x4040);
  x -= B(0x3F80);
  EXPECT_EQ(x.Raw(), 0x4000);
  x *= B(0x4000);
  EXPECT_EQ(x.Raw(), 0x4080);
  x += B(0xBF80);
  EXPECT_EQ(x.Raw(), 0x4040);
  // Two-operand operators leave their operands alone.
  const bf16 a = B(0x3F80);
  const bf16 sum = a + a;
  EXPECT_EQ(a.Raw(), 0x3F80);
  EXPECT_EQ(sum.Raw(), 0x4000);
}

TEST(Bf16Type, DivisionMultipliesByTheApproximatedReciprocal) {
  const bf16 a = V(3.0f);
  const bf16 b = V(7.0f);
  // The quotient is rounded twice, once in inv and once in the product, so it is compared with a *
  // inv(b) and not with the correctly rounded 3/7.
  EXPECT_EQ((a / b).Raw(), (a * inv(b)).Raw());
  bf16 c = a;
  c /= b;
  EXPECT_EQ(c.Raw(), (a * inv(b)).Raw());
}

TEST(Bf16Type, ComparisonsCompareEncodings) {
  // The operators compare the 16-bit patterns as unsigned numbers. The two zeros therefore differ,
  // a NaN equals itself, and a negative value ranks above a positive one because its top bit is
  // set. Code that needs numeric order uses max instead.
  EXPECT_FALSE(BF16_PLUS_ZERO == BF16_MINUS_ZERO);
  EXPECT_TRUE(BF16_NAN == BF16_NAN);
  EXPECT_TRUE(B(0xBF80) > B(0x3F80));  // -1 above +1
  EXPECT_TRUE(B(0x3F80) < B(0x4000));
  EXPECT_TRUE(B(0x3F80) <= B(0x3F80));
  EXPECT_TRUE(B(0x3F80) >= B(0x3F80));
}

TEST(Bf16Type, FromImplKeepsTheLowBitsOfEachField) {
  EXPECT_EQ(bf16::FromImpl(false, 127, 0).Raw(), 0x3F80);
  EXPECT_EQ(bf16::FromImpl(true, 128, 0x40).Raw(), 0xC040);
  // Each field is masked before packing: 0x17F keeps 0x7F = 127 and 0x81 keeps 1. Unmasked, bit 8
  // of the exponent would land in the sign bit and bit 7 of the mantissa in the exponent.
  EXPECT_EQ(bf16::FromImpl(false, 0x17F, 0x81).Raw(), 0x3F81);
}

TEST(Bf16Type, StreamsTheFloatValue) {
  std::ostringstream os;
  os << V(1.5f) << " " << BF16_MINUS_ZERO;
  EXPECT_EQ(os.str(), "1.5 -0");
}

TEST(Bf16Type, Int8RoundingTypes) {
  // 2.5 is a tie, so the rounding types can be told apart: nearest even gives 2, upward gives 3,
  // downward gives 2. The last two need the negative tie below to show that downward means -3 and
  // not truncation to -2.
  const bf16 x = V(2.5f);
  EXPECT_EQ(x.Int8(bf16::kNearestEven), 2);
  EXPECT_EQ(x.Int8(bf16::kTowardPlusInfinity), 3);
  EXPECT_EQ(x.Int8(bf16::kTowardMinusInfinity), 2);
  // Any other value behaves like rounding toward -infinity.
  EXPECT_EQ(V(-2.5f).Int8(static_cast<bf16::rounding_type_t>(0)), -3);
  EXPECT_EQ(V(-2.5f).Int8(static_cast<bf16::rounding_type_t>(3)), -3);
  // Values outside the target range saturate instead of wrapping: 300 becomes 255 and -1 becomes
  // 0.
  EXPECT_EQ(V(300.0f).UInt8(bf16::kNearestEven), 255);
  EXPECT_EQ(V(-1.0f).UInt8(bf16::kNearestEven), 0);
  EXPECT_EQ(V(100.5f).UInt8(bf16::kTowardPlusInfinity), 101);
}

TEST(Quantisation, Fix2FloatWorkedValues) {
  EXPECT_EQ(Fix2Float(0).Raw(), 0x0000);
  EXPECT_EQ(Fix2Float(1).Raw(), 0x3F80);
  // 255 is 1.9921875 * 2^7, which fills the whole mantissa: field 134 with 0x7F gives 0x437F, plus
  // the sign. Callers have to keep the magnitude at or below 255; -256 yields the pattern of -128.
  EXPECT_EQ(Fix2Float(-255).Raw(), 0xC37F);
  EXPECT_EQ(Fix2Float(-256).Raw(), 0xC300);
}

TEST(Quantisation, Fix2FloatIsExactOverNineBits) {
  // Every magnitude up to 255 fits in the eight significant bits of a bf16 (hidden one plus
  // seven), so no rounding is allowed anywhere in this range.
  for (int x = -255; x <= 255; ++x) {
    EXPECT_EQ(static_cast<float>(Fix2Float(static_cast<int16_t>(x))), static_cast<float>(x)) << x;
  }
}

TEST(Quantisation, ToInt8AndToBf16ComposeTheOperators) {
  const bf16 scale = V(0.5f);
  const bf16 zero_point = V(3.0f);
  // 5 * 0.5 + 3 = 5.5 -> 6 (nearest even), 3 * 0.5 + 3 = 4.5 -> 4.
  EXPECT_EQ(ToInt8(V(5.0f), scale, zero_point, true), 6);
  EXPECT_EQ(ToInt8(V(3.0f), scale, zero_point, true), 4);
  // The last argument selects the signed or unsigned range: -20 * 0.5 + 3 = -7, which clamps to 0
  // when it is false. ToInt8 scales and then adds the zero point, while ToBf16 adds first and then
  // scales, so the same pair of parameters does not undo itself.
  EXPECT_EQ(ToInt8(V(-20.0f), scale, zero_point, false), 0);
  // (7 + 1) * 0.5
  EXPECT_EQ(ToBf16(7, scale, V(1.0f)).Raw(), V(4.0f).Raw());
}

// A two-segment table on [0, 2): slope 1, offset 0 then slope 0, offset 10.
struct SmallTable {
  // With scale 1 and zero point 0, an input of 0.5 falls in segment 0 and 1.5 in segment 1, so
  // each expected value can be read straight off a and b.
  bf16 scale = V(1.0f);
  bf16 zero_point = V(0.0f);
  std::vector<bf16> a = {V(1.0f), V(0.0f)};
  std::vector<bf16> b = {V(0.0f), V(10.0f)};
};

TEST(LutApprox, ClampsTheSegmentIndexAtBothEnds) {
  const SmallTable t;
  EXPECT_EQ(LutApprox_(V(0.5f), t.scale, t.zero_point, t.a, t.b).Raw(), V(0.5f).Raw());
  EXPECT_EQ(LutApprox_(V(1.5f), t.scale, t.zero_point, t.a, t.b).Raw(), V(10.0f).Raw());
  // Below 0 the first segment's line continues; at or above n the last one's.
  EXPECT_EQ(LutApprox_(V(-3.0f), t.scale, t.zero_point, t.a, t.b).Raw(), V(-3.0f).Raw());
  // Without the clamp, an input of 100 would index far past the two entries of a and b.
  EXPECT_EQ(LutApprox_(V(100.0f), t.scale, t.zero_point, t.a, t.b).Raw(), V(10.0f).Raw());
}

bf16 SqrtLut(bf16 m) {
  // Reading the real table keeps the expectations tied to its coefficients: the tests check how
  // the argument is split and recombined, not the quality of the fit.
  const SqrtPwLa table;
  return LutApprox_(m, table.GetScale(), table.GetZeroPoint(), table.GetAParams(),
                    table.GetBParams());
}

TEST(Sqrt, WorkedValues) {
  // The argument is split into a mantissa in [0.5, 1) and a power of two. 2 = 0.5 * 2^2 has an
  // even power and takes the factor 1; 4 = 0.5 * 2^3 has an odd one and takes BF16_SQRT_2. The
  // products are formed in the order written, since each of them rounds.
  EXPECT_EQ(sqrt(V(2.0f)).Raw(), (V(2.0f) * BF16_PLUS_ONE * SqrtLut(V(0.5f))).Raw());
  EXPECT_EQ(sqrt(V(4.0f)).Raw(), ((V(2.0f) * BF16_SQRT_2) * SqrtLut(V(0.5f))).Raw());
  // Any set sign bit gives the NaN constant, even for -0, where std::sqrt would return -0. NaN
  // inputs lose their payload and also come out as 0xFFC0, and the positive denormal is treated as
  // +0.
  EXPECT_EQ(sqrt(BF16_MINUS_ZERO).Raw(), 0xFFC0);
  EXPECT_EQ(sqrt(BF16_PLUS_ZERO).Raw(), 0x0000);
  EXPECT_EQ(sqrt(BF16_PLUS_ONE).Raw(), 0x3F80);
  EXPECT_EQ(sqrt(BF16_PLUS_INFINITY).Raw(), 0x7F80);
  EXPECT_EQ(sqrt(BF16_MINUS_INFINITY).Raw(), 0xFFC0);
  EXPECT_EQ(sqrt(V(-4.0f)).Raw(), 0xFFC0);
  EXPECT_EQ(sqrt(B(0x7F81)).Raw(), 0xFFC0);
  EXPECT_EQ(sqrt(B(0x0001)).Raw(), 0x0000);
}

TEST(Exp, WorkedValues) {
  EXPECT_EQ(exp(BF16_PLUS_ZERO).Raw(), 0x3F80);
  EXPECT_EQ(exp(BF16_MINUS_ZERO).Raw(), 0x3F80);
  EXPECT_EQ(exp(V(0.005f)).Raw(), 0x3F80);  // |x * log2| < 2^-7
  EXPECT_EQ(exp(V(-0.005f)).Raw(), 0x3F80);
  // 88 * 1.4453125 = 127.1875, and bf16 values between 64 and 128 are 0.5 apart, so the product
  // rounds to 127. For 89 the product passes 128 and the result overflows to infinity.
  EXPECT_EQ(exp(V(88.0f)).Raw(), 0x7F00);  // y rounds to 127: exactly 2^127
  EXPECT_EQ(exp(V(89.0f)).Raw(), 0x7F80);
  EXPECT_EQ(exp(V(-90.0f)).Raw(), 0x0000);
  // 2^-127 would need exponent field 0, so the result is flushed to zero instead of becoming a
  // denormal.
  EXPECT_EQ(exp(V(-88.0f)).Raw(), 0x0000);  // y = -127
  EXPECT_EQ(exp(BF16_PLUS_INFINITY).Raw(), 0x7F80);
  EXPECT_EQ(exp(BF16_MINUS_INFINITY).Raw(), 0x0000);
}

TEST(Exp, IntegerExponentsGiveExactPowersOfTwo) {
  // x whose product with log2 (0x3FB9) rounds to an integer y returns 2^y without a lookup.
  for (uint32_t raw = 0; raw < 0x10000; ++raw) {
    const bf16 x = B(static_cast<uint16_t>(raw));
    // Dropping the sign bit skips the NaNs of both signs. The infinities pass this line and are
    // removed by the range test on yf.
    if ((raw & 0x7FFF) > 0x7F80) continue;
    const bf16 y = x * B(0x3FB9);
    const float yf = static_cast<float>(y);
    // Keeps only integer products with magnitude 1 to 127. Zero and fractions below 1 are left out
    // because the small-argument rule covers them.
    if (!(std::fabs(yf) < 128.0f) || std::fabs(yf) < 1.0f || yf != std::floor(yf)) continue;
    // The power of two is packed directly into the exponent field: y = 1 gives 128 << 7 = 0x4000,
    // which is 2. At y = -127 the field would be 0, and the expected result is +0.
    const uint16_t expected =
        yf <= -127.0f ? 0x0000 : static_cast<uint16_t>((static_cast<int>(yf) + 127) << 7);
    ASSERT_EQ(exp(x).Raw(), expected) << std::hex << raw;
  }
}

TEST(Inv, WorkedValues) {
  EXPECT_EQ(inv(BF16_PLUS_ZERO).Raw(), 0x7F80);
  EXPECT_EQ(inv(BF16_MINUS_ZERO).Raw(), 0xFF80);
  EXPECT_EQ(inv(BF16_PLUS_INFINITY).Raw(), 0x0000);
  EXPECT_EQ(inv(BF16_MINUS_INFINITY).Raw(), 0x8000);
  // The reciprocal 2^-127 has no normal encoding, hence the zero. In the other direction the
  // denormals 0x0001 and 0x8001 count as signed zeros and give infinities.
  EXPECT_EQ(inv(B(0x7F00)).Raw(), 0x0000);  // 2^127: E = 254 gives a signed zero
  EXPECT_EQ(inv(B(0xFF00)).Raw(), 0x8000);
  EXPECT_EQ(inv(BF16_NAN).Raw(), 0xFFC0);
  EXPECT_EQ(inv(B(0x0001)).Raw(), 0x7F80);
  EXPECT_EQ(inv(B(0x8001)).Raw(), 0xFF80);
  // The mantissa part comes from the table, the power of two is exact and carries the sign.
  const InvPwLa table;
  const bf16 t = LutApprox_(BF16_PLUS_ONE, table.GetScale(), table.GetZeroPoint(),
                            table.GetAParams(), table.GetBParams());
  EXPECT_EQ(inv(V(2.0f)).Raw(), (t * V(0.5f)).Raw());
  EXPECT_EQ(inv(V(-4.0f)).Raw(), (t * V(-0.25f)).Raw());
}

// The approximations stay within a few bf16 units of the true functions over every pattern
// they handle through the table: a wrong segment or a wrong split would break this.
TEST(Transcendentals, StayCloseToTheTrueFunctions) {
  // Covers every positive normal pattern below 2^127, the input for which inv returns zero.
  for (uint32_t raw = 0x0080; raw < 0x7F00; ++raw) {
    const bf16 x = B(static_cast<uint16_t>(raw));
    const double xd = static_cast<float>(x);
    const double s = static_cast<float>(sqrt(x));
    // The bound is relative: 1/64 is two bf16 units at 1.0.
    ASSERT_NEAR(s / std::sqrt(xd), 1.0, 1.0 / 64) << std::hex << raw;
    const double r = static_cast<float>(inv(x));
    // From 2^126 on the reciprocal is at or below the smallest normal value, 2^-126, so a relative
    // bound no longer applies.
    if (raw < 0x7E80) {
      ASSERT_NEAR(r * xd, 1.0, 1.0 / 64) << std::hex << raw;
    }
    // exp works on y = x * log2 as the bf16 product; the table approximates 2^frac(y).
    for (const bf16 signed_x : {x, -x}) {
      // The reference is 2^y for the rounded product, not std::exp(x). For y between 64 and 128
      // the product may be off by 0.25, which alone changes the result by a factor of up to
      // 2^0.25.
      const double y = static_cast<float>(signed_x * B(0x3FB9));
      // Stays clear of the overflow at y = 128 and the flush to zero at y = -127.
      if (std::fabs(y) >= 120) continue;
      const double e = static_cast<float>(exp(signed_x));
      ASSERT_NEAR(e / std::exp2(y), 1.0, 1.0 / 64) << std::hex << signed_x.Raw();
    }
  }
}

TEST(Max, IsNumericOnTheSignBits) {
  EXPECT_EQ(max(B(0xBF80), B(0x3F80)).Raw(), 0x3F80);
  EXPECT_EQ(max(B(0x3F80), B(0xBF80)).Raw(), 0x3F80);
  EXPECT_EQ(max(B(0xC000), B(0xBF80)).Raw(), 0xBF80);
  EXPECT_EQ(max(B(0x4000), B(0x3F80)).Raw(), 0x4000);
  // +0 ranks above -0 whichever operand comes first, so the result of a reduction does not depend
  // on the order of the zeros.
  EXPECT_EQ(max(BF16_MINUS_ZERO, BF16_PLUS_ZERO).Raw(), 0x0000);
  EXPECT_EQ(max(BF16_PLUS_ZERO, BF16_MINUS_ZERO).Raw(), 0x0000);
  // NaNs are ordered by their patterns like numbers of their sign.
  EXPECT_EQ(max(B(0x7FC0), BF16_PLUS_INFINITY).Raw(), 0x7FC0);
  EXPECT_EQ(max(BF16_NAN, BF16_MINUS_INFINITY).Raw(), 0xFF80);
}

// ---------------------------------------------------------------------------------------------
// MAC accumulator.

fp32Mac Dot(std::initializer_list<uint16_t> x, std::initializer_list<uint16_t> w) {
  // The group reads four lanes from each pointer, so both lists need four entries; unused lanes
  // are filled with 0. The true argument turns the NaN check on.
  return MacGroupDot<4, true>(std::data(x), std::data(w));
}

TEST(MacGroupDot, AlignsToTheLargestExponentSum) {
  // 1 * 1 + 1 * 1 + 2 * 1 + 0.5 * 1: products 0x4000 at sums 254, 254, 255, 253.
  const fp32Mac m = Dot({0x3F80, 0x3F80, 0x4000, 0x3F00}, {0x3F80, 0x3F80, 0x3F80, 0x3F80});
  EXPECT_EQ(m.exponent, 255 - 127);
  // Each product of two mantissas of 1.0 is 0x80 * 0x80 = 0x4000, shifted right by its distance to
  // the largest exponent sum. The total 0x9000 at exponent 128 stands for 0x9000 * 2^(128 - 141) =
  // 4.5.
  EXPECT_EQ(m.mantissa, 0x2000 + 0x2000 + 0x4000 + 0x1000);
  EXPECT_EQ(m.Normalize(5, 3), 4.5f);
}

TEST(MacGroupDot, DropsProductsSixteenBinadesBelow) {
  // 2^16 * 1 and 1 * 1: the second product is 16 binades below and lost.
  const fp32Mac m = Dot({0x4780, 0x3F80, 0, 0}, {0x3F80, 0x3F80, 0, 0});
  EXPECT_EQ(m.mantissa, 0x4000);
  EXPECT_EQ(m.Normalize(5, 3), 65536.0f);
  // 15 binades below it stays, shifted right (arithmetic): 0x4000 >> 15 = 0.
  const fp32Mac n = Dot({0x4700, 0x3F80, 0, 0}, {0x3F80, 0xBF80, 0, 0});
  EXPECT_EQ(n.mantissa, 0x4000 + (-0x4000 >> 15));
}

TEST(MacGroupDot, NanAnywhereGivesTheMarker) {
  // The NaN sits opposite a zero weight and still decides the whole group. With the check off, the
  // same lane counts as a zero product and only 1 * 1 = 0x4000 is left.
  const fp32Mac m = Dot({0x7FC1, 0x3F80, 0, 0}, {0x0000, 0x3F80, 0, 0});
  EXPECT_EQ(m.mantissa, kMacNanMarker);
  EXPECT_EQ(m.exponent, 0);
  const fp32Mac u = MacGroupDot<4, false>(
      std::data({uint16_t{0x7FC1}, uint16_t{0x3F80}, uint16_t{0}, uint16_t{0}}),
      std::data({uint16_t{0}, uint16_t{0x3F80}, uint16_t{0}, uint16_t{0}}));
  EXPECT_EQ(u.mantissa, 0x4000);
  // The marker normalises to an ordinary float, -2^-119.
  EXPECT_EQ(m.Normalize(5, 3), -std::ldexp(1.0f, -119));
}

TEST(MacGroupDot, ZeroSumHasExponentZero) {
  const fp32Mac m = Dot({0x3F80, 0x3F80, 0, 0}, {0x3F80, 0xBF80, 0, 0});
  EXPECT_EQ(m.mantissa, 0);
  // A cancelled sum gives up its exponent of 127, so it cannot push later, smaller groups out of
  // range when they are aligned to it.
  EXPECT_EQ(m.exponent, 0);
}

TEST(MacAccumulate, WorkedValues) {
  fp32Mac acc{0x1234, 200};
  acc.Accumulate(fp32Mac{0, 0});
  EXPECT_EQ(acc.mantissa, 0x1234);
  EXPECT_EQ(acc.exponent, 200);
  acc.Accumulate(fp32Mac{0x10, 216});  // 16 binades above: replaces
  EXPECT_EQ(acc.mantissa, 0x10);
  EXPECT_EQ(acc.exponent, 216);
  acc.Accumulate(fp32Mac{0x100, 220});  // 4 above: this one is shifted
  EXPECT_EQ(acc.mantissa, 0x101);
  EXPECT_EQ(acc.exponent, 220);
  acc.Accumulate(fp32Mac{-0x100, 218});  // 2 below: the other is shifted (arithmetic)
  EXPECT_EQ(acc.mantissa, 0x101 - 0x40);
  EXPECT_EQ(acc.exponent, 220);
  // The mantissa is 0x101 - 0x40 = 0xC1 at this point, so the sum cancels and the exponent is
  // reset to 0. ReductAdd differs here: it keeps the exponent.
  acc.Accumulate(fp32Mac{-0xC1, 220});
  EXPECT_EQ(acc.mantissa, 0);
  EXPECT_EQ(acc.exponent, 0);
}

TEST(MacAccumulate, PassesTheNanMarkerOn) {
  fp32Mac acc{0x1234, 130};
  // The marker has exponent 0, 130 binades below the accumulator. Ordinary alignment would drop it
  // and lose the NaN, so it has to be recognised before aligning.
  acc.Accumulate(fp32Mac{kMacNanMarker, 0});
  EXPECT_EQ(acc.mantissa, kMacNanMarker);
  EXPECT_EQ(acc.exponent, 130);
}

TEST(MacReductAdd, AlignsLikeAccumulateWithoutTheNanRule) {
  fp32Mac acc{0, 0};
  acc.ReductAdd(fp32Mac{0x4000, -3});  // shifted toward exponent 0
  EXPECT_EQ(acc.mantissa, 0x4000 >> 3);
  EXPECT_EQ(acc.exponent, 0);
  fp32Mac dropped{0, 0};
  dropped.ReductAdd(fp32Mac{0x4000, -16});
  EXPECT_EQ(dropped.mantissa, 0);
  EXPECT_EQ(dropped.exponent, 0);
  fp32Mac cancel{0x100, 130};
  cancel.ReductAdd(fp32Mac{-0x100, 130});
  EXPECT_EQ(cancel.mantissa, 0);
  EXPECT_EQ(cancel.exponent, 130);  // kept when the sum is 0
  fp32Mac marker{kMacNanMarker, 0};
  marker.ReductAdd(fp32Mac{0x4000, 20});  // the marker is an ordinary integer here
  EXPECT_EQ(marker.mantissa, 0x4000);
  EXPECT_EQ(marker.exponent, 20);
  // The free function takes mantissa before exponent but returns the exponent first. The operand
  // two binades lower is shifted: 0x40 >> 2 = 0x10.
  const auto [e, m] = ReductAdd_(0x40, 10, 0x40, 12);
  EXPECT_EQ(e, 12);
  EXPECT_EQ(m, 0x40 + 0x10);
}

TEST(NormalizeToFp32, TruncatesToTwentyFourBits) {
  std::mt19937 rng(6);
  for (int i = 0; i < 200000; ++i) {
    // Draws m from [-2^23, 2^23), so its magnitude fits in 24 bits and the bits that
    // NormalizeToFp32 ignores are never set.
    const int32_t m = static_cast<int32_t>(rng() % (1u << 24)) - (1 << 23);
    const int32_t e = static_cast<int32_t>(rng() % 300);
    // The integer form stands for m * 2^(e - 141), the scale that makes a mantissa of 0x4000 at
    // exponent 127 equal to 1.
    const double exact = std::ldexp(static_cast<double>(m), e - 141);
    double expected = std::fabs(test::TruncSignificant(exact, 24));
    float ref;
    if (m == 0) {
      ref = 0.0f;
    } else if (expected >= std::ldexp(1.0, 129)) {
      ref = INFINITY;
    } else if (expected < std::ldexp(1.0, -127)) {
      ref = 0.0f;  // field below 0; field 0 is packed as it stands (checked below)
    } else {
      ref = static_cast<float>(expected);
    }
    // Applied after the range cases, so underflow of a negative m gives -0 and overflow gives
    // -infinity, while m = 0 stays +0.
    if (m < 0) ref = -ref;
    const float got = NormalizeToFp32(m, e, 5, 3);
    // Fields 0 and 255 are packed as they stand (checked separately).
    if (expected >= std::ldexp(1.0, -127) && expected < std::ldexp(1.0, -126)) continue;
    // Values in [2^128, 2^129) would have exponent field 255, so neither infinity nor a finite
    // float describes their packed bits.
    if (expected >= std::ldexp(1.0, 128) && expected < std::ldexp(1.0, 129)) continue;
    ASSERT_EQ(Bits(got), Bits(ref)) << m << " " << e;
  }
}

TEST(NormalizeToFp32, PacksFieldZeroAsItStandsAndIgnoresHighBits) {
  // m = 2^23 at exponent 117 gives field 0: the mantissa bits are packed as they stand.
  EXPECT_EQ(Bits(NormalizeToFp32(0x800001, -9, 5, 3)), 0x00000001u);
  // Field 255 too: 2^128 with a mantissa is a NaN pattern.
  EXPECT_EQ(Bits(NormalizeToFp32(0x800001, 246, 5, 3)), 0x7F800001u);
  // One binade higher the field would be 256, which saturates to infinity. At the low end, -2^23
  // with exponent -10 is -2^-128, below field 0, and leaves only the sign.
  EXPECT_EQ(Bits(NormalizeToFp32(0x800000, 247, 5, 3)), 0x7F800000u);
  EXPECT_EQ(Bits(NormalizeToFp32(-0x800000, -10, 5, 3)), 0x80000000u);
  // Bits above bit 23 are never examined.
  EXPECT_EQ(Bits(NormalizeToFp32(0x1000000, 141, 5, 3)), 0u);
  // Only 0x800000 of the mantissa is seen, and 2^23 * 2^(118 - 141) = 1.
  EXPECT_EQ(Bits(NormalizeToFp32(0x1800000, 118, 5, 3)), Bits(1.0f));
  EXPECT_EQ(Bits(NormalizeToFp32(0, 200, 5, 3)), 0u);
}

// ---------------------------------------------------------------------------------------------
// fp40.

TEST(Fp40, ConvertsInt32Exactly) {
  // An fp40 has its sign in bit 39, eight exponent bits from bit 31 and 31 mantissa bits, enough
  // for any int32 magnitude. INT32_MAX is 2^30 times a fraction of 30 ones, so its lowest mantissa
  // bit is 0.
  EXPECT_EQ(int32ToFp40Converter(0), 0u);
  EXPECT_EQ(int32ToFp40Converter(1), 127ull << 31);
  EXPECT_EQ(int32ToFp40Converter(INT32_MIN), (1ull << 39) | (158ull << 31));
  EXPECT_EQ(int32ToFp40Converter(-3), (1ull << 39) | (128ull << 31) | (1ull << 30));
  EXPECT_EQ(int32ToFp40Converter(INT32_MAX), (157ull << 31) | 0x7FFFFFFEull);
  EXPECT_EQ(fp40(5).Bits(), int32ToFp40Converter(5));
}

uint32_t RefFp40Mul(int32_t v, uint32_t g) {
  const int eg = (g >> 23) & 0xFF;
  const bool negative = (v < 0) != ((g >> 31) != 0);
  if (v == 0 || eg == 0) return 0;  // only for the cases drawn below
  const long double mv = std::fabs(static_cast<long double>(v));
  int ev;
  // frexp returns a value in [0.5, 1); doubling it moves it to [1, 2) and leaves ev one too high,
  // which the final scaling corrects with ev - 1.
  const long double fv = std::frexp(mv, &ev) * 2;  // [1, 2)
  const long double fg = 1.0L + std::ldexp(static_cast<long double>(g & 0x7FFFFF), -23);
  // The product can need more than the 53 bits of a double, hence long double up to the rounding
  // step.
  const long double p = fv * fg;  // exact: 32 x 24 bits
  // Scales x so that exactly the wanted number of bits lies before the binary point, rounds there
  // and scales back. nearbyint sends ties to even in the default rounding mode.
  auto round = [](long double x, int bits) {
    int e;
    std::frexp(x, &e);
    return std::ldexp(std::nearbyint(std::ldexp(x, bits - e)), e - bits);
  };
  // A product of at least 2 is rounded to 25 bits, then truncated to 24.
  const long double r =
      p < 2 ? round(p, 24) : std::ldexp(std::trunc(std::ldexp(round(p, 25), 22)), -22);
  const double value = static_cast<double>(std::ldexp(r, ev - 1 + eg - 127));
  return test::PackValue(value, negative, 23);
}

TEST(Fp40, MultipliesWithOneRoundingToNearestEven) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // The random arithmetic shift spreads the magnitudes over all bit lengths, so short values
    // with exact products are drawn as well as long ones that round.
    const int32_t v = static_cast<int32_t>(rng()) >> (rng() % 31);
    // Keeps the random sign and mantissa and forces the exponent field into 96 to 159. With any
    // int32 the product then stays a normal float, away from overflow and field 0.
    const uint32_t g = (rng() & 0x807FFFFFu) | ((96 + rng() % 64) << 23);
    // Zero is left out because the reference returns 0 for it, while fp40Mul does not in general,
    // as the last fp40 test shows.
    if (v == 0) continue;
    ASSERT_EQ(fp40Mul(int32ToFp40Converter(v), g), RefFp40Mul(v, g)) << v << " " << std::hex << g;
  }
  EXPECT_EQ(fp40(3) * 0.5f, 1.5f);
  EXPECT_EQ(fp40(-7) * 2.0f, -14.0f);
}

TEST(Fp40, ZeroKeepsItsHiddenOne) {
  // The zero fp40 multiplies as 2^-127: with g = 2^10 the result is 2^-117, not 0.
  EXPECT_EQ(fp40Mul(0, Bits(1024.0f)), Bits(std::ldexp(1.0f, -117)));
  // 2^-127 * 1 would fall in exponent field 0, so this product does come out as 0.
  EXPECT_EQ(fp40Mul(0, Bits(1.0f)), 0u);
}

}  // namespace
}  // namespace nyra::brain_float
