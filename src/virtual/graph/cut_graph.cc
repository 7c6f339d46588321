// Region growing of the default cutter and the assembly of its regions into subgraphs.
#include "virtual/graph/cut_graph.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <utility>

#include <glog/logging.h>

#include "base/user_error.h"
#include "virtual/data_deps.h"
#include "virtual/graph/cutter_internal.h"
#include "virtual/graph/graph_code_emit.h"
#include "virtual/graph/region_cycles.h"
#include "virtual/graph/topo_sort.h"

namespace nyra::compile {
namespace {

using cutter_internal::IsActivationNode;
using cutter_internal::IsConstantNode;
using cutter_internal::IsConvolutionNode;

int32_t ReadLimit(int32_t arch_limit, const ConfigOption<int>& option) {
  const int value = option;
  return std::min<int32_t>(arch_limit, value);
}

}  // namespace

SubgraphCutter::SubgraphCutter(const ir::InternalGraph& graph, const Arch& arch, const CCfg& config)
    : arch_(arch),
      config_(config),
      max_height_(ReadLimit(arch.max_tile_height, config.max_tile_height)),
      max_width_(ReadLimit(arch.max_tile_width, config.max_tile_width)),
      rel_(graph),
      output_ids_(graph.GetOutputs()) {
  int32_t position = 0;
  for (const std::string& name : rel_.op_ids) {
    const ir::InternalNodeVariant& node = rel_.ops.at(name);
    if (const auto* var = node.get<ir::Var>()) {
      input_tensors_.insert_or_assign(name, var->output);
    } else if (!node.is<ir::OutputNode>()) {
      node_region_.insert_or_assign(name, position);
    }
    ++position;
  }

  // Constants travel with the one node that reads them. Only node ids are keys, so the
  // walk over the map is not disturbed by the relabelling.
  for (const auto& [name, region] : node_region_) {
    if (!IsConstantNode(rel_.ops.at(name))) continue;
    const Relations::NodeIds& consumers = rel_.consumers.at(name);
    if (consumers.size() != 1) {
      FailCheckValues("rel_.consumers.at(node).size() == 1", consumers.size(), 1,
                      "Found shared constant for node " + name);
    }
    if (consumers.front() == kGraphOutputsId) {
      throw std::runtime_error("The constant '" + name +
                               "' is read only by the graph output, so it belongs to no region");
    }
    MergeRegion(region, node_region_.at(consumers.front()));
  }
}

bool SubgraphCutter::IsVarOrOutput(const std::string& name) const {
  if (name == kGraphOutputsId) return true;
  const ir::InternalNodeVariant& node = rel_.ops.at(name);
  return node.is<ir::Var>() || node.is<ir::OutputNode>();
}

bool SubgraphCutter::NodeFitsInSingleTile(const std::string& node) {
  bool fits = true;
  // Every tensor is examined even after a failure: a tensor without the axis throws.
  auto examine = [&](const ir::Tensor& t) {
    if (IsConstantNode(rel_.ops.at(t.id))) return;
    if (t.shape.DimOf('H') > max_height_) {
      fits = false;
      return;
    }
    if (t.shape.DimOf('W') > max_width_) fits = false;
  };
  ir::InternalNodeVariant& op = rel_.ops.at(node);
  TensorInputDataVisitor inputs{[&](ir::Tensor& t) { examine(t); }};
  op.Visit(inputs);
  examine(op.Visit(GetTensor{}));
  return fits;
}

void SubgraphCutter::MergeRegion(int region_id, int merge_into_id) {
  CHECK_NE(region_id, merge_into_id);
  for (auto& [name, region] : node_region_) {
    if (region == region_id) region = merge_into_id;
  }
}

std::tuple<SubgraphCutter::RegionMap, std::vector<int32_t>> SubgraphCutter::GetCurrentRegions() {
  RegionMap regions;
  std::vector<int32_t> order;
  for (const auto& [name, region] : node_region_) {
    Region& entry = regions[region];
    entry.id = region;
    entry.nodes.insert(name);
  }
  std::set<int32_t> listed;
  for (const std::string& name : rel_.op_ids) {
    if (IsVarOrOutput(name)) continue;
    const int32_t region = node_region_.at(name);
    if (listed.insert(region).second) order.push_back(region);
  }
  for (auto& [id, region] : regions) {
    for (const std::string& name : region.nodes) {
      for (const std::string& consumer : rel_.consumers.at(name)) {
        if (IsVarOrOutput(consumer) || node_region_.at(consumer) == id) continue;
        region.outputs.insert(name);
        break;
      }
    }
  }
  return {std::move(regions), std::move(order)};
}

bool SubgraphCutter::CutLoopIteration() {
  auto [regions, order] = GetCurrentRegions();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const int32_t r = *it;
    for (const std::string& n : regions.at(r).outputs) {
      const ir::InternalNodeVariant& node = rel_.ops.at(n);
      const bool is_convolution = IsConvolutionNode(node);
      const bool takes_all = node.is<ir::Concatenate>() || node.is<ir::Cast>();
      if (!is_convolution && !takes_all) continue;
      bool merged = false;
      for (const std::string& consumer : rel_.consumers.at(n)) {
        if (IsVarOrOutput(consumer)) continue;
        if (is_convolution && !IsActivationNode(rel_.ops.at(consumer))) continue;
        const int32_t rc = node_region_.at(consumer);
        if (rc == r) continue;
        MergeRegion(rc, r);
        merged = true;
      }
      if (merged) return true;
    }
  }
  return false;
}

bool SubgraphCutter::CutLoopIterationPhase2() {
  auto [regions, order] = GetCurrentRegions();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const int32_t r = *it;
    const Region& region = regions.at(r);
    const bool fits =
        std::all_of(region.nodes.begin(), region.nodes.end(),
                    [&](const std::string& name) { return NodeFitsInSingleTile(name); });
    if (!fits) continue;
    for (const std::string& n : region.outputs) {
      const Relations::NodeIds& consumers = rel_.consumers.at(n);
      bool merged = false;
      for (const std::string& c : consumers) {
        if (rel_.ops.at(c).is<ir::Concatenate>()) continue;
        if (IsVarOrOutput(c)) continue;
        const int32_t rc = node_region_.at(c);
        if (rc == r) continue;
        if (!NodeFitsInSingleTile(c)) continue;
        // Taking rc in is refused when rc can also be reached from r through another
        // region: the merged region would then both feed and read that region.
        std::map<int, bool> visited;
        for (const std::string& c2 : consumers) {
          if (c2 == kGraphOutputsId) continue;
          const int32_t start = node_region_.at(c2);
          if (start != rc) BFS(regions, start, visited);
        }
        // So is rc reached from r's other outputs through another region: the final cycle
        // merge would then fold r, rc and the regions between into one region, past every
        // tile limit the merges here keep to.
        for (const std::string& other : region.outputs) {
          if (other == n) continue;
          for (const std::string& c2 : rel_.consumers.at(other)) {
            if (IsVarOrOutput(c2)) continue;
            const int32_t start = node_region_.at(c2);
            if (start != rc && start != r) BFS(regions, start, visited);
          }
        }
        const auto seen = visited.find(rc);
        if (seen != visited.end() && seen->second) continue;
        // Every node fitting one tile says nothing of the area limit or of the windows a
        // chain of convolutions reads: a region the code generator cannot tile is not made,
        // nor one whose tiles read their inputs three times over or more (the limit the cut
        // optimiser puts on its merges). A chain grown past that is cut into tiles so small
        // that each recomputes most of its neighbours' halo.
        if (!MergedRegionTilesWell(r, rc)) continue;
        MergeRegion(rc, r);
        merged = true;
      }
      if (merged) return true;
    }
  }
  return false;
}

bool SubgraphCutter::MergeCycles() {
  std::map<std::string, int32_t> merged = MergeCyclicRegions(rel_, node_region_);
  if (merged == node_region_) return false;
  node_region_ = std::move(merged);
  return true;
}

void SubgraphCutter::BFS(const RegionMap& regions, int start, std::map<int, bool>& visited) {
  visited[start] = true;
  std::deque<int> queue{start};
  while (!queue.empty()) {
    const int current = queue.front();
    queue.pop_front();
    std::set<int> reached;
    for (const std::string& name : regions.at(current).nodes) {
      for (const std::string& consumer : rel_.consumers.at(name)) {
        if (IsVarOrOutput(consumer) || IsConstantNode(rel_.ops.at(consumer))) continue;
        reached.insert(node_region_.at(consumer));
      }
    }
    for (const int region : reached) {
      bool& mark = visited[region];
      if (mark) continue;
      mark = true;
      queue.push_back(region);
    }
  }
}

ir::InternalGraph SubgraphCutter::BuildSubgraph(const std::set<std::string>& nodes,
                                                const std::set<std::string>& outputs) {
  std::set<std::string> defined = nodes;
  std::set<std::string> inputs;
  ir::InternalGraph subgraph;
  TensorInputDataVisitor add_input{[&](ir::Tensor& t) {
    if (defined.count(t.id)) return;
    const auto graph_input = input_tensors_.find(t.id);
    subgraph.operators.emplace_back(
        ir::Var{graph_input != input_tensors_.end() ? graph_input->second : t});
    defined.insert(t.id);
    inputs.insert(t.id);
  }};
  for (const std::string& name : nodes) rel_.ops.at(name).Visit(add_input);
  for (const std::string& name : nodes) subgraph.operators.push_back(rel_.ops.at(name));

  ir::OutputNode out;
  for (const std::string& name : outputs)
    out.outputs.push_back(rel_.ops.at(name).Visit(GetTensor{}));
  for (const std::string& name : output_ids_) {
    if (!defined.count(name) || inputs.count(name)) continue;
    out.outputs.push_back(rel_.ops.at(name).Visit(GetTensor{}));
  }
  subgraph.operators.emplace_back(std::move(out));
  return subgraph;
}

bool SubgraphCutter::MergedRegionTilesWell(int32_t a, int32_t b) {
  std::set<std::string> nodes;
  for (const auto& [name, region] : node_region_) {
    if (region == a || region == b) nodes.insert(name);
  }
  const auto known = tiles_well_.find(nodes);
  if (known != tiles_well_.end()) return known->second;
  std::set<std::string> outputs;
  for (const std::string& name : nodes) {
    for (const std::string& consumer : rel_.consumers.at(name)) {
      if (IsVarOrOutput(consumer) || nodes.count(consumer)) continue;
      outputs.insert(name);
      break;
    }
  }
  const ir::InternalGraph merged = TopologicalSort(BuildSubgraph(nodes, outputs));
  const bool well =
      WithinOverlapLimit(OverlapFactor(Relations(merged), arch_, config_), GetInputSize(merged));
  tiles_well_.emplace(std::move(nodes), well);
  return well;
}

std::vector<ir::InternalGraph> SubgraphCutter::AssembleSubgraphs() {
  auto [regions, order] = GetCurrentRegions();

  // A graph input that only feeds the graph output has no node to travel with.
  int32_t next_id = regions.empty() ? 0 : regions.rbegin()->first + 1;
  for (const std::string& name : rel_.op_ids) {
    if (!rel_.ops.at(name).is<ir::Var>()) continue;
    const Relations::NodeIds& consumers = rel_.consumers.at(name);
    if (consumers.size() != 1 || consumers.front() != kGraphOutputsId) continue;
    regions.emplace(next_id, Region{next_id, {name}, {name}});
    ++next_id;
  }

  std::vector<ir::InternalGraph> subgraphs;
  subgraphs.reserve(regions.size());
  for (const auto& [id, region] : regions) {
    subgraphs.push_back(BuildSubgraph(region.nodes, region.outputs));
  }
  return subgraphs;
}

std::vector<ir::InternalGraph> PassCutGraph(const ir::InternalGraph& graph, const Arch& arch,
                                            const CCfg& config) {
  SubgraphCutter cutter(graph, arch, config);
  while (cutter.CutLoopIteration()) {
  }
  // Phase two judges fits and cycles on a region graph without cycles; its own merges refuse
  // cycles, and the last pass only makes sure.
  cutter.MergeCycles();
  while (cutter.CutLoopIterationPhase2()) {
  }
  cutter.MergeCycles();
  std::vector<ir::InternalGraph> subgraphs = cutter.AssembleSubgraphs();
  for (ir::InternalGraph& subgraph : subgraphs) subgraph = TopologicalSort(subgraph);
  return TopologicalSort(subgraphs);
}

}  // namespace nyra::compile
