// The wider exact minimal-filtering form of the simulators' 3x3, stride-1 convolutions over a
// whole input tile: each 4x4 block of outputs from a 6x6 block of inputs with 36 products per
// input and output channel, where the kernel positions take 144 and the 2x2 form 64.
//
// The transforms are kept in whole numbers. Each row of the weights' transform is scaled by its
// own factor (4, 6, 6, 24, 24 and 1), and the outputs' transform by the factors that bring every
// row to 24, so that the transformed sums are 576 times the accumulator words modulo 2^32. The
// odd factor 9 is undone by its inverse modulo 2^32 and the 64 by an exact shift, which holds
// while 64 times the words stays below 2^31 in magnitude: the words come out bit for bit as the
// kernel positions leave them. Every transformed weight is at most 49 times a weight and every
// transformed input at most 100 times an input, so both fit 16 bits where the inputs allow it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu_isa.h"
#include "ip_translate/lane_winograd.h"

namespace nyra::sim {

// Whether the wider form gives the exact words of a 3x3 convolution over `lanes` input channels
// (a whole number of blocks of 16) whose inputs are bytes, signed or not, and the zero point
// outside the tile: every transformed input (at most 100 × the largest input in magnitude) fits
// 16 bits, and 64 × every sum of 9 × lanes products of an input and an 8-bit weight lies below
// 2^31 in magnitude.
inline bool Winograd4Exact(size_t lanes, int32_t zero_point, bool signed_input) {
  if (lanes == 0 || lanes % 16 != 0) return false;
  const int64_t largest =
      std::max<int64_t>(signed_input ? 128 : 255, std::abs(int64_t{zero_point}));
  return 100 * largest <= std::numeric_limits<int16_t>::max() &&
         64 * 9 * static_cast<int64_t>(lanes) * largest * 128 < (int64_t{1} << 31);
}

// Whether the wider form is the faster one for a convolution of `lanes` channels over oh × ow
// outputs whose input transform is `kept` for the convolutions over the same tile or made for
// this one alone, as measured on the tile shapes of whole networks: from 4 blocks of 4 × 4
// outputs over 32 lanes where kept, from 4 blocks over 64 lanes (or 16 over 32) where not, it
// beats both the kernel positions and the 2 × 2 form.
inline bool Winograd4Pays(size_t lanes, size_t oh, size_t ow, bool kept) {
  return lanes * ((oh + 3) / 4) * ((ow + 3) / 4) >= (kept ? 128u : 256u);
}

namespace winograd4_internal {

// The inverse of 9 modulo 2^32.
constexpr uint32_t kInverseOfNine = 954437177u;

// The transforms below run on unsigned whole numbers modulo 2^32 (the halves of pair words
// taken apart before and put together after) and on vectors of the 16-bit halves of pair words
// or of words, with the same operators; each call inlines into its caller, so that the vector
// forms take the caller's instruction set.

// The scaled rows of the weights' transform over x[0..2]: (1,0,0), (-1,-1,-1), (-1,1,-1),
// (1,2,4), (1,-2,4), (0,0,1).
template <typename T>
__attribute__((always_inline)) inline void WeightRows(const T* x, T* t) {
  const T p = x[0] + x[2], q = x[0] + (x[2] << 2);
  t[0] = x[0];
  t[1] = -(p + x[1]);
  t[2] = x[1] - p;
  t[3] = q + (x[1] << 1);
  t[4] = q - (x[1] << 1);
  t[5] = x[2];
}

// The rows of the inputs' transform over d[0..5]: (4,0,-5,0,1,0), (0,-4,-4,1,1,0),
// (0,4,-4,-1,1,0), (0,-2,-1,2,1,0), (0,2,-1,-2,1,0), (0,4,0,-5,0,1).
template <typename T>
__attribute__((always_inline)) inline void InputRows(const T* d, T* v) {
  const T s12 = d[1] + d[2], d12 = d[1] - d[2];
  const T s34 = d[3] + d[4], d43 = d[4] - d[3];
  const T d42 = d[4] - d[2], d31 = (d[3] - d[1]) << 1;
  v[0] = (d[0] << 2) - ((d[2] << 2) + d[2]) + d[4];
  v[1] = s34 - (s12 << 2);
  v[2] = d43 + (d12 << 2);
  v[3] = d42 + d31;
  v[4] = d42 - d31;
  v[5] = (d[1] << 2) - ((d[3] << 2) + d[3]) + d[5];
}

// The rows of the outputs' transform over m[0..5], scaled to 24 times each: (6,4,4,1,1,0),
// (0,4,-4,2,-2,0), (0,4,4,4,4,0), (0,4,-4,8,-8,24).
template <typename T>
__attribute__((always_inline)) inline void OutputRows(const T* m, T* y) {
  const T s12 = m[1] + m[2], d12 = m[1] - m[2];
  const T s34 = m[3] + m[4], d34 = m[3] - m[4];
  y[0] = (m[0] << 2) + (m[0] << 1) + (s12 << 2) + s34;
  y[1] = (d12 << 2) + (d34 << 1);
  y[2] = (s12 + s34) << 2;
  y[3] = (d12 << 2) + (d34 << 3) + (m[5] << 4) + (m[5] << 3);
}

// The 16-bit halves of one pair word as words, and back.
inline uint32_t Half(int32_t word, int h) {
  return static_cast<uint32_t>(
      int32_t{static_cast<int16_t>(static_cast<uint32_t>(word) >> (16 * h))});
}
inline int32_t PairOf(const uint32_t* halves) {
  return static_cast<int32_t>((halves[0] & 0xffff) | (halves[1] << 16));
}

// The transformed weights of one input pair and output from the 3x3 kernel g (row by row):
// u[(i × 6 + j) × u_step] = Σ G[i][a] g[a][b] G[j][b], G the scaled rows of WeightRows.
inline void WeightWord(const int32_t* g, size_t step, int32_t* u, size_t u_step) {
  uint32_t words[36][2];
  for (int h = 0; h < 2; ++h) {
    uint32_t rows[3][6];
    for (size_t r = 0; r < 3; ++r) {
      const uint32_t k[3] = {Half(g[(r * 3) * step], h), Half(g[(r * 3 + 1) * step], h),
                             Half(g[(r * 3 + 2) * step], h)};
      WeightRows(k, rows[r]);
    }
    for (size_t j = 0; j < 6; ++j) {
      const uint32_t k[3] = {rows[0][j], rows[1][j], rows[2][j]};
      uint32_t col[6];
      WeightRows(k, col);
      for (size_t i = 0; i < 6; ++i) words[i * 6 + j][h] = col[i];
    }
  }
  for (size_t e = 0; e < 36; ++e) u[e * u_step] = PairOf(words[e]);
}

#if defined(__x86_64__)
// Both 16-bit halves of 8 pair words a vector, and 8 words a vector.
using Halves = uint16_t __attribute__((vector_size(32)));
using Words = uint32_t __attribute__((vector_size(32)));

// WeightWord of 8 words at once.
__attribute__((target("avx2"))) inline void WeightWordsAvx2(const int32_t* g, size_t step,
                                                            int32_t* u, size_t u_step) {
  Halves rows[3][6];
  for (size_t r = 0; r < 3; ++r) {
    Halves k[3];
    for (size_t c = 0; c < 3; ++c) {
      k[c] = (Halves)_mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + (r * 3 + c) * step));
    }
    WeightRows(k, rows[r]);
  }
  for (size_t j = 0; j < 6; ++j) {
    const Halves k[3] = {rows[0][j], rows[1][j], rows[2][j]};
    Halves col[6];
    WeightRows(k, col);
    for (size_t i = 0; i < 6; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + (i * 6 + j) * u_step), (__m256i)col[i]);
    }
  }
}

// Both 16-bit halves of 16 pair words a vector.
using Halves16 = uint16_t __attribute__((vector_size(64)));
// 16 words a vector.
using Words16 = uint32_t __attribute__((vector_size(64)));

// WeightWord of 16 words at once from the 9 kernel vectors k (row by row), each of both 16-bit
// halves of 16 pair words.
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline void WeightVectorsAvx512(
    const __m512i* k, int32_t* u, size_t u_step) {
  Halves16 rows[3][6];
  for (size_t r = 0; r < 3; ++r) {
    const Halves16 kr[3] = {(Halves16)k[r * 3], (Halves16)k[r * 3 + 1], (Halves16)k[r * 3 + 2]};
    WeightRows(kr, rows[r]);
  }
  for (size_t j = 0; j < 6; ++j) {
    const Halves16 kc[3] = {rows[0][j], rows[1][j], rows[2][j]};
    Halves16 col[6];
    WeightRows(kc, col);
    for (size_t i = 0; i < 6; ++i) _mm512_storeu_si512(u + (i * 6 + j) * u_step, (__m512i)col[i]);
  }
}
#endif

}  // namespace winograd4_internal

namespace winograd4_internal {
struct Blocks4;
}  // namespace winograd4_internal

// The transformed weights of the wider form: pair q of transformed position e (of 36) of output
// o at data()[e × pitch() + q × lanes + o].
using Winograd4Weights = FormWeights<winograd4_internal::Blocks4>;

namespace winograd4_internal {

using winograd_internal::Inputs;
using winograd_internal::Outputs;

// The transform of 6 input rows d[r] of one pair (`cols` columns readable in each) into the
// transformed inputs of blocks 0..tw - 1 at out[e × step + b], block b reading columns 4b..4b + 5.
inline void TransformRowsGeneric(const int16_t* const* d, int32_t* out, size_t step, size_t tw) {
  for (size_t b = 0; b < tw; ++b) {
    uint32_t v[36][2];
    for (int h = 0; h < 2; ++h) {
      uint32_t t[6][6];  // t[c][i]: vertical transform i of column 4b + c
      for (size_t c = 0; c < 6; ++c) {
        uint32_t x[6];
        for (size_t r = 0; r < 6; ++r) {
          x[r] = static_cast<uint32_t>(int32_t{d[r][2 * (4 * b + c) + static_cast<size_t>(h)]});
        }
        InputRows(x, t[c]);
      }
      for (size_t i = 0; i < 6; ++i) {
        const uint32_t x[6] = {t[0][i], t[1][i], t[2][i], t[3][i], t[4][i], t[5][i]};
        uint32_t row[6];
        InputRows(x, row);
        for (size_t j = 0; j < 6; ++j) v[i * 6 + j][h] = row[j];
      }
    }
    for (size_t e = 0; e < 36; ++e) out[e * step + b] = PairOf(v[e]);
  }
}

#if defined(__x86_64__)
// TransformRowsGeneric 8 columns a vector: the vertical transforms of the columns into
// `scratch` (6 rows of `width` pair words, width a multiple of 8 past the last column the
// horizontal loads read), then the horizontal transforms at every column, of which those at the
// block starts are kept. The columns past `cols` read 0. The stores of the last block pair may
// reach one word past block tw - 1.
__attribute__((target("avx2"))) inline void TransformRowsAvx2(const int16_t* const* d, size_t cols,
                                                              int32_t* scratch, size_t width,
                                                              int32_t* out, size_t step,
                                                              size_t tw) {
  for (size_t n0 = 0; n0 < width; n0 += 8) {
    // The columns below `cols`: masked loads read 0 past them.
    const __m256i inside =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(cols > n0 ? cols - n0 : 0)),
                           _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    Halves x[6];
    for (size_t r = 0; r < 6; ++r) {
      const auto* row = reinterpret_cast<const int32_t*>(d[r]) + n0;
      x[r] = n0 + 8 <= cols ? (Halves)_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row))
                            : (Halves)_mm256_maskload_epi32(row, inside);
    }
    Halves t[6];
    InputRows(x, t);
    for (size_t i = 0; i < 6; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(scratch + i * width + n0), (__m256i)t[i]);
    }
  }
  // Lanes 0 and 4 (the starts of two blocks) to the low half.
  const __m256i starts = _mm256_setr_epi32(0, 4, 1, 2, 3, 5, 6, 7);
  for (size_t i = 0; i < 6; ++i) {
    const int32_t* row = scratch + i * width;
    for (size_t b = 0; b < tw; b += 2) {
      Halves x[6];
      for (size_t c = 0; c < 6; ++c) {
        x[c] = (Halves)_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * b + c));
      }
      Halves v[6];
      InputRows(x, v);
      for (size_t j = 0; j < 6; ++j) {
        _mm_storel_epi64(
            reinterpret_cast<__m128i*>(out + (i * 6 + j) * step + b),
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32((__m256i)v[j], starts)));
      }
    }
  }
}

// The vertical transforms t of columns n0..n0 + 15 of the 6 input rows d[r], those past `cols`
// read as 0.
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline void VerticalAvx512(
    const int16_t* const* d, size_t cols, size_t n0, Halves16* t) {
  const __mmask16 inside = cols >= n0 + 16 ? __mmask16{0xffff}
                           : cols > n0     ? static_cast<__mmask16>((1u << (cols - n0)) - 1)
                                           : __mmask16{0};
  Halves16 x[6];
  for (size_t r = 0; r < 6; ++r) {
    x[r] = (Halves16)_mm512_maskz_loadu_epi32(inside, reinterpret_cast<const int32_t*>(d[r]) + n0);
  }
  InputRows(x, t);
}

// TransformRowsAvx2 16 columns a vector: the vertical transforms of the columns into `scratch`
// (6 rows of `width` pair words, width a multiple of 16 at least 32 past the last block quad's
// first column), then the horizontal transforms of the 16 columns from each quad's first, from
// the two vectors of the scratch row there shifted across each other, which give those of the
// four blocks in lanes 0, 4, 8 and 12. Each scratch row's pass stores into 6 rows of `out` (36
// rows at once share too few sets of the caches where `step` is a large power of 2). The
// columns past `cols` read 0. The stores of the last quad may reach 3 words past block tw - 1.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void TransformRowsAvx512(
    const int16_t* const* d, size_t cols, int32_t* scratch, size_t width, int32_t* out, size_t step,
    size_t tw) {
  for (size_t n0 = 0; n0 < width; n0 += 16) {
    Halves16 t[6];
    VerticalAvx512(d, cols, n0, t);
    for (size_t i = 0; i < 6; ++i) _mm512_storeu_si512(scratch + i * width + n0, (__m512i)t[i]);
  }
  // The zero-masking forms throughout: the plain ones start from an undefined register, which
  // GCC's uninitialised-use warning reports.
  constexpr __mmask16 kAll = 0xffff;
  // Lanes 0, 4, 8 and 12 (the starts of four blocks) to the low quarter.
  const __m512i starts = _mm512_setr_epi32(0, 4, 8, 12, 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15);
  for (size_t i = 0; i < 6; ++i) {
    const int32_t* row = scratch + i * width;
    for (size_t b = 0; b < tw; b += 4) {
      const __m512i lo = _mm512_loadu_si512(row + 4 * b), hi = _mm512_loadu_si512(row + 4 * b + 16);
      const Halves16 x[6] = {(Halves16)lo,
                             (Halves16)_mm512_maskz_alignr_epi32(kAll, hi, lo, 1),
                             (Halves16)_mm512_maskz_alignr_epi32(kAll, hi, lo, 2),
                             (Halves16)_mm512_maskz_alignr_epi32(kAll, hi, lo, 3),
                             (Halves16)_mm512_maskz_alignr_epi32(kAll, hi, lo, 4),
                             (Halves16)_mm512_maskz_alignr_epi32(kAll, hi, lo, 5)};
      Halves16 v[6];
      InputRows(x, v);
      for (size_t j = 0; j < 6; ++j) {
        const auto kept = (Words16)_mm512_maskz_permutexvar_epi32(kAll, starts, (__m512i)v[j]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (i * 6 + j) * step + b),
                         (__m128i)__builtin_shufflevector(kept, kept, 0, 1, 2, 3));
      }
    }
  }
}
#endif

// The inputs of output block row `by` for pair q: input rows row_of(y0 + 4by + r, q), r < 6,
// `cols` columns readable in each, through the 6 × 6 transform into `in`.
template <typename RowOf>
void TransformBlockRow(RowOf& row_of, size_t cols, int64_t y0, size_t by, size_t tw, size_t q,
                       Inputs& in, std::vector<int32_t>& scratch, cpu::Isa isa) {
  const int16_t* d[6];
  for (size_t r = 0; r < 6; ++r) d[r] = row_of(y0 + static_cast<int64_t>(4 * by + r), q);
  int32_t* out = in.words + q * in.pitch + by * tw;
  const size_t step = in.pairs * in.pitch;
#if defined(__x86_64__)
  if (isa == cpu::Isa::kAvx512) {
    // The horizontal loads of the last quad, from block 4 × ((tw - 1) / 4), reach 32 columns
    // past its first.
    const size_t width = 16 * ((tw - 1) / 4) + 32;
    if (scratch.size() < 6 * width) scratch.resize(6 * width);
    TransformRowsAvx512(d, cols, scratch.data(), width, out, step, tw);
    return;
  }
  if (isa != cpu::Isa::kGeneric) {
    // The horizontal loads of the last block pair, from block 2 × ((tw - 1) / 2), reach 13
    // columns past its first.
    const size_t width = (8 * ((tw - 1) / 2) + 13 + 7) / 8 * 8;
    if (scratch.size() < 6 * width) scratch.resize(6 * width);
    TransformRowsAvx2(d, cols, scratch.data(), width, out, step, tw);
    return;
  }
#else
  static_cast<void>(isa);
  static_cast<void>(scratch);
#endif
  static_cast<void>(cols);
  TransformRowsGeneric(d, out, step, tw);
}

// Where the outputs of block b = by × tw + bx go: output (4by + a, 4bx + c) at at(a, c) for a
// below rows and c below cols.
struct BlockOutputs {
  BlockOutputs(const Outputs& out, size_t b)
      : ow(out.ow), pitch(out.pitch), rows(0), cols(0), base(out.sums) {
    const size_t by = b / out.tw, bx = b % out.tw;
    rows = std::min<size_t>(4, out.oh - 4 * by);
    cols = std::min<size_t>(4, out.ow - 4 * bx);
    base = out.sums + (4 * by * out.ow + 4 * bx) * out.pitch;
  }
  int32_t* at(size_t a, size_t c) const { return base + (a * ow + c) * pitch; }

  size_t ow;
  size_t pitch;
  size_t rows;
  size_t cols;
  int32_t* base;
};

// The output words from 576 times them, modulo 2^32.
inline uint32_t Unscaled(uint32_t z) {
  return static_cast<uint32_t>(static_cast<int32_t>(z * kInverseOfNine) >> 6);
}

inline void BlocksGeneric(const Winograd4Weights& u, const Inputs& in, const Outputs& out) {
  const size_t lanes = u.lanes();
  std::vector<uint32_t> m(36 * lanes);
  for (size_t b = 0; b < in.blocks; ++b) {
    winograd_internal::ProductsGeneric<36>(u, in, b, m.data());
    const BlockOutputs to(out, b);
    for (size_t o = 0; o < lanes; ++o) {
      uint32_t t[6][4];  // t[j][a]: the outputs' transform a of column j
      for (size_t j = 0; j < 6; ++j) {
        uint32_t col[6];
        for (size_t i = 0; i < 6; ++i) col[i] = m[(i * 6 + j) * lanes + o];
        OutputRows(col, t[j]);
      }
      for (size_t a = 0; a < to.rows; ++a) {
        const uint32_t row[6] = {t[0][a], t[1][a], t[2][a], t[3][a], t[4][a], t[5][a]};
        uint32_t y[4];
        OutputRows(row, y);
        for (size_t c = 0; c < to.cols; ++c) {
          int32_t* at = to.at(a, c);
          const uint32_t add = Unscaled(y[c]);
          at[o] = static_cast<int32_t>(add + (out.first ? 0u : static_cast<uint32_t>(at[o])));
        }
      }
    }
  }
}

#if defined(__x86_64__)
// Blocks b0..b0 + kBlocks - 1 by every output: for each transformed position, 16 outputs at a
// time in registers, 8 a vector, one broadcast of a transformed input pair serving both vectors
// and one load of the weights serving every block, the sums into m[(n × 36 + e) × lanes + o];
// then each block's outputs from its 36 sums.
template <size_t kBlocks>
__attribute__((target("avx2"))) void BlockRunAvx2(const Winograd4Weights& u, const Inputs& in,
                                                  size_t b0, int32_t* m, const Outputs& out) {
  const size_t lanes = u.lanes();
  winograd_internal::ProductsAvx2<36, kBlocks>(u, in, b0, m);
  const __m256i inverse = _mm256_set1_epi32(static_cast<int32_t>(kInverseOfNine));
  for (size_t n = 0; n < kBlocks; ++n) {
    const int32_t* mn = m + n * 36 * lanes;
    const BlockOutputs to(out, b0 + n);
    for (size_t o = 0; o < lanes; o += 8) {
      Words t[6][4];
      for (size_t j = 0; j < 6; ++j) {
        Words col[6];
        for (size_t i = 0; i < 6; ++i) {
          col[i] = (Words)_mm256_loadu_si256(
              reinterpret_cast<const __m256i*>(mn + (i * 6 + j) * lanes + o));
        }
        OutputRows(col, t[j]);
      }
      for (size_t a = 0; a < to.rows; ++a) {
        const Words row[6] = {t[0][a], t[1][a], t[2][a], t[3][a], t[4][a], t[5][a]};
        Words y[4];
        OutputRows(row, y);
        for (size_t c = 0; c < to.cols; ++c) {
          const __m256i add = _mm256_srai_epi32(_mm256_mullo_epi32((__m256i)y[c], inverse), 6);
          auto* at = reinterpret_cast<__m256i*>(to.at(a, c) + o);
          _mm256_storeu_si256(at, out.first ? add : _mm256_add_epi32(_mm256_loadu_si256(at), add));
        }
      }
    }
  }
}

// BlockRunAvx2 on AVX-512: the products of 32 outputs at a time in registers (16 where the
// lanes are not a whole number of blocks of 32), 16 a vector, through the dot-product
// instruction with kDot, and each block's outputs from its 36 sums 16 outputs a vector.
template <size_t kBlocks, bool kDot>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void BlockRunAvx512(const Winograd4Weights& u,
                                                                         const Inputs& in,
                                                                         size_t b0, int32_t* m,
                                                                         const Outputs& out) {
  const size_t lanes = u.lanes();
  if (lanes % 32 == 0) {
    winograd_internal::ProductsAvx512<36, kBlocks, 2, kDot>(u, in, b0, m);
  } else {
    winograd_internal::ProductsAvx512<36, kBlocks, 1, kDot>(u, in, b0, m);
  }
  const __m512i inverse = _mm512_set1_epi32(static_cast<int32_t>(kInverseOfNine));
  for (size_t n = 0; n < kBlocks; ++n) {
    const int32_t* mn = m + n * 36 * lanes;
    const BlockOutputs to(out, b0 + n);
    for (size_t o = 0; o < lanes; o += 16) {
      Words16 t[6][4];
      for (size_t j = 0; j < 6; ++j) {
        Words16 col[6];
        for (size_t i = 0; i < 6; ++i) {
          col[i] = (Words16)_mm512_loadu_si512(mn + (i * 6 + j) * lanes + o);
        }
        OutputRows(col, t[j]);
      }
      for (size_t a = 0; a < to.rows; ++a) {
        const Words16 row[6] = {t[0][a], t[1][a], t[2][a], t[3][a], t[4][a], t[5][a]};
        Words16 y[4];
        OutputRows(row, y);
        for (size_t c = 0; c < to.cols; ++c) {
          // The zero-masking shift: the plain one starts from an undefined register, which
          // GCC's uninitialised-use warning reports.
          const __m512i add = _mm512_maskz_srai_epi32(
              __mmask16{0xffff}, _mm512_mullo_epi32((__m512i)y[c], inverse), 6);
          int32_t* at = to.at(a, c) + o;
          _mm512_storeu_si512(at, out.first ? add : _mm512_add_epi32(_mm512_loadu_si512(at), add));
        }
      }
    }
  }
}

template <size_t kBlocks>
struct BlockRun4 {
  static void Avx2(const Winograd4Weights& u, const Inputs& in, size_t b0, int32_t* m,
                   const Outputs& out) {
    BlockRunAvx2<kBlocks>(u, in, b0, m, out);
  }
  static void Avx512(const Winograd4Weights& u, const Inputs& in, size_t b0, int32_t* m,
                     const Outputs& out) {
    BlockRunAvx512<kBlocks, false>(u, in, b0, m, out);
  }
  static void Avx512Dot(const Winograd4Weights& u, const Inputs& in, size_t b0, int32_t* m,
                        const Outputs& out) {
    BlockRunAvx512<kBlocks, true>(u, in, b0, m, out);
  }
};
#endif

// The form of 4 × 4 blocks of outputs from 6 × 6 blocks of inputs.
struct Blocks4 {
  static constexpr size_t kSide = 4;
  static constexpr size_t kPositions = 36;
  static void WeightWord(const int32_t* g, size_t step, int32_t* u, size_t u_step) {
    winograd4_internal::WeightWord(g, step, u, u_step);
  }
#if defined(__x86_64__)
  __attribute__((target("avx2"))) static void WeightWordsAvx2(const int32_t* g, size_t step,
                                                              int32_t* u, size_t u_step) {
    winograd4_internal::WeightWordsAvx2(g, step, u, u_step);
  }
  __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) static void
  WeightVectorsAvx512(const __m512i* k, int32_t* u, size_t u_step) {
    winograd4_internal::WeightVectorsAvx512(k, u, u_step);
  }
#endif
  template <typename RowOf>
  static void TransformBlockRow(RowOf& row_of, size_t cols, int64_t y0, size_t by, size_t tw,
                                size_t q, Inputs& in, cpu::Isa isa) {
    thread_local std::vector<int32_t> scratch;
    winograd4_internal::TransformBlockRow(row_of, cols, y0, by, tw, q, in, scratch, isa);
  }
  static void Blocks(const Winograd4Weights& u, const Inputs& in, const Outputs& out, cpu::Isa isa,
                     PairProducts products) {
#if defined(__x86_64__)
    if (isa == cpu::Isa::kAvx512) {
      winograd_internal::BlocksAvx512<kPositions, BlockRun4>(u, in, out,
                                                             DotProducts(isa, products));
      return;
    }
    if (isa != cpu::Isa::kGeneric) {
      winograd_internal::BlocksAvx2<kPositions, BlockRun4>(u, in, out);
      return;
    }
#else
    static_cast<void>(isa);
    static_cast<void>(products);
#endif
    BlocksGeneric(u, in, out);
  }
};

}  // namespace winograd4_internal

// The inputs of the wider form: columns up to 4 past ow, and rows up to 4 past the last read
// (when oh or ow is not a multiple of 4) are read, within the bound Winograd4Exact checked.
using Winograd4Inputs = FormInputs<winograd4_internal::Blocks4>;

}  // namespace nyra::sim
