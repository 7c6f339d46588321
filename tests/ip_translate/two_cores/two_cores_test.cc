// A program that links the three generations' cores: each keeps its own architecture record,
// records and simulator, and all three run in the one process.
#include <gtest/gtest.h>

#include <type_traits>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_latest/ip-api/src/encoding/records.h"
#include "axo/axo_orvik1/ip-api/src/encoding/records.h"
#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "two_cores.h"

namespace nyra::sim::two_cores {
namespace {

static_assert(!std::is_same_v<axo::latest::Arch, axo::orvik2c::Arch>);
// The records the generations share are still each one's own type, so each plug-in's printers
// and label writers take only its own.
static_assert(!std::is_same_v<axo::latest::StoreTile, axo::orvik1::StoreTile>);
static_assert(!std::is_same_v<axo::latest::BiasAddSetup, axo::orvik2c::BiasAddSetup>);
static_assert(!std::is_same_v<axo::latest::ActivationSetup, axo::orvik2c::ActivationSetup>);

TEST(TwoCores, EachGenerationParsesItsOwnArchitecture) {
  const auto generic = axo::latest::Arch::FromString("arch: AXOK145T0001");
  const auto second = axo::orvik2c::Arch::FromString("arch: AXOM180R0003");
  ASSERT_TRUE(generic.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(generic->channels, 32);
  EXPECT_EQ(second->channels, 64);
}

std::vector<uint8_t> Tile(int bytes) {
  std::vector<uint8_t> tile(static_cast<size_t>(bytes));
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i * 7 + 3);
  return tile;
}

// The generic IP moves 8 x 8 pixels at two beats each (128 + 1 cycles until the load's
// release, 128 for the store), and so does the first generation (64 lanes of 8 bits on a bus of
// 256 bits); the second generation moves them at one beat each and holds
// each move's ports 8 cycles longer (64 + 8 + 64 + 8).
TEST(TwoCores, EverySimulatorCopiesATileInOneProcess) {
  const std::vector<uint8_t> latest_tile = Tile(64 * 32);
  const CopyRun latest = LatestCopy(latest_tile);
  EXPECT_EQ(latest.stored, latest_tile);
  EXPECT_EQ(latest.cycles, 257);

  const std::vector<uint8_t> orvik1_tile = Tile(kOrvik1TileBytes);
  const CopyRun orvik1 = Orvik1Copy(orvik1_tile);
  EXPECT_EQ(orvik1.stored, orvik1_tile);
  EXPECT_EQ(orvik1.cycles, 257);

  const std::vector<uint8_t> orvik2c_tile = Tile(kOrvik2cTileBytes);
  const CopyRun orvik2c = Orvik2cCopy(orvik2c_tile);
  EXPECT_EQ(orvik2c.stored, orvik2c_tile);
  EXPECT_EQ(orvik2c.cycles, 144);
}

}  // namespace
}  // namespace nyra::sim::two_cores
