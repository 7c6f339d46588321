// The event engine on small programs given as simulator records: the worked load-store
// program, repeated runs, ordering of starts and events, port contention, the locked-state
// report and the end-of-run semaphore check.
#include "ip_translate/orvik2c/simulator_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim_test_util.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

using testing::DataSema;
using testing::Ip;
using testing::Load;
using testing::ProbeSimulator;
using testing::SimProgram;
using testing::Store;

const axo::Unit kLoad0 = Ip(axo::Mod::LoadTile, 0);
const axo::Unit kLoad1 = Ip(axo::Mod::LoadTile, 1);
const axo::Unit kStore0 = Ip(axo::Mod::StoreTile, 0);

using Completions = std::vector<std::pair<axo::Unit, int>>;

// LoadTile 8x8x16 then StoreTile 8x8x16, linked by one RAW semaphore.
SimProgram<> LoadThenStore() {
  const axo::Sema raw = DataSema(kLoad0, kStore0);
  axo::LoadTile load = Load();
  load.incs[raw] = true;
  axo::StoreTile store = Store();
  store.decs[raw] = true;
  SimProgram<> program;
  program.Add(kLoad0, load).Add(kStore0, store);
  return program;
}

TEST(SimulatorEngine, RunsTheWorkedLoadStoreProgram) {
  ProbeSimulator sim;
  LoadThenStore().GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(0));
  // The load completes at 64 and releases at 72; the store starts at 72 and completes at 136.
  EXPECT_EQ(sim.completions(), (Completions{{kLoad0, 64}, {kStore0, 136}}));
  EXPECT_EQ(sim.GetElapsedLatency(), 144);
  EXPECT_EQ(sim.semaphores().at(DataSema(kLoad0, kStore0)).count, 0);
  EXPECT_EQ(sim.modules().at(kStore0).started, 1);

  // A second run continues the clock; an empty one changes nothing.
  LoadThenStore().GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(1));
  EXPECT_EQ(sim.GetElapsedLatency(), 288);
  EXPECT_TRUE(sim.DoIt(2));
  EXPECT_EQ(sim.GetElapsedLatency(), 288);
}

TEST(SimulatorEngine, AnEmptyProgramReturnsTrueAtTimeZero) {
  ProbeSimulator sim;
  EXPECT_TRUE(sim.DoIt(0));
  EXPECT_EQ(sim.GetElapsedLatency(), 0);
}

TEST(SimulatorEngine, AUnitStartsItsNextInstructionAtItsCompletion) {
  // Two loads on one unit into different banks: the second starts at 64, before the first
  // releases at 72.
  ProbeSimulator sim;
  SimProgram<> program;
  program.Add(kLoad0, Load(0)).Add(kLoad0, Load(4096));
  program.GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(0));
  EXPECT_EQ(sim.completions(), (Completions{{kLoad0, 64}, {kLoad0, 128}}));
  EXPECT_EQ(sim.GetElapsedLatency(), 136);
}

TEST(SimulatorEngine, TheNextInstructionWaitsForAPortTheLastOneStillHolds) {
  // One port per data bank on the preset: the second load of bank 0 waits for the release.
  ProbeSimulator sim;
  SimProgram<> program;
  program.Add(kLoad0, Load(0)).Add(kLoad0, Load(16));
  program.GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(0));
  EXPECT_EQ(sim.completions(), (Completions{{kLoad0, 64}, {kLoad0, 136}}));
}

TEST(SimulatorEngine, TheLowerUnitWinsTheLastPortOfABank) {
  for (const axo::Unit& other : {kLoad1, kStore0}) {
    SCOPED_TRACE(static_cast<int>(other.type));
    ProbeSimulator sim;
    SimProgram<> program;
    program.Add(kLoad0, Load(0));
    if (other.type == axo::Mod::StoreTile) {
      program.Add(other, Store(0));
    } else {
      program.Add(other, Load(0));
    }
    program.GiveTo(sim);
    ASSERT_TRUE(sim.DoIt(0));
    // StoreTile (kind 3) comes before LoadTile (kind 4); LoadTile 0 before LoadTile 1.
    const axo::Unit first = other.type == axo::Mod::StoreTile ? other : kLoad0;
    const axo::Unit second = other.type == axo::Mod::StoreTile ? kLoad0 : other;
    EXPECT_EQ(sim.completions(), (Completions{{first, 64}, {second, 136}}));
  }
}

TEST(SimulatorEngine, ABankListedTwiceWaitsForTwoFreePorts) {
  axo::Arch arch = testing::MainPreset();
  arch.memory_porting = axo::Arch::TrueDual;
  ProbeSimulator sim(arch);
  EXPECT_EQ(sim.ports_left().at(Bank{axo::Mem::DataMem, 0}), 2u);
  axo::LoadTile twice = Load(0);
  twice.local_addr = {0, 16};
  SimProgram<> program;
  program.Add(kStore0, Store(0)).Add(kLoad0, twice);
  program.GiveTo(sim);
  // The store holds one of the two ports until 72; only then may the load take both.
  ASSERT_TRUE(sim.DoIt(0));
  EXPECT_EQ(sim.completions(), (Completions{{kStore0, 64}, {kLoad0, 136}}));
  EXPECT_EQ(sim.ports_left().at(Bank{axo::Mem::DataMem, 0}), 2u);
}

TEST(SimulatorEngine, ZeroLatencyCompletesAtItsStartInTheNextStep) {
  // An empty matrix load takes no cycle: both of one unit's loads complete at 0, the second
  // started in the pass after the first one's completion.
  ProbeSimulator sim;
  SimProgram<> program;
  program.Add(kLoad0, axo::MatMulLoadTile{}).Add(kLoad0, axo::MatMulLoadTile{});
  program.GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(0));
  EXPECT_EQ(sim.completions(), (Completions{{kLoad0, 0}, {kLoad0, 0}}));
  EXPECT_EQ(sim.GetElapsedLatency(), 8);
}

TEST(SimulatorEngine, RawAndWarSemaphoresOfOnePairAreSeparateCounters) {
  // The store waits for the WAR semaphore, the load signals only the RAW one: locked.
  ProbeSimulator sim;
  axo::LoadTile load = Load();
  load.incs[DataSema(kLoad0, kStore0)] = true;
  load.incs[DataSema(kLoad0, kStore0, true)] = false;
  axo::StoreTile store = Store(4096);
  store.decs[DataSema(kLoad0, kStore0, true)] = true;
  SimProgram<> program;
  program.Add(kLoad0, load).Add(kStore0, store);
  program.GiveTo(sim);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sim.DoIt(0));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sim.semaphores().at(DataSema(kLoad0, kStore0)).count, 1);
}

TEST(SimulatorEngine, WritesTheLockedStateReport) {
  ProbeSimulator sim;
  const axo::Sema never = DataSema(kLoad0, kStore0);
  axo::StoreTile store = Store(4096 * 2);
  store.decs[never] = true;
  SimProgram<> program;
  program.Add(kStore0, store);
  program.GiveTo(sim);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sim.DoIt(0));
  const std::string report = ::testing::internal::GetCapturedStderr();

  std::ostringstream want;
  want << "\n!!! LOCKED !!!\n\nInstructions remaining:\n"
       << "StoreTile<      0> NOT READY    1/  1 1.1 " << store << "\n  banks: Mem::DataMem<0>:2\n"
       << "\nSemaphore states:\n"
       << "Sema(LoadTile<0>,StoreTile<0>,Mem::DataMem<0>,RAW) = 0\n"
       << "\nPorts left:\n"
       << "Mem::DataMem<0>:0 = 1\n";
  EXPECT_EQ(report.substr(0, want.str().size()), want.str());
  // Accumulator banks (type 1) sort after the data banks, weight banks last.
  EXPECT_NE(report.find("Mem::DataMem<0>:31 = 1\nMem::AccMem<0>:0 = 1\n"), std::string::npos);
  EXPECT_NE(report.find("Mem::AccMem<0>:11 = 1\nMem::WeightMem<0>:0 = 1\n"), std::string::npos);
  EXPECT_TRUE(report.ends_with("Mem::WeightMem<0>:30 = 1\nMem::WeightMem<0>:31 = 1\n"));
  // The head stays queued and runs once its unit is given a program it can finish.
  EXPECT_EQ(sim.modules().at(kStore0).queue.size(), 1u);
  LoadThenStore().GiveTo(sim);
  EXPECT_TRUE(sim.DoIt(1));
}

// A head that fell short is not tested again until a release gives something back; a new
// program on its unit has a new head, tested at once, with nothing else running.
TEST(SimulatorEngine, ANewProgramOnAUnitLeftWaitingIsTestedAtOnce) {
  ProbeSimulator sim;
  axo::StoreTile waiting = Store(4096 * 2);
  waiting.decs[DataSema(kLoad0, kStore0)] = true;
  SimProgram<> locked;
  locked.Add(kStore0, waiting);
  locked.GiveTo(sim);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sim.DoIt(0));
  ::testing::internal::GetCapturedStderr();
  SimProgram<> free;
  free.Add(kStore0, Store(4096 * 2));
  free.GiveTo(sim);
  EXPECT_TRUE(sim.DoIt(1));
  EXPECT_TRUE(sim.modules().at(kStore0).queue.empty());
}

// The readiness test stops at the first semaphore that is not set: the report lists that one,
// and not the semaphores after it, however often the head was tested.
TEST(SimulatorEngine, TheReportListsTheSemaphoresTheTestReached) {
  ProbeSimulator sim;
  const axo::Sema first = DataSema(kLoad0, kStore0);
  const axo::Sema second = DataSema(kLoad1, kStore0);
  axo::StoreTile store = Store(4096 * 2);
  store.decs[first] = true;
  store.decs[second] = true;
  axo::LoadTile load = Load();  // runs while the store waits, testing it again
  SimProgram<> program;
  program.Add(kStore0, store).Add(kLoad1, load);
  program.GiveTo(sim);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sim.DoIt(0));
  const std::string report = ::testing::internal::GetCapturedStderr();
  const size_t from = report.find("Semaphore states:\n");
  const size_t to = report.find("\nPorts left:\n");
  ASSERT_NE(from, std::string::npos) << report;
  ASSERT_NE(to, std::string::npos) << report;
  EXPECT_EQ(report.substr(from, to - from),
            "Semaphore states:\nSema(LoadTile<0>,StoreTile<0>,Mem::DataMem<0>,RAW) = 0\n");
}

TEST(SimulatorEngine, ASemaphoreSignalledTooOftenFailsTheRun) {
  ProbeSimulator sim;
  axo::LoadTile load = Load();
  load.incs[DataSema(kLoad0, kStore0)] = true;
  SimProgram<> program;
  program.Add(kLoad0, load);
  program.GiveTo(sim);
  EXPECT_THAT([&] { sim.DoIt(0); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(
                  "Check failed: state == 0 Sema(LoadTile<0>,StoreTile<0>,Mem::DataMem<0>,RAW) "
                  "is left in inconsistent state after simulation")));
}

// A head claiming a bank the memories do not have fails its readiness test: the error names
// that head, the unit's second instruction, and not the first, which ran.
TEST(SimulatorEngine, ABankTheMemoriesDoNotHaveFailsNamingTheHeadTested) {
  ProbeSimulator sim;
  SimProgram<> program;
  program.Add(kLoad0, Load(0)).Add(kLoad0, Load(200000));
  program.GiveTo(sim);
  EXPECT_THAT([&] { sim.DoIt(3); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::HasSubstr("The simulation of sub-function 3 failed at instruction " +
                                       std::to_string((int64_t{1} << 32) | 2) + " of ")));
  EXPECT_EQ(sim.completions(), (Completions{{kLoad0, 64}}));
}

TEST(SimulatorEngine, TimePastTheIntRangeThrowsBeforeTheStart) {
  // 2^20 rows of one 64-lane beat each: 2^20 cycles per load, 2^11 loads on one unit.
  axo::MatMulLoadTile big;
  big.input_height = 1u << 20;
  big.input_width = 64;
  ProbeSimulator sim;
  SimProgram<> program;
  for (int i = 0; i < 2048; ++i) program.Add(kLoad0, big);
  program.GiveTo(sim);
  EXPECT_THROW(
      {
        try {
          sim.DoIt(0);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "simulated time exceeds 2^31-1 cycles");
          throw;
        }
      },
      std::runtime_error);
  // The last start that fit began at 2047 x 2^20; the one that did not is still queued.
  EXPECT_EQ(sim.modules().at(kLoad0).queue.size(), 1u);
  EXPECT_EQ(sim.GetElapsedLatency(), 2047 << 20);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SimulatorEngine, DumpsEachStartToTheInstructionTraceOnce) {
  ProbeSimulator sim;
  LoadThenStore().GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(3));
  const test::TempDir dir;
  sim.DumpInstructionTrace(dir.path());
  const std::string prv = ReadFile(dir.path() / "sim.trace.prv");
  const std::string header = prv.substr(0, prv.find('\n'));
  EXPECT_TRUE(header.starts_with("#Paraver (")) << header;
  // Two modules of one unit each, ended at 144; the run index is each record's state.
  EXPECT_TRUE(header.ends_with(" at 12:00):144:2(1,1):1:1(2:1)")) << header;
  EXPECT_EQ(prv.substr(header.size() + 1), "1:1:1:1:1:0:64:3\n1:2:1:1:2:72:136:3\n");
  EXPECT_EQ(ReadFile(dir.path() / "sim.trace.row"),
            "LEVEL CPU     SIZE 2\nLoadTile<0>\nStoreTile<0>\n\nLEVEL NODE     SIZE 2\n"
            "Mod::LoadTile\nMod::StoreTile\n");
  // A dump covers only what was recorded since the previous one.
  sim.DumpInstructionTrace(dir.path());
  EXPECT_EQ(ReadFile(dir.path() / "sim.trace.row"),
            "LEVEL CPU     SIZE 0\n\nLEVEL NODE     SIZE 0\n");
}

}  // namespace
}  // namespace nyra::sim
