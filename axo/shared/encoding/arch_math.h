// Integer helpers for field widths and image rounding. Header-only and free of any other
// dependency, so every IP generation's plug-in compiles the same definitions.
#pragma once

#include <bit>
#include <cstdint>

#include <glog/logging.h>

namespace nyra::axo {
inline namespace orvik2c {

// Bits needed to hold the values 0 .. v - 1: 0 for v = 0 and v = 1, 64 for a negative v.
constexpr int32_t Log2Ceil(int64_t v) {
  if (v < 0) return 64;
  if (v <= 1) return 0;
  return static_cast<int32_t>(std::bit_width(static_cast<uint64_t>(v - 1)));
}

// Log2Ceil(v), but at least 1: a field always has one bit.
constexpr int32_t Log2Up(int64_t v) {
  const int32_t bits = Log2Ceil(v);
  return bits < 1 ? 1 : bits;
}

// floor(log2 v) for v >= 1; -1 for v = 0.
constexpr int32_t Log2Floor(int64_t v) {
  const int32_t ceil = Log2Ceil(v);
  if (ceil < 63 && (int64_t{1} << ceil) == v) return ceil;
  return ceil - 1;
}

// v rounded up to a multiple of `step` with truncating division; callers pass a positive step.
inline int64_t RoundUpTo(int64_t v, int64_t step) {
  CHECK_GT(step, 0);
  const int64_t c = v + step - 1;
  return c - c % step;
}

}  // namespace orvik2c
}  // namespace nyra::axo
