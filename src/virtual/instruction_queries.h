// What the scheduler, allocator, synchronisation pass and translators ask of any instruction:
// the buffers it reads and writes, the unit kind it runs on, its kind and its id. One answer
// per alternative of the instruction variants.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>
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

// A non-owning reference to a caller's callable that takes one buffer. Unlike std::function it
// never allocates; the callable must outlive the call it is passed to.
class BufferSink {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, BufferSink> &&
           std::is_invocable_v<F&, const BufferVariant&>)
      BufferSink(F&& f)  // NOLINT: converts from any such callable, as a function parameter
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_(&Call<std::remove_reference_t<F>>) {}

  void operator()(const BufferVariant& b) const { call_(object_, b); }

 private:
  template <typename F>
  static void Call(void* object, const BufferVariant& b) {
    (*static_cast<F*>(object))(b);
  }

  void* object_;
  void (*call_)(void*, const BufferVariant&);
};

// GetSources and GetDestinations without the vector: the same buffers in the same order, each
// handed to `sink`. The form for loops that ask every instruction (scheduler, allocator,
// synchronisation); it allocates nothing.
void ForEachSource(const InstructionVariant& instr, BufferSink sink);
void ForEachSource(const LoweredInstructionVariant& instr, BufferSink sink);
void ForEachDestination(const InstructionVariant& instr, BufferSink sink);
void ForEachDestination(const LoweredInstructionVariant& instr, BufferSink sink);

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
// A small-channel, dilated or transposed convolution: the interconnect never spreads one.
bool NeverSpreads(const InstructionVariant& instr);
// The interconnect of a Convolution or MatMul; None for every other kind.
InterconnectType GetInterconnectType(const InstructionVariant& instr);

InstrId GetId(const InstructionVariant& instr);
InstrId GetId(const LoweredInstructionVariant& instr);
int32_t GetBatchIndex(const InstructionVariant& instr);
int32_t GetBatchIndex(const LoweredInstructionVariant& instr);

}  // namespace nyra::compile::instructions
