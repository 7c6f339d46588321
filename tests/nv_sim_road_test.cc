// The simulated road against the interpreter: a calibrated int8 network compiled for the
// second-generation chip's simulator must give, bit for bit, what the InterpreterHw artifact of
// the same module gives, and the same simulated cycle count on every run.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "nv_compile.h"
#include "nv_execute.h"
#include "support/host_quantized_net.h"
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

// The module, its two executors and the buffer sizes, built once for the suite: the
// calibration and the simulator compile are the slow steps.
struct Road {
  test::TempDir dir;
  std::string name;
  std::vector<std::size_t> input_counts, output_counts;
  std::unique_ptr<execute::Executor> simulator, interpreter;
};

Road* road = nullptr;

class SimRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The interpreter road writes its Graphviz files into the working directory.
    road = new Road{.name = "simcnn"};
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(road->dir.path());
    const ir::Module mod =
        test::QuantizeByCalibration(test::HostSimCheckCnnModule(true, true), road->name);
    for (const ir::NodeVariant& node : mod.functions.at(road->name).operators) {
      if (const auto* var = node.get<ir::Var>()) road->input_counts.push_back(ElementCount(var->output));
      if (const auto* out = node.get<ir::OutputNode>()) {
        for (const ir::Tensor& t : out->outputs) road->output_counts.push_back(ElementCount(t));
      }
    }
    road->simulator =
        execute::CreateExecutor(compile::Compile(mod, kArch, kTiles + "target: Simulator\n" + kFast),
                                execute::DeviceRunTarget::NONE);
    road->interpreter =
        execute::CreateExecutor(compile::Compile(mod, kArch, kTiles + "target: InterpreterHw\n"),
                                execute::DeviceRunTarget::NONE);
    std::filesystem::current_path(previous);
  }
  static void TearDownTestSuite() {
    delete road;
    road = nullptr;
  }

  // Seeded inputs in [-1, 1) and zeroed outputs.
  static std::vector<std::vector<float>> Buffers(unsigned seed) {
    std::vector<std::vector<float>> buffers;
    for (std::size_t i = 0; i < road->input_counts.size(); ++i) {
      buffers.push_back(test::UniformSamples(road->input_counts[i], seed + static_cast<unsigned>(i)));
    }
    for (std::size_t count : road->output_counts) buffers.emplace_back(count, 0.0f);
    return buffers;
  }
  static execute::IoBuffers Pointers(std::vector<std::vector<float>>& buffers) {
    execute::IoBuffers io;
    for (auto& b : buffers) io.push_back(b.data());
    return io;
  }
};

TEST_F(SimRoad, OutputsEqualTheInterpreterBitForBit) {
  for (unsigned seed : {11u, 12u, 13u}) {
    std::vector<std::vector<float>> sim = Buffers(seed), ref = Buffers(seed);
    execute::IoBuffers sim_io = Pointers(sim), ref_io = Pointers(ref);
    road->simulator->Run(road->name, sim_io);
    road->interpreter->Run(road->name, ref_io);
    for (std::size_t o = road->input_counts.size(); o < sim.size(); ++o) {
      std::size_t differing = 0, first = sim[o].size();
      for (std::size_t e = 0; e < sim[o].size(); ++e) {
        if (std::memcmp(&sim[o][e], &ref[o][e], sizeof(float)) == 0) continue;
        if (differing++ == 0) first = e;
      }
      EXPECT_EQ(differing, 0u) << "seed " << seed << " output " << o << ": first at element " << first
                               << " simulator " << sim[o][first] << " interpreter " << ref[o][first];
    }
  }
}

TEST_F(SimRoad, EveryRunTakesTheSameSimulatedCycles) {
  std::string first;
  for (unsigned seed : {21u, 22u}) {
    std::vector<std::vector<float>> buffers = Buffers(seed);
    execute::IoBuffers io = Pointers(buffers);
    const std::string cycles = road->simulator->Run(road->name, io).values.at("total_sim_cycles");
    EXPECT_GT(std::stoull(cycles), 0u);
    if (first.empty()) first = cycles;
    EXPECT_EQ(cycles, first) << "seed " << seed;
  }
}

}  // namespace
}  // namespace nyra
