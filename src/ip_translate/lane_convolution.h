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

// Inputs are gathered in rows padded to a whole number of blocks, so that the loops over a
// row run in full vector blocks whatever the width.
constexpr size_t kRowBlock = 8;
inline size_t PaddedWidth(size_t width) { return (width + kRowBlock - 1) / kRowBlock * kRowBlock; }

// For every output channel oc below `outputs` and column n below `width`:
//   acc[oc][row + n] = (first ? 0 : acc[oc][row + n]) + Σ_{k < inputs} w[oc × w_stride + k] ×
//   x[k × PaddedWidth(width) + n]
// modulo 2^32, as the IP's accumulators wrap. Reduction modulo 2^32 commutes with sums and
// products, so the result equals the wrapped sum of the exact 64-bit products in any order.
// The weights are 8-bit values; the inputs are int16_t (exact products, four of them summed
// in 32 bits before wrapping) or uint32_t (the inputs' 32-bit patterns, wrapping products).
// `sum` is scratch of PaddedWidth(width) words. The caller has checked the rows against the
// accumulator's depth.
template <typename T>
void AccumulateRow(const int32_t* w, size_t w_stride, size_t inputs, const T* __restrict x,
                   size_t width, std::vector<std::vector<int32_t>>& acc, size_t row, size_t outputs,
                   bool first, uint32_t* __restrict sum) {
  static_assert(std::is_same_v<T, int16_t> || std::is_same_v<T, uint32_t>);
  const size_t padded = PaddedWidth(width);
  for (size_t oc = 0; oc < outputs; ++oc) {
    int32_t* out = acc[oc].data() + row;
    if (first) {
      std::fill(sum, sum + padded, 0u);
    } else {
      std::copy(out, out + width, sum);
      std::fill(sum + width, sum + padded, 0u);
    }
    const int32_t* weights = w + oc * w_stride;
    size_t k = 0;
    // Four inputs per pass over the row: one load and store of the sums for four products.
    for (; k + 4 <= inputs; k += 4) {
      const auto w0 = static_cast<T>(weights[k]), w1 = static_cast<T>(weights[k + 1]);
      const auto w2 = static_cast<T>(weights[k + 2]), w3 = static_cast<T>(weights[k + 3]);
      const T* x0 = x + k * padded;
      const T* x1 = x0 + padded;
      const T* x2 = x1 + padded;
      const T* x3 = x2 + padded;
      for (size_t b = 0; b < padded; b += kRowBlock) {
        for (size_t n = b; n < b + kRowBlock; ++n) {
          sum[n] += static_cast<uint32_t>(w0 * x0[n] + w1 * x1[n] + w2 * x2[n] + w3 * x3[n]);
        }
      }
    }
    for (; k < inputs; ++k) {
      const auto wk = static_cast<T>(weights[k]);
      const T* xk = x + k * padded;
      for (size_t n = 0; n < padded; ++n) sum[n] += static_cast<uint32_t>(wk * xk[n]);
    }
    std::transform(sum, sum + width, out, [](uint32_t v) { return static_cast<int32_t>(v); });
  }
}

}  // namespace nyra::sim
