// LayerNorm decomposition and the graph driver: the chain's nodes and attributes, the constant
// rule, the epsilon, and a decomposed layer against a float reference on the bf16 interpreter.
#include "virtual/bf16/transformer_decomposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/nop_utils.h"
#include "matrix_graph_test_util.h"

namespace nyra::compile {
namespace {

using ir::ActInternalOp;
using ir::ActInternalResidualOp;
using ir::DataType;
using test::Bf;
using test::FindNode;
namespace layout = ir::layout;

// Checks how a LayerNorm is rewritten into two matrix products and a chain of ActInternal steps,
// and how the pass treats the other nodes of a graph. MakeLayerNormGraph returns the input graph
// together with the LayerNorm it was built from; tests pass it through DecomposeTransformerNodes,
// or the module form, and look up the resulting nodes by id with FindNode and Act. The last test
// executes the rewritten graph and compares it with LayerNormReference. Some tests reach into
// `operators` by position, so the order in which MakeLayerNormGraph appends nodes must stay fixed.
struct LayerNormGraph {
  ir::InternalGraph graph;
  ir::LayerNorm ln;
};

// x [N, H, W] -> LayerNorm "ln" -> output, its weight "ln_w" and bias "ln_b" constants of W.
LayerNormGraph MakeLayerNormGraph(std::int32_t W, bool has_bias, std::int32_t N = 2,
                                  std::int32_t H = 4, unsigned seed = 1) {
  LayerNormGraph g;
  const ir::Tensor x = Bf("x", {N, H, W}, layout::NHW);
  g.ln.input = x;
  g.ln.weight = Bf("ln_w", {W}, layout::W);
  // The bias tensor and its constant exist even when has_bias is false, which lets the bias-free
  // test check that "ln_b" disappears from the result.
  g.ln.bias = Bf("ln_b", {W}, layout::W);
  g.ln.has_bias = has_bias;
  g.ln.output = Bf("ln", {N, H, W}, layout::NHW);
  // The cast comes first so that the whole product is computed in size_t; the defaults with W = 8
  // give 2 * 4 * 8 = 64 values.
  const std::size_t n = static_cast<std::size_t>(N) * H * W;
  // Positions 0, 1 and 2 are x, weight and bias, and position 3 is the LayerNorm. Each constant
  // gets its own seed, so the three are not drawn from the same sequence.
  g.graph.operators.emplace_back(ir::FloatVecConstant{test::RandomBf16Values(n, seed, -2, 2), x});
  g.graph.operators.emplace_back(
      ir::FloatVecConstant{test::RandomBf16Values(W, seed + 1, 0.5f, 1.5f), g.ln.weight});
  g.graph.operators.emplace_back(
      ir::FloatVecConstant{test::RandomBf16Values(W, seed + 2, -0.5f, 0.5f), g.ln.bias});
  g.graph.operators.emplace_back(g.ln);
  g.graph.operators.emplace_back(ir::OutputNode{{g.ln.output}});
  // Present only so that a test can see the pass return a graph with no quantization parameters.
  g.graph.quantization_params["x"] = {{0.5f, 1}};
  return g;
}

const ir::ActInternal& Act(const ir::InternalGraph& graph, const std::string& id) {
  const ir::ActInternal* act = FindNode<ir::ActInternal>(graph, id);
  // EXPECT_NE records the failure but does not leave the function, so a missing node falls back to
  // an empty ActInternal instead of a null dereference. It is static because the function returns
  // a reference.
  EXPECT_NE(act, nullptr) << id;
  static const ir::ActInternal kNone{};
  return act != nullptr ? *act : kNone;
}

TEST(DecomposeLayerNorm, WithBiasBuildsElevenNodesEndingInTheLayerOutput) {
  const LayerNormGraph g = MakeLayerNormGraph(8, true);
  const ir::InternalGraph result = DecomposeTransformerNodes(g.graph);

  const std::vector<std::string> ids = test::NodeIds(result);
  EXPECT_EQ(
      std::set<std::string>(ids.begin(), ids.end()),
      (std::set<std::string>{"x", "ln_w", "ln_b", "ln_mean_weight", "ln_mean_mmul", "ln_mean_sub",
                             "ln_mean_diff_square", "ln_variance_weight", "ln_variance", "ln_sqrt",
                             "ln_inv", "ln_div", "ln_ln_weight", "ln", "GraphOutputs"}));
  // The set above hides duplicate ids, so the count is checked too: three original constants,
  // eleven chain nodes and the output node make 15.
  EXPECT_EQ(ids.size(), 15u);
  EXPECT_EQ(ids.back(), "GraphOutputs");
  EXPECT_TRUE(result.quantization_params.empty());
  EXPECT_EQ(test::CountNodes<ir::LayerNorm>(result), 0);

  const auto* mean_weight = FindNode<ir::FloatVecConstant>(result, "ln_mean_weight");
  ASSERT_NE(mean_weight, nullptr);
  EXPECT_EQ(mean_weight->output.type, DataType::BrainFloat16);
  EXPECT_EQ(mean_weight->output.shape.shape, (std::vector<std::int32_t>{8, 8}));
  EXPECT_EQ(mean_weight->output.shape.layout, layout::HW);
  // With W = 8 each entry is -1/8, so multiplying a row by this 8 x 8 matrix yields the negated
  // row mean in all 8 columns. The mean keeps the shape of x and needs no broadcast.
  EXPECT_EQ(mean_weight->values, std::vector<float>(64, -0.125f));
  const auto* variance_weight = FindNode<ir::FloatVecConstant>(result, "ln_variance_weight");
  ASSERT_NE(variance_weight, nullptr);
  // Positive here, because the variance is used as it is and not subtracted.
  EXPECT_EQ(variance_weight->values, std::vector<float>(64, 0.125f));

  const auto* mean = FindNode<ir::MatMul>(result, "ln_mean_mmul");
  ASSERT_NE(mean, nullptr);
  EXPECT_EQ(mean->input.id, "x");
  EXPECT_EQ(mean->data.id, "ln_mean_weight");
  EXPECT_EQ(mean->output.type, DataType::Float32);
  EXPECT_EQ(mean->output.shape.shape, g.ln.input.shape.shape);
  const auto* variance = FindNode<ir::MatMul>(result, "ln_variance");
  ASSERT_NE(variance, nullptr);
  EXPECT_EQ(variance->input.id, "ln_mean_diff_square");
  EXPECT_EQ(variance->data.id, "ln_variance_weight");
  EXPECT_EQ(variance->output.type, DataType::Float32);

  const ir::ActInternal& sub = Act(result, "ln_mean_sub");
  EXPECT_EQ(sub.input.id, "ln_mean_mmul");
  EXPECT_EQ(sub.residual.id, "x");
  // An add performs the subtraction: the product already holds -mean, so adding x gives x - mean.
  EXPECT_EQ(sub.residual_op, ActInternalResidualOp::ResidualAdd);
  EXPECT_TRUE(sub.has_residual);
  EXPECT_TRUE(sub.residual_before_act);

  const ir::ActInternal& square = Act(result, "ln_mean_diff_square");
  EXPECT_EQ(square.input.id, "ln_mean_sub");
  EXPECT_EQ(square.op, ActInternalOp::Square);
  EXPECT_TRUE(square.residual_before_act);
  EXPECT_TRUE(square.spare_flag);
  // Squaring works on its input alone, so the residual must stay unset, with layout x.
  EXPECT_FALSE(square.has_residual);
  EXPECT_EQ(square.residual.id, "");
  EXPECT_EQ(square.residual.shape.layout, layout::x);

  const ir::ActInternal& sqrt = Act(result, "ln_sqrt");
  EXPECT_EQ(sqrt.input.id, "ln_variance");
  EXPECT_EQ(sqrt.op, ActInternalOp::Sqrt);
  EXPECT_TRUE(sqrt.has_offset);
  EXPECT_EQ(sqrt.offset, 0x3728);
  EXPECT_FALSE(sqrt.spare_flag);

  const ir::ActInternal& inv = Act(result, "ln_inv");
  EXPECT_EQ(inv.input.id, "ln_sqrt");
  EXPECT_EQ(inv.op, ActInternalOp::Inv);

  const ir::ActInternal& div = Act(result, "ln_div");
  EXPECT_EQ(div.input.id, "ln_inv");
  // Multiplying the inverse square root by x - mean completes the division. "ln_mean_sub"
  // therefore has two readers, the square and this node, and must be computed before both.
  EXPECT_EQ(div.residual.id, "ln_mean_sub");
  EXPECT_EQ(div.residual_op, ActInternalResidualOp::ResidualMul);
  EXPECT_FALSE(div.residual_before_act);

  const ir::ActInternal& weight = Act(result, "ln_ln_weight");
  EXPECT_EQ(weight.input.id, "ln_div");
  EXPECT_EQ(weight.residual.id, "ln_w");
  EXPECT_EQ(weight.residual_op, ActInternalResidualOp::ResidualMul);
  // The weight holds only W values while the input is [N, H, W], so one row is repeated for every
  // row of the input.
  EXPECT_EQ(weight.broadcast_type, ir::ActInternal::I1_BCAST_ROW);

  const ir::ActInternal& last = Act(result, "ln");
  EXPECT_EQ(last.input.id, "ln_ln_weight");
  EXPECT_EQ(last.residual.id, "ln_b");
  EXPECT_EQ(last.residual_op, ActInternalResidualOp::ResidualAdd);
  EXPECT_EQ(last.broadcast_type, ir::ActInternal::I1_BCAST_ROW);
  // The last node writes the layer's own output tensor, id included, so readers of "ln" need no
  // rewiring.
  EXPECT_EQ(last.output.type, g.ln.output.type);
  EXPECT_EQ(last.output.shape.shape, g.ln.output.shape.shape);
  EXPECT_EQ(last.output.shape.layout, g.ln.output.shape.layout);

  for (const char* id :
       {"ln_mean_sub", "ln_mean_diff_square", "ln_sqrt", "ln_inv", "ln_div", "ln_ln_weight"}) {
    // The two matrix products give Float32, and each of these steps returns to bf16 at the full
    // input shape.
    EXPECT_EQ(Act(result, id).output.type, DataType::BrainFloat16) << id;
    EXPECT_EQ(Act(result, id).output.shape.shape, g.ln.input.shape.shape) << id;
  }
}

TEST(DecomposeLayerNorm, WithoutBiasEndsAtTheWeightAndDropsTheBiasConstant) {
  const LayerNormGraph g = MakeLayerNormGraph(8, false);
  const ir::InternalGraph result = DecomposeTransformerNodes(g.graph);
  const std::vector<std::string> ids = test::NodeIds(result);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"x", "ln_w", "ln_mean_weight", "ln_mean_mmul", "ln_mean_sub",
                                   "ln_mean_diff_square", "ln_variance_weight", "ln_variance",
                                   "ln_sqrt", "ln_inv", "ln_div", "ln", "GraphOutputs"}));
  const ir::ActInternal& last = Act(result, "ln");
  // With no bias to add, the weight multiply becomes the final step and takes the id "ln", so no
  // "ln_ln_weight" node appears.
  EXPECT_EQ(last.input.id, "ln_div");
  EXPECT_EQ(last.residual.id, "ln_w");
  EXPECT_EQ(last.residual_op, ActInternalResidualOp::ResidualMul);
}

// The bias constant of a LayerNorm without bias is dropped by the constant rule itself, before
// the sort: the appended chain never reads it.
TEST(DecomposeLayerNorm, AppendsTenOrElevenNodes) {
  for (const bool has_bias : {false, true}) {
    const LayerNormGraph g = MakeLayerNormGraph(4, has_bias);
    std::vector<ir::InternalNodeVariant> appended;
    // Calls the rewrite directly with a collecting callback, so the count covers just the chain
    // and its two weight constants, without the rest of the graph.
    DecomposeLayerNorm(g.ln, [&](const ir::InternalNodeVariant& n) { appended.push_back(n); });
    EXPECT_EQ(appended.size(), has_bias ? 11u : 10u);
    EXPECT_EQ(appended.back().Visit(GetTensor{}).id, "ln");
  }
}

TEST(DecomposeLayerNorm, MeanAndVarianceWeightsComeFromTheDoubleQuotient) {
  struct Case {
    std::int32_t W;
    float m;
  };
  // For W = 3 the expected value is -1/3 divided in double and rounded to float once. Negation is
  // exact, so the variance weight must be precisely -m.
  for (const Case c : {Case{1, -1.0f}, Case{3, static_cast<float>(-1.0 / 3)}}) {
    const ir::InternalGraph result = DecomposeTransformerNodes(MakeLayerNormGraph(c.W, true).graph);
    const auto* mean_weight = FindNode<ir::FloatVecConstant>(result, "ln_mean_weight");
    const auto* variance_weight = FindNode<ir::FloatVecConstant>(result, "ln_variance_weight");
    ASSERT_NE(mean_weight, nullptr);
    ASSERT_NE(variance_weight, nullptr);
    const std::size_t count = static_cast<std::size_t>(c.W) * c.W;
    EXPECT_EQ(mean_weight->values, std::vector<float>(count, c.m)) << c.W;
    EXPECT_EQ(variance_weight->values, std::vector<float>(count, -c.m)) << c.W;
  }
}

TEST(DecomposeLayerNorm, EpsilonIsOneBf16PatternForEveryLayer) {
  // As bf16, 0x3728 has exponent 110 - 127 = -17 and fraction 40/128, so it is 1.3125 * 2^-17,
  // about 1.0014e-5: the nearest bf16 value to 1e-5.
  EXPECT_EQ(LayerNormEpsilonBits(), 0x3728);
  ir::InternalModule mod;
  mod.AddFunction("a") = MakeLayerNormGraph(8, true).graph;
  mod.AddFunction("b") = MakeLayerNormGraph(16, false).graph;
  const ir::InternalModule result = PassDecomposeTransformerNodes(mod);
  // ASSERT rather than EXPECT, since the loop below would pass without checking anything if the
  // result had no functions.
  ASSERT_EQ(result.functions.size(), 2u);
  for (const auto& [name, graph] : result.functions) {
    EXPECT_EQ(Act(graph, "ln_sqrt").offset, 0x3728) << name;
  }
}

TEST(DecomposeLayerNorm, InputThatIsNotNhwThrows) {
  LayerNormGraph g = MakeLayerNormGraph(4, true);
  auto* ln = g.graph.operators[3].get<ir::LayerNorm>();
  // {2, 4, 4, 1} holds the same 32 values as the original {2, 4, 4}; only the rank and layout
  // differ.
  ln->input.shape = ir::Shape({2, 4, 4, 1}, layout::NCHW);
  EXPECT_THROW(DecomposeTransformerNodes(g.graph), std::runtime_error);
}

TEST(DecomposeTransformerNodes, ConstantWithOtherThanOneReaderThrows) {
  const ir::Tensor c = Bf("c", {4}, layout::W);
  const ir::Tensor sum = Bf("sum", {4}, layout::W);
  struct Case {
    std::vector<ir::InternalNodeVariant> nodes;
    const char* count;
  };
  // Readers are counted per operand, not per node: AddOp{c, c, sum} is one node but counts as 2.
  // In the second graph the output reads `sum`, which leaves `c` with 0.
  const std::vector<Case> cases = {
      {test::NodeList(ir::FloatVecConstant{{1, 2, 3, 4}, c}, ir::AddOp{c, c, sum},
                      ir::OutputNode{{sum}}),
       "2"},
      {test::NodeList(ir::FloatVecConstant{{1, 2, 3, 4}, c},
                      ir::FloatVecConstant{{1, 2, 3, 4}, sum}, ir::OutputNode{{sum}}),
       "0"}};
  for (const Case& k : cases) {
    ir::InternalGraph graph;
    graph.operators = k.nodes;
    const ir::InternalModule mod = test::ModuleOf(graph);
    // Serialized before the call so that the module can be compared afterwards: a pass that throws
    // must leave its input untouched.
    const auto before = NopSerialize(mod);
    try {
      PassDecomposeTransformerNodes(mod);
      ADD_FAILURE() << "no error for " << k.count << " readers";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Check failed: rel.consumers.at(n.output.id).size() == 1 (") + k.count +
                    " vs. 1) Constants can only have a single consumer");
    }
    EXPECT_EQ(NopSerialize(mod), before);
  }
}

TEST(DecomposeTransformerNodes, OtherNodesAreCopiedInDependencyOrder) {
  const ir::Tensor a = Bf("a", {1, 2, 4}, layout::NHW);
  const ir::Tensor w = Bf("w", {4, 4}, layout::HW);
  const ir::Tensor mm = test::F32("mm", {1, 2, 4}, layout::NHW);
  const ir::Tensor act = Bf("act", {1, 2, 4}, layout::NHW);
  const ir::Tensor dead = Bf("dead", {4}, layout::W);
  ir::ActInternal convert{};
  convert.input = mm;
  convert.output = act;
  ir::InternalGraph graph;
  // Stored out of order, with a node the output does not need.
  graph.operators =
      test::NodeList(ir::Var{a}, ir::MatMul{a, w, mm}, ir::FloatVecConstant{{1, 0, 0, 1}, w},
                     convert, ir::ActInternal{}, ir::OutputNode{{act}});
  // Node 4 reads `act` and writes `dead`, which no node reads, so it must be missing from the
  // result. The MatMul is stored ahead of its constant `w`, and the expected ids put "w" before
  // "mm".
  graph.operators[4].get<ir::ActInternal>()->input = act;
  graph.operators[4].get<ir::ActInternal>()->output = dead;
  graph.quantization_params["a"] = {{1.0f, 0}};
  const ir::InternalGraph result = DecomposeTransformerNodes(graph);
  EXPECT_EQ(test::NodeIds(result),
            (std::vector<std::string>{"a", "w", "mm", "act", "GraphOutputs"}));
  EXPECT_TRUE(result.quantization_params.empty());
  EXPECT_EQ(FindNode<ir::FloatVecConstant>(result, "w")->values, (std::vector<float>{1, 0, 0, 1}));
}

// Per row over W: (x - mean) / sqrt(var + 1e-5) * weight + bias, in double.
std::vector<double> LayerNormReference(const std::vector<float>& x, const std::vector<float>& w,
                                       const std::vector<float>& b, std::size_t W) {
  std::vector<double> out(x.size());
  // Batches and heights are flattened into rows, so 2 x 4 x 64 values make 8 rows. W must be
  // nonzero and divide x.size() evenly, or the last row would read past the end.
  for (std::size_t r = 0; r * W < x.size(); ++r) {
    double mean = 0;
    for (std::size_t c = 0; c < W; ++c) mean += x[r * W + c];
    mean /= W;
    double var = 0;
    for (std::size_t c = 0; c < W; ++c) var += (x[r * W + c] - mean) * (x[r * W + c] - mean);
    // Divides by W and not W - 1, matching the 1/W entries of the variance weight. A row {1, 3}
    // has mean 2 and variance 1.
    var /= W;
    for (std::size_t c = 0; c < W; ++c) {
      out[r * W + c] = (x[r * W + c] - mean) / std::sqrt(var + 1e-5) * w[c] + b[c];
    }
  }
  return out;
}

TEST(DecomposeLayerNorm, AgreesWithAFloatReferenceOnTheBf16Interpreter) {
  const std::int32_t W = 64;
  const LayerNormGraph g = MakeLayerNormGraph(W, true, 2, 4, 7);
  const ir::InternalGraph result = DecomposeTransformerNodes(g.graph);
  // The reference reads its values from the graph before the rewrite, by position, so it does not
  // depend on the pass. Since x is itself a constant, the interpreter needs no separate input.
  const std::vector<double> expected =
      LayerNormReference(g.graph.operators[0].get<ir::FloatVecConstant>()->values,
                         g.graph.operators[1].get<ir::FloatVecConstant>()->values,
                         g.graph.operators[2].get<ir::FloatVecConstant>()->values, W);
  test::ExpectRowsClose(test::RunOnBf16Interpreter(result, g.ln.output), expected, W);
}

}  // namespace
}  // namespace nyra::compile
