// The generic activation store in plain C++ for processors without AVX2: two 64-bit lanes per
// vector.
#include <cstdint>
#include <cstring>

#include "interpreter/activation_store_kernel_internal.h"

namespace nyra::execute::interpreter::act_kernel {
namespace {

constexpr int kBytes = 16;

#include "interpreter/activation_store_kernel_body.h"

// Sign-extends first, then turns unsigned, so the product wraps modulo 2^64 without signed
// overflow: s = -1 becomes 2^64 - 1 and gives -a.
U64 MulSignificand(U64 a, std::int32_t s) {
  return a * static_cast<std::uint64_t>(std::int64_t{s});
}

void MulWide(I32W c, I32W s, U64* even, U64* odd) {
  // Lanes are widened before multiplying, so a product of two 32-bit values, at most 2^62 in size,
  // is exact.
  const I64 m = __builtin_convertvector(__builtin_shufflevector(s, s, 0, 2), I64);
  *even =
      reinterpret_cast<U64>(__builtin_convertvector(__builtin_shufflevector(c, c, 0, 2), I64) * m);
  *odd =
      reinterpret_cast<U64>(__builtin_convertvector(__builtin_shufflevector(c, c, 1, 3), I64) * m);
}

// Undoes the even/odd split: lanes 0 and 2 come from `even`, 1 and 3 from `odd`, dropping each
// high half.
I32W JoinLow(U64 even, U64 odd) {
  return __builtin_shufflevector(reinterpret_cast<I32W>(even), reinterpret_cast<I32W>(odd), 0, 4, 2,
                                 6);
}

W8 NarrowBytes(I32W v) {
  using Bytes = std::int8_t __attribute__((vector_size(kBytes)));
  const Bytes b = reinterpret_cast<Bytes>(v);
  // Takes the low byte of each lane without saturating: 300 would become 44.
  return __builtin_shufflevector(b, b, 0, 4, 8, 12);
}

}  // namespace

void StoreGeneric(const Plane& plane) { Store(plane); }

}  // namespace nyra::execute::interpreter::act_kernel
