// A host that serves requests from a thread pool: several threads share one executor, each with
// buffers of its own, and every result equals the one a run alone gives, also beside calls the
// executor refuses; executors of one artifact are made, run and destroyed on several threads at
// once; batches of several images give each image the result of its own run; quantizers of one
// artifact calibrate side by side; compiles started from several threads, also of one and the
// same module and beside compiles that are refused, all succeed and give the artifact a compile
// alone gives.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "nyra/interpreter_tensor_access.h"
#include "quantizer/quantizer.h"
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
    {"InterpreterBf16", "target: InterpreterBf16\n", false},
};

// Runs `body(t)` on kThreads threads at once and rethrows the first exception one of them
// threw.
template <typename Body>
void OnEveryThread(const Body& body) {
  std::vector<std::exception_ptr> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        body(t);
      } catch (...) {
        failures[t] = std::current_exception();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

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

// Executors of one artifact made, run and destroyed on every thread at once; then one made on a
// thread, run on a second and destroyed on a third.
TEST_P(SharedExecutor, ExecutorsOfOneArtifactLiveOnAnyThread) {
  const Road& road = GetParam();
  test::TempDir dir;
  const std::vector<std::uint8_t> artifact = CompileIn(dir, Module(road.quantized), road.config);
  constexpr int kExecutorsPerThread = 3;
  std::vector<std::vector<float>> serial;
  {
    const auto alone = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
    for (int i = 0; i < kThreads * kExecutorsPerThread; ++i) {
      serial.push_back(RunOnce(*alone, 700 + static_cast<unsigned>(i)));
    }
  }
  std::vector<int> wrong(kThreads, 0);
  OnEveryThread([&](int t) {
    for (int r = 0; r < kExecutorsPerThread; ++r) {
      const int i = r * kThreads + t;
      const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
      if (RunOnce(*executor, 700 + static_cast<unsigned>(i)) != serial[i]) ++wrong[t];
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;

  std::unique_ptr<execute::Executor> handed =
      std::async(std::launch::async, [&] {
        return execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
      }).get();
  EXPECT_EQ(std::async(std::launch::async, [&] { return RunOnce(*handed, 700); }).get(), serial[0]);
  std::async(std::launch::async, [&] { handed.reset(); }).get();
}

// The host's tensor reads of an interpreter executor beside runs on other threads: each read
// names the tensor's extents, and the node list is the one of an executor alone.
TEST_P(SharedExecutor, TensorReadsBesideRuns) {
  const Road& road = GetParam();
  test::TempDir dir;
  const auto executor = execute::CreateExecutor(CompileIn(dir, Module(road.quantized), road.config),
                                                execute::DeviceRunTarget::NONE);
  const auto* access = dynamic_cast<const interpreter::Interpreter_*>(executor.get());
  if (access == nullptr) GTEST_SKIP() << "no tensor reads on this road";
  const interpreter::InterpreterNodeList nodes = access->GetInterpreterNodeList();
  ASSERT_FALSE(nodes.empty());
  const std::string last = nodes.back().first;
  const std::vector<std::int32_t> dims = access->GetInterpreterBuffer(last).value().dims;
  std::vector<int> wrong(kThreads, 0);
  OnEveryThread([&](int t) {
    for (int r = 0; r < kRunsPerThread / 2; ++r) {
      if (t % 2 == 0) {
        RunOnce(*executor, 900 + static_cast<unsigned>(r * kThreads + t));
        continue;
      }
      const auto read = access->GetInterpreterBuffer(last);
      if (!read || read->dims != dims || read->data == nullptr) ++wrong[t];
      if (access->GetInterpreterNodeList() != nodes) ++wrong[t];
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Refused calls on some threads beside runs on the others: each refusal throws, and every run
// still gives the result of a run alone.
TEST_P(SharedExecutor, RefusedCallsBesideRuns) {
  const Road& road = GetParam();
  test::TempDir dir;
  const auto executor = execute::CreateExecutor(CompileIn(dir, Module(road.quantized), road.config),
                                                execute::DeviceRunTarget::NONE);
  std::vector<std::vector<float>> serial;
  for (int i = 0; i < kRunsPerThread; ++i) {
    serial.push_back(RunOnce(*executor, 1100 + static_cast<unsigned>(i)));
  }
  std::vector<int> wrong(kThreads, 0);
  OnEveryThread([&](int t) {
    std::vector<float> input(16 * 16 * 3, 0.5f), output(16 * 16 * 8, -7.0f);
    for (int r = 0; r < kRunsPerThread; ++r) {
      if (t % 2 == 0) {
        if (RunOnce(*executor, 1100 + static_cast<unsigned>(r)) != serial[r]) ++wrong[t];
        continue;
      }
      const std::string function = r % 3 == 0 ? "simcnn_typo" : "simcnn";
      execute::IoBuffers io = r % 3 == 1   ? execute::IoBuffers{input.data(), nullptr}
                              : r % 3 == 2 ? execute::IoBuffers{input.data()}
                                           : execute::IoBuffers{input.data(), output.data()};
      try {
        executor->Run(function, io);
        ++wrong[t];
      } catch (const std::invalid_argument&) {
      } catch (const std::out_of_range&) {
      }
      if (output != std::vector<float>(output.size(), -7.0f)) ++wrong[t];
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// x: Nx3x8x8, a 3x3 convolution + bias + ReLU to 8 channels, 2x2 max pooling and a 1x1
// convolution + bias to 4 channels.
ir::Module BatchedModule(std::int32_t batch) {
  using test::HostTensor;
  ir::Graph g;
  const auto constant = [&](const std::string& id, std::vector<std::int32_t> extents,
                            const ir::Layout& layout, unsigned seed, float scale) {
    const ir::Tensor t = HostTensor(id, std::move(extents), layout);
    std::vector<float> values = test::SeededValues(static_cast<std::size_t>(t.shape.size), seed);
    for (float& v : values) v *= scale;
    g.operators.emplace_back(ir::FloatVecConstant{values, t});
    return t;
  };
  const ir::Tensor x = HostTensor("x", {batch, 3, 8, 8});
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor w1 = constant("w1", {8, 3, 3, 3}, ir::layout::OIHW, 41, 0.2f);
  const ir::Tensor c1 = HostTensor("c1", {batch, 8, 8, 8});
  g.operators.emplace_back(ir::Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, 8, x, w1, c1});
  const ir::Tensor b1 = constant("b1", {8}, ir::layout::C, 42, 0.1f);
  const ir::Tensor s1 = HostTensor("s1", {batch, 8, 8, 8});
  g.operators.emplace_back(ir::BiasAdd{c1, b1, s1});
  const ir::Tensor r1 = HostTensor("r1", {batch, 8, 8, 8});
  g.operators.emplace_back(ir::ReLU{s1, r1});
  const ir::Tensor pool = HostTensor("pool", {batch, 8, 4, 4});
  g.operators.emplace_back(ir::MaxPool2d{r1, 2, 2, {2, 2}, {0, 0, 0, 0}, pool});
  const ir::Tensor w2 = constant("w2", {4, 8, 1, 1}, ir::layout::OIHW, 43, 0.35f);
  const ir::Tensor c2 = HostTensor("c2", {batch, 4, 4, 4});
  g.operators.emplace_back(ir::Conv2d{{1, 1}, {0, 0, 0, 0}, {1, 1}, 1, 4, pool, w2, c2});
  const ir::Tensor b2 = constant("b2", {4}, ir::layout::C, 44, 0.1f);
  const ir::Tensor y = HostTensor("y", {batch, 4, 4, 4});
  g.operators.emplace_back(ir::BiasAdd{c2, b2, y});
  g.operators.emplace_back(ir::OutputNode{{y}});
  ir::Module mod;
  mod.functions["batched"] = g;
  return mod;
}

struct BatchCase {
  Road road;
  std::int32_t batch;
};

const BatchCase kBatchCases[] = {
    {kRoads[0], 3},
    {kRoads[1], 2},
    {kRoads[1], 3},
    {kRoads[2], 2},
    {kRoads[2], 3},
    {kRoads[3], 3},
    {kRoads[4], 2},
    {kRoads[4], 3},
    {kRoads[5], 3},
    // One program run over the batch in pieces of one image.
    {{"InterpreterHwCutInThree", "target: InterpreterHw\nbatch_cutting_factor: 3\n", true}, 3},
    {{"SimulatorCutInThree",
      "target: Simulator\nbatch_cutting_factor: 3\nscheduler_config:\n  mode: Fast\n", true},
     3},
    {{"SimulatorBf16CutInThree",
      "target: SimulatorBf16\nbatch_cutting_factor: 3\nscheduler_config:\n  mode: Fast\n", false},
     3},
};

class SharedBatchedExecutor : public testing::TestWithParam<BatchCase> {};

// Threads share an executor of a batch of several images. Each run's images are those of its
// seed in turn, so each output image must be the one the same image gives in the other runs,
// wherever in the batch it stands.
TEST_P(SharedBatchedExecutor, EachImageGetsItsOwnResultWhereverItStands) {
  const BatchCase& param = GetParam();
  const ir::Module floating = BatchedModule(param.batch);
  const ir::Module mod =
      param.road.quantized ? test::QuantizeByCalibration(floating, "batched") : floating;
  test::TempDir dir;
  const auto executor = execute::CreateExecutor(CompileIn(dir, mod, param.road.config),
                                                execute::DeviceRunTarget::NONE);
  const execute::FunctionBuffers layout = executor->Buffers("batched");
  ASSERT_EQ(layout.inputs.at(0).extents, (std::vector<std::int32_t>{param.batch, 8, 8, 3}));
  ASSERT_EQ(layout.outputs.at(0).extents, (std::vector<std::int32_t>{param.batch, 4, 4, 4}));
  const std::size_t in_image = 8 * 8 * 3, out_image = 4 * 4 * 4;
  const std::size_t images = static_cast<std::size_t>(param.batch);
  // Run i holds the images i, i + 1, ... (modulo kImages) of a fixed set.
  constexpr int kImages = 5;
  std::vector<std::vector<float>> image;
  for (int k = 0; k < kImages; ++k) image.push_back(test::UniformSamples(in_image, 300 + k));
  const auto run = [&](int i) {
    std::vector<float> input;
    for (std::size_t b = 0; b < images; ++b) {
      const std::vector<float>& one = image[(static_cast<std::size_t>(i) + b) % kImages];
      input.insert(input.end(), one.begin(), one.end());
    }
    std::vector<float> output(images * out_image, -7.0f);
    execute::IoBuffers io{input.data(), output.data()};
    executor->Run("batched", io);
    return output;
  };
  const auto output_of = [&](const std::vector<float>& output, std::size_t b) {
    return std::vector<float>(output.begin() + static_cast<std::ptrdiff_t>(b * out_image),
                              output.begin() + static_cast<std::ptrdiff_t>((b + 1) * out_image));
  };
  std::vector<std::vector<float>> serial;
  for (int i = 0; i < kImages; ++i) serial.push_back(run(i));
  for (int i = 0; i < kImages; ++i) {
    for (std::size_t b = 0; b < images; ++b) {
      EXPECT_EQ(output_of(serial[i], b),
                output_of(serial[(static_cast<std::size_t>(i) + b) % kImages], 0))
          << "image " << (i + b) % kImages << " at place " << b << " of run " << i;
    }
  }
  std::vector<int> wrong(kThreads, 0);
  OnEveryThread([&](int t) {
    for (int r = 0; r < kRunsPerThread / 2; ++r) {
      const int i = (r + t) % kImages;
      if (run(i) != serial[i]) ++wrong[t];
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Roads, SharedBatchedExecutor, testing::ValuesIn(kBatchCases),
                         [](const auto& info) {
                           return std::string(info.param.road.name) + "Batch" +
                                  std::to_string(info.param.batch);
                         });

// Quantizers of one artifact, one per thread, calibrate on the same samples side by side: each
// gives the quantized module of a quantizer alone.
TEST(SharedQuantizerArtifact, EachThreadsQuantizerGivesTheModuleOfOneAlone) {
  test::TempDir dir;
  const std::vector<std::uint8_t> artifact = CompileIn(dir, Module(false), "target: Quantizer\n");
  const auto calibrate = [&] {
    const auto quantizer = quantizer::CreateQuantizer(artifact);
    for (unsigned i = 0; i < 4; ++i) {
      std::vector<float> x = test::UniformSamples(16 * 16 * 3, 40 + i);
      std::vector<float> y(16 * 16 * 8);
      quantizer->RunCalibrationImage({x.data(), y.data()});
    }
    std::vector<unsigned char> bytes = quantizer->QuantizeTransform();
    return std::make_pair(std::move(bytes), quantizer->CalculateQParams());
  };
  const auto alone = calibrate();
  std::vector<int> wrong(kThreads, 0);
  OnEveryThread([&](int t) {
    if (calibrate() != alone) ++wrong[t];
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// One and the same module compiled for each road from every thread at once.
TEST_P(SharedExecutor, CompilesOfOneModuleOnEveryThreadAtOnce) {
  const Road& road = GetParam();
  const test::InTempDir dir;  // the interpreter road's Graphviz files
  const ir::Module& mod = Module(road.quantized);
  const std::vector<std::uint8_t> alone = compile::Compile(mod, kArch, kTiles + road.config);
  std::vector<int> wrong(kThreads, 0);
  OnEveryThread([&](int t) {
    if (compile::Compile(mod, kArch, kTiles + road.config) != alone) ++wrong[t];
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Compiles that are refused, for a configuration key no option takes or for a graph whose
// OutputNode lists no tensor, beside compiles of the same module on the other threads: each
// refusal throws, and every other compile gives the artifact of a compile alone.
TEST_P(SharedExecutor, RefusedCompilesBesideCompiles) {
  const Road& road = GetParam();
  const test::InTempDir dir;  // the interpreter road's Graphviz files
  const ir::Module& mod = Module(road.quantized);
  ir::Module no_output = mod;
  no_output.functions.at("simcnn").operators.back() = ir::OutputNode{{}};
  const std::vector<std::uint8_t> alone = compile::Compile(mod, kArch, kTiles + road.config);
  std::vector<int> wrong(kThreads, 0);
  OnEveryThread([&](int t) {
    for (int r = 0; r < 2; ++r) {
      if (t % 2 == 0) {
        if (compile::Compile(mod, kArch, kTiles + road.config) != alone) ++wrong[t];
        continue;
      }
      try {
        if (r == 0) {
          compile::Compile(mod, kArch, kTiles + road.config + "no_such_option: 1\n");
        } else {
          compile::Compile(no_output, kArch, kTiles + road.config);
        }
        ++wrong[t];
      } catch (const std::exception&) {
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace nyra::shared_executor_test
