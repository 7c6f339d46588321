// The byte transpose of the simulators' tile and weight moves: rows of bytes (the pixels of an
// external buffer, or the lanes of a memory) into lanes (or pixels), in 16 × 16 squares held
// in vector registers, on AVX2 and AVX-512 two or four squares side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu_isa.h"

namespace nyra::sim {
namespace byte_transpose {

// to[c][h0 + h] = from[h0 + h][c] for h below 16 and c in [c0, columns), one byte at a time.
inline void Columns(const uint8_t* const* from, size_t h0, size_t c0, size_t columns,
                    uint8_t* const* to) {
  for (size_t c = c0; c < columns; ++c) {
    for (size_t h = h0; h < h0 + 16; ++h) to[c][h] = from[h][c];
  }
}

// Rows between a block and the block whose rows it asks for: the rows of a weight load come from
// a buffer far larger than the caches, and a few kilobytes a load are too short a stream for
// the processor's own prefetch to get ahead of.
inline constexpr size_t kAhead = 64;

#if defined(__x86_64__)

// The vector steps of Squares on one instruction set, through references: a vector passed or
// returned by value outside a function built for its instruction set would change the calling
// convention. kSquares 16 × 16 squares lie side by side in a register, one per 128-bit slice;
// Store puts slice q of a register at to[16 q] + h0.
struct Sse2Ops {
  using Vec = __m128i;
  static constexpr size_t kSquares = 1;
  static void Load(Vec& v, const uint8_t* p) {
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static void Interleave(Vec& low, Vec& high, const Vec& a, const Vec& b) {
    low = _mm_unpacklo_epi8(a, b);
    high = _mm_unpackhi_epi8(a, b);
  }
  static void Store(const Vec& v, uint8_t* const* to, size_t h0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to[0] + h0), v);
  }
};

struct Avx2Ops {
  using Vec = __m256i;
  static constexpr size_t kSquares = 2;
  __attribute__((target("avx2"))) static void Load(Vec& v, const uint8_t* p) {
    v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  __attribute__((target("avx2"))) static void Interleave(Vec& low, Vec& high, const Vec& a,
                                                         const Vec& b) {
    low = _mm256_unpacklo_epi8(a, b);
    high = _mm256_unpackhi_epi8(a, b);
  }
  __attribute__((target("avx2"))) static void Store(const Vec& v, uint8_t* const* to, size_t h0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to[0] + h0), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to[16] + h0), _mm256_extracti128_si256(v, 1));
  }
};

// The zero-masking extracts: the plain ones start from an undefined register, which GCC's
// uninitialised-use warning reports.
struct Avx512Ops {
  using Vec = __m512i;
  static constexpr size_t kSquares = 4;
  __attribute__((target("avx512f,avx512bw,avx512vl"))) static void Load(Vec& v, const uint8_t* p) {
    v = _mm512_loadu_si512(p);
  }
  __attribute__((target("avx512f,avx512bw,avx512vl"))) static void Interleave(Vec& low, Vec& high,
                                                                              const Vec& a,
                                                                              const Vec& b) {
    low = _mm512_unpacklo_epi8(a, b);
    high = _mm512_unpackhi_epi8(a, b);
  }
  __attribute__((target("avx512f,avx512bw,avx512vl"))) static void Store(const Vec& v,
                                                                         uint8_t* const* to,
                                                                         size_t h0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to[0] + h0),
                     _mm512_maskz_extracti32x4_epi32(0xf, v, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to[16] + h0),
                     _mm512_maskz_extracti32x4_epi32(0xf, v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to[32] + h0),
                     _mm512_maskz_extracti32x4_epi32(0xf, v, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to[48] + h0),
                     _mm512_maskz_extracti32x4_epi32(0xf, v, 3));
  }
};

// Rows h0..h0 + 15 from column c0 on, Ops::kSquares squares side by side at a time while they
// fit; returns the first column left. Each round interleaves rows i and i + 8 into rows 2i and
// 2i + 1, which rotates the four bits of the row index into the column index; after four rounds
// row k holds column k of every square. Unrolled whole, the rows stay in registers.
template <typename Ops>
inline size_t Squares(const uint8_t* const* from, size_t h0, size_t c0, size_t columns,
                      uint8_t* const* to) {
  constexpr size_t kWidth = 16 * Ops::kSquares;
  for (; c0 + kWidth <= columns; c0 += kWidth) {
    typename Ops::Vec r[16];
#pragma GCC unroll 16
    for (size_t i = 0; i < 16; ++i) Ops::Load(r[i], from[h0 + i] + c0);
#pragma GCC unroll 4
    for (int round = 0; round < 4; ++round) {
      typename Ops::Vec o[16];
#pragma GCC unroll 8
      for (size_t i = 0; i < 8; ++i) Ops::Interleave(o[2 * i], o[2 * i + 1], r[i], r[i + 8]);
#pragma GCC unroll 16
      for (size_t i = 0; i < 16; ++i) r[i] = o[i];
    }
#pragma GCC unroll 16
    for (size_t k = 0; k < 16; ++k) Ops::Store(r[k], to + c0 + k, h0);
  }
  return c0;
}

// Asks for the rows of the block `kAhead` rows after h0, where the table holds their pointers
// (`known` rows).
inline void FetchAhead(const uint8_t* const* from, size_t h0, size_t known) {
  if (h0 + kAhead + 16 > known) return;
  for (size_t i = 0; i < 16; ++i) __builtin_prefetch(from[h0 + kAhead + i], 0, 3);
}

// Every block of 16 rows, its columns 64, then 32, then 16 at a time, in the 32 registers of
// AVX-512, which hold a whole square of every width.
__attribute__((target("avx512f,avx512bw,avx512vl"), flatten)) inline void BlocksAvx512(
    const uint8_t* const* from, size_t blocked, size_t known, size_t columns, uint8_t* const* to) {
  for (size_t h0 = 0; h0 < blocked; h0 += 16) {
    FetchAhead(from, h0, known);
    size_t c0 = Squares<Avx512Ops>(from, h0, 0, columns, to);
    c0 = Squares<Avx2Ops>(from, h0, c0, columns, to);
    Columns(from, h0, Squares<Sse2Ops>(from, h0, c0, columns, to), columns, to);
  }
}

__attribute__((target("avx2"), flatten)) inline void BlocksAvx2(const uint8_t* const* from,
                                                                size_t blocked, size_t known,
                                                                size_t columns,
                                                                uint8_t* const* to) {
  for (size_t h0 = 0; h0 < blocked; h0 += 16) {
    FetchAhead(from, h0, known);
    const size_t c0 = Squares<Avx2Ops>(from, h0, 0, columns, to);
    Columns(from, h0, Squares<Sse2Ops>(from, h0, c0, columns, to), columns, to);
  }
}

#endif

}  // namespace byte_transpose

// to[c][h] = from[h][c] for every row h below `rows` and column c below `columns`: from[h]
// points at `columns` readable bytes and to[c] at `rows` writable ones, and no byte read is
// one written. Blocks of 16 rows go through vector registers on x86-64 (on `isa` AVX2 and
// AVX-512, 32 and 64 columns at once), the rows past the last block one byte at a time; every
// instruction set leaves the same bytes, and none reads or writes outside those ranges. The
// table may hold the pointers of `known` rows (at least `rows`), the ones after `rows` only
// asked for ahead of their transpose, never read here: a caller that moves a long run of rows
// a table at a time keeps the stream ahead across its tables.
inline void TransposeBytes(const uint8_t* const* from, size_t rows, size_t columns,
                           uint8_t* const* to, cpu::Isa isa = cpu::KernelIsa(), size_t known = 0) {
  size_t blocked = 0;
#if defined(__x86_64__)
  blocked = rows / 16 * 16;
  known = std::max(known, blocked);
  if (isa == cpu::Isa::kAvx512) {
    byte_transpose::BlocksAvx512(from, blocked, known, columns, to);
  } else if (isa == cpu::Isa::kAvx2) {
    byte_transpose::BlocksAvx2(from, blocked, known, columns, to);
  } else {
    for (size_t h0 = 0; h0 < blocked; h0 += 16) {
      byte_transpose::Columns(
          from, h0, byte_transpose::Squares<byte_transpose::Sse2Ops>(from, h0, 0, columns, to),
          columns, to);
    }
  }
#else
  (void)isa;
  (void)known;
#endif
  for (size_t c = 0; c < columns; ++c) {
    for (size_t h = blocked; h < rows; ++h) to[c][h] = from[h][c];
  }
}

}  // namespace nyra::sim
