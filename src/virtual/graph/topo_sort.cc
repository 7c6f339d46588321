// Depth-first post-order emission for the two topological sorts.
#include "virtual/graph/topo_sort.h"

#include <deque>
#include <stdexcept>
#include <utility>

#include <glog/logging.h>

namespace nyra::compile {

SortTop::SortTop(const ir::InternalGraph& graph) : relations_(graph) {}

void SortTop::VisitArgs(const std::string& id) {
  // An explicit stack keeps deep chains off the call stack; the emission order is that of
  // the recursive post-order visit. `on_path` holds the ids whose arguments are still being
  // visited: meeting one of them again means the graph has a cycle, on which the plain
  // visit would never end.
  struct Frame {
    std::string id;
    const std::vector<std::string>* args;
    std::size_t next;
  };
  if (visited_.count(id)) return;
  std::vector<Frame> stack;
  std::set<std::string> on_path;
  stack.push_back({id, &relations_.arguments.at(id), 0});
  on_path.insert(id);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.args->size()) {
      const std::string& arg = (*top.args)[top.next++];
      if (visited_.count(arg)) continue;
      if (on_path.count(arg)) {
        throw std::runtime_error("Found a cycle in the graph through node '" + arg + "'");
      }
      const auto* args = &relations_.arguments.at(arg);
      on_path.insert(arg);
      stack.push_back({arg, args, 0});
      continue;
    }
    sorted_.operators.push_back(relations_.ops.at(top.id));
    visited_.insert(top.id);
    on_path.erase(top.id);
    stack.pop_back();
  }
}

ir::InternalGraph TopologicalSort(const ir::InternalGraph& graph) {
  SortTop sort(graph);
  for (const auto& [id, node] : sort.relations().ops) {
    if (!node.is<ir::OutputNode>()) continue;
    sort.VisitArgs(id);
    break;
  }
  return sort.TakeSorted();
}

namespace {

// The tensors a subgraph passes on: the inputs of its final OutputNode.
const std::vector<ir::Tensor>& SubgraphOutputs(const ir::InternalGraph& graph) {
  CHECK(!graph.operators.empty() && graph.operators.back().is<ir::OutputNode>())
      << "A subgraph must end with its OutputNode";
  return graph.operators.back().get<ir::OutputNode>()->outputs;
}

}  // namespace

SubgraphSortTop::SubgraphSortTop(const std::vector<ir::InternalGraph>& graphs) {
  const int count = static_cast<int>(graphs.size());
  for (int i = 0; i < count; ++i) {
    graphs_.emplace(i, graphs[i]);
    producers_[i];
    for (const auto& node : graphs[i].operators) {
      if (const auto* var = node.get<ir::Var>()) var_inputs_[i].push_back(var->output.id);
    }
  }
  for (int i = 0; i < count; ++i) {
    // Every subgraph reads its data through Vars; one without any breaks the cutters'
    // contract.
    if (!var_inputs_.count(i)) throw std::out_of_range("map::at");
  }
  for (int i = 0; i < count; ++i) {
    for (const auto& output : SubgraphOutputs(graphs_.at(i))) {
      for (const auto& [j, inputs] : var_inputs_) {
        bool appended = false;
        for (const auto& input : inputs) {
          if (input != output.id || j == i) continue;
          producers_[j].push_back(i);
          appended = true;
        }
        if (!appended) start_list_.push_back(i);
      }
    }
  }
}

bool SubgraphSortTop::HasCycles() const {
  for (const auto& [i, producers] : producers_) {
    std::deque<int> queue(producers.begin(), producers.end());
    std::set<int> seen;
    while (!queue.empty()) {
      const int entry = queue.front();
      queue.pop_front();
      if (entry == i) {
        LOG(INFO) << "Found cycle between node " << i << " and " << i;
        return true;
      }
      if (!seen.insert(entry).second) continue;
      const auto& next = producers_.at(entry);
      queue.insert(queue.end(), next.begin(), next.end());
    }
  }
  return false;
}

void SubgraphSortTop::VisitArgs(int index) {
  // Recursion depth is the longest chain of subgraphs, which stays small.
  if (visited_.count(index)) return;
  for (int producer : producers_.at(index)) VisitArgs(producer);
  sorted_.push_back(graphs_.at(index));
  visited_.insert(index);
}

std::vector<ir::InternalGraph> SubgraphSortTop::Run() {
  for (int index : start_list_) VisitArgs(index);
  return std::move(sorted_);
}

std::vector<ir::InternalGraph> TopologicalSort(const std::vector<ir::InternalGraph>& graphs) {
  if (graphs.size() <= 1) return graphs;
  SubgraphSortTop sort(graphs);
  if (sort.HasCycles()) throw std::runtime_error("Found cycles while performing topological sort");
  return sort.Run();
}

}  // namespace nyra::compile
