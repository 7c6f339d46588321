// One schedulable entity of a compute order: an instruction scheduled alone, or a whole
// super-convolution group.
#pragma once

#include <variant>

#include "virtual/instr_id.h"
#include "virtual/scheduling/id_gen.h"
#include "virtual/scheduling/super_conv.h"

namespace nyra::compile::schedule {

// Ordered by alternative, then by value.
using ScheduleId = std::variant<instructions::InstrId, IdGen<SuperConvGroup>::Id>;

}  // namespace nyra::compile::schedule
