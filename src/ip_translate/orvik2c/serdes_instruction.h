// One simulator record: an IP instruction in its serialised instruction-set variant, with the
// debug location the simulator reports and checks outputs by.
#pragma once

#include <nop/structure.h>

#include "ir/location.h"

namespace nyra::compile {
inline namespace orvik2c {

// S is IpSerDesVariant or ReshaperSerDesVariant.
template <typename S>
struct SerDesInstruction {
  S instruction;
  debug::Location location;

  NOP_STRUCTURE(SerDesInstruction, instruction, location);
};

}  // namespace orvik2c
}  // namespace nyra::compile
