// Raw-pattern bf16/fp32 conversions, adders, multipliers and MAC normalisation as the IP
// computes them. Each function works on the integer fields of its operands only.
#include "brain_float/brain_float16.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace nyra {
namespace {

constexpr uint16_t kBf16Nan = 0xFFC0;
constexpr uint16_t kBf16PlusInf = 0x7F80;
constexpr uint32_t kFp32Nan = 0xFFC00000u;
constexpr uint32_t kFp32PlusInf = 0x7F800000u;

// The sign is masked off first, and the test is strict, so both infinities (0x7F80 and 0xFF80) are
// not taken for NaN.
bool IsBf16Nan(uint16_t x) { return (x & 0x7FFF) > 0x7F80; }
bool IsFp32Nan(uint32_t x) { return (x & 0x7FFFFFFFu) > 0x7F800000u; }

// Left shift by a normalisation distance k so that the highest set bit of a non-zero
// magnitude lands on bit `top`; returns k (0 for a zero magnitude).
int NormaliseShift(uint64_t magnitude, int top) {
  if (magnitude == 0) return 0;
  const int highest = 63 - std::countl_zero(magnitude);
  // Both adders keep their sums at or below `top`, so the distance is not negative and can be used
  // directly as a shift count.
  return top - highest;
}

}  // namespace

uint32_t ToBinary(float value) { return std::bit_cast<uint32_t>(value); }

float ToFloat(uint32_t bits) { return std::bit_cast<float>(bits); }

uint16_t Fp32ToBf16(float value, bool rounding) {
  const uint32_t x = ToBinary(value);
  if (IsFp32Nan(x)) return kBf16Nan;
  const uint32_t sign = x >> 31;
  uint32_t exponent = (x >> 23) & 0xFF;
  // The hidden one is set even for exponent 0, so an all-ones top that is rounded up gives 0x100
  // and is seen as a carry below.
  uint32_t significand = ((x >> 16) & 0x7F) | 0x80;
  const bool guard = (x >> 15) & 1;
  const bool last = (x >> 16) & 1;
  const bool sticky = (x & 0x7FFF) != 0;
  // Ties go to the even neighbour: 0x3F808000 stays at 0x3F80 because `last` is 0, while
  // 0x3F818000 becomes 0x3F82.
  if (rounding && guard && (last || sticky)) significand += 1;
  uint32_t mantissa;
  if (significand == 0x100) {
    // The carry also lifts a sub-normal with an all-ones top to the smallest normal, and the
    // largest binade to infinity.
    mantissa = 0;
    // With rounding on, 0x7F7FFFFF carries from exponent 254 to 255 and yields 0x7F80; truncation
    // would give 0x7F7F.
    exponent += 1;
  } else {
    mantissa = significand & 0x7F;
    if (exponent == 0 || exponent == 255) mantissa = 0;
  }
  return static_cast<uint16_t>((sign << 15) | ((exponent << 7) & 0x7F80) | mantissa);
}

float Bf16ToFp32(uint16_t value) {
  if (IsBf16Nan(value)) return ToFloat(kFp32Nan);
  const uint32_t sign = static_cast<uint32_t>(value >> 15) << 31;
  const uint32_t exponent = (value >> 7) & 0xFF;
  if (exponent == 255) return ToFloat(sign | kFp32PlusInf);
  if (exponent == 0) return ToFloat(sign);
  // A bf16 is the upper half of an fp32, so widening a normal value is exact.
  return ToFloat(static_cast<uint32_t>(value) << 16);
}

int Bf16ToInt8(uint16_t value, bool is_signed, bool round_nearest_even, bool round_up,
               bool round_down) {
  if (IsBf16Nan(value)) return 0;
  const bool negative = (value >> 15) & 1;
  const int e = static_cast<int>((value >> 7) & 0xFF) - 127;
  // The significand sits with its hidden one on bit 15. After the shift by 7 - e, t holds the
  // value with eight fraction bits: 1.0 becomes 0x100.
  const int32_t s16 = 0x8000 | ((value & 0x7F) << 8);
  const int32_t v = negative ? -s16 : s16;
  const int k = 7 - e;
  int32_t t;
  if (k <= 0) {
    t = v;
  } else if (k <= 15) {
    t = v >> k;
  } else {
    // Magnitudes below 2^-8, zero included, become 0 here, so no rounding mode moves them away
    // from 0.
    t = 0;
  }
  // The arithmetic shift floors, and the low bits measure the distance above that floor. For 2.5,
  // t is 0x280 and q = 2 is even, so nearest-even keeps 2. For -2.5, q is -3 with the half bit
  // set, and being odd it moves up to -2.
  int32_t q = t >> 8;
  const bool half = (t >> 7) & 1;
  const bool rest = (t & 0x7F) != 0;
  const bool odd = q & 1;
  if (round_down) {
    // q is already rounded toward -infinity.
  } else if (round_up) {
    if (half || rest) q += 1;
  } else if (round_nearest_even) {
    if (half && (rest || odd)) q += 1;
  }
  if (!is_signed) {
    if (negative) return 0;
    // The exponent test is needed besides the one on q: for e > 7, t was not scaled up, so q does
    // not show the real size. Infinity also saturates through it.
    if (e > 7 || q > 255) return 255;
    return q;
  }
  if (!negative) {
    // The test on q catches rounding across the limit: 127.5 has e = 6 but rounds up to 128.
    if (e > 6 || q > 127) return 127;
    return q;
  }
  // With e <= 6 the lowest possible value is -127.5, whose floor is -128, so q needs no second
  // bound.
  if (e > 6) return -128;
  return q;
}

uint32_t Fp32Add(uint32_t a, uint32_t b, bool rounding) {
  const bool a_nan = IsFp32Nan(a);
  const bool b_nan = IsFp32Nan(b);
  if (a_nan || b_nan) return kFp32Nan;
  if ((a == kFp32PlusInf && b == (kFp32PlusInf | 0x80000000u)) ||
      (a == (kFp32PlusInf | 0x80000000u) && b == kFp32PlusInf)) {
    return kFp32Nan;
  }
  // Other infinities take part as 1.0 * 2^128: the arithmetic below handles them unchanged.
  const int ea = (a >> 23) & 0xFF;
  const int eb = (b >> 23) & 0xFF;
  // An operand with a zero exponent field counts as zero, sub-normals included. The 26 spare low
  // bits let the alignment below lose nothing.
  uint64_t sig_a = ea != 0 ? static_cast<uint64_t>((a & 0x7FFFFF) | 0x800000) << 26 : 0;
  uint64_t sig_b = eb != 0 ? static_cast<uint64_t>((b & 0x7FFFFF) | 0x800000) << 26 : 0;
  int exponent = ea;
  if (eb != 0) {
    if (ea < eb) {
      // The cap keeps the shift defined for 64 bits. An operand more than 26 binades smaller is
      // added as if it were exactly 26 smaller, so it still reaches the rounding bits.
      sig_a >>= std::min(eb - ea, 26);
      exponent = eb;
    } else {
      sig_b >>= std::min(ea - eb, 26);
    }
  }
  const int64_t sum = ((a >> 31) ? -static_cast<int64_t>(sig_a) : static_cast<int64_t>(sig_a)) +
                      ((b >> 31) ? -static_cast<int64_t>(sig_b) : static_cast<int64_t>(sig_b));
  const uint32_t sign = sum < 0 ? 0x80000000u : 0;
  uint64_t magnitude = static_cast<uint64_t>(sum < 0 ? -sum : sum);
  // Exact cancellation gives +0, and so does the sum of two negative zeros.
  if (magnitude == 0) return 0;
  // Bit 50 is where a sum of two equal exponents can carry. A sum without a carry gets k = 1, and
  // the exponent lost here is given back after the first rounding.
  const int k = NormaliseShift(magnitude, 50);
  magnitude <<= k;
  exponent -= k;

  // First rounding at bit 26 of the normalised frame.
  uint64_t r = magnitude >> 26;
  const bool guard = (magnitude >> 25) & 1;
  const bool sticky = (magnitude & 0x1FFFFFF) != 0;
  const bool last = (magnitude >> 26) & 1;
  if (rounding && guard && (sticky || last)) r += 1;

  // Second rounding to 24 bits, with no sticky information left.
  if (r & (1u << 25)) {
    // Bit 25 is set only when the first rounding carried all the way, leaving r = 2^25, so the
    // shift drops zeros. For 1.0 - 2^-26 the exponent goes 127, 125, 127 and the result is 1.0.
    exponent += 2;
    r >>= 2;
  } else if (r & (1u << 24)) {
    exponent += 1;
    const bool dropped = r & 1;
    r >>= 1;
    // A dropped one is treated as an exact tie even if lower bits were set. 0x3F800000 +
    // 0x33800001 therefore gives 0x3F800000, where a single rounding would give 0x3F800001.
    if (dropped && rounding && (r & 1)) r += 1;
    if (r == 0x1000000) {
      r = 0x800000;
      exponent += 1;
    }
  }
  if (exponent >= 255) return sign | kFp32PlusInf;
  if (exponent <= 0) return sign;
  return sign | (static_cast<uint32_t>(exponent) << 23) | (static_cast<uint32_t>(r) & 0x7FFFFF);
}

uint16_t BF16Add(uint16_t a, uint16_t b, bool rounding) {
  if (IsBf16Nan(a) || IsBf16Nan(b)) return kBf16Nan;
  constexpr uint16_t kMinusInf = kBf16PlusInf | 0x8000;
  if ((a == kBf16PlusInf && b == kMinusInf) || (a == kMinusInf && b == kBf16PlusInf)) {
    return kBf16Nan;
  }
  // An infinity settles the result here, so the arithmetic below sees finite operands only.
  if (a == kBf16PlusInf || b == kBf16PlusInf) return kBf16PlusInf;
  if (a == kMinusInf || b == kMinusInf) return kMinusInf;

  const int ea = (a >> 7) & 0xFF;
  const int eb = (b >> 7) & 0xFF;
  uint64_t sig_a = ea != 0 ? static_cast<uint64_t>((a & 0x7F) | 0x80) << 10 : 0;
  uint64_t sig_b = eb != 0 ? static_cast<uint64_t>((b & 0x7F) | 0x80) << 10 : 0;
  int exponent = ea;
  if (eb != 0) {
    if (ea < eb) {
      // Same scheme as Fp32Add with 10 spare bits: the alignment is exact up to 10 binades, and
      // larger gaps count as 10.
      sig_a >>= std::min(eb - ea, 10);
      exponent = eb;
    } else {
      sig_b >>= std::min(ea - eb, 10);
    }
  }
  const int64_t sum = ((a >> 15) ? -static_cast<int64_t>(sig_a) : static_cast<int64_t>(sig_a)) +
                      ((b >> 15) ? -static_cast<int64_t>(sig_b) : static_cast<int64_t>(sig_b));
  const uint16_t sign = sum < 0 ? 0x8000 : 0;
  uint64_t magnitude = static_cast<uint64_t>(sum < 0 ? -sum : sum);
  if (magnitude == 0) return 0;
  const int k = NormaliseShift(magnitude, 18);
  magnitude <<= k;
  exponent -= k;

  uint64_t r = magnitude >> 10;
  const bool guard = (magnitude >> 9) & 1;
  const bool sticky = (magnitude & 0x1FF) != 0;
  const bool last = (magnitude >> 10) & 1;
  if (rounding && guard && (sticky || last)) r += 1;
  // Renormalisation truncates the bits it drops.
  if (r & (1u << 9)) {
    exponent += 2;
    r >>= 2;
  } else if (r & (1u << 8)) {
    exponent += 1;
    // r has nine significant bits and the lowest is cut, so 0x3F81 + 0x3B80 gives r = 0x103, then
    // 0x81, and the result stays 0x3F81.
    r >>= 1;
  }
  if (exponent >= 255) return sign | kBf16PlusInf;
  if (exponent <= 0) return sign;
  return static_cast<uint16_t>(sign | (exponent << 7) | (r & 0x7F));
}

uint16_t Bf16Mul(uint16_t a, uint16_t b, bool rounding) {
  const int ea = (a >> 7) & 0xFF;
  const int eb = (b >> 7) & 0xFF;
  const uint16_t sign = (a ^ b) & 0x8000;
  // Only +infinity is recognised: -infinity is multiplied as the finite value -2^128.
  if (eb == 0 && a == kBf16PlusInf) return kBf16Nan;
  if (ea == 0 && b == kBf16PlusInf) return kBf16Nan;
  if (IsBf16Nan(a) || IsBf16Nan(b)) return kBf16Nan;
  if (a == kBf16PlusInf || b == kBf16PlusInf) return sign | kBf16PlusInf;
  if (ea == 0 || eb == 0) return sign;

  const uint32_t p = ((a & 0x7Fu) | 0x80u) * ((b & 0x7Fu) | 0x80u);
  // The product of two 8-bit significands has 15 or 16 bits, so r has 8 or 9. Rounding happens
  // before it is known which, and a ninth bit is then truncated.
  uint32_t r = p >> 7;
  const bool guard = (p >> 6) & 1;
  const bool sticky = (p & 0x3F) != 0;
  const bool last = (p >> 7) & 1;
  if (rounding && guard && (sticky || last)) r += 1;
  int exponent;
  if (r >= 0x100) {
    r >>= 1;
    // Both fields carry the bias, so one 127 is removed; halving r adds one back. For 1.5 * 1.5, p
    // = 0x9000 and r = 0x120 becomes 0x90 with exponent 128, which is 2.25.
    exponent = ea + eb - 126;
  } else {
    exponent = ea + eb - 127;
  }
  if (exponent >= 255) return sign | kBf16PlusInf;
  if (exponent <= 0) return sign;
  return static_cast<uint16_t>(sign | (exponent << 7) | (r & 0x7F));
}

uint32_t Fp32Mul(uint32_t a, uint32_t b, bool rounding) {
  const int ea = (a >> 23) & 0xFF;
  const int eb = (b >> 23) & 0xFF;
  const uint32_t sign = (a ^ b) & 0x80000000u;
  if (eb == 0 && a == kFp32PlusInf) return kFp32Nan;
  if (ea == 0 && b == kFp32PlusInf) return kFp32Nan;
  if (IsFp32Nan(a) || IsFp32Nan(b)) return kFp32Nan;
  if (a == kFp32PlusInf || b == kFp32PlusInf) return sign | kFp32PlusInf;
  if (ea == 0 || eb == 0) return sign;

  const uint64_t p = static_cast<uint64_t>((a & 0x7FFFFF) | 0x800000) *
                     static_cast<uint64_t>((b & 0x7FFFFF) | 0x800000);
  uint64_t r = p >> 23;
  const bool guard = (p >> 22) & 1;
  const bool sticky = (p & 0x3FFFFF) != 0;
  const bool last = (p >> 23) & 1;
  // As in Bf16Mul, this rounds at a fixed product bit, so a result of 2 or more loses one further
  // bit by truncation.
  if (rounding && guard && (sticky || last)) r += 1;
  int exponent;
  if (r >= (1u << 24)) {
    r >>= 1;
    exponent = ea + eb - 126;
  } else {
    exponent = ea + eb - 127;
  }
  if (exponent >= 255) return sign | kFp32PlusInf;
  if (exponent <= 0) return sign;
  return sign | (static_cast<uint32_t>(exponent) << 23) | (static_cast<uint32_t>(r) & 0x7FFFFF);
}

float NormalizeToFp32(int32_t mantissa, int32_t exponent, int32_t a, int32_t b) {
  if (mantissa == 0) return 0.0f;
  // With 5 and 3, w is 8 and the scan starts at bit 23. Mantissa 1 then gives k = 23 and field =
  // exponent - 14, so an exponent of 141 yields 1.0.
  const int w = (a + b) & 0xFF;
  // The hardware takes a 32-bit absolute value, so INT32_MIN stays 0x80000000 and is
  // sign-extended for the bit tests of wide formats.
  const int32_t magnitude32 =
      mantissa < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(mantissa)) : mantissa;
  const uint64_t magnitude = static_cast<uint64_t>(static_cast<int64_t>(magnitude32));
  const int top = w + 15;
  int k = 255;
  for (int candidate = 0; candidate <= top; ++candidate) {
    const int bit = top - candidate;
    // Wide formats start the scan above bit 63, where the shift would be undefined. Bits above
    // `top` are not examined; if none is found, k stays 255.
    if (bit < 64 && ((magnitude >> bit) & 1)) {
      k = candidate;
      break;
    }
  }
  const uint32_t sign = mantissa < 0 ? 0x80000000u : 0;
  // The 64-bit type keeps this sum from overflowing for extreme exponents.
  const int64_t field = static_cast<int64_t>(exponent) - k + w + 1;
  if (field > 255) return ToFloat(sign | kFp32PlusInf);
  if (field < 0) return ToFloat(sign);
  // A 32-bit shift: bits pushed past bit 31 are gone.
  const uint32_t shifted = k < 32 ? static_cast<uint32_t>(magnitude) << k : 0;
  // For w = 8 the shift has put the leading one on bit 23, and the mask removes it as the hidden
  // one.
  return ToFloat(sign | (static_cast<uint32_t>(field) << 23) | (shifted & 0x7FFFFF));
}

}  // namespace nyra
