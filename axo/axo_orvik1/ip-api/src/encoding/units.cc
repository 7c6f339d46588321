// Text forms of the first-generation IP's units, memories, semaphores and address lists, as
// the instruction printers and the simulator's reports write them.
#include "axo/axo_orvik1/ip-api/src/encoding/units.h"

#include <string_view>

namespace nyra::axo::orvik1 {
namespace {

// The kind's name, empty for a value without one.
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

}  // namespace

std::ostream& operator<<(std::ostream& os, Mod mod) {
  const std::string_view name = ModName(mod);
  if (name.empty()) return os << "Mod::???";
  return os << "Mod::" << name;
}

std::ostream& operator<<(std::ostream& os, const Unit& unit) {
  const std::string_view name = ModName(unit.type);
  return os << (name.empty() ? "Unknown" : name) << "<" << unit.index << ">";
}

std::ostream& operator<<(std::ostream& os, Mem mem) {
  return os << MemPrefix(mem.type) << mem.bank << ">";
}

std::ostream& operator<<(std::ostream& os, const Sema& sema) {
  return os << "Sema(" << sema.from << "," << sema.to << "," << sema.mem
            << (sema.war != 0 ? ",WAR" : ",RAW") << ")";
}

std::ostream& operator<<(std::ostream& os, const SemaMap& map) {
  os << "(";
  for (const auto& [sema, active] : map) {
    if (active) os << sema << ", ";
  }
  return os << ")";
}

std::ostream& operator<<(std::ostream& os, const AddressList& list) {
  os << "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) os << ", ";
    os << list[i];
  }
  return os << "]";
}

}  // namespace nyra::axo::orvik1
