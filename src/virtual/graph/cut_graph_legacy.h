// The legacy cutter: divides a graph recursively at the nodes where the paths of its
// outputs meet or part, where a large activation shrinks and where nested residual
// paths end, until a division yields one subgraph.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/relations.h"

namespace nyra::compile {

// True for the three constant kinds (float, int32 and int8 vectors).
bool IsConstant(const ir::InternalNodeVariant& node);

// True when the graph is a Var followed by the OutputNode and nothing else.
bool IsEmptyGraph(const ir::InternalGraph& graph);

// One division of one graph; built, run once and discarded.
class DivideGraph {
 public:
  // Reads the options max_tile_height and then max_tile_width.
  DivideGraph(const ir::InternalGraph& graph, const CCfg& config, const Arch& arch);

  // The subgraphs of one division: one per graph output and per cut point, each made of
  // the nodes its root needs down to the cut points below it, which become Vars. Throws
  // std::runtime_error when the graph does not end in its OutputNode or lists an output
  // that no node produces.
  std::vector<ir::InternalGraph> DoIt();

  // Labels `name` and, unless it was finished already, its producers with `branch`.
  void AssignBranch(const std::string& name, int32_t branch);
  // Where the two single-consumer paths from the node's two consumers end; empty for a
  // Var, for a node without exactly two consumers, or one read by the graph output.
  std::set<std::string> IsNestedResidual(const std::string& name);
  // Appends the ancestors of `name` down to the cut points (other than `stop`) in
  // finishing order, then `name`; the cut points met are added to `inputs`.
  void BuildBranch(const std::string& name, std::vector<std::string>& branch,
                   const std::string& stop, std::set<std::string>& inputs);
  // The subgraph of one branch: roots other than Vars become Vars, the branch's last node
  // is its only output.
  ir::InternalGraph CreateGraph(const std::vector<std::string>& branch,
                                const std::set<std::string>& roots);

  // Any node but a quantized convolution, a Var, a constant and the OutputNode.
  bool IsDivisible(const std::string& name) const;
  // Height times width (extents 2 and 3) of the node's output.
  int64_t Area(const std::string& name) const;

  const std::set<std::string>& cuts() const { return cuts_; }

 private:
  void ChooseCuts();

  std::set<std::string> cuts_;
  std::map<std::string, std::set<int32_t>> branches_;
  std::vector<std::string> order_;
  std::set<std::string> visited_;
  int64_t max_area_;
  const ir::InternalGraph& graph_;
  const CCfg& config_;
  const Arch& arch_;
  Relations rel_;
};

// Divides `graph` and appends the subgraphs that no longer divide to `subgraphs`.
void RecCutter(const Arch& arch, const CCfg& config, const ir::InternalGraph& graph,
               std::vector<ir::InternalGraph>& subgraphs);

// The cutting pass of the legacy cutting type; the subgraphs in dependency order.
std::vector<ir::InternalGraph> PassCutGraphLegacy(const ir::InternalGraph& graph, const Arch& arch,
                                                  const CCfg& config);

}  // namespace nyra::compile
