// The integer convolutions of the quantized graph. They produce raw int32 accumulators of an int8
// or uint8 input with int8 weights; bias, requantisation and activation are separate nodes.
#pragma once

#include <cstdint>
#include <memory>

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::dnnl_ops {
class ConstantWeightsCache;
struct ConvOptions;
}  // namespace nyra::execute::dnnl_ops

namespace nyra::execute::quantized_ops {
struct PackedConvWeights;
struct PackedTransConvWeights;
}  // namespace nyra::execute::quantized_ops

namespace nyra::execute::interpreter {

// Whether oneDNN's int8 convolution computes `node` exactly: its weights have no zero point
// (oneDNN applies none), it is plain (groups up to 1) or depthwise (groups equal to the output
// channels, one input channel per group), and no padding amount is negative (the input is padded
// into a copy that cannot be smaller than the input).
bool OnednnConvRoadApplies(const ir::QuantizedConv2d& node, int weight_zero_point);

// Whether oneDNN's 8-bit convolution kernels on this processor compute exact sums. Without VNNI
// instructions they halve the weights beforehand (dropping their lowest bit) and add pairs of
// 8-bit products in saturating 16 bits.
bool OnednnInt8ConvIsExact();

// oneDNN's VNNI kernels add their 32-bit partial sums through float32 (and saturate where the
// exact sum wraps), so a sum is exact only while every partial sum stays within 2^24. This bounds
// them all: `largest_input` is the largest |x| the primitive reads (padding included),
// `largest_filter_sum` the largest sum of |w| over what one output adds. An int8 source is read
// shifted by 128 with a compensating sum, and the input zero point's bias adds at most
// |izp| * sum |w|.
bool OnednnSumsStayExact(std::int64_t largest_input, std::int64_t largest_filter_sum,
                         int input_zero_point, bool int8_source);

// The oneDNN road of the convolution: the input padded with the low 8 bits of the input zero
// point and a bias of -izp * (sum of the channel's weights) per output channel (in wrapping
// 32-bit arithmetic) give sum of w * (x - izp) at every output position. No weight zero point is
// applied. Input, weight and output must be rank 4 (fatal check "Only valid for 4D tensors").
template <typename T>
void QuantizedConv2dOnednn(const ir::QuantizedConv2d& node, std::int32_t* output, const T* input,
                           const std::int8_t* weight, int input_zero_point,
                           const dnnl_ops::ConvOptions& options);

// Fetches the buffers and zero points of `n` and runs it on the oneDNN road where that is exact
// (OnednnConvRoadApplies, OnednnInt8ConvIsExact and OnednnSumsStayExact for this input and these
// weights), else on the exact 16-bit kernel
// quantized_ops::QuantizedConv2dExact, which itself leaves what it cannot compute to the reference
// loop. `constant_weights`, `packed_weights` and `largest_filter_sum` (kept for weights that never
// change; a negative sum is counted on first use) may be null.
// T is int8 or uint8.
template <typename T>
void EvaluateImpl(const ir::QuantizedConv2d& n, const BufferMap& bufs,
                  dnnl_ops::ConstantWeightsCache* constant_weights,
                  quantized_ops::PackedConvWeights* packed_weights = nullptr,
                  std::int64_t* largest_filter_sum = nullptr);

// Int8 or uint8 convolution into int32 accumulators with both zero points applied. A node whose
// rank-4 shapes do not fit together (input channels other than groups times the weights' input
// channels, output channels not a multiple of groups or other than the weights' output channels,
// another batch count than the input's) is refused when it is bound (std::runtime_error naming
// it). Weights produced by a constant node are reordered into oneDNN's layout once and kept.
class QuantizedConv2dImpl final : public InterpreterOpImpl_<ir::QuantizedConv2d> {
 public:
  QuantizedConv2dImpl(const ir::QuantizedConv2d& node, const compile::Relations& relations,
                      BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  ~QuantizedConv2dImpl() override;
  void Evaluate() override;

 private:
  std::unique_ptr<dnnl_ops::ConstantWeightsCache> constant_weights_;  // null: weights vary
  std::unique_ptr<quantized_ops::PackedConvWeights> packed_weights_;  // null: weights vary
  std::int64_t largest_filter_sum_ = -1;  // of constant weights, once counted
};

// Int8 transposed convolution into int32 accumulators on oneDNN, or where oneDNN's 8-bit kernels
// are not exact on this processor (or a padding amount is negative) on the exact 16-bit kernel
// quantized_ops::QuantizedTransConv2dExact, equal to the reference loop
// quantized_ops::QuantizedTransConv2d. Zero points are not applied: a non-int8 input and a
// non-zero input or weight zero point are fatal checks. Shapes are checked at bind time as for
// QuantizedConv2dImpl.
class QuantizedTransConv2dImpl final : public InterpreterOpImpl_<ir::QuantizedTransConv2d> {
 public:
  QuantizedTransConv2dImpl(const ir::QuantizedTransConv2d& node,
                           const compile::Relations& relations, BufferMap& buffers,
                           const Arch& arch, const compile::CCfg& ccfg);
  ~QuantizedTransConv2dImpl() override;
  void Evaluate() override;

 private:
  std::unique_ptr<dnnl_ops::ConstantWeightsCache> constant_weights_;       // null: weights vary
  std::unique_ptr<quantized_ops::PackedTransConvWeights> packed_weights_;  // null: weights vary
};

}  // namespace nyra::execute::interpreter
