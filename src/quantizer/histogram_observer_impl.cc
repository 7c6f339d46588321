// Evaluation, parameters and dump of the histogram observer.
#include "quantizer/histogram_observer_impl.h"

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "quantizer/observer_dump_text.h"
#include "user_error.h"

namespace nyra::quantizer {

HistogramObserverImpl::HistogramObserverImpl(const ir::HistogramObserver& node,
                                             const compile::Relations& rel,
                                             execute::interpreter::BufferMap& buffers,
                                             const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, rel, buffers, arch, ccfg),
      ObserverImplBase(node, rel, buffers, node.reduce_range) {
  if (node.mode != ir::QuantizationMode::PER_TENSOR) {
    FailCheck("node.mode == ir::QuantizationMode::PER_TENSOR",
              "Histogram observer can only be PER_TENSOR mode");
  }
}

void HistogramObserverImpl::Evaluate() {
  if (!(is_constant_ && count_ > 0)) {
    const auto n = static_cast<std::uint64_t>(ObserverImplBase::node_.input.shape.size);
    float mn = FLT_MAX;
    float mx = -FLT_MAX;
    for (std::uint64_t i = 0; i < n; ++i) {
      const float x = data_[i];
      if (x < mn) mn = x;
      if (x > mx) mx = x;
    }
    if (count_ == 0) {
      histogram_.AddFirstSample(data_, n, mn, mx);
    } else {
      histogram_.MergeSample(data_, n, mn, mx);
    }
  }
  std::memcpy(output_data_, data_, size_ * sizeof(float));
  ++count_;
}

QuantizationParamNodeInfo HistogramObserverImpl::CalculateQParams() const {
  const auto [lo, hi] = histogram_.NonLinearParamSearch();
  return CalculateQParamsImpl(std::vector<float>{lo}, std::vector<float>{hi});
}

void HistogramObserverImpl::Reset() {
  count_ = 0;
  histogram_.Reset();
}

void HistogramObserverImpl::DumpRawParameters(std::ostream& os) const {
  WriteKey(os, "min_val");
  os << std::to_string(histogram_.min_val()) << ",\n";
  WriteKey(os, "max_val");
  os << std::to_string(histogram_.max_val()) << ",\n";
  WriteKey(os, "histogram_data");
  WriteFloatList(os, histogram_.hist());
  os << ",\n";
  WriteKey(os, "observer_type");
  os << "\"HistogramObserver\"\n";
}

}  // namespace nyra::quantizer
