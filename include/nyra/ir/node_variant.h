// The node variant of the IR a host builds, which host modules and saved IR files carry. The
// alternative index is the tag written into every serialised graph, so the order is fixed.
#pragma once

#include <nop/types/variant.h>

#include "nyra/ir/nodes.h"

namespace nyra::ir {

// 41 alternatives: the compiler's internal list without the fused activations, observers and bf16
// nodes, and with Sigmoid before TransConv2d. Indices 0 to 16 agree with the internal form;
// from 17 on a node's index must be mapped by its type.
// clang-format off
using NodeVariant = nop::Variant<
    Var,                   // 0
    FloatVecConstant,      // 1
    Int32VecConstant,      // 2
    ReLU,                  // 3
    AddOp,                 // 4
    Quantize,              // 5
    Dequantize,            // 6
    Conv2d,                // 7
    Clip,                  // 8
    QuantizedConv2d,       // 9
    QuantizedAdd,          // 10
    QuantizedMul,          // 11
    Requantize,            // 12
    BiasAdd,               // 13
    Cast,                  // 14
    Pad,                   // 15
    Int8VecConstant,       // 16
    Upsampling,            // 17
    OutputNode,            // 18
    MaxPool2d,             // 19
    LeakyReLU,             // 20
    SiLU,                  // 21
    HSwish,                // 22
    Fc,                    // 23
    AvgPooling2d,          // 24
    Mean,                  // 25
    Concatenate,           // 26
    UpsamplingFp,          // 27
    LeakyReLUFp,           // 28
    SiLUFp,                // 29
    HSwishFp,              // 30
    HardTanh,              // 31
    Sigmoid,               // 32
    TransConv2d,           // 33
    QuantizedTransConv2d,  // 34
    GELU,                  // 35
    LayerNorm,             // 36
    MatMul,                // 37
    Attention,             // 38
    ConvertType,           // 39
    Transpose>;            // 40
// clang-format on

}  // namespace nyra::ir
