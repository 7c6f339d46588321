// The pass-through and quantising data movers.
#include "io/nyra_data_mover.h"

#include <cstddef>

#include <glog/logging.h>

#include "base/user_error.h"
#include "io/code_conversion.h"

namespace nyra {

void* NyraInputDataMover::MoveInputData(void* src, std::uint64_t offset) {
  return static_cast<std::uint8_t*>(src) + offset;
}

std::optional<void*> NyraOutputDataMover::GetDataMoverPtr() { return std::nullopt; }

void NyraOutputDataMover::MoveOutputData(void*, std::uint64_t) {}

NyraQtzDataMoverBase::NyraQtzDataMoverBase(std::int64_t size,
                                           const std::vector<ir::QuantizationParameter>& q_param)
    : size_(size) {
  // This must come before front(), which is undefined on an empty vector.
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
  // The offset counts floats, so offset 3 starts at byte 12.
  const std::uint8_t* in = static_cast<const std::uint8_t*>(src) + offset * sizeof(float);
  T* out = buffer_.data();
  const float inv_scale = inv_scale_;
  const float zero_point = static_cast<float>(q_param_.zero_point);
  // Only the NaN result is clamped to T's range; the arithmetic uses the unclamped zero point.
  // With unsigned char and a zero point of 300, NaN gives 255.
  const T zero_code = SaturatedCode<T>(q_param_.zero_point);
  const std::size_t count = buffer_.size();
  // With N = 64, a count of 150 gives 2 blocks, leaving elements 128 to 149 to the loop after
  // them.
  const std::size_t blocks = count / N;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* block_in = in + b * N * sizeof(float);
    T* block_out = out + b * N;
    for (int i = 0; i < N; ++i) {
      // With scale 0.5 and zero point 10, x = 1.3 gives 2.6 + 10 = 12.6, then 13.1, so code 13.
      block_out[i] =
          QuantizeToCode<T>(LoadCallerFloat(block_in, i), inv_scale, zero_point, zero_code);
    }
  }
  for (std::size_t i = blocks * N; i < count; ++i) {
    out[i] = QuantizeToCode<T>(LoadCallerFloat(in, i), inv_scale, zero_point, zero_code);
  }
  return out;
}

// The template's bodies are in this source, so another T or N needs its own instantiation here to
// link.
template class NyraInputDataMoverQtz<unsigned char, 64>;
template class NyraInputDataMoverQtz<signed char, 64>;

NyraOutputDataMoverQtz::NyraOutputDataMoverQtz(
    std::int64_t size, const std::vector<ir::QuantizationParameter>& q_param)
    : NyraQtzDataMoverBase(size, q_param), buffer_(static_cast<std::size_t>(size > 0 ? size : 0)) {}

// The optional is engaged even for an empty buffer, which tells this mover apart from the
// pass-through one.
std::optional<void*> NyraOutputDataMoverQtz::GetDataMoverPtr() { return buffer_.data(); }

void NyraOutputDataMoverQtz::MoveOutputData(void* dst, std::uint64_t offset) {
  std::uint8_t* out = static_cast<std::uint8_t*>(dst) + offset * sizeof(float);
  const std::int32_t count = static_cast<std::int32_t>(size_);
  for (std::int32_t i = 0; i < count; ++i) {
    // With scale 0.5 and zero point 128, code 200 becomes 72 * 0.5 = 36.
    StoreCallerFloat(out, static_cast<std::uint64_t>(i),
                     DequantizeCode(buffer_[i], q_param_.scale, q_param_.zero_point));
  }
}

namespace {

ir::QuantizationParameter SingleParameter(const std::vector<ir::QuantizationParameter>& q_param,
                                          const char* message) {
  if (q_param.size() > 1) FailCheckValues("q_param.size() <= 1", q_param.size(), 1, message);
  // This identity parameter lets both constructors below read p without testing for an empty list.
  if (q_param.empty()) return {.scale = 1.0f, .zero_point = 0};
  return q_param.front();
}

}  // namespace

NyraInputQuantizer::NyraInputQuantizer(const std::vector<ir::QuantizationParameter>& q_param) {
  const ir::QuantizationParameter p = SingleParameter(q_param, "Only per tensor quant allowed");
  // SingleParameter has thrown on longer lists, so false here means the list was empty.
  enabled = q_param.size() == 1;
  scale = enabled ? 1.0f / p.scale : 1.0f;
  zero_point = p.zero_point;
}

NyraOutputDequantizer::NyraOutputDequantizer(
    const std::vector<ir::QuantizationParameter>& q_param) {
  const ir::QuantizationParameter p = SingleParameter(q_param, "Only per tensor dequant allowed");
  enabled = q_param.size() == 1;
  // Needs no enabled test, as an empty list already gave scale 1.
  scale = p.scale;
  zero_point = p.zero_point;
}

}  // namespace nyra
