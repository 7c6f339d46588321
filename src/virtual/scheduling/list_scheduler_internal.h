// Helpers shared by the list scheduler's source files.
#pragma once

#include <glog/logging.h>

#include "virtual/units.h"

// A fatal check whose message names the condition in the words the scheduler's other users
// know it by, where the code tests the same condition on its own flat tables.
#define NYRA_LIST_SCHEDULER_CHECK(condition, text) \
  LOG_IF(FATAL, !(condition)) << "Check failed: " text " "

namespace nyra::compile::schedule::list_scheduler_internal {

inline bool IsLoadModule(Module m) { return m == Module::LOAD_WEIGHT || m == Module::LOAD_TILE; }

// Min-heap order of events: by cycle, then in the order they were added.
inline bool LaterEvent(const auto& a, const auto& b) {
  if (a.cycle != b.cycle) return a.cycle > b.cycle;
  return a.seq > b.seq;
}

}  // namespace nyra::compile::schedule::list_scheduler_internal
