// Operators of the bf16 interpreter kind for convolutional networks: constants, casts, addition,
// bias addition, convolution, max pooling, the stand-alone activations, the fused
// bias-plus-activation blocks, upsampling and transpose. Every step computes with the second-
// generation IP's own bf16, fp32 and MAC arithmetic, and the order of the roundings is that of the
// IP, so results match it bit for bit. A violated precondition at evaluation is a fatal check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brain_float/brain_float16_math.h"
#include "brain_float/pwla.h"
#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"
#include "ir/tensor.h"

namespace nyra::brain_float {
class ConvWeightCache;
}  // namespace nyra::brain_float

namespace nyra::execute::interpreter {

// out[i] = table(in[i]) for i below count.
void PwLaNodeImpl(const brain_float::PwLaBase& table, const brain_float::bf16* in, void* out,
                  std::size_t count);

// data + bias into bf16. With a C in the data's layout the bias runs along the channels and each
// sum is formed by the IP's fp32 adder and rounded to bf16 once; without one it runs along the
// columns (W) and both operands are rounded to bf16 before the bf16 adder sums them. The bias
// length must equal the second extent (channels) or the W extent: fatal check otherwise.
void BiasAddBf16(brain_float::bf16* out, const float* data, const float* bias,
                 const ir::Shape& data_shape, std::size_t bias_size);

// The table of a fused block's activation, built for one evaluation; None gives no table.
// HardSigmoid, HardSwish and values outside the enum throw std::runtime_error
// "Check failed: false Activation type <name> is not currently supported.", as the bf16
// parameter packer does for the same nodes.
std::optional<brain_float::PwLaBase> FusedActivationTable(ir::ActApproxBf16Type type, double slope,
                                                          double lower, double upper);

// Float32 values copied, or rounded into bf16, as the output type asks. Refused when bound
// (std::runtime_error naming it) when it holds fewer values than its shape.
class FloatVecConstantBf16Impl final : public InterpreterOpImpl_<ir::FloatVecConstant> {
 public:
  FloatVecConstantBf16Impl(const ir::FloatVecConstant& node, const compile::Relations& relations,
                           BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
  // After this, only the first evaluation writes the buffer: later ones find the values there, as
  // long as nothing but this operator writes into it (see VecConstantImpl::CopyOnlyOnce).
  void CopyOnlyOnce() { copy_once_ = true; }

 private:
  bool copy_once_ = false;
  bool copied_ = false;
};

// Float32 to bf16 with rounding, bf16 to float32 exactly.
class CastBf16Impl final : public InterpreterOpImpl_<ir::Cast> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// Element-wise bf16 sum without broadcasting.
class AddOpBf16Impl final : public InterpreterOpImpl_<ir::AddOp> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// Float32 accumulators plus a float32 bias into bf16 (BiasAddBf16).
class BiasAddBf16Impl final : public InterpreterOpImpl_<ir::BiasAdd> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// The bf16 convolution into float32 accumulators, on the kernel the IP would use: depthwise,
// small channel count (at most 4 input channels of a graph input the compile duplicates for it),
// plain, or with the reduction interconnect in wide-input mode. With wide-input mode a convolution
// that would need a chain length of 0 or less is refused when bound (std::invalid_argument naming
// the settings).
class Conv2dBf16Impl : public InterpreterOpImpl_<ir::Conv2d> {
 public:
  Conv2dBf16Impl(const ir::Conv2d& node, const compile::Relations& relations, BufferMap& buffers,
                 const Arch& arch, const compile::CCfg& ccfg);
  ~Conv2dBf16Impl() override;
  void Evaluate() override;

  // Input-channel chunk sizes, for a convolution fed by a Concatenate: the partial sums are
  // formed per chunk. None: one chunk of all channels.
  const std::optional<std::vector<std::uint64_t>>& ich_decomposition() const {
    return ich_decomposition_;
  }
  // For depthwise convolutions: the fast evaluation (same values as the slow one).
  bool use_fast_dwconv() const { return use_fast_dwconv_; }

  // Set by the bf16 interpreter after binding, before the first evaluation.
  void set_ich_decomposition(std::vector<std::uint64_t> chunks) {
    ich_decomposition_ = std::move(chunks);
  }
  void set_use_fast_dwconv(bool value) { use_fast_dwconv_ = value; }
  // Set for a convolution whose concatenation lists the buffers of one tensor twice (the tensor
  // itself or casts of it, compile::ConcatListsATensorTwice): the chip cannot join two reads of
  // one tile in a run, and the compile keeps such a convolution on one unit whatever tiles the
  // cut gives its chunks, so they accumulate in the plain order.
  void set_reads_a_part_twice(bool value) { reads_a_part_twice_ = value; }

  // The reduction-interconnect chain list for `chunks` input-channel chunks and chains of
  // `length`: chunks mod length, then chunks / length entries equal to length.
  static std::vector<std::uint64_t> ChainList(std::int64_t chunks, std::int64_t length);

  // Why the bf16 kernels cannot compute `node` (empty when they can): the compile refuses it.
  static std::string Refusal(const ir::Conv2d& node);

 protected:
  // One sample (`in` and `out` of batch 1) through the kernel its shape takes.
  void EvaluateSample(float* output, const brain_float::bf16* input,
                      const brain_float::bf16* weight, const ir::Shape& in, const ir::Shape& out);
  // The plain or reduction-interconnect kernel over `blocks`, with the decoded weights kept in
  // `weight_cache` (may be null).
  void EvaluateBlocks(float* output, const brain_float::bf16* input,
                      const brain_float::bf16* weight, const ir::Shape& in, const ir::Shape& w,
                      const ir::Shape& out, const std::optional<std::vector<std::uint64_t>>& blocks,
                      brain_float::ConvWeightCache* weight_cache);

  std::optional<std::vector<std::uint64_t>> ich_decomposition_;
  bool use_fast_dwconv_ = true;
  bool reads_a_part_twice_ = false;
  // Whether the compile lays the input out for the small-channel kernel (a graph input of few
  // channels read only by plain convolutions); any other input takes the plain kernel.
  bool small_channels_input_ = false;
  // The decoded weights, kept when a constant node produces them (null otherwise).
  std::unique_ptr<brain_float::ConvWeightCache> weight_cache_;
};

class MaxPool2dBf16Impl final : public InterpreterOpImpl_<ir::MaxPool2d> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// The stand-alone activations: each element through the IP's piece-wise linear table.
class ReLUBf16Impl final : public InterpreterOpImpl_<ir::ReLU> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

class LeakyReLUBf16Impl final : public InterpreterOpImpl_<ir::LeakyReLUFp> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

class HardTanhBf16Impl final : public InterpreterOpImpl_<ir::HardTanh> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

class SiLUBf16Impl final : public InterpreterOpImpl_<ir::SiLUFp> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

class GELUBf16Impl final : public InterpreterOpImpl_<ir::GELU> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

class SigmoidBf16Impl final : public InterpreterOpImpl_<ir::Sigmoid> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

class HSwishBf16Impl final : public InterpreterOpImpl_<ir::HSwishFp> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// Bias add, then (with an activation) one pass through the bf16 adder with zero and the table.
class ActRegularBf16Impl final : public InterpreterOpImpl_<ir::ActRegularBf16> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// Bias add, the residual added before or after the activation. A residual of another element
// count than input0 is refused when bound (std::runtime_error naming the node).
class ActResidualBf16Impl final : public InterpreterOpImpl_<ir::ActResidualBf16> {
 public:
  ActResidualBf16Impl(const ir::ActResidualBf16& node, const compile::Relations& relations,
                      BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// The bf16 resampling kernel with the node's method and coordinate mode. Shapes the kernel cannot
// fill the output from are refused when bound, as for the float32 upsampling.
class UpsamplingBf16Impl final : public InterpreterOpImpl_<ir::UpsamplingFp> {
 public:
  UpsamplingBf16Impl(const ir::UpsamplingFp& node, const compile::Relations& relations,
                     BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// The reshaper's padded permutation, for any element type. Input or output buffers smaller than
// the axis list says are refused when bound (std::runtime_error naming the node).
class TransposeImpl final : public InterpreterOpImpl_<ir::Transpose> {
 public:
  TransposeImpl(const ir::Transpose& node, const compile::Relations& relations, BufferMap& buffers,
                const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
