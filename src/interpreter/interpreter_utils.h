// Typed element kernels of the interpreter's operators: clamping, integer narrowing and widening,
// constant padding of height and width, copying into the interior of a padded buffer, and
// per-channel bias addition. Buffers are dense and row-major; rank-4 buffers are read
// positionally as (N, C, H, W).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <vector>

#include <glog/logging.h>

#include "interpreter/execute_util.h"
#include "ir/tensor.h"

namespace nyra::execute::interpreter {

// Truncation toward zero to int32 as the processor's conversion does it: values outside the
// int32 range and NaN give the most negative int32 (instead of undefined behaviour).
template <typename F>
requires std::is_floating_point_v<F>
inline std::int32_t TruncateToInt32(F value) {
  if (!(value > F(-2147483649.0) && value < F(2147483648.0))) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

// A float bound or pad value in element type T: floats are rounded to single precision, integer
// types take the int32 truncation and then, for 8-bit types, its low 8 bits.
template <typename T, typename F>
inline T ConvertScalar(F value) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(value);
  } else {
    return static_cast<T>(TruncateToInt32(value));
  }
}

// output[i] = max(min, min(input[i], max)). The upper bound applies first, so min > max gives min
// everywhere and a NaN float becomes min.
template <typename T>
void Clip(T* output, const T* input, std::uint64_t count, T min, T max) {
  CHECK(input);
  ForEachOutputElement(output, count,
                       [=](std::uint64_t i) { return std::max(min, std::min(input[i], max)); });
}

// output[i] = input[i] as two's-complement integers: widening extends, narrowing keeps the low
// bits (300 becomes 44 as uint8, -1 becomes 255).
template <typename In, typename Out>
void Cast(Out* output, const In* input, std::uint64_t count) {
  CHECK(input);
  ForEachOutputElement(output, count, [=](std::uint64_t i) { return static_cast<Out>(input[i]); });
}

// Height and width padding: the input (N, C, H_in, W_in) sits at row t and column l of the output
// and every other element is `pad_value` (ConvertScalar). N and C index the input directly; the
// output shape fixes how far the padding reaches, the bottom and right amounts are not read.
template <typename T>
void Pad(T* output, const T* input, const ir::Shape& in_shape, const ir::Shape& out_shape,
         const ir::Padding& padding, double pad_value) {
  CHECK(input && output);
  GetShapeDim(out_shape);
  const auto in_dims = GetShapeDim(in_shape);
  const std::int64_t in_c = std::get<1>(in_dims);
  const std::int64_t in_h = std::get<2>(in_dims);
  const std::int64_t in_w = std::get<3>(in_dims);
  const T pad = ConvertScalar<T>(pad_value);
  const std::int64_t t = padding.t;
  const std::int64_t l = padding.l;
  ForEachOutputElement(
      output, out_shape,
      [=](std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w, std::uint64_t) {
        const std::int64_t y = static_cast<std::int64_t>(h) - t;
        const std::int64_t x = static_cast<std::int64_t>(w) - l;
        if (y < 0 || y >= in_h || x < 0 || x >= in_w) return pad;
        const std::int64_t plane =
            static_cast<std::int64_t>(n) * in_c + static_cast<std::int64_t>(c);
        return input[(plane * in_h + y) * in_w + x];
      });
}

// Copies the input (N, C, H, W) into the interior of `padded_buf` of extents
// (N, C, H + t + b, W + l + r); the border is left as the caller filled it.
template <typename T>
void PadBuf(const T* in_data, T* padded_buf, const std::vector<int>& nchw_shape,
            const ir::Padding& padding) {
  CHECK_NOTNULL(in_data);
  CHECK_NOTNULL(padded_buf);
  CHECK_EQ(nchw_shape.size(), 4);
  const std::int64_t n_count = nchw_shape[0];
  const std::int64_t c_count = nchw_shape[1];
  const std::int64_t h = nchw_shape[2];
  const std::int64_t w = nchw_shape[3];
  if (n_count < 1 || c_count < 1) return;
  const std::int64_t hp = h + padding.t + padding.b;
  const std::int64_t wp = w + padding.l + padding.r;
  for (std::int64_t plane = 0; plane < n_count * c_count; ++plane) {
    for (std::int64_t y = padding.t; y < hp - padding.b; ++y) {
      const T* src = in_data + (plane * h + (y - padding.t)) * w;
      T* dst = padded_buf + (plane * hp + y) * wp;
      for (std::int64_t x = padding.l; x < wp - padding.r; ++x) dst[x] = src[x - padding.l];
    }
  }
}

// output[idx] = input[idx] + bias[c] over the rank-4 `shape`. The sum wraps in 32 bits and is
// then widened to Out (an int64 output sign-extends the wrapped sum).
template <typename In, typename Out>
void BiasAdd(Out* output, const In* input_ptr, const In* bias_ptr, const ir::Shape& shape) {
  CHECK(input_ptr && bias_ptr);
  ForEachOutputElement(
      output, shape,
      [=](std::uint64_t, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
        const std::uint32_t sum =
            static_cast<std::uint32_t>(input_ptr[idx]) + static_cast<std::uint32_t>(bias_ptr[c]);
        return static_cast<Out>(static_cast<std::int32_t>(sum));
      });
}

}  // namespace nyra::execute::interpreter
