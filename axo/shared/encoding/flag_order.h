// The units of a generic or first-generation IP configuration in header order, and the
// semaphore flag order of every unit: which semaphore each bit of an instruction's `decs` and
// `incs` fields stands for. Templates over a plug-in's unit types (`U` names its Unit, Mod,
// Mem and Sema), so each plug-in instantiates them for its own types and no symbol is shared,
// and over the architecture record, of which they read the unit counts.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace nyra::axo::encoding {

namespace flag_order_internal {

template <typename U>
void AppendUnits(std::vector<typename U::Unit>& units, typename U::Mod mod, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    units.push_back(typename U::Unit{mod, static_cast<uint32_t>(i)});
  }
}

// The accumulator bank a convolution-type unit writes: units are spread evenly over the act
// units.
template <typename Unit>
uint32_t AccBank(const Unit& unit, int32_t unit_count, int32_t act_unit_count) {
  return unit.index / static_cast<uint32_t>(unit_count / act_unit_count);
}

}  // namespace flag_order_internal

// Convolution units by index, then DepthwiseConv, Act, LoadTile, StoreTile and LoadWeight.
template <typename U, typename Arch>
std::vector<typename U::Unit> GetOrderedUnits(const Arch& arch) {
  using Mod = typename U::Mod;
  std::vector<typename U::Unit> units;
  flag_order_internal::AppendUnits<U>(units, Mod::Convolution, arch.convolution_unit_count);
  flag_order_internal::AppendUnits<U>(units, Mod::DepthwiseConv, arch.depthwise_conv_unit_count);
  flag_order_internal::AppendUnits<U>(units, Mod::Act, arch.act_unit_count);
  flag_order_internal::AppendUnits<U>(units, Mod::LoadTile, arch.tile_load_unit_count);
  flag_order_internal::AppendUnits<U>(units, Mod::StoreTile, arch.tile_store_unit_count);
  flag_order_internal::AppendUnits<U>(units, Mod::LoadWeight, arch.weight_load_unit_count);
  return units;
}

// The memories a unit reads and writes. Throws std::runtime_error "Unknown Mod type detected."
// for a kind outside the six.
template <typename U>
struct UnitTraits {
  using Mod = typename U::Mod;
  using Mem = typename U::Mem;

  template <typename Arch>
  UnitTraits(const Arch& arch, const typename U::Unit& unit) {
    using flag_order_internal::AccBank;
    switch (unit.type) {
      case Mod::Convolution:
        inputs = {Mem::DataMem, Mem::WeightMem};
        outputs = {
            Mem{Mem::AccMem, AccBank(unit, arch.convolution_unit_count, arch.act_unit_count)}};
        return;
      case Mod::DepthwiseConv:
        inputs = {Mem::DataMem, Mem::WeightMem};
        outputs = {
            Mem{Mem::AccMem, AccBank(unit, arch.depthwise_conv_unit_count, arch.act_unit_count)}};
        return;
      case Mod::Act:
        inputs = {Mem::DataMem, Mem{Mem::AccMem, unit.index}, Mem::WeightMem};
        outputs = {Mem::DataMem};
        return;
      case Mod::StoreTile:
        inputs = {Mem::DataMem};
        outputs = {Mem::ExternalDataBuf};
        return;
      case Mod::LoadTile:
        inputs = {Mem::ExternalDataBuf};
        outputs = {Mem::DataMem};
        return;
      case Mod::LoadWeight:
        inputs = {Mem::ExternalWeightBuf};
        outputs = {Mem::WeightMem};
        return;
    }
    throw std::runtime_error("Unknown Mod type detected.");
  }

  std::set<Mem> inputs;
  std::set<Mem> outputs;
};

// One dependency of a unit on another: kind 0 when this unit writes `mem` and `other` reads
// it, 1 when this unit reads it and `other` writes it. Ordered by memory, kind, then unit.
template <typename U>
struct Dep {
  int32_t kind = 0;
  typename U::Unit other;
  typename U::Mem mem;

  friend bool operator<(const Dep& a, const Dep& b) {
    if (a.mem != b.mem) return a.mem < b.mem;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.other < b.other;
  }
};

template <typename U>
struct FlagOrder {
  std::vector<typename U::Sema> decs;
  std::vector<typename U::Sema> incs;
};

// The flag orders of every unit that has at least one dependency.
template <typename U, typename Arch>
std::map<typename U::Unit, FlagOrder<U>> ModuleFlagOrder(const Arch& arch) {
  using Unit = typename U::Unit;
  using Sema = typename U::Sema;
  const std::vector<Unit> units = GetOrderedUnits<U>(arch);
  std::vector<UnitTraits<U>> traits;
  traits.reserve(units.size());
  for (const Unit& unit : units) traits.emplace_back(arch, unit);

  std::map<Unit, FlagOrder<U>> orders;
  for (std::size_t u = 0; u < units.size(); ++u) {
    std::set<Dep<U>> deps;
    for (std::size_t o = 0; o < units.size(); ++o) {
      if (o == u) continue;
      for (const auto& m : traits[u].outputs) {
        if (traits[o].inputs.count(m) != 0) deps.insert(Dep<U>{0, units[o], m});
      }
      for (const auto& m : traits[u].inputs) {
        if (traits[o].outputs.count(m) != 0) deps.insert(Dep<U>{1, units[o], m});
      }
    }
    if (deps.empty()) continue;
    FlagOrder<U>& order = orders[units[u]];
    for (const Dep<U>& dep : deps) {
      // Before writing, wait for every reader's write-after-read semaphore and afterwards
      // raise its read-after-write one; a reader does the converse.
      const uint32_t wait_war = dep.kind == 0 ? 1 : 0;
      order.decs.push_back(Sema{dep.other, units[u], dep.mem, wait_war});
      order.incs.push_back(Sema{units[u], dep.other, dep.mem, 1 - wait_war});
    }
  }
  return orders;
}

}  // namespace nyra::axo::encoding
