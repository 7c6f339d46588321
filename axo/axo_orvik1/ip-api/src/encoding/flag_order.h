// The units of the first-generation IP in header order, and the semaphore flag order of every
// unit: which semaphore each bit of an instruction's `decs` and `incs` fields stands for.
#pragma once

#include <bitset>
#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_orvik1/ip-api/src/encoding/units.h"

namespace nyra::axo::orvik1 {

// Convolution units by index, then DepthwiseConv, Act, LoadTile, StoreTile and LoadWeight.
std::vector<Unit> GetOrderedUnits(const Arch& arch);

// The memories a unit reads and writes. Throws std::runtime_error "Unknown Mod type detected."
// for a kind outside the six.
struct UnitTraits {
  UnitTraits(const Arch& arch, const Unit& unit);

  std::set<Mem> inputs;
  std::set<Mem> outputs;
};

// One dependency of a unit on another: kind 0 when this unit writes `mem` and `other` reads
// it, 1 when this unit reads it and `other` writes it. Ordered by memory, kind, then unit.
struct Dep {
  int32_t kind = 0;
  Unit other;
  Mem mem;

  friend bool operator<(const Dep& a, const Dep& b) {
    if (a.mem != b.mem) return a.mem < b.mem;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.other < b.other;
  }
};

struct FlagOrder {
  std::vector<Sema> decs;
  std::vector<Sema> incs;
};

// An instruction occupies at most this many bits; bit 0 is the first bit of the first field.
inline constexpr uint32_t kMaxInstructionBits = 512;
using InstructionBits = std::bitset<kMaxInstructionBits>;

// The flag bits of one of a unit's two semaphore lists: bit i is the map's value for the
// list's i-th semaphore, and semaphores of the map outside the list set no bit. A semaphore of
// the list missing from the map throws std::out_of_range ("map::at"). Refers to the list.
class FlagEncoder {
 public:
  explicit FlagEncoder(const std::vector<Sema>& list) : list_(&list) {}

  InstructionBits operator()(const SemaMap& map) const;

 private:
  const std::vector<Sema>* list_;
};

// The flag orders of every unit that has at least one dependency.
std::map<Unit, FlagOrder> ModuleFlagOrder(const Arch& arch);

}  // namespace nyra::axo::orvik1
