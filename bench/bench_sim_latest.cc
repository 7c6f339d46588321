// The generic IP simulator on tiled int8 convolution layers: per tile a LoadTile, a 3 × 3
// Convolution, a RunPipeline and a StoreTile, double-buffered and synchronised by semaphores
// as the translator's programs are. Reports the simulated cycles and the simulated cycles per
// second of wall time, and the ratio of the simulator's wall time to the int8 interpreter's
// evaluation of the same convolution (QuantizedConv2dImpl in a quantized interpreter).
// Then whole networks on the Simulator road: the calibrated check CNN's Simulator artifact
// (with its depthwise layer on AXOK145T0001, without it and with reduction runs on
// AXOK185R0003) and a ResNet-18-shaped int8 network on AXOK185R0003, each run through
// CreateExecutor against the InterpreterHw artifact of the same module (on one and on four
// OpenMP threads). Before timing, one run of both must give the same output bytes, else the
// benchmark stops with an error. Last, int8 ResNet-18 (1x3x224x224) on AXOK185R0003 against
// InterpreterHw and the float32 interpreter in paired rounds at one thread
// (sim_over_interpreters.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>

#include "base/nop_utils.h"
#include "bench_ratio.h"
#include "compile/nv_compile.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "execute/nv_execute.h"
#include "interpreter/interpreter.h"
#include "ip_translate/latest/simulator_core.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "sim_over_interpreters.h"
#include "support/host_int8_net.h"
#include "support/host_quantized_net.h"

namespace {

namespace axo = nyra::axo;
using nyra::ir::DataType;

struct Layer {
  const char* name;
  const char* arch;
  int hw;         // input and output height and width (3 × 3 kernel, padding 1)
  int tile_rows;  // output rows per tile
};

const Layer kLayers[] = {
    {"AXOK185R0003_56x56x32", "arch: AXOK185R0003", 56, 8},
    {"AXOK185R0003_112x112x32", "arch: AXOK185R0003", 112, 4},
    {"AXOK145T0001_56x56x32", "arch: AXOK145T0001", 56, 8},
};

constexpr uint32_t kC = 32;  // both presets have 32 lanes: one channel pane in and out

using Records = std::map<nyra::compile::Unit, std::vector<std::vector<uint8_t>>>;

template <typename I>
std::vector<uint8_t> Record(const I& instruction) {
  nyra::compile::SerDesInstruction r;
  r.instruction = instruction;
  return nyra::NopSerialize(r);
}

axo::Sema S(axo::Mod from, axo::Mod to, axo::Mem mem, uint32_t war) {
  return axo::Sema{axo::Unit{from, 0}, axo::Unit{to, 0}, mem, war};
}

// The layer's program: weights loaded once; tile t uses data, accumulator and output buffers
// t mod 2, and waits for tile t - 2 to free them (write-after-read semaphores).
Records LayerProgram(const Layer& l) {
  using M = axo::Mod;
  const axo::Sema weights = S(M::LoadWeight, M::Convolution, axo::Mem::WeightMem, 0);
  const axo::Sema loaded = S(M::LoadTile, M::Convolution, axo::Mem::DataMem, 0);
  const axo::Sema input_free = S(M::Convolution, M::LoadTile, axo::Mem::DataMem, 1);
  const axo::Sema convolved = S(M::Convolution, M::Act, axo::Mem::AccMem, 0);
  const axo::Sema acc_free = S(M::Act, M::Convolution, axo::Mem::AccMem, 1);
  const axo::Sema activated = S(M::Act, M::StoreTile, axo::Mem::DataMem, 0);
  const axo::Sema output_free = S(M::StoreTile, M::Act, axo::Mem::DataMem, 1);

  Records records;
  auto& load_weight = records[{nyra::compile::Module::LOAD_WEIGHT, 0}];
  auto& load = records[{nyra::compile::Module::LOAD_TILE, 0}];
  auto& conv = records[{nyra::compile::Module::CONVOLUTION, 0}];
  auto& act = records[{nyra::compile::Module::ACTIVATION, 0}];
  auto& store = records[{nyra::compile::Module::STORE_TILE, 0}];

  axo::LoadWeight lw{.dest_addr = {0}, .count = 9 * kC};
  lw.incs = {{weights, true}};
  load_weight.push_back(Record(lw));

  const uint32_t w = static_cast<uint32_t>(l.hw);
  const int tiles = l.hw / l.tile_rows;
  for (int t = 0; t < tiles; ++t) {
    const uint32_t b = static_cast<uint32_t>(t % 2);
    const bool waits = t >= 2;         // the buffers of tile t - 2 must be free
    const bool frees = t + 2 < tiles;  // a later tile reuses this tile's buffers
    const int first_row = std::max(t * l.tile_rows - 1, 0);
    const int last_row = std::min(t * l.tile_rows + l.tile_rows, l.hw - 1);
    const uint32_t rows = static_cast<uint32_t>(last_row - first_row + 1);
    const uint32_t in_addr = b * 8192;
    const uint32_t acc_addr = b * 512;
    const uint32_t out_addr = (2 + b) * 8192;
    const uint32_t out_pixels = static_cast<uint32_t>(l.tile_rows) * w;

    axo::LoadTile lt{.local_addr = {in_addr},
                     .ddr_offset = static_cast<uint32_t>(first_row) * w * kC,
                     .tile_height = rows,
                     .tile_width = w,
                     .tile_depth = kC,
                     .stride = w};
    lt.decs = {{input_free, waits}};
    lt.incs = {{loaded, true}};
    load.push_back(Record(lt));

    axo::Convolution cv{.output_addr = acc_addr,
                        .output_height = static_cast<uint32_t>(l.tile_rows),
                        .output_width = w,
                        .input_addr = in_addr,
                        .input_height = rows,
                        .input_width = w,
                        .input_stride = w,
                        .top_pad = t == 0 ? 1u : 0u,
                        .left_pad = 1,
                        .kernel_height = 3,
                        .kernel_width = 3,
                        .x_stride = 1,
                        .y_stride = 1,
                        .zero_point = 128};
    cv.decs = {{weights, t == 0}, {loaded, true}, {acc_free, waits}};
    cv.incs = {{input_free, frees}, {convolved, true}};
    conv.push_back(Record(cv));

    axo::RunPipeline rp{.pattern_selector = 3,
                        .output_addr = {out_addr},
                        .output_stride = w,
                        .input0_addr = acc_addr,
                        .input0_height = static_cast<uint32_t>(l.tile_rows),
                        .input0_width = w};
    rp.decs = {{convolved, true}, {output_free, waits}};
    rp.incs = {{acc_free, frees}, {activated, true}};
    act.push_back(Record(rp));

    axo::StoreTile st{.local_addr = out_addr,
                      .ddr_offset = static_cast<uint32_t>(l.hw * l.hw) * kC +
                                    static_cast<uint32_t>(t) * out_pixels * kC,
                      .tile_height = static_cast<uint32_t>(l.tile_rows),
                      .tile_width = w,
                      .stride = w};
    st.decs = {{activated, true}};
    st.incs = {{output_free, frees}};
    store.push_back(Record(st));
  }
  return records;
}

// One run as the simulator runner makes it: a fresh simulator, the parameters and the input
// copied in, every unit's records handed over, the run.
int64_t RunLayer(const Layer& l, const Records& records, const std::vector<uint8_t>& input,
                 const std::vector<uint8_t>& weights) {
  auto sim = std::make_unique<nyra::sim::Simulator>(axo::Arch::FromString(l.arch).value(),
                                                    std::map<std::string, void*>{},
                                                    std::map<std::string, nyra::ir::Shape>{});
  for (int slot : {0, 1}) sim->act_states()[0].multiplier[slot].assign(kC, 1 << 18);
  sim->ResizeWeightBuffer(static_cast<int>(weights.size()));
  std::copy(weights.begin(), weights.end(), sim->WeightBufferPtr());
  sim->ResizeDataBuffer(static_cast<int>(2 * input.size()));
  std::copy(input.begin(), input.end(), sim->DataBufferPtr());
  for (const auto& [unit, list] : records) sim->SetInstructions(unit, list);
  if (!sim->DoIt(0)) throw std::runtime_error(std::string(l.name) + " did not complete");
  benchmark::DoNotOptimize(sim->DataBufferPtr()[input.size()]);
  return sim->GetElapsedLatency();
}

void BM_SimLatest(benchmark::State& state, Layer l) {
  const Records records = LayerProgram(l);
  std::vector<uint8_t> input(static_cast<size_t>(l.hw * l.hw) * kC);
  std::vector<uint8_t> weights(9 * kC * kC);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<uint8_t>(i * 13);
  int64_t cycles = 0;
  for (auto _ : state) cycles = RunLayer(l, records, input, weights);
  state.counters["sim_cycles"] = static_cast<double>(cycles);
  state.counters["sim_cycles_per_s"] = benchmark::Counter(
      static_cast<double>(cycles), benchmark::Counter::kIsIterationInvariantRate);
}

nyra::ir::Tensor T(const std::string& id, DataType type, std::vector<std::int32_t> e,
                   nyra::ir::Layout layout = nyra::ir::layout::NCHW) {
  return {type, nyra::ir::Shape(std::move(e), std::move(layout)), id};
}

// The same convolution (1 × 32 × hw × hw, 32 output channels, 3 × 3, padding 1) in the int8
// interpreter, its constants evaluated once.
void BM_InterpreterHwConv(benchmark::State& state, Layer l) {
  nyra::ir::InternalGraph graph;
  auto& ops = graph.operators;
  const int c = static_cast<int>(kC);
  ops.emplace_back(nyra::ir::Var{T("unused", DataType::Int8, {1}, nyra::ir::layout::x)});
  nyra::ir::QuantizedConv2d n;
  n.dilations = {1, 1};
  n.padding = {1, 1, 1, 1};
  n.strides = {1, 1};
  n.groups = 1;
  n.output_channels = c;
  n.input = T("in", DataType::UInt8, {1, c, l.hw, l.hw});
  n.weight = T("w", DataType::Int8, {c, c, 3, 3}, nyra::ir::layout::OIHW);
  n.input_scale = T("in_scale", DataType::Float32, {1}, nyra::ir::layout::x);
  n.input_zero_point = T("in_zp", DataType::Int32, {1}, nyra::ir::layout::x);
  n.weight_scale = T("w_scale", DataType::Float32, {1}, nyra::ir::layout::x);
  n.weight_zero_point = T("w_zp", DataType::Int32, {1}, nyra::ir::layout::x);
  n.output = T("out", DataType::Int32, {1, c, l.hw, l.hw});
  std::vector<std::int8_t> input(static_cast<std::size_t>(n.input.shape.size));
  std::vector<std::int8_t> weight(static_cast<std::size_t>(n.weight.shape.size));
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::int8_t>(i * 7);
  for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<std::int8_t>(i * 13);
  ops.emplace_back(nyra::ir::Int8VecConstant{input, n.input});
  ops.emplace_back(nyra::ir::Int8VecConstant{weight, n.weight});
  ops.emplace_back(nyra::ir::FloatVecConstant{{0.02f}, n.input_scale});
  ops.emplace_back(nyra::ir::Int32VecConstant{{128}, n.input_zero_point});
  ops.emplace_back(nyra::ir::FloatVecConstant{{0.01f}, n.weight_scale});
  ops.emplace_back(nyra::ir::Int32VecConstant{{0}, n.weight_zero_point});
  ops.emplace_back(n);
  ops.emplace_back(nyra::ir::OutputNode{{n.output}});
  auto interpreter = std::make_unique<nyra::execute::interpreter::QtzInterpreter>(
      graph, "bench", nyra::Arch::FromString(l.arch).value(), nyra::compile::CCfg());
  interpreter->BindOperators<nyra::execute::interpreter::QtzInterpreter::QtzInterpreterOpBinder>();
  for (const auto& [id, op] : interpreter->op_impls()) {
    if (id != "out") op->Evaluate();
  }
  nyra::execute::interpreter::InterpreterOpImpl* conv = interpreter->op_impls().at("out").get();
  for (auto _ : state) conv->Evaluate();
}

// --- whole networks on the Simulator road ---

const char* const kTiles64 = "max_tile_height: 64\nmax_tile_width: 64\n";
// The preset's accumulator banks hold 512 entries: large layers cut their tiles into 16 x 32
// accumulator sub-tiles.
const char* const kTilesSmallAcc =
    "max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
    "max_acc_tile_height: 16\nmax_acc_tile_width: 32\n";

struct Network {
  const char* name;
  const char* arch;
  const char* tiles;      // tile limits of the compile configuration
  const char* scheduler;  // extra scheduler_config lines
  std::function<nyra::ir::Module()> build;
};

const Network kNetworks[] = {
    {"SimCnn_AXOK145T0001", "arch: AXOK145T0001", kTiles64, "",
     [] {
       return nyra::test::QuantizeByCalibration(nyra::test::HostSimCheckCnnModule(true, true),
                                                "simcnn");
     }},
    {"SimCnn_AXOK185R0003", "arch: AXOK185R0003", kTiles64, "  wide_input_mode: true\n",
     [] {
       return nyra::test::QuantizeByCalibration(nyra::test::HostSimCheckCnnModule(false, true),
                                                "simcnn");
     }},
    {"ResNet18_224x224_AXOK185R0003", "arch: AXOK185R0003", kTilesSmallAcc, "",
     [] { return nyra::test::HostInt8ResNet18(224, 224); }},
};

std::string RoadConfig(const Network& n, const std::string& target) {
  return std::string(n.tiles) + "target: " + target + "\nscheduler_config:\n  mode: Fast\n" +
         n.scheduler;
}

// The network's module, function name and both executors, built once per process.
struct Road {
  std::string function;
  std::vector<std::vector<float>> io;  // float32 caller buffers: inputs, then outputs
  std::unique_ptr<nyra::execute::Executor> sim;
  std::unique_ptr<nyra::execute::Executor> hw;
  std::string mismatch;  // empty when one run of both gave the same output bytes
};

nyra::execute::IoBuffers Pointers(std::vector<std::vector<float>>& io) {
  nyra::execute::IoBuffers ptrs;
  for (auto& b : io) ptrs.push_back(b.data());
  return ptrs;
}

const Road& RoadOf(const Network& n) {
  static std::map<std::string, Road> roads;
  auto found = roads.find(n.name);
  if (found != roads.end()) return found->second;
  Road& road = roads[n.name];
  const nyra::ir::Module mod = n.build();
  road.function = mod.functions.begin()->first;
  const nyra::ir::Graph& graph = mod.functions.begin()->second;
  std::size_t inputs = 0;
  for (const nyra::ir::NodeVariant& node : graph.operators) {
    if (const auto* var = node.get<nyra::ir::Var>()) {
      road.io.push_back(nyra::test::UniformSamples(static_cast<std::size_t>(var->output.shape.size),
                                                   77 + static_cast<unsigned>(inputs)));
      ++inputs;
    }
  }
  for (const nyra::ir::Tensor& out : graph.operators.back().get<nyra::ir::OutputNode>()->outputs) {
    road.io.emplace_back(static_cast<std::size_t>(out.shape.size), NAN);
  }
  road.sim =
      nyra::execute::CreateExecutor(nyra::compile::Compile(mod, n.arch, RoadConfig(n, "Simulator")),
                                    nyra::execute::DeviceRunTarget::NONE);
  road.hw = nyra::execute::CreateExecutor(
      nyra::compile::Compile(mod, n.arch, RoadConfig(n, "InterpreterHw")),
      nyra::execute::DeviceRunTarget::NONE);
  std::vector<std::vector<float>> sim_io = road.io, hw_io = road.io;
  nyra::execute::IoBuffers sim_ptrs = Pointers(sim_io), hw_ptrs = Pointers(hw_io);
  nyra::execute::Execute(road.sim.get(), road.function, sim_ptrs);
  nyra::execute::Execute(road.hw.get(), road.function, hw_ptrs);
  for (std::size_t b = inputs; b < road.io.size(); ++b) {
    if (std::memcmp(sim_io[b].data(), hw_io[b].data(), sim_io[b].size() * sizeof(float)) != 0) {
      road.mismatch = std::string(n.name) + ": output " + std::to_string(b - inputs) +
                      " differs between Simulator and InterpreterHw";
    }
  }
  return road;
}

void BM_SimRoad(benchmark::State& state, const Network* n) {
  const Road& road = RoadOf(*n);
  if (!road.mismatch.empty()) {
    state.SkipWithError(road.mismatch.c_str());
    return;
  }
  std::vector<std::vector<float>> io = road.io;
  nyra::execute::IoBuffers ptrs = Pointers(io);
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    const nyra::execute::ExecutorMetrics metrics =
        nyra::execute::Execute(road.sim.get(), road.function, ptrs);
    cycles = std::stoull(metrics.values.at("total_sim_cycles"));
  }
  state.counters["sim_cycles"] = static_cast<double>(cycles);
  state.counters["sim_cycles_per_s"] = benchmark::Counter(
      static_cast<double>(cycles), benchmark::Counter::kIsIterationInvariantRate);
}

// On state.range(0) OpenMP threads; the simulator runs on one.
void BM_InterpreterHwRoad(benchmark::State& state, const Network* n) {
  const Road& road = RoadOf(*n);
  std::vector<std::vector<float>> io = road.io;
  nyra::execute::IoBuffers ptrs = Pointers(io);
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) nyra::execute::Execute(road.hw.get(), road.function, ptrs);
  omp_set_num_threads(threads);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> ratios;
  for (const Layer& l : kLayers) {
    const std::string sim = std::string("SimLatest/") + l.name;
    const std::string interp = std::string("InterpreterHwConv/") + l.name;
    benchmark::RegisterBenchmark(sim.c_str(), BM_SimLatest, l)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(interp.c_str(), BM_InterpreterHwConv, l)
        ->Unit(benchmark::kMillisecond);
    ratios.emplace_back(sim, interp);
  }
  for (const Network& n : kNetworks) {
    const std::string sim = std::string("SimRoad/") + n.name;
    const std::string interp = std::string("InterpreterHwRoad/") + n.name;
    benchmark::RegisterBenchmark(sim.c_str(), BM_SimRoad, &n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(interp.c_str(), BM_InterpreterHwRoad, &n)
        ->Arg(1)
        ->Arg(4)
        ->Unit(benchmark::kMillisecond);
    ratios.emplace_back(sim, interp + "/1");
    ratios.emplace_back(sim, interp + "/4");
  }
  static const nyra::bench::sim_ratio::Row resnet18 = nyra::bench::sim_ratio::Int8ResNet18Row(
      "Int8ResNet18_Latest_AXOK185R0003", "arch: AXOK185R0003");
  nyra::bench::sim_ratio::RegisterRow(&resnet18);
  return nyra::bench::RunWithRatios(argc, argv, ratios);
}
