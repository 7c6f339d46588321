// The byte-lane moves on the compiler's vector extension: one body, compiled for each instruction
// set by the functions below (16 values a step on AVX2, 32 on AVX-512; a run shorter than that in
// steps of 16 or 8, and only one shorter than 8 a value at a time). The table look-up gathers 8
// (AVX2) or 16 (AVX-512) entries a step; a step that meets an unknown entry goes on one value at a
// time, up to that entry.
#include "ip_translate/orvik2c/bf16_lane_pairs.h"

#include <cstring>

#include "brain_float/brain_float16.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nyra::sim {
inline namespace orvik2c {
namespace {

#define NYRA_LANE_PAIRS_INLINE inline __attribute__((always_inline))

typedef uint8_t Bytes8 __attribute__((vector_size(8)));
typedef uint16_t Words8 __attribute__((vector_size(16)));
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef uint16_t Words16 __attribute__((vector_size(32)));
typedef uint8_t Bytes32 __attribute__((vector_size(32)));
typedef uint16_t Words32 __attribute__((vector_size(64)));
typedef int32_t Ints8 __attribute__((vector_size(32)));
typedef int32_t Ints16 __attribute__((vector_size(64)));

NYRA_LANE_PAIRS_INLINE void JoinScalar(const uint8_t* lo, const uint8_t* hi, uint16_t* out,
                                       size_t from, size_t n) {
  for (size_t i = from; i < n; ++i) out[i] = static_cast<uint16_t>(hi[i] << 8 | lo[i]);
}

NYRA_LANE_PAIRS_INLINE void SplitScalar(const uint16_t* in, uint8_t* lo, uint8_t* hi, size_t from,
                                        size_t n) {
  for (size_t i = from; i < n; ++i) {
    lo[i] = static_cast<uint8_t>(in[i] & 0xFF);
    hi[i] = static_cast<uint8_t>(in[i] >> 8);
  }
}

// The vectors stay in the bodies, never passed between functions, so the calling convention of
// the file's default instruction set does not meet them.
template <typename Bytes, typename Words>
NYRA_LANE_PAIRS_INLINE void JoinAt(const uint8_t* lo, const uint8_t* hi, uint16_t* out, size_t i) {
  Bytes l, h;
  std::memcpy(&l, lo + i, sizeof(Bytes));
  std::memcpy(&h, hi + i, sizeof(Bytes));
  const Words w = __builtin_convertvector(l, Words) | __builtin_convertvector(h, Words) << 8;
  std::memcpy(out + i, &w, sizeof(Words));
}

template <typename Bytes, typename Words>
NYRA_LANE_PAIRS_INLINE void SplitAt(const uint16_t* in, uint8_t* lo, uint8_t* hi, size_t i) {
  Words w;
  std::memcpy(&w, in + i, sizeof(Words));
  const Bytes l = __builtin_convertvector(w, Bytes);
  const Bytes h = __builtin_convertvector(w >> 8, Bytes);
  std::memcpy(lo + i, &l, sizeof(Bytes));
  std::memcpy(hi + i, &h, sizeof(Bytes));
}

// The whole run in steps of one vector, the last step ending at n (so it may repeat values of the
// step before, which is harmless since no output overlaps an input); false, with nothing moved,
// when the run is shorter than a vector.
template <typename Bytes, typename Words>
NYRA_LANE_PAIRS_INLINE bool JoinSteps(const uint8_t* lo, const uint8_t* hi, uint16_t* out,
                                      size_t n) {
  constexpr size_t kStep = sizeof(Bytes);
  if (n < kStep) return false;
  for (size_t i = 0; i + kStep <= n; i += kStep) JoinAt<Bytes, Words>(lo, hi, out, i);
  if (n % kStep != 0) JoinAt<Bytes, Words>(lo, hi, out, n - kStep);
  return true;
}

template <typename Bytes, typename Words>
NYRA_LANE_PAIRS_INLINE bool SplitSteps(const uint16_t* in, uint8_t* lo, uint8_t* hi, size_t n) {
  constexpr size_t kStep = sizeof(Bytes);
  if (n < kStep) return false;
  for (size_t i = 0; i + kStep <= n; i += kStep) SplitAt<Bytes, Words>(in, lo, hi, i);
  if (n % kStep != 0) SplitAt<Bytes, Words>(in, lo, hi, n - kStep);
  return true;
}

__attribute__((target("avx2"))) void JoinAvx2(const uint8_t* lo, const uint8_t* hi, uint16_t* out,
                                              size_t n) {
  if (!JoinSteps<Bytes16, Words16>(lo, hi, out, n) && !JoinSteps<Bytes8, Words8>(lo, hi, out, n)) {
    JoinScalar(lo, hi, out, 0, n);
  }
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void JoinAvx512(const uint8_t* lo,
                                                                     const uint8_t* hi,
                                                                     uint16_t* out, size_t n) {
  if (!JoinSteps<Bytes32, Words32>(lo, hi, out, n) &&
      !JoinSteps<Bytes16, Words16>(lo, hi, out, n) && !JoinSteps<Bytes8, Words8>(lo, hi, out, n)) {
    JoinScalar(lo, hi, out, 0, n);
  }
}

__attribute__((target("avx2"))) void SplitAvx2(const uint16_t* in, uint8_t* lo, uint8_t* hi,
                                               size_t n) {
  if (!SplitSteps<Bytes16, Words16>(in, lo, hi, n) && !SplitSteps<Bytes8, Words8>(in, lo, hi, n)) {
    SplitScalar(in, lo, hi, 0, n);
  }
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void SplitAvx512(const uint16_t* in,
                                                                      uint8_t* lo, uint8_t* hi,
                                                                      size_t n) {
  if (!SplitSteps<Bytes32, Words32>(in, lo, hi, n) &&
      !SplitSteps<Bytes16, Words16>(in, lo, hi, n) && !SplitSteps<Bytes8, Words8>(in, lo, hi, n)) {
    SplitScalar(in, lo, hi, 0, n);
  }
}

NYRA_LANE_PAIRS_INLINE size_t LookUpScalar(const uint32_t* entries, uint16_t* values, size_t from,
                                           size_t n) {
  for (size_t i = from; i < n; ++i) {
    const uint32_t entry = entries[values[i]];
    if (entry == 0) return i;
    values[i] = static_cast<uint16_t>(entry);
  }
  return n;
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) size_t LookUpAvx2(const uint32_t* entries, uint16_t* values,
                                                  size_t n) {
  const __m256i low_half = _mm256_set1_epi32(0xFFFF);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i patterns = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    const __m256i found = _mm256_i32gather_epi32(reinterpret_cast<const int*>(entries),
                                                 _mm256_cvtepu16_epi32(patterns), 4);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(found, _mm256_setzero_si256())) != 0) break;
    // Words 0-3 and 4-7 packed into the low halves of the two 128-bit lanes, then joined.
    const __m256i packed =
        _mm256_packus_epi32(_mm256_and_si256(found, low_half), _mm256_setzero_si256());
    const __m256i joined = _mm256_permute4x64_epi64(packed, 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i), _mm256_castsi256_si128(joined));
  }
  return LookUpScalar(entries, values, i, n);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) size_t LookUpAvx512(const uint32_t* entries,
                                                                         uint16_t* values,
                                                                         size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i patterns = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
    // The zeroing and merging forms, whose every lane is defined, spare the compiler's notes on
    // the plain forms' undefined start values.
    const __m512i found = _mm512_mask_i32gather_epi32(
        _mm512_setzero_si512(), 0xFFFF, _mm512_maskz_cvtepu16_epi32(0xFFFF, patterns), entries, 4);
    if (_mm512_test_epi32_mask(found, found) != 0xFFFF) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + i),
                        _mm512_maskz_cvtepi32_epi16(0xFFFF, found));
  }
  return LookUpScalar(entries, values, i, n);
}

#endif

// Bf16Mul with rounding on of 8 (Ints8) or 16 (Ints16) values at i, each step of it on 32-bit
// lanes, the special cases laid over the product in the reverse of the order Bf16Mul tests them.
template <typename Ints, typename Words>
NYRA_LANE_PAIRS_INLINE void MulAt(uint16_t* values, const uint16_t* factors, size_t i) {
  constexpr int32_t kInf = 0x7F80;
  Words wa, wb;
  std::memcpy(&wa, values + i, sizeof(Words));
  std::memcpy(&wb, factors + i, sizeof(Words));
  const Ints a = __builtin_convertvector(wa, Ints);
  const Ints b = __builtin_convertvector(wb, Ints);
  const Ints ea = (a >> 7) & 0xFF, eb = (b >> 7) & 0xFF;
  const Ints sign = (a ^ b) & 0x8000;
  const Ints p = ((a & 0x7F) | 0x80) * ((b & 0x7F) | 0x80);
  // -1 where the product rounds up: guard bit set, and a sticky or last bit.
  const Ints up = (((p >> 6) & 1) != 0) & (((p & 0x3F) != 0) | (((p >> 7) & 1) != 0));
  const Ints rounded = (p >> 7) - up;
  const Ints carry = rounded >= 0x100;  // -1 where the rounded product reaches 2
  const Ints r = carry ? rounded >> 1 : rounded;
  const Ints exponent = ea + eb - 127 - carry;
  const Ints infinite = sign | kInf;
  const Ints nan = Ints{} + 0xFFC0;
  Ints v = sign | (exponent << 7) | (r & 0x7F);
  v = exponent <= 0 ? sign : v;
  v = exponent >= 255 ? infinite : v;
  v = ((ea == 0) | (eb == 0)) ? sign : v;
  v = ((a == kInf) | (b == kInf)) ? infinite : v;
  v = (((a & 0x7FFF) > kInf) | ((b & 0x7FFF) > kInf)) ? nan : v;
  v = (((eb == 0) & (a == kInf)) | ((ea == 0) & (b == kInf))) ? nan : v;
  const Words w = __builtin_convertvector(v, Words);
  std::memcpy(values + i, &w, sizeof(Words));
}

NYRA_LANE_PAIRS_INLINE void MulScalar(uint16_t* values, const uint16_t* factors, size_t from,
                                      size_t n) {
  for (size_t i = from; i < n; ++i) values[i] = Bf16Mul(values[i], factors[i], true);
}

__attribute__((target("avx2"))) void MulAvx2(uint16_t* values, const uint16_t* factors, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) MulAt<Ints8, Words8>(values, factors, i);
  MulScalar(values, factors, i, n);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void MulAvx512(uint16_t* values,
                                                                    const uint16_t* factors,
                                                                    size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) MulAt<Ints16, Words16>(values, factors, i);
  MulScalar(values, factors, i, n);
}

#undef NYRA_LANE_PAIRS_INLINE

}  // namespace

void JoinLanePair(cpu::Isa isa, const uint8_t* lo, const uint8_t* hi, uint16_t* out, size_t n) {
  switch (isa) {
    case cpu::Isa::kAvx512:
      return JoinAvx512(lo, hi, out, n);
    case cpu::Isa::kAvx2:
      return JoinAvx2(lo, hi, out, n);
    case cpu::Isa::kGeneric:
      break;
  }
  JoinScalar(lo, hi, out, 0, n);
}

void SplitLanePair(cpu::Isa isa, const uint16_t* in, uint8_t* lo, uint8_t* hi, size_t n) {
  switch (isa) {
    case cpu::Isa::kAvx512:
      return SplitAvx512(in, lo, hi, n);
    case cpu::Isa::kAvx2:
      return SplitAvx2(in, lo, hi, n);
    case cpu::Isa::kGeneric:
      break;
  }
  SplitScalar(in, lo, hi, 0, n);
}

size_t LookUpKnown(cpu::Isa isa, const uint32_t* entries, uint16_t* values, size_t n) {
#if defined(__x86_64__)
  switch (isa) {
    case cpu::Isa::kAvx512:
      return LookUpAvx512(entries, values, n);
    case cpu::Isa::kAvx2:
      return LookUpAvx2(entries, values, n);
    case cpu::Isa::kGeneric:
      break;
  }
#else
  (void)isa;
#endif
  return LookUpScalar(entries, values, 0, n);
}

void MulBf16Run(cpu::Isa isa, uint16_t* values, const uint16_t* factors, size_t n) {
  switch (isa) {
    case cpu::Isa::kAvx512:
      return MulAvx512(values, factors, n);
    case cpu::Isa::kAvx2:
      return MulAvx2(values, factors, n);
    case cpu::Isa::kGeneric:
      break;
  }
  MulScalar(values, factors, 0, n);
}

}  // namespace orvik2c
}  // namespace nyra::sim
