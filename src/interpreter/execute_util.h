// The element walks the interpreter's kernels are written on: fill an output tensor by asking an
// element function for each value, over a rank-4 shape read positionally as (N, C, H, W) or over
// a flat element count.
//
// Large outputs are filled by several threads (the pool of threads::ForEachItem, as many as
// threads::PoolTeamFor gives for the output's elements: the CPUs free, a few for long walks on a
// busy machine). Every output
// element is computed on its own, so the result does not depend on the thread count, provided
// the element function only reads (it may be called for different elements at the same time).
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>

#include <glog/logging.h>

#include "base/thread_team.h"
#include "ir/tensor.h"

#if defined(_OPENMP)
#define NYRA_EXECUTE_PRAGMA(x) _Pragma(#x)
#define NYRA_EXECUTE_PARALLEL_FOR_IF(condition) \
  NYRA_EXECUTE_PRAGMA(                          \
      omp parallel for schedule(static) if (condition) num_threads(::nyra::threads::BarrierTeam()))
#else
#define NYRA_EXECUTE_PARALLEL_FOR_IF(condition)
#endif

namespace nyra::execute {

// Outputs of fewer elements are filled on the calling thread alone.
inline constexpr std::int64_t kParallelWalkThreshold = 1 << 16;

// The four extents (N, C, H, W) of a rank-4 shape; another rank is a fatal check.
std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> GetShapeDim(
    const ir::Shape& shape);

// Elements each item of a parallel walk takes, at least (whole rows of the rank-4 walk).
inline constexpr std::int64_t kWalkItemElements = 1 << 12;

// output[idx] = f(n, c, h, w, idx) for every element of the rank-4 `out_shape`, idx being the
// flat row-major index ((n * C + c) * H + h) * W + w. A rank other than 4 and a null output are
// fatal checks. Large outputs are shared out in runs of whole rows (threads::ForEachItem).
template <typename T, typename F>
void ForEachOutputElement(T* dst_ptr, const ir::Shape& out_shape, const F& f) {
  CHECK_EQ(out_shape.rank, 4) << "Only 4 dim output supported";
  CHECK(dst_ptr);
  // Plain variables, not a structured binding: some compilers' lambdas cannot capture those.
  const auto dims = GetShapeDim(out_shape);
  const std::int64_t n_count = std::get<0>(dims);
  const std::int64_t c_count = std::get<1>(dims);
  const std::int64_t h_count = std::get<2>(dims);
  const std::int64_t w_count = std::get<3>(dims);
  if (n_count <= 0 || c_count <= 0 || h_count <= 0 || w_count <= 0) return;
  const std::int64_t rows = n_count * c_count * h_count;
  const std::int64_t width = w_count;
  // Rows n * C * H + c * H + h from `first` to `last`.
  const auto fill = [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t row = first; row < last; ++row) {
      const std::int64_t plane = row / h_count;
      const std::uint64_t n = static_cast<std::uint64_t>(plane / c_count);
      const std::uint64_t c = static_cast<std::uint64_t>(plane % c_count);
      const std::uint64_t h = static_cast<std::uint64_t>(row % h_count);
      std::uint64_t idx = static_cast<std::uint64_t>(row * width);
      for (std::uint64_t w = 0; w < static_cast<std::uint64_t>(width); ++w, ++idx) {
        dst_ptr[idx] = f(n, c, h, w, idx);
      }
    }
  };
  if (rows * width < kParallelWalkThreshold) return fill(0, rows);
  const std::int64_t run = (kWalkItemElements + width - 1) / width;
  const std::int64_t items = (rows + run - 1) / run;
  // An element function that throws ends the process, as it would in any parallel region.
  const int team = threads::PoolTeamFor(rows * width, kParallelWalkThreshold);
  threads::ForEachItem(items, team, [&](std::int64_t item) noexcept {
    fill(item * run, std::min(rows, (item + 1) * run));
  });
}

// output[idx] = f(idx) for idx from 0 to count - 1. A null output is a fatal check, also for a
// count of 0. Large outputs are shared out in runs of kWalkItemElements.
template <typename T, typename F>
void ForEachOutputElement(T* output, std::uint64_t count, const F& f) {
  CHECK(output);
  const std::int64_t total = static_cast<std::int64_t>(count);
  const auto fill = [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t i = first; i < last; ++i) {
      const std::uint64_t idx = static_cast<std::uint64_t>(i);
      output[idx] = f(idx);
    }
  };
  if (total < kParallelWalkThreshold) return fill(0, total);
  const std::int64_t items = (total + kWalkItemElements - 1) / kWalkItemElements;
  const int team = threads::PoolTeamFor(total, kParallelWalkThreshold);
  threads::ForEachItem(items, team, [&](std::int64_t item) noexcept {
    fill(item * kWalkItemElements, std::min(total, (item + 1) * kWalkItemElements));
  });
}

}  // namespace nyra::execute
