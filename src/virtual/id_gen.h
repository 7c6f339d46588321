// The per-subgraph generator of instruction and buffer ids, shared by every emitter of one
// subgraph so that ids stay unique across copying and lowering.
#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "virtual/buffers.h"
#include "virtual/instr_id.h"

namespace nyra::compile::instructions {

struct IdGen {
  int64_t instr_counter = 0;
  int64_t data_counter = 1;
  int64_t weight_counter = 1;
  int64_t acc_counter = 1;
  int64_t spill_counter = 1;

  IdGen() = default;
  explicit IdGen(int64_t start)
      : instr_counter(start),
        data_counter(start + 1),
        weight_counter(start + 1),
        acc_counter(start + 1),
        spill_counter(start + 1) {}

  // Pre-increment: the first id of a generator started at s is s + 1.
  InstrId NewInstrId() { return InstrId{++Checked(instr_counter)}; }

  // Post-increment of the kind's own counter: the first buffer of each kind is s + 1.
  template <typename Kind>
  buffer::Buffer<Kind> NewBuffer() {
    return buffer::Buffer<Kind>{Checked(CounterOf<Kind>())++};
  }

  template <typename Kind>
  int64_t& CounterOf() {
    if constexpr (std::is_same_v<Kind, buffer::DATA>) {
      return data_counter;
    } else if constexpr (std::is_same_v<Kind, buffer::WEIGHT>) {
      return weight_counter;
    } else if constexpr (std::is_same_v<Kind, buffer::ACC>) {
      return acc_counter;
    } else {
      static_assert(std::is_same_v<Kind, buffer::SPILL>, "not a buffer kind");
      return spill_counter;
    }
  }

 private:
  // A counter about to be incremented; ids never wrap around.
  static int64_t& Checked(int64_t& counter) {
    CHECK_LT(counter, std::numeric_limits<int64_t>::max()) << "id counter exhausted";
    return counter;
  }
};

}  // namespace nyra::compile::instructions
