// Text forms of units, memories, semaphores and address lists, written alike by the generic and
// the first-generation IP. Each plug-in's own operator<< forwards here for its own types, so
// the templates are instantiated per plug-in and no symbol is shared.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string_view>
#include <vector>

namespace nyra::axo::encoding {

// The kind's name, empty for a value without one.
template <typename Mod>
std::string_view ModName(Mod mod) {
  switch (mod) {
    case Mod::Convolution:
      return "Convolution";
    case Mod::DepthwiseConv:
      return "DepthwiseConv";
    case Mod::Act:
      return "Act";
    case Mod::StoreTile:
      return "StoreTile";
    case Mod::LoadTile:
      return "LoadTile";
    case Mod::LoadWeight:
      return "LoadWeight";
  }
  return {};
}

template <typename Mem>
std::string_view MemPrefix(int32_t type) {
  switch (type) {
    case Mem::DataMem:
      return "Mem::DataMem<";
    case Mem::AccMem:
      return "Mem::AccMem<";
    case Mem::WeightMem:
      return "Mem::WeightMem<";
    case Mem::ExternalDataBuf:
      return "Mem::ExternalDataBuf<";
    case Mem::ExternalWeightBuf:
      return "Mem::ExternalWeightBuf<";
    default:
      return "Mem::Unknown<";
  }
}

// "Mod::Act"; "Mod::???" for a kind without a name.
template <typename Mod>
std::ostream& PrintMod(std::ostream& os, Mod mod) {
  const std::string_view name = ModName(mod);
  if (name.empty()) return os << "Mod::???";
  return os << "Mod::" << name;
}

// Convolution<3>; Unknown<3> for a kind without a name.
template <typename Unit>
std::ostream& PrintUnit(std::ostream& os, const Unit& unit) {
  const std::string_view name = ModName(unit.type);
  return os << (name.empty() ? "Unknown" : name) << "<" << unit.index << ">";
}

// Mem::AccMem<1>; Mem::Unknown<1> for a kind without a name.
template <typename Mem>
std::ostream& PrintMem(std::ostream& os, const Mem& mem) {
  return os << MemPrefix<Mem>(mem.type) << mem.bank << ">";
}

// Sema(Convolution<1>,LoadWeight<0>,Mem::WeightMem<2>,WAR)
template <typename Sema>
std::ostream& PrintSema(std::ostream& os, const Sema& sema) {
  PrintUnit(os << "Sema(", sema.from);
  PrintUnit(os << ",", sema.to);
  PrintMem(os << ",", sema.mem);
  return os << (sema.war != 0 ? ",WAR" : ",RAW") << ")";
}

// "(" then every true entry in map order followed by ", " (also the last), then ")".
template <typename Sema>
std::ostream& PrintSemaMap(std::ostream& os, const std::map<Sema, bool>& map) {
  os << "(";
  for (const auto& entry : map) {
    if (entry.second) PrintSema(os, entry.first) << ", ";
  }
  return os << ")";
}

// "[16, 272]"; "[]" for an empty list.
inline std::ostream& PrintAddressList(std::ostream& os, const std::vector<uint32_t>& list) {
  os << "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) os << ", ";
    os << list[i];
  }
  return os << "]";
}

}  // namespace nyra::axo::encoding
