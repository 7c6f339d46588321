// The generic IP's Simulator road against the integer interpreter: a calibrated int8 CNN is
// compiled for the Simulator target on two generic presets (with and without a depthwise
// unit; the second one chains convolutions into reduction runs), and so is a hand-quantised
// one with non-ReLU uint8 activations at the largest zero point the IP holds; each is run
// through CreateExecutor on seeded random inputs and must give the InterpreterHw artifact's
// outputs bit for bit.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "support/host_int8_net.h"
#include "support/host_quantized_net.h"
#include "support/temp_dir.h"
#include "virtual/code/func_low.h"

namespace nyra {
namespace {

std::string Config(const std::string& target, const std::string& scheduler) {
  return "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + target +
         "\nscheduler_config:\n  mode: Fast\n" + scheduler;
}

// Convolutions of the compiled program that take part in a reduction chain.
int ChainedConvolutions(const ir::Module& mod, const std::string& arch, const std::string& config) {
  int chained = 0;
  const std::map<std::string, compile::FuncLow> low = compile::CompileToLow(mod, arch, config);
  for (const compile::SubFuncLow& sub : low.begin()->second.subfunctions) {
    for (const compile::sync::SyncInstruction& s : sub.program) {
      const auto* conv = std::get_if<compile::instructions::Convolution>(&s.instruction);
      if (conv != nullptr && (conv->reduct_prev || conv->reduct_next)) ++chained;
    }
  }
  return chained;
}

// The caller's side of a quantized graph is float32: inputs are quantized on the way in and
// outputs dequantized on the way out. Returns the inputs filled with seeded values in [-1, 1),
// then output buffers of NaN.
std::vector<std::vector<float>> RandomIo(const ir::Graph& graph, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  std::vector<std::vector<float>> io;
  for (const ir::NodeVariant& node : graph.operators) {
    const auto* var = node.get<ir::Var>();
    if (var == nullptr) continue;
    std::vector<float> x(static_cast<std::size_t>(var->output.shape.size));
    for (float& v : x) v = values(rng);
    io.push_back(std::move(x));
  }
  for (const ir::Tensor& out : graph.operators.back().get<ir::OutputNode>()->outputs) {
    io.emplace_back(static_cast<std::size_t>(out.shape.size), NAN);
  }
  return io;
}

execute::IoBuffers Pointers(std::vector<std::vector<float>>& io) {
  execute::IoBuffers ptrs;
  for (auto& b : io) ptrs.push_back(b.data());
  return ptrs;
}

struct RoadCase {
  std::string name;
  std::string arch;
  ir::Module (*network)();
  std::string scheduler;  // extra scheduler_config lines
  bool reduction_runs;    // whether the program chains convolutions
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class LatestSimRoad : public testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    threads_ = omp_get_max_threads();
    omp_set_num_threads(2);
  }
  void TearDown() override {
    omp_set_num_threads(threads_);
    std::filesystem::current_path(previous_);
  }

  test::TempDir dir_;
  std::filesystem::path previous_;
  int threads_ = 1;
};

TEST_P(LatestSimRoad, OutputsEqualTheIntegerInterpreterBitForBit) {
  const RoadCase& p = GetParam();
  const ir::Module mod = p.network();
  const std::string function = mod.functions.begin()->first;
  const ir::Graph& graph = mod.functions.begin()->second;
  const std::string sim_config = Config("Simulator", p.scheduler);
  EXPECT_EQ(ChainedConvolutions(mod, p.arch, sim_config) > 0, p.reduction_runs);
  const auto sim = execute::CreateExecutor(compile::Compile(mod, p.arch, sim_config),
                                           execute::DeviceRunTarget::NONE);
  const auto hw =
      execute::CreateExecutor(compile::Compile(mod, p.arch, Config("InterpreterHw", p.scheduler)),
                              execute::DeviceRunTarget::NONE);
  for (unsigned seed : {1u, 2u}) {
    std::vector<std::vector<float>> sim_io = RandomIo(graph, seed);
    std::vector<std::vector<float>> hw_io = sim_io;
    execute::IoBuffers sim_ptrs = Pointers(sim_io);
    execute::IoBuffers hw_ptrs = Pointers(hw_io);
    const execute::ExecutorMetrics metrics = execute::Execute(sim.get(), function, sim_ptrs);
    execute::Execute(hw.get(), function, hw_ptrs);
    // The outputs were written, and not with one value.
    const std::vector<float>& y = hw_io.back();
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_NE(*std::min_element(y.begin(), y.end()), *std::max_element(y.begin(), y.end()));
    for (std::size_t b = 0; b < sim_io.size(); ++b) {
      ASSERT_EQ(sim_io[b].size(), hw_io[b].size());
      EXPECT_EQ(std::memcmp(sim_io[b].data(), hw_io[b].data(), sim_io[b].size() * sizeof(float)), 0)
          << "buffer " << b << " seed " << seed;
    }
    EXPECT_GT(std::stoull(metrics.values.at("total_sim_cycles")), 0u);
  }
}

ir::Module CalibratedCnn() {
  return test::QuantizeByCalibration(test::HostSimCheckCnnModule(true, true), "simcnn");
}
ir::Module CalibratedCnnWithoutDepthwise() {
  return test::QuantizeByCalibration(test::HostSimCheckCnnModule(false, true), "simcnn");
}
ir::Module HandQuantizedCnn() { return test::HostInt8SmallCnn(); }

const char* const kWideInput = "  wide_input_mode: true\n";

INSTANTIATE_TEST_SUITE_P(Presets, LatestSimRoad,
                         testing::Values(RoadCase{"AXOK145T0001", "arch: AXOK145T0001",
                                                  CalibratedCnn, "", false},
                                         // No depthwise unit; wide inputs spread the 1x1
                                         // convolution's input channels over a reduction chain.
                                         RoadCase{"AXOK185R0003", "arch: AXOK185R0003",
                                                  CalibratedCnnWithoutDepthwise, kWideInput, true},
                                         RoadCase{"HandQuantizedAXOK145T0001", "arch: AXOK145T0001",
                                                  HandQuantizedCnn, "", false},
                                         RoadCase{"HandQuantizedAXOK185R0003", "arch: AXOK185R0003",
                                                  HandQuantizedCnn, kWideInput, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nyra
