// Small float32 graphs of the quantizer pass tests and a one-line text of each node that shows
// its type, data inputs, output and observer settings.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/relations.h"
#include "ir/short_names.h"
#include "support/graph_builder.h"

namespace nyra::quantizer::test {

using nyra::test::GraphBuilder;

// Gives a node as one line, such as "HistogramObserver(x)->x_observed m0 t1 s1 d0 r1". The node is
// copied first because the input visitor hands out mutable tensors.
inline std::string Describe(const ir::InternalNodeVariant& node) {
  ir::InternalNodeVariant copy = node;
  std::vector<std::string> inputs;
  compile::TensorInputDataVisitor collect{[&inputs](ir::Tensor& t) { inputs.push_back(t.id); }};
  copy.Visit(collect);
  std::ostringstream os;
  os << ir::OperatorIdToStr(node.index()) << "(";
  for (std::size_t i = 0; i < inputs.size(); ++i) os << (i ? "," : "") << inputs[i];
  os << ")";
  // An output node makes no tensor, so its text ends after the inputs.
  if (!node.is<ir::OutputNode>()) os << "->" << node.Visit(compile::GetTensor{}).id;
  const ir::QuantizerObserver* observer = nullptr;
  if (const auto* n = node.get<ir::MinMaxObserver>()) observer = n;
  if (const auto* n = node.get<ir::HistogramObserver>()) observer = n;
  if (observer != nullptr) {
    // Settings are printed as the numeric values of their enumerators, so renumbering an enum
    // changes the expected texts below.
    os << " m" << static_cast<int>(observer->mode) << " t" << static_cast<int>(observer->target)
       << " s" << static_cast<int>(observer->scheme) << " d" << static_cast<int>(observer->dtype);
  }
  if (const auto* n = node.get<ir::HistogramObserver>()) os << " r" << n->reduce_range;
  return os.str();
}

// Keeps graph order, so comparing the lines also checks where a pass inserted its nodes.
inline std::vector<std::string> Describe(const ir::InternalGraph& graph) {
  std::vector<std::string> lines;
  for (const auto& node : graph.operators) lines.push_back(Describe(node));
  return lines;
}

// The observer texts of the three roles.
inline std::string HistData(const std::string& x) {
  return "HistogramObserver(" + x + ")->" + x + "_observed m0 t1 s1 d0 r1";
}
// Differs from HistData in scheme, dtype and reduced range: s0 d1 r0 against s1 d0 r1.
inline std::string HistTransConv(const std::string& x) {
  return "HistogramObserver(" + x + ")->" + x + "_observed m0 t1 s0 d1 r0";
}
// Has no r field, which Describe appends for histogram observers alone.
inline std::string MinMaxWeight(const std::string& w) {
  return "MinMaxObserver(" + w + ")->" + w + "_observed m1 t0 s0 d1";
}

// The default of 16 values matches the 16 output channels TransConv sets.
inline ir::Tensor Weight(GraphBuilder& b, const std::string& id, std::size_t channels = 16) {
  return b.FloatConst(id, std::vector<float>(channels, 0.5f));
}

// Works for node types that can be default-constructed and have `input` and `output` members;
// other settings keep their defaults.
template <typename Node>
ir::Tensor Unary(GraphBuilder& b, const std::string& id, const ir::Tensor& in) {
  Node node;
  node.input = in;
  node.output = GraphBuilder::Like(in, id);
  return b.Push(node);
}

// The output is modelled on the input rather than worked out from the weight, which is enough for
// comparing node texts.
inline ir::Tensor TransConv(GraphBuilder& b, const std::string& id, const ir::Tensor& in,
                            const ir::Tensor& weight) {
  return b.Push(ir::TransConv2d{.groups = 1,
                                .output_channels = 16,
                                .input = in,
                                .weight = weight,
                                .output = GraphBuilder::Like(in, id)});
}

}  // namespace nyra::quantizer::test
