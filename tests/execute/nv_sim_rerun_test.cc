// One Simulator executor run again and again: every run on each IP generation must give the
// outputs and the simulated cycles of a fresh executor's first run on the same inputs, whatever
// ran before it on the executor and on other threads at the same time.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "support/host_quantized_net.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

const std::string kRerunName = "simcnn";
constexpr std::size_t kRerunInputs = 3 * 16 * 16;
constexpr std::size_t kRerunOutputs = 8 * 16 * 16;

struct Generation {
  const char* name;
  const char* arch;
  const char* scheduler;   // extra scheduler_config lines
  bool depthwise = false;  // the CNN with its depthwise layer (not on the first generation)
};

void PrintTo(const Generation& g, std::ostream* os) { *os << g.name; }

// The calibrated CNN with or without its depthwise layer, each built once.
const ir::Module& RerunModule(bool depthwise) {
  const auto build = [](bool with_depthwise) {
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    ir::Module m = test::QuantizeByCalibration(
        test::HostSimCheckCnnModule(with_depthwise, /*concat=*/true), kRerunName,
        /*samples=*/2);
    omp_set_num_threads(threads);
    return m;
  };
  if (depthwise) {
    static const ir::Module with = build(true);
    return with;
  }
  static const ir::Module without = build(false);
  return without;
}

std::vector<std::uint8_t> SimulatorArtifact(const Generation& g) {
  const test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::vector<std::uint8_t> artifact =
      compile::Compile(RerunModule(g.depthwise), g.arch,
                       std::string("max_tile_height: 64\nmax_tile_width: 64\ntarget: Simulator\n"
                                   "scheduler_config:\n  mode: Fast\n") +
                           g.scheduler);
  std::filesystem::current_path(previous);
  return artifact;
}

struct Result {
  std::vector<float> output;
  std::string cycles;
};

Result RunSeed(const execute::Executor& executor, unsigned seed) {
  std::vector<float> input = test::UniformSamples(kRerunInputs, seed);
  Result result{std::vector<float>(kRerunOutputs, 0.0f), ""};
  execute::IoBuffers io{input.data(), result.output.data()};
  result.cycles = execute::Execute(&executor, kRerunName, io).values.at("total_sim_cycles");
  return result;
}

bool SameBytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class SimRerun : public testing::TestWithParam<Generation> {
 protected:
  void SetUp() override {
    threads_ = omp_get_max_threads();
    omp_set_num_threads(1);
    artifact_ = SimulatorArtifact(GetParam());
  }
  void TearDown() override { omp_set_num_threads(threads_); }

  // A fresh executor's first run on the seed's inputs.
  Result Fresh(unsigned seed) const {
    const auto executor = execute::CreateExecutor(artifact_, execute::DeviceRunTarget::NONE);
    return RunSeed(*executor, seed);
  }

  std::vector<std::uint8_t> artifact_;
  int threads_ = 1;
};

TEST_P(SimRerun, EveryRunEqualsAFreshExecutorsFirstRun) {
  const std::map<unsigned, Result> fresh = {{1, Fresh(1)}, {2, Fresh(2)}};
  ASSERT_FALSE(SameBytes(fresh.at(1).output, fresh.at(2).output));
  const auto executor = execute::CreateExecutor(artifact_, execute::DeviceRunTarget::NONE);
  for (unsigned seed : {1u, 2u, 1u, 2u}) {
    const Result run = RunSeed(*executor, seed);
    EXPECT_TRUE(SameBytes(run.output, fresh.at(seed).output)) << "seed " << seed;
    EXPECT_EQ(run.cycles, fresh.at(seed).cycles) << "seed " << seed;
  }
}

TEST_P(SimRerun, ConcurrentRunsEqualFreshRuns) {
  const std::map<unsigned, Result> fresh = {{1, Fresh(1)}, {2, Fresh(2)}, {3, Fresh(3)}};
  const auto executor = execute::CreateExecutor(artifact_, execute::DeviceRunTarget::NONE);
  constexpr int kThreads = 3;
  std::vector<std::vector<Result>> runs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 3; ++r) {
        runs[t].push_back(RunSeed(*executor, static_cast<unsigned>(1 + (t + r) % 3)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < 3; ++r) {
      const Result& expected = fresh.at(static_cast<unsigned>(1 + (t + r) % 3));
      EXPECT_TRUE(SameBytes(runs[t][r].output, expected.output)) << t << " " << r;
      EXPECT_EQ(runs[t][r].cycles, expected.cycles) << t << " " << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Generations, SimRerun,
    testing::Values(Generation{"Generic", "arch: AXOK145T0001", ""},
                    // Wide inputs chain the 1x1 convolution into reduction runs.
                    Generation{"GenericReductionRuns", "arch: AXOK185R0003",
                               "  wide_input_mode: true\n"},
                    Generation{"FirstGeneration", "arch: AXOM180R0002", ""},
                    Generation{"SecondGeneration", "arch: AXOM180R0003", ""},
                    // The second generation keeps its runners: a restarted simulator's
                    // depthwise units and activation tables start as built.
                    Generation{"SecondGenerationDepthwise", "arch: AXOM180R0003", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra
