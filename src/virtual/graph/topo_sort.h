// Dependency order, producers before readers: of the nodes of one graph (depth first
// from its OutputNode) and of a list of subgraphs (by the tensors they pass on).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/relations.h"

namespace nyra::compile {

// The nodes that the OutputNode depends on, each after its arguments, the OutputNode last;
// no OutputNode gives an empty graph. The result has an empty quantisation map and a zero
// counter. An argument that no node produces throws std::out_of_range; a cycle among the
// nodes throws std::runtime_error naming a node on it.
ir::InternalGraph TopologicalSort(const ir::InternalGraph& graph);

// The subgraphs with output tensors, each after the subgraphs whose outputs it reads (as
// its Vars). A list of at most one is returned as it is. Throws std::out_of_range when a
// subgraph has no Var, std::runtime_error for a cycle among the subgraphs.
std::vector<ir::InternalGraph> TopologicalSort(const std::vector<ir::InternalGraph>& graphs);

// Working state of the sort of one graph; lives for one call.
class SortTop {
 public:
  explicit SortTop(const ir::InternalGraph& graph);

  // Emits `id` after everything it depends on, unless it is emitted already.
  void VisitArgs(const std::string& id);

  const Relations& relations() const { return relations_; }
  ir::InternalGraph TakeSorted() { return std::move(sorted_); }

 private:
  Relations relations_;
  ir::InternalGraph sorted_;
  std::set<std::string> visited_;
};

// Working state of the sort of a subgraph list; subgraphs are known by their index.
class SubgraphSortTop {
 public:
  explicit SubgraphSortTop(const std::vector<ir::InternalGraph>& graphs);

  // True (and an INFO log) when some subgraph depends on itself through its producers.
  bool HasCycles() const;
  std::vector<ir::InternalGraph> Run();
  void VisitArgs(int index);

 private:
  std::map<int, ir::InternalGraph> graphs_;
  std::map<int, std::vector<std::string>> var_inputs_;
  std::map<int, std::vector<int>> producers_;
  std::vector<int> start_list_;
  std::vector<ir::InternalGraph> sorted_;
  std::set<int> visited_;
};

}  // namespace nyra::compile
