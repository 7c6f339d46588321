// The byte-lane moves on the compiler's vector extension: one body, compiled for each instruction
// set by the functions below (16 values a step on AVX2, 32 on AVX-512), the values past the last
// whole step one at a time.
#include "ip_translate/orvik_2c/bf16_lane_pairs.h"

#include <cstring>

namespace nyra::sim {
// Joins a low and a high byte lane into 16-bit words and splits such words back into the two
// lanes. JoinLanePair and SplitLanePair pick a form from the isa argument; the vector forms run
// whole steps and hand the index they reached to the scalar loop, which finishes the rest. The isa
// is not checked against the processor, so the caller must pass one that it supports. No state is
// kept between calls.
inline namespace orvik2c {
namespace {

// The bodies carry no target attribute of their own: inlined, they are compiled for the
// instruction set of the function that calls them.
#define NYRA_LANE_PAIRS_INLINE inline __attribute__((always_inline))

// Each Words type has as many elements as its Bytes type and twice the size, as
// __builtin_convertvector needs equal element counts.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef uint16_t Words16 __attribute__((vector_size(32)));
typedef uint8_t Bytes32 __attribute__((vector_size(32)));
typedef uint16_t Words32 __attribute__((vector_size(64)));

NYRA_LANE_PAIRS_INLINE void JoinScalar(const uint8_t* lo, const uint8_t* hi, uint16_t* out,
                                       size_t from, size_t n) {
  // The high byte is promoted to int before the shift, so no bits are lost: hi 0x3F and lo 0x80
  // give 0x3F80.
  for (size_t i = from; i < n; ++i) out[i] = static_cast<uint16_t>(hi[i] << 8 | lo[i]);
}

NYRA_LANE_PAIRS_INLINE void SplitScalar(const uint16_t* in, uint8_t* lo, uint8_t* hi, size_t from,
                                        size_t n) {
  for (size_t i = from; i < n; ++i) {
    lo[i] = static_cast<uint8_t>(in[i] & 0xFF);
    hi[i] = static_cast<uint8_t>(in[i] >> 8);
  }
}

// The vectors stay in the body, never passed between functions, so the calling convention of the
// file's default instruction set does not meet them.
template <typename Bytes, typename Words>
NYRA_LANE_PAIRS_INLINE void JoinBody(const uint8_t* lo, const uint8_t* hi, uint16_t* out,
                                     size_t n) {
  constexpr size_t kStep = sizeof(Bytes);
  size_t i = 0;
  // Written as a sum because n - kStep would wrap for a short n. With n = 35 and steps of 16, the
  // vectors cover 0 to 31 and the scalar loop 32 to 34.
  for (; i + kStep <= n; i += kStep) {
    Bytes l, h;
    // memcpy puts no alignment demand on the caller's pointers.
    std::memcpy(&l, lo + i, kStep);
    std::memcpy(&h, hi + i, kStep);
    // The bytes are widened before the shift; shifted by 8 as bytes, the high lane would be lost.
    const Words w = __builtin_convertvector(l, Words) | __builtin_convertvector(h, Words) << 8;
    std::memcpy(out + i, &w, sizeof(Words));
  }
  JoinScalar(lo, hi, out, i, n);
}

template <typename Bytes, typename Words>
NYRA_LANE_PAIRS_INLINE void SplitBody(const uint16_t* in, uint8_t* lo, uint8_t* hi, size_t n) {
  constexpr size_t kStep = sizeof(Bytes);
  size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    Words w;
    std::memcpy(&w, in + i, sizeof(Words));
    // The narrowing keeps the low 8 bits of each word, hence the shift for the high lane: 0x3F80
    // gives 0x80 here and 0x3F below.
    const Bytes l = __builtin_convertvector(w, Bytes);
    const Bytes h = __builtin_convertvector(w >> 8, Bytes);
    std::memcpy(lo + i, &l, kStep);
    std::memcpy(hi + i, &h, kStep);
  }
  SplitScalar(in, lo, hi, i, n);
}

__attribute__((target("avx2"))) void JoinAvx2(const uint8_t* lo, const uint8_t* hi, uint16_t* out,
                                              size_t n) {
  JoinBody<Bytes16, Words16>(lo, hi, out, n);
}

// Operations on 16-bit elements in 512-bit registers need avx512bw beside avx512f.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void JoinAvx512(const uint8_t* lo,
                                                                     const uint8_t* hi,
                                                                     uint16_t* out, size_t n) {
  JoinBody<Bytes32, Words32>(lo, hi, out, n);
}

__attribute__((target("avx2"))) void SplitAvx2(const uint16_t* in, uint8_t* lo, uint8_t* hi,
                                               size_t n) {
  SplitBody<Bytes16, Words16>(in, lo, hi, n);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void SplitAvx512(const uint16_t* in,
                                                                      uint8_t* lo, uint8_t* hi,
                                                                      size_t n) {
  SplitBody<Bytes32, Words32>(in, lo, hi, n);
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
  // The generic case, and a value not listed in the switch, run the scalar loop from index 0.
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

}  // namespace orvik2c
}  // namespace nyra::sim
