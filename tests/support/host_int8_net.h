// Host-level quantised int8 networks, the form a host hands to Compile: uint8 activations with
// per-tensor scales, QuantizedConv2d with seeded int8 weights and int32 bias, Requantize, ReLU as
// the Clip and Cast chain the quantizer emits, QuantizedAdd residuals and max pooling. Every
// activation's scale follows an estimate of its root mean square, so values neither vanish nor
// saturate through deep networks.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"

namespace nyra::test {

class HostInt8Net {
 public:
  // An activation: its tensor, its quantisation pair and the estimated root mean square of
  // the real values it stands for.
  struct Act {
    ir::Tensor tensor;
    float scale = 0.0f;
    std::int32_t zero_point = 0;
    float rms = 0.0f;
  };

  explicit HostInt8Net(unsigned seed) : rng_(seed) {}

  // A uint8 input NCHW `extents` with zero point 128; its real values are taken as uniform
  // over the whole range.
  Act Input(const std::string& id, std::vector<std::int32_t> extents, float scale = 0.02f) {
    Act a{Tensor(id, std::move(extents), ir::DataType::UInt8), scale, 128,
          scale * 128.0f / std::sqrt(3.0f)};
    graph_.operators.emplace_back(ir::Var{a.tensor});
    graph_.quantization_params[id] = {{a.scale, a.zero_point}};
    return a;
  }

  // A k x k convolution (stride, symmetric padding `pad`, `groups`) to `out_c` channels with
  // int32 bias, requantised to uint8; with `relu` the result has zero point 0 and passes the
  // Clip [0, 255] / Cast chain, else it is requantised straight to uint8 with zero point 128.
  Act Conv(const std::string& id, const Act& in, std::int32_t out_c, std::int32_t k,
           std::int32_t stride, std::int32_t pad, bool relu, std::int32_t groups = 1) {
    const std::vector<std::int32_t>& s = in.tensor.shape.shape;
    const std::int32_t in_c = s.at(1);
    if (groups <= 0 || in_c % groups != 0 || out_c % groups != 0) {
      throw std::invalid_argument("Convolution " + id + ": groups " + std::to_string(groups) +
                                  " do not divide the channels");
    }
    const std::int32_t oh = (s.at(2) + 2 * pad - k) / stride + 1;
    const std::int32_t ow = (s.at(3) + 2 * pad - k) / stride + 1;
    const std::int32_t fan_in = in_c / groups * k * k;

    const ir::Tensor weight =
        Tensor(id + "_w", {out_c, in_c / groups, k, k}, ir::DataType::Int8, ir::layout::OIHW);
    std::uniform_int_distribution<int> wd(-127, 127);
    std::vector<std::int8_t> weights(static_cast<std::size_t>(out_c) * fan_in);
    for (std::int8_t& w : weights) w = static_cast<std::int8_t>(wd(rng_));
    graph_.operators.emplace_back(ir::Int8VecConstant{std::move(weights), weight});
    const float weight_scale = 1.0f / (127.0f * std::sqrt(static_cast<float>(fan_in)));
    // Uniform integers in [-127, 127] have a standard deviation of about 127 / sqrt(3).
    const float weight_rms = weight_scale * 127.0f / std::sqrt(3.0f);

    ir::QuantizedConv2d conv;
    conv.dilations = {1, 1};
    conv.padding = {pad, pad, pad, pad};
    conv.strides = {stride, stride};
    conv.groups = groups;
    conv.output_channels = out_c;
    conv.input = in.tensor;
    conv.weight = weight;
    conv.input_scale = ScalarF(in.scale);
    conv.input_zero_point = ScalarI(in.zero_point);
    // One value per output channel, as the quantizer's accumulator domains hold: the compile
    // road pads one-value vectors with zero scales.
    conv.weight_scale = ChannelF(weight_scale, out_c);
    conv.weight_zero_point = ScalarI(0);
    conv.output = Tensor(id + "_acc", {s.at(0), out_c, oh, ow}, ir::DataType::Int32);
    graph_.operators.emplace_back(conv);

    // Zero-mean weights: E[out^2] = fan_in * E[in^2] * E[w^2].
    const float out_rms = in.rms * std::sqrt(static_cast<float>(fan_in)) * weight_rms;
    const float acc_scale = in.scale * weight_scale;
    const ir::Tensor bias = Tensor(id + "_b", {out_c}, ir::DataType::Int32, ir::layout::C);
    std::uniform_real_distribution<float> bd(-0.1f, 0.1f);
    std::vector<std::int32_t> bias_values(static_cast<std::size_t>(out_c));
    for (std::int32_t& b : bias_values) {
      b = static_cast<std::int32_t>(std::lround(bd(rng_) * out_rms / acc_scale));
    }
    graph_.operators.emplace_back(ir::Int32VecConstant{std::move(bias_values), bias});
    const ir::Tensor sum = Tensor(id + "_bias", conv.output.shape.shape, ir::DataType::Int32);
    graph_.operators.emplace_back(ir::BiasAdd{conv.output, bias, sum});

    Act out;
    out.rms = relu ? out_rms / std::sqrt(2.0f) : out_rms;
    // A ReLU output spans about six root mean squares of the positive side over 255 levels; a
    // signed one three on either side of 128.
    out.scale = out_rms / 40.0f;
    out.zero_point = relu ? 0 : 128;
    ir::Requantize rq;
    rq.input = sum;
    rq.input_scale = ChannelF(acc_scale, out_c);
    rq.input_zero_point = ScalarI(0);
    rq.output_scale = ScalarF(out.scale);
    rq.output_zero_point = ScalarI(out.zero_point);
    if (!relu) {
      rq.output = Tensor(id, sum.shape.shape, ir::DataType::UInt8);
      graph_.operators.emplace_back(rq);
      out.tensor = rq.output;
      return out;
    }
    rq.output = Tensor(id + "_req", sum.shape.shape, ir::DataType::Int32);
    graph_.operators.emplace_back(rq);
    const ir::Clip clip{0.0f, 255.0f, rq.output,
                        Tensor(id + "_clipped", sum.shape.shape, ir::DataType::Int32)};
    graph_.operators.emplace_back(clip);
    out.tensor = Tensor(id, sum.shape.shape, ir::DataType::UInt8);
    graph_.operators.emplace_back(ir::Cast{clip.output, out.tensor});
    return out;
  }

  // lhs + rhs into a uint8 result; with `relu` it has zero point 0 and a Clip [0, 255] follows
  // (the ReLU of a quantised sum), else zero point 128.
  Act Add(const std::string& id, const Act& lhs, const Act& rhs, bool relu) {
    const float sum_rms = std::sqrt(lhs.rms * lhs.rms + rhs.rms * rhs.rms);
    Act out;
    out.rms = relu ? sum_rms / std::sqrt(2.0f) : sum_rms;
    out.scale = sum_rms / 40.0f;
    out.zero_point = relu ? 0 : 128;
    ir::QuantizedAdd add;
    add.lhs = lhs.tensor;
    add.rhs = rhs.tensor;
    add.lhs_scale = ScalarF(lhs.scale);
    add.lhs_zero_point = ScalarI(lhs.zero_point);
    add.rhs_scale = ScalarF(rhs.scale);
    add.rhs_zero_point = ScalarI(rhs.zero_point);
    add.output_scale = ScalarF(out.scale);
    add.output_zero_point = ScalarI(out.zero_point);
    add.output = Tensor(relu ? id + "_sum" : id, lhs.tensor.shape.shape, ir::DataType::UInt8);
    graph_.operators.emplace_back(add);
    out.tensor = add.output;
    if (relu) {
      out.tensor = Tensor(id, add.output.shape.shape, ir::DataType::UInt8);
      graph_.operators.emplace_back(ir::Clip{0.0f, 255.0f, add.output, out.tensor});
    }
    return out;
  }

  // k x k max pooling with `stride` and symmetric padding `pad`; the domain stays.
  Act MaxPool(const std::string& id, const Act& in, std::int32_t k, std::int32_t stride,
              std::int32_t pad) {
    const std::vector<std::int32_t>& s = in.tensor.shape.shape;
    Act out = in;
    out.tensor = Tensor(id,
                        {s.at(0), s.at(1), (s.at(2) + 2 * pad - k) / stride + 1,
                         (s.at(3) + 2 * pad - k) / stride + 1},
                        ir::DataType::UInt8);
    graph_.operators.emplace_back(
        ir::MaxPool2d{in.tensor, k, k, {stride, stride}, {pad, pad, pad, pad}, out.tensor});
    return out;
  }

  // Ends the graph at `outputs`, records their quantisation pairs and returns the module of
  // the one function `name`.
  ir::Module Module(const std::string& name, const std::vector<Act>& outputs) {
    std::vector<ir::Tensor> tensors;
    for (const Act& a : outputs) {
      tensors.push_back(a.tensor);
      graph_.quantization_params[a.tensor.id] = {{a.scale, a.zero_point}};
    }
    graph_.operators.emplace_back(ir::OutputNode{tensors});
    ir::Module mod;
    mod.functions[name] = graph_;
    return mod;
  }

 private:
  static ir::Tensor Tensor(const std::string& id, std::vector<std::int32_t> extents,
                           ir::DataType type, const ir::Layout& layout = ir::layout::NCHW) {
    return {type, ir::Shape(std::move(extents), layout), id};
  }
  ir::Tensor ScalarF(float v) {
    const ir::Tensor t =
        Tensor("qs" + std::to_string(constants_++), {1}, ir::DataType::Float32, ir::layout::x);
    graph_.operators.emplace_back(ir::FloatVecConstant{{v}, t});
    return t;
  }
  ir::Tensor ChannelF(float v, std::int32_t channels) {
    const ir::Tensor t = Tensor("qs" + std::to_string(constants_++), {channels},
                                ir::DataType::Float32, ir::layout::C);
    graph_.operators.emplace_back(
        ir::FloatVecConstant{std::vector<float>(static_cast<std::size_t>(channels), v), t});
    return t;
  }
  ir::Tensor ScalarI(std::int32_t v) {
    const ir::Tensor t =
        Tensor("qz" + std::to_string(constants_++), {1}, ir::DataType::Int32, ir::layout::x);
    graph_.operators.emplace_back(ir::Int32VecConstant{{v}, t});
    return t;
  }

  ir::Graph graph_;
  std::mt19937 rng_;
  int constants_ = 0;
};

// One basic block: 3x3 conv (stride) + ReLU, 3x3 conv, the shortcut (a 1x1 conv with the
// stride when the shape changes), their sum and a ReLU.
inline HostInt8Net::Act HostInt8BasicBlock(HostInt8Net& net, const std::string& id,
                                           const HostInt8Net::Act& in, std::int32_t out_c,
                                           std::int32_t stride) {
  const HostInt8Net::Act c1 = net.Conv(id + "_c1", in, out_c, 3, stride, 1, true);
  const HostInt8Net::Act c2 = net.Conv(id + "_c2", c1, out_c, 3, 1, 1, false);
  const bool downsample = stride != 1 || in.tensor.shape.shape.at(1) != out_c;
  const HostInt8Net::Act shortcut =
      downsample ? net.Conv(id + "_ds", in, out_c, 1, stride, 0, false) : in;
  return net.Add(id, c2, shortcut, true);
}

// A ResNet-18-shaped int8 network on a 1x3x`height`x`width` input "x": 7x7/2 stem conv to 64
// channels with ReLU, 3x3/2 max pooling, four stages (64, 128, 256, 512 channels) of two basic
// blocks, the later stages starting with stride 2 and a 1x1/2 downsample; the output is the
// last block's, no classifier. Function "resnet18".
inline ir::Module HostInt8ResNet18(std::int32_t height, std::int32_t width, unsigned seed = 18) {
  HostInt8Net net(seed);
  HostInt8Net::Act a = net.Input("x", {1, 3, height, width});
  a = net.Conv("stem", a, 64, 7, 2, 3, true);
  a = net.MaxPool("pool", a, 3, 2, 1);
  const std::int32_t channels[] = {64, 128, 256, 512};
  for (int stage = 0; stage < 4; ++stage) {
    for (int block = 0; block < 2; ++block) {
      // Appended piece by piece: GCC 12 warns falsely about "literal" + std::string&&.
      std::string id = "s";
      id += std::to_string(stage + 1);
      id += "b";
      id += std::to_string(block + 1);
      a = HostInt8BasicBlock(net, id, a, channels[stage], stage > 0 && block == 0 ? 2 : 1);
    }
  }
  return net.Module("resnet18", {a});
}

// A small int8 CNN on a 1x3x16x16 input "x": 3x3 conv + ReLU to 8 channels, 3x3/2 conv + ReLU
// to 16 channels, 3x3 conv, the residual sum with the stride-2 result and a ReLU, then a 1x1
// conv to 4 channels (output "y", 8x8). Function "smallcnn".
inline ir::Module HostInt8SmallCnn(unsigned seed = 7) {
  HostInt8Net net(seed);
  const HostInt8Net::Act x = net.Input("x", {1, 3, 16, 16});
  const HostInt8Net::Act c1 = net.Conv("c1", x, 8, 3, 1, 1, true);
  const HostInt8Net::Act c2 = net.Conv("c2", c1, 16, 3, 2, 1, true);
  const HostInt8Net::Act c3 = net.Conv("c3", c2, 16, 3, 1, 1, false);
  const HostInt8Net::Act r = net.Add("res", c3, c2, true);
  return net.Module("smallcnn", {net.Conv("y", r, 4, 1, 1, 0, false)});
}

}  // namespace nyra::test
