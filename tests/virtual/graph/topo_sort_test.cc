// Topological sorts: depth-first order of one graph from its OutputNode, and the order of
// a subgraph list by the tensors the subgraphs pass to each other.
#include "virtual/graph/topo_sort.h"
#include "support/check_failure.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "support/ir_builders.h"

namespace nyra::compile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using ir::InternalGraph;
using ir::Tensor;
using test::T;

// Represents each node by the id of its output tensor; the OutputNode appears as "GraphOutputs".
std::vector<std::string> Ids(const InternalGraph& graph) {
  std::vector<std::string> ids;
  for (const auto& node : graph.operators) ids.push_back(node.Visit(GetTensor{}).id);
  return ids;
}

// The walk starts at the OutputNode. Without one there is nothing to start from, and the result is
// an empty graph, not an error.
TEST(TopologicalSortGraph, WithoutOutputNodeTheResultIsEmpty) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::Var{T("x")});
  graph.operators.emplace_back(ir::ReLU{T("x"), T("r")});
  EXPECT_THAT(TopologicalSort(graph).operators, IsEmpty());
}

// The result holds only nodes reached from the OutputNode, so the Var "unused" and the GELU "dead"
// vanish. The quantisation map and the name counter start afresh, so a caller who still needs them
// must take them from the input graph.
TEST(TopologicalSortGraph, DropsWhatTheOutputsDoNotNeedAndTheQuantisationMap) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::Var{T("x")});
  graph.operators.emplace_back(ir::Var{T("unused")});
  graph.operators.emplace_back(ir::ReLU{T("x"), T("r")});
  graph.operators.emplace_back(ir::GELU{T("x"), T("dead")});
  graph.operators.emplace_back(ir::OutputNode{{T("r")}});
  graph.quantization_params["x"] = {{0.5f, 1}};
  graph.name_counter = 9;

  const InternalGraph sorted = TopologicalSort(graph);
  EXPECT_THAT(Ids(sorted), ElementsAre("x", "r", "GraphOutputs"));
  EXPECT_THAT(sorted.quantization_params, IsEmpty());
  EXPECT_EQ(sorted.name_counter, 0);
}

TEST(TopologicalSortGraph, DiamondEmitsTheSharedNodeOnceInArgumentOrder) {
  // Stored out of order on purpose: the sort follows the arguments, not the node list.
  InternalGraph graph;
  // From sum the walk goes to a, the first argument, and down to x, which is emitted first. When b
  // is visited x is already out, so b follows a directly.
  graph.operators.emplace_back(ir::OutputNode{{T("sum")}});
  graph.operators.emplace_back(ir::AddOp{T("a"), T("b"), T("sum")});
  graph.operators.emplace_back(ir::GELU{T("x"), T("b")});
  graph.operators.emplace_back(ir::ReLU{T("x"), T("a")});
  graph.operators.emplace_back(ir::Var{T("x")});
  EXPECT_THAT(Ids(TopologicalSort(graph)), ElementsAre("x", "a", "b", "sum", "GraphOutputs"));
}

TEST(TopologicalSortGraph, OutputsAreVisitedInOutputNodeOrder) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::Var{T("x")});
  graph.operators.emplace_back(ir::Var{T("y")});
  graph.operators.emplace_back(ir::ReLU{T("x"), T("a")});
  graph.operators.emplace_back(ir::ReLU{T("y"), T("b")});
  // b is listed first, so its whole branch, y and b, precedes x and a although those are stored
  // earlier.
  graph.operators.emplace_back(ir::OutputNode{{T("b"), T("a")}});
  EXPECT_THAT(Ids(TopologicalSort(graph)), ElementsAre("y", "b", "x", "a", "GraphOutputs"));
}

TEST(TopologicalSortGraph, QuantisationParametersComeBeforeTheirReader) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::Var{T("x")});
  ir::Quantize q;
  q.input = T("x");
  q.output = T("q");
  graph.operators.emplace_back(q);  // its scale and zero point follow it in the list
  q.scale = graph.Add<ir::FloatVecConstant>("s", ir::DataType::Float32, ir::s_one, {0.5f});
  q.zero_point = graph.AddInt32Vec({0}, ir::layout::x);
  // The copy at index 1, right behind x, was stored before the scale and zero point existed, so it
  // is replaced by the completed node.
  graph.operators[1] = q;
  graph.operators.emplace_back(ir::OutputNode{{T("q")}});
  // The arguments come in the order input, scale, zero point. The constants' names end in 0 and 1,
  // the running number the graph gave them.
  EXPECT_THAT(Ids(TopologicalSort(graph)),
              ElementsAre("x", "s0", "Int32VecConstant1", "q", "GraphOutputs"));
}

// No node produces "ghost", not even a Var, so looking up its producer throws.
TEST(TopologicalSortGraph, ArgumentWithoutProducerIsOutOfRange) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::ReLU{T("ghost"), T("r")});
  graph.operators.emplace_back(ir::OutputNode{{T("r")}});
  EXPECT_THROW(TopologicalSort(graph), std::out_of_range);
}

TEST(TopologicalSortGraph, RelationErrorsPropagate) {
  InternalGraph graph;
  // The OutputNode lists no outputs, so the walk has no argument to follow. The default
  // QuantizedMul raises the error all the same.
  graph.operators.emplace_back(ir::QuantizedMul{});
  graph.operators.emplace_back(ir::OutputNode{});
  EXPECT_THROW(TopologicalSort(graph), std::runtime_error);
}

// a reads b and b reads a. Starting from the output a, the walk comes back to a before a is
// finished, and the message has to name it.
TEST(TopologicalSortGraph, CycleIsReportedWithANodeOnIt) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::ReLU{T("b"), T("a")});
  graph.operators.emplace_back(ir::ReLU{T("a"), T("b")});
  graph.operators.emplace_back(ir::OutputNode{{T("a")}});
  try {
    TopologicalSort(graph);
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("cycle"));
    EXPECT_THAT(error.what(), HasSubstr("'a'"));
  }
}

// One chain of 50000 ReLUs makes the depth-first walk as deep as the graph is long. A call per
// node could overflow the stack, so a change to the sort must keep its depth off the call stack.
TEST(TopologicalSortGraph, LongChainsDoNotExhaustTheStack) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::Var{T("n0")});
  constexpr int kLength = 50000;
  for (int i = 1; i <= kLength; ++i) {
    graph.operators.emplace_back(
        ir::ReLU{T("n" + std::to_string(i - 1)), T("n" + std::to_string(i))});
  }
  graph.operators.emplace_back(ir::OutputNode{{T("n" + std::to_string(kLength))}});
  const InternalGraph sorted = TopologicalSort(graph);
  // The Var n0, the 50000 ReLUs and the OutputNode make 50002 nodes.
  ASSERT_EQ(sorted.operators.size(), static_cast<std::size_t>(kLength + 2));
  EXPECT_EQ(Ids(sorted).front(), "n0");
}

// A subgraph whose Vars are `inputs` and whose OutputNode lists `outputs`, each output made
// by a ReLU of the first input.
InternalGraph Subgraph(const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs) {
  InternalGraph graph;
  for (const auto& input : inputs) graph.operators.emplace_back(ir::Var{T(input)});
  ir::OutputNode output_node;
  for (const auto& output : outputs) {
    // Without inputs the ReLU reads "none", which no Var declares. That gives
    // EverySubgraphNeedsAVar its malformed subgraph while this builder itself does not fail.
    graph.operators.emplace_back(ir::ReLU{T(inputs.empty() ? "none" : inputs[0]), T(output)});
    output_node.outputs.push_back(T(output));
  }
  // Must stay the last node: FirstOutputs reads it from the back, and the sort checks for it
  // there.
  graph.operators.emplace_back(output_node);
  return graph;
}

// Each subgraph of these tests is named by its first output.
std::vector<std::string> FirstOutputs(const std::vector<InternalGraph>& graphs) {
  // Needs every graph to end in an OutputNode with at least one output; `at(0)` throws for an
  // empty list.
  std::vector<std::string> names;
  for (const auto& graph : graphs) {
    names.push_back(graph.operators.back().get<ir::OutputNode>()->outputs.at(0).id);
  }
  return names;
}

TEST(TopologicalSortSubgraphs, ASingleSubgraphIsReturnedAsItIs) {
  // This graph has neither a Var nor an OutputNode, both of which the sort demands of longer
  // lists. A list of one is returned without those checks.
  InternalGraph lone;
  lone.operators.emplace_back(ir::FloatVecConstant{});
  const auto sorted = TopologicalSort(std::vector<InternalGraph>{lone});
  ASSERT_EQ(sorted.size(), 1u);
  EXPECT_EQ(sorted[0].operators.size(), 1u);
  EXPECT_THAT(TopologicalSort(std::vector<InternalGraph>{}), IsEmpty());
}

TEST(TopologicalSortSubgraphs, ProducersComeFirst) {
  // Subgraph 0 reads an output of subgraph 2; 1 and 2 read only graph inputs.
  const std::vector<InternalGraph> graphs = {
      Subgraph({"t2"}, {"t0"}),
      Subgraph({"in"}, {"t1"}),
      Subgraph({"in"}, {"t2"}),
  };
  // The walk starts at subgraph 0, which needs t2, so subgraph 2 goes first, then 0. Subgraph 1
  // depends on neither and keeps its turn after them.
  EXPECT_THAT(FirstOutputs(TopologicalSort(graphs)), ElementsAre("t2", "t0", "t1"));
}

TEST(TopologicalSortSubgraphs, ChainsAreOrderedRecursively) {
  const std::vector<InternalGraph> graphs = {
      Subgraph({"t1", "in"}, {"t0"}),
      Subgraph({"t2"}, {"t1"}),
      Subgraph({"in"}, {"t2"}),
      Subgraph({"t2", "t0"}, {"t3"}),
  };
  // Subgraph 0 pulls in 1, which pulls in 2, giving t2, t1, t0. Subgraphs 1 and 2 are then already
  // placed, and 3, which reads t2 and t0, comes last.
  EXPECT_THAT(FirstOutputs(TopologicalSort(graphs)), ElementsAre("t2", "t1", "t0", "t3"));
}

TEST(TopologicalSortSubgraphs, SubgraphWithoutOutputsIsLeftOut) {
  const std::vector<InternalGraph> graphs = {
      Subgraph({"in"}, {"t0"}),
      Subgraph({"in"}, {}),
  };
  // The second subgraph produces nothing, so it is dropped without an error.
  const auto sorted = TopologicalSort(graphs);
  EXPECT_THAT(FirstOutputs(sorted), ElementsAre("t0"));
}

TEST(TopologicalSortSubgraphs, MutualReadersAreACycle) {
  const std::vector<InternalGraph> graphs = {
      Subgraph({"t1"}, {"t0"}),
      Subgraph({"t0"}, {"t1"}),
  };
  // The cycle message is captured through a log sink, so the minimum level is lowered to let it
  // through and put back afterwards.
  const int saved_level = FLAGS_minloglevel;
  FLAGS_minloglevel = google::GLOG_INFO;
  struct Sink : google::LogSink {
    std::vector<std::string> messages;
    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, std::size_t length) override {
      messages.emplace_back(message, length);
    }
  } sink;
  google::AddLogSink(&sink);
  try {
    TopologicalSort(graphs);
    // ADD_FAILURE records the failure and carries on. FAIL would return from the test here,
    // leaving a dangling sink registered and the log level changed.
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Found cycles while performing topological sort");
  }
  google::RemoveLogSink(&sink);
  FLAGS_minloglevel = saved_level;
  // The walk goes from subgraph 0 to 1 and back to 0, so both numbers in the message are 0, and
  // the cycle is logged exactly once.
  EXPECT_THAT(sink.messages, ElementsAre("Found cycle between node 0 and 0"));
}

// The second subgraph has no Var at all, and the sort throws instead of treating it as one without
// dependencies.
TEST(TopologicalSortSubgraphs, EverySubgraphNeedsAVar) {
  const std::vector<InternalGraph> graphs = {
      Subgraph({"in"}, {"t0"}),
      Subgraph({}, {"t1"}),
  };
  EXPECT_THROW(TopologicalSort(graphs), std::out_of_range);
}

TEST(TopologicalSortSubgraphsDeathTest, SubgraphMustEndWithItsOutputNode) {
  InternalGraph open = Subgraph({"in"}, {"t1"});
  // Leaves the ReLU as the last node. A second, valid subgraph is needed in the list because a
  // lone one would be returned unchecked.
  open.operators.pop_back();
  const std::vector<InternalGraph> graphs = {Subgraph({"in"}, {"t0"}), open};
  EXPECT_CHECK_FAILURE(TopologicalSort(graphs), "must end with its OutputNode");
}

}  // namespace
}  // namespace nyra::compile
