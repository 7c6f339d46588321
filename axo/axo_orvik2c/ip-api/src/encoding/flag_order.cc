// Flag orders from the memories each unit kind reads and writes.
#include "axo/axo_orvik2c/ip-api/src/encoding/flag_order.h"

#include <set>
#include <tuple>

#include "axo/axo_orvik2c/ip-api/src/encoding/ordered_units.h"

namespace nyra::axo {
// Derives, for each unit of the architecture, which semaphores its flag bits stand for. A traits
// function for the IP variant gives every unit the memories it reads and writes. ModuleFlagOrder
// then compares the units pairwise, collects the overlaps as Dep entries in a set, and turns that
// sorted set into parallel decs and incs lists. Bit positions follow from the set's order alone,
// not from the order in which the overlaps are found.
inline namespace orvik2c {
namespace {

struct UnitTraits {
  std::set<Mem> reads;
  std::set<Mem> writes;
};

UnitTraits ReshaperTraits(const Unit& unit) {
  switch (unit.type) {
    case Mod::StoreTile:
      return {{Mem::DataMem}, {Mem::ExternalDataBuf}};
    case Mod::LoadTile:
      return {{Mem::ExternalDataBuf}, {Mem::DataMem}};
    case Mod::LoadWeight:
      return {{Mem::ExternalWeightBuf}, {Mem::WeightMem}};
    case Mod::Permutator:
      return {{Mem::DataMem, Mem::WeightMem}, {Mem::DataMem}};
    case Mod::Convolution:
    case Mod::DepthwiseConv:
    case Mod::Act:
      break;
  }
  return {};
}

UnitTraits MainTraits(const Arch& arch, const Unit& unit) {
  switch (unit.type) {
    case Mod::Convolution:
    case Mod::DepthwiseConv:
      // The AccMem bank is the convolution unit's group, which equals the index of the Act unit
      // that reads it below, so a convolution unit overlaps with one Act unit in AccMem, not with
      // all.
      return {{Mem::DataMem, Mem::WeightMem}, {Mem{Mem::AccMem, ConvUnitTraits(arch, unit).group}}};
    case Mod::Act:
      return {{Mem::DataMem, Mem{Mem::AccMem, unit.index}, Mem::WeightMem},
              {Mem::DataMem, Mem::WeightMem}};
    case Mod::StoreTile:
      return {{Mem::DataMem, Mem::WeightMem}, {Mem::ExternalDataBuf}};
    case Mod::LoadTile:
      return {{Mem::ExternalDataBuf}, {Mem::DataMem, Mem::WeightMem}};
    case Mod::LoadWeight:
      return {{Mem::ExternalWeightBuf}, {Mem::WeightMem}};
    case Mod::Permutator:
      break;
  }
  return {};
}

// One dependency of a unit on another: kind 0, the unit writes `mem` and `other` reads it;
// kind 1, the unit reads `mem` and `other` writes it.
struct Dep {
  int32_t kind = 0;
  Unit other;
  Mem mem;

  // The bit order of the flag fields.
  friend bool operator<(const Dep& a, const Dep& b) {
    return std::make_tuple(a.mem.type, a.mem.bank, a.kind, a.other) <
           std::make_tuple(b.mem.type, b.mem.bank, b.kind, b.other);
  }
};

}  // namespace

std::map<Unit, FlagOrder> ModuleFlagOrder(const Arch& arch) {
  const std::vector<Unit> units = GetOrderedUnits(arch);
  std::vector<UnitTraits> traits;
  traits.reserve(units.size());
  for (const Unit& unit : units) {
    traits.push_back(arch.is_reshaper ? ReshaperTraits(unit) : MainTraits(arch, unit));
  }

  std::map<Unit, FlagOrder> orders;
  for (std::size_t p = 0; p < units.size(); ++p) {
    std::set<Dep> deps;
    for (std::size_t q = 0; q < units.size(); ++q) {
      // An Act unit both reads and writes DataMem, so without this skip it would depend on itself.
      if (q == p) continue;
      for (const Mem& m : traits[p].writes) {
        if (traits[q].reads.count(m) != 0) deps.insert(Dep{0, units[q], m});
      }
      for (const Mem& m : traits[p].reads) {
        if (traits[q].writes.count(m) != 0) deps.insert(Dep{1, units[q], m});
      }
    }
    if (deps.empty()) continue;
    FlagOrder& order = orders[units[p]];
    for (const Dep& dep : deps) {
      // When LoadTile 0 writes DataMem that Convolution 0 reads, LoadTile decs (Convolution,
      // LoadTile, DataMem, 1) and incs (LoadTile, Convolution, DataMem, 0). The convolution's own
      // entry has kind 1 and yields the same two keys swapped, so each signal has its waiter.
      const uint32_t war_on_wait = dep.kind == 0 ? 1 : 0;
      order.decs.push_back(Sema{dep.other, units[p], dep.mem, war_on_wait});
      order.incs.push_back(Sema{units[p], dep.other, dep.mem, 1 - war_on_wait});
    }
  }
  return orders;
}

}  // namespace orvik2c
}  // namespace nyra::axo
