// A host that serves requests from a thread pool: several threads share one executor, each with
// buffers of its own, and every result equals the one a run alone gives; compiles started from
// several threads all succeed and give the artifact a compile alone gives.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "support/host_cnn.h"
#include "support/host_quantized_net.h"
#include "support/temp_dir.h"

namespace nyra::shared_executor_test {
namespace {

constexpr int kThreads = 4;
constexpr int kRunsPerThread = 12;

const std::string kArch = "arch: AXOM180R0003";
const std::string kTiles = "max_tile_height: 64\nmax_tile_width: 64\n";
const std::string kFast = "scheduler_config:\n  mode: Fast\n";

struct Road {
  const char* name;
  const char* config;  // after the tile sizes
  bool quantized;      // the calibrated module, else the float32 one
};

const Road kRoads[] = {
    {"Interpreter", "target: Interpreter\n", false},
    {"InterpreterHw", "target: InterpreterHw\n", true},
    {"Simulator", "target: Simulator\nscheduler_config:\n  mode: Fast\n", true},
    // The bf16 convolutions keep widened weights and input spreads per calling thread.
    {"InterpreterHwBf16", "target: InterpreterHwBf16\n", false},
    {"SimulatorBf16", "target: SimulatorBf16\nscheduler_config:\n  mode: Fast\n", false},
};

// The float32 module "simcnn" and its calibrated form, made once for the program.
const ir::Module& Module(bool quantized) {
  static const ir::Module floating = test::HostSimCheckCnnModule(true, true);
  static const ir::Module calibrated = test::QuantizeByCalibration(floating, "simcnn");
  return quantized ? calibrated : floating;
}

// Compiles in a folder of its own: the interpreter road writes its Graphviz files into the
// working directory.
std::vector<std::uint8_t> CompileIn(const test::TempDir& dir, const ir::Module& mod,
                                    const std::string& config) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::vector<std::uint8_t> artifact = compile::Compile(mod, kArch, kTiles + config);
  std::filesystem::current_path(previous);
  return artifact;
}

// The output of one run on the inputs of `seed`, with the executor's own buffer layout.
std::vector<float> RunOnce(const execute::Executor& executor, unsigned seed) {
  const execute::FunctionBuffers layout = executor.Buffers("simcnn");
  std::vector<float> input = test::UniformSamples(layout.inputs.at(0).bytes / sizeof(float), seed);
  std::vector<float> output(layout.outputs.at(0).bytes / sizeof(float), -7.0f);
  execute::IoBuffers io{input.data(), output.data()};
  executor.Run("simcnn", io);
  return output;
}

class SharedExecutor : public testing::TestWithParam<Road> {};

TEST_P(SharedExecutor, EveryThreadGetsTheResultOfARunAlone) {
  const Road& road = GetParam();
  test::TempDir dir;
  const auto executor = execute::CreateExecutor(CompileIn(dir, Module(road.quantized), road.config),
                                                execute::DeviceRunTarget::NONE);
  // Each thread's runs have seeds of their own, so a result that another run's buffers
  // reached differs from the serial one.
  std::vector<std::vector<float>> serial;
  for (int i = 0; i < kThreads * kRunsPerThread; ++i) {
    serial.push_back(RunOnce(*executor, 500 + static_cast<unsigned>(i)));
  }
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::exception_ptr> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int r = 0; r < kRunsPerThread; ++r) {
          const int i = r * kThreads + t;
          if (RunOnce(*executor, 500 + static_cast<unsigned>(i)) != serial[i]) ++wrong[t];
        }
      } catch (...) {
        failures[t] = std::current_exception();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    if (failures[t]) std::rethrow_exception(failures[t]);
    EXPECT_EQ(wrong[t], 0) << "thread " << t << " of " << kRunsPerThread << " runs";
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, SharedExecutor, testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

// Simulator compiles of two modules, three of each, from four threads at once.
TEST(ConcurrentCompiles, AllSucceedWithTheArtifactOfACompileAlone) {
  test::TempDir dir;
  const ir::Module second =
      test::QuantizeByCalibration(test::HostSimCheckCnnModule(false, false), "simcnn");
  const std::string config = "target: Simulator\n" + kFast;
  const std::vector<std::uint8_t> alone[] = {CompileIn(dir, Module(true), config),
                                             CompileIn(dir, second, config)};
  constexpr int kCompiles = 6;
  std::vector<std::vector<std::uint8_t>> artifacts(kCompiles);
  std::vector<std::string> failures(kCompiles);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = t; c < kCompiles; c += kThreads) {
        try {
          artifacts[c] =
              compile::Compile(c % 2 == 0 ? Module(true) : second, kArch, kTiles + config);
        } catch (const std::exception& error) {
          failures[c] = error.what();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int c = 0; c < kCompiles; ++c) {
    EXPECT_EQ(failures[c], "") << "compile " << c;
    EXPECT_TRUE(artifacts[c] == alone[c % 2]) << "compile " << c;
  }
}

}  // namespace
}  // namespace nyra::shared_executor_test
