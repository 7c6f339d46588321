// The bf16 simulated road against the bf16 interpreter: a small float32 CNN compiled for
// SimulatorBf16 on the second-generation preset and run on the second-generation plug-in's
// simulator gives, bit for bit, what its InterpreterHwBf16 artifact gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "nv_compile.h"
#include "nv_execute.h"
#include "support/host_cnn.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

const std::string kArch = "arch: AXOM180R0003";

std::string Config(const std::string& target) {
  return "max_tile_height: 64\nmax_tile_width: 64\ncompiler_workers: 1\ntarget: " + target +
         "\nscheduler_config:\n  mode: Fast\n";
}

// 16 x 16 x 16 input: conv 3x3 + bias + ReLU, a residual block (conv + bias, add, ReLU), 2x2
// max pooling, conv + bias + ReLU at half size, nearest upsampling and a 1x1 conv + bias.
ir::Module SmallBf16Cnn() {
  test::HostFloatNet net(9);
  const ir::Tensor x = net.Input("x", {1, 16, 16, 16});
  const ir::Tensor r1 = net.Conv("r1", x, 32, 3, true);
  const ir::Tensor r2 = net.Relu("r2", net.Add("res", net.Conv("c2", r1, 32, 3, false), r1));
  const ir::Tensor r3 = net.Conv("r3", net.MaxPool("pool", r2), 32, 3, true);
  return net.Module("small", {net.Conv("y", net.Upsample("up", r3), 16, 1, false)});
}

std::vector<float> RunArtifact(const std::vector<std::uint8_t>& artifact, std::vector<float> input,
                               std::size_t outputs) {
  const std::unique_ptr<execute::Executor> executor =
      execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  std::vector<float> output(outputs);
  execute::IoBuffers io{input.data(), output.data()};
  execute::Execute(executor.get(), "small", io);
  return output;
}

std::vector<std::uint32_t> Bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
  return bits;
}

TEST(SimulatorBf16Road, MatchesInterpreterHwBf16BitForBit) {
  // The interpreter road writes its Graphviz files into the working directory.
  test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const ir::Module mod = SmallBf16Cnn();
  const std::vector<std::uint8_t> simulated = compile::Compile(mod, kArch, Config("SimulatorBf16"));
  const std::vector<std::uint8_t> interpreted =
      compile::Compile(mod, kArch, Config("InterpreterHwBf16"));
  std::filesystem::current_path(previous);
  ASSERT_EQ(simulated.at(0), 2);
  ASSERT_EQ(interpreted.at(0), 7);

  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> input(16 * 16 * 16);
  for (float& v : input) v = d(rng);
  const std::size_t outputs = 16 * 16 * 16;
  const std::vector<float> expected = RunArtifact(interpreted, input, outputs);
  const std::vector<float> actual = RunArtifact(simulated, input, outputs);
  // Not a vanished result: most outputs are away from zero.
  int nonzero = 0;
  for (float v : expected) nonzero += v != 0.0f ? 1 : 0;
  EXPECT_GT(nonzero, static_cast<int>(outputs / 2));
  const std::vector<std::uint32_t> a = Bits(actual);
  const std::vector<std::uint32_t> e = Bits(expected);
  int mismatches = 0;
  for (std::size_t i = 0; i < outputs; ++i) {
    if (a[i] == e[i]) continue;
    if (++mismatches <= 5) {
      ADD_FAILURE() << "output " << i << ": simulator " << actual[i] << ", interpreter "
                    << expected[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace nyra
