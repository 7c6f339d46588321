// Where each tensor of a second-generation bf16 graph lives on chip (accumulator, weight or
// data memory), and the operands whose placement contradicts what their reader needs.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "ir/relations.h"

namespace nyra::compile {

// Destination memory of a tensor.
enum class DestMem : std::int32_t {
  A_MEM = 0,  // accumulator memory
  W_MEM = 1,  // weight memory
  D_MEM = 2,  // data memory
};

// "A_MEM", "W_MEM" or "D_MEM"; any other value prints "???".
std::ostream& operator<<(std::ostream& os, DestMem mem);

// Tensor id -> its memory.
using MemoryAllocations = std::map<std::string, DestMem>;

// Consuming node id -> the ids of its operands that lie in another memory than it needs.
using AllocationConflicts = std::map<std::string, std::set<std::string>>;

// A placement for every node output of the graph: convolution and matrix-multiply results in
// accumulator memory, float constants in weight memory, everything else in data memory; then,
// from the last node to the first, the operand needs of Cast, ConvertMatMulLayout, Conv2d,
// MatMul and ActInternal overwrite their operands' placements (so the first reader in node
// order wins and a need travels up through chains of casts and layout conversions). An
// inverting layout conversion joins data-memory tiles: its input and output are placed in data
// memory whatever its readers want. Throws std::out_of_range ("map::at") for an id without a
// node.
MemoryAllocations ComputeMemoryAllocations(const Relations& relations);

// The MatMul operands not in data (input) and weight (data) memory, the inputs of inverting
// layout conversions not in data memory and of the other layout conversions and of the casts
// of bf16 tensors not where their outputs are, and the operands of bf16 ActInternal nodes not
// where the node reads them. Throws std::out_of_range ("map::at") for a
// node or tested operand without an entry.
AllocationConflicts GetAllocationConflicts(const MemoryAllocations& allocations,
                                           const Relations& relations);

// Logs every conflict in one WARNING record ("ERROR: Found <n> memory allocation conflicts:"
// and one line per operand); conflicts do not stop the compilation here, the emitters refuse
// the placements they cannot use.
void ValidateMemoryAllocations(const MemoryAllocations& allocations, const Relations& relations);

// The record ValidateMemoryAllocations logs, of the given conflicts; nothing when there are none.
void LogAllocationConflicts(const AllocationConflicts& conflicts,
                            const MemoryAllocations& allocations);

}  // namespace nyra::compile
