// Convolution and matrix-multiply weight blobs, byte for byte, on 64 lanes with a data row
// merge of 8; packed second-generation chunks are read back with the decompressor's rules.
#include "virtual/parameter/compute_parameters_conv_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "brain_float/brain_float16_math.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "support/group_reader.h"

namespace nyra::compile::parameter {
namespace {

using brain_float::bf16;

// Serves as lane count, block edge and bytes per blob line at once. A full int8 block for one
// kernel tap is therefore 64 x 64 = 4096 bytes, which is 64 lines.
constexpr int kC = 64;

// Horizontal is the default because the bf16 tests with full or small-channel blocks expect
// Vertical to be rejected. Tests of the int8 layouts pass both directions explicitly.
Arch Preset(Arch::WeightLoadingDirection direction = Arch::Horizontal) {
  Arch arch = *Arch::FromString("arch: AXOM180R0002");  // 64 lanes, merge 8
  arch.weight_loading_direction = direction;
  return arch;
}

// The text in `extra` is appended as it stands, so it must consist of whole top-level YAML lines,
// each ending in a newline. Nested keys bring their own parent line, as the scheduler_config cases
// do.
CCfg Config(const std::string& extra = "") {
  return *CCfg::FromString("max_tile_height: 8\nmax_tile_width: 16\n" + extra);
}

// A non-zero int8 weight that differs between neighbouring positions.
int8_t Weight(int o, int i, int kh, int kw) {
  // The remainder is 0 to 254, so v lies in -127 to 127 and -128 does not occur. Weight(0, 1, 0,
  // 0) is 11 - 127 = -116. Weight(3, 0, 2, 2) sums to 127, gives v = 0 and becomes 1. The tests
  // that count zeros depend on this: every zero in a blob was put there by the test or by the
  // layout.
  const int v = (o * 37 + i * 11 + kh * 5 + kw * 3) % 255 - 127;
  return static_cast<int8_t>(v == 0 ? 1 : v);
}

// A float weight whose bf16 rounding is not a truncation for about half the positions.
float FloatWeight(int o, int i, int kh, int kw) {
  // The factor 301/300 pushes significant bits below what bf16 can hold. Without it the small
  // integers over 64 would convert exactly, and the comparison could not tell rounding from
  // truncation.
  return static_cast<float>(Weight(o, i, kh, kw)) * (1.0f + 1.0f / 300.0f) / 64.0f;
}

// Expected values go through the same bf16 type with its second argument set. Bf16BlocksOf64By32
// also checks literal bytes, so the rounding does not rest on this helper alone.
uint16_t Bf16Bits(float v) { return bf16(v, true).Raw(); }

using WeightFn = std::function<float(int o, int i, int kh, int kw)>;

// Defaults describe a 64 x 64 pointwise kernel, so a test names just what differs. `in_channels`
// is separate from `i` because the small-channel layout is selected by the graph input's channels:
// SmallChannelInt8Layout has 3 input channels while the weight tensor keeps i = 64. For grouped
// kernels `i` is the channel count per group, 1 for depthwise.
struct ConvInputs {
  int in_channels = kC;  // of the graph input
  int o = kC;
  int i = kC;
  int h = 1;
  int w = 1;
  int groups = 1;
  int dilation = 1;
  WeightFn weight = {};  // Weight or FloatWeight when empty
};

// Selects the constant's element type in MakeConv and whether the node gets a zero point. Kinds
// not listed here are treated as quantized.
template <typename Conv>
constexpr bool kFloatConv =
    std::is_same_v<Conv, ir::Conv2d> || std::is_same_v<Conv, ir::TransConv2d>;

// The graph input, the weight constant, the zero point (quantized kinds) and the node.
template <typename Conv>
struct ConvCase {
  // The graph holds its own copy of the node. A test that edits `node` after MakeConv changes what
  // the function under test is given, but not the graph that Relations is built from.
  ir::InternalGraph graph;
  Conv node;
};

// Fills the node completely before copying it into the graph, since later edits would not reach
// that copy. Operators are added in dependency order: input, constants, convolution, output.
template <typename Conv>
ConvCase<Conv> MakeConv(const ConvInputs& s) {
  constexpr bool kFloat = kFloatConv<Conv>;
  WeightFn fn = s.weight;
  // An empty std::function tests false. The int8 generator needs the lambda only to widen its
  // result to the float that WeightFn returns.
  if (!fn) {
    fn = kFloat ? WeightFn(FloatWeight)
                : WeightFn([](int o, int i, int kh, int kw) { return Weight(o, i, kh, kw); });
  }
  std::vector<float> values;
  // The nesting order is the OIHW layout declared for the tensor, with kw running fastest. Weight
  // (o, i, kh, kw) is at ((o * I + i) * H + kh) * W + kw, so reordering these loops would silently
  // relabel every weight.
  for (int o = 0; o < s.o; ++o) {
    for (int i = 0; i < s.i; ++i) {
      for (int kh = 0; kh < s.h; ++kh) {
        for (int kw = 0; kw < s.w; ++kw) values.push_back(fn(o, i, kh, kw));
      }
    }
  }
  ConvCase<Conv> c;
  const ir::Tensor input{.type = kFloat ? ir::DataType::Float32 : ir::DataType::Int8,
                         .shape = ir::Shape({1, s.in_channels, 16, 16}, ir::layout::NCHW),
                         .id = "in"};
  const ir::Tensor weight{.type = kFloat ? ir::DataType::Float32 : ir::DataType::Int8,
                          .shape = ir::Shape({s.o, s.i, s.h, s.w}, ir::layout::OIHW),
                          .id = "w"};
  c.graph.operators.emplace_back(ir::Var{.output = input});
  if constexpr (kFloat) {
    c.graph.operators.emplace_back(ir::FloatVecConstant{.values = values, .output = weight});
  } else {
    // The quantized weights used here are whole numbers between -127 and 127, so the trip through
    // float and back to int8 loses nothing.
    std::vector<int8_t> bytes(values.begin(), values.end());
    c.graph.operators.emplace_back(ir::Int8VecConstant{.values = bytes, .output = weight});
    // Two entries tell which one is taken: the tests expect input_zp to be 5, the first, and not
    // 9.
    c.graph.operators.emplace_back(
        ir::Int32VecConstant{.values = {5, 9}, .output = ir::Tensor{.id = "izp"}});
    c.node.input_zero_point = ir::Tensor{.id = "izp"};
  }
  c.node.dilations = {s.dilation, s.dilation};
  c.node.groups = s.groups;
  c.node.output_channels = s.o;
  c.node.input = input;
  c.node.weight = weight;
  c.node.output = ir::Tensor{
      .type = input.type, .shape = ir::Shape({1, s.o, 16, 16}, ir::layout::NCHW), .id = "conv"};
  c.graph.operators.emplace_back(c.node);
  c.graph.operators.emplace_back(ir::OutputNode{.outputs = {c.node.output}});
  return c;
}

// Takes no CCfg on purpose of comparison: tests that vary the configuration use this result, built
// with the default one, as the uncompressed reference. The case stays in a local so the graph
// outlives the Relations built from it.
template <typename Conv>
ConvParameter Generic(const ConvInputs& s, const Arch& arch = Preset()) {
  const ConvCase<Conv> c = MakeConv<Conv>(s);
  return ComputeConvParameters(c.node, Relations(c.graph), arch, Config());
}

// Same inputs as Generic but through the second-generation entry point, which also returns chunk
// descriptors, the packing decision and the sparsity counts.
template <typename Conv>
Orvik2ConvParameter Orvik2(const ConvInputs& s, const Arch& arch = Preset(),
                           const CCfg& ccfg = Config()) {
  const ConvCase<Conv> c = MakeConv<Conv>(s);
  return ComputeConvOrvik2Parameters(c.node, Relations(c.graph), arch, ccfg);
}

// Negative values wrap modulo 256, so -116 becomes 140 (0x8C), the two's complement byte expected
// in the blob.
std::vector<uint8_t> Int8Bytes(const std::vector<int8_t>& values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

// Low byte first: 1.0 is 0x3F80 and gives the bytes 0x80, 0x3F.
std::vector<uint8_t> Bf16Bytes(const std::vector<float>& values) {
  std::vector<uint8_t> bytes;
  for (float v : values) {
    bytes.push_back(static_cast<uint8_t>(Bf16Bits(v) & 0xFF));
    bytes.push_back(static_cast<uint8_t>(Bf16Bits(v) >> 8));
  }
  return bytes;
}

// `rows` is passed in and not derived from the blob, because the ratio differs by layout. A 3x3
// int8 block is 9 * 64 = 576 rows in 36864 bytes, while a 3x3 depthwise blob also reports 576 rows
// but holds 576 bytes. A failed ASSERT here leaves this helper only; the calling test goes on.
void ExpectRawChunks(const Orvik2ConvParameter& p, size_t count, uint64_t rows) {
  ASSERT_EQ(p.pack_info.size(), count);
  for (const WeightPackInfo& info : p.pack_info) {
    EXPECT_FALSE(info.packed);
    EXPECT_EQ(info.type, sparse::PackingType::ALIGNED);
    EXPECT_EQ(info.method, sparse::PackingMethod::MASK);
    EXPECT_EQ(info.block_info, 0);
    EXPECT_EQ(info.packed_rows, 0u);
    EXPECT_EQ(info.rows, rows);
  }
}

TEST(ConvParameters, OneByOneFollowsTheLoadingDirection) {
  for (const auto direction : {Arch::Horizontal, Arch::Vertical}) {
    SCOPED_TRACE(direction == Arch::Horizontal ? "Horizontal" : "Vertical");
    std::vector<int8_t> expected(kC * kC);
    for (int oc = 0; oc < kC; ++oc) {
      for (int ic = 0; ic < kC; ++ic) {
        // Horizontal stores one output channel per line and Vertical one input channel per line.
        // With oc = 2 and ic = 5, byte 133 holds Weight(2, 5, 0, 0) or Weight(5, 2, 0, 0). Weight
        // is not symmetric in o and i, so a missing transpose shows up.
        expected[oc * kC + ic] =
            direction == Arch::Horizontal ? Weight(oc, ic, 0, 0) : Weight(ic, oc, 0, 0);
      }
    }
    const ConvParameter generic = Generic<ir::QuantizedConv2d>({}, Preset(direction));
    EXPECT_EQ(generic.data, Int8Bytes(expected));
    EXPECT_EQ(generic.input_zp, 5);
    EXPECT_EQ(generic.offset, 0u);

    const Orvik2ConvParameter orvik2 = Orvik2<ir::QuantizedConv2d>({}, Preset(direction));
    EXPECT_EQ(orvik2.data, Int8Bytes(expected));
    EXPECT_EQ(orvik2.input_zp, 5);
    EXPECT_TRUE(orvik2.can_pack);
    // `used` counts non-zero weights. Weight returns no zero, so all 64 * 64 positions are used.
    EXPECT_EQ(orvik2.sparsity.used, 4096u);
    EXPECT_EQ(orvik2.sparsity.total, 4096u);
    ExpectRawChunks(orvik2, 1, kC);  // no zeros: nothing to compress
  }
}

TEST(ConvParameters, ThreeByThreeBlocksInIpOrder) {
  const ConvInputs setup{.o = 128, .h = 3, .w = 3};
  for (const auto direction : {Arch::Horizontal, Arch::Vertical}) {
    SCOPED_TRACE(direction == Arch::Horizontal ? "Horizontal" : "Vertical");
    std::vector<int8_t> expected(128 * 64 * 9);
    for (int o = 0; o < 128; ++o) {
      for (int i = 0; i < 64; ++i) {
        for (int kh = 0; kh < 3; ++kh) {
          for (int kw = 0; kw < 3; ++kw) {
            const int row = direction == Arch::Horizontal ? o % 64 : i;
            const int col = direction == Arch::Horizontal ? i : o % 64;
            // Blob order is output block, kernel tap, line, column. For o = 70, i = 2, kh = 1, kw
            // = 2 the block is 1 and the tap 5, so the 64 x 64 square is number 14. Horizontal
            // puts the weight at (14 * 64 + 6) * 64 + 2 = 57730, Vertical at (14 * 64 + 2) * 64 +
            // 6 = 57478.
            expected[(((o / 64) * 9 + kh * 3 + kw) * 64 + row) * 64 + col] = Weight(o, i, kh, kw);
          }
        }
      }
    }
    EXPECT_EQ(Generic<ir::QuantizedConv2d>(setup, Preset(direction)).data, Int8Bytes(expected));
    EXPECT_EQ(Generic<ir::QuantizedTransConv2d>(setup, Preset(direction)).data,
              Int8Bytes(expected));
    const Orvik2ConvParameter orvik2 = Orvik2<ir::QuantizedConv2d>(setup, Preset(direction));
    EXPECT_EQ(orvik2.data, Int8Bytes(expected));
    // Each output block forms its own chunk, so 128 output channels give two chunks of 9 squares
    // with 64 rows each.
    ExpectRawChunks(orvik2, 2, 9 * kC);
    EXPECT_EQ(Orvik2<ir::QuantizedTransConv2d>(setup, Preset(direction)).data, Int8Bytes(expected));
  }
}

TEST(ConvParameters, ChannelsBeyondWholeBlocksStayZero) {
  const ConvInputs partial_out{.o = 96, .h = 3, .w = 3};
  // The blob keeps the size of the full constant, 96 * 64 * 9 = 55296 bytes, but only the one
  // whole block of 64 outputs is written. That fills the first 36864 bytes; channels 64 to 95
  // leave the remaining 18432 at zero and get no chunk.
  std::vector<int8_t> expected(96 * 64 * 9, 0);
  for (int o = 0; o < 64; ++o) {
    for (int i = 0; i < 64; ++i) {
      for (int kh = 0; kh < 3; ++kh) {
        for (int kw = 0; kw < 3; ++kw) {
          expected[((kh * 3 + kw) * 64 + o) * 64 + i] = Weight(o, i, kh, kw);
        }
      }
    }
  }
  EXPECT_EQ(Generic<ir::QuantizedConv2d>(partial_out).data, Int8Bytes(expected));
  const Orvik2ConvParameter orvik2 = Orvik2<ir::QuantizedConv2d>(partial_out);
  EXPECT_EQ(orvik2.data, Int8Bytes(expected));
  ExpectRawChunks(orvik2, 1, 9 * kC);

  // 32 input channels on an input that is not small-channel: no whole block at all.
  const ConvInputs partial_in{.in_channels = 32, .i = 32, .h = 3, .w = 3};
  const std::vector<uint8_t> zeros(64 * 32 * 9, 0);
  EXPECT_EQ(Generic<ir::QuantizedConv2d>(partial_in).data, zeros);
  const Orvik2ConvParameter empty = Orvik2<ir::QuantizedConv2d>(partial_in);
  EXPECT_EQ(empty.data, zeros);
  EXPECT_TRUE(empty.pack_info.empty());
}

TEST(ConvParameters, DepthwiseBlocksHoldOneInputChannel) {
  // Here `o` stays 64 and each group has a single input channel, so a tap needs one line of 64
  // bytes instead of a 64 x 64 square.
  const ConvInputs setup{.i = 1, .h = 3, .w = 3, .groups = 64};
  std::vector<int8_t> expected(64 * 9);
  for (int oc = 0; oc < 64; ++oc) {
    for (int kh = 0; kh < 3; ++kh) {
      for (int kw = 0; kw < 3; ++kw) expected[(kh * 3 + kw) * 64 + oc] = Weight(oc, 0, kh, kw);
    }
  }
  // With one input channel there is no square to transpose, so both loading directions must give
  // the same bytes.
  for (const auto direction : {Arch::Horizontal, Arch::Vertical}) {
    SCOPED_TRACE(direction == Arch::Horizontal ? "Horizontal" : "Vertical");
    EXPECT_EQ(Generic<ir::QuantizedConv2d>(setup, Preset(direction)).data, Int8Bytes(expected));
    const Orvik2ConvParameter orvik2 = Orvik2<ir::QuantizedConv2d>(setup, Preset(direction));
    EXPECT_EQ(orvik2.data, Int8Bytes(expected));
    EXPECT_FALSE(orvik2.can_pack);
    ExpectRawChunks(orvik2, 1, 9 * kC);
  }
}

TEST(ConvParameters, DilatedDepthwiseRowsAreCompacted) {
  const ConvInputs dilated{.i = 1, .h = 3, .w = 3, .groups = 64, .dilation = 2};
  // Each kernel row takes four taps instead of three, so the blob grows from 576 to 64 * 3 * 4 =
  // 768 bytes. Its size cannot be taken from the weight count. The number of kernel rows stays at
  // three; no lines are inserted for the vertical dilation.
  std::vector<int8_t> expected(64 * 3 * 4);
  for (int oc = 0; oc < 64; ++oc) {
    for (int kh = 0; kh < 3; ++kh) {
      // The spread row w0 0 w1 0 w2 keeps the columns (0, 3) and (4, 1).
      const int8_t row[4] = {Weight(oc, 0, kh, 0), 0, Weight(oc, 0, kh, 1), Weight(oc, 0, kh, 2)};
      for (int x = 0; x < 4; ++x) expected[(kh * 4 + x) * 64 + oc] = row[x];
    }
  }
  EXPECT_EQ(Generic<ir::QuantizedConv2d>(dilated).data, Int8Bytes(expected));

  // The second generation's code generator and translator read the same three-column windows,
  // so its blob holds the same compacted rows (one tap per range left its loads past the blob).
  EXPECT_EQ(Orvik2<ir::QuantizedConv2d>(dilated).data, Int8Bytes(expected));
  ConvInputs undilated = dilated;
  undilated.dilation = 1;

  // Dilated in one direction only: not compacted.
  ConvInputs width_only = undilated;
  ConvCase<ir::QuantizedConv2d> c = MakeConv<ir::QuantizedConv2d>(width_only);
  // ConvInputs has one dilation for both directions, so the mixed case is set on the node
  // directly. The function takes the dilations from the node it is given; the graph's copy still
  // says {1, 1}.
  c.node.dilations = {1, 2};
  EXPECT_EQ(ComputeConvParameters(c.node, Relations(c.graph), Preset(), Config()).data,
            Generic<ir::QuantizedConv2d>(undilated).data);
}

// The small-channel layout of a 3x3 kernel at 8 taps per sub-kernel: sub-kernel 0 holds rows
// 0 and 1, sub-kernel 1 row 2; `lanes` input channels per tap, `dm` lanes per row.
std::vector<float> SmallLayout(int dm, int lanes, const WeightFn& weight) {
  // Two sub-kernels of 64 output rows with `dm` values each. Eight taps of `lanes` channels must
  // fill a row, so dm = 8 * lanes: 64 with 8, or 32 with 4. Slots without a tap, 6 and 7 in
  // sub-kernel 0 and 3 to 7 in sub-kernel 1, keep the zero set here.
  std::vector<float> s(2 * dm * 64, 0.0f);
  for (int oc = 0; oc < 64; ++oc) {
    for (int ic = 0; ic < lanes; ++ic) {
      for (int kh = 0; kh < 3; ++kh) {
        for (int kw = 0; kw < 3; ++kw) {
          // Kernel rows are not split across sub-kernels. Rows 0 and 1 take 6 of the 8 taps, and
          // row 2 would need 9, so it starts over at tap 0 of the next sub-kernel.
          const int sub = kh < 2 ? 0 : 1;
          const int tap = kh < 2 ? kh * 3 + kw : kw;
          // All taps of one output channel lie side by side in one row. With dm = 64 and lanes =
          // 8, oc = 2, ic = 1, kh = 1, kw = 2 is tap 5 at 5 * 8 + 2 * 64 + 1 = 169. The same
          // channels at kh = 2, kw = 0 land at 4096 + 128 + 1 = 4225.
          s[sub * dm * 64 + tap * lanes + oc * dm + ic] = weight(oc, ic, kh, kw);
        }
      }
    }
  }
  return s;
}

TEST(ConvParameters, SmallChannelInt8Layout) {
  const ConvInputs setup{.in_channels = 3, .h = 3, .w = 3};
  const auto weight = [](int o, int i, int kh, int kw) { return float(Weight(o, i, kh, kw)); };
  // Eight channels per tap are expected although the graph input has three: the constant has i =
  // 64, so lanes 3 to 7 carry its weights and not zeros.
  const std::vector<float> layout = SmallLayout(64, 8, weight);
  const std::vector<int8_t> horizontal(layout.begin(), layout.end());
  std::vector<int8_t> vertical(horizontal.size());
  // Vertical transposes each 64 x 64 sub-kernel on its own. Transposing across the two would mix
  // taps of kernel row 2 with those of rows 0 and 1.
  for (int b = 0; b < 2; ++b) {
    for (int r = 0; r < 64; ++r) {
      for (int c = 0; c < 64; ++c)
        vertical[b * 4096 + c * 64 + r] = horizontal[b * 4096 + r * 64 + c];
    }
  }
  for (const auto direction : {Arch::Horizontal, Arch::Vertical}) {
    SCOPED_TRACE(direction == Arch::Horizontal ? "Horizontal" : "Vertical");
    const auto& expected = direction == Arch::Horizontal ? horizontal : vertical;
    const ConvParameter generic = Generic<ir::QuantizedConv2d>(setup, Preset(direction));
    EXPECT_EQ(generic.data, Int8Bytes(expected));  // weight_count 8192
    const Orvik2ConvParameter orvik2 = Orvik2<ir::QuantizedConv2d>(setup, Preset(direction));
    EXPECT_EQ(orvik2.data, Int8Bytes(expected));
    EXPECT_FALSE(orvik2.can_pack);
    // Both sub-kernels belong to one chunk of 8192 / 64 = 128 rows.
    ExpectRawChunks(orvik2, 1, 8192 / kC);
  }
}

TEST(Orvik2ConvParameters, SmallChannelBf16Layout) {
  const ConvInputs setup{.in_channels = 3, .i = 32, .h = 3, .w = 3};
  const Orvik2ConvParameter p = Orvik2<ir::Conv2d>(setup);
  // 32 data lanes for 64 accumulator lanes: 4 input channels per tap.
  EXPECT_EQ(p.data, Bf16Bytes(SmallLayout(32, 4, FloatWeight)));
  EXPECT_FALSE(p.can_pack);
  // The row count comes from the 4096 values, not from the 8192 bytes they occupy, so 64 is
  // expected here against 128 for int8.
  ExpectRawChunks(p, 1, 4096 / kC);
  // EXPECT_THROW would check only the type. The try block also pins the message, and ADD_FAILURE
  // reports the case where nothing is thrown.
  try {
    Orvik2<ir::Conv2d>(setup, Preset(Arch::Vertical));
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Vertical load is not supported on BF16 mode");
  }
}

TEST(Orvik2ConvParameters, Bf16BlocksOf64By32) {
  // Two ties: 1 + 2^-8 rounds down to 1.0, 1 + 3 * 2^-8 up to 1 + 2^-6 (to even).
  const WeightFn weight = [](int o, int i, int kh, int kw) {
    // Bf16 steps near 1.0 are 2^-7, so both values lie exactly halfway. The first would become
    // 0x3F81 if halves were rounded up, the second 0x3F81 if bits were cut off, so the pair
    // singles out round-half-to-even.
    if (o == 0 && i == 0) return 1.00390625f;
    if (o == 0 && i == 1) return 1.01171875f;
    return FloatWeight(o, i, kh, kw);
  };
  const ConvInputs setup{.weight = weight};
  std::vector<float> order;
  // A 64-byte line holds 32 bf16 values, so the 64 input channels split into two blocks, each with
  // all 64 output channels. Input channel 32 of output 0 therefore sits at value 2048, not at
  // value 32.
  for (int ib = 0; ib < 2; ++ib) {
    for (int oc = 0; oc < 64; ++oc) {
      for (int ic = 0; ic < 32; ++ic) order.push_back(weight(oc, ib * 32 + ic, 0, 0));
    }
  }
  const Orvik2ConvParameter p = Orvik2<ir::Conv2d>(setup);
  ASSERT_EQ(p.data.size(), 8192u);
  EXPECT_EQ(p.data, Bf16Bytes(order));
  // These literals do not depend on Bf16Bits: 0x3F80 and 0x3F82, low byte first.
  EXPECT_EQ(p.data[0], 0x80);
  EXPECT_EQ(p.data[1], 0x3F);
  EXPECT_EQ(p.data[2], 0x82);
  EXPECT_EQ(p.data[3], 0x3F);
  // MakeConv gives float nodes no zero point, and the result is expected to report 0.
  EXPECT_EQ(p.input_zp, 0);
  ExpectRawChunks(p, 2, kC);
  EXPECT_EQ(Orvik2<ir::TransConv2d>(setup).data, p.data);

  try {
    Orvik2<ir::Conv2d>(setup, Preset(Arch::Vertical));
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Vertical load is not supported on BF16 mode");
  }
}

TEST(Orvik2ConvParameters, Bf16DepthwiseBlocksOf32OutputChannels) {
  const ConvInputs setup{.i = 1, .h = 3, .w = 3, .groups = 64};
  std::vector<float> order;
  for (int ob = 0; ob < 2; ++ob) {
    for (int k = 0; k < 9; ++k) {
      // One tap of 32 output channels fills a 64-byte line, and all nine taps of a block come
      // before the next block. Channel 33 at tap 4 is value (9 + 4) * 32 + 1 = 417, at byte 834.
      for (int oc = 0; oc < 32; ++oc) order.push_back(FloatWeight(ob * 32 + oc, 0, k / 3, k % 3));
    }
  }
  // Unlike the full bf16 blocks, depthwise weights are accepted in both directions, with identical
  // bytes.
  for (const auto direction : {Arch::Horizontal, Arch::Vertical}) {
    SCOPED_TRACE(direction == Arch::Horizontal ? "Horizontal" : "Vertical");
    const Orvik2ConvParameter p = Orvik2<ir::Conv2d>(setup, Preset(direction));
    EXPECT_EQ(p.data, Bf16Bytes(order));
    ExpectRawChunks(p, 2, 9 * kC);
  }
}

// Zero except one weight in `every`, at positions given by a fixed hash.
float Sparse(int o, int i, int kh, int kw, int every) {
  // The product wraps modulo 2^32, which is well defined for unsigned values, so the pattern is
  // the same on each run. Position (0, 0, 0, 0) hashes to 0 and is kept for every `every`. Kept
  // weights are non-zero because Weight returns no zero.
  const uint32_t h =
      static_cast<uint32_t>(o * 7919 + i * 104729 + kh * 31 + kw * 1009) * 2654435761u;
  return (h >> 7) % static_cast<uint32_t>(every) == 0 ? float(Weight(o, i, kh, kw)) : 0.0f;
}

// `config` is handed to Config as its extra lines, so it must end in a newline when it is not
// empty.
struct PackingCase {
  const char* name;
  ConvInputs setup;
  std::string config;
};

TEST(Orvik2ConvParameters, PackingNotAllowedStoresTheWeightsAsTheyAre) {
  // About nine weights in ten are zero, far above the share at which chunks compress. A raw result
  // in the loop below therefore comes from the setting under test and not from dense data.
  const WeightFn sparse = [](int o, int i, int kh, int kw) { return Sparse(o, i, kh, kw, 10); };
  const PackingCase cases[] = {
      {"disable_weight_packing",
       {.h = 3, .w = 3, .weight = sparse},
       "disable_weight_packing: true\n"},
      {"wide_input_mode",
       {.h = 3, .w = 3, .weight = sparse},
       "scheduler_config:\n  wide_input_mode: true\n"},
      {"groups", {.o = 128, .h = 3, .w = 3, .groups = 2, .weight = sparse}, ""},
      {"small channels", {.in_channels = 3, .h = 3, .w = 3, .weight = sparse}, ""},
      // The unit runs a dilated kernel tap by tap, each tap reading its own weight rows.
      {"dilated", {.h = 3, .w = 3, .dilation = 2, .weight = sparse}, ""},
      // Wide-kernel mode loads each kernel column's rows on their own.
      {"wide_kernel_mode",
       {.h = 3, .w = 3, .weight = sparse},
       "scheduler_config:\n  wide_kernel_mode: true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Orvik2ConvParameter p = Orvik2<ir::QuantizedConv2d>(c.setup, Preset(), Config(c.config));
    EXPECT_FALSE(p.can_pack);
    // Generic is built with the default configuration, so this also shows that the listed settings
    // do not change the layout.
    EXPECT_EQ(p.data, Generic<ir::QuantizedConv2d>(c.setup).data);
    ASSERT_FALSE(p.pack_info.empty());
    for (const auto& info : p.pack_info) EXPECT_FALSE(info.packed);
  }
  // The same weights compress when packing is allowed.
  const Orvik2ConvParameter allowed = Orvik2<ir::QuantizedConv2d>(cases[0].setup);
  EXPECT_TRUE(allowed.can_pack);
  ASSERT_EQ(allowed.pack_info.size(), 1u);
  EXPECT_TRUE(allowed.pack_info[0].packed);
  // A kernel one column wide is never split, so it still compresses in wide-kernel mode.
  const Orvik2ConvParameter column =
      Orvik2<ir::QuantizedConv2d>({.h = 3, .w = 1, .weight = sparse}, Preset(),
                                  Config("scheduler_config:\n  wide_kernel_mode: true\n"));
  EXPECT_TRUE(column.can_pack);
}

// Reads one packed chunk of `taps` sub-kernels back into its bytes, 64 rows of 64 bytes per
// sub-kernel, walking the layout from the descriptor and the information bytes only.
std::vector<uint8_t> ReadChunk(const std::vector<uint8_t>& data, size_t first,
                               const WeightPackInfo& info, int taps, int element_bytes) {
  // Used both as the number of lane groups in a line and as the number of lanes in a group. This
  // requires kGroups * kGroups == kC, that is 8 x 8 = 64.
  constexpr int kGroups = sparse::testing::kGroupLanes;
  std::vector<uint8_t> out(static_cast<size_t>(taps) * kC * kC, 0);
  const bool index = info.method == sparse::PackingMethod::INDEX;
  const size_t end = first + info.packed_rows * kC;
  // Reads are limited to the rows the descriptor claims. Without this check a wrong depth would
  // quietly pick up bytes of the following chunk. `data.at` separately guards the end of the blob.
  auto cell = [&](size_t row, int column) -> uint8_t {
    const size_t at = first + row * kC + column;
    if (at >= end) {
      ADD_FAILURE() << "read beyond the packed chunk at row " << row;
      return 0;
    }
    return data.at(at);
  };
  // Decoding yields values lane by lane, whereas the blob runs row by row, so lane l of group g
  // goes to column g * kGroups + l in each of the 64 rows.
  auto store = [&](int s, int g, const sparse::testing::Lanes& lanes) {
    for (int l = 0; l < kGroups; ++l) {
      for (int r = 0; r < kC; ++r) {
        out[(static_cast<size_t>(s) * kC + r) * kC + g * kGroups + l] =
            static_cast<uint8_t>(lanes[l][r]);
      }
    }
  };
  // In the aligned form all groups of all sub-kernels share one depth, so positions are computed
  // and no information bytes are read. With 9 taps and 90 packed rows the depth is 10, and
  // sub-kernel 2 starts at row 20.
  if (info.type == sparse::PackingType::ALIGNED) {
    EXPECT_EQ(info.packed_rows % taps, 0u);
    const int depth = static_cast<int>(info.packed_rows / taps);
    EXPECT_EQ(info.block_info, depth);  // the decompressor's row stride per sub-kernel
    for (int s = 0; s < taps; ++s) {
      for (int g = 0; g < kGroups; ++g) {
        store(s, g,
              sparse::testing::DecodeGroup(
                  [&](int lane, int j) { return cell(size_t(s) * depth + j, g * kGroups + lane); },
                  depth, index, element_bytes));
      }
    }
    return out;
  }
  EXPECT_EQ(info.block_info, 0);
  size_t info_row = 0;
  // In the other form each group has its own depth and its own read position, carried from one
  // sub-kernel to the next. Sub-kernels must therefore be walked in order; the start of one is
  // known only after those before it.
  std::vector<size_t> next_row(kGroups, 0);
  for (int s = 0; s < taps; ++s) {
    // The information bytes occupy columns 0 to kGroups - 1, which are the lanes of group 0. Group
    // 0 therefore starts one row lower, while the other groups continue directly after their
    // previous data, from row 0 in the first sub-kernel.
    next_row[0] = info_row + 1;
    std::vector<int> depth(kGroups);
    // Only the low six bits of an information byte are the depth, so it is at most 63. A depth of
    // 0 means the group has no rows and its position does not move.
    for (int g = 0; g < kGroups; ++g) depth[g] = cell(info_row, g) & 63;
    for (int g = 0; g < kGroups; ++g) {
      const size_t row0 = next_row[g];
      store(s, g,
            sparse::testing::DecodeGroup(
                [&](int lane, int j) { return cell(row0 + j, g * kGroups + lane); }, depth[g],
                index, element_bytes));
      next_row[g] = row0 + depth[g];
    }
    // The next information row follows group 0's data. If group 0 has depth 5 and group 1 depth 7,
    // group 0 uses rows 1 to 5 and the next information row is 6, while group 1 uses rows 0 to 6
    // and resumes at row 7.
    info_row = next_row[0];
  }
  return out;
}

// Walks the chunks of `p`: packed ones read back, raw ones compared directly, each against
// its run of `order` (the uncompressed blob); the rest of the blob is zero.
void ExpectChunksReadBack(const Orvik2ConvParameter& p, const std::vector<uint8_t>& order, int taps,
                          int element_bytes) {
  // Compression leaves the blob size unchanged: chunks move up and the space gained stays at the
  // end.
  ASSERT_EQ(p.data.size(), order.size());
  // All chunks have the same uncompressed size, and `pack_info` must not be empty. The callers
  // assert the chunk count before coming here.
  const size_t chunk_bytes = order.size() / p.pack_info.size();
  // Position in the stored blob. It falls behind j * chunk_bytes as soon as one chunk is packed,
  // so a raw chunk after a packed one does not start at its uncompressed offset.
  size_t pos = 0;
  for (size_t j = 0; j < p.pack_info.size(); ++j) {
    SCOPED_TRACE(::testing::Message() << "chunk " << j);
    const WeightPackInfo& info = p.pack_info[j];
    // `rows` remains the uncompressed count for packed chunks too; the stored length is in
    // `packed_rows`.
    EXPECT_EQ(info.rows, static_cast<uint64_t>(taps) * kC);
    const std::vector<uint8_t> chunk(order.begin() + j * chunk_bytes,
                                     order.begin() + (j + 1) * chunk_bytes);
    if (info.packed) {
      EXPECT_EQ(ReadChunk(p.data, pos, info, taps, element_bytes), chunk);
      pos += info.packed_rows * kC;
    } else {
      EXPECT_EQ(std::vector<uint8_t>(p.data.begin() + pos, p.data.begin() + pos + chunk_bytes),
                chunk);
      pos += chunk_bytes;
    }
  }
  for (size_t k = pos; k < p.data.size(); ++k) ASSERT_EQ(p.data[k], 0) << "byte " << k;
}

TEST(Orvik2ConvParameters, ChunksWithFewZerosStayRaw) {
  // 614 of 4096 zeros is at most 15 %: not worth compressing; 615 zeros are.
  for (const int zeros : {614, 615}) {
    SCOPED_TRACE(::testing::Message() << zeros << " zeros");
    const ConvInputs setup{.weight = [zeros](int o, int i, int, int) {
      // Zeros fill the block from its first position: 615 zeros are 9 whole rows and 39 more
      // weights. Since Weight returns no zero, the count is exact and `used` is 3482 or 3481.
      return o * 64 + i < zeros ? 0.0f : float(Weight(o, i, 0, 0));
    }};
    const Orvik2ConvParameter p = Orvik2<ir::QuantizedConv2d>(setup);
    EXPECT_TRUE(p.can_pack);
    EXPECT_EQ(p.sparsity.used, 4096u - zeros);
    if (zeros == 614) {
      EXPECT_EQ(p.data, Generic<ir::QuantizedConv2d>(setup).data);
      ExpectRawChunks(p, 1, kC);
      continue;
    }
    ASSERT_EQ(p.pack_info.size(), 1u);
    EXPECT_TRUE(p.pack_info[0].packed);
    ExpectChunksReadBack(p, Generic<ir::QuantizedConv2d>(setup).data, 1, 1);
  }
}

TEST(Orvik2ConvParameters, PackedChunksReadBackInt8) {
  // One chunk per 64 x 64 block: sparse, dense, very sparse and empty. The empty one stays raw:
  // packed, it would have no rows, and its convolution no cycles to run in.
  const ConvInputs setup{
      .o = 128, .i = 128, .h = 3, .w = 3, .weight = [](int o, int i, int kh, int kw) {
        // Chunks are ordered by output block, then input block, so o = 64, i = 0 is chunk 2.
        // Mixing packed and raw chunks makes the reader find raw chunk 1 behind a shortened chunk
        // 0.
        const int block = (o / 64) * 2 + i / 64;
        if (block == 0) return Sparse(o, i, kh, kw, 10);
        if (block == 1) return float(Weight(o, i, kh, kw));
        if (block == 2) return Sparse(o, i, kh, kw, 50);
        return 0.0f;
      }};
  const Orvik2ConvParameter p = Orvik2<ir::QuantizedConv2d>(setup);
  ASSERT_EQ(p.pack_info.size(), 4u);
  EXPECT_TRUE(p.pack_info[0].packed);
  EXPECT_FALSE(p.pack_info[1].packed);
  EXPECT_TRUE(p.pack_info[2].packed);
  EXPECT_FALSE(p.pack_info[3].packed);
  EXPECT_GT(p.pack_info[2].packed_rows, 0u);
  ExpectChunksReadBack(p, Generic<ir::QuantizedConv2d>(setup).data, 9, 1);
}

TEST(Orvik2ConvParameters, PackedChunksReadBackBf16) {
  const ConvInputs setup{.h = 3, .w = 3, .weight = [](int o, int i, int kh, int kw) {
                           return Sparse(o, i, kh, kw, i < 32 ? 10 : 40) * 0.37f;
                         }};
  // The uncompressed order is spelled out here: input block of 32, then tap, then output channel.
  // Nine taps of 64 x 32 values are 36864 bytes per chunk, twice.
  std::vector<float> order;
  for (int ib = 0; ib < 2; ++ib) {
    for (int k = 0; k < 9; ++k) {
      for (int oc = 0; oc < 64; ++oc) {
        for (int ic = 0; ic < 32; ++ic)
          order.push_back(setup.weight(oc, ib * 32 + ic, k / 3, k % 3));
      }
    }
  }
  const Orvik2ConvParameter p = Orvik2<ir::Conv2d>(setup);
  ASSERT_EQ(p.pack_info.size(), 2u);
  EXPECT_TRUE(p.pack_info[0].packed);
  EXPECT_TRUE(p.pack_info[1].packed);
  // Two bytes per element: each decoded line of 64 bytes holds 32 bf16 values.
  ExpectChunksReadBack(p, Bf16Bytes(order), 9, 2);
}

TEST(ConvParameters, RejectsWeightsThatAreNotConstants) {
  ConvCase<ir::QuantizedConv2d> c = MakeConv<ir::QuantizedConv2d>({});
  // The id exists but belongs to the graph input, which gives a runtime_error. An id that nothing
  // produces, below, gives an out_of_range instead.
  c.node.weight.id = "in";
  EXPECT_THROW(ComputeConvParameters(c.node, Relations(c.graph), Preset(), Config()),
               std::runtime_error);
  EXPECT_THROW(ComputeConvOrvik2Parameters(c.node, Relations(c.graph), Preset(), Config()),
               std::runtime_error);
  // Each case starts from a fresh node, because edits would otherwise add up and an earlier one
  // could cause the throw.
  c = MakeConv<ir::QuantizedConv2d>({});
  c.node.weight.id = "nowhere";
  EXPECT_THROW(ComputeConvParameters(c.node, Relations(c.graph), Preset(), Config()),
               std::out_of_range);
  c = MakeConv<ir::QuantizedConv2d>({});
  // The kernel has no W dimension, so looking up its width must fail.
  c.node.weight.shape = ir::Shape({64, 64, 1}, ir::Layout{'O', 'I', 'H'});
  EXPECT_THROW(ComputeConvParameters(c.node, Relations(c.graph), Preset(), Config()),
               std::out_of_range);
  c = MakeConv<ir::QuantizedConv2d>({});
  // The shape asks for 64 * 64 * 2 = 8192 weights while the constant holds 4096.
  c.node.weight.shape = ir::Shape({64, 64, 2, 1}, ir::layout::OIHW);  // twice the values held
  EXPECT_THROW(ComputeConvParameters(c.node, Relations(c.graph), Preset(), Config()),
               std::runtime_error);
  Arch wide = Preset();
  wide.w_width = 16;
  c = MakeConv<ir::QuantizedConv2d>({});
  EXPECT_THROW(ComputeConvParameters(c.node, Relations(c.graph), wide, Config()),
               std::invalid_argument);
  EXPECT_THROW(ComputeConvOrvik2Parameters(c.node, Relations(c.graph), wide, Config()),
               std::invalid_argument);
}

TEST(TransposeIOLowChannels, TransposesTheCountedBlocksOnly) {
  // Three 3 x 3 blocks and two spare values. With a block count of 2, values 18 to 28 must come
  // back untouched.
  std::vector<signed char> values(3 * 9 + 2);
  for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<signed char>(k);
  std::vector<signed char> expected = values;
  for (int b = 0; b < 2; ++b) {
    for (int r = 0; r < 3; ++r) {
      // In block 1, row 1, column 2 receives the value from row 2, column 1: position 14 becomes 9
      // + 6 + 1 = 16.
      for (int c = 0; c < 3; ++c)
        expected[b * 9 + r * 3 + c] = static_cast<signed char>(b * 9 + c * 3 + r);
    }
  }
  std::vector<signed char> transposed = values;
  TransposeIOLowChannels(transposed, 1, 2, 1, 1, 3);
  EXPECT_EQ(transposed, expected);

  // A zero or negative entry in any place makes the call do nothing. The first list names its type
  // so that the others can be plain braces.
  for (const auto& counts : {std::vector<int>{0, 2, 1, 1, 3},
                             {1, 0, 1, 1, 3},
                             {1, 1, 0, 1, 3},
                             {1, 1, 1, 0, 3},
                             {1, 1, 1, 1, 0},
                             {-1, 1, 1, 1, 3}}) {
    std::vector<signed char> unchanged = values;
    TransposeIOLowChannels(unchanged, counts[0], counts[1], counts[2], counts[3], counts[4]);
    EXPECT_EQ(unchanged, values);
  }
  // One 3 x 3 block needs nine values, so five must be refused.
  std::vector<signed char> short_vector(5);
  EXPECT_THROW(TransposeIOLowChannels(short_vector, 1, 1, 1, 1, 3), std::out_of_range);
}

// ---- Matrix multiplies ----

// Value (n, h, x) of the constant.
float MatValue(int n, int h, int x) { return float((n * 53 + h * 29 + x * 3) % 200 - 100) * 0.25f; }

struct MatMulCase {
  ir::InternalGraph graph;
  ir::MatMul node;
};

// x: a graph input; k: a constant of `n` x `h` x `w`, int8 or float.
MatMulCase MakeMatMul(int n, int h, int w, bool float_constant, ir::DataType output_type,
                      bool constant_is_input = false) {
  MatMulCase c;
  const ir::Tensor x{
      .type = ir::DataType::Int8, .shape = ir::Shape({n, 4, h}, ir::layout::NHW), .id = "x"};
  const ir::Tensor k{.type = float_constant ? ir::DataType::Float32 : ir::DataType::Int8,
                     .shape = ir::Shape({n, h, w}, ir::layout::NHW),
                     .id = "k"};
  c.graph.operators.emplace_back(ir::Var{.output = x});
  std::vector<float> values;
  for (int b = 0; b < n; ++b) {
    for (int r = 0; r < h; ++r) {
      for (int col = 0; col < w; ++col) values.push_back(MatValue(b, r, col));
    }
  }
  if (float_constant) {
    c.graph.operators.emplace_back(ir::FloatVecConstant{.values = values, .output = k});
  } else {
    std::vector<int8_t> bytes(values.begin(), values.end());
    c.graph.operators.emplace_back(ir::Int8VecConstant{.values = bytes, .output = k});
  }
  // Only the operand roles are swapped; both tensors keep their shapes. The node is filled before
  // it is copied into the graph, as in MakeConv.
  c.node.input = constant_is_input ? k : x;
  c.node.data = constant_is_input ? x : k;
  c.node.output = ir::Tensor{.type = output_type, .id = "mm"};
  c.graph.operators.emplace_back(c.node);
  c.graph.operators.emplace_back(ir::OutputNode{.outputs = {c.node.output}});
  return c;
}

// The same entry point serves int8 and float constants; the output type decides which kind is
// looked for.
Orvik2ConvParameter MatMulParams(const MatMulCase& c) {
  return ComputeMatMulBf16Parameters(c.node, Relations(c.graph), Preset());
}

// The constant's values block by block: for each matrix, block and row, the block's columns.
std::vector<float> ColumnBlocks(int n, int h, int w, int block) {
  std::vector<float> out;
  for (int m = 0; m < n; ++m) {
    for (int first = 0; first < w; first += block) {
      for (int r = 0; r < h; ++r) {
        // The last block is stored at its real width, without padding. For w = 100 and block = 64
        // the widths are 64 and 36, so with h = 3 the second block starts at value 3 * 64 = 192.
        for (int col = first; col < std::min(w, first + block); ++col)
          out.push_back(MatValue(m, r, col));
      }
    }
  }
  return out;
}

// Matrix constants are stored as they are, so no chunk descriptors or sparsity counts are
// expected, whether or not data was found.
void ExpectEmptyPacking(const Orvik2ConvParameter& p) {
  EXPECT_TRUE(p.pack_info.empty());
  EXPECT_FALSE(p.can_pack);
  EXPECT_EQ(p.sparsity.used, 0u);
  EXPECT_EQ(p.sparsity.total, 0u);
}

TEST(MatMulParameters, Int8BlocksOf64Columns) {
  const Orvik2ConvParameter p = MatMulParams(MakeMatMul(1, 3, 100, false, ir::DataType::Int32));
  ASSERT_EQ(p.data.size(), 300u);
  for (int r = 0; r < 3; ++r) {
    for (int x = 0; x < 64; ++x) EXPECT_EQ(int8_t(p.data[r * 64 + x]), int8_t(MatValue(0, r, x)));
    for (int x = 0; x < 36; ++x) {
      // Inside the narrow block the row stride is 36: row 1, column 70 is byte 192 + 36 + 6 = 234.
      EXPECT_EQ(int8_t(p.data[192 + r * 36 + x]), int8_t(MatValue(0, r, 64 + x)));
    }
  }
  ExpectEmptyPacking(p);

  // Whole blocks only, two matrices: no gaps.
  const std::vector<float> blocks = ColumnBlocks(2, 2, 128, 64);
  EXPECT_EQ(MatMulParams(MakeMatMul(2, 2, 128, false, ir::DataType::Int32)).data,
            Int8Bytes(std::vector<int8_t>(blocks.begin(), blocks.end())));
}

TEST(MatMulParameters, FloatBlocksOf32Columns) {
  const Orvik2ConvParameter p = MatMulParams(MakeMatMul(1, 3, 100, true, ir::DataType::Float32));
  ASSERT_EQ(p.data.size(), 600u);
  EXPECT_EQ(p.data, Bf16Bytes(ColumnBlocks(1, 3, 100, 32)));
  // Widths 32, 32, 32 and 4: the last block starts at value 288.
  auto at = [&](int value) { return uint16_t(p.data[2 * value] | p.data[2 * value + 1] << 8); };
  // Value 96 opens block 1, after 3 rows of 32. In the last block rows are 4 wide, so row 1 starts
  // at 288 + 4 = 292.
  EXPECT_EQ(at(96), Bf16Bits(MatValue(0, 0, 32)));
  EXPECT_EQ(at(288), Bf16Bits(MatValue(0, 0, 96)));
  EXPECT_EQ(at(291), Bf16Bits(MatValue(0, 0, 99)));
  EXPECT_EQ(at(292), Bf16Bits(MatValue(0, 1, 96)));
  EXPECT_EQ(at(299), Bf16Bits(MatValue(0, 2, 99)));
  ExpectEmptyPacking(p);
}

TEST(MatMulParameters, ChoosesTheConstantOperand) {
  // The input operand first, then the data operand.
  const MatMulCase input_constant = MakeMatMul(1, 2, 64, false, ir::DataType::Int32, true);
  const std::vector<float> blocks = ColumnBlocks(1, 2, 64, 64);
  const std::vector<uint8_t> expected =
      Int8Bytes(std::vector<int8_t>(blocks.begin(), blocks.end()));
  EXPECT_EQ(MatMulParams(input_constant).data, expected);
  EXPECT_EQ(MatMulParams(MakeMatMul(1, 2, 64, false, ir::DataType::Int32)).data, expected);

  // Both operands are constants with different contents and sizes: eight sevens for the input, 128
  // bytes for the data. The result shows which was taken.
  MatMulCase both = MakeMatMul(1, 2, 64, false, ir::DataType::Int32);
  ir::Int8VecConstant second{
      .values = std::vector<int8_t>(4 * 2, 7),
      .output = ir::Tensor{
          .type = ir::DataType::Int8, .shape = ir::Shape({1, 4, 2}, ir::layout::NHW), .id = "k2"}};
  // Inserted right after the graph input, ahead of the multiply that uses it.
  both.graph.operators.insert(both.graph.operators.begin() + 1, ir::InternalNodeVariant(second));
  both.node.input = ir::Tensor{.id = "k2"};
  EXPECT_EQ(MatMulParams(both).data, std::vector<uint8_t>(8, 7));

  // No constant of the output's flavour: an empty record.
  EXPECT_TRUE(MatMulParams(MakeMatMul(1, 2, 64, false, ir::DataType::Float32)).data.empty());
  MatMulCase computed = MakeMatMul(1, 2, 64, false, ir::DataType::Int32);
  // Both operands now name the graph input, so no constant is left to find.
  computed.node.data = computed.node.input;
  const Orvik2ConvParameter empty = MatMulParams(computed);
  EXPECT_TRUE(empty.data.empty());
  ExpectEmptyPacking(empty);
}

TEST(MatMulParameters, RejectsOtherOutputTypes) {
  // Int32 and Float32 are the output types the other tests use with success. The int8 constant is
  // present and valid here, so the output type alone causes the throw.
  for (const auto type : {ir::DataType::Int8, ir::DataType::BrainFloat16, ir::DataType::UInt8}) {
    try {
      MatMulParams(MakeMatMul(1, 2, 64, false, type));
      ADD_FAILURE() << "expected std::runtime_error for " << type;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported MatMul type");
    }
  }
  const MatMulCase c = MakeMatMul(1, 2, 64, false, ir::DataType::Int32);
  Arch wide = Preset();
  wide.w_width = 16;
  EXPECT_THROW(ComputeMatMulBf16Parameters(c.node, Relations(c.graph), wide),
               std::invalid_argument);
  MatMulCase unknown = c;
  // An operand id that no operator produces is an error, unlike an operand that is merely not
  // constant, which gives an empty record.
  unknown.node.data.id = "nowhere";
  EXPECT_THROW(MatMulParams(unknown), std::out_of_range);
}

}  // namespace
}  // namespace nyra::compile::parameter
