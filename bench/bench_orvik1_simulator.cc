// The first-generation simulator playing a hand-built layer on the AXOM180R0002 preset: weight
// and tile loads, a 3 × 3 convolution over 64 channels, the activation pipeline and the store,
// at two tile sizes; and the Simulator artifact of a calibrated int8 CNN compiled for the same
// preset, run whole through its executor. Reports simulated cycles per second of wall time and
// the time ratio of the larger tile to the smaller. Last, int8 ResNet-18 (1x3x224x224) on the
// same preset against InterpreterHw and the float32 interpreter in paired rounds at one thread
// (sim_over_interpreters.h).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ip_translate/orvik1/simulator_core_orvik1.h"
#include "ip_translate/orvik1/unit_translation.h"
#include "sim_over_interpreters.h"
#include "support/host_quantized_net.h"

namespace {

namespace o1 = nyra::axo::orvik1;

std::vector<uint8_t> Record(const o1::Orvik1Instruction& instruction) {
  nyra::compile::SerDesInstruction r;
  std::visit([&](const auto& x) { r.instruction = x; }, instruction);
  return nyra::compile::WriteSimRecord(r);
}

// Per unit, the records of one layer on an n × n output tile.
std::map<nyra::compile::Unit, std::vector<std::vector<uint8_t>>> Layer(uint32_t n) {
  const o1::Unit load_w{o1::Mod::LoadWeight, 0}, load{o1::Mod::LoadTile, 0};
  const o1::Unit conv{o1::Mod::Convolution, 0}, act{o1::Mod::Act, 0};
  const o1::Unit store{o1::Mod::StoreTile, 0};
  const o1::Sema weights{load_w, conv, o1::Mem::WeightMem, 0};
  const o1::Sema tile{load, conv, o1::Mem::DataMem, 0};
  const o1::Sema sums{conv, act, o1::Mem::AccMem, 0};
  const o1::Sema bytes{act, store, o1::Mem::DataMem, 0};
  const uint32_t in = n + 2;
  std::map<nyra::compile::Unit, std::vector<std::vector<uint8_t>>> records;
  const auto add = [&](const o1::Unit& unit, const o1::Orvik1Instruction& instr) {
    records[nyra::compile::TranslateUnit(unit)].push_back(Record(instr));
  };
  add(load_w, o1::LoadWeight{.dest_addr = {0}, .count = 9 * 64, .incs = {{weights, true}}});
  add(load, o1::LoadTile{.local_addr = {0},
                         .tile_height = in,
                         .tile_width = in,
                         .tile_depth = 64,
                         .stride = in,
                         .incs = {{tile, true}}});
  add(conv, o1::Convolution{.output_height = n,
                            .output_width = n,
                            .input_height = in,
                            .input_width = in,
                            .input_stride = in,
                            .kernel_height = 3,
                            .kernel_width = 3,
                            .x_stride = 1,
                            .y_stride = 1,
                            .decs = {{weights, true}, {tile, true}},
                            .incs = {{sums, true}}});
  add(act, o1::RunPipeline{.output_addr = {8192},
                           .output_stride = n,
                           .input0_height = n,
                           .input0_width = n,
                           .decs = {{sums, true}},
                           .incs = {{bytes, true}}});
  add(store, o1::StoreTile{.local_addr = 8192,
                           .ddr_offset = in * in * 64,
                           .tile_height = n,
                           .tile_width = n,
                           .stride = n,
                           .decs = {{bytes, true}}});
  return records;
}

void BM_Orvik1Layer(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const auto records = Layer(n);
  const auto arch = nyra::axo::Arch::FromString("arch: AXOM180R0002").value();
  nyra::sim::Simulator sim(arch, {}, {});
  sim.ResizeDataBuffer(static_cast<int>((n + 2) * (n + 2) * 64 + n * n * 64));
  sim.ResizeWeightBuffer(9 * 64 * 64);
  for (size_t k = 0; k < 9 * 64 * 64; ++k) sim.WeightBufferPtr()[k] = static_cast<uint8_t>(k % 7);
  int64_t cycles = 0;
  for (auto _ : state) {
    for (const auto& [unit, list] : records) sim.SetInstructions(unit, list);
    const int before = sim.GetElapsedLatency();
    if (!sim.DoIt(0)) state.SkipWithError("the layer locked");
    cycles += sim.GetElapsedLatency() - before;
  }
  state.counters["cycles_per_second"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Orvik1Layer)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

// The network of the Simulator road's cross-check (3 × 16 × 16 in, 8 × 16 × 16 out, no
// depthwise layer), compiled once; every iteration is one run of the artifact's executor,
// which builds its own simulator.
void BM_Orvik1CompiledCnn(benchmark::State& state) {
  const nyra::ir::Module mod = nyra::test::QuantizeByCalibration(
      nyra::test::HostSimCheckCnnModule(/*depthwise=*/false, /*concat=*/true), "simcnn", 2);
  const auto executor = nyra::execute::CreateExecutor(
      nyra::compile::Compile(mod, "arch: AXOM180R0002",
                             "max_tile_height: 64\nmax_tile_width: 64\ntarget: Simulator\n"
                             "scheduler_config:\n  mode: Fast\n"),
      nyra::execute::DeviceRunTarget::NONE);
  std::vector<float> input = nyra::test::UniformSamples(3 * 16 * 16, 11);
  std::vector<float> output(8 * 16 * 16);
  nyra::execute::IoBuffers io{input.data(), output.data()};
  uint64_t cycles = 0;
  for (auto _ : state) {
    cycles += std::stoull(executor->Run("simcnn", io).values.at("total_sim_cycles"));
  }
  state.counters["cycles_per_second"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Orvik1CompiledCnn)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  static const nyra::bench::sim_ratio::Row resnet18 = nyra::bench::sim_ratio::Int8ResNet18Row(
      "Int8ResNet18_Orvik1_AXOM180R0002", "arch: AXOM180R0002");
  nyra::bench::sim_ratio::RegisterRow(&resnet18);
  return nyra::bench::RunWithRatios(argc, argv, {{"BM_Orvik1Layer/32", "BM_Orvik1Layer/16"}});
}
