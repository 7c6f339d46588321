// The 16-bit matrix-vector product: a generic variant, and on x86-64 an AVX2 and an AVX-512
// variant built on the 16-bit multiply-add instruction (VPMADDWD).
#include "ip_translate/orvik2c/int16_dot.h"

#include <algorithm>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nyra::sim {
inline namespace orvik2c {
namespace {

inline uint32_t Product(int16_t w, int16_t in) {
  return static_cast<uint32_t>(int32_t{w} * int32_t{in});
}

// kCols 0: `cols` columns, known only at run time.
template <uint32_t kCols>
inline void AddRowsGeneric(const int16_t* w, const int16_t* in, uint32_t rows, uint32_t cols,
                           uint32_t* out) {
  const uint32_t count = kCols != 0 ? kCols : cols;
  for (uint32_t r = 0; r < rows; ++r) {
    const int16_t* row = w + static_cast<uint64_t>(r) * count;
    uint32_t sum = 0;
    for (uint32_t c = 0; c < count; ++c) sum += Product(row[c], in[c]);
    out[r] += sum;
  }
}

void MatVecAdd16Generic(const int16_t* w, const int16_t* in, uint32_t rows, uint32_t cols,
                        uint32_t* out) {
  // Rows of 64 columns (64 lanes) get a loop of known length, which the compiler unrolls.
  if (cols == 64) {
    AddRowsGeneric<64>(w, in, rows, cols, out);
  } else {
    AddRowsGeneric<0>(w, in, rows, cols, out);
  }
}

#if defined(__x86_64__)

// VPMADDWD adds two exact 32-bit products; the one pair that leaves the signed range
// ((-2^15)^2 twice, 2^31) gives 0x80000000, which is that sum modulo 2^32, so every lane holds
// its wrapped sum. Rows go eight at a time, whose lane sums end in one vector.

constexpr uint32_t kRowBlock = 8;

__attribute__((target("avx2"))) inline __m256i Load256(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline uint32_t SumLanes(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// Lane r of the result: the sum of the lanes of acc[r].
__attribute__((target("avx2"))) inline __m256i SumLanes8(const __m256i* acc) {
  const __m256i t0 = _mm256_hadd_epi32(acc[0], acc[1]);
  const __m256i t1 = _mm256_hadd_epi32(acc[2], acc[3]);
  const __m256i t2 = _mm256_hadd_epi32(acc[4], acc[5]);
  const __m256i t3 = _mm256_hadd_epi32(acc[6], acc[7]);
  // Sums of the low 128-bit halves of rows 0-3 and 4-7, then of the high halves.
  const __m256i u0 = _mm256_hadd_epi32(t0, t1);
  const __m256i u1 = _mm256_hadd_epi32(t2, t3);
  return _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20),
                          _mm256_permute2x128_si256(u0, u1, 0x31));
}

// out[r + k] for k < 8 plus the lanes of `sums` and the products of columns `from` to `cols`.
__attribute__((target("avx2"))) inline void AddBlock(__m256i sums, const int16_t* w,
                                                     const int16_t* in, uint32_t r, uint32_t from,
                                                     uint32_t cols, uint32_t* out) {
  auto* dst = reinterpret_cast<__m256i*>(out + r);
  _mm256_storeu_si256(dst, _mm256_add_epi32(_mm256_loadu_si256(dst), sums));
  if (from == cols) return;
  for (uint32_t k = 0; k < kRowBlock; ++k) {
    const int16_t* row = w + static_cast<uint64_t>(r + k) * cols;
    uint32_t sum = 0;
    for (uint32_t c = from; c < cols; ++c) sum += Product(row[c], in[c]);
    out[r + k] += sum;
  }
}

// The lane sums of the first `whole` columns of one row.
__attribute__((target("avx2"))) inline __m256i RowSums256(const int16_t* row, const int16_t* in,
                                                          uint32_t whole) {
  __m256i acc = _mm256_setzero_si256();
  for (uint32_t c = 0; c < whole; c += 16) {
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(Load256(row + c), Load256(in + c)));
  }
  return acc;
}

template <uint32_t kCols>
__attribute__((target("avx2"))) inline void AddRowsAvx2(const int16_t* w, const int16_t* in,
                                                        uint32_t rows, uint32_t count,
                                                        uint32_t* out) {
  const uint32_t cols = kCols != 0 ? kCols : count;
  const uint32_t whole = cols / 16 * 16;
  uint32_t r = 0;
  for (; r + kRowBlock <= rows; r += kRowBlock) {
    __m256i acc[kRowBlock];
#pragma GCC unroll 8
    for (uint32_t k = 0; k < kRowBlock; ++k) {
      acc[k] = RowSums256(w + static_cast<uint64_t>(r + k) * cols, in, whole);
    }
    AddBlock(SumLanes8(acc), w, in, r, whole, cols, out);
  }
  for (; r < rows; ++r) {
    const int16_t* row = w + static_cast<uint64_t>(r) * cols;
    uint32_t sum = SumLanes(RowSums256(row, in, whole));
    for (uint32_t c = whole; c < cols; ++c) sum += Product(row[c], in[c]);
    out[r] += sum;
  }
}

__attribute__((target("avx2"))) void MatVecAdd16Avx2(const int16_t* w, const int16_t* in,
                                                     uint32_t rows, uint32_t cols, uint32_t* out) {
  if (cols == 64) {
    AddRowsAvx2<64>(w, in, rows, cols, out);
  } else {
    AddRowsAvx2<0>(w, in, rows, cols, out);
  }
}

// The lane sums of one row, folded onto 256 bits; the last `rest` columns are read under
// `tail` (masked-off elements are neither read nor faulted on).
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m256i RowSums512(
    const int16_t* row, const int16_t* in, uint32_t whole, uint32_t rest, __mmask32 tail,
    __m512i in_tail) {
  __m512i acc = _mm512_setzero_si512();
  for (uint32_t c = 0; c < whole; c += 32) {
    acc = _mm512_add_epi32(
        acc, _mm512_madd_epi16(_mm512_loadu_si512(row + c), _mm512_loadu_si512(in + c)));
  }
  if (rest != 0) {
    acc = _mm512_add_epi32(acc,
                           _mm512_madd_epi16(_mm512_maskz_loadu_epi16(tail, row + whole), in_tail));
  }
  // The zero-masking extracts: the plain ones start from an undefined register, which GCC's
  // uninitialised-use warning reports.
  return _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xff, acc, 0),
                          _mm512_maskz_extracti64x4_epi64(0xff, acc, 1));
}

template <uint32_t kCols>
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void AddRowsAvx512(
    const int16_t* w, const int16_t* in, uint32_t rows, uint32_t count, uint32_t* out) {
  const uint32_t cols = kCols != 0 ? kCols : count;
  const uint32_t whole = cols / 32 * 32;
  const uint32_t rest = cols - whole;
  const auto tail = static_cast<__mmask32>((uint64_t{1} << rest) - 1);
  const __m512i in_tail = _mm512_maskz_loadu_epi16(tail, in + whole);
  uint32_t r = 0;
  for (; r + kRowBlock <= rows; r += kRowBlock) {
    __m256i acc[kRowBlock];
#pragma GCC unroll 8
    for (uint32_t k = 0; k < kRowBlock; ++k) {
      acc[k] = RowSums512(w + static_cast<uint64_t>(r + k) * cols, in, whole, rest, tail, in_tail);
    }
    AddBlock(SumLanes8(acc), w, in, r, cols, cols, out);
  }
  for (; r < rows; ++r) {
    out[r] +=
        SumLanes(RowSums512(w + static_cast<uint64_t>(r) * cols, in, whole, rest, tail, in_tail));
  }
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void MatVecAdd16Avx512(
    const int16_t* w, const int16_t* in, uint32_t rows, uint32_t cols, uint32_t* out) {
  if (cols == 64) {
    AddRowsAvx512<64>(w, in, rows, cols, out);
  } else {
    AddRowsAvx512<0>(w, in, rows, cols, out);
  }
}

#endif

}  // namespace

MatVecAdd16Fn MatVecAdd16Variant(cpu::Isa isa) {
#if defined(__x86_64__)
  switch (isa) {
    case cpu::Isa::kAvx512:
      return MatVecAdd16Avx512;
    case cpu::Isa::kAvx2:
      return MatVecAdd16Avx2;
    case cpu::Isa::kGeneric:
      break;
  }
#else
  (void)isa;
#endif
  return MatVecAdd16Generic;
}

void MatVecAdd16(const int16_t* w, const int16_t* in, uint32_t rows, uint32_t cols, uint32_t* out) {
  static const MatVecAdd16Fn chosen = MatVecAdd16Variant(cpu::KernelIsa());
  chosen(w, in, rows, cols, out);
}

namespace {

// Where the pixels of a whole-tile step read and write: pixel j is column j % width of output
// row j / width, its pair p at rows[(j / width) × count + p] + 2 (j % width), its word of
// output o at out[o][j].
struct Pixels {
  const int16_t* const* rows;
  size_t count;
  size_t width;

  const int16_t* const* RowsOf(size_t j) const { return rows + j / width * count; }
  size_t Offset(size_t j) const { return 2 * (j % width); }
};

// The sum of one output's pairs at one pixel.
inline uint32_t PairSum(const int32_t* w, const Pixels& px, size_t j, uint32_t outputs,
                        uint32_t o) {
  const int16_t* const* rows = px.RowsOf(j);
  const size_t at = px.Offset(j);
  uint32_t sum = 0;
  for (size_t p = 0; p < px.count; ++p) {
    const int32_t pair = w[p * outputs + o];
    const auto lo = static_cast<int16_t>(static_cast<uint32_t>(pair) & 0xffffu);
    const auto hi = static_cast<int16_t>(static_cast<uint32_t>(pair) >> 16);
    sum += Product(lo, rows[p][at]) + Product(hi, rows[p][at + 1]);
  }
  return sum;
}

inline void Put(int32_t* word, uint32_t sum, bool first) {
  *word = static_cast<int32_t>(first ? sum : static_cast<uint32_t>(*word) + sum);
}

void PairPixelsGeneric(const int32_t* w, const Pixels& px, size_t pixels, uint32_t outputs,
                       int32_t* const* out, bool first) {
  std::vector<uint32_t> sums(outputs);
  for (size_t j = 0; j < pixels; ++j) {
    const int16_t* const* rows = px.RowsOf(j);
    const size_t at = px.Offset(j);
    std::fill(sums.begin(), sums.end(), 0u);
    for (size_t p = 0; p < px.count; ++p) {
      const int16_t a = rows[p][at], b = rows[p][at + 1];
      const int32_t* pairs = w + p * outputs;
      for (uint32_t o = 0; o < outputs; ++o) {
        const auto pair = static_cast<uint32_t>(pairs[o]);
        sums[o] += Product(static_cast<int16_t>(pair & 0xffffu), a) +
                   Product(static_cast<int16_t>(pair >> 16), b);
      }
    }
    for (uint32_t o = 0; o < outputs; ++o) Put(&out[o][j], sums[o], first);
  }
}

#if defined(__x86_64__)

// kBlocks vectors of outputs (VecOps::kLanes each) by kCols pixels in registers over every
// pair: one load of each weight vector serves kCols pixels, one broadcast input pair kBlocks
// vectors. With kSplit 0 the pixels may span any number of output rows, and each pixel looks
// up its own row of every pair. With kSplit k > 0, pixels 0 to k - 1 lie in the output row of
// j0 and the others (kCols - k of them) at the start of the next one: one look-up of each of
// the two rows serves all the pixels, which then read at fixed offsets from it.
template <typename VecOps, int kBlocks, int kCols, int kSplit = 0>
inline void PairTile(const int32_t* w, const Pixels& px, size_t j0, uint32_t outputs, uint32_t o0,
                     int32_t* const* out, bool first) {
  static_assert(kSplit >= 0 && kSplit <= kCols);
  using V = typename VecOps::Vec;
  constexpr uint32_t kLanes = VecOps::kLanes;
  V acc[kBlocks][kCols];
#pragma GCC unroll 8
  for (int b = 0; b < kBlocks; ++b) {
#pragma GCC unroll 8
    for (int c = 0; c < kCols; ++c) VecOps::Zero(acc[b][c]);
  }
  // Pixel c's pair p at rows[c][p] + at[c] (kSplit 0), or at a fixed offset from the start of
  // pair p in this output row (`here`) or in the next, whose table follows this one's.
  const int16_t* const* rows[kCols];
  size_t at[kCols];
#pragma GCC unroll 8
  for (int c = 0; c < kCols; ++c) {
    rows[c] = px.RowsOf(j0 + (kSplit == 0 ? c : 0));
    at[c] = px.Offset(j0 + (kSplit == 0 ? c : 0));
  }
  const int16_t* const* here = rows[0];
  // No pairs, no weights: `w` may then be null, and no offset is taken from it.
  const int32_t* wp = px.count == 0 ? w : w + o0;
  for (size_t p = 0; p < px.count; ++p, wp += outputs) {
    V wv[kBlocks];
#pragma GCC unroll 8
    for (int b = 0; b < kBlocks; ++b) VecOps::Load(wv[b], wp + kLanes * b);
    const int16_t* a = kSplit == 0 ? nullptr : here[p] + at[0];
    const int16_t* next = kSplit == 0 || kSplit == kCols ? nullptr : here[px.count + p];
#pragma GCC unroll 8
    for (int c = 0; c < kCols; ++c) {
      const int16_t* src = kSplit == 0  ? rows[c][p] + at[c]
                           : c < kSplit ? a + 2 * c
                                        : next + 2 * (c - kSplit);
      int32_t pair;
      __builtin_memcpy(&pair, src, sizeof(pair));
      V in;
      VecOps::Broadcast(in, pair);
#pragma GCC unroll 8
      for (int b = 0; b < kBlocks; ++b) {
        VecOps::MaddAdd(acc[b][c], wv[b], in);
        VecOps::KeepInRegister(acc[b][c]);
      }
    }
  }
  if constexpr (kCols >= 5) {
    // Pixels 0-3 of every output transposed in registers: after two rounds of interleaving,
    // 128-bit part q of quad[r] holds them for output 4q + r, which one 128-bit step puts.
    // Pixels 4 and 5 interleaved once: part q of pair[h] holds them for outputs 4q + 2h and
    // 4q + 2h + 1, which 64-bit steps put. A fifth pixel alone goes word by word.
#pragma GCC unroll 8
    for (int b = 0; b < kBlocks; ++b) {
      V low01, high01, low23, high23, quad[4];
      VecOps::Interleave32(low01, high01, acc[b][0], acc[b][1]);
      VecOps::Interleave32(low23, high23, acc[b][2], acc[b][3]);
      VecOps::Interleave64(quad[0], quad[1], low01, low23);
      VecOps::Interleave64(quad[2], quad[3], high01, high23);
      alignas(64) uint32_t fours[4][kLanes];
      alignas(64) uint32_t last[kCols - 4][kLanes];
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) VecOps::Store(fours[r], quad[r]);
      if constexpr (kCols == 6) {
        V pair[2];
        VecOps::Interleave32(pair[0], pair[1], acc[b][4], acc[b][5]);
        VecOps::Store(last[0], pair[0]);
        VecOps::Store(last[1], pair[1]);
      } else {
#pragma GCC unroll 4
        for (int c = 4; c < kCols; ++c) VecOps::Store(last[c - 4], acc[b][c]);
      }
      for (uint32_t k = 0; k < kLanes; ++k) {
        int32_t* words = out[o0 + kLanes * b + k] + j0;
        __m128i four = _mm_load_si128(reinterpret_cast<const __m128i*>(&fours[k % 4][k / 4 * 4]));
        if (!first) four = _mm_add_epi32(four, _mm_loadu_si128(reinterpret_cast<__m128i*>(words)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words), four);
        if constexpr (kCols == 6) {
          const uint32_t* two = &last[k % 4 / 2][k / 4 * 4 + k % 2 * 2];
          __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(two));
          if (!first) {
            pair = _mm_add_epi32(pair, _mm_loadl_epi64(reinterpret_cast<__m128i*>(words + 4)));
          }
          _mm_storel_epi64(reinterpret_cast<__m128i*>(words + 4), pair);
        } else {
#pragma GCC unroll 4
          for (int c = 4; c < kCols; ++c) Put(words + c, last[c - 4][k], first);
        }
      }
    }
  } else {
    // Output by output, its kCols words follow each other: one look-up of its row serves them.
    alignas(64) uint32_t sums[kBlocks][kCols][kLanes];
#pragma GCC unroll 8
    for (int b = 0; b < kBlocks; ++b) {
#pragma GCC unroll 8
      for (int c = 0; c < kCols; ++c) VecOps::Store(sums[b][c], acc[b][c]);
    }
    for (int b = 0; b < kBlocks; ++b) {
      for (uint32_t k = 0; k < kLanes; ++k) {
        int32_t* words = out[o0 + kLanes * b + k] + j0;
#pragma GCC unroll 8
        for (int c = 0; c < kCols; ++c) Put(words + c, sums[b][c][k], first);
      }
    }
  }
}

// Pixels j0 to j0 + count - 1 (count < kCols) as one tile of that many, through the Ops' own
// function for it.
template <typename VecOps, int kBlocks, int kCols>
inline void PairTail(const int32_t* w, const Pixels& px, size_t j0, size_t count, uint32_t outputs,
                     uint32_t o0, int32_t* const* out, bool first) {
  if constexpr (kCols > 1) {
    if (count == kCols - 1) {
      VecOps::template Tile<kBlocks, kCols - 1, 0>(w, px, j0, outputs, o0, out, first);
    } else {
      PairTail<VecOps, kBlocks, kCols - 1>(w, px, j0, count, outputs, o0, out, first);
    }
  }
}

// PairTile of split `split` (1 to kSplit), through the Ops' own function for it.
template <typename VecOps, int kBlocks, int kCols, int kSplit = kCols>
inline void SplitTile(size_t split, const int32_t* w, const Pixels& px, size_t j0, uint32_t outputs,
                      uint32_t o0, int32_t* const* out, bool first) {
  if constexpr (kSplit > 1) {
    if (split != kSplit) {
      SplitTile<VecOps, kBlocks, kCols, kSplit - 1>(split, w, px, j0, outputs, o0, out, first);
      return;
    }
  }
  VecOps::template Tile<kBlocks, kCols, kSplit>(w, px, j0, outputs, o0, out, first);
}

// Every pixel of outputs o0 to o0 + kBlocks × VecOps::kLanes - 1, kCols at a time: a block
// that lies in one output row, or in the end of one and the start of the next, reads its rows
// through the split tiles, any other through the pixel-by-pixel look-ups.
template <typename VecOps, int kBlocks, int kCols>
inline void PairBlocks(const int32_t* w, const Pixels& px, size_t pixels, uint32_t outputs,
                       uint32_t o0, int32_t* const* out, bool first) {
  size_t j = 0;
  for (; j + kCols <= pixels; j += kCols) {
    const size_t split = std::min<size_t>(kCols, px.width - j % px.width);
    if (kCols - split <= px.width) {
      SplitTile<VecOps, kBlocks, kCols>(split, w, px, j, outputs, o0, out, first);
    } else {
      VecOps::template Tile<kBlocks, kCols, 0>(w, px, j, outputs, o0, out, first);
    }
  }
  PairTail<VecOps, kBlocks, kCols>(w, px, j, pixels - j, outputs, o0, out, first);
}

// The vector steps of PairTile, through references: a vector passed or returned by value
// outside a function built for its instruction set would change the calling convention.
struct Avx2Ops {
  using Vec = __m256i;
  static constexpr uint32_t kLanes = 8;
  __attribute__((target("avx2"))) static void Zero(Vec& v) { v = _mm256_setzero_si256(); }
  __attribute__((target("avx2"))) static void Load(Vec& v, const int32_t* p) {
    v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  __attribute__((target("avx2"))) static void Broadcast(Vec& v, int32_t x) {
    v = _mm256_set1_epi32(x);
  }
  __attribute__((target("avx2"))) static void MaddAdd(Vec& acc, const Vec& w, const Vec& in) {
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(w, in));
  }
  __attribute__((target("avx2"))) static void Store(uint32_t* p, const Vec& v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
  }
  // Within each 128-bit part: low = a0 b0 a1 b1, high = a2 b2 a3 b3 (32-bit words), and the
  // same of 64-bit words.
  __attribute__((target("avx2"))) static void Interleave32(Vec& low, Vec& high, const Vec& a,
                                                           const Vec& b) {
    low = _mm256_unpacklo_epi32(a, b);
    high = _mm256_unpackhi_epi32(a, b);
  }
  __attribute__((target("avx2"))) static void Interleave64(Vec& low, Vec& high, const Vec& a,
                                                           const Vec& b) {
    low = _mm256_unpacklo_epi64(a, b);
    high = _mm256_unpackhi_epi64(a, b);
  }
  // Keeps an accumulator in a vector register across the loop: without it GCC computes a
  // block's products into fresh registers first and keeps some sums on the stack, and every
  // pair then waits on a store and a reload. The constraint names a register of the set, so it
  // lives in a function built for that set.
  __attribute__((target("avx2"))) static void KeepInRegister(Vec& v) { asm("" : "+v"(v)); }
  // One tile a function (every split, the pixel-by-pixel look-ups and each width of the tails):
  // inlined, all of them in one function, GCC keeps their sums on the stack, and every pair
  // then waits on a store and a reload.
  template <int kBlocks, int kCols, int kSplit>
  __attribute__((target("avx2"), flatten, noinline)) static void Tile(const int32_t* w,
                                                                      const Pixels& px, size_t j0,
                                                                      uint32_t outputs, uint32_t o0,
                                                                      int32_t* const* out,
                                                                      bool first) {
    PairTile<Avx2Ops, kBlocks, kCols, kSplit>(w, px, j0, outputs, o0, out, first);
  }
};

struct Avx512Ops {
  using Vec = __m512i;
  static constexpr uint32_t kLanes = 16;
  __attribute__((target("avx512f,avx512bw"))) static void Zero(Vec& v) {
    v = _mm512_setzero_si512();
  }
  __attribute__((target("avx512f,avx512bw"))) static void Load(Vec& v, const int32_t* p) {
    v = _mm512_loadu_si512(p);
  }
  __attribute__((target("avx512f,avx512bw"))) static void Broadcast(Vec& v, int32_t x) {
    v = _mm512_set1_epi32(x);
  }
  __attribute__((target("avx512f,avx512bw"))) static void MaddAdd(Vec& acc, const Vec& w,
                                                                  const Vec& in) {
    acc = _mm512_add_epi32(acc, _mm512_madd_epi16(w, in));
  }
  __attribute__((target("avx512f,avx512bw"))) static void Store(uint32_t* p, const Vec& v) {
    _mm512_store_si512(p, v);
  }
  __attribute__((target("avx512f,avx512bw"))) static void Interleave32(Vec& low, Vec& high,
                                                                       const Vec& a, const Vec& b) {
    // The zero-masking forms: the plain ones start from an undefined register, which GCC's
    // uninitialised-use warning reports.
    low = _mm512_maskz_unpacklo_epi32(0xffff, a, b);
    high = _mm512_maskz_unpackhi_epi32(0xffff, a, b);
  }
  __attribute__((target("avx512f,avx512bw"))) static void Interleave64(Vec& low, Vec& high,
                                                                       const Vec& a, const Vec& b) {
    low = _mm512_maskz_unpacklo_epi64(0xff, a, b);
    high = _mm512_maskz_unpackhi_epi64(0xff, a, b);
  }
  __attribute__((target("avx512f,avx512bw"))) static void KeepInRegister(Vec& v) {
    asm("" : "+v"(v));
  }
  template <int kBlocks, int kCols, int kSplit>
  __attribute__((target("avx512f,avx512bw"), flatten, noinline)) static void Tile(
      const int32_t* w, const Pixels& px, size_t j0, uint32_t outputs, uint32_t o0,
      int32_t* const* out, bool first) {
    PairTile<Avx512Ops, kBlocks, kCols, kSplit>(w, px, j0, outputs, o0, out, first);
  }
};

// 16 outputs by 6 pixels (12 sums, 2 weight vectors and a broadcast: 15 of the 16 registers),
// then 8 outputs by 5 pixels.
__attribute__((target("avx2"), flatten)) void PairPixelsAvx2(const int32_t* w, const Pixels& px,
                                                             size_t pixels, uint32_t outputs,
                                                             int32_t* const* out, bool first) {
  uint32_t o0 = 0;
  for (; o0 + 16 <= outputs; o0 += 16)
    PairBlocks<Avx2Ops, 2, 6>(w, px, pixels, outputs, o0, out, first);
  for (; o0 + 8 <= outputs; o0 += 8)
    PairBlocks<Avx2Ops, 1, 5>(w, px, pixels, outputs, o0, out, first);
  for (; o0 < outputs; ++o0) {
    for (size_t j = 0; j < pixels; ++j) Put(&out[o0][j], PairSum(w, px, j, outputs, o0), first);
  }
}

// 64 outputs by 5 pixels (20 sums, 4 weight vectors and the broadcasts of the 32 registers),
// then 16 outputs by 5 pixels.
__attribute__((target("avx512f,avx512bw"), flatten)) void PairPixelsAvx512(
    const int32_t* w, const Pixels& px, size_t pixels, uint32_t outputs, int32_t* const* out,
    bool first) {
  uint32_t o0 = 0;
  for (; o0 + 64 <= outputs; o0 += 64)
    PairBlocks<Avx512Ops, 4, 5>(w, px, pixels, outputs, o0, out, first);
  for (; o0 + 16 <= outputs; o0 += 16)
    PairBlocks<Avx512Ops, 1, 5>(w, px, pixels, outputs, o0, out, first);
  for (; o0 < outputs; ++o0) {
    for (size_t j = 0; j < pixels; ++j) Put(&out[o0][j], PairSum(w, px, j, outputs, o0), first);
  }
}

#endif

}  // namespace

namespace {

inline int32_t WeightPair(int8_t low, int8_t high) {
  return static_cast<int32_t>(static_cast<uint16_t>(int16_t{low}) |
                              uint32_t{static_cast<uint16_t>(int16_t{high})} << 16);
}

#if defined(__x86_64__)

// 16 pairs a step: both bytes widened to 16 bits and interleaved, the 128-bit halves put back
// in order.
__attribute__((target("avx2"))) size_t InterleaveWeightPairsAvx2(const int8_t* low,
                                                                 const int8_t* high, size_t count,
                                                                 int32_t* dst) {
  size_t n = 0;
  for (; n + 16 <= count; n += 16) {
    const __m256i lo =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low + n)));
    const __m256i hi =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high + n)));
    const __m256i a = _mm256_unpacklo_epi16(lo, hi);  // pairs 0-3, 8-11
    const __m256i b = _mm256_unpackhi_epi16(lo, hi);  // pairs 4-7, 12-15
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n), _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n + 8),
                        _mm256_permute2x128_si256(a, b, 0x31));
  }
  return n;
}

// InterleaveBankPairs in one function built for AVX2, each pair of banks' whole vector steps
// inlined; returns the columns of each pair of banks done.
__attribute__((target("avx2"))) size_t InterleaveBankPairsAvx2(const int8_t* const* banks,
                                                               size_t offset, size_t pairs,
                                                               size_t count, int32_t* dst) {
  size_t done = 0;
  for (size_t q = 0; q < pairs; ++q) {
    done = InterleaveWeightPairsAvx2(banks[2 * q] + offset, banks[2 * q + 1] + offset, count,
                                     dst + q * count);
  }
  return done;
}

#endif

}  // namespace

void InterleaveBankPairs(const int8_t* const* banks, size_t offset, size_t pairs, size_t count,
                         int32_t* dst, cpu::Isa isa) {
  size_t n = 0;
#if defined(__x86_64__)
  if (isa != cpu::Isa::kGeneric) n = InterleaveBankPairsAvx2(banks, offset, pairs, count, dst);
#else
  (void)isa;
#endif
  for (size_t q = 0; q < pairs; ++q) {
    const int8_t* low = banks[2 * q] + offset;
    const int8_t* high = banks[2 * q + 1] + offset;
    for (size_t i = n; i < count; ++i) dst[q * count + i] = WeightPair(low[i], high[i]);
  }
}

void InterleaveWeightPairs(const int8_t* low, const int8_t* high, size_t count, int32_t* dst,
                           cpu::Isa isa) {
  size_t n = 0;
#if defined(__x86_64__)
  if (isa != cpu::Isa::kGeneric) n = InterleaveWeightPairsAvx2(low, high, count, dst);
#else
  (void)isa;
#endif
  for (; n < count; ++n) dst[n] = WeightPair(low[n], high[n]);
}

void PairPixelsAdd16(const int32_t* w, size_t count, const int16_t* const* rows, size_t width,
                     size_t height, uint32_t outputs, int32_t* const* out, bool first,
                     cpu::Isa isa) {
  if (width == 0 || height == 0) return;
  const Pixels px{rows, count, width};
  const size_t pixels = width * height;
#if defined(__x86_64__)
  if (isa == cpu::Isa::kAvx512) {
    PairPixelsAvx512(w, px, pixels, outputs, out, first);
    return;
  }
  if (isa == cpu::Isa::kAvx2) {
    PairPixelsAvx2(w, px, pixels, outputs, out, first);
    return;
  }
#else
  (void)isa;
#endif
  PairPixelsGeneric(w, px, pixels, outputs, out, first);
}

}  // namespace orvik2c
}  // namespace nyra::sim
