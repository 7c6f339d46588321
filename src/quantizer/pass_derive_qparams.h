// Quantisation domains of the tensors no observer watched: convolution accumulators, biases
// and bias sums, sums that feed a ReLU, pooling results and unobserved concatenation inputs,
// derived from the observed domains of a graph whose observers were stripped.
#pragma once

#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/tensor.h"
#include "quantizer/quantization_param_node_info.h"
#include "quantizer/quantizer_node_kinds.h"

namespace nyra::compile {
class Relations;
}

namespace nyra::quantizer {

// The domain of a product: max(lhs.size(), rhs.size()) pairs, pair i with the scale
// lhs[min(i, lhs.size() - 1)].scale * rhs[min(i, rhs.size() - 1)].scale and zero point 0.
// Throws std::runtime_error unless one side has one pair or both have as many, and for an
// empty side.
std::vector<QuantizationParameters> DomainMul(const std::vector<QuantizationParameters>& lhs,
                                              const std::vector<QuantizationParameters>& rhs);

// The derivations that one node's domain hands to another. Adds entries to `q_params` and
// changes none but a weight's steps, which DeriveConv grows for its bias.
class QtzDomainDeriveVisitor {
 public:
  QtzDomainDeriveVisitor(const compile::Relations& rel, QuantizationInfoMap& q_params)
      : rel(rel), q_params(q_params) {}

  // Gives the bias (axis 0) and the output (axis unchanged) of a BiasAdd the accumulator
  // domain of its data, each unless it has an entry already. Throws std::runtime_error when
  // the data does not come from a convolution ("Input on data path to <output> is not a Conv,
  // instead it's a <short operator name>"); std::out_of_range when the data has no entry.
  void operator()(const ir::BiasAdd& node);
  template <OneOf<ir::Conv2d, ir::TransConv2d> Conv>
  void operator()(const Conv& node) {
    DeriveConv(node);
  }
  // Other nodes derive nothing here.
  template <typename Node>
  void operator()(const Node&) {}
  // Throws std::runtime_error "Called with Empty Variant".
  void operator()(nop::EmptyVariant) const;

  // Enters the domain of `from` for `to`, under to's id. Throws std::runtime_error when `to`
  // has an entry ("We already have Q parameters for tensor <id>") or `from` has none ("Could
  // not find Q parameters for node <from>").
  void CopyDomain(const std::string& from, const ir::Tensor& to);

  // Enters the accumulator domain of a convolution for its output, unless the output has one:
  // DomainMul of the input's and the weight's pairs, axis 1, Int32. First, where a BiasAdd adds
  // a float bias to the output, each weight step grows as far as needed for its channels' bias
  // to take at most 2^30 accumulator steps. Throws std::out_of_range
  // when the input or the weight has no entry and std::runtime_error when the input has
  // several pairs but not one per weight channel.
  template <OneOf<ir::Conv2d, ir::TransConv2d> Conv>
  void DeriveConv(const Conv& node);

  const compile::Relations& rel;
  QuantizationInfoMap& q_params;
};

// A copy of `q_params` (the observed domains, keyed by the ids of the observed tensors) with
// the derived domains of the module's single function added, for every node output but the
// OutputNode's. Existing entries are not changed, but for weight steps grown for their bias
// (QtzDomainDeriveVisitor::DeriveConv).
//
// Throws std::runtime_error for a module without exactly one function, an empty node, a float
// constant read by other than one node ("Unexpected number of consumers for FloatConstant ")
// or without a domain while it feeds no BiasAdd ("Unimplemented Quantization domain derivation
// for FloatVecConstant "), an AddOp or Concatenate without a domain whose ReLU has none ("Fused
// AddOp + ReLU has missing Qinfo", "Concatenate + ReLU has missing Qinfo"), the failures of
// QtzDomainDeriveVisitor and a node left without a domain (naming its id and kind, then "Missing
// node Q info for node "); std::out_of_range for lookups of absent ids.
QuantizationInfoMap PassDeriveQParams(const ir::InternalModule& mod,
                                      const QuantizationInfoMap& q_params);

}  // namespace nyra::quantizer
