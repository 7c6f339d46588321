// Compiled functions as the compile pipeline leaves them: per function the packed
// parameter bytes, one record per compiled subgraph and the identity records.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/code/pass_sync.h"
#include "virtual/identity.h"
#include "virtual/instr_id.h"
#include "virtual/io_area.h"
#include "virtual/memory.h"
#include "virtual/units.h"

namespace nyra::compile {

// Everything a translator plug-in needs to encode one subgraph. `units` holds the unit of
// every instruction of `program`.
struct SubFuncLow {
  std::int32_t index = 0;  // position among the function's merged subgraphs, from 0
  std::vector<sync::SyncInstruction> program;
  std::map<buffer::BufferVariant, PhysicalBuffer> buffers;
  SubGraphIoArea io;
  std::int32_t spill_size = 0;  // external bytes the spill areas take after the I/O areas
  std::map<instructions::InstrId, Unit> units;
};

struct FuncLow {
  std::vector<std::uint8_t> params;
  // Ascending `index`, no index twice; indices need not be contiguous.
  std::vector<SubFuncLow> subfunctions;
  std::vector<Identity> identities;
};

// Inserts `record` before the first one with a larger index, so that records stay ordered
// whatever order the subgraph tasks finish in. The caller serialises concurrent inserts.
void InsertSubFunction(FuncLow& function, SubFuncLow record);

}  // namespace nyra::compile
