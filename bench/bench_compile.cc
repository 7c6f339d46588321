// The compile road on a ResNet-18-shaped int8 network (1x3x224x224, seeded weights, fixed
// scales) for the Empty target of preset AXOM180R0003 with its default tiles: every stage of
// CompileToLow in three search settings, each with one, four and eight compiler workers:
// Fast; Slow with 100 main iterations on one partition; and a search whose effort fits 20 s on
// eight workers (NYRA_BENCH_SEARCH replaces its scheduler_config lines). Prints, per setting,
// the compile time at each worker count and, per subgraph and in total, the makespan against
// the scheduler's lower bound (and its busiest unit). The records of four and eight workers
// must equal those of one worker in every setting (a split search too: each part numbers its
// buffer copies and groups by itself); a difference fails the run and the exit status.
// The bf16 road is measured on a transformer block for SimulatorBf16 on the same preset, with
// the same comparison of one and four workers. The standard networks ResNet-18, ResNet-50 and
// the batch-4 prefix of ResNet-18 are compiled for Simulator at default settings on the four
// presets, each in a child process: seconds, peak memory, the time against ResNet-18's and a
// hash of the artifact; so are the two generated networks whose allocations retried longest,
// on "AXOK185R0003" and "AXOK145T0001". ResNet-18 cut after its fourth block is simulated
// against the whole network on the four presets: the cut network's cycles against the whole
// one's.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <malloc.h>
#include <nop/serializer.h>
#include <nop/utility/stream_writer.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "compile/nv_compile.h"
#include "config/arch.h"
#include "execute/nv_execute.h"
#include "generated/net_generator.h"
#include "generated/net_recipe.h"
#include "support/host_int8_net.h"
#include "support/host_transformer.h"
#include "support/standard_bf16_networks.h"
#include "support/standard_networks.h"
#include "virtual/code/func_low.h"
#include "virtual/instruction_printer.h"

namespace {

const std::string kArch = "arch: AXOM180R0003";

// A search setting: its name and its scheduler_config entries, as the inside of a YAML flow
// map.
struct Setting {
  std::string name;
  std::string scheduler;
};

// The effort found to fit 20 s on eight workers with room for a busy machine (200 main
// iterations on one partition, from the greedy first schedule with copies of the buffers read
// at the same time: 8 s on an idle 15-CPU machine, where 400 took 20 s), unless
// NYRA_BENCH_SEARCH gives other entries (for example
// "mode: Slow, main_scheduling_iterations: 100, partitions: 8").
std::string BudgetEntries() {
  const char* entries = std::getenv("NYRA_BENCH_SEARCH");
  if (entries != nullptr && *entries != '\0') return entries;
  return "mode: Slow, main_scheduling_iterations: 200, partitions: 1, initial_schedule: true, "
         "initial_duplicates: true";
}

const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"Fast", "mode: Fast"},
      {"Slow", "mode: Slow, main_scheduling_iterations: 100, partitions: 1"},
      {"20s", BudgetEntries()},
  };
  return settings;
}

constexpr unsigned kWorkers[] = {1, 4, 8};

// The preset's own tile limits.
std::string DefaultTiles() {
  const nyra::Arch arch = *nyra::Arch::FromString(kArch);
  return "max_tile_height: " + std::to_string(arch.max_tile_height) +
         "\nmax_tile_width: " + std::to_string(arch.max_tile_width) + "\n";
}

std::string Config(const Setting& setting, unsigned workers) {
  return "target: Empty\n" + DefaultTiles() + "compiler_workers: " + std::to_string(workers) +
         "\nscheduler_config: {" + setting.scheduler + "}\n";
}

const nyra::ir::Module& Network() {
  static const nyra::ir::Module mod = nyra::test::HostInt8ResNet18(224, 224);
  return mod;
}

// The scheduler's closing lines of every subgraph: "<name>: makespan <m> cycles, busiest unit
// <b> cycles" and "<name>: lower bound <l> cycles (...)".
struct Makespan {
  std::string name;
  long long makespan = 0;
  long long busiest = 0;
  long long bound = 0;
};

class MakespanSink : public google::LogSink {
 public:
  MakespanSink() { google::AddLogSink(this); }
  ~MakespanSink() override { google::RemoveLogSink(this); }
  MakespanSink(const MakespanSink&) = delete;
  MakespanSink& operator=(const MakespanSink&) = delete;

  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, std::size_t length) override {
    static const std::regex kMakespan(R"((.*): makespan (\d+) cycles, busiest unit (\d+) cycles)");
    static const std::regex kBound(R"((.*): lower bound (\d+) cycles .*)");
    const std::string text(message, length);
    std::smatch m;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (std::regex_match(text, m, kMakespan)) {
      Line(m[1]).makespan = std::stoll(m[2]);
      Line(m[1]).busiest = std::stoll(m[3]);
    } else if (std::regex_match(text, m, kBound)) {
      Line(m[1]).bound = std::stoll(m[2]);
    }
  }
  // The subgraphs by name.
  std::vector<Makespan> Take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Makespan> lines;
    for (auto& entry : lines_) lines.push_back(std::move(entry.second));
    lines_.clear();
    return lines;
  }

 private:
  Makespan& Line(const std::string& name) {
    Makespan& line = lines_[name];
    line.name = name;
    return line;
  }

  std::mutex mutex_;
  std::map<std::string, Makespan> lines_;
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
  // Where the records differ from the one-worker run's, empty when they do not.
  std::string difference;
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

std::string Key(const Setting& setting, unsigned workers) {
  return setting.name + "/" + std::to_string(workers);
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

struct Totals {
  long long makespan = 0;
  long long busiest = 0;
  long long bound = 0;
};

Totals Sum(const Result& result) {
  Totals t;
  for (const Makespan& m : result.makespans) {
    t.makespan += m.makespan;
    t.busiest += m.busiest;
    t.bound += m.bound;
  }
  return t;
}

double Ratio(long long a, long long b) { return b > 0 ? static_cast<double>(a) / b : 0.0; }

// A run with several workers is compared with the one-worker run stored under `one_key`; a
// difference fails the run. Reports the speed-up over it.
void CompareWithOneWorker(benchmark::State& state, unsigned workers, const std::string& one_key,
                          Result& result) {
  if (workers == 1) return;
  const auto one = Results().find(one_key);
  if (one == Results().end()) {
    Failed() = true;
    state.SkipWithError("the one-worker run did not run first");
    return;
  }
  state.counters["speedup"] = one->second.seconds / result.seconds;
  result.difference = FirstDifference(one->second.records, result.records);
  if (result.difference.empty()) return;
  Failed() = true;
  state.SkipWithError(
      ("records of 1 and " + std::to_string(workers) + " workers differ: " + result.difference)
          .c_str());
}

void BM_CompileToLow(benchmark::State& state, const Setting& setting, unsigned workers) {
  const std::string cfg = Config(setting, workers);
  Result result;
  if (!TimedCompiles(state, Network(), kArch, cfg, result)) return;
  const Totals totals = Sum(result);
  const nyra::compile::FuncLow& f = result.records.begin()->second;
  state.counters["subgraphs"] = static_cast<double>(f.subfunctions.size());
  state.counters["makespan"] = static_cast<double>(totals.makespan);
  state.counters["lower_bound"] = static_cast<double>(totals.bound);
  state.counters["makespan/bound"] = Ratio(totals.makespan, totals.bound);
  CompareWithOneWorker(state, workers, Key(setting, 1), result);
  Results()[Key(setting, workers)] = std::move(result);
}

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
  const Totals totals = Sum(result);
  std::size_t instructions = 0;
  for (const auto& sub : result.records.begin()->second.subfunctions) {
    instructions += sub.program.size();
  }
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["makespan"] = static_cast<double>(totals.makespan);
  state.counters["makespan/bound"] = Ratio(totals.makespan, totals.bound);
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

// ---- Standard networks at default settings ----

// The float32 standard networks of the compile table, calibrated and quantised as the tests do,
// compiled for Simulator with the default configuration (64 x 64 tiles) and one worker on each
// of the four presets. Each compile runs in a child process, so that the peak memory is the
// compile's own (the child's high-water mark, restarted once calibration is done) and a compile
// the machine's memory limit ends is a reported failure. ResNet-18 on the same preset is the
// reference of every row: seconds/resnet18 is the compile time against its time in the same run.
struct StandardNetwork {
  const char* name;
  nyra::ir::Module (*build)();
  // Configuration lines after the default ones.
  const char* config = "";
};

const StandardNetwork kStandardNetworks[] = {
    {"ResNet18", [] { return nyra::test::StandardResNet18(); }},
    {"ResNet50", [] { return nyra::test::StandardResNet50(); }},
    {"ResNet18Batch4Prefix", [] { return nyra::test::StandardResNet18(4, 18, 224, 4); }},
};

const char* const kPresets[] = {"AXOM180R0002", "AXOM180R0003", "AXOK145T0001", "AXOK185R0003"};

struct ChildCompile {
  double seconds = 0;
  // The child's high-water mark at its end (ru_maxrss); the reset after calibration restarts
  // it as well on Linux, so it then also measures the compile alone.
  double peak_mb = 0;
  double compile_peak_mb = 0;  // the high-water mark of the compile alone (VmHWM)
  double artifact_fnv32 = 0;   // the artifact's FNV-1a hash, exact in a double
  double artifact_mb = 0;
  std::string error;  // empty on success
};

// The process's resident high-water mark in MB (VmHWM), or 0 when it cannot be read.
double HighWaterMb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Starts the high-water mark again from the current resident size (Linux's clear_refs 5);
// false when the kernel does not offer it.
bool ResetHighWater() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// FNV-1a over the artifact's bytes: rows of two runs hold the same artifact when these agree.
std::uint32_t Fnv32(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

ChildCompile CompileInChild(const StandardNetwork& net, const std::string& preset) {
  int fds[2];
  if (::pipe(fds) != 0) return {0, 0, 0, 0, 0, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    try {
      const nyra::ir::Module mod = nyra::test::QuantizeStandardNetwork(net.build());
      ::malloc_trim(0);
      const bool reset = ResetHighWater();
      const auto start = std::chrono::steady_clock::now();
      const std::vector<std::uint8_t> artifact =
          nyra::compile::Compile(mod, "arch: " + preset,
                                 "max_tile_height: 64\nmax_tile_width: 64\ntarget: Simulator\n"
                                 "compiler_workers: 1\n" +
                                     std::string(net.config));
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double peak = reset ? HighWaterMb() : 0.0;
      text = std::to_string(seconds) + " " + std::to_string(peak) + " " +
             std::to_string(Fnv32(artifact)) + " " + std::to_string(artifact.size());
    } catch (const std::exception& e) {
      text = std::string("!") + e.what();
    }
    const ssize_t written = ::write(fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fds[0], chunk, sizeof(chunk))) > 0;) text.append(chunk, got);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ChildCompile result;
  result.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    result.error = "the compile's process ended with status " + std::to_string(status);
  } else if (text[0] == '!') {
    result.error = text.substr(1);
  } else {
    std::istringstream fields(text);
    double bytes = 0;
    fields >> result.seconds >> result.compile_peak_mb >> result.artifact_fnv32 >> bytes;
    result.artifact_mb = bytes / (1024.0 * 1024.0);
  }
  return result;
}

std::map<std::string, double>& ReferenceSeconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void BM_StandardNetwork(benchmark::State& state, const StandardNetwork& net,
                        const std::string& preset) {
  ChildCompile result;
  for (auto _ : state) {
    result = CompileInChild(net, preset);
    state.SetIterationTime(result.seconds);
  }
  if (!result.error.empty()) {
    state.SkipWithError(result.error.c_str());
    return;
  }
  if (std::string(net.name) == "ResNet18") ReferenceSeconds()[preset] = result.seconds;
  state.counters["seconds"] = result.seconds;
  state.counters["peak_mb"] = result.peak_mb;
  state.counters["compile_peak_mb"] = result.compile_peak_mb;
  state.counters["artifact_mb"] = result.artifact_mb;
  state.counters["artifact_fnv32"] = result.artifact_fnv32;
  const auto reference = ReferenceSeconds().find(preset);
  if (reference != ReferenceSeconds().end() && reference->second > 0) {
    state.counters["seconds/resnet18"] = result.seconds / reference->second;
  }
}

// ---- The generated network whose allocation retried longest ----

// The network the generator found (seed 708985) whose allocation on "AXOK185R0003" retried for
// minutes, every attempt rebuilding the allocator's tables from the whole code: a transposed
// convolution from 1x4x255x255 to five channels at 510x510, two small convolutions, a
// concatenation, two pools, a convolution to 17 channels, a residual sum and an upsampling.
nyra::ir::Module GeneratedTransposedNetwork() {
  using A = nyra::test::StandardActivation;
  nyra::test::StandardNetBuilder net(708985);
  const nyra::ir::Tensor x = net.Input("x", {1, 4, 255, 255});
  const nyra::ir::Tensor up = net.TransConv("up", x, 5, 4, 2, A::kReLU, true, 1);
  const nyra::ir::Tensor c1 = net.Conv("c1", up, 1, 3, 1, 1, A::kReLU);
  const nyra::ir::Tensor c2 = net.Conv("c2", c1, 1, 7, 1, 3, A::kNone);
  const nyra::ir::Tensor cat = net.Concat("cat", {c1, up});
  const nyra::ir::Tensor p1 = net.MaxPool("p1", cat, 2, 2, 0);
  const nyra::ir::Tensor p2 = net.MaxPool("p2", p1, 2, 2, 0);
  const nyra::ir::Tensor c3 = net.Conv("c3", p2, 17, 3, 1, 1, A::kReLU);
  const nyra::ir::Tensor sum = net.Activation("sum_act", net.Add("sum", c2, c1), A::kReLU);
  return net.Module("tconv510", {net.Upsample("out", sum), c3});
}

const StandardNetwork kGeneratedTransposedNetwork = {"GeneratedTransposed510",
                                                     GeneratedTransposedNetwork};

// The generator's network of seed 31404, drawn by the generator itself, whose allocation on
// "AXOK145T0001" retries hundreds of times over a code of about 240,000 instructions, many of
// those attempts cutting the waiting loads of every bank: a 3 x 3 convolution of a 1x512x41x41
// input, a depthwise 7 x 7 convolution of stride 3 over its concatenation with the input, and
// further concatenations of the input and both.
const StandardNetwork kGeneratedConcatNetwork = {
    "Generated31404", [] { return nyra::netgen::Build(nyra::netgen::Generate(31404)); }};

// A generated network's compile at default settings on one preset against ResNet-18's on the
// same preset, the reference compiled here when the standard rows did not run first.
void BM_GeneratedNetwork(benchmark::State& state, const StandardNetwork& net,
                         const std::string& preset) {
  BM_StandardNetwork(state, net, preset);
  if (state.error_occurred()) return;
  if (!ReferenceSeconds().contains(preset)) {
    const ChildCompile reference = CompileInChild(kStandardNetworks[0], preset);
    if (!reference.error.empty()) {
      state.SkipWithError(reference.error.c_str());
      return;
    }
    ReferenceSeconds()[preset] = reference.seconds;
    state.counters["resnet18_seconds"] = reference.seconds;
    state.counters["seconds/resnet18"] = state.counters["seconds"] / reference.seconds;
  }
}

// ---- A network cut short against the whole network ----

// ResNet-18 cut after its fourth block against the whole ResNet-18, both compiled for Simulator
// at default settings with one worker and run once on the same seeded input: the simulated
// cycles of each and truncated/whole, and each subgraph's makespan printed, to set the cut
// network's subgraphs beside those of the same stages in the whole one. The cut network
// computes a prefix of the whole one, so a sound schedule gives a ratio below 1.
// One compile of `mod` and one simulated run on a seeded input: the compile's seconds and the
// run's cycles. With `makespans`, each subgraph's makespan is printed.
struct SimulatedRun {
  double compile_seconds = 0;
  std::uint64_t cycles = 0;
};

SimulatedRun Simulate(const nyra::ir::Module& mod, const std::string& arch,
                      const std::string& config, bool makespans) {
  MakespanSink sink;
  SimulatedRun run;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::uint8_t> artifact = nyra::compile::Compile(mod, arch, config);
  run.compile_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const Makespan& m : sink.Take()) {
    if (!makespans) continue;
    std::printf("%s %s: makespan %lld, busiest unit %lld\n", arch.c_str(), m.name.c_str(),
                m.makespan, m.busiest);
  }
  const auto executor =
      nyra::execute::CreateExecutor(artifact, nyra::execute::DeviceRunTarget::NONE);
  const nyra::ir::Graph& graph = mod.functions.begin()->second;
  std::vector<std::vector<float>> io;
  std::uint32_t state = 7;
  for (const nyra::ir::NodeVariant& node : graph.operators) {
    const auto* var = node.get<nyra::ir::Var>();
    if (var == nullptr) continue;
    std::vector<float>& x = io.emplace_back(static_cast<std::size_t>(var->output.shape.size));
    for (float& v : x) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
  }
  for (const nyra::ir::Tensor& out : graph.operators.back().get<nyra::ir::OutputNode>()->outputs) {
    io.emplace_back(static_cast<std::size_t>(out.shape.size), 0.0f);
  }
  nyra::execute::IoBuffers pointers;
  for (std::vector<float>& buffer : io) pointers.push_back(buffer.data());
  const nyra::execute::ExecutorMetrics metrics =
      nyra::execute::Execute(executor.get(), mod.functions.begin()->first, pointers);
  run.cycles = std::stoull(metrics.values.at("total_sim_cycles"));
  return run;
}

std::uint64_t SimulatedCycles(const nyra::ir::Module& mod, const std::string& preset) {
  return Simulate(mod, "arch: " + preset,
                  "max_tile_height: 64\nmax_tile_width: 64\ntarget: Simulator\n"
                  "compiler_workers: 1\n",
                  true)
      .cycles;
}

void BM_TruncatedResNet18(benchmark::State& state, const std::string& preset) {
  static const nyra::ir::Module truncated =
      nyra::test::QuantizeStandardNetwork(nyra::test::StandardResNet18(4));
  static const nyra::ir::Module whole =
      nyra::test::QuantizeStandardNetwork(nyra::test::StandardResNet18());
  std::uint64_t cut = 0;
  std::uint64_t full = 0;
  for (auto _ : state) {
    try {
      cut = SimulatedCycles(truncated, preset);
      full = SimulatedCycles(whole, preset);
    } catch (const std::exception& e) {
      Failed() = true;
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["truncated_cycles"] = static_cast<double>(cut);
  state.counters["whole_cycles"] = static_cast<double>(full);
  state.counters["truncated/whole"] = full > 0 ? static_cast<double>(cut) / full : 0.0;
}

// ---- The default cutter against the topological cutter ----

// The residual U-Net of three channels at 56 x 56 compiled for SimulatorBf16 on "AXOM180R0003" with
// one worker, once with the default cutter and once with `cutting_type: Topological`, each run once
// on the same seeded input: the simulated cycles and compile seconds of each and
// default/topological.
void BM_UNetCutters(benchmark::State& state) {
  static const nyra::ir::Module unet = nyra::test::ResidualUnetModule("unet", 3, 56);
  const std::string config =
      "max_tile_height: 64\nmax_tile_width: 64\ntarget: SimulatorBf16\ncompiler_workers: 1\n";
  SimulatedRun merged;
  SimulatedRun topological;
  for (auto _ : state) {
    try {
      merged = Simulate(unet, "arch: AXOM180R0003", config, false);
      topological =
          Simulate(unet, "arch: AXOM180R0003", config + "cutting_type: Topological\n", false);
    } catch (const std::exception& e) {
      Failed() = true;
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["default_cycles"] = static_cast<double>(merged.cycles);
  state.counters["topological_cycles"] = static_cast<double>(topological.cycles);
  state.counters["cycles default/topological"] =
      topological.cycles > 0 ? static_cast<double>(merged.cycles) / topological.cycles : 0.0;
  state.counters["default_s"] = merged.compile_seconds;
  state.counters["topological_s"] = topological.compile_seconds;
  state.counters["seconds default/topological"] =
      topological.compile_seconds > 0 ? merged.compile_seconds / topological.compile_seconds : 0.0;
}

void PrintSummary() {
  for (const Setting& setting : Settings()) {
    const auto one = Results().find(Key(setting, 1));
    if (one == Results().end()) continue;
    std::printf("\n%s (%s):", setting.name.c_str(), setting.scheduler.c_str());
    for (unsigned workers : kWorkers) {
      const auto run = Results().find(Key(setting, workers));
      if (run == Results().end()) continue;
      std::printf("%s %u worker%s %.2f s", workers == 1 ? "" : ",", workers,
                  workers == 1 ? "" : "s", run->second.seconds);
    }
    std::printf("\n%-32s %12s %12s %15s %12s\n", "subgraph", "makespan", "lower bound",
                "makespan/bound", "busiest unit");
    for (const Makespan& m : one->second.makespans) {
      std::printf("%-32s %12lld %12lld %15.3f %12lld\n", m.name.c_str(), m.makespan, m.bound,
                  Ratio(m.makespan, m.bound), m.busiest);
    }
    const Totals t = Sum(one->second);
    std::printf("%-32s %12lld %12lld %15.3f %12lld\n", "total", t.makespan, t.bound,
                Ratio(t.makespan, t.bound), t.busiest);
    for (unsigned workers : kWorkers) {
      const auto run = Results().find(Key(setting, workers));
      if (workers == 1 || run == Results().end()) continue;
      const Totals w = Sum(run->second);
      std::printf("%u workers: total makespan %lld, makespan/bound %.3f, records %s\n", workers,
                  w.makespan, Ratio(w.makespan, w.bound),
                  run->second.difference.empty() ? "identical to 1 worker"
                                                 : ("differ: " + run->second.difference).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // INFO messages reach the sink; only warnings and errors reach the console.
  nyra::InitLoggingConfig();
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_WARNING;
  FLAGS_minloglevel = google::GLOG_INFO;
  // One iteration each: a compile takes seconds. The one-worker run of a setting precedes the
  // others, which are compared with it.
  for (const Setting& setting : Settings()) {
    for (unsigned workers : kWorkers) {
      benchmark::RegisterBenchmark(
          ("BM_CompileToLow/" + setting.name + "/workers:" + std::to_string(workers)).c_str(),
          [&setting, workers](benchmark::State& state) {
            BM_CompileToLow(state, setting, workers);
          })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  // The reference row of a preset runs before the other networks on it.
  for (const char* preset : kPresets) {
    for (const StandardNetwork& net : kStandardNetworks) {
      benchmark::RegisterBenchmark(
          ("BM_StandardNetwork/" + std::string(net.name) + "/" + preset).c_str(),
          [&net, preset](benchmark::State& state) { BM_StandardNetwork(state, net, preset); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  static const std::pair<const StandardNetwork*, const char*> kGenerated[] = {
      {&kGeneratedTransposedNetwork, "AXOK185R0003"},
      {&kGeneratedConcatNetwork, "AXOK145T0001"},
  };
  for (const auto& [net, preset] : kGenerated) {
    benchmark::RegisterBenchmark(
        ("BM_GeneratedNetwork/" + std::string(net->name) + "/" + preset).c_str(),
        [net = net, preset = preset](benchmark::State& state) {
          BM_GeneratedNetwork(state, *net, preset);
        })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* preset : kPresets) {
    benchmark::RegisterBenchmark(
        ("BM_TruncatedResNet18/" + std::string(preset)).c_str(),
        [preset](benchmark::State& state) { BM_TruncatedResNet18(state, preset); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_UNetCutters/AXOM180R0003", BM_UNetCutters)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintSummary();
  benchmark::Shutdown();
  return Failed() ? 1 : 0;
}
