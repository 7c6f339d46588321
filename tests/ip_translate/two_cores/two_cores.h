// One tile copied through each generation's simulator, in a program that links the generic,
// the first- and the second-generation cores: each generation's half is compiled on its own,
// against its own headers, and the test calls all three.
#pragma once

#include <cstdint>
#include <vector>

namespace nyra::sim::two_cores {

// The external data bytes written by the store and the cycles the run took.
struct CopyRun {
  std::vector<uint8_t> stored;
  int cycles = 0;
};

// Loads an 8 x 8 tile from the external data buffer's start into data memory and stores it
// back at `kStoreOffset`, the store waiting on the load's signal: every lane of the pixel, 32 on
// the generic test architecture and 64 on the first generation's AXOM180R0002 and the second
// generation's AXOM180R0003.
inline constexpr int kStoreOffset = 1 << 14;
inline constexpr int kOrvik1TileBytes = 64 * 64;
inline constexpr int kOrvik2cTileBytes = 64 * 64;
CopyRun LatestCopy(const std::vector<uint8_t>& tile);
CopyRun Orvik1Copy(const std::vector<uint8_t>& tile);
CopyRun Orvik2cCopy(const std::vector<uint8_t>& tile);

}  // namespace nyra::sim::two_cores
