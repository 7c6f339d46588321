// The accelerator's fixed-point requantisation and hard-swish arithmetic, written once on the
// host: the quantized interpreter and the parameter computation both call these functions, so
// their results agree with the chip bit for bit.
#pragma once

#include <cstdint>
#include <utility>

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

}  // namespace nyra::execute::quantized_ops
