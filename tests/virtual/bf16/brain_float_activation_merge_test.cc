// The convolution-path activation merges of the bf16 road.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/float_graph_builder.h"
#include "support/graph_builder.h"
#include "virtual/bf16/brain_float_graph_passes.h"

namespace nyra::compile {
namespace {

using ir::ActApproxBf16Type;
using ir::DataType;
using test::Bytes;
using test::Find;
using test::FloatGraph;
using test::FT;
using test::Ids;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr DataType kF32 = DataType::Float32;
constexpr DataType kBf16 = DataType::BrainFloat16;

// Runs one pass and returns a copy of the first function's graph. Every call also checks that the
// input module serialises to the same bytes afterwards, so each test using this helper covers the
// pass's promise to leave its input alone.
template <typename Pass>
ir::InternalGraph RunPass(Pass pass, const ir::InternalModule& mod) {
  const std::string before = Bytes(mod);
  const ir::InternalModule out = pass(mod);
  EXPECT_EQ(Bytes(mod), before) << "the pass changed its input";
  EXPECT_EQ(out.functions.size(), 1u);
  return out.functions.begin()->second;
}

// x (bf16); w; c = conv(x, w), float32 with 8 channels.
struct ConvStart {
  // The common start of the regular merge tests. The tensors stay members so that a test can
  // attach further readers to `c` and later compare a merged node's input with it byte for byte.
  FloatGraph g;
  ir::Tensor x, w, c;
  ConvStart() {
    x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
    w = g.Const("w", {8, 8, 1, 1}, ir::layout::OIHW, {}, kBf16);
    c = g.Conv("c", x, w, 8);
  }
};

// ---- Regular merge ----

TEST(MergeRegularActivation, BiasAndActivation) {
  struct Case {
    const char* name;
    ir::InternalNodeVariant activation;  // reads "b", writes "act"
    ActApproxBf16Type act_type;
    // Expected parameters of the merged node; they stay 0 for activations that have none.
    double slope, lower, upper;
  };
  // The activation nodes in the table are built before any graph exists, so their operands are
  // free-standing tensors. They connect to the graph through the id "b", which the bias addition
  // below produces.
  const ir::Tensor b = FT("b", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor act = FT("act", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  const Case cases[] = {
      {"ReLU", ir::InternalNodeVariant(ir::ReLU{b, act}), ActApproxBf16Type::ReLU, 0, 0, 0},
      {"LeakyReLU", ir::InternalNodeVariant(ir::LeakyReLUFp{b, 0.1, act}),
       ActApproxBf16Type::LeakyReLU, 0.1, 0, 0},
      {"HardTanh", ir::InternalNodeVariant(ir::HardTanh{b, -1.0f, 1.0f, act}),
       ActApproxBf16Type::HardTanh, 0, -1.0, 1.0},
      {"SiLU", ir::InternalNodeVariant(ir::SiLUFp{b, act}), ActApproxBf16Type::SiLU, 0, 0, 0},
      {"GELU", ir::InternalNodeVariant(ir::GELU{b, act}), ActApproxBf16Type::GELU, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvStart s;
    const ir::Tensor k = s.g.Const("k", {8}, ir::layout::C);
    s.g.BiasAdd("b", s.c, k);
    s.g.Add(c.activation);
    s.g.Output({act});
    const ir::InternalGraph out = RunPass(passMergeRegularActivationBf16, s.g.Module());
    // The bias addition and the activation collapse into one node that takes over the activation's
    // id and output, so readers of "act" need no change and "b" disappears.
    EXPECT_THAT(Ids(out), ElementsAre("x", "w", "k", "c", "act", kGraphOutputsId));
    const auto* node = Find<ir::ActRegularBf16>(out, "act");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Bytes(node->input), Bytes(s.c));
    EXPECT_EQ(Bytes(node->bias), Bytes(k));
    EXPECT_EQ(Bytes(node->output), Bytes(act));
    EXPECT_EQ(node->act_type, c.act_type);
    // The comparison is exact. For 0.1 that holds only while the slope stays a double from the
    // activation to the merged node, since a detour through float would yield a different number.
    EXPECT_EQ(node->negative_slope, c.slope);
    EXPECT_EQ(node->min_val, c.lower);
    EXPECT_EQ(node->max_val, c.upper);
  }
}

// HSwish and Sigmoid are not folded. The bias addition still merges, with activation type None and
// under its own id "b", so the activation goes on reading the same tensor.
TEST(MergeRegularActivation, ActivationsOutsideTheSetStay) {
  for (const bool sigmoid : {false, true}) {
    SCOPED_TRACE(sigmoid ? "Sigmoid" : "HSwish");
    ConvStart s;
    const ir::Tensor k = s.g.Const("k", {8}, ir::layout::C);
    const ir::Tensor b = s.g.BiasAdd("b", s.c, k);
    const ir::Tensor a =
        sigmoid ? s.g.Unary<ir::Sigmoid>("act", b) : s.g.Unary<ir::HSwishFp>("act", b);
    s.g.Output({a});
    const ir::InternalGraph out = RunPass(passMergeRegularActivationBf16, s.g.Module());
    EXPECT_THAT(Ids(out), ElementsAre("x", "w", "k", "c", "b", "act", kGraphOutputsId));
    const auto* node = Find<ir::ActRegularBf16>(out, "b");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->act_type, ActApproxBf16Type::None);
    EXPECT_EQ(Bytes(node->output), Bytes(b));
  }
}

// With no bias addition after the convolution, the merge has to supply a bias: one zero per output
// channel, 32 here, named after the convolution. The cast and the SiLU behind it both go into the
// single node "silu".
TEST(MergeRegularActivation, CastAndActivationGetAZeroBias) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 16, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor w = g.Const("w", {32, 16, 1, 1}, ir::layout::OIHW, {}, kBf16);
  const ir::Tensor conv1 = g.Conv("conv1", x, w, 32);
  const ir::Tensor cast = g.Cast("cast", conv1, kBf16);
  const ir::Tensor silu = g.Unary<ir::SiLUFp>("silu", cast);
  g.Output({silu});
  const ir::InternalGraph out = RunPass(passMergeRegularActivationBf16, g.Module());
  // The merged node and its bias stand ahead of "conv1", whose result they read. The expected list
  // pins this order, so this pass's result may not be taken as topologically sorted.
  EXPECT_THAT(Ids(out), ElementsAre("x", "w", "conv1_bias", "silu", "conv1", kGraphOutputsId));
  const auto* bias = Find<ir::FloatVecConstant>(out, "conv1_bias");
  EXPECT_EQ(bias->values, std::vector<float>(32, 0.0f));
  // The bias is a Float32 constant even though the block writes bf16.
  EXPECT_EQ(Bytes(bias->output), Bytes(FT("conv1_bias", {32}, ir::layout::C, kF32)));
  const auto* node = Find<ir::ActRegularBf16>(out, "silu");
  EXPECT_EQ(node->act_type, ActApproxBf16Type::SiLU);
  EXPECT_EQ(Bytes(node->input), Bytes(conv1));
  EXPECT_EQ(Bytes(node->output), Bytes(silu));
  EXPECT_EQ(node->bias.id, "conv1_bias");
}

// For a matrix product the bias follows the last extent: an output of {1, 7, 5} in NHW needs 5
// zeros in layout W, not 7. A cast with no activation behind it still becomes a block, of type
// None.
TEST(MergeRegularActivation, MatrixOutputBiasRunsAlongW) {
  FloatGraph g;
  const ir::Tensor a = g.Var("a", {1, 7, 3}, ir::layout::NHW, kBf16);
  const ir::Tensor w = g.Const("w", {1, 3, 5}, ir::layout::NHW, {}, kBf16);
  const ir::Tensor m = g.Add(ir::MatMul{a, w, FT("m", {1, 7, 5}, ir::layout::NHW)});
  g.Output({g.Cast("cast", m, kBf16)});
  const ir::InternalGraph out = RunPass(passMergeRegularActivationBf16, g.Module());
  EXPECT_THAT(Ids(out), ElementsAre("a", "w", "m_bias", "cast", "m", kGraphOutputsId));
  const auto* bias = Find<ir::FloatVecConstant>(out, "m_bias");
  EXPECT_EQ(bias->values, std::vector<float>(5, 0.0f));
  EXPECT_EQ(bias->output.shape.layout, ir::layout::W);
  EXPECT_EQ(Find<ir::ActRegularBf16>(out, "cast")->act_type, ActApproxBf16Type::None);
}

// The other convolution kinds must be accepted as producers too. All three nodes use the same
// tensors "x", "w" and "c", so one graph around them serves every case.
TEST(MergeRegularActivation, EveryConvolutionLikeNode) {
  const ir::Tensor x = FT("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor w = FT("w", {8, 8, 1, 1}, ir::layout::OIHW, kBf16);
  const ir::Tensor c = FT("c", {1, 8, 4, 4}, ir::layout::NCHW, kF32);
  ir::TransConv2d trans;
  trans.input = x;
  trans.weight = w;
  trans.output = c;
  ir::QuantizedConv2d qconv;
  qconv.input = x;
  qconv.weight = w;
  qconv.output = c;
  ir::QuantizedTransConv2d qtrans;
  qtrans.input = x;
  qtrans.weight = w;
  qtrans.output = c;
  const std::pair<const char*, ir::InternalNodeVariant> cases[] = {
      {"TransConv2d", ir::InternalNodeVariant(trans)},
      {"QuantizedConv2d", ir::InternalNodeVariant(qconv)},
      {"QuantizedTransConv2d", ir::InternalNodeVariant(qtrans)}};
  for (const auto& [name, conv] : cases) {
    SCOPED_TRACE(name);
    FloatGraph g;
    g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
    g.Const("w", {8, 8, 1, 1}, ir::layout::OIHW, {}, kBf16);
    g.Add(conv);
    const ir::Tensor k = g.Const("k", {8}, ir::layout::C);
    // The convolution gets two readers, which must become two blocks: "b" with the existing bias
    // "k", and "cast" with a new zero bias "c_bias".
    g.Output({g.BiasAdd("b", c, k), g.Cast("cast", c, kBf16)});
    const ir::InternalGraph out = RunPass(passMergeRegularActivationBf16, g.Module());
    // The bias addition merges first; the cast then merges in a later rewrite.
    EXPECT_THAT(Ids(out), ElementsAre("x", "w", "k", "b", "c_bias", "cast", "c", kGraphOutputsId));
    EXPECT_NE(Find<ir::ActRegularBf16>(out, "b"), nullptr);
    EXPECT_NE(Find<ir::ActRegularBf16>(out, "cast"), nullptr);
  }
}

// The cast to Float32 gives the bias addition an input of the type a convolution result has here,
// yet nothing may merge, because its producer is no convolution. Comparing the bytes of the
// operator list also pins the order of the nodes.
TEST(MergeRegularActivation, GraphWithoutConvolutionIsUnchanged) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor k = g.Const("k", {8}, ir::layout::C);
  g.Output({g.Unary<ir::ReLU>("r", g.BiasAdd("b", g.Cast("f", x, kF32), k))});
  const ir::InternalGraph out = RunPass(passMergeRegularActivationBf16, g.Module());
  EXPECT_EQ(Bytes(out.operators), Bytes(g.graph.operators));
}

// Here both readers of the convolution are bias additions. Only the first becomes a block; "b2" is
// still a plain BiasAdd afterwards and reads "c" directly.
TEST(MergeRegularActivation, TwoBiasAdditionsOfOneConvolutionMergeOnce) {
  ConvStart s;
  const ir::Tensor k1 = s.g.Const("k1", {8}, ir::layout::C);
  const ir::Tensor k2 = s.g.Const("k2", {8}, ir::layout::C);
  const ir::Tensor b1 = s.g.BiasAdd("b1", s.c, k1);
  const ir::Tensor b2 = s.g.BiasAdd("b2", s.c, k2);
  s.g.Output({b1, b2});
  const ir::InternalGraph out = RunPass(passMergeRegularActivationBf16, s.g.Module());
  EXPECT_THAT(Ids(out), ElementsAre("x", "w", "k1", "k2", "c", "b1", "b2", kGraphOutputsId));
  EXPECT_NE(Find<ir::ActRegularBf16>(out, "b1"), nullptr);
  EXPECT_NE(Find<ir::BiasAdd>(out, "b2"), nullptr);
}

// A biased result read beside its activation (a graph output too) stays a block of its own over
// the same accumulators, with its own copy of the bias; before, the merge dropped it and the
// matcher refused the rewrite ("Nodes are not preserved").
TEST(MergeRegularActivation, ABiasedResultReadBesideItsActivationKeepsABlockOfItsOwn) {
  const ir::Tensor b = FT("b", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor act = FT("act", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  struct Case {
    const char* name;
    ir::InternalNodeVariant activation;
    std::vector<ir::Tensor> outputs;
  };
  // The two cases differ in the activation and in the order of the graph outputs, so the result
  // must not depend on whether the sum or its activation is returned first.
  const Case cases[] = {
      {"ReluBothReturned", ir::InternalNodeVariant(ir::ReLU{b, act}), {act, b}},
      {"LeakyResultFirst", ir::InternalNodeVariant(ir::LeakyReLUFp{b, 0.1, act}), {b, act}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvStart s;
    // The bias values are distinct and nonzero, so a zero bias put in place of a true copy, or a
    // reordered one, would show up in the value check below.
    const ir::Tensor k = s.g.Const("k", {8}, ir::layout::C, {1, 2, 3, 4, 5, 6, 7, 8});
    s.g.BiasAdd("b", s.c, k);
    s.g.Add(c.activation);
    s.g.Output(c.outputs);
    const ir::InternalGraph out = RunPass(passMergeRegularActivationBf16, s.g.Module());
    const auto* fused = Find<ir::ActRegularBf16>(out, "act");
    ASSERT_NE(fused, nullptr);
    EXPECT_EQ(Bytes(fused->input), Bytes(s.c));
    const auto* biased = Find<ir::ActRegularBf16>(out, "b");
    ASSERT_NE(biased, nullptr);
    EXPECT_EQ(Bytes(biased->input), Bytes(s.c));
    EXPECT_EQ(biased->act_type, ActApproxBf16Type::None);
    // Each block owns a bias constant of its own, both holding the sum's bias.
    EXPECT_NE(biased->bias.id, fused->bias.id);
    // Which block keeps the original constant is left open here; the ids must differ and both must
    // carry the full set of values.
    for (const std::string& id : {fused->bias.id, biased->bias.id}) {
      const auto* bias = Find<ir::FloatVecConstant>(out, id);
      ASSERT_NE(bias, nullptr) << id;
      EXPECT_EQ(bias->values, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8})) << id;
    }
    // The lookup is by type and id together: "b" still exists, but as an ActRegularBf16, and no
    // BiasAdd may remain under that id.
    EXPECT_EQ(Find<ir::BiasAdd>(out, "b"), nullptr);
  }
}

// The block layout padding and the graph cut take each node's constants as its own, so two
// merges of one convolution get a zero bias each.
TEST(MergeRegularActivation, TwoCastsOfOneConvolutionGetAZeroBiasEach) {
  // The first branch is a cast followed by a ReLU, the second a cast alone. The first merge names
  // its zero bias after the convolution, "c_bias"; the second names it after its own output,
  // "c2_bias", which keeps the two constants apart.
  ConvStart s;
  const ir::Tensor r = s.g.Unary<ir::ReLU>("r", s.g.Cast("c1", s.c, kBf16));
  const ir::Tensor c2 = s.g.Cast("c2", s.c, kBf16);
  s.g.Output({r, c2});
  const ir::InternalGraph out = RunPass(passMergeRegularActivationBf16, s.g.Module());
  EXPECT_THAT(Ids(out),
              ElementsAre("x", "w", "c_bias", "r", "c2_bias", "c2", "c", kGraphOutputsId));
  EXPECT_EQ(Find<ir::ActRegularBf16>(out, "r")->bias.id, "c_bias");
  EXPECT_EQ(Find<ir::ActRegularBf16>(out, "c2")->bias.id, "c2_bias");
  EXPECT_EQ(Find<ir::FloatVecConstant>(out, "c2_bias")->values, std::vector<float>(8, 0.0f));
}

// A bias sum that another node reads beside its activation (a graph output, a pooling, a second
// activation) stays and becomes a block of its own; each activation's block reads the same
// accumulators with a copy of the bias. A sum only activations read is merged away.
TEST(MergeRegularActivation, ASumReadBesideItsActivationKeepsABlockOfItsOwn) {
  // Each flag adds one more reader of the sum "b"; the ReLU reads it in every case.
  struct Case {
    const char* name;
    bool sum_returned;
    bool pooled;
    bool second_activation;
  };
  const Case cases[] = {
      {"SumReturned", true, false, false},
      {"SumPooled", false, true, false},
      {"TwoActivations", false, false, true},
      {"TwoActivationsAndTheSumReturned", true, false, true},
  };
  // The eight values differ from each other and include negatives and a zero, so the equality
  // check on each copy also catches swapped channels.
  const std::vector<float> bias_values = {0.5f, -1, 2, 0, 0.25f, 3, -2, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvStart s;
    const ir::Tensor k = s.g.Const("k", {8}, ir::layout::C, bias_values);
    const ir::Tensor b = s.g.BiasAdd("b", s.c, k);
    std::vector<ir::Tensor> outputs = {s.g.Unary<ir::ReLU>("relu", b)};
    if (c.second_activation) {
      outputs.push_back(
          s.g.Add(ir::LeakyReLUFp{b, 0.125, FT("leaky", {1, 8, 4, 4}, ir::layout::NCHW, kBf16)}));
    }
    if (c.pooled) {
      outputs.push_back(
          s.g.Add(ir::MaxPool2d{.input = b,
                                .kernel_h = 2,
                                .kernel_w = 2,
                                .strides = {2, 2},
                                .output = FT("pool", {1, 8, 2, 2}, ir::layout::NCHW, kBf16)}));
    }
    if (c.sum_returned) outputs.push_back(b);
    s.g.Output(outputs);
    const ir::InternalGraph out = RunPass(passMergeRegularActivationBf16, s.g.Module());
    // A second activation does not count as a reader that keeps the sum, because it gets a block
    // of its own. In "TwoActivations" the node "b" is therefore gone, while returning or pooling
    // the sum keeps it.
    const bool sum_kept = c.sum_returned || c.pooled;
    const auto* sum = Find<ir::ActRegularBf16>(out, "b");
    EXPECT_EQ(sum != nullptr, sum_kept);
    if (sum != nullptr) {
      EXPECT_EQ(sum->act_type, ActApproxBf16Type::None);
      // The block that stays for the sum holds on to the original constant "k"; the activations'
      // blocks are the ones that receive copies.
      EXPECT_EQ(sum->bias.id, "k");
    }
    EXPECT_EQ(Find<ir::BiasAdd>(out, "b"), nullptr);
    const std::pair<const char*, ActApproxBf16Type> activations[] = {
        {"relu", ActApproxBf16Type::ReLU}, {"leaky", ActApproxBf16Type::LeakyReLU}};
    for (const auto& [id, type] : activations) {
      // The leaky node is in the graph only when the case asks for a second activation, so its
      // lookup would fail otherwise.
      if (type == ActApproxBf16Type::LeakyReLU && !c.second_activation) continue;
      SCOPED_TRACE(id);
      const auto* node = Find<ir::ActRegularBf16>(out, id);
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->act_type, type);
      EXPECT_EQ(Bytes(node->input), Bytes(s.c));
      const auto* bias = Find<ir::FloatVecConstant>(out, node->bias.id);
      ASSERT_NE(bias, nullptr);
      EXPECT_EQ(bias->values, bias_values);
    }
    // Every block has its own bias constant.
    std::vector<std::string> biases;
    for (const auto& node : out.operators) {
      if (const auto* block = node.get<ir::ActRegularBf16>()) biases.push_back(block->bias.id);
    }
    // Sorting puts equal ids next to each other, so adjacent_find reaches the end only when no two
    // blocks share a bias constant.
    std::sort(biases.begin(), biases.end());
    EXPECT_EQ(std::adjacent_find(biases.begin(), biases.end()), biases.end());
  }
}

// ---- Residual merge ----

// A convolution of `in` with its own weights and an ActRegularBf16 of `act` after it.
ir::Tensor RegularBlock(FloatGraph& g, const std::string& id, const ir::Tensor& in,
                        ActApproxBf16Type act = ActApproxBf16Type::None, double lower = 0,
                        double upper = 0) {
  // The shapes are fixed, so `in` must have 8 channels and 4 x 4 positions. The nodes are named
  // "<id>_w", "<id>_c" and "<id>_k", with the block itself under `id`; the expected lists below
  // rely on these names. Building the block by hand keeps the residual tests independent of the
  // regular merge.
  const ir::Tensor w = g.Const(id + "_w", {8, 8, 1, 1}, ir::layout::OIHW, {}, kBf16);
  const ir::Tensor c = g.Conv(id + "_c", in, w, 8);
  const ir::Tensor k = g.Const(id + "_k", {8}, ir::layout::C);
  ir::ActRegularBf16 node;
  node.input = c;
  node.bias = k;
  node.output = FT(id, {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  node.act_type = act;
  node.min_val = lower;
  node.max_val = upper;
  return g.Add(node);
}

// Returns a reference into `graph`, which must outlive it. A function that returns a value cannot
// use the ASSERT macros, so on a missing node it records the failure and hands back a static empty
// node: the caller's field checks then fail instead of reading through a null pointer.
const ir::ActResidualBf16& OnlyResidual(const ir::InternalGraph& graph) {
  const ir::ActResidualBf16* found = nullptr;
  for (const auto& node : graph.operators) {
    if (const auto* r = node.get<ir::ActResidualBf16>()) {
      EXPECT_EQ(found, nullptr) << "more than one ActResidualBf16";
      found = r;
    }
  }
  EXPECT_NE(found, nullptr);
  static const ir::ActResidualBf16 empty{};
  return found != nullptr ? *found : empty;
}

// Both operand orders must give the same node: the block's accumulators "a_c" as input0, and the
// plain tensor as input1.
TEST(MergeResidualActivation, AdditionAndActivation) {
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "RegularFirst" : "ResidualFirst");
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
    const ir::Tensor a = RegularBlock(g, "a", x);
    const ir::Tensor s = swapped ? g.Sum("s", a, x) : g.Sum("s", x, a);
    const ir::Tensor r = g.Unary<ir::ReLU>("r", s);
    g.Output({r});
    const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
    // The block "a", the sum "s" and the ReLU "r" have become one node under the id "r". The
    // convolution and the bias stay, now read by that node directly.
    EXPECT_THAT(Ids(out), ElementsAre("x", "a_w", "a_c", "a_k", "r", kGraphOutputsId));
    const ir::ActResidualBf16& node = OnlyResidual(out);
    EXPECT_EQ(node.input0.id, "a_c");
    EXPECT_EQ(Bytes(node.input1), Bytes(x));
    EXPECT_EQ(node.bias0.id, "a_k");
    EXPECT_EQ(Bytes(node.output), Bytes(r));
    // The ReLU came after the addition, so the node has to add first and activate second; the
    // other order would compute x + ReLU(a).
    EXPECT_TRUE(node.add_before_act);
    EXPECT_EQ(node.act_type, ActApproxBf16Type::ReLU);
  }
}

// Either operand could be fused here, and the left one is taken. The right one stays a block of
// its own and is read through its bf16 output "b", not through its accumulators "b_c".
TEST(MergeResidualActivation, TwoRegularOperandsTakeTheFirstAsRegular) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor a = RegularBlock(g, "a", x);
  const ir::Tensor b = RegularBlock(g, "b", x);
  g.Output({g.Sum("s", a, b)});
  const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
  const ir::ActResidualBf16& node = OnlyResidual(out);
  EXPECT_EQ(node.input0.id, "a_c");
  EXPECT_EQ(node.input1.id, "b");
  EXPECT_EQ(node.output.id, "s");
  EXPECT_FALSE(node.add_before_act);
  EXPECT_NE(Find<ir::ActRegularBf16>(out, "b"), nullptr);
}

TEST(MergeResidualActivation, ActivationPlacement) {
  struct Case {
    const char* name;
    ActApproxBf16Type regular_act;
    // The bounds serve twice: they go into the regular block and are expected back on the residual
    // node.
    double lower, upper;
    bool gelu_after;
    std::vector<std::string> ids;
    std::string output;
    ActApproxBf16Type act_type;
  };
  // An activation that sits in the regular block runs before the addition, so its type and bounds
  // move to the merged node with add_before_act false: HardTanh with 0 and 6 comes out as the same
  // type and bounds. A GELU behind the sum is not folded and stays as node "g" reading "s".
  const Case cases[] = {
      {"GeluStaysApart",
       ActApproxBf16Type::None,
       0,
       0,
       true,
       {"x", "a_w", "a_c", "a_k", "s", "g", kGraphOutputsId},
       "s",
       ActApproxBf16Type::None},
      {"RegularReLU",
       ActApproxBf16Type::ReLU,
       0,
       0,
       false,
       {"x", "a_w", "a_c", "a_k", "s", kGraphOutputsId},
       "s",
       ActApproxBf16Type::ReLU},
      {"RegularHardTanh",
       ActApproxBf16Type::HardTanh,
       0,
       6,
       false,
       {"x", "a_w", "a_c", "a_k", "s", kGraphOutputsId},
       "s",
       ActApproxBf16Type::HardTanh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
    const ir::Tensor a = RegularBlock(g, "a", x, c.regular_act, c.lower, c.upper);
    const ir::Tensor s = g.Sum("s", a, x);
    g.Output({c.gelu_after ? g.Unary<ir::GELU>("g", s) : s});
    const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
    EXPECT_EQ(Ids(out), c.ids);
    const ir::ActResidualBf16& node = OnlyResidual(out);
    EXPECT_EQ(node.output.id, c.output);
    EXPECT_FALSE(node.add_before_act);
    EXPECT_EQ(node.act_type, c.act_type);
    EXPECT_EQ(node.min_val, c.lower);
    EXPECT_EQ(node.max_val, c.upper);
  }
}

// The merged node takes the sum's id "s" when there is no activation to fold, so a later
// convolution keeps a valid input without being rewritten.
TEST(MergeResidualActivation, ConvolutionReadingTheSumKeepsReadingIt) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor a = RegularBlock(g, "a", x);
  const ir::Tensor s = g.Sum("s", x, a);
  const ir::Tensor w = g.Const("w2", {8, 8, 1, 1}, ir::layout::OIHW, {}, kBf16);
  const ir::Tensor c2 = g.Conv("c2", s, w, 8);
  g.Output({c2});
  const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
  EXPECT_THAT(Ids(out), ElementsAre("x", "a_w", "a_c", "a_k", "s", "w2", "c2", kGraphOutputsId));
  EXPECT_EQ(OnlyResidual(out).output.id, "s");
  EXPECT_EQ(Find<ir::Conv2d>(out, "c2")->input.id, "s");
}

TEST(MergeResidualActivation, ChainsOfResidualBlocks) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor a = RegularBlock(g, "a", x);
  // `s1` holds the ReLU's output "r1", not the sum "s1". It feeds the second block and is also the
  // residual operand of the second sum, so the output of one residual node has to be accepted as
  // input1 of the next.
  const ir::Tensor s1 = g.Unary<ir::ReLU>("r1", g.Sum("s1", x, a));
  const ir::Tensor b = RegularBlock(g, "b", s1);
  const ir::Tensor s2 = g.Unary<ir::ReLU>("r2", g.Sum("s2", s1, b));
  g.Output({s2});
  const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
  EXPECT_THAT(Ids(out), ElementsAre("x", "a_w", "a_c", "a_k", "r1", "b_w", "b_c", "b_k", "r2",
                                    kGraphOutputsId));
  const auto* second = Find<ir::ActResidualBf16>(out, "r2");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->input0.id, "b_c");
  EXPECT_EQ(second->input1.id, "r1");
}

// "raw" is an unactivated convolution result, accumulators that no block has written to data
// memory, so it cannot serve as the residual operand. The addition and the block "a" must both
// survive, although "a" alone could be fused.
TEST(MergeResidualActivation, OperandOutsideDataMemoryProducersIsNotMatched) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor a = RegularBlock(g, "a", x);
  const ir::Tensor w = g.Const("w2", {8, 8, 1, 1}, ir::layout::OIHW, {}, kBf16);
  const ir::Tensor raw = g.Conv("raw", x, w, 8);
  g.Output({g.Sum("s", a, raw)});
  const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
  EXPECT_NE(Find<ir::AddOp>(out, "s"), nullptr);
  EXPECT_NE(Find<ir::ActRegularBf16>(out, "a"), nullptr);
}

// There is no addition in this graph, so what changes is the clean-up alone: the unread ReLU goes
// away, and the convolution moves ahead of the block that reads it.
TEST(MergeResidualActivation, CleanUpDropsUnreadNodesAndSorts) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  g.Unary<ir::ReLU>("unread", x);
  // The regular merge leaves merged nodes ahead of their convolution; this order stands in.
  const ir::Tensor k = g.Const("k", {8}, ir::layout::C);
  ir::ActRegularBf16 act;
  // The block names its input "c" before the convolution producing it is added; the id alone ties
  // them together, which makes the out-of-order graph possible.
  act.input = FT("c", {1, 8, 4, 4}, ir::layout::NCHW);
  act.bias = k;
  act.output = FT("a", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  g.Add(act);
  const ir::Tensor w = g.Const("w", {8, 8, 1, 1}, ir::layout::OIHW, {}, kBf16);
  g.Conv("c", x, w, 8);
  g.Output({act.output});
  const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
  EXPECT_THAT(Ids(out), ElementsAre("x", "w", "c", "k", "a", kGraphOutputsId));
}

// A convolution result read beside the sum (by a concatenation, or as a graph output) keeps its
// own activation; the residual node reads the same accumulators with a bias of its own, and the
// operand no other node reads is the one fused where there is one.
TEST(MergeResidualActivation, AConvolutionResultReadElsewhereKeepsItsActivation) {
  struct Case {
    const char* name;
    bool regular_first;
    bool second_regular;  // the other operand is a convolution result no other node reads
  };
  const Case cases[] = {
      {"regular first", true, false},
      {"regular second", false, false},
      {"the operand read alone is fused", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
    const ir::Tensor a = RegularBlock(g, "a", x);
    const ir::Tensor other = c.second_regular ? RegularBlock(g, "b", x) : x;
    const ir::Tensor s = c.regular_first ? g.Sum("s", a, other) : g.Sum("s", other, a);
    // Returning "a" beside the sum gives the block a second reader, so it may not vanish into the
    // residual node.
    g.Output({s, a});
    const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
    const ir::ActResidualBf16& node = OnlyResidual(out);
    EXPECT_EQ(node.output.id, "s");
    ASSERT_NE(Find<ir::ActRegularBf16>(out, "a"), nullptr);
    EXPECT_EQ(Find<ir::ActRegularBf16>(out, "a")->bias.id, "a_k");
    // The block "b" is read by the sum alone, so fusing it costs nothing and it disappears, while
    // "a" is read as the residual. That holds even though "a" is the left operand, which is
    // otherwise preferred.
    if (c.second_regular) {
      EXPECT_EQ(node.input0.id, "b_c");
      EXPECT_EQ(node.input1.id, "a");
      EXPECT_EQ(node.bias0.id, "b_k");
      EXPECT_EQ(Find<ir::ActRegularBf16>(out, "b"), nullptr);
    } else {
      // The only fusable block must also stay, so "a_c" ends up with two readers. The block keeps
      // its bias "a_k", and the residual node gets an equal copy named after the sum, "s_bias".
      EXPECT_EQ(node.input0.id, "a_c");
      EXPECT_EQ(Bytes(node.input1), Bytes(x));
      EXPECT_EQ(node.bias0.id, "s_bias");
      const auto* own = Find<ir::FloatVecConstant>(out, "s_bias");
      const auto* shared = Find<ir::FloatVecConstant>(out, "a_k");
      ASSERT_NE(own, nullptr);
      ASSERT_NE(shared, nullptr);
      EXPECT_EQ(own->values, shared->values);
    }
  }
}

// The unit holds the accumulators it fuses until its residual is ready: a convolution result is
// fused only where the other operand is not computed from its accumulators, as when the second
// convolution of a chain reads the first's result and both are summed (and read elsewhere), or
// when a max pool of the result is summed with it: the unit would hold the accumulators while the
// pool waits for the result of their other reader, and the scheduler stops making progress. With
// no other operand to fuse, the sum reads its left one through an identity convolution.
TEST(MergeResidualActivation, NeverFusesAccumulatorsTheOtherOperandIsComputedFrom) {
  // Where the operand "b" comes from: independent of "a", a convolution reading "a", or a pooling
  // of "a". The last two depend on the accumulators "a_c".
  enum class B { kConvolutionOfX, kConvolutionOfA, kMaxPoolOfA };
  struct Case {
    const char* name;
    B b;
    bool b_first;        // the sum reads "b" first
    bool b_read_beside;  // "b" is a graph output as well
    // Expected input0 and input1 of the merged node.
    const char* fused;
    const char* residual;
  };
  // In the chained cases "b" is computed from "a", so only "b_c" may be fused, on whichever side
  // it stands and whoever else reads it. In the pooled cases "a_c" is ruled out in the same way
  // and a pool has no accumulators to offer, so the left operand goes through "s_identity_c" and
  // the right one is the residual: "a" for b + a, "b" for a + b.
  const Case cases[] = {
      {"apart, a first", B::kConvolutionOfX, false, true, "a_c", "b"},
      {"chained, a first", B::kConvolutionOfA, false, true, "b_c", "a"},
      {"chained, b first", B::kConvolutionOfA, true, true, "b_c", "a"},
      {"chained, b read by the sum alone", B::kConvolutionOfA, false, false, "b_c", "a"},
      {"pooled, pool first", B::kMaxPoolOfA, true, true, "s_identity_c", "a"},
      {"pooled, a first", B::kMaxPoolOfA, false, true, "s_identity_c", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
    const ir::Tensor a = RegularBlock(g, "a", x);
    // A 3 x 3 window at stride 1 with a padding of 1 keeps the size, 4 + 2 - 3 + 1 = 4, so the
    // pooled tensor can be added to "a".
    const ir::Tensor b =
        c.b == B::kMaxPoolOfA
            ? g.Add(ir::MaxPool2d{
                  a, 3, 3, {1, 1}, {1, 1, 1, 1}, FT("b", {1, 8, 4, 4}, ir::layout::NCHW, kBf16)})
            : RegularBlock(g, "b", c.b == B::kConvolutionOfA ? a : x);
    const ir::Tensor s = c.b_first ? g.Sum("s", b, a) : g.Sum("s", a, b);
    std::vector<ir::Tensor> outputs{s};
    if (c.b_read_beside) outputs.push_back(b);
    // With independent blocks both operands are returned as well, so neither is read by the sum
    // alone and the choice falls to the left one.
    if (c.b == B::kConvolutionOfX) outputs.push_back(a);
    g.Output(outputs);
    const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
    const ir::ActResidualBf16& node = OnlyResidual(out);
    EXPECT_EQ(node.input0.id, c.fused);
    EXPECT_EQ(node.input1.id, c.residual);
    EXPECT_EQ(node.output.id, "s");
    EXPECT_NE(Find<ir::ActRegularBf16>(out, "a"), nullptr);
    if (c.b == B::kMaxPoolOfA) {
      EXPECT_NE(Find<ir::MaxPool2d>(out, "b"), nullptr);
    } else {
      // The operand that was not fused must remain a block, since the residual node reads its
      // output.
      EXPECT_NE(Find<ir::ActRegularBf16>(out, c.residual), nullptr);
    }
  }
}

// Where neither operand is a convolution result the unit can take (two data-memory tensors, a
// tensor added to itself, an activated convolution result under an activation of the sum), the
// left operand is read through an identity convolution of its own: each channel times 1, a zero
// bias, and the right operand added in the residual mode, with the sum's activation folded.
TEST(MergeResidualActivation, ASumWithoutAFusableOperandReadsTheLeftThroughAnIdentity) {
  // What the left operand is: a graph input, a block with a ReLU of its own, or a concatenation.
  // None of these offers accumulators the sum can take over.
  enum class Lhs { kInput, kActivatedConvolution, kConcatenation };
  struct Case {
    const char* name;
    std::vector<std::int32_t> shape;
    Lhs lhs;
    bool same_operand;
    bool relu_after;
  };
  // The single-element case is the smallest identity, a 1 x 1 weight holding 1. The activated
  // convolution appears under a ReLU of the sum because that is what rules it out: its own ReLU
  // and the sum's would need two activations, and the node has one act_type.
  const Case cases[] = {
      {"two inputs", {1, 8, 4, 4}, Lhs::kInput, false, false},
      {"input with itself", {1, 8, 4, 4}, Lhs::kInput, true, false},
      {"one element with itself", {1, 1, 1, 1}, Lhs::kInput, true, false},
      {"two inputs under a ReLU", {1, 8, 4, 4}, Lhs::kInput, false, true},
      {"a ReLU convolution under a ReLU", {1, 8, 4, 4}, Lhs::kActivatedConvolution, false, true},
      // A concatenation is held in data memory like its parts.
      {"a concatenation with an input", {1, 64, 4, 4}, Lhs::kConcatenation, false, false},
      {"a concatenation with itself", {1, 64, 4, 4}, Lhs::kConcatenation, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    const bool concatenation = c.lhs == Lhs::kConcatenation;
    std::vector<std::int32_t> in_shape = c.shape;
    // The concatenation joins "x" with itself along the channels, so "x" gets half of them: 32 +
    // 32 = 64.
    if (concatenation) in_shape[1] /= 2;
    const ir::Tensor x = g.Var("x", in_shape, ir::layout::NCHW, kBf16);
    ir::Tensor lhs = x;
    if (c.lhs == Lhs::kActivatedConvolution) lhs = RegularBlock(g, "a", x, ActApproxBf16Type::ReLU);
    if (concatenation) {
      lhs = g.Add(ir::Concatenate{{x, x}, 1, FT("cat", c.shape, ir::layout::NCHW, kBf16)});
    }
    // When a tensor is added to itself, the same tensor is read twice: once through the identity
    // convolution and once as the residual operand.
    const ir::Tensor rhs = c.same_operand ? lhs : g.Var("y", c.shape, ir::layout::NCHW, kBf16);
    const ir::Tensor s = g.Sum("s", lhs, rhs);
    g.Output({c.relu_after ? g.Unary<ir::ReLU>("r", s) : s});
    const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
    const ir::ActResidualBf16& node = OnlyResidual(out);
    // Only a folded ReLU renames the result to "r". The helper nodes are named after the sum "s"
    // in both cases.
    EXPECT_EQ(node.output.id, c.relu_after ? "r" : "s");
    EXPECT_EQ(node.input0.id, "s_identity_c");
    EXPECT_EQ(Bytes(node.input1), Bytes(rhs));
    EXPECT_EQ(node.bias0.id, "s_identity_b");
    EXPECT_EQ(node.add_before_act, c.relu_after);
    EXPECT_EQ(node.act_type, c.relu_after ? ActApproxBf16Type::ReLU : ActApproxBf16Type::None);
    const auto* conv = Find<ir::Conv2d>(out, "s_identity_c");
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(Bytes(conv->input), Bytes(lhs));
    // One group makes the weight a full channels x channels matrix instead of a depthwise one,
    // which is why the expected values below are an identity matrix.
    EXPECT_EQ(conv->groups, 1);
    EXPECT_EQ(conv->output.type, kF32);
    const std::int32_t channels = c.shape[1];
    std::vector<float> identity(static_cast<std::size_t>(channels * channels), 0.0f);
    // In OIHW with a 1 x 1 kernel, output o and input i meet at o * channels + i, so the diagonal
    // lies at k * (channels + 1): for 8 channels at 0, 9, 18 and so on up to 63.
    for (std::int32_t k = 0; k < channels; ++k) identity[k * (channels + 1)] = 1.0f;
    EXPECT_EQ(Find<ir::FloatVecConstant>(out, "s_identity_w")->values, identity);
    EXPECT_EQ(Find<ir::FloatVecConstant>(out, "s_identity_w")->output.type, kBf16);
    EXPECT_EQ(Find<ir::FloatVecConstant>(out, "s_identity_b")->values,
              std::vector<float>(static_cast<std::size_t>(channels), 0.0f));
    // The activated block must survive with its ReLU, as the identity convolution reads its
    // output.
    if (c.lhs == Lhs::kActivatedConvolution) {
      ASSERT_NE(Find<ir::ActRegularBf16>(out, "a"), nullptr);
      EXPECT_EQ(Find<ir::ActRegularBf16>(out, "a")->act_type, ActApproxBf16Type::ReLU);
    }
  }
}

// A sum read beside the activation that folds into it (by a second sum, a concatenation, a
// pooling, a convolution, as a graph output) stays as a residual node of its own, which its other
// readers keep reading; the activation's node adds the same operands itself, through an identity
// convolution of its own or with its own copy of the fused operand's bias, so that no constant
// has two readers.
TEST(MergeResidualActivation, ASumReadBesideItsActivationStaysForItsOtherReaders) {
  // The operands decide which accumulators the two residual nodes read; the readers decide who
  // needs the sum besides the activation. Every combination of operands, activation and reader is
  // run.
  enum class Operands { kTwoInputs, kConvolutionAndInput, kTwoConvolutions };
  enum class Reader { kSum, kSumUnderAReLU, kConcatenation, kGraphOutput, kMaxPool, kConvolution };
  struct OperandCase {
    const char* name;
    Operands operands;
    // The accumulators the activation's node and the sum's node read, and their biases.
    const char* act_input0;
    const char* act_bias;
    const char* sum_input0;
    const char* sum_bias;
    const char* input1;
  };
  // Two plain inputs give each node its own identity convolution, named after its output. With a
  // convolution result on the left, both nodes read "a_c": the sum keeps the bias "a_k" and the
  // activation's node gets the copy "r_bias". With two convolutions "b" stays a block, since both
  // nodes read it as their residual.
  const OperandCase operand_cases[] = {
      {"two inputs", Operands::kTwoInputs, "r_identity_c", "r_identity_b", "s_identity_c",
       "s_identity_b", "y"},
      {"a convolution and an input", Operands::kConvolutionAndInput, "a_c", "r_bias", "a_c", "a_k",
       "x"},
      {"two convolutions", Operands::kTwoConvolutions, "a_c", "r_bias", "a_c", "a_k", "b"},
  };
  struct ActivationCase {
    const char* name;
    ActApproxBf16Type type;
    // Builds the activation around given tensors. A plain function pointer is enough because the
    // lambdas in the table capture nothing.
    ir::InternalNodeVariant (*of)(const ir::Tensor& in, const ir::Tensor& out);
  };
  const ActivationCase activation_cases[] = {
      {"ReLU", ActApproxBf16Type::ReLU,
       [](const ir::Tensor& in, const ir::Tensor& out) {
         return ir::InternalNodeVariant(ir::ReLU{in, out});
       }},
      {"LeakyReLU", ActApproxBf16Type::LeakyReLU,
       [](const ir::Tensor& in, const ir::Tensor& out) {
         return ir::InternalNodeVariant(ir::LeakyReLUFp{in, 0.1, out});
       }},
      {"ReLU6", ActApproxBf16Type::HardTanh,
       [](const ir::Tensor& in, const ir::Tensor& out) {
         // ReLU6 is expressed as a HardTanh clamped to 0 and 6, so the merged node is expected to
         // have the type HardTanh.
         return ir::InternalNodeVariant(ir::HardTanh{in, 0.0f, 6.0f, out});
       }},
  };
  const std::pair<const char*, Reader> reader_cases[] = {
      {"second sum", Reader::kSum},
      {"second sum under a ReLU", Reader::kSumUnderAReLU},
      {"concatenation", Reader::kConcatenation},
      {"graph output", Reader::kGraphOutput},
      {"max pool", Reader::kMaxPool},
      {"convolution", Reader::kConvolution},
  };
  // A bf16 tensor of the one shape used throughout this test.
  const auto like = [](const std::string& id) {
    return FT(id, {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  };
  for (const OperandCase& oc : operand_cases) {
    for (const ActivationCase& ac : activation_cases) {
      for (const auto& [reader_name, reader] : reader_cases) {
        SCOPED_TRACE(std::string(oc.name) + ", " + ac.name + ", " + reader_name);
        FloatGraph g;
        const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
        ir::Tensor s;
        switch (oc.operands) {
          case Operands::kTwoInputs:
            s = g.Sum("s", x, g.Var("y", {1, 8, 4, 4}, ir::layout::NCHW, kBf16));
            break;
          case Operands::kConvolutionAndInput:
            s = g.Sum("s", RegularBlock(g, "a", x), x);
            break;
          case Operands::kTwoConvolutions:
            // C++ does not fix which of the two calls adds its nodes first. The checks below find
            // nodes by id and so do not depend on that order.
            s = g.Sum("s", RegularBlock(g, "a", x), RegularBlock(g, "b", x));
            break;
        }
        const ir::Tensor r = g.Add(ac.of(s, like("r")));
        // The second sum reads the first through its identity convolution.
        const char* reader_id = "t";
        switch (reader) {
          case Reader::kSum:
            g.Output({g.Sum("t", s, r)});
            // Both operands of the second sum are outputs of residual nodes, so neither can be
            // fused, and the left one, "s", is read by the identity convolution instead of by the
            // sum's own node.
            reader_id = "t_identity_c";
            break;
          case Reader::kSumUnderAReLU:
            g.Output({g.Unary<ir::ReLU>("u", g.Sum("t", s, r))});
            reader_id = "t_identity_c";
            break;
          case Reader::kConcatenation:
            g.Output({g.Add(
                ir::Concatenate{{r, s}, 1, FT("t", {1, 16, 4, 4}, ir::layout::NCHW, kBf16)})});
            break;
          case Reader::kGraphOutput:
            g.Output({r, s});
            reader_id = kGraphOutputsId;
            break;
          case Reader::kMaxPool:
            g.Output({r, g.Add(ir::MaxPool2d{s, 3, 3, {1, 1}, {1, 1, 1, 1}, like("t")})});
            break;
          case Reader::kConvolution:
            g.Output(
                {r, g.Conv("t", s, g.Const("t_w", {8, 8, 1, 1}, ir::layout::OIHW, {}, kBf16), 8)});
            break;
        }
        const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
        // The lookup is by type and id, so these two lines check that the activation and the sum
        // have each become a residual node under their old ids.
        const auto* act = Find<ir::ActResidualBf16>(out, "r");
        const auto* sum = Find<ir::ActResidualBf16>(out, "s");
        ASSERT_NE(act, nullptr);
        ASSERT_NE(sum, nullptr);
        // The two nodes add the same operands but differ in what follows: "r" activates the sum,
        // while "s" must deliver it unchanged to its other readers.
        EXPECT_TRUE(act->add_before_act);
        EXPECT_EQ(act->act_type, ac.type);
        EXPECT_FALSE(sum->add_before_act);
        EXPECT_EQ(sum->act_type, ActApproxBf16Type::None);
        EXPECT_EQ(act->input0.id, oc.act_input0);
        EXPECT_EQ(act->bias0.id, oc.act_bias);
        EXPECT_EQ(act->input1.id, oc.input1);
        EXPECT_EQ(sum->input0.id, oc.sum_input0);
        EXPECT_EQ(sum->bias0.id, oc.sum_bias);
        EXPECT_EQ(sum->input1.id, oc.input1);
        const Relations relations(out);
        // The other reader has to be attached to "s" itself; reading "r" instead would give it the
        // activated values.
        EXPECT_THAT(relations.consumers.at("s"), ::testing::Contains(reader_id));
        for (const auto& node : out.operators) {
          // No addition or separate activation may be left in any combination, including the
          // second sum and its ReLU.
          EXPECT_FALSE(node.is<ir::AddOp>()) << node.Visit(GetTensor{}).id;
          EXPECT_FALSE(IsActivation(node)) << node.Visit(GetTensor{}).id;
          if (const auto* constant = node.get<ir::FloatVecConstant>()) {
            // Covers the weights of the identity convolutions as well as the biases: each constant
            // has exactly one reader, which a bias shared between "r" and "s" would break.
            EXPECT_EQ(relations.consumers.at(constant->output.id).size(), 1u)
                << constant->output.id;
          }
        }
        // The second sum has no reader besides its ReLU, so the two fold into the single node "u".
        // Its identity convolution is still named after the sum "t", as `reader_id` expects.
        if (reader == Reader::kSumUnderAReLU) {
          const auto* second = Find<ir::ActResidualBf16>(out, "u");
          ASSERT_NE(second, nullptr);
          EXPECT_TRUE(second->add_before_act);
          EXPECT_EQ(second->act_type, ActApproxBf16Type::ReLU);
        }
      }
    }
  }
}

// An activated convolution result under an activation of the sum gives way to the other
// operand where that one can be fused.
TEST(MergeResidualActivation, AnActivatedOperandUnderAnActivationGivesWay) {
  // The left operand would normally be fused, but "a" already has a ReLU and the sum has another,
  // and one node can apply only one. Fusing "b_c" leaves "a" as a block with its own ReLU and lets
  // the node apply the sum's after adding.
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor a = RegularBlock(g, "a", x, ActApproxBf16Type::ReLU);
  const ir::Tensor b = RegularBlock(g, "b", x);
  g.Output({g.Unary<ir::ReLU>("r", g.Sum("s", a, b))});
  const ir::InternalGraph out = RunPass(passMergeResidualActivationBf16, g.Module());
  const ir::ActResidualBf16& node = OnlyResidual(out);
  EXPECT_EQ(node.input0.id, "b_c");
  EXPECT_EQ(node.input1.id, "a");
  EXPECT_TRUE(node.add_before_act);
  EXPECT_EQ(node.act_type, ActApproxBf16Type::ReLU);
}

// A sum of tensors a convolution cannot read is refused at compile (std::runtime_error, not a
// failed internal check), with the check's text and the addition.
TEST(MergeResidualActivation, RefusesAnAdditionWithoutAConvolutionOperandNamingIt) {
  // Two-dimensional HW tensors have no channel axis, so the identity convolution that rescues
  // other sums is not available here.
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {8, 4}, ir::layout::HW, kBf16);
  const ir::Tensor y = g.Var("y", {8, 4}, ir::layout::HW, kBf16);
  g.Output({g.Sum("s", x, y)});
  // The whole message is compared, including the text of the check expression and the id 's', so
  // rewording or renaming either in the pass makes this test fail. The exception type is checked
  // too.
  EXPECT_THAT([&] { passMergeResidualActivationBf16(g.Module()); },
              ThrowsMessage<std::runtime_error>(StrEq(
                  "Check failed: regular0_node.node.is<ir::ActRegularBf16>() Not implemented: the "
                  "addition 's' has no convolution result among its operands, which the bf16 "
                  "activation unit's residual mode needs")));
}

}  // namespace
}  // namespace nyra::compile
