// The min/max observer: per-channel minima and maxima of the observed tensor over every
// calibration sample.
#pragma once

#include <ostream>
#include <vector>

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"
#include "quantizer/observer_impl_base.h"
#include "quantizer/quantization_param_node_info.h"

namespace nyra::quantizer {

class MinMaxObserverImpl final
    : public execute::interpreter::InterpreterOpImpl_<ir::MinMaxObserver>,
      public ObserverImplBase {
 public:
  // Built by the float32 binder; the reduced range is off.
  MinMaxObserverImpl(const ir::MinMaxObserver& node, const compile::Relations& rel,
                     execute::interpreter::BufferMap& buffers, const Arch& arch,
                     const compile::CCfg& ccfg);

  // Folds the sample into the statistics (a constant only on its first sample; NaN never
  // enters them) and copies it unchanged to the output.
  void Evaluate() override;
  ~MinMaxObserverImpl() override = default;

  // "min_vals" and "max_vals" lists and the observer type, one line each.
  void DumpRawParameters(std::ostream& os) const override;
  QuantizationParamNodeInfo CalculateQParams() const override;
  bool HasRange() const override;
  void Reset() override;

  const std::vector<float>& min_vals() const { return min_vals_; }
  const std::vector<float>& max_vals() const { return max_vals_; }

 private:
  std::vector<float> min_vals_;
  std::vector<float> max_vals_;
};

}  // namespace nyra::quantizer
