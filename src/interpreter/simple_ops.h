// The simplest operators: the three constant nodes, and clip, cast, pad and bias addition on
// integer and float data.
#pragma once

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// Copies the output shape's element count of values into the output buffer. A constant holding
// fewer values than its shape needs, or whose output type has another element size than its
// values, is refused when it is bound (std::runtime_error naming it).
template <typename N>
class VecConstantImpl : public InterpreterOpImpl_<N> {
 public:
  VecConstantImpl(const N& node, const compile::Relations& relations, BufferMap& buffers,
                  const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;

  // After this, only the first evaluation copies: later ones find the values in the buffer, as
  // long as nothing but this operator writes into it (the float32 interpreter sets it, so that a
  // network's weights are not copied again at every run).
  void CopyOnlyOnce() { copy_once_ = true; }

 private:
  bool copy_once_ = false;
  bool copied_ = false;
};

class FloatVecConstantImpl final : public VecConstantImpl<ir::FloatVecConstant> {
 public:
  using VecConstantImpl::VecConstantImpl;
};

class Int8VecConstantImpl final : public VecConstantImpl<ir::Int8VecConstant> {
 public:
  using VecConstantImpl::VecConstantImpl;
};

class Int32VecConstantImpl final : public VecConstantImpl<ir::Int32VecConstant> {
 public:
  using VecConstantImpl::VecConstantImpl;
};

// Clamps UInt8, Int8, Int32 or Float32 data to [min, max]; for integer data the bounds are
// truncated to int32 and, for 8-bit data, cut to their low 8 bits.
class ClipImpl final : public InterpreterOpImpl_<ir::Clip> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// UInt8 to Int32 (zero-extending) and Int32 to UInt8 (low 8 bits).
class CastImpl final : public InterpreterOpImpl_<ir::Cast> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// Height and width padding of rank-4 UInt8, Int8, Int32 or Float32 data with the node's value.
class PadImpl final : public InterpreterOpImpl_<ir::Pad> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// data + bias per channel on oneDNN; data, bias and output have one type.
class BiasAddImpl final : public InterpreterOpImpl_<ir::BiasAdd> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
