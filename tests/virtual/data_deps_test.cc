// Tiles: construction checks, ordering and printing.
#include "virtual/data_deps.h"
#include "support/check_failure.h"

#include <dlfcn.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace nyra::compile {
namespace {

std::string Print(const Tile& t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

// Bounds are inclusive, so equal start and end still cover one pixel: 3 - 3 + 1 = 1.
TEST(Tile, OnePixelTileIsValid) {
  const Tile t(3, 0, 3, 0);
  EXPECT_EQ(t.start_x, 3);
  EXPECT_EQ(t.start_y, 0);
  EXPECT_EQ(t.end_x, 3);
  EXPECT_EQ(t.end_y, 0);
}

// The extent must be above zero, so the smallest refused tile is one step short: 3 - 4 + 1 = 0 on
// x, 4 - 5 + 1 = 0 on y.
TEST(TileDeathTest, RefusesEmptyTiles) {
  EXPECT_CHECK_FAILURE(Tile(4, 0, 3, 9),
                       "end_x - start_x \\+ 1 > 0.*Found negative sized tile on x-axis");
  EXPECT_CHECK_FAILURE(Tile(0, 5, 9, 4),
                       "end_y - start_y \\+ 1 > 0.*Found negative sized tile on y-axis");
  // Empty on both axes: the rows are checked first.
  EXPECT_CHECK_FAILURE(Tile(4, 5, 3, 4), "Found negative sized tile on y-axis");
}

TEST(Tile, NegativeCoordinatesAreLegal) {
  const Tile t(-2, -1, 5, 5);
  EXPECT_EQ(Print(t), "Tile[(-2,-1), (5,5)]");
}

TEST(Tile, OrderIsLexicographicOverMembers) {
  struct Case {
    Tile a, b;
  };
  const Case before[] = {
      {Tile(0, 8, 7, 15), Tile(8, 0, 15, 7)},  // start_x decides
      {Tile(0, 0, 7, 7), Tile(0, 0, 7, 8)},    // end_y decides last
      {Tile(-2, 0, 5, 5), Tile(0, 0, 5, 5)},   // signed comparison
      {Tile(0, 1, 0, 1), Tile(0, 2, 0, 2)},    // start_y
      {Tile(0, 0, 3, 9), Tile(0, 0, 4, 0)},    // end_x before end_y
  };
  // Checking both directions and self-comparison covers the strict ordering that a sorted map
  // needs from its keys.
  for (const Case& c : before) {
    EXPECT_TRUE(c.a < c.b) << Print(c.a) << " " << Print(c.b);
    EXPECT_FALSE(c.b < c.a) << Print(c.a) << " " << Print(c.b);
    EXPECT_FALSE(c.a < c.a);
  }
}

TEST(Tile, DependencyMapVisitsTilesColumnByColumn) {
  // Tiles of a 2 x 2 grid of 8 x 8 tiles, inserted row by row as they are generated.
  DependencyMap deps;
  auto& tiles = deps["out"];
  for (int32_t y = 0; y < 16; y += 8) {
    // Indexing alone creates the key with an empty value, which is enough because only key order
    // is tested.
    for (int32_t x = 0; x < 16; x += 8) tiles[Tile(x, y, x + 7, y + 7)];
  }
  std::string order;
  for (const auto& [tile, records] : tiles) order += Print(tile) + " ";
  // start_x is compared first, so (0,8) comes before (8,0) although it was inserted after it.
  EXPECT_EQ(order,
            "Tile[(0,0), (7,7)] Tile[(0,8), (7,15)] Tile[(8,0), (15,7)] Tile[(8,8), (15,15)] ");
}

TEST(Tile, Printer) { EXPECT_EQ(Print(Tile(0, 0, 15, 7)), "Tile[(0,0), (15,7)]"); }

TEST(Tile, PrinterIsExportedFromTheMainLibrary) {
  // The declared pointer type selects the Tile overload of operator<<.
  std::ostream& (*print)(std::ostream&, const Tile&) = &operator<<;
  Dl_info info{};
  // dladdr returns 0 on failure; asserting here stops the test before a null dli_fname could reach
  // std::string.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(print), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libnyraxo-full"), std::string::npos);
}

}  // namespace
}  // namespace nyra::compile
