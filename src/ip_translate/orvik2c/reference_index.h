// Where an instruction's results lie in the reference buffer of its tensor, for the output
// checks of the functional models.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ir/location.h"
#include "ir/tensor.h"

namespace nyra::sim {
inline namespace orvik2c {

using ReferenceBuffers = std::map<std::string, void*>;
using ReferenceShapes = std::map<std::string, ir::Shape>;

// offset + lanes x (y x row_width + x) + lane, in wrapping 32-bit arithmetic.
int32_t GetIndex(int32_t offset, int32_t y, int32_t x, int32_t lane, int32_t row_width,
                 int32_t lanes);

// The byte offset of the location's first output element in its tensor's reference buffer:
// batch element after batch element, pane after pane, each pane rows of `lanes` bytes per
// position. 0 unless the tensor has rank 4.
int32_t GetOutputTileStartOffset(const debug::Location& location, int32_t lanes);

// The reference tensor of a location: its buffer and its named shape, whose extent 1 is the
// channel bound of the comparisons. A missing name or a shape of fewer than two extents throws
// std::out_of_range, and so does an element the shape does not cover.
class ReferenceTensor {
 public:
  ReferenceTensor(const ReferenceBuffers& buffers, const ReferenceShapes& shapes,
                  const debug::Location& location);

  int32_t channels() const { return channels_; }

  // `size` bytes at byte index `idx` of a tensor of `size`-byte elements.
  const uint8_t* At(int32_t idx, int32_t size) const;

 private:
  const std::string& id_;
  const uint8_t* bytes_;
  const ir::Shape& shape_;
  int32_t channels_;
};

}  // namespace orvik2c
}  // namespace nyra::sim
