// The cost function of the schedule search: evaluating one candidate solution (Partition::
// Schedule, two list schedule runs) against one plain copy of that solution, which every
// candidate of the search costs as well. Two codes on preset AXOM180R0003: the largest merged
// subgraph of the int8 ResNet-18 at 224x224 with the preset's default tiles, and a generated
// code of about 10,000 instructions. The solution deals units round robin and draws banks.
// Medians of paired rounds (evaluation, then copy) give the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_ratio.h"
#include "compile/compile_inputs.h"
#include "compile/nv_compile.h"
#include "compile/nv_compile_pipeline.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/relations.h"
#include "support/host_int8_net.h"
#include "support/scheduling_random_code.h"
#include "virtual/graph/graph_code_emit.h"
#include "virtual/graph/parallel_subgraphs.h"
#include "virtual/parameter/pass_compute_parameters.h"
#include "virtual/pass_duplicate_nodes.h"
#include "virtual/pass_fix_residuals.h"
#include "virtual/pass_fold_constants.h"
#include "virtual/pass_insert_bias.h"
#include "virtual/pass_merge_act_regular.h"
#include "virtual/pass_merge_act_residual.h"
#include "virtual/pass_merge_pad.h"
#include "virtual/pass_pad_io_channels.h"
#include "virtual/pass_replace_add.h"
#include "virtual/pass_transform_conv.h"
#include "virtual/pass_transform_ir.h"
#include "virtual/pass_update_bias.h"
#include "virtual/scheduling/partition.h"

namespace nyra::compile {
namespace {

using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

// The merged subgraph codes of the int8 ResNet-18 as the compile driver emits them for
// AXOM180R0003 with its default tiles (the integer road's passes in the driver's order,
// parameters, cutting, emission and merging of parallel subgraphs); the largest is the one
// that holds most of the work.
Code LargestResNet18Subgraph(const Arch& arch) {
  const ir::Module host = test::HostInt8ResNet18(224, 224);
  const CCfg cfg =
      *CCfg::FromString("target: Empty\nmax_tile_height: " + std::to_string(arch.max_tile_height) +
                        "\nmax_tile_width: " + std::to_string(arch.max_tile_width) + "\n");
  const InputOrderMap order = GetInputOrder(host);
  ir::InternalModule mod = passTransformToInternalIr(host);
  const int batch_cutting_factor = cfg.batch_cutting_factor;
  mod = PassLimitBatchDimension(mod, batch_cutting_factor);
  mod = PassMapSiLUToHSwish(mod);
  mod = PassFoldQuantize(mod);
  mod = PassReplaceAdd(mod);
  mod = PassTransformToConv(mod, arch);
  mod = ExecuteConstants(mod);
  mod = PassDuplicateNodes(mod);
  mod = passFusePadAndQConv(mod);
  mod = passFusePadAndMaxPool(mod);
  mod = PassInsertBias(mod);
  mod = PassFixResidual(mod);
  mod = PassUpdateBias(mod);
  mod = passMergeRegularActivation(mod, arch);
  mod = passMergeResidualActivation(mod);
  mod = PassPadIoChannels(mod, arch);
  mod = PassValidateInputIr(mod);
  const ParameterContainer params = PassComputeParameters(mod, arch, cfg);
  mod = PassPreserveInputOrder(mod, order);
  const std::string name = mod.functions.begin()->first;
  const ir::Graph limited = PassLimitBatchDimension(host.functions.at(name), batch_cutting_factor);
  const ir::InternalGraph& graph = mod.functions.at(name);
  const NodeParameterMap& function_params = params.parameters.at(name);
  const SubgraphCompiler compiler{arch, cfg, &limited, Relations(graph), &function_params};
  const std::vector<ir::InternalGraph> subgraphs =
      SubgraphCutting(graph, name, arch, cfg, compiler);
  std::map<int, std::pair<int, int>> param_ranges;
  std::vector<Code> codes;
  for (const ir::InternalGraph& subgraph : subgraphs) {
    if (IsEmptySubgraph(subgraph)) continue;
    param_ranges[static_cast<int>(codes.size())] =
        FindParamOffsets(static_cast<int>(codes.size()), subgraph, function_params);
    codes.push_back(compiler.CompileSubgraph(subgraphs, subgraph));
  }
  std::vector<Identity> identities;
  const IoAreaAllocation io =
      AssignIoAreas(limited, subgraphs, arch, identities, GetQuantizationInfo(host));
  std::vector<MergedSubgraph> merged =
      PassMergeParallelSubgraphs(subgraphs, codes, io, param_ranges, arch, cfg);
  size_t largest = 0;
  for (size_t i = 1; i < merged.size(); ++i) {
    if (merged[i].code.program_order.size() > merged[largest].code.program_order.size()) {
      largest = i;
    }
  }
  return merged.at(largest).code;
}

}  // namespace
}  // namespace nyra::compile

namespace {

using nyra::Arch;
using nyra::compile::SchedulerConfig;
using namespace nyra::compile::schedule;  // NOLINT: the scheduling records

// About 10,000 instructions: loads, convolution chains with their activations, max-pools,
// merges and stores.
constexpr int kBlocks = 2200;

const Arch& Preset() {
  static const Arch arch = *Arch::FromString("arch: AXOM180R0003");
  return arch;
}

struct Problem {
  Problem(const test_code::Code& c, const std::string& yaml)
      : config(test_code::SchedulerConfigOf(yaml)),
        code(c),
        tables(code),
        partition(code, "bench", Preset(), config, instance_ids, tables.super_convs, tables.groups,
                  tables.traits),
        solution(test_code::RoundRobinSolution(partition.code_, tables, Preset(), config,
                                               instance_ids, 7)) {
    // The waiting record and the conflicts of an evaluation are part of what a copy copies.
    partition.Schedule(solution, false);
  }

  SchedulerConfig config;
  IdGen<Instance> instance_ids;
  test_code::Code code;
  test_code::SuperConvTables tables;
  Partition partition;
  Solution solution;
};

// 0: ResNet-18's largest subgraph; 1: the generated code; 2: the generated code with room.
const test_code::Code& Generated() {
  static const test_code::Code code = test_code::RandomCode(2024, kBlocks);
  return code;
}

// Each built on first use.
Problem& Shared(int which) {
  if (which == 0) {
    static Problem resnet(nyra::compile::LargestResNet18Subgraph(Preset()), "{}");
    return resnet;
  }
  if (which == 1) {
    static Problem plain(Generated(), "{}");
    return plain;
  }
  static Problem room(Generated(), "{consider_allocation: true}");
  return room;
}

void Report(benchmark::State& state, const Problem& p) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["instructions"] = static_cast<double>(p.code.program_order.size());
  state.counters["makespan"] = static_cast<double>(p.partition.EstimatedTime());
}

// One candidate evaluation with ports (and room for problem 2).
void BM_EvaluateCandidate(benchmark::State& state) {
  Problem& p = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    p.partition.Schedule(p.solution, false);
    benchmark::DoNotOptimize(p.partition.EstimatedTime());
  }
  Report(state, p);
}

// The same evaluation with ports and room ignored.
void BM_EvaluateCandidateIgnoringAllocation(benchmark::State& state) {
  Problem& p = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    p.partition.Schedule(p.solution, true);
    benchmark::DoNotOptimize(p.partition.EstimatedTime());
  }
  p.partition.Schedule(p.solution, false);
  Report(state, p);
}

// The reference: one plain copy of the evaluated solution.
void BM_CopySolution(benchmark::State& state) {
  Problem& p = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Solution copy = p.solution;
    benchmark::DoNotOptimize(copy.compute_order.data());
  }
  Report(state, p);
}

// Paired rounds on a busy machine: each round times a few evaluations and then as many copies;
// the counters are the medians over the rounds of the two times (ms) and of their ratio.
void BM_PairedEvaluationOverCopy(benchmark::State& state) {
  Problem& p = Shared(static_cast<int>(state.range(0)));
  constexpr int kRepeats = 5;
  std::vector<double> evaluations, copies, ratios;
  const auto ms_of = [](auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kRepeats; ++k) f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           kRepeats;
  };
  for (auto _ : state) {
    const double evaluation = ms_of([&p] {
      p.partition.Schedule(p.solution, false);
      benchmark::DoNotOptimize(p.partition.EstimatedTime());
    });
    const double copy = ms_of([&p] {
      Solution c = p.solution;
      benchmark::DoNotOptimize(c.compute_order.data());
    });
    evaluations.push_back(evaluation);
    copies.push_back(copy);
    ratios.push_back(evaluation / copy);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["evaluation_ms"] = median(evaluations);
  state.counters["copy_ms"] = median(copies);
  state.counters["evaluation/copy"] = median(ratios);
  Report(state, p);
}

BENCHMARK(BM_EvaluateCandidate)
    ->ArgName("problem")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateCandidateIgnoringAllocation)
    ->ArgName("problem")
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopySolution)->ArgName("problem")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedEvaluationOverCopy)
    ->ArgName("problem")
    ->DenseRange(0, 2)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return nyra::bench::RunWithRatios(
      argc, argv,
      {{"BM_EvaluateCandidate/problem:0", "BM_CopySolution/problem:0"},
       {"BM_EvaluateCandidate/problem:1", "BM_CopySolution/problem:1"},
       {"BM_EvaluateCandidate/problem:2", "BM_CopySolution/problem:1"},
       {"BM_EvaluateCandidateIgnoringAllocation/problem:0", "BM_CopySolution/problem:0"}});
}
