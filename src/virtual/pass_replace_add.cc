// Add replacement on the pattern matcher.
#include "virtual/pass_replace_add.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes.h"
#include "ir/relations.h"
#include "virtual/pattern_matching.h"

namespace nyra::compile {
namespace {

// Rewrite callback for MatchAndTransform. The pattern in PassReplaceAdd fixes match.node as a
// Requantize and its first input as an AddOp, so both get results are dereferenced without a null
// check.
bool ReplaceAdd(const NodeMatch& match, const std::set<std::string>&, const std::set<std::string>&,
                std::vector<NodeDef>* new_nodes) {
  NodeDef requantize = match.node;
  const ir::AddOp& add = *match.inputs.at(0).node.ir_node.get<ir::AddOp>();
  const ir::Tensor replaced{add.output.type, add.output.shape, add.output.id + "_replaced"};
  const ir::BiasAdd bias_add{.data = add.lhs, .bias = add.rhs, .output = replaced};
  // The edge is named twice, in the operator's input tensor and in the NodeDef's input list. Both
  // must change together, or one would still name the add's old id, which neither new node
  // outputs.
  requantize.ir_node.get<ir::Requantize>()->input = replaced;
  requantize.inputs.at(0) = replaced.id;
  new_nodes->emplace_back(ir::InternalNodeVariant(bias_add),
                          std::vector<std::string>{add.lhs.id, add.rhs.id});
  new_nodes->push_back(std::move(requantize));
  return true;
}

}  // namespace

ir::InternalModule PassReplaceAdd(const ir::InternalModule& module) {
  const OpTypePattern pattern = AnyOp<ir::Requantize>().WithInput(AnyOp<ir::AddOp>());
  ir::InternalModule result;
  for (const auto& [name, graph] : module.functions) {
    ir::InternalGraph& rewritten = result.AddFunction(name);
    const GraphDef input{Relations(graph)};
    GraphDef output;
    MatchAndTransform(input, pattern, ReplaceAdd, false, &output, nullptr);
    // Assigns through the reference AddFunction returned, so the rewritten graph lands in result
    // under the function's name.
    rewritten = output.GetInternalGraph();
  }
  return result;
}

}  // namespace nyra::compile
