// How the int8 simulators' AVX-512 kernels add the two 16-bit products of each word pair into
// its 32-bit sum: by the multiply-add and an add, or by AVX512-VNNI's one dot-product
// instruction, which gives the same words (both wrap modulo 2^32).
#pragma once

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu_isa.h"

namespace nyra::sim {

// With kFastest, the products take the dot-product instruction (vpdpwssd) where the
// instruction set is kAvx512 and the processor has it, unless NYRA_CPU_VNNI is "0"; with
// kMultiplyAdd, the multiply-add and the add, so that tests run both on any processor that has
// the first.
enum class PairProducts { kFastest, kMultiplyAdd };

// Whether the processor has the dot-product instruction and NYRA_CPU_VNNI does not turn it off.
// Read once per library.
inline bool DotProductsAllowed() {
  static const bool allowed = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const char* asked = std::getenv("NYRA_CPU_VNNI");
    return __builtin_cpu_supports("avx512vnni") &&
           (asked == nullptr || std::strcmp(asked, "0") != 0);
#else
    return false;
#endif
  }();
  return allowed;
}

// Whether the products at `isa` take the dot-product instruction.
inline bool DotProducts(cpu::Isa isa, PairProducts products) {
  return isa == cpu::Isa::kAvx512 && products == PairProducts::kFastest && DotProductsAllowed();
}

#if defined(__x86_64__)
// s plus the pairwise multiply-add of a and b (each word the sum of its two 16-bit products),
// modulo 2^32: with kDot by the dot-product instruction, which the caller has checked the
// processor has (DotProducts), else by the multiply-add and the add.
template <bool kDot>
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline __m512i AddPairProducts(
    __m512i s, __m512i a, __m512i b) {
  if constexpr (kDot) {
    // Written out: an intrinsic needs its instruction set named on every function it inlines
    // into, and the multiply-add instantiations must not name it.
    asm("vpdpwssd %2, %1, %0" : "+v"(s) : "v"(a), "v"(b));
    return s;
  } else {
    return _mm512_add_epi32(s, _mm512_madd_epi16(a, b));
  }
}
#endif

}  // namespace nyra::sim
