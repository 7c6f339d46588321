// Printers of unit kinds and unit instances.
#include "virtual/units.h"

#include <stdexcept>

namespace nyra::compile::sync {

std::ostream& operator<<(std::ostream& os, Module m) {
  switch (m) {
    case Module::LOAD_WEIGHT:
      return os << "LOADW";
    case Module::LOAD_TILE:
      return os << "LOADT";
    case Module::STORE_TILE:
      return os << "STORE";
    case Module::CONVOLUTION:
      return os << "CONV";
    case Module::DW_CONVOLUTION:
      return os << "DWCONV";
    case Module::ACTIVATION:
      return os << "ACT";
    case Module::PERMUTATOR:
      return os << "PERM";
    case Module::MERGE:
      // Merges run on no hardware unit, so there is no unit name to print.
      break;
  }
  throw std::runtime_error("Unknown Module value provided.");
}

std::ostream& operator<<(std::ostream& os, const Unit& u) {
  return os << u.type << "(" << u.index << ")";
}

}  // namespace nyra::compile::sync
