// Tiles of tensors in matrix-multiply layout: every tensor is an NHW array (batch, rows,
// columns) cut into rectangles that each fit one memory bank.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "print_containers.h"

namespace nyra::compile::mm {

// The origin of a tile: first column and first row.
struct Position {
  uint64_t x = 0;
  uint64_t y = 0;
};

// One tile as handed to code generation.
struct MMTile {
  MMTile(const Position& position, uint64_t height, uint64_t width, uint64_t batch_start,
         uint64_t batch_count)
      : position(position),
        height(height),
        width(width),
        batch_start(batch_start),
        batch_count(batch_count) {
    CHECK_GT(height, 0u) << "Found negative sized tile on y-axis";
    CHECK_GT(width, 0u) << "Found negative sized tile on x-axis";
  }

  Position position;
  uint64_t height;
  uint64_t width;
  uint64_t batch_start;
  uint64_t batch_count;
};

// The working form of a tile; `block_width` is the number of elements of one memory word.
struct InternalTile {
  uint64_t block_width = 0;
  Position start_pos;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t batch_start = 0;
  uint64_t batch_count = 0;
};

std::ostream& operator<<(std::ostream& os, const Position& position);
std::ostream& operator<<(std::ostream& os, const MMTile& tile);
bool operator==(const MMTile& a, const MMTile& b);
// By (batch start, batch count, x, y, height, width).
bool operator<(const MMTile& a, const MMTile& b);

// Tiles an array of batch x height x width elements whose columns are grouped in words of
// `block_width`; a tile of h rows, w words and n batches takes h * w * n <= max_words.
// Rows vary fastest, then column strips, then batch groups. Every strip keeps the word count
// of its first tile and every batch group the batch count of its first tile, so the tiles
// cover the array exactly once.
std::vector<InternalTile> RunInternalTiling(int batch, int height, int width, int block_width,
                                            int max_words, int min_blocks);

// `tiles`, with every tile that straddles a column boundary of a reference tile on its row cut
// in two at the first such boundary.
std::vector<InternalTile> RetileOnOverlap(const std::vector<InternalTile>& tiles,
                                          const std::vector<InternalTile>& reference);

// The distinct start columns of a tiling, ascending.
std::set<int> TilingXPos(const std::vector<InternalTile>& tiles);

}  // namespace nyra::compile::mm

// Entries "[B<start>-<end>|(<y>,<x>)-><height>,<width>]<<words> W>".
template <>
std::string PrintVec<nyra::compile::mm::InternalTile>(
    const std::vector<nyra::compile::mm::InternalTile>& tiles, char separator);

template <typename T>
std::string PrintVec(const std::set<T>& values, char separator);

template <>
inline std::string PrintVec<int>(const std::set<int>& values, char separator) {
  return PrintVec<int>(std::vector<int>(values.begin(), values.end()), separator);
}
