// Graphs, modules and node variants: the serialised index of every alternative, the
// constant builders and their shared counter, input/output queries and the module driver.
#include "ir/graph.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/nop_utils.h"
#include "ir/node_variant.h"

namespace nyra::ir {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sets only the id; type and shape keep their defaults, which is enough for tests that look at
// names or node order.
Tensor Named(const std::string& id) {
  Tensor tensor;
  tensor.id = id;
  return tensor;
}

// Holds one node type's index from three sources: the number written by hand in the table, the
// compile-time constant, and index() of a variant that really holds the node. Keeping them apart
// shows whether a failure lies in the constant or in the variant.
struct IndexRow {
  const char* name;
  std::int32_t internal_expected;
  std::int32_t external_expected;  // -1: internal only
  std::int32_t internal_table;
  std::int32_t external_table;
  std::int32_t internal_held;  // index() of a variant holding the node
  std::int32_t external_held;
};

// Takes T once and derives both the constants and the held indices from it, so a row can't mix two
// types. T must be default constructible.
template <typename T>
IndexRow Row(const char* name, std::int32_t internal, std::int32_t external) {
  InternalNodeVariant internal_variant(T{});
  // Keeps -1 for a type with no external alternative, so it compares equal to the -1 such a row
  // passes as its expected external index.
  std::int32_t external_held = -1;
  // The branch is discarded at compile time for internal-only types, so NodeVariant is not built
  // from a type it has no alternative for.
  if constexpr (kExternalIndexOf<T> >= 0) {
    NodeVariant external_variant(T{});
    external_held = external_variant.index();
  }
  return {name,
          internal,
          external,
          kInternalIndexOf<T>,
          kExternalIndexOf<T>,
          internal_variant.index(),
          external_held};
}

TEST(NodeVariantIndex, EveryAlternativeHasItsSerialisedIndex) {
  // These numbers are the serialised form, so changing one changes how stored graphs are read. The
  // columns agree up to 16, then part: ActRegular and ActResidual take 17 and 18 internally only,
  // so Upsampling is 19 and 17. External numbers don't simply skip the internal-only types either:
  // Sigmoid is 40 internally but 32 externally, ahead of TransConv2d at 37 and 33.
  const std::vector<IndexRow> rows = {
      Row<Var>("Var", 0, 0),
      Row<FloatVecConstant>("FloatVecConstant", 1, 1),
      Row<Int32VecConstant>("Int32VecConstant", 2, 2),
      Row<ReLU>("ReLU", 3, 3),
      Row<AddOp>("AddOp", 4, 4),
      Row<Quantize>("Quantize", 5, 5),
      Row<Dequantize>("Dequantize", 6, 6),
      Row<Conv2d>("Conv2d", 7, 7),
      Row<Clip>("Clip", 8, 8),
      Row<QuantizedConv2d>("QuantizedConv2d", 9, 9),
      Row<QuantizedAdd>("QuantizedAdd", 10, 10),
      Row<QuantizedMul>("QuantizedMul", 11, 11),
      Row<Requantize>("Requantize", 12, 12),
      Row<BiasAdd>("BiasAdd", 13, 13),
      Row<Cast>("Cast", 14, 14),
      Row<Pad>("Pad", 15, 15),
      Row<Int8VecConstant>("Int8VecConstant", 16, 16),
      Row<ActRegular>("ActRegular", 17, -1),
      Row<ActResidual>("ActResidual", 18, -1),
      Row<Upsampling>("Upsampling", 19, 17),
      Row<OutputNode>("OutputNode", 20, 18),
      Row<MaxPool2d>("MaxPool2d", 21, 19),
      Row<LeakyReLU>("LeakyReLU", 22, 20),
      Row<SiLU>("SiLU", 23, 21),
      Row<HSwish>("HSwish", 24, 22),
      Row<Fc>("Fc", 25, 23),
      Row<AvgPooling2d>("AvgPooling2d", 26, 24),
      Row<Mean>("Mean", 27, 25),
      Row<Concatenate>("Concatenate", 28, 26),
      Row<UpsamplingFp>("UpsamplingFp", 29, 27),
      Row<MinMaxObserver>("MinMaxObserver", 30, -1),
      Row<MovingAvgObserver>("MovingAvgObserver", 31, -1),
      Row<HistogramObserver>("HistogramObserver", 32, -1),
      Row<LeakyReLUFp>("LeakyReLUFp", 33, 28),
      Row<SiLUFp>("SiLUFp", 34, 29),
      Row<HSwishFp>("HSwishFp", 35, 30),
      Row<HardTanh>("HardTanh", 36, 31),
      Row<TransConv2d>("TransConv2d", 37, 33),
      Row<QuantizedTransConv2d>("QuantizedTransConv2d", 38, 34),
      Row<GELU>("GELU", 39, 35),
      Row<Sigmoid>("Sigmoid", 40, 32),
      Row<LayerNorm>("LayerNorm", 41, 36),
      Row<MatMul>("MatMul", 42, 37),
      Row<Attention>("Attention", 43, 38),
      Row<ActRegularBf16>("ActRegularBf16", 44, -1),
      Row<ActResidualBf16>("ActResidualBf16", 45, -1),
      Row<ActInternal>("ActInternal", 46, -1),
      Row<ConvertMatMulLayout>("ConvertMatMulLayout", 47, -1),
      Row<MatReduceMax>("MatReduceMax", 48, -1),
      Row<ConvertType>("ConvertType", 49, 39),
      Row<Transpose>("Transpose", 50, 40),
  };
  // A new alternative without a row fails here, since the loop below can check only the types that
  // have one.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kInternalNodeCount));
  int external_count = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.internal_table, row.internal_expected);
    EXPECT_EQ(row.internal_held, row.internal_expected);
    EXPECT_EQ(row.external_table, row.external_expected);
    EXPECT_EQ(row.external_held, row.external_expected);
    // Of the 51 rows, ten carry -1, which leaves 41 to match kExternalNodeCount.
    if (row.external_expected >= 0) ++external_count;
  }
  EXPECT_EQ(external_count, kExternalNodeCount);
}

// A default-constructed variant holds no node and reports -1, which can't be confused with an
// alternative because those start at 0.
TEST(NodeVariantIndex, EmptyVariantHasIndexMinusOne) {
  EXPECT_EQ(InternalNodeVariant{}.index(), -1);
  EXPECT_EQ(NodeVariant{}.index(), -1);
}

// The counter belongs to the graph and not to a prefix: two constants named "scale" get 0 and 1,
// and the next one gets 2 although its prefix differs.
TEST(InternalGraphBuilder, ConstantsShareOneCounter) {
  InternalGraph graph;
  const Tensor a = graph.Add<FloatVecConstant>("scale", DataType::Float32, s_one, {0.5f});
  const Tensor b = graph.Add<FloatVecConstant>("scale", DataType::Float32, s_one, {2.0f});
  // Only values and layout are passed in. The prefix is the node type's name, the element type is
  // Int32, and three values give the shape [3].
  const Tensor c = graph.AddInt32Vec({1, 2, 3}, layout::x);

  EXPECT_EQ(a.id, "scale0");
  EXPECT_EQ(b.id, "scale1");
  EXPECT_EQ(c.id, "Int32VecConstant2");
  EXPECT_EQ(c.type, DataType::Int32);
  EXPECT_THAT(c.shape.shape, ElementsAre(3));
  EXPECT_EQ(c.shape.rank, 1);
  EXPECT_EQ(c.shape.size, 3);
  EXPECT_EQ(c.shape.layout, layout::x);
  EXPECT_EQ(graph.name_counter, 3);

  ASSERT_EQ(graph.operators.size(), 3u);
  const auto* first = graph.operators[0].get<FloatVecConstant>();
  // get yields a pointer, so a wrong node type has to stop the test before the dereference that
  // follows.
  ASSERT_NE(first, nullptr);
  EXPECT_THAT(first->values, ElementsAre(0.5f));
  // The stored node's output carries the same id as the tensor handed back, so later nodes can
  // refer to the constant through that tensor.
  EXPECT_EQ(first->output.id, "scale0");
  EXPECT_EQ(first->output.type, DataType::Float32);
  const auto* third = graph.operators[2].get<Int32VecConstant>();
  ASSERT_NE(third, nullptr);
  EXPECT_THAT(third->values, ElementsAre(1, 2, 3));
  EXPECT_EQ(third->output.id, "Int32VecConstant2");
}

// Passing a const vector must leave the caller's values intact while the node gets its own equal
// set.
TEST(InternalGraphBuilder, FloatValuesFromAReadOnlyReferenceAreCopied) {
  InternalGraph graph;
  const std::vector<float> values = {1.0f, 2.0f};
  const Tensor t =
      graph.Add<FloatVecConstant>("w", DataType::Float32, Shape({2}, layout::x), values);
  EXPECT_EQ(t.id, "w0");
  EXPECT_THAT(values, ElementsAre(1.0f, 2.0f));
  EXPECT_THAT(graph.operators[0].get<FloatVecConstant>()->values, ElementsAre(1.0f, 2.0f));
}

TEST(InternalGraphBuilder, Int32ValuesFromAReadOnlyReferenceAreCopied) {
  InternalGraph graph;
  const std::vector<std::int32_t> values = {4, 5};
  EXPECT_EQ(graph.Add<Int32VecConstant>("z", DataType::Int32, Shape({2}, layout::x), values).id,
            "z0");
  EXPECT_THAT(values, ElementsAre(4, 5));
  EXPECT_THAT(graph.operators[0].get<Int32VecConstant>()->values, ElementsAre(4, 5));
}

TEST(InternalGraphBuilder, Int8ConstantTakesItsTypeAndShapeAsGiven) {
  InternalGraph graph;
  // Starting at 7 with no nodes shows that the suffix comes from the counter and not from the
  // number of operators: the id is "k7" and the counter moves on to 8.
  graph.name_counter = 7;
  const Tensor t = graph.Add<Int8VecConstant>("k", DataType::Int8, Shape({2, 2}, layout::HW),
                                              std::vector<std::int8_t>{1, -2, 3, -4});
  EXPECT_EQ(t.id, "k7");
  // The size is the product of the dimensions, 2 * 2 = 4, and matches the four values passed.
  EXPECT_EQ(t.shape.size, 4);
  const auto* node = graph.operators[0].get<Int8VecConstant>();
  ASSERT_NE(node, nullptr);
  EXPECT_THAT(node->values, ElementsAre(1, -2, 3, -4));
  EXPECT_EQ(node->output.type, DataType::Int8);
  EXPECT_EQ(graph.name_counter, 8);
}

TEST(InternalGraphBuilder, AddingANodeLeavesTheCounterAlone) {
  InternalGraph graph;
  FloatVecConstant node;
  node.values = {3.0f};
  node.output = Named("given");
  // This overload takes a finished node, so its output id is stored as given and no number is used
  // up.
  graph.Add(node);
  EXPECT_EQ(graph.name_counter, 0);
  ASSERT_EQ(graph.operators.size(), 1u);
  EXPECT_EQ(graph.operators[0].get<FloatVecConstant>()->output.id, "given");
}

// Two values make a rank 1 shape, which doesn't fit the four dimensions of NCHW. The error has to
// come before the counter or the operator list is touched, so that a caller who catches it still
// has the graph it started with.
TEST(InternalGraphBuilder, Int32VecWithAWideLayoutThrowsBeforeAnythingChanges) {
  InternalGraph graph;
  try {
    graph.AddInt32Vec({1, 2}, layout::NCHW);
    FAIL() << "expected a rank error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("Incorrect rank ("));
  }
  EXPECT_EQ(graph.name_counter, 0);
  EXPECT_THAT(graph.operators, IsEmpty());
}

TEST(InternalGraphBuilder, CopyCarriesTheCounterAndSerialisingDropsIt) {
  InternalGraph graph;
  graph.Add<FloatVecConstant>("s", DataType::Float32, s_one, {1.0f});
  graph.quantization_params["s0"] = {{0.25f, 3}};

  // The copy is made after one constant was added, so its counter stands at 1 and the next id is
  // "s1".
  InternalGraph copy = graph;
  EXPECT_EQ(copy.Add<FloatVecConstant>("s", DataType::Float32, s_one, {1.0f}).id, "s1");

  InternalGraph read = NopDeserialize<InternalGraph>(NopSerialize(graph));
  // The counter is not part of the serialised form. A graph that was read back numbers from 0
  // again, so the next constant is "s0" even though quantization parameters are already stored
  // under that id.
  EXPECT_EQ(read.name_counter, 0);
  ASSERT_EQ(read.quantization_params.count("s0"), 1u);
  EXPECT_EQ(read.quantization_params.at("s0")[0].zero_point, 3);
  EXPECT_EQ(read.Add<FloatVecConstant>("s", DataType::Float32, s_one, {1.0f}).id, "s0");
}

TEST(InternalGraphQueries, InputsAreTheVarsInNodeOrder) {
  InternalGraph graph;
  graph.operators.emplace_back(Var{Named("a")});
  // The ReLU between the two Vars shows that other nodes are passed over without disturbing the
  // order.
  graph.operators.emplace_back(ReLU{Named("a"), Named("r")});
  graph.operators.emplace_back(Var{Named("b")});
  EXPECT_THAT(graph.GetInputs(), ElementsAre("a", "b"));

  InternalGraph no_vars;
  // A constant is not an input, and having no inputs gives an empty list, whereas GetOutputs
  // throws on a graph without nodes.
  no_vars.Add<FloatVecConstant>("c", DataType::Float32, s_one, {1.0f});
  EXPECT_THAT(no_vars.GetInputs(), IsEmpty());
}

TEST(InternalGraphQueries, OutputsFollowTheOutputNodeOrder) {
  InternalGraph graph;
  graph.operators.emplace_back(Var{Named("a")});
  graph.operators.emplace_back(Var{Named("b")});
  // The order is that of the tensors inside the OutputNode, not the order in which the graph
  // defines them: a comes first above, yet b is the first output.
  graph.operators.emplace_back(OutputNode{{Named("b"), Named("a")}});
  EXPECT_THAT(graph.GetOutputs(), ElementsAre("b", "a"));
}

TEST(InternalGraphQueries, OutputsOfAnEmptyGraphAreAnError) {
  InternalGraph graph;
  try {
    graph.GetOutputs();
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("no nodes"));
  }
}

// The message has to carry the last node's output id and its type, so that the reader can find
// where the graph stops short.
TEST(InternalGraphQueries, OutputsOfAGraphNotEndingInOutputNodeNameTheLastNode) {
  InternalGraph graph;
  graph.operators.emplace_back(Var{Named("a")});
  graph.operators.emplace_back(ReLU{Named("a"), Named("relu_out")});
  try {
    graph.GetOutputs();
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("'relu_out'"));
    EXPECT_THAT(error.what(), HasSubstr("ReLU"));
    EXPECT_THAT(error.what(), HasSubstr("not an OutputNode"));
  }
}

TEST(InternalModuleTest, AddFunctionInsertsAnEmptyGraph) {
  InternalModule module;
  InternalGraph& graph = module.AddFunction("main");
  EXPECT_THAT(graph.operators, IsEmpty());
  EXPECT_THAT(graph.quantization_params, IsEmpty());
  EXPECT_EQ(graph.name_counter, 0);
  // AddFunction returns a reference to the graph inside the module, so a node added through it
  // shows up in module.functions.
  graph.operators.emplace_back(Var{Named("x")});
  EXPECT_EQ(module.functions.at("main").operators.size(), 1u);
}

// A second call with the same name throws and doesn't replace or clear the graph: the one Var
// added earlier is still there.
TEST(InternalModuleTest, AddFunctionRejectsATakenNameAndKeepsTheGraph) {
  InternalModule module;
  module.AddFunction("main").operators.emplace_back(Var{Named("x")});
  try {
    module.AddFunction("main");
    FAIL() << "expected std::logic_error";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Function already exists in this Module: main");
  }
  ASSERT_EQ(module.functions.size(), 1u);
  EXPECT_EQ(module.functions.at("main").operators.size(), 1u);
}

TEST(GlobalModulePassTest, VisitsFunctionsInNameOrderAndKeepsCounters) {
  InternalModule module;
  // Added as b then a, to show that the visiting order follows the names and not the insertion.
  module.AddFunction("b").operators.emplace_back(Var{Named("from_b")});
  module.AddFunction("a").operators.emplace_back(Var{Named("from_a")});

  std::vector<std::string> seen;
  const InternalModule result = GlobalModulePass(module, [&](const InternalGraph& graph) {
    seen.push_back(graph.operators[0].get<Var>()->output.id);
    // The pass gets a const graph, so it changes a copy and returns that; the driver stores what
    // is returned under the same function name.
    InternalGraph out = graph;
    out.Add<FloatVecConstant>("c", DataType::Float32, s_one, {1.0f});
    return out;
  });

  EXPECT_THAT(seen, ElementsAre("from_a", "from_b"));
  ASSERT_EQ(result.functions.size(), 2u);
  EXPECT_EQ(result.functions.at("a").operators.size(), 2u);
  // Each function counts for itself, so both end at 1, and the counters survive the trip into the
  // result module.
  EXPECT_EQ(result.functions.at("a").name_counter, 1);
  EXPECT_EQ(result.functions.at("b").name_counter, 1);
  // The source module still has its single node and a counter of 0.
  EXPECT_EQ(module.functions.at("a").operators.size(), 1u);
  EXPECT_EQ(module.functions.at("a").name_counter, 0);
}

TEST(GlobalModulePassTest, AnExceptionFromThePassPropagates) {
  InternalModule module;
  module.AddFunction("a");
  // The lambda spells out its return type because a body that only throws would be deduced as
  // returning void.
  EXPECT_THROW(GlobalModulePass(module,
                                [](const InternalGraph&) -> InternalGraph {
                                  throw std::invalid_argument("bad graph");
                                }),
               std::invalid_argument);
  EXPECT_EQ(module.functions.size(), 1u);
}

}  // namespace
}  // namespace nyra::ir
