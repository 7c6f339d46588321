// Printer of memories.
#include "virtual/memory.h"

namespace nyra::compile::sync {

std::ostream& operator<<(std::ostream& os, Memory m) {
  switch (m) {
    case Memory::DATA_MEM:
      return os << "DATA";
    case Memory::WEIGHT_MEM:
      return os << "WEIGHT";
    case Memory::CODE_MEM:
      return os << "CODE";
    case Memory::ACC_MEM:
      return os << "ACC";
    case Memory::DDR_MEM:
      return os << "DDR";
  }
  // Values outside the enum come only from corrupted data; they print as nothing.
  return os;
}

}  // namespace nyra::compile::sync
