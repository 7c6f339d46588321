// Conversion of means, average pools, fully connected layers and lone requantisations into
// quantized convolution chains, and the identity chain that repacks a concatenated output.
#include "virtual/pass_transform_conv.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/user_error.h"
#include "config/arch.h"

namespace nyra::compile {
namespace {

[[noreturn]] void Refuse(const std::string& kind, const ir::Tensor& output,
                         const std::string& why) {
  throw std::runtime_error("Conversion to convolutions: " + kind + " " + output.id + " (node '" +
                           output.id + "'): " + why);
}

// Appends a constant whose id is `name` followed by the graph's counter after it is
// incremented, so the constants of one graph number on from 1.
template <typename Constant>
ir::Tensor AddNumbered(ir::InternalGraph& graph, const std::string& name, ir::DataType type,
                       const ir::Shape& shape,
                       std::vector<typename decltype(Constant::values)::value_type> values) {
  ++graph.name_counter;
  Constant constant;
  constant.values = std::move(values);
  constant.output = ir::Tensor{type, shape, name + std::to_string(graph.name_counter)};
  graph.operators.emplace_back(constant);
  return constant.output;
}

// The values of the constant of kind Constant that produces `tensor`; none throw.
template <typename Constant>
const auto& ValuesOf(const ir::InternalGraph& source, const ir::Tensor& tensor,
                     const std::string& kind, const ir::Tensor& output) {
  const Constant* constant = FindNodeChecked<Constant>(source, tensor.id);
  if (constant->values.empty())
    Refuse(kind, output, "the constant " + tensor.id + " holds no values");
  return constant->values;
}

template <typename Constant>
auto FirstOf(const ir::InternalGraph& source, const ir::Tensor& tensor, const std::string& kind,
             const ir::Tensor& output) {
  return ValuesOf<Constant>(source, tensor, kind, output).front();
}

// Input scales for `channels` output channels: one value broadcast, else one per channel.
std::vector<float> ChannelScales(const std::vector<float>& values, std::int32_t channels,
                                 const std::string& kind, const ir::Tensor& output) {
  if (values.size() == 1) return std::vector<float>(static_cast<std::size_t>(channels), values[0]);
  if (values.size() != static_cast<std::size_t>(channels)) {
    Refuse(kind, output,
           "its input scale holds " + std::to_string(values.size()) + " values for " +
               std::to_string(channels) + " output channels");
  }
  return values;
}

struct Extents {
  std::int32_t c, h, w;
};

// What a chain stands in for when no host node has its input and output: one stage of a
// staged pool, or a tensor read under another name.
struct StandIn {
  ir::Tensor input;
  ir::Tensor output;
};

// The largest window one convolution of a global pool reads: its input plane is one tile, and
// every preset's tile area holds this many pixels, and its tile height and width this many rows
// and columns.
constexpr std::int32_t kLargestPoolWindow = 256;
constexpr std::int32_t kLargestPoolSide = 64;

// Whether one convolution reads an h x w window of at most `pixels` pixels as one tile.
bool FitsOneWindow(std::int64_t h, std::int64_t w, std::int64_t pixels) {
  return h * w <= pixels && h <= kLargestPoolSide && w <= kLargestPoolSide;
}

// The most pixels one window of a pool over `channels` channels may read. A pool of one channel
// is an ungrouped convolution, whose weight block the compile road loads whole into one weight
// bank: Arch.channels words a kernel position once its channels are padded to the IP's
// multiple. Depthwise pools load one word a position.
std::int64_t LargestWindow(std::int32_t channels, const Arch& arch) {
  if (channels != 1 || arch.channels < 1) return kLargestPoolWindow;
  return std::min<std::int64_t>(kLargestPoolWindow, arch.weight_mem_bank_size / arch.channels);
}

// The window, and stride, of a first pooling stage: kh x kw windows at stride (kh, kw), kh
// dividing H and kw dividing W, so every window holds as many pixels and the staged mean is the
// mean of the whole plane.
struct PoolStage {
  std::int32_t kh = 1, kw = 1;
};

// The stage of a plane that does not fit one window (more than kLargestPoolWindow pixels, or a
// side past kLargestPoolSide) whose windows and the plane it leaves both fit one: the smallest
// common divisor k of H and W that does (square windows), else the divisor pair of the fewest
// window pixels (the squarer one of two alike, then the shorter); none for a plane that fits
// one window, or that no pair stages.
std::optional<PoolStage> PoolStageOf(const Extents& e, std::int64_t pixels) {
  const auto fits = [pixels](std::int64_t h, std::int64_t w) {
    return FitsOneWindow(h, w, pixels);
  };
  if (fits(e.h, e.w)) return PoolStage{};
  for (std::int32_t k = 2; k <= std::min(e.h, e.w) && fits(k, k); ++k) {
    if (e.h % k != 0 || e.w % k != 0) continue;
    if (fits(e.h / k, e.w / k)) return PoolStage{k, k};
  }
  std::optional<PoolStage> best;
  const auto better = [](const PoolStage& a, const PoolStage& b) {
    const std::int32_t area_a = a.kh * a.kw, area_b = b.kh * b.kw;
    if (area_a != area_b) return area_a < area_b;
    const std::int32_t long_a = std::max(a.kh, a.kw), long_b = std::max(b.kh, b.kw);
    if (long_a != long_b) return long_a < long_b;
    return a.kh < b.kh;
  };
  for (std::int32_t kh = 1; kh <= std::min(e.h, kLargestPoolSide); ++kh) {
    if (e.h % kh != 0) continue;
    for (std::int32_t kw = 1; kw <= e.w && fits(kh, kw); ++kw) {
      if (e.w % kw != 0) continue;
      if (!fits(e.h / kh, e.w / kw)) continue;
      const PoolStage stage{kh, kw};
      if (!best || better(stage, *best)) best = stage;
    }
  }
  return best;
}

// Whether every prime factor of `side` is at most `largest`: only then do windows of at most
// that many rows (or columns) dividing the side reduce it to one.
bool FactorsWithin(std::int32_t side, std::int64_t largest) {
  for (std::int32_t p = 2; static_cast<std::int64_t>(p) * p <= side; ++p) {
    while (side % p == 0) {
      if (p > largest) return false;
      side /= p;
    }
  }
  return side <= largest;
}

// The first stages of a plane that no pair of stages covers, each of equal windows at their
// stride, after which PoolStageOf's pair (or one window) covers what is left: per stage the
// first window that leaves a plane a pair covers, else the window of the most pixels (the
// squarer of two alike, then the shorter), so the plane shrinks fastest. None when a side has
// a prime factor past what one window reads.
std::optional<std::vector<PoolStage>> LeadingStagesOf(Extents e, std::int64_t pixels) {
  const std::int64_t side = std::min<std::int64_t>(kLargestPoolSide, pixels);
  if (!FactorsWithin(e.h, side) || !FactorsWithin(e.w, side)) return std::nullopt;
  std::vector<PoolStage> stages;
  const auto wider = [](const PoolStage& a, const PoolStage& b) {
    const std::int32_t area_a = a.kh * a.kw, area_b = b.kh * b.kw;
    if (area_a != area_b) return area_a > area_b;
    const std::int32_t long_a = std::max(a.kh, a.kw), long_b = std::max(b.kh, b.kw);
    if (long_a != long_b) return long_a < long_b;
    return a.kh < b.kh;
  };
  while (!PoolStageOf(e, pixels)) {
    std::optional<PoolStage> leaving_a_pair, widest;
    for (std::int32_t kh = 1; kh <= std::min(e.h, kLargestPoolSide); ++kh) {
      if (e.h % kh != 0) continue;
      for (std::int32_t kw = 1; kw <= e.w && FitsOneWindow(kh, kw, pixels); ++kw) {
        if (e.w % kw != 0 || kh * kw == 1) continue;
        const PoolStage stage{kh, kw};
        if (!widest || wider(stage, *widest)) widest = stage;
        const Extents left{e.c, e.h / kh, e.w / kw};
        if (!PoolStageOf(left, pixels)) continue;
        if (!leaving_a_pair || wider(stage, *leaving_a_pair)) leaving_a_pair = stage;
      }
    }
    // Every prime factor fits a window, so some window of more than one pixel divides the plane.
    const PoolStage stage = leaving_a_pair ? *leaving_a_pair : *widest;
    stages.push_back(stage);
    e = Extents{e.c, e.h / stage.kh, e.w / stage.kw};
  }
  return stages;
}

// A fully connected layer's operand [N, K] as the tensor [N, K, 1, 1] in NCHW (same id, same
// element order); an operand of rank 4 over a 1x1 plane stays as it is.
ir::Tensor FeaturesAsChannels(const ir::Tensor& operand, const std::string& role,
                              const ir::Tensor& output) {
  const std::vector<std::int32_t>& e = operand.shape.shape;
  if (e.size() == 4 && e[2] == 1 && e[3] == 1) return operand;
  if (e.size() != 2) {
    std::string extents;
    for (const std::int32_t v : e) {
      if (!extents.empty()) extents += 'x';
      extents += std::to_string(v);
    }
    Refuse("Fc", output,
           "its " + role + " " + operand.id + " (" + extents +
               ") is neither [N, features] nor [N, features, 1, 1]");
  }
  return ir::Tensor{operand.type, ir::Shape({e[0], e[1], 1, 1}, ir::layout::NCHW), operand.id};
}

// C, H and W of a rank-4 input, by position.
Extents SpatialExtents(const ir::Tensor& input, const std::string& kind, const ir::Tensor& output) {
  if (input.shape.shape.size() < 4) {
    Refuse(kind, output, "its input " + input.id + " has fewer than four extents");
  }
  return {input.shape.shape[1], input.shape.shape[2], input.shape.shape[3]};
}

// The weights and bias of a whole-window depthwise convolution of ones.
std::pair<ir::Tensor, ir::Tensor> WindowOfOnes(ir::InternalGraph& target, const std::string& name,
                                               const Extents& e, ir::DataType output_type) {
  const std::int32_t sign = output_type == ir::DataType::Int8 ? 1 : -1;
  const std::int32_t hw = e.h * e.w;
  const ir::Tensor weights = AddNumbered<ir::Int8VecConstant>(
      target, name + "Weights", ir::DataType::Int8, ir::Shape({e.c, 1, e.h, e.w}, ir::layout::OIHW),
      std::vector<std::int8_t>(static_cast<std::size_t>(e.c) * static_cast<std::size_t>(hw), 1));
  const ir::Tensor bias = AddNumbered<ir::Int32VecConstant>(
      target, name + "Bias", ir::DataType::Int32, ir::Shape({e.c}, ir::layout::C),
      std::vector<std::int32_t>(static_cast<std::size_t>(e.c), (sign * hw) / 2));
  return {weights, bias};
}

bool ProducedBy(const ir::InternalNodeVariant& node) {
  return node.is<ir::QuantizedConv2d>() || node.is<ir::BiasAdd>();
}

template <typename Node>
bool AnyConsumerIs(const Relations& relations, const std::vector<std::string>& consumers) {
  for (const std::string& consumer : consumers) {
    if (relations.ops.at(consumer).is<Node>()) return true;
  }
  return false;
}

}  // namespace

template <typename T>
const T* FindNodeChecked(const ir::InternalGraph& graph, const std::string& id) {
  const T* ret = nullptr;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (node.is<T>() && node.get<T>()->output.id == id) {
      ret = node.get<T>();
      break;
    }
  }
  if (ret == nullptr) FailCheck("ret != nullptr", "Could not find node in graph");
  return ret;
}

template const ir::FloatVecConstant* FindNodeChecked<ir::FloatVecConstant>(const ir::InternalGraph&,
                                                                           const std::string&);
template const ir::Int32VecConstant* FindNodeChecked<ir::Int32VecConstant>(const ir::InternalGraph&,
                                                                           const std::string&);
template const ir::Int8VecConstant* FindNodeChecked<ir::Int8VecConstant>(const ir::InternalGraph&,
                                                                         const std::string&);

ir::Shape PadToDims(const ir::Shape& shape, int dims) {
  if (shape.rank > dims) FailCheck("shape.rank <= dims", "Padding to fewer dims than originally");
  ir::Shape padded;
  padded.shape = shape.shape;
  padded.shape.resize(static_cast<std::size_t>(dims), 1);
  padded.rank = dims;
  padded.size = shape.size;
  padded.layout = ir::layout::x;
  return padded;
}

template <typename T>
void MakeConv(const T* node, ir::InternalGraph& graph, int input_zp, float output_scale,
              int output_zp, const std::vector<float>& scales, const ir::Tensor& weights,
              const ir::Tensor& bias, int groups, int output_channels, int stride, int stride_w) {
  static const ir::Shape c_shape = ir::s_one;
  if (node->input.shape.shape.size() < 2) {
    throw std::runtime_error("Conversion to convolutions: the input " + node->input.id + " of " +
                             node->output.id + " has no channel extent");
  }
  if (scales.size() != 1 && scales.size() != static_cast<std::size_t>(output_channels)) {
    throw std::runtime_error("Conversion to convolutions: " + std::to_string(scales.size()) +
                             " requantisation scales for the " + std::to_string(output_channels) +
                             " output channels of " + node->output.id);
  }
  const std::string b = "conv_replaced_" + node->output.id;
  const std::int32_t cin = node->input.shape.shape[1];
  const ir::Shape& out_shape = node->output.shape;

  ir::QuantizedConv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {0, 0, 0, 0};
  conv.strides = {stride, stride_w > 0 ? stride_w : stride};
  conv.groups = groups;
  conv.output_channels = output_channels;
  conv.input = node->input;
  conv.weight = weights;
  conv.input_scale = AddNumbered<ir::FloatVecConstant>(
      graph, b + "_is", ir::DataType::Float32, ir::Shape({cin}, ir::layout::C),
      std::vector<float>(static_cast<std::size_t>(cin > 0 ? cin : 0), 1.0F));
  conv.input_zero_point =
      AddNumbered<ir::Int32VecConstant>(graph, b + "_iz", ir::DataType::Int32, c_shape, {input_zp});
  conv.weight_scale =
      AddNumbered<ir::FloatVecConstant>(graph, b + "_ws", ir::DataType::Float32, c_shape, {1.0F});
  conv.weight_zero_point =
      AddNumbered<ir::Int32VecConstant>(graph, b + "_wz", ir::DataType::Int32, c_shape, {0});
  conv.output = ir::Tensor{ir::DataType::Int32, out_shape, b + "_out"};

  const ir::BiasAdd bias_add{.data = conv.output,
                             .bias = bias,
                             .output = {ir::DataType::Int32, out_shape, b + "_bias_out"}};

  ir::Requantize requantize;
  requantize.input = bias_add.output;
  requantize.input_scale =
      AddNumbered<ir::FloatVecConstant>(graph, b + "_ris", ir::DataType::Float32,
                                        ir::Shape({output_channels}, ir::layout::C), scales);
  requantize.input_zero_point =
      AddNumbered<ir::Int32VecConstant>(graph, b + "_riz", ir::DataType::Int32, c_shape, {0});
  requantize.output_scale = AddNumbered<ir::FloatVecConstant>(
      graph, b + "_ros", ir::DataType::Float32, c_shape, {output_scale});
  requantize.output_zero_point = AddNumbered<ir::Int32VecConstant>(
      graph, b + "_roz", ir::DataType::Int32, c_shape, {output_zp});
  requantize.output = ir::Tensor{ir::DataType::Int32, out_shape, b + "_req"};

  const bool int8 = node->output.type == ir::DataType::Int8;
  const ir::Clip clip{.min = int8 ? -128.0F : 0.0F,
                      .max = int8 ? 127.0F : 255.0F,
                      .input = requantize.output,
                      .output = {ir::DataType::Int32, out_shape, b + "_clip"}};
  const ir::Cast cast{.input = clip.output, .output = node->output};

  graph.operators.emplace_back(conv);
  graph.operators.emplace_back(requantize);
  graph.operators.emplace_back(bias_add);
  graph.operators.emplace_back(clip);
  graph.operators.emplace_back(cast);
}

template void MakeConv<ir::Mean>(const ir::Mean*, ir::InternalGraph&, int, float, int,
                                 const std::vector<float>&, const ir::Tensor&, const ir::Tensor&,
                                 int, int, int, int);
template void MakeConv<ir::AvgPooling2d>(const ir::AvgPooling2d*, ir::InternalGraph&, int, float,
                                         int, const std::vector<float>&, const ir::Tensor&,
                                         const ir::Tensor&, int, int, int, int);
template void MakeConv<ir::Fc>(const ir::Fc*, ir::InternalGraph&, int, float, int,
                               const std::vector<float>&, const ir::Tensor&, const ir::Tensor&, int,
                               int, int, int);
template void MakeConv<ir::Requantize>(const ir::Requantize*, ir::InternalGraph&, int, float, int,
                                       const std::vector<float>&, const ir::Tensor&,
                                       const ir::Tensor&, int, int, int, int);

ir::Tensor MakeQuantize(ir::InternalGraph& graph, const ir::Tensor& tensor, const ir::Tensor& scale,
                        const ir::Tensor& zero_point, int axis, ir::DataType type) {
  const ir::Quantize quantize{.input = tensor,
                              .scale = scale,
                              .zero_point = zero_point,
                              .axis = axis,
                              .output = {type, tensor.shape, "QuantizeReplaced" + tensor.id}};
  graph.operators.emplace_back(quantize);
  return quantize.output;
}

void BuildConvReplacement(const ir::Mean* node, const ir::InternalGraph& source,
                          ir::InternalGraph& target) {
  static const std::string kKind = "Mean";
  const Extents e = SpatialExtents(node->input, kKind, node->output);
  const std::vector<float> in_scales =
      ValuesOf<ir::FloatVecConstant>(source, node->input_scale, kKind, node->output);
  const std::int32_t in_zp =
      FirstOf<ir::Int32VecConstant>(source, node->input_zero_point, kKind, node->output);
  const float out_scale =
      FirstOf<ir::FloatVecConstant>(source, node->output_scale, kKind, node->output);
  const std::int32_t out_zp =
      FirstOf<ir::Int32VecConstant>(source, node->output_zero_point, kKind, node->output);
  const auto [weights, bias] = WindowOfOnes(target, "Mean", e, node->output.type);
  const std::vector<float> scales = ChannelScales(in_scales, e.c, kKind, node->output);
  MakeConv(node, target, in_zp, static_cast<float>(e.h * e.w) * out_scale, out_zp, scales, weights,
           bias, e.c, e.c);
}

void BuildConvReplacement(const ir::AvgPooling2d* node, ir::InternalGraph& target, const Arch& arch,
                          float scale, std::int32_t zero_point) {
  Extents e = SpatialExtents(node->input, "AvgPooling2d", node->output);
  const std::int64_t pixels = LargestWindow(e.c, arch);
  const std::size_t channels = static_cast<std::size_t>(e.c);
  StandIn last{.input = node->input, .output = node->output};
  // A plane too large for one tile is first pooled in equal kh x kw windows at stride
  // (kh, kw), whose means (exact integer means, rounded as the last stage rounds) the next
  // stage averages: one such stage where a pair of stages covers the plane, more where none
  // does.
  std::vector<PoolStage> stages;
  if (const std::optional<PoolStage> pair = PoolStageOf(e, pixels)) {
    if (pair->kh > 1 || pair->kw > 1) stages.push_back(*pair);
  } else if (std::optional<std::vector<PoolStage>> leading = LeadingStagesOf(e, pixels)) {
    stages = *leading;
    Extents left = e;
    for (const PoolStage& stage : stages) left = Extents{e.c, left.h / stage.kh, left.w / stage.kw};
    const std::optional<PoolStage> tail = PoolStageOf(left, pixels);
    if (tail && (tail->kh > 1 || tail->kw > 1)) stages.push_back(*tail);
  } else {
    Refuse("AvgPooling2d", node->output,
           "its " + std::to_string(e.h) + "x" + std::to_string(e.w) +
               " plane is pooled in stages of equal windows, each reading at most " +
               std::to_string(pixels) + " pixels and " + std::to_string(kLargestPoolSide) +
               " rows and columns per window, and its height or width has a prime factor "
               "past that limit");
  }
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const PoolStage k = stages[i];
    ir::Shape shape = node->input.shape;
    shape.shape[2] = e.h / k.kh;
    shape.shape[3] = e.w / k.kw;
    shape.size = ir::WrappingProduct(shape.shape);
    // The first stage keeps the name one stage always had; further ones number on.
    const std::string id =
        node->output.id + "_stage" + (i == 0 ? std::string() : std::to_string(i + 1));
    const StandIn stage{.input = last.input, .output = {node->input.type, shape, id}};
    const Extents window{e.c, k.kh, k.kw};
    const auto [weights, bias] = WindowOfOnes(target, "AvgPoolStage", window, stage.output.type);
    MakeConv(&stage, target, 0, 1.0F, 0,
             std::vector<float>(channels, static_cast<float>(1.0 / (k.kh * k.kw))), weights, bias,
             e.c, e.c, k.kh, k.kw);
    last.input = stage.output;
    e = Extents{e.c, e.h / k.kh, e.w / k.kw};
  }
  const auto [weights, bias] = WindowOfOnes(target, "AvgPool", e, node->output.type);
  // The last stage takes out the zero point and requantises in `scale`: a sum that fuses with
  // the chain reads its accumulators in their input scale, which must then be the pool's own.
  const double mean = 1.0 / static_cast<double>(e.h * e.w);
  MakeConv(&last, target, zero_point, scale, zero_point,
           std::vector<float>(channels, static_cast<float>(mean * scale)), weights, bias, e.c, e.c);
}

void BuildConvReplacement(const ir::Fc* node, const ir::InternalGraph& source,
                          ir::InternalGraph& target) {
  static const std::string kKind = "Fc";
  const std::vector<float> in_scales =
      ValuesOf<ir::FloatVecConstant>(source, node->input_scale, kKind, node->output);
  const std::int32_t in_zp =
      FirstOf<ir::Int32VecConstant>(source, node->input_zero_point, kKind, node->output);
  const std::vector<float> weight_scales =
      ValuesOf<ir::FloatVecConstant>(source, node->weight_scale, kKind, node->output);
  const std::vector<std::int32_t>& weight_zps =
      ValuesOf<ir::Int32VecConstant>(source, node->weight_zero_point, kKind, node->output);
  // The convolution's weights are symmetric: it subtracts no weight zero point.
  for (const std::int32_t zp : weight_zps) {
    if (zp != 0) {
      Refuse(kKind, node->output,
             "its weight zero point " + node->weight_zero_point.id + " holds " +
                 std::to_string(zp) + "; the integer roads take symmetric weights (zero point 0)");
    }
  }
  const float out_scale =
      FirstOf<ir::FloatVecConstant>(source, node->output_scale, kKind, node->output);
  const std::int32_t out_zp =
      FirstOf<ir::Int32VecConstant>(source, node->output_zero_point, kKind, node->output);

  const ir::Tensor copy_output{node->weight.type, PadToDims(node->weight.shape, 4),
                               "ConstantReplaced_" + node->weight.id};
  ir::Tensor weights;
  const ir::FloatVecConstant* float_weight = nullptr;
  for (const ir::InternalNodeVariant& op : source.operators) {
    if (op.is<ir::FloatVecConstant>() &&
        op.get<ir::FloatVecConstant>()->output.id == node->weight.id) {
      float_weight = op.get<ir::FloatVecConstant>();
      break;
    }
  }
  if (float_weight != nullptr) {
    target.operators.emplace_back(ir::FloatVecConstant{float_weight->values, copy_output});
    weights = MakeQuantize(target, copy_output, node->weight_scale, node->weight_zero_point, 0,
                           ir::DataType::Int8);
  } else {
    const ir::Int8VecConstant* int8_weight =
        FindNodeChecked<ir::Int8VecConstant>(source, node->weight.id);
    target.operators.emplace_back(ir::Int8VecConstant{int8_weight->values, copy_output});
    weights = copy_output;
  }
  const std::int32_t channels = weights.shape.shape.at(0);
  // An accumulator of integer inputs and weights stands for the input scale times the weight
  // scale of its output channel.
  std::vector<float> scales = ChannelScales(in_scales, channels, kKind, node->output);
  const std::vector<float> per_weight = ChannelScales(weight_scales, channels, kKind, node->output);
  for (std::size_t o = 0; o < scales.size(); ++o) scales[o] *= per_weight[o];
  // The convolution reads the features as the channels of a 1x1 plane and writes the outputs
  // as the channels of one: the rank-4 views of the Fc's input and output, whose elements lie
  // in the same order. The chain's last node produces the Fc's output id, in its view.
  const StandIn view{.input = FeaturesAsChannels(node->input, "input", node->output),
                     .output = FeaturesAsChannels(node->output, "output", node->output)};
  const std::int32_t features = view.input.shape.shape[1];
  if (node->weight.shape.shape.size() == 2 && weights.shape.shape[1] != features) {
    Refuse(kKind, node->output,
           "its weight " + node->weight.id + " takes " + std::to_string(weights.shape.shape[1]) +
               " input features and its input " + node->input.id + " holds " +
               std::to_string(features));
  }
  if (view.output.shape.shape[1] != channels) {
    Refuse(kKind, node->output,
           "its weight " + node->weight.id + " gives " + std::to_string(channels) +
               " outputs and its output holds " + std::to_string(view.output.shape.shape[1]));
  }
  MakeConv(&view, target, in_zp, out_scale, out_zp, scales, weights, node->bias, 1, channels);
  // Every other node reading or writing the operands reads the views too (RankFourViews).
  target.operators.back().get<ir::Cast>()->output = view.output;
}

void BuildConvReplacement(const ir::Requantize* node, const Relations& relations,
                          const ir::InternalGraph& source, ir::InternalGraph& target) {
  static const std::string kKind = "Requantize";
  const ir::InternalNodeVariant& producer = relations.ops.at(node->input.id);
  const bool replace =
      !ProducedBy(producer) &&
      (producer.is<ir::Upsampling>() ||
       AnyConsumerIs<ir::Concatenate>(relations, relations.consumers.at(node->output.id)) ||
       AnyConsumerIs<ir::Upsampling>(relations,
                                     relations.ConsumersOf(ir::InternalNodeVariant(*node))));
  if (!replace) {
    target.operators.emplace_back(*node);
    return;
  }
  const float in_scale =
      FirstOf<ir::FloatVecConstant>(source, node->input_scale, kKind, node->output);
  const std::int32_t in_zp =
      FirstOf<ir::Int32VecConstant>(source, node->input_zero_point, kKind, node->output);
  const float out_scale =
      FirstOf<ir::FloatVecConstant>(source, node->output_scale, kKind, node->output);
  const std::int32_t out_zp =
      FirstOf<ir::Int32VecConstant>(source, node->output_zero_point, kKind, node->output);
  const std::int32_t channels = node->output.shape.DimOf('C');
  const std::size_t count = static_cast<std::size_t>(channels > 0 ? channels : 0);
  const ir::Tensor weights = AddNumbered<ir::Int8VecConstant>(
      target, "ReqReplWeights", ir::DataType::Int8,
      ir::Shape({channels, 1, 1, 1}, ir::layout::OIHW), std::vector<std::int8_t>(count, 1));
  const ir::Tensor bias = AddNumbered<ir::Int32VecConstant>(
      target, "ReqReplBias", ir::DataType::Int32, ir::Shape({channels}, ir::layout::C),
      std::vector<std::int32_t>(count, 0));
  MakeConv(node, target, in_zp, out_scale, out_zp, std::vector<float>(count, in_scale), weights,
           bias, channels, channels);
}

namespace {

// Whether a part before the last of the channel concatenation `concat` is not a whole number
// of channel groups, nested channel concatenations flattened.
bool HasGap(const std::map<std::string, const ir::Concatenate*>& concats,
            const ir::Concatenate& concat, std::int32_t channels, bool last) {
  for (std::size_t i = 0; i < concat.inputs.size(); ++i) {
    const ir::Tensor& input = concat.inputs[i];
    const bool last_part = last && i + 1 == concat.inputs.size();
    const auto nested = concats.find(input.id);
    if (nested != concats.end()) {
      if (HasGap(concats, *nested->second, channels, last_part)) return true;
      continue;
    }
    if (!last_part && input.shape.shape.at(1) % channels != 0) return true;
  }
  return false;
}

bool IsChannelConcat(const ir::Concatenate& concat) {
  const ir::Shape& shape = concat.output.shape;
  return concat.axis == 1 && shape.shape.size() == 4 && shape.layout.letters.size() == 4 &&
         shape.layout.letters[1] == 'C';
}

// Whether every reader of `id` takes the concatenated parts at their padded places: an
// ungrouped convolution, whose padded weights put each part at its place, a channel
// concatenation, which keeps the parts of its own, or a Pad or an up-sampling whose readers do.
// A graph output, a pool, a sum, an activation or a grouped convolution reads the channels as
// if they lay back to back.
bool ReadersTakeParts(const Relations& relations,
                      const std::map<std::string, const ir::Concatenate*>& concats,
                      const std::string& id) {
  for (const std::string& reader : relations.consumers.at(id)) {
    if (reader == kGraphOutputsId) return false;
    const ir::InternalNodeVariant& node = relations.ops.at(reader);
    if (const auto* conv = node.get<ir::QuantizedConv2d>()) {
      if (conv->groups == 1 && conv->input.id == id) continue;
      return false;
    }
    if (const auto* trans = node.get<ir::QuantizedTransConv2d>()) {
      if (trans->groups == 1 && trans->input.id == id) continue;
      return false;
    }
    if (concats.contains(reader)) continue;
    if (const auto* pad = node.get<ir::Pad>()) {
      if (ReadersTakeParts(relations, concats, pad->output.id)) continue;
      return false;
    }
    if (const auto* up = node.get<ir::Upsampling>()) {
      if (ReadersTakeParts(relations, concats, up->output.id)) continue;
      return false;
    }
    return false;
  }
  return true;
}

// The quantisation domain of the pooled or concatenated value `id`, as the readers that fuse
// with its chain name it: the chain passes every value in any domain, but a sum that fuses with
// the chain, and a LeakyReLU that the activation merge takes with it when nothing else reads the
// value, read the chain's accumulators in the chain's input scale, which must then be the
// value's own (in scale 1 a LeakyReLU of a pool read its stored bytes as real values); a lone
// ReLU fuses too and bounds the block at its zero point. Unit scale and zero point 0 when no
// such reader reads it.
struct Domain {
  float scale = 1.0F;
  std::int32_t zero_point = 0;
};
Domain DomainOf(const ir::InternalGraph& source, const Relations& relations, const std::string& id,
                const std::string& kKind) {
  const std::vector<std::string>& readers = relations.consumers.at(id);
  const ir::Tensor& output = relations.ops.at(id).Visit(GetTensor{});
  for (const std::string& reader : readers) {
    if (reader == kGraphOutputsId) continue;
    const auto* add = relations.ops.at(reader).get<ir::QuantizedAdd>();
    if (add == nullptr) continue;
    const bool lhs = add->lhs.id == id;
    return {
        FirstOf<ir::FloatVecConstant>(source, lhs ? add->lhs_scale : add->rhs_scale, kKind, output),
        FirstOf<ir::Int32VecConstant>(source, lhs ? add->lhs_zero_point : add->rhs_zero_point,
                                      kKind, output)};
  }
  if (readers.size() == 1 && readers.front() != kGraphOutputsId) {
    if (const auto* leaky = relations.ops.at(readers.front()).get<ir::LeakyReLU>()) {
      return {FirstOf<ir::FloatVecConstant>(source, leaky->input_scale, kKind, output),
              FirstOf<ir::Int32VecConstant>(source, leaky->input_zero_point, kKind, output)};
    }
    // A ReLU in the value's own domain clips from its zero point, and the activation merge
    // takes it with the chain: the block clips at its output zero point, so the chain must write
    // that zero point (its scale cancels out of an identity).
    if (const auto* clip = relations.ops.at(readers.front()).get<ir::Clip>()) {
      return {1.0F, static_cast<std::int32_t>(clip->min)};
    }
  }
  return {};
}

ir::InternalGraph RepackGraph(const ir::InternalGraph& source, std::int32_t channels) {
  std::map<std::string, const ir::Concatenate*> concats;
  for (const ir::InternalNodeVariant& node : source.operators) {
    if (const auto* concat = node.get<ir::Concatenate>()) {
      if (IsChannelConcat(*concat)) concats[concat->output.id] = concat;
    }
  }
  if (concats.empty()) return source;
  const Relations relations(source);
  std::map<std::string, Domain> repacked;
  for (const auto& [id, concat] : concats) {
    if (HasGap(concats, *concat, channels, true) && !ReadersTakeParts(relations, concats, id)) {
      repacked.emplace(id, DomainOf(source, relations, id, "Concatenate"));
    }
  }
  if (repacked.empty()) return source;

  ir::InternalGraph target;
  target.quantization_params = source.quantization_params;
  target.name_counter = source.name_counter;
  for (const ir::InternalNodeVariant& node : source.operators) {
    const auto* concat = node.get<ir::Concatenate>();
    if (concat == nullptr || !repacked.contains(concat->output.id)) {
      target.operators.push_back(node);
      continue;
    }
    const StandIn chain{.input = {concat->output.type, concat->output.shape,
                                  "conv_replaced_" + concat->output.id + "_parts"},
                        .output = concat->output};
    ir::Concatenate parts = *concat;
    parts.output = chain.input;
    target.operators.emplace_back(parts);
    const std::int32_t c = concat->output.shape.shape[1];
    const std::size_t n = static_cast<std::size_t>(c);
    std::vector<std::int8_t> identity(n * n, 0);
    for (std::size_t i = 0; i < n; ++i) identity[i * (n + 1)] = 1;
    const ir::Tensor weights = AddNumbered<ir::Int8VecConstant>(
        target, "RepackWeights", ir::DataType::Int8, ir::Shape({c, c, 1, 1}, ir::layout::OIHW),
        std::move(identity));
    const ir::Tensor bias = AddNumbered<ir::Int32VecConstant>(
        target, "RepackBias", ir::DataType::Int32, ir::Shape({c}, ir::layout::C),
        std::vector<int32_t>(n, 0));
    const Domain domain = repacked.at(concat->output.id);
    MakeConv(&chain, target, domain.zero_point, domain.scale, domain.zero_point,
             std::vector<float>(n, domain.scale), weights, bias, 1, c);
  }
  return target;
}

}  // namespace

ir::InternalModule PassRepackConcatOutputs(const ir::InternalModule& module, const Arch& arch) {
  ir::InternalModule result = module;
  const std::int32_t channels = std::max(arch.channels, 1);
  for (auto& entry : result.functions) entry.second = RepackGraph(entry.second, channels);
  return result;
}

namespace {

// Hands a node's output tensor, where it has one, to `callback`.
struct OutputTensorVisitor {
  std::function<void(ir::Tensor&)> callback;
  template <typename T>
  void operator()(T& node) {
    if constexpr (requires { node.output; }) callback(node.output);
  }
  void operator()(nop::EmptyVariant) {}
};

// Gives every tensor of `graph` named in `views` its rank-4 view: the rank-2 operands of the
// replaced fully connected layers, wherever they are produced or read (graph inputs and
// outputs included), so that every node around the convolution sees the same shape.
void RankFourViews(ir::InternalGraph& graph, const std::map<std::string, ir::Shape>& views) {
  if (views.empty()) return;
  const auto view = [&views](ir::Tensor& tensor) {
    const auto it = views.find(tensor.id);
    if (it != views.end()) tensor.shape = it->second;
  };
  for (ir::InternalNodeVariant& node : graph.operators) {
    node.Visit(TensorInputDataVisitor{view});
    node.Visit(OutputTensorVisitor{view});
  }
}

}  // namespace

ir::InternalModule PassFcWeightsAsOihw(const ir::InternalModule& module) {
  ir::InternalModule result = module;
  for (auto& entry : result.functions) {
    std::map<std::string, ir::Shape> oihw;
    for (const ir::InternalNodeVariant& node : entry.second.operators) {
      const auto* conv = node.get<ir::QuantizedConv2d>();
      if (conv == nullptr) continue;
      const ir::Shape& shape = conv->weight.shape;
      if (shape.layout != ir::layout::x || shape.shape.size() != 4) continue;
      oihw.emplace(conv->weight.id, ir::Shape(shape.shape, ir::layout::OIHW));
    }
    RankFourViews(entry.second, oihw);
  }
  return result;
}

ir::InternalModule PassTransformToConv(const ir::InternalModule& module, const Arch& arch) {
  ir::InternalModule result;
  for (const auto& [name, source] : module.functions) {
    ir::InternalGraph& target = result.AddFunction(name);
    const Relations relations(source);
    std::map<std::string, ir::Shape> views;
    for (const ir::InternalNodeVariant& node : source.operators) {
      if (const auto* mean = node.get<ir::Mean>()) {
        BuildConvReplacement(mean, source, target);
      } else if (const auto* pool = node.get<ir::AvgPooling2d>()) {
        const Domain domain = DomainOf(source, relations, pool->output.id, "AvgPooling2d");
        BuildConvReplacement(pool, target, arch, domain.scale, domain.zero_point);
      } else if (const auto* fc = node.get<ir::Fc>()) {
        BuildConvReplacement(fc, source, target);
        for (const ir::Tensor* operand : {&fc->input, &fc->output}) {
          if (operand->shape.shape.size() != 2) continue;
          views.emplace(operand->id, FeaturesAsChannels(*operand, "", fc->output).shape);
        }
      } else if (const auto* requantize = node.get<ir::Requantize>()) {
        BuildConvReplacement(requantize, relations, source, target);
      } else {
        target.operators.push_back(node);
      }
    }
    RankFourViews(target, views);
  }
  return result;
}

}  // namespace nyra::compile
