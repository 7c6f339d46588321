// Tiles of tensors in matrix-multiply layout: every tensor is an NHW array (batch, rows,
// columns) cut into rectangles that each fit one memory bank.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <glog/logging.h>

#include "config/arch.h"
#include "ir/graph.h"
#include "ir/relations.h"
#include "virtual/print_containers.h"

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

// `tiles`, with every tile that straddles column boundaries of reference tiles of the
// reference's first row band cut at each such boundary, whatever the tile's row.
std::vector<InternalTile> RetileOnOverlap(const std::vector<InternalTile>& tiles,
                                          const std::vector<InternalTile>& reference);

// `tiles`, with every tile cut at each column and batch boundary of a reference tile that
// overlaps it in columns and batches, so that every piece lies within one reference tile when
// the reference covers the tensor. With `columns` false only batches are compared and cut (the
// reference's columns then mean something else). The pieces of a tile replace it in place,
// column pieces within batch pieces; rows are not cut.
std::vector<InternalTile> CutAtBoundaries(const std::vector<InternalTile>& tiles,
                                          const std::vector<InternalTile>& reference,
                                          bool columns = true);

// The distinct start columns of a tiling, ascending.
std::set<int> TilingXPos(const std::vector<InternalTile>& tiles);

std::vector<InternalTile> DmemTiling(const ir::Shape& shape, int block_width, int data_bank_size);

// Decides per node kind how the node's output tensor is tiled.
struct MMTilerVisitor {
  int block_width = 0;     // 16-bit elements of one data-memory word
  int acc_bank_size = 0;   // words of one accumulator bank
  int data_bank_size = 0;  // words of one data-memory bank

  template <typename T>
  std::vector<InternalTile> ForDmem(const T&, const ir::Shape& shape) const {
    return DmemTiling(shape, block_width, data_bank_size);
  }
  template <typename T>
  std::vector<InternalTile> ForAccmem(const T&, const ir::Shape& shape) const {
    const auto [n, h, w] = shape.UnpackAs<3>(ir::layout::NHW);
    return RunInternalTiling(n, h, w, 2 * block_width, acc_bank_size, 1);
  }

  template <typename T>
  std::vector<InternalTile> operator()(const T& node) const {
    if constexpr (std::is_same_v<T, ir::Var> || std::is_same_v<T, ir::FloatVecConstant> ||
                  std::is_same_v<T, ir::Int8VecConstant> || std::is_same_v<T, ir::Cast> ||
                  std::is_same_v<T, ir::ActInternal> ||
                  std::is_same_v<T, ir::ConvertMatMulLayout> ||
                  std::is_same_v<T, ir::MatReduceMax> || std::is_same_v<T, ir::ConvertType> ||
                  std::is_same_v<T, ir::Transpose>) {
      return ForDmem(node, node.output.shape);
    } else if constexpr (std::is_same_v<T, ir::MatMul>) {
      return ForAccmem(node, node.output.shape);
    } else if constexpr (std::is_same_v<T, ir::OutputNode>) {
      return {};
    } else {
      LOG(FATAL) << "Unhandled operator " << typeid(T).name();
      return {};
    }
  }
};

// The work of one output tile: the node (a constant without its values, which the parameters
// carry), the tile and, per input tensor, the tiles it needs.
struct MMTileDependency {
  ir::InternalNodeVariant op;
  MMTile out_tile;
  std::map<std::string, std::vector<MMTile>> in_tiles;
};

std::ostream& operator<<(std::ostream& os, const MMTileDependency& dep);

// Builds the dependency of one node for one output tile.
struct MMDepAttachVisitor {
  InternalTile tile;
  const std::map<std::string, std::vector<InternalTile>>& tiling;
  const Relations& relations;

  // Appends the tiles of `input_id` whose batches nest with the tile's and whose columns lie
  // within it, or all of them for a broadcast constant.
  void PopulateInputCoveredTiles(MMTileDependency& dep, const std::string& input_id) const;

  MMTileDependency operator()(const ir::Var& node) const;
  MMTileDependency operator()(const ir::FloatVecConstant& node) const;
  MMTileDependency operator()(const ir::Int8VecConstant& node) const;
  MMTileDependency operator()(const ir::Cast& node) const;
  MMTileDependency operator()(const ir::ConvertType& node) const;
  MMTileDependency operator()(const ir::Transpose& node) const;
  MMTileDependency operator()(const ir::ActInternal& node) const;
  MMTileDependency operator()(const ir::MatReduceMax& node) const;
  MMTileDependency operator()(const ir::MatMul& node) const;
  MMTileDependency operator()(const ir::ConvertMatMulLayout& node) const;
  template <typename T>
  MMTileDependency operator()(const T&) const {
    LOG(FATAL) << "Unhandled operator " << typeid(T).name();
    throw std::logic_error("unreachable");
  }
};

// Tiles every tensor of a matrix-multiply graph, re-cuts the inputs of element-wise nodes
// (ActInternal, ConvertType) along the cuts of the node's output and every product along the
// batch cuts of its batched operands, aligns the column cuts of matrix-multiply operands and
// lists the dependencies of every output tile, keyed by output tensor id. Operands whose cuts
// disagree while neither is constant throw std::runtime_error.
std::map<std::string, std::vector<MMTileDependency>> MMComputeTiling(const Relations& relations,
                                                                     const Arch& arch);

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
