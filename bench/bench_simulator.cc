// The three simulators on networks of real size, each against the interpreter that does the
// same exact arithmetic and against the float32 interpreter on the same network, at one
// thread: int8 ResNet-18 (1x3x224x224, seeded weights, fixed scales) on the generic
// (AXOK185R0003), first-generation (AXOM180R0002) and second-generation (AXOM180R0003) IPs
// against InterpreterHw and the float32 ResNet-18 of the same layers; the bf16 transformer
// encoder layer and the residual U-Net (3x56x56) on the second-generation IP against
// InterpreterHwBf16 and the float32 network itself. Each round runs the three roads one after
// the other (sim_over_interpreters.h).
//
// Beside them, the second-generation ResNet-18 run eight times at once on eight threads from
// one executor, with the simulated cycles per second in total.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "sim_over_interpreters.h"
#include "support/host_float_resnet18.h"
#include "support/host_int8_net.h"
#include "support/host_quantized_net.h"
#include "support/standard_bf16_networks.h"

namespace {

namespace execute = nyra::execute;
using nyra::bench::sim_ratio::kBf16Tiles;
using nyra::bench::sim_ratio::kInt8Tiles;
using nyra::bench::sim_ratio::RoadsOf;
using nyra::bench::sim_ratio::Row;
using nyra::bench::sim_ratio::RowRoads;

const Row kRows[] = {
    {"Int8ResNet18_Latest_AXOK185R0003", "arch: AXOK185R0003", kInt8Tiles, "Simulator",
     "InterpreterHw", [] { return nyra::test::HostInt8ResNet18(224, 224); },
     [] { return nyra::test::HostFloatResNet18(224); }},
    {"Int8ResNet18_Orvik1_AXOM180R0002", "arch: AXOM180R0002", kInt8Tiles, "Simulator",
     "InterpreterHw", [] { return nyra::test::HostInt8ResNet18(224, 224); },
     [] { return nyra::test::HostFloatResNet18(224); }},
    {"Int8ResNet18_Orvik2c_AXOM180R0003", "arch: AXOM180R0003", kInt8Tiles, "Simulator",
     "InterpreterHw", [] { return nyra::test::HostInt8ResNet18(224, 224); },
     [] { return nyra::test::HostFloatResNet18(224); }},
    {"Bf16Encoder_Orvik2c_AXOM180R0003", "arch: AXOM180R0003", kBf16Tiles, "SimulatorBf16",
     "InterpreterHwBf16", [] { return nyra::test::EncoderModule("net", 1, false); }, nullptr},
    {"Bf16Unet3x56x56_Orvik2c_AXOM180R0003", "arch: AXOM180R0003", kBf16Tiles, "SimulatorBf16",
     "InterpreterHwBf16", [] { return nyra::test::ResidualUnetModule("net", 3, 56); }, nullptr},
};

// Eight runs of the second-generation ResNet-18's one executor at once on eight threads.
void BM_ConcurrentRuns(benchmark::State& state) {
  constexpr int kRuns = 8;
  RowRoads& r = RoadsOf(kRows[2]);
  std::vector<std::vector<std::vector<float>>> io(kRuns, r.sim.io);
  std::vector<std::uint64_t> cycles(kRuns, 0);
  std::vector<std::string> errors(kRuns);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kRuns; ++t) {
      threads.emplace_back([&, t] {
        try {
          execute::IoBuffers ptrs;
          for (auto& b : io[t]) ptrs.push_back(b.data());
          cycles[t] = std::stoull(execute::Execute(r.sim.executor.get(), r.sim.function, ptrs)
                                      .values.at("total_sim_cycles"));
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
  for (std::uint64_t n : cycles) {
    if (n != cycles.front()) {
      state.SkipWithError("concurrent runs counted different cycles");
      return;
    }
  }
  const double total = static_cast<double>(cycles.front()) * kRuns;
  state.counters["sim_cycles"] = static_cast<double>(cycles.front());
  state.counters["cycles/s_total"] = seconds > 0 ? total / seconds : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  // NYRA_BENCH_ROUNDS rounds per row; the slow rows of an unimproved simulator take half a
  // minute each.
  for (const Row& row : kRows) nyra::bench::sim_ratio::RegisterRow(&row);
  benchmark::RegisterBenchmark("ConcurrentRuns/Int8ResNet18_Orvik2c_AXOM180R0003",
                               BM_ConcurrentRuns)
      ->Iterations(2)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
