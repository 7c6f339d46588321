// Identity record: copy one caller buffer into another, the whole work of a graph that
// only passes an input through.
#pragma once

#include <nop/structure.h>

#include <cstdint>

namespace nyra::compile {

struct Identity {
  std::int32_t input_idx = 0;   // source, in the executor's buffer list (inputs, then outputs)
  std::int32_t output_idx = 0;  // destination, same numbering
  std::int32_t size = 0;        // bytes to copy

  bool operator==(const Identity&) const = default;
  NOP_STRUCTURE(Identity, input_idx, output_idx, size);
};

}  // namespace nyra::compile
