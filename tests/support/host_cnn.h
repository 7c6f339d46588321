// A small float32 CNN as a host module: input 1x3x8x8, a 3x3 convolution with bias and ReLU,
// a 2x2 max pooling and a 1x1 convolution; weights from a fixed seed.
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"

namespace nyra::test {

// The extents must follow the axis order of `layout`, for instance output channels first for OIHW
// weights.
inline ir::Tensor HostTensor(const std::string& id, std::vector<std::int32_t> extents,
                             const ir::Layout& layout = ir::layout::NCHW,
                             ir::DataType type = ir::DataType::Float32) {
  return {type, ir::Shape(std::move(extents), layout), id};
}

inline std::vector<float> SeededValues(std::size_t count, unsigned seed) {
  // A new generator per call makes the result depend only on `count` and `seed`. Two calls with
  // the same seed share their leading values, which is why the networks below give each constant
  // its own seed.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = d(rng);
  return values;
}

// SeededValues for each input (Var) of `graph` in graph order, the seeds counting up from `seed`.
inline std::vector<std::vector<float>> SeededInputs(const ir::Graph& graph, unsigned seed = 77) {
  std::vector<std::vector<float>> inputs;
  for (const ir::NodeVariant& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>()) {
      // Only a Var uses up a seed, so with the default the first input is drawn from 77 and the
      // second from 78, however many constants lie between them.
      inputs.push_back(SeededValues(static_cast<std::size_t>(var->output.shape.size), seed++));
    }
  }
  return inputs;
}

// Nodes are appended in definition order, each constant before the node that reads it. Padding 1
// keeps the 3x3 convolution at 8x8, the pooling halves that to 4x4, and the 1x1 convolution turns
// four channels into two.
inline ir::Graph HostCnnGraph() {
  ir::Graph g;
  const ir::Tensor x = HostTensor("x", {1, 3, 8, 8});
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor w1 = HostTensor("w1", {4, 3, 3, 3}, ir::layout::OIHW);
  // The value count must equal the product of the weight's extents, here 108.
  g.operators.emplace_back(ir::FloatVecConstant{SeededValues(4 * 3 * 3 * 3, 1), w1});
  const ir::Tensor conv1 = HostTensor("conv1", {1, 4, 8, 8});
  // The leading fields are dilations, padding and strides, then groups and output channels.
  // Dilations and strides have the same form, so swapping them would still compile.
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
  // Both helpers share this counter, so the numbers run on across the two prefixes: s0, z1, s2, z3
  // for the convolution and s4, z5, s6, z7 for the Requantize.
  int constants = 0;
  // The constant is appended as soon as the helper is called, so a node's parameters must be
  // filled in before the node itself is appended.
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
    // The values cycle through -8 to 8: index 0 gives -8, index 16 gives 8 and index 17 starts
    // again at -8. The inner cast makes the subtraction signed, as `i` is unsigned.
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
  // One bias per output channel, counted in accumulator steps of 0.0002, so 100 stands for 0.02.
  g.operators.emplace_back(ir::Int32VecConstant{{100, -100, 50, 0}, b});
  const ir::Tensor sum = HostTensor("sum", {1, 4, 8, 8}, ir::layout::NCHW, ir::DataType::Int32);
  g.operators.emplace_back(ir::BiasAdd{conv.output, b, sum});
  ir::Requantize rq;
  rq.input = sum;
  // This is the input scale times the weight scale, 0.02 * 0.01, and must follow if either
  // changes. One output step of 0.05 then equals 250 accumulator steps.
  rq.input_scale = scalar_f(0.0002f);
  rq.input_zero_point = scalar_i(0);
  rq.output_scale = scalar_f(0.05f);
  rq.output_zero_point = scalar_i(0);
  rq.output = HostTensor("y", {1, 4, 8, 8}, ir::layout::NCHW, ir::DataType::UInt8);
  g.operators.emplace_back(rq);
  g.operators.emplace_back(ir::OutputNode{{rq.output}});
  // The entries are keyed by tensor id and repeat the scale and zero point given to the
  // convolution's input and the Requantize's output; the two places must agree.
  g.quantization_params["x"] = {{0.02f, 128}};
  g.quantization_params["y"] = {{0.05f, 0}};
  ir::Module mod;
  mod.functions[name] = g;
  return mod;
}

}  // namespace nyra::test

namespace nyra::test {

// Host float32 networks for the calibration road, with weights scaled by their fan-in so that
// activations keep the input's magnitude.
class HostFloatNet {
 public:
  explicit HostFloatNet(unsigned seed) : seed_(seed) {}

  ir::Tensor Input(const std::string& id, std::vector<std::int32_t> extents) {
    const ir::Tensor x = HostTensor(id, std::move(extents));
    graph_.operators.emplace_back(ir::Var{x});
    return x;
  }
  // A k x k convolution with "same" padding, then a bias when `bias` is set and a ReLU when
  // `relu` is set; the last tensor is named `id`.
  ir::Tensor Conv(const std::string& id, const ir::Tensor& in, std::int32_t out_c, std::int32_t k,
                  bool relu, bool bias = true) {
    // The extents are read by NCHW position, so `in` must have four axes.
    const std::int32_t in_c = in.shape.shape[1], h = in.shape.shape[2], w = in.shape.shape[3];
    const ir::Tensor weight = HostTensor(id + "_w", {out_c, in_c, k, k}, ir::layout::OIHW);
    // Every constant takes the next seed, so weights depend on the order of calls: inserting a
    // layer changes the values of all layers after it.
    std::vector<float> values =
        SeededValues(static_cast<std::size_t>(out_c * in_c * k * k), seed_++);
    // The fan-in is in_c * k * k; three input channels and a 3x3 kernel give 27 and a scale of
    // about 0.19.
    const float scale = 1.0f / std::sqrt(static_cast<float>(in_c * k * k));
    for (float& v : values) v *= scale;
    graph_.operators.emplace_back(ir::FloatVecConstant{values, weight});
    // Whichever node comes last must carry `id`. With bias and ReLU, "r1" yields r1_c, r1_s and
    // r1; with neither, the convolution itself is named r1.
    const ir::Tensor conv = HostTensor(bias || relu ? id + "_c" : id, {1, out_c, h, w});
    // This keeps height and width for odd k only: 3 gives padding 1, and 1 gives 0. The output
    // shape above assumes it.
    const std::int32_t pad = k / 2;
    graph_.operators.emplace_back(
        ir::Conv2d{{1, 1}, {pad, pad, pad, pad}, {1, 1}, 1, out_c, in, weight, conv});
    ir::Tensor result = conv;
    if (bias) {
      const ir::Tensor b = HostTensor(id + "_b", {out_c}, ir::layout::C);
      std::vector<float> bias_values = SeededValues(static_cast<std::size_t>(out_c), seed_++);
      for (float& v : bias_values) v *= 0.1f;
      graph_.operators.emplace_back(ir::FloatVecConstant{bias_values, b});
      result = HostTensor(relu ? id + "_s" : id, {1, out_c, h, w});
      graph_.operators.emplace_back(ir::BiasAdd{conv, b, result});
    }
    return relu ? Relu(id, result) : result;
  }
  // A k x k depthwise convolution ("same" padding, one group per channel) with bias, and a
  // ReLU when `relu` is set.
  ir::Tensor Depthwise(const std::string& id, const ir::Tensor& in, std::int32_t k, bool relu) {
    const std::int32_t c = in.shape.shape[1], h = in.shape.shape[2], w = in.shape.shape[3];
    // One input channel per filter, matching the group count of `c` passed below.
    const ir::Tensor weight = HostTensor(id + "_w", {c, 1, k, k}, ir::layout::OIHW);
    std::vector<float> values = SeededValues(static_cast<std::size_t>(c * k * k), seed_++);
    // Each output sees k * k inputs, so this is the same rule as in Conv: 1 / sqrt(k * k) = 1 / k.
    const float scale = 1.0f / static_cast<float>(k);
    for (float& v : values) v *= scale;
    graph_.operators.emplace_back(ir::FloatVecConstant{values, weight});
    const ir::Tensor conv = HostTensor(id + "_c", {1, c, h, w});
    const std::int32_t pad = k / 2;
    graph_.operators.emplace_back(
        ir::Conv2d{{1, 1}, {pad, pad, pad, pad}, {1, 1}, c, c, in, weight, conv});
    const ir::Tensor b = HostTensor(id + "_b", {c}, ir::layout::C);
    std::vector<float> bias_values = SeededValues(static_cast<std::size_t>(c), seed_++);
    for (float& v : bias_values) v *= 0.1f;
    graph_.operators.emplace_back(ir::FloatVecConstant{bias_values, b});
    const ir::Tensor result = HostTensor(relu ? id + "_s" : id, {1, c, h, w});
    graph_.operators.emplace_back(ir::BiasAdd{conv, b, result});
    return relu ? Relu(id, result) : result;
  }
  ir::Tensor Relu(const std::string& id, const ir::Tensor& in) {
    // Only the extents are taken over; layout and type fall back to HostTensor's NCHW and float32.
    const ir::Tensor out = HostTensor(id, in.shape.shape);
    graph_.operators.emplace_back(ir::ReLU{in, out});
    return out;
  }
  ir::Tensor Add(const std::string& id, const ir::Tensor& a, const ir::Tensor& b) {
    // The result takes its shape from `a`, so `b` should have the same extents.
    const ir::Tensor out = HostTensor(id, a.shape.shape);
    graph_.operators.emplace_back(ir::AddOp{a, b, out});
    return out;
  }
  ir::Tensor MaxPool(const std::string& id, const ir::Tensor& in) {
    const std::vector<std::int32_t>& s = in.shape.shape;
    // Integer division matches an unpadded 2x2 window with stride 2: an extent of 5 becomes 2 and
    // the last row or column is dropped.
    const ir::Tensor out = HostTensor(id, {s[0], s[1], s[2] / 2, s[3] / 2});
    graph_.operators.emplace_back(ir::MaxPool2d{in, 2, 2, {2, 2}, {0, 0, 0, 0}, out});
    return out;
  }
  ir::Tensor Upsample(const std::string& id, const ir::Tensor& in) {
    const std::vector<std::int32_t>& s = in.shape.shape;
    // Doubling undoes MaxPool's halving for even extents only, which matters when the result is
    // joined with a full-size branch.
    const ir::Tensor out = HostTensor(id, {s[0], s[1], s[2] * 2, s[3] * 2});
    graph_.operators.emplace_back(ir::UpsamplingFp{in, "nearest_neighbor", "asymmetric", out});
    return out;
  }
  ir::Tensor Concat(const std::string& id, const std::vector<ir::Tensor>& inputs) {
    std::vector<std::int32_t> extents = inputs.front().shape.shape;
    // Channels are summed over the inputs while the other extents come from the first, so the list
    // must not be empty.
    extents[1] = 0;
    for (const ir::Tensor& t : inputs) extents[1] += t.shape.shape[1];
    const ir::Tensor out = HostTensor(id, extents);
    graph_.operators.emplace_back(ir::Concatenate{inputs, 1, out});
    return out;
  }
  ir::Module Module(const std::string& name, const std::vector<ir::Tensor>& outputs) {
    // The OutputNode goes into the net's own graph before the copy is made, so call this once,
    // after all layers; a second call would add another OutputNode.
    graph_.operators.emplace_back(ir::OutputNode{outputs});
    ir::Module mod;
    mod.functions[name] = graph_;
    return mod;
  }

 protected:
  ir::Graph graph_;
  unsigned seed_;
};

// 3x32x32 input: conv 3x3 + bias + ReLU, a residual block (conv + bias, add, ReLU), 2x2 max
// pooling, a conv at half size, nearest upsampling back, concatenation with the full-size
// branch and a 1x1 conv + bias to four channels.
inline ir::Module HostResidualCnnModule(const std::string& name = "rescnn") {
  // Seeds 11 to 18 are used up in order, a weight and a bias seed for each of the four
  // convolutions.
  HostFloatNet net(11);
  const ir::Tensor x = net.Input("x", {1, 3, 32, 32});
  const ir::Tensor r1 = net.Conv("r1", x, 8, 3, true);
  const ir::Tensor c2 = net.Conv("c2", r1, 8, 3, false);
  const ir::Tensor r2 = net.Relu("r2", net.Add("res", c2, r1));
  const ir::Tensor r3 = net.Conv("r3", net.MaxPool("pool", r2), 8, 3, true);
  // The upsampled branch is back at 32x32 like r2, so the two sets of eight channels join into
  // sixteen.
  const ir::Tensor k = net.Concat("cat", {net.Upsample("up", r3), r2});
  // The argument is evaluated before Module runs, so the nodes of "y" are in the graph ahead of
  // the OutputNode.
  return net.Module(name, {net.Conv("y", k, 4, 1, false)});
}

// 3x16x16 input: conv 3x3 + bias + ReLU to eight channels, then a 1x1 conv to four.
inline ir::Module HostTwoLayerModule(const std::string& name = "twolayer") {
  HostFloatNet net(21);
  const ir::Tensor x = net.Input("x", {1, 3, 16, 16});
  const ir::Tensor r1 = net.Conv("r1", x, 8, 3, true);
  // With neither bias nor ReLU the convolution's own output is "y", and the layer adds just a
  // weight and a Conv2d.
  return net.Module(name, {net.Conv("y", r1, 4, 1, false, false)});
}

}  // namespace nyra::test
