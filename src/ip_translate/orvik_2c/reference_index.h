// Where an instruction's results lie in the reference buffer of its tensor, for the output
// checks of the functional models.
#pragma once

#include <cstdint>

#include "ir/location.h"

namespace nyra::sim {

// offset + lanes x (y x row_width + x) + lane, in wrapping 32-bit arithmetic.
int32_t GetIndex(int32_t offset, int32_t y, int32_t x, int32_t lane, int32_t row_width,
                 int32_t lanes);

// The byte offset of the location's first output element in its tensor's reference buffer:
// batch element after batch element, pane after pane, each pane rows of `lanes` bytes per
// position. 0 unless the tensor has rank 4.
int32_t GetOutputTileStartOffset(const debug::Location& location, int32_t lanes);

}  // namespace nyra::sim
