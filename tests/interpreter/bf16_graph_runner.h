// Runs a small graph on the bf16 interpreter kind: a constant node per input, the nodes under
// test, bound by the bf16 interpreter's constructor and evaluated in graph order; then reads any
// tensor back. Also the random bf16 data and the bit comparisons the bf16 operator tests share.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "brain_float/brain_float16_math.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "interpreter_test_util.h"
#include "ir/relations.h"

namespace nyra::execute::interpreter::testing {

using brain_float::bf16;

// A second-generation architecture with the given chunk width and convolution unit count.
inline Arch Bf16Arch(std::int32_t channels = 16, std::int32_t convolution_units = 4) {
  Arch arch = TestArch(true);
  arch.channels = channels;
  arch.convolution_unit_count = convolution_units;
  return arch;
}

// A configuration with the given YAML keys besides the two tile sizes every text needs.
inline compile::CCfg CCfgWith(const std::string& keys) {
  return compile::CCfg::FromString("max_tile_height: 8\nmax_tile_width: 8\n" + keys).value();
}

class Bf16GraphRunner {
 public:
  explicit Bf16GraphRunner(Arch arch = Bf16Arch(), compile::CCfg ccfg = DefaultCCfg())
      : arch_(std::move(arch)), ccfg_(std::move(ccfg)) {}

  // A constant tensor `t` of `values` (float32 copied, bf16 rounded by the constant itself).
  Bf16GraphRunner& Input(const ir::Tensor& t, std::vector<float> values) {
    graph_.operators.emplace_back(ir::FloatVecConstant{std::move(values), t});
    return *this;
  }
  Bf16GraphRunner& Input(const ir::Tensor& t, std::initializer_list<float> values) {
    return Input(t, std::vector<float>(values));
  }
  Bf16GraphRunner& Input(const ir::Tensor& t, const std::vector<bf16>& values) {
    std::vector<float> widened(values.begin(), values.end());
    return Input(t, std::move(widened));
  }
  // A graph input `t` (a Var) holding `values`, written into its buffer once bound.
  Bf16GraphRunner& GraphInput(const ir::Tensor& t, const std::vector<bf16>& values) {
    graph_.operators.emplace_back(ir::Var{t});
    graph_inputs_.emplace_back(t.id, values);
    return *this;
  }
  // Int8 or UInt8 (the type of `t`) constant of the low 8 bits of `values`.
  Bf16GraphRunner& InputBytes(const ir::Tensor& t, const std::vector<int>& values) {
    std::vector<std::int8_t> bytes;
    for (int v : values) bytes.push_back(static_cast<std::int8_t>(v));
    graph_.operators.emplace_back(ir::Int8VecConstant{std::move(bytes), t});
    return *this;
  }
  Bf16GraphRunner& InputInt32(const ir::Tensor& t, std::vector<std::int32_t> values) {
    graph_.operators.emplace_back(ir::Int32VecConstant{std::move(values), t});
    return *this;
  }
  template <typename N>
  Bf16GraphRunner& Node(N node) {
    graph_.operators.emplace_back(std::move(node));
    return *this;
  }

  // Builds (and so binds) the interpreter once; binding refusals surface here.
  void Bind() {
    if (interpreter_) return;
    const ir::Tensor last = graph_.operators.back().Visit(compile::GetTensor{});
    graph_.operators.emplace_back(ir::OutputNode{{last}});
    interpreter_ = std::make_unique<Orvik2Interpreter>(graph_, "bf16", arch_, ccfg_);
    for (const auto& [id, values] : graph_inputs_) {
      std::memcpy(interpreter_->outputs.at(id), values.data(), values.size() * sizeof(bf16));
    }
  }

  // Evaluates every node in order.
  Bf16GraphRunner& Evaluate() {
    Bind();
    for (const ir::InternalNodeVariant& node : interpreter_->graph().operators) {
      if (node.is<ir::OutputNode>() || node.is<ir::Var>()) continue;
      interpreter_->op_impls().at(node.Visit(compile::GetTensor{}).id)->Evaluate();
    }
    return *this;
  }

  template <typename V = bf16>
  std::vector<V> Read(const ir::Tensor& t) const {
    const V* data = static_cast<const V*>(interpreter_->outputs.at(t.id));
    return std::vector<V>(data, data + t.shape.size);
  }

  template <typename V = bf16>
  std::vector<V> Run(const ir::Tensor& t) {
    Evaluate();
    return Read<V>(t);
  }

  Orvik2Interpreter& interpreter() { return *interpreter_; }

 private:
  Arch arch_;
  compile::CCfg ccfg_;
  ir::InternalGraph graph_;
  std::vector<std::pair<std::string, std::vector<bf16>>> graph_inputs_;
  std::unique_ptr<Orvik2Interpreter> interpreter_;
};

// A tensor with the given layout.
inline ir::Tensor TL(const std::string& id, DataType type, std::vector<std::int32_t> extents,
                     ir::Layout layout) {
  return ir::Tensor{type, ir::Shape(std::move(extents), std::move(layout)), id};
}

// Finite, normal bf16 values in [lo, hi), from a fixed seed.
inline std::vector<bf16> RandomBf16(std::size_t count, unsigned seed, float lo = -2.0f,
                                    float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<bf16> values(count);
  for (bf16& v : values) v = bf16(dist(rng), true);
  return values;
}

inline std::vector<float> RandomFloats(std::size_t count, unsigned seed, float lo = -2.0f,
                                       float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> values(count);
  for (float& v : values) v = dist(rng);
  return values;
}

// The raw patterns, so that comparisons see -0, NaN and every last bit.
inline std::vector<std::uint16_t> Raw(const std::vector<bf16>& values) {
  std::vector<std::uint16_t> raw;
  raw.reserve(values.size());
  for (bf16 v : values) raw.push_back(v.Raw());
  return raw;
}

}  // namespace nyra::execute::interpreter::testing
