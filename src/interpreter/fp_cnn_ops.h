// Float32 operators of convolutional networks: convolution, transposed convolution, max pooling,
// ReLU, addition, leaky ReLU, SiLU, hard swish, hard tanh and global average pooling, and the
// ReLU the quantized kinds bind. Convolutions, pooling, rank-4 ReLU and the general addition run
// on the oneDNN adapter; the other activations, the scalar addition and the average pooling are
// loops whose order of operations fixes every result bit.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "interpreter/channels_last.h"
#include "interpreter/dnnl_constant_weights.h"
#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// max(x, 0) on oneDNN for rank-4 tensors. Other ranks are a loop: negative values become +0.0,
// everything else (-0.0 and NaN included) passes unchanged.
class ReLUFp32Impl final : public InterpreterOpImpl_<ir::ReLU> {
 public:
  ReLUFp32Impl(const ir::ReLU& node, const compile::Relations& relations, BufferMap& buffers,
               const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// max(x, 0) on oneDNN in the tensor's own type (UInt8, Int8, Int32 or Float32), any rank taken
// as four extents.
class ReLUImpl final : public InterpreterOpImpl_<ir::ReLU> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// What a convolution computes inside its own primitive after the convolution: a bias and the
// post-operations of the nodes that follow it (interpreter/conv_fusion.h).
struct ConvTail {
  const void* bias = nullptr;  // null: none
  std::vector<dnnl_ops::ConvPostOp> post_ops;
  const void* residual = nullptr;  // the other operand of a residual addition
  std::string output;              // the tensor of the chain's last node, which it writes
  void* output_data = nullptr;
};

// Float convolution with a zero bias. The primitive, its reorders and the memories over the
// operator's buffers are chosen at the first evaluation; weights produced by a constant node are
// reordered into oneDNN's layout then and kept. With a tail it computes the whole chain and
// writes the chain's last tensor instead of its own.
class Conv2dImpl final : public InterpreterOpImpl_<ir::Conv2d>, public ChannelsLastOperator {
 public:
  Conv2dImpl(const ir::Conv2d& node, const compile::Relations& relations, BufferMap& buffers,
             const Arch& arch, const compile::CCfg& ccfg);
  ~Conv2dImpl() override;
  void Evaluate() override;
  void UseChannelsLast(const std::set<std::string>& tensors) override;

  // Before a run; `tail_order` is the order of the tail's output.
  void SetTail(ConvTail tail, dnnl_ops::Order tail_order);
  bool has_tail() const { return tail_.has_value(); }
  // The convolution alone into its own output tensor, whether or not it has a tail, from its
  // input tensor's own buffer.
  void EvaluateAlone();
  // Before a run: where Evaluate() reads the source and writes the result (the tail's, with a
  // tail) instead of those tensors' own buffers; null keeps the tensor's own. The buffers are
  // in the same order as the tensors they stand for.
  void RouteSource(const void* src);
  void RouteResult(void* dst);
  // What Evaluate() computes, from and into the tensors' own buffers.
  void EvaluateOwn();
  const std::string& input_id() const { return node_->input.id; }

 private:
  // The convolution with its tail from `src` into `dst`.
  std::unique_ptr<dnnl_ops::PreparedConv2D> Prepare(const void* src, void* dst) const;
  void* OwnResult() const { return tail_ ? tail_->output_data : output_data_; }
  void ResetPrimitives();

  bool constant_weights_ = false;
  dnnl_ops::Order src_order_ = dnnl_ops::Order::kNchw;
  dnnl_ops::Order dst_order_ = dnnl_ops::Order::kNchw;
  std::optional<ConvTail> tail_;
  dnnl_ops::Order tail_order_ = dnnl_ops::Order::kNchw;
  std::unique_ptr<dnnl_ops::PreparedConv2D> prepared_;  // of Evaluate(), made at its first call
  std::unique_ptr<dnnl_ops::PreparedConv2D> alone_;     // of EvaluateAlone() with a tail
  std::unique_ptr<dnnl_ops::PreparedConv2D> own_;       // of EvaluateOwn() when routed
  const void* routed_src_ = nullptr;
  void* routed_dst_ = nullptr;
};

// Float transposed convolution with a zero bias; constant weights are kept as for Conv2dImpl.
class TransConv2dImpl final : public InterpreterOpImpl_<ir::TransConv2d> {
 public:
  TransConv2dImpl(const ir::TransConv2d& node, const compile::Relations& relations,
                  BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;

 private:
  std::unique_ptr<dnnl_ops::ConstantWeightsCache> constant_weights_;
};

class MaxPool2dFpImpl final : public InterpreterOpImpl_<ir::MaxPool2d>,
                              public ChannelsLastOperator {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
  void UseChannelsLast(const std::set<std::string>& tensors) override;

 private:
  dnnl_ops::Order src_order_ = dnnl_ops::Order::kNchw;
  dnnl_ops::Order dst_order_ = dnnl_ops::Order::kNchw;
};

// lhs + rhs. A one-element rhs is an int32 scalar added to every lhs element with 32-bit
// wrap-around (a float one is a fatal check); anything else is oneDNN's broadcasting addition.
class AddOpImpl final : public InterpreterOpImpl_<ir::AddOp> {
 public:
  AddOpImpl(const ir::AddOp& node, const compile::Relations& relations, BufferMap& buffers,
            const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// x < 0 ? x * slope : x, the product in double precision rounded to float.
class LeakyReluFpImpl final : public InterpreterOpImpl_<ir::LeakyReLUFp> {
 public:
  LeakyReluFpImpl(const ir::LeakyReLUFp& node, const compile::Relations& relations,
                  BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// x / (exp(-x) + 1) in float.
class SiLUFpImpl final : public InterpreterOpImpl_<ir::SiLUFp> {
 public:
  SiLUFpImpl(const ir::SiLUFp& node, const compile::Relations& relations, BufferMap& buffers,
             const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// x * clamp(x + 3, 0, 6) * 0.16666667 in float (a multiplication by the float nearest 1/6).
class HSwishFpImpl final : public InterpreterOpImpl_<ir::HSwishFp> {
 public:
  HSwishFpImpl(const ir::HSwishFp& node, const compile::Relations& relations, BufferMap& buffers,
               const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// Clip to [min_val, max_val], the upper bound first (NaN becomes min_val).
class HardTanhImpl final : public InterpreterOpImpl_<ir::HardTanh> {
 public:
  HardTanhImpl(const ir::HardTanh& node, const compile::Relations& relations, BufferMap& buffers,
               const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// Global average pooling: one mean per sample and channel over height and width, summed in index
// order; the output holds N x C values, sample after sample.
// A channels-last input is summed in the same order, so the result keeps its bits.
class AvgPooling2dImpl final : public InterpreterOpImpl_<ir::AvgPooling2d>,
                               public ChannelsLastOperator {
 public:
  AvgPooling2dImpl(const ir::AvgPooling2d& node, const compile::Relations& relations,
                   BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
  void UseChannelsLast(const std::set<std::string>& tensors) override;

 private:
  dnnl_ops::Order src_order_ = dnnl_ops::Order::kNchw;
};

}  // namespace nyra::execute::interpreter
