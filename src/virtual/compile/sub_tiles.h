// The accumulator sub-tiles a convolution's output tile is cut into, shared by the integer and
// the bf16 convolution handlers: the configured limits are checked before anything is
// emitted, and the count follows the decomposition's row-major cut.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/user_error.h"

namespace nyra::compile {

// `value` of the limit option `name`; throws std::invalid_argument below 1, where the
// decomposition's sub-tile loops would not advance.
inline int32_t SubTileLimit(const char* name, int value) {
  if (value < 1) {
    FailCheck<std::invalid_argument>(std::string(name) + " >= 1",
                                     std::string("Accumulator sub-tile limit ") + name +
                                         " of the compiler configuration is " +
                                         std::to_string(value));
  }
  return value;
}

// The number of sub-tiles the decomposition cuts an oh x ow tile into; 0 for an empty tile.
inline int32_t SubTileCount(int32_t oh, int32_t ow, int32_t th, int32_t tw) {
  if (oh < 1 || ow < 1) return 0;
  // The limits default to the largest int, so the rounding up is done in 64 bits.
  const int64_t rows = (int64_t{oh} + th - 1) / th;
  const int64_t cols = (int64_t{ow} + tw - 1) / tw;
  return static_cast<int32_t>(rows * cols);
}

}  // namespace nyra::compile
