// The cost function of the schedule search: evaluating one candidate solution of a generated
// code of about 10,000 instructions on a preset architecture (Partition::Schedule, two list
// schedule runs), against one plain copy of that solution, which every candidate of the
// search costs as well.
#include <benchmark/benchmark.h>

#include <string>

#include "arch.h"
#include "bench_ratio.h"
#include "ccfg.h"
#include "support/scheduling_random_code.h"
#include "virtual/scheduling/partition.h"

namespace {

using nyra::Arch;
using nyra::compile::SchedulerConfig;
using namespace nyra::compile::schedule;  // NOLINT: the scheduling records

// About 10,000 instructions: loads, convolution chains with their activations, max-pools,
// merges and stores.
constexpr int kBlocks = 2200;

struct Problem {
  explicit Problem(const std::string& yaml)
      : arch(*Arch::FromString("arch: AXOM180R0003")),
        config(test_code::SchedulerConfigOf(yaml)),
        code(test_code::RandomCode(2024, kBlocks)),
        tables(code),
        partition(code, "bench", arch, config, instance_ids, tables.super_convs, tables.groups,
                  tables.traits),
        solution(test_code::RoundRobinSolution(partition.code_, tables, arch, config, instance_ids,
                                               7)) {}

  Arch arch;
  SchedulerConfig config;
  IdGen<Instance> instance_ids;
  test_code::Code code;
  test_code::SuperConvTables tables;
  Partition partition;
  Solution solution;
};

Problem& Shared(bool consider_allocation) {
  static Problem plain("{}");
  static Problem room("{consider_allocation: true}");
  return consider_allocation ? room : plain;
}

void Report(benchmark::State& state, const Problem& p) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["instructions"] = static_cast<double>(p.code.program_order.size());
}

// One candidate evaluation with ports (and room when the argument is 1).
void BM_EvaluateCandidate(benchmark::State& state) {
  Problem& p = Shared(state.range(0) != 0);
  for (auto _ : state) {
    p.partition.Schedule(p.solution, false);
    benchmark::DoNotOptimize(p.partition.EstimatedTime());
  }
  Report(state, p);
  state.counters["makespan"] = static_cast<double>(p.partition.EstimatedTime());
}

// The same evaluation with ports and room ignored.
void BM_EvaluateCandidateIgnoringAllocation(benchmark::State& state) {
  Problem& p = Shared(false);
  for (auto _ : state) {
    p.partition.Schedule(p.solution, true);
    benchmark::DoNotOptimize(p.partition.EstimatedTime());
  }
  Report(state, p);
}

// The reference: one plain copy of the evaluated solution (with the waiting record and the
// conflicts its last evaluation left in it).
void BM_CopySolution(benchmark::State& state) {
  Problem& p = Shared(false);
  p.partition.Schedule(p.solution, false);
  for (auto _ : state) {
    Solution copy = p.solution;
    benchmark::DoNotOptimize(copy.compute_order.data());
  }
  Report(state, p);
}

BENCHMARK(BM_EvaluateCandidate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateCandidateIgnoringAllocation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopySolution)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return nyra::bench::RunWithRatios(
      argc, argv,
      {{"BM_EvaluateCandidate/0", "BM_CopySolution"},
       {"BM_EvaluateCandidate/1", "BM_CopySolution"},
       {"BM_EvaluateCandidateIgnoringAllocation", "BM_CopySolution"}});
}
