// The semaphore flag bits of the first-generation IP's instructions.
#include "axo/axo_orvik1/ip-api/src/encoding/flag_order.h"

namespace nyra::axo::orvik1 {

InstructionBits FlagEncoder::operator()(const SemaMap& map) const {
  InstructionBits bits;
  for (std::size_t i = 0; i < list_->size(); ++i) bits.set(i, map.at((*list_)[i]));
  return bits;
}

}  // namespace nyra::axo::orvik1
