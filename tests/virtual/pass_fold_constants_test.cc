// Constant folding: which nodes fold in which sweep, which constants stay, the wrapped
// constants, and bit-identical interpreter results before and after the pass.
#include "virtual/pass_fold_constants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "int8_net.h"
#include "support/graph_builder.h"

namespace nyra::compile {
namespace {

using test::Find;
using test::Ids;
using test::Int8Net;
using test::OnlyGraph;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One times two times two times two gives eight elements, so each int8 constant built on this
// shape lists eight values and Evaluated copies eight bytes.
const std::vector<std::int32_t> kShape{1, 2, 2, 2};

// The value the quantized interpreter computes for the node `id` of `graph`, evaluated one
// operator at a time as the pass does.
std::vector<std::int8_t> Evaluated(const ir::InternalGraph& graph, const std::string& id) {
  // One interpreter serves the entire loop: RunOnOperator is handed just the node, so the operand
  // values of a later operator have to come from what this object kept of the earlier runs.
  execute::interpreter::QtzInterpreter interpreter(test::QuantizedTestArch(), CCfg());
  for (const auto& node : graph.operators) {
    if (node.is<ir::Var>() || node.is<ir::OutputNode>()) continue;
    const void* data = interpreter.RunOnOperator(node);
    // The id is compared after the run, so that each operator ahead of the wanted one has been
    // executed by then. For "sum" in SumOfConstants the loop runs a, b and the parameters, then
    // sum, and returns before it gets to out, which needs the unset input x.
    if (node.Visit(GetTensor{}).id != id) continue;
    const auto* bytes = static_cast<const std::int8_t*>(data);
    // The length is fixed at eight, so `id` must name an int8 node of shape kShape. The bytes are
    // copied out while the interpreter still exists; it is destroyed on return.
    return std::vector<std::int8_t>(bytes, bytes + 8);
  }
  // An id that does not occur yields an empty vector, which cannot equal the eight values of a
  // folded constant.
  return {};
}

// sum = QAdd(a, b) of constants, read with the input x by a second QAdd.
Int8Net SumOfConstants() {
  Int8Net net(3);
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a = net.I8("a", kShape, {1, 2, 3, 4, -5, -6, 7, 8});
  const ir::Tensor b = net.I8("b", kShape, {10, 20, 30, 40, 50, 60, 70, -80});
  // The scales and zero points are chosen so that the arithmetic is not trivial. For the first
  // elements 1 and 10 the usual formula gives (1 - 1) * 0.5 + (10 + 2) * 0.25 = 3, then 3 / 0.75 +
  // 3 = 7.
  const ir::Tensor sum = net.QAdd("sum", a, b, 0.5F, 1, 0.25F, -2, 0.75F, 3);
  // Reading x makes this node impossible to fold, so a live reader of sum remains in the graph
  // after the pass.
  const ir::Tensor out = net.QAdd("out", x, sum, 0.5F, 0, 0.5F, 0, 1.0F, 0);
  net.Output({out});
  return net;
}

TEST(ExecuteConstants, GraphWithoutFoldableNodeComesBackAsItWas) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor y = net.QAdd("y", x, x, 0.5F, 0, 0.5F, 0, 1.0F, 0);
  net.Output({y});
  // Both fields get non-default values first. The checks below then show that the result starts
  // with empty parameters and a zero counter, even when no node folds.
  net.graph().quantization_params["x"] = {{0.5F, 0}};
  net.graph().name_counter = 4;
  const ir::InternalGraph folded = OnlyGraph(ExecuteConstants(net.Module()));
  EXPECT_EQ(test::Bytes(folded.operators), test::Bytes(net.graph().operators));
  EXPECT_THAT(folded.quantization_params, IsEmpty());
  EXPECT_EQ(folded.name_counter, 0);
}

TEST(ExecuteConstants, AdditionOfConstantsBecomesAnInt8Constant) {
  Int8Net net = SumOfConstants();
  // The expectation comes from running the unfolded graph through the interpreter, so the test
  // holds no hand-computed rounding.
  const std::vector<std::int8_t> expected = Evaluated(net.graph(), "sum");
  const ir::InternalGraph folded = OnlyGraph(ExecuteConstants(net.Module()));
  // a, b and the six parameters of sum were read only by sum.
  EXPECT_THAT(Ids(folded), ElementsAre("x", "sum", "out_ls", "out_lz", "out_rs", "out_rz", "out_os",
                                       "out_oz", "out", "GraphOutputs"));
  const auto* sum = Find<ir::Int8VecConstant>(folded, "sum");
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->values, expected);
  // The constant takes over the id, type and shape of the addition it replaces, which is why the
  // operand of out still resolves without being rewritten.
  EXPECT_EQ(test::Bytes(sum->output), test::Bytes(test::MakeTensor("sum", kShape)));
}

TEST(ExecuteConstants, ChainOfTwoFoldsOneLinkPerSweep) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a = net.I8("a", kShape, {1, 2, 3, 4, 5, 6, 7, 8});
  const ir::Tensor first = net.QAdd("first", a, a, 0.5F, 0, 0.5F, 0, 0.5F, 0);
  // In the first sweep one operand of this node is still an addition, so it cannot fold yet. Once
  // first has become a constant, both operands are constants and the second sweep folds it.
  const ir::Tensor second = net.QAdd("second", first, a, 0.5F, 0, 0.5F, 0, 0.5F, 0);
  const ir::Tensor out = net.QAdd("out", x, second, 0.5F, 0, 0.5F, 0, 1.0F, 0);
  net.Output({out});
  const ir::InternalGraph folded = OnlyGraph(ExecuteConstants(net.Module()));
  ASSERT_NE(Find<ir::Int8VecConstant>(folded, "second"), nullptr);
  EXPECT_EQ(Find<ir::Int8VecConstant>(folded, "second")->values, Evaluated(net.graph(), "second"));
  // a is read twice by first and once by second: it loses one use in each of the two folding
  // sweeps and keeps one; first goes with its only use.
  EXPECT_NE(Find<ir::Int8VecConstant>(folded, "a"), nullptr);
  // The id is looked up as both kinds: first must survive neither as an addition nor as the
  // constant it was between the two sweeps.
  EXPECT_EQ(Find<ir::QuantizedAdd>(folded, "first"), nullptr);
  EXPECT_EQ(Find<ir::Int8VecConstant>(folded, "first"), nullptr);
}

TEST(ExecuteConstants, ConstantAlsoReadByALiveNodeStays) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a = net.I8("a", kShape, {1, 2, 3, 4, 5, 6, 7, 8});
  const ir::Tensor folded_sum = net.QAdd("c", a, a, 0.5F, 0, 0.5F, 0, 0.5F, 0);
  const ir::Tensor live = net.QAdd("live", x, a, 0.5F, 0, 0.5F, 0, 0.5F, 0);
  net.Output({folded_sum, live});
  const ir::InternalGraph folded = OnlyGraph(ExecuteConstants(net.Module()));
  // Folding c ends its two reads of a, but live cannot fold because of x and still reads a;
  // removing the constant would leave live with an undefined operand.
  EXPECT_NE(Find<ir::Int8VecConstant>(folded, "a"), nullptr);
  EXPECT_NE(Find<ir::Int8VecConstant>(folded, "c"), nullptr);
  EXPECT_NE(Find<ir::QuantizedAdd>(folded, "live"), nullptr);
}

TEST(ExecuteConstants, ConstantWithTwoReadersFoldedInOneSweepKeepsOneUse) {
  Int8Net net;
  net.Input("x", kShape);
  const ir::Tensor a = net.I8("a", kShape, {1, 2, 3, 4, 5, 6, 7, 8});
  const ir::Tensor p = net.QAdd("p", a, a, 0.5F, 0, 0.5F, 0, 0.5F, 0);
  const ir::Tensor q = net.QAdd("q", a, a, 0.5F, 0, 0.5F, 0, 0.25F, 0);
  net.Output({p, q});
  const ir::InternalGraph folded = OnlyGraph(ExecuteConstants(net.Module()));
  // After the sweep p and q are constants themselves and nothing in the graph reads a any more,
  // yet it is still there. Removal follows the use count kept by the pass, not a fresh search for
  // readers.
  EXPECT_NE(Find<ir::Int8VecConstant>(folded, "a"), nullptr);
  EXPECT_NE(Find<ir::Int8VecConstant>(folded, "p"), nullptr);
  EXPECT_NE(Find<ir::Int8VecConstant>(folded, "q"), nullptr);
}

TEST(ExecuteConstants, UInt8ResultIsNotSupported) {
  Int8Net uint8_net;
  uint8_net.Input("x", kShape);
  // The values sit in the int8 constant kind while the tensor is declared UInt8. The clip has only
  // constant operands, so the pass tries to fold it and fails when the UInt8 result has to be
  // wrapped.
  const ir::Int8VecConstant bytes{{1, 2, 3, 4, 5, 6, 7, 8},
                                  test::MakeTensor("bytes", kShape, ir::DataType::UInt8)};
  uint8_net.Push(bytes);
  const ir::Tensor clipped = uint8_net.Clip("clipped", bytes.output, 2.0F, 6.0F);
  uint8_net.Output({clipped});
  // A try block is used in place of EXPECT_THROW because the message is compared too; ADD_FAILURE
  // is reached only if the pass returns normally.
  try {
    ExecuteConstants(uint8_net.Module());
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Not supported constant type");
  }
}

TEST(ExecuteConstants, OutputsProducedByConstantsKeepTheOutputNode) {
  Int8Net net;
  net.Input("x", kShape);
  const ir::Tensor a = net.I8("a", kShape, {1, 2, 3, 4, 5, 6, 7, 8});
  net.Output({a});
  const ir::InternalGraph folded = OnlyGraph(ExecuteConstants(net.Module()));
  // The output node reads nothing but a constant, so by its operands alone it would qualify for
  // folding. It has to be exempt, or the graph would lose its outputs.
  EXPECT_EQ(test::Bytes(folded.operators), test::Bytes(net.graph().operators));
}

// A node kind the quantized interpreter cannot evaluate (a float addition) stays, instead of
// ending the process in the binder.
TEST(ExecuteConstants, NodeWithoutQuantizedOperatorStaysUnfolded) {
  test::GraphBuilder b;
  b.Var("x");
  const ir::Tensor c1 = b.IntConst("c1", {1, 2});
  const ir::Tensor c2 = b.IntConst("c2", {3, 4});
  // Both operands are constants, so the operand test alone would let this node fold; what keeps it
  // is its kind.
  const ir::Tensor sum = b.Add("sum", c1, c2);
  b.Output({sum});
  const ir::InternalGraph folded = OnlyGraph(ExecuteConstants(b.Module()));
  EXPECT_EQ(test::Bytes(folded.operators), test::Bytes(b.graph().operators));
}

TEST(WrapAsConstant, CopiesTheElementsOfInt8AndInt32Tensors) {
  const std::int8_t bytes[] = {-1, 2, -3, 4};
  // The element count comes from the shape, as the raw pointer carries no length: 1 * 1 * 2 * 2 =
  // 4 elements are read.
  const ir::Tensor t8 = test::MakeTensor("t8", {1, 1, 2, 2});
  const ir::InternalNodeVariant c8 = WrapAsConstant(bytes, t8);
  ASSERT_TRUE(c8.is<ir::Int8VecConstant>());
  EXPECT_THAT(c8.get<ir::Int8VecConstant>()->values, ElementsAre(-1, 2, -3, 4));
  EXPECT_EQ(test::Bytes(c8.get<ir::Int8VecConstant>()->output), test::Bytes(t8));

  // 100000 does not fit in eight or sixteen bits, so a copy with too narrow an element type would
  // show up here.
  const std::int32_t words[] = {100000, -7};
  const ir::Tensor t32 = test::MakeTensor("t32", {2}, ir::DataType::Int32);
  const ir::InternalNodeVariant c32 = WrapAsConstant(words, t32);
  ASSERT_TRUE(c32.is<ir::Int32VecConstant>());
  EXPECT_THAT(c32.get<ir::Int32VecConstant>()->values, ElementsAre(100000, -7));

  // The declared tensor type alone decides the refusal; the same int32 buffer is passed for each
  // of the three types.
  for (const ir::DataType type :
       {ir::DataType::UInt8, ir::DataType::Float32, ir::DataType::BrainFloat16}) {
    EXPECT_THROW(WrapAsConstant(words, test::MakeTensor("t", {1}, type)), std::logic_error);
  }
}

TEST(OpIsConstant, TrueForTheThreeConstantKinds) {
  // Default-constructed nodes are enough, since the answer depends on the node kind and not on
  // values or shapes.
  EXPECT_TRUE(OpIsConstant(ir::InternalNodeVariant(ir::FloatVecConstant{})));
  EXPECT_TRUE(OpIsConstant(ir::InternalNodeVariant(ir::Int32VecConstant{})));
  EXPECT_TRUE(OpIsConstant(ir::InternalNodeVariant(ir::Int8VecConstant{})));
  EXPECT_FALSE(OpIsConstant(ir::InternalNodeVariant(ir::Var{})));
  EXPECT_FALSE(OpIsConstant(ir::InternalNodeVariant(ir::QuantizedAdd{})));
}

// Random networks whose weights come out of constant sub-graphs (requantised constant weights
// and a constant addition) give the same outputs bit for bit after folding.
class FoldingKeepsResults : public ::testing::TestWithParam<unsigned> {};

TEST_P(FoldingKeepsResults, OnRandomNetworks) {
  Int8Net net(GetParam());
  const ir::Tensor x = net.Input("x", {1, 4, 6, 6});
  const ir::Tensor raw = net.RandomI8("raw_w", {8, 4, 3, 3});
  // The input is a constant and so are its parameters, so the weight folds. Going from scale 0.5
  // to 1.0 halves the values: a raw 10 stands for 5.0 and becomes 5.
  const ir::Tensor w = net.Requantize("w", raw, {0.5F}, 0, 1.0F, 0, ir::DataType::Int8);
  ir::QuantizedConv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = 8;
  conv.input = x;
  conv.weight = w;
  conv.input_scale = net.F32("c_is", {0.05F});
  conv.input_zero_point = net.I32("c_iz", {net.Uniform(-5, 5)});
  conv.weight_scale = net.F32("c_ws", {0.01F});
  conv.weight_zero_point = net.I32("c_wz", {0});
  // The shape is worked out by hand and must agree with the attributes: 6 + 1 + 1 - 3 + 1 = 6 in
  // height and width, and eight channels from the first extent of the weight.
  conv.output = test::MakeTensor("conv", {1, 8, 6, 6}, ir::DataType::Int32);
  net.Push(conv);
  const ir::Tensor act = net.Requantize("act", conv.output, {0.0005F}, 0, 0.1F, net.Uniform(-4, 4),
                                        ir::DataType::Int8);
  const ir::Tensor k1 = net.RandomI8("k1", {1, 8, 6, 6});
  const ir::Tensor k2 = net.RandomI8("k2", {1, 8, 6, 6});
  const ir::Tensor ks = net.QAdd("ks", k1, k2, 0.1F, 1, 0.2F, -1, 0.25F, 2);
  const ir::Tensor out = net.QAdd("out", act, ks, 0.1F, 0, 0.25F, 2, 0.3F, 1);
  // act is an output as well, so a difference in the convolution branch shows directly and not
  // just through the final addition.
  net.Output({out, act});

  const ir::InternalGraph folded = OnlyGraph(ExecuteConstants(net.Module()));
  // Without these two checks the comparison below would also pass if nothing had been folded.
  ASSERT_NE(Find<ir::Int8VecConstant>(folded, "w"), nullptr);
  ASSERT_NE(Find<ir::Int8VecConstant>(folded, "ks"), nullptr);
  // 4 * 6 * 6 = 144 values fill x, and both graphs are run on the same vector.
  const std::vector<std::int8_t> input = net.Random(4 * 6 * 6);
  EXPECT_EQ(test::RunQuantized(folded, {input}), test::RunQuantized(net.graph(), {input}));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FoldingKeepsResults, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace nyra::compile
