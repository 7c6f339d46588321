// Fixtures of the orvik2c translator tests: a small synchronised program with its buffer
// placement and unit assignment, flag maps, and the text of every translated record.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "config/arch.h"
#include "ip_translate/orvik2c/translator_base.h"
#include "virtual/buffers.h"
#include "virtual/code/pass_sync.h"
#include "virtual/lowered_instructions.h"
#include "virtual/units.h"

namespace nyra::compile::testing {

namespace instr = instructions;

// The main-IP preset (64 channels, data_row_merge 8, no permutator units) with the channel
// count the worked values use.
inline Arch TestArch(int32_t channels = 16) {
  Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  arch.channels = channels;
  return arch;
}

inline Unit U(Module module, int32_t index) { return Unit{module, index}; }

// A compiler instruction with the fields `set` gives it (the structs hold members without
// default initialisers, so designated initialisers would leave gaps).
template <typename T, typename F>
T Make(F set) {
  T instruction{};
  set(instruction);
  return instruction;
}

// One flag entry (memory, own unit, peer unit, kind).
inline sync::DepKey Key(Mem mem, Unit own, Unit peer, sync::DepType kind = sync::DepType::RAW) {
  return sync::DepKey{mem, own, peer, kind};
}

// A program under construction: instructions get ids 1, 2, ... in order.
struct Program {
  std::vector<sync::SyncInstruction> code;
  BufferPlacement buffers;
  UnitAssignment units;

  template <typename T>
  void Add(T instruction, Unit unit, sync::SyncFlags flags = {}) {
    instruction.id = instr::InstrId(static_cast<int64_t>(code.size()) + 1);
    units[instruction.id] = unit;
    code.push_back(sync::SyncInstruction{instruction, std::move(flags)});
  }

  template <typename Kind>
  void Place(buffer::Buffer<Kind> b, int32_t offset) {
    const buffer::BufferVariant v{b};
    buffers[v] = PhysicalBuffer{buffer::BufType(v), offset, 1};
  }
};

// "Unit: Record(...)" per record, units in map order, one line each.
template <typename Translator>
std::string RecordText(const Translator& t) {
  std::ostringstream os;
  for (const auto& [unit, records] : t.Instrs()) {
    for (const auto& record : records) {
      os << unit << ": ";
      std::visit([&](const auto& r) { os << r; }, record);
      os << "\n";
    }
  }
  return os.str();
}

// The records of one unit, of one kind.
template <typename R, typename Translator>
std::vector<R> RecordsOf(const Translator& t, axo::Unit unit) {
  std::vector<R> out;
  for (const auto& record : t.Instrs().at(unit)) out.push_back(std::get<R>(record));
  return out;
}

// True entries of a semaphore map.
inline int TrueCount(const axo::SemaMap& map) {
  int count = 0;
  for (const auto& entry : map) count += entry.second ? 1 : 0;
  return count;
}

}  // namespace nyra::compile::testing
