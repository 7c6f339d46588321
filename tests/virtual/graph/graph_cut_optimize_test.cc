// The subgraph cut optimiser: edges of a cut, cycle breaking, the greedy merge by gain, the
// manual merge list, output pruning and the text form.
#include "virtual/graph/graph_cut_optimize.h"

#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/cutter_test_util.h"
#include "support/fused_int8_graph.h"

namespace nyra::compile {
namespace {

using nyra::test::FusedInt8GraphBuilder;
using nyra::test::OutputIds;

// One layer: `id` := activation of a 1 x 1 convolution of `in`.
struct Stage {
  std::string id;
  std::string in;
  int stride = 1;
};

// The activation takes the stage id and the convolution gets the suffix "_c", so stage `a` yields
// convolution `a_c` and activation `a`. Later stages and output lists refer to the activation.
ir::Tensor Layer(FusedInt8GraphBuilder& b, const Stage& s, const ir::Tensor& in) {
  return b.Act(s.id, b.Conv(s.id + "_c", in, 16, 1, s.stride));
}

// A subgraph of the given layers; the inputs that it does not compute become Vars.
ir::InternalGraph Sg(const std::vector<Stage>& stages, const std::vector<std::string>& outs) {
  FusedInt8GraphBuilder b;
  std::map<std::string, ir::Tensor> tensors;
  for (const auto& s : stages) {
    bool inner = false;
    // The search covers the whole list, not just the earlier stages. A stage must therefore come
    // after the one that it reads: listed before it, it gets no Var, and `tensors.at` below throws
    // std::out_of_range.
    for (const auto& t : stages) inner = inner || t.id == s.in;
    // Stages that read the same outside tensor share one Var. For {"b", "a"} on its own, `a` is
    // computed by no stage and so becomes a 16 x 10 x 20 input.
    if (!inner && !tensors.count(s.in)) tensors[s.in] = b.Input(s.in, 16, 10, 20);
  }
  for (const auto& s : stages) tensors[s.id] = Layer(b, s, tensors.at(s.in));
  std::vector<ir::Tensor> out;
  // An output may also name an input, since both kinds of tensor are in the map;
  // SelfReadingSubgraphIsNeverMerged relies on this to return `x`.
  for (const auto& id : outs) out.push_back(tensors.at(id));
  b.Output(out);
  return b.graph();
}

// The relations come from one graph holding all the layers, not from the cut, so `all` has to
// describe the same network as the subgraphs handed to the optimiser.
SubgraphCompiler Compiler(const std::vector<Stage>& all, const std::vector<std::string>& outs) {
  Arch arch = Arch::FromString("arch: AXOK145T0001").value();
  arch.channels = 16;
  arch.a_width = 8;
  return SubgraphCompiler{arch, CCfg(), nullptr, Relations(Sg(all, outs)), nullptr};
}

// Scores merges of later steps with a fixed value.
class FixedScoreOptimizer : public SubgraphCutOptimizer {
 public:
  using SubgraphCutOptimizer::SubgraphCutOptimizer;
  // Virtual calls made while the base constructor runs do not reach this override. Tests therefore
  // call SetScores after construction and before Run, to replace the scores that the constructor
  // left.
  SubgraphCutData CalculateSubgraphScore(const ir::InternalGraph& graph) override {
    return SubgraphCutData{graph, next_score, ""};
  }
  void SetScores(const std::vector<double>& nodes, const std::map<std::pair<int, int>, double>& e) {
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes_[i].payload->score = nodes[i];
    for (auto& entry : edges_) {
      // `at` throws for an edge without an entry, so a test must give a score for each edge that
      // survived construction. Entries for edges that do not exist are ignored.
      for (auto& edge : entry.second) edge.payload->score = e.at({edge.src, edge.dst});
    }
  }
  // An edge's gain falls as its merged score rises, so this huge default makes a rescored edge a
  // heavy loss and Run stops after the first merge unless a test lowers it.
  double next_score = 1e9;
};

// Flattens the edges in the order in which the optimiser holds them. Tests compare the whole
// vector, so they check that order as well as the pairs.
std::vector<std::pair<int, int>> Edges(const SubgraphCutOptimizer& o) {
  std::vector<std::pair<int, int>> edges;
  for (const auto& entry : o.edges_) {
    for (const auto& e : entry.second) edges.emplace_back(e.src, e.dst);
  }
  return edges;
}

// x -> a; a -> b; a -> c; x -> d; a -> e.
const std::vector<Stage> kFan = {{"a", "x"}, {"b", "a"}, {"c", "a"}, {"d", "x"}, {"e", "a"}};
// One subgraph for each layer, at the layer's position in kFan, so the manual pairs use these
// indices. `b`, `c` and `e` read `a`, which gives the edges (0, 1), (0, 2) and (0, 4); `d` reads
// only `x`, so node 3 has none.
std::vector<ir::InternalGraph> FanCut() {
  return {Sg({kFan[0]}, {"a"}), Sg({kFan[1]}, {"b"}), Sg({kFan[2]}, {"c"}), Sg({kFan[3]}, {"d"}),
          Sg({kFan[4]}, {"e"})};
}
const std::vector<std::string> kFanOutputs = {"b", "c", "d", "e"};

// A call that throws nothing yields an empty text, which differs from any expected error message,
// so a missing exception fails the comparison too.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(StringSplit, KeepsEmptyPieces) {
  // Three separators give four pieces, the last one empty because the text ends in a separator.
  EXPECT_EQ(StringSplit("a||b|", '|'), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(StringSplit("", '|'), (std::vector<std::string>{""}));
}

TEST(SubgraphCutOptimizer, OneSubgraphComesBackEvenWithAMalformedList) {
  const auto cut = std::vector<ir::InternalGraph>{Sg({kFan[0]}, {"a"})};
  // The list has three numbers where a pair is needed and would be rejected if it were read. With
  // a single subgraph there is nothing to merge, and the cut comes back without an error.
  const auto out = PassOptimiseSubgraphCutting(cut, {"a"}, Compiler(kFan, kFanOutputs), "1,2,3");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(CompareSubgraphs(out[0], cut[0]));
  EXPECT_TRUE(PassOptimiseSubgraphCutting({}, {}, Compiler(kFan, kFanOutputs), "").empty());
}

struct ManualCase {
  const char* name;
  const char* map;
  const char* error;  // "" for success
  // Subgraphs left after the merges: five less one for each merged pair, so "0,2" leaves 4.
  // Failing cases leave this and `first_outputs` at their defaults, as neither is read.
  std::size_t count = 0;
  std::vector<std::string> first_outputs = {};
};

class ManualMerge : public testing::TestWithParam<ManualCase> {};

// A pair "from,to" folds subgraph `to` into `from`, which keeps its place: "0,2" puts `c` into
// node 0, so the first result returns `c` and `a`. The word "empty" is an entry that merges
// nothing.
TEST_P(ManualMerge, ChecksEveryEntry) {
  const auto cut = FanCut();
  const auto& c = GetParam();
  const auto run = [&] {
    return PassOptimiseSubgraphCutting(cut, kFanOutputs, Compiler(kFan, kFanOutputs), c.map);
  };
  if (std::string(c.error).empty()) {
    const auto out = run();
    ASSERT_EQ(out.size(), c.count);
    // Unpruned, in topological order.
    EXPECT_EQ(OutputIds(out[0]), c.first_outputs);
  } else {
    EXPECT_THROW(run(), std::invalid_argument);
    // The lambda builds a new compiler and optimiser on each call, so this second run meets the
    // same error from a fresh state.
    EXPECT_EQ(Message([&] { run(); }), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManualMerge,
    testing::Values(
        ManualCase{"Empty", "empty", "", 5, {"a"}},
        ManualCase{"EmptyPieces", "|empty|", "", 5, {"a"}},
        ManualCase{"Twice", "0,1|0,1",
                   "Check failed: !removed.count(to) Node 1 has already been merged."},
        ManualCase{"Merge", "0,2", "", 4, {"c", "a"}},
        ManualCase{"Missing", "0,3",
                   "Check failed: false Could not find destination node 3 (available destinations "
                   "are [1,2,4])"},
        ManualCase{"NoDestinations", "1,2",
                   "Check failed: from_edges != edges_.end() Source node 1 doesn't have any "
                   "destination edges"},
        ManualCase{"Malformed", "0,1,2",
                   "Check failed: parsed.size() == 2 Malformed subgraph cut string: 0,1,2: Parsed "
                   "[0,1,2]"},
        ManualCase{"SourceMergedAway", "0,1|1,2",
                   "Check failed: !removed.count(to) Node 1 has already been merged."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubgraphCutOptimizer, ManualPairListsAvailableDestinations) {
  // Subgraph 0 feeds only 1 and 3.
  const std::vector<Stage> all = {{"a", "x"}, {"b", "a"}, {"c", "x"}, {"d", "a"}};
  const std::vector<ir::InternalGraph> cut = {Sg({all[0]}, {"a"}), Sg({all[1]}, {"b"}),
                                              Sg({all[2]}, {"c"}), Sg({all[3]}, {"d"})};
  const auto run = [&] {
    PassOptimiseSubgraphCutting(cut, {"b", "c", "d"}, Compiler(all, {"b", "c", "d"}), "0,2");
  };
  EXPECT_EQ(Message(run),
            "Check failed: false Could not find destination node 2 (available destinations are "
            "[1,3])");
  // A piece that is not a number raises the same exception type as a pair without an edge.
  EXPECT_THROW(
      PassOptimiseSubgraphCutting(cut, {"b", "c", "d"}, Compiler(all, {"b", "c", "d"}), "x,1"),
      std::invalid_argument);
  const auto merged =
      PassOptimiseSubgraphCutting(cut, {"b", "c", "d"}, Compiler(all, {"b", "c", "d"}), "0,1");
  ASSERT_EQ(merged.size(), 3u);
}

TEST(SubgraphCutOptimizer, EdgeWithALongerPathIsRemoved) {
  // a feeds b and c, c feeds b.
  const std::vector<Stage> all = {{"a", "x"}, {"c", "a"}, {"b", "c"}};
  // Built by hand because a Stage has one input, while `b` reads both `a` and `c`.
  FusedInt8GraphBuilder bb;
  const ir::Tensor a = bb.Input("a", 16, 10, 20);
  const ir::Tensor c = bb.Input("c", 16, 10, 20);
  bb.Output({bb.Residual("b", a, c)});
  // `b` sits at index 1 and `c` at 2, so the direct edge is (0, 1) and the longer path runs 0, 2,
  // 1. Merging 0 with 1 would leave `c` both reading from and feeding the merged node, a cycle.
  const std::vector<ir::InternalGraph> cut = {Sg({all[0]}, {"a"}), bb.graph(), Sg({all[1]}, {"c"})};
  const SubgraphCutOptimizer o(cut, {"b"}, Compiler(all, {"b"}), "");
  for (const auto& e : Edges(o)) EXPECT_NE(e, std::make_pair(0, 1));
}

struct GainCase {
  const char* name;
  std::vector<double> nodes;
  // Scores of the merged subgraphs, to be weighed against the sum of the two separate node scores.
  double edge01, edge02;
  std::vector<std::string> first_outputs;  // of the result's subgraph from node 0
  std::size_t count;
};

class GreedyGain : public testing::TestWithParam<GainCase> {};

// The gain is the two node scores less the edge score. "Best" compares 10 + 10 - 5 = 15 with 10 +
// 10 - 15 = 5 and merges (0, 1). "ZeroMerges" has -5 and 0, and 0 is enough; 21 gives -1, which is
// not. A NaN gain is never picked.
TEST_P(GreedyGain, PicksTheLatestBestNonNegativeGain) {
  const auto& c = GetParam();
  const std::vector<Stage> all = {{"a", "x"}, {"b", "a"}, {"c", "a"}};
  const std::vector<ir::InternalGraph> cut = {Sg({all[0]}, {"a"}), Sg({all[1]}, {"b"}),
                                              Sg({all[2]}, {"c"})};
  FixedScoreOptimizer o(cut, {"b", "c"}, Compiler(all, {"b", "c"}), "");
  ASSERT_EQ(Edges(o), (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}}));
  o.SetScores(c.nodes, {{{0, 1}, c.edge01}, {{0, 2}, c.edge02}});
  const auto out = o.Run();
  ASSERT_EQ(out.size(), c.count);
  // After a merge `a` is still returned, because the layer left outside reads it.
  EXPECT_EQ(OutputIds(out[0]), c.first_outputs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GreedyGain,
    testing::Values(
        GainCase{"TieGoesToLater", {10, 10, 10}, 15, 15, {"c", "a"}, 2},
        GainCase{"ZeroMerges", {10, 10, 10}, 25, 20, {"c", "a"}, 2},
        GainCase{"Best", {10, 10, 10}, 5, 15, {"b", "a"}, 2},
        GainCase{"NegativeKeeps", {10, 10, 10}, 21, 21, {"a"}, 3},
        GainCase{"NaNKeeps", {10, 10, 10}, std::numeric_limits<double>::quiet_NaN(), 21, {"a"}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubgraphCutOptimizer, RepeatedMergesAccumulateNamesAndPruneOutputs) {
  // x -> a; a -> b; x -> c; x -> d; a -> e. The strided e keeps the three-layer merge below
  // the overlap limit.
  const std::vector<Stage> all = {{"a", "x"}, {"b", "a"}, {"c", "x"}, {"d", "x"}, {"e", "a", 2}};
  std::vector<ir::InternalGraph> cut;
  for (const auto& s : all) cut.push_back(Sg({s}, {s.id}));
  const std::vector<std::string> outputs = {"b", "c", "d", "e"};
  FixedScoreOptimizer o(cut, outputs, Compiler(all, outputs), "");
  // `c` and `d` read only `x`, so they have no edges and stay alone. Two merges then leave 5 - 2 =
  // 3 subgraphs.
  ASSERT_EQ(Edges(o), (std::vector<std::pair<int, int>>{{0, 1}, {0, 4}}));
  // At first only (0, 1) gains, 20 - 5 = 15, while (0, 4) loses, 20 - 100 = -80. The second merge
  // therefore happens only if the first one causes (0, 4) to be scored again.
  o.SetScores({10, 10, 10, 10, 10}, {{{0, 1}, 5}, {{0, 4}, 100}});
  o.next_score = 0;  // the rescored edge (0, 4) then gains
  const auto out = o.Run();
  ASSERT_EQ(out.size(), 3u);
  // A node's name starts as its index, and each merge appends the name of the node taken in, so it
  // records the merge order.
  EXPECT_EQ(o.nodes_[0].payload->name, "0-1-4");
  // A merged node loses its payload but keeps its slot, so the indices held by the remaining edges
  // stay valid. Check the payload before reading it.
  EXPECT_FALSE(o.nodes_[1].payload.has_value());
  EXPECT_FALSE(o.nodes_[4].payload.has_value());
  // The consumer's outputs first; "a", read only inside, is pruned.
  EXPECT_EQ(OutputIds(out[0]), (std::vector<std::string>{"e", "b"}));
}

TEST(SubgraphCutOptimizer, SelfReadingSubgraphIsNeverMerged) {
  const std::vector<Stage> all = {{"a", "x"}, {"b", "a"}};
  // The first subgraph both reads and returns `x`, so it would feed itself. Neither that loop nor
  // the edge (0, 1) remains, although `b` reads `a`.
  const std::vector<ir::InternalGraph> cut = {Sg({all[0]}, {"a", "x"}), Sg({all[1]}, {"b"})};
  FixedScoreOptimizer o(cut, {"b"}, Compiler(all, {"b"}), "");
  EXPECT_TRUE(Edges(o).empty());
  EXPECT_EQ(o.Run().size(), 2u);
}

TEST(SubgraphCutOptimizer, TextForm) {
  const std::vector<Stage> all = {{"a", "x"}, {"b", "a"}};
  const std::vector<ir::InternalGraph> cut = {Sg({all[0]}, {"a"}), Sg({all[1]}, {"b"})};
  FixedScoreOptimizer o(cut, {"b"}, Compiler(all, {"b"}), "");
  o.SetScores({10, 20}, {{{0, 1}, 25}});
  std::ostringstream text;
  // Nodes print as index, quoted name and score. An edge prints its merged score, 25, and not its
  // gain, 10 + 20 - 25 = 5.
  text << o;
  EXPECT_EQ(
      text.str(),
      "SubgraphCutOptimizer{\nNodes: [{0 '0', 10} {1 '1', 20} ]\nEdges: [\n\t(0, 1)[25]\n]\n}\n");
}

}  // namespace
}  // namespace nyra::compile
