// Fixed-point requantisation arithmetic of the accelerator. Built with -ffp-contract=off and
// without -ffast-math: every float step here is fixed by the hardware.
#include "interpreter/quantized_ops.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nyra::execute::quantized_ops {
namespace {

// Two's-complement wrapping arithmetic: the hardware's 64-bit datapath wraps, and signed
// overflow must not be left to the compiler.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

int64_t WrapShl(int64_t a, int shift) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) << shift);
}

// floor((value + 2^(shift - 1)) / 2^shift) for 1 <= shift <= 63, without overflowing the sum.
int64_t RoundingShiftRight(int64_t value, int shift) {
  return (value >> shift) + ((value >> (shift - 1)) & 1);
}

int64_t SignedMin(int bits) { return -(int64_t{1} << (bits - 1)); }
int64_t SignedMax(int bits) { return (int64_t{1} << (bits - 1)) - 1; }

int64_t Saturate(int64_t value, int bits) {
  CHECK(bits >= 1 && bits <= 63) << "output width " << bits;
  return std::clamp(value, SignedMin(bits), SignedMax(bits));
}

}  // namespace

FixedPointMultiplier GetFixedPointMultiplierShift(double value, int mul_depth) {
  if (value == 0.0) return {0, 0};
  CHECK(mul_depth >= 2 && mul_depth <= 63) << "multiplier depth " << mul_depth;
  int exponent = 0;
  const double mantissa = std::frexp(value, &exponent);
  const int64_t limit = int64_t{1} << (mul_depth - 1);
  // A power-of-two scaling of the mantissa: exact in double.
  int64_t significand_int64 =
      static_cast<int64_t>(std::round(static_cast<double>(limit) * mantissa));
  CHECK(significand_int64 <= (1ll << (mul_depth - 1)));
  if (significand_int64 == limit) {
    significand_int64 /= 2;
    ++exponent;
  }
  CHECK(significand_int64 <= std::numeric_limits<int32_t>::max());
  CHECK(significand_int64 >= std::numeric_limits<int32_t>::min());
  CHECK(exponent <= std::numeric_limits<int8_t>::max());
  CHECK(exponent >= std::numeric_limits<int8_t>::min());
  return {static_cast<int32_t>(significand_int64), static_cast<int8_t>(exponent)};
}

int64_t HwRequantizeVal(int64_t value, int64_t input_zero_point, int64_t output_zero_point,
                        double output_scale, double input_scale, int mul_depth, int extra_shift,
                        int output_bits) {
  const int64_t centred = WrapSub(value, input_zero_point);
  if (input_scale == output_scale)
    return Saturate(WrapAdd(centred, output_zero_point), output_bits);

  const auto [significand, exponent] =
      GetFixedPointMultiplierShift(input_scale / output_scale, mul_depth);
  // The hardware keeps the combined shift in a signed byte.
  const int shift = static_cast<int8_t>(static_cast<int>(exponent) + extra_shift);
  const int left_shift = shift >= 0 ? shift : 0;
  const int right_shift = std::min((shift > 0 ? 0 : -shift) + mul_depth - 1, 63);
  const int64_t product = WrapMul(WrapShl(centred, left_shift), significand);
  const int64_t rounded = RoundingShiftRight(product, right_shift);
  return Saturate(WrapAdd(rounded, output_zero_point), output_bits);
}

int64_t IntRenorm(int64_t value, int bits, int* shift_counter) {
  CHECK(bits >= 1 && bits <= 64) << "bit width " << bits;
  CHECK(shift_counter != nullptr);
  if (bits == 64) return value;
  const int64_t lo = SignedMin(bits);
  const int64_t hi = SignedMax(bits);
  if (value >= lo && value <= hi) return value;
  // The fit is judged on the truncated quotient, the result is the rounded one.
  int shift = 0;
  int64_t quotient = value;
  do {
    quotient /= 2;
    ++shift;
  } while (quotient < lo || quotient > hi);
  *shift_counter += shift;
  return RoundingShiftRight(value, shift);
}

int64_t H_Swish(int64_t value, int three, int six, int* shift_counter) {
  const int64_t renormed = IntRenorm(value, 27, shift_counter);
  // The gate works on the raw value, not on the renormalised one.
  const int64_t gate = std::max(std::min(WrapAdd(value, int64_t{three}), int64_t{six}), int64_t{0});
  return IntRenorm(WrapMul(gate, renormed), 32, shift_counter);
}

}  // namespace nyra::execute::quantized_ops
