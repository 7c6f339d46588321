// The instruction graph: construction from code and predecessor sets, folding of buffers and
// instructions, successor and dependency queries, closure, topological order and copies.
#include "virtual/scheduling/instruction_graph.h"
#include "support/check_failure.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/graph/exception.hpp>

#include "support/scheduling_code_builder.h"
#include "virtual/def_use_graph.h"
#include "virtual/scheduling/instruction_dependency.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using Ids = std::set<InstrId>;
using Order = std::vector<InstrId>;

DBuf MaxPool(CodeBuilder& b, DBuf in) {
  instructions::RunMaxPool i;
  i.dbuf = in;
  i.dest = b.NewData();
  return b.Append(i).dest;
}

// A predecessor table with the sparsehash keys the graph's callers use.
struct Table {
  Table() {
    preds.set_empty_key(InstrId{0});
    succs.set_empty_key(InstrId{0});
  }
  DependencyMap preds;
  DependencyMap succs;
};

// Dependencies of a code without super convolutions.
struct Deps {
  explicit Deps(const Code& code) : def_use(code), deps(code, def_use, super_convs, traits) {}
  DefUseGraph def_use;
  SuperConvs super_convs;
  CompTraitsMap traits;
  InstructionDependency deps;
};

template <typename F>
std::string OutOfRange(F&& f) {
  try {
    f();
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "";
}

// load -> k - 2 max-pools -> store: each instruction writes one buffer only the next one reads.
class ChainTest : public ::testing::TestWithParam<int> {
 protected:
  ChainTest() {
    DBuf d = b.LoadTile();
    for (int i = 0; i < k() - 2; ++i) d = MaxPool(b, d);
    b.Store(d);
    for (InstrId id : b.code.program_order) ids.push_back(id);
  }
  int k() const { return GetParam(); }
  size_t n() const { return static_cast<size_t>(k()); }

  CodeBuilder b;
  Order ids;
};

TEST_P(ChainTest, BuffersFoldIntoOneEdgePerNeighbour) {
  const Deps d(b.code);
  InstructionGraph g(b.code, d.deps.Predecessors(), d.deps.Successors(), false, false);
  EXPECT_EQ(g.NumNodes(), 2 * n() - 1);
  EXPECT_EQ(g.NumEdges(), (2 * n() - 2) + (n() - 1));

  g.MergeBuffersIntoEdges();
  EXPECT_EQ(g.NumNodes(), 2 * n() - 1);
  EXPECT_EQ(g.NumEdges(), n() - 1);
  for (size_t i = 0; i + 1 < n(); ++i) {
    EXPECT_EQ(g.SuccessorsOf(ids[i]), (Ids{ids[i + 1]})) << i;
    EXPECT_EQ(g.DependenciesOf(ids[i + 1]), (Ids{ids[i]})) << i;
  }
  EXPECT_TRUE(g.SuccessorsOf(ids.back()).empty());
  EXPECT_TRUE(g.DependenciesOf(ids.front()).empty());

  // Merged buffer vertices have no edges, so a copy keeps only the instructions.
  const InstructionGraph copy(g);
  EXPECT_EQ(copy.NumNodes(), n());
  EXPECT_EQ(copy.NumEdges(), n() - 1);
  EXPECT_EQ(copy.SuccessorsOf(ids.front()), (Ids{ids[1]}));
}

TEST_P(ChainTest, SkippedLoadKeepsItsBuffer) {
  const Deps d(b.code);
  InstructionGraph g(b.code, d.deps.Predecessors(), d.deps.Successors(), true, false);
  EXPECT_EQ(g.NumNodes(), 2 * n() - 2);
  // The load's buffer only feeds its reader; the load's predecessor edge is gone.
  EXPECT_EQ(g.NumEdges(), (2 * n() - 3) + (n() - 2));
  EXPECT_EQ(OutOfRange([&] { g.SuccessorsOf(ids.front()); }), "map::at");
  EXPECT_TRUE(g.DependenciesOf(ids[1]).empty());
  g.MergeBuffersIntoEdges();
  EXPECT_TRUE(g.DependenciesOf(ids[1]).empty());
}

TEST_P(ChainTest, ClosureReachesEveryLaterInstruction) {
  const Deps d(b.code);
  InstructionGraph g(b.code, d.deps.Predecessors(), d.deps.Successors(), false, false);
  EXPECT_THROW(g.dependants(ids.front()), std::runtime_error);
  g.calculateTransitiveClosure();
  for (size_t i = 0; i < n(); ++i) {
    EXPECT_EQ(g.dependants(ids[i]), Ids(ids.begin() + static_cast<long>(i) + 1, ids.end())) << i;
  }
  EXPECT_TRUE(g.TransitiveDependency(ids.front(), ids.back()));
  EXPECT_FALSE(g.TransitiveDependency(ids.back(), ids.front()));

  // A second computation starts afresh from the graph as it is now.
  g.MergeEdgesOf(ids[1]);
  g.calculateTransitiveClosure();
  EXPECT_EQ(g.Dependants(ids.front()), Ids(ids.begin() + 2, ids.end()));
  EXPECT_TRUE(g.dependants(ids[1]).empty());
}

TEST_P(ChainTest, TopologicalOrderPutsConsumersFirst) {
  const Deps d(b.code);
  const InstructionGraph g(b.code, d.deps.Predecessors(), d.deps.Successors(), false, false);
  const Order reversed(ids.rbegin(), ids.rend());
  EXPECT_EQ(g.TopologicalSort(), reversed);
  EXPECT_EQ(g.ReverseTopologicalSort(), ids);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ChainTest, ::testing::Values(2, 3, 5));

TEST(InstructionGraph, LoadConvStoreSortsStoreFirst) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  b.Conv(d, WBuf{});
  b.Store(b.NewData());
  Table t;
  t.preds[b.At(2)] = {b.At(1)};
  const InstructionGraph g(b.code, t.preds, t.succs, false, false);
  EXPECT_EQ(g.TopologicalSort(), (Order{b.At(2), b.At(1), b.At(0)}));
}

TEST(InstructionGraph, SkippedStoresAndLoadsByKind) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  instructions::MatMulStoreTile mst;
  mst.databuf = d;
  b.Append(mst);
  instructions::MatMulStoreWeight msw;
  msw.databuf = w;
  b.Append(msw);
  b.Store(d);
  instructions::MatMulLoadTile mlt;
  mlt.dest = b.NewData();
  b.Append(mlt);
  const SBuf s = b.Spill(d);
  instructions::FillTile fill;
  fill.spill = s;
  fill.dest = b.NewData();
  b.Append(fill);
  const Table t;
  // Buffers d, w, the MatMulLoadTile's, s and the fill's; w goes with its writer and readers.
  EXPECT_EQ(InstructionGraph(b.code, t.preds, t.succs, false, false).NumNodes(), 8u + 5u);
  EXPECT_EQ(InstructionGraph(b.code, t.preds, t.succs, true, false).NumNodes(), 6u + 5u);
  EXPECT_EQ(InstructionGraph(b.code, t.preds, t.succs, false, true).NumNodes(), 5u + 5u);
  EXPECT_EQ(InstructionGraph(b.code, t.preds, t.succs, true, true).NumNodes(), 3u + 4u);
}

// Two loads feed X, which three stores read.
class FanTest : public ::testing::Test {
 protected:
  FanTest() {
    instructions::RunReshaper x;
    x.input_buf = b.LoadTile();
    x.code_buf = b.LoadWeight();
    x.dest_buf = b.NewData();
    b.Append(x);
    for (int i = 0; i < 3; ++i) b.Store(x.dest_buf);
  }
  CodeBuilder b;
};

TEST_F(FanTest, FoldingAnInstructionConnectsAroundIt) {
  const Table t;
  InstructionGraph g(b.code, t.preds, t.succs, false, false);
  g.MergeBuffersIntoEdges();
  EXPECT_EQ(g.NumEdges(), 5u);
  const InstrId x = b.At(2);
  g.MergeEdgesOf(x);
  EXPECT_EQ(g.NumEdges(), 6u);
  EXPECT_TRUE(g.SuccessorsOf(x).empty());
  EXPECT_TRUE(g.DependenciesOf(x).empty());
  for (int store = 3; store < 6; ++store) {
    EXPECT_EQ(g.DependenciesOf(b.At(store)), (Ids{b.At(0), b.At(1)}));
  }
  // The merged instruction is still listed by the order, and is gone from a copy.
  const Order order = g.TopologicalSort();
  EXPECT_NE(std::find(order.begin(), order.end(), x), order.end());
  const InstructionGraph copy(g);
  EXPECT_EQ(copy.NumNodes(), 5u);
  EXPECT_EQ(copy.NumEdges(), 6u);
  EXPECT_EQ(OutOfRange([&] { copy.SuccessorsOf(x); }), "map::at");
  EXPECT_EQ(copy.SuccessorsOf(b.At(0)), (Ids{b.At(3), b.At(4), b.At(5)}));
}

TEST_F(FanTest, FoldingBeforeBuffersLinksBufferToBuffer) {
  const Table t;
  InstructionGraph g(b.code, t.preds, t.succs, false, false);
  EXPECT_EQ(g.NumEdges(), 8u);
  g.MergeEdgesOf(b.At(2));
  // The two input buffers now lead to the output buffer in place of x's three edges.
  EXPECT_EQ(g.NumEdges(), 7u);
  EXPECT_CHECK_FAILURE(
      g.SuccessorsOf(b.At(0)),
      "Check failed: std::holds_alternative<ir::InstrId>\\(g_\\[it->m_target\\].tag\\)");
}

TEST_F(FanTest, UnknownIdsThrowAndChangeNothing) {
  Table t;
  InstructionGraph g(b.code, t.preds, t.succs, false, false);
  const InstrId unknown{99};
  EXPECT_EQ(OutOfRange([&] { g.AddEdge(b.At(0), unknown); }), "map::at");
  EXPECT_EQ(OutOfRange([&] { g.AddEdge(unknown, b.At(0)); }), "map::at");
  EXPECT_EQ(OutOfRange([&] { g.MergeEdgesOf(unknown); }), "map::at");
  EXPECT_EQ(OutOfRange([&] { g.DependenciesOf(unknown); }), "map::at");
  EXPECT_EQ(OutOfRange([&] { g.AddToSuperConv(1, b.At(0)); }), "map::at");
  g.AddSuperConv(1);
  EXPECT_EQ(OutOfRange([&] { g.AddToSuperConv(1, unknown); }), "map::at");
  g.calculateTransitiveClosure();
  EXPECT_EQ(OutOfRange([&] { g.dependants(unknown); }), "map::at");
  EXPECT_EQ(g.NumEdges(), 8u);

  t.preds[unknown] = {b.At(0)};
  EXPECT_EQ(OutOfRange([&] { InstructionGraph(b.code, t.preds, t.succs, false, false); }),
            "map::at");
  t.preds.erase(unknown);
  t.preds[b.At(3)] = {unknown};
  EXPECT_EQ(OutOfRange([&] { InstructionGraph(b.code, t.preds, t.succs, false, false); }),
            "map::at");
}

TEST_F(FanTest, SuperConvSubGraphFollowsTheGraph) {
  const Table t;
  InstructionGraph g(b.code, t.preds, t.succs, false, false);
  g.MergeBuffersIntoEdges();
  g.AddSuperConv(7);
  g.AddToSuperConv(7, b.At(0));
  g.AddToSuperConv(7, b.At(2));
  g.AddToSuperConv(7, b.At(3));
  g.AddToSuperConv(7, b.At(3));
  EXPECT_EQ(boost::num_vertices(g.SuperConvGraph(7)), 3u);
  EXPECT_EQ(boost::num_edges(g.SuperConvGraph(7)), 2u);
  g.MergeEdgesOf(b.At(2));
  EXPECT_EQ(boost::num_edges(g.SuperConvGraph(7)), 1u);
  // A repeated id starts a new, empty sub-graph.
  g.AddSuperConv(7);
  EXPECT_EQ(boost::num_vertices(g.SuperConvGraph(7)), 0u);
}

TEST(InstructionGraph, AddEdgeIsIdempotent) {
  CodeBuilder b;
  b.Store(b.LoadTile());
  Table t;
  t.preds[b.At(1)] = {b.At(0)};
  InstructionGraph g(b.code, t.preds, t.succs, false, false);
  EXPECT_EQ(g.NumEdges(), 3u);
  g.AddEdge(b.At(0), b.At(1));
  EXPECT_EQ(g.NumEdges(), 3u);
  g.MergeBuffersIntoEdges();
  EXPECT_EQ(g.NumEdges(), 1u);
  g.AddEdge(b.At(1), b.At(0));
  EXPECT_THROW(g.TopologicalSort(), boost::not_a_dag);
}

// An instruction that reads and writes one buffer (built without a def-use graph, which would
// reject it).
TEST(InstructionGraph, ReadingItsOwnBufferGivesASelfLoop) {
  CodeBuilder b;
  instructions::RunMaxPool i;
  i.dest = b.NewData();
  i.dbuf = i.dest;
  b.Append(i);
  const InstrId x = b.Last();
  const Table t;
  InstructionGraph g(b.code, t.preds, t.succs, false, false);
  EXPECT_EQ(g.SuccessorsOf(x), (Ids{x}));
  EXPECT_TRUE(g.DependenciesOf(x).empty());
  g.MergeBuffersIntoEdges();
  EXPECT_EQ(g.NumEdges(), 1u);
  EXPECT_EQ(g.SuccessorsOf(x), (Ids{x}));
  EXPECT_TRUE(g.DependenciesOf(x).empty());
  EXPECT_THROW(g.TopologicalSort(), boost::not_a_dag);
}

TEST(InstructionGraph, EmptyCode) {
  const Code code;
  const Table t;
  InstructionGraph g(code, t.preds, t.succs, true, true);
  g.calculateTransitiveClosure();
  g.MergeBuffersIntoEdges();
  EXPECT_EQ(g.NumNodes(), 0u);
  EXPECT_TRUE(g.TopologicalSort().empty());
}

TEST(InstructionGraph, WritesGraphviz) {
  CodeBuilder b;
  b.Store(b.LoadTile());
  const Table t;
  InstructionGraph g(b.code, t.preds, t.succs, false, false);
  g.MergeBuffersIntoEdges();
  std::ostringstream os;
  g.WriteDot(os);
  std::ostringstream buffer;
  buffer << XBuf{DBuf{1}};
  EXPECT_EQ(os.str(),
            "digraph InstructionGraph {\n"
            "  v0 [label=\"0.1\", shape=box];\n"
            "  v1 [label=\"" +
                buffer.str() +
                "\", shape=ellipse, style=dashed];\n"
                "  v2 [label=\"0.2\", shape=box];\n"
                "  v0 -> v2;\n"
                "}\n");
}

}  // namespace
}  // namespace nyra::compile::schedule
