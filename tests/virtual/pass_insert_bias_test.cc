// Bias insertion: the names, values and order of the inserted nodes, which convolutions get a
// bias, and bit-identical interpreter results before and after the pass.
#include "virtual/pass_insert_bias.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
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

// Index of `id` in node order. An absent id gives the number of nodes, which is greater than every
// real index, so a caller comparing positions must first establish that the nodes exist.
std::size_t Position(const ir::InternalGraph& graph, const std::string& id) {
  const std::vector<std::string> ids = Ids(graph);
  return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
}

// x -> conv c (1x16x8x8) -> Requantize r -> output; `other` adds a second reader of c.
Int8Net ConvRequantize(bool second_requantize = false, bool other_reader = false) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 4, 8, 8});
  // Kernel 3 with padding 1 keeps the 8x8 extent: 8 + 2 - 3 + 1 = 8.
  const ir::Tensor c = net.Conv("c", x, 16, 3, 1, 0);
  std::vector<ir::Tensor> outputs{net.Requantize("r", c, {0.001F}, 0, 0.1F, 0, ir::DataType::Int8)};
  // r2 is pushed after r, and this order decides which of the two gets the bias.
  if (second_requantize) {
    outputs.push_back(net.Requantize("r2", c, {0.002F}, 0, 0.1F, 0, ir::DataType::Int8));
  }
  if (other_reader) outputs.push_back(net.Clip("k", c, -5.0F, 5.0F));
  net.Output(outputs);
  return net;
}

TEST(PassInsertBias, ConvolutionFeedingARequantizeGetsAZeroBias) {
  const Int8Net net = ConvRequantize();
  const ir::InternalGraph g = OnlyGraph(PassInsertBias(net.Module()));
  const auto* bias = Find<ir::Int32VecConstant>(g, "inserted_biasadd_c_bias");
  ASSERT_NE(bias, nullptr);
  // One zero for each of the sixteen output channels; adding them changes no value, so the pass
  // keeps the results.
  EXPECT_EQ(bias->values, std::vector<std::int32_t>(16, 0));
  EXPECT_EQ(test::Bytes(bias->output),
            test::Bytes(ir::Tensor{ir::DataType::Int32, ir::Shape({16}, ir::layout::x),
                                   "inserted_biasadd_c_bias"}));
  const auto* bias_add = Find<ir::BiasAdd>(g, "inserted_biasadd_c_biasadd");
  ASSERT_NE(bias_add, nullptr);
  const auto* conv = Find<ir::QuantizedConv2d>(g, "c");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(test::Bytes(bias_add->data), test::Bytes(conv->output));
  EXPECT_EQ(test::Bytes(bias_add->bias), test::Bytes(bias->output));
  // Type and shape are compared one by one because the ids must differ: the convolution keeps c
  // and the addition has a name of its own.
  EXPECT_EQ(bias_add->output.type, conv->output.type);
  EXPECT_EQ(test::Bytes(bias_add->output.shape), test::Bytes(conv->output.shape));
  // Only the operand of the requantize is redirected; the convolution is still the node called c.
  EXPECT_EQ(Find<ir::Requantize>(g, "r")->input.id, "inserted_biasadd_c_biasadd");
  // Each node has to stand after the ones it reads, or an evaluation in list order would meet an
  // undefined operand.
  EXPECT_LT(Position(g, "c"), Position(g, "inserted_biasadd_c_bias"));
  EXPECT_LT(Position(g, "inserted_biasadd_c_bias"), Position(g, "inserted_biasadd_c_biasadd"));
  EXPECT_LT(Position(g, "inserted_biasadd_c_biasadd"), Position(g, "r"));
  EXPECT_THAT(g.quantization_params, IsEmpty());
  EXPECT_EQ(g.name_counter, 0);
}

TEST(PassInsertBias, MatcherOrderPutsTheNewNodesWhereTheRequantizeStood) {
  const Int8Net net = ConvRequantize();
  // InsertBias is called directly to pin the complete order. The convolution is at index 10, the
  // bias and the addition take 11 and 12, and the requantize moves to 13, right behind them.
  const ir::InternalGraph g = OnlyGraph(InsertBias(net.Module()));
  EXPECT_THAT(Ids(g), ElementsAre("x", "c_w", "c_is", "c_iz", "c_ws", "c_wz", "r_ris", "r_riz",
                                  "r_ros", "r_roz", "c", "inserted_biasadd_c_bias",
                                  "inserted_biasadd_c_biasadd", "r", "GraphOutputs"));
}

TEST(PassInsertBias, BiasLengthFollowsTheOutputShapeNotTheAttribute) {
  Int8Net net = ConvRequantize();
  for (auto& node : net.graph().operators) {
    // The attribute now says 3 while the output shape still has 16 channels, so the length of the
    // bias shows which of the two was used.
    if (node.is<ir::QuantizedConv2d>()) node.get<ir::QuantizedConv2d>()->output_channels = 3;
  }
  const ir::InternalGraph g = OnlyGraph(PassInsertBias(net.Module()));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "inserted_biasadd_c_bias")->values.size(), 16u);
}

TEST(PassInsertBias, SecondRunAddsNothing) {
  const ir::InternalModule once = PassInsertBias(ConvRequantize().Module());
  // After the first run r reads the bias addition and no requantize reads c directly, so the
  // pattern no longer matches. A second insertion would also repeat ids that are derived from the
  // convolution's id.
  const ir::InternalModule twice = PassInsertBias(once);
  EXPECT_EQ(test::Bytes(twice), test::Bytes(once));
}

TEST(PassInsertBias, OnlyTheFirstRequantizeInNodeOrderReadsTheBias) {
  const ir::InternalGraph g =
      OnlyGraph(PassInsertBias(ConvRequantize(/*second_requantize=*/true, true).Module()));
  EXPECT_EQ(Find<ir::Requantize>(g, "r")->input.id, "inserted_biasadd_c_biasadd");
  // The other readers keep using the raw convolution output, so c ends up with three readers: the
  // bias addition, r2 and k.
  EXPECT_EQ(Find<ir::Requantize>(g, "r2")->input.id, "c");
  EXPECT_EQ(Find<ir::Clip>(g, "k")->input.id, "c");
}

TEST(PassInsertBias, OtherKindsAndDanglingNodesAreLeftAlone) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 4, 8, 8});
  // A transposed convolution feeding a requantize has the same form as the matched pattern and
  // differs only in node kind.
  ir::QuantizedTransConv2d trans;
  trans.dilations = {1, 1};
  trans.strides = {1, 1};
  trans.groups = 1;
  trans.output_channels = 4;
  trans.input = x;
  trans.weight = net.RandomI8("tw", {4, 4, 1, 1});
  trans.input_scale = net.F32("t_is", {1.0F});
  trans.input_zero_point = net.I32("t_iz", {0});
  trans.weight_scale = net.F32("t_ws", {1.0F});
  trans.weight_zero_point = net.I32("t_wz", {0});
  trans.output = test::MakeTensor("t", {1, 4, 8, 8}, ir::DataType::Int32);
  net.Push(trans);
  const ir::Tensor r = net.Requantize("r", trans.output, {0.01F}, 0, 0.1F, 0, ir::DataType::Int8);
  // This pair does match the pattern, but no output depends on it. The result contains neither the
  // convolution nor a bias for it.
  const ir::Tensor dead = net.Conv("dead", x, 4, 1, 0, 0);
  net.Requantize("dead_r", dead, {0.01F}, 0, 0.1F, 0, ir::DataType::Int8);
  net.Output({r});
  const ir::InternalGraph g = OnlyGraph(PassInsertBias(net.Module()));
  EXPECT_EQ(Find<ir::Requantize>(g, "r")->input.id, "t");
  EXPECT_EQ(Find<ir::QuantizedConv2d>(g, "dead"), nullptr);
  EXPECT_EQ(Find<ir::BiasAdd>(g, "inserted_biasadd_dead_biasadd"), nullptr);
}

TEST(PassInsertBias, BiasesAreInsertedFunctionByFunction) {
  ir::InternalModule mod = ConvRequantize().Module();
  // The copy has the same node ids, so both functions receive equal inserted names; these need to
  // be unique only within one function.
  mod.functions["second"] = mod.functions.at("main");
  const ir::InternalModule result = PassInsertBias(mod);
  ASSERT_EQ(result.functions.size(), 2u);
  for (const auto& [name, graph] : result.functions) {
    EXPECT_NE(Find<ir::BiasAdd>(graph, "inserted_biasadd_c_biasadd"), nullptr) << name;
  }
}

TEST(BuildBiasNode, ConvolutionWithoutChannelExtentIsRefused) {
  ir::QuantizedConv2d conv;
  // A shape with the single extent 16 has no second axis to read the channel count from, and the
  // error has to name the convolution concerned.
  conv.output = test::MakeTensor("c", {16}, ir::DataType::Int32);
  ir::Requantize requantize;
  requantize.input = conv.output;
  requantize.output = test::MakeTensor("r", {16});
  NodeDef consumer(ir::InternalNodeVariant(requantize), {"c"});
  try {
    BuildBiasNode(NodeDef(ir::InternalNodeVariant(conv), {}), consumer);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("quantized convolution c"));
  }
}

class InsertionKeepsResults : public ::testing::TestWithParam<unsigned> {};

TEST_P(InsertionKeepsResults, OnRandomNetworks) {
  Int8Net net(GetParam());
  const ir::Tensor x = net.Input("x", {1, 3, 7, 7});
  const ir::Tensor c1 = net.Conv("c1", x, 6, 3, 1, net.Uniform(-6, 6));
  const ir::Tensor r1 =
      net.Requantize("r1", c1, {0.02F}, 0, 0.5F, net.Uniform(-3, 3), ir::DataType::Int8);
  const ir::Tensor c2 = net.Conv("c2", r1, 4, 1, 0, 0);
  // Four input scales, one per output channel of c2, cover the per-channel case, while r1 covers a
  // single scale for all channels.
  const ir::Tensor r2 =
      net.Requantize("r2", c2, {0.01F, 0.02F, 0.03F, 0.04F}, 0, 0.25F, 0, ir::DataType::Int8);
  // r1 is both the input of c2 and an output, so a change in the first convolution cannot be
  // hidden by the rounding of the second.
  net.Output({r2, r1});
  const ir::InternalGraph inserted = OnlyGraph(PassInsertBias(net.Module()));
  // Makes sure the pass really acted on c2; otherwise two equal graphs would be compared.
  ASSERT_NE(Find<ir::BiasAdd>(inserted, "inserted_biasadd_c2_biasadd"), nullptr);
  const std::vector<std::int8_t> input = net.Random(3 * 7 * 7);
  const auto before = test::RunQuantized(net.graph(), {input});
  EXPECT_EQ(test::RunQuantized(inserted, {input}), before);
  // More than ten distinct values in r2 show that the output has not collapsed or saturated to a
  // few numbers, where equality would prove little.
  EXPECT_GT(std::set<std::int64_t>(before.at("r2").begin(), before.at("r2").end()).size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, InsertionKeepsResults, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace nyra::compile
