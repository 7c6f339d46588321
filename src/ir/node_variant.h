// The internal node variant that passes, the compiler, the quantizer and the interpreter work on,
// beside the external one of host modules, and the serialised index of each node type in both.
// The alternative index is the tag written into every serialised graph, so the order is fixed.
#pragma once

#include <cstdint>
#include <type_traits>

#include <nop/types/variant.h>

#include "ir/nodes.h"
#include "nyra/ir/node_variant.h"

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
