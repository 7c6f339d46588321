// Labelling, cut-point choice, branch building and recursive division of the legacy
// cutter.
#include "virtual/graph/cut_graph_legacy.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "virtual/graph/cutter_internal.h"
#include "virtual/graph/graph_code_emit.h"
#include "virtual/graph/topo_sort.h"

namespace nyra::compile {

bool IsConstant(const ir::InternalNodeVariant& node) {
  return cutter_internal::IsConstantNode(node);
}

bool IsEmptyGraph(const ir::InternalGraph& graph) { return IsEmptySubgraph(graph); }

// The graph, configuration and architecture are held by reference, so all three must outlive the
// object.
DivideGraph::DivideGraph(const ir::InternalGraph& graph, const CCfg& config, const Arch& arch)
    : max_area_(0), graph_(graph), config_(config), arch_(arch), rel_(graph) {
  const int height = config_.max_tile_height;
  const int width = config_.max_tile_width;
  // The product of two 32-bit limits is formed in 64 bits so that large limits compare
  // as they are.
  max_area_ = static_cast<int64_t>(std::min<int32_t>(height, arch_.max_tile_height)) *
              std::min<int32_t>(width, arch_.max_tile_width);
}

bool DivideGraph::IsDivisible(const std::string& name) const {
  const ir::InternalNodeVariant& node = rel_.ops.at(name);
  return !node.is<ir::QuantizedConv2d>() && !node.is<ir::Var>() && !IsConstant(node) &&
         !node.is<ir::OutputNode>();
}

// The product is formed in 64 bits, and an output with fewer than four extents makes at() throw
// std::out_of_range.
int64_t DivideGraph::Area(const std::string& name) const {
  const std::vector<int32_t>& extents = rel_.ops.at(name).Visit(GetTensor{}).shape.shape;
  return static_cast<int64_t>(extents.at(2)) * extents.at(3);
}

void DivideGraph::AssignBranch(const std::string& name, int32_t branch) {
  // The label goes in before the visited test, so a finished node still collects the labels of
  // later outputs, but its producers do not. If outputs 0 and 1 both read N, and N reads M, N ends
  // with {0, 1} and M with {0}: two labels mark the node where the paths part, not everything
  // above it.
  branches_[name].insert(branch);
  if (visited_.count(name)) return;
  for (const std::string& producer : rel_.arguments.at(name)) {
    if (IsConstant(rel_.ops.at(producer))) continue;
    AssignBranch(producer, branch);
  }
  // Appending after the producers puts each node behind those it reads, the order in which
  // ChooseCuts hands a pending cut downstream.
  order_.push_back(name);
  visited_.insert(name);
}

// Two paths that rejoin yield one end, because the result is a set: if both consumers lead to
// residual R the answer is {R}, while separate residuals give {R1, R2}. A path also stops at a
// node whose consumer count is not one.
std::set<std::string> DivideGraph::IsNestedResidual(const std::string& name) {
  if (rel_.ops.at(name).is<ir::Var>()) return {};
  const Relations::NodeIds& consumers = rel_.consumers.at(name);
  if (consumers.size() != 2) return {};
  for (const std::string& consumer : consumers) {
    if (rel_.ops.at(consumer).is<ir::OutputNode>()) return {};
  }
  std::set<std::string> ends;
  for (const std::string& consumer : consumers) {
    std::string at = consumer;
    while (true) {
      const ir::InternalNodeVariant& node = rel_.ops.at(at);
      if (node.is<ir::OutputNode>() || node.is<ir::ActResidual>()) break;
      const Relations::NodeIds& next = rel_.consumers.at(at);
      if (next.size() != 1) break;
      at = next.front();
    }
    ends.insert(at);
  }
  return ends;
}

void DivideGraph::ChooseCuts() {
  // A pending cut is carried along the visiting order until a divisible node with a single label
  // takes it, or another rule overwrites or clears it.
  bool pending = false;
  const std::set<int32_t> no_labels;
  for (const std::string& n : order_) {
    const auto labels = branches_.find(n);
    const std::set<int32_t>& b = labels == branches_.end() ? no_labels : labels->second;
    const Relations::NodeIds& consumers = rel_.consumers.at(n);

    if (!IsDivisible(n)) {
      // A large graph input is cut behind the first node that makes it smaller.
      if (!rel_.ops.at(n).is<ir::Var>()) continue;
      if (consumers.size() != 1 || Area(n) < max_area_) continue;
      std::string c = consumers.front();
      while (!IsDivisible(c) && rel_.consumers.at(c).size() == 1) c = rel_.consumers.at(c).front();
      // With a limit of 256 x 256 = 65536, a 512 x 512 input (262144) whose convolution feeds a
      // 256 x 256 activation is cut at that activation: 65536 is not below the limit but is below
      // the input's area.
      if (IsDivisible(c) && (Area(c) < max_area_ || Area(c) < Area(n))) {
        cuts_.insert(c);
        pending = false;
      }
      continue;
    }
    if (b.empty()) continue;

    if (b.size() == 1) {
      if (pending) {
        cuts_.insert(n);
        pending = false;
        continue;
      }
      bool shrinking = false;
      for (const std::string& c : consumers) {
        if (rel_.ops.at(c).is<ir::OutputNode>()) continue;
        if (Area(c) < Area(n)) {
          shrinking = true;
          break;
        }
      }
      const std::set<std::string> ends = IsNestedResidual(n);
      // Non-empty ends imply exactly two consumers, and then the size rule is not applied, however
      // large the node is. A single common end adds no cut.
      if (ends.empty()) {
        if (Area(n) >= max_area_ && shrinking) {
          if (consumers.size() > 1) {
            cuts_.insert(n);
          } else {
            // With one consumer the cut moves on to a later node, so that the smaller activation
            // rather than this large one crosses the boundary.
            pending = true;
          }
        }
      } else if (ends.size() == 2 && !ends.count(kGraphOutputsId)) {
        cuts_.insert(ends.begin(), ends.end());
      }
      continue;
    }

    // Labelled by two or more outputs: the outputs' paths part here.
    if (consumers.empty()) {
      pending = true;
      continue;
    }
    // This overwrites a cut still pending from an earlier node. With two consumers, one of them
    // the graph output, the node is not cut and the pending cut passes on; with three or more it
    // is cut regardless.
    pending = std::find(consumers.begin(), consumers.end(), kGraphOutputsId) != consumers.end();
    if (consumers.size() == 1) {
      pending = true;
    } else if (consumers.size() == 2) {
      if (!pending) cuts_.insert(n);
    } else {
      cuts_.insert(n);
      pending = false;
    }
  }
}

void DivideGraph::BuildBranch(const std::string& name, std::vector<std::string>& branch,
                              const std::string& stop, std::set<std::string>& inputs) {
  if (visited_.count(name)) return;
  // The stop exemption lets a root that is itself a cut point expand into its producers instead of
  // ending its own branch at once.
  if (name != stop && cuts_.count(name)) {
    // Not marked visited: a cut point is listed wherever the walk meets it.
    inputs.insert(name);
    branch.push_back(name);
    return;
  }
  for (const std::string& producer : rel_.arguments.at(name)) {
    BuildBranch(producer, branch, stop, inputs);
  }
  branch.push_back(name);
  visited_.insert(name);
}

ir::InternalGraph DivideGraph::CreateGraph(const std::vector<std::string>& branch,
                                           const std::set<std::string>& roots) {
  ir::InternalGraph subgraph;
  std::set<std::string> taken;
  // The last entry is left out of the loop because it is the root: it is in the root set too, but
  // has to stay an operator here. The branch must not be empty.
  for (std::size_t i = 0; i + 1 < branch.size(); ++i) {
    const std::string& name = branch[i];
    // A cut point read along several paths occurs repeatedly in the branch; only its first
    // occurrence is kept.
    if (!taken.insert(name).second) continue;
    const ir::InternalNodeVariant& node = rel_.ops.at(name);
    if (roots.count(name) && !node.is<ir::Var>()) {
      subgraph.operators.emplace_back(ir::Var{node.Visit(GetTensor{})});
    } else {
      subgraph.operators.push_back(node);
    }
  }
  const ir::InternalNodeVariant& root = rel_.ops.at(branch.back());
  subgraph.operators.push_back(root);
  subgraph.operators.emplace_back(ir::OutputNode{{root.Visit(GetTensor{})}});
  return subgraph;
}

std::vector<ir::InternalGraph> DivideGraph::DoIt() {
  const std::vector<std::string> outputs = graph_.GetOutputs();
  for (const std::string& output : outputs) {
    if (output == kGraphOutputsId || !rel_.ops.count(output)) {
      throw std::runtime_error("The graph output '" + output + "' is produced by no node");
    }
  }

  for (std::size_t i = 0; i < outputs.size(); ++i) {
    AssignBranch(outputs[i], static_cast<int32_t>(i));
  }
  ChooseCuts();

  std::set<std::string> roots(outputs.begin(), outputs.end());
  std::set<std::string> processed;
  std::vector<std::vector<std::string>> branch_list;
  while (!roots.empty()) {
    std::set<std::string> boundary;
    for (const std::string& root : roots) {
      // Marks left by the labelling walk or by another root would end this walk early, even
      // leaving the branch empty. Clearing them also means that a shared node that is no cut point
      // is walked again for each root that needs it.
      visited_.clear();
      std::vector<std::string> branch;
      BuildBranch(root, branch, root, boundary);
      branch_list.push_back(std::move(branch));
    }
    processed.insert(roots.begin(), roots.end());
    std::set<std::string> next;
    for (const std::string& name : boundary) {
      // A cut point reached from several rounds is built only once, which also ends the loop, as
      // the graph has finitely many nodes.
      if (!processed.count(name)) next.insert(name);
    }
    roots = std::move(next);
  }

  std::vector<ir::InternalGraph> subgraphs;
  subgraphs.reserve(branch_list.size());
  // Built only after the loop, when the processed set holds the cut points of all rounds; earlier,
  // a cut point awaiting its own round would be copied as an operator without its producers.
  for (const auto& branch : branch_list) subgraphs.push_back(CreateGraph(branch, processed));
  return subgraphs;
}

void RecCutter(const Arch& arch, const CCfg& config, const ir::InternalGraph& graph,
               std::vector<ir::InternalGraph>& subgraphs) {
  DivideGraph division(graph, config, arch);
  std::vector<ir::InternalGraph> parts = division.DoIt();
  if (parts.size() == 1) {
    subgraphs.push_back(std::move(parts.front()));
    return;
  }
  // Each part has one output, so deeper divisions see single labels and cut only by the size and
  // residual rules.
  for (const ir::InternalGraph& part : parts) RecCutter(arch, config, part, subgraphs);
}

std::vector<ir::InternalGraph> PassCutGraphLegacy(const ir::InternalGraph& graph, const Arch& arch,
                                                  const CCfg& config) {
  if (IsEmptyGraph(graph)) return {graph};
  std::vector<ir::InternalGraph> subgraphs;
  RecCutter(arch, config, graph, subgraphs);
  // Division lists the outputs' subgraphs before those of the cut points they read, so the list
  // has to be sorted.
  return TopologicalSort(subgraphs);
}

}  // namespace nyra::compile
