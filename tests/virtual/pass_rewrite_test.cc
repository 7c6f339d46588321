// SiLU mapping, batch limiting, concatenation merging, pruning and requantize folding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/check_failure.h"
#include "support/graph_builder.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::compile {
namespace {

using test::Find;
using test::GraphBuilder;
using test::Ids;
using test::MakeTensor;
using test::OnlyGraph;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> InputIds(const ir::Concatenate& cat) {
  std::vector<std::string> ids;
  for (const auto& t : cat.inputs) ids.push_back(t.id);
  return ids;
}

template <typename Fn>
std::string ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(SingleFunctionPassesDeathTest, NeedExactlyOneFunction) {
  using Pass = ir::InternalModule (*)(const ir::InternalModule&);
  ir::InternalModule two;
  two.AddFunction("a");
  two.AddFunction("b");
  for (Pass pass :
       {&PassMergeCats, &PassPruneGraph, &PassFoldQuantizeChains, &PassPruneNopQuantize}) {
    EXPECT_CHECK_FAILURE(pass(two), "Received more than 1 IR functions in the module");
    EXPECT_CHECK_FAILURE(pass(ir::InternalModule{}),
                         "Received more than 1 IR functions in the module");
  }
}

TEST(FoldQuantizeDeathTest, ScaleFromAnotherKindOfNodeFailsTheConstantCheck) {
  GraphBuilder b;
  const auto x = b.Var("x");
  ir::Requantize r;
  r.input = x;
  r.input_scale = b.IntConst("int_scale", {1});  // a scale must be a float constant
  r.input_zero_point = b.IntConst("iz", {0});
  r.output_scale = b.FloatConst("os", {0.5F});
  r.output_zero_point = b.IntConst("oz", {0});
  r.output = GraphBuilder::Like(x, "r");
  b.Push(r);
  b.Output({b.Concat("cat", {r.output, x})});
  EXPECT_CHECK_FAILURE(PassPruneNopQuantize(b.Module()),
                       "Check failed: rel\\.ops\\.at\\(t\\.id\\)\\.is<MT>\\(\\)");
}

// ---------------------------------------------------------------------------------------
// SiLU mapping.

ir::Tensor AddSiLU(GraphBuilder& b, const std::string& id, const ir::Tensor& in) {
  ir::SiLU silu;
  silu.input = in;
  silu.input_scale = b.FloatConst(id + "_is", {0.5F});
  silu.input_zero_point = b.IntConst(id + "_iz", {1});
  silu.sigmoid_scale = b.FloatConst(id + "_ss", {0.25F});
  silu.sigmoid_zero_point = b.IntConst(id + "_sz", {2});
  silu.output_scale = b.FloatConst(id + "_os", {0.125F});
  silu.output_zero_point = b.IntConst(id + "_oz", {3});
  silu.output = GraphBuilder::Like(in, id);
  return b.Push(silu);
}

TEST(MapSiLUToHSwish, ReplacesEverySiLUInPlace) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto s1 = AddSiLU(b, "s1", x);
  ir::SiLUFp fp;
  fp.input = s1;
  fp.output = MakeTensor("fp");
  b.Push(fp);
  const auto s2 = AddSiLU(b, "s2", fp.output);
  b.Output({s2});
  ir::InternalModule mod = b.Module();
  mod.functions.at("main").quantization_params = {{"x", {{1.0F, 0}}}};

  const ir::InternalGraph& before = OnlyGraph(mod);
  const ir::InternalModule result = PassMapSiLUToHSwish(mod);
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_EQ(Ids(g), Ids(before));
  ASSERT_EQ(g.operators.size(), before.operators.size());
  int hswish_count = 0;
  for (std::size_t i = 0; i < g.operators.size(); ++i) {
    const auto* silu = before.operators[i].get<ir::SiLU>();
    if (silu == nullptr) {
      EXPECT_EQ(g.operators[i].index(), before.operators[i].index());
      EXPECT_EQ(g.operators[i].Visit([](const auto& n) { return test::Bytes(n); }),
                before.operators[i].Visit([](const auto& n) { return test::Bytes(n); }));
      continue;
    }
    const auto* hswish = g.operators[i].get<ir::HSwish>();
    ASSERT_NE(hswish, nullptr);
    ++hswish_count;
    EXPECT_EQ(test::Bytes(hswish->input), test::Bytes(silu->input));
    EXPECT_EQ(test::Bytes(hswish->input_scale), test::Bytes(silu->input_scale));
    EXPECT_EQ(test::Bytes(hswish->input_zero_point), test::Bytes(silu->input_zero_point));
    EXPECT_EQ(test::Bytes(hswish->output_scale), test::Bytes(silu->output_scale));
    EXPECT_EQ(test::Bytes(hswish->output_zero_point), test::Bytes(silu->output_zero_point));
    EXPECT_EQ(test::Bytes(hswish->output), test::Bytes(silu->output));
  }
  EXPECT_EQ(hswish_count, 2);
  EXPECT_NE(Find<ir::FloatVecConstant>(g, "s1_ss"), nullptr);
  EXPECT_NE(Find<ir::SiLUFp>(g, "fp"), nullptr);
  EXPECT_THAT(g.quantization_params, IsEmpty());
}

// ---------------------------------------------------------------------------------------
// Batch limiting.

// x (8x16x8x8) -> conv with constant weights -> y; the weight's first extent (16) is a
// multiple of 4, and a bias constant of 6 values is not.
ir::InternalModule BatchModule(std::int32_t batch) {
  GraphBuilder b;
  const auto x = b.Var("x", {batch, 16, 8, 8});
  ir::QuantizedConv2d conv;
  conv.input = x;
  conv.weight = b.Int8Const("w", {16, 16, 1, 1});
  conv.input_scale = b.FloatConst("is", {0.5F});
  conv.input_zero_point = b.IntConst("iz", {0});
  conv.weight_scale = b.FloatConst("ws", {0.5F});
  conv.weight_zero_point = b.IntConst("wz", {0});
  conv.output = MakeTensor("y", {batch, 16, 8, 8}, ir::DataType::Int32);
  b.Push(conv);
  ir::BiasAdd bias;
  bias.data = conv.output;
  bias.bias = b.IntConst("bias", {0, 0, 0, 0, 0, 0});
  bias.output = MakeTensor("z", {batch, 16, 8, 8}, ir::DataType::Int32);
  b.Push(bias);
  b.Output({bias.output});
  ir::InternalModule mod = b.Module();
  mod.functions.at("main").quantization_params = {{"x", {{0.5F, 0}}}};
  mod.functions.at("main").name_counter = 9;
  return mod;
}

TEST(LimitBatchDimension, DividesEveryActivationCopy) {
  const ir::InternalModule result = PassLimitBatchDimension(BatchModule(8), 4);
  const ir::InternalGraph& g = OnlyGraph(result);
  const auto* var = Find<ir::Var>(g, "x");
  EXPECT_THAT(var->output.shape.shape, ElementsAre(2, 16, 8, 8));
  EXPECT_EQ(var->output.shape.size, 2 * 16 * 8 * 8);
  const auto* conv = Find<ir::QuantizedConv2d>(g, "y");
  EXPECT_THAT(conv->input.shape.shape, ElementsAre(2, 16, 8, 8));
  EXPECT_THAT(conv->output.shape.shape, ElementsAre(2, 16, 8, 8));
  EXPECT_THAT(conv->weight.shape.shape, ElementsAre(16, 16, 1, 1));
  EXPECT_THAT(conv->input_scale.shape.shape, ElementsAre(1));
  const auto* bias = Find<ir::BiasAdd>(g, "z");
  EXPECT_THAT(bias->data.shape.shape, ElementsAre(2, 16, 8, 8));
  EXPECT_THAT(bias->bias.shape.shape, ElementsAre(6));
  const auto* out = Find<ir::OutputNode>(g, "GraphOutputs");
  EXPECT_THAT(out->outputs[0].shape.shape, ElementsAre(2, 16, 8, 8));
  EXPECT_EQ(out->outputs[0].shape.size, 2 * 16 * 8 * 8);
  EXPECT_THAT(Find<ir::Int8VecConstant>(g, "w")->output.shape.shape, ElementsAre(16, 16, 1, 1));
  EXPECT_THAT(g.quantization_params, IsEmpty());
  EXPECT_EQ(g.name_counter, 0);
}

TEST(LimitBatchDimension, RejectsABatchThatIsNotAMultiple) {
  EXPECT_EQ(ErrorOf([] { PassLimitBatchDimension(BatchModule(6), 4); }),
            "Check failed: batch % batch_factor == 0 Number of batches 6 is not a multiple of "
            "batch_factor 4");
}

TEST(LimitBatchDimension, RejectsFactorsBelowOne) {
  for (std::int64_t factor : {0, -2}) {
    EXPECT_EQ(ErrorOf([&] { PassLimitBatchDimension(BatchModule(8), factor); }),
              "Check failed: batch_factor > 0 Invalid value for batch_factor. Expected >0.");
    EXPECT_EQ(ErrorOf([&] { PassLimitBatchDimension(ir::Graph{}, factor); }),
              "Check failed: batch_factor > 0 Invalid value for batch_factor. Expected >0.");
  }
}

TEST(LimitBatchDimension, FactorOneCopiesEverything) {
  ir::InternalModule mod = BatchModule(8);
  mod.AddFunction("other");
  EXPECT_EQ(test::Bytes(PassLimitBatchDimension(mod, 1)), test::Bytes(mod));
  EXPECT_EQ(PassLimitBatchDimension(mod, 1).functions.at("main").name_counter, 9);
  EXPECT_EQ(test::Bytes(PassLimitBatchDimension(ir::InternalModule{}, 1)),
            test::Bytes(ir::InternalModule{}));
}

TEST(LimitBatchDimensionDeathTest, NeedsOneFunctionAboveFactorOne) {
  EXPECT_CHECK_FAILURE(PassLimitBatchDimension(ir::InternalModule{}, 2),
                       "Received more than 1 IR functions in the module");
}

TEST(LimitBatchDimension, RejectsATensorWithoutExtents) {
  GraphBuilder b;
  ir::Var var;
  var.output = ir::Tensor{ir::DataType::Int8, ir::Shape({}, ir::Layout{}), "scalar"};
  b.Push(var);
  b.Output({var.output});
  EXPECT_THAT(ErrorOf([&] { PassLimitBatchDimension(b.Module(), 2); }), HasSubstr("scalar"));
}

TEST(LimitBatchDimension, LeavesAnUnusedResidualOfActInternal) {
  GraphBuilder b;
  const auto x = b.Var("x", {4, 8, 8}, ir::DataType::BrainFloat16);
  ir::ActInternal act;
  act.input = x;
  act.residual = MakeTensor("unused_residual", {4, 8, 8}, ir::DataType::BrainFloat16);
  act.output = GraphBuilder::Like(x, "act");
  b.Push(act);
  b.Output({act.output});
  const ir::InternalModule result = PassLimitBatchDimension(b.Module(), 2);
  const ir::InternalGraph& g = OnlyGraph(result);
  const auto* act_out = Find<ir::ActInternal>(g, "act");
  EXPECT_THAT(act_out->input.shape.shape, ElementsAre(2, 8, 8));
  EXPECT_THAT(act_out->residual.shape.shape, ElementsAre(4, 8, 8));
}

ir::Graph HostBatchGraph(std::int32_t batch) {
  ir::Graph g;
  ir::Var var;
  var.output = MakeTensor("x", {batch, 16, 8, 8});
  g.operators.emplace_back(var);
  ir::ReLU relu;
  relu.input = var.output;
  relu.output = MakeTensor("y", {batch, 16, 8, 8});
  g.operators.emplace_back(relu);
  ir::OutputNode out;
  out.outputs = {relu.output};
  g.operators.emplace_back(out);
  g.quantization_params = {{"x", {{0.5F, 0}}}};
  return g;
}

TEST(LimitBatchDimensionExternal, DividesOnlyGraphInputsAndOutputs) {
  struct Case {
    std::int32_t batch;
    std::int32_t expected;
  };
  for (const Case c : {Case{8, 2}, Case{6, 1}}) {
    const ir::Graph g = PassLimitBatchDimension(HostBatchGraph(c.batch), 4);
    EXPECT_EQ(g.operators[0].get<ir::Var>()->output.shape.shape[0], c.expected);
    EXPECT_EQ(g.operators[0].get<ir::Var>()->output.shape.size, c.batch * 16 * 8 * 8 / 4);
    EXPECT_EQ(g.operators[1].get<ir::ReLU>()->input.shape.shape[0], c.batch);
    EXPECT_EQ(g.operators[1].get<ir::ReLU>()->output.shape.shape[0], c.batch);
    EXPECT_EQ(g.operators[2].get<ir::OutputNode>()->outputs[0].shape.shape[0], c.expected);
    EXPECT_THAT(g.quantization_params, IsEmpty());
  }
  const ir::Graph host = HostBatchGraph(8);
  EXPECT_EQ(test::Bytes(PassLimitBatchDimension(host, 1)), test::Bytes(host));
}

// ---------------------------------------------------------------------------------------
// Concatenation merging.

TEST(MergeCats, FlattensNestedConcatenations) {
  GraphBuilder b;
  const auto a = b.Var("a");
  const auto bb = b.Var("b");
  const auto c = b.Var("c");
  const auto d = b.Var("d");
  const auto inner = b.Concat("inner", {a, bb});
  const auto middle = b.Concat("middle", {inner, c});
  const auto outer = b.Concat("outer", {d, middle});
  b.Output({outer});
  const ir::InternalModule result = PassMergeCats(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_THAT(Ids(g), ElementsAre("a", "b", "c", "d", "outer", "GraphOutputs"));
  const auto* merged = Find<ir::Concatenate>(g, "outer");
  EXPECT_THAT(InputIds(*merged), ElementsAre("d", "a", "b", "c"));
  EXPECT_EQ(merged->axis, 1);
  EXPECT_THAT(merged->output.shape.shape, ElementsAre(1, 64, 8, 8));
  EXPECT_THAT(g.quantization_params, IsEmpty());
}

TEST(MergeCats, KeepsAConcatenationReadElsewhere) {
  GraphBuilder b;
  const auto a = b.Var("a");
  const auto c = b.Var("c");
  const auto shared = b.Concat("shared", {a, c});
  const auto relu = b.Relu("relu", shared);
  const auto as_output = b.Concat("as_output", {a, c});
  const auto outer = b.Concat("outer", {shared, as_output, c});
  b.Output({outer, relu, as_output});
  const ir::InternalModule result = PassMergeCats(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_THAT(Ids(g),
              ElementsAre("a", "c", "shared", "relu", "as_output", "outer", "GraphOutputs"));
  EXPECT_THAT(InputIds(*Find<ir::Concatenate>(g, "outer")),
              ElementsAre("shared", "as_output", "c"));
}

TEST(MergeCats, KeepsAnInnerConcatenationAlongAnotherAxis) {
  GraphBuilder b;
  const auto a = b.Var("a");
  const auto c = b.Var("c");
  const auto tall = b.Concat("tall", {a, c}, 2);
  const auto tall2 = b.Concat("tall2", {a, c}, 2);
  const auto outer = b.Concat("outer", {tall, tall2}, 1);
  b.Output({outer});
  const ir::InternalModule result = PassMergeCats(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_THAT(Ids(g), ElementsAre("a", "c", "tall", "tall2", "outer", "GraphOutputs"));
  EXPECT_THAT(InputIds(*Find<ir::Concatenate>(g, "outer")), ElementsAre("tall", "tall2"));
  EXPECT_EQ(Find<ir::Concatenate>(g, "tall")->axis, 2);
}

TEST(MergeCats, ComparesAxesCountedFromTheEnd) {
  GraphBuilder b;
  const auto a = b.Var("a");
  const auto c = b.Var("c");
  ir::Concatenate inner;
  inner.inputs = {a, c};
  inner.axis = -3;  // the channel axis of a four-dimensional tensor
  inner.output = MakeTensor("inner", {1, 32, 8, 8});
  b.Push(inner);
  const auto outer = b.Concat("outer", {inner.output, a}, 1);
  b.Output({outer});
  const ir::InternalModule result = PassMergeCats(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_THAT(InputIds(*Find<ir::Concatenate>(g, "outer")), ElementsAre("a", "c", "a"));
  EXPECT_EQ(Find<ir::Concatenate>(g, "inner"), nullptr);
}

TEST(MergeCats, KeepsAnUnreadConcatenation) {
  GraphBuilder b;
  const auto a = b.Var("a");
  const auto inner = b.Concat("inner", {a, a});
  b.Concat("dangling", {inner, a});
  b.Output({a});
  const ir::InternalModule merged = PassMergeCats(b.Module());
  EXPECT_THAT(Ids(OnlyGraph(merged)), ElementsAre("a", "dangling", "GraphOutputs"));
  EXPECT_THAT(InputIds(*Find<ir::Concatenate>(OnlyGraph(merged), "dangling")),
              ElementsAre("a", "a", "a"));
  EXPECT_THAT(Ids(OnlyGraph(PassPruneGraph(merged))), ElementsAre("a", "GraphOutputs"));
}

// ---------------------------------------------------------------------------------------
// Pruning.

TEST(PruneGraph, RemovesEverythingTheOutputsDoNotNeed) {
  GraphBuilder b;
  const auto x = b.Var("x");
  b.Var("unused_input");
  b.FloatConst("unused_const", {1.0F});
  const auto y = b.Relu("y", x);
  const auto dead1 = b.Relu("dead1", x);
  const auto dead2 = b.Relu("dead2", dead1);
  b.Relu("dead3", dead2);
  const auto z = b.Relu("z", y);
  b.Output({z});
  ir::InternalModule mod = b.Module();
  mod.functions.at("main").quantization_params = {{"x", {{1.0F, 0}}}};
  const ir::InternalModule result = PassPruneGraph(mod);
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_THAT(Ids(g), ElementsAre("x", "y", "z", "GraphOutputs"));
  EXPECT_THAT(g.quantization_params, IsEmpty());
}

TEST(PruneGraph, EmptiesAGraphWithoutOutputNode) {
  GraphBuilder b;
  b.Relu("y", b.Var("x"));
  EXPECT_THAT(OnlyGraph(PassPruneGraph(b.Module())).operators, IsEmpty());
}

TEST(PruneGraph, ReturnsAnEmptyMapAlsoWhenNothingIsRemoved) {
  GraphBuilder b;
  b.Output({b.Var("x")});
  ir::InternalModule mod = b.Module();
  mod.functions.at("main").quantization_params = {{"x", {{1.0F, 0}}}};
  EXPECT_THAT(OnlyGraph(PassPruneGraph(mod)).quantization_params, IsEmpty());
}

// ---------------------------------------------------------------------------------------
// Requantize chains.

TEST(FoldQuantizeChains, CollapsesAChainIntoItsHead) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto r1 = b.Requantize("r1", x, 0.5F, 1, 0.25F, 2);
  const auto r2 = b.Requantize("r2", r1, 0.25F, 2, 0.125F, 3);
  const auto r3 = b.Requantize("r3", r2, 0.125F, 3, 1.0F, 4);
  b.Output({b.Relu("y", r3)});
  const ir::InternalModule result = PassFoldQuantizeChains(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_THAT(Ids(g),
              ElementsAre("x", "r1_is", "r1_iz", "r1_os", "r1_oz", "r3", "r2_is", "r2_iz", "r2_os",
                          "r2_oz", "r3_is", "r3_iz", "r3_os", "r3_oz", "y", "GraphOutputs"));
  const auto* folded = Find<ir::Requantize>(g, "r3");
  EXPECT_EQ(folded->input.id, "x");
  EXPECT_EQ(folded->input_scale.id, "r1_is");
  EXPECT_EQ(folded->input_zero_point.id, "r1_iz");
  EXPECT_EQ(folded->output_scale.id, "r3_os");
  EXPECT_EQ(folded->output_zero_point.id, "r3_oz");
  EXPECT_THAT(g.quantization_params, IsEmpty());
}

TEST(FoldQuantizeChains, EndsAtARequantizeWithSeveralReaders) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto r1 = b.Requantize("r1", x, 0.5F, 1, 0.25F, 2);
  const auto r2 = b.Requantize("r2", r1, 0.25F, 2, 0.125F, 3);
  b.Output({b.Relu("y", r2), b.Relu("z", r2)});
  const ir::InternalModule result = PassFoldQuantizeChains(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_EQ(Find<ir::Requantize>(g, "r1"), nullptr);
  EXPECT_EQ(Find<ir::Requantize>(g, "r2")->input.id, "x");
}

TEST(FoldQuantizeChains, LeavesRequantizesThatDoNotChain) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto shared = b.Requantize("shared", x, 0.5F, 1, 0.25F, 2);  // two readers
  const auto next = b.Requantize("next", shared, 0.25F, 2, 0.125F, 3);
  const auto lone = b.Requantize("lone", x, 0.5F, 1, 0.25F, 2);  // read by a ReLU
  b.Output({next, b.Relu("r", shared), b.Relu("l", lone)});
  const ir::InternalModule mod = b.Module();
  const ir::InternalModule result = PassFoldQuantizeChains(mod);
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_EQ(test::Bytes(g.operators), test::Bytes(OnlyGraph(mod).operators));
}

TEST(FoldQuantizeChains, RejectsInconsistentLinks) {
  struct Case {
    const char* name;
    std::vector<float> out_scale;
    std::vector<std::int32_t> out_zp;
    std::vector<float> next_in_scale;
    std::vector<std::int32_t> next_in_zp;
    std::string message;
  };
  const float one_ulp_above = std::nextafter(0.25F, 1.0F);
  const std::vector<Case> cases = {
      {"scale by one ulp",
       {0.25F},
       {2},
       {one_ulp_above},
       {2},
       "Mismatch in scale value of requantize chain"},
      {"zero point",
       {0.25F},
       {2},
       {0.25F},
       {3},
       "Mismatch in zero point value of requantize chain"},
      {"second channel scale",
       {0.25F, 0.5F},
       {2},
       {0.25F, 0.75F},
       {2},
       "Mismatch in scale value of requantize chain"},
      {"second channel zero point",
       {0.25F},
       {2, 2},
       {0.25F},
       {2, 5},
       "Mismatch in zero point value of requantize chain"},
  };
  for (const Case& c : cases) {
    GraphBuilder b;
    const auto x = b.Var("x");
    const auto r1 = b.Requantize("r1", x, {0.5F}, {1}, c.out_scale, c.out_zp);
    const auto r2 = b.Requantize("r2", r1, c.next_in_scale, c.next_in_zp, {1.0F}, {0});
    b.Output({r2});
    const std::string error = ErrorOf([&] { PassFoldQuantizeChains(b.Module()); });
    EXPECT_THAT(error, HasSubstr(c.message)) << c.name;
    EXPECT_THAT(error, HasSubstr("Check failed: ")) << c.name;
  }
}

TEST(FoldQuantizeChains, AcceptsAPerTensorValueMatchingEveryChannel) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto r1 = b.Requantize("r1", x, {0.5F}, {1}, {0.25F, 0.25F}, {2, 2});
  const auto r2 = b.Requantize("r2", r1, 0.25F, 2, 1.0F, 0);
  b.Output({r2});
  EXPECT_EQ(Find<ir::Requantize>(OnlyGraph(PassFoldQuantizeChains(b.Module())), "r2")->input.id,
            "x");
}

// ---------------------------------------------------------------------------------------
// No-op requantizes.

TEST(PruneNopQuantize, ConcatenationsReadPastNoOpRequantizes) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto y = b.Var("y");
  const auto n1 = b.Requantize("n1", x, 0.5F, 1, 0.5F, 1);
  const auto n2 = b.Requantize("n2", y, {0.5F, 0.25F}, {1}, {0.5F, 0.25F}, {1});
  const auto cat = b.Concat("cat", {n1, n2});
  b.Output({cat});
  const ir::InternalModule result = PassPruneNopQuantize(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_EQ(Find<ir::Requantize>(g, "n1"), nullptr);
  EXPECT_EQ(Find<ir::Requantize>(g, "n2"), nullptr);
  EXPECT_THAT(InputIds(*Find<ir::Concatenate>(g, "cat")), ElementsAre("x", "y"));
  EXPECT_NE(Find<ir::FloatVecConstant>(g, "n1_is"), nullptr);
  EXPECT_THAT(g.quantization_params, IsEmpty());
}

TEST(PruneNopQuantize, RedirectsOneLevelOnly) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto n1 = b.Requantize("n1", x, 0.5F, 1, 0.5F, 1);
  const auto n2 = b.Requantize("n2", n1, 0.5F, 1, 0.5F, 1);
  const auto cat = b.Concat("cat", {n2, x});
  b.Output({cat});
  const ir::InternalModule result = PassPruneNopQuantize(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_THAT(InputIds(*Find<ir::Concatenate>(g, "cat")), ElementsAre("n1", "x"));
  EXPECT_NE(Find<ir::Requantize>(g, "n1"), nullptr);
  EXPECT_EQ(Find<ir::Requantize>(g, "n2"), nullptr);
}

TEST(PruneNopQuantize, KeepsRequantizesThatAreNotNoOpsOrNotBeforeConcatenations) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto zp_differs = b.Requantize("zp_differs", x, 0.5F, 1, 0.5F, 2);
  const auto channel_differs =
      b.Requantize("channel_differs", x, {0.5F, 0.5F}, {1}, {0.5F, 0.75F}, {1});
  const auto before_add = b.Requantize("before_add", x, 0.5F, 1, 0.5F, 1);
  const auto sum = b.QAdd("sum", before_add, x);
  // Equal domains of an unsigned and a signed type: the concatenation reads the signed values.
  const auto unsigned_in = b.Var("unsigned_in", {1, 16, 8, 8}, ir::DataType::UInt8);
  auto type_differs = b.Requantize("type_differs", unsigned_in, 0.5F, 0, 0.5F, 0);
  b.graph().operators.back().get<ir::Requantize>()->output.type = ir::DataType::Int8;
  type_differs.type = ir::DataType::Int8;
  const auto cat = b.Concat("cat", {zp_differs, channel_differs, type_differs});
  b.Output({cat, sum});
  const ir::InternalModule mod = b.Module();
  const ir::InternalModule result = PassPruneNopQuantize(mod);
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_EQ(test::Bytes(g.operators), test::Bytes(OnlyGraph(mod).operators));
}

TEST(PruneNopQuantize, KeepsANoOpThatAlsoFeedsAnotherNode) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto n = b.Requantize("n", x, 0.5F, 1, 0.5F, 1);
  const auto cat = b.Concat("cat", {n, x});
  const auto relu = b.Relu("relu", n);
  b.Output({cat, relu});
  const ir::InternalModule result = PassPruneNopQuantize(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_THAT(InputIds(*Find<ir::Concatenate>(g, "cat")), ElementsAre("x", "x"));
  EXPECT_NE(Find<ir::Requantize>(g, "n"), nullptr);
  EXPECT_EQ(Find<ir::ReLU>(g, "relu")->input.id, "n");
}

TEST(FoldQuantize, FoldsChainsThenPrunesNoOps) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto y = b.Var("y");
  // r1 -> r2 folds into one requantize from 0.5/1 back to 0.5/1, a no-op before `cat`.
  const auto r1 = b.Requantize("r1", x, 0.5F, 1, 0.25F, 2);
  const auto r2 = b.Requantize("r2", r1, 0.25F, 2, 0.5F, 1);
  const auto cat = b.Concat("cat", {r2, y});
  b.Output({cat});
  const ir::InternalModule result = PassFoldQuantize(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_EQ(Find<ir::Requantize>(g, "r1"), nullptr);
  EXPECT_EQ(Find<ir::Requantize>(g, "r2"), nullptr);
  EXPECT_THAT(InputIds(*Find<ir::Concatenate>(g, "cat")), ElementsAre("x", "y"));
}

TEST(FoldQuantize, LeavesAGraphWithoutRequantizes) {
  GraphBuilder b;
  b.Output({b.Relu("y", b.Var("x"))});
  ir::InternalModule mod = b.Module();
  mod.functions.at("main").quantization_params = {{"x", {{1.0F, 0}}}};
  const ir::InternalModule result = PassFoldQuantize(mod);
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_EQ(test::Bytes(g.operators), test::Bytes(OnlyGraph(mod).operators));
  EXPECT_THAT(g.quantization_params, IsEmpty());
}

}  // namespace
}  // namespace nyra::compile
