// The cut-and-merge cutter and its subgraph assembly: regions, the fit test, both merge
// phases, the cycle refusal and merge, and the subgraphs linked by tensor ids.
#include "virtual/graph/cut_graph.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cutter_test_util.h"
#include "virtual/data_deps.h"
#include "virtual/graph/cut_graph_topological.h"
#include "virtual/graph/graph_code_emit.h"

namespace nyra::compile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

using nyra::test::FusedInt8GraphBuilder;
using test::ArchWithTile;
using test::ComputedIds;
using test::Config;
using test::Ids;
using test::OutputIds;
using test::VarIds;

// The region ids that the cutter gives the named nodes.
std::vector<int32_t> RegionsOf(const SubgraphCutter& cutter, const std::vector<std::string>& ids) {
  std::vector<int32_t> regions;
  for (const auto& id : ids) regions.push_back(cutter.node_region().at(id));
  return regions;
}

std::size_t RegionCount(const SubgraphCutter& cutter) {
  std::set<int32_t> regions;
  for (const auto& [name, region] : cutter.node_region()) regions.insert(region);
  return regions.size();
}

void RunPhases(SubgraphCutter& cutter) {
  while (cutter.CutLoopIteration()) {
  }
  while (cutter.CutLoopIterationPhase2()) {
  }
}

TEST(SubgraphCutter, InputsAndOutputOnlyHaveNoRegions) {
  FusedInt8GraphBuilder b;
  b.Input("x", 4, 8, 8);
  b.Input("y", 4, 8, 8);
  b.Output({});
  const Arch arch = ArchWithTile(8, 8);
  const CCfg config = Config();
  SubgraphCutter cutter(b.graph(), arch, config);
  EXPECT_THAT(cutter.node_region(), IsEmpty());
  EXPECT_FALSE(cutter.CutLoopIteration());
  EXPECT_FALSE(cutter.CutLoopIterationPhase2());
  EXPECT_THAT(cutter.AssembleSubgraphs(), IsEmpty());
  EXPECT_THAT(PassCutGraph(b.graph(), ArchWithTile(8, 8), Config()), IsEmpty());
}

TEST(SubgraphCutter, PassThroughInputIsListedTwice) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  b.Output({x});
  const auto subgraphs = PassCutGraph(b.graph(), ArchWithTile(8, 8), Config());
  ASSERT_THAT(subgraphs, SizeIs(1));
  EXPECT_THAT(Ids(subgraphs[0]), ElementsAre("x", "GraphOutputs"));
  EXPECT_THAT(OutputIds(subgraphs[0]), ElementsAre("x", "x"));
}

// A convolution keeps its activations whether or not anything fits a tile; the pool
// behind joins them only when the tile is large enough.
TEST(SubgraphCutter, ConvolutionAndItsActivationsShareARegion) {
  for (const int32_t limit : {4, 64}) {
    FusedInt8GraphBuilder b;
    const ir::Tensor x = b.Input("x", 4, 16, 16);
    const ir::Tensor c = b.Conv("c", x, 4, 3);
    const ir::Tensor a1 = b.Act("a1", c);
    const ir::Tensor a2 = b.Act("a2", c);
    const ir::Tensor p = b.MaxPool("p", a1, 3, 1, 1);
    b.Output({a2, p});
    const Arch arch = ArchWithTile(limit, limit);
    const CCfg config = Config();
    SubgraphCutter cutter(b.graph(), arch, config);
    RunPhases(cutter);
    const int32_t region = cutter.node_region().at("c");
    EXPECT_THAT(RegionsOf(cutter, {"a1", "a2", "c_w", "a1_b", "a2_oz"}),
                ElementsAre(region, region, region, region, region))
        << "limit " << limit;
    EXPECT_EQ(RegionCount(cutter), limit == 4 ? 2u : 1u) << "limit " << limit;
  }
}

struct FitCase {
  const char* name;
  int32_t arch_height;
  int32_t arch_width;
  const char* config;
  int32_t height;
  int32_t width;
  bool fits;
};

class NodeFitsInSingleTile : public ::testing::TestWithParam<FitCase> {};

TEST_P(NodeFitsInSingleTile, ComparesBothAxesWithTheSmallerLimit) {
  const FitCase& c = GetParam();
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, c.height, c.width);
  b.Output({b.MaxPool("p", x, 1, 1, 0)});
  const Arch arch = ArchWithTile(c.arch_height, c.arch_width);
  const CCfg config = Config(c.config);
  SubgraphCutter cutter(b.graph(), arch, config);
  EXPECT_EQ(cutter.NodeFitsInSingleTile("p"), c.fits);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, NodeFitsInSingleTile,
    ::testing::Values(
        FitCase{"AtTheLimit", 8, 8, "", 8, 8, true}, FitCase{"OneRowMore", 8, 8, "", 9, 8, false},
        FitCase{"OneColumnMore", 8, 8, "", 8, 9, false},
        FitCase{"OptionLowersHeight", 64, 64, "max_tile_height: 8\nmax_tile_width: 2147483647\n", 9,
                8, false},
        FitCase{"OptionLimitHolds", 64, 64, "max_tile_height: 8\nmax_tile_width: 8\n", 8, 8, true},
        FitCase{"OptionAboveArch", 8, 8, "max_tile_height: 64\nmax_tile_width: 64\n", 8, 9, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubgraphCutter, ConstantsFitWithoutLookingAtTheirLayout) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  b.Output({b.Act("a", b.Conv("c", x, 4, 3))});
  const Arch arch = ArchWithTile(8, 8);
  const CCfg config = Config();
  SubgraphCutter cutter(b.graph(), arch, config);
  EXPECT_TRUE(cutter.NodeFitsInSingleTile("c_w"));  // OIHW: no H axis
  EXPECT_TRUE(cutter.NodeFitsInSingleTile("c"));
}

TEST(SubgraphCutter, TensorWithoutHeightAxisThrows) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x =
      b.Push(ir::Var{ir::Tensor{ir::DataType::Int8, ir::Shape({64}, ir::layout::x), "x"}});
  b.Output({b.Push(ir::Cast{x, ir::Tensor{x.type, x.shape, "k"}})});
  const Arch arch = ArchWithTile(8, 8);
  const CCfg config = Config();
  SubgraphCutter cutter(b.graph(), arch, config);
  EXPECT_THROW(
      {
        try {
          cutter.NodeFitsInSingleTile("k");
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("Could not find layout value H"));
          throw;
        }
      },
      std::runtime_error);
}

TEST(SubgraphCutter, CastTakesItsConsumersInPhaseOne) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 16, 16);
  const ir::Tensor k = b.Cast("k", x, ir::DataType::Int8);
  b.Output({b.MaxPool("p", k, 3, 1, 1)});
  const Arch arch = ArchWithTile(8, 8);
  const CCfg config = Config();
  SubgraphCutter cutter(b.graph(), arch, config);
  EXPECT_TRUE(cutter.CutLoopIteration());
  EXPECT_FALSE(cutter.CutLoopIteration());
  EXPECT_EQ(cutter.node_region().at("p"), cutter.node_region().at("k"));
}

TEST(PassCutGraph, FittingChainBecomesOneSubgraph) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor a1 = b.Act("a1", b.Conv("c1", x, 4, 3));
  const ir::Tensor p = b.MaxPool("p", a1, 3, 1, 1);
  b.Output({b.Act("a2", b.Conv("c2", p, 4, 3))});
  const auto subgraphs = PassCutGraph(b.graph(), ArchWithTile(8, 8), Config());
  ASSERT_THAT(subgraphs, SizeIs(1));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("c1", "a1", "p", "c2", "a2"));
  EXPECT_THAT(VarIds(subgraphs[0]), ElementsAre("x"));
  EXPECT_THAT(OutputIds(subgraphs[0]), ElementsAre("a2"));
}

// Every tensor fits the 8 x 8 tile, but under a 16-pixel area limit the two 3x3 convolutions
// together need a 5 x 5 input window even for a 1 x 1 output tile: the regions stay apart,
// and each subgraph handed on has a tile size.
TEST(PassCutGraph, MergeThatLeavesNoTileSizeIsNotMade) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor a1 = b.Act("a1", b.Conv("c1", x, 4, 3));
  b.Output({b.Act("a2", b.Conv("c2", a1, 4, 3))});
  Arch arch = ArchWithTile(8, 8);
  arch.data_mem_size = 16 * arch.data_mem_banks;
  const auto subgraphs = PassCutGraph(b.graph(), arch, Config());
  ASSERT_THAT(subgraphs, SizeIs(2));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("c1", "a1"));
  EXPECT_THAT(ComputedIds(subgraphs[1]), ElementsAre("c2", "a2"));
  for (const ir::InternalGraph& subgraph : subgraphs) {
    EXPECT_TRUE(GetTileSize(Relations(subgraph), arch, Config()).has_value());
  }
  // Without the area limit the chain is one subgraph.
  EXPECT_THAT(PassCutGraph(b.graph(), ArchWithTile(8, 8), Config()), SizeIs(1));
}

// Every tensor fits the 8 x 8 tile and, under a 34-pixel area limit, the chain of two 3x3
// convolutions still has a tile size, 2 x 1, whose windows read 680 input pixels of 64: the
// regions stay apart, each tiled coarser on its own (the last stage of a network was tiled
// this way, twelve times finer than the same stage inside the network). Under a 40-pixel limit
// the chain takes 4 x 4 tiles, 144 pixels read, and is one subgraph.
TEST(PassCutGraph, MergeWhoseTilesReadTheInputThreeTimesOverIsNotMade) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor a1 = b.Act("a1", b.Conv("c1", x, 4, 3));
  b.Output({b.Act("a2", b.Conv("c2", a1, 4, 3))});
  const auto with_area = [](int32_t area) {
    Arch arch = ArchWithTile(8, 8);
    arch.data_mem_size = area * arch.data_mem_banks;
    return arch;
  };
  const ir::InternalGraph& chain = b.graph();
  const Arch narrow = with_area(34);
  const std::optional<TileSizeMap> sizes = GetTileSize(Relations(chain), narrow, Config());
  ASSERT_TRUE(sizes.has_value());
  EXPECT_EQ(sizes->at("a2"), std::make_pair(2, 1));
  EXPECT_EQ(OverlapFactor(Relations(chain), narrow, Config()), 680.0);
  EXPECT_EQ(GetInputSize(chain), 64u);
  const auto apart = PassCutGraph(chain, narrow, Config());
  ASSERT_THAT(apart, SizeIs(2));
  EXPECT_THAT(ComputedIds(apart[0]), ElementsAre("c1", "a1"));
  EXPECT_THAT(ComputedIds(apart[1]), ElementsAre("c2", "a2"));

  const Arch wide = with_area(40);
  EXPECT_EQ(GetTileSize(Relations(chain), wide, Config())->at("a2"), std::make_pair(4, 4));
  EXPECT_EQ(OverlapFactor(Relations(chain), wide, Config()), 144.0);
  EXPECT_THAT(PassCutGraph(chain, wide, Config()), SizeIs(1));
}

// The consumer's operators come first in the graph, so its region has the lower id and is
// assembled first; the pass still returns the producer first.
TEST(PassCutGraph, ConsecutiveRegionsLinkByTensorIdProducerFirst) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 16, 16);
  const ir::Tensor a1 = b.Act("a1", b.Conv("c1", x, 4, 3, 2));
  const ir::Tensor a2 = b.Act("a2", b.Conv("c2", a1, 4, 3));
  b.Output({a2, a1});
  ir::InternalGraph graph = b.graph();
  std::stable_partition(graph.operators.begin(), graph.operators.end() - 1, [](const auto& node) {
    const std::string id = node.Visit(GetTensor{}).id;
    return id.rfind("c2", 0) == 0 || id.rfind("a2", 0) == 0;
  });

  const Arch arch = ArchWithTile(8, 8);

  const CCfg config = Config();

  SubgraphCutter cutter(graph, arch, config);
  RunPhases(cutter);
  const auto assembled = cutter.AssembleSubgraphs();
  ASSERT_THAT(assembled, SizeIs(2));
  EXPECT_THAT(ComputedIds(assembled[0]), ElementsAre("a2", "c2"));

  const auto subgraphs = PassCutGraph(graph, ArchWithTile(8, 8), Config());
  ASSERT_THAT(subgraphs, SizeIs(2));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("c1", "a1"));
  EXPECT_THAT(VarIds(subgraphs[0]), ElementsAre("x"));
  // a1 feeds the other region and is a graph output as well.
  EXPECT_THAT(OutputIds(subgraphs[0]), ElementsAre("a1", "a1"));
  EXPECT_THAT(ComputedIds(subgraphs[1]), ElementsAre("c2", "a2"));
  ASSERT_THAT(VarIds(subgraphs[1]), ElementsAre("a1"));
  const ir::Tensor& var = subgraphs[1].operators[0].get<ir::Var>()->output;
  EXPECT_EQ(var.type, ir::DataType::Int8);
  EXPECT_THAT(var.shape.shape, ElementsAre(1, 4, 8, 8));
  EXPECT_THAT(OutputIds(subgraphs[1]), ElementsAre("a2"));
}

TEST(PassCutGraph, GraphInputGetsOneVarPerRegionWithItsOwnTensor) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 16, 16);
  // The readers see the input with another type; the Vars carry the input's own tensor.
  ir::Tensor seen = x;
  seen.type = ir::DataType::UInt8;
  std::vector<ir::Tensor> outputs;
  for (const std::string n : {"1", "2", "3"}) {
    outputs.push_back(b.Act("a" + n, b.Conv("c" + n, seen, 4, 3)));
  }
  b.Output(outputs);
  const auto subgraphs = PassCutGraph(b.graph(), ArchWithTile(8, 8), Config());
  ASSERT_THAT(subgraphs, SizeIs(3));
  for (const auto& subgraph : subgraphs) {
    ASSERT_THAT(VarIds(subgraph), ElementsAre("x"));
    EXPECT_EQ(subgraph.operators[0].get<ir::Var>()->output.type, ir::DataType::Int8);
  }
}

TEST(PassCutGraph, TensorReadTwiceInOneRegionGivesOneVar) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 16, 16);
  b.Output({b.Residual("r", b.Conv("c", x, 4, 3), x)});
  const Arch arch = ArchWithTile(8, 8);
  const CCfg config = Config();
  SubgraphCutter cutter(b.graph(), arch, config);
  RunPhases(cutter);
  const auto subgraphs = cutter.AssembleSubgraphs();
  ASSERT_THAT(subgraphs, SizeIs(1));
  EXPECT_THAT(VarIds(subgraphs[0]), ElementsAre("x"));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("c", "r"));
}

// p2 feeds the concatenation only, so phase two never merges it; p1 takes the
// concatenation's region in through the residual node u of that region.
TEST(SubgraphCutter, ConcatenateConsumerNeverMergesInPhaseTwo) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor p1 = b.MaxPool("p1", x, 3, 1, 1);
  const ir::Tensor p2 = b.MaxPool("p2", x, 3, 1, 1);
  const ir::Tensor c = b.Concat("c", {p1, p2});
  b.Output({b.Residual("u", c, p1)});
  const Arch arch = ArchWithTile(8, 8);
  const CCfg config = Config();
  SubgraphCutter cutter(b.graph(), arch, config);
  RunPhases(cutter);
  const int32_t region = cutter.node_region().at("p1");
  EXPECT_THAT(RegionsOf(cutter, {"c", "u"}), ElementsAre(region, region));
  EXPECT_NE(cutter.node_region().at("p2"), region);
  EXPECT_EQ(RegionCount(cutter), 2u);
}

// p could take u, but u is also reached from p through the regions of q and d.
TEST(SubgraphCutter, PhaseTwoRefusesAMergeThatMakesACycle) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor p = b.MaxPool("p", x, 3, 1, 1);
  const ir::Tensor q = b.Upsample("q", p, 2);
  const ir::Tensor d = b.MaxPool("d", q, 2, 2, 0);
  b.Output({b.Residual("u", p, d)});
  const Arch arch = ArchWithTile(8, 8);
  const CCfg config = Config();
  SubgraphCutter cutter(b.graph(), arch, config);
  EXPECT_FALSE(cutter.CutLoopIteration());
  EXPECT_FALSE(cutter.CutLoopIterationPhase2());
  EXPECT_EQ(RegionCount(cutter), 4u);

  const auto subgraphs = PassCutGraph(b.graph(), ArchWithTile(8, 8), Config());
  ASSERT_THAT(subgraphs, SizeIs(4));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("p"));
  EXPECT_THAT(ComputedIds(subgraphs[1]), ElementsAre("q"));
  EXPECT_THAT(ComputedIds(subgraphs[2]), ElementsAre("d"));
  EXPECT_THAT(ComputedIds(subgraphs[3]), ElementsAre("u"));
  EXPECT_THAT(VarIds(subgraphs[3]), ElementsAre("p", "d"));
}

// The node k does not fit, so its region takes nothing in, yet the fitting producer p
// takes it in through the fitting convolution u.
TEST(SubgraphCutter, RegionThatDoesNotFitCanStillBeTakenIn) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor z = b.Input("z", 4, 16, 16);
  const ir::Tensor p = b.MaxPool("p", x, 3, 1, 1);
  const ir::Tensor k = b.Residual("k", b.Conv("u", p, 4, 3), z);
  b.Output({b.MaxPool("m", k, 3, 1, 1)});
  const Arch arch = ArchWithTile(8, 8);
  const CCfg config = Config();
  SubgraphCutter cutter(b.graph(), arch, config);
  RunPhases(cutter);
  const int32_t region = cutter.node_region().at("p");
  EXPECT_THAT(RegionsOf(cutter, {"u", "k"}), ElementsAre(region, region));
  EXPECT_NE(cutter.node_region().at("m"), region);
  EXPECT_EQ(RegionCount(cutter), 2u);
}

// Graphs whose phase-one merges put two readers of one node into its region while a node
// between them, which does not fit, stays apart: the regions would read each other.
struct CycleCase {
  const char* name;
  FusedInt8GraphBuilder (*build)();
  // The nodes that end in one subgraph with the one phase one grew.
  std::vector<std::string> together;
};

// The readers v and u of the concatenation c, with w between them.
FusedInt8GraphBuilder ConcatReadersAroundAnUpsample() {
  FusedInt8GraphBuilder b;
  const ir::Tensor x1 = b.Input("x1", 4, 8, 8);
  const ir::Tensor x2 = b.Input("x2", 4, 8, 8);
  const ir::Tensor c = b.Concat("c", {x1, x2});
  const ir::Tensor v = b.MaxPool("v", c, 3, 1, 1);
  b.Output({b.Residual("u", c, b.Upsample("w", v, 2))});
  return b;
}

// The same around a cast k.
FusedInt8GraphBuilder CastReadersAroundAnUpsample() {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor k = b.Cast("k", x, ir::DataType::Int8);
  const ir::Tensor v = b.MaxPool("v", k, 3, 1, 1);
  b.Output({b.Residual("u", k, b.Upsample("w", v, 2))});
  return b;
}

// Two convolutions read the concatenation; the activation of one is pooled at a size that
// does not fit and summed with the other (a pyramid's level read by its head and its
// top-down path).
FusedInt8GraphBuilder ConcatConvolutionsAroundAPool() {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 16, 16);
  const ir::Tensor c = b.Concat("c", {x, x});
  const ir::Tensor a = b.Act("a", b.Conv("ka", c, 8, 1));
  const ir::Tensor p = b.MaxPool("p", a, 3, 1, 1);
  b.Output({b.Residual("u", b.Conv("ku", c, 8, 1), p)});
  return b;
}

class PassCutGraphCycles : public ::testing::TestWithParam<CycleCase> {};

// Every node lands in exactly one subgraph, and each subgraph reads only graph inputs and
// tensors of subgraphs before it.
void ExpectAcyclicCover(const ir::InternalGraph& graph,
                        const std::vector<ir::InternalGraph>& subgraphs) {
  std::set<std::string> inputs, available, computed;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>()) inputs.insert(var->output.id);
  }
  available = inputs;
  for (const ir::InternalGraph& subgraph : subgraphs) {
    for (const std::string& id : VarIds(subgraph)) {
      EXPECT_TRUE(available.count(id)) << id << " is read before it is made";
    }
    for (const std::string& id : ComputedIds(subgraph)) {
      EXPECT_TRUE(computed.insert(id).second) << id << " is computed twice";
    }
    for (const std::string& id : OutputIds(subgraph)) available.insert(id);
  }
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (node.is<ir::Var>() || node.is<ir::OutputNode>() || node.is<ir::Int8VecConstant>() ||
        node.is<ir::Int32VecConstant>() || node.is<ir::FloatVecConstant>()) {
      continue;
    }
    EXPECT_TRUE(computed.count(node.Visit(GetTensor{}).id)) << node.Visit(GetTensor{}).id;
  }
}

TEST_P(PassCutGraphCycles, RegionsThatWouldReadEachOtherAreMerged) {
  FusedInt8GraphBuilder b = GetParam().build();
  const std::vector<ir::InternalGraph> subgraphs =
      PassCutGraph(b.graph(), ArchWithTile(8, 8), Config());
  ExpectAcyclicCover(b.graph(), subgraphs);
  const std::string& first = GetParam().together.front();
  for (const ir::InternalGraph& subgraph : subgraphs) {
    const std::vector<std::string> ids = ComputedIds(subgraph);
    if (std::find(ids.begin(), ids.end(), first) == ids.end()) continue;
    for (const std::string& id : GetParam().together) EXPECT_THAT(ids, testing::Contains(id));
  }
}

TEST_P(PassCutGraphCycles, TheTopologicalCutHasNoCycleEither) {
  FusedInt8GraphBuilder b = GetParam().build();
  ExpectAcyclicCover(b.graph(), PassCutGraphTopological(b.graph(), ArchWithTile(8, 8), Config()));
}

INSTANTIATE_TEST_SUITE_P(
    PhaseOne, PassCutGraphCycles,
    ::testing::Values(
        CycleCase{"ConcatReaders", ConcatReadersAroundAnUpsample, {"c", "v", "w", "u"}},
        CycleCase{"CastReaders", CastReadersAroundAnUpsample, {"k", "v", "w", "u"}},
        CycleCase{
            "ConcatConvolutions", ConcatConvolutionsAroundAPool, {"c", "ka", "a", "p", "ku", "u"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Merging the cycle is a step of its own, which leaves a cut without cycles as it is.
TEST(SubgraphCutter, MergeCyclesLeavesAnAcyclicCut) {
  FusedInt8GraphBuilder b = ConcatReadersAroundAnUpsample();
  const Arch arch = ArchWithTile(8, 8);
  const CCfg config = Config();
  SubgraphCutter cutter(b.graph(), arch, config);
  while (cutter.CutLoopIteration()) {
  }
  EXPECT_NE(cutter.node_region().at("w"), cutter.node_region().at("c"));
  EXPECT_TRUE(cutter.MergeCycles());
  EXPECT_THAT(RegionsOf(cutter, {"v", "w", "u"}),
              ElementsAre(cutter.node_region().at("c"), cutter.node_region().at("c"),
                          cutter.node_region().at("c")));
  EXPECT_FALSE(cutter.MergeCycles());
}

// The convolution k0 has two activations: a1 feeds an upsampling that does not fit (its own
// region), whose pool-like reader k2 sums with a2. Taking the sum's region in through a2 would
// make a cycle through a1's reader, which the last cycle merge would then fold, upsampling and
// all, into one region past the tile limit (a chain of strided convolutions after an upsampling
// became one subgraph without a tile size): the merge is refused for every output of the region.
TEST(SubgraphCutter, PhaseTwoRefusesAMergeReachedFromAnotherOutputOfTheRegion) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor k0 = b.Conv("k0", x, 4, 1);
  const ir::Tensor a1 = b.Act("a1", k0);
  const ir::Tensor a2 = b.Act("a2", k0);
  const ir::Tensor q = b.Upsample("q", a1, 2);
  b.Output({b.Residual("u", b.Conv("k2", q, 4, 3, 2, 1), a2)});
  const Arch arch = ArchWithTile(8, 8);
  const CCfg config = Config();
  SubgraphCutter cutter(b.graph(), arch, config);
  RunPhases(cutter);
  const std::vector<int32_t> regions = RegionsOf(cutter, {"k0", "a1", "a2", "q", "k2", "u"});
  EXPECT_EQ(regions[0], regions[1]);
  EXPECT_EQ(regions[0], regions[2]);
  EXPECT_NE(regions[0], regions[3]);
  EXPECT_NE(regions[0], regions[5]);
  EXPECT_NE(regions[3], regions[5]);
  EXPECT_EQ(regions[4], regions[5]);

  const auto subgraphs = PassCutGraph(b.graph(), arch, config);
  ASSERT_THAT(subgraphs, SizeIs(3));
  ExpectAcyclicCover(b.graph(), subgraphs);
  EXPECT_THAT(ComputedIds(subgraphs[1]), ElementsAre("q"));
}

TEST(PassCutGraph, GraphInputThatIsAlsoReadIsNotAnOutputOfAnySubgraph) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  b.Output({b.MaxPool("p", x, 3, 1, 1), x});
  const auto subgraphs = PassCutGraph(b.graph(), ArchWithTile(8, 8), Config());
  ASSERT_THAT(subgraphs, SizeIs(1));
  EXPECT_THAT(OutputIds(subgraphs[0]), ElementsAre("p"));
}

TEST(SubgraphCutter, RegionFeedingNothingStillGivesASubgraph) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 16, 16);
  b.MaxPool("dead", x, 3, 1, 1);
  b.Output({b.MaxPool("p", x, 3, 1, 1)});
  const Arch arch = ArchWithTile(8, 8);
  const CCfg config = Config();
  SubgraphCutter cutter(b.graph(), arch, config);
  RunPhases(cutter);
  const auto subgraphs = cutter.AssembleSubgraphs();
  ASSERT_THAT(subgraphs, SizeIs(2));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("dead"));
  EXPECT_THAT(OutputIds(subgraphs[0]), IsEmpty());
  EXPECT_THAT(OutputIds(subgraphs[1]), ElementsAre("p"));
}

TEST(PassCutGraph, SubgraphsHaveNoQuantisationMapAndAZeroCounter) {
  ir::InternalGraph graph = nyra::test::ResNet18Int8Graph(32, 32, 3, 4);
  graph.quantization_params["input"] = {{0.5F, 3}};
  graph.name_counter = 7;
  const auto subgraphs = PassCutGraph(graph, ArchWithTile(8, 8), Config());
  ASSERT_THAT(subgraphs, Not(IsEmpty()));
  for (const auto& subgraph : subgraphs) {
    EXPECT_THAT(subgraph.quantization_params, IsEmpty());
    EXPECT_EQ(subgraph.name_counter, 0);
  }
}

TEST(SubgraphCutter, SharedConstantThrows) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor c1 = b.Conv("c1", x, 4, 3);
  const ir::Tensor c2 = b.Conv("c2", x, 4, 3);
  for (auto& node : b.graph().operators) {
    if (auto* conv = node.get<ir::QuantizedConv2d>(); conv && conv->output.id == "c2") {
      conv->weight.id = "c1_w";
    }
  }
  b.Output({b.Act("a1", c1), b.Act("a2", c2)});
  EXPECT_THROW(
      {
        try {
          const Arch arch = ArchWithTile(8, 8);
          const CCfg config = Config();
          SubgraphCutter(b.graph(), arch, config);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(),
                       "Check failed: rel_.consumers.at(node).size() == 1 (2 vs. 1) Found shared "
                       "constant for node c1_w");
          throw;
        }
      },
      std::runtime_error);
}

TEST(SubgraphCutter, ConstantReadOnlyByTheGraphOutputThrows) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor k =
      b.Push(ir::Int32VecConstant{{1}, ir::Tensor{ir::DataType::Int32, ir::s_one, "k"}});
  b.Output({b.MaxPool("p", x, 3, 1, 1), k});
  EXPECT_THROW(
      {
        try {
          const Arch arch = ArchWithTile(8, 8);
          const CCfg config = Config();
          SubgraphCutter(b.graph(), arch, config);
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("'k'"));
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace nyra::compile
