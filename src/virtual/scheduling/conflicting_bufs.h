// The bank conflicts one list schedule met, and the ranking of buffer copies by how long they
// stood in conflict that the duplicating and moving mutators choose from.
#pragma once

#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "virtual/instr_id.h"
#include "virtual/scheduling/instance.h"
#include "virtual/scheduling/span.h"

namespace nyra::compile::schedule {

// (instruction that had to wait, copy whose bank was busy) -> the cycles from meeting the
// conflict to the end of the first port of that bank to become free. One entry per pair.
using ConflictMap = std::map<std::tuple<instructions::InstrId, Instance>, Span>;

class ConflictingBufs : public ConflictMap {
 public:
  using ConflictMap::ConflictMap;
  ConflictingBufs() = default;
  ConflictingBufs(ConflictMap conflicts)  // NOLINT: the list scheduler hands over a plain map
      : ConflictMap(std::move(conflicts)) {}

  // The copies with a conflict whose span overlaps `window` (both closed), outside `excluded`,
  // by total conflict time, largest first; equal totals by ascending copy. A counted conflict
  // adds its whole duration, not only the part inside the window.
  std::vector<Instance> Get(const Span& window, const std::set<Instance>& excluded) const;
};

}  // namespace nyra::compile::schedule
