// Evaluation, parameters and dump of the min/max observer.
#include "quantizer/min_max_observer_impl.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "interpreter/observer_ops.h"
#include "quantizer/observer_dump_text.h"
#include "quantizer/quantization_ranges.h"

namespace nyra::quantizer {

// Keeps a running minimum and maximum per channel across Evaluate calls, from which the base class
// derives scales and zero points. Each channel starts at the inverted pair FLT_MAX, -FLT_MAX, so
// its first finite value replaces both ends. Reset restores that state, and the factory at the end
// hands the interpreter an owned instance.
MinMaxObserverImpl::MinMaxObserverImpl(const ir::MinMaxObserver& node,
                                       const compile::Relations& rel,
                                       execute::interpreter::BufferMap& buffers, const Arch& arch,
                                       const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, rel, buffers, arch, ccfg),
      ObserverImplBase(node, rel, buffers, arch, false),
      min_vals_(channels_, FLT_MAX),
      max_vals_(channels_, -FLT_MAX) {}

void MinMaxObserverImpl::Evaluate() {
  // A constant holds the same values on every sample, so another scan could not move its range;
  // count_ is raised last and is still 0 here on the first call.
  if (!(is_constant_ && count_ > 0)) {
    // Channel c is the c-th of channels_ consecutive blocks; elements after the last whole
    // block are not read. NaN and the infinities, which no scale can cover, are not measured.
    const auto n = static_cast<std::uint64_t>(ObserverImplBase::node_.output.shape.size);
    // With 12 elements and 3 channels per is 4, and channel 1 covers elements 4 to 7.
    const std::uint64_t per = channels_ == 0 ? 0 : n / channels_;
    for (std::uint64_t c = 0; c < channels_; ++c) {
      float& mn = min_vals_.at(c);
      float& mx = max_vals_.at(c);
      const float* block = data_ + c * per;
      for (std::uint64_t i = 0; i < per; ++i) {
        const float x = block[i];
        if (!std::isfinite(x)) continue;
        if (x < mn) mn = x;
        // Not an else branch: a first value of 2.5 must set both ends.
        if (x > mx) mx = x;
      }
    }
  }
  std::memcpy(output_data_, data_, size_ * sizeof(float));
  ++count_;
}

bool MinMaxObserverImpl::HasRange() const { return CheckMinMaxValid(min_vals_, max_vals_); }

QuantizationParamNodeInfo MinMaxObserverImpl::CalculateQParams() const {
  return CalculateQParamsImpl(min_vals_, max_vals_);
}

void MinMaxObserverImpl::Reset() {
  // With a count left above 0, a constant would never be scanned again and would keep the inverted
  // pair.
  count_ = 0;
  min_vals_.assign(channels_, FLT_MAX);
  max_vals_.assign(channels_, -FLT_MAX);
}

void MinMaxObserverImpl::DumpRawParameters(std::ostream& os) const {
  WriteKey(os, "min_vals");
  WriteFloatList(os, min_vals_);
  os << ",\n";
  WriteKey(os, "max_vals");
  WriteFloatList(os, max_vals_);
  os << ",\n";
  // The last entry of the record, so no comma follows it.
  WriteKey(os, "observer_type");
  os << "\"MinMaxObserver\"\n";
}

}  // namespace nyra::quantizer

namespace nyra::execute::interpreter {

std::unique_ptr<InterpreterOpImpl> MakeMinMaxObserverOp(const ir::MinMaxObserver& node,
                                                        const compile::Relations& rel,
                                                        BufferMap& buffers, const Arch& arch,
                                                        const compile::CCfg& ccfg) {
  return std::make_unique<quantizer::MinMaxObserverImpl>(node, rel, buffers, arch, ccfg);
}

}  // namespace nyra::execute::interpreter
