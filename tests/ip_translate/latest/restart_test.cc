// The generic IP simulator kept over runs: records decoded once into kept programs that every
// load plays from their start, and Restart, after which a run must see exactly what the first
// run of a freshly built simulator sees: its memories, noise, ports, semaphores, time line,
// lock-up report and instruction trace.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpu_isa.h"
#include "base/nop_utils.h"
#include "ip_translate/latest/latest_arch_text.h"
#include "ip_translate/latest/simulator_core.h"
#include "ip_translate/power_up_noise.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

constexpr int kLanes = 32;
const axo::Unit kRestartConv{axo::Mod::Convolution, 0};
const axo::Unit kRestartAct{axo::Mod::Act, 0};
const axo::Unit kRestartStore{axo::Mod::StoreTile, 0};
const axo::Unit kRestartLoad{axo::Mod::LoadTile, 0};

std::unique_ptr<Simulator> Build() {
  return std::make_unique<Simulator>(axo::Arch::FromString("arch: AXOK145T0001").value(),
                                     std::map<std::string, void*>{},
                                     std::map<std::string, ir::Shape>{});
}

std::vector<uint8_t> Encoded(const axo::LatestIpInstruction& instruction, int64_t instr_id) {
  compile::SerDesInstruction r;
  std::visit([&](const auto& x) { r.instruction = x; }, instruction);
  r.location.instr_id = instr_id;
  return NopSerialize(r);
}

axo::Sema Signal(axo::Unit from, axo::Unit to, axo::Mem mem) { return axo::Sema{from, to, mem, 0}; }

// A 3 x 3 input of every lane and a 3 x 3 pass-through kernel: LoadTile, Convolution,
// RunPipeline and StoreTile, each waiting for the one before. The input, the weights and the
// requantisation are filled by hand, as the program's loads and setups would.
SimulatorCoreBase::UnitRecords SerialProgram() {
  const axo::Sema loaded = Signal(kRestartLoad, kRestartConv, axo::Mem::DataMem);
  const axo::Sema convolved = Signal(kRestartConv, kRestartAct, axo::Mem::AccMem);
  const axo::Sema activated = Signal(kRestartAct, kRestartStore, axo::Mem::DataMem);
  axo::LoadTile load{
      .local_addr = {0}, .tile_height = 3, .tile_width = 3, .tile_depth = kLanes, .stride = 3};
  load.incs = {{loaded, true}};
  axo::Convolution conv{.output_height = 1,
                        .output_width = 1,
                        .input_height = 3,
                        .input_width = 3,
                        .input_stride = 3,
                        .kernel_height = 3,
                        .kernel_width = 3,
                        .x_stride = 1,
                        .y_stride = 1};
  conv.decs = {{loaded, true}};
  conv.incs = {{convolved, true}};
  axo::RunPipeline pipeline{.pattern_selector = 3,
                            .output_addr = {100},
                            .output_stride = 1,
                            .input0_height = 1,
                            .input0_width = 1};
  pipeline.decs = {{convolved, true}};
  pipeline.incs = {{activated, true}};
  axo::StoreTile store{
      .local_addr = 100, .ddr_offset = 1024, .tile_height = 1, .tile_width = 1, .stride = 1};
  store.decs = {{activated, true}};
  return {{{compile::Module::LOAD_TILE, 0}, {Encoded(load, 1)}},
          {{compile::Module::CONVOLUTION, 0}, {Encoded(conv, 2)}},
          {{compile::Module::ACTIVATION, 0}, {Encoded(pipeline, 3)}},
          {{compile::Module::STORE_TILE, 0}, {Encoded(store, 4)}}};
}

void FillByHand(Simulator& sim, int seed) {
  sim.ResizeDataBuffer(2048);
  for (int p = 0; p < 9; ++p) {
    for (int c = 0; c < kLanes; ++c) {
      sim.DataBufferPtr()[p * kLanes + c] = static_cast<uint8_t>((c + p + seed) % 7);
    }
  }
  for (int tap = 0; tap < 9; ++tap) {
    for (int c = 0; c < kLanes; ++c) sim.weight_mem()[c][static_cast<size_t>(tap * kLanes + c)] = 1;
  }
  for (int slot : {0, 1}) sim.act_states()[0].multiplier[slot].assign(kLanes, 1 << 26);
}

std::vector<uint8_t> Stored(Simulator& sim) {
  return {sim.DataBufferPtr() + 1024, sim.DataBufferPtr() + 1024 + kLanes};
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), {}};
}

// The instruction trace of the runs since the last dump, as its two files' text.
std::string TraceText(Simulator& sim) {
  test::TempDir dir;
  sim.DumpInstructionTrace(dir.path());
  return FileText(dir.path() / "sim.trace.prv") + FileText(dir.path() / "sim.trace.row");
}

TEST(SimulatorRestart, LeavesTheStateOfAFreshSimulator) {
  PowerUpNoise noise = ProcessNoise();
  const auto sim = Build();
  const auto fresh = Build();
  FillByHand(*sim, 0);
  const int program = sim->KeepProgram(SerialProgram());
  sim->LoadProgram(program);
  ASSERT_TRUE(sim->DoIt(0));
  ASSERT_GT(sim->GetElapsedLatency(), 0);
  ASSERT_NE(sim->data_mem(), fresh->data_mem());

  ASSERT_TRUE(sim->Restart());
  EXPECT_EQ(sim->GetElapsedLatency(), 0);
  EXPECT_EQ(sim->data_mem(), fresh->data_mem());
  EXPECT_EQ(sim->weight_mem(), fresh->weight_mem());
  EXPECT_EQ(sim->ports_left(), fresh->ports_left());
  EXPECT_TRUE(sim->modules().empty());
  EXPECT_TRUE(sim->semaphores().empty());
  ASSERT_EQ(sim->act_states().size(), 1u);
  EXPECT_EQ(sim->act_states()[0].multiplier, fresh->act_states()[0].multiplier);
  // The accumulators hold the noise they were built with again, not the next stretch.
  Simulator::Lanes32 built = sim->acc_mem();
  noise.Fill(built);
  EXPECT_EQ(sim->acc_mem(), built);
  EXPECT_NE(sim->acc_mem(), fresh->acc_mem());
}

// A restarted simulator replaying its kept program ends at the same cycle with the same output
// and the same instruction trace as a fresh simulator given the records.
TEST(SimulatorRestart, ARestartedRunEqualsAFreshRun) {
  const auto sim = Build();
  const int program = sim->KeepProgram(SerialProgram());
  for (int seed : {1, 2}) {
    FillByHand(*sim, seed);
    sim->LoadProgram(program);
    ASSERT_TRUE(sim->DoIt(0));
    const auto fresh = Build();
    FillByHand(*fresh, seed);
    for (const auto& [unit, records] : SerialProgram()) fresh->SetInstructions(unit, records);
    ASSERT_TRUE(fresh->DoIt(0));
    EXPECT_EQ(sim->GetElapsedLatency(), fresh->GetElapsedLatency()) << seed;
    EXPECT_EQ(Stored(*sim), Stored(*fresh)) << seed;
    EXPECT_EQ(sim->acc_mem()[5][0], fresh->acc_mem()[5][0]) << seed;
    EXPECT_EQ(TraceText(*sim), TraceText(*fresh)) << seed;
    ASSERT_TRUE(sim->Restart());
  }
}

// Two stores on one unit, the second waiting on a semaphore nothing signals, after a load whose
// signal nothing consumes: the report of the second locked run after a restart is the first
// one's, with the same start count and semaphore values.
TEST(SimulatorRestart, ALockedRunReportsAsTheFirstDid) {
  const auto sim = Build();
  axo::LoadTile load{
      .local_addr = {0}, .tile_height = 1, .tile_width = 1, .tile_depth = kLanes, .stride = 1};
  load.incs = {{Signal(kRestartLoad, kRestartConv, axo::Mem::DataMem), true}};
  const axo::StoreTile first{.local_addr = 5, .tile_height = 1, .tile_width = 1, .stride = 1};
  axo::StoreTile second = first;
  second.decs = {{Signal(kRestartAct, kRestartStore, axo::Mem::DataMem), true}};
  sim->ResizeDataBuffer(1024);
  const int program = sim->KeepProgram(
      {{{compile::Module::LOAD_TILE, 0}, {Encoded(load, 1)}},
       {{compile::Module::STORE_TILE, 0}, {Encoded(first, 2), Encoded(second, 3)}}});
  // A narrowed instruction set is announced once, on stderr, when the tile moves first read it:
  // read it before any capture, so that only the runs' reports are compared.
  (void)cpu::KernelIsa();
  std::vector<std::string> reports;
  for (int run = 0; run < 2; ++run) {
    sim->LoadProgram(program);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sim->DoIt(0));
    reports.push_back(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(sim->Restart());
  }
  EXPECT_NE(reports[0].find("StoreTile<      0> NOT READY    2/  0 0.3 "), std::string::npos)
      << reports[0];
  EXPECT_NE(reports[0].find("Sema(LoadTile<0>,Convolution<0>,Mem::DataMem<0>,RAW) = 1\n"),
            std::string::npos)
      << reports[0];
  EXPECT_EQ(reports[1], reports[0]);
}

// A run that failed inside an event leaves that start's release pending: the simulator refuses
// to restart and keeps its state.
TEST(SimulatorRestart, IsRefusedWhileEventsArePending) {
  const auto sim = Build();
  sim->ResizeDataBuffer(1024);
  // The load reads past the external buffer when it completes.
  const axo::LoadTile wild{.local_addr = {0},
                           .ddr_offset = 1u << 20,
                           .tile_height = 1,
                           .tile_width = 1,
                           .tile_depth = 32,
                           .stride = 1};
  sim->LoadProgram(sim->KeepProgram({{{compile::Module::LOAD_TILE, 0}, {Encoded(wild, 7)}}}));
  EXPECT_THROW(sim->DoIt(0), std::runtime_error);
  const int elapsed = sim->GetElapsedLatency();
  EXPECT_FALSE(sim->Restart());
  EXPECT_EQ(sim->GetElapsedLatency(), elapsed);
  EXPECT_EQ(sim->modules().count(kRestartLoad), 1u);
}

// Kept programs behave as SetInstructions: a second sub-function continues the time line, and
// records that do not decode throw SetInstructions' error, keeping and queueing nothing.
TEST(SimulatorKeptPrograms, PlayAsTheirRecordsHandedOver) {
  const auto sim = Build();
  sim->ResizeDataBuffer(1024);
  const axo::LoadTile load{
      .local_addr = {0}, .tile_height = 2, .tile_width = 2, .tile_depth = 32, .stride = 2};
  const compile::Unit unit{compile::Module::LOAD_TILE, 0};
  const int one = sim->KeepProgram({{unit, {Encoded(load, 1)}}});
  const int two = sim->KeepProgram({{unit, {Encoded(load, 2), Encoded(load, 3)}}});
  EXPECT_EQ(two, one + 1);
  sim->LoadProgram(one);
  ASSERT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency(), 4 * 2 + 1);
  sim->LoadProgram(two);
  EXPECT_EQ(sim->modules().at(kRestartLoad).queue.size(), 2u);
  ASSERT_TRUE(sim->DoIt(1));
  EXPECT_EQ(sim->GetElapsedLatency(), 9 + 8 + 8 + 1);
  EXPECT_THROW(sim->LoadProgram(two + 1), std::out_of_range);

  std::vector<uint8_t> cut = Encoded(load, 4);
  cut.resize(cut.size() / 2);
  const SimulatorCoreBase::UnitRecords broken = {
      {{compile::Module::CONVOLUTION, 0}, {Encoded(load, 5)}}, {unit, {cut}}};
  std::string kept_error, set_error;
  try {
    sim->KeepProgram(broken);
  } catch (const std::runtime_error& e) {
    kept_error = e.what();
  }
  try {
    for (const auto& [u, records] : broken) Build()->SetInstructions(u, records);
  } catch (const std::runtime_error& e) {
    set_error = e.what();
  }
  EXPECT_NE(kept_error, "");
  EXPECT_EQ(kept_error, set_error);
  EXPECT_EQ(sim->KeepProgram({}), two + 1);
}

}  // namespace
}  // namespace nyra::sim
