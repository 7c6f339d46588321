// A builder of small internal graphs node by node, and comparison helpers for the pass tests.
#pragma once

#include <gtest/gtest.h>

#include <nop/serializer.h>
#include <nop/utility/stream_writer.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/relations.h"
#include "support/ir_builders.h"

namespace nyra::test {

// libnop bytes of any serialisable value: equal bytes mean equal fields.
template <typename T>
std::string Bytes(const T& value) {
  // Each call makes a new serializer with its own empty stream, so the returned string holds this
  // value alone and two results can be compared directly.
  nop::Serializer<nop::StreamWriter<std::stringstream>> serializer;
  const auto status = serializer.Write(value);
  // EXPECT only records a failed write; the function still returns whatever the stream holds.
  EXPECT_TRUE(status) << status.GetErrorMessage();
  return serializer.writer().stream().str();
}

// The node ids of a graph, in operator order.
inline std::vector<std::string> Ids(const ir::InternalGraph& graph) {
  std::vector<std::string> ids;
  // Constants are operators too, so an expected list must name them: Requantize("r", ...)
  // contributes r_is, r_iz, r_os, r_oz and then r.
  for (const auto& node : graph.operators) ids.push_back(node.Visit(compile::GetTensor{}).id);
  return ids;
}

// The reference points into `mod`, so the module must outlive it and must hold at least one
// function.
inline const ir::InternalGraph& OnlyGraph(const ir::InternalModule& mod) {
  EXPECT_EQ(mod.functions.size(), 1u);
  return mod.functions.begin()->second;
}

// The node of type T whose output id is `id` (nullptr when there is none).
template <typename T>
const T* Find(const ir::InternalGraph& graph, const std::string& id) {
  for (const auto& node : graph.operators) {
    // The first node with this id ends the search, even if it is not a T; a null result can
    // therefore also mean that the id belongs to another node type.
    if (node.Visit(compile::GetTensor{}).id == id) return node.get<T>();
  }
  return nullptr;
}

// Builds one internal graph node by node, in the order of the calls.
class GraphBuilder {
 public:
  ir::Tensor Var(const std::string& id, std::vector<std::int32_t> extents = {1, 16, 8, 8},
                 ir::DataType type = ir::DataType::Int8) {
    ir::Var var;
    var.output = MakeTensor(id, std::move(extents), type);
    return Push(var);
  }

  ir::Tensor FloatConst(const std::string& id, std::vector<float> values) {
    ir::FloatVecConstant c;
    c.values = std::move(values);
    // The extent is read from c.values because `values` has already been moved from; three values
    // give the shape {3}.
    c.output = MakeTensor(id, {static_cast<std::int32_t>(c.values.size())}, ir::DataType::Float32);
    return Push(c);
  }

  ir::Tensor IntConst(const std::string& id, std::vector<std::int32_t> values) {
    ir::Int32VecConstant c;
    c.values = std::move(values);
    c.output = MakeTensor(id, {static_cast<std::int32_t>(c.values.size())}, ir::DataType::Int32);
    return Push(c);
  }

  ir::Tensor Int8Const(const std::string& id, std::vector<std::int32_t> extents) {
    ir::Int8VecConstant c;
    c.output = MakeTensor(id, std::move(extents), ir::DataType::Int8);
    // The tensor is made first because its shape.size sets how many values to fill; each one is 1.
    c.values.assign(static_cast<std::size_t>(c.output.shape.size), 1);
    return Push(c);
  }

  ir::Tensor Relu(const std::string& id, const ir::Tensor& in) {
    ir::ReLU n;
    n.input = in;
    n.output = Like(in, id);
    return Push(n);
  }

  ir::Tensor Clip(const std::string& id, const ir::Tensor& in) {
    ir::Clip n;
    // These bounds are the whole int8 range, so clipping an int8 input changes no value.
    n.min = -128.0F;
    n.max = 127.0F;
    n.input = in;
    n.output = Like(in, id);
    return Push(n);
  }

  // A Requantize with fresh constants for its four parameters (named after `id`).
  ir::Tensor Requantize(const std::string& id, const ir::Tensor& in, std::vector<float> in_scale,
                        std::vector<std::int32_t> in_zp, std::vector<float> out_scale,
                        std::vector<std::int32_t> out_zp) {
    ir::Requantize n;
    n.input = in;
    // The four constants are pushed before the node itself, which keeps every definition ahead of
    // its use in operator order.
    n.input_scale = FloatConst(id + "_is", std::move(in_scale));
    n.input_zero_point = IntConst(id + "_iz", std::move(in_zp));
    n.output_scale = FloatConst(id + "_os", std::move(out_scale));
    n.output_zero_point = IntConst(id + "_oz", std::move(out_zp));
    // The output keeps the input's type and shape; only the id is new.
    n.output = Like(in, id);
    return Push(n);
  }

  ir::Tensor Requantize(const std::string& id, const ir::Tensor& in, float in_scale,
                        std::int32_t in_zp, float out_scale, std::int32_t out_zp) {
    // The vector types are spelled out on purpose: a bare {in_scale} would also initialise a
    // float, so the call would pick this overload again and recurse without end.
    return Requantize(id, in, std::vector<float>{in_scale}, std::vector<std::int32_t>{in_zp},
                      std::vector<float>{out_scale}, std::vector<std::int32_t>{out_zp});
  }

  ir::Tensor Concat(const std::string& id, std::vector<ir::Tensor> inputs, std::int32_t axis = 1) {
    ir::Concatenate n;
    std::vector<std::int32_t> extents = inputs.front().shape.shape;
    // The joined axis restarts at zero and sums over all inputs, so two inputs of 16 channels on
    // axis 1 give 32. The other extents come from the first input, so `inputs` must not be empty
    // and `axis` must index its shape.
    extents[axis] = 0;
    for (const auto& in : inputs) extents[axis] += in.shape.shape[axis];
    // The output is built before `inputs` is moved into the node, since it still reads the first
    // input's type.
    n.output = MakeTensor(id, extents, inputs.front().type);
    n.inputs = std::move(inputs);
    n.axis = axis;
    return Push(n);
  }

  // A QuantizedAdd whose scales and zero points are fresh constants named after `id`.
  ir::Tensor QAdd(const std::string& id, const ir::Tensor& lhs, const ir::Tensor& rhs,
                  float lhs_scale = 0.5F, std::int32_t lhs_zp = 3, float rhs_scale = 0.25F) {
    ir::QuantizedAdd n;
    n.lhs = lhs;
    n.rhs = rhs;
    n.lhs_scale = FloatConst(id + "_ls", {lhs_scale});
    n.lhs_zero_point = IntConst(id + "_lz", {lhs_zp});
    n.rhs_scale = FloatConst(id + "_rs", {rhs_scale});
    // The right-hand zero point and the output pair (1.0, 0) are fixed; callers vary only the left
    // pair and the right scale.
    n.rhs_zero_point = IntConst(id + "_rz", {0});
    n.output_scale = FloatConst(id + "_os", {1.0F});
    n.output_zero_point = IntConst(id + "_oz", {0});
    n.output = Like(lhs, id);
    return Push(n);
  }

  ir::Tensor Add(const std::string& id, const ir::Tensor& lhs, const ir::Tensor& rhs) {
    return Push(ir::AddOp{.lhs = lhs, .rhs = rhs, .output = Like(lhs, id)});
  }

  ir::Tensor BiasAdd(const std::string& id, const ir::Tensor& data, const ir::Tensor& bias) {
    return Push(ir::BiasAdd{.data = data, .bias = bias, .output = Like(data, id)});
  }

  // A float convolution with one group and 16 output channels.
  ir::Tensor Conv(const std::string& id, const ir::Tensor& in, const ir::Tensor& weight) {
    // The output copies the input's shape, so the input needs 16 channels for the shape to agree
    // with output_channels; Var's default extents have them.
    return Push(ir::Conv2d{
        .groups = 1, .output_channels = 16, .input = in, .weight = weight, .output = Like(in, id)});
  }

  void Output(std::vector<ir::Tensor> outputs) {
    ir::OutputNode n;
    n.outputs = std::move(outputs);
    // An OutputNode lists several tensors and is appended here directly, because Push returns a
    // node's single `output`.
    graph_.operators.emplace_back(std::move(n));
  }

  template <typename Node>
  ir::Tensor Push(const Node& node) {
    graph_.operators.emplace_back(node);
    // The returned tensor is the handle that later calls take as input, which is how nodes get
    // connected by id.
    return node.output;
  }

  ir::InternalGraph& graph() { return graph_; }

  ir::InternalModule Module(const std::string& name = "main") const {
    ir::InternalModule mod;
    // The graph is copied, so later pushes to the builder leave a module already returned
    // unchanged.
    mod.AddFunction(name) = graph_;
    return mod;
  }

  static ir::Tensor Like(const ir::Tensor& t, const std::string& id) {
    return ir::Tensor{t.type, t.shape, id};
  }

 private:
  ir::InternalGraph graph_;
};

}  // namespace nyra::test
