// Float32 host networks of real shapes for the bf16 roads: BERT-like encoder layers (pre-norm
// and post-norm, stacked), a residual U-Net and the small patterns whose faults hid inside them
// (a wide matrix product at batch 2, skips over an image, an input read twice, inputs of a few
// channels). Weights come from fixed seeds, scaled by their fan-in.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_cnn.h"
#include "support/host_transformer.h"

namespace nyra::test {

// Convolutional networks in NCHW with strided convolutions, for the U-Net and its parts; the
// other nodes are the host float network's.
class Bf16CnnNet : public HostFloatNet {
 public:
  explicit Bf16CnnNet(unsigned seed) : HostFloatNet(seed) {}

  // A k x k convolution of `stride` with "same" padding and a bias, then a ReLU when `relu` is
  // set; the last tensor is named `id`.
  ir::Tensor Conv(const std::string& id, const ir::Tensor& in, std::int32_t out_c, std::int32_t k,
                  bool relu, std::int32_t stride = 1) {
    const std::int32_t in_c = in.shape.shape[1];
    const std::int32_t h = in.shape.shape[2] / stride, w = in.shape.shape[3] / stride;
    const ir::Tensor weight = HostTensor(id + "_w", {out_c, in_c, k, k}, ir::layout::OIHW);
    std::vector<float> values =
        SeededValues(static_cast<std::size_t>(out_c * in_c * k * k), seed_++);
    const float scale = 1.0f / std::sqrt(static_cast<float>(in_c * k * k));
    for (float& v : values) v *= scale;
    graph_.operators.emplace_back(ir::FloatVecConstant{values, weight});
    const ir::Tensor conv = HostTensor(id + "_c", {in.shape.shape[0], out_c, h, w});
    // With an even size, (size + 2 * pad - k) / stride + 1 = size / stride.
    const std::int32_t pad = k / 2;
    graph_.operators.emplace_back(
        ir::Conv2d{{1, 1}, {pad, pad, pad, pad}, {stride, stride}, 1, out_c, in, weight, conv});
    const ir::Tensor b = HostTensor(id + "_b", {out_c}, ir::layout::C);
    std::vector<float> bias_values = SeededValues(static_cast<std::size_t>(out_c), seed_++);
    for (float& v : bias_values) v *= 0.1f;
    graph_.operators.emplace_back(ir::FloatVecConstant{bias_values, b});
    const ir::Tensor result = HostTensor(relu ? id + "_s" : id, conv.shape.shape);
    graph_.operators.emplace_back(ir::BiasAdd{conv, b, result});
    return relu ? Relu(id, result) : result;
  }
  // ReLU(conv(ReLU(conv(x))) + x), the channel count kept.
  ir::Tensor BasicBlock(const std::string& id, const ir::Tensor& x) {
    const std::int32_t c = x.shape.shape[1];
    const ir::Tensor a = Conv(id + "_a", x, c, 3, true);
    return Relu(id, Add(id + "_sum", Conv(id + "_b", a, c, 3, false), x));
  }
  // The basic block at half size and `out_c` channels, its shortcut a 1x1 convolution of
  // stride 2.
  ir::Tensor DownBlock(const std::string& id, const ir::Tensor& x, std::int32_t out_c) {
    const ir::Tensor a = Conv(id + "_a", x, out_c, 3, true, 2);
    const ir::Tensor shortcut = Conv(id + "_sc", x, out_c, 1, false, 2);
    return Relu(id, Add(id + "_sum", Conv(id + "_b", a, out_c, 3, false), shortcut));
  }
};

// x [1, channels, size, size]: a 3x3 stem to 32 channels, `basic_blocks` basic blocks, a
// stride-2 block to 64 channels with a 1x1/2 shortcut, 2x2 max pooling and 2x upsampling of its
// output, concatenated with it, and a 1x1 convolution to 16 channels.
inline ir::Module ResidualUnetModule(const std::string& name, std::int32_t channels,
                                     std::int32_t size, int basic_blocks = 2) {
  Bf16CnnNet net(41);
  const ir::Tensor x = net.Input("x", {1, channels, size, size});
  ir::Tensor t = net.Conv("stem", x, 32, 3, true);
  for (int i = 0; i < basic_blocks; ++i) t = net.BasicBlock("block" + std::to_string(i), t);
  const ir::Tensor d = net.DownBlock("down", t, 64);
  const ir::Tensor up = net.Upsample("up", net.MaxPool("pool", d));
  return net.Module(name, {net.Conv("y", net.Concat("cat", {up, d}), 16, 1, false)});
}

// x [1, channels, size, size] -> r = ReLU(conv3x3 + bias) -> concat(upsample(maxpool(r)), r)
// -> a 1x1 convolution: the skip of a U-Net right after the image.
inline ir::Module ImageSkipModule(const std::string& name, std::int32_t channels,
                                  std::int32_t size) {
  Bf16CnnNet net(43);
  const ir::Tensor x = net.Input("x", {1, channels, size, size});
  const ir::Tensor r = net.Conv("r", x, 32, 3, true);
  const ir::Tensor up = net.Upsample("up", net.MaxPool("pool", r));
  return net.Module(name, {net.Conv("y", net.Concat("cat", {up, r}), 16, 1, false)});
}

// concat(conv(r1), r1) with r1 made inside the network, then a 1x1 convolution.
inline ir::Module ConcatWithOwnInputModule(const std::string& name, std::int32_t size) {
  Bf16CnnNet net(47);
  const ir::Tensor x = net.Input("x", {1, 16, size, size});
  const ir::Tensor r1 = net.Conv("r1", x, 32, 3, true);
  const ir::Tensor k = net.Concat("cat", {net.Conv("c", r1, 32, 3, false), r1});
  return net.Module(name, {net.Conv("y", k, 16, 1, false)});
}

// One 3x3 convolution with bias and ReLU of an image of `channels` channels.
inline ir::Module ImageConvModule(const std::string& name, std::int32_t channels,
                                  std::int32_t size) {
  Bf16CnnNet net(53);
  const ir::Tensor x = net.Input("x", {1, channels, size, size});
  return net.Module(name, {net.Conv("y", x, 32, 3, true)});
}

// How a float32 input is read twice.
enum class SharedInput { kTwoConvs, kResidual, kPoolSkip };

// x [1, 16, size, size] read by two readers: two convolutions added; a residual block whose
// shortcut is x itself; or concat(upsample(maxpool(x)), conv(x)) and a 1x1 convolution.
inline ir::Module SharedInputModule(const std::string& name, SharedInput kind, std::int32_t size) {
  Bf16CnnNet net(59);
  const ir::Tensor x = net.Input("x", {1, 16, size, size});
  switch (kind) {
    case SharedInput::kTwoConvs:
      return net.Module(
          name, {net.Add("y", net.Conv("a", x, 16, 3, false), net.Conv("b", x, 16, 1, false))});
    case SharedInput::kResidual:
      return net.Module(name, {net.BasicBlock("y", x)});
    case SharedInput::kPoolSkip: {
      const ir::Tensor up = net.Upsample("up", net.MaxPool("pool", x));
      const ir::Tensor k = net.Concat("cat", {up, net.Conv("c", x, 16, 3, true)});
      return net.Module(name, {net.Conv("y", k, 16, 1, false)});
    }
  }
  return {};
}

// x [batch, tokens, in] times the transposed weight [out, in], plus a bias.
inline ir::Module WideMatMulModule(const std::string& name, std::int32_t batch, std::int32_t tokens,
                                   std::int32_t in, std::int32_t out) {
  HostTransformerNet net(61);
  const ir::Tensor x = net.Input("x", {batch, tokens, in});
  return net.Module(name, {net.Linear("y", x, out)});
}

// One BERT-like encoder layer on x [batch, tokens, embed]: self-attention of `heads` heads
// (causal unless `masked` is cleared) with its output projection and a GELU layer of `mlp`
// units, each with a residual sum. Pre-norm: x + f(LN(x)) for both; post-norm: LN(x + f(x))
// for both.
inline ir::Tensor EncoderLayer(HostTransformerNet& net, const std::string& id, const ir::Tensor& x,
                               std::int32_t heads, std::int32_t mlp, bool pre_norm,
                               bool masked = true) {
  const std::int32_t embed = x.shape.shape[2];
  const auto attention = [&](const ir::Tensor& in) {
    return net.Linear(id + "_proj", net.Attention(id + "_att", in, heads, masked), embed);
  };
  const auto feed_forward = [&](const ir::Tensor& in) {
    return net.Linear(id + "_fc2", net.Gelu(id + "_h", net.Linear(id + "_fc1", in, mlp)), embed);
  };
  if (pre_norm) {
    const ir::Tensor r1 = net.Add(id + "_r1", x, attention(net.LayerNorm(id + "_ln1", x)));
    return net.Add(id + "_r2", r1, feed_forward(net.LayerNorm(id + "_ln2", r1)));
  }
  const ir::Tensor y1 = net.LayerNorm(id + "_ln1", net.Add(id + "_r1", x, attention(x)));
  return net.LayerNorm(id + "_ln2", net.Add(id + "_r2", y1, feed_forward(y1)));
}

// `layers` encoder layers of 4 heads and an MLP of 1024 on x [batch, 64, 256].
inline ir::Module EncoderModule(const std::string& name, std::int32_t batch, bool pre_norm,
                                int layers = 1, std::int32_t tokens = 64,
                                std::int32_t embed = 256) {
  HostTransformerNet net(67);
  ir::Tensor t = net.Input("x", {batch, tokens, embed});
  for (int i = 0; i < layers; ++i) {
    t = EncoderLayer(net, "l" + std::to_string(i), t, 4, 4 * embed, pre_norm);
  }
  return net.Module(name, {t});
}

// x [batch, tokens, in] -> Linear to `out` -> Linear to `out`: a product read by another.
inline ir::Module TwoLinearModule(const std::string& name, std::int32_t batch, std::int32_t tokens,
                                  std::int32_t in, std::int32_t out) {
  HostTransformerNet net(101);
  const ir::Tensor x = net.Input("x", {batch, tokens, in});
  return net.Module(name, {net.Linear("y", net.Linear("fc", x, out), out)});
}

// x [batch, tokens, in] -> Linear to `out` -> LayerNorm: a product read twice by the
// decomposed normalisation.
inline ir::Module LinearLayerNormModule(const std::string& name, std::int32_t batch,
                                        std::int32_t tokens, std::int32_t in, std::int32_t out) {
  HostTransformerNet net(71);
  const ir::Tensor x = net.Input("x", {batch, tokens, in});
  return net.Module(name, {net.LayerNorm("y", net.Linear("fc", x, out))});
}

// x [1, tokens, embed] plus a constant table of its shape; with `linear`, x goes through a
// Linear of `embed` units first.
inline ir::Module TableAddModule(const std::string& name, std::int32_t tokens, std::int32_t embed,
                                 bool linear) {
  HostTransformerNet net(73);
  const ir::Tensor x = net.Input("x", {1, tokens, embed});
  return net.Module(name, {net.AddTable("y", linear ? net.Linear("fc", x, embed) : x)});
}

// Self-attention of `heads` heads (causal unless `masked` is cleared) with its value, query and
// key projections on x [batch, tokens, embed].
inline ir::Module AttentionModule(const std::string& name, std::int32_t batch, std::int32_t tokens,
                                  std::int32_t embed, std::int32_t heads, bool masked = true) {
  HostTransformerNet net(79);
  const ir::Tensor x = net.Input("x", {batch, tokens, embed});
  return net.Module(name, {net.Attention("y", x, heads, masked)});
}

// x [batch, tokens, embed] -> Linear to `hidden` -> GELU -> Linear back to `embed`.
inline ir::Module MlpModule(const std::string& name, std::int32_t batch, std::int32_t tokens,
                            std::int32_t embed, std::int32_t hidden) {
  HostTransformerNet net(83);
  const ir::Tensor x = net.Input("x", {batch, tokens, embed});
  return net.Module(name, {net.Linear("y", net.Gelu("h", net.Linear("fc1", x, hidden)), embed)});
}

// A ViT-Base/16 at 224 x 224 cut to `layers` layers: x [1, 197, 768] holds the 196 flattened
// 16 x 16 x 3 patches in rows 1 to 196 and the class token's slot in row 0; the patch embedding
// (a Linear of 768 units) is followed by a table added to every row, the class token and the
// position embedding in one; then pre-norm encoder layers of 12 unmasked heads and an MLP of
// 3072, and a final LayerNorm.
inline ir::Module VitBaseModule(const std::string& name, int layers) {
  HostTransformerNet net(89);
  const ir::Tensor x = net.Input("x", {1, 197, 768});
  ir::Tensor t = net.AddTable("pos", net.Linear("embed", x, 768));
  for (int i = 0; i < layers; ++i) {
    t = EncoderLayer(net, "l" + std::to_string(i), t, 12, 3072, true, false);
  }
  return net.Module(name, {net.LayerNorm("y", t)});
}

// A BERT-Base encoder layer, post-norm with 12 unmasked heads and an MLP of 3072, on
// x [batch, tokens, 768].
inline ir::Module BertBaseLayerModule(const std::string& name, std::int32_t batch,
                                      std::int32_t tokens) {
  HostTransformerNet net(97);
  const ir::Tensor x = net.Input("x", {batch, tokens, 768});
  return net.Module(name, {EncoderLayer(net, "l0", x, 12, 3072, false, false)});
}

}  // namespace nyra::test
