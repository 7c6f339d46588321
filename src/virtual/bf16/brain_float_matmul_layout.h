// The matrix layout of the bf16 road's transformer tensors: one produced block of a
// matrix-layout tensor, and the byte offset of a tile in external memory. A tensor of N x H x W
// elements is stored batch after batch; within a batch its columns are cut into column blocks
// of `channels` bytes, stored one after another, each holding all H rows of its columns.
#pragma once

#include <cstdint>

#include "virtual/buffers.h"
#include "virtual/mm_data_deps.h"

namespace nyra::compile {

// One produced block of a matrix-layout tensor: the on-chip buffer and the tile it covers.
struct MMOutput {
  buffer::BufferVariant buf;
  mm::MMTile tile;
};

// By tile position, row first, then column; buffers, sizes and batches take no part, so two
// blocks at the same position are equivalent.
bool operator<(const MMOutput& a, const MMOutput& b);

// The byte offset, within one batch of an h x w matrix of `element_bytes` elements stored in
// column blocks of `column_bytes`, of tile t, whose first column must start a column block
// (fatal otherwise, "Tile is not column aligned: "). The last column block's rows are only as
// long as the columns it holds. Truncated to 32 bits.
int32_t MatMulLayoutByteAddr(int32_t column_bytes, int32_t element_bytes, const mm::MMTile& t,
                             int32_t h, int32_t w);

}  // namespace nyra::compile
