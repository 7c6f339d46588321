// The layers a host network brings, one small network each, on the three bf16 roads: every road
// either computes the layer within bf16 rounding of the float32 interpreter (and the simulated
// road bit for bit as InterpreterHwBf16) or refuses it at compile, naming the node and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_cnn.h"
#include "support/temp_dir.h"

namespace nyra::bf16_layers {
namespace {

const std::string kArch = "arch: AXOM180R0003";

std::string Config(const std::string& target) {
  return "max_tile_height: 64\nmax_tile_width: 64\ncompiler_workers: 1\ntarget: " + target +
         "\nscheduler_config:\n  mode: Fast\n";
}

struct ConvSpec {
  std::int32_t k = 3;
  std::int32_t stride = 1;
  std::int32_t dilation = 1;
  std::int32_t groups = 1;
};

// HostFloatNet with the layer forms of segmentation and regression networks.
class LayerNet : public test::HostFloatNet {
 public:
  explicit LayerNet(unsigned seed) : HostFloatNet(seed) {}

  ir::Tensor InputOf(const std::string& id, std::vector<std::int32_t> extents,
                     const ir::Layout& layout) {
    const ir::Tensor x = test::HostTensor(id, std::move(extents), layout);
    graph_.operators.emplace_back(ir::Var{x});
    return x;
  }
  // A convolution padded to keep the plane at stride 1 (conv "<id>_c"), then its bias ("<id>").
  ir::Tensor ConvBias(const std::string& id, const ir::Tensor& in, std::int32_t out_c, ConvSpec s) {
    const std::int32_t n = in.shape.shape[0], in_c = in.shape.shape[1], h = in.shape.shape[2],
                       w = in.shape.shape[3];
    const std::int32_t per_group = in_c / s.groups;
    const ir::Tensor weight =
        test::HostTensor(id + "_w", {out_c, per_group, s.k, s.k}, ir::layout::OIHW);
    std::vector<float> values =
        test::SeededValues(static_cast<std::size_t>(out_c * per_group * s.k * s.k), seed_++);
    const float scale = 1.0f / std::sqrt(static_cast<float>(per_group * s.k * s.k));
    for (float& v : values) v *= scale;
    graph_.operators.emplace_back(ir::FloatVecConstant{values, weight});
    const std::int32_t pad = s.dilation * (s.k / 2);
    const std::int32_t reach = s.dilation * (s.k - 1) + 1;
    const std::int32_t oh = (h + 2 * pad - reach) / s.stride + 1;
    const std::int32_t ow = (w + 2 * pad - reach) / s.stride + 1;
    const ir::Tensor conv = test::HostTensor(id + "_c", {n, out_c, oh, ow});
    graph_.operators.emplace_back(ir::Conv2d{{s.dilation, s.dilation},
                                             {pad, pad, pad, pad},
                                             {s.stride, s.stride},
                                             s.groups,
                                             out_c,
                                             in,
                                             weight,
                                             conv});
    const ir::Tensor b = test::HostTensor(id + "_b", {out_c}, ir::layout::C);
    std::vector<float> bias = test::SeededValues(static_cast<std::size_t>(out_c), seed_++);
    for (float& v : bias) v *= 0.1f;
    graph_.operators.emplace_back(ir::FloatVecConstant{bias, b});
    const ir::Tensor result = test::HostTensor(id, {n, out_c, oh, ow});
    graph_.operators.emplace_back(ir::BiasAdd{conv, b, result});
    return result;
  }
  template <typename Node, typename... Attributes>
  ir::Tensor Unary(const std::string& id, const ir::Tensor& in, Attributes... attributes) {
    const ir::Tensor out = test::HostTensor(id, in.shape.shape, in.shape.layout);
    graph_.operators.emplace_back(Node{in, attributes..., out});
    return out;
  }
  // Global average pooling to (N, C, 1, 1), or to (N, C) when `flat`.
  ir::Tensor GlobalAvgPool(const std::string& id, const ir::Tensor& in, bool flat) {
    const std::int32_t n = in.shape.shape[0], c = in.shape.shape[1];
    const ir::Tensor out =
        flat ? test::HostTensor(id, {n, c}, ir::layout::HW) : test::HostTensor(id, {n, c, 1, 1});
    graph_.operators.emplace_back(ir::AvgPooling2d{in, out});
    return out;
  }
  // in (rows of E, [B, N, E] or [N, E]) times the transposed weight [out, E] ("<id>_mm"), then
  // the bias ("<id>").
  ir::Tensor Linear(const std::string& id, const ir::Tensor& in, std::int32_t out) {
    std::vector<std::int32_t> extents = in.shape.shape;
    const std::int32_t e = extents.back();
    std::vector<float> values = test::SeededValues(static_cast<std::size_t>(out * e), seed_++);
    for (float& v : values) v /= std::sqrt(static_cast<float>(e));
    const ir::Tensor weight = test::HostTensor(id + "_w", {out, e}, ir::layout::HW);
    graph_.operators.emplace_back(ir::FloatVecConstant{values, weight});
    extents.back() = out;
    const ir::Tensor product = test::HostTensor(id + "_mm", extents, in.shape.layout);
    graph_.operators.emplace_back(ir::MatMul{in, weight, product});
    const ir::Tensor b = test::HostTensor(id + "_b", {out}, ir::layout::W);
    std::vector<float> bias = test::SeededValues(static_cast<std::size_t>(out), seed_++);
    for (float& v : bias) v *= 0.1f;
    graph_.operators.emplace_back(ir::FloatVecConstant{bias, b});
    const ir::Tensor result = test::HostTensor(id, extents, in.shape.layout);
    graph_.operators.emplace_back(ir::BiasAdd{product, b, result});
    return result;
  }
};

// x [batch, in_c, h, w] -> the convolution "g" with its bias.
ir::Module ConvNet(std::int32_t in_c, std::int32_t out_c, std::int32_t hw, ConvSpec s,
                   std::int32_t batch = 1) {
  LayerNet net(3);
  const ir::Tensor x = net.Input("x", {batch, in_c, hw, hw});
  return net.Module("layer", {net.ConvBias("g", x, out_c, s)});
}

// x [1, 16, 8, 8] -> the activation "a" on the input itself, no convolution before it.
template <typename Node>
ir::Module InputActivationNet() {
  LayerNet net(15);
  const ir::Tensor x = net.Input("x", {1, 16, 8, 8});
  return net.Module("layer", {net.Unary<Node>("a", x)});
}

// x [1, 16, 6, 6] -> conv 3x3 + bias ("c"), activated or not -> the residual sum "s" with x,
// activated ("r") or not; or, without the convolution, the sum of two max pools of x.
ir::Module ResidualNet(bool conv_relu, bool sum_relu) {
  LayerNet net(19);
  const ir::Tensor x = net.Input("x", {1, 16, 6, 6});
  const ir::Tensor c = net.ConvBias("c", x, 16, {});
  const ir::Tensor s = net.Add("s", conv_relu ? net.Relu("cr", c) : c, x);
  return net.Module("layer", {sum_relu ? net.Relu("r", s) : s});
}

ir::Module SumOfPoolsNet() {
  LayerNet net(21);
  const ir::Tensor x = net.Input("x", {1, 16, 6, 6});
  return net.Module("layer", {net.Add("s", net.MaxPool("p", x), net.MaxPool("q", x))});
}

// x [1, 33, 64] tokens -> GELU "a" of the input, or Linear "y" to 48 then GELU "a".
ir::Module TokenGeluNet(bool after_linear) {
  LayerNet net(17);
  const ir::Tensor x = net.InputOf("x", {1, 33, 64}, ir::layout::NHW);
  const ir::Tensor in = after_linear ? net.Linear("y", x, 48) : x;
  return net.Module("layer", {net.Unary<ir::GELU>("a", in)});
}

// x [1, 4, 8, 8] -> two convs of `part` channels, concatenated -> the depthwise conv "g".
ir::Module ConcatDepthwiseNet(std::int32_t part) {
  LayerNet net(13);
  const ir::Tensor x = net.Input("x", {1, 4, 8, 8});
  const ir::Tensor k =
      net.Concat("k", {net.ConvBias("a", x, part, {}), net.ConvBias("b", x, part, {})});
  return net.Module("layer", {net.ConvBias("g", k, 2 * part, {.groups = 2 * part})});
}

// x [1, 16, 8, 8] -> conv 3x3 + bias to 32 -> the activation "a".
template <typename Node, typename... Attributes>
ir::Module ActivationNet(Attributes... attributes) {
  LayerNet net(5);
  const ir::Tensor x = net.Input("x", {1, 16, 8, 8});
  const ir::Tensor c = net.ConvBias("c", x, 32, {});
  return net.Module("layer", {net.Unary<Node>("a", c, attributes...)});
}

// x [batch, 32, 6, 6] -> conv 3x3 + bias + ReLU -> global average pooling "p".
ir::Module PoolNet(bool flat, std::int32_t batch = 1) {
  LayerNet net(7);
  const ir::Tensor x = net.Input("x", {batch, 32, 6, 6});
  const ir::Tensor r = net.Relu("r", net.ConvBias("c", x, 32, {}));
  return net.Module("layer", {net.GlobalAvgPool("p", r, flat)});
}

// x [1, 32, 5, 6] -> global average pooling "p" -> "s" = p + p.
ir::Module PoolSelfSumNet() {
  LayerNet net(23);
  const ir::Tensor x = net.Input("x", {1, 32, 5, 6});
  const ir::Tensor p = net.GlobalAvgPool("p", x, false);
  return net.Module("layer", {net.Add("s", p, p)});
}

// PoolNet's flat pooling read by a classifier, Linear "y" to 10.
ir::Module PoolClassifierNet() {
  LayerNet net(7);
  const ir::Tensor x = net.Input("x", {1, 32, 6, 6});
  const ir::Tensor r = net.Relu("r", net.ConvBias("c", x, 32, {}));
  return net.Module("layer", {net.Linear("y", net.GlobalAvgPool("p", r, true), 10)});
}

// x ([33, 300] rows, in a batch of one or not) -> Linear "y" to `columns`.
ir::Module LinearNet(std::vector<std::int32_t> extents, std::int32_t columns) {
  LayerNet net(11);
  const ir::Layout& layout = extents.size() == 3u ? ir::layout::NHW : ir::layout::HW;
  const ir::Tensor x = net.InputOf("x", std::move(extents), layout);
  return net.Module("layer", {net.Linear("y", x, columns)});
}

const std::vector<std::string> kRoads = {"InterpreterBf16", "InterpreterHwBf16", "SimulatorBf16"};

// A road's expected answer to a network: nullopt computes it; otherwise a compile refusal whose
// message holds this text and the node's id in quotes.
using Answer = std::optional<std::string>;

struct LayerCase {
  const char* name;
  std::function<ir::Module()> build;
  std::string node;                        // the node a refusal names
  std::map<std::string, Answer> refusals;  // roads that refuse, the others compute
  float tolerance = 0.02f;                 // of the float32 output's largest magnitude
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

const std::string kGrouped = "grouped convolution";
const std::string kGroupedEmitted = "BF16 group conv not supported yet";
const std::string kDilatedDepthwise = "Dilated DwConv not supported for BF16";
const std::string kFlatPoolRead = "takes an (N, C) output only as a graph output";
const std::string kUnexpected = "the bf16 units have no form of this node kind";
const std::map<std::string, Answer> kChipRefuses = {{"InterpreterHwBf16", kUnexpected},
                                                    {"SimulatorBf16", kUnexpected}};

const LayerCase kLayerCases[] = {
    {"conv3x3", [] { return ConvNet(16, 32, 8, {}); }, "g_c", {}},
    {"conv1x1_c33", [] { return ConvNet(33, 40, 6, {.k = 1}); }, "g_c", {}},
    {"conv_stride2", [] { return ConvNet(16, 32, 9, {.stride = 2}); }, "g_c", {}},
    // Dilated kernels off whole channel blocks, in and out: the simulated road's output lanes
    // stop at the real channel count.
    {"dilated2_c16", [] { return ConvNet(16, 16, 4, {.dilation = 2}); }, "g_c", {}},
    {"dilated2_c48", [] { return ConvNet(48, 48, 6, {.dilation = 2}); }, "g_c", {}},
    {"dilated2_c64_to_c16", [] { return ConvNet(64, 16, 5, {.dilation = 2}); }, "g_c", {}},
    {"dilated2_c16_to_c64", [] { return ConvNet(16, 64, 5, {.dilation = 2}); }, "g_c", {}},
    {"dilated4_c80", [] { return ConvNet(80, 80, 9, {.dilation = 4}); }, "g_c", {}},
    {"dilated2_c3", [] { return ConvNet(3, 16, 8, {.dilation = 2}); }, "g_c", {}},
    {"depthwise3x3", [] { return ConvNet(32, 32, 8, {.groups = 32}); }, "g_c", {}},
    {"depthwise5x5_stride2",
     [] { return ConvNet(16, 16, 9, {.k = 5, .stride = 2, .groups = 16}); },
     "g_c",
     {}},
    // The chip's depthwise unit reads undilated windows: its two roads refuse the layer, the
    // reference road computes it.
    {"depthwise_dilated2",
     [] { return ConvNet(16, 16, 8, {.dilation = 2, .groups = 16}); },
     "g_c",
     {{"InterpreterHwBf16", kDilatedDepthwise}, {"SimulatorBf16", kDilatedDepthwise}}},
    // A batch runs sample after sample through every kernel: plain, small-channel, dilated,
    // depthwise and wide-input ones.
    {"conv3x3_batch2", [] { return ConvNet(16, 32, 8, {}, 2); }, "g_c", {}},
    {"conv3x3_c3_batch2", [] { return ConvNet(3, 32, 8, {}, 2); }, "g_c", {}},
    {"conv1x1_c64_batch3", [] { return ConvNet(64, 64, 6, {.k = 1}, 3); }, "g_c", {}},
    {"dilated2_c16_batch2", [] { return ConvNet(16, 32, 5, {.dilation = 2}, 2); }, "g_c", {}},
    {"depthwise3x3_batch2", [] { return ConvNet(32, 32, 8, {.groups = 32}, 2); }, "g_c", {}},
    {"depthwise5x5_stride2_batch2",
     [] { return ConvNet(32, 32, 9, {.k = 5, .stride = 2, .groups = 32}, 2); },
     "g_c",
     {}},
    // The chip's two roads refuse it with one text before its weights are packed.
    {"grouped2",
     [] { return ConvNet(16, 16, 6, {.groups = 2}); },
     "g_c",
     {{"InterpreterBf16", kGrouped},
      {"InterpreterHwBf16", kGroupedEmitted},
      {"SimulatorBf16", kGroupedEmitted}}},
    // Concatenated parts that are not whole blocks: the depthwise input is repacked without the
    // gaps between the parts, and every road computes it.
    {"concat_depthwise_c8", [] { return ConcatDepthwiseNet(8); }, "g_c", {}},
    {"concat_depthwise_c32", [] { return ConcatDepthwiseNet(32); }, "g_c", {}},
    {"relu", [] { return ActivationNet<ir::ReLU>(); }, "a", {}},
    {"leaky_relu", [] { return ActivationNet<ir::LeakyReLUFp>(0.125); }, "a", {}},
    {"hard_tanh", [] { return ActivationNet<ir::HardTanh>(-0.5f, 0.5f); }, "a", {}},
    {"silu", [] { return ActivationNet<ir::SiLUFp>(); }, "a", {}},
    {"gelu", [] { return ActivationNet<ir::GELU>(); }, "a", {}},
    // The activation unit takes after a convolution only the activations it tables there; the
    // chip's two roads refuse the others, the reference road computes them.
    {"sigmoid", [] { return ActivationNet<ir::Sigmoid>(); }, "a", kChipRefuses},
    {"hswish", [] { return ActivationNet<ir::HSwishFp>(); }, "a", kChipRefuses},
    // An activation with no convolution or matrix product before it has no unit to run on.
    {"gelu_of_the_input", InputActivationNet<ir::GELU>, "a", kChipRefuses},
    {"relu_of_the_input", InputActivationNet<ir::ReLU>, "a", kChipRefuses},
    {"gelu_of_tokens", [] { return TokenGeluNet(false); }, "a", kChipRefuses},
    // After a matrix product the activation unit takes GELU.
    {"linear_gelu", [] { return TokenGeluNet(true); }, "a", {}},
    // The residual mode adds to a convolution result and applies one activation.
    {"residual_sum", [] { return ResidualNet(false, false); }, "s", {}},
    {"residual_sum_relu", [] { return ResidualNet(false, true); }, "r", {}},
    {"residual_of_relu_conv", [] { return ResidualNet(true, false); }, "s", {}},
    // The unit applies one activation and adds to accumulators only: an activated convolution
    // result under an activation, and a sum of two pools, read their left operand through an
    // identity convolution of their own.
    {"relu_of_residual_of_relu_conv", [] { return ResidualNet(true, true); }, "r", {}},
    {"sum_of_two_pools", SumOfPoolsNet, "s", {}},
    // The residual merge takes the pooled tensor as both operands: each merged node has a zero
    // bias of its own, so the units compute it.
    {"sum_of_a_pool_with_itself", PoolSelfSumNet, "s", {}},
    {"global_avg_pool", [] { return PoolNet(false); }, "p", {}},
    {"global_avg_pool_batch2", [] { return PoolNet(false, 2); }, "p", {}},
    // Pool then flatten, before a classifier.
    {"global_avg_pool_flat", [] { return PoolNet(true); }, "p", {}},
    // The convolution-layout roads have no matrix product over a pooled plane.
    {"global_avg_pool_classifier",
     PoolClassifierNet,
     "p",
     {{"InterpreterHwBf16", kFlatPoolRead}, {"SimulatorBf16", kFlatPoolRead}}},
    // A regression or binary head: one output column.
    {"linear_one_column",
     [] {
       return LinearNet({1, 33, 300}, 1);
     },
     "y_mm",
     {}},
    {"linear_two_columns",
     [] {
       return LinearNet({1, 33, 300}, 2);
     },
     "y_mm",
     {}},
    {"linear_one_column_rows",
     [] {
       return LinearNet({33, 300}, 1);
     },
     "y_mm",
     {}},
};

std::size_t InputCount(const ir::Module& mod) {
  for (const auto& node : mod.functions.begin()->second.operators) {
    if (const auto* var = node.get<ir::Var>())
      return static_cast<std::size_t>(var->output.shape.size);
  }
  return 0;
}

std::size_t OutputCount(const ir::Module& mod) {
  for (const auto& node : mod.functions.begin()->second.operators) {
    if (const auto* out = node.get<ir::OutputNode>()) {
      return static_cast<std::size_t>(out->outputs.front().shape.size);
    }
  }
  return 0;
}

std::vector<float> RunArtifact(const std::vector<std::uint8_t>& artifact, std::vector<float> input,
                               std::size_t outputs) {
  const std::unique_ptr<execute::Executor> executor =
      execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  std::vector<float> output(outputs);
  execute::IoBuffers io{input.data(), output.data()};
  execute::Execute(executor.get(), "layer", io);
  return output;
}

class Bf16LayerKinds : public ::testing::TestWithParam<LayerCase> {};

TEST_P(Bf16LayerKinds, EachRoadComputesTheLayerOrRefusesItAtCompile) {
  const LayerCase& c = GetParam();
  // The interpreter roads write their Graphviz files into the working directory.
  test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const ir::Module mod = c.build();
  const std::vector<std::uint8_t> reference = compile::Compile(mod, kArch, Config("Interpreter"));
  std::map<std::string, std::vector<std::uint8_t>> artifacts;
  for (const std::string& road : kRoads) {
    const auto refusal = c.refusals.find(road);
    try {
      artifacts[road] = compile::Compile(mod, kArch, Config(road));
      if (refusal != c.refusals.end()) ADD_FAILURE() << road << " compiled it";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      if (refusal == c.refusals.end()) {
        ADD_FAILURE() << road << " refused it: " << what;
        continue;
      }
      EXPECT_NE(what.find(*refusal->second), std::string::npos) << road << ": " << what;
      EXPECT_NE(what.find("'" + c.node + "'"), std::string::npos) << road << ": " << what;
    }
  }
  std::filesystem::current_path(previous);

  const std::size_t outputs = OutputCount(mod);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> input(InputCount(mod));
  for (float& v : input) v = d(rng);
  const std::vector<float> expected = RunArtifact(reference, input, outputs);
  float scale = 0.0f;
  for (const float v : expected) scale = std::max(scale, std::fabs(v));
  ASSERT_GT(scale, 0.0f);
  std::map<std::string, std::vector<float>> results;
  for (const auto& [road, artifact] : artifacts) {
    const std::vector<float> actual = RunArtifact(artifact, input, outputs);
    int far = 0;
    for (std::size_t i = 0; i < outputs; ++i) {
      if (std::fabs(actual[i] - expected[i]) <= c.tolerance * scale) continue;
      if (++far <= 5) {
        ADD_FAILURE() << road << ", output " << i << ": " << actual[i] << ", float32 "
                      << expected[i];
      }
    }
    EXPECT_EQ(far, 0) << road;
    results[road] = actual;
  }
  if (!results.contains("SimulatorBf16") || !results.contains("InterpreterHwBf16")) return;
  const std::vector<float>& simulated = results.at("SimulatorBf16");
  const std::vector<float>& interpreted = results.at("InterpreterHwBf16");
  int mismatches = 0;
  for (std::size_t i = 0; i < outputs; ++i) {
    if (std::memcmp(&simulated[i], &interpreted[i], sizeof(float)) == 0) continue;
    if (++mismatches <= 5) {
      ADD_FAILURE() << "output " << i << ": simulator " << simulated[i] << ", interpreter "
                    << interpreted[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Layers, Bf16LayerKinds, ::testing::ValuesIn(kLayerCases),
                         [](const ::testing::TestParamInfo<LayerCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nyra::bf16_layers
