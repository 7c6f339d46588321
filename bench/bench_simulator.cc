// The second-generation simulator on a ResNet-18-shaped int8 network (1x3x224x224, seeded
// weights, fixed scales) compiled once for the Simulator target of preset AXOM180R0003 and run
// through CreateExecutor: one run on one thread, and eight concurrent runs of the one executor
// on eight threads. Prints the simulated cycles, the wall time, the simulated cycles per
// second of one run and in total, and their ratio to the goal of 20 million simulated cycles
// per second on eight cores.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "nv_compile.h"
#include "nv_execute.h"
#include "support/host_int8_net.h"

namespace {

namespace ir = nyra::ir;
namespace execute = nyra::execute;

const std::string kArch = "arch: AXOM180R0003";
// 64 x 64 tiles over the preset's 512-entry accumulator banks: the accumulator is cut into
// 16 x 32 sub-tiles, without which the deeper stages find no tile within the bank ("Cannot
// satisfy tile constraints").
const std::string kConfig =
    "max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
    "max_acc_tile_height: 16\nmax_acc_tile_width: 32\ntarget: Simulator\nscheduler_config:\n"
    "  mode: Fast\n";
const char* const kFunction = "resnet18";
constexpr double kGoalCyclesPerSecond = 20e6;  // on eight cores together
constexpr int kConcurrentRuns = 8;

std::size_t ElementCount(const ir::Tensor& tensor) {
  std::size_t count = 1;
  for (std::int32_t e : tensor.shape.shape) count *= static_cast<std::size_t>(e);
  return count;
}

// The executor and the element counts of the caller's buffers, made once.
struct Compiled {
  std::unique_ptr<execute::Executor> executor;
  std::vector<std::size_t> inputs, outputs;
  double compile_seconds = 0;
};

const Compiled& Network() {
  static const Compiled compiled = [] {
    Compiled c;
    const ir::Module mod = nyra::test::HostInt8ResNet18(224, 224);
    for (const ir::NodeVariant& node : mod.functions.at(kFunction).operators) {
      if (const auto* var = node.get<ir::Var>()) c.inputs.push_back(ElementCount(var->output));
      if (const auto* out = node.get<ir::OutputNode>()) {
        for (const ir::Tensor& t : out->outputs) c.outputs.push_back(ElementCount(t));
      }
    }
    const auto start = std::chrono::steady_clock::now();
    c.executor = execute::CreateExecutor(nyra::compile::Compile(mod, kArch, kConfig),
                                         execute::DeviceRunTarget::NONE);
    c.compile_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("compiled in %.1f s\n", c.compile_seconds);
    return c;
  }();
  return compiled;
}

// The buffers of one run: seeded float inputs in [-1, 1) (four bytes per element, as much as
// any area reads) and zeroed outputs.
struct Buffers {
  Buffers(const Compiled& c, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> values(-1.0f, 1.0f);
    for (std::size_t count : c.inputs) {
      data.emplace_back(count);
      for (float& v : data.back()) v = values(rng);
    }
    for (std::size_t count : c.outputs) data.emplace_back(count, 0.0f);
    for (auto& b : data) io.push_back(b.data());
  }
  std::vector<std::vector<float>> data;
  execute::IoBuffers io;
};

// FNV-1a over the bytes of the output buffers: equal before and after a change of the
// simulator's speed shows the results stayed bit-identical.
std::uint64_t OutputHash(const Compiled& c, const Buffers& buffers) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < c.outputs.size(); ++i) {
    const std::vector<float>& out = buffers.data[c.inputs.size() + i];
    const auto* bytes = reinterpret_cast<const unsigned char*>(out.data());
    for (std::size_t b = 0; b < out.size() * sizeof(float); ++b) {
      hash = (hash ^ bytes[b]) * 1099511628211ull;
    }
  }
  return hash;
}

std::uint64_t SimulatedCycles(const execute::ExecutorMetrics& metrics) {
  return std::stoull(metrics.values.at("total_sim_cycles"));
}

void Report(benchmark::State& state, const char* what, std::uint64_t cycles_per_run, int runs,
            double seconds) {
  const double total = static_cast<double>(cycles_per_run) * runs;
  const double per_run = seconds > 0 ? static_cast<double>(cycles_per_run) / seconds : 0.0;
  const double in_total = seconds > 0 ? total / seconds : 0.0;
  state.counters["sim_cycles"] = static_cast<double>(cycles_per_run);
  state.counters["runs"] = runs;
  state.counters["cycles/s_run"] = per_run;
  state.counters["cycles/s_total"] = in_total;
  state.counters["total/goal"] = in_total / kGoalCyclesPerSecond;
  std::printf(
      "%s: %d run(s) of %llu simulated cycles in %.3f s wall; simulated cycles per second: "
      "%.3g per run, %.3g in total; ratio to the goal of 20M cycles/s on 8 cores: %.4f\n",
      what, runs, static_cast<unsigned long long>(cycles_per_run), seconds, per_run, in_total,
      in_total / kGoalCyclesPerSecond);
}

void BM_OneRun(benchmark::State& state) {
  const Compiled& c = Network();
  Buffers buffers(c, 1);
  std::uint64_t cycles = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    try {
      cycles = SimulatedCycles(c.executor->Run(kFunction, buffers.io));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  Report(state, "one run, one thread", cycles, 1, seconds);
  std::printf("output hash: %016llx\n", static_cast<unsigned long long>(OutputHash(c, buffers)));
}

void BM_ConcurrentRuns(benchmark::State& state) {
  const Compiled& c = Network();
  std::vector<Buffers> buffers;
  for (int t = 0; t < kConcurrentRuns; ++t) buffers.emplace_back(c, 100 + t);
  std::vector<std::uint64_t> cycles(kConcurrentRuns, 0);
  std::vector<std::string> errors(kConcurrentRuns);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kConcurrentRuns; ++t) {
      threads.emplace_back([&, t] {
        try {
          cycles[t] = SimulatedCycles(c.executor->Run(kFunction, buffers[t].io));
        } catch (const std::exception& e) {
          errors[t] = e.what();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  for (const std::string& error : errors) {
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  // Every run simulates the same program, so every count is the same.
  for (std::uint64_t n : cycles) {
    if (n != cycles.front()) {
      state.SkipWithError("concurrent runs counted different cycles");
      return;
    }
  }
  Report(state, "eight concurrent runs", cycles.front(), kConcurrentRuns, seconds);
}

BENCHMARK(BM_OneRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_ConcurrentRuns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
