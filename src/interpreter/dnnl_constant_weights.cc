// Keeps the reordered weights of one convolution.
#include "interpreter/dnnl_constant_weights.h"

namespace nyra::execute::dnnl_ops {

dnnl::memory ConstantWeightsCache::Get(const void* source, const dnnl::memory::desc& target,
                                       const std::function<dnnl::memory()>& reorder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (packed_ && source_ == source && target_ == target) return packed_;
  // Runs under the lock, so concurrent callers wait instead of reordering twice. If it throws, the
  // kept memory and its key still belong together.
  packed_ = reorder();
  source_ = source;
  target_ = target;
  return packed_;
}

}  // namespace nyra::execute::dnnl_ops
