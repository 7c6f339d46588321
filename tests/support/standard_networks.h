// Standard networks at their real sizes as float32 host modules with seeded random weights:
// ResNet-18 (at 224x224 or another input size, batch 1 or more), ResNet-50 and MobileNetV2 at
// 224x224, a YOLOv5s-like detector and a feature-pyramid detector at 320x320, and the calibration
// road that turns one into the int8 module a host hands to Compile.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "compile/nv_compile.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "quantizer/quantized_module.h"
#include "quantizer/quantizer.h"

namespace nyra::test {

// The activation after a convolution (and its folded batch normalisation, a bias).
enum class StandardActivation { kNone, kReLU, kReLU6, kSiLU, kHardSwish, kLeakyReLU };

inline const char* StandardActivationName(StandardActivation act) {
  switch (act) {
    case StandardActivation::kNone:
      return "None";
    case StandardActivation::kReLU:
      return "ReLU";
    case StandardActivation::kReLU6:
      return "ReLU6";
    case StandardActivation::kSiLU:
      return "SiLU";
    case StandardActivation::kHardSwish:
      return "HardSwish";
    case StandardActivation::kLeakyReLU:
      return "LeakyReLU";
  }
  return "?";
}

// A float32 NCHW network built node by node in call order. Weights are uniform, scaled by the
// fan-in so that activations keep about the input's magnitude through deep networks; biases
// are small.
class StandardNetBuilder {
 public:
  explicit StandardNetBuilder(unsigned seed) : rng_(seed) {}

  ir::Tensor Input(const std::string& id, std::vector<std::int32_t> extents) {
    const ir::Tensor x = Tensor(id, std::move(extents));
    graph_.operators.emplace_back(ir::Var{x});
    return x;
  }

  // A k x k convolution (stride, symmetric padding `pad`, `groups`, `dilation`) to `out_c`
  // channels, its bias and `act`; the last tensor is named `id`.
  ir::Tensor Conv(const std::string& id, const ir::Tensor& in, std::int32_t out_c, std::int32_t k,
                  std::int32_t stride, std::int32_t pad, StandardActivation act,
                  std::int32_t groups = 1, std::int32_t dilation = 1) {
    const std::vector<std::int32_t>& s = in.shape.shape;
    const std::int32_t in_c = s.at(1);
    if (groups <= 0 || in_c % groups != 0 || out_c % groups != 0) {
      throw std::invalid_argument("Convolution " + id + ": groups " + std::to_string(groups) +
                                  " do not divide the channels");
    }
    const std::int32_t span = dilation * (k - 1) + 1;
    const std::int32_t oh = (s.at(2) + 2 * pad - span) / stride + 1;
    const std::int32_t ow = (s.at(3) + 2 * pad - span) / stride + 1;
    const std::int32_t fan_in = in_c / groups * k * k;
    // Uniform [-1, 1) has variance 1/3: a gain of sqrt(6 / fan_in) keeps a rectified signal's
    // power, sqrt(3 / fan_in) a linear one's.
    const float gain = act == StandardActivation::kNone ? 3.0f : 6.0f;
    const ir::Tensor weight = Tensor(id + "_w", {out_c, in_c / groups, k, k}, ir::layout::OIHW);
    graph_.operators.emplace_back(ir::FloatVecConstant{
        Uniform(static_cast<std::size_t>(out_c) * static_cast<std::size_t>(fan_in),
                std::sqrt(gain / static_cast<float>(fan_in))),
        weight});
    const ir::Tensor conv = Tensor(id + "_conv", {s.at(0), out_c, oh, ow});
    graph_.operators.emplace_back(ir::Conv2d{{dilation, dilation},
                                             {pad, pad, pad, pad},
                                             {stride, stride},
                                             groups,
                                             out_c,
                                             in,
                                             weight,
                                             conv});
    const ir::Tensor b = Tensor(id + "_b", {out_c}, ir::layout::C);
    graph_.operators.emplace_back(
        ir::FloatVecConstant{Uniform(static_cast<std::size_t>(out_c), 0.1f), b});
    const ir::Tensor biased =
        Tensor(act == StandardActivation::kNone ? id : id + "_bias", conv.shape.shape);
    graph_.operators.emplace_back(ir::BiasAdd{conv, b, biased});
    return Activation(id, biased, act);
  }

  // A k x k transposed convolution (stride, padding `pad` cropped from every side of the
  // output) to `out_c` channels, with a bias unless `bias` is false, and `act`; the last tensor
  // is named `id`.
  ir::Tensor TransConv(const std::string& id, const ir::Tensor& in, std::int32_t out_c,
                       std::int32_t k, std::int32_t stride, StandardActivation act,
                       bool bias = true, std::int32_t pad = 0) {
    const std::vector<std::int32_t>& s = in.shape.shape;
    const std::int32_t in_c = s.at(1);
    const std::int32_t oh = (s.at(2) - 1) * stride + k - 2 * pad;
    const std::int32_t ow = (s.at(3) - 1) * stride + k - 2 * pad;
    // Each output element sums about in_c * (k / stride)^2 products.
    const std::int32_t fan_in = std::max(1, in_c * (k / stride) * (k / stride));
    const float gain = act == StandardActivation::kNone ? 3.0f : 6.0f;
    const ir::Tensor weight = Tensor(id + "_w", {out_c, in_c, k, k}, ir::layout::OIHW);
    graph_.operators.emplace_back(ir::FloatVecConstant{
        Uniform(static_cast<std::size_t>(out_c) * static_cast<std::size_t>(in_c * k * k),
                std::sqrt(gain / static_cast<float>(fan_in))),
        weight});
    const ir::Tensor conv = Tensor(bias || act != StandardActivation::kNone ? id + "_conv" : id,
                                   {s.at(0), out_c, oh, ow});
    graph_.operators.emplace_back(ir::TransConv2d{
        {1, 1}, {pad, pad, pad, pad}, {stride, stride}, 1, out_c, in, weight, conv});
    if (!bias) return Activation(id, conv, act);
    const ir::Tensor b = Tensor(id + "_b", {out_c}, ir::layout::C);
    graph_.operators.emplace_back(
        ir::FloatVecConstant{Uniform(static_cast<std::size_t>(out_c), 0.1f), b});
    const ir::Tensor biased =
        Tensor(act == StandardActivation::kNone ? id : id + "_bias", conv.shape.shape);
    graph_.operators.emplace_back(ir::BiasAdd{conv, b, biased});
    return Activation(id, biased, act);
  }

  // `act` of `in`, named `id` (`in` itself for kNone).
  ir::Tensor Activation(const std::string& id, const ir::Tensor& in, StandardActivation act) {
    const ir::Tensor out = Tensor(id, in.shape.shape);
    switch (act) {
      case StandardActivation::kNone:
        return in;
      case StandardActivation::kReLU:
        graph_.operators.emplace_back(ir::ReLU{in, out});
        return out;
      case StandardActivation::kReLU6:
        graph_.operators.emplace_back(ir::HardTanh{in, 0.0f, 6.0f, out});
        return out;
      case StandardActivation::kSiLU:
        graph_.operators.emplace_back(ir::SiLUFp{in, out});
        return out;
      case StandardActivation::kHardSwish:
        graph_.operators.emplace_back(ir::HSwishFp{in, out});
        return out;
      case StandardActivation::kLeakyReLU:
        graph_.operators.emplace_back(ir::LeakyReLUFp{in, 0.1, out});
        return out;
    }
    return in;
  }

  ir::Tensor Add(const std::string& id, const ir::Tensor& a, const ir::Tensor& b) {
    const ir::Tensor out = Tensor(id, a.shape.shape);
    graph_.operators.emplace_back(ir::AddOp{a, b, out});
    return out;
  }

  ir::Tensor MaxPool(const std::string& id, const ir::Tensor& in, std::int32_t k,
                     std::int32_t stride, std::int32_t pad) {
    const std::vector<std::int32_t>& s = in.shape.shape;
    const ir::Tensor out = Tensor(id, {s.at(0), s.at(1), (s.at(2) + 2 * pad - k) / stride + 1,
                                       (s.at(3) + 2 * pad - k) / stride + 1});
    graph_.operators.emplace_back(
        ir::MaxPool2d{in, k, k, {stride, stride}, {pad, pad, pad, pad}, out});
    return out;
  }

  // The mean over each channel's whole plane, 1x1 spatially.
  ir::Tensor GlobalAvgPool(const std::string& id, const ir::Tensor& in) {
    const std::vector<std::int32_t>& s = in.shape.shape;
    const ir::Tensor out = Tensor(id, {s.at(0), s.at(1), 1, 1});
    graph_.operators.emplace_back(ir::AvgPooling2d{in, out});
    return out;
  }

  // Nearest-neighbour upsampling by two.
  ir::Tensor Upsample(const std::string& id, const ir::Tensor& in) {
    const std::vector<std::int32_t>& s = in.shape.shape;
    const ir::Tensor out = Tensor(id, {s.at(0), s.at(1), s.at(2) * 2, s.at(3) * 2});
    graph_.operators.emplace_back(ir::UpsamplingFp{in, "nearest_neighbor", "asymmetric", out});
    return out;
  }

  // Concatenation along the channels.
  ir::Tensor Concat(const std::string& id, const std::vector<ir::Tensor>& inputs) {
    std::vector<std::int32_t> extents = inputs.at(0).shape.shape;
    extents[1] = 0;
    for (const ir::Tensor& t : inputs) extents[1] += t.shape.shape.at(1);
    const ir::Tensor out = Tensor(id, extents);
    graph_.operators.emplace_back(ir::Concatenate{inputs, 1, out});
    return out;
  }

  ir::Module Module(const std::string& name, const std::vector<ir::Tensor>& outputs) {
    graph_.operators.emplace_back(ir::OutputNode{outputs});
    ir::Module mod;
    mod.functions[name] = graph_;
    return mod;
  }

 private:
  static ir::Tensor Tensor(const std::string& id, std::vector<std::int32_t> extents,
                           const ir::Layout& layout = ir::layout::NCHW) {
    return {ir::DataType::Float32, ir::Shape(std::move(extents), layout), id};
  }
  std::vector<float> Uniform(std::size_t count, float bound) {
    std::uniform_real_distribution<float> d(-bound, bound);
    std::vector<float> values(count);
    for (float& v : values) v = d(rng_);
    return values;
  }

  ir::Graph graph_;
  std::mt19937 rng_;
};

// `base`, `a`, `sep` and (when not negative) `b` joined: ("s", 1, "b", 2) gives "s1b2". Built
// piece by piece: GCC 12 warns falsely about "literal" + std::string&&.
inline std::string StandardId(std::string base, int a, const char* sep = "", int b = -1) {
  base += std::to_string(a);
  base += sep;
  if (b >= 0) base += std::to_string(b);
  return base;
}

// ResNet-18 on `batch`x3xSxS "x" (S = `size`, 224 by default): 7x7/2 stem conv to 64 channels
// with ReLU, 3x3/2 max pooling, eight basic blocks (two per stage of 64, 128, 256, 512 channels;
// the later stages start with stride 2 and a 1x1/2 projection shortcut), global average pooling
// and a 1x1 classifier to 1000 classes. With `blocks` below eight the network ends after that
// many basic blocks, with no pooling or classifier. Function "resnet18".
inline ir::Module StandardResNet18(int blocks = 8, unsigned seed = 18, std::int32_t size = 224,
                                   std::int32_t batch = 1) {
  using A = StandardActivation;
  StandardNetBuilder net(seed);
  ir::Tensor a = net.Input("x", {batch, 3, size, size});
  a = net.Conv("stem", a, 64, 7, 2, 3, A::kReLU);
  a = net.MaxPool("pool", a, 3, 2, 1);
  const std::int32_t channels[] = {64, 128, 256, 512};
  for (int block = 0; block < blocks && block < 8; ++block) {
    const int stage = block / 2;
    const std::string id = StandardId("s", stage + 1, "b", block % 2 + 1);
    const std::int32_t stride = stage > 0 && block % 2 == 0 ? 2 : 1;
    const std::int32_t out_c = channels[stage];
    const ir::Tensor c1 = net.Conv(id + "_c1", a, out_c, 3, stride, 1, A::kReLU);
    const ir::Tensor c2 = net.Conv(id + "_c2", c1, out_c, 3, 1, 1, A::kNone);
    const bool project = stride != 1 || a.shape.shape.at(1) != out_c;
    const ir::Tensor shortcut =
        project ? net.Conv(id + "_ds", a, out_c, 1, stride, 0, A::kNone) : a;
    a = net.Activation(id, net.Add(id + "_add", c2, shortcut), A::kReLU);
  }
  if (blocks < 8) return net.Module("resnet18", {a});
  const ir::Tensor pooled = net.GlobalAvgPool("avgpool", a);
  return net.Module("resnet18", {net.Conv("fc", pooled, 1000, 1, 1, 0, A::kNone)});
}

// ResNet-50 on 1x3x224x224 "x": the stem of ResNet-18, sixteen bottleneck blocks (3, 4, 6 and 3
// per stage of widths 64, 128, 256, 512: a 1x1 conv to the width with ReLU, a 3x3 conv with
// ReLU, stride 2 in the first block of the later stages, and a linear 1x1 conv to four times
// the width; the first block of every stage has a 1x1 projection shortcut with its stride),
// global average pooling and a 1x1 classifier to 1000 classes. Function "resnet50".
inline ir::Module StandardResNet50(unsigned seed = 50) {
  using A = StandardActivation;
  StandardNetBuilder net(seed);
  ir::Tensor a = net.Input("x", {1, 3, 224, 224});
  a = net.Conv("stem", a, 64, 7, 2, 3, A::kReLU);
  a = net.MaxPool("pool", a, 3, 2, 1);
  const std::int32_t widths[] = {64, 128, 256, 512};
  const int repeats[] = {3, 4, 6, 3};
  for (int stage = 0; stage < 4; ++stage) {
    for (int r = 0; r < repeats[stage]; ++r) {
      const std::string id = StandardId("s", stage + 1, "b", r + 1);
      const std::int32_t stride = stage > 0 && r == 0 ? 2 : 1;
      const std::int32_t width = widths[stage];
      const ir::Tensor c1 = net.Conv(id + "_c1", a, width, 1, 1, 0, A::kReLU);
      const ir::Tensor c2 = net.Conv(id + "_c2", c1, width, 3, stride, 1, A::kReLU);
      const ir::Tensor c3 = net.Conv(id + "_c3", c2, 4 * width, 1, 1, 0, A::kNone);
      const ir::Tensor shortcut =
          r == 0 ? net.Conv(id + "_ds", a, 4 * width, 1, stride, 0, A::kNone) : a;
      a = net.Activation(id, net.Add(id + "_add", c3, shortcut), A::kReLU);
    }
  }
  const ir::Tensor pooled = net.GlobalAvgPool("avgpool", a);
  return net.Module("resnet50", {net.Conv("fc", pooled, 1000, 1, 1, 0, A::kNone)});
}

// MobileNetV2 on 1x3x224x224 "x": 3x3/2 stem conv to 32 channels with ReLU6, seventeen
// inverted residual blocks (1x1 expansion with ReLU6 unless the factor is one, 3x3 depthwise
// with ReLU6, linear 1x1 projection, and the residual sum where stride and channels allow),
// a 1x1 conv to 1280 with ReLU6, global average pooling and a 1x1 classifier to 1000 classes.
// With `blocks` below seventeen the network ends after that many inverted residual blocks.
// Function "mobilenetv2".
inline ir::Module StandardMobileNetV2(int blocks = 17, unsigned seed = 2) {
  using A = StandardActivation;
  struct Stage {
    std::int32_t expansion, channels, repeats, stride;
  };
  static constexpr Stage kStages[] = {{1, 16, 1, 1}, {6, 24, 2, 2},  {6, 32, 3, 2}, {6, 64, 4, 2},
                                      {6, 96, 3, 1}, {6, 160, 3, 2}, {6, 320, 1, 1}};
  StandardNetBuilder net(seed);
  ir::Tensor a = net.Input("x", {1, 3, 224, 224});
  a = net.Conv("stem", a, 32, 3, 2, 1, A::kReLU6);
  int block = 0;
  for (const Stage& stage : kStages) {
    for (std::int32_t r = 0; r < stage.repeats && block < blocks; ++r, ++block) {
      const std::string id = StandardId("b", block + 1);
      const std::int32_t stride = r == 0 ? stage.stride : 1;
      const std::int32_t in_c = a.shape.shape.at(1);
      const std::int32_t hidden = in_c * stage.expansion;
      ir::Tensor h = a;
      if (stage.expansion != 1) h = net.Conv(id + "_exp", h, hidden, 1, 1, 0, A::kReLU6);
      h = net.Conv(id + "_dw", h, hidden, 3, stride, 1, A::kReLU6, hidden);
      h = net.Conv(id + "_proj", h, stage.channels, 1, 1, 0, A::kNone);
      a = stride == 1 && in_c == stage.channels ? net.Add(id, h, a) : h;
    }
  }
  if (blocks < 17) return net.Module("mobilenetv2", {a});
  a = net.Conv("last", a, 1280, 1, 1, 0, A::kReLU6);
  const ir::Tensor pooled = net.GlobalAvgPool("avgpool", a);
  return net.Module("mobilenetv2", {net.Conv("fc", pooled, 1000, 1, 1, 0, A::kNone)});
}

// The C3 block: two 1x1 branches of half the output channels, `n` bottlenecks (1x1 then 3x3,
// with the residual sum when `shortcut`) on the first, their concatenation and a 1x1 conv.
inline ir::Tensor StandardC3(StandardNetBuilder& net, const std::string& id, const ir::Tensor& in,
                             std::int32_t out_c, int n, bool shortcut, StandardActivation act) {
  const std::int32_t half = out_c / 2;
  ir::Tensor m = net.Conv(id + "_cv1", in, half, 1, 1, 0, act);
  const ir::Tensor side = net.Conv(id + "_cv2", in, half, 1, 1, 0, act);
  for (int i = 0; i < n; ++i) {
    const std::string bid = StandardId(id + "_m", i);
    const ir::Tensor b1 = net.Conv(bid + "_cv1", m, half, 1, 1, 0, act);
    const ir::Tensor b2 = net.Conv(bid + "_cv2", b1, half, 3, 1, 1, act);
    m = shortcut ? net.Add(bid, m, b2) : b2;
  }
  return net.Conv(id + "_cv3", net.Concat(id + "_cat", {m, side}), out_c, 1, 1, 0, act);
}

// Spatial pyramid pooling, fast: a 1x1 conv to half the channels, three chained 5x5/1 max
// poolings, the concatenation of all four and a 1x1 conv.
inline ir::Tensor StandardSppf(StandardNetBuilder& net, const std::string& id, const ir::Tensor& in,
                               std::int32_t out_c, StandardActivation act) {
  const ir::Tensor x = net.Conv(id + "_cv1", in, in.shape.shape.at(1) / 2, 1, 1, 0, act);
  const ir::Tensor y1 = net.MaxPool(id + "_p1", x, 5, 1, 2);
  const ir::Tensor y2 = net.MaxPool(id + "_p2", y1, 5, 1, 2);
  const ir::Tensor y3 = net.MaxPool(id + "_p3", y2, 5, 1, 2);
  return net.Conv(id + "_cv2", net.Concat(id + "_cat", {x, y1, y2, y3}), out_c, 1, 1, 0, act);
}

// A YOLOv5s-like detector on 1x3x320x320 "x" with `act` after every convolution but the
// heads: a 6x6/2 stem to 32 channels, a backbone of 3x3/2 convs and C3 blocks (64 x1, 128 x2,
// 256 x3, 512 x1) and SPPF at 10x10, a neck of 1x1 convs, nearest upsampling with
// concatenation to the backbone's 40x40 and 20x20 maps, 3x3/2 convs back down and C3 blocks
// without shortcuts, and three 1x1 heads to 255 channels (outputs at 40x40, 20x20, 10x10).
// Function "yolov5s".
inline ir::Module StandardYoloV5s(StandardActivation act = StandardActivation::kSiLU,
                                  unsigned seed = 5) {
  StandardNetBuilder net(seed);
  const ir::Tensor x = net.Input("x", {1, 3, 320, 320});
  ir::Tensor a = net.Conv("b0", x, 32, 6, 2, 2, act);
  a = net.Conv("b1", a, 64, 3, 2, 1, act);
  a = StandardC3(net, "b2", a, 64, 1, true, act);
  a = net.Conv("b3", a, 128, 3, 2, 1, act);
  const ir::Tensor p3 = StandardC3(net, "b4", a, 128, 2, true, act);
  a = net.Conv("b5", p3, 256, 3, 2, 1, act);
  const ir::Tensor p4 = StandardC3(net, "b6", a, 256, 3, true, act);
  a = net.Conv("b7", p4, 512, 3, 2, 1, act);
  a = StandardC3(net, "b8", a, 512, 1, true, act);
  a = StandardSppf(net, "b9", a, 512, act);

  const ir::Tensor h10 = net.Conv("h10", a, 256, 1, 1, 0, act);
  a = net.Concat("h12", {net.Upsample("h11", h10), p4});
  a = StandardC3(net, "h13", a, 256, 1, false, act);
  const ir::Tensor h14 = net.Conv("h14", a, 128, 1, 1, 0, act);
  a = net.Concat("h16", {net.Upsample("h15", h14), p3});
  const ir::Tensor out3 = StandardC3(net, "h17", a, 128, 1, false, act);
  a = net.Concat("h19", {net.Conv("h18", out3, 128, 3, 2, 1, act), h14});
  const ir::Tensor out4 = StandardC3(net, "h20", a, 256, 1, false, act);
  a = net.Concat("h22", {net.Conv("h21", out4, 256, 3, 2, 1, act), h10});
  const ir::Tensor out5 = StandardC3(net, "h23", a, 512, 1, false, act);

  using A = StandardActivation;
  return net.Module("yolov5s", {net.Conv("det3", out3, 255, 1, 1, 0, A::kNone),
                                net.Conv("det4", out4, 255, 1, 1, 0, A::kNone),
                                net.Conv("det5", out5, 255, 1, 1, 0, A::kNone)});
}

// A feature-pyramid detector on 1x3xSxS "x" (S = `size`, 320 by default) with ReLU after every
// backbone convolution: a 3x3/2 stem to 16 channels and three 3x3/2 stages to 32, 64 and 128
// channels (levels c2, c3, c4 at S/4, S/8, S/16), 1x1 laterals to 96 channels, the top-down
// sums p3 = l3 + up(p4) and p2 = l2 + up(p3) (p4 = l4), and a 3x3 convolution to 96 channels
// per level. The outputs are the three levels, or with `concatenated` the concatenation of
// the two finer levels brought to S/4 (p3's output upsampled) and the coarsest level apart.
// Function "fpn".
inline ir::Module StandardFeaturePyramid(bool concatenated = false, std::int32_t size = 320,
                                         unsigned seed = 7) {
  using A = StandardActivation;
  StandardNetBuilder net(seed);
  const ir::Tensor x = net.Input("x", {1, 3, size, size});
  const ir::Tensor stem = net.Conv("stem", x, 16, 3, 2, 1, A::kReLU);
  const ir::Tensor c2 = net.Conv("c2", stem, 32, 3, 2, 1, A::kReLU);
  const ir::Tensor c3 = net.Conv("c3", c2, 64, 3, 2, 1, A::kReLU);
  const ir::Tensor c4 = net.Conv("c4", c3, 128, 3, 2, 1, A::kReLU);
  const ir::Tensor p4 = net.Conv("l4", c4, 96, 1, 1, 0, A::kNone);
  const ir::Tensor p3 =
      net.Add("p3", net.Conv("l3", c3, 96, 1, 1, 0, A::kNone), net.Upsample("u4", p4));
  const ir::Tensor p2 =
      net.Add("p2", net.Conv("l2", c2, 96, 1, 1, 0, A::kNone), net.Upsample("u3", p3));
  const ir::Tensor o2 = net.Conv("o2", p2, 96, 3, 1, 1, A::kNone);
  const ir::Tensor o3 = net.Conv("o3", p3, 96, 3, 1, 1, A::kNone);
  const ir::Tensor o4 = net.Conv("o4", p4, 96, 3, 1, 1, A::kNone);
  if (!concatenated) return net.Module("fpn", {o2, o3, o4});
  return net.Module("fpn", {net.Concat("o23", {o2, net.Upsample("uo3", o3)}), o4});
}

// A U-Net on 1x3xSxS "x" (S = `size`, a multiple of 8) with ReLU after every convolution but
// the head: an encoder of two 3x3 convolutions per level (16, 32, 64 channels) with 2x2/2 max
// pooling between levels, a bottleneck of two 3x3 convolutions to 128 channels at S/8, and a
// decoder whose levels up-sample by a 2x2/2 transposed convolution with bias and ReLU to half
// the channels, concatenate the encoder's map of that level and apply two 3x3 convolutions; a
// 1x1 head to 8 channels at SxS. Function "unet".
inline ir::Module StandardUNet(std::int32_t size = 256, unsigned seed = 7) {
  using A = StandardActivation;
  if (size % 8 != 0) throw std::invalid_argument("StandardUNet: the size must be a multiple of 8");
  StandardNetBuilder net(seed);
  ir::Tensor a = net.Input("x", {1, 3, size, size});
  const std::int32_t channels[] = {16, 32, 64};
  std::vector<ir::Tensor> skips;
  for (int level = 0; level < 3; ++level) {
    const std::string id = StandardId("e", level + 1);
    a = net.Conv(id + "_c1", a, channels[level], 3, 1, 1, A::kReLU);
    a = net.Conv(id + "_c2", a, channels[level], 3, 1, 1, A::kReLU);
    skips.push_back(a);
    a = net.MaxPool(id + "_pool", a, 2, 2, 0);
  }
  a = net.Conv("mid_c1", a, 128, 3, 1, 1, A::kReLU);
  a = net.Conv("mid_c2", a, 128, 3, 1, 1, A::kReLU);
  for (int level = 2; level >= 0; --level) {
    const std::string id = StandardId("d", level + 1);
    const ir::Tensor up = net.TransConv(id + "_up", a, channels[level], 2, 2, A::kReLU);
    a = net.Concat(id + "_cat", {up, skips[static_cast<std::size_t>(level)]});
    a = net.Conv(id + "_c1", a, channels[level], 3, 1, 1, A::kReLU);
    a = net.Conv(id + "_c2", a, channels[level], 3, 1, 1, A::kReLU);
  }
  return net.Module("unet", {net.Conv("head", a, 8, 1, 1, 0, A::kNone)});
}

// The calibration road: the one-function float32 module is compiled for the Quantizer target,
// calibrated on `samples` images uniform in [-1, 1) from `seed`, and quantized into the int8
// module a host hands to Compile. Rank-4 calibration buffers are NHWC; the images are random,
// so the order does not matter. The interpreter runs on `threads` OpenMP threads (the caller's
// count is restored). `arch` is the target the module is quantized for: a hard swish's output
// scale keeps the floor of the generic activation unit unless it is the first-generation chip.
inline ir::Module QuantizeStandardNetwork(const ir::Module& float_module, int samples = 2,
                                          unsigned seed = 1000, int threads = 4,
                                          const std::string& arch = "arch: AXOM180R0001") {
  if (float_module.functions.size() != 1) {
    throw std::invalid_argument("QuantizeStandardNetwork: the module must hold one function");
  }
  struct Threads {
    int previous = omp_get_max_threads();
    explicit Threads(int n) { omp_set_num_threads(n); }
    ~Threads() { omp_set_num_threads(previous); }
  } scoped_threads(threads);
  const std::string& name = float_module.functions.begin()->first;
  const ir::Graph& graph = float_module.functions.begin()->second;
  const auto count = [](const ir::Tensor& t) {
    std::size_t n = 1;
    for (std::int32_t e : t.shape.shape) n *= static_cast<std::size_t>(e);
    return n;
  };
  std::vector<std::size_t> inputs, outputs;
  for (const ir::NodeVariant& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>()) inputs.push_back(count(var->output));
    if (const auto* out = node.get<ir::OutputNode>()) {
      for (const ir::Tensor& t : out->outputs) outputs.push_back(count(t));
    }
  }
  const auto quantizer = quantizer::CreateQuantizer(compile::Compile(
      float_module, arch, "max_tile_height: 64\nmax_tile_width: 64\ntarget: Quantizer"));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int i = 0; i < samples; ++i) {
    std::vector<std::vector<float>> buffers;
    for (std::size_t n : inputs) {
      std::vector<float>& b = buffers.emplace_back(n);
      for (float& v : b) v = d(rng);
    }
    for (std::size_t n : outputs) buffers.emplace_back(n, 0.0f);
    std::vector<void*> ptrs;
    for (std::vector<float>& b : buffers) ptrs.push_back(b.data());
    quantizer->RunCalibrationImage(ptrs);
  }
  return quantizer::LoadNyraQuantizedModule(quantizer->QuantizeTransform(), name);
}

}  // namespace nyra::test
