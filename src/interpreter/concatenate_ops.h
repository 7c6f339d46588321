// Concatenation of rank-4 tensors along extent 1 (channels), whatever the node's axis says. Values
// are copied unchanged: integer inputs are not requantised, so they share the output's scale and
// zero point. The integer, float32 and bf16 kinds share one kernel.
#pragma once

#include <vector>

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// Writes, batch by batch, every input's channel planes in input order into `output`. Inputs of
// another height or width than the first, or channel counts that do not add up to the output's,
// are fatal checks. Instances: std::int8_t, std::uint8_t, float, brain_float::bf16.
template <typename T>
void ConcatImpl(const ir::Concatenate& node, T* output, const std::vector<const T*>& inputs);

// Fetches every input and the output of `node` from `bufs` and runs ConcatImpl. Instances as
// ConcatImpl.
template <typename T>
void EvaluateCatImpl(const ir::Concatenate& node, const BufferMap& bufs, void* output);

// Concatenation of int8 tensors when the first input is Int8, of uint8 tensors otherwise. A node
// without inputs, or with an input whose batch extent differs from the output's, is refused when
// it is bound (std::runtime_error naming it).
class ConcatenateImpl final : public InterpreterOpImpl_<ir::Concatenate> {
 public:
  ConcatenateImpl(const ir::Concatenate& node, const compile::Relations& relations,
                  BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// Concatenation of float32 tensors, refused when bound as ConcatenateImpl is.
class ConcatenateFpImpl final : public InterpreterOpImpl_<ir::Concatenate> {
 public:
  ConcatenateFpImpl(const ir::Concatenate& node, const compile::Relations& relations,
                    BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// Concatenation of bf16 tensors (every input and the output BrainFloat16, fatal checks
// otherwise), refused when bound as ConcatenateImpl is.
class ConcatenateBf16Impl final : public InterpreterOpImpl_<ir::Concatenate> {
 public:
  ConcatenateBf16Impl(const ir::Concatenate& node, const compile::Relations& relations,
                      BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
