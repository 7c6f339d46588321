// Evaluation of the quantized addition and multiplication on the kernels of quantized_ops.
#include "interpreter/quantized_binary_ops.h"

#include <cstdint>
#include <string>

#include "interpreter/quantized_ops.h"
#include "user_error.h"

namespace nyra::execute::interpreter {
namespace {

// The kernels read rhs and write the output at every flat index of lhs.
template <typename N>
void CheckCoversLhs(const char* kind, const N& n) {
  const std::string node = std::string(kind) + " " + n.output.id + ": ";
  if (n.rhs.shape.size < n.lhs.shape.size) {
    FailCheckValues("rhs size >= lhs size", n.rhs.shape.size, n.lhs.shape.size,
                    node + "rhs " + n.rhs.id + " holds fewer elements than lhs " + n.lhs.id);
  }
  if (n.output.shape.size < n.lhs.shape.size) {
    FailCheckValues("output size >= lhs size", n.output.shape.size, n.lhs.shape.size,
                    node + "the output holds fewer elements than lhs " + n.lhs.id);
  }
}

struct Scalars {
  float ls;
  int lzp;
  float rs;
  int rzp;
  float os;
  int ozp;
};

template <typename N>
Scalars ReadScalars(const N& n, const BufferMap& bufs) {
  return Scalars{GetChecked<const float>(n.lhs_scale, bufs)[0],
                 GetChecked<const std::int32_t>(n.lhs_zero_point, bufs)[0],
                 GetChecked<const float>(n.rhs_scale, bufs)[0],
                 GetChecked<const std::int32_t>(n.rhs_zero_point, bufs)[0],
                 GetChecked<const float>(n.output_scale, bufs)[0],
                 GetChecked<const std::int32_t>(n.output_zero_point, bufs)[0]};
}

}  // namespace

template <typename T>
void EvaluateImpl(const ir::QuantizedAdd& n, const BufferMap& bufs) {
  const T* lhs = GetChecked<const T>(n.lhs, bufs);
  const T* rhs = GetChecked<const T>(n.rhs, bufs);
  T* output = GetChecked<T>(n.output, bufs);
  const Scalars s = ReadScalars(n, bufs);
  quantized_ops::QuantizedAdd(output, lhs, rhs, s.ls, s.lzp, s.rs, s.rzp, s.os, s.ozp, n.lhs.shape);
}

template <typename T>
void EvaluateImpl(const ir::QuantizedMul& n, const BufferMap& bufs) {
  const T* lhs = GetChecked<const T>(n.lhs, bufs);
  const T* rhs = GetChecked<const T>(n.rhs, bufs);
  T* output = GetChecked<T>(n.output, bufs);
  const Scalars s = ReadScalars(n, bufs);
  quantized_ops::QuantizedMul(output, lhs, rhs, s.ls, s.lzp, s.rs, s.rzp, s.os, s.ozp, n.lhs.shape);
}

template void EvaluateImpl<std::int8_t>(const ir::QuantizedAdd&, const BufferMap&);
template void EvaluateImpl<std::uint8_t>(const ir::QuantizedAdd&, const BufferMap&);
template void EvaluateImpl<std::int8_t>(const ir::QuantizedMul&, const BufferMap&);
template void EvaluateImpl<std::uint8_t>(const ir::QuantizedMul&, const BufferMap&);

QuantizedAddImpl::QuantizedAddImpl(const ir::QuantizedAdd& node,
                                   const compile::Relations& relations, BufferMap& buffers,
                                   const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckCoversLhs("QuantizedAdd", node);
}

void QuantizedAddImpl::Evaluate() {
  if (node_->lhs.type == ir::DataType::Int8) return EvaluateImpl<std::int8_t>(*node_, bufs);
  EvaluateImpl<std::uint8_t>(*node_, bufs);
}

QuantizedMulImpl::QuantizedMulImpl(const ir::QuantizedMul& node,
                                   const compile::Relations& relations, BufferMap& buffers,
                                   const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckCoversLhs("QuantizedMul", node);
}

void QuantizedMulImpl::Evaluate() {
  if (node_->lhs.type == ir::DataType::Int8) return EvaluateImpl<std::int8_t>(*node_, bufs);
  EvaluateImpl<std::uint8_t>(*node_, bufs);
}

}  // namespace nyra::execute::interpreter
