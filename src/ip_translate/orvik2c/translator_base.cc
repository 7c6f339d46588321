// Flag and location helpers of the translator frame.
#include "ip_translate/orvik2c/translator_base.h"

namespace nyra::compile {
inline namespace orvik2c {

FlagMap Muted(const FlagMap& flags) {
  FlagMap muted = flags;
  for (auto& entry : muted) entry.second = false;
  return muted;
}

debug::Location TaggedEmptyLocation(instructions::InstrId id) {
  debug::Location location;
  location.instr_id = id.value;
  return location;
}

debug::Location TaggedOwnLocation(const debug::Location& own, instructions::InstrId id) {
  debug::Location location = own;
  location.instr_id = id.value;
  return location;
}

}  // namespace orvik2c
}  // namespace nyra::compile
