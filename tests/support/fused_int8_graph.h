// Builders of fused int8 internal graphs, the form the cutters and the tiling code receive
// after the integer passes: quantized convolutions followed by fused activations, max
// pools and concatenations, every node with constants of its own. Header-only so that the
// benchmarks can use it as well as the tests.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/tensor.h"

namespace nyra::test {

class FusedInt8GraphBuilder {
 public:
  // A graph input of shape {1, channels, height, width} (NCHW).
  ir::Tensor Input(const std::string& id, int32_t channels, int32_t height, int32_t width,
                   ir::DataType type = ir::DataType::Int8) {
    return Push(ir::Var{Activation(id, type, {1, channels, height, width})});
  }

  // A square convolution with its int8 weight and its four quantisation constants; the
  // output is the int32 accumulator.
  ir::Tensor Conv(const std::string& id, const ir::Tensor& input, int32_t out_channels,
                  int32_t kernel, int32_t stride = 1, int32_t pad = -1, int32_t groups = 1) {
    if (pad < 0) pad = kernel / 2;
    const std::vector<int32_t>& in = input.shape.shape;
    ir::QuantizedConv2d conv;
    conv.dilations = {1, 1};
    conv.padding = {pad, pad, pad, pad};
    conv.strides = {stride, stride};
    conv.groups = groups;
    conv.output_channels = out_channels;
    conv.input = input;
    conv.weight = Weight(id + "_w", {out_channels, in[1] / groups, kernel, kernel});
    conv.input_scale = Float(id + "_is");
    conv.input_zero_point = Int(id + "_iz");
    conv.weight_scale = Float(id + "_ws");
    conv.weight_zero_point = Int(id + "_wz");
    conv.output = Activation(id, ir::DataType::Int32,
                             {in[0], out_channels, OutExtent(in[2], kernel, stride, pad),
                              OutExtent(in[3], kernel, stride, pad)});
    return Push(conv);
  }

  // A convolution or transposed convolution (Node) with the dilations, padding, strides,
  // groups and output channels of `attrs`, a kernel_h x kernel_w int8 weight of `weight_in`
  // input channels (0: the input channels per group; the channel padding widens grouped and
  // small-channel weights) and its four quantisation constants.
  template <typename Node = ir::QuantizedConv2d>
  ir::Tensor ConvFrom(const std::string& id, const ir::Tensor& input, Node attrs, int32_t kernel_h,
                      int32_t kernel_w, int32_t weight_in = 0) {
    const std::vector<int32_t>& in = input.shape.shape;
    if (weight_in == 0) weight_in = in[1] / attrs.groups;
    attrs.input = input;
    attrs.weight = Weight(id + "_w", {attrs.output_channels, weight_in, kernel_h, kernel_w});
    attrs.input_scale = Float(id + "_is");
    attrs.input_zero_point = Int(id + "_iz");
    attrs.weight_scale = Float(id + "_ws");
    attrs.weight_zero_point = Int(id + "_wz");
    const auto extent = [&](int32_t size, int32_t k, int32_t s, int32_t d, int32_t pad) {
      if constexpr (std::is_same_v<Node, ir::QuantizedTransConv2d>) {
        return (size - 1) * s - pad + d * (k - 1) + 1;
      } else {
        return (size + pad - d * (k - 1) - 1) / s + 1;
      }
    };
    attrs.output = Activation(id, ir::DataType::Int32,
                              {in[0], attrs.output_channels,
                               extent(in[2], kernel_h, attrs.strides.h, attrs.dilations.h,
                                      attrs.padding.t + attrs.padding.b),
                               extent(in[3], kernel_w, attrs.strides.w, attrs.dilations.w,
                                      attrs.padding.l + attrs.padding.r)});
    return Push(attrs);
  }

  // The fused activation behind a convolution: per-channel bias, requantisation, clip.
  ir::Tensor Act(const std::string& id, const ir::Tensor& input) {
    ir::ActRegular act;
    act.input = input;
    act.bias = Bias(id + "_b", input.shape.shape[1]);
    act.input_scale = Float(id + "_is");
    act.input_zero_point = Int(id + "_iz");
    act.output_scale = Float(id + "_os");
    act.output_zero_point = Int(id + "_oz");
    act.output = Activation(id, ir::DataType::Int8, input.shape.shape);
    act.clip_min = -128;
    act.clip_max = 127;
    return Push(act);
  }

  // The fused residual addition of a convolution's accumulator and an int8 tensor.
  ir::Tensor Residual(const std::string& id, const ir::Tensor& input0, const ir::Tensor& input1) {
    ir::ActResidual act;
    act.input0 = input0;
    act.input1 = input1;
    act.bias0 = Bias(id + "_b", input0.shape.shape[1]);
    act.input0_scale = Float(id + "_i0s");
    act.input0_zero_point = Int(id + "_i0z");
    act.input1_scale = Float(id + "_i1s");
    act.input1_zero_point = Int(id + "_i1z");
    act.output_scale = Float(id + "_os");
    act.output_zero_point = Int(id + "_oz");
    act.output = Activation(id, ir::DataType::Int8, input0.shape.shape);
    act.clip_min = -128;
    act.clip_max = 127;
    return Push(act);
  }

  ir::Tensor MaxPool(const std::string& id, const ir::Tensor& input, int32_t kernel, int32_t stride,
                     int32_t pad) {
    const std::vector<int32_t>& in = input.shape.shape;
    ir::MaxPool2d pool;
    pool.input = input;
    pool.kernel_h = kernel;
    pool.kernel_w = kernel;
    pool.strides = {stride, stride};
    pool.padding = {pad, pad, pad, pad};
    pool.output = Activation(id, input.type,
                             {in[0], in[1], OutExtent(in[2], kernel, stride, pad),
                              OutExtent(in[3], kernel, stride, pad)});
    return Push(pool);
  }

  // Concatenation along the channels.
  ir::Tensor Concat(const std::string& id, std::vector<ir::Tensor> inputs) {
    std::vector<int32_t> extents = inputs.front().shape.shape;
    extents[1] = 0;
    for (const auto& in : inputs) extents[1] += in.shape.shape[1];
    ir::Concatenate concat;
    concat.axis = 1;
    concat.output = Activation(id, inputs.front().type, extents);
    concat.inputs = std::move(inputs);
    return Push(concat);
  }

  // Nearest-neighbour upsampling of the plane by `factor`.
  ir::Tensor Upsample(const std::string& id, const ir::Tensor& input, int32_t factor) {
    const std::vector<int32_t>& in = input.shape.shape;
    ir::Upsampling up;
    up.input = input;
    up.input_scale = Float(id + "_is");
    up.input_zero_point = Int(id + "_iz");
    up.method = "nearest_neighbor";
    up.coord_mode = "asymmetric";
    up.output = Activation(id, input.type, {in[0], in[1], in[2] * factor, in[3] * factor});
    return Push(up);
  }

  ir::Tensor Cast(const std::string& id, const ir::Tensor& input, ir::DataType type) {
    return Push(ir::Cast{input, Activation(id, type, input.shape.shape)});
  }

  void Output(std::vector<ir::Tensor> outputs) {
    graph_.operators.emplace_back(ir::OutputNode{std::move(outputs)});
  }

  template <typename Node>
  ir::Tensor Push(const Node& node) {
    graph_.operators.emplace_back(node);
    return node.output;
  }

  ir::InternalGraph& graph() { return graph_; }

  static ir::Tensor Activation(const std::string& id, ir::DataType type,
                               std::vector<int32_t> extents) {
    return ir::Tensor{type, ir::Shape(std::move(extents), ir::layout::NCHW), id};
  }

  static int32_t OutExtent(int32_t in, int32_t kernel, int32_t stride, int32_t pad) {
    return (in + 2 * pad - kernel) / stride + 1;
  }

 private:
  ir::Tensor Weight(const std::string& id, std::vector<int32_t> extents) {
    ir::Int8VecConstant weight;
    weight.output =
        ir::Tensor{ir::DataType::Int8, ir::Shape(std::move(extents), ir::layout::OIHW), id};
    weight.values.resize(static_cast<std::size_t>(weight.output.shape.size));
    for (std::size_t i = 0; i < weight.values.size(); ++i) {
      weight.values[i] = static_cast<int8_t>(static_cast<int32_t>(i % 7) - 3);
    }
    return Push(weight);
  }

  ir::Tensor Bias(const std::string& id, int32_t channels) {
    ir::Int32VecConstant bias;
    bias.values.assign(static_cast<std::size_t>(channels), 0);
    bias.output = ir::Tensor{ir::DataType::Int32, ir::Shape({channels}, ir::layout::C), id};
    return Push(bias);
  }

  ir::Tensor Float(const std::string& id) {
    return Push(ir::FloatVecConstant{{0.05F}, ir::Tensor{ir::DataType::Float32, ir::s_one, id}});
  }

  ir::Tensor Int(const std::string& id) {
    return Push(ir::Int32VecConstant{{0}, ir::Tensor{ir::DataType::Int32, ir::s_one, id}});
  }

  ir::InternalGraph graph_;
};

// A ResNet-18-shaped fused int8 graph on one {1, input_channels, height, width} input:
// a 7x7 stride-2 stem with its activation, a 3x3 stride-2 max pool, and four stages of two
// basic blocks (3x3 convolutions, a 1x1 stride-2 downsampling convolution where the stage
// halves the plane), ending in the last block's output. `base_channels` is the width of
// the first stage (64 in the network; tests may narrow it).
inline ir::InternalGraph ResNet18Int8Graph(int32_t height, int32_t width,
                                           int32_t input_channels = 3, int32_t base_channels = 64) {
  FusedInt8GraphBuilder b;
  ir::Tensor x = b.Input("input", input_channels, height, width);
  x = b.Act("stem_act", b.Conv("stem_conv", x, base_channels, 7, 2, 3));
  x = b.MaxPool("pool", x, 3, 2, 1);
  int32_t channels = base_channels;
  for (int stage = 1; stage <= 4; ++stage) {
    for (int block = 0; block < 2; ++block) {
      std::string name = "s";  // built by appending: GCC 12 warns falsely on "s" + string
      name += std::to_string(stage);
      name += 'b';
      name += std::to_string(block);
      const bool downsample = stage > 1 && block == 0;
      const int32_t stride = downsample ? 2 : 1;
      const ir::Tensor y = b.Act(name + "_act1", b.Conv(name + "_conv1", x, channels, 3, stride));
      const ir::Tensor skip =
          downsample ? b.Act(name + "_down_act", b.Conv(name + "_down", x, channels, 1, 2, 0)) : x;
      x = b.Residual(name + "_res", b.Conv(name + "_conv2", y, channels, 3), skip);
    }
    channels *= 2;
  }
  b.Output({x});
  return std::move(b.graph());
}

}  // namespace nyra::test
