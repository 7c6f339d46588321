// The element walks the interpreter's kernels are written on: fill an output tensor by asking an
// element function for each value, over a rank-4 shape read positionally as (N, C, H, W) or over
// a flat element count.
//
// Large outputs are filled by several threads. Every output element is computed on its own, so
// the result does not depend on the thread count, provided the element function only reads (it
// may be called for different elements at the same time).
#pragma once

#include <cstdint>
#include <tuple>

#include <glog/logging.h>

#include "ir/tensor.h"
#include "thread_team.h"

#if defined(_OPENMP)
#define NYRA_EXECUTE_PRAGMA(x) _Pragma(#x)
#define NYRA_EXECUTE_PARALLEL_FOR_IF(condition) \
  NYRA_EXECUTE_PRAGMA(                          \
      omp parallel for schedule(static) if (condition) num_threads(::nyra::threads::FullTeam()))
#else
#define NYRA_EXECUTE_PARALLEL_FOR_IF(condition)
#endif

namespace nyra::execute {

// Outputs of fewer elements are filled on the calling thread alone.
inline constexpr std::int64_t kParallelWalkThreshold = 1 << 16;

// The four extents (N, C, H, W) of a rank-4 shape; another rank is a fatal check.
std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> GetShapeDim(
    const ir::Shape& shape);

// output[idx] = f(n, c, h, w, idx) for every element of the rank-4 `out_shape`, idx being the
// flat row-major index ((n * C + c) * H + h) * W + w. A rank other than 4 and a null output are
// fatal checks.
template <typename T, typename F>
void ForEachOutputElement(T* dst_ptr, const ir::Shape& out_shape, const F& f) {
  CHECK_EQ(out_shape.rank, 4) << "Only 4 dim output supported";
  CHECK(dst_ptr);
  // Plain variables, not a structured binding: OpenMP regions of some compilers cannot use those.
  const auto dims = GetShapeDim(out_shape);
  const std::int64_t n_count = std::get<0>(dims);
  const std::int64_t c_count = std::get<1>(dims);
  const std::int64_t h_count = std::get<2>(dims);
  const std::int64_t w_count = std::get<3>(dims);
  if (n_count <= 0 || c_count <= 0 || h_count <= 0 || w_count <= 0) return;
  const std::int64_t planes = n_count * c_count;
  const std::int64_t plane_size = h_count * w_count;
  const bool parallel = planes > 1 && planes * plane_size >= kParallelWalkThreshold;
  NYRA_EXECUTE_PARALLEL_FOR_IF(parallel)
  for (std::int64_t plane = 0; plane < planes; ++plane) {
    const std::uint64_t n = static_cast<std::uint64_t>(plane / c_count);
    const std::uint64_t c = static_cast<std::uint64_t>(plane % c_count);
    std::uint64_t idx = static_cast<std::uint64_t>(plane * plane_size);
    for (std::uint64_t h = 0; h < static_cast<std::uint64_t>(h_count); ++h) {
      for (std::uint64_t w = 0; w < static_cast<std::uint64_t>(w_count); ++w, ++idx) {
        dst_ptr[idx] = f(n, c, h, w, idx);
      }
    }
  }
}

// output[idx] = f(idx) for idx from 0 to count - 1. A null output is a fatal check, also for a
// count of 0.
template <typename T, typename F>
void ForEachOutputElement(T* output, std::uint64_t count, const F& f) {
  CHECK(output);
  const std::int64_t total = static_cast<std::int64_t>(count);
  const bool parallel = total >= kParallelWalkThreshold;
  NYRA_EXECUTE_PARALLEL_FOR_IF(parallel)
  for (std::int64_t i = 0; i < total; ++i) {
    const std::uint64_t idx = static_cast<std::uint64_t>(i);
    output[idx] = f(idx);
  }
}

}  // namespace nyra::execute
