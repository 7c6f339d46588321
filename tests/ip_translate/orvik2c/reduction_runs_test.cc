// Reduction runs: which chains start, when, with which semaphores and ports, the checks at
// their start and completion, and the hand-over of the members to the reduction models.
#include "ip_translate/orvik2c/simulator_with_reduction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ip_translate/orvik2c/sim_bf16_conv_execute.h"
#include "ip_translate/orvik2c/sim_i8_instruction_execute.h"
#include "sim_test_util.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

using testing::Ip;
using testing::SimProgram;

const axo::Unit kLoad0 = Ip(axo::Mod::LoadTile, 0);
const Bank kData0{axo::Mem::DataMem, 0};

axo::Unit Conv(uint32_t k) { return Ip(axo::Mod::Convolution, k); }

// Notes every completion and every run handed to the reduction models, with the free ports of
// data bank 0 at that moment; computes nothing.
class RunProbe : public AxoSimulator {
 public:
  struct Reduction {
    size_t members = 0;
    int time = 0;
    uint32_t data_ports = 0;
    bool matmul = false;
  };

  explicit RunProbe(const axo::Arch& arch = testing::MainPreset()) : AxoSimulator(arch, {}, {}) {}

  void Execute_(axo::Unit unit, const MainIpInstruction&, const debug::Location&) override {
    completions.emplace_back(unit, GetElapsedLatency());
  }
  void ExecuteReduction(std::vector<axo::Convolution> members) override {
    reductions.push_back({members.size(), GetElapsedLatency(), ports_left().at(kData0), false});
  }
  void ExecuteReduction(std::vector<axo::MatMul> members) override {
    reductions.push_back({members.size(), GetElapsedLatency(), ports_left().at(kData0), true});
  }

  std::vector<std::pair<axo::Unit, int>> completions;
  std::vector<Reduction> reductions;
};

axo::ReductPosition At(size_t k, size_t n) {
  if (k == 0) return axo::ReductPosition::First;
  return k + 1 == n ? axo::ReductPosition::Last : axo::ReductPosition::Middle;
}

// Member k of an n-member chain of `mode`, 1 x 1 over 8 input channels, its weights in weight
// bank k, with the reduct_sync_fix the mode asks for.
axo::Convolution Member(size_t k, size_t n, uint32_t mode) {
  axo::Convolution c;
  c.output_height = 1;
  c.output_width = 1;
  c.input_height = 1;
  c.input_width = 1;
  c.input_stride = 1;
  c.kernel_height = 1;
  c.kernel_width = 1;
  c.x_stride = 1;
  c.y_stride = 1;
  c.weight_addr = static_cast<uint32_t>(4096 * k);
  c.input_addr = mode == 0 ? 0 : static_cast<uint32_t>(k);
  c.chain_position = At(k, n);
  c.reduct_mode = mode;
  c.reduct_sync_fix = mode <= 1 ? static_cast<uint32_t>(n - 1 - k) : mode == 2 ? 0 : n - 1;
  return c;
}

// A chain of n members on units first.. first + n - 1.
SimProgram<> Chain(uint32_t first, size_t n, uint32_t mode) {
  SimProgram<> program;
  for (size_t k = 0; k < n; ++k)
    program.Add(Conv(first + static_cast<uint32_t>(k)), Member(k, n, mode));
  return program;
}

TEST(ReductionRun, StartsTogetherAndEndsWithTheFirstMembersLatency) {
  RunProbe sim;
  // Mode 0 on units 2..4: reduct_sync_fix 2, 1, 0. The members' latencies differ through
  // small_ch_out, which they need not share.
  std::vector<axo::Convolution> members;
  SimProgram<> program;
  for (uint32_t k = 0; k < 3; ++k) {
    axo::Convolution c = Member(k, 3, 0);
    c.is_small = true;
    c.small_ch_out = k == 0 ? 10 : 40;
    members.push_back(c);
    program.Add(Conv(2 + k), c);
  }
  program.GiveTo(sim);
  const int latency = sim.Latency_(members[0]);
  ASSERT_NE(latency, sim.Latency_(members[1]));
  ASSERT_TRUE(sim.DoIt(0));
  EXPECT_TRUE(sim.completions.empty());
  ASSERT_EQ(sim.reductions.size(), 1u);
  EXPECT_EQ(sim.reductions[0].members, 3u);
  EXPECT_EQ(sim.reductions[0].time, latency);
  // Shared data: the three members read data bank 0 through its one port.
  EXPECT_EQ(sim.reductions[0].data_ports, 0u);
  EXPECT_EQ(sim.ports_left().at(kData0), 1u);
  EXPECT_EQ(sim.GetElapsedLatency(), latency + sim.DataLatency_(members[0]));
}

TEST(ReductionRun, TraceRecordsCarryEachMembersLatencyAndNoRunIndex) {
  RunProbe sim;
  SimProgram<> program;
  std::vector<int> latencies;
  for (uint32_t k = 0; k < 2; ++k) {
    axo::Convolution c = Member(k, 2, 0);
    c.is_small = true;
    c.small_ch_out = k == 0 ? 10 : 40;
    latencies.push_back(sim.Latency_(c));
    program.Add(Conv(k), c);
  }
  program.GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(3));
  const test::TempDir dir;
  sim.DumpInstructionTrace(dir.path());
  std::ifstream in(dir.path() / "sim.trace.prv");
  const std::string prv(std::istreambuf_iterator<char>(in), {});
  for (const int latency : latencies) {
    EXPECT_NE(prv.find(":0:" + std::to_string(latency) + ":0\n"), std::string::npos) << prv;
  }
}

TEST(ReductionRun, WideInputClaimsAPortPerMember) {
  // Three members reading data bank 0 in mode 2 need three ports: with two they wait.
  RunProbe two_port_short([] {
    axo::Arch a = testing::MainPreset();
    a.memory_porting = axo::Arch::TrueDual;
    return a;
  }());
  Chain(0, 2, 2).GiveTo(two_port_short);
  ASSERT_TRUE(two_port_short.DoIt(0));
  ASSERT_EQ(two_port_short.reductions.size(), 1u);
  EXPECT_EQ(two_port_short.reductions[0].data_ports, 0u);

  axo::Arch a = testing::MainPreset();
  a.memory_porting = axo::Arch::TrueDual;
  RunProbe sim(a);
  Chain(0, 3, 2).GiveTo(sim);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sim.DoIt(0));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("LOCKED"), std::string::npos);
  EXPECT_TRUE(sim.reductions.empty());
}

TEST(ReductionRun, IncompleteChainsWait) {
  RunProbe sim;
  SimProgram<> program = Chain(0, 3, 0);
  // The last member waits for a tile load; the first two must not start before it.
  axo::Convolution last = Member(2, 3, 0);
  const axo::Sema sema = testing::DataSema(kLoad0, Conv(2));
  last.decs[sema] = true;
  SimProgram<> waiting;
  waiting.Add(Conv(0), Member(0, 3, 0)).Add(Conv(1), Member(1, 3, 0)).Add(Conv(2), last);
  axo::LoadTile load = testing::Load(8192);
  load.incs[sema] = true;
  waiting.Add(kLoad0, load);
  waiting.GiveTo(sim);
  const int load_release = sim.Latency_(load) + sim.DataLatency_(load);
  ASSERT_TRUE(sim.DoIt(0));
  ASSERT_EQ(sim.reductions.size(), 1u);
  EXPECT_EQ(sim.reductions[0].time, load_release + sim.Latency_(Member(0, 3, 0)));
}

TEST(ReductionRun, MembersSharingASemaphoreWaitForEnoughSignals) {
  RunProbe sim;
  const axo::Sema sema = testing::DataSema(kLoad0, Conv(0));
  axo::Convolution first = Member(0, 2, 0);
  axo::Convolution last = Member(1, 2, 0);
  first.decs[sema] = true;
  last.decs[sema] = true;
  axo::LoadTile load = testing::Load(8192);
  load.incs[sema] = true;
  SimProgram<> program;
  program.Add(Conv(0), first).Add(Conv(1), last).Add(kLoad0, load).Add(kLoad0, load);
  program.GiveTo(sim);
  const int release = sim.Latency_(load) + sim.DataLatency_(load);
  ASSERT_TRUE(sim.DoIt(0));
  ASSERT_EQ(sim.reductions.size(), 1u);
  // One signal covers one member: the run starts after the second load's release.
  EXPECT_GE(sim.reductions[0].time, 2 * sim.Latency_(load) + sim.DataLatency_(load));
  EXPECT_GT(sim.reductions[0].time, release + sim.Latency_(first));
}

TEST(ReductionRun, AChainCrossingItsGroupNeverRuns) {
  axo::Arch a = testing::MainPreset();
  a.reduction_chain_length = 3;  // groups 0..2 and 3..5
  RunProbe sim(a);
  SimProgram<> program;
  program.Add(Conv(2), Member(0, 2, 0)).Add(Conv(3), Member(1, 2, 0));
  program.GiveTo(sim);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sim.DoIt(0));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sim.reductions.empty());
  // The same chain inside the second group runs.
  RunProbe inside(a);
  Chain(3, 3, 0).GiveTo(inside);
  ASSERT_TRUE(inside.DoIt(0));
  EXPECT_EQ(inside.reductions.size(), 1u);
}

TEST(ReductionRun, ChainsOfTwoGroupsStartInOnePassUnlessThePortsAreTaken) {
  axo::Arch a = testing::MainPreset();
  a.reduction_chain_length = 3;
  for (const bool same_bank : {false, true}) {
    RunProbe sim(a);
    SimProgram<> program;
    for (uint32_t k = 0; k < 6; ++k) {
      axo::Convolution c = Member(k % 3, 3, 0);
      c.weight_addr = 4096 * k;
      c.input_addr = k < 3 || same_bank ? 0 : 4096;
      c.output_addr = k < 3 ? 0 : 512;  // accumulator banks of their own
      program.Add(Conv(k), c);
    }
    program.GiveTo(sim);
    ASSERT_TRUE(sim.DoIt(0));
    ASSERT_EQ(sim.reductions.size(), 2u);
    const int latency = sim.Latency_(Member(0, 3, 0));
    EXPECT_EQ(sim.reductions[0].time, latency);
    // The second chain's heads are tested again after the first run took data bank 0.
    EXPECT_EQ(sim.reductions[1].time,
              same_bank ? 2 * latency + sim.DataLatency_(Member(0, 3, 0)) : latency);
  }
}

TEST(ReductionRun, MatMulWideInputRunsAndIsHandedOver) {
  RunProbe sim;
  SimProgram<> program;
  for (uint32_t k = 0; k < 2; ++k) {
    axo::MatMul m;
    m.input_height = 1;
    m.input_width = 1;
    m.input_addr = 4096 * k;  // one data bank each: a wide-input run claims a port per member
    m.weight_addr = 4096 * k;
    m.out_width = 1;
    m.batch = 1;
    m.chain_position = At(k, 2);
    m.reduct_mode = 2;
    program.Add(Conv(k), m);
  }
  program.GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(0));
  ASSERT_EQ(sim.reductions.size(), 1u);
  EXPECT_TRUE(sim.reductions[0].matmul);
}

// A wide-input run through the simulator gives what the reduction models give for its members
// on the same memories: the int8 model for an int8 last member, the bf16 model otherwise.
TEST(ReductionRun, HandsItsMembersToTheReductionModel) {
  for (const bool bf16 : {false, true}) {
    AxoSimulator sim(testing::MainPreset(), {}, {});
    // The test fills the memories in place; the simulator owns them as non-const objects.
    auto& data = const_cast<DataMemory&>(sim.data_mem());
    auto& weight = const_cast<WeightMemory&>(sim.weight_mem());
    uint32_t seed = 12345;
    const auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return static_cast<uint8_t>(seed >> 16);
    };
    std::vector<axo::Convolution> members;
    SimProgram<> program;
    for (uint32_t k = 0; k < 2; ++k) {
      axo::Convolution c = Member(k, 2, 2);
      c.input_addr = 4096 * k;  // a data bank per member
      c.bfloat = bf16;
      c.output_addr = 8;
      for (auto& lane : data) lane[c.input_addr] = next();
      for (auto& lane : weight) {
        for (uint32_t a = 0; a < 64; ++a) lane[c.weight_addr + a] = static_cast<int8_t>(next());
      }
      members.push_back(c);
      program.Add(Conv(k), c);
    }
    DataMemory data_copy = data;
    WeightMemory weight_copy = weight;
    AccMemory acc_copy = sim.acc_mem();
    axo::Arch arch = testing::MainPreset();
    if (bf16) {
      ExecuteBf16ConvPwReductionInterconnect(members, weight_copy, data_copy, acc_copy, arch);
    } else {
      ExecuteI8ConvPwReductionInterconnect(members, weight_copy, data_copy, acc_copy, arch);
    }
    ASSERT_NE(acc_copy, sim.acc_mem());
    program.GiveTo(sim);
    ASSERT_TRUE(sim.DoIt(0));
    EXPECT_EQ(sim.acc_mem(), acc_copy) << bf16;
  }
}

using ReductionRunError = ::testing::Test;

TEST_F(ReductionRunError, MixedHeadsFailTheRun) {
  RunProbe sim;
  SimProgram<> program;
  program.Add(Conv(0), Member(0, 2, 0));
  axo::MatMul m;
  m.chain_position = axo::ReductPosition::Last;
  program.Add(Conv(1), m);
  program.GiveTo(sim);
  EXPECT_THAT([&] { sim.DoIt(0); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::HasSubstr("Check failed: all_matmul || all_convs ")));
}

TEST_F(ReductionRunError, ReductSyncFixMustFitTheMode) {
  RunProbe sim;
  SimProgram<> program;
  for (uint32_t k = 0; k < 3; ++k) {
    axo::Convolution c = Member(k, 3, 0);
    c.reduct_sync_fix = 0;
    program.Add(Conv(2 + k), c);
  }
  program.GiveTo(sim);
  EXPECT_THAT([&] { sim.DoIt(0); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::HasSubstr("Check failed: instr.reduct_sync_fix == last - id ")));
}

TEST_F(ReductionRunError, MatMulOutsideWideInputStopsAtCompletion) {
  RunProbe sim;
  SimProgram<> program;
  for (uint32_t k = 0; k < 2; ++k) {
    axo::MatMul m;
    m.input_addr = 4096 * k;
    m.chain_position = At(k, 2);
    m.reduct_mode = 1;
    m.reduct_sync_fix = 1 - k;
    program.Add(Conv(k), m);
  }
  program.GiveTo(sim);
  EXPECT_THAT([&] { sim.DoIt(0); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(
                  "Check failed: false Reduction mode 1 not supported for MatMul")));
}

TEST_F(ReductionRunError, WideKernelNeedsAOneColumnFirstKernel) {
  // The members read one data bank, each through a port of its own.
  axo::Arch a = testing::MainPreset();
  a.memory_porting = axo::Arch::TrueDual;
  RunProbe sim(a);
  SimProgram<> program;
  for (uint32_t k = 0; k < 2; ++k) {
    axo::Convolution c = Member(k, 2, 3);
    c.kernel_width = 2;
    c.input_addr = 0;
    program.Add(Conv(k), c);
  }
  program.GiveTo(sim);
  EXPECT_THAT([&] { sim.DoIt(0); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::HasSubstr("Check failed: prev_conv->kernel_width == 1 ")));
}

}  // namespace
}  // namespace nyra::sim
