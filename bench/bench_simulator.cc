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
// one executor, with the simulated cycles per second in total; and the two forms of the
// simulators' 3x3 convolution instruction on the tile shapes ResNet-18 gives them, the
// kernel-position form over the cheaper exact form, paired in each round.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <array>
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
#include "ip_translate/lane_convolution.h"
#include "ip_translate/lane_winograd.h"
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

// One 3x3, stride-1 convolution instruction of `lanes` channels over an oh × ow output tile
// (padding 1), through its kernel positions (AccumulatePixelMajor, 9 runs a row) and through the
// cheaper form (WinogradSums, its weights transformed each time as an instruction does), the two
// alternating; the counter is the kernel positions' time over the cheaper form's.
void BM_ConvolutionForms(benchmark::State& state) {
  namespace sim = nyra::sim;
  const auto lanes = static_cast<size_t>(state.range(0));
  const auto oh = static_cast<size_t>(state.range(1));
  const auto ow = static_cast<size_t>(state.range(2));
  const size_t half = lanes / 2;
  const size_t cols = sim::PaddedWidth(ow) + 2;
  const size_t rows = oh + 2;
  std::vector<int16_t> data(rows * half * cols * 2);
  std::uint32_t seed = 7;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int16_t& v : data) v = static_cast<int16_t>(next() >> 24);
  std::vector<int32_t> w(9 * lanes * lanes);
  for (int32_t& v : w) v = static_cast<int8_t>(next() >> 24);
  const sim::RowWeights pairs(w.data(), 9 * lanes, 9 * lanes, lanes);
  const auto row_of = [&](int64_t y, size_t q) {
    return data.data() + ((static_cast<size_t>(y + 1) * half + q) * cols) * 2;
  };
  std::vector<int32_t> sums(oh * ow * lanes);
  std::vector<sim::PairRun> runs(9);
  const auto positions = [&] {
    for (size_t oy = 0; oy < oh; ++oy) {
      for (size_t t = 0; t < 9; ++t) {
        const int16_t* first = row_of(static_cast<int64_t>(oy + t / 3) - 1, 0) + 2 * (t % 3);
        runs[t] = sim::PairRun{first, static_cast<ptrdiff_t>(cols * 2), half};
      }
      sim::AccumulatePixelMajor(pairs, runs.data(), runs.size(), ow, sums.data() + oy * ow * lanes,
                                lanes, lanes, true);
    }
  };
  const auto cheaper = [&] {
    const sim::WinogradWeights u(pairs.data(), lanes);
    sim::WinogradSums(u, row_of, cols, -1, oh, ow, sums.data(), lanes, true);
  };
  const auto time = [](const auto& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 200; ++k) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  double total = 0;
  for (auto _ : state) {
    const double a = time(positions);
    const double b = time(cheaper);
    ratios.push_back(a / b);
    total += b;
    state.SetIterationTime(b);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["positions_over_cheaper"] = ratios[ratios.size() / 2];
  state.counters["min"] = ratios.front();
  state.counters["max"] = ratios.back();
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
  if (nyra::sim::PixelMajorTakes(144, 32, nyra::cpu::KernelIsa())) {
    for (const auto& [lanes, oh, ow] : {std::array<long, 3>{32, 7, 7},
                                        {32, 14, 14},
                                        {32, 16, 28},
                                        {64, 7, 7},
                                        {64, 14, 14},
                                        {64, 16, 32}}) {
      char name[64];
      std::snprintf(name, sizeof name, "ConvolutionForms/%ldLanes%ldx%ld", lanes, oh, ow);
      benchmark::RegisterBenchmark(name, BM_ConvolutionForms)
          ->Args({lanes, oh, ow})
          ->Iterations(15)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
