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

}  // namespace

void StoreAvx512(const Plane& plane) { Store(plane); }

}  // namespace nyra::execute::interpreter::act_kernel
