// Operators of bf16, quantisation helpers, the table-based square root, exponential and
// reciprocal of the IP's activation pipeline, and the MAC accumulator and fp40 arithmetic.
#include "brain_float/brain_float16_math.h"

#include <algorithm>
#include <bit>

#include <glog/logging.h>

#include "brain_float/pwla.h"

namespace nyra::brain_float {
namespace {

int ExponentField(bf16 x) { return (x.Raw() >> 7) & 0xFF; }
uint8_t MantissaField(bf16 x) { return x.Raw() & 0x7F; }
bool SignBit(bf16 x) { return (x.Raw() >> 15) & 1; }
bool IsNan(bf16 x) { return (x.Raw() & 0x7FFF) > 0x7F80; }

}  // namespace

int8_t bf16::Int8(rounding_type_t type) const {
  // A type that matches none of the three leaves all flags false, which Bf16ToInt8 treats as
  // rounding toward -infinity. The result is already saturated, so the cast loses nothing.
  return static_cast<int8_t>(Bf16ToInt8(raw_, true, type == kNearestEven,
                                        type == kTowardPlusInfinity, type == kTowardMinusInfinity));
}

uint8_t bf16::UInt8(rounding_type_t type) const {
  return static_cast<uint8_t>(Bf16ToInt8(raw_, false, type == kNearestEven,
                                         type == kTowardPlusInfinity,
                                         type == kTowardMinusInfinity));
}

bf16& bf16::operator+=(bf16 other) {
  raw_ = BF16Add(raw_, other.raw_, true);
  return *this;
}

// Subtraction is addition of the negated operand, so BF16Add's rounding and special cases apply
// here too.
bf16& bf16::operator-=(bf16 other) { return *this += -other; }

bf16& bf16::operator*=(bf16 other) {
  raw_ = Bf16Mul(raw_, other.raw_, true);
  return *this;
}

// The quotient is a product with a table-based reciprocal, so it carries the table's error and is
// not a correctly rounded division. A +0 divisor becomes +infinity: 1 / 0 is +infinity and 0 / 0
// is NaN through Bf16Mul.
bf16& bf16::operator/=(bf16 other) { return *this *= inv(other); }

std::ostream& operator<<(std::ostream& os, bf16 value) {
  return os << static_cast<double>(static_cast<float>(value));
}

int8_t ToInt8(bf16 x, bf16 scale, bf16 zero_point, bool is_signed) {
  // Scaling and adding the zero point are two separately rounded bf16 steps, so fusing or
  // reordering them can change the result.
  bf16 t = x * scale;
  t = t + zero_point;
  // Unsigned results above 127 come back with the same bits as a negative int8_t: 200 is returned
  // as -56, and the caller must reinterpret it.
  return static_cast<int8_t>(Bf16ToInt8(t.Raw(), is_signed, true, false, false));
}

bf16 Fix2Float(int16_t x) {
  if (x == 0) return BF16_PLUS_ZERO;
  // The sign is read from bit 8, which matches the real sign for x from -255 to 255. In that range
  // the magnitude fits the 8-bit significand and the conversion is exact: -3 gives p = 1 and
  // 0xC040.
  const uint16_t sign = (static_cast<uint16_t>(x) >> 8) & 1;
  const uint16_t absolute = static_cast<uint16_t>(x < 0 ? -x : x);
  const uint16_t magnitude = absolute & 0xFF;
  // A non-zero multiple of 256 has no low bits set; without this exit p would be 31 - 32 = -1.
  if (magnitude == 0) return bf16::FromRaw(static_cast<uint16_t>((sign << 15) | 0x4300));
  const int p = 31 - std::countl_zero(static_cast<uint32_t>(magnitude));
  return bf16::FromRaw(
      static_cast<uint16_t>((sign << 15) | ((127 + p) << 7) | ((magnitude << (7 - p)) & 0x7F)));
}

// The offset is added before scaling, the reverse order of ToInt8, so it is counted in integer
// steps and not in scaled units.
bf16 ToBf16(int16_t x, bf16 scale, bf16 offset) { return (Fix2Float(x) + offset) * scale; }

// Evaluates a piecewise linear function. Scale and zero point map x to a segment number, rounded
// down, and the line a[i] * x + b[i] is then taken on the unscaled x. Inputs outside the table use
// its first or last segment. Int8 saturates at 127, so entries past index 127 cannot be reached.
bf16 LutApprox_(bf16 x, bf16 scale, bf16 zero_point, const std::vector<bf16>& a,
                const std::vector<bf16>& b) {
  CHECK(!a.empty() && a.size() == b.size()) << "lookup table needs equal, non-empty slope and "
                                               "offset vectors";
  bf16 t = x * scale;
  t = t + zero_point;
  const int i = t.Int8(bf16::kTowardMinusInfinity);
  const int last = static_cast<int>(a.size()) - 1;
  const size_t index = static_cast<size_t>(std::clamp(i, 0, last));
  return a[index] * x + b[index];
}

bf16 sqrt_(bf16 x, bf16 scale, bf16 zero_point, const std::vector<bf16>& a,
           const std::vector<bf16>& b) {
  if (x.Raw() == 0x0000) return BF16_PLUS_ZERO;
  // Only +0 has left before this test, so any other input with the sign bit set, -0 included,
  // gives NaN.
  if (IsNan(x) || SignBit(x)) return BF16_NAN;
  const int e = ExponentField(x);
  if (e == 0) return BF16_PLUS_ZERO;
  // An exact 1 skips the table, whose approximation might miss it.
  if (x == BF16_PLUS_ONE) return BF16_PLUS_ONE;
  if (e == 255) return BF16_PLUS_INFINITY;
  // Splits x into m * 2^(e - 126) with m in [0.5, 1), the range the tables must cover. An even
  // power is halved directly. An odd one leaves a factor sqrt(2): for 4.0, e = 129 and m = 0.5,
  // giving 2 * sqrt(2) * sqrt(0.5) = 2.
  const bf16 m = bf16::FromImpl(false, 126, MantissaField(x));
  bf16 power;
  bf16 correction;
  if (e & 1) {
    power = bf16::FromImpl(false, static_cast<uint16_t>(((e - 127) >> 1) + 127), 0);
    correction = BF16_SQRT_2;
  } else {
    power = bf16::FromImpl(false, static_cast<uint16_t>(((e - 126) >> 1) + 127), 0);
    correction = BF16_PLUS_ONE;
  }
  return (power * correction) * LutApprox_(m, scale, zero_point, a, b);
}

bf16 exp_(bf16 x, bf16 scale, bf16 zero_point, const std::vector<bf16>& a,
          const std::vector<bf16>& b) {
  // The bf16 nearest to log2(e).
  static constexpr bf16 kLog2 = bf16::FromRaw(0x3FB9);
  // Rewrites e^x as 2^y and splits y into a floor k and a fraction in [0, 1); the tables must
  // approximate 2^z on that fraction.
  const bf16 y = x * kLog2;
  if (y.Raw() == 0x0000) return BF16_PLUS_ONE;
  const int big_e = ExponentField(y);
  const bool negative = SignBit(y);
  // From here on |y| is below 128, which also limits the left shift below to 7.
  if (big_e > 133) return negative ? BF16_PLUS_ZERO : BF16_PLUS_INFINITY;
  // |y| below 2^-7 rounds to 1; this also keeps the right shift below at 7 or less.
  if (big_e <= 119) return BF16_PLUS_ONE;

  // y * 2^16 as a two's complement fixed-point number.
  const int e = big_e - 127;
  const int32_t s = 0x80 | MantissaField(y);
  int32_t f_int = 0;
  int32_t y_fixed;
  if (e >= 0) {
    // f_int is y * 2^8, so x = 1 gives y = 1.4453125 and f_int = 0x172.
    f_int = s << (e + 1);
    if (negative) f_int = -f_int;
    y_fixed = static_cast<int32_t>(static_cast<uint32_t>(f_int) << 8);
  } else {
    y_fixed = (s << 9) >> -e;
    if (negative) y_fixed = -y_fixed;
  }
  int32_t k;
  if (e >= 0) {
    // The arithmetic shift floors negative values as well: y = -1.5 gives k = -2 and a fraction of
    // 0.5.
    k = f_int >> 8;
  } else {
    // Here 0 < |y| < 1, so the floor depends on the sign alone.
    k = negative ? -1 : 0;
  }
  const uint32_t frac = static_cast<uint32_t>(y_fixed) & 0xFFFF;
  bf16 z = bf16::FromRaw(0x3F00);
  // frac is either 0 or at least 256 at this point, so the preset z is kept only for frac = 0,
  // which returns before the table is used. For x = 1, frac = 0x7200 and leading = 1, so z is
  // 0x3EE4, or 0.4453125.
  if (frac >= 256) {
    const int leading = std::countl_zero(frac) - 16;
    z = bf16::FromRaw(static_cast<uint16_t>(((126 - leading) << 7) |
                                            ((((frac << leading) & 0xFFFF) >> 8) & 0x7F)));
  }
  const bf16 power = bf16::FromImpl(false, static_cast<uint16_t>(k + 127), 0);
  if (frac == 0) return power;
  return power * LutApprox_(z, scale, zero_point, a, b);
}

bf16 inv_(bf16 x, bf16 scale, bf16 zero_point, const std::vector<bf16>& a,
          const std::vector<bf16>& b) {
  if (x.Raw() == 0x0000) return BF16_PLUS_INFINITY;
  if (IsNan(x)) return BF16_NAN;
  const int e = ExponentField(x);
  const bool negative = SignBit(x);
  // Sub-normals count as zero, and the sign, also that of -0, selects the infinity.
  if (e == 0) return negative ? BF16_MINUS_INFINITY : BF16_PLUS_INFINITY;
  if (e == 255) return negative ? BF16_MINUS_ZERO : BF16_PLUS_ZERO;
  const bf16 t = LutApprox_(bf16::FromImpl(false, 127, MantissaField(x)), scale, zero_point, a, b);
  // With x = m * 2^(e - 127) and m in [1, 2), the table supplies 1/m and this factor is 2^(127 -
  // e), whose biased field is 254 - e. For 4.0, e = 129 and the field is 125, which is 0.25.
  const bf16 power = bf16::FromImpl(negative, static_cast<uint16_t>(254 - e), 0);
  return t * power;
}

bf16 sqrt(bf16 x) {
  // The function-local static builds the tables on the first call and reuses them; exp and inv do
  // the same.
  static const SqrtPwLa sqrt_pwla;
  return sqrt_(x, sqrt_pwla.GetScale(), sqrt_pwla.GetZeroPoint(), sqrt_pwla.GetAParams(),
               sqrt_pwla.GetBParams());
}

bf16 exp(bf16 x) {
  static const Exp2PwLa exp2_pwla;
  return exp_(x, exp2_pwla.GetScale(), exp2_pwla.GetZeroPoint(), exp2_pwla.GetAParams(),
              exp2_pwla.GetBParams());
}

bf16 inv(bf16 x) {
  static const InvPwLa inv_pwla;
  return inv_(x, inv_pwla.GetScale(), inv_pwla.GetZeroPoint(), inv_pwla.GetAParams(),
              inv_pwla.GetBParams());
}

bf16 max(bf16 a, bf16 b) {
  const bool a_negative = SignBit(a);
  const bool b_negative = SignBit(b);
  if (!a_negative && b_negative) return a;
  if (a_negative && !b_negative) return b;
  // Patterns of equal sign order like integers, reversed for negatives: of 0xBF80 (-1) and 0xC000
  // (-2) the smaller pattern wins. The NaN 0xFFC0 ranks below -infinity, so max returns the other
  // operand.
  if (!a_negative) return a.Raw() > b.Raw() ? a : b;
  return b.Raw() > a.Raw() ? a : b;
}

// Adds `other` after shifting the mantissa with the smaller exponent right; a gap of 16 or more
// drops that term. Mantissa 0x100 at exponent 10 plus 0x100 at exponent 12 gives 0x140 at 12. A
// NaN marker in `other` replaces the mantissa and is not added.
void fp32Mac::Accumulate(const fp32Mac& other) {
  if (other.mantissa == kMacNanMarker) {
    mantissa = kMacNanMarker;
    return;
  }
  const int64_t d = static_cast<int64_t>(other.exponent) - exponent;
  // Wrapping 32-bit sums, as the hardware register wraps.
  uint32_t sum;
  if (d < 0) {
    sum = static_cast<uint32_t>(mantissa);
    if (-d < 16) sum += static_cast<uint32_t>(other.mantissa >> -d);
  } else if (d > 15) {
    sum = static_cast<uint32_t>(other.mantissa);
    exponent = other.exponent;
  } else {
    sum = static_cast<uint32_t>(other.mantissa) + static_cast<uint32_t>(mantissa >> d);
    exponent = other.exponent;
  }
  mantissa = static_cast<int32_t>(sum);
  // Resetting the exponent keeps a cancelled sum from shifting later, smaller terms away.
  if (mantissa == 0) exponent = 0;
}

// Returns exponent first, then mantissa, the reverse of the parameter order. Unlike Accumulate it
// does not test for the NaN marker and keeps the larger exponent when the sum is 0.
std::pair<int16_t, int32_t> ReductAdd_(int32_t m1, int16_t e1, int32_t m2, int16_t e2) {
  const int16_t exponent = std::max(e1, e2);
  if (e1 == e2) {
    return {exponent, static_cast<int32_t>(static_cast<uint32_t>(m1) + static_cast<uint32_t>(m2))};
  }
  const bool first_larger = e1 > e2;
  const int32_t big = first_larger ? m1 : m2;
  const int32_t small = first_larger ? m2 : m1;
  const uint16_t difference = static_cast<uint16_t>(first_larger ? e1 - e2 : e2 - e1);
  if (difference >= 16) return {exponent, big};
  return {exponent, static_cast<int32_t>(static_cast<uint32_t>(big) +
                                         static_cast<uint32_t>(small >> difference))};
}

void fp32Mac::ReductAdd(const fp32Mac& other) {
  const auto [new_exponent, new_mantissa] =
      ReductAdd_(other.mantissa, static_cast<int16_t>(other.exponent), mantissa,
                 static_cast<int16_t>(exponent));
  mantissa = new_mantissa;
  exponent = new_exponent;
}

// The result holds the sign in bit 39, the biased exponent in bits 31 to 38 and a 31-bit mantissa,
// enough for each int32_t exactly. For 5, k = 29, the exponent is 129 and the mantissa 0x20000000,
// meaning 1.25 * 4.
uint64_t int32ToFp40Converter(int32_t value) {
  if (value == 0) return 0;
  const uint64_t sign = value < 0 ? 1ull << 39 : 0;
  // Negating INT32_MIN would overflow, so its magnitude 2^31 is written directly.
  if (value == INT32_MIN) return sign | (158ull << 31);
  const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
  const int k = std::countl_zero(magnitude);
  const uint64_t exponent = static_cast<uint64_t>(158 - k);
  const uint64_t mantissa = static_cast<uint64_t>(magnitude << k) & 0x7FFFFFFFu;
  return sign | (exponent << 31) | mantissa;
}

uint32_t fp40Mul(uint64_t f, uint32_t g) {
  // Both significands are brought to 32 bits with the hidden one on bit 31. In f that position
  // holds the lowest exponent bit, which the OR overwrites.
  const uint64_t mg = ((static_cast<uint64_t>(g) << 8) & 0x7FFFFF00u) | 0x80000000u;
  // The hidden one is set even for the zero fp40, as in the hardware.
  const uint64_t mf = (f & 0xFFFFFFFFu) | 0x80000000u;
  const uint64_t p = mg * mf;
  uint64_t r = p >> 39;
  const bool guard = (p >> 38) & 1;
  const bool sticky = (p & ((1ull << 38) - 1)) != 0;
  const bool last = (p >> 39) & 1;
  // Rounds to nearest, ties to even. A product of 2 or more has 25 bits here and loses its lowest
  // by truncation below.
  if (guard && (sticky || last)) r += 1;
  const int ef = static_cast<int>((f >> 31) & 0xFF);
  const int eg = static_cast<int>((g >> 23) & 0xFF);
  int exponent;
  if (r & (1u << 24)) {
    r >>= 1;
    exponent = ef + eg - 126;
  } else {
    exponent = ef + eg - 127;
  }
  const uint32_t sign = static_cast<uint32_t>(((f >> 39) ^ (g >> 31)) & 1) << 31;
  // The sum lies between -127 and 384, so the narrowing does not change it. For 5 times 0.5 it is
  // 129 + 126 - 127 = 128, and the result is 2.5.
  const int16_t exponent16 = static_cast<int16_t>(exponent);
  if (exponent16 <= 0) return sign;
  if (exponent16 <= 254) {
    return sign | (static_cast<uint32_t>(exponent16) << 23) | (static_cast<uint32_t>(r) & 0x7FFFFF);
  }
  return sign | 0x7F800000u;
}

}  // namespace nyra::brain_float
