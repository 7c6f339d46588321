// Matching operator-type patterns against the flat records of a graph and replacing the
// occurrences by what a pass's generator makes of them.
#include "virtual/pattern_matching.h"

#include <stdexcept>
#include <utility>

#include <glog/logging.h>

namespace nyra::compile {

// Finds subgraphs by operator type and swaps them for generated nodes. In each round
// GlobalMatchTransform flattens the graph through Relations into a GraphDef, MatchAndTransform
// lets GraphMatcher collect the matches and calls the generator for each, and GetInternalGraph
// turns the records back into a graph. Records are linked by output id alone, so a replacement
// must keep the ids that outside nodes read. The lookup maps hold pointers into record vectors,
// which must not grow or move while the maps are in use.
OpTypePattern OpTypePattern::WithInput(OpTypePattern input) const {
  OpTypePattern result;
  result.ops = ops;
  result.inputs.push_back(std::move(input));
  return result;
}

// The operator number comes from the variant itself, so it agrees with the numbers in patterns.
// `inputs` is not checked against the node; GlobalMatchTransform discards it after each sweep and
// derives it afresh from Relations.
NodeDef::NodeDef(const ir::InternalNodeVariant& node, const std::vector<std::string>& inputs)
    : name(node.Visit(GetTensor{}).id), op(node.index()), ir_node(node), inputs(inputs) {}

GraphDef::GraphDef(const Relations& relations) {
  nodes.reserve(relations.op_ids.size());
  for (const std::string& id : relations.op_ids) {
    const ir::InternalNodeVariant& node = relations.ops.at(id);
    NodeDef record;
    record.name = id;
    record.op = node.index();
    record.ir_node = node;
    record.inputs = relations.arguments.at(id);
    nodes.push_back(std::move(record));
  }
}

ir::InternalGraph GraphDef::GetInternalGraph() const {
  ir::InternalGraph graph;
  graph.operators.reserve(nodes.size());
  for (const NodeDef& record : nodes) graph.operators.push_back(record.ir_node);
  return graph;
}

GraphMatcher::GraphMatcher(const GraphDef& graph) : graph_def(graph) {
  // The map is built over the member copy, not the argument, so the matcher does not depend on the
  // caller's graph staying alive.
  MapNamesToNodes(graph_def, &node_map);
}

namespace {

bool TypeMatches(const NodeDef& node, const OpTypePattern& pattern) {
  // -1 is a wildcard only when it stands alone; in a longer list it is compared like an ordinary
  // index.
  if (pattern.ops.size() == 1 && pattern.ops.front() == -1) return true;
  for (const std::int32_t op : pattern.ops) {
    if (op == node.op) return true;
  }
  return false;
}

}  // namespace

// Matches from the root towards the producers, by recursion. Inputs are compared by position, so
// swapped operands do not match. `previously_matched` does not grow during the recursion, so a
// node read along two paths may fill two places of one match.
bool GraphMatcher::DoesOpTypeMatch(const NodeDef& node, const OpTypePattern& pattern,
                                   const std::set<std::string>& previously_matched,
                                   NodeMatch* match) {
  if (previously_matched.count(node.name) != 0) return false;
  if (!TypeMatches(node, pattern)) return false;
  match->node = node;
  if (pattern.inputs.empty()) return true;
  // A node that reads fewer tensors than the pattern constrains cannot hold the pattern.
  if (node.inputs.size() < pattern.inputs.size()) return false;
  for (std::size_t i = 0; i < pattern.inputs.size(); ++i) {
    const auto producer = node_map.find(node.inputs[i]);
    // An input nobody produces (a dangling id) has no record to match against.
    if (producer == node_map.end()) return false;
    // Entries are appended and never cleared, so the caller must pass a fresh match.
    match->inputs.emplace_back();
    if (!DoesOpTypeMatch(*producer->second, pattern.inputs[i], previously_matched,
                         &match->inputs.back())) {
      return false;
    }
  }
  return true;
}

// The search is greedy. Take three nodes Q1, Q2, Q3, each reading the one before, Q1 reading a
// node of another type, and a pattern of one Q over another. Q1 fails, Q2 matches together with
// Q1, and Q3 fails because Q2 is taken; it gets another chance only in a later sweep.
bool GraphMatcher::GetOpTypeMatches(const OpTypePattern& pattern, std::vector<NodeMatch>* matches) {
  std::set<std::string> used;
  for (const NodeDef& node : graph_def.nodes) {
    if (used.count(node.name) != 0) continue;
    NodeMatch match;
    if (!DoesOpTypeMatch(node, pattern, used, &match)) continue;
    // Names are reserved only after the whole pattern has matched, so a failed attempt leaves its
    // nodes free for other roots.
    RecordMatchedNodes(match, &used);
    matches->push_back(std::move(match));
  }
  return true;
}

void RecordMatchedNodes(const NodeMatch& match, std::set<std::string>* names) {
  names->insert(match.node.name);
  for (const NodeMatch& input : match.inputs) RecordMatchedNodes(input, names);
}

// The pointers stay valid only while `graph` lives and its record vector is left alone.
void MapNamesToNodes(const GraphDef& graph, std::map<std::string, const NodeDef*>* map) {
  for (const NodeDef& node : graph.nodes) (*map)[node.name] = &node;
}

void MapNodesToOutputs(const GraphDef& graph,
                       std::map<std::string, std::vector<const NodeDef*>>* map) {
  for (const NodeDef& node : graph.nodes) {
    for (const std::string& input : node.inputs) (*map)[input].push_back(&node);
  }
}

void MatchedNodesAsArray(const NodeMatch& match, std::vector<NodeDef>* nodes) {
  std::vector<const NodeMatch*> current{&match};
  std::set<std::string> emitted;
  while (!current.empty()) {
    std::vector<const NodeMatch*> next;
    for (const NodeMatch* m : current) {
      // A node that fills several places of the match is listed at the first one only; otherwise a
      // generator copying the list would emit it twice.
      if (!emitted.insert(m->node.name).second) continue;
      nodes->push_back(m->node);
      for (const NodeMatch& input : m->inputs) next.push_back(&input);
    }
    current = std::move(next);
  }
}

void CopyOriginalMatch(const NodeMatch& match, std::vector<NodeDef>* new_nodes) {
  MatchedNodesAsArray(match, new_nodes);
}

namespace {

using OutputsMap = std::map<std::string, std::vector<const NodeDef*>>;

// The matched nodes that read a tensor from outside the match, and those whose output is
// read outside it (graph outputs count, through the OutputNode's record).
void ComputeBoundary(const std::vector<NodeDef>& matched, const OutputsMap& readers,
                     std::set<std::string>* input_nodes, std::set<std::string>* output_nodes) {
  // For a matched chain a, b, c where only a reads from outside and only c is read outside, the
  // sets are {a} and {c}. If an outside node also reads b, the second set becomes {b, c} and the
  // generator must keep b as well.
  std::set<std::string> names;
  for (const NodeDef& node : matched) names.insert(node.name);
  for (const NodeDef& node : matched) {
    for (const std::string& input : node.inputs) {
      if (names.count(input) == 0) {
        input_nodes->insert(node.name);
        break;
      }
    }
    const auto found = readers.find(node.name);
    if (found == readers.end()) continue;
    for (const NodeDef* reader : found->second) {
      if (names.count(reader->name) == 0) {
        output_nodes->insert(node.name);
        break;
      }
    }
  }
}

// Throws std::runtime_error when a name read outside the match is missing from the
// replacement: a host graph can have an inner node with a second reader, so this is an error
// of the input, not of the pass.
void CheckPreserved(const std::set<std::string>& output_nodes,
                    const std::vector<NodeDef>& new_nodes) {
  std::set<std::string> new_names;
  for (const NodeDef& node : new_nodes) new_names.insert(node.name);
  // Only names are compared, so a fused node that takes over the root's output id passes. The
  // throw waits until every missing name has been logged.
  bool missing = false;
  for (const std::string& name : output_nodes) {
    if (new_names.count(name) != 0) continue;
    LOG(INFO) << "Expected " << name << " to be preserved.";
    missing = true;
  }
  if (missing) throw std::runtime_error("Nodes are not preserved");
}

}  // namespace

bool MatchAndTransform(const GraphDef& input, const OpTypePattern& pattern,
                       const MatchGenerator& generator, bool /*allow_inconsistencies*/,
                       GraphDef* output, bool* changed) {
  // Matches own copies of their records, so they outlive the matcher, which ends with the block
  // below.
  std::vector<NodeMatch> matches;
  {
    GraphMatcher matcher(input);
    matcher.GetOpTypeMatches(pattern, &matches);
  }
  std::set<std::string> matched;
  std::map<std::string, const NodeMatch*> roots;
  for (const NodeMatch& match : matches) {
    RecordMatchedNodes(match, &matched);
    // Points into `matches`, which must not change from here on.
    roots.emplace(match.node.name, &match);
  }
  OutputsMap readers;
  // Readers are taken from the unmodified input, so each match's boundary is judged on the graph
  // as it was before this sweep.
  MapNodesToOutputs(input, &readers);

  output->nodes.clear();
  for (const NodeDef& node : input.nodes) {
    const auto root = roots.find(node.name);
    if (root != roots.end()) {
      const NodeMatch& match = *root->second;
      // A root is replaced once; a later record under the same name is an inner node.
      roots.erase(root);
      std::vector<NodeDef> matched_nodes;
      MatchedNodesAsArray(match, &matched_nodes);
      std::set<std::string> input_nodes;
      std::set<std::string> output_nodes;
      ComputeBoundary(matched_nodes, readers, &input_nodes, &output_nodes);
      std::vector<NodeDef> new_nodes;
      const bool result = generator(match, input_nodes, output_nodes, &new_nodes);
      if (changed != nullptr) *changed = *changed || result;
      CheckPreserved(output_nodes, new_nodes);
      // At the root's position the tensors the match reads from outside already have their
      // producers ahead, provided the input lists producers before readers.
      for (NodeDef& new_node : new_nodes) output->nodes.push_back(std::move(new_node));
      continue;
    }
    // Inner nodes of a match are dropped here; those still needed come back through the
    // generator's list.
    if (matched.count(node.name) == 0) output->nodes.push_back(node);
  }
  return true;
}

ir::InternalModule GlobalMatchTransform(const ir::InternalModule& module,
                                        const OpTypePattern& pattern,
                                        const MatchGenerator& generator,
                                        bool allow_inconsistencies) {
  ir::InternalModule result;
  for (const auto& [name, graph] : module.functions) {
    ir::InternalGraph& current = result.AddFunction(name);
    current = graph;
    bool changed = true;
    // Each sweep rebuilds the records, so a later one can match nodes that an earlier one created.
    // A generator must return false when it leaves its match as it was; one that keeps returning
    // true never lets the loop end.
    while (changed) {
      changed = false;
      const Relations relations(current);
      const GraphDef graph_def(relations);
      GraphDef transformed;
      MatchAndTransform(graph_def, pattern, generator, allow_inconsistencies, &transformed,
                        &changed);
      // This also runs after a sweep without changes, so even a graph with no match loses its
      // quantisation map and counter.
      current = transformed.GetInternalGraph();
    }
  }
  return result;
}

}  // namespace nyra::compile
