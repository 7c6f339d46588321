// Fixed-point requantisation arithmetic of the accelerator and the quantize, requantize and
// dequantize kernels. Built with -ffp-contract=off and without -ffast-math: every float step here
// is fixed by the hardware.
#include "interpreter/quantized_ops.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/user_error.h"
#include "interpreter/execute_util.h"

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

// A shift of 64 or more shifts by its value modulo 64, as the 64-bit shift instruction does.
int64_t WrapShl(int64_t a, int shift) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) << (shift & 63));
}

// floor((value + 2^(shift - 1)) / 2^shift) for 1 <= shift <= 63, without overflowing the sum.
int64_t RoundingShiftRight(int64_t value, int shift) {
  // The plain shift floors, and the last bit shifted out is the half to add back. 5 by 1 gives 2 +
  // 1 = 3, and -3 by 1 gives -2 + 1 = -1, so ties go towards positive infinity. A shift of 0 would
  // make the second shift count negative, hence the lower bound of 1.
  return (value >> shift) + ((value >> (shift - 1)) & 1);
}

// Two's-complement range of a `bits`-wide integer: 8 bits give -128 and 127, 1 bit gives -1 and 0.
// At 64 bits these expressions would overflow, so callers keep to 63 or handle 64 before coming
// here.
int64_t SignedMin(int bits) { return -(int64_t{1} << (bits - 1)); }
int64_t SignedMax(int bits) { return (int64_t{1} << (bits - 1)) - 1; }

int64_t Saturate(int64_t value, int bits) {
  CHECK(bits >= 1 && bits <= 63) << "output width " << bits;
  return std::clamp(value, SignedMin(bits), SignedMax(bits));
}

// The direct convolution's rows get the full team from this many multiply-adds on: about a
// millisecond of one thread on a busy machine (bench_loaded's element loop took 0.39 ms for
// 2^16 elements of one multiply-add, a load and a store), the least a team of 15 costs there.
constexpr std::int64_t kParallelMacThreshold = std::int64_t{1} << 20;

}  // namespace

// Shared by GetFixedPointMultiplierShift and the HwRequantizer constructor, so a bad scale is
// reported in the same words from either path.
void FailNonFiniteRatio(double value) {
  FailCheck("std::isfinite(value)",
            "scale ratio " + std::to_string(value) +
                " has no fixed-point multiplier: a quantisation scale is NaN, infinite or 0");
}

// Splits `value` into significand * 2^(exponent - (mul_depth - 1)). For 3.0 at depth 16, frexp
// gives 0.75 and 2, the significand is 0.75 * 32768 = 24576, and 24576 * 2^(2 - 15) is 3 again.
// Callers must shift right by mul_depth - 1 on top of the returned exponent.
FixedPointMultiplier GetFixedPointMultiplierShift(double value, int mul_depth) {
  // Zero has no normalised mantissa; a zero multiplier turns every product into 0, and the
  // requantised result is then just the output zero point.
  if (value == 0.0) return {0, 0};
  // A NaN or infinite ratio comes from a module's scales (NaN, infinite or 0), not from this
  // arithmetic: it has no fixed-point form.
  if (!std::isfinite(value)) FailNonFiniteRatio(value);
  CHECK(mul_depth >= 2 && mul_depth <= 63) << "multiplier depth " << mul_depth;
  int exponent = 0;
  const double mantissa = std::frexp(value, &exponent);
  const int64_t limit = int64_t{1} << (mul_depth - 1);
  // A power-of-two scaling of the mantissa: exact in double.
  int64_t significand_int64 =
      static_cast<int64_t>(std::round(static_cast<double>(limit) * mantissa));
  CHECK(significand_int64 <= (1ll << (mul_depth - 1)));
  // A mantissa just under 1 can round up to the limit itself: 0.99999 at depth 16 gives 32767.67,
  // hence 32768. Halving it to 16384 and raising the exponent keeps the same value, and at depth
  // 32 it is what lets the significand fit in an int32.
  if (significand_int64 == limit) {
    significand_int64 /= 2;
    ++exponent;
  }
  // Depths above 32 pass the earlier range check but stop here for a positive ratio: the mantissa
  // is at least 0.5, so at depth 33 the significand is already 2^31.
  CHECK(significand_int64 <= std::numeric_limits<int32_t>::max());
  CHECK(significand_int64 >= std::numeric_limits<int32_t>::min());
  // A ratio outside the hardware's shift range comes from a module's scales as well.
  if (exponent > std::numeric_limits<int8_t>::max()) {
    FailCheck("exponent <= std::numeric_limits<int8_t>::max()",
              "scale ratio " + std::to_string(value) + " is beyond the shift range");
  }
  // frexp's mantissa starts at 0.5, so the smallest exponent, -128, still covers a ratio of
  // 2^-129, while 2^127 already needs exponent 128 and is refused above.
  if (exponent < std::numeric_limits<int8_t>::min()) {
    FailCheck("exponent >= std::numeric_limits<int8_t>::min()",
              "scale ratio " + std::to_string(value) + " is beyond the shift range");
  }
  return {static_cast<int32_t>(significand_int64), static_cast<int8_t>(exponent)};
}

// A 16-bit multiplier whose shift is never negative. Weights below one half give up normalisation
// for a fixed 2^-15 step: 0.2 would normalise to 26214 with shift -2, but is returned as
// round(6553.6) = 6554 with shift 0. A weight of 1 becomes 16384 with shift 1.
FixedPointMultiplier ScaleWeightMultiplierShift(double weight) {
  const FixedPointMultiplier normal = GetFixedPointMultiplierShift(weight, 16);
  if (normal.second >= 0) return normal;
  return {static_cast<int32_t>(std::lround(weight * 32768.0)), 0};
}

// Scalar form of the requantisation: remove the input zero point, multiply by the fixed-point
// scale ratio, shift right with rounding, add the output zero point and saturate to `output_bits`.
// With scales 0.5 and 1 at depth 16, 100 becomes 100 * 16384 >> 15 = 50; an `extra_shift` of 2
// multiplies that by four, to 200.
int64_t HwRequantizeVal(int64_t value, int64_t input_zero_point, int64_t output_zero_point,
                        double output_scale, double input_scale, int mul_depth, int extra_shift,
                        int output_bits) {
  const int64_t centred = WrapSub(value, input_zero_point);
  // Equal scales bypass the multiplier altogether, so the result is exact and neither `mul_depth`
  // nor `extra_shift` has a part in it.
  if (input_scale == output_scale)
    return Saturate(WrapAdd(centred, output_zero_point), output_bits);

  const auto [significand, exponent] =
      GetFixedPointMultiplierShift(input_scale / output_scale, mul_depth);
  // The hardware keeps the combined shift in a signed byte.
  const int shift = static_cast<int8_t>(static_cast<int>(exponent) + extra_shift);
  // A positive combined shift is applied before the multiplication, a negative one joins the right
  // shift after it, so the low bits are dropped only once, in the final rounding.
  const int left_shift = shift >= 0 ? shift : 0;
  // RoundingShiftRight takes 1 to 63. The depth of at least 2 gives the lower end; the cap gives
  // the upper one: a shift of -60 at depth 32 asks for 91 and gets 63, where a product of small
  // magnitude still rounds to 0.
  const int right_shift = std::min((shift > 0 ? 0 : -shift) + mul_depth - 1, 63);
  const int64_t product = WrapMul(WrapShl(centred, left_shift), significand);
  const int64_t rounded = RoundingShiftRight(product, right_shift);
  return Saturate(WrapAdd(rounded, output_zero_point), output_bits);
}

// Does the division and the frexp split once per scale pair, so that the per-element call is left
// with integer work. Mirrors the scale handling of HwRequantizeVal, including the exact comparison
// that selects the equal-scale path; the two must stay in step to give the same values.
HwRequantizer::HwRequantizer(double output_scale, double input_scale, int mul_depth)
    : mul_depth_(mul_depth), output_scale_(output_scale), input_scale_(input_scale) {
  if (input_scale == output_scale) {
    mode_ = Mode::kEqual;
    return;
  }
  const double value = input_scale / output_scale;
  // A depth outside 2..32 is the caller's fault and stays with the element loop's check.
  if (mul_depth < 2 || mul_depth > 32) return;
  // The ratio comes from the module's scales: one without a fixed-point form (non-finite, or
  // beyond the shift range) is refused here, before the kernels' element loops, which must not
  // throw.
  if (!std::isfinite(value)) FailNonFiniteRatio(value);
  // Can still refuse a finite ratio whose exponent does not fit in a signed byte, which is the
  // second reason to build these objects ahead of an element loop.
  const auto [significand, shift] = GetFixedPointMultiplierShift(value, mul_depth);
  significand_ = significand;
  exponent_ = shift;
  // The stored shifts cover the exponent alone; an element's extra shift is known only at the
  // call.
  Shifts(exponent_, &left_shift_, &right_shift_);
  // Set last: an object whose constructor returned early for its depth is never marked as scaled.
  mode_ = Mode::kScaled;
}

// Saturate's own CHECK reports any width outside 1..63; the LOG(FATAL) behind it ends the call for
// a width that check accepts, so control does not come back either way.
void HwRequantizer::FailWidth(int bits) {
  quantized_ops::Saturate(0, bits);
  LOG(FATAL) << "output width " << bits;
}

// Halves `value` until it fits in `bits` bits and adds the number of halvings to `*shift_counter`.
// The counter is added to, not set, so one counter can run through several calls; a value that
// already fits leaves it alone. 300 at 8 bits goes 150, 75: the counter grows by 2 and the result
// is 75.
int64_t IntRenorm(int64_t value, int bits, int* shift_counter) {
  CHECK(bits >= 1 && bits <= 64) << "bit width " << bits;
  CHECK(shift_counter != nullptr);
  // Every int64 fits, and the bounds below could not be formed for 64 bits without overflow.
  if (bits == 64) return value;
  const int64_t lo = SignedMin(bits);
  const int64_t hi = SignedMax(bits);
  if (value >= lo && value <= hi) return value;
  // The fit is judged on the truncated quotient, the result is the rounded one.
  int shift = 0;
  // The value is known to be out of range here, so at least one halving is due. Division truncates
  // towards 0, which lies in every range, so the loop ends after at most 63 steps, the largest
  // shift RoundingShiftRight accepts.
  int64_t quotient = value;
  do {
    quotient /= 2;
    ++shift;
  } while (quotient < lo || quotient > hi);
  *shift_counter += shift;
  // Rounding can land one above the bound the quotient met: 255 at 8 bits has quotient 127 after
  // one halving, and the rounded result is 128.
  return RoundingShiftRight(value, shift);
}

// Forms value * clamp(value + three, 0, six) without dividing by six. The shifts of both
// renormalisations end up in `*shift_counter`, so the caller has to scale the result back by their
// sum.
int64_t H_Swish(int64_t value, int three, int six, int* shift_counter) {
  const int64_t renormed = IntRenorm(value, 27, shift_counter);
  // The gate works on the raw value, not on the renormalised one.
  const int64_t gate = std::max(std::min(WrapAdd(value, int64_t{three}), int64_t{six}), int64_t{0});
  // The factor was brought down to about 27 bits to leave room for the gate in the 64-bit product,
  // which is then narrowed to 32 bits. With three = 30 and six = 60, a value of 10 has gate 40 and
  // gives 400 with no shift added.
  return IntRenorm(WrapMul(gate, renormed), 32, shift_counter);
}

namespace {

// A list of `count` scales indexed along an axis of `extent` entries: one value serves the whole
// axis, several must cover it (a shorter list would be read past its end).
void CheckScaleCount(int count, std::int64_t extent, const char* axis) {
  // A longer list than the axis is accepted; a count of 0 or less is not. For an extent of 4,
  // counts 1, 4 and 5 pass and 3 fails.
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
  // Must come first: each comparison with NaN is false, so NaN would fall through to the integer
  // conversion.
  if (std::isnan(rounded)) return nan_value;
  // Both bounds as floats: -2^31 and 2^31 for int32 (the upper one is not an int32, hence >=).
  if (rounded <= static_cast<float>(kLo)) return kLo;
  if (rounded >= static_cast<float>(kHi)) return kHi;
  return static_cast<T>(static_cast<std::int32_t>(rounded));
}

// Quantize's answer for a NaN input: the zero point held to the range of T, for instance 255 for a
// zero point of 300 in uint8.
template <typename T>
T SaturateZeroPoint(std::int64_t zero_point) {
  return static_cast<T>(std::clamp<std::int64_t>(zero_point, std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max()));
}

}  // namespace

// Computes round(x / scale + zero_point) in float and saturates to T. The shape decides which
// scale applies: by batch or channel for rank 4, by element for rank 1, by column for rank 2.
// `axis` matters only for rank 4.
template <typename T>
void Quantize(T* output, const float* input, const float* scales, int zero_point, int scale_count,
              int axis, const ir::Shape& shape) {
  CHECK(output);
  const float z = static_cast<float>(zero_point);
  const T nan_value = SaturateZeroPoint<T>(zero_point);
  // The zero point is added before rounding, and roundf sends ties away from zero, so a tie
  // depends on the sign of the sum: x / s = -2.5 gives -3 with zero point 0, but 0.5 and hence 1
  // with zero point 3. Rounding first and adding afterwards would change results.
  const auto quantize = [=](float x, float s) {
    return SaturateRounded<T>(std::roundf(x / s + z), nan_value);
  };
  if (shape.rank == 4 && (axis == 0 || axis == 1)) {
    const auto dims = GetShapeDim(shape);
    const std::int64_t extent = axis == 1 ? std::get<1>(dims) : std::get<0>(dims);
    // Checked ahead of the walk because ScaleAt indexes the list without any bound of its own.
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
    // An empty tensor returns before the scale count is looked at, so any count is accepted for
    // it; the rank 2 branch does the same.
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
      // Elements lie row after row, so the remainder is the column: with 4 columns, element 6 is
      // in column 2 and takes scale 2.
      const std::uint64_t j = i % static_cast<std::uint64_t>(columns);
      return quantize(input[i], ScaleAt(scales, scale_count, j));
    });
    return;
  }
  LOG(FATAL) << "Unsupported combination on output shape rank and axis: " << shape.rank << ", "
             << axis;
}

// The template bodies live in this .cc, so other sources can link only against the types
// instantiated here; a kernel for a new element type needs its own line. The same holds for the
// other instantiation lists below.
template void Quantize<std::uint8_t>(std::uint8_t*, const float*, const float*, int, int, int,
                                     const ir::Shape&);
template void Quantize<std::int8_t>(std::int8_t*, const float*, const float*, int, int, int,
                                    const ir::Shape&);
template void Quantize<std::int32_t>(std::int32_t*, const float*, const float*, int, int, int,
                                     const ir::Shape&);

// Floating-point counterpart of HwRequantize, with one input scale per channel or one for all.
// Unlike Quantize it rounds first, ties to even, and adds the zero point afterwards as an integer:
// centred 5 at ratio 0.5 is 2.5, rounds to 2, and with zero point 10 gives 12.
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
        // Widened before the subtraction, since an int32 input minus an int zero point can leave
        // the 32-bit range.
        const std::int64_t centred = static_cast<std::int64_t>(input[idx]) - zp_in;
        // The product is formed in double and narrowed to float once, and that narrowing is part
        // of the result: centred 16777217 at ratio 1 becomes 16777216. Rounding the double
        // directly would differ for such large values.
        const float value = static_cast<float>(static_cast<double>(centred) * ratio);
        std::int64_t rounded = 0;
        // Also catches infinities, for which lrint has no defined result. NaN fails both
        // comparisons, keeps `rounded` at 0 and so yields the output zero point.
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

// Requantises with the integer arithmetic of HwRequantizer. `scales` are input scales, one per
// channel or one for all, while `extra_shifts` has an entry for each element, in the same flat
// order as `input`.
void HwRequantize(int32_t* output, const int32_t* input, const double* scales, int input_zero_point,
                  double output_scale, int output_zero_point, int scale_count,
                  const ir::Shape& shape, int mul_depth, const std::vector<int32_t>& extra_shifts) {
  CHECK(input);
  CheckChannelScaleCount(scale_count, shape);
  CHECK_EQ(static_cast<std::int64_t>(extra_shifts.size()), std::int64_t{shape.size})
      << "one extra shift per element";
  // The lambda below captures by value, so it is given raw pointers; capturing the vectors
  // themselves would copy them.
  const int32_t* shift = extra_shifts.data();
  // One multiplier per listed scale, worked out before the walk.
  std::vector<HwRequantizer> requantizers(static_cast<std::size_t>(std::max(scale_count, 1)));
  // At least one entry exists because the lambda falls back to entry 0. Any scale that has to be
  // refused is refused in this loop, before the first output is written.
  for (std::size_t i = 0; i < requantizers.size(); ++i) {
    requantizers[i] = HwRequantizer(output_scale, scales[i], mul_depth);
  }
  const HwRequantizer* per_scale = requantizers.data();
  ForEachOutputElement(
      output, shape,
      [=](std::uint64_t, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
        const HwRequantizer& requantize = scale_count > 1 ? per_scale[c] : per_scale[0];
        return static_cast<int32_t>(
            requantize(input[idx], input_zero_point, output_zero_point, shift[idx], 32));
      });
}

template <typename T>
void Dequantize(float* output, const T* input, float scale, int zero_point, uint64_t count) {
  // Counted in a signed type to match the loop variable.
  const std::int64_t total = static_cast<std::int64_t>(count);
  const std::uint32_t zp = static_cast<std::uint32_t>(zero_point);
  NYRA_EXECUTE_PARALLEL_FOR_IF(total >= kParallelWalkThreshold)
  for (std::int64_t i = 0; i < total; ++i) {
    // A 32-bit difference, formed without signed overflow for any zero point.
    const auto centred = static_cast<std::int32_t>(static_cast<std::uint32_t>(input[i]) - zp);
    output[i] = static_cast<float>(centred) * scale;
  }
}

template void Dequantize<std::int8_t>(float*, const std::int8_t*, float, int, uint64_t);
template void Dequantize<std::uint8_t>(float*, const std::uint8_t*, float, int, uint64_t);

// ---- Reference convolution ----

template <typename T>
void QuantizedConv2d(int32_t* output, const T* input, const int8_t* weight,
                     const ir::Shape& input_shape, const ir::Shape& weight_shape,
                     const ir::Shape& output_shape, const ir::Dilations& dilations,
                     const ir::Padding& padding, const ir::Strides& strides, int groups,
                     int input_zero_point, int weight_zero_point) {
  // Convolution over batch, channel, height, width data that writes raw 32-bit sums; scaling them
  // down is left to a requantisation step. Weights are laid out as output channel, input channel
  // within the group, kernel row, kernel column.
  const auto in_dims = GetShapeDim(input_shape);
  const auto weight_dims = GetShapeDim(weight_shape);
  const auto out_dims = GetShapeDim(output_shape);
  const std::int64_t in_c = std::get<1>(in_dims);
  const std::int64_t in_h = std::get<2>(in_dims);
  const std::int64_t in_w = std::get<3>(in_dims);
  const std::int64_t per_group = std::get<1>(weight_dims);
  const std::int64_t kernel_h = std::get<2>(weight_dims);
  const std::int64_t kernel_w = std::get<3>(weight_dims);
  const std::int64_t batches = std::get<0>(out_dims);
  const std::int64_t out_h = std::get<2>(out_dims);
  const std::int64_t out_w = std::get<3>(out_dims);
  // Has to precede the division by the group count below. These early returns leave `output`
  // unwritten.
  if (batches == 0 || groups == 0) return;
  const std::int64_t groups64 = groups;
  // Output planes are later addressed as (n * groups + g) * per_group_out + j, which matches the
  // output shape only when its channel count is a multiple of `groups`.
  const std::int64_t per_group_out = std::get<1>(out_dims) / groups64;
  if (batches < 0 || groups64 < 0 || per_group_out <= 0 || out_h <= 0 || out_w <= 0) return;
  const std::int64_t plane_size = out_h * out_w;
  // Number of weights in one filter. With an empty kernel it is 0 and each output position
  // receives an empty sum, 0.
  const std::int64_t taps = std::max<std::int64_t>(per_group * kernel_h * kernel_w, 0);
  const std::uint32_t izp = static_cast<std::uint32_t>(input_zero_point);

  // Every product and sum is formed modulo 2^32 (unsigned), which is what the wrapping signed
  // accumulator gives, in whatever order the terms are added. Each output position gathers its
  // window once as centred inputs (0 for taps outside the input, which add nothing), and every
  // filter of the group is a dot product with it.
  const std::int64_t filters = groups64 * per_group_out;
  // Removing the weight zero point once here saves doing it for each output position. The order of
  // `weight` is kept, and the window below is filled in that same order.
  std::vector<std::uint32_t> centred_weights(static_cast<std::size_t>(filters * taps));
  for (std::int64_t k = 0; k < filters * taps; ++k) {
    centred_weights[static_cast<std::size_t>(k)] =
        static_cast<std::uint32_t>(std::int64_t{weight[k]} - std::int64_t{weight_zero_point});
  }
  const std::uint32_t* wc = centred_weights.data();

  // A unit of work is one output row of one group in one batch. It writes that row in each of the
  // group's output planes and nothing else, so no two threads touch the same element.
  const std::int64_t rows = batches * groups64 * out_h;
  // The product is the total of multiply-adds. An 8 x 8 output with 576 taps and 32 filters makes
  // 1179648, above 2^20, and runs in parallel; with 28 filters it is 1032192 and stays on one
  // thread.
  const bool parallel = rows > 1 && rows * out_w * taps * per_group_out >= kParallelMacThreshold;
#pragma omp parallel if (parallel) num_threads(threads::BarrierTeam())
  {
    // Declared inside the parallel region so that each thread has its own buffer, allocated once
    // and reused for all its rows.
    std::vector<std::uint32_t> windows(static_cast<std::size_t>(out_w * taps));
#pragma omp for schedule(static)
    for (std::int64_t row = 0; row < rows; ++row) {
      // Unpacks the row number with the output row running fastest, then the group, then the
      // batch. With out_h = 4 and 2 groups, row 13 is output row 1 of group 1 in batch 1.
      const std::int64_t oh = row % out_h;
      const std::int64_t g = (row / out_h) % groups64;
      const std::int64_t n = row / (out_h * groups64);
      // First input plane of this group in this batch; `per_group` planes follow from here.
      const T* x = input + (n * in_c + g * per_group) * in_h * in_w;
      for (std::int64_t ow = 0; ow < out_w; ++ow) {
        std::uint32_t* window = windows.data() + ow * taps;
        for (std::int64_t i = 0; i < per_group; ++i) {
          for (std::int64_t kh = 0; kh < kernel_h; ++kh) {
            const std::int64_t ih = oh * strides.h - padding.t + kh * dilations.h;
            // The slot order, input channel then kernel row then kernel column, must equal the
            // weight order, since the dot product pairs both by one flat index.
            std::uint32_t* tap = window + (i * kernel_h + kh) * kernel_w;
            if (ih < 0 || ih >= in_h) {
              // The zeros have to be written, not assumed: the buffer still holds the previous
              // row's window. A centred 0 makes padding count as the input zero point.
              std::fill(tap, tap + kernel_w, 0u);
              continue;
            }
            const T* source_row = x + (i * in_h + ih) * in_w;
            for (std::int64_t kw = 0; kw < kernel_w; ++kw) {
              // With stride 2, padding 1 and dilation 1, output column 0 reads input columns -1, 0
              // and 1 for a kernel of 3, and the first of them becomes 0.
              const std::int64_t iw = ow * strides.w - padding.l + kw * dilations.w;
              tap[kw] = iw < 0 || iw >= in_w
                            ? 0u
                            : static_cast<std::uint32_t>(std::int32_t{source_row[iw]}) - izp;
            }
          }
        }
      }
      // The windows of the whole row are gathered by now and serve each filter of the group, so
      // the input is not read again.
      for (std::int64_t j = 0; j < per_group_out; ++j) {
        const std::uint32_t* filter = wc + (g * per_group_out + j) * taps;
        std::int32_t* out =
            output + ((n * groups64 + g) * per_group_out + j) * plane_size + oh * out_w;
        for (std::int64_t ow = 0; ow < out_w; ++ow) {
          const std::uint32_t* window = windows.data() + ow * taps;
          std::uint32_t acc = 0;
          // A negative factor is held as its 32-bit pattern: -3 is 4294967293, times 5 wraps to
          // 4294967281, and the conversion on the next line reads that as -15.
          for (std::int64_t k = 0; k < taps; ++k) acc += window[k] * filter[k];
          out[ow] = static_cast<std::int32_t>(acc);
        }
      }
    }
  }
}

template void QuantizedConv2d<std::int8_t>(int32_t*, const std::int8_t*, const int8_t*,
                                           const ir::Shape&, const ir::Shape&, const ir::Shape&,
                                           const ir::Dilations&, const ir::Padding&,
                                           const ir::Strides&, int, int, int);
template void QuantizedConv2d<std::uint8_t>(int32_t*, const std::uint8_t*, const int8_t*,
                                            const ir::Shape&, const ir::Shape&, const ir::Shape&,
                                            const ir::Dilations&, const ir::Padding&,
                                            const ir::Strides&, int, int, int);

// Transposed convolution without zero points: each input element is multiplied by each kernel
// weight and added at the output position it spreads to. The weights' first extent is the output
// channel and the second the input channel within the group. The output buffer itself serves as
// the accumulator.
void QuantizedTransConv2d(int32_t* output, const int8_t* input, const int8_t* weight,
                          const ir::Shape& input_shape, const ir::Shape& weight_shape,
                          const ir::Shape& output_shape, const ir::Dilations& dilations,
                          const ir::Padding& padding, const ir::Strides& strides, int groups) {
  const auto in_dims = GetShapeDim(input_shape);
  const auto weight_dims = GetShapeDim(weight_shape);
  const auto out_dims = GetShapeDim(output_shape);
  const std::int64_t in_c = std::get<1>(in_dims);
  const std::int64_t in_h = std::get<2>(in_dims);
  const std::int64_t in_w = std::get<3>(in_dims);
  const std::int64_t per_group = std::get<1>(weight_dims);
  const std::int64_t kernel_h = std::get<2>(weight_dims);
  const std::int64_t kernel_w = std::get<3>(weight_dims);
  const std::int64_t batches = std::get<0>(out_dims);
  const std::int64_t out_c = std::get<1>(out_dims);
  const std::int64_t out_h = std::get<2>(out_dims);
  const std::int64_t out_w = std::get<3>(out_dims);
  // Each factor is held at 0 separately; two negative extents would otherwise multiply to a
  // positive size.
  const std::int64_t plane_size =
      std::max<std::int64_t>(out_h, 0) * std::max<std::int64_t>(out_w, 0);
  const std::int64_t out_planes =
      std::max<std::int64_t>(batches, 0) * std::max<std::int64_t>(out_c, 0);
  // The unsigned type of the same width may access int32 storage, and it lets the additions wrap
  // without signed overflow.
  auto* acc_all = reinterpret_cast<std::uint32_t*>(output);
  // Needed because the loops only add, and because positions no input reaches must read 0. It
  // comes before the early return, so degenerate group counts also leave zeros.
  std::fill(acc_all, acc_all + out_planes * plane_size, 0u);
  if (batches <= 0 || groups <= 0 || plane_size == 0) return;
  const std::int64_t per_group_out = out_c / groups;
  // With fewer output channels than groups, `per_group_out` and this count are 0, the loop body
  // does not run and its divisions by `per_group_out` are never reached.
  const std::int64_t planes = batches * groups * per_group_out;
  const std::int64_t groups64 = groups;

  const bool parallel = planes > 1 && planes * per_group * in_h * in_w * kernel_h * kernel_w >=
                                          kParallelWalkThreshold;
  // The work is split by output plane, not by input: different inputs add to the same output
  // position, but each plane belongs to a single iteration.
  NYRA_EXECUTE_PARALLEL_FOR_IF(parallel)
  for (std::int64_t plane = 0; plane < planes; ++plane) {
    // Unpacks the plane number into batch, group and output channel. With 2 groups of 3 output
    // channels, plane 10 is batch 1, group 1, channel 1 * 3 + 1 = 4.
    const std::int64_t n = plane / (groups64 * per_group_out);
    const std::int64_t g = (plane / per_group_out) % groups64;
    const std::int64_t o = g * per_group_out + plane % per_group_out;
    std::uint32_t* acc = acc_all + (n * out_c + o) * plane_size;
    for (std::int64_t i = 0; i < per_group; ++i) {
      const int8_t* x = input + ((n * in_c + g * per_group + i) * in_h) * in_w;
      const int8_t* w = weight + (o * per_group + i) * kernel_h * kernel_w;
      for (std::int64_t kh = 0; kh < kernel_h; ++kh) {
        for (std::int64_t kw = 0; kw < kernel_w; ++kw) {
          const auto wv = static_cast<std::uint32_t>(std::int32_t{w[kh * kernel_w + kw]});
          // A zero weight adds nothing anywhere, so the pass over the input plane can be skipped.
          if (wv == 0) continue;
          for (std::int64_t ih = 0; ih < in_h; ++ih) {
            // The inverse of the convolution's mapping: the input index is scaled by the stride.
            // With stride 2, padding 1 and dilation 1, input row 3 and kernel row 0 land on output
            // row 5, while input row 0 lands on -1 and is cropped.
            const std::int64_t oh = ih * strides.h - padding.t + kh * dilations.h;
            if (oh < 0 || oh >= out_h) continue;
            for (std::int64_t iw = 0; iw < in_w; ++iw) {
              const std::int64_t ow = iw * strides.w - padding.l + kw * dilations.w;
              if (ow < 0 || ow >= out_w) continue;
              acc[oh * out_w + ow] +=
                  wv * static_cast<std::uint32_t>(std::int32_t{x[ih * in_w + iw]});
            }
          }
        }
      }
    }
  }
}

// ---- Addition and multiplication ----

namespace {

// lrintf in the default rounding mode (to nearest, ties to even), with magnitudes beyond 2^62
// held at 2^62 so that sums with a zero point stay exact; NaN gives 0.
std::int64_t RoundTiesToEven(float value) {
  // NaN has to be caught first, as neither limit test below would stop it from reaching llrint.
  if (std::isnan(value)) return 0;
  constexpr float kLimit = 0x1p62f;
  if (value >= kLimit) return std::int64_t{1} << 62;
  if (value <= -kLimit) return -(std::int64_t{1} << 62);
  return std::llrint(value);
}

template <typename T>
T SaturateTo(std::int64_t value) {
  return static_cast<T>(std::clamp<std::int64_t>(value, std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max()));
}

std::int64_t ClampToInt32(std::int64_t value) {
  return std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

// Keeps the value modulo 2^32, so that sums and products of these wrap like a 32-bit register.
std::uint32_t Low32(std::int64_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

// Brings each operand to the output scale and rounds it on its own before adding. Two centred
// values of 3 at ratio 0.5 are 1.5 each and round to 2 each, so with output zero point 10 the
// result is 14; rounding the real sum would give 13.
template <typename T>
void QuantizedAdd(T* output, const T* lhs, const T* rhs, float lhs_scale, int lhs_zero_point,
                  float rhs_scale, int rhs_zero_point, float output_scale, int output_zero_point,
                  const ir::Shape& shape) {
  const double lhs_ratio = static_cast<double>(lhs_scale) / static_cast<double>(output_scale);
  const double rhs_ratio = static_cast<double>(rhs_scale) / static_cast<double>(output_scale);
  const std::int64_t lzp = lhs_zero_point;
  const std::int64_t rzp = rhs_zero_point;
  const std::int64_t ozp = output_zero_point;
  ForEachOutputElement(
      output, shape,
      [=](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t idx) {
        const auto term = [&](std::int64_t centred, double ratio) {
          const float product = static_cast<float>(static_cast<double>(centred) * ratio);
          // Each term carries the output zero point and is clamped to 32 bits with it included, so
          // the sum below takes one zero point off again.
          return ClampToInt32(RoundTiesToEven(product) + ozp);
        };
        const std::int64_t a = term(std::int64_t{lhs[idx]} - lzp, lhs_ratio);
        const std::int64_t b = term(std::int64_t{rhs[idx]} - rzp, rhs_ratio);
        const auto sum = static_cast<std::int32_t>(Low32(a) + Low32(b) - Low32(ozp));
        return SaturateTo<T>(sum);
      });
}

// Multiplies the centred integers exactly modulo 2^32 and applies a single rescaling, so there is
// one rounding per element, unlike the two in QuantizedAdd.
template <typename T>
void QuantizedMul(T* output, const T* lhs, const T* rhs, float lhs_scale, int lhs_zero_point,
                  float rhs_scale, int rhs_zero_point, float output_scale, int output_zero_point,
                  const ir::Shape& shape) {
  // The two scales are multiplied in float and only the division is done in double. Widening them
  // earlier would alter the multiplier's last bits and with them some ties.
  const float scale_product = lhs_scale * rhs_scale;
  const double multiplier = static_cast<double>(scale_product) / static_cast<double>(output_scale);
  const std::int64_t lzp = lhs_zero_point;
  const std::int64_t rzp = rhs_zero_point;
  const std::int64_t ozp = output_zero_point;
  ForEachOutputElement(
      output, shape,
      [=](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t idx) {
        const auto p = static_cast<std::int32_t>(Low32(std::int64_t{lhs[idx]} - lzp) *
                                                 Low32(std::int64_t{rhs[idx]} - rzp));
        const float product = static_cast<float>(static_cast<double>(p) * multiplier);
        // The rounded value is at most 2^62 in magnitude, so adding a 32-bit zero point cannot
        // overflow. For p = 12 and multiplier 0.125, 1.5 rounds to 2 before the zero point is
        // added.
        return SaturateTo<T>(ozp + RoundTiesToEven(product));
      });
}

template void QuantizedAdd<std::int8_t>(std::int8_t*, const std::int8_t*, const std::int8_t*, float,
                                        int, float, int, float, int, const ir::Shape&);
template void QuantizedAdd<std::uint8_t>(std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                                         float, int, float, int, float, int, const ir::Shape&);
template void QuantizedMul<std::int8_t>(std::int8_t*, const std::int8_t*, const std::int8_t*, float,
                                        int, float, int, float, int, const ir::Shape&);
template void QuantizedMul<std::uint8_t>(std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                                         float, int, float, int, float, int, const ir::Shape&);

// ---- Upsampling ----

namespace {

enum class ResampleMethod { kNearest, kLinear };

ResampleMethod ParseResampleMethod(const std::string& method) {
  if (method == "nearest_neighbor") return ResampleMethod::kNearest;
  if (method == "bilinear" || method == "linear") return ResampleMethod::kLinear;
  // Upsampling parses the name before it writes any output, so an unknown one leaves the buffer as
  // it was.
  throw std::runtime_error("Unknown upsampling method: " + method);
}

// The two source neighbours of one output row or column and the weight of the upper one, a
// fraction of about multiplier * 2^(shift - 15).
struct param_rec {
  int64_t lower = 0;
  int64_t upper = 0;
  int32_t multiplier = 0;
  int8_t shift = 0;
};

// Precomputes one record per output row or column; `scale` is the input distance per output step.
// With half_pixel and scale 0.5, output 1 maps to 1.5 * 0.5 - 0.5 = 0.25: neighbours 0 and 1,
// multiplier 8192, shift 0. Any other `coord_mode` uses i * scale.
std::vector<param_rec> BuildRecords(std::int64_t out_len, std::int64_t in_len, float scale,
                                    const std::string& coord_mode, ResampleMethod method) {
  std::vector<param_rec> records(static_cast<std::size_t>(std::max<std::int64_t>(out_len, 0)));
  if (records.empty()) return records;
  // An empty input axis would give the clamps below an upper bound of -1, under their lower bound
  // of 0.
  CHECK_GE(in_len, 1) << "resampling an empty axis";
  const bool half_pixel = coord_mode == "half_pixel";
  for (std::int64_t i = 0; i < out_len; ++i) {
    const float src =
        half_pixel
            ? static_cast<float>((static_cast<double>(i) + 0.5) * static_cast<double>(scale) - 0.5)
            : static_cast<float>(i) * scale;
    const auto lower = static_cast<std::int32_t>(std::floor(src));
    const auto upper = static_cast<std::int32_t>(std::ceil(src));
    // Taken from the neighbour before clamping. For half_pixel and scale 0.5, output 0 maps to
    // -0.25 with neighbours -1 and 0 and offset 0.75; both neighbours then clamp to 0, so the
    // weight no longer matters and the edge value repeats.
    const float offset = src - static_cast<float>(lower);
    // A fraction of exactly one half takes the lower neighbour.
    const double fraction =
        method == ResampleMethod::kNearest ? (offset > 0.5f ? 1.0 : 0.0) : double{offset};
    const auto [multiplier, shift] = ScaleWeightMultiplierShift(fraction);
    param_rec& r = records[static_cast<std::size_t>(i)];
    r.lower = std::clamp<std::int64_t>(lower, 0, in_len - 1);
    r.upper = std::clamp<std::int64_t>(upper, 0, in_len - 1);
    r.multiplier = multiplier;
    r.shift = shift;
  }
  return records;
}

// a + (weight of `r`) * (b - a), the product rounded with ties upwards by an arithmetic shift.
std::int64_t Interpolate(std::int64_t a, std::int64_t b, const param_rec& r) {
  // The weights built above lie between 0 and 1 and have shift 0 or 1, so this is 15 or 14.
  const int total_right_shift = 15 - r.shift;
  CHECK(total_right_shift > 0) << "fixed point right shift: " << total_right_shift;
  const __int128 product = static_cast<__int128>(b - a) * r.multiplier;
  // The product stays far below 2^62 in magnitude, so a wider shift rounds it to 0.
  if (total_right_shift > 126) return a;
  const __int128 half = static_cast<__int128>(1) << (total_right_shift - 1);
  // With a = 10, b = 13 and multiplier 8192 at shift 0, the product 24576 plus 16384 shifts down
  // to 1 and the result is 11. A difference of -2 at the same weight is a tie at -0.5 and rounds
  // up to 0.
  return a + static_cast<std::int64_t>((product + half) >> total_right_shift);
}

}  // namespace

// Interpolates the stored integers directly; the unnamed float and int parameters take no part.
// Nearest neighbour uses the same path with weights of exactly 0 or 1, which select one neighbour
// unchanged.
template <typename T>
void Upsampling(T* output, const T* input, float, int, const ir::Shape& input_shape,
                const ir::Shape& output_shape, float scale_h, float scale_w,
                const std::string& coord_mode, const std::string& method) {
  const auto in_dims = GetShapeDim(input_shape);
  CHECK_EQ(output_shape.rank, 4) << "Only 4 dim output supported";
  const std::int64_t in_c = std::get<1>(in_dims);
  const std::int64_t in_h = std::get<2>(in_dims);
  const std::int64_t in_w = std::get<3>(in_dims);
  const ResampleMethod kind = ParseResampleMethod(method);
  const std::vector<param_rec> rows =
      BuildRecords(output_shape.at(2), in_h, scale_h, coord_mode, kind);
  const std::vector<param_rec> columns =
      BuildRecords(output_shape.at(3), in_w, scale_w, coord_mode, kind);
  ForEachOutputElement(
      output, output_shape,
      [=](std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w, std::uint64_t) {
        const param_rec& r = rows[h];
        const param_rec& k = columns[w];
        const std::int64_t base =
            (static_cast<std::int64_t>(n) * in_c + static_cast<std::int64_t>(c)) * in_h;
        const T* row0 = input + (base + r.lower) * in_w;
        const T* row1 = input + (base + r.upper) * in_w;
        // Along the row first, then between the rows, with a rounding at each step, so the order
        // is part of the result. For rows (0, 0) and (0, 2), column weight 0.25 and row weight
        // 0.5, this order gives 1; columns first would give 0.
        const std::int64_t top = Interpolate(row0[k.lower], row0[k.upper], k);
        const std::int64_t bottom = Interpolate(row1[k.lower], row1[k.upper], k);
        return SaturateTo<T>(Interpolate(top, bottom, r));
      });
}

template void Upsampling<std::int8_t>(std::int8_t*, const std::int8_t*, float, int,
                                      const ir::Shape&, const ir::Shape&, float, float,
                                      const std::string&, const std::string&);
template void Upsampling<std::uint8_t>(std::uint8_t*, const std::uint8_t*, float, int,
                                       const ir::Shape&, const ir::Shape&, float, float,
                                       const std::string&, const std::string&);

// Each output entry is the dot product of a row of `a` and a row of `b`, both `a_w` long, so `b`
// holds its matrix with the summed dimension last. The output is oN matrices of a_h by b_h.
template <typename T>
void BatchMatMul(const T* a, const int8_t* b, int32_t* out, int iN, int wN, int oN, int a_h,
                 int a_w, int b_h) {
  // An operand has either one matrix per output matrix or a single one shared by all of them.
  CHECK(oN == iN || iN == 1);
  CHECK(oN == wN || wN == 1);
  if (oN < 1 || a_h < 1 || b_h < 1) return;
  // With no columns to sum over, the output is still written, as zeros.
  const int64_t k_count = std::max(a_w, 0);
  const int64_t rows = int64_t{oN} * a_h;
  // Each output row is its own exact sum, so the split over threads changes nothing.
  NYRA_EXECUTE_PARALLEL_FOR_IF(rows * b_h * k_count >= kParallelWalkThreshold)
  for (int64_t r = 0; r < rows; ++r) {
    // With a_h = 3, output row 7 is row 1 of matrix 2.
    const int64_t n = r / a_h;
    const int64_t i = r % a_h;
    // For a single shared matrix the batch offset drops out, so each batch reads the same rows;
    // `b_matrix` follows the same rule.
    const T* a_row = a + ((iN > 1 ? n * a_h : 0) + i) * k_count;
    const int8_t* b_matrix = b + (wN > 1 ? n * b_h * k_count : 0);
    int32_t* out_row = out + r * b_h;
    for (int64_t j = 0; j < b_h; ++j) {
      const int8_t* b_row = b_matrix + j * k_count;
      uint32_t sum = 0;
      for (int64_t k = 0; k < k_count; ++k) {
        // One product of an 8-bit pair always fits in an int32; only the running sum can exceed
        // it, and being unsigned it wraps.
        sum += static_cast<uint32_t>(static_cast<int32_t>(a_row[k]) * b_row[k]);
      }
      out_row[j] = static_cast<int32_t>(sum);
    }
  }
}

template void BatchMatMul<unsigned char>(const unsigned char*, const int8_t*, int32_t*, int, int,
                                         int, int, int, int);

}  // namespace nyra::execute::quantized_ops
