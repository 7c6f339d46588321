// The small value objects that build one observer node each: min/max observers for weights,
// histogram observers for data, with the observer settings of the tensor's role.
#pragma once

#include <string_view>

#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "ir/tensor.h"

namespace nyra::quantizer {

// The suffix an observer's output id adds to the id of the tensor it observes.
inline constexpr std::string_view kObservedSuffix = "_observed";

class ObserverInserterBase {
 public:
  // Appends kObservedSuffix to t's id in place and returns the observer that reads the tensor
  // as it was and writes t.
  virtual ir::InternalNodeVariant SetupObserver(ir::Tensor& t) const = 0;

  ir::DataType dtype;
  ir::QuantizerObserverTarget target;
  ir::QuantizationScheme scheme;

 protected:
  ObserverInserterBase(ir::DataType dtype, ir::QuantizerObserverTarget target,
                       ir::QuantizationScheme scheme)
      : dtype(dtype), target(target), scheme(scheme) {}
  ObserverInserterBase(const ObserverInserterBase&) = default;
  ObserverInserterBase& operator=(const ObserverInserterBase&) = default;
  // Inserters are values; nothing owns one through the base.
  ~ObserverInserterBase() = default;

  // The members every observer kind shares: input = t unchanged, output = t renamed (t
  // itself is renamed too), the inserter's settings and `mode`.
  void Fill(ir::QuantizerObserver& node, ir::Tensor& t, ir::QuantizationMode mode) const;
};

// A MinMaxObserver, per channel.
class MinMaxObserverInserter : public ObserverInserterBase {
 public:
  MinMaxObserverInserter(ir::DataType dtype, ir::QuantizerObserverTarget target,
                         ir::QuantizationScheme scheme)
      : ObserverInserterBase(dtype, target, scheme) {}

  ir::InternalNodeVariant SetupObserver(ir::Tensor& t) const override;
};

// A HistogramObserver, per tensor, with the given reduced-range flag.
class HistObserverInserter : public ObserverInserterBase {
 public:
  HistObserverInserter(ir::DataType dtype, ir::QuantizerObserverTarget target,
                       ir::QuantizationScheme scheme, bool reduce_range)
      : ObserverInserterBase(dtype, target, scheme), reduce_range(reduce_range) {}

  ir::InternalNodeVariant SetupObserver(ir::Tensor& t) const override;

  bool reduce_range;
};

}  // namespace nyra::quantizer
