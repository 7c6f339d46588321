// Reference buffer offsets.
#include "ip_translate/orvik2c/reference_index.h"

#include <stdexcept>

namespace nyra::sim {
inline namespace orvik2c {
namespace {

// Keeps the low 32 bits and reads them as signed, so 0x80000000 becomes -2147483648.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

}  // namespace

int32_t GetIndex(int32_t offset, int32_t y, int32_t x, int32_t lane, int32_t row_width,
                 int32_t lanes) {
  // Unsigned arithmetic lets large products wrap where signed overflow would be undefined. With
  // offset 100, row_width 8, lanes 4, y 2, x 3 and lane 1, position is 19 and the result 100 + 76
  // + 1 = 177.
  const uint32_t position =
      static_cast<uint32_t>(y) * static_cast<uint32_t>(row_width) + static_cast<uint32_t>(x);
  return Wrap(int64_t{static_cast<uint32_t>(offset) + static_cast<uint32_t>(lanes) * position +
                      static_cast<uint32_t>(lane)});
}

int32_t GetOutputTileStartOffset(const debug::Location& location, int32_t lanes) {
  const ir::Shape& shape = location.tensor.shape;
  if (shape.rank != 4) return 0;
  const auto e1 = static_cast<uint32_t>(shape.at(1));
  const auto e2 = static_cast<uint32_t>(shape.at(2));
  const auto e3 = static_cast<uint32_t>(shape.at(3));
  const compile::Tile& tile = location.deps.otile;
  const uint32_t batch = static_cast<uint32_t>(location.b) * e1 * e2 * e3;
  // Counted in positions, not bytes. For shape 2x8x4x4 with 8 lanes, batch element 1, pane 0, row
  // 1 and column 2, batch is 128, within is 6 and the offset 128 + 48 = 176.
  const uint32_t within = static_cast<uint32_t>(location.pane) * e2 * e3 +
                          static_cast<uint32_t>(tile.start_y + location.off_y) * e3 +
                          static_cast<uint32_t>(tile.start_x + location.off_x);
  return Wrap(int64_t{batch + static_cast<uint32_t>(lanes) * within});
}

// id_ and shape_ refer into location and shapes, so both must outlive this object. id_ is declared
// first because the lookups after it use it.
ReferenceTensor::ReferenceTensor(const ReferenceBuffers& buffers, const ReferenceShapes& shapes,
                                 const debug::Location& location)
    : id_(location.tensor.id),
      bytes_(static_cast<const uint8_t*>(buffers.at(id_))),
      shape_(shapes.at(id_)),
      channels_(shape_.at(1)) {}

const uint8_t* ReferenceTensor::At(int32_t idx, int32_t size) const {
  // The bound is in bytes and 64 bits wide, so the sum cannot overflow. Ten 2-byte elements end at
  // 20: idx 18 passes, 19 throws.
  const int64_t end = int64_t{shape_.size} * size;
  if (idx < 0 || idx + int64_t{size} > end) {
    throw std::out_of_range("reference index " + std::to_string(idx) + " outside tensor '" + id_ +
                            "' of " + std::to_string(shape_.size) + " elements");
  }
  return bytes_ + idx;
}

}  // namespace orvik2c
}  // namespace nyra::sim
