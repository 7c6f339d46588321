// A float32 ResNet-18 as an internal graph: 7x7/2 stem convolution to 64 channels with bias and
// ReLU, 3x3/2 max pooling, four stages of two basic blocks (64, 128, 256, 512 channels; the
// first block of stages 2 to 4 halves the side and has a 1x1/2 downsampling convolution), each
// convolution followed by its per-channel bias addition (batch norm folded), residual additions
// followed by ReLU; optionally global average pooling, the 1000-class product and its bias.
// He-scaled weights from a fixed seed keep the activations in range at every depth.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/tensor.h"

namespace nyra::test {

struct FloatResNet18Options {
  std::int32_t batch = 1;
  std::int32_t side = 224;  // input height and width, a multiple of 32
  bool classifier = true;   // average pooling, product and bias (reads the first image only)
  unsigned seed = 18;
};

class FloatResNet18Builder {
 public:
  explicit FloatResNet18Builder(const FloatResNet18Options& options)
      : options_(options), rng_(options.seed) {}

  ir::InternalGraph Build() {
    const ir::Tensor input = Activation("input", 3, options_.side);
    graph_.operators.emplace_back(ir::Var{input});
    ir::Tensor x = Relu(Conv("stem", input, 64, 7, 2, 3));
    const std::int32_t pooled = x.shape.shape[2] / 2;
    const ir::Tensor pool = Activation("maxpool", 64, pooled);
    graph_.operators.emplace_back(ir::MaxPool2d{x, 3, 3, {2, 2}, {1, 1, 1, 1}, pool});
    x = pool;
    const std::int32_t widths[] = {64, 128, 256, 512};
    for (int stage = 0; stage < 4; ++stage) {
      for (int i = 0; i < 2; ++i) {
        const std::int32_t stride = stage > 0 && i == 0 ? 2 : 1;
        const std::string name = "layer" + std::to_string(stage + 1) + "." + std::to_string(i);
        const ir::Tensor a = Relu(Conv(name + ".conv1", x, widths[stage], 3, stride, 1));
        const ir::Tensor second = Conv(name + ".conv2", a, widths[stage], 3, 1, 1);
        const bool down = stride != 1 || x.shape.shape[1] != widths[stage];
        const ir::Tensor identity = down ? Conv(name + ".down", x, widths[stage], 1, stride, 0) : x;
        ir::Tensor sum = second;
        sum.id = name + ".add";
        graph_.operators.emplace_back(ir::AddOp{second, identity, sum});
        x = Relu(sum);
      }
    }
    if (!options_.classifier) {
      graph_.operators.emplace_back(ir::OutputNode{{x}});
      return graph_;
    }
    const ir::Tensor features = Tensor("avgpool", {1, 512}, ir::layout::HW);
    graph_.operators.emplace_back(ir::AvgPooling2d{x, features});
    const ir::Tensor fc_w =
        Constant("fc.w", {1000, 512}, ir::layout::HW, Normal(1000 * 512, 1.0f / 512.0f));
    const ir::Tensor fc_b = Constant("fc.b", {1000}, ir::layout::W, Uniform(1000));
    const ir::Tensor fc = Tensor("fc", {1, 1000}, ir::layout::HW);
    graph_.operators.emplace_back(ir::MatMul{features, fc_w, fc});
    const ir::Tensor logits = Tensor("logits", {1, 1000}, ir::layout::HW);
    graph_.operators.emplace_back(ir::BiasAdd{fc, fc_b, logits});
    graph_.operators.emplace_back(ir::OutputNode{{logits}});
    return graph_;
  }

 private:
  static ir::Tensor Tensor(const std::string& id, std::vector<std::int32_t> extents,
                           const ir::Layout& layout) {
    return {ir::DataType::Float32, ir::Shape(std::move(extents), layout), id};
  }
  ir::Tensor Activation(const std::string& id, std::int32_t channels, std::int32_t side) const {
    return Tensor(id, {options_.batch, channels, side, side}, ir::layout::NCHW);
  }
  ir::Tensor Constant(const std::string& id, std::vector<std::int32_t> extents,
                      const ir::Layout& layout, std::vector<float> values) {
    const ir::Tensor t = Tensor(id, std::move(extents), layout);
    graph_.operators.emplace_back(ir::FloatVecConstant{std::move(values), t});
    return t;
  }
  std::vector<float> Normal(std::size_t count, float variance) {
    std::normal_distribution<float> d(0.0f, std::sqrt(variance));
    std::vector<float> values(count);
    for (float& v : values) v = d(rng_);
    return values;
  }
  std::vector<float> Uniform(std::size_t count) {
    std::uniform_real_distribution<float> d(-0.1f, 0.1f);
    std::vector<float> values(count);
    for (float& v : values) v = d(rng_);
    return values;
  }

  // Convolution and its folded bias.
  ir::Tensor Conv(const std::string& name, const ir::Tensor& in, std::int32_t out_c,
                  std::int32_t kernel, std::int32_t stride, std::int32_t pad) {
    const std::int32_t in_c = in.shape.shape[1];
    const std::int32_t out_side = (in.shape.shape[2] + 2 * pad - kernel) / stride + 1;
    const ir::Tensor w = Constant(name + ".w", {out_c, in_c, kernel, kernel}, ir::layout::OIHW,
                                  Normal(static_cast<std::size_t>(out_c * in_c * kernel * kernel),
                                         2.0f / static_cast<float>(in_c * kernel * kernel)));
    const ir::Tensor b = Constant(name + ".b", {out_c}, ir::layout::C, Uniform(out_c));
    const ir::Tensor conv = Activation(name, out_c, out_side);
    graph_.operators.emplace_back(
        ir::Conv2d{{1, 1}, {pad, pad, pad, pad}, {stride, stride}, 1, out_c, in, w, conv});
    const ir::Tensor biased = Activation(name + ".bias", out_c, out_side);
    graph_.operators.emplace_back(ir::BiasAdd{conv, b, biased});
    return biased;
  }
  ir::Tensor Relu(const ir::Tensor& in) {
    ir::Tensor out = in;
    out.id += ".relu";
    graph_.operators.emplace_back(ir::ReLU{in, out});
    return out;
  }

  FloatResNet18Options options_;
  std::mt19937 rng_;
  ir::InternalGraph graph_;
};

inline ir::InternalGraph FloatResNet18(const FloatResNet18Options& options = {}) {
  return FloatResNet18Builder(options).Build();
}

}  // namespace nyra::test
