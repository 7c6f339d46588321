// Small builders for the interpreter tests: tensors, graphs, an architecture and a configuration.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "ir/tensor.h"

namespace nyra::execute::interpreter::testing {

using ir::DataType;

inline ir::Layout LayoutOfRank(std::size_t rank) {
  switch (rank) {
    case 1:
      return ir::Layout{'C'};
    case 2:
      return ir::Layout{'H', 'W'};
    case 3:
      return ir::Layout{'C', 'H', 'W'};
    default:
      return ir::Layout{'N', 'C', 'H', 'W'};
  }
}

inline ir::Tensor T(const std::string& id, DataType type, std::vector<std::int32_t> extents) {
  const ir::Layout layout = LayoutOfRank(extents.size());
  return ir::Tensor{type, ir::Shape(std::move(extents), layout), id};
}

// A graph of the given nodes (node structs or variants), in order.
template <typename... Nodes>
ir::InternalGraph Graph(Nodes&&... nodes) {
  ir::InternalGraph graph;
  (graph.operators.emplace_back(std::forward<Nodes>(nodes)), ...);
  return graph;
}

inline ir::OutputNode Outputs(std::vector<ir::Tensor> tensors) {
  return ir::OutputNode{std::move(tensors)};
}

// A first-generation-style architecture; `has_axo2` makes it choose the bf16 kind.
inline Arch TestArch(bool has_axo2 = false) {
  Arch arch = Arch::FromString("arch: AXOK160R0001").value();
  arch.has_axo2 = has_axo2;
  return arch;
}

inline compile::CCfg DefaultCCfg() { return compile::CCfg(); }

}  // namespace nyra::execute::interpreter::testing
