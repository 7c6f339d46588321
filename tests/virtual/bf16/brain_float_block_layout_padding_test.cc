// Block layout padding with the 64-channel second-generation preset (c = 64, h = 32): tensors,
// constants and concatenation segments, and the padded graph on the bf16 interpreter.
#include "virtual/bf16/brain_float_block_layout_padding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "ir/short_names.h"
#include "support/float_graph_builder.h"
#include "support/graph_builder.h"
#include "virtual/data_deps.h"

namespace nyra::compile {
namespace {

using ir::DataType;
using test::FloatGraph;
using test::FT;

// Marks the graphs' data tensors, which pad to h = 32 channels; convolution outputs keep FT's
// default type and, as accumulators, pad to c = 64. The tests build a small graph, run the padding
// pass or one of the two refusal checks on it, and then look nodes up by output id to compare
// extents, values or the error text. The last test runs one graph unpadded and padded and compares
// the results.
constexpr DataType kBf16 = DataType::BrainFloat16;

// The string is parsed once, on the first call, and callers share the object by reference. A test
// that needs other hardware values copies it and changes the copy.
const Arch& Arch64() {
  static const Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  return arch;
}

// Builds a fresh module from the graph, pads it and takes the "main" function out of the result.
// The graph is taken by const reference, so a test can pad it and also run or visit it unpadded.
ir::InternalGraph Padded(const FloatGraph& g) {
  return PassBlockLayoutPaddingBf16(g.Module(), Arch64()).functions.at("main");
}

// The padded node of type T whose output is `id`.
template <typename T>
T PaddedNode(const ir::InternalGraph& padded, const std::string& id) {
  const T* node = test::Find<T>(padded, id);
  // EXPECT rather than ASSERT, because a fatal googletest assertion needs a function that returns
  // void. A missing id is recorded here, and the next line hands back a default node instead of
  // dereferencing null.
  EXPECT_NE(node, nullptr) << id;
  return node == nullptr ? T{} : *node;
}

std::vector<std::int32_t> Extents(const ir::Tensor& t) { return t.shape.shape; }

// The exception type is a parameter because std::invalid_argument derives from std::logic_error,
// so the default std::runtime_error would not catch it. An exception outside Error leaves this
// function and fails the calling test.
template <typename Error = std::runtime_error>
std::string PaddingError(const FloatGraph& g, const Arch& arch = Arch64()) {
  try {
    PassBlockLayoutPaddingBf16(g.Module(), arch);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

// With the default start of 1 no source value is zero, so a zero found in a padded constant comes
// from the padding. The longest sequence used, 48 * 24 * 9 = 10368 values, is still exact in
// float.
std::vector<float> Iota(std::size_t count, float start = 1.0f) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = start + static_cast<float>(i);
  return values;
}

// conv (3x3 or 1x1) with explicit weight extents; the output has `out` channels.
ir::Tensor ConvNode(FloatGraph& g, const std::string& id, const ir::Tensor& in, std::int32_t out,
                    std::vector<std::int32_t> weight, std::int32_t groups = 1,
                    std::vector<float> values = {}, std::int32_t pad = 0) {
  // Has to be computed before weight is moved into the constant below. The cast on the first
  // factor makes the whole product run in size_t.
  const std::size_t count = static_cast<std::size_t>(weight[0]) * weight[1] * weight[2] * weight[3];
  const ir::Tensor w = g.Const(id + "_w", std::move(weight), ir::layout::OIHW,
                               values.empty() ? Iota(count) : std::move(values), kBf16);
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {pad, pad, pad, pad};
  conv.strides = {1, 1};
  conv.groups = groups;
  conv.output_channels = out;
  conv.input = in;
  conv.weight = w;
  std::vector<std::int32_t> extents = in.shape.shape;
  // Height and width stay those of the input. That is the true output size for 1x1 with pad 0 and
  // for 3x3 with pad 1 (6 + 2 - 3 + 1 = 6), the two forms used by the graph that runs on the
  // interpreter.
  extents[1] = out;
  conv.output = FT(id, extents, ir::layout::NCHW);
  return g.Add(conv);
}

// Takes the bias length from the accumulator's channel axis and gives the output the accumulator's
// shape in bf16. Such a node is where data passes from the 64-channel accumulator block to the
// 32-channel bf16 block.
ir::Tensor ActRegular(FloatGraph& g, const std::string& id, const ir::Tensor& acc,
                      ir::ActApproxBf16Type type, std::vector<float> bias = {}) {
  const ir::Tensor b = g.Const(id + "_b", {acc.shape.shape[1]}, ir::layout::C, std::move(bias));
  ir::ActRegularBf16 act;
  act.input = acc;
  act.bias = b;
  act.output = ir::Tensor{kBf16, acc.shape, id};
  act.act_type = type;
  return g.Add(act);
}

ir::Tensor Concat(FloatGraph& g, const std::string& id, std::vector<ir::Tensor> inputs) {
  std::vector<std::int32_t> extents = inputs[0].shape.shape;
  // The extents were copied from the first input, so its channel count is cleared before the sum;
  // the list must hold at least one tensor. The sum has to finish before inputs is moved into the
  // node.
  extents[1] = 0;
  for (const ir::Tensor& t : inputs) extents[1] += t.shape.shape[1];
  return g.Add(ir::Concatenate{std::move(inputs), 1, FT(id, extents, ir::layout::NCHW, kBf16)});
}

TEST(PadToBase, RoundsUpToTheNextMultiple) {
  struct Case {
    int x, base, padded;
  };
  // Zero stays zero, a whole multiple stays as it is, and one past a multiple takes a full further
  // block: 33 to 32 gives 64. A base of 1 leaves the value alone.
  for (const Case& c : {Case{0, 32, 0}, Case{1, 32, 32}, Case{32, 32, 32}, Case{33, 32, 64},
                        Case{3, 16, 16}, Case{40, 64, 64}, Case{7, 1, 7}}) {
    EXPECT_EQ(PadToBase(c.x, c.base), c.padded) << c.x << " to " << c.base;
  }
  ir::Tensor t = FT("t", {1, 3, 2, 2}, ir::layout::NCHW);
  PadAxisToBase(t, 1, 8);
  EXPECT_EQ(Extents(t), (std::vector<std::int32_t>{1, 8, 2, 2}));
  // The element count follows the padded axis: 1 * 8 * 2 * 2 = 32.
  EXPECT_EQ(t.shape.size, 32);
  // A base at least the extent sets the extent to the base.
  PadAxisToBase(t, 1, 96);
  EXPECT_EQ(t.shape.shape[1], 96);
  // A vector has rank 1, so axis 1 does not exist and must be refused rather than read past the
  // extents.
  ir::Tensor vector = FT("v", {8}, ir::layout::C);
  try {
    PadAxisToBase(vector, 1, 32);
    ADD_FAILURE() << "axis past the rank";
  } catch (const std::runtime_error& e) {
    // The space at the end belongs to the message, and the comparison is exact.
    EXPECT_STREQ(e.what(), "Check failed: axis < tensor.shape.rank ");
  }
}

// x (fp32, C channels) -> Cast -> Conv2d (groups 1, 16 outputs) -> output.
FloatGraph CastIntoConv(std::int32_t channels, std::int32_t side = 4) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, channels, side, side});
  const ir::Tensor xb = g.Cast("xb", x, kBf16);
  // The kernel is 1x1, so the declared output extents hold for whatever side the caller picks.
  g.Output({ConvNode(g, "c", xb, 16, {16, channels, 1, 1})});
  return g;
}

TEST(BlockLayoutPadding, CastOfAnImageBecomesOneBlockOfBf16Channels) {
  const ir::InternalGraph padded = Padded(CastIntoConv(3, 224));
  const ir::Cast cast = PaddedNode<ir::Cast>(padded, "xb");
  EXPECT_EQ(Extents(cast.output), (std::vector<std::int32_t>{1, 32, 224, 224}));
  // The count is recomputed from the padded extents: 32 * 224 * 224 = 1605632.
  EXPECT_EQ(cast.output.shape.size, 1605632);
  // The cast's own view of its input is padded to 32 channels even though the Var that produces
  // the tensor keeps its 3, as checked next. The two records of "x" therefore differ on purpose.
  EXPECT_EQ(Extents(cast.input), (std::vector<std::int32_t>{1, 32, 224, 224}));
  // A float input of fewer channels than the float block of channels / 4 stays as it is: the
  // runner stores it packed and its load fills the block. From the block on it is padded.
  EXPECT_EQ(Extents(PaddedNode<ir::Var>(padded, "x").output),
            (std::vector<std::int32_t>{1, 3, 224, 224}));
  // The float block is 64 / 4 = 16 channels. 5 and 15 lie below it and stay, 16 is exactly one
  // block, and 20 rounds up to two blocks, 32.
  for (const auto& [channels, kept] : {std::pair{5, 5}, {15, 15}, {16, 16}, {20, 32}}) {
    EXPECT_EQ(PaddedNode<ir::Var>(Padded(CastIntoConv(channels)), "x").output.shape.shape[1], kept)
        << channels << " channels";
  }
}

TEST(BlockLayoutPadding, IntegerAndBf16InputsPadByTheirElementSize) {
  struct Case {
    DataType type;
    std::int32_t padded;
  };
  // Four-byte Int32 elements use a block of 16 channels, so 40 becomes 48. For the narrower types
  // 40 becomes 64, which a block of 32 and a block of 64 both give, so these rows do not tell
  // those two apart.
  for (const Case& c : {Case{kBf16, 64}, Case{DataType::Int8, 64}, Case{DataType::UInt8, 64},
                        Case{DataType::Int32, 48}}) {
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 40, 2, 2}, ir::layout::NCHW, c.type);
    g.Output({x});
    const ir::Var var = PaddedNode<ir::Var>(Padded(g), "x");
    EXPECT_EQ(var.output.shape.shape[1], c.padded) << ir::type_map[int(c.type)].name;
    // The 2x2 plane holds 4 elements per channel, so the size is 64 * 4 = 256 or 48 * 4 = 192.
    EXPECT_EQ(var.output.shape.size, c.padded * 4);
  }
  // Inputs without a channel axis are left alone.
  FloatGraph tokens;
  tokens.Var("t", {1, 40, 40}, ir::layout::NHW, kBf16);
  // The Var is the first node added to this graph, so it sits at index 0; adding a node before it
  // would break this lookup.
  tokens.Output({tokens.graph.operators[0].get<ir::Var>()->output});
  EXPECT_EQ(PaddedNode<ir::Var>(Padded(tokens), "t").output.shape.shape[1], 40);
}

TEST(BlockLayoutPadding, FloatInputReachesTheIpThroughItsCasts) {
  // Each reader's cast reads the one load of the input.
  FloatGraph shared;
  const ir::Tensor x = shared.Var("x", {1, 20, 2, 2});
  // Two readers are accepted as long as both are casts. The input is then padded as usual, 20
  // channels to 32.
  shared.Output({shared.Cast("a", x, kBf16), shared.Cast("b", x, kBf16)});
  EXPECT_EQ(PaddedNode<ir::Var>(Padded(shared), "x").output.shape.shape[1], 32);

  FloatGraph direct;
  const ir::Tensor y = direct.Var("y", {1, 8, 2, 2});
  direct.Output({direct.Cast("a", y, kBf16), direct.Unary<ir::ReLU>("r", y)});
  // One reader that is not a cast is enough for the refusal, even beside a valid cast. It also
  // applies to an input of 8 channels, which is under the float block and would not be padded.
  EXPECT_EQ(PaddingError(direct),
            "Check failed: relations.ops.at(reader).is<ir::Cast>() Graph input y is read by r, "
            "not by a cast");
}

// Two bf16 inputs of 3 and 5 channels concatenated.
struct ConcatNet {
  // The concatenated tensor is kept beside its graph so that a test can attach more readers to it
  // before setting the outputs.
  FloatGraph g;
  ir::Tensor cat;
};

// Each part fills one block of 32 on its own, so the 8 real channels become 64 and the second part
// starts at channel 32 instead of 3.
ConcatNet ThreeAndFive() {
  ConcatNet net;
  const ir::Tensor a = net.g.Var("a", {1, 3, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor b = net.g.Var("b", {1, 5, 4, 4}, ir::layout::NCHW, kBf16);
  net.cat = Concat(net.g, "cat", {a, b});
  return net;
}

// Visits every node of the graph and keeps the visitor's segment map.
std::map<std::string, std::vector<int>> SegmentsAfter(const FloatGraph& g) {
  const Relations relations(g.graph);
  BlockLayoutPaddingVisitor visitor(Arch64(), relations);
  // Order matters here: the segments of a nested concatenation include those of the concatenation
  // it reads, so producers have to be visited before their readers.
  for (const std::string& id : relations.op_ids) relations.ops.at(id).Visit(visitor);
  // The pass itself returns only a module, so the map is read from a visitor driven by hand.
  return visitor.concat_segments;
}

TEST(BlockLayoutPadding, ConcatenationPadsEachPartAndRecordsTheSegments) {
  ConcatNet net = ThreeAndFive();
  // The kernel is written for the 8 real channels; the pass has to spread them over the 64 padded
  // ones.
  const ir::Tensor c = ConvNode(net.g, "c", net.cat, 48, {48, 8, 3, 3});
  net.g.Output({c});
  const ir::InternalGraph padded = Padded(net.g);
  const ir::Concatenate cat = PaddedNode<ir::Concatenate>(padded, "cat");
  EXPECT_EQ(cat.output.shape.shape[1], 64);
  EXPECT_EQ(cat.inputs[0].shape.shape[1], 32);
  EXPECT_EQ(cat.inputs[1].shape.shape[1], 32);
  // The segments hold the real channel counts, not the padded 32 and 32. Together with the block
  // size they tell where each part starts and how much of its block carries data.
  EXPECT_EQ(SegmentsAfter(net.g).at("cat"), (std::vector<int>{3, 5}));
  const ir::Conv2d conv = PaddedNode<ir::Conv2d>(padded, "c");
  EXPECT_EQ(conv.input.shape.shape[1], 64);
  EXPECT_EQ(Extents(conv.weight), (std::vector<std::int32_t>{64, 64, 3, 3}));
  EXPECT_EQ(conv.output_channels, 64);

  // Each filter: 27 values of the first part, 261 zeros, 45 of the second, 243 zeros.
  const ir::FloatVecConstant w = PaddedNode<ir::FloatVecConstant>(padded, "c_w");
  // Fatal on purpose: the pointer arithmetic below would run outside the vector if the size were
  // wrong.
  ASSERT_EQ(w.values.size(), 64u * 64 * 9);
  const std::vector<float> source = Iota(48 * 8 * 9);
  // A padded filter has 64 * 9 = 576 values and a source filter 8 * 9 = 72. The second part starts
  // at 32 * 9 = 288 and takes 5 * 9 = 45 values, which follow the first 3 * 9 = 27 in the source.
  for (std::size_t o = 0; o < 48; ++o) {
    const float* filter = w.values.data() + o * 576;
    const float* from = source.data() + o * 72;
    EXPECT_TRUE(std::equal(filter, filter + 27, from)) << o;
    EXPECT_TRUE(std::all_of(filter + 27, filter + 288, [](float v) { return v == 0.0f; })) << o;
    EXPECT_TRUE(std::equal(filter + 288, filter + 333, from + 27)) << o;
    EXPECT_TRUE(std::all_of(filter + 333, filter + 576, [](float v) { return v == 0.0f; })) << o;
  }
  // Filters 48 to 63 exist only to fill the output block, so they must be zero throughout.
  EXPECT_TRUE(
      std::all_of(w.values.begin() + 48 * 576, w.values.end(), [](float v) { return v == 0.0f; }));
}

TEST(BlockLayoutPadding, SegmentsNestAndTravelThroughPadAndUpsamplingOnly) {
  ConcatNet net = ThreeAndFive();
  const ir::Tensor ten = net.g.Var("t", {1, 10, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor nested = Concat(net.g, "nested", {net.cat, ten});
  ir::UpsamplingFp up{nested, "nearest_neighbor", "asymmetric",
                      FT("up", {1, 18, 8, 8}, ir::layout::NCHW, kBf16)};
  const ir::Tensor upsampled = net.g.Add(up);
  ir::Pad pad;
  pad.input = net.cat;
  pad.padding = {1, 1, 1, 1};
  pad.output = FT("pad", {1, 8, 6, 6}, ir::layout::NCHW, kBf16);
  const ir::Tensor padded_cat = net.g.Add(pad);
  ir::MaxPool2d pool{
      net.cat, 2, 2, {2, 2}, {0, 0, 0, 0}, FT("pool", {1, 8, 2, 2}, ir::layout::NCHW, kBf16)};
  const ir::Tensor pooled = net.g.Add(pool);
  net.g.Output({upsampled, padded_cat, pooled});

  const std::map<std::string, std::vector<int>> segments = SegmentsAfter(net.g);
  // The nested list is flat: the inner concatenation contributes its own 3 and 5 rather than one
  // entry of 8, because padding sits between those two parts.
  EXPECT_EQ(segments.at("nested"), (std::vector<int>{3, 5, 10}));
  EXPECT_EQ(segments.at("up"), (std::vector<int>{3, 5, 10}));
  EXPECT_EQ(segments.at("pad"), (std::vector<int>{3, 5}));
  EXPECT_EQ(segments.count("pool"), 0u);

  const ir::InternalGraph padded = Padded(net.g);
  // The parts of 3, 5 and 10 channels each round up to 32, which makes 96. Rounding the 18
  // channels as one run would give only 32 and lose the part offsets.
  EXPECT_EQ(PaddedNode<ir::Concatenate>(padded, "nested").output.shape.shape[1], 96);
  const ir::UpsamplingFp u = PaddedNode<ir::UpsamplingFp>(padded, "up");
  EXPECT_EQ(u.input.shape.shape[1], 96);
  EXPECT_EQ(u.output.shape.shape[1], 96);
  EXPECT_EQ(PaddedNode<ir::Pad>(padded, "pad").output.shape.shape[1], 64);
  // The pool carries no segments, so its 8 channels are rounded as one run to a single block of
  // 32.
  EXPECT_EQ(PaddedNode<ir::MaxPool2d>(padded, "pool").input.shape.shape[1], 32);
  EXPECT_EQ(PaddedNode<ir::MaxPool2d>(padded, "pool").output.shape.shape[1], 32);
}

TEST(BlockLayoutPadding, ConvolutionsPadOutputsAndWeights) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 48, 4, 4}, ir::layout::NCHW, kBf16);
  // As many groups as channels, with one input channel per filter, makes this the depthwise case.
  // Pad 1 keeps the 4x4 image under the 3x3 kernel.
  const ir::Tensor dw = ConvNode(g, "dw", x, 48, {48, 1, 3, 3}, 48, {}, 1);
  const ir::Tensor a = ActRegular(g, "a", dw, ir::ActApproxBf16Type::None);
  const ir::Tensor regular = ConvNode(g, "regular", a, 48, {48, 48, 1, 1});
  const ir::Tensor b = ActRegular(g, "b", regular, ir::ActApproxBf16Type::ReLU);
  const ir::Tensor z = g.Var("z", {1, 64, 4, 4}, ir::layout::NCHW, kBf16);
  g.Output({b, ConvNode(g, "full", z, 64, {64, 64, 1, 1})});
  const ir::InternalGraph padded = Padded(g);

  const ir::Conv2d depthwise = PaddedNode<ir::Conv2d>(padded, "dw");
  EXPECT_EQ(depthwise.output.shape.shape[1], 64);
  EXPECT_EQ(depthwise.input.shape.shape[1], 64);
  EXPECT_EQ(Extents(depthwise.weight), (std::vector<std::int32_t>{64, 1, 3, 3}));
  // A depthwise convolution keeps its real 48 in groups and output_channels while its tensors and
  // weights grow to 64. The ordinary convolution checked below has output_channels raised to 64,
  // so code that reads these fields must tell the two kinds apart.
  EXPECT_EQ(depthwise.groups, 48);
  EXPECT_EQ(depthwise.output_channels, 48);
  const ir::FloatVecConstant dw_w = PaddedNode<ir::FloatVecConstant>(padded, "dw_w");
  ASSERT_EQ(dw_w.values.size(), 64u * 9);
  // Depthwise filters have no input channel axis to fill, so the 48 * 9 = 432 source values stay
  // contiguous and the added filters follow as zeros.
  EXPECT_TRUE(std::equal(dw_w.values.begin(), dw_w.values.begin() + 48 * 9, Iota(48 * 9).begin()));
  EXPECT_TRUE(std::all_of(dw_w.values.begin() + 48 * 9, dw_w.values.end(),
                          [](float v) { return v == 0.0f; }));

  const ir::Conv2d conv = PaddedNode<ir::Conv2d>(padded, "regular");
  EXPECT_EQ(conv.output.shape.shape[1], 64);
  EXPECT_EQ(Extents(conv.weight), (std::vector<std::int32_t>{64, 64, 1, 1}));
  EXPECT_EQ(conv.output_channels, 64);
  const ir::ActRegularBf16 act = PaddedNode<ir::ActRegularBf16>(padded, "a");
  EXPECT_EQ(act.input.shape.shape[1], 64);
  // The bias is one value per accumulator channel, so it has to grow with the input; otherwise the
  // last 16 padded channels would have no bias entry.
  EXPECT_EQ(act.bias.shape.shape[0], 64);
  EXPECT_EQ(act.output.shape.shape[1], 64);
  const ir::FloatVecConstant bias = PaddedNode<ir::FloatVecConstant>(padded, "a_b");
  EXPECT_EQ(bias.values.size(), 64u);

  // Whole blocks already: values and shape as they were.
  const ir::FloatVecConstant kept = PaddedNode<ir::FloatVecConstant>(padded, "full_w");
  EXPECT_EQ(Extents(kept.output), (std::vector<std::int32_t>{64, 64, 1, 1}));
  EXPECT_EQ(kept.values, Iota(64 * 64));
}

TEST(BlockLayoutPadding, WeightGainsZeroInputChannelsAndFilters) {
  FloatGraph g;
  // 24 input channels fill one bf16 block of 32, and 48 filters fill one accumulator block of 64,
  // so the two axes of the kernel are padded to different bases.
  const ir::Tensor x = g.Var("x", {1, 24, 4, 4}, ir::layout::NCHW, kBf16);
  g.Output({ConvNode(g, "c", x, 48, {48, 24, 3, 3})});
  const ir::InternalGraph padded = Padded(g);
  const ir::FloatVecConstant w = PaddedNode<ir::FloatVecConstant>(padded, "c_w");
  EXPECT_EQ(Extents(w.output), (std::vector<std::int32_t>{64, 32, 3, 3}));
  ASSERT_EQ(w.values.size(), 64u * 288);
  const std::vector<float> source = Iota(48 * 216);
  for (std::size_t o = 0; o < 48; ++o) {
    // Each padded filter spans 32 * 9 = 288 values, of which the first 24 * 9 = 216 are copied and
    // the last 72 are zero. Copying the source as one run would shift each later filter.
    const float* filter = w.values.data() + o * 288;
    EXPECT_TRUE(std::equal(filter, filter + 216, source.data() + o * 216)) << o;
    EXPECT_TRUE(std::all_of(filter + 216, filter + 288, [](float v) { return v == 0.0f; })) << o;
  }
  EXPECT_TRUE(
      std::all_of(w.values.begin() + 48 * 288, w.values.end(), [](float v) { return v == 0.0f; }));
}

TEST(PadDwConv2dWeights, AddsZeroFiltersOrKeepsWholeBlocks) {
  std::vector<float> weights = Iota(48 * 9);
  // 48 filters in blocks of 32 become 64. The results are compared with a fresh sequence rather
  // than with the argument, so the check holds whatever the call does to its argument.
  const std::vector<float> padded =
      PadDwConv2dWeights(weights, 32, ir::Shape({48, 1, 3, 3}, ir::layout::OIHW));
  ASSERT_EQ(padded.size(), 64u * 9);
  EXPECT_TRUE(std::equal(padded.begin(), padded.begin() + 48 * 9, Iota(48 * 9).begin()));
  std::vector<float> whole = Iota(64 * 9);
  // 64 filters are two whole blocks already, so no extra block of zeros may be appended.
  EXPECT_EQ(PadDwConv2dWeights(whole, 32, ir::Shape({64, 1, 3, 3}, ir::layout::OIHW)),
            Iota(64 * 9));
  std::vector<float> regular = Iota(8 * 2 * 9);
  // Two input channels per filter is not a depthwise kernel, and the function refuses it instead
  // of padding the wrong axis.
  EXPECT_THROW(PadDwConv2dWeights(regular, 32, ir::Shape({8, 2, 3, 3}, ir::layout::OIHW)),
               std::runtime_error);
}

TEST(BlockLayoutPadding, VectorsGrowWithZeros) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 48, 2, 2}, ir::layout::NCHW, kBf16);
  const ir::Tensor acc = ConvNode(g, "c", x, 48, {48, 48, 1, 1});
  const ir::Tensor bias = g.Const("k", {48}, ir::layout::C, Iota(48));
  const ir::Tensor sum = g.Add(ir::BiasAdd{acc, bias, FT("s", {1, 48, 2, 2}, ir::layout::NCHW)});
  // No node reads this constant, yet the pass pads it as well: 40 sevens followed by 24 zeros. Its
  // tensor extent has to change together with its values.
  ir::Int8VecConstant small;
  small.values = std::vector<std::int8_t>(40, 7);
  small.output = FT("i8", {40}, ir::layout::C, DataType::Int8);
  g.Add(small);
  g.Output({sum});
  const ir::InternalGraph padded = Padded(g);
  const ir::FloatVecConstant k = PaddedNode<ir::FloatVecConstant>(padded, "k");
  ASSERT_EQ(k.values.size(), 64u);
  EXPECT_TRUE(std::equal(k.values.begin(), k.values.begin() + 48, Iota(48).begin()));
  EXPECT_TRUE(std::all_of(k.values.begin() + 48, k.values.end(), [](float v) { return v == 0; }));
  const ir::BiasAdd add = PaddedNode<ir::BiasAdd>(padded, "s");
  EXPECT_EQ(add.data.shape.shape[1], 64);
  EXPECT_EQ(add.bias.shape.shape[0], 64);
  EXPECT_EQ(add.output.shape.shape[1], 64);
  const ir::Int8VecConstant i8 = PaddedNode<ir::Int8VecConstant>(padded, "i8");
  ASSERT_EQ(i8.values.size(), 64u);
  EXPECT_EQ(i8.output.shape.shape[0], 64);
  EXPECT_TRUE(
      std::all_of(i8.values.begin(), i8.values.begin() + 40, [](auto v) { return v == 7; }));
  EXPECT_TRUE(std::all_of(i8.values.begin() + 40, i8.values.end(), [](auto v) { return v == 0; }));

  FloatGraph wide;
  const ir::Tensor y = wide.Var("y", {1, 48, 2, 2}, ir::layout::NCHW, kBf16);
  const ir::Tensor c = ConvNode(wide, "c", y, 48, {48, 48, 1, 1});
  // This bias also has 48 entries, but its shape [1, 48] has rank 2, which is the first number in
  // the expected message. Padding is defined for rank 1 biases.
  const ir::Tensor b2 = wide.Const("k2", {1, 48}, ir::layout::HW);
  wide.Output({wide.Add(ir::BiasAdd{c, b2, FT("s", {1, 48, 2, 2}, ir::layout::NCHW)})});
  EXPECT_EQ(PaddingError(wide),
            "Check failed: n.output.shape.rank == 1 (2 vs. 1) Unsupported non 1D bias padding");
}

TEST(BlockLayoutPadding, ActivationNodesPadAccumulatorsToCAndBf16DataToH) {
  FloatGraph g;
  // 24 channels tell the two blocks apart: bf16 data becomes 32 and accumulators become 64. With
  // 48 channels both would give 64, and a mix-up of the blocks would go unseen.
  const ir::Tensor x = g.Var("x", {1, 24, 2, 2}, ir::layout::NCHW, kBf16);
  const ir::Tensor acc = ConvNode(g, "c", x, 24, {24, 24, 1, 1});
  const ir::Tensor k = g.Const("k", {24}, ir::layout::C);
  ir::ActResidualBf16 residual;
  // The residual activation takes one accumulator and one bf16 tensor, so its two inputs end with
  // different channel extents, 64 and 32, although both hold 24 real channels.
  residual.input0 = acc;
  residual.input1 = x;
  residual.bias0 = k;
  residual.output = FT("r", {1, 24, 2, 2}, ir::layout::NCHW, kBf16);
  const ir::Tensor r = g.Add(residual);
  ir::ConvertType convert;
  convert.input = r;
  convert.scale = g.Const("scale", {24}, ir::layout::C);
  ir::Int32VecConstant zero;
  zero.values.assign(24, 0);
  zero.output = FT("zp", {24}, ir::layout::C, DataType::Int32);
  convert.zero_point = g.Add(zero);
  convert.output = FT("q", {1, 24, 2, 2}, ir::layout::NCHW, DataType::Int32);
  const ir::Tensor q = g.Add(convert);
  // A bias addition on a matrix-layout tensor is left as it is.
  const ir::Tensor m = g.Var("m", {1, 4, 40}, ir::layout::NHW);
  const ir::Tensor mb = g.Const("mb", {40}, ir::layout::W);
  const ir::Tensor ms = g.BiasAdd("ms", m, mb);
  g.Output({q, ms, r});
  const ir::InternalGraph padded = Padded(g);

  const ir::ActResidualBf16 res = PaddedNode<ir::ActResidualBf16>(padded, "r");
  EXPECT_EQ(res.input0.shape.shape[1], 64);
  EXPECT_EQ(res.bias0.shape.shape[0], 64);
  EXPECT_EQ(res.input1.shape.shape[1], 32);
  EXPECT_EQ(res.output.shape.shape[1], 32);
  const ir::ConvertType conv = PaddedNode<ir::ConvertType>(padded, "q");
  EXPECT_EQ(conv.input.shape.shape[1], 32);
  // The conversion reads bf16 data at 32 channels and writes at 64. Its scale and zero point are
  // per-channel vectors and follow the output's 64, not the input's 32.
  EXPECT_EQ(conv.output.shape.shape[1], 64);
  EXPECT_EQ(conv.scale.shape.shape[0], 64);
  EXPECT_EQ(conv.zero_point.shape.shape[0], 64);
  EXPECT_EQ(PaddedNode<ir::Int32VecConstant>(padded, "zp").values.size(), 64u);
  const ir::BiasAdd add = PaddedNode<ir::BiasAdd>(padded, "ms");
  // The 40 is the width of a matrix, not a channel count. Padding it to 64 here would make the
  // addition disagree with the matrix nodes, which keep their extents.
  EXPECT_EQ(Extents(add.data), (std::vector<std::int32_t>{1, 4, 40}));
  EXPECT_EQ(add.bias.shape.shape[0], 40);
  // Graph outputs with a channel axis become whole bf16 blocks; the others keep their extents.
  const ir::OutputNode out = PaddedNode<ir::OutputNode>(padded, kGraphOutputsId);
  EXPECT_EQ(out.outputs[0].shape.shape[1], 32);
  EXPECT_EQ(Extents(out.outputs[1]), (std::vector<std::int32_t>{1, 4, 40}));
  EXPECT_EQ(out.outputs[2].shape.shape[1], 32);
}

TEST(BlockLayoutPadding, RefusesWhatTheBf16IpPathDoesNotTake) {
  FloatGraph shared;
  const ir::Tensor x = shared.Var("x", {1, 48, 2, 2}, ir::layout::NCHW, kBf16);
  const ir::Tensor acc = ConvNode(shared, "c", x, 48, {48, 48, 1, 1});
  const ir::Tensor k = shared.Const("k", {48}, ir::layout::C);
  const ir::Tensor s1 = shared.Add(ir::BiasAdd{acc, k, FT("s1", {1, 48, 2, 2}, ir::layout::NCHW)});
  const ir::Tensor s2 = shared.Add(ir::BiasAdd{acc, k, FT("s2", {1, 48, 2, 2}, ir::layout::NCHW)});
  // Both additions read 'k', and the refusal names the constant and both readers. Their ids appear
  // in the order the nodes were added.
  shared.Output({s1, s2});
  EXPECT_EQ(PaddingError(shared),
            "[WIP] Weight sharing not expected: the constant 'k' is read by 2 nodes ('s1', "
            "'s2')");

  FloatGraph added;
  const ir::Tensor y = added.Var("y", {1, 48, 2, 2}, ir::layout::NCHW, kBf16);
  const ir::Tensor z = added.Const("z", {1, 48, 2, 2}, ir::layout::NCHW, {}, kBf16);
  added.Output({added.Sum("sum", y, z)});
  EXPECT_EQ(PaddingError(added),
            "Unsupported padding for FloatConstant sum (" + ir::OperatorIdToStr(4) + ")");

  FloatGraph plain;
  const ir::Tensor u = plain.Var("u", {1, 48, 2, 2}, ir::layout::NCHW, kBf16);
  plain.Output({plain.Sum("sum", u, u)});
  const std::string unexpected = PaddingError(plain);
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // text is not pinned, apart from the node kind checked next.
  EXPECT_EQ(unexpected.rfind("Unexpected node ", 0), 0u) << unexpected;
  EXPECT_NE(unexpected.find("AddOp"), std::string::npos) << unexpected;

  FloatGraph quantized;
  ir::QuantizedConv2d qconv;
  // In the expected message 48 is the remainder, not the channel count: for a block larger than
  // 48, 48 % block is 48 again.
  qconv.input = FT("q_in", {1, 48, 2, 2}, ir::layout::NCHW, DataType::UInt8);
  qconv.output = FT("q", {1, 64, 2, 2}, ir::layout::NCHW, DataType::Int32);
  quantized.Add(qconv);
  EXPECT_EQ(PaddingError(quantized),
            "Check failed: n.input.shape.DimOf('C') % conv_channels_out == 0 (48 vs. 0) Padding "
            "for i8 conv not supported");

  FloatGraph transposed;
  // A default node is enough, because the refusal depends on the node's kind and comes without any
  // tensor being filled in.
  transposed.Add(ir::TransConv2d{});
  EXPECT_EQ(PaddingError(transposed), "[WIP] TODO");
  FloatGraph upsampling;
  upsampling.Add(ir::Upsampling{});
  EXPECT_EQ(PaddingError(upsampling), "[WIP] TODO: Unexpected quantized upsampling in BF16 mode");

  FloatGraph flat;
  const ir::Tensor f = flat.Var("f", {1, 48, 2, 2}, ir::layout::NCHW, kBf16);
  // A convolution kernel needs four axes, and this one has rank 2. The test asks only that the
  // message names the constant, so its wording may change.
  const ir::Tensor w = flat.Const("flat_w", {48, 48}, ir::layout::HW, {}, kBf16);
  ir::Conv2d conv;
  conv.groups = 1;
  conv.output_channels = 48;
  conv.input = f;
  conv.weight = w;
  conv.output = FT("fc", {1, 48, 2, 2}, ir::layout::NCHW);
  flat.Add(conv);
  flat.Output({conv.output});
  EXPECT_NE(PaddingError(flat).find("flat_w"), std::string::npos) << PaddingError(flat);
}

// One node on a bf16 input [1, 48, 6, 6]: a convolution with its dilation and groups, or an
// activation of the input.
struct UnitFormCase {
  const char* name;
  // Adds the node under test behind the given input. The ids are part of the contract: the
  // expected texts name the convolution 'd' and the single activations 'a'.
  std::function<void(FloatGraph&, const ir::Tensor&)> node;
  std::string refusal;  // empty: the units take the node
  bool padded = false;  // the padding passes the node (no code generator takes it later)
};

ir::Tensor DilatedConv(FloatGraph& g, const ir::Tensor& in, std::int32_t dh, std::int32_t dw,
                       std::int32_t groups) {
  // Input channels per filter: 48 / 48 = 1 for the depthwise rows, 48 / 4 = 12 for four groups,
  // and 96 / 4 = 24 when the input is a concatenation of two 48-channel tensors.
  const std::int32_t per_group = in.shape.shape[1] / groups;
  const ir::Tensor w = g.Const("d_w", {48, per_group, 3, 3}, ir::layout::OIHW, {}, kBf16);
  ir::Conv2d conv;
  conv.dilations = {dh, dw};
  // Padding by the dilation keeps the image at 6x6: with dilation 2 the 3-wide kernel spans 5, and
  // 6 + 4 - 5 + 1 = 6.
  conv.padding = {dh, dh, dw, dw};
  conv.strides = {1, 1};
  conv.groups = groups;
  conv.output_channels = 48;
  conv.input = in;
  conv.weight = w;
  conv.output = FT("d", {1, 48, 6, 6}, ir::layout::NCHW);
  return g.Add(conv);
}

const std::string kDilatedDepthwise =
    "Dilated DwConv not supported for BF16: node 'd' is a depthwise convolution with dilations ";

// Each row appends the group count and the channels. That second number is the convolution's
// output count: over the concatenation the input has 96 channels and the text still says 48.
const std::string kGrouped =
    "Check failed: n.input.type != ir::DataType::BrainFloat16 BF16 group conv not supported yet: "
    "node 'd' has groups ";

std::string NoForm(const std::string& kind) {
  return "Unexpected node nyra::ir::" + kind +
         " 'a': the bf16 units have no form of this node kind";
}

TEST(RefuseNodesOffTheBf16Units, RefusesWhatThePaddingRefusesWithItsText) {
  const UnitFormCase cases[] = {
      {"depthwise dilated 2x2",
       [](FloatGraph& g, const ir::Tensor& x) { DilatedConv(g, x, 2, 2, 48); },
       kDilatedDepthwise + "2 x 2, and the bf16 depthwise unit computes undilated windows only"},
      {"depthwise dilated 1x2",
       [](FloatGraph& g, const ir::Tensor& x) { DilatedConv(g, x, 1, 2, 48); },
       kDilatedDepthwise + "1 x 2, and the bf16 depthwise unit computes undilated windows only"},
      {"depthwise undilated",
       [](FloatGraph& g, const ir::Tensor& x) { DilatedConv(g, x, 1, 1, 48); }, ""},
      {"dilated ordinary convolution",
       [](FloatGraph& g, const ir::Tensor& x) { DilatedConv(g, x, 2, 2, 1); }, ""},
      // The packing of the weights would take a grouped kernel for an ordinary one.
      {"grouped in 4", [](FloatGraph& g, const ir::Tensor& x) { DilatedConv(g, x, 1, 1, 4); },
       kGrouped + "4 of 48 channels", true},
      // Over a concatenation the padding reads the kernel by the parts' channels, more than a
      // group's: it refuses the node with the same text.
      {"grouped in 4 over a concatenation",
       [](FloatGraph& g, const ir::Tensor& x) {
         DilatedConv(g, Concat(g, "cat", {x, x}), 1, 1, 4);
       },
       kGrouped + "4 of 48 channels"},
      {"grouped in 2 and dilated",
       [](FloatGraph& g, const ir::Tensor& x) { DilatedConv(g, x, 2, 2, 2); },
       kGrouped + "2 of 48 channels", true},
      {"GELU", [](FloatGraph& g, const ir::Tensor& x) { g.Unary<ir::GELU>("a", x); },
       NoForm("GELU")},
      {"Sigmoid", [](FloatGraph& g, const ir::Tensor& x) { g.Unary<ir::Sigmoid>("a", x); },
       NoForm("Sigmoid")},
      {"HSwishFp", [](FloatGraph& g, const ir::Tensor& x) { g.Unary<ir::HSwishFp>("a", x); },
       NoForm("HSwishFp")},
      // The activation merges fold a ReLU into the unit before it; alone it has none.
      {"a constant two nodes read",
       [](FloatGraph& g, const ir::Tensor& x) {
         const ir::Tensor c = DilatedConv(g, x, 1, 1, 1);
         const ir::Tensor k = g.Const("k", {48}, ir::layout::C);
         g.Add(ir::BiasAdd{c, k, FT("s1", {1, 48, 6, 6}, ir::layout::NCHW)});
         g.Add(ir::BiasAdd{c, k, FT("s2", {1, 48, 6, 6}, ir::layout::NCHW)});
       },
       "[WIP] Weight sharing not expected: the constant 'k' is read by 2 nodes ('s1', 's2')"},
      {"ReLU", [](FloatGraph& g, const ir::Tensor& x) { g.Unary<ir::ReLU>("a", x); },
       NoForm("ReLU"), true},
  };
  for (const UnitFormCase& c : cases) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 48, 6, 6}, ir::layout::NCHW, kBf16);
    c.node(g, x);
    std::string refusal;
    try {
      // The check runs on the unpadded module and needs no architecture, so its messages show the
      // graph's real channel and group counts.
      RefuseNodesOffTheBf16Units(g.Module());
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, c.refusal);
    // The simulated road's padding refuses the same node with the same text, or passes it to
    // the same check after it.
    if (!c.refusal.empty()) {
      // For rows marked padded, the padding alone raises nothing, so the separate check is what
      // stops the node. For the others both must give the identical text.
      EXPECT_EQ(PaddingError(g), c.padded ? "no error" : c.refusal);
    }
  }
}

// A convolution (or max pooling) "p" over x [1, 32, h, w] with a kernel kh x kw: refused when
// one output pixel's input window, clipped by the padding, is over the tile limits (64 x 64
// and an area of 512 on this chip and configuration), as a global pooling of 9 x 57 is.
TEST(RefuseWindowsOverTheTileLimits, RefusesAWindowNoTileHolds) {
  // Height, width and area are limited separately. 9 x 57 = 513 is just over the area of 512 and 8
  // x 64 = 512 just fits, while 1 x 65 and 65 x 1 fail on one side alone.
  struct Case {
    const char* name;
    std::int32_t h, w, kh, kw;
    ir::Strides strides;
    ir::Dilations dilations;
    ir::Padding padding;
    bool pool;
    std::string window;  // the refused window, empty when the node passes
  };
  // The dilated row spans (3 - 1) * 40 + 1 = 81 rows. 23 x 23 = 529 is over the area, but on a 20
  // x 20 image it is clipped to 400 and passes; on 40 x 40 an inner pixel sees the whole window.
  const Case cases[] = {
      {"global pooling of 9 x 57", 9, 57, 9, 57, {1, 1}, {1, 1}, {}, false, "9 x 57"},
      {"global pooling of 8 x 64", 8, 64, 8, 64, {1, 1}, {1, 1}, {}, false, ""},
      {"global pooling of 1 x 65", 1, 65, 1, 65, {1, 1}, {1, 1}, {}, false, "1 x 65"},
      {"global pooling of 65 x 1", 65, 1, 65, 1, {1, 1}, {1, 1}, {}, false, "65 x 1"},
      {"3 x 3 over 200 x 200", 200, 200, 3, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}, false, ""},
      {"dilated 3 x 3 spanning 81 rows",
       100,
       100,
       3,
       3,
       {1, 1},
       {40, 1},
       {40, 40, 1, 1},
       false,
       "81 x 3"},
      // The padding clips every window of a kernel larger than the image to the image.
      {"5 x 5 padded over 3 x 3", 3, 3, 5, 5, {1, 1}, {1, 1}, {2, 2, 2, 2}, false, ""},
      {"23 x 23 padded over 20 x 20", 20, 20, 23, 23, {1, 1}, {1, 1}, {11, 11, 11, 11}, false, ""},
      {"23 x 23 padded over 40 x 40",
       40,
       40,
       23,
       23,
       {1, 1},
       {1, 1},
       {11, 11, 11, 11},
       false,
       "23 x 23"},
      {"max pooling of 9 x 57", 9, 57, 9, 57, {1, 1}, {1, 1}, {}, true, "9 x 57"},
      {"max pooling of 3 x 3", 9, 57, 3, 3, {2, 2}, {1, 1}, {}, true, ""},
  };
  const CCfg cfg = CCfg::FromString("max_tile_height: 64\nmax_tile_width: 64\n").value();
  // The rows of the table sit right at this area, so a different limit would make them
  // meaningless; the fatal check stops the test before it reports misleading failures.
  ASSERT_EQ(GetTileLimits(Arch64(), cfg).area, 512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Usual output size with a dilated kernel and rounding down. The pooling of 3 with stride 2
    // over 9 rows gives (9 - 2 - 1) / 2 + 1 = 4, and a kernel as large as the image gives 1.
    const auto out_extent = [](std::int32_t in, std::int32_t k, std::int32_t s, std::int32_t d,
                               std::int32_t before, std::int32_t after) {
      return (in + before + after - (k - 1) * d - 1) / s + 1;
    };
    const std::int32_t oh =
        out_extent(c.h, c.kh, c.strides.h, c.dilations.h, c.padding.t, c.padding.b);
    const std::int32_t ow =
        out_extent(c.w, c.kw, c.strides.w, c.dilations.w, c.padding.l, c.padding.r);
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 32, c.h, c.w}, ir::layout::NCHW, kBf16);
    const ir::Tensor out = FT("p", {1, 32, oh, ow}, ir::layout::NCHW);
    // The pooling node is given no dilation, so a pooling row must leave that column at {1, 1} to
    // describe the node really built.
    if (c.pool) {
      g.Add(ir::MaxPool2d{x, c.kh, c.kw, c.strides, c.padding, out});
    } else {
      ir::Conv2d conv;
      conv.dilations = c.dilations;
      conv.padding = c.padding;
      conv.strides = c.strides;
      // One group per channel makes the convolution depthwise, hence the weight with a single
      // input channel per filter.
      conv.groups = 32;
      conv.output_channels = 32;
      conv.input = x;
      conv.weight = g.Const("p_w", {32, 1, c.kh, c.kw}, ir::layout::OIHW, {}, kBf16);
      conv.output = out;
      g.Add(conv);
    }
    std::string refusal;
    try {
      RefuseWindowsOverTheTileLimits(g.Module(), Arch64(), cfg);
    } catch (const std::invalid_argument& e) {
      refusal = e.what();
    }
    if (c.window.empty()) {
      EXPECT_EQ(refusal, "");
      continue;
    }
    // Only the start of the message is fixed: the node id and the window after clipping. For the
    // dilated row the window is the spanned 81 x 3, not the 3 x 3 kernel.
    EXPECT_EQ(refusal.rfind("Cannot satisfy tile constraints: node 'p' reads an input window of " +
                                c.window + " for one output pixel",
                            0),
              0u)
        << refusal;
  }
}

// The keys of a padded attention "n0" ("n0_pad", narrowed back by "n0_unpad"), one head of
// `width` columns over `tokens` rows, turned into batches by "n0_pad_convert_k": a data bank of
// this chip (4096 words of 32 columns) holds 4096 / words rows of the head whole, and a score
// product tile reads the rows of 64 columns (one accumulator word) from one tile of the keys.
TEST(RefuseWindowsOverTheTileLimits, RefusesKeysWhoseBankHoldsFewerRowsThanAnAccumulatorWord) {
  // 2080 columns take 65 words a row, and 4096 / 65 gives 63 rows, one short of 64; 2112 columns
  // take 66 words and give 62. Heads that fit one bank whole pass even so, as 63 tokens of 2080
  // do. Longer ones need bands in multiples of 64 rows: 96 columns take 3 words, so 1365 rows are
  // cut to 21 * 64 = 1344.
  const struct {
    const char* name;
    std::int32_t tokens, width;
    std::string refusal;
  } cases[] = {
      {"121 tokens of 2080 columns, 63 rows a bank", 121, 2080,
       "Attention 'n0' has heads of 2080 columns over 121 tokens: one data-memory bank holds 63 "
       "rows of a head, fewer than the 64 columns of an accumulator word of its score product, "
       "so no tile of its keys holds the rows a product tile reads"},
      {"63 tokens of 2112 columns, 62 rows a bank", 63, 2112,
       "Attention 'n0' has heads of 2112 columns over 63 tokens: one data-memory bank holds 62 "
       "rows of a head, fewer than the 64 columns of an accumulator word of its score product, "
       "so no tile of its keys holds the rows a product tile reads"},
      // Heads wider than an accumulator word past one bank come in row bands of whole heads.
      {"257 tokens of 768 columns, in bands of 128 rows", 257, 768, ""},
      {"1366 tokens of 96 columns, in bands of 1344 rows", 1366, 96, ""},
      {"170 tokens of 768 columns fill one bank", 170, 768, ""},
      {"63 tokens of 2080 columns fill one bank", 63, 2080, ""},
      {"one token of 2112 columns", 1, 2112, ""},
      {"2100 tokens of 64 columns, in bands of 2048 rows", 2100, 64, ""},
  };
  const CCfg cfg = CCfg::FromString("max_tile_height: 64\nmax_tile_width: 64\n").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    const ir::Tensor in = g.Var("in", {1, c.tokens, c.width}, ir::layout::NHW, kBf16);
    // The ids carry meaning here: no node is called "n0", yet the expected message names it, so
    // the attention's name has to come from the ids of this tensor and of "n0_unpad" below.
    const ir::Tensor keys = FT("n0_pad_convert_k", {1, c.tokens, c.width}, ir::layout::NHW);
    g.Add(ir::ConvertMatMulLayout{in, false, 0, c.width, 1, keys});
    g.Add(ir::Cast{keys, FT("n0_unpad", {1, c.tokens, c.width}, ir::layout::NHW)});
    std::string refusal;
    try {
      RefuseWindowsOverTheTileLimits(g.Module(), Arch64(), cfg);
    } catch (const std::runtime_error& e) {
      // The same function reports this case as std::runtime_error, while an oversized window in
      // the test above is std::invalid_argument. Neither type catches the other, so a caller that
      // wants both has to handle both.
      refusal = e.what();
    }
    EXPECT_EQ(refusal, c.refusal);
  }
}

TEST(BlockLayoutPadding, RefusesArchitecturesTheParameterBlobsCannotUse) {
  FloatGraph g;
  g.Output({g.Var("x", {1, 8, 2, 2}, ir::layout::NCHW, kBf16)});
  // A copy, since Arch64 hands out one object shared by the other tests. The graph itself is an
  // ordinary one, so the refusal comes from the changed field, which the message must name.
  Arch narrow = Arch64();
  narrow.channels = 4;
  EXPECT_NE(PaddingError<std::invalid_argument>(g, narrow).find("channels"), std::string::npos);
  Arch wide_weights = Arch64();
  wide_weights.w_width = 16;
  EXPECT_NE(PaddingError<std::invalid_argument>(g, wide_weights).find("w_width"),
            std::string::npos);
}

TEST(BlockLayoutPadding, MatrixGraphPassesThroughUnchanged) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 16}, ir::layout::NHW);
  const ir::Tensor xb = g.Cast("xb", x, kBf16);
  // None of the extents 4, 16 and 40 is a multiple of 32, so padding applied to any of these axes
  // by mistake would change the result.
  const ir::Tensor w = g.Const("w", {40, 16}, ir::layout::HW, Iota(640), kBf16);
  const ir::Tensor mm = g.Add(ir::MatMul{xb, w, FT("mm", {1, 4, 40}, ir::layout::NHW)});
  ir::ActInternal act;
  act.input = mm;
  act.output = FT("act", {1, 4, 40}, ir::layout::NHW, kBf16);
  const ir::Tensor a = g.Add(act);
  const ir::Tensor max = g.Add(ir::MatReduceMax{a, FT("max", {1, 4, 1}, ir::layout::NHW, kBf16)});
  g.Output({g.Cast("out", max, DataType::Float32)});
  ir::InternalModule expected = g.Module();
  // Compares the whole modules and not selected extents, so a change to a node that the other
  // tests do not look at would show too.
  EXPECT_EQ(test::Bytes(PassBlockLayoutPaddingBf16(g.Module(), Arch64())), test::Bytes(expected));
}

// ---- The padded graph on the bf16 interpreter ----

std::vector<float> Random(std::size_t count, unsigned seed, float scale) {
  // A fixed seed makes the values repeatable on one standard library; the distribution's output
  // may differ between libraries. That does no harm, as both runs are compared on the same weights
  // and input.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = d(rng);
  return values;
}

// x (32 channels, 6x6) -> 3x3 conv 48 + ReLU -> depthwise 3x3 -> max pool 2x2 (p) -> 1x1 conv 40
// (q); concat(p, q) -> nearest upsampling x2 -> 1x1 conv 40 -> y. Outputs p and y, as float.
// Channel counts lie in (32, 64], where the bf16 and the accumulator blocks agree.
FloatGraph MixedNet() {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 32, 6, 6});
  const ir::Tensor xb = g.Cast("xb", x, kBf16);
  const ir::Tensor c1 =
      ConvNode(g, "c1", xb, 48, {48, 32, 3, 3}, 1, Random(48 * 32 * 9, 1, 0.2f), 1);
  const ir::Tensor a1 = ActRegular(g, "a1", c1, ir::ActApproxBf16Type::ReLU, Random(48, 2, 0.3f));
  const ir::Tensor d = ConvNode(g, "d", a1, 48, {48, 1, 3, 3}, 48, Random(48 * 9, 3, 0.5f), 1);
  const ir::Tensor a2 = ActRegular(g, "a2", d, ir::ActApproxBf16Type::None, Random(48, 4, 0.3f));
  const ir::Tensor p = g.Add(ir::MaxPool2d{
      a2, 2, 2, {2, 2}, {0, 0, 0, 0}, FT("p", {1, 48, 3, 3}, ir::layout::NCHW, kBf16)});
  const ir::Tensor e = ConvNode(g, "e", p, 40, {40, 48, 1, 1}, 1, Random(40 * 48, 5, 0.2f));
  const ir::Tensor q = ActRegular(g, "q", e, ir::ActApproxBf16Type::ReLU, Random(40, 6, 0.3f));
  // Each part has more than 32 channels and pads to 64 by itself, so the 88 real channels become
  // 128. The tensor p is also a graph output, which lets the path before the concatenation be
  // checked alone.
  const ir::Tensor cat = Concat(g, "cat", {p, q});
  const ir::Tensor up = g.Add(ir::UpsamplingFp{cat, "nearest_neighbor", "asymmetric",
                                               FT("up", {1, 88, 6, 6}, ir::layout::NCHW, kBf16)});
  // The kernel covers all 88 concatenated channels, so its padded weights must leave the same gap
  // between the parts as the padded data does.
  const ir::Tensor f = ConvNode(g, "f", up, 40, {40, 88, 1, 1}, 1, Random(40 * 88, 7, 0.2f));
  const ir::Tensor y = ActRegular(g, "y", f, ir::ActApproxBf16Type::None, Random(40, 8, 0.3f));
  g.Output({g.Cast("p_fp32", p, DataType::Float32), g.Cast("y_fp32", y, DataType::Float32)});
  return g;
}

// One run of a graph on the bf16 interpreter; outputs come back NHWC with their own channel
// counts, and the interpreter stays for reading inner tensors.
struct Bf16Run {
  // Kept alive after the run because Channel reads straight from the interpreter's buffers.
  std::unique_ptr<execute::interpreter::Interpreter> interpreter;
  std::vector<std::vector<float>> outputs;

  // The bf16 bit patterns of channel `c` (NCHW) of tensor `id`, `plane` values each.
  std::vector<std::uint16_t> Channel(const std::string& id, std::size_t c,
                                     std::size_t plane) const {
    const auto info = interpreter->GetInterpreterBuffer(id);
    EXPECT_TRUE(info.has_value()) << id;
    if (!info) return {};
    // Channels lie one after another, so channel c starts c * plane values in: with a plane of 9,
    // channel 64 starts at 576. Nothing checks c or plane against the tensor, so the caller must
    // keep both within its extents.
    const auto* bits = static_cast<const std::uint16_t*>(info->data) + c * plane;
    return {bits, bits + plane};
  }
};

Bf16Run RunBf16(const ir::InternalGraph& graph, std::vector<float> input,
                const std::vector<std::size_t>& output_sizes) {
  Bf16Run run;
  run.interpreter = execute::interpreter::CreateInterpreter(
      graph, "net", ExecutionTarget::InterpreterHwBf16,
      execute::interpreter::CompatibilityMode::NONE, Arch64(), CCfg());
  // The interpreter gets one flat list of pointers, the input first and then the outputs in graph
  // order. The input is taken by value because these pointers are not const.
  std::vector<void*> ptrs{input.data()};
  // Sizes count floats and must match the channel extents of the graph being run, padded or not,
  // since the buffers are written through bare pointers.
  for (const std::size_t size : output_sizes) run.outputs.emplace_back(size);
  for (auto& output : run.outputs) ptrs.push_back(output.data());
  run.interpreter->Run(ptrs);
  return run;
}

TEST(BlockLayoutPadding, PaddedGraphGivesTheSameValuesOnItsRealChannels) {
  const FloatGraph net = MixedNet();
  const ir::InternalGraph padded = Padded(net);
  EXPECT_EQ(PaddedNode<ir::Concatenate>(padded, "cat").output.shape.shape[1], 128);
  // The input has 32 channels, a whole number of float blocks, so padding leaves it alone and the
  // same buffer layout serves both runs.
  const std::vector<float> input = Random(32 * 36, 9, 1.0f);
  const Bf16Run plain_run = RunBf16(net.graph, input, {48 * 9, 40 * 36});
  // The padded outputs are 64 channels wide: 64 * 9 values for the 3x3 pooling result and 64 * 36
  // for the 6x6 final one, against 48 and 40 channels in the plain run.
  const Bf16Run wide_run = RunBf16(padded, input, {64 * 9, 64 * 36});
  const auto& plain = plain_run.outputs;
  const auto& wide = wide_run.outputs;
  // The convolution, depthwise convolution and pooling path agrees bit for bit.
  for (std::size_t pixel = 0; pixel < 9; ++pixel) {
    for (std::size_t c = 0; c < 48; ++c) {
      // Outputs are channel-last, so the two runs step by 64 and by 48 per pixel while the real
      // channel index is the same. Padded channels 48 to 63 are not compared.
      ASSERT_EQ(wide[0][pixel * 64 + c], plain[0][pixel * 48 + c]) << pixel << " " << c;
    }
  }
  // So do the concatenation and its upsampling, each part at its own padded offset: the 48
  // channels of p at 0, the 40 of q at 64.
  for (std::size_t c = 0; c < 88; ++c) {
    // Channel 47 stays at 47, channel 48 moves to 64 and channel 87 to 103. Positions 48 to 63 are
    // the gap left by padding p.
    const std::size_t at = c < 48 ? c : 64 + (c - 48);
    EXPECT_EQ(wide_run.Channel("cat", at, 9), plain_run.Channel("cat", c, 9)) << c;
    EXPECT_EQ(wide_run.Channel("up", at, 36), plain_run.Channel("up", c, 36)) << c;
  }
  // The last convolution reads the concatenation in other chunks: bf16 rounding apart.
  int large = 0;
  for (std::size_t pixel = 0; pixel < 36; ++pixel) {
    for (std::size_t c = 0; c < 40; ++c) {
      const float expected = plain[1][pixel * 40 + c];
      // The tolerance is 0.01 for values up to 1 in magnitude and one percent above that, so small
      // results are not held to an impossible relative error.
      EXPECT_NEAR(wide[1][pixel * 64 + c], expected, 0.01f * std::max(1.0f, std::fabs(expected)));
      large += std::fabs(expected) > 0.1f;
    }
  }
  // Near-zero outputs would pass the tolerance whatever the padded run gave. Asking for more than
  // 400 of the 36 * 40 = 1440 values to exceed 0.1 keeps the comparison meaningful.
  EXPECT_GT(large, 400);
}

}  // namespace
}  // namespace nyra::compile
