// The byte transpose of the simulators' tile and weight moves: rows of bytes (the pixels of an
// external buffer, or the lanes of a memory) into lanes (or pixels), in 16 × 16 squares held
// in vector registers, on AVX2 and AVX-512 two or four squares side by side.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cpu_isa.h"

namespace nyra::sim {
namespace byte_transpose {

// to[c][h0 + h] = from[h0 + h][c] for h below 16 and c in [c0, columns), one byte at a time.
inline void Columns(const uint8_t* const* from, size_t h0, size_t c0, size_t columns,
                    uint8_t* const* to) {
  for (size_t c = c0; c < columns; ++c) {
    for (size_t h = h0; h < h0 + 16; ++h) to[c][h] = from[h][c];
  }
}

#if defined(__x86_64__)

// Rows h0..h0 + 15 from column c0 on, 16 columns at a time while whole squares fit; returns
// the first column left. Each round interleaves rows i and i + 8 into rows 2i and 2i + 1, which
// rotates the four bits of the row index into the column index; after four rounds row k holds
// column k. Unrolled whole, the rows stay in registers.
inline size_t Squares16(const uint8_t* const* from, size_t h0, size_t c0, size_t columns,
                        uint8_t* const* to) {
  for (; c0 + 16 <= columns; c0 += 16) {
    __m128i r[16];
#pragma GCC unroll 16
    for (size_t i = 0; i < 16; ++i) {
      r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from[h0 + i] + c0));
    }
#pragma GCC unroll 4
    for (int round = 0; round < 4; ++round) {
      __m128i o[16];
#pragma GCC unroll 8
      for (size_t i = 0; i < 8; ++i) {
        o[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
        o[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
      }
#pragma GCC unroll 16
      for (size_t i = 0; i < 16; ++i) r[i] = o[i];
    }
#pragma GCC unroll 16
    for (size_t k = 0; k < 16; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to[c0 + k] + h0), r[k]);
    }
  }
  return c0;
}

// As Squares16, 32 columns a register: its two 128-bit halves are two squares side by side,
// interleaved together in the same four rounds.
__attribute__((target("avx2"))) inline size_t Squares32(const uint8_t* const* from, size_t h0,
                                                        size_t c0, size_t columns,
                                                        uint8_t* const* to) {
  for (; c0 + 32 <= columns; c0 += 32) {
    __m256i r[16];
#pragma GCC unroll 16
    for (size_t i = 0; i < 16; ++i) {
      r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from[h0 + i] + c0));
    }
#pragma GCC unroll 4
    for (int round = 0; round < 4; ++round) {
      __m256i o[16];
#pragma GCC unroll 8
      for (size_t i = 0; i < 8; ++i) {
        o[2 * i] = _mm256_unpacklo_epi8(r[i], r[i + 8]);
        o[2 * i + 1] = _mm256_unpackhi_epi8(r[i], r[i + 8]);
      }
#pragma GCC unroll 16
      for (size_t i = 0; i < 16; ++i) r[i] = o[i];
    }
#pragma GCC unroll 16
    for (size_t k = 0; k < 16; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to[c0 + k] + h0), _mm256_castsi256_si128(r[k]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to[c0 + 16 + k] + h0),
                       _mm256_extracti128_si256(r[k], 1));
    }
  }
  return c0;
}

// As Squares32, 64 columns a register, four squares side by side. The zero-masking extracts:
// the plain ones start from an undefined register, which GCC's uninitialised-use warning
// reports.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline size_t Squares64(
    const uint8_t* const* from, size_t h0, size_t c0, size_t columns, uint8_t* const* to) {
  for (; c0 + 64 <= columns; c0 += 64) {
    __m512i r[16];
#pragma GCC unroll 16
    for (size_t i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(from[h0 + i] + c0);
#pragma GCC unroll 4
    for (int round = 0; round < 4; ++round) {
      __m512i o[16];
#pragma GCC unroll 8
      for (size_t i = 0; i < 8; ++i) {
        o[2 * i] = _mm512_unpacklo_epi8(r[i], r[i + 8]);
        o[2 * i + 1] = _mm512_unpackhi_epi8(r[i], r[i + 8]);
      }
#pragma GCC unroll 16
      for (size_t i = 0; i < 16; ++i) r[i] = o[i];
    }
#pragma GCC unroll 16
    for (size_t k = 0; k < 16; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to[c0 + k] + h0),
                       _mm512_maskz_extracti32x4_epi32(0xf, r[k], 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to[c0 + 16 + k] + h0),
                       _mm512_maskz_extracti32x4_epi32(0xf, r[k], 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to[c0 + 32 + k] + h0),
                       _mm512_maskz_extracti32x4_epi32(0xf, r[k], 2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to[c0 + 48 + k] + h0),
                       _mm512_maskz_extracti32x4_epi32(0xf, r[k], 3));
    }
  }
  return c0;
}

// Every block of 16 rows, its columns 64, then 32, then 16 at a time, in the 32 registers of
// AVX-512, which hold a whole square of every width.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void BlocksAvx512(
    const uint8_t* const* from, size_t blocked, size_t columns, uint8_t* const* to) {
  for (size_t h0 = 0; h0 < blocked; h0 += 16) {
    size_t c0 = Squares64(from, h0, 0, columns, to);
    c0 = Squares32(from, h0, c0, columns, to);
    Columns(from, h0, Squares16(from, h0, c0, columns, to), columns, to);
  }
}

__attribute__((target("avx2"))) inline void BlocksAvx2(const uint8_t* const* from, size_t blocked,
                                                       size_t columns, uint8_t* const* to) {
  for (size_t h0 = 0; h0 < blocked; h0 += 16) {
    const size_t c0 = Squares32(from, h0, 0, columns, to);
    Columns(from, h0, Squares16(from, h0, c0, columns, to), columns, to);
  }
}

#endif

}  // namespace byte_transpose

// to[c][h] = from[h][c] for every row h below `rows` and column c below `columns`: from[h]
// points at `columns` readable bytes and to[c] at `rows` writable ones, and no byte read is
// one written. Blocks of 16 rows go through vector registers on x86-64 (on `isa` AVX2 and
// AVX-512, 32 and 64 columns at once), the rows past the last block one byte at a time; every
// instruction set leaves the same bytes, and none reads or writes outside those ranges.
inline void TransposeBytes(const uint8_t* const* from, size_t rows, size_t columns,
                           uint8_t* const* to, cpu::Isa isa = cpu::KernelIsa()) {
  size_t blocked = 0;
#if defined(__x86_64__)
  blocked = rows / 16 * 16;
  if (isa == cpu::Isa::kAvx512) {
    byte_transpose::BlocksAvx512(from, blocked, columns, to);
  } else if (isa == cpu::Isa::kAvx2) {
    byte_transpose::BlocksAvx2(from, blocked, columns, to);
  } else {
    for (size_t h0 = 0; h0 < blocked; h0 += 16) {
      byte_transpose::Columns(from, h0, byte_transpose::Squares16(from, h0, 0, columns, to),
                              columns, to);
    }
  }
#else
  (void)isa;
#endif
  for (size_t c = 0; c < columns; ++c) {
    for (size_t h = blocked; h < rows; ++h) to[c][h] = from[h][c];
  }
}

}  // namespace nyra::sim
