// Pad fusion: which pads fold into convolutions and max pools, the summed amounts, the pads that
// stay, and bit-identical interpreter results before and after the passes.
#include "virtual/pass_merge_pad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Holds plain copies rather than pointers into a graph, so a test may pass a temporary graph to
// ConvResult and still read the result after that graph is gone.
struct Fused {
  bool folded;
  ir::Padding padding;
  std::string input;
};

// Relies on the fixed ids "conv" and "p": the pad counts as folded when no ir::Pad named "p" is
// left. If the convolution is missing, the expectation records a failure and the early return
// avoids a null dereference, giving folded == false and an empty input id.
Fused ConvResult(const ir::InternalGraph& g) {
  const auto* conv = Find<ir::QuantizedConv2d>(g, "conv");
  EXPECT_NE(conv, nullptr);
  if (conv == nullptr) return {};
  return {Find<ir::Pad>(g, "p") == nullptr, conv->padding, conv->input.id};
}

// x -> Pad p (amounts, value) -> conv (own padding `own`, input zero point 3).
Int8Net PadConv(ir::Padding amounts, double value, std::int32_t own = 0,
                ir::DataType type = ir::DataType::Int8) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 2, 5, 5}, type);
  const ir::Tensor p = net.Pad("p", x, amounts, value);
  const ir::Tensor conv = net.Conv("conv", p, 4, 3, own, 3);
  net.Output({conv});
  return net;
}

bool Same(const ir::Padding& a, const ir::Padding& b) {
  return a.t == b.t && a.b == b.b && a.l == b.l && a.r == b.r;
}

TEST(PassFusePadAndQConv, PadOfTheZeroPointFoldsIntoTheConvolution) {
  // The pad value 3.0 equals the convolution's input zero point, so the explicit border holds just
  // what the convolution's own padding would supply.
  const ir::InternalGraph g = OnlyGraph(passFusePadAndQConv(PadConv({1, 1, 1, 1}, 3.0).Module()));
  const Fused f = ConvResult(g);
  EXPECT_TRUE(f.folded);
  EXPECT_TRUE(Same(f.padding, {1, 1, 1, 1}));
  EXPECT_EQ(f.input, "x");
  // Once the pad is gone the convolution's input tensor must carry the 5x5 shape of x; keeping the
  // padded 7x7 shape would describe a tensor that no node produces.
  EXPECT_EQ(Find<ir::QuantizedConv2d>(g, "conv")->input.shape.shape,
            (std::vector<std::int32_t>{1, 2, 5, 5}));
}

TEST(PassFusePadAndQConv, AmountsAddToTheConvolutionsOwnPadding) {
  const Fused f =
      ConvResult(OnlyGraph(passFusePadAndQConv(PadConv({1, 0, 1, 0}, 3.0, 2).Module())));
  EXPECT_TRUE(f.folded);
  // Own padding 2 on each side plus {1, 0, 1, 0} gives {3, 2, 3, 2}. The unequal amounts show that
  // the sides are summed one by one.
  EXPECT_TRUE(Same(f.padding, {3, 2, 3, 2}));
}

TEST(PassFusePadAndQConv, PadThatDiffersFromTheConvolutionsBorderStays) {
  // Another value; a value that only truncates to the zero point folds (3.9 -> 3); a negative
  // amount crops, which padding cannot.
  EXPECT_FALSE(
      ConvResult(OnlyGraph(passFusePadAndQConv(PadConv({1, 1, 1, 1}, 0.0).Module()))).folded);
  EXPECT_TRUE(
      ConvResult(OnlyGraph(passFusePadAndQConv(PadConv({1, 1, 1, 1}, 3.9).Module()))).folded);
  // With own padding 1 the sum on the cropped side would be -1 + 1 = 0, a legal padding. The fold
  // is still refused, so the sign of the pad's amount decides and not the sign of the sum.
  const Fused cropped =
      ConvResult(OnlyGraph(passFusePadAndQConv(PadConv({-1, 1, 1, 1}, 3.0, 1).Module())));
  EXPECT_FALSE(cropped.folded);
  EXPECT_TRUE(Same(cropped.padding, {1, 1, 1, 1}));
  EXPECT_EQ(cropped.input, "p");
}

TEST(PassFusePadAndQConv, PadBeforeATransposedConvolutionStays) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 2, 5, 5});
  // The pad value 0 matches the zero point 0 given to the transposed convolution below, so a
  // mismatch of values cannot be what keeps this pad.
  const ir::Tensor p = net.Pad("p", x, {1, 1, 1, 1}, 0.0);
  ir::QuantizedTransConv2d trans;
  trans.dilations = {1, 1};
  trans.strides = {1, 1};
  trans.groups = 1;
  trans.output_channels = 2;
  trans.input = p;
  trans.weight = net.RandomI8("tw", {2, 2, 1, 1});
  trans.input_scale = net.F32("t_is", {1.0F});
  trans.input_zero_point = net.I32("t_iz", {0});
  trans.weight_scale = net.F32("t_ws", {1.0F});
  trans.weight_zero_point = net.I32("t_wz", {0});
  trans.output = test::MakeTensor("t", {1, 2, 7, 7}, ir::DataType::Int32);
  net.Push(trans);
  net.Output({trans.output});
  const ir::InternalModule mod = net.Module();
  // Comparing the bytes of whole modules means that nothing else in the graph may change either,
  // not just that the pad survives.
  EXPECT_EQ(test::Bytes(passFusePadAndQConv(mod)), test::Bytes(mod));
}

TEST(PassFusePadAndQConv, PadsBeforeOtherOperatorsAndGraphsWithoutPadsStay) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 2, 5, 5});
  const ir::Tensor p = net.Pad("p", x, {1, 1, 1, 1}, 0.0);
  // Both inputs of the concatenation are the same pad, hence 2 + 2 = 4 channels. Neither the
  // convolution pass nor the pool pass may touch it.
  const ir::Tensor cat =
      net.Push(ir::Concatenate{{p, p}, 1, test::MakeTensor("cat", {1, 4, 7, 7})});
  net.Output({cat});
  const ir::InternalModule mod = net.Module();
  EXPECT_EQ(test::Bytes(passFusePadAndQConv(mod)), test::Bytes(mod));
  EXPECT_EQ(test::Bytes(passFusePadAndMaxPool(mod)), test::Bytes(mod));
  Int8Net simple;
  simple.Output({simple.Conv("conv", simple.Input("x", {1, 2, 5, 5}), 4, 3, 1, 3)});
  EXPECT_EQ(test::Bytes(passFusePadAndQConv(simple.Module())), test::Bytes(simple.Module()));
}

TEST(PassFusePadAndQConv, OnlyThePadRightBeforeTheConvolutionFolds) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 2, 5, 5});
  const ir::Tensor p0 = net.Pad("p0", x, {1, 1, 1, 1}, 3.0);
  const ir::Tensor p = net.Pad("p", p0, {1, 1, 1, 1}, 3.0);
  const ir::Tensor conv = net.Conv("conv", p, 4, 3, 0, 3);
  net.Output({conv});
  const ir::InternalGraph g = OnlyGraph(passFusePadAndQConv(net.Module()));
  // ConvResult looks for "p", the inner pad. After one run the convolution reads p0, and p0 is
  // still there although its value matches too: the pass does not go on to fold the pad that
  // became the new input.
  const Fused f = ConvResult(g);
  EXPECT_TRUE(f.folded);
  EXPECT_EQ(f.input, "p0");
  EXPECT_NE(Find<ir::Pad>(g, "p0"), nullptr);
}

TEST(PassFusePadAndQConv, FoldedPadReadElsewhereIsAnError) {
  Int8Net net = PadConv({1, 1, 1, 1}, 3.0);
  // Drops the output node, which PadConv pushed last, so that the next one can list the pad as a
  // graph output beside the convolution.
  net.graph().operators.pop_back();
  // The output node refers to its tensors by id, so "p" gets a second reader. Folding would remove
  // the node that produces it, and the pass must throw instead of returning such a graph.
  net.Output({test::MakeTensor("conv", {1, 4, 7, 7}, ir::DataType::Int32),
              test::MakeTensor("p", {1, 2, 7, 7})});
  try {
    passFusePadAndQConv(net.Module());
    // Reached when the pass returns normally. The try block is used in place of EXPECT_THROW
    // because the exact message is checked as well.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Nodes are not preserved");
  }
}

struct PoolCase {
  const char* name;
  ir::DataType type;
  double value;
  bool folded;
};

// A pool takes the maximum over its window, so its own padding must not win against a real value.
// An explicit border behaves the same way when it holds the least value of the type: -128 for
// Int8, 0 for UInt8.
class PadBeforeMaxPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PadBeforeMaxPool, FoldsOnlyThePadOfTheTypesMinimum) {
  const PoolCase& c = GetParam();
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 2, 5, 5}, c.type);
  const ir::Tensor p = net.Pad("p", x, {1, 0, 1, 0}, c.value);
  const ir::Tensor pool = net.MaxPool("pool", p, 2, 2, 1);
  net.Output({pool});
  const ir::InternalGraph g = OnlyGraph(passFusePadAndMaxPool(net.Module()));
  const auto* node = Find<ir::MaxPool2d>(g, "pool");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(Find<ir::Pad>(g, "p") == nullptr, c.folded);
  // A folded pad adds {1, 0, 1, 0} to the pool's own padding of 1, giving {2, 1, 2, 1}; a pad that
  // stays leaves {1, 1, 1, 1}.
  EXPECT_TRUE(Same(node->padding, c.folded ? ir::Padding{2, 1, 2, 1} : ir::Padding{1, 1, 1, 1}));
  EXPECT_EQ(node->input.id, c.folded ? "x" : "p");
}

// The value 0 appears with both types and opposite outcomes, so the decision has to depend on the
// type and not on the number alone.
INSTANTIATE_TEST_SUITE_P(Cases, PadBeforeMaxPool,
                         ::testing::Values(PoolCase{"Int8Min", ir::DataType::Int8, -128.0, true},
                                           PoolCase{"Int8Zero", ir::DataType::Int8, 0.0, false},
                                           PoolCase{"Int8Five", ir::DataType::Int8, 5.0, false},
                                           PoolCase{"UInt8Zero", ir::DataType::UInt8, 0.0, true},
                                           PoolCase{"UInt8One", ir::DataType::UInt8, 1.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pads that fold give the same outputs as the explicit Pad, bit for bit.
class PadFusionKeepsResults : public ::testing::TestWithParam<unsigned> {};

TEST_P(PadFusionKeepsResults, OnRandomNetworks) {
  Int8Net net(GetParam());
  const ir::Tensor x = net.Input("x", {1, 3, 6, 6});
  // One value serves as pad value and as the convolution's input zero point, which makes p
  // foldable for whatever the seed draws.
  const std::int32_t zp = net.Uniform(-20, 20);
  const ir::Padding amounts{net.Uniform(0, 2), net.Uniform(0, 2), net.Uniform(0, 2),
                            net.Uniform(0, 2)};
  const ir::Tensor p = net.Pad("p", x, amounts, zp);
  const ir::Tensor conv = net.Conv("conv", p, 4, 3, net.Uniform(0, 1), zp, -20, 20);
  const ir::Tensor r = net.Requantize("r", conv, {0.002F}, 0, 0.25F, 0, ir::DataType::Int8);
  // The requantized tensor is Int8, so -128 is its minimum and q folds into the pool. The amounts
  // differ by side to catch sides that are mixed up.
  const ir::Tensor q = net.Pad("q", r, {1, 1, 0, 1}, -128.0);
  const ir::Tensor pool = net.MaxPool("pool", q, 3, 2, 1);
  // Listing r as an output exposes the result of the convolution branch, which the pool's maximum
  // could otherwise hide.
  net.Output({pool, r});
  const ir::InternalModule fused = passFusePadAndMaxPool(passFusePadAndQConv(net.Module()));
  const ir::InternalGraph& g = OnlyGraph(fused);
  // Both folds are asserted first; if a pad had stayed, equal results below would prove nothing
  // about the fusion.
  ASSERT_EQ(Find<ir::Pad>(g, "p"), nullptr);
  ASSERT_EQ(Find<ir::Pad>(g, "q"), nullptr);
  const std::vector<std::int8_t> input = net.Random(3 * 6 * 6);
  const auto before = test::RunQuantized(net.graph(), {input});
  EXPECT_EQ(test::RunQuantized(g, {input}), before);
  // Guards against an empty comparison: if requantization squeezed r into a few values, a wrong
  // convolution could still match. More than 10 distinct values are required.
  EXPECT_GT(std::set<std::int64_t>(before.at("r").begin(), before.at("r").end()).size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PadFusionKeepsResults, ::testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
}  // namespace nyra::compile
