// A small float32 CNN as a host module: input 1x3x8x8, a 3x3 convolution with bias and ReLU,
// a 2x2 max pooling and a 1x1 convolution; weights from a fixed seed.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"

namespace nyra::test {

inline ir::Tensor HostTensor(const std::string& id, std::vector<std::int32_t> extents,
                             const ir::Layout& layout = ir::layout::NCHW,
                             ir::DataType type = ir::DataType::Float32) {
  return {type, ir::Shape(std::move(extents), layout), id};
}

inline std::vector<float> SeededValues(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = d(rng);
  return values;
}

inline ir::Graph HostCnnGraph() {
  ir::Graph g;
  const ir::Tensor x = HostTensor("x", {1, 3, 8, 8});
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor w1 = HostTensor("w1", {4, 3, 3, 3}, ir::layout::OIHW);
  g.operators.emplace_back(ir::FloatVecConstant{SeededValues(4 * 3 * 3 * 3, 1), w1});
  const ir::Tensor conv1 = HostTensor("conv1", {1, 4, 8, 8});
  g.operators.emplace_back(ir::Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, 4, x, w1, conv1});
  const ir::Tensor b1 = HostTensor("b1", {4}, ir::layout::C);
  g.operators.emplace_back(ir::FloatVecConstant{SeededValues(4, 2), b1});
  const ir::Tensor bias1 = HostTensor("bias1", {1, 4, 8, 8});
  g.operators.emplace_back(ir::BiasAdd{conv1, b1, bias1});
  const ir::Tensor relu1 = HostTensor("relu1", {1, 4, 8, 8});
  g.operators.emplace_back(ir::ReLU{bias1, relu1});
  const ir::Tensor pool = HostTensor("pool", {1, 4, 4, 4});
  g.operators.emplace_back(ir::MaxPool2d{relu1, 2, 2, {2, 2}, {0, 0, 0, 0}, pool});
  const ir::Tensor w2 = HostTensor("w2", {2, 4, 1, 1}, ir::layout::OIHW);
  g.operators.emplace_back(ir::FloatVecConstant{SeededValues(2 * 4, 3), w2});
  const ir::Tensor conv2 = HostTensor("conv2", {1, 2, 4, 4});
  g.operators.emplace_back(ir::Conv2d{{1, 1}, {0, 0, 0, 0}, {1, 1}, 1, 2, pool, w2, conv2});
  g.operators.emplace_back(ir::OutputNode{{conv2}});
  return g;
}

inline ir::Module HostCnnModule(const std::string& name = "cnn") {
  ir::Module mod;
  mod.functions[name] = HostCnnGraph();
  return mod;
}

}  // namespace nyra::test

namespace nyra::test {

// A hand-quantised host module: uint8 input x (scale 0.02, zero point 128), a 3x3 quantized
// convolution with int32 bias, requantised to the uint8 output y (scale 0.05, zero point 0).
inline ir::Module HostQuantizedModule(const std::string& name = "qnet") {
  ir::Graph g;
  int constants = 0;
  auto scalar_f = [&](float v) {
    const ir::Tensor t = HostTensor("s" + std::to_string(constants++), {1}, ir::layout::x);
    g.operators.emplace_back(ir::FloatVecConstant{{v}, t});
    return t;
  };
  auto scalar_i = [&](std::int32_t v) {
    const ir::Tensor t =
        HostTensor("z" + std::to_string(constants++), {1}, ir::layout::x, ir::DataType::Int32);
    g.operators.emplace_back(ir::Int32VecConstant{{v}, t});
    return t;
  };
  const ir::Tensor x = HostTensor("x", {1, 3, 8, 8}, ir::layout::NCHW, ir::DataType::UInt8);
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor w = HostTensor("w", {4, 3, 3, 3}, ir::layout::OIHW, ir::DataType::Int8);
  std::vector<std::int8_t> weights(4 * 3 * 3 * 3);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    weights[i] = static_cast<std::int8_t>(static_cast<int>(i % 17) - 8);
  }
  g.operators.emplace_back(ir::Int8VecConstant{weights, w});
  ir::QuantizedConv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = 4;
  conv.input = x;
  conv.weight = w;
  conv.input_scale = scalar_f(0.02f);
  conv.input_zero_point = scalar_i(128);
  conv.weight_scale = scalar_f(0.01f);
  conv.weight_zero_point = scalar_i(0);
  conv.output = HostTensor("c", {1, 4, 8, 8}, ir::layout::NCHW, ir::DataType::Int32);
  g.operators.emplace_back(conv);
  const ir::Tensor b = HostTensor("b", {4}, ir::layout::C, ir::DataType::Int32);
  g.operators.emplace_back(ir::Int32VecConstant{{100, -100, 50, 0}, b});
  const ir::Tensor sum = HostTensor("sum", {1, 4, 8, 8}, ir::layout::NCHW, ir::DataType::Int32);
  g.operators.emplace_back(ir::BiasAdd{conv.output, b, sum});
  ir::Requantize rq;
  rq.input = sum;
  rq.input_scale = scalar_f(0.0002f);
  rq.input_zero_point = scalar_i(0);
  rq.output_scale = scalar_f(0.05f);
  rq.output_zero_point = scalar_i(0);
  rq.output = HostTensor("y", {1, 4, 8, 8}, ir::layout::NCHW, ir::DataType::UInt8);
  g.operators.emplace_back(rq);
  g.operators.emplace_back(ir::OutputNode{{rq.output}});
  g.quantization_params["x"] = {{0.02f, 128}};
  g.quantization_params["y"] = {{0.05f, 0}};
  ir::Module mod;
  mod.functions[name] = g;
  return mod;
}

}  // namespace nyra::test
