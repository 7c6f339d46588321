// Quantisation-domain derivation: one walk over the graph in node order, so each node finds
// the domains of its inputs already entered.
#include "quantizer/pass_derive_qparams.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/user_error.h"
#include "ir/relations.h"
#include "ir/short_names.h"
#include "quantizer/get_func.h"

namespace nyra::quantizer {
namespace {

constexpr const char* kEmptyVariantText = "Called with Empty Variant";

}  // namespace

std::vector<QuantizationParameters> DomainMul(const std::vector<QuantizationParameters>& lhs,
                                              const std::vector<QuantizationParameters>& rhs) {
  if (!((lhs.size() == 1 || rhs.size() == 1) || lhs.size() == rhs.size())) {
    FailCheck("(lhs.size() == 1 || rhs.size() == 1) || lhs.size() == rhs.size()", "");
  }
  if (lhs.empty() || rhs.empty()) FailCheck("!lhs.empty() && !rhs.empty()", "");
  std::vector<QuantizationParameters> product(std::max(lhs.size(), rhs.size()));
  for (std::size_t i = 0; i < product.size(); ++i) {
    product[i].scale =
        lhs[std::min(i, lhs.size() - 1)].scale * rhs[std::min(i, rhs.size() - 1)].scale;
  }
  return product;
}

void QtzDomainDeriveVisitor::operator()(const ir::BiasAdd& node) {
  const ir::InternalNodeVariant& producer = rel.ops.at(node.data.id);
  const bool is_input_conv = producer.is<ir::Conv2d>() || producer.is<ir::TransConv2d>();
  if (!is_input_conv) {
    FailCheck("is_input_conv", "Input on data path to " + node.output.id +
                                   " is not a Conv, instead it's a " +
                                   ir::OperatorIdToStr(producer.index()));
  }
  const QuantizationParamNodeInfo acc = q_params.at(node.data.id);
  if (!q_params.count(node.bias.id)) {
    QuantizationParamNodeInfo bias = acc;
    bias.tensor_id = node.bias.id;
    bias.axis = 0;
    q_params.emplace(node.bias.id, std::move(bias));
  }
  if (!q_params.count(node.output.id)) {
    QuantizationParamNodeInfo output = acc;
    output.tensor_id = node.output.id;
    q_params.emplace(node.output.id, std::move(output));
  }
}

void QtzDomainDeriveVisitor::operator()(nop::EmptyVariant) const {
  throw std::runtime_error(kEmptyVariantText);
}

void QtzDomainDeriveVisitor::CopyDomain(const std::string& from, const ir::Tensor& to) {
  if (q_params.count(to.id) != 0) {
    FailCheck("q_params.count(to.id) == 0", "We already have Q parameters for tensor " + to.id);
  }
  if (!q_params.count(from)) {
    FailCheck("q_params.count(from)", "Could not find Q parameters for node " + from);
  }
  QuantizationParamNodeInfo copy = q_params.at(from);
  copy.tensor_id = to.id;
  q_params.emplace(to.id, std::move(copy));
}

namespace {

// The float bias a BiasAdd adds to the accumulator `acc_id`, or none.
const std::vector<float>* BiasOf(const compile::Relations& rel, const std::string& acc_id) {
  const auto consumers = rel.consumers.find(acc_id);
  if (consumers == rel.consumers.end()) return nullptr;
  for (const std::string& id : consumers->second) {
    const auto* add = rel.ops.at(id).get<ir::BiasAdd>();
    if (!add || add->data.id != acc_id) continue;
    const auto bias = rel.ops.find(add->bias.id);
    if (bias == rel.ops.end()) return nullptr;
    const auto* constant = bias->second.get<ir::FloatVecConstant>();
    return constant ? &constant->values : nullptr;
  }
  return nullptr;
}

// A bias becomes an int32 of its accumulator's step, the input's step times the weight's. An
// input calibrated all zero has the step FLT_EPSILON, and the bias of a trained layer behind it
// would saturate there. So a weight step grows until its channel's bias takes at most half the
// int32 range, the other half left to the products. Where it grows, the bias is over 2^30 steps
// and the products at most 255 x 128 steps each, so their coarser weights move the sum by far
// less than the bias itself.
void WidenWeightsForTheirBias(const std::vector<QuantizationParameters>& input,
                              const std::vector<float>& bias,
                              std::vector<QuantizationParameters>& weight) {
  constexpr float kBiasSteps = 1073741824.0f;  // 2^30
  if (input.empty() || weight.empty()) return;
  for (std::size_t c = 0; c < bias.size(); ++c) {
    QuantizationParameters& w = weight[std::min(c, weight.size() - 1)];
    const float in = input[std::min(c, input.size() - 1)].scale;
    const float needed = std::abs(bias[c]) / kBiasSteps;
    if (in > 0.0f && std::isfinite(needed) && in * w.scale < needed) w.scale = needed / in;
  }
}

}  // namespace

template <OneOf<ir::Conv2d, ir::TransConv2d> Conv>
void QtzDomainDeriveVisitor::DeriveConv(const Conv& node) {
  if (q_params.count(node.output.id)) return;
  const QuantizationParamNodeInfo& conv_input_qinfo = q_params.at(node.input.id);
  QuantizationParamNodeInfo& conv_weight_qinfo = q_params.at(node.weight.id);
  if (const std::vector<float>* bias = BiasOf(rel, node.output.id)) {
    WidenWeightsForTheirBias(conv_input_qinfo.q_params, *bias, conv_weight_qinfo.q_params);
  }
  if (!(conv_input_qinfo.q_params.size() == 1 ||
        conv_input_qinfo.q_params.size() == conv_weight_qinfo.q_params.size())) {
    FailCheck(
        "conv_input_qinfo.q_params.size() == 1 || conv_input_qinfo.q_params.size() == "
        "conv_weight_qinfo.q_params.size()",
        "");
  }
  QuantizationParamNodeInfo acc{
      .q_params = DomainMul(conv_input_qinfo.q_params, conv_weight_qinfo.q_params),
      .axis = 1,
      .tensor_id = node.output.id,
      .dtype = ir::DataType::Int32,
  };
  q_params.emplace(node.output.id, std::move(acc));
}

template void QtzDomainDeriveVisitor::DeriveConv<ir::Conv2d>(const ir::Conv2d& node);
template void QtzDomainDeriveVisitor::DeriveConv<ir::TransConv2d>(const ir::TransConv2d& node);

namespace {

// One step of the walk per node type; types without a rule derive nothing.
struct DeriveStep {
  QtzDomainDeriveVisitor& visitor;

  const compile::Relations& rel() const { return visitor.rel; }
  QuantizationInfoMap& res() const { return visitor.q_params; }

  // A float constant is read by exactly one node. One with a domain is a weight (observed);
  // one without is a bias, whose BiasAdd gives it the accumulator domain later.
  void operator()(const ir::FloatVecConstant& n) const {
    const std::string& id = n.output.id;
    const compile::Relations::NodeIds& consumers = rel().consumers.at(id);
    if (consumers.size() != 1) {
      FailCheck("rel.consumers.at(n.output.id).size() == 1",
                "Unexpected number of consumers for FloatConstant " + id);
    }
    if (res().count(id)) return;
    if (!rel().ops.at(consumers.front()).is<ir::BiasAdd>()) {
      throw std::runtime_error(
          "Unimplemented Quantization domain derivation for FloatVecConstant " + id);
    }
  }
  // An unobserved tensor a concatenation reads takes the concatenation's domain (as the
  // concatenation's own rule gives it later); a concatenation read by another, or by a ReLU,
  // takes that one's.
  void TakeConcatDomain(const ir::Tensor& tensor) const {
    for (const std::string& consumer : rel().consumers.at(tensor.id)) {
      const ir::InternalNodeVariant& node = rel().ops.at(consumer);
      if (!node.is<ir::Concatenate>()) continue;
      if (!res().count(consumer)) TakeConcatDomain(node.Visit(compile::GetTensor{}));
      if (!res().count(consumer)) {
        TakeReluDomain(node.Visit(compile::GetTensor{}), "Concatenate", "Concatenate");
      }
      if (!res().count(consumer)) continue;
      visitor.CopyDomain(consumer, tensor);
      return;
    }
  }
  // An unobserved tensor that a ReLU reads takes the ReLU's domain. A ReLU no observer
  // measures, read by a concatenation, has the concatenation's.
  void TakeReluDomain(const ir::Tensor& tensor, const char* kind, const char* fused) const {
    for (const std::string& consumer : rel().consumers.at(tensor.id)) {
      if (!rel().ops.at(consumer).is<ir::ReLU>()) continue;
      if (!res().count(consumer))
        TakeConcatDomain(rel().ops.at(consumer).Visit(compile::GetTensor{}));
      if (!res().count(consumer)) {
        // Reached from a host's calibrated network: a ReLU that no observer measures.
        throw std::runtime_error("Node '" + tensor.id + "' (" + kind +
                                 ") takes the domain of the ReLU '" + consumer +
                                 "' that reads it, and no observer measures that ReLU: " + fused +
                                 " + ReLU has missing Qinfo");
      }
      visitor.CopyDomain(consumer, tensor);
      return;
    }
  }
  // An unobserved sum that a ReLU reads shares the ReLU's domain: the two fuse into one
  // operator.
  void operator()(const ir::AddOp& n) const {
    if (!res().count(n.output.id)) TakeReluDomain(n.output, "Add", "Fused AddOp");
  }
  template <OneOf<ir::Conv2d, ir::TransConv2d, ir::BiasAdd> Node>
  void operator()(const Node& n) const {
    visitor(n);
  }
  // Pooling keeps its input's domain.
  template <OneOf<ir::MaxPool2d, ir::AvgPooling2d> Node>
  void operator()(const Node& n) const {
    visitor.CopyDomain(n.input.id, n.output);
  }
  // Unobserved inputs of a concatenation take the domain of its result. A result that only
  // other concatenations read is unobserved too (concatenations observe nothing): it takes
  // theirs first. A result that only ReLUs read takes a ReLU's domain, as a sum does.
  void operator()(const ir::Concatenate& n) const {
    if (!res().count(n.output.id)) TakeConcatDomain(n.output);
    if (!res().count(n.output.id)) TakeReluDomain(n.output, "Concatenate", "Concatenate");
    for (const ir::Tensor& input : n.inputs) {
      if (!res().count(input.id)) visitor.CopyDomain(n.output.id, input);
    }
  }
  void operator()(nop::EmptyVariant empty) const { visitor(empty); }
  template <typename Node>
  void operator()(const Node&) const {}
};

}  // namespace

QuantizationInfoMap PassDeriveQParams(const ir::InternalModule& mod,
                                      const QuantizationInfoMap& q_params) {
  const auto [name, graph] = GetFunc(mod);
  // The relation index cannot take an empty node; refuse it before building the index.
  for (const auto& node : graph.operators) {
    if (node.empty()) throw std::runtime_error(kEmptyVariantText);
  }
  const compile::Relations rel(graph);
  // A HardTanh is quantized as the clip of a convolution's requantisation, bounded in the domain
  // of its result. A concatenation it reads has no accumulator, and no observer measures it:
  // refuse the HardTanh before the concatenation's rule misses that domain.
  for (const auto& node : graph.operators) {
    const auto* hard_tanh = node.get<ir::HardTanh>();
    if (hard_tanh == nullptr || !rel.ops.at(hard_tanh->input.id).is<ir::Concatenate>()) continue;
    throw std::runtime_error("Node '" + hard_tanh->output.id +
                             "' (HardTanh) cannot be quantized: it reads '" + hard_tanh->input.id +
                             "' (Concat), and the quantizer computes a HardTanh only on the "
                             "result of a convolution: Input to HardTanh is not Conv or BiasAdd");
  }
  QuantizationInfoMap res = q_params;
  QtzDomainDeriveVisitor visitor(rel, res);
  const DeriveStep step{visitor};
  for (const std::string& node_id : rel.op_ids) rel.ops.at(node_id).Visit(step);

  for (const std::string& node_id : rel.op_ids) {
    if (rel.ops.at(node_id).is<ir::OutputNode>()) continue;
    if (res.count(node_id) != 0) continue;
    // Reached from a host's calibrated network: the node's kind and id, then the check's text.
    throw std::runtime_error("Node '" + node_id + "' (" +
                             ir::OperatorIdToStr(rel.ops.at(node_id).index()) +
                             ") gets no quantisation parameters: no observer measures it and no "
                             "rule derives them from its neighbours: Missing node Q info for "
                             "node " +
                             node_id);
  }
  return res;
}

}  // namespace nyra::quantizer
