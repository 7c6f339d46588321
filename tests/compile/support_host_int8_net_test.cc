// The host int8 network builder: its networks go through the interpreter road and the compile
// road, and their activations keep a useful spread of levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "support/host_int8_net.h"

namespace {

const std::string kArch = "arch: AXOM180R0001";
// 64 x 64 tiles over the preset's 512-entry accumulator banks need the accumulator cut into
// sub-tiles: the cutter sizes regions by tile height and width alone, so with whole
// accumulator tiles the deeper stages' regions would find no tile within the bank.
const std::string kTiles =
    "max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
    "max_acc_tile_height: 16\nmax_acc_tile_width: 32\n";

struct NetCase {
  std::string name;
  nyra::ir::Module module;
  std::string function;
  std::string output;
};

std::vector<NetCase> Nets() {
  return {{"SmallCnn", nyra::test::HostInt8SmallCnn(), "smallcnn", "y"},
          {"ResNet18", nyra::test::HostInt8ResNet18(64, 64), "resnet18", "s4b2"}};
}

std::int64_t Elements(const nyra::ir::Module& mod, const std::string& id) {
  for (const auto& node : mod.functions.begin()->second.operators) {
    if (const auto* out = node.get<nyra::ir::OutputNode>()) {
      for (const auto& t : out->outputs) {
        if (t.id == id) return t.shape.size;
      }
    }
  }
  return -1;
}

class HostInt8NetTest : public ::testing::TestWithParam<int> {};

TEST_P(HostInt8NetTest, RunsOnTheInterpreterWithSpreadOutputs) {
  const NetCase net = Nets().at(static_cast<std::size_t>(GetParam()));
  const auto& graph = net.module.functions.at(net.function);
  ASSERT_EQ(graph.quantization_params.count("x"), 1u);
  ASSERT_EQ(graph.quantization_params.count(net.output), 1u);
  const nyra::ir::QuantizationParameter q = graph.quantization_params.at(net.output).front();

  const std::vector<std::uint8_t> artifact =
      nyra::compile::Compile(net.module, kArch, kTiles + "target: InterpreterHw");
  const auto executor =
      nyra::execute::CreateExecutor(artifact, nyra::execute::DeviceRunTarget::NONE);
  std::int64_t inputs = 1;
  for (const auto& node : graph.operators) {
    if (const auto* var = node.get<nyra::ir::Var>()) inputs = var->output.shape.size;
  }
  // Real-valued input over the whole uint8 range of "x".
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-2.5f, 2.5f);
  std::vector<float> input(static_cast<std::size_t>(inputs));
  for (float& v : input) v = d(rng);
  const std::int64_t count = Elements(net.module, net.output);
  ASSERT_GT(count, 0);
  std::vector<float> output(static_cast<std::size_t>(count));
  nyra::execute::IoBuffers io{input.data(), output.data()};
  nyra::execute::Execute(executor.get(), net.function, io);

  // Back to levels: neither mostly one level (vanished) nor mostly at the range's ends.
  std::vector<int> levels;
  for (float v : output) {
    levels.push_back(static_cast<int>(std::lround(v / q.scale)) + q.zero_point);
  }
  const auto at = [&](int level) {
    return static_cast<double>(std::count(levels.begin(), levels.end(), level)) /
           static_cast<double>(levels.size());
  };
  std::vector<int> sorted = levels;
  std::sort(sorted.begin(), sorted.end());
  const auto distinct = std::unique(sorted.begin(), sorted.end()) - sorted.begin();
  EXPECT_GT(distinct, 20) << net.name;
  EXPECT_LT(at(0) + at(255), 0.6) << net.name;
  EXPECT_LT(at(255), 0.02) << net.name;
}

TEST_P(HostInt8NetTest, CompilesToLowForTheEmptyTarget) {
  const NetCase net = Nets().at(static_cast<std::size_t>(GetParam()));
  const auto low = nyra::compile::CompileToLow(
      net.module, kArch, kTiles + "target: Empty\nscheduler_config:\n  mode: Fast\n");
  ASSERT_EQ(low.size(), 1u);
  const nyra::compile::FuncLow& f = low.at(net.function);
  EXPECT_FALSE(f.params.empty());
  ASSERT_FALSE(f.subfunctions.empty());
  for (const auto& sub : f.subfunctions) EXPECT_FALSE(sub.program.empty());
}

INSTANTIATE_TEST_SUITE_P(Nets, HostInt8NetTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return Nets().at(static_cast<std::size_t>(info.param)).name;
                         });

}  // namespace
