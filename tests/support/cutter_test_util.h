// Shared fixtures of the cutter tests: an architecture with chosen tile limits, a
// configuration, and readers of subgraph node and output ids.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/relations.h"
#include "support/fused_int8_graph.h"
#include "support/graph_builder.h"

namespace nyra::test {

// The second-generation preset with the given tile limits.
inline Arch ArchWithTile(int32_t height, int32_t width) {
  std::optional<Arch> arch = Arch::FromString("arch: \"AXOM180R0003\"");
  if (!arch) throw std::runtime_error("preset AXOM180R0003 is missing");
  arch->max_tile_height = height;
  arch->max_tile_width = width;
  return *arch;
}

// A configuration from YAML text ("" keeps every default).
inline compile::CCfg Config(const std::string& text = "") {
  if (text.empty()) return compile::CCfg();
  std::optional<compile::CCfg> config = compile::CCfg::FromString(text);
  if (!config) throw std::runtime_error("not a configuration map: " + text);
  return *config;
}

// The ids listed by the graph's last node, its OutputNode.
inline std::vector<std::string> OutputIds(const ir::InternalGraph& graph) {
  std::vector<std::string> ids;
  for (const auto& t : graph.operators.back().get<ir::OutputNode>()->outputs) ids.push_back(t.id);
  return ids;
}

// The ids of the nodes a subgraph computes: neither Vars, constants nor the OutputNode.
inline std::vector<std::string> ComputedIds(const ir::InternalGraph& graph) {
  std::vector<std::string> ids;
  for (const auto& node : graph.operators) {
    if (node.is<ir::Var>() || node.is<ir::OutputNode>() || node.is<ir::FloatVecConstant>() ||
        node.is<ir::Int32VecConstant>() || node.is<ir::Int8VecConstant>()) {
      continue;
    }
    ids.push_back(node.Visit(compile::GetTensor{}).id);
  }
  return ids;
}

// The ids of a subgraph's Vars, in operator order.
inline std::vector<std::string> VarIds(const ir::InternalGraph& graph) {
  std::vector<std::string> ids;
  for (const auto& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>()) ids.push_back(var->output.id);
  }
  return ids;
}

}  // namespace nyra::test
