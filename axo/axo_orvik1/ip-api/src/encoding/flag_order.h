// The units of the first-generation IP in header order, and the semaphore flag order of every
// unit: which semaphore each bit of an instruction's `decs` and `incs` fields stands for.
// The generic and the first-generation IP compute them alike (axo/shared/encoding/).
#pragma once

#include <map>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_orvik1/ip-api/src/encoding/units.h"
#include "axo/shared/encoding/field_table.h"
#include "axo/shared/encoding/flag_order.h"

namespace nyra::axo::orvik1 {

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

using encoding::InstructionBits;
using encoding::kMaxInstructionBits;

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

}  // namespace nyra::axo::orvik1
