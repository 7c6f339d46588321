// The generic activation store for AVX-512: eight 64-bit lanes per vector. Built with AVX-512 F,
// BW and VL enabled and run only where the processor has them (nyra::cpu::KernelIsa).
#include <cstdint>
#include <cstring>

#include "interpreter/activation_store_kernel_internal.h"

namespace nyra::execute::interpreter::act_kernel {
namespace {

constexpr int kBytes = 64;

#include "interpreter/activation_store_kernel_body.h"

}  // namespace

void StoreAvx512(const Plane& plane) { Store(plane); }

}  // namespace nyra::execute::interpreter::act_kernel
