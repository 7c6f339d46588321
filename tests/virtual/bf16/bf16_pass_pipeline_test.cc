// A small float convolutional network taken down the bf16 road's passes and run on the bf16
// interpreter, against the float32 interpreter on the original network.
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "support/float_graph_builder.h"
#include "support/graph_builder.h"
#include "virtual/bf16/brain_float_graph_passes.h"
#include "virtual/bf16/mem_alloc_orvik2c.h"
#include "virtual/pass_duplicate_nodes.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::compile {
namespace {

using ir::DataType;
using test::FloatGraph;
using test::FT;

std::vector<float> Random(std::size_t count, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = dist(rng);
  return values;
}

ir::Tensor Conv3x3(FloatGraph& g, const std::string& id, const ir::Tensor& in, unsigned seed) {
  const std::int32_t channels = in.shape.shape[1];
  const ir::Tensor w =
      g.Const(id + "_w", {channels, channels, 3, 3}, ir::layout::OIHW,
              Random(static_cast<std::size_t>(channels * channels * 9), seed, 0.3f));
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = channels;
  conv.input = in;
  conv.weight = w;
  conv.output = ir::Tensor{DataType::Float32, in.shape, id};
  return g.Add(conv);
}

// x -> conv + bias + ReLU -> r1 -> conv + bias -> a2; ReLU(r1 + a2) -> global average pool.
FloatGraph SmallResidualNet() {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 6, 6});
  const ir::Tensor c1 = Conv3x3(g, "c1", x, 1);
  const ir::Tensor k1 = g.Const("k1", {8}, ir::layout::C, Random(8, 2, 0.5f));
  const ir::Tensor r1 = g.Unary<ir::ReLU>("r1", g.BiasAdd("b1", c1, k1));
  const ir::Tensor c2 = Conv3x3(g, "c2", r1, 3);
  const ir::Tensor k2 = g.Const("k2", {8}, ir::layout::C, Random(8, 4, 0.5f));
  const ir::Tensor a2 = g.BiasAdd("b2", c2, k2);
  const ir::Tensor r2 = g.Unary<ir::ReLU>("r2", g.Sum("s", r1, a2));
  const ir::Tensor p = g.Add(ir::AvgPooling2d{r2, FT("p", {1, 8, 1, 1}, ir::layout::NCHW)});
  g.Output({p});
  return g;
}

// The bf16 cast pass list, then the integer-bf16 pass list of a convolutional graph.
ir::InternalModule Bf16Road(const ir::InternalModule& mod) {
  ir::InternalModule m = PassDuplicateNodesF32(mod);
  m = PassCastToBf16(m);
  m = PassFoldBf16Constants(m);
  m = PassValidateInputIr(m);
  m = PassTransformToBf16Conv(m);
  m = PassFoldRedundantCasts(m);
  m = passMergeRegularActivationBf16(m);
  m = passMergeResidualActivationBf16(m);
  return PassAttachAccMemToOutput(m);
}

std::vector<float> RunInterpreter(const ir::InternalGraph& graph, ExecutionTarget target,
                                  std::vector<float> input, std::size_t outputs = 8) {
  const Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  const std::unique_ptr<execute::interpreter::Interpreter> interpreter =
      execute::interpreter::CreateInterpreter(
          graph, "net", target, execute::interpreter::CompatibilityMode::NONE, arch, CCfg());
  std::vector<float> out(outputs);
  interpreter->Run({input.data(), out.data()});
  return out;
}

TEST(Bf16PassPipeline, SmallResidualNetworkMatchesFloat32WithinBf16Rounding) {
  const FloatGraph net = SmallResidualNet();
  const ir::InternalModule road = Bf16Road(net.Module());
  const ir::InternalGraph& graph = road.functions.at("main");

  // The road fused every operator: a cast in, two convolutions with one regular and one
  // residual block, the pooling as a depthwise convolution, and its staging out.
  std::vector<std::string> kinds;
  for (const auto& node : graph.operators) {
    if (node.is<ir::ActRegularBf16>()) kinds.push_back("ActRegularBf16");
    if (node.is<ir::ActResidualBf16>()) kinds.push_back("ActResidualBf16");
    if (node.is<ir::Conv2d>()) kinds.push_back("Conv2d");
    if (node.is<ir::Cast>()) kinds.push_back("Cast");
    if (node.is<ir::AddOp>() || node.is<ir::BiasAdd>() || node.is<ir::ReLU>() ||
        node.is<ir::AvgPooling2d>()) {
      kinds.push_back("unfused");
    }
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"Cast", "Conv2d", "ActRegularBf16", "Conv2d",
                                      "ActResidualBf16", "Conv2d", "ActRegularBf16", "Cast"}));
  EXPECT_EQ(graph.GetOutputs(), std::vector<std::string>{"p_fp32"});
  const Relations relations(graph);
  EXPECT_TRUE(GetAllocationConflicts(ComputeMemoryAllocations(relations), relations).empty());

  // Caller buffers are NHWC; one buffer feeds both runs.
  const std::vector<float> input = Random(8 * 36, 5, 1.0f);
  const std::vector<float> expected =
      RunInterpreter(net.graph, ExecutionTarget::Interpreter, input);
  const std::vector<float> actual =
      RunInterpreter(graph, ExecutionTarget::InterpreterHwBf16, input);
  ASSERT_EQ(actual.size(), expected.size());
  // The ReLUs leave a mean well away from zero in most channels.
  EXPECT_GE(std::count_if(expected.begin(), expected.end(), [](float v) { return v > 0.05f; }), 4);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Each bf16 rounding is at most 2^-9 relative; a handful of them in a row.
    EXPECT_NEAR(actual[i], expected[i], 0.02 * std::max(1.0f, std::fabs(expected[i])))
        << "channel " << i;
  }
}

// x -> MatMul + bias -> GELU -> MatMul + bias, added to x.
FloatGraph TransformerBlock() {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 16}, ir::layout::NHW);
  const ir::Tensor w1 = g.Const("w1", {32, 16}, ir::layout::HW, Random(32 * 16, 6, 0.3f));
  const ir::Tensor h1 = g.Add(ir::MatMul{x, w1, FT("h1", {1, 4, 32}, ir::layout::NHW)});
  const ir::Tensor b1 = g.Const("b1", {32}, ir::layout::W, Random(32, 7, 0.5f));
  const ir::Tensor act = g.Unary<ir::GELU>("g", g.BiasAdd("a1", h1, b1));
  const ir::Tensor w2 = g.Const("w2", {16, 32}, ir::layout::HW, Random(16 * 32, 8, 0.3f));
  const ir::Tensor h2 = g.Add(ir::MatMul{act, w2, FT("h2", {1, 4, 16}, ir::layout::NHW)});
  const ir::Tensor b2 = g.Const("b2", {16}, ir::layout::W, Random(16, 9, 0.5f));
  g.Output({g.Sum("s", x, g.BiasAdd("a2", h2, b2))});
  return g;
}

// The bf16 cast pass list, then the integer-bf16 pass list of a matrix-multiply graph. Its
// attention splitting and padding and the transformer decomposition have nothing to do here;
// the topological sort stands in for the one of the later matrix steps, since the merge leaves
// a graph without memory conflicts in output-id order.
ir::InternalModule Bf16MatrixRoad(const ir::InternalModule& mod) {
  ir::InternalModule m = PassDuplicateNodesF32(mod);
  m = PassCastToBf16(m);
  m = PassFoldBf16Constants(m);
  m = PassValidateInputIr(m);
  m = PassStandariseMatMulShapes(m);
  m = PassTransformToBf16Conv(m);
  m = PassFoldRedundantCasts(m);
  m = PassMergeMatMulAct(m);
  m = PassTopoSort(m);
  return PassAttachAccMemToOutput(m);
}

TEST(Bf16PassPipeline, TransformerBlockMatchesFloat32WithinBf16Rounding) {
  const FloatGraph net = TransformerBlock();
  const ir::InternalModule road = Bf16MatrixRoad(net.Module());
  const ir::InternalGraph& graph = road.functions.at("main");
  for (const auto& node : graph.operators) {
    EXPECT_FALSE(node.is<ir::AddOp>() || node.is<ir::BiasAdd>() || node.is<ir::GELU>())
        << node.Visit(GetTensor{}).id << " is left unmerged";
  }
  const auto* first =
      graph.operators.size() > 0 ? test::Find<ir::ActInternal>(graph, "g") : nullptr;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->approx_op, ir::ActApproxBf16Type::GELU);
  const Relations relations(graph);
  EXPECT_TRUE(GetAllocationConflicts(ComputeMemoryAllocations(relations), relations).empty());

  const std::vector<float> input = Random(4 * 16, 10, 1.0f);
  const std::vector<float> expected =
      RunInterpreter(net.graph, ExecutionTarget::Interpreter, input, 64);
  const std::vector<float> actual =
      RunInterpreter(graph, ExecutionTarget::InterpreterHwBf16, input, 64);
  EXPECT_GE(
      std::count_if(expected.begin(), expected.end(), [](float v) { return std::fabs(v) > 0.1f; }),
      16);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 0.03 * std::max(1.0f, std::fabs(expected[i])))
        << "element " << i;
  }
}

}  // namespace
}  // namespace nyra::compile
