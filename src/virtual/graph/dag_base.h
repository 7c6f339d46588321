// A small directed graph with a value on every node and an attribute on every node and
// edge. Node ids are indices into `nodes_` and never change; the edges leaving a node are
// kept in insertion order under its id.
#pragma once

#include <map>
#include <vector>

namespace nyra {

template <typename NodeT, typename AttrT>
class DagBase {
 public:
  struct DagNode {
    NodeT value;
    AttrT payload;
  };
  struct DagEdge {
    int src = 0;
    int dst = 0;
    AttrT payload;
  };

  // Appends a copy of `edge` to the edges of its source; duplicates are kept.
  void Connect(const DagEdge& edge) { edges_[edge.src].push_back(edge); }

  std::vector<DagNode> nodes_;
  std::map<int, std::vector<DagEdge>> edges_;
};

}  // namespace nyra
