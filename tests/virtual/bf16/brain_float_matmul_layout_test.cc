// The matrix layout's tile addresses and block order.
#include "virtual/bf16/brain_float_matmul_layout.h"
#include "support/check_failure.h"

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
