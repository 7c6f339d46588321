// The reordered form of one convolution's constant weights, kept across calls so that a
// network run reorders each constant weight tensor once instead of at every call.
#pragma once

#include <functional>
#include <mutex>

#include <oneapi/dnnl/dnnl.hpp>

namespace nyra::execute::dnnl_ops {

// Owned by the caller that knows the weights are constant (an interpreter operator whose
// weight input is a constant node). The weights buffer must keep its address and values
// while the cache is used with it; a call with another buffer or another target layout
// reorders again. Safe to use from several threads at once.
class ConstantWeightsCache {
 public:
  ConstantWeightsCache() = default;
  ConstantWeightsCache(const ConstantWeightsCache&) = delete;
  ConstantWeightsCache& operator=(const ConstantWeightsCache&) = delete;

  // The weights read from `source` in the layout `target`: the kept memory when it was made
  // from the same buffer for the same layout, else the result of `reorder` (which fills a
  // new memory of layout `target` from `source`), kept for the next call.
  dnnl::memory Get(const void* source, const dnnl::memory::desc& target,
                   const std::function<dnnl::memory()>& reorder);

 private:
  std::mutex mutex_;
  const void* source_ = nullptr;
  dnnl::memory::desc target_;
  dnnl::memory packed_;
};

}  // namespace nyra::execute::dnnl_ops
