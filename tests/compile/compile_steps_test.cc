// The bf16 pass pipelines: the branch choice, the step tables and the restored input order.
#include "compile/compile_steps.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/arch.h"
#include "support/float_graph_builder.h"
#include "support/graph_builder.h"
#include "virtual/bf16/brain_float_block_layout_padding.h"

namespace nyra::compile {
namespace {

using ir::DataType;
using test::FloatGraph;
using test::FT;

// Checks the pass pipelines in two ways. Some tests only compare the ordered names of a step list,
// which Names extracts without running a step; others run steps on small graphs and look at the
// module that comes out. The float graphs go through RunNyraPassesForBf16Cast first, and its
// result goes with a map from function name to input ids into RunNyraPassesForIntBF16. InputIds
// and CountOf then read the function "main" of the result, so a rewrite shows as node kinds that
// vanish or appear.
std::vector<std::string> Names(const std::vector<PassStep>& steps) {
  std::vector<std::string> names;
  for (const PassStep& step : steps) names.push_back(step.name);
  return names;
}

TEST(IsMatMulGraph, TellsTokenInputsFromImages) {
  FloatGraph image;
  image.Var("x", {1, 8, 4, 4}, ir::layout::NCHW);
  FloatGraph tokens;
  tokens.Var("t", {1, 4, 16}, ir::layout::NHW);
  tokens.Var("m", {4, 16}, ir::layout::HW);
  // One NCHW input is enough for a false answer, even after a token input. The token Var comes
  // first here, so a check that stopped at the first input would wrongly answer true.
  FloatGraph mixed;
  mixed.Var("t", {1, 4, 16}, ir::layout::NHW);
  mixed.Var("x", {1, 8, 4, 4}, ir::layout::NCHW);
  // With no Var at all, nothing speaks against the matrix branch, so the answer is true; the
  // module without functions below follows the same rule.
  FloatGraph constants_only;
  constants_only.Const("k", {8}, ir::layout::C);
  EXPECT_FALSE(IsMatMulGraph(image.Module()));
  EXPECT_TRUE(IsMatMulGraph(tokens.Module()));
  EXPECT_FALSE(IsMatMulGraph(mixed.Module()));
  EXPECT_TRUE(IsMatMulGraph(constants_only.Module()));
  EXPECT_TRUE(IsMatMulGraph(ir::InternalModule()));
}

// The two integer roads share their rows: each road's list is the table's rows of that road,
// in table order.
TEST(IntegerPassPipelines, EachRoadTakesItsRowsInTheirFixedOrder) {
  // Both lists are written out in full, so adding, moving or dropping a table row must be repeated
  // here. Fifteen names are common to both roads and keep the same relative order;
  // AttachQuantizationInfo is on the interpreter's list alone.
  const struct {
    IntegerRoad road;
    std::vector<std::string> names;
  } cases[] = {
      {IntegerRoad::Compile,
       {"RefuseSignedQuantisedOutputs",
        "LimitBatchDimension",
        "MapSiLUToHSwish",
        "FoldQuantize",
        "ReplaceAdd",
        "TransformToConv",
        "RepackConcatOutputs",
        "ExecuteConstants",
        "FcWeightsAsOihw",
        "DuplicateNodes",
        "FusePadAndQConv",
        "FusePadAndMaxPool",
        "InsertBias",
        "FixResidual",
        "ChainLoneActivations",
        "UpdateBias",
        "MergeActRegular",
        "MergeActResidual",
        "PadIoChannels",
        "ValidateInputIR",
        "ComputeParameters",
        "PreserveInputOrder"}},
      {IntegerRoad::InterpreterHw,
       {"RefuseSignedQuantisedOutputs", "MapSiLUToHSwish", "FoldQuantize", "TransformToConv",
        "RepackConcatOutputs", "ExecuteConstants", "DuplicateNodes", "FusePadAndQConv",
        "FusePadAndMaxPool", "InsertBias", "FixResidual", "ChainLoneActivations", "MergeActRegular",
        "MergeActResidual", "PreserveInputOrder", "AttachQuantizationInfo"}},
  };
  for (const auto& c : cases) {
    // An empty context is enough because only the names are read and no step is run.
    EXPECT_EQ(Names(IntegerSteps(c.road, {})), c.names) << static_cast<int>(c.road);
  }
}

// A signed quantised graph output is refused on the compile road whatever the batch cutting:
// the batch limit hands on no quantisation map, so the refusal reads the host's before it.
TEST(IntegerPassPipelines, CompileRoadRefusesASignedQuantisedOutputUnderBatchCutting) {
  for (const int factor : {1, 2}) {
    SCOPED_TRACE(factor);
    test::GraphBuilder b;
    // Both tensors are graph inputs handed straight to the output. The unsigned x is listed first,
    // so the refusal has to pass over it and name y.
    const ir::Tensor x = b.Var("x", {2, 16, 4, 4}, DataType::UInt8);
    const ir::Tensor y = b.Var("y", {2, 16, 4, 4}, DataType::Int8);
    b.Output({x, y});
    ir::InternalModule mod = b.Module();
    ir::InternalGraph& g = mod.functions.begin()->second;
    // Both tensors get an entry, so merely being in the quantisation map cannot be what tells the
    // refused output from the accepted one.
    g.quantization_params["x"] = {{0.5F, 3}};
    g.quantization_params["y"] = {{0.25F, 0}};
    const CCfg cfg = *CCfg::FromString(
        "max_tile_height: 64\nmax_tile_width: 64\nbatch_cutting_factor: " + std::to_string(factor));
    // The rows up to the refusal: what follows it needs the architecture and the parameters.
    std::vector<PassStep> steps = IntegerSteps(IntegerRoad::Compile, {.cfg = &cfg});
    const auto refusal = std::find_if(steps.begin(), steps.end(), [](const PassStep& step) {
      return step.name == "RefuseSignedQuantisedOutputs";
    });
    // This must stop the test when the row is missing, since std::next of the end iterator below
    // would be undefined.
    ASSERT_NE(refusal, steps.end());
    steps.erase(std::next(refusal), steps.end());
    try {
      RunSteps(mod, steps);
      // Reached only if no step threw. An exception of another type is not caught here and fails
      // the test through the framework.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("Quantised graph output 'y'"), std::string::npos)
          << e.what();
    }
  }
}

// The hook sees each step's own result, in step order, before the next step reads it.
TEST(RunSteps, HookSeesEachStepsResultBeforeTheNextStep) {
  // The inner lambda captures the name by value because it runs after add_function has returned.
  // It copies the const input module and adds one function, so the function count tells how many
  // steps have run.
  const auto add_function = [](std::string name) {
    return PassStep{name, [name](const ir::InternalModule& m) {
                      ir::InternalModule out = m;
                      out.AddFunction(name);
                      return out;
                    }};
  };
  std::vector<std::string> seen;
  const ir::InternalModule result =
      RunSteps(ir::InternalModule(), {add_function("a"), add_function("b"), add_function("c")},
               [&seen](const PassStep& step, const ir::InternalModule& m) {
                 seen.push_back(step.name + ":" + std::to_string(m.functions.size()));
               });
  // The counts 1, 2, 3 prove the timing: a hook called only after the whole run would have seen 3
  // each time.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(result.functions.size(), 3u);
}

TEST(Bf16PassPipelines, StepsRunInTheirFixedOrder) {
  EXPECT_EQ(Names(Bf16CastSteps()),
            (std::vector<std::string>{"DuplicateNodesFp32", "[BF16] CastToBf16",
                                      "[BF16] FoldBf16Constants", "ValidateInputIR"}));
  const InputOrderMap order;
  // The flag selects the branch: true gives the matrix list, false the convolutional one. Both end
  // by attaching the output memory and then restoring the input order. Names are compared exactly,
  // including letter case.
  EXPECT_EQ(Names(IntBf16Steps(true, order)),
            (std::vector<std::string>{"[BF16] MatMulStandarise", "[BF16] SplitSelfAttention",
                                      "[Bf16] PadAttention", "[BF16] TransformToConv",
                                      "[BF16] FoldRedundantCasts", "[BF16] MergeActMatMul",
                                      "[BF16] DecomposeTransformerNodes",
                                      "[BF16] AttachAccMemToOutput", "PreserveInputOrder"}));
  EXPECT_EQ(Names(IntBf16Steps(false, order)),
            (std::vector<std::string>{"[BF16] TransformToConv", "[BF16] FoldRedundantCasts",
                                      "[BF16] MergeActRegular", "[BF16] MergeActResidual",
                                      "[BF16] AttachAccMemToOutput", "PreserveInputOrder"}));
}

// The fixed seed makes a constant the same on every call within one build. The count must equal
// the product of the constant's extents, for example 8 * 8 * 1 * 1 = 64 for the 1x1 weights.
std::vector<float> Random(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> values(count);
  for (float& v : values) v = d(rng);
  return values;
}

// Two image inputs, each through a 1x1 convolution with bias (the first also ReLU), as two
// outputs.
FloatGraph TwoInputNet() {
  FloatGraph g;
  const ir::Tensor a = g.Var("a", {1, 8, 4, 4});
  const ir::Tensor b = g.Var("b", {1, 8, 4, 4});
  const ir::Tensor wa = g.Const("wa", {8, 8, 1, 1}, ir::layout::OIHW, Random(64, 1));
  const ir::Tensor ka = g.Const("ka", {8}, ir::layout::C, Random(8, 2));
  const ir::Tensor ra = g.Unary<ir::ReLU>("ra", g.BiasAdd("sa", g.Conv("ca", a, wa, 8), ka));
  const ir::Tensor wb = g.Const("wb", {8, 8, 1, 1}, ir::layout::OIHW, Random(64, 3));
  // This branch ends at its convolution, with no BiasAdd or ReLU, which is why the module holds
  // exactly one BiasAdd after the cast.
  const ir::Tensor cb = g.Conv("cb", b, wb, 8);
  g.Output({ra, cb});
  return g;
}

std::vector<std::string> InputIds(const ir::InternalModule& mod) {
  std::vector<std::string> ids;
  // Ids are collected in operator order, so the result reflects where the Var nodes stand in the
  // list.
  for (const auto& node : mod.functions.at("main").operators) {
    if (const auto* var = node.get<ir::Var>()) ids.push_back(var->output.id);
  }
  return ids;
}

template <typename T>
int CountOf(const ir::InternalModule& mod) {
  const auto& ops = mod.functions.at("main").operators;
  // The lambda's parameter type is dependent, so the member template call needs the template
  // keyword to parse.
  return static_cast<int>(
      std::count_if(ops.begin(), ops.end(), [](const auto& n) { return n.template is<T>(); }));
}

TEST(Bf16PassPipelines, ConvolutionalBranchMergesActivationsAndRestoresTheInputOrder) {
  const ir::InternalModule cast = RunNyraPassesForBf16Cast(TwoInputNet().Module());
  EXPECT_GE(CountOf<ir::Cast>(cast), 2);
  EXPECT_EQ(CountOf<ir::BiasAdd>(cast), 1);
  // The order a, b is already the graph's own, so only the reversed one shows that the map is
  // obeyed. Both runs start from the same const cast module.
  for (const std::vector<std::string>& order :
       {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"b", "a"}}) {
    const ir::InternalModule result = RunNyraPassesForIntBF16(cast, {{"main", order}});
    EXPECT_EQ(InputIds(result), order);
    // The bias and the ReLU went into the activation node, and each output is staged out.
    EXPECT_EQ(CountOf<ir::BiasAdd>(result), 0);
    EXPECT_EQ(CountOf<ir::ReLU>(result), 0);
    // One per convolution: the branch without bias or ReLU gets an activation node too.
    EXPECT_EQ(CountOf<ir::ActRegularBf16>(result), 2);
    EXPECT_EQ(CountOf<ir::ActInternal>(result), 0);
  }
}

// x -> MatMul + bias -> GELU -> MatMul + bias, added to x.
FloatGraph TransformerMlp() {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 16}, ir::layout::NHW);
  const ir::Tensor w1 = g.Const("w1", {32, 16}, ir::layout::HW, Random(32 * 16, 6));
  // The weight is output width by input width: 1x4x16 with a 32x16 weight gives 1x4x32. The second
  // product returns to 1x4x16, which the sum with x needs.
  const ir::Tensor h1 = g.Add(ir::MatMul{x, w1, FT("h1", {1, 4, 32}, ir::layout::NHW)});
  const ir::Tensor b1 = g.Const("b1", {32}, ir::layout::W, Random(32, 7));
  const ir::Tensor act = g.Unary<ir::GELU>("g", g.BiasAdd("a1", h1, b1));
  const ir::Tensor w2 = g.Const("w2", {16, 32}, ir::layout::HW, Random(16 * 32, 8));
  const ir::Tensor h2 = g.Add(ir::MatMul{act, w2, FT("h2", {1, 4, 16}, ir::layout::NHW)});
  const ir::Tensor b2 = g.Const("b2", {16}, ir::layout::W, Random(16, 9));
  g.Output({g.Sum("s", x, g.BiasAdd("a2", h2, b2))});
  return g;
}

TEST(Bf16PassPipelines, MatrixBranchLowersToActivationUnitNodes) {
  const ir::InternalModule result = RunNyraPassesForIntBF16(
      RunNyraPassesForBf16Cast(TransformerMlp().Module()), {{"main", {"x"}}});
  // The only input is NHW, so the matrix branch is taken and the convolutional branch's activation
  // node must not appear.
  EXPECT_EQ(CountOf<ir::ActRegularBf16>(result), 0);
  EXPECT_EQ(CountOf<ir::BiasAdd>(result), 0);
  EXPECT_EQ(CountOf<ir::AddOp>(result), 0);
  EXPECT_EQ(CountOf<ir::GELU>(result), 0);
  // A lower bound, so the test does not depend on how many nodes the decomposition yields.
  EXPECT_GE(CountOf<ir::ActInternal>(result), 2);
  EXPECT_EQ(InputIds(result), std::vector<std::string>{"x"});
}

TEST(Bf16PassPipelines, IpListEndsWithBlockLayoutPaddingWhateverTheFunctionName) {
  const Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  const ir::InternalModule mod = TwoInputNet().Module();
  const InputOrderMap order{{"main", {"a", "b"}}};
  // The expected module is built from the separate stages, with the padding last. Comparing
  // serialised bytes catches differences in constants as well as in structure.
  const ir::InternalModule expected = PassBlockLayoutPaddingBf16(
      RunNyraPassesForIntBF16(RunNyraPassesForBf16Cast(mod), order), arch);
  EXPECT_EQ(test::Bytes(RunNyraPassesForIpBF16(mod, arch, "main", order)), test::Bytes(expected));
  // The module's function and the order map's key are still "main"; only the name argument
  // changes, and it must not affect the result.
  EXPECT_EQ(test::Bytes(RunNyraPassesForIpBF16(mod, arch, "anything", order)),
            test::Bytes(expected));
  // The 8-channel accumulators became one block of 64.
  const auto* conv = test::Find<ir::Conv2d>(expected.functions.at("main"), "cb");
  // Stops the test before the null pointer would be dereferenced.
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->output.shape.shape[1], 64);
}

}  // namespace
}  // namespace nyra::compile
