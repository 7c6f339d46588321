// Builders of IR tensors and single nodes shared by the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ir/node_variant.h"
#include "ir/tensor.h"

namespace nyra::test {

// A tensor of default type and shape named `id`: enough where only the name (and maybe the
// element type) matters.
inline ir::Tensor T(const std::string& id, ir::DataType type = ir::DataType::UInt8) {
  return ir::Tensor{.type = type, .id = id};
}

// The layout that a tensor of `rank` extents gets in the test graphs.
inline ir::Layout LayoutForRank(std::size_t rank) {
  switch (rank) {
    case 0:
      return ir::Layout{};
    case 1:
      return ir::layout::x;
    case 2:
      return ir::layout::HW;
    case 3:
      return ir::layout::NHW;
    default:
      return ir::layout::NCHW;
  }
}

// A tensor named `id` of the given extents, laid out by rank.
inline ir::Tensor MakeTensor(const std::string& id,
                             std::vector<std::int32_t> extents = {1, 16, 8, 8},
                             ir::DataType type = ir::DataType::Int8) {
  const ir::Layout layout = LayoutForRank(extents.size());
  return ir::Tensor{.type = type, .shape = ir::Shape(std::move(extents), layout), .id = id};
}

// A float tensor named `id` of the given extents (the Graphviz export fixtures).
inline ir::Tensor T(const std::string& id, std::vector<std::int32_t> extents,
                    ir::DataType type = ir::DataType::Float32) {
  return MakeTensor(id, std::move(extents), type);
}

// A node of type NT whose output is T(output), the rest set by `fill`.
template <typename NT>
ir::InternalNodeVariant Make(const std::string& output, const std::function<void(NT&)>& fill) {
  NT node;
  node.output = T(output);
  fill(node);
  return ir::InternalNodeVariant(std::move(node));
}

// Make with the output named "out".
template <typename NT>
ir::InternalNodeVariant Make(const std::function<void(NT&)>& fill) {
  return Make<NT>("out", fill);
}

}  // namespace nyra::test
