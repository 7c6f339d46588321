// Removing an extra buffer copy nobody read.
#include "virtual/scheduling/mutators/remove_unused_duplicated_buffers.h"

#include <glog/logging.h>

#include <algorithm>

#include "virtual/scheduling/instance.h"

namespace nyra::compile::schedule {

// Init lists the buffers with several copies, and Next draws one of them and drops an extra copy
// that went unread. The base Init is not called, as Next uses no windows. The read counts come
// from the partition's scheduler, so they must belong to the solution passed to Init.
void RemoveUnusedDuplicatedBuffers::Init(const Solution& solution) {
  solution_ = solution;
  has_next_ = false;
  candidates_.clear();
  for (const auto& entry : solution_.duplicates) {
    if (entry.second.size() >= 2) {
      candidates_.push_back(entry.first);
      has_next_ = true;
    }
  }
}

std::optional<Solution> RemoveUnusedDuplicatedBuffers::Next() {
  if (!has_next_) return std::nullopt;
  has_next_ = false;
  Solution copy = solution_;
  const int i = partition_->random_.NextInt(static_cast<int>(candidates_.size()));
  const buffer::XBuf b = candidates_.at(static_cast<size_t>(i));
  auto& numbers = copy.duplicates.at(b);
  CHECK(partition_->scheduler_ != nullptr) << "no list schedule to take read counts from";
  const auto& reads = partition_->scheduler_->reads_;
  const auto unread = std::find_if(numbers.begin(), numbers.end(), [&](const auto d) {
    // Copy 0 is never a candidate, so the buffer keeps it.
    if (d == 0) return false;
    const Instance instance = DupOf(b, d);
    return !reads.contains(instance) || reads.at(instance) < 1;
  });
  if (unread == numbers.end()) return std::nullopt;
  // The bank entry goes first, because erasing from numbers invalidates the iterator that names
  // the copy.
  copy.bank_of.erase(DupOf(b, *unread));
  numbers.erase(unread);
  return copy;
}

}  // namespace nyra::compile::schedule
