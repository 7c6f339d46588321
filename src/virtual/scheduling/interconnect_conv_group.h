// Convolutions that run in the same cycle on neighbouring convolution units and receive a
// shared input once, over the interconnect.
#pragma once

#include <vector>

#include "virtual/instr_id.h"
#include "virtual/instructions.h"
#include "virtual/scheduling/id_gen.h"

namespace nyra::compile::schedule {

struct InterconnectConvGroup {
  // Equal to the group's key in Solution::interconnect_groups; drawn from the solution's shared
  // generator.
  IdGen<InterconnectConvGroup>::Id id = 0;
  instructions::InterconnectType type = instructions::InterconnectType::None;
  // In chain order; the first is the group's reference convolution.
  std::vector<instructions::InstrId> convs;

  friend bool operator==(const InterconnectConvGroup&, const InterconnectConvGroup&) = default;
};

}  // namespace nyra::compile::schedule
