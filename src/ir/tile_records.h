// Tiles of a tensor plane and the per-node tile dependency record that every emitted
// instruction carries in its debug location; both cross to the translator plug-ins by layout
// and inside their simulator records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include <nop/structure.h>

#include "ir/node_variant.h"

namespace nyra::compile {

// An inclusive rectangle in the height-by-width plane of one tensor: x is the column, y the row.
struct Tile {
  int32_t start_x = 0;
  int32_t start_y = 0;
  int32_t end_x = 0;
  int32_t end_y = 0;

  Tile() = default;
  // Ends the process for a tile without rows (checked first) or without columns.
  Tile(int32_t start_x, int32_t start_y, int32_t end_x, int32_t end_y);

  // Lexicographic over (start_x, start_y, end_x, end_y): the key order of the dependency map.
  friend bool operator<(const Tile& a, const Tile& b);
  friend bool operator==(const Tile&, const Tile&) = default;

  NOP_STRUCTURE(Tile, start_x, start_y, end_x, end_y);
};

// "Tile[(start_x,start_y), (end_x,end_y)]". Exported for the translator plug-ins.
std::ostream& operator<<(std::ostream& os, const Tile& t);

static_assert(sizeof(Tile) == 16 && alignof(Tile) == 4);
static_assert(offsetof(Tile, start_x) == 0 && offsetof(Tile, start_y) == 4 &&
              offsetof(Tile, end_x) == 8 && offsetof(Tile, end_y) == 12);

// For one node of a subgraph and one output tile of the subgraph: the node, the rectangles it
// reads and produces, and the border and offset facts the code generators need. Members, their
// order and their libnop list are shared with the translator plug-ins' simulator records.
struct Dependencies {
  ir::InternalNodeVariant op;  // empty in a default record
  Tile itile;
  Tile otile;
  Tile unclamped_itile;  // the input window before it is cut to the input tensor
  int32_t top = 0;
  int32_t left = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  std::map<std::string, int32_t> input_offsets;  // residual additions only
  std::map<std::string, Tile> consumer_tiles;

  NOP_STRUCTURE(Dependencies, op, itile, otile, unclamped_itile, top, left, right, bottom,
                input_offsets, consumer_tiles);
};

// "Dependencies{<node id>, itile=<tile>, otile=<tile>}"; an empty node is an internal error.
std::ostream& operator<<(std::ostream& os, const Dependencies& d);

// offsetof over records that hold standard containers is exact with the compilers we build
// with; the checks pin the layout the plug-ins are built against.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Dependencies, op) == 0);
static_assert(offsetof(Dependencies, itile) == sizeof(ir::InternalNodeVariant));
static_assert(offsetof(Dependencies, otile) == offsetof(Dependencies, itile) + 16);
static_assert(offsetof(Dependencies, unclamped_itile) == offsetof(Dependencies, itile) + 32);
static_assert(offsetof(Dependencies, top) == offsetof(Dependencies, itile) + 48);
static_assert(offsetof(Dependencies, left) == offsetof(Dependencies, itile) + 52);
static_assert(offsetof(Dependencies, right) == offsetof(Dependencies, itile) + 56);
static_assert(offsetof(Dependencies, bottom) == offsetof(Dependencies, itile) + 60);
static_assert(offsetof(Dependencies, input_offsets) == offsetof(Dependencies, itile) + 64);
static_assert(offsetof(Dependencies, consumer_tiles) ==
              offsetof(Dependencies, input_offsets) + sizeof(std::map<std::string, int32_t>));
static_assert(sizeof(Dependencies) ==
              offsetof(Dependencies, consumer_tiles) + sizeof(std::map<std::string, Tile>));
#pragma GCC diagnostic pop

}  // namespace nyra::compile
