#include "virtual/mm_data_deps.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <numeric>
#include <sstream>
#include <tuple>
#include <type_traits>
#include <utility>

#include "config/arch.h"

namespace nyra::compile::mm {

std::ostream& operator<<(std::ostream& os, const Position& position) {
  return os << "(" << position.y << "," << position.x << ")";
}

std::ostream& operator<<(std::ostream& os, const MMTile& tile) {
  return os << "{" << tile.position << "->" << tile.height << "x" << tile.width << "|B"
            << tile.batch_start << "-" << tile.batch_start + tile.batch_count << "}";
}

bool operator==(const MMTile& a, const MMTile& b) {
  return a.batch_start == b.batch_start && a.batch_count == b.batch_count &&
         a.position.x == b.position.x && a.position.y == b.position.y && a.height == b.height &&
         a.width == b.width;
}

bool operator<(const MMTile& a, const MMTile& b) {
  return std::tie(a.batch_start, a.batch_count, a.position.x, a.position.y, a.height, a.width) <
         std::tie(b.batch_start, b.batch_count, b.position.x, b.position.y, b.height, b.width);
}

std::vector<InternalTile> RunInternalTiling(int batch, int height, int width, int block_width,
                                            int max_words, int min_blocks) {
  std::vector<InternalTile> tiles;
  if (batch < 1) return tiles;
  const int blocks = CeilDiv(width, block_width);
  int r = 0, c = 0, b = 0;
  int strip_blocks = 0;   // word count of the current strip, fixed by its first tile
  int group_batches = 0;  // batch count of the current group, fixed by its first tile
  while (b < batch) {
    const bool fixed_w = r > 0;
    const bool fixed_n = r > 0 || c > 0;
    int h = height - r;
    int w = fixed_w ? strip_blocks : blocks - c;
    int n = fixed_n ? group_batches : batch - b;
    if (h * w * n > max_words && !fixed_n) {
      while (n > 1 && h * w * n > max_words) --n;
    }
    if (h * w * n > max_words) {
      while (h > 0 && h * w * n > max_words) {
        if (!fixed_w && w > min_blocks) {
          --w;
        } else {
          --h;
        }
      }
      CHECK(h > 0) << "Invalid tiling calculated for " << batch << " " << height << " " << width;
    }
    CHECK(h > 0 && w > 0 && n > 0) << "Invalid tiling: h=" << h << " w=" << w << " n=" << n;
    InternalTile tile;
    tile.block_width = static_cast<uint64_t>(block_width);
    tile.start_pos = Position{static_cast<uint64_t>(block_width * c), static_cast<uint64_t>(r)};
    tile.width = static_cast<uint64_t>(block_width * (c + w) > width ? width - block_width * c
                                                                     : block_width * w);
    tile.height = static_cast<uint64_t>(h);
    tile.batch_start = static_cast<uint64_t>(b);
    tile.batch_count = static_cast<uint64_t>(n);
    tiles.push_back(tile);
    strip_blocks = w;
    group_batches = n;
    r += h;
    if (r >= height) {
      r = 0;
      c += w;
      if (c >= blocks) {
        c = 0;
        b += n;
      }
    }
  }
  return tiles;
}

std::vector<InternalTile> RetileOnOverlap(const std::vector<InternalTile>& tiles,
                                          const std::vector<InternalTile>& reference) {
  std::vector<InternalTile> result;
  for (const auto& tile : tiles) {
    // Cut at the leftmost boundary, then the piece right of it again: a tile over several of the
    // reference's strips would otherwise keep straddling the later ones, and a product pairs
    // only nested blocks.
    InternalTile t = tile;
    for (;;) {
      const int t_x = static_cast<int>(t.start_pos.x);
      const int t_end = static_cast<int>(t.start_pos.x + t.width);
      int cut = -1;
      // The reference's first row band holds each of its column strips once; the rows of the
      // two operands of a product have nothing to do with each other, so a tile of any row
      // band (a weight matrix of more than one bank of rows) is cut at those strips.
      for (const auto& s : reference) {
        if (s.start_pos.y != 0) continue;
        const int s_x = static_cast<int>(s.start_pos.x);
        const int s_end = static_cast<int>(s.start_pos.x + s.width);
        int at = -1;
        if (t_x < s_end && s_end < t_end) {
          at = s_end;
        } else if (t_x < s_x && s_x < t_end && t_end < s_end) {
          at = s_x;
        }
        if (at >= 0 && (cut < 0 || at < cut)) cut = at;
      }
      if (cut < 0) break;
      InternalTile first = t;
      first.width = static_cast<uint64_t>(cut - t_x);
      result.push_back(first);
      t.start_pos.x = static_cast<uint64_t>(cut);
      t.width = static_cast<uint64_t>(t_end - cut);
    }
    result.push_back(t);
  }
  return result;
}

std::vector<InternalTile> CutAtBoundaries(const std::vector<InternalTile>& tiles,
                                          const std::vector<InternalTile>& reference,
                                          bool columns) {
  std::vector<InternalTile> result;
  for (const auto& t : tiles) {
    const uint64_t t_x = t.start_pos.x;
    const uint64_t t_end = t.start_pos.x + t.width;
    const uint64_t t_b = t.batch_start;
    const uint64_t t_b_end = t.batch_start + t.batch_count;
    std::set<uint64_t> xs = {t_x, t_end};
    std::set<uint64_t> bs = {t_b, t_b_end};
    for (const auto& r : reference) {
      const uint64_t r_x = r.start_pos.x;
      const uint64_t r_end = r.start_pos.x + r.width;
      const uint64_t r_b = r.batch_start;
      const uint64_t r_b_end = r.batch_start + r.batch_count;
      if (r_b >= t_b_end || r_b_end <= t_b) continue;
      if (columns) {
        if (r_x >= t_end || r_end <= t_x) continue;
        for (const uint64_t x : {r_x, r_end}) {
          if (x > t_x && x < t_end) xs.insert(x);
        }
      }
      for (const uint64_t b : {r_b, r_b_end}) {
        if (b > t_b && b < t_b_end) bs.insert(b);
      }
    }
    for (auto b = bs.begin(); std::next(b) != bs.end(); ++b) {
      for (auto x = xs.begin(); std::next(x) != xs.end(); ++x) {
        InternalTile piece = t;
        piece.start_pos.x = *x;
        piece.width = *std::next(x) - *x;
        piece.batch_start = *b;
        piece.batch_count = *std::next(b) - *b;
        result.push_back(piece);
      }
    }
  }
  return result;
}

std::set<int> TilingXPos(const std::vector<InternalTile>& tiles) {
  std::set<int> xs;
  for (const auto& t : tiles) xs.insert(static_cast<int>(t.start_pos.x));
  return xs;
}

std::vector<InternalTile> DmemTiling(const ir::Shape& shape, int block_width, int data_bank_size) {
  if (shape.layout == ir::layout::x) {
    return {InternalTile{1, Position{0, 0}, 1, 1, 0, 1}};
  }
  const auto [n, h, w] = shape.UnpackAs<3>(ir::layout::NHW);
  return RunInternalTiling(n, h, w, block_width, data_bank_size, 2);
}

namespace {

MMTile ToMMTile(const InternalTile& t) {
  return MMTile(t.start_pos, t.height, t.width, t.batch_start, t.batch_count);
}

bool Nested(const InternalTile& a, const InternalTile& b) {
  const uint64_t a_end = a.batch_start + a.batch_count;
  const uint64_t b_end = b.batch_start + b.batch_count;
  return (a.batch_start <= b.batch_start && b_end <= a_end) ||
         (b.batch_start <= a.batch_start && a_end <= b_end);
}

// Whether the two tiles hold a row in common: a block of other rows (an accumulator band of
// a product whose rows a data-memory tile cuts in two) adds nothing to a tile.
bool SharesRows(const InternalTile& a, const InternalTile& b) {
  return a.start_pos.y < b.start_pos.y + b.height && b.start_pos.y < a.start_pos.y + a.height;
}

bool IsBroadcastConstant(const Relations& relations, const std::string& id) {
  const auto* constant = relations.ops.at(id).get<ir::FloatVecConstant>();
  if (constant == nullptr) return false;
  const ir::Shape& shape = constant->output.shape;
  return shape.DimOf('N', 1) == 1;
}

bool IsConstant(const Relations& relations, const std::string& id) {
  const auto& op = relations.ops.at(id);
  return op.is<ir::FloatVecConstant>() || op.is<ir::Int8VecConstant>();
}

template <typename T>
MMTileDependency Start(const T& node, const InternalTile& t) {
  ir::InternalNodeVariant op;
  if constexpr (std::is_same_v<T, ir::FloatVecConstant> || std::is_same_v<T, ir::Int8VecConstant>) {
    // A constant's tiles are loaded from its place in the parameters, never from its values:
    // a copy of them in each of its tiles' dependencies made gigabytes of a W x W LayerNorm
    // matrix (3072 features: 96 tiles of 9.4 million values each).
    T without_values;
    without_values.output = node.output;
    op = std::move(without_values);
  } else {
    op = node;
  }
  return MMTileDependency{std::move(op), ToMMTile(t), {}};
}

// The inputs of an element-wise node that its visitor reads tile by tile: each input tile must
// lie within one output tile, or the columns it computes beyond that tile are lost. A cast
// passes its input's tiles on as its own, so they must agree with its tiles.
std::vector<ir::Tensor> ElementwiseInputs(const ir::InternalNodeVariant& op) {
  if (const auto* n = op.get<ir::ConvertType>()) return {n->input};
  if (const auto* n = op.get<ir::Cast>()) return {n->input};
  if (const auto* n = op.get<ir::ActInternal>()) {
    if (n->has_residual) return {n->input, n->residual};
    return {n->input};
  }
  return {};
}

// Producers whose output tiles can be narrowed freely: each tile is loaded or computed on its own
// (a cast passes on its input's tiles, which are cut alike).
bool IsCuttable(const ir::InternalNodeVariant& op) {
  return op.is<ir::Var>() || op.is<ir::FloatVecConstant>() || op.is<ir::Int8VecConstant>() ||
         op.is<ir::MatMul>() || op.is<ir::ActInternal>() || op.is<ir::ConvertType>() ||
         op.is<ir::Cast>();
}

bool SameShape(const ir::Shape& a, const ir::Shape& b) {
  return a.shape == b.shape && a.layout == b.layout;
}

// The input batches that output batch n of tile t gathers through an inverting layout conversion
// of `groups` column groups of `width` columns: [groups x n + first group, groups x n + end group).
std::pair<uint64_t, uint64_t> InvertedGroupRange(const InternalTile& t, uint64_t n, uint64_t groups,
                                                 uint64_t width) {
  return {groups * n + t.start_pos.x / width, groups * n + (t.start_pos.x + t.width) / width};
}

// One reference tile per output batch of every tile of an inverting conversion, spanning the
// input batches that output batch gathers.
std::vector<InternalTile> InvertedGroupRanges(const ir::ConvertMatMulLayout& convert,
                                              const std::vector<InternalTile>& out_tiles) {
  const uint64_t groups = static_cast<uint64_t>(convert.num_columns);
  const uint64_t width = static_cast<uint64_t>(convert.width);
  std::vector<InternalTile> ranges;
  if (groups == 0 || width == 0) return ranges;
  for (const InternalTile& t : out_tiles) {
    for (uint64_t n = t.batch_start; n < t.batch_start + t.batch_count; ++n) {
      const auto [lo, hi] = InvertedGroupRange(t, n, groups, width);
      if (hi <= lo) continue;
      InternalTile range = t;
      range.batch_start = lo;
      range.batch_count = hi - lo;
      ranges.push_back(range);
    }
  }
  return ranges;
}

// The output batches of a conversion of column groups into batches that each input tile gives:
// input batch b, group g is output batch b x num_columns + g.
std::vector<InternalTile> ConvertedBatchRanges(const ir::ConvertMatMulLayout& convert,
                                               const std::vector<InternalTile>& in_tiles) {
  const uint64_t groups = static_cast<uint64_t>(convert.num_columns);
  const uint64_t width = static_cast<uint64_t>(convert.width);
  std::vector<InternalTile> ranges;
  if (groups == 0 || width == 0) return ranges;
  for (const InternalTile& t : in_tiles) {
    InternalTile range = t;
    range.batch_start = t.batch_start * groups + t.start_pos.x / width;
    range.batch_count = t.batch_count * (t.width / width);
    if (range.batch_count == 0) continue;
    ranges.push_back(range);
  }
  return ranges;
}

// The tiles cut at the ends of the row bands of the reference tiles of their batches.
std::vector<InternalTile> CutAtRowBands(const std::vector<InternalTile>& tiles,
                                        const std::vector<InternalTile>& reference) {
  std::vector<InternalTile> result;
  for (const InternalTile& t : tiles) {
    const uint64_t t_y = t.start_pos.y;
    const uint64_t t_end = t.start_pos.y + t.height;
    std::set<uint64_t> ys = {t_y, t_end};
    for (const InternalTile& r : reference) {
      if (r.batch_start >= t.batch_start + t.batch_count ||
          r.batch_start + r.batch_count <= t.batch_start) {
        continue;
      }
      for (const uint64_t y : {r.start_pos.y, r.start_pos.y + r.height}) {
        if (y > t_y && y < t_end) ys.insert(y);
      }
    }
    for (auto y = ys.begin(); std::next(y) != ys.end(); ++y) {
      InternalTile piece = t;
      piece.start_pos.y = *y;
      piece.height = *std::next(y) - *y;
      result.push_back(piece);
    }
  }
  return result;
}

// One reference tile per batch of every tile over several batches that `cut` (the same tiles
// cut at another tiling's columns) splits; empty when there is none.
std::vector<InternalTile> SingleBatchesWhereCut(const std::vector<InternalTile>& tiles,
                                                const std::vector<InternalTile>& cut) {
  std::vector<InternalTile> single;
  for (const InternalTile& t : tiles) {
    if (t.batch_count < 2) continue;
    const auto pieces = std::count_if(cut.begin(), cut.end(), [&](const InternalTile& p) {
      return p.batch_start == t.batch_start && p.start_pos.y == t.start_pos.y &&
             p.start_pos.x >= t.start_pos.x && p.start_pos.x < t.start_pos.x + t.width;
    });
    if (pieces < 2) continue;
    for (uint64_t b = t.batch_start; b < t.batch_start + t.batch_count; ++b) {
      InternalTile one = t;
      one.batch_start = b;
      one.batch_count = 1;
      single.push_back(one);
    }
  }
  return single;
}

// The tiles' column ranges over every batch: a reference that cuts columns only.
std::vector<InternalTile> ColumnCuts(const std::vector<InternalTile>& tiles) {
  std::vector<InternalTile> columns = tiles;
  for (InternalTile& t : columns) {
    t.batch_start = 0;
    t.batch_count = std::numeric_limits<uint32_t>::max();
  }
  return columns;
}

// Data-memory and accumulator tilings of one shape need not agree: a product tile can cross
// the cut between two activation tiles and would then lie within neither, and a product tile
// can span the batches of several tiles of its input, which one matrix multiply cannot read.
// Every input tile of an element-wise node that crosses one of the node's cuts is cut there
// (its producer computes the pieces one by one), and every product tile is cut at the batch
// cuts of its batched operands. A cut element-wise node can in turn need its own inputs cut,
// so this repeats until nothing changes. An inverting layout conversion joins, for each batch
// of an output tile, the input tiles within that batch's range of input batches, so its input
// is cut at the ends of those ranges: a tile over the batches of two sequences would otherwise
// lie within none. Tiles only get narrower, so each still fits its bank.
// Broadcast inputs and inputs of another shape (or batch count) are left as they are.
void CutAlongConsumers(const Relations& relations, uint64_t acc_word,
                       std::map<std::string, std::vector<InternalTile>>& tiling) {
  const auto cut = [&](const std::string& id, const std::vector<InternalTile>& reference,
                       bool columns) {
    std::vector<InternalTile> pieces = CutAtBoundaries(tiling.at(id), reference, columns);
    if (pieces.size() == tiling.at(id).size()) return false;
    tiling[id] = std::move(pieces);
    return true;
  };
  bool changed = true;
  while (changed) {
    changed = false;
    for (const auto& entry : relations.ops) {
      if (const auto* mm = entry.second.get<ir::MatMul>()) {
        for (const ir::Tensor& operand : {mm->input, mm->data}) {
          if (operand.shape.DimOf('N', 1) != mm->output.shape.DimOf('N', 1)) continue;
          if (IsBroadcastConstant(relations, operand.id)) continue;
          // A copy: the operand's tiling is read while the product's is replaced.
          const std::vector<InternalTile> reference = tiling.at(operand.id);
          changed = cut(entry.first, reference, false) || changed;
        }
        // A product tile reads its rows from one row band of its input: where the input comes in
        // bands (whole heads of more tokens than a bank holds), the product's rows are cut at them.
        if (mm->input.shape.DimOf('N', 1) == mm->output.shape.DimOf('N', 1) &&
            !IsBroadcastConstant(relations, mm->input.id)) {
          std::vector<InternalTile> rows =
              CutAtRowBands(tiling.at(entry.first), tiling.at(mm->input.id));
          if (rows.size() != tiling.at(entry.first).size()) {
            tiling[entry.first] = std::move(rows);
            changed = true;
          }
        }
        // The data's rows are the product's columns. A product tile reads one row band of the
        // data, so where the data was cut into bands (a weight over one bank), the product's
        // columns are cut at the band ends, which lie on accumulator words.
        std::vector<InternalTile> bands = tiling.at(mm->data.id);
        const bool banded = std::any_of(bands.begin(), bands.end(),
                                        [](const InternalTile& b) { return b.start_pos.y > 0; });
        const bool on_words = std::all_of(bands.begin(), bands.end(), [&](const InternalTile& b) {
          return b.start_pos.y % acc_word == 0;
        });
        if (banded && on_words) {
          for (InternalTile& band : bands) {
            band.start_pos.x = band.start_pos.y;
            band.width = band.height;
          }
          changed = cut(entry.first, ColumnCuts(bands), true) || changed;
        }
        // One product over several batches steps from batch to batch by the rows of the
        // reduction columns it reads, those of the narrower operand block of a pair. An operand
        // tile over several batches that the other operand's columns cut is therefore cut into
        // single batches, or its second batch would be read from the middle of its first; the
        // product follows at the batch cuts above.
        const std::pair<const ir::Tensor*, const ir::Tensor*> sides[] = {{&mm->input, &mm->data},
                                                                         {&mm->data, &mm->input}};
        for (const auto& [operand, other] : sides) {
          if (IsBroadcastConstant(relations, operand->id)) continue;
          // An inverting layout conversion joins each output batch on its own (its input is
          // cut where those batches end, below), so its batches can be cut apart too.
          const auto* joined = relations.ops.at(operand->id).get<ir::ConvertMatMulLayout>();
          const bool joins = joined != nullptr && joined->invert;
          if (!joins && !IsCuttable(relations.ops.at(operand->id))) continue;
          const std::vector<InternalTile> single = SingleBatchesWhereCut(
              tiling.at(operand->id),
              CutAtBoundaries(tiling.at(operand->id), ColumnCuts(tiling.at(other->id)), true));
          if (single.empty()) continue;
          changed = cut(operand->id, single, false) || changed;
        }
        continue;
      }
      if (const auto* convert = entry.second.get<ir::ConvertMatMulLayout>()) {
        // A conversion of column groups into batches reads each output tile from one input
        // tile: its tiles are cut where the input tiles' batches end.
        if (!convert->invert) {
          const std::vector<InternalTile> reference =
              ConvertedBatchRanges(*convert, tiling.at(convert->input.id));
          changed = cut(entry.first, reference, false) || changed;
          continue;
        }
        if (!IsCuttable(relations.ops.at(convert->input.id))) continue;
        const std::vector<InternalTile> reference =
            InvertedGroupRanges(*convert, tiling.at(entry.first));
        changed = cut(convert->input.id, reference, false) || changed;
        continue;
      }
      const std::vector<ir::Tensor> inputs = ElementwiseInputs(entry.second);
      if (inputs.empty()) continue;
      const ir::Tensor output = entry.second.Visit(GetTensor{});
      // An activation writes each block of its input batch after batch, the block's own words
      // apart: a tile over several batches whose input is cut in columns (a product of more
      // than 2048 columns) would write its second batch into the columns of its first. Such a
      // tile is cut into single batches; its input follows below.
      if (const auto* act = entry.second.get<ir::ActInternal>();
          act != nullptr && SameShape(act->input.shape, output.shape)) {
        const std::vector<InternalTile> single = SingleBatchesWhereCut(
            tiling.at(entry.first),
            CutAtBoundaries(tiling.at(entry.first), ColumnCuts(tiling.at(act->input.id)), true));
        if (!single.empty()) changed = cut(entry.first, single, false) || changed;
      }
      for (const ir::Tensor& in : inputs) {
        if (!SameShape(in.shape, output.shape) || IsBroadcastConstant(relations, in.id)) continue;
        const std::vector<InternalTile> reference = tiling.at(entry.first);
        // An inverting layout conversion joins each output batch on its own, so its tiles can
        // be cut between batches (its input follows, above); a reader of one batch would
        // otherwise get a block over two, read from the start of the first.
        if (const auto* joined = relations.ops.at(in.id).get<ir::ConvertMatMulLayout>();
            joined != nullptr && joined->invert) {
          changed = cut(in.id, reference, false) || changed;
          continue;
        }
        if (!IsCuttable(relations.ops.at(in.id))) continue;
        changed = cut(in.id, reference, true) || changed;
        // An activation writes the rows of each product tile it reads from the first row of one
        // of its own tiles on: a product under an activation in row bands (the joined heads' bands
        // of whole heads) is cut at those bands.
        if (!relations.ops.at(in.id).is<ir::MatMul>()) continue;
        std::vector<InternalTile> rows = CutAtRowBands(tiling.at(in.id), reference);
        if (rows.size() == tiling.at(in.id).size()) continue;
        tiling[in.id] = std::move(rows);
        changed = true;
      }
      // A cast hands on its input's blocks as they are, so its tiles are its input's: where
      // another consumer had the input cut (a graph input read by two products), it is cut too.
      if (const auto* cast = entry.second.get<ir::Cast>()) {
        if (SameShape(cast->input.shape, output.shape) &&
            !IsBroadcastConstant(relations, cast->input.id)) {
          const std::vector<InternalTile> reference = tiling.at(cast->input.id);
          changed = cut(entry.first, reference, true) || changed;
        }
        continue;
      }
      // An activation reads one residual block per tile: where its residual was cut (into
      // single batches for a product, above), its own tiles are cut too.
      const auto* act = entry.second.get<ir::ActInternal>();
      if (act == nullptr || !act->has_residual) continue;
      if (!SameShape(act->residual.shape, output.shape)) continue;
      if (IsBroadcastConstant(relations, act->residual.id)) continue;
      const std::vector<InternalTile> reference = tiling.at(act->residual.id);
      changed = cut(entry.first, reference, true) || changed;
    }
  }
}

// A row maximum reads whole blocks of its input, each within the batches of one of its own
// tiles: a tile of the maximum that ends inside an input block (a bank's worth of batches of
// one word each, over input blocks of a few batches) would read none of that block, and the
// next tile only a part of it. The maximum's tiles of each row band are therefore made anew
// from the input's batch ranges, as many whole ranges per tile as its largest tile held
// batches (an input block holds at least a word per row, so one range always fits).
void AlignRowMaximaToInputBatches(const Relations& relations,
                                  std::map<std::string, std::vector<InternalTile>>& tiling) {
  for (const auto& entry : relations.ops) {
    const auto* max = entry.second.get<ir::MatReduceMax>();
    if (max == nullptr) continue;
    if (max->input.shape.DimOf('N', 1) != max->output.shape.DimOf('N', 1)) continue;
    const std::vector<InternalTile>& inputs = tiling.at(max->input.id);
    std::vector<InternalTile>& tiles = tiling.at(entry.first);
    if (tiles.empty()) continue;
    uint64_t capacity = 0;
    for (const InternalTile& t : tiles) capacity = std::max<uint64_t>(capacity, t.batch_count);
    std::vector<InternalTile> result;
    std::set<std::pair<uint64_t, uint64_t>> bands_done;
    for (const InternalTile& band : tiles) {
      if (!bands_done.insert({band.start_pos.y, band.height}).second) continue;
      uint64_t first = std::numeric_limits<uint64_t>::max();
      uint64_t last = 0;
      for (const InternalTile& t : tiles) {
        if (t.start_pos.y != band.start_pos.y || t.height != band.height) continue;
        first = std::min<uint64_t>(first, t.batch_start);
        last = std::max<uint64_t>(last, t.batch_start + t.batch_count);
      }
      std::set<uint64_t> cuts = {first, last};
      for (const InternalTile& in : inputs) {
        if (!SharesRows(in, band)) continue;
        for (const uint64_t b : {in.batch_start, in.batch_start + in.batch_count}) {
          if (b > first && b < last) cuts.insert(b);
        }
      }
      uint64_t start = first;
      for (auto c = std::next(cuts.begin()); c != cuts.end(); ++c) {
        const auto next = std::next(c);
        const bool full = next == cuts.end() || *next - start > capacity;
        if (!full) continue;
        InternalTile piece = band;
        piece.batch_start = start;
        piece.batch_count = *c - start;
        result.push_back(piece);
        start = *c;
      }
    }
    tiles = std::move(result);
  }
}

// A row maximum over the scores of several heads, one tile of it over all of them, holds every
// strip of every head's scores until the last head is reduced, as each head's exponentials wait
// for the maximum. Strips of more than half a weight bank never share a bank: where one tile of
// the maximum reads more of them than there are weight banks, it is cut into one tile a batch
// (a head of one image), so that each head's exponentials follow its own maximum and its scores
// are let go before the next head's are written. Each batch's maximum reads the same strips in
// the same order, so the values are the same.
void SplitRowMaximaPastTheWeightBanks(const Relations& relations, int64_t banks, int64_t bank_words,
                                      std::map<std::string, std::vector<InternalTile>>& tiling) {
  for (const auto& entry : relations.ops) {
    const auto* max = entry.second.get<ir::MatReduceMax>();
    if (max == nullptr) continue;
    const std::vector<InternalTile>& inputs = tiling.at(max->input.id);
    std::vector<InternalTile>& tiles = tiling.at(entry.first);
    const auto wide_strips = [&](const InternalTile& tile) {
      int64_t count = 0;
      for (const InternalTile& in : inputs) {
        if (!Nested(in, tile) || !SharesRows(in, tile)) continue;
        const int64_t words =
            CeilDiv(static_cast<int64_t>(in.width), static_cast<int64_t>(in.block_width)) *
            static_cast<int64_t>(in.height * in.batch_count);
        count += 2 * words > bank_words;
      }
      return count;
    };
    const bool past = std::any_of(tiles.begin(), tiles.end(), [&](const InternalTile& t) {
      return t.batch_count > 1 && wide_strips(t) > banks;
    });
    if (!past) continue;
    std::vector<InternalTile> result;
    for (const InternalTile& t : tiles) {
      for (uint64_t b = t.batch_start; b < t.batch_start + t.batch_count; ++b) {
        InternalTile one = t;
        one.batch_start = b;
        one.batch_count = 1;
        result.push_back(one);
      }
    }
    tiles = std::move(result);
  }
}

// The tiles of a conversion's batches of heads that `tiles` of its side in column groups give:
// group g of batch b is batch b x num_columns + g, of one group's columns and the same rows.
std::vector<InternalTile> HeadsAsBatches(const std::vector<InternalTile>& tiles,
                                         const ir::ConvertMatMulLayout& convert) {
  const uint64_t groups = static_cast<uint64_t>(convert.num_columns);
  const uint64_t width = static_cast<uint64_t>(convert.width);
  std::vector<InternalTile> batches;
  for (const InternalTile& t : tiles) {
    InternalTile b = t;
    b.batch_start = t.batch_start * groups + t.start_pos.x / width;
    b.batch_count = t.batch_count * (t.width / width);
    b.start_pos.x = 0;
    b.width = width;
    batches.push_back(b);
  }
  return batches;
}

// The nodes in the shape of `grouped`, the output of a conversion that makes groups of batches,
// that take its tiles: the element-wise nodes around it in that shape and the operands they load
// (graph inputs, casts, conversions of type), in the order they are met.
std::vector<std::string> GroupedNeighbourhood(const Relations& relations,
                                              const ir::Tensor& grouped) {
  std::vector<std::string> met;
  std::set<std::string> seen{grouped.id};
  std::vector<std::string> next{grouped.id};
  const auto take = [&](const std::string& id) {
    if (!seen.insert(id).second) return;
    met.push_back(id);
    next.push_back(id);
  };
  while (!next.empty()) {
    const std::string id = next.back();
    next.pop_back();
    const ir::InternalNodeVariant& node = relations.ops.at(id);
    for (const ir::Tensor& in : ElementwiseInputs(node)) {
      const ir::InternalNodeVariant& producer = relations.ops.at(in.id);
      const bool loaded = producer.is<ir::Var>() || producer.is<ir::Cast>() ||
                          producer.is<ir::ConvertType>() || producer.is<ir::ActInternal>();
      if (loaded && SameShape(in.shape, grouped.shape) && !IsBroadcastConstant(relations, in.id))
        take(in.id);
    }
    const auto readers = relations.consumers.find(id);
    if (readers == relations.consumers.end()) continue;
    for (const std::string& reader : readers->second) {
      const ir::InternalNodeVariant& op = relations.ops.at(reader);
      if (!ElementwiseInputs(op).empty() && SameShape(op.Visit(GetTensor{}).shape, grouped.shape))
        take(reader);
    }
  }
  return met;
}

// The group width that the outputs of conversions making groups of batches are tiled by where
// the neighbourhoods of conversions of other group widths meet (the sum of two attentions of
// other head widths, or the copy one of them is placed by): the least common multiple of their
// widths, so that each of them and every node around them take one tiling. Conversions whose
// neighbourhood meets none of another width are not listed.
std::map<std::string, int> SharedGroupWidths(const Relations& relations,
                                             const MMTilerVisitor& tiler) {
  struct Area {
    std::set<std::string> ids;
    std::map<std::string, int> widths;  // output of each conversion, its group width
  };
  std::vector<Area> areas;
  for (const auto& entry : relations.ops) {
    const auto* convert = entry.second.get<ir::ConvertMatMulLayout>();
    if (convert == nullptr || !convert->invert) continue;
    if (convert->width <= 0 || convert->width % tiler.block_width != 0) continue;
    if (convert->output.shape.layout != ir::layout::NHW) continue;
    Area area;
    const std::vector<std::string> met = GroupedNeighbourhood(relations, convert->output);
    area.ids.insert(met.begin(), met.end());
    area.ids.insert(convert->output.id);
    area.widths[convert->output.id] = convert->width;
    // Join every area met so far that shares a node with this one.
    for (auto a = areas.begin(); a != areas.end();) {
      const bool meets = std::any_of(a->ids.begin(), a->ids.end(),
                                     [&](const std::string& id) { return area.ids.contains(id); });
      if (!meets) {
        ++a;
        continue;
      }
      area.ids.insert(a->ids.begin(), a->ids.end());
      area.widths.insert(a->widths.begin(), a->widths.end());
      a = areas.erase(a);
    }
    areas.push_back(std::move(area));
  }
  std::map<std::string, int> shared;
  for (const Area& area : areas) {
    int group = area.widths.begin()->second;
    for (const auto& [id, width] : area.widths) group = std::lcm(group, width);
    const bool mixed = std::any_of(area.widths.begin(), area.widths.end(),
                                   [&](const auto& w) { return w.second != group; });
    if (!mixed) continue;
    for (const auto& [id, width] : area.widths) shared[id] = group;
  }
  return shared;
}

// A conversion between column groups and batches reads or writes whole groups of the tiles
// of its side in columns: the input of one that makes batches of groups, the output of one
// that makes groups of batches. Where a bank's worth of words ends inside a group (a wide
// tensor of many rows), that side is tiled again in whole groups, each tile still within one
// bank. An element-wise node that reads the output of one that makes groups in its shape (the
// copy that places an attention's result for its reader, the residual sum after it) holds whole
// input tiles, which cannot be cut between groups, and reads one tile of each other operand, so
// it takes the same tiles, and so do the element-wise nodes around it in that shape and the
// operands they load (graph inputs, casts, conversions of type), which a cut of their own between
// groups would split again. Where such nodes read conversions of other group widths, each of
// those is tiled in groups of their common multiple, aligned or not, so that all take one tiling.
void AlignConvertedColumns(const Relations& relations, const MMTilerVisitor& tiler,
                           std::map<std::string, std::vector<InternalTile>>& tiling) {
  const std::map<std::string, int> shared = SharedGroupWidths(relations, tiler);
  for (const auto& entry : relations.ops) {
    const auto* convert = entry.second.get<ir::ConvertMatMulLayout>();
    if (convert == nullptr) continue;
    if (convert->width <= 0 || convert->width % tiler.block_width != 0) continue;
    const ir::Tensor& grouped = convert->invert ? convert->output : convert->input;
    const ir::InternalNodeVariant& producer = relations.ops.at(grouped.id);
    if (producer.is<ir::MatMul>() || grouped.shape.layout != ir::layout::NHW) continue;
    const auto joint = convert->invert ? shared.find(grouped.id) : shared.end();
    const int group = joint == shared.end() ? convert->width : joint->second;
    std::vector<InternalTile>& tiles = tiling.at(grouped.id);
    const bool aligned = std::all_of(tiles.begin(), tiles.end(), [&](const InternalTile& t) {
      return t.start_pos.x % group == 0 && t.width % group == 0;
    });
    if (aligned && joint == shared.end()) continue;
    const auto [n, h, w] = grouped.shape.UnpackAs<3>(ir::layout::NHW);
    const int words = group / tiler.block_width;
    // A head wider than an accumulator word over more rows than a bank holds comes in row bands
    // of whole heads, in whole accumulator words of rows: a product reads the rows of each of its
    // tiles from one band, and takes the keys' bands as its columns.
    int rows = tiler.data_bank_size / words;
    const int acc_word = 2 * tiler.block_width;
    const bool banded = words > 2 && rows < h && rows >= acc_word;
    if (banded) rows = rows / acc_word * acc_word;
    std::vector<InternalTile> groups = RunInternalTiling(n, h, w, group, rows, 1);
    for (InternalTile& t : groups) t.block_width = static_cast<uint64_t>(tiler.block_width);
    tiles = std::move(groups);
    // The heads as batches take the same bands: the conversion hands its input's blocks on as
    // they are, and one that joins heads joins blocks of its own rows.
    if (banded) {
      const ir::Tensor& batched = convert->invert ? convert->input : convert->output;
      tiling.at(batched.id) = HeadsAsBatches(tiles, *convert);
    }
    if (!convert->invert) continue;
    for (const std::string& id : GroupedNeighbourhood(relations, grouped))
      tiling.at(id) = tiling.at(grouped.id);
  }
}

// A product tile reads its columns from one row band of a constant weight. Where the weight's
// bands, cut at the bank's worth of words over two word columns, end inside a product tile and
// off the accumulator words the product's columns could be cut at, the weight is tiled again
// one word column wide, so that its bands hold every row the bank allows.
void KeepProductColumnsInOneBand(const Relations& relations, const MMTilerVisitor& tiler,
                                 std::map<std::string, std::vector<InternalTile>>& tiling) {
  const uint64_t acc_word = static_cast<uint64_t>(2 * tiler.block_width);
  for (const auto& entry : relations.ops) {
    const auto* mm = entry.second.get<ir::MatMul>();
    if (mm == nullptr || !IsConstant(relations, mm->data.id)) continue;
    std::vector<InternalTile>& bands = tiling.at(mm->data.id);
    const bool on_words = std::all_of(bands.begin(), bands.end(), [&](const InternalTile& b) {
      return b.start_pos.y % acc_word == 0;
    });
    if (on_words) continue;
    const auto held = [&](const InternalTile& t) {
      return std::any_of(bands.begin(), bands.end(), [&](const InternalTile& b) {
        return b.start_pos.y <= t.start_pos.x &&
               t.start_pos.x + t.width <= b.start_pos.y + b.height;
      });
    };
    const std::vector<InternalTile>& products = tiling.at(entry.first);
    if (std::all_of(products.begin(), products.end(), held)) continue;
    const auto [n, h, w] = mm->data.shape.UnpackAs<3>(ir::layout::NHW);
    bands = RunInternalTiling(n, h, w, tiler.block_width, tiler.data_bank_size, 1);
  }
}

// The tiles of an N x H x W array in bands of `rows` rows, one batch at a time, each band tiled
// as the tiler tiles an array of its rows; listed rows fastest, then column strips, then batches.
std::vector<InternalTile> TileInRowBands(int n, int h, int w, int rows,
                                         const MMTilerVisitor& tiler) {
  std::vector<InternalTile> tiles;
  for (int b = 0; b < n; ++b) {
    for (int y = 0; y < h; y += rows) {
      for (InternalTile t : RunInternalTiling(1, std::min(rows, h - y), w, tiler.block_width,
                                              tiler.data_bank_size, 2)) {
        t.start_pos.y += static_cast<uint64_t>(y);
        t.batch_start = static_cast<uint64_t>(b);
        tiles.push_back(t);
      }
    }
  }
  std::stable_sort(tiles.begin(), tiles.end(), [](const InternalTile& a, const InternalTile& b) {
    return std::tie(a.batch_start, a.start_pos.x) < std::tie(b.batch_start, b.start_pos.x);
  });
  return tiles;
}

// A row-wise reduction over an element-wise chain (the softmax's maximum and sum) holds every
// column strip of a row band at once. Where the rows of a wide tensor a row maximum reads are
// cut in bands, or not cut but all its strips take more than `whole_words` (half the weight
// memory, where such a chain's masked or scaled scores are held whole and never spilled), the
// bands of the chain's tensors (activations, inputs, casts, conversions and tables of its shape)
// are cut again so that one band of all its strips takes at most `band_words`, in whole
// accumulator bands (the rows of one accumulator tile of a product, which a product's input band
// must hold whole), and at least one of them. The row maximum of such a tensor is cut in the same
// bands, so that each band's chain goes on without waiting for the other bands.
void NarrowWideRowBands(const Relations& relations, const MMTilerVisitor& tiler, int band_words,
                        int64_t whole_words,
                        std::map<std::string, std::vector<InternalTile>>& tiling) {
  const int acc_rows = tiler.acc_bank_size;
  if (acc_rows <= 0 || tiler.block_width <= 0) return;
  // The shapes whose rows a row maximum reduces: only their chains hold whole bands at once.
  std::set<std::vector<int32_t>> reduced;
  for (const auto& entry : relations.ops) {
    if (const auto* max = entry.second.get<ir::MatReduceMax>())
      reduced.insert(max->input.shape.shape);
  }
  if (reduced.empty()) return;
  std::map<std::string, int> narrowed;  // tensor id to the rows of its bands
  for (const auto& entry : relations.ops) {
    const ir::InternalNodeVariant& op = entry.second;
    // The element-wise chain, its inputs and tables: every tensor of a shape is cut alike.
    const bool chain = op.is<ir::ActInternal>() || op.is<ir::Var>() || op.is<ir::Cast>() ||
                       op.is<ir::ConvertType>() || op.is<ir::FloatVecConstant>();
    if (!chain) continue;
    const ir::Tensor output = op.Visit(GetTensor{});
    if (output.shape.layout != ir::layout::NHW || !reduced.contains(output.shape.shape)) continue;
    std::vector<InternalTile>& tiles = tiling.at(entry.first);
    const auto [n, h, w] = output.shape.UnpackAs<3>(ir::layout::NHW);
    const int blocks = (w + tiler.block_width - 1) / tiler.block_width;
    const bool cut = std::any_of(tiles.begin(), tiles.end(), [h = h](const InternalTile& t) {
      return static_cast<int>(t.height) < h;
    });
    if (!cut && int64_t{h} * blocks <= whole_words) continue;
    const int rows = std::max(acc_rows, band_words / blocks / acc_rows * acc_rows);
    const bool wide = std::any_of(tiles.begin(), tiles.end(), [rows](const InternalTile& t) {
      return static_cast<int>(t.height) > rows;
    });
    if (!wide) continue;
    tiles = TileInRowBands(n, h, w, rows, tiler);
    narrowed[entry.first] = rows;
  }
  for (const auto& entry : relations.ops) {
    const auto* max = entry.second.get<ir::MatReduceMax>();
    if (max == nullptr || max->output.shape.layout != ir::layout::NHW) continue;
    const auto rows = narrowed.find(max->input.id);
    if (rows == narrowed.end()) continue;
    const auto [n, h, w] = max->output.shape.UnpackAs<3>(ir::layout::NHW);
    tiling.at(entry.first) = TileInRowBands(n, h, w, rows->second, tiler);
  }
}

// Whether every column strip start of the tiles of one operand of a product is one of the
// other's, as a product pairs only nested blocks.
bool StripsAlign(const std::vector<InternalTile>& input, const std::vector<InternalTile>& data) {
  const std::set<int> input_x = TilingXPos(input);
  const std::set<int> data_x = TilingXPos(data);
  const bool input_smaller = input_x.size() <= data_x.size();
  const std::set<int>& smaller = input_smaller ? input_x : data_x;
  const std::set<int>& larger = input_smaller ? data_x : input_x;
  return std::all_of(smaller.begin(), smaller.end(), [&](int x) { return larger.contains(x); });
}

// A product of two computed operands pairs their blocks only where their column strips nest.
// Where an activation's output, the data of such a product (the values of an attention of wide
// heads over many tokens, transposed), is cut in strips of other columns than the input's, it
// is tiled again in row bands of whole rows, in whole accumulator words of rows (its rows are
// the product's columns), which every strip of the input nests in. Returns whether it did.
bool BandDataAcrossInputStrips(const Relations& relations, const MMTilerVisitor& tiler,
                               std::map<std::string, std::vector<InternalTile>>& tiling) {
  const int acc_word = 2 * tiler.block_width;
  bool changed = false;
  for (const auto& entry : relations.ops) {
    const auto* mm = entry.second.get<ir::MatMul>();
    if (mm == nullptr || IsConstant(relations, mm->input.id) ||
        IsConstant(relations, mm->data.id)) {
      continue;
    }
    std::vector<InternalTile>& data = tiling.at(mm->data.id);
    if (StripsAlign(tiling.at(mm->input.id), data)) continue;
    if (!relations.ops.at(mm->data.id).is<ir::ActInternal>()) continue;
    if (mm->data.shape.layout != ir::layout::NHW) continue;
    const auto [n, h, w] = mm->data.shape.UnpackAs<3>(ir::layout::NHW);
    const int words = (w + tiler.block_width - 1) / tiler.block_width;
    const int rows = tiler.data_bank_size / words / acc_word * acc_word;
    if (rows < acc_word) continue;
    data = TileInRowBands(n, h, w, rows, tiler);
    changed = true;
  }
  return changed;
}

// The input tensors of a node whose dependencies may be rewritten.
std::vector<ir::Tensor> DepInputs(const ir::InternalNodeVariant& op) {
  if (op.empty()) LOG(FATAL) << "Called with empty variant";
  if (const auto* n = op.get<ir::Cast>()) return {n->input};
  if (const auto* n = op.get<ir::ConvertMatMulLayout>()) return {n->input};
  if (const auto* n = op.get<ir::MatReduceMax>()) return {n->input};
  if (const auto* n = op.get<ir::ConvertType>()) return {n->input};
  if (const auto* n = op.get<ir::Transpose>()) return {n->input};
  if (const auto* n = op.get<ir::MatMul>()) return {n->input, n->data};
  if (const auto* n = op.get<ir::ActInternal>()) {
    if (n->has_residual) return {n->input, n->residual};
    return {n->input};
  }
  return {};
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const MMTileDependency& dep) {
  os << "MMDep{" << dep.op.Visit(GetTensor{}).id << ", " << dep.out_tile << " [";
  for (const auto& [id, tiles] : dep.in_tiles) {
    os << "<" << id << "(";
    for (const auto& t : tiles) os << t << ",";
    os << ")>, ";
  }
  return os << "]}";
}

void MMDepAttachVisitor::PopulateInputCoveredTiles(MMTileDependency& dep,
                                                   const std::string& input_id) const {
  const int t_end = static_cast<int>(tile.start_pos.x + tile.width);
  for (const auto& s : tiling.at(input_id)) {
    const int s_end = static_cast<int>(s.start_pos.x + s.width);
    const bool covered = (Nested(s, tile) && s.start_pos.x >= tile.start_pos.x && s_end <= t_end &&
                          SharesRows(s, tile)) ||
                         IsBroadcastConstant(relations, input_id);
    if (covered) dep.in_tiles[input_id].push_back(ToMMTile(s));
  }
}

MMTileDependency MMDepAttachVisitor::operator()(const ir::Var& node) const {
  return Start(node, tile);
}
MMTileDependency MMDepAttachVisitor::operator()(const ir::FloatVecConstant& node) const {
  return Start(node, tile);
}
MMTileDependency MMDepAttachVisitor::operator()(const ir::Int8VecConstant& node) const {
  return Start(node, tile);
}
MMTileDependency MMDepAttachVisitor::operator()(const ir::Cast& node) const {
  auto dep = Start(node, tile);
  PopulateInputCoveredTiles(dep, node.input.id);
  return dep;
}
MMTileDependency MMDepAttachVisitor::operator()(const ir::ConvertType& node) const {
  auto dep = Start(node, tile);
  PopulateInputCoveredTiles(dep, node.input.id);
  return dep;
}
MMTileDependency MMDepAttachVisitor::operator()(const ir::Transpose& node) const {
  auto dep = Start(node, tile);
  PopulateInputCoveredTiles(dep, node.input.id);
  return dep;
}
MMTileDependency MMDepAttachVisitor::operator()(const ir::ActInternal& node) const {
  auto dep = Start(node, tile);
  PopulateInputCoveredTiles(dep, node.input.id);
  if (!node.has_residual) return dep;
  if (node.broadcast_type != ir::ActInternal::I1_BCAST_COL) {
    PopulateInputCoveredTiles(dep, node.residual.id);
    return dep;
  }
  // One value per row: every column strip of the rows reads the same residual tiles.
  for (const auto& s : tiling.at(node.residual.id)) {
    if (Nested(s, tile) && SharesRows(s, tile))
      dep.in_tiles[node.residual.id].push_back(ToMMTile(s));
  }
  return dep;
}
MMTileDependency MMDepAttachVisitor::operator()(const ir::MatReduceMax& node) const {
  auto dep = Start(node, tile);
  // Every column strip of the tile's rows; a maximum cut in row bands reads its own band.
  for (const auto& s : tiling.at(node.input.id)) {
    if (Nested(s, tile) && SharesRows(s, tile)) dep.in_tiles[node.input.id].push_back(ToMMTile(s));
  }
  return dep;
}

MMTileDependency MMDepAttachVisitor::operator()(const ir::MatMul& node) const {
  const InternalTile& t = tile;
  auto dep = Start(node, t);
  for (const auto& in_tile : tiling.at(node.input.id)) {
    // The input's row band that holds the tile's rows; the product reads it from the tile's
    // first row on.
    if (!IsBroadcastConstant(relations, node.input.id)) {
      if (!Nested(in_tile, t)) continue;
      if (in_tile.start_pos.y + in_tile.height < t.start_pos.y + t.height) continue;
      if (in_tile.start_pos.y > t.start_pos.y) continue;
    }
    dep.in_tiles[node.input.id].push_back(ToMMTile(in_tile));
  }
  const bool data_broadcast = IsBroadcastConstant(relations, node.data.id);
  for (const auto& s : tiling.at(node.data.id)) {
    if (!data_broadcast) {
      if (!Nested(s, t)) continue;
      if (s.start_pos.y + s.height < t.start_pos.x + t.width) continue;
    }
    dep.in_tiles[node.data.id].push_back(ToMMTile(s));
  }
  return dep;
}

MMTileDependency MMDepAttachVisitor::operator()(const ir::ConvertMatMulLayout& node) const {
  const InternalTile& t = tile;
  auto dep = Start(node, t);
  const int W = node.invert ? node.input.shape.DimOf('W') : node.output.shape.DimOf('W');
  for (const auto& in_tile : tiling.at(node.input.id)) {
    CHECK_EQ(static_cast<int>(in_tile.width) % W, 0);
    CHECK_EQ(static_cast<int>(in_tile.start_pos.x) % W, 0);
    bool take = false;
    if (!node.invert) {
      // Input batch b gives the output batches from b x num_columns on.
      const int first = static_cast<int>(in_tile.batch_start) * node.num_columns +
                        static_cast<int>(in_tile.start_pos.x) / W;
      const int end =
          first + (static_cast<int>(in_tile.width) / W) * static_cast<int>(in_tile.batch_count);
      take = static_cast<int>(t.batch_start) >= first &&
             end >= static_cast<int>(t.batch_start + t.batch_count);
    } else {
      // The input tiles within the range of input batches one output batch gathers, of the
      // output tile's rows: the conversion keeps rows where they are, and a tile of more than
      // 2048 rows (attention over many tokens) comes in row bands.
      const uint64_t groups = static_cast<uint64_t>(node.num_columns);
      const uint64_t width = static_cast<uint64_t>(node.width);
      if (!SharesRows(in_tile, t)) continue;
      for (uint64_t n = t.batch_start; !take && n < t.batch_start + t.batch_count; ++n) {
        const auto [lo, hi] = InvertedGroupRange(t, n, groups, width);
        take = in_tile.batch_start >= lo && in_tile.batch_start + in_tile.batch_count <= hi;
      }
    }
    if (take) dep.in_tiles[node.input.id].push_back(ToMMTile(in_tile));
  }
  return dep;
}

std::map<std::string, std::vector<MMTileDependency>> MMComputeTiling(const Relations& relations,
                                                                     const Arch& arch) {
  const MMTilerVisitor tiler{arch.channels / 2, arch.acc_mem_bank_size, arch.data_mem_bank_size};
  std::map<std::string, std::vector<InternalTile>> tiling;
  for (const auto& [id, op] : relations.ops) tiling[id] = op.Visit(tiler);
  NarrowWideRowBands(relations, tiler, arch.data_mem_banks * arch.data_mem_bank_size / 4,
                     int64_t{arch.weight_mem_banks} * arch.weight_mem_bank_size / 2, tiling);
  AlignConvertedColumns(relations, tiler, tiling);
  KeepProductColumnsInOneBand(relations, tiler, tiling);
  CutAlongConsumers(relations, static_cast<uint64_t>(2 * tiler.block_width), tiling);
  AlignRowMaximaToInputBatches(relations, tiling);
  SplitRowMaximaPastTheWeightBanks(relations, arch.weight_mem_banks, arch.weight_mem_bank_size,
                                   tiling);
  // The banded data's producer and readers are cut at its new bands in turn.
  if (BandDataAcrossInputStrips(relations, tiler, tiling)) {
    CutAlongConsumers(relations, static_cast<uint64_t>(2 * tiler.block_width), tiling);
  }

  for (const auto& entry : relations.ops) {
    const auto* mm = entry.second.get<ir::MatMul>();
    if (mm == nullptr) continue;
    auto& input = tiling.at(mm->input.id);
    auto& data = tiling.at(mm->data.id);
    if (input.size() < 2 || data.size() < 2) continue;
    const std::set<int> input_x = TilingXPos(input);
    const std::set<int> data_x = TilingXPos(data);
    if (StripsAlign(input, data)) continue;
    const bool data_constant = IsConstant(relations, mm->data.id);
    const bool has_constant = data_constant || IsConstant(relations, mm->input.id);
    if (!has_constant) {
      throw std::runtime_error(
          "[" + mm->output.id +
          "] Unaligned MatMul input tiles not supported yet with variable MatMuls. input X pos: " +
          PrintVec<int>(input_x, ',') + " weight X pos: " + PrintVec<int>(data_x, ','));
    }
    if (data_constant) {
      data = RetileOnOverlap(data, input);
    } else {
      input = RetileOnOverlap(input, data);
    }
  }

  std::map<std::string, std::vector<MMTileDependency>> deps;
  for (const auto& [id, op] : relations.ops) {
    if (op.is<ir::OutputNode>()) continue;
    for (const auto& t : tiling.at(id)) {
      const MMDepAttachVisitor visitor{t, tiling, relations};
      deps[id].push_back(op.Visit(visitor));
    }
  }

  for (auto& entry : deps) {
    for (auto& d : entry.second) {
      for (const auto& t : DepInputs(d.op)) {
        const auto* convert = relations.ops.at(t.id).get<ir::ConvertMatMulLayout>();
        if (convert == nullptr || convert->invert) continue;
        CHECK(d.in_tiles.contains(t.id));
        CHECK(deps.contains(t.id));
        std::vector<MMTile> new_tiles;
        for (const auto& tile : d.in_tiles.at(t.id)) {
          for (const auto& conv_d : deps.at(t.id)) {
            if (!(conv_d.out_tile == tile)) continue;
            CHECK(conv_d.in_tiles.contains(convert->input.id));
            const auto& more = conv_d.in_tiles.at(convert->input.id);
            new_tiles.insert(new_tiles.end(), more.begin(), more.end());
          }
        }
        CHECK_GT(new_tiles.size(), 0u) << "Could not find any valid convert mm layout replacements";
        d.in_tiles[t.id] = std::move(new_tiles);
      }
    }
  }
  return deps;
}

}  // namespace nyra::compile::mm

template <>
std::string PrintVec<nyra::compile::mm::InternalTile>(
    const std::vector<nyra::compile::mm::InternalTile>& tiles, char separator) {
  std::ostringstream text;
  text << "[";
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto& t = tiles[i];
    if (i != 0) text << separator;
    const int words = nyra::CeilDiv(static_cast<int>(t.width), static_cast<int>(t.block_width)) *
                      static_cast<int>(t.height);
    text << "[B" << t.batch_start << "-" << t.batch_start + t.batch_count << "|(" << t.start_pos.y
         << "," << t.start_pos.x << ")->" << t.height << "," << t.width << "]<" << words << " W>";
  }
  text << "]";
  return text.str();
}
