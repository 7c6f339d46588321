// Conversion to convolutions: means, average pools, fully connected layers and lone
// requantisations become quantized convolution chains (QuantizedConv2d, BiasAdd, Requantize,
// Clip, Cast) that the integer code generator can compile and the later passes fuse.
#pragma once

#include <string>
#include <vector>

#include "config/arch.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/tensor.h"

namespace nyra::compile {

// The first node of kind T (FloatVecConstant or Int32VecConstant) in `graph`'s operator list
// whose output id is `id`. None throws std::runtime_error
// "Check failed: ret != nullptr Could not find node in graph".
template <typename T>
const T* FindNodeChecked(const ir::InternalGraph& graph, const std::string& id);

// `shape`'s extents followed by extents of 1 up to `dims`, in layout x (whatever the rank), with
// the same element count. A shape of more than `dims` extents throws std::runtime_error
// "Check failed: shape.rank <= dims Padding to fewer dims than originally".
ir::Shape PadToDims(const ir::Shape& shape, int dims);

// Appends the chain that stands in for `node` (Mean, AvgPooling2d, Fc or Requantize): the eight
// constants "conv_replaced_<out>_is<n>", "_iz", "_ws", "_wz", "_ris", "_riz", "_ros", "_roz"
// (n numbering on from the graph's counter, which each constant increments first), then the
// QuantizedConv2d "_out" (1x1 geometry attributes but the strides (`stride`, `stride_w`, the
// latter `stride` when 0), `groups`, `output_channels`, unit input and
// weight scales, input zero point `input_zp`), the Requantize "_req" (per-channel input scales
// `scales`, `output_scale`, `output_zp`), the BiasAdd "_bias_out", the Clip "_clip" (the range of
// the node's output type: -128..127 for Int8, else 0..255) and the Cast that produces the node's
// own output, in that order, which is not dependency order. A node input of fewer than two
// extents, or a scales vector of neither 1 nor `output_channels` values, throws
// std::runtime_error naming the node.
template <typename T>
void MakeConv(const T* node, ir::InternalGraph& graph, int input_zp, float output_scale,
              int output_zp, const std::vector<float>& scales, const ir::Tensor& weights,
              const ir::Tensor& bias, int groups, int output_channels, int stride = 1,
              int stride_w = 0);

// Appends a Quantize of `tensor` by `scale` and `zero_point` along `axis` whose output has
// `type`, `tensor`'s shape and the id "QuantizeReplaced" + tensor id; returns that output.
ir::Tensor MakeQuantize(ir::InternalGraph& graph, const ir::Tensor& tensor, const ir::Tensor& scale,
                        const ir::Tensor& zero_point, int axis, ir::DataType type);

// A Mean over H x W: a depthwise convolution of ones over the whole input, bias (s*H*W)/2 (s = 1
// for an Int8 output, -1 otherwise), output scale H*W times the mean's.
void BuildConvReplacement(const ir::Mean* node, const ir::InternalGraph& source,
                          ir::InternalGraph& target);
// An AvgPooling2d: the same convolution with scales 1/(H*W), zero points 0, output scale 1; the
// whole-window chain of a pool that a quantized addition reads works in that operand's domain
// (`scale`, `zero_point`: input and output zero point, scales `scale`/(H*W), output scale).
// A plane of more than 256 pixels is first pooled by a kh x kw convolution of ones at stride
// (kh, kw) with scales 1/(kh*kw) into "<out>_stage" (chain "conv_replaced_<out>_stage"), which
// the whole-window chain then reads: kh = kw = k for the smallest common divisor k of H and W
// that leaves at most 256 pixels, else the divisors kh of H and kw of W of the fewest window
// pixels whose windows and whose staged plane both hold at most 256. A pool of one channel, an
// ungrouped convolution whose weight block of Arch.channels words a pixel one weight bank holds,
// takes at most weight_mem_bank_size / channels pixels a window where that is fewer. A plane
// that no such pair stages throws std::runtime_error naming the node and the limit.
void BuildConvReplacement(const ir::AvgPooling2d* node, ir::InternalGraph& target, const Arch& arch,
                          float scale = 1.0F, std::int32_t zero_point = 0);
// An Fc: an ungrouped convolution whose weight is a copy "ConstantReplaced_<id>" of the Fc
// weight padded to four extents (quantised by a Quantize first when it is float).
void BuildConvReplacement(const ir::Fc* node, const ir::InternalGraph& source,
                          ir::InternalGraph& target);
// A Requantize not fed by a QuantizedConv2d or BiasAdd and read by a Concatenate or an
// Upsampling, or fed by an Upsampling (which blended in its input's domain): a depthwise 1x1
// identity convolution; any other Requantize is appended unchanged.
void BuildConvReplacement(const ir::Requantize* node, const Relations& relations,
                          const ir::InternalGraph& source, ir::InternalGraph& target);

// Every function, in ascending name order, rebuilt node by node with each Mean, AvgPooling2d, Fc
// and qualifying Requantize replaced by its chain at its place. The replaced nodes' constants
// stay. The graphs have an empty quantisation map; their counters number the new constants.
// Inputs of rank below 4 (Mean, AvgPooling2d) and quantisation constants without values throw
// std::runtime_error naming the node.
ir::InternalModule PassTransformToConv(const ir::InternalModule& module, const Arch& arch);

// The compile road reads convolution weights by their OIHW letters: a fully connected layer's
// weight, which the conversion pads to four extents in the flat layout x, is relabelled OIHW
// (same extents, same values) on its constant and on every reader.
ir::InternalModule PassFcWeightsAsOihw(const ir::InternalModule& module);

// A channel concatenation whose parts before the last are not whole multiples of
// `arch.channels` (nested concatenations flattened) holds padding between its parts once
// channels are padded. Only an ungrouped convolution reads such parts at their places (its
// padded weights put each channel there), also behind a Pad or an up-sampling; the caller of a
// graph output, a pool, a sum, an activation or a grouped convolution reads the channels back
// to back. A concatenation with any such reader is renamed "conv_replaced_<id>_parts" and read
// by a pointwise identity convolution chain (weights of one on the diagonal, zero bias) that
// produces the old id, in the concatenation's own domain when a sum reads it (the sum may fuse
// with the chain and read its accumulators in the chain's input scale), else in unit scales
// and zero points: every value passes exactly. Other graphs come back unchanged.
ir::InternalModule PassRepackConcatOutputs(const ir::InternalModule& module, const Arch& arch);

}  // namespace nyra::compile
