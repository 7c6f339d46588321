// The inner step the simulators' convolutions share: one kernel position applied to one
// output row. Inputs and accumulators are lane-major, one array per channel, as the simulators
// keep their memories, so that the loop over the row's columns runs over contiguous words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace nyra::sim {

// Whether every input of a convolution (a byte, or the zero point outside the tile) fits the
// 16-bit inputs of AccumulateRow, whose products of two 16-bit factors are exact in 32 bits.
inline bool NarrowInputs(int32_t zero_point) {
  return zero_point >= std::numeric_limits<int16_t>::min() &&
         zero_point <= std::numeric_limits<int16_t>::max();
}

// For every output channel oc below `outputs` and column n below `width`:
//   acc[oc][row + n] = (first ? 0 : acc[oc][row + n]) + Σ_{k < inputs} w[oc × w_stride + k] ×
//   x[k × width + n]
// modulo 2^32, as the IP's accumulators wrap. Reduction modulo 2^32 commutes with sums and
// products, so the result equals the wrapped sum of the exact 64-bit products in any order.
// The weights are 8-bit values; the inputs are int16_t (exact products, four of them summed
// in 32 bits before wrapping) or uint32_t (the inputs' 32-bit patterns, wrapping products).
// The caller has checked the rows against the accumulator's depth.
template <typename T>
void AccumulateRow(const int32_t* w, size_t w_stride, size_t inputs, const T* x, size_t width,
                   std::vector<std::vector<int32_t>>& acc, size_t row, size_t outputs, bool first) {
  static_assert(std::is_same_v<T, int16_t> || std::is_same_v<T, uint32_t>);
  for (size_t oc = 0; oc < outputs; ++oc) {
    uint32_t* __restrict out = reinterpret_cast<uint32_t*>(acc[oc].data() + row);
    if (first) std::fill(out, out + width, 0u);
    const int32_t* weights = w + oc * w_stride;
    size_t k = 0;
    // Four inputs per pass over the row: one load and store of the accumulators for four
    // products.
    for (; k + 4 <= inputs; k += 4) {
      const auto w0 = static_cast<T>(weights[k]), w1 = static_cast<T>(weights[k + 1]);
      const auto w2 = static_cast<T>(weights[k + 2]), w3 = static_cast<T>(weights[k + 3]);
      const T* __restrict x0 = x + k * width;
      const T* __restrict x1 = x0 + width;
      const T* __restrict x2 = x1 + width;
      const T* __restrict x3 = x2 + width;
      for (size_t n = 0; n < width; ++n) {
        out[n] += static_cast<uint32_t>(w0 * x0[n] + w1 * x1[n] + w2 * x2[n] + w3 * x3[n]);
      }
    }
    for (; k < inputs; ++k) {
      const auto wk = static_cast<T>(weights[k]);
      const T* __restrict xk = x + k * width;
      for (size_t n = 0; n < width; ++n) out[n] += static_cast<uint32_t>(wk * xk[n]);
    }
  }
}

}  // namespace nyra::sim
