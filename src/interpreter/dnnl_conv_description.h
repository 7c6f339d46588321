// What a convolution or deconvolution node becomes in oneDNN's terms: operand dims, the
// weights' plain layout, strides, dilations and paddings.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

namespace nyra::execute::dnnl_ops {

struct ConvDescription {
  dnnl::algorithm algorithm = dnnl::algorithm::convolution_direct;
  dnnl::memory::dims src;
  dnnl::memory::dims weights;
  dnnl::memory::format_tag weights_tag = dnnl::memory::format_tag::oihw;
  dnnl::memory::dims bias;
  dnnl::memory::dims dst;
  dnnl::memory::dims strides;
  dnnl::memory::dims dilations;  // oneDNN's count: 0 for an undilated kernel
  dnnl::memory::dims padding_l;  // top, left
  dnnl::memory::dims padding_r;  // bottom, right
};

// The description of `node` for Primitive (dnnl::convolution_forward or
// dnnl::deconvolution_forward) with destination type `dst_type`. A convolution with an
// integer destination reads a source padded by the caller and gets zero oneDNN padding.
// Instances: Conv2d and QuantizedConv2d with convolution_forward, TransConv2d and
// QuantizedTransConv2d with deconvolution_forward.
template <class Node, class Primitive>
ConvDescription DescribeConv(const Node& node, dnnl::memory::data_type dst_type);

}  // namespace nyra::execute::dnnl_ops
