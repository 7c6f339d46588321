// Node-kind groups and the failure helper shared by the three graph cutters.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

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

// A host graph can break these conditions, so they reach the caller as exceptions that
// carry the text a failed check would print.
[[noreturn]] inline void FailCheck(std::string_view condition, std::string_view message) {
  std::ostringstream text;
  text << "Check failed: " << condition << " " << message;
  throw std::runtime_error(text.str());
}

template <typename A, typename B>
[[noreturn]] void FailEqualityCheck(std::string_view condition, const A& a, const B& b,
                                    std::string_view message) {
  std::ostringstream text;
  text << "Check failed: " << condition << " (" << a << " vs. " << b << ") " << message;
  throw std::runtime_error(text.str());
}

}  // namespace nyra::compile::cutter_internal
