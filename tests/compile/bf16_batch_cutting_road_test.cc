// Batch cutting on the bf16 road: networks whose cut hands a tensor from one subgraph to
// another, and a matrix network of two products of one input, compiled for SimulatorBf16 with
// the batch cut into chunks, against the chip-exact bf16 interpreter bit for bit over the
// whole batch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_cnn.h"
#include "support/host_transformer.h"
#include "support/road_outputs.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

using test::HostTensor;
using test::SeededValues;

constexpr std::int32_t kInputChannels = 256;
constexpr std::int32_t kConvChannels = 15;
constexpr std::int32_t kSide = 3;

enum class Net {
  kConcatOfTheConvolutionTwice,     // the concatenation lists the convolution twice
  kConcatOfTheConvolutionAndInput,  // the concatenation joins the network input to it
  kTwoProductsOfOneInput,           // a matrix network: two linear layers of one input
};

// x (batch x 256 x 3 x 3) -> conv = ReLU(conv 3x3 pad 1 + bias) (15 channels); out = the
// concatenation of conv and conv again or x along the channels. The cut keeps the
// concatenation in a subgraph of its own, which reads the convolution from the one before.
ir::Module ConcatOfConvNet(std::int32_t batch, Net net) {
  ir::Graph g;
  const ir::Tensor x = HostTensor("x", {batch, kInputChannels, kSide, kSide});
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor w = HostTensor("w", {kConvChannels, kInputChannels, 3, 3}, ir::layout::OIHW);
  std::vector<float> weights = SeededValues(std::size_t{kConvChannels} * kInputChannels * 3 * 3, 5);
  for (float& v : weights) v /= 48.0F;
  g.operators.emplace_back(ir::FloatVecConstant{weights, w});
  const ir::Tensor conv = HostTensor("conv", {batch, kConvChannels, kSide, kSide});
  g.operators.emplace_back(ir::Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, kConvChannels, x, w, conv});
  const ir::Tensor b = HostTensor("b", {kConvChannels}, ir::layout::C);
  g.operators.emplace_back(ir::FloatVecConstant{SeededValues(kConvChannels, 6), b});
  const ir::Tensor biased = HostTensor("biased", {batch, kConvChannels, kSide, kSide});
  g.operators.emplace_back(ir::BiasAdd{conv, b, biased});
  const ir::Tensor relu = HostTensor("relu", {batch, kConvChannels, kSide, kSide});
  g.operators.emplace_back(ir::ReLU{biased, relu});
  const ir::Tensor other = net == Net::kConcatOfTheConvolutionAndInput ? x : relu;
  const ir::Tensor out =
      HostTensor("out", {batch, kConvChannels + other.shape.shape[1], kSide, kSide});
  g.operators.emplace_back(ir::Concatenate{{relu, other}, 1, out});
  g.operators.emplace_back(ir::OutputNode{{out}});
  ir::Module mod;
  mod.functions["net"] = std::move(g);
  return mod;
}

// x (batch x 2 x 123, rows of features) -> x W1 + b1 (128 features) and x W2 + b2 (2048).
ir::Module TwoProductsNet(std::int32_t batch) {
  ir::Graph g;
  const ir::Tensor x = HostTensor("x", {batch, 2, 123}, ir::layout::NHW);
  g.operators.emplace_back(ir::Var{x});
  std::vector<ir::Tensor> outputs;
  unsigned seed = 7;
  for (const std::int32_t features : {128, 2048}) {
    const std::string id = "linear" + std::to_string(features);
    const ir::Tensor w = HostTensor(id + "_w", {features, 123}, ir::layout::HW);
    std::vector<float> weights = SeededValues(std::size_t{123} * features, seed++);
    for (float& v : weights) v /= 6.0F;
    g.operators.emplace_back(ir::FloatVecConstant{weights, w});
    const ir::Tensor product = HostTensor(id + "_mm", {batch, 2, features}, ir::layout::NHW);
    g.operators.emplace_back(ir::MatMul{x, w, product});
    const ir::Tensor b = HostTensor(id + "_b", {features}, ir::layout::W);
    g.operators.emplace_back(ir::FloatVecConstant{SeededValues(features, seed++), b});
    outputs.push_back(HostTensor(id, {batch, 2, features}, ir::layout::NHW));
    g.operators.emplace_back(ir::BiasAdd{product, b, outputs.back()});
  }
  g.operators.emplace_back(ir::OutputNode{outputs});
  ir::Module mod;
  mod.functions["net"] = std::move(g);
  return mod;
}

std::string Config(const std::string& target, std::int32_t factor) {
  return "max_tile_height: 2147483647\nmax_tile_width: 2147483647\ncutting_type: "
         "Topological\ntarget: " +
         target + "\nbatch_cutting_factor: " + std::to_string(factor) +
         "\nscheduler_config:\n  mode: Fast\n  batch_interleave: 2\n";
}

// The outputs of `artifact` on `input`, one buffer of each size in `sizes`.
std::vector<std::vector<float>> RunOn(const std::vector<std::uint8_t>& artifact,
                                      std::vector<float> input,
                                      const std::vector<std::size_t>& sizes) {
  std::vector<std::vector<float>> outputs;
  execute::IoBuffers io{input.data()};
  for (const std::size_t size : sizes) outputs.emplace_back(size, NAN);
  for (std::vector<float>& out : outputs) io.push_back(out.data());
  const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  execute::Execute(executor.get(), "net", io);
  return outputs;
}

struct Case {
  const char* name;
  Net net;
  std::int32_t batch;
  std::int32_t factor;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs in a fresh working directory: the interpreter road writes its Graphviz files there.
class Bf16BatchCutting : public ::testing::TestWithParam<Case> {
 protected:
  test::InTempDir dir_;
};

TEST_P(Bf16BatchCutting, EveryChunkMatchesTheInterpreter) {
  const Case& c = GetParam();
  const ir::Module net = c.net == Net::kTwoProductsOfOneInput ? TwoProductsNet(c.batch)
                                                              : ConcatOfConvNet(c.batch, c.net);
  const ir::Graph& g = net.functions.at("net");
  const std::vector<float> input = SeededValues(
      static_cast<std::size_t>(g.operators.front().get<ir::Var>()->output.shape.size), 4242);
  std::vector<std::size_t> sizes;
  for (const ir::Tensor& t : g.operators.back().get<ir::OutputNode>()->outputs) {
    sizes.push_back(static_cast<std::size_t>(t.shape.size));
  }
  const auto want =
      RunOn(compile::Compile(net, "arch: AXOM180R0003", Config("InterpreterHwBf16", c.factor)),
            input, sizes);
  const auto got = RunOn(
      compile::Compile(net, "arch: AXOM180R0003", Config("SimulatorBf16", c.factor)), input, sizes);
  for (std::size_t o = 0; o < sizes.size(); ++o) {
    std::size_t differ = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < sizes[o]; ++i) {
      if (std::memcmp(&got[o][i], &want[o][i], sizeof(float)) == 0) continue;
      if (differ++ == 0) first = i;
    }
    EXPECT_EQ(differ, 0U) << "output " << o << ", first at " << first << ": " << got[o][first]
                          << " against " << want[o][first];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Networks, Bf16BatchCutting,
    ::testing::Values(Case{"ConvTwiceBatch3Cut3", Net::kConcatOfTheConvolutionTwice, 3, 3},
                      Case{"ConvTwiceBatch2Cut2", Net::kConcatOfTheConvolutionTwice, 2, 2},
                      Case{"ConvTwiceBatch4Cut2", Net::kConcatOfTheConvolutionTwice, 4, 2},
                      Case{"ConvTwiceBatch3Uncut", Net::kConcatOfTheConvolutionTwice, 3, 1},
                      Case{"ConvAndInputBatch3Cut3", Net::kConcatOfTheConvolutionAndInput, 3, 3},
                      Case{"ConvAndInputBatch2Cut2", Net::kConcatOfTheConvolutionAndInput, 2, 2},
                      Case{"TwoProductsBatch2Cut2", Net::kTwoProductsOfOneInput, 2, 2},
                      Case{"TwoProductsBatch2Uncut", Net::kTwoProductsOfOneInput, 2, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// x (2 x 513 x 96) -> a = an attention of 12 heads of 8 columns; the sum of a and an attention
// of 6 heads of 16 columns over a. At both images at once the allocation of SimulatorBf16 finds
// no place for a buffer (at position 2886); one image at a time it compiles, so the compile
// cuts the batch in two chunks and its outputs match the chip-exact interpreter over the whole
// batch.
TEST(Bf16BatchCuttingFallback, ABatchTheMemoriesRefuseCompilesOneChunkAtATime) {
  test::InTempDir dir;
  test::HostTransformerNet net(17);
  const ir::Tensor x = net.Input("x", {2, 513, 96});
  const ir::Tensor a = net.Attention("a", x, 12, false);
  const ir::Module mod = net.Module("net", {net.Add("sum", net.Attention("b", a, 6, false), a)});
  const std::vector<float> input = SeededValues(std::size_t{2} * 513 * 96, 29);
  std::vector<std::vector<float>> got;
  ASSERT_NO_THROW(got = test::RunEveryOutput(mod, "AXOM180R0003", "SimulatorBf16", "net", input));
  const std::vector<std::vector<float>> want =
      test::RunEveryOutput(mod, "AXOM180R0003", "InterpreterHwBf16", "net", input);
  ASSERT_EQ(got.size(), want.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < want[0].size(); ++i) {
    differ += std::memcmp(&got[0][i], &want[0][i], sizeof(float)) != 0;
  }
  EXPECT_EQ(differ, 0U) << "values where SimulatorBf16 differs from the interpreter";
}

}  // namespace
}  // namespace nyra
