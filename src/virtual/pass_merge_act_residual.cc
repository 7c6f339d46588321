// Residual activation merge on the pattern matcher, four patterns in a fixed order.
#include "virtual/pass_merge_act_residual.h"

#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

#include "interpreter/interpreter_utils.h"
#include "ir/nodes.h"
#include "virtual/graph/topo_sort.h"

namespace nyra::compile {
namespace {

bool IsConstant(const ir::InternalNodeVariant& node) {
  return node.is<ir::FloatVecConstant>() || node.is<ir::Int32VecConstant>() ||
         node.is<ir::Int8VecConstant>();
}

std::size_t ReaderCount(const Relations& relations, const std::string& id) {
  const auto found = relations.consumers.find(id);
  return found == relations.consumers.end() ? 0 : found->second.size();
}

// Whether the lhs producer can be absorbed: it feeds only the add, and no tensor it takes that
// a non-constant produces is shared with another branch.
bool LhsAbsorbable(const NodeDef& lhs, const Relations& relations) {
  if (lhs.ir_node.is<ir::Var>()) return false;
  if (ReaderCount(relations, lhs.name) > 1) return false;
  for (const std::string& input : lhs.inputs) {
    if (IsConstant(relations.ops.at(input))) continue;
    if (ReaderCount(relations, input) > 1) return false;
  }
  return true;
}

OpTypePattern AddOf(const OpTypePattern& operand) {
  return OpTypePattern{{OpIdx<ir::QuantizedAdd>()}, {operand, operand}};
}

OpTypePattern Followed(const OpTypePattern& add) {
  return AnyOp<ir::QuantizedConv2d, ir::Clip, ir::OutputNode, ir::QuantizedTransConv2d>().WithInput(
      add);
}

}  // namespace

namespace {

void RepeatWhileFused(ir::InternalGraph& graph, const OpTypePattern& pattern, bool follower) {
  bool found = true;
  while (found) {
    std::pair<bool, ir::InternalGraph> step = ApplyTransform(graph, pattern, follower);
    found = step.first;
    graph = std::move(step.second);
  }
}

}  // namespace

bool Transform(const NodeMatch& match, const Relations& relations, std::vector<NodeDef>* new_nodes,
               bool follower) {
  const NodeMatch& add_match = follower ? match.inputs.at(0) : match;
  const ir::QuantizedAdd& add = *add_match.node.ir_node.get<ir::QuantizedAdd>();
  const NodeMatch& lhs = add_match.inputs.at(0);
  const NodeMatch& rhs = add_match.inputs.at(1);
  const bool absorb_lhs = LhsAbsorbable(lhs.node, relations);
  const NodeDef& absorbed = absorb_lhs ? lhs.node : rhs.node;
  const NodeDef& residual = absorb_lhs ? rhs.node : lhs.node;
  const ir::ActRegular* act = absorbed.ir_node.get<ir::ActRegular>();
  if (act == nullptr) {
    // Nothing to fuse with: the match stays as it was, and the sweep does not count it.
    CopyOriginalMatch(match, new_nodes);
    return false;
  }
  // The matcher sees no boundary when the other reader is the follower itself (an OutputNode
  // listing both the sum and the activation), so the absorbed node's readers are checked here.
  for (const std::string& reader : relations.consumers.at(absorbed.name)) {
    if (reader == add_match.node.name) continue;
    LOG(INFO) << "Expected " << absorbed.name << " to be preserved.";
    throw std::runtime_error("Nodes are not preserved");
  }

  ir::ActResidual node;
  node.input0 = act->input;
  node.bias0 = act->bias;
  node.input0_scale = act->input_scale;
  node.input0_zero_point = act->input_zero_point;
  node.input1 = absorb_lhs ? add.rhs : add.lhs;
  node.input1_scale = absorb_lhs ? add.rhs_scale : add.lhs_scale;
  node.input1_zero_point = absorb_lhs ? add.rhs_zero_point : add.lhs_zero_point;
  node.output_scale = add.output_scale;
  node.output_zero_point = add.output_zero_point;
  node.output = add.output;
  node.negative_slope = act->negative_slope;
  node.act_type = act->act_type;
  std::string name = add_match.node.name;
  if (follower) {
    if (const ir::Clip* clip = match.node.ir_node.get<ir::Clip>()) {
      node.output = clip->output;
      node.clip_min = execute::interpreter::TruncateToInt32(clip->min);
      node.clip_max = execute::interpreter::TruncateToInt32(clip->max);
      node.add_before_act = true;
      name = match.node.name;
    } else {
      new_nodes->push_back(match.node);
    }
  }
  new_nodes->push_back(residual);
  NodeDef record(ir::InternalNodeVariant(node),
                 {node.input0.id, node.input1.id, node.bias0.id, node.input0_scale.id,
                  node.input0_zero_point.id, node.input1_scale.id, node.input1_zero_point.id,
                  node.output_scale.id, node.output_zero_point.id});
  CHECK_EQ(record.name, name);
  new_nodes->push_back(std::move(record));
  return true;
}

std::pair<bool, ir::InternalGraph> ApplyTransform(const ir::InternalGraph& graph,
                                                  const OpTypePattern& pattern, bool follower) {
  const Relations relations(graph);
  const GraphDef input{relations};
  bool found = false;
  const MatchGenerator generator = [&](const NodeMatch& match, const std::set<std::string>&,
                                       const std::set<std::string>&,
                                       std::vector<NodeDef>* new_nodes) {
    const bool fused = Transform(match, relations, new_nodes, follower);
    found = found || fused;
    return fused;
  };
  GraphDef output;
  MatchAndTransform(input, pattern, generator, false, &output, nullptr);
  return {found, output.GetInternalGraph()};
}

ir::InternalModule passMergeResidualActivation(const ir::InternalModule& module) {
  const OpTypePattern first_operands =
      AnyOp<ir::ActRegular, ir::Var, ir::MaxPool2d, ir::Upsampling>();
  const OpTypePattern chain_operands =
      AnyOp<ir::ActRegular, ir::ActResidual, ir::MaxPool2d, ir::Upsampling>();
  const OpTypePattern any_operands =
      AnyOp<ir::ActRegular, ir::ActResidual, ir::Var, ir::MaxPool2d, ir::Upsampling>();
  const OpTypePattern pattern1 = Followed(AddOf(first_operands));
  const OpTypePattern pattern2 = AddOf(first_operands);
  const OpTypePattern pattern3 = Followed(AddOf(chain_operands));
  const OpTypePattern pattern4 = AddOf(any_operands);

  ir::InternalModule result;
  for (const auto& [name, graph] : module.functions) {
    ir::InternalGraph g = ApplyTransform(graph, pattern1, true).second;
    g = ApplyTransform(g, pattern2, false).second;
    // A fused residual block can be the operand of the next block's add.
    RepeatWhileFused(g, pattern3, true);
    RepeatWhileFused(g, pattern4, false);
    result.AddFunction(name) = std::move(g);
  }
  for (auto& [name, graph] : result.functions) {
    // The records of a match take the root's place, so the absorbed constants lose their last
    // reader and kept followers stand before what they read.
    const Relations relations(graph);
    ir::InternalGraph kept;
    for (const ir::InternalNodeVariant& node : graph.operators) {
      const std::string id = node.Visit(GetTensor{}).id;
      if (node.is<ir::OutputNode>() || ReaderCount(relations, id) > 0)
        kept.operators.push_back(node);
    }
    graph = TopologicalSort(kept);
  }
  return result;
}

}  // namespace nyra::compile
