// The adapter's cache of built oneDNN primitives ("plans"), shared by all threads. A plan is
// keyed by every value its primitive descriptors were built from, so a hit gives exactly the
// primitives a fresh build would, and results do not depend on whether the cache was warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

namespace nyra::execute::dnnl_ops {

// Which operation a plan belongs to; the first field of every key, so that the plans of two
// operations never share a key (and the stored type follows from the kind).
enum class PlanKind : std::int64_t {
  kReLU = 1,
  kPooling = 2,
  kBinaryAdd = 3,
  kConvolution = 4,
  kDeconvolution = 5,
  kConvolutionBand = 6,  // one row band of a convolution's output
};

// The values a plan is built from, flattened into one list: equality and hashing both read
// the list, so no field can be compared but not hashed or the other way round.
class PlanKey {
 public:
  explicit PlanKey(PlanKind kind) { fields_.push_back(static_cast<std::int64_t>(kind)); }

  PlanKey& Add(std::int64_t value) {
    fields_.push_back(value);
    return *this;
  }
  // The count, then the entries: {1, 2} and {1}, {2} give different keys.
  PlanKey& Add(const dnnl::memory::dims& dims);
  PlanKey& Add(dnnl::memory::data_type type) { return Add(static_cast<std::int64_t>(type)); }

  PlanKind kind() const { return static_cast<PlanKind>(fields_.front()); }
  bool operator==(const PlanKey& other) const { return fields_ == other.fields_; }
  std::size_t Hash() const;

 private:
  std::vector<std::int64_t> fields_;
};

struct DnnlCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::size_t entries = 0;
};

// Most plans an interpreter run needs at once fit many times over; the least recently used
// plan goes first when a new one would exceed this.
inline constexpr std::size_t kPlanCacheCapacity = 1024;

// Returns the plan stored under `key` and the calling thread's OpenMP thread count (which a
// TeamScope sets), building it with `build` on a miss. `build` runs
// outside the cache's lock (creating primitive descriptors can take milliseconds) and may
// throw, in which case nothing is stored. The returned plan stays alive while the caller
// holds it, even if it is evicted meanwhile.
std::shared_ptr<const void> FindOrBuildPlan(
    const PlanKey& key, const std::function<std::shared_ptr<const void>()>& build);

template <class Plan, class Build>
std::shared_ptr<const Plan> GetPlan(const PlanKey& key, Build&& build) {
  return std::static_pointer_cast<const Plan>(
      FindOrBuildPlan(key, [&]() -> std::shared_ptr<const void> { return build(); }));
}

DnnlCacheStats GetDnnlCacheStats();
// Drops every plan and resets the counters.
void ClearDnnlCache();

}  // namespace nyra::execute::dnnl_ops
