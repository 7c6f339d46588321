// Access ledger: overlap search and recording with splitting of older intervals.
#include "virtual/code/access_ledger.h"

#include <glog/logging.h>

namespace nyra::compile::sync {

// Yields the half-open range of entries that meet the closed interval of `access`, relying on
// entries that are disjoint and ordered by start. With [0,9], [10,19] and [30,39], the query
// [5,12] yields the first two.
std::pair<AccessLedger::Iterator, AccessLedger::Iterator> AccessLedger::Overlapping(
    const Access& access) const {
  CHECK_LE(access.start, access.end);
  if (entries_.empty()) return {entries_.end(), entries_.end()};
  Iterator it = entries_.lower_bound(access.start);
  if (it == entries_.end()) {
    Iterator last = std::prev(entries_.end());
    if (last->end >= access.start) return {last, entries_.end()};
    return {entries_.end(), entries_.end()};
  }
  Iterator first = it;
  // Only the direct predecessor can reach in from the left, as disjoint entries further back end
  // before it starts.
  if (it->start > access.start && it != entries_.begin()) {
    Iterator start = std::prev(it);
    if (start->end >= access.start) {
      CHECK(start->start < access.start && access.start <= start->end);
      first = start;
    }
  }
  Iterator last = entries_.upper_bound(access.end);
  return {first, last};
}

// The newest access takes over its range and older entries keep what sticks out: recording [3,5]
// over [0,9] leaves [0,2], [3,5] and [6,9], the outer two with the old position and id.
void AccessLedger::Record(const Access& access) {
  const auto [first, last] = Overlapping(access);
  if (first == last) {
    entries_.insert(access);
    return;
  }
  remainders_.clear();
  const Access& left = *first;
  const Access& right = *std::prev(last);
  if (left.start < access.start) {
    CHECK(left.end >= access.start);
    remainders_.push_back({left.position, left.id, left.start, access.start - 1});
  }
  if (right.end > access.end) {
    CHECK(right.start <= access.end);
    remainders_.push_back({right.position, right.id, access.end + 1, right.end});
  }
  // `left` and `right` dangle after this, so the remainders are copied out beforehand.
  entries_.erase(first, last);
  for (const Access& remainder : remainders_) entries_.insert(remainder);
  entries_.insert(access);
}

}  // namespace nyra::compile::sync
