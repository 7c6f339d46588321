// Whole int8 networks on the bit-exact InterpreterHw target through CreateExecutor, on one
// and on four OpenMP threads: the calibrated check CNN (3x16x16 input, 16 channels, with its
// depthwise layer and concatenation) on AXOK145T0001 and a ResNet-18-shaped int8 network
// (224x224 input) on AXOK185R0003. InterpreterHw runs an executor built once per process on
// fixed seeded inputs; InterpreterHwFromArtifact creates the executor from the artifact in every
// iteration, as Execute on an artifact does.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "nv_compile.h"
#include "nv_execute.h"
#include "support/host_int8_net.h"
#include "support/host_quantized_net.h"

namespace {

struct Network {
  const char* name;
  const char* arch;
  const char* tiles;  // tile limits of the compile configuration
  std::function<nyra::ir::Module()> build;
};

const Network kNetworks[] = {
    {"SimCnn_AXOK145T0001", "arch: AXOK145T0001", "max_tile_height: 64\nmax_tile_width: 64\n",
     [] {
       return nyra::test::QuantizeByCalibration(nyra::test::HostSimCheckCnnModule(true, true),
                                                "simcnn");
     }},
    {"ResNet18_224x224_AXOK185R0003", "arch: AXOK185R0003",
     "max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
     "max_acc_tile_height: 16\nmax_acc_tile_width: 32\n",
     [] { return nyra::test::HostInt8ResNet18(224, 224); }},
};

// The network's InterpreterHw executor, its function name and float32 caller buffers
// (inputs, then outputs), built once per process.
struct Road {
  std::string function;
  std::vector<std::vector<float>> io;
  std::vector<std::uint8_t> artifact;
  std::unique_ptr<nyra::execute::Executor> hw;
};

const Road& RoadOf(const Network& n) {
  static std::map<std::string, Road> roads;
  const auto found = roads.find(n.name);
  if (found != roads.end()) return found->second;
  Road& road = roads[n.name];
  const nyra::ir::Module mod = n.build();
  road.function = mod.functions.begin()->first;
  const nyra::ir::Graph& graph = mod.functions.begin()->second;
  unsigned inputs = 0;
  for (const nyra::ir::NodeVariant& node : graph.operators) {
    if (const auto* var = node.get<nyra::ir::Var>()) {
      road.io.push_back(nyra::test::UniformSamples(static_cast<std::size_t>(var->output.shape.size),
                                                   77 + inputs++));
    }
  }
  for (const nyra::ir::Tensor& out : graph.operators.back().get<nyra::ir::OutputNode>()->outputs) {
    road.io.emplace_back(static_cast<std::size_t>(out.shape.size), NAN);
  }
  road.artifact =
      nyra::compile::Compile(mod, n.arch, std::string(n.tiles) + "target: InterpreterHw\n");
  road.hw = nyra::execute::CreateExecutor(road.artifact, nyra::execute::DeviceRunTarget::NONE);
  return road;
}

// On state.range(0) OpenMP threads.
void BM_InterpreterHw(benchmark::State& state, const Network* n) {
  const Road& road = RoadOf(*n);
  std::vector<std::vector<float>> io = road.io;
  nyra::execute::IoBuffers ptrs;
  for (auto& b : io) ptrs.push_back(b.data());
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) nyra::execute::Execute(road.hw.get(), road.function, ptrs);
  omp_set_num_threads(threads);
}

// Execute on the artifact: every iteration creates the executor (reading the artifact, binding
// the operators), runs it once and destroys it.
void BM_InterpreterHwFromArtifact(benchmark::State& state, const Network* n) {
  const Road& road = RoadOf(*n);
  std::vector<std::vector<float>> io = road.io;
  nyra::execute::IoBuffers ptrs;
  for (auto& b : io) ptrs.push_back(b.data());
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nyra::execute::Execute(road.artifact, road.function, ptrs,
                           nyra::execute::DeviceRunTarget::NONE);
  }
  omp_set_num_threads(threads);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Network& n : kNetworks) {
    benchmark::RegisterBenchmark((std::string("InterpreterHw/") + n.name).c_str(), BM_InterpreterHw,
                                 &n)
        ->Arg(1)
        ->Arg(4)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("InterpreterHwFromArtifact/") + n.name).c_str(),
                                 BM_InterpreterHwFromArtifact, &n)
        ->Arg(1)
        ->Arg(4)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
