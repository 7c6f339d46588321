// Constant folding through single-operator evaluation on the quantized interpreter.
#include "virtual/pass_fold_constants.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nop/types/variant.h>

#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "interpreter/interpreter_binding_table.h"
#include "ir/relations.h"

namespace nyra::compile {
namespace {

namespace binding = execute::interpreter::binding;

// The preset every folding interpreter runs on, whatever architecture is compiled for: folded
// values then do not depend on the target.
constexpr const char* kFoldingArch = "arch: AXOK160R0001";

// Whether a binding-table cell gives an operator for a node whose output has `type`.
template <class Cell>
struct CellBinds {
  static bool For(ir::DataType) { return true; }
};
template <>
struct CellBinds<binding::None> {
  static bool For(ir::DataType) { return false; }
};
template <class Impl>
struct CellBinds<binding::NotYetBuilt<Impl>> {
  static bool For(ir::DataType) { return false; }
};
template <binding::NodeName kNode, ir::DataType... kTypes, class... Cells>
struct CellBinds<binding::ByOutputType<kNode, binding::ForType<kTypes, Cells>...>> {
  static bool For(ir::DataType type) {
    return ((type == kTypes && CellBinds<Cells>::For(type)) || ...);
  }
};

// True when the generic quantized binder has an operator for the node, so that evaluating it
// cannot end the process in the binder.
struct QuantizedBinderCovers {
  template <class Node>
  bool operator()(const Node& node) const {
    using Cell = binding::CellOf<Node, binding::kQuantized>;
    if constexpr (requires { node.output.type; }) {
      return CellBinds<Cell>::For(node.output.type);
    } else {
      return CellBinds<Cell>::For(ir::DataType::UInt8);
    }
  }
  bool operator()(const nop::EmptyVariant&) const { return false; }
};

const std::vector<std::string>& ArgumentsOf(const Relations& relations, const std::string& id) {
  static const std::vector<std::string> kNone;
  const auto found = relations.arguments.find(id);
  return found == relations.arguments.end() ? kNone : found->second;
}

// Tensor id -> how many times a node takes it as an argument (graph outputs count once each,
// as arguments of the OutputNode).
std::map<std::string, int> CountUses(const Relations& relations) {
  std::map<std::string, int> uses;
  for (const std::string& id : relations.op_ids) {
    uses.try_emplace(id, 0);
    for (const std::string& argument : ArgumentsOf(relations, id)) ++uses[argument];
  }
  return uses;
}

bool AllProducersConstant(const Relations& relations, const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (!OpIsConstant(relations.ops.at(argument))) return false;
  }
  return true;
}

// One sweep over `graph`; returns whether it folded anything and replaces `graph` by the swept
// graph (empty quantisation map, zero counter).
bool Sweep(ir::InternalGraph& graph, std::map<std::string, int>& uses) {
  const Relations relations(graph);
  std::map<std::string, ir::InternalNodeVariant> replacements;
  std::set<std::string> folded_arguments;
  {
    // The interpreter's operators refer to the nodes of `graph`: it must go before the graph is
    // replaced.
    const Arch arch = Arch::FromString(kFoldingArch).value();
    auto interpreter = std::make_unique<execute::interpreter::QtzInterpreter>(arch, CCfg());
    for (const ir::InternalNodeVariant& node : graph.operators) {
      if (node.is<ir::Var>() || node.is<ir::OutputNode>()) continue;
      const ir::Tensor output = node.Visit(GetTensor{});
      const std::vector<std::string>& arguments = ArgumentsOf(relations, output.id);
      if (!AllProducersConstant(relations, arguments)) continue;
      if (!node.Visit(QuantizedBinderCovers{})) continue;
      const void* result = interpreter->RunOnOperator(node);
      // A constant only fills its buffer for the nodes that read it.
      if (OpIsConstant(node)) continue;
      replacements.insert_or_assign(output.id, WrapAsConstant(result, output));
      folded_arguments.insert(arguments.begin(), arguments.end());
    }
  }

  std::vector<ir::InternalNodeVariant> swept;
  swept.reserve(graph.operators.size());
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const std::string id = node.Visit(GetTensor{}).id;
    if (folded_arguments.count(id) != 0 && --uses[id] == 0) continue;
    const auto replacement = replacements.find(id);
    swept.push_back(replacement == replacements.end() ? node : replacement->second);
  }
  graph = ir::InternalGraph{std::move(swept), {}, 0};
  return !replacements.empty();
}

template <typename Constant>
ir::InternalNodeVariant CopyInto(const void* data, const ir::Tensor& tensor) {
  Constant constant;
  const std::size_t count = tensor.shape.size > 0 ? static_cast<std::size_t>(tensor.shape.size) : 0;
  constant.values.resize(count);
  if (count != 0) {
    std::memcpy(constant.values.data(), data, count * sizeof(constant.values[0]));
  }
  constant.output = tensor;
  return ir::InternalNodeVariant(std::move(constant));
}

}  // namespace

bool OpIsConstant(const ir::InternalNodeVariant& node) {
  return node.is<ir::FloatVecConstant>() || node.is<ir::Int32VecConstant>() ||
         node.is<ir::Int8VecConstant>();
}

ir::InternalNodeVariant WrapAsConstant(const void* data, const ir::Tensor& tensor) {
  switch (tensor.type) {
    case ir::DataType::Int8:
      return CopyInto<ir::Int8VecConstant>(data, tensor);
    case ir::DataType::Int32:
      return CopyInto<ir::Int32VecConstant>(data, tensor);
    case ir::DataType::UInt8:
    case ir::DataType::Float32:
    case ir::DataType::BrainFloat16:
      break;
  }
  throw std::logic_error("Not supported constant type");
}

ir::InternalModule ExecuteConstants(const ir::InternalModule& module) {
  ir::InternalModule result;
  for (const auto& [name, graph] : module.functions) {
    ir::InternalGraph working = graph;
    std::map<std::string, int> uses = CountUses(Relations(working));
    while (Sweep(working, uses)) {
    }
    result.functions.emplace(name, std::move(working));
  }
  return result;
}

}  // namespace nyra::compile
