// The first-generation simulator kept over runs: records decoded once into kept programs that
// every load plays from their start, and Restart, after which a run must see exactly what the
// first run of a freshly built simulator sees: zeroed memories, free ports, no semaphores, the
// time line at 0 and the same lock-up report.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpu_isa.h"
#include "ip_translate/orvik1/orvik1_sim_test_util.h"
#include "ip_translate/orvik1/unit_translation.h"

namespace nyra::sim {
namespace {

namespace o1 = axo::orvik1;

const o1::Unit kRestartConv{o1::Mod::Convolution, 0};
const o1::Unit kRestartAct{o1::Mod::Act, 0};
const o1::Unit kRestartLoad{o1::Mod::LoadTile, 0};
const o1::Unit kRestartStore{o1::Mod::StoreTile, 0};

o1::Sema Between(const o1::Unit& from, const o1::Unit& to, o1::Mem mem) {
  return {from, to, mem, 0};
}

using Program = std::vector<std::pair<o1::Unit, std::vector<o1::Orvik1Instruction>>>;

SimulatorCoreBase::UnitRecords Records(const Program& program) {
  SimulatorCoreBase::UnitRecords records;
  int64_t id = 0;
  for (const auto& [unit, list] : program) {
    auto& out = records[compile::TranslateUnit(unit)];
    for (const o1::Orvik1Instruction& instr : list) {
      debug::Location location;
      location.instr_id = ++id;
      out.push_back(test::Record(instr, location));
    }
  }
  return records;
}

// LoadTile, a 1 x 1 Convolution, RunPipeline and StoreTile on the preset, each waiting for the
// one before; the weights are filled by hand, as a weight load would.
Program SerialProgram() {
  const o1::Sema loaded = Between(kRestartLoad, kRestartConv, o1::Mem::DataMem);
  const o1::Sema summed = Between(kRestartConv, kRestartAct, o1::Mem{o1::Mem::AccMem, 0});
  const o1::Sema written = Between(kRestartAct, kRestartStore, o1::Mem::DataMem);
  return {{kRestartLoad,
           {o1::LoadTile{.local_addr = {0},
                         .tile_height = 1,
                         .tile_width = 1,
                         .tile_depth = 64,
                         .stride = 1,
                         .incs = {{loaded, true}}}}},
          {kRestartConv,
           {o1::Convolution{.output_height = 1,
                            .output_width = 1,
                            .input_height = 1,
                            .input_width = 1,
                            .input_stride = 1,
                            .kernel_height = 1,
                            .kernel_width = 1,
                            .x_stride = 1,
                            .y_stride = 1,
                            .decs = {{loaded, true}},
                            .incs = {{summed, true}}}}},
          {kRestartAct,
           {o1::RunPipeline{.output_addr = {4096},
                            .output_stride = 1,
                            .input0_height = 1,
                            .input0_width = 1,
                            .decs = {{summed, true}},
                            .incs = {{written, true}}}}},
          {kRestartStore,
           {o1::StoreTile{.local_addr = 4096,
                          .ddr_offset = 64,
                          .tile_height = 1,
                          .tile_width = 1,
                          .stride = 1,
                          .decs = {{written, true}}}}}};
}

void Prepare(Simulator& sim, int seed) {
  sim.ResizeDataBuffer(128);
  for (int c = 0; c < 64; ++c) sim.DataBufferPtr()[c] = static_cast<uint8_t>(3 * c + seed);
  for (int c = 0; c < 64; ++c) sim.weight_mem()[c][c] = 1;
}

std::vector<uint8_t> StoredBytes(Simulator& sim) {
  return {sim.DataBufferPtr() + 64, sim.DataBufferPtr() + 128};
}

TEST(Orvik1Restart, LeavesTheStateOfAFreshSimulator) {
  const auto sim = test::MakeSim({});
  const auto fresh = test::MakeSim({});
  Prepare(*sim, 1);
  sim->act_states()[0].requantize_multiplier[0].assign(64, 7);
  sim->LoadProgram(sim->KeepProgram(Records(SerialProgram())));
  ASSERT_TRUE(sim->DoIt(0));
  ASSERT_NE(sim->acc_mem(), fresh->acc_mem());
  ASSERT_TRUE(sim->Restart());
  EXPECT_EQ(sim->GetElapsedLatency(), 0);
  EXPECT_EQ(sim->data_mem(), fresh->data_mem());
  EXPECT_EQ(sim->weight_mem(), fresh->weight_mem());
  EXPECT_EQ(sim->acc_mem(), fresh->acc_mem());
  EXPECT_EQ(sim->ports_left(), fresh->ports_left());
  EXPECT_TRUE(sim->modules().empty());
  EXPECT_TRUE(sim->semaphores().empty());
  EXPECT_EQ(sim->act_states()[0].requantize_multiplier[0],
            fresh->act_states()[0].requantize_multiplier[0]);
}

// A restarted simulator replaying its kept program ends at the same cycle with the same output
// as a fresh simulator given the records.
TEST(Orvik1Restart, ARestartedRunEqualsAFreshRun) {
  const auto sim = test::MakeSim({});
  const int program = sim->KeepProgram(Records(SerialProgram()));
  for (int seed : {1, 2}) {
    Prepare(*sim, seed);
    sim->LoadProgram(program);
    ASSERT_TRUE(sim->DoIt(0));
    const auto fresh = test::MakeSim({});
    Prepare(*fresh, seed);
    for (const auto& [unit, records] : Records(SerialProgram())) {
      fresh->SetInstructions(unit, records);
    }
    ASSERT_TRUE(fresh->DoIt(0));
    EXPECT_EQ(sim->GetElapsedLatency(), fresh->GetElapsedLatency()) << seed;
    EXPECT_EQ(StoredBytes(*sim), StoredBytes(*fresh)) << seed;
    ASSERT_TRUE(sim->Restart());
  }
}

// Two setups on the act unit, the second waiting on a semaphore nothing signals, after a load
// whose signal nothing consumes: the second locked run's report after a restart is the first
// one's.
TEST(Orvik1Restart, ALockedRunReportsAsTheFirstDid) {
  const auto sim = test::MakeSim(test::SmallKeys());
  sim->ResizeDataBuffer(64);
  const int program = sim->KeepProgram(Records(
      {{kRestartLoad,
        {o1::LoadTile{.local_addr = {0},
                      .tile_height = 1,
                      .tile_width = 1,
                      .tile_depth = 16,
                      .stride = 1,
                      .incs = {{Between(kRestartLoad, kRestartConv, o1::Mem::DataMem), true}}}}},
       {kRestartAct,
        {o1::BiasAddSetup{},
         o1::BiasAddSetup{
             .decs = {{Between(kRestartLoad, kRestartAct, o1::Mem::DataMem), true}}}}}}));
  // A narrowed instruction set is announced once, on stderr, when the tile moves first read it:
  // read it before any capture, so that only the runs' reports are compared.
  (void)cpu::KernelIsa();
  std::vector<std::string> reports;
  for (int run = 0; run < 2; ++run) {
    sim->LoadProgram(program);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(sim->DoIt(0));
    reports.push_back(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(sim->Restart());
  }
  EXPECT_NE(reports[0].find(" NOT READY    2 "), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("Sema(LoadTile<0>,Convolution<0>,Mem::DataMem<0>,RAW) = 1\n"),
            std::string::npos)
      << reports[0];
  EXPECT_EQ(reports[1], reports[0]);
}

// A run that failed inside an event leaves that start's release pending: the simulator refuses
// to restart and keeps its state.
TEST(Orvik1Restart, IsRefusedWhileEventsArePending) {
  const auto sim = test::MakeSim(test::SmallKeys());
  sim->ResizeDataBuffer(64);
  // The load reads past the external buffer when it completes.
  sim->LoadProgram(sim->KeepProgram(Records({{kRestartLoad,
                                              {o1::LoadTile{.local_addr = {0},
                                                            .ddr_offset = 1u << 20,
                                                            .tile_height = 1,
                                                            .tile_width = 1,
                                                            .tile_depth = 16,
                                                            .stride = 1}}}})));
  EXPECT_THROW(sim->DoIt(0), std::runtime_error);
  const int elapsed = sim->GetElapsedLatency();
  EXPECT_FALSE(sim->Restart());
  EXPECT_EQ(sim->GetElapsedLatency(), elapsed);
  EXPECT_EQ(sim->modules().count(kRestartLoad), 1u);
}

// Kept programs behave as SetInstructions: a second one continues the time line, an unknown
// number throws, and records that do not decode throw SetInstructions' error, keeping nothing.
TEST(Orvik1KeptPrograms, PlayAsTheirRecordsHandedOver) {
  const auto sim = test::MakeSim({});
  const int first = sim->KeepProgram(Records(SerialProgram()));
  const int second = sim->KeepProgram(Records(SerialProgram()));
  EXPECT_EQ(second, first + 1);
  int elapsed = 0;
  for (int program : {first, second}) {
    Prepare(*sim, 1);
    sim->LoadProgram(program);
    ASSERT_TRUE(sim->DoIt(program));
    EXPECT_EQ(sim->GetElapsedLatency() - elapsed, (2 + 1) + (79 + 142) + (47 + 5) + (2 + 0));
    elapsed = sim->GetElapsedLatency();
  }
  EXPECT_THROW(sim->LoadProgram(second + 1), std::out_of_range);

  SimulatorCoreBase::UnitRecords broken = Records(SerialProgram());
  broken.rbegin()->second[0].resize(3);
  std::string kept_error, set_error;
  try {
    sim->KeepProgram(broken);
  } catch (const std::runtime_error& e) {
    kept_error = e.what();
  }
  try {
    const auto other = test::MakeSim({});
    for (const auto& [unit, records] : broken) other->SetInstructions(unit, records);
  } catch (const std::runtime_error& e) {
    set_error = e.what();
  }
  EXPECT_NE(kept_error, "");
  EXPECT_EQ(kept_error, set_error);
  EXPECT_EQ(sim->KeepProgram({}), second + 1);
}

}  // namespace
}  // namespace nyra::sim
