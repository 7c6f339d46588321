// The generic activation unit's requantising store (ActStoreSteps, the steps of each channel
// worked out once as ActRegular and ActResidual keep them) on the int8 ResNet-18's activation
// shapes, against the least any such pass does: reading the int32 accumulators (and the residual
// bytes) and writing one byte per element, here their low bytes. Paired rounds on one thread;
// "store_over_narrowing" is the median over the rounds of the store's time over the narrowing
// copy's, with the median times of both.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "interpreter/activation_store.h"

namespace {

using nyra::execute::interpreter::ActStorePlane;
using nyra::execute::interpreter::ActStoreSteps;
using nyra::execute::quantized_ops::HwRequantizer;

struct StoreShape {
  const char* name;
  int channels, side;
  bool residual;  // ActResidual with the residual added before the tail, else ActRegular
};

const StoreShape kStoreShapes[] = {
    {"regular_64x112x112", 64, 112, false}, {"regular_64x56x56", 64, 56, false},
    {"residual_64x56x56", 64, 56, true},    {"regular_256x14x14", 256, 14, false},
    {"residual_512x7x7", 512, 7, true},
};

void BM_StoreOverNarrowing(benchmark::State& state, StoreShape s) {
  const std::int64_t plane = std::int64_t{s.side} * s.side;
  const std::int64_t count = plane * s.channels;
  std::mt19937 rng(18);
  std::normal_distribution<float> acc(0.0f, 20000.0f);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::int32_t> input(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> residual(static_cast<std::size_t>(count));
  for (auto& v : input) v = static_cast<std::int32_t>(acc(rng));
  for (auto& v : residual) v = static_cast<std::uint8_t>(byte(rng));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> narrowed(static_cast<std::size_t>(count));

  // The scales of the int8 network's activations: accumulators of scale 1e-4 into an output of
  // scale 0.05, a residual of scale 0.04, the tail a plain zero-point shift.
  std::vector<ActStorePlane> planes(static_cast<std::size_t>(s.channels));
  std::vector<ActStoreSteps> steps;
  for (int c = 0; c < s.channels; ++c) {
    ActStorePlane& p = planes[static_cast<std::size_t>(c)];
    p.bias = 37 * c - 1000;
    p.into = HwRequantizer(s.residual ? 0.04 : 0.05, 1e-4 * (1.0 + 0.01 * c), 27);
    if (s.residual) {
      p.residual = residual.data() + c * plane;
      p.residual_rq = HwRequantizer(0.04, 0.04, 27);
      p.before = true;
      p.tail.positive = HwRequantizer(0.05, 0.04, 27);
    } else {
      p.tail.positive = HwRequantizer(0.05, 0.05, 27);
    }
    p.input = input.data() + c * plane;
    p.output = out.data() + c * plane;
    p.count = plane;
    steps.emplace_back(p);
    if (!steps.back().Fast()) {
      state.SkipWithError("the vector forms refuse these steps");
      return;
    }
  }
  const auto store = [&] {
    for (std::size_t c = 0; c < planes.size(); ++c) steps[c].Store(planes[c]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  };
  const auto narrowing = [&] {
    const std::int32_t* in = input.data();
    const std::uint8_t* r = residual.data();
    std::uint8_t* o = narrowed.data();
    if (s.residual) {
      for (std::int64_t i = 0; i < count; ++i) o[i] = static_cast<std::uint8_t>(in[i] + r[i]);
    } else {
      for (std::int64_t i = 0; i < count; ++i) o[i] = static_cast<std::uint8_t>(in[i]);
    }
    benchmark::DoNotOptimize(narrowed.data());
    benchmark::ClobberMemory();
  };
  store();
  narrowing();
  nyra::bench::PairedRounds(state, "store_over_narrowing", "store_ms", "narrowing_ms", store,
                            narrowing);
}

}  // namespace

int main(int argc, char** argv) {
  for (const StoreShape& s : kStoreShapes) {
    benchmark::RegisterBenchmark((std::string("StoreOverNarrowing/") + s.name).c_str(),
                                 BM_StoreOverNarrowing, s)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  return nyra::bench::RunWithRatios(argc, argv, {});
}
