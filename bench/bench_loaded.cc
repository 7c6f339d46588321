// Workloads on a machine that other processes keep busy: as many spinning processes as this
// process may use CPUs are started and stopped around every loaded run. Each round runs a
// workload once on the machine as it is ("idle") and once with that load, at the default thread
// count or the row's; the benchmark reports the median milliseconds of both and the median and
// range of the rounds' loaded/idle ratios. A fair share of a machine twice oversubscribed is
// about 2. The counters idle_caller_cpu and loaded_caller_cpu give the median part of a run in
// which the calling thread had a CPU: a loaded run whose calling thread waited for a CPU through
// half of it shows about 0.5, however many threads its loops took.
//
// Workloads: the demo's quantizer road (the residual CNN compiled for the Quantizer target,
// 32 calibration images beside the float32 interpreter, QuantizeTransform, the quantized module
// compiled for the first-generation chip's InterpreterHw target and eight images compared with
// float32), the calibration of a 3x96x96 CNN on 32 images (also on one thread, the reference,
// and on eight OpenMP threads), and one inference of the float32 ResNet-18 (Interpreter target,
// 224 x 224) and of the int8 ResNet-18 (InterpreterHw target, 224 x 224), each also on one
// thread (the reference, as for the calibration) and on eight OpenMP threads.
//
// The Team rows time single operators (oneDNN primitives, an OpenMP element loop) at a series
// of sizes on the calling thread alone and on the full team, unloaded and loaded: where the
// full team starts to win is where the interpreter's thresholds lie.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "quantizer/quantized_module.h"
#include "quantizer/quantizer.h"
#include "support/host_cnn.h"
#include "support/host_float_resnet18.h"
#include "support/host_int8_net.h"
#include "support/standard_networks.h"

namespace {

namespace ir = nyra::ir;
namespace ex = nyra::execute;

// ---- The load ----

// The CPUs of this process's affinity mask.
int CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

// One spinning child process that ends with this process even if it is killed, or -1. The child
// is started by vfork and runs a shell loop: it borrows this process's memory until its exec,
// and this process's pages stay as they are. A fork would write-protect every page of this
// process for copy-on-write, and the workload's first write to each page after each fork
// would take a fault even once the child has replaced its image: a cost that other programs'
// load does not bring and that the idle run does not pay (thousands of faults per loaded run,
// a quarter of the int8 ResNet-18's one-thread time even without the load).
pid_t StartSpinner(pid_t parent) {
  const pid_t pid = ::vfork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A child whose exec failed has already ended.
  if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
  return pid;
}

// Spinning child processes, one per CPU this process may use, for the object's lifetime.
class BusyProcesses {
 public:
  BusyProcesses() {
    const pid_t parent = ::getpid();
    for (int i = 0; i < CpuCount(); ++i) {
      const pid_t pid = StartSpinner(parent);
      if (pid > 0) children_.push_back(pid);
    }
    // Long enough for the scheduler to spread them over the CPUs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~BusyProcesses() {
    for (const pid_t pid : children_) ::kill(pid, SIGKILL);
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

 private:
  std::vector<pid_t> children_;
};

// The calling thread's CPU time in milliseconds.
double ThreadCpuMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The wall time of one run in milliseconds; `share`, when given, gets the part of it in which the
// calling thread had a CPU (its CPU time over the wall time, at most about 1): beside the load,
// what it lacks is time the calling thread waited for a CPU or for other threads.
double Milliseconds(const std::function<void()>& run, double* share = nullptr) {
  const double cpu = ThreadCpuMilliseconds();
  const auto start = std::chrono::steady_clock::now();
  run();
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (share != nullptr) *share = wall > 0.0 ? (ThreadCpuMilliseconds() - cpu) / wall : 0.0;
  return wall;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0.0;
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Name to the median loaded/idle ratio, printed after the benchmarks.
std::map<std::string, double>& Ratios() {
  static std::map<std::string, double> ratios;
  return ratios;
}

// Rounds of one idle and one loaded run; the manual time is the loaded run's.
void RunPaired(benchmark::State& state, const std::string& name, const std::function<void()>& run) {
  run();  // warm: plans, constant weights, first-touch pages
  std::vector<double> idle, loaded, ratio, idle_share, loaded_share;
  for (auto _ : state) {
    double share = 0.0;
    idle.push_back(Milliseconds(run, &share));
    idle_share.push_back(share);
    {
      const BusyProcesses load;
      loaded.push_back(Milliseconds(run, &share));
    }
    loaded_share.push_back(share);
    ratio.push_back(loaded.back() / idle.back());
    state.SetIterationTime(loaded.back() / 1000.0);
  }
  state.counters["idle_ms"] = Median(idle);
  state.counters["loaded_ms"] = Median(loaded);
  state.counters["loaded/idle"] = Median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["threads"] = omp_get_max_threads();
  state.counters["idle_caller_cpu"] = Median(idle_share);
  state.counters["loaded_caller_cpu"] = Median(loaded_share);
  Ratios()[name] = Median(ratio);
}

// ---- The demo's quantizer road ----

std::string Config(const char* target) {
  return std::string("max_tile_height: 64\nmax_tile_width: 64\ntarget: ") + target;
}

void DemoQuantizerRoad() {
  const ir::Module float_module = nyra::test::HostResidualCnnModule("rescnn");
  const std::string name = "rescnn";
  const char* const arch = "arch: AXOM180R0002";
  const std::size_t in_count = 3 * 32 * 32, out_count = 4 * 32 * 32;
  const auto quantizer = nyra::quantizer::CreateQuantizer(
      nyra::compile::Compile(float_module, arch, Config("Quantizer")));
  const auto float_executor = ex::CreateExecutor(
      nyra::compile::Compile(float_module, arch, Config("Interpreter")), ex::DeviceRunTarget::NONE);
  for (unsigned i = 0; i < 32; ++i) {
    std::vector<float> x = nyra::test::SeededValues(in_count, 1000 + i);
    std::vector<float> calibrated(out_count), reference(out_count);
    quantizer->RunCalibrationImage({x.data(), calibrated.data()});
    ex::IoBuffers io{x.data(), reference.data()};
    ex::Execute(float_executor.get(), name, io);
    benchmark::DoNotOptimize(calibrated.data());
  }
  const std::vector<unsigned char> bytes = quantizer->QuantizeTransform();
  const ir::Module quantized = nyra::quantizer::LoadNyraQuantizedModule(bytes, name);
  const auto int_executor = ex::CreateExecutor(
      nyra::compile::Compile(quantized, arch, Config("InterpreterHw")), ex::DeviceRunTarget::NONE);
  for (unsigned i = 0; i < 8; ++i) {
    std::vector<float> x = nyra::test::SeededValues(in_count, 2000 + i);
    std::vector<float> want(out_count), got(out_count);
    ex::IoBuffers float_io{x.data(), want.data()};
    ex::Execute(float_executor.get(), name, float_io);
    ex::IoBuffers int_io{x.data(), got.data()};
    ex::Execute(int_executor.get(), name, int_io);
    benchmark::DoNotOptimize(got.data());
  }
}

void BM_DemoQuantizerRoad(benchmark::State& state) {
  RunPaired(state, "DemoQuantizerRoad", DemoQuantizerRoad);
}

// ---- ResNet-18 ----

// An executor built once, with its caller buffers: inputs, then outputs.
struct Road {
  std::string function;
  std::unique_ptr<ex::Executor> executor;
  std::vector<std::vector<float>> io;
  ex::IoBuffers ptrs;

  Road(const ir::Module& mod, const char* arch, const std::string& cfg) {
    function = mod.functions.begin()->first;
    const ir::Graph& graph = mod.functions.begin()->second;
    io = nyra::test::SeededInputs(graph);
    for (const ir::Tensor& out : graph.operators.back().get<ir::OutputNode>()->outputs) {
      io.emplace_back(static_cast<std::size_t>(out.shape.size), 0.0f);
    }
    for (auto& buffer : io) ptrs.push_back(buffer.data());
    executor =
        ex::CreateExecutor(nyra::compile::Compile(mod, arch, cfg), ex::DeviceRunTarget::NONE);
  }
  void Run() { ex::Execute(executor.get(), function, ptrs); }
};

// For its lifetime the calling thread runs on `threads` OpenMP threads (0: as it is). A row at
// a fixed count sets it before its road is built, since the float32 interpreter builds its
// convolutions for the team of its first run.
class RowThreads {
 public:
  explicit RowThreads(int threads) : saved_(omp_get_max_threads()) {
    if (threads > 0) omp_set_num_threads(threads);
  }
  ~RowThreads() { omp_set_num_threads(saved_); }
  RowThreads(const RowThreads&) = delete;
  RowThreads& operator=(const RowThreads&) = delete;

 private:
  int saved_;
};

// The calibration road.
// A CNN on 3x96x96: a 3x3 conv to 16 channels, a 3x3/2 conv to 32, a residual block of two 3x3
// convs at 48x48 and a 1x1 conv to 8 channels, every activation above the observers' parallel
// size. Compiled for the Quantizer target once; a run is 32 calibration images.
struct CalibrationRoad {
  std::unique_ptr<nyra::quantizer::Quantizer> quantizer;
  std::vector<std::vector<float>> images;
  std::vector<float> output = std::vector<float>(8 * 48 * 48);

  CalibrationRoad() {
    using A = nyra::test::StandardActivation;
    nyra::test::StandardNetBuilder net(96);
    const ir::Tensor x = net.Input("x", {1, 3, 96, 96});
    const ir::Tensor a = net.Conv("c1", x, 16, 3, 1, 1, A::kReLU);
    const ir::Tensor b = net.Conv("c2", a, 32, 3, 2, 1, A::kReLU);
    const ir::Tensor c = net.Conv("c3", b, 32, 3, 1, 1, A::kReLU);
    const ir::Tensor d = net.Conv("c4", c, 32, 3, 1, 1, A::kNone);
    const ir::Tensor r = net.Activation("res", net.Add("res_add", d, b), A::kReLU);
    const ir::Module mod = net.Module("calib", {net.Conv("y", r, 8, 1, 1, 0, A::kNone)});
    quantizer = nyra::quantizer::CreateQuantizer(
        nyra::compile::Compile(mod, "arch: AXOM180R0001", Config("Quantizer")));
    for (unsigned i = 0; i < 32; ++i) images.push_back(nyra::test::SeededValues(3 * 96 * 96, i));
  }
  void Run() {
    for (std::vector<float>& x : images) {
      quantizer->RunCalibrationImage({x.data(), output.data()});
      benchmark::DoNotOptimize(output.data());
    }
  }
};

void BM_Calibration96(benchmark::State& state) {
  static CalibrationRoad road;
  RunPaired(state, "Calibration96", [&] { road.Run(); });
}

// The reference of the calibration rows: the same road on the calling thread alone, which no
// team's waiting can slow, so its loaded/idle is the share of a CPU one thread gets beside
// the load on this machine.
void BM_Calibration96At1(benchmark::State& state) {
  const RowThreads one(1);
  static CalibrationRoad road;
  RunPaired(state, "Calibration96At1", [&] { road.Run(); });
}

void BM_Calibration96At8(benchmark::State& state) {
  const RowThreads eight(8);
  static CalibrationRoad road;
  RunPaired(state, "Calibration96At8", [&] { road.Run(); });
}

Road Float32ResNet18() {
  return Road(nyra::test::HostFloatResNet18(224), "arch: AXOK160R0001", Config("Interpreter"));
}

Road Int8ResNet18() {
  return Road(nyra::test::HostInt8ResNet18(224, 224), "arch: AXOK185R0003",
              "max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
              "max_acc_tile_height: 16\nmax_acc_tile_width: 32\ntarget: InterpreterHw\n");
}

void BM_Float32ResNet18(benchmark::State& state) {
  static Road road = Float32ResNet18();
  RunPaired(state, "Float32ResNet18", [&] { road.Run(); });
}

void BM_Float32ResNet18At1(benchmark::State& state) {
  const RowThreads one(1);
  static Road road = Float32ResNet18();
  RunPaired(state, "Float32ResNet18At1", [&] { road.Run(); });
}

void BM_Float32ResNet18At8(benchmark::State& state) {
  const RowThreads eight(8);
  static Road road = Float32ResNet18();
  RunPaired(state, "Float32ResNet18At8", [&] { road.Run(); });
}

void BM_Int8ResNet18(benchmark::State& state) {
  static Road road = Int8ResNet18();
  RunPaired(state, "Int8ResNet18", [&] { road.Run(); });
}

void BM_Int8ResNet18At1(benchmark::State& state) {
  const RowThreads one(1);
  static Road road = Int8ResNet18();
  RunPaired(state, "Int8ResNet18At1", [&] { road.Run(); });
}

void BM_Int8ResNet18At8(benchmark::State& state) {
  const RowThreads eight(8);
  static Road road = Int8ResNet18();
  RunPaired(state, "Int8ResNet18At8", [&] { road.Run(); });
}

// ---- Single operators on one thread and on the full team, for the thresholds ----

// range(0): 0 oneDNN ReLU, 1 oneDNN addition, 2 oneDNN 3x3 convolution (C to C channels), 3 an
// OpenMP loop of one multiply-add per element; range(1): the side of the {1, C, side, side}
// tensors, C = 8 for the convolution and 16 otherwise; range(2): the team, 1 or 0 for the full
// team; range(3): 1 with the load. The primitives are built for the team they run on.
void BM_Team(benchmark::State& state) {
  using dnnl::memory;
  const auto op = state.range(0);
  const auto side = static_cast<memory::dim>(state.range(1));
  const memory::dim c = op == 2 ? 8 : 16;
  const int team = state.range(2) == 1 ? 1 : omp_get_max_threads();
  const int saved = omp_get_max_threads();
  omp_set_num_threads(team);

  const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const memory::desc act({1, c, side, side}, memory::data_type::f32, memory::format_tag::nchw);
  const memory::desc weights({c, c, 3, 3}, memory::data_type::f32, memory::format_tag::oihw);
  const memory::desc bias({c}, memory::data_type::f32, memory::format_tag::x);
  memory x(act, engine), y(act, engine), out(act, engine), w(weights, engine), b(bias, engine);
  for (const memory* m : {&x, &y, &w, &b}) {
    auto* p = static_cast<float*>(m->get_data_handle());
    const std::vector<float> v =
        nyra::test::SeededValues(m->get_desc().get_size() / sizeof(float), 5);
    std::copy(v.begin(), v.end(), p);
  }
  dnnl::primitive primitive;
  std::unordered_map<int, memory> args;
  if (op == 0) {
    primitive = dnnl::eltwise_forward(
        {{dnnl::prop_kind::forward_inference, dnnl::algorithm::eltwise_relu, act, 0.0f, 0.0f},
         engine});
    args = {{DNNL_ARG_SRC, x}, {DNNL_ARG_DST, out}};
  } else if (op == 1) {
    primitive = dnnl::binary({{dnnl::algorithm::binary_add, act, act, act}, engine});
    args = {{DNNL_ARG_SRC_0, x}, {DNNL_ARG_SRC_1, y}, {DNNL_ARG_DST, out}};
  } else if (op == 2) {
    primitive = dnnl::convolution_forward({{dnnl::prop_kind::forward_inference,
                                            dnnl::algorithm::convolution_direct,
                                            act,
                                            weights,
                                            bias,
                                            act,
                                            {1, 1},
                                            {1, 1},
                                            {1, 1}},
                                           engine});
    args = {{DNNL_ARG_SRC, x}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_BIAS, b}, {DNNL_ARG_DST, out}};
  }
  const auto count = static_cast<std::int64_t>(c * side * side);
  const auto* in = static_cast<const float*>(x.get_data_handle());
  auto* dst = static_cast<float*>(out.get_data_handle());
  const auto run = [&] {
    if (op < 3) {
      primitive.execute(stream, args);
      stream.wait();
      return;
    }
#pragma omp parallel for schedule(static) num_threads(team)
    for (std::int64_t i = 0; i < count; ++i) dst[i] = in[i] * 0.5f + 1.0f;
  };
  std::unique_ptr<BusyProcesses> load;
  if (state.range(3) == 1) load = std::make_unique<BusyProcesses>();
  run();
  // Many calls per timing, so that the load's time slices average out.
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) run();
  }
  state.counters["work"] = static_cast<double>(op == 2 ? 9 * c * count : count);
  state.counters["threads"] = team;
  omp_set_num_threads(saved);
}

}  // namespace

int main(int argc, char** argv) {
  // Compiling writes Graphviz files into the working directory: use a folder of our own.
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("nyra-bench-loaded-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);

  // NYRA_BENCH_ROUNDS=<n> sets the number of paired rounds (default 5).
  const char* rounds_text = std::getenv("NYRA_BENCH_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(std::atoi(rounds_text), 1) : 5;
  for (const auto& [name, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"Loaded/DemoQuantizerRoad", BM_DemoQuantizerRoad},
           {"Loaded/Calibration96", BM_Calibration96},
           {"Loaded/Calibration96/threads:1", BM_Calibration96At1},
           {"Loaded/Calibration96/threads:8", BM_Calibration96At8},
           {"Loaded/Float32ResNet18", BM_Float32ResNet18},
           {"Loaded/Float32ResNet18/threads:1", BM_Float32ResNet18At1},
           {"Loaded/Float32ResNet18/threads:8", BM_Float32ResNet18At8},
           {"Loaded/Int8ResNet18", BM_Int8ResNet18},
           {"Loaded/Int8ResNet18/threads:1", BM_Int8ResNet18At1},
           {"Loaded/Int8ResNet18/threads:8", BM_Int8ResNet18At8}}) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(rounds)->UseManualTime()->Unit(
        benchmark::kMillisecond);
  }
  auto* sweep = benchmark::RegisterBenchmark("Team", BM_Team);
  sweep->ArgNames({"op", "side", "alone", "loaded"})->UseRealTime()->Unit(benchmark::kMicrosecond);
  for (int op = 0; op < 4; ++op) {
    for (int side : {8, 16, 32, 64, 128, 256}) {
      for (int alone : {1, 0}) {
        for (int loaded : {0, 1}) sweep->Args({op, side, alone, loaded});
      }
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [name, ratio] : Ratios()) {
    std::printf("loaded/idle %s = %.2f\n", name.c_str(), ratio);
  }
  benchmark::Shutdown();
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(work);
  return 0;
}
