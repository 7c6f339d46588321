// The two node variants: the external form that host modules and saved IR files carry, and the
// internal form that passes, the compiler, the quantizer and the interpreter work on. The
// alternative index is the tag written into every serialised graph, so the order is fixed.
#pragma once

#include <cstdint>
#include <type_traits>

#include <nop/types/variant.h>

#include "ir/nodes.h"

namespace nyra::ir {

// 51 alternatives; index = position.
// clang-format off
using InternalNodeVariant = nop::Variant<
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
    ActRegular,            // 17
    ActResidual,           // 18
    Upsampling,            // 19
    OutputNode,            // 20
    MaxPool2d,             // 21
    LeakyReLU,             // 22
    SiLU,                  // 23
    HSwish,                // 24
    Fc,                    // 25
    AvgPooling2d,          // 26
    Mean,                  // 27
    Concatenate,           // 28
    UpsamplingFp,          // 29
    MinMaxObserver,        // 30
    MovingAvgObserver,     // 31
    HistogramObserver,     // 32
    LeakyReLUFp,           // 33
    SiLUFp,                // 34
    HSwishFp,              // 35
    HardTanh,              // 36
    TransConv2d,           // 37
    QuantizedTransConv2d,  // 38
    GELU,                  // 39
    Sigmoid,               // 40
    LayerNorm,             // 41
    MatMul,                // 42
    Attention,             // 43
    ActRegularBf16,        // 44
    ActResidualBf16,       // 45
    ActInternal,           // 46
    ConvertMatMulLayout,   // 47
    MatReduceMax,          // 48
    ConvertType,           // 49
    Transpose>;            // 50
// clang-format on

// 41 alternatives: the internal list without the fused activations, observers and bf16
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

inline constexpr std::int32_t kInternalNodeCount = 51;
inline constexpr std::int32_t kExternalNodeCount = 41;

namespace detail {
template <typename T, typename... Ts>
constexpr std::int32_t IndexIn(nop::Variant<Ts...>*) {
  constexpr bool matches[] = {std::is_same_v<T, Ts>...};
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(sizeof...(Ts)); ++i) {
    if (matches[i]) return i;
  }
  return -1;
}
template <typename... Ts>
constexpr std::int32_t CountOf(nop::Variant<Ts...>*) {
  return static_cast<std::int32_t>(sizeof...(Ts));
}
}  // namespace detail

// Serialised index of node type T in the internal variant.
template <typename T>
inline constexpr std::int32_t kInternalIndexOf =
    detail::IndexIn<T>(static_cast<InternalNodeVariant*>(nullptr));

// Serialised index of node type T in the external variant, -1 for internal-only nodes.
template <typename T>
inline constexpr std::int32_t kExternalIndexOf =
    detail::IndexIn<T>(static_cast<NodeVariant*>(nullptr));

static_assert(detail::CountOf(static_cast<InternalNodeVariant*>(nullptr)) == kInternalNodeCount);
static_assert(detail::CountOf(static_cast<NodeVariant*>(nullptr)) == kExternalNodeCount);
static_assert(kInternalIndexOf<Transpose> == 50 && kExternalIndexOf<Transpose> == 40);
static_assert(kInternalIndexOf<Sigmoid> == 40 && kExternalIndexOf<Sigmoid> == 32);
static_assert(kInternalIndexOf<Upsampling> == 19 && kExternalIndexOf<Upsampling> == 17);
static_assert(kExternalIndexOf<ActRegular> == -1 && kExternalIndexOf<HistogramObserver> == -1);

}  // namespace nyra::ir
