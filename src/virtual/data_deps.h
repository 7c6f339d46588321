// The tiling of a subgraph over the tile records of ir/tile_records.h: the per-operator tile
// rules, the dependency computation per output tile, the tile size search and the quick
// validity check of a candidate subgraph, and the convolution decomposition (defined in
// conv_decomposition.cc) with its sub-tile record.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nop/structure.h>
#include <nop/types/variant.h>

#include "ir/node_variant.h"
#include "ir/tile_records.h"
#include "virtual/buffers.h"
#include "virtual/instr_id.h"

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::compile {

class CCfg;
class Relations;

namespace instructions {
class CachedCodeEmitter;
}  // namespace instructions

namespace parameter {
struct WeightPackInfo;
}  // namespace parameter

// One accumulator sub-tile of a convolution's output tile, as the convolution decomposition
// emits it.
struct TileMap {
  instructions::InstrId id;  // the last instruction of the program once the sub-tile was done
  Tile itile;                // the input window, relative to the input tile's top-left corner
  Tile otile;                // the sub-tile, relative to the output tile's top-left corner
  int32_t isub_off = 0;      // itile's start row x input tile width + its start column
  int32_t osub_off = 0;      // otile's start row x output tile width + its start column
  int32_t y = 0;             // otile's start row
  int32_t x = 0;             // otile's start column
};

// The kernel positions one weight load of a convolution holds: rows [row, row + rows) and
// columns [col, col + cols) of the kernel.
struct KernelWindow {
  int32_t row = 0;
  int32_t rows = 0;
  int32_t col = 0;
  int32_t cols = 0;
};

// ---- Convolution decomposition ----

// Emits one weight block's share of convolution `node`'s work on the output tile of `deps`:
// the tile is cut row-major into sub-tiles of at most `sub_tile_height` x `sub_tile_width`
// (the last row and column of sub-tiles take the remainder), and each sub-tile k gets one
// Convolution, or a DWConvolution for a depthwise node (groups >= 2, groups equal to the
// output channels, one input channel per group), emitted through `emitter`'s cache.
// `accumulators` holds one entry per sub-tile: entry k is the sub-tile's `acc` input and is
// replaced by the kept instruction's destination, which chains the calls of successive
// weight blocks. Returns one TileMap per sub-tile, in order.
//
// Both ids of a candidate are drawn before the cache is asked and are spent on a hit.
// Sub-tiles are Tiles: a sub-tile size below 1, or an input window wholly outside the input
// tile, is fatal; an accumulator list shorter than the sub-tiles throws std::out_of_range.
// T is Conv2d, QuantizedConv2d, TransConv2d or QuantizedTransConv2d; `packing` describes a
// compressed weight block and is read by regular convolutions only.
//
// With a `window`, the weight block holds only the kernel positions of that window, and each
// sub-tile's convolution reads the input rows and columns those positions reach: a kernel
// larger than one weight bank runs as one such call per window, all accumulating into the same
// accumulators. A sub-tile the window reaches no input of (its positions all fall in the
// padding) gets no convolution and no TileMap; a convolution accumulates only onto an
// accumulator an earlier window or pane has set. Regular (not transposed) convolutions only.
//
// With `skip_rows_above`, a sub-tile whose every output row reads the window's rows above the
// input tile (all padding) gets no convolution either: the IP's convolution takes no more padding
// rows than it has output rows.
//
// With `held_input`, the data buffer holds that tile, wider than the record's input tile (a
// fork's input loaded for another reader's halo): the windows are worked out on the input tile
// and read at their place inside the held one. A transposed convolution's borders are its own
// window's, so its reader is not moved onto the held tile as a regular one's is.
template <typename T>
std::vector<TileMap> DecomposeConvolution(
    instructions::CachedCodeEmitter& emitter, const T& node, int32_t sub_tile_height,
    int32_t sub_tile_width, std::vector<buffer::ABuf>& accumulators, const buffer::DBuf& data,
    const buffer::WBuf& weight, const Dependencies& deps, int32_t zero_point, bool accumulate,
    bool small_channels, int32_t batch, bool bf16, bool fast_depthwise,
    const std::optional<parameter::WeightPackInfo>& packing,
    const std::optional<KernelWindow>& window = std::nullopt,
    const std::optional<Tile>& held_input = std::nullopt, bool skip_rows_above = false);

extern template std::vector<TileMap> DecomposeConvolution<ir::Conv2d>(
    instructions::CachedCodeEmitter&, const ir::Conv2d&, int32_t, int32_t,
    std::vector<buffer::ABuf>&, const buffer::DBuf&, const buffer::WBuf&, const Dependencies&,
    int32_t, bool, bool, int32_t, bool, bool, const std::optional<parameter::WeightPackInfo>&,
    const std::optional<KernelWindow>&, const std::optional<Tile>&, bool);
extern template std::vector<TileMap> DecomposeConvolution<ir::QuantizedConv2d>(
    instructions::CachedCodeEmitter&, const ir::QuantizedConv2d&, int32_t, int32_t,
    std::vector<buffer::ABuf>&, const buffer::DBuf&, const buffer::WBuf&, const Dependencies&,
    int32_t, bool, bool, int32_t, bool, bool, const std::optional<parameter::WeightPackInfo>&,
    const std::optional<KernelWindow>&, const std::optional<Tile>&, bool);
extern template std::vector<TileMap> DecomposeConvolution<ir::TransConv2d>(
    instructions::CachedCodeEmitter&, const ir::TransConv2d&, int32_t, int32_t,
    std::vector<buffer::ABuf>&, const buffer::DBuf&, const buffer::WBuf&, const Dependencies&,
    int32_t, bool, bool, int32_t, bool, bool, const std::optional<parameter::WeightPackInfo>&,
    const std::optional<KernelWindow>&, const std::optional<Tile>&, bool);
extern template std::vector<TileMap> DecomposeConvolution<ir::QuantizedTransConv2d>(
    instructions::CachedCodeEmitter&, const ir::QuantizedTransConv2d&, int32_t, int32_t,
    std::vector<buffer::ABuf>&, const buffer::DBuf&, const buffer::WBuf&, const Dependencies&,
    int32_t, bool, bool, int32_t, bool, bool, const std::optional<parameter::WeightPackInfo>&,
    const std::optional<KernelWindow>&, const std::optional<Tile>&, bool);

// For each output tensor id of a subgraph: (tile height, tile width), height first.
using TileSizeMap = std::map<std::string, std::pair<int32_t, int32_t>>;
// The records of one output tile, keyed by node name.
using TileRecordMap = std::map<std::string, Dependencies>;
// For each output tensor id, for each of its tiles, the records of the nodes the tile needs in
// the graph's node order. Tiles are made row by row but iterate column by column.
using DependencyMap = std::map<std::string, std::map<Tile, std::vector<Dependencies>>>;

// ---- Per-operator tile rules ----

namespace detail {
template <typename T, typename... Ts>
concept OneOfTypes = (std::same_as<T, Ts> || ...);
}  // namespace detail

// Operators whose record passes the needed tile straight through: no attribute of the node
// moves, shifts or widens it.
template <typename T>
concept PassThroughTileOp = detail::OneOfTypes<
    T, ir::Var, ir::FloatVecConstant, ir::Int32VecConstant, ir::Int8VecConstant, ir::ReLU,
    ir::AddOp, ir::Quantize, ir::Dequantize, ir::Clip, ir::QuantizedAdd, ir::QuantizedMul,
    ir::Requantize, ir::BiasAdd, ir::Cast, ir::Pad, ir::ActRegular, ir::ActResidual, ir::LeakyReLU,
    ir::SiLU, ir::HSwish, ir::Fc, ir::AvgPooling2d, ir::Mean, ir::Concatenate, ir::MinMaxObserver,
    ir::MovingAvgObserver, ir::HistogramObserver, ir::LeakyReLUFp, ir::SiLUFp, ir::HSwishFp,
    ir::HardTanh, ir::GELU, ir::Sigmoid, ir::LayerNorm, ir::MatMul, ir::Attention,
    ir::ActRegularBf16, ir::ActResidualBf16, ir::ActInternal, ir::ConvertMatMulLayout,
    ir::MatReduceMax, ir::ConvertType, ir::Transpose>;

// Operators whose forward correction copies the reference node's output tile.
template <typename T>
concept CopyTileOp = detail::OneOfTypes<
    T, ir::Var, ir::FloatVecConstant, ir::Int32VecConstant, ir::Int8VecConstant, ir::ReLU,
    ir::AddOp, ir::Quantize, ir::Dequantize, ir::Clip, ir::QuantizedAdd, ir::QuantizedMul,
    ir::Requantize, ir::BiasAdd, ir::Cast, ir::Pad, ir::ActRegular, ir::LeakyReLU, ir::SiLU,
    ir::HSwish, ir::Fc, ir::AvgPooling2d, ir::Mean, ir::MinMaxObserver, ir::MovingAvgObserver,
    ir::HistogramObserver, ir::LeakyReLUFp, ir::SiLUFp, ir::HSwishFp, ir::HardTanh, ir::GELU,
    ir::Sigmoid, ir::LayerNorm, ir::MatMul, ir::Attention, ir::ActRegularBf16, ir::ActInternal,
    ir::ConvertMatMulLayout, ir::MatReduceMax, ir::ConvertType, ir::Transpose, ir::OutputNode>;

// The input positions that output position (x, y) of a window-shaped node reads, not cut to
// the input image. Throws std::runtime_error naming the node when the window is empty (a
// transposed convolution whose kernel is narrower than its stride, or an empty kernel).
Tile DependentTile(const ir::Conv2d& node, int32_t x, int32_t y);
Tile DependentTile(const ir::QuantizedConv2d& node, int32_t x, int32_t y);
Tile DependentTile(const ir::MaxPool2d& node, int32_t x, int32_t y);
Tile DependentTile(const ir::TransConv2d& node, int32_t x, int32_t y);
Tile DependentTile(const ir::QuantizedTransConv2d& node, int32_t x, int32_t y);

// The backward rule: from the records of a node's consumers, the node's own record, stored
// under the node's name in `deps`. Applied consumers before producers.
class DepVisitor {
 public:
  DepVisitor(TileRecordMap deps, const Relations& relations);

  // The records so far; the caller seeds the starting node and takes the map afterwards.
  TileRecordMap deps;
  const Relations& relations;

  // The node whose record seeds the rule for `name`: the last consumer in list order that has
  // a record and is not "GraphOutputs", else `name` itself.
  std::string GetFirstConsumer(const std::string& name) const;

  template <PassThroughTileOp T>
  void operator()(const T& node) {
    PassThrough(ir::InternalNodeVariant(node), node.output.id);
  }
  void operator()(const ir::Conv2d& node);
  void operator()(const ir::QuantizedConv2d& node);
  void operator()(const ir::TransConv2d& node);
  void operator()(const ir::QuantizedTransConv2d& node);
  void operator()(const ir::MaxPool2d& node);
  void operator()(const ir::Upsampling& node);
  void operator()(const ir::UpsamplingFp& node);
  void operator()(const ir::OutputNode&) {}
  void operator()(const nop::EmptyVariant&) {}

 private:
  void PassThrough(ir::InternalNodeVariant node, const std::string& name);
  template <typename T>
  void ProcessConv(const T& node);
  template <typename T>
  void ProcessUpsampling(const T& node);
};

// The forward correction: aligns the record of `visited` with the output tile of `reference`
// and, for the convolution re-alignment and the residual additions, writes where the visited
// output lies inside the reference's output to `*offset` (row-major position).
class UpdateDependenciesVisitor {
 public:
  UpdateDependenciesVisitor(const Relations& relations, TileRecordMap& deps, int32_t* offset,
                            std::string reference, std::string visited);

  template <CopyTileOp T>
  void operator()(const T&) {
    CopyReferenceTile();
  }
  void operator()(const ir::Conv2d& node);
  void operator()(const ir::QuantizedConv2d& node);
  void operator()(const ir::ActResidual& node);
  void operator()(const ir::ActResidualBf16& node);
  void operator()(const ir::Upsampling& node);
  void operator()(const ir::UpsamplingFp& node);
  void operator()(const ir::MaxPool2d& node);
  // A transposed convolution changes the resolution: the tile of the node before it is no tile
  // of its own (copying it cut the up-sampled tile to the input's extent), so its record stays.
  void operator()(const ir::TransConv2d&) {}
  void operator()(const ir::QuantizedTransConv2d&) {}
  void operator()(const ir::Concatenate&) {}
  // An empty node is an internal error.
  void operator()(const nop::EmptyVariant&);

 private:
  void CopyReferenceTile();
  void ResidualOffset();
  template <typename T>
  void ProcessConv(const T& node);
  template <typename T>
  void ProcessUpsampling(const T& node);

  const Relations& relations_;
  TileRecordMap& deps_;
  int32_t* offset_;
  std::string reference_;
  std::string visited_;
};

// ---- Tile dependency computation ----

// For each residual addition, the offset of each branch input inside the addition's tile.
using OffsetMap = std::map<std::string, std::map<std::string, int32_t>>;

// Cuts every output of the subgraph into tiles of its size (row by row) and collects, per
// tile, the records of the nodes the tile needs in node order; with `inputs_only`, only the
// records of the subgraph's `Var` inputs. An output of rank 2 or less is an internal error;
// an output without a size throws std::out_of_range.
DependencyMap GetDependencies(const Relations& relations, const TileSizeMap& tile_sizes,
                              bool inputs_only);

// Adds `name` and every non-constant node it reads from, transitively, to `path`; `visited`
// keeps each node to one visit.
void GetPathNodes(const std::string& name, const Relations& relations, std::set<std::string>& path,
                  std::set<std::string>& visited);

// The records of one tile of output `output`: seeded with the tile, walked backwards over the
// path nodes, corrected forwards across forks that meet in a residual addition.
std::vector<Dependencies> CalculateTileDependency(const Relations& relations,
                                                  const std::string& output,
                                                  const std::set<std::string>& path,
                                                  const Tile& tile, bool inputs_only);

// Aligns the branches of every fork with the fork's output tile, in place, and returns the
// offsets the residual additions at their ends need.
OffsetMap DependencyForwardPass(const Relations& relations, TileRecordMap& deps);

// ---- Tile size selection and the validity check ----

// The largest input window one tile may read: the tile height and width limits of `arch` and
// `config`, the smaller of each, and an area of one data bank (and of one accumulator bank
// where the accumulator bounds the tile). Throws std::invalid_argument for a limit below 1
// and for an architecture without the banks the area divides by.
struct TileLimits {
  int32_t height;
  int32_t width;
  int32_t area;
};
TileLimits GetTileLimits(const Arch& arch, const CCfg& config);

// Throws std::invalid_argument ("Cannot satisfy tile constraints: node '<id>' reads an input
// window of <h> x <w> for one output pixel, ...") where one output pixel of the window node
// `id` (a kh x kw kernel over `in` into `out`, both NCHW) reads, clipped to the input, more
// rows, columns or elements than `limits` let a tile hold: no tile of any size fits it.
void RefuseWindowPastTileLimits(const std::string& id, const ir::Shape& in, const ir::Shape& out,
                                int64_t kh, int64_t kw, const ir::Strides& strides,
                                const ir::Dilations& dilations, const ir::Padding& padding,
                                const TileLimits& limits);

// Whether plain convolution `node` reads its input one kernel row at a time on `arch`: no tile
// holds the input window of one of its output pixels (as RefuseWindowPastTileLimits measures
// it), but one holds the window of one kernel row, its input has Arch.channels channels or more,
// it pads at most 15 rows and columns on each side, and the integer visitor compiles it (not the
// one of an IP with the bf16 unit). Such a
// convolution loads, per kernel row, the input rows that row reads straight from external memory
// and accumulates the rows' convolutions into one output tile; the tiler measures its input tile
// by the rows of one kernel row.
bool ReadsByKernelRows(const ir::QuantizedConv2d& node, const TileLimits& limits, const Arch& arch);

// Whether the node `conv` of `relations` is a plain convolution that reads by kernel rows a
// subgraph input that it alone consumes.
bool ReadsItsInputByKernelRows(const Relations& relations, const std::string& conv,
                               const TileLimits& limits, const Arch& arch);

// The plain convolutions of `relations` that read by kernel rows, each reading a subgraph input
// that it alone consumes: the convolution's id against the input's.
std::map<std::string, std::string> KernelRowReaders(const Relations& relations,
                                                    const TileLimits& limits, const Arch& arch);

// A tile size per subgraph output such that every record's input tile fits the tile limits
// of `arch` and `config` and every node's output tile fits one data memory bank, found by
// shrinking from the limits one row or column at a time;
// empty when an output would have to go below 1 by 1. Throws std::invalid_argument for a tile
// limit below 1 and for an architecture without the memory banks the area limit divides by.
std::optional<TileSizeMap> GetTileSize(const Relations& relations, const Arch& arch,
                                       const CCfg& config);

// Whether every output of rank 4 or more can be cut into tiles whose input windows fit the
// tile limits, halving the tile from the limits down to 1 by 1. Intermediate nodes are not
// measured. Throws as GetTileSize does for bad limits.
bool IsValidRelations(const Relations& relations, const Arch& arch, const CCfg& config);

}  // namespace nyra::compile
