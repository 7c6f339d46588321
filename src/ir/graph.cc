// Graph queries, the constant builder and the module-wide pass driver.
#include "ir/graph.h"

#include <stdexcept>

#include "ir/relations.h"
#include "ir/short_names.h"

namespace nyra::ir {

std::vector<std::string> InternalGraph::GetInputs() const {
  std::vector<std::string> inputs;
  for (const auto& node : operators) {
    // The typed get yields null for a node of another kind, so constants and operators are
    // skipped, and a graph without Var nodes gives an empty list.
    if (const auto* var = node.get<Var>()) inputs.push_back(var->output.id);
  }
  return inputs;
}

std::vector<std::string> InternalGraph::GetOutputs() const {
  if (operators.empty()) {
    throw std::runtime_error("InternalGraph::GetOutputs: the graph has no nodes, so no OutputNode");
  }
  const InternalNodeVariant& last = operators.back();
  const auto* output_node = last.get<OutputNode>();
  if (output_node == nullptr) {
    // An empty variant holds no operator to name and no tensor to visit, so both strings check for
    // it before the index or the visitor is used.
    const std::string kind = last.empty() ? "an empty variant" : OperatorIdToStr(last.index());
    const std::string id = last.empty() ? "" : last.Visit(compile::GetTensor{}).id;
    throw std::runtime_error("InternalGraph::GetOutputs: the last node '" + id + "' (" + kind +
                             ") is not an OutputNode");
  }
  std::vector<std::string> outputs;
  outputs.reserve(output_node->outputs.size());
  for (const auto& tensor : output_node->outputs) outputs.push_back(tensor.id);
  return outputs;
}

Tensor InternalGraph::AddInt32Vec(std::vector<std::int32_t> values, const Layout& layout) {
  // Build the shape first: a layout of the wrong rank must throw before the counter moves.
  Shape shape({static_cast<std::int32_t>(values.size())}, layout);
  // With the counter at 3 the new id is "Int32VecConstant3" and the counter moves to 4. The size
  // was read above, before this move empties the vector.
  return Add<Int32VecConstant>("Int32VecConstant", DataType::Int32, shape, std::move(values));
}

InternalGraph& InternalModule::AddFunction(const std::string& name) {
  // A taken name leaves the stored graph untouched. Map nodes do not move, so the returned
  // reference survives later insertions.
  auto [it, inserted] = functions.try_emplace(name);
  if (!inserted) throw std::logic_error("Function already exists in this Module: " + name);
  return it->second;
}

InternalModule GlobalModulePass(const InternalModule& module,
                                const std::function<InternalGraph(const InternalGraph&)>& pass) {
  InternalModule result;
  for (const auto& [name, graph] : module.functions) {
    InternalGraph& target = result.AddFunction(name);
    // If the pass throws here, the partly filled result is dropped.
    target = pass(graph);
  }
  return result;
}

}  // namespace nyra::ir
