// The instruction-set variants of the wider exact form of the simulators' 3x3, stride-1
// convolution instruction, each against the one it replaces, paired in every round at one
// thread on the tile shapes ResNet-18 gives the generic simulator (32 lanes; 14 × 14 the most
// often) and the second generation (64): the products by multiply-add and add over the
// products by the dot-product instruction, over an input tile transformed once; the input
// tile's transform on AVX2 over the same on AVX-512; the weights' transform from the weight
// lanes' bytes on AVX2 over the same on AVX-512; and the latter over the whole instruction
// that makes them, for the share it takes. Beside them, the kernel positions' form of the
// convolutions the cheaper forms do not take (stride 2, 1x1, the wider kernels): its sums kept
// pixel by pixel (AccumulatePixelMajor) by multiply-add and add over the same by the
// dot-product instruction, on the row widths and channel counts of ResNet-18's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/cpu_isa.h"
#include "ip_translate/lane_convolution.h"
#include "ip_translate/lane_winograd.h"
#include "ip_translate/lane_winograd4.h"

namespace {

namespace sim = nyra::sim;
using nyra::cpu::Isa;

double Median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_Winograd4Variants(benchmark::State& state) {
  const auto lanes = static_cast<size_t>(state.range(0));
  const auto oh = static_cast<size_t>(state.range(1));
  const auto ow = static_cast<size_t>(state.range(2));
  const size_t half = lanes / 2;
  const size_t cols = sim::PaddedWidth(ow) + 2;
  const size_t rows = oh + 4;
  std::vector<int16_t> data(rows * half * cols * 2);
  std::uint32_t seed = 11;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int16_t& v : data) v = static_cast<int16_t>(next() >> 24);
  const auto row_of = [&](int64_t y, size_t q) {
    return data.data() + ((static_cast<size_t>(y + 1) * half + q) * cols) * 2;
  };
  // Input ic of kernel position t of output oc in lane ic, entry t × lanes + oc, as the weight
  // memory holds them.
  std::vector<std::vector<uint8_t>> lane_bytes(lanes, std::vector<uint8_t>(9 * lanes));
  for (auto& lane : lane_bytes) {
    for (uint8_t& b : lane) b = static_cast<uint8_t>(next() >> 24);
  }
  const auto lane = [&](size_t t, size_t ic) { return lane_bytes[ic].data() + t * lanes; };
  std::vector<int32_t> sums(oh * ow * lanes);
  const sim::Winograd4Inputs kept(row_of, cols, -1, oh, ow, lanes, Isa::kAvx512);
  const sim::Winograd4Weights kept_weights(sim::Winograd4Weights::FromBytes{}, lane, lanes,
                                           Isa::kAvx512);
  const auto products = [&](sim::PairProducts p) {
    return [&, p] {
      sim::WinogradSums(kept_weights, kept.inputs(), oh, ow, sums.data(), lanes, true, Isa::kAvx512,
                        p);
    };
  };
  const auto inputs = [&](Isa isa) {
    return [&, isa] {
      const sim::Winograd4Inputs in(row_of, cols, -1, oh, ow, lanes, isa);
      benchmark::DoNotOptimize(in.inputs().words);
    };
  };
  const auto weights_at = [&](Isa isa) {
    return [&, isa] {
      const sim::Winograd4Weights u(sim::Winograd4Weights::FromBytes{}, lane, lanes, isa);
      benchmark::DoNotOptimize(u.data());
    };
  };
  const auto weights = weights_at(Isa::kAvx512);
  const auto weights_avx2 = weights_at(Isa::kAvx2);
  const auto instruction = [&] {
    const sim::Winograd4Weights u(sim::Winograd4Weights::FromBytes{}, lane, lanes, Isa::kAvx512);
    sim::WinogradSums(u, kept.inputs(), oh, ow, sums.data(), lanes, true, Isa::kAvx512);
  };
  const auto time = [](const auto& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 100; ++k) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const auto multiply_add = products(sim::PairProducts::kMultiplyAdd);
  const auto fastest = products(sim::PairProducts::kFastest);
  const auto avx2 = inputs(Isa::kAvx2);
  const auto avx512 = inputs(Isa::kAvx512);
  std::vector<double> products_ratio, inputs_ratio, weights_ratio, weights_share;
  for (auto _ : state) {
    const double a = time(multiply_add);
    const double b = time(fastest);
    products_ratio.push_back(a / b);
    const double i512 = time(avx512);
    inputs_ratio.push_back(time(avx2) / i512);
    const double w = time(weights);
    weights_ratio.push_back(time(weights_avx2) / w);
    weights_share.push_back(w / time(instruction));
    state.SetIterationTime(b);
  }
  state.counters["multiply_add_over_fastest"] = Median(products_ratio);
  state.counters["inputs_avx2_over_avx512"] = Median(inputs_ratio);
  state.counters["weights_avx2_over_avx512"] = Median(weights_ratio);
  state.counters["weights_share"] = Median(weights_share);
}

// AccumulatePixelMajor over one output row of `width` pixels of `lanes` channels from `runs`
// runs of `lanes` / 2 input pairs each (a kernel row's positions, one run each), by multiply-add
// and add over by the dot-product instruction.
void BM_PixelMajorVariants(benchmark::State& state) {
  const auto lanes = static_cast<size_t>(state.range(0));
  const auto width = static_cast<size_t>(state.range(1));
  const auto run_count = static_cast<size_t>(state.range(2));
  const size_t half = lanes / 2;
  const size_t row = 2 * sim::PaddedWidth(width + 2);
  std::vector<int16_t> data(run_count * half * row);
  std::uint32_t seed = 13;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int16_t& v : data) v = static_cast<int16_t>(next() >> 24);
  std::vector<int32_t> w(run_count * lanes * lanes);
  for (int32_t& v : w) v = static_cast<int8_t>(next() >> 24);
  const sim::RowWeights pairs(w.data(), run_count * lanes, run_count * lanes, lanes);
  std::vector<sim::PairRun> runs(run_count);
  for (size_t r = 0; r < run_count; ++r) {
    runs[r] = sim::PairRun{data.data() + r * half * row, static_cast<ptrdiff_t>(row), half};
  }
  std::vector<int32_t> sums(width * lanes);
  const auto form = [&](sim::PairProducts p) {
    return [&, p] {
      sim::AccumulatePixelMajor(pairs, runs.data(), run_count, width, sums.data(), lanes, lanes,
                                true, Isa::kAvx512, p);
      benchmark::DoNotOptimize(sums.data());
    };
  };
  const auto multiply_add = form(sim::PairProducts::kMultiplyAdd);
  const auto fastest = form(sim::PairProducts::kFastest);
  const auto time = [](const auto& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 2000; ++k) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratio;
  for (auto _ : state) {
    const double a = time(multiply_add);
    const double b = time(fastest);
    ratio.push_back(a / b);
    state.SetIterationTime(b);
  }
  state.counters["multiply_add_over_fastest"] = Median(ratio);
}

}  // namespace

int main(int argc, char** argv) {
  if (nyra::cpu::KernelIsa() == Isa::kAvx512) {
    for (const auto& [lanes, oh, ow] : {std::array<long, 3>{32, 14, 14},
                                        {32, 12, 28},
                                        {32, 16, 24},
                                        {32, 16, 28},
                                        {32, 16, 32},
                                        {32, 8, 32},
                                        {64, 14, 14},
                                        {64, 16, 32}}) {
      char name[64];
      std::snprintf(name, sizeof name, "Winograd4Variants/%ldLanes%ldx%ld", lanes, oh, ow);
      benchmark::RegisterBenchmark(name, BM_Winograd4Variants)
          ->Args({lanes, oh, ow})
          ->Iterations(15)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
    for (const auto& [lanes, width, run_count] :
         {std::array<long, 3>{32, 28, 3}, {32, 14, 3}, {32, 56, 1}, {64, 28, 3}, {64, 7, 3}}) {
      char name[64];
      std::snprintf(name, sizeof name, "PixelMajorVariants/%ldLanes%ldWide%ldRuns", lanes, width,
                    run_count);
      benchmark::RegisterBenchmark(name, BM_PixelMajorVariants)
          ->Args({lanes, width, run_count})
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
