// Activation-unit parameter blobs: the int8 path, whose multipliers come from the
// interpreter's fixed-point helpers so that blobs and interpreter results agree bit for bit,
// and the bf16 path, whose tables are the interpreter's own lookup-table objects.
// Built with -ffp-contract=off: the float and double steps are part of the blob contract.
#include "virtual/parameter/compute_parameters_act_impl.h"

#include <glog/logging.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/user_error.h"
#include "brain_float/pwla.h"
#include "config/arch.h"
#include "interpreter/quantized_ops.h"
#include "ir/ir_printer.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "reshaper/permutator.h"
#include "virtual/parameter/parameter_arch_check.h"

namespace nyra::compile::parameter {
namespace {

using execute::quantized_ops::FixedPointMultiplier;
using execute::quantized_ops::GetFixedPointMultiplierShift;
using execute::quantized_ops::HwRequantizeVal;
using execute::quantized_ops::ScaleWeightMultiplierShift;

// The activation codes the merge passes write: generic IPs and the first-generation chip.
constexpr int32_t kActClip = 2;
constexpr int32_t kActHSwish = 7;
constexpr int32_t kActLeaky = 8;
// The two code sets overlap: 2 means clip for the generic IPs and leaky here, and clip is 0 here,
// the value the generic records use for no activation. A code must therefore be compared with the
// constants of its own set.
constexpr int32_t kOrvik1ActClip = 0;
constexpr int32_t kOrvik1ActHSwish = 1;
constexpr int32_t kOrvik1ActLeaky = 2;

// Depth of the activation unit's multipliers.
constexpr int kActMulDepth = 27;

// An axis entry takes eight bytes: two source positions, a multiplier, a zero byte and a shift.
// WriteEntry writes exactly this many.
constexpr size_t kUpsamplingEntryBytes = 8;

// Sizes are computed in 64 bits and pass through here before they are stored as int32_t. A value
// out of range aborts through CHECK instead of wrapping.
int32_t Narrow(int64_t value) {
  CHECK(value >= std::numeric_limits<int32_t>::min() &&
        value <= std::numeric_limits<int32_t>::max())
      << value;
  return static_cast<int32_t>(value);
}

// Counts the byte rows of one channel group. With a w_width of 8 a row is `channels` bytes: 4 rows
// of bias, 8 more for the two act bounds, 5 more for a leaky block, and k rows for the other
// requantisation blocks at 5 rows per block. The product is taken in 64 bits before it is
// narrowed.
int32_t GroupBytes(const Arch& arch, bool act, bool leaky, int k) {
  return Narrow((8 * int64_t{act} + (leaky ? 9 : 4) + k) * arch.channels * arch.w_width / 8);
}

// The three block sizes follow the same row counts. With 32 channels and a w_width of 8 they are
// 128 bytes of bias (4 rows), 256 bytes of act bounds (8 rows) and 160 bytes for a single
// requantisation block (5 rows).
int32_t BiasBytes(const Arch& arch) { return Narrow(int64_t{arch.channels} * arch.w_width / 2); }
int32_t ActBytes(const Arch& arch) { return Narrow(int64_t{arch.channels} * arch.w_width); }
int32_t ReqBytes(const Arch& arch) { return Narrow(int64_t{arch.channels} * arch.w_width * 5 / 8); }

// The producer of `tensor` as a constant of type MT, looked up with `at` ("map::at" for an
// unknown id); `what` names the node in the error of a producer of another kind.
template <typename MT>
const std::vector<typename decltype(MT::values)::value_type>& ConstantValues(
    const Relations& relations, const ir::Tensor& tensor, const std::string& what,
    const char* role) {
  // An id without a producer throws std::out_of_range here, before the kind of the node is looked
  // at.
  const ir::InternalNodeVariant& producer = relations.ops.at(tensor.id);
  if (!producer.is<MT>()) {
    // The message knows two kinds, so a further instantiation of this template needs its own name
    // here or it would be reported as an Int32VecConstant.
    constexpr const char* kKind =
        std::is_same_v<MT, ir::FloatVecConstant> ? "a FloatVecConstant" : "an Int32VecConstant";
    throw std::runtime_error(what + ": " + role + " tensor '" + tensor.id +
                             "' is not produced by " + kKind);
  }
  // This is a reference into the node held by `relations`, not a copy. The pointers and
  // ChannelScales built from it stay valid only as long as that node does.
  return producer.get<MT>()->values;
}

// Used for per-tensor scales and zero points: the first value is taken and further values are
// ignored. An empty constant throws instead of reading past the end.
template <typename V>
V FirstValue(const std::vector<V>& values, const std::string& what, const char* role) {
  if (values.empty())
    throw std::runtime_error(what + ": the " + role + " constant holds no values");
  return values[0];
}

// A per-channel input scale; one value serves every channel.
class ChannelScales {
 public:
  // Checks the length once so that operator[] can index without a test. For 64 channels, 1 value
  // or 64 and more are accepted, while 32 values throw.
  ChannelScales(const std::vector<float>& values, size_t channels, const std::string& what,
                const char* role)
      : values_(values) {
    if (values.empty()) {
      throw std::runtime_error(what + ": the " + role + " constant holds no values");
    }
    if (values.size() != 1 && values.size() < channels) {
      throw std::runtime_error(what + ": the " + role + " constant holds " +
                               std::to_string(values.size()) + " values for " +
                               std::to_string(channels) + " channels");
    }
  }

  // The index counts channels over the whole tensor, not within a group, so callers pass g *
  // channels + c. It must stay below the channel count given to the constructor.
  float operator[](size_t channel) const {
    return values_.size() == 1 ? values_[0] : values_[channel];
  }

 private:
  // Held by reference, so the vector must outlive this object. Copying the object copies the
  // reference and not the values.
  const std::vector<float>& values_;
};

// roundf of a single-precision bound, saturated to the int32 range. A channel whose scale is
// tiny (a trained channel of near-zero weights) has a hard-swish bound beyond every int32
// accumulator; the saturated bound never binds, so such a channel's output is what the
// arithmetic gives.
int32_t RoundToInt32(float value, const std::string& what) {
  const float rounded = std::roundf(value);
  // This test has to come first: a NaN fails both range comparisons below and would reach the
  // cast, which is undefined for it.
  if (std::isnan(rounded)) {
    throw std::runtime_error(what + ": an activation bound is not a number");
  }
  // The largest int32 has no exact float, the nearest one being 2147483648, so the upper test
  // includes equality. The lower limit is exact in float and can be cast, so its test is strict.
  // Infinities saturate here as well.
  if (rounded >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (rounded < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(rounded);
}

// roundf of a single-precision bound, clamped to the 9-bit range of the generic IPs.
int32_t RoundTo9Bits(float value, const std::string& what) {
  // Halves round away from zero. With a scale of 0.05 the bound 6 / 0.05 gives 120, and with 0.02
  // the value 300 is clamped to 255.
  const float rounded = std::roundf(value);
  if (std::isnan(rounded)) {
    throw std::runtime_error(what + ": an activation bound is not a number");
  }
  // The clamp is done in float before the cast, so a huge or infinite bound never reaches the
  // integer conversion.
  return static_cast<int32_t>(std::clamp(rounded, -256.0f, 255.0f));
}

// Writes rows of `channels` bytes from the start of a blob onwards.
class RowWriter {
 public:
  // The blob must already have its final size, because rows are written into it and never
  // appended. The order of the calls is the layout: each call continues where the previous one
  // stopped.
  RowWriter(std::vector<uint8_t>& blob, int channels) : blob_(blob), channels_(channels) {}

  // One int32 per channel as four byte planes, least significant first.
  void Int32Rows(const std::vector<int32_t>& values) {
    // The values must cover one full row. A shorter vector would be read past its end in the loop
    // below.
    CHECK_EQ(values.size(), static_cast<size_t>(channels_));
    for (int k = 0; k < 4; ++k) {
      uint8_t* row = NextRow();
      for (int c = 0; c < channels_; ++c) {
        // The cast to unsigned makes the shift a plain bit shift for negative values too. 1000
        // (0x3E8) gives the bytes E8, 03, 00, 00 in the four rows, and -2 gives FE, FF, FF, FF.
        row[c] = static_cast<uint8_t>(static_cast<uint32_t>(values[c]) >> (8 * k));
      }
    }
  }

  // Repeats the value in all lanes because the layout has a slot per channel even for a bound that
  // is the same everywhere.
  void UniformInt32Rows(int32_t value) { Int32Rows(std::vector<int32_t>(channels_, value)); }

  // A requantisation block: the multipliers as four byte planes, then the exponents.
  void RequantRows(const std::vector<FixedPointMultiplier>& multipliers) {
    CHECK_EQ(multipliers.size(), static_cast<size_t>(channels_));
    std::vector<int32_t> significands(channels_);
    // The multiplier is the first member of the pair and the exponent the second. They are split
    // here because the multipliers fill four rows and the exponents a single one.
    for (int c = 0; c < channels_; ++c) significands[c] = multipliers[c].first;
    Int32Rows(significands);
    uint8_t* row = NextRow();
    // The exponent keeps its low byte, so a negative one is stored in two's complement: -3 becomes
    // 0xFD.
    for (int c = 0; c < channels_; ++c) row[c] = static_cast<uint8_t>(multipliers[c].second);
  }

  // Computes the multiplier once and copies it to all lanes, giving the same five rows as the
  // per-channel form would for a constant ratio.
  void UniformRequantRows(double ratio) {
    RequantRows(std::vector<FixedPointMultiplier>(
        channels_, GetFixedPointMultiplierShift(ratio, kActMulDepth)));
  }

  // The multiplier of every channel's ratio.
  template <typename RatioOf>
  void PerChannelRequantRows(RatioOf ratio_of) {
    // `ratio_of` gets the lane within the current group, 0 to channels - 1. The caller's lambda
    // has to add the group's first channel itself.
    std::vector<FixedPointMultiplier> multipliers(channels_);
    for (int c = 0; c < channels_; ++c) {
      multipliers[c] = GetFixedPointMultiplierShift(ratio_of(c), kActMulDepth);
    }
    RequantRows(multipliers);
  }

 private:
  uint8_t* NextRow() {
    // Aborts before a write past the end of the blob. This catches a group whose written rows
    // exceed the size computed from the same act and leaky flags.
    CHECK_LE(position_ + static_cast<size_t>(channels_), blob_.size());
    uint8_t* row = blob_.data() + position_;
    position_ += channels_;
    return row;
  }

  std::vector<uint8_t>& blob_;
  int channels_;
  size_t position_ = 0;
};

// Copies the biases of one group. The caller must keep group below bias.size() / channels, as the
// loops over `groups` do, since the iterators are not checked.
std::vector<int32_t> GroupBias(const std::vector<int32_t>& bias, size_t group, int channels) {
  const auto first = bias.begin() + static_cast<std::ptrdiff_t>(group * channels);
  return std::vector<int32_t>(first, first + channels);
}

// Tells whether the clip bounds restrict nothing, so that the act rows can be left out. Types
// other than Int8 are measured against 0 to 255. For Int8, -128 to 127 is the full range and 0 to
// 127 is not.
bool IsFullRange(ir::DataType output_type, int32_t clip_min, int32_t clip_max) {
  if (output_type == ir::DataType::Int8) return clip_min == -128 && clip_max == 127;
  return clip_min == 0 && clip_max == 255;
}

// Starting from zeros gives bytes that no row covers a fixed value. Zero groups give an empty
// blob.
std::vector<uint8_t> ZeroBlob(size_t groups, int32_t group_size) {
  return std::vector<uint8_t>(groups * static_cast<size_t>(group_size), 0);
}

}  // namespace

// The plain group has 14 rows: bias 4, req0 5 and req1 5. Act bounds raise that to 22, a leaky
// block to 19 and both to 27, or 864 bytes with 32 channels and a w_width of 8.
int32_t ActRegularParamsByteSize(const Arch& arch, bool act, bool leaky) {
  return GroupBytes(arch, act, leaky, 10);
}

// Five rows more than the regular node, for the third requantisation block: 19 rows for the plain
// group.
int32_t ActResidualParamsByteSize(const Arch& arch, bool act, bool leaky) {
  return GroupBytes(arch, act, leaky, 15);
}

// This generation has a single requantisation block in a regular group, so the plain group is 4 +
// 5 = 9 rows.
int32_t ActRegularParamsByteSizeOrvik1(const Arch& arch, bool act, bool leaky) {
  return GroupBytes(arch, act, leaky, 5);
}

// Two requantisation blocks, for the input and for the residual: 4 + 5 + 5 = 14 rows for the plain
// group.
int32_t ActResidualParamsByteSizeOrvik1(const Arch& arch, bool act, bool leaky) {
  return GroupBytes(arch, act, leaky, 10);
}

namespace {

// The constants of an ActRegular node that both parameter generations read, read and checked in
// one order so that a bad node fails the same way for either.
struct RegularConstants {
  // Names the node by kind and output id; it prefixes the error texts raised while reading and
  // computing.
  std::string what;
  // Not owned: it points at the values of the bias node in `relations`, as the reference inside
  // s_in does for the scales.
  const std::vector<int32_t>* bias;
  // Number of channel groups, derived from the length of the bias. It sets the number of passes of
  // the writing loop and the size of the blob.
  size_t groups;
  float s_out;
  int32_t z_out;
  int32_t z_in;
  ChannelScales s_in;
};

// Resolves the five operands first and looks at their contents afterwards, so an operand of the
// wrong kind is reported before an empty one. Changing the order of the statements changes which
// error a node with several defects gives.
RegularConstants ReadRegularConstants(const ir::ActRegular& node, const Relations& relations,
                                      const Arch& arch) {
  const std::string what = "ActRegular '" + node.output.id + "'";
  const auto& bias = ConstantValues<ir::Int32VecConstant>(relations, node.bias, what, "bias");
  const auto& input_scale =
      ConstantValues<ir::FloatVecConstant>(relations, node.input_scale, what, "input_scale");
  const auto& output_scale =
      ConstantValues<ir::FloatVecConstant>(relations, node.output_scale, what, "output_scale");
  const auto& input_zp = ConstantValues<ir::Int32VecConstant>(relations, node.input_zero_point,
                                                              what, "input_zero_point");
  const auto& output_zp = ConstantValues<ir::Int32VecConstant>(relations, node.output_zero_point,
                                                               what, "output_zero_point");
  // Integer division counts whole groups: 64 biases with 32 channels give 2, and an empty bias
  // gives 0 and therefore an empty blob.
  const size_t groups = bias.size() / static_cast<size_t>(arch.channels);
  const float s_out = FirstValue(output_scale, what, "output_scale");
  const int32_t z_out = FirstValue(output_zp, what, "output_zero_point");
  const int32_t z_in = FirstValue(input_zp, what, "input_zero_point");
  // The scales have to cover the channels of these groups, because the loops index them up to
  // groups * channels - 1.
  ChannelScales s_in(input_scale, groups * arch.channels, what, "input_scale");
  return {what, &bias, groups, s_out, z_out, z_in, s_in};
}

}  // namespace

// Writes per group, in this order: bias, act bounds if needed, req0, req1 and a leaky block if
// needed. Req1 brings the input to the output scale with zero point 0, where the bounds and the
// slope apply, and req0 carries that result to the output zero point. The flags act and leaky
// decide both the group size and the rows written, so the two must change together.
ActRegularParameter ComputeActRegularParameters(const ir::ActRegular& node,
                                                const Relations& relations, const Arch& arch) {
  CheckParameterArch(arch);
  const RegularConstants k = ReadRegularConstants(node, relations, arch);
  const int channels = arch.channels;

  // Hard swish needs its bounds even when the clip range is the full range of the type, so it
  // turns the block on by itself.
  const bool act =
      !IsFullRange(node.output.type, node.clip_min, node.clip_max) || node.act_type == kActHSwish;
  const bool leaky = node.negative_slope > 0;

  ActRegularParameter record;
  // The size is fixed before a row is written. The writer's calls in the loop have to add up to
  // exactly this many bytes per group.
  record.group_size = ActRegularParamsByteSize(arch, act, leaky);
  record.data = ZeroBlob(k.groups, record.group_size);

  // The act bounds and the req0 and leaky multipliers are the same for every channel.
  int32_t upper = 0;
  // Stays 0 for clip: the bounds are relative to the output zero point, so 0 stands for that
  // point.
  int32_t lower = 0;
  if (act && node.act_type == kActClip) {
    // Equal scales: clip_max - z_out saturated to 9 bits; the lower bound is the output zero
    // point itself.
    upper = static_cast<int32_t>(
        HwRequantizeVal(node.clip_max, k.z_out, 0, k.s_out, k.s_out, kActMulDepth, 0, 9));
  } else if (act) {
    // Codes other than clip get the hard-swish knees 6 and 3 in units of the output scale. For
    // s_out = 0.05 they are 120 and 60.
    upper = RoundTo9Bits(6.0f / k.s_out, k.what);
    lower = RoundTo9Bits(3.0f / k.s_out, k.what);
  }
  // Without hard swish the ratio is s_out / s_out = 1, since the values are already in the output
  // scale. With hard swish the product of two such values carries s_out twice, so with s_out =
  // 0.05 and a factor of 1/6 the ratio is about 0.00833.
  double req0 = k.s_out;
  if (node.act_type == kActHSwish) req0 = (req0 * node.scale_factor) * k.s_out;
  // The division is kept apart from the multiplications although s_out seems to cancel.
  // Simplifying it could change the last bit of the double and with it the multiplier in the blob.
  req0 = req0 / k.s_out;

  RowWriter rows(record.data, channels);
  // The calls in this loop define the order of the rows within a group. With no groups nothing is
  // written.
  for (size_t g = 0; g < k.groups; ++g) {
    rows.Int32Rows(GroupBias(*k.bias, g, channels));
    if (act) {
      rows.UniformInt32Rows(upper);
      rows.UniformInt32Rows(lower);
    }
    rows.UniformRequantRows(req0);
    // Req1 is the block that differs per channel. An input scale of 0.02 and an output scale of
    // 0.05 give a ratio of 0.4.
    rows.PerChannelRequantRows([&](int c) {
      // Both floats are widened before the division, so the quotient is a double one. Dividing in
      // float first could give another multiplier.
      return static_cast<double>(k.s_in[g * channels + c]) / static_cast<double>(k.s_out);
    });
    // The slope is the whole ratio here: the values already have the output scale, so no scale
    // quotient is needed.
    if (leaky) rows.UniformRequantRows(node.negative_slope);
  }

  // Leaky takes precedence over the node's own code, even when act bounds were written. Without
  // either the code is 0, whatever the node says.
  record.act_type = leaky ? kActLeaky : act ? node.act_type : 0;
  // The numbers follow the requantisation blocks, not the operands: block 0 goes from zero point 0
  // to z_out, block 1 from z_in to 0.
  record.input0_zp = 0;
  record.output0_zp = k.z_out;
  record.input1_zp = k.z_in;
  record.output1_zp = 0;
  record.bias_size = BiasBytes(arch);
  record.act_size = act ? ActBytes(arch) : 0;
  // The size of one requantisation block; a group holds two of them, req0 and req1. For 32
  // channels and a w_width of 8 with act and leaky, 128 + 256 + 2 * 160 + 160 gives the group size
  // of 864.
  record.req_size = ReqBytes(arch);
  record.leaky_size = leaky ? ReqBytes(arch) : 0;
  record.has_bias = true;
  // Tells apart a group with bounds from one without, which a reader needs to find the offset of
  // the blocks that follow them.
  record.has_act = act;
  record.has_req0 = true;
  record.has_req1 = true;
  record.has_leaky = leaky;
  return record;
}

namespace {

// The constants of an ActResidual node that both parameter generations read, read and checked in
// one order so that a bad node fails the same way for either.
struct ResidualConstants {
  std::string what;
  const std::vector<int32_t>* bias;
  // Kept as the raw vector, unlike in RegularConstants. The users wrap it in ChannelScales
  // themselves, and its length is checked at that point.
  const std::vector<float>* input0_scale;
  size_t groups;
  // Scale of the residual operand, input1, one value for the whole tensor. The scale of input0 may
  // differ per channel.
  float s1;
  float s_out;
  int32_t z_out;
  // z0 and z1 are the zero points of input0 and input1.
  int32_t z0;
  int32_t z1;
};

// As for the regular node, the kinds of all seven operands are checked before the first value of
// the scalar ones is read.
ResidualConstants ReadResidualConstants(const ir::ActResidual& node, const Relations& relations,
                                        const Arch& arch) {
  const std::string what = "ActResidual '" + node.output.id + "'";
  const auto& bias = ConstantValues<ir::Int32VecConstant>(relations, node.bias0, what, "bias0");
  const auto& input0_scale =
      ConstantValues<ir::FloatVecConstant>(relations, node.input0_scale, what, "input0_scale");
  const auto& input1_scale =
      ConstantValues<ir::FloatVecConstant>(relations, node.input1_scale, what, "input1_scale");
  const auto& input0_zp = ConstantValues<ir::Int32VecConstant>(relations, node.input0_zero_point,
                                                               what, "input0_zero_point");
  const auto& input1_zp = ConstantValues<ir::Int32VecConstant>(relations, node.input1_zero_point,
                                                               what, "input1_zero_point");
  const auto& output_scale =
      ConstantValues<ir::FloatVecConstant>(relations, node.output_scale, what, "output_scale");
  const auto& output_zp = ConstantValues<ir::Int32VecConstant>(relations, node.output_zero_point,
                                                               what, "output_zero_point");
  const int channels = arch.channels;
  const size_t groups = bias.size() / static_cast<size_t>(channels);
  // A braced list is evaluated from left to right, so the empty-constant errors also come in a
  // fixed order: input1 scale, output scale, output zero point, then the zero points of input0 and
  // input1.
  return {what,
          &bias,
          &input0_scale,
          groups,
          FirstValue(input1_scale, what, "input1_scale"),
          FirstValue(output_scale, what, "output_scale"),
          FirstValue(output_zp, what, "output_zero_point"),
          FirstValue(input0_zp, what, "input0_zero_point"),
          FirstValue(input1_zp, what, "input1_zero_point")};
}

}  // namespace

// Works in the scale of input1: req1 brings input0 to that scale so that the two can be added, and
// req0 goes from there to the output. The rows of a group are bias, act bounds, req0, req1, req2
// and leaky, the bounds and the leaky block being optional.
ActResidualParameter ComputeActResidualParameters(const ir::ActResidual& node,
                                                  const Relations& relations, const Arch& arch) {
  CheckParameterArch(arch);
  const ResidualConstants k = ReadResidualConstants(node, relations, arch);
  const std::string& what = k.what;
  const std::vector<int32_t>& bias = *k.bias;
  const int channels = arch.channels;
  const size_t groups = k.groups;
  const float s1 = k.s1;
  const float s_out = k.s_out;
  const int32_t z_out = k.z_out;
  const int32_t z0 = k.z0;
  const int32_t z1 = k.z1;
  // One scale serves all channels, otherwise there must be one per channel of the groups. This
  // throws before the record is allocated.
  const ChannelScales s0(*k.input0_scale, groups * channels, what, "input0_scale");

  // The rule differs from the regular node: equal bounds mean no clipping, and any two different
  // ones turn the block on, a full range such as -128 to 127 included.
  const bool act = node.clip_min != node.clip_max || node.act_type == kActHSwish;
  const bool leaky = node.negative_slope > 0;

  ActResidualParameter record;
  record.group_size = ActResidualParamsByteSize(arch, act, leaky);
  record.data = ZeroBlob(groups, record.group_size);

  // Bounds in the scale of input1; the residual node carries no scale factor of its own.
  int32_t upper = 0;
  // Remains 0 for clip, as in the regular node; the other codes set it below.
  int32_t lower = 0;
  if (act && node.act_type == kActClip) {
    // The clip bound is given in the output's scale and zero point and is moved to scale s1 with
    // zero point 0, because the bound is applied before req0.
    upper = static_cast<int32_t>(
        HwRequantizeVal(node.clip_max, z_out, 0, s1, s_out, kActMulDepth, 0, 9));
  } else if (act) {
    // The knees are measured in s1 and not in s_out: for s1 = 0.1 they are 60 and 30.
    upper = RoundTo9Bits(6.0f / s1, what);
    lower = RoundTo9Bits(3.0f / s1, what);
  }
  // Takes the part of the scale factor that the regular node carries for hard swish.
  const double one_sixth = 1.0 / 6.0;
  double req0 = s1;
  if (node.act_type == kActHSwish)
    req0 = static_cast<double>(s1) * (static_cast<double>(s1) * one_sixth);
  // With s1 = 0.1 and s_out = 0.05 this gives 2. For hard swish the numerator is 0.1 * 0.1 / 6,
  // and the ratio is about 0.0333.
  req0 = req0 / s_out;
  // When the sum is formed before the activation, input1 is already in the common scale s1 and
  // needs a ratio of 1. Otherwise it is added in the output scale: s1 = 0.1 and s_out = 0.05 give
  // 2.
  const double req2 = node.add_before_act ? 1.0 : static_cast<double>(s1) / s_out;
  // Unlike in the regular node, the values are still in scale s1 here, so the slope is combined
  // with the step to the output scale. A slope of 0.1 with s1 = 0.1 and s_out = 0.05 gives 0.2.
  const double leaky_ratio = (static_cast<double>(s1) * node.negative_slope) / s_out;

  RowWriter rows(record.data, channels);
  for (size_t g = 0; g < groups; ++g) {
    rows.Int32Rows(GroupBias(bias, g, channels));
    if (act) {
      rows.UniformInt32Rows(upper);
      rows.UniformInt32Rows(lower);
    }
    rows.UniformRequantRows(req0);
    // Req1 rescales the accumulator of input0 to s1, the step that makes the two operands
    // comparable. It is the only ratio of this node that varies by channel.
    rows.PerChannelRequantRows(
        [&](int c) { return static_cast<double>(s0[g * channels + c]) / static_cast<double>(s1); });
    rows.UniformRequantRows(req2);
    if (leaky) rows.UniformRequantRows(leaky_ratio);
  }

  record.act_type = leaky ? kActLeaky : act ? node.act_type : 0;
  record.input0_zp = 0;
  record.output0_zp = z_out;
  // Again numbered by block: block 1 handles input0 and therefore takes z0, and block 2 handles
  // input1 and takes z1.
  record.input1_zp = z0;
  record.output1_zp = 0;
  record.input2_zp = z1;
  record.output2_zp = 0;
  record.bias_size = BiasBytes(arch);
  record.act_size = act ? ActBytes(arch) : 0;
  // The group holds three requantisation blocks of this same size, req2 lying directly after req1.
  record.req0_size = ReqBytes(arch);
  record.req1_size = ReqBytes(arch);
  record.leaky_size = leaky ? ReqBytes(arch) : 0;
  record.has_act = act;
  record.has_leaky = leaky;
  return record;
}

namespace {

// The act block of the first-generation chip: per-channel bounds in the accumulator domain
// of the node's input. A channel of input scale 0 carries no data (channel padding gives the
// channels past the tensor's own a zero scale): its output multiplier is 0, so its bounds do
// not matter and are written as the input zero point instead of dividing by its scale.
void WriteOrvik1ActRows(RowWriter& rows, int32_t act_type, int32_t clip_max, int32_t zp_in,
                        int32_t zp_out, float s_out, const ChannelScales& s_in, size_t first,
                        int channels, const std::string& what) {
  // Zero is also the final lower bound for clip; that branch sets the upper one and goes on to the
  // next channel.
  std::vector<int32_t> upper(channels, 0);
  std::vector<int32_t> lower(channels, 0);
  for (int c = 0; c < channels; ++c) {
    const float scale = s_in[first + c];
    // The test is for exactly zero. A tiny but nonzero scale goes on to the bounds below, where
    // RoundToInt32 saturates the hard-swish ones.
    if (scale == 0.0f) {
      upper[c] = zp_in;
      lower[c] = zp_in;
      continue;
    }
    if (act_type == kOrvik1ActClip) {
      // Moves clip_max from the output's scale and zero point to those of this channel's input,
      // with 32 bits of room. With both zero points 0, a bound of 120 at s_out = 0.05 becomes
      // about 6000 for an input scale of 0.001.
      upper[c] = static_cast<int32_t>(
          HwRequantizeVal(clip_max, zp_out, zp_in, scale, s_out, kActMulDepth, 0, 32));
      continue;
    }
    // The knees 6 and 3 in accumulator units, shifted by the input zero point. A scale of 0.001
    // and a zero point of 0 give 6000 and 3000.
    upper[c] = RoundToInt32(static_cast<float>(zp_in) + 6.0f / scale, what);
    lower[c] = RoundToInt32(static_cast<float>(zp_in) + 3.0f / scale, what);
  }
  // The upper bounds go first, as in the act block of the generic form.
  rows.Int32Rows(upper);
  rows.Int32Rows(lower);
}

}  // namespace

// The bounds lie in the accumulator domain of the input, so they differ per channel and a single
// requantisation block can go straight from the accumulator to the output. The rows of a group are
// bias, upper and lower bounds, that block and the optional leaky block.
ActRegularOrvik1Parameter ComputeActRegularOrvik1Parameters(const ir::ActRegular& node,
                                                            const Relations& relations,
                                                            const Arch& arch) {
  CheckParameterArch(arch);
  const RegularConstants k = ReadRegularConstants(node, relations, arch);
  const int channels = arch.channels;

  // Hard swish is tested with this generation's code; the full-range rule is the one of the
  // generic regular node.
  const bool act = node.act_type == kOrvik1ActHSwish ||
                   !IsFullRange(node.output.type, node.clip_min, node.clip_max);
  const bool leaky = node.negative_slope > 0.0;

  ActRegularOrvik1Parameter record;
  record.group_size = ActRegularParamsByteSizeOrvik1(arch, act, leaky);
  record.data = ZeroBlob(k.groups, record.group_size);

  RowWriter rows(record.data, channels);
  for (size_t g = 0; g < k.groups; ++g) {
    // The first channel of the group in the whole tensor. The scales are indexed from here, while
    // the rows are indexed by lane.
    const size_t first = g * channels;
    rows.Int32Rows(GroupBias(*k.bias, g, channels));
    if (act) {
      WriteOrvik1ActRows(rows, node.act_type, node.clip_max, k.z_in, k.z_out, k.s_out, k.s_in,
                         first, channels, k.what);
    }
    rows.PerChannelRequantRows([&](int c) {
      const double s = k.s_in[first + c];
      if (node.act_type == kOrvik1ActHSwish) {
        // Hard swish multiplies two values of scale s, so s enters twice. With s = 0.01, a factor
        // of 1/6 and s_out = 0.05 the ratio is about 0.00033. The grouping of the products is part
        // of the result's exact bits.
        return s * (node.scale_factor * s) / static_cast<double>(k.s_out);
      }
      return s / static_cast<double>(k.s_out);
    });
    // The slope is folded into the step from input to output scale, because the leaky values come
    // from the accumulator and not from an already rescaled value.
    if (leaky) {
      rows.PerChannelRequantRows([&](int c) {
        return static_cast<double>(k.s_in[first + c]) * node.negative_slope /
               static_cast<double>(k.s_out);
      });
    }
  }

  // The node's code is passed on even when no bounds were written. As clip has the code 0, has_act
  // and not the code says whether the group contains bounds.
  record.act_type = leaky ? kOrvik1ActLeaky : node.act_type;
  record.input_zp = k.z_in;
  record.output_zp = k.z_out;
  record.bias_size = BiasBytes(arch);
  record.act_size = act ? ActBytes(arch) : 0;
  record.req_size = ReqBytes(arch);
  record.leaky_size = leaky ? ReqBytes(arch) : 0;
  record.has_bias = true;
  record.has_act = act;
  record.has_req = true;
  record.has_leaky = leaky;
  return record;
}

// Works in the accumulator scale of input0, where the generic form uses the scale of input1. The
// first block takes that scale to the output, the second one brings the residual to the scale in
// which it is added.
ActResidualOrvik1Parameter ComputeActResidualOrvik1Parameters(const ir::ActResidual& node,
                                                              const Relations& relations,
                                                              const Arch& arch) {
  CheckParameterArch(arch);
  const ResidualConstants k = ReadResidualConstants(node, relations, arch);
  const std::string& what = k.what;
  const std::vector<int32_t>& bias = *k.bias;
  const int channels = arch.channels;
  const size_t groups = k.groups;
  // Scale of the residual, input1; it is the numerator of the second block's ratios.
  const float t = k.s1;
  const float s_out = k.s_out;
  const int32_t zp_out = k.z_out;
  const int32_t zp_in = k.z0;
  const int32_t zp1 = k.z1;
  // Indexed with first + c below, so it has to cover the channels of all groups or hold a single
  // value.
  const ChannelScales s_in(*k.input0_scale, groups * channels, what, "input0_scale");

  // As in the generic residual form, any two different clip bounds turn the block on.
  const bool act = node.act_type == kOrvik1ActHSwish || node.clip_min != node.clip_max;
  const bool leaky = node.negative_slope > 0.0;

  ActResidualOrvik1Parameter record;
  record.group_size = ActResidualParamsByteSizeOrvik1(arch, act, leaky);
  record.data = ZeroBlob(groups, record.group_size);

  RowWriter rows(record.data, channels);
  for (size_t g = 0; g < groups; ++g) {
    const size_t first = g * channels;
    rows.Int32Rows(GroupBias(bias, g, channels));
    if (act) {
      WriteOrvik1ActRows(rows, node.act_type, node.clip_max, zp_in, zp_out, s_out, s_in, first,
                         channels, what);
    }
    rows.PerChannelRequantRows([&](int c) {
      const double s = s_in[first + c];
      if (node.act_type == kOrvik1ActHSwish) {
        // The literal is the double nearest to 1/6, used because this node has no scale factor of
        // its own.
        return s * (0.16666666666666666 * s) / static_cast<double>(s_out);
      }
      return s / static_cast<double>(s_out);
    });
    // The target scale depends on where the sum is formed: the channel's input scale before the
    // activation, the output scale after it. With t = 0.02 an input scale of 0.001 gives 20, and
    // an output scale of 0.05 gives 0.4.
    rows.PerChannelRequantRows([&](int c) {
      const double d =
          node.add_before_act ? static_cast<double>(s_in[first + c]) : static_cast<double>(s_out);
      // A channel without data (input scale 0) takes nothing of the residual.
      return d == 0.0 ? 0.0 : static_cast<double>(t) / d;
    });
    if (leaky) {
      rows.PerChannelRequantRows([&](int c) {
        return static_cast<double>(s_in[first + c]) * node.negative_slope /
               static_cast<double>(s_out);
      });
    }
  }

  record.act_type = leaky ? kOrvik1ActLeaky : node.act_type;
  // The zero point of input0 appears again as input2_zp below, while input1_zp is that of the
  // residual.
  record.input0_zp = zp_in;
  record.output_zp = zp_out;
  record.input1_zp = zp1;
  record.input2_zp = zp_in;
  record.bias_size = BiasBytes(arch);
  record.act_size = act ? ActBytes(arch) : 0;
  record.req0_size = ReqBytes(arch);
  record.req1_size = ReqBytes(arch);
  record.leaky_size = leaky ? ReqBytes(arch) : 0;
  record.has_act = act;
  record.has_leaky = leaky;
  return record;
}

namespace {

// Where one output position of an axis reads: the lower and upper source positions before
// clamping and the blend weight of the upper one.
struct AxisSample {
  // May be -1 for the first position in half-pixel mode; the users of the samples clamp it to the
  // source range.
  int lo = 0;
  int hi = 0;
  // Between 0 and 1. The lower position gets the rest, so 0 reads the lower one alone.
  float weight = 0.0f;
};

// The samples of every output position of one axis; both upsampling forms share them.
std::vector<AxisSample> AxisSamples(int32_t out, float scale, const std::string& method,
                                    const std::string& coord_mode) {
  std::vector<AxisSample> samples;
  // A negative extent is raised to 0 first, since converted to size_t it would ask for an enormous
  // reservation.
  samples.reserve(static_cast<size_t>(std::max(out, 0)));
  for (int32_t k = 0; k < out; ++k) {
    // Half-pixel positions are computed in double and narrowed once at the end; any other mode
    // multiplies in float. For two source and four output positions the scale is 0.5, and
    // half-pixel mode gives -0.25, 0.25, 0.75 and 1.25.
    const float src =
        coord_mode == "half_pixel"
            ? static_cast<float>((static_cast<double>(k) + 0.5) * static_cast<double>(scale) - 0.5)
            : static_cast<float>(k) * scale;
    AxisSample sample;
    sample.lo = static_cast<int>(std::floor(src));
    sample.hi = static_cast<int>(std::ceil(src));
    // The distance to the lower position before clamping. For -0.25 the lower position is -1 and
    // the distance 0.75; for a whole number both positions are equal and it is 0.
    const float f = src - static_cast<float>(sample.lo);
    // Nearest neighbour becomes a weight of 0 or 1, so the same table serves both methods. A
    // distance of exactly 0.5 picks the lower position.
    if (method == "nearest_neighbor") {
      sample.weight = f > 0.5f ? 1.0f : 0.0f;
    } else if (method == "bilinear" || method == "linear") {
      sample.weight = f;
    } else {
      // The method is tested per sample, so an axis without output positions accepts any name.
      throw std::runtime_error("Unknown upsampling method: " + method);
    }
    samples.push_back(sample);
  }
  return samples;
}

// One axis entry before it is packed into bytes; the weight is split into a multiplier and a
// shift.
struct UpsamplingEntry {
  uint16_t low = 0;
  uint16_t high = 0;
  uint16_t multiplier = 0;
  int8_t shift = 0;
};

// The source positions and fixed-point blend weight of every output position of one axis.
std::vector<UpsamplingEntry> AxisTable(int32_t in, int32_t out, float scale,
                                       const std::string& method, const std::string& coord_mode) {
  std::vector<UpsamplingEntry> table;
  for (const AxisSample& sample : AxisSamples(out, scale, method, coord_mode)) {
    const int lo = sample.lo;
    const int hi = sample.hi;
    // Nothing but the weight is converted to fixed point, and that before the positions are
    // clamped.
    const auto [multiplier, shift] = ScaleWeightMultiplierShift(static_cast<double>(sample.weight));
    UpsamplingEntry entry;
    // Clamping leaves the weight alone. Where both positions fall on the same border, as -1 and 0
    // do at the start, the blend has equal inputs and the weight does not matter.
    entry.low = static_cast<uint16_t>(lo <= 0 ? 0 : lo >= in - 1 ? in - 1 : lo);
    entry.high = static_cast<uint16_t>(hi < 0 ? 0 : hi > in - 1 ? in - 1 : hi);
    // Keeps the low 16 bits, the width of the field in the entry.
    entry.multiplier = static_cast<uint16_t>(static_cast<uint32_t>(multiplier) & 0xFFFF);
    entry.shift = shift;
    table.push_back(entry);
  }
  return table;
}

// Packs the three 16-bit fields with the low byte first, whatever the byte order of the host. A
// position of 300 (0x012C) is stored as 2C, 01.
void WriteEntry(uint8_t* out, const UpsamplingEntry& entry) {
  out[0] = static_cast<uint8_t>(entry.low);
  out[1] = static_cast<uint8_t>(entry.low >> 8);
  out[2] = static_cast<uint8_t>(entry.high);
  out[3] = static_cast<uint8_t>(entry.high >> 8);
  out[4] = static_cast<uint8_t>(entry.multiplier);
  out[5] = static_cast<uint8_t>(entry.multiplier >> 8);
  out[6] = 0;
  out[7] = static_cast<uint8_t>(entry.shift);
}

// The scale of one axis in single precision; an align_corners axis of output extent 1
// takes every output position from source position 0.
float AxisScale(int32_t in, int32_t out, bool align_corners) {
  // Four source and eight output positions give 0.5. With aligned corners the same extents give 3
  // / 7, so that output position 7 falls on source position 3.
  if (!align_corners) return static_cast<float>(in) / static_cast<float>(out);
  // Without this case the division below would have a zero divisor.
  if (out == 1) return 0.0f;
  return static_cast<float>(in - 1) / static_cast<float>(out - 1);
}

}  // namespace

// Uses the same samples as the blob tables, so its picks agree with the nearest-neighbour weights
// there. Two source and four output positions in half-pixel mode give 0, 0, 1, 1.
std::vector<int32_t> NearestTableSources(int32_t in, int32_t out, const std::string& coord_mode) {
  const float scale = AxisScale(in, out, coord_mode == "align_corners");
  std::vector<int32_t> sources;
  for (const AxisSample& sample : AxisSamples(out, scale, "nearest_neighbor", coord_mode)) {
    // For this method the weight is either 0 or 1, so the test selects one of the two positions
    // and no blending is left over.
    const int picked = sample.weight > 0.0f ? sample.hi : sample.lo;
    // The upper limit is raised to 0 for an empty source axis, because std::clamp requires its
    // lower limit not to exceed the upper one.
    sources.push_back(std::clamp(picked, 0, std::max(in - 1, 0)));
  }
  return sources;
}

namespace {

// The four extents of an upsampling node's tensors; height and width are extents 2 and 3.
void CheckUpsamplingRank(const ir::Tensor& input, const ir::Tensor& output, const char* kind) {
  // Has to run before extents 2 and 3 are read; with fewer extents those reads would go past the
  // end of the vector.
  if (input.shape.shape.size() < 4 || output.shape.shape.size() < 4) {
    throw std::runtime_error(std::string(kind) + " '" + output.id +
                             "': input and output need four extents");
  }
}

}  // namespace

// Builds one table per axis and stores them back to back, rows before columns, each padded with
// zero entries. It needs nothing but the shapes and modes of the node, so the relations are not
// used.
UpsamplingParameter ComputeUpsamplingParameters(const ir::Upsampling& node, const Relations&,
                                                const Arch& arch) {
  CheckParameterArch(arch);
  CheckUpsamplingRank(node.input, node.output, "Upsampling");
  const ir::Shape& in_shape = node.input.shape;
  const ir::Shape& out_shape = node.output.shape;
  const int32_t in_h = in_shape.shape[2];
  const int32_t in_w = in_shape.shape[3];
  const int32_t out_h = out_shape.shape[2];
  const int32_t out_w = out_shape.shape[3];
  const bool align_corners = node.coord_mode == "align_corners";
  const float scale_h = AxisScale(in_h, out_h, align_corners);
  const float scale_w = AxisScale(in_w, out_w, align_corners);

  // The number of eight-byte entries in a row of `channels` bytes, 4 for 32 channels. Padding to a
  // multiple of it makes both tables end on a full row: 10 output rows become 12 entries.
  const int64_t lanes = arch.channels / 8;
  const int32_t rows_padded = Narrow(RoundUpTo(out_h, lanes));
  const int32_t cols_padded = Narrow(RoundUpTo(out_w, lanes));
  const std::vector<UpsamplingEntry> rows =
      AxisTable(in_h, out_h, scale_h, node.method, node.coord_mode);
  const std::vector<UpsamplingEntry> cols =
      AxisTable(in_w, out_w, scale_w, node.method, node.coord_mode);

  UpsamplingParameter record;
  // Allocates w_width bytes per entry while the writes below step by the entry size; with a
  // w_width of 8 the two agree.
  record.data.assign((static_cast<size_t>(rows_padded) + static_cast<size_t>(cols_padded)) *
                         static_cast<size_t>(arch.w_width),
                     0);
  for (size_t k = 0; k < rows.size(); ++k) {
    WriteEntry(record.data.data() + kUpsamplingEntryBytes * k, rows[k]);
  }
  for (size_t k = 0; k < cols.size(); ++k) {
    // The column table begins after the padded row table, not after the last real row. With 12
    // padded entries it starts at byte 96.
    WriteEntry(record.data.data() + kUpsamplingEntryBytes * (rows_padded + k), cols[k]);
  }
  record.entry_size = static_cast<int32_t>(kUpsamplingEntryBytes);
  // The counts include the padding, so the start of the column table can be derived from
  // height_entries and entry_size.
  record.height_entries = rows_padded;
  record.width_entries = cols_padded;
  return record;
}

// ---- Second-generation bf16 work ----

namespace {

using brain_float::bf16;

// Rows of the lookup table inside a blob: slope low and high byte, offset low and high byte.
constexpr int kLutRows = 4;
// Rows of a 32-bit value and of a bf16 value written as byte planes.
constexpr int kWordRows = 4;
// A bf16 value has 16 bits and fills two byte planes, half of what a 32-bit value takes.
constexpr int kHalfRows = 2;

// Same entry size as the int8 form, with the weight as one bf16 value and the last two bytes left
// at zero.
constexpr size_t kBf16UpsamplingEntryBytes = 8;

// A lookup table as taken from the interpreter's objects: a holds the slopes and b the offsets of
// its segments. For type None both stay empty.
struct Lut {
  bf16 scale;
  bf16 zero_point;
  std::vector<bf16> a;
  std::vector<bf16> b;
};

// Byte k of `value` into lane `lane` of the rows that start at `rows`, row k at k * channels.
void WritePlanes(uint8_t* rows, int channels, int lane, uint32_t value, int planes) {
  for (int k = 0; k < planes; ++k) {
    // Writes one lane in `planes` consecutive rows and leaves the neighbouring lanes alone. With
    // 32 channels, lane 3 of a two-plane value goes to bytes 3 and 35.
    rows[static_cast<size_t>(k) * channels + lane] = static_cast<uint8_t>(value >> (8 * k));
  }
}

// Segment c into lane c; a table has 64 segments, so lanes above them stay zero.
void WriteLutRows(uint8_t* rows, int channels, const Lut& lut) {
  // The smallest of the three sizes bounds the loop, so neither the row width nor the shorter
  // vector is exceeded.
  const size_t lanes = std::min({static_cast<size_t>(channels), lut.a.size(), lut.b.size()});
  for (size_t c = 0; c < lanes; ++c) {
    const int lane = static_cast<int>(c);
    WritePlanes(rows, channels, lane, lut.a[c].Raw(), kHalfRows);
    WritePlanes(rows + kHalfRows * static_cast<size_t>(channels), channels, lane, lut.b[c].Raw(),
                kHalfRows);
  }
}

bool HasTable(ir::ActApproxBf16Type type) { return type != ir::ActApproxBf16Type::None; }

// Counts rows, not bytes: four for the fp32 bias and four more for the table when the type has
// one.
int Bf16WordSize(ir::ActApproxBf16Type type) { return HasTable(type) ? 8 : 4; }

// Layout A: per whole channel group of the bias, the fp32 bias rows and the table rows.
template <typename Record>
Record ActBf16Record(const std::vector<float>& bias, ir::ActApproxBf16Type type, double slope,
                     double lower, double upper, const Arch& arch) {
  const int channels = arch.channels;
  // Whole groups only, as in the int8 path; an empty bias gives an empty blob.
  const size_t groups = bias.size() / static_cast<size_t>(channels);
  const int word_size = Bf16WordSize(type);
  const size_t group_size = static_cast<size_t>(word_size) * static_cast<size_t>(channels);

  Record record;
  record.data.assign(groups * group_size, 0);
  Lut lut;
  // One table serves the whole record. Type None returns with the scale and zero point at plus
  // zero, and the record then carries these.
  GetLUTFromType(type, slope, lower, upper, lut.a, lut.b, lut.scale, lut.zero_point);
  for (size_t g = 0; g < groups; ++g) {
    uint8_t* group = record.data.data() + g * group_size;
    for (int c = 0; c < channels; ++c) {
      const float value = bias[g * static_cast<size_t>(channels) + static_cast<size_t>(c)];
      // Stores the exact bits of the float; the bias is not rounded to bf16.
      WritePlanes(group, channels, c, std::bit_cast<uint32_t>(value), kWordRows);
    }
    if (HasTable(type)) {
      // The table is repeated in each group directly behind the bias rows, so a group can be used
      // by itself.
      WriteLutRows(group + static_cast<size_t>(kWordRows) * channels, channels, lut);
    }
  }
  // Counted in rows within a group and set even when the type has no table.
  // ComputeActInternalBf16Parameters gives the same field in bytes, so the two must not be mixed
  // up.
  record.lut_off = kWordRows;
  record.bias_off = 0;
  record.lut_scale = lut.scale.Raw();
  record.lut_zp = lut.zero_point.Raw();
  record.act_type = static_cast<uint32_t>(type);
  record.group_size = static_cast<uint32_t>(group_size);
  record.word_size = static_cast<uint32_t>(word_size);
  return record;
}

// Appends the low byte first, the order the byte planes use as well.
void AppendBf16(std::vector<uint8_t>& blob, float value) {
  const uint16_t raw = bf16(value, true).Raw();
  blob.push_back(static_cast<uint8_t>(raw));
  blob.push_back(static_cast<uint8_t>(raw >> 8));
}

// A row vector broadcast over rows: the values once per batch, each copy padded to whole rows.
std::vector<uint8_t> VectorResidual(const std::vector<float>& values, int32_t batches,
                                    int channels) {
  // A bf16 value takes two bytes: 20 values need 40 bytes, which become 64 with 32 channels.
  const size_t pitch =
      static_cast<size_t>(RoundUpTo(2 * static_cast<int64_t>(values.size()), channels));
  std::vector<uint8_t> part;
  part.reserve(static_cast<size_t>(std::max(batches, 0)) * pitch);
  for (int32_t k = 0; k < batches; ++k) {
    for (const float value : values) AppendBf16(part, value);
    // The size is set from the batch number, which fills the rest of this copy with zeros and
    // makes the next one start at a multiple of the pitch.
    part.resize(static_cast<size_t>(k + 1) * pitch, 0);
  }
  return part;
}

// A row-major N x H x W matrix in column blocks of channels / 2 columns: per batch, per
// block, per row, the row's columns of that block; the last block keeps its own width.
std::vector<uint8_t> MatrixResidual(const ir::ActInternal& node, const std::vector<float>& values,
                                    int channels) {
  const auto [n, h, w] = node.residual.shape.UnpackAs<3>(ir::layout::NHW);
  const int64_t count = int64_t{n} * h * w;
  // The count is formed in 64 bits and compared before any reading. The sign tests are needed as
  // well, because two negative extents could give a matching product.
  if (n < 0 || h < 0 || w < 0 || count != static_cast<int64_t>(values.size())) {
    throw std::runtime_error("ActInternal '" + node.output.id + "': the residual constant '" +
                             node.residual.id + "' holds " + std::to_string(values.size()) +
                             " values, its shape " + std::to_string(n) + " x " + std::to_string(h) +
                             " x " + std::to_string(w) + " needs " + std::to_string(count));
  }
  // Half as many columns as channels, since a column takes two bytes: one row of a full block
  // fills exactly `channels` bytes.
  const int32_t block = channels / 2;
  const auto blocks =
      static_cast<int32_t>(std::ceil(static_cast<float>(w) / static_cast<float>(block)));
  // With 32 channels a width of 40 gives three blocks of 16, 16 and 8 columns. A width that
  // divides evenly keeps a full last block.
  const int32_t last_width = w % block == 0 ? block : w % block;
  std::vector<uint8_t> part;
  part.reserve(2 * values.size());
  for (int32_t b = 0; b < n; ++b) {
    for (int32_t j = 0; j < blocks; ++j) {
      const int32_t width = j == blocks - 1 ? last_width : block;
      for (int32_t y = 0; y < h; ++y) {
        // Index of the first value of this matrix row; the block adds its own column offset below.
        // The nesting of batch, block, row and column fixes the order of the bytes.
        const size_t row = (static_cast<size_t>(b) * h + y) * static_cast<size_t>(w);
        for (int32_t x = 0; x < width; ++x) {
          AppendBf16(part, values.at(row + static_cast<size_t>(j) * block + x));
        }
      }
    }
  }
  return part;
}

// Must stay in step with the GetLUTFromType overload for these operations, which aborts for
// anything not listed here.
bool IsTableOp(ir::ActInternalOp op) {
  return op == ir::ActInternalOp::Exp || op == ir::ActInternalOp::Sqrt ||
         op == ir::ActInternalOp::Inv;
}

// The values of the FloatVecConstant behind a ConvertType operand; a producer of another kind
// fails the check that `condition` names.
const std::vector<float>& ConvertOperand(const Relations& relations, const ir::ConvertType& node,
                                         const ir::Tensor& tensor, const char* condition,
                                         const char* role) {
  const ir::InternalNodeVariant& producer = relations.ops.at(tensor.id);
  if (!producer.is<ir::FloatVecConstant>()) {
    // Unlike ConstantValues, this reports through FailCheck and passes on the caller's condition
    // text.
    FailCheck(condition, "ConvertType '" + node.output.id + "': the " + role + " tensor '" +
                             tensor.id + "' is not produced by a FloatVecConstant");
  }
  return producer.get<ir::FloatVecConstant>()->values;
}

// A layout is a list of letters, so this finds an axis wherever it stands.
bool HasLetter(const ir::Layout& layout, char letter) {
  return std::find(layout.letters.begin(), layout.letters.end(), letter) != layout.letters.end();
}

void PutLittleEndian16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

// The coordinate entries of one axis: both indices at the last source position when the axis
// has at most one, else each clamped to the source range.
void WriteBf16AxisTable(uint8_t* out, int32_t in, const std::vector<AxisSample>& samples) {
  // The last source position. An axis with one position has 0 here and an empty one -1; std::clamp
  // may not be called with a limit below 0, hence the separate case.
  const int lim = in - 1;
  for (const AxisSample& sample : samples) {
    const int lo = lim <= 0 ? lim : std::clamp(sample.lo, 0, lim);
    const int hi = lim <= 0 ? lim : std::clamp(sample.hi, 0, lim);
    PutLittleEndian16(out, static_cast<uint16_t>(lo));
    PutLittleEndian16(out + 2, static_cast<uint16_t>(hi));
    // The weight is stored as a bf16 number instead of the multiplier and shift of the int8 table.
    PutLittleEndian16(out + 4, bf16(sample.weight, true).Raw());
    // Advances by the full entry although six bytes were written. The remaining two keep the zeros
    // the caller filled in.
    out += kBf16UpsamplingEntryBytes;
  }
}

}  // namespace

// Gives the rows per group, 8 with a table and 4 without, from the same helper the record uses, so
// a size asked for in advance matches the blob.
int ActRegularBf16ParamsWordSize(const Arch&, const ir::ActRegularBf16& node) {
  return Bf16WordSize(node.act_type);
}

int ActResidualBf16ParamsWordSize(const Arch&, const ir::ActResidualBf16& node) {
  return Bf16WordSize(node.act_type);
}

// Assigns the table's contents to the caller's variables, so the table object may be a temporary,
// as it is in the calls below.
void ExtractLUT(const brain_float::PwLaBase& table, bf16& scale, bf16& zero_point,
                std::vector<bf16>& a, std::vector<bf16>& b) {
  scale = table.GetScale();
  zero_point = table.GetZeroPoint();
  a = table.GetAParams();
  b = table.GetBParams();
}

// Each supported type constructs the interpreter's table and copies it out. The slope matters for
// LeakyReLU alone and the bounds for HardTanh alone; the other types ignore them.
void GetLUTFromType(ir::ActApproxBf16Type type, double slope, double lower, double upper,
                    std::vector<bf16>& a, std::vector<bf16>& b, bf16& scale, bf16& zero_point) {
  scale = brain_float::BF16_PLUS_ZERO;
  zero_point = brain_float::BF16_PLUS_ZERO;
  const auto slope_f = static_cast<float>(slope);
  const auto lower_f = static_cast<float>(lower);
  const auto upper_f = static_cast<float>(upper);
  switch (type) {
    case ir::ActApproxBf16Type::None:
      // Leaves a and b as the caller passed them; the scale and zero point have already been set
      // to zero.
      return;
    case ir::ActApproxBf16Type::ReLU:
      // ReLU is the PReLU table with a slope of 0 for negative inputs, on the same interval as
      // LeakyReLU.
      ExtractLUT(brain_float::PwLaBase(-1.0f, 1.0f, brain_float::PReLUPwLa::GenPReLU(0.0f)), scale,
                 zero_point, a, b);
      return;
    case ir::ActApproxBf16Type::LeakyReLU:
      ExtractLUT(brain_float::PwLaBase(-1.0f, 1.0f, brain_float::PReLUPwLa::GenPReLU(slope_f)),
                 scale, zero_point, a, b);
      return;
    case ir::ActApproxBf16Type::HardSigmoid:
    case ir::ActApproxBf16Type::HardSwish:
      // Leaves the switch for the common error at the end, where unknown values arrive too.
      break;
    case ir::ActApproxBf16Type::HardTanh:
      // The table spans [lower, upper] widened by one segment on each side: an empty interval
      // has no table.
      if (!(upper_f > lower_f)) {
        // The negated comparison also brings a NaN bound here, which a test for lower >= upper
        // would let through.
        throw std::runtime_error(
            "HardTanh lookup table needs a lower bound below its upper bound, got [" +
            std::to_string(lower_f) + ", " + std::to_string(upper_f) + "]");
      }
      ExtractLUT(brain_float::HardTanhPwLa(lower_f, upper_f), scale, zero_point, a, b);
      return;
    case ir::ActApproxBf16Type::SiLU:
      ExtractLUT(brain_float::SiLuPwLa(), scale, zero_point, a, b);
      return;
    case ir::ActApproxBf16Type::GELU:
      ExtractLUT(brain_float::GELUPwLa(), scale, zero_point, a, b);
      return;
    case ir::ActApproxBf16Type::Sigmoid:
      ExtractLUT(brain_float::SigmoidPwLa(), scale, zero_point, a, b);
      return;
  }
  // HardSigmoid, HardSwish and values outside the enum (only a damaged graph carries them).
  std::ostringstream message;
  message << "Activation type " << type << " is not currently supported.";
  FailCheck("false", message.str());
}

// The overload for the operations of ActInternal. Its tables take no parameters, and scale and
// zero point are set only for the three operations that have one.
void GetLUTFromType(ir::ActInternalOp op, std::vector<bf16>& a, std::vector<bf16>& b, bf16& scale,
                    bf16& zero_point) {
  switch (op) {
    case ir::ActInternalOp::Exp:
      ExtractLUT(brain_float::Exp2PwLa(), scale, zero_point, a, b);
      return;
    case ir::ActInternalOp::Sqrt:
      ExtractLUT(brain_float::SqrtPwLa(), scale, zero_point, a, b);
      return;
    case ir::ActInternalOp::Inv:
      ExtractLUT(brain_float::InvPwLa(), scale, zero_point, a, b);
      return;
    case ir::ActInternalOp::None:
    case ir::ActInternalOp::Square:
      break;
  }
  // This ends the process, while an unsupported activation type in the other overload is reported
  // through FailCheck. Callers test IsTableOp first.
  LOG(FATAL) << "Op type " << op << " does not have LUT table or is not supported";
}

// The bias constant sets the number of groups; the activation type decides whether table rows
// follow the bias in each of them.
ActRegularBf16Parameter ComputeActRegularBf16Parameters(const ir::ActRegularBf16& node,
                                                        const Relations& relations,
                                                        const Arch& arch) {
  CheckParameterArch(arch);
  const std::string what = "ActRegularBf16 '" + node.output.id + "'";
  const auto& bias = ConstantValues<ir::FloatVecConstant>(relations, node.bias, what, "bias");
  return ActBf16Record<ActRegularBf16Parameter>(bias, node.act_type, node.negative_slope,
                                                node.min_val, node.max_val, arch);
}

ActResidualBf16Parameter ComputeActResidualBf16Parameters(const ir::ActResidualBf16& node,
                                                          const Relations& relations,
                                                          const Arch& arch) {
  CheckParameterArch(arch);
  const std::string what = "ActResidualBf16 '" + node.output.id + "'";
  // Only bias0 enters the blob. The record has the same layout as that of the regular node.
  const auto& bias = ConstantValues<ir::FloatVecConstant>(relations, node.bias0, what, "bias0");
  return ActBf16Record<ActResidualBf16Parameter>(bias, node.act_type, node.negative_slope,
                                                 node.min_val, node.max_val, arch);
}

// The blob has no channel groups: it holds the constant residual, if there is one, followed by at
// most one table. The table is either that of the approximated activation or that of the operation
// itself.
ActResidualBf16Parameter ComputeActInternalBf16Parameters(const ir::ActInternal& node,
                                                          const Relations& relations,
                                                          const Arch& arch) {
  CheckParameterArch(arch);
  const int channels = arch.channels;
  ActResidualBf16Parameter record;
  // Holds the approximated activation even when the table written below belongs to node.op.
  record.act_type = static_cast<uint32_t>(node.approx_op);
  record.lut_scale = brain_float::BF16_PLUS_ZERO.Raw();
  record.lut_zp = brain_float::BF16_PLUS_ZERO.Raw();

  if (node.has_residual) {
    const ir::InternalNodeVariant& producer = relations.ops.at(node.residual.id);
    // A residual computed by another node adds no bytes here, and the table, if any, then starts
    // at offset 0.
    if (producer.is<ir::FloatVecConstant>()) {
      const std::vector<float>& values = producer.get<ir::FloatVecConstant>()->values;
      // A W-shaped residual is one row that is repeated for the output's batches. Other layouts
      // are read as an N x H x W matrix whose size is checked.
      record.data = node.residual.shape.layout == ir::layout::W
                        ? VectorResidual(values, node.output.shape.DimOf('N', 1), channels)
                        : MatrixResidual(node, values, channels);
    }
  }
  // A byte offset, rounded up to a full row: 1040 bytes of residual give 1056 with 32 channels. It
  // is set even if no table follows.
  record.lut_off =
      static_cast<uint32_t>(RoundUpTo(static_cast<int64_t>(record.data.size()), channels));

  const bool has_approx_lut = HasTable(node.approx_op);
  const bool has_internal_lut = IsTableOp(node.op);
  // There is room for one table and one scale and zero point, so the two kinds exclude each other.
  if (has_approx_lut && has_internal_lut) {
    FailCheck("!(has_approx_lut && has_internal_lut)",
              "Can't have both an internal LUT Op with an approx LUT op");
  }
  // Without a table the residual data stays unpadded, and the record keeps the zero scale and zero
  // point set above.
  if (!has_approx_lut && !has_internal_lut) return record;

  Lut lut;
  if (has_approx_lut) {
    // No slope or bounds are passed on. A LeakyReLU therefore behaves as slope 0, and a HardTanh
    // ends in the error for an empty interval.
    GetLUTFromType(node.approx_op, 0.0, 0.0, 0.0, lut.a, lut.b, lut.scale, lut.zero_point);
  } else {
    GetLUTFromType(node.op, lut.a, lut.b, lut.scale, lut.zero_point);
  }
  record.word_size = kLutRows;
  record.lut_scale = lut.scale.Raw();
  record.lut_zp = lut.zero_point.Raw();
  // Fills the gap between the residual and the table with zeros and makes room for the table's
  // four rows in one step.
  record.data.resize(record.lut_off + static_cast<size_t>(kLutRows) * channels, 0);
  WriteLutRows(record.data.data() + record.lut_off, channels, lut);
  return record;
}

// Writes a scale and a zero point per lane, in groups of `channels` lanes. The value width and the
// order of the two depend on the conversion, and the checks on both constants come before any
// allocation.
NodeParameter ComputeConvertTypeParameters(const ir::ConvertType& node, const Relations& relations,
                                           const Arch& arch) {
  CheckParameterArch(arch);
  const std::string what = "ConvertType '" + node.output.id + "'";
  const std::vector<float>& scales = ConvertOperand(
      relations, node, node.scale, "r.ops.at(n.scale.id).is<ir::FloatVecConstant>()", "scale");
  const std::vector<float>& zero_points =
      ConvertOperand(relations, node, node.zero_point,
                     "r.ops.at(n.zero_point.id).is<ir::FloatVecConstant>()", "zero_point");

  const int channels = arch.channels;
  // The length comes from the shape of the scale tensor, not from the number of its values; the
  // two are compared further down. A negative size counts as 0.
  const int64_t n = std::max(node.scale.shape.size, 0);
  const auto entries = static_cast<size_t>(RoundUpTo(n, channels));
  // Int32 to bf16 keeps both values as fp32; the other conversions store them as bf16.
  const bool fp32_form =
      node.input.type == ir::DataType::Int32 && node.output.type == ir::DataType::BrainFloat16;
  const bool per_channel = HasLetter(node.output.shape.layout, 'C');
  // Per channel, all n values are read; otherwise just the first, and none when there are no
  // entries. Constants with more values than that are accepted.
  const size_t needed = per_channel ? static_cast<size_t>(n) : (entries > 0 ? 1 : 0);
  const auto check_count = [&](const std::vector<float>& values, const char* role) {
    if (values.size() >= needed) return;
    throw std::out_of_range(what + ": the " + role + " constant holds " +
                            std::to_string(values.size()) + " values, the conversion reads " +
                            std::to_string(needed));
  };
  check_count(scales, "scale");
  check_count(zero_points, "zero_point");

  // Two values per lane, of four rows each in the fp32 form and of two rows each in the bf16 form.
  const int rows = fp32_form ? 2 * kWordRows : 2 * kHalfRows;
  const size_t group_size = static_cast<size_t>(rows) * static_cast<size_t>(channels);
  NodeParameter record;
  record.data.assign(entries / static_cast<size_t>(channels) * group_size, 0);
  for (size_t i = 0; i < entries; ++i) {
    float s = 0.0f;
    float z = 0.0f;
    // The uniform case comes first so that the padded lanes get the values too. In the per-channel
    // case the lanes beyond n keep 0 for both.
    if (!per_channel) {
      s = scales[0];
      z = zero_points[0];
    } else if (i < static_cast<size_t>(n)) {
      s = scales[i];
      z = zero_points[i];
    }
    // The division comes first and yields the group. With 32 channels, entry 40 goes to group 1,
    // lane 8.
    uint8_t* group = record.data.data() + i / static_cast<size_t>(channels) * group_size;
    const int lane = static_cast<int>(i % static_cast<size_t>(channels));
    if (fp32_form) {
      // The fp32 form puts the zero point before the scale. The bf16 form below has them the other
      // way round.
      WritePlanes(group, channels, lane, std::bit_cast<uint32_t>(z), kWordRows);
      WritePlanes(group + static_cast<size_t>(kWordRows) * channels, channels, lane,
                  std::bit_cast<uint32_t>(s), kWordRows);
      continue;
    }
    WritePlanes(group, channels, lane, bf16(s, true).Raw(), kHalfRows);
    WritePlanes(group + static_cast<size_t>(kHalfRows) * channels, channels, lane,
                bf16(z, true).Raw(), kHalfRows);
  }
  return record;
}

// Lets the reshaper plan the permutation for elements of the output's size and stores the packed
// instructions one after another. The runs stay in the record beside the bytes made from them.
ReshaperParameter ComputeTransposeParameters(const ir::Transpose& node, const Arch&) {
  const int32_t element_size = ir::type_map[static_cast<size_t>(node.output.type)].size_bytes;
  ReshaperParameter record;
  record.runs.push_back(
      reshaper::CodeGeneratorFactory::Reshaper2D(node.dims, node.perm, element_size));
  // Counted before packing so that code_size is known and the data can be reserved in one go.
  size_t instructions = 0;
  for (const reshaper::PermutatorRun& run : record.runs) instructions += run.instrs.size();
  record.code_size = reshaper::PermutatorInstruction::k_PackedByteSize * instructions;
  record.data.reserve(record.code_size);
  for (const reshaper::PermutatorRun& run : record.runs) {
    for (const reshaper::PermutatorInstruction& instruction : run.instrs) {
      const std::vector<int8_t> packed = instruction.Pack();
      // Keeps code_size equal to the number of bytes appended: it is computed from this fixed
      // size, not from the data.
      CHECK_EQ(packed.size(), reshaper::PermutatorInstruction::k_PackedByteSize);
      record.data.insert(record.data.end(), packed.begin(), packed.end());
    }
  }
  return record;
}

// Shares the samples, scales and padding of the int8 form and differs in how the weight is stored.
UpsamplingParameter ComputeUpsamplingBf16Parameters(const ir::UpsamplingFp& node, const Relations&,
                                                    const Arch& arch) {
  CheckParameterArch(arch);
  CheckUpsamplingRank(node.input, node.output, "UpsamplingFp");
  const int32_t in_h = node.input.shape.shape[2];
  const int32_t in_w = node.input.shape.shape[3];
  const int32_t out_h = node.output.shape.shape[2];
  const int32_t out_w = node.output.shape.shape[3];
  const bool align_corners = node.coord_mode == "align_corners";
  // The samples are not clamped yet; WriteBf16AxisTable does that with the source extent.
  const std::vector<AxisSample> rows =
      AxisSamples(out_h, AxisScale(in_h, out_h, align_corners), node.method, node.coord_mode);
  const std::vector<AxisSample> cols =
      AxisSamples(out_w, AxisScale(in_w, out_w, align_corners), node.method, node.coord_mode);

  const int64_t lanes = arch.channels / 8;
  // The same padding rule as in the int8 form: with 32 channels the tables grow to a multiple of 4
  // entries.
  const int32_t rows_padded = Narrow(RoundUpTo(out_h, lanes));
  const int32_t cols_padded = Narrow(RoundUpTo(out_w, lanes));
  UpsamplingParameter record;
  record.data.assign((static_cast<size_t>(rows_padded) + static_cast<size_t>(cols_padded)) *
                         static_cast<size_t>(arch.w_width),
                     0);
  WriteBf16AxisTable(record.data.data(), in_h, rows);
  // Starts after the padded row table. The writer covers the real output positions, so the padding
  // entries stay zero.
  WriteBf16AxisTable(record.data.data() + kBf16UpsamplingEntryBytes * rows_padded, in_w, cols);
  record.entry_size = static_cast<int32_t>(kBf16UpsamplingEntryBytes);
  record.height_entries = rows_padded;
  record.width_entries = cols_padded;
  return record;
}

}  // namespace nyra::compile::parameter
