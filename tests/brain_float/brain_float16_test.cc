// Raw-pattern bf16/fp32 arithmetic: the documented worked values and edge cases, and every
// operation against an exact-arithmetic reference over exhaustive or randomised patterns.
#include "brain_float/brain_float16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "support/bf16_reference.h"

namespace nyra {
namespace {

using test::FieldValue;
using test::PackValue;
using test::RoundSignificant;
using test::TruncSignificant;

// The conversion tests state fp32 operands as raw patterns and pass through F and Bits, while
// Fp32Add and Fp32Mul take and return patterns directly.
float F(uint32_t bits) { return ToFloat(bits); }
uint32_t Bits(float f) { return ToBinary(f); }

// ---------------------------------------------------------------------------------------------
// References.

uint16_t RefFp32ToBf16(uint32_t x, bool rounding) {
  // With the sign masked off, anything above the infinity pattern has exponent 255 and a non-zero
  // mantissa. Such NaNs of either sign collapse to 0xFFC0.
  if ((x & 0x7FFFFFFF) > 0x7F800000) return 0xFFC0;
  const bool negative = x >> 31;
  const int e = (x >> 23) & 0xFF;
  // Infinity must leave here, since the arithmetic below would read exponent 255 as the finite
  // value 2^128.
  if (e == 255) return negative ? 0xFF80 : 0x7F80;
  // The converter reads every pattern with a hidden one, sub-normals at 2^-127.
  const double v = std::ldexp(1.0 + std::ldexp(x & 0x7FFFFF, -23), e - 127);
  // Eight significant bits are the hidden one plus the seven stored mantissa bits.
  const double r = rounding ? RoundSignificant(v, 8) : TruncSignificant(v, 8);
  // Here v lies in [2^-127, 2^-126), so the result is a signed zero or the smallest normal,
  // 0x0080. With rounding 0x007FFFFF reaches 2^-126, but 0x00400000 is 1.5 * 2^-127 and gives
  // zero. Truncation never reaches 2^-126.
  if (e == 0) {
    return static_cast<uint16_t>((negative ? 0x8000 : 0) | (r >= std::ldexp(1.0, -126) ? 0x80 : 0));
  }
  return static_cast<uint16_t>(PackValue(r, negative, 7));
}

// Computes the integer in double arithmetic. The flags have a priority, down over up over
// nearest_even, and with none set the value is floored just as for down. NaN gives 0, and
// infinities need no case of their own: they are read as 2^128 and saturate through the exponent
// checks.
int RefBf16ToInt8(uint16_t x, bool is_signed, bool nearest_even, bool up, bool down) {
  if ((x & 0x7FFF) > 0x7F80) return 0;
  const bool negative = x >> 15;
  const int e = ((x >> 7) & 0xFF) - 127;
  // Zeros and sub-normals also get a hidden one here, which is harmless because e is then -127 and
  // the grid step turns them into 0.
  double v = std::ldexp(1.0 + (x & 0x7F) / 128.0, e);
  if (negative) v = -v;
  // The datapath keeps 8 fraction bits (rounded down) and forgets anything below 2^-8.
  double grid = e < -8 ? 0.0 : std::floor(std::ldexp(v, 8));
  if (e >= 7) grid = std::ldexp(v, 8);
  // Bits lost to the grid cannot influence the directed modes: 0.001 has e = -10, becomes 0 and
  // rounds up to 0, while 0.25 survives and rounds up to 1.
  const double value = std::ldexp(grid, -8);
  double q;
  if (down) {
    q = std::floor(value);
  } else if (up) {
    q = std::ceil(value);
  } else if (nearest_even) {
    // nearbyint follows the current floating-point rounding mode, by default ties to even, so 2.5
    // gives 2 and 3.5 gives 4.
    q = std::nearbyint(value);
  } else {
    q = std::floor(value);
  }
  // Negative inputs clamp to 0 whatever the mode. An exponent above 7 means at least 256, infinity
  // included, and gives 255.
  if (!is_signed) {
    if (negative) return 0;
    if (e > 7 || q > 255) return 255;
    return static_cast<int>(q);
  }
  // The test on q is needed besides the one on e: 127.5 has e = 6 but rounds to 128 under ties to
  // even, and must saturate to 127.
  if (!negative) return (e > 6 || q > 127) ? 127 : static_cast<int>(q);
  if (e > 6) return -128;
  // With e at most 6 the magnitude is at most 127.5, so q is never below -128 and needs no clamp.
  return static_cast<int>(q);
}

// Adder of `mantissa_bits` with an alignment frame of `frame_bits` below the leading one:
// operands more than `frame_bits` binades apart leave the smaller one's significand in the
// frame's lowest bits, where it only acts as sticky information.
double AlignedOperand(int exponent, int other_exponent, uint32_t mantissa, int mantissa_bits,
                      int frame_bits) {
  // A zero exponent field counts as zero whatever the mantissa holds, so sub-normal operands are
  // flushed.
  if (exponent == 0) return 0;
  // d is positive only for the smaller operand; the larger one is always read at its own exponent.
  const int d = other_exponent - exponent;
  if (d <= frame_bits) return FieldValue(exponent, mantissa, mantissa_bits);
  // The operand is raised to the bottom of the frame rather than dropped. With a frame of 10,
  // exponent 107 against 127 is read as 117.
  return FieldValue(other_exponent - frame_bits, mantissa, mantissa_bits);
}

// Special patterns are settled first, then the sum is formed in double and reduced in two steps.
// NaN must be tested before infinity, and opposite infinities before a single one, or those pairs
// would return an infinity.
uint16_t RefBf16Add(uint16_t a, uint16_t b, bool rounding) {
  if ((a & 0x7FFF) > 0x7F80 || (b & 0x7FFF) > 0x7F80) return 0xFFC0;
  if ((a == 0x7F80 && b == 0xFF80) || (a == 0xFF80 && b == 0x7F80)) return 0xFFC0;
  if (a == 0x7F80 || b == 0x7F80) return 0x7F80;
  if (a == 0xFF80 || b == 0xFF80) return 0xFF80;
  const int ea = (a >> 7) & 0xFF;
  const int eb = (b >> 7) & 0xFF;
  double va, vb;
  // b adds nothing when its exponent field is zero, so a is read on its own.
  if (eb == 0) {
    va = FieldValue(ea, a & 0x7F, 7);
    vb = 0;
  } else {
    va = AlignedOperand(ea, eb, a & 0x7F, 7, 10);
    vb = AlignedOperand(eb, ea, b & 0x7F, 7, 10);
  }
  if (a >> 15) va = -va;
  if (b >> 15) vb = -vb;
  // Alignment limits the span of the operands to under 53 bits, so this sum is exact and only the
  // reductions below lose bits.
  const double s = va + vb;
  // Exact cancellation and the sum of two negative zeros both give plus zero, so the sign of s is
  // not consulted.
  if (s == 0) return 0;
  // Rounding acts at the ninth bit and the extra bit is then cut, so the result can differ from
  // rounding straight to eight bits: 1 + 2^-8 fits in nine bits and ends as 1.
  double r = rounding ? RoundSignificant(std::fabs(s), 9) : TruncSignificant(std::fabs(s), 9);
  r = TruncSignificant(r, 8);
  return static_cast<uint16_t>(PackValue(r, s < 0, 7));
}

// Unlike the bf16 adder, a single infinity does not return early. It enters the sum with exponent
// 255, as 2^128, so plus infinity minus the largest finite value is 2^128 - (2^128 - 2^104) =
// 2^104, or 0x73800000.
uint32_t RefFp32Add(uint32_t a, uint32_t b, bool rounding) {
  if ((a & 0x7FFFFFFF) > 0x7F800000 || (b & 0x7FFFFFFF) > 0x7F800000) return 0xFFC00000;
  if ((a == 0x7F800000 && b == 0xFF800000) || (a == 0xFF800000 && b == 0x7F800000)) {
    return 0xFFC00000;
  }
  const int ea = (a >> 23) & 0xFF;
  const int eb = (b >> 23) & 0xFF;
  double va, vb;
  if (eb == 0) {
    va = FieldValue(ea, a & 0x7FFFFF, 23);
    vb = 0;
  } else {
    va = AlignedOperand(ea, eb, a & 0x7FFFFF, 23, 26);
    vb = AlignedOperand(eb, ea, b & 0x7FFFFF, 23, 26);
  }
  if (a >> 31) va = -va;
  if (b >> 31) vb = -vb;
  const double s = va + vb;
  if (s == 0) return 0;
  const double m = std::fabs(s);
  // Rounding twice is not the same as rounding once. 1 + 2^-24 + 2^-26 first becomes 1 + 2^-24 at
  // 25 bits, then ties to even and gives 1, where one rounding to 24 bits would give 1 + 2^-23.
  double r = rounding ? RoundSignificant(m, 25) : TruncSignificant(m, 25);
  r = rounding ? RoundSignificant(r, 24) : TruncSignificant(r, 24);
  return PackValue(r, s < 0, 23);
}

// Multiplier of `mantissa_bits`: a product of at least 2 is rounded one bit wider, then
// truncated.
uint32_t RefMul(uint32_t a, uint32_t b, bool rounding, int mantissa_bits) {
  // The field layout is derived from the mantissa width, so one reference serves both formats: 7
  // gives infinity 0x7F80 and NaN 0xFFC0, 23 gives 0x7F800000 and 0xFFC00000.
  const uint32_t mask = (1u << mantissa_bits) - 1;
  const uint32_t sign_bit = 1u << (mantissa_bits + 8);
  const uint32_t inf = 0xFFu << mantissa_bits;
  const uint32_t nan = sign_bit | inf | (1u << (mantissa_bits - 1));
  const int ea = (a >> mantissa_bits) & 0xFF;
  const int eb = (b >> mantissa_bits) & 0xFF;
  const bool a_nan = ea == 255 && (a & mask) != 0;
  const bool b_nan = eb == 255 && (b & mask) != 0;
  const uint32_t sign = (a ^ b) & sign_bit;
  // inf has a clear sign bit, so only plus infinity matches. Minus infinity goes on as 2^128:
  // times zero it gives a signed zero, and times 0.5 it gives -2^127. This check must precede the
  // zero check, or plus infinity times zero would give zero.
  if ((eb == 0 && a == inf) || (ea == 0 && b == inf) || a_nan || b_nan) return nan;
  if (a == inf || b == inf) return sign | inf;
  if (ea == 0 || eb == 0) return sign;
  const int bits = mantissa_bits + 1;
  // Both significands are in [1, 2), so p is in [1, 4) and exact in double: two 24-bit factors
  // need at most 48 bits.
  const double p =
      (1.0 + std::ldexp(a & mask, -mantissa_bits)) * (1.0 + std::ldexp(b & mask, -mantissa_bits));
  double r;
  if (p < 2) {
    r = rounding ? RoundSignificant(p, bits) : TruncSignificant(p, bits);
  } else {
    // For bf16, 0x3F87 * 0x3FF4 has p = 2 + 172 * 2^-14. Nine bits round it to 2 + 2^-7 and the
    // cut leaves 2, where rounding directly to eight bits would give 2 + 2^-6.
    r = TruncSignificant(rounding ? RoundSignificant(p, bits + 1) : TruncSignificant(p, bits + 1),
                         bits);
  }
  // Subtracting 254 removes both exponent biases. A carry out of the rounding is already part of
  // r, so no separate exponent adjustment is needed.
  return PackValue(std::ldexp(r, ea + eb - 254), sign != 0, mantissa_bits);
}

// ---------------------------------------------------------------------------------------------
// Worked values.

struct ConversionCase {
  uint32_t in;
  bool rounding;
  uint16_t out;
};

// The first three rows fix ties to even: 0x3F808000 goes down to the even 0x3F80, 0x3F818000 up to
// 0x3F82, and one bit above the tie rounds up to 0x3F81.
TEST(Fp32ToBf16, WorkedValues) {
  const ConversionCase cases[] = {
      {0x3F808000, true, 0x3F80},  {0x3F818000, true, 0x3F82},  {0x3F808001, true, 0x3F81},
      {0x7F7FFFFF, true, 0x7F80},  {0x007FFFFF, true, 0x0080},  {0x00400000, true, 0x0000},
      {0x807FFFFF, true, 0x8080},  {0x7FC00000, true, 0xFFC0},  {0x7F800001, true, 0xFFC0},
      {0xFFFFFFFF, false, 0xFFC0}, {0x3F81FFFF, false, 0x3F81}, {0x7F800000, true, 0x7F80},
      {0xFF800000, true, 0xFF80},  {0x80000000, true, 0x8000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fp32ToBf16(F(c.in), c.rounding), c.out) << std::hex << c.in << " r=" << c.rounding;
  }
}

// Odd iterations force the dropped half to exactly 0x8000, a tie, or to a random value from 0x8000
// to 0xFFFF. The fixed seed makes the generator's sequence repeatable.
TEST(Fp32ToBf16, MatchesReferenceOnRandomPatterns) {
  std::mt19937 rng(1);
  for (int i = 0; i < 400000; ++i) {
    uint32_t x = rng();
    // Half of the cases sit on a rounding boundary.
    if (i & 1) x = (x & 0xFFFF0000u) | 0x8000u | ((i & 2) ? (rng() & 0x7FFF) : 0);
    for (bool rounding : {false, true}) {
      ASSERT_EQ(Fp32ToBf16(F(x), rounding), RefFp32ToBf16(x, rounding))
          << std::hex << x << " r=" << rounding;
    }
  }
}

// Sub-normals become zero but keep their sign, whereas a NaN loses both sign and payload: 0x7F81
// widens to 0xFFC00000.
TEST(Bf16ToFp32, ReadsSubnormalsAsZeroAndCanonicalisesNan) {
  EXPECT_EQ(Bits(Bf16ToFp32(0x0001)), 0x00000000u);
  EXPECT_EQ(Bits(Bf16ToFp32(0x8001)), 0x80000000u);
  EXPECT_EQ(Bits(Bf16ToFp32(0x7F81)), 0xFFC00000u);
  EXPECT_EQ(Bits(Bf16ToFp32(0x7F80)), 0x7F800000u);
  EXPECT_EQ(Bits(Bf16ToFp32(0xFF80)), 0xFF800000u);
  EXPECT_EQ(Bits(Bf16ToFp32(0x3F81)), 0x3F810000u);
}

TEST(Bf16ToFp32, RoundTripsEveryNormalPattern) {
  for (uint32_t x = 0; x < 0x10000; ++x) {
    const int e = (x >> 7) & 0xFF;
    // Sub-normals come back as zero and NaNs as 0xFFC0, so these two exponent fields cannot
    // round-trip in general.
    if (e == 0 || e == 255) continue;
    ASSERT_EQ(Fp32ToBf16(Bf16ToFp32(static_cast<uint16_t>(x)), true), x);
  }
}

struct Int8Case {
  float value;
  bool is_signed;
  bool nearest_even, up, down;
  int expected;
};

TEST(Bf16ToInt8, WorkedValues) {
  const float inf = F(0x7F800000);
  const Int8Case cases[] = {
      {2.5f, true, true, false, false, 2},       {3.5f, true, true, false, false, 4},
      {-2.5f, true, true, false, false, -2},     {127.5f, true, true, false, false, 127},
      {-128.5f, true, true, false, false, -128}, {inf, true, true, false, false, 127},
      {-inf, true, true, false, false, -128},    {-1.0f, false, true, false, false, 0},
      {255.0f, false, true, false, false, 255},  {300.0f, false, true, false, false, 255},
      {0.001f, true, false, true, false, 0},     {0.25f, true, false, true, false, 1},
      {-0.25f, true, false, false, true, -1},    {-0.0f, false, false, true, false, 0},
  };
  for (const auto& c : cases) {
    // The value is narrowed to bf16 first, which may already round it: -128.5 needs nine bits and
    // ties to -128 before the integer conversion sees it.
    const uint16_t x = Fp32ToBf16(c.value, true);
    EXPECT_EQ(Bf16ToInt8(x, c.is_signed, c.nearest_even, c.up, c.down), c.expected) << c.value;
  }
  // NaNs are given as raw patterns because the fp32 converter would turn each into 0xFFC0, and
  // 0x7FC1 would never be tried.
  EXPECT_EQ(Bf16ToInt8(0xFFC0, true, true, false, false), 0);
  EXPECT_EQ(Bf16ToInt8(0x7FC1, false, false, true, false), 0);
}

TEST(Bf16ToInt8, MatchesReferenceOnEveryPattern) {
  struct Flags {
    bool nearest_even, up, down;
  };
  // The first four sets select one mode or none. The last two combine flags to pin the priority:
  // up beats nearest_even, and down beats both.
  const Flags flag_sets[] = {{false, false, false}, {true, false, false}, {false, true, false},
                             {false, false, true},  {true, true, false},  {true, true, true}};
  for (uint32_t x = 0; x < 0x10000; ++x) {
    for (const Flags& f : flag_sets) {
      for (bool is_signed : {false, true}) {
        ASSERT_EQ(Bf16ToInt8(static_cast<uint16_t>(x), is_signed, f.nearest_even, f.up, f.down),
                  RefBf16ToInt8(static_cast<uint16_t>(x), is_signed, f.nearest_even, f.up, f.down))
            << std::hex << x << " signed=" << is_signed << " ne=" << f.nearest_even
            << " up=" << f.up << " down=" << f.down;
      }
    }
  }
}

struct Binary16Case {
  uint16_t a, b, expected;
};

TEST(BF16Add, WorkedValues) {
  const Binary16Case cases[] = {
      {0x3F80, 0x3F80, 0x4000}, {0x3F80, 0xBF80, 0x0000}, {0x8000, 0x8000, 0x0000},
      {0x7F80, 0xFF80, 0xFFC0}, {0xFF80, 0x3F80, 0xFF80}, {0x0001, 0x0000, 0x0000},
      {0x7F80, 0x7F80, 0x7F80}, {0x3F80, 0x7FC1, 0xFFC0}, {0x7F7F, 0x7F7F, 0x7F80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BF16Add(c.a, c.b, true), c.expected) << std::hex << c.a << " + " << c.b;
  }
}

TEST(BF16Add, RenormalisationTruncatesAfterTheRounding) {
  // 1.0 + 1.0078125 = 2.0078125 needs nine bits; the carry renormalisation drops the last one.
  EXPECT_EQ(BF16Add(0x3F80, 0x3F81, true), 0x4000);
  // 1.0 + 3 * 2^-9 rounds at the ninth bit to 1 + 2^-7.
  EXPECT_EQ(BF16Add(0x3F80, 0x3BC0, true), 0x3F81);
  // Without rounding the sum is cut to 1 + 2^-8 at nine bits and then to 1 at eight.
  EXPECT_EQ(BF16Add(0x3F80, 0x3BC0, false), 0x3F80);
}

uint16_t RandomNear(std::mt19937& rng, uint16_t a) {
  // An operand whose exponent is within 12 binades of a's, either sign, any mantissa.
  const int ea = (a >> 7) & 0xFF;
  // The offset runs from -12 to 12, which covers both sides of the 10-bit alignment frame.
  int eb = ea + static_cast<int>(rng() % 25) - 12;
  // Clamping keeps eb within its eight-bit field so the shift cannot spill into the sign, and also
  // yields zeros, sub-normals, infinities and NaNs near the ends.
  eb = eb < 0 ? 0 : (eb > 255 ? 255 : eb);
  return static_cast<uint16_t>((rng() & 0x8000) | (eb << 7) | (rng() & 0x7F));
}

TEST(BF16Add, MatchesReferenceOnRandomPairs) {
  std::mt19937 rng(2);
  for (int i = 0; i < 1000000; ++i) {
    const uint16_t a = static_cast<uint16_t>(rng());
    // Independent exponents are usually too far apart to interact, so three quarters of the pairs
    // use a nearby b to exercise alignment and cancellation.
    const uint16_t b = (i % 4 == 0) ? static_cast<uint16_t>(rng()) : RandomNear(rng, a);
    for (bool rounding : {false, true}) {
      ASSERT_EQ(BF16Add(a, b, rounding), RefBf16Add(a, b, rounding))
          << std::hex << a << " + " << b << " r=" << rounding;
    }
  }
}

TEST(Fp32Add, WorkedValues) {
  const uint32_t one = 0x3F800000;
  // 2^-24 is half a unit in the last place of 1.0, a tie that stays at the even 1.0. Three times
  // that is one and a half units, which ties upward to 1 + 2^-22.
  const uint32_t two_m24 = Bits(std::ldexp(1.0f, -24));
  const uint32_t three_two_m24 = Bits(3 * std::ldexp(1.0f, -24));
  EXPECT_EQ(Fp32Add(0x7F800000, one, true), 0x7F800000u);
  EXPECT_EQ(Fp32Add(0x7F800000, 0xFF7FFFFF, true), 0x73800000u);
  EXPECT_EQ(Fp32Add(one, two_m24, true), one);
  EXPECT_EQ(Fp32Add(one, three_two_m24, true), Bits(1.0f + std::ldexp(1.0f, -22)));
  EXPECT_EQ(Fp32Add(0x7F800000, 0xFF800000, true), 0xFFC00000u);
  EXPECT_EQ(Fp32Add(0xFF800000, 0x7F800000, true), 0xFFC00000u);
  EXPECT_EQ(Fp32Add(0x7FC00001, one, true), 0xFFC00000u);
  EXPECT_EQ(Fp32Add(one, 0xBF800000, true), 0u);
  EXPECT_EQ(Fp32Add(0x80000000, 0x80000000, true), 0u);
}

uint32_t RandomNear32(std::mt19937& rng, uint32_t a) {
  const int ea = (a >> 23) & 0xFF;
  // Offsets from -30 to 30 reach past the 26-bit frame on both sides.
  int eb = ea + static_cast<int>(rng() % 61) - 30;
  eb = eb < 0 ? 0 : (eb > 255 ? 255 : eb);
  return (rng() & 0x80000000u) | (static_cast<uint32_t>(eb) << 23) | (rng() & 0x7FFFFF);
}

TEST(Fp32Add, MatchesReferenceOnRandomPairs) {
  std::mt19937 rng(3);
  for (int i = 0; i < 1000000; ++i) {
    uint32_t a = rng();
    // Infinities take part as 2^128 and must cancel like that too.
    if (i % 97 == 0) a = (a & 0x80000000u) | 0x7F800000u;
    uint32_t b = (i % 4 == 0) ? rng() : RandomNear32(rng, a);
    if (i % 3 == 0) b &= 0xFFFF0000u | (rng() & 0xF);  // short mantissas: exact ties
    for (bool rounding : {false, true}) {
      ASSERT_EQ(Fp32Add(a, b, rounding), RefFp32Add(a, b, rounding))
          << std::hex << a << " + " << b << " r=" << rounding;
    }
  }
}

// The two rows with 0x0080 and 0x8080 halve the smallest normal, and the result flushes to a zero
// that keeps the product's sign.
TEST(Bf16Mul, WorkedValues) {
  const Binary16Case cases[] = {
      {0x7F80, 0x0000, 0xFFC0}, {0xFF80, 0x0000, 0x8000}, {0xFF80, 0x3F00, 0xFF00},
      {0x7F80, 0xBF80, 0xFF80}, {0x0000, 0x7F80, 0xFFC0}, {0x0001, 0x7F80, 0xFFC0},
      {0x7FC0, 0x3F80, 0xFFC0}, {0x0080, 0x3F00, 0x0000}, {0x8080, 0x3F00, 0x8000},
      {0x3FC0, 0x3FC0, 0x4010}, {0x7F00, 0x4080, 0x7F80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bf16Mul(c.a, c.b, true), c.expected) << std::hex << c.a << " * " << c.b;
  }
}

TEST(Bf16Mul, MatchesReferenceOnEveryMantissaPair) {
  std::mt19937 rng(4);
  for (uint32_t ma = 0; ma < 128; ++ma) {
    for (uint32_t mb = 0; mb < 128; ++mb) {
      // Each of the 16384 mantissa pairs gets eight random sign and exponent draws. The exponents
      // span 0 to 255, so special operands occur too.
      for (int k = 0; k < 8; ++k) {
        const uint16_t a = static_cast<uint16_t>((rng() & 0x8000) | ((rng() & 0xFF) << 7) | ma);
        const uint16_t b = static_cast<uint16_t>((rng() & 0x8000) | ((rng() & 0xFF) << 7) | mb);
        for (bool rounding : {false, true}) {
          ASSERT_EQ(Bf16Mul(a, b, rounding), RefMul(a, b, rounding, 7))
              << std::hex << a << " * " << b << " r=" << rounding;
        }
      }
    }
  }
}

TEST(Fp32Mul, TreatsOnlyPlusInfinityAsInfinite) {
  EXPECT_EQ(Fp32Mul(0x7F800000, 0x00000000, true), 0xFFC00000u);
  EXPECT_EQ(Fp32Mul(0xFF800000, 0x00000000, true), 0x80000000u);
  EXPECT_EQ(Fp32Mul(0xFF800000, 0x3F000000, true), 0xFF000000u);
  EXPECT_EQ(Fp32Mul(0x7F800000, 0xBF800000, true), 0xFF800000u);
  EXPECT_EQ(Fp32Mul(0x3FC00000, 0x3FC00000, true), 0x40100000u);
}

TEST(Fp32Mul, MatchesReferenceOnRandomPairs) {
  std::mt19937 rng(5);
  for (int i = 0; i < 1000000; ++i) {
    uint32_t a = rng();
    uint32_t b = rng();
    if (i % 2) {
      // The mask keeps the sign, the top exponent bit and the mantissa, so the exponent field
      // becomes 126 or 254. Two operands at 126 give products near 2^-2, a mixed pair near 2^126,
      // and two at 254 overflow.
      a = (a & 0xC07FFFFFu) | 0x3F000000u;  // exponents near 1 for many in-range products
      b = (b & 0xC07FFFFFu) | 0x3F000000u;
    }
    for (bool rounding : {false, true}) {
      ASSERT_EQ(Fp32Mul(a, b, rounding), RefMul(a, b, rounding, 23))
          << std::hex << a << " * " << b << " r=" << rounding;
    }
  }
}

}  // namespace
}  // namespace nyra
