// Helpers shared by the adapter's element-wise, pooling and convolution sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "interpreter/dnnl_context.h"
#include "interpreter/dnnl_ops.h"

namespace nyra::execute::dnnl_ops::internal {

// oneDNN dims, entry by entry, from 32-bit extents.
inline dnnl::memory::dims ToDims(const std::vector<std::int32_t>& extents) {
  return dnnl::memory::dims(extents.begin(), extents.end());
}

inline std::int64_t ElementCount(const dnnl::memory::dims& dims) {
  std::int64_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

inline dnnl::memory::format_tag TagOf(Order order) {
  return order == Order::kNhwc ? dnnl::memory::format_tag::nhwc : dnnl::memory::format_tag::nchw;
}

// A built primitive and the scratchpad one run of it needs (a zero-size descriptor when it
// needs none).
struct BuiltPrimitive {
  dnnl::primitive primitive;
  dnnl::memory::desc scratchpad;

  std::size_t scratchpad_bytes() const { return scratchpad.get_size(); }
};

template <class Primitive, class PrimitiveDesc>
BuiltPrimitive Build(const PrimitiveDesc& pd) {
  return {Primitive(pd), pd.scratchpad_desc()};
}

// Runs `p` on the thread's stream with `args`, adding the scratchpad at `scratchpad` when
// the primitive needs one. Does not wait.
inline void Run(const BuiltPrimitive& p, std::unordered_map<int, dnnl::memory> args,
                void* scratchpad) {
  if (p.scratchpad_bytes() != 0) {
    args.insert({DNNL_ARG_SCRATCHPAD, dnnl::memory(p.scratchpad, CpuEngine(), scratchpad)});
  }
  p.primitive.execute(ThreadStream(), args);
}

// A oneDNN memory over a buffer the adapter does not own.
inline dnnl::memory Wrap(const dnnl::memory::desc& desc, const void* data) {
  return dnnl::memory(desc, CpuEngine(), const_cast<void*>(data));
}

}  // namespace nyra::execute::dnnl_ops::internal
