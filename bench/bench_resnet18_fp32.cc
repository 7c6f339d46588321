// Float32 inference of ResNet-18 (batch 1, 3 x 224 x 224, random weights, batch norm folded into
// the convolution biases) through the interpreter, beside a hand-written chain of direct oneDNN
// primitives for the same layers: primitives and reordered weights made once, activations kept
// in oneDNN's preferred layout from layer to layer, the biases inside the convolution and
// inner-product primitives, ReLU and residual additions as in-place primitives of their own.
// Both run at 1 and 8 threads; the headline ("paired") is the interpreter's time over that
// chain's, medians of rounds that run both in turn. The interpreter runs as the Interpreter
// target does: activations channels-last, each convolution with its bias, ReLU and residual
// addition in one primitive. NYRA_BENCH_NCHW_ONLY=1 keeps every tensor in NCHW order instead,
// NYRA_BENCH_UNFUSED=1 runs every node on its own; the paired rounds also time the interpreter
// without fusion. A chain with the biases as layers of their own ("direct") is timed apart.
// Through the exported API it also times the float Interpreter artifact, a hand-quantised int8
// ResNet-18 compiled for InterpreterHw and the float ResNet-18 compiled for InterpreterHwBf16
// (both of these up to the last block: pooling and classifier left out).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "bench_ratio.h"
#include "compile/nv_compile.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "execute/nv_execute.h"
#include "interpreter/dnnl_plan_cache.h"
#include "interpreter/interpreter.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "virtual/pass_transform_ir.h"

namespace {

using nyra::ir::DataType;
using Tag = dnnl::memory::format_tag;
using DT = dnnl::memory::data_type;

// Side lengths through the network follow from this value: 224 becomes 112 after the stem, 56
// after the max pooling, then 56, 28, 14 and 7 at the ends of the four stages.
constexpr int kSide = 224;
// Also the number of floats in every logits buffer handed to the interpreter or the direct chain.
constexpr int kClasses = 1000;

// ---- The network: one description read by both implementations ----

struct ConvLayer {
  // Prefix of the ids of the layer's IR tensors (".w", ".b", ".bias"), so it has to be unique
  // within the network.
  std::string name;
  // Kernels, strides, padding and images are square, so one number stands for both directions.
  // `out_side` is derived in MakeConv.
  int in_c, out_c, kernel, stride, pad, in_side, out_side;
  // DirectChain wraps this storage and `bias` by pointer without copying, so neither may be
  // resized or freed while a chain built from them is in use.
  std::vector<float> weights;  // OIHW
  std::vector<float> bias;
};

// The output of `second` is added to the block's input, which first passes through `downsample`
// when stride or channel count changes its shape.
struct Block {
  ConvLayer first, second;
  std::optional<ConvLayer> downsample;
};

// Holds plain float arrays and sizes; BuildIr, DirectChain and QuantizedResNet each translate the
// same values into their own form.
struct Network {
  ConvLayer stem;
  std::vector<Block> blocks;
  std::vector<float> fc_weights;  // {classes, 512}
  std::vector<float> fc_bias;
};

// Draws the weights first and the biases second from the shared generator, so the order of the
// MakeConv calls is part of what fixes the network's values.
ConvLayer MakeConv(std::mt19937& rng, const std::string& name, int in_c, int out_c, int kernel,
                   int stride, int pad, int in_side) {
  // The integer division rounds down: the stem gives (224 + 6 - 7) / 2 + 1 = 112. A 3x3
  // convolution of stride 2 on side 56 gives 55 / 2 + 1 = 28, and the 1x1 downsample without
  // padding also gives 55 / 2 + 1 = 28, so the two branches of a block can be added.
  ConvLayer layer{name,   in_c, out_c,   kernel,
                  stride, pad,  in_side, (in_side + 2 * pad - kernel) / stride + 1,
                  {},     {}};
  // He-scaled weights keep the activations in range from layer to layer.
  std::normal_distribution<float> w(0.0f,
                                    std::sqrt(2.0f / static_cast<float>(in_c * kernel * kernel)));
  std::uniform_real_distribution<float> b(-0.1f, 0.1f);
  layer.weights.resize(static_cast<std::size_t>(out_c) * in_c * kernel * kernel);
  for (float& v : layer.weights) v = w(rng);
  layer.bias.resize(static_cast<std::size_t>(out_c));
  for (float& v : layer.bias) v = b(rng);
  return layer;
}

Network MakeResNet18() {
  // The fixed seed gives the same draws on every call within a build, which keeps separately built
  // implementations comparable.
  std::mt19937 rng(18);
  Network net;
  net.stem = MakeConv(rng, "stem", 3, 64, 7, 2, 3, kSide);
  int channels = 64;
  // With padding 1 the pooling yields (112 + 2 - 3) / 2 + 1 = 56, the same as halving. BuildIr,
  // DirectChain and QuantizedResNet repeat this halving and have to agree with it.
  int side = net.stem.out_side / 2;  // after the 3x3 max pooling of stride 2
  const int widths[] = {64, 128, 256, 512};
  for (int stage = 0; stage < 4; ++stage) {
    for (int i = 0; i < 2; ++i) {
      // The first block of the second, third and fourth stages halves the image; the first stage
      // keeps the pooled size of 56.
      const int stride = stage > 0 && i == 0 ? 2 : 1;
      const std::string name = "layer" + std::to_string(stage + 1) + "." + std::to_string(i);
      // `second` and `downsample` start empty because `second` needs the output side that MakeConv
      // computes for `first`.
      Block block{MakeConv(rng, name + ".conv1", channels, widths[stage], 3, stride, 1, side),
                  {},
                  std::nullopt};
      const int out_side = block.first.out_side;
      block.second =
          MakeConv(rng, name + ".conv2", widths[stage], widths[stage], 3, 1, 1, out_side);
      // Holds for the first block of the last three stages. In the first stage both sides have 64
      // channels and stride 1, so the input is added as it is.
      if (stride != 1 || channels != widths[stage]) {
        block.downsample =
            MakeConv(rng, name + ".down", channels, widths[stage], 1, stride, 0, side);
      }
      net.blocks.push_back(std::move(block));
      // Updated after the downsample layer is made, since that layer still needs the channels and
      // side that entered the block.
      channels = widths[stage];
      side = out_side;
    }
  }
  // Variance of one over the 512 inputs, so that a logit stays on the scale of the pooled
  // features.
  std::normal_distribution<float> w(0.0f, std::sqrt(1.0f / 512.0f));
  // One row of 512 weights per class, the order that the IR constant and the oneDNN memory both
  // declare.
  net.fc_weights.resize(static_cast<std::size_t>(kClasses) * 512);
  for (float& v : net.fc_weights) v = w(rng);
  net.fc_bias.assign(kClasses, 0.01f);
  return net;
}

// Values lie in [-1, 1) in channel, row, column order; InputNhwc turns them into the order the
// implementations read.
std::vector<float> MakeInput() {
  std::mt19937 rng(224);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> input(static_cast<std::size_t>(3) * kSide * kSide);
  for (float& v : input) v = d(rng);
  return input;
}

// ---- The network in IR ----

class IrBuilder {
 public:
  nyra::ir::Tensor Tensor(const std::string& id, std::vector<std::int32_t> extents,
                          const nyra::ir::Layout& layout) {
    // The id is what distinguishes two tensors of equal type and shape, so each node's output
    // needs an id of its own.
    return {DataType::Float32, nyra::ir::Shape(std::move(extents), layout), id};
  }
  nyra::ir::Tensor Activation(const std::string& id, int channels, int side) {
    return Tensor(id, {1, channels, side, side}, nyra::ir::layout::NCHW);
  }
  nyra::ir::Tensor Constant(const std::string& id, std::vector<std::int32_t> extents,
                            const nyra::ir::Layout& layout, const std::vector<float>& values) {
    // The constant is appended when it is requested, which places it in the operator list ahead of
    // the node that goes on to use it.
    const nyra::ir::Tensor t = Tensor(id, std::move(extents), layout);
    graph.operators.emplace_back(nyra::ir::FloatVecConstant{values, t});
    return t;
  }
  template <typename N>
  nyra::ir::Tensor Add(N node) {
    // Copied before the move, because `node.output` may be left empty afterwards. The copy is what
    // callers pass on as the next node's input, and that is how the graph gets connected.
    const nyra::ir::Tensor out = node.output;
    graph.operators.emplace_back(std::move(node));
    return out;
  }

  // Convolution and its folded bias.
  nyra::ir::Tensor Conv(const ConvLayer& l, const nyra::ir::Tensor& input) {
    // Weights and bias go into the graph as copies, unlike in DirectChain, so the finished graph
    // does not depend on the Network's storage.
    const auto w = Constant(l.name + ".w", {l.out_c, l.in_c, l.kernel, l.kernel},
                            nyra::ir::layout::OIHW, l.weights);
    const auto b = Constant(l.name + ".b", {l.out_c}, nyra::ir::layout::C, l.bias);
    // The convolution node carries no bias; the bias follows as a BiasAdd node, which leaves
    // joining the two to FuseConvolutions.
    const auto conv = Add(nyra::ir::Conv2d{{1, 1},
                                           {l.pad, l.pad, l.pad, l.pad},
                                           {l.stride, l.stride},
                                           1,
                                           l.out_c,
                                           input,
                                           w,
                                           Activation(l.name, l.out_c, l.out_side)});
    return Add(nyra::ir::BiasAdd{conv, b, Activation(l.name + ".bias", l.out_c, l.out_side)});
  }
  // Type and shape carry over and the id grows a suffix, as in "stem.bias.relu", so input and
  // output remain distinct tensors.
  nyra::ir::Tensor Relu(const nyra::ir::Tensor& input) {
    nyra::ir::Tensor out = input;
    out.id += ".relu";
    return Add(nyra::ir::ReLU{input, out});
  }

  // Public because the builder's users append the Var and OutputNode operators themselves.
  nyra::ir::InternalGraph graph;
};

// With `classifier` false the graph ends at the last block's output, 512 x 7 x 7.
nyra::ir::InternalGraph BuildIr(const Network& net, bool classifier = true) {
  IrBuilder b;
  const auto input = b.Activation("input", 3, kSide);
  // The input variable comes first in the operator list, before any node that reads it.
  b.graph.operators.emplace_back(nyra::ir::Var{input});
  auto x = b.Relu(b.Conv(net.stem, input));
  // 112 / 2 = 56, the side that MakeResNet18 assumed when it sized the first block.
  const int pooled = net.stem.out_side / 2;
  x = b.Add(nyra::ir::MaxPool2d{
      x, 3, 3, {2, 2}, {1, 1, 1, 1}, b.Activation("maxpool", net.stem.out_c, pooled)});
  for (const Block& block : net.blocks) {
    const auto a = b.Relu(b.Conv(block.first, x));
    const auto second = b.Conv(block.second, a);
    // Both this layer and `block.first` read `x`, so `x` may be reassigned only once the addition
    // has been built.
    const auto identity = block.downsample ? b.Conv(*block.downsample, x) : x;
    nyra::ir::Tensor sum = second;
    // Drops the six characters of ".conv1": "layer1.0.conv1" becomes "layer1.0.add". A different
    // suffix in MakeResNet18 would need a different length here.
    sum.id = block.first.name.substr(0, block.first.name.size() - 6) + ".add";
    x = b.Relu(b.Add(nyra::ir::AddOp{second, identity, sum}));
  }
  if (!classifier) {
    // The early return leaves the pooling, the classifier and their constants out of the graph
    // altogether.
    b.graph.operators.emplace_back(nyra::ir::OutputNode{{x}});
    return b.graph;
  }
  // Averages each 7 x 7 map to one number and drops the spatial axes, so that MatMul receives a
  // {1, 512} matrix.
  const auto pooled_features =
      b.Add(nyra::ir::AvgPooling2d{x, b.Tensor("avgpool", {1, 512}, nyra::ir::layout::HW)});
  const auto fc_w = b.Constant("fc.w", {kClasses, 512}, nyra::ir::layout::HW, net.fc_weights);
  const auto fc_b = b.Constant("fc.b", {kClasses}, nyra::ir::layout::W, net.fc_bias);
  // The weights are stored as {1000, 512}, so the sum runs over the last axis of both operands:
  // {1, 512} with {1000, 512} gives {1, 1000}.
  const auto logits = b.Add(
      nyra::ir::MatMul{pooled_features, fc_w, b.Tensor("fc", {1, kClasses}, nyra::ir::layout::HW)});
  const auto out = b.Add(
      nyra::ir::BiasAdd{logits, fc_b, b.Tensor("logits", {1, kClasses}, nyra::ir::layout::HW)});
  b.graph.operators.emplace_back(nyra::ir::OutputNode{{out}});
  return b.graph;
}

// kOff ignores the environment, so the unfused interpreter in the paired rounds stays unfused
// under any setting.
enum class Fusion { kFromEnvironment, kOff };

// Builds a new graph and interpreter per call. Layout and fusion are chosen here, before the
// caller's first Run.
std::unique_ptr<nyra::execute::interpreter::Interpreter> MakeInterpreter(
    const Network& net, Fusion fusion = Fusion::kFromEnvironment) {
  // The architecture and configuration are made on the first call and shared by the later ones.
  static const nyra::Arch arch = *nyra::Arch::FromString("arch: AXOK160R0001");
  static const nyra::compile::CCfg ccfg;
  auto interpreter = nyra::execute::interpreter::CreateInterpreter(
      BuildIr(net), "resnet18", nyra::compile::ExecutionTarget::Interpreter,
      nyra::execute::interpreter::CompatibilityMode::NONE, arch, ccfg);
  // The two switches below belong to the float interpreter. The cast to a reference throws
  // std::bad_cast if the factory returns another kind, so a changed target is noticed here.
  auto& f32 = dynamic_cast<nyra::execute::interpreter::F32Interpreter&>(*interpreter);
  // Only the variable's presence is tested, so NYRA_BENCH_NCHW_ONLY=0 or an empty value switches
  // the layout just as 1 does.
  if (std::getenv("NYRA_BENCH_NCHW_ONLY") == nullptr) f32.KeepActivationsChannelsLast();
  // Likewise a test for presence. With the variable set, "interpreter" and the unfused run of the
  // paired rounds use the same settings.
  if (fusion == Fusion::kFromEnvironment && std::getenv("NYRA_BENCH_UNFUSED") == nullptr) {
    f32.FuseConvolutions();
  }
  return interpreter;
}

// ---- The same layers as direct oneDNN primitives ----

// How the chain adds the biases: as layers of their own, like the IR's BiasAdd nodes, or inside
// the convolution and inner-product primitives.
enum class Bias { kSeparateLayer, kFused };

// The constructor appends primitives with their arguments to `net_` in execution order, and Run
// replays that list. The input, logits and network arrays belong to the caller and have to outlive
// the chain; the activations in between belong to the chain.
class DirectChain {
 public:
  DirectChain(const Network& net, float* input_nhwc, float* logits, Bias bias_mode)
      : bias_mode_(bias_mode) {
    // Wraps the caller's buffer, so each Run reads whatever the buffer holds at that moment.
    const dnnl::memory user_input({{1, 3, kSide, kSide}, DT::f32, Tag::nhwc}, engine_, input_nhwc);
    dnnl::memory x = Relu(Conv(net.stem, user_input));
    {
      const int pooled = net.stem.out_side / 2;
      // Tag::any leaves the layout to oneDNN, and the memory is then made from the descriptor the
      // primitive chose. Assuming a fixed layout here could add reorders between layers.
      const dnnl::memory::desc dst({1, net.stem.out_c, pooled, pooled}, DT::f32, Tag::any);
      // The lists are strides, kernel, dilation and the padding at either end. oneDNN counts
      // dilation from zero here, so {0, 0} means adjacent elements.
      dnnl::pooling_v2_forward::desc desc(dnnl::prop_kind::forward_inference,
                                          dnnl::algorithm::pooling_max, x.get_desc(), dst, {2, 2},
                                          {3, 3}, {0, 0}, {1, 1}, {1, 1});
      dnnl::pooling_v2_forward::primitive_desc pd(desc, engine_);
      dnnl::memory out(pd.dst_desc(), engine_);
      net_.push_back({dnnl::pooling_v2_forward(pd), {{DNNL_ARG_SRC, x}, {DNNL_ARG_DST, out}}});
      // A dnnl::memory is a shared handle: this rebinds `x` to the pooled buffer, while the
      // argument map above keeps the earlier one alive.
      x = out;
    }
    for (const Block& block : net.blocks) {
      const dnnl::memory a = Relu(Conv(block.first, x));
      const dnnl::memory second = Conv(block.second, a);
      // Without a downsample layer this is the block's input buffer itself. It still holds its
      // values at the addition, because the in-place primitives in between write to `a` and
      // `second`.
      const dnnl::memory identity = block.downsample ? Conv(*block.downsample, x) : x;
      // The sum overwrites `second`, which was freshly written by this block's own convolution.
      // Both operands are described by their actual layouts, so no reorder is added even if they
      // differ.
      dnnl::binary::desc desc(dnnl::algorithm::binary_add, second.get_desc(), identity.get_desc(),
                              second.get_desc());
      dnnl::binary::primitive_desc pd(desc, engine_);
      net_.push_back(
          {dnnl::binary(pd),
           {{DNNL_ARG_SRC_0, second}, {DNNL_ARG_SRC_1, identity}, {DNNL_ARG_DST, second}}});
      x = Relu(second);
    }
    // The last stage leaves 7 x 7 maps.
    const int side = net.blocks.back().second.out_side;
    dnnl::memory pooled;
    {
      const dnnl::memory::desc dst({1, 512, 1, 1}, DT::f32, Tag::any);
      // The window covers the whole image, so there is a single position and the stride has no
      // effect. With no padding, excluding it gives the plain mean of 49 values.
      dnnl::pooling_v2_forward::desc desc(
          dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_avg_exclude_padding,
          x.get_desc(), dst, {1, 1}, {side, side}, {0, 0}, {0, 0}, {0, 0});
      dnnl::pooling_v2_forward::primitive_desc pd(desc, engine_);
      pooled = dnnl::memory(pd.dst_desc(), engine_);
      net_.push_back({dnnl::pooling_v2_forward(pd), {{DNNL_ARG_SRC, x}, {DNNL_ARG_DST, pooled}}});
    }
    // Given as four-dimensional with a 1 x 1 image to match the pooled source, whose spatial axes
    // the inner product also counts.
    const dnnl::memory user_w({{kClasses, 512, 1, 1}, DT::f32, Tag::oihw}, engine_,
                              const_cast<float*>(net.fc_weights.data()));
    const dnnl::memory bias({{kClasses}, DT::f32, Tag::x}, engine_,
                            const_cast<float*>(net.fc_bias.data()));
    // A fixed plain layout, unlike the activations, so that the last primitive writes straight
    // into the caller's logits array without a reorder.
    const dnnl::memory dst({{1, kClasses}, DT::f32, Tag::nc}, engine_, logits);
    const dnnl::memory::desc w_any({kClasses, 512, 1, 1}, DT::f32, Tag::any);
    if (bias_mode_ == Bias::kFused) {
      dnnl::inner_product_forward::desc desc(dnnl::prop_kind::forward_inference, pooled.get_desc(),
                                             w_any, bias.get_desc(), dst.get_desc());
      dnnl::inner_product_forward::primitive_desc pd(desc, engine_);
      const dnnl::memory w = KeepReordered(user_w, pd.weights_desc());
      net_.push_back({dnnl::inner_product_forward(pd),
                      {{DNNL_ARG_SRC, pooled},
                       {DNNL_ARG_WEIGHTS, w},
                       {DNNL_ARG_BIAS, bias},
                       {DNNL_ARG_DST, dst}}});
      // The rest of the constructor builds the same product with its bias as a separate addition.
      return;
    }
    dnnl::inner_product_forward::desc desc(dnnl::prop_kind::forward_inference, pooled.get_desc(),
                                           w_any, dst.get_desc());
    dnnl::inner_product_forward::primitive_desc pd(desc, engine_);
    const dnnl::memory w = KeepReordered(user_w, pd.weights_desc());
    net_.push_back({dnnl::inner_product_forward(pd),
                    {{DNNL_ARG_SRC, pooled}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}}});
    // The same bias values seen as {1, 1000} instead of {1000}, because oneDNN's binary primitive
    // expects both operands to have the same number of dimensions.
    AddInPlace(dst,
               dnnl::memory({{1, kClasses}, DT::f32, Tag::nc}, engine_, bias.get_data_handle()));
  }

  // May be called repeatedly: each convolution rewrites its output before the in-place additions
  // and ReLU touch it, so nothing accumulates from one run to the next.
  void Run() {
    for (auto& [primitive, args] : net_) primitive.execute(stream_, args);
    // The logits may be read only after this wait, since execute can return before the work is
    // finished.
    stream_.wait();
  }

 private:
  // Runs the reorder immediately instead of appending it to `net_`, so its cost falls on
  // construction and not on Run. If the layouts already agree, the result still refers to the
  // network's own array.
  dnnl::memory KeepReordered(const dnnl::memory& user, const dnnl::memory::desc& wanted) {
    if (user.get_desc() == wanted) return user;
    dnnl::memory packed(wanted, engine_);
    // A second handle on the same buffer, needed because execute takes its operands as non-const
    // references.
    dnnl::memory from = user;
    dnnl::reorder(from, packed).execute(stream_, from, packed);
    stream_.wait();
    return packed;
  }

  // dst += addend (broadcast where its extents are 1), in place.
  void AddInPlace(const dnnl::memory& dst, const dnnl::memory& addend) {
    // Giving the same descriptor for the first source and the destination is what permits both to
    // use one buffer.
    dnnl::binary::desc desc(dnnl::algorithm::binary_add, dst.get_desc(), addend.get_desc(),
                            dst.get_desc());
    dnnl::binary::primitive_desc pd(desc, engine_);
    net_.push_back(
        {dnnl::binary(pd), {{DNNL_ARG_SRC_0, dst}, {DNNL_ARG_SRC_1, addend}, {DNNL_ARG_DST, dst}}});
  }

  // Convolution and its bias; the source is taken in whatever layout the previous layer left.
  dnnl::memory Conv(const ConvLayer& l, const dnnl::memory& src) {
    // oneDNN takes a mutable pointer even for inputs, hence the const_cast; the weights are only
    // read, either by a reorder or as a convolution argument.
    const dnnl::memory user_w({{l.out_c, l.in_c, l.kernel, l.kernel}, DT::f32, Tag::oihw}, engine_,
                              const_cast<float*>(l.weights.data()));
    const dnnl::memory bias({{l.out_c}, DT::f32, Tag::x}, engine_,
                            const_cast<float*>(l.bias.data()));
    // Source, weights and destination all leave the layout open, so the primitive descriptor below
    // has to be created before any of their buffers.
    const dnnl::memory::desc src_any(src.get_desc().dims(), DT::f32, Tag::any);
    const dnnl::memory::desc w_any(user_w.get_desc().dims(), DT::f32, Tag::any);
    const dnnl::memory::desc dst_any({1, l.out_c, l.out_side, l.out_side}, DT::f32, Tag::any);
    const bool fused = bias_mode_ == Bias::kFused;
    // The descriptors differ only in the bias argument. The {0, 0} after the strides is the
    // dilation.
    const auto desc =
        fused
            ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                              dnnl::algorithm::convolution_direct, src_any, w_any,
                                              bias.get_desc(), dst_any, {l.stride, l.stride},
                                              {0, 0}, {l.pad, l.pad}, {l.pad, l.pad})
            : dnnl::convolution_forward::desc(
                  dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_any,
                  w_any, dst_any, {l.stride, l.stride}, {0, 0}, {l.pad, l.pad}, {l.pad, l.pad});
    dnnl::convolution_forward::primitive_desc pd(desc, engine_);
    dnnl::memory conv_src = src;
    // Unlike the weights, activations change with every run, so this reorder joins `net_` and is
    // part of the timed work. The stem may need one because its input arrives in NHWC order.
    if (pd.src_desc() != src.get_desc()) {
      conv_src = dnnl::memory(pd.src_desc(), engine_);
      net_.push_back(
          {dnnl::reorder(src, conv_src), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, conv_src}}});
    }
    const dnnl::memory w = KeepReordered(user_w, pd.weights_desc());
    dnnl::memory dst(pd.dst_desc(), engine_);
    std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, conv_src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}};
    // The argument is passed only when the descriptor was created with a bias; otherwise the
    // addition below supplies it.
    if (fused) args.insert({DNNL_ARG_BIAS, bias});
    net_.push_back({dnnl::convolution_forward(pd), std::move(args)});
    if (!fused) {
      // Views the bias as {1, C, 1, 1}, so that one value per channel is broadcast over the image.
      AddInPlace(dst, dnnl::memory({{1, l.out_c, 1, 1}, DT::f32, Tag::nchw}, engine_,
                                   bias.get_data_handle()));
    }
    return dst;
  }

  // In place.
  dnnl::memory Relu(const dnnl::memory& x) {
    // The first 0.0f is the slope for negative inputs, which makes this max(x, 0).
    dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference,
                                     dnnl::algorithm::eltwise_relu, x.get_desc(), 0.0f, 0.0f);
    dnnl::eltwise_forward::primitive_desc pd(desc, engine_);
    net_.push_back({dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, x}, {DNNL_ARG_DST, x}}});
    return x;
  }

  Bias bias_mode_;
  // Declared before `stream_`, which is constructed from it; members are initialised in
  // declaration order.
  dnnl::engine engine_{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream_{engine_};
  // The maps hold memory handles, and that keeps the intermediate buffers alive after the
  // constructor's local variables are gone.
  std::vector<std::pair<dnnl::primitive, std::unordered_map<int, dnnl::memory>>> net_;
};

// Built on first use and kept until the program ends, as the chains need, because they point into
// its arrays.
const Network& Net() {
  static const Network net = MakeResNet18();
  return net;
}

// The input in the callers' NHWC order, as both implementations read it.
std::vector<float>& InputNhwc() {
  static std::vector<float> input = [] {
    const std::vector<float> nchw = MakeInput();
    std::vector<float> nhwc(nchw.size());
    for (int c = 0; c < 3; ++c) {
      // Element i of channel c moves from c * 50176 + i to i * 3 + c: for c = 1 and i = 2, from
      // 50178 to 7.
      for (int i = 0; i < kSide * kSide; ++i) nhwc[i * 3 + c] = nchw[c * kSide * kSide + i];
    }
    return nhwc;
  }();
  return input;
}

void BM_Interpreter(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  // oneDNN plans its kernels for the thread count at creation: build them for this one.
  nyra::execute::dnnl_ops::ClearDnnlCache();
  auto interpreter = MakeInterpreter(Net());
  std::vector<float> logits(kClasses);
  // Input first, then output; the interpreter writes the logits directly into the vector, which
  // therefore has to keep its size.
  const std::vector<void*> ptrs{InputNhwc().data(), logits.data()};
  // An untimed run, so that work done on the first run stays out of the measurement.
  interpreter->Run(ptrs);
  for (auto _ : state) {
    interpreter->Run(ptrs);
    benchmark::DoNotOptimize(logits.data());
  }
}

void BM_Direct(benchmark::State& state, Bias bias_mode) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  std::vector<float> logits(kClasses);
  // Constructed after the thread count is set, because the constructor creates the primitives.
  // Weight reorders also happen here, outside the timed loop.
  DirectChain chain(Net(), InputNhwc().data(), logits.data(), bias_mode);
  chain.Run();
  for (auto _ : state) {
    chain.Run();
    benchmark::DoNotOptimize(logits.data());
  }
}

// Sorts its own copy, so the caller's samples keep their order. For an even count it takes the
// upper of the two middle values: 3 for {1, 2, 3, 4}, where nyra::bench::Median gives 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// The interpreter, the fused-bias chain and the interpreter without fusion in turn within every
// iteration, so that a change of the machine's load between separate measurements does not show
// up as a difference between them. Counters: the median milliseconds of each, the interpreter's
// over the chain's ("ratio", the headline) and the unfused interpreter's over the chain's.
void BM_Paired(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  // Cleared once before both interpreters are made, so that neither picks up primitives planned
  // for another thread count.
  nyra::execute::dnnl_ops::ClearDnnlCache();
  auto interpreter = MakeInterpreter(Net());
  auto unfused = MakeInterpreter(Net(), Fusion::kOff);
  // Each implementation writes to its own output buffer, so none of them reads or overwrites
  // another's result.
  std::vector<float> interpreted(kClasses), alone(kClasses), fused(kClasses);
  const std::vector<void*> ptrs{InputNhwc().data(), interpreted.data()};
  const std::vector<void*> unfused_ptrs{InputNhwc().data(), alone.data()};
  DirectChain fused_bias(Net(), InputNhwc().data(), fused.data(), Bias::kFused);
  // All three run once before the first round, so the first sample does not include one-time work.
  interpreter->Run(ptrs);
  unfused->Run(unfused_ptrs);
  fused_bias.Run();
  std::vector<double> interpreter_ms, fused_ms, unfused_ms;
  const auto time = [](std::vector<double>& times, auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    // The end time is taken while the argument is evaluated, before push_back runs, so growth of
    // the vector does not count towards this sample.
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  };
  // The time the library reports for an iteration covers all three runs together; the separate
  // figures are the counters set below.
  for (auto _ : state) {
    time(interpreter_ms, [&] { interpreter->Run(ptrs); });
    time(fused_ms, [&] { fused_bias.Run(); });
    time(unfused_ms, [&] { unfused->Run(unfused_ptrs); });
  }
  const double i = Median(interpreter_ms), f = Median(fused_ms), u = Median(unfused_ms);
  state.counters["interpreter_ms"] = i;
  state.counters["fused_chain_ms"] = f;
  state.counters["unfused_ms"] = u;
  // Above 1 the interpreter is the slower one: 12 ms against 10 ms gives 1.2.
  state.counters["ratio"] = i / f;
  state.counters["ratio_unfused"] = u / f;
}

// The interpreter (as timed), the interpreter without fusion and the two chains compute the same
// logits up to oneDNN's summation order.
void PrintAgreement() {
  std::vector<float> interpreted(kClasses), unfused(kClasses), direct(kClasses), fused(kClasses);
  // Input and output pointers follow the order of the graph's Var and OutputNode. The temporary
  // interpreter lives until Run has returned.
  MakeInterpreter(Net())->Run({InputNhwc().data(), interpreted.data()});
  MakeInterpreter(Net(), Fusion::kOff)->Run({InputNhwc().data(), unfused.data()});
  DirectChain(Net(), InputNhwc().data(), direct.data(), Bias::kSeparateLayer).Run();
  DirectChain(Net(), InputNhwc().data(), fused.data(), Bias::kFused).Run();
  double worst = 0.0, worst_unfused = 0.0, largest = 0.0;
  for (int i = 0; i < kClasses; ++i) {
    // The interpreter is compared with both chains and `worst` keeps the larger gap. Widening to
    // double first avoids a further float rounding in the subtraction.
    worst = std::max({worst, std::fabs(double{interpreted[i]} - direct[i]),
                      std::fabs(double{interpreted[i]} - fused[i])});
    worst_unfused = std::max(worst_unfused, std::fabs(double{interpreted[i]} - unfused[i]));
    largest = std::max(largest, std::fabs(double{direct[i]}));
  }
  // The largest logit gives the scale against which to read the differences. They are printed and
  // not compared with a limit, so the benchmarks run whatever they are.
  std::printf(
      "largest |logit| %.4g, largest difference interpreter - direct %.3g, interpreter - "
      "interpreter without fusion %.3g\n",
      largest, worst, worst_unfused);
}

// The classifier's product alone: the interpreter's MatMul node, which keeps the float32
// summation order of its operator (every output summed in increasing k, one rounding per
// product and per addition), against oneDNN's inner product on the same operands, in paired
// rounds. Counters: the median microseconds of each and their ratio.
void BM_ClassifierProduct(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  // A graph of one MatMul over the network's real classifier weights, so that no other node
  // contributes to the time.
  IrBuilder b;
  const auto features = b.Tensor("features", {1, 512}, nyra::ir::layout::HW);
  b.graph.operators.emplace_back(nyra::ir::Var{features});
  const auto fc_w = b.Constant("fc.w", {kClasses, 512}, nyra::ir::layout::HW, Net().fc_weights);
  const auto fc =
      b.Add(nyra::ir::MatMul{features, fc_w, b.Tensor("fc", {1, kClasses}, nyra::ir::layout::HW)});
  b.graph.operators.emplace_back(nyra::ir::OutputNode{{fc}});
  static const nyra::Arch arch = *nyra::Arch::FromString("arch: AXOK160R0001");
  const auto interpreter = nyra::execute::interpreter::CreateInterpreter(
      b.graph, "fc", nyra::compile::ExecutionTarget::Interpreter,
      nyra::execute::interpreter::CompatibilityMode::NONE, arch, nyra::compile::CCfg());
  std::vector<float> input(512), product(kClasses), reference(kClasses);
  // A fixed input with both signs, read by the interpreter and the inner product from the same
  // vector.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i));
  const std::vector<void*> ptrs{input.data(), product.data()};

  const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  // Source and destination stay in plain order, so the timed inner product includes no activation
  // reorders.
  const dnnl::memory src({{1, 512}, DT::f32, Tag::nc}, engine, input.data());
  const dnnl::memory dst({{1, kClasses}, DT::f32, Tag::nc}, engine, reference.data());
  const dnnl::memory user_w({{kClasses, 512}, DT::f32, Tag::oi}, engine,
                            const_cast<float*>(Net().fc_weights.data()));
  dnnl::inner_product_forward::desc desc(dnnl::prop_kind::forward_inference, src.get_desc(),
                                         {{kClasses, 512}, DT::f32, Tag::any}, dst.get_desc());
  dnnl::inner_product_forward::primitive_desc pd(desc, engine);
  // Starts as a handle on the network's array and is replaced only if oneDNN prefers another
  // layout; that reorder happens before the timing.
  dnnl::memory w = user_w;
  if (pd.weights_desc() != user_w.get_desc()) {
    w = dnnl::memory(pd.weights_desc(), engine);
    dnnl::memory from = user_w;
    dnnl::reorder(from, w).execute(stream, from, w);
  }
  const dnnl::inner_product_forward product_primitive(pd);
  const std::unordered_map<int, dnnl::memory> args{
      {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}};
  interpreter->Run(ptrs);
  product_primitive.execute(stream, args);
  stream.wait();
  std::vector<double> interpreter_us, onednn_us;
  const auto time = [](std::vector<double>& times, auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  };
  for (auto _ : state) {
    time(interpreter_us, [&] { interpreter->Run(ptrs); });
    time(onednn_us, [&] {
      product_primitive.execute(stream, args);
      // The wait belongs inside the timed call: without it the clock could stop before the product
      // is finished.
      stream.wait();
    });
  }
  const double i = Median(interpreter_us), o = Median(onednn_us);
  state.counters["interpreter_us"] = i;
  state.counters["inner_product_us"] = o;
  state.counters["ratio"] = i / o;
}

// ---- The exported API: Compile, CreateExecutor, Execute ----

// The convolution body of ResNet-18, hand-quantised: a uint8 input (scale 1/127, zero point
// 128), int8 weights at max|w| / 127 per layer, int32 biases, every activation uint8 at one
// scale (zero point 0 after a ReLU, 128 before a residual addition), quantized additions. It
// ends at the last block (1 x 512 x 7 x 7), which the caller reads back as floats.
class QuantizedResNet {
 public:
  // A code q stands for scale * (q - zero point). The graph has no ReLU nodes: where one belongs,
  // the output uses zero point 0, which leaves no codes for negative values.
  explicit QuantizedResNet(const Network& net) {
    const nyra::ir::Tensor input = Tensor("input", {1, 3, kSide, kSide}, DataType::UInt8);
    graph_.operators.emplace_back(nyra::ir::Var{input});
    // The stem reads the input at the input's own scale and zero point; later convolutions read
    // activations at kScale and zero point 0.
    nyra::ir::Tensor x = Conv(net.stem, input, kInputScale, 128, 0);
    const int pooled = net.stem.out_side / 2;
    // A maximum picks one of its inputs, so scale and zero point carry over and no requantisation
    // is needed.
    x = Push(nyra::ir::MaxPool2d{x,
                                 3,
                                 3,
                                 {2, 2},
                                 {1, 1, 1, 1},
                                 Tensor("maxpool", {1, 64, pooled, pooled}, DataType::UInt8)});
    for (const Block& block : net.blocks) {
      const nyra::ir::Tensor a = Conv(block.first, x, kScale, 0, 0);
      // Zero point 128 keeps the sign for the coming addition: codes 0 to 255 then stand for -6.4
      // to 6.35.
      const nyra::ir::Tensor second = Conv(block.second, a, kScale, 0, 128);
      const bool down = block.downsample.has_value();
      const nyra::ir::Tensor identity = down ? Conv(*block.downsample, x, kScale, 0, 128) : x;
      nyra::ir::QuantizedAdd add;
      add.lhs = second;
      add.rhs = identity;
      add.lhs_scale = ScalarF(kScale);
      add.lhs_zero_point = ScalarI(128);
      add.rhs_scale = ScalarF(kScale);
      // Has to match how `identity` was produced: 128 from the downsample convolution, 0 when it
      // is the block's input, which is the output of an earlier ReLU position.
      add.rhs_zero_point = ScalarI(down ? 128 : 0);
      add.output_scale = ScalarF(kScale);
      // Zero point 0 on the sum takes the place of the ReLU after the addition.
      add.output_zero_point = ScalarI(0);
      add.output = Tensor(block.first.name + ".add", second.shape.shape, DataType::UInt8);
      x = Push(add);
    }
    graph_.operators.emplace_back(nyra::ir::OutputNode{{x}});
    // Keyed by tensor id, these entries give the scale and zero point of the graph's input and
    // output, which the caller supplies and reads as floats.
    graph_.quantization_params["input"] = {{kInputScale, 128}};
    graph_.quantization_params[x.id] = {{kScale, 0}};
    // 512 * 7 * 7 = 25088 values, the size of the float buffer that BM_Api allocates.
    output_count_ = static_cast<std::size_t>(x.shape.size);
  }

  nyra::ir::Module Module() const {
    nyra::ir::Module mod;
    // Copies the graph, so the module does not depend on this object afterwards.
    mod.functions["resnet18_int8"] = graph_;
    return mod;
  }
  std::size_t output_count() const { return output_count_; }

 private:
  // With zero point 128, inputs from -1 to 1 map to codes 1 to 255.
  static constexpr float kInputScale = 1.0f / 127.0f;
  // With zero point 0 the largest activation that can be represented is 255 * 0.05 = 12.75.
  static constexpr float kScale = 0.05f;

  static nyra::ir::Tensor Tensor(const std::string& id, std::vector<std::int32_t> extents,
                                 DataType type,
                                 const nyra::ir::Layout& layout = nyra::ir::layout::NCHW) {
    return {type, nyra::ir::Shape(std::move(extents), layout), id};
  }
  template <typename N>
  nyra::ir::Tensor Push(N node) {
    const nyra::ir::Tensor out = node.output;
    graph_.operators.emplace_back(std::move(node));
    return out;
  }
  // The quantised nodes take scales and zero points as tensors, so each number becomes a
  // one-element constant node with an id of its own.
  nyra::ir::Tensor ScalarF(float v) {
    return Push(nyra::ir::FloatVecConstant{
        {v}, Tensor(NextId(), {1}, DataType::Float32, nyra::ir::layout::x)});
  }
  nyra::ir::Tensor ScalarI(std::int32_t v) {
    return Push(nyra::ir::Int32VecConstant{
        {v}, Tensor(NextId(), {1}, DataType::Int32, nyra::ir::layout::x)});
  }
  // Appended rather than "q" + text: GCC 12 warns (-Wrestrict) on that inlined concatenation.
  std::string NextId() {
    std::string id = "q";
    // The counter only grows, so the ids q0, q1 and so on are not reused within a graph.
    id += std::to_string(count_++);
    return id;
  }

  // Convolution, bias and requantisation to uint8 with `out_zp`.
  nyra::ir::Tensor Conv(const ConvLayer& l, const nyra::ir::Tensor& in, float in_scale, int in_zp,
                        int out_zp) {
    float largest = 0.0f;
    for (float w : l.weights) largest = std::max(largest, std::fabs(w));
    // Symmetric quantisation: a layer whose largest weight is 0.254 gets scale 0.002, and a weight
    // of -0.1 becomes -50. That is why the weights' zero point is 0.
    const float w_scale = largest / 127.0f;
    std::vector<std::int8_t> weights(l.weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
      // Dividing by the scale bounds the magnitude at 127, so the cast to int8 loses nothing.
      weights[i] = static_cast<std::int8_t>(std::lround(l.weights[i] / w_scale));
    }
    nyra::ir::QuantizedConv2d conv;
    conv.dilations = {1, 1};
    conv.padding = {l.pad, l.pad, l.pad, l.pad};
    conv.strides = {l.stride, l.stride};
    conv.groups = 1;
    conv.output_channels = l.out_c;
    conv.input = in;
    // Pushed before the convolution, as are the scalar constants below, so that the operands
    // precede the node that uses them.
    conv.weight = Push(nyra::ir::Int8VecConstant{
        weights, Tensor(l.name + ".w", {l.out_c, l.in_c, l.kernel, l.kernel}, DataType::Int8,
                        nyra::ir::layout::OIHW)});
    conv.input_scale = ScalarF(in_scale);
    conv.input_zero_point = ScalarI(in_zp);
    conv.weight_scale = ScalarF(w_scale);
    conv.weight_zero_point = ScalarI(0);
    conv.output = Tensor(l.name, {1, l.out_c, l.out_side, l.out_side}, DataType::Int32);
    const nyra::ir::Tensor acc = Push(conv);
    std::vector<std::int32_t> bias(l.bias.size());
    for (std::size_t i = 0; i < bias.size(); ++i) {
      // The bias has to be in the accumulator's unit, input scale times weight scale. With 0.05
      // and 0.002 that unit is 0.0001, so a bias of 0.05 becomes 500.
      bias[i] = static_cast<std::int32_t>(std::lround(l.bias[i] / (in_scale * w_scale)));
    }
    const nyra::ir::Tensor b = Push(nyra::ir::Int32VecConstant{
        bias, Tensor(l.name + ".b", {l.out_c}, DataType::Int32, nyra::ir::layout::C)});
    const nyra::ir::Tensor sum =
        Push(nyra::ir::BiasAdd{acc, b, Tensor(l.name + ".bias", acc.shape.shape, DataType::Int32)});
    nyra::ir::Requantize rq;
    rq.input = sum;
    // The same product as used for the bias. Continuing that example, a sum of 10000 stands for
    // 1.0, which is code 20 at kScale with zero point 0 and code 148 with 128.
    rq.input_scale = ScalarF(in_scale * w_scale);
    rq.input_zero_point = ScalarI(0);
    rq.output_scale = ScalarF(kScale);
    rq.output_zero_point = ScalarI(out_zp);
    rq.output = Tensor(l.name + ".q", acc.shape.shape, DataType::UInt8);
    return Push(rq);
  }

  // Already in the external IR that Compile takes, so this path needs no
  // passTransformToExternalIr.
  nyra::ir::Graph graph_;
  int count_ = 0;
  std::size_t output_count_ = 0;
};

// Ends with a newline so that each artifact can append its own "target:" line.
const std::string kTileConfig = "max_tile_height: 64\nmax_tile_width: 64\n";

// The three artifacts, made once.
struct ApiArtifact {
  std::vector<std::uint8_t> bytes;
  // Number of floats the executor's caller has to provide for the output.
  std::size_t output_count = 0;
};

const ApiArtifact& FloatArtifact() {
  // Compiled on the first call and then reused, since the library may enter a benchmark function
  // several times while it settles on an iteration count.
  static const ApiArtifact artifact = [] {
    nyra::ir::InternalModule internal;
    internal.functions["resnet18"] = BuildIr(Net());
    return ApiArtifact{
        nyra::compile::Compile(nyra::compile::passTransformToExternalIr(internal),
                               "arch: AXOK160R0001", kTileConfig + "target: Interpreter"),
        kClasses};
  }();
  return artifact;
}

const ApiArtifact& Int8Artifact() {
  static const ApiArtifact artifact = [] {
    const QuantizedResNet net(Net());
    // The module can be compiled while `net` is in scope, and the artifact keeps only the bytes
    // and the output size.
    return ApiArtifact{nyra::compile::Compile(net.Module(), "arch: AXOK160R0001",
                                              kTileConfig + "target: InterpreterHw"),
                       net.output_count()};
  }();
  return artifact;
}

// The float body through the bf16 cast, fusion and decomposition passes.
const ApiArtifact& Bf16Artifact() {
  static const ApiArtifact artifact = [] {
    nyra::ir::InternalModule internal;
    // Ends at the last block, which is why the output below is 512 * 7 * 7 values and not
    // kClasses.
    internal.functions["resnet18"] = BuildIr(Net(), /*classifier=*/false);
    return ApiArtifact{
        nyra::compile::Compile(nyra::compile::passTransformToExternalIr(internal),
                               "arch: AXOM180R0003", kTileConfig + "target: InterpreterHwBf16"),
        static_cast<std::size_t>(512) * 7 * 7};
  }();
  return artifact;
}

// Takes a function instead of an artifact, so that a model is compiled only if its benchmark is
// actually run.
void BM_Api(benchmark::State& state, const ApiArtifact& (*artifact)()) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  nyra::execute::dnnl_ops::ClearDnnlCache();
  // A reference to a static object, so the compiled bytes outlive the executor made from them.
  const ApiArtifact& a = artifact();
  const auto executor =
      nyra::execute::CreateExecutor(a.bytes, nyra::execute::DeviceRunTarget::NONE);
  std::vector<float> output(a.output_count);
  // Float input first, then float output, for the quantised model as well.
  nyra::execute::IoBuffers io{InputNhwc().data(), output.data()};
  // One execution before the loop keeps first-run work out of the timing.
  nyra::execute::Execute(executor.get(), "resnet18", io);
  for (auto _ : state) {
    nyra::execute::Execute(executor.get(), "resnet18", io);
    benchmark::DoNotOptimize(output.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the command line is parsed, so the agreement line is printed whichever benchmarks
  // are selected.
  PrintAgreement();
  for (const int threads : {1, 8}) {
    // Real time is used because the work is spread over OpenMP threads, which the main thread's
    // CPU time would not show. The argument name and minimum time become part of the run's name,
    // which the ratios at the end look up.
    benchmark::RegisterBenchmark("interpreter", BM_Interpreter)
        ->Arg(threads)
        ->ArgName("threads")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("direct", BM_Direct, Bias::kSeparateLayer)
        ->Arg(threads)
        ->ArgName("threads")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("direct_fused_bias", BM_Direct, Bias::kFused)
        ->Arg(threads)
        ->ArgName("threads")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
  }
  for (const int threads : {1, 8}) {
    // The list needs all its pairs to have one type, which holds because the three functions share
    // a signature. Taking their addresses compiles nothing yet.
    for (const auto& [name, artifact] : {std::pair{"api_fp32_interpreter", &FloatArtifact},
                                         std::pair{"api_int8_interpreter_hw", &Int8Artifact},
                                         std::pair{"api_bf16_interpreter", &Bf16Artifact}}) {
      benchmark::RegisterBenchmark(name, BM_Api, artifact)
          ->Arg(threads)
          ->ArgName("threads")
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(2.0);
    }
  }
  for (const int threads : {1, 8}) {
    // Reported in microseconds, since a single matrix-vector product is far shorter than a network
    // run.
    benchmark::RegisterBenchmark("classifier_product", BM_ClassifierProduct)
        ->Arg(threads)
        ->ArgName("threads")
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(1.0);
  }
  for (const int threads : {1, 8}) {
    // A longer minimum time than the single benchmarks, because each iteration contains three
    // network runs.
    benchmark::RegisterBenchmark("paired", BM_Paired)
        ->Arg(threads)
        ->ArgName("threads")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(4.0);
  }
  // Plain names for single runs, "_median" ones with --benchmark_repetitions.
  std::vector<std::pair<std::string, std::string>> ratios;
  for (const char* threads : {"1", "8"}) {
    // Has to match the library's naming exactly, as in
    // "interpreter/threads:1/min_time:2.000/real_time". If a MinTime or ArgName above changes
    // without this line, the lookup finds nothing and the ratio is silently left out.
    const std::string suffix = std::string("/threads:") + threads + "/min_time:2.000/real_time";
    for (const char* aggregate : {"", "_median"}) {
      for (const char* reference : {"direct_fused_bias", "direct"}) {
        // Two thread counts, two name forms and two references make eight pairs; those without
        // results are skipped when printing.
        ratios.emplace_back("interpreter" + suffix + aggregate, reference + suffix + aggregate);
      }
    }
  }
  // Parses the arguments and runs what was registered above; the exit code is 1 if an argument is
  // not recognised.
  return nyra::bench::RunWithRatios(argc, argv, ratios);
}
