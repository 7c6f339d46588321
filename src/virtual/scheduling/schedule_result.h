// What scheduling one subgraph hands to lowering: the unit of every instruction, the place of
// every buffer and the final code.
#pragma once

#include <map>

#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/memory.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

struct ScheduleResult {
  // Every instruction of the final code and every other instruction the final solution places.
  std::map<instructions::InstrId, Unit> units;
  // Every allocated buffer with its memory and offset.
  std::map<buffer::XBuf, PhysicalBuffer> buffers;
  // In execution order, with the allocator's spills, fills and copies.
  instructions::CodeEmitter<instructions::InstructionVariant> code;
};

}  // namespace nyra::compile::schedule
