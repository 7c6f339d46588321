// The two forms of the simulators' 3x3, stride-1 convolution instruction on the tile shapes
// ResNet-18 gives them (AXOK185R0003 with 32 lanes, the AXOM180R0002/3 with 64): the
// kernel-position form over the cheaper exact form, paired in each round, at one thread; and
// the wider form's weights gathered into pairs and transformed from them over the same weights
// transformed straight from the weight memory's lanes; that transform alone, from the pairs
// over from the lanes; and the share of an instruction over a kept input tile that the
// transform from the lanes takes (the rest being its products and outputs' transform).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/cpu_isa.h"
#include "ip_translate/functional_model_frame.h"
#include "ip_translate/lane_convolution.h"
#include "ip_translate/lane_winograd.h"
#include "ip_translate/lane_winograd4.h"

namespace {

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
  const auto wider = [&] {
    const sim::Winograd4Weights u(pairs.data(), lanes);
    sim::WinogradSums(u, row_of, cols, -1, oh, ow, sums.data(), lanes, true);
  };
  // The wider form over inputs transformed once, as a kept input tile serves the instructions
  // that read it.
  const sim::Winograd4Inputs kept(row_of, cols, -1, oh, ow, lanes);
  const auto wider_kept = [&] {
    const sim::Winograd4Weights u(pairs.data(), lanes);
    sim::WinogradSums(u, kept.inputs(), oh, ow, sums.data(), lanes, true);
  };
  // The same over the weights as an instruction finds them in the weight memory (input ic of
  // kernel position t of output oc in lane ic, entry t × lanes + oc): gathered into pairs and
  // transformed from them, or transformed from the lanes themselves.
  sim::model::Lanes8 lane_bytes(lanes, std::vector<uint8_t>(9 * lanes));
  std::vector<size_t> addrs(9);
  for (size_t t = 0; t < 9; ++t) {
    addrs[t] = t * lanes;
    for (size_t ic = 0; ic < lanes; ++ic) {
      for (size_t oc = 0; oc < lanes; ++oc) {
        lane_bytes[ic][t * lanes + oc] = static_cast<uint8_t>(w[oc * 9 * lanes + t * lanes + ic]);
      }
    }
  }
  const auto kept_gathered = [&] {
    sim::RowWeights gathered(9 * lanes, lanes, sim::RowWeights::Unset{});
    sim::model::GatherPairs(lane_bytes, addrs.data(), 9, lanes, lanes, false, gathered);
    const sim::Winograd4Weights u(gathered.data(), lanes);
    sim::WinogradSums(u, kept.inputs(), oh, ow, sums.data(), lanes, true);
  };
  const auto kept_bytes = [&] {
    const sim::Winograd4Weights u(
        sim::Winograd4Weights::FromBytes{},
        [&](size_t t, size_t ic) { return lane_bytes[ic].data() + addrs[t]; }, lanes);
    sim::WinogradSums(u, kept.inputs(), oh, ow, sums.data(), lanes, true);
  };
  // The weights' transform alone, from the pairs and from the lanes' bytes.
  const auto weights_of_pairs = [&] {
    const sim::Winograd4Weights u(pairs.data(), lanes);
    benchmark::DoNotOptimize(u.data());
  };
  const auto weights_of_bytes = [&] {
    const sim::Winograd4Weights u(
        sim::Winograd4Weights::FromBytes{},
        [&](size_t t, size_t ic) { return lane_bytes[ic].data() + addrs[t]; }, lanes);
    benchmark::DoNotOptimize(u.data());
  };
  const auto time = [](const auto& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 200; ++k) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios, over_wider, over_kept, gathered_over_bytes, pairs_over_bytes,
      weights_share;
  for (auto _ : state) {
    const double a = time(positions);
    const double b = time(cheaper);
    const double c = time(wider);
    const double d = time(wider_kept);
    ratios.push_back(a / b);
    over_wider.push_back(a / c);
    over_kept.push_back(a / d);
    const double e = time(kept_gathered);
    const double f = time(kept_bytes);
    gathered_over_bytes.push_back(e / f);
    const double g = time(weights_of_pairs);
    const double h = time(weights_of_bytes);
    pairs_over_bytes.push_back(g / h);
    weights_share.push_back(h / f);
    state.SetIterationTime(b);
  }
  const auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["positions_over_cheaper"] = median(ratios);
  state.counters["min"] = ratios.front();
  state.counters["max"] = ratios.back();
  state.counters["positions_over_wider"] = median(over_wider);
  state.counters["positions_over_wider_kept"] = median(over_kept);
  state.counters["wider_kept_gathered_over_bytes"] = median(gathered_over_bytes);
  state.counters["gathered_over_bytes_min"] = gathered_over_bytes.front();
  state.counters["gathered_over_bytes_max"] = gathered_over_bytes.back();
  state.counters["weights_of_pairs_over_bytes"] = median(pairs_over_bytes);
  state.counters["pairs_over_bytes_min"] = pairs_over_bytes.front();
  state.counters["pairs_over_bytes_max"] = pairs_over_bytes.back();
  state.counters["weights_of_bytes_share"] = median(weights_share);
  state.counters["weights_share_min"] = weights_share.front();
  state.counters["weights_share_max"] = weights_share.back();
}

}  // namespace

int main(int argc, char** argv) {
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
