// Exact models of the accelerator's fixed-point arithmetic for the tests, written from the
// real-number definitions with 128-bit integers: the multiplier taken from the double's bits, the
// product formed exactly (then cut to the 64 bits of the datapath), and rounding of the exact
// quotient with ties towards plus infinity.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace nyra::execute::exact {

using Int128 = __int128;

inline Int128 FloorDivPow2(Int128 value, int shift) {
  const Int128 divisor = Int128{1} << shift;
  Int128 q = value / divisor;
  if (value % divisor != 0 && value < 0) --q;
  return q;
}

inline Int128 Clamp(Int128 v, int bits) {
  const Int128 lo = -(Int128{1} << (bits - 1));
  const Int128 hi = (Int128{1} << (bits - 1)) - 1;
  return v < lo ? lo : v > hi ? hi : v;
}

// (x - zp_in) * (scale_in / scale_out) * 2^extra with the ratio's significand rounded to `depth`
// bits, rounded with ties towards plus infinity, plus zp_out, saturated to `bits`. Shifts stay in
// the range callers keep (left shift below 64).
inline std::int64_t Requantize(std::int64_t x, std::int64_t zp_in, std::int64_t zp_out,
                               double scale_out, double scale_in, int depth, int extra, int bits) {
  const Int128 d = Int128{x} - zp_in;
  if (scale_in == scale_out) return static_cast<std::int64_t>(Clamp(d + zp_out, bits));

  const double ratio = scale_in / scale_out;
  const std::uint64_t raw = std::bit_cast<std::uint64_t>(ratio);
  const bool negative = (raw >> 63) != 0;
  const int biased = static_cast<int>((raw >> 52) & 0x7FF);
  EXPECT_TRUE(biased > 0 && biased < 0x7FF) << "test ratios are normal numbers";
  // ratio = mant * 2^(biased - 1075) = (mant / 2^53) * 2^(biased - 1022), 2^52 <= mant < 2^53.
  const std::uint64_t mant = (raw & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  int exponent = biased - 1022;
  const int drop = 54 - depth;                                    // mant / 2^53 * 2^(depth - 1)
  Int128 q = (Int128{mant} + (Int128{1} << (drop - 1))) >> drop;  // halves away from zero
  if (q == (Int128{1} << (depth - 1))) {
    q >>= 1;
    ++exponent;
  }
  if (negative) q = -q;
  // Value: d * q * 2^(shift - (depth - 1)), the product formed with the positive part of the
  // shift and the rest, with the significand's weight, divided off with rounding (a divisor of at
  // most 2^63).
  const int shift = exponent + extra;
  const int left = shift > 0 ? shift : 0;
  EXPECT_LT(left, 64) << "callers keep the left shift below 64";
  const int right = std::min((shift > 0 ? 0 : -shift) + depth - 1, 63);
  Int128 product = d * q * (Int128{1} << left);
  // The datapath is 64 bits wide: a product beyond it keeps its low 64 bits.
  product = static_cast<std::int64_t>(static_cast<std::uint64_t>(product));
  const Int128 y = FloorDivPow2(product + (Int128{1} << (right - 1)), right);
  return static_cast<std::int64_t>(Clamp(y + zp_out, bits));
}

// The smallest n whose truncated quotient x / 2^n fits `bits` signed bits; the result is the
// quotient rounded with ties towards plus infinity, and n is added to *count.
inline std::int64_t Renorm(std::int64_t x, int bits, int* count) {
  const Int128 lo = -(Int128{1} << (bits - 1));
  const Int128 hi = (Int128{1} << (bits - 1)) - 1;
  if (x >= lo && x <= hi) return x;
  int n = 1;
  while (Int128{x} / (Int128{1} << n) < lo || Int128{x} / (Int128{1} << n) > hi) ++n;
  *count += n;
  return static_cast<std::int64_t>(FloorDivPow2(Int128{x} + (Int128{1} << (n - 1)), n));
}

// The first-generation hard swish: Renorm(x, 27) * max(min(x + three, six), 0), renormalised to
// 32 bits, both shifts counted.
inline std::int64_t HardSwish(std::int64_t x, std::int64_t three, std::int64_t six, int* count) {
  const std::int64_t r = Renorm(x, 27, count);
  std::int64_t gate = x + three;
  if (gate > six) gate = six;
  if (gate < 0) gate = 0;
  const Int128 product = Int128{gate} * r;
  EXPECT_TRUE(product >= INT64_MIN && product <= INT64_MAX);
  return Renorm(static_cast<std::int64_t>(product), 32, count);
}

}  // namespace nyra::execute::exact
