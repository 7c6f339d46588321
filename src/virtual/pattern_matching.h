// The pattern matcher on which the fusion passes are written: flat, name-linked records of
// one graph, operator-type patterns, the matcher itself and match-and-transform drivers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/relations.h"

namespace nyra::compile {

// The operator index of node type T: its position among the alternatives of
// InternalNodeVariant. Patterns name operator types only by this number.
template <typename T>
constexpr int OpIdx() {
  static_assert(ir::kInternalIndexOf<T> >= 0, "not an alternative of InternalNodeVariant");
  return ir::kInternalIndexOf<T>;
}

// A tree of accepted operator types. `ops` = {-1} accepts any node; any other list accepts
// the nodes whose index it holds (an empty list accepts nothing). Sub-pattern i of `inputs`
// must match the producer of the node's i-th recorded input; inputs past the sub-patterns
// are free, and no sub-patterns means the inputs are not examined.
struct OpTypePattern {
  std::vector<std::int32_t> ops;
  std::vector<OpTypePattern> inputs;

  // A copy of this pattern whose only sub-pattern is `input` (earlier ones are dropped), so
  // nested calls build single-input chains.
  OpTypePattern WithInput(OpTypePattern input) const;
};

// A pattern accepting any of the listed node types, in the listed order, with no
// sub-patterns.
template <typename... Ts>
OpTypePattern AnyOp() {
  return OpTypePattern{{OpIdx<Ts>()...}, {}};
}

// One node of the flat copy of a graph.
struct NodeDef {
  std::string name;  // the node's output id; "GraphOutputs" for the OutputNode
  std::int32_t op = 0;
  ir::InternalNodeVariant ir_node;
  // The ids the node reads, as Relations records its arguments (data and quantisation
  // parameters); for the OutputNode the graph's output ids.
  std::vector<std::string> inputs;

  NodeDef() = default;
  // A record for a node a generator creates; `inputs` are the ids the new node reads.
  NodeDef(const ir::InternalNodeVariant& node, const std::vector<std::string>& inputs);
};

// One matched node and the matches of the pattern's sub-patterns, in pattern order.
struct NodeMatch {
  NodeDef node;
  std::vector<NodeMatch> inputs;
};

// The flat copy of one graph: one record per node, in the graph's operator order.
struct GraphDef {
  std::vector<NodeDef> nodes;

  GraphDef() = default;
  // Throws std::out_of_range for an id of `op_ids` without an `ops` or `arguments` entry.
  explicit GraphDef(const Relations& relations);

  // The records' nodes in record order; the records' names and inputs are not consulted.
  // The graph has an empty quantisation map and a zero name counter.
  ir::InternalGraph GetInternalGraph() const;
};

// Called once per match with the match, the names of the matched nodes that read a tensor
// produced outside the match, the names of the matched nodes whose output is read outside
// it, and an empty list to fill with the records that take the match's place (producers
// before readers, every name of the third argument among them). Returns whether it changed
// the graph.
using MatchGenerator =
    std::function<bool(const NodeMatch& match, const std::set<std::string>& input_nodes,
                       const std::set<std::string>& output_nodes, std::vector<NodeDef>* new_nodes)>;

// Finds non-overlapping occurrences of a pattern in its own copy of a graph.
class GraphMatcher {
 public:
  explicit GraphMatcher(const GraphDef& graph_def);
  // `node_map` points into `graph_def`, so a copy would point into the original.
  GraphMatcher(const GraphMatcher&) = delete;
  GraphMatcher& operator=(const GraphMatcher&) = delete;

  // Appends every match of `pattern`, roots tried in record order; a node belongs to at
  // most one match. Returns true.
  bool GetOpTypeMatches(const OpTypePattern& pattern, std::vector<NodeMatch>* matches);

  // Tests `node` against `pattern`, filling `match` (left partly filled on failure). A node
  // named in `previously_matched`, a node with fewer recorded inputs than the pattern has
  // sub-patterns, and an input that names no record do not match.
  bool DoesOpTypeMatch(const NodeDef& node, const OpTypePattern& pattern,
                       const std::set<std::string>& previously_matched, NodeMatch* match);

  GraphDef graph_def;
  std::map<std::string, const NodeDef*> node_map;
};

// Inserts the names of the match's nodes, depth first.
void RecordMatchedNodes(const NodeMatch& match, std::set<std::string>* names);

// Record name -> record; a later record of the same name replaces an earlier one.
void MapNamesToNodes(const GraphDef& graph, std::map<std::string, const NodeDef*>* map);

// Tensor id -> the records that read it, once per listing.
void MapNodesToOutputs(const GraphDef& graph,
                       std::map<std::string, std::vector<const NodeDef*>>* map);

// Appends copies of the match's nodes breadth first from the root, each node once.
void MatchedNodesAsArray(const NodeMatch& match, std::vector<NodeDef>* nodes);

// Appends the match's nodes unchanged, for a generator that keeps its match as it was.
void CopyOriginalMatch(const NodeMatch& match, std::vector<NodeDef>* new_nodes);

// Rewrites `input` into `output` (another object): every match of `pattern` is replaced,
// at its root's position, by what `generator` returns for it; other records are copied.
// `changed`, when given, is ORed with the generator results. A generator that drops a node
// read outside its match makes the call log "Expected <name> to be preserved." for each such
// node and throw std::runtime_error("Nodes are not preserved"); `output` is then left cleared
// or partly filled and must not be used.
// `allow_inconsistencies` is kept for the callers and not consulted. Returns true.
bool MatchAndTransform(const GraphDef& input, const OpTypePattern& pattern,
                       const MatchGenerator& generator, bool allow_inconsistencies,
                       GraphDef* output, bool* changed);

// Applies MatchAndTransform to every function, in ascending name order, each until a sweep
// in which no generator reports a change. Every returned graph has an empty quantisation
// map and a zero name counter.
ir::InternalModule GlobalMatchTransform(const ir::InternalModule& module,
                                        const OpTypePattern& pattern,
                                        const MatchGenerator& generator,
                                        bool allow_inconsistencies);

}  // namespace nyra::compile
