// Ranking the conflicting copies of a list schedule.
#include "virtual/scheduling/conflicting_bufs.h"

#include <algorithm>
#include <cstdint>

namespace nyra::compile::schedule {

// Adds up conflict time per copy in one pass over the map, then drops the excluded copies and
// ranks the rest. Both interval ends are closed, so with window [10, 20] a conflict on [5, 10]
// still counts.
std::vector<Instance> ConflictingBufs::Get(const Span& window,
                                           const std::set<Instance>& excluded) const {
  std::map<Instance, int64_t> totals;
  for (const auto& [key, span] : *this) {
    if (span.start > window.end || span.end < window.start) continue;
    totals[std::get<1>(key)] += span.Duration();
  }

  std::vector<std::pair<int64_t, Instance>> ranked;
  for (const auto& [copy, total] : totals) {
    if (excluded.contains(copy)) continue;
    ranked.emplace_back(total, copy);
  }
  // Copies are unique here, so the tie-break by copy leaves no equal entries and the ranking is
  // deterministic although std::sort is unstable.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });

  std::vector<Instance> result;
  result.reserve(ranked.size());
  for (const auto& entry : ranked) result.push_back(entry.second);
  return result;
}

}  // namespace nyra::compile::schedule
