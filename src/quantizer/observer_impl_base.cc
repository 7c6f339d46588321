// What every observer shares: its view of the observed tensor, the formula from a range to scale
// and zero point, and its dump record.
#include "quantizer/observer_impl_base.h"

#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <stdexcept>

#include <glog/logging.h>

#include "quantizer/quantization_ranges.h"
#include "user_error.h"
#include "virtual/relations.h"

namespace nyra::quantizer {
namespace {

void CheckScheme(ir::QuantizationScheme scheme) {
  switch (scheme) {
    case ir::QuantizationScheme::Symmetric:
    case ir::QuantizationScheme::Asymmetric:
      return;
  }
  throw std::runtime_error("Unknown Quantization scheme");
}

// qmin - rounded, clamped to [qmin, qmax]. The rounded value of a degenerate range (NaN, or far
// outside the int range) has no int form; NaN gives qmin.
std::int32_t ZeroPoint(std::int64_t qmin, std::int64_t qmax, float rounded) {
  constexpr float kIntLimit = 2147483648.0f;  // 2^31
  std::int64_t zero_point = qmin;
  if (rounded >= -kIntLimit && rounded < kIntLimit) {
    zero_point = qmin - static_cast<int>(rounded);
  } else if (rounded < 0.0f) {
    zero_point = qmax;
  }
  return static_cast<std::int32_t>(std::clamp(zero_point, qmin, qmax));
}

}  // namespace

ObserverImplBase::ObserverImplBase(const ir::QuantizerObserver& node, const compile::Relations& rel,
                                   execute::interpreter::BufferMap& buffers, bool reduced_range)
    : node_(node), observed_id_(node.input.id), reduced_range_(reduced_range) {
  const ir::InternalNodeVariant& producer = rel.ops.at(node.input.id);
  is_constant_ = producer.is<ir::FloatVecConstant>() || producer.is<ir::Int32VecConstant>() ||
                 producer.is<ir::Int8VecConstant>();
  if (node.mode == ir::QuantizationMode::PER_CHANNEL) {
    if (node.target == ir::QuantizerObserverTarget::Weight) {
      axis_ = 0;
    } else if (node.target == ir::QuantizerObserverTarget::Activation) {
      axis_ = 1;
    } else {
      throw std::runtime_error("Unknown QuantizerObserverTarget");
    }
    channels_ = static_cast<std::uint64_t>(node.output.shape.at(axis_));
  }
  size_ = static_cast<std::uint64_t>(node.output.shape.size);
  data_ = execute::interpreter::GetChecked<float>(node.input, buffers);
  if (node.output.type != ir::DataType::Float32) {
    FailCheck("node.output.type == ir::DataType::Float32", "Only float32 observers are allowed");
  }
  if (node.input.type != ir::DataType::Float32) {
    FailCheck("node.input.type == ir::DataType::Float32", "Only float32 observers are allowed");
  }
  // What CalculateQParams needs of the node, refused here rather than after calibration.
  CalculateQtzRanges(node.dtype, reduced_range);
  CheckScheme(node.scheme);
  // Evaluate reads the observed buffer, which holds the producer's output, for the counts of
  // the node's input and output.
  const std::int32_t observed_size = producer.Visit(compile::GetTensor{}).shape.size;
  if (node.input.shape.size != observed_size || node.output.shape.size != observed_size) {
    throw std::runtime_error("Observer " + node.output.id + " and the tensor " + node.input.id +
                             " it observes differ in element count");
  }
}

void ObserverImplBase::Reset() { count_ = 0; }

QuantizationParamNodeInfo ObserverImplBase::CalculateQParamsImpl(
    const std::vector<float>& min_v, const std::vector<float>& max_v) const {
  CHECK(min_v.size() == channels_);
  CHECK(max_v.size() == channels_);
  const auto [qmin, qmax] = CalculateQtzRanges(node_.dtype, reduced_range_);
  QuantizationParamNodeInfo info;
  info.axis = static_cast<std::int32_t>(axis_);
  info.tensor_id = observed_id_;
  info.dtype = node_.dtype;
  if (!CheckMinMaxValid(min_v, max_v)) {
    info.q_params.assign(channels_, QuantizationParameters{1.0f, 0});
    return info;
  }
  info.q_params.reserve(channels_);
  for (std::uint64_t c = 0; c < channels_; ++c) {
    float mn = min_v[c];
    if (mn > 0) mn = 0;
    float mx = max_v[c];
    if (mx < 0) mx = 0;
    switch (node_.scheme) {
      case ir::QuantizationScheme::Symmetric: {
        const float a = mx > -mn ? mx : -mn;
        float scale = a / (0.5f * static_cast<float>(qmax - qmin));
        if (scale < FLT_EPSILON) scale = FLT_EPSILON;
        const std::int32_t zero_point = node_.dtype == ir::DataType::UInt8 ? 128 : 0;
        info.q_params.push_back({scale, zero_point});
        continue;
      }
      case ir::QuantizationScheme::Asymmetric: {
        float scale = (mx - mn) / static_cast<float>(qmax - qmin);
        if (scale < FLT_EPSILON) scale = FLT_EPSILON;
        std::fesetround(FE_TONEAREST);
        info.q_params.push_back({scale, ZeroPoint(qmin, qmax, std::nearbyint(mn / scale))});
        continue;
      }
    }
    throw std::runtime_error("Unknown Quantization scheme");
  }
  return info;
}

void ObserverImplBase::DebugDump(std::ostream& os) const {
  os << "{\n";
  os << "\"observed_id\" : \"" << observed_id_ << "\",\n";
  os << "\"channels\" : " << channels_ << ",\n";
  DumpRawParameters(os);
  os << "},\n";
}

}  // namespace nyra::quantizer
