// Convolution node fields to oneDNN descriptor values.
#include "interpreter/dnnl_conv_description.h"

#include <type_traits>

#include "interpreter/dnnl_ops_internal.h"
#include "ir/nodes.h"

namespace nyra::execute::dnnl_ops {
namespace {

using dnnl::memory;

bool IsFloating(memory::data_type type) {
  return type == memory::data_type::f32 || type == memory::data_type::f16;
}

}  // namespace

template <class Node, class Primitive>
ConvDescription DescribeConv(const Node& node, memory::data_type dst_type) {
  constexpr bool kDeconvolution = std::is_same_v<Primitive, dnnl::deconvolution_forward>;
  static_assert(kDeconvolution || std::is_same_v<Primitive, dnnl::convolution_forward>);
  const auto& input = node.input.shape;
  const auto& weight = node.weight.shape;
  const auto& pad = node.padding;

  ConvDescription d;
  d.algorithm =
      kDeconvolution ? dnnl::algorithm::deconvolution_direct : dnnl::algorithm::convolution_direct;
  d.weights = internal::ToDims(weight.shape);
  // Shapes of another rank keep their extents: oneDNN then rejects them with dnnl::error.
  const bool four_dimensional = input.rank == 4 && weight.rank == 4;
  // oneDNN takes grouped weights with the group as a leading fifth dimension. A depthwise node
  // with 32 groups and 32 channels on both sides and a 3 x 3 kernel becomes {32, 1, 1, 3, 3}. The
  // channel extents come from the node and its input; only the kernel extents are read from the
  // weight shape.
  if (node.groups > 1) {
    d.weights_tag = memory::format_tag::goihw;
    if (four_dimensional) {
      d.weights = {node.groups, node.output_channels / node.groups, input.shape[1] / node.groups,
                   weight.shape[2], weight.shape[3]};
    }
  }
  d.bias = {node.output_channels};
  d.dst = internal::ToDims(node.output.shape.shape);
  d.strides = {node.strides.h, node.strides.w};
  // The node counts an undilated kernel as 1 where oneDNN counts it as 0.
  d.dilations = {node.dilations.h - 1, node.dilations.w - 1};
  d.src = internal::ToDims(input.shape);
  d.padding_l = {pad.t, pad.l};
  d.padding_r = {pad.b, pad.r};
  if (!kDeconvolution && !IsFloating(dst_type)) {
    // The caller padded the source (with the input zero point, which oneDNN's zero padding
    // cannot give).
    if (input.rank == 4) {
      // A 224 x 224 input with padding 1 on each side is described as 226 x 226 with no padding,
      // so the extents must match the padded copy the caller supplies.
      d.src = {input.shape[0], input.shape[1], input.shape[2] + pad.t + pad.b,
               input.shape[3] + pad.l + pad.r};
    }
    d.padding_l = {0, 0};
    d.padding_r = {0, 0};
  }
  return d;
}

// The template's body is visible only in this translation unit, so each pairing used elsewhere has
// to be instantiated here; a new node type needs its own line or it fails to link.
template ConvDescription DescribeConv<nyra::ir::Conv2d, dnnl::convolution_forward>(
    const nyra::ir::Conv2d&, memory::data_type);
template ConvDescription DescribeConv<nyra::ir::QuantizedConv2d, dnnl::convolution_forward>(
    const nyra::ir::QuantizedConv2d&, memory::data_type);
template ConvDescription DescribeConv<nyra::ir::TransConv2d, dnnl::deconvolution_forward>(
    const nyra::ir::TransConv2d&, memory::data_type);
template ConvDescription DescribeConv<nyra::ir::QuantizedTransConv2d, dnnl::deconvolution_forward>(
    const nyra::ir::QuantizedTransConv2d&, memory::data_type);

}  // namespace nyra::execute::dnnl_ops
