// The generic activation store for AVX2: four 64-bit lanes per vector. Built with AVX2 enabled
// and run only where the processor has it (nyra::cpu::KernelIsa).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "interpreter/activation_store_kernel_internal.h"

namespace nyra::execute::interpreter::act_kernel {
namespace {

constexpr int kBytes = 32;

#include "interpreter/activation_store_kernel_body.h"

// The low and high halves of a multiplied by the 32 bits of s (vpmuludq), less a << 32 where s is
// negative: two multiplications where the 64-bit product takes three.
U64 MulSignificand(U64 a, std::int32_t s) {
  const __m256i x = reinterpret_cast<__m256i>(a);
  const __m256i m = _mm256_set1_epi64x(static_cast<std::uint32_t>(s));
  __m256i r = _mm256_add_epi64(
      _mm256_mul_epu32(x, m), _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), m), 32));
  if (s < 0) r = _mm256_sub_epi64(r, _mm256_slli_epi64(x, 32));
  return reinterpret_cast<U64>(r);
}

// vpmuldq takes the low (even) 32-bit lane of each 64-bit lane, sign-extended.
void MulWide(I32W c, I32W s, U64* even, U64* odd) {
  const __m256i x = reinterpret_cast<__m256i>(c);
  const __m256i m = reinterpret_cast<__m256i>(s);
  *even = reinterpret_cast<U64>(_mm256_mul_epi32(x, m));
  *odd = reinterpret_cast<U64>(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), m));
}

I32W JoinLow(U64 even, U64 odd) {
  const __m256i high = _mm256_slli_epi64(reinterpret_cast<__m256i>(odd), 32);
  return reinterpret_cast<I32W>(_mm256_blend_epi32(reinterpret_cast<__m256i>(even), high, 0xAA));
}

W8 NarrowBytes(I32W v) {
  using Bytes = std::int8_t __attribute__((vector_size(kBytes)));
  const Bytes b = reinterpret_cast<Bytes>(v);
  return __builtin_shufflevector(b, b, 0, 4, 8, 12, 16, 20, 24, 28);
}

}  // namespace

void StoreAvx2(const Plane& plane) { Store(plane); }

}  // namespace nyra::execute::interpreter::act_kernel
