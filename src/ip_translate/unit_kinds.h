// The six unit kinds every IP generation shares with the compiler, and the translations of a
// compiler unit to an IP unit of the same index and back, as templates over a generation's unit
// record `IpUnit`: its `type`, an enum with LoadWeight, LoadTile, StoreTile, Convolution,
// DepthwiseConv and Act, and its unsigned `index`. A generation's unit_translation.cc names
// them for its own units and adds the kinds only it has.
#pragma once

#include <glog/logging.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "virtual/units.h"

namespace nyra::compile::unit_kinds {

template <typename Mod>
struct KindPair {
  Module module;
  Mod mod;
};

template <typename Mod>
inline constexpr std::array<KindPair<Mod>, 6> kKindPairs = {{
    {Module::LOAD_WEIGHT, Mod::LoadWeight},
    {Module::LOAD_TILE, Mod::LoadTile},
    {Module::STORE_TILE, Mod::StoreTile},
    {Module::CONVOLUTION, Mod::Convolution},
    {Module::DW_CONVOLUTION, Mod::DepthwiseConv},
    {Module::ACTIVATION, Mod::Act},
}};

// The IP kind of a compiler unit kind. Throws std::runtime_error for the merge module, which
// runs no IP instruction, and for every kind without an IP unit (the permutator included).
template <typename Mod>
Mod IpKind(Module module) {
  if (module == Module::MERGE) {
    throw std::runtime_error("Found unsupported translated module MERGE");
  }
  for (const KindPair<Mod>& pair : kKindPairs<Mod>) {
    if (pair.module == module) return pair.mod;
  }
  throw std::runtime_error("Unknown Module found when translating to IP");
}

template <typename IpUnit>
IpUnit IpUnitOf(const Unit& unit) {
  using Mod = decltype(IpUnit::type);
  return IpUnit{IpKind<Mod>(unit.type), static_cast<uint32_t>(unit.index)};
}

// A kind outside the six is an internal fault (fatal).
template <typename IpUnit>
Unit CompilerUnitOf(const IpUnit& unit) {
  using Mod = decltype(IpUnit::type);
  for (const KindPair<Mod>& pair : kKindPairs<Mod>) {
    if (pair.mod == unit.type) return Unit{pair.module, static_cast<int32_t>(unit.index)};
  }
  CHECK(false) << "Unknown mod";
  return Unit{};
}

}  // namespace nyra::compile::unit_kinds
