// Node-kind groups shared by the three graph cutters.
#pragma once

#include "ir/node_variant.h"

namespace nyra::compile::cutter_internal {

inline bool IsConstantNode(const ir::InternalNodeVariant& node) {
  return node.is<ir::FloatVecConstant>() || node.is<ir::Int32VecConstant>() ||
         node.is<ir::Int8VecConstant>();
}

inline bool IsConvolutionNode(const ir::InternalNodeVariant& node) {
  return node.is<ir::Conv2d>() || node.is<ir::QuantizedConv2d>() || node.is<ir::TransConv2d>() ||
         node.is<ir::QuantizedTransConv2d>();
}

inline bool IsActivationNode(const ir::InternalNodeVariant& node) {
  return node.is<ir::ActRegular>() || node.is<ir::ActResidual>() || node.is<ir::ActRegularBf16>() ||
         node.is<ir::ActResidualBf16>();
}

}  // namespace nyra::compile::cutter_internal
