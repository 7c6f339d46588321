// The accelerator's fixed-point requantisation and hard-swish arithmetic, written once on the
// host: the quantized interpreter and the parameter computation both call these functions, so
// their results agree with the chip bit for bit. Beside it, the tensor kernels that move data
// between the float domain and the integer domains and between two integer scales.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/tensor.h"

namespace nyra::execute::quantized_ops {

// A fixed-point multiplier (significand, exponent): the real number
// significand * 2^(exponent - (mul_depth - 1)). The zero ratio is (0, 0).
using FixedPointMultiplier = std::pair<int32_t, int8_t>;

// Splits `value` into a significand of `mul_depth` bits (sign included, 2..32) rounded with
// halves away from zero, and a power-of-two exponent. A significand that rounds up to
// 2^(mul_depth - 1) is halved and the exponent raised by one. An exponent outside the int8
// range throws std::runtime_error ("... is beyond the shift range"), a value that is NaN or
// infinite as well (FailNonFiniteRatio); a depth outside 2..63, or a significand beyond 32
// bits, fails a CHECK.
FixedPointMultiplier GetFixedPointMultiplierShift(double value, int mul_depth);

// A sampling weight of 0 .. 1 in the form of the activation unit's scale tables: a 16-bit
// significand and an exponent as GetFixedPointMultiplierShift gives them, but the unit takes
// no negative exponent, so a weight below one half keeps exponent 0 and the significand
// round(weight * 2^15), below 2^14.
FixedPointMultiplier ScaleWeightMultiplierShift(double weight);

// Throws std::runtime_error "Check failed: std::isfinite(value) " naming the scale ratio `value`.
[[noreturn]] void FailNonFiniteRatio(double value);

// Requantises `value` from (input_scale, input_zero_point) to (output_scale,
// output_zero_point): multiplies by the fixed-point form of input_scale / output_scale (note the
// argument order: output scale first), applies `extra_shift` as an additional power of two,
// rounds halves towards plus infinity and saturates to a signed `output_bits`-bit range. Equal
// scales are a plain zero-point shift with saturation; the extra shift is then ignored.
int64_t HwRequantizeVal(int64_t value, int64_t input_zero_point, int64_t output_zero_point,
                        double output_scale, double input_scale, int mul_depth, int extra_shift,
                        int output_bits);

// HwRequantizeVal for one pair of scales and one multiplier depth, the fixed-point multiplier
// worked out once: a call gives HwRequantizeVal(value, input_zero_point, output_zero_point,
// output_scale, input_scale, mul_depth, extra_shift, output_bits) bit for bit. A ratio without
// a fixed-point multiplier (not finite, or an exponent outside the int8 range) is refused here,
// as GetFixedPointMultiplierShift refuses it, so that the element loops of the kernels, which
// run on several threads and cannot pass an exception on, never meet it. Only a depth outside
// 2..32 is not prepared: its calls go to HwRequantizeVal itself, which fails at each element.
class HwRequantizer {
 public:
  HwRequantizer() = default;
  HwRequantizer(double output_scale, double input_scale, int mul_depth);

  int64_t operator()(int64_t value, int64_t input_zero_point, int64_t output_zero_point,
                     int extra_shift, int output_bits) const {
    if (mode_ == Mode::kDeferred) {
      return HwRequantizeVal(value, input_zero_point, output_zero_point, output_scale_,
                             input_scale_, mul_depth_, extra_shift, output_bits);
    }
    const int64_t centred = WrapSub(value, input_zero_point);
    if (mode_ == Mode::kEqual) return Saturate(WrapAdd(centred, output_zero_point), output_bits);
    int left_shift = left_shift_;
    int right_shift = right_shift_;
    if (extra_shift != 0) Shifts(exponent_ + extra_shift, &left_shift, &right_shift);
    const int64_t product = WrapMul(WrapShl(centred, left_shift), significand_);
    const int64_t rounded = (product >> right_shift) + ((product >> (right_shift - 1)) & 1);
    return Saturate(WrapAdd(rounded, output_zero_point), output_bits);
  }

  // The prepared form of a call without extra shift, for kernels that apply it to many values at
  // once: whether the scales are equal (a plain zero-point shift), else the significand and the
  // two shifts of the product. False for a ratio that is not prepared (its calls go to
  // HwRequantizeVal).
  bool Prepared(bool* equal, int32_t* significand, int* left_shift, int* right_shift) const {
    if (mode_ == Mode::kDeferred) return false;
    *equal = mode_ == Mode::kEqual;
    *significand = significand_;
    *left_shift = left_shift_;
    *right_shift = right_shift_;
    return true;
  }

 private:
  enum class Mode : uint8_t { kEqual, kScaled, kDeferred };

  static int64_t WrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  }
  static int64_t WrapSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
  }
  static int64_t WrapMul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
  }
  // A shift of 64 or more shifts by its value modulo 64, as HwRequantizeVal's does.
  static int64_t WrapShl(int64_t a, int shift) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) << (shift & 63));
  }
  // Saturation to a signed `bits`-bit range; a width outside 1..63 is refused as
  // HwRequantizeVal refuses it.
  static int64_t Saturate(int64_t value, int bits) {
    if (bits < 1 || bits > 63) FailWidth(bits);
    const int64_t lo = -(int64_t{1} << (bits - 1));
    const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
    return value < lo ? lo : (value > hi ? hi : value);
  }
  [[noreturn]] static void FailWidth(int bits);
  // The left and right shifts of a combined exponent, which the hardware keeps in a signed byte.
  void Shifts(int exponent, int* left_shift, int* right_shift) const {
    const int shift = static_cast<int8_t>(exponent);
    *left_shift = shift >= 0 ? shift : 0;
    *right_shift = std::min((shift > 0 ? 0 : -shift) + mul_depth_ - 1, 63);
  }

  Mode mode_ = Mode::kDeferred;
  int32_t significand_ = 0;
  int exponent_ = 0;
  int mul_depth_ = 0;
  int left_shift_ = 0;  // the shifts without extra shift
  int right_shift_ = 0;
  double output_scale_ = 0.0;
  double input_scale_ = 0.0;
};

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

// ---- Convolution, addition, multiplication and upsampling of quantized data ----
//
// Rank-4 operands are dense NCHW buffers read positionally (N, C, H, W); T is int8 or uint8.

// The reference integer convolution, applying both zero points: for every output position
// acc = sum of (w - weight_zero_point) * (x - input_zero_point) over the window taps inside the
// input (taps outside it add nothing, as an input padded with its zero point would), in wrapping
// 32-bit arithmetic. Weights are int8 OIHW with I input channels per group; the input channels of
// group g are g * I to g * I + I - 1. Output channel g * (Oc / groups) + j of batch n is written to
// the next output plane in (n, g, j) order. Nothing is written when the output's N or `groups` is
// 0. Every shape must be rank 4 (fatal check).
template <typename T>
void QuantizedConv2d(int32_t* output, const T* input, const int8_t* weight,
                     const ir::Shape& input_shape, const ir::Shape& weight_shape,
                     const ir::Shape& output_shape, const ir::Dilations& dilations,
                     const ir::Padding& padding, const ir::Strides& strides, int groups,
                     int input_zero_point, int weight_zero_point);

// The reference int8 transposed convolution (zero points not applied): every input element
// x[n][c][ih][iw] adds x * w[o][i][kh][kw] to output (n, o, ih * stride_h - t + kh * dilation_h,
// iw * stride_w - l + kw * dilation_w) where that lies inside the output, in wrapping 32-bit
// arithmetic; c = g * I + i for output channel o of group g = o / (Oc / groups). Weights are int8
// with extents (Oc, I, KH, KW). The output's extents are its shape's. Nothing is written but
// zeros when the output's N or `groups` is 0. Every shape must be rank 4 (fatal check).
void QuantizedTransConv2d(int32_t* output, const int8_t* input, const int8_t* weight,
                          const ir::Shape& input_shape, const ir::Shape& weight_shape,
                          const ir::Shape& output_shape, const ir::Dilations& dilations,
                          const ir::Padding& padding, const ir::Strides& strides, int groups);

// Element-wise sum over the rank-4 `shape`, both operands read at the same flat index:
// a = round((x - lzp) * (ls / os)) and b = round((y - rzp) * (rs / os)), each product formed in
// double, narrowed to float and rounded to nearest with ties to even; then
// (a + ozp) + (b + ozp) - ozp, each term clamped to int32 and the sum wrapping in 32 bits, is
// saturated to T. A NaN product contributes 0.
template <typename T>
void QuantizedAdd(T* output, const T* lhs, const T* rhs, float lhs_scale, int lhs_zero_point,
                  float rhs_scale, int rhs_zero_point, float output_scale, int output_zero_point,
                  const ir::Shape& shape);

// Element-wise product over the rank-4 `shape`: p = (x - lzp) * (y - rzp) in wrapping 32-bit
// arithmetic, m = (ls * rs in float) / os in double, q = round(float(p * m)) with ties to even,
// and ozp + q saturated to T. A NaN product gives ozp.
template <typename T>
void QuantizedMul(T* output, const T* lhs, const T* rhs, float lhs_scale, int lhs_zero_point,
                  float rhs_scale, int rhs_zero_point, float output_scale, int output_zero_point,
                  const ir::Shape& shape);

// Nearest-neighbour ("nearest_neighbor") or linear ("bilinear", "linear") resampling of the
// stored values, horizontally first, with interpolation weights in 16-bit fixed point (ties
// round upwards); results saturate to T. Source coordinates per output row and column are
// i * scale, or (i + 0.5) * scale - 0.5 for `coord_mode` "half_pixel", their neighbours clamped
// to the input. The scale and zero point play no part. Another method throws
// std::runtime_error "Unknown upsampling method: <method>" before anything is written.
template <typename T>
void Upsampling(T* output, const T* input, float input_scale, int input_zero_point,
                const ir::Shape& input_shape, const ir::Shape& output_shape, float scale_h,
                float scale_w, const std::string& coord_mode, const std::string& method);

// The exact 8-bit batched matrix product: out[n][i][j] = sum over k below a_w of
// a[n][i][k] * b[n][j][k], a unsigned (T) and b signed 8-bit, summed in wrapping 32-bit
// arithmetic without zero points. a advances by a_h * a_w per batch when iN > 1 and is reused
// when iN is 1; b advances by b_h * a_w when wN > 1. The output is [oN][a_h][b_h]; nothing is
// written when oN, a_h or b_h is below 1. Batch counts other than oN or 1 are fatal checks.
// Instance: unsigned char.
template <typename T>
void BatchMatMul(const T* a, const int8_t* b, int32_t* out, int iN, int wN, int oN, int a_h,
                 int a_w, int b_h);

}  // namespace nyra::execute::quantized_ops
