// The generic activation store for AVX2: four 64-bit lanes per vector. Built with AVX2 enabled
// and run only where the processor has it (nyra::cpu::KernelIsa).
#include <cstdint>
#include <cstring>

#include "interpreter/activation_store_kernel_internal.h"

namespace nyra::execute::interpreter::act_kernel {
namespace {

constexpr int kBytes = 32;

#include "interpreter/activation_store_kernel_body.h"

}  // namespace

void StoreAvx2(const Plane& plane) { Store(plane); }

}  // namespace nyra::execute::interpreter::act_kernel
