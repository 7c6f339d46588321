// The accelerator's fixed-point requantisation and hard-swish arithmetic, written once on the
// host: the quantized interpreter and the parameter computation both call these functions, so
// their results agree with the chip bit for bit. Beside it, the tensor kernels that move data
// between the float domain and the integer domains and between two integer scales.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ir/tensor.h"

namespace nyra::execute::quantized_ops {

// A fixed-point multiplier (significand, exponent): the real number
// significand * 2^(exponent - (mul_depth - 1)). The zero ratio is (0, 0).
using FixedPointMultiplier = std::pair<int32_t, int8_t>;

// Splits `value` into a significand of `mul_depth` bits (sign included, 2..32) rounded with
// halves away from zero, and a power-of-two exponent. A significand that rounds up to
// 2^(mul_depth - 1) is halved and the exponent raised by one. Exponents outside the int8
// range and depths above 32 end the process through a CHECK.
FixedPointMultiplier GetFixedPointMultiplierShift(double value, int mul_depth);

// Requantises `value` from (input_scale, input_zero_point) to (output_scale,
// output_zero_point): multiplies by the fixed-point form of input_scale / output_scale (note the
// argument order: output scale first), applies `extra_shift` as an additional power of two,
// rounds halves towards plus infinity and saturates to a signed `output_bits`-bit range. Equal
// scales are a plain zero-point shift with saturation; the extra shift is then ignored.
int64_t HwRequantizeVal(int64_t value, int64_t input_zero_point, int64_t output_zero_point,
                        double output_scale, double input_scale, int mul_depth, int extra_shift,
                        int output_bits);

// Brings `value` into the signed `bits`-bit range by the smallest rounding right shift whose
// truncated quotient fits, and adds the shift to `*shift_counter`. In-range values come back
// unchanged and the counter untouched. The rounded result may lie one above the range; it is
// not clamped.
int64_t IntRenorm(int64_t value, int bits, int* shift_counter);

// The first-generation chip's integer hard swish: IntRenorm(value, 27) times
// max(min(value + three, six), 0), renormalised to 32 bits. `*shift_counter` grows by every bit
// dropped; the caller restores them as the extra shift of the following requantisation.
int64_t H_Swish(int64_t value, int three, int six, int* shift_counter);

// ---- Tensor kernels ----
//
// Three rounding rules meet here and are never interchanged: Quantize rounds halves away from
// zero, Requantize (float arithmetic) rounds to nearest with ties to even, HwRequantize uses the
// fixed-point rounding above (halves towards plus infinity).
//
// A scale list holds one value for the whole tensor or one per index of the axis it is indexed
// by; the kernels check that a list of several values covers that axis.

// output = round(x / s + zero_point) (single precision, halves away from zero), saturated to T
// (uint8, int8 or int32); a NaN quotient gives the zero point. The scale is chosen by the rank of
// `shape` (the data's shape) and `axis`: rank 4 with axis 1 per channel (extent 1), rank 4 with
// axis 0 per extent-0 index, rank 1 per element, rank 2 per column whatever the axis. Any other
// rank and axis is fatal.
template <typename T>
void Quantize(T* output, const float* input, const float* scales, int zero_point, int scale_count,
              int axis, const ir::Shape& shape);

// output = (x - input_zero_point) * (s / output_scale) in double, narrowed to float and rounded
// to nearest with ties to even, plus output_zero_point, saturated to Out; s is scales[c] of the
// element's channel when there are several. A NaN product gives the output zero point. Rank-4
// shapes only. Instances (In, Out): (int32, uint8), (int32, int8), (int32, int32),
// (uint8, int32), (int8, int8).
template <typename In, typename Out>
void Requantize(Out* output, const In* input, const float* scales, int input_zero_point,
                float output_scale, int output_zero_point, int scale_count, const ir::Shape& shape);

// output[idx] = HwRequantizeVal(input[idx], input_zero_point, output_zero_point, output_scale,
// s, mul_depth, extra_shifts[idx], 32) over the rank-4 `shape`, s being scales[c] of the
// element's channel when there are several. `extra_shifts` holds one entry per element.
void HwRequantize(int32_t* output, const int32_t* input, const double* scales, int input_zero_point,
                  double output_scale, int output_zero_point, int scale_count,
                  const ir::Shape& shape, int mul_depth, const std::vector<int32_t>& extra_shifts);

// output[i] = (float)(input[i] - zero_point) * scale for i below `count`, the difference in
// 32-bit integers and the product in single precision; T is int8 or uint8. Runs on several
// threads.
template <typename T>
void Dequantize(float* output, const T* input, float scale, int zero_point, uint64_t count);

}  // namespace nyra::execute::quantized_ops
