// Piece-wise linear activation tables: the IP's lookup table of straight-line segments with its
// bit-exact bf16 evaluation, and the built-in tables of the activations and of the mantissa
// parts of square root, exponential and reciprocal.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "brain_float/brain_float16_math.h"

namespace nyra::brain_float {

// A table of n segments: the segment index of x is x * scale + zero_point rounded toward
// -infinity and clamped to 0..n-1; the segment gives a * x + b. The interpreter, the bf16
// parameter packing and sqrt/exp/inv all read the same objects, so they agree bit for bit.
class PwLaBase {
 public:
  // One segment per (slope, offset) pair, evenly dividing [range_min, range_max).
  PwLaBase(float range_min, float range_max, const std::vector<std::pair<float, float>>& pairs);
  // bf16 patterns: scale, zero point, then slope and offset of each segment, taken unrounded.
  explicit PwLaBase(const std::vector<uint16_t>& raw_data);

  bf16 operator()(bf16 x) const;
  void ApplyAct(std::vector<bf16>& values) const;

  bf16 GetScale() const { return scale_; }
  bf16 GetZeroPoint() const { return zero_point_; }
  std::vector<bf16> GetAParams() const { return a_params_; }
  std::vector<bf16> GetBParams() const { return b_params_; }

 private:
  uint64_t segments_ = 0;
  bf16 scale_;
  bf16 zero_point_;
  std::vector<bf16> a_params_;
  std::vector<bf16> b_params_;
};

// x / (1 + e^-x) on [-8, 8].
class SiLuPwLa : public PwLaBase {
 public:
  SiLuPwLa();
};

// 1 / (1 + e^-x) on [-8, 8].
class SigmoidPwLa : public PwLaBase {
 public:
  SigmoidPwLa();
};

// x * min(max(x + 3, 0), 6) / 6 on [-4, 4].
class HSwishPwLa : public PwLaBase {
 public:
  HSwishPwLa();
};

// 0.5 * x * (1 + erf(x / sqrt(2))) on [-5, 5].
class GELUPwLa : public PwLaBase {
 public:
  GELUPwLa();
};

// 2^x on [-1, 1]: the fraction part of exp.
class Exp2PwLa : public PwLaBase {
 public:
  Exp2PwLa();
};

// sqrt(x) on [0, 1]: the mantissa part of sqrt (it reaches segments 32 to 63).
class SqrtPwLa : public PwLaBase {
 public:
  SqrtPwLa();
};

// 1 / x on [1, 2]: the mantissa part of inv.
class InvPwLa : public PwLaBase {
 public:
  InvPwLa();
};

// x for x >= 0, alpha * x below 0, on [-1, 1].
class PReLUPwLa : public PwLaBase {
 public:
  explicit PReLUPwLa(float alpha);
  static std::vector<std::pair<float, float>> GenPReLU(float alpha);
};

// x clamped to [min_val, max_val]; the range is widened by one segment on each side so that
// the end segments are the constants.
class HardTanhPwLa : public PwLaBase {
 public:
  HardTanhPwLa(float min_val, float max_val);
  static std::vector<std::pair<float, float>> GenHardTanh(float min_val, float max_val);
};

// (max_val - min_val) / (n - 2): the width of one of n segments of which n - 2 span the range.
float CalculateHTanhRangeExtend(float min_val, float max_val, uint64_t n);

}  // namespace nyra::brain_float
