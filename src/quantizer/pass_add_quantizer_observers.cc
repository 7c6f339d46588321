// Observer insertion: one visitor walks the input graph and appends observers and node copies
// to the output graph.
#include "quantizer/pass_add_quantizer_observers.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/user_error.h"
#include "ir/relations.h"
#include "ir/short_names.h"
#include "quantizer/observer_inserters.h"
#include "quantizer/quantizer_node_kinds.h"

namespace nyra::quantizer {
namespace {

using ir::DataType;
using ir::QuantizationScheme;
using ir::QuantizerObserverTarget;

// Data tensors: unsigned, asymmetric, half the integer range.
const HistObserverInserter kDataInserter{DataType::UInt8, QuantizerObserverTarget::Activation,
                                         QuantizationScheme::Asymmetric, true};
// The input of a transposed convolution: signed and symmetric over the full range.
const HistObserverInserter kTransConvInputInserter{
    DataType::Int8, QuantizerObserverTarget::Activation, QuantizationScheme::Symmetric, false};
// Convolution weights: signed, symmetric, one range per output channel.
const MinMaxObserverInserter kWeightInserter{DataType::Int8, QuantizerObserverTarget::Weight,
                                             QuantizationScheme::Symmetric};

// Walks the input graph node by node. Each handler gets a copy of the node, redirects the
// tensors that its type observes and leaves the copy to be appended after any observer it
// created.
class ObserverInserterVisitor {
 public:
  ObserverInserterVisitor(std::vector<ir::InternalNodeVariant>& operators,
                          const compile::Relations& rel, std::set<std::string>& observed)
      : operators_(operators), rel_(rel), observed_(observed) {}

  // Makes t read from the observer of its tensor, creating that observer first when the
  // tensor has none yet. Results of pooling stay unobserved: they share their input's
  // domain, which its own observer already measures.
  void InsertObserver(ir::Tensor& t, const ObserverInserterBase& inserter) {
    const ir::InternalNodeVariant& producer = rel_.ops.at(t.id);
    if (producer.is<ir::MaxPool2d>() || producer.is<ir::AvgPooling2d>()) return;
    if (!observed_.insert(t.id).second) {
      t.id += kObservedSuffix;
      return;
    }
    operators_.push_back(inserter.SetupObserver(t));
  }

  // Nodes that observe nothing: constants and inputs are observed where they are read, and
  // ReLU, BiasAdd, Concatenate and HardTanh take the domain of what they feed.
  template <
      OneOf<ir::Var, ir::FloatVecConstant, ir::ReLU, ir::BiasAdd, ir::Concatenate, ir::HardTanh>
          Node>
  void operator()(Node&) {}
  // A leaky ReLU passes its input's negative side on, scaled by its slope, so its domain cannot
  // stand for its input's. A sum or a concatenation takes its domain from what reads it; one
  // that a leaky ReLU reads is measured where the leaky ReLU reads it.
  void operator()(ir::LeakyReLUFp& node) {
    const ir::InternalNodeVariant& producer = rel_.ops.at(node.input.id);
    if (producer.is<ir::AddOp>() || producer.is<ir::Concatenate>()) {
      InsertObserver(node.input, kDataInserter);
    }
  }

  void operator()(ir::AddOp& node) {
    InsertObserver(node.lhs, kDataInserter);
    InsertObserver(node.rhs, kDataInserter);
  }
  void operator()(ir::Conv2d& node) {
    InsertObserver(node.input, kDataInserter);
    InsertObserver(node.weight, kWeightInserter);
  }
  void operator()(ir::TransConv2d& node) {
    InsertObserver(node.input, kTransConvInputInserter);
    InsertObserver(node.weight, kWeightInserter);
  }
  template <OneOf<ir::MaxPool2d, ir::AvgPooling2d, ir::UpsamplingFp, ir::SiLUFp, ir::HSwishFp> Node>
  void operator()(Node& node) {
    InsertObserver(node.input, kDataInserter);
  }
  void operator()(ir::OutputNode& node) {
    for (ir::Tensor& output : node.outputs) InsertObserver(output, kDataInserter);
  }

  template <typename Node>
  requires ObserverNode<Node> || UnsupportedByQuantizer<Node>
  void operator()(Node& node) {
    throw std::runtime_error("Node '" + compile::GetTensor{}(node).id + "' (" +
                             ir::OperatorIdToStr(ir::kInternalIndexOf<Node>) +
                             ") cannot be calibrated by the quantizer");
  }
  void operator()(nop::EmptyVariant) { throw std::runtime_error("Received empty variant"); }

 private:
  std::vector<ir::InternalNodeVariant>& operators_;
  const compile::Relations& rel_;
  std::set<std::string>& observed_;
};

}  // namespace

ir::InternalModule PassAddQuantizerObservers(const ir::InternalModule& mod) {
  if (mod.functions.size() != 1) {
    FailCheck("mod.functions.size() == 1", "Received more than 1 IR functions in the module");
  }
  const auto& [name, graph] = *mod.functions.begin();
  // The relation index cannot take an empty node; refuse it before building the index.
  for (const auto& node : graph.operators) {
    if (node.empty()) throw std::runtime_error("Received empty variant");
  }
  const compile::Relations rel(graph);

  ir::InternalModule result;
  std::vector<ir::InternalNodeVariant>& operators = result.AddFunction(name).operators;
  std::set<std::string> observed;
  ObserverInserterVisitor visitor(operators, rel, observed);
  for (const auto& node : graph.operators) {
    ir::InternalNodeVariant copy = node;
    copy.Visit(visitor);
    operators.push_back(std::move(copy));
  }
  return result;
}

}  // namespace nyra::quantizer
