// The generic activation store in plain C++ for processors without AVX2: two 64-bit lanes per
// vector.
#include <cstdint>
#include <cstring>

#include "interpreter/activation_store_kernel_internal.h"

namespace nyra::execute::interpreter::act_kernel {
namespace {

constexpr int kBytes = 16;

#include "interpreter/activation_store_kernel_body.h"

U64 MulSignificand(U64 a, std::int32_t s) {
  return a * static_cast<std::uint64_t>(std::int64_t{s});
}

}  // namespace

void StoreGeneric(const Plane& plane) { Store(plane); }

}  // namespace nyra::execute::interpreter::act_kernel
