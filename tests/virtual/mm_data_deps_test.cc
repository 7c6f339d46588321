// Matrix-multiply tiles: the tiling search, exact cover, re-cutting, printers and order.
#include "virtual/mm_data_deps.h"

#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "arch.h"

namespace nyra::compile::mm {
namespace {

using Fields = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>;

// (block width, x, y, width, height, batch start, batch count)
std::vector<Fields> FieldsOf(const std::vector<InternalTile>& tiles) {
  std::vector<Fields> out;
  for (const auto& t : tiles) {
    out.emplace_back(t.block_width, t.start_pos.x, t.start_pos.y, t.width, t.height, t.batch_start,
                     t.batch_count);
  }
  return out;
}

InternalTile Tile(uint64_t bw, uint64_t x, uint64_t y, uint64_t width, uint64_t height,
                  uint64_t bs = 0, uint64_t bc = 1) {
  return InternalTile{bw, Position{x, y}, width, height, bs, bc};
}

struct TilingCase {
  const char* name;
  int batch, height, width, block_width, max_words, min_blocks;
  std::vector<Fields> tiles;
};

class Tiling : public testing::TestWithParam<TilingCase> {};

TEST_P(Tiling, MatchesTheWorkedExamples) {
  const auto& c = GetParam();
  EXPECT_EQ(FieldsOf(RunInternalTiling(c.batch, c.height, c.width, c.block_width, c.max_words,
                                       c.min_blocks)),
            c.tiles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Tiling,
    testing::Values(
        TilingCase{"Whole", 1, 4, 100, 16, 64, 2, {{16, 0, 0, 100, 4, 0, 1}}},
        TilingCase{
            "Batches", 4, 4, 32, 16, 20, 2, {{16, 0, 0, 32, 4, 0, 2}, {16, 0, 0, 32, 4, 2, 2}}},
        TilingCase{
            "Narrowed", 1, 2, 80, 16, 6, 2, {{16, 0, 0, 48, 2, 0, 1}, {16, 48, 0, 32, 2, 0, 1}}},
        TilingCase{"Clipped",
                   1,
                   1,
                   100,
                   16,
                   3,
                   2,
                   {{16, 0, 0, 48, 1, 0, 1}, {16, 48, 0, 48, 1, 0, 1}, {16, 96, 0, 4, 1, 0, 1}}},
        TilingCase{"NoBatch", 0, 4, 32, 16, 0, 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TilingDeathTest, NoRowFits) {
  EXPECT_DEATH(RunInternalTiling(1, 3, 16, 16, 0, 2),
               "Check failed: h > 0 Invalid tiling calculated for 1 3 16");
}

// Every element of the array lies in exactly one tile.
void ExpectExactCover(int batch, int height, int width, int block_width, int max_words,
                      int min_blocks) {
  SCOPED_TRACE(testing::Message() << batch << " " << height << " " << width << " " << block_width
                                  << " " << max_words << " " << min_blocks);
  std::vector<int> hits(static_cast<std::size_t>(batch * height * width), 0);
  for (const auto& t :
       RunInternalTiling(batch, height, width, block_width, max_words, min_blocks)) {
    const int words = nyra::CeilDiv(static_cast<int>(t.width), block_width);
    EXPECT_LE(words * static_cast<int>(t.height * t.batch_count), max_words);
    for (uint64_t n = t.batch_start; n < t.batch_start + t.batch_count; ++n) {
      for (uint64_t y = t.start_pos.y; y < t.start_pos.y + t.height; ++y) {
        for (uint64_t x = t.start_pos.x; x < t.start_pos.x + t.width; ++x) {
          ASSERT_LT(n, static_cast<uint64_t>(batch));
          ASSERT_LT(y, static_cast<uint64_t>(height));
          ASSERT_LT(x, static_cast<uint64_t>(width));
          ++hits[(n * height + y) * width + x];
        }
      }
    }
  }
  for (int h : hits) ASSERT_EQ(h, 1);
}

TEST(Tiling, CoversEveryElementOnce) {
  // Blocks 0 to 3 with one batch, then block 4: every strip keeps its width.
  const auto tiles = RunInternalTiling(4, 1, 80, 16, 4, 2);
  EXPECT_EQ(tiles.size(), 8u);
  ExpectExactCover(4, 1, 80, 16, 4, 2);
  std::mt19937 rng(34);
  for (int i = 0; i < 200; ++i) {
    const int batch = std::uniform_int_distribution<int>(1, 4)(rng);
    const int height = std::uniform_int_distribution<int>(1, 9)(rng);
    const int width = std::uniform_int_distribution<int>(1, 100)(rng);
    const int block_width = std::uniform_int_distribution<int>(1, 16)(rng);
    const int min_blocks = std::uniform_int_distribution<int>(1, 3)(rng);
    const int max_words = std::uniform_int_distribution<int>(min_blocks, 60)(rng);
    ExpectExactCover(batch, height, width, block_width, max_words, min_blocks);
  }
}

TEST(MMTile, PrintersAndOrder) {
  std::ostringstream text;
  text << Position{16, 3} << " " << MMTile({16, 0}, 8, 32, 2, 3) << " "
       << MMTile({0, 8}, 8, 64, 0, 1);
  EXPECT_EQ(text.str(), "(3,16) {(0,16)->8x32|B2-5} {(8,0)->8x64|B0-1}");
  EXPECT_EQ(PrintVec<InternalTile>(std::vector<InternalTile>{Tile(16, 0, 0, 64, 4)}, ','),
            "[[B0-1|(0,0)->4,64]<16 W>]");
  EXPECT_EQ(PrintVec<int>(std::set<int>{32, 0}, ','), "[0,32]");
  EXPECT_TRUE(MMTile({99, 99}, 1, 1, 0, 1) < MMTile({0, 0}, 1, 1, 1, 1));
  EXPECT_TRUE(MMTile({0, 1}, 1, 1, 0, 1) < MMTile({0, 2}, 1, 1, 0, 1));
  EXPECT_FALSE(MMTile({0, 1}, 1, 1, 0, 1) < MMTile({0, 1}, 1, 1, 0, 1));
  EXPECT_TRUE(MMTile({0, 1}, 1, 1, 0, 1) == MMTile({0, 1}, 1, 1, 0, 1));
  EXPECT_FALSE(MMTile({0, 1}, 1, 1, 0, 1) == MMTile({0, 1}, 1, 2, 0, 1));
}

TEST(MMTileDeathTest, EmptyExtents) {
  EXPECT_DEATH(MMTile({0, 0}, 0, 0, 0, 1), "Found negative sized tile on y-axis");
  EXPECT_DEATH(MMTile({0, 0}, 1, 0, 0, 1), "Found negative sized tile on x-axis");
}

TEST(RetileOnOverlap, CutsAtTheFirstReferenceBoundary) {
  const std::vector<InternalTile> wide = {Tile(16, 0, 0, 64, 4)};
  EXPECT_EQ(FieldsOf(RetileOnOverlap(wide, {Tile(16, 0, 0, 32, 4), Tile(16, 32, 0, 32, 4)})),
            FieldsOf({Tile(16, 0, 0, 32, 4), Tile(16, 32, 0, 32, 4)}));
  EXPECT_EQ(FieldsOf(RetileOnOverlap(wide, {Tile(16, 0, 4, 32, 4)})), FieldsOf(wide));
  EXPECT_EQ(FieldsOf(RetileOnOverlap(wide, {Tile(16, 16, 0, 64, 4)})),
            FieldsOf({Tile(16, 0, 0, 16, 4), Tile(16, 16, 0, 48, 4)}));
  EXPECT_EQ(TilingXPos({Tile(16, 0, 0, 1, 1), Tile(16, 32, 0, 1, 1), Tile(16, 0, 1, 1, 1),
                        Tile(16, 64, 0, 1, 1)}),
            (std::set<int>{0, 32, 64}));
}

}  // namespace
}  // namespace nyra::compile::mm
