// Cutting a ResNet-18-shaped fused int8 graph into subgraphs, and tiling every subgraph, at
// two input sizes; the ratio between the sizes shows how the work grows with the image.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/relations.h"
#include "support/fused_int8_graph.h"
#include "virtual/data_deps.h"
#include "virtual/graph/cut_graph.h"
#include "virtual/graph/graph_cut_optimize.h"

namespace {

using nyra::Arch;
using nyra::compile::CCfg;

// The local static is parsed at the first call and kept until the process ends, so every benchmark
// here shares one instance and no parse falls into a later iteration. The result is dereferenced
// directly, so the text must be one that FromString accepts.
const Arch& BenchArch() {
  static const Arch arch = *Arch::FromString("arch: AXOK185R0003\n");
  return arch;
}

const CCfg& BenchConfig() {
  static const CCfg config = *CCfg::FromString("max_tile_height: 64\nmax_tile_width: 64\n");
  return config;
}

void BM_PassCutGraph(benchmark::State& state) {
  // The graph is built before the loop, which leaves only the cutting pass in the measured time.
  const int side = static_cast<int>(state.range(0));
  const nyra::ir::InternalGraph graph = nyra::test::ResNet18Int8Graph(side, side);
  std::size_t subgraphs = 0;
  for (auto _ : state) {
    const auto cut = nyra::compile::PassCutGraph(graph, BenchArch(), BenchConfig());
    subgraphs = cut.size();
    benchmark::DoNotOptimize(cut.data());
  }
  state.counters["subgraphs"] = static_cast<double>(subgraphs);
}

// Tile sizes and tile records of every subgraph of the cut graph.
void BM_TileSubgraphs(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  // Cut once ahead of the loop: the iterations measure tile sizing and dependency records, not the
  // cut.
  const auto cut = nyra::compile::PassCutGraph(nyra::test::ResNet18Int8Graph(side, side),
                                               BenchArch(), BenchConfig());
  std::map<int, nyra::compile::Relations> relations;
  for (std::size_t i = 0; i < cut.size(); ++i) relations.emplace(static_cast<int>(i), cut[i]);
  std::size_t tiles = 0;
  for (auto _ : state) {
    // Reset in each iteration, so the counter reports the total of one pass and does not grow with
    // the iteration count.
    tiles = 0;
    for (const auto& [index, rel] : relations) {
      const auto sizes = nyra::compile::GetTileSize(rel, BenchArch(), BenchConfig());
      // A subgraph that gets no tile size has no dependencies computed and adds nothing to the
      // counter.
      if (!sizes) continue;
      const auto deps = nyra::compile::GetDependencies(rel, *sizes, false);
      tiles += deps.size();
      benchmark::DoNotOptimize(&deps);
    }
  }
  state.counters["tiled_outputs"] = static_cast<double>(tiles);
}

// The cut followed by the greedy merge of its subgraphs, per graph.
void BM_CutAndOptimise(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const nyra::ir::InternalGraph graph = nyra::test::ResNet18Int8Graph(side, side);
  const nyra::compile::SubgraphCompiler compiler{BenchArch(), BenchConfig(), nullptr,
                                                 nyra::compile::Relations(graph), nullptr};
  const std::vector<std::string> outputs = graph.GetOutputs();
  std::size_t subgraphs = 0;
  for (auto _ : state) {
    // The cut is repeated inside the loop, so this time includes what BM_PassCutGraph measures;
    // the difference between the two is roughly the cost of the merge.
    const auto cut = nyra::compile::PassCutGraph(graph, BenchArch(), BenchConfig());
    const auto merged = nyra::compile::PassOptimiseSubgraphCutting(cut, outputs, compiler, "");
    subgraphs = merged.size();
    benchmark::DoNotOptimize(merged.data());
  }
  state.counters["subgraphs"] = static_cast<double>(subgraphs);
}

// Doubling the side from 224 to 448 gives four times the pixels, so work linear in the image area
// shows a ratio near 4 and work independent of it a ratio near 1.
BENCHMARK(BM_PassCutGraph)->Arg(224)->Arg(448)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileSubgraphs)->Arg(224)->Arg(448)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CutAndOptimise)->Arg(224)->Arg(448)->Unit(benchmark::kMillisecond);

}  // namespace

// Each pair names the larger size first and the smaller second, spelled as the registered function
// name, a slash and its Arg value; renaming a benchmark or changing an Arg means changing the pair
// too.
int main(int argc, char** argv) {
  return nyra::bench::RunWithRatios(argc, argv,
                                    {{"BM_PassCutGraph/448", "BM_PassCutGraph/224"},
                                     {"BM_TileSubgraphs/448", "BM_TileSubgraphs/224"},
                                     {"BM_CutAndOptimise/448", "BM_CutAndOptimise/224"}});
}
