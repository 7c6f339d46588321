// The work description shared by the per-instruction-set forms of the generic activation store.
// Each form lives in its own translation unit, built for its instruction set, and reads only
// these plain structures, so nothing compiled for a wider instruction set is shared with the rest
// of the library.
#pragma once

#include <cstdint>

namespace nyra::execute::interpreter::act_kernel {

// One requantisation of a working value x to the signed 9-bit range, modulo 2^64 until the
// saturation: c = x - in_zp, then c + out_zp for equal scales, else the product
// (c << left) * significand shifted right by `right` with the bit below added, plus out_zp.
struct Step {
  std::int64_t significand = 0;  // sign-extended from 32 bits
  std::int64_t in_zp = 0;
  std::int64_t out_zp = 0;
  int left = 0;   // 0..63
  int right = 1;  // 1..63
  bool equal = false;
};

// The same requantisation of an input x known to lie in a 32-bit range where the scalar steps do
// not wrap, in 32-bit lanes: x is first held to [lo, hi] (outside it the result is saturated and
// equals that of the nearer bound), c = x - in_zp fits 32 bits; for equal scales the result is
// c + out_zp; else the exact 64-bit product c * significand, shifted left by `left`, plus
// `offset` (the rounding half and K * 2^right, which makes every sum non-negative) and shifted
// right by `right`, is g + K, and g + out_zp = that + `add`. Every sum modulo 2^32 is the true
// value, which fits 32 bits; last the saturation to the signed 9-bit range.
struct NarrowStep {
  std::int32_t lo = 0, hi = 0;
  std::int32_t in_zp = 0, out_zp = 0;
  std::int32_t significand = 0;
  int left = 0;   // 0..63
  int right = 1;  // 1..63
  std::uint64_t offset = 0;
  std::int32_t add = 0;
  bool equal = false;
};

// How the tail gates the working value before its last requantisation.
enum class Gate : std::uint8_t { kNone, kClip, kHardSwish };

// One plane of `count` elements: the accumulator plus bias (wrapping in 32 bits) through `into`;
// with a residual, the residual byte through `residual_step`, added before the tail (`before`)
// or after it; the tail: the gate (a clip to [0, upper] or the hard swish
// v * max(min(v + three, six), 0)), then `negative` for values at or below zero when `leaky`,
// else `positive`; last the clamp to the output type.
struct Plane {
  const std::int32_t* input = nullptr;
  std::int32_t bias = 0;
  Step into;
  const void* residual = nullptr;  // null: no residual
  bool residual_signed = false;    // int8, else uint8
  Step residual_step;
  bool before = false;
  Gate gate = Gate::kNone;
  std::int64_t upper = 0, three = 0, six = 0;
  bool leaky = false;
  Step negative, positive;
  void* output = nullptr;
  bool output_signed = false;  // int8, else uint8
  std::int64_t count = 0;
  // Whether every step has its 32-bit form below and the gate's bounds fit 32-bit lanes: the
  // vector forms then take 32-bit lanes.
  bool narrow = false;
  NarrowStep narrow_into, narrow_residual, narrow_negative, narrow_positive;
  std::int32_t upper32 = 0, three32 = 0, six32 = 0;
};

void StoreGeneric(const Plane& plane);
void StoreAvx2(const Plane& plane);
void StoreAvx512(const Plane& plane);

}  // namespace nyra::execute::interpreter::act_kernel
