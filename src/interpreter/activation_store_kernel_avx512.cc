// The generic activation store for AVX-512: eight 64-bit lanes per vector. Built with AVX-512 F,
// BW and VL enabled and run only where the processor has them (nyra::cpu::KernelIsa).
#include <cstdint>
#include <cstring>

#include "interpreter/activation_store_kernel_internal.h"

namespace nyra::execute::interpreter::act_kernel {
namespace {

constexpr int kBytes = 64;

#include "interpreter/activation_store_kernel_body.h"

// The product as the compiler forms it (the intrinsics' forms warn falsely under GCC 12).
U64 MulSignificand(U64 a, std::int32_t s) {
  return a * static_cast<std::uint64_t>(std::int64_t{s});
}

void MulWide(I32W c, I32W s, U64* even, U64* odd) {
  const I64 m =
      __builtin_convertvector(__builtin_shufflevector(s, s, 0, 2, 4, 6, 8, 10, 12, 14), I64);
  *even = reinterpret_cast<U64>(
      __builtin_convertvector(__builtin_shufflevector(c, c, 0, 2, 4, 6, 8, 10, 12, 14), I64) * m);
  *odd = reinterpret_cast<U64>(
      __builtin_convertvector(__builtin_shufflevector(c, c, 1, 3, 5, 7, 9, 11, 13, 15), I64) * m);
}

I32W JoinLow(U64 even, U64 odd) {
  return __builtin_shufflevector(reinterpret_cast<I32W>(even), reinterpret_cast<I32W>(odd), 0, 16,
                                 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30);
}

W8 NarrowBytes(I32W v) {
  using Bytes = std::int8_t __attribute__((vector_size(kBytes)));
  const Bytes b = reinterpret_cast<Bytes>(v);
  return __builtin_shufflevector(b, b, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60);
}

}  // namespace

void StoreAvx512(const Plane& plane) { Store(plane); }

}  // namespace nyra::execute::interpreter::act_kernel
