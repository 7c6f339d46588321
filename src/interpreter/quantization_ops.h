// The operators that move tensor data between the float domain and the integer domains of the
// quantized graph, and between two integer scales.
#pragma once

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// Float32 data to UInt8, Int8 or Int32 with one scale or one per index of the node's axis, halves
// rounded away from zero.
class QuantizeImpl final : public InterpreterOpImpl_<ir::Quantize> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// Integer data to another integer scale in float arithmetic (ties to even): Int32 to UInt8, Int8
// or Int32, UInt8 to Int32 and Int8 to Int8. One input scale or one per channel, one output
// scale.
class RequantizeImpl final : public InterpreterOpImpl_<ir::Requantize> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// Int8 or UInt8 data to Float32 with one scale.
class DequantizeImpl final : public InterpreterOpImpl_<ir::Dequantize> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
