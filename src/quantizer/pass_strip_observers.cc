// Observer stripping: one copy per kept node, with its data inputs redirected.
#include "quantizer/pass_strip_observers.h"

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "quantizer/get_func.h"
#include "quantizer/observer_inserters.h"
#include "quantizer/quantizer_node_kinds.h"

namespace nyra::quantizer {
namespace {

// Appends the copy of each kept node to `operators`.
class StripVisitor {
 public:
  explicit StripVisitor(std::vector<ir::InternalNodeVariant>& operators) : operators_(operators) {}

  // These nodes go into the result exactly as they are, with no id rewritten.
  template <OneOf<ir::Var, ir::FloatVecConstant, ir::BiasAdd> Node>
  void operator()(const Node& node) {
    operators_.emplace_back(node);
  }
  template <OneOf<ir::ReLU, ir::MaxPool2d, ir::AvgPooling2d, ir::UpsamplingFp, ir::LeakyReLUFp,
                  ir::SiLUFp, ir::HSwishFp, ir::HardTanh>
                Node>
  void operator()(const Node& node) {
    // The visited node is const and belongs to the caller's module, so the ids are edited on a
    // copy, which is then moved into the result.
    Node copy = node;
    RedirectInput(copy.input);
    operators_.emplace_back(std::move(copy));
  }
  void operator()(const ir::AddOp& node) {
    ir::AddOp copy = node;
    RedirectInput(copy.lhs);
    RedirectInput(copy.rhs);
    operators_.emplace_back(std::move(copy));
  }
  template <OneOf<ir::Conv2d, ir::TransConv2d> Node>
  void operator()(const Node& node) {
    Node copy = node;
    RedirectInput(copy.input);
    // The weight can come through an observer just as the input can, so both ids are redirected;
    // one left alone would name a tensor whose producer is dropped.
    RedirectInput(copy.weight);
    operators_.emplace_back(std::move(copy));
  }
  void operator()(const ir::Concatenate& node) {
    ir::Concatenate copy = node;
    for (ir::Tensor& input : copy.inputs) RedirectInput(input);
    operators_.emplace_back(std::move(copy));
  }
  void operator()(const ir::OutputNode& node) {
    ir::OutputNode copy = node;
    for (ir::Tensor& output : copy.outputs) RedirectInput(output);
    operators_.emplace_back(std::move(copy));
  }
  // An observer is removed by appending nothing. Its readers still name its output, say
  // "x_observed", until RedirectInput turns that id back into "x" in their own copies.
  template <ObserverNode Node>
  void operator()(const Node&) {}

  template <UnsupportedByQuantizer Node>
  void operator()(const Node&) {
    Refuse(typeid(Node).name());
  }
  void operator()(nop::EmptyVariant) { Refuse(typeid(nop::EmptyVariant).name()); }

 private:
  [[noreturn]] static void Refuse(const char* type_name) {
    throw std::runtime_error(std::string("Observer stripping for node ") + type_name +
                             " not supported");
  }

  // Refers to the vector inside the result module, which has to outlive the visitor.
  std::vector<ir::InternalNodeVariant>& operators_;
};

}  // namespace

void RedirectInput(ir::Tensor& t) {
  // Only the id changes, and one suffix at most is cut: "conv1_observed" becomes "conv1", while
  // "x_observed_observed" becomes "x_observed".
  if (t.id.ends_with(kObservedSuffix)) t.id.resize(t.id.size() - kObservedSuffix.size());
}

ir::InternalModule PassStripObservers(const ir::InternalModule& mod) {
  const auto [name, graph] = GetFunc(mod);
  ir::InternalModule result;
  StripVisitor visitor(result.AddFunction(name).operators);
  // Each visit appends one node at most, so kept nodes hold their relative order and a producer
  // listed before its reader stays before it.
  for (const auto& node : graph.operators) node.Visit(visitor);
  return result;
}

}  // namespace nyra::quantizer
