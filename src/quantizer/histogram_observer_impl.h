// The histogram observer: a histogram of every value the observed tensor took, from which the
// clipping range of its quantisation parameters is searched.
#pragma once

#include <ostream>

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"
#include "quantizer/observer_impl_base.h"
#include "quantizer/quantization_param_node_info.h"
#include "quantizer/tensor_histogram.h"

namespace nyra::quantizer {

class HistogramObserverImpl final
    : public execute::interpreter::InterpreterOpImpl_<ir::HistogramObserver>,
      public ObserverImplBase {
 public:
  // Built by the float32 binder with the node's reduced-range flag; a per-channel node throws
  // std::runtime_error.
  HistogramObserverImpl(const ir::HistogramObserver& node, const compile::Relations& rel,
                        execute::interpreter::BufferMap& buffers, const Arch& arch,
                        const compile::CCfg& ccfg);

  // Folds the sample into the histogram (a constant only on its first sample) and copies it
  // unchanged to the output.
  void Evaluate() override;
  ~HistogramObserverImpl() override = default;

  // The range ends "min_val" and "max_val", the "histogram_data" counts and the observer type,
  // one line each.
  void DumpRawParameters(std::ostream& os) const override;
  QuantizationParamNodeInfo CalculateQParams() const override;
  bool HasRange() const override;
  void Reset() override;

  const TensorHistogram& histogram() const { return histogram_; }

 private:
  TensorHistogram histogram_;
};

}  // namespace nyra::quantizer
