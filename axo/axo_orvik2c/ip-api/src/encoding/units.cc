// Text forms of the second generation's units, memories and semaphores, as logs, instruction
// dumps and the simulator's reports print them.
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"

#include <string_view>

namespace nyra::axo {
inline namespace orvik2c {
namespace {

std::string_view UnitName(Mod mod) {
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
    case Mod::Permutator:
      return "Permutator";
  }
  return "Unknown";
}

// The kind text of a unit with its "<", written as one piece so that a stream width set for a
// unit pads exactly this piece (the simulator's locked-state report aligns units that way).
std::string_view UnitPrefix(Mod mod) {
  switch (mod) {
    case Mod::Convolution:
      return "Convolution<";
    case Mod::DepthwiseConv:
      return "DepthwiseConv<";
    case Mod::Act:
      return "Act<";
    case Mod::StoreTile:
      return "StoreTile<";
    case Mod::LoadTile:
      return "LoadTile<";
    case Mod::LoadWeight:
      return "LoadWeight<";
    case Mod::Permutator:
      return "Permutator<";
  }
  return "Unknown<";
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
      // Kind 3 (the compiler's code memory) has no IP name.
      return "Mem::Unknown<";
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, Mod mod) {
  const std::string_view name = UnitName(mod);
  if (name == "Unknown") return os << "Mod::???";
  return os << "Mod::" << name;
}

std::ostream& operator<<(std::ostream& os, const Unit& unit) {
  return os << UnitPrefix(unit.type) << unit.index << ">";
}

std::ostream& operator<<(std::ostream& os, const Mem& mem) {
  return os << MemPrefix(mem.type) << mem.bank << ">";
}

std::ostream& operator<<(std::ostream& os, const Sema& sema) {
  return os << "Sema(" << sema.from << "," << sema.to << "," << sema.mem
            << (sema.war != 0 ? ",WAR" : ",RAW") << ")";
}

}  // namespace orvik2c
}  // namespace nyra::axo
