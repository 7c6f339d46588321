// The pass-through and quantising data movers.
#include "io/nyra_data_mover.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include <glog/logging.h>

namespace nyra {
namespace {

// The code of one float. Saturating instead of wrapping: a value past the end of T's range gives
// that end rather than its low 8 bits, so a slightly too bright pixel does not turn black.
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

template <typename T>
T SaturatedCode(std::int32_t value) {
  if (value < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  if (value > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

}  // namespace

void* NyraInputDataMover::MoveInputData(void* src, std::uint64_t offset) {
  return static_cast<std::uint8_t*>(src) + offset;
}

std::optional<void*> NyraOutputDataMover::GetDataMoverPtr() { return std::nullopt; }

void NyraOutputDataMover::MoveOutputData(void*, std::uint64_t) {}

NyraQtzDataMoverBase::NyraQtzDataMoverBase(std::int64_t size,
                                           const std::vector<ir::QuantizationParameter>& q_param)
    : size_(size) {
  CHECK_EQ(q_param.size(), 1) << "Only per tensor quant/dequant allowed";
  q_param_ = q_param.front();
}

template <typename T, int N>
NyraInputDataMoverQtz<T, N>::NyraInputDataMoverQtz(
    std::int64_t size, const std::vector<ir::QuantizationParameter>& q_param)
    : NyraQtzDataMoverBase(size, q_param),
      inv_scale_(1.0f / q_param_.scale),
      buffer_(static_cast<std::size_t>(size > 0 ? size : 0)) {}

template <typename T, int N>
void* NyraInputDataMoverQtz<T, N>::MoveInputData(void* src, std::uint64_t offset) {
  const float* in = static_cast<const float*>(src) + offset;
  T* out = buffer_.data();
  const float inv_scale = inv_scale_;
  const float zero_point = static_cast<float>(q_param_.zero_point);
  const T zero_code = SaturatedCode<T>(q_param_.zero_point);
  const std::size_t count = buffer_.size();
  const std::size_t blocks = count / N;
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* block_in = in + b * N;
    T* block_out = out + b * N;
    for (int i = 0; i < N; ++i) {
      block_out[i] = QuantizeToCode<T>(block_in[i], inv_scale, zero_point, zero_code);
    }
  }
  for (std::size_t i = blocks * N; i < count; ++i) {
    out[i] = QuantizeToCode<T>(in[i], inv_scale, zero_point, zero_code);
  }
  return out;
}

template class NyraInputDataMoverQtz<unsigned char, 64>;
template class NyraInputDataMoverQtz<signed char, 64>;

NyraOutputDataMoverQtz::NyraOutputDataMoverQtz(
    std::int64_t size, const std::vector<ir::QuantizationParameter>& q_param)
    : NyraQtzDataMoverBase(size, q_param), buffer_(static_cast<std::size_t>(size > 0 ? size : 0)) {}

std::optional<void*> NyraOutputDataMoverQtz::GetDataMoverPtr() { return buffer_.data(); }

void NyraOutputDataMoverQtz::MoveOutputData(void* dst, std::uint64_t offset) {
  float* out = static_cast<float*>(dst) + offset;
  const std::int32_t count = static_cast<std::int32_t>(size_);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t k = static_cast<std::int32_t>(buffer_[i]) - q_param_.zero_point;
    out[i] = static_cast<float>(k) * q_param_.scale;
  }
}

}  // namespace nyra
