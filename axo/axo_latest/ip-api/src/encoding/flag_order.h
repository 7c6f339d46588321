// The units of a generic IP configuration in header order, and the semaphore flag order of
// every unit: which semaphore each bit of an instruction's `decs` and `incs` fields stands for.
// The generic and the first-generation IP compute them alike (axo/shared/encoding/).
#pragma once

#include <map>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_latest/ip-api/src/encoding/units.h"
#include "axo/shared/encoding/flag_order.h"

namespace nyra::axo {
inline namespace latest {

// The memories a unit reads and writes. Throws std::runtime_error "Unknown Mod type detected."
// for a kind outside the six.
using UnitTraits = encoding::UnitTraits<UnitTypes>;
// One dependency of a unit on another, ordered by memory, kind, then unit.
using Dep = encoding::Dep<UnitTypes>;
using FlagOrder = encoding::FlagOrder<UnitTypes>;

// Convolution units by index, then DepthwiseConv, Act, LoadTile, StoreTile and LoadWeight.
inline std::vector<Unit> GetOrderedUnits(const Arch& arch) {
  return encoding::GetOrderedUnits<UnitTypes>(arch);
}

// The flag orders of every unit that has at least one dependency.
inline std::map<Unit, FlagOrder> ModuleFlagOrder(const Arch& arch) {
  return encoding::ModuleFlagOrder<UnitTypes>(arch);
}

}  // namespace latest
}  // namespace nyra::axo
