// Standard int8 networks at their real sizes on the simulated road: each float32 network is
// quantised by the calibration road and compiled with the default configuration (64 x 64
// tiles) for Simulator on every preset; on two inputs the Simulator must give InterpreterHw's
// outputs bit for bit, and the artifacts of one and of eight compiler workers must be the same
// bytes. The small cases are the shapes on which the road once refused or went wrong.
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/standard_networks.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

using A = test::StandardActivation;

std::string Config(const std::string& target, unsigned workers) {
  return "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + target +
         "\ncompiler_workers: " + std::to_string(workers) + "\n";
}

// x 16xSxS -> a = 3x3 convolution (stride) to 24 channels with bias and no activation ->
// b = 3x3 convolution of a with bias -> a + b. With a ReLU on a, a 1x1 b or at 16 x 16 the
// road was always exact; past the first tile the Simulator once read wrong residual bytes.
ir::Module ConvConvResidual(std::int32_t size, std::int32_t stride) {
  test::StandardNetBuilder net(89);
  const ir::Tensor x = net.Input("x", {1, 16, size, size});
  const ir::Tensor a = net.Conv("a", x, 24, 3, stride, 1, A::kNone);
  const ir::Tensor b = net.Conv("b", a, 24, 3, 1, 1, A::kNone);
  return net.Module("convres", {net.Add("y", a, b)});
}

// x 16xSxS -> a, b = 3x3 convolutions to `c` channels with bias and ReLU -> the graph output
// concat(a, b).
ir::Module ConcatOutput(std::int32_t size, std::int32_t c) {
  test::StandardNetBuilder net(118);
  const ir::Tensor x = net.Input("x", {1, 16, size, size});
  const ir::Tensor a = net.Conv("a", x, c, 3, 1, 1, A::kReLU);
  const ir::Tensor b = net.Conv("b", x, c, 3, 1, 1, A::kReLU);
  return net.Module("concat", {net.Concat("y", {a, b})});
}

// x 16xSxS -> lateral kxk convolution of x + upsample2x(convolution stride 2 of x). With a
// 1x1 lateral the other branch reads the wider part of x, so the lateral accumulators sit
// inside x's tile past the first tile; with a 5x5 lateral the strided branch's tile does.
ir::Module UpsampleAdd(std::int32_t size, std::int32_t lateral_k, std::int32_t down_k) {
  test::StandardNetBuilder net(119);
  const ir::Tensor x = net.Input("x", {1, 16, size, size});
  const ir::Tensor lateral = net.Conv("lat", x, 16, lateral_k, 1, lateral_k / 2, A::kNone);
  const ir::Tensor down = net.Conv("down", x, 16, down_k, 2, down_k / 2, A::kNone);
  return net.Module("upadd", {net.Add("y", lateral, net.Upsample("up", down))});
}

// A pyramid neck: x 16x80x80 -> p2 (80x80), p3 (40x40), p4 (20x20); s = lat3(p3) + up(p4);
// outputs conv3x3(s) and lat2(p2) + up(s).
ir::Module NeckTwoOutputs() {
  test::StandardNetBuilder net(120);
  const ir::Tensor x = net.Input("x", {1, 16, 80, 80});
  const ir::Tensor p2 = net.Conv("p2", x, 32, 3, 1, 1, A::kReLU);
  const ir::Tensor p3 = net.Conv("p3", p2, 96, 3, 2, 1, A::kReLU);
  const ir::Tensor p4 = net.Conv("p4", p3, 96, 3, 2, 1, A::kReLU);
  const ir::Tensor s =
      net.Add("s", net.Conv("lat3", p3, 96, 1, 1, 0, A::kNone), net.Upsample("up4", p4));
  const ir::Tensor o3 = net.Conv("o3", s, 96, 3, 1, 1, A::kNone);
  const ir::Tensor o2 =
      net.Add("o2", net.Conv("lat2", p2, 96, 1, 1, 0, A::kNone), net.Upsample("up3", s));
  return net.Module("neck", {o3, o2});
}

// x 16xSxS -> 3x3 conv to 32 -> 2x2 max pool -> global average pool.
ir::Module PooledGap(std::int32_t size) {
  test::StandardNetBuilder net(121);
  const ir::Tensor x = net.Input("x", {1, 16, size, size});
  const ir::Tensor a = net.Conv("a", x, 32, 3, 1, 1, A::kReLU);
  return net.Module("gap", {net.GlobalAvgPool("gap", net.MaxPool("pool", a, 2, 2, 0))});
}

struct NetworkCase {
  std::string name;
  std::function<ir::Module()> build;
};

const std::vector<NetworkCase>& Networks() {
  static const std::vector<NetworkCase> networks = {
      {"ConvConvResidual32", [] { return ConvConvResidual(32, 1); }},
      {"ConvConvResidual24", [] { return ConvConvResidual(24, 1); }},
      {"ConvConvResidualStride2", [] { return ConvConvResidual(64, 2); }},
      {"ConcatOutput8", [] { return ConcatOutput(8, 8); }},
      {"ConcatOutput16", [] { return ConcatOutput(32, 16); }},
      {"ConcatOutput32", [] { return ConcatOutput(16, 32); }},
      {"ConcatOutput96", [] { return ConcatOutput(16, 96); }},
      {"UpsampleAdd32", [] { return UpsampleAdd(32, 1, 3); }},
      {"UpsampleAddWideLateral", [] { return UpsampleAdd(32, 5, 1); }},
      {"NeckTwoOutputs", [] { return NeckTwoOutputs(); }},
      {"PooledGap40", [] { return PooledGap(40); }},
      {"PooledGap48", [] { return PooledGap(48); }},
      {"ResNet18FourBlocks", [] { return test::StandardResNet18(4); }},
      {"MobileNetV2ThreeBlocks", [] { return test::StandardMobileNetV2(3); }},
      {"ResNet18", [] { return test::StandardResNet18(); }},
      {"ResNet50", [] { return test::StandardResNet50(); }},
      // The stem and the first two stages at batch 4.
      {"ResNet18Batch4Prefix", [] { return test::StandardResNet18(4, 18, 224, 4); }},
      {"MobileNetV2", [] { return test::StandardMobileNetV2(); }},
      {"YoloV5sSiLU", [] { return test::StandardYoloV5s(A::kSiLU); }},
      {"FeaturePyramid", [] { return test::StandardFeaturePyramid(); }},
      {"FeaturePyramidConcat", [] { return test::StandardFeaturePyramid(true); }},
      {"ResNet18At320", [] { return test::StandardResNet18(8, 18, 320); }},
      {"UNet", [] { return test::StandardUNet(); }},
  };
  return networks;
}

// The int8 module of each network, quantised once per process: calibration is the costly
// part, and the presets share it.
const ir::Module& Quantized(const std::string& network) {
  static std::mutex mutex;
  static std::map<std::string, ir::Module> modules;
  const std::lock_guard<std::mutex> lock(mutex);
  const auto known = modules.find(network);
  if (known != modules.end()) return known->second;
  for (const NetworkCase& n : Networks()) {
    if (n.name != network) continue;
    return modules.emplace(network, test::QuantizeStandardNetwork(n.build())).first->second;
  }
  throw std::invalid_argument("No network " + network);
}

// The caller's float32 buffers: inputs uniform in [-1, 1) from `seed`, then outputs of NaN.
std::vector<std::vector<float>> RandomIo(const ir::Graph& graph, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  std::vector<std::vector<float>> io;
  for (const ir::NodeVariant& node : graph.operators) {
    const auto* var = node.get<ir::Var>();
    if (var == nullptr) continue;
    std::vector<float>& x = io.emplace_back(static_cast<std::size_t>(var->output.shape.size));
    for (float& v : x) v = values(rng);
  }
  for (const ir::Tensor& out : graph.operators.back().get<ir::OutputNode>()->outputs) {
    io.emplace_back(static_cast<std::size_t>(out.shape.size), NAN);
  }
  return io;
}

execute::IoBuffers Pointers(std::vector<std::vector<float>>& io) {
  execute::IoBuffers ptrs;
  for (auto& b : io) ptrs.push_back(b.data());
  return ptrs;
}

// Empty when the outputs agree bit for bit, else per differing output the count and the first.
std::string Differences(const std::vector<std::vector<float>>& sim,
                        const std::vector<std::vector<float>>& ref, std::size_t inputs) {
  std::ostringstream text;
  for (std::size_t o = inputs; o < sim.size(); ++o) {
    std::size_t differing = 0, first = 0;
    for (std::size_t e = 0; e < sim[o].size(); ++e) {
      if (std::memcmp(&sim[o][e], &ref[o][e], sizeof(float)) == 0) continue;
      if (differing++ == 0) first = e;
    }
    if (differing == 0) continue;
    text << "output " << o - inputs << ": " << differing << " of " << sim[o].size()
         << " differ, first at " << first << ": simulator " << sim[o][first] << ", interpreter "
         << ref[o][first] << "\n";
  }
  return text.str();
}

// The scheduler's closing line of every subgraph: "<name>: makespan <m> cycles, busiest unit
// <b> cycles", summed over the subgraphs of a compile.
class MakespanSink : public google::LogSink {
 public:
  MakespanSink() { google::AddLogSink(this); }
  ~MakespanSink() override { google::RemoveLogSink(this); }
  MakespanSink(const MakespanSink&) = delete;
  MakespanSink& operator=(const MakespanSink&) = delete;

  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, std::size_t length) override {
    static const std::regex kLine(R"(.*: makespan (\d+) cycles, busiest unit (\d+) cycles)");
    const std::string text(message, length);
    std::smatch m;
    if (!std::regex_match(text, m, kLine)) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    ++subgraphs;
    makespan += std::stoll(m[1]);
    busiest += std::stoll(m[2]);
  }

  std::mutex mutex_;
  int subgraphs = 0;
  long long makespan = 0, busiest = 0;
};

// Compiles and returns the artifact, adding the seconds it took to `seconds`.
std::vector<std::uint8_t> TimedCompile(const ir::Module& mod, const std::string& arch,
                                       const std::string& config, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> artifact = compile::Compile(mod, arch, config);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return artifact;
}

struct RoadCase {
  std::string network;
  std::string preset;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.network << " on " << c.preset; }

class StandardNetworkRoad : public testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override {
    // The interpreter road writes its Graphviz files into the working directory.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  test::TempDir dir_;
  std::filesystem::path previous_;
};

TEST_P(StandardNetworkRoad, SimulatorEqualsInterpreterHwAndWorkerCountsAgree) {
  const RoadCase& p = GetParam();
  const ir::Module& mod = Quantized(p.network);
  const std::string arch = "arch: " + p.preset;
  const std::string function = mod.functions.begin()->first;
  const ir::Graph& graph = mod.functions.begin()->second;

  double one_worker = 0, eight_workers = 0;
  std::vector<std::uint8_t> sim;
  MakespanSink sink;
  sim = TimedCompile(mod, arch, Config("Simulator", 1), one_worker);
  const int subgraphs = sink.subgraphs;
  const long long makespan = sink.makespan, busiest = sink.busiest;
  EXPECT_TRUE(sim == TimedCompile(mod, arch, Config("Simulator", 8), eight_workers))
      << "the artifacts of one and of eight workers differ";
  const auto sim_exec = execute::CreateExecutor(sim, execute::DeviceRunTarget::NONE);
  const auto hw_exec = execute::CreateExecutor(
      compile::Compile(mod, arch, Config("InterpreterHw", 1)), execute::DeviceRunTarget::NONE);
  std::size_t inputs = 0;
  for (const ir::NodeVariant& node : graph.operators) inputs += node.is<ir::Var>() ? 1 : 0;
  std::string cycles;
  for (unsigned seed : {1u, 2u}) {
    std::vector<std::vector<float>> sim_io = RandomIo(graph, seed), hw_io = sim_io;
    execute::IoBuffers sim_ptrs = Pointers(sim_io), hw_ptrs = Pointers(hw_io);
    const execute::ExecutorMetrics metrics = execute::Execute(sim_exec.get(), function, sim_ptrs);
    execute::Execute(hw_exec.get(), function, hw_ptrs);
    EXPECT_EQ(Differences(sim_io, hw_io, inputs), "") << "seed " << seed;
    cycles = metrics.values.at("total_sim_cycles");
  }
  // What the compile and the run cost, for the record (no expectation: the machine may be
  // busy).
  std::cout << "[ figures  ] " << p.network << " " << p.preset << ": compile " << one_worker
            << " s with 1 worker, " << eight_workers << " s with 8; " << subgraphs
            << " subgraphs; makespan " << makespan << " cycles, busiest unit " << busiest << "; "
            << cycles << " simulated cycles\n";
}

// Every network on every preset, but the presets listed in `skipped`.
std::vector<RoadCase> Rows(const std::vector<std::string>& networks,
                           const std::vector<std::string>& skipped = {}) {
  std::vector<RoadCase> rows;
  for (const std::string& n : networks) {
    for (const char* preset : {"AXOM180R0002", "AXOM180R0003", "AXOK145T0001", "AXOK185R0003"}) {
      if (std::find(skipped.begin(), skipped.end(), preset) != skipped.end()) continue;
      rows.push_back({n, preset});
    }
  }
  return rows;
}

std::string RowName(const testing::TestParamInfo<RoadCase>& info) {
  return info.param.network + "_" + info.param.preset;
}

#ifdef NYRA_STANDARD_NETWORKS_AT_FULL_SIZE
// The topological cutter's cut of the pyramid at its real size: every convolution stays with
// the activations that read its accumulators, and the compile succeeds (it once ended with
// "Expected final outputs to be in data mem" on this preset).
TEST(StandardNetworkCut, TopologicalCutOfThePyramidCompiles) {
  const test::TempDir dir;
  EXPECT_NO_THROW(compile::Compile(Quantized("FeaturePyramid"), "arch: AXOM180R0003",
                                   "cutting_type: Topological\n" + Config("Simulator", 1)));
}
#endif

// The shapes that were once refused or went wrong take a second or so a row; the networks at
// full size take minutes and run from the second executable of this file, under a label.
#ifdef NYRA_STANDARD_NETWORKS_AT_FULL_SIZE
// The smallest refused network and the smallest network that went wrong, one row each.
INSTANTIATE_TEST_SUITE_P(Minimal, StandardNetworkRoad,
                         testing::Values(RoadCase{"ResNet18FourBlocks", "AXOM180R0003"},
                                         RoadCase{"MobileNetV2ThreeBlocks", "AXOM180R0003"}),
                         RowName);
INSTANTIATE_TEST_SUITE_P(FullSize, StandardNetworkRoad,
                         testing::ValuesIn(Rows({"ResNet18", "MobileNetV2", "YoloV5sSiLU",
                                                 "FeaturePyramid", "FeaturePyramidConcat",
                                                 "ResNet18At320"})),
                         RowName);
// The first-generation chip has no transposed convolution and refuses the U-Net's
// up-convolutions at compile time.
INSTANTIATE_TEST_SUITE_P(UpConvolutions, StandardNetworkRoad,
                         testing::ValuesIn(Rows({"UNet"}, {"AXOM180R0002"})), RowName);
// The deeper and the batched networks, up to a minute or two a row, on every preset
// (bench_compile's standard-network rows give the compile figures).
INSTANTIATE_TEST_SUITE_P(Large, StandardNetworkRoad,
                         testing::Values(RoadCase{"ResNet50", "AXOM180R0002"},
                                         RoadCase{"ResNet50", "AXOM180R0003"},
                                         RoadCase{"ResNet50", "AXOK145T0001"},
                                         RoadCase{"ResNet50", "AXOK185R0003"},
                                         RoadCase{"ResNet18Batch4Prefix", "AXOM180R0002"},
                                         RoadCase{"ResNet18Batch4Prefix", "AXOM180R0003"},
                                         RoadCase{"ResNet18Batch4Prefix", "AXOK145T0001"},
                                         RoadCase{"ResNet18Batch4Prefix", "AXOK185R0003"}),
                         RowName);
#else
INSTANTIATE_TEST_SUITE_P(
    Small, StandardNetworkRoad,
    testing::ValuesIn(Rows({"ConvConvResidual32", "ConvConvResidual24", "ConvConvResidualStride2",
                            "ConcatOutput8", "ConcatOutput16", "ConcatOutput32", "ConcatOutput96",
                            "UpsampleAdd32", "UpsampleAddWideLateral", "NeckTwoOutputs",
                            "PooledGap40", "PooledGap48"})),
    RowName);
#endif

}  // namespace
}  // namespace nyra
