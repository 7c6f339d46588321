// A benchmark main that also prints ratios between named runs measured in the same process,
// such as one input size against another or a kernel against its reference.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nyra::bench {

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

}  // namespace nyra::bench
