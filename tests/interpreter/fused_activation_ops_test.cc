// The fused activation blocks, generic and first-generation: the documented values, the checks,
// the bind-time refusal of short scale tensors, and each block against an exact integer model of
// its steps (128-bit requantisation, renormalisation and hard swish) on random nodes.
#include "interpreter/fused_activation_ops.h"
#include "support/check_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/thread_team.h"
#include "exact_fixed_point.h"
#include "interpreter/interpreter.h"
#include "interpreter_test_util.h"
#include "qtz_op_rig.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::T;

// Runs the fused blocks on nodes described by plain setup structs and compares them with
// hand-worked values or exact models. RegularGraph and ResidualGraph turn a setup into constants,
// the fused node and an output node; Evaluate binds that graph with the binder its Mode names,
// runs it and returns the tensor act. The Model functions compute the same outputs from the same
// setup, and FusedModelTest sets the two against each other on seeded random setups. Other tests
// cover refusals, ratios that must fail on the calling thread, and operands rewritten between
// runs.
enum class Mode { kGeneric, kOrvik };

// The default factor of hard swish, x * clamp(x + 3, 0, 6) / 6. A residual setup has no factor of
// its own, so the residual models use this constant directly.
constexpr double kSixth = 1.0 / 6.0;

// ---- Nodes and their graphs ----

struct RegularSetup {
  // N, C, H, W. The other vectors depend on it: acc has one value per element in this order, while
  // bias and in_scales go by dims[1].
  std::vector<std::int32_t> dims{1, 1, 1, 1};
  std::vector<std::int32_t> acc;
  std::vector<std::int32_t> bias;  // one per channel; zeros when empty
  // Either a single scale for the whole tensor or one per channel; more than one but fewer than
  // the channels is refused at binding.
  std::vector<float> in_scales;
  // Must stay 0 for a node that is to run: the block refuses another input zero point in either
  // mode.
  std::int32_t in_zp = 0;
  float out_scale = 1.0f;
  std::int32_t out_zp = 0;
  DataType out_type = DataType::Int8;
  // The full range of out_type counts as no clip. These defaults are the Int8 range, so a UInt8
  // setup has to set 0 and 255 itself or it is taken as clipped.
  std::int32_t clip_min = -128;
  std::int32_t clip_max = 127;
  // Above 0 it scales the negative side in the final requantisation; 0 means no leaky slope.
  double slope = 0.0;
  // The codes depend on the mode. With a clip, 2 (generic) or 0 (first generation) clamps between
  // zero and the upper bound; 7 or 1 means hard swish, clip or none. Another code does nothing
  // unless there is a clip, and then takes the hard-swish branch too.
  std::int32_t act_type = 2;
  double scale_factor = kSixth;
};

struct ResidualSetup {
  std::vector<std::int32_t> dims{1, 1, 1, 1};
  std::vector<std::int32_t> residual_dims;  // as dims when empty
  std::vector<std::int32_t> acc;
  std::vector<std::int32_t> bias;
  std::vector<float> in0_scales;
  std::int32_t in0_zp = 0;
  std::vector<std::int32_t> residual;  // byte values, stored as int8 bit patterns
  DataType residual_type = DataType::Int8;
  float in1_scale = 1.0f;
  std::int32_t in1_zp = 0;
  float out_scale = 1.0f;
  std::int32_t out_zp = 0;
  DataType out_type = DataType::Int8;
  // Here 0 and 0 mean no clip, unlike the regular node, where the full range of the type does.
  std::int32_t clip_min = 0;
  std::int32_t clip_max = 0;
  double slope = 0.0;
  // Decides the domain of the addition: the activation's working scale when true, the output scale
  // past the activation when false.
  bool add_before_act = false;
  std::int32_t act_type = 2;
};

std::int64_t Channels(const std::vector<std::int32_t>& dims) { return dims[1]; }

std::vector<std::int32_t> BiasOrZeros(const std::vector<std::int32_t>& bias,
                                      const std::vector<std::int32_t>& dims) {
  return bias.empty() ? std::vector<std::int32_t>(static_cast<std::size_t>(Channels(dims)), 0)
                      : bias;
}

// Collects the constants of one fused node, after a graph input that nothing reads.
class GraphMaker {
 public:
  GraphMaker() { graph_.operators.emplace_back(ir::Var{T("unused", DataType::Int8, {1})}); }

  ir::Tensor Int32s(const std::string& id, std::vector<std::int32_t> values,
                    std::vector<std::int32_t> extents) {
    ir::Tensor t = T(id, DataType::Int32, std::move(extents));
    graph_.operators.emplace_back(ir::Int32VecConstant{std::move(values), t});
    return t;
  }
  ir::Tensor Int32(const std::string& id, std::int32_t value) { return Int32s(id, {value}, {1}); }
  ir::Tensor Floats(const std::string& id, std::vector<float> values) {
    ir::Tensor t = T(id, DataType::Float32, {static_cast<std::int32_t>(values.size())});
    graph_.operators.emplace_back(ir::FloatVecConstant{std::move(values), t});
    return t;
  }
  ir::Tensor Float(const std::string& id, float value) { return Floats(id, {value}); }
  ir::Tensor Bytes(const std::string& id, const std::vector<std::int32_t>& values, DataType type,
                   std::vector<std::int32_t> extents) {
    // Values above 127 keep their byte: 200 is stored as -56, and reads as 200 again through a
    // uint8 view. The type is a label on the tensor, while the constant's storage is int8 either
    // way.
    std::vector<std::int8_t> bits(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) bits[i] = static_cast<std::int8_t>(values[i]);
    ir::Tensor t = T(id, type, std::move(extents));
    graph_.operators.emplace_back(ir::Int8VecConstant{std::move(bits), t});
    return t;
  }

  template <typename N>
  ir::InternalGraph Finish(const N& node) {
    // The node goes in after the constants it reads and right before the output node. Tests that
    // alter a finished graph rely on this and find the node at size() - 2.
    graph_.operators.emplace_back(node);
    graph_.operators.emplace_back(testing::Outputs({node.output}));
    return graph_;
  }

 private:
  ir::InternalGraph graph_;
};

ir::InternalGraph RegularGraph(const RegularSetup& s) {
  GraphMaker g;
  ir::ActRegular node;
  node.input = g.Int32s("acc", s.acc, s.dims);
  node.bias =
      g.Int32s("bias", BiasOrZeros(s.bias, s.dims), {static_cast<std::int32_t>(Channels(s.dims))});
  node.input_scale = g.Floats("in_scale", s.in_scales);
  node.input_zero_point = g.Int32("in_zp", s.in_zp);
  node.output_scale = g.Float("out_scale", s.out_scale);
  node.output_zero_point = g.Int32("out_zp", s.out_zp);
  node.output = T("act", s.out_type, s.dims);
  node.clip_min = s.clip_min;
  node.clip_max = s.clip_max;
  node.negative_slope = s.slope;
  node.act_type = s.act_type;
  node.scale_factor = s.scale_factor;
  return g.Finish(node);
}

ir::InternalGraph ResidualGraph(const ResidualSetup& s) {
  GraphMaker g;
  ir::ActResidual node;
  node.input0 = g.Int32s("acc", s.acc, s.dims);
  node.bias0 =
      g.Int32s("bias", BiasOrZeros(s.bias, s.dims), {static_cast<std::int32_t>(Channels(s.dims))});
  node.input0_scale = g.Floats("in0_scale", s.in0_scales);
  node.input0_zero_point = g.Int32("in0_zp", s.in0_zp);
  node.input1 = g.Bytes("residual", s.residual, s.residual_type,
                        s.residual_dims.empty() ? s.dims : s.residual_dims);
  node.input1_scale = g.Float("in1_scale", s.in1_scale);
  node.input1_zero_point = g.Int32("in1_zp", s.in1_zp);
  node.output_scale = g.Float("out_scale", s.out_scale);
  node.output_zero_point = g.Int32("out_zp", s.out_zp);
  node.output = T("act", s.out_type, s.dims);
  node.clip_min = s.clip_min;
  node.clip_max = s.clip_max;
  node.negative_slope = s.slope;
  node.add_before_act = s.add_before_act;
  node.act_type = s.act_type;
  return g.Finish(node);
}

// Binds `graph` with the quantized binder of `mode`, runs it once and returns the fused node's
// output (NCHW, as the interpreter holds it).
std::vector<int> Evaluate(const ir::InternalGraph& graph, Mode mode) {
  QtzInterpreter interpreter(graph, "f", testing::TestArch(), testing::DefaultCCfg());
  if (mode == Mode::kGeneric) {
    interpreter.BindOperators<QtzInterpreter::QtzInterpreterOpBinder>();
  } else {
    interpreter.BindOperators<QtzInterpreter::QtzInterpreterOrvik1OpBinder>();
  }
  const auto info = interpreter.GetInterpreterBuffer("act").value();
  // Run takes the caller's buffers, the input's and then the output's; the graph's one input is a
  // single byte that nothing reads. The output elements are bytes, so their count is also the size
  // of caller.
  std::int8_t unused = 0;
  std::vector<std::uint8_t> caller(static_cast<std::size_t>(info.size));
  interpreter.Run({&unused, caller.data()});
  std::vector<int> out(static_cast<std::size_t>(info.size));
  // The values come from the interpreter's own buffer and not from caller, so they are in the
  // order the models use. The type decides the widening: one and the same byte becomes -56 or 200.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = info.dtype == DataType::Int8 ? int{static_cast<const std::int8_t*>(info.data)[i]}
                                          : int{static_cast<const std::uint8_t*>(info.data)[i]};
  }
  return out;
}

std::vector<int> Evaluate(const RegularSetup& s, Mode mode) {
  return Evaluate(RegularGraph(s), mode);
}
std::vector<int> Evaluate(const ResidualSetup& s, Mode mode) {
  return Evaluate(ResidualGraph(s), mode);
}

// ---- Exact integer models, element by element ----

std::int64_t TypeMin(DataType t) { return t == DataType::Int8 ? -128 : 0; }
std::int64_t TypeMax(DataType t) { return t == DataType::Int8 ? 127 : 255; }
std::int64_t ToType(std::int64_t v, DataType t) {
  return std::min(std::max(v, TypeMin(t)), TypeMax(t));
}
// The 32-bit two's-complement value of v.
std::int64_t Wrap32(std::int64_t v) {
  // Goes through unsigned types, where dropping the high bits is well defined: 2^31 comes back as
  // -2^31.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}
std::int64_t Clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v < lo ? lo : v > hi ? hi : v;
}
// Moves x from scale s_in to s_out: (x - zp_in) * s_in / s_out + zp_out, rounded and limited to a
// signed number of the given bits. With 9 bits the range is -256 to 255, so -20000 at 0.001 into
// 0.05, exactly -400, becomes -256. Mind the argument order: the output scale comes before the
// input one. extra takes the shifts that a hard swish has already applied to x.
std::int64_t Exact(std::int64_t x, std::int64_t zp_in, std::int64_t zp_out, double s_out,
                   double s_in, int bits, int extra = 0) {
  return exact::Requantize(x, zp_in, zp_out, s_out, s_in, 27, extra, bits);
}
// A single scale serves whatever channel is asked for, so c is not used as an index then.
float ScaleOf(const std::vector<float>& scales, std::int64_t c) {
  return scales.size() > 1 ? scales[static_cast<std::size_t>(c)] : scales[0];
}
std::int64_t Rounded(float v) { return static_cast<std::int64_t>(std::roundf(v)); }
std::int64_t GenericHardSwish(std::int64_t a, float scale) {
  // 3 and 6 in units of the scale, limited to 9 bits. At 0.05 they are 60 and 120; at 0.01 they
  // would be 300 and 600, and both become 255.
  const std::int64_t three = Clamp(Rounded(3.0f / scale), -256, 255);
  const std::int64_t six = Clamp(Rounded(6.0f / scale), -256, 255);
  std::int64_t gate = a + three;
  if (gate > six) gate = six;
  if (gate < 0) gate = 0;
  // The product is in units of scale squared, without the division by 6; the caller's final ratio,
  // built from (1/6 * scale) * scale, supplies both. At 0.05, a = 40 gives 40 * 100 = 4000, and
  // 4000 * 0.05 / 6 rounds to 33.
  return a * gate;
}
// The residual buffer is read by the output type.
std::int64_t ResidualValue(const ResidualSetup& s, std::size_t idx) {
  // The byte is taken as int8 first and then, for a UInt8 output, as uint8: a stored -56 counts as
  // 200 whatever residual_type says.
  const auto byte = static_cast<std::int8_t>(s.residual[idx]);
  return s.out_type == DataType::Int8 ? std::int64_t{byte}
                                      : std::int64_t{static_cast<std::uint8_t>(byte)};
}

template <typename F>
std::vector<int> ForEachElement(const std::vector<std::int32_t>& dims, const F& f) {
  std::vector<int> out;
  for (std::int64_t n = 0; n < dims[0]; ++n) {
    for (std::int64_t c = 0; c < dims[1]; ++c) {
      for (std::int64_t i = 0; i < std::int64_t{dims[2]} * dims[3]; ++i) {
        const std::size_t idx = static_cast<std::size_t>((n * dims[1] + c) * dims[2] * dims[3] + i);
        out.push_back(static_cast<int>(f(c, idx)));
      }
    }
  }
  return out;
}

std::vector<int> ModelRegularGeneric(const RegularSetup& s) {
  const bool full = s.out_type == DataType::UInt8 ? (s.clip_min == 0 && s.clip_max == 255)
                                                  : (s.clip_min == -128 && s.clip_max == 127);
  const double s_out = s.out_scale;
  const auto bias = BiasOrZeros(s.bias, s.dims);
  return ForEachElement(s.dims, [&](std::int64_t c, std::size_t idx) {
    // Accumulator and bias are added in 64 bits and cut back to 32, so an extreme accumulator
    // wraps like int32 and does not saturate.
    const std::int64_t acc = Wrap32(std::int64_t{s.acc[idx]} + bias[static_cast<std::size_t>(c)]);
    // The generic block leaves the accumulator domain first: the value is now in the output scale,
    // without zero point and within 9 bits, and the activation works on that.
    std::int64_t a = Exact(acc, 0, 0, s_out, ScaleOf(s.in_scales, c), 9);
    if (!full && s.act_type == 2) {
      // The clip bound is given with the output zero point in it; this takes it off. A clip_max of
      // 0 with zero point -128 gives the bound 128.
      const std::int64_t upper = Exact(s.clip_max, s.out_zp, 0, s_out, s_out, 9);
      a = std::max<std::int64_t>(std::min(a, upper), 0);
    } else if (!full || s.act_type == 7) {
      a = GenericHardSwish(a, s.out_scale);
    }
    if (s.slope > 0) {
      // The slope is folded into the input scale of the requantisation instead of being multiplied
      // in beforehand, so there is a single rounding: at slope 0.1, -7 becomes -0.7 and then -1.
      a = Exact(a, 0, s.out_zp, s_out, a <= 0 ? s_out * s.slope : s_out, 9);
    } else {
      // The order of the products is part of the model: double multiplication is not associative,
      // and another grouping could give a different multiplier.
      a = Exact(a, 0, s.out_zp, s_out, s.act_type == 7 ? (s.scale_factor * s_out) * s_out : s_out,
                9);
    }
    return ToType(a, s.out_type);
  });
}

std::vector<int> ModelRegularOrvik(const RegularSetup& s) {
  const bool full = s.out_type == DataType::UInt8 ? (s.clip_min == 0 && s.clip_max == 255)
                                                  : (s.clip_min == -128 && s.clip_max == 127);
  const double s_out = s.out_scale;
  const auto bias = BiasOrZeros(s.bias, s.dims);
  return ForEachElement(s.dims, [&](std::int64_t c, std::size_t idx) {
    // The first-generation block stays in the accumulator domain: activation bounds are brought to
    // the channel's input scale, and the value is requantised once at the end, with 32 bits and
    // not 9.
    std::int64_t a = Wrap32(std::int64_t{s.acc[idx]} + bias[static_cast<std::size_t>(c)]);
    const float scale = ScaleOf(s.in_scales, c);
    const double s_c = scale;
    int shifts = 0;
    if (!full && s.act_type == 0) {
      const std::int64_t upper = Exact(s.clip_max, s.out_zp, 0, s_c, s_out, 32);
      // The lower bound 0 is applied last, so it wins should the upper bound be negative.
      a = std::max<std::int64_t>(std::min(a, upper), 0);
    } else if (!full || s.act_type == 1) {
      const std::int64_t three = Rounded(3.0f / scale);
      const std::int64_t six = Rounded(6.0f / scale);
      // The product may need more than 32 bits and is then shifted right, with the count left in
      // shifts. 100000 times the full gate 60000 is 6e9; two shifts bring it to 1.5e9, which fits.
      // The last requantisation undoes them through its extra argument.
      a = Wrap32(exact::HardSwish(a, three, six, &shifts));
    }
    if (s.slope > 0) {
      a = Exact(a, 0, s.out_zp, s_out, a > 0 ? s_c : s_c * s.slope, 32);
    } else {
      a = Exact(a, 0, s.out_zp, s_out, s.act_type == 1 ? (s.scale_factor * s_c) * s_c : s_c, 32,
                shifts);
    }
    return ToType(a, s.out_type);
  });
}

std::vector<int> ModelResidualGeneric(const ResidualSetup& s) {
  const double s1 = s.in1_scale;
  const double s_out = s.out_scale;
  const bool clipped = s.clip_min != 0 || s.clip_max != 0;
  const auto bias = BiasOrZeros(s.bias, s.dims);
  return ForEachElement(s.dims, [&](std::int64_t c, std::size_t idx) {
    const std::int64_t acc = Wrap32(std::int64_t{s.acc[idx]} + bias[static_cast<std::size_t>(c)]);
    // Into the residual's scale, with the input zero point removed, so that the residual can be
    // added without a change of scale when it comes first.
    std::int64_t a = Exact(acc, s.in0_zp, 0, s1, ScaleOf(s.in0_scales, c), 9);
    const std::int64_t x = ResidualValue(s, idx);
    // Before the activation the residual already has the right scale, and taking off its zero
    // point and limiting it to 9 bits is enough. After it, the sum is in the output scale and the
    // residual needs a requantisation of its own.
    const std::int64_t r =
        s.add_before_act ? Clamp(x - s.in1_zp, -256, 255) : Exact(x, s.in1_zp, 0, s_out, s1, 9);
    if (s.add_before_act) a += r;
    if (clipped && s.act_type == 2) {
      const std::int64_t upper = Exact(s.clip_max, s.out_zp, 0, s1, s_out, 9);
      a = std::max<std::int64_t>(std::min(a, upper), 0);
    } else if (clipped || s.act_type == 7) {
      a = GenericHardSwish(a, s.in1_scale);
    }
    if (s.slope > 0) {
      a = Exact(a, 0, s.out_zp, s_out, a <= 0 ? s1 * s.slope : s1, 9);
    } else {
      a = Exact(a, 0, s.out_zp, s_out, s.act_type == 7 ? (kSixth * s1) * s1 : s1, 9);
    }
    // Added when a already includes the output zero point, and before the saturation to the output
    // type; the residual was converted with zero point 0, so the offset is counted once.
    if (!s.add_before_act) a += r;
    return ToType(a, s.out_type);
  });
}

std::vector<int> ModelResidualOrvik(const ResidualSetup& s) {
  const double s1 = s.in1_scale;
  const double s_out = s.out_scale;
  const bool clipped = s.clip_min != 0 || s.clip_max != 0;
  // Unlike the generic model, this one keeps the input zero point in the value up to the last
  // requantisation, so it takes the place of 0 in the bounds, the hard-swish constants and the
  // sign test for the slope.
  const std::int64_t zp0 = s.in0_zp;
  const auto bias = BiasOrZeros(s.bias, s.dims);
  return ForEachElement(s.dims, [&](std::int64_t c, std::size_t idx) {
    std::int64_t a = Wrap32(std::int64_t{s.acc[idx]} + bias[static_cast<std::size_t>(c)]);
    const float scale = ScaleOf(s.in0_scales, c);
    const double s_c = scale;
    const std::int64_t x = ResidualValue(s, idx);
    // Before the activation the target is the accumulator domain of this channel, so the converted
    // residual depends on the channel's scale; after it the target is the output scale.
    const std::int64_t r = s.add_before_act ? Exact(x, s.in1_zp, zp0, s_c, s1, 32)
                                            : Exact(x, s.in1_zp, 0, s_out, s1, 32);
    if (s.add_before_act) a = Wrap32(a + r);
    int shifts = 0;
    if (clipped && s.act_type == 0) {
      const std::int64_t upper = Exact(s.clip_max, s.out_zp, zp0, s_c, s_out, 32);
      a = std::max(std::min(a, upper), zp0);
    } else if (clipped || s.act_type == 1) {
      const std::int64_t three = Rounded(static_cast<float>(zp0) + 3.0f / scale);
      const std::int64_t six = Rounded(static_cast<float>(zp0) + 6.0f / scale);
      a = Wrap32(exact::HardSwish(a, three, six, &shifts));
    }
    if (s.slope > 0) {
      a = Exact(a, zp0, s.out_zp, s_out, a > zp0 ? s_c : s_c * s.slope, 32);
    } else {
      a = Exact(a, zp0, s.out_zp, s_out, s.act_type == 1 ? (s_c * kSixth) * s_c : s_c, 32, shifts);
    }
    // Both terms are in the output scale now; the sum wraps at 32 bits and is saturated to the
    // type afterwards.
    if (!s.add_before_act) a = Wrap32(a + r);
    return ToType(a, s.out_type);
  });
}

// ---- Documented values ----

struct RegularCase {
  std::string name;
  Mode mode;
  RegularSetup setup;
  std::vector<int> expected;
};

void PrintTo(const RegularCase& c, std::ostream* os) { *os << c.name; }

// A one-channel row of accumulators with the given scales.
RegularSetup Row(std::vector<std::int32_t> acc, float in_scale, float out_scale) {
  RegularSetup s;
  // The extent is read before acc is moved from in the next line; the other order would give width
  // 0.
  s.dims = {1, 1, 1, static_cast<std::int32_t>(acc.size())};
  s.acc = std::move(acc);
  s.in_scales = {in_scale};
  s.out_scale = out_scale;
  return s;
}

template <typename F>
RegularSetup With(RegularSetup s, const F& f) {
  f(s);
  return s;
}

class ActRegularValuesTest : public ::testing::TestWithParam<RegularCase> {};

TEST_P(ActRegularValuesTest, GivesDocumentedOutputs) {
  const RegularCase& c = GetParam();
  EXPECT_EQ(Evaluate(c.setup, c.mode), c.expected);
}

// For GenericPlain, 1000 * 0.001 / 0.05 = 20, and -20000 gives -400, held at -256; the negative
// ones then saturate to 0 in UInt8. For OrvikHardSwish, 20000 has the gate 50000; the product 1e9
// stands for 1e9 * 0.0001 * 0.0001 / 6 = 1.667, and in steps of 0.1 that rounds to 17.
INSTANTIATE_TEST_SUITE_P(
    Fused, ActRegularValuesTest,
    ::testing::Values(
        // Step-5 values 20, -20, 100 and -256; no clip, no activation function.
        RegularCase{"GenericPlain",
                    Mode::kGeneric,
                    With(Row({1000, -1000, 5000, -20000}, 0.001f, 0.05f),
                         [](RegularSetup& s) {
                           s.out_type = DataType::UInt8;
                           s.clip_min = 0;
                           s.clip_max = 255;
                         }),
                    {20, 0, 100, 0}},
        // Step-5 values -50 and -7.
        RegularCase{"GenericLeaky",
                    Mode::kGeneric,
                    With(Row({-2500, -350}, 0.001f, 0.05f), [](RegularSetup& s) { s.slope = 0.1; }),
                    {-5, -1}},
        // Step-5 values -5 (-0.5 rounds up to 0) and 40.
        RegularCase{"GenericLeakyZeroPoint",
                    Mode::kGeneric,
                    With(Row({-250, 2000}, 0.001f, 0.05f),
                         [](RegularSetup& s) {
                           s.slope = 0.1;
                           s.out_zp = 3;
                         }),
                    {3, 43}},
        // three = 60, six = 120; step-5 values 40, -20, -70, 100.
        RegularCase{"GenericHardSwish",
                    Mode::kGeneric,
                    With(Row({2000, -1000, -3500, 5000}, 0.001f, 0.05f),
                         [](RegularSetup& s) { s.act_type = 7; }),
                    {33, -7, 0, 100}},
        // upper = 128; step-5 values 200 and -30.
        RegularCase{"GenericClippedRelu",
                    Mode::kGeneric,
                    With(Row({10000, -1500}, 0.001f, 0.05f),
                         [](RegularSetup& s) {
                           // A clipped ReLU needs its lower bound equal to the zero point. 200 is
                           // cut to 128 and comes out as 128 - 128 = 0; -30 is raised to 0 and
                           // comes out as -128.
                           s.out_zp = -128;
                           s.clip_min = -128;
                           s.clip_max = 0;
                         }),
                    {0, -128}},
        // three = 30000, six = 60000; 100000 leaves a shift count of 2 and 1000000 one of 5,
        // both restored in the final requantisation.
        RegularCase{"OrvikHardSwish",
                    Mode::kOrvik,
                    With(Row({20000, -10000, 100000, 1000000}, 0.0001f, 0.1f),
                         [](RegularSetup& s) { s.act_type = 1; }),
                    {17, -3, 100, 127}}),
    [](const auto& info) { return info.param.name; });

// A clipped ReLU in the accumulator domain: the bound 50 of the output domain is 50 / 0.001 *
// 0.05 = 2500 for the channel.
TEST(ActRegularOrvik, ClipsEachChannelInTheAccumulatorDomain) {
  // 3000 is cut to 2500 and gives 50, 2400 gives 2400 * 0.001 / 0.05 = 48, and -7 is raised to 0.
  // The bound derives from the input scale, so a scale per channel means a bound per channel.
  RegularSetup s = Row({3000, 2400, -7}, 0.001f, 0.05f);
  s.out_type = DataType::UInt8;
  s.clip_min = 0;
  s.clip_max = 50;
  s.act_type = 0;
  EXPECT_EQ(Evaluate(s, Mode::kOrvik), (std::vector<int>{50, 48, 0}));
}

ResidualSetup ResidualRow(std::vector<std::int32_t> acc, std::vector<std::int32_t> residual) {
  ResidualSetup s;
  s.dims = {1, 1, 1, static_cast<std::int32_t>(acc.size())};
  s.acc = std::move(acc);
  s.residual = std::move(residual);
  s.in0_scales = {0.001f};
  s.in1_scale = 0.05f;
  s.in1_zp = 10;
  s.out_scale = 0.1f;
  s.out_zp = 5;
  return s;
}

// Accumulators -1000 and 3000 are -20 and 60 in the residual scale; the ReLU bound of output
// value 25 is 40 there. Before the activation the residuals 50 and 10 add 40 and 0 in the residual
// scale; after it they add 20 and 0 in the output scale, past the output zero point.
TEST(ActResidual, AddsTheResidualBeforeOrAfterTheActivation) {
  ResidualSetup s = ResidualRow({-1000, 3000}, {50, 10});
  s.clip_min = 5;
  s.clip_max = 25;
  s.add_before_act = true;
  // First element: -20 + 40 = 20, within the bound 40, then 20 * 0.05 / 0.1 + 5 = 15. Second: 60 +
  // 0 is cut to 40, which gives 25.
  EXPECT_EQ(Evaluate(s, Mode::kGeneric), (std::vector<int>{15, 25}));
  s.add_before_act = false;
  // First element: -20 is raised to 0, becomes 5 and gets the residual's 20, so 25. A sum formed
  // this late is no longer bounded by clip_max, just by the type.
  EXPECT_EQ(Evaluate(s, Mode::kGeneric), (std::vector<int>{25, 25}));
}

TEST(ActResidual, ZeroClipMeansNoActivation) {
  ResidualSetup s = ResidualRow({-1000}, {10});
  s.add_before_act = true;
  EXPECT_EQ(Evaluate(s, Mode::kGeneric), (std::vector<int>{-5}));
  s.clip_max = 1;  // now present: a ReLU
  // The bound is now (1 - 5) * 0.1 / 0.05 = -8, below zero, but the floor of 0 is applied after
  // it, so -20 ends at 0 and the output at the zero point 5.
  EXPECT_EQ(Evaluate(s, Mode::kGeneric), (std::vector<int>{5}));
}

// ---- Checks ----

// Each channel's vector steps are kept from one run to the next and worked out again when an
// operand they derive from changes between runs: the second run of a node then stores what a
// freshly bound node stores from the same buffers.
struct RunChange {
  std::string name;
  bool residual;       // ActResidual, else ActRegular
  std::string tensor;  // the operand written between the runs
  double value;        // written as float into a scale, as int32 otherwise
};

void PrintTo(const RunChange& c, std::ostream* os) { *os << c.name; }

class FusedRunsTest : public ::testing::TestWithParam<RunChange> {};

// OpRig keeps the operands in buffers the test can write to, so one bound node can run, have an
// operand changed and run again. A second binding over the same buffers gives the expected result.
TEST_P(FusedRunsTest, KeptStepsFollowOperandsChangedBetweenRuns) {
  const RunChange& c = GetParam();
  testing::OpRig rig;
  const std::vector<std::int32_t> dims{1, 3, 3, 7};
  std::vector<std::int64_t> acc;
  std::vector<std::int64_t> bytes;
  for (std::int64_t i = 0; i < 63; ++i) {
    acc.push_back(i * 7919 % 4001 - 2000);
    bytes.push_back(i * 53 % 256);
  }
  const auto floats = [&](const std::string& id, std::vector<float> values) {
    const ir::Tensor t =
        rig.Zeros(id, DataType::Float32, {static_cast<std::int32_t>(values.size())});
    std::memcpy(rig.Pointer(t), values.data(), values.size() * sizeof(float));
    return t;
  };
  std::vector<ir::Tensor> operands;
  const ir::Tensor input = rig.Data("acc", DataType::Int32, dims, acc);
  operands.push_back(rig.Data("bias", DataType::Int32, {3}, {100, -2500, 300}));
  operands.push_back(floats("in_scale", {0.0021f, 0.0034f, 0.0017f}));
  // 5 for the residual block, while the regular one accepts nothing but 0.
  operands.push_back(rig.Int32("in_zp", c.residual ? 5 : 0));
  operands.push_back(rig.Float("out_scale", 0.05f));
  operands.push_back(rig.Int32("out_zp", 3));
  operands.push_back(rig.Data("residual", DataType::UInt8, dims, bytes));
  operands.push_back(rig.Float("res_scale", 0.04f));
  operands.push_back(rig.Int32("res_zp", 9));
  // The id must be one of those pushed above, since the search result is dereferenced directly;
  // the tensor names in RunChange have to match these ids.
  const auto operand = [&](const std::string& id) {
    return *std::find_if(operands.begin(), operands.end(),
                         [&](const ir::Tensor& t) { return t.id == id; });
  };
  const ir::Tensor output = rig.Zeros("act", DataType::UInt8, dims);
  ir::ActRegular regular;
  regular.input = input;
  regular.bias = operand("bias");
  regular.input_scale = operand("in_scale");
  regular.input_zero_point = operand("in_zp");
  regular.output_scale = operand("out_scale");
  regular.output_zero_point = operand("out_zp");
  regular.output = output;
  regular.clip_min = 0;
  regular.clip_max = 255;
  regular.act_type = 2;
  ir::ActResidual residual;
  residual.input0 = input;
  residual.bias0 = operand("bias");
  residual.input0_scale = operand("in_scale");
  residual.input0_zero_point = operand("in_zp");
  residual.input1 = operand("residual");
  residual.input1_scale = operand("res_scale");
  residual.input1_zero_point = operand("res_zp");
  residual.output_scale = operand("out_scale");
  residual.output_zero_point = operand("out_zp");
  residual.output = output;
  residual.add_before_act = true;
  residual.act_type = 2;
  const auto bind = [&]() -> std::unique_ptr<InterpreterOpImpl> {
    if (c.residual) return rig.Bind<ActResidualImpl>(residual);
    return rig.Bind<ActRegularImpl>(regular);
  };
  const std::unique_ptr<InterpreterOpImpl> kept = bind();
  kept->Evaluate();
  const std::vector<std::int64_t> first = rig.Values(output);
  // The last element of the operand: the last channel's for per-channel tensors.
  const ir::Tensor changed = operand(c.tensor);
  // For bias and in_scale this is channel 2 of 3. The first two channels stay as they were, so a
  // comparison that looked at the first entry alone would miss the change.
  const std::size_t last = static_cast<std::size_t>(changed.shape.size) - 1;
  if (changed.type == DataType::Float32) {
    const auto v = static_cast<float>(c.value);
    std::memcpy(static_cast<float*>(rig.Pointer(changed)) + last, &v, sizeof v);
  } else {
    const auto v = static_cast<std::int32_t>(c.value);
    std::memcpy(static_cast<std::int32_t*>(rig.Pointer(changed)) + last, &v, sizeof v);
  }
  kept->Evaluate();
  // Taken before the new binding runs, as both nodes write to the same output buffer.
  const std::vector<std::int64_t> second = rig.Values(output);
  bind()->Evaluate();
  EXPECT_EQ(second, rig.Values(output));
  EXPECT_NE(second, first) << "the change leaves the output as it was: it shows nothing";
}

// The new values lie far enough from the old ones to move the output. With bias 900000, channel 2
// reaches about 900000 * 0.0017 / 0.05 = 30600, deep in saturation.
INSTANTIATE_TEST_SUITE_P(
    Operands, FusedRunsTest,
    ::testing::Values(RunChange{"RegularBias", false, "bias", 900000},
                      RunChange{"RegularInputScale", false, "in_scale", 0.0093},
                      RunChange{"RegularOutputScale", false, "out_scale", 0.11},
                      RunChange{"RegularOutputZeroPoint", false, "out_zp", 40},
                      RunChange{"ResidualBias", true, "bias", -900000},
                      RunChange{"ResidualInputScale", true, "in_scale", 0.0093},
                      RunChange{"ResidualInputZeroPoint", true, "in_zp", -300},
                      RunChange{"ResidualScale", true, "res_scale", 0.013},
                      RunChange{"ResidualZeroPoint", true, "res_zp", 100},
                      RunChange{"ResidualOutputScale", true, "out_scale", 0.2},
                      RunChange{"ResidualOutputZeroPoint", true, "out_zp", 1}),
    [](const auto& info) { return info.param.name; });

class FusedDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program anew for the checked statement, where a bare fork
  // would carry over the calling thread and none of the worker threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The zero points are the module's values: a host's module that breaks the rules is refused
// with an exception.
TEST(FusedZeroPoints, ActRegularRefusesZeroPointsOutsideItsRules) {
  const auto expect_refused = [](const RegularSetup& s, Mode mode, const std::string& text) {
    EXPECT_THAT([&] { Evaluate(s, mode); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(text)));
  };
  RegularSetup s = Row({1, 2}, 0.001f, 0.05f);
  s.in_zp = 1;
  expect_refused(s, Mode::kGeneric, "Check failed: input_zero_point == 0 1");
  expect_refused(s, Mode::kOrvik, "Check failed: input_zero_point == 0 1");

  // Back to a valid input zero point, so the refusal that follows concerns the clip: its lower
  // bound -100 differs from the output zero point -128.
  s.in_zp = 0;
  s.out_zp = -128;
  s.clip_min = -100;
  s.clip_max = 0;
  expect_refused(s, Mode::kGeneric, "Check failed: output_zero_point == n.clip_min -128, -100");
  // The clipped ReLU has code 0 in this mode, where 2 would select another branch.
  s.act_type = 0;
  expect_refused(s, Mode::kOrvik, "Check failed: output_zero_point == n.clip_min -128, -100");
}

TEST_F(FusedDeathTest, ActRegularChecksTypes) {
  // The node's own view of a tensor's type is what the checks read.
  ir::InternalGraph graph = RegularGraph(Row({1}, 0.001f, 0.05f));
  graph.operators[graph.operators.size() - 2].get<ir::ActRegular>()->output.type = DataType::Int32;
  EXPECT_CHECK_FAILURE(Evaluate(graph, Mode::kGeneric),
                       "Check failed: out_dtype == ir::DataType::UInt8 \\|\\| out_dtype == "
                       "ir::DataType::Int8 ");
}

// Extents from the host's module that the working buffers would be read or written past are
// refused when the node is bound (and so by Compile), in either mode.
TEST(FusedBinding, RefusesExtentsTheBuffersDoNotCover) {
  // Rewrites the finished node's output to another extent while acc keeps its 4 values, so a walk
  // over the input would write past a buffer of 2.
  const auto regular_with_output = [](std::vector<std::int32_t> extents) {
    ir::InternalGraph graph = RegularGraph(Row({1, 2, 3, 4}, 0.001f, 0.05f));
    graph.operators[graph.operators.size() - 2].get<ir::ActRegular>()->output.shape =
        ir::Shape(std::move(extents), ir::layout::NCHW);
    return graph;
  };
  const auto residual_with = [](std::vector<std::int32_t> residual_dims) {
    // Three residual bytes against two accumulators: both extents tried below hold 3 values, so
    // the constant itself is well formed and the mismatch lies in the node.
    ResidualSetup s = ResidualRow({1, 2}, {1, 2, 3});
    s.residual_dims = std::move(residual_dims);
    return ResidualGraph(s);
  };
  const struct {
    const char* name;
    ir::InternalGraph graph;
    const char* message;
  } cases[] = {
      {"SmallerOutput", regular_with_output({1, 1, 1, 2}),
       "Check failed: output.shape.size == data.shape.size (2 vs. 4) output act and input acc "
       "differ in size"},
      {"ResidualExtent", residual_with({1, 1, 1, 3}),
       "ActResidual act: residual residual has extents {1, 1, 1, 3}"},
      {"ResidualRank", residual_with({1, 1, 3}),
       "ActResidual act: residual residual has extents {1, 1, 3}"},
  };
  for (const auto& c : cases) {
    for (Mode mode : {Mode::kGeneric, Mode::kOrvik}) {
      try {
        Evaluate(c.graph, mode);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << c.name << ": " << e.what();
      }
    }
  }
}

// A residual viewed as a wider type than its producer makes would be read past its buffer: the
// binding refuses it.
TEST(FusedBinding, ResidualViewedWiderThanItsBufferIsRefused) {
  ir::InternalGraph graph = ResidualGraph(ResidualRow({1}, {1}));
  // The constant made one byte, and the node now asks for one element of four.
  graph.operators[graph.operators.size() - 2].get<ir::ActResidual>()->input1.type = DataType::Int32;
  EXPECT_THAT([&] { Evaluate(graph, Mode::kOrvik); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "Node act reads tensor residual as 1 elements of 4 bytes, more than the 1 "
                  "bytes its producer makes"));
}

// ---- Scale counts ----

TEST(FusedScaleCount, OneScaleServesEveryChannel) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::int32_t> acc(-300000, 300000);
  RegularSetup regular;
  regular.dims = {1, 3, 2, 2};
  for (int i = 0; i < 12; ++i) regular.acc.push_back(acc(rng));
  regular.bias = {5, -7, 9};
  regular.in_scales = {0.0007f};
  regular.out_scale = 0.04f;
  regular.out_zp = 3;
  ResidualSetup residual;
  residual.dims = regular.dims;
  residual.acc = regular.acc;
  residual.bias = regular.bias;
  residual.in0_scales = {0.0007f};
  for (int i = 0; i < 12; ++i) residual.residual.push_back(i * 21 - 128);
  residual.in1_scale = 0.03f;
  residual.out_scale = 0.04f;
  for (Mode mode : {Mode::kGeneric, Mode::kOrvik}) {
    // The list joins the codes of both modes, so each mode sees its ReLU and hard-swish codes and
    // two that mean nothing to it without a clip.
    for (int act : {0, 1, 2, 7}) {
      regular.act_type = act;
      residual.act_type = act;
      RegularSetup regular_per_channel = regular;
      regular_per_channel.in_scales.assign(3, regular.in_scales[0]);
      EXPECT_EQ(Evaluate(regular, mode), Evaluate(regular_per_channel, mode)) << act;
      ResidualSetup residual_per_channel = residual;
      residual_per_channel.in0_scales.assign(3, residual.in0_scales[0]);
      EXPECT_EQ(Evaluate(residual, mode), Evaluate(residual_per_channel, mode)) << act;
    }
  }
}

TEST(FusedScaleCount, FewerScalesThanChannelsAreRefusedAtBinding) {
  RegularSetup regular;
  regular.dims = {1, 4, 1, 1};
  regular.acc = {1, 2, 3, 4};
  // Two scales for four channels: neither one for the tensor nor one per channel, so channel 2
  // would read past the operand.
  regular.in_scales = {0.1f, 0.2f};
  ResidualSetup residual;
  residual.dims = {1, 4, 1, 1};
  residual.acc = {1, 2, 3, 4};
  residual.residual = {1, 2, 3, 4};
  residual.in0_scales = {0.1f, 0.2f, 0.3f};
  for (Mode mode : {Mode::kGeneric, Mode::kOrvik}) {
    for (const ir::InternalGraph& graph : {RegularGraph(regular), ResidualGraph(residual)}) {
      try {
        Evaluate(graph, mode);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("act"), std::string::npos) << what;
        EXPECT_NE(what.find("scale"), std::string::npos) << what;
      }
    }
  }
}

// ---- Scales without a fixed-point form, on tensors the walks share out among threads ----

// Element walks and plane loops of these sizes run on several threads, where an exception could
// not reach the caller: a ratio of the module's scales that has no fixed-point multiplier must
// be refused before them, on the calling thread. The machine is taken as idle so that the walks
// run with their full team.
class FusedLargeTensorTest : public ::testing::Test {
 protected:
  void SetUp() override { threads::SetMachineLoad(threads::MachineLoad::kIdle); }
  // The load setting outlasts a test, so it is handed back to measurement for those that follow.
  void TearDown() override { threads::SetMachineLoad(threads::MachineLoad::kMeasured); }

  static constexpr std::int32_t kHeight = 256;
  // A plane has 256 * 257 = 65792 elements; the odd width leaves a remainder behind whole vectors
  // in a row.
  static constexpr std::int32_t kWidth = 257;
  static std::vector<std::int32_t> Dims() { return {1, 2, kHeight, kWidth}; }
  static std::vector<std::int32_t> Values(int modulus, int offset) {
    std::vector<std::int32_t> values(std::size_t{2} * kHeight * kWidth);
    // Steps through the residues of the modulus, shifted by the offset: (600001, 300000) stays
    // within -300000 to 300000 and (256, 128) within the int8 range.
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<std::int32_t>(i * 7919 % static_cast<std::size_t>(modulus)) - offset;
    }
    return values;
  }
  static RegularSetup Regular(float in_scale, float out_scale) {
    RegularSetup s;
    s.dims = Dims();
    s.acc = Values(600001, 300000);
    s.in_scales = {in_scale, in_scale};
    s.out_scale = out_scale;
    return s;
  }
  static ResidualSetup Residual(float in0_scale, float in1_scale, float out_scale,
                                const std::function<void(ResidualSetup&)>& change = {}) {
    ResidualSetup s;
    s.dims = Dims();
    s.acc = Values(600001, 300000);
    s.residual = Values(256, 128);
    s.in0_scales = {in0_scale, in0_scale};
    s.in1_scale = in1_scale;
    s.out_scale = out_scale;
    if (change) change(s);
    return s;
  }
};

TEST_F(FusedLargeTensorTest, RatiosWithoutAFixedPointFormAreRefusedOnTheCallingThread) {
  // Part of the message for a ratio whose multiplier would need a shift outside the supported
  // range; a NaN factor fails the finiteness check instead.
  constexpr const char* kBeyond = "is beyond the shift range";
  constexpr const char* kNotFinite = "Check failed: std::isfinite(value) scale ratio ";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    Mode mode;
    ir::InternalGraph graph;
    const char* text;
  } cases[] = {
      // Into the output scale, ahead of the plane loop.
      {"GenericRatioBelowTheRange", Mode::kGeneric, RegularGraph(Regular(1e-30f, 1e30f)), kBeyond},
      {"GenericRatioAboveTheRange", Mode::kGeneric, RegularGraph(Regular(1e30f, 1e-30f)), kBeyond},
      {"GenericResidual", Mode::kGeneric, ResidualGraph(Residual(1e-30f, 1e30f, 1.0f)), kBeyond},
      // The last requantisation, after the bias walk.
      {"OrvikRatioAboveTheRange", Mode::kOrvik,
       RegularGraph(With(Regular(1e30f, 1e-30f), [](RegularSetup& s) { s.act_type = 0; })),
       kBeyond},
      {"OrvikLeaky", Mode::kOrvik,
       RegularGraph(With(Regular(1e-30f, 1e30f),
                         [](RegularSetup& s) {
                           s.act_type = 0;
                           s.slope = 0.5;
                         })),
       kBeyond},
      // After the hard-swish walk: (1/6) 1e-20 1e-20 lies below the range, 3 / 1e-20 saturates.
      {"OrvikHardSwish", Mode::kOrvik,
       RegularGraph(With(Regular(1e-20f, 1.0f), [](RegularSetup& s) { s.act_type = 1; })), kBeyond},
      {"OrvikHardSwishFactorNaN", Mode::kOrvik,
       RegularGraph(With(Regular(0.001f, 0.05f),
                         [&](RegularSetup& s) {
                           s.act_type = 1;
                           // The factor multiplies the final ratio, so a NaN here reaches the
                           // multiplier although both scales are ordinary.
                           s.scale_factor = nan;
                         })),
       kNotFinite},
      // Residual into the accumulator domain, ahead of the residual walk.
      {"OrvikResidualBefore", Mode::kOrvik,
       ResidualGraph(Residual(1e30f, 1e-30f, 1.0f,
                              [](ResidualSetup& s) {
                                s.act_type = 0;
                                s.add_before_act = true;
                              })),
       kBeyond},
      // After the bias and residual walks: only the output ratio 1e30 / 1e-30 has no form.
      {"OrvikResidualAfter", Mode::kOrvik,
       ResidualGraph(Residual(1e30f, 1.0f, 1e-30f, [](ResidualSetup& s) { s.act_type = 0; })),
       kBeyond},
  };
  for (const auto& c : cases) {
    try {
      Evaluate(c.graph, c.mode);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
  // The threads are still at hand afterwards: valid nodes of the same size give the exact
  // models' values.
  for (const std::int32_t act : {0, 1}) {
    const RegularSetup s = With(Regular(0.001f, 0.05f), [&](RegularSetup& r) { r.act_type = act; });
    EXPECT_EQ(Evaluate(s, Mode::kOrvik), ModelRegularOrvik(s)) << act;
  }
  for (const std::int32_t act : {2, 7}) {
    const RegularSetup s = With(Regular(0.001f, 0.05f), [&](RegularSetup& r) { r.act_type = act; });
    EXPECT_EQ(Evaluate(s, Mode::kGeneric), ModelRegularGeneric(s)) << act;
  }
}

// ---- Exact models on random nodes ----

class Random {
 public:
  explicit Random(std::uint64_t seed) : rng_(seed) {}
  // Both ends are included. The bounds are 64-bit but must lie within int32, since the draw is
  // narrowed.
  std::int32_t Int(std::int64_t lo, std::int64_t hi) {
    return static_cast<std::int32_t>(std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_));
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Uniform in the logarithm, so each power of ten between lo and hi is equally likely; lo must be
  // above 0. Between 1e-5 and 1e-3 about half the draws fall below 1e-4.
  float LogUniform(double lo, double hi) {
    return static_cast<float>(
        std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng_)));
  }
  // Accumulators of every magnitude up to 2^max_bits, now and then an int32 extreme (the bias
  // addition then wraps).
  std::int32_t Accumulator(int max_bits) {
    if (Chance(0.02)) {
      return Chance(0.5) ? std::numeric_limits<std::int32_t>::max()
                         : std::numeric_limits<std::int32_t>::min();
    }
    // The power of two is drawn first, so small accumulators turn up as readily as large ones; a
    // plain uniform draw would hardly produce any near zero.
    const std::int64_t magnitude = std::int64_t{1} << Int(0, max_bits);
    return Int(-magnitude, magnitude);
  }
  std::vector<std::int32_t> Dims() { return {Int(1, 2), Int(1, 4), Int(1, 3), Int(1, 4)}; }
  template <typename T>
  const T& Pick(const std::vector<T>& values) {
    // values must not be empty. The reference points into the argument: for a temporary list it is
    // valid until the end of the statement, long enough to be copied into act_type.
    return values[static_cast<std::size_t>(Int(0, static_cast<std::int64_t>(values.size()) - 1))];
  }

 private:
  std::mt19937_64 rng_;
};

std::int64_t Count(const std::vector<std::int32_t>& dims) {
  return std::int64_t{dims[0]} * dims[1] * dims[2] * dims[3];
}

std::string Describe(const RegularSetup& s) {
  std::ostringstream o;
  // Accumulators and bias are left out; they follow from the fixed seed and the trial number
  // printed beside this text.
  o << "dims " << s.dims[0] << "x" << s.dims[1] << "x" << s.dims[2] << "x" << s.dims[3]
    << " out_type " << s.out_type << " out_scale " << s.out_scale << " out_zp " << s.out_zp
    << " clip " << s.clip_min << ".." << s.clip_max << " slope " << s.slope << " act " << s.act_type
    << " factor " << s.scale_factor << " scales";
  for (float v : s.in_scales) o << " " << v;
  return o.str();
}

std::string Describe(const ResidualSetup& s) {
  std::ostringstream o;
  o << "dims " << s.dims[0] << "x" << s.dims[1] << "x" << s.dims[2] << "x" << s.dims[3]
    << " out_type " << s.out_type << " out_scale " << s.out_scale << " out_zp " << s.out_zp
    << " in0_zp " << s.in0_zp << " in1 " << s.in1_scale << "/" << s.in1_zp << " clip " << s.clip_min
    << ".." << s.clip_max << " slope " << s.slope << " before " << s.add_before_act << " act "
    << s.act_type << " scales";
  for (float v : s.in0_scales) o << " " << v;
  return o.str();
}

// Scales of one value or one per channel, log-uniform in [lo, hi].
std::vector<float> ChannelScales(Random& r, std::int64_t channels, double lo, double hi) {
  std::vector<float> scales(static_cast<std::size_t>(r.Chance(0.3) ? 1 : channels));
  for (float& v : scales) v = r.LogUniform(lo, hi);
  return scales;
}

RegularSetup RandomRegular(Random& r, Mode mode, const std::vector<std::int32_t>& dims) {
  RegularSetup s;
  s.dims = dims.empty() ? r.Dims() : dims;
  const std::int64_t count = Count(s.dims);
  // The first generation works in the accumulator domain: small scales and wide accumulators
  // make its hard swish renormalise.
  const int acc_bits = mode == Mode::kOrvik ? 28 : 22;
  for (std::int64_t i = 0; i < count; ++i) s.acc.push_back(r.Accumulator(acc_bits));
  for (std::int64_t c = 0; c < s.dims[1]; ++c) s.bias.push_back(r.Int(-5000, 5000));
  s.in_scales = mode == Mode::kOrvik ? ChannelScales(r, s.dims[1], 1e-5, 1e-3)
                                     : ChannelScales(r, s.dims[1], 1e-4, 1e-2);
  s.out_scale = r.LogUniform(0.01, 0.3);
  s.out_type = r.Chance(0.5) ? DataType::Int8 : DataType::UInt8;
  const std::int64_t lo = TypeMin(s.out_type);
  const std::int64_t hi = TypeMax(s.out_type);
  s.out_zp = r.Int(lo, hi);
  const int regular = mode == Mode::kOrvik ? 0 : 2;
  const int hard_swish = mode == Mode::kOrvik ? 1 : 7;
  // 5 is neither mode's code: without a clip nothing is applied, with one the hard-swish branch
  // runs but the factor stays out of the final ratio.
  s.act_type = r.Pick(std::vector<int>{regular, hard_swish, 5});
  if (r.Chance(0.5)) {
    s.clip_min = static_cast<std::int32_t>(lo);
    s.clip_max = static_cast<std::int32_t>(hi);
  } else {
    // A clipped ReLU needs the output zero point as its lower bound.
    s.clip_min = s.out_zp;
    // At or above the zero point, so the bound with the zero point taken off is not negative.
    s.clip_max = r.Int(s.out_zp, hi);
    // With the zero point at the type's minimum the draw can hit the full range, which would mean
    // no clip; taking one off the top, 126 for Int8, keeps this branch clipped.
    if (s.clip_max == hi && s.clip_min == lo) s.clip_max = static_cast<std::int32_t>(hi - 1);
  }
  s.slope = r.Chance(0.3) ? r.LogUniform(0.01, 0.5) : 0.0;
  s.scale_factor = r.Chance(0.8) ? kSixth : r.LogUniform(0.05, 0.5);
  return s;
}

ResidualSetup RandomResidual(Random& r, Mode mode, const std::vector<std::int32_t>& dims) {
  ResidualSetup s;
  s.dims = dims.empty() ? r.Dims() : dims;
  const std::int64_t count = Count(s.dims);
  const int acc_bits = mode == Mode::kOrvik ? 28 : 22;
  for (std::int64_t i = 0; i < count; ++i) s.acc.push_back(r.Accumulator(acc_bits));
  for (std::int64_t c = 0; c < s.dims[1]; ++c) s.bias.push_back(r.Int(-5000, 5000));
  s.in0_scales = mode == Mode::kOrvik ? ChannelScales(r, s.dims[1], 1e-5, 1e-3)
                                      : ChannelScales(r, s.dims[1], 1e-4, 1e-2);
  s.in0_zp = r.Chance(0.5) ? 0 : r.Int(-300, 300);
  s.out_type = r.Chance(0.5) ? DataType::Int8 : DataType::UInt8;
  // Drawn apart from out_type, so mixed signedness occurs and shows that the output type decides
  // how the bytes are read.
  s.residual_type = r.Chance(0.5) ? DataType::Int8 : DataType::UInt8;
  for (std::int64_t i = 0; i < count; ++i) s.residual.push_back(r.Int(-128, 127));
  s.in1_scale = r.LogUniform(0.01, 0.2);
  s.in1_zp = r.Int(-128, 255);
  s.out_scale = r.LogUniform(0.01, 0.3);
  s.out_zp = r.Int(TypeMin(s.out_type), TypeMax(s.out_type));
  const int regular = mode == Mode::kOrvik ? 0 : 2;
  const int hard_swish = mode == Mode::kOrvik ? 1 : 7;
  s.act_type = r.Pick(std::vector<int>{regular, hard_swish, 5});
  if (r.Chance(0.5)) {
    // The bounds are drawn without regard to the zero point or to each other, unlike the regular
    // node's; the models use clip_min just to see whether a clip is present.
    s.clip_min = r.Int(TypeMin(s.out_type), TypeMax(s.out_type));
    s.clip_max = r.Int(TypeMin(s.out_type), TypeMax(s.out_type));
  }
  s.slope = r.Chance(0.3) ? r.LogUniform(0.01, 0.5) : 0.0;
  s.add_before_act = r.Chance(0.5);
  return s;
}

struct ModelCase {
  std::string name;
  Mode mode;
  bool residual;
  std::vector<std::int32_t> dims = {};  // random small shapes when empty
  int trials = 400;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class FusedModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FusedModelTest, MatchesExactIntegerModel) {
  const ModelCase& c = GetParam();
  // Each pairing of mode and block has its own seed, 1000, 1001, 1010 or 1011; cases of the same
  // pair differ by dims and trials.
  Random r(1000 + static_cast<int>(c.mode) * 10 + (c.residual ? 1 : 0));
  for (int trial = 0; trial < c.trials; ++trial) {
    if (c.residual) {
      const ResidualSetup s = RandomResidual(r, c.mode, c.dims);
      const auto expected =
          c.mode == Mode::kOrvik ? ModelResidualOrvik(s) : ModelResidualGeneric(s);
      ASSERT_EQ(Evaluate(s, c.mode), expected) << "trial " << trial << ": " << Describe(s);
    } else {
      const RegularSetup s = RandomRegular(r, c.mode, c.dims);
      const auto expected = c.mode == Mode::kOrvik ? ModelRegularOrvik(s) : ModelRegularGeneric(s);
      ASSERT_EQ(Evaluate(s, c.mode), expected) << "trial " << trial << ": " << Describe(s);
    }
  }
}

// The wide shape has 2 * 3 * 17 * 1030 = 105060 elements, so it gets a handful of trials, where
// the small random shapes, at most 2 * 4 * 3 * 4 = 96 elements, get 400.
INSTANTIATE_TEST_SUITE_P(
    Fused, FusedModelTest,
    ::testing::Values(ModelCase{"RegularGeneric", Mode::kGeneric, false},
                      ModelCase{"RegularOrvik", Mode::kOrvik, false},
                      ModelCase{"ResidualGeneric", Mode::kGeneric, true},
                      ModelCase{"ResidualOrvik", Mode::kOrvik, true},
                      // Batch 2, planes of many vectors and a remainder,
                      // rows of 1030 columns, a 1x1 plane.
                      ModelCase{"RegularGenericWide", Mode::kGeneric, false, {2, 3, 17, 1030}, 4},
                      ModelCase{"ResidualGenericWide", Mode::kGeneric, true, {2, 3, 17, 1030}, 4},
                      ModelCase{"ResidualGenericPixel", Mode::kGeneric, true, {2, 5, 1, 1}, 40},
                      // The first generation's one-pass walk shared out over threads.
                      ModelCase{"RegularOrvikWide", Mode::kOrvik, false, {2, 3, 17, 1030}, 6},
                      ModelCase{"ResidualOrvikWide", Mode::kOrvik, true, {2, 3, 17, 1030}, 6},
                      ModelCase{"ResidualOrvikPixel", Mode::kOrvik, true, {2, 5, 1, 1}, 40}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nyra::execute::interpreter
