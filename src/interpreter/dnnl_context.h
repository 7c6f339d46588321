// The oneDNN objects every adapter call shares: one CPU engine for the process, one in-order
// stream and one scratch area per calling thread, and the attribute that makes primitives
// take their scratchpad from the caller so that cached primitives can run on any thread.
#pragma once

#include <cstddef>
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

}  // namespace nyra::execute::dnnl_ops
