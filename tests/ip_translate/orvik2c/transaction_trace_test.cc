// Transaction traces: the line format, the directories SetTraceTransactions prepares and the
// logger's files.
#include "ip_translate/orvik2c/dump_transaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "ip_translate/orvik2c/reshaper_simulator.h"
#include "sim_test_util.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

namespace fs = std::filesystem;
using T = DumpTransaction::MemTarget;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DumpTransaction, WritesAddressAndValueInUpperCaseHex) {
  const test::TempDir dir;
  fs::create_directories(dir.path() / "actData0");
  fs::create_directories(dir.path() / "conv2");
  {
    DumpTransaction log(true, dir.path(), "act", 0, 2, {T::Data});
    log.DoIt(1, 26, 63, T::Data);
    log.DoIt(1, 26, static_cast<unsigned char>(63), T::Data);
    log.DoIt(1, 0xABCDEF12, -128, T::Data);
    log.DoIt(1, 5, static_cast<unsigned char>(0x80), T::Data);
    log.DoIt(0, 5, static_cast<unsigned char>(127), T::Data);
    log.DoIt(0, 5, -1, T::Data);
    // Targets and lanes the logger has no file for are ignored.
    log.DoIt(2, 0, 1, T::Data);
    log.DoIt(0, 0, 1, T::Weight);
  }
  EXPECT_EQ(Read(dir.path() / "actData0" / "ch1.hex"),
            "0000001A 0000003F\n0000001A 3F\nABCDEF12 FFFFFF80\n00000005 80\n");
  EXPECT_EQ(Read(dir.path() / "actData0" / "ch0.hex"), "00000005 7F\n00000005 FFFFFFFF\n");
  // Every logger appends; the accumulator directory has no memory word.
  {
    DumpTransaction log(true, dir.path(), "conv", 2, 1, {T::Acc});
    log.DoIt(0, 1, -1, T::Acc);
  }
  {
    DumpTransaction log(true, dir.path(), "conv", 2, 1, {T::Acc, T::Acc});
    log.DoIt(0, 2, 2, T::Acc);
  }
  EXPECT_EQ(Read(dir.path() / "conv2" / "ch0.hex"), "00000001 FFFFFFFF\n00000002 00000002\n");
}

TEST(DumpTransaction, AMissingDirectoryThrowsUnlessDisabled) {
  const test::TempDir dir;
  const fs::path missing = dir.path() / "loadDmaWeight1";
  try {
    DumpTransaction log(true, dir.path(), "loadDma", 1, 4, {T::Weight});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "Path \"" + missing.native() + "\" doesn't exist.");
  }
  DumpTransaction off(false, dir.path() / "nowhere", "loadDma", 1, 4, {T::Weight});
  off.DoIt(0, 0, 1, T::Weight);
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_THROW(DumpTransaction::Directory(dir.path(), "act", 0, static_cast<T>(7)),
               std::runtime_error);
}

TEST(SetTraceTransactions, PreparesEveryUnitAndMarksIdleOnesBlank) {
  const test::TempDir dir;
  testing::ProbeSimulator sim;
  testing::SimProgram<> program;
  program.Add(testing::Ip(axo::Mod::LoadTile, 0), testing::Load());
  program.Add(testing::Ip(axo::Mod::Act, 0), axo::BiasAddSetup{});
  // A stale file is emptied.
  fs::create_directories(dir.path() / "actData0");
  std::ofstream(dir.path() / "actData0" / "ch3.hex") << "old\n";
  sim.SetTraceTransactions(dir.path(), program.Records());

  for (const char* name : {"conv0", "conv5", "actData0", "actWeight2", "storeDmaData1",
                           "loadDmaData0", "loadDmaWeight1"}) {
    SCOPED_TRACE(name);
    const fs::path d = dir.path() / name;
    EXPECT_TRUE(fs::exists(d / "ch0.hex"));
    EXPECT_TRUE(fs::exists(d / "ch63.hex"));
    EXPECT_FALSE(fs::exists(d / "ch64.hex"));
  }
  EXPECT_EQ(Read(dir.path() / "actData0" / "ch3.hex"), "");
  EXPECT_FALSE(fs::exists(dir.path() / "actData0" / "blank"));
  EXPECT_FALSE(fs::exists(dir.path() / "loadDmaData0" / "blank"));
  EXPECT_TRUE(fs::exists(dir.path() / "loadDmaData1" / "blank"));
  EXPECT_TRUE(fs::exists(dir.path() / "conv0" / "blank"));
  // No depthwise or weight-load units on the preset, and no memory word for conv.
  EXPECT_FALSE(fs::exists(dir.path() / "depthwise_conv0"));
  EXPECT_FALSE(fs::exists(dir.path() / "weightLoadDmaWeight0"));
  EXPECT_FALSE(fs::exists(dir.path() / "convData0"));
}

TEST(SetTraceTransactions, TheReshaperPreparesTheDirectoriesItsUnitsLogTo) {
  const test::TempDir dir;
  ReshaperSimulator sim(testing::ReshaperPreset(), {}, {});
  testing::SimProgram<axo::ReshaperSerDesVariant> program;
  axo::RunReshaper run;
  run.output_addr = 2048 * 16;  // data bank 1: the input reads bank 0 through its only port
  program.Add(testing::Ip(axo::Mod::Permutator, 0), run);
  sim.SetTraceTransactions(dir.path(), program.Records());
  // The permutator's records run on Act 0; weight loads log both memories.
  for (const char* name :
       {"actData0", "actWeight0", "permutatorData0", "permutatorWeight0", "weightLoadDmaData0",
        "weightLoadDmaWeight0", "loadDmaData0", "storeDmaWeight0"}) {
    EXPECT_TRUE(fs::exists(dir.path() / name / "ch31.hex")) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "actData0" / "blank"));
  EXPECT_TRUE(fs::exists(dir.path() / "permutatorData0" / "blank"));
  // The loggers of the executing units find their directories: a RunReshaper on Act 0 and a
  // matrix load on the weight-load unit (64 weight lanes), and the traced run goes through.
  EXPECT_NO_THROW(DumpTransaction(true, dir.path(), "act", 0, 32, {T::Data, T::Weight}));
  EXPECT_NO_THROW(DumpTransaction(true, dir.path(), "weightLoadDma", 0, 64, {T::Data, T::Weight}));
  EXPECT_TRUE(fs::exists(dir.path() / "weightLoadDmaWeight0" / "ch63.hex"));
  program.GiveTo(sim);
  EXPECT_TRUE(sim.DoIt(0));
  EXPECT_EQ(sim.GetElapsedLatency(), 2);
  // A record that does not decode throws after tracing was switched on.
  EXPECT_THROW(sim.SetTraceTransactions(dir.path() / "x", {{compile::Unit{}, {{}}}}),
               std::runtime_error);
}

}  // namespace
}  // namespace nyra::sim
