// Joins neighbouring subgraphs of a cut again wherever the merged subgraph stays valid, no
// cycle between subgraphs arises and the total absolute overlap does not grow (greedy, best
// gain first), or makes exactly the merges that the user lists in `manual_sg_merge_map`.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "virtual/graph/dag_base.h"
#include "virtual/graph/graph_code_emit.h"

namespace nyra::compile {

// A scored subgraph: on a node its own graph, on an edge the merge of the edge's two ends.
struct SubgraphCutData {
  ir::InternalGraph graph;
  double score = 0.0;  // absolute overlap
  std::string name;    // "0", "1", ... for cut subgraphs; "<producer>-<consumer>" for merges
};

class SubgraphCutOptimizer : public DagBase<ir::InternalGraph, std::optional<SubgraphCutData>> {
 public:
  SubgraphCutOptimizer(const std::vector<ir::InternalGraph>& subgraphs,
                       const std::vector<std::string>& graph_outputs,
                       const SubgraphCompiler& compiler, const std::string& manual_merge_map);
  virtual ~SubgraphCutOptimizer() = default;

  // The merged subgraphs of the live nodes, in node id order.
  std::vector<ir::InternalGraph> Run();
  std::vector<ir::InternalGraph> ManualMergeOverride();

  virtual SubgraphCutData CalculateSubgraphScore(const ir::InternalGraph& graph);
  void CalculateEdgeScore();
  ir::InternalGraph MergeSubgraph(int producer, int consumer);
  void CycleBreaker();
  std::map<int, std::vector<std::pair<int, int>>> FindAllEdges() const;
  void PruneDanglingOutputs(ir::InternalGraph& graph);

  SubgraphCompiler compiler_;
  std::vector<std::string> subgraph_inputs_;
  std::vector<std::string> graph_outputs_;
  std::string manual_merge_map_;

 private:
  SubgraphCutData ScoreSubgraph(const ir::InternalGraph& graph);
};

std::ostream& operator<<(std::ostream& os, const SubgraphCutOptimizer& optimizer);

// The pieces of `text` between occurrences of `c`, empty pieces included.
std::vector<std::string> StringSplit(const std::string& text, char c);

// Merges the subgraphs of a cut; a list of one subgraph comes back as it is. The result is in
// topological order. The manual merge list: entries "from,to" separated by "|"; "empty" or
// an empty text entry is skipped. A malformed list or a merge that the cut does not allow
// throws std::invalid_argument; a manual merge that fails validation std::runtime_error.
std::vector<ir::InternalGraph> PassOptimiseSubgraphCutting(
    const std::vector<ir::InternalGraph>& subgraphs, const std::vector<std::string>& graph_outputs,
    const SubgraphCompiler& compiler, const std::string& manual_merge_map);

}  // namespace nyra::compile
