// The measure of the simulator benchmarks: a simulator on a network of real size against the
// interpreter that does the same exact arithmetic and against the float32 interpreter on the
// same network, at one thread and in the same process. Each round runs the three roads one
// after the other; the counters are medians over the rounds ("sim_over_ref", "sim_over_fp32",
// the three times) and the simulated cycles per second of the median run. The outputs of the
// simulator and its interpreter must agree bit for bit, or the row reports an error.
#pragma once

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_float_resnet18.h"
#include "support/host_int8_net.h"
#include "support/host_quantized_net.h"

namespace nyra::bench::sim_ratio {

namespace ir = nyra::ir;
namespace execute = nyra::execute;

// 64 x 64 tiles over 512-entry accumulator banks: the accumulator is cut into 16 x 32
// sub-tiles, without which the deeper stages find no tile within the bank ("Cannot satisfy
// tile constraints").
inline const char* const kInt8Tiles =
    "max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
    "max_acc_tile_height: 16\nmax_acc_tile_width: 32\n";
inline const char* const kBf16Tiles = "max_tile_height: 64\nmax_tile_width: 64\n";
inline const char* const kFloat32Arch = "arch: AXOK160R0001";

struct Row {
  const char* name;
  const char* arch;
  const char* tiles;
  const char* sim_target;
  const char* ref_target;
  std::function<ir::Module()> build;
  // The float32 network of the same layers; null when `build` is one.
  std::function<ir::Module()> build_float32;
};

inline std::string Config(const char* tiles, const std::string& target) {
  return std::string(tiles) + "target: " + target + "\nscheduler_config:\n  mode: Fast\n";
}

// One compiled road: its executor, its function and float32 caller buffers (inputs, then
// outputs).
struct Road {
  std::string function;
  std::size_t inputs = 0;
  std::vector<std::vector<float>> io;
  std::unique_ptr<execute::Executor> executor;

  execute::ExecutorMetrics Run() {
    execute::IoBuffers ptrs;
    for (auto& b : io) ptrs.push_back(b.data());
    return execute::Execute(executor.get(), function, ptrs);
  }
};

inline Road MakeRoad(const ir::Module& mod, const char* arch, const std::string& config) {
  Road road;
  road.function = mod.functions.begin()->first;
  const ir::Graph& graph = mod.functions.begin()->second;
  for (const ir::NodeVariant& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>()) {
      road.io.push_back(nyra::test::UniformSamples(static_cast<std::size_t>(var->output.shape.size),
                                                   77 + static_cast<unsigned>(road.inputs++)));
    }
    if (const auto* out = node.get<ir::OutputNode>()) {
      for (const ir::Tensor& t : out->outputs) {
        road.io.emplace_back(static_cast<std::size_t>(t.shape.size), NAN);
      }
    }
  }
  road.executor = execute::CreateExecutor(nyra::compile::Compile(mod, arch, config),
                                          execute::DeviceRunTarget::NONE);
  return road;
}

// The three roads of a row, compiled once per process; `mismatch` is empty when one run of the
// simulator and of its interpreter gave the same output bytes.
struct RowRoads {
  Road sim, ref, fp32;
  std::string mismatch;
};

inline RowRoads& RoadsOf(const Row& row) {
  static std::map<std::string, RowRoads> all;
  const auto found = all.find(row.name);
  if (found != all.end()) return found->second;
  RowRoads& r = all[row.name];
  const ir::Module mod = row.build();
  const auto start = std::chrono::steady_clock::now();
  r.sim = MakeRoad(mod, row.arch, Config(row.tiles, row.sim_target));
  r.ref = MakeRoad(mod, row.arch, Config(row.tiles, row.ref_target));
  r.fp32 = MakeRoad(row.build_float32 ? row.build_float32() : mod, kFloat32Arch,
                    Config(kBf16Tiles, "Interpreter"));
  std::printf("%s: compiled the three roads in %.1f s\n", row.name,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  r.sim.Run();
  r.ref.Run();
  for (std::size_t b = r.sim.inputs; b < r.sim.io.size(); ++b) {
    if (std::memcmp(r.sim.io[b].data(), r.ref.io[b].data(), r.sim.io[b].size() * sizeof(float)) !=
        0) {
      r.mismatch = std::string(row.name) + ": output " + std::to_string(b - r.sim.inputs) +
                   " differs between the simulator and its interpreter";
    }
  }
  return r;
}

// FNV-1a over the bytes of the outputs: equal before and after a change of a simulator's speed
// shows that its results stayed bit-identical.
inline std::uint64_t OutputHash(const Road& road) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = road.inputs; i < road.io.size(); ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(road.io[i].data());
    for (std::size_t b = 0; b < road.io[i].size() * sizeof(float); ++b) {
      hash = (hash ^ bytes[b]) * 1099511628211ull;
    }
  }
  return hash;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

inline double MillisecondsOf(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Paired rounds at one thread: simulator, its interpreter, the float32 interpreter.
inline void BM_SimulatorOverInterpreters(benchmark::State& state, const Row* row) {
  RowRoads& r = RoadsOf(*row);
  if (!r.mismatch.empty()) {
    state.SkipWithError(r.mismatch.c_str());
    return;
  }
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  std::vector<double> sim_ms, ref_ms, fp32_ms, over_ref, over_fp32;
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    sim_ms.push_back(
        MillisecondsOf([&] { cycles = std::stoull(r.sim.Run().values.at("total_sim_cycles")); }));
    ref_ms.push_back(MillisecondsOf([&] { r.ref.Run(); }));
    fp32_ms.push_back(MillisecondsOf([&] { r.fp32.Run(); }));
    over_ref.push_back(sim_ms.back() / ref_ms.back());
    over_fp32.push_back(sim_ms.back() / fp32_ms.back());
    state.SetIterationTime(sim_ms.back() / 1000.0);
  }
  omp_set_num_threads(threads);
  const double sim = Median(sim_ms);
  const double cycles_per_second = sim > 0 ? static_cast<double>(cycles) / (sim / 1000.0) : 0.0;
  state.counters["sim_over_ref"] = Median(over_ref);
  state.counters["sim_over_fp32"] = Median(over_fp32);
  state.counters["sim_ms"] = sim;
  state.counters["ref_ms"] = Median(ref_ms);
  state.counters["fp32_ms"] = Median(fp32_ms);
  state.counters["sim_cycles"] = static_cast<double>(cycles);
  state.counters["cycles_per_s"] = cycles_per_second;
  std::printf(
      "%s: %s over %s %.2f, over the float32 Interpreter %.2f (medians of %zu rounds: %.1f, "
      "%.1f, %.1f ms); %llu simulated cycles, %.3g per second; output hash %016llx\n",
      row->name, row->sim_target, row->ref_target, Median(over_ref), Median(over_fp32),
      sim_ms.size(), sim, Median(ref_ms), Median(fp32_ms), static_cast<unsigned long long>(cycles),
      cycles_per_second, static_cast<unsigned long long>(OutputHash(r.sim)));
}

// The int8 ResNet-18 row of an architecture: 1x3x224x224, seeded weights and fixed scales,
// against InterpreterHw and the float32 ResNet-18 of the same layers.
inline Row Int8ResNet18Row(const char* name, const char* arch) {
  return {name,
          arch,
          kInt8Tiles,
          "Simulator",
          "InterpreterHw",
          [] { return nyra::test::HostInt8ResNet18(224, 224); },
          [] { return nyra::test::HostFloatResNet18(224); }};
}

// Registers `row` as "SimulatorOverInterpreters/<name>" with NYRA_BENCH_ROUNDS paired rounds
// (5 when unset).
inline void RegisterRow(const Row* row) {
  const char* rounds_text = std::getenv("NYRA_BENCH_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 5;
  benchmark::RegisterBenchmark((std::string("SimulatorOverInterpreters/") + row->name).c_str(),
                               BM_SimulatorOverInterpreters, row)
      ->Iterations(rounds)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace nyra::bench::sim_ratio
