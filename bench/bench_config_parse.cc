// Parse time of a compiler configuration against its number of unknown keys: the
// unsupported-entry check must stay linear in the size of the text.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "config/ccfg.h"

namespace {

std::string ConfigWithUnknownKeys(int count) {
  std::string text = "max_tile_height: 16\nmax_tile_width: 16\n";
  for (int i = 0; i < count; ++i) text += "unknown_key_" + std::to_string(i) + ": 1\n";
  return text;
}

void BM_CCfgUnknownKeys(benchmark::State& state) {
  const std::string text = ConfigWithUnknownKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(nyra::compile::CCfg::FromString(text));
    } catch (const std::runtime_error& error) {
      benchmark::DoNotOptimize(error.what());
    }
  }
  state.SetComplexityN(state.range(0));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_CCfgUnknownKeys)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
