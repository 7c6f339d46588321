// Identity repacking of gapped concatenations at graph outputs, and the padded graph it gives.
#include "virtual/bf16/brain_float_concat_output_repack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "virtual/bf16/brain_float_block_layout_padding.h"

namespace nyra::compile {
namespace {

// The function-local static is parsed on the first call and then shared, so the tests in this file
// run both passes against one Arch object and the returned reference stays valid until program
// exit.
const Arch& Arch64() {
  static const Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  return arch;
}

// The spatial size is fixed at 2x2. Tensors behind an upsampling or a spatial padding are 4x4 and
// are built by hand instead.
ir::Tensor Data(const std::string& id, std::int32_t channels, ir::DataType type) {
  return ir::Tensor{type, ir::Shape({1, channels, 2, 2}, ir::layout::NCHW), id};
}

// Parts of `parts` channels concatenated, then cast to float32 when `cast`, as the output.
ir::InternalModule ConcatOutput(const std::vector<std::int32_t>& parts, bool cast) {
  // The node order is a contract with the tests, which find nodes by index: the parts' Vars take
  // positions 0 to n-1, the concatenation position n, then comes the optional cast, and the
  // OutputNode is last. Callers that extend the graph pop that last node or insert in front of it.
  ir::InternalGraph g;
  ir::Concatenate concat;
  concat.axis = 1;
  std::int32_t total = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const ir::Tensor t = Data("p" + std::to_string(p), parts[p], ir::DataType::BrainFloat16);
    g.operators.emplace_back(ir::Var{t});
    concat.inputs.push_back(t);
    total += parts[p];
  }
  concat.output = Data("cat", total, ir::DataType::BrainFloat16);
  g.operators.emplace_back(concat);
  // Without a cast, the output node reads "cat" itself; with one, it reads "cat_fp32" and the
  // concatenation reaches the output only through the cast.
  ir::Tensor out = concat.output;
  if (cast) {
    out = Data("cat_fp32", total, ir::DataType::Float32);
    g.operators.emplace_back(ir::Cast{concat.output, out});
  }
  g.operators.emplace_back(ir::OutputNode{{out}});
  // The pass is expected to build new ids from this counter, so it has to be set once the nodes
  // are in place. Parts {16, 32} with a cast give 2 + 1 + 1 + 1 = 5 nodes, and the renamed
  // concatenation is then expected as "cat_5_parts".
  g.name_counter = static_cast<std::int32_t>(g.operators.size());
  ir::InternalModule mod;
  mod.functions["main"] = g;
  return mod;
}

struct RepackCase {
  // Becomes the suffix of the generated test name, so it must be unique within its suite and hold
  // only characters GoogleTest accepts there, which excludes spaces and dashes.
  std::string name;
  std::vector<std::int32_t> parts;
  bool cast;
  bool repacked;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const RepackCase& c, std::ostream* os) { *os << c.name; }

class RepackConcatOutputs : public ::testing::TestWithParam<RepackCase> {};

TEST_P(RepackConcatOutputs, RepacksOnlyGappedOutputs) {
  const RepackCase& c = GetParam();
  const ir::InternalModule mod = ConcatOutput(c.parts, c.cast);
  const ir::InternalGraph& before = mod.functions.at("main");
  const ir::InternalModule result = PassRepackConcatOutputsBf16(mod, Arch64());
  const ir::InternalGraph& g = result.functions.at("main");
  // An ungapped concatenation must gain no nodes; the node count is the sole thing compared here.
  if (!c.repacked) {
    EXPECT_EQ(g.operators.size(), before.operators.size());
    return;
  }
  // One Var per part precedes the concatenation, so the number of parts is also its index.
  const std::size_t at = c.parts.size();
  // The four additions are weight, convolution, bias and activation, expected in that order right
  // behind the concatenation. This is an ASSERT because the lookups below index up to at + 4.
  ASSERT_EQ(g.operators.size(), before.operators.size() + 4);
  const auto* concat = g.operators[at].get<ir::Concatenate>();
  const auto* weight = g.operators[at + 1].get<ir::FloatVecConstant>();
  const auto* conv = g.operators[at + 2].get<ir::Conv2d>();
  const auto* bias = g.operators[at + 3].get<ir::FloatVecConstant>();
  const auto* act = g.operators[at + 4].get<ir::ActRegularBf16>();
  // get yields a null pointer when the node holds another type, so this one check confirms the
  // kinds and the order of all five nodes before any is dereferenced.
  ASSERT_TRUE(concat && weight && conv && bias && act);
  // The padding pass has not run here, so this is the plain sum of the parts, 48 for {16, 32}, and
  // the weights are a 48x48 identity without block padding.
  const std::int32_t total = concat->output.shape.shape[1];
  EXPECT_EQ(concat->output.id, "cat_" + std::to_string(before.name_counter) + "_parts");
  EXPECT_EQ(conv->input.id, concat->output.id);
  EXPECT_EQ(conv->weight.shape.shape, (std::vector<std::int32_t>{total, total, 1, 1}));
  EXPECT_EQ(weight->output.type, ir::DataType::BrainFloat16);
  for (std::int32_t o = 0; o < total; ++o) {
    for (std::int32_t i = 0; i < total; ++i) {
      // Weights are stored filter by filter: with a total of 16, values[17] is filter 1, channel 1
      // and must be 1, while values[16] is filter 1, channel 0 and must be 0. ASSERT stops at the
      // first mismatch instead of reporting up to total * total of them.
      ASSERT_EQ(weight->values[static_cast<std::size_t>(o * total + i)], o == i ? 1.0f : 0.0f);
    }
  }
  // A zero bias and no activation function, together with the identity weights, mean that the
  // inserted nodes move channels without changing what they stand for.
  EXPECT_EQ(bias->values, std::vector<float>(static_cast<std::size_t>(total), 0.0f));
  EXPECT_EQ(act->act_type, ir::ActApproxBf16Type::None);
  EXPECT_EQ(act->input.id, conv->output.id);
  // The readers of the concatenation now read the repacked tensor under its old id.
  EXPECT_EQ(act->output.id, "cat");
  EXPECT_EQ(act->output.type, ir::DataType::BrainFloat16);
}

// A gap needs a part that is short of a 32-channel block and has another part behind it. {16, 32}
// leaves 16 unused channels and {8, 8} leaves 24 before the second part. In {32, 16} the short
// part is last, and a single part has nothing after it, so the real channels are already
// consecutive in both.
INSTANTIATE_TEST_SUITE_P(Parts, RepackConcatOutputs,
                         ::testing::Values(RepackCase{"GapThroughCast", {16, 32}, true, true},
                                           RepackCase{"GapDirect", {8, 8}, false, true},
                                           RepackCase{"WholeBlocksThenRest", {32, 16}, true, false},
                                           RepackCase{"OnePart", {16}, true, false}),
                         [](const auto& info) { return info.param.name; });

TEST(RepackConcatOutputs, LeavesConcatenationsOnlyReadInside) {
  // The same gapped parts as in the repacked cases, so the gap alone is shown not to be enough:
  // something must read the concatenation in a way that needs it gapless.
  ir::InternalModule mod = ConcatOutput({16, 32}, false);
  ir::InternalGraph& g = mod.functions.at("main");
  // The output is another tensor: the concatenation is read by nothing outside.
  g.operators.back() = ir::OutputNode{{g.operators[0].get<ir::Var>()->output}};
  EXPECT_EQ(PassRepackConcatOutputsBf16(mod, Arch64()).functions.at("main").operators.size(),
            g.operators.size());
}

// A concatenation of 16 and 32 channels (a gap of 16 after the first part once padded to 32)
// read inside the graph: only a plain convolution takes its padded parts as they are; a max
// pooling, a grouped or depthwise convolution or a cast take channel c at position c, also
// through spatial padding, and must read it gapless.
enum class Reader { kConv, kDepthwise, kGrouped, kMaxPool, kPadThenMaxPool, kPadThenConv, kCast };

struct InnerReaderCase {
  std::string name;
  Reader reader;
  bool repacked;
};

void PrintTo(const InnerReaderCase& c, std::ostream* os) { *os << c.name; }

// Reuses the graph of ConcatOutput, drops its output node and appends the chosen reader, whose
// result has the id "reader" in every variant, followed by a new output node. The name counter
// keeps the value 4 that ConcatOutput gave it.
ir::InternalModule ConcatReadBy(Reader reader) {
  ir::InternalModule mod = ConcatOutput({16, 32}, false);
  ir::InternalGraph& g = mod.functions.at("main");
  g.operators.pop_back();
  // A copy, not a reference, because the nodes appended below may reallocate the operator list.
  // Index 2 follows from the two Vars in front.
  ir::Tensor in = g.operators[2].get<ir::Concatenate>()->output;
  if (reader == Reader::kPadThenMaxPool || reader == Reader::kPadThenConv) {
    ir::Pad pad;
    pad.input = in;
    // One row or column on each side turns 2x2 into 4x4; the 48 channels are untouched.
    pad.padding = {1, 1, 1, 1};
    pad.output = ir::Tensor{in.type, ir::Shape({1, 48, 4, 4}, ir::layout::NCHW), "pad"};
    g.operators.emplace_back(pad);
    in = pad.output;
  }
  const std::int32_t side = in.shape.shape[2];
  ir::Tensor out;
  switch (reader) {
    case Reader::kMaxPool:
    case Reader::kPadThenMaxPool: {
      // The 1x1 kernel with stride 1 keeps type and shape, so the input tensor also serves as the
      // output. It then needs an id of its own, or two nodes would produce the same tensor id.
      ir::MaxPool2d pool{in, 1, 1, {1, 1}, {0, 0, 0, 0}, in};
      pool.output.id = "reader";
      g.operators.emplace_back(pool);
      out = pool.output;
      break;
    }
    case Reader::kCast:
      out = ir::Tensor{ir::DataType::Float32, in.shape, "reader"};
      g.operators.emplace_back(ir::Cast{in, out});
      break;
    case Reader::kConv:
    case Reader::kPadThenConv:
    case Reader::kDepthwise:
    case Reader::kGrouped: {
      // The plain case has one group and 48 filters, weights {48, 48, 1, 1}. Depthwise has 48
      // groups of one channel, weights {48, 1, 1, 1}. Grouped has 4 groups of 12 channels with 2
      // filters each, weights {8, 12, 1, 1}.
      const std::int32_t groups =
          reader == Reader::kDepthwise ? 48 : (reader == Reader::kGrouped ? 4 : 1);
      const std::int32_t filters = reader == Reader::kGrouped ? 8 : 48;
      ir::FloatVecConstant weight;
      weight.output = ir::Tensor{ir::DataType::BrainFloat16,
                                 ir::Shape({filters, 48 / groups, 1, 1}, ir::layout::OIHW), "w"};
      // Sized from the shape, so the number of values follows the group count: 48 * 48 = 2304 for
      // the plain convolution, 8 * 12 = 96 for the grouped one.
      weight.values.assign(static_cast<std::size_t>(weight.output.shape.size), 1.0f);
      g.operators.emplace_back(weight);
      ir::Conv2d conv;
      conv.dilations = {1, 1};
      conv.padding = {0, 0, 0, 0};
      conv.strides = {1, 1};
      conv.groups = groups;
      conv.output_channels = filters;
      conv.input = in;
      conv.weight = weight.output;
      conv.output = ir::Tensor{ir::DataType::Float32,
                               ir::Shape({1, filters, side, side}, ir::layout::NCHW), "reader"};
      g.operators.emplace_back(conv);
      out = conv.output;
      break;
    }
  }
  g.operators.emplace_back(ir::OutputNode{{out}});
  return mod;
}

class RepackConcatReadInside : public ::testing::TestWithParam<InnerReaderCase> {};

TEST_P(RepackConcatReadInside, RepacksForReadersWithoutThePartList) {
  const InnerReaderCase& c = GetParam();
  const ir::InternalModule mod = ConcatReadBy(c.reader);
  const ir::InternalModule repacked = PassRepackConcatOutputsBf16(mod, Arch64());
  const ir::InternalGraph& g = repacked.functions.at("main");
  // ConcatReadBy never adds an ActRegularBf16, so finding one proves that the pass inserted a
  // repacking.
  const bool has_repack = std::any_of(g.operators.begin(), g.operators.end(), [](const auto& n) {
    return n.template is<ir::ActRegularBf16>();
  });
  EXPECT_EQ(has_repack, c.repacked);
  if (!c.repacked) return;
  // The reader keeps its input id, now the repacking activation's output.
  const auto* act = std::find_if(g.operators.begin(), g.operators.end(), [](const auto& n) {
                      return n.template is<ir::ActRegularBf16>();
                    })->template get<ir::ActRegularBf16>();
  EXPECT_EQ(act->output.id, "cat");
  // Padded, the parts (16 and 32 channels, each padded to 32) and the repacked tensor (48
  // channels back to back) both take 64 channels.
  const ir::InternalGraph padded =
      PassBlockLayoutPaddingBf16(PassRepackConcatOutputsBf16(mod, Arch64()), Arch64())
          .functions.at("main");
  const auto* concat =
      std::find_if(padded.operators.begin(), padded.operators.end(), [](const auto& n) {
        return n.template is<ir::Concatenate>();
      })->template get<ir::Concatenate>();
  EXPECT_EQ(concat->output.shape.shape[1], 64);
}

// The two cases with a Pad expect opposite results from the same padding node, which pins the
// decision on the reader behind it and not on the padding itself.
INSTANTIATE_TEST_SUITE_P(
    Readers, RepackConcatReadInside,
    ::testing::Values(InnerReaderCase{"PlainConvolution", Reader::kConv, false},
                      InnerReaderCase{"PlainConvolutionAfterPad", Reader::kPadThenConv, false},
                      InnerReaderCase{"Depthwise", Reader::kDepthwise, true},
                      InnerReaderCase{"Grouped", Reader::kGrouped, true},
                      InnerReaderCase{"MaxPool", Reader::kMaxPool, true},
                      InnerReaderCase{"MaxPoolAfterPad", Reader::kPadThenMaxPool, true},
                      InnerReaderCase{"Cast", Reader::kCast, true}),
    [](const auto& info) { return info.param.name; });

// A gapped concatenation read by a max pooling and by a plain convolution: the pooling reads
// the repacked tensor under the concatenation's id, the convolution keeps reading the parts, each
// reduced on its own as before, so that it computes what the interpreter computes.
TEST(RepackConcatReadInside, PlainConvolutionKeepsReadingTheParts) {
  ir::InternalModule mod = ConcatReadBy(Reader::kConv);
  ir::InternalGraph& g = mod.functions.at("main");
  // Copied because the insert below can move the nodes this tensor lives in.
  const ir::Tensor cat = g.operators[2].get<ir::Concatenate>()->output;
  ir::MaxPool2d pool{cat, 1, 1, {1, 1}, {0, 0, 0, 0}, cat};
  pool.output.id = "pool";
  // Inserting before the last node keeps the OutputNode at the back, which the next statement
  // relies on when it adds the pooling as a second output.
  g.operators.insert(g.operators.end() - 1, ir::InternalNodeVariant(pool));
  g.operators.back().get<ir::OutputNode>()->outputs.push_back(pool.output);
  const ir::InternalModule repacked = PassRepackConcatOutputsBf16(mod, Arch64());
  const ir::InternalGraph& r = repacked.functions.at("main");
  // Looks a node up by the id of its tensor and gives the end iterator when there is none. Indices
  // would be fragile here, since the pass shifts every node behind the concatenation.
  const auto find = [&r](const std::string& id) {
    return std::find_if(r.operators.begin(), r.operators.end(),
                        [&id](const auto& n) { return n.Visit(GetTensor{}).id == id; });
  };
  ASSERT_NE(find("cat"), r.operators.end());
  EXPECT_TRUE(find("cat")->template is<ir::ActRegularBf16>());
  // Built from the input graph's counter, which is 4, so the expected id is "cat_4_parts".
  const std::string parts = "cat_" + std::to_string(g.name_counter) + "_parts";
  ASSERT_NE(find(parts), r.operators.end());
  EXPECT_EQ(find("reader")->template get<ir::Conv2d>()->input.id, parts);
  EXPECT_EQ(find("pool")->template get<ir::MaxPool2d>()->input.id, "cat");
}

// After padding, the repacked output holds its 48 channels back to back in whole blocks: the
// convolution's weights take the parts from their padded places (16 real, 16 gap, 32 real).
TEST(RepackConcatOutputs, PaddedWeightsMapThePartsToConsecutiveChannels) {
  const ir::InternalModule repacked =
      PassRepackConcatOutputsBf16(ConcatOutput({16, 32}, true), Arch64());
  const ir::InternalModule padded = PassBlockLayoutPaddingBf16(repacked, Arch64());
  const ir::InternalGraph& g = padded.functions.at("main");
  // Positions in the padded graph: the parts at 0 and 1, the concatenation at 2, then weight 3,
  // convolution 4, bias 5 and activation 6. Padding is expected to resize these nodes without
  // moving them.
  const auto* weight = g.operators[3].get<ir::FloatVecConstant>();
  const auto* conv = g.operators[4].get<ir::Conv2d>();
  const auto* act = g.operators[6].get<ir::ActRegularBf16>();
  ASSERT_TRUE(weight && conv && act);
  EXPECT_EQ(conv->input.shape.shape[1], 64);
  EXPECT_EQ(act->output.shape.shape[1], 64);
  // Both sides grow from 48 to 64: the inputs because each part fills a 32-channel block, the
  // filters because 48 is rounded up to whole blocks.
  ASSERT_EQ(weight->output.shape.shape, (std::vector<std::int32_t>{64, 64, 1, 1}));
  for (std::int32_t o = 0; o < 64; ++o) {
    for (std::int32_t i = 0; i < 64; ++i) {
      // Part a lies in channels 0..15, part b in 32..63; filters 48..63 are padding.
      const std::int32_t source = o < 16 ? o : (o < 48 ? o + 16 : -1);
      // Filter 20 is channel 4 of part b and must read channel 36, so values[20 * 64 + 36] is 1.
      // For filters 48 to 63 the source is -1, which no channel equals, so their whole rows must
      // be zero.
      ASSERT_EQ(weight->values[static_cast<std::size_t>(o * 64 + i)], i == source ? 1.0f : 0.0f)
          << "filter " << o << ", channel " << i;
    }
  }
}

// What reads the concatenation of parts 7 and 3 (a gap of 25 channels after the first part),
// possibly behind an upsampling or a max-pool, which keep its channel positions.
enum class ChainReader {
  kDepthwise,
  kUpsampledDepthwise,
  kPooledDepthwise,
  kPlainConv,
  // The one variant without a convolution: the output node reads the upsampled tensor directly.
  kUpsampledOutput
};

struct ReaderCase {
  std::string name;
  ChainReader reader;
  bool repacked;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

ir::InternalModule ConcatRead(ChainReader reader) {
  ir::InternalGraph g;
  ir::Concatenate concat;
  concat.axis = 1;
  // The Vars land at positions 0 and 1 and the concatenation at 2, which the test indexes
  // directly.
  for (const auto& [id, channels] : {std::pair{"a", 7}, std::pair{"b", 3}}) {
    const ir::Tensor t = Data(id, channels, ir::DataType::BrainFloat16);
    g.operators.emplace_back(ir::Var{t});
    concat.inputs.push_back(t);
  }
  concat.output = Data("cat", 10, ir::DataType::BrainFloat16);
  g.operators.emplace_back(concat);
  // Tracks the tensor at the end of the chain. Each carrier reads it and replaces it with its own
  // output, so the convolution or output node below attaches to the right place without knowing
  // which carrier was added.
  ir::Tensor read = concat.output;
  if (reader == ChainReader::kUpsampledDepthwise || reader == ChainReader::kUpsampledOutput) {
    const ir::Tensor up{ir::DataType::BrainFloat16, ir::Shape({1, 10, 4, 4}, ir::layout::NCHW),
                        "up"};
    g.operators.emplace_back(ir::UpsamplingFp{read, "nearest", "asymmetric", up});
    read = up;
  }
  if (reader == ChainReader::kPooledDepthwise) {
    ir::MaxPool2d pool;
    pool.input = read;
    pool.kernel_h = 1;
    pool.kernel_w = 1;
    pool.strides = {1, 1};
    pool.padding = {0, 0, 0, 0};
    pool.output = Data("pool", 10, ir::DataType::BrainFloat16);
    g.operators.emplace_back(pool);
    read = pool.output;
  }
  if (reader == ChainReader::kUpsampledOutput) {
    g.operators.emplace_back(ir::OutputNode{{read}});
  } else {
    const bool depthwise = reader != ChainReader::kPlainConv;
    ir::FloatVecConstant weight;
    // Depthwise weights are {10, 1, 1, 1} with 10 values, plain ones {10, 10, 1, 1} with 100; the
    // assign below has to match this shape.
    weight.output = ir::Tensor{ir::DataType::BrainFloat16,
                               ir::Shape({10, depthwise ? 1 : 10, 1, 1}, ir::layout::OIHW), "w"};
    weight.values.assign(depthwise ? 10 : 100, 0.5f);
    g.operators.emplace_back(weight);
    ir::Conv2d conv;
    conv.dilations = {1, 1};
    conv.padding = {0, 0, 0, 0};
    conv.strides = {1, 1};
    conv.groups = depthwise ? 10 : 1;
    conv.output_channels = 10;
    conv.input = read;
    conv.weight = weight.output;
    // The input shape can be reused because there are as many filters as channels, and a 1x1
    // kernel with stride 1 and no padding keeps the spatial size.
    conv.output = ir::Tensor{ir::DataType::Float32, read.shape, "conv"};
    g.operators.emplace_back(conv);
    g.operators.emplace_back(ir::OutputNode{{conv.output}});
  }
  g.name_counter = static_cast<std::int32_t>(g.operators.size());
  ir::InternalModule mod;
  mod.functions["main"] = g;
  return mod;
}

class RepackConcatReaders : public ::testing::TestWithParam<ReaderCase> {};

// A depthwise convolution takes channel c from the gapless position c, so a gapped
// concatenation it reads is repacked first; a plain convolution's padded weights skip the gaps.
TEST_P(RepackConcatReaders, RepacksWhatReadersNeedGapless) {
  const ReaderCase& c = GetParam();
  const ir::InternalModule mod = ConcatRead(c.reader);
  const ir::InternalModule result = PassRepackConcatOutputsBf16(mod, Arch64());
  const ir::InternalGraph& g = result.functions.at("main");
  const std::size_t before = mod.functions.at("main").operators.size();
  if (!c.repacked) {
    EXPECT_EQ(g.operators.size(), before);
    return;
  }
  // Exactly one repacking. The concatenation stays at 2 and the activation lands at 6, ahead of
  // any upsampling or pooling, so the carrier already reads gapless channels.
  ASSERT_EQ(g.operators.size(), before + 4);
  const auto* concat = g.operators[2].get<ir::Concatenate>();
  const auto* act = g.operators[6].get<ir::ActRegularBf16>();
  ASSERT_TRUE(concat && act);
  // The activation takes over the id "cat", so the concatenation must have given it up; the nodes
  // behind then need no rewiring.
  EXPECT_NE(concat->output.id, "cat");
  EXPECT_EQ(act->output.id, "cat");
  // After padding, the depthwise input (or the output) has one block, the real channels first.
  const ir::InternalModule padded_mod =
      PassBlockLayoutPaddingBf16(PassRepackConcatOutputsBf16(mod, Arch64()), Arch64());
  const ir::InternalGraph& padded = padded_mod.functions.at("main");
  const auto* padded_act = padded.operators[6].get<ir::ActRegularBf16>();
  ASSERT_TRUE(padded_act);
  // The 10 real channels fit one block after repacking, whereas the two parts padded separately
  // would take 64 channels.
  EXPECT_EQ(padded_act->output.shape.shape[1], 32);
  // This variant has no convolution, so the node before the output is the upsampling and the
  // checks below do not apply.
  if (c.reader == ChainReader::kUpsampledOutput) return;
  const auto* conv = padded.operators.at(padded.operators.size() - 2).get<ir::Conv2d>();
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->input.shape.shape[1], 32);
  EXPECT_EQ(conv->output.shape.shape[1], 32);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, RepackConcatReaders,
    ::testing::Values(ReaderCase{"Depthwise", ChainReader::kDepthwise, true},
                      ReaderCase{"UpsampledDepthwise", ChainReader::kUpsampledDepthwise, true},
                      ReaderCase{"PooledDepthwise", ChainReader::kPooledDepthwise, true},
                      ReaderCase{"PlainConv", ChainReader::kPlainConv, false},
                      ReaderCase{"UpsampledOutput", ChainReader::kUpsampledOutput, true}),
    [](const auto& info) { return info.param.name; });

// An output concatenation of a whole block and an upsampling or spatial padding of an inner
// concatenation of `inner` parts: the carrier keeps the inner parts, so the outer one holds a gap
// when an inner part is short of a block, and is repacked then, the inner one being read by the
// outer one only.
struct CarriedCase {
  std::string name;
  // Selects the carrier: a spatial Pad when true, a nearest upsampling when false.
  bool pad;
  std::vector<std::int32_t> inner;
  bool repacked;
};

void PrintTo(const CarriedCase& c, std::ostream* os) { *os << c.name; }

class RepackConcatOfCarriedParts : public ::testing::TestWithParam<CarriedCase> {};

TEST_P(RepackConcatOfCarriedParts, SeesTheInnerPartsThroughTheCarrier) {
  const CarriedCase& c = GetParam();
  ir::InternalModule mod = ConcatOutput(c.inner, false);
  ir::InternalGraph& g = mod.functions.at("main");
  g.operators.pop_back();
  // With the output node popped, the inner concatenation is the last node. Its tensor is copied
  // because the graph keeps growing below.
  const ir::Tensor inner = g.operators.back().get<ir::Concatenate>()->output;
  const std::int32_t channels = inner.shape.shape[1];
  // One shape serves both carriers, since padding 2x2 by one on each side and doubling it both
  // give 4x4.
  const ir::Tensor carried{ir::DataType::BrainFloat16,
                           ir::Shape({1, channels, 4, 4}, ir::layout::NCHW), "carried"};
  if (c.pad) {
    ir::Pad pad;
    pad.input = inner;
    pad.padding = {1, 1, 1, 1};
    pad.output = carried;
    g.operators.emplace_back(pad);
  } else {
    g.operators.emplace_back(ir::UpsamplingFp{inner, "nearest", "asymmetric", carried});
  }
  const ir::Tensor block{ir::DataType::BrainFloat16, ir::Shape({1, 32, 4, 4}, ir::layout::NCHW),
                         "block"};
  g.operators.emplace_back(ir::Var{block});
  ir::Concatenate outer;
  outer.axis = 1;
  // The whole block comes first and fills its 32 channels, so it causes no gap itself and the
  // result depends on the inner parts alone. With {1, 1}, the inner parts start at channels 32 and
  // 64 once padded, leaving 31 unused channels between them.
  outer.inputs = {block, carried};
  outer.output = ir::Tensor{ir::DataType::BrainFloat16,
                            ir::Shape({1, 32 + channels, 4, 4}, ir::layout::NCHW), "outer"};
  g.operators.emplace_back(outer);
  const ir::Tensor out{ir::DataType::Float32, outer.output.shape, "outer_fp32"};
  g.operators.emplace_back(ir::Cast{outer.output, out});
  g.operators.emplace_back(ir::OutputNode{{out}});
  // Renewed because ConcatOutput had counted only the smaller graph.
  g.name_counter = static_cast<std::int32_t>(g.operators.size());

  const ir::InternalModule result = PassRepackConcatOutputsBf16(mod, Arch64());
  const ir::InternalGraph& r = result.functions.at("main");
  const auto act = std::find_if(r.operators.begin(), r.operators.end(), [](const auto& node) {
    return node.template is<ir::ActRegularBf16>();
  });
  if (!c.repacked) {
    EXPECT_EQ(r.operators.size(), g.operators.size());
    EXPECT_EQ(act, r.operators.end());
    return;
  }
  // Four extra nodes are one repacking; had the inner concatenation been repacked as well, there
  // would be eight.
  ASSERT_EQ(r.operators.size(), g.operators.size() + 4);
  ASSERT_NE(act, r.operators.end());
  // The outer concatenation is the one repacked; the inner one keeps its id.
  EXPECT_EQ(act->get<ir::ActRegularBf16>()->output.id, "outer");
  // The node type matters as much as the id: after a repacking, "cat" would belong to an
  // activation, so a Concatenate that still has this id shows the inner one was left alone.
  EXPECT_TRUE(std::any_of(r.operators.begin(), r.operators.end(), [](const auto& node) {
    const auto* concat = node.template get<ir::Concatenate>();
    return concat != nullptr && concat->output.id == "cat";
  }));
}

// {32, 32} fills its blocks, and {32, 5} is short only in its last part, which is also the last of
// the outer concatenation, so neither leaves a gap between real channels.
INSTANTIATE_TEST_SUITE_P(
    Carriers, RepackConcatOfCarriedParts,
    ::testing::Values(CarriedCase{"UpsampledOneChannelParts", false, {1, 1}, true},
                      CarriedCase{"PaddedOneChannelParts", true, {1, 1}, true},
                      CarriedCase{"UpsampledWholeBlocks", false, {32, 32}, false},
                      CarriedCase{"UpsampledWholeBlockThenRest", false, {32, 5}, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nyra::compile
