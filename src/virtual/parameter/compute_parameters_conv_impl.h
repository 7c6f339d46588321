// Weight blobs of convolutions and matrix multiplies in the order the IP reads them: blocks
// of `channels` output channels by `channels` (int8) or `channels` / 2 (bf16) input channels,
// ordered output block, input block, kernel row, kernel column, output channel, input
// channel. Second-generation convolution blobs may hold compressed chunks. The compute
// functions are pure and return the record with offset 0.
#pragma once

#include <vector>

#include "virtual/parameter/subgraph_parameters.h"

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::ir {
struct Conv2d;
struct FloatVecConstant;
struct Int8VecConstant;
struct MatMul;
struct QuantizedConv2d;
struct QuantizedTransConv2d;
struct TransConv2d;
}  // namespace nyra::ir

namespace nyra::compile {
class CCfg;
class Relations;
}  // namespace nyra::compile

namespace nyra::compile::parameter {

// Generic IP and first-generation chip, T = QuantizedConv2d or QuantizedTransConv2d: the
// int8 weights in IP order (the small-channel layout for a small-channel node, a compacted
// kernel with three-column ranges for a depthwise node dilated in both directions), each
// channels x channels block transposed under Vertical loading unless the node is depthwise.
// The configuration is not read. Throws std::invalid_argument for an architecture
// CheckParameterArch rejects, std::out_of_range for an unknown tensor id or a weight shape of
// fewer than four extents, and std::runtime_error naming the node when the weight is not an
// Int8VecConstant matching its shape or the input zero point is not a non-empty
// Int32VecConstant.
template <typename T>
ConvParameter ComputeConvParameters(const T& node, const Relations& relations, const Arch& arch,
                                    const CCfg& ccfg);

extern template ConvParameter ComputeConvParameters<ir::QuantizedConv2d>(const ir::QuantizedConv2d&,
                                                                         const Relations&,
                                                                         const Arch&, const CCfg&);
extern template ConvParameter ComputeConvParameters<ir::QuantizedTransConv2d>(
    const ir::QuantizedTransConv2d&, const Relations&, const Arch&, const CCfg&);

// Second-generation chip, T = Conv2d, TransConv2d (bf16 weights from a FloatVecConstant) or
// QuantizedConv2d, QuantizedTransConv2d (int8 weights). A small-channel node stores its
// small-channel layout uncompressed; every other node stores one chunk per channel block,
// compressed when packing is allowed and a valid packing exists, the chunks back to back
// from byte 0 of a blob that keeps its uncompressed length. Reads `disable_weight_packing`
// and `scheduler_config.wide_input_mode`. Throws std::runtime_error "Vertical load is not
// supported on BF16 mode" for bf16 weights of a node that is not depthwise under Vertical
// loading; other errors as ComputeConvParameters, with the weight shape unpacked as OIHW.
template <typename T>
Orvik2ConvParameter ComputeConvOrvik2Parameters(const T& node, const Relations& relations,
                                                const Arch& arch, const CCfg& ccfg);

extern template Orvik2ConvParameter ComputeConvOrvik2Parameters<ir::Conv2d>(const ir::Conv2d&,
                                                                            const Relations&,
                                                                            const Arch&,
                                                                            const CCfg&);
extern template Orvik2ConvParameter ComputeConvOrvik2Parameters<ir::TransConv2d>(
    const ir::TransConv2d&, const Relations&, const Arch&, const CCfg&);
extern template Orvik2ConvParameter ComputeConvOrvik2Parameters<ir::QuantizedConv2d>(
    const ir::QuantizedConv2d&, const Relations&, const Arch&, const CCfg&);
extern template Orvik2ConvParameter ComputeConvOrvik2Parameters<ir::QuantizedTransConv2d>(
    const ir::QuantizedTransConv2d&, const Relations&, const Arch&, const CCfg&);

// Transposes, in place, each of the first in_blocks * out_blocks * kernel_h * kernel_w
// blocks of ch x ch values; nothing when that product or ch is below 1. A vector too short
// for the blocks throws std::out_of_range.
template <typename T>
void TransposeIOLowChannels(std::vector<T>& weights, int in_blocks, int out_blocks, int kernel_h,
                            int kernel_w, int ch);

extern template void TransposeIOLowChannels<signed char>(std::vector<signed char>&, int, int, int,
                                                         int, int);

// Second-generation chip: the constant operand of a MatMul, cut into column blocks of
// `channels` (Int32 output: int8 weights) or `channels` / 2 (Float32 output: bf16 weights)
// columns. Any other output type throws std::runtime_error "Unsupported MatMul type".
Orvik2ConvParameter ComputeMatMulBf16Parameters(const ir::MatMul& node, const Relations& relations,
                                                const Arch& arch);

// T = Int8VecConstant or FloatVecConstant: the `input` operand when T produces it, else the
// `data` operand; a record with an empty blob when neither is a T. Throws
// std::invalid_argument for an architecture CheckParameterArch rejects, std::out_of_range for
// an unknown tensor id, and std::runtime_error naming the constant when its values do not
// match its NHW shape (or the shape does not unpack as NHW).
template <typename T>
Orvik2ConvParameter ComputeMatMulParametersImpl(const ir::MatMul& node, const Relations& relations,
                                                const Arch& arch);

extern template Orvik2ConvParameter ComputeMatMulParametersImpl<ir::Int8VecConstant>(
    const ir::MatMul&, const Relations&, const Arch&);
extern template Orvik2ConvParameter ComputeMatMulParametersImpl<ir::FloatVecConstant>(
    const ir::MatMul&, const Relations&, const Arch&);

}  // namespace nyra::compile::parameter
