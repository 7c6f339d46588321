// The inner step the simulators' convolutions share: one kernel position applied to one
// output row. Inputs and accumulators are lane-major, one array per channel, as the simulators
// keep their memories, so that the loop over the row's columns runs over contiguous words.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu_isa.h"
#include "ip_translate/pair_products.h"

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
  const auto zero = static_cast<T>(g.zero_point);
  // Output columns lo..hi - 1 read inside the row; the others read the zero point.
  int64_t lo = 0, hi = 0;
  if (y >= 0 && y < g.ih && g.iw > 0 && g.ow > 0 && g.x_stride > 0) {
    const int64_t first = g.left_pad - kx;  // lowest x_stride × ox that reads column 0
    lo = first <= 0 ? 0 : (first + g.x_stride - 1) / g.x_stride;
    const int64_t last = g.iw - 1 + g.left_pad - kx;
    hi = last < 0 ? 0 : std::min(g.ow, last / g.x_stride + 1);
    lo = std::min(lo, hi);
  } else if (y >= 0 && y < g.ih && g.iw > 0 && g.ow > 0) {
    // A zero or negative stride: every column is tested on its own.
    lo = hi = -1;
  }
  for (size_t ic = from; ic < to; ++ic) {
    T* out = x + InputIndex<T>(ic, 0, g.padded_width);
    // Consecutive columns of one input lie this far apart.
    constexpr size_t kStep = std::is_same_v<T, int16_t> ? 2 : 1;
    if (lo < 0) {
      const uint8_t* lane = lanes[ic].data() + row_at(y);
      for (int64_t ox = 0; ox < g.ow; ++ox) {
        const int64_t in_x = ox * g.x_stride + kx - g.left_pad;
        const bool inside = in_x >= 0 && in_x < g.iw;
        const uint8_t b = inside ? lane[in_x] : 0;
        out[static_cast<size_t>(ox) * kStep] =
            !inside ? zero
                    : static_cast<T>(g.signed_input ? int32_t{static_cast<int8_t>(b)} : int32_t{b});
      }
      continue;
    }
    for (int64_t ox = 0; ox < lo; ++ox) out[static_cast<size_t>(ox) * kStep] = zero;
    if (hi > lo) {
      const uint8_t* lane = lanes[ic].data() + row_at(y) + (lo * g.x_stride + kx - g.left_pad);
      T* dst = out + static_cast<size_t>(lo) * kStep;
      const size_t count = static_cast<size_t>(hi - lo);
      const size_t stride = static_cast<size_t>(g.x_stride);
      if (g.signed_input) {
        for (size_t n = 0; n < count; ++n) {
          dst[n * kStep] = static_cast<T>(static_cast<int8_t>(lane[n * stride]));
        }
      } else {
        for (size_t n = 0; n < count; ++n) dst[n * kStep] = static_cast<T>(lane[n * stride]);
      }
    }
    for (int64_t ox = std::max(hi, lo); ox < g.ow; ++ox)
      out[static_cast<size_t>(ox) * kStep] = zero;
  }
}

// Where a convolution kernel reads `count` input pair rows one after the other: from `first`,
// each `step` entries past the one before (0 where all of them read one row, the padding).
// Column n of a pair row lies at its start + 2n.
struct PairRun {
  const int16_t* first;
  ptrdiff_t step;
  size_t count;
};

namespace lane_internal {

// Columns n0..n0 + kColumns - 1 of the accumulator row `out` into `start`: 0 when `first`, and
// 0 past `width`.
template <size_t kColumns>
void LoadSums(const int32_t* out, size_t n0, size_t width, bool first, int32_t* start) {
  for (size_t n = 0; n < kColumns; ++n) start[n] = !first && n0 + n < width ? out[n0 + n] : 0;
}

template <size_t kColumns>
void StoreSums(const int32_t* sums, size_t n0, size_t width, int32_t* out) {
  for (size_t n = 0; n < kColumns && n0 + n < width; ++n) out[n0 + n] = sums[n];
}

#if defined(__x86_64__)
// The kernels below read the input pairs run after run (PairRun), pair p of the whole list
// meeting the weight pairs at pairs + p × stride: output o of the block at pairs[p × stride + o].

// kOutputs output channels by 8 columns in registers over every input pair, 4 columns a
// vector: one load of each input pair serves all the channels of the block. The sums stay in
// registers only when every loop over the channels is unrolled.
template <size_t kOutputs>
void PairBlockSse2(const int32_t* pairs, size_t stride, const PairRun* runs, size_t run_count,
                   size_t padded, size_t width, int32_t* const* out, bool first) {
  for (size_t n0 = 0; n0 < padded; n0 += 8) {
    const bool whole = n0 + 8 <= width;
    __m128i s[kOutputs][2];
#pragma GCC unroll 8
    for (size_t o = 0; o < kOutputs; ++o) {
      alignas(16) int32_t start[8];
      const int32_t* from = start;
      if (whole && !first) {
        from = out[o] + n0;
      } else {
        LoadSums<8>(out[o], n0, width, first, start);
      }
      s[o][0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      s[o][1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4));
    }
    const int32_t* w = pairs;
    for (size_t r = 0; r < run_count; ++r) {
      const int16_t* xp = runs[r].first + n0 * 2;
      const ptrdiff_t step = runs[r].step;
      for (size_t j = runs[r].count; j > 0; --j, xp += step, w += stride) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xp));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xp + 8));
#pragma GCC unroll 8
        for (size_t o = 0; o < kOutputs; ++o) {
          const __m128i wo = _mm_set1_epi32(w[o]);
          s[o][0] = _mm_add_epi32(s[o][0], _mm_madd_epi16(a0, wo));
          s[o][1] = _mm_add_epi32(s[o][1], _mm_madd_epi16(a1, wo));
        }
      }
    }
#pragma GCC unroll 8
    for (size_t o = 0; o < kOutputs; ++o) {
      alignas(16) int32_t sums[8];
      int32_t* to = whole ? out[o] + n0 : sums;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), s[o][0]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4), s[o][1]);
      if (!whole) StoreSums<8>(sums, n0, width, out[o]);
    }
  }
}

// The same with 8 columns a vector.
template <size_t kOutputs>
__attribute__((target("avx2"))) void PairBlockAvx2(const int32_t* pairs, size_t stride,
                                                   const PairRun* runs, size_t run_count,
                                                   size_t padded, size_t width, int32_t* const* out,
                                                   bool first) {
  for (size_t n0 = 0; n0 < padded; n0 += 8) {
    const bool whole = n0 + 8 <= width;
    // The columns of a cut block below `width`: masked loads read 0 past them, masked stores
    // leave the words past them alone.
    const __m256i cut = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(width - n0)),
                                           _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256i s[kOutputs];
#pragma GCC unroll 8
    for (size_t o = 0; o < kOutputs; ++o) {
      if (first) {
        s[o] = _mm256_setzero_si256();
      } else if (whole) {
        s[o] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out[o] + n0));
      } else {
        s[o] = _mm256_maskload_epi32(out[o] + n0, cut);
      }
    }
    const int32_t* w = pairs;
    for (size_t r = 0; r < run_count; ++r) {
      const int16_t* xp = runs[r].first + n0 * 2;
      const ptrdiff_t step = runs[r].step;
      for (size_t j = runs[r].count; j > 0; --j, xp += step, w += stride) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp));
#pragma GCC unroll 8
        for (size_t o = 0; o < kOutputs; ++o) {
          s[o] = _mm256_add_epi32(s[o], _mm256_madd_epi16(a, _mm256_set1_epi32(w[o])));
        }
      }
    }
#pragma GCC unroll 8
    for (size_t o = 0; o < kOutputs; ++o) {
      if (whole) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[o] + n0), s[o]);
      } else {
        _mm256_maskstore_epi32(out[o] + n0, cut, s[o]);
      }
    }
  }
}

// kOutputs output channels by kVectors × 16 columns in registers over every input pair, 16
// columns a vector, the columns past `width` masked off in every load and store (so that no
// word past the row's padding is read, and none past its width written). With kDot the
// products take the dot-product instruction (AddPairProducts).
template <size_t kOutputs, size_t kVectors, bool kDot>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void PairBlockAvx512(
    const int32_t* pairs, size_t stride, const PairRun* runs, size_t run_count, size_t width,
    int32_t* const* out, bool first) {
  constexpr size_t kColumns = 16 * kVectors;
  for (size_t n0 = 0; n0 < width; n0 += kColumns) {
    __mmask16 mask[kVectors];
#pragma GCC unroll 4
    for (size_t v = 0; v < kVectors; ++v) {
      const size_t from = n0 + 16 * v;
      const size_t left = from >= width ? 0 : width - from;
      mask[v] = left >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << left) - 1);
    }
    __m512i s[kOutputs][kVectors];
#pragma GCC unroll 16
    for (size_t o = 0; o < kOutputs; ++o) {
#pragma GCC unroll 4
      for (size_t v = 0; v < kVectors; ++v) {
        s[o][v] = first ? _mm512_setzero_si512()
                        : _mm512_maskz_loadu_epi32(mask[v], out[o] + n0 + 16 * v);
      }
    }
    const int32_t* w = pairs;
    for (size_t r = 0; r < run_count; ++r) {
      const int16_t* xp = runs[r].first + n0 * 2;
      const ptrdiff_t step = runs[r].step;
      for (size_t j = runs[r].count; j > 0; --j, xp += step, w += stride) {
        __m512i a[kVectors];
#pragma GCC unroll 4
        for (size_t v = 0; v < kVectors; ++v) {
          a[v] = _mm512_maskz_loadu_epi32(mask[v], xp + 32 * v);
        }
#pragma GCC unroll 16
        for (size_t o = 0; o < kOutputs; ++o) {
          const __m512i wo = _mm512_set1_epi32(w[o]);
#pragma GCC unroll 4
          for (size_t v = 0; v < kVectors; ++v) {
            s[o][v] = AddPairProducts<kDot>(s[o][v], a[v], wo);
          }
        }
      }
    }
#pragma GCC unroll 16
    for (size_t o = 0; o < kOutputs; ++o) {
#pragma GCC unroll 4
      for (size_t v = 0; v < kVectors; ++v) {
        _mm512_mask_storeu_epi32(out[o] + n0 + 16 * v, mask[v], s[o][v]);
      }
    }
  }
}

// Two output rows a and b of at most 8 columns each in the low and high halves of 16-column
// vectors: kOutputs output channels in registers over every input pair, so that each weight
// broadcast serves both rows. `runs_a` and `runs_b` are where the input pairs of each row lie,
// readable up to 8 columns, run for run of the same counts. Columns past `width`, and all of
// row b when `has_b` is false (runs_b then reads what runs_a reads), are masked off in every
// load and store. With kDot the products take the dot-product instruction.
template <size_t kOutputs, bool kDot>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void TwoRowBlockAvx512(
    const int32_t* pairs, size_t stride, const PairRun* runs_a, const PairRun* runs_b,
    size_t run_count, size_t width, bool has_b, int32_t* const* out_a, int32_t* const* out_b,
    bool first) {
  const auto mask_a = static_cast<__mmask16>((1u << width) - 1);
  const auto mask_b = has_b ? mask_a : __mmask16{0};
  __m512i s[kOutputs];
#pragma GCC unroll 16
  for (size_t o = 0; o < kOutputs; ++o) {
    // The low halves of the two rows' sums side by side.
    s[o] = first ? _mm512_setzero_si512()
                 : _mm512_mask_shuffle_i64x2(_mm512_setzero_si512(), 0xff,
                                             _mm512_maskz_loadu_epi32(mask_a, out_a[o]),
                                             _mm512_maskz_loadu_epi32(mask_b, out_b[o]), 0x44);
  }
  const int32_t* w = pairs;
  for (size_t r = 0; r < run_count; ++r) {
    const int16_t* xa = runs_a[r].first;
    const int16_t* xb = runs_b[r].first;
    const ptrdiff_t step_a = runs_a[r].step, step_b = runs_b[r].step;
    for (size_t j = runs_a[r].count; j > 0; --j, xa += step_a, xb += step_b, w += stride) {
      const __m512i a = _mm512_mask_shuffle_i64x2(_mm512_setzero_si512(), 0xff,
                                                  _mm512_maskz_loadu_epi32(0xff, xa),
                                                  _mm512_maskz_loadu_epi32(0xff, xb), 0x44);
#pragma GCC unroll 16
      for (size_t o = 0; o < kOutputs; ++o) {
        s[o] = AddPairProducts<kDot>(s[o], a, _mm512_set1_epi32(w[o]));
      }
    }
  }
#pragma GCC unroll 16
  for (size_t o = 0; o < kOutputs; ++o) {
    _mm512_mask_storeu_epi32(out_a[o], mask_a, s[o]);
    _mm512_mask_storeu_epi32(out_b[o], mask_b,
                             _mm512_mask_shuffle_i64x2(s[o], 0xff, s[o], s[o], 0xee));
  }
}

// Pixels n0..n0 + kColumns - 1 of one output row by up to 16 × kVectors output channels in
// registers, 16 channels a vector, over every input pair: the weight pairs of the channels are
// loaded as vectors and each input pair is broadcast, so that every lane of every vector holds
// an output whatever the row's width. The channels past `outputs` are masked off in every load.
// PixelSumsAvx512 leaves the sums in registers, s[v][n] holding channels 16v..16v + 15 of pixel
// n0 + n; PixelBlockAvx512 then writes them to each channel's words in the accumulator rows
// `out` (none for the channels past `outputs`), set when `first`, else added. kWhole blocks hold
// 16 × kVectors outputs and load their weights unmasked. With kDot the products take the
// dot-product instruction.
template <size_t kVectors, size_t kColumns, bool kDot, bool kWhole = false>
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline void PixelSumsAvx512(
    const int32_t* pairs, size_t stride, const PairRun* runs, size_t run_count, size_t n0,
    size_t outputs, __m512i (&s)[kVectors][kColumns]) {
  __mmask16 mask[kVectors];
#pragma GCC unroll 2
  for (size_t v = 0; v < kVectors; ++v) {
    const size_t left = outputs > 16 * v ? outputs - 16 * v : 0;
    mask[v] = left >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << left) - 1);
  }
#pragma GCC unroll 2
  for (size_t v = 0; v < kVectors; ++v) {
#pragma GCC unroll 16
    for (size_t n = 0; n < kColumns; ++n) s[v][n] = _mm512_setzero_si512();
  }
  const int32_t* w = pairs;
  for (size_t r = 0; r < run_count; ++r) {
    const int16_t* xp = runs[r].first + n0 * 2;
    const ptrdiff_t step = runs[r].step;
    for (size_t j = runs[r].count; j > 0; --j, xp += step, w += stride) {
      __m512i wv[kVectors];
#pragma GCC unroll 2
      for (size_t v = 0; v < kVectors; ++v) {
        wv[v] =
            kWhole ? _mm512_loadu_si512(w + 16 * v) : _mm512_maskz_loadu_epi32(mask[v], w + 16 * v);
      }
#pragma GCC unroll 16
      for (size_t n = 0; n < kColumns; ++n) {
        int32_t pair;
        std::memcpy(&pair, xp + 2 * n, sizeof pair);
        const __m512i in = _mm512_set1_epi32(pair);
#pragma GCC unroll 2
        for (size_t v = 0; v < kVectors; ++v) {
          s[v][n] = AddPairProducts<kDot>(s[v][n], wv[v], in);
        }
      }
    }
  }
}

template <size_t kVectors, size_t kColumns, bool kDot>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void PixelBlockAvx512(
    const int32_t* pairs, size_t stride, const PairRun* runs, size_t run_count, size_t n0,
    size_t outputs, int32_t* const* out, bool first) {
  __m512i s[kVectors][kColumns];
  PixelSumsAvx512<kVectors, kColumns, kDot>(pairs, stride, runs, run_count, n0, outputs, s);
  alignas(64) uint32_t sums[kVectors][kColumns][16];
#pragma GCC unroll 2
  for (size_t v = 0; v < kVectors; ++v) {
#pragma GCC unroll 16
    for (size_t n = 0; n < kColumns; ++n) _mm512_store_si512(sums[v][n], s[v][n]);
  }
  for (size_t v = 0; v < kVectors; ++v) {
    for (size_t k = 0; k < 16 && 16 * v + k < outputs; ++k) {
      int32_t* words = out[16 * v + k] + n0;
#pragma GCC unroll 16
      for (size_t n = 0; n < kColumns; ++n) {
        const uint32_t add = first ? 0u : static_cast<uint32_t>(words[n]);
        words[n] = static_cast<int32_t>(add + sums[v][n][k]);
      }
    }
  }
}

// PixelBlockAvx512 on AVX2: pixels n0..n0 + kColumns - 1 of one output row by up to
// 8 × kVectors output channels in registers, 8 channels a vector, the weight pairs of the
// channels loaded as vectors (masked past `outputs`, so that no word past the last pair row is
// read) and each input pair broadcast: one broadcast serves the kVectors × 8 channels, where the
// columns-in-lanes blocks broadcast every weight pair. The sums then go to each channel's words
// in the accumulator rows `out`, set when `first`, else added.
// kWhole blocks hold 8 × kVectors outputs, all of whose weights lie inside each pair row, and
// load them unmasked. PixelSumsAvx2 leaves the sums in registers, s[v][n] holding channels
// 8v..8v + 7 of pixel n0 + n; PixelBlockAvx2 writes them to the lanes.
template <size_t kVectors, size_t kColumns, bool kWhole>
__attribute__((target("avx2"), always_inline)) inline void PixelSumsAvx2(
    const int32_t* pairs, size_t stride, const PairRun* runs, size_t run_count, size_t n0,
    size_t outputs, __m256i (&s)[kVectors][kColumns]) {
  __m256i mask[kVectors];
#pragma GCC unroll 2
  for (size_t v = 0; v < kVectors; ++v) {
    const size_t left = outputs > 8 * v ? std::min<size_t>(outputs - 8 * v, 8) : 0;
    mask[v] = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left)),
                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
#pragma GCC unroll 2
  for (size_t v = 0; v < kVectors; ++v) {
#pragma GCC unroll 8
    for (size_t n = 0; n < kColumns; ++n) s[v][n] = _mm256_setzero_si256();
  }
  const int32_t* w = pairs;
  for (size_t r = 0; r < run_count; ++r) {
    const int16_t* xp = runs[r].first + n0 * 2;
    const ptrdiff_t step = runs[r].step;
#pragma GCC unroll 2
    for (size_t j = runs[r].count; j > 0; --j, xp += step, w += stride) {
      __m256i wv[kVectors];
#pragma GCC unroll 2
      for (size_t v = 0; v < kVectors; ++v) {
        wv[v] = kWhole ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * v))
                       : _mm256_maskload_epi32(w + 8 * v, mask[v]);
      }
#pragma GCC unroll 8
      for (size_t n = 0; n < kColumns; ++n) {
        int32_t pair;
        std::memcpy(&pair, xp + 2 * n, sizeof pair);
        const __m256i in = _mm256_set1_epi32(pair);
#pragma GCC unroll 2
        for (size_t v = 0; v < kVectors; ++v) {
          s[v][n] = _mm256_add_epi32(s[v][n], _mm256_madd_epi16(wv[v], in));
        }
      }
    }
  }
}

template <size_t kVectors, size_t kColumns, bool kWhole = false>
__attribute__((target("avx2"))) void PixelBlockAvx2(const int32_t* pairs, size_t stride,
                                                    const PairRun* runs, size_t run_count,
                                                    size_t n0, size_t outputs, int32_t* const* out,
                                                    bool first) {
  __m256i s[kVectors][kColumns];
  PixelSumsAvx2<kVectors, kColumns, kWhole>(pairs, stride, runs, run_count, n0, outputs, s);
  alignas(32) uint32_t sums[kVectors][kColumns][8];
#pragma GCC unroll 2
  for (size_t v = 0; v < kVectors; ++v) {
#pragma GCC unroll 8
    for (size_t n = 0; n < kColumns; ++n) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(sums[v][n]), s[v][n]);
    }
  }
  for (size_t v = 0; v < kVectors; ++v) {
    for (size_t k = 0; k < 8 && 8 * v + k < outputs; ++k) {
      int32_t* words = out[8 * v + k] + n0;
#pragma GCC unroll 8
      for (size_t n = 0; n < kColumns; ++n) {
        const uint32_t add = first ? 0u : static_cast<uint32_t>(words[n]);
        words[n] = static_cast<int32_t>(add + sums[v][n][k]);
      }
    }
  }
}

// The widest block of pixels PixelBlockAvx2 takes: 6 pixels by 2 vectors of channels keep 12
// sums, the 2 weight vectors and the broadcast input in the 16 registers.
constexpr size_t kPixelColumnsAvx2 = 6;

// The input pairs from which the AVX2 channels-in-lanes blocks are the faster ones (as measured
// on whole networks); below, the rows keep the columns in the lanes.
constexpr size_t kPixelPairsAvx2 = 8;

using PixelBlockFn = void (*)(const int32_t*, size_t, const PairRun*, size_t, size_t, size_t,
                              int32_t* const*, bool);

template <size_t kVectors, bool kWhole, size_t... kColumns>
constexpr std::array<PixelBlockFn, sizeof...(kColumns)> PixelBlocksAvx2(
    std::index_sequence<kColumns...>) {
  return {&PixelBlockAvx2<kVectors, kColumns + 1, kWhole>...};
}

// PixelRowAvx512 on AVX2: 16 channels at a time by blocks of at most kPixelColumnsAvx2 pixels.
inline void PixelRowAvx2(const int32_t* pairs, size_t stride, const PairRun* runs, size_t run_count,
                         size_t width, std::vector<std::vector<int32_t>>& acc, size_t acc_row,
                         size_t outputs, bool first) {
  using Columns = std::make_index_sequence<kPixelColumnsAvx2>;
  static constexpr auto kOne = PixelBlocksAvx2<1, false>(Columns());
  static constexpr auto kTwo = PixelBlocksAvx2<2, false>(Columns());
  static constexpr auto kWholeOne = PixelBlocksAvx2<1, true>(Columns());
  static constexpr auto kWholeTwo = PixelBlocksAvx2<2, true>(Columns());
  if (width == 0) return;
  const size_t blocks = (width + kPixelColumnsAvx2 - 1) / kPixelColumnsAvx2;
  const size_t narrow = width / blocks, wide = width % blocks;
  int32_t* out[16];
  for (size_t oc = 0; oc < outputs; oc += 16) {
    const size_t n = std::min<size_t>(16, outputs - oc);
    for (size_t o = 0; o < n; ++o) out[o] = acc[oc + o].data() + acc_row;
    const auto& table = n == 16 ? kWholeTwo : n > 8 ? kTwo : n == 8 ? kWholeOne : kOne;
    size_t n0 = 0;
    for (size_t b = 0; b < blocks; ++b) {
      const size_t columns = narrow + (b < wide ? 1 : 0);
      table[columns - 1](pairs + oc, stride, runs, run_count, n0, n, out, first);
      n0 += columns;
    }
  }
}

// PixelBlockAvx2 of 16 whole channels whose sums stay pixel by pixel: channel o of pixel
// n0 + n at sums[(n0 + n) × pitch + o], set when `first`, else added, a vector at a time.
template <size_t kColumns>
__attribute__((target("avx2"))) void PixelMajorBlockAvx2(const int32_t* pairs, size_t stride,
                                                         const PairRun* runs, size_t run_count,
                                                         size_t n0, int32_t* sums, size_t pitch,
                                                         bool first) {
  __m256i s[2][kColumns];
  PixelSumsAvx2<2, kColumns, true>(pairs, stride, runs, run_count, n0, 16, s);
#pragma GCC unroll 8
  for (size_t n = 0; n < kColumns; ++n) {
#pragma GCC unroll 2
    for (size_t v = 0; v < 2; ++v) {
      auto* at = reinterpret_cast<__m256i*>(sums + (n0 + n) * pitch + 8 * v);
      _mm256_storeu_si256(at, first ? s[v][n] : _mm256_add_epi32(_mm256_loadu_si256(at), s[v][n]));
    }
  }
}

using PixelMajorBlockFn = void (*)(const int32_t*, size_t, const PairRun*, size_t, size_t, int32_t*,
                                   size_t, bool);

template <size_t... kColumns>
constexpr std::array<PixelMajorBlockFn, sizeof...(kColumns)> PixelMajorBlocksAvx2(
    std::index_sequence<kColumns...>) {
  return {&PixelMajorBlockAvx2<kColumns + 1>...};
}

// The blocks of one row into pixel-major sums, kChannels channels at a time by blocks of at most
// kLongest pixels through blocks_of[pixels - 1], the row cut into blocks of equal widths (within
// one): output channel oc of pixel n below `width` at sums[n × pitch + oc], for `outputs`
// channels, a multiple of kChannels.
template <size_t kChannels, size_t kLongest>
void PixelMajorRow(const std::array<PixelMajorBlockFn, kLongest>& blocks_of, const int32_t* pairs,
                   size_t stride, const PairRun* runs, size_t run_count, size_t width,
                   int32_t* sums, size_t pitch, size_t outputs, bool first) {
  if (width == 0) return;
  const size_t blocks = (width + kLongest - 1) / kLongest;
  const size_t narrow = width / blocks, wide = width % blocks;
  for (size_t oc = 0; oc + kChannels <= outputs; oc += kChannels) {
    size_t n0 = 0;
    for (size_t b = 0; b < blocks; ++b) {
      const size_t columns = narrow + (b < wide ? 1 : 0);
      blocks_of[columns - 1](pairs + oc, stride, runs, run_count, n0, sums + oc, pitch, first);
      n0 += columns;
    }
  }
}

// PixelRowAvx2 into pixel-major sums: 16 channels at a time by blocks of at most
// kPixelColumnsAvx2 pixels, for `outputs` channels, a multiple of 16.
inline void PixelMajorRowAvx2(const int32_t* pairs, size_t stride, const PairRun* runs,
                              size_t run_count, size_t width, int32_t* sums, size_t pitch,
                              size_t outputs, bool first) {
  static constexpr auto kBlocks =
      PixelMajorBlocksAvx2(std::make_index_sequence<kPixelColumnsAvx2>());
  PixelMajorRow<16>(kBlocks, pairs, stride, runs, run_count, width, sums, pitch, outputs, first);
}

// The widest block of pixels PixelBlockAvx512 takes: 12 pixels by 2 vectors of channels keep 24
// sums, the 2 weight vectors and the broadcast input in registers.
constexpr size_t kPixelColumns = 12;

// The input pairs from which the channels-in-lanes blocks pay for writing their sums channel by
// channel; below, the rows keep the columns in the lanes.
constexpr size_t kPixelPairs = 64;

template <size_t kVectors, bool kDot, size_t... kColumns>
constexpr std::array<PixelBlockFn, sizeof...(kColumns)> PixelBlocks(
    std::index_sequence<kColumns...>) {
  return {&PixelBlockAvx512<kVectors, kColumns + 1, kDot>...};
}

// PixelMajorBlockAvx2 on AVX-512: PixelSumsAvx512 of 32 whole channels, whose sums stay pixel
// by pixel: channel o of pixel n0 + n at sums[(n0 + n) × pitch + o], set when `first`, else
// added, a vector at a time.
template <size_t kColumns, bool kDot>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void PixelMajorBlockAvx512(
    const int32_t* pairs, size_t stride, const PairRun* runs, size_t run_count, size_t n0,
    int32_t* sums, size_t pitch, bool first) {
  __m512i s[2][kColumns];
  PixelSumsAvx512<2, kColumns, kDot, true>(pairs, stride, runs, run_count, n0, 32, s);
#pragma GCC unroll 16
  for (size_t n = 0; n < kColumns; ++n) {
#pragma GCC unroll 2
    for (size_t v = 0; v < 2; ++v) {
      int32_t* at = sums + (n0 + n) * pitch + 16 * v;
      _mm512_storeu_si512(at, first ? s[v][n] : _mm512_add_epi32(_mm512_loadu_si512(at), s[v][n]));
    }
  }
}

template <bool kDot, size_t... kColumns>
constexpr std::array<PixelMajorBlockFn, sizeof...(kColumns)> PixelMajorBlocksAvx512(
    std::index_sequence<kColumns...>) {
  return {&PixelMajorBlockAvx512<kColumns + 1, kDot>...};
}

// PixelMajorRowAvx2 on AVX-512: 32 channels at a time by blocks of at most kPixelColumns
// pixels, for `outputs` channels, a multiple of 32, the products by the dot-product instruction
// where `dot`.
inline void PixelMajorRowAvx512(const int32_t* pairs, size_t stride, const PairRun* runs,
                                size_t run_count, size_t width, int32_t* sums, size_t pitch,
                                size_t outputs, bool first, bool dot) {
  using Columns = std::make_index_sequence<kPixelColumns>;
  static constexpr auto kBlocks = PixelMajorBlocksAvx512<false>(Columns());
  static constexpr auto kDotBlocks = PixelMajorBlocksAvx512<true>(Columns());
  PixelMajorRow<32>(dot ? kDotBlocks : kBlocks, pairs, stride, runs, run_count, width, sums, pitch,
                    outputs, first);
}

// The pairwise multiply-adds of `pairs` over the input pairs of `runs` into one accumulator
// row, on AVX-512, channels in the vector lanes: 32 channels at a time by blocks of at most
// kPixelColumns pixels, the row cut into blocks of equal widths (within one), the products by
// the dot-product instruction where `dot`.
inline void PixelRowAvx512(const int32_t* pairs, size_t stride, const PairRun* runs,
                           size_t run_count, size_t width, std::vector<std::vector<int32_t>>& acc,
                           size_t acc_row, size_t outputs, bool first, bool dot) {
  using Columns = std::make_index_sequence<kPixelColumns>;
  static constexpr auto kOne = PixelBlocks<1, false>(Columns());
  static constexpr auto kTwo = PixelBlocks<2, false>(Columns());
  static constexpr auto kDotOne = PixelBlocks<1, true>(Columns());
  static constexpr auto kDotTwo = PixelBlocks<2, true>(Columns());
  if (width == 0) return;
  const size_t blocks = (width + kPixelColumns - 1) / kPixelColumns;
  const size_t narrow = width / blocks, wide = width % blocks;
  int32_t* out[32];
  for (size_t oc = 0; oc < outputs; oc += 32) {
    const size_t n = std::min<size_t>(32, outputs - oc);
    for (size_t o = 0; o < n; ++o) out[o] = acc[oc + o].data() + acc_row;
    const auto& table = n > 16 ? (dot ? kDotTwo : kTwo) : (dot ? kDotOne : kOne);
    size_t n0 = 0;
    for (size_t b = 0; b < blocks; ++b) {
      const size_t columns = narrow + (b < wide ? 1 : 0);
      table[columns - 1](pairs + oc, stride, runs, run_count, n0, n, out, first);
      n0 += columns;
    }
  }
}
#endif

}  // namespace lane_internal

// Weight pairs as the kernels read them, in storage the caller keeps: `count` pairs of
// `outputs` output channels, pair p of channel oc at words[p × outputs + oc].
struct PairWeights {
  const int32_t* words;
  size_t count;
  size_t outputs;
};

// The weights of `outputs` output channels as pairs for the pairwise multiply-add, made once
// per kernel position and read by every row: pair p of channel oc holds weight 2p in its low
// and weight 2p + 1 (0 past `inputs`) in its high 16 bits. Pair p of every channel lie side by
// side, so that one pass over the pairs reads the weights in order.
class RowWeights {
 public:
  RowWeights(const int32_t* w, size_t w_stride, size_t inputs, size_t outputs)
      : count_((inputs + 1) / 2),
        outputs_(outputs),
        pairs_(std::make_unique<int32_t[]>(outputs * count_)) {
    for (size_t oc = 0; oc < outputs; ++oc) {
      const int32_t* weights = w + oc * w_stride;
      for (size_t p = 0; p < count_; ++p) {
        const auto low = static_cast<uint16_t>(weights[2 * p]);
        const auto high =
            2 * p + 1 < inputs ? static_cast<uint16_t>(weights[2 * p + 1]) : uint16_t{0};
        pairs_[p * outputs_ + oc] = static_cast<int32_t>(low | uint32_t{high} << 16);
      }
    }
  }
  // Zero weights of `inputs` inputs and `outputs` outputs, to be written through words() or
  // Set().
  RowWeights(size_t inputs, size_t outputs)
      : count_((inputs + 1) / 2),
        outputs_(outputs),
        pairs_(std::make_unique<int32_t[]>(outputs * count_)) {}
  // The same with words that are not zeroed first, for a caller that writes every one of them.
  struct Unset {};
  RowWeights(size_t inputs, size_t outputs, Unset)
      : count_((inputs + 1) / 2), outputs_(outputs), pairs_(new int32_t[outputs * count_]) {}
  size_t count() const { return count_; }
  size_t outputs() const { return outputs_; }
  operator PairWeights() const { return {pairs_.get(), count_, outputs_}; }
  // Pair p of output oc at data()[p × outputs() + oc].
  const int32_t* data() const { return pairs_.get(); }
  int32_t* words() { return pairs_.get(); }
  // Sets input k of output oc: the low half of pair k / 2 for even k, the high half for odd k.
  void Set(size_t oc, size_t k, int16_t weight) {
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(
        reinterpret_cast<unsigned char*>(pairs_.get() + k / 2 * outputs_ + oc) + 2 * (k % 2),
        &weight, sizeof weight);
  }

 private:
  size_t count_;
  size_t outputs_;
  std::unique_ptr<int32_t[]> pairs_;
};

namespace lane_internal {

#if defined(__x86_64__)
// The pairwise multiply-adds of `pairs` over the input pairs of `runs` (every row readable up
// to PaddedWidth(width) columns) into the accumulator rows, in register blocks: on AVX-512, 32
// channels by up to 12 pixels over at least kPixelPairs pairs, else 8 channels by up to 32
// columns for rows wider than 8 columns; on AVX2, 16 channels by up to 6 pixels over at least
// kPixelPairsAvx2 pairs, else 8 channels by 8 columns; 4 by 8 on SSE2, as `isa` allows. The
// AVX-512 products as `products` asks.
inline void PairRuns(const RowWeights& pairs, const PairRun* runs, size_t run_count, size_t width,
                     std::vector<std::vector<int32_t>>& acc, size_t acc_row, size_t outputs,
                     bool first, cpu::Isa isa, PairProducts products) {
  const size_t padded = PaddedWidth(width);
  const size_t stride = pairs.outputs();
  const int32_t* packed = pairs.data();
  int32_t* out[8];
  size_t oc = 0;
  const auto rows = [&](size_t n) {
    for (size_t o = 0; o < n; ++o) out[o] = acc[oc + o].data() + acc_row;
  };
  const bool dot = DotProducts(isa, products);
  if (isa == cpu::Isa::kAvx512 && pairs.count() >= kPixelPairs) {
    PixelRowAvx512(packed, stride, runs, run_count, width, acc, acc_row, outputs, first, dot);
    return;
  }
  if (isa == cpu::Isa::kAvx512 && width > 8) {
    const auto blocks = [&](auto dot_form) {
      constexpr bool kDot = decltype(dot_form)::value;
      const bool two = width > 16;
      for (; oc + 8 <= outputs; oc += 8) {
        rows(8);
        if (two) {
          PairBlockAvx512<8, 2, kDot>(packed + oc, stride, runs, run_count, width, out, first);
        } else {
          PairBlockAvx512<8, 1, kDot>(packed + oc, stride, runs, run_count, width, out, first);
        }
      }
      for (; oc < outputs; ++oc) {
        rows(1);
        if (two) {
          PairBlockAvx512<1, 2, kDot>(packed + oc, stride, runs, run_count, width, out, first);
        } else {
          PairBlockAvx512<1, 1, kDot>(packed + oc, stride, runs, run_count, width, out, first);
        }
      }
    };
    dot ? blocks(std::true_type{}) : blocks(std::false_type{});
    return;
  }
  if (isa != cpu::Isa::kGeneric && pairs.count() >= kPixelPairsAvx2) {
    PixelRowAvx2(packed, stride, runs, run_count, width, acc, acc_row, outputs, first);
    return;
  }
  if (isa != cpu::Isa::kGeneric) {
    for (; oc + 8 <= outputs; oc += 8) {
      rows(8);
      PairBlockAvx2<8>(packed + oc, stride, runs, run_count, padded, width, out, first);
    }
    for (; oc < outputs; ++oc) {
      rows(1);
      PairBlockAvx2<1>(packed + oc, stride, runs, run_count, padded, width, out, first);
    }
    return;
  }
  for (; oc + 4 <= outputs; oc += 4) {
    rows(4);
    PairBlockSse2<4>(packed + oc, stride, runs, run_count, padded, width, out, first);
  }
  for (; oc < outputs; ++oc) {
    rows(1);
    PairBlockSse2<1>(packed + oc, stride, runs, run_count, padded, width, out, first);
  }
}
#endif

// Pair rows at `rows`, one run each.
inline std::vector<PairRun> RunsOf(const int16_t* const* rows, size_t count) {
  std::vector<PairRun> runs(count);
  for (size_t p = 0; p < count; ++p) runs[p] = PairRun{rows[p], 0, 1};
  return runs;
}

}  // namespace lane_internal

// For every output channel oc below `outputs` and column n below `width`:
//   acc[oc][row + n] = (first ? 0 : acc[oc][row + n]) + Σ_{k < inputs} w[oc × w_stride + k] ×
//   x[InputIndex(k, n, PaddedWidth(width))]
// modulo 2^32, as the IP's accumulators wrap. Reduction modulo 2^32 commutes with sums and
// products, so the result equals the wrapped sum of the exact 64-bit products in any order.
// The weights are 8-bit values; the inputs are int16_t (exact products, a few of them summed
// in 32 bits before wrapping) or uint32_t (the inputs' 32-bit patterns, wrapping products).
// `sum` is scratch of PaddedWidth(width) words; `pairs`, when given, are RowWeights of `w`. The
// caller has checked the rows against the accumulator's depth. The 16-bit inputs run in blocks of
// output channels held in registers, on AVX2 where `isa` allows it, on AVX-512 with the products
// `products` asks for (the results are the same words on every instruction set and form).
template <typename T>
void AccumulateRow(const int32_t* w, size_t w_stride, size_t inputs, const T* __restrict x,
                   size_t width, std::vector<std::vector<int32_t>>& acc, size_t row, size_t outputs,
                   bool first, uint32_t* __restrict sum, cpu::Isa isa = cpu::KernelIsa(),
                   const RowWeights* pairs = nullptr,
                   PairProducts products = PairProducts::kFastest) {
  static_assert(std::is_same_v<T, int16_t> || std::is_same_v<T, uint32_t>);
  const size_t padded = PaddedWidth(width);
#if defined(__x86_64__)
  if constexpr (std::is_same_v<T, int16_t>) {
    if (pairs == nullptr) {
      const RowWeights own(w, w_stride, inputs, outputs);
      AccumulateRow(w, w_stride, inputs, x, width, acc, row, outputs, first, sum, isa, &own,
                    products);
      return;
    }
    // The pair rows of the gathered inputs lie one after the other.
    const PairRun run{x, static_cast<ptrdiff_t>(padded * 2), pairs->count()};
    lane_internal::PairRuns(*pairs, &run, 1, width, acc, row, outputs, first, isa, products);
    return;
  }
#endif
  static_cast<void>(products);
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

// AccumulateRow of 16-bit inputs that lie in runs of pair rows anywhere: the pair rows of `runs`
// (`run_count` of them, pairs.count() pair rows in all) one after the other, pair p (inputs 2p
// and 2p + 1) of column n at 2n past the start of its row, every row readable up to
// PaddedWidth(width) columns. The same words as AccumulateRow on the same inputs, `products` as
// there.
inline void AccumulatePairRuns(const RowWeights& pairs, const PairRun* runs, size_t run_count,
                               size_t width, std::vector<std::vector<int32_t>>& acc, size_t row,
                               size_t outputs, bool first, cpu::Isa isa = cpu::KernelIsa(),
                               PairProducts products = PairProducts::kFastest) {
#if defined(__x86_64__)
  lane_internal::PairRuns(pairs, runs, run_count, width, acc, row, outputs, first, isa, products);
#else
  static_cast<void>(isa);
  static_cast<void>(products);
  const size_t stride = pairs.outputs();
  for (size_t oc = 0; oc < outputs; ++oc) {
    int32_t* out = acc[oc].data() + row;
    for (size_t n = 0; n < width; ++n) {
      uint32_t sum = first ? 0u : static_cast<uint32_t>(out[n]);
      const int32_t* w = pairs.data() + oc;
      for (size_t r = 0; r < run_count; ++r) {
        const int16_t* x = runs[r].first + 2 * n;
        for (size_t j = 0; j < runs[r].count; ++j, x += runs[r].step, w += stride) {
          const auto low = static_cast<int16_t>(*w & 0xffff);
          const auto high = static_cast<int16_t>(static_cast<uint32_t>(*w) >> 16);
          sum += static_cast<uint32_t>(int32_t{low} * x[0]) +
                 static_cast<uint32_t>(int32_t{high} * x[1]);
        }
      }
      out[n] = static_cast<int32_t>(sum);
    }
  }
#endif
}

// Whether AccumulateTwoPairRuns takes two rows of `width` columns over `count` input pairs in one
// pass on `isa`: narrow rows with too few pairs for the channels-in-lanes blocks.
inline bool TwoRowsAtOnce(size_t width, size_t count, cpu::Isa isa) {
#if defined(__x86_64__)
  return isa == cpu::Isa::kAvx512 && width > 0 && width <= 8 && count < lane_internal::kPixelPairs;
#else
  static_cast<void>(width);
  static_cast<void>(count);
  static_cast<void>(isa);
  return false;
#endif
}

// AccumulatePairRuns of two output rows at once, the input pairs of row a in runs_a and its
// accumulators at acc_a, those of row b in runs_b (run for run of the same counts as runs_a) and
// at acc_b; without runs_b (null) row a alone. The two rows must not overlap. Where
// TwoRowsAtOnce(width, pairs.count(), isa) they share one pass of 16-column vectors; otherwise they
// run one after the other. The same words as AccumulatePairRuns.
inline void AccumulateTwoPairRuns(const RowWeights& pairs, const PairRun* runs_a,
                                  const PairRun* runs_b, size_t run_count, size_t width,
                                  std::vector<std::vector<int32_t>>& acc, size_t acc_a,
                                  size_t acc_b, size_t outputs, bool first,
                                  cpu::Isa isa = cpu::KernelIsa(),
                                  PairProducts products = PairProducts::kFastest) {
#if defined(__x86_64__)
  if (TwoRowsAtOnce(width, pairs.count(), isa)) {
    const bool has_b = runs_b != nullptr;
    const PairRun* b = has_b ? runs_b : runs_a;
    const size_t row_b = has_b ? acc_b : acc_a;
    const size_t stride = pairs.outputs();
    const int32_t* packed = pairs.data();
    int32_t* out_a[16];
    int32_t* out_b[16];
    size_t oc = 0;
    const auto rows = [&](size_t n) {
      for (size_t o = 0; o < n; ++o) {
        out_a[o] = acc[oc + o].data() + acc_a;
        out_b[o] = acc[oc + o].data() + row_b;
      }
    };
    const auto blocks = [&](auto dot_form) {
      constexpr bool kDot = decltype(dot_form)::value;
      for (; oc + 16 <= outputs; oc += 16) {
        rows(16);
        lane_internal::TwoRowBlockAvx512<16, kDot>(packed + oc, stride, runs_a, b, run_count, width,
                                                   has_b, out_a, out_b, first);
      }
      for (; oc + 4 <= outputs; oc += 4) {
        rows(4);
        lane_internal::TwoRowBlockAvx512<4, kDot>(packed + oc, stride, runs_a, b, run_count, width,
                                                  has_b, out_a, out_b, first);
      }
      for (; oc < outputs; ++oc) {
        rows(1);
        lane_internal::TwoRowBlockAvx512<1, kDot>(packed + oc, stride, runs_a, b, run_count, width,
                                                  has_b, out_a, out_b, first);
      }
    };
    DotProducts(isa, products) ? blocks(std::true_type{}) : blocks(std::false_type{});
    return;
  }
#endif
  AccumulatePairRuns(pairs, runs_a, run_count, width, acc, acc_a, outputs, first, isa, products);
  if (runs_b != nullptr) {
    AccumulatePairRuns(pairs, runs_b, run_count, width, acc, acc_b, outputs, first, isa, products);
  }
}

// Whether AccumulatePixelMajor takes `outputs` output channels over `count` input pairs on
// `isa`: on AVX2 and AVX-512, whole blocks of 16 channels over enough pairs for the
// channels-in-lanes blocks.
inline bool PixelMajorTakes(size_t count, size_t outputs, cpu::Isa isa) {
#if defined(__x86_64__)
  return isa != cpu::Isa::kGeneric && outputs > 0 && outputs % 16 == 0 &&
         count >= lane_internal::kPixelPairsAvx2;
#else
  static_cast<void>(count);
  static_cast<void>(outputs);
  static_cast<void>(isa);
  return false;
#endif
}

// AccumulatePairRuns into sums kept pixel by pixel: for every output channel oc below `outputs`
// and column n below `width`,
//   sums[n × pitch + oc] = (first ? 0 : sums[n × pitch + oc]) + the products of oc at n
// modulo 2^32, where PixelMajorTakes(pairs.count, outputs, isa): on AVX-512 32 channels at a
// time where the channels are a whole number of blocks of 32 (the products as `products` asks),
// else 16 on AVX2.
inline void AccumulatePixelMajor(const PairWeights& pairs, const PairRun* runs, size_t run_count,
                                 size_t width, int32_t* sums, size_t pitch, size_t outputs,
                                 bool first, cpu::Isa isa = cpu::KernelIsa(),
                                 PairProducts products = PairProducts::kFastest) {
#if defined(__x86_64__)
  if (isa == cpu::Isa::kAvx512 && outputs % 32 == 0) {
    lane_internal::PixelMajorRowAvx512(pairs.words, pairs.outputs, runs, run_count, width, sums,
                                       pitch, outputs, first, DotProducts(isa, products));
    return;
  }
  lane_internal::PixelMajorRowAvx2(pairs.words, pairs.outputs, runs, run_count, width, sums, pitch,
                                   outputs, first);
#else
  static_cast<void>(isa);
  static_cast<void>(products);
  static_cast<void>(pairs);
  static_cast<void>(runs);
  static_cast<void>(run_count);
  static_cast<void>(width);
  static_cast<void>(sums);
  static_cast<void>(pitch);
  static_cast<void>(outputs);
  static_cast<void>(first);
#endif
}

namespace lane_internal {

#if defined(__x86_64__)
// Pixels n0..n0 + 7 of channels oc0..oc0 + 7 of AddPixelMajor, through an 8 × 8 transpose.
__attribute__((target("avx2"))) inline void AddPixelMajorBlockAvx2(
    const int32_t* sums, size_t pitch, size_t n0, size_t oc0,
    std::vector<std::vector<int32_t>>& acc, size_t at, bool set) {
  __m256i r[8];
  for (size_t k = 0; k < 8; ++k) {
    r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + (n0 + k) * pitch + oc0));
  }
  __m256i t[8], u[8];
  for (size_t k = 0; k < 8; k += 2) {
    t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
    t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
  }
  for (size_t k = 0; k < 8; k += 4) {
    u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
    u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
    u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
    u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
  }
  for (size_t c = 0; c < 8; ++c) {
    // Channel c of the 8 pixels: lanes 0-3 from pixels 0-3, lanes 4-7 from pixels 4-7.
    const __m256i column = c < 4 ? _mm256_permute2x128_si256(u[c], u[c + 4], 0x20)
                                 : _mm256_permute2x128_si256(u[c - 4], u[c], 0x31);
    auto* to = reinterpret_cast<__m256i*>(acc[oc0 + c].data() + at + n0);
    _mm256_storeu_si256(to, set ? column : _mm256_add_epi32(_mm256_loadu_si256(to), column));
  }
}

// Pixels n0..n0 + 15 of channels oc0..oc0 + 15 of AddPixelMajor, through a 16 × 16 transpose:
// after the two rounds of interleaves, 128-bit slice j of u[4g + c] holds channel 4j + c of
// pixels 4g..4g + 3, and two rounds of slice shuffles put the four slices of a channel together.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void AddPixelMajorBlockAvx512(
    const int32_t* sums, size_t pitch, size_t n0, size_t oc0,
    std::vector<std::vector<int32_t>>& acc, size_t at, bool set) {
  // Every word, for the zero-masking forms (the plain ones start from an undefined register,
  // which GCC's uninitialised-use warning reports).
  constexpr __mmask16 kAll = 0xffff;
  constexpr __mmask8 kAll8 = 0xff;
  __m512i r[16];
  for (size_t k = 0; k < 16; ++k) r[k] = _mm512_loadu_si512(sums + (n0 + k) * pitch + oc0);
  __m512i t[16], u[16];
  for (size_t k = 0; k < 16; k += 2) {
    t[k] = _mm512_maskz_unpacklo_epi32(kAll, r[k], r[k + 1]);
    t[k + 1] = _mm512_maskz_unpackhi_epi32(kAll, r[k], r[k + 1]);
  }
  for (size_t k = 0; k < 16; k += 4) {
    u[k] = _mm512_maskz_unpacklo_epi64(kAll8, t[k], t[k + 2]);
    u[k + 1] = _mm512_maskz_unpackhi_epi64(kAll8, t[k], t[k + 2]);
    u[k + 2] = _mm512_maskz_unpacklo_epi64(kAll8, t[k + 1], t[k + 3]);
    u[k + 3] = _mm512_maskz_unpackhi_epi64(kAll8, t[k + 1], t[k + 3]);
  }
  for (size_t c = 0; c < 4; ++c) {
    // Slices 0, 1 (low) and 2, 3 (high) of pixels 0-7 and of pixels 8-15.
    const __m512i low = _mm512_maskz_shuffle_i32x4(kAll, u[c], u[4 + c], 0x44);
    const __m512i high = _mm512_maskz_shuffle_i32x4(kAll, u[c], u[4 + c], 0xee);
    const __m512i low_b = _mm512_maskz_shuffle_i32x4(kAll, u[8 + c], u[12 + c], 0x44);
    const __m512i high_b = _mm512_maskz_shuffle_i32x4(kAll, u[8 + c], u[12 + c], 0xee);
    // Channels c, 4 + c, 8 + c and 12 + c.
    const __m512i columns[4] = {_mm512_maskz_shuffle_i32x4(kAll, low, low_b, 0x88),
                                _mm512_maskz_shuffle_i32x4(kAll, low, low_b, 0xdd),
                                _mm512_maskz_shuffle_i32x4(kAll, high, high_b, 0x88),
                                _mm512_maskz_shuffle_i32x4(kAll, high, high_b, 0xdd)};
    for (size_t j = 0; j < 4; ++j) {
      int32_t* to = acc[oc0 + 4 * j + c].data() + at + n0;
      _mm512_storeu_si512(to,
                          set ? columns[j] : _mm512_add_epi32(_mm512_loadu_si512(to), columns[j]));
    }
  }
}
#endif

}  // namespace lane_internal

// Sums kept pixel by pixel into the lane-major accumulator rows: for n below `count` and oc
// below `outputs`, acc[oc][at + n] = sums[n × pitch + oc] when `set`, else acc[oc][at + n] +
// sums[n × pitch + oc] modulo 2^32. The rows at..at + count - 1 lie inside every lane.
inline void AddPixelMajor(const int32_t* sums, size_t pitch, size_t count, size_t outputs,
                          std::vector<std::vector<int32_t>>& acc, size_t at, bool set,
                          cpu::Isa isa = cpu::KernelIsa()) {
  size_t whole = 0;
#if defined(__x86_64__)
  if (isa != cpu::Isa::kGeneric && outputs % 8 == 0) {
    whole = count / 8 * 8;
    // Runs of kRun pixels, channel block after channel block: each lane takes whole lines of
    // words one after the other while the run's sums stay in the first-level cache.
    // On AVX-512 the channels of whole blocks of 16 take 16 × 16 blocks, a run's last 8
    // pixels and the other channels 8 × 8 ones.
    constexpr size_t kRun = 64;
    const size_t wide = isa == cpu::Isa::kAvx512 ? outputs / 16 * 16 : 0;
    for (size_t r0 = 0; r0 < whole; r0 += kRun) {
      const size_t r1 = std::min(whole, r0 + kRun);
      for (size_t oc = 0; oc < wide; oc += 16) {
        size_t n0 = r0;
        for (; n0 + 16 <= r1; n0 += 16) {
          lane_internal::AddPixelMajorBlockAvx512(sums, pitch, n0, oc, acc, at, set);
        }
        for (; n0 < r1; n0 += 8) {
          lane_internal::AddPixelMajorBlockAvx2(sums, pitch, n0, oc, acc, at, set);
          lane_internal::AddPixelMajorBlockAvx2(sums, pitch, n0, oc + 8, acc, at, set);
        }
      }
      for (size_t oc = wide; oc < outputs; oc += 8) {
        for (size_t n0 = r0; n0 < r1; n0 += 8) {
          lane_internal::AddPixelMajorBlockAvx2(sums, pitch, n0, oc, acc, at, set);
        }
      }
    }
  }
#else
  static_cast<void>(isa);
#endif
  for (size_t oc = 0; oc < outputs; ++oc) {
    int32_t* out = acc[oc].data() + at;
    for (size_t n = whole; n < count; ++n) {
      const auto add = static_cast<uint32_t>(sums[n * pitch + oc]);
      out[n] = static_cast<int32_t>(set ? add : static_cast<uint32_t>(out[n]) + add);
    }
  }
}

// AccumulateTwoPairRuns of pair p at rows_a[p] and rows_b[p], for p below pairs.count().
inline void AccumulateTwoPairRows(const RowWeights& pairs, const int16_t* const* rows_a,
                                  const int16_t* const* rows_b, size_t width,
                                  std::vector<std::vector<int32_t>>& acc, size_t acc_a,
                                  size_t acc_b, size_t outputs, bool first,
                                  cpu::Isa isa = cpu::KernelIsa(),
                                  PairProducts products = PairProducts::kFastest) {
  const std::vector<PairRun> runs_a = lane_internal::RunsOf(rows_a, pairs.count());
  const std::vector<PairRun> runs_b =
      rows_b != nullptr ? lane_internal::RunsOf(rows_b, pairs.count()) : std::vector<PairRun>{};
  AccumulateTwoPairRuns(pairs, runs_a.data(), rows_b != nullptr ? runs_b.data() : nullptr,
                        runs_a.size(), width, acc, acc_a, acc_b, outputs, first, isa, products);
}

}  // namespace nyra::sim
