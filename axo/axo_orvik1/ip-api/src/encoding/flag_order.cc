// Unit order and semaphore flag order of the first-generation IP.
#include "axo/axo_orvik1/ip-api/src/encoding/flag_order.h"

#include <stdexcept>

namespace nyra::axo::orvik1 {
namespace {

void AppendUnits(std::vector<Unit>& units, Mod mod, int32_t count) {
  for (int32_t i = 0; i < count; ++i) units.push_back(Unit{mod, static_cast<uint32_t>(i)});
}

// The accumulator bank a convolution-type unit writes: units are spread evenly over the act
// units.
uint32_t AccBank(const Unit& unit, int32_t unit_count, int32_t act_unit_count) {
  return unit.index / static_cast<uint32_t>(unit_count / act_unit_count);
}

}  // namespace

std::vector<Unit> GetOrderedUnits(const Arch& arch) {
  std::vector<Unit> units;
  AppendUnits(units, Mod::Convolution, arch.convolution_unit_count);
  AppendUnits(units, Mod::DepthwiseConv, arch.depthwise_conv_unit_count);
  AppendUnits(units, Mod::Act, arch.act_unit_count);
  AppendUnits(units, Mod::LoadTile, arch.tile_load_unit_count);
  AppendUnits(units, Mod::StoreTile, arch.tile_store_unit_count);
  AppendUnits(units, Mod::LoadWeight, arch.weight_load_unit_count);
  return units;
}

UnitTraits::UnitTraits(const Arch& arch, const Unit& unit) {
  switch (unit.type) {
    case Mod::Convolution:
      inputs = {Mem::DataMem, Mem::WeightMem};
      outputs = {Mem{Mem::AccMem, AccBank(unit, arch.convolution_unit_count, arch.act_unit_count)}};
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

InstructionBits FlagEncoder::operator()(const SemaMap& map) const {
  InstructionBits bits;
  for (std::size_t i = 0; i < list_->size(); ++i) bits.set(i, map.at((*list_)[i]));
  return bits;
}

std::map<Unit, FlagOrder> ModuleFlagOrder(const Arch& arch) {
  const std::vector<Unit> units = GetOrderedUnits(arch);
  std::vector<UnitTraits> traits;
  traits.reserve(units.size());
  for (const Unit& unit : units) traits.emplace_back(arch, unit);

  std::map<Unit, FlagOrder> orders;
  for (std::size_t u = 0; u < units.size(); ++u) {
    std::set<Dep> deps;
    for (std::size_t o = 0; o < units.size(); ++o) {
      if (o == u) continue;
      for (const Mem& m : traits[u].outputs) {
        if (traits[o].inputs.count(m) != 0) deps.insert(Dep{0, units[o], m});
      }
      for (const Mem& m : traits[u].inputs) {
        if (traits[o].outputs.count(m) != 0) deps.insert(Dep{1, units[o], m});
      }
    }
    if (deps.empty()) continue;
    FlagOrder& order = orders[units[u]];
    for (const Dep& dep : deps) {
      // Before writing, wait for every reader's write-after-read semaphore and afterwards
      // raise its read-after-write one; a reader does the converse.
      const uint32_t wait_war = dep.kind == 0 ? 1 : 0;
      order.decs.push_back(Sema{dep.other, units[u], dep.mem, wait_war});
      order.incs.push_back(Sema{units[u], dep.other, dep.mem, 1 - wait_war});
    }
  }
  return orders;
}

}  // namespace nyra::axo::orvik1
