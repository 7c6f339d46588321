// Synchronisation between the IP's units: every read-after-write and write-after-read
// hazard between instructions of different units becomes a semaphore that the earlier
// instruction signals and the later one waits on.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <tuple>
#include <vector>

#include "config/arch.h"
#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/lowered_instructions.h"
#include "virtual/memory.h"
#include "virtual/units.h"

namespace nyra::compile {

// A synchronised memory resource. Accumulator memory is one resource per act unit; every
// other type has the single instance 0.
struct Mem {
  enum Type : std::int32_t {
    DataMem = 0,
    AccMem = 1,
    WeightMem = 2,
    CodeMem = 3,
    ExternalDataBuf = 4,
    ExternalWeightBuf = 5,
  };

  // Implicit, so that a bare type name stands for its instance 0.
  constexpr Mem(Type t, std::uint32_t i = 0) : type(t), index(i) {}

  Type type;
  std::uint32_t index;

  friend constexpr bool operator==(const Mem&, const Mem&) = default;
  friend constexpr auto operator<=>(const Mem&, const Mem&) = default;
};

}  // namespace nyra::compile

namespace nyra::compile::sync {

enum class DepType : std::int32_t {
  RAW = 0,  // the waiter reads what the signaller wrote
  WAR = 1,  // the waiter overwrites what the signaller read
};

// (resource, own unit, peer unit, kind). Among the increments of unit A, (m, A, B, t) is
// the semaphore A signals to B; among the decrements of B the same one is (m, B, A, t).
using DepKey = std::tuple<Mem, Unit, Unit, DepType>;

// Every instruction of a unit carries that unit's complete key sets, so an encoder can
// give each unit a fixed, ordered list of semaphore flags; true marks the ones this
// instruction signals (incs) or waits on (decs). Translator plug-ins read this by layout.
struct SyncFlags {
  std::map<DepKey, bool> incs;
  std::map<DepKey, bool> decs;
};

struct SyncInstruction {
  instructions::LoweredInstructionVariant instruction;
  SyncFlags flags;
};

// The flag template of every unit of the architecture that shares a resource with
// another unit: all keys, all false. Throws std::runtime_error "Unknown Module value
// provided." for a unit kind the architecture's traits do not cover, and
// std::invalid_argument when the unit counts cannot map convolution units to act units.
std::map<Unit, SyncFlags> BuildFlagTemplate(const Arch& arch);

// The resource a placed buffer lives in; an accumulator address selects its act unit by
// its high bits. Throws std::runtime_error "Unknown Memory type provided." for a memory
// outside the five.
Mem BufType(const Arch& arch, const PhysicalBuffer& placed);

// Synchronises one lowered, scheduled and placed subgraph. `units` must hold the unit of
// every instruction but MergeSubTiles (which is dropped from the result), `buffers` the
// placement of every buffer they read or write.
std::vector<SyncInstruction> PassSyncCode(
    const Arch& arch, instructions::CodeEmitter<instructions::LoweredInstructionVariant>& code,
    const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
    const std::map<instructions::InstrId, Unit>& units);

// "RAW" or "WAR".
std::ostream& operator<<(std::ostream& os, DepType type);
// For example <Mem::AccMem<1>,ACT(1),CONV(3),WAR>.
std::ostream& operator<<(std::ostream& os, const DepKey& key);

}  // namespace nyra::compile::sync
