// The pattern matcher: records built from Relations, pattern construction, which matches
// are found, the boundary sets, where replacements land and the module fixed point.
#include "virtual/pattern_matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glog/logging.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/graph_builder.h"
#include "support/log_capture.h"

namespace nyra::compile {
namespace {

using test::Bytes;
using test::GraphBuilder;
using test::Ids;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Keeps the order and any repeated names, so the tests can check positions as well as membership.
std::vector<std::string> Names(const std::vector<NodeDef>& nodes) {
  std::vector<std::string> names;
  for (const NodeDef& node : nodes) names.push_back(node.name);
  return names;
}

std::vector<std::string> Names(const GraphDef& graph) { return Names(graph.nodes); }

// The Relations object lives just for this call; the tests go on using the records after it is
// gone.
GraphDef ToGraphDef(const ir::InternalGraph& graph) { return GraphDef(Relations(graph)); }

// Gives the tests a reader that the ReLU patterns do not match.
ir::Tensor Sigmoid(GraphBuilder& b, const std::string& id, const ir::Tensor& in) {
  ir::Sigmoid n;
  n.input = in;
  n.output = GraphBuilder::Like(in, id);
  return b.Push(n);
}

// The outer ReLU is the root of a match and the inner one, its first input, is the member below
// it. A match is therefore listed reader first, as in "r2", "r1".
const OpTypePattern kReluOfRelu = AnyOp<ir::ReLU>().WithInput(AnyOp<ir::ReLU>());

// A ReLU over a ReLU: x -> r1 -> r2 -> r3 -> output.
ir::InternalGraph ReluChain(const std::string& prefix = "") {
  GraphBuilder b;
  // The operators end up as x, r1, r2, r3 and the output node, at indices 0 to 4. Tests below
  // address records by these positions, so inserting a node here shifts them. The prefix keeps the
  // tensor ids of several functions apart.
  const auto x = b.Var(prefix + "x");
  const auto r1 = b.Relu(prefix + "r1", x);
  const auto r2 = b.Relu(prefix + "r2", r1);
  const auto r3 = b.Relu(prefix + "r3", r2);
  b.Output({r3});
  return b.graph();
}

// Flattened names of each match of `pattern` in `graph`.
std::vector<std::vector<std::string>> MatchNames(const ir::InternalGraph& graph,
                                                 const OpTypePattern& pattern) {
  // One inner list per match, in the order the matcher found them, each starting with the root.
  GraphMatcher matcher(ToGraphDef(graph));
  std::vector<NodeMatch> matches;
  EXPECT_TRUE(matcher.GetOpTypeMatches(pattern, &matches));
  std::vector<std::vector<std::string>> names;
  for (const NodeMatch& match : matches) {
    std::vector<NodeDef> nodes;
    MatchedNodesAsArray(match, &nodes);
    names.push_back(Names(nodes));
  }
  return names;
}

// ---- records ----

TEST(OpIdxTest, IndicesOfThePatternTypes) {
  // The indices are spelled out as numbers because patterns and records store them as plain
  // integers, and tests below compare against literals such as 3 for a ReLU or 20 for the output
  // node.
  EXPECT_EQ(OpIdx<ir::Var>(), 0);
  EXPECT_EQ(OpIdx<ir::FloatVecConstant>(), 1);
  EXPECT_EQ(OpIdx<ir::ReLU>(), 3);
  EXPECT_EQ(OpIdx<ir::AddOp>(), 4);
  EXPECT_EQ(OpIdx<ir::Conv2d>(), 7);
  EXPECT_EQ(OpIdx<ir::QuantizedConv2d>(), 9);
  EXPECT_EQ(OpIdx<ir::BiasAdd>(), 13);
  EXPECT_EQ(OpIdx<ir::Cast>(), 14);
  EXPECT_EQ(OpIdx<ir::OutputNode>(), 20);
  EXPECT_EQ(OpIdx<ir::MaxPool2d>(), 21);
  EXPECT_EQ(OpIdx<ir::AvgPooling2d>(), 26);
  EXPECT_EQ(OpIdx<ir::Concatenate>(), 28);
  EXPECT_EQ(OpIdx<ir::UpsamplingFp>(), 29);
  EXPECT_EQ(OpIdx<ir::LeakyReLUFp>(), 33);
  EXPECT_EQ(OpIdx<ir::SiLUFp>(), 34);
  EXPECT_EQ(OpIdx<ir::HardTanh>(), 36);
  EXPECT_EQ(OpIdx<ir::TransConv2d>(), 37);
  EXPECT_EQ(OpIdx<ir::QuantizedTransConv2d>(), 38);
  EXPECT_EQ(OpIdx<ir::GELU>(), 39);
  EXPECT_EQ(OpIdx<ir::MatMul>(), 42);
  EXPECT_EQ(OpIdx<ir::ActRegularBf16>(), 44);
  EXPECT_EQ(OpIdx<ir::ActResidualBf16>(), 45);
}

TEST(AnyOpTest, ListsTheTypesInTheGivenOrder) {
  struct Case {
    OpTypePattern pattern;
    std::vector<std::int32_t> ops;
  };
  // The two activation lists hold the same five types and differ in the places of 34 and 36, so
  // the order of the template arguments must be kept and not sorted.
  const std::vector<Case> cases = {
      {AnyOp<ir::BiasAdd>(), {13}},
      {AnyOp<ir::Cast>(), {14}},
      {AnyOp<ir::AddOp>(), {4}},
      {AnyOp<ir::AvgPooling2d>(), {26}},
      {AnyOp<ir::FloatVecConstant>(), {1}},
      {AnyOp<ir::Conv2d, ir::MatMul, ir::QuantizedConv2d, ir::TransConv2d,
             ir::QuantizedTransConv2d>(),
       {7, 42, 9, 37, 38}},
      {AnyOp<ir::ReLU, ir::LeakyReLUFp, ir::SiLUFp, ir::HardTanh, ir::GELU>(), {3, 33, 34, 36, 39}},
      {AnyOp<ir::ReLU, ir::LeakyReLUFp, ir::HardTanh, ir::SiLUFp, ir::GELU>(), {3, 33, 36, 34, 39}},
      {AnyOp<ir::Var, ir::MaxPool2d, ir::UpsamplingFp, ir::AvgPooling2d, ir::ActRegularBf16,
             ir::ActResidualBf16, ir::Cast>(),
       {0, 21, 29, 26, 44, 45, 14}},
      {AnyOp<ir::Conv2d, ir::OutputNode, ir::Concatenate, ir::MatMul>(), {7, 20, 28, 42}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pattern.ops, c.ops);
    EXPECT_THAT(c.pattern.inputs, IsEmpty());
  }
}

TEST(OpTypePatternTest, WithInputReplacesEarlierSubPatterns) {
  const OpTypePattern p = AnyOp<ir::BiasAdd>();
  const OpTypePattern q = AnyOp<ir::Conv2d>();
  const OpTypePattern r = AnyOp<ir::ReLU>();
  // Chained calls act on the same level: the second WithInput discards q, leaving a BiasAdd over a
  // ReLU. To describe a deeper chain the calls have to be nested, as further down.
  const OpTypePattern chained = p.WithInput(q).WithInput(r);
  EXPECT_EQ(chained.ops, p.ops);
  ASSERT_EQ(chained.inputs.size(), 1u);
  EXPECT_EQ(chained.inputs[0].ops, r.ops);
  // The pattern called on is unchanged.
  EXPECT_THAT(p.inputs, IsEmpty());

  const OpTypePattern nested = p.WithInput(q.WithInput(r));
  ASSERT_EQ(nested.inputs.size(), 1u);
  ASSERT_EQ(nested.inputs[0].inputs.size(), 1u);
  EXPECT_EQ(nested.inputs[0].inputs[0].ops, r.ops);
}

TEST(NodeDefTest, ConstructorNamesTheRecordAfterItsOutput) {
  ir::ReLU relu;
  relu.input = test::MakeTensor("in");
  relu.output = test::MakeTensor("out");
  const NodeDef def(ir::InternalNodeVariant(relu), {"in"});
  EXPECT_EQ(def.name, "out");
  EXPECT_EQ(def.op, 3);
  EXPECT_TRUE(def.ir_node.is<ir::ReLU>());
  EXPECT_THAT(def.inputs, ElementsAre("in"));

  // An output node has no output tensor to take a name from, so its record gets the fixed name
  // "GraphOutputs".
  const NodeDef out(ir::InternalNodeVariant(ir::OutputNode{}), {"a", "b"});
  EXPECT_EQ(out.name, "GraphOutputs");
  EXPECT_EQ(out.op, 20);

  // The default op of 0 is also the index of Var, so the op alone does not tell an empty record
  // from a Var; the empty ir_node does.
  const NodeDef empty;
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.op, 0);
  EXPECT_TRUE(empty.ir_node.empty());
  EXPECT_THAT(empty.inputs, IsEmpty());
}

TEST(GraphDefTest, RecordsFollowTheOperatorOrderWithRecordedInputs) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto c = b.IntConst("c", {1, 2});
  const auto q = b.QAdd("q", x, x);
  const auto bias = b.BiasAdd("bias", q, c);
  b.Output({bias, x});
  const GraphDef def = ToGraphDef(b.graph());

  EXPECT_THAT(Names(def), ElementsAreArray(Ids(b.graph())));
  const NodeDef& var = def.nodes.front();
  EXPECT_EQ(var.op, 0);
  EXPECT_THAT(var.inputs, IsEmpty());
  // Data inputs first, then the quantisation parameters, as Relations records them.
  const NodeDef& qadd = def.nodes[8];
  // The six parameter constants of the addition come before it: x is 0, c is 1, the constants are
  // 2 to 7, and q is 8. The assertion stops the test if that layout changes, before the wrong
  // record is examined.
  ASSERT_EQ(qadd.name, "q");
  EXPECT_EQ(qadd.op, 10);
  EXPECT_THAT(qadd.inputs, ElementsAre("x", "x", "q_ls", "q_lz", "q_rs", "q_rz", "q_os", "q_oz"));
  EXPECT_THAT(def.nodes[9].inputs, ElementsAre("q", "c"));
  const NodeDef& out = def.nodes.back();
  EXPECT_EQ(out.name, "GraphOutputs");
  EXPECT_EQ(out.op, 20);
  EXPECT_THAT(out.inputs, ElementsAre("bias", "x"));
}

TEST(GraphDefTest, RoundTripKeepsOperatorsAndDropsQuantizationMapAndCounter) {
  ir::InternalGraph graph = ReluChain();
  // The records are built from the operators, so these two fields come back at their defaults. A
  // caller that needs them has to carry them over itself.
  graph.quantization_params["r1"] = {{0.5F, 3}};
  graph.name_counter = 7;
  const ir::InternalGraph back = ToGraphDef(graph).GetInternalGraph();
  EXPECT_EQ(Bytes(back.operators), Bytes(graph.operators));
  EXPECT_THAT(back.quantization_params, IsEmpty());
  EXPECT_EQ(back.name_counter, 0);
}

TEST(GraphDefTest, EmptyGraphGivesNoRecords) {
  const GraphDef def = ToGraphDef(ir::InternalGraph{});
  EXPECT_THAT(def.nodes, IsEmpty());
  EXPECT_THAT(def.GetInternalGraph().operators, IsEmpty());
}

TEST(GraphDefTest, MissingRelationsEntryThrows) {
  Relations relations(ReluChain());
  // An operator without an entry is an error and is not taken for one without inputs, which would
  // silently cut its links in the graph.
  relations.arguments.erase("r2");
  EXPECT_THROW(GraphDef{relations}, std::out_of_range);
}

TEST(MapHelpersTest, NamesAndReaders) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto a = b.Add("a", x, x);
  b.Output({a});
  GraphDef def = ToGraphDef(b.graph());
  // A later record of the same name replaces an earlier one.
  def.nodes.push_back(NodeDef(def.nodes[1].ir_node, {}));
  // The maps hold pointers into def.nodes, so they are filled after the last push_back; a later
  // one could move the records and leave the pointers dangling.
  std::map<std::string, const NodeDef*> names;
  MapNamesToNodes(def, &names);
  // There are four records but three names, since "a" occurs twice and the later record wins.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names.at("a"), &def.nodes.back());

  std::map<std::string, std::vector<const NodeDef*>> readers;
  MapNodesToOutputs(def, &readers);
  // There is one entry per input read, not per reader: a adds x to itself, so it is listed twice.
  // The extra record of a was given no inputs and adds nothing.
  EXPECT_THAT(readers.at("x"), ElementsAre(&def.nodes[1], &def.nodes[1]));
  EXPECT_THAT(readers.at("a"), ElementsAre(&def.nodes[2]));
}

// ---- matching ----

TEST(GraphMatcherTest, ReluChainMatchesOnceRootedAtTheSecondRelu) {
  // r1 reads a Var and cannot be a root. r2 over r1 matches, and that uses up r2, so r3 over r2 is
  // not reported even though its types fit.
  EXPECT_THAT(MatchNames(ReluChain(), kReluOfRelu), ElementsAre(ElementsAre("r2", "r1")));
}

TEST(GraphMatcherTest, AnyTypeWithoutSubPatternsMatchesEveryNodeInOrder) {
  const ir::InternalGraph graph = ReluChain();
  // The sole entry -1 accepts any type. With no sub-patterns a match takes just its root, so no
  // match blocks another and each of the five operators is found.
  const auto matches = MatchNames(graph, OpTypePattern{{-1}, {}});
  ASSERT_EQ(matches.size(), graph.operators.size());
  const auto ids = Ids(graph);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_THAT(matches[i], ElementsAre(ids[i]));
}

TEST(GraphMatcherTest, MinusOneIsAWildcardOnlyAlone) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto w = b.FloatConst("w", {1.0F});
  const auto conv = b.Conv("conv", x, w);
  b.Relu("r", conv);
  b.Output({conv});
  // Next to another entry, -1 is compared like an ordinary index, which no node has; the conv
  // matches through the 7. An empty list accepts nothing.
  EXPECT_THAT(MatchNames(b.graph(), OpTypePattern{{-1, 7}, {}}), ElementsAre(ElementsAre("conv")));
  EXPECT_THAT(MatchNames(b.graph(), OpTypePattern{{}, {}}), IsEmpty());
}

TEST(GraphMatcherTest, TypeListsInAnyOrderAcceptTheSameNodes) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto r = b.Relu("r", x);
  ir::GELU gelu;
  gelu.input = r;
  gelu.output = GraphBuilder::Like(r, "g");
  b.Push(gelu);
  b.Output({gelu.output});
  const auto first = AnyOp<ir::ReLU, ir::LeakyReLUFp, ir::SiLUFp, ir::HardTanh, ir::GELU>();
  const auto second = AnyOp<ir::ReLU, ir::LeakyReLUFp, ir::HardTanh, ir::SiLUFp, ir::GELU>();
  // The lists differ as vectors, yet a node is accepted when its type occurs anywhere in them, so
  // both patterns find r and g.
  EXPECT_NE(first.ops, second.ops);
  EXPECT_EQ(MatchNames(b.graph(), first), MatchNames(b.graph(), second));
  EXPECT_EQ(MatchNames(b.graph(), first).size(), 2u);
}

TEST(GraphMatcherTest, SubPatternsConstrainOnlyTheLeadingInputs) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto r = b.Relu("r", x);
  const auto c = b.IntConst("c", {1});
  const auto bias = b.BiasAdd("bias", r, c);
  b.Output({bias});
  EXPECT_THAT(MatchNames(b.graph(), AnyOp<ir::BiasAdd>().WithInput(AnyOp<ir::ReLU>())),
              ElementsAre(ElementsAre("bias", "r")));
  // The bias constant is the second input: a one-entry pattern never reaches it.
  EXPECT_THAT(MatchNames(b.graph(), AnyOp<ir::BiasAdd>().WithInput(
                                        OpTypePattern{{OpIdx<ir::Int32VecConstant>()}, {}})),
              IsEmpty());
  // Sub-patterns are compared with the inputs by position, so reaching the constant takes an entry
  // for the ReLU in front of it. A constant matched this way becomes a member and appears in the
  // flattened list.
  OpTypePattern both{{OpIdx<ir::BiasAdd>()},
                     {AnyOp<ir::ReLU>(), OpTypePattern{{OpIdx<ir::Int32VecConstant>()}, {}}}};
  EXPECT_THAT(MatchNames(b.graph(), both), ElementsAre(ElementsAre("bias", "r", "c")));
}

TEST(GraphMatcherTest, FewerInputsThanSubPatternsIsNoMatch) {
  // A ReLU records one input; a Var records none.
  const OpTypePattern two_inputs{{OpIdx<ir::ReLU>()}, {OpTypePattern{{-1}, {}}, {{-1}, {}}}};
  EXPECT_THAT(MatchNames(ReluChain(), two_inputs), IsEmpty());
  const OpTypePattern var_with_input = AnyOp<ir::Var>().WithInput(OpTypePattern{{-1}, {}});
  EXPECT_THAT(MatchNames(ReluChain(), var_with_input), IsEmpty());
}

TEST(GraphMatcherTest, InputNamingNoRecordIsNoMatch) {
  GraphDef def = ToGraphDef(ReluChain());
  def.nodes[1].inputs = {"nowhere"};  // r1 reads a tensor without a record
  GraphMatcher matcher(def);
  std::vector<NodeMatch> matches;
  matcher.GetOpTypeMatches(AnyOp<ir::ReLU>().WithInput(OpTypePattern{{-1}, {}}), &matches);
  std::vector<std::string> roots;
  for (const NodeMatch& m : matches) roots.push_back(m.node.name);
  // r1 drops out because its input cannot be looked up, and that is a failed match, not an
  // exception. r2 matches with r1 as its member, and r3 is then blocked because r2 is already
  // used.
  EXPECT_THAT(roots, ElementsAre("r2"));
}

TEST(GraphMatcherTest, PreviouslyMatchedNodesAreNeitherRootNorMember) {
  GraphMatcher matcher(ToGraphDef(ReluChain()));
  const NodeDef& r2 = *matcher.node_map.at("r2");
  NodeMatch match;
  // The set holds the names used by earlier matches. With an empty set the match succeeds, which
  // shows that the two refusals below come from the names passed and not from the graph.
  EXPECT_TRUE(matcher.DoesOpTypeMatch(r2, kReluOfRelu, {}, &match));
  NodeMatch as_root;
  EXPECT_FALSE(matcher.DoesOpTypeMatch(r2, kReluOfRelu, {"r2"}, &as_root));
  NodeMatch as_member;
  EXPECT_FALSE(matcher.DoesOpTypeMatch(r2, kReluOfRelu, {"r1"}, &as_member));
}

TEST(GraphMatcherTest, MatcherKeepsItsOwnCopy) {
  GraphDef def = ToGraphDef(ReluChain());
  GraphMatcher matcher(def);
  def.nodes.clear();
  EXPECT_EQ(matcher.node_map.at("r3")->name, "r3");
  // The pointers in node_map refer to the matcher's own graph_def, so clearing the caller's
  // records leaves them valid.
  EXPECT_EQ(matcher.node_map.at("r3"), &matcher.graph_def.nodes[3]);
}

TEST(GraphMatcherTest, SameTensorTwiceIsFlattenedOnce) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto r = b.Relu("r", x);
  const auto a = b.Add("a", r, r);
  b.Output({a});
  // Names are blocked between matches, not within one, so both sub-patterns may settle on r.
  const OpTypePattern pattern{{OpIdx<ir::AddOp>()}, {AnyOp<ir::ReLU>(), AnyOp<ir::ReLU>()}};
  GraphMatcher matcher(ToGraphDef(b.graph()));
  std::vector<NodeMatch> matches;
  matcher.GetOpTypeMatches(pattern, &matches);
  ASSERT_EQ(matches.size(), 1u);
  ASSERT_EQ(matches[0].inputs.size(), 2u);
  EXPECT_EQ(matches[0].inputs[0].node.name, "r");
  EXPECT_EQ(matches[0].inputs[1].node.name, "r");
  std::vector<NodeDef> flat;
  MatchedNodesAsArray(matches[0], &flat);
  // The match tree holds r twice, but flattening keeps one record per name. Otherwise a generator
  // that copies the match would emit r twice.
  EXPECT_THAT(Names(flat), ElementsAre("a", "r"));
  std::set<std::string> recorded;
  RecordMatchedNodes(matches[0], &recorded);
  EXPECT_THAT(recorded, ElementsAre("a", "r"));
}

TEST(GraphMatcherTest, FlatteningIsBreadthFirst) {
  // add(r1(x), r2(r0(x))) with a pattern over both inputs and r2's input.
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto r0 = b.Relu("r0", x);
  const auto r1 = b.Relu("r1", x);
  const auto r2 = b.Relu("r2", r0);
  const auto a = b.Add("a", r1, r2);
  b.Output({a});
  // The nodes come out level by level: the root a, its inputs r1 and r2, then r0 below r2. The
  // pattern gives r1 no sub-pattern, so its input x is not part of the match.
  const OpTypePattern pattern{{OpIdx<ir::AddOp>()},
                              {AnyOp<ir::ReLU>(), AnyOp<ir::ReLU>().WithInput(AnyOp<ir::ReLU>())}};
  EXPECT_THAT(MatchNames(b.graph(), pattern), ElementsAre(ElementsAre("a", "r1", "r2", "r0")));
}

// ---- match and transform ----

// What a generator was handed for one match.
struct Call {
  std::string root;
  // Members of the match that read something from outside it, not the outside nodes themselves.
  std::set<std::string> input_nodes;
  // Members that are read from outside the match.
  std::set<std::string> output_nodes;
};

TEST(MatchAndTransformTest, EmptyGraphCallsNoGenerator) {
  int calls = 0;
  // The output starts out filled, so the check for no records shows that old contents are cleared
  // even when there is nothing to transform.
  GraphDef output = ToGraphDef(ReluChain());
  bool changed = false;
  EXPECT_TRUE(MatchAndTransform(
      GraphDef{}, OpTypePattern{{-1}, {}},
      [&](const NodeMatch&, const std::set<std::string>&, const std::set<std::string>&,
          std::vector<NodeDef>*) { return ++calls > 0; },
      false, &output, &changed));
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(output.nodes, IsEmpty());
  EXPECT_FALSE(changed);
}

// x -> r1 -> r2 -> output, with s = Sigmoid(r1) between r1 and r2 also read as an output.
ir::InternalGraph ChainWithSideReader() {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto r1 = b.Relu("r1", x);
  // s goes between r1 and r2 on purpose: it makes r1 visible outside the match, and its position
  // shows where the replacement lands.
  const auto s = Sigmoid(b, "s", r1);
  const auto r2 = b.Relu("r2", r1);
  b.Output({r2, s});
  return b.graph();
}

TEST(MatchAndTransformTest, BoundarySetsAndRootPositionReplacement) {
  const GraphDef input = ToGraphDef(ChainWithSideReader());
  std::vector<Call> calls;
  GraphDef output;
  bool changed = false;
  MatchAndTransform(
      input, kReluOfRelu,
      [&](const NodeMatch& match, const std::set<std::string>& in, const std::set<std::string>& out,
          std::vector<NodeDef>* new_nodes) {
        calls.push_back({match.node.name, in, out});
        CopyOriginalMatch(match, new_nodes);
        return true;
      },
      false, &output, &changed);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].root, "r2");
  // r1 reads x, which is outside the match; r2 reads r1, which is inside, so it is not listed.
  EXPECT_THAT(calls[0].input_nodes, ElementsAre("r1"));
  // r1 is read by s, r2 by the graph output.
  EXPECT_THAT(calls[0].output_nodes, ElementsAre("r1", "r2"));
  EXPECT_TRUE(changed);
  // The inner node r1 moves to the root's place, after s, in the generator's order.
  EXPECT_THAT(Names(output), ElementsAre("x", "s", "r2", "r1", "GraphOutputs"));
  EXPECT_EQ(Bytes(output.nodes[2].ir_node), Bytes(input.nodes[3].ir_node));
}

TEST(MatchAndTransformTest, OutputNodeInsideTheMatchIsNoBoundary) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto r = b.Relu("r", x);
  b.Output({r});
  std::vector<Call> calls;
  GraphDef output;
  MatchAndTransform(
      ToGraphDef(b.graph()), AnyOp<ir::OutputNode>().WithInput(AnyOp<ir::ReLU>()),
      [&](const NodeMatch& match, const std::set<std::string>& in, const std::set<std::string>& out,
          std::vector<NodeDef>* new_nodes) {
        // r is read by the output node alone, and that node belongs to the match, so no member has
        // a reader outside and the output set is empty.
        calls.push_back({match.node.name, in, out});
        CopyOriginalMatch(match, new_nodes);
        return false;
      },
      false, &output, nullptr);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].root, "GraphOutputs");
  EXPECT_THAT(calls[0].input_nodes, ElementsAre("r"));
  EXPECT_THAT(calls[0].output_nodes, IsEmpty());
  EXPECT_THAT(Names(output), ElementsAre("x", "GraphOutputs", "r"));
}

TEST(MatchAndTransformTest, ReplacementReportingNoChangeStillReplaces) {
  const GraphDef input = ToGraphDef(ReluChain());
  GraphDef output;
  bool changed = false;
  MatchAndTransform(
      input, kReluOfRelu,
      [](const NodeMatch& match, const std::set<std::string>&, const std::set<std::string>&,
         std::vector<NodeDef>* new_nodes) {
        // One ReLU in place of two, under the root's id, reading the inner node's input.
        ir::ReLU merged = *match.node.ir_node.get<ir::ReLU>();
        // Reading x directly bypasses r1. The merged node keeps the root's output tensor, so it is
        // still called r2 and r3 finds its input without being touched.
        merged.input = match.inputs[0].node.ir_node.get<ir::ReLU>()->input;
        // A record keeps its input names apart from the node itself, so the list must be given to
        // agree with the node's input; the matcher follows the list.
        new_nodes->emplace_back(ir::InternalNodeVariant(merged),
                                std::vector<std::string>{merged.input.id});
        // The returned flag only feeds `changed`. The emitted nodes take the place of the match
        // whichever value is returned.
        return false;
      },
      false, &output, &changed);
  EXPECT_FALSE(changed);
  EXPECT_THAT(Names(output), ElementsAre("x", "r2", "r3", "GraphOutputs"));
  EXPECT_EQ(output.nodes[1].ir_node.get<ir::ReLU>()->input.id, "x");
}

TEST(MatchAndTransformTest, EmptyReplacementRemovesAnUnreadMatch) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto r1 = b.Relu("r1", x);
  b.Relu("r2", r1);
  b.Output({x});
  GraphDef output;
  bool changed = false;
  MatchAndTransform(
      ToGraphDef(b.graph()), kReluOfRelu,
      [](const NodeMatch&, const std::set<std::string>&, const std::set<std::string>& out,
         std::vector<NodeDef>*) {
        // Nothing reads r2, and r1 is read just by r2 inside the match. With no name that others
        // depend on, an empty replacement is accepted and both nodes disappear.
        EXPECT_THAT(out, IsEmpty());
        return true;
      },
      false, &output, &changed);
  EXPECT_TRUE(changed);
  EXPECT_THAT(Names(output), ElementsAre("x", "GraphOutputs"));
}

TEST(MatchAndTransformTest, DroppingAnOutputNodeThrowsAfterNamingIt) {
  const GraphDef input = ToGraphDef(ReluChain());
  GraphDef output;
  // The exception text is general and the name of the lost node goes to the log, so the capture
  // has to be in place before the call.
  test::LogCapture sink;
  try {
    MatchAndTransform(
        input, AnyOp<ir::ReLU>(),
        [](const NodeMatch& match, const std::set<std::string>&, const std::set<std::string>&,
           std::vector<NodeDef>*) { return match.node.name == "r3"; },
        false, &output, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Nodes are not preserved");
  }
  EXPECT_THAT(sink.messages, ::testing::Contains("Expected r1 to be preserved."));
}

TEST(MatchAndTransformTest, EmptyGeneratorThrowsOnlyWhenThereIsAMatch) {
  GraphDef output;
  // An empty generator fails when it is called, not when it is passed in. Without a match it is
  // never called, and the result is still true.
  EXPECT_TRUE(MatchAndTransform(ToGraphDef(ReluChain()), AnyOp<ir::Conv2d>(), MatchGenerator{},
                                false, &output, nullptr));
  EXPECT_THROW(MatchAndTransform(ToGraphDef(ReluChain()), kReluOfRelu, MatchGenerator{}, false,
                                 &output, nullptr),
               std::bad_function_call);
}

// ---- whole modules ----

// Merges a ReLU over a ReLU into one ReLU, reporting a change; logs the roots it saw.
MatchGenerator MergeRelus(std::vector<std::string>* roots) {
  // The lambda keeps a pointer, so copies of the generator log into the same vector, which must
  // outlive them.
  return [roots](const NodeMatch& match, const std::set<std::string>&, const std::set<std::string>&,
                 std::vector<NodeDef>* new_nodes) {
    roots->push_back(match.node.name);
    ir::ReLU merged = *match.node.ir_node.get<ir::ReLU>();
    merged.input = match.inputs[0].node.ir_node.get<ir::ReLU>()->input;
    new_nodes->emplace_back(ir::InternalNodeVariant(merged),
                            std::vector<std::string>{merged.input.id});
    // Returning true asks for another sweep. That comes to an end because each merge removes one
    // ReLU, until no ReLU reads another.
    return true;
  };
}

TEST(GlobalMatchTransformTest, EachFunctionReachesItsFixedPointInNameOrder) {
  ir::InternalModule mod;
  // The functions are added as b, then a, so the expected roots show that they are processed by
  // name and not by insertion.
  mod.AddFunction("b") = ReluChain("b_");
  mod.AddFunction("a") = ReluChain("a_");
  ir::InternalGraph untouched = ReluChain("c_");
  // Index 2 is c_r2. Without it c_r3 reads a name that has no record, so no ReLU pair is left to
  // match in this function.
  untouched.operators.erase(untouched.operators.begin() + 2);  // x, r1, r3 (r3 reads r2)
  untouched.quantization_params["c_x"] = {{0.5F, 1}};
  untouched.name_counter = 4;
  mod.AddFunction("c") = untouched;
  ir::InternalModule copy = mod;

  std::vector<std::string> roots;
  const ir::InternalModule result =
      GlobalMatchTransform(mod, kReluOfRelu, MergeRelus(&roots), false);
  // a first (two sweeps with a match, one without), then b; c never matches.
  EXPECT_THAT(roots, ElementsAre("a_r2", "a_r3", "b_r2", "b_r3"));
  ASSERT_EQ(result.functions.size(), 3u);
  EXPECT_THAT(Ids(result.functions.at("a")), ElementsAre("a_x", "a_r3", "GraphOutputs"));
  EXPECT_EQ(result.functions.at("a").operators[1].get<ir::ReLU>()->input.id, "a_x");
  EXPECT_THAT(Ids(result.functions.at("b")), ElementsAre("b_x", "b_r3", "GraphOutputs"));
  EXPECT_EQ(Bytes(result.functions.at("c").operators), Bytes(untouched.operators));
  // Function c loses its parameters and counter too, although nothing in it matched: its graph
  // also goes through the records, which do not carry them.
  for (const auto& [name, graph] : result.functions) {
    EXPECT_THAT(graph.quantization_params, IsEmpty()) << name;
    EXPECT_EQ(graph.name_counter, 0) << name;
  }
  // The input module is left as it was; the transformed graphs are in the returned one.
  EXPECT_EQ(Bytes(mod), Bytes(copy));
}

TEST(GlobalMatchTransformTest, NoChangeReportedStopsAfterOneSweep) {
  ir::InternalModule mod;
  mod.AddFunction("main") = ReluChain();
  int calls = 0;
  const ir::InternalModule result = GlobalMatchTransform(
      mod, kReluOfRelu,
      [&calls](const NodeMatch& match, const std::set<std::string>&, const std::set<std::string>&,
               std::vector<NodeDef>* new_nodes) {
        ++calls;
        CopyOriginalMatch(match, new_nodes);
        // The copied pair r2 over r1 would match again in the next sweep, so returning true here
        // would repeat the same work. Returning false ends the function's turn after this sweep.
        return false;
      },
      false);
  // There is one call although r3 over r2 also fits the pattern, because r2 is already used in
  // this sweep.
  EXPECT_EQ(calls, 1);
  // The re-emitted inner node lands after its root.
  EXPECT_THAT(Ids(result.functions.at("main")), ElementsAre("x", "r2", "r1", "r3", "GraphOutputs"));
}

}  // namespace
}  // namespace nyra::compile
