// Integer max pooling and upsampling of quantized int8 or uint8 tensors. Both work on the stored
// values: input and output share one scale and zero point.
#pragma once

#include <string>

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// Max pooling without dilation: window positions outside the input are skipped (as padding with
// T's minimum would be), and a kernel height or width below 1 gives T's minimum everywhere. The
// output extents are the node's; the input must be rank 4.
template <typename T>
void EvaluateImpl(const ir::MaxPool2d& n, const BufferMap& bufs);

// Resampling to the node's output extents with quantized_ops::Upsampling. The scales are
// in / out per axis, or (in - 1) / (out - 1) for coord_mode "align_corners", where an output
// extent of 1 reads source coordinate 0.
template <typename T>
void EvaluateImpl(const ir::Upsampling& n, const BufferMap& bufs);

// Int8 when the input is Int8, uint8 otherwise. A node whose rank-4 output has more batches or
// channels than its input is refused when it is bound (std::runtime_error naming it).
class MaxPool2dQtzImpl final : public InterpreterOpImpl_<ir::MaxPool2d> {
 public:
  MaxPool2dQtzImpl(const ir::MaxPool2d& node, const compile::Relations& relations,
                   BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  // It pools bytes and accumulators: the values of another type would be pooled as bytes.
  static std::string Refusal(const ir::MaxPool2d& node);
  void Evaluate() override;
};

// As MaxPool2dQtzImpl; an input without rows or columns for a non-empty output is refused too.
class UpsamplingImpl final : public InterpreterOpImpl_<ir::Upsampling> {
 public:
  UpsamplingImpl(const ir::Upsampling& node, const compile::Relations& relations,
                 BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
