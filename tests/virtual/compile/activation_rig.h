// Fixtures of the activation handler tests: a convolution's accumulator records made by hand,
// with their sub-tiles' tile maps, and the configurations with and without the small
// accumulator memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compile_rig.h"
#include "virtual/compile/structured_output.h"
#include "virtual/data_deps.h"

namespace nyra::compile::test {

// The sub-tile of rows y .. y + h - 1 and columns x .. x + w - 1 of an output tile `tile_width`
// wide.
inline TileMap SubTile(int32_t x, int32_t y, int32_t w, int32_t h, int32_t tile_width) {
  TileMap m;
  m.otile = Tile(x, y, x + w - 1, y + h - 1);
  m.osub_off = y * tile_width + x;
  m.y = y;
  m.x = x;
  return m;
}

// One channel group of a convolution's result: an accumulator per sub-tile.
inline StructuredOutput AccGroup(const std::vector<int64_t>& accumulators,
                                 const std::vector<TileMap>& tile_maps, int32_t oh, int32_t ow) {
  StructuredOutput group;
  for (int64_t id : accumulators) group.outs.push_back(Output{buffer::ABuf{id}, {}});
  group.tile_maps = {tile_maps};
  group.oh = oh;
  group.ow = ow;
  return group;
}

// The three sub-tiles of a 6 x 4 output tile under accumulator limits of 2 x 4.
inline std::vector<TileMap> ThreeRows() {
  return {SubTile(0, 0, 4, 2, 4), SubTile(0, 2, 4, 2, 4), SubTile(0, 4, 4, 2, 4)};
}

// Tile limits large enough for every test graph, and the accumulator sub-tile limits.
inline CCfg SmallAccMem(int32_t acc_height = 2, int32_t acc_width = 4) {
  return Config("max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\n" +
                ("max_acc_tile_height: " + std::to_string(acc_height)) +
                ("\nmax_acc_tile_width: " + std::to_string(acc_width)));
}

}  // namespace nyra::compile::test
