// Slow, value-level references for the raw bf16/fp32 arithmetic: each operation is computed
// exactly in double precision and then rounded the way the hardware is documented to round.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace nyra::test {

inline float BitsToFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline uint32_t FloatToBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Rounds |x| to `bits` significant bits, to nearest with ties to even (exact in double).
inline double RoundSignificant(double x, int bits) {
  if (x == 0) return 0;
  int e;
  std::frexp(x, &e);
  const double scaled = std::ldexp(x, bits - e);
  return std::ldexp(std::nearbyint(scaled), e - bits);
}

// Truncates |x| to `bits` significant bits.
inline double TruncSignificant(double x, int bits) {
  if (x == 0) return 0;
  int e;
  std::frexp(x, &e);
  return std::ldexp(std::trunc(std::ldexp(x, bits - e)), e - bits);
}

// Value of a finite bf16/fp32 field triple with the hardware's reading (exponent field 0 is
// zero; field 255 with mantissa 0 is 2^128).
inline double FieldValue(int exponent, uint32_t mantissa, int mantissa_bits) {
  if (exponent == 0) return 0;
  return std::ldexp(1.0 + std::ldexp(static_cast<double>(mantissa), -mantissa_bits),
                    exponent - 127);
}

// Packs a double that is already representable with `mantissa_bits` into a pattern; values at
// or above 2^128 give infinity, below 2^-126 give signed zero.
inline uint32_t PackValue(double value, bool negative, int mantissa_bits) {
  const uint32_t sign = negative ? 1u << (mantissa_bits + 8) : 0;
  const double magnitude = std::fabs(value);
  if (magnitude >= std::ldexp(1.0, 128)) return sign | (0xFFu << mantissa_bits);
  if (magnitude < std::ldexp(1.0, -126)) return sign;
  int e;
  const double fraction = std::frexp(magnitude, &e);  // [0.5, 1)
  const uint32_t field = static_cast<uint32_t>(e - 1 + 127);
  const uint32_t mantissa = static_cast<uint32_t>(std::ldexp(fraction * 2 - 1, mantissa_bits));
  return sign | (field << mantissa_bits) | mantissa;
}

}  // namespace nyra::test
