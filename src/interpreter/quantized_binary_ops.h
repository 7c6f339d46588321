// Element-wise addition and multiplication of two quantized 8-bit tensors, each with its own
// scale and zero point, into an 8-bit result in the output's scale and zero point.
#pragma once

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// Fetch the operands and the six scalars of `n` and run quantized_ops::QuantizedAdd or
// quantized_ops::QuantizedMul for T (int8 or uint8) over the shape of lhs; a large rank-4 lhs
// is looked up in the kernel's results on all 65536 operand pairs, the same values at one read
// per element.
template <typename T>
void EvaluateImpl(const ir::QuantizedAdd& n, const BufferMap& bufs);
template <typename T>
void EvaluateImpl(const ir::QuantizedMul& n, const BufferMap& bufs);

// Both read rhs and write the output at the flat indices of lhs, which must be rank 4: a node
// whose rhs or output holds fewer elements than lhs is refused when it is bound
// (std::runtime_error naming it). Int8 when lhs is Int8, uint8 otherwise.
class QuantizedAddImpl final : public InterpreterOpImpl_<ir::QuantizedAdd> {
 public:
  QuantizedAddImpl(const ir::QuantizedAdd& node, const compile::Relations& relations,
                   BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

class QuantizedMulImpl final : public InterpreterOpImpl_<ir::QuantizedMul> {
 public:
  QuantizedMulImpl(const ir::QuantizedMul& node, const compile::Relations& relations,
                   BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
