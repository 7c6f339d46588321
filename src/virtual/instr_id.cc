// Text form of instruction ids.
#include "virtual/instr_id.h"

namespace nyra::compile::instructions {

std::string to_string(InstrId id) {
  const auto bits = static_cast<uint64_t>(id.value);
  return std::to_string(bits >> 32) + "." + std::to_string(bits & 0xffffffffu);
}

std::ostream& operator<<(std::ostream& os, InstrId id) { return os << to_string(id); }

}  // namespace nyra::compile::instructions
