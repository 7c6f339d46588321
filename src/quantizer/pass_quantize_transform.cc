// The quantize transform: the visitor's lookups, naming and building blocks (parameter constants,
// Requantize, cast chains), the constants and convolutions, the handlers of the other float
// operators, and the drivers.
#include "quantizer/pass_quantize_transform.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/user_error.h"
#include "ir/producer_order.h"
#include "ir/relations.h"
#include "ir/short_names.h"
#include "quantizer/get_func.h"
#include "quantizer/pass_derive_qparams.h"
#include "quantizer/pass_strip_observers.h"
#include "quantizer/quantizer_utils.h"

namespace nyra::quantizer {
namespace {

using Params = std::vector<QuantizationParameters>;

constexpr const char* kEmptyVariantText = "Called with empty variant";

bool SamePair(const QuantizationParameters& a, const QuantizationParameters& b) {
  // A NaN scale never compares equal, so it always takes a Requantize.
  return a.scale == b.scale && a.zero_point == b.zero_point;
}

bool DomainsDiffer(const Params& a, const Params& b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SamePair(a[i], b[i])) return true;
  }
  return false;
}

bool FirstPairsDiffer(const Params& a, const Params& b) {
  return a.empty() || b.empty() || !SamePair(a.front(), b.front());
}

// The upsampling methods that blend two neighbours rather than pick one.
bool BlendsNeighbours(const std::string& method) {
  return method == "bilinear" || method == "linear";
}

// The values the first pair of `info` holds in its 8-bit type: [lo, hi].
std::pair<double, double> HeldRange(const QuantizationParamNodeInfo& info) {
  const bool is_signed = info.dtype == ir::DataType::Int8;
  const double scale = info.q_params.front().scale;
  const double zero_point = info.q_params.front().zero_point;
  return {((is_signed ? -128.0 : 0.0) - zero_point) * scale,
          ((is_signed ? 127.0 : 255.0) - zero_point) * scale};
}

// Whether every value of the domain `inner` lies in `outer` or within half a step of its ends,
// where rounding takes it anyway.
bool DomainHolds(const QuantizationParamNodeInfo& outer, const QuantizationParamNodeInfo& inner) {
  const auto [outer_lo, outer_hi] = HeldRange(outer);
  const auto [inner_lo, inner_hi] = HeldRange(inner);
  const double half = 0.5 * outer.q_params.front().scale;
  return inner_lo >= outer_lo - half && inner_hi <= outer_hi + half;
}

// The convolutions whose int32 accumulator the activations and bias sums read.
bool IsConvolution(const ir::InternalNodeVariant& node) {
  return node.is<ir::Conv2d>() || node.is<ir::TransConv2d>();
}

// The operators that read a convolution's int32 accumulator themselves and so get no cast chain
// from their producer.
bool IsAccumulatorConsumer(const ir::InternalNodeVariant& node) {
  return node.is<ir::ReLU>() || node.is<ir::BiasAdd>() || node.is<ir::LeakyReLUFp>() ||
         node.is<ir::SiLUFp>() || node.is<ir::HSwishFp>() || node.is<ir::HardTanh>();
}

std::vector<ir::QuantizationParameter> ToIrParams(const Params& params) {
  std::vector<ir::QuantizationParameter> converted;
  converted.reserve(params.size());
  for (const auto& pair : params) converted.push_back({pair.scale, pair.zero_point});
  return converted;
}

// Refuses, before any index is built, the nodes the rewrite has no rule for: the relation index
// cannot take an empty node and ends the process on one.
struct RefuseUnhandled {
  template <CalibratedFloatNode Node>
  void operator()(const Node&) const {}
  template <typename Node>
  requires ObserverNode<Node> || UnsupportedByQuantizer<Node>
  void operator()(const Node&) const {
    QuantizeReplaceVisitor::RefuseNodeType(typeid(Node).name());
  }
  void operator()(nop::EmptyVariant) const { throw std::runtime_error(kEmptyVariantText); }
};

}  // namespace

// ---- Lookups and names ----

const QuantizationParamNodeInfo& QuantizeReplaceVisitor::GetNodeInfo(const ir::Tensor& t) const {
  const auto it = qparam_data->find(t.id);
  if (it == qparam_data->end()) {
    FailCheck("qparam_data.count(t.id)",
              "Could not find quantization information for node " + t.id);
  }
  return it->second;
}

std::string QuantizeReplaceVisitor::GetNextId() const {
  const std::int32_t k = graph_->name_counter;
  graph_->name_counter = k + 1;
  std::string id = "_";  // appended: GCC 12 warns falsely on "_" + std::string in release builds
  id += std::to_string(static_cast<std::uint32_t>(k));
  return id;
}

ir::Tensor QuantizeReplaceVisitor::QType(const ir::Tensor& t) {
  ir::Tensor quantized = t;
  quantized.type = GetNodeInfo(t).dtype;
  const auto it = dup_redirect_map_.find(t.id);
  if (it != dup_redirect_map_.end()) {
    if (it->second.empty()) {
      FailCheck("!dup_redirect_map_.at(t.id).empty()",
                "No duplicated node left to be consumed for id " + t.id);
    }
    quantized.id = it->second.front();
    it->second.pop();
  }
  return quantized;
}

ir::Tensor QuantizeReplaceVisitor::QTypeCasted(const ir::Tensor& t) {
  ir::Tensor quantized = QType(t);
  const auto it = casted_redirect_map_.find(t.id);
  if (it != casted_redirect_map_.end()) {
    if (it->second.empty()) {
      FailCheck("!casted_redirect_map_.at(t.id).empty()",
                "No casted node left to be consumed for id " + t.id);
    }
    quantized.id = it->second.front();
    it->second.pop();
  }
  return quantized;
}

const ir::InternalNodeVariant& QuantizeReplaceVisitor::ProducerOf(const ir::Tensor& t) const {
  return relations_->ops.at(t.id);
}

std::vector<QuantizationParameters> QuantizeReplaceVisitor::AccumulatorDomain(
    const ir::InternalNodeVariant& conv) const {
  if (const auto* c = conv.get<ir::Conv2d>()) {
    return DomainMul(GetNodeInfo(c->input).q_params, GetNodeInfo(c->weight).q_params);
  }
  const auto& t = *conv.get<ir::TransConv2d>();
  return DomainMul(GetNodeInfo(t.input).q_params, GetNodeInfo(t.weight).q_params);
}

std::vector<QuantizationParameters> QuantizeReplaceVisitor::AccumulatorDomainBehind(
    const ir::Tensor& input) const {
  const ir::InternalNodeVariant& producer = ProducerOf(input);
  if (IsConvolution(producer)) return AccumulatorDomain(producer);
  // Relations::CheckAndGet ends the process; a host's graph must fail as an error instead.
  const ir::Tensor& data = producer.get<ir::BiasAdd>()->data;
  const auto it = relations_->ops.find(data.id);
  if (it == relations_->ops.end()) FailCheck("ops.count(t.id)", "");
  if (!IsConvolution(it->second)) FailCheck("ops.at(t.id).is<NT>()", "");
  return AccumulatorDomain(it->second);
}

void QuantizeReplaceVisitor::EnterGraphParams(const std::string& id, const Params& params) {
  graph_->quantization_params.try_emplace(id, ToIrParams(params));
}

// ---- Building blocks ----

void QuantizeReplaceVisitor::BindQParams(const Params& params, ir::Tensor& scale,
                                         ir::Tensor& zero_point) {
  std::vector<float> scales;
  std::vector<std::int32_t> zero_points;
  for (const auto& pair : params) {
    scales.push_back(pair.scale);
    zero_points.push_back(pair.zero_point);
  }
  const ir::Shape shape({static_cast<std::int32_t>(scales.size())}, ir::layout::C);
  scale = graph_->Add<ir::FloatVecConstant>("FloatVecConstant", ir::DataType::Float32, shape,
                                            std::move(scales));
  zero_point = graph_->AddInt32Vec(std::move(zero_points), ir::layout::C);
}

ir::Tensor QuantizeReplaceVisitor::Requantize(const ir::Tensor& t, const Params& from,
                                              const Params& to,
                                              std::optional<ir::DataType> output_type) {
  ir::Requantize node;
  node.input = t;
  BindQParams(from, node.input_scale, node.input_zero_point);
  BindQParams(to, node.output_scale, node.output_zero_point);
  node.output = t;
  node.output.id = t.id + GetNextId() + "_req";
  if (output_type) node.output.type = *output_type;
  graph_->operators.emplace_back(node);
  return node.output;
}

void QuantizeReplaceVisitor::DummyBiasAdd(const ir::Tensor& input, const ir::Tensor& output,
                                          ir::DataType type) {
  ir::BiasAdd node;
  node.data = input;
  node.data.type = type;
  const std::int32_t channels = input.shape.at(1);
  if (channels < 0) {
    FailCheckValues("channels >= 0", channels, 0, "Negative channel extent of " + input.id);
  }
  node.bias = graph_->AddInt32Vec(std::vector<std::int32_t>(static_cast<std::size_t>(channels), 0),
                                  ir::layout::C);
  node.output = output;
  node.output.type = type;
  graph_->operators.emplace_back(node);
}

void QuantizeReplaceVisitor::ConvQtzCast(ir::Tensor& acc, ir::Tensor& target, const Params& acc_qp,
                                         const Params& target_qp, ir::DataType acc_type,
                                         ir::DataType target_type, bool add_bias,
                                         std::optional<std::int32_t> clip_max,
                                         std::optional<std::int32_t> clip_min) {
  acc.type = acc_type;
  target.type = target_type;
  ir::Tensor cur = acc;
  if (add_bias) {
    cur.id = acc.id + GetNextId() + "_bias";
    DummyBiasAdd(acc, cur, acc_type);
  }
  if (DomainsDiffer(acc_qp, target_qp)) cur = Requantize(cur, acc_qp, target_qp);

  // The bounds are levels of the target's domain. The lower one defaults to the type's minimum,
  // so an Int8 target (a symmetric domain) keeps its negative values; a ReLU or HardTanh passes
  // its own bound.
  float lower = 0.0f;
  float upper = 0.0f;
  switch (target_type) {
    case ir::DataType::UInt8:
      lower = 0.0f;
      upper = 255.0f;
      break;
    case ir::DataType::Int8:
      lower = -128.0f;
      upper = 127.0f;
      break;
    case ir::DataType::Int32:
    case ir::DataType::Float32:
    case ir::DataType::BrainFloat16:
      if (!clip_max) throw std::runtime_error("Unsupported type for clip casting");
      break;
  }
  if (clip_min) lower = static_cast<float>(*clip_min);
  if (clip_max) upper = static_cast<float>(*clip_max);

  ir::Clip clip;
  clip.min = lower;
  clip.max = upper;
  clip.input = cur;
  clip.output = ir::Tensor{acc_type, target.shape, target.id};
  if (acc_type == target_type) {
    graph_->operators.emplace_back(clip);
    return;
  }
  clip.output.id = target.id + "_clipped";
  graph_->operators.emplace_back(clip);
  graph_->operators.emplace_back(
      ir::Cast{.input = clip.output, .output = ir::Tensor{target_type, target.shape, target.id}});
}

// ---- Constants and convolutions ----

template <typename QuantizedConstant, typename T>
void QuantizeReplaceVisitor::Quantize(const ir::FloatVecConstant& node) {
  QuantizedConstant constant;
  constant.output = QType(node.output);
  constant.values = QuantizeData<T>(node.values, constant.output.shape, GetNodeInfo(node.output));
  graph_->operators.emplace_back(std::move(constant));
}

template void QuantizeReplaceVisitor::Quantize<ir::Int8VecConstant, signed char>(
    const ir::FloatVecConstant& node);

template <typename FloatConv, typename QuantizedConv>
void QuantizeReplaceVisitor::ReplaceConv(const FloatConv& node) {
  const QuantizationParamNodeInfo& conv_in_qinfo = GetNodeInfo(node.input);
  if (conv_in_qinfo.q_params.size() != 1) {
    FailCheckValues("conv_in_qinfo.q_params.size() == 1", conv_in_qinfo.q_params.size(), 1,
                    "Only per tensor quantization allowed for QConv");
  }
  ir::Tensor in = QTypeCasted(node.input);
  const ir::Padding& p = node.padding;
  // A transposed convolution's padding crops its output rather than widening its input: it
  // stays on the node.
  constexpr bool kTransposed = std::is_same_v<FloatConv, ir::TransConv2d>;
  if (!kTransposed && (p.t != 0 || p.b != 0 || p.l != 0 || p.r != 0)) {
    const ir::Shape& s = in.shape;
    if (s.rank != 4) FailCheckValues("s.rank == 4", s.rank, 4, "");
    ir::Pad pad;
    pad.input = in;
    pad.padding = p;
    // Padding with the zero point pads with quantized zero.
    pad.pad_value = static_cast<double>(conv_in_qinfo.q_params.front().zero_point);
    pad.output = ir::Tensor{
        in.type,
        ir::Shape({s.shape[0], s.shape[1], s.shape[2] + p.t + p.b, s.shape[3] + p.l + p.r},
                  ir::layout::NCHW),
        node.output.id + "_padded"};
    graph_->operators.emplace_back(pad);
    in = pad.output;
  }

  QuantizedConv conv;
  if constexpr (kTransposed) conv.padding = p;
  conv.dilations = node.dilations;
  conv.strides = node.strides;
  conv.groups = node.groups;
  conv.output_channels = node.output_channels;
  conv.input = in;
  conv.weight = QType(node.weight);
  conv.output = node.output;
  conv.output.type = ir::DataType::Int32;
  BindQParams(conv_in_qinfo.q_params, conv.input_scale, conv.input_zero_point);
  const QuantizationParamNodeInfo& weight_info = GetNodeInfo(node.weight);
  BindQParams(weight_info.q_params, conv.weight_scale, conv.weight_zero_point);

  const QuantizationParamNodeInfo& output_info = GetNodeInfo(node.output);
  const Params acc_qp = DomainMul(conv_in_qinfo.q_params, weight_info.q_params);
  for (const std::string& consumer : relations_->consumers.at(node.output.id)) {
    if (IsAccumulatorConsumer(relations_->ops.at(consumer))) continue;
    ir::Tensor co = conv.output;
    co.id = node.output.id + GetNextId() + "_convCast";
    ir::Tensor acc = conv.output;
    ConvQtzCast(acc, co, acc_qp, output_info.q_params, ir::DataType::Int32, output_info.dtype,
                true);
    casted_redirect_map_[node.output.id].push(co.id);
  }
  graph_->operators.emplace_back(conv);
}

template void QuantizeReplaceVisitor::ReplaceConv<ir::Conv2d, ir::QuantizedConv2d>(
    const ir::Conv2d& node);
template void QuantizeReplaceVisitor::ReplaceConv<ir::TransConv2d, ir::QuantizedTransConv2d>(
    const ir::TransConv2d& node);

ir::Tensor QuantizeReplaceVisitor::ConvStructureForSiLUAndHSwish(const ir::Tensor& t) {
  ir::Tensor cur = QType(t);
  cur.type = ir::DataType::Int32;
  const ir::InternalNodeVariant& producer = ProducerOf(t);
  if (!IsConvolution(producer) && !producer.is<ir::BiasAdd>()) {
    FailCheck("false", "Quantization transformation for SiLU failed: Unsupported input operator: " +
                           ir::OperatorIdToStr(producer.index()));
  }
  const Params acc_qp = AccumulatorDomainBehind(t);
  if (IsConvolution(producer)) {
    cur.id += "_bias";
    // A second SiLU or HSwish of the same convolution reads the first one's zero bias sum.
    if (zero_biased_inputs_.insert(t.id).second) DummyBiasAdd(t, cur, ir::DataType::Int32);
  }
  return Requantize(cur, acc_qp, GetNodeInfo(t).q_params);
}

// ---- Handlers ----

void QuantizeReplaceVisitor::operator()(const ir::Var& node) {
  const ir::Tensor t = QType(node.output);
  EnterGraphParams(t.id, GetNodeInfo(node.output).q_params);
  graph_->operators.emplace_back(ir::Var{t});
}

void QuantizeReplaceVisitor::operator()(const ir::FloatVecConstant& node) {
  const QuantizationParamNodeInfo& info = GetNodeInfo(node.output);
  switch (info.dtype) {
    case ir::DataType::UInt8:
    case ir::DataType::Int8:
      Quantize<ir::Int8VecConstant, signed char>(node);
      return;
    case ir::DataType::Int32: {
      // A bias: its domain is the accumulator it is added to.
      ir::Int32VecConstant constant;
      constant.values = QuantizeData<int>(node.values, node.output.shape, info);
      constant.output = QType(node.output);
      graph_->operators.emplace_back(std::move(constant));
      return;
    }
    case ir::DataType::Float32:
    case ir::DataType::BrainFloat16:
      break;
  }
  std::ostringstream text;
  text << "Cannot quantize constant to type " << info.dtype;
  throw std::runtime_error(text.str());
}

void QuantizeReplaceVisitor::operator()(const ir::Conv2d& node) {
  ReplaceConv<ir::Conv2d, ir::QuantizedConv2d>(node);
}

void QuantizeReplaceVisitor::operator()(const ir::TransConv2d& node) {
  ReplaceConv<ir::TransConv2d, ir::QuantizedTransConv2d>(node);
}

void QuantizeReplaceVisitor::operator()(const ir::BiasAdd& node) {
  const Params& bias_params = GetNodeInfo(node.bias).q_params;
  const QuantizationParamNodeInfo& output_info = GetNodeInfo(node.output);
  // Every consumer gets its own int32 copy of the sum.
  for (const std::string& consumer : relations_->consumers.at(node.output.id)) {
    ir::BiasAdd dup;
    dup.data = QType(node.data);
    dup.bias = QType(node.bias);
    dup.output =
        ir::Tensor{ir::DataType::Int32, node.output.shape, node.output.id + GetNextId() + "_dup"};
    if (!IsAccumulatorConsumer(relations_->ops.at(consumer))) {
      ir::DataType target_type = output_info.dtype;
      Params target_qp = output_info.q_params;
      if (target_type == ir::DataType::Int32) {
        const QuantizationParamNodeInfo& consumer_info = qparam_data->at(consumer);
        target_type = consumer_info.dtype;
        target_qp = consumer_info.q_params;
      }
      ir::Tensor co = dup.output;
      co.id = dup.output.id + "_biasCast";
      ir::Tensor acc = dup.output;
      ConvQtzCast(acc, co, bias_params, target_qp, ir::DataType::Int32, target_type, false);
      casted_redirect_map_[node.output.id].push(co.id);
    }
    graph_->operators.emplace_back(dup);
    dup_redirect_map_[node.output.id].push(dup.output.id);
  }
}

void QuantizeReplaceVisitor::operator()(const ir::ReLU& node) {
  ir::Tensor in = QType(node.input);
  ir::Tensor o = node.output;
  const QuantizationParamNodeInfo& qinfo_out = GetNodeInfo(node.output);
  if (qinfo_out.q_params.size() != 1) {
    FailCheckValues("qinfo_out.q_params.size() == 1", qinfo_out.q_params.size(), 1,
                    "Only per tensor quantization supported for ReLU transformation");
  }
  const std::int32_t zp = qinfo_out.q_params.front().zero_point;
  const ir::InternalNodeVariant& producer = ProducerOf(node.input);
  if (IsConvolution(producer) || producer.is<ir::BiasAdd>()) {
    const Params acc_qp = AccumulatorDomainBehind(node.input);
    if (zp != 0) o.id = node.output.id + "_cast";
    // The chain's Clip from level 0 is the ReLU when the zero point is 0.
    ConvQtzCast(in, o, acc_qp, qinfo_out.q_params, ir::DataType::Int32, qinfo_out.dtype,
                IsConvolution(producer), std::nullopt, 0);
    if (zp == 0) return;
    in = o;
  }
  if (!IsConvolution(producer) && !producer.is<ir::BiasAdd>()) {
    const QuantizationParamNodeInfo& in_info = GetNodeInfo(node.input);
    if (in_info.dtype != qinfo_out.dtype || DomainsDiffer(in_info.q_params, qinfo_out.q_params)) {
      // Bytes of another domain than the output's (a pool's is its convolution's): a Clip would
      // read them in the output's domain. A leaky ReLU of slope 0 moves them into it.
      ir::LeakyReLU relu;
      relu.input = in;
      BindQParams(in_info.q_params, relu.input_scale, relu.input_zero_point);
      relu.output = QType(node.output);
      BindQParams(qinfo_out.q_params, relu.output_scale, relu.output_zero_point);
      relu.negative_slope = 0.0;
      graph_->operators.emplace_back(relu);
      return;
    }
  }
  float max = 0.0f;
  switch (qinfo_out.dtype) {
    case ir::DataType::UInt8:
      max = 255.0f;
      break;
    case ir::DataType::Int8:
      max = 127.0f;
      break;
    case ir::DataType::Int32:
    case ir::DataType::Float32:
    case ir::DataType::BrainFloat16:
      throw std::runtime_error("Unsupported type for ReLU operation");
  }
  ir::Clip clip;
  clip.min = static_cast<float>(zp);
  clip.max = max;
  clip.input = in;
  clip.input.type = qinfo_out.dtype;
  clip.output = QType(node.output);
  graph_->operators.emplace_back(clip);
}

void QuantizeReplaceVisitor::operator()(const ir::HardTanh& node) {
  const ir::InternalNodeVariant& producer = ProducerOf(node.input);
  const bool has_conv_or_bias_input = IsConvolution(producer) || producer.is<ir::BiasAdd>();
  if (!has_conv_or_bias_input) {
    FailCheck("has_conv_or_bias_input", "Input to HardTanh is not Conv or BiasAdd");
  }
  const QuantizationParamNodeInfo& output_info = GetNodeInfo(node.output);
  const std::int32_t upper = QuantizeData<int>({node.max_val}, ir::s_one, output_info).front();
  // A lower bound of 0 is the level of 0 in the output's domain: its zero point. That is level 0
  // of a domain calibrated on this output, and more in a domain it shares with others (a
  // concatenation's, whose other parts go below 0). Another min_val plays no part: the output's
  // calibrated domain ends at the smallest value produced.
  std::int32_t lower = 0;
  if (node.min_val == 0.0f) {
    const std::int32_t floor = output_info.dtype == ir::DataType::Int8 ? -128 : 0;
    lower = std::max(QuantizeData<int>({0.0f}, ir::s_one, output_info).front(), floor);
  }
  ir::Tensor acc = QType(node.input);
  ir::Tensor target = node.output;
  // The accumulator's own domain: a convolution result that is also observed (a graph output)
  // has the observed one under its id.
  ConvQtzCast(acc, target, AccumulatorDomainBehind(node.input), output_info.q_params,
              ir::DataType::Int32, output_info.dtype, IsConvolution(producer), upper, lower);
}

void QuantizeReplaceVisitor::operator()(const ir::LeakyReLUFp& node) {
  const ir::InternalNodeVariant& producer = ProducerOf(node.input);
  const QuantizationParamNodeInfo& output_info = GetNodeInfo(node.output);
  if (!IsConvolution(producer) && !producer.is<ir::BiasAdd>()) {
    // The input is stored bytes, not an accumulator: the LeakyReLU reads them in their own
    // domain and writes the output's.
    ir::LeakyReLU leaky;
    leaky.input = QTypeCasted(node.input);
    BindQParams(GetNodeInfo(node.input).q_params, leaky.input_scale, leaky.input_zero_point);
    leaky.output = QType(node.output);
    BindQParams(output_info.q_params, leaky.output_scale, leaky.output_zero_point);
    leaky.negative_slope = node.slope;
    graph_->operators.emplace_back(leaky);
    return;
  }
  ir::Tensor o = node.output;
  o.id = node.output.id + "_cast";
  ir::Tensor acc = QType(node.input);
  ConvQtzCast(acc, o, AccumulatorDomainBehind(node.input), output_info.q_params,
              ir::DataType::Int32, output_info.dtype, IsConvolution(producer));
  // Input and output share the output's domain: the LeakyReLU only applies the slope.
  ir::LeakyReLU leaky;
  leaky.input = o;
  BindQParams(output_info.q_params, leaky.input_scale, leaky.input_zero_point);
  leaky.output = QType(node.output);
  BindQParams(output_info.q_params, leaky.output_scale, leaky.output_zero_point);
  leaky.negative_slope = node.slope;
  graph_->operators.emplace_back(leaky);
}

void QuantizeReplaceVisitor::operator()(const ir::SiLUFp& node) {
  ir::SiLU silu;
  silu.input = ConvStructureForSiLUAndHSwish(node.input);
  const Params& input_qp = GetNodeInfo(node.input).q_params;
  BindQParams(input_qp, silu.input_scale, silu.input_zero_point);
  BindQParams(input_qp, silu.sigmoid_scale, silu.sigmoid_zero_point);
  silu.output = QType(node.output);
  BindQParams(GetNodeInfo(node.output).q_params, silu.output_scale, silu.output_zero_point);
  graph_->operators.emplace_back(silu);
}

void QuantizeReplaceVisitor::operator()(const ir::HSwishFp& node) {
  ir::HSwish hswish;
  hswish.input = ConvStructureForSiLUAndHSwish(node.input);
  BindQParams(GetNodeInfo(node.input).q_params, hswish.input_scale, hswish.input_zero_point);
  hswish.output = QType(node.output);
  BindQParams(GetNodeInfo(node.output).q_params, hswish.output_scale, hswish.output_zero_point);
  graph_->operators.emplace_back(hswish);
}

void QuantizeReplaceVisitor::operator()(const ir::AddOp& node) {
  ir::QuantizedAdd add;
  add.lhs = QTypeCasted(node.lhs);
  BindQParams(GetNodeInfo(node.lhs).q_params, add.lhs_scale, add.lhs_zero_point);
  add.rhs = QTypeCasted(node.rhs);
  BindQParams(GetNodeInfo(node.rhs).q_params, add.rhs_scale, add.rhs_zero_point);
  add.output = QType(node.output);
  BindQParams(GetNodeInfo(node.output).q_params, add.output_scale, add.output_zero_point);
  graph_->operators.emplace_back(add);
}

void QuantizeReplaceVisitor::operator()(const ir::Concatenate& node) {
  ir::Concatenate concat = node;
  const QuantizationParamNodeInfo& result = GetNodeInfo(node.output);
  for (ir::Tensor& input : concat.inputs) {
    const QuantizationParamNodeInfo& own = GetNodeInfo(input);
    ir::Tensor quantized = QTypeCasted(input);
    // An input that another reader observed (and a pooling of one) keeps its own domain and
    // enters the result's through a Requantize. Unobserved inputs took the result's domain, and
    // an accumulator's cast chain already ends in it. An observed input whose domain equals the
    // result's in another type (an unsigned one of zero point 0 and the signed, symmetric one
    // of a transposed convolution's input) still needs the Requantize to change its type.
    const bool retyped = own.dtype != result.dtype;
    if (own.dtype != ir::DataType::Int32 &&
        (DomainsDiffer(own.q_params, result.q_params) || retyped)) {
      quantized = Requantize(quantized, own.q_params, result.q_params, result.dtype);
    }
    quantized.type = result.dtype;
    input = quantized;
  }
  concat.output = QType(node.output);
  graph_->operators.emplace_back(std::move(concat));
}

void QuantizeReplaceVisitor::operator()(const ir::AvgPooling2d& node) {
  ir::AvgPooling2d pool = node;
  pool.input = QTypeCasted(node.input);
  pool.output = QType(node.output);
  graph_->operators.emplace_back(pool);
}

void QuantizeReplaceVisitor::operator()(const ir::MaxPool2d& node) {
  ir::MaxPool2d pool = node;
  pool.input = QTypeCasted(node.input);
  pool.output = QType(node.output);
  graph_->operators.emplace_back(pool);
}

void QuantizeReplaceVisitor::operator()(const ir::UpsamplingFp& node) {
  ir::Tensor in = QTypeCasted(node.input);
  const QuantizationParamNodeInfo& input_info = GetNodeInfo(node.input);
  const QuantizationParamNodeInfo& output_info = GetNodeInfo(node.output);
  const Params& input_qp = input_info.q_params;
  const Params& output_qp = output_info.q_params;
  ir::Upsampling up;
  up.method = node.method;
  up.coord_mode = node.coord_mode;
  up.output = QType(node.output);
  // A blend of two neighbours requantised first blends what the output's domain saturated: a
  // neighbour past its end moves every value blended from it, also those well inside. Such an
  // upsampling blends in its input's domain and type, and its result enters the output's.
  if (!input_qp.empty() && !output_qp.empty() && FirstPairsDiffer(input_qp, output_qp) &&
      BlendsNeighbours(node.method) && !DomainHolds(output_info, input_info)) {
    up.input = in;
    BindQParams(input_qp, up.input_scale, up.input_zero_point);
    const ir::Tensor result = up.output;
    up.output.type = in.type;
    up.output.id = result.id + GetNextId() + "_blended";
    const ir::Tensor blended = up.output;
    graph_->operators.emplace_back(std::move(up));
    ir::Requantize requantize;
    requantize.input = blended;
    BindQParams(input_qp, requantize.input_scale, requantize.input_zero_point);
    BindQParams(output_qp, requantize.output_scale, requantize.output_zero_point);
    requantize.output = result;
    graph_->operators.emplace_back(std::move(requantize));
    return;
  }
  // The Requantize also takes the value into the output's type: an unsigned input read by a
  // transposed convolution moves into a signed domain whose negative half an unsigned tensor
  // cannot hold.
  if (FirstPairsDiffer(input_qp, output_qp)) {
    in = Requantize(in, input_qp, output_qp, output_info.dtype);
  }
  up.input = in;
  // The input is in the output's domain now.
  BindQParams(output_qp, up.input_scale, up.input_zero_point);
  graph_->operators.emplace_back(std::move(up));
}

void QuantizeReplaceVisitor::operator()(const ir::OutputNode& node) {
  ir::OutputNode outputs = node;
  for (ir::Tensor& output : outputs.outputs) {
    const Params& params = GetNodeInfo(output).q_params;
    output = QTypeCasted(output);
    EnterGraphParams(output.id, params);
  }
  graph_->operators.emplace_back(std::move(outputs));
}

void QuantizeReplaceVisitor::operator()(nop::EmptyVariant) const {
  throw std::runtime_error(kEmptyVariantText);
}

void QuantizeReplaceVisitor::RefuseNodeType(const char* type_name) {
  throw std::runtime_error(std::string("Quantization transformation of node ") + type_name +
                           " not supported.");
}

// ---- Drivers ----

ir::InternalModule PassReplaceQuantized(const ir::InternalModule& mod,
                                        const QuantizationInfoMap& q_params) {
  const auto [name, graph] = GetFunc(mod);
  for (const auto& node : graph.operators) node.Visit(RefuseUnhandled{});
  const compile::Relations relations(graph);

  ir::InternalModule result;
  ir::InternalGraph& quantized = result.AddFunction(name);
  quantized.name_counter = graph.name_counter;
  QuantizeReplaceVisitor visitor(&quantized, &relations, &q_params);
  // Producers come first in the input graph, so a producer's redirect queues are filled before
  // its consumers drain them. Ids left in a queue at the end are dropped.
  for (const std::string& id : relations.op_ids) relations.ops.at(id).Visit(visitor);
  // Cast chains and constants were appended before the nodes that feed them.
  quantized = SortProducersFirst(quantized);
  return result;
}

std::pair<ir::InternalModule, QuantizationInfoMap> PassQuantizeTransform(
    const ir::InternalModule& mod, const QuantizationInfoMap& q_params) {
  const ir::InternalModule stripped = PassStripObservers(mod);
  QuantizationInfoMap derived = PassDeriveQParams(stripped, q_params);
  ir::InternalModule quantized = PassReplaceQuantized(stripped, derived);
  return {std::move(quantized), std::move(derived)};
}

}  // namespace nyra::quantizer
