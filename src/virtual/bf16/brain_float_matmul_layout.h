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

// The byte offset a matrix load of tile t starts from, `row_bytes` external bytes per tile row.
// A load of several column blocks, or one that widens float32 to bf16, starts at the tile's
// first row, as MatMulLayoutByteAddr gives it. A plain load of a single column block steps the
// tile's `y_offset` rows into the block itself, so it starts at the block's first row: with the
// rows above the tile counted here as well, a band below the first of a one-block tile (a weight
// strip cut to one block at another operand's column cut) was read that far past its place.
int64_t MatMulLoadByteAddr(int32_t column_bytes, int32_t element_bytes, const mm::MMTile& t,
                           int32_t h, int32_t w, int64_t row_bytes, bool fp32_to_bf16);

}  // namespace nyra::compile
