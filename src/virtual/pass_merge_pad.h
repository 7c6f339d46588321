// Pad fusion: an explicit Pad in front of a quantized convolution or a max pool is folded into
// the consumer's own padding where that gives the same result.
#pragma once

#include "ir/graph.h"

namespace nyra::compile {

// One matcher sweep per function, in ascending name order, over a Pad read as the data input of
// a QuantizedConv2d. The Pad is folded (the convolution reads the Pad's input and its padding
// becomes its own plus the Pad's amounts) only when the pad value, converted to the data type
// as the interpreter's Pad does, equals the border the convolution applies itself (its input
// zero point, an Int32VecConstant) and no amount is negative; otherwise the Pad stays, standing
// right before the convolution. A Pad in front of a QuantizedTransConv2d is never folded: that
// padding crops the output. A folded Pad that is read elsewhere too throws
// std::runtime_error("Nodes are not preserved"). The graphs have an empty quantisation map and a
// zero counter.
ir::InternalModule passFusePadAndQConv(const ir::InternalModule& module);

// The same for a Pad read by a MaxPool2d over Int8 or UInt8 data, whose own border is the type's
// minimum.
ir::InternalModule passFusePadAndMaxPool(const ir::InternalModule& module);

}  // namespace nyra::compile
