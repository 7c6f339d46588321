// The matrix-path passes of the bf16 road: shape standardisation and the rewrites of the
// matrix-multiply activation merge.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/check_failure.h"
#include "support/float_graph_builder.h"
#include "support/graph_builder.h"
#include "virtual/bf16/brain_float_graph_passes.h"

namespace nyra::compile {
namespace {

using ir::ActApproxBf16Type;
using ir::ActInternalResidualOp;
using ir::DataType;
using test::Bytes;
using test::Find;
using test::FloatGraph;
using test::FT;
using test::Ids;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr DataType kF32 = DataType::Float32;
constexpr DataType kBf16 = DataType::BrainFloat16;

// The INFO and WARNING records logged while it is alive.
struct LogCapture : google::LogSink {
  // One entry per record, in logging order, so a test can match the whole list and an unexpected
  // extra record fails it too.
  std::vector<std::string> messages;
  // The default initialiser runs before the constructor body, so this holds the level from before
  // the capture changed it.
  int saved_level = FLAGS_minloglevel;
  // glog drops records below FLAGS_minloglevel before they reach a sink. Without setting the level
  // here, a run started with a higher threshold would leave messages empty and fail the log
  // expectations.
  LogCapture() {
    FLAGS_minloglevel = google::GLOG_INFO;
    google::AddLogSink(this);
  }
  // glog holds the sink by raw pointer, so it has to leave the list before this object dies. The
  // level is global to the process and goes back afterwards, so that one test's capture does not
  // change what later tests log.
  ~LogCapture() override {
    google::RemoveLogSink(this);
    FLAGS_minloglevel = saved_level;
  }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, std::size_t length) override {
    // The length marks the end of the text and leaves out the trailing newline, which is why the
    // tests can compare whole messages exactly.
    messages.emplace_back(message, length);
  }
};

// The defaults give a bf16 activation matrix of 4 rows by 8 columns. Tests that need a product
// output pass kF32 instead.
ir::Tensor M(const std::string& id, DataType type = kBf16,
             std::vector<std::int32_t> e = {1, 4, 8}) {
  return FT(id, std::move(e), ir::layout::NHW, type);
}

// The output is float32 and has the fixed shape {1, 4, 8}, whatever the operands are. Tests whose
// product has 8 rows therefore build ir::MatMul directly with their own output tensor.
ir::Tensor MatMulOf(FloatGraph& g, const std::string& id, const ir::Tensor& in,
                    const ir::Tensor& data) {
  return g.Add(ir::MatMul{in, data, M(id, kF32)});
}

// Builds a plain activation node with no residual. The output takes the input's shape but is bf16,
// so with a float32 product as input the node is a pure conversion, which is the form the folding
// tests start from.
ir::ActInternal Internal(const ir::Tensor& in, const std::string& id) {
  ir::ActInternal act;
  act.input = in;
  act.output = M(id, kBf16, in.shape.shape);
  return act;
}

// Extends Internal with a second operand. has_residual and residual_before_act are set together
// with the tensor, because the expected nodes are compared byte for byte and a missed flag would
// show as a difference.
ir::ActInternal Residual(const ir::Tensor& in, const ir::Tensor& residual, const std::string& id,
                         ActInternalResidualOp op = ActInternalResidualOp::ResidualAdd) {
  ir::ActInternal act = Internal(in, id);
  act.residual = residual;
  act.has_residual = true;
  act.residual_op = op;
  act.residual_before_act = true;
  return act;
}

// The graph as built and with its nodes in reverse order.
std::vector<ir::InternalGraph> BothOrders(const ir::InternalGraph& graph) {
  // Running a rewrite on both orders shows that its result follows from ids and edges and not from
  // where a node happens to stand in the operator list.
  ir::InternalGraph reversed = graph;
  std::reverse(reversed.operators.begin(), reversed.operators.end());
  return {graph, reversed};
}

// ---- PassStandariseMatMulShapes ----

TEST(PassStandariseMatMulShapes, ShapesOfEveryNode) {
  // Two rules are exercised. A batch of one-row matrices becomes one matrix, so rows goes from {4,
  // 1, 64} to {1, 4, 64}, while one and mats keep their shapes. A one-row HW constant becomes a
  // vector, so k goes from {1, 768} to {768}. The variable h has the same shape as k but is not a
  // constant and stays.
  FloatGraph g;
  const ir::Tensor rows = g.Var("rows", {4, 1, 64}, ir::layout::NHW);
  const ir::Tensor one = g.Var("one", {1, 1, 64}, ir::layout::NHW);
  const ir::Tensor mats = g.Var("mats", {4, 2, 64}, ir::layout::NHW);
  const ir::Tensor k = g.Const("k", {1, 768}, ir::layout::HW);
  const ir::Tensor big = g.Const("big", {3, 768}, ir::layout::HW);
  const ir::Tensor h = g.Var("h", {1, 768}, ir::layout::HW);
  const ir::Tensor s = g.Sum("s", h, k);
  const ir::Tensor m = g.Add(ir::MatMul{h, big, FT("m", {1, 768}, ir::layout::HW)});
  const ir::Tensor scale = g.Const("scale", {1, 768}, ir::layout::HW);
  const ir::Tensor zp = g.Const("zp", {1, 768}, ir::layout::HW);
  const ir::Tensor ct = g.Add(ir::ConvertType{m, scale, zp, FT("ct", {1, 768}, ir::layout::HW)});
  g.Output({rows, one, mats, s, ct});
  const ir::InternalModule mod = g.Module();
  for (const ir::InternalGraph& order : BothOrders(g.graph)) {
    ir::InternalModule input;
    input.AddFunction("main") = order;
    const ir::InternalModule out = PassStandariseMatMulShapes(input);
    const ir::InternalGraph& graph = out.functions.at("main");
    // Id order, the OutputNode where "GraphOutputs" sorts.
    EXPECT_THAT(Ids(graph), ElementsAre(kGraphOutputsId, "big", "ct", "h", "k", "m", "mats", "one",
                                        "rows", "s", "scale", "zp"));
    EXPECT_EQ(graph.name_counter, 0);
    // front() is the OutputNode because upper case sorts before the lower case ids used here. Its
    // outputs keep the order given to g.Output, so at(0) is rows and at(2) is mats.
    const auto& outputs = graph.operators.front().get<ir::OutputNode>()->outputs;
    EXPECT_EQ(Bytes(outputs.at(0).shape), Bytes(ir::Shape({1, 4, 64}, ir::layout::NHW)));
    EXPECT_EQ(Bytes(outputs.at(1).shape), Bytes(one.shape));
    EXPECT_EQ(Bytes(outputs.at(2).shape), Bytes(mats.shape));
    const ir::Shape vector({768}, ir::layout::W);
    EXPECT_EQ(Bytes(Find<ir::FloatVecConstant>(graph, "k")->output.shape), Bytes(vector));
    // Each reader holds its own copy of the operand tensor, so reshaping a constant also means
    // reshaping that copy in the addition. The next check shows that the other operand of the same
    // node is left alone.
    EXPECT_EQ(Bytes(Find<ir::AddOp>(graph, "s")->rhs.shape), Bytes(vector));
    // Matrices that no constant produces, and real matrices, stay.
    EXPECT_EQ(Bytes(Find<ir::AddOp>(graph, "s")->lhs.shape), Bytes(h.shape));
    EXPECT_EQ(Bytes(Find<ir::MatMul>(graph, "m")->output.shape), Bytes(m.shape));
    EXPECT_EQ(Bytes(Find<ir::FloatVecConstant>(graph, "big")->output.shape), Bytes(big.shape));
    // The ConvertType keeps its scale's old shape; the constant itself is a vector.
    EXPECT_EQ(Bytes(Find<ir::ConvertType>(graph, "ct")->scale.shape), Bytes(scale.shape));
    EXPECT_EQ(Bytes(Find<ir::FloatVecConstant>(graph, "scale")->output.shape), Bytes(vector));
  }
  EXPECT_EQ(Bytes(mod.functions.at("main")), Bytes(g.graph));
}

// A layer with one output column (a regression head): its weights are a one-row matrix the
// product reads as its data, and stay one; its one-row bias still becomes a vector.
TEST(PassStandariseMatMulShapes, OneRowWeightsOfAProductStayAMatrix) {
  // w and b are both one-row constants, and their reader decides the outcome: as the data of a
  // MatMul {1, 300} stays, as the bias of a BiasAdd {1, 1} becomes {1}. Both the constant and the
  // reader's copy are checked, since the two have to agree.
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {33, 300}, ir::layout::HW);
  const ir::Tensor w = g.Const("w", {1, 300}, ir::layout::HW);
  const ir::Tensor m = g.Add(ir::MatMul{x, w, FT("m", {33, 1}, ir::layout::HW)});
  const ir::Tensor b = g.Const("b", {1, 1}, ir::layout::HW);
  g.Output({g.Add(ir::BiasAdd{m, b, FT("y", {33, 1}, ir::layout::HW)})});
  const ir::InternalGraph out = PassStandariseMatMulShapes(g.Module()).functions.at("main");
  EXPECT_EQ(Bytes(Find<ir::FloatVecConstant>(out, "w")->output.shape), Bytes(w.shape));
  EXPECT_EQ(Bytes(Find<ir::MatMul>(out, "m")->data.shape), Bytes(w.shape));
  const ir::Shape vector({1}, ir::layout::W);
  EXPECT_EQ(Bytes(Find<ir::FloatVecConstant>(out, "b")->output.shape), Bytes(vector));
  EXPECT_EQ(Bytes(Find<ir::BiasAdd>(out, "y")->bias.shape), Bytes(vector));
}

TEST(PassStandariseMatMulShapes, GraphWithoutMatrixShapesKeepsItsShapes) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x");
  g.Output({g.Unary<ir::ReLU>("a", x)});
  ir::InternalModule mod = g.Module();
  // The parameters and the counter are given non-default values so the test can see that the pass
  // does not carry them over: the result has no parameters and a counter of 0.
  mod.functions.at("main").quantization_params["a"] = {{0.5f, 1}};
  mod.functions.at("main").name_counter = 7;
  const ir::InternalModule result = PassStandariseMatMulShapes(mod);
  const ir::InternalGraph& out = result.functions.at("main");
  EXPECT_THAT(Ids(out), ElementsAre(kGraphOutputsId, "a", "x"));
  // Index 1 is node "a" in both graphs, by id order in the result and by insertion order in the
  // source, where it follows x.
  EXPECT_EQ(Bytes(out.operators[1]), Bytes(g.graph.operators[1]));
  EXPECT_TRUE(out.quantization_params.empty());
  EXPECT_EQ(out.name_counter, 0);
}

TEST(PassStandariseMatMulShapes, RankNotFittingTheLayoutThrows) {
  FloatGraph g;
  ir::Var bad{M("bad", kF32)};
  // The shape is first built with a layout that fits its two dimensions, and then the layout field
  // alone is replaced. That leaves rank 2 under a layout of three dimensions, the two numbers in
  // the expected message.
  bad.output.shape = ir::Shape({4, 64}, ir::layout::HW);
  bad.output.shape.layout = ir::layout::NHW;
  g.Add(bad);
  g.Output({bad.output});
  try {
    PassStandariseMatMulShapes(g.Module());
    // Reached when nothing is thrown; without it a pass that accepts the bad shape would let this
    // test succeed.
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unpack size incorrect for rank 2. Provided 3");
  }
}

// ---- Rewrite 1: lowering ----

TEST(MatMulActLowering, AdditionsBiasAdditionsAndCasts) {
  // One chain covers each lowered form: a bias addition, sums with the product on the right and on
  // the left, a sum with a constant on the left, and casts. A cast that reads a graph input or
  // gives a graph output stays a Cast, while conv, between two inner nodes, becomes an
  // ActInternal.
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, kF32);
  const ir::Tensor xb = g.Cast("xb", x, kBf16);  // reads a graph input: stays
  const ir::Tensor w = g.Const("w", {1, 8, 8}, ir::layout::NHW, {}, kBf16);
  const ir::Tensor m = MatMulOf(g, "m", xb, w);
  const ir::Tensor k = g.Const("k", {8}, ir::layout::W, {}, kF32);
  const ir::Tensor b = g.BiasAdd("b", m, k);
  const ir::Tensor m2 = MatMulOf(g, "m2", b, g.Const("w2", {1, 8, 8}, ir::layout::NHW, {}, kBf16));
  const ir::Tensor a1 = g.Sum("a1", b, m2);  // product as rhs
  const ir::Tensor m3 = MatMulOf(g, "m3", a1, g.Const("w3", {1, 8, 8}, ir::layout::NHW, {}, kBf16));
  const ir::Tensor a2 = g.Sum("a2", m3, a1);  // product as lhs
  const ir::Tensor c = g.Const("c", {1, 4, 8}, ir::layout::NHW, {}, kBf16);
  const ir::Tensor a3 = g.Sum("a3", c, a2);  // constant as lhs
  const ir::Tensor conv = g.Cast("conv", a3, kF32);
  const ir::Tensor r = g.Unary<ir::ReLU>("r", conv);
  const ir::Tensor out = g.Cast("out", r, kBf16);  // a graph output: stays
  // Nothing reads this node and it is not an output, so it is missing from the expected ids:
  // lowering keeps what the outputs reach.
  g.Unary<ir::ReLU>("unread", x);
  g.Output({out});
  for (const ir::InternalGraph& order : BothOrders(g.graph)) {
    const ir::InternalGraph lowered = mm_act::LowerToActInternal(order);
    // The result is in operand-first order, not id order. The operands are those of the lowered
    // nodes: a3 was written as c + a2, but a2 has become its input, so c comes after a2.
    EXPECT_THAT(Ids(lowered),
                ElementsAre("x", "xb", "w", "m", "k", "b", "w2", "m2", "a1", "w3", "m3", "a2", "c",
                            "a3", "conv", "r", "out", kGraphOutputsId));
    EXPECT_NE(Find<ir::Cast>(lowered, "xb"), nullptr);
    EXPECT_NE(Find<ir::Cast>(lowered, "out"), nullptr);
    // Both constants end up as residuals, which are read as bf16. k started as float32 and is
    // converted in place, with no cast node added; c was bf16 already.
    EXPECT_EQ(Find<ir::FloatVecConstant>(lowered, "k")->output.type, kBf16);
    EXPECT_EQ(Find<ir::FloatVecConstant>(lowered, "c")->output.type, kBf16);

    // The product becomes the input and the bias the residual. The residual's type is set by hand
    // because the variable k still describes the float32 tensor from before lowering.
    ir::ActInternal bias = Residual(m, k, "b");
    bias.residual.type = kBf16;
    bias.output = b;
    bias.broadcast_type = 4;
    EXPECT_EQ(Bytes(*Find<ir::ActInternal>(lowered, "b")), Bytes(bias));
    // For b + m2 the operands trade places so that the product is the input, whichever side of the
    // sum it was on. In a2 the product m3 is already on the left and nothing moves.
    ir::ActInternal add1 = Residual(m2, b, "a1");
    add1.output = a1;
    EXPECT_EQ(Bytes(*Find<ir::ActInternal>(lowered, "a1")), Bytes(add1));
    ir::ActInternal add2 = Residual(m3, a1, "a2");
    add2.output = a2;
    EXPECT_EQ(Bytes(*Find<ir::ActInternal>(lowered, "a2")), Bytes(add2));
    // There is no product here; the constant goes to the residual and the computed tensor a2 to
    // the input.
    ir::ActInternal add3 = Residual(a2, c, "a3");
    add3.output = a3;
    EXPECT_EQ(Bytes(*Find<ir::ActInternal>(lowered, "a3")), Bytes(add3));
    ir::ActInternal conversion = Internal(a3, "conv");
    // Internal gives a bf16 output, but lowering keeps the output tensor of the cast it replaces,
    // so the original one is put back before comparing.
    conversion.output = conv;
    EXPECT_EQ(Bytes(*Find<ir::ActInternal>(lowered, "conv")), Bytes(conversion));
  }
}

TEST(MatMulActLowering, BiasNotAlongWThrows) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor m = MatMulOf(g, "m", x, g.Const("w", {1, 8, 8}, ir::layout::NHW, {}, kBf16));
  // The bias layout is x where the check asks for W. Its failure arrives as a std::runtime_error,
  // so this test catches it, unlike the checks in the death test that follows.
  g.Output({g.BiasAdd("b", m, g.Const("k", {8}, ir::layout::x))});
  try {
    PassMergeMatMulAct(g.Module());
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(
        error.what(),
        "Check failed: n.bias.shape.layout == ir::layout::W Bias layout is expected to be W");
  }
}

TEST(MatMulActLoweringDeathTest, SharedConstantAndConvolutionLayout) {
  FloatGraph shared;
  const ir::Tensor x = shared.Var("x", {1, 4, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor w = shared.Const("w", {1, 8, 8}, ir::layout::NHW, {}, kBf16);
  // Each product reads the same constant w as its weights; a second reader of a constant is enough
  // to stop lowering.
  shared.Output({MatMulOf(shared, "m1", x, w), MatMulOf(shared, "m2", x, w)});
  EXPECT_CHECK_FAILURE(mm_act::LowerToActInternal(shared.graph), "Found shared constant");
  FloatGraph conv;
  // Var without a shape gives a convolution layout, which the matrix path refuses, naming the
  // operator.
  conv.Output({conv.Var("x")});
  EXPECT_CHECK_FAILURE(mm_act::LowerToActInternal(conv.graph),
                       "Called with Conv layout for operator x");
}

// ---- Rewrite 2: conversion folding ----

TEST(MatMulActFoldConversions, ResidualConversionFirst) {
  struct Case {
    const char* name;
    bool input_conversion;  // the input also comes from a conversion
    bool second_reader;     // the residual's conversion is read twice
  };
  for (const Case& c : {Case{"Residual", false, false}, Case{"Both", true, false},
                        Case{"SharedConversion", false, true}}) {
    SCOPED_TRACE(c.name);
    // The starting graph is t = in + conv1, where conv1 only turns the float32 product m1 into
    // bf16. Folding lets t read m1 directly.
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, kBf16);
    const ir::Tensor m1 =
        MatMulOf(g, "m1", x, g.Const("w1", {1, 8, 8}, ir::layout::NHW, {}, kBf16));
    const ir::Tensor conv1 = g.Add(Internal(m1, "conv1"));
    ir::Tensor in = x;
    if (c.input_conversion) {
      // With conversions on both operands the residual's is taken first, and conv2 remains as an
      // ordinary node that t now reads as its residual.
      const ir::Tensor m2 =
          MatMulOf(g, "m2", x, g.Const("w2", {1, 8, 8}, ir::layout::NHW, {}, kBf16));
      in = g.Add(Internal(m2, "conv2"));
    }
    const ir::Tensor target = g.Add(Residual(in, conv1, "t"));
    std::vector<ir::Tensor> outputs{target};
    // As a graph output conv1 has a second reader. Its bf16 value is still needed there, so it
    // stays and t keeps its operands as they were.
    if (c.second_reader) outputs.push_back(conv1);
    g.Output(outputs);
    for (const ir::InternalGraph& order : BothOrders(g.graph)) {
      const ir::InternalGraph out = mm_act::FoldConversions(order);
      const auto* t = Find<ir::ActInternal>(out, "t");
      if (c.second_reader) {
        EXPECT_EQ(t->input.id, "x");
        EXPECT_EQ(t->residual.id, "conv1");
        continue;
      }
      EXPECT_EQ(Find<ir::ActInternal>(out, "conv1"), nullptr);
      // The float32 product can be read through the input, so folding the residual's conversion
      // also swaps the operands: m1 becomes the input and the former input the residual. An
      // addition gives the same result either way.
      EXPECT_EQ(Bytes(t->input), Bytes(m1));
      EXPECT_EQ(Bytes(t->residual), Bytes(in));
      EXPECT_EQ(Find<ir::ActInternal>(out, "conv2") != nullptr, c.input_conversion);
    }
  }
}

TEST(MatMulActFoldConversions, InputConversion) {
  FloatGraph g;
  const ir::Tensor y = g.Var("y", {1, 4, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor m = MatMulOf(g, "m", y, g.Const("w", {1, 8, 8}, ir::layout::NHW, {}, kBf16));
  const ir::Tensor conv = g.Add(Internal(m, "conv"));
  // The residual y is a plain variable with nothing to fold, so the conversion on the input is
  // folded instead. The operands need no swap: the input changes from conv to m and y stays the
  // residual.
  ir::ActInternal target = Residual(conv, y, "t");
  g.Output({g.Add(target)});
  for (const ir::InternalGraph& order : BothOrders(g.graph)) {
    const ir::InternalGraph out = mm_act::FoldConversions(order);
    EXPECT_THAT(Ids(out), ElementsAre("y", "w", "m", "t", kGraphOutputsId));
    EXPECT_EQ(Find<ir::ActInternal>(out, "t")->input.id, "m");
    EXPECT_EQ(Find<ir::ActInternal>(out, "t")->residual.id, "y");
  }
}

// ---- Rewrite 3: activation absorption ----

TEST(MatMulActAbsorbActivations, AbsorbableActivations) {
  struct Case {
    const char* name;
    ir::InternalNodeVariant activation;  // reads "a", writes "act"
    bool absorbed;
    ActApproxBf16Type approx;
  };
  // The tensors are shared by every case, so each activation node can be built once in the table
  // and added to a fresh graph whose ActInternal writes "a".
  const ir::Tensor a = M("a");
  const ir::Tensor act = M("act");
  const Case cases[] = {
      {"ReLU", ir::InternalNodeVariant(ir::ReLU{a, act}), true, ActApproxBf16Type::ReLU},
      {"SiLU", ir::InternalNodeVariant(ir::SiLUFp{a, act}), true, ActApproxBf16Type::SiLU},
      {"HSwish", ir::InternalNodeVariant(ir::HSwishFp{a, act}), true, ActApproxBf16Type::HardSwish},
      {"GELU", ir::InternalNodeVariant(ir::GELU{a, act}), true, ActApproxBf16Type::GELU},
      {"Sigmoid", ir::InternalNodeVariant(ir::Sigmoid{a, act}), true, ActApproxBf16Type::Sigmoid},
      {"LeakyReLU", ir::InternalNodeVariant(ir::LeakyReLUFp{a, 0.1, act}), false,
       ActApproxBf16Type::None},
      {"HardTanh", ir::InternalNodeVariant(ir::HardTanh{a, 0.0f, 6.0f, act}), false,
       ActApproxBf16Type::None},
  };
  for (const Case& c : cases) {
    for (const bool residual : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (residual ? " with residual" : ""));
      FloatGraph g;
      const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, kBf16);
      const ir::Tensor y = g.Var("y", {1, 4, 8}, ir::layout::NHW, kBf16);
      ir::ActInternal node = residual ? Residual(x, y, "a") : Internal(x, "a");
      // Set to true even when there is no residual. The merged node must then hold false in that
      // case, which a plain copy of the field would not give.
      node.residual_before_act = true;
      g.Add(node);
      g.Add(c.activation);
      g.Output({act});
      for (const ir::InternalGraph& order : BothOrders(g.graph)) {
        const ir::InternalGraph out = mm_act::AbsorbActivations(order);
        if (!c.absorbed) {
          EXPECT_NE(Find<ir::ActInternal>(out, "a"), nullptr);
          continue;
        }
        // The merged node takes over the activation's output tensor and with it the id "act", so
        // readers of the activation need no change and "a" disappears.
        EXPECT_EQ(Find<ir::ActInternal>(out, "a"), nullptr);
        const auto* merged = Find<ir::ActInternal>(out, "act");
        ASSERT_NE(merged, nullptr);
        EXPECT_EQ(merged->approx_op, c.approx);
        EXPECT_EQ(merged->residual_before_act, residual);
        EXPECT_EQ(Bytes(merged->output), Bytes(act));
      }
    }
  }
}

TEST(MatMulActAbsorbActivations, OnlyASingleReaderWithoutOperationIsAbsorbed) {
  struct Case {
    const char* name;
    bool also_output;
    bool operation;
    bool chain;  // a GELU after the ReLU
    std::vector<std::string> ids;
  };
  // The first case needs the value before the activation as an output, and the second already
  // carries an Exp, so both keep all their nodes. In the chain the ReLU goes into a, giving a node
  // called act; that node now has an activation, so the GELU stays separate.
  const Case cases[] = {
      {"AlsoGraphOutput", true, false, false, {"x", "a", "act", kGraphOutputsId}},
      {"WithOperation", false, true, false, {"x", "a", "act", kGraphOutputsId}},
      {"Chain", false, false, true, {"x", "act", "g", kGraphOutputsId}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, kBf16);
    ir::ActInternal node = Internal(x, "a");
    if (c.operation) node.op = ir::ActInternalOp::Exp;
    g.Add(node);
    const ir::Tensor act = g.Unary<ir::ReLU>("act", node.output);
    std::vector<ir::Tensor> outputs{c.chain ? g.Unary<ir::GELU>("g", act) : act};
    if (c.also_output) outputs.push_back(node.output);
    g.Output(outputs);
    for (const ir::InternalGraph& order : BothOrders(g.graph)) {
      EXPECT_EQ(Ids(mm_act::AbsorbActivations(order)), c.ids);
    }
  }
}

// ---- Rewrite 4: operand placement ----

TEST(MatMulActPlaceOperands, IdOrderAndInputMemory) {
  FloatGraph g;
  const ir::Tensor x = g.Var("b", {1, 4, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor w = g.Const("a", {1, 8, 8}, ir::layout::NHW, {}, kBf16);
  const ir::Tensor m = MatMulOf(g, "C", x, w);
  ir::ActInternal from_acc = Internal(m, "e");
  // With a bf16 input type the pass works out the flag from where the input lies: false for a
  // product in the accumulator, true for x in data memory.
  from_acc.input.type = kBf16;                   // a bf16 view of the accumulator
  ir::ActInternal from_data = Internal(x, "d");  // its flag is overwritten: true
  const ir::Tensor m2 = MatMulOf(g, "D", x, g.Const("B", {1, 8, 8}, ir::layout::NHW, {}, kBf16));
  ir::ActInternal float_input = Internal(m2, "f");
  // This input is float32, and for it the flag is not worked out. Setting it to true beforehand,
  // although the input is a product, shows that the node comes through byte for byte.
  float_input.spare_flag = true;
  g.Add(from_acc);
  g.Add(from_data);
  g.Add(float_input);
  g.Output({from_acc.output, from_data.output, float_input.output});
  for (const ir::InternalGraph& order : BothOrders(g.graph)) {
    const ir::InternalGraph out = mm_act::PlaceOperands(order);
    // Plain character order puts B, C, D and then GraphOutputs before the lower case ids. The
    // result is therefore not in operand-first order: b is listed after C, which reads it.
    EXPECT_THAT(Ids(out), ElementsAre("B", "C", "D", kGraphOutputsId, "a", "b", "d", "e", "f"));
    EXPECT_FALSE(Find<ir::ActInternal>(out, "e")->spare_flag);
    EXPECT_TRUE(Find<ir::ActInternal>(out, "d")->spare_flag);
    EXPECT_EQ(Bytes(*Find<ir::ActInternal>(out, "f")), Bytes(float_input));
  }
}

TEST(MatMulActPlaceOperands, SwapTable) {
  struct Case {
    const char* name;
    ActInternalResidualOp op;
    // The input: x read from data memory (the node's own flag), or a matrix product read once.
    bool input_in_data;
    bool weight_residual;  // else a matrix product (A_MEM)
    bool residual_twice;
    bool swapped;
  };
  // Addition and multiplication may trade operands, and do so when the residual is an accumulator
  // value read once or lies in weight memory beside a product read once. Subtraction is never
  // swapped in the table, since a - b is not b - a, even though its two rows use placements that
  // swap for the other operations.
  const Case cases[] = {
      {"DataInputAccResidual", ActInternalResidualOp::ResidualAdd, true, false, false, true},
      {"AccResidualReadTwice", ActInternalResidualOp::ResidualAdd, true, false, true, false},
      {"SingleInputWeightResidual", ActInternalResidualOp::ResidualMul, false, true, false, true},
      {"SubDataInput", ActInternalResidualOp::ResidualSub, true, false, false, false},
      {"SubWeightResidual", ActInternalResidualOp::ResidualSub, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, kBf16);
    const ir::Tensor w = g.Const("w", {1, 8, 8}, ir::layout::NHW, {}, kBf16);
    std::vector<ir::Tensor> outputs;
    ir::Tensor in = x;
    if (!c.input_in_data) {
      in = MatMulOf(g, "p", x, w);
      in.type = kBf16;
    }
    ir::Tensor res;
    if (c.weight_residual) {
      res = g.Var("v", {1, 8, 8}, ir::layout::NHW, kBf16);
      // Reading v as the data operand of a product is what places it in weight memory. The product
      // is made a graph output so that it has a reader of its own.
      outputs.push_back(MatMulOf(g, "uses_v", x, res));  // v read as weights
    } else {
      res = MatMulOf(g, "q", x, g.Const("w2", {1, 8, 8}, ir::layout::NHW, {}, kBf16));
      res.type = kBf16;
      // Listing the residual as a graph output gives it the second reader that rules out the swap.
      if (c.residual_twice) outputs.push_back(res);
    }
    ir::ActInternal node = Residual(in, res, "t", c.op);
    node.spare_flag = c.input_in_data;
    outputs.push_back(g.Add(node));
    g.Output(outputs);
    for (const ir::InternalGraph& order : BothOrders(g.graph)) {
      const ir::InternalGraph placed = mm_act::PlaceOperands(order);
      const auto* t = Find<ir::ActInternal>(placed, "t");
      EXPECT_EQ(t->input.id, c.swapped ? res.id : in.id);
      EXPECT_EQ(t->residual.id, c.swapped ? in.id : res.id);
      EXPECT_EQ(t->spare_flag, c.input_in_data);  // left as it was
    }
  }
}

// ---- Rewrite 5: memory conflicts ----

TEST(MatMulActResolveMemoryConflicts, WorkedExampleOf120Nodes) {
  FloatGraph g;
  const ir::Tensor x = g.Var("X", {1, 8, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor a = g.Var("A", {1, 4, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor b = g.Var("B", {1, 8, 8}, ir::layout::NHW, kBf16);
  // m1 reads X as weights, which settles its place in weight memory. m2 then reads X as its input,
  // from data memory, and that is the one conflict.
  const ir::Tensor m1 = MatMulOf(g, "m1", a, x);
  const ir::Tensor m2 = g.Add(ir::MatMul{x, b, M("m2", kF32, {1, 8, 8})});
  ir::Tensor t = m2;
  // Five nodes so far, 114 ReLUs and the OutputNode make 120. Numbering from 1000 gives ids of
  // equal length, so they sort in the order in which they were added.
  for (int i = 0; i < 114; ++i) {
    t = g.Unary<ir::ReLU>("r" + std::to_string(1000 + i), t);
  }
  g.Output({m1, t});
  ASSERT_EQ(g.graph.operators.size(), 120u);
  LogCapture log;
  const ir::InternalGraph out = mm_act::ResolveMemoryConflicts(g.graph);
  EXPECT_THAT(log.messages, ElementsAre("We have 1 conflicts to resolve"));
  ASSERT_EQ(out.operators.size(), 121u);
  // The number in the id is the node count before the copies are added, here 120, so the copy
  // brings the graph to 121 nodes.
  const auto* fix = Find<ir::ActInternal>(out, "X_120_mem_fix");
  ASSERT_NE(fix, nullptr);
  ir::ActInternal expected = Internal(x, "X_120_mem_fix");
  expected.output = ir::Tensor{x.type, x.shape, "X_120_mem_fix"};
  EXPECT_EQ(Bytes(*fix), Bytes(expected));
  // The reader in conflict is redirected to the copy, while m1, whose reading fits the placement,
  // stays as it was.
  EXPECT_EQ(Find<ir::MatMul>(out, "m2")->input.id, "X_120_mem_fix");
  EXPECT_EQ(Bytes(*Find<ir::MatMul>(out, "m1")), Bytes(*Find<ir::MatMul>(g.graph, "m1")));
}

TEST(MatMulActResolveMemoryConflicts, FixNumbersAndOperands) {
  FloatGraph g;
  const ir::Tensor w = g.Const("w", {1, 8, 8}, ir::layout::NHW, {}, kBf16);
  const ir::Tensor x = g.Var("x", {1, 8, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor first = MatMulOf(g, "a", w, x);  // the first readers: w in D, x in W
  const ir::Tensor both = g.Add(ir::MatMul{first, first, M("b", kF32, {1, 8, 8})});
  const ir::Tensor same = g.Add(ir::MatMul{x, x, M("c", kF32, {1, 8, 8})});
  const ir::Tensor later = g.Add(ir::MatMul{x, w, M("d", kF32, {1, 8, 8})});
  ir::ActInternal res = Residual(g.Var("y", {1, 8, 8}, ir::layout::NHW, kBf16), later, "e");
  res.residual.type = kBf16;
  g.Add(res);
  g.Output({both, same, res.output});
  // With nine nodes the first copy is number 9. Seven copies, 9 to 15, answer five conflicts,
  // because b and c each read one tensor in both slots and have both readings replaced.
  ASSERT_EQ(g.graph.operators.size(), 9u);
  LogCapture log;
  const ir::InternalGraph out = mm_act::ResolveMemoryConflicts(g.graph);
  // b: its input (a, in W after its data reading); c: its input x; d: both operands; e: its
  // accumulator residual.
  EXPECT_THAT(log.messages, ElementsAre("We have 5 conflicts to resolve"));
  EXPECT_EQ(Bytes(*Find<ir::MatMul>(out, "a")), Bytes(*Find<ir::MatMul>(g.graph, "a")));
  // Numbers follow the consumers' ids and, within one, the operand order; every reading of a
  // conflicting id is fixed.
  const auto* b = Find<ir::MatMul>(out, "b");
  // The two slots get separate copies, although both read the same tensor. A single shared copy
  // would again be wanted in data and in weight memory at once.
  EXPECT_EQ(b->input.id, "a_9_mem_fix");
  EXPECT_EQ(b->data.id, "a_10_mem_fix");
  const auto* c = Find<ir::MatMul>(out, "c");
  EXPECT_EQ(c->input.id, "x_11_mem_fix");
  EXPECT_EQ(c->data.id, "x_12_mem_fix");
  const auto* d = Find<ir::MatMul>(out, "d");
  EXPECT_EQ(d->input.id, "x_13_mem_fix");
  EXPECT_EQ(d->data.id, "w_14_mem_fix");
  EXPECT_EQ(Find<ir::ActInternal>(out, "e")->residual.id, "d_15_mem_fix");
  EXPECT_EQ(Find<ir::ActInternal>(out, "e")->input.id, "y");
  // The copy of a weight-memory tensor reads it from weight memory, of a data-memory one from
  // data memory.
  EXPECT_FALSE(Find<ir::ActInternal>(out, "x_11_mem_fix")->spare_flag);
  EXPECT_TRUE(Find<ir::ActInternal>(out, "w_14_mem_fix")->spare_flag);
}

TEST(MatMulActResolveMemoryConflicts, SortedWhateverTheInputOrder) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor m = MatMulOf(g, "m", x, g.Const("w", {1, 8, 8}, ir::layout::NHW, {}, kBf16));
  const ir::Tensor sq = g.Add(ir::MatMul{m, m, M("sq", kF32, {1, 8, 8})});
  ir::ActInternal res = Residual(g.Var("y", {1, 8, 8}, ir::layout::NHW, kBf16), sq, "e");
  res.residual.type = kBf16;
  g.Add(res);
  g.Output({res.output});
  for (const ir::InternalGraph& order : BothOrders(g.graph)) {
    // The graph has seven nodes, so the numbers start at 7. They are handed out by consumer id, e
    // before sq, but the resulting list is operand-first, which is why m_8 and m_9 stand before
    // sq_7.
    const ir::InternalGraph out = mm_act::ResolveMemoryConflicts(order);
    // "e" sorts before "sq", so its fix takes the first number.
    EXPECT_THAT(Ids(out), ElementsAre("y", "x", "w", "m", "m_8_mem_fix", "m_9_mem_fix", "sq",
                                      "sq_7_mem_fix", "e", kGraphOutputsId));
  }
}

TEST(MatMulActResolveMemoryConflicts, NoConflictIsACopy) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor w = g.Const("w", {1, 8, 8}, ir::layout::NHW, {}, kBf16);
  g.Output({MatMulOf(g, "m", x, w)});
  g.graph.name_counter = 9;
  g.graph.quantization_params["m"] = {{0.5f, 1}};
  LogCapture log;
  const ir::InternalGraph out = mm_act::ResolveMemoryConflicts(g.graph);
  // With nothing to resolve there is no record at all, not one that reports zero conflicts. The
  // counter is kept too, unlike in PassStandariseMatMulShapes.
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(Bytes(out), Bytes(g.graph));
  EXPECT_EQ(out.name_counter, 9);
}

// ---- Rewrite 6: validation ----

TEST(MatMulActValidateMemory, LogsAndReturnsTheGraph) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 8}, ir::layout::NHW, kBf16);
  // x is read as input and as weights by the same product. The weight reading decides its place,
  // so only the input reading counts as a conflict.
  g.Output({g.Add(ir::MatMul{x, x, M("m", kF32, {1, 8, 8})})});
  g.graph.name_counter = 4;
  LogCapture log;
  // Validation reports and does not repair or stop: the conflict goes to the log and the graph
  // comes back unchanged, counter included.
  const ir::InternalGraph out = mm_act::ValidateMemory(g.graph);
  EXPECT_THAT(log.messages, ElementsAre("ERROR: Found 1 memory allocation conflicts:\n"
                                        "\t + At tensor m, node x incorrectly allocated to W_MEM"));
  EXPECT_EQ(Bytes(out), Bytes(g.graph));
  EXPECT_EQ(out.name_counter, 4);
}

// ---- Driver ----

TEST(PassMergeMatMulAct, ValidationLogsWhatIsLeft) {
  FloatGraph g;
  const ir::Tensor w = g.Const("w", {1, 8, 8}, ir::layout::NHW, {}, kBf16);
  const ir::Tensor x = g.Var("x", {1, 8, 8}, ir::layout::NHW, kBf16);
  // n reads x as weights and w as input, which agrees with their places; m also reads x as input,
  // the one conflict that the driver has to resolve.
  g.Output({g.Add(ir::MatMul{x, x, M("m", kF32, {1, 8, 8})}), MatMulOf(g, "n", w, x)});
  const std::string before = Bytes(g.Module());
  LogCapture log;
  const ir::InternalModule out = PassMergeMatMulAct(g.Module());
  EXPECT_EQ(Bytes(g.Module()), before);
  // The copies made for "m" are placed by the validation's own placement: none conflicts.
  EXPECT_THAT(log.messages, ElementsAre("We have 1 conflicts to resolve"));
  const ir::InternalGraph& graph = out.functions.at("main");
  EXPECT_NE(Find<ir::MatMul>(graph, "m"), nullptr);
  // The node count stays the same when validation runs again, since it adds no copies of its own.
  EXPECT_EQ(mm_act::ValidateMemory(graph).operators.size(), graph.operators.size());
}

}  // namespace
}  // namespace nyra::compile
