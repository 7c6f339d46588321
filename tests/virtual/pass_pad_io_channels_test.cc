// I/O channel padding and weight channel padding with 16 channels: the padded shapes per node
// kind, the channel parts of concatenations, the three weight layouts and their refusals, and
// padded weights that compute the unpadded convolution on the real channels.
#include "virtual/pass_pad_io_channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "int8_net.h"
#include "support/graph_builder.h"

namespace nyra::compile {
namespace {

using test::Find;
using test::Ids;
using test::Int8Net;
using test::MakeTensor;
using test::OnlyGraph;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Extents = std::vector<std::int32_t>;

// The block size of 16 fixes the expected numbers in the tests below: 24 channels become 32, 40
// become 48, and 3 become 16.
Arch Channels16() {
  Arch arch = test::QuantizedTestArch();
  arch.channels = 16;
  return arch;
}

// Returns the padded graph and leaves the graph inside `net` unpadded, which lets tests compare
// the result with net.graph() afterwards.
ir::InternalGraph Padded(const Int8Net& net) {
  return OnlyGraph(PassPadIoChannels(net.Module(), Channels16()));
}

// T is the kind of node that produces `id` and must have an `output` tensor. A missing node gives
// a recorded failure and empty extents, so the caller's comparison fails too instead of
// dereferencing null.
template <typename T>
Extents ShapeOf(const ir::InternalGraph& g, const std::string& id) {
  const T* node = Find<T>(g, id);
  EXPECT_NE(node, nullptr) << id;
  return node != nullptr ? node->output.shape.shape : Extents{};
}

// A quantized convolution of `in` with the given groups and output channels and a weight of
// `weight_extents` holding `weights` (1..n when empty).
ir::QuantizedConv2d Conv(Int8Net& net, const std::string& id, const ir::Tensor& in,
                         std::int32_t groups, std::int32_t out_channels, Extents weight_extents,
                         std::vector<std::int8_t> weights = {}) {
  std::size_t count = 1;
  for (const std::int32_t e : weight_extents) count *= static_cast<std::size_t>(e);
  if (weights.empty()) {
    weights.resize(count);
    // The default values run from 1 to 100 and then start again, so they fit an int8 and contain
    // no zero. Any zero in a padded weight therefore comes from the padding.
    for (std::size_t i = 0; i < count; ++i) weights[i] = static_cast<std::int8_t>(i % 100 + 1);
  }
  ir::QuantizedConv2d conv;
  conv.dilations = {1, 1};
  conv.strides = {1, 1};
  conv.groups = groups;
  conv.output_channels = out_channels;
  conv.input = in;
  // Constants are named after the convolution, so the weight of "c" is found later as "c_w".
  conv.weight = net.I8(id + "_w", weight_extents, std::move(weights));
  conv.input_scale = net.F32(id + "_is", {1.0F});
  conv.input_zero_point = net.I32(id + "_iz", {0});
  conv.weight_scale = net.F32(id + "_ws", {1.0F});
  conv.weight_zero_point = net.I32(id + "_wz", {0});
  const Extents& e = in.shape.shape;
  // Output extents for stride 1 without padding: an 8x8 input under a 3x3 kernel gives 8 - 3 + 1 =
  // 6. Channels are the unpadded count, since rounding up is the pass's work.
  conv.output = MakeTensor(
      id, {e[0], out_channels, e[2] - weight_extents[2] + 1, e[3] - weight_extents[3] + 1},
      ir::DataType::Int32);
  net.Push(conv);
  return conv;
}

// Joins along the channel axis. Needs at least one input, as the first supplies the other extents,
// and takes for granted that those agree: {1, 24, 2, 2} and {1, 40, 2, 2} give {1, 64, 2, 2}. The
// sum is taken before the inputs are moved into the node.
ir::Tensor Concat(Int8Net& net, const std::string& id, std::vector<ir::Tensor> inputs) {
  Extents e = inputs.front().shape.shape;
  e[1] = 0;
  for (const ir::Tensor& in : inputs) e[1] += in.shape.shape[1];
  return net.Push(ir::Concatenate{std::move(inputs), 1, MakeTensor(id, e)});
}

TEST(PadTo, RoundsUpToTheMultiple) {
  // Zero is already a multiple, so it must not be rounded up to a whole block.
  EXPECT_EQ(PadTo(0, 16), 0);
  EXPECT_EQ(PadTo(1, 16), 16);
  EXPECT_EQ(PadTo(16, 16), 16);
  EXPECT_EQ(PadTo(24, 16), 32);
  // The multiple may exceed the value and need not be a power of two. A multiple of 0 has no
  // answer and must throw instead of dividing by zero.
  EXPECT_EQ(PadTo(64, 80), 80);
  EXPECT_THROW(PadTo(3, 0), std::invalid_argument);
}

TEST(PadAxis, PadsOneExtentAndRecomputesTheSize) {
  ir::Shape shape({1, 24, 3, 3}, ir::layout::NCHW);
  PadAxis(shape, 1, 16);
  EXPECT_EQ(shape.shape, (Extents{1, 32, 3, 3}));
  // The cached element count has to follow the new extent: 1 * 32 * 3 * 3 = 288, against 216
  // before. The rank stays 4.
  EXPECT_EQ(shape.size, 288);
  EXPECT_EQ(shape.rank, 4);
  ir::Shape scalar;
  try {
    PadAxis(scalar, 0, 16);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    // std::out_of_range derives from std::logic_error, so the handler would accept either. The
    // exact text tells the rank zero check apart from the bad axis tested below.
    EXPECT_STREQ(e.what(), "Unexpected rank zero tensor");
  }
  EXPECT_THROW(PadAxis(shape, 4, 16), std::out_of_range);
}

TEST(PassPadIoChannels, GraphInputsAndOutputs) {
  Int8Net net;
  // The four inputs cover different rules: more channels than a block (24), fewer (3 and 10), and
  // a rank 2 tensor, which has 24 in the same position but must not be padded.
  const ir::Tensor wide = net.Input("wide", {1, 24, 56, 56});
  const ir::Tensor rgb = net.Input("rgb", {1, 3, 224, 224});
  const ir::Tensor flat = net.Input("flat", {4, 24});
  const ir::Tensor ten = net.Input("ten", {1, 10, 2, 2});
  net.Output({wide, rgb, flat, ten});
  // Set so that the check at the end can show that the pass clears the quantization parameters.
  net.graph().quantization_params["wide"] = {{0.5F, 0}};
  const ir::InternalGraph g = Padded(net);
  EXPECT_EQ(ShapeOf<ir::Var>(g, "wide"), (Extents{1, 32, 56, 56}));
  // The 3-channel input keeps its shape, while the output list below shows the same tensor with 16
  // channels. Each node holds its own copy of a tensor's shape, so the two have to be checked
  // separately.
  EXPECT_EQ(ShapeOf<ir::Var>(g, "rgb"), (Extents{1, 3, 224, 224}));
  EXPECT_EQ(ShapeOf<ir::Var>(g, "flat"), (Extents{4, 24}));
  const auto& outputs = g.operators.back().get<ir::OutputNode>()->outputs;
  EXPECT_EQ(outputs[0].shape.shape, (Extents{1, 32, 56, 56}));
  EXPECT_EQ(outputs[1].shape.shape, (Extents{1, 16, 224, 224}));
  EXPECT_EQ(outputs[2].shape.shape, (Extents{4, 24}));
  EXPECT_EQ(outputs[3].shape.shape, (Extents{1, 16, 2, 2}));
  // 1 * 16 * 2 * 2 = 64: the element count must be updated together with the extents.
  EXPECT_EQ(outputs[3].shape.size, 64);
  // Padding changes shapes only here; no node may be added, dropped or reordered.
  EXPECT_EQ(Ids(g), Ids(net.graph()));
  EXPECT_THAT(g.quantization_params, IsEmpty());
}

TEST(PassPadIoChannels, PerChannelConstantsGetZeroTails) {
  Int8Net net;
  net.Input("x", {1, 24, 2, 2});
  // No node reads these two constants, so a vector of one value per channel is padded without help
  // from a reader.
  net.F32("scales", std::vector<float>(24, 0.5F));
  net.I32("bias", std::vector<std::int32_t>(24, 7));
  net.Output({});
  const ir::InternalGraph g = Padded(net);
  // 24 values grow to 32: the real ones keep their positions and the 8 added ones are zero. A
  // scale of a single value is treated differently, see ScalarInputScaleBecomesOneValuePerChannel.
  std::vector<float> scales(32, 0.0F);
  std::fill(scales.begin(), scales.begin() + 24, 0.5F);
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, "scales")->values, scales);
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, "scales")->output.shape.shape, Extents{32});
  std::vector<std::int32_t> bias(32, 0);
  std::fill(bias.begin(), bias.begin() + 24, 7);
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "bias")->values, bias);
}

TEST(PassPadIoChannels, ConvolutionOverASmallInputPadsItsOwnView) {
  Int8Net net;
  const ir::Tensor rgb = net.Input("rgb", {1, 3, 8, 8});
  const ir::QuantizedConv2d conv = Conv(net, "c", rgb, 1, 8, {8, 3, 3, 3});
  net.Output({conv.output});
  const ir::InternalGraph g = Padded(net);
  const auto* padded = Find<ir::QuantizedConv2d>(g, "c");
  EXPECT_EQ(padded->input.shape.shape, (Extents{1, 16, 8, 8}));
  // Both channel extents of the weight are rounded up, outputs from 8 to 16 and inputs from 3 to
  // 16. The second must match the padded view of the input, or the kernel would not cover it.
  EXPECT_EQ(padded->weight.shape.shape, (Extents{16, 16, 3, 3}));
  EXPECT_EQ(padded->output.shape.shape, (Extents{1, 16, 6, 6}));
  EXPECT_EQ(padded->output_channels, 16);
  // The input node itself still describes 3 channels; just the convolution's view of it was
  // widened.
  EXPECT_EQ(ShapeOf<ir::Var>(g, "rgb"), (Extents{1, 3, 8, 8}));
  // The constant and the convolution each store the weight's shape, and the two have to agree
  // after padding.
  EXPECT_EQ(ShapeOf<ir::Int8VecConstant>(g, "c_w"), (Extents{16, 16, 3, 3}));
}

TEST(PassPadIoChannels, ConcatenationsRecordTheirParts) {
  Int8Net net;
  const ir::Tensor a = net.Input("a", {1, 24, 4, 4});
  const ir::Tensor b = net.Input("b", {1, 40, 4, 4});
  const ir::Tensor c = net.Input("c", {1, 16, 4, 4});
  const ir::Tensor ab = Concat(net, "ab", {a, b});
  const ir::Tensor abc = Concat(net, "abc", {ab, c});
  const ir::Tensor pad = net.Pad("pad", ab, {1, 1, 1, 1}, 0.0);
  const ir::Tensor pool = net.MaxPool("pool", ab, 1, 1, 0);
  const ir::QuantizedConv2d conv = Conv(net, "conv", ab, 1, 20, {20, 64, 1, 1});
  net.Output({abc, pad, pool, conv.output});
  // The relations are built from the same graph before the visitor that takes them, and
  // FillChannelParts has to run before channel_parts is read.
  const Relations relations(net.graph());
  PadIoChannelsVisitor visitor(Channels16(), relations);
  visitor.FillChannelParts(net.graph());
  EXPECT_THAT(visitor.channel_parts.at("ab"), ElementsAre(24, 40));
  // Parts are the unpadded widths, and a concatenation of a concatenation is flattened: ab
  // contributes 24 and 40 rather than one part of 64.
  EXPECT_THAT(visitor.channel_parts.at("abc"), ElementsAre(24, 40, 16));
  // A pad hands the parts of its input on, whereas the pool checked next records none. The padded
  // widths below differ accordingly.
  EXPECT_THAT(visitor.channel_parts.at("pad"), ElementsAre(24, 40));
  EXPECT_EQ(visitor.channel_parts.count("pool"), 0u);

  const ir::InternalGraph g = Padded(net);
  const auto* concat = Find<ir::Concatenate>(g, "ab");
  EXPECT_EQ(concat->inputs[0].shape.shape[1], 32);
  EXPECT_EQ(concat->inputs[1].shape.shape[1], 48);
  // Each part is padded by itself, 24 to 32 and 40 to 48, so the result has 80 channels although
  // the unpadded total of 64 is already a multiple of 16.
  EXPECT_EQ(concat->output.shape.shape[1], 80);
  // 32 + 48 + 16 = 96, the padded widths of the three flattened parts.
  EXPECT_EQ(Find<ir::Concatenate>(g, "abc")->output.shape.shape[1], 96);
  EXPECT_EQ(Find<ir::Pad>(g, "pad")->input.shape.shape[1], 80);
  EXPECT_EQ(Find<ir::Pad>(g, "pad")->output.shape.shape[1], 80);
  // Without recorded parts the pool's 64 channels count as one aligned run and stay 64.
  EXPECT_EQ(Find<ir::MaxPool2d>(g, "pool")->input.shape.shape[1], 64);
  EXPECT_EQ(Find<ir::MaxPool2d>(g, "pool")->output.shape.shape[1], 64);
  const auto* padded = Find<ir::QuantizedConv2d>(g, "conv");
  EXPECT_EQ(padded->input.shape.shape[1], 80);
  // The weight's input extent follows the 80 channels of the padded concatenation, not the 64 it
  // was built with, and its 20 outputs round up to 32.
  EXPECT_EQ(padded->weight.shape.shape, (Extents{32, 80, 1, 1}));
}

TEST(PassPadIoChannels, DepthwiseConvolutionPadsItsGroups) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 24, 5, 5});
  const ir::QuantizedConv2d conv = Conv(net, "dw", x, 24, 24, {24, 1, 3, 3});
  net.Output({conv.output});
  const ir::InternalGraph g = Padded(net);
  const auto* padded = Find<ir::QuantizedConv2d>(g, "dw");
  // The group count grows with the channels, from 24 to 32, which keeps one input channel in each
  // group and so the second weight extent at 1.
  EXPECT_EQ(padded->groups, 32);
  EXPECT_EQ(padded->output_channels, 32);
  EXPECT_EQ(padded->weight.shape.shape, (Extents{32, 1, 3, 3}));
  const auto* weights = Find<ir::Int8VecConstant>(g, "dw_w");
  EXPECT_EQ(weights->output.shape.shape, (Extents{32, 1, 3, 3}));
  // 32 kernels of 9 values. A kernel is one contiguous run and channel order is unchanged, so the
  // original 216 values form the front and the 8 added kernels are zeros.
  std::vector<std::int8_t> expected(32 * 9, 0);
  const auto* original = Find<ir::Int8VecConstant>(net.graph(), "dw_w");
  std::copy(original->values.begin(), original->values.end(), expected.begin());
  EXPECT_EQ(weights->values, expected);
}

// A transposed convolution of one channel a group has no depthwise form (the transposed
// instructions read whole blocks): its weight is padded as a grouped one's, its groups kept, the
// values at their channels; a depthwise convolution beside it keeps the depthwise form.
TEST(PassPadIoChannels, DepthwiseTransposedConvolutionIsPaddedAsGrouped) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 24, 5, 5});
  ir::QuantizedTransConv2d up;
  up.dilations = {1, 1};
  up.strides = {2, 2};
  up.groups = 24;
  up.output_channels = 24;
  up.input = x;
  std::vector<std::int8_t> values(24 * 9);
  // No value is zero, which the filter further down depends on: it tells weights from padding by
  // testing for zero.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i % 100 + 1);
  up.weight = net.I8("up_w", {24, 1, 3, 3}, values);
  up.input_scale = net.F32("up_is", {1.0F});
  up.input_zero_point = net.I32("up_iz", {0});
  up.weight_scale = net.F32("up_ws", {1.0F});
  up.weight_zero_point = net.I32("up_wz", {0});
  // Stride 2 without padding: (5 - 1) * 2 + 3 = 11.
  up.output = MakeTensor("up", {1, 24, 11, 11}, ir::DataType::Int32);
  net.Push(up);
  const ir::QuantizedConv2d dw = Conv(net, "dw", x, 24, 24, {24, 1, 3, 3});
  net.Output({up.output, dw.output});
  const ir::InternalGraph g = Padded(net);
  const auto* padded = Find<ir::QuantizedTransConv2d>(g, "up");
  ASSERT_NE(padded, nullptr);
  EXPECT_EQ(padded->groups, 24);
  // The outputs are padded to 32 while the groups stay at 24, unlike the depthwise form, where
  // both grow together.
  EXPECT_EQ(padded->output_channels, 32);
  EXPECT_NE(padded->weight.shape.shape.at(1), 1);
  const auto* weights = Find<ir::Int8VecConstant>(g, "up_w");
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->output.shape.shape, padded->weight.shape.shape);
  // Each channel's kernel where a grouped layout puts it; no value lost, none made up.
  std::vector<std::int8_t> nonzero;
  // Dropping the zeros in storage order must give back the original list, which shows that no
  // value was lost, repeated or moved past another, without fixing the exact layout.
  for (const std::int8_t v : weights->values) {
    if (v != 0) nonzero.push_back(v);
  }
  EXPECT_EQ(nonzero, values);
  EXPECT_EQ(Find<ir::QuantizedConv2d>(g, "dw")->weight.shape.shape, (Extents{32, 1, 3, 3}));
}

// ActRegular with a one-value input scale 0.25 over a `channels`-channel accumulator: rank 0,
// or of shape {1} as hosts give per-tensor scales.
Int8Net ScalarScale(std::int32_t channels, bool shape_one = false) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, channels, 2, 2}, ir::DataType::Int32);
  ir::FloatVecConstant scale{{0.25F}, ir::Tensor{ir::DataType::Float32, ir::Shape{}, "s"}};
  // Swaps the shape alone; the constant holds the single value 0.25 in both variants, so the pass
  // must recognise a one-value scale by either shape.
  if (shape_one) scale.output = MakeTensor("s", {1}, ir::DataType::Float32);
  net.Push(scale);
  ir::ActRegular act;
  act.input = x;
  act.bias = net.I32("b", std::vector<std::int32_t>(static_cast<std::size_t>(channels), 1));
  act.input_scale = scale.output;
  act.input_zero_point = net.I32("z", {0});
  act.output_scale = net.F32("os", {0.5F});
  act.output_zero_point = net.I32("oz", {0});
  act.output = MakeTensor("act", {1, channels, 2, 2});
  net.Push(act);
  net.Output({act.output});
  return net;
}

TEST(PassPadIoChannels, ScalarInputScaleBecomesOneValuePerChannel) {
  for (const bool shape_one : {false, true}) {
    for (const std::int32_t channels : {10, 16, 24}) {
      // 10 and 16 channels give 16, and 24 give 32. With 16 the accumulator is already aligned,
      // yet the scale must still grow from one value to 16.
      const std::int32_t count = channels > 16 ? 32 : 16;
      const ir::InternalGraph g = Padded(ScalarScale(channels, shape_one));
      const auto* act = Find<ir::ActRegular>(g, "act");
      EXPECT_EQ(act->input_scale.shape.shape, Extents{count}) << channels;
      EXPECT_EQ(act->input_scale.shape.rank, 1);
      // The one value is repeated over the whole padded length, tail included. Zero filling would
      // leave every channel but the first without its scale.
      EXPECT_EQ(Find<ir::FloatVecConstant>(g, "s")->values,
                std::vector<float>(static_cast<std::size_t>(count), 0.25F))
          << channels;
      EXPECT_EQ(act->input.shape.shape[1], count);
      EXPECT_EQ(act->bias.shape.shape, Extents{count});
    }
  }
}

TEST(PassPadIoChannels, ScalarBiasIsRefused) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 4, 2, 2}, ir::DataType::Int32);
  // A single bias value of rank 0 is not spread over the channels as an input scale is; padding it
  // must throw.
  ir::Int32VecConstant bias{{1}, ir::Tensor{ir::DataType::Int32, ir::Shape{}, "b"}};
  net.Push(bias);
  net.Output({net.BiasAdd("d", x, bias.output)});
  EXPECT_THROW(Padded(net), std::logic_error);
}

// ---- weight layouts ----

TEST(WeightPadding, WeightsOfOtherReadersOrRanksStay) {
  Int8Net net;
  net.Input("x", {1, 16, 4, 4});
  // Rank 2, so it has no input and output channel axes of a convolution weight to pad.
  const ir::Tensor w2 = net.I8("w2", {4, 4}, std::vector<std::int8_t>(16, 1));
  const ir::Tensor a = net.Input("a", {1, 16, 4, 4}, ir::DataType::Float32);
  // Rank 4 with extents 5 and 3, neither a multiple of 16, but read by a MatMul. It would change
  // if the pass judged weights by rank alone.
  const ir::Tensor w4 = net.I8("w4", {5, 3, 1, 1}, std::vector<std::int8_t>(15, 1));
  const ir::Tensor mm =
      net.Push(ir::MatMul{.input = a, .data = w4, .output = MakeTensor("mm", {1, 16, 4, 4})});
  net.Output({w2, mm});
  const ir::InternalGraph g = Padded(net);
  EXPECT_EQ(test::Bytes(*Find<ir::Int8VecConstant>(g, "w2")),
            test::Bytes(*Find<ir::Int8VecConstant>(net.graph(), "w2")));
  EXPECT_EQ(test::Bytes(*Find<ir::Int8VecConstant>(g, "w4")),
            test::Bytes(*Find<ir::Int8VecConstant>(net.graph(), "w4")));
}

TEST(WeightPadding, AlignedWeightKeepsItsValues) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 64, 2, 2});
  // 32 outputs and 64 inputs are both multiples of 16, so there is nothing to add and the constant
  // must come back identical, shape and values.
  const ir::QuantizedConv2d conv = Conv(net, "c", x, 1, 32, {32, 64, 1, 1});
  net.Output({conv.output});
  const ir::InternalGraph g = Padded(net);
  EXPECT_EQ(test::Bytes(*Find<ir::Int8VecConstant>(g, "c_w")),
            test::Bytes(*Find<ir::Int8VecConstant>(net.graph(), "c_w")));
}

TEST(WeightPadding, LayoutAPutsEachPartAtItsPaddedOffset) {
  Int8Net net;
  const ir::Tensor a = net.Input("a", {1, 24, 2, 2});
  const ir::Tensor b = net.Input("b", {1, 40, 2, 2});
  const ir::QuantizedConv2d conv = Conv(net, "c", Concat(net, "ab", {a, b}), 1, 20, {20, 64, 1, 1});
  net.Output({conv.output});
  const std::vector<std::int8_t>& w = Find<ir::Int8VecConstant>(net.graph(), "c_w")->values;
  const ir::InternalGraph g = Padded(net);
  const auto* padded = Find<ir::Int8VecConstant>(g, "c_w");
  ASSERT_EQ(padded->output.shape.shape, (Extents{32, 80, 1, 1}));
  for (int r = 0; r < 32; ++r) {
    for (int i = 0; i < 80; ++i) {
      std::int8_t expected = 0;
      if (r < 20 && i < 24) expected = w[static_cast<std::size_t>(r * 64 + i)];
      // The second part starts at padded channel 32. Column 32 takes value 24 of the unpadded row
      // and column 71 takes value 63; columns 24 to 31 and 72 to 79 are zero, as are rows 20 to
      // 31.
      if (r < 20 && i >= 32 && i < 72) expected = w[static_cast<std::size_t>(r * 64 + 24 + i - 32)];
      EXPECT_EQ(padded->values[static_cast<std::size_t>(r * 80 + i)], expected) << r << "," << i;
    }
  }
}

TEST(WeightPadding, LayoutBStepsGroupsAcrossTheBlock) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 32, 2, 2});
  const ir::QuantizedConv2d conv = Conv(net, "c", x, 8, 32, {32, 4, 1, 1});
  net.Output({conv.output});
  const std::vector<std::int8_t>& w = Find<ir::Int8VecConstant>(net.graph(), "c_w")->values;
  const ir::InternalGraph g = Padded(net);
  const auto* padded = Find<ir::Int8VecConstant>(g, "c_w");
  // A row spans one block of 16 input channels rather than all 32, so its position inside the
  // block has to be derived from the group.
  ASSERT_EQ(padded->output.shape.shape, (Extents{32, 16, 1, 1}));
  for (int r = 0; r < 32; ++r) {
    // Four groups of 4 inputs fill a block, then the position starts over. Row 20 belongs to group
    // 5, so its values sit at 4 * (5 % 4) = 4 to 7; row 16 of group 4 is back at 0.
    const int first = 4 * ((r / 4) % 4);
    for (int i = 0; i < 16; ++i) {
      const std::int8_t expected =
          i >= first && i < first + 4 ? w[static_cast<std::size_t>(r * 4 + i - first)] : 0;
      EXPECT_EQ(padded->values[static_cast<std::size_t>(r * 16 + i)], expected) << r << "," << i;
    }
  }
}

TEST(WeightPadding, LayoutCPutsEachGroupAtItsInputChannels) {
  // Kernel 1 hides mistakes in the order of channels and kernel positions; kernel 3 puts 9 values
  // behind each input channel and exposes them.
  for (const std::int32_t kernel : {1, 3}) {
    Int8Net net;
    const ir::Tensor x = net.Input("x", {1, 64, 4, 4});
    const ir::QuantizedConv2d conv = Conv(net, "c", x, 4, 32, {32, 16, kernel, kernel});
    net.Output({conv.output});
    const std::vector<std::int8_t>& w = Find<ir::Int8VecConstant>(net.graph(), "c_w")->values;
    const ir::InternalGraph g = Padded(net);
    const auto* padded = Find<ir::Int8VecConstant>(g, "c_w");
    ASSERT_EQ(padded->output.shape.shape, (Extents{32, 64, kernel, kernel}));
    const int k = kernel * kernel;
    for (int r = 0; r < 32; ++r) {
      // 32 outputs over 4 groups make 8 rows a group, each group reading 16 inputs: row 8 starts
      // at channel 16. With kernel 3 its first value is at i = 144 and comes from w[8 * 144] =
      // w[1152].
      const int first = 16 * (r / 8);
      for (int i = 0; i < 64 * k; ++i) {
        const int channel = i / k;
        const std::int8_t expected = channel >= first && channel < first + 16
                                         ? w[static_cast<std::size_t>(r * 16 * k + i - first * k)]
                                         : 0;
        // Stops at the first mismatch, since one wrong offset would otherwise report thousands of
        // elements.
        ASSERT_EQ(padded->values[static_cast<std::size_t>(r * 64 * k + i)], expected)
            << kernel << ": " << r << "," << i;
      }
    }
  }
}

// Over a concatenated input (no dense weight takes it) the stair's checks still refuse what it
// cannot lay out; the shapes of the checks with one input, fewer outputs than inputs, now take
// Layout D and compute (DenseLayoutCForSeveralGroupShapes).
struct RefusalCase {
  const char* name;
  std::int32_t groups, in_per_group, out_channels;
  // Channels of the concatenated inputs. Their sum must equal groups * in_per_group, as in 8 + 8 =
  // 2 * 8, for the convolution to be well formed before padding.
  std::vector<std::int32_t> parts;
  const char* message;
};

class WeightPaddingRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WeightPaddingRefuses, GroupConvolutionsWithoutAMapping) {
  const RefusalCase& c = GetParam();
  Int8Net net;
  std::vector<ir::Tensor> inputs;
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    inputs.push_back(net.Input("x" + std::to_string(i), {1, c.parts[i], 2, 2}));
  }
  const ir::Tensor x = Concat(net, "cat", inputs);
  const ir::QuantizedConv2d conv =
      Conv(net, "c", x, c.groups, c.out_channels, {c.out_channels, c.in_per_group, 1, 1});
  net.Output({conv.output});
  // The type and the text both matter: an exception not derived from std::runtime_error escapes
  // the handler and fails the test, and the message shows which check refused the shape.
  try {
    Padded(net);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

// The first three cases name the check that fails. The last one expects just the weight's id in
// the message, so a reader can find the constant concerned.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeightPaddingRefuses,
    ::testing::Values(
        RefusalCase{"GroupTooBig",
                    2,
                    8,
                    64,
                    {8, 8},
                    "Check failed: group_size <= base Groups with group size bigger than "
                    "channels are not supported"},
        RefusalCase{"GroupNotDividing",
                    3,
                    4,
                    24,
                    {6, 6},
                    "Check failed: base % group_size == 0 Channels are not a multiple of group "
                    "size"},
        RefusalCase{"IncompleteStair",
                    9,
                    1,
                    72,
                    {4, 5},
                    "Check failed: groups % stair_size == 0 Group conv with incomplete mapping "
                    "to the channels are not supported"},
        RefusalCase{"RowsBeyondOutputs", 2, 4, 20, {4, 4}, "weight c_w"}),
    [](const auto& info) { return std::string(info.param.name); });

// Concatenated parts that end inside a block before the last have no depthwise layout (the compile
// repacks such a concatenation first); parts of whole blocks but the last compute
// (PaddedWeightsCompute).
TEST(WeightPadding, DepthwiseConvolutionOverPartsIsRefused) {
  Int8Net net;
  // 20 channels pad to 32, so the first channel of b would move from 20 to 32. A depthwise kernel
  // finds its input by channel number, and kernel 20 would then meet a padding channel.
  const ir::Tensor a = net.Input("a", {1, 20, 3, 3});
  const ir::Tensor b = net.Input("b", {1, 4, 3, 3});
  const ir::QuantizedConv2d conv =
      Conv(net, "dw", Concat(net, "ab", {a, b}), 24, 24, {24, 1, 1, 1});
  net.Output({conv.output});
  EXPECT_THROW(Padded(net), std::runtime_error);
}

TEST(WeightPadding, WeightBeforeItsConcatenationSeesTheParts) {
  Int8Net net;
  const ir::Tensor a = net.Input("a", {1, 24, 2, 2});
  const ir::Tensor b = net.Input("b", {1, 40, 2, 2});
  const ir::QuantizedConv2d conv = Conv(net, "c", Concat(net, "ab", {a, b}), 1, 20, {20, 64, 1, 1});
  net.Output({conv.output});
  // Padded before the operators are reordered, as the reference for the moved graph.
  const ir::InternalGraph in_order = Padded(net);
  // The weight moved to the front of the graph.
  auto& ops = net.graph().operators;
  // Finds the weight by the id of the tensor it produces. The node is copied before the erase
  // destroys it, and the loop ends right after the insert because the indices have shifted.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].Visit(GetTensor{}).id != "c_w") continue;
    const ir::InternalNodeVariant weight = ops[i];
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i));
    ops.insert(ops.begin(), weight);
    break;
  }
  // The weight now comes before the concatenation it depends on. Its layout needs the split into
  // 24 and 40, so the parts must be known before constants are padded; the result must equal the
  // one in the usual order.
  const ir::InternalGraph moved = Padded(net);
  EXPECT_EQ(test::Bytes(*Find<ir::Int8VecConstant>(moved, "c_w")),
            test::Bytes(*Find<ir::Int8VecConstant>(in_order, "c_w")));
}

// ---- padded weights compute the unpadded convolution ----

// out[o][y][x] = sum over the group's input channels and the kernel, stride 1, no padding; the
// input is C x H x W, the weight O x (C/G) x K x K.
std::vector<std::int64_t> ReferenceConv(const std::vector<std::int8_t>& input, int c, int h, int w,
                                        const std::vector<std::int8_t>& weight, int o, int groups,
                                        int k) {
  // The group count must divide both c and o, and o must not be smaller than it, because the loop
  // below divides by per_group_out.
  const int per_group_in = c / groups;
  const int per_group_out = o / groups;
  const int oh = h - k + 1;
  const int ow = w - k + 1;
  std::vector<std::int64_t> out(static_cast<std::size_t>(o * oh * ow), 0);
  for (int oc = 0; oc < o; ++oc) {
    // Output channels belong to groups in consecutive runs: with 32 outputs and 4 groups, channel
    // 8 is the first of group 1.
    const int g = oc / per_group_out;
    for (int y = 0; y < oh; ++y) {
      for (int x = 0; x < ow; ++x) {
        // Accumulates in 64 bits, so sums of int8 products cannot overflow. There is no bias and
        // no zero point, which suits Conv above, whose zero points are 0.
        std::int64_t acc = 0;
        for (int i = 0; i < per_group_in; ++i) {
          for (int ky = 0; ky < k; ++ky) {
            for (int kx = 0; kx < k; ++kx) {
              // The input is indexed by the channel's number in the whole tensor and the weight by
              // its number within the group. Applying a padded weight with groups = 1 makes the
              // two coincide.
              const int ic = g * per_group_in + i;
              acc += std::int64_t{weight[static_cast<std::size_t>(
                         ((oc * per_group_in + i) * k + ky) * k + kx)]} *
                     input[static_cast<std::size_t>((ic * h + y + ky) * w + x + kx)];
            }
          }
        }
        out[static_cast<std::size_t>((oc * oh + y) * ow + x)] = acc;
      }
    }
  }
  return out;
}

// The input laid out as the padding pass lays out its channels: each part followed by zero
// channels up to a multiple of 16.
std::vector<std::int8_t> PaddedInput(const std::vector<std::int8_t>& input,
                                     const std::vector<int>& parts, int hw) {
  std::vector<std::int8_t> padded;
  std::size_t read = 0;
  for (const int part : parts) {
    const std::size_t n = static_cast<std::size_t>(part * hw);
    // Copies the real channels of one part. For parts 24 and 40 with 25 values a channel this
    // takes 600 values, adds 200 zeros, takes 1000 and adds 200: 2000 values, or 80 channels.
    padded.insert(padded.end(), input.begin() + static_cast<std::ptrdiff_t>(read),
                  input.begin() + static_cast<std::ptrdiff_t>(read + n));
    padded.resize(padded.size() + static_cast<std::size_t>((PadTo(part, 16) - part) * hw), 0);
    // Advances by the real values alone, as the source has no gaps between its parts.
    read += n;
  }
  return padded;
}

struct ConvCase {
  const char* name;
  std::vector<int> parts;
  int out_channels;
  // Selects one group per input channel; otherwise the convolution has a single group.
  bool depthwise;
  int kernel;
};

class PaddedWeightsCompute : public ::testing::TestWithParam<ConvCase> {};

TEST_P(PaddedWeightsCompute, TheUnpaddedConvolutionOnTheRealChannels) {
  const ConvCase& c = GetParam();
  // The seed comes from the case itself, so a failure repeats with the same weights and input.
  Int8Net net(static_cast<unsigned>(c.out_channels * 7 + c.kernel));
  std::vector<ir::Tensor> inputs;
  int channels = 0;
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    inputs.push_back(net.Input("in" + std::to_string(i), {1, c.parts[i], 5, 5}));
    channels += c.parts[i];
  }
  // A single part is used directly, so those cases contain no concatenation and the pass sees no
  // recorded split.
  const ir::Tensor in = inputs.size() == 1 ? inputs.front() : Concat(net, "cat", inputs);
  const int groups = c.depthwise ? channels : 1;
  const int per_group = channels / groups;
  const std::vector<std::int8_t> w =
      net.Random(static_cast<std::size_t>(c.out_channels * per_group * c.kernel * c.kernel));
  const ir::QuantizedConv2d conv = Conv(net, "c", in, groups, c.out_channels,
                                        {c.out_channels, per_group, c.kernel, c.kernel}, w);
  net.Output({conv.output});
  const ir::InternalGraph g = Padded(net);
  const auto* padded_conv = Find<ir::QuantizedConv2d>(g, "c");
  const auto* padded_w = Find<ir::Int8VecConstant>(g, "c_w");
  const int padded_c = padded_conv->input.shape.shape[1];
  const int padded_o = padded_w->output.shape.shape[0];
  // The number of stored values must match the padded shape, or the reference below would read
  // outside the weight.
  EXPECT_EQ(padded_w->values.size(), static_cast<std::size_t>(padded_w->output.shape.size));

  const std::vector<std::int8_t> x = net.Random(static_cast<std::size_t>(channels * 25));
  const std::vector<std::int8_t> padded_x =
      c.depthwise ? [&] {
        std::vector<std::int8_t> v = x;
        // Depthwise cases add zero channels just at the end. That agrees with padding by parts,
        // since each part but the last fills whole blocks: 32 and 4 become 32 + 16 = 48 channels
        // either way.
        v.resize(static_cast<std::size_t>(padded_c * 25), 0);
        return v;
      }()
                  : PaddedInput(x, c.parts, 25);
  ASSERT_EQ(padded_x.size(), static_cast<std::size_t>(padded_c * 25));
  const auto expected = ReferenceConv(x, channels, 5, 5, w, c.out_channels, groups, c.kernel);
  // Runs the same reference on padded data with the padded group count, so that any difference
  // comes from the layout of the weight.
  const auto actual = ReferenceConv(padded_x, padded_c, 5, 5, padded_w->values, padded_o,
                                    padded_conv->groups, c.kernel);
  // Values in one output channel, (5 - kernel + 1) squared: 9 for kernel 3. It turns a failing
  // index into a channel number in the message.
  const std::size_t plane = static_cast<std::size_t>((6 - c.kernel) * (6 - c.kernel));
  // Must stop the test on failure, since the next check copies expected.size() elements from
  // actual. Channels are the outermost axis, so that prefix is exactly the real output channels.
  ASSERT_GE(actual.size(), expected.size());
  EXPECT_EQ(std::vector<std::int64_t>(
                actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  // Output channels added by padding have zero kernels and must yield zeros, so they cannot bring
  // stray values into later steps.
  for (std::size_t i = expected.size(); i < actual.size(); ++i)
    EXPECT_EQ(actual[i], 0) << i / plane;
}

// ThreeParts is the irregular case: 5, 16 and 9 channels take 16 each, 48 in total against 30 real
// ones, and 33 outputs round up to 48.
INSTANTIATE_TEST_SUITE_P(
    Cases, PaddedWeightsCompute,
    ::testing::Values(
        ConvCase{"Plain", {24}, 20, false, 3}, ConvCase{"PlainSmall", {3}, 8, false, 1},
        ConvCase{"Parts", {24, 40}, 20, false, 1}, ConvCase{"ThreeParts", {5, 16, 9}, 33, false, 3},
        ConvCase{"Depthwise", {24}, 24, true, 3}, ConvCase{"DepthwiseAligned", {32}, 32, true, 3},
        ConvCase{"DepthwiseOverConcatOfWholeBlocks", {32, 4}, 36, true, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A dense Layout C (fewer outputs than inputs) holds each group at its own input channels, so
// the padded weight applied as one group computes the grouped convolution.
TEST(PaddedWeightsCompute, DenseLayoutCAsOneGroup) {
  Int8Net net(5);
  const ir::Tensor x = net.Input("x", {1, 64, 4, 4});
  const std::vector<std::int8_t> w = net.Random(32 * 16 * 9);
  const ir::QuantizedConv2d conv = Conv(net, "c", x, 4, 32, {32, 16, 3, 3}, w);
  net.Output({conv.output});
  const ir::InternalGraph g = Padded(net);
  const auto* padded_w = Find<ir::Int8VecConstant>(g, "c_w");
  const std::vector<std::int8_t> input = net.Random(64 * 16);
  // The padded weight runs with 1 group and the original with 4. They agree if each row is zero
  // outside the 16 inputs of its own group. The 64 channels are aligned, so the same input serves
  // both.
  EXPECT_EQ(ReferenceConv(input, 64, 4, 4, padded_w->values, 32, 1, 3),
            ReferenceConv(input, 64, 4, 4, w, 32, 4, 3));
}

// Layout B over groups whose inputs divide the channel count: output channel r of group g reads
// the block of 16 input channels g / (16 / I) holds, so applying each padded row to its block
// gives the grouped convolution.
TEST(PaddedWeightsCompute, LayoutBOverItsBlocks) {
  for (const auto& [groups, per_group] :
       std::vector<std::pair<int, int>>{{4, 4}, {8, 2}, {16, 4}, {16, 2}}) {
    Int8Net net(static_cast<unsigned>(groups * 10 + per_group));
    // As many outputs as inputs in each shape, so every group has per_group rows as well as
    // per_group inputs, and r / per_group gives the group of a row.
    const int channels = groups * per_group;
    const ir::Tensor x = net.Input("x", {1, channels, 3, 3});
    const std::vector<std::int8_t> w = net.Random(static_cast<std::size_t>(channels * per_group));
    const ir::QuantizedConv2d conv =
        Conv(net, "c", x, groups, channels, {channels, per_group, 1, 1}, w);
    net.Output({conv.output});
    const ir::InternalGraph g = Padded(net);
    const auto* padded = Find<ir::Int8VecConstant>(g, "c_w");
    const int row = padded->output.shape.shape[1];
    ASSERT_EQ(row, 16);
    const std::vector<std::int8_t> input = net.Random(static_cast<std::size_t>(channels * 9));
    const auto expected = ReferenceConv(input, channels, 3, 3, w, channels, groups, 1);
    // Number of groups that share one block of 16 input channels, for example 4 when a group has 4
    // inputs.
    const int t = 16 / per_group;
    for (int r = 0; r < channels; ++r) {
      // Row 20 with 4 channels a group is in group 5; with 4 groups a block that is block 1, input
      // channels 16 to 31. ReferenceConv cannot be used for this side, because a padded row covers
      // one block and not the whole input.
      const int block = (r / per_group) / t;
      for (int p = 0; p < 9; ++p) {
        std::int64_t acc = 0;
        for (int j = 0; j < 16; ++j) {
          const int channel = block * 16 + j;
          if (channel >= channels) continue;
          // The kernel is 1x1, so each of the 9 positions is an independent sum over the block.
          // Columns of the other groups in the block must be zero for the sums to match.
          acc += std::int64_t{padded->values[static_cast<std::size_t>(r * 16 + j)]} *
                 input[static_cast<std::size_t>(channel * 9 + p)];
        }
        EXPECT_EQ(acc, expected[static_cast<std::size_t>(r * 9 + p)]) << groups << ": " << r;
      }
    }
  }
}

// Dense Layout C (fewer outputs than inputs) for several group shapes, as one group; the next
// four fill only part of their one block of output rows (Layout D: 8 outputs of 4 groups over 24
// inputs, 3 of 3 over 33, 2 of 2 over 6, and 8 of 2 groups over 8, whose groups do not fill the
// blocks of Layout B); the next seven have at least as many outputs as inputs and fit no stack
// of groups in blocks of 16 (Layout D over several output blocks: groups wider than a block, not
// dividing it, an incomplete stair, groups straddling a block); the last five have fewer outputs
// than inputs over several blocks, where the stair's groups of Opad / G rows are not the
// weight's groups (once refused: a group wider than a block, groups not dividing it, an
// incomplete stair, outputs short of the stair's rows, and 68 outputs of 4 groups over 96).
TEST(PaddedWeightsCompute, DenseLayoutCForSeveralGroupShapes) {
  for (const auto& [groups, per_group, outputs] : std::vector<std::tuple<int, int, int>>{
           {2, 16, 16}, {4, 8, 16},  {8, 4, 16},  {4, 12, 32}, {4, 6, 8},   {3, 11, 3}, {2, 3, 2},
           {2, 4, 8},   {2, 8, 64},  {3, 4, 24},  {9, 1, 72},  {2, 20, 40}, {6, 4, 24}, {2, 4, 20},
           {2, 12, 32}, {2, 24, 40}, {3, 12, 18}, {12, 4, 24}, {2, 20, 20}, {4, 24, 68}}) {
    Int8Net net(static_cast<unsigned>(groups + per_group + outputs));
    const int channels = groups * per_group;
    const ir::Tensor x = net.Input("x", {1, channels, 3, 3});
    const std::vector<std::int8_t> w =
        net.Random(static_cast<std::size_t>(outputs * per_group * 4));
    const ir::QuantizedConv2d conv =
        Conv(net, "c", x, groups, outputs, {outputs, per_group, 2, 2}, w);
    net.Output({conv.output});
    const ir::InternalGraph g = Padded(net);
    const auto* padded = Find<ir::Int8VecConstant>(g, "c_w");
    const int padded_c = padded->output.shape.shape[1];
    // In these layouts a row spans all padded input channels, which is what allows the weight to
    // run as one group: 9 channels of {9, 1, 72} give rows of 16.
    ASSERT_EQ(padded_c, PadTo(channels, 16));
    std::vector<std::int8_t> input = net.Random(static_cast<std::size_t>(channels * 9));
    const auto expected = ReferenceConv(input, channels, 3, 3, w, outputs, groups, 2);
    // There is a single input tensor, so its padding is one run of zero channels at the end, with
    // no gaps between parts.
    input.resize(static_cast<std::size_t>(padded_c * 9), 0);
    const auto actual =
        ReferenceConv(input, padded_c, 3, 3, padded->values, padded->output.shape.shape[0], 1, 2);
    // Compares the real output channels, which come first. Even where groups straddle a block, the
    // rows must keep the original output order for this prefix to match.
    EXPECT_EQ(std::vector<std::int64_t>(
                  actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected)
        << groups << "x" << per_group;
  }
}

// A grouped convolution over a concatenation whose parts but the last end on whole blocks reads
// channels laid out as one tensor's: its padded weight, and the weight shape the convolution
// holds, are those over one input of all the channels (once a weight of 64 input channels with
// a shape of 32 over 32 + 31 channels in blocks of 32).
struct GroupedOverPartsCase {
  const char* name;
  int groups, per_group, outputs;
  // The channels of the parts add up to groups * per_group, and each part but the last is a
  // multiple of 16. Padding by parts then leaves the real channels where a single tensor has them.
  std::vector<int> parts;
};

class GroupedOverParts : public ::testing::TestWithParam<GroupedOverPartsCase> {};

TEST_P(GroupedOverParts, PadAsOverOneTensor) {
  const GroupedOverPartsCase& c = GetParam();
  const int channels = c.groups * c.per_group;
  // Builds the same convolution twice; the two nets differ just in whether x is a concatenation or
  // one input.
  const auto pad = [&](bool concatenated) {
    Int8Net net(7);
    std::vector<ir::Tensor> inputs;
    if (concatenated) {
      for (std::size_t i = 0; i < c.parts.size(); ++i) {
        inputs.push_back(net.Input("x" + std::to_string(i), {1, c.parts[i], 3, 3}));
      }
    }
    const ir::Tensor x =
        concatenated ? Concat(net, "cat", inputs) : net.Input("x", {1, channels, 3, 3});
    // The weights come from a separate generator with its own fixed seed, so both variants get
    // identical values whatever was drawn or added in `net`.
    const std::vector<std::int8_t> w =
        Int8Net(11).Random(static_cast<std::size_t>(c.outputs * c.per_group));
    const ir::QuantizedConv2d conv =
        Conv(net, "c", x, c.groups, c.outputs, {c.outputs, c.per_group, 1, 1}, w);
    net.Output({conv.output});
    return Padded(net);
  };
  const ir::InternalGraph over_parts = pad(true);
  const ir::InternalGraph over_one = pad(false);
  const auto* weight = Find<ir::Int8VecConstant>(over_parts, "c_w");
  const auto* conv = Find<ir::QuantizedConv2d>(over_parts, "c");
  // First checks that the padded graph agrees with itself: the shape the convolution holds, the
  // shape of the constant and the number of stored values.
  EXPECT_EQ(conv->weight.shape.shape, weight->output.shape.shape);
  EXPECT_EQ(weight->values.size(), static_cast<std::size_t>(conv->weight.shape.size));
  // Then compares with the single input. For parts 16 and 5 the view is 16 + 16 = 32 channels, the
  // same as 21 rounded up.
  EXPECT_EQ(conv->input.shape.shape, Find<ir::QuantizedConv2d>(over_one, "c")->input.shape.shape);
  EXPECT_EQ(weight->output.shape.shape,
            Find<ir::Int8VecConstant>(over_one, "c_w")->output.shape.shape);
  EXPECT_EQ(weight->values, Find<ir::Int8VecConstant>(over_one, "c_w")->values);
}

// The shapes vary how groups meet blocks: three groups of 7 or 8 inputs that do not fill their
// blocks, four groups of 8 that do, fewer outputs than inputs, and 36 channels over three parts
// with a last one of 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupedOverParts,
    ::testing::Values(GroupedOverPartsCase{"DenseGroupsOverAWholeBlockAndARest", 3, 7, 21, {16, 5}},
                      GroupedOverPartsCase{"DenseGroupsNotFillingBlocks", 3, 8, 24, {16, 8}},
                      GroupedOverPartsCase{"StackedGroupsOverWholeBlocks", 4, 8, 32, {16, 16}},
                      GroupedOverPartsCase{"FewerOutputsThanInputs", 2, 16, 8, {16, 16}},
                      GroupedOverPartsCase{"ThreeParts", 3, 12, 36, {16, 16, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::compile
