// The geometry a bound graph must have for the operators' loops and oneDNN's descriptors to stay
// inside their buffers. A stored graph comes from outside bytes, which may declare any extents
// and node fields; binding refuses what the operators would read or write past a buffer with.
#pragma once

#include <cstdint>

#include "ir/graph.h"

namespace nyra::execute::interpreter {

// Throws std::runtime_error naming the node (its output id) and the tensor or field at fault
// when a node of `graph` has
// - a tensor with a negative extent, or extents whose product is not its element count (a
//   product past the 32-bit count wraps);
// - a convolution (not transposed) without four extents in input, weight and output, with a
//   group count, step or dilation below 1, or with output rows and columns other than those its
//   window gives (the rule Compile applies to the host's module);
// - grouped convolution weights, as oneDNN describes them from the groups, the output channels
//   and the input channels, beyond the weight tensor;
// - an output buffer smaller than what its operator writes: an element-wise copy or conversion
//   (clip, cast, quantize, requantize, dequantize) writes one element per input element, max
//   pooling and padding one element of the input's type per output element;
// - an output whose planes (batch, channel) reach past the input's where the operator reads the
//   input's plane of each output plane (max pooling, padding, upsampling);
// - a float activation or resampling whose input elements are narrower than its output's, as
//   which its operator reads the input.
// With `operators_check_types` (the bf16 operators, which refuse element types other than their
// own before touching a buffer) the element types are left to the operators.
void CheckStoredGeometry(const ir::InternalGraph& graph, bool operators_check_types);

// Throws std::runtime_error naming the node, the side and the bound when an integer convolution
// (not transposed) of `graph` pads a side by more than `max_pad`, the widest border the
// architecture takes and Compile lets through: the convolution pads its input into a buffer of
// that border, so a stored border of a million rows would turn a few-byte input into gigabytes.
void CheckStoredBorders(const ir::InternalGraph& graph, std::int32_t max_pad);

}  // namespace nyra::execute::interpreter
