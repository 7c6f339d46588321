// The semaphore behind every bit of a unit's `decs` and `incs` flag fields. Each pair of units
// that share a memory, one writing it and the other reading it, has a read-after-write and a
// write-after-read semaphore between them; a unit's flag order lists all of its own, so the
// compiler's synchronisation pass must give each instruction exactly these keys.
#pragma once

#include <map>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"

namespace nyra::axo {
inline namespace orvik2c {

// Entry i of `decs` (`incs`) is the semaphore of bit i of the unit's `decs` (`incs`) field;
// both lists have the same length, the unit's flag count.
struct FlagOrder {
  std::vector<Sema> decs;
  std::vector<Sema> incs;

  friend bool operator==(const FlagOrder&, const FlagOrder&) = default;
};

// Every unit of GetOrderedUnits that shares a memory with another unit, with its flag order;
// the others get no entry. Bits follow the unit's dependencies ordered by memory kind, bank,
// direction (the unit writes what the other reads, then the reverse) and the other unit. A
// write the other unit reads waits on its write-after-read semaphore and signals a
// read-after-write one; a read of what the other unit writes waits read-after-write and
// signals write-after-read.
std::map<Unit, FlagOrder> ModuleFlagOrder(const Arch& arch);

}  // namespace orvik2c
}  // namespace nyra::axo
