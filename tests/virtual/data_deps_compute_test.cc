// Tile dependency computation: how outputs are cut, which nodes get records, and the
// forward pass across forks that meet in a residual addition.
#include <cstdint>
#include <map>
#include <set>
#include <string>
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
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

const Window2d k3p1{.k = 3, .stride = 1, .pad = Pad(1)};

std::vector<Tile> TilesOf(const DependencyMap& deps, const std::string& output) {
  std::vector<Tile> tiles;
  for (const auto& [tile, records] : deps.at(output)) tiles.push_back(tile);
  return tiles;
}

std::vector<std::string> Names(const std::vector<Dependencies>& records) {
  std::vector<std::string> names;
  for (const Dependencies& d : records) names.push_back(d.op.Visit(GetTensor{}).id);
  return names;
}

const Dependencies& RecordOf(const std::vector<Dependencies>& records, const std::string& name) {
  for (const Dependencies& d : records) {
    if (d.op.Visit(GetTensor{}).id == name) return d;
  }
  throw std::out_of_range("no record of " + name);
}

TEST(GetDependencies, CutsRowByRowAndIteratesColumnByColumn) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 10, 7);
  const Relations relations(g.Build({in}));
  const DependencyMap deps = GetDependencies(relations, {{"in", {4, 4}}}, false);
  EXPECT_THAT(TilesOf(deps, "in"),
              ElementsAre(Tile(0, 0, 3, 3), Tile(0, 4, 3, 7), Tile(0, 8, 3, 9), Tile(4, 0, 6, 3),
                          Tile(4, 4, 6, 7), Tile(4, 8, 6, 9)));
  // An output that is a subgraph input has the input's own record, one per tile.
  for (const auto& [tile, records] : deps.at("in")) {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].op.is<ir::Var>());
    EXPECT_EQ(records[0].itile, tile);
    EXPECT_EQ(records[0].otile, tile);
  }
}

TEST(GetDependencies, TilesTheExtentsTheLayoutNames) {
  ir::Var var;
  var.output = {ir::DataType::Int8, ir::Shape({6, 9, 8}, ir::Layout{'H', 'W', 'C'}), "in"};
  TileGraph g;
  g.Add(var);
  const Relations relations(g.Build({var.output}));
  const DependencyMap deps = GetDependencies(relations, {{"in", {4, 4}}}, false);
  EXPECT_THAT(TilesOf(deps, "in"),
              ElementsAre(Tile(0, 0, 3, 3), Tile(0, 4, 3, 5), Tile(4, 0, 7, 3), Tile(4, 4, 7, 5),
                          Tile(8, 0, 8, 3), Tile(8, 4, 8, 5)));
}

TEST(GetDependencies, OutputsWithoutPixelsHaveNoEntry) {
  TileGraph g;
  const ir::Tensor empty = g.Input("empty", 0, 7);
  const ir::Tensor in = g.Input("in", 2, 2);
  const Relations relations(g.Build({empty, in}));
  const DependencyMap deps = GetDependencies(relations, {{"empty", {4, 4}}, {"in", {4, 4}}}, false);
  EXPECT_THAT(deps, ElementsAre(Pair("in", ::testing::SizeIs(1))));
}

TEST(GetDependencies, OutputWithoutTileSizeThrows) {
  TileGraph g;
  const Relations relations(g.Build({g.Input("in", 4, 4)}));
  EXPECT_THROW(GetDependencies(relations, {{"other", {4, 4}}}, false), std::out_of_range);
}

TEST(GetDependenciesDeathTest, RankTwoOutputIsUnsupported) {
  ir::Var var;
  var.output = {ir::DataType::Int8, ir::Shape({4, 4}, ir::layout::HW), "in"};
  TileGraph g;
  g.Add(var);
  const Relations relations(g.Build({var.output}));
  EXPECT_CHECK_FAILURE(GetDependencies(relations, {{"in", {4, 4}}}, false), "Unsupported rank 2");
}

// in -> conv -> relu; a constant weight and a second input feeding nothing on the path.
TEST(GetDependencies, RecordsFollowTheNodeOrderAndSkipConstants) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 8, 8);
  g.Input("unused", 8, 8);
  const ir::Tensor conv = g.QConv("conv", in, k3p1);
  const ir::Tensor relu = g.Relu("relu", conv);
  const Relations relations(g.Build({relu}));

  std::set<std::string> path;
  std::set<std::string> visited;
  GetPathNodes("relu", relations, path, visited);
  EXPECT_EQ(path, (std::set<std::string>{"conv", "in", "relu"}));
  EXPECT_THAT(visited, ::testing::Contains("conv"));

  const DependencyMap deps = GetDependencies(relations, {{"relu", {4, 4}}}, false);
  const std::vector<Dependencies>& first = deps.at("relu").at(Tile(0, 0, 3, 3));
  EXPECT_THAT(Names(first), ElementsAre("in", "conv", "relu"));
  EXPECT_EQ(RecordOf(first, "in").itile, Tile(0, 0, 4, 4));
  EXPECT_EQ(RecordOf(first, "conv").unclamped_itile, Tile(-1, -1, 4, 4));
  EXPECT_THAT(RecordOf(first, "in").consumer_tiles, ElementsAre(Pair("conv", Tile(0, 0, 4, 4))));

  const DependencyMap inputs = GetDependencies(relations, {{"relu", {4, 4}}}, true);
  for (const auto& [tile, records] : inputs.at("relu")) {
    EXPECT_THAT(Names(records), ElementsAre("in"));
  }
}

TEST(GetDependencies, InputsOnlyKeepsEveryVarInNodeOrder) {
  TileGraph g;
  const ir::Tensor a = g.Input("a", 8, 8);
  const ir::Tensor b = g.Input("b", 8, 8);
  const ir::Tensor conv = g.Conv("conv", b, k3p1);
  const ir::Tensor sum = g.Residual("sum", a, conv);
  const Relations relations(g.Build({sum}));
  const DependencyMap deps = GetDependencies(relations, {{"sum", {8, 8}}}, true);
  const std::vector<Dependencies>& records = deps.at("sum").at(Tile(0, 0, 7, 7));
  EXPECT_THAT(Names(records), ElementsAre("a", "b"));
  EXPECT_EQ(records[0].itile, Tile(0, 0, 7, 7));
  EXPECT_EQ(records[1].itile, Tile(0, 0, 7, 7));
}

// r feeds two convolutions on the path and a third that only the other output needs.
TEST(CalculateTileDependency, ConsumersOnThePathWidenTheirProducer) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 8, 8);
  const ir::Tensor r = g.Relu("r", in);
  const ir::Tensor c1 = g.Conv("c1", r, k3p1);
  const ir::Tensor c2 = g.Conv("c2", r, {.k = 5, .stride = 1, .pad = Pad(2)});
  const ir::Tensor c3 = g.Conv("c3", r, {.k = 7, .stride = 1, .pad = Pad(3)});
  const ir::Tensor cat = g.Concat("cat", {c1, c2});
  const Relations relations(g.Build({cat, c3}));
  std::set<std::string> path;
  std::set<std::string> visited;
  GetPathNodes("cat", relations, path, visited);
  const std::vector<Dependencies> records =
      CalculateTileDependency(relations, "cat", path, Tile(0, 0, 3, 3), false);
  EXPECT_THAT(Names(records), ElementsAre("in", "r", "c1", "c2", "cat"));
  const Dependencies& fork = RecordOf(records, "r");
  EXPECT_EQ(fork.otile, Tile(0, 0, 5, 5));
  EXPECT_EQ(fork.itile, Tile(0, 0, 5, 5));
  EXPECT_THAT(fork.consumer_tiles,
              ElementsAre(Pair("c1", Tile(0, 0, 4, 4)), Pair("c2", Tile(0, 0, 5, 5))));
  // The forward pass moves the narrower branch onto the fork's tile.
  EXPECT_EQ(RecordOf(records, "c1").itile, Tile(0, 0, 5, 5));
  EXPECT_EQ(RecordOf(records, "c1").otile, Tile(0, 0, 4, 4));
  EXPECT_THAT(RecordOf(records, "c1").input_offsets, IsEmpty());
}

// x feeds a 3 x 3 convolution and the residual addition directly.
TEST(CalculateTileDependency, ForkMeetingInAResidualGivesBothOffsets) {
  TileGraph g;
  const ir::Tensor x = g.Input("x", 8, 8);
  const ir::Tensor a = g.Conv("a", x, k3p1);
  const ir::Tensor sum = g.Residual("sum", a, x);
  const Relations relations(g.Build({sum}));
  const DependencyMap deps = GetDependencies(relations, {{"sum", {4, 4}}}, false);

  const std::vector<Dependencies>& first = deps.at("sum").at(Tile(0, 0, 3, 3));
  EXPECT_THAT(RecordOf(first, "sum").input_offsets, ElementsAre(Pair("a", 0), Pair("x", 0)));
  EXPECT_EQ(RecordOf(first, "x").otile, Tile(0, 0, 4, 4));

  // The skip branch starts one row and one column after the fork's 5 x 5 tile.
  const std::vector<Dependencies>& last = deps.at("sum").at(Tile(4, 4, 7, 7));
  EXPECT_EQ(RecordOf(last, "x").otile, Tile(3, 3, 7, 7));
  EXPECT_THAT(RecordOf(last, "sum").input_offsets, ElementsAre(Pair("a", 0), Pair("x", 6)));
  EXPECT_THAT(RecordOf(last, "a").input_offsets, IsEmpty());
  for (const auto& [tile, records] : deps.at("sum")) {
    EXPECT_THAT(Names(records), ElementsAre("x", "a", "sum"));
  }
}

// x is added twice: after a 3 x 3 convolution, and again to a convolution of that sum (1 x 1,
// or 3 x 3, which grows the first sum's tile and x's by one more pixel). Each addition reads x
// at its own tile's place inside x's grown tile.
TEST(CalculateTileDependency, ForkReadByTwoResidualsGivesEachItsOffset) {
  struct Case {
    int32_t k;
    Tile tile, x, first;
    int32_t first_offset, second_offset;
  };
  const Case cases[] = {
      {1, Tile(0, 0, 3, 3), Tile(0, 0, 4, 4), Tile(0, 0, 3, 3), 0, 0},
      {1, Tile(4, 0, 7, 3), Tile(3, 0, 7, 4), Tile(4, 0, 7, 3), 1, 1},
      {1, Tile(0, 4, 3, 7), Tile(0, 3, 4, 7), Tile(0, 4, 3, 7), 5, 5},
      {1, Tile(4, 4, 7, 7), Tile(3, 3, 7, 7), Tile(4, 4, 7, 7), 6, 6},
      {3, Tile(0, 0, 3, 3), Tile(0, 0, 5, 5), Tile(0, 0, 4, 4), 0, 0},
      {3, Tile(4, 0, 7, 3), Tile(2, 0, 7, 5), Tile(3, 0, 7, 4), 1, 2},
      {3, Tile(4, 4, 7, 7), Tile(2, 2, 7, 7), Tile(3, 3, 7, 7), 7, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.k) + " " + testing::PrintToString(c.tile));
    TileGraph g;
    const ir::Tensor x = g.Input("x", 8, 8);
    const ir::Tensor a = g.Conv("a", x, k3p1);
    const ir::Tensor first = g.Residual("first", a, x);
    const ir::Tensor b = g.Conv("b", first, {.k = c.k, .stride = 1, .pad = Pad(c.k / 2)});
    const ir::Tensor second = g.Residual("second", b, x);
    const Relations relations(g.Build({second}));
    const DependencyMap deps = GetDependencies(relations, {{"second", {4, 4}}}, false);
    const std::vector<Dependencies>& records = deps.at("second").at(c.tile);
    EXPECT_EQ(RecordOf(records, "x").otile, c.x);
    EXPECT_EQ(RecordOf(records, "first").otile, c.first);
    EXPECT_EQ(RecordOf(records, "first").input_offsets.at("x"), c.first_offset);
    EXPECT_EQ(RecordOf(records, "second").input_offsets.at("x"), c.second_offset);
  }
}

// The skip branch reaches the addition through a node that takes over the fork's tile (as
// the activation of a duplicated node does): its offset is the skip tile's place in that tile.
TEST(CalculateTileDependency, SkipBranchThroughATileCopyingNodeGetsItsOffset) {
  TileGraph g;
  const ir::Tensor x = g.Input("x", 8, 8);
  const ir::Tensor a = g.Conv("a", x, k3p1);
  const ir::Tensor skip = g.Relu("skip", x);
  const ir::Tensor sum = g.Residual("sum", a, skip);
  const Relations relations(g.Build({sum}));
  const DependencyMap deps = GetDependencies(relations, {{"sum", {4, 4}}}, false);

  const std::vector<Dependencies>& first = deps.at("sum").at(Tile(0, 0, 3, 3));
  EXPECT_THAT(RecordOf(first, "sum").input_offsets, ElementsAre(Pair("a", 0), Pair("skip", 0)));
  const std::vector<Dependencies>& last = deps.at("sum").at(Tile(4, 4, 7, 7));
  EXPECT_EQ(RecordOf(last, "skip").otile, Tile(3, 3, 7, 7));
  EXPECT_THAT(RecordOf(last, "sum").input_offsets, ElementsAre(Pair("a", 0), Pair("skip", 6)));
  const std::vector<Dependencies>& right = deps.at("sum").at(Tile(4, 0, 7, 3));
  EXPECT_EQ(RecordOf(right, "skip").otile, Tile(3, 0, 7, 4));
  EXPECT_THAT(RecordOf(right, "sum").input_offsets, ElementsAre(Pair("a", 0), Pair("skip", 1)));
}

// A pyramid's upsample-and-add: the sum's accumulators come from a 1x1 lateral of x while the
// strided branch reads the wider part of x. The lateral keeps the sum's tile and reads its
// window inside x's (a negative border); the resampling's input tile is its producer's.
TEST(CalculateTileDependency, UpsampleAddKeepsTheAccumulatorTile) {
  TileGraph g;
  const ir::Tensor x = g.Input("x", 16, 16);
  const ir::Tensor lat = g.QConv("lat", x, Window2d{.k = 1, .stride = 1, .pad = Pad(0)});
  const ir::Tensor down = g.QConv("down", x, Window2d{.k = 3, .stride = 2, .pad = Pad(1)});
  const ir::Tensor up = g.Upsample("up", down, 16, 16, "asymmetric");
  const ir::Tensor sum = g.Residual("sum", lat, up);
  const Relations relations(g.Build({sum}));
  const DependencyMap deps = GetDependencies(relations, {{"sum", {6, 6}}}, false);
  struct Case {
    Tile tile, x;
    int32_t left, top;
  };
  const Case cases[] = {
      {Tile(0, 0, 5, 5), Tile(0, 0, 7, 7), 0, 0},
      {Tile(6, 0, 11, 5), Tile(5, 0, 13, 7), -1, 0},
      {Tile(0, 6, 5, 11), Tile(0, 5, 7, 13), 0, -1},
      {Tile(12, 12, 15, 15), Tile(11, 11, 15, 15), -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tile));
    const std::vector<Dependencies>& records = deps.at("sum").at(c.tile);
    EXPECT_EQ(RecordOf(records, "x").otile, c.x);
    const Dependencies& l = RecordOf(records, "lat");
    EXPECT_EQ(l.otile, c.tile);
    EXPECT_EQ(l.itile, c.x);
    EXPECT_EQ(l.left, c.left);
    EXPECT_EQ(l.top, c.top);
    EXPECT_EQ(RecordOf(records, "up").itile, RecordOf(records, "down").otile);
    EXPECT_THAT(RecordOf(records, "sum").input_offsets, ElementsAre(Pair("lat", 0), Pair("up", 0)));
  }
}

// The strided branch is the narrower one here: its convolution grows inside x's tile and
// the resampling reads that grown tile at its place, keeping its own output tile.
TEST(CalculateTileDependency, UpsampledOperandReadsItsProducersGrownTile) {
  TileGraph g;
  const ir::Tensor x = g.Input("x", 16, 16);
  const ir::Tensor lat = g.QConv("lat", x, Window2d{.k = 5, .stride = 1, .pad = Pad(2)});
  const ir::Tensor down = g.QConv("down", x, Window2d{.k = 1, .stride = 2, .pad = Pad(0)});
  const ir::Tensor act = g.Relu("act", down);
  const ir::Tensor up = g.Upsample("up", act, 16, 16, "asymmetric");
  const ir::Tensor sum = g.Residual("sum", lat, up);
  const Relations relations(g.Build({sum}));
  const DependencyMap deps = GetDependencies(relations, {{"sum", {6, 6}}}, false);
  for (const auto& [tile, records] : deps.at("sum")) {
    SCOPED_TRACE(testing::PrintToString(tile));
    EXPECT_EQ(RecordOf(records, "lat").otile, tile);
    const Dependencies& u = RecordOf(records, "up");
    EXPECT_EQ(u.otile, tile);
    EXPECT_EQ(u.itile, RecordOf(records, "act").otile);
    EXPECT_EQ(RecordOf(records, "act").otile, RecordOf(records, "down").otile);
    EXPECT_EQ(RecordOf(records, "sum").input_offsets.at("up"), 0);
  }
}

// A pyramid's merge whose lateral is a 1 x 1 convolution of a concatenation: one part of it,
// a 1 x 1 convolution of x, grows onto x's wider tile (the strided branch's), and the lateral
// reads that part at its place. The lateral's own tile is the sum's, so the sum reads its
// residual operand from the start, not at the grown part's offset.
TEST(CalculateTileDependency, LateralOfAConcatenationPastAGrownPartHasNoOffset) {
  TileGraph g;
  const ir::Tensor x = g.Input("x", 16, 16);
  const ir::Tensor y = g.Input("y", 16, 16);
  const ir::Tensor down = g.QConv("down", x, Window2d{.k = 3, .stride = 2, .pad = Pad(1)});
  const ir::Tensor up = g.Upsample("up", down, 16, 16, "asymmetric");
  const ir::Tensor acc = g.QConv("acc", up, Window2d{.k = 1, .stride = 1, .pad = Pad(0)});
  const ir::Tensor part = g.QConv("part", x, Window2d{.k = 1, .stride = 1, .pad = Pad(0)});
  const ir::Tensor cat = g.Concat("cat", {part, y});
  const ir::Tensor lat = g.QConv("lat", cat, Window2d{.k = 1, .stride = 1, .pad = Pad(0)});
  const ir::Tensor sum = g.Residual("sum", acc, lat);
  const Relations relations(g.Build({sum}));
  const DependencyMap deps = GetDependencies(relations, {{"sum", {6, 6}}}, false);
  struct Case {
    Tile tile, x;
  };
  // The part's tile is x's: the sum's tile lies 0, 1, 8 and 10 pixels into it.
  const Case cases[] = {
      {Tile(0, 0, 5, 5), Tile(0, 0, 7, 7)},
      {Tile(6, 0, 11, 5), Tile(5, 0, 13, 7)},
      {Tile(0, 6, 5, 11), Tile(0, 5, 7, 13)},
      {Tile(6, 6, 11, 11), Tile(5, 5, 13, 13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tile));
    const std::vector<Dependencies>& records = deps.at("sum").at(c.tile);
    EXPECT_EQ(RecordOf(records, "x").otile, c.x);
    EXPECT_EQ(RecordOf(records, "part").otile, c.x);
    EXPECT_EQ(RecordOf(records, "lat").itile, c.tile);
    EXPECT_EQ(RecordOf(records, "lat").otile, c.tile);
    EXPECT_THAT(RecordOf(records, "sum").input_offsets,
                ElementsAre(Pair("acc", 0), Pair("lat", 0)));
  }
}

// A fork read by a pooling and by a wider window (a padded convolution) that meet in a sum:
// the pooling reads the fork's whole tile, as the buffer holds it, with its border and output
// tile moved to match, and the sum reads the pooling's output at the matching offset. A pooling
// whose tile is the first rows of the fork's keeps its own record. A pooling of several readers
// is moved alike, its fork's tile starting on the pooling's stride grid.
TEST(CalculateTileDependency, PoolingBesideAWiderWindowReadsTheForksTile) {
  // Who reads the pooling: the sum alone, or the output store too (the pooling is also a graph
  // output), its input reaching it straight from the fork, through a ReLU (as a cast in the bf16
  // graph) or through a 3x3 convolution "lead".
  enum class Readers { kSum, kSumAndStore, kSumAndStoreAfterRelu, kSumAndStoreAfterConv };
  struct Case {
    const char* name;
    int32_t h;
    int32_t w;
    Window2d pool;
    Window2d conv;
    std::pair<int32_t, int32_t> tile_size;
    Tile tile;
    Tile itile;  // the pooling's
    Tile otile;
    int32_t top;
    int32_t left;
    int32_t offset;  // the sum's into the pooling's output tile
    Readers readers;
  };
  const Window2d k1s3{.k = 1, .stride = 3, .pad = Pad(0)};
  const Window2d k3s3p1{.k = 3, .stride = 3, .pad = Pad(1)};
  const Window2d k1s1{.k = 1, .stride = 1, .pad = Pad(0)};
  const Window2d k5s3p2{.k = 5, .stride = 3, .pad = Pad(2)};
  const Case cases[] = {
      // The fork's tile is two columns wide, the pooling's window one: read with its row length.
      {"OneColumnFromTwo",
       4,
       2,
       k1s3,
       k3s3p1,
       {2, 1},
       Tile(0, 0, 0, 1),
       Tile(0, 0, 1, 3),
       Tile(0, 0, 0, 1),
       0,
       0,
       0,
       Readers::kSum},
      {"FirstTileOfMany",
       12,
       12,
       k1s3,
       k3s3p1,
       {2, 2},
       Tile(0, 0, 1, 1),
       Tile(0, 0, 4, 4),
       Tile(0, 0, 1, 1),
       0,
       0,
       0,
       Readers::kSum},
      // The fork's tile starts a row and a column before the pooling's window, off its stride
      // grid: a column and a row of outputs (never read) go before the asked ones.
      {"InnerTileOffTheStrideGrid",
       12,
       12,
       k1s3,
       k3s3p1,
       {2, 2},
       Tile(2, 2, 3, 3),
       Tile(5, 5, 10, 10),
       Tile(1, 1, 3, 3),
       2,
       2,
       4,
       Readers::kSum},
      {"SameStartAndWidthKeepsItsRecord",
       8,
       4,
       k1s1,
       k3p1,
       {4, 4},
       Tile(0, 0, 3, 3),
       Tile(0, 0, 3, 3),
       Tile(0, 0, 3, 3),
       0,
       0,
       0,
       Readers::kSum},
      {"StartsARowLater",
       8,
       4,
       k1s1,
       k3p1,
       {4, 4},
       Tile(0, 4, 3, 7),
       Tile(0, 3, 3, 7),
       Tile(0, 3, 3, 7),
       0,
       0,
       4,
       Readers::kSum},
      // A pooling that is also a graph output has two readers: it is moved onto the fork's tile
      // all the same, and its grown tile holds only its own outputs, which the store writes.
      {"OutputReadsOneColumnFromTwo",
       4,
       2,
       k1s3,
       k3s3p1,
       {2, 1},
       Tile(0, 0, 0, 1),
       Tile(0, 0, 1, 3),
       Tile(0, 0, 0, 1),
       0,
       0,
       0,
       Readers::kSumAndStore},
      {"OutputFirstTileOfMany",
       12,
       12,
       k1s3,
       k3s3p1,
       {2, 2},
       Tile(0, 0, 1, 1),
       Tile(0, 0, 4, 4),
       Tile(0, 0, 1, 1),
       0,
       0,
       0,
       Readers::kSumAndStore},
      // The fork's tile would start a row and a column before the pooling's window, off its
      // stride grid; it starts on the grid instead, so the output before the asked ones is one
      // the pooling computes from its own window.
      {"OutputInnerTileStartsOnTheStrideGrid",
       12,
       12,
       k1s3,
       k3s3p1,
       {2, 2},
       Tile(2, 2, 3, 3),
       Tile(3, 3, 10, 10),
       Tile(1, 1, 3, 3),
       0,
       0,
       4,
       Readers::kSumAndStore},
      {"OutputAfterReluInnerTileStartsOnTheStrideGrid",
       12,
       12,
       k1s3,
       k3s3p1,
       {2, 2},
       Tile(2, 2, 3, 3),
       Tile(3, 3, 10, 10),
       Tile(1, 1, 3, 3),
       0,
       0,
       4,
       Readers::kSumAndStoreAfterRelu},
      // The fork's tile starts where the lead's window grows onto the pooling's grid: the lead
      // reads from 2 (not 4, the wider convolution's start) and makes 3..10, the pooling 1..3.
      {"OutputAfterAConvolutionStartsOnTheGridThroughIt",
       12,
       12,
       k1s3,
       k5s3p2,
       {2, 2},
       Tile(2, 2, 3, 3),
       Tile(3, 3, 10, 10),
       Tile(1, 1, 3, 3),
       0,
       0,
       4,
       Readers::kSumAndStoreAfterConv},
      {"OutputStartsARowLater",
       8,
       4,
       k1s1,
       k3p1,
       {4, 4},
       Tile(0, 4, 3, 7),
       Tile(0, 3, 3, 7),
       Tile(0, 3, 3, 7),
       0,
       0,
       4,
       Readers::kSumAndStore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraph g;
    const ir::Tensor x = g.Input("x", c.h, c.w);
    const ir::Tensor conv = g.QConv("conv", x, c.conv);
    const char* producer = c.readers == Readers::kSumAndStoreAfterRelu   ? "relu"
                           : c.readers == Readers::kSumAndStoreAfterConv ? "lead"
                                                                         : "x";
    const ir::Tensor pool_input = c.readers == Readers::kSumAndStoreAfterRelu ? g.Relu("relu", x)
                                  : c.readers == Readers::kSumAndStoreAfterConv
                                      ? g.QConv("lead", x, k3p1)
                                      : x;
    const ir::Tensor pool = g.Pool("pool", pool_input, c.pool);
    const ir::Tensor sum = g.Residual("sum", conv, pool);
    const Relations relations(c.readers == Readers::kSum ? g.Build({sum}) : g.Build({sum, pool}));
    const DependencyMap deps =
        GetDependencies(relations, {{"sum", c.tile_size}, {"pool", c.tile_size}}, false);
    const std::vector<Dependencies>& records = deps.at("sum").at(c.tile);
    const Dependencies& p = RecordOf(records, "pool");
    EXPECT_EQ(p.itile, c.itile);
    EXPECT_EQ(p.otile, c.otile);
    EXPECT_EQ(p.top, c.top);
    EXPECT_EQ(p.left, c.left);
    EXPECT_EQ(RecordOf(records, "sum").input_offsets.at("pool"), c.offset);
    EXPECT_EQ(RecordOf(records, "conv").otile, c.tile);
    if (c.readers != Readers::kSum) {
      // The store writes the whole grown tile: no border may stand for values inside the plane.
      if (p.itile.start_x > 0) {
        EXPECT_EQ(p.left, 0);
      }
      if (p.itile.start_y > 0) {
        EXPECT_EQ(p.top, 0);
      }
    }
    const Tile& held = RecordOf(records, producer).otile;
    if (c.itile != held) {
      // Only a pooling reading its producer's first rows may keep a smaller tile.
      EXPECT_EQ(p.itile.start_x, held.start_x);
      EXPECT_EQ(p.itile.start_y, held.start_y);
      EXPECT_EQ(p.itile.end_x, held.end_x);
    }
  }
}

// A pooling of several readers (the sum and the output store) reached from the fork through a
// node that changes the resolution or joins planes: that node takes no tile from the fork (its
// output tile stays what the pooling asks), so the pooling keeps its own window, off no grid,
// though the wider convolution beside it starts the fork's tile a row and a column earlier.
TEST(CalculateTileDependency, PoolingOfSeveralReadersPastAResamplingKeepsItsWindow) {
  enum class Between { kUpsampling, kTransposedConvolution, kConcatenation };
  struct Case {
    const char* name;
    Between between;
    Window2d pool;
    Tile tile;   // the sum's
    Tile itile;  // the pooling's
  };
  const Window2d k2s4{.k = 2, .stride = 4, .pad = Pad(0)};
  const Window2d k3s4p1{.k = 3, .stride = 4, .pad = Pad(1)};
  const Window2d k1s2{.k = 1, .stride = 2, .pad = Pad(0)};
  const Window2d k3s2p1{.k = 3, .stride = 2, .pad = Pad(1)};
  const Case cases[] = {
      {"UpsamplingFirstTile", Between::kUpsampling, k2s4, Tile(0, 0, 1, 1), Tile(0, 0, 5, 5)},
      {"UpsamplingInnerTile", Between::kUpsampling, k2s4, Tile(2, 2, 3, 3), Tile(8, 8, 13, 13)},
      {"UpsamplingPaddedPoolInnerTile", Between::kUpsampling, k3s4p1, Tile(2, 2, 3, 3),
       Tile(7, 7, 13, 13)},
      {"TransposedConvolutionInnerTile", Between::kTransposedConvolution, k2s4, Tile(2, 2, 3, 3),
       Tile(8, 8, 13, 13)},
      {"ConcatenationInnerTile", Between::kConcatenation, k1s2, Tile(2, 2, 3, 3), Tile(4, 4, 6, 6)},
      {"ConcatenationPaddedPoolInnerTile", Between::kConcatenation, k3s2p1, Tile(2, 2, 3, 3),
       Tile(3, 3, 7, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraph g;
    const ir::Tensor x = g.Input("x", 12, 12);
    const ir::Tensor conv = g.QConv("conv", x, k3s2p1);
    const ir::Tensor mid = c.between == Between::kUpsampling
                               ? g.Upsample("mid", x, 24, 24, "asymmetric")
                           : c.between == Between::kTransposedConvolution
                               ? g.TransConv("mid", x, {.k = 2, .stride = 2, .pad = Pad(0)}, 24, 24)
                               : g.Concat("mid", {x, x});
    const ir::Tensor pool = g.Pool("pool", mid, c.pool);
    const ir::Tensor sum = g.Residual("sum", conv, pool);
    const Relations relations(g.Build({sum, pool}));
    const DependencyMap deps =
        GetDependencies(relations, {{"sum", {2, 2}}, {"pool", {2, 2}}}, false);
    const std::vector<Dependencies>& records = deps.at("sum").at(c.tile);
    const Dependencies& p = RecordOf(records, "pool");
    EXPECT_EQ(p.itile, c.itile);
    EXPECT_EQ(p.itile, RecordOf(records, "mid").otile);
    EXPECT_EQ(p.otile, c.tile);
    // The store writes the whole tile: a border only where the plane has one.
    EXPECT_EQ(p.top, c.tile.start_y == 0 ? c.pool.pad.t : 0);
    EXPECT_EQ(p.left, c.tile.start_x == 0 ? c.pool.pad.l : 0);
    EXPECT_EQ(RecordOf(records, "sum").input_offsets.at("pool"), 0);
    EXPECT_EQ(RecordOf(records, "conv").otile, c.tile);
  }
}

// Two graph outputs of different tile shapes: a sum, and the activation of a strided
// convolution "down" that the sum also reads through an upsampling. In the sum's tiles the fork
// "x" is as wide as its other reader "beside" asks, and the forward correction grows "down" and
// its activation onto that tile; the output store then writes the activation's whole grown tile
// from the sum's tiles too. Where that tile starts inside the plane off the convolution's stride
// grid, its first column and row would be computed from a border the plane does not have (and
// written over the activation's own values): the fork's tile starts on the grid instead.
TEST(CalculateTileDependency, StoredActivationOfAStridedConvolutionStartsOnItsGrid) {
  enum class Stored { kActivation, kConvolution, kNeither };
  struct Case {
    const char* name;
    Window2d down;
    Window2d beside;
    Stored stored;
    Tile tile;   // the sum's
    Tile held;   // the fork's
    Tile grown;  // the convolution's output tile
    int32_t border;
  };
  const Window2d k1s2{.k = 1, .stride = 2, .pad = Pad(0)};
  const Window2d k3s2p1{.k = 3, .stride = 2, .pad = Pad(1)};
  const Window2d k5p2{.k = 5, .stride = 1, .pad = Pad(2)};
  const Case cases[] = {
      // "beside" reads from 3, the convolution's windows start on even positions: from 2.
      {"InnerTile", k1s2, k3p1, Stored::kActivation, Tile(4, 4, 5, 5), Tile(2, 2, 6, 6),
       Tile(1, 1, 3, 3), 0},
      // A padded convolution's windows start on odd positions: from 2 back to 1.
      {"PaddedInnerTile", k3s2p1, k5p2, Stored::kActivation, Tile(4, 4, 5, 5), Tile(1, 1, 7, 7),
       Tile(1, 1, 3, 3), 0},
      // At the plane's edge the border is the convolution's own padding.
      {"PaddedFirstTile", k3s2p1, k5p2, Stored::kActivation, Tile(0, 0, 1, 1), Tile(0, 0, 3, 3),
       Tile(0, 0, 1, 1), 1},
      // A convolution read by the store itself keeps its own window, the fork its tile.
      {"StoredConvolutionKeepsItsWindow", k1s2, k3p1, Stored::kConvolution, Tile(4, 4, 5, 5),
       Tile(3, 3, 6, 6), Tile(2, 2, 3, 3), 0},
      // Not stored, the column and row before the asked ones are never read: nothing moves.
      {"NotStored", k1s2, k3p1, Stored::kNeither, Tile(4, 4, 5, 5), Tile(3, 3, 6, 6),
       Tile(1, 1, 3, 3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraph g;
    const ir::Tensor x = g.Input("x", 12, 12);
    const ir::Tensor beside = g.QConv("beside", x, c.beside);
    const ir::Tensor down = g.QConv("down", x, c.down);
    const ir::Tensor act = c.stored == Stored::kConvolution ? down : g.Relu("act", down);
    const ir::Tensor up = g.Upsample("up", act, 12, 12, "asymmetric");
    const ir::Tensor sum = g.Residual("sum", beside, up);
    const Relations relations(c.stored == Stored::kNeither ? g.Build({sum}) : g.Build({sum, act}));
    const DependencyMap deps =
        GetDependencies(relations, {{"sum", {2, 2}}, {act.id, {3, 2}}}, false);
    const std::vector<Dependencies>& records = deps.at("sum").at(c.tile);
    const Dependencies& d = RecordOf(records, "down");
    EXPECT_EQ(RecordOf(records, "x").otile, c.held);
    EXPECT_EQ(d.otile, c.grown);
    EXPECT_EQ(d.top, c.border);
    EXPECT_EQ(d.left, c.border);
    if (c.stored != Stored::kNeither) {
      // The store writes the whole grown tile: no border may stand for values inside the plane.
      EXPECT_EQ(RecordOf(records, act.id).otile, d.otile);
      if (d.itile.start_x > 0) {
        EXPECT_EQ(d.left, 0);
      }
      if (d.itile.start_y > 0) {
        EXPECT_EQ(d.top, 0);
      }
    }
  }
}

// A strided pooling of the concatenation of the input and its padded convolution: the
// convolution's halo holds the input on a wider tile, which the concatenation passes on as it is
// and the pooling reads whole from its first row and column. That tile starts on the pooling's
// grid (composed through a second pooling after it), so that it can be read so.
TEST(CalculateTileDependency, PartOfAConcatenationAPoolingReadsStartsOnItsGrid) {
  enum class After { kPool, kReluPool, kPoolPool };
  struct Case {
    const char* name;
    int32_t h;
    Window2d pool;
    After after;
    Tile tile;  // the output's
    Tile held;  // the input's
  };
  const Window2d k1s2{.k = 1, .stride = 2, .pad = Pad(0)};
  const Window2d k3s2p1{.k = 3, .stride = 2, .pad = Pad(1)};
  const Window2d k2s3{.k = 2, .stride = 3, .pad = Pad(0)};
  const Case cases[] = {
      // The convolution reads from 3, the pooling's windows start on even positions.
      {"InnerTile", 12, k1s2, After::kPool, Tile(2, 2, 3, 3), Tile(2, 2, 7, 7)},
      // A padded pooling's windows start on odd positions: from 2 back to 1.
      {"PaddedPoolInnerTile", 12, k3s2p1, After::kPool, Tile(2, 2, 3, 3), Tile(1, 1, 8, 8)},
      {"WindowsThreeApart", 12, k2s3, After::kPool, Tile(2, 2, 3, 3), Tile(3, 3, 11, 11)},
      // The first tile reads from the plane's edge, where the pooling's border is.
      {"FirstTile", 12, k3s2p1, After::kPool, Tile(0, 0, 1, 1), Tile(0, 0, 4, 4)},
      {"ThroughARelu", 12, k1s2, After::kReluPool, Tile(2, 2, 3, 3), Tile(2, 2, 7, 7)},
      // The second pooling reads the first one's whole output, which starts on its grid only
      // when the input's tile starts four apart: from 7 back to 4, not 6.
      {"PoolOfAPool", 24, k1s2, After::kPoolPool, Tile(2, 2, 3, 3), Tile(4, 4, 13, 13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraph g;
    const ir::Tensor x = g.Input("x", c.h, c.h);
    const ir::Tensor conv = g.QConv("conv", x, k3p1);
    const ir::Tensor cat = g.Concat("cat", {x, conv});
    const ir::Tensor pooled =
        g.Pool("pool", c.after == After::kReluPool ? g.Relu("relu", cat) : cat, c.pool);
    const ir::Tensor out = c.after == After::kPoolPool ? g.Pool("pool2", pooled, k1s2) : pooled;
    const Relations relations(g.Build({out}));
    const DependencyMap deps = GetDependencies(relations, {{out.id, {2, 2}}}, false);
    const std::vector<Dependencies>& records = deps.at(out.id).at(c.tile);
    EXPECT_EQ(RecordOf(records, "x").otile, c.held);
    // The concatenation and the convolution keep the pooling's own window.
    const Tile& window = RecordOf(records, "pool").itile;
    EXPECT_EQ(RecordOf(records, "cat").otile, window);
    EXPECT_EQ(RecordOf(records, "conv").otile, window);
  }
}

// A residual block whose left operand is recomputed through an activation that another node
// reads too (the store of a graph output, or a second convolution): the walk from the fork
// stops at the activation, yet it reads its convolution's buffer, which the walk moved onto
// the fork's grown tile. The activation takes that tile as well (it reads its input as its own
// tile), and the convolution after it reads it whole for its own output tile.
TEST(CalculateTileDependency, ActivationOfSeveralReadersOnABranchTakesItsProducersTile) {
  enum class Beside { kConv, kPool };
  enum class Readers { kStore, kSecondConv };
  struct Case {
    const char* name;
    int32_t h;
    int32_t w;
    std::pair<int32_t, int32_t> tile_size;
    Tile tile;   // the sum's
    Tile grown;  // the fork's, which the branch takes
    Beside beside;
    Readers readers;
  };
  const Case cases[] = {
      {"RowSecondTile",
       1,
       16,
       {1, 8},
       Tile(8, 0, 15, 0),
       Tile(7, 0, 15, 0),
       Beside::kConv,
       Readers::kStore},
      {"RowFirstTile",
       1,
       16,
       {1, 8},
       Tile(0, 0, 7, 0),
       Tile(0, 0, 8, 0),
       Beside::kConv,
       Readers::kStore},
      {"RowSecondTileBesideAPool",
       1,
       16,
       {1, 8},
       Tile(8, 0, 15, 0),
       Tile(7, 0, 15, 0),
       Beside::kPool,
       Readers::kStore},
      {"ColumnSecondTile",
       16,
       1,
       {8, 1},
       Tile(0, 8, 0, 15),
       Tile(0, 7, 0, 15),
       Beside::kConv,
       Readers::kStore},
      {"InnerTile",
       8,
       8,
       {4, 4},
       Tile(4, 4, 7, 7),
       Tile(3, 3, 7, 7),
       Beside::kConv,
       Readers::kStore},
      {"InnerTileReadByASecondConv",
       8,
       8,
       {4, 4},
       Tile(4, 4, 7, 7),
       Tile(3, 3, 7, 7),
       Beside::kPool,
       Readers::kSecondConv},
  };

  const Window2d k1{.k = 1, .stride = 1, .pad = Pad(0)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraph g;
    const ir::Tensor x = g.Input("x", c.h, c.w);
    const ir::Tensor conv = g.QConv("conv", x, k1);
    const ir::Tensor act = g.Relu("act", conv);
    const ir::Tensor again = g.QConv("again", act, k1);
    const ir::Tensor wide =
        c.beside == Beside::kConv ? g.QConv("wide", x, k3p1) : g.Pool("wide", x, k3p1);
    const ir::Tensor sum = g.Residual("sum", again, wide);
    const ir::Tensor other = c.readers == Readers::kStore ? act : g.QConv("other", act, k1);
    const Relations relations(g.Build({sum, other}));
    const DependencyMap deps =
        GetDependencies(relations, {{"sum", c.tile_size}, {other.id, c.tile_size}}, false);
    const std::vector<Dependencies>& records = deps.at("sum").at(c.tile);
    EXPECT_EQ(RecordOf(records, "x").otile, c.grown);
    EXPECT_EQ(RecordOf(records, "conv").otile, c.grown);
    EXPECT_EQ(RecordOf(records, "act").itile, c.grown);
    EXPECT_EQ(RecordOf(records, "act").otile, c.grown);
    // The convolution after it reads that tile and keeps its own output tile.
    EXPECT_EQ(RecordOf(records, "again").itile, c.grown);
    EXPECT_EQ(RecordOf(records, "again").otile, c.tile);
    EXPECT_EQ(RecordOf(records, "sum").otile, c.tile);
    EXPECT_EQ(RecordOf(records, "sum").input_offsets.at("again"), 0);
    EXPECT_EQ(RecordOf(records, "sum").input_offsets.at("wide"), 0);
  }
}

TEST(DependencyForwardPass, EveryResidualStartsWithZeroOffsets) {
  TileGraph g;
  const ir::Tensor x = g.Input("x", 8, 8);
  const ir::Tensor y = g.Input("y", 8, 8);
  const ir::Tensor sum = g.Residual("sum", x, y);
  const Relations relations(g.Build({sum}));
  TileRecordMap records;
  EXPECT_THAT(DependencyForwardPass(relations, records),
              ElementsAre(Pair("sum", ElementsAre(Pair("x", 0), Pair("y", 0)))));
}

TEST(GetPathNodes, StopsAtConstantsAndVisitsEachNodeOnce) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 8, 8);
  const ir::Tensor a = g.Relu("a", in);
  const ir::Tensor b = g.Relu("b", in);
  const ir::Tensor sum = g.Residual("sum", a, b);
  const Relations relations(g.Build({sum}));
  std::set<std::string> path;
  std::set<std::string> visited{"b"};
  GetPathNodes("sum", relations, path, visited);
  // b was visited before: neither it nor anything behind it only through it is added again.
  EXPECT_EQ(path, (std::set<std::string>{"a", "in", "sum"}));
  EXPECT_THROW(GetPathNodes("missing", relations, path, visited), std::out_of_range);
}

}  // namespace
}  // namespace nyra::compile
