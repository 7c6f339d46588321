// The observer side of the quantizer's calibration operators. An observer implementation derives
// first from the interpreter's operator base over its observer node and second from
// ObserverImplBase; the float32 interpreter finds its observers among its operators by a run-time
// cross cast to this class.
#pragma once

#include <cfloat>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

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
  // Whether some sample gave every channel a finite value, so that the statistics hold a range
  // (NaN and the infinities are never measured).
  virtual bool HasRange() const { return true; }
  // Back to the state of a fresh observer; the base clears the evaluation count.
  virtual void Reset();

  // One record of the quantizer dump: "{", the observed tensor id and the channel count under
  // the keys "observed_id" and "channels", the raw statistics, then "},".
  void DebugDump(std::ostream& os) const;

  // The per-channel scales and zero points of the per-channel minima and maxima, in the node's
  // data type and scheme; every channel gets scale 1.0 and zero point 0 when some channel was
  // never measured. A scale below min_scale_ is raised to it, one above max_scale_ lowered to it.
  // Each vector holds channels_ values (fatal check otherwise).
  QuantizationParamNodeInfo CalculateQParamsImpl(const std::vector<float>& min_v,
                                                 const std::vector<float>& max_v) const;

  const std::string& observed_id() const { return observed_id_; }

 protected:
  // Takes what the statistics need from `node`: whether the observed tensor is a constant, the
  // channel axis and count, the element count and the observed buffer (a fatal check when it
  // has none). The observed tensor's producer must be in `rel` (std::out_of_range otherwise).
  // A node the statistics cannot serve throws std::runtime_error: an unknown per-channel
  // target, a tensor that is not Float32, a data type without an integer range, an unknown
  // scheme, or an input, output and observed tensor of different element counts.
  // A hard swish result observed for a target with the generic activation unit (any `arch` but
  // the first-generation chip's) takes a scale of at least compile::kHardSwishMinScale and at
  // most compile::kHardSwishMaxScale.
  ObserverImplBase(const ir::QuantizerObserver& node, const compile::Relations& rel,
                   execute::interpreter::BufferMap& buffers, const Arch& arch, bool reduced_range);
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
  // The smallest scale the observed tensor may take (a hard swish's output on the generic
  // activation unit), else 0.
  float min_scale_ = 0.0f;
  // The largest scale it may take (a hard swish's output on the generic activation unit), else
  // FLT_MAX.
  float max_scale_ = FLT_MAX;
  std::uint64_t count_ = 0;
};

}  // namespace nyra::quantizer
