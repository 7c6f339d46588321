// Data movers between the caller's host buffers and the 8-bit data that devices, simulators and
// the quantised interpreter work on: one mover per input or output tensor. A tensor without a
// quantisation parameter passes its bytes through; a quantised one is quantised on the way in
// (float to 8-bit code) and dequantised on the way out (8-bit code to float).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ir/tensor.h"

namespace nyra {

// The input interface and, on its own, the pass-through input mover.
class NyraInputDataMover {
 public:
  // The bytes the consumer reads for the caller's buffer `src` at position `offset` (bytes for a
  // pass-through tensor, floats for a quantised one). The pass-through mover returns `src`
  // advanced by `offset` bytes and copies nothing.
  virtual void* MoveInputData(void* src, std::uint64_t offset);
  virtual ~NyraInputDataMover() = default;
};

// The output interface and, on its own, the pass-through output mover.
class NyraOutputDataMover {
 public:
  // Where the producer writes the output: a staging buffer, or none when it writes straight
  // into the caller's buffer (the pass-through mover).
  virtual std::optional<void*> GetDataMoverPtr();
  // Called once the producer has written: brings the staged bytes into the caller's buffer
  // `dst` at float position `offset`. The pass-through mover does nothing.
  virtual void MoveOutputData(void* dst, std::uint64_t offset);
  virtual ~NyraOutputDataMover() = default;
};

// What the quantising movers share: the element count and the tensor's one parameter.
class NyraQtzDataMoverBase {
 public:
  // `q_param` must hold exactly one parameter (per-tensor quantisation): fatal check otherwise.
  NyraQtzDataMoverBase(std::int64_t size, const std::vector<ir::QuantizationParameter>& q_param);
  virtual ~NyraQtzDataMoverBase() = default;

 protected:
  std::int64_t size_;
  ir::QuantizationParameter q_param_;
};

// Quantising input mover: the caller's floats become 8-bit codes of type T (unsigned char or
// signed char) in a staging buffer. The code of x is t = x * (1 / scale) + zero_point in single
// precision (two roundings, not fused), then t + 0.5 in double truncated toward zero; codes
// beyond T's range saturate to the nearest end and NaN gives the zero point. The main loop runs
// over whole blocks of N elements, the remainder one by one, with the same arithmetic.
template <typename T, int N>
class NyraInputDataMoverQtz : public NyraInputDataMover, private NyraQtzDataMoverBase {
 public:
  NyraInputDataMoverQtz(std::int64_t size, const std::vector<ir::QuantizationParameter>& q_param);

  // Quantises `size_` floats of `src` from float index `offset` into the staging buffer and
  // returns it (null for a count of 0). Each call rewrites the whole buffer.
  void* MoveInputData(void* src, std::uint64_t offset) override;

 private:
  float inv_scale_;
  std::vector<T> buffer_;
};

extern template class NyraInputDataMoverQtz<unsigned char, 64>;
extern template class NyraInputDataMoverQtz<signed char, 64>;

// Dequantising output mover for unsigned 8-bit outputs.
class NyraOutputDataMoverQtz : public NyraOutputDataMover, private NyraQtzDataMoverBase {
 public:
  NyraOutputDataMoverQtz(std::int64_t size, const std::vector<ir::QuantizationParameter>& q_param);

  // The staging buffer of `size_` bytes.
  std::optional<void*> GetDataMoverPtr() override;
  // Writes (q - zero_point) * scale for every staged byte q to `dst` from float index `offset`.
  void MoveOutputData(void* dst, std::uint64_t offset) override;

 private:
  std::vector<std::uint8_t> buffer_;
};

// How the IP executor turns one float input into device codes: `scale` is the reciprocal of the
// tensor's scale, so quantising multiplies. With no parameter the record is disabled (scale 1,
// zero point 0) and the caller's bytes pass unchanged; more than one throws std::runtime_error
// ("Only per tensor quant allowed").
struct NyraInputQuantizer {
  explicit NyraInputQuantizer(const std::vector<ir::QuantizationParameter>& q_param);

  float scale = 1.0f;
  std::int32_t zero_point = 0;
  bool enabled = false;
};

// How the IP executor turns one device output back into floats: `scale` is the tensor's scale.
// Disabled without a parameter; more than one throws ("Only per tensor dequant allowed").
struct NyraOutputDequantizer {
  explicit NyraOutputDequantizer(const std::vector<ir::QuantizationParameter>& q_param);

  float scale = 1.0f;
  std::int32_t zero_point = 0;
  bool enabled = false;
};

}  // namespace nyra
