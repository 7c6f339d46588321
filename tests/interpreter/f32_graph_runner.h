// Runs a small graph on the float32 interpreter kind: a constant node per input, the nodes under
// test, bound by the float32 binder and evaluated in graph order; then reads any tensor back.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter_test_util.h"
#include "ir/relations.h"

namespace nyra::execute::interpreter::testing {

class F32GraphRunner {
 public:
  // A float32 constant tensor `t` holding `values`.
  F32GraphRunner& Input(const ir::Tensor& t, std::vector<float> values) {
    graph_.operators.emplace_back(ir::FloatVecConstant{std::move(values), t});
    return *this;
  }
  F32GraphRunner& InputInt32(const ir::Tensor& t, std::vector<std::int32_t> values) {
    graph_.operators.emplace_back(ir::Int32VecConstant{std::move(values), t});
    return *this;
  }
  template <typename N>
  F32GraphRunner& Node(N node) {
    graph_.operators.emplace_back(std::move(node));
    return *this;
  }

  // Binds the graph (once) and evaluates every node in order.
  F32GraphRunner& Evaluate() {
    if (!interpreter_) Bind();
    for (const ir::InternalNodeVariant& node : graph_.operators) {
      if (node.is<ir::OutputNode>()) continue;
      interpreter_->op_impls().at(node.Visit(compile::GetTensor{}).id)->Evaluate();
    }
    return *this;
  }

  // Binds the graph without evaluating it (binding refusals surface here).
  void Bind() {
    if (graph_.operators.empty() || !graph_.operators.back().is<ir::OutputNode>()) {
      const ir::Tensor last = graph_.operators.back().Visit(compile::GetTensor{});
      graph_.operators.emplace_back(ir::OutputNode{{last}});
    }
    interpreter_ = std::make_unique<F32Interpreter>(graph_, "f", TestArch(), DefaultCCfg());
    interpreter_->BindOperators<F32Interpreter::F32InterpreterOpBinder>();
  }

  template <typename V = float>
  std::vector<V> Read(const ir::Tensor& t) const {
    const V* data = static_cast<const V*>(interpreter_->outputs.at(t.id));
    return std::vector<V>(data, data + t.shape.size);
  }

  // Evaluates and reads `t`.
  template <typename V = float>
  std::vector<V> Run(const ir::Tensor& t) {
    Evaluate();
    return Read<V>(t);
  }

  F32Interpreter& interpreter() { return *interpreter_; }

 private:
  ir::InternalGraph graph_;
  std::unique_ptr<F32Interpreter> interpreter_;
};

// The bit pattern of a float, for comparisons that must tell -0.0 from +0.0 and see NaN.
inline std::uint32_t Bits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

inline std::vector<std::uint32_t> Bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  bits.reserve(values.size());
  for (float v : values) bits.push_back(Bits(v));
  return bits;
}

}  // namespace nyra::execute::interpreter::testing
