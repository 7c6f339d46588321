// The generic IP simulator's event loop: programs of a few instructions on hand-filled memories,
// with their exact cycle counts, the lock-up dump, the final semaphore check, port contention,
// repeated banks, the continued time line and the 32-bit time range.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/nop_utils.h"
#include "ip_translate/latest/latest_arch_text.h"
#include "ip_translate/latest/simulator_core.h"

namespace nyra::sim {
namespace {

const axo::Unit kConv{axo::Mod::Convolution, 0};
const axo::Unit kAct{axo::Mod::Act, 0};
const axo::Unit kStore{axo::Mod::StoreTile, 0};
const axo::Unit kLoad{axo::Mod::LoadTile, 0};

const compile::Unit kCompileConv{compile::Module::CONVOLUTION, 0};
const compile::Unit kCompileAct{compile::Module::ACTIVATION, 0};
const compile::Unit kCompileStore{compile::Module::STORE_TILE, 0};
const compile::Unit kCompileLoad{compile::Module::LOAD_TILE, 0};

std::unique_ptr<Simulator> MakeSim(const std::string& text) {
  return std::make_unique<Simulator>(axo::Arch::FromString(text).value(),
                                     std::map<std::string, void*>{},
                                     std::map<std::string, ir::Shape>{});
}

std::unique_ptr<Simulator> MakeSim(const std::map<std::string, std::string>& overrides = {}) {
  return MakeSim(test::LatestArchText(overrides));
}

std::vector<uint8_t> Record(const axo::LatestIpInstruction& instruction, int64_t instr_id = 0) {
  compile::SerDesInstruction r;
  std::visit([&](const auto& x) { r.instruction = x; }, instruction);
  r.location.instr_id = instr_id;
  return NopSerialize(r);
}

axo::Sema Raw(axo::Unit from, axo::Unit to, axo::Mem mem) { return axo::Sema{from, to, mem, 0}; }

template <typename T>
std::string Printed(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// LoadTile → Convolution → RunPipeline → StoreTile on AXOK145T0001, each waiting on the signal
// of the one before: every instruction starts at its predecessor's release.
TEST(EventLoop, SerialProgramEndsAtTheSumOfItsLatenciesAndReleases) {
  const auto sim = MakeSim("arch: AXOK145T0001");
  constexpr int kC = 32;
  ASSERT_EQ(sim->arch().channels, kC);
  ASSERT_EQ(sim->dma_beats_per_pixel(), 2);

  // A 3 × 3 input of all 32 channels, pixel p of channel c holding (c + p) mod 7, and a 3 × 3
  // kernel that passes every channel through at every tap: output channel c is the sum of its
  // nine input values.
  sim->ResizeDataBuffer(2048);
  for (int p = 0; p < 9; ++p) {
    for (int c = 0; c < kC; ++c)
      sim->DataBufferPtr()[p * kC + c] = static_cast<uint8_t>((c + p) % 7);
  }
  for (int tap = 0; tap < 9; ++tap) {
    for (int c = 0; c < kC; ++c) sim->weight_mem()[c][static_cast<size_t>(tap * kC + c)] = 1;
  }
  Simulator::ActState& st = sim->act_states()[0];
  for (int slot : {0, 1}) st.multiplier[slot].assign(kC, 1 << 26);  // requantisation by 1

  const axo::Sema loaded = Raw(kLoad, kConv, axo::Mem::DataMem);
  const axo::Sema convolved = Raw(kConv, kAct, axo::Mem::AccMem);
  const axo::Sema activated = Raw(kAct, kStore, axo::Mem::DataMem);
  axo::LoadTile load{
      .local_addr = {0}, .tile_height = 3, .tile_width = 3, .tile_depth = kC, .stride = 3};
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
  sim->SetInstructions(kCompileLoad, {Record(load)});
  sim->SetInstructions(kCompileConv, {Record(conv)});
  sim->SetInstructions(kCompileAct, {Record(pipeline)});
  sim->SetInstructions(kCompileStore, {Record(store)});

  ASSERT_TRUE(sim->DoIt(0));
  // LoadTile 9 × 2 + 1; Convolution 32 + 8 × max(42, 1) + 14 + 1 = 383, + 78; RunPipeline
  // 1 + 46, + 5; StoreTile 1 × 2, + 0.
  EXPECT_EQ(sim->GetElapsedLatency(), 19 + 461 + 52 + 2);
  for (int c = 0; c < kC; ++c) {
    int expected = 0;
    for (int p = 0; p < 9; ++p) expected += (c + p) % 7;
    EXPECT_EQ(sim->DataBufferPtr()[1024 + c], expected) << "channel " << c;
  }
  for (const auto& [sema, count] : sim->semaphores()) EXPECT_EQ(count, 0) << sema;
  const auto fresh = MakeSim("arch: AXOK145T0001");
  EXPECT_EQ(sim->ports_left(), fresh->ports_left());
}

TEST(EventLoop, EmptyQueuesFinishAtOnce) {
  const auto sim = MakeSim();
  EXPECT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency(), 0);
}

// A second run starts where the first ended.
TEST(EventLoop, SecondRunContinuesTheTimeLine) {
  const auto sim = MakeSim();
  sim->ResizeDataBuffer(1024);
  const axo::LoadTile load{
      .local_addr = {0}, .tile_height = 2, .tile_width = 2, .tile_depth = 32, .stride = 2};
  sim->SetInstructions(kCompileLoad, {Record(load)});
  ASSERT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency(), 4 * 2 + 1);
  sim->SetInstructions(kCompileLoad, {Record(load), Record(load)});
  ASSERT_TRUE(sim->DoIt(1));
  // The unit is idle at a completion: the second load starts one cycle before the first's
  // release, so the run ends at 9 + 8 + 8 + 1.
  EXPECT_EQ(sim->GetElapsedLatency(), 9 + 8 + 8 + 1);
}

// A unit whose first instructions arrive after a run has played takes part in the next run, as
// the units of the first run do.
TEST(EventLoop, AUnitFirstGivenInstructionsAfterARunPlaysThemInTheNext) {
  const auto sim = MakeSim();
  sim->ResizeDataBuffer(1024);
  for (int b = 0; b < 32; ++b) sim->DataBufferPtr()[b] = static_cast<uint8_t>(b + 1);
  const axo::LoadTile load{
      .local_addr = {0}, .tile_height = 1, .tile_width = 1, .tile_depth = 32, .stride = 1};
  sim->SetInstructions(kCompileLoad, {Record(load)});
  ASSERT_TRUE(sim->DoIt(0));
  ASSERT_EQ(sim->GetElapsedLatency(), 1 * 2 + 1);
  ASSERT_EQ(sim->modules().count(kStore), 0u);
  const axo::StoreTile store{
      .local_addr = 0, .ddr_offset = 512, .tile_height = 1, .tile_width = 1, .stride = 1};
  sim->SetInstructions(kCompileStore, {Record(store)});
  ASSERT_TRUE(sim->DoIt(1));
  EXPECT_EQ(sim->GetElapsedLatency(), 3 + 1 * 2);
  EXPECT_EQ(sim->modules().at(kStore).started, 1);
  for (int b = 0; b < 32; ++b) EXPECT_EQ(sim->DataBufferPtr()[512 + b], b + 1) << "byte " << b;
}

// An instruction waiting on a semaphore nothing signals, and a chained Convolution with no
// chain to join: the dump lists both heads, every semaphore and every bank's free ports.
TEST(EventLoop, LockUpDumpsTheStuckState) {
  const auto sim =
      MakeSim({{"memory_porting", "OnePort"}, {"data_mem_banks", "2"}, {"weight_mem_banks", "1"}});
  const axo::Sema never = Raw(kAct, kStore, axo::Mem::DataMem);
  axo::StoreTile store{.local_addr = 8192 + 5, .tile_height = 1, .tile_width = 1, .stride = 1};
  store.decs = {{never, true}};
  const axo::Convolution chained{
      .output_addr = 512, .input_addr = 3, .weight_addr = 7, .chain_position = axo::ChainFirst};
  sim->SetInstructions(kCompileStore, {Record(store, (int64_t{3} << 32) | 7)});
  sim->SetInstructions(kCompileConv, {Record(chained, 12)});

  testing::internal::CaptureStderr();
  EXPECT_FALSE(sim->DoIt(0));
  const std::string dump = testing::internal::GetCapturedStderr();

  std::string expected =
      "\n!!! LOCKED !!!\n\nInstructions remaining:\n"
      "Convolution<    0>     READY    1/  0 0.12 " +
      Printed(chained) +
      "\n  banks: Mem::WeightMem<0>:0, Mem::DataMem<0>:0, Mem::AccMem<0>:1\n"
      "StoreTile<      0> NOT READY    1/  0 3.7 " +
      Printed(store) +
      "\n  banks: Mem::DataMem<0>:1\n"
      "\nSemaphore states:\nSema(Act<0>,StoreTile<0>,Mem::DataMem<0>,RAW) = 0\n"
      "\nPorts left:\nMem::DataMem<0>:0 = 1\nMem::DataMem<0>:1 = 1\n";
  for (int bank = 0; bank < 6; ++bank) {
    expected += "Mem::AccMem<0>:" + std::to_string(bank) + " = 1\n";
  }
  expected += "Mem::WeightMem<0>:0 = 1\n";
  EXPECT_EQ(dump, expected);
  EXPECT_EQ(sim->GetElapsedLatency(), 0);
}

// Semaphores named in an order other than theirs: the dump lists those a test, start or
// release reached, in semaphore order with their counts, and leaves out one that only a later
// instruction names.
TEST(EventLoop, LockUpDumpListsTheReachedSemaphoresInTheirOrder) {
  const auto sim = MakeSim();
  sim->ResizeDataBuffer(1024);
  const axo::Sema unreached = Raw(kConv, kStore, axo::Mem::DataMem);
  const axo::Sema signalled = Raw(kAct, kLoad, axo::Mem::DataMem);
  const axo::Sema load_waits = Raw(kAct, kStore, axo::Mem::DataMem);
  const axo::Sema store_waits = Raw(kLoad, kStore, axo::Mem::DataMem);
  axo::StoreTile store{.local_addr = 0, .tile_height = 1, .tile_width = 1, .stride = 1};
  store.decs = {{store_waits, true}};
  axo::StoreTile later_store = store;
  later_store.decs = {{unreached, true}};
  axo::LoadTile load{
      .local_addr = {0}, .tile_height = 1, .tile_width = 1, .tile_depth = 32, .stride = 1};
  load.incs = {{signalled, true}};
  axo::LoadTile waiting_load = load;
  waiting_load.incs = {};
  waiting_load.decs = {{load_waits, true}};
  sim->SetInstructions(kCompileStore, {Record(store), Record(later_store)});
  sim->SetInstructions(kCompileLoad, {Record(load), Record(waiting_load)});

  testing::internal::CaptureStderr();
  EXPECT_FALSE(sim->DoIt(0));
  const std::string dump = testing::internal::GetCapturedStderr();

  const std::map<axo::Sema, int32_t> reached = {{signalled, 1}, {load_waits, 0}, {store_waits, 0}};
  std::string listed = "\nSemaphore states:\n";
  for (const auto& [sema, count] : reached) listed += Printed(sema) + " = " + Printed(count) + "\n";
  listed += "\nPorts left:\n";
  EXPECT_THAT(dump, ::testing::HasSubstr(listed));
  EXPECT_EQ(sim->semaphores(), reached);
}

TEST(EventLoop, UnconsumedSignalFailsTheRun) {
  const auto sim = MakeSim();
  sim->ResizeDataBuffer(1024);
  axo::LoadTile load{
      .local_addr = {0}, .tile_height = 1, .tile_width = 1, .tile_depth = 32, .stride = 1};
  load.incs = {{Raw(kLoad, kConv, axo::Mem::DataMem), true}};
  sim->SetInstructions(kCompileLoad, {Record(load)});
  EXPECT_THAT([&] { sim->DoIt(0); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(
                  "Check failed: state == 0 Sema(LoadTile<0>,Convolution<0>,Mem::DataMem<0>,RAW) "
                  "is left in inconsistent state after simulation")));
}

// A lookup that a record's wild field sends out of range fails the run with an error naming the
// sub-function, the instruction and the memory bank the IP lacks, not with the bare
// std::out_of_range.
TEST(EventLoop, ARangeErrorOfARecordNamesTheSubFunctionAndInstruction) {
  const auto sim = MakeSim();
  sim->ResizeDataBuffer(1024);
  const axo::LoadTile wild{
      .local_addr = {1u << 30}, .tile_height = 1, .tile_width = 1, .tile_depth = 32, .stride = 1};
  sim->SetInstructions(kCompileLoad, {Record(wild, 7)});
  EXPECT_THAT([&] { sim->DoIt(3); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "The simulation of sub-function 3 failed at instruction 7 of LoadTile<0>: "
                  "memory bank Mem::DataMem<0>:131072 is not on the simulated IP"));
}

// A run that fails at a completion leaves the other starts in flight; the next run plays them
// on, even after the in-flight unit's queue has been replaced: the load's signal, from the
// program it started in, still reaches the waiting store, and its bank comes back.
TEST(EventLoop, AStartInFlightOutlivesTheReplacementOfItsQueue) {
  const auto sim = MakeSim();
  sim->ResizeDataBuffer(1024);
  const axo::Sema loaded = Raw(kLoad, kStore, axo::Mem::DataMem);
  axo::LoadTile load{
      .local_addr = {0}, .tile_height = 1, .tile_width = 1, .tile_depth = 32, .stride = 1};
  load.incs = {{loaded, true}};
  axo::StoreTile store{
      .local_addr = 0, .ddr_offset = 512, .tile_height = 1, .tile_width = 1, .stride = 1};
  store.decs = {{loaded, true}};
  // Completes at 1, before the load's completion at 2, and throws there.
  const axo::RequantizeSetup wild{.slot_selector = 4};
  sim->SetInstructions(kCompileLoad, {Record(load, 1)});
  sim->SetInstructions(kCompileStore, {Record(store, 2)});
  sim->SetInstructions(kCompileAct, {Record(wild, 3)});
  EXPECT_THROW(sim->DoIt(0), std::runtime_error);
  ASSERT_TRUE(sim->modules().at(kLoad).running);
  sim->SetInstructions(kCompileLoad, {});
  ASSERT_TRUE(sim->DoIt(1));
  // The load releases at 3; the store runs 3 to 5 with no release delay.
  EXPECT_EQ(sim->GetElapsedLatency(), 3 + 2);
  EXPECT_EQ(sim->modules().at(kStore).started, 1);
  for (const auto& [sema, count] : sim->semaphores()) EXPECT_EQ(count, 0) << sema;
  const auto fresh = MakeSim();
  EXPECT_EQ(sim->ports_left(), fresh->ports_left());
}

// StoreTile<0> sorts before LoadTile<0>: with one port on the bank both use, the store runs
// first (and stores the memory's zeros), the load after the store's release.
TEST(EventLoop, PortContentionIsWonInUnitOrder) {
  const auto sim = MakeSim({{"memory_porting", "OnePort"}});
  sim->ResizeDataBuffer(1024);
  for (int c = 0; c < 32; ++c) sim->DataBufferPtr()[c] = static_cast<uint8_t>(c + 1);
  const axo::LoadTile load{
      .local_addr = {0}, .tile_height = 1, .tile_width = 1, .tile_depth = 32, .stride = 1};
  const axo::StoreTile store{
      .local_addr = 0, .ddr_offset = 512, .tile_height = 2, .tile_width = 2, .stride = 2};
  sim->SetInstructions(kCompileLoad, {Record(load)});
  sim->SetInstructions(kCompileStore, {Record(store)});
  ASSERT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->DataBufferPtr()[512], 0);
  EXPECT_EQ(sim->data_mem()[0][0], 1);
  // Store 4 × 2 with no release delay, then load 1 × 2 + 1.
  EXPECT_EQ(sim->GetElapsedLatency(), 8 + 2 + 1);
}

// Two heads wait for the one port of data bank 0, which a 4 x 4 tile load holds from 0 to its
// release at 33: the store, once its weight signal has come at 5, and the tile unit's next
// load, from the first one's completion at 32. The release lets both test again; the store
// sorts first and takes the port (storing the first load's ones), the load waits again and
// starts at the store's release, 35 (writing its twos over them).
TEST(EventLoop, HeadsWaitingOnOneBankStartInUnitOrderAtItsRelease) {
  const auto sim = MakeSim({{"memory_porting", "OnePort"}});
  sim->ResizeDataBuffer(2048);
  sim->ResizeWeightBuffer(64);
  for (int b = 0; b < 16 * 32; ++b) sim->DataBufferPtr()[b] = 1;
  for (int c = 0; c < 32; ++c) sim->DataBufferPtr()[1024 + c] = 2;
  const axo::Unit load_weight{axo::Mod::LoadWeight, 0};
  const axo::Sema weighed = Raw(load_weight, kStore, axo::Mem::WeightMem);
  axo::LoadWeight weight{.dest_addr = {0}, .count = 2};
  weight.incs = {{weighed, true}};
  const axo::LoadTile hold{
      .local_addr = {0}, .tile_height = 4, .tile_width = 4, .tile_depth = 32, .stride = 4};
  const axo::LoadTile next{.local_addr = {0},
                           .ddr_offset = 1024,
                           .tile_height = 1,
                           .tile_width = 1,
                           .tile_depth = 32,
                           .stride = 1};
  axo::StoreTile store{
      .local_addr = 0, .ddr_offset = 1536, .tile_height = 1, .tile_width = 1, .stride = 1};
  store.decs = {{weighed, true}};
  sim->SetInstructions({compile::Module::LOAD_WEIGHT, 0}, {Record(weight)});
  sim->SetInstructions(kCompileLoad, {Record(hold, 1), Record(next, 2)});
  sim->SetInstructions(kCompileStore, {Record(store, 3)});
  ASSERT_TRUE(sim->DoIt(0));
  // The store runs 33 to 35; the load 35 to 37 and releases at 38.
  EXPECT_EQ(sim->GetElapsedLatency(), 35 + 2 + 1);
  for (int c = 0; c < 32; ++c) {
    EXPECT_EQ(sim->DataBufferPtr()[1536 + c], 1) << "channel " << c;
    EXPECT_EQ(sim->data_mem()[static_cast<size_t>(c)][0], 2) << "channel " << c;
  }
  const auto fresh = MakeSim({{"memory_porting", "OnePort"}});
  EXPECT_EQ(sim->ports_left(), fresh->ports_left());
}

struct RepeatedBank {
  const char* name;
  const char* porting;
  int32_t elapsed;
};

void PrintTo(const RepeatedBank& c, std::ostream* os) { *os << c.name; }

class EventLoopRepeatedBank : public testing::TestWithParam<RepeatedBank> {};

// A load writing two addresses of data bank 0 needs both ports of a two-port bank: while a
// store holds one it waits for the store's release. On a one-port bank it claims the one port.
TEST_P(EventLoopRepeatedBank, ClaimsAPortPerAddressUpToTheBanksPorts) {
  const auto sim = MakeSim({{"memory_porting", GetParam().porting}});
  sim->ResizeDataBuffer(1024);
  const axo::StoreTile store{
      .local_addr = 8192, .ddr_offset = 512, .tile_height = 4, .tile_width = 4, .stride = 4};
  const axo::StoreTile hold{
      .local_addr = 0, .ddr_offset = 512, .tile_height = 4, .tile_width = 4, .stride = 4};
  const axo::LoadTile load{
      .local_addr = {0, 16}, .tile_height = 1, .tile_width = 1, .tile_depth = 32, .stride = 1};
  // On one port the store must not hold bank 0, or the load would wait in both forms.
  const bool one_port = std::string(GetParam().porting) == "OnePort";
  sim->SetInstructions(kCompileStore, {Record(one_port ? store : hold)});
  sim->SetInstructions(kCompileLoad, {Record(load)});
  ASSERT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency(), GetParam().elapsed);
  const auto fresh = MakeSim({{"memory_porting", GetParam().porting}});
  EXPECT_EQ(sim->ports_left(), fresh->ports_left());
}

INSTANTIATE_TEST_SUITE_P(EventLoop, EventLoopRepeatedBank,
                         testing::ValuesIn(std::vector<RepeatedBank>{
                             // The store's release at 32, then the load 2 + 1.
                             {"TwoPortsOneFree", "TrueDual", 32 + 3},
                             // Both start at 0; the store ends last.
                             {"OnePortBank", "OnePort", 32},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

struct AccBank {
  const char* name;
  uint32_t second_output;
  int32_t elapsed;
};

void PrintTo(const AccBank& c, std::ostream* os) { *os << c.name; }

class EventLoopAccBank : public testing::TestWithParam<AccBank> {};

// A Convolution frees its unit at completion but holds its single-ported accumulator bank until
// its release, 2 × 32 + 14 cycles later: the unit's next Convolution on the same bank waits for
// the release, one on the unit's other bank starts at the completion.
TEST_P(EventLoopAccBank, NextConvolutionWaitsOnlyForItsBank) {
  const auto sim = MakeSim();
  const axo::Convolution first{.output_height = 1,
                               .output_width = 1,
                               .input_height = 1,
                               .input_width = 1,
                               .input_stride = 1,
                               .kernel_height = 1,
                               .kernel_width = 1,
                               .x_stride = 1,
                               .y_stride = 1};
  axo::Convolution second = first;
  second.output_addr = GetParam().second_output;
  sim->SetInstructions(kCompileConv, {Record(first), Record(second)});
  ASSERT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency(), GetParam().elapsed);
}

INSTANTIATE_TEST_SUITE_P(EventLoop, EventLoopAccBank,
                         testing::ValuesIn(std::vector<AccBank>{
                             // 32 + 14 + 1 = 47 cycles each, releases 78 after completion.
                             {"SameBank", 0, 2 * (47 + 78)},
                             {"OtherBank", 512, 47 + 47 + 78},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// A store waits while other units' instructions release ports and signals it does not need:
// every release makes the waiting head's test run again, and the head must start at the first
// event time its own waits and ports allow, however often it failed before.
struct WaitAcrossReleases {
  const char* name;
  int loads;          // 1 x 1 tile loads on the load unit, 2 + 1 cycles each; the last signals
  int weight_loads;   // two-word weight loads on weight unit 0, 4 + 1 cycles; the last signals
  bool waits_load;    // the store waits on the last tile load's signal
  bool waits_weight;  // the store waits on the last weight load's signal
  bool hold_bank;     // a 4 x 4 store on data bank 0 starts first, for 32 cycles, and the tile
                      // loads write two addresses of that bank (both of its ports)
  int32_t elapsed;
};

void PrintTo(const WaitAcrossReleases& c, std::ostream* os) { *os << c.name; }

class EventLoopWaitAcrossReleases : public testing::TestWithParam<WaitAcrossReleases> {};

TEST_P(EventLoopWaitAcrossReleases, StartsAtTheFirstTimeItsOwnNeedsAreMet) {
  const WaitAcrossReleases& p = GetParam();
  const auto sim = MakeSim();
  ASSERT_EQ(sim->dma_beats_per_pixel(), 2);
  sim->ResizeDataBuffer(1024);
  sim->ResizeWeightBuffer(64);
  const axo::Unit load_weight{axo::Mod::LoadWeight, 0};
  const axo::Sema loaded = Raw(kLoad, kStore, axo::Mem::DataMem);
  const axo::Sema weighed = Raw(load_weight, kStore, axo::Mem::WeightMem);
  std::vector<std::vector<uint8_t>> loads, weights, stores;
  for (int n = 0; n < p.loads; ++n) {
    axo::LoadTile load{
        .local_addr = {0}, .tile_height = 1, .tile_width = 1, .tile_depth = 32, .stride = 1};
    if (p.hold_bank) load.local_addr = {0, 16};
    if (n + 1 == p.loads && p.waits_load) load.incs = {{loaded, true}};
    loads.push_back(Record(load, n));
  }
  for (int n = 0; n < p.weight_loads; ++n) {
    axo::LoadWeight weight{.dest_addr = {0}, .count = 2};
    if (n + 1 == p.weight_loads && p.waits_weight) weight.incs = {{weighed, true}};
    weights.push_back(Record(weight, 100 + n));
  }
  if (p.hold_bank) {
    stores.push_back(Record(axo::StoreTile{
        .local_addr = 0, .ddr_offset = 512, .tile_height = 4, .tile_width = 4, .stride = 4}));
  }
  axo::StoreTile store{
      .local_addr = 8192, .ddr_offset = 0, .tile_height = 1, .tile_width = 1, .stride = 1};
  if (p.waits_load) store.decs[loaded] = true;
  if (p.waits_weight) store.decs[weighed] = true;
  stores.push_back(Record(store, 200));
  sim->SetInstructions(kCompileLoad, loads);
  sim->SetInstructions({compile::Module::LOAD_WEIGHT, 0}, weights);
  sim->SetInstructions(kCompileStore, stores);
  ASSERT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency(), p.elapsed);
  const auto fresh = MakeSim();
  EXPECT_EQ(sim->ports_left(), fresh->ports_left());
}

INSTANTIATE_TEST_SUITE_P(
    EventLoop, EventLoopWaitAcrossReleases,
    testing::ValuesIn(std::vector<WaitAcrossReleases>{
        // Weight loads release at 5, 9, 13 and 17, the last with the signal: the store runs
        // 17 to 19. The tile load's release at 3 does not help it.
        {"SignalAfterOtherReleases", 1, 4, false, true, false, 19},
        // Tile loads release at 3, 5, 7 and 9, the last signalling; the weight signal comes
        // at 5: the first wait is met long before the second.
        {"TileSignalLast", 4, 1, true, true, false, 9 + 2},
        {"WeightSignalLast", 1, 4, true, true, false, 17 + 2},
        // The tile load needs both ports of data bank 0 while the 4 x 4 store holds one until
        // 32; weight loads release at 5, 9 and 13 meanwhile. Load 32 to 34, release 35; the
        // waiting store then runs 35 to 37.
        {"PortHeldAcrossReleases", 1, 3, true, false, true, 35 + 2},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// How a test hands a unit's records to the simulator: on each run, or kept once and loaded.
enum class HandOver { kEachRun, kKept };

void PrintTo(HandOver h, std::ostream* os) { *os << (h == HandOver::kKept ? "Kept" : "EachRun"); }

class EventLoopLocations : public testing::TestWithParam<HandOver> {
 protected:
  // Two loads of 1 × 2 pixels of 3 channels, compared with the reference "in", which holds
  // the loaded bytes.
  EventLoopLocations()
      : sim_(std::make_unique<Simulator>(axo::Arch::FromString(test::LatestArchText({})).value(),
                                         std::map<std::string, void*>{{"in", reference_.data()}},
                                         std::map<std::string, ir::Shape>{{"in", kShape}})) {
    sim_->ResizeDataBuffer(16);
    for (int b = 0; b < 16; ++b) sim_->DataBufferPtr()[b] = static_cast<uint8_t>(b);
    for (int b = 0; b < 6; ++b) reference_[b] = static_cast<uint8_t>(b);
  }

  // A load of the pixels, its location named `id` and compared with the tensor `tensor`.
  static std::vector<uint8_t> Load(int64_t id, const std::string& tensor, axo::SemaMap decs = {}) {
    compile::SerDesInstruction r;
    axo::LoadTile load{
        .local_addr = {0}, .tile_height = 1, .tile_width = 2, .tile_depth = 3, .stride = 2};
    load.decs = std::move(decs);
    r.instruction = load;
    r.location.instr_id = id;
    r.location.tensor.id = tensor;
    r.location.tensor.shape = kShape;
    return NopSerialize(r);
  }

  // Runs the load unit's `records` as run `run`, handed over as the test's parameter says.
  bool Play(int run, const std::vector<std::vector<uint8_t>>& records) {
    if (GetParam() == HandOver::kEachRun) {
      sim_->SetInstructions(kCompileLoad, records);
    } else {
      sim_->LoadProgram(sim_->KeepProgram({{kCompileLoad, records}}));
    }
    return sim_->DoIt(run);
  }

  static inline const ir::Shape kShape{{1, 6, 4, 4}, ir::Layout{'N', 'C', 'H', 'W'}};
  std::vector<uint8_t> reference_ = std::vector<uint8_t>(96, 0);
  std::unique_ptr<Simulator> sim_;
};

// Each completed load is compared by its own record's location, also once another program of
// as many records has replaced the first: the second program's second load names a tensor the
// host has not given, and the run error names that load and that tensor.
TEST_P(EventLoopLocations, EachLoadIsComparedByItsOwnLocation) {
  ASSERT_TRUE(Play(0, {Load(1, "in"), Load(2, "in")}));
  EXPECT_THAT(
      [&] {
        Play(1, {Load(11, "in"), Load(12, "missing")});
      },
      ::testing::ThrowsMessage<std::runtime_error>(
          "The simulation of sub-function 1 failed at instruction 12 of LoadTile<0>: "
          "no reference buffer and shape named 'missing'"));
}

// The lock-up dump names the waiting head by its own location, behind a started one.
TEST_P(EventLoopLocations, LockUpDumpNamesTheHeadBehindAStartedOne) {
  const axo::Sema never = Raw(kAct, kLoad, axo::Mem::DataMem);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Play(0, {Load(21, "in"), Load(22, "in", {{never, true}})}));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr(" NOT READY    2/  0 0.22 "));
}

INSTANTIATE_TEST_SUITE_P(EventLoop, EventLoopLocations,
                         testing::Values(HandOver::kEachRun, HandOver::kKept),
                         [](const auto& info) {
                           return info.param == HandOver::kKept ? "Kept" : "EachRun";
                         });

struct Overflow {
  const char* name;
  int32_t dimension_size;
};

void PrintTo(const Overflow& c, std::ostream* os) { *os << c.name; }

class EventLoopOverflow : public testing::TestWithParam<Overflow> {};

// A ScaleSetup lasts dimension_size cycles and releases one later: a release past 2^31 - 1,
// or a negative latency, throws before the start changes anything.
TEST_P(EventLoopOverflow, ThrowsBeforeTheStart) {
  const auto sim = MakeSim();
  const axo::ScaleSetup setup{.dimension_size = GetParam().dimension_size};
  sim->SetInstructions(kCompileAct, {Record(setup)});
  EXPECT_THROW(sim->DoIt(0), std::overflow_error);
  EXPECT_EQ(sim->modules().at(kAct).queue.size(), 1u);
  EXPECT_FALSE(sim->modules().at(kAct).running);
  EXPECT_EQ(sim->modules().at(kAct).started, 0);
  EXPECT_EQ(sim->GetElapsedLatency(), 0);
}

INSTANTIATE_TEST_SUITE_P(EventLoop, EventLoopOverflow,
                         testing::ValuesIn(std::vector<Overflow>{
                             {"ReleasePastRange", std::numeric_limits<int32_t>::max()},
                             {"NegativeLatency", -5},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
