// A benchmark main that also prints ratios between named runs measured in the same process,
// such as one input size against another or a kernel against its reference.
#pragma once

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nyra::bench {

// One `Chain` per OpenMP thread count, made on first use: oneDNN sizes a primitive's work split
// by the thread count at its creation, so each count gets its own primitives.
template <typename Chain>
Chain& ChainForThreadCount() {
  static std::map<int, std::unique_ptr<Chain>> chains;
  std::unique_ptr<Chain>& chain = chains[omp_get_max_threads()];
  if (chain == nullptr) chain = std::make_unique<Chain>();
  return *chain;
}

// Console output as usual, and the real time per iteration of every run kept by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

// Runs the registered benchmarks, then prints "<numerator> / <denominator> = <ratio>" for each
// pair whose two runs both ran.
inline int RunWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [numerator, denominator] : ratios) {
    const auto n = reporter.times().find(numerator);
    const auto d = reporter.times().find(denominator);
    if (n == reporter.times().end() || d == reporter.times().end() || d->second == 0) continue;
    std::printf("%s / %s = %.2f\n", numerator.c_str(), denominator.c_str(), n->second / d->second);
  }
  benchmark::Shutdown();
  return 0;
}

// The median of `values`, 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

// Paired rounds: each iteration of `state` runs `ours`, then `reference`, and times each. The
// counters are the median of the per-round ratios as `ratio` (with its range as `ratio`_min and
// `ratio`_max) and the median milliseconds of each side as `ours_ms` and `reference_ms`.
template <typename Ours, typename Reference>
void PairedRounds(benchmark::State& state, const std::string& ratio, const std::string& ours_ms,
                  const std::string& reference_ms, Ours&& ours, Reference&& reference) {
  std::vector<double> ours_times, reference_times, ratios;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ours();
    const auto t1 = std::chrono::steady_clock::now();
    reference();
    const auto t2 = std::chrono::steady_clock::now();
    ours_times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    reference_times.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    ratios.push_back(ours_times.back() / reference_times.back());
  }
  state.counters[ratio] = Median(ratios);
  if (!ratios.empty()) {
    state.counters[ratio + "_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters[ratio + "_max"] = *std::max_element(ratios.begin(), ratios.end());
  }
  state.counters[ours_ms] = Median(ours_times);
  state.counters[reference_ms] = Median(reference_times);
}

}  // namespace nyra::bench
