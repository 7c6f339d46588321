// Node duplication: which readers get a private producer, where it lands and how it is
// named, for each reader kind of the int8 and the float form.
#include "virtual/pass_duplicate_nodes.h"
#include "support/check_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/graph_builder.h"

namespace nyra::compile {
namespace {

using test::Bytes;
using test::Find;
using test::GraphBuilder;
using test::Ids;
using test::MakeTensor;
using test::OnlyGraph;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The output shape is fixed at 1x16x10x10 whatever `in` holds, and the type is left to
// MakeTensor's default. The duplicate tests rely on that default being Int8 when they compare the
// type of p_dup0.
ir::Tensor Pad(GraphBuilder& b, const std::string& id, const ir::Tensor& in) {
  ir::Pad n;
  n.input = in;
  n.padding = {1, 1, 1, 1};
  n.pad_value = 0.5;
  n.output = MakeTensor(id, {1, 16, 10, 10});
  return b.Push(n);
}

// Pushes the four constants before the convolution, so a case writes one call but gets five nodes.
// The constant ids are built from `id` plus suffixes that IsScaffolding knows; a new suffix here
// must be added there too, or it turns up in the compared id lists.
ir::Tensor QConv(GraphBuilder& b, const std::string& id, const ir::Tensor& in) {
  ir::QuantizedConv2d n;
  n.groups = 1;
  n.output_channels = 16;
  n.input = in;
  n.weight = b.Int8Const(id + "_w", {16, 16, 3, 3});
  n.input_scale = b.FloatConst(id + "_is", {0.5F});
  n.input_zero_point = b.IntConst(id + "_iz", {0});
  n.weight_scale = b.FloatConst(id + "_ws", {0.25F});
  n.weight_zero_point = b.IntConst(id + "_wz", {0});
  // Fits a padded 10x10 input under a 3x3 kernel with no further padding: 10 - 3 + 1 = 8.
  n.output = MakeTensor(id, {1, 16, 8, 8}, ir::DataType::Int32);
  return b.Push(n);
}

// Takes the same constants and suffixes as QConv but builds a different node type. The cases use
// it as a reader that keeps sharing the original pad, where a QConv in the same place gets a copy.
ir::Tensor QTransConv(GraphBuilder& b, const std::string& id, const ir::Tensor& in) {
  ir::QuantizedTransConv2d n;
  n.groups = 1;
  n.output_channels = 16;
  n.input = in;
  n.weight = b.Int8Const(id + "_w", {16, 16, 3, 3});
  n.input_scale = b.FloatConst(id + "_is", {0.5F});
  n.input_zero_point = b.IntConst(id + "_iz", {0});
  n.weight_scale = b.FloatConst(id + "_ws", {0.25F});
  n.weight_zero_point = b.IntConst(id + "_wz", {0});
  n.output = MakeTensor(id, {1, 16, 12, 12}, ir::DataType::Int32);
  return b.Push(n);
}

// Needs no constants, so a case built on it has nothing extra for IsScaffolding to drop.
ir::Tensor MaxPool(GraphBuilder& b, const std::string& id, const ir::Tensor& in) {
  ir::MaxPool2d n;
  n.input = in;
  n.kernel_h = 3;
  n.kernel_w = 3;
  n.strides = {1, 1};
  n.output = MakeTensor(id);
  return b.Push(n);
}

// The id of the tensor that reader `reader` takes in its rewired slot.
std::string RewiredInput(const ir::InternalGraph& graph, const std::string& reader) {
  // Node ids are unique within a graph and Find is typed, so at most one of these probes matches a
  // given reader.
  if (const auto* n = Find<ir::QuantizedConv2d>(graph, reader)) return n->input.id;
  if (const auto* n = Find<ir::QuantizedTransConv2d>(graph, reader)) return n->input.id;
  if (const auto* n = Find<ir::MaxPool2d>(graph, reader)) return n->input.id;
  // For a bias addition the slot of interest is the bias, not the data input. A reader that takes
  // the shared constant as data therefore reports whatever its bias is, as "b1" does with "x" in
  // Int32AsDataAndAsBias.
  if (const auto* n = Find<ir::BiasAdd>(graph, reader)) return n->bias.id;
  if (const auto* n = Find<ir::Conv2d>(graph, reader)) return n->weight.id;
  // Only the left operand is reported; a case in which the two operands could end up different
  // would need its own check for the right one.
  if (const auto* n = Find<ir::AddOp>(graph, reader)) return n->lhs.id;
  // Records a failure without stopping, so the caller still gets a string to compare and the loop
  // over the other readers goes on.
  ADD_FAILURE() << "no reader " << reader;
  return "";
}

// Selects which of the two passes the parameterised test runs; a case is run through one form
// only.
enum class Form { kInt8, kFloat };

struct DupCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of characters
  // that GoogleTest accepts there.
  std::string name;
  Form form;
  // Fills an empty builder and must finish by calling Output, since a graph's last node is
  // expected to be its output node.
  std::function<void(GraphBuilder&)> build;
  // Node ids of the result in order; only the ids that matter to the case are listed, the
  // others (inputs and quantisation constants) are dropped from both sides before comparing.
  std::vector<std::string> expected_ids;
  // Reader id -> the id it reads in its rewired slot afterwards.
  std::map<std::string, std::string> rewired;
};

bool IsScaffolding(const std::string& id) {
  for (const char* suffix : {"_w", "_is", "_iz", "_ws", "_wz"}) {
    const std::string s = suffix;
    // The size test is strict, so an id that consists of the suffix alone is kept. "c1_ws" is
    // dropped, while "fw" stays because it lacks the underscore. A copy of a weight, named like
    // "c1_w_dup0", would not match either and would show up as an unexpected id.
    if (id.size() > s.size() && id.compare(id.size() - s.size(), s.size(), s) == 0) return true;
  }
  return id == "x" || id == "GraphOutputs";
}

std::vector<std::string> KeyIds(const ir::InternalGraph& graph) {
  std::vector<std::string> ids;
  for (const auto& id : Ids(graph)) {
    // Filtering keeps the graph order, which lets the test check where a duplicate lands as well
    // as that it exists.
    if (!IsScaffolding(id)) ids.push_back(id);
  }
  return ids;
}

class DuplicateNodesTest : public ::testing::TestWithParam<DupCase> {};

TEST_P(DuplicateNodesTest, GivesEachReaderItsOwnProducer) {
  const DupCase& c = GetParam();
  GraphBuilder b;
  c.build(b);
  const ir::InternalModule mod = b.Module();
  // Taken before the pass runs, so that the last expectation can show that the argument was not
  // modified.
  const ir::InternalModule copy = mod;
  const ir::InternalModule result =
      c.form == Form::kInt8 ? PassDuplicateNodes(mod) : PassDuplicateNodesF32(mod);
  const ir::InternalGraph& graph = OnlyGraph(result);
  EXPECT_THAT(KeyIds(graph), ElementsAreArray(c.expected_ids));
  for (const auto& [reader, input] : c.rewired) {
    EXPECT_EQ(RewiredInput(graph, reader), input) << reader;
  }
  // Every input node is still there, exactly once, plus one node per duplicate.
  const std::vector<std::string> before = Ids(b.graph());
  std::vector<std::string> kept;
  std::size_t duplicates = 0;
  for (const auto& id : Ids(graph)) {
    // Anything absent from the input graph counts as a duplicate, whatever its name. In
    // GeneratedNameAlreadyTaken the constant "c_dup0" is part of the input and so is counted as
    // kept.
    if (std::find(before.begin(), before.end(), id) == before.end()) {
      ++duplicates;
    } else {
      kept.push_back(id);
    }
  }
  // Compares as sequences, so a lost, repeated or reordered input node fails here, including the
  // scaffolding that KeyIds hides.
  EXPECT_EQ(kept, before);
  std::size_t expected_duplicates = 0;
  // Adds one for each reader that should read a copy. PadOfQConvAndAdd maps c1 to "p_dup0" and a
  // to "p", which gives 1. The sum is right only if a case lists every reader that gets a
  // duplicate in `rewired`.
  for (const auto& [reader, input] : c.rewired)
    expected_duplicates += input.find("_dup") != std::string::npos;
  EXPECT_EQ(duplicates, expected_duplicates);
  EXPECT_EQ(Bytes(mod), Bytes(copy));
}

const DupCase kDupCases[] = {
    {"PadReadOnce",
     Form::kInt8,
     [](GraphBuilder& b) {
       // A single reader already has the producer to itself, so nothing is copied.
       const auto p = Pad(b, "p", b.Var("x"));
       b.Output({QConv(b, "c1", p)});
     },
     {"p", "c1"},
     {{"c1", "p"}}},
    {"PadOfTwoQConvs",
     Form::kInt8,
     [](GraphBuilder& b) {
       // The first reader gets a copy too instead of taking over the original, which stays in the
       // graph with no reader. Each copy sits directly before the node that reads it.
       const auto p = Pad(b, "p", b.Var("x"));
       const auto c1 = QConv(b, "c1", p);
       const auto c2 = QConv(b, "c2", p);
       b.Output({c1, c2});
     },
     {"p", "p_dup0", "c1", "p_dup1", "c2"},
     {{"c1", "p_dup0"}, {"c2", "p_dup1"}}},
    {"PadOfTwoMaxPools",
     Form::kInt8,
     [](GraphBuilder& b) {
       const auto p = Pad(b, "p", b.Var("x"));
       const auto m1 = MaxPool(b, "m1", p);
       const auto m2 = MaxPool(b, "m2", p);
       b.Output({m1, m2});
     },
     {"p", "p_dup0", "m1", "p_dup1", "m2"},
     {{"m1", "p_dup0"}, {"m2", "p_dup1"}}},
    {"PadOfQConvAndAdd",
     Form::kInt8,
     [](GraphBuilder& b) {
       // The addition reads p twice and is not a kind that gets a copy, so it stays on the
       // original. Its reads still make p shared, which is why the only convolution is given
       // p_dup0.
       const auto p = Pad(b, "p", b.Var("x"));
       const auto c1 = QConv(b, "c1", p);
       const auto a = b.Add("a", p, p);
       b.Output({c1, a});
     },
     {"p", "p_dup0", "c1", "a"},
     {{"c1", "p_dup0"}, {"a", "p"}}},
    {"PadOfQConvAndGraphOutput",
     Form::kInt8,
     [](GraphBuilder& b) {
       // Being a graph output counts as a read: c1 is the only operator on p, yet it gets a copy
       // and the output keeps the id "p".
       const auto p = Pad(b, "p", b.Var("x"));
       const auto c1 = QConv(b, "c1", p);
       b.Output({c1, p});
     },
     {"p", "p_dup0", "c1"},
     {{"c1", "p_dup0"}}},
    {"PadOfQTransConvAndQConv",
     Form::kInt8,
     [](GraphBuilder& b) {
       // The transposed convolution makes p shared but keeps reading it. The number counts copies
       // made and not readers passed, so the second reader still gets suffix 0.
       const auto p = Pad(b, "p", b.Var("x"));
       const auto t = QTransConv(b, "t", p);
       const auto c1 = QConv(b, "c1", p);
       b.Output({t, c1});
     },
     {"p", "t", "p_dup0", "c1"},
     {{"t", "p"}, {"c1", "p_dup0"}}},
    {"PadOfTwoQTransConvs",
     Form::kInt8,
     [](GraphBuilder& b) {
       const auto p = Pad(b, "p", b.Var("x"));
       const auto t1 = QTransConv(b, "t1", p);
       const auto t2 = QTransConv(b, "t2", p);
       b.Output({t1, t2});
     },
     {"p", "t1", "t2"},
     {{"t1", "p"}, {"t2", "p"}}},
    {"Int32BiasOfThreeBiasAdds",
     Form::kInt8,
     [](GraphBuilder& b) {
       const auto x = b.Var("x");
       const auto c = b.IntConst("c", {1, 2, 3});
       const auto b1 = b.BiasAdd("b1", x, c);
       const auto b2 = b.BiasAdd("b2", x, c);
       const auto b3 = b.BiasAdd("b3", x, c);
       b.Output({b1, b2, b3});
     },
     {"c", "c_dup0", "b1", "c_dup1", "b2", "c_dup2", "b3"},
     {{"b1", "c_dup0"}, {"b2", "c_dup1"}, {"b3", "c_dup2"}}},
    {"Int32AsDataAndAsBias",
     Form::kInt8,
     [](GraphBuilder& b) {
       // b1 uses c as its data input and x as its bias. Only the bias slot is rewired, so b1
       // causes no copy, but its read is enough to make c shared when b2 is reached.
       const auto x = b.Var("x");
       const auto c = b.IntConst("c", {1});
       const auto b1 = b.BiasAdd("b1", c, x);
       const auto b2 = b.BiasAdd("b2", x, c);
       b.Output({b1, b2});
     },
     {"c", "b1", "c_dup0", "b2"},
     {{"b1", "x"}, {"b2", "c_dup0"}}},
    {"Int32InBothSlotsOfOneBiasAdd",
     Form::kInt8,
     [](GraphBuilder& b) {
       // Two reads by the same node count as sharing, and only the bias read is replaced, giving
       // one copy rather than two.
       const auto c = b.IntConst("c", {1});
       b.Output({b.BiasAdd("b1", c, c)});
     },
     {"c", "c_dup0", "b1"},
     {{"b1", "c_dup0"}}},
    {"FloatWeightIgnoredByInt8",
     Form::kInt8,
     [](GraphBuilder& b) {
       const auto x = b.Var("x");
       const auto w = b.FloatConst("fw", {1.0F});
       const auto k1 = b.Conv("k1", x, w);
       const auto k2 = b.Conv("k2", x, w);
       b.Output({k1, k2});
     },
     {"fw", "k1", "k2"},
     {{"k1", "fw"}, {"k2", "fw"}}},
    {"FloatWeightOfTwoConvs",
     Form::kFloat,
     [](GraphBuilder& b) {
       const auto x = b.Var("x");
       const auto w = b.FloatConst("fw", {1.0F});
       const auto k1 = b.Conv("k1", x, w);
       const auto k2 = b.Conv("k2", x, w);
       b.Output({k1, k2});
     },
     {"fw", "fw_dup0", "k1", "fw_dup1", "k2"},
     {{"k1", "fw_dup0"}, {"k2", "fw_dup1"}}},
    {"FloatBiasOfTwoBiasAdds",
     Form::kFloat,
     [](GraphBuilder& b) {
       const auto x = b.Var("x");
       const auto c = b.FloatConst("fb", {0.5F});
       const auto b1 = b.BiasAdd("b1", x, c);
       const auto b2 = b.BiasAdd("b2", x, c);
       b.Output({b1, b2});
     },
     {"fb", "fb_dup0", "b1", "fb_dup1", "b2"},
     {{"b1", "fb_dup0"}, {"b2", "fb_dup1"}}},
    {"PadAndInt32IgnoredByFloat",
     Form::kFloat,
     [](GraphBuilder& b) {
       // Holds both patterns that the int8 form would split, a pad under two convolutions and an
       // int32 bias under two additions; the float form must leave the two alone.
       const auto p = Pad(b, "p", b.Var("x"));
       const auto c1 = QConv(b, "c1", p);
       const auto c2 = QConv(b, "c2", p);
       const auto c = b.IntConst("c", {1});
       const auto b1 = b.BiasAdd("b1", c1, c);
       const auto b2 = b.BiasAdd("b2", c2, c);
       b.Output({b1, b2});
     },
     {"p", "c1", "c2", "c", "b1", "b2"},
     {{"c1", "p"}, {"c2", "p"}, {"b1", "c"}, {"b2", "c"}}},
    {"GeneratedNameAlreadyTaken",
     Form::kInt8,
     [](GraphBuilder& b) {
       const auto x = b.Var("x");
       const auto c = b.IntConst("c", {1});
       // Occupies the first name that would be generated. The pass has to skip it and go on with 1
       // and 2, as a second node with the same id would make lookups by id ambiguous.
       const auto taken = b.IntConst("c_dup0", {9});
       const auto b1 = b.BiasAdd("b1", x, c);
       const auto b2 = b.BiasAdd("b2", x, c);
       b.Output({b1, b2, taken});
     },
     {"c", "c_dup0", "c_dup1", "b1", "c_dup2", "b2"},
     {{"b1", "c_dup1"}, {"b2", "c_dup2"}}},
};

INSTANTIATE_TEST_SUITE_P(WorkedCases, DuplicateNodesTest, ::testing::ValuesIn(kDupCases),
                         [](const auto& info) { return info.param.name; });

TEST(DuplicateNodesDetailTest, DuplicateCopiesTheProducerUnderTheReadersTensor) {
  GraphBuilder b;
  const auto p = Pad(b, "p", b.Var("x"));
  const auto c1 = QConv(b, "c1", p);
  // The second reader records the shared tensor with another type and shape.
  ir::Tensor other_view = p;
  // The id is still "p", so both convolutions read the same producer and differ only in how they
  // describe it.
  other_view.type = ir::DataType::UInt8;
  other_view.shape = ir::Shape({1, 16, 9, 9}, ir::layout::NCHW);
  const auto c2 = QConv(b, "c2", other_view);
  b.Output({c1, c2});
  const ir::InternalModule result = PassDuplicateNodes(b.Module());
  const ir::InternalGraph& graph = OnlyGraph(result);

  const ir::Pad& original = *Find<ir::Pad>(graph, "p");
  for (const char* id : {"p_dup0", "p_dup1"}) {
    const ir::Pad* dup = Find<ir::Pad>(graph, id);
    // Has to be an ASSERT, because the following lines dereference the pointer.
    ASSERT_NE(dup, nullptr) << id;
    EXPECT_EQ(Bytes(dup->input), Bytes(original.input));
    EXPECT_EQ(Bytes(dup->padding), Bytes(original.padding));
    EXPECT_EQ(dup->pad_value, original.pad_value);
  }
  // The output tensor of each copy comes from its reader's record, not from the original node: c1
  // recorded Int8 and c2 recorded UInt8 with a 9x9 shape.
  EXPECT_EQ(Find<ir::Pad>(graph, "p_dup0")->output.type, ir::DataType::Int8);
  EXPECT_EQ(Find<ir::Pad>(graph, "p_dup1")->output.type, ir::DataType::UInt8);
  EXPECT_THAT(Find<ir::Pad>(graph, "p_dup1")->output.shape.shape, ElementsAre(1, 16, 9, 9));
  EXPECT_EQ(Find<ir::QuantizedConv2d>(graph, "c2")->input.shape.shape[2], 9);
}

TEST(DuplicateNodesDetailTest, ConstantValuesAreCopied) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto c = b.IntConst("c", {4, 5, 6});
  b.Output({b.BiasAdd("b1", x, c), b.BiasAdd("b2", x, c)});
  const ir::InternalModule result = PassDuplicateNodes(b.Module());
  const ir::InternalGraph& graph = OnlyGraph(result);
  EXPECT_THAT(Find<ir::Int32VecConstant>(graph, "c_dup0")->values, ElementsAre(4, 5, 6));
  EXPECT_THAT(Find<ir::Int32VecConstant>(graph, "c_dup1")->values, ElementsAre(4, 5, 6));
}

TEST(DuplicateNodesDetailTest, NumberingRestartsInEveryFunction) {
  GraphBuilder b;
  const auto p = Pad(b, "p", b.Var("x"));
  const auto c1 = QConv(b, "c1", p);
  const auto c2 = QConv(b, "c2", p);
  b.Output({c1, c2});
  ir::InternalModule mod;
  mod.AddFunction("f") = b.graph();
  mod.AddFunction("g") = b.graph();
  // Gives g some state that f lacks. The results must be alike all the same, which shows that
  // quantization parameters and the name counter are not carried into the rewritten graph.
  mod.functions.at("g").quantization_params["p"] = {{0.5F, 1}};
  mod.functions.at("g").name_counter = 3;
  const ir::InternalModule result = PassDuplicateNodes(mod);
  ASSERT_EQ(result.functions.size(), 2u);
  for (const auto& [name, graph] : result.functions) {
    // Both functions hold the same ids, so a counter shared across functions would give the second
    // one p_dup2 and p_dup3.
    EXPECT_EQ(RewiredInput(graph, "c1"), "p_dup0") << name;
    EXPECT_EQ(RewiredInput(graph, "c2"), "p_dup1") << name;
    EXPECT_THAT(graph.quantization_params, IsEmpty()) << name;
    EXPECT_EQ(graph.name_counter, 0) << name;
  }
  // A second call numbers from 0 again.
  EXPECT_EQ(Bytes(PassDuplicateNodes(mod)), Bytes(result));
}

TEST(DuplicateNodesDetailTest, EmptyModuleAndEmptyFunction) {
  EXPECT_THAT(PassDuplicateNodes(ir::InternalModule{}).functions, IsEmpty());
  EXPECT_THAT(PassDuplicateNodesF32(ir::InternalModule{}).functions, IsEmpty());
  ir::InternalModule mod;
  // A function with no operators, not even an output node, must pass through and keep its name.
  mod.AddFunction("empty");
  for (const auto& result : {PassDuplicateNodes(mod), PassDuplicateNodesF32(mod)}) {
    ASSERT_EQ(result.functions.size(), 1u);
    EXPECT_THAT(result.functions.at("empty").operators, IsEmpty());
  }
}

TEST(DuplicateNodesDetailTest, QuantizedMulIsRejectedByBothForms) {
  GraphBuilder b;
  const auto x = b.Var("x");
  ir::QuantizedMul mul;
  mul.lhs = x;
  mul.rhs = x;
  mul.output = GraphBuilder::Like(x, "m");
  b.Push(mul);
  b.Output({mul.output});
  // The graph has nothing to duplicate for either form, so the exception comes from the mere
  // presence of the node kind.
  EXPECT_THROW(PassDuplicateNodes(b.Module()), std::runtime_error);
  EXPECT_THROW(PassDuplicateNodesF32(b.Module()), std::runtime_error);
}

TEST(DuplicateNodesDetailTest, ReaderOfAnUnproducedTensorThrows) {
  GraphBuilder b;
  ir::MaxPool2d pool;
  // No node in the graph outputs this tensor, and a max pool is a reader kind that the int8 form
  // handles. The error type differs from the one for QuantizedMul: std::out_of_range is not
  // derived from std::runtime_error.
  pool.input = MakeTensor("nowhere");
  pool.output = MakeTensor("m");
  b.Push(pool);
  b.Output({pool.output});
  EXPECT_THROW(PassDuplicateNodes(b.Module()), std::out_of_range);
}

TEST(DuplicateNodesDetailTest, DuplicatingAnotherKindIsFatal) {
  GraphBuilder b;
  const auto c = b.IntConst("c", {1});
  b.Output({c});
  const Relations relations(b.graph());
  DuplicateCounts counts;
  std::set<std::string> taken;
  ir::InternalGraph output;
  // Built by hand with its own counters, name set and output graph, because the public pass would
  // not reach this call for a constant: CheckForDuplication turns it down first.
  PadDuplicator duplicator(counts, taken, output, relations);
  EXPECT_FALSE(duplicator.CheckForDuplication("c"));
  // The expected text is a regular expression, hence the escaped parentheses around the empty
  // argument list.
  EXPECT_CHECK_FAILURE(duplicator.MakeDuplicatedNode(relations.ops.at("c"), c),
                       "Check failed: op.is<NodeDupT>\\(\\) ");
}

}  // namespace
}  // namespace nyra::compile
