// Per-subgraph queries of the subgraph code emission.
#include "virtual/graph/graph_code_emit.h"

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>

#include "ir/relations.h"
#include "virtual/pass_export_dot.h"

namespace nyra::compile {

std::pair<int, int> FindParamOffsets(int subgraph_index, const ir::InternalGraph& subgraph,
                                     const NodeParameterMap& params) {
  std::map<std::string, int32_t> offsets;
  std::map<std::string, int32_t> sizes;
  for (const auto& [node_id, record] : params) {
    const std::string& name = node_id;  // lambdas may not capture a structured binding
    std::visit(
        [&](const auto& r) {
          offsets[name] = static_cast<int32_t>(r.offset);
          sizes[name] = static_cast<int32_t>(r.data.size());
        },
        record);
  }
  int32_t first = std::numeric_limits<int32_t>::max();
  int64_t total = 0;
  for (const ir::InternalNodeVariant& node : subgraph.operators) {
    const std::string id = node.Visit(GetTensor{}).id;
    if (!offsets.contains(id) || node.is<ir::Var>()) continue;
    first = std::min(first, offsets.at(id));
    total += sizes.at(id);
  }
  if (total == 0) return {-1, -1};
  const int64_t end = int64_t{first} + total;
  if (end > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("Parameters of subgraph " + std::to_string(subgraph_index) +
                             " end at byte " + std::to_string(end) +
                             "; a packed parameter buffer must stay below 2^31 bytes");
  }
  return {first, static_cast<int32_t>(end)};
}

bool IsEmptySubgraph(const ir::InternalGraph& graph) {
  return graph.operators.size() == 2 && graph.operators[0].is<ir::Var>() &&
         graph.operators[1].is<ir::OutputNode>();
}

bool CompareSubgraphs(const ir::InternalGraph& a, const ir::InternalGraph& b) {
  if (a.operators.size() != b.operators.size() || a.operators.empty()) return false;
  const auto* out_a = a.operators.back().get<ir::OutputNode>();
  const auto* out_b = b.operators.back().get<ir::OutputNode>();
  if (out_a == nullptr || out_b == nullptr) return false;
  for (size_t i = 0; i + 1 < a.operators.size(); ++i) {
    if (a.operators[i].Visit(GetTensor{}).id != b.operators[i].Visit(GetTensor{}).id) return false;
  }
  if (out_a->outputs.size() != out_b->outputs.size()) return false;
  for (size_t i = 0; i < out_a->outputs.size(); ++i) {
    if (out_a->outputs[i].id != out_b->outputs[i].id) return false;
  }
  return true;
}

void DumpSubgraphs(const std::vector<ir::InternalGraph>& subgraphs, const std::string& name) {
  ir::InternalModule module;
  for (size_t i = 0; i < subgraphs.size(); ++i) {
    module.functions["sub_" + std::to_string(i)] = subgraphs[i];
  }
  passExportToDot(module, name, "./");
}

}  // namespace nyra::compile
