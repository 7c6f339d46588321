// How the quantizer's graph passes see each node type: a float operator that calibration and
// the quantize transform handle, an observer, or a node they refuse. Every alternative of the
// internal node variant sits in exactly one group, so a new node type breaks the build here
// until it is placed.
#pragma once

#include <concepts>

#include <nop/types/variant.h>

#include "ir/node_variant.h"
#include "ir/nodes.h"

namespace nyra::quantizer {

template <typename T, typename... Ts>
concept OneOf = (std::same_as<T, Ts> || ...);

// The float32 operators a calibrated network may hold.
template <typename T>
concept CalibratedFloatNode =
    OneOf<T, ir::Var, ir::FloatVecConstant, ir::ReLU, ir::AddOp, ir::Conv2d, ir::BiasAdd,
          ir::OutputNode, ir::MaxPool2d, ir::AvgPooling2d, ir::Concatenate, ir::UpsamplingFp,
          ir::LeakyReLUFp, ir::SiLUFp, ir::HSwishFp, ir::HardTanh, ir::TransConv2d>;

// The calibration observers.
template <typename T>
concept ObserverNode = OneOf<T, ir::MinMaxObserver, ir::MovingAvgObserver, ir::HistogramObserver>;

// Quantized, integer-path, bf16 and float nodes the quantizer has no rule for.
template <typename T>
concept UnsupportedByQuantizer =
    OneOf<T, ir::Int32VecConstant, ir::Quantize, ir::Dequantize, ir::Clip, ir::QuantizedConv2d,
          ir::QuantizedAdd, ir::QuantizedMul, ir::Requantize, ir::Cast, ir::Pad,
          ir::Int8VecConstant, ir::ActRegular, ir::ActResidual, ir::Upsampling, ir::LeakyReLU,
          ir::SiLU, ir::HSwish, ir::Fc, ir::Mean, ir::QuantizedTransConv2d, ir::GELU, ir::Sigmoid,
          ir::LayerNorm, ir::MatMul, ir::Attention, ir::ActRegularBf16, ir::ActResidualBf16,
          ir::ActInternal, ir::ConvertMatMulLayout, ir::MatReduceMax, ir::ConvertType,
          ir::Transpose>;

namespace detail {
template <typename... Ts>
constexpr bool EachInOneGroup(nop::Variant<Ts...>*) {
  return ((static_cast<int>(CalibratedFloatNode<Ts>) + static_cast<int>(ObserverNode<Ts>) +
               static_cast<int>(UnsupportedByQuantizer<Ts>) ==
           1) &&
          ...);
}
}  // namespace detail

static_assert(detail::EachInOneGroup(static_cast<ir::InternalNodeVariant*>(nullptr)),
              "every internal node type belongs to exactly one quantizer group");

}  // namespace nyra::quantizer
