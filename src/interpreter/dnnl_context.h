// The oneDNN objects every adapter call shares: one CPU engine for the process, one in-order
// stream and one scratch area per calling thread, and the attribute that makes primitives
// take their scratchpad from the caller so that cached primitives can run on any thread; and
// the work from which a call gets a whole thread team.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

namespace nyra::execute::dnnl_ops {

// The CPU engine of index 0, created on first use and kept for the life of the process.
const dnnl::engine& CpuEngine();

// An in-order stream on CpuEngine() owned by the calling thread. Streams are not shared
// between threads, so concurrent calls never interleave on one queue.
dnnl::stream& ThreadStream();

// Primitive attributes with the user-managed scratchpad and nothing else. A primitive built
// with the library-managed scratchpad may only run on the thread that created it; cached
// primitives run wherever the next call comes from, so each call hands in its own scratchpad.
const dnnl::primitive_attr& UserScratchpadAttr();

// Carves one region per requested size (each 64-byte aligned; a size of 0 gives nullptr)
// out of a buffer owned by the calling thread. The regions stay valid until the same thread
// asks again, which suits the adapter's calls: each finishes before the next one starts.
std::vector<void*> ThreadScratch(std::initializer_list<std::size_t> sizes);

// The least work for which a call runs its primitives on the full thread team
// (threads::BarrierTeamFor, which also gives one thread while the machine has no CPU free for
// each thread of the team); smaller calls run on the calling thread, built and executed under a
// threads::TeamScope of one thread. Element-wise operations count destination elements (a
// pooling window's taps each count as one); convolutions count multiply-adds (ConvMacs).
//
// Both lie near a millisecond of one thread's work, the least that gathering a team of 15 on
// a busy machine costs (bench_loaded's Team rows on 15 CPUs at a load of 36: one thread took
// 0.36 ms for a ReLU of 2^18 elements, 0.93 ms for an addition of 2^18 and 2.5 ms for a 3x3
// convolution of 4.7 million multiply-adds; the full team 48 to 57 ms per call at every size
// from 2^10 elements up, libgomp's default spin-then-sleep wait). On an idle machine a team
// gathers in tens of microseconds, so the full team still wins clearly from these sizes up.
// ResNet-18's convolutions all lie above kConvMinMacs (its 1x1 downsamples, the smallest, have
// 6.4 million); its element-wise operations (200 704 elements at most) run on one thread.
inline constexpr std::int64_t kElementwiseMinWork = std::int64_t{1} << 18;
inline constexpr std::int64_t kConvMinMacs = std::int64_t{1} << 22;

// Multiply-adds of a convolution with destination `dst` ({N, O, ...}) and weights `weights`
// (every output element reads one output channel's share of them); a deconvolution's
// stride-fold overcount is of no concern to a threshold.
std::int64_t ConvMacs(const dnnl::memory::dims& dst, const dnnl::memory::dims& weights);

}  // namespace nyra::execute::dnnl_ops
