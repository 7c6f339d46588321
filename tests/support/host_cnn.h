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
