// The integer convolutions: the documented cases, the road choice, the bind-time refusal of
// shapes that do not fit together, the transposed convolution's checks, and on a fixed-seed table
// of random convolutions the oneDNN road, the reference loop and the operator against an exact
// convolution written here.
#include "interpreter/quantized_conv_ops.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "interpreter/dnnl_ops.h"
#include "interpreter/interpreter.h"
#include "interpreter/quantized_ops.h"
#include "qtz_op_rig.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::OpRig;

// ---- Convolutions and an exact model ----

struct ConvCase {
  // The defaults describe one 3x3 filter over one 3x3 single-channel image without padding, which
  // gives a single output: (3 + 0 - 3) / 1 + 1 = 1. Tests override only what they need. The name
  // appears in failure messages alone.
  std::string name;
  DataType type = DataType::Int8;
  // Both c and oc count channels over all groups, so each must be a multiple of groups; the
  // per-group counts are found by plain integer division.
  int n = 1, c = 1, h = 3, w = 3;
  int oc = 1, kh = 3, kw = 3;
  int groups = 1;
  ir::Strides strides{1, 1};
  ir::Padding padding{0, 0, 0, 0};
  ir::Dilations dilations{1, 1};
  int izp = 0;
  int wzp = 0;
};

// The pad argument is the sum of both sides. The filter spans (k - 1) * dilation + 1 elements, so
// in = 5, pad = 0, k = 2, dilation = 2, stride = 2 spans 3 and gives (5 - 3) / 2 + 1 = 2. The
// padded input must be at least as long as the span: division truncates towards zero, so a
// numerator of -1 at stride 2 would still report one output.
int OutExtent(int in, int pad, int k, int dilation, int stride) {
  return (in + pad - ((k - 1) * dilation + 1)) / stride + 1;
}

struct Conv {
  ConvCase setup;
  std::vector<std::int64_t> input;
  std::vector<std::int64_t> weight;
  ir::QuantizedConv2d node;
};

// The node of `s` with its tensors declared in `rig`.
ir::QuantizedConv2d MakeNode(OpRig& rig, const ConvCase& s, const std::vector<std::int64_t>& input,
                             const std::vector<std::int64_t>& weight) {
  // The output shape comes from the same formula as in ExactConv, so the declared tensor and the
  // expected values have equal element counts.
  const int oh = OutExtent(s.h, s.padding.t + s.padding.b, s.kh, s.dilations.h, s.strides.h);
  const int ow = OutExtent(s.w, s.padding.l + s.padding.r, s.kw, s.dilations.w, s.strides.w);
  ir::QuantizedConv2d node;
  node.dilations = s.dilations;
  node.padding = s.padding;
  node.strides = s.strides;
  node.groups = s.groups;
  node.output_channels = s.oc;
  node.input = rig.Data("in", s.type, {s.n, s.c, s.h, s.w}, input);
  node.weight = rig.Data("w", DataType::Int8, {s.oc, s.c / s.groups, s.kh, s.kw}, weight);
  // The scales are arbitrary here. The results compared are raw 32-bit accumulators, and ExactConv
  // uses only the zero points, never a scale.
  node.input_scale = rig.Float("in_scale", 0.5f);
  node.input_zero_point = rig.Int32("in_zp", s.izp);
  node.weight_scale = rig.Float("w_scale", 0.25f);
  node.weight_zero_point = rig.Int32("w_zp", s.wzp);
  node.output = rig.Zeros("out", DataType::Int32, {s.n, s.oc, oh, ow});
  return node;
}

// sum of (w - wzp) * (x - izp) over the taps inside the input, exact, then wrapped to 32 bits.
std::vector<std::int64_t> ExactConv(const ConvCase& s, const std::vector<std::int64_t>& x,
                                    const std::vector<std::int64_t>& w) {
  const int oh_count = OutExtent(s.h, s.padding.t + s.padding.b, s.kh, s.dilations.h, s.strides.h);
  const int ow_count = OutExtent(s.w, s.padding.l + s.padding.r, s.kw, s.dilations.w, s.strides.w);
  const int in_per_group = s.c / s.groups;
  const int out_per_group = s.oc / s.groups;
  std::vector<std::int64_t> out;
  for (int n = 0; n < s.n; ++n) {
    for (int o = 0; o < s.oc; ++o) {
      // Filters are numbered across all groups, and consecutive runs of out_per_group belong to
      // one group. With oc = 4 and groups = 2, filters 0 and 1 read group 0, filters 2 and 3 read
      // group 1.
      const int g = o / out_per_group;
      for (int oh = 0; oh < oh_count; ++oh) {
        for (int ow = 0; ow < ow_count; ++ow) {
          std::int64_t acc = 0;
          for (int i = 0; i < in_per_group; ++i) {
            for (int kh = 0; kh < s.kh; ++kh) {
              for (int kw = 0; kw < s.kw; ++kw) {
                // The position is in unpadded input coordinates, so the top and left borders come
                // out negative. With padding 1 and stride 1, output row 0 and filter row 0 give
                // -1.
                const int ih = oh * s.strides.h - s.padding.t + kh * s.dilations.h;
                const int iw = ow * s.strides.w - s.padding.l + kw * s.dilations.w;
                // Skipping a tap equals padding with the input zero point: such a tap would add (w
                // - wzp) * (izp - izp) = 0, whatever the weight zero point.
                if (ih < 0 || ih >= s.h || iw < 0 || iw >= s.w) continue;
                const int c = g * in_per_group + i;
                const std::int64_t xv =
                    x[static_cast<std::size_t>(((n * s.c + c) * s.h + ih) * s.w + iw)];
                // The weight tensor stores only in_per_group channels for each filter, so it is
                // indexed by i, while the input above needs the absolute channel c.
                const std::int64_t wv =
                    w[static_cast<std::size_t>(((o * in_per_group + i) * s.kh + kh) * s.kw + kw)];
                acc += (wv - s.wzp) * (xv - s.izp);
              }
            }
          }
          // The unsigned cast reduces the sum modulo 2^32 and the signed cast reinterprets it, so
          // a sum of 2^31 becomes -2^31. The value is then widened again to compare with the other
          // int64 vectors.
          out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(acc)));
        }
      }
    }
  }
  return out;
}

std::vector<std::int64_t> Filled(std::size_t count, std::int64_t value) {
  return std::vector<std::int64_t>(count, value);
}

// Runs the operator on `s` and returns its accumulators.
std::vector<std::int64_t> RunOperator(const ConvCase& s, const std::vector<std::int64_t>& input,
                                      const std::vector<std::int64_t>& weight) {
  // A fresh rig for each call keeps tensors of one case away from the next, and it stays alive
  // until the output has been read.
  OpRig rig;
  const ir::QuantizedConv2d node = MakeNode(rig, s, input, weight);
  rig.Bind<QuantizedConv2dImpl>(node)->Evaluate();
  return rig.Values(node.output);
}

// The cast on the first factor makes the whole product run in size_t instead of int.
std::size_t InputCount(const ConvCase& s) {
  return static_cast<std::size_t>(s.n) * s.c * s.h * s.w;
}
// The division is in parentheses because the weight holds whole channels per group; the count must
// match the shape MakeNode declares.
std::size_t WeightCount(const ConvCase& s) {
  return static_cast<std::size_t>(s.oc) * (s.c / s.groups) * s.kh * s.kw;
}

// ---- The documented cases ----

ConvCase OnesCase(int izp) {
  // One element of padding on each side of a 3x3 input keeps the 3x3 filter's output at 3x3: (3 +
  // 2 - 3) / 1 + 1 = 3. The nine outputs then cover corners, edges and the centre.
  ConvCase s;
  s.name = "ones";
  s.padding = {1, 1, 1, 1};
  s.izp = izp;
  return s;
}

// Inside the input every tap is 1 * (1 - 1) = 0, and the border holds the zero point, so it adds
// nothing either.
TEST(QuantizedConv2dImpl, PaddingWithTheZeroPointCancelsEveryTap) {
  const ConvCase s = OnesCase(1);
  EXPECT_EQ(RunOperator(s, Filled(9, 1), Filled(9, 1)), Filled(9, 0));
}

// A corner window overlaps 2 x 2 = 4 input elements, an edge window 2 x 3 = 6 and the centre
// window all 9. Each overlapping tap adds 1 * 1.
TEST(QuantizedConv2dImpl, ZeroPointZeroCountsTheTapsInsideTheInput) {
  const ConvCase s = OnesCase(0);
  const std::vector<std::int64_t> expected{4, 6, 4, 6, 9, 6, 4, 6, 4};
  EXPECT_EQ(RunOperator(s, Filled(9, 1), Filled(9, 1)), expected);
}

TEST(QuantizedConv2dImpl, WeightZeroPointIsApplied) {
  // sum of (w - 1) * (x - izp) over the taps inside the input.
  ConvCase s = OnesCase(1);
  // With 1 subtracted, the weights used below act as 2 at the top left, 1 in the middle, -1 at the
  // bottom right and 0 elsewhere. One value is also checked by hand, so that the model itself is
  // tested and not just its agreement with the operator.
  s.wzp = 1;
  const std::vector<std::int64_t> input{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<std::int64_t> weight{3, 1, 1, 1, 2, 1, 1, 1, 0};
  const std::vector<std::int64_t> expected = ExactConv(s, input, weight);
  // Centre: 2 * (1 - 1) + 1 * (5 - 1) - 1 * (9 - 1).
  EXPECT_EQ(expected[4], -4);
  EXPECT_EQ(RunOperator(s, input, weight), expected);
}

TEST(QuantizedConv2dImpl, Uint8BorderHoldsTheZeroPoint) {
  // The padded border holds 128, so it adds nothing; inside, every tap adds 200 - 128.
  ConvCase s = OnesCase(128);
  // The input 200 must be read as unsigned; as a signed byte it would be -56. Each tap adds 72, so
  // 4, 6 and 9 taps give 288, 432 and 648.
  s.type = DataType::UInt8;
  const std::vector<std::int64_t> expected{288, 432, 288, 432, 648, 432, 288, 432, 288};
  EXPECT_EQ(RunOperator(s, Filled(9, 200), Filled(9, 1)), expected);
}

TEST(QuantizedConv2dImpl, Uint8PaddedCopyHoldsTheZeroPointBytes) {
  // A 1x1 filter of weight 1 at stride 1 over a padded input reads the padded copy itself.
  ConvCase s;
  s.type = DataType::UInt8;
  s.h = s.w = 1;
  s.kh = s.kw = 1;
  s.padding = {1, 1, 1, 1};
  s.izp = 128;
  OpRig rig;
  const ir::QuantizedConv2d node = MakeNode(rig, s, {130}, {1});
  // The output is 3x3, since (1 + 2 - 1) / 1 + 1 = 3. Starting from -1 shows any element that is
  // not written, because the border results should be 0. The centre is 130 - 128 = 2.
  std::vector<std::int32_t> out(9, -1);
  quantized_ops::QuantizedConv2d(
      out.data(), static_cast<const std::uint8_t*>(rig.Pointer(node.input)),
      static_cast<const std::int8_t*>(rig.Pointer(node.weight)), node.input.shape,
      node.weight.shape, node.output.shape, node.dilations, node.padding, node.strides, 1, 128, 0);
  EXPECT_EQ(out, (std::vector<std::int32_t>{0, 0, 0, 0, 2, 0, 0, 0, 0}));
  // The buffer already holds the right answer from the reference loop, so it is refilled;
  // otherwise a oneDNN call that wrote nothing would pass.
  std::fill(out.begin(), out.end(), -1);
  QuantizedConv2dOnednn(node, out.data(), static_cast<const std::uint8_t*>(rig.Pointer(node.input)),
                        static_cast<const std::int8_t*>(rig.Pointer(node.weight)), 128,
                        dnnl_ops::ConvOptions{});
  EXPECT_EQ(out, (std::vector<std::int32_t>{0, 0, 0, 0, 2, 0, 0, 0, 0}));
}

TEST(OnednnConvRoadApplies, ByWeightZeroPointAndGrouping) {
  struct Case {
    const char* name;
    int groups, oc, weight_in, wzp;
    bool onednn;
  };
  // The road takes one group, or true depthwise convolutions where each group has one input
  // channel and one filter, and in both cases only a weight zero point of 0. The last row has one
  // input channel per group but 4 / 2 = 2 filters, so it is not depthwise.
  const Case cases[] = {
      {"plain", 1, 4, 4, 0, true},
      {"plain wzp 1", 1, 4, 4, 1, false},
      {"plain wzp -1", 1, 4, 4, -1, false},
      {"grouped", 2, 4, 2, 0, false},
      {"depthwise", 4, 4, 1, 0, true},
      {"depthwise wzp 1", 4, 4, 1, 1, false},
      {"depthwise wzp -1", 4, 4, 1, -1, false},
      {"groups below output channels", 2, 4, 1, 0, false},
  };
  for (const Case& c : cases) {
    ir::QuantizedConv2d node;
    node.groups = c.groups;
    node.output_channels = c.oc;
    node.weight = testing::T("w", DataType::Int8, {c.oc, c.weight_in, 3, 3});
    EXPECT_EQ(OnednnConvRoadApplies(node, c.wzp), c.onednn) << c.name;
  }
  // One group and a zero weight zero point would qualify, so the negative padding side alone must
  // turn this node away.
  ir::QuantizedConv2d negative_padding;
  negative_padding.groups = 1;
  negative_padding.padding = {0, -1, 0, 0};
  EXPECT_FALSE(OnednnConvRoadApplies(negative_padding, 0));
}

// AVX512-VNNI (leaf 7, ECX bit 11) or AVX-VNNI (leaf 7 subleaf 1, EAX bit 4), read from cpuid:
// not every compiler's __builtin_cpu_supports knows the name of the second.
bool ProcessorHasVnniForInt8Sums() {
  // The second query overwrites the registers, so the AVX512 bit is saved first. A return of 0
  // means the leaf is not available: at the first query there is nothing to report, at the second
  // the saved bit still decides.
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool avx512_vnni = (c & (1U << 11)) != 0;
  if (__get_cpuid_count(7, 1, &a, &b, &c, &d) == 0) return avx512_vnni;
  return avx512_vnni || (a & (1U << 4)) != 0;
}

// oneDNN's VNNI kernels pass their partial sums through float32: the road is taken only while
// the largest input (shifted by 128 for an int8 source, plus the zero point's bias) times the
// largest filter sum stays within 2^24.
TEST(OnednnSumsStayExact, UpToTwoToTheTwentyFourth) {
  struct Case {
    const char* name;
    std::int64_t input, filter_sum;
    int izp;
    bool int8_source, exact;
  };
  // float32 holds every integer up to 2^24 = 16777216 but not 2^24 + 1. For uint8, 256 * 65536 is
  // exactly the limit. An int8 input of 128 becomes 128 + 128 = 256 and just fits, while 129
  // becomes 257 and does not. A zero point of -129 counts as 129, so 128 + 129 = 257 is also too
  // large.
  const Case cases[] = {
      {"uint8 at the limit", 256, 65536, 0, false, true},
      {"uint8 one past", 256, 65537, 0, false, false},
      {"int8 shifted at the limit", 128, 65536, 0, true, true},
      {"int8 shifted one past", 129, 65536, 0, true, false},
      {"zero point adds its bias", 128, 65536, 1, false, true},
      {"negative zero point counts by magnitude", 128, 65536, -129, false, false},
      {"ResNet-18 3x3x512 at full range", 127, 4608 * 127, 0, true, false},
      {"no weights", 255, 0, 255, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnednnSumsStayExact(c.input, c.filter_sum, c.izp, c.int8_source), c.exact) << c.name;
  }
}

// oneDNN's 8-bit kernels add exact sums with VNNI instructions only. Without them, and when the
// test command limits oneDNN to AVX2, the convolutions take the reference loop.
TEST(OnednnInt8ConvIsExact, HoldsOnlyWithVnniInstructions) {
  const bool vnni = ProcessorHasVnniForInt8Sums();
  // getenv returns null when the variable is unset, so the pointer is tested before a string is
  // built from it. With VNNI present and the variable set to something other than AVX2, this test
  // expects nothing, as the answer then depends on that setting.
  const char* max = std::getenv("ONEDNN_MAX_CPU_ISA");
  if (!vnni) {
    EXPECT_FALSE(OnednnInt8ConvIsExact()) << "a processor without VNNI";
  }
  if (max != nullptr && std::string(max) == "AVX2") {
    EXPECT_FALSE(OnednnInt8ConvIsExact()) << "oneDNN limited to AVX2";
  }
  if (vnni && max == nullptr) {
    EXPECT_TRUE(OnednnInt8ConvIsExact()) << "a processor with VNNI";
  }
}

TEST(QuantizedConv2dImpl, RefusesShapesThatDoNotFitTogether) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> input, weight, output;
    int groups;
    const char* text;
  };
  // Each row breaks one relation and keeps the others valid, so the message must come from the
  // intended check. In the first, 3 input channels meet 1 * 2; in the second, 3 % 2 is not 0; in
  // the third, 3 output channels meet 2 filters; in the last, 2 batches meet 1.
  const Case cases[] = {
      {"input channels",
       {1, 3, 4, 4},
       {2, 2, 1, 1},
       {1, 2, 4, 4},
       1,
       "input channels == groups * weight extent 1 (3 vs. 2)"},
      {"groups", {1, 4, 4, 4}, {3, 2, 1, 1}, {1, 3, 4, 4}, 2, "output channels % groups == 0"},
      {"filters",
       {1, 2, 4, 4},
       {2, 2, 1, 1},
       {1, 3, 4, 4},
       1,
       "output channels == weight extent 0 (3 vs. 2)"},
      {"batches",
       {1, 2, 4, 4},
       {2, 2, 1, 1},
       {2, 2, 4, 4},
       1,
       "output batches == input batches (2 vs. 1)"},
  };
  for (const Case& c : cases) {
    OpRig rig;
    ir::QuantizedConv2d node;
    node.groups = c.groups;
    node.output_channels = c.output[1];
    node.input = rig.Zeros("in", DataType::Int8, c.input);
    node.weight = rig.Zeros("w", DataType::Int8, c.weight);
    node.input_scale = rig.Float("in_scale", 1.0f);
    node.input_zero_point = rig.Int32("in_zp", 0);
    node.weight_scale = rig.Float("w_scale", 1.0f);
    node.weight_zero_point = rig.Int32("w_zp", 0);
    node.output = rig.Zeros("conv7", DataType::Int32, c.output);
    try {
      // The refusal must come while binding, before any evaluation. ADD_FAILURE records a failure
      // without throwing, so it does not reach the handler below. The message must also carry the
      // output tensor's name, conv7, to tell which node was refused.
      rig.Bind<QuantizedConv2dImpl>(node);
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos)
          << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("QuantizedConv2d conv7"), std::string::npos) << e.what();
    }
  }
}

// ---- Random convolutions: the roads and the operator against the exact model ----

std::vector<ConvCase> RandomCases() {
  // All cases draw from this one generator in sequence, so adding, removing or reordering a pick
  // changes every case after it. The mt19937 sequence is fixed by the standard, but the mapping
  // done by uniform_int_distribution is left to the library.
  std::mt19937 rng(20240611);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<ConvCase> setups;
  for (int k = 0; k < 48; ++k) {
    ConvCase s;
    s.type = k % 2 == 0 ? DataType::Int8 : DataType::UInt8;
    const int grouping = k % 3;  // plain, depthwise, grouped
    const int groups = grouping == 0 ? 1 : grouping == 1 ? pick(2, 6) : pick(2, 3);
    s.groups = groups;
    // Depthwise cases set c = oc = groups, which leaves one channel per filter. Grouped cases use
    // multiples of groups, so the divisions by groups leave no remainder.
    s.c = grouping == 0 ? pick(1, 24) : grouping == 1 ? groups : groups * pick(1, 4);
    s.oc = grouping == 1 ? groups : groups * pick(1, 4);
    s.n = pick(1, 2);
    s.kh = pick(1, 3);
    s.kw = pick(1, 3);
    s.dilations = {pick(1, 2), pick(1, 2)};
    s.strides = {pick(1, 2), pick(1, 2)};
    s.padding = {pick(0, 2), pick(0, 2), pick(0, 2), pick(0, 2)};
    const int span_h = (s.kh - 1) * s.dilations.h + 1;
    const int span_w = (s.kw - 1) * s.dilations.w + 1;
    // The extent is raised until the padded input covers the dilated filter, which keeps OutExtent
    // at 1 or more. With kh = 3, dilation 2 and no padding the span is 5, so h is at least 5; with
    // 2 + 2 padding, 1 is enough. The first pick keeps it positive.
    s.h = std::max(pick(1, 9), span_h - s.padding.t - s.padding.b);
    s.w = std::max(pick(1, 9), span_w - s.padding.l - s.padding.r);
    const int zp_choice = k % 4;
    s.wzp = zp_choice == 0 ? 1 : zp_choice == 1 ? -1 : zp_choice == 2 ? 0 : pick(-5, 5);
    // The pick above has already been drawn for k % 4 == 3, so this override does not shift the
    // random sequence. It leaves k % 8 in {2, 4, 5, 6, 7} with a weight zero point of 0.
    if (k % 8 >= 4) s.wzp = 0;  // plenty of oneDNN-road cases
    s.izp = s.type == DataType::Int8 ? pick(-128, 127) : pick(0, 255);
    if (k % 5 == 0) s.izp = 0;
    s.name = "case" + std::to_string(k);
    setups.push_back(s);
  }
  return setups;
}

// Both bounds are inclusive. The distribution runs over int because the standard does not allow it
// for 8-bit character types.
std::vector<std::int64_t> RandomValues(std::mt19937& rng, std::size_t count, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<std::int64_t> v(count);
  for (auto& x : v) x = d(rng);
  return v;
}

template <typename T>
void CheckRoads(const ConvCase& s, const std::vector<std::int64_t>& input,
                const std::vector<std::int64_t>& weight) {
  // T must be the C++ type of s.type: the tensor's bytes are reinterpreted through the pointer,
  // not converted. All roads are held to this one expected result, so a failure names the road
  // that differs.
  const std::vector<std::int64_t> expected = ExactConv(s, input, weight);
  OpRig rig;
  const ir::QuantizedConv2d node = MakeNode(rig, s, input, weight);
  const T* x = static_cast<const T*>(rig.Pointer(node.input));
  const auto* w = static_cast<const std::int8_t*>(rig.Pointer(node.weight));
  std::vector<std::int32_t> out(expected.size());

  quantized_ops::QuantizedConv2d(out.data(), x, w, node.input.shape, node.weight.shape,
                                 node.output.shape, node.dilations, node.padding, node.strides,
                                 s.groups, s.izp, s.wzp);
  EXPECT_EQ(std::vector<std::int64_t>(out.begin(), out.end()), expected) << s.name << " reference";

  if (OnednnConvRoadApplies(node, s.wzp) && OnednnInt8ConvIsExact()) {
    // The reference results are still in the buffer and would hide elements the oneDNN call leaves
    // alone, so a pattern replaces them first.
    std::fill(out.begin(), out.end(), 0x5a5a5a5a);
    QuantizedConv2dOnednn(node, out.data(), x, w, s.izp, dnnl_ops::ConvOptions{});
    EXPECT_EQ(std::vector<std::int64_t>(out.begin(), out.end()), expected) << s.name << " oneDNN";
  }

  // The two direct calls wrote into the local buffer, so the node's own output tensor is first
  // written by the operator here.
  rig.Bind<QuantizedConv2dImpl>(node)->Evaluate();
  EXPECT_EQ(rig.Values(node.output), expected) << s.name << " operator";
}

TEST(QuantizedConv2dRoads, EqualTheExactConvolutionOnRandomCases) {
  std::mt19937 rng(7);
  int onednn_cases = 0;
  for (const ConvCase& s : RandomCases()) {
    const bool is_int8 = s.type == DataType::Int8;
    const auto input = RandomValues(rng, InputCount(s), is_int8 ? -128 : 0, is_int8 ? 127 : 255);
    const auto weight = RandomValues(rng, WeightCount(s), -128, 127);
    // The probe carries the fields that MakeNode would set for grouping, weight shape and padding,
    // so the road can be counted without building tensors.
    ir::QuantizedConv2d probe;
    probe.groups = s.groups;
    probe.output_channels = s.oc;
    probe.weight = testing::T("w", DataType::Int8, {s.oc, s.c / s.groups, s.kh, s.kw});
    probe.padding = s.padding;
    // Only the shape and zero point rule is counted, not OnednnInt8ConvIsExact, so the total is
    // the same on every processor even where CheckRoads skips the oneDNN call.
    onednn_cases += OnednnConvRoadApplies(probe, s.wzp) ? 1 : 0;
    if (is_int8) {
      CheckRoads<std::int8_t>(s, input, weight);
    } else {
      CheckRoads<std::uint8_t>(s, input, weight);
    }
  }
  // This guards against the table drifting until the oneDNN road is hardly covered. By
  // construction at least 20 of the 48 cases are plain or depthwise with a zero weight zero point,
  // so 12 leaves room.
  EXPECT_GE(onednn_cases, 12);
}

TEST(QuantizedConv2dRoads, EqualTheExactConvolutionAtTheExtremes) {
  // Extreme operands over many input channels: pairs of products leave the 16-bit range, which a
  // saturating kernel would show.
  for (const DataType type : {DataType::Int8, DataType::UInt8}) {
    ConvCase s;
    s.name = type == DataType::Int8 ? "int8 extremes" : "uint8 extremes";
    s.type = type;
    s.c = 64;
    s.oc = 8;
    s.h = s.w = 6;
    s.padding = {1, 1, 1, 1};
    // Both types reach the same largest operand: 127 - (-128) = 255 and 255 - 0 = 255. Two
    // neighbouring products of 255 * 127 sum to 64770, above the 32767 that a signed 16-bit lane
    // holds.
    s.izp = type == DataType::Int8 ? -128 : 0;
    const std::int64_t x = type == DataType::Int8 ? 127 : 255;
    std::vector<std::int64_t> weight(WeightCount(s));
    // A filter has 64 * 9 = 576 weights, 384 of them 127 and 192 of them -128, which sum to 24192.
    // Away from the border an output is therefore 255 * 24192 = 6168960, well inside 32 bits.
    for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = i % 3 == 2 ? -128 : 127;
    if (type == DataType::Int8) {
      CheckRoads<std::int8_t>(s, Filled(InputCount(s), x), weight);
    } else {
      CheckRoads<std::uint8_t>(s, Filled(InputCount(s), x), weight);
    }
  }
}

TEST(QuantizedConv2dImpl, ConstantWeightsGiveTheSameResultOnEveryRun) {
  ConvCase s;
  s.c = 8;
  s.oc = 4;
  s.h = s.w = 5;
  s.padding = {1, 1, 1, 1};
  s.izp = 3;
  std::mt19937 rng(3);
  const auto input = RandomValues(rng, InputCount(s), -128, 127);
  const auto weight = RandomValues(rng, WeightCount(s), -128, 127);

  ir::InternalGraph graph;
  // This rig only lets MakeNode declare the tensors. The interpreter takes its values from the
  // constant operators below, which must come before the convolution that reads them.
  OpRig unused;
  const ir::QuantizedConv2d node = MakeNode(unused, s, input, weight);
  std::vector<std::int8_t> x(input.begin(), input.end());
  std::vector<std::int8_t> w(weight.begin(), weight.end());
  graph.operators.emplace_back(ir::Int8VecConstant{x, node.input});
  graph.operators.emplace_back(ir::Int8VecConstant{w, node.weight});
  graph.operators.emplace_back(ir::FloatVecConstant{{0.5f}, node.input_scale});
  graph.operators.emplace_back(ir::Int32VecConstant{{s.izp}, node.input_zero_point});
  graph.operators.emplace_back(ir::FloatVecConstant{{0.25f}, node.weight_scale});
  // A zero weight zero point with one group and no negative padding keeps this convolution
  // eligible for the oneDNN road.
  graph.operators.emplace_back(ir::Int32VecConstant{{0}, node.weight_zero_point});
  graph.operators.emplace_back(node);
  QtzInterpreter interpreter(testing::TestArch(), testing::DefaultCCfg());
  // This loop already runs the convolution once, as it is the last operator. With the call below
  // and the two in the checking loop it runs four times on the same constants.
  for (const auto& op : graph.operators) interpreter.RunOnOperator(op);
  const auto* out =
      static_cast<const std::int32_t*>(interpreter.RunOnOperator(graph.operators.back()));
  const std::vector<std::int64_t> expected = ExactConv(s, input, weight);
  for (int run = 0; run < 2; ++run) {
    const auto* again =
        static_cast<const std::int32_t*>(interpreter.RunOnOperator(graph.operators.back()));
    EXPECT_EQ(std::vector<std::int64_t>(again, again + expected.size()), expected) << run;
  }
  // The earlier pointer is read after the later runs, so it must still point at valid accumulators
  // with the same values.
  EXPECT_EQ(std::vector<std::int64_t>(out, out + expected.size()), expected);
}

// ---- Transposed convolution ----

ir::QuantizedTransConv2d TransConvNode(OpRig& rig, DataType type, int izp, int wzp) {
  ir::QuantizedTransConv2d node;
  node.dilations = {1, 1};
  node.padding = {0, 0, 0, 0};
  node.strides = {2, 2};
  node.groups = 1;
  node.output_channels = 1;
  node.input = rig.Data("in", type, {1, 1, 2, 2}, {1, 2, 3, 4});
  node.weight = rig.Data("w", DataType::Int8, {1, 1, 2, 2}, {1, -1, 2, 3});
  node.input_scale = rig.Float("in_scale", 1.0f);
  node.input_zero_point = rig.Int32("in_zp", izp);
  node.weight_scale = rig.Float("w_scale", 1.0f);
  node.weight_zero_point = rig.Int32("w_zp", wzp);
  // Each side is (2 - 1) * 2 + 2 = 4. The stride equals the filter extent, so the windows tile the
  // output without overlap.
  node.output = rig.Zeros("out", DataType::Int32, {1, 1, 4, 4});
  return node;
}

TEST(QuantizedTransConv2dImpl, ScattersEveryInputOverItsWindow) {
  OpRig rig;
  const ir::QuantizedTransConv2d node = TransConvNode(rig, DataType::Int8, 0, 0);
  rig.Bind<QuantizedTransConv2dImpl>(node)->Evaluate();
  // Each input scales the filter {1, -1; 2, 3} into its own 2x2 block. Input 2 fills the top right
  // with 2, -2 and 4, 6, and input 4 ends the last row with 8, 12.
  const std::vector<std::int64_t> expected{1, -1, 2, -2, 2, 3, 4, 6, 3, -3, 4, -4, 6, 9, 8, 12};
  EXPECT_EQ(rig.Values(node.output), expected);
}

// Output element (n, o, oh, ow) gathers x[ih][iw] * w[kh][kw] wherever
// oh = ih * stride - t + kh * dilation (and the same for the columns), exact, then wrapped.
std::vector<std::int64_t> ExactTransConv(const ConvCase& s, int oh_count, int ow_count,
                                         const std::vector<std::int64_t>& x,
                                         const std::vector<std::int64_t>& w) {
  const int in_per_group = s.c / s.groups;
  const int out_per_group = s.oc / s.groups;
  // Inverts the scatter: finds the input index that lands on this output through filter tap k, or
  // -1 if none does. With stride 2, no padding and dilation 1, output 3 through tap 1 gives 2 / 2
  // = 1, while tap 0 leaves 3, which 2 does not divide.
  const auto source = [](int out, int pad, int k, int dilation, int stride, int extent) {
    const int shifted = out + pad - k * dilation;
    if (shifted < 0 || shifted % stride != 0 || shifted / stride >= extent) return -1;
    return shifted / stride;
  };
  std::vector<std::int64_t> out;
  for (int n = 0; n < s.n; ++n) {
    for (int o = 0; o < s.oc; ++o) {
      const int g = o / out_per_group;
      for (int oh = 0; oh < oh_count; ++oh) {
        for (int ow = 0; ow < ow_count; ++ow) {
          std::int64_t acc = 0;
          for (int i = 0; i < in_per_group; ++i) {
            for (int kh = 0; kh < s.kh; ++kh) {
              for (int kw = 0; kw < s.kw; ++kw) {
                const int ih = source(oh, s.padding.t, kh, s.dilations.h, s.strides.h, s.h);
                const int iw = source(ow, s.padding.l, kw, s.dilations.w, s.strides.w, s.w);
                if (ih < 0 || iw < 0) continue;
                const int c = g * in_per_group + i;
                // No zero points are subtracted, since the operator accepts only 0 for both.
                acc +=
                    x[static_cast<std::size_t>(((n * s.c + c) * s.h + ih) * s.w + iw)] *
                    w[static_cast<std::size_t>(((o * in_per_group + i) * s.kh + kh) * s.kw + kw)];
              }
            }
          }
          out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(acc)));
        }
      }
    }
  }
  return out;
}

TEST(QuantizedTransConv2dImpl, EqualsTheExactTransposedConvolutionOnRandomCases) {
  std::mt19937 rng(11);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int k = 0; k < 12; ++k) {
    ConvCase s;
    s.groups = k % 3 == 2 ? 2 : 1;
    s.c = s.groups * pick(1, 4);
    s.oc = s.groups * pick(1, 4);
    s.n = pick(1, 2);
    s.h = pick(1, 5);
    s.w = pick(1, 5);
    s.kh = pick(1, 3);
    s.kw = pick(1, 3);
    s.strides = {pick(1, 2), pick(1, 2)};
    s.dilations = {pick(1, 2), pick(1, 2)};
    s.padding = {pick(0, 1), pick(0, 1), pick(0, 1), pick(0, 1)};
    // This is the size relation of OutExtent turned round. With h = 3, stride 2, total padding 1,
    // kh = 3 and dilation 1 it gives 4 - 1 + 2 + 1 = 6, and OutExtent maps 6 back to (6 + 1 - 3) /
    // 2 + 1 = 3.
    const int oh =
        (s.h - 1) * s.strides.h - s.padding.t - s.padding.b + (s.kh - 1) * s.dilations.h + 1;
    const int ow =
        (s.w - 1) * s.strides.w - s.padding.l - s.padding.r + (s.kw - 1) * s.dilations.w + 1;
    const auto input = RandomValues(rng, InputCount(s), -128, 127);
    const auto weight = RandomValues(rng, WeightCount(s), -128, 127);
    const std::vector<std::int64_t> expected = ExactTransConv(s, oh, ow, input, weight);

    OpRig rig;
    ir::QuantizedTransConv2d node;
    node.dilations = s.dilations;
    node.padding = s.padding;
    node.strides = s.strides;
    node.groups = s.groups;
    node.output_channels = s.oc;
    node.input = rig.Data("in", DataType::Int8, {s.n, s.c, s.h, s.w}, input);
    node.weight = rig.Data("w", DataType::Int8, {s.oc, s.c / s.groups, s.kh, s.kw}, weight);
    node.input_scale = rig.Float("in_scale", 1.0f);
    node.input_zero_point = rig.Int32("in_zp", 0);
    node.weight_scale = rig.Float("w_scale", 1.0f);
    node.weight_zero_point = rig.Int32("w_zp", 0);
    node.output = rig.Zeros("out", DataType::Int32, {s.n, s.oc, oh, ow});

    // Starting from a nonzero pattern catches a loop that adds into the output without clearing it
    // first, and outputs that no input reaches, which must be 0.
    std::vector<std::int32_t> out(expected.size(), 0x5a5a5a5a);
    quantized_ops::QuantizedTransConv2d(
        out.data(), static_cast<const std::int8_t*>(rig.Pointer(node.input)),
        static_cast<const std::int8_t*>(rig.Pointer(node.weight)), node.input.shape,
        node.weight.shape, node.output.shape, node.dilations, node.padding, node.strides, s.groups);
    EXPECT_EQ(std::vector<std::int64_t>(out.begin(), out.end()), expected) << k << " reference";
    rig.Bind<QuantizedTransConv2dImpl>(node)->Evaluate();
    EXPECT_EQ(rig.Values(node.output), expected) << k << " operator";
  }
}

class QuantizedConvDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the death statement in a freshly started copy of the test binary
  // instead of a bare fork, which is unreliable once other threads exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A host's quantized module reaches these checks (a transposed convolution of a pooled,
// unsigned map, say): they throw with the check's text.
TEST(QuantizedTransConvChecks, RefuseAnUnsignedInputOrAZeroPoint) {
  struct Case {
    DataType type;
    int izp, wzp;
    const char* text;
  };
  const Case cases[] = {
      {DataType::UInt8, 0, 0,
       "Check failed: n.input.type == ir::DataType::Int8 Quantized Transposed Conv input must be "
       "i8"},
      {DataType::Int8, 3, 0,
       "Check failed: zp == 0 Quantized Transposed Convolution input_zero_point must be 0"},
      {DataType::Int8, 0, 1,
       "Check failed: wzp == 0 Quantized Transposed Convolution weight_zero_point must be 0"},
  };
  for (const Case& c : cases) {
    OpRig rig;
    const ir::QuantizedTransConv2d node = TransConvNode(rig, c.type, c.izp, c.wzp);
    // Binding sits outside the try block because these nodes must bind without complaint; the
    // checks fire in Evaluate. The whole text is compared, so rewording a check means changing its
    // row here too.
    auto op = rig.Bind<QuantizedTransConv2dImpl>(node);
    try {
      op->Evaluate();
      ADD_FAILURE() << c.text << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(QuantizedConvDeathTest, ReferenceLoopNeedsRank4) {
  OpRig rig;
  ConvCase s;
  ir::QuantizedConv2d node = MakeNode(rig, s, Filled(9, 1), Filled(9, 1));
  // The node starts out valid and keeps its nine input elements; only the shape's rank drops to 3,
  // so the rank check is what must fail.
  node.input.shape = ir::Shape({1, 3, 3}, ir::Layout{'C', 'H', 'W'});
  std::vector<std::int32_t> out(1);
  EXPECT_CHECK_FAILURE(quantized_ops::QuantizedConv2d(
                           out.data(), static_cast<const std::int8_t*>(rig.Pointer(node.input)),
                           static_cast<const std::int8_t*>(rig.Pointer(node.weight)),
                           node.input.shape, node.weight.shape, node.output.shape, node.dilations,
                           node.padding, node.strides, 1, 0, 1),
                       "Only valid for 4D tensors");
}

}  // namespace
}  // namespace nyra::execute::interpreter
