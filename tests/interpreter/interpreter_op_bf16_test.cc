// The bf16 convolutional-network operators on the bf16 interpreter kind: the convolution's kernel
// choice against the kernels called directly, the two bias-add roundings, the fused blocks
// composed from the bf16 operations, the activation tables, concatenation, transpose, and the
// check texts.
#include "interpreter/interpreter_op_bf16.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bf16_graph_runner.h"
#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_nn.h"
#include "brain_float/pwla.h"
#include "f32_graph_runner.h"
#include "interpreter/concatenate_ops.h"
#include "interpreter/fp_ops.h"
#include "interpreter/interpreter.h"
#include "ir/relations.h"
#include "reshaper/reshaper.h"

namespace nyra::execute::interpreter {
namespace {

using brain_float::bf16;
using testing::Bf16Arch;
using testing::Bf16GraphRunner;
using testing::DataType;
using testing::RandomBf16;
using testing::RandomFloats;
using testing::Raw;
using testing::T;
using testing::TL;

// The bias tests build their shapes directly with these layouts, and the layout decides how the
// bias runs: over N, C, H, W there is one bias value per channel, over N, H, W one per column,
// that is, along the last axis.
const ir::Layout kNCHW{'N', 'C', 'H', 'W'};
const ir::Layout kNHW{'N', 'H', 'W'};

// ---- Convolution ----

enum class Kernel { kDepthwiseFast, kDepthwiseSlow, kSmallChannels, kPlain, kInterconnect };

// One row holds the convolution, the two configuration switches, the unit count and the kernel
// those must lead to. The body derives the weight shape and padding from it, so a row that changes
// groups or dilation needs no further edits. The chain is compared for the interconnect kernel
// alone and stays empty in the other rows.
struct ConvCase {
  std::string name;
  std::int32_t channels;
  std::int32_t groups;
  std::int32_t out_channels;
  bool wide_input;
  bool fast_dwconv;
  Kernel kernel;
  std::int32_t units;                // convolution units: the chain length
  std::vector<std::uint64_t> chain;  // the interconnect's expected chain list
  // The input is a graph input rather than a node's output: only such an input of few channels
  // is laid out for the small-channel kernel.
  bool graph_input = false;
  // With the same padding, so that the output stays 5 x 6.
  std::int32_t dilation = 1;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of the struct. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

class Bf16ConvTest : public ::testing::TestWithParam<ConvCase> {};

// Runs the case's convolution (3 x 3, padding 1, stride 1 on 5 x 6) on the interpreter and on
// the kernel it must choose; both outputs start from zero. The compile duplicates only a graph
// input of few channels for the small-channel kernel: the same channels read from a node's
// output take the plain kernel. A batch runs sample by sample through that kernel, which takes
// one sample.
TEST_P(Bf16ConvTest, ChoosesTheKernelOfTheIp) {
  const ConvCase& c = GetParam();
  for (const std::int32_t batch : {1, 3}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const bool depthwise = c.groups > 1;
    const std::int32_t weight_channels = depthwise ? 1 : c.channels;
    const ir::Tensor in = T("in", DataType::BrainFloat16, {batch, c.channels, 5, 6});
    const ir::Tensor w = TL("w", DataType::BrainFloat16, {c.out_channels, weight_channels, 3, 3},
                            {'O', 'I', 'H', 'W'});
    const ir::Tensor out = T("out", DataType::Float32, {batch, c.out_channels, 5, 6});
    ir::Conv2d conv;
    conv.dilations = {c.dilation, c.dilation};
    // A 3 x 3 kernel of dilation d spans 2d + 1 positions, so padding of d on every side keeps the
    // plane. With d = 2 the span is 5 and the height is 5 + 2 + 2 - 5 + 1 = 5. The output shape
    // above is fixed at 5 x 6 and relies on this.
    conv.padding = {c.dilation, c.dilation, c.dilation, c.dilation};
    conv.strides = {1, 1};
    conv.groups = c.groups;
    conv.output_channels = c.out_channels;
    conv.input = in;
    conv.weight = w;
    conv.output = out;
    // The last argument seeds the generator. Data and weights use different seeds, so a swap of
    // the two operands would not go unnoticed.
    const std::vector<bf16> x = RandomBf16(static_cast<std::size_t>(in.shape.size), 1);
    const std::vector<bf16> k = RandomBf16(static_cast<std::size_t>(w.shape.size), 2);

    // The text is YAML: use_fast_dwconv is a top-level key, while wide_input_mode has to stay
    // indented by two spaces to belong to scheduler_config.
    const compile::CCfg ccfg = testing::CCfgWith(
        std::string("use_fast_dwconv: ") + (c.fast_dwconv ? "true" : "false") +
        "\nscheduler_config:\n  wide_input_mode: " + (c.wide_input ? "true" : "false") + "\n");
    // Chunks of channels / 2 = 32 input channels, the width the kernels reduce at once.
    const Arch arch = Bf16Arch(64, c.units);
    Bf16GraphRunner run(arch, ccfg);
    if (c.graph_input) {
      run.GraphInput(in, x);
    } else {
      run.Input(in, x);
    }
    run.Input(w, k).Node(conv);
    // Twice: every evaluation starts from a zero output.
    run.Evaluate();
    // This is the second evaluation. Had it added to the sums left by the first, the values would
    // differ from the expected ones, which are accumulated once from zero.
    const std::vector<float> got = run.Run<float>(out);

    std::vector<float> expected(static_cast<std::size_t>(out.shape.size), 0.0f);
    // The kernels take one sample, so they get shapes with a batch extent of 1 even when the
    // graph's tensors hold three. The tensors named "s" exist just to obtain these shapes.
    const ir::Shape in_sample = T("s", DataType::BrainFloat16, {1, c.channels, 5, 6}).shape;
    const ir::Shape out_sample = T("s", DataType::Float32, {1, c.out_channels, 5, 6}).shape;
    const std::size_t in_step = static_cast<std::size_t>(in_sample.size);
    const std::size_t out_step = static_cast<std::size_t>(out_sample.size);
    // Samples lie one after another in both buffers. With 4 input and 6 output channels, a sample
    // takes 4 * 30 = 120 inputs and 6 * 30 = 180 outputs, so sample 2 starts at input 240 and
    // output 360.
    for (std::size_t b = 0; b < static_cast<std::size_t>(batch); ++b) {
      float* y = expected.data() + b * out_step;
      const bf16* xb = x.data() + b * in_step;
      switch (c.kernel) {
        case Kernel::kDepthwiseFast:
          brain_float::DwConv2dFast(y, xb, k.data(), in_sample, w.shape, out_sample, conv.dilations,
                                    conv.padding, conv.strides);
          break;
        case Kernel::kDepthwiseSlow:
          brain_float::DwConv2dSlow(y, xb, k.data(), in_sample, w.shape, out_sample, conv.dilations,
                                    conv.padding, conv.strides);
          break;
        case Kernel::kSmallChannels:
          brain_float::Conv2dSmallCh(y, xb, k.data(), in_sample, w.shape, out_sample,
                                     conv.dilations, conv.padding, conv.strides, 1);
          break;
        case Kernel::kPlain:
          brain_float::Conv2d(y, xb, k.data(), in_sample, w.shape, out_sample, conv.dilations,
                              conv.padding, conv.strides, 1);
          break;
        case Kernel::kInterconnect:
          // The channel count is rounded up to chunks of 32: 100 channels give 131 / 32 = 4
          // chunks, which four units take as {0, 4}, and 160 give 5 chunks, which three units take
          // as {2, 3}. The literal list then goes to the kernel, so the expected sums do not
          // depend on ChainList.
          EXPECT_EQ(Conv2dBf16Impl::ChainList((c.channels + 31) / 32, c.units), c.chain);
          brain_float::Conv2dReductionInterconnect(y, xb, k.data(), in_sample, w.shape, out_sample,
                                                   conv.dilations, conv.padding, conv.strides, 1,
                                                   c.chain);
          break;
      }
    }
    // Bit patterns are compared rather than float values, because the kernels differ in rounding
    // order and the interpreter has to match the chosen one to the last bit. It also keeps -0
    // apart from +0.
    EXPECT_EQ(testing::Bits(got), testing::Bits(expected));
  }
}

// Neighbouring rows differ in little, to pin down what decides the kernel. Four channels go from
// small to plain when the input comes from a node, and a graph input goes to plain at five
// channels. OneChannelSmall and DepthwiseFast also set wide_input, so both choices take precedence
// over the interconnect. WideInputDilatedPlain is WideInputWhole with dilation 2.
INSTANTIATE_TEST_SUITE_P(
    Kernels, Bf16ConvTest,
    ::testing::Values(
        ConvCase{"FourChannelsSmall", 4, 1, 6, false, true, Kernel::kSmallChannels, 4, {}, true},
        ConvCase{"OneChannelSmall", 1, 1, 3, true, true, Kernel::kSmallChannels, 4, {}, true},
        ConvCase{"FourChannelsOfANodePlain", 4, 1, 6, false, true, Kernel::kPlain, 4, {}},
        ConvCase{"OneChannelOfANodePlain", 1, 1, 3, false, true, Kernel::kPlain, 4, {}},
        ConvCase{"FiveChannelsInputPlain", 5, 1, 6, false, true, Kernel::kPlain, 4, {}, true},
        ConvCase{"FiveChannelsPlain", 5, 1, 6, false, true, Kernel::kPlain, 4, {}},
        ConvCase{"DepthwiseFast", 9, 9, 9, true, true, Kernel::kDepthwiseFast, 4, {}},
        ConvCase{"DepthwiseSlow", 3, 3, 3, false, false, Kernel::kDepthwiseSlow, 4, {}},
        ConvCase{"WideInputWhole", 100, 1, 3, true, true, Kernel::kInterconnect, 4, {0, 4}},
        ConvCase{"WideInputRest", 160, 1, 2, true, true, Kernel::kInterconnect, 3, {2, 3}},
        // The scheduler never spreads a dilated convolution: its chunks accumulate on one unit.
        ConvCase{"WideInputDilatedPlain", 100, 1, 3, true, true, Kernel::kPlain, 4, {}, false, 2}),
    [](const auto& info) { return info.param.name; });

// A convolution reading a concatenation whose parts are not whole 32-channel chunks: the IP
// holds each part padded to whole chunks, so the result is the kernel's on operands padded that
// way with zeros, every real channel counted once.
struct ConcatConvCase {
  std::string name;
  // Channel counts of the concatenated tensors in input order. What matters is how each rounds up
  // to 32: {40, 8, 32} holds 80 real channels but takes 2 + 1 + 1 = 4 chunks, or 128 padded
  // channels.
  std::vector<std::int32_t> parts;
  bool wide_input;
};

void PrintTo(const ConcatConvCase& c, std::ostream* os) { *os << c.name; }

class Bf16ConcatConvTest : public ::testing::TestWithParam<ConcatConvCase> {};

// An ungrouped 3 x 3 convolution of `out_channels` over the concatenation's output (3 x 4,
// padding 1), with its weights "w" and its output "out".
ir::Conv2d ConvOverConcat(const ir::Concatenate& concat, std::int32_t out_channels) {
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = out_channels;
  conv.input = concat.output;
  // The weight's input channels are read from the concatenation's output shape, so concat.output
  // has to be set before this call. They count the real channels; the padding to whole chunks does
  // not show in the graph.
  conv.weight = TL("w", DataType::BrainFloat16,
                   {out_channels, concat.output.shape.shape.at(1), 3, 3}, {'O', 'I', 'H', 'W'});
  conv.output = T("out", DataType::Float32, {1, out_channels, 3, 4});
  return conv;
}

// That convolution of random weights, run after the concatenation.
struct ConcatConvRun {
  ir::Conv2d conv;
  // The weights as the graph sees them, without padding. They are handed back so that the test can
  // spread them over padded chunks for the direct kernel call.
  std::vector<bf16> k;
  std::vector<float> got;
};

// The caller has already entered the parts as inputs and filled in both the inputs and the output
// of the concatenation. This adds the weights, then the concatenation, then the convolution that
// reads its output, and evaluates the graph. Callers choose seeds other than the 3 used here for
// the weights.
ConcatConvRun RunConvOverConcat(Bf16GraphRunner& run, const ir::Concatenate& concat,
                                std::int32_t out_channels) {
  ConcatConvRun r{ConvOverConcat(concat, out_channels), {}, {}};
  r.k = RandomBf16(static_cast<std::size_t>(r.conv.weight.shape.size), 3);
  run.Input(r.conv.weight, r.k).Node(concat).Node(r.conv);
  r.got = run.Run<float>(r.conv.output);
  return r;
}

// The interpreter gets the parts and weights unpadded. The test then lays out the same values in
// whole 32-channel chunks by hand and runs the plain or the interconnect kernel on them, so
// agreement shows that the interpreter lays out its operands in the same way.
TEST_P(Bf16ConcatConvTest, ReadsEveryPartAsWholeChunks) {
  const ConcatConvCase& c = GetParam();
  const std::int32_t out_channels = 5;
  Bf16GraphRunner run(Bf16Arch(64, 4),
                      testing::CCfgWith(std::string("scheduler_config:\n  wide_input_mode: ") +
                                        (c.wide_input ? "true" : "false") + "\n"));
  ir::Concatenate concat;
  concat.axis = 1;
  std::int32_t channels = 0;
  std::vector<std::vector<bf16>> values;
  // Every part gets a seed of its own, 10 + p. Parts of equal size, such as {8, 8}, therefore hold
  // different data, and exchanging them would change the result.
  for (std::size_t p = 0; p < c.parts.size(); ++p) {
    const ir::Tensor part =
        T("part" + std::to_string(p), DataType::BrainFloat16, {1, c.parts[p], 3, 4});
    values.push_back(RandomBf16(static_cast<std::size_t>(part.shape.size), 10 + p));
    run.Input(part, values.back());
    concat.inputs.push_back(part);
    channels += c.parts[p];
  }
  concat.output = T("cat", DataType::BrainFloat16, {1, channels, 3, 4});
  const ConcatConvRun r = RunConvOverConcat(run, concat, out_channels);

  // Each part starts a chunk and fills ceil(part / 32) of them.
  std::vector<std::int32_t> starts;
  // For parts {40, 8, 32} the loop gives starts 0, 64 and 96 and ends with padded = 128. The
  // division has to come before the multiplication: (40 + 31) / 32 * 32 = 2 * 32 = 64.
  std::int32_t padded = 0;
  for (const std::int32_t part : c.parts) {
    starts.push_back(padded);
    padded += (part + 31) / 32 * 32;
  }
  // Both operands start as zeros, so the channels that no part covers add nothing to a sum. The
  // factor 12 is the 3 x 4 plane and 9 the 3 x 3 kernel window.
  std::vector<bf16> x(static_cast<std::size_t>(padded) * 12, bf16(0.0f, true));
  std::vector<bf16> kp(static_cast<std::size_t>(out_channels) * padded * 9, bf16(0.0f, true));
  // Counts the channels of the parts already copied. It is a part's first channel in the unpadded
  // weights, whereas starts[p] is its first channel in the padded ones.
  std::int32_t real = 0;
  for (std::size_t p = 0; p < c.parts.size(); ++p) {
    // With a batch of one and channels outermost, the channels of a part are contiguous, so one
    // copy moves the whole part.
    std::copy(values[p].begin(), values[p].end(), x.begin() + starts[p] * 12);
    // The weights are ordered O, I, H, W, so a part's input channels are contiguous within one
    // output channel only, and each output channel needs its own copy. For parts {40, 8, 32}, o =
    // 1 and p = 1, the source starts at (1 * 80 + 40) * 9 = 1080, the target at (1 * 128 + 64) * 9
    // = 1728, and 72 values move.
    for (std::int32_t o = 0; o < out_channels; ++o) {
      std::copy_n(r.k.begin() + (o * channels + real) * 9, c.parts[p] * 9,
                  kp.begin() + (o * padded + starts[p]) * 9);
    }
    real += c.parts[p];
  }
  const ir::Shape in_shape({1, padded, 3, 4}, kNCHW);
  const ir::Shape w_shape({out_channels, padded, 3, 3}, ir::Layout{'O', 'I', 'H', 'W'});
  std::vector<float> expected(static_cast<std::size_t>(r.conv.output.shape.size), 0.0f);
  if (c.wide_input) {
    // The chain length 4 repeats the unit count given to Bf16Arch above, and the two have to
    // change together. The chunk count comes from the padded channels: {8, 8} makes two chunks,
    // although its 16 real channels would fit in one.
    brain_float::Conv2dReductionInterconnect(expected.data(), x.data(), kp.data(), in_shape,
                                             w_shape, r.conv.output.shape, r.conv.dilations,
                                             r.conv.padding, r.conv.strides, 1,
                                             Conv2dBf16Impl::ChainList(padded / 32, 4));
  } else {
    brain_float::Conv2d(expected.data(), x.data(), kp.data(), in_shape, w_shape,
                        r.conv.output.shape, r.conv.dilations, r.conv.padding, r.conv.strides, 1);
  }
  EXPECT_EQ(testing::Bits(r.got), testing::Bits(expected));
}

// The parts cover a short part before a full one, two short parts that would fit in one chunk
// together, and a part of more than one chunk. The last row repeats {8, 8} in the wide mode, where
// the chunks are joined in a chain instead of being added one by one.
INSTANTIATE_TEST_SUITE_P(Parts, Bf16ConcatConvTest,
                         ::testing::Values(ConcatConvCase{"SixteenThenThirtyTwo", {16, 32}, false},
                                           ConcatConvCase{"EightAndEight", {8, 8}, false},
                                           ConcatConvCase{"ThreeParts", {40, 8, 32}, false},
                                           ConcatConvCase{"EightAndEightWide", {8, 8}, true}),
                         [](const auto& info) { return info.param.name; });

// A concatenation that lists the buffers of one tensor twice: the chip cannot join two reads of
// one tile in a run, so under wide_input_mode its chunks take the plain order, each rounded.
// The bf16 road casts a float32 part (a graph input) once per listing, and both casts hand on
// the one loaded tile.
struct ListedTwiceCase {
  const char* name;
  // Selects between one bf16 tensor listed twice and two cast outputs made from one float32
  // tensor. In the second form the listed ids differ, so the repetition shows only when the casts
  // are followed back to their source.
  bool through_casts;
};

class Bf16ConcatListingTwiceTest : public ::testing::TestWithParam<ListedTwiceCase> {};

// Both forms are expected to give the sums of the plain kernel even though the wide mode is on.
// The interconnect result is computed as well, to prove that the two can be told apart on this
// data.
TEST_P(Bf16ConcatListingTwiceTest, WideInputTakesThePlainOrder) {
  const std::int32_t out_channels = 5;
  Bf16GraphRunner run(Bf16Arch(64, 4),
                      testing::CCfgWith("scheduler_config:\n  wide_input_mode: true\n"));
  // 96 values fill one part of 8 x 3 x 4. They are bf16 numbers, so they survive the trip through
  // a float32 tensor and a cast back unchanged, and the same vector serves as the expected operand
  // in both forms.
  const std::vector<bf16> values = RandomBf16(96, 10);
  ir::Concatenate concat;
  concat.axis = 1;
  if (GetParam().through_casts) {
    const ir::Tensor held = T("held", DataType::Float32, {1, 8, 3, 4});
    run.Input(held, values);
    // Each listing gets a cast node with an output id of its own, and both casts read the same
    // tensor.
    for (const char* id : {"held_1_bf16", "held_2_bf16"}) {
      ir::Cast cast;
      cast.input = held;
      cast.output = T(id, DataType::BrainFloat16, {1, 8, 3, 4});
      run.Node(cast);
      concat.inputs.push_back(cast.output);
    }
  } else {
    const ir::Tensor part = T("part", DataType::BrainFloat16, {1, 8, 3, 4});
    run.Input(part, values);
    concat.inputs = {part, part};
  }
  concat.output = T("cat", DataType::BrainFloat16, {1, 16, 3, 4});
  const ConcatConvRun r = RunConvOverConcat(run, concat, out_channels);

  // Each copy fills a chunk of its own.
  std::vector<bf16> x(64 * 12, bf16(0.0f, true));
  // The layout is two chunks of 32 channels, hence 64 input channels per output channel, of which
  // 8 in each chunk are real.
  std::vector<bf16> kp(static_cast<std::size_t>(out_channels) * 64 * 9, bf16(0.0f, true));
  // The data of the two copies is equal but their weights are not: copy 0 uses input channels 0 to
  // 7 of the 16, copy 1 uses 8 to 15. In the padded weights they start at channels 0 and 32.
  for (std::int32_t copy = 0; copy < 2; ++copy) {
    std::copy(values.begin(), values.end(), x.begin() + copy * 32 * 12);
    for (std::int32_t o = 0; o < out_channels; ++o) {
      std::copy_n(r.k.begin() + (o * 16 + copy * 8) * 9, 8 * 9,
                  kp.begin() + (o * 64 + copy * 32) * 9);
    }
  }
  const ir::Shape in_shape({1, 64, 3, 4}, kNCHW);
  const ir::Shape w_shape({out_channels, 64, 3, 3}, ir::Layout{'O', 'I', 'H', 'W'});
  // Both results start from zero, as the kernels add into their output buffer.
  std::vector<float> plain(static_cast<std::size_t>(r.conv.output.shape.size), 0.0f);
  std::vector<float> joined = plain;
  brain_float::Conv2d(plain.data(), x.data(), kp.data(), in_shape, w_shape, r.conv.output.shape,
                      r.conv.dilations, r.conv.padding, r.conv.strides, 1);
  brain_float::Conv2dReductionInterconnect(joined.data(), x.data(), kp.data(), in_shape, w_shape,
                                           r.conv.output.shape, r.conv.dilations, r.conv.padding,
                                           r.conv.strides, 1, Conv2dBf16Impl::ChainList(2, 4));
  EXPECT_EQ(testing::Bits(r.got), testing::Bits(plain));
  // This guards the check above it. If the two orders happened to round alike for these seeds, the
  // first comparison would pass whichever kernel had run, so a change of seeds or sizes has to
  // keep the two results different.
  EXPECT_NE(testing::Bits(plain), testing::Bits(joined)) << "the two orders round alike here";
}

// The names follow the two forms of the test, the direct listing first and then the one through
// casts.
INSTANTIATE_TEST_SUITE_P(Listings, Bf16ConcatListingTwiceTest,
                         ::testing::Values(ListedTwiceCase{"OneTensorTwice", false},
                                           ListedTwiceCase{"TwoCastsOfOneFloatTensor", true}),
                         [](const auto& info) { return info.param.name; });

// The list opens with the remainder of chunks over chain length, followed by the full chains: 13 =
// 1 + 4 + 4 + 4. The remainder is listed even when it is zero, as for 16, and fewer chunks than
// one chain leave the remainder alone, as for 3.
TEST(Bf16Conv, ChainListsOfTheWideInputMode) {
  EXPECT_EQ(Conv2dBf16Impl::ChainList(13, 4), (std::vector<std::uint64_t>{1, 4, 4, 4}));
  EXPECT_EQ(Conv2dBf16Impl::ChainList(16, 4), (std::vector<std::uint64_t>{0, 4, 4, 4, 4}));
  EXPECT_EQ(Conv2dBf16Impl::ChainList(3, 4), (std::vector<std::uint64_t>{3}));
}

// With zero convolution units and no fixed size there is no chain length to divide the chunks by.
// The error has to come from Bind, before any evaluation, and has to be a std::invalid_argument
// that gives both settings with their values.
TEST(Bf16Conv, WideInputWithoutAChainLengthIsRefusedWhenBound) {
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = 2;
  conv.input = T("in", DataType::BrainFloat16, {1, 8, 2, 2});
  conv.weight = T("w", DataType::BrainFloat16, {2, 8, 1, 1});
  conv.output = T("conv", DataType::Float32, {1, 2, 2, 2});
  Bf16GraphRunner run(Bf16Arch(16, 0),
                      testing::CCfgWith("scheduler_config:\n  wide_input_mode: true\n"));
  // The counts match the shapes: 8 * 2 * 2 = 32 inputs and 2 * 8 * 1 * 1 = 16 weights, all ones.
  run.Input(conv.input, std::vector<float>(32, 1.0f))
      .Input(conv.weight, std::vector<float>(16, 1.0f))
      .Node(conv);
  try {
    run.Bind();
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("conv"), std::string::npos) << what;
    EXPECT_NE(what.find("fixed_interconnect_size is 0"), std::string::npos) << what;
    EXPECT_NE(what.find("convolution_unit_count is 0"), std::string::npos) << what;
  }
  // A fixed chain length is enough.
  Bf16GraphRunner fixed(Bf16Arch(16, 0), testing::CCfgWith("scheduler_config:\n  wide_input_mode: "
                                                           "true\n  fixed_interconnect_size: 2\n"));
  fixed.Input(conv.input, std::vector<float>(32, 1.0f))
      .Input(conv.weight, std::vector<float>(16, 1.0f))
      .Node(conv);
  // Each output sums eight channels of 1 * 1 through a 1 x 1 kernel, which gives 8. Two output
  // channels of 2 x 2 make eight such values.
  EXPECT_EQ(fixed.Run<float>(conv.output), std::vector<float>(8, 8.0f));
}

// ---- Bias addition ----

// 1 + 2^-8 rounds to 1 in bf16, so the two roundings differ in the last bit:
// bf16(1 + 2^-8 + 2^-9) = 1 + 2^-7, but bf16(1) + bf16(2^-9) = 1.
TEST(BiasAddBf16, ConvLayoutRoundsOnceMatrixLayoutTwice) {
  // The bf16 step just above 1 is 2^-7, or 4/512. The exact sum 1 + 3/512 lies three quarters of a
  // step up and rounds to 0x3F81. Rounded first, the data is a tie that goes to the even value 1,
  // and adding 1/512, a quarter of a step, leaves 0x3F80.
  const float data = 1.0f + 1.0f / 256.0f;
  const float bias = 1.0f / 512.0f;
  bf16 out;
  BiasAddBf16(&out, &data, &bias, ir::Shape({1, 1, 1, 1}, kNCHW), 1);
  EXPECT_EQ(out.Raw(), 0x3F81);
  BiasAddBf16(&out, &data, &bias, ir::Shape({1, 1, 1}, kNHW), 1);
  EXPECT_EQ(out.Raw(), 0x3F80);
}

// The same 24 values are read under two shapes. The channel index is i / 4 % 3, since a 2 x 2
// plane holds four values and the channels repeat with each sample; the column index is i % 4. For
// i = 17 that is channel 1 of sample 1 in the first shape and column 1 in the second.
TEST(BiasAddBf16, RunsAlongChannelsOrColumns) {
  const std::vector<float> data = RandomFloats(24, 3);
  const std::vector<float> channel_bias = RandomFloats(3, 4);
  const std::vector<float> column_bias = RandomFloats(4, 5);
  std::vector<bf16> conv(24);
  std::vector<bf16> matrix(24);
  BiasAddBf16(conv.data(), data.data(), channel_bias.data(), ir::Shape({2, 3, 2, 2}, kNCHW), 3);
  BiasAddBf16(matrix.data(), data.data(), column_bias.data(), ir::Shape({2, 3, 4}, kNHW), 4);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The channel form adds in float32 and rounds the sum once. The matrix form below rounds both
    // operands to bf16 first and rounds again in the bf16 addition.
    const float sum = ToFloat(Fp32Add(ToBinary(data[i]), ToBinary(channel_bias[i / 4 % 3]), true));
    EXPECT_EQ(conv[i].Raw(), bf16(sum, true).Raw()) << i;
    EXPECT_EQ(matrix[i].Raw(), (bf16(data[i], true) + bf16(column_bias[i % 4], true)).Raw()) << i;
  }
}

TEST(BiasAddBf16Impl, WritesTheKernelsResult) {
  const ir::Tensor data = T("data", DataType::Float32, {1, 2, 2, 2});
  const ir::Tensor bias = T("bias", DataType::Float32, {2});
  const ir::Tensor out = T("out", DataType::BrainFloat16, {1, 2, 2, 2});
  const std::vector<float> d = RandomFloats(8, 6);
  const std::vector<float> b = RandomFloats(2, 7);
  Bf16GraphRunner run;
  // The kernel's arithmetic is settled by the tests above. This one checks that the graph node
  // hands the kernel the right buffers, shape and bias size.
  run.Input(data, d).Input(bias, b).Node(ir::BiasAdd{data, bias, out});
  std::vector<bf16> expected(8);
  BiasAddBf16(expected.data(), d.data(), b.data(), data.shape, 2);
  EXPECT_EQ(Raw(run.Run(out)), Raw(expected));
}

// ---- Fused blocks ----

struct FusedCase {
  std::string name;
  ir::ActApproxBf16Type type;
  std::function<brain_float::PwLaBase()> table;  // null: no table
};

void PrintTo(const FusedCase& c, std::ostream* os) { *os << c.name; }

// The table arguments have to match the numbers the two block tests put into their nodes: slope
// 0.1 and bounds -0.5 and 1.5. The slope is a double literal there, so it is narrowed to float
// here. Each table sits behind a function and is built when a test calls it.
const FusedCase kFusedCases[] = {
    {"None", ir::ActApproxBf16Type::None, nullptr},
    {"ReLU", ir::ActApproxBf16Type::ReLU, [] { return brain_float::PReLUPwLa(0.0f); }},
    {"LeakyReLU", ir::ActApproxBf16Type::LeakyReLU,
     [] { return brain_float::PReLUPwLa(static_cast<float>(0.1)); }},
    {"HardTanh", ir::ActApproxBf16Type::HardTanh,
     [] { return brain_float::HardTanhPwLa(-0.5f, 1.5f); }},
    {"SiLU", ir::ActApproxBf16Type::SiLU, [] { return brain_float::SiLuPwLa(); }},
    {"GELU", ir::ActApproxBf16Type::GELU, [] { return brain_float::GELUPwLa(); }},
    {"Sigmoid", ir::ActApproxBf16Type::Sigmoid, [] { return brain_float::SigmoidPwLa(); }},
};

class ActRegularBf16Test : public ::testing::TestWithParam<FusedCase> {};

// The expected value follows the block's steps: bias addition, addition of +0, table. For the type
// None there is no table and no zero pass either, so the bias sum is compared as it is.
TEST_P(ActRegularBf16Test, AddsZeroBeforeTheTable) {
  const FusedCase& c = GetParam();
  const ir::Tensor in = T("in", DataType::Float32, {1, 3, 2, 4});
  const ir::Tensor bias = T("bias", DataType::Float32, {3});
  const ir::Tensor out = T("out", DataType::BrainFloat16, {1, 3, 2, 4});
  std::vector<float> x = RandomFloats(24, 8, -3.0f, 3.0f);
  x[0] = -0.0f;  // with a -0 bias the sum is -0, which the zero pass turns into +0
  std::vector<float> b = RandomFloats(3, 9);
  // Element 0 belongs to channel 0, so both operands of its sum are -0. With a +0 on either side
  // the sum would already be +0 and the zero pass would have nothing to change.
  b[0] = -0.0f;
  Bf16GraphRunner run;
  run.Input(in, x).Input(bias, b).Node(ir::ActRegularBf16{in, bias, out, 0.1, -0.5, 1.5, c.type});
  std::vector<bf16> expected(24);
  BiasAddBf16(expected.data(), x.data(), b.data(), in.shape, 3);
  if (c.table) {
    // Adding +0 leaves other values as they are and turns -0 into +0. It has to come before the
    // table, which is then looked up with the changed value.
    for (bf16& v : expected) v = v + bf16(0.0f, true);
    c.table().ApplyAct(expected);
  }
  EXPECT_EQ(Raw(run.Run(out)), Raw(expected));
}

INSTANTIATE_TEST_SUITE_P(Types, ActRegularBf16Test, ::testing::ValuesIn(kFusedCases),
                         [](const auto& info) { return info.param.name; });

class ActResidualBf16Test : public ::testing::TestWithParam<FusedCase> {};

// The flag in the node moves the residual addition to either side of the table, and the expected
// value is built in the same order. Unlike the regular block, the residual block has no addition
// of +0 before its table. For the type None both orders reduce to the same sum.
TEST_P(ActResidualBf16Test, AddsTheResidualBeforeOrAfterTheTable) {
  const FusedCase& c = GetParam();
  const ir::Tensor in = T("in", DataType::Float32, {1, 2, 3, 3});
  const ir::Tensor bias = T("bias", DataType::Float32, {2});
  const ir::Tensor residual = T("res", DataType::BrainFloat16, {1, 2, 3, 3});
  const std::vector<float> x = RandomFloats(18, 10, -3.0f, 3.0f);
  const std::vector<float> b = RandomFloats(2, 11);
  const std::vector<bf16> r = RandomBf16(18, 12);
  // Each order runs in a runner of its own with a different output id, so neither result can come
  // from the other's buffer.
  for (const bool before : {true, false}) {
    const ir::Tensor out = T(before ? "before" : "after", DataType::BrainFloat16, {1, 2, 3, 3});
    Bf16GraphRunner run;
    run.Input(in, x).Input(bias, b).Input(residual, r);
    run.Node(ir::ActResidualBf16{in, residual, bias, out, 0.1, -0.5, 1.5, before, c.type});
    std::vector<bf16> expected(18);
    BiasAddBf16(expected.data(), x.data(), b.data(), in.shape, 2);
    if (before) {
      for (std::size_t i = 0; i < 18; ++i) expected[i] = expected[i] + r[i];
    }
    if (c.table) c.table().ApplyAct(expected);
    if (!before) {
      for (std::size_t i = 0; i < 18; ++i) expected[i] = expected[i] + r[i];
    }
    EXPECT_EQ(Raw(run.Run(out)), Raw(expected)) << (before ? "before" : "after");
  }
}

INSTANTIATE_TEST_SUITE_P(Types, ActResidualBf16Test, ::testing::ValuesIn(kFusedCases),
                         [](const auto& info) { return info.param.name; });

// Both block kinds have to reject the two types during evaluation, with exactly this text. The
// whole message is compared, so any prefix or suffix added to it breaks the test. The three
// numeric parameters are zero because the type is refused whatever they are.
TEST(FusedBf16Blocks, RefuseHardSwishAndHardSigmoidWithThePackersText) {
  const ir::Tensor in = T("in", DataType::Float32, {1, 1, 1, 2});
  const ir::Tensor bias = T("bias", DataType::Float32, {1});
  const ir::Tensor residual = T("res", DataType::BrainFloat16, {1, 1, 1, 2});
  const ir::Tensor out = T("out", DataType::BrainFloat16, {1, 1, 1, 2});
  for (const auto type : {ir::ActApproxBf16Type::HardSwish, ir::ActApproxBf16Type::HardSigmoid}) {
    const std::string name = type == ir::ActApproxBf16Type::HardSwish ? "HardSwish" : "HardSigmoid";
    const std::string text =
        "Check failed: false Activation type " + name + " is not currently supported.";
    Bf16GraphRunner regular;
    regular.Input(in, {1.0f, 2.0f}).Input(bias, {0.5f});
    regular.Node(ir::ActRegularBf16{in, bias, out, 0.0, 0.0, 0.0, type});
    try {
      regular.Evaluate();
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
    Bf16GraphRunner residual_block;
    residual_block.Input(in, {1.0f, 2.0f}).Input(bias, {0.5f}).Input(residual, {1.0f, 1.0f});
    residual_block.Node(ir::ActResidualBf16{in, residual, bias, out, 0.0, 0.0, 0.0, true, type});
    try {
      residual_block.Evaluate();
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

// The residual has three values for a block of two. The mismatch has to be reported by Bind,
// before a kernel could read the buffers, and the message has to name both the operation and the
// output tensor, whose id is "block".
TEST(ActResidualBf16Impl, RefusesAResidualOfAnotherSize) {
  const ir::Tensor in = T("in", DataType::Float32, {1, 1, 1, 2});
  const ir::Tensor bias = T("bias", DataType::Float32, {1});
  const ir::Tensor residual = T("res", DataType::BrainFloat16, {1, 1, 1, 3});
  const ir::Tensor out = T("block", DataType::BrainFloat16, {1, 1, 1, 2});
  Bf16GraphRunner run;
  run.Input(in, {1.0f, 2.0f}).Input(bias, {0.5f}).Input(residual, {1.0f, 1.0f, 1.0f});
  run.Node(ir::ActResidualBf16{in, residual, bias, out, 0.0, 0.0, 0.0, true,
                               ir::ActApproxBf16Type::None});
  // The inner handler looks at the text and throws the exception on, so that EXPECT_THROW can
  // still check its type. If Bind throws nothing, the outer macro reports it.
  EXPECT_THROW(
      {
        try {
          run.Bind();
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("ActResidualBf16 block"), std::string::npos);
          throw;
        }
      },
      std::runtime_error);
}

// ---- Stand-alone activations ----

struct ActivationCase {
  std::string name;
  // Builds the node from its input and output tensors. Returning the variant lets node types with
  // different fields, such as a slope or two bounds, share one parameter list.
  std::function<ir::InternalNodeVariant(const ir::Tensor&, const ir::Tensor&)> node;
  std::function<brain_float::PwLaBase()> table;
};

void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }

class Bf16ActivationTest : public ::testing::TestWithParam<ActivationCase> {};

// The expected values are the table applied straight to the input. There is no bias and no
// addition of +0 first, unlike in the regular fused block.
TEST_P(Bf16ActivationTest, EqualsTheLandedTable) {
  const ActivationCase& c = GetParam();
  const ir::Tensor in = T("in", DataType::BrainFloat16, {2, 3, 4, 5});
  const ir::Tensor out = T("out", DataType::BrainFloat16, {2, 3, 4, 5});
  // 120 values fill 2 x 3 x 4 x 5. The range from -9 to 9 reaches past both HardTanh bounds, -1
  // and 2, and covers both signs for the piecewise ReLU forms.
  const std::vector<bf16> x = RandomBf16(120, 13, -9.0f, 9.0f);
  Bf16GraphRunner run;
  run.Input(in, x);
  run.Node(c.node(in, out));
  std::vector<bf16> expected = x;
  c.table().ApplyAct(expected);
  EXPECT_EQ(Raw(run.Run(out)), Raw(expected));
}

// Each row pairs a node with the table it has to equal, and a parameter appears in both halves:
// slope 0.2 for LeakyReLU, bounds -1 and 2 for HardTanh. Changing one half alone makes the case
// fail.
INSTANTIATE_TEST_SUITE_P(
    Tables, Bf16ActivationTest,
    ::testing::Values(ActivationCase{"ReLU",
                                     [](const ir::Tensor& i, const ir::Tensor& o) {
                                       return ir::InternalNodeVariant(ir::ReLU{i, o});
                                     },
                                     [] { return brain_float::PReLUPwLa(0.0f); }},
                      ActivationCase{"LeakyReLU",
                                     [](const ir::Tensor& i, const ir::Tensor& o) {
                                       return ir::InternalNodeVariant(ir::LeakyReLUFp{i, 0.2, o});
                                     },
                                     [] { return brain_float::PReLUPwLa(0.2f); }},
                      ActivationCase{
                          "HardTanh",
                          [](const ir::Tensor& i, const ir::Tensor& o) {
                            return ir::InternalNodeVariant(ir::HardTanh{i, -1.0f, 2.0f, o});
                          },
                          [] { return brain_float::HardTanhPwLa(-1.0f, 2.0f); }},
                      ActivationCase{"SiLU",
                                     [](const ir::Tensor& i, const ir::Tensor& o) {
                                       return ir::InternalNodeVariant(ir::SiLUFp{i, o});
                                     },
                                     [] { return brain_float::SiLuPwLa(); }},
                      ActivationCase{"GELU",
                                     [](const ir::Tensor& i, const ir::Tensor& o) {
                                       return ir::InternalNodeVariant(ir::GELU{i, o});
                                     },
                                     [] { return brain_float::GELUPwLa(); }},
                      ActivationCase{"Sigmoid",
                                     [](const ir::Tensor& i, const ir::Tensor& o) {
                                       return ir::InternalNodeVariant(ir::Sigmoid{i, o});
                                     },
                                     [] { return brain_float::SigmoidPwLa(); }},
                      ActivationCase{"HSwish",
                                     [](const ir::Tensor& i, const ir::Tensor& o) {
                                       return ir::InternalNodeVariant(ir::HSwishFp{i, o});
                                     },
                                     [] { return brain_float::HSwishPwLa(); }}),
    [](const auto& info) { return info.param.name; });

// ---- Constants, casts, addition, pooling ----

TEST(Bf16SimpleOps, ConstantCastAndAdditionRoundAsTheIp) {
  const float tie = 1.0f + 1.0f / 256.0f;  // halfway: rounds to even, 1.0
  const float above = 1.0f + 3.0f / 512.0f;
  const ir::Tensor f = T("f", DataType::Float32, {3});
  const ir::Tensor b = T("b", DataType::BrainFloat16, {3});
  const ir::Tensor back = T("back", DataType::Float32, {3});
  const ir::Tensor sum = T("sum", DataType::BrainFloat16, {3});
  Bf16GraphRunner run;
  // The node order matters: b is written by the first cast and then read by the cast back and by
  // the addition, where it serves as both operands.
  run.Input(f, {tie, above, -2.5f})
      .Node(ir::Cast{f, b})
      .Node(ir::Cast{b, back})
      .Node(ir::AddOp{b, b, sum});
  run.Evaluate();
  // 1 + 3/512 is three quarters of a bf16 step above 1 and rounds up to 0x3F81, while the tie goes
  // down to 0x3F80. -2.5 is representable and stays exact.
  EXPECT_EQ(Raw(run.Read(b)), (std::vector<std::uint16_t>{0x3F80, 0x3F81, 0xC020}));
  EXPECT_EQ(run.Read<float>(back), (std::vector<float>{1.0f, 1.0f + 1.0f / 128.0f, -2.5f}));
  // Adding a number to itself raises the exponent by one and keeps the fraction, so nothing is
  // rounded: 0x3F80 becomes 0x4000, 0x3F81 becomes 0x4001, and -2.5 becomes -5, which is 0xC0A0.
  EXPECT_EQ(Raw(run.Read(sum)), (std::vector<std::uint16_t>{0x4000, 0x4001, 0xC0A0}));
}

TEST(Bf16SimpleOps, MaxPoolIsTheWindowMaximum) {
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {1, 2, 4, 4}, {'N', 'C', 'H', 'W'});
  const ir::Tensor out = T("out", DataType::BrainFloat16, {1, 2, 2, 2});
  const std::vector<bf16> x = RandomBf16(32, 14);
  ir::MaxPool2d pool;
  pool.input = in;
  pool.kernel_h = 3;
  pool.kernel_w = 3;
  pool.strides = {2, 2};
  // One extra row and one extra column in total fit the 2 x 2 output: (4 + 1 - 3) / 2 + 1 = 2
  // along each axis.
  pool.padding = {1, 0, 1, 0};
  pool.output = out;
  Bf16GraphRunner run;
  run.Input(in, x).Node(pool);
  std::vector<bf16> expected(8);
  brain_float::MaxPool2d(expected.data(), x.data(), in.shape, out.shape, 3, 3, pool.strides,
                         pool.padding);
  EXPECT_EQ(Raw(run.Run(out)), Raw(expected));
}

TEST(UpsamplingBf16Impl, RunsTheBf16ResamplingKernel) {
  const ir::Tensor in = T("in", DataType::BrainFloat16, {1, 2, 3, 3});
  const ir::Tensor out = T("out", DataType::BrainFloat16, {1, 2, 5, 6});
  const std::vector<bf16> x = RandomBf16(18, 16);
  Bf16GraphRunner run;
  // Going from 3 x 3 to 5 x 6 scales the rows by a fraction and the columns by two, so a mix-up of
  // the two axes would show in the result.
  run.Input(in, x).Node(ir::UpsamplingFp{in, "bilinear", "half_pixel", out});
  std::vector<bf16> expected(60);
  ExecuteUpsamplingBf16(expected.data(), x.data(), in.shape, out.shape, "bilinear", "half_pixel");
  EXPECT_EQ(Raw(run.Run(out)), Raw(expected));

  // Resampling changes height and width but not the channel count. An output of three channels for
  // an input of two has to be refused by Bind.
  Bf16GraphRunner other_planes;
  other_planes.Input(in, x).Node(ir::UpsamplingFp{in, "bilinear", "half_pixel",
                                                  T("up", DataType::BrainFloat16, {1, 3, 5, 6})});
  EXPECT_THROW(other_planes.Bind(), std::runtime_error);
}

// A nearest-neighbour upsampling of one row or column on the chip-exact road, source words in,
// output words out: the unit blends each output's two table sources (below and above its
// coordinate) with weight zero, or one past one half, in its bf16 adder and multiplier.
struct NearestWordsCase {
  const char* name;
  std::vector<std::int32_t> in_shape, out_shape;
  const char* mode;
  // Raw bf16 bit patterns, since several of the values are NaNs, signed zeros or sub-normals,
  // which float literals and float comparison would not tell apart.
  std::vector<std::uint16_t> source, expected;
};

TEST(UpsamplingBf16Impl, ChipExactNearestBlendsAsTheUnit) {
  // Doubling the width under "asymmetric" puts the outputs at coordinates 0, 0.5, 1 and 1.5. At
  // 0.5 the two sources differ but the weight is still zero, as it becomes one only past one half.
  // The second output is thus lower + (upper - lower) * 0, which returns the lower source unless
  // the difference overflows or is not finite.
  const NearestWordsCase cases[] = {
      // -0 - -0 is +0, and -0 + +0 is +0.
      {"minus_zero",
       {1, 1, 1, 2},
       {1, 1, 1, 4},
       "asymmetric",
       {0x8000, 0x3F80},
       {0x0000, 0x0000, 0x3F80, 0x3F80}},
      // Sub-normals read as zero.
      {"subnormals",
       {1, 1, 1, 2},
       {1, 1, 1, 4},
       "asymmetric",
       {0x0001, 0x8001},
       {0x0000, 0x0000, 0x0000, 0x0000}},
      // inf - inf is a NaN; 1 - inf is -inf, times zero -0, and inf + -0 is inf until the row
      // blend subtracts it from itself.
      {"infinity",
       {1, 1, 1, 2},
       {1, 1, 1, 4},
       "asymmetric",
       {0x7F80, 0x3F80},
       {0xFFC0, 0xFFC0, 0x3F80, 0x3F80}},
      {"minus_infinity",
       {1, 1, 1, 2},
       {1, 1, 1, 4},
       "asymmetric",
       {0x3F80, 0xFF80},
       {0x3F80, 0x3F80, 0xFFC0, 0xFFC0}},
      // 2^127 - -2^127 overflows to +inf, and +inf times zero is a NaN.
      {"difference_overflows",
       {1, 1, 1, 2},
       {1, 1, 1, 4},
       "asymmetric",
       {0xFF00, 0x7F00},
       {0xFF00, 0xFFC0, 0x7F00, 0x7F00}},
      {"difference_overflows_down_a_column",
       {1, 1, 2, 1},
       {1, 1, 4, 1},
       "asymmetric",
       {0xFF00, 0x7F00},
       {0xFF00, 0xFFC0, 0x7F00, 0x7F00}},
      // -2^127 - 2^127 overflows to -inf, which the multiplier takes as finite: -inf * 0 = -0.
      {"difference_overflows_downward",
       {1, 1, 1, 2},
       {1, 1, 1, 4},
       "asymmetric",
       {0x7F00, 0xFF00},
       {0x7F00, 0x7F00, 0xFF00, 0xFF00}},
      // Coordinates 0, 0.2, 0.4, 0.6, 0.8, 1: past one half the upper source is
      // 1 + (2^-10 - 1) * 1, and 2^-10 - 1 rounds to -1.
      {"upper_source_through_the_blend",
       {1, 1, 1, 2},
       {1, 1, 1, 6},
       "align_corners",
       {0x3F80, 0x3A80},
       {0x3F80, 0x3F80, 0x3F80, 0x0000, 0x0000, 0x3A80}},
  };
  // This target selects the chip-exact road; with the default configuration nearest-neighbour
  // upsampling copies its source words.
  const compile::CCfg hw = testing::CCfgWith("target: InterpreterHwBf16\n");
  for (const NearestWordsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ir::Tensor in = T("in", DataType::BrainFloat16, c.in_shape);
    const ir::Tensor out = T("out", DataType::BrainFloat16, c.out_shape);
    std::vector<bf16> words;
    // FromRaw sets the bits directly, so no conversion from float can round or normalise a special
    // value before the unit reads it.
    for (std::uint16_t w : c.source) words.push_back(bf16::FromRaw(w));
    Bf16GraphRunner run(Bf16Arch(), hw);
    run.GraphInput(in, words).Node(ir::UpsamplingFp{in, "nearest_neighbor", c.mode, out});
    // The words are compared as integers, because a NaN is unequal to itself as a number and the
    // expected NaN has a particular pattern, 0xFFC0.
    EXPECT_EQ(Raw(run.Run(out)), c.expected);
  }
}

// For finite values whose difference does not overflow, lower + (upper - lower) * 0 is the lower
// source again, so the blend and the plain copy agree. The random data meets this, and one
// expected vector serves both configurations.
TEST(UpsamplingBf16Impl, NearestCopiesFiniteSourcesOnEitherRoad) {
  const ir::Tensor in = T("in", DataType::BrainFloat16, {1, 3, 5, 4});
  const ir::Tensor out = T("out", DataType::BrainFloat16, {1, 3, 10, 8});
  const std::vector<bf16> x = RandomBf16(60, 17);
  std::vector<bf16> expected(240);
  ExecuteUpsamplingBf16(expected.data(), x.data(), in.shape, out.shape, "nearest_neighbor",
                        "asymmetric");
  for (const char* keys : {"", "target: InterpreterHwBf16\n"}) {
    SCOPED_TRACE(keys);
    Bf16GraphRunner run(Bf16Arch(), testing::CCfgWith(keys));
    run.GraphInput(in, x).Node(ir::UpsamplingFp{in, "nearest_neighbor", "asymmetric", out});
    EXPECT_EQ(Raw(run.Run(out)), Raw(expected));
  }
  // The float-order road keeps the copy, -0 included.
  Bf16GraphRunner copy;
  const ir::Tensor one = T("one", DataType::BrainFloat16, {1, 1, 1, 1});
  // -0 is a value on which the roads part: the copy keeps 0x8000 here, while the chip-exact test
  // above expects 0x0000 for it.
  copy.GraphInput(one, {bf16::FromRaw(0x8000)})
      .Node(ir::UpsamplingFp{one, "nearest_neighbor", "asymmetric",
                             T("two", DataType::BrainFloat16, {1, 1, 2, 2})});
  EXPECT_EQ(Raw(copy.Run(T("two", DataType::BrainFloat16, {1, 1, 2, 2}))),
            (std::vector<std::uint16_t>{0x8000, 0x8000, 0x8000, 0x8000}));
}

// ---- Concatenation and transpose ----

TEST(ConcatenateBf16, AlwaysJoinsExtentOneWhateverTheAxis) {
  // The extents differ along axis 1 alone, 1 and 2 adding up to 3, while the node below asks for
  // axis 3.
  const ir::Tensor a = T("a", DataType::BrainFloat16, {2, 1, 1, 2});
  const ir::Tensor b = T("b", DataType::BrainFloat16, {2, 2, 1, 2});
  const ir::Tensor out = T("out", DataType::BrainFloat16, {2, 3, 1, 2});
  const std::vector<float> av{1, 2, 3, 4};
  const std::vector<float> bv{10, 11, 12, 13, 14, 15, 16, 17};
  Bf16GraphRunner run;
  // The join runs sample by sample. Sample 0 takes two values of a and four of b, which gives 1,
  // 2, 10, 11, 12, 13, and sample 1 takes the next two and four. The small integers are exact in
  // bf16, so the results can be compared as floats.
  run.Input(a, av).Input(b, bv).Node(ir::Concatenate{{a, b}, 3, out});
  const std::vector<bf16> got = run.Run(out);
  EXPECT_EQ(std::vector<float>(got.begin(), got.end()),
            (std::vector<float>{1, 2, 10, 11, 12, 13, 3, 4, 14, 15, 16, 17}));
}

TEST(TransposeImpl, PermutesAndPadsWithTheReshaper) {
  const ir::Tensor in = T("in", DataType::BrainFloat16, {2, 3});
  const ir::Tensor out = T("out", DataType::BrainFloat16, {3, 4});
  // The first input axis has extent 2 and is padded by 1 and 1 to 4, while the second keeps its 3.
  // The order {1, 0} then puts the second axis first, which gives the 3 x 4 output and its 12
  // values.
  const std::vector<ir::TransposeAxisData> dims{{2, 1, 1}, {3, 0, 0}};
  const std::vector<bf16> x = RandomBf16(6, 15);
  Bf16GraphRunner run;
  run.Input(in, x).Node(ir::Transpose{in, dims, {1, 0}, out});
  std::vector<bf16> expected(12);
  reshaper::ReshaperImpl(expected.data(), x.data(), dims, {1, 0}, 2);
  EXPECT_EQ(Raw(run.Run(out)), Raw(expected));

  // The padded result needs 12 values and this output holds 6, so Bind has to refuse it before the
  // reshaper could write past the buffer.
  Bf16GraphRunner small;
  small.Input(in, x).Node(ir::Transpose{in, dims, {1, 0}, T("small", DataType::BrainFloat16, {6})});
  EXPECT_THROW(small.Bind(), std::runtime_error);
}

// ---- A whole run ----

// Float32 caller buffers (NHWC) through a cast to bf16, a convolution, the regular block and a
// cast back, run by the interpreter the factory builds for a second-generation architecture.
TEST(Orvik2Interpreter, RunsABf16NetworkFromCallerBuffers) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 6, 4, 5});
  const ir::Tensor xb = T("xb", DataType::BrainFloat16, {1, 6, 4, 5});
  const ir::Tensor w = TL("w", DataType::BrainFloat16, {3, 6, 3, 3}, {'O', 'I', 'H', 'W'});
  const ir::Tensor acc = T("acc", DataType::Float32, {1, 3, 4, 5});
  const ir::Tensor bias = T("bias", DataType::Float32, {3});
  const ir::Tensor act = T("act", DataType::BrainFloat16, {1, 3, 4, 5});
  const ir::Tensor y = T("y", DataType::Float32, {1, 3, 4, 5});
  const std::vector<bf16> weights = RandomBf16(162, 17);
  const std::vector<float> b = RandomFloats(3, 18);
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = 3;
  conv.input = xb;
  conv.weight = w;
  conv.output = acc;
  // The nodes are listed in execution order, each after the constants it reads. The weights enter
  // as floats made from bf16 numbers, so storing them in the bf16 tensor changes nothing and the
  // test can use the same vector for its own kernel call.
  const ir::InternalGraph graph =
      testing::Graph(ir::Var{x}, ir::Cast{x, xb},
                     ir::FloatVecConstant{std::vector<float>(weights.begin(), weights.end()), w},
                     conv, ir::FloatVecConstant{b, bias},
                     ir::ActRegularBf16{acc, bias, act, 0.0, 0.0, 0.0, ir::ActApproxBf16Type::SiLU},
                     ir::Cast{act, y}, testing::Outputs({y}));
  const std::unique_ptr<Interpreter> interpreter =
      CreateInterpreter(graph, "bf16", compile::ExecutionTarget::InterpreterHwBf16,
                        CompatibilityMode::NONE, Bf16Arch(), testing::DefaultCCfg());
  // The factory returns the base type, and the cast checks which class it built. ASSERT ends the
  // test here on a mismatch, before the interpreter is used.
  ASSERT_NE(dynamic_cast<Orvik2Interpreter*>(interpreter.get()), nullptr);

  const std::vector<float> nchw = RandomFloats(120, 19);
  std::vector<float> nhwc(120);
  // A plane has 4 * 5 = 20 positions. Position i of channel c moves from c * 20 + i to i * 6 + c;
  // for c = 2 and i = 3, from 43 to 20.
  for (int c = 0; c < 6; ++c) {
    for (int i = 0; i < 20; ++i) nhwc[i * 6 + c] = nchw[c * 20 + i];
  }
  std::vector<float> out(60);
  // The buffers are passed in the order input, then output, and both are in NHWC order.
  interpreter->Run({nhwc.data(), out.data()});

  std::vector<bf16> xr(120);
  // From here the network is repeated by hand in NCHW: round the input, convolve from zero, add
  // the bias, add +0, apply the SiLU table. The order has to follow the graph, as every step
  // rounds.
  for (std::size_t i = 0; i < 120; ++i) xr[i] = bf16(nchw[i], true);
  std::vector<float> sums(60, 0.0f);
  brain_float::Conv2d(sums.data(), xr.data(), weights.data(), xb.shape, w.shape, acc.shape,
                      conv.dilations, conv.padding, conv.strides, 1);
  std::vector<bf16> t(60);
  BiasAddBf16(t.data(), sums.data(), b.data(), acc.shape, 3);
  for (bf16& v : t) v = v + bf16(0.0f, true);
  brain_float::SiLuPwLa().ApplyAct(t);
  std::vector<float> expected(60);
  for (int c = 0; c < 3; ++c) {
    // Returns to the caller's NHWC order. The assignment also widens bf16 to float, which stands
    // for the graph's last cast and is exact.
    for (int i = 0; i < 20; ++i) expected[i * 3 + c] = t[c * 20 + i];
  }
  EXPECT_EQ(testing::Bits(out), testing::Bits(expected));
}

// The constants are rounded into their buffers by the first run only: later runs, with other
// inputs and then the first again, give the convolution of each input with the rounded weights,
// as a fresh interpreter does.
TEST(Orvik2Interpreter, LaterRunsReadTheWeightsOfTheFirst) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 8, 3, 4});
  const ir::Tensor xb = T("xb", DataType::BrainFloat16, {1, 8, 3, 4});
  const ir::Tensor w = TL("w", DataType::BrainFloat16, {8, 8, 3, 3}, {'O', 'I', 'H', 'W'});
  const ir::Tensor acc = T("acc", DataType::Float32, {1, 8, 3, 4});
  // These 8 * 8 * 9 = 576 weights are plain floats rather than bf16 numbers, so the rounding into
  // the constant's buffer changes them and a run that missed it would show.
  const std::vector<float> weights = RandomFloats(576, 31);
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = 8;
  conv.input = xb;
  conv.weight = w;
  conv.output = acc;
  const ir::InternalGraph graph = testing::Graph(
      ir::Var{x}, ir::Cast{x, xb}, ir::FloatVecConstant{weights, w}, conv, testing::Outputs({acc}));
  // Each call builds a new interpreter from the same graph, so its first run is the one that
  // rounds the constants.
  const auto make = [&] {
    return CreateInterpreter(graph, "bf16", compile::ExecutionTarget::InterpreterHwBf16,
                             CompatibilityMode::NONE, Bf16Arch(), testing::DefaultCCfg());
  };
  // The first and third entries share a seed and are equal, while the second has another seed and
  // a lower bound of -8. The third run therefore shows whether the second left anything behind in
  // the buffers.
  const std::vector<std::vector<float>> inputs = {RandomFloats(96, 32), RandomFloats(96, 33, -8.0f),
                                                  RandomFloats(96, 32)};
  std::vector<bf16> rounded(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) rounded[i] = bf16(weights[i], true);
  // Created once outside the loop, so its buffers last through all three runs.
  const std::unique_ptr<Interpreter> kept = make();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    // The caller's buffers are NHWC; the kernel reads NCHW.
    const std::vector<float>& nchw = inputs[i];
    std::vector<float> nhwc(96);
    std::vector<bf16> xr(96);
    for (int c = 0; c < 8; ++c) {
      for (int p = 0; p < 12; ++p) {
        nhwc[p * 8 + c] = nchw[c * 12 + p];
        xr[c * 12 + p] = bf16(nchw[c * 12 + p], true);
      }
    }
    // The expected sums start from zero for every input. An interpreter that kept adding to the
    // output of an earlier run would differ from the second run on.
    std::vector<float> sums(96, 0.0f);
    brain_float::Conv2d(sums.data(), xr.data(), rounded.data(), xb.shape, w.shape, acc.shape,
                        conv.dilations, conv.padding, conv.strides, 1);
    std::vector<float> want(96);
    for (int c = 0; c < 8; ++c) {
      for (int p = 0; p < 12; ++p) want[p * 8 + c] = sums[c * 12 + p];
    }
    std::vector<float> got(96), fresh(96);
    kept->Run({nhwc.data(), got.data()});
    // The temporary interpreter lives until the end of this statement, which covers its single
    // run. Comparing it as well separates a fault in later runs from one present in every run.
    make()->Run({nhwc.data(), fresh.data()});
    EXPECT_EQ(testing::Bits(got), testing::Bits(want));
    EXPECT_EQ(testing::Bits(fresh), testing::Bits(want));
  }
}

// ---- Check texts ----

struct DeathCase {
  std::string name;
  std::function<void()> run;
  // A regular expression rather than plain text, so brackets and parentheses of the check text are
  // escaped. Some patterns stop before the compared values.
  std::string message;
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class Bf16CnnDeathTest : public ::testing::TestWithParam<DeathCase> {
 protected:
  // In this style GoogleTest starts the test binary anew for the child process instead of
  // continuing from a bare fork, which avoids trouble with threads that are already running.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(Bf16CnnDeathTest, EndsWithTheCheckText) {
  // The callable is invoked inside the macro, so the whole graph is built and run in the statement
  // that is expected to fail.
  EXPECT_CHECK_FAILURE(GetParam().run(), GetParam().message);
}

// Evaluates `node` after constants for its inputs (bf16 ones and float32 ones).
template <typename N>
std::function<void()> Evaluating(std::vector<ir::Tensor> inputs, N node) {
  // The captures are copies, because the function runs long after the arguments of this call are
  // gone.
  return [inputs, node] {
    Bf16GraphRunner run;
    // Each tensor is entered once, even if the node reads it twice: the addition of b4 to itself
    // lists b4 a single time.
    for (const ir::Tensor& t : inputs) {
      run.Input(t, std::vector<float>(static_cast<std::size_t>(t.shape.size), 1.0f));
    }
    run.Node(node).Evaluate();
  };
}

// The four tensors share one shape of four elements and differ in type and role, so a case can
// break a type rule while the sizes still agree. The 4 is also the number seen in texts such as
// "(4 vs. 3)".
const ir::Tensor kB4 = T("b4", DataType::BrainFloat16, {1, 1, 2, 2});
const ir::Tensor kF4 = T("f4", DataType::Float32, {1, 1, 2, 2});
const ir::Tensor kOutB = T("ob", DataType::BrainFloat16, {1, 1, 2, 2});
const ir::Tensor kOutF = T("of", DataType::Float32, {1, 1, 2, 2});

// Padding keeps its default. With one output channel and a dilation of 1, the cases pass 1 x 1 x 1
// x 1 weights, which map the 1 x 1 x 2 x 2 input to an output of the same shape.
ir::Conv2d ConvOf(const ir::Tensor& in, const ir::Tensor& w, const ir::Tensor& out) {
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = 1;
  conv.input = in;
  conv.weight = w;
  conv.output = out;
  return conv;
}

// A case may break more than one rule, and the text then also fixes the order of the checks:
// BiasDataType passes a bias of four values for one channel, yet the type check has to fail before
// the size check. The size cases keep the types right for the same reason.
INSTANTIATE_TEST_SUITE_P(
    Checks, Bf16CnnDeathTest,
    ::testing::Values(
        DeathCase{"ConstantType",
                  [] {
                    Bf16GraphRunner run;
                    run.Node(ir::FloatVecConstant{{1.0f}, T("c", DataType::Int32, {1})}).Evaluate();
                  },
                  "Check failed: false Unsupported FloatVecConstant type dtype\\(Int32\\)"},
        DeathCase{"CastInt8",
                  [] {
                    Bf16GraphRunner run;
                    const ir::Tensor q = T("q", DataType::Int8, {2});
                    // The int8 values go in as raw bytes, as Input is used with float and bf16
                    // vectors.
                    run.InputBytes(q, {1, 2})
                        .Node(ir::Cast{q, T("c", DataType::BrainFloat16, {2})})
                        .Evaluate();
                  },
                  "Check failed: false Unsupported cast type dtype\\(Int8\\) -> "
                  "dtype\\(BrainFloat16\\)"},
        DeathCase{"CastSize", Evaluating({kF4}, ir::Cast{kF4, T("c", DataType::BrainFloat16, {3})}),
                  "Check failed: n.input.shape.size == n.output.shape.size \\(4 vs. 3\\)"},
        DeathCase{"AddLhsType", Evaluating({kF4, kB4}, ir::AddOp{kF4, kB4, kOutB}),
                  "Check failed: n.lhs.type == ir::DataType::BrainFloat16 "},
        DeathCase{"AddOutputType", Evaluating({kB4}, ir::AddOp{kB4, kB4, kOutF}),
                  "Check failed: n.output.type == ir::DataType::BrainFloat16 "},
        DeathCase{"AddSizes",
                  Evaluating({kB4, T("b3", DataType::BrainFloat16, {3})},
                             ir::AddOp{kB4, T("b3", DataType::BrainFloat16, {3}), kOutB}),
                  "Check failed: n.lhs.shape.size == n.rhs.shape.size \\(4 vs. 3\\)"},
        DeathCase{"BiasChannels",
                  Evaluating({kF4, T("bias", DataType::Float32, {2})},
                             ir::BiasAdd{kF4, T("bias", DataType::Float32, {2}), kOutB}),
                  "Check failed: data_shape.shape\\[1\\] == bias_size \\(1 vs. 2\\)"},
        DeathCase{"BiasColumns",
                  Evaluating({TL("m", DataType::Float32, {1, 2, 3}, {'N', 'H', 'W'}),
                              T("bias", DataType::Float32, {2})},
                             ir::BiasAdd{TL("m", DataType::Float32, {1, 2, 3}, {'N', 'H', 'W'}),
                                         T("bias", DataType::Float32, {2}),
                                         T("o", DataType::BrainFloat16, {1, 2, 3})}),
                  "Check failed: data_shape.DimOf\\('W'\\) == bias_size \\(3 vs. 2\\)"},
        DeathCase{"BiasDataType", Evaluating({kB4, kF4}, ir::BiasAdd{kB4, kF4, kOutB}),
                  "Check failed: n.data.type == ir::DataType::Float32 "},
        DeathCase{"ConvOutputType",
                  Evaluating({kB4, T("w", DataType::BrainFloat16, {1, 1, 1, 1})},
                             ConvOf(kB4, T("w", DataType::BrainFloat16, {1, 1, 1, 1}), kOutB)),
                  "Check failed: n.output.type == ir::DataType::Float32 "},
        DeathCase{"ConvWeightType",
                  Evaluating({kB4, T("w", DataType::Float32, {1, 1, 1, 1})},
                             ConvOf(kB4, T("w", DataType::Float32, {1, 1, 1, 1}), kOutF)),
                  "Check failed: n.weight.type == ir::DataType::BrainFloat16 "},
        DeathCase{"PoolType", Evaluating({kF4}, ir::MaxPool2d{kF4, 1, 1, {1, 1}, {}, kOutB}),
                  "Check failed: n.input.type == ir::DataType::BrainFloat16 "},
        DeathCase{"ConcatInputType", Evaluating({kF4}, ir::Concatenate{{kF4}, 1, kOutB}),
                  "Check failed: input.type == ir::DataType::BrainFloat16 "},
        DeathCase{"ConcatPlane",
                  Evaluating({kB4, T("b6", DataType::BrainFloat16, {1, 1, 2, 3})},
                             ir::Concatenate{{kB4, T("b6", DataType::BrainFloat16, {1, 1, 2, 3})},
                                             1,
                                             T("o", DataType::BrainFloat16, {1, 2, 2, 2})}),
                  "Check failed: input.shape.shape.at\\(3\\) == first_shape.shape.at\\(3\\) "},
        DeathCase{"ConcatDepth", Evaluating({kB4}, ir::Concatenate{{kB4, kB4}, 1, kOutB}),
                  "Check failed: expected_depth == out_shape.shape.at\\(1\\) \\(2 vs. 1\\)"},
        DeathCase{"ActivationType", Evaluating({kF4}, ir::SiLUFp{kF4, kOutB}),
                  "Check failed: n.input.type == ir::DataType::BrainFloat16 "},
        DeathCase{"ActivationSize",
                  Evaluating({kB4}, ir::GELU{kB4, T("o", DataType::BrainFloat16, {5})}),
                  "Check failed: n.input.shape.size == n.output.shape.size \\(4 vs. 5\\)"},
        DeathCase{"RegularInputType",
                  Evaluating({kB4, T("bias", DataType::Float32, {1})},
                             ir::ActRegularBf16{kB4, T("bias", DataType::Float32, {1}), kOutB}),
                  "Check failed: in_dtype == ir::DataType::Float32 "},
        DeathCase{
            "ResidualType",
            Evaluating({kF4, T("bias", DataType::Float32, {1})},
                       ir::ActResidualBf16{kF4, kF4, T("bias", DataType::Float32, {1}), kOutB}),
            "Check failed: n.input1.type == ir::DataType::BrainFloat16 "},
        DeathCase{"AddRhsType", Evaluating({kB4, kF4}, ir::AddOp{kB4, kF4, kOutB}),
                  "Check failed: n.rhs.type == ir::DataType::BrainFloat16 "},
        DeathCase{"BiasBiasType",
                  Evaluating({kF4, T("bias", DataType::BrainFloat16, {1})},
                             ir::BiasAdd{kF4, T("bias", DataType::BrainFloat16, {1}), kOutB}),
                  "Check failed: n.bias.type == ir::DataType::Float32 "},
        DeathCase{"BiasOutputType",
                  Evaluating({kF4, T("bias", DataType::Float32, {1})},
                             ir::BiasAdd{kF4, T("bias", DataType::Float32, {1}), kOutF}),
                  "Check failed: n.output.type == ir::DataType::BrainFloat16 "},
        DeathCase{"BiasSizes",
                  Evaluating({kF4, T("bias", DataType::Float32, {1})},
                             ir::BiasAdd{kF4, T("bias", DataType::Float32, {1}),
                                         T("o", DataType::BrainFloat16, {2})}),
                  "Check failed: n.data.shape.size == n.output.shape.size \\(4 vs. 2\\)"},
        DeathCase{"ConvInputType",
                  Evaluating({kF4, T("w", DataType::BrainFloat16, {1, 1, 1, 1})},
                             ConvOf(kF4, T("w", DataType::BrainFloat16, {1, 1, 1, 1}), kOutF)),
                  "Check failed: n.input.type == ir::DataType::BrainFloat16 "},
        DeathCase{"ConcatOutputType",
                  [] {
                    // The binder picks this class for a bf16 output only: construct it directly.
                    Bf16GraphRunner run;
                    const ir::Tensor in = T("in", DataType::BrainFloat16, {1, 1, 2, 2});
                    // This first graph is valid and is bound only to obtain real buffers and a
                    // graph for the direct construction below.
                    run.Input(in, std::vector<float>(4, 1.0f))
                        .Node(ir::Concatenate{{in}, 1, T("o", DataType::BrainFloat16, {1, 1, 2, 2})});
                    run.Bind();
                    // The ids "in" and "o" are those of the bound graph and only the output's type
                    // differs, so the operation gets past its buffer lookup and reaches the type
                    // check in Evaluate.
                    ir::Concatenate bad{{in}, 1, T("o", DataType::Float32, {1, 1, 2, 2})};
                    BufferMap buffers = run.interpreter().outputs;
                    // The graph, relations, architecture and configuration are named locals so
                    // that they outlive the operation, which is built from them and evaluated in
                    // the last statement.
                    const ir::InternalGraph graph = run.interpreter().graph();
                    const compile::Relations relations(graph);
                    const Arch arch = Bf16Arch();
                    const compile::CCfg ccfg;
                    ConcatenateBf16Impl(bad, relations, buffers, arch, ccfg).Evaluate();
                  },
                  "Check failed: n.output.type == ir::DataType::BrainFloat16 "},
        DeathCase{"RegularBiasType",
                  Evaluating({kF4, T("bias", DataType::BrainFloat16, {1})},
                             ir::ActRegularBf16{kF4, T("bias", DataType::BrainFloat16, {1}),
                                                kOutB}),
                  "Check failed: bias_dtype == ir::DataType::Float32 "},
        DeathCase{"RegularOutputType",
                  Evaluating({kF4, T("bias", DataType::Float32, {1})},
                             ir::ActRegularBf16{kF4, T("bias", DataType::Float32, {1}), kOutF}),
                  "Check failed: out_dtype == ir::DataType::BrainFloat16 "},
        DeathCase{"ResidualInput0Type",
                  Evaluating({kB4, T("bias", DataType::Float32, {1})},
                             ir::ActResidualBf16{kB4, kB4, T("bias", DataType::Float32, {1}),
                                                 kOutB}),
                  "Check failed: n.input0.type == ir::DataType::Float32 "},
        DeathCase{"ActivationOutputType", Evaluating({kB4}, ir::ReLU{kB4, kOutF}),
                  "Check failed: n.output.type == ir::DataType::BrainFloat16 "},
        DeathCase{"TransposeTypes", Evaluating({kF4}, ir::Transpose{kF4, {{4, 0, 0}}, {0}, kOutB}),
                  "Check failed: n.input.type == n.output.type "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nyra::execute::interpreter
