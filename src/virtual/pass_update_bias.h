// Bias update: the input zero point of every quantized convolution is folded into the bias
// constant of its BiasAdd, by sum w*(x - zp) = sum w*x - zp*sum w per output channel.
#pragma once

#include "ir/graph.h"
#include "ir/nodes.h"

namespace nyra::compile {

// The bias with B[c] += S_c * (-zp) for each output channel c < O, where O is extent 0 of the
// weights' shape, S_c the sum of the K = size / O int8 weights of channel c and zp the first
// zero-point value; 32-bit arithmetic that wraps. Values from index O on stay. The output tensor
// is the bias's. Too few values throw std::out_of_range; a weight of first extent 0 (or of no
// extents) throws std::runtime_error naming it.
ir::Int32VecConstant UpdateBias(const ir::Int8VecConstant& weights,
                                const ir::Int32VecConstant& bias,
                                const ir::Int32VecConstant& zero_point);

// For every BiasAdd over a QuantizedConv2d whose bias is an Int32VecConstant, replaces that
// constant in place by its update (the first BiasAdd of a shared bias decides). The graphs keep
// their nodes, order, quantisation map and counter. A convolution whose weight is not an
// Int8VecConstant or whose input zero point is not an Int32VecConstant throws
// std::runtime_error naming it; an id without producer throws std::out_of_range.
ir::InternalModule PassUpdateBias(const ir::InternalModule& module);

}  // namespace nyra::compile
