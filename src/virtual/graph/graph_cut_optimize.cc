#include "virtual/graph/graph_cut_optimize.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

#include <glog/logging.h>

#include "virtual/graph/topo_sort.h"
#include "virtual/print_containers.h"

namespace nyra::compile {
namespace {

const ir::OutputNode& LastOutputNode(const ir::InternalGraph& graph) {
  CHECK(!graph.operators.empty()) << "subgraph without an OutputNode";
  const auto* out = graph.operators.back().get<ir::OutputNode>();
  CHECK(out != nullptr) << "subgraph does not end with its OutputNode";
  return *out;
}

std::vector<std::string> OutputIds(const ir::InternalGraph& graph) {
  std::vector<std::string> ids;
  for (const auto& t : LastOutputNode(graph).outputs) ids.push_back(t.id);
  return ids;
}

bool Contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

std::vector<std::string> StringSplit(const std::string& text, char c) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (true) {
    const auto at = text.find(c, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

SubgraphCutOptimizer::SubgraphCutOptimizer(const std::vector<ir::InternalGraph>& subgraphs,
                                           const std::vector<std::string>& graph_outputs,
                                           const SubgraphCompiler& compiler,
                                           const std::string& manual_merge_map)
    : compiler_(compiler), graph_outputs_(graph_outputs), manual_merge_map_(manual_merge_map) {
  for (const auto& subgraph : subgraphs) nodes_.push_back(DagNode{subgraph, std::nullopt});
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].payload = ScoreSubgraph(nodes_[i].value);
    nodes_[i].payload->name = std::to_string(i);
    const auto inputs = nodes_[i].value.GetInputs();
    subgraph_inputs_.insert(subgraph_inputs_.end(), inputs.begin(), inputs.end());
  }
  std::vector<std::vector<std::string>> output_sets;
  for (const auto& subgraph : subgraphs) {
    output_sets.push_back(IsEmptySubgraph(subgraph) ? std::vector<std::string>{}
                                                    : OutputIds(subgraph));
  }
  for (std::size_t i = 0; i < subgraphs.size(); ++i) {
    if (IsEmptySubgraph(subgraphs[i])) continue;
    for (const auto& node : subgraphs[i].operators) {
      const auto* var = node.get<ir::Var>();
      if (var == nullptr) continue;
      for (std::size_t j = 0; j < subgraphs.size(); ++j) {
        if (j == i || !Contains(output_sets[j], var->output.id)) continue;
        Connect(DagEdge{static_cast<int>(j), static_cast<int>(i), std::nullopt});
        break;
      }
    }
  }
  if (manual_merge_map_.empty()) {
    CycleBreaker();
    CalculateEdgeScore();
  }
}

SubgraphCutData SubgraphCutOptimizer::ScoreSubgraph(const ir::InternalGraph& graph) {
  SubgraphCutData data{graph, 0.0, ""};
  if (IsEmptySubgraph(graph)) return data;
  const auto overlap = compiler_.CalculateAbsoluteOverlap(graph);
  if (overlap) data.score = static_cast<double>(*overlap);
  return data;
}

SubgraphCutData SubgraphCutOptimizer::CalculateSubgraphScore(const ir::InternalGraph& graph) {
  return ScoreSubgraph(graph);
}

ir::InternalGraph SubgraphCutOptimizer::MergeSubgraph(int producer, int consumer) {
  const ir::InternalGraph& a = nodes_.at(producer).value;
  const ir::InternalGraph& b = nodes_.at(consumer).value;
  std::vector<ir::Tensor> outputs = LastOutputNode(a).outputs;
  LastOutputNode(b);
  ir::InternalGraph merged;
  merged.operators.assign(a.operators.begin(), a.operators.end() - 1);
  auto produced = [&](const std::string& id) {
    return std::find_if(outputs.begin(), outputs.end(),
                        [&](const ir::Tensor& t) { return t.id == id; });
  };
  for (const auto& node : b.operators) {
    const auto* var = node.get<ir::Var>();
    if (var == nullptr) {
      merged.operators.push_back(node);
      continue;
    }
    const auto it = produced(var->output.id);
    if (it == outputs.end()) {
      merged.operators.push_back(node);
      continue;
    }
    if (!Contains(graph_outputs_, var->output.id) &&
        std::count(subgraph_inputs_.begin(), subgraph_inputs_.end(), var->output.id) == 1) {
      outputs.erase(it);
    }
  }
  auto* out = merged.operators.back().get<ir::OutputNode>();
  CHECK(out != nullptr);
  out->outputs.insert(out->outputs.end(), outputs.begin(), outputs.end());
  return TopologicalSort(merged);
}

void SubgraphCutOptimizer::CalculateEdgeScore() {
  for (auto& entry : edges_) {
    for (auto& edge : entry.second) {
      if (edge.payload) continue;
      const ir::InternalGraph merged = MergeSubgraph(edge.src, edge.dst);
      if (!compiler_.ValidateSubgraph(merged)) continue;
      edge.payload = CalculateSubgraphScore(merged);
      edge.payload->name = nodes_[edge.src].payload->name + "-" + nodes_[edge.dst].payload->name;
    }
  }
  for (auto& entry : edges_) {
    auto& edges = entry.second;
    edges.erase(std::remove_if(edges.begin(), edges.end(),
                               [](const DagEdge& e) { return !e.payload.has_value(); }),
                edges.end());
  }
}

std::map<int, std::vector<std::pair<int, int>>> SubgraphCutOptimizer::FindAllEdges() const {
  std::map<int, std::vector<std::pair<int, int>>> result;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].payload) continue;
    const auto outs = OutputIds(nodes_[i].value);
    for (std::size_t j = 0; j < nodes_.size(); ++j) {
      if (!nodes_[j].payload) continue;
      const auto ins = nodes_[j].value.GetInputs();
      const bool reads = std::any_of(outs.begin(), outs.end(),
                                     [&](const std::string& id) { return Contains(ins, id); });
      if (reads) result[static_cast<int>(i)].emplace_back(static_cast<int>(i), static_cast<int>(j));
    }
  }
  return result;
}

void SubgraphCutOptimizer::CycleBreaker() {
  const auto relation = FindAllEdges();
  std::vector<std::pair<int, int>> redundant;
  for (const auto& [s, pairs] : relation) {
    if (pairs.size() < 2) continue;
    for (const auto& pair : pairs) {
      const int d = pair.second;
      std::vector<int> stack;
      for (const auto& other : pairs) {
        if (other != pair) stack.push_back(other.second);
      }
      std::set<int> expanded;
      while (!stack.empty()) {
        const int next = stack.back();
        stack.pop_back();
        if (next == d) {
          redundant.push_back(pair);
          break;
        }
        const auto found = relation.find(next);
        if (found == relation.end() || !expanded.insert(next).second) continue;
        for (const auto& p : found->second) stack.push_back(p.second);
      }
    }
  }
  for (auto& entry : edges_) {
    auto& edges = entry.second;
    edges.erase(std::remove_if(edges.begin(), edges.end(),
                               [&](const DagEdge& e) {
                                 return std::find(redundant.begin(), redundant.end(),
                                                  std::make_pair(e.src, e.dst)) != redundant.end();
                               }),
                edges.end());
  }
}

void SubgraphCutOptimizer::PruneDanglingOutputs(ir::InternalGraph& graph) {
  std::set<std::string> consumed;
  for (const auto& node : nodes_) {
    if (!node.payload) continue;
    for (const auto& id : node.payload->graph.GetInputs()) consumed.insert(id);
  }
  ir::OutputNode* out_node =
      graph.operators.empty() ? nullptr : graph.operators.back().get<ir::OutputNode>();
  CHECK_NOTNULL(out_node);
  std::vector<ir::Tensor> kept;
  for (const auto& t : out_node->outputs) {
    if (consumed.contains(t.id) || Contains(graph_outputs_, t.id)) kept.push_back(t);
  }
  out_node->outputs = std::move(kept);
}

std::vector<ir::InternalGraph> SubgraphCutOptimizer::Run() {
  if (!manual_merge_map_.empty()) return ManualMergeOverride();
  while (true) {
    double best = 0.0;
    const DagEdge* chosen = nullptr;
    for (const auto& entry : edges_) {
      for (const auto& edge : entry.second) {
        const double gain =
            nodes_[edge.dst].payload->score + nodes_[edge.src].payload->score - edge.payload->score;
        if (gain >= best) {
          chosen = &edge;
          best = gain;
        }
      }
    }
    if (chosen == nullptr) break;
    const int s = chosen->src;
    const int d = chosen->dst;
    const auto inputs_d = nodes_[d].value.GetInputs();
    for (const auto& id : nodes_[s].value.GetInputs()) {
      if (!Contains(inputs_d, id)) continue;
      const auto it = std::find(subgraph_inputs_.begin(), subgraph_inputs_.end(), id);
      CHECK(it != subgraph_inputs_.end());
      subgraph_inputs_.erase(it);
    }
    const auto& s_edges = edges_[s];
    const auto first =
        std::find_if(s_edges.begin(), s_edges.end(), [&](const DagEdge& e) { return e.dst == d; });
    CHECK(first != s_edges.end());
    SubgraphCutData merged = *first->payload;
    PruneDanglingOutputs(merged.graph);
    nodes_[s].value = merged.graph;
    nodes_[s].payload = std::move(merged);
    nodes_[d].payload.reset();

    std::vector<int> targets;
    for (const auto& e : edges_[d]) targets.push_back(e.dst);
    for (const auto& e : edges_[s]) {
      if (e.dst != d) targets.push_back(e.dst);
    }
    edges_[d].clear();
    edges_[s].clear();
    for (int t : targets) Connect(DagEdge{s, t, std::nullopt});
    for (auto& entry : edges_) {
      for (auto& e : entry.second) {
        if (e.dst == s || e.dst == d) {
          e.dst = s;
          e.payload.reset();
        }
      }
    }
    CycleBreaker();
    CalculateEdgeScore();
  }
  std::vector<ir::InternalGraph> result;
  for (const auto& node : nodes_) {
    if (!node.payload) continue;
    ir::InternalGraph graph = node.value;
    PruneDanglingOutputs(graph);
    result.push_back(std::move(graph));
  }
  return result;
}

std::vector<ir::InternalGraph> SubgraphCutOptimizer::ManualMergeOverride() {
  std::vector<std::pair<int, int>> merges;
  for (const auto& entry : StringSplit(manual_merge_map_, '|')) {
    if (entry.empty() || entry == "empty") continue;
    const auto parsed = StringSplit(entry, ',');
    if (parsed.size() != 2) {
      std::string fields = "[";
      for (std::size_t i = 0; i < parsed.size(); ++i) fields += (i ? "," : "") + parsed[i];
      throw std::invalid_argument(
          "Check failed: parsed.size() == 2 Malformed subgraph cut string: " + entry + ": Parsed " +
          fields + "]");
    }
    const int to = std::stoi(parsed[1]);
    const int from = std::stoi(parsed[0]);
    merges.emplace_back(from, to);
  }
  std::set<int> removed;
  for (const auto& [from, to] : merges) {
    // A source merged away earlier, or a target equal to its source, would make a node
    // vanish from the result: both are rejected like an already-merged target.
    for (int node : {to, from}) {
      if (removed.count(node) || from == to) {
        throw std::invalid_argument("Check failed: !removed.count(to) Node " +
                                    std::to_string(node) + " has already been merged.");
      }
    }
    const auto from_edges = edges_.find(from);
    if (from_edges == edges_.end()) {
      throw std::invalid_argument("Check failed: from_edges != edges_.end() Source node " +
                                  std::to_string(from) + " doesn't have any destination edges");
    }
    const int target = to;
    const bool linked = std::any_of(from_edges->second.begin(), from_edges->second.end(),
                                    [&](const DagEdge& e) { return e.dst == target; });
    if (!linked) {
      std::vector<int> dsts;
      for (const auto& e : from_edges->second) dsts.push_back(e.dst);
      throw std::invalid_argument("Check failed: false Could not find destination node " +
                                  std::to_string(to) + " (available destinations are " +
                                  PrintVec<int>(dsts, ',') + ")");
    }
    ir::InternalGraph merged = MergeSubgraph(from, to);
    if (!compiler_.ValidateSubgraph(merged)) {
      throw std::runtime_error("Manual subgraph merge produces invalid graph");
    }
    nodes_[from].value = std::move(merged);
    for (auto& entry : edges_) {
      for (auto& e : entry.second) {
        if (e.dst == target) e.dst = from;
      }
    }
    removed.insert(to);
  }
  std::vector<ir::InternalGraph> result;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!removed.count(static_cast<int>(i))) result.push_back(nodes_[i].value);
  }
  return result;
}

std::ostream& operator<<(std::ostream& os, const SubgraphCutOptimizer& optimizer) {
  os << "SubgraphCutOptimizer{\n";
  os << "Nodes: [";
  for (std::size_t i = 0; i < optimizer.nodes_.size(); ++i) {
    const auto& payload = optimizer.nodes_[i].payload;
    if (!payload) continue;
    os << "{" << i << " '" << payload->name << "', " << payload->score << "} ";
  }
  os << "]\nEdges: [\n";
  for (const auto& entry : optimizer.edges_) {
    for (const auto& e : entry.second) {
      os << "\t(" << e.src << ", " << e.dst << ")[" << (e.payload ? e.payload->score : 0.0) << "]";
    }
    if (!entry.second.empty()) os << "\n";
  }
  os << "]\n}\n";
  return os;
}

std::vector<ir::InternalGraph> PassOptimiseSubgraphCutting(
    const std::vector<ir::InternalGraph>& subgraphs, const std::vector<std::string>& graph_outputs,
    const SubgraphCompiler& compiler, const std::string& manual_merge_map) {
  if (subgraphs.size() == 1) return subgraphs;
  SubgraphCutOptimizer optimizer(subgraphs, graph_outputs, compiler, manual_merge_map);
  return TopologicalSort(optimizer.Run());
}

}  // namespace nyra::compile
