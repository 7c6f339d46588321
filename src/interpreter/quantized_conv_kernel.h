// The exact integer convolution for processors whose oneDNN 8-bit kernels are not exact (no
// VNNI): inputs and weights centred by their zero points and widened to 16 bits, pair products
// summed into 32-bit lanes (vpmaddwd), blocked over output channels and pixels and parallel over
// output rows. On AVX2 a convolution whose centred weights are all signed bytes and whose inputs
// keep near their zero point runs on bytes instead: inputs clamped to [0, 127] by weights in
// vpmaddubsw quads, which cannot saturate, and the few inputs beyond added as residual products.
// 3x3 convolutions of stride 1 on many channels take 2x2 or 4x4 tiles of outputs instead
// (Winograd's F(2x2, 3x3) or F(4x4, 3x3) with integer transforms), whose 16 or 36 products of
// matrices run on the 16-bit kernel, wherever the operands' ranges keep every sum exact.
// Its result equals the reference loop quantized_ops::QuantizedConv2d bit for bit.
// The transposed convolution runs on the same kernel as a direct convolution of its input spread
// out by the strides, with every filter turned round; it equals quantized_ops::
// QuantizedTransConv2d bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "base/cpu_isa.h"
#include "ir/tensor.h"

namespace nyra::execute::quantized_ops {

// The weights of one convolution centred, widened and laid out for one instruction set's form of
// the kernel. A convolution whose weights never change keeps them between calls.
struct PackedConvWeights {
  // Whether this holds `weight` centred by `weight_zero_point` for `isa`.
  bool Holds(const std::int8_t* weight, int weight_zero_point, cpu::Isa isa) const {
    return filled && source == weight && zero_point == weight_zero_point && this->isa == isa;
  }
  // Marks the contents as `weight` centred by `weight_zero_point` for `isa`, once packed.
  void Record(const std::int8_t* weight, int weight_zero_point, cpu::Isa for_isa) {
    source = weight;
    zero_point = weight_zero_point;
    isa = for_isa;
    filled = true;
  }

  const std::int8_t* source = nullptr;
  int zero_point = 0;
  cpu::Isa isa = cpu::Isa::kGeneric;
  bool filled = false;
  std::vector<std::int16_t> blocks;  // the block layout of the general kernel
  // The transformed filters of the 3x3 tiles (Winograd's F(2x2, 3x3) or F(4x4, 3x3), as
  // `winograd_tile` says: 2 or 4 outputs a side) in the general kernel's block layout, group
  // after group.
  std::vector<std::int16_t> winograd;
  int winograd_tile = 0;
  // The largest sum of |w - wzp| over one filter's values, which bounds every output of the 4x4
  // tiles; -1 until first needed.
  std::int64_t filter_magnitude = -1;
  std::vector<std::int32_t> depthwise;  // [channel][kh][kw] of the depthwise kernel
  // The byte form's block layout and each output channel's sum of its centred weights modulo
  // 2^32; `bytes_fit` tells whether every centred weight is a signed byte, which the byte form
  // needs. Each is filled when first used.
  std::vector<std::int8_t> byte_blocks;
  std::vector<std::int32_t> filter_sums;
  bool bytes_fit = false;
};

// Whether the exact kernel computes this convolution itself: rank-4 shapes, at least one batch,
// group, output channel per group, input channel per group, kernel tap and output pixel, strides
// and dilations of at least 1, and zero points with which every centred input (of T's range) and
// weight fits in 16 bits. Every other convolution goes to the reference loop.
template <typename T>
bool ExactConvApplies(const ir::Shape& input_shape, const ir::Shape& weight_shape,
                      const ir::Shape& output_shape, const ir::Dilations& dilations,
                      const ir::Strides& strides, int groups, int input_zero_point,
                      int weight_zero_point);

// quantized_ops::QuantizedConv2d (same arguments, same result bit for bit) on the exact kernel
// of `isa` (narrowed to what the processor runs) where ExactConvApplies, else on the reference
// loop. `cache` may be null; otherwise the packed weights are kept there and reused while it
// Holds them. T is int8 or uint8.
template <typename T>
void QuantizedConv2dExact(std::int32_t* output, const T* input, const std::int8_t* weight,
                          const ir::Shape& input_shape, const ir::Shape& weight_shape,
                          const ir::Shape& output_shape, const ir::Dilations& dilations,
                          const ir::Padding& padding, const ir::Strides& strides, int groups,
                          int input_zero_point, int weight_zero_point,
                          cpu::Isa isa = cpu::KernelIsa(), PackedConvWeights* cache = nullptr);

// The weights of a transposed convolution turned round (each filter's taps in reverse order) and
// the direct kernel's packed form of them, kept between calls for weights that never change.
struct PackedTransConvWeights {
  bool Holds(const std::int8_t* weight) const { return filled && source == weight; }

  const std::int8_t* source = nullptr;
  bool filled = false;
  std::vector<std::int8_t> turned;  // [oc][i][KH - 1 - kh][KW - 1 - kw] = weight[oc][i][kh][kw]
  PackedConvWeights packed;
};

// Whether the exact kernel computes this transposed convolution itself: rank-4 shapes, at least
// one batch, group, input row and column, input channel per group, output channel per group,
// kernel tap and output pixel, and strides and dilations of at least 1. Every other one goes to
// the reference loop.
bool ExactTransConvApplies(const ir::Shape& input_shape, const ir::Shape& weight_shape,
                           const ir::Shape& output_shape, const ir::Dilations& dilations,
                           const ir::Strides& strides, int groups);

// quantized_ops::QuantizedTransConv2d (same arguments, same result bit for bit) on the exact
// kernel of `isa` (narrowed to what the processor runs) where ExactTransConvApplies, else on the
// reference loop. Every input element x[ih][iw] is placed at row ih * stride_h and column
// iw * stride_w of an otherwise zero plane, which a stride-1 convolution with the same dilation,
// the filters turned round and a top and left padding of (K - 1) * dilation - t and
// (K - 1) * dilation - l reads back in the output's positions. `cache` may be null; otherwise the
// turned and packed weights are kept there and reused while it Holds them.
void QuantizedTransConv2dExact(std::int32_t* output, const std::int8_t* input,
                               const std::int8_t* weight, const ir::Shape& input_shape,
                               const ir::Shape& weight_shape, const ir::Shape& output_shape,
                               const ir::Dilations& dilations, const ir::Padding& padding,
                               const ir::Strides& strides, int groups,
                               cpu::Isa isa = cpu::KernelIsa(),
                               PackedTransConvWeights* cache = nullptr);

}  // namespace nyra::execute::quantized_ops
