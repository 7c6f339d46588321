// Thread-safe least-recently-used store of the adapter's built primitives.
#include "interpreter/dnnl_plan_cache.h"

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <omp.h>

namespace nyra::execute::dnnl_ops {
namespace {

struct KeyHash {
  std::size_t operator()(const PlanKey& key) const { return key.Hash(); }
};

class PlanCache {
 public:
  std::shared_ptr<const void> Find(const PlanKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) {
      ++misses_;
      return nullptr;
    }
    ++hits_;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Keeps the plan another thread stored first, so that every caller of one key runs the
  // same primitives.
  std::shared_ptr<const void> Insert(const PlanKey& key, std::shared_ptr<const void> plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) return it->second->second;
    order_.emplace_front(key, std::move(plan));
    index_.emplace(key, order_.begin());
    if (order_.size() > kPlanCacheCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return order_.front().second;
  }

  DnnlCacheStats Stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {hits_, misses_, order_.size()};
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    order_.clear();
    hits_ = 0;
    misses_ = 0;
  }

 private:
  using Entry = std::pair<PlanKey, std::shared_ptr<const void>>;
  std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<PlanKey, std::list<Entry>::iterator, KeyHash> index_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

PlanCache& Cache() {
  // Never destroyed: plans hold primitives of the process-wide engine, which is not
  // destroyed either, and threads may still be running at exit.
  static auto* cache = new PlanCache();
  return *cache;
}

}  // namespace

PlanKey& PlanKey::Add(const dnnl::memory::dims& dims) {
  fields_.push_back(static_cast<std::int64_t>(dims.size()));
  fields_.insert(fields_.end(), dims.begin(), dims.end());
  return *this;
}

std::size_t PlanKey::Hash() const {
  // FNV-1a over the fields' bytes.
  std::uint64_t h = 1469598103934665603ull;
  for (std::int64_t f : fields_) {
    auto v = static_cast<std::uint64_t>(f);
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xffu;
      h *= 1099511628211ull;
    }
  }
  return static_cast<std::size_t>(h);
}

std::shared_ptr<const void> FindOrBuildPlan(
    const PlanKey& key, const std::function<std::shared_ptr<const void>()>& build) {
  // A primitive splits its work for the thread count it was built under and forks that many
  // threads whatever the caller's count when it runs: the count is part of what it is built
  // from.
  PlanKey keyed = key;
  keyed.Add(omp_get_max_threads());
  if (auto plan = Cache().Find(keyed)) return plan;
  return Cache().Insert(keyed, build());
}

DnnlCacheStats GetDnnlCacheStats() { return Cache().Stats(); }

void ClearDnnlCache() { Cache().Clear(); }

}  // namespace nyra::execute::dnnl_ops
