// One copy of a buffer: the buffer itself (duplicate id 0) or one of its duplicates. Copies key
// the banks of a solution, the conflicts of a list schedule and the live ranges of duplicates.
#pragma once

#include <compare>

#include "virtual/buffers.h"
#include "virtual/scheduling/id_gen.h"

namespace nyra::compile::schedule {

struct Instance {
  buffer::XBuf id;
  // From the scheduler's IdGen<Instance>; 0 is the buffer's first copy.
  IdGen<Instance>::Id dup = 0;

  // By buffer (alternative index, then buffer id), then by duplicate id.
  friend bool operator==(const Instance&, const Instance&) = default;
  friend auto operator<=>(const Instance&, const Instance&) = default;
};

inline Instance DupOf(const buffer::XBuf& buffer, IdGen<Instance>::Id dup) {
  return Instance{buffer, dup};
}

}  // namespace nyra::compile::schedule
