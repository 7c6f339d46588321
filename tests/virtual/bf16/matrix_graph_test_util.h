// Small graphs of the bf16 matrix path for the transformer pass tests: tensor and node lookups,
// a run of a whole graph on the bf16 interpreter, and a float reference comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "brain_float/brain_float16_math.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/tensor.h"
#include "support/graph_builder.h"

namespace nyra::test {

inline ir::Tensor Bf(const std::string& id, std::vector<std::int32_t> extents,
                     const ir::Layout& layout) {
  return ir::Tensor{ir::DataType::BrainFloat16, ir::Shape(std::move(extents), layout), id};
}

inline ir::Tensor F32(const std::string& id, std::vector<std::int32_t> extents,
                      const ir::Layout& layout) {
  return ir::Tensor{ir::DataType::Float32, ir::Shape(std::move(extents), layout), id};
}

// A node list from node structs of any types, in argument order.
template <typename... Nodes>
std::vector<ir::InternalNodeVariant> NodeList(Nodes&&... nodes) {
  std::vector<ir::InternalNodeVariant> list;
  (list.emplace_back(std::forward<Nodes>(nodes)), ...);
  return list;
}

// The output ids of a graph's nodes in node order ("GraphOutputs" for the OutputNode).
inline std::vector<std::string> NodeIds(const ir::InternalGraph& graph) {
  std::vector<std::string> ids;
  for (const auto& node : graph.operators) ids.push_back(node.Visit(compile::GetTensor{}).id);
  return ids;
}

// The node of type NT that writes `id`, or null.
template <typename NT>
const NT* FindNode(const ir::InternalGraph& graph, const std::string& id) {
  for (const auto& node : graph.operators) {
    const NT* n = node.template get<NT>();
    if (n != nullptr && n->output.id == id) return n;
  }
  return nullptr;
}

template <typename NT>
int CountNodes(const ir::InternalGraph& graph) {
  return static_cast<int>(std::count_if(graph.operators.begin(), graph.operators.end(),
                                        [](const auto& node) { return node.template is<NT>(); }));
}

// The single graph of a module, by value (for results of a pass).
inline ir::InternalGraph OnlyGraphOf(const ir::InternalModule& mod) { return OnlyGraph(mod); }

inline ir::InternalModule ModuleOf(ir::InternalGraph graph, const std::string& name = "main") {
  ir::InternalModule mod;
  mod.AddFunction(name) = std::move(graph);
  return mod;
}

// Random values already representable in bf16, so that the float reference and the bf16
// constants read the same numbers.
inline std::vector<float> RandomBf16Values(std::size_t count, unsigned seed, float lo = -1.0f,
                                           float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> values(count);
  for (float& v : values) v = brain_float::bf16(dist(rng), true);
  return values;
}

// Evaluates every node of `graph` on the bf16 interpreter, in node order, and returns the
// values of tensor `t` (bf16 or float32) as floats. Graph inputs are constants, so no Var.
inline std::vector<float> RunOnBf16Interpreter(const ir::InternalGraph& graph,
                                               const ir::Tensor& t) {
  Arch arch = Arch::FromString("arch: AXOK160R0001").value();
  arch.has_axo2 = true;
  const auto interpreter = std::make_unique<execute::interpreter::Orvik2Interpreter>(
      graph, "bf16", arch, compile::CCfg());
  for (const ir::InternalNodeVariant& node : interpreter->graph().operators) {
    if (node.is<ir::OutputNode>()) continue;
    interpreter->op_impls().at(node.Visit(compile::GetTensor{}).id)->Evaluate();
  }
  const void* data = interpreter->outputs.at(t.id);
  std::vector<float> values(static_cast<std::size_t>(t.shape.size));
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = t.type == ir::DataType::Float32
                    ? static_cast<const float*>(data)[i]
                    : static_cast<float>(static_cast<const brain_float::bf16*>(data)[i]);
  }
  return values;
}

// Every row of `row` values agrees with the reference within 2^-5 of the row's largest
// reference magnitude.
inline void ExpectRowsClose(const std::vector<float>& actual, const std::vector<double>& expected,
                            std::size_t row) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t r = 0; r * row < expected.size(); ++r) {
    double largest = 0;
    for (std::size_t c = 0; c < row; ++c) {
      largest = std::max(largest, std::fabs(expected[r * row + c]));
    }
    const double bound = std::ldexp(largest, -5);
    for (std::size_t c = 0; c < row; ++c) {
      const std::size_t i = r * row + c;
      ASSERT_TRUE(std::isfinite(actual[i])) << "row " << r << " column " << c;
      ASSERT_LT(std::fabs(actual[i] - expected[i]), bound)
          << "row " << r << " column " << c << ": " << actual[i] << " vs. " << expected[i];
    }
  }
}

}  // namespace nyra::test
