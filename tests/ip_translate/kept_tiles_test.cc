// The kept tiles' capacity: a tile read again within the last `capacity` distinct tiles is the
// one filled for its key, and the least recently read is the one a new tile replaces.
#include "ip_translate/kept_tiles.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace nyra::sim::model {
namespace {

// Reads the tiles of `keys` in order, one letter a key over rows of its own, filling each tile
// that is not kept with its key; returns per read 'h' for a kept tile, 'm' for a new one.
template <size_t kCapacity>
std::string Reads(const std::string& keys) {
  KeptTiles<char, int, kCapacity> tiles;
  std::string seen;
  for (const char key : keys) {
    const int64_t first = int64_t{key} * 100;
    std::optional<int>& tile = tiles.For(key, {first, first + 10});
    if (tile) {
      EXPECT_EQ(*tile, key) << keys;
      seen += 'h';
      continue;
    }
    tile = key;
    seen += 'm';
  }
  return seen;
}

struct CapacityCase {
  const char* name;
  std::string keys;
  std::string three;  // the reads with room for three tiles
};

const CapacityCase kCapacityCases[] = {
    {"ReadAgainWithinCapacity", "abcabc", "mmmhhh"},
    {"FourthDropsTheFirst", "abcda", "mmmmm"},
    // Reading a again makes b the least recently read.
    {"ReadAgainMovesBehind", "abcadab", "mmmhmhm"},
    {"OneKeyOverAndOver", "aaaa", "mhhh"},
    {"DroppedTileIsFilledAgain", "abcdaa", "mmmmmh"},
};

class KeptTilesCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(KeptTilesCapacity, KeepsTheMostRecentlyReadTiles) {
  const CapacityCase& c = GetParam();
  EXPECT_EQ(Reads<3>(c.keys), c.three);
}

INSTANTIATE_TEST_SUITE_P(Reads, KeptTilesCapacity, ::testing::ValuesIn(kCapacityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a capacity the set keeps 16 tiles: the first of 16 distinct is still kept, the first
// of 17 is not.
TEST(KeptTilesCapacity, SixteenByDefault) {
  constexpr size_t kDefault = KeptTiles<char, int>::kTiles;
  const std::string sixteen = "abcdefghijklmnop";
  EXPECT_EQ(Reads<kDefault>(sixteen + "a"), std::string(16, 'm') + "h");
  EXPECT_EQ(Reads<kDefault>(sixteen + "qa"), std::string(18, 'm'));
  EXPECT_EQ(Reads<48>(sixteen + "qa"), std::string(17, 'm') + "h");
}

}  // namespace
}  // namespace nyra::sim::model
