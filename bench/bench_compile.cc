// The compile road on a ResNet-18-shaped int8 network (1x3x224x224, seeded weights, fixed
// scales) for the Empty target of preset AXOM180R0001: every stage of CompileToLow, in Fast
// and in Slow scheduling (100 main iterations, one partition), with one and with four compiler
// workers. Prints the compile times and the speed-up of four workers, and per subgraph and in
// total the scheduler's makespan against its busiest-unit bound. The records of one and of
// four workers must be identical: a difference fails the run and the program's exit status.
// The bf16 road is measured on a transformer block for SimulatorBf16 on the second-generation
// preset, with the same comparison of one and four workers.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <nop/serializer.h>
#include <nop/utility/stream_writer.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "func_low.h"
#include "nv_compile.h"
#include "support/host_int8_net.h"
#include "support/host_transformer.h"
#include "virtual/instruction_printer.h"

namespace {

const std::string kArch = "arch: AXOM180R0001";

// The architecture's 64 x 64 tile over its 512-entry accumulator banks: the accumulator is
// cut into 16 x 32 sub-tiles, so the data bank alone bounds the tile.
const std::string kTiles =
    "target: Empty\nmax_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
    "max_acc_tile_height: 16\nmax_acc_tile_width: 32\n";

std::string Config(bool slow, unsigned workers) {
  std::string cfg = kTiles + "compiler_workers: " + std::to_string(workers) + "\n";
  if (slow) {
    cfg += "scheduler_config:\n  mode: Slow\n  main_scheduling_iterations: 100\n  partitions: 1\n";
  } else {
    cfg += "scheduler_config:\n  mode: Fast\n";
  }
  return cfg;
}

const nyra::ir::Module& Network() {
  static const nyra::ir::Module mod = nyra::test::HostInt8ResNet18(224, 224);
  return mod;
}

// The scheduler's closing line of every subgraph: "<name>: makespan <m> cycles, busiest unit
// <b> cycles".
struct Makespan {
  std::string name;
  long long makespan = 0;
  long long busiest = 0;
};

class MakespanSink : public google::LogSink {
 public:
  MakespanSink() { google::AddLogSink(this); }
  ~MakespanSink() override { google::RemoveLogSink(this); }
  MakespanSink(const MakespanSink&) = delete;
  MakespanSink& operator=(const MakespanSink&) = delete;

  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, std::size_t length) override {
    static const std::regex kLine(R"((.*): makespan (\d+) cycles, busiest unit (\d+) cycles)");
    const std::string text(message, length);
    std::smatch m;
    if (!std::regex_match(text, m, kLine)) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({m[1], std::stoll(m[2]), std::stoll(m[3])});
  }
  std::vector<Makespan> Take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::move(lines_);
  }

 private:
  std::mutex mutex_;
  std::vector<Makespan> lines_;
};

// ---- Record comparison: field by field, every member of every record ----

template <typename T>
bool SameByValue(const T& a, const T& b) {
  return a == b;
}

bool SameIo(const nyra::compile::SubGraphIoArea& a, const nyra::compile::SubGraphIoArea& b) {
  nop::Serializer<nop::StreamWriter<std::stringstream>> wa, wb;
  if (!wa.Write(a) || !wb.Write(b)) return false;
  return wa.writer().stream().str() == wb.writer().stream().str();
}

// The printed form of an instruction names its kind, ids and every field.
std::string Printed(const nyra::compile::instructions::LoweredInstructionVariant& instruction) {
  std::ostringstream text;
  text << instruction;
  return text.str();
}

// Where the two maps first differ, or empty when they are identical.
std::string FirstDifference(const std::map<std::string, nyra::compile::FuncLow>& a,
                            const std::map<std::string, nyra::compile::FuncLow>& b) {
  if (a.size() != b.size()) return "function count";
  for (auto fa = a.begin(), fb = b.begin(); fa != a.end(); ++fa, ++fb) {
    if (fa->first != fb->first) return "function names";
    const nyra::compile::FuncLow& x = fa->second;
    const nyra::compile::FuncLow& y = fb->second;
    if (x.params != y.params) return fa->first + ": parameters";
    if (!(x.identities == y.identities)) return fa->first + ": identities";
    if (x.subfunctions.size() != y.subfunctions.size()) return fa->first + ": subgraph count";
    for (std::size_t i = 0; i < x.subfunctions.size(); ++i) {
      const nyra::compile::SubFuncLow& s = x.subfunctions[i];
      const nyra::compile::SubFuncLow& t = y.subfunctions[i];
      const std::string where = fa->first + " subgraph " + std::to_string(s.index) + ": ";
      if (s.index != t.index) return where + "index";
      if (s.spill_size != t.spill_size) return where + "spill size";
      if (!SameIo(s.io, t.io)) return where + "I/O area";
      if (!SameByValue(s.units, t.units)) return where + "units";
      if (!SameByValue(s.buffers, t.buffers)) return where + "buffers";
      if (s.program.size() != t.program.size()) return where + "program length";
      for (std::size_t k = 0; k < s.program.size(); ++k) {
        const auto& p = s.program[k];
        const auto& q = t.program[k];
        if (Printed(p.instruction) != Printed(q.instruction) || p.flags.incs != q.flags.incs ||
            p.flags.decs != q.flags.decs) {
          return where + "instruction " + std::to_string(k);
        }
      }
    }
  }
  return {};
}

// ---- The runs ----

struct Result {
  double seconds = 0;
  std::vector<Makespan> makespans;
  std::map<std::string, nyra::compile::FuncLow> records;
};

std::map<std::string, Result>& Results() {
  static std::map<std::string, Result> results;
  return results;
}

bool& Failed() {
  static bool failed = false;
  return failed;
}

std::string Key(bool slow, unsigned workers) {
  return std::string(slow ? "Slow" : "Fast") + "/" + std::to_string(workers);
}

// Compiles `mod` once per iteration, timing each; the last iteration's records and makespans
// stay in `result`. A failed compile skips the benchmark and returns false.
bool TimedCompiles(benchmark::State& state, const nyra::ir::Module& mod, const std::string& arch,
                   const std::string& cfg, Result& result) {
  for (auto _ : state) {
    MakespanSink sink;
    const auto start = std::chrono::steady_clock::now();
    try {
      result.records = nyra::compile::CompileToLow(mod, arch, cfg);
    } catch (const std::exception& e) {
      Failed() = true;
      state.SkipWithError(e.what());
      return false;
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(result.seconds);
    result.makespans = sink.Take();
  }
  return true;
}

// (sum of makespans, sum of busiest-unit bounds) over the subgraphs.
std::pair<long long, long long> Totals(const Result& result) {
  long long makespan = 0, busiest = 0;
  for (const Makespan& m : result.makespans) {
    makespan += m.makespan;
    busiest += m.busiest;
  }
  return {makespan, busiest};
}

// A run with several workers must give the records of the one-worker run stored under
// `one_key`; reports the speed-up over it.
void CompareWithOneWorker(benchmark::State& state, unsigned workers, const std::string& one_key,
                          const Result& result) {
  if (workers == 1) return;
  const auto one = Results().find(one_key);
  if (one == Results().end()) {
    Failed() = true;
    state.SkipWithError("the one-worker run did not run first");
    return;
  }
  state.counters["speedup"] = one->second.seconds / result.seconds;
  const std::string difference = FirstDifference(one->second.records, result.records);
  if (!difference.empty()) {
    Failed() = true;
    state.SkipWithError(
        ("records of 1 and " + std::to_string(workers) + " workers differ: " + difference).c_str());
  }
}

void BM_CompileToLow(benchmark::State& state) {
  const bool slow = state.range(0) != 0;
  const unsigned workers = static_cast<unsigned>(state.range(1));
  const std::string cfg = Config(slow, workers);
  const nyra::ir::Module& mod = Network();
  Result result;
  if (!TimedCompiles(state, mod, kArch, cfg, result)) return;
  const auto [makespan, busiest] = Totals(result);
  const nyra::compile::FuncLow& f = result.records.begin()->second;
  state.counters["subgraphs"] = static_cast<double>(f.subfunctions.size());
  state.counters["makespan"] = static_cast<double>(makespan);
  state.counters["busiest_unit"] = static_cast<double>(busiest);
  state.counters["makespan/bound"] = busiest > 0 ? static_cast<double>(makespan) / busiest : 0.0;
  CompareWithOneWorker(state, workers, Key(slow, 1), result);
  Results()[Key(slow, workers)] = std::move(result);
}

// One iteration each: a compile takes seconds. The one-worker run of a mode precedes the
// four-worker run, which is compared with it.
BENCHMARK(BM_CompileToLow)
    ->ArgNames({"slow", "workers"})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The bf16 road: a transformer block (B 1, N 16, E 64, two heads) for SimulatorBf16 on the
// second-generation preset AXOM180R0003, Fast scheduling, with one and four workers. It is one
// matrix subgraph, so four workers only widen the scheduler's search pool.
const std::string kBf16Arch = "arch: AXOM180R0003";

std::string Bf16Config(unsigned workers) {
  return "target: SimulatorBf16\nmax_tile_height: 64\nmax_tile_width: 64\ncompiler_workers: " +
         std::to_string(workers) + "\nscheduler_config:\n  mode: Fast\n";
}

const nyra::ir::Module& TransformerBlock() {
  static const nyra::ir::Module mod = nyra::test::HostTransformerBlockModule();
  return mod;
}

std::string Bf16Key(unsigned workers) { return "bf16/" + std::to_string(workers); }

void BM_CompileToLowBf16Transformer(benchmark::State& state) {
  const unsigned workers = static_cast<unsigned>(state.range(0));
  const std::string cfg = Bf16Config(workers);
  Result result;
  if (!TimedCompiles(state, TransformerBlock(), kBf16Arch, cfg, result)) return;
  const auto [makespan, busiest] = Totals(result);
  std::size_t instructions = 0;
  for (const auto& sub : result.records.begin()->second.subfunctions) {
    instructions += sub.program.size();
  }
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["makespan"] = static_cast<double>(makespan);
  state.counters["makespan/bound"] = busiest > 0 ? static_cast<double>(makespan) / busiest : 0.0;
  CompareWithOneWorker(state, workers, Bf16Key(1), result);
  Results()[Bf16Key(workers)] = std::move(result);
}

// A compile of the block takes milliseconds: repeated, and the one-worker run first.
BENCHMARK(BM_CompileToLowBf16Transformer)
    ->ArgNames({"workers"})
    ->Arg(1)
    ->Arg(4)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void PrintSummary() {
  for (const bool slow : {false, true}) {
    const auto one = Results().find(Key(slow, 1));
    const auto four = Results().find(Key(slow, 4));
    if (one == Results().end()) continue;
    std::printf("\n%s mode: 1 worker %.2f s", slow ? "Slow" : "Fast", one->second.seconds);
    if (four != Results().end()) {
      std::printf(", 4 workers %.2f s, speed-up %.2f", four->second.seconds,
                  one->second.seconds / four->second.seconds);
    }
    std::printf("\n%-40s %14s %14s %8s\n", "subgraph", "makespan", "busiest unit", "ratio");
    long long makespan = 0, busiest = 0;
    for (const Makespan& m : one->second.makespans) {
      std::printf("%-40s %14lld %14lld %8.3f\n", m.name.c_str(), m.makespan, m.busiest,
                  m.busiest > 0 ? static_cast<double>(m.makespan) / m.busiest : 0.0);
      makespan += m.makespan;
      busiest += m.busiest;
    }
    std::printf("%-40s %14lld %14lld %8.3f\n", "total", makespan, busiest,
                busiest > 0 ? static_cast<double>(makespan) / busiest : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // INFO messages reach the sink; only warnings and errors reach the console.
  nyra::InitLoggingConfig();
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_WARNING;
  FLAGS_minloglevel = google::GLOG_INFO;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintSummary();
  benchmark::Shutdown();
  return Failed() ? 1 : 0;
}
