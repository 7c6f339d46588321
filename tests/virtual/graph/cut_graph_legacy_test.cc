// The legacy cutter: labels, cut points, branches, and the recursive division with its
// final dependency order.
#include "virtual/graph/cut_graph_legacy.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cutter_test_util.h"

namespace nyra::compile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using nyra::test::FusedInt8GraphBuilder;
using test::ArchWithTile;
using test::ComputedIds;
using test::Config;
using test::Ids;
using test::OutputIds;
using test::VarIds;

std::vector<ir::InternalGraph> Cut(const ir::InternalGraph& graph, int32_t limit = 64) {
  return PassCutGraphLegacy(graph, ArchWithTile(limit, limit), Config());
}

// The cut points of one division of `graph`.
std::set<std::string> CutsOf(const ir::InternalGraph& graph, int32_t limit = 64) {
  const Arch arch = ArchWithTile(limit, limit);
  const CCfg config = Config();
  DivideGraph division(graph, config, arch);
  division.DoIt();
  return division.cuts();
}

TEST(PassCutGraphLegacy, VarFedToTheOutputIsReturnedUnchanged) {
  FusedInt8GraphBuilder b;
  b.Output({b.Input("x", 4, 8, 8)});
  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(1));
  EXPECT_THAT(Ids(subgraphs[0]), ElementsAre("x", "GraphOutputs"));
}

TEST(PassCutGraphLegacy, GraphWithoutOutputsGivesNoSubgraph) {
  FusedInt8GraphBuilder b;
  b.MaxPool("p", b.Input("x", 4, 8, 8), 3, 1, 1);
  b.Output({});
  EXPECT_THAT(Cut(b.graph()), IsEmpty());
}

TEST(PassCutGraphLegacy, ChainGivesOneSubgraphInFinishingOrder) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor a = b.Act("a", b.Conv("c", x, 4, 3));
  const ir::Tensor p = b.MaxPool("p", a, 3, 1, 1);
  b.Output({p});
  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(1));
  EXPECT_THAT(Ids(subgraphs[0]),
              ElementsAre("x", "c_w", "c_is", "c_iz", "c_ws", "c_wz", "c", "a_b", "a_os", "a_oz",
                          "a_is", "a_iz", "a", "p", "GraphOutputs"));
  EXPECT_THAT(OutputIds(subgraphs[0]), ElementsAre("p"));
}

TEST(DivideGraph, ResidualBlockHasNoCutAtItsFork) {
  FusedInt8GraphBuilder b;
  const ir::Tensor f = b.MaxPool("f", b.Input("x", 4, 8, 8), 3, 1, 1);
  const ir::Tensor a1 = b.Act("a1", b.Conv("c1", f, 4, 3));
  b.Output({b.Residual("res", b.Conv("c2", a1, 4, 3), f)});
  EXPECT_THAT(CutsOf(b.graph()), IsEmpty());
  EXPECT_THAT(Cut(b.graph()), SizeIs(1));
}

// The two paths from f end at different residual nodes, which both become cut points; f
// is needed by both of them and is copied into both subgraphs.
TEST(DivideGraph, PathsEndingAtTwoNodesCutAtBoth) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor f = b.MaxPool("f", x, 3, 1, 1);
  const ir::Tensor ra = b.Residual("rA", b.MaxPool("pA", f, 3, 1, 1), x);
  const ir::Tensor rb = b.Residual("rB", b.MaxPool("pB", f, 3, 1, 1), x);
  b.Output({b.Residual("out", ra, rb)});
  EXPECT_THAT(CutsOf(b.graph()), ElementsAre("rA", "rB"));

  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(3));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("f", "pA", "rA"));
  EXPECT_THAT(ComputedIds(subgraphs[1]), ElementsAre("f", "pB", "rB"));
  EXPECT_THAT(ComputedIds(subgraphs[2]), ElementsAre("out"));
  EXPECT_THAT(VarIds(subgraphs[2]), ElementsAre("rA", "rB"));
}

// s is labelled by both outputs. Read by two nodes it is cut; read by a node and the
// graph output, the cut moves to the next node with a single label.
TEST(DivideGraph, NodeOfTwoOutputsWithTwoReadersIsCut) {
  FusedInt8GraphBuilder b;
  const ir::Tensor s = b.MaxPool("s", b.Input("x", 4, 8, 8), 3, 1, 1);
  const ir::Tensor a = b.MaxPool("a", s, 3, 1, 1);
  b.Output({b.MaxPool("b", s, 3, 1, 1), a});
  EXPECT_THAT(CutsOf(b.graph()), ElementsAre("s"));

  FusedInt8GraphBuilder g;
  const ir::Tensor s2 = g.MaxPool("s", g.Input("x", 4, 8, 8), 3, 1, 1);
  g.Output({g.MaxPool("a", s2, 3, 1, 1), s2});
  EXPECT_THAT(CutsOf(g.graph()), ElementsAre("a"));
}

// The first division lists the outputs' subgraphs in ascending id order (a before b,
// though the graph lists b first) and then the cut point's; the result is in dependency
// order.
TEST(PassCutGraphLegacy, SubgraphsOfOutputsThenCutPointsThenDependencyOrder) {
  FusedInt8GraphBuilder b;
  const ir::Tensor s = b.MaxPool("s", b.Input("x", 4, 8, 8), 3, 1, 1);
  const ir::Tensor a = b.MaxPool("a", s, 3, 1, 1);
  b.Output({b.MaxPool("b", s, 3, 1, 1), a});
  const Arch arch = ArchWithTile(64, 64);
  const CCfg config = Config();
  DivideGraph division(b.graph(), config, arch);
  const auto divided = division.DoIt();
  ASSERT_THAT(divided, SizeIs(3));
  EXPECT_THAT(OutputIds(divided[0]), ElementsAre("a"));
  EXPECT_THAT(VarIds(divided[0]), ElementsAre("s"));
  EXPECT_THAT(OutputIds(divided[1]), ElementsAre("b"));
  EXPECT_THAT(OutputIds(divided[2]), ElementsAre("s"));

  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(3));
  EXPECT_THAT(OutputIds(subgraphs[0]), ElementsAre("s"));
  EXPECT_THAT(OutputIds(subgraphs[1]), ElementsAre("a"));
  EXPECT_THAT(OutputIds(subgraphs[2]), ElementsAre("b"));
}

TEST(DivideGraph, LargeInputIsCutAtTheFirstSmallerNodeBehindItsConvolution) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 16, 16);
  const ir::Tensor a = b.Act("a", b.Conv("c", x, 4, 3, 2));
  b.Output({b.MaxPool("p", a, 3, 1, 1)});
  EXPECT_THAT(CutsOf(b.graph(), 8), ElementsAre("a"));

  FusedInt8GraphBuilder g;
  g.Output({g.Conv("c", g.Input("x", 4, 16, 16), 4, 3, 2)});
  EXPECT_THAT(CutsOf(g.graph(), 8), IsEmpty());
}

// "big" shrinks into "small" but has one reader, so the next node with one label is cut.
TEST(DivideGraph, ShrinkingLargeNodeWithOneReaderCutsTheNextNode) {
  FusedInt8GraphBuilder b;
  const ir::Tensor big = b.MaxPool("big", b.Input("x", 4, 16, 16), 3, 1, 1);
  const ir::Tensor small = b.MaxPool("small", big, 2, 2, 0);
  b.Output({b.MaxPool("q", small, 3, 1, 1)});
  EXPECT_THAT(CutsOf(b.graph(), 8), ElementsAre("small"));
  EXPECT_THAT(PassCutGraphLegacy(b.graph(), ArchWithTile(8, 8), Config()), SizeIs(2));
}

TEST(PassCutGraphLegacy, GraphNotEndingInItsOutputNodeThrows) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  b.Output({x});
  b.MaxPool("p", x, 3, 1, 1);
  EXPECT_THROW(
      {
        try {
          Cut(b.graph());
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("'p'"));
          throw;
        }
      },
      std::runtime_error);
}

TEST(PassCutGraphLegacy, OutputThatNoNodeProducesThrows) {
  FusedInt8GraphBuilder b;
  b.MaxPool("p", b.Input("x", 4, 8, 8), 3, 1, 1);
  b.Output({FusedInt8GraphBuilder::Activation("ghost", ir::DataType::Int8, {1, 4, 8, 8})});
  EXPECT_THROW(
      {
        try {
          Cut(b.graph());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "The graph output 'ghost' is produced by no node");
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace nyra::compile
