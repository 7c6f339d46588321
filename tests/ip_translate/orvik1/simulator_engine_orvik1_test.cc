// The first-generation simulator as CreateSimulator builds it and its event loop: values
// derived from the architecture, zeroed memories and bank ports, the latency and bank table,
// port counting, the order of competing starts, semaphores between units, reduction runs and
// their refusals, lock-ups, and a hand-built program whose cycle count is the serial sum of
// its latencies and release delays.
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip_translate/orvik1/orvik1_sim_test_util.h"
#include "ip_translate/orvik1/unit_translation.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

namespace o1 = axo::orvik1;
using test::MakeSim;
using test::Record;
using test::SmallKeys;
using ::testing::HasSubstr;

const o1::Unit kConv0{o1::Mod::Convolution, 0};
const o1::Unit kConv1{o1::Mod::Convolution, 1};
const o1::Unit kAct0{o1::Mod::Act, 0};
const o1::Unit kLoad0{o1::Mod::LoadTile, 0};
const o1::Unit kStore0{o1::Mod::StoreTile, 0};

std::unique_ptr<Simulator> Preset() { return MakeSim({}); }

compile::Unit CompileUnit(const o1::Unit& unit) { return compile::TranslateUnit(unit); }

void Queue(Simulator& sim, const o1::Unit& unit, const std::vector<o1::Orvik1Instruction>& list) {
  std::vector<std::vector<uint8_t>> records;
  for (const o1::Orvik1Instruction& instr : list) records.push_back(Record(instr));
  sim.SetInstructions(CompileUnit(unit), records);
}

o1::Sema Raw(const o1::Unit& from, const o1::Unit& to, o1::Mem mem) { return {from, to, mem, 0}; }

struct Derived {
  const char* name;
  std::map<std::string, std::string> overrides;
  int32_t dma_cost;
  int32_t reduction_groups;
};

void PrintTo(const Derived& c, std::ostream* os) { *os << c.name; }

class Orvik1Derived : public ::testing::TestWithParam<Derived> {};

TEST_P(Orvik1Derived, FromTheArchitecture) {
  const auto sim = MakeSim(GetParam().overrides);
  EXPECT_EQ(sim->dma_beats_per_pixel(), GetParam().dma_cost);
  EXPECT_EQ(sim->reduction_groups(), GetParam().reduction_groups);
}

INSTANTIATE_TEST_SUITE_P(Orvik1Sim, Orvik1Derived,
                         ::testing::ValuesIn(std::vector<Derived>{
                             {"Preset", {}, 2, 1},
                             {"NarrowPixel", {{"axi_data_width", "1024"}}, 0, 1},
                             {"Groups3", {{"reduction_chain_length", "2"}}, 2, 3},
                             {"NoChains", {{"reduction_chain_length", "1"}}, 2, 0},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Orvik1Sim, MemoriesStartZeroedWithTheirPorts) {
  const auto sim = Preset();
  ASSERT_EQ(sim->acc_mem().size(), 64u);
  // Three act units of 2^Log2Ceil(512 × 4) entries each.
  for (const auto& lane : sim->acc_mem()) {
    ASSERT_EQ(lane.size(), 3u * 2048);
    for (int32_t v : lane) ASSERT_EQ(v, 0);
  }
  EXPECT_EQ(sim->data_mem()[63].size(), 32u * 4096);
  EXPECT_EQ(sim->weight_mem()[0].size(), 32u * 4096);
  EXPECT_EQ(sim->act_states().size(), 3u);
  EXPECT_EQ(sim->act_states()[2].scale_size, 64);
  // Two convolution units per act unit: accumulator banks 0-3, 4-7 and 8-11, one port each;
  // 32 data and 32 weight banks with one port (OnePort).
  std::map<BankKey, uint32_t> expected;
  for (uint32_t b = 0; b < 12; ++b) expected[{o1::Mem::AccMem, b}] = 1;
  for (uint32_t b = 0; b < 32; ++b) {
    expected[{o1::Mem::DataMem, b}] = 1;
    expected[{o1::Mem::WeightMem, b}] = 1;
  }
  EXPECT_EQ(sim->ports_left(), expected);
  EXPECT_EQ(MakeSim({{"memory_porting", "TrueDual"}})->ports_left().at({o1::Mem::DataMem, 31}), 2u);
  EXPECT_EQ(MakeSim({{"memory_porting", "SimpleDual"}})->ports_left().at({o1::Mem::WeightMem, 0}),
            2u);
  EXPECT_EQ(MakeSim({{"memory_porting", "TrueDual"}})->ports_left().at({o1::Mem::AccMem, 0}), 1u);
  EXPECT_EQ(sim->unit_names().at(o1::Mod::StoreTile), "tilestoredma");
}

// An act unit's accumulator region beyond 2^30 entries is refused before anything is
// allocated, naming the architecture's size per act unit in entries.
TEST(Orvik1Sim, NamesTheAccumulatorSizeItRefuses) {
  for (const auto& refusal :
       std::vector<std::pair<std::map<std::string, std::string>, std::string>>{
           {{{"convolution_unit_count", "-4"}},
            "The accumulator memory of one act unit, -1024 entries, is outside the simulator's "
            "range"},
           {{{"acc_mem_bank_size", "268435457"}},
            "The accumulator memory of one act unit, 1073741828 entries, is outside the "
            "simulator's range"},
       }) {
    EXPECT_THAT([&] { MakeSim(refusal.first); },
                ::testing::ThrowsMessage<std::invalid_argument>(refusal.second));
  }
}

TEST(Orvik1Sim, DumpInstructionTraceOnlyWarns) {
  struct Sink : google::LogSink {
    std::vector<std::pair<google::LogSeverity, std::string>> messages;
    void send(google::LogSeverity severity, const char*, const char*, int,
              const google::LogMessageTime&, const char* message, std::size_t length) override {
      messages.emplace_back(severity, std::string(message, length));
    }
  } sink;
  const auto sim = MakeSim(SmallKeys());
  google::AddLogSink(&sink);
  sim->DumpInstructionTrace("/nonexistent/dir/trace");
  google::RemoveLogSink(&sink);
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].first, google::GLOG_WARNING);
  EXPECT_EQ(sink.messages[0].second, "Performance tracer is not supported on this simulator");
}

struct TimingCase {
  const char* name;
  o1::Orvik1Instruction instr;
  int latency;
  int release_delay;
  BankList banks;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

const o1::Mem kData = o1::Mem::DataMem;
const o1::Mem kAcc = o1::Mem::AccMem;
const o1::Mem kWeight = o1::Mem::WeightMem;

std::vector<TimingCase> TimingCases() {
  // The preset: 64 channels, DMA cost 2, banks of 4096 (data, weight) and 512 (accumulators).
  return {
      {"ConvSmall",
       o1::Convolution{.output_addr = 1024,
                       .output_height = 4,
                       .output_width = 5,
                       .input_addr = 8192,
                       .weight_addr = 4096 * 3,
                       .kernel_height = 3,
                       .kernel_width = 3,
                       .is_small = true},
       64 + 14 + 20,
       142,
       {{kWeight, 3}, {kData, 2}, {kAcc, 2}}},
      {"Conv1x1",
       o1::Convolution{
           .output_height = 4, .output_width = 5, .kernel_height = 1, .kernel_width = 1},
       64 + 14 + 20,
       142,
       {{kWeight, 0}, {kData, 0}, {kAcc, 0}}},
      {"Conv3x3",
       o1::Convolution{
           .output_height = 4, .output_width = 5, .kernel_height = 3, .kernel_width = 3},
       64 + 74 * 8 + 14 + 20,
       142,
       {{kWeight, 0}, {kData, 0}, {kAcc, 0}}},
      {"Conv3x3Wide",
       o1::Convolution{
           .output_height = 10, .output_width = 10, .kernel_height = 3, .kernel_width = 3},
       64 + 100 * 8 + 14 + 100,
       142,
       {{kWeight, 0}, {kData, 0}, {kAcc, 0}}},
      {"ConvSharedWeight",
       o1::Convolution{.output_addr = 512, .kernel_height = 1, .kernel_width = 1, .reduct_mode = 1},
       64 + 14,
       142,
       {{kWeight, 0}, {kData, 0}}},
      {"ConvWideInput",
       o1::Convolution{.output_addr = 512, .kernel_height = 1, .kernel_width = 1, .reduct_mode = 2},
       64 + 14,
       142,
       {{kWeight, 0}, {kData, 0}}},
      {"ConvWideKernel",
       o1::Convolution{.output_addr = 512, .kernel_height = 1, .kernel_width = 1, .reduct_mode = 3},
       64 + 14,
       142,
       {{kWeight, 0}, {kData, 0}, {kAcc, 1}}},
      {"Depthwise",
       o1::DepthwiseConv{
           .output_height = 2, .output_width = 2, .kernel_height = 3, .kernel_width = 3},
       12,
       19,
       {{kWeight, 0}, {kData, 0}, {kAcc, 0}}},
      {"DepthwiseOne",
       o1::DepthwiseConv{
           .output_height = 1, .output_width = 1, .kernel_height = 1, .kernel_width = 1},
       0,
       19,
       {{kWeight, 0}, {kData, 0}, {kAcc, 0}}},
      {"LoadTile",
       o1::LoadTile{.local_addr = {4096, 4100}, .tile_height = 2, .tile_width = 3},
       12,
       1,
       {{kData, 1}, {kData, 1}}},
      {"StoreTile",
       o1::StoreTile{.local_addr = 9000, .tile_height = 2, .tile_width = 3},
       12,
       0,
       {{kData, 2}}},
      {"LoadWeight",
       o1::LoadWeight{.dest_addr = {0, 8192}, .count = 10},
       20,
       1,
       {{kWeight, 0}, {kWeight, 2}}},
      {"Bias", o1::BiasAddSetup{.weight_addr = 4096}, 1, 1, {{kWeight, 1}}},
      {"Activation", o1::ActivationSetup{.weight_addr = 4096}, 1, 1, {{kWeight, 1}}},
      {"Requantize", o1::RequantizeSetup{.weight_addr = 4096}, 1, 1, {{kWeight, 1}}},
      {"Scale", o1::ScaleSetup{.weight_addr = 4096, .dimension_size = 7}, 7, 1, {{kWeight, 1}}},
      {"Pipeline0",
       o1::RunPipeline{.pattern_selector = 0,
                       .output_addr = {0},
                       .input0_addr = 600,
                       .input0_height = 2,
                       .input0_width = 3,
                       .input1_addr = 4096},
       52,
       5,
       {{kAcc, 1}, {kData, 0}}},
      {"Pipeline1",
       o1::RunPipeline{.pattern_selector = 1, .output_addr = {0}, .input1_addr = 4096},
       46,
       5,
       {{kAcc, 0}, {kData, 0}}},
      {"Pipeline2",
       o1::RunPipeline{.pattern_selector = 2, .output_addr = {0}, .input1_addr = 4096},
       46,
       5,
       {{kAcc, 0}, {kData, 1}, {kData, 0}}},
      {"Pipeline3",
       o1::RunPipeline{.pattern_selector = 3, .output_addr = {0}, .input1_addr = 4096},
       46,
       5,
       {{kAcc, 0}, {kData, 1}, {kData, 0}}},
      {"Pipeline4",
       o1::RunPipeline{.pattern_selector = 4, .output_addr = {0}, .input1_addr = 4096},
       46,
       5,
       {{kAcc, 0}, {kData, 0}}},
      {"Scale4x6",
       o1::RunScale{
           .output_addr = {8192}, .output_height = 2, .output_width = 3, .input_addr = 4096},
       24,
       5,
       {{kData, 1}, {kData, 2}}},
      {"MaxPool",
       o1::RunMaxPool{.output_addr = {8192},
                      .output_height = 2,
                      .output_width = 3,
                      .input_addr = 4096,
                      .pool_height = 2,
                      .pool_width = 2},
       24,
       5,
       {{kData, 1}, {kData, 2}}},
  };
}

class Orvik1Timing : public ::testing::TestWithParam<TimingCase> {};

TEST_P(Orvik1Timing, LatencyReleaseAndBanks) {
  const auto sim = Preset();
  const o1::Orvik1Instruction& instr = GetParam().instr;
  EXPECT_EQ(sim->Latency(instr), GetParam().latency);
  EXPECT_EQ(sim->ReleaseDelay(instr), GetParam().release_delay);
  EXPECT_EQ(sim->Banks(instr), GetParam().banks);
}

INSTANTIATE_TEST_SUITE_P(Orvik1Sim, Orvik1Timing, ::testing::ValuesIn(TimingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Orvik1Sim, DmaCostZeroCompletesTheLoadInItsStartCycle) {
  const auto sim = MakeSim({{"axi_data_width", "1024"}});
  sim->ResizeDataBuffer(64);
  sim->DataBufferPtr()[5] = 42;
  Queue(*sim, kLoad0,
        {o1::LoadTile{.local_addr = {0}, .tile_height = 1, .tile_width = 1, .tile_depth = 64}});
  EXPECT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency(), 1);  // completion at 0, release at 1
  EXPECT_EQ(sim->data_mem()[5][0], 42);
}

// A LoadTile naming one bank twice takes two ports of a dual-ported bank and gives both back;
// a single-ported bank gives it one, which is all it has.
TEST(Orvik1Sim, RepeatedBanksTakeAPortEachUpToTheBanksPorts) {
  for (const auto& [porting, taken] :
       std::vector<std::pair<std::string, uint32_t>>{{"TrueDual", 2}, {"OnePort", 1}}) {
    SCOPED_TRACE(porting);
    const auto sim = MakeSim({{"memory_porting", porting}});
    const uint32_t ports = porting == "TrueDual" ? 2 : 1;
    sim->ResizeDataBuffer(64 * 4);
    Queue(*sim, kLoad0,
          {o1::LoadTile{
              .local_addr = {100, 200}, .tile_height = 1, .tile_width = 1, .tile_depth = 64}});
    sim->StartReadyInstructions();
    EXPECT_EQ(sim->ports_left().at({o1::Mem::DataMem, 0}), ports - taken);
    EXPECT_TRUE(sim->modules().at(kLoad0).running);
    EXPECT_TRUE(sim->DoIt(0));
    EXPECT_EQ(sim->ports_left().at({o1::Mem::DataMem, 0}), ports);
  }
}

// StoreTile<0> sorts before LoadTile<0>: it wins the single port of data bank 0 and the load
// starts when the store releases it.
TEST(Orvik1Sim, TheUnitEarlierInOrderWinsTheLastPort) {
  const auto sim = Preset();
  sim->ResizeDataBuffer(64 * 4);
  Queue(*sim, kLoad0,
        {o1::LoadTile{.local_addr = {0}, .tile_height = 1, .tile_width = 1, .tile_depth = 64}});
  Queue(*sim, kStore0, {o1::StoreTile{.local_addr = 8, .tile_height = 1, .tile_width = 3}});
  sim->StartReadyInstructions();
  EXPECT_TRUE(sim->modules().at(kStore0).running);
  EXPECT_FALSE(sim->modules().at(kLoad0).running);
  EXPECT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency(), 6 + 2 + 1);  // store 6 + 0, then load 2 + 1
}

// LoadTile → Convolution → RunPipeline → StoreTile, each waiting for the previous one's
// release: the run ends at the sum of the four latencies and release delays. The 1 × 1
// identity convolution and the setup-free pipeline bring the input bytes back out.
TEST(Orvik1Sim, AProgramEndsAtTheSerialSumOfItsTimes) {
  const auto sim = Preset();
  sim->ResizeDataBuffer(128);
  for (int c = 0; c < 64; ++c) sim->DataBufferPtr()[c] = static_cast<uint8_t>(3 * c + 1);
  for (int c = 0; c < 64; ++c) sim->weight_mem()[c][c] = 1;  // input c to output c
  const o1::Sema loaded = Raw(kLoad0, kConv0, o1::Mem::DataMem);
  const o1::Sema summed = Raw(kConv0, kAct0, o1::Mem{o1::Mem::AccMem, 0});
  const o1::Sema written = Raw(kAct0, kStore0, o1::Mem::DataMem);
  Queue(*sim, kLoad0,
        {o1::LoadTile{.local_addr = {0},
                      .tile_height = 1,
                      .tile_width = 1,
                      .tile_depth = 64,
                      .stride = 1,
                      .incs = {{loaded, true}}}});
  Queue(*sim, kConv0,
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
                         .incs = {{summed, true}}}});
  Queue(*sim, kAct0,
        {o1::RunPipeline{.output_addr = {4096},
                         .output_stride = 1,
                         .input0_height = 1,
                         .input0_width = 1,
                         .decs = {{summed, true}},
                         .incs = {{written, true}}}});
  Queue(*sim, kStore0,
        {o1::StoreTile{.local_addr = 4096,
                       .ddr_offset = 64,
                       .tile_height = 1,
                       .tile_width = 1,
                       .stride = 1,
                       .decs = {{written, true}}}});
  const int start = sim->GetElapsedLatency();
  EXPECT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency() - start, (2 + 1) + (79 + 142) + (47 + 5) + (2 + 0));
  for (int c = 0; c < 64; ++c) EXPECT_EQ(sim->DataBufferPtr()[64 + c], 3 * c + 1) << c;
  for (const auto& entry : sim->semaphores()) EXPECT_EQ(entry.second, 0);
  EXPECT_EQ(sim->modules().at(kStore0).started, 1);
  // Time keeps growing over runs; an empty run changes nothing.
  EXPECT_TRUE(sim->DoIt(1));
  EXPECT_EQ(sim->GetElapsedLatency() - start, 278);
}

// Two chained 1 × 1 convolutions reducing into the last unit's output (mode 2): one run, the
// first member's latency, the sum written only to the last output.
TEST(Orvik1Sim, AWideInputRunSumsIntoTheLastOutput) {
  const auto sim = Preset();
  for (int c = 0; c < 64; ++c) {
    sim->data_mem()[c][0] = 2;
    sim->data_mem()[c][4096] = 3;
    sim->weight_mem()[c][c] = 1;
    sim->weight_mem()[c][4096 + c] = 5;
  }
  const o1::Convolution base{.output_height = 1,
                             .output_width = 1,
                             .input_height = 1,
                             .input_width = 1,
                             .input_stride = 1,
                             .kernel_height = 1,
                             .kernel_width = 1,
                             .x_stride = 1,
                             .y_stride = 1,
                             .reduct_mode = o1::WideInput};
  o1::Convolution first = base;
  first.chain_position = o1::ChainFirst;
  first.output_addr = 100;
  o1::Convolution last = base;
  last.chain_position = o1::ChainLast;
  last.input_addr = 4096;
  last.weight_addr = 4096;
  last.output_addr = 1024;
  Queue(*sim, kConv0, {first});
  Queue(*sim, kConv1, {last});
  sim->StartReadyInstructions();
  EXPECT_TRUE(sim->modules().at(kConv0).running);
  EXPECT_TRUE(sim->modules().at(kConv1).running);
  EXPECT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency(), 79 + 142);
  for (int c = 0; c < 64; ++c) {
    EXPECT_EQ(sim->acc_mem()[c][1024], 2 + 3 * 5);
    EXPECT_EQ(sim->acc_mem()[c][100], 0);
  }
}

// A chained head never starts alone: without groups of two or more units, and with a first
// member whose last is missing, the program locks.
TEST(Orvik1Sim, ChainedHeadsWithoutARunLock) {
  const o1::Convolution first{.chain_position = o1::ChainFirst};
  const o1::Convolution last{.chain_position = o1::ChainLast, .reduct_mode = 0};
  for (const auto& overrides : std::vector<std::map<std::string, std::string>>{
           {{"reduction_chain_length", "1"}}, {{"reduction_chain_length", "0"}}}) {
    const auto sim = MakeSim(overrides);
    Queue(*sim, kConv0, {first});
    Queue(*sim, kConv1, {last});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(sim->DoIt(0));
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(report, HasSubstr("\n!!! LOCKED !!!\n\nInstructions remaining:\n"));
    EXPECT_THAT(report, HasSubstr("     READY "));
    EXPECT_THAT(report, HasSubstr("\n  banks: Mem::WeightMem<0>:0, Mem::DataMem<0>:0, "
                                  "Mem::AccMem<0>:0\n"));
    EXPECT_THAT(report, HasSubstr("\nSemaphore states:\n\nPorts left:\n"));
  }
  // A group of two at units 1 and 2 (units 0-1, 2-3, 4-5): a first at unit 1 has no room.
  const auto sim = MakeSim({{"reduction_chain_length", "2"}});
  Queue(*sim, kConv1, {first});
  Queue(*sim, o1::Unit{o1::Mod::Convolution, 2}, {last});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sim->DoIt(0));
  ::testing::internal::GetCapturedStderr();
}

// A head waiting on a semaphore nothing signals: the unit is reported not ready.
TEST(Orvik1Sim, AnUnsignalledWaitLocksAndIsReported) {
  const auto sim = MakeSim(SmallKeys());
  const o1::Sema never = Raw(kLoad0, kAct0, o1::Mem::DataMem);
  Queue(*sim, kAct0, {o1::BiasAddSetup{.decs = {{never, true}}}});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sim->DoIt(0));
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(report, HasSubstr(" NOT READY "));
  EXPECT_THAT(report, HasSubstr("Sema(LoadTile<0>,Act<0>,Mem::DataMem<0>,RAW) = 0\n"));
}

// A head waiting on two semaphores, the first in order never signalled: the readiness test
// stops at the first, so only that one enters the semaphore table and the report, on every
// pass of the loop.
TEST(Orvik1Sim, AWaitBehindAnUnmetOneStaysOutOfTheReport) {
  const auto sim = MakeSim(SmallKeys());
  const o1::Sema a = Raw(kLoad0, kAct0, o1::Mem::DataMem);
  const o1::Sema b = Raw(kStore0, kAct0, o1::Mem::DataMem);
  const o1::Sema first = std::min(a, b);
  const o1::Sema second = std::max(a, b);
  sim->ResizeDataBuffer(64);
  // A load that keeps the loop busy for a few cycles while the setup waits.
  Queue(*sim, kLoad0,
        {o1::LoadTile{.local_addr = {0}, .tile_height = 2, .tile_width = 2, .tile_depth = 16}});
  Queue(*sim, kAct0, {o1::BiasAddSetup{.decs = {{first, true}, {second, true}}}});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sim->DoIt(0));
  const std::string report = ::testing::internal::GetCapturedStderr();
  std::ostringstream first_line, second_line;
  first_line << first << " = 0\n";
  second_line << second << " = ";
  EXPECT_THAT(report, HasSubstr("\nSemaphore states:\n" + first_line.str() + "\nPorts left:"));
  EXPECT_THAT(report, ::testing::Not(HasSubstr(second_line.str())));
  EXPECT_EQ(sim->semaphores().count(second), 0u);
}

using Orvik1SimError = ::testing::Test;

TEST(Orvik1SimError, ALeftOverSignalFailsTheRun) {
  const auto sim = MakeSim(SmallKeys());
  const o1::Sema unused = Raw(kAct0, kLoad0, o1::Mem::DataMem);
  Queue(*sim, kAct0, {o1::BiasAddSetup{.incs = {{unused, true}}}});
  EXPECT_THAT([&] { sim->DoIt(0); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(
                  "Check failed: state == 0 Sema(Act<0>,LoadTile<0>,Mem::DataMem<0>,RAW) is left "
                  "in inconsistent state after simulation")));
}

TEST(Orvik1SimError, ASharedDataRunNeedsItsOwnWeights) {
  const auto sim = Preset();
  const o1::Convolution first{.chain_position = o1::ChainFirst, .reduct_sync_fix = 1};
  const o1::Convolution last{.chain_position = o1::ChainLast};
  Queue(*sim, kConv0, {first});
  Queue(*sim, kConv1, {last});
  EXPECT_THAT([&] { sim->DoIt(0); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(
                  "Check failed: weight_addrs.size() == run_len && input_addrs.size() == 1 ")));
}

// Two chained 1 × 1 convolutions of unit u and u + 1 reading their own inputs and weights and
// writing their own outputs (mode 1 shares weights, so one weight address).
std::vector<o1::Convolution> SharedWeightPair(uint32_t output_addr) {
  const o1::Convolution base{.output_height = 1,
                             .output_width = 1,
                             .input_height = 1,
                             .input_width = 1,
                             .input_stride = 1,
                             .kernel_height = 1,
                             .kernel_width = 1,
                             .x_stride = 1,
                             .y_stride = 1,
                             .reduct_mode = o1::SharedWeight};
  o1::Convolution first = base;
  first.chain_position = o1::ChainFirst;
  first.reduct_sync_fix = 1;
  first.output_addr = output_addr;
  o1::Convolution last = base;
  last.chain_position = o1::ChainLast;
  last.input_addr = 4096;
  last.output_addr = output_addr + 512;
  return {first, last};
}

// Groups of two units (0-1, 2-3, 4-5): runs in two groups start in the same cycle; an
// interconnect run writes every member's own output. Members sharing a weight bank claim one
// port of it, which the single-ported bank could not give twice.
TEST(Orvik1Sim, RunsInTwoGroupsStartTogether) {
  const auto sim = MakeSim({{"reduction_chain_length", "2"}});
  for (int c = 0; c < 64; ++c) {
    sim->data_mem()[c][0] = 2;
    sim->data_mem()[c][4096] = 3;
    sim->weight_mem()[c][c] = 7;
  }
  for (uint32_t group = 0; group < 2; ++group) {
    const std::vector<o1::Convolution> pair = SharedWeightPair(1024 * group);
    Queue(*sim, o1::Unit{o1::Mod::Convolution, 2 * group}, {pair[0]});
    Queue(*sim, o1::Unit{o1::Mod::Convolution, 2 * group + 1}, {pair[1]});
  }
  // Both runs share weight bank 0 and data banks 0 and 1 across groups: the port table has two
  // ports for them with TrueDual; here, OnePort, the second group waits.
  sim->StartReadyInstructions();
  EXPECT_TRUE(sim->modules().at(kConv0).running);
  EXPECT_TRUE(sim->modules().at(kConv1).running);
  EXPECT_FALSE(sim->modules().at(o1::Unit{o1::Mod::Convolution, 2}).running);
  EXPECT_EQ(sim->ports_left().at({o1::Mem::WeightMem, 0}), 0u);
  EXPECT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency(), 2 * (79 + 142));
  for (int c = 0; c < 64; ++c) {
    EXPECT_EQ(sim->acc_mem()[c][0], 14);
    EXPECT_EQ(sim->acc_mem()[c][512], 21);
    EXPECT_EQ(sim->acc_mem()[c][1024], 14);
    EXPECT_EQ(sim->acc_mem()[c][1536], 21);
  }

  const auto dual = MakeSim({{"reduction_chain_length", "2"}, {"memory_porting", "TrueDual"}});
  for (uint32_t group = 0; group < 2; ++group) {
    const std::vector<o1::Convolution> pair = SharedWeightPair(1024 * group);
    Queue(*dual, o1::Unit{o1::Mod::Convolution, 2 * group}, {pair[0]});
    Queue(*dual, o1::Unit{o1::Mod::Convolution, 2 * group + 1}, {pair[1]});
  }
  dual->StartReadyInstructions();
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(dual->modules().at(o1::Unit{o1::Mod::Convolution, k}).running) << k;
  }
  EXPECT_EQ(dual->ports_left().at({o1::Mem::WeightMem, 0}), 0u);
  EXPECT_TRUE(dual->DoIt(0));
  EXPECT_EQ(dual->GetElapsedLatency(), 79 + 142);
  EXPECT_EQ(dual->ports_left().at({o1::Mem::WeightMem, 0}), 2u);
}

// Mode 3 splits a 1 × 3 kernel over three units, one column each, the input shifted by one
// column per unit: the last unit's output holds the whole convolution.
TEST(Orvik1Sim, AWideKernelRunComputesTheWholeKernel) {
  const auto sim = Preset();
  for (int c = 0; c < 64; ++c) {
    for (int x = 0; x < 4; ++x) sim->data_mem()[c][x] = static_cast<uint8_t>(1 + x);
    for (int k = 0; k < 3; ++k) sim->weight_mem()[c][4096 * k + c] = static_cast<uint8_t>(k + 1);
  }
  std::vector<o1::Convolution> members;
  for (uint32_t k = 0; k < 3; ++k) {
    members.push_back(o1::Convolution{.output_addr = 8 * k,
                                      .output_height = 1,
                                      .output_width = 2,
                                      .input_addr = k,
                                      .input_height = 1,
                                      .input_width = 4 - k,
                                      .input_stride = 4,
                                      .weight_addr = 4096 * k,
                                      .kernel_height = 1,
                                      .kernel_width = 1,
                                      .x_stride = 1,
                                      .y_stride = 1,
                                      .chain_position = k == 0   ? o1::ChainFirst
                                                        : k == 1 ? o1::ChainMiddle
                                                                 : o1::ChainLast,
                                      .reduct_mode = o1::WideKernel,
                                      .reduct_sync_fix = 2});
  }
  for (uint32_t k = 0; k < 3; ++k) Queue(*sim, o1::Unit{o1::Mod::Convolution, k}, {members[k]});
  EXPECT_TRUE(sim->DoIt(0));
  for (int c = 0; c < 64; ++c) {
    // Output x = sum over k of (k + 1) × input[x + k].
    EXPECT_EQ(sim->acc_mem()[c][16], 1 * 1 + 2 * 2 + 3 * 3);
    EXPECT_EQ(sim->acc_mem()[c][17], 1 * 2 + 2 * 3 + 3 * 4);
    EXPECT_EQ(sim->acc_mem()[c][0], 0);
  }
}

// A valid run of `mode` over convolution units 0 to 2: 1 × 1 kernels, each member with its own
// weights; the inputs shared by a wide kernel (one column further per unit) and by shared data,
// each member's own otherwise.
std::vector<o1::Convolution> ValidRun(o1::ReductMode mode) {
  std::vector<o1::Convolution> members;
  for (uint32_t u = 0; u < 3; ++u) {
    const bool wide_kernel = mode == o1::WideKernel;
    const bool shared = mode == o1::SharedData || mode == o1::SharedWeight;
    members.push_back(
        o1::Convolution{.output_addr = 512 * u,
                        .output_height = 1,
                        .output_width = 2,
                        .input_addr = wide_kernel ? u : (mode == o1::SharedData ? 0 : 16 * u),
                        .input_height = 1,
                        .input_width = wide_kernel ? 4 - u : 4,
                        .input_stride = 4,
                        .weight_addr = mode == o1::SharedWeight ? 0 : 4096 * u,
                        .kernel_height = 1,
                        .kernel_width = 1,
                        .x_stride = 1,
                        .y_stride = 1,
                        .chain_position = u == 0   ? o1::ChainFirst
                                          : u == 1 ? o1::ChainMiddle
                                                   : o1::ChainLast,
                        .reduct_mode = mode,
                        .reduct_sync_fix = shared ? 2 - u : (wide_kernel ? 2u : 0u)});
  }
  return members;
}

struct DamagedRun {
  const char* name;
  o1::ReductMode mode;
  void (*spoil)(std::vector<o1::Convolution>&);
  const char* message;
};

void PrintTo(const DamagedRun& c, std::ostream* os) { *os << c.name; }

class Orvik1DamagedRun : public ::testing::TestWithParam<DamagedRun> {};

// Runs that pass the checks of their start but not those of their computation: the run fails
// with the check's text instead of ending the process. The unspoilt run completes.
TEST_P(Orvik1DamagedRun, FailsTheRunWithTheCheck) {
  const auto valid = Preset();
  const std::vector<o1::Convolution> members = ValidRun(GetParam().mode);
  for (uint32_t u = 0; u < 3; ++u) Queue(*valid, o1::Unit{o1::Mod::Convolution, u}, {members[u]});
  EXPECT_TRUE(valid->DoIt(0));

  const auto sim = Preset();
  std::vector<o1::Convolution> damaged = members;
  GetParam().spoil(damaged);
  for (uint32_t u = 0; u < 3; ++u) Queue(*sim, o1::Unit{o1::Mod::Convolution, u}, {damaged[u]});
  EXPECT_THAT([&] { sim->DoIt(0); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    Orvik1SimError, Orvik1DamagedRun,
    ::testing::ValuesIn(std::vector<DamagedRun>{
        {"WideKernelOfThreeColumns", o1::WideKernel,
         [](std::vector<o1::Convolution>& m) {
           for (auto& conv : m) conv.kernel_width = 3;
         },
         "Check failed: prev_conv->kernel_width == 1 "},
        {"WideKernelPadGrows", o1::WideKernel,
         [](std::vector<o1::Convolution>& m) { m[1].left_pad = 1; },
         "Check failed: in_range(conv->left_pad - prev_conv->left_pad, -1, 0) "},
        {"WideKernelInputSkipsAColumn", o1::WideKernel,
         [](std::vector<o1::Convolution>& m) {
           m[1].input_addr = 0;
           m[1].input_width = 4;
         },
         "Check failed: in_range(conv->input_width - prev_conv->input_width, -1, 0) "},
        {"WideInputOfTwoHeights", o1::WideInput,
         [](std::vector<o1::Convolution>& m) { m[0].output_height = 2; },
         "Check failed: ok_for_reduct_mode(conv) "},
        {"SharedWeightHalfAccumulating", o1::SharedWeight,
         [](std::vector<o1::Convolution>& m) { m[1].accumulate = true; },
         "Check failed: ok_for_reduct_mode(conv) "},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// A chained head on a unit past the chain table, and an address in no bank, are refused with
// std::out_of_range out of DoIt.
// The range errors reach the caller as errors of the run, naming the sub-function.
TEST(Orvik1Sim, ChainedHeadsBeyondTheUnitsAndUnknownBanksThrow) {
  const auto sim = Preset();
  Queue(*sim, o1::Unit{o1::Mod::Convolution, 6}, {o1::Convolution{.chain_position = 1}});
  EXPECT_THAT([&] { sim->DoIt(0); }, ::testing::ThrowsMessage<std::runtime_error>(
                                         HasSubstr("The simulation of sub-function 0 failed")));
  const auto other = Preset();
  Queue(*other, kLoad0, {o1::LoadTile{.local_addr = {32 * 4096}}});
  EXPECT_THAT([&] { other->DoIt(2); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  HasSubstr("The simulation of sub-function 2 failed at instruction 0 of")));
}

// One ready chained head alone starts nothing, whatever its group.
TEST(Orvik1Sim, ALoneChainedHeadWaits) {
  const auto sim = Preset();
  Queue(*sim, kConv0, {o1::Convolution{.chain_position = o1::ChainFirst}});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sim->DoIt(0));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sim->modules().at(kConv0).started, 0);
  EXPECT_EQ(sim->GetElapsedLatency(), 0);
}

// Both members of a run wait on one semaphore: the run needs two counts of it, so it starts
// only after the second load's release, not after the first.
TEST(Orvik1Sim, ARunWaitsUntilEverySharedWaitIsCovered) {
  const auto sim = Preset();
  sim->ResizeDataBuffer(64);
  const o1::Sema loaded = Raw(kLoad0, kConv0, o1::Mem::DataMem);
  const o1::LoadTile load{.local_addr = {8192},
                          .tile_height = 1,
                          .tile_width = 1,
                          .tile_depth = 64,
                          .incs = {{loaded, true}}};
  Queue(*sim, kLoad0, {load, load});
  std::vector<o1::Convolution> pair = SharedWeightPair(0);
  for (o1::Convolution& conv : pair) conv.decs = {{loaded, true}};
  Queue(*sim, kConv0, {pair[0]});
  Queue(*sim, kConv1, {pair[1]});
  EXPECT_TRUE(sim->DoIt(0));
  // Loads of 2 + 1 cycles one after the other (the data bank has one port), then the run.
  EXPECT_EQ(sim->GetElapsedLatency(), 3 + 3 + 79 + 142);
}

TEST(Orvik1Sim, ATimePastTheClockIsRefused) {
  const auto sim = Preset();
  Queue(*sim, kAct0, {o1::ScaleSetup{.dimension_size = -5}});
  EXPECT_THROW(sim->DoIt(0), std::overflow_error);
  EXPECT_EQ(sim->modules().at(kAct0).queue.size(), 1u);
  EXPECT_TRUE(sim->semaphores().empty());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tile store traces the local address of each pixel and its byte; the pipeline the
// output offset h × output_stride + w; a true reduction traces only its last member.
TEST(Orvik1Sim, TransactionTraceLines) {
  const nyra::test::TempDir dir;
  const auto sim = MakeSim({{"reduction_chain_length", "2"}});
  sim->ResizeDataBuffer(64 * 4);
  for (int c = 0; c < 64; ++c) {
    sim->data_mem()[c][30] = static_cast<uint8_t>(0xA0 + c % 16);
    sim->weight_mem()[c][c] = 1;
    sim->data_mem()[c][0] = 1;
  }
  const std::vector<o1::Convolution> pair = [] {
    std::vector<o1::Convolution> p = SharedWeightPair(0);
    for (o1::Convolution& conv : p) {
      conv.reduct_mode = o1::WideInput;
      conv.reduct_sync_fix = 0;
      conv.weight_addr = conv.input_addr;
    }
    return p;
  }();
  std::map<compile::Unit, std::vector<std::vector<uint8_t>>> records;
  records[CompileUnit(kStore0)] = {
      Record(o1::StoreTile{.local_addr = 30, .tile_height = 1, .tile_width = 1, .stride = 1})};
  records[CompileUnit(kAct0)] = {Record(o1::RunPipeline{.output_addr = {40},
                                                        .output_stride = 5,
                                                        .input0_addr = 1000,
                                                        .input0_height = 2,
                                                        .input0_width = 1})};
  records[CompileUnit(kConv0)] = {Record(pair[0])};
  records[CompileUnit(kConv1)] = {Record(pair[1])};
  sim->SetTraceTransactions(dir.path(), records);
  for (const auto& [unit, list] : records) sim->SetInstructions(unit, list);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tileloaddma0" / "blank"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tilestoredma0" / "blank"));
  for (int c = 0; c < 64; ++c) sim->acc_mem()[c][1001] = 300;
  EXPECT_TRUE(sim->DoIt(0));
  EXPECT_EQ(ReadFile(dir.path() / "tilestoredma0" / "ch3.hex"), "0000001E A3\n");
  EXPECT_EQ(ReadFile(dir.path() / "act0" / "ch1.hex"), "00000000 00\n00000005 FF\n");
  EXPECT_EQ(ReadFile(dir.path() / "conv0" / "ch2.hex"), "");
  EXPECT_EQ(ReadFile(dir.path() / "conv1" / "ch2.hex"), "00000200 00000001\n");
}

}  // namespace
}  // namespace nyra::sim
