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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Where input k of column n lies among the gathered inputs of a row of `padded` columns:
// 32-bit inputs one row per input, 16-bit inputs in pairs of rows interleaved column by column
// (inputs 2p and 2p + 1 of column n side by side), as the pairwise multiply-add reads them.
template <typename T>
size_t InputIndex(size_t k, size_t n, size_t padded) {
  if constexpr (std::is_same_v<T, int16_t>) {
    return ((k / 2) * padded + n) * 2 + k % 2;
  } else {
    return k * padded + n;
  }
}

// The entries of the gathered inputs of a row of `inputs` inputs: a whole number of pairs.
inline size_t InputEntries(size_t inputs, size_t padded) { return (inputs + 1) / 2 * 2 * padded; }

// Where one output row's inputs come from: `ow` output columns over an input tile of `ih` rows
// and `iw` columns, with the convolution's column stride, left padding and zero point.
struct RowGather {
  int64_t ow = 0;
  int64_t ih = 0;
  int64_t iw = 0;
  int64_t x_stride = 1;
  int64_t left_pad = 0;
  int32_t zero_point = 0;
  bool signed_input = false;
  size_t padded_width = 0;
};

// Puts lanes from..to of input row y, at columns ox × x_stride + kx − left_pad of every output
// column ox, at InputIndex(ic, ox) of x: the lane's byte (signed or not) inside the tile, the
// zero point outside it. `row_at(y)` is the offset of row y in every lane.
template <typename T, typename Lanes, typename RowAt>
void GatherRow(const RowGather& g, const Lanes& lanes, RowAt row_at, int64_t y, int64_t kx,
               size_t from, size_t to, T* x) {
  for (size_t ic = from; ic < to; ++ic) {
    const auto put = [&](int64_t ox, int32_t value) {
      x[InputIndex<T>(ic, static_cast<size_t>(ox), g.padded_width)] = static_cast<T>(value);
    };
    if (y < 0 || y >= g.ih || g.iw <= 0) {
      for (int64_t ox = 0; ox < g.ow; ++ox) put(ox, g.zero_point);
      continue;
    }
    const uint8_t* lane = lanes[ic].data() + row_at(y);
    for (int64_t ox = 0; ox < g.ow; ++ox) {
      const int64_t in_x = ox * g.x_stride + kx - g.left_pad;
      if (in_x < 0 || in_x >= g.iw) {
        put(ox, g.zero_point);
      } else {
        const uint8_t b = lane[in_x];
        put(ox, g.signed_input ? int32_t{static_cast<int8_t>(b)} : int32_t{b});
      }
    }
  }
}

// For every output channel oc below `outputs` and column n below `width`:
//   acc[oc][row + n] = (first ? 0 : acc[oc][row + n]) + Σ_{k < inputs} w[oc × w_stride + k] ×
//   x[InputIndex(k, n, PaddedWidth(width))]
// modulo 2^32, as the IP's accumulators wrap. Reduction modulo 2^32 commutes with sums and
// products, so the result equals the wrapped sum of the exact 64-bit products in any order.
// The weights are 8-bit values; the inputs are int16_t (exact products, a few of them summed
// in 32 bits before wrapping) or uint32_t (the inputs' 32-bit patterns, wrapping products).
// `sum` is scratch of PaddedWidth(width) words. The caller has checked the rows against the
// accumulator's depth.
template <typename T>
void AccumulateRow(const int32_t* w, size_t w_stride, size_t inputs, const T* __restrict x,
                   size_t width, std::vector<std::vector<int32_t>>& acc, size_t row, size_t outputs,
                   bool first, uint32_t* __restrict sum) {
  static_assert(std::is_same_v<T, int16_t> || std::is_same_v<T, uint32_t>);
  const size_t padded = PaddedWidth(width);
  const auto in = [&](size_t k, size_t n) { return x[InputIndex<T>(k, n, padded)]; };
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
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, int16_t>) {
      // Two pairs of inputs per pass over the row; each 32-bit lane of a pairwise multiply-add
      // takes the two products of one column, exact in 32 bits for 8-bit weights.
      const auto pair = [&](size_t j) {
        const auto high = j + 1 < inputs ? static_cast<uint16_t>(weights[j + 1]) : uint16_t{0};
        return _mm_set1_epi32(
            static_cast<int32_t>(static_cast<uint16_t>(weights[j]) | uint32_t{high} << 16));
      };
      for (; k + 2 < inputs; k += 4) {
        const __m128i w01 = pair(k), w23 = pair(k + 2);
        const int16_t* x01 = x + InputIndex<T>(k, 0, padded);
        const int16_t* x23 = x + InputIndex<T>(k + 2, 0, padded);
        for (size_t n = 0; n < padded; n += 4) {
          const auto* a = reinterpret_cast<const __m128i*>(x01 + 2 * n);
          const auto* b = reinterpret_cast<const __m128i*>(x23 + 2 * n);
          auto* s = reinterpret_cast<__m128i*>(sum + n);
          const __m128i products = _mm_add_epi32(_mm_madd_epi16(_mm_loadu_si128(a), w01),
                                                 _mm_madd_epi16(_mm_loadu_si128(b), w23));
          _mm_storeu_si128(s, _mm_add_epi32(_mm_loadu_si128(s), products));
        }
      }
      for (; k < inputs; k += 2) {
        const __m128i w01 = pair(k);
        const int16_t* x01 = x + InputIndex<T>(k, 0, padded);
        for (size_t n = 0; n < padded; n += 4) {
          const auto* a = reinterpret_cast<const __m128i*>(x01 + 2 * n);
          auto* s = reinterpret_cast<__m128i*>(sum + n);
          _mm_storeu_si128(
              s, _mm_add_epi32(_mm_loadu_si128(s), _mm_madd_epi16(_mm_loadu_si128(a), w01)));
        }
      }
    }
#endif
    // Four inputs per pass over the row: one load and store of the sums for four products.
    for (; k + 4 <= inputs; k += 4) {
      const auto w0 = static_cast<T>(weights[k]), w1 = static_cast<T>(weights[k + 1]);
      const auto w2 = static_cast<T>(weights[k + 2]), w3 = static_cast<T>(weights[k + 3]);
      for (size_t n = 0; n < padded; ++n) {
        sum[n] += static_cast<uint32_t>(w0 * in(k, n) + w1 * in(k + 1, n) + w2 * in(k + 2, n) +
                                        w3 * in(k + 3, n));
      }
    }
    for (; k < inputs; ++k) {
      const auto wk = static_cast<T>(weights[k]);
      for (size_t n = 0; n < padded; ++n) sum[n] += static_cast<uint32_t>(wk * in(k, n));
    }
    std::transform(sum, sum + width, out, [](uint32_t v) { return static_cast<int32_t>(v); });
  }
}

}  // namespace nyra::sim
