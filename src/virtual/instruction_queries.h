// What the scheduler, allocator, synchronisation pass and translators ask of any instruction:
// the buffers it reads and writes, the unit kind it runs on, its kind and its id. One answer
// per alternative of the instruction variants.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "virtual/instructions.h"
#include "virtual/lowered_instructions.h"
#include "virtual/units.h"

namespace nyra::compile::instructions {

// The buffers an instruction reads, without unset (id 0) optional operands.
std::vector<BufferVariant> GetSources(const InstructionVariant& instr);
std::vector<BufferVariant> GetSources(const LoweredInstructionVariant& instr);

// The buffers an instruction writes: its destination, then its duplicates. Unset buffers stay.
std::vector<BufferVariant> GetDestinations(const InstructionVariant& instr);
std::vector<BufferVariant> GetDestinations(const LoweredInstructionVariant& instr);

// The source fields of GetSources before unset buffers are dropped, as modifiable references.
std::vector<buffer::BufferRef> GetMutableSources(InstructionVariant& instr);

// Each destination with its size; duplicates get the destination's size.
std::vector<std::tuple<BufferVariant, int32_t>> GetSizedDestinations(
    const InstructionVariant& instr);

Module ModuleType(const InstructionVariant& instr);
bool IsLoad(const InstructionVariant& instr);
bool IsAct(const InstructionVariant& instr);
bool IsFloatConv(const InstructionVariant& instr);
bool IsSmallChannel(const InstructionVariant& instr);
bool IsDilation(const InstructionVariant& instr);
bool IsTransposed(const InstructionVariant& instr);
// The interconnect of a Convolution or MatMul; None for every other kind.
InterconnectType GetInterconnectType(const InstructionVariant& instr);

InstrId GetId(const InstructionVariant& instr);
InstrId GetId(const LoweredInstructionVariant& instr);
int32_t GetBatchIndex(const InstructionVariant& instr);
int32_t GetBatchIndex(const LoweredInstructionVariant& instr);

}  // namespace nyra::compile::instructions
