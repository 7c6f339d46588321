// Tiles and tile dependency records: construction checks, order and text forms.
#include "ir/tile_records.h"

#include <tuple>

#include <glog/logging.h>

#include "ir/relations.h"

namespace nyra::compile {

Tile::Tile(int32_t start_x, int32_t start_y, int32_t end_x, int32_t end_y)
    : start_x(start_x), start_y(start_y), end_x(end_x), end_y(end_y) {
  // Both ends are inclusive, hence the + 1: rows 3 to 3 make one row, while 3 to 2 make zero and
  // fail the check.
  CHECK(end_y - start_y + 1 > 0) << "Found negative sized tile on y-axis";
  CHECK(end_x - start_x + 1 > 0) << "Found negative sized tile on x-axis";
}

// Compares the same four fields as the defaulted equality, so two tiles are equivalent as map keys
// exactly when they are equal.
bool operator<(const Tile& a, const Tile& b) {
  return std::tie(a.start_x, a.start_y, a.end_x, a.end_y) <
         std::tie(b.start_x, b.start_y, b.end_x, b.end_y);
}

std::ostream& operator<<(std::ostream& os, const Tile& t) {
  return os << "Tile[(" << t.start_x << "," << t.start_y << "), (" << t.end_x << "," << t.end_y
            << ")]";
}

std::ostream& operator<<(std::ostream& os, const Dependencies& d) {
  // The node is shown by the id of its tensor; borders, offsets and consumer tiles are left out.
  return os << "Dependencies{" << d.op.Visit(GetTensor{}).id << ", itile=" << d.itile
            << ", otile=" << d.otile << "}";
}

}  // namespace nyra::compile
