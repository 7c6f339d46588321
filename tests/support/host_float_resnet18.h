// A float32 ResNet-18 as a host hands it to Compile: batch 1, seeded He-scaled weights, batch
// norm folded into the convolution biases.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"

namespace nyra::test {

// Input "input" {1, 3, side, side}; the stem (7x7/2 convolution, ReLU, 3x3/2 max pooling), the
// eight basic blocks of four stages (64, 128, 256, 512 channels; the later stages start with
// stride 2 and a 1x1/2 downsample), and the global average pooling to the {1, 512} output
// "avgpool". Function "resnet18". `side` a multiple of 32.
inline ir::Module HostFloatResNet18(std::int32_t side, unsigned seed = 18) {
  // All constants draw from this one generator, so their values depend on the order in which
  // layers are created as well as on the seed.
  std::mt19937 rng(seed);
  ir::Graph graph;
  const auto activation = [](const std::string& id, std::int32_t channels, std::int32_t s) {
    return ir::Tensor{ir::DataType::Float32, ir::Shape({1, channels, s, s}, ir::layout::NCHW), id};
  };
  const auto constant = [&](const std::string& id, std::vector<std::int32_t> extents,
                            const ir::Layout& layout, float deviation) {
    const ir::Tensor t{ir::DataType::Float32, ir::Shape(std::move(extents), layout), id};
    std::normal_distribution<float> d(0.0f, deviation);
    std::vector<float> values(static_cast<std::size_t>(t.shape.size));
    for (float& v : values) v = d(rng);
    graph.operators.emplace_back(ir::FloatVecConstant{std::move(values), t});
    return t;
  };
  const auto push = [&](auto node) {
    // The output is copied out first because the next line moves the node away.
    const ir::Tensor out = node.output;
    graph.operators.emplace_back(std::move(node));
    return out;
  };
  const auto conv = [&](const std::string& id, const ir::Tensor& in, std::int32_t out_c,
                        std::int32_t kernel, std::int32_t stride, std::int32_t pad) {
    const std::int32_t in_c = in.shape.shape[1];
    // The division rounds down: for side 224 the stem gives (224 + 6 - 7) / 2 + 1 = 112. Only the
    // height is read, as activations are square.
    const std::int32_t s = (in.shape.shape[2] + 2 * pad - kernel) / stride + 1;
    const ir::Tensor w = constant(id + ".w", {out_c, in_c, kernel, kernel}, ir::layout::OIHW,
                                  std::sqrt(2.0f / static_cast<float>(in_c * kernel * kernel)));
    const ir::Tensor c = push(ir::Conv2d{
        {1, 1}, {pad, pad, pad, pad}, {stride, stride}, 1, out_c, in, w, activation(id, out_c, s)});
    const ir::Tensor b = constant(id + ".b", {out_c}, ir::layout::C, 0.05f);
    return push(ir::BiasAdd{c, b, activation(id + ".bias", out_c, s)});
  };
  const auto relu = [&](const ir::Tensor& in) {
    ir::Tensor out = in;
    // Suffixes pile up, so the first ReLU of a block is named "layer1.0.conv1.bias.relu".
    out.id += ".relu";
    return push(ir::ReLU{in, out});
  };

  const ir::Tensor input = activation("input", 3, side);
  graph.operators.emplace_back(ir::Var{input});
  ir::Tensor x = relu(conv("stem", input, 64, 7, 2, 3));
  // The stem and this pooling each halve the side, so 224 becomes 112 and then 56, which is side /
  // 4.
  x = push(ir::MaxPool2d{x, 3, 3, {2, 2}, {1, 1, 1, 1}, activation("maxpool", 64, side / 4)});
  // Holds the channel count of `x`, so that a block can tell whether its shortcut needs a
  // projection.
  std::int32_t channels = 64;
  const std::int32_t widths[] = {64, 128, 256, 512};
  for (int stage = 0; stage < 4; ++stage) {
    for (int i = 0; i < 2; ++i) {
      const std::int32_t stride = stage > 0 && i == 0 ? 2 : 1;
      const std::int32_t width = widths[stage];
      const std::string name = "layer" + std::to_string(stage + 1) + "." + std::to_string(i);
      const ir::Tensor a = relu(conv(name + ".conv1", x, width, 3, stride, 1));
      const ir::Tensor second = conv(name + ".conv2", a, width, 3, 1, 1);
      const ir::Tensor identity =
          stride != 1 || channels != width ? conv(name + ".down", x, width, 1, stride, 0) : x;
      // The sum borrows type and shape from the second convolution; only its id is replaced.
      ir::Tensor sum = second;
      sum.id = name + ".add";
      x = relu(push(ir::AddOp{second, identity, sum}));
      channels = width;
    }
  }
  const ir::Tensor pooled = push(
      ir::AvgPooling2d{x, {ir::DataType::Float32, ir::Shape({1, 512}, ir::layout::HW), "avgpool"}});
  graph.operators.emplace_back(ir::OutputNode{{pooled}});
  ir::Module mod;
  mod.functions["resnet18"] = graph;
  return mod;
}

}  // namespace nyra::test
