// Fixed-point requantisation arithmetic of the accelerator and the quantize, requantize and
// dequantize kernels. Built with -ffp-contract=off and without -ffast-math: every float step here
// is fixed by the hardware.
#include "interpreter/quantized_ops.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "execute_util.h"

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

namespace {

// A list of `count` scales indexed along an axis of `extent` entries: one value serves the whole
// axis, several must cover it (a shorter list would be read past its end).
void CheckScaleCount(int count, std::int64_t extent, const char* axis) {
  CHECK(count == 1 || (count > 1 && count >= extent))
      << "scale count " << count << " does not cover " << axis << " of extent " << extent;
}

// The same for a list indexed by channel (extent 1). Only rank-4 shapes have channels; the walk
// itself refuses the others.
void CheckChannelScaleCount(int count, const ir::Shape& shape) {
  if (shape.rank == 4) CheckScaleCount(count, shape.at(1), "extent 1");
}

// The scale of index `i` of the indexed axis.
inline float ScaleAt(const float* scales, int count, std::uint64_t i) {
  return count > 1 ? scales[i] : scales[0];
}

// A rounded float value as T, saturated to T's range; NaN gives `nan_value`. Clamping happens in
// float, before the conversion, so huge values never reach an out-of-range integer conversion.
template <typename T>
T SaturateRounded(float rounded, T nan_value) {
  constexpr auto kLo = std::numeric_limits<T>::min();
  constexpr auto kHi = std::numeric_limits<T>::max();
  if (std::isnan(rounded)) return nan_value;
  // Both bounds as floats: -2^31 and 2^31 for int32 (the upper one is not an int32, hence >=).
  if (rounded <= static_cast<float>(kLo)) return kLo;
  if (rounded >= static_cast<float>(kHi)) return kHi;
  return static_cast<T>(static_cast<std::int32_t>(rounded));
}

template <typename T>
T SaturateZeroPoint(std::int64_t zero_point) {
  return static_cast<T>(std::clamp<std::int64_t>(zero_point, std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max()));
}

}  // namespace

template <typename T>
void Quantize(T* output, const float* input, const float* scales, int zero_point, int scale_count,
              int axis, const ir::Shape& shape) {
  CHECK(output);
  const float z = static_cast<float>(zero_point);
  const T nan_value = SaturateZeroPoint<T>(zero_point);
  const auto quantize = [=](float x, float s) {
    return SaturateRounded<T>(std::roundf(x / s + z), nan_value);
  };
  if (shape.rank == 4 && (axis == 0 || axis == 1)) {
    const auto dims = GetShapeDim(shape);
    const std::int64_t extent = axis == 1 ? std::get<1>(dims) : std::get<0>(dims);
    CheckScaleCount(scale_count, extent, axis == 1 ? "extent 1" : "extent 0");
    ForEachOutputElement(
        output, shape,
        [=](std::uint64_t n, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
          const std::uint64_t i = axis == 1 ? c : n;
          return quantize(input[idx], ScaleAt(scales, scale_count, i));
        });
    return;
  }
  if (shape.rank == 1) {
    if (shape.size <= 0) return;
    CheckScaleCount(scale_count, shape.size, "the elements");
    ForEachOutputElement(output, static_cast<std::uint64_t>(shape.size), [=](std::uint64_t i) {
      return quantize(input[i], ScaleAt(scales, scale_count, i));
    });
    return;
  }
  if (shape.rank == 2) {
    const std::int64_t rows = shape.at(0);
    const std::int64_t columns = shape.at(1);
    if (rows < 1 || columns <= 0) return;
    CheckScaleCount(scale_count, columns, "the columns");
    ForEachOutputElement(output, static_cast<std::uint64_t>(rows * columns), [=](std::uint64_t i) {
      const std::uint64_t j = i % static_cast<std::uint64_t>(columns);
      return quantize(input[i], ScaleAt(scales, scale_count, j));
    });
    return;
  }
  LOG(FATAL) << "Unsupported combination on output shape rank and axis: " << shape.rank << ", "
             << axis;
}

template void Quantize<std::uint8_t>(std::uint8_t*, const float*, const float*, int, int, int,
                                     const ir::Shape&);
template void Quantize<std::int8_t>(std::int8_t*, const float*, const float*, int, int, int,
                                    const ir::Shape&);
template void Quantize<std::int32_t>(std::int32_t*, const float*, const float*, int, int, int,
                                     const ir::Shape&);

template <typename In, typename Out>
void Requantize(Out* output, const In* input, const float* scales, int input_zero_point,
                float output_scale, int output_zero_point, int scale_count,
                const ir::Shape& shape) {
  CHECK(input);
  CheckChannelScaleCount(scale_count, shape);
  const double out_scale = output_scale;
  const std::int64_t zp_in = input_zero_point;
  const std::int64_t zp_out = output_zero_point;
  constexpr std::int64_t kLo = std::numeric_limits<Out>::min();
  constexpr std::int64_t kHi = std::numeric_limits<Out>::max();
  // Beyond 2^62 in magnitude the result saturates whatever the zero point; below it the
  // conversion to a 64-bit integer is exact and the sum with the zero point cannot overflow.
  constexpr float kLimit = 0x1p62f;
  ForEachOutputElement(
      output, shape,
      [=](std::uint64_t, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
        const double ratio = static_cast<double>(ScaleAt(scales, scale_count, c)) / out_scale;
        const std::int64_t centred = static_cast<std::int64_t>(input[idx]) - zp_in;
        const float value = static_cast<float>(static_cast<double>(centred) * ratio);
        std::int64_t rounded = 0;
        if (value >= kLimit) return static_cast<Out>(kHi);
        if (value <= -kLimit) return static_cast<Out>(kLo);
        if (!std::isnan(value)) rounded = std::lrint(value);
        return static_cast<Out>(std::clamp(rounded + zp_out, kLo, kHi));
      });
}

template void Requantize<std::int32_t, std::uint8_t>(std::uint8_t*, const std::int32_t*,
                                                     const float*, int, float, int, int,
                                                     const ir::Shape&);
template void Requantize<std::int32_t, std::int8_t>(std::int8_t*, const std::int32_t*, const float*,
                                                    int, float, int, int, const ir::Shape&);
template void Requantize<std::int32_t, std::int32_t>(std::int32_t*, const std::int32_t*,
                                                     const float*, int, float, int, int,
                                                     const ir::Shape&);
template void Requantize<std::uint8_t, std::int32_t>(std::int32_t*, const std::uint8_t*,
                                                     const float*, int, float, int, int,
                                                     const ir::Shape&);
template void Requantize<std::int8_t, std::int8_t>(std::int8_t*, const std::int8_t*, const float*,
                                                   int, float, int, int, const ir::Shape&);

void HwRequantize(int32_t* output, const int32_t* input, const double* scales, int input_zero_point,
                  double output_scale, int output_zero_point, int scale_count,
                  const ir::Shape& shape, int mul_depth, const std::vector<int32_t>& extra_shifts) {
  CHECK(input);
  CheckChannelScaleCount(scale_count, shape);
  CHECK_EQ(static_cast<std::int64_t>(extra_shifts.size()), std::int64_t{shape.size})
      << "one extra shift per element";
  const int32_t* shift = extra_shifts.data();
  ForEachOutputElement(
      output, shape,
      [=](std::uint64_t, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
        const double s = scale_count > 1 ? scales[c] : scales[0];
        return static_cast<int32_t>(HwRequantizeVal(input[idx], input_zero_point, output_zero_point,
                                                    output_scale, s, mul_depth, shift[idx], 32));
      });
}

template <typename T>
void Dequantize(float* output, const T* input, float scale, int zero_point, uint64_t count) {
  const std::int64_t total = static_cast<std::int64_t>(count);
  const std::uint32_t zp = static_cast<std::uint32_t>(zero_point);
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < total; ++i) {
    // A 32-bit difference, formed without signed overflow for any zero point.
    const auto centred = static_cast<std::int32_t>(static_cast<std::uint32_t>(input[i]) - zp);
    output[i] = static_cast<float>(centred) * scale;
  }
}

template void Dequantize<std::int8_t>(float*, const std::int8_t*, float, int, uint64_t);
template void Dequantize<std::uint8_t>(float*, const std::uint8_t*, float, int, uint64_t);

}  // namespace nyra::execute::quantized_ops
