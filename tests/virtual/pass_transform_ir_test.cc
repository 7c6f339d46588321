// Conversion between the external and the internal IR, input order, quantisation map
// attachment and topological re-sorting.
#include "virtual/pass_transform_ir.h"
#include "support/check_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/graph_builder.h"

namespace nyra::compile {
namespace {

using test::GraphBuilder;
using test::Ids;
using test::MakeTensor;
using test::OnlyGraph;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A host graph that starts with a constant, holds its inputs later (b before a) and uses
// the nodes whose index differs between the two variants.
ir::Graph HostGraph() {
  ir::Graph g;
  ir::FloatVecConstant scale;
  scale.values = {0.5F, 0.25F};
  scale.output = MakeTensor("scale", {2}, ir::DataType::Float32);
  // The vector gets its own copy, so the local scale stays usable and its output tensor can feed
  // the nodes built further down.
  g.operators.emplace_back(scale);

  ir::Var b;
  b.output = MakeTensor("b", {1, 4, 2, 2}, ir::DataType::Float32);
  g.operators.emplace_back(b);
  ir::Var a;
  a.output = MakeTensor("a", {1, 4, 2, 2}, ir::DataType::Float32);
  g.operators.emplace_back(a);

  ir::Sigmoid sigmoid;
  sigmoid.input = a.output;
  sigmoid.output = MakeTensor("sig", {1, 4, 2, 2}, ir::DataType::Float32);
  g.operators.emplace_back(sigmoid);

  ir::Upsampling up;
  up.input = b.output;
  up.input_scale = scale.output;
  up.method = "nearest_neighbor";
  up.coord_mode = "half_pixel";
  up.output = MakeTensor("up", {1, 4, 4, 4}, ir::DataType::Float32);
  g.operators.emplace_back(up);

  // One tensor serves as both scale and zero_point. The conversion tests need filled fields to
  // compare, not a graph that makes numeric sense.
  ir::ConvertType convert;
  convert.input = sigmoid.output;
  convert.scale = scale.output;
  convert.zero_point = scale.output;
  convert.output = MakeTensor("conv_t", {1, 4, 2, 2}, ir::DataType::BrainFloat16);
  g.operators.emplace_back(convert);

  ir::Transpose transpose;
  transpose.input = convert.output;
  // The triple for axis 1 adds up to 4 + 1 + 2 = 7, and perm then moves that axis to the end, so
  // {1, 4, 2, 2} becomes {1, 2, 2, 7}.
  transpose.dims = {{1, 0, 0}, {4, 1, 2}, {2, 0, 0}, {2, 0, 0}};
  transpose.perm = {0, 2, 3, 1};
  transpose.output = MakeTensor("tr", {1, 2, 2, 7}, ir::DataType::BrainFloat16);
  g.operators.emplace_back(transpose);

  ir::Concatenate cat;
  // The same tensor appears twice on purpose: a duplicate input has to survive the conversion.
  // Along axis 1 this gives 4 + 4 = 8.
  cat.inputs = {sigmoid.output, sigmoid.output};
  cat.axis = 1;
  cat.output = MakeTensor("cat", {1, 8, 2, 2}, ir::DataType::Float32);
  g.operators.emplace_back(cat);

  ir::OutputNode out;
  out.outputs = {cat.output, transpose.output, up.output};
  g.operators.emplace_back(out);

  // One entry holds a single pair and the other two, so the round trip covers lists of different
  // length. The counter is nonzero so that a test can tell a reset to 0 from a value that was
  // carried over.
  g.quantization_params = {{"a", {{0.5F, 3}}}, {"cat", {{0.25F, 1}, {0.125F, 2}}}};
  g.name_counter = 7;
  return g;
}

ir::Module HostModule() {
  ir::Module mod;
  mod.functions["net"] = HostGraph();
  return mod;
}

// Pins the position of each node type in the internal variant. Var and FloatVecConstant sit at 0
// and 1 in both variants, but Sigmoid is 40 here and 32 outside, so copying the index across would
// select the wrong type. Inserting or reordering alternatives in the variant changes these
// numbers.
TEST(TransformToInternalIr, MapsEveryNodeToItsInternalAlternative) {
  const ir::InternalModule mod = passTransformToInternalIr(HostModule());
  const ir::InternalGraph& g = OnlyGraph(mod);
  std::vector<std::int32_t> indices;
  for (const auto& node : g.operators) indices.push_back(node.index());
  // FloatVecConstant, Var, Var, Sigmoid, Upsampling, ConvertType, Transpose, Concatenate,
  // OutputNode.
  EXPECT_THAT(indices, ElementsAre(1, 0, 0, 40, 19, 49, 50, 28, 20));
  EXPECT_THAT(Ids(g),
              ElementsAre("scale", "b", "a", "sig", "up", "conv_t", "tr", "cat", "GraphOutputs"));
  EXPECT_EQ(g.quantization_params.size(), 2u);
  // The host graph holds 7 here; the conversion does not carry the counter over, while the
  // quantisation map does come along.
  EXPECT_EQ(g.name_counter, 0);
}

TEST(TransformToInternalIr, KeepsEveryField) {
  const ir::Graph host = HostGraph();
  const ir::InternalModule result = passTransformToInternalIr(HostModule());
  const ir::InternalGraph& g = OnlyGraph(result);
  // This must stop the test on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(g.operators.size(), host.operators.size());
  for (std::size_t i = 0; i < g.operators.size(); ++i) {
    // Visit hands over the node itself, not the variant around it. The variant indices differ
    // between the two sides, so they must stay out of the comparison.
    const std::string internal = g.operators[i].Visit([](const auto& n) { return test::Bytes(n); });
    const std::string external =
        host.operators[i].Visit([](const auto& n) { return test::Bytes(n); });
    EXPECT_EQ(internal, external) << "node " << i;
  }
}

// Both sides are external graphs again, so the operator lists can be compared as a whole instead
// of node by node.
TEST(TransformToInternalIr, RoundTripGivesBackTheHostModule) {
  const ir::Module host = HostModule();
  const ir::Module back = passTransformToExternalIr(passTransformToInternalIr(host));
  ASSERT_EQ(back.functions.size(), 1u);
  const ir::Graph& g = back.functions.at("net");
  EXPECT_EQ(test::Bytes(g.operators), test::Bytes(host.functions.at("net").operators));
  EXPECT_EQ(test::Bytes(g.quantization_params),
            test::Bytes(host.functions.at("net").quantization_params));
  std::vector<std::int32_t> indices;
  for (const auto& node : g.operators) indices.push_back(node.index());
  // These are the external positions: ConvertType, for example, goes from 39 to 49 on the way in
  // and back to 39 here.
  EXPECT_THAT(indices, ElementsAre(1, 0, 0, 32, 17, 39, 40, 26, 18));
  // The counter is the one field that does not survive the round trip: 7 in the host, 0
  // afterwards.
  EXPECT_EQ(g.name_counter, 0);
}

// A default-constructed variant holds no node. The way in passes it through as empty, whereas the
// way back out rejects it, as the last case of RejectsNodesOnlyTheCompilerKnows shows.
TEST(TransformToInternalIr, KeepsAnEmptyNodeEmpty) {
  ir::Module mod;
  mod.functions["f"].operators.emplace_back();
  const ir::InternalModule result = passTransformToInternalIr(mod);
  const ir::InternalGraph& g = OnlyGraph(result);
  ASSERT_EQ(g.operators.size(), 1u);
  EXPECT_TRUE(g.operators[0].empty());
}

TEST(TransformToInternalIr, ConvertsEveryFunction) {
  ir::Module mod;
  mod.functions["b"] = HostGraph();
  mod.functions["a"] = HostGraph();
  const ir::InternalModule internal = passTransformToInternalIr(mod);
  EXPECT_EQ(internal.functions.size(), 2u);
  EXPECT_EQ(passTransformToExternalIr(internal).functions.size(), 2u);
  const InputOrderMap order = GetInputOrder(mod);
  EXPECT_THAT(order.at("a"), ElementsAre("b", "a"));
  EXPECT_THAT(order.at("b"), ElementsAre("b", "a"));
  // A quantisation map does not say which function it belongs to, so the pass insists on a module
  // with exactly one. The parentheses are escaped because the expected text is matched as a
  // regular expression.
  EXPECT_CHECK_FAILURE(PassAttachQuantizationInfo(internal, {}), "mod.functions.size\\(\\) == 1");
}

// The expected names are mangled in the Itanium C++ ABI style, where the number counts the letters
// that follow: 10 for ActRegular. Renaming a type or moving it to another namespace changes the
// text, as would a compiler with another mangling scheme.
TEST(TransformToExternalIrDeathTest, RejectsNodesOnlyTheCompilerKnows) {
  struct Case {
    ir::InternalNodeVariant node;
    const char* name;
  };
  const std::vector<Case> cases = {
      {ir::InternalNodeVariant(ir::ActRegular{}), "N4nyra2ir10ActRegularE"},
      {ir::InternalNodeVariant(ir::ActResidual{}), "N4nyra2ir11ActResidualE"},
      {ir::InternalNodeVariant(ir::MinMaxObserver{}), "N4nyra2ir14MinMaxObserverE"},
      {ir::InternalNodeVariant(ir::MovingAvgObserver{}), "N4nyra2ir17MovingAvgObserverE"},
      {ir::InternalNodeVariant(ir::HistogramObserver{}), "N4nyra2ir17HistogramObserverE"},
      {ir::InternalNodeVariant(ir::ActRegularBf16{}), "N4nyra2ir14ActRegularBf16E"},
      {ir::InternalNodeVariant(ir::ActResidualBf16{}), "N4nyra2ir15ActResidualBf16E"},
      {ir::InternalNodeVariant(ir::ActInternal{}), "N4nyra2ir11ActInternalE"},
      {ir::InternalNodeVariant(ir::ConvertMatMulLayout{}), "N4nyra2ir19ConvertMatMulLayoutE"},
      {ir::InternalNodeVariant(ir::MatReduceMax{}), "N4nyra2ir12MatReduceMaxE"},
      {ir::InternalNodeVariant{}, "N3nop12EmptyVariantE"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh module with a single node, so the failure can only come from that
    // node.
    ir::InternalModule mod;
    mod.AddFunction("f").operators.push_back(c.node);
    EXPECT_CHECK_FAILURE(passTransformToExternalIr(mod),
                         std::string("Cannot CastToExternal IR operation: ") + c.name)
        << c.name;
  }
}

TEST(GetInputOrder, SkipsFunctionsWithoutInputs) {
  ir::Module mod = HostModule();
  ir::Graph no_inputs;
  no_inputs.operators.emplace_back(ir::OutputNode{});
  mod.functions["consts"] = no_inputs;
  const InputOrderMap order = GetInputOrder(mod);
  // Such a function has no entry at all, not an empty list, so a caller that uses at() on the map
  // has to expect a miss.
  EXPECT_EQ(order.count("consts"), 0u);
  EXPECT_THAT(order.at("net"), ElementsAre("b", "a"));

  // A function without inputs keeps its nodes in their order.
  const ir::InternalModule internal = passTransformToInternalIr(mod);
  // The record has no "consts" key here, and the pass has to accept that instead of failing the
  // lookup.
  const ir::InternalModule result = PassPreserveInputOrder(internal, order);
  EXPECT_THAT(Ids(result.functions.at("consts")), ElementsAre("GraphOutputs"));
}

TEST(PreserveInputOrder, MovesRecordedInputsToTheFront) {
  const ir::Module host = HostModule();
  InputOrderMap order = GetInputOrder(host);
  // The graph itself has b before a. Reversing the record shows that the result follows the record
  // and not the node order.
  order["net"] = {"a", "b"};
  ir::InternalModule mod = passTransformToInternalIr(host);
  // Conversion leaves the counter at 0, so without this the final check could not show a reset.
  mod.functions.at("net").name_counter = 5;
  const ir::InternalModule result = PassPreserveInputOrder(mod, order);
  const ir::InternalGraph& g = OnlyGraph(result);
  // Only the inputs move: scale slips from first to third place, and the other nodes keep their
  // relative order.
  EXPECT_THAT(Ids(g),
              ElementsAre("a", "b", "scale", "sig", "up", "conv_t", "tr", "cat", "GraphOutputs"));
  // The map is lost in this pass, so quantisation info has to be attached after it to survive.
  EXPECT_THAT(g.quantization_params, IsEmpty());
  EXPECT_EQ(g.name_counter, 0);
}

TEST(PreserveInputOrder, RejectsAVarMissingFromTheRecord) {
  const ir::Module host = HostModule();
  // The record is taken before the extra Var goes in, so it lists just b and a.
  const InputOrderMap order = GetInputOrder(host);
  ir::InternalModule mod = passTransformToInternalIr(host);
  ir::Var added;
  added.output = MakeTensor("added_input");
  auto& ops = mod.functions.at("net").operators;
  ops.insert(ops.begin(), ir::InternalNodeVariant(added));
  // The message has to name both the tensor and the function, which a plain check for the
  // exception type would not verify.
  try {
    PassPreserveInputOrder(mod, order);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("added_input"));
    EXPECT_THAT(e.what(), HasSubstr("net"));
  }
}

// The opposite mismatch: the record reads b, a, gone, but no Var produces "gone". Together with
// the test above, this requires record and Vars to match in both directions.
TEST(PreserveInputOrder, RejectsARecordedInputWithoutNode) {
  const ir::Module host = HostModule();
  InputOrderMap order = GetInputOrder(host);
  order["net"].push_back("gone");
  try {
    PassPreserveInputOrder(passTransformToInternalIr(host), order);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("gone"));
  }
}

TEST(AttachQuantizationInfo, ReplacesTheMapWhole) {
  ir::InternalModule mod = passTransformToInternalIr(HostModule());
  mod.functions.at("net").name_counter = 4;
  // The converted module already has entries for "a" and "cat". Comparing with this map alone
  // shows that they are replaced, not merged.
  const ir::QuantizationParamMap qmap = {{"sig", {{2.0F, 7}}}};
  const ir::InternalModule result = PassAttachQuantizationInfo(mod, qmap);
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_EQ(test::Bytes(g.quantization_params), test::Bytes(qmap));
  // Unlike the reordering passes, this one keeps the counter.
  EXPECT_EQ(g.name_counter, 4);
  EXPECT_EQ(test::Bytes(g.operators), test::Bytes(mod.functions.at("net").operators));
}

// Both integer executors read a quantised graph output back as UInt8 codes: a signed one (the
// shared domain of a transposed convolution's input) is refused at compile, naming its node;
// an unsigned one, or a signed one the module does not quantise, passes.
TEST(RefuseSignedQuantisedOutputs, RefusesOnlyASignedQuantisedOutput) {
  const struct {
    const char* name;
    ir::DataType type;
    bool quantised;
    bool refused;
  } cases[] = {
      {"signed quantised", ir::DataType::Int8, true, true},
      {"unsigned quantised", ir::DataType::UInt8, true, false},
      {"signed raw", ir::DataType::Int8, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    // x is an unsigned quantised output in every case, so it must pass, and the error has to name
    // y and not simply the first output.
    const ir::Tensor x = b.Var("x", {1, 16, 4, 4}, ir::DataType::UInt8);
    const ir::Tensor y = b.Var("y", {1, 16, 4, 4}, c.type);
    b.Output({x, y});
    ir::InternalModule mod = b.Module();
    ir::InternalGraph& g = mod.functions.begin()->second;
    g.quantization_params["x"] = {{0.5F, 3}};
    // An output counts as quantised when the map has an entry under its id; the data type alone
    // does not decide.
    if (c.quantised) g.quantization_params["y"] = {{0.25F, 0}};
    if (!c.refused) {
      EXPECT_EQ(test::Bytes(OnlyGraph(PassRefuseSignedQuantisedOutputs(mod)).operators),
                test::Bytes(g.operators));
      continue;
    }
    try {
      PassRefuseSignedQuantisedOutputs(mod);
      // ADD_FAILURE records the error without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("node 'y'"));
      EXPECT_THAT(e.what(), HasSubstr("Int8"));
    }
  }
}

TEST(TopoSort, OrdersByDataFlowAndDropsWhatNoOutputNeeds) {
  GraphBuilder b;
  const auto x = b.Var("x");
  ir::ReLU late;
  // Nodes are linked by tensor id, so this can refer to "y" before the node that makes it exists.
  // The list then reads x, z, y, unused, output, and the sort has to swap z and y.
  late.input = MakeTensor("y");
  late.output = MakeTensor("z");
  b.Push(late);
  b.Relu("y", x);
  b.FloatConst("unused", {1.0F});
  b.Output({MakeTensor("z")});
  ir::InternalModule mod = b.Module();
  // Both fields are filled so that the checks below can see the pass drop them.
  mod.functions.at("main").quantization_params = {{"x", {{1.0F, 0}}}};
  mod.functions.at("main").name_counter = 2;
  const ir::InternalModule result = PassTopoSort(mod);
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_THAT(Ids(g), ElementsAre("x", "y", "z", "GraphOutputs"));
  EXPECT_THAT(g.quantization_params, IsEmpty());
  EXPECT_EQ(g.name_counter, 0);
}

// Nodes are kept only if an output node needs them, so without one nothing remains, and the pass
// returns an empty graph instead of an error.
TEST(TopoSort, GraphWithoutOutputNodeBecomesEmpty) {
  GraphBuilder b;
  b.Relu("y", b.Var("x"));
  EXPECT_THAT(OnlyGraph(PassTopoSort(b.Module())).operators, IsEmpty());
}

}  // namespace
}  // namespace nyra::compile
