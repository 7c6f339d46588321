// Tiles of a tensor plane and the per-node tile dependency record that every emitted
// instruction carries in its debug location; both cross to the translator plug-ins by layout
// and inside their simulator records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include <nop/structure.h>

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

}  // namespace nyra::compile
