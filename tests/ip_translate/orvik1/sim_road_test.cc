// The first-generation Simulator road end to end: a calibrated int8 CNN (without a depthwise
// layer, which the chip lacks) compiled for AXOM180R0002 runs through CreateExecutor on the
// plug-in's simulator and must give, bit for bit, what the InterpreterHw artifact of the same
// module and architecture gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "artifact/artifact.h"
#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_quantized_net.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

const std::string kArch = "arch: AXOM180R0002";
const std::string kName = "simcnn";
constexpr std::size_t kInputCount = 3 * 16 * 16;
constexpr std::size_t kOutputCount = 8 * 16 * 16;

std::string Config(const std::string& target) {
  return "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + target +
         "\nscheduler_config:\n  mode: Fast\n";
}

// The two artifacts of one variant of the network and their executors.
struct Road {
  std::vector<std::uint8_t> simulator_artifact;
  std::unique_ptr<execute::Executor> simulator, interpreter;
};

// Built once per variant (concatenation or sum of the two branches): the calibration is the
// slow step.
const Road& RoadOf(bool concat) {
  static std::map<bool, Road> roads;
  auto found = roads.find(concat);
  if (found != roads.end()) return found->second;
  // The interpreter road writes its Graphviz files into the working directory.
  const test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const ir::Module mod = test::QuantizeByCalibration(
      test::HostSimCheckCnnModule(/*depthwise=*/false, concat), kName, /*samples=*/2);
  Road road;
  road.simulator_artifact = compile::Compile(mod, kArch, Config("Simulator"));
  road.simulator = execute::CreateExecutor(road.simulator_artifact, execute::DeviceRunTarget::NONE);
  road.interpreter = execute::CreateExecutor(compile::Compile(mod, kArch, Config("InterpreterHw")),
                                             execute::DeviceRunTarget::NONE);
  std::filesystem::current_path(previous);
  return roads.emplace(concat, std::move(road)).first->second;
}

// Runs the network on the seeded input and returns its output.
std::vector<float> RunOn(const execute::Executor& executor, unsigned seed,
                         execute::ExecutorMetrics* metrics = nullptr) {
  std::vector<float> input = test::UniformSamples(kInputCount, seed);
  std::vector<float> output(kOutputCount, 0.0f);
  execute::IoBuffers io{input.data(), output.data()};
  const execute::ExecutorMetrics m = execute::Execute(&executor, kName, io);
  if (metrics != nullptr) *metrics = m;
  return output;
}

class Orvik1SimRoad : public ::testing::TestWithParam<bool> {};

TEST_P(Orvik1SimRoad, OutputsEqualTheInterpreterBitForBit) {
  const Road& road = RoadOf(GetParam());
  ASSERT_EQ(compile::ReadArtifactTarget(road.simulator_artifact),
            compile::ExecutionTarget::Simulator);
  for (unsigned seed : {11u, 12u, 13u}) {
    execute::ExecutorMetrics metrics;
    const std::vector<float> sim = RunOn(*road.simulator, seed, &metrics);
    const std::vector<float> ref = RunOn(*road.interpreter, seed);
    std::size_t differing = 0, first = 0;
    for (std::size_t e = 0; e < kOutputCount; ++e) {
      if (std::memcmp(&sim[e], &ref[e], sizeof(float)) == 0) continue;
      if (differing++ == 0) first = e;
    }
    EXPECT_EQ(differing, 0u) << "seed " << seed << ": first at element " << first << " simulator "
                             << sim[first] << " interpreter " << ref[first];
    // The outputs are not trivially equal: they vary over the elements.
    std::size_t distinct = 0;
    for (std::size_t e = 1; e < kOutputCount; ++e) distinct += ref[e] != ref[0];
    EXPECT_GT(distinct, kOutputCount / 2) << "seed " << seed;
    EXPECT_GT(std::stoull(metrics.values.at("total_sim_cycles")), 0u) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Orvik1SimRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Concat" : "Sum";
                         });

}  // namespace
}  // namespace nyra
