// Whole int8 networks on the bit-exact InterpreterHw target through CreateExecutor, on one
// and on eight OpenMP threads: the calibrated check CNN (3x16x16 input, 16 channels, with its
// depthwise layer and concatenation) on AXOK145T0001 and a ResNet-18-shaped int8 network
// (224x224 input) on AXOK185R0003. InterpreterHw runs an executor built once per process on
// fixed seeded inputs; InterpreterHwFromArtifact creates the executor from the artifact in every
// iteration, as Execute on an artifact does.
//
// Beside them, a float32 ResNet-18 of the same layers (random weights, biases as BiasAdd nodes,
// up to the last block) on the float32 Interpreter target and on the bit-exact bf16 target
// InterpreterHwBf16 (AXOM180R0003). HwOverFloat32 runs the int8 network on InterpreterHw and the
// float32 one on the Interpreter in alternation and reports the median of the per-round time
// ratios ("hw_over_fp32") with the median times of both.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "nv_compile.h"
#include "nv_execute.h"
#include "support/host_int8_net.h"
#include "support/host_quantized_net.h"
#include "virtual/pass_transform_ir.h"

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

// ---- The float32 ResNet-18 ----

nyra::ir::Tensor FloatTensor(const std::string& id, std::vector<std::int32_t> extents,
                             const nyra::ir::Layout& layout = nyra::ir::layout::NCHW) {
  return {nyra::ir::DataType::Float32, nyra::ir::Shape(std::move(extents), layout), id};
}

class FloatResNet {
 public:
  // The layers of HostInt8ResNet18 in float32 on a 1x3x224x224 input, He-scaled weights.
  FloatResNet() : rng_(18) {
    nyra::ir::Tensor x = FloatTensor("x", {1, 3, 224, 224});
    graph_.operators.emplace_back(nyra::ir::Var{x});
    x = Relu(Conv("stem", x, 64, 7, 2, 3));
    x = Add(
        nyra::ir::MaxPool2d{x, 3, 3, {2, 2}, {1, 1, 1, 1}, FloatTensor("pool", {1, 64, 56, 56})});
    const int widths[] = {64, 128, 256, 512};
    for (int stage = 0; stage < 4; ++stage) {
      for (int block = 0; block < 2; ++block) {
        std::string id = "s";
        id += std::to_string(stage + 1);
        id += "b";
        id += std::to_string(block + 1);
        const int stride = stage > 0 && block == 0 ? 2 : 1;
        const int in_c = x.shape.shape[1];
        const nyra::ir::Tensor a = Relu(Conv(id + "_c1", x, widths[stage], 3, stride, 1));
        const nyra::ir::Tensor second = Conv(id + "_c2", a, widths[stage], 3, 1, 1);
        const nyra::ir::Tensor shortcut = stride != 1 || in_c != widths[stage]
                                              ? Conv(id + "_ds", x, widths[stage], 1, stride, 0)
                                              : x;
        nyra::ir::Tensor sum = second;
        sum.id = id + "_add";
        x = Relu(Add(nyra::ir::AddOp{second, shortcut, sum}));
      }
    }
    graph_.operators.emplace_back(nyra::ir::OutputNode{{x}});
  }

  nyra::ir::Module Module() const {
    nyra::ir::InternalModule internal;
    internal.functions["resnet18"] = graph_;
    return nyra::compile::passTransformToExternalIr(internal);
  }

 private:
  template <typename N>
  nyra::ir::Tensor Add(N node) {
    const nyra::ir::Tensor out = node.output;
    graph_.operators.emplace_back(std::move(node));
    return out;
  }
  nyra::ir::Tensor Constant(const std::string& id, std::vector<std::int32_t> extents,
                            const nyra::ir::Layout& layout, float deviation) {
    std::normal_distribution<float> d(0.0f, deviation);
    const nyra::ir::Tensor t = FloatTensor(id, std::move(extents), layout);
    std::vector<float> values(static_cast<std::size_t>(t.shape.size));
    for (float& v : values) v = d(rng_);
    graph_.operators.emplace_back(nyra::ir::FloatVecConstant{std::move(values), t});
    return t;
  }
  nyra::ir::Tensor Conv(const std::string& id, const nyra::ir::Tensor& in, int out_c, int k,
                        int stride, int pad) {
    const int in_c = in.shape.shape[1];
    const int side = (in.shape.shape[2] + 2 * pad - k) / stride + 1;
    const nyra::ir::Tensor w = Constant(id + "_w", {out_c, in_c, k, k}, nyra::ir::layout::OIHW,
                                        std::sqrt(2.0f / static_cast<float>(in_c * k * k)));
    const nyra::ir::Tensor b = Constant(id + "_b", {out_c}, nyra::ir::layout::C, 0.05f);
    const nyra::ir::Tensor conv = Add(nyra::ir::Conv2d{{1, 1},
                                                       {pad, pad, pad, pad},
                                                       {stride, stride},
                                                       1,
                                                       out_c,
                                                       in,
                                                       w,
                                                       FloatTensor(id, {1, out_c, side, side})});
    return Add(nyra::ir::BiasAdd{conv, b, FloatTensor(id + "_bias", {1, out_c, side, side})});
  }
  nyra::ir::Tensor Relu(const nyra::ir::Tensor& in) {
    nyra::ir::Tensor out = in;
    out.id += "_relu";
    return Add(nyra::ir::ReLU{in, out});
  }

  nyra::ir::InternalGraph graph_;
  std::mt19937 rng_;
};

// The float32 ResNet-18 compiled for `target`, its executor and caller buffers, made once.
struct FloatRoad {
  std::vector<float> input, output;
  std::unique_ptr<nyra::execute::Executor> executor;
};

const FloatRoad& FloatRoadOf(const char* arch, const char* target) {
  static std::map<std::string, FloatRoad> roads;
  const auto found = roads.find(target);
  if (found != roads.end()) return found->second;
  FloatRoad& road = roads[target];
  road.input = nyra::test::UniformSamples(std::size_t{3} * 224 * 224, 77);
  road.output.assign(std::size_t{512} * 7 * 7, NAN);
  const std::vector<std::uint8_t> artifact = nyra::compile::Compile(
      FloatResNet().Module(), arch,
      std::string("max_tile_height: 64\nmax_tile_width: 64\ntarget: ") + target);
  road.executor = nyra::execute::CreateExecutor(artifact, nyra::execute::DeviceRunTarget::NONE);
  return road;
}

const FloatRoad& Float32Road() { return FloatRoadOf("arch: AXOK160R0001", "Interpreter"); }
const FloatRoad& Bf16Road() { return FloatRoadOf("arch: AXOM180R0003", "InterpreterHwBf16"); }

void RunFloat(const FloatRoad& road) {
  std::vector<float> output = road.output;
  nyra::execute::IoBuffers io{const_cast<float*>(road.input.data()), output.data()};
  nyra::execute::Execute(road.executor.get(), "resnet18", io);
}

// A float road on state.range(0) OpenMP threads.
void BM_FloatRoad(benchmark::State& state, const FloatRoad& (*road)()) {
  const FloatRoad& r = road();
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  RunFloat(r);
  for (auto _ : state) RunFloat(r);
  omp_set_num_threads(threads);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

// Paired rounds on state.range(0) threads: the int8 ResNet-18 on InterpreterHw, then the float32
// one on the Interpreter; the counters are medians over the rounds.
void BM_HwOverFloat32(benchmark::State& state, const Network* n) {
  const Road& road = RoadOf(*n);
  const FloatRoad& fp32 = Float32Road();
  std::vector<std::vector<float>> io = road.io;
  nyra::execute::IoBuffers ptrs;
  for (auto& b : io) ptrs.push_back(b.data());
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  nyra::execute::Execute(road.hw.get(), road.function, ptrs);
  RunFloat(fp32);
  std::vector<double> hw_ms, fp32_ms, ratios;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    nyra::execute::Execute(road.hw.get(), road.function, ptrs);
    const auto t1 = std::chrono::steady_clock::now();
    RunFloat(fp32);
    const auto t2 = std::chrono::steady_clock::now();
    hw_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    fp32_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    ratios.push_back(hw_ms.back() / fp32_ms.back());
  }
  omp_set_num_threads(threads);
  state.counters["hw_over_fp32"] = Median(ratios);
  state.counters["hw_ms"] = Median(hw_ms);
  state.counters["fp32_ms"] = Median(fp32_ms);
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
        ->Arg(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("InterpreterHwFromArtifact/") + n.name).c_str(),
                                 BM_InterpreterHwFromArtifact, &n)
        ->Arg(1)
        ->Arg(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  const Network* resnet = &kNetworks[1];
  benchmark::RegisterBenchmark("HwOverFloat32/ResNet18_224x224", BM_HwOverFloat32, resnet)
      ->Arg(1)
      ->Arg(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Interpreter/FloatResNet18_224x224", BM_FloatRoad, &Float32Road)
      ->Arg(1)
      ->Arg(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("InterpreterHwBf16/FloatResNet18_224x224", BM_FloatRoad, &Bf16Road)
      ->Arg(1)
      ->Arg(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
