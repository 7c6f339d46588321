// Solution checkpoint files: one solution written as a libnop stream of eight sections, the
// instruction-to-unit map among them in sparsehash's own hash-table stream, so that a later run
// can start its search from it. The format is fixed byte for byte; the writer and the reader
// here are its only two sides.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nop/types/variant.h>

#include "virtual/buffers.h"
#include "virtual/scheduling/schedule_id.h"
#include "virtual/scheduling/solution.h"

namespace nyra::compile::buffer {

// A buffer as the file holds it: alternative 0 DATA, 1 WEIGHT, 2 ACC, 3 SPILL.
using NopBufferVariant = nop::Variant<DBuf, WBuf, ABuf, SBuf>;

NopBufferVariant toNop(const BufferVariant& buffer);
// An empty variant gives the unset DATA buffer.
BufferVariant toStd(const NopBufferVariant& buffer);

}  // namespace nyra::compile::buffer

namespace nyra::compile::schedule {

// A compute-order entry as the file holds it: alternative 0 InstrId, 1 super-conv group id.
using NopScheduleId = nop::Variant<instructions::InstrId, IdGen<SuperConvGroup>::Id>;

NopScheduleId toNop(const ScheduleId& id);
// An empty variant gives InstrId 0.
ScheduleId toStd(const NopScheduleId& id);

// The elements of a set in ascending order, and back.
template <typename T>
std::vector<T> toVec(const std::set<T>& set) {
  return {set.begin(), set.end()};
}
template <typename T>
std::set<T> toSet(const std::vector<T>& vec) {
  return {vec.begin(), vec.end()};
}

// Writes every stored member of `solution` to `path`, replacing an existing file. The bytes go
// to a new file beside the target, which replaces the target only when every section was
// written; on a failure to create, write or rename, std::runtime_error names the path, the new
// file is removed and the target keeps what it held, so no truncated checkpoint is left for a
// later run. `fixed_bank_assignment`, `waiting_instructions` and `interconnect_group_id_gen`
// are not stored.
void SaveSolution(const Solution& solution, const std::string& path);

// Reads a file written by SaveSolution. A file that cannot be read, or whose unit-map section
// is damaged or claims more buckets or entries than its bytes can hold, throws
// std::runtime_error "Check failed: solution.non_conv_unit_of.unserialize(
// UnitToInstrSerializer(), &w) <path>". The other sections are read as far as they decode:
// a damaged one keeps the elements before the damage, and the next section is read from where
// the damage stopped the reading. The result has an empty `fixed_bank_assignment`, empty
// waiting data and no interconnect-group id generator.
Solution LoadSolution(const std::string& path);

}  // namespace nyra::compile::schedule
