// The per-operator tile rules and the tiling of a subgraph.
#include "virtual/data_deps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <glog/logging.h>

#include "base/user_error.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/relations.h"
#include "ir/small_channel_inputs.h"

// ---- Per-operator tile rules ----

namespace nyra::compile {
namespace {

// Every alternative of the node variant follows exactly one rule of each visitor.
template <typename T>
constexpr int kDepRules =
    int{PassThroughTileOp<T>} +
    int{detail::OneOfTypes<T, ir::Conv2d, ir::QuantizedConv2d, ir::MaxPool2d>} +
    int{detail::OneOfTypes<T, ir::TransConv2d, ir::QuantizedTransConv2d>} +
    int{detail::OneOfTypes<T, ir::Upsampling, ir::UpsamplingFp>} +
    int{std::same_as<T, ir::OutputNode>};
template <typename T>
constexpr int kUpdateRules =
    int{CopyTileOp<T>} +
    int{detail::OneOfTypes<T, ir::Conv2d, ir::QuantizedConv2d, ir::MaxPool2d>} +
    int{detail::OneOfTypes<T, ir::ActResidual, ir::ActResidualBf16>} +
    int{detail::OneOfTypes<T, ir::Upsampling, ir::UpsamplingFp, ir::TransConv2d,
                           ir::QuantizedTransConv2d, ir::Concatenate>};
template <typename... Ts>
constexpr bool EachAlternativeHasOneRule(const nop::Variant<Ts...>*) {
  return ((kDepRules<Ts> == 1) && ...) && ((kUpdateRules<Ts> == 1) && ...);
}
static_assert(EachAlternativeHasOneRule(static_cast<const ir::InternalNodeVariant*>(nullptr)));

// A rectangle that may be empty, before it becomes a Tile.
struct Window {
  int32_t start_x;
  int32_t start_y;
  int32_t end_x;
  int32_t end_y;

  bool Empty() const { return end_x < start_x || end_y < start_y; }
};

std::string Describe(const Tile& tile) {
  std::ostringstream os;
  os << tile;
  return os.str();
}

template <typename T>
void CheckStrides(const T& node) {
  if (node.strides.h < 1 || node.strides.w < 1) {
    FailCheck<std::invalid_argument>("strides.h >= 1 && strides.w >= 1",
                                     "Node '" + node.output.id + "' has strides (" +
                                         std::to_string(node.strides.h) + ", " +
                                         std::to_string(node.strides.w) + ")");
  }
}

template <typename T>
concept PlainConv = detail::OneOfTypes<T, ir::Conv2d, ir::QuantizedConv2d>;
template <typename T>
concept TransposedConv = detail::OneOfTypes<T, ir::TransConv2d, ir::QuantizedTransConv2d>;

template <PlainConv T>
Window InputWindow(const T& node, int32_t x, int32_t y) {
  const int32_t kh = node.weight.shape.at(2);
  const int32_t kw = node.weight.shape.at(3);
  const int32_t start_x = x * node.strides.w - node.padding.l;
  const int32_t start_y = y * node.strides.h - node.padding.t;
  return {start_x, start_y, start_x + (kw - 1) * node.dilations.w,
          start_y + (kh - 1) * node.dilations.h};
}

Window InputWindow(const ir::MaxPool2d& node, int32_t x, int32_t y) {
  const int32_t start_x = x * node.strides.w - node.padding.l;
  const int32_t start_y = y * node.strides.h - node.padding.t;
  return {start_x, start_y, start_x + node.kernel_w - 1, start_y + node.kernel_h - 1};
}

// Input row i reaches output rows i * stride - top to that plus the kernel's span, so output row
// y reads up to row (y + top) / stride: the end too follows the top and left padding, which an
// output padding leaves larger than the bottom and right one. The division truncates toward
// zero.
template <TransposedConv T>
Window InputWindow(const T& node, int32_t x, int32_t y) {
  CheckStrides(node);
  const int32_t kh = node.weight.shape.at(2);
  const int32_t kw = node.weight.shape.at(3);
  const int32_t rw = node.strides.w > 1 ? 1 : 0;
  const int32_t rh = node.strides.h > 1 ? 1 : 0;
  return {(x - (kw - 1) * node.dilations.w + node.padding.l + rw) / node.strides.w,
          (y - (kh - 1) * node.dilations.h + node.padding.t + rh) / node.strides.h,
          (x + node.padding.l) / node.strides.w, (y + node.padding.t) / node.strides.h};
}

// The window of one corner of `asked`; an empty one means some output position of the tile
// reads no input at all, which no record can describe.
template <typename T>
Window CornerWindow(const T& node, const Tile& asked, int32_t x, int32_t y) {
  const Window window = InputWindow(node, x, y);
  if (window.Empty()) {
    FailCheck("input window not empty",
              "Node '" + node.output.id + "' reads no input for output position (" +
                  std::to_string(x) + "," + std::to_string(y) + ") of tile " + Describe(asked));
  }
  return window;
}

template <typename T>
Tile CheckedDependentTile(const T& node, int32_t x, int32_t y) {
  const Window w = CornerWindow(node, Tile(x, y, x, y), x, y);
  return Tile(w.start_x, w.start_y, w.end_x, w.end_y);
}

// What the consumers of one node ask of it (steps shared by the rules).
struct Needs {
  Tile box;                                    // the union of every asked tile
  std::vector<Tile> asked;                     // the seed's tile, then each consumer's
  std::map<std::string, Tile> consumer_tiles;  // the consumers that took part
};

// Whether the forward correction gives a node its producer's tile as it is.
struct TakesReferenceTile {
  template <typename T>
  bool operator()(const T&) const {
    return CopyTileOp<T>;
  }
};

// The positions p of one axis with p = phase (mod stride).
struct Grid {
  int64_t phase;
  int64_t stride;
};

// The grid of a window node's input positions whose window starts there: x * stride - pad.
Grid InputGrid(int32_t stride, int32_t pad) { return {-int64_t{pad}, stride}; }

// The grid of the input positions at which the window of an output on `outputs` starts, for a
// window of stride `stride` and padding `pad` (output o starts at o * stride - pad).
Grid ThroughWindow(const Grid& outputs, int32_t stride, int32_t pad) {
  return {outputs.phase * stride - pad, outputs.stride * stride};
}

// A pooling of several readers (or a graph output behind windows) that `consumer` is, or
// reaches through nodes of one reader each (nodes that take over their producer's tile, and
// convolutions and poolings), and the grids of the positions of this node's tile from which the
// forward correction grows every node on the way, the pooling last, without a border inside the
// plane.
struct PoolAhead {
  const std::string* pool = nullptr;
  Grid x;
  Grid y;
};

// The grids of `pool` composed from the last of `windows` (strides and top-left padding, h, w, t,
// l) back to the first one's input; none when a grid grows too long to matter.
std::optional<PoolAhead> ComposedGrids(const std::string* pool,
                                       const std::vector<std::array<int32_t, 4>>& windows) {
  constexpr int64_t kLongest = int64_t{1} << 24;
  PoolAhead ahead{pool, InputGrid(windows.back()[1], windows.back()[3]),
                  InputGrid(windows.back()[0], windows.back()[2])};
  for (auto window = windows.rbegin() + 1; window != windows.rend(); ++window) {
    ahead.y = ThroughWindow(ahead.y, (*window)[0], (*window)[2]);
    ahead.x = ThroughWindow(ahead.x, (*window)[1], (*window)[3]);
    if (ahead.x.stride > kLongest || ahead.y.stride > kLongest) return std::nullopt;
  }
  return ahead;
}

// Appends the strides and top-left padding (h, w, t, l) of a convolution or a pooling to
// `windows`; false for any other node.
bool AppendWindow(const ir::InternalNodeVariant& node,
                  std::vector<std::array<int32_t, 4>>& windows) {
  if (const auto* pool = node.get<ir::MaxPool2d>()) {
    CheckStrides(*pool);
    windows.push_back({pool->strides.h, pool->strides.w, pool->padding.t, pool->padding.l});
    return true;
  }
  if (const auto* conv = node.get<ir::Conv2d>()) {
    CheckStrides(*conv);
    windows.push_back({conv->strides.h, conv->strides.w, conv->padding.t, conv->padding.l});
    return true;
  }
  if (const auto* qconv = node.get<ir::QuantizedConv2d>()) {
    CheckStrides(*qconv);
    windows.push_back({qconv->strides.h, qconv->strides.w, qconv->padding.t, qconv->padding.l});
    return true;
  }
  return false;
}

// A concatenation passes each part's buffer on as its producer holds it, and a max pooling
// behind it (through nodes that take over their producer's tile) reads a part held for a wider
// tile whole, from its first row and column. The grid of the concatenation's positions at which
// such a pooling's window starts, composed through the poolings of one reader that follow it, so
// that each of them reads the whole pooled tile of the one before from its first output.
std::optional<PoolAhead> PoolBehindConcatenation(const Relations& relations,
                                                 const std::string& consumer) {
  // The concatenation, reached through nodes of one reader that take over their producer's tile
  // (the cast of a graph input, say).
  const std::string* name = &consumer;
  while (true) {
    const auto node = relations.ops.find(*name);
    if (node == relations.ops.end()) return std::nullopt;
    if (node->second.is<ir::Concatenate>()) break;
    const auto readers = relations.consumers.find(*name);
    if (!node->second.Visit(TakesReferenceTile{}) || readers == relations.consumers.end() ||
        readers->second.size() != 1) {
      return std::nullopt;
    }
    name = &readers->second.front();
  }
  // Each pooling on the way, as its strides and top-left padding (h, w, t, l).
  std::vector<std::array<int32_t, 4>> windows;
  const std::string* first = nullptr;
  while (true) {
    const auto readers = relations.consumers.find(*name);
    if (readers == relations.consumers.end() || readers->second.size() != 1) break;
    const auto node = relations.ops.find(readers->second.front());
    if (node == relations.ops.end()) break;
    if (const auto* pool = node->second.get<ir::MaxPool2d>()) {
      CheckStrides(*pool);
      windows.push_back({pool->strides.h, pool->strides.w, pool->padding.t, pool->padding.l});
      if (first == nullptr) first = &readers->second.front();
    } else if (!node->second.Visit(TakesReferenceTile{})) {
      break;
    }
    name = &readers->second.front();
  }
  if (windows.empty()) return std::nullopt;
  return ComposedGrids(first, windows);
}

// Whether `name`, or a node after it of one reader each that takes over its producer's tile, is
// read by a concatenation that a strided pooling reads whole. The forward correction does not grow
// such a node onto its fork's tile: its part would start where the fork's halo grows it, off the
// pooling's grid, which the fork's own part, snapped onto that grid, cannot share.
bool FeedsPooledConcatenation(const Relations& relations, const std::string& name) {
  const std::string* current = &name;
  while (true) {
    const auto readers = relations.consumers.find(*current);
    if (readers == relations.consumers.end()) return false;
    for (const std::string& reader : readers->second) {
      const auto node = relations.ops.find(reader);
      if (node == relations.ops.end() || !node->second.is<ir::Concatenate>()) continue;
      const std::optional<PoolAhead> ahead = PoolBehindConcatenation(relations, reader);
      if (ahead.has_value() && (ahead->x.stride > 1 || ahead->y.stride > 1)) return true;
    }
    if (readers->second.size() != 1) return false;
    const auto node = relations.ops.find(readers->second.front());
    if (node == relations.ops.end() || !node->second.Visit(TakesReferenceTile{})) return false;
    current = &readers->second.front();
  }
}

// The node whose whole grown tile is read or stored that `consumer` is, or reaches through
// nodes of one reader each, with the grids its tile starts on: a pooling of several readers, or
// a graph output after at least one convolution or pooling on the way (the output store writes
// its whole grown tile). A window whose tile starts inside the plane off its stride grid begins
// its grown output with a value computed as if the column or row before the tile were border,
// which its readers in the subgraph skip but the store would write over the output's own value.
std::optional<PoolAhead> GrownNodeAhead(const Relations& relations, const std::string& consumer) {
  // Each window on the way, as its strides and top-left padding (h, w, t, l).
  std::vector<std::array<int32_t, 4>> windows;
  // Whether the forward correction grows each node on the way onto the one before.
  bool grown = true;
  const std::string* name = &consumer;
  while (*name != kGraphOutputsId) {
    const auto node = relations.ops.find(*name);
    const auto readers = relations.consumers.find(*name);
    if (node == relations.ops.end() || readers == relations.consumers.end()) return std::nullopt;
    const bool takes_over = node->second.Visit(TakesReferenceTile{});
    const bool pool = node->second.is<ir::MaxPool2d>();
    if (!AppendWindow(node->second, windows) && !takes_over) return std::nullopt;
    const std::vector<std::string>& next = readers->second;
    const bool several = next.size() > 1;
    if (pool && several) return ComposedGrids(name, windows);
    // A convolution of several readers keeps its own tile: the correction stops before it.
    const bool stored = std::find(next.begin(), next.end(), kGraphOutputsId) != next.end();
    if (grown && stored && !windows.empty() && (!several || takes_over)) {
      return ComposedGrids(name, windows);
    }
    if (several) return std::nullopt;
    grown = grown && !FeedsPooledConcatenation(relations, *name);
    name = &next.front();
  }
  return std::nullopt;
}

// The last position at or before `start` on `grid`, at least 0.
int32_t SnapDown(int32_t start, const Grid& grid) {
  const int64_t past = ((start - grid.phase) % grid.stride + grid.stride) % grid.stride;
  return static_cast<int32_t>(std::max<int64_t>(0, start - past));
}

// A pooling of several readers is moved onto its producer's tile by the forward correction,
// and its whole grown output tile is what its readers and the output store take. A tile that
// starts inside the plane off the pooling's stride grid (or off the grid of the windows on the
// way to it) would begin that grown tile with outputs computed as if what lies before the tile
// were border: such a tile starts earlier, on the grid, so that every output of the grown tile
// is the pooling's own. A part of a concatenation that a pooling reads whole starts on that
// pooling's grid alike, and so does the grown tile of a graph output behind strided windows,
// which the output store writes whole.
void SnapToPoolGrids(const TileRecordMap& deps, const Relations& relations,
                     const std::vector<std::string>& consumers, Needs& needs) {
  const Tile before = needs.box;
  bool moved = true;
  while (moved) {
    moved = false;
    for (const std::string& consumer : consumers) {
      if (consumer == kGraphOutputsId) continue;
      const auto record = deps.find(consumer);
      if (record == deps.end()) continue;
      // The consumer's own window: the walk moves it (and what follows) only if the tile
      // starts before it.
      const Tile& window = record->second.itile;
      Tile& box = needs.box;
      if (window.start_x <= box.start_x && window.start_y <= box.start_y) continue;
      std::optional<PoolAhead> ahead = GrownNodeAhead(relations, consumer);
      if (!ahead.has_value()) ahead = PoolBehindConcatenation(relations, consumer);
      if (!ahead.has_value() || !deps.contains(*ahead->pool)) continue;
      if (window.start_x > box.start_x) {
        const int32_t snapped = SnapDown(box.start_x, ahead->x);
        moved = moved || snapped != box.start_x;
        box.start_x = snapped;
      }
      if (window.start_y > box.start_y) {
        const int32_t snapped = SnapDown(box.start_y, ahead->y);
        moved = moved || snapped != box.start_y;
        box.start_y = snapped;
      }
    }
  }
  // Asked as the one position the tile now starts at: a node computes what every asked tile
  // needs, and the tile's other corners stay those of the tiles its consumers ask.
  if (!(needs.box == before)) {
    needs.asked.push_back(
        Tile(needs.box.start_x, needs.box.start_y, needs.box.start_x, needs.box.start_y));
  }
}

Needs GatherNeeds(const TileRecordMap& deps, const Relations& relations, const std::string& name,
                  const Tile& seed) {
  Needs needs{seed, {seed}, {}};
  const auto& consumers = relations.consumers.at(name);
  for (const std::string& consumer : consumers) {
    if (consumer == kGraphOutputsId) continue;
    const auto record = deps.find(consumer);
    if (record == deps.end()) continue;
    const Tile& tile = record->second.itile;
    needs.consumer_tiles.insert_or_assign(consumer, tile);
    needs.asked.push_back(tile);
    needs.box.start_x = std::min(needs.box.start_x, tile.start_x);
    needs.box.start_y = std::min(needs.box.start_y, tile.start_y);
    needs.box.end_x = std::max(needs.box.end_x, tile.end_x);
    needs.box.end_y = std::max(needs.box.end_y, tile.end_y);
  }
  if (consumers.empty()) needs.consumer_tiles.insert_or_assign(name, seed);
  SnapToPoolGrids(deps, relations, consumers, needs);
  return needs;
}

// The unclamped input box of every asked tile, and its part inside the H x W input image.
struct InputBox {
  Tile unclamped;
  Tile clamped;
};

template <typename T>
InputBox GatherInputBox(const T& node, const Needs& needs) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  Window box{kMax, kMax, kMin, kMin};
  for (const Tile& tile : needs.asked) {
    const Window first = CornerWindow(node, tile, tile.start_x, tile.start_y);
    const Window last = CornerWindow(node, tile, tile.end_x, tile.end_y);
    box.start_x = std::min(box.start_x, first.start_x);
    box.start_y = std::min(box.start_y, first.start_y);
    box.end_x = std::max(box.end_x, last.end_x);
    box.end_y = std::max(box.end_y, last.end_y);
  }
  const int32_t height = node.input.shape.at(2);
  const int32_t width = node.input.shape.at(3);
  const Tile unclamped(box.start_x, box.start_y, box.end_x, box.end_y);
  const Window clamped{std::max(box.start_x, 0), std::max(box.start_y, 0),
                       std::min(box.end_x, width - 1), std::min(box.end_y, height - 1)};
  if (clamped.Empty()) {
    FailCheck("input window overlaps the input",
              "Node '" + node.output.id + "' reads only padding for tile " + Describe(needs.box) +
                  ": its input window " + Describe(unclamped) + " lies outside the " +
                  std::to_string(height) + "x" + std::to_string(width) + " input");
  }
  return {unclamped, Tile(clamped.start_x, clamped.start_y, clamped.end_x, clamped.end_y)};
}

// The bounds of one resampled axis: floor and ceiling of the source position of `position`,
// each clamped to the input extent.
struct SourceBounds {
  int32_t floor;
  int32_t ceil;
};

SourceBounds Resample(int32_t position, int32_t in_extent, int32_t out_extent,
                      const std::string& coord_mode) {
  float scale = 0.0f;
  if (coord_mode == "align_corners") {
    // An output extent of 1 maps everything onto the first input row or column.
    if (out_extent != 1) {
      scale = static_cast<float>(in_extent - 1) / static_cast<float>(out_extent - 1);
    }
  } else {
    scale = static_cast<float>(in_extent) / static_cast<float>(out_extent);
  }
  const float source = coord_mode == "half_pixel"
                           ? static_cast<float>((position + 0.5) * scale - 0.5)
                           : static_cast<float>(position) * scale;
  const auto clamp = [in_extent](float value) {
    return std::max(0, std::min(static_cast<int32_t>(value), in_extent - 1));
  };
  return {clamp(std::floor(source)), clamp(std::ceil(source))};
}

}  // namespace

Tile DependentTile(const ir::Conv2d& node, int32_t x, int32_t y) {
  return CheckedDependentTile(node, x, y);
}
Tile DependentTile(const ir::QuantizedConv2d& node, int32_t x, int32_t y) {
  return CheckedDependentTile(node, x, y);
}
Tile DependentTile(const ir::MaxPool2d& node, int32_t x, int32_t y) {
  return CheckedDependentTile(node, x, y);
}
Tile DependentTile(const ir::TransConv2d& node, int32_t x, int32_t y) {
  return CheckedDependentTile(node, x, y);
}
Tile DependentTile(const ir::QuantizedTransConv2d& node, int32_t x, int32_t y) {
  return CheckedDependentTile(node, x, y);
}

namespace {

// The node whose record seeds the rule for `name`: the last consumer in list order that has a
// record and is not "GraphOutputs", else `name` itself.
const std::string& FirstConsumer(const TileRecordMap& deps, const Relations& relations,
                                 const std::string& name) {
  const std::string* result = &name;
  for (const std::string& consumer : relations.consumers.at(name)) {
    if (consumer == kGraphOutputsId || !deps.contains(consumer)) continue;
    result = &consumer;
  }
  return *result;
}

// The records the backward rules make, without their node.
Dependencies PassThroughRecord(const TileRecordMap& deps, const Relations& relations,
                               const std::string& name) {
  const Tile seed = deps.at(FirstConsumer(deps, relations, name)).itile;
  Needs needs = GatherNeeds(deps, relations, name, seed);
  Dependencies record;
  record.itile = needs.box;
  record.otile = needs.box;
  record.unclamped_itile = needs.box;
  record.consumer_tiles = std::move(needs.consumer_tiles);
  return record;
}

// Window rule for convolutions and pooling; transposed-window rule for the transposed
// convolutions, whose first two border values are the output phase instead.
template <typename T>
Dependencies ConvRecord(const TileRecordMap& deps, const Relations& relations, const T& node) {
  const std::string& name = node.output.id;
  const Tile seed = deps.at(FirstConsumer(deps, relations, name)).itile;
  Needs needs = GatherNeeds(deps, relations, name, seed);
  const InputBox input = GatherInputBox(node, needs);
  Dependencies record;
  record.itile = input.clamped;
  record.otile = needs.box;
  record.unclamped_itile = input.unclamped;
  if constexpr (TransposedConv<T>) {
    record.top = needs.box.start_y - node.strides.h * input.clamped.start_y;
    record.left = needs.box.start_x - node.strides.w * input.clamped.start_x;
  } else {
    const int32_t height = node.input.shape.at(2);
    const int32_t width = node.input.shape.at(3);
    record.top = std::max(0, -input.unclamped.start_y);
    record.left = std::max(0, -input.unclamped.start_x);
    record.right = std::max(0, input.unclamped.end_x - width + 1);
    record.bottom = std::max(0, input.unclamped.end_y - height + 1);
  }
  record.consumer_tiles = std::move(needs.consumer_tiles);
  return record;
}

// Resampling covers what every consumer asks of it, as the other rules do: a consumer whose
// window reaches past the seed's tile (a pool's halo beside a sum) would otherwise read
// values no instruction wrote. Its consumer_tiles stay empty.
template <typename T>
Dependencies UpsamplingRecord(const TileRecordMap& deps, const Relations& relations,
                              const T& node) {
  const Tile seed = GatherNeeds(deps, relations, node.output.id,
                                deps.at(FirstConsumer(deps, relations, node.output.id)).itile)
                        .box;
  const int32_t in_h = node.input.shape.at(2);
  const int32_t in_w = node.input.shape.at(3);
  const int32_t out_h = node.output.shape.at(2);
  const int32_t out_w = node.output.shape.at(3);
  const SourceBounds first_row = Resample(seed.start_y, in_h, out_h, node.coord_mode);
  const SourceBounds first_col = Resample(seed.start_x, in_w, out_w, node.coord_mode);
  const SourceBounds last_row = Resample(seed.end_y, in_h, out_h, node.coord_mode);
  const SourceBounds last_col = Resample(seed.end_x, in_w, out_w, node.coord_mode);
  Dependencies record;
  record.itile = Tile(first_col.floor, first_row.floor, last_col.ceil, last_row.ceil);
  record.otile = seed;
  record.unclamped_itile = record.itile;
  return record;
}

template <typename T>
concept WindowTileOp = detail::OneOfTypes<T, ir::Conv2d, ir::QuantizedConv2d, ir::TransConv2d,
                                          ir::QuantizedTransConv2d, ir::MaxPool2d>;
template <typename T>
concept ResampleTileOp = detail::OneOfTypes<T, ir::Upsampling, ir::UpsamplingFp>;

// The backward rule as DepVisitor applies it, on records that leave `op` empty: the rules
// never read it, and a search that only measures tiles need not copy every node per tile.
struct MeasuringVisitor {
  TileRecordMap& deps;
  const Relations& relations;

  template <PassThroughTileOp T>
  void operator()(const T& node) {
    deps.insert_or_assign(node.output.id, PassThroughRecord(deps, relations, node.output.id));
  }
  template <WindowTileOp T>
  void operator()(const T& node) {
    deps.insert_or_assign(node.output.id, ConvRecord(deps, relations, node));
  }
  template <ResampleTileOp T>
  void operator()(const T& node) {
    deps.insert_or_assign(node.output.id, UpsamplingRecord(deps, relations, node));
  }
  void operator()(const ir::OutputNode&) {}
  void operator()(const nop::EmptyVariant&) {}
};

}  // namespace

DepVisitor::DepVisitor(TileRecordMap deps, const Relations& relations)
    : deps(std::move(deps)), relations(relations) {}

std::string DepVisitor::GetFirstConsumer(const std::string& name) const {
  return FirstConsumer(deps, relations, name);
}

void DepVisitor::PassThrough(ir::InternalNodeVariant node, const std::string& name) {
  Dependencies record = PassThroughRecord(deps, relations, name);
  record.op = std::move(node);
  deps.insert_or_assign(name, std::move(record));
}

template <typename T>
void DepVisitor::ProcessConv(const T& node) {
  Dependencies record = ConvRecord(deps, relations, node);
  record.op = node;
  deps.insert_or_assign(node.output.id, std::move(record));
}

template <typename T>
void DepVisitor::ProcessUpsampling(const T& node) {
  Dependencies record = UpsamplingRecord(deps, relations, node);
  record.op = node;
  deps.insert_or_assign(node.output.id, std::move(record));
}

void DepVisitor::operator()(const ir::Conv2d& node) { ProcessConv(node); }
void DepVisitor::operator()(const ir::QuantizedConv2d& node) { ProcessConv(node); }
void DepVisitor::operator()(const ir::TransConv2d& node) { ProcessConv(node); }
void DepVisitor::operator()(const ir::QuantizedTransConv2d& node) { ProcessConv(node); }
void DepVisitor::operator()(const ir::MaxPool2d& node) { ProcessConv(node); }
void DepVisitor::operator()(const ir::Upsampling& node) { ProcessUpsampling(node); }
void DepVisitor::operator()(const ir::UpsamplingFp& node) { ProcessUpsampling(node); }

UpdateDependenciesVisitor::UpdateDependenciesVisitor(const Relations& relations,
                                                     TileRecordMap& deps, int32_t* offset,
                                                     std::string reference, std::string visited)
    : relations_(relations),
      deps_(deps),
      offset_(offset),
      reference_(std::move(reference)),
      visited_(std::move(visited)) {}

void UpdateDependenciesVisitor::CopyReferenceTile() {
  const Tile tile = deps_.at(reference_).otile;
  Dependencies& record = deps_.at(visited_);
  record.itile = tile;
  record.otile = tile;
  record.unclamped_itile = tile;
}

void UpdateDependenciesVisitor::ResidualOffset() {
  const Tile a = deps_.at(reference_).otile;
  const Tile b = deps_.at(visited_).otile;
  *offset_ =
      std::abs(a.start_y - b.start_y) * (a.end_x - a.start_x + 1) + std::abs(a.start_x - b.start_x);
}

namespace {

// Whether `name` is read only as the accumulator operand (the first input) of one residual
// addition: the addition runs over that operand's tile as it is, so the tile must not grow.
bool FeedsResidualAccumulator(const Relations& relations, const std::string& name) {
  const auto consumers = relations.consumers.find(name);
  if (consumers == relations.consumers.end() || consumers->second.size() != 1) return false;
  const ir::InternalNodeVariant& consumer = relations.ops.at(consumers->second.front());
  if (const auto* add = consumer.get<ir::ActResidual>()) return add->input0.id == name;
  if (const auto* add = consumer.get<ir::ActResidualBf16>()) return add->input0.id == name;
  return false;
}

}  // namespace

namespace {

// The window geometry the forward correction needs of a convolution or a pooling.
struct WindowShape {
  int32_t kh;
  int32_t kw;
  int32_t dilation_h;
  int32_t dilation_w;
};

template <PlainConv T>
WindowShape ShapeOf(const T& node) {
  return {node.weight.shape.at(2), node.weight.shape.at(3), node.dilations.h, node.dilations.w};
}

WindowShape ShapeOf(const ir::MaxPool2d& node) { return {node.kernel_h, node.kernel_w, 1, 1}; }

}  // namespace

// Moves the window's input tile onto the reference tile, snapped to the stride grid, and grows
// its output tile to what that tile produces. A convolution whose accumulators a residual
// addition reads keeps its output tile instead and reads its window at its place inside the
// reference tile: the addition has no offset into its accumulator operand.
template <typename T>
void UpdateDependenciesVisitor::ProcessConv(const T& node) {
  const Tile a = deps_.at(reference_).otile;
  Dependencies& b = deps_.at(visited_);
  if (b.itile == a) {
    // The window already reads the reference tile and keeps its own output tile: what a node
    // before it grew (a convolution of a fork's larger tile that this window reads a part of)
    // lies behind it, and a residual addition after it reads its tile from the start.
    *offset_ = 0;
    return;
  }
  CheckStrides(node);
  if constexpr (std::same_as<T, ir::MaxPool2d>) {
    // A pooling reads its whole input tile with the tile's own row length and no offset: a
    // tile that starts where the reference tile starts and is as wide is read right as it
    // is, being the reference tile's first rows.
    if (b.itile.start_x == a.start_x && b.itile.start_y == a.start_y && b.itile.end_x == a.end_x) {
      return;
    }
  } else if (FeedsResidualAccumulator(relations_, visited_)) {
    // The window's first column lies left - dx columns into the reference tile, where left
    // is the border the window starts with (only a window at the tensor's edge has one, and
    // there the reference tile starts at the same edge).
    b.left -= b.itile.start_x - a.start_x;
    b.top -= b.itile.start_y - a.start_y;
    b.itile = a;
    *offset_ = 0;
    return;
  }
  const WindowShape shape = ShapeOf(node);
  const int32_t p0 = b.top;
  const int32_t p1 = b.left;
  const int32_t p2 = b.right;
  const int32_t p3 = b.bottom;
  const int32_t left = p1 + (a.start_x - p1 + node.padding.l) % node.strides.w;
  const int32_t top = p0 + (a.start_y - p0 + node.padding.t) % node.strides.h;
  const int32_t w =
      ((a.end_x - a.start_x) - (shape.kw - 1) * shape.dilation_w + p2 + left) / node.strides.w;
  const int32_t h =
      ((a.end_y - a.start_y) - (shape.kh - 1) * shape.dilation_h + p3 + top) / node.strides.h;
  const int32_t dx = (b.itile.start_x - p1 - (a.start_x - left)) / node.strides.w;
  const int32_t dy = (b.itile.start_y - p0 - (a.start_y - top)) / node.strides.h;
  b.itile = a;
  b.top = top;
  b.left = left;
  // Assigned field by field: the tile is taken as computed.
  const Tile old = b.otile;
  b.otile.start_x = old.start_x - dx;
  b.otile.start_y = old.start_y - dy;
  b.otile.end_x = old.start_x - dx + w;
  b.otile.end_y = old.start_y - dy + h;
  *offset_ = (w + 1) * dy + dx;
}

void UpdateDependenciesVisitor::operator()(const ir::Conv2d& node) { ProcessConv(node); }
void UpdateDependenciesVisitor::operator()(const ir::QuantizedConv2d& node) { ProcessConv(node); }
void UpdateDependenciesVisitor::operator()(const ir::MaxPool2d& node) { ProcessConv(node); }
// Resampling reads its producer's whole tile, whose place the tables take from the record's
// input tile; its output tile stays the one its consumer asked for.
template <typename T>
void UpdateDependenciesVisitor::ProcessUpsampling(const T&) {
  deps_.at(visited_).itile = deps_.at(reference_).otile;
  deps_.at(visited_).unclamped_itile = deps_.at(reference_).otile;
  *offset_ = 0;
}

void UpdateDependenciesVisitor::operator()(const ir::Upsampling& node) { ProcessUpsampling(node); }
void UpdateDependenciesVisitor::operator()(const ir::UpsamplingFp& node) {
  ProcessUpsampling(node);
}
void UpdateDependenciesVisitor::operator()(const ir::ActResidual&) { ResidualOffset(); }
void UpdateDependenciesVisitor::operator()(const ir::ActResidualBf16&) { ResidualOffset(); }
void UpdateDependenciesVisitor::operator()(const nop::EmptyVariant&) {
  LOG(FATAL) << "Called operator() on an Empty Variant.";
}

}  // namespace nyra::compile

// ---- Tile dependency computation ----

namespace nyra::compile {
namespace {

bool IsConstant(const ir::InternalNodeVariant& node) {
  return node.is<ir::FloatVecConstant>() || node.is<ir::Int32VecConstant>() ||
         node.is<ir::Int8VecConstant>();
}

bool IsResidualAddition(const ir::InternalNodeVariant& node) {
  return node.is<ir::ActResidual>() || node.is<ir::ActResidualBf16>();
}

// The ids of the two inputs of a residual addition.
std::pair<std::string, std::string> ResidualInputs(const ir::InternalNodeVariant& node) {
  if (const auto* add = node.get<ir::ActResidual>()) return {add->input0.id, add->input1.id};
  const auto* add = node.get<ir::ActResidualBf16>();
  CHECK(add != nullptr);
  return {add->input0.id, add->input1.id};
}

// The subgraph's OutputNode: the last node of the node order.
const ir::OutputNode& OutputNodeOf(const Relations& relations) {
  CHECK(!relations.op_ids.empty()) << "The graph has no nodes";
  const ir::OutputNode* output_node =
      relations.ops.at(relations.op_ids.back()).get<ir::OutputNode>();
  CHECK_NOTNULL(output_node);
  return *output_node;
}

// Calls `visit` with each tile of an H x W plane cut into tiles of th x tw, row by row;
// stops early and returns false as soon as `visit` does.
template <typename Visit>
bool ForEachTile(int32_t height, int32_t width, int32_t th, int32_t tw, Visit visit) {
  for (int64_t y = 0; y < height; y += th) {
    for (int64_t x = 0; x < width; x += tw) {
      const Tile tile(static_cast<int32_t>(x), static_cast<int32_t>(y),
                      static_cast<int32_t>(std::min<int64_t>(x + tw, width) - 1),
                      static_cast<int32_t>(std::min<int64_t>(y + th, height) - 1));
      if (!visit(tile)) return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// The forward pass's walk from one consumer of a fork, worked out once per graph: only the
// records it corrects change from tile to tile.
struct BranchWalk {
  const std::string* consumer = nullptr;
  // Whether the walk's nodes could all be looked up ahead; if not, the walk is made on the
  // tile as the pass describes it, so that it fails where and when that would.
  bool known = false;
  bool consumer_is_residual = false;
  const ir::InternalNodeVariant* consumer_node = nullptr;
  // The nodes corrected on the way, each against the one before it (the fork first).
  std::vector<const std::string*> corrected;
  std::vector<const ir::InternalNodeVariant*> corrected_nodes;
  const std::string* reference = nullptr;  // the last node corrected, else the fork
  const std::string* current = nullptr;    // where the walk stopped
  const ir::InternalNodeVariant* current_node = nullptr;
  bool current_is_residual = false;
  // Whether the walk stopped at a pooling or an activation of several readers, which is moved
  // onto the tile of the node before it all the same (its readers find their places in its
  // grown tile).
  bool corrects_current = false;
};

struct ForkWalks {
  const std::string* fork = nullptr;
  std::vector<BranchWalk> branches;
};

// Everything the forward pass reads of the graph, in node order.
struct ForwardPlan {
  std::vector<std::pair<const std::string*, std::pair<std::string, std::string>>> residuals;
  std::vector<ForkWalks> forks;
};

// A pooling, or a node that takes over its producer's tile (an activation), read by several
// nodes (a graph output among them): the walks stop before it, but it reads the buffer of the
// node before it, which holds the fork's tile, so it is moved onto that tile all the same.
bool IsMovedNodeOfSeveralReaders(const Relations& relations, const std::string& name,
                                 const ir::InternalNodeVariant& node) {
  if (!node.is<ir::MaxPool2d>() && !node.Visit(TakesReferenceTile{})) return false;
  if (IsResidualAddition(node)) return false;
  const auto consumers = relations.consumers.find(name);
  return consumers != relations.consumers.end() && consumers->second.size() > 1;
}

BranchWalk PlanBranch(const Relations& relations, const std::string& fork,
                      const std::string& consumer) {
  BranchWalk walk;
  walk.consumer = &consumer;
  const auto consumer_node = relations.ops.find(consumer);
  if (consumer_node == relations.ops.end()) return walk;
  walk.consumer_node = &consumer_node->second;
  walk.consumer_is_residual = IsResidualAddition(consumer_node->second);
  const std::string* reference = &fork;
  const std::string* current = &consumer;
  const ir::InternalNodeVariant* current_node = walk.consumer_node;
  while (!IsResidualAddition(*current_node)) {
    const auto next = relations.consumers.find(*current);
    if (next == relations.consumers.end()) return walk;
    if (next->second.size() != 1 || FeedsPooledConcatenation(relations, *current)) break;
    const auto next_node = relations.ops.find(next->second.front());
    if (next_node == relations.ops.end()) return walk;
    walk.corrected.push_back(current);
    walk.corrected_nodes.push_back(current_node);
    reference = current;
    current = &next->second.front();
    current_node = &next_node->second;
  }
  walk.reference = reference;
  walk.current = current;
  walk.current_node = current_node;
  walk.current_is_residual = IsResidualAddition(*current_node);
  walk.corrects_current = IsMovedNodeOfSeveralReaders(relations, *current, *current_node);
  walk.known = true;
  return walk;
}

ForwardPlan PlanForwardPass(const Relations& relations) {
  ForwardPlan plan;
  for (const std::string& name : relations.op_ids) {
    const ir::InternalNodeVariant& node = relations.ops.at(name);
    if (IsResidualAddition(node)) plan.residuals.emplace_back(&name, ResidualInputs(node));
  }
  for (const std::string& fork : relations.op_ids) {
    const auto consumers = relations.consumers.find(fork);
    if (consumers == relations.consumers.end() || consumers->second.size() < 2) continue;
    if (IsConstant(relations.ops.at(fork))) continue;
    ForkWalks walks;
    walks.fork = &fork;
    for (const std::string& consumer : consumers->second) {
      walks.branches.push_back(PlanBranch(relations, fork, consumer));
    }
    plan.forks.push_back(std::move(walks));
  }
  return plan;
}

// The walk from one consumer as the pass describes it, looking every node up on the way.
void WalkBranch(const Relations& relations, TileRecordMap& deps, const std::string& fork,
                const std::string& consumer, std::map<std::string, int32_t>& branches,
                std::string& residual) {
  int32_t k = 0;
  std::string reference = fork;
  std::string current = consumer;
  if (IsResidualAddition(relations.ops.at(consumer))) {
    relations.ops.at(consumer).Visit(
        UpdateDependenciesVisitor(relations, deps, &k, fork, consumer));
  }
  // Follow the branch through single-consumer nodes up to the residual addition.
  while (!IsResidualAddition(relations.ops.at(current))) {
    const auto& next = relations.consumers.at(current);
    if (next.size() != 1 || FeedsPooledConcatenation(relations, current)) break;
    relations.ops.at(current).Visit(
        UpdateDependenciesVisitor(relations, deps, &k, reference, current));
    reference = current;
    current = next.front();
  }
  if (IsMovedNodeOfSeveralReaders(relations, current, relations.ops.at(current)) &&
      deps.contains(current)) {
    int32_t unused = 0;
    relations.ops.at(current).Visit(
        UpdateDependenciesVisitor(relations, deps, &unused, reference, current));
  }
  // A branch that reaches the addition through nodes that only take over the fork's
  // tile (an activation of a duplicated node, say) holds that larger tile too: the
  // addition's tile lies inside it at the same place as inside the fork's.
  if (k == 0 && reference != fork && IsResidualAddition(relations.ops.at(current))) {
    relations.ops.at(current).Visit(
        UpdateDependenciesVisitor(relations, deps, &k, reference, current));
  }
  branches.insert_or_assign(reference, k);
  if (IsResidualAddition(relations.ops.at(current))) residual = current;
}

OffsetMap RunForwardPass(const ForwardPlan& plan, const Relations& relations, TileRecordMap& deps) {
  OffsetMap offsets;
  for (const auto& [name, inputs] : plan.residuals) {
    offsets[*name][inputs.first] = 0;
    offsets[*name][inputs.second] = 0;
  }
  for (const ForkWalks& walks : plan.forks) {
    const std::string& fork = *walks.fork;
    std::map<std::string, int32_t> branches;
    std::string residual;
    // A fork read by several residual additions (a skip added twice) gives each its own
    // branch offsets: one branch's offset must not stand for another addition's.
    std::vector<std::pair<std::string, std::pair<std::string, int32_t>>> reached;
    for (const BranchWalk& walk : walks.branches) {
      if (!deps.contains(*walk.consumer)) continue;
      if (!walk.known) {
        std::map<std::string, int32_t> branch;
        std::string branch_residual;
        WalkBranch(relations, deps, fork, *walk.consumer, branch, branch_residual);
        for (const auto& [input, offset] : branch) {
          branches.insert_or_assign(input, offset);
          if (!branch_residual.empty()) reached.push_back({branch_residual, {input, offset}});
        }
        if (!branch_residual.empty()) residual = branch_residual;
        continue;
      }
      int32_t k = 0;
      if (walk.consumer_is_residual) {
        walk.consumer_node->Visit(
            UpdateDependenciesVisitor(relations, deps, &k, fork, *walk.consumer));
      }
      for (std::size_t i = 0; i < walk.corrected.size(); ++i) {
        const std::string& reference = i == 0 ? fork : *walk.corrected[i - 1];
        walk.corrected_nodes[i]->Visit(
            UpdateDependenciesVisitor(relations, deps, &k, reference, *walk.corrected[i]));
      }
      if (k == 0 && *walk.reference != fork && walk.current_is_residual) {
        walk.current_node->Visit(
            UpdateDependenciesVisitor(relations, deps, &k, *walk.reference, *walk.current));
      }
      if (walk.corrects_current && deps.contains(*walk.current)) {
        // Its readers' offsets come from its own walks, as a fork of its own.
        int32_t unused = 0;
        walk.current_node->Visit(
            UpdateDependenciesVisitor(relations, deps, &unused, *walk.reference, *walk.current));
      }
      branches.insert_or_assign(*walk.reference, k);
      if (!walk.current_is_residual) continue;
      residual = *walk.current;
      reached.push_back({residual, {*walk.reference, k}});
    }
    if (residual.empty()) continue;
    for (const auto& [input, offset] : branches) offsets[residual].insert_or_assign(input, offset);
    for (const auto& [sum, branch] : reached)
      offsets[sum].insert_or_assign(branch.first, branch.second);
  }
  return offsets;
}

// What the records of one output's tiles are computed from, once per output: its path nodes
// in backward walk order, the forward pass's walks and the nodes the records are collected
// from, in node order.
struct TilingPlan {
  const std::string* output = nullptr;
  const ir::InternalNodeVariant* output_node = nullptr;
  std::vector<const ir::InternalNodeVariant*> backward;
  const ForwardPlan* forward = nullptr;
};

TilingPlan PlanTiling(const Relations& relations, const std::string& output,
                      const std::set<std::string>& path, const ForwardPlan& forward) {
  TilingPlan plan;
  plan.output_node = &relations.ops.at(output);
  // The index's own copy of the name: it lives as long as the records' graph.
  plan.output = &relations.ops.find(output)->first;
  for (auto name = relations.op_ids.rbegin(); name != relations.op_ids.rend(); ++name) {
    if (!path.contains(*name)) continue;
    plan.backward.push_back(&relations.ops.at(*name));
  }
  plan.forward = &forward;
  return plan;
}

// The records of one tile before they are collected: seeded with the tile, walked backwards
// over the path nodes and corrected forwards; `offsets` receives what the forward pass
// returns. Without `record_ops` the records leave `op` empty.
TileRecordMap TileRecords(const Relations& relations, const TilingPlan& plan, const Tile& tile,
                          bool record_ops, OffsetMap& offsets) {
  Dependencies seed;
  if (record_ops) seed.op = *plan.output_node;
  seed.itile = tile;
  seed.otile = tile;
  seed.unclamped_itile = tile;
  TileRecordMap seeded;
  seeded.emplace(*plan.output, std::move(seed));

  // Consumers come after their producers in the node order, so walking it backwards reaches
  // every node after all of its consumers.
  if (!record_ops) {
    MeasuringVisitor visitor{seeded, relations};
    for (const ir::InternalNodeVariant* node : plan.backward) node->Visit(visitor);
    offsets = RunForwardPass(*plan.forward, relations, seeded);
    return seeded;
  }
  DepVisitor visitor(std::move(seeded), relations);
  for (const ir::InternalNodeVariant* node : plan.backward) node->Visit(visitor);
  offsets = RunForwardPass(*plan.forward, relations, visitor.deps);
  return std::move(visitor.deps);
}

// The records of the nodes the tile needs, in node order, as CalculateTileDependency
// returns them.
std::vector<Dependencies> CollectRecords(const Relations& relations, TileRecordMap& deps,
                                         const OffsetMap& offsets, bool inputs_only) {
  std::vector<Dependencies> result;
  for (const std::string& name : relations.op_ids) {
    const ir::InternalNodeVariant& node = relations.ops.at(name);
    if (node.is<ir::OutputNode>()) continue;
    const auto record = deps.find(name);
    if (record == deps.end()) continue;
    if (inputs_only && !node.is<ir::Var>()) continue;
    if (const auto offset = offsets.find(name); offset != offsets.end()) {
      record->second.input_offsets = offset->second;
    }
    result.push_back(record->second);
  }
  return result;
}

}  // namespace

DependencyMap GetDependencies(const Relations& relations, const TileSizeMap& tile_sizes,
                              bool inputs_only) {
  std::map<std::string, ir::Shape> outputs;
  for (const ir::Tensor& tensor : OutputNodeOf(relations).outputs) {
    outputs.insert_or_assign(tensor.id, tensor.shape);
  }
  const ForwardPlan forward = PlanForwardPass(relations);
  DependencyMap result;
  for (const auto& output : outputs) {
    // Plain references: clang 14 cannot capture structured bindings in the lambda below.
    const std::string& id = output.first;
    const ir::Shape& shape = output.second;
    if (shape.rank <= 2) LOG(FATAL) << "Unsupported rank " << shape.rank;
    std::set<std::string> path;
    std::set<std::string> visited;
    GetPathNodes(id, relations, path, visited);
    const auto [th, tw] = tile_sizes.at(id);
    const TilingPlan plan = PlanTiling(relations, id, path, forward);
    ForEachTile(shape.DimOf('H'), shape.DimOf('W'), th, tw, [&](const Tile& tile) {
      OffsetMap offsets;
      TileRecordMap deps = TileRecords(relations, plan, tile, true, offsets);
      result[id].insert_or_assign(tile, CollectRecords(relations, deps, offsets, inputs_only));
      return true;
    });
  }
  return result;
}

void GetPathNodes(const std::string& name, const Relations& relations, std::set<std::string>& path,
                  std::set<std::string>& visited) {
  if (!visited.insert(name).second) return;
  for (const std::string& input : relations.arguments.at(name)) {
    if (IsConstant(relations.ops.at(input))) continue;
    GetPathNodes(input, relations, path, visited);
  }
  path.insert(name);
}

std::vector<Dependencies> CalculateTileDependency(const Relations& relations,
                                                  const std::string& output,
                                                  const std::set<std::string>& path,
                                                  const Tile& tile, bool inputs_only) {
  const ForwardPlan forward = PlanForwardPass(relations);
  const TilingPlan plan = PlanTiling(relations, output, path, forward);
  OffsetMap offsets;
  TileRecordMap deps = TileRecords(relations, plan, tile, true, offsets);
  return CollectRecords(relations, deps, offsets, inputs_only);
}

OffsetMap DependencyForwardPass(const Relations& relations, TileRecordMap& deps) {
  return RunForwardPass(PlanForwardPass(relations), relations, deps);
}

// ---- Tile size selection and the validity check ----

namespace {

int32_t TileLimit(const char* name, int config_value, int32_t arch_value) {
  if (config_value < 1) {
    FailCheck<std::invalid_argument>(std::string(name) + " >= 1",
                                     std::string("Tile limit ") + name +
                                         " of the compiler configuration is " +
                                         std::to_string(config_value));
  }
  if (arch_value < 1) {
    FailCheck<std::invalid_argument>(std::string(name) + " >= 1",
                                     std::string("Tile limit ") + name +
                                         " of the architecture is " + std::to_string(arch_value));
  }
  return std::min<int32_t>(config_value, arch_value);
}

}  // namespace

namespace {

// The pixels one data memory buffer holds: a bank of the data memory, which no buffer spans.
int32_t DataBankArea(const Arch& arch) { return arch.data_mem_size / arch.data_mem_banks; }

}  // namespace

TileLimits GetTileLimits(const Arch& arch, const CCfg& config) {
  TileLimits limits{};
  limits.height = TileLimit("max_tile_height", config.max_tile_height, arch.max_tile_height);
  limits.width = TileLimit("max_tile_width", config.max_tile_width, arch.max_tile_width);
  if (arch.data_mem_banks < 1) {
    FailCheck<std::invalid_argument>(
        "data_mem_banks >= 1",
        "The tile area limit needs data memory banks, but the architecture's data_mem_banks is " +
            std::to_string(arch.data_mem_banks));
  }
  const int32_t data_bank = DataBankArea(arch);
  limits.area = data_bank;
  const bool small_acc_mem = config.use_small_acc_mem;
  // With a separate accumulator tile limit the accumulator is cut into sub-tiles, so only the
  // data bank bounds the tile.
  const bool acc_bounds_tile =
      !small_acc_mem || (int{config.max_tile_height} == int{config.max_acc_tile_height} &&
                         int{config.max_tile_width} == int{config.max_acc_tile_width});
  if (acc_bounds_tile) {
    if (arch.acc_mem_banks_per_act < 1) {
      FailCheck<std::invalid_argument>(
          "acc_mem_banks_per_act >= 1",
          "The tile area limit needs accumulator memory banks, but the architecture's "
          "acc_mem_banks_per_act is " +
              std::to_string(arch.acc_mem_banks_per_act));
    }
    limits.area = std::min(data_bank, arch.acc_mem_size_per_act / arch.acc_mem_banks_per_act);
  }
  return limits;
}

namespace {

// The most input rows (or columns) one output pixel reads along an axis of `in` inputs and
// `out` outputs: its window of `kernel` taps `dilation` apart, `stride` apart from pixel to
// pixel, clipped to the input where the padding `before` lies outside it.
int64_t WidestWindow(int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t dilation,
                     int64_t before) {
  int64_t widest = 0;
  for (int64_t o = 0; o < out; ++o) {
    const int64_t first = std::max<int64_t>(o * stride - before, 0);
    const int64_t last = std::min<int64_t>(o * stride - before + (kernel - 1) * dilation, in - 1);
    widest = std::max(widest, last - first + 1);
  }
  return widest;
}

}  // namespace

void RefuseWindowPastTileLimits(const std::string& id, const ir::Shape& in, const ir::Shape& out,
                                int64_t kh, int64_t kw, const ir::Strides& strides,
                                const ir::Dilations& dilations, const ir::Padding& padding,
                                const TileLimits& limits) {
  if (in.rank != 4 || out.rank != 4) return;
  const int64_t h = WidestWindow(in.at(2), out.at(2), kh, std::max(strides.h, 1),
                                 std::max(dilations.h, 1), padding.t);
  const int64_t w = WidestWindow(in.at(3), out.at(3), kw, std::max(strides.w, 1),
                                 std::max(dilations.w, 1), padding.l);
  if (h <= limits.height && w <= limits.width && h * w <= limits.area) return;
  throw std::invalid_argument(
      "Cannot satisfy tile constraints: node '" + id + "' reads an input window of " +
      std::to_string(h) + " x " + std::to_string(w) +
      " for one output pixel, which no tile holds (tile height " + std::to_string(limits.height) +
      ", width " + std::to_string(limits.width) + " and area " + std::to_string(limits.area) +
      " at most, of the compiler configuration and the architecture)");
}

namespace {

constexpr int32_t kKernelRowMaxPad = 15;

}  // namespace

bool ReadsByKernelRows(const ir::QuantizedConv2d& node, const TileLimits& limits,
                       const Arch& arch) {
  const ir::Shape& in = node.input.shape;
  const ir::Shape& out = node.output.shape;
  if (node.groups != 1 || node.weight.shape.rank != 4 || in.rank != 4 || out.rank != 4) {
    return false;
  }
  if (arch.has_axo2 || arch.channels < 1 || in.at(1) < arch.channels) return false;
  // With 16 rows or columns of padding or more the Simulator's rows do not add up to the
  // interpreter's sums; such a convolution stays refused.
  const ir::Padding& pad = node.padding;
  if (std::max({pad.t, pad.b, pad.l, pad.r}) > kKernelRowMaxPad) return false;
  const int64_t h =
      WidestWindow(in.at(2), out.at(2), node.weight.shape.at(2), std::max(node.strides.h, 1),
                   std::max(node.dilations.h, 1), node.padding.t);
  const int64_t w =
      WidestWindow(in.at(3), out.at(3), node.weight.shape.at(3), std::max(node.strides.w, 1),
                   std::max(node.dilations.w, 1), node.padding.l);
  const bool whole_fits = h <= limits.height && w <= limits.width && h * w <= limits.area;
  return !whole_fits && w <= limits.width && w <= limits.area;
}

bool ReadsItsInputByKernelRows(const Relations& relations, const std::string& conv,
                               const TileLimits& limits, const Arch& arch) {
  const auto node = relations.ops.find(conv);
  if (node == relations.ops.end()) return false;
  const auto* c = node->second.get<ir::QuantizedConv2d>();
  if (c == nullptr || !ReadsByKernelRows(*c, limits, arch)) return false;
  const auto input = relations.ops.find(c->input.id);
  if (input == relations.ops.end() || !input->second.is<ir::Var>()) return false;
  // An input of fewer channels than Arch.channels (a one-channel pool's, padded to a whole
  // group) has its weights laid out by the small-channel plan, whose sub-kernels merge kernel
  // rows: no block holds the positions of one kernel row.
  if (small_ch::IsSmallChannelsNode(relations, arch, c->input.id)) return false;
  const auto consumers = relations.consumers.find(c->input.id);
  return consumers != relations.consumers.end() && consumers->second.size() == 1;
}

std::map<std::string, std::string> KernelRowReaders(const Relations& relations,
                                                    const TileLimits& limits, const Arch& arch) {
  std::map<std::string, std::string> readers;
  for (const auto& [name, node] : relations.ops) {
    if (!ReadsItsInputByKernelRows(relations, name, limits, arch)) continue;
    readers.emplace(name, node.get<ir::QuantizedConv2d>()->input.id);
  }
  return readers;
}

namespace {

// The pixels of `tile`.
int64_t PixelCount(const Tile& tile) {
  return (int64_t{tile.end_y} - tile.start_y + 1) * (int64_t{tile.end_x} - tile.start_x + 1);
}

bool Fits(const Tile& tile, const TileLimits& limits) {
  const int64_t height = int64_t{tile.end_y} - tile.start_y + 1;
  const int64_t width = int64_t{tile.end_x} - tile.start_x + 1;
  return height <= limits.height && width <= limits.width && PixelCount(tile) <= limits.area;
}

// One row or column off the larger side; on a tie `shrink_width` chooses and then flips.
void Shrink(std::pair<int32_t, int32_t>& size, bool& shrink_width) {
  auto& [height, width] = size;
  if (width > height) {
    --width;
  } else if (height > width) {
    --height;
  } else if (shrink_width) {
    width = std::max(width - 1, 1);
  } else {
    height = std::max(height - 1, 1);
  }
  shrink_width = !shrink_width;
}

// One subgraph output as the tile size search measures it.
struct MeasuredOutput {
  std::string id;
  int32_t height = 0;
  int32_t width = 0;
  TilingPlan plan;
  // Whether every tile fits, by tile size cut to the output's extent: a tile taller or wider
  // than the output makes the same tiles as one of the output's height or width, so the
  // search measures each distinct cut once however far above the extent it starts.
  std::map<std::pair<int32_t, int32_t>, bool> fits;
};

// The outputs of the subgraph in id order (a repeated id keeps its last shape), with what the
// dependency computation checks of each before its first tile.
std::vector<MeasuredOutput> MeasuredOutputs(const Relations& relations,
                                            const ForwardPlan& forward) {
  std::map<std::string, ir::Shape> shapes;
  for (const ir::Tensor& tensor : OutputNodeOf(relations).outputs) {
    shapes.insert_or_assign(tensor.id, tensor.shape);
  }
  std::vector<MeasuredOutput> outputs;
  for (const auto& [id, shape] : shapes) {
    if (shape.rank <= 2) LOG(FATAL) << "Unsupported rank " << shape.rank;
    std::set<std::string> path;
    std::set<std::string> visited;
    GetPathNodes(id, relations, path, visited);
    MeasuredOutput output;
    output.id = id;
    output.height = shape.DimOf('H');
    output.width = shape.DimOf('W');
    outputs.push_back(std::move(output));
    outputs.back().plan = PlanTiling(relations, outputs.back().id, path, forward);
  }
  return outputs;
}

bool FitsOneBank(const Tile& tile, int32_t bank_area) { return PixelCount(tile) <= bank_area; }

// Whether every record of one tile fits the limits; with `inputs_only`, every record of a
// subgraph input. The records are made without their nodes: only the tiles are measured.
// Without `inputs_only`, every output tile must also fit one bank of `output_area` pixels: it
// is the data buffer the node writes. An upsampling or a transposed convolution writes more
// pixels than it reads, and where it is a subgraph output no consumer's input tile measures
// what it writes.
bool TileFits(const Relations& relations, const TilingPlan& plan, const Tile& tile,
              bool inputs_only, const TileLimits& limits, int32_t output_area,
              const std::map<std::string, std::string>& row_readers) {
  OffsetMap offsets;
  const TileRecordMap records = TileRecords(relations, plan, tile, false, offsets);
  std::map<std::string, Tile> row_tiles;
  for (const auto& [conv, input] : row_readers) {
    const auto record = records.find(conv);
    if (record == records.end()) continue;
    // One kernel row reads as many input rows as the output tile strides over.
    const Tile& itile = record->second.itile;
    const Tile& otile = record->second.otile;
    const int32_t stride =
        std::max(relations.ops.at(conv).get<ir::QuantizedConv2d>()->strides.h, 1);
    const int32_t rows =
        std::min(itile.end_y - itile.start_y + 1, (otile.end_y - otile.start_y) * stride + 1);
    const Tile row(itile.start_x, itile.start_y, itile.end_x, itile.start_y + rows - 1);
    row_tiles.emplace(conv, row);
    row_tiles.emplace(input, row);
  }
  for (const auto& [name, record] : records) {
    const ir::InternalNodeVariant& node = relations.ops.at(name);
    if (node.is<ir::OutputNode>() || (inputs_only && !node.is<ir::Var>())) continue;
    const auto row = row_tiles.find(name);
    if (!Fits(row == row_tiles.end() ? record.itile : row->second, limits)) return false;
    // An input's output tile is the input tile measured above (or the rows a kernel-row
    // reader loads of it at a time).
    if (!inputs_only && !node.is<ir::Var>() && !FitsOneBank(record.otile, output_area)) {
      return false;
    }
  }
  return true;
}

// Whether every tile of `output` at th x tw fits, visiting the tiles in the dependency map's
// order (column by column) and stopping at the first that does not.
bool EveryTileFits(const Relations& relations, const MeasuredOutput& output, int32_t th, int32_t tw,
                   const TileLimits& limits, int32_t output_area,
                   const std::map<std::string, std::string>& row_readers) {
  for (int64_t x = 0; x < output.width; x += tw) {
    for (int64_t y = 0; y < output.height; y += th) {
      const Tile tile(static_cast<int32_t>(x), static_cast<int32_t>(y),
                      static_cast<int32_t>(std::min<int64_t>(x + tw, output.width) - 1),
                      static_cast<int32_t>(std::min<int64_t>(y + th, output.height) - 1));
      if (!TileFits(relations, output.plan, tile, false, limits, output_area, row_readers)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Each iteration measures what the dependency map of the current sizes would hold, output by
// output in id order and tile by tile in map order, and stops at the first record that does
// not fit: the outputs after it are too big without being measured, and the flags come out as
// from the whole map.
std::optional<TileSizeMap> GetTileSize(const Relations& relations, const Arch& arch,
                                       const CCfg& config) {
  const TileLimits limits = GetTileLimits(arch, config);
  const int32_t output_area = DataBankArea(arch);
  const std::map<std::string, std::string> row_readers = KernelRowReaders(relations, limits, arch);
  TileSizeMap sizes;
  for (const ir::Tensor& tensor : OutputNodeOf(relations).outputs) {
    sizes.insert_or_assign(tensor.id, std::pair{limits.height, limits.width});
  }
  const ForwardPlan forward = PlanForwardPass(relations);
  std::vector<MeasuredOutput> outputs = MeasuredOutputs(relations, forward);
  std::map<std::string, bool> too_big;
  bool shrink_width = true;
  while (true) {
    // Once one output is too big, every output after it in id order shrinks too. An output
    // without tiles has no entry in the map, so it gets no flag.
    bool any_tiles = false;
    bool any_too_big = false;
    for (MeasuredOutput& output : outputs) {
      const auto [th, tw] = sizes.at(output.id);
      if (output.height <= 0 || output.width <= 0) continue;
      any_tiles = true;
      if (!any_too_big) {
        const std::pair cut{std::min(th, output.height), std::min(tw, output.width)};
        auto known = output.fits.find(cut);
        if (known == output.fits.end()) {
          known = output.fits
                      .emplace(cut, EveryTileFits(relations, output, cut.first, cut.second, limits,
                                                  output_area, row_readers))
                      .first;
        }
        any_too_big = !known->second;
      }
      too_big[output.id] = any_too_big;
    }
    if (!any_tiles) return sizes;
    for (const auto& [output, flagged] : too_big) {
      auto& size = sizes.at(output);
      // A size shrunk to 1x1 is measured before the search gives up.
      if (size.first == 1 && size.second == 1 && flagged) return std::nullopt;
      if (flagged) Shrink(size, shrink_width);
    }
    if (!any_too_big) return sizes;
  }
}

bool IsValidRelations(const Relations& relations, const Arch& arch, const CCfg& config) {
  const TileLimits limits = GetTileLimits(arch, config);
  const std::map<std::string, std::string> row_readers = KernelRowReaders(relations, limits, arch);
  const ForwardPlan forward = PlanForwardPass(relations);
  for (const ir::Tensor& tensor : OutputNodeOf(relations).outputs) {
    if (tensor.shape.rank <= 3) continue;
    std::set<std::string> path;
    std::set<std::string> visited;
    GetPathNodes(tensor.id, relations, path, visited);
    const int32_t height = tensor.shape.at(2);
    const int32_t width = tensor.shape.at(3);
    const TilingPlan plan = PlanTiling(relations, tensor.id, path, forward);
    int32_t th = limits.height;
    int32_t tw = limits.width;
    // Halve the tile until every input window of every tile fits.
    while (!ForEachTile(height, width, th, tw, [&](const Tile& tile) {
      return TileFits(relations, plan, tile, true, limits, 0, row_readers);
    })) {
      if (th == 1 && tw == 1) return false;
      th = std::max(th / 2, 1);
      tw = std::max(tw / 2, 1);
    }
  }
  return true;
}

}  // namespace nyra::compile
