// Graphs and modules of the internal IR every pass works on, beside the host's form, and the
// module-wide pass driver.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nop/structure.h>

#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "nyra/ir/graph.h"
#include "nyra/ir/tensor.h"

namespace nyra::ir {

// One internal function: nodes in topological order, the `Var` nodes are the inputs
// and the last node is the single `OutputNode`.
struct InternalGraph {
  std::vector<InternalNodeVariant> operators;
  QuantizationParamMap quantization_params;
  std::int32_t name_counter = 0;

  // The output ids of all `Var` nodes, in node order.
  std::vector<std::string> GetInputs() const;
  // The ids held by the final `OutputNode`, in its order. Throws std::runtime_error
  // for an empty graph or one that does not end with an `OutputNode`.
  std::vector<std::string> GetOutputs() const;

  // Appends a copy of a ready-made constant node.
  template <typename T>
  requires std::same_as<T, FloatVecConstant>
  void Add(const T& node) { operators.emplace_back(node); }

  // Appends a constant of type T whose output id is `base_name` followed by the
  // graph's counter, and returns its output tensor. Data, type and shape are not
  // compared with each other: the caller passes a shape that fits the data.
  template <typename T>
  requires std::same_as<T, FloatVecConstant> || std::same_as<T, Int32VecConstant> ||
      std::same_as<T, Int8VecConstant>
          Tensor Add(const std::string& base_name, DataType type, const Shape& shape,
                     std::vector<typename decltype(T::values)::value_type>&& values) {
    T node;
    node.values = std::move(values);
    return AppendConstant(std::move(node), base_name, type, shape);
  }

  // The same for values that stay with the caller: they are copied.
  template <typename T>
  requires std::same_as<T, FloatVecConstant> || std::same_as<T, Int32VecConstant> ||
      std::same_as<T, Int8VecConstant>
          Tensor Add(const std::string& base_name, DataType type, const Shape& shape,
                     const std::vector<typename decltype(T::values)::value_type>& values) {
    T node;
    node.values = values;
    return AppendConstant(std::move(node), base_name, type, shape);
  }

  // An Int32 constant named "Int32VecConstant<n>" of shape {values.size()} in `layout`,
  // which must have exactly one letter (the shape constructor throws otherwise, before
  // anything changes).
  Tensor AddInt32Vec(std::vector<std::int32_t> values, const Layout& layout);

  NOP_STRUCTURE(InternalGraph, operators, quantization_params);

 private:
  template <typename T>
  Tensor AppendConstant(T&& node, const std::string& base_name, DataType type, const Shape& shape) {
    Tensor output{type, shape, base_name + std::to_string(name_counter)};
    ++name_counter;
    node.output = output;
    operators.emplace_back(std::forward<T>(node));
    return output;
  }
};

// The compiler's module: function name -> internal graph.
struct InternalModule {
  std::map<std::string, InternalGraph> functions;

  // Inserts an empty graph under `name` and returns it. Throws std::logic_error when the
  // name is taken; the module is then unchanged.
  InternalGraph& AddFunction(const std::string& name);

  NOP_STRUCTURE(InternalModule, functions);
};

// Applies `pass` to every function of `module`, in ascending name order, and collects
// the returned graphs (with their counters) under the same names. An exception from
// `pass` propagates; `module` itself is never changed.
InternalModule GlobalModulePass(const InternalModule& module,
                                const std::function<InternalGraph(const InternalGraph&)>& pass);

}  // namespace nyra::ir
