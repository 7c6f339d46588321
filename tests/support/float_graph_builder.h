// A builder of small float networks for the bf16 pass tests: tensors with explicit layouts and
// one call per node, appended in call order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/tensor.h"

namespace nyra::test {

inline ir::Tensor FT(const std::string& id, std::vector<std::int32_t> extents,
                     const ir::Layout& layout, ir::DataType type = ir::DataType::Float32) {
  return ir::Tensor{type, ir::Shape(std::move(extents), layout), id};
}

class FloatGraph {
 public:
  template <typename Node>
  ir::Tensor Add(Node node) {
    graph.operators.emplace_back(std::move(node));
    return graph.operators.back().Visit(compile::GetTensor{});
  }

  ir::Tensor Var(const std::string& id, std::vector<std::int32_t> extents = {1, 8, 4, 4},
                 const ir::Layout& layout = ir::layout::NCHW,
                 ir::DataType type = ir::DataType::Float32) {
    return Add(ir::Var{FT(id, std::move(extents), layout, type)});
  }

  // A constant of the given values, or of zeros when `values` is empty.
  ir::Tensor Const(const std::string& id, std::vector<std::int32_t> extents,
                   const ir::Layout& layout, std::vector<float> values = {},
                   ir::DataType type = ir::DataType::Float32) {
    ir::FloatVecConstant c;
    c.output = FT(id, std::move(extents), layout, type);
    c.values = values.empty() ? std::vector<float>(static_cast<std::size_t>(c.output.shape.size))
                              : std::move(values);
    return Add(std::move(c));
  }

  // A 1x1 convolution with `channels` float32 outputs (stride 1, no padding).
  ir::Tensor Conv(const std::string& id, const ir::Tensor& in, const ir::Tensor& weight,
                  std::int32_t channels, std::int32_t groups = 1) {
    ir::Conv2d conv;
    conv.dilations = {1, 1};
    conv.strides = {1, 1};
    conv.groups = groups;
    conv.output_channels = channels;
    conv.input = in;
    conv.weight = weight;
    std::vector<std::int32_t> extents = in.shape.shape;
    extents[1] = channels;
    conv.output = FT(id, extents, in.shape.layout);
    return Add(std::move(conv));
  }

  // A single-input node of type Node whose output has the input's type and shape.
  template <typename Node>
  ir::Tensor Unary(const std::string& id, const ir::Tensor& in) {
    Node node;
    node.input = in;
    node.output = ir::Tensor{in.type, in.shape, id};
    return Add(std::move(node));
  }

  ir::Tensor BiasAdd(const std::string& id, const ir::Tensor& data, const ir::Tensor& bias) {
    return Add(ir::BiasAdd{data, bias, ir::Tensor{data.type, data.shape, id}});
  }

  ir::Tensor Sum(const std::string& id, const ir::Tensor& lhs, const ir::Tensor& rhs) {
    return Add(ir::AddOp{lhs, rhs, ir::Tensor{lhs.type, lhs.shape, id}});
  }

  ir::Tensor Cast(const std::string& id, const ir::Tensor& in, ir::DataType type) {
    return Add(ir::Cast{in, ir::Tensor{type, in.shape, id}});
  }

  void Output(std::vector<ir::Tensor> outputs) { Add(ir::OutputNode{std::move(outputs)}); }

  ir::InternalModule Module(const std::string& name = "main") const {
    ir::InternalModule mod;
    mod.AddFunction(name) = graph;
    return mod;
  }

  ir::InternalGraph graph;
};

}  // namespace nyra::test
