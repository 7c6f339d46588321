// The observer side of the quantizer's calibration operators. An observer implementation derives
// first from the interpreter's operator base over its observer node and second from
// ObserverImplBase; the float32 interpreter finds its observers among its operators by a run-time
// cross cast to this class.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"
#include "quantizer/quantization_param_node_info.h"

namespace nyra::quantizer {

class ObserverImplBase {
 public:
  // The observer's raw statistics, as text lines of its dump record.
  virtual void DumpRawParameters(std::ostream& os) const = 0;
  // The quantisation domain the statistics give; changes nothing.
  virtual QuantizationParamNodeInfo CalculateQParams() const = 0;
  // Back to the state of a fresh observer; the base clears the evaluation count.
  virtual void Reset();

  // One record of the quantizer dump: "{", the observed tensor id and the channel count under
  // the keys "observed_id" and "channels", the raw statistics, then "},".
  void DebugDump(std::ostream& os) const;

  const std::string& observed_id() const { return observed_id_; }

 protected:
  // Takes what the statistics need from `node`: whether the observed tensor is a constant, the
  // channel axis and count, the element count and the observed buffer (a fatal check when it
  // has none). Observers work on Float32 tensors only (fatal check otherwise).
  ObserverImplBase(const ir::QuantizerObserver& node, const compile::Relations& rel,
                   execute::interpreter::BufferMap& buffers, bool reduced_range);
  // Observers are owned and destroyed through their interpreter operator base.
  ~ObserverImplBase() = default;

  ir::QuantizerObserver node_;
  bool is_constant_ = false;
  std::string observed_id_;
  std::uint64_t axis_ = 0;
  std::uint64_t channels_ = 1;
  std::uint64_t size_ = 0;
  float* data_ = nullptr;
  bool reduced_range_ = false;
  std::uint64_t count_ = 0;
};

}  // namespace nyra::quantizer
