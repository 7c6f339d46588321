// Transformer operators of the bf16 interpreter kind in the matrix layout: layer normalisation,
// multi-head attention and ActInternal, the IP's matrix activation block. Each is a fixed
// sequence of the IP's bf16 operations, every intermediate rounded to bf16 where the IP rounds,
// so that results match the IP bit for bit.
#pragma once

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// Per row of the last extent: the MAC-model mean, the centred values, the mean of their squares
// plus bf16(1e-5) under the IP's square root, then c / sd x weight (+ bias). A weight, or a bias
// that is read, holding fewer values than a row is refused when bound (std::runtime_error naming
// the node).
class LayerNormBf16Impl final : public InterpreterOpImpl_<ir::LayerNorm> {
 public:
  LayerNormBf16Impl(const ir::LayerNorm& node, const compile::Relations& relations,
                    BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// Scaled dot-product attention per head on the MAC model, with the IP's softmax and an optional
// causal mask; with a constant query the query is taken as stored and not scaled. Buffers that
// the node's lengths and slices would overrun are refused when bound, as for the float32
// attention (std::runtime_error naming the node).
class AttentionBf16Impl final : public InterpreterOpImpl_<ir::Attention> {
 public:
  AttentionBf16Impl(const ir::Attention& node, const compile::Relations& relations,
                    BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// Load (float32 rounded to bf16, or bf16), the residual operation before or after, the offset,
// one element-wise operation or one piece-wise linear approximation. Both an operation and an
// approximation, or an approximation without a table, throw std::runtime_error with the check's
// text. A residual holding fewer values than its broadcast reads is refused when bound
// (std::runtime_error naming the node).
class ActInternalImpl final : public InterpreterOpImpl_<ir::ActInternal> {
 public:
  ActInternalImpl(const ir::ActInternal& node, const compile::Relations& relations,
                  BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
