// The conversion of one float to an 8-bit code and of a code back, shared by every mover
// between caller floats and device bytes. Sources that include it are built without fused
// multiply-add contraction, so each step rounds as written.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace nyra {

// The code of x: t = x * inv_scale + zero_point in single precision (two roundings), then
// t + 0.5 in double truncated toward zero. Saturating instead of wrapping: a value past the end
// of T's range gives that end rather than its low 8 bits, so a slightly too bright pixel does
// not turn black; NaN gives `zero_code`.
template <typename T>
inline T QuantizeToCode(float x, float inv_scale, float zero_point, T zero_code) {
  constexpr double kLo = std::numeric_limits<T>::min();
  constexpr double kHi = std::numeric_limits<T>::max();
  float t = x * inv_scale;
  t = t + zero_point;
  if (std::isnan(t)) return zero_code;
  const double d = static_cast<double>(t) + 0.5;
  // Truncation toward zero of d in (kLo, kHi) stays in range; at or past either end it gives
  // that end.
  if (d >= kHi) return static_cast<T>(kHi);
  if (d <= kLo) return static_cast<T>(kLo);
  return static_cast<T>(static_cast<std::int32_t>(d));
}

// A zero point as a code of T: the nearest end when it lies outside T's range.
template <typename T>
T SaturatedCode(std::int32_t value) {
  if (value < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  if (value > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

// The float of an unsigned code q: (q - zero_point) * scale in single precision.
inline float DequantizeCode(std::uint8_t q, float scale, std::int32_t zero_point) {
  const std::int32_t k = static_cast<std::int32_t>(q) - zero_point;
  return static_cast<float>(k) * scale;
}

// Element i of a caller's float buffer, and a store into one. The host hands its buffers in as
// untyped pointers, which need not be aligned for a float: the bytes are copied, never read
// through a float pointer.
inline float LoadCallerFloat(const void* buffer, std::uint64_t i) {
  float value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(buffer) + i * sizeof(float), sizeof(float));
  return value;
}

inline void StoreCallerFloat(void* buffer, std::uint64_t i, float value) {
  std::memcpy(static_cast<std::uint8_t*>(buffer) + i * sizeof(float), &value, sizeof(float));
}

}  // namespace nyra
