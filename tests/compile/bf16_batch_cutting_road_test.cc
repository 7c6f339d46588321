// Batch cutting on the bf16 road: a network whose cut hands a tensor from one subgraph to
// another, compiled for SimulatorBf16 with the batch cut into chunks, against the chip-exact
// bf16 interpreter bit for bit over the whole batch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_cnn.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

using test::HostTensor;
using test::SeededValues;

constexpr std::int32_t kInputChannels = 256;
constexpr std::int32_t kConvChannels = 15;
constexpr std::int32_t kSide = 3;

// What the concatenation joins after the convolution of the input.
enum class Second {
  kTheConvolutionAgain,  // the convolution listed twice
  kTheInput,             // the network input itself
};

// x (batch x 256 x 3 x 3) -> conv = ReLU(conv 3x3 pad 1 + bias) (15 channels); out = the
// concatenation of conv and `second` along the channels. The cut keeps the concatenation in
// a subgraph of its own, which reads the convolution from the one before.
ir::Module ConcatOfConvNet(std::int32_t batch, Second second) {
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
  const ir::Tensor other = second == Second::kTheInput ? x : relu;
  const ir::Tensor out =
      HostTensor("out", {batch, kConvChannels + other.shape.shape[1], kSide, kSide});
  g.operators.emplace_back(ir::Concatenate{{relu, other}, 1, out});
  g.operators.emplace_back(ir::OutputNode{{out}});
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

// The output of `artifact` on `input`, run in a scratch working directory (the interpreter
// road writes its Graphviz files there).
std::vector<float> RunOn(const std::vector<std::uint8_t>& artifact, std::vector<float> input,
                         std::size_t output_size) {
  const test::TempDir dir;
  struct Cd {
    std::filesystem::path previous = std::filesystem::current_path();
    explicit Cd(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~Cd() { std::filesystem::current_path(previous); }
  } cd(dir.path());
  std::vector<float> out(output_size, NAN);
  execute::IoBuffers io{input.data(), out.data()};
  const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  execute::Execute(executor.get(), "net", io);
  return out;
}

struct Case {
  const char* name;
  Second second;
  std::int32_t batch;
  std::int32_t factor;
};

class Bf16BatchCutting : public ::testing::TestWithParam<Case> {};

TEST_P(Bf16BatchCutting, EveryChunkMatchesTheInterpreter) {
  const Case& c = GetParam();
  const ir::Module net = ConcatOfConvNet(c.batch, c.second);
  const ir::Graph& g = net.functions.at("net");
  const std::size_t input_size =
      static_cast<std::size_t>(g.operators.front().get<ir::Var>()->output.shape.size);
  const std::size_t output_size =
      static_cast<std::size_t>(g.operators.back().get<ir::OutputNode>()->outputs.at(0).shape.size);
  const std::vector<float> input = SeededValues(input_size, 4242);
  const std::vector<float> want =
      RunOn(compile::Compile(net, "arch: AXOM180R0003", Config("InterpreterHwBf16", c.factor)),
            input, output_size);
  const std::vector<float> got =
      RunOn(compile::Compile(net, "arch: AXOM180R0003", Config("SimulatorBf16", c.factor)), input,
            output_size);
  ASSERT_EQ(got.size(), want.size());
  std::size_t differ = 0;
  std::size_t first = got.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(float)) == 0) continue;
    ++differ;
    if (first == got.size()) first = i;
  }
  EXPECT_EQ(differ, 0U) << "first at " << first << ": " << got[first] << " against " << want[first];
}

INSTANTIATE_TEST_SUITE_P(
    Networks, Bf16BatchCutting,
    ::testing::Values(Case{"ConvTwiceBatch3Cut3", Second::kTheConvolutionAgain, 3, 3},
                      Case{"ConvTwiceBatch2Cut2", Second::kTheConvolutionAgain, 2, 2},
                      Case{"ConvTwiceBatch4Cut2", Second::kTheConvolutionAgain, 4, 2},
                      Case{"ConvTwiceBatch3Uncut", Second::kTheConvolutionAgain, 3, 1},
                      Case{"ConvAndInputBatch3Cut3", Second::kTheInput, 3, 3},
                      Case{"ConvAndInputBatch2Cut2", Second::kTheInput, 2, 2}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra
