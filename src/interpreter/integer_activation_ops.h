// The stand-alone activations of the quantized graph, leaky ReLU, SiLU and hard swish: the input
// is dequantized to single-precision floats, the activation applied in floating point and the
// result quantized again. Unlike the fused activation blocks they do not model the chip's
// fixed-point activation unit; they serve the nodes the fusion passes left alone.
#pragma once

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// The workers, for T int8 or uint8 (input and output share T), over the element count of the
// node's input.
//
// Leaky ReLU: x = (float)(q - izp) * is; a negative x becomes (float)(x * slope in double); then
// roundf(x / os + ozp) (halves away from zero) saturated to T, a NaN giving ozp.
template <typename T>
void EvaluateImpl(const ir::LeakyReLU& n, const BufferMap& bufs);
// SiLU: the sigmoid of the dequantized input, 1 / (expf(-x) + 1) in double, is quantized with the
// sigmoid scale and zero point, then multiplied with the input by quantized_ops::QuantizedMul
// into the output scale and zero point. The input must be rank 4.
template <typename T>
void EvaluateImpl(const ir::SiLU& n, const BufferMap& bufs);
// Hard swish: x * min(max(x + 3, 0), 6) * (1 / 6) in double on the dequantized input (a NaN gate
// counts as 0), quantized into the output scale and zero point. The input must be rank 4.
template <typename T>
void EvaluateImpl(const ir::HSwish& n, const BufferMap& bufs);

// Each picks int8 when the input is Int8 and uint8 for any other type. From a thousand elements
// (and for SiLU and hard swish a rank-4 input) the worker runs once on the 256 input values and
// the elements are looked up in its results: the same values at one read per element. A node whose
// output holds fewer elements than its input is refused when it is bound (std::runtime_error naming
// it).
class LeakyReLUImpl final : public InterpreterOpImpl_<ir::LeakyReLU> {
 public:
  LeakyReLUImpl(const ir::LeakyReLU& node, const compile::Relations& relations, BufferMap& buffers,
                const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

class SiLUImpl final : public InterpreterOpImpl_<ir::SiLU> {
 public:
  SiLUImpl(const ir::SiLU& node, const compile::Relations& relations, BufferMap& buffers,
           const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

class HSwishImpl final : public InterpreterOpImpl_<ir::HSwish> {
 public:
  HSwishImpl(const ir::HSwish& node, const compile::Relations& relations, BufferMap& buffers,
             const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
