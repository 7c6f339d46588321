// What every observer shares: its view of the observed tensor, the formula from a range to scale
// and zero point, and its dump record; the float32 interpreter's access to its bound observers.
#include "quantizer/observer_impl_base.h"

#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "base/user_error.h"
#include "config/compile_checks.h"
#include "interpreter/interpreter.h"
#include "ir/relations.h"
#include "quantizer/quantization_ranges.h"
#include "virtual/pass_merge_act_regular.h"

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

const ir::QuantizerObserver* AsObserver(const ir::InternalNodeVariant& node) {
  if (const auto* o = node.get<ir::MinMaxObserver>()) return o;
  if (const auto* o = node.get<ir::MovingAvgObserver>()) return o;
  return node.get<ir::HistogramObserver>();
}

// Whether the domain measured for `id` is also that of a hard swish or SiLU result: the tensor
// is one, or a concatenation (whose unobserved inputs take its domain) or a pooling (which keeps
// its input's domain) of one, or a ReLU of such a concatenation, seen through observers.
bool HoldsHardSwishOutput(const compile::Relations& rel, const std::string& id) {
  const auto found = rel.ops.find(id);
  if (found == rel.ops.end()) return false;
  const ir::InternalNodeVariant& producer = found->second;
  if (producer.is<ir::HSwishFp>() || producer.is<ir::SiLUFp>()) return true;
  if (const auto* cat = producer.get<ir::Concatenate>()) {
    return std::any_of(cat->inputs.begin(), cat->inputs.end(),
                       [&](const ir::Tensor& t) { return HoldsHardSwishOutput(rel, t.id); });
  }
  if (const auto* pool = producer.get<ir::MaxPool2d>())
    return HoldsHardSwishOutput(rel, pool->input.id);
  if (const auto* pool = producer.get<ir::AvgPooling2d>()) {
    return HoldsHardSwishOutput(rel, pool->input.id);
  }
  if (const ir::QuantizerObserver* observer = AsObserver(producer)) {
    return HoldsHardSwishOutput(rel, observer->input.id);
  }
  // A concatenation that a ReLU reads may take the ReLU's domain, and its inputs then take it.
  if (const auto* relu = producer.get<ir::ReLU>()) {
    const auto input = rel.ops.find(relu->input.id);
    return input != rel.ops.end() && input->second.is<ir::Concatenate>() &&
           HoldsHardSwishOutput(rel, relu->input.id);
  }
  return false;
}

// Whether the observed result `observed` is the operand of an addition whose other operand holds
// a hard swish result: the integer road fuses such a sum into one block that applies the hard
// swish in this operand's scale.
bool AddsToHardSwishOutput(const compile::Relations& rel, const std::string& observed) {
  const auto readers = rel.consumers.find(observed);
  if (readers == rel.consumers.end()) return false;
  for (const std::string& reader : readers->second) {
    const auto* add = rel.ops.at(reader).get<ir::AddOp>();
    if (add == nullptr) continue;
    const ir::Tensor& other = add->lhs.id == observed ? add->rhs : add->lhs;
    if (HoldsHardSwishOutput(rel, other.id)) return true;
  }
  return false;
}

}  // namespace

ObserverImplBase::ObserverImplBase(const ir::QuantizerObserver& node, const compile::Relations& rel,
                                   execute::interpreter::BufferMap& buffers, const Arch& arch,
                                   bool reduced_range)
    : node_(node), observed_id_(node.input.id), reduced_range_(reduced_range) {
  const ir::InternalNodeVariant& producer = rel.ops.at(node.input.id);
  is_constant_ = producer.is<ir::FloatVecConstant>() || producer.is<ir::Int32VecConstant>() ||
                 producer.is<ir::Int8VecConstant>();
  // A hard swish (SiLU runs as one) saturates below this scale on the generic activation unit,
  // which holds its constants in 9 bits; the first-generation chip applies it in the accumulator
  // domain and takes any scale.
  if (!IsOrvik1(arch) &&
      (HoldsHardSwishOutput(rel, node.input.id) || AddsToHardSwishOutput(rel, node.output.id))) {
    min_scale_ = compile::kHardSwishMinScale;
    max_scale_ = compile::kHardSwishMaxScale;
  }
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
        scale = std::min(std::max({scale, FLT_EPSILON, min_scale_}), max_scale_);
        const std::int32_t zero_point = node_.dtype == ir::DataType::UInt8 ? 128 : 0;
        info.q_params.push_back({scale, zero_point});
        continue;
      }
      case ir::QuantizationScheme::Asymmetric: {
        float scale = (mx - mn) / static_cast<float>(qmax - qmin);
        scale = std::min(std::max({scale, FLT_EPSILON, min_scale_}), max_scale_);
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

namespace nyra::execute::interpreter {

std::vector<quantizer::ObserverImplBase*> F32Interpreter::GetAllObservers() {
  std::vector<quantizer::ObserverImplBase*> observers;
  for (const auto& [id, impl] : op_impls_) {
    if (auto* observer = dynamic_cast<quantizer::ObserverImplBase*>(impl.get())) {
      observers.push_back(observer);
    }
  }
  return observers;
}

void F32Interpreter::QuantizerDebugDump() const {
  static constexpr const char* kFileName = "qtzer_dump.json";
  LOG(INFO) << "Dumping quantization information into " << kFileName;
  std::ofstream file(kFileName, std::ios::out | std::ios::trunc);
  if (!file) LOG(FATAL) << "Error opening file: cannot save dump files";
  file << "[\n";
  for (const auto& [id, impl] : op_impls_) {
    if (const auto* observer = dynamic_cast<const quantizer::ObserverImplBase*>(impl.get())) {
      observer->DebugDump(file);
    }
  }
  file << "]";
  file.close();
}

}  // namespace nyra::execute::interpreter
