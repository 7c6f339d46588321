// Building observer nodes.
#include "quantizer/observer_inserters.h"

#include <utility>

namespace nyra::quantizer {

// Builds observer nodes from an inserter's settings and redirects the caller's tensor to the
// observer's output, so the node holding that tensor then reads the observed copy.
void ObserverInserterBase::Fill(ir::QuantizerObserver& node, ir::Tensor& t,
                                ir::QuantizationMode mode) const {
  node.input = t;
  // The rename has to fall between the two copies: for X, input keeps X while output becomes
  // X_observed.
  t.id += kObservedSuffix;
  node.target = target;
  node.mode = mode;
  node.scheme = scheme;
  node.dtype = dtype;
  node.output = t;
}

ir::InternalNodeVariant MinMaxObserverInserter::SetupObserver(ir::Tensor& t) const {
  ir::MinMaxObserver node;
  Fill(node, t, ir::QuantizationMode::PER_CHANNEL);
  return ir::InternalNodeVariant(std::move(node));
}

ir::InternalNodeVariant HistObserverInserter::SetupObserver(ir::Tensor& t) const {
  ir::HistogramObserver node;
  Fill(node, t, ir::QuantizationMode::PER_TENSOR);
  node.reduce_range = reduce_range;
  return ir::InternalNodeVariant(std::move(node));
}

}  // namespace nyra::quantizer
