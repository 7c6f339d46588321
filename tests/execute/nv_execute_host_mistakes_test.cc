// A host's common mistakes with an executor's buffers, function names and artifact bytes, on
// every road: each runs in a process of its own, so that a crash is a failed case, and must give
// a standard exception naming the function and leave the host's buffers as they were, and the
// executor as it was: the next run gives the output of a fresh executor's run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "support/host_quantized_net.h"
#include "support/temp_dir.h"

namespace nyra::host_mistakes_test {
namespace {

const std::string kArch = "arch: AXOM180R0003";
const std::string kTiles = "max_tile_height: 64\nmax_tile_width: 64\n";
constexpr char kArtifactDir[] = "NYRA_HOST_MISTAKES_ARTIFACTS";

struct Road {
  const char* name;
  const char* config;
  bool quantized;
};

const Road kRoads[] = {
    {"Interpreter", "target: Interpreter\n", false},
    {"InterpreterHw", "target: InterpreterHw\n", true},
    {"Simulator", "target: Simulator\nscheduler_config:\n  mode: Fast\n", true},
    {"InterpreterBf16", "target: InterpreterBf16\n", false},
    {"InterpreterHwBf16", "target: InterpreterHwBf16\n", false},
    {"SimulatorBf16", "target: SimulatorBf16\nscheduler_config:\n  mode: Fast\n", false},
};

// The road's artifact of "simcnn". Each case's process reads what the first process compiled
// from the folder the environment names.
std::vector<std::uint8_t> Artifact(const Road& road) {
  const std::filesystem::path file =
      std::filesystem::path(std::getenv(kArtifactDir)) / (std::string(road.name) + ".bin");
  if (std::ifstream in{file, std::ios::binary}) {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  const ir::Module floating = test::HostSimCheckCnnModule(true, true);
  const ir::Module mod =
      road.quantized ? test::QuantizeByCalibration(floating, "simcnn") : floating;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(file.parent_path());
  const std::vector<std::uint8_t> artifact = compile::Compile(mod, kArch, kTiles + road.config);
  std::filesystem::current_path(previous);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(artifact.data()),
             static_cast<std::streamsize>(artifact.size()));
  return artifact;
}

class HostMistakes : public testing::TestWithParam<Road> {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::getenv(kArtifactDir) == nullptr) {
      dir_ = new test::TempDir;
      setenv(kArtifactDir, dir_->path().c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    if (dir_ == nullptr) return;
    unsetenv(kArtifactDir);
    delete dir_;
    dir_ = nullptr;
  }

  static inline test::TempDir* dir_ = nullptr;
};

// The caller's buffers as the host sized them: 1x16x16x3 in, 1x16x16x8 out.
struct HostBuffers {
  std::vector<float> input = test::UniformSamples(16 * 16 * 3, 5);
  std::vector<float> output = std::vector<float>(16 * 16 * 8, -3.0f);
  std::vector<float> extra = std::vector<float>(16, 0.0f);
};

enum class Kind { kInvalidArgument, kOutOfRange };

struct Mistake {
  const char* name;
  std::string function;
  std::vector<int> io;    // 0 input, 1 output, 2 extra, -1 null
  bool through_artifact;  // Execute(artifact, ...) instead of the executor's Run
  Kind kind;
  std::string message;
};

const Mistake kMistakes[] = {
    {"NullInput",
     "simcnn",
     {-1, 1},
     false,
     Kind::kInvalidArgument,
     "Buffer 0 of function 'simcnn' (input 0) is null"},
    {"NullOutput",
     "simcnn",
     {0, -1},
     false,
     Kind::kInvalidArgument,
     "Buffer 1 of function 'simcnn' (output 0) is null"},
    {"NoOutput",
     "simcnn",
     {0},
     false,
     Kind::kInvalidArgument,
     "Function 'simcnn' takes 1 input and 1 output buffers, 1 were given"},
    {"OneBufferTooMany",
     "simcnn",
     {0, 1, 2},
     false,
     Kind::kInvalidArgument,
     "Function 'simcnn' takes 1 input and 1 output buffers, 3 were given"},
    {"UnknownFunction",
     "simcnn_typo",
     {0, 1},
     false,
     Kind::kOutOfRange,
     "Unknown function 'simcnn_typo'; the artifact holds 'simcnn'"},
    {"UnknownFunctionThroughExecute",
     "simcnn_typo",
     {0, 1},
     true,
     Kind::kOutOfRange,
     "Unknown function 'simcnn_typo'; the artifact holds 'simcnn'"},
    {"NoBuffers",
     "simcnn",
     {},
     false,
     Kind::kInvalidArgument,
     "Function 'simcnn' takes 1 input and 1 output buffers, 0 were given"},
    {"BothNull",
     "simcnn",
     {-1, -1},
     false,
     Kind::kInvalidArgument,
     "Buffer 0 of function 'simcnn' (input 0) is null"},
    {"OutputsInTheInputsPlace",
     "simcnn",
     {1},
     false,
     Kind::kInvalidArgument,
     "Function 'simcnn' takes 1 input and 1 output buffers, 1 were given"},
    {"EmptyFunctionName",
     "",
     {0, 1},
     false,
     Kind::kOutOfRange,
     "Unknown function ''; the artifact holds 'simcnn'"},
    {"NullBufferThroughExecute",
     "simcnn",
     {0, -1},
     true,
     Kind::kInvalidArgument,
     "Buffer 1 of function 'simcnn' (output 0) is null"},
};

// The output of a run of `executor` on the host's buffers.
std::vector<float> GoodRun(const execute::Executor& executor) {
  HostBuffers buffers;
  execute::IoBuffers io{buffers.input.data(), buffers.output.data()};
  executor.Run("simcnn", io);
  return buffers.output;
}

// Runs the mistake and ends the process: 0 when it was refused as expected and the buffers
// are untouched, else 1 with the reason on standard error.
[[noreturn]] void RunMistake(const Road& road, const Mistake& mistake) {
  const std::vector<std::uint8_t> artifact = Artifact(road);
  const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  HostBuffers buffers;
  const HostBuffers before = buffers;
  execute::IoBuffers io;
  for (const int b : mistake.io) {
    io.push_back(b == 0   ? buffers.input.data()
                 : b == 1 ? buffers.output.data()
                 : b == 2 ? buffers.extra.data()
                          : nullptr);
  }
  std::string problem;
  try {
    if (mistake.through_artifact) {
      execute::Execute(artifact, mistake.function, io, execute::DeviceRunTarget::NONE);
    } else {
      executor->Run(mistake.function, io);
    }
    problem = "the run went through";
  } catch (const std::invalid_argument& error) {
    if (mistake.kind != Kind::kInvalidArgument) problem = "std::invalid_argument";
    if (error.what() != mistake.message) problem += std::string(" message: ") + error.what();
  } catch (const std::out_of_range& error) {
    if (mistake.kind != Kind::kOutOfRange) problem = "std::out_of_range";
    if (error.what() != mistake.message) problem += std::string(" message: ") + error.what();
  } catch (const std::exception& error) {
    problem = std::string("another exception: ") + error.what();
  }
  if (buffers.input != before.input) problem += " input changed";
  if (buffers.output != before.output) problem += " output changed";
  if (buffers.extra != before.extra) problem += " extra buffer changed";
  try {
    const auto fresh = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
    if (GoodRun(*executor) != GoodRun(*fresh)) problem += " the next run differs from a fresh one";
  } catch (const std::exception& error) {
    problem += std::string(" the next run threw: ") + error.what();
  }
  if (problem.empty()) std::_Exit(0);
  std::cerr << "PROBLEM: " << problem << std::endl;
  std::_Exit(1);
}

TEST_P(HostMistakes, EachIsRefusedCleanlyInItsOwnProcess) {
  const Road& road = GetParam();
  // The artifact is compiled once here; every case's process reads it.
  static_cast<void>(Artifact(road));
  for (const Mistake& mistake : kMistakes) {
    SCOPED_TRACE(mistake.name);
    EXPECT_EXIT(RunMistake(road, mistake), testing::ExitedWithCode(0), "");
  }
}

// What a host sizes its buffers by: NHWC extents, float32 also at the quantised ends.
TEST_P(HostMistakes, BuffersDescribeTheCallersLayout) {
  const auto executor =
      execute::CreateExecutor(Artifact(GetParam()), execute::DeviceRunTarget::NONE);
  const execute::FunctionBuffers buffers = executor->Buffers("simcnn");
  ASSERT_EQ(buffers.inputs.size(), 1u);
  ASSERT_EQ(buffers.outputs.size(), 1u);
  EXPECT_EQ(buffers.inputs[0].extents, (std::vector<std::int32_t>{1, 16, 16, 3}));
  EXPECT_EQ(buffers.inputs[0].type, ir::DataType::Float32);
  EXPECT_EQ(buffers.inputs[0].bytes, 16u * 16 * 3 * 4);
  EXPECT_EQ(buffers.outputs[0].extents, (std::vector<std::int32_t>{1, 16, 16, 8}));
  EXPECT_EQ(buffers.outputs[0].type, ir::DataType::Float32);
  EXPECT_EQ(buffers.outputs[0].bytes, 16u * 16 * 8 * 4);
  EXPECT_THROW(executor->Buffers("simcnn_typo"), std::out_of_range);
}

// The host hands its buffers in as untyped pointers: at addresses that are no multiple of a
// float's size they give the output of aligned ones. The quantising movers read and wrote them
// through float pointers, which the undefined-behaviour sanitizer stops at.
TEST_P(HostMistakes, BuffersAtOddAddressesGiveTheOutputOfAlignedOnes) {
  const auto executor =
      execute::CreateExecutor(Artifact(GetParam()), execute::DeviceRunTarget::NONE);
  HostBuffers aligned;
  execute::IoBuffers io{aligned.input.data(), aligned.output.data()};
  executor->Run("simcnn", io);
  const std::size_t in_bytes = aligned.input.size() * sizeof(float);
  const std::size_t out_bytes = aligned.output.size() * sizeof(float);
  for (const std::size_t shift : {1u, 2u, 3u}) {
    std::vector<std::uint8_t> in(in_bytes + shift), out(out_bytes + shift);
    std::memcpy(in.data() + shift, HostBuffers().input.data(), in_bytes);
    execute::IoBuffers odd{in.data() + shift, out.data() + shift};
    executor->Run("simcnn", odd);
    std::vector<float> got(aligned.output.size());
    std::memcpy(got.data(), out.data() + shift, out_bytes);
    EXPECT_EQ(got, aligned.output) << "buffers " << shift << " bytes past an aligned address";
  }
}

// The executor keeps what it runs: the artifact's bytes may go once it is made.
TEST_P(HostMistakes, ExecutorOutlivesItsArtifact) {
  auto artifact = std::make_unique<std::vector<std::uint8_t>>(Artifact(GetParam()));
  const auto executor = execute::CreateExecutor(*artifact, execute::DeviceRunTarget::NONE);
  const std::vector<float> expected = GoodRun(*executor);
  std::fill(artifact->begin(), artifact->end(), std::uint8_t{0xA5});
  artifact.reset();
  EXPECT_EQ(GoodRun(*executor), expected);
}

// An artifact cut short anywhere is refused with a standard exception, by CreateExecutor or at
// the latest by the first run, never by ending the process.
[[noreturn]] void RunTruncated(const Road& road, std::size_t kept) {
  std::vector<std::uint8_t> artifact = Artifact(road);
  artifact.resize(kept);
  std::string problem = "it was accepted";
  try {
    const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
    static_cast<void>(GoodRun(*executor));
  } catch (const std::exception& error) {
    problem = std::string(error.what()).empty() ? "an empty message" : "";
  }
  if (problem.empty()) std::_Exit(0);
  std::cerr << "PROBLEM: " << problem << std::endl;
  std::_Exit(1);
}

TEST_P(HostMistakes, TruncatedArtifactsAreRefused) {
  const std::size_t size = Artifact(GetParam()).size();
  for (const std::size_t kept :
       {std::size_t{0}, std::size_t{1}, std::size_t{5}, size / 4, size / 2, size - 64, size - 1}) {
    SCOPED_TRACE(std::to_string(kept) + " of " + std::to_string(size) + " bytes");
    EXPECT_EXIT(RunTruncated(GetParam(), kept), testing::ExitedWithCode(0), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, HostMistakes, testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::host_mistakes_test
