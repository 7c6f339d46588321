// Block order and tile addresses of the matrix layout.
#include "virtual/bf16/brain_float_matmul_layout.h"

#include <glog/logging.h>

#include <algorithm>

namespace nyra::compile {

bool operator<(const MMOutput& a, const MMOutput& b) {
  if (a.tile.position.y != b.tile.position.y) return a.tile.position.y < b.tile.position.y;
  return a.tile.position.x < b.tile.position.x;
}

int32_t MatMulLayoutByteAddr(int32_t column_bytes, int32_t element_bytes, const mm::MMTile& t,
                             int32_t h, int32_t w) {
  const uint64_t elements_per_column = static_cast<uint64_t>(column_bytes / element_bytes);
  // The h * x term below counts whole blocks to the left, which holds only when x is a multiple of
  // the block's column count.
  CHECK(t.position.x % elements_per_column == 0) << "Tile is not column aligned: " << t;
  // The minimum below matters for a tile that spans several blocks up to the right edge: 40
  // columns from x = 0 with 32 per block still step by 32, the first block's row length.
  uint64_t pitch = elements_per_column;
  // The matrix's last column block holds only the remaining columns.
  if (t.position.x + t.width == static_cast<uint64_t>(w)) pitch = std::min(t.width, pitch);
  // With 64-byte columns, 2-byte elements, h = 10 and w = 40, a tile of width 8 at x = 32, y = 3
  // has pitch 8, giving (8 * 3 + 10 * 32) * 2 = 688.
  const uint64_t offset = (pitch * t.position.y + static_cast<uint64_t>(h) * t.position.x) *
                          static_cast<uint64_t>(element_bytes);
  return static_cast<int32_t>(static_cast<uint32_t>(offset));
}

int64_t MatMulLoadByteAddr(int32_t column_bytes, int32_t element_bytes, const mm::MMTile& t,
                           int32_t h, int32_t w, int64_t row_bytes, bool fp32_to_bf16) {
  const int64_t offset = MatMulLayoutByteAddr(column_bytes, element_bytes, t, h, w);
  const bool one_block = row_bytes <= static_cast<int64_t>(column_bytes);
  if (fp32_to_bf16 || !one_block) return offset;
  const uint64_t elements_per_column = static_cast<uint64_t>(column_bytes / element_bytes);
  // This pitch must match the one in MatMulLayoutByteAddr, or the subtraction would not cancel
  // that function's row term exactly.
  uint64_t pitch = elements_per_column;
  if (t.position.x + t.width == static_cast<uint64_t>(w)) pitch = std::min(t.width, pitch);
  // What remains is h * x * element_bytes: the tile at 688 above loads from 688 - 8 * 3 * 2 = 640.
  return offset - static_cast<int64_t>(pitch * t.position.y * static_cast<uint64_t>(element_bytes));
}

}  // namespace nyra::compile
