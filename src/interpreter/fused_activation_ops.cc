// Evaluation of the fused activation blocks, generic and first-generation. Built with
// -ffp-contract=off: the float steps that derive the hard-swish constants are fixed by the chip.
#include "interpreter/fused_activation_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpu_isa.h"
#include "base/thread_team.h"
#include "base/user_error.h"
#include "interpreter/activation_store.h"
#include "interpreter/execute_util.h"
#include "interpreter/interpreter_utils.h"
#include "interpreter/quantized_ops.h"

namespace nyra::execute::interpreter {
namespace {

using quantized_ops::HwRequantizer;
using quantized_ops::HwRequantizeVal;

// Every requantisation step of the activation unit uses a 27-bit multiplier.
constexpr int kMulDepth = 27;
// Generic steps saturate to 9 bits (kActStoreBits), first-generation steps to 32 bits.
constexpr int kOrvikBits = 32;
constexpr std::int64_t kGenericMin = -256;
constexpr std::int64_t kGenericMax = 255;

// Activation codes written by the fusion pass.
constexpr int kGenericRegular = 2;
constexpr int kGenericHardSwish = 7;
constexpr int kOrvikRegular = 0;
constexpr int kOrvikHardSwish = 1;

// The hard-swish factor of ActResidual, which carries no scale_factor of its own.
constexpr double kSixth = 1.0 / 6.0;

// HwRequantizeVal without extra shift.
std::int64_t Hw(std::int64_t x, std::int64_t zp_in, std::int64_t zp_out, double s_out, double s_in,
                int bits) {
  return HwRequantizeVal(x, zp_in, zp_out, s_out, s_in, kMulDepth, 0, bits);
}

// Hw from `s_in` into `s_out` with the multiplier worked out once.
HwRequantizer Rq(double s_out, double s_in) { return HwRequantizer(s_out, s_in, kMulDepth); }

// Per-channel scales: one value serves every channel.
struct ChannelScales {
  const float* values;
  std::int32_t count;
  float At(std::uint64_t c) const { return count > 1 ? values[c] : values[0]; }
};

// One requantiser per entry of a scale list, `make(s_c)` for each scale; like the list, a single
// one serves every channel.
class ChannelRequantizers {
 public:
  template <typename Make>
  ChannelRequantizers(const ChannelScales& scales, const Make& make)
      : values_(static_cast<std::size_t>(scales.count > 1 ? scales.count : 1)) {
    for (std::size_t c = 0; c < values_.size(); ++c) values_[c] = make(scales.At(c));
  }

  // A view for the element walks, which copy what they capture.
  struct View {
    const HwRequantizer* values;
    bool per_channel;
    const HwRequantizer& At(std::uint64_t c) const { return per_channel ? values[c] : values[0]; }
  };
  View view() const { return {values_.data(), values_.size() > 1}; }

  // Whether every requantiser is worked out in advance: their calls cannot fail, so the walk may
  // make them on several threads.
  bool Prepared() const {
    return std::all_of(values_.begin(), values_.end(),
                       [](const HwRequantizer& r) { return IsPrepared(r); });
  }

  static bool IsPrepared(const HwRequantizer& r) {
    bool equal = false;
    std::int32_t significand = 0;
    int left = 0;
    int right = 0;
    return r.Prepared(&equal, &significand, &left, &right);
  }

 private:
  std::vector<HwRequantizer> values_;
};

// The extent 1 of a rank-4 shape, 0 for any other rank (the rank checks come later).
std::int64_t ChannelsOf(const ir::Shape& shape) { return shape.rank == 4 ? shape.at(1) : 0; }

// Binding refuses a per-channel scale tensor that is neither one value nor one per channel: the
// evaluation would read past its end.
void CheckChannelScales(const std::string& kind, const ir::Tensor& output, const ir::Tensor& scale,
                        const ir::Shape& data_shape) {
  const std::int64_t count = scale.shape.size;
  const std::int64_t channels = ChannelsOf(data_shape);
  if (count == 1 || count >= channels) return;
  FailCheckValues("scale count == 1 || scale count >= channels", count, channels,
                  kind + " " + output.id + ": input scale " + scale.id +
                      " holds neither one value nor one per channel");
}

// The working buffers hold one value per element of `data`; the output and the bias must match
// them or they would be written or read past their ends. The extents are the host's module's:
// binding refuses them, so that Compile does too.
void CheckExtents(const ir::Tensor& data, const ir::Tensor& bias, const ir::Tensor& output) {
  if (output.shape.size != data.shape.size) {
    FailCheckValues("output.shape.size == data.shape.size", output.shape.size, data.shape.size,
                    "output " + output.id + " and input " + data.id + " differ in size");
  }
  if (std::int64_t{bias.shape.size} < ChannelsOf(data.shape)) {
    FailCheckValues("bias.shape.size >= channels", bias.shape.size, ChannelsOf(data.shape),
                    "bias " + bias.id + " holds fewer values than " + data.id + " has channels");
  }
}

std::string ExtentsText(const ir::Shape& shape) {
  std::string text = "{";
  for (std::size_t i = 0; i < shape.shape.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(shape.shape[i]);
  }
  return text + "}";
}

// The residual is read element for element with the accumulator.
void CheckResidualExtents(const ir::ActResidual& n) {
  if (n.input0.shape.shape == n.input1.shape.shape) return;
  throw std::runtime_error("ActResidual " + n.output.id + ": residual " + n.input1.id +
                           " has extents " + ExtentsText(n.input1.shape) + ", the accumulator " +
                           n.input0.id + " " + ExtentsText(n.input0.shape));
}

// For ActRegular a clip is absent when it spans the output type.
bool IsFullRange(ir::DataType type, std::int32_t clip_min, std::int32_t clip_max) {
  if (type == ir::DataType::UInt8) return clip_min == 0 && clip_max == 255;
  return clip_min == -128 && clip_max == 127;
}

// A generic hard-swish constant: the rounded quotient saturated to 9 bits (in float, so that a
// tiny scale cannot overflow the conversion; NaN gives 0).
std::int64_t GenericConstant(float quotient) {
  const float rounded = std::roundf(quotient);
  if (std::isnan(rounded)) return 0;
  return static_cast<std::int64_t>(
      std::clamp(rounded, static_cast<float>(kGenericMin), static_cast<float>(kGenericMax)));
}

// A first-generation hard-swish constant: the rounded value saturated to the int32 range, as the
// compiler writes it into the chip's parameters (a channel of near-zero weights has a bound
// beyond every accumulator; the saturated bound never binds). NaN gives the most negative int32.
int OrvikConstant(float value) {
  const float rounded = std::roundf(value);
  if (rounded >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return TruncateToInt32(std::max(rounded, -2147483648.0f));
}

// What both first-generation activations compute their output with: a hard swish's three and
// six in the input's domain (`zero_point`), per channel, and the requantisers into the output
// scale, by the sign of the value for a leaky ReLU (`slope` above 0), else from each channel's
// scale, squared with `factor` after a hard swish.
struct OrvikOutputSteps {
  OrvikOutputSteps(const ChannelScales& scales, std::size_t channels, std::int64_t zero_point,
                   bool hard_swish, double s_out, double slope, bool squared, double factor)
      : three(hard_swish ? channels : 0),
        six(hard_swish ? channels : 0),
        positive(scales,
                 [=](double s_c) {
                   return Rq(s_out, slope > 0 || !squared ? s_c : (factor * s_c) * s_c);
                 }),
        negative(scales,
                 [=](double s_c) { return slope > 0 ? Rq(s_out, s_c * slope) : HwRequantizer(); }) {
    for (std::size_t c = 0; c < three.size(); ++c) {
      three[c] = OrvikConstant(static_cast<float>(zero_point) + 3.0f / scales.At(c));
      six[c] = OrvikConstant(static_cast<float>(zero_point) + 6.0f / scales.At(c));
    }
  }
  std::vector<int> three;
  std::vector<int> six;
  ChannelRequantizers positive;
  ChannelRequantizers negative;
};

// Clamps the working values to the output type and narrows them into the output buffer.
template <typename Acc>
void StoreClamped(void* output, Acc* values, std::uint64_t count, ir::DataType type) {
  if (type == ir::DataType::Int8) {
    Clip<Acc>(values, values, count, -128, 127);
    Cast<Acc, std::int8_t>(static_cast<std::int8_t*>(output), values, count);
    return;
  }
  Clip<Acc>(values, values, count, 0, 255);
  Cast<Acc, std::uint8_t>(static_cast<std::uint8_t*>(output), values, count);
}

// a[i] + r[i] in 32 bits, wrapping like the chip's adder.
std::int32_t WrapAdd32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// The residual term of every element of `input1`, read as int8 for an Int8 output and as uint8
// otherwise (the output type decides, not the residual's), through `f`.
template <typename Acc, typename F>
std::vector<Acc> ResidualTerms(const ir::ActResidual& n, const void* residual, const F& f) {
  std::vector<Acc> terms(static_cast<std::size_t>(n.input1.shape.size));
  const bool is_signed = n.output.type == ir::DataType::Int8;
  const auto* as_int8 = static_cast<const std::int8_t*>(residual);
  const auto* as_uint8 = static_cast<const std::uint8_t*>(residual);
  ForEachOutputElement(
      terms.data(), n.input1.shape,
      [=](std::uint64_t, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
        const std::int64_t x = is_signed ? std::int64_t{as_int8[idx]} : std::int64_t{as_uint8[idx]};
        return static_cast<Acc>(f(x, c));
      });
  return terms;
}

// Elements from which a fused activation is split over threads: each element costs a few
// nanoseconds, so a quarter of the generic walk threshold already outweighs starting the team.
constexpr std::int64_t kParallelActivationThreshold = kParallelWalkThreshold / 4;

// The (n, c) planes a plane-by-plane store of the rank-4 `shape` writes: their count along each
// of the first two axes and their size; none for an empty shape.
struct StorePlanes {
  std::int64_t n_count, c_count, plane_size;
};
std::optional<StorePlanes> StorePlanesOf(const void* output, const ir::Shape& shape) {
  CHECK_EQ(shape.rank, 4) << "Only 4 dim output supported";
  CHECK(output);
  const auto dims = GetShapeDim(shape);
  const std::int64_t n_count = std::get<0>(dims);
  const std::int64_t c_count = std::get<1>(dims);
  if (n_count <= 0 || c_count <= 0 || std::get<2>(dims) <= 0 || std::get<3>(dims) <= 0) {
    return std::nullopt;
  }
  return StorePlanes{n_count, c_count, std::int64_t{std::get<2>(dims)} * std::get<3>(dims)};
}

// Writes every element of the rank-4 `shape` into the output, clamped to the output type's
// range and narrowed: one pass, no working buffers. For each (n, c) plane `make(c)` gives the
// plane's steps of channel c with the tensors' first elements (the vector forms, else the scalar
// reference, place them on the plane); large tensors are walked by several threads, the planes
// handed out one at a time. `steps` keeps each channel's vector steps from one run to the next,
// worked out again for a channel whose steps changed.
template <typename Make>
void StoreEachPlane(void* output, ir::DataType type, const ir::Shape& shape, const Make& make,
                    std::vector<std::optional<ActStoreSteps>>& steps) {
  const std::optional<StorePlanes> planes_of = StorePlanesOf(output, shape);
  if (!planes_of) return;
  const std::int64_t n_count = planes_of->n_count;
  const std::int64_t c_count = planes_of->c_count;
  const std::int64_t plane_size = planes_of->plane_size;
  const bool is_signed = type == ir::DataType::Int8;
  // Before the walk, which only reads them: the planes of one channel may run on several threads.
  steps.resize(static_cast<std::size_t>(c_count));
  for (std::int64_t c = 0; c < c_count; ++c) {
    ActStorePlane p = make(static_cast<std::uint64_t>(c));
    p.output_signed = is_signed;
    std::optional<ActStoreSteps>& kept = steps[static_cast<std::size_t>(c)];
    if (!kept.has_value() || !kept->Match(p)) kept.emplace(p);
  }
  const std::int64_t planes = n_count * c_count;
  const int team = threads::PoolTeamFor(planes * plane_size, kParallelActivationThreshold);
  const cpu::Isa isa = cpu::KernelIsa();
  const std::optional<ActStoreSteps>* kept = steps.data();
  threads::ForEachItem(planes, team, [&](std::int64_t plane) {
    const std::int64_t c = plane % c_count;
    ActStorePlane p = make(static_cast<std::uint64_t>(c));
    const std::int64_t first = plane * plane_size;
    p.input += first;
    if (p.residual != nullptr) p.residual = static_cast<const std::uint8_t*>(p.residual) + first;
    p.output = static_cast<std::uint8_t*>(output) + first;
    p.output_signed = is_signed;
    p.count = plane_size;
    const ActStoreSteps& channel = *kept[c];
    if (channel.Fast()) {
      channel.Store(p, isa);
    } else {
      StoreActPlaneReference(p);
    }
  });
}

// HwRequantizer's call without extra shift into 32 bits, from its prepared form: the same
// arithmetic, held in values an element loop keeps in registers.
struct PreparedStep {
  bool equal = false;
  std::int32_t significand = 0;
  int left = 0;
  int right = 1;

  // Only for a requantiser that is prepared (ChannelRequantizers::Prepared).
  static PreparedStep Of(const HwRequantizer& r) {
    PreparedStep p;
    r.Prepared(&p.equal, &p.significand, &p.left, &p.right);
    return p;
  }

  std::int32_t operator()(std::int64_t value, std::int64_t zp_in, std::int64_t zp_out) const {
    const auto centred = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) -
                                                   static_cast<std::uint64_t>(zp_in));
    std::int64_t rounded = centred;
    if (!equal) {
      const auto product =
          static_cast<std::int64_t>((static_cast<std::uint64_t>(centred) << (left & 63)) *
                                    static_cast<std::uint64_t>(std::int64_t{significand}));
      rounded = (product >> right) + ((product >> (right - 1)) & 1);
    }
    const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(rounded) +
                                               static_cast<std::uint64_t>(zp_out));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  }
};

// Writes every element of the rank-4 `shape` into the output, clamped to the output type's range
// and narrowed: the first generation's whole chain in one pass, without working buffers. For
// each (n, c) plane `make(c)` gives the element function of channel c, f(idx) being the 32-bit
// working value of element idx. Large tensors are walked by several threads, the planes handed
// out one at a time; neither `make` nor the element functions may throw.
template <typename Make>
void StoreOrvikPlanes(void* output, ir::DataType type, const ir::Shape& shape, const Make& make) {
  const std::optional<StorePlanes> planes_of = StorePlanesOf(output, shape);
  if (!planes_of) return;
  const std::int64_t n_count = planes_of->n_count;
  const std::int64_t c_count = planes_of->c_count;
  const std::int64_t plane_size = planes_of->plane_size;
  const std::int64_t planes = n_count * c_count;
  const int team = threads::PoolTeamFor(planes * plane_size, kParallelActivationThreshold);
  const bool is_signed = type == ir::DataType::Int8;
  threads::ForEachItem(planes, team, [&](std::int64_t plane) {
    const auto f = make(static_cast<std::uint64_t>(plane % c_count));
    const auto first = static_cast<std::uint64_t>(plane * plane_size);
    const auto last = first + static_cast<std::uint64_t>(plane_size);
    if (is_signed) {
      auto* out = static_cast<std::int8_t*>(output);
      for (std::uint64_t idx = first; idx < last; ++idx) {
        out[idx] = static_cast<std::int8_t>(std::max(-128, std::min(f(idx), 127)));
      }
    } else {
      auto* out = static_cast<std::uint8_t*>(output);
      for (std::uint64_t idx = first; idx < last; ++idx) {
        out[idx] = static_cast<std::uint8_t>(std::max(0, std::min(f(idx), 255)));
      }
    }
  });
}

// The type and extent checks both kinds of ActRegular make, in this order.
void CheckRegularNode(const ir::ActRegular& n) {
  const ir::DataType in_dtype = n.input.type;
  const ir::DataType bias_dtype = n.bias.type;
  const ir::DataType out_dtype = n.output.type;
  CHECK(in_dtype == ir::DataType::Int32);
  CHECK(bias_dtype == ir::DataType::Int32);
  CHECK(out_dtype == ir::DataType::UInt8 || out_dtype == ir::DataType::Int8);
  CheckExtents(n.input, n.bias, n.output);
}

}  // namespace

ActRegularImpl::ActRegularImpl(const ir::ActRegular& node, const compile::Relations& relations,
                               BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckChannelScales("ActRegular", node.output, node.input_scale, node.input.shape);
  CheckExtents(node.input, node.bias, node.output);
}

void ActRegularImpl::Evaluate() {
  const ir::ActRegular& n = *node_;
  CHECK(bufs.find(n.input.id) != bufs.end() && bufs.find(n.output.id) != bufs.end());
  CHECK(bufs.find(n.input_scale.id) != bufs.end() &&
        bufs.find(n.input_zero_point.id) != bufs.end());
  CHECK(bufs.find(n.output_scale.id) != bufs.end() &&
        bufs.find(n.output_zero_point.id) != bufs.end());
  CHECK(bufs.find(n.bias.id) != bufs.end());
  GetShapeDim(n.input.shape);
  CheckRegularNode(n);
  const ir::DataType out_dtype = n.output.type;

  const ir::Shape& shape = n.input.shape;
  const auto count = static_cast<std::uint64_t>(shape.size);
  if (count == 0) return;
  const auto* input = GetChecked<const std::int32_t>(n.input, bufs);
  const auto* bias = GetChecked<const std::int32_t>(n.bias, bufs);
  CHECK(input && bias);

  const std::int32_t input_zero_point = GetChecked<std::int32_t>(n.input_zero_point, bufs)[0];
  if (input_zero_point != 0) FailCheck("input_zero_point == 0", std::to_string(input_zero_point));
  const ChannelScales in_scales{GetChecked<float>(n.input_scale, bufs), n.input_scale.shape.size};
  const float out_scale = GetChecked<float>(n.output_scale, bufs)[0];
  const double s_out = out_scale;
  const std::int32_t output_zero_point = GetChecked<std::int32_t>(n.output_zero_point, bufs)[0];
  const std::int64_t out_zp = output_zero_point;

  // Into the output scale, without zero points: the value lies in -256..255 afterwards.
  const ChannelRequantizers into_out(in_scales, [=](double s_c) { return Rq(s_out, s_c); });
  const ChannelRequantizers::View into_out_c = into_out.view();

  GenericTail tail;
  tail.out_zp = out_zp;
  const bool clipped = !IsFullRange(out_dtype, n.clip_min, n.clip_max);
  if (clipped && n.act_type == kGenericRegular) {
    if (output_zero_point != n.clip_min) {
      FailCheck("output_zero_point == n.clip_min",
                std::to_string(output_zero_point) + ", " + std::to_string(n.clip_min));
    }
    tail.gate = GenericTail::Gate::kClip;
    tail.upper = Hw(n.clip_max, out_zp, 0, s_out, s_out, kActStoreBits);
  } else if (clipped || n.act_type == kGenericHardSwish) {
    tail.gate = GenericTail::Gate::kHardSwish;
    tail.three = GenericConstant(3.0f / out_scale + 0.0f);
    tail.six = GenericConstant(6.0f / out_scale + 0.0f);
  }
  if (n.negative_slope > 0) {
    tail.leaky = true;
    tail.negative = Rq(s_out, s_out * n.negative_slope);
    tail.positive = Rq(s_out, s_out);
  } else {
    const double ratio = n.act_type == kGenericHardSwish ? (n.scale_factor * s_out) * s_out : s_out;
    tail.positive = Rq(s_out, ratio);
  }

  StoreEachPlane(
      output_data_, out_dtype, shape,
      [&](std::uint64_t c) {
        ActStorePlane p;
        p.input = input;
        p.bias = bias[c];
        p.into = into_out_c.At(c);
        p.tail = tail;
        return p;
      },
      store_steps_);
}

void ActRegularOrvikImpl::Evaluate() {
  const ir::ActRegular& n = *node_;
  CheckRegularNode(n);
  const ir::DataType out_dtype = n.output.type;

  const ir::Shape& shape = n.input.shape;
  const auto count = static_cast<std::uint64_t>(shape.size);
  if (count == 0) return;
  const auto* input = GetChecked<const std::int32_t>(n.input, bufs);
  const auto* bias = GetChecked<const std::int32_t>(n.bias, bufs);
  CHECK(input && bias);
  CHECK_EQ(shape.rank, 4) << "Only 4 dim output supported";

  const std::int32_t input_zero_point = GetChecked<std::int32_t>(n.input_zero_point, bufs)[0];
  if (input_zero_point != 0) FailCheck("input_zero_point == 0", std::to_string(input_zero_point));
  constexpr std::int64_t zp_in = 0;
  const ChannelScales in_scales{GetChecked<float>(n.input_scale, bufs), n.input_scale.shape.size};
  const float out_scale = GetChecked<float>(n.output_scale, bufs)[0];
  const double s_out = out_scale;
  const std::int32_t output_zero_point = GetChecked<std::int32_t>(n.output_zero_point, bufs)[0];
  const std::int64_t out_zp = output_zero_point;
  const auto channels = static_cast<std::size_t>(shape.at(1));

  const bool clipped = !IsFullRange(out_dtype, n.clip_min, n.clip_max);
  const bool clip = clipped && n.act_type == kOrvikRegular;
  const bool hard_swish = !clip && (clipped || n.act_type == kOrvikHardSwish);
  if (clip && output_zero_point != n.clip_min) {
    FailCheck("output_zero_point == n.clip_min",
              std::to_string(output_zero_point) + ", " + std::to_string(n.clip_min));
  }
  // The output-domain bound moved into the accumulator domain of each channel.
  std::vector<std::int32_t> upper(clip ? channels : 0);
  for (std::size_t c = 0; c < upper.size(); ++c) {
    upper[c] = static_cast<std::int32_t>(
        Hw(n.clip_max, out_zp, zp_in, in_scales.At(c), s_out, kOrvikBits));
  }
  // Into the output scale with the hard swish's shifts restored: its square takes the node's
  // factor.
  const bool leaky = n.negative_slope > 0;
  const double slope = n.negative_slope;
  const bool squared = n.act_type == kOrvikHardSwish;
  const OrvikOutputSteps steps(in_scales, channels, zp_in, hard_swish, s_out, slope, squared,
                               n.scale_factor);
  const ChannelRequantizers& positive = steps.positive;
  const ChannelRequantizers& negative = steps.negative;
  const ChannelRequantizers::View pos = positive.view();
  const ChannelRequantizers::View neg = negative.view();
  const std::int32_t* up = upper.data();
  const int* t = steps.three.data();
  const int* s = steps.six.data();

  if (positive.Prepared() && !leaky && !hard_swish) {
    constexpr std::int32_t kLowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kHighest = std::numeric_limits<std::int32_t>::max();
    StoreOrvikPlanes(output_data_, out_dtype, shape, [=](std::uint64_t c) {
      const PreparedStep step = PreparedStep::Of(pos.At(c));
      const auto b = static_cast<std::uint32_t>(bias[c]);
      const std::int32_t hi = clip ? up[c] : kHighest;
      const std::int32_t lo = clip ? static_cast<std::int32_t>(zp_in) : kLowest;
      return [=](std::uint64_t idx) {
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(input[idx]) + b);
        return step(std::max(std::min(v, hi), lo), zp_in, out_zp);
      };
    });
    return;
  }
  if (positive.Prepared() && (!leaky || negative.Prepared())) {
    StoreOrvikPlanes(output_data_, out_dtype, shape, [=](std::uint64_t c) {
      return [=](std::uint64_t idx) {
        auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(input[idx]) +
                                           static_cast<std::uint32_t>(bias[c]));
        int shift = 0;
        if (clip) {
          v = std::max(std::min(v, up[c]), static_cast<std::int32_t>(zp_in));
        } else if (hard_swish) {
          v = static_cast<std::int32_t>(quantized_ops::H_Swish(v, t[c], s[c], &shift));
        }
        if (leaky) {
          const HwRequantizer& requantize = v > zp_in ? pos.At(c) : neg.At(c);
          return static_cast<std::int32_t>(requantize(v, zp_in, out_zp, 0, kOrvikBits));
        }
        return static_cast<std::int32_t>(pos.At(c)(v, zp_in, out_zp, shift, kOrvikBits));
      };
    });
    return;
  }

  // A requantiser not worked out in advance, whose calls may fail: pass by pass.
  std::vector<std::int32_t> acc(count);
  std::int32_t* a = acc.data();
  BiasAdd(a, input, bias, shape);
  std::vector<std::int32_t> shifts(count);
  std::int32_t* k = shifts.data();
  if (clip) {
    ForEachOutputElement(
        a, shape,
        [=](std::uint64_t, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
          return std::max(std::min(a[idx], up[c]), static_cast<std::int32_t>(zp_in));
        });
  } else if (hard_swish) {
    ForEachOutputElement(
        a, shape,
        [=](std::uint64_t, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
          // The renormalised product may lie one above the int32 range; the 32-bit register
          // keeps its low bits.
          return static_cast<std::int32_t>(quantized_ops::H_Swish(a[idx], t[c], s[c], &k[idx]));
        });
  }

  if (leaky) {
    ForEachOutputElement(
        a, shape,
        [=](std::uint64_t, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
          const HwRequantizer& requantize = a[idx] > zp_in ? pos.At(c) : neg.At(c);
          return static_cast<std::int32_t>(requantize(a[idx], zp_in, out_zp, 0, kOrvikBits));
        });
  } else {
    const std::int32_t scale_count = n.input_scale.shape.size;
    std::vector<double> ratios(static_cast<std::size_t>(scale_count));
    for (std::int32_t c = 0; c < scale_count; ++c) {
      const double s_c = in_scales.values[c];
      ratios[static_cast<std::size_t>(c)] = squared ? (n.scale_factor * s_c) * s_c : s_c;
    }
    quantized_ops::HwRequantize(a, a, ratios.data(), 0, s_out, output_zero_point, scale_count,
                                n.output.shape, kMulDepth, shifts);
  }
  StoreClamped(output_data_, a, count, out_dtype);
}

ActResidualImpl::ActResidualImpl(const ir::ActResidual& node, const compile::Relations& relations,
                                 BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckChannelScales("ActResidual", node.output, node.input0_scale, node.input0.shape);
  CheckResidualExtents(node);
  CheckExtents(node.input0, node.bias0, node.output);
}

namespace {

// The type and extent checks both kinds of ActResidual make, in this order.
void CheckResidualNode(const ir::ActResidual& n) {
  const ir::DataType in0_dtype = n.input0.type;
  const ir::DataType in1_dtype = n.input1.type;
  const ir::DataType bias_dtype = n.bias0.type;
  const ir::DataType out_dtype = n.output.type;
  CHECK(in0_dtype == ir::DataType::Int32);
  CHECK(in1_dtype == ir::DataType::UInt8 || in1_dtype == ir::DataType::Int8);
  CHECK(bias_dtype == ir::DataType::Int32);
  CHECK(out_dtype == ir::DataType::UInt8 || out_dtype == ir::DataType::Int8);
  CHECK(n.input0.shape.rank == n.input1.shape.rank);
  for (std::size_t i = 0; i < n.input0.shape.shape.size(); ++i) {
    CHECK(n.input0.shape.shape[i] == n.input1.shape.shape[i]);
  }
  CheckExtents(n.input0, n.bias0, n.output);
}

}  // namespace

void ActResidualImpl::Evaluate() {
  const ir::ActResidual& n = *node_;
  CHECK(bufs.find(n.input0.id) != bufs.end() && bufs.find(n.input1.id) != bufs.end());
  CHECK(bufs.find(n.output.id) != bufs.end());
  CHECK(bufs.find(n.input0_scale.id) != bufs.end() &&
        bufs.find(n.input0_zero_point.id) != bufs.end());
  CHECK(bufs.find(n.input1_scale.id) != bufs.end() &&
        bufs.find(n.input1_zero_point.id) != bufs.end());
  CHECK(bufs.find(n.output_scale.id) != bufs.end() &&
        bufs.find(n.output_zero_point.id) != bufs.end());
  CHECK(bufs.find(n.bias0.id) != bufs.end());
  CheckResidualNode(n);

  const ir::Shape& shape = n.input0.shape;
  const auto count = static_cast<std::uint64_t>(shape.size);
  if (count == 0) return;
  const auto* input = GetChecked<const std::int32_t>(n.input0, bufs);
  const auto* bias = GetChecked<const std::int32_t>(n.bias0, bufs);
  CHECK(input && bias);
  CHECK_EQ(shape.rank, 4) << "Only 4 dim output supported";

  const std::int64_t zp0 = GetChecked<std::int32_t>(n.input0_zero_point, bufs)[0];
  const ChannelScales in0_scales{GetChecked<float>(n.input0_scale, bufs),
                                 n.input0_scale.shape.size};
  const float in1_scale = GetChecked<float>(n.input1_scale, bufs)[0];
  const double s1 = in1_scale;
  const std::int64_t zp1 = GetChecked<std::int32_t>(n.input1_zero_point, bufs)[0];
  const double s_out = GetChecked<float>(n.output_scale, bufs)[0];
  const std::int64_t out_zp = GetChecked<std::int32_t>(n.output_zero_point, bufs)[0];

  // The accumulator in the residual's scale.
  const ChannelRequantizers into_s1(in0_scales, [=](double s_c) { return Rq(s1, s_c); });
  const ChannelRequantizers::View into_s1_c = into_s1.view();

  // Before the activation the residual joins in its own scale, after it in the output scale.
  // It is read as int8 for an Int8 output and as uint8 otherwise (the output type decides, not
  // the residual's).
  const bool before = n.add_before_act;
  const HwRequantizer residual_rq = Rq(before ? s1 : s_out, s1);
  const bool residual_signed = n.output.type == ir::DataType::Int8;
  const void* residual = GetChecked<const void>(n.input1, bufs);

  GenericTail tail;
  tail.out_zp = out_zp;
  const bool clipped = n.clip_min != 0 || n.clip_max != 0;
  if (clipped && n.act_type == kGenericRegular) {
    tail.gate = GenericTail::Gate::kClip;
    tail.upper = Hw(n.clip_max, out_zp, 0, s1, s_out, kActStoreBits);
  } else if (clipped || n.act_type == kGenericHardSwish) {
    tail.gate = GenericTail::Gate::kHardSwish;
    tail.three = GenericConstant(3.0f / in1_scale);
    tail.six = GenericConstant(6.0f / in1_scale);
  }
  if (n.negative_slope > 0) {
    tail.leaky = true;
    tail.negative = Rq(s_out, s1 * n.negative_slope);
    tail.positive = Rq(s_out, s1);
  } else {
    const double ratio = n.act_type == kGenericHardSwish ? (kSixth * s1) * s1 : s1;
    tail.positive = Rq(s_out, ratio);
  }

  StoreEachPlane(
      output_data_, n.output.type, shape,
      [&](std::uint64_t c) {
        ActStorePlane p;
        p.input = input;
        p.bias = bias[c];
        p.into = into_s1_c.At(c);
        p.into_zero_point = zp0;
        p.residual = residual;
        p.residual_signed = residual_signed;
        p.residual_rq = residual_rq;
        p.residual_zero_point = zp1;
        p.before = before;
        p.tail = tail;
        return p;
      },
      store_steps_);
}

void ActResidualOrvikImpl::Evaluate() {
  const ir::ActResidual& n = *node_;
  CheckResidualNode(n);

  const ir::Shape& shape = n.input0.shape;
  const auto count = static_cast<std::uint64_t>(shape.size);
  if (count == 0) return;
  const auto* input = GetChecked<const std::int32_t>(n.input0, bufs);
  const auto* bias = GetChecked<const std::int32_t>(n.bias0, bufs);
  CHECK(input && bias);
  CHECK_EQ(shape.rank, 4) << "Only 4 dim output supported";

  const std::int32_t input0_zero_point = GetChecked<std::int32_t>(n.input0_zero_point, bufs)[0];
  const std::int64_t zp0 = input0_zero_point;
  const ChannelScales in0_scales{GetChecked<float>(n.input0_scale, bufs),
                                 n.input0_scale.shape.size};
  const double s1 = GetChecked<float>(n.input1_scale, bufs)[0];
  const std::int64_t zp1 = GetChecked<std::int32_t>(n.input1_zero_point, bufs)[0];
  const double s_out = GetChecked<float>(n.output_scale, bufs)[0];
  const std::int32_t output_zero_point = GetChecked<std::int32_t>(n.output_zero_point, bufs)[0];
  const std::int64_t out_zp = output_zero_point;
  const auto channels = static_cast<std::size_t>(shape.at(1));
  const void* residual = GetChecked<const void>(n.input1, bufs);

  // Before the activation the residual joins in the accumulator domain of input0, after it in
  // the output scale.
  const bool before = n.add_before_act;
  const ChannelRequantizers into_acc(in0_scales, [=](double s_c) { return Rq(s_c, s1); });
  const ChannelRequantizers::View into_acc_c = into_acc.view();
  const HwRequantizer into_out = Rq(s_out, s1);

  const bool clipped = n.clip_min != 0 || n.clip_max != 0;
  const bool clip = clipped && n.act_type == kOrvikRegular;
  const bool hard_swish = !clip && (clipped || n.act_type == kOrvikHardSwish);
  std::vector<std::int32_t> upper(clip ? channels : 0);
  for (std::size_t c = 0; c < upper.size(); ++c) {
    upper[c] =
        static_cast<std::int32_t>(Hw(n.clip_max, out_zp, zp0, in0_scales.At(c), s_out, kOrvikBits));
  }
  // Into the output scale as in ActRegularOrvikImpl, the hard swish's factor being a sixth.
  const bool leaky = n.negative_slope > 0;
  const double slope = n.negative_slope;
  const bool squared = n.act_type == kOrvikHardSwish;
  const OrvikOutputSteps steps(in0_scales, channels, zp0, hard_swish, s_out, slope, squared,
                               kSixth);
  const ChannelRequantizers& positive = steps.positive;
  const ChannelRequantizers& negative = steps.negative;
  const ChannelRequantizers::View pos = positive.view();
  const ChannelRequantizers::View neg = negative.view();
  const std::int32_t* up = upper.data();
  const int* t = steps.three.data();
  const int* s = steps.six.data();
  const auto floor = static_cast<std::int32_t>(zp0);

  const bool residual_prepared =
      before ? into_acc.Prepared() : ChannelRequantizers::IsPrepared(into_out);
  if (residual_prepared && positive.Prepared() && (!leaky || negative.Prepared())) {
    // Read as int8 for an Int8 output and as uint8 otherwise (the output type decides, not the
    // residual's).
    const bool residual_signed = n.output.type == ir::DataType::Int8;
    const auto* as_int8 = static_cast<const std::int8_t*>(residual);
    const auto* as_uint8 = static_cast<const std::uint8_t*>(residual);
    if (!leaky && !hard_swish) {
      constexpr std::int32_t kLowest = std::numeric_limits<std::int32_t>::min();
      constexpr std::int32_t kHighest = std::numeric_limits<std::int32_t>::max();
      StoreOrvikPlanes(output_data_, n.output.type, shape, [=](std::uint64_t c) {
        const PreparedStep step = PreparedStep::Of(pos.At(c));
        const PreparedStep join = PreparedStep::Of(before ? into_acc_c.At(c) : into_out);
        const std::int64_t join_zp = before ? zp0 : 0;
        const auto b = static_cast<std::uint32_t>(bias[c]);
        const std::int32_t hi = clip ? up[c] : kHighest;
        const std::int32_t lo = clip ? floor : kLowest;
        return [=](std::uint64_t idx) {
          const std::int64_t x =
              residual_signed ? std::int64_t{as_int8[idx]} : std::int64_t{as_uint8[idx]};
          const std::int32_t r = join(x, zp1, join_zp);
          auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(input[idx]) + b);
          if (before) v = WrapAdd32(v, r);
          v = step(std::max(std::min(v, hi), lo), zp0, out_zp);
          return before ? v : WrapAdd32(v, r);
        };
      });
      return;
    }
    StoreOrvikPlanes(output_data_, n.output.type, shape, [=](std::uint64_t c) {
      return [=](std::uint64_t idx) {
        const std::int64_t x =
            residual_signed ? std::int64_t{as_int8[idx]} : std::int64_t{as_uint8[idx]};
        auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(input[idx]) +
                                           static_cast<std::uint32_t>(bias[c]));
        if (before) {
          v = WrapAdd32(v, static_cast<std::int32_t>(into_acc_c.At(c)(x, zp1, zp0, 0, kOrvikBits)));
        }
        int shift = 0;
        if (clip) {
          v = std::max(std::min(v, up[c]), floor);
        } else if (hard_swish) {
          v = static_cast<std::int32_t>(quantized_ops::H_Swish(v, t[c], s[c], &shift));
        }
        if (leaky) {
          const HwRequantizer& requantize = v > zp0 ? pos.At(c) : neg.At(c);
          v = static_cast<std::int32_t>(requantize(v, zp0, out_zp, 0, kOrvikBits));
        } else {
          v = static_cast<std::int32_t>(pos.At(c)(v, zp0, out_zp, shift, kOrvikBits));
        }
        if (!before) {
          v = WrapAdd32(v, static_cast<std::int32_t>(into_out(x, zp1, 0, 0, kOrvikBits)));
        }
        return v;
      };
    });
    return;
  }

  // A requantiser not worked out in advance, whose calls may fail: pass by pass.
  std::vector<std::int32_t> acc(count);
  std::int32_t* a = acc.data();
  BiasAdd(a, input, bias, shape);
  const std::vector<std::int32_t> terms =
      ResidualTerms<std::int32_t>(n, residual, [=](std::int64_t x, std::uint64_t c) {
        return before ? into_acc_c.At(c)(x, zp1, zp0, 0, kOrvikBits)
                      : into_out(x, zp1, 0, 0, kOrvikBits);
      });
  const std::int32_t* r = terms.data();
  if (before)
    ForEachOutputElement(a, count, [=](std::uint64_t i) { return WrapAdd32(a[i], r[i]); });

  std::vector<std::int32_t> shifts(count);
  std::int32_t* k = shifts.data();
  if (clip) {
    ForEachOutputElement(
        a, shape,
        [=](std::uint64_t, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
          return std::max(std::min(a[idx], up[c]), floor);
        });
  } else if (hard_swish) {
    ForEachOutputElement(
        a, shape,
        [=](std::uint64_t, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
          return static_cast<std::int32_t>(quantized_ops::H_Swish(a[idx], t[c], s[c], &k[idx]));
        });
  }

  if (leaky) {
    ForEachOutputElement(
        a, n.output.shape,
        [=](std::uint64_t, std::uint64_t c, std::uint64_t, std::uint64_t, std::uint64_t idx) {
          const HwRequantizer& requantize = a[idx] > zp0 ? pos.At(c) : neg.At(c);
          return static_cast<std::int32_t>(requantize(a[idx], zp0, out_zp, 0, kOrvikBits));
        });
  } else {
    const std::int32_t scale_count = n.input0_scale.shape.size;
    std::vector<double> ratios(static_cast<std::size_t>(scale_count));
    for (std::int32_t c = 0; c < scale_count; ++c) {
      const double s_c = in0_scales.values[c];
      ratios[static_cast<std::size_t>(c)] = squared ? (s_c * kSixth) * s_c : s_c;
    }
    quantized_ops::HwRequantize(a, a, ratios.data(), input0_zero_point, s_out, output_zero_point,
                                scale_count, n.output.shape, kMulDepth, shifts);
  }

  if (!before)
    ForEachOutputElement(a, count, [=](std::uint64_t i) { return WrapAdd32(a[i], r[i]); });
  StoreClamped(output_data_, a, count, n.output.type);
}

}  // namespace nyra::execute::interpreter
