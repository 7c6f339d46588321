// A cheaper exact form of the 3x3, stride-1 convolutions the simulators run over a whole input
// tile: the minimal-filtering form that makes each 2x2 block of outputs from a 4x4 block of
// inputs with 16 products per input and output channel where the kernel positions take 36.
//
// With the integer transforms (the weights' transform doubled in both directions, so that it
// keeps whole numbers), every transformed input and weight is a 16-bit integer and the
// transformed sums are four times the accumulator words, exactly, while those stay below 2^29
// in magnitude: the words come out bit for bit as the kernel positions leave them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu_isa.h"
#include "ip_translate/pair_products.h"

namespace nyra::sim {

// Whether the cheaper form gives the exact words of a 3x3 convolution over `lanes` input
// channels (a whole number of blocks of 16) whose inputs are bytes, signed or not, and the
// zero point outside the tile: every transformed input (at most 4 × the largest input in
// magnitude) fits 16 bits, and every sum of 9 × lanes products of an input and an 8-bit weight
// lies below 2^29 in magnitude, so that four times it does not wrap.
inline bool WinogradExact(size_t lanes, int32_t zero_point, bool signed_input) {
  if (lanes == 0 || lanes % 16 != 0) return false;
  const int64_t largest =
      std::max<int64_t>(signed_input ? 128 : 255, std::abs(int64_t{zero_point}));
  return 4 * largest <= std::numeric_limits<int16_t>::max() &&
         9 * static_cast<int64_t>(lanes) * largest * 128 < (int64_t{1} << 29);
}

// Whether the cheaper form is the faster one for a convolution of `lanes` channels over oh × ow
// outputs: the weights' transform and the blocks' transforms cost about what the kernel
// positions save on fewer than 1024 lanes × blocks of 2 × 2 outputs (as measured on the tile
// shapes of whole networks: 16 blocks of 64 lanes pay, 16 of 32 do not).
inline bool WinogradPays(size_t lanes, size_t oh, size_t ow) {
  return lanes * ((oh + 1) / 2) * ((ow + 1) / 2) >= 1024;
}

namespace winograd_internal {

// The transformed weights of one input pair and output (both 16-bit halves at once) from the
// 3x3 kernel g (row by row): u[i × 4 + j] = Σ (2G)[i][a] g[a][b] (2G)[j][b], with 2G the rows
// (2,0,0), (1,1,1), (1,-1,1), (0,0,2).
inline void WeightWord(const int32_t* g, size_t step, int32_t* u, size_t u_step) {
  uint32_t words[16] = {};
  for (int h = 0; h < 2; ++h) {
    int32_t a[3][4];
    for (size_t r = 0; r < 3; ++r) {
      int32_t k[3];
      for (size_t c = 0; c < 3; ++c) {
        k[c] = static_cast<int16_t>(static_cast<uint32_t>(g[(r * 3 + c) * step]) >> (16 * h));
      }
      a[r][0] = 2 * k[0];
      a[r][1] = k[0] + k[1] + k[2];
      a[r][2] = k[0] - k[1] + k[2];
      a[r][3] = 2 * k[2];
    }
    for (size_t j = 0; j < 4; ++j) {
      const int32_t col[4] = {2 * a[0][j], a[0][j] + a[1][j] + a[2][j], a[0][j] - a[1][j] + a[2][j],
                              2 * a[2][j]};
      for (size_t i = 0; i < 4; ++i) {
        words[i * 4 + j] |= uint32_t{static_cast<uint16_t>(col[i])} << (16 * h);
      }
    }
  }
  for (size_t e = 0; e < 16; ++e) u[e * u_step] = static_cast<int32_t>(words[e]);
}

#if defined(__x86_64__)
// WeightWord of 8 words at once.
__attribute__((target("avx2"))) inline void WeightWordsAvx2(const int32_t* g, size_t step,
                                                            int32_t* u, size_t u_step) {
  __m256i a[3][4];
  for (size_t r = 0; r < 3; ++r) {
    __m256i k[3];
    for (size_t c = 0; c < 3; ++c) {
      k[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + (r * 3 + c) * step));
    }
    a[r][0] = _mm256_add_epi16(k[0], k[0]);
    a[r][1] = _mm256_add_epi16(_mm256_add_epi16(k[0], k[1]), k[2]);
    a[r][2] = _mm256_add_epi16(_mm256_sub_epi16(k[0], k[1]), k[2]);
    a[r][3] = _mm256_add_epi16(k[2], k[2]);
  }
  for (size_t j = 0; j < 4; ++j) {
    const __m256i col[4] = {_mm256_add_epi16(a[0][j], a[0][j]),
                            _mm256_add_epi16(_mm256_add_epi16(a[0][j], a[1][j]), a[2][j]),
                            _mm256_add_epi16(_mm256_sub_epi16(a[0][j], a[1][j]), a[2][j]),
                            _mm256_add_epi16(a[2][j], a[2][j])};
    for (size_t i = 0; i < 4; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + (i * 4 + j) * u_step), col[i]);
    }
  }
}
#endif

}  // namespace winograd_internal

namespace winograd_internal {
struct Blocks2;

// Words on a cache line, for the transformed weights. A thread keeps the largest block of the
// weights it let go, for the next weights it makes: a block is tens of kilobytes, which the
// allocator would hand back to the system and fault in again each time, and the block kept is
// still in the caches.
struct GiveWords {
  size_t count = 0;
  void operator()(int32_t* p) const;
};
using AlignedWords = std::unique_ptr<int32_t[], GiveWords>;

class WordsKept {
 public:
  WordsKept() = default;
  WordsKept(const WordsKept&) = delete;
  WordsKept& operator=(const WordsKept&) = delete;
  ~WordsKept() { Free(words_); }

  static WordsKept& OfThread() {
    thread_local WordsKept kept;
    return kept;
  }
  // At least `count` words: the block kept where it is large enough, else a new one.
  AlignedWords Take(size_t count) {
    if (words_ != nullptr && count_ >= count) {
      return AlignedWords(std::exchange(words_, nullptr), GiveWords{std::exchange(count_, 0)});
    }
    return AlignedWords(
        static_cast<int32_t*>(::operator new[](count * sizeof(int32_t), std::align_val_t{64})),
        GiveWords{count});
  }
  // Keeps the larger of `p` (`count` words) and the block kept, and frees the other.
  void Give(int32_t* p, size_t count) {
    if (words_ != nullptr && count_ >= count) {
      Free(p);
      return;
    }
    Free(words_);
    words_ = p;
    count_ = count;
  }

 private:
  static void Free(int32_t* p) {
    if (p != nullptr) ::operator delete[](p, std::align_val_t{64});
  }
  int32_t* words_ = nullptr;
  size_t count_ = 0;
};

inline void GiveWords::operator()(int32_t* p) const { WordsKept::OfThread().Give(p, count); }

inline AlignedWords TakeWords(size_t count) { return WordsKept::OfThread().Take(count); }

}  // namespace winograd_internal

// The transformed weights of `lanes` outputs over `lanes` inputs of a form of blocks (Form: its
// Form::kPositions transformed positions and the transform of one weight pair, Form::WeightWord,
// and of 8 at once, Form::WeightWordsAvx2), from the weight pairs of the 9 kernel positions:
// pair t × lanes / 2 + q of output o (input pair q of kernel position t, row by row) at
// pairs[(t × lanes / 2 + q) × lanes + o], as RowWeights keeps them. Pair q of transformed
// position e of output o lies at data()[e × pitch() + q × lanes + o]: the positions a few words
// more than their lanes / 2 × lanes words apart, so that the positions of a word do not share
// one set of the caches.
template <typename Form>
class FormWeights {
 public:
  FormWeights(const int32_t* pairs, size_t lanes, cpu::Isa isa = cpu::KernelIsa())
      : lanes_(lanes),
        pitch_(lanes / 2 * lanes + 16),
        words_(winograd_internal::TakeWords(Form::kPositions * pitch_)) {
    const size_t step = lanes / 2 * lanes;  // one kernel position's words
    size_t k = 0;
#if defined(__x86_64__)
    if (isa != cpu::Isa::kGeneric) {
      for (; k + 8 <= step; k += 8)
        Form::WeightWordsAvx2(pairs + k, step, words_.get() + k, pitch_);
    }
#else
    static_cast<void>(isa);
#endif
    for (; k < step; ++k) Form::WeightWord(pairs + k, step, words_.get() + k, pitch_);
  }
  // The same from the weight bytes themselves, without the pairs: input i of kernel position t
  // of output o is the signed byte lane(t, i)[o] (the pairs' low half from even i, the high half
  // from odd i).
  struct FromBytes {};
  template <typename LaneOf>
  FormWeights(FromBytes, LaneOf lane, size_t lanes, cpu::Isa isa = cpu::KernelIsa())
      : lanes_(lanes),
        pitch_(lanes / 2 * lanes + 16),
        words_(winograd_internal::TakeWords(Form::kPositions * pitch_)) {
    for (size_t q = 0; q < lanes / 2; ++q) {
      const uint8_t* low[9];
      const uint8_t* high[9];
      for (size_t t = 0; t < 9; ++t) {
        low[t] = lane(t, 2 * q);
        high[t] = lane(t, 2 * q + 1);
      }
      int32_t* u = words_.get() + q * lanes;
      size_t o = 0;
#if defined(__x86_64__)
      if constexpr (kHasAvx512Words) {
        if (isa == cpu::Isa::kAvx512) {
          for (; o + 16 <= lanes; o += 16) PairsOfBytesAvx512(low, high, o, u + o);
        }
      }
      if (isa != cpu::Isa::kGeneric) {
        for (; o + 8 <= lanes; o += 8) PairsOfBytesAvx2(low, high, o, u + o);
      }
#else
      static_cast<void>(isa);
#endif
      for (; o < lanes; ++o) {
        int32_t g[9];
        for (size_t t = 0; t < 9; ++t) {
          const auto l = static_cast<uint16_t>(int16_t{static_cast<int8_t>(low[t][o])});
          const auto h = static_cast<uint16_t>(int16_t{static_cast<int8_t>(high[t][o])});
          g[t] = static_cast<int32_t>(l | uint32_t{h} << 16);
        }
        Form::WeightWord(g, 1, u + o, pitch_);
      }
    }
  }
  size_t lanes() const { return lanes_; }
  size_t pitch() const { return pitch_; }
  const int32_t* data() const { return words_.get(); }

 private:
#if defined(__x86_64__)
  // The pairs of outputs o..o + 7 of the 9 kernel positions, widened from their bytes, through
  // the form's transform into u.
  __attribute__((target("avx2"))) void PairsOfBytesAvx2(const uint8_t* const* low,
                                                        const uint8_t* const* high, size_t o,
                                                        int32_t* u) const {
    alignas(32) int32_t g[9 * 8];
    for (size_t t = 0; t < 9; ++t) {
      const __m128i l =
          _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(low[t] + o)));
      const __m128i h =
          _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(high[t] + o)));
      _mm256_store_si256(reinterpret_cast<__m256i*>(g + 8 * t),
                         _mm256_set_m128i(_mm_unpackhi_epi16(l, h), _mm_unpacklo_epi16(l, h)));
    }
    Form::WeightWordsAvx2(g, 8, u, pitch_);
  }

  // Whether the form transforms 16 weight pairs at once on AVX-512, from the 9 kernel vectors
  // in registers (Form::WeightVectorsAvx512).
  static constexpr bool kHasAvx512Words = requires(const __m512i* k, int32_t* u) {
    Form::WeightVectorsAvx512(k, u, size_t{16});
  };

  // PairsOfBytesAvx2 of outputs o..o + 15 on AVX-512, the kernel vectors kept in registers: the
  // bytes of the low and the high lane interleaved, then each widened into its 16-bit half.
  __attribute__((target("avx512f,avx512bw,avx512vl"))) void PairsOfBytesAvx512(
      const uint8_t* const* low, const uint8_t* const* high, size_t o, int32_t* u) const {
    __m512i k[9];
#pragma GCC unroll 9
    for (size_t t = 0; t < 9; ++t) {
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low[t] + o));
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high[t] + o));
      k[t] =
          _mm512_cvtepi8_epi16(_mm256_set_m128i(_mm_unpackhi_epi8(l, h), _mm_unpacklo_epi8(l, h)));
    }
    Form::WeightVectorsAvx512(k, u, pitch_);
  }
#endif

  // The words start on a cache line, and so does every vector of 16 of them (the pitch is a
  // whole number of lines for 32 or 64 lanes): a vector load or store that spans two lines
  // costs two.
  size_t lanes_;
  size_t pitch_;
  winograd_internal::AlignedWords words_;
};

// The weights of the form of 2 × 2 blocks.
using WinogradWeights = FormWeights<winograd_internal::Blocks2>;

namespace winograd_internal {

// Transformed inputs of a tile of th × tw blocks: pair q of position e of block b (row by row)
// at words[(e × pairs + q) × pitch + b], each row of blocks stored a few words past its end
// (the vector stores' spill, overwritten by the next row of blocks or left in the slack).
struct Inputs {
  size_t pairs = 0;
  size_t blocks = 0;
  size_t pitch = 0;
  int32_t* words = nullptr;
};

// Horizontal transform j of columns n..n + 3 of a vertically transformed row t, in half h of
// each pair: position i × 4 + j of a block takes it from vertical transform i.
inline int32_t Horizontal(const int16_t* t, size_t n, size_t j, int h) {
  const int32_t a = t[2 * n + h], b = t[2 * (n + 1) + h], c = t[2 * (n + 2) + h],
                d = t[2 * (n + 3) + h];
  switch (j) {
    case 0:
      return a - c;
    case 1:
      return b + c;
    case 2:
      return c - b;
    default:
      return b - d;
  }
}

// The transform of 4 input rows d[r] of one pair, `used` columns readable in each, into the
// transformed inputs of blocks 0..tw - 1 at out[e × step + b]: the rows' vertical transforms
// t[i] (columns past `used` 0, `width` columns in all), then the horizontal transform of the
// columns 2b..2b + 3 of each.
inline void TransformRowsGeneric(const int16_t* const* d, size_t used, size_t width,
                                 int16_t* const* t, int32_t* out, size_t step, size_t tw) {
  for (size_t n = 0; n < width; ++n) {
    for (size_t h = 0; h < 2; ++h) {
      int32_t x[4] = {0, 0, 0, 0};
      if (n < used) {
        for (size_t r = 0; r < 4; ++r) x[r] = d[r][2 * n + h];
      }
      t[0][2 * n + h] = static_cast<int16_t>(x[0] - x[2]);
      t[1][2 * n + h] = static_cast<int16_t>(x[1] + x[2]);
      t[2][2 * n + h] = static_cast<int16_t>(x[2] - x[1]);
      t[3][2 * n + h] = static_cast<int16_t>(x[1] - x[3]);
    }
  }
  for (size_t b = 0; b < tw; ++b) {
    for (size_t e = 0; e < 16; ++e) {
      uint32_t word = 0;
      for (int h = 0; h < 2; ++h) {
        const auto v = static_cast<uint16_t>(Horizontal(t[e / 4], 2 * b, e % 4, h));
        word |= uint32_t{v} << (16 * h);
      }
      out[e * step + b] = static_cast<int32_t>(word);
    }
  }
}

#if defined(__x86_64__)
// TransformRowsGeneric four blocks a pass, in registers: the 11 columns 2b..2b + 10 of the 4
// rows read at 4 offsets, vertically then horizontally transformed, the even column starts
// kept. The stores of the last pass may reach 3 words past block tw - 1. A pass whose columns
// pass `used` reads a copy of them, padded with 0.
__attribute__((target("avx2"))) inline void TransformRowsAvx2(const int16_t* const* d, size_t used,
                                                              int32_t* out, size_t step,
                                                              size_t tw) {
  const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  alignas(32) int32_t copy[4][16];
  for (size_t b = 0; b < tw; b += 4) {
    const size_t c0 = 2 * b;
    const int32_t* rows[4];
    if (c0 + 11 <= used) {
      for (size_t r = 0; r < 4; ++r) rows[r] = reinterpret_cast<const int32_t*>(d[r]) + c0;
    } else {
      for (size_t r = 0; r < 4; ++r) {
        const size_t n = used > c0 ? used - c0 : 0;
        std::memset(copy[r], 0, sizeof copy[r]);
        std::memcpy(copy[r], d[r] + 2 * c0, n * sizeof(int32_t));
        rows[r] = copy[r];
      }
    }
    __m256i t[4][4];  // vertical transform i of the columns at offset k
    for (size_t k = 0; k < 4; ++k) {
      __m256i x[4];
      for (size_t r = 0; r < 4; ++r) {
        x[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + k));
      }
      t[0][k] = _mm256_sub_epi16(x[0], x[2]);
      t[1][k] = _mm256_add_epi16(x[1], x[2]);
      t[2][k] = _mm256_sub_epi16(x[2], x[1]);
      t[3][k] = _mm256_sub_epi16(x[1], x[3]);
    }
    for (size_t i = 0; i < 4; ++i) {
      const __m256i h[4] = {_mm256_sub_epi16(t[i][0], t[i][2]), _mm256_add_epi16(t[i][1], t[i][2]),
                            _mm256_sub_epi16(t[i][2], t[i][1]), _mm256_sub_epi16(t[i][1], t[i][3])};
      for (size_t j = 0; j < 4; ++j) {
        const __m256i kept = _mm256_permutevar8x32_epi32(h[j], even);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (i * 4 + j) * step + b),
                         _mm256_castsi256_si128(kept));
      }
    }
  }
}
#endif

// The inputs of output block row `by` for pair q: input rows row_of(y0 + 2by + r, q), r < 4,
// `cols` columns readable in each, through the 4 × 4 transform into `in`.
template <typename RowOf>
void TransformBlockRow(RowOf& row_of, size_t cols, int64_t y0, size_t by, size_t tw, size_t q,
                       Inputs& in, std::vector<int16_t>& scratch, cpu::Isa isa) {
  const int16_t* d[4];
  for (size_t r = 0; r < 4; ++r) d[r] = row_of(y0 + static_cast<int64_t>(2 * by + r), q);
  const size_t used = std::min(cols, 2 * tw + 2);
  int32_t* out = in.words + q * in.pitch + by * tw;
  const size_t step = in.pairs * in.pitch;
#if defined(__x86_64__)
  if (isa != cpu::Isa::kGeneric) {
    TransformRowsAvx2(d, used, out, step, tw);
    return;
  }
#else
  static_cast<void>(isa);
#endif
  // The vertical transforms' columns: those of every block.
  const size_t width = 2 * tw + 2;
  if (scratch.size() < 4 * width * 2) scratch.resize(4 * width * 2);
  int16_t* t[4];
  for (size_t i = 0; i < 4; ++i) t[i] = scratch.data() + i * width * 2;
  TransformRowsGeneric(d, used, width, t, out, step, tw);
}

// The 2 × 2 outputs of one block from its 16 transformed sums m[e], e = i × 4 + j, each four
// times the output: y[a][b] = Σ A[i][a] A[j][b] m[i × 4 + j] / 4 with A's columns (1,1,1,0) and
// (0,1,-1,-1).
inline void OutputsOf(const uint32_t* m, size_t step, uint32_t y[2][2]) {
  uint32_t r[2][4];
  for (size_t j = 0; j < 4; ++j) {
    r[0][j] = m[j * step] + m[(4 + j) * step] + m[(8 + j) * step];
    r[1][j] = m[(4 + j) * step] - m[(8 + j) * step] - m[(12 + j) * step];
  }
  for (size_t a = 0; a < 2; ++a) {
    y[a][0] = static_cast<uint32_t>(static_cast<int32_t>(r[a][0] + r[a][1] + r[a][2]) >> 2);
    y[a][1] = static_cast<uint32_t>(static_cast<int32_t>(r[a][1] - r[a][2] - r[a][3]) >> 2);
  }
}

// Where the sums of block b's outputs go: output (2by + a, 2bx + c) of the oh × ow outputs at
// sums[pixel × pitch + o], set or added.
struct Outputs {
  size_t oh;
  size_t ow;
  size_t tw;
  int32_t* sums;
  size_t pitch;
  bool first;

  template <typename Put>
  void Each(size_t b, Put put) const {
    const size_t by = b / tw, bx = b % tw;
    for (size_t a = 0; a < 2; ++a) {
      const size_t y = 2 * by + a;
      if (y >= oh) break;
      for (size_t c = 0; c < 2; ++c) {
        const size_t x = 2 * bx + c;
        if (x >= ow) break;
        put(a, c, sums + (y * ow + x) * pitch);
      }
    }
  }
};

// The products of block b by every output, for each of kPositions transformed positions, one
// at a time: the sums into m[e × lanes + o].
template <size_t kPositions, typename Weights>
void ProductsGeneric(const Weights& u, const Inputs& in, size_t b, uint32_t* m) {
  const size_t lanes = u.lanes(), pairs = in.pairs;
  for (size_t e = 0; e < kPositions; ++e) {
    uint32_t* me = m + e * lanes;
    std::fill(me, me + lanes, 0u);
    for (size_t q = 0; q < pairs; ++q) {
      const int32_t x = in.words[(e * pairs + q) * in.pitch + b];
      const int32_t x0 = static_cast<int16_t>(x & 0xffff);
      const int32_t x1 = static_cast<int16_t>(static_cast<uint32_t>(x) >> 16);
      const int32_t* w = u.data() + e * u.pitch() + q * lanes;
      for (size_t o = 0; o < lanes; ++o) {
        const int32_t w0 = static_cast<int16_t>(w[o] & 0xffff);
        const int32_t w1 = static_cast<int16_t>(static_cast<uint32_t>(w[o]) >> 16);
        me[o] += static_cast<uint32_t>(w0 * x0) + static_cast<uint32_t>(w1 * x1);
      }
    }
  }
}

inline void BlocksGeneric(const WinogradWeights& u, const Inputs& in, const Outputs& out) {
  const size_t lanes = u.lanes();
  std::vector<uint32_t> m(16 * lanes);
  for (size_t b = 0; b < in.blocks; ++b) {
    ProductsGeneric<16>(u, in, b, m.data());
    for (size_t o = 0; o < lanes; ++o) {
      uint32_t y[2][2];
      OutputsOf(m.data() + o, lanes, y);
      out.Each(b, [&](size_t a, size_t c, int32_t* at) {
        at[o] = static_cast<int32_t>(y[a][c] + (out.first ? 0u : static_cast<uint32_t>(at[o])));
      });
    }
  }
}

#if defined(__x86_64__)
// Blocks b0..b0 + kBlocks - 1 by every output: for each transformed position, 16 outputs at a
// time in registers, 8 a vector, one broadcast of a transformed input pair serving both vectors
// and one load of the weights serving every block, the sums into m[(n × 16 + e) × lanes + o];
// then each block's outputs from its 16 sums.
// The products of blocks b0..b0 + kBlocks - 1 by every output, for each of kPositions
// transformed positions: 16 outputs at a time in registers, 8 a vector, one broadcast of a
// transformed input pair serving both vectors and one load of the weights serving every block,
// the sums into m[(n × kPositions + e) × lanes + o].
template <size_t kPositions, size_t kBlocks, typename Weights>
__attribute__((target("avx2"), always_inline)) inline void ProductsAvx2(const Weights& u,
                                                                        const Inputs& in, size_t b0,
                                                                        int32_t* m) {
  const size_t lanes = u.lanes(), pairs = in.pairs;
  for (size_t e = 0; e < kPositions; ++e) {
    const int32_t* xe = in.words + e * pairs * in.pitch + b0;
    for (size_t o0 = 0; o0 < lanes; o0 += 16) {
      __m256i s[2][kBlocks];
#pragma GCC unroll 6
      for (size_t n = 0; n < kBlocks; ++n) s[0][n] = s[1][n] = _mm256_setzero_si256();
      const int32_t* w = u.data() + e * u.pitch() + o0;
      const int32_t* x = xe;
#pragma GCC unroll 2
      for (size_t q = 0; q < pairs; ++q, w += lanes, x += in.pitch) {
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8));
#pragma GCC unroll 6
        for (size_t n = 0; n < kBlocks; ++n) {
          const __m256i v = _mm256_set1_epi32(x[n]);
          s[0][n] = _mm256_add_epi32(s[0][n], _mm256_madd_epi16(w0, v));
          s[1][n] = _mm256_add_epi32(s[1][n], _mm256_madd_epi16(w1, v));
        }
      }
#pragma GCC unroll 6
      for (size_t n = 0; n < kBlocks; ++n) {
        int32_t* to = m + (n * kPositions + e) * lanes + o0;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), s[0][n]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8), s[1][n]);
      }
    }
  }
}

// ProductsAvx2 on AVX-512: kVectors × 16 outputs at a time in registers, 16 a vector, one
// broadcast of a transformed input pair serving every vector and one load of the weights
// serving every block, the sums into m[(n × kPositions + e) × lanes + o]. The lanes are a whole
// number of blocks of kVectors × 16. With kDot, each product and its sum take the dot-product
// instruction, which the caller has checked the processor has (DotProducts).
template <size_t kPositions, size_t kBlocks, size_t kVectors, bool kDot, typename Weights>
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline void ProductsAvx512(
    const Weights& u, const Inputs& in, size_t b0, int32_t* m) {
  const size_t lanes = u.lanes(), pairs = in.pairs;
  for (size_t e = 0; e < kPositions; ++e) {
    const int32_t* xe = in.words + e * pairs * in.pitch + b0;
    for (size_t o0 = 0; o0 < lanes; o0 += 16 * kVectors) {
      __m512i s[kVectors][kBlocks];
#pragma GCC unroll 2
      for (size_t v = 0; v < kVectors; ++v) {
#pragma GCC unroll 12
        for (size_t n = 0; n < kBlocks; ++n) s[v][n] = _mm512_setzero_si512();
      }
      const int32_t* w = u.data() + e * u.pitch() + o0;
      const int32_t* x = xe;
      for (size_t q = 0; q < pairs; ++q, w += lanes, x += in.pitch) {
        __m512i wv[kVectors];
#pragma GCC unroll 2
        for (size_t v = 0; v < kVectors; ++v) wv[v] = _mm512_loadu_si512(w + 16 * v);
#pragma GCC unroll 12
        for (size_t n = 0; n < kBlocks; ++n) {
          const __m512i xv = _mm512_set1_epi32(x[n]);
#pragma GCC unroll 2
          for (size_t v = 0; v < kVectors; ++v) {
            s[v][n] = AddPairProducts<kDot>(s[v][n], wv[v], xv);
          }
        }
      }
#pragma GCC unroll 12
      for (size_t n = 0; n < kBlocks; ++n) {
        int32_t* to = m + (n * kPositions + e) * lanes + o0;
#pragma GCC unroll 2
        for (size_t v = 0; v < kVectors; ++v) _mm512_storeu_si512(to + 16 * v, s[v][n]);
      }
    }
  }
}

// The widest run of blocks on AVX-512: 12 blocks by 2 vectors keep 24 sums, the 2 weight
// vectors and the broadcast input in the 32 registers.
constexpr size_t kBlockRunAvx512 = 12;

template <size_t kBlocks>
__attribute__((target("avx2"))) void BlockRunAvx2(const WinogradWeights& u, const Inputs& in,
                                                  size_t b0, int32_t* m, const Outputs& out) {
  const size_t lanes = u.lanes();
  ProductsAvx2<16, kBlocks>(u, in, b0, m);
  for (size_t n = 0; n < kBlocks; ++n) {
    const size_t by = (b0 + n) / out.tw, bx = (b0 + n) % out.tw;
    const int32_t* mn = m + n * 16 * lanes;
    for (size_t o = 0; o < lanes; o += 8) {
      __m256i r[2][4];
      for (size_t j = 0; j < 4; ++j) {
        __m256i mi[4];
        for (size_t i = 0; i < 4; ++i) {
          mi[i] =
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mn + (i * 4 + j) * lanes + o));
        }
        r[0][j] = _mm256_add_epi32(_mm256_add_epi32(mi[0], mi[1]), mi[2]);
        r[1][j] = _mm256_sub_epi32(_mm256_sub_epi32(mi[1], mi[2]), mi[3]);
      }
      __m256i y[2][2];
      for (size_t a = 0; a < 2; ++a) {
        y[a][0] =
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(r[a][0], r[a][1]), r[a][2]), 2);
        y[a][1] =
            _mm256_srai_epi32(_mm256_sub_epi32(_mm256_sub_epi32(r[a][1], r[a][2]), r[a][3]), 2);
      }
      for (size_t a = 0; a < 2 && 2 * by + a < out.oh; ++a) {
        for (size_t c = 0; c < 2 && 2 * bx + c < out.ow; ++c) {
          auto* to = reinterpret_cast<__m256i*>(
              out.sums + ((2 * by + a) * out.ow + 2 * bx + c) * out.pitch + o);
          _mm256_storeu_si256(
              to, out.first ? y[a][c] : _mm256_add_epi32(_mm256_loadu_si256(to), y[a][c]));
        }
      }
    }
  }
}

// The widest run of blocks: 6 blocks by 2 vectors keep 12 sums, the 2 weight vectors and the
// broadcast input in the 16 registers.
constexpr size_t kBlockRun = 6;

template <typename Weights>
using BlockRunFn = void (*)(const Weights&, const Inputs&, size_t, int32_t*, const Outputs&);

template <typename Weights, template <size_t> class Run, size_t... kBlocks>
constexpr std::array<BlockRunFn<Weights>, sizeof...(kBlocks)> BlockRunsAvx2(
    std::index_sequence<kBlocks...>) {
  return {&Run<kBlocks + 1>::Avx2...};
}

// The blocks of `in` in runs of equal lengths (within one) of at most kLongest, each through
// runs_of[length - 1] with the sums of kPositions transformed positions of every block of the
// run in storage the thread keeps from call to call.
template <size_t kPositions, size_t kLongest, typename Weights>
void BlocksInRuns(const std::array<BlockRunFn<Weights>, kLongest>& runs_of, const Weights& u,
                  const Inputs& in, const Outputs& out) {
  if (in.blocks == 0) return;
  const size_t runs = (in.blocks + kLongest - 1) / kLongest;
  const size_t narrow = in.blocks / runs, wide = in.blocks % runs;
  thread_local std::vector<int32_t> m;
  if (m.size() < kLongest * kPositions * u.lanes()) m.resize(kLongest * kPositions * u.lanes());
  size_t b0 = 0;
  for (size_t r = 0; r < runs; ++r) {
    const size_t count = narrow + (r < wide ? 1 : 0);
    runs_of[count - 1](u, in, b0, m.data(), out);
    b0 += count;
  }
}

// BlocksInRuns through Run<length>::Avx2, in runs of at most kBlockRun blocks.
template <size_t kPositions, template <size_t> class Run, typename Weights>
void BlocksAvx2(const Weights& u, const Inputs& in, const Outputs& out) {
  static constexpr auto kRuns = BlockRunsAvx2<Weights, Run>(std::make_index_sequence<kBlockRun>());
  BlocksInRuns<kPositions>(kRuns, u, in, out);
}

template <typename Weights, template <size_t> class Run, size_t... kBlocks>
constexpr std::array<BlockRunFn<Weights>, sizeof...(kBlocks)> BlockRunsAvx512(
    std::index_sequence<kBlocks...>) {
  return {&Run<kBlocks + 1>::Avx512...};
}

template <typename Weights, template <size_t> class Run, size_t... kBlocks>
constexpr std::array<BlockRunFn<Weights>, sizeof...(kBlocks)> BlockRunsAvx512Dot(
    std::index_sequence<kBlocks...>) {
  return {&Run<kBlocks + 1>::Avx512Dot...};
}

// BlocksInRuns through Run<length>::Avx512, or Run<length>::Avx512Dot with `dot`, in runs of at
// most kBlockRunAvx512 blocks.
template <size_t kPositions, template <size_t> class Run, typename Weights>
void BlocksAvx512(const Weights& u, const Inputs& in, const Outputs& out, bool dot) {
  static constexpr auto kRuns =
      BlockRunsAvx512<Weights, Run>(std::make_index_sequence<kBlockRunAvx512>());
  static constexpr auto kDotRuns =
      BlockRunsAvx512Dot<Weights, Run>(std::make_index_sequence<kBlockRunAvx512>());
  BlocksInRuns<kPositions>(dot ? kDotRuns : kRuns, u, in, out);
}

template <size_t kBlocks>
struct BlockRun2 {
  static void Avx2(const WinogradWeights& u, const Inputs& in, size_t b0, int32_t* m,
                   const Outputs& out) {
    BlockRunAvx2<kBlocks>(u, in, b0, m, out);
  }
};
#endif

// The form of 2 × 2 blocks of outputs from 4 × 4 blocks of inputs.
struct Blocks2 {
  static constexpr size_t kSide = 2;
  static constexpr size_t kPositions = 16;
  static void WeightWord(const int32_t* g, size_t step, int32_t* u, size_t u_step) {
    winograd_internal::WeightWord(g, step, u, u_step);
  }
#if defined(__x86_64__)
  __attribute__((target("avx2"))) static void WeightWordsAvx2(const int32_t* g, size_t step,
                                                              int32_t* u, size_t u_step) {
    winograd_internal::WeightWordsAvx2(g, step, u, u_step);
  }
#endif
  template <typename RowOf>
  static void TransformBlockRow(RowOf& row_of, size_t cols, int64_t y0, size_t by, size_t tw,
                                size_t q, Inputs& in, cpu::Isa isa) {
    thread_local std::vector<int16_t> scratch;
    winograd_internal::TransformBlockRow(row_of, cols, y0, by, tw, q, in, scratch, isa);
  }
  static void Blocks(const WinogradWeights& u, const Inputs& in, const Outputs& out, cpu::Isa isa,
                     PairProducts) {
#if defined(__x86_64__)
    if (isa != cpu::Isa::kGeneric) {
      BlocksAvx2<kPositions, BlockRun2>(u, in, out);
      return;
    }
#else
    static_cast<void>(isa);
#endif
    BlocksGeneric(u, in, out);
  }
};

}  // namespace winograd_internal

// The transformed inputs of a 3x3, stride-1 convolution over `lanes` input channels into oh ×
// ow outputs, in the blocks of a form (Form: Form::kSide × Form::kSide outputs a block, from
// Form::kSide + 2 rows and columns of inputs, through Form::TransformBlockRow): output row oy,
// kernel row ky reads input row y0 + oy + ky; row_of(y, q) is where input pair q of row y
// starts, column n (output column n at kernel column 0) at 2n past it, `cols` columns readable
// (at least PaddedWidth(ow) + 2), each holding inputs within the bound the form's exactness
// check took. Columns and rows past the outputs up to the last block's (when oh or ow is not a
// multiple of the block) are read and their sums dropped. The transform keeps no reference to
// the rows: a caller that keeps the rows unchanged may keep it beside them.
template <typename Form>
class FormInputs {
 public:
  template <typename RowOf>
  FormInputs(RowOf row_of, size_t cols, int64_t y0, size_t oh, size_t ow, size_t lanes,
             cpu::Isa isa = cpu::KernelIsa())
      : y0_(y0), oh_(oh), ow_(ow), lanes_(lanes) {
    Shape(oh, ow, lanes, in_);
    words_ = std::make_unique_for_overwrite<int32_t[]>(Form::kPositions * in_.pairs * in_.pitch);
    in_.words = words_.get();
    TransformInto(row_of, cols, y0_, ow_, in_, isa);
  }

  // Whether the transform is that of a convolution of this geometry.
  bool Fits(int64_t y0, size_t oh, size_t ow, size_t lanes) const {
    return y0 == y0_ && oh == oh_ && ow == ow_ && lanes == lanes_;
  }
  const winograd_internal::Inputs& inputs() const { return in_; }

  // The same transform into storage the thread keeps from call to call, for a caller that does
  // not keep it: valid until the thread's next call.
  template <typename RowOf>
  static winograd_internal::Inputs Passing(RowOf row_of, size_t cols, int64_t y0, size_t oh,
                                           size_t ow, size_t lanes,
                                           cpu::Isa isa = cpu::KernelIsa()) {
    winograd_internal::Inputs in;
    Shape(oh, ow, lanes, in);
    // Every word read is written first.
    thread_local std::vector<int32_t> words;
    const size_t count = Form::kPositions * in.pairs * in.pitch;
    if (words.size() < count) words.resize(count);
    in.words = words.data();
    TransformInto(row_of, cols, y0, ow, in, isa);
    return in;
  }

 private:
  static constexpr size_t kSide = Form::kSide;

  static void Shape(size_t oh, size_t ow, size_t lanes, winograd_internal::Inputs& in) {
    in.pairs = lanes / 2;
    in.blocks = ((oh + kSide - 1) / kSide) * ((ow + kSide - 1) / kSide);
    in.pitch = in.blocks + 4;
  }

  template <typename RowOf>
  static void TransformInto(RowOf& row_of, size_t cols, int64_t y0, size_t ow,
                            winograd_internal::Inputs& in, cpu::Isa isa) {
    const size_t tw = (ow + kSide - 1) / kSide;
    const size_t th = tw == 0 ? 0 : in.blocks / tw;
    for (size_t by = 0; by < th; ++by) {
      for (size_t q = 0; q < in.pairs; ++q) {
        Form::TransformBlockRow(row_of, cols, y0, by, tw, q, in, isa);
      }
    }
  }

  int64_t y0_;
  size_t oh_;
  size_t ow_;
  size_t lanes_;
  winograd_internal::Inputs in_;
  std::unique_ptr<int32_t[]> words_;
};

// The inputs of the form of 2 × 2 blocks: columns up to 2 past ow, and rows up to 2 past the
// last read (when oh or ow is odd) are read, within the bound WinogradExact checked.
using WinogradInputs = FormInputs<winograd_internal::Blocks2>;

// The sums of a 3x3, stride-1 convolution over `u.lanes()` input and output channels in the
// blocks of a form, whose inputs `in` are transformed, into oh × ow outputs kept pixel by pixel:
// output o of pixel (y, x) at sums[(y × ow + x) × pitch + o], set when `first`, else added,
// modulo 2^32, the same words as the sums of its 9 kernel positions where the form's exactness
// check (WinogradExact for 2 × 2 blocks) holds for its inputs.
template <typename Form>
void WinogradSums(const FormWeights<Form>& u, const winograd_internal::Inputs& in, size_t oh,
                  size_t ow, int32_t* sums, size_t pitch, bool first,
                  cpu::Isa isa = cpu::KernelIsa(), PairProducts products = PairProducts::kFastest) {
  if (oh == 0 || ow == 0) return;
  const winograd_internal::Outputs out{oh,   ow,    (ow + Form::kSide - 1) / Form::kSide,
                                       sums, pitch, first};
  Form::Blocks(u, in, out, isa, products);
}

// WinogradSums of the inputs at row_of (as FormInputs reads them), transformed for this call
// alone.
template <typename Form, typename RowOf>
void WinogradSums(const FormWeights<Form>& u, RowOf row_of, size_t cols, int64_t y0, size_t oh,
                  size_t ow, int32_t* sums, size_t pitch, bool first,
                  cpu::Isa isa = cpu::KernelIsa(), PairProducts products = PairProducts::kFastest) {
  if (oh == 0 || ow == 0) return;
  const winograd_internal::Inputs in =
      FormInputs<Form>::Passing(row_of, cols, y0, oh, ow, u.lanes(), isa);
  WinogradSums(u, in, oh, ow, sums, pitch, first, isa, products);
}

}  // namespace nyra::sim
