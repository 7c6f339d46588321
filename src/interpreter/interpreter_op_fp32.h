// Float32 operators of transformer networks: matrix multiplication, bias addition, GELU,
// sigmoid, layer normalisation and multi-head attention, with the two matrix-product kernels
// they share. The order of operations and the precision of every step are fixed, so results are
// the same bits on every run and for every thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "interpreter/channels_last.h"
#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// out[r * oC + c] = sum over k of A[r * iC + k] * W[c * iC + k]: the right-hand matrix is stored
// one row per output column. Each product is rounded to float before it is added, in increasing
// k, from 0. iC == wC, wR == oC and iR == oR are fatal checks ("MatMul dimensions mismatch").
void MatMul(const float* A, const float* W, float* out, int iR, int iC, int wR, int wC, int oR,
            int oC);

// MatMul on `batch` consecutive blocks of A, W and out.
void BatchedMatmul(const float* A, const float* W, float* out, std::uint64_t batch, int iR, int iC,
                   int wR, int wC, int oR, int oC);

// input x data^T. A rank-3 input folds its leading extents into rows, or, with a rank-2 output of
// the same first extent, its last two extents into one row. Data produced by a constant node is
// packed for the product kernel once and kept.
class MatMulFp32Impl final : public InterpreterOpImpl_<ir::MatMul> {
 public:
  MatMulFp32Impl(const ir::MatMul& node, const compile::Relations& relations, BufferMap& buffers,
                 const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;

 private:
  bool data_is_constant_ = false;
  bool data_packed_ = false;
  std::vector<float> packed_data_;
};

// data + bias along the last extent for NHW and HW data, along the channels (on oneDNN) for any
// other layout.
class BiasAddFp32Impl final : public InterpreterOpImpl_<ir::BiasAdd>, public ChannelsLastOperator {
 public:
  BiasAddFp32Impl(const ir::BiasAdd& node, const compile::Relations& relations, BufferMap& buffers,
                  const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
  // The data and the result share one order.
  void UseChannelsLast(const std::set<std::string>& tensors) override;

 private:
  dnnl_ops::Order order_ = dnnl_ops::Order::kNchw;
};

// The tanh form of GELU.
class GELUFp32Impl final : public InterpreterOpImpl_<ir::GELU> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// 1 / (exp(-x) + 1) in float.
class SigmoidFp32Impl final : public InterpreterOpImpl_<ir::Sigmoid> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// Normalisation of every row of the last extent of a rank-3 tensor (biased variance, epsilon
// 1e-5), times the weight, plus the bias when the node has one. A weight, or a bias that is read,
// holding fewer values than a row is refused when the node is bound (std::runtime_error naming
// it).
class LayerNormFp32Impl final : public InterpreterOpImpl_<ir::LayerNorm> {
 public:
  LayerNormFp32Impl(const ir::LayerNorm& node, const compile::Relations& relations,
                    BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// Multi-head scaled dot-product attention over packed rows of keys, values and queries, each row
// read from the node's slice, with an optional causal mask. Refused when the node is bound
// (std::runtime_error naming it): rows of keys and values that cannot be formed (batch times
// sequence length 0 with a non-empty output), a slice outside its row, an output smaller than
// batch x queries x heads x dim, and negative lengths or slices.
class AttentionFp32Impl final : public InterpreterOpImpl_<ir::Attention> {
 public:
  AttentionFp32Impl(const ir::Attention& node, const compile::Relations& relations,
                    BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
