// Per-operator tile rules: one table of backward (DepVisitor) and forward
// (UpdateDependenciesVisitor) cases, then the failures.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "support/check_failure.h"
#include "tile_test_graphs.h"
#include "virtual/data_deps.h"

namespace nyra::compile {
namespace {

using test::Pad;
using test::TileGraph;
using test::Window2d;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Sentinel for the forward rule's buffer offset. It differs from 0 because 0 is a real result:
// RealignAligned expects the rule to write 0, while CopyRule and NoChangeTransposed expect the
// offset not to be written at all.
constexpr int32_t kUntouched = -99;

// The order is top, left, right, bottom, and the cases fill it by position, so {1, 1, 0, 0} means
// top and left. Reordering the fields would silently change the meaning of the table.
struct Border {
  int32_t top = 0;
  int32_t left = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const Border&) const = default;
};

// GoogleTest prints a failed comparison through this operator, in the same order as the braces in
// the table.
std::ostream& operator<<(std::ostream& os, const Border& b) {
  return os << "(" << b.top << ", " << b.left << ", " << b.right << ", " << b.bottom << ")";
}

// Filled by position in the cases: input tile, output tile, input tile before it is cut to the
// image, then border. The first three share a type, so a swap still compiles.
struct Record {
  Tile itile{};
  Tile otile{};
  Tile unclamped{};
  Border border{};
};

// A record placed before the rule runs; otile and unclamped_itile default to the itile.
struct Seed {
  // Must be a node of the case's graph, because the record's op is looked up under this name.
  std::string name{};
  Tile itile{};
  std::optional<Tile> otile{};
  std::optional<Tile> unclamped{};
  Border border{};
};

using MakeNode = std::function<ir::Tensor(TileGraph&, const ir::Tensor&)>;

// An input "in" of h x w, the node "n" made from it and `consumers` ReLUs "c1", "c2", ... of
// "n"; the consumers are the graph outputs, or "n" itself when there are none.
ir::InternalGraph NodeWithConsumers(const MakeNode& make, int32_t h, int32_t w, int consumers) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", h, w);
  const ir::Tensor n = make(g, in);
  std::vector<ir::Tensor> outputs;
  // Numbering starts at 1, so that the names match the "c1" and "c2" of the seeds.
  for (int i = 1; i <= consumers; ++i) outputs.push_back(g.Relu("c" + std::to_string(i), n));
  if (outputs.empty()) outputs.push_back(n);
  return g.Build(outputs);
}

// The node is named "n" in every factory here, since TileRules visits that name. The window is
// captured by value because the factory runs after this call has returned.
MakeNode Conv(Window2d w) {
  return [w](TileGraph& g, const ir::Tensor& in) { return g.Conv("n", in, w); };
}
MakeNode QConv(Window2d w) {
  return [w](TileGraph& g, const ir::Tensor& in) { return g.QConv("n", in, w); };
}
MakeNode Pool(Window2d w) {
  return [w](TileGraph& g, const ir::Tensor& in) { return g.Pool("n", in, w); };
}
// One extent serves as both height and width. It is given explicitly because the window does not
// fix it: 4 inputs with kernel 3, stride 2 and padding 1 make (4 - 1) * 2 + 3 - 2 = 7 outputs, and
// the cases ask for 8, an output padding of one.
MakeNode Trans(Window2d w, int32_t out) {
  return [w, out](TileGraph& g, const ir::Tensor& in) { return g.TransConv("n", in, w, out, out); };
}
// Height comes before width here, while tiles put the column first: Up(1, 8, ...) is one row of
// eight columns, asked for as Tile(4, 0, 7, 0).
MakeNode Up(int32_t out_h, int32_t out_w, std::string mode) {
  return
      [=](TileGraph& g, const ir::Tensor& in) { return g.Upsample("n", in, out_h, out_w, mode); };
}
MakeNode Relu() {
  return [](TileGraph& g, const ir::Tensor& in) { return g.Relu("n", in); };
}
// Both operands are the same tensor, so "in" is the only producer the forward rule can take as its
// reference.
MakeNode Residual() {
  return [](TileGraph& g, const ir::Tensor& in) { return g.Residual("n", in, in); };
}

// One row of the table. The cases use designated initializers, which must follow the declaration
// order, so a new field belongs where the existing rows can still skip it.
struct RuleCase {
  std::string name{};
  ir::InternalGraph graph{};
  std::vector<Seed> seeds{};
  // Empty: the backward rule runs on "n". Otherwise the forward rule runs on "n" with this
  // reference node.
  std::string reference{};
  Record expected{};
  // Compared as a whole map, so the empty default also demands that the rule stores no consumer
  // tiles, as the resampling cases expect.
  std::map<std::string, Tile> consumer_tiles{};              // backward rule
  // With two consumers the cases expect "c2", the one built later. A node that has no consumer
  // besides the graph outputs answers with its own name.
  std::string first_consumer = "c1";                         // backward rule
  // Position of the old output tile inside the new one, counted row by row. In RealignStride1 the
  // output grows from columns and rows 4 to 5 to 3 to 8, six wide, so the old corner lies at (4 -
  // 3) * 6 + (4 - 3) = 7.
  int32_t offset = kUntouched;                               // forward rule
  // Optional rather than a plain vector because an empty list is a case of its own: NoConsumers
  // sets one, while an unset value keeps the list that Relations worked out.
  std::optional<std::vector<std::string>> consumers_of_n{};  // replaces that of "n" when set
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuleCase. Without it a failure would dump the raw bytes of the parameter.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// A record asking `tile` of the node it holds.
Dependencies Asking(const ir::InternalNodeVariant& node, const Tile& tile) {
  Dependencies d;
  d.op = node;
  // All three tiles are equal, as for a node that has been asked for a tile but whose own rule has
  // not run yet.
  d.itile = tile;
  d.otile = tile;
  d.unclamped_itile = tile;
  return d;
}

// Tiles are written as first column, first row, last column, last row, with both ends included.
// Input tiles are cut to the image while the unclamped ones are not, and for window nodes the
// border holds the difference.
std::vector<RuleCase> Cases() {
  // Output x reads inputs x - 1 to x + 1. Outputs 4 to 7 therefore read 3 to 8, and on an 8-wide
  // image that is cut to 3 to 7 with a border of 1 at the right and bottom.
  const Window2d k3p1{.k = 3, .stride = 1, .pad = Pad(1)};
  // Output x reads inputs 2x - 1 to 2x + 1, so outputs 4 to 7 read 7 to 15 and need no border on a
  // 16-wide image.
  const Window2d k3s2p1{.k = 3, .stride = 2, .pad = Pad(1)};
  // Same numbers as k3s2p1, read the other way: input i reaches outputs 2i - 1 to 2i + 1. Outputs
  // 5 to 7 take inputs 2 to 4, cut to 2 to 3 on a 4-wide image. The phase is the first output less
  // stride times the first input, 5 - 2 * 2 = 1.
  const Window2d trans{.k = 3, .stride = 2, .pad = Pad(1)};
  // Square input and a single consumer, so such a case needs to seed only "c1".
  const auto one = [](const MakeNode& make, int32_t size) {
    return NodeWithConsumers(make, size, size, 1);
  };
  // With several consumers the rule starts from the box around their tiles. In ConvTwoConsumers 0
  // to 3 and 2 to 5 join to 0 to 5, which reads -1 to 6, while each consumer's own tile is still
  // kept. Dilation widens the reach: in QConvDilated outputs 0 to 3 read 0 - 2 = -2 to 3 - 2 + 4 =
  // 5.
  std::vector<RuleCase> cases = {
      // Window rule.
      {.name = "ConvPadTopLeft",
       .graph = one(Conv(k3p1), 8),
       .seeds = {{"c1", Tile(0, 0, 3, 3)}},
       .expected = {Tile(0, 0, 4, 4), Tile(0, 0, 3, 3), Tile(-1, -1, 4, 4), {1, 1, 0, 0}},
       .consumer_tiles = {{"c1", Tile(0, 0, 3, 3)}}},
      {.name = "ConvPadBottomRight",
       .graph = one(Conv(k3p1), 8),
       .seeds = {{"c1", Tile(4, 4, 7, 7)}},
       .expected = {Tile(3, 3, 7, 7), Tile(4, 4, 7, 7), Tile(3, 3, 8, 8), {0, 0, 1, 1}},
       .consumer_tiles = {{"c1", Tile(4, 4, 7, 7)}}},
      {.name = "ConvStride2First",
       .graph = one(Conv(k3s2p1), 16),
       .seeds = {{"c1", Tile(0, 0, 3, 3)}},
       .expected = {Tile(0, 0, 7, 7), Tile(0, 0, 3, 3), Tile(-1, -1, 7, 7), {1, 1, 0, 0}},
       .consumer_tiles = {{"c1", Tile(0, 0, 3, 3)}}},
      {.name = "ConvStride2Inner",
       .graph = one(Conv(k3s2p1), 16),
       .seeds = {{"c1", Tile(4, 4, 7, 7)}},
       .expected = {Tile(7, 7, 15, 15), Tile(4, 4, 7, 7), Tile(7, 7, 15, 15), {}},
       .consumer_tiles = {{"c1", Tile(4, 4, 7, 7)}}},
      {.name = "QConvDilated",
       .graph = one(QConv({.k = 3, .stride = 1, .pad = Pad(2), .dilation = 2}), 8),
       .seeds = {{"c1", Tile(0, 0, 3, 3)}},
       .expected = {Tile(0, 0, 5, 5), Tile(0, 0, 3, 3), Tile(-2, -2, 5, 5), {2, 2, 0, 0}},
       .consumer_tiles = {{"c1", Tile(0, 0, 3, 3)}}},
      {.name = "Pool2Stride2",
       .graph = one(Pool({.k = 2, .stride = 2}), 16),
       .seeds = {{"c1", Tile(0, 0, 3, 3)}},
       .expected = {Tile(0, 0, 7, 7), Tile(0, 0, 3, 3), Tile(0, 0, 7, 7), {}},
       .consumer_tiles = {{"c1", Tile(0, 0, 3, 3)}}},
      {.name = "Pool3Stride2Pad1",
       .graph = one(Pool(k3s2p1), 8),
       .seeds = {{"c1", Tile(0, 0, 1, 1)}},
       .expected = {Tile(0, 0, 3, 3), Tile(0, 0, 1, 1), Tile(-1, -1, 3, 3), {1, 1, 0, 0}},
       .consumer_tiles = {{"c1", Tile(0, 0, 1, 1)}}},
      {.name = "ConvTwoConsumers",
       .graph = NodeWithConsumers(Conv(k3p1), 8, 8, 2),
       .seeds = {{"c1", Tile(0, 0, 3, 3)}, {"c2", Tile(2, 2, 5, 5)}},
       .expected = {Tile(0, 0, 6, 6), Tile(0, 0, 5, 5), Tile(-1, -1, 6, 6), {1, 1, 0, 0}},
       .consumer_tiles = {{"c1", Tile(0, 0, 3, 3)}, {"c2", Tile(2, 2, 5, 5)}},
       .first_consumer = "c2"},
      // Transposed-window rule: the first two border values are the output phase.
      {.name = "TransFirst",
       .graph = one(Trans(trans, 8), 4),
       .seeds = {{"c1", Tile(0, 0, 3, 3)}},
       .expected = {Tile(0, 0, 2, 2), Tile(0, 0, 3, 3), Tile(0, 0, 2, 2), {}},
       .consumer_tiles = {{"c1", Tile(0, 0, 3, 3)}}},
      {.name = "TransLast",
       .graph = one(Trans(trans, 8), 4),
       .seeds = {{"c1", Tile(5, 5, 7, 7)}},
       .expected = {Tile(2, 2, 3, 3), Tile(5, 5, 7, 7), Tile(2, 2, 4, 4), {1, 1, 0, 0}},
       .consumer_tiles = {{"c1", Tile(5, 5, 7, 7)}}},
      {.name = "TransPixel",
       .graph = one(Trans(trans, 8), 4),
       .seeds = {{"c1", Tile(1, 1, 1, 1)}},
       .expected = {Tile(0, 0, 1, 1), Tile(1, 1, 1, 1), Tile(0, 0, 1, 1), {1, 1, 0, 0}},
       .consumer_tiles = {{"c1", Tile(1, 1, 1, 1)}}},
      // Output row 3 with top padding 1 takes input row 2 (2 * 2 - 1 = 3), whatever the bottom
      // padding (an output padding makes it smaller); without top padding it does not.
      {.name = "TransPadTopLeft",
       .graph = one(Trans({.k = 3, .stride = 2, .pad = {1, 0, 1, 0}}, 8), 4),
       .seeds = {{"c1", Tile(0, 0, 3, 3)}},
       .expected = {Tile(0, 0, 2, 2), Tile(0, 0, 3, 3), Tile(0, 0, 2, 2), {}},
       .consumer_tiles = {{"c1", Tile(0, 0, 3, 3)}}},
      {.name = "TransPadBottomRight",
       .graph = one(Trans({.k = 3, .stride = 2, .pad = {0, 1, 0, 1}}, 8), 4),
       .seeds = {{"c1", Tile(0, 0, 3, 3)}},
       .expected = {Tile(0, 0, 1, 1), Tile(0, 0, 3, 3), Tile(0, 0, 1, 1), {}},
       .consumer_tiles = {{"c1", Tile(0, 0, 3, 3)}}},
      // Strides 3 and an output padding of two: output row 26 takes input row 9 (3 * 9 - 2 +
      // 1), which the bottom padding would have left out, leaving the window empty.
      {.name = "TransOutputPaddingTwo",
       .graph = one(Trans({.k = 3, .stride = 3, .pad = {2, 0, 2, 0}}, 28), 10),
       .seeds = {{"c1", Tile(26, 26, 26, 26)}},
       .expected = {Tile(9, 9, 9, 9), Tile(26, 26, 26, 26), Tile(9, 9, 9, 9), {-1, -1, 0, 0}},
       .consumer_tiles = {{"c1", Tile(26, 26, 26, 26)}}},
      // Pass-through rule.
      {.name = "ReluTwoConsumers",
       .graph = NodeWithConsumers(Relu(), 8, 8, 2),
       .seeds = {{"c1", Tile(0, 0, 3, 3)}, {"c2", Tile(2, 2, 5, 5)}},
       .expected = {Tile(0, 0, 5, 5), Tile(0, 0, 5, 5), Tile(0, 0, 5, 5), {}},
       .consumer_tiles = {{"c1", Tile(0, 0, 3, 3)}, {"c2", Tile(2, 2, 5, 5)}},
       .first_consumer = "c2"},
      {.name = "GraphOutputOnly",
       .graph = NodeWithConsumers(Relu(), 8, 8, 0),
       .seeds = {{"n", Tile(2, 2, 5, 5)}},
       .expected = {Tile(2, 2, 5, 5), Tile(2, 2, 5, 5), Tile(2, 2, 5, 5), {}},
       .first_consumer = "n"},
      {.name = "NoConsumers",
       .graph = NodeWithConsumers(Relu(), 8, 8, 0),
       .seeds = {{"n", Tile(1, 1, 2, 2)}},
       .expected = {Tile(1, 1, 2, 2), Tile(1, 1, 2, 2), Tile(1, 1, 2, 2), {}},
       .consumer_tiles = {{"n", Tile(1, 1, 2, 2)}},
       .first_consumer = "n",
       .consumers_of_n = std::vector<std::string>{}},
      {.name = "Concatenate",
       .graph =
           one(
               [](TileGraph& g, const ir::Tensor& in) {
                 // The same input twice: the consumer's tile passes through as it is, and a second
                 // input neither widens nor shifts it.
                 return g.Concat("n", {in, in});
               },
               8),
       .seeds = {{"c1", Tile(2, 2, 5, 5)}},
       .expected = {Tile(2, 2, 5, 5), Tile(2, 2, 5, 5), Tile(2, 2, 5, 5), {}},
       .consumer_tiles = {{"c1", Tile(2, 2, 5, 5)}}},
      {.name = "Pad",
       .graph = one([](TileGraph& g, const ir::Tensor& in) { return g.PadNode("n", in, 1); }, 8),
       .seeds = {{"c1", Tile(2, 2, 5, 5)}},
       .expected = {Tile(2, 2, 5, 5), Tile(2, 2, 5, 5), Tile(2, 2, 5, 5), {}},
       .consumer_tiles = {{"c1", Tile(2, 2, 5, 5)}}},
      {.name = "Mean",
       .graph = one([](TileGraph& g, const ir::Tensor& in) { return g.MeanNode("n", in); }, 8),
       .seeds = {{"c1", Tile(2, 2, 5, 5)}},
       .expected = {Tile(2, 2, 5, 5), Tile(2, 2, 5, 5), Tile(2, 2, 5, 5), {}},
       .consumer_tiles = {{"c1", Tile(2, 2, 5, 5)}}},
      // Resampling rule: every consumer's tile, no consumer tiles. A consumer that asks
      // for more than the seed (a pool's halo beside a sum) widens the output tile.
      {.name = "UpsampleTwoConsumers",
       .graph = NodeWithConsumers(Up(8, 8, "asymmetric"), 4, 4, 2),
       .seeds = {{"c1", Tile(0, 0, 1, 1)}, {"c2", Tile(4, 4, 7, 7)}},
       .expected = {Tile(0, 0, 3, 3), Tile(0, 0, 7, 7), Tile(0, 0, 3, 3), {}},
       .first_consumer = "c2"},
      {.name = "UpsampleHaloPastTheSeed",
       .graph = NodeWithConsumers(Up(8, 8, "asymmetric"), 4, 4, 2),
       .seeds = {{"c1", Tile(1, 3, 5, 6)}, {"c2", Tile(2, 4, 4, 5)}},
       .expected = {Tile(0, 1, 3, 3), Tile(1, 3, 5, 6), Tile(0, 1, 3, 3), {}},
       .first_consumer = "c2"},
      {.name = "UpsampleSeedHoldsTheOther",
       .graph = NodeWithConsumers(Up(8, 8, "asymmetric"), 4, 4, 2),
       .seeds = {{"c1", Tile(2, 2, 3, 3)}, {"c2", Tile(0, 0, 5, 5)}},
       .expected = {Tile(0, 0, 3, 3), Tile(0, 0, 5, 5), Tile(0, 0, 3, 3), {}},
       .first_consumer = "c2"},
      {.name = "SeedSkipsGraphOutputs",
       .graph = NodeWithConsumers(Up(8, 8, "asymmetric"), 4, 4, 2),
       .seeds = {{"c1", Tile(0, 0, 1, 1)}, {"c2", Tile(4, 4, 7, 7)}},
       .expected = {Tile(0, 0, 3, 3), Tile(0, 0, 7, 7), Tile(0, 0, 3, 3), {}},
       .first_consumer = "c2",
       .consumers_of_n = std::vector<std::string>{"c1", "GraphOutputs", "c2"}},
      {.name = "UpsampleAlignSingleRow",
       .graph = one(Up(1, 8, "align_corners"), 4),
       .seeds = {{"c1", Tile(4, 0, 7, 0)}},
       .expected = {Tile(1, 0, 3, 0), Tile(4, 0, 7, 0), Tile(1, 0, 3, 0), {}}},
      // Forward rules on "n" with reference "in".
      {.name = "RealignStride1",
       .graph = one(Conv(k3p1), 16),
       .seeds = {{"in", Tile(2, 2, 9, 9), Tile(2, 2, 9, 9)},
                 {"n", Tile(3, 3, 6, 6), Tile(4, 4, 5, 5)}},
       .reference = "in",
       .expected = {Tile(2, 2, 9, 9), Tile(3, 3, 8, 8), Tile(3, 3, 6, 6), {}},
       .offset = 7},
      {.name = "RealignStride2",
       .graph = one(Conv(k3s2p1), 16),
       .seeds = {{"in", Tile(0, 0, 9, 9)}, {"n", Tile(3, 3, 7, 7), Tile(2, 2, 3, 3)}},
       .reference = "in",
       .expected = {Tile(0, 0, 9, 9), Tile(0, 0, 4, 4), Tile(3, 3, 7, 7), {1, 1, 0, 0}},
       .offset = 12},
      // A window already on the reference tile keeps its record, and its output tile is the
      // one a residual sum after it reads from the start: an offset a node before it gave
      // (a part grown onto a fork's wider tile) does not reach past it.
      {.name = "RealignAligned",
       .graph = one(Conv(k3p1), 16),
       .seeds = {{"in", Tile(1, 1, 6, 6), Tile(2, 2, 9, 9)},
                 {"n", Tile(2, 2, 9, 9), Tile(3, 3, 8, 8), Tile(1, 1, 10, 10)}},
       .reference = "in",
       .expected = {Tile(2, 2, 9, 9), Tile(3, 3, 8, 8), Tile(1, 1, 10, 10), {}},
       .offset = 0},
      {.name = "ResidualOffset",
       .graph = one(Residual(), 16),
       .seeds = {{"in", Tile(0, 0, 9, 9)}, {"n", Tile(2, 3, 5, 6)}},
       .reference = "in",
       .expected = {Tile(2, 3, 5, 6), Tile(2, 3, 5, 6), Tile(2, 3, 5, 6), {}},
       .offset = 32},
      {.name = "CopyRule",
       .graph = one(Relu(), 16),
       .seeds = {{"in", Tile(0, 0, 9, 9), Tile(1, 2, 3, 4)}, {"n", Tile(5, 5, 6, 6)}},
       .reference = "in",
       .expected = {Tile(1, 2, 3, 4), Tile(1, 2, 3, 4), Tile(1, 2, 3, 4), {}}},
      // A transposed convolution up-samples: the tile before it is none of its own (copying it
      // once cut a U-Net's up-convolution to its input's extent before a residual sum).
      {.name = "NoChangeTransposed",
       .graph = one(Trans(trans, 8), 4),
       .seeds = {{"in", Tile(0, 0, 9, 9), Tile(1, 2, 3, 4)},
                 {"n", Tile(5, 5, 6, 6), std::nullopt, std::nullopt, {1, 1, 0, 0}}},
       .reference = "in",
       .expected = {Tile(5, 5, 6, 6), Tile(5, 5, 6, 6), Tile(5, 5, 6, 6), {1, 1, 0, 0}}},
      // A pooling reads its producer's buffer whole, as the convolutions do: outputs 2 and 3
      // read columns 3 to 7 of a fork tile that starts at column 2, so the window moves onto
      // that tile with a border of 1 and output 1 (never read) goes before them.
      {.name = "PoolMovesOntoTheForksTile",
       .graph = one(Pool(k3s2p1), 16),
       .seeds = {{"in", Tile(2, 2, 7, 7)}, {"n", Tile(3, 3, 7, 7), Tile(2, 2, 3, 3)}},
       .reference = "in",
       .expected = {Tile(2, 2, 7, 7), Tile(1, 1, 3, 3), Tile(3, 3, 7, 7), {1, 1, 0, 0}},
       .offset = 4},
  };
  // Resampling from 4 x 4 to 8 x 8 in the three coordinate modes.
  struct UpCase {
    std::string name, mode;
    // The seed is what "c1" asks of "n", and itile is what "n" must then ask of "in".
    Tile seed, itile;
  };
  // The first input is rounded down and the last one up, then held to the image. Output 4 maps to
  // 4 / 2 = 2 in asymmetric mode, to 4.5 / 2 - 0.5 = 1.75 in half_pixel and to 4 * 3 / 7 = 1.71 in
  // align_corners, hence a start of 2, 1 and 1. The inner seeds differ in column and row, so in
  // asymmetric mode swapped axes would show.
  const UpCase up[] = {
      {"UpsampleNearestEnd", "asymmetric", Tile(4, 4, 7, 7), Tile(2, 2, 3, 3)},
      {"UpsampleHalfPixelEnd", "half_pixel", Tile(4, 4, 7, 7), Tile(1, 1, 3, 3)},
      {"UpsampleAlignEnd", "align_corners", Tile(4, 4, 7, 7), Tile(1, 1, 3, 3)},
      {"UpsampleNearestInner", "asymmetric", Tile(2, 1, 5, 6), Tile(1, 0, 3, 3)},
      {"UpsampleHalfPixelInner", "half_pixel", Tile(2, 1, 5, 6), Tile(0, 0, 3, 3)},
      {"UpsampleAlignInner", "align_corners", Tile(2, 1, 5, 6), Tile(0, 0, 3, 3)},
  };
  for (const UpCase& c : up) {
    // The output tile equals the seed, and the unclamped tile equals the clamped one: resampling
    // records no overhang and no border.
    cases.push_back({.name = c.name,
                     .graph = one(Up(8, 8, c.mode), 4),
                     .seeds = {{"c1", c.seed}},
                     .expected = {c.itile, c.seed, c.itile, {}}});
  }
  return cases;
}

// Holds no state: each case builds its own Relations and records, so the cases do not depend on
// their order.
class TileRules : public ::testing::TestWithParam<RuleCase> {};

// Seeds the records, runs one rule on "n" and compares the record it leaves. The backward rule's
// result is read from the visitor's deps, the forward rule's from the seeded map, which it updates
// in place.
TEST_P(TileRules, Record) {
  const RuleCase& c = GetParam();
  Relations relations(c.graph);
  // Has to come before the visitor is asked anything, since both the first consumer and the
  // backward rule depend on this list.
  if (c.consumers_of_n) relations.consumers["n"] = *c.consumers_of_n;
  TileRecordMap seeded;
  for (const Seed& s : c.seeds) {
    Dependencies d;
    d.op = relations.ops.at(s.name);
    d.itile = s.itile;
    // An unset tile falls back to the input tile, so a seed can state just what differs.
    d.otile = s.otile.value_or(s.itile);
    d.unclamped_itile = s.unclamped.value_or(s.itile);
    d.top = s.border.top;
    d.left = s.border.left;
    d.right = s.border.right;
    d.bottom = s.border.bottom;
    seeded.emplace(s.name, d);
  }

  // Only the forward branch hands this out, so backward cases end with the sentinel and match the
  // default of RuleCase.
  int32_t offset = kUntouched;
  Dependencies got;
  if (c.reference.empty()) {
    DepVisitor visitor(seeded, relations);
    // Asked before the visit, while deps still holds nothing but the seeds.
    EXPECT_EQ(visitor.GetFirstConsumer("n"), c.first_consumer);
    relations.ops.at("n").Visit(visitor);
    got = visitor.deps.at("n");
    EXPECT_EQ(got.consumer_tiles, c.consumer_tiles);
  } else {
    // The visitor is a temporary. Its results outlive it because it writes to seeded and, through
    // the pointer, to offset.
    relations.ops.at("n").Visit(
        UpdateDependenciesVisitor(relations, seeded, &offset, c.reference, "n"));
    got = seeded.at("n");
    // The seeds carry no consumer tiles, and the forward rule must not add any.
    EXPECT_TRUE(got.consumer_tiles.empty());
  }
  // Compares only which kind of node the record holds, not the node's contents.
  EXPECT_EQ(got.op.index(), relations.ops.at("n").index());
  EXPECT_EQ(got.itile, c.expected.itile);
  EXPECT_EQ(got.otile, c.expected.otile);
  EXPECT_EQ(got.unclamped_itile, c.expected.unclamped);
  // The outer parentheses are needed: the preprocessor would otherwise split the braced list at
  // its commas into extra macro arguments.
  EXPECT_EQ((Border{got.top, got.left, got.right, got.bottom}), c.expected.border);
  EXPECT_TRUE(got.input_offsets.empty());
  EXPECT_EQ(offset, c.offset);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TileRules, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// DependentTile answers for a single output pixel, column first. Its result may lie outside the
// image, because the cut is left to the rules that call for it.
TEST(DependentTile, WindowsAreNotCutToTheImage) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 8, 8);
  g.Conv("conv", in, {.k = 3, .stride = 2, .pad = Pad(1), .dilation = 2});
  g.Pool("pool", in, {.k = 2, .stride = 2});
  g.TransConv("trans", in, {.k = 3, .stride = 2, .pad = Pad(1)}, 16, 16);
  // Without padding the full output is (8 - 1) * 2 + 3 = 17.
  g.TransConv("trans0", in, {.k = 3, .stride = 2}, 17, 17);
  // Only "in" is a graph output; the four nodes are still found in ops by name.
  const Relations relations(g.Build({in}));
  // Column 0 starts at 0 * 2 - 1 = -1 and row 1 at 1 * 2 - 1 = 1. Kernel 3 with dilation 2 spans 2
  // * 2 = 4 further, to 3 and 5.
  EXPECT_EQ(DependentTile(*relations.ops.at("conv").get<ir::Conv2d>(), 0, 1), Tile(-1, 1, 3, 5));
  EXPECT_EQ(DependentTile(*relations.ops.at("pool").get<ir::MaxPool2d>(), 3, 0), Tile(6, 0, 7, 1));
  // Row 2 starts at (2 - 2 + 1 + 1) / 2 = 1 and ends at (2 + 1) / 2 = 1, so it takes input row 1
  // alone.
  EXPECT_EQ(DependentTile(*relations.ops.at("trans").get<ir::TransConv2d>(), 0, 2),
            Tile(0, 1, 0, 1));
  // (0 - 2 + 0 + 1) / 2 truncates toward zero, to 0 rather than -1.
  EXPECT_EQ(DependentTile(*relations.ops.at("trans0").get<ir::TransConv2d>(), 0, 0),
            Tile(0, 0, 0, 0));
}

// Output column 1 of a 1 x 1 transposed convolution with strides 2 receives no input.
TEST(TileRulesErrors, TransposedKernelNarrowerThanStride) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 4, 4);
  // Input i reaches only output 2i, so every odd output column or row is left without a source.
  const ir::Tensor up = g.TransConv("up", in, {.k = 1, .stride = 2}, 8, 8);
  const Relations relations(g.Build({up}));
  // The matcher needs a callable, hence the lambda. The message has to name both the node and the
  // pixel.
  EXPECT_THAT(
      [&] { DependentTile(*relations.ops.at("up").get<ir::TransConv2d>(), 1, 0); },
      ::testing::ThrowsMessage<std::runtime_error>(AllOf(HasSubstr("'up'"), HasSubstr("(1,0)"))));

  TileRecordMap seeded;
  // The tile's far corner (3, 3) is odd on both axes, so the rule fails there. Its message names
  // the whole tile instead of a pixel.
  seeded["up"] = Asking(relations.ops.at("up"), Tile(0, 0, 3, 3));
  DepVisitor visitor(seeded, relations);
  EXPECT_THAT([&] { relations.ops.at("up").Visit(visitor); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  AllOf(HasSubstr("'up'"), HasSubstr("Tile[(0,0), (3,3)]"))));
  // A rule that throws leaves the seeded record as it was.
  EXPECT_EQ(visitor.deps.at("up").itile, Tile(0, 0, 3, 3));
}

// The transposed windows and the re-alignment divide by the strides.
TEST(TileRulesErrors, StridesBelowOneAreRefused) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 4, 4);
  const ir::Tensor up = g.TransConv("up", in, {.k = 3}, 8, 8);
  const ir::Tensor conv = g.Conv("conv", in, {.k = 3});
  Relations relations(g.Build({up, conv}));
  // Strides are changed after the graph is built, so the graph and its Relations are made from the
  // original nodes. The two nodes have the zero on different axes, so a check of just one axis
  // would miss one of them.
  relations.ops.at("up").get<ir::TransConv2d>()->strides = {0, 1};
  relations.ops.at("conv").get<ir::Conv2d>()->strides = {1, 0};
  // Integer division by zero is undefined behaviour in C++, so the refusal has to come before the
  // division.
  EXPECT_THAT([&] { DependentTile(*relations.ops.at("up").get<ir::TransConv2d>(), 0, 0); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("'up'")));
  TileRecordMap records;
  // Both records are present, so that the exception comes from the stride and not from a failed
  // lookup.
  records["in"] = Asking(relations.ops.at("in"), Tile(0, 0, 3, 3));
  records["conv"] = Asking(relations.ops.at("conv"), Tile(0, 0, 1, 1));
  int32_t offset = 0;
  EXPECT_THAT(
      [&] {
        relations.ops.at("conv").Visit(
            UpdateDependenciesVisitor(relations, records, &offset, "in", "conv"));
      },
      ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("'conv'")));
}

TEST(TileRulesErrors, WindowWhollyInThePadding) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 4, 4);
  // Outputs 0 to 1 read inputs -3 to -2, entirely before the first pixel. Cutting that window to
  // the image leaves nothing, and the rule has to throw instead of recording an empty tile.
  const ir::Tensor conv = g.Conv("conv", in, {.k = 1, .stride = 1, .pad = Pad(3)});
  const Relations relations(g.Build({conv}));
  TileRecordMap seeded;
  seeded["conv"] = Asking(relations.ops.at("conv"), Tile(0, 0, 1, 1));
  DepVisitor visitor(seeded, relations);
  EXPECT_THAT([&] { relations.ops.at("conv").Visit(visitor); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  AllOf(HasSubstr("'conv'"), HasSubstr("Tile[(0,0), (1,1)]"))));
}

TEST(TileRulesErrors, MissingEntriesThrowBeforeAnythingIsWritten) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 8, 8);
  const ir::Tensor relu = g.Relu("relu", in);
  const Relations relations(g.Build({relu}));
  // No record for the node nor for any consumer.
  DepVisitor visitor({}, relations);
  // The node has a consumer in the graph, but neither of them has a record to take a tile from.
  EXPECT_THROW(relations.ops.at("relu").Visit(visitor), std::out_of_range);
  EXPECT_TRUE(visitor.deps.empty());
  // A node without a consumer entry.
  ir::ReLU stray;
  // This node is built by hand and never added to the graph, so Relations knows nothing of it.
  stray.input = in;
  stray.output = TileGraph::Activation("stray", 8, 8);
  // The visitor is called directly because the stray node sits in no variant of ops.
  EXPECT_THROW(visitor(stray), std::out_of_range);
  EXPECT_TRUE(visitor.deps.empty());

  TileRecordMap records;
  int32_t offset = 0;
  // Both the reference "in" and the node itself lack a record here.
  EXPECT_THROW(relations.ops.at("relu").Visit(
                   UpdateDependenciesVisitor(relations, records, &offset, "in", "relu")),
               std::out_of_range);
}

// Backward traversal may meet both kinds of node, so visiting them must neither throw nor add an
// entry.
TEST(TileRules, EmptyNodesAndTheOutputNodeGetNoRecord) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 8, 8);
  const Relations relations(g.Build({in}));
  DepVisitor visitor({}, relations);
  // A default-constructed variant holds no node.
  ir::InternalNodeVariant empty;
  empty.Visit(visitor);
  relations.ops.at(kGraphOutputsId).Visit(visitor);
  EXPECT_TRUE(visitor.deps.empty());
}

// The forward visitor treats an empty node differently from DepVisitor: it ends in a check failure
// instead of passing it by. GoogleTest runs suites whose names end in DeathTest before the others.
TEST(TileRulesDeathTest, ForwardRuleOnAnEmptyNode) {
  TileGraph g;
  const Relations relations(g.Build({g.Input("in", 8, 8)}));
  TileRecordMap records;
  int32_t offset = 0;
  ir::InternalNodeVariant empty;
  // The expected message is a regular expression, so its parentheses and full stop are escaped.
  EXPECT_CHECK_FAILURE(
      empty.Visit(UpdateDependenciesVisitor(relations, records, &offset, "in", "in")),
      "Called operator\\(\\) on an Empty Variant\\.");
}

}  // namespace
}  // namespace nyra::compile
