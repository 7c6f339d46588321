// The units of a generic IP configuration in header order, and the semaphore flag order of
// every unit: which semaphore each bit of an instruction's `decs` and `incs` fields stands for.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_latest/ip-api/src/encoding/units.h"

namespace nyra::axo {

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

// The flag orders of every unit that has at least one dependency.
std::map<Unit, FlagOrder> ModuleFlagOrder(const Arch& arch);

}  // namespace nyra::axo
