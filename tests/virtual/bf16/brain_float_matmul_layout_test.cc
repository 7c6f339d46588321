// The matrix layout's tile addresses and block order.
#include "virtual/bf16/brain_float_matmul_layout.h"
#include "support/check_failure.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include <gtest/gtest.h>

namespace nyra::compile {
namespace {

using buffer::DBuf;
using buffer::WBuf;
using mm::MMTile;

TEST(MatMulLayoutByteAddr, WorkedValues) {
  // 32 bf16 elements per column block of a 10 x 40 matrix.
  EXPECT_EQ(MatMulLayoutByteAddr(64, 2, MMTile({0, 3}, 4, 32, 0, 1), 10, 40), 192);
  // The last column block holds 8 columns, so its rows are 8 elements long.
  EXPECT_EQ(MatMulLayoutByteAddr(64, 2, MMTile({32, 3}, 4, 8, 0, 1), 10, 40), 688);
  // Full column blocks keep their pitch even when the tile is narrower but not the last.
  EXPECT_EQ(MatMulLayoutByteAddr(64, 1, MMTile({64, 2}, 1, 16, 0, 1), 5, 256), (64 * 2 + 5 * 64));
}

// Where element (row, column) of one batch of an h x w matrix lies in the matrix layout.
int64_t LayoutElementByteAddr(int32_t column_bytes, int32_t e, int64_t h, int64_t w, int64_t row,
                              int64_t column) {
  const int64_t per_block = column_bytes / e;
  const int64_t block = column / per_block;
  const int64_t pitch = std::min(per_block, w - block * per_block);
  return (block * per_block * h + row * pitch + column % per_block) * e;
}

// The external byte a plain matrix load reads for row r of block blk, as the IP steps through
// its source: blocks before the last `input_stride` rows of `column_bytes` apart, the last block
// (of `rem` bytes per row) from `y_offset` rows into its own column block, and a load of one
// block `y_offset` rows into that block.
int64_t PlainLoadReads(int64_t addr, int32_t column_bytes, int64_t row_bytes, int64_t input_stride,
                       int64_t y_offset, int64_t blk, int64_t r) {
  const int64_t l = column_bytes;
  const int64_t nb = (row_bytes + l - 1) / l;
  const int64_t rem = row_bytes % l == 0 ? l : row_bytes % l;
  if (blk + 1 != nb) return addr + blk * l * input_stride + r * l;
  if (nb == 1) return addr + (y_offset + r) * rem;
  return addr + l * ((nb - 1) * input_stride - y_offset) + (y_offset + r) * rem;
}

struct TileLoadCase {
  const char* name;
  int32_t h, w;
  MMTile tile;
};

// Every row of every block of a plain load starts where the layout keeps that row, for tiles of
// one and of several blocks, in the first and in a later row band, in full and in the matrix's
// last, narrower block.
TEST(MatMulLoadByteAddr, PlainLoadsReadTheTileRows) {
  const TileLoadCase cases[] = {
      {"one full block, first band", 10, 40, MMTile({0, 0}, 4, 32, 0, 1)},
      {"one full block, later band", 10, 40, MMTile({0, 3}, 4, 32, 0, 1)},
      {"last narrow block, later band", 10, 40, MMTile({32, 3}, 4, 8, 0, 1)},
      {"two blocks, later band", 10, 72, MMTile({0, 6}, 4, 64, 0, 1)},
      {"two blocks to the narrow end, later band", 10, 40, MMTile({0, 2}, 5, 40, 0, 1)},
      // The second row band of a 2049 x 2049 LayerNorm weight cut to one block at the input's
      // column strip that ends at 2016.
      {"one block of a wide weight's second band", 2049, 2049, MMTile({2016, 2048}, 1, 32, 0, 1)},
      {"the single column of a wide weight's second band", 2049, 2049,
       MMTile({2048, 2048}, 1, 1, 0, 1)},
  };
  for (const TileLoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t e = 2;
    const int64_t row_bytes = e * static_cast<int64_t>(c.tile.width);
    const int64_t addr = MatMulLoadByteAddr(64, e, c.tile, c.h, c.w, row_bytes, false);
    const int64_t blocks = (row_bytes + 63) / 64;
    for (int64_t blk = 0; blk < blocks; ++blk) {
      for (int64_t r = 0; r < static_cast<int64_t>(c.tile.height); ++r) {
        EXPECT_EQ(PlainLoadReads(addr, 64, row_bytes, c.h, c.tile.position.y, blk, r),
                  LayoutElementByteAddr(64, e, c.h, c.w, c.tile.position.y + r,
                                        c.tile.position.x + blk * 32))
            << "block " << blk << " row " << r;
      }
    }
  }
}

// A load that widens float32 to bf16 reads from the tile's first row in every case.
TEST(MatMulLoadByteAddr, WideningLoadsStartAtTheTileRow) {
  const MMTile one_block({16, 3}, 4, 16, 0, 1);
  EXPECT_EQ(MatMulLoadByteAddr(64, 4, one_block, 10, 40, 64, true),
            MatMulLayoutByteAddr(64, 4, one_block, 10, 40));
}

TEST(MatMulLayoutByteAddrDeathTest, UnalignedTileIsFatal) {
  EXPECT_CHECK_FAILURE(MatMulLayoutByteAddr(64, 2, MMTile({16, 0}, 1, 16, 0, 1), 10, 40),
                       "Check failed: t.position.x % elements_per_column == 0 Tile is not column "
                       "aligned: ");
}

TEST(MMOutput, OrdersByRowThenColumnOnly) {
  const MMOutput a{DBuf{1}, MMTile({32, 0}, 4, 32, 0, 1)};
  const MMOutput b{WBuf{2}, MMTile({0, 4}, 2, 8, 1, 2)};
  const MMOutput same_place{DBuf{3}, MMTile({32, 0}, 9, 1, 3, 1)};
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a < same_place);
  EXPECT_FALSE(same_place < a);
  std::map<MMOutput, int> keys;
  keys[a] = 1;
  keys[same_place] = 2;
  EXPECT_EQ(keys.size(), 1u);
}

}  // namespace
}  // namespace nyra::compile
