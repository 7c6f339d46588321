// The simulated road against the interpreter: a calibrated int8 network compiled for the
// second-generation chip's simulator must give, bit for bit, what the InterpreterHw artifact of
// the same module gives, and the same simulated cycle count on every run.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_cnn.h"
#include "support/host_int8_net.h"
#include "support/host_quantized_net.h"
#include "support/standard_networks.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

const std::string kArch = "arch: AXOM180R0003";
const std::string kTiles = "max_tile_height: 64\nmax_tile_width: 64\n";
const std::string kFast = "scheduler_config:\n  mode: Fast\n";

std::size_t ElementCount(const ir::Tensor& tensor) {
  std::size_t count = 1;
  for (std::int32_t e : tensor.shape.shape) count *= static_cast<std::size_t>(e);
  return count;
}

// A quantized module with its Simulator and InterpreterHw executors and its buffer sizes.
class Road {
 public:
  Road(const ir::Module& mod, const std::string& name, const std::string& scheduler = kFast,
       const std::string& arch = kArch)
      : name_(name) {
    // The interpreter road writes its Graphviz files into the working directory.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    for (const ir::NodeVariant& node : mod.functions.at(name).operators) {
      if (const auto* var = node.get<ir::Var>()) input_counts_.push_back(ElementCount(var->output));
      if (const auto* out = node.get<ir::OutputNode>()) {
        for (const ir::Tensor& t : out->outputs) output_counts_.push_back(ElementCount(t));
      }
    }
    simulator_ = execute::CreateExecutor(
        compile::Compile(mod, arch, kTiles + "target: Simulator\n" + scheduler),
        execute::DeviceRunTarget::NONE);
    interpreter_ =
        execute::CreateExecutor(compile::Compile(mod, arch, kTiles + "target: InterpreterHw\n"),
                                execute::DeviceRunTarget::NONE);
    std::filesystem::current_path(previous);
  }

  // Seeded inputs in [-1, 1) and zeroed outputs.
  std::vector<std::vector<float>> Buffers(unsigned seed) const {
    std::vector<std::vector<float>> buffers;
    for (std::size_t i = 0; i < input_counts_.size(); ++i) {
      buffers.push_back(test::UniformSamples(input_counts_[i], seed + static_cast<unsigned>(i)));
    }
    for (std::size_t count : output_counts_) buffers.emplace_back(count, 0.0f);
    return buffers;
  }

  // The simulated cycles of a run of the simulator on `buffers`.
  std::string RunSimulator(std::vector<std::vector<float>>& buffers) const {
    execute::IoBuffers io = Pointers(buffers);
    return simulator_->Run(name_, io).values.at("total_sim_cycles");
  }

  // Empty when both executors give the same bytes on inputs from `seed`, else the first
  // difference of every output that differs.
  std::string Differences(unsigned seed) const {
    std::vector<std::vector<float>> sim = Buffers(seed), ref = Buffers(seed);
    RunSimulator(sim);
    execute::IoBuffers ref_io = Pointers(ref);
    interpreter_->Run(name_, ref_io);
    std::ostringstream text;
    for (std::size_t o = input_counts_.size(); o < sim.size(); ++o) {
      std::size_t differing = 0, first = 0;
      for (std::size_t e = 0; e < sim[o].size(); ++e) {
        if (std::memcmp(&sim[o][e], &ref[o][e], sizeof(float)) == 0) continue;
        if (differing++ == 0) first = e;
      }
      if (differing == 0) continue;
      text << "output " << o - input_counts_.size() << ": " << differing << " of " << sim[o].size()
           << " differ, first at " << first << ": simulator " << sim[o][first] << ", interpreter "
           << ref[o][first] << "\n";
    }
    return text.str();
  }

 private:
  static execute::IoBuffers Pointers(std::vector<std::vector<float>>& buffers) {
    execute::IoBuffers io;
    for (auto& b : buffers) io.push_back(b.data());
    return io;
  }

  test::TempDir dir_;
  std::string name_;
  std::vector<std::size_t> input_counts_, output_counts_;
  std::unique_ptr<execute::Executor> simulator_, interpreter_;
};

// One road for the suite, on one OpenMP thread: the interpreter's kernels on these small
// tensors gain nothing from more, and on a loaded machine waiting threads cost seconds.
class SimRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    threads_ = omp_get_max_threads();
    omp_set_num_threads(1);
    road_ = new Road(test::QuantizeByCalibration(test::HostSimCheckCnnModule(true, true), "simcnn"),
                     "simcnn");
  }
  static void TearDownTestSuite() {
    delete road_;
    road_ = nullptr;
    omp_set_num_threads(threads_);
  }

  static inline Road* road_ = nullptr;
  static inline int threads_ = 1;
};

TEST_F(SimRoad, OutputsEqualTheInterpreterBitForBit) {
  for (unsigned seed : {11u, 12u, 13u}) {
    EXPECT_EQ(road_->Differences(seed), "") << "seed " << seed;
  }
}

TEST_F(SimRoad, EveryRunTakesTheSameSimulatedCycles) {
  std::string first;
  for (unsigned seed : {21u, 22u}) {
    std::vector<std::vector<float>> buffers = road_->Buffers(seed);
    const std::string cycles = road_->RunSimulator(buffers);
    EXPECT_GT(std::stoull(cycles), 0u);
    if (first.empty()) first = cycles;
    EXPECT_EQ(cycles, first) << "seed " << seed;
  }
}

// A hand-quantised convolution with per-tensor scales (one value for every channel) and a uint8
// input of zero point 128.
TEST(SimRoadPerTensor, OutputsEqualTheInterpreterBitForBit) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const Road road(test::HostQuantizedModule("qnet"), "qnet");
  omp_set_num_threads(threads);
  EXPECT_EQ(road.Differences(31), "");
}

// A searched schedule: the greedy first schedule (weights on the tile loaders, this preset has
// no weight loaders), copies of the buffers read at the same time, and a few search rounds.
TEST(SimRoadSearched, OutputsEqualTheInterpreterBitForBit) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const Road road(test::QuantizeByCalibration(test::HostSimCheckCnnModule(true, true), "simcnn"),
                  "simcnn",
                  "scheduler_config: {mode: Slow, main_scheduling_iterations: 8, partitions: 1, "
                  "initial_schedule: true, initial_duplicates: true}\n");
  omp_set_num_threads(threads);
  for (unsigned seed : {41u, 42u}) {
    EXPECT_EQ(road.Differences(seed), "") << "seed " << seed;
  }
}

// Wide-kernel mode, a documented option, on the presets whose reduction chains are long enough
// to split a 3x3 kernel: plain networks compile and give the interpreter's bytes. Both once
// ended with "<name>_sub_0: scheduling failed to progress" on "AXOM180R0003". (The small CNN's
// packed weights are split there as well, and its simulation then fails; not covered here.)
struct WideKernelCase {
  const char* network;
  const char* function;
  ir::Module (*build)();
  const char* arch;
};

ir::Module WideKernelResNet18() {
  return test::QuantizeStandardNetwork(test::StandardResNet18(8, 18, 32));
}
ir::Module WideKernelSmallCnn() { return test::HostInt8SmallCnn(); }

const WideKernelCase kWideKernelCases[] = {
    {"HostInt8SmallCnn", "smallcnn", WideKernelSmallCnn, "AXOM180R0002"},
    {"HostInt8SmallCnn", "smallcnn", WideKernelSmallCnn, "AXOM180R0003"},
    {"HostInt8SmallCnn", "smallcnn", WideKernelSmallCnn, "AXOK185R0003"},
    {"ResNet18At32", "resnet18", WideKernelResNet18, "AXOM180R0002"},
    {"ResNet18At32", "resnet18", WideKernelResNet18, "AXOM180R0003"},
    {"ResNet18At32", "resnet18", WideKernelResNet18, "AXOK185R0003"},
};

void PrintTo(const WideKernelCase& c, std::ostream* os) { *os << c.network << " on " << c.arch; }

class WideKernelRoad : public testing::TestWithParam<WideKernelCase> {};

TEST_P(WideKernelRoad, CompilesAndEqualsTheInterpreterBitForBit) {
  const WideKernelCase& c = GetParam();
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  // A road that fails to compile leaves the working directory it had entered and removed.
  const std::filesystem::path working = std::filesystem::current_path();
  std::unique_ptr<Road> road;
  try {
    road = std::make_unique<Road>(c.build(), c.function,
                                  "scheduler_config: {mode: Fast, wide_kernel_mode: true}\n",
                                  std::string("arch: ") + c.arch);
  } catch (const std::exception& e) {
    std::filesystem::current_path(working);
    omp_set_num_threads(threads);
    FAIL() << e.what();
  }
  omp_set_num_threads(threads);
  EXPECT_EQ(road->Differences(51), "");
}

INSTANTIATE_TEST_SUITE_P(Networks, WideKernelRoad, testing::ValuesIn(kWideKernelCases),
                         [](const testing::TestParamInfo<WideKernelCase>& info) {
                           return std::string(info.param.network) + "_" + info.param.arch;
                         });

}  // namespace
}  // namespace nyra
