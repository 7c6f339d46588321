// Bias update: the worked values, the wrap, what is left alone, and the identity
// sum w*x + B' = sum w*(x - zp) + B on random convolutions.
#include "virtual/pass_update_bias.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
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

// The number of values is not checked against the extents, so a test can build a weight whose
// extents call for more values than it holds.
ir::Int8VecConstant Weights(std::vector<std::int8_t> values, std::vector<std::int32_t> extents) {
  return ir::Int8VecConstant{std::move(values), test::MakeTensor("w", std::move(extents))};
}

ir::Int32VecConstant Ints(const std::string& id, std::vector<std::int32_t> values) {
  // The count is taken before `values` is moved into the constant; read afterwards, it would be
  // the size of a moved-from vector. An empty list gives the extent 0.
  const auto n = static_cast<std::int32_t>(values.size());
  return ir::Int32VecConstant{std::move(values), test::MakeTensor(id, {n}, ir::DataType::Int32)};
}

TEST(UpdateBias, WorkedValues) {
  // Each output channel owns a run of three weights, with sums 1+2+3 = 6 and -4+5+6 = 7. The bias
  // less zero point times sum is 10 - 3*6 = -8 and 20 - 3*7 = -1.
  const ir::Int32VecConstant updated =
      UpdateBias(Weights({1, 2, 3, -4, 5, 6}, {2, 3, 1, 1}), Ints("b", {10, 20}), Ints("zp", {3}));
  EXPECT_THAT(updated.values, ElementsAre(-8, -1));
  // The updated constant keeps the id, extents and type of the bias tensor, so nodes that read it
  // by id still find it.
  EXPECT_EQ(test::Bytes(updated.output), test::Bytes(Ints("b", {10, 20}).output));
}

TEST(UpdateBias, EdgeValues) {
  // Zero point 0 changes nothing; -128 counts as -128; only the first zero point is used;
  // values past the output channels stay.
  EXPECT_THAT(UpdateBias(Weights({7, 7}, {2, 1, 1, 1}), Ints("b", {1, 2}), Ints("zp", {0})).values,
              ElementsAre(1, 2));
  // 0 - 1*(-128) = 128, a result that does not fit in int8, so the arithmetic has to run in a
  // wider type than the weights.
  EXPECT_THAT(UpdateBias(Weights({-128}, {1, 1, 1, 1}), Ints("b", {0}), Ints("zp", {1})).values,
              ElementsAre(128));
  // Both weights belong to the single output channel, giving 0 - 2*(1+1) = -4. The 9 has no
  // channel and is kept, and the 100 has no effect.
  EXPECT_THAT(
      UpdateBias(Weights({1, 1}, {1, 2, 1, 1}), Ints("b", {0, 9}), Ints("zp", {2, 100})).values,
      ElementsAre(-4, 9));
  // Overflow wraps: 2147483647 + 1.
  EXPECT_THAT(UpdateBias(Weights({-1}, {1, 1, 1, 1}),
                         Ints("b", {std::numeric_limits<std::int32_t>::max()}), Ints("zp", {1}))
                  .values,
              ElementsAre(std::numeric_limits<std::int32_t>::min()));
}

TEST(UpdateBias, MissingValuesAndEmptyWeightsAreRefused) {
  // Two output channels need two bias values, and one is given.
  EXPECT_THROW(UpdateBias(Weights({1, 1}, {2, 1, 1, 1}), Ints("b", {0}), Ints("zp", {1})),
               std::out_of_range);
  EXPECT_THROW(UpdateBias(Weights({1}, {1, 1, 1, 1}), Ints("b", {0}), Ints("zp", {})),
               std::out_of_range);
  // The extents call for two weights while the list holds one.
  EXPECT_THROW(UpdateBias(Weights({1}, {1, 2, 1, 1}), Ints("b", {0}), Ints("zp", {1})),
               std::out_of_range);
  // std::out_of_range derives from std::logic_error, so it would slip past this handler and fail
  // the test: zero output channels must raise a std::runtime_error that names the weight.
  try {
    UpdateBias(Weights({}, {0, 4, 1, 1}), Ints("b", {}), Ints("zp", {1}));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("weight w"));
  }
}

// x -> conv (weights [1, 2, 3, -4, 5, 6], zp 3) -> BiasAdd (bias [10, 20]) -> output.
Int8Net ConvWithBias() {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 3, 1, 1});
  ir::QuantizedConv2d conv;
  conv.groups = 1;
  conv.output_channels = 2;
  conv.input = x;
  // Weights, zero point and bias repeat the numbers of WorkedValues, so the pass must arrive at
  // the same -8 and -1.
  conv.weight = net.I8("cw", {2, 3, 1, 1}, {1, 2, 3, -4, 5, 6});
  conv.input_scale = net.F32("c_is", {1.0F});
  conv.input_zero_point = net.I32("c_iz", {3});
  conv.weight_scale = net.F32("c_ws", {1.0F});
  conv.weight_zero_point = net.I32("c_wz", {0});
  conv.output = test::MakeTensor("c", {1, 2, 1, 1}, ir::DataType::Int32);
  net.Push(conv);
  const ir::Tensor d = net.BiasAdd("d", conv.output, net.I32("bias", {10, 20}));
  net.Output({d});
  return net;
}

TEST(PassUpdateBias, ReplacesTheBiasConstantInPlace) {
  Int8Net net = ConvWithBias();
  // The map entry and the counter get values other than the defaults, so that a pass that dropped
  // them would fail the comparisons below.
  net.graph().quantization_params["x"] = {{0.5F, 3}};
  net.graph().name_counter = 5;
  const ir::InternalGraph g = OnlyGraph(PassUpdateBias(net.Module()));
  EXPECT_EQ(Ids(g), Ids(net.graph()));
  EXPECT_THAT(Find<ir::Int32VecConstant>(g, "bias")->values, ElementsAre(-8, -1));
  EXPECT_EQ(test::Bytes(Find<ir::Int32VecConstant>(g, "bias")->output),
            test::Bytes(Find<ir::Int32VecConstant>(net.graph(), "bias")->output));
  EXPECT_EQ(test::Bytes(g.quantization_params), test::Bytes(net.graph().quantization_params));
  EXPECT_EQ(g.name_counter, 5);
}

TEST(PassUpdateBias, BiasOfAnythingButAQuantizedConvolutionStays) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 2, 1, 1}, ir::DataType::Int32);
  const ir::Tensor d = net.BiasAdd("d", x, net.I32("bias", {10, 20}));
  ir::QuantizedTransConv2d trans;
  trans.groups = 1;
  trans.output_channels = 2;
  trans.input = test::MakeTensor("x8", {1, 2, 1, 1});
  net.Input("x8", {1, 2, 1, 1});
  // Each output channel sums to 2. With zero point 3, the convolution rule would turn bias2 into 1
  // - 6 = -5 and 2 - 6 = -4, so a wrongly applied update shows up in the byte comparison.
  trans.weight = net.I8("tw", {2, 2, 1, 1}, {1, 1, 1, 1});
  trans.input_scale = net.F32("t_is", {1.0F});
  trans.input_zero_point = net.I32("t_iz", {3});
  trans.weight_scale = net.F32("t_ws", {1.0F});
  trans.weight_zero_point = net.I32("t_wz", {0});
  trans.output = test::MakeTensor("t", {1, 2, 1, 1}, ir::DataType::Int32);
  net.Push(trans);
  const ir::Tensor e = net.BiasAdd("e", trans.output, net.I32("bias2", {1, 2}));
  net.Output({d, e});
  const ir::InternalModule mod = net.Module();
  EXPECT_EQ(test::Bytes(PassUpdateBias(mod)), test::Bytes(mod));
}

TEST(PassUpdateBias, WeightThatIsNoConstantIsRefused) {
  Int8Net net = ConvWithBias();
  // The replacement keeps the id "cw", so the convolution's weight still has a producer; what
  // changes is that the producer holds no values to sum.
  for (auto& node : net.graph().operators) {
    if (node.is<ir::Int8VecConstant>())
      node = ir::InternalNodeVariant(ir::Var{test::MakeTensor("cw", {2, 3, 1, 1})});
  }
  try {
    PassUpdateBias(net.Module());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("quantized convolution c"));
  }
}

// Random convolutions: the interpreter's convolution with zero point 0 plus the updated bias
// equals the convolution with the zero point plus the original bias, exactly.
class UpdatedBiasIdentity : public ::testing::TestWithParam<unsigned> {};

TEST_P(UpdatedBiasIdentity, OnRandomConvolutions) {
  Int8Net net(GetParam());
  const ir::Tensor x = net.Input("x", {1, 5, 4, 4});
  const std::int32_t zp = net.Uniform(-60, 60);
  const ir::Tensor conv = net.Conv("conv", x, 6, 3, 0, zp, -128, 127);
  std::vector<std::int32_t> bias(6);
  // Six values, one for each output channel of the convolution.
  for (auto& v : bias) v = net.Uniform(-100000, 100000);
  const ir::Tensor d = net.BiasAdd("d", conv, net.I32("bias", bias));
  net.Output({d});
  // The pass has to run while the zero point is still in the graph, since the correction is
  // computed from it. Clearing it first would leave the bias as it was.
  const ir::InternalGraph updated = OnlyGraph(PassUpdateBias(net.Module()));
  ir::InternalGraph no_zero_point = updated;
  for (auto& node : no_zero_point.operators) {
    // Without this step the zero point would count twice in the updated graph, once in the
    // convolution and once in the new bias.
    if (node.Visit(GetTensor{}).id == "conv_iz") node.get<ir::Int32VecConstant>()->values = {0};
  }
  const std::vector<std::int8_t> input = net.Random(5 * 4 * 4);
  // Both runs get the same input, and the comparison is exact: the identity holds in integer
  // arithmetic, with no rounding to allow for.
  EXPECT_EQ(test::RunQuantized(no_zero_point, {input}), test::RunQuantized(net.graph(), {input}));
}

INSTANTIATE_TEST_SUITE_P(Seeds, UpdatedBiasIdentity, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace nyra::compile
