// Tile size selection and the relation validity check: the tile limits, the shrinking
// search, the halving search, and a seeded property check over random chains.
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/arch.h"
#include "config/ccfg.h"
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
using ::testing::HasSubstr;
using ::testing::Optional;

using Size = std::pair<int32_t, int32_t>;

const Window2d k3p1{.k = 3, .stride = 1, .pad = Pad(1)};

// An architecture with the given tile limits whose data and accumulator banks hold `area`
// pixels (or `acc_area` for the accumulator when given).
Arch TestArch(int32_t max_h, int32_t max_w, int32_t area, std::optional<int32_t> acc_area = {}) {
  Arch arch = Arch::FromString("arch: AXOM180R0002").value();
  arch.max_tile_height = max_h;
  arch.max_tile_width = max_w;
  arch.data_mem_banks = 1;
  arch.data_mem_size = area;
  arch.acc_mem_banks_per_act = 2;
  arch.acc_mem_size_per_act = 2 * acc_area.value_or(area);
  return arch;
}

CCfg Config(int32_t max_h, int32_t max_w, const std::string& more = "") {
  return CCfg::FromString("max_tile_height: " + std::to_string(max_h) +
                          "\nmax_tile_width: " + std::to_string(max_w) + "\n" + more)
      .value();
}

// One 32 x 32 input through a 3 x 3 convolution with stride 1 and padding 1.
Relations ConvExample(const std::string& name = "conv") {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 32, 32);
  return Relations(g.Build({g.Conv(name, in, k3p1)}));
}

Relations Inputs(const std::vector<std::pair<std::string, int32_t>>& inputs) {
  TileGraph g;
  std::vector<ir::Tensor> outputs;
  for (const auto& [name, size] : inputs) outputs.push_back(g.Input(name, size, size));
  return Relations(g.Build(outputs));
}

// The largest input tile of any record, as (height, width).
Size LargestInputTile(const Relations& relations, const TileSizeMap& sizes) {
  Size largest{0, 0};
  for (const auto& [output, tiles] : GetDependencies(relations, sizes, false)) {
    for (const auto& [tile, records] : tiles) {
      for (const Dependencies& d : records) {
        largest.first = std::max(largest.first, d.itile.end_y - d.itile.start_y + 1);
        largest.second = std::max(largest.second, d.itile.end_x - d.itile.start_x + 1);
      }
    }
  }
  return largest;
}

TEST(GetTileSize, FittingSubgraphKeepsTheLimits) {
  EXPECT_THAT(GetTileSize(Inputs({{"in", 32}}), TestArch(16, 16, 1024), CCfg()),
              Optional(TileSizeMap{{"in", {16, 16}}}));
}

TEST(GetTileSize, SmallerLimitWinsPerDimension) {
  EXPECT_THAT(GetTileSize(Inputs({{"in", 32}}), TestArch(16, 64, 1024), Config(64, 8)),
              Optional(TileSizeMap{{"in", {16, 8}}}));
}

// Every 16-row tile reads 17 input rows; the search goes (16, 16), (16, 15), (15, 15),
// (15, 14) and stops at (14, 14), where the largest window is 16 x 16.
TEST(GetTileSize, ConvolutionExampleShrinksToFourteen) {
  const Relations relations = ConvExample();
  EXPECT_THAT(GetTileSize(relations, TestArch(64, 64, 512), Config(16, 16)),
              Optional(TileSizeMap{{"conv", {14, 14}}}));
  EXPECT_EQ(LargestInputTile(relations, {{"conv", {14, 14}}}), Size(16, 16));
  EXPECT_EQ(LargestInputTile(relations, {{"conv", {15, 14}}}), Size(17, 16));
  EXPECT_EQ(LargestInputTile(relations, {{"conv", {16, 16}}}), Size(17, 17));
}

// Area 255: both 16 x 16 inputs are too big once; the tie toggle flips between them.
TEST(GetTileSize, TieToggleFlipsOnEveryShrink) {
  EXPECT_THAT(GetTileSize(Inputs({{"a", 32}, {"b", 32}}), TestArch(16, 16, 255), CCfg()),
              Optional(TileSizeMap{{"a", {16, 15}}, {"b", {15, 16}}}));
}

// Once an output is too big, every output after it in id order shrinks as well.
TEST(GetTileSize, OutputsAfterATooBigOneShrinkToo) {
  const auto graph = [](const std::string& conv, const std::string& input) {
    TileGraph g;
    const ir::Tensor in = g.Input("in", 32, 32);
    return Relations(g.Build({g.Conv(conv, in, k3p1), g.Input(input, 32, 32)}));
  };
  const Arch arch = TestArch(16, 16, 512);
  EXPECT_THAT(GetTileSize(graph("a", "b"), arch, CCfg()),
              Optional(TileSizeMap{{"a", {14, 14}}, {"b", {14, 14}}}));
  EXPECT_THAT(GetTileSize(graph("b", "a"), arch, CCfg()),
              Optional(TileSizeMap{{"a", {16, 16}}, {"b", {14, 14}}}));
}

TEST(GetTileSize, NoSizeWhenAnOutputCannotShrinkFurther) {
  // A fitting 1 x 1 output ends the search while another output is still too big.
  TileGraph g;
  const ir::Tensor in = g.Input("in", 4, 4);
  const Relations both(g.Build({in, g.Conv("z", in, k3p1)}));
  EXPECT_EQ(GetTileSize(both, TestArch(16, 16, 512), Config(1, 1)), std::nullopt);
  // Even a 1 x 1 tile of the convolution reads 2 x 2 inputs, more than an area of 3.
  EXPECT_EQ(GetTileSize(ConvExample(), TestArch(16, 16, 3), CCfg()), std::nullopt);
}

// A strided window whose only fitting tile is 1 x 1 gets that size once the search shrinks to
// it: the last shrink from (2, 1) to (1, 1) ended the search before measuring, so a stage of a
// global pool (43 x 1 windows at stride 43 over 129 rows) was refused on the Simulator alone.
TEST(GetTileSize, OneByOneReachedByShrinkingIsMeasured) {
  const struct {
    const char* name;
    int32_t side, k, area;
  } cases[] = {
      {"Window3Stride3", 6, 3, 9},
      {"Window2Stride2", 4, 2, 4},
      {"Window5Stride5", 10, 5, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraph g;
    const ir::Tensor in = g.Input("in", c.side, c.side);
    const Relations relations(g.Build({g.Conv("pool", in, {.k = c.k, .stride = c.k})}));
    EXPECT_THAT(GetTileSize(relations, TestArch(16, 16, c.area), CCfg()),
                Optional(TileSizeMap{{"pool", {1, 1}}}));
    EXPECT_EQ(LargestInputTile(relations, {{"pool", {1, 1}}}), Size(c.k, c.k));
  }
}

TEST(GetTileSize, SmallAccumulatorMemoryWithOwnLimitsIgnoresTheAccumulatorBank) {
  const Relations relations = Inputs({{"in", 32}});
  const Arch arch = TestArch(16, 16, 1024, 100);
  EXPECT_THAT(GetTileSize(relations, arch, Config(16, 16)),
              Optional(TileSizeMap{{"in", {10, 10}}}));
  EXPECT_THAT(GetTileSize(relations, arch,
                          Config(16, 16,
                                 "use_small_acc_mem: true\nmax_acc_tile_height: 8\n"
                                 "max_acc_tile_width: 16\n")),
              Optional(TileSizeMap{{"in", {16, 16}}}));
  EXPECT_THAT(GetTileSize(relations, arch,
                          Config(16, 16,
                                 "use_small_acc_mem: true\nmax_acc_tile_height: 16\n"
                                 "max_acc_tile_width: 16\n")),
              Optional(TileSizeMap{{"in", {10, 10}}}));
}

TEST(GetTileSize, OutputsWithoutPixelsKeepTheStartingSizes) {
  TileGraph g;
  const Relations relations(g.Build({g.Input("empty", 0, 32)}));
  EXPECT_THAT(GetTileSize(relations, TestArch(16, 16, 1), CCfg()),
              Optional(TileSizeMap{{"empty", {16, 16}}}));
}

// Bad limits are refused before any tile is built, by both searches.
// The largest output tile of any record, as (height, width) of the largest area.
Size LargestOutputTile(const Relations& relations, const TileSizeMap& sizes) {
  Size largest{0, 0};
  for (const auto& [output, tiles] : GetDependencies(relations, sizes, false)) {
    for (const auto& [tile, records] : tiles) {
      for (const Dependencies& d : records) {
        const Size size{d.otile.end_y - d.otile.start_y + 1, d.otile.end_x - d.otile.start_x + 1};
        if (size.first * size.second > largest.first * largest.second) largest = size;
      }
    }
  }
  return largest;
}

// A node that writes more pixels than it reads, stored as a subgraph output: its input tile
// fits, its output tile is the data buffer it writes and must fit one data bank too. With the
// accumulator bank larger than the data bank, the area of the input tiles is the data bank's.
TEST(GetTileSize, OutputTilesLargerThanTheirInputsFitOneDataBank) {
  struct Case {
    std::string name;
    Relations relations;
    std::string output;
    int32_t bank;
    Size expected;
    Size largest_output_tile;
  };
  const auto upsampled = [](int32_t in, int32_t out, bool also_convolved) {
    TileGraph g;
    const ir::Tensor up = g.Upsample("up", g.Input("in", in, in), out, out, "asymmetric");
    if (!also_convolved) return Relations(g.Build({up}));
    return Relations(g.Build({g.Conv("z", up, k3p1), up}));
  };
  const auto transposed = [](int32_t in, int32_t out) {
    TileGraph g;
    const ir::Tensor t = g.TransConv("t", g.Input("in", in, in), {.k = 2, .stride = 2}, out, out);
    return Relations(g.Build({t}));
  };
  std::vector<Case> cases;
  // 4 x 4 inputs upsampled to 32 x 32: a whole-image tile reads 16 pixels and writes 1024.
  cases.push_back({"upsampling", upsampled(4, 32, false), "up", 256, {16, 16}, {16, 16}});
  // A bank of 255 leaves 16 x 15 tiles.
  cases.push_back({"upsampling into 255", upsampled(4, 32, false), "up", 255, {16, 15}, {16, 15}});
  // An 8 x 8 input through a 2 x 2 transposed convolution of stride 2 into 16 x 16.
  cases.push_back({"transposed convolution", transposed(8, 16), "t", 64, {8, 8}, {8, 8}});
  // The upsampling also feeds a convolution that is an output of its own: the convolution's
  // tiles fit by their input windows, the upsampling's by its output tile.
  cases.push_back(
      {"upsampling read by a convolution", upsampled(4, 32, true), "up", 256, {16, 16}, {16, 16}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Arch arch = TestArch(64, 64, c.bank, 4 * c.bank);
    const std::optional<TileSizeMap> sizes = GetTileSize(c.relations, arch, CCfg());
    ASSERT_TRUE(sizes.has_value());
    EXPECT_EQ(sizes->at(c.output), c.expected);
    EXPECT_EQ(LargestOutputTile(c.relations, *sizes), c.largest_output_tile);
  }
}

TEST(TileLimits, BadLimitsThrowNamingTheLimit) {
  struct Case {
    Arch arch;
    CCfg config;
    std::string name;
  };
  Arch no_data_banks = TestArch(16, 16, 512);
  no_data_banks.data_mem_banks = 0;
  const Case cases[] = {
      {TestArch(16, 16, 512), Config(0, 16), "max_tile_height"},
      {TestArch(16, 0, 512), CCfg(), "max_tile_width"},
      {no_data_banks, CCfg(), "data_mem_banks"},
      // No convolution units: no accumulator banks.
      {Arch::FromString("arch: AXOM180R0003_R").value(), Config(16, 16), "acc_mem_banks_per_act"},
  };
  const Relations relations = ConvExample();
  for (const Case& c : cases) {
    EXPECT_THAT([&] { GetTileSize(relations, c.arch, c.config); },
                ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr(c.name)));
    EXPECT_THAT([&] { IsValidRelations(relations, c.arch, c.config); },
                ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr(c.name)));
  }
}

TEST(TileLimits, AccumulatorBanksAreNotNeededWithOwnAccumulatorLimits) {
  const Arch arch = Arch::FromString("arch: AXOM180R0003_R").value();
  const CCfg config =
      Config(16, 16, "use_small_acc_mem: true\nmax_acc_tile_height: 8\nmax_acc_tile_width: 8\n");
  EXPECT_THAT(GetTileSize(Inputs({{"in", 32}}), arch, config),
              Optional(TileSizeMap{{"in", {16, 16}}}));
  EXPECT_TRUE(IsValidRelations(ConvExample(), arch, config));
}

// Random chains of convolutions, pools and activations: every size found makes every record
// fit the limits.
TEST(GetTileSize, EveryFoundSizeFitsOnRandomChains) {
  int found = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const auto pick = [&rng](int32_t lo, int32_t hi) {
      return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
    };
    TileGraph g;
    ir::Tensor t = g.Input("in", pick(6, 40), pick(6, 40));
    const int layers = pick(1, 4);
    for (int i = 0; i < layers; ++i) {
      const std::string id = "n" + std::to_string(i);
      const int32_t h = t.shape.at(2);
      const int32_t w = t.shape.at(3);
      switch (pick(0, 2)) {
        case 0: {
          const int32_t k = 2 * pick(0, 2) + 1;
          const Window2d win{
              .k = k, .stride = pick(1, 2), .pad = Pad(pick(0, k / 2)), .dilation = pick(1, 2)};
          if (std::min(h, w) + 2 * win.pad.t < win.dilation * (k - 1) + 1) continue;
          t = pick(0, 1) ? g.Conv(id, t, win) : g.QConv(id, t, win);
          break;
        }
        case 1: {
          const int32_t k = pick(2, 3);
          const Window2d win{.k = k, .stride = pick(1, 2), .pad = Pad(pick(0, k / 2))};
          if (std::min(h, w) + 2 * win.pad.t < k) continue;
          t = g.Pool(id, t, win);
          break;
        }
        default:
          t = g.Relu(id, t);
      }
    }
    const Relations relations(g.Build({t}));
    const int32_t max_h = pick(2, 16);
    const int32_t max_w = pick(2, 16);
    const int32_t area = pick(4, 300);
    const std::optional<TileSizeMap> sizes =
        GetTileSize(relations, TestArch(64, 64, area), Config(max_h, max_w));
    if (!sizes) continue;
    ++found;
    const auto [th, tw] = sizes->at(t.id);
    EXPECT_GE(th, 1);
    EXPECT_GE(tw, 1);
    EXPECT_LE(th, max_h);
    EXPECT_LE(tw, max_w);
    const DependencyMap deps = GetDependencies(relations, *sizes, false);
    for (const auto& [tile, records] : deps.at(t.id)) {
      for (const Dependencies& d : records) {
        const int32_t h = d.itile.end_y - d.itile.start_y + 1;
        const int32_t w = d.itile.end_x - d.itile.start_x + 1;
        EXPECT_LE(h, max_h) << "seed " << seed << " " << d;
        EXPECT_LE(w, max_w) << "seed " << seed << " " << d;
        EXPECT_LE(h * w, area) << "seed " << seed << " " << d;
      }
    }
  }
  EXPECT_GT(found, 20);
}

TEST(IsValidRelations, OutputsOfRankThreeOrLessNeedNoTiling) {
  ir::Var var;
  var.output = {ir::DataType::Int8, ir::Shape({1, 1000, 1000}, ir::layout::NHW), "in"};
  TileGraph g;
  g.Add(var);
  EXPECT_TRUE(IsValidRelations(Relations(g.Build({var.output})), TestArch(1, 1, 1), CCfg()));
}

// At (16, 16) the first window is 17 x 17; at (8, 8) every window is at most 10 x 10.
TEST(IsValidRelations, ConvolutionExampleIsValidAtEight) {
  const Relations relations = ConvExample();
  EXPECT_TRUE(IsValidRelations(relations, TestArch(64, 64, 512), Config(16, 16)));
  std::set<std::string> path;
  std::set<std::string> visited;
  GetPathNodes("conv", relations, path, visited);
  EXPECT_EQ(CalculateTileDependency(relations, "conv", path, Tile(0, 0, 15, 15), true)[0].itile,
            Tile(0, 0, 16, 16));
  EXPECT_EQ(CalculateTileDependency(relations, "conv", path, Tile(8, 8, 15, 15), true)[0].itile,
            Tile(7, 7, 16, 16));
  // 10 x 10 windows do not fit an area of 99; 4 x 4 tiles do.
  EXPECT_TRUE(IsValidRelations(relations, TestArch(64, 64, 99), Config(16, 16)));
}

TEST(IsValidRelations, FalseWhenEvenOnePixelTilesDoNotFit) {
  // One output pixel reads 2 x 2 inputs at the border, more than an area of 3.
  EXPECT_FALSE(IsValidRelations(ConvExample(), TestArch(16, 16, 3), CCfg()));
  // From (16, 5) both sides halve together and stop at 1 separately.
  EXPECT_FALSE(IsValidRelations(ConvExample(), TestArch(16, 5, 3), CCfg()));
  // Inner 1 x 1 tiles read 3 x 3 inputs: an area of 9 is enough, and (2, 1) would need 12.
  EXPECT_TRUE(IsValidRelations(ConvExample(), TestArch(16, 5, 9), CCfg()));
}

// The 4 x 4 input is upsampled to 32 x 32 before the convolution: the convolution's input
// window is too big at 16 x 16, the input's is not.
TEST(IsValidRelations, OversizedIntermediateNodesDoNotCount) {
  TileGraph g;
  const ir::Tensor in = g.Input("in", 4, 4);
  const ir::Tensor up = g.Upsample("up", in, 32, 32, "asymmetric");
  const Relations relations(g.Build({g.Conv("conv", up, k3p1)}));
  const Arch arch = TestArch(16, 16, 512);
  EXPECT_TRUE(IsValidRelations(relations, arch, CCfg()));
  EXPECT_THAT(GetTileSize(relations, arch, CCfg()), Optional(TileSizeMap{{"conv", {14, 14}}}));
}

TEST(IsValidRelations, CutsExtentsTwoAndThreeWhateverTheLayout) {
  ir::Var var;
  var.output = {ir::DataType::Int8, ir::Shape({1, 8, 32, 32}, ir::Layout{'N', 'C', 'Y', 'X'}),
                "in"};
  TileGraph g;
  g.Add(var);
  const Relations relations(g.Build({var.output}));
  EXPECT_TRUE(IsValidRelations(relations, TestArch(16, 16, 256), CCfg()));
  EXPECT_FALSE(IsValidRelations(relations, TestArch(16, 16, 0), CCfg()));
  // The dependency computation itself goes by the layout letters.
  EXPECT_THROW(GetDependencies(relations, {{"in", {16, 16}}}, false), std::runtime_error);
}

TEST(IsValidRelationsDeathTest, LastNodeMustBeTheOutputNode) {
  ir::InternalGraph graph;
  ir::Var var;
  var.output = TileGraph::Activation("in", 8, 8);
  graph.operators.emplace_back(var);
  const Relations relations(graph);
  EXPECT_CHECK_FAILURE(IsValidRelations(relations, TestArch(16, 16, 512), CCfg()),
                       "'output_node' Must be non NULL");
}

}  // namespace
}  // namespace nyra::compile
