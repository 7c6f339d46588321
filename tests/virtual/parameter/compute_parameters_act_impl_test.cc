// Activation and upsampling parameter blobs, byte for byte, on the first-generation preset's
// 64 channels (the generic functions do not depend on the preset beyond C and w).
#include "virtual/parameter/compute_parameters_act_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/arch.h"
#include "interpreter/quantized_ops.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "support/ir_builders.h"

namespace nyra::compile::parameter {
namespace {

using test::T;

using execute::quantized_ops::GetFixedPointMultiplierShift;
using execute::quantized_ops::HwRequantizeVal;

// This is also the byte stride between rows in Rows, so it has to match the channel count of the
// preset. With any other value the offsets would land in the wrong lane.
constexpr int kC = 64;

// Returns a fresh object on each call, so ParameterArch can change fields of its copies without
// touching the arch the other tests use.
Arch Preset() { return *Arch::FromString("arch: AXOM180R0002"); }

// Reads rows of a blob: row r of group g starts at byte (g * rows_per_group + r) * C.
struct Rows {
  // Held by reference, so the blob has to outlive the view. The tests therefore keep the parameter
  // record in a named variable while they read from it.
  const std::vector<uint8_t>& data;
  int rows_per_group;

  uint8_t At(int g, int r, int c) const {
    // The checked at() turns a blob shorter than expected into an exception, and so a failed test,
    // instead of a read past the end.
    return data.at(static_cast<size_t>((g * rows_per_group + r) * kC + c));
  }
  // A 32-bit value is spread over four consecutive rows of one lane, lowest byte first. With 64
  // lanes, the value at row 4 of lane 0 in group 0 comes from bytes 256, 320, 384 and 448.
  int32_t Int32(int g, int first_row, int c) const {
    uint32_t v = 0;
    // Each byte is widened to uint32_t before the shift, because moving a byte of 0x80 or more up
    // by 24 bits would not fit a signed int.
    for (int k = 0; k < 4; ++k) v |= uint32_t{At(g, first_row + k, c)} << (8 * k);
    return static_cast<int32_t>(v);
  }
  // The exponent is the fifth row of a requantisation block and is signed: a stored 0xFA reads
  // back as -6.
  int8_t Exponent(int g, int first_row, int c) const {
    return static_cast<int8_t>(At(g, first_row + 4, c));
  }
  // The requantisation block at `first_row` equals the multiplier of `ratio` in lane c.
  void ExpectRequant(int g, int first_row, int c, double ratio) const {
    // With width 27 the ratio equals m * 2^e / 2^26. For example, 1.0 is 0.5 * 2^1, which gives m
    // = 33554432 and e = 1; 0.1 is 0.8 * 2^-3, which gives m = 53687091 and e = -3.
    const auto [m, e] = GetFixedPointMultiplierShift(ratio, 27);
    EXPECT_EQ(Int32(g, first_row, c), m) << "group " << g << " row " << first_row << " lane " << c;
    EXPECT_EQ(Exponent(g, first_row, c), e)
        << "group " << g << " row " << first_row << " lane " << c;
  }
};

// Neighbouring lanes get different values as long as step is not 0, so a value written to the
// wrong lane or group shows up as a mismatch. The default regular bias runs from -1000 to 1331 and
// so covers both signs.
std::vector<int32_t> Ramp(size_t count, int32_t first, int32_t step) {
  std::vector<int32_t> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = first + static_cast<int32_t>(i) * step;
  return values;
}

// Gives 0.001, 0.002 and so on, computed in float. No scale is 0, so the ratios built from them
// are finite; the zero-scale case is set up separately in Orvik1ActParameters.
std::vector<float> Scales(size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = 0.001f * static_cast<float>(i + 1);
  return values;
}

// The graph of one activation node and its constants.
struct ActGraph {
  ir::InternalGraph graph;

  // Adds the constant to the graph and returns a tensor with the same id. The node stores that
  // tensor, and the id ties it back to the constant.
  ir::Tensor Float(const std::string& id, std::vector<float> values) {
    graph.operators.emplace_back(
        ir::FloatVecConstant{.values = std::move(values), .output = T(id)});
    return T(id);
  }
  ir::Tensor Int(const std::string& id, std::vector<int32_t> values) {
    graph.operators.emplace_back(
        ir::Int32VecConstant{.values = std::move(values), .output = T(id)});
    return T(id);
  }
};

// The defaults describe an Int8 output with the full clip range and no slope, which yields neither
// an act nor a leaky block. Tests override single fields with designated initialisers, which must
// follow the declaration order, so reordering fields here breaks their calls.
struct RegularInputs {
  std::vector<int32_t> bias = Ramp(kC, -1000, 37);
  std::vector<float> input_scale = Scales(kC);
  float output_scale = 0.05f;
  int32_t input_zp = 3;
  int32_t output_zp = 0;
  ir::DataType output_type = ir::DataType::Int8;
  int32_t clip_min = -128;
  int32_t clip_max = 127;
  double negative_slope = 0.0;
  // The codes differ between the two families. The generic functions take 7 for hard swish and
  // report 8 with a leaky slope; the Orvik1 functions take 1 for hard swish and report 2 with a
  // leaky slope.
  int32_t act_type = 2;
  double scale_factor = 0.0;
};

// The node here and the one inside the graph are separate copies. A test that edits node after
// construction leaves the graph's copy as it was.
struct RegularCase {
  ActGraph g;
  ir::ActRegular node;
};

// The order of these calls fixes the operator indices: bias is 0, input scale 1, input zero point
// 2, output scale 3, output zero point 4 and the node 5. RejectsEmptyAndMisplacedConstants
// replaces operators by index and depends on it.
RegularCase Regular(const RegularInputs& s) {
  RegularCase out;
  out.node.input = T("in", ir::DataType::Int8);
  out.node.bias = out.g.Int("bias", s.bias);
  out.node.input_scale = out.g.Float("isc", s.input_scale);
  out.node.input_zero_point = out.g.Int("izp", {s.input_zp});
  out.node.output_scale = out.g.Float("osc", {s.output_scale});
  out.node.output_zero_point = out.g.Int("ozp", {s.output_zp});
  out.node.output = T("act", s.output_type);
  out.node.clip_min = s.clip_min;
  out.node.clip_max = s.clip_max;
  out.node.negative_slope = s.negative_slope;
  out.node.act_type = s.act_type;
  out.node.scale_factor = s.scale_factor;
  out.g.graph.operators.emplace_back(out.node);
  return out;
}

// The local case owns the graph, so the graph stays alive for the whole call that looks constants
// up through Relations.
ActRegularParameter ComputeRegular(const RegularInputs& s, const Arch& arch = Preset()) {
  RegularCase c = Regular(s);
  return ComputeActRegularParameters(c.node, Relations(c.g.graph), arch);
}

ActRegularOrvik1Parameter ComputeRegularOrvik1(const RegularInputs& s) {
  RegularCase c = Regular(s);
  return ComputeActRegularOrvik1Parameters(c.node, Relations(c.g.graph), Preset());
}

// The clip pair 0 and 0 stands for no clipping here, unlike the regular inputs, where the full
// range of the output type does. The three zero points differ from each other, as do the scales of
// input 1 and the output, so swapped operands change the result.
struct ResidualInputs {
  std::vector<int32_t> bias = Ramp(kC, 500, -11);
  std::vector<float> input0_scale = Scales(kC);
  float input1_scale = 0.04f;
  float output_scale = 0.05f;
  int32_t input0_zp = 2;
  int32_t input1_zp = -7;
  int32_t output_zp = 5;
  int32_t clip_min = 0;
  int32_t clip_max = 0;
  double negative_slope = 0.0;
  // Selects the order of sum and activation. In the generic blob it turns the last requantisation
  // into 1.0; in the Orvik1 blob it changes the divisor of the second one.
  bool add_before_act = false;
  int32_t act_type = 2;
};

struct ResidualCase {
  ActGraph g;
  ir::ActResidual node;
};

// Only input 0 has a bias and per-channel scales; input 1 gets one scale and one zero point for
// the whole tensor.
ResidualCase Residual(const ResidualInputs& s) {
  ResidualCase out;
  out.node.input0 = T("in0", ir::DataType::Int8);
  out.node.input1 = T("in1", ir::DataType::Int8);
  out.node.bias0 = out.g.Int("bias", s.bias);
  out.node.input0_scale = out.g.Float("isc0", s.input0_scale);
  out.node.input0_zero_point = out.g.Int("izp0", {s.input0_zp});
  out.node.input1_scale = out.g.Float("isc1", {s.input1_scale});
  out.node.input1_zero_point = out.g.Int("izp1", {s.input1_zp});
  out.node.output_scale = out.g.Float("osc", {s.output_scale});
  out.node.output_zero_point = out.g.Int("ozp", {s.output_zp});
  out.node.output = T("res", ir::DataType::Int8);
  out.node.clip_min = s.clip_min;
  out.node.clip_max = s.clip_max;
  out.node.negative_slope = s.negative_slope;
  out.node.add_before_act = s.add_before_act;
  out.node.act_type = s.act_type;
  out.g.graph.operators.emplace_back(out.node);
  return out;
}

ActResidualParameter ComputeResidual(const ResidualInputs& s) {
  ResidualCase c = Residual(s);
  return ComputeActResidualParameters(c.node, Relations(c.g.graph), Preset());
}

ActResidualOrvik1Parameter ComputeResidualOrvik1(const ResidualInputs& s) {
  ResidualCase c = Residual(s);
  return ComputeActResidualOrvik1Parameters(c.node, Relations(c.g.graph), Preset());
}

// ---- Generic and second-generation activation blobs ----

TEST(ActRegularParameters, FullRangeClipHasNoActBlock) {
  const RegularInputs setup;
  const ActRegularParameter p = ComputeRegular(setup);
  // 14 rows of 64 bytes: 4 for the bias and 5 for each of the two requantisation blocks.
  ASSERT_EQ(p.data.size(), 896u);
  EXPECT_EQ(p.offset, 0u);
  EXPECT_EQ(p.group_size, 896);
  // The node asks for type 2, but without an act block the record reports 0.
  EXPECT_EQ(p.act_type, 0);
  EXPECT_EQ(p.input0_zp, 0);
  EXPECT_EQ(p.output0_zp, 0);
  // The node's input zero point of 3 belongs to the second stage; the first stage has 0 on both
  // sides.
  EXPECT_EQ(p.input1_zp, 3);
  EXPECT_EQ(p.output1_zp, 0);
  EXPECT_EQ(p.bias_size, 256);
  EXPECT_EQ(p.act_size, 0);
  EXPECT_EQ(p.req_size, 320);
  EXPECT_EQ(p.leaky_size, 0);
  EXPECT_TRUE(p.has_bias);
  EXPECT_FALSE(p.has_act);
  EXPECT_TRUE(p.has_req0);
  EXPECT_TRUE(p.has_req1);
  EXPECT_FALSE(p.has_leaky);
  const Rows rows{p.data, 14};
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(rows.Int32(0, 0, c), setup.bias[c]);
    // req0 without hard swish: exactly 1.0.
    EXPECT_EQ(rows.At(0, 4, c), 0x00);
    EXPECT_EQ(rows.At(0, 5, c), 0x00);
    EXPECT_EQ(rows.At(0, 6, c), 0x00);
    // Rows 4 to 7 hold 0x02000000, which is 2^25, and row 8 holds exponent 1. Together they are
    // the fixed-point form of 1.0.
    EXPECT_EQ(rows.At(0, 7, c), 0x02);
    EXPECT_EQ(rows.At(0, 8, c), 0x01);
    // The float 0.05f is widened to double before dividing. The double literal 0.05 is a slightly
    // different number and could give another multiplier.
    rows.ExpectRequant(0, 9, c, static_cast<double>(setup.input_scale[c]) / 0.05f);
  }
}

// One output type with a clip pair, and whether that pair should produce an act block.
struct RangeCase {
  std::string name;
  ir::DataType type;
  int32_t clip_min;
  int32_t clip_max;
  bool act;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a raw
// byte dump.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class ActRegularRangeTest : public ::testing::TestWithParam<RangeCase> {};

// Whether a clip pair is full range depends on the output type. The pair -128 to 127 covers Int8
// and needs no block, but the same pair on UInt8 does.
TEST_P(ActRegularRangeTest, ActBlockUnlessFullRange) {
  const RangeCase& c = GetParam();
  const ActRegularParameter p =
      ComputeRegular({.output_type = c.type, .clip_min = c.clip_min, .clip_max = c.clip_max});
  EXPECT_EQ(p.has_act, c.act);
  // The act block adds 8 rows, two 32-bit words per lane, to the 14 others: 8 * 64 = 512 bytes.
  EXPECT_EQ(p.data.size(), (c.act ? 22u : 14u) * kC);
  EXPECT_EQ(p.act_type, c.act ? 2 : 0);
  EXPECT_EQ(p.act_size, c.act ? 512 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    ActRegularParameters, ActRegularRangeTest,
    ::testing::Values(RangeCase{"Int8Full", ir::DataType::Int8, -128, 127, false},
                      RangeCase{"UInt8Full", ir::DataType::UInt8, 0, 255, false},
                      RangeCase{"Int8Relu", ir::DataType::Int8, 0, 127, true},
                      RangeCase{"UInt8WithInt8Range", ir::DataType::UInt8, -128, 127, true}),
    [](const auto& info) { return info.param.name; });

TEST(ActRegularParameters, ClipBoundCountsFromTheOutputZeroPoint) {
  // The output zero point is 0, so the upper bound is 100 - 0 = 100.
  const ActRegularParameter p = ComputeRegular({.clip_min = 0, .clip_max = 100});
  const Rows rows{p.data, 22};
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(rows.At(0, 4, c), 100);
    // Rows 5 to 7 are the high bytes of the upper bound, and rows 8 to 11 are the whole second
    // word, which is 0.
    for (int r = 5; r < 12; ++r) EXPECT_EQ(rows.At(0, r, c), 0) << "row " << r;
  }
  // The bound saturates to 9 bits.
  const ActRegularParameter high = ComputeRegular({.output_zp = -200, .clip_min = 0});
  // 127 - (-200) = 327 is cut to 255 in the first record, and -128 - 200 = -328 is cut to -256 in
  // this one.
  const ActRegularParameter low = ComputeRegular({.output_zp = 200, .clip_max = -128});
  EXPECT_EQ((Rows{high.data, 22}.Int32(0, 4, 7)), 255);
  EXPECT_EQ((Rows{low.data, 22}.Int32(0, 4, 7)), -256);
}

// Hard swish brings the act block even though the clip pair is the full Int8 range. Its two words
// are 6 and 3 in units of the output scale: 6 / 0.05 = 120 and 3 / 0.05 = 60.
TEST(ActRegularParameters, HardSwishBoundsAndRescale) {
  const ActRegularParameter p =
      ComputeRegular({.output_scale = 0.05f, .act_type = 7, .scale_factor = 1.0 / 6.0});
  EXPECT_EQ(p.act_type, 7);
  ASSERT_TRUE(p.has_act);
  const Rows rows{p.data, 22};
  const double s_out = 0.05f;
  // The ratio comes to 0.05 / 6, about 0.00833, which is 0.533 * 2^-6; hence the exponent of -6
  // below and the byte 0xFA in row 16.
  const auto [m, e] = GetFixedPointMultiplierShift(((s_out * (1.0 / 6.0)) * s_out) / s_out, 27);
  EXPECT_EQ(e, -6);
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(rows.Int32(0, 4, c), 120);
    EXPECT_EQ(rows.Int32(0, 8, c), 60);
    EXPECT_EQ(rows.Int32(0, 12, c), m);
    EXPECT_EQ(rows.At(0, 16, c), 0xFA);
  }
}

TEST(ActRegularParameters, LeakySlopeBlockAndCode) {
  for (const bool with_act : {false, true}) {
    const ActRegularParameter p =
        ComputeRegular({.clip_min = with_act ? 0 : -128, .negative_slope = 0.1});
    // The leaky code replaces the clip code 2 when both blocks are present.
    EXPECT_EQ(p.act_type, 8);
    EXPECT_TRUE(p.has_leaky);
    EXPECT_EQ(p.leaky_size, 320);
    // The leaky block adds 5 rows to the 14 without or the 22 with an act block.
    const int rows_per_group = with_act ? 27 : 19;
    ASSERT_EQ(p.data.size(), static_cast<size_t>(rows_per_group * kC));
    const Rows rows{p.data, rows_per_group};
    // The block sits at the end of the group, so its first row moves when the act block is
    // present.
    const int leaky = rows_per_group - 5;
    for (int c = 0; c < kC; ++c) {
      // The slope goes in by itself, with no scale ratio: 0.1 gives the multiplier 53687091, which
      // is 0x03333333, and the exponent -3, which is 0xFD.
      EXPECT_EQ(rows.At(0, leaky + 0, c), 0x33);
      EXPECT_EQ(rows.At(0, leaky + 1, c), 0x33);
      EXPECT_EQ(rows.At(0, leaky + 2, c), 0x33);
      EXPECT_EQ(rows.At(0, leaky + 3, c), 0x03);
      EXPECT_EQ(rows.At(0, leaky + 4, c), 0xFD);
    }
  }
  // A leaky block needs a slope above 0; zero and negative slopes leave both the block and the
  // code out.
  for (const double slope : {0.0, -0.1}) {
    const ActRegularParameter p = ComputeRegular({.negative_slope = slope});
    EXPECT_FALSE(p.has_leaky);
    EXPECT_EQ(p.act_type, 0);
  }
}

// 63 bias values fill no whole group of 64, so no parameters are written. The sizes, flags and
// zero points of the record are still filled in.
TEST(ActRegularParameters, FewerBiasValuesThanChannelsGiveAnEmptyBlob) {
  const ActRegularParameter p = ComputeRegular({.bias = Ramp(kC - 1, 0, 1), .output_zp = 9});
  EXPECT_TRUE(p.data.empty());
  EXPECT_EQ(p.group_size, 896);
  EXPECT_EQ(p.output0_zp, 9);
  EXPECT_EQ(p.req_size, 320);
  EXPECT_TRUE(p.has_req1);
}

TEST(ActRegularParameters, GroupsReadTheirOwnChannels) {
  // 197 values make three whole groups; the 5 left over produce no bytes.
  const RegularInputs setup{.bias = Ramp(3 * kC + 5, 7, 3), .input_scale = Scales(3 * kC + 5)};
  const ActRegularParameter p = ComputeRegular(setup);
  ASSERT_EQ(p.data.size(), 3u * 896u);
  const Rows rows{p.data, 14};
  for (int g = 0; g < 3; ++g) {
    for (int c = 0; c < kC; ++c) {
      EXPECT_EQ(rows.Int32(g, 0, c), setup.bias[g * kC + c]);
      // Group g has to read from index g * 64 onwards in both arrays. A function that reused the
      // first group's scales would pass with one group and fail here.
      rows.ExpectRequant(g, 9, c, static_cast<double>(setup.input_scale[g * kC + c]) / 0.05f);
    }
  }
}

// A scale vector of length one is spread over all channels and gives the same bytes as writing the
// value out 128 times.
TEST(ActRegularParameters, OneInputScaleServesEveryChannel) {
  const ActRegularParameter single =
      ComputeRegular({.bias = Ramp(2 * kC, 0, 1), .input_scale = {0.003f}});
  const ActRegularParameter repeated = ComputeRegular(
      {.bias = Ramp(2 * kC, 0, 1), .input_scale = std::vector<float>(2 * kC, 0.003f)});
  EXPECT_EQ(single.data, repeated.data);
}

struct BadConstantCase {
  std::string name;
  RegularInputs setup;
};

void PrintTo(const BadConstantCase& c, std::ostream* os) { *os << c.name; }

// Covers input scales that can neither be read per channel nor be spread from one value: 2 scales
// for 64 bias values, and none at all. The empty case has no bias either, so the error must come
// even when there is no group to write.
class ActRegularBadConstantTest : public ::testing::TestWithParam<BadConstantCase> {};

TEST_P(ActRegularBadConstantTest, ThrowsNamingTheNode) {
  // Both families have to reject the same inputs and name the node by its output id, which is
  // 'act'.
  for (const bool orvik1 : {false, true}) {
    try {
      if (orvik1) {
        ComputeRegularOrvik1(GetParam().setup);
      } else {
        ComputeRegular(GetParam().setup);
      }
      // Reached when nothing was thrown. It records the failure without leaving the loop, so the
      // second family is still checked.
      ADD_FAILURE() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("ActRegular 'act'"), std::string::npos) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ActRegularParameters, ActRegularBadConstantTest,
    ::testing::Values(BadConstantCase{"ShortInputScale", {.input_scale = Scales(2)}},
                      BadConstantCase{"EmptyInputScale", {.bias = {}, .input_scale = {}}}),
    [](const auto& info) { return info.param.name; });

TEST(ActRegularParameters, RejectsEmptyAndMisplacedConstants) {
  RegularCase empty_scale = Regular({});
  // Index 3 is the output scale in the order Regular() adds its operators. The constant is found
  // but holds no value to read.
  empty_scale.g.graph.operators[3] =
      ir::FloatVecConstant{.values = {}, .output = T("osc", ir::DataType::Int8)};
  EXPECT_THROW(
      ComputeActRegularParameters(empty_scale.node, Relations(empty_scale.g.graph), Preset()),
      std::runtime_error);

  RegularCase wrong_kind = Regular({});
  // Index 0 is the bias, replaced by a float constant where an int32 one is expected. The message
  // has to name the constant, not just the node.
  wrong_kind.g.graph.operators[0] =
      ir::FloatVecConstant{.values = {1.0f}, .output = T("bias", ir::DataType::Int8)};
  try {
    ComputeActRegularParameters(wrong_kind.node, Relations(wrong_kind.g.graph), Preset());
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'bias'"), std::string::npos) << e.what();
  }

  RegularCase missing = Regular({});
  // No operator in the graph produces this id, so the lookup itself fails. std::out_of_range does
  // not derive from std::runtime_error, so the two kinds of failure stay distinct.
  missing.node.output_scale = T("nowhere", ir::DataType::Int8);
  EXPECT_THROW(ComputeActRegularParameters(missing.node, Relations(missing.g.graph), Preset()),
               std::out_of_range);
}

TEST(ParameterArch, RejectsNarrowWeightsAndFewChannels) {
  Arch narrow = Preset();
  narrow.w_width = 4;
  Arch few = Preset();
  few.channels = 4;
  for (const auto& [arch, field] : {std::pair{narrow, "w_width"}, std::pair{few, "channels"}}) {
    try {
      // Eight values are two whole groups for the arch with 4 channels but less than one group for
      // the arch with 64, and the arch must be refused in both cases.
      ComputeRegular({.bias = Ramp(8, 0, 1), .input_scale = Scales(8)}, arch);
      ADD_FAILURE() << "expected std::invalid_argument for " << field;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }
}

TEST(ActResidualParameters, ActBlockFromTheClipPairOrHardSwish) {
  // The default clip pair of 0 and 0 gives no act block. The 19 rows are 4 of bias and three
  // requantisation blocks of 5.
  const ActResidualParameter plain = ComputeResidual({});
  EXPECT_FALSE(plain.has_act);
  EXPECT_EQ(plain.data.size(), 19u * kC);
  EXPECT_EQ(plain.group_size, 19 * kC);
  EXPECT_EQ(plain.act_type, 0);
  const ActResidualParameter hswish = ComputeResidual({.act_type = 7});
  EXPECT_TRUE(hswish.has_act);
  EXPECT_EQ(hswish.data.size(), 27u * kC);
  EXPECT_EQ(hswish.act_type, 7);

  const Rows rows{hswish.data, 27};
  // The activation works in the scale of input 1, so the bounds are 6 and 3 divided by 0.04.
  const double s1 = 0.04f;
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(rows.Int32(0, 4, c), 150);  // 6 / 0.04
    EXPECT_EQ(rows.Int32(0, 8, c), 75);
    // The three blocks in row order: the rescale after hard swish, 0.04 * 0.04 / 6 / 0.05, about
    // 0.00533; input 0 to the scale of input 1; and input 1 to the output, 0.8.
    rows.ExpectRequant(0, 12, c, (s1 * (s1 * (1.0 / 6.0))) / static_cast<double>(0.05f));
    rows.ExpectRequant(0, 17, c, static_cast<double>(Scales(kC)[c]) / s1);
    rows.ExpectRequant(0, 22, c, s1 / static_cast<double>(0.05f));
  }
}

// Uses all the blocks at once. The 32 rows are bias from 0, act from 4, the requantisations from
// 12, 17 and 22, and leaky from 27.
TEST(ActResidualParameters, RecordAndBlocks) {
  const ResidualInputs setup{
      .clip_min = -10, .clip_max = 100, .negative_slope = 0.2, .add_before_act = true};
  const ActResidualParameter p = ComputeResidual(setup);
  EXPECT_EQ(p.act_type, 8);
  EXPECT_EQ(p.input0_zp, 0);
  EXPECT_EQ(p.output0_zp, 5);
  EXPECT_EQ(p.input1_zp, 2);
  EXPECT_EQ(p.output1_zp, 0);
  EXPECT_EQ(p.input2_zp, -7);
  EXPECT_EQ(p.output2_zp, 0);
  EXPECT_EQ(p.group_size, 32 * kC);
  EXPECT_EQ(p.bias_size, 256);
  EXPECT_EQ(p.act_size, 512);
  EXPECT_EQ(p.req0_size, 320);
  EXPECT_EQ(p.req1_size, 320);
  EXPECT_EQ(p.leaky_size, 320);
  ASSERT_EQ(p.data.size(), 32u * kC);
  const Rows rows{p.data, 32};
  const double s1 = 0.04f;
  const double s_out = 0.05f;
  // The upper clip value moves from the output scale to that of input 1: subtract the output zero
  // point 5, then multiply by 0.05 / 0.04, rounding into 9 bits.
  const int64_t upper = HwRequantizeVal(100, 5, 0, s1, s_out, 27, 0, 9);
  EXPECT_EQ(upper, 119);  // 95 * 1.25 = 118.75
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(rows.Int32(0, 0, c), setup.bias[c]);
    EXPECT_EQ(rows.Int32(0, 4, c), upper);
    // The second word is 0 even though clip_min is -10.
    EXPECT_EQ(rows.Int32(0, 8, c), 0);
    // With the sum taken first, this block carries the step from the scale of input 1 to the
    // output scale, 0.04 / 0.05 = 0.8.
    rows.ExpectRequant(0, 12, c, s1 / s_out);
    rows.ExpectRequant(0, 17, c, static_cast<double>(setup.input0_scale[c]) / s1);
    EXPECT_EQ(rows.Int32(0, 22, c), 33554432);  // req2 with add_before_act: 1.0
    EXPECT_EQ(rows.Exponent(0, 22, c), 1);
    // Unlike the regular generic blob, the slope here includes the step to the output scale: 0.04
    // * 0.2 / 0.05 = 0.16.
    rows.ExpectRequant(0, 27, c, (s1 * 0.2) / s_out);
  }
}

// ---- First-generation activation blobs ----

TEST(ActRegularOrvik1Parameters, NineRowsWithoutActOrLeaky) {
  // The first-generation group has a single requantisation block, straight from input to output
  // scale, so it takes 4 + 5 = 9 rows.
  for (const auto& [type, lo, hi] :
       {std::tuple{ir::DataType::Int8, -128, 127}, std::tuple{ir::DataType::UInt8, 0, 255}}) {
    const RegularInputs setup{
        .output_zp = 4, .output_type = type, .clip_min = lo, .clip_max = hi, .act_type = 0};
    const ActRegularOrvik1Parameter p = ComputeRegularOrvik1(setup);
    ASSERT_EQ(p.data.size(), 9u * kC);
    EXPECT_EQ(p.group_size, 9 * kC);
    EXPECT_EQ(p.act_type, 0);
    EXPECT_EQ(p.input_zp, 3);
    EXPECT_EQ(p.output_zp, 4);
    EXPECT_EQ(p.bias_size, 256);
    EXPECT_EQ(p.act_size, 0);
    EXPECT_EQ(p.req_size, 320);
    EXPECT_EQ(p.leaky_size, 0);
    EXPECT_TRUE(p.has_bias);
    EXPECT_FALSE(p.has_act);
    EXPECT_TRUE(p.has_req);
    EXPECT_FALSE(p.has_leaky);
    const Rows rows{p.data, 9};
    for (int c = 0; c < kC; ++c) {
      EXPECT_EQ(rows.Int32(0, 0, c), setup.bias[c]);
      rows.ExpectRequant(0, 4, c, static_cast<double>(setup.input_scale[c]) / 0.05f);
    }
  }
  // The full range of Int8 is not that of UInt8, so the act block comes back.
  const ActRegularOrvik1Parameter crossed = ComputeRegularOrvik1(
      {.output_type = ir::DataType::UInt8, .clip_min = -128, .clip_max = 127, .act_type = 0});
  EXPECT_TRUE(crossed.has_act);
}

TEST(ActRegularOrvik1Parameters, HardSwishAlwaysBringsTheActBlock) {
  const RegularInputs setup{.input_scale = Scales(kC), .act_type = 1, .scale_factor = 1.0 / 6.0};
  const ActRegularOrvik1Parameter p = ComputeRegularOrvik1(setup);
  ASSERT_TRUE(p.has_act);
  EXPECT_EQ(p.act_type, 1);
  EXPECT_EQ(p.act_size, 512);
  ASSERT_EQ(p.data.size(), 17u * kC);
  const Rows rows{p.data, 17};
  for (int c = 0; c < kC; ++c) {
    const float s = setup.input_scale[c];
    // The bounds apply before requantisation, so they are in each channel's own input scale and
    // include the input zero point 3. They therefore differ from lane to lane.
    EXPECT_EQ(rows.Int32(0, 4, c), static_cast<int32_t>(std::roundf(3.0f + 6.0f / s)));
    EXPECT_EQ(rows.Int32(0, 8, c), static_cast<int32_t>(std::roundf(3.0f + 3.0f / s)));
    const double sd = s;
    // Hard swish multiplies two values of scale s, so the result carries s * s / 6 before division
    // by the output scale.
    rows.ExpectRequant(0, 12, c, sd * ((1.0 / 6.0) * sd) / static_cast<double>(0.05f));
  }
  EXPECT_EQ(rows.Int32(0, 4, 0), 6003);  // 3 + 6 / 0.001
}

// 6 / 1e-12 has no int32 form: an error naming the node rather than an undefined conversion.
// A trained channel of near-zero weights has a tiny input scale: its bounds 6/s and 3/s pass
// 2^31 and saturate, so that they never bind (once the node was refused); the other channels
// keep theirs.
TEST(ActRegularOrvik1Parameters, SaturatesHardSwishBoundsBeyond32Bits) {
  // The ordinary lanes use 0.05, so a function that saturated the whole block because of lanes 3
  // and 5 would fail the checks on lane 0.
  std::vector<float> scales(kC, 0.05f);
  scales[3] = 1e-12f;
  scales[5] = 2e-9f;  // 6/s = 3e9 passes, 3/s = 1.5e9 fits
  const ActRegularOrvik1Parameter p =
      ComputeRegularOrvik1({.input_scale = scales, .act_type = 1, .scale_factor = 1.0 / 6.0});
  const Rows rows{p.data, 17};
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(rows.Int32(0, 4, 3), kMax);
  EXPECT_EQ(rows.Int32(0, 8, 3), kMax);
  EXPECT_EQ(rows.Int32(0, 4, 5), kMax);
  // Computed in float on purpose: near 1.5e9 neighbouring floats are 128 apart, so adding the zero
  // point 3 has no effect. An integer or double calculation would expect a different number.
  EXPECT_EQ(rows.Int32(0, 8, 5), static_cast<int32_t>(std::roundf(3.0f + 3.0f / 2e-9f)));
  EXPECT_EQ(rows.Int32(0, 4, 0), 123);  // input zero point 3 + 6 / 0.05
  EXPECT_EQ(rows.Int32(0, 8, 0), 63);
}

TEST(ActRegularOrvik1Parameters, ClipBoundInTheAccumulatorDomain) {
  const RegularInputs setup{.input_scale = std::vector<float>(kC, 0.05f),
                            .input_zp = 3,
                            .output_zp = -4,
                            .clip_min = 0,
                            .clip_max = 100,
                            .act_type = 0};
  const ActRegularOrvik1Parameter p = ComputeRegularOrvik1(setup);
  const Rows rows{p.data, 17};
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(rows.Int32(0, 4, c), 107);  // equal scales: 100 - (-4) + 3
    // The lower word is 0 and does not take the input zero point, unlike the upper one.
    EXPECT_EQ(rows.Int32(0, 8, c), 0);
  }
  const RegularInputs scaled{.clip_min = 0, .clip_max = 100, .act_type = 0};
  const ActRegularOrvik1Parameter q = ComputeRegularOrvik1(scaled);
  const Rows qrows{q.data, 17};
  for (int c = 0; c < kC; ++c) {
    // The bound is kept in 32 bits here, not in the 9 bits of the generic residual blob, since
    // dividing by a small input scale makes it large.
    EXPECT_EQ(qrows.Int32(0, 4, c),
              HwRequantizeVal(100, 0, 3, scaled.input_scale[c], 0.05f, 27, 0, 32));
  }
  EXPECT_EQ(qrows.Int32(0, 4, 0), 5003);  // 100 * 0.05 / 0.001 + 3
}

// The 22 rows are bias 4, act 8, requantisation 5 and leaky 5, so the leaky block starts at row
// 17. Its ratio holds slope and scales together: lane 0 has 0.001 * 0.25 / 0.05 = 0.005.
TEST(ActRegularOrvik1Parameters, PositiveSlopeAddsTheLeakyBlockLast) {
  const RegularInputs setup{.clip_min = 0, .negative_slope = 0.25, .act_type = 0};
  const ActRegularOrvik1Parameter p = ComputeRegularOrvik1(setup);
  EXPECT_EQ(p.act_type, 2);
  EXPECT_TRUE(p.has_leaky);
  EXPECT_EQ(p.leaky_size, 320);
  ASSERT_EQ(p.data.size(), 22u * kC);
  const Rows rows{p.data, 22};
  for (int c = 0; c < kC; ++c) {
    rows.ExpectRequant(
        0, 17, c, static_cast<double>(setup.input_scale[c]) * 0.25 / static_cast<double>(0.05f));
  }
}

TEST(ActRegularOrvik1Parameters, ExtraBiasValuesGetNoParameters) {
  const RegularInputs setup{.bias = Ramp(130, 1, 1), .input_scale = Scales(130), .act_type = 0};
  const ActRegularOrvik1Parameter p = ComputeRegularOrvik1(setup);
  // 130 / 64 leaves two whole groups; the last 2 values are dropped.
  ASSERT_EQ(p.data.size(), 2u * 9u * kC);
  const Rows rows{p.data, 9};
  // The last lane of group 1 is index 127, and the ramp starts at 1, so it holds 128.
  EXPECT_EQ(rows.Int32(1, 0, kC - 1), 128);
  EXPECT_TRUE(ComputeRegularOrvik1({.bias = Ramp(10, 1, 1), .act_type = 0}).data.empty());
}

// Without an act block the rows are bias from 0, input 0 to output from 4, input 1 to output from
// 9 and leaky from 14. The zero point of input 0 appears twice in the record, as input0_zp and
// input2_zp.
TEST(ActResidualOrvik1Parameters, RecordAndBlocks) {
  const ResidualInputs setup{.negative_slope = 0.5, .act_type = 0};
  const ActResidualOrvik1Parameter p = ComputeResidualOrvik1(setup);
  EXPECT_FALSE(p.has_act);
  EXPECT_TRUE(p.has_leaky);
  EXPECT_EQ(p.act_type, 2);
  EXPECT_EQ(p.input0_zp, 2);
  EXPECT_EQ(p.output_zp, 5);
  EXPECT_EQ(p.input1_zp, -7);
  EXPECT_EQ(p.input2_zp, 2);
  EXPECT_EQ(p.group_size, 19 * kC);
  EXPECT_EQ(p.req0_size, 320);
  EXPECT_EQ(p.req1_size, 320);
  ASSERT_EQ(p.data.size(), 19u * kC);
  const Rows rows{p.data, 19};
  const double s_out = 0.05f;
  for (int c = 0; c < kC; ++c) {
    const double s = setup.input0_scale[c];
    EXPECT_EQ(rows.Int32(0, 0, c), setup.bias[c]);
    rows.ExpectRequant(0, 4, c, s / s_out);
    rows.ExpectRequant(0, 9, c, static_cast<double>(0.04f) / s_out);
    rows.ExpectRequant(0, 14, c, s * 0.5 / s_out);
  }
  EXPECT_EQ(ComputeResidualOrvik1({.act_type = 0}).data.size(), 14u * kC);
  const ActResidualOrvik1Parameter hswish = ComputeResidualOrvik1({.act_type = 1});
  ASSERT_EQ(hswish.data.size(), 22u * kC);
  const Rows hrows{hswish.data, 22};
  const double s = setup.input0_scale[5];
  // The act block pushes the first requantisation from row 4 to row 12. Lane 5 has scale 0.006, so
  // the ratio is 0.006 * 0.006 / 6 / 0.05 = 0.00012.
  hrows.ExpectRequant(0, 12, 5, s * (0.16666666666666666 * s) / s_out);
}

// By default input 1 is brought to the output scale, 0.04 / 0.05 = 0.8 in each lane. With the sum
// first it is brought to the scale of input 0 instead, so lane 0 gets 0.04 / 0.001 = 40 and lane
// 63 gets 0.04 / 0.064 = 0.625.
TEST(ActResidualOrvik1Parameters, AddBeforeActChangesOnlyTheSecondDivisor) {
  const ActResidualOrvik1Parameter after = ComputeResidualOrvik1({.act_type = 0});
  const ActResidualOrvik1Parameter before =
      ComputeResidualOrvik1({.add_before_act = true, .act_type = 0});
  ASSERT_EQ(after.data.size(), before.data.size());
  const Rows a{after.data, 14};
  const Rows b{before.data, 14};
  // Bias and requantisation block 0 (rows 0 to 8) are the same.
  for (int r = 0; r < 9; ++r) {
    for (int c = 0; c < kC; ++c) EXPECT_EQ(a.At(0, r, c), b.At(0, r, c)) << "row " << r;
  }
  for (int c = 0; c < kC; ++c) {
    b.ExpectRequant(0, 9, c, static_cast<double>(0.04f) / static_cast<double>(Scales(kC)[c]));
  }
  EXPECT_NE(after.data, before.data);
}

// Channel padding leaves the lanes past a tensor's own channels with input scale 0: they carry
// no data, so their bounds are the input zero point, their own multipliers 0 and their share of
// a residual added before the activation 0; every other byte is as without padding.
TEST(Orvik1ActParameters, ZeroScaleLanesGetZeroPointBoundsAndNoMultiplier) {
  constexpr int kReal = 16;
  std::vector<float> padded = Scales(kC);
  std::fill(padded.begin() + kReal, padded.end(), 0.0f);
  struct Case {
    const char* name;
    int32_t act_type;  // 0: clip, 1: hard swish
    bool residual;
    bool add_before_act;
  };
  for (const Case& k :
       {Case{"clip", 0, false, false}, Case{"hswish", 1, false, false},
        Case{"residual clip", 0, true, true}, Case{"residual hswish", 1, true, false}}) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> data, whole;
    int32_t zp_in = 0;
    if (k.residual) {
      ResidualInputs s{.clip_min = 0,
                       .clip_max = 100,
                       .add_before_act = k.add_before_act,
                       .act_type = k.act_type};
      // The reference is computed first, because the next line overwrites the scales in the same
      // input struct.
      whole = ComputeResidualOrvik1(s).data;
      s.input0_scale = padded;
      zp_in = s.input0_zp;
      // The ratios divide by the scale of input 0, so a scale of 0 has to be handled instead of
      // raising an error.
      ASSERT_NO_THROW(data = ComputeResidualOrvik1(s).data);
    } else {
      RegularInputs s{.output_type = ir::DataType::UInt8,
                      .clip_min = 0,
                      .clip_max = 100,
                      .act_type = k.act_type,
                      .scale_factor = 1.0 / 6.0};
      whole = ComputeRegularOrvik1(s).data;
      s.input_scale = padded;
      zp_in = s.input_zp;
      ASSERT_NO_THROW(data = ComputeRegularOrvik1(s).data);
    }
    ASSERT_EQ(data.size(), whole.size());
    const int rows_per_group = static_cast<int>(data.size()) / kC;
    const Rows rows{data, rows_per_group};
    const Rows reference{whole, rows_per_group};
    for (int c = 0; c < kC; ++c) {
      for (int r = 0; r < rows_per_group; ++r) {
        // True for bytes that depend on a padded lane's scale. Rows 0 to 3 are bias and do not.
        // Rows from 17 on hold the input 1 ratio, which divides by the scale of input 0 when the
        // sum comes first and otherwise uses just the output scale.
        const bool own = c >= kReal && r >= 4 && (r < 17 || k.add_before_act);
        if (!own) {
          EXPECT_EQ(rows.At(0, r, c), reference.At(0, r, c)) << "row " << r << " lane " << c;
        } else if (r < 12) {
          // Rounds the row down to the start of its 32-bit word: rows 4 to 7 read the word at 4,
          // rows 8 to 11 the one at 8. Both bounds equal the input zero point, even the lower clip
          // bound, which is 0 in a lane with a real scale.
          EXPECT_EQ(rows.Int32(0, r - r % 4, c), zp_in) << "row " << r << " lane " << c;
        } else {
          EXPECT_EQ(rows.At(0, r, c), 0) << "row " << r << " lane " << c;
        }
      }
    }
  }
}

// ---- Upsampling coordinate tables ----

struct UpsamplingEntryView {
  uint16_t low;
  uint16_t high;
  // The weight is multiplier * 2^shift / 2^15: 16384 with shift 0 is 0.5, and 16384 with shift 1
  // is 1.0.
  uint16_t multiplier;
  uint8_t pad;
  int8_t shift;
};

// Entries are 8 bytes with little-endian 16-bit fields, so the bytes 00 40 read as 16384. The
// pointer arithmetic is unchecked: k must be below data.size() / 8.
UpsamplingEntryView Entry(const std::vector<uint8_t>& data, size_t k) {
  const uint8_t* e = data.data() + 8 * k;
  return {static_cast<uint16_t>(e[0] | e[1] << 8), static_cast<uint16_t>(e[2] | e[3] << 8),
          static_cast<uint16_t>(e[4] | e[5] << 8), e[6], static_cast<int8_t>(e[7])};
}

// The resulting blob holds the row table first and the column table after it, so entry
// height_entries is the first column.
UpsamplingParameter Upsample(int in_h, int in_w, int out_h, int out_w, const std::string& method,
                             const std::string& coord_mode) {
  ir::Upsampling node;
  node.input = T("in", ir::DataType::Int8);
  node.input.shape = ir::Shape({1, kC, in_h, in_w}, ir::layout::NCHW);
  node.output = T("up", ir::DataType::Int8);
  node.output.shape = ir::Shape({1, kC, out_h, out_w}, ir::layout::NCHW);
  node.method = method;
  node.coord_mode = coord_mode;
  ir::InternalGraph graph;
  graph.operators.emplace_back(node);
  return ComputeUpsamplingParameters(node, Relations(graph), Preset());
}

TEST(UpsamplingParameters, NearestDoublingTable) {
  const UpsamplingParameter p = Upsample(4, 4, 8, 8, "nearest_neighbor", "asymmetric");
  // 8 row entries and 8 column entries of 8 bytes each.
  ASSERT_EQ(p.data.size(), 128u);
  EXPECT_EQ(p.entry_size, 8);
  EXPECT_EQ(p.height_entries, 8);
  EXPECT_EQ(p.width_entries, 8);
  for (size_t k = 0; k < 16; ++k) {
    // Input and output are square, so the row and column tables have the same content.
    const size_t pos = k % 8;
    const UpsamplingEntryView e = Entry(p.data, k);
    EXPECT_EQ(e.low, pos / 2) << k;
    EXPECT_EQ(e.high, std::min<size_t>((pos + 1) / 2, 3)) << k;  // clamped to in - 1
    // Odd positions fall exactly halfway, for example 1 * 0.5 = 0.5. That is not above one half,
    // so the low source is taken with weight 0.
    EXPECT_EQ(e.multiplier, 0) << k;
    EXPECT_EQ(e.pad, 0) << k;
    EXPECT_EQ(e.shift, 0) << k;
  }
}

TEST(UpsamplingParameters, BilinearHalfWeights) {
  const UpsamplingParameter p = Upsample(4, 4, 8, 8, "bilinear", "asymmetric");
  for (size_t k = 0; k < 16; ++k) {
    const UpsamplingEntryView e = Entry(p.data, k);
    // Even positions hit a source exactly; odd ones lie halfway, and 0.5 * 2^15 = 16384.
    EXPECT_EQ(e.multiplier, k % 2 == 1 ? 16384 : 0) << k;
    EXPECT_EQ(e.shift, 0) << k;
  }
  // "linear" is a second name for "bilinear" and gives the same bytes.
  EXPECT_EQ(Upsample(4, 4, 8, 8, "linear", "asymmetric").data, p.data);
}

TEST(UpsamplingParameters, HalfPixelClampsTheFirstRow) {
  // Position 0 maps to (0 + 0.5) * 0.5 - 0.5 = -0.25. The floor is -1 and the fraction 0.75,
  // stored as 24576. The index -1 is clamped to 0, so both sources are row 0.
  const UpsamplingParameter p = Upsample(4, 4, 8, 8, "bilinear", "half_pixel");
  const UpsamplingEntryView first = Entry(p.data, 0);
  EXPECT_EQ(first.low, 0);
  EXPECT_EQ(first.high, 0);
  EXPECT_EQ(first.multiplier, 24576);
  EXPECT_EQ(first.shift, 0);
  const UpsamplingEntryView last = Entry(p.data, 7);  // src 3.25
  EXPECT_EQ(last.low, 3);
  EXPECT_EQ(last.high, 3);
}

TEST(UpsamplingParameters, AlignCornersEndsOnTheLastSourceRow) {
  // The step is (4 - 1) / (8 - 1) = 3/7, so position 7 lands on source 3 with no fraction left.
  const UpsamplingParameter p = Upsample(4, 4, 8, 8, "bilinear", "align_corners");
  const UpsamplingEntryView last = Entry(p.data, 7);
  EXPECT_EQ(last.low, 3);
  EXPECT_EQ(last.high, 3);
  EXPECT_EQ(last.multiplier, 0);
  // An output extent of 1 takes scale 0.
  const UpsamplingParameter single = Upsample(4, 4, 1, 8, "bilinear", "align_corners");
  // The single output row is still padded to a table of 8 entries.
  EXPECT_EQ(single.height_entries, 8);
  const UpsamplingEntryView only = Entry(single.data, 0);
  EXPECT_EQ(only.low, 0);
  EXPECT_EQ(only.high, 0);
  EXPECT_EQ(only.multiplier, 0);
}

TEST(UpsamplingParameters, NearestAboveHalfTakesTheHighSource) {
  const UpsamplingParameter p = Upsample(3, 3, 4, 4, "nearest_neighbor", "asymmetric");
  const UpsamplingEntryView e = Entry(p.data, 1);  // src 0.75
  EXPECT_EQ(e.low, 0);
  EXPECT_EQ(e.high, 1);
  // 0.75 is above one half, so nearest takes the high source with full weight. 1.0 is stored as
  // 16384 with shift 1.
  EXPECT_EQ(e.multiplier, 16384);
  EXPECT_EQ(e.shift, 1);
}

// A weight below one half keeps shift 0 with a multiplier below 2^14: the scale unit takes
// shifts of 0 .. 14 only (a shift of -1 was written as 255 before).
struct SmallWeightCase {
  const char* name;
  int in, out;
  const char* method;
  const char* coord_mode;
  size_t entry;
  uint16_t multiplier;
};

class UpsamplingSmallWeights : public ::testing::TestWithParam<SmallWeightCase> {};

TEST_P(UpsamplingSmallWeights, KeepShiftsTheUnitTakes) {
  const SmallWeightCase& c = GetParam();
  const UpsamplingParameter p = Upsample(c.in, c.in, c.out, c.out, c.method, c.coord_mode);
  const UpsamplingEntryView e = Entry(p.data, c.entry);
  EXPECT_EQ(e.multiplier, c.multiplier);
  EXPECT_EQ(e.shift, 0);
  const size_t entries = static_cast<size_t>(p.height_entries + p.width_entries);
  // Checks the whole blob, padding included, since a bad shift could sit in an entry other than
  // the one the case names.
  for (size_t k = 0; k < entries; ++k) {
    EXPECT_GE(Entry(p.data, k).shift, 0) << k;
    EXPECT_LE(Entry(p.data, k).shift, 14) << k;
  }
}

// Each multiplier is the fraction times 2^15, rounded: 1/3 gives 10922.67 and so 10923, 3/7 gives
// 14043.4 and so 14043, 1/5 gives 6553.6 and so 6554.
const SmallWeightCase kSmallWeightCases[] = {
    {"HalfPixelQuarter", 4, 8, "bilinear", "half_pixel", 1, 8192},  // src 0.25
    {"HalfPixelEighth", 2, 8, "bilinear", "half_pixel", 2, 4096},   // src 0.125
    {"ThirdOfThreefold", 4, 12, "bilinear", "asymmetric", 1, 10923},
    {"TwoThirdsOfThreefold", 4, 12, "bilinear", "asymmetric", 2, 21845},
    {"AlignCornersThreeSevenths", 4, 8, "bilinear", "align_corners", 1, 14043},
    {"FifthsOfFivefold", 2, 10, "linear", "asymmetric", 1, 6554},
};

INSTANTIATE_TEST_SUITE_P(Table, UpsamplingSmallWeights, ::testing::ValuesIn(kSmallWeightCases),
                         [](const ::testing::TestParamInfo<SmallWeightCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(UpsamplingParameters, PadsTablesWithZeroEntries) {
  const UpsamplingParameter p = Upsample(3, 4, 5, 8, "bilinear", "asymmetric");
  EXPECT_EQ(p.height_entries, 8);
  EXPECT_EQ(p.width_entries, 8);
  ASSERT_EQ(p.data.size(), 128u);
  // The 5 output rows fill entries 0 to 4; entries 5 to 7, bytes 40 to 63, are padding.
  for (size_t byte = 5 * 8; byte < 8 * 8; ++byte) EXPECT_EQ(p.data[byte], 0) << byte;
  // The column table starts right after the padded row table.
  EXPECT_EQ(Entry(p.data, 8 + 1).multiplier, 16384);
}

// The match is case-sensitive, so a capital B is an unknown method, and the message repeats the
// name as given.
TEST(UpsamplingParameters, MethodNamesAreExact) {
  try {
    Upsample(4, 4, 8, 8, "Bilinear", "asymmetric");
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown upsampling method: Bilinear");
  }
}

}  // namespace
}  // namespace nyra::compile::parameter
