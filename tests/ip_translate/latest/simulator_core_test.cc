// The generic IP simulator as CreateSimulator builds it: the values derived from the
// architecture, the memories and bank ports, the external buffers, the unit queues and the
// preparation of the transaction trace.
#include "ip_translate/latest/simulator_core.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/nop_utils.h"
#include "ip_translate/latest/latest_arch_text.h"
#include "ip_translate/power_up_noise.h"
#include "support/temp_dir.h"
#include "support/wrong_arch_text.h"

namespace nyra::sim {
namespace {

using test::LatestArchText;

// Overrides go into the architecture text before it is parsed, so each test also covers the path
// from text to simulator. value() assumes the text parses; the two maps stay empty because most
// tests need no reference buffers.
std::unique_ptr<Simulator> Make(const std::map<std::string, std::string>& overrides = {}) {
  return std::make_unique<Simulator>(axo::Arch::FromString(LatestArchText(overrides)).value(),
                                     std::map<std::string, void*>{},
                                     std::map<std::string, ir::Shape>{});
}

// The generic visitor assigns the concrete alternative, because the wire record holds its own
// variant type and not LatestIpInstruction. Fields of the record other than the instruction keep
// their defaults. The bytes returned have the form that SetInstructions takes.
std::vector<uint8_t> Record(const axo::LatestIpInstruction& instruction) {
  compile::SerDesInstruction r;
  std::visit([&](const auto& x) { r.instruction = x; }, instruction);
  return NopSerialize(r);
}

// One architecture and the two values expected from it; empty overrides stand for the default
// text.
struct Derived {
  const char* name;
  std::map<std::string, std::string> overrides;
  int32_t dma_beats_per_pixel;
  int32_t reduction_groups;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Derived. Without it a failing case would be printed as raw bytes.
void PrintTo(const Derived& c, std::ostream* os) { *os << c.name; }

class SimulatorDerived : public ::testing::TestWithParam<Derived> {};

TEST_P(SimulatorDerived, FromTheArchitecture) {
  const auto sim = Make(GetParam().overrides);
  EXPECT_EQ(sim->dma_beats_per_pixel(), GetParam().dma_beats_per_pixel);
  EXPECT_EQ(sim->reduction_groups(), GetParam().reduction_groups);
}

// Sixteen 8-bit channels make 128 bits, less than one 256-bit beat, and the expected count is 0,
// not 1. Four convolution units in chains of 2 give 4 / 2 = 2 groups and in chains of 3 give 4 / 3
// = 1, the remainder being dropped. A chain length of 1 means no reduction and gives 0, not 4. The
// lambda turns each name into a test name suffix, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Simulator, SimulatorDerived,
    ::testing::ValuesIn(std::vector<Derived>{
        {"Dma2", {}, 2, 0},
        {"Dma0", {{"channels", "16"}, {"axi_data_width", "256"}}, 0, 0},
        {"ChainOne", {{"convolution_unit_count", "4"}, {"reduction_chain_length", "1"}}, 2, 0},
        {"ChainTwo", {{"convolution_unit_count", "4"}, {"reduction_chain_length", "2"}}, 2, 2},
        {"ChainThree", {{"convolution_unit_count", "4"}, {"reduction_chain_length", "3"}}, 2, 1},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// lane_words is the length of one lane over all act units together, and acc_banks lists the banks
// that have a port, in ascending order.
struct Layout {
  const char* name;
  std::map<std::string, std::string> overrides;
  size_t lane_words;
  std::vector<uint32_t> acc_banks;
};

void PrintTo(const Layout& c, std::ostream* os) { *os << c.name; }

class SimulatorAccumulators : public ::testing::TestWithParam<Layout> {};

// Each act unit owns a power-of-two region of every lane, and one single-ported pair of
// accumulator banks per convolution and depthwise unit it serves, from the region's start.
TEST_P(SimulatorAccumulators, LayOutTheActUnitRegions) {
  const auto sim = Make(GetParam().overrides);
  ASSERT_EQ(sim->acc_mem().size(), 32u);
  for (const auto& lane : sim->acc_mem()) EXPECT_EQ(lane.size(), GetParam().lane_words);
  std::vector<uint32_t> banks;
  // The bank numbers are compared as a sequence, so this relies on ports_left() iterating in
  // ascending key order. A bank that belongs to no unit has to be absent from the map; an entry
  // with zero ports would fail as well.
  for (const auto& [key, ports] : sim->ports_left()) {
    if (std::get<0>(key) != axo::Mem(axo::Mem::AccMem)) continue;
    banks.push_back(std::get<1>(key));
    EXPECT_EQ(ports, 1u);
  }
  EXPECT_EQ(banks, GetParam().acc_banks);
}

// In TwoActs each act unit serves two convolution units and one depthwise unit: 3 pairs, 6 banks,
// 6 × 512 = 3072 words, rounded up to 4096. The second region therefore starts at word 4096, which
// is bank 4096 / 512 = 8, and banks 6, 7, 14 and 15 are gaps. Two regions make the lane 8192 words
// long.
INSTANTIATE_TEST_SUITE_P(
    Simulator, SimulatorAccumulators,
    ::testing::ValuesIn(std::vector<Layout>{
        // A = 512 × 6 = 3072 words, L = 12: banks 6 and 7 of the region have no port.
        {"OneAct", {}, 4096, {0, 1, 2, 3, 4, 5}},
        {"TwoActs",
         {{"convolution_unit_count", "4"},
          {"depthwise_conv_unit_count", "2"},
          {"act_unit_count", "2"}},
         8192,
         {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13}},
        // A = 512 × 4 = 2048 words fills its region exactly.
        {"NoDepthwise", {{"depthwise_conv_unit_count", "0"}}, 2048, {0, 1, 2, 3}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Simulator, DataAndWeightBanksHaveOneOrTwoPorts) {
  for (const auto& [porting, expected] : std::vector<std::pair<std::string, uint32_t>>{
           {"OnePort", 1}, {"TrueDual", 2}, {"SimpleDual", 2}}) {
    // Four weight banks against the six data banks keep the two expected lists different, so
    // mixing up the memories would show.
    const auto sim = Make({{"memory_porting", porting}, {"weight_mem_banks", "4"}});
    std::map<int32_t, std::vector<uint32_t>> banks;
    for (const auto& [key, ports] : sim->ports_left()) {
      if (std::get<0>(key).type == axo::Mem::AccMem) continue;
      // The bank inside the memory key is a different number from the second key element: the
      // first is 0 here for both memories, the second counts the banks with ports.
      EXPECT_EQ(std::get<0>(key).bank, 0u);
      banks[std::get<0>(key).type].push_back(std::get<1>(key));
      EXPECT_EQ(ports, expected) << porting;
    }
    EXPECT_EQ(banks[axo::Mem::DataMem], (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(banks[axo::Mem::WeightMem], (std::vector<uint32_t>{0, 1, 2, 3}));
    // The two lookups above would insert missing keys, so this check is about extra ones: no third
    // memory type may have ports.
    EXPECT_EQ(banks.size(), 2u);
  }
}

// Data and weight memories start at 0; accumulators take the next words of the process's noise
// stream in lane order, then address order, so that the next simulator continues the sequence.
TEST(Simulator, FillsItsMemoriesOnce) {
  // This generator has to be taken before the first simulator is built. It then starts at the same
  // point of the stream as the constructor does and yields the same words.
  PowerUpNoise expected = ProcessNoise();
  const auto sim = Make({{"weight_mem_bank_size", "1024"}});
  const auto next = Make({{"weight_mem_bank_size", "1024"}});
  // Both simulators exist before either is checked, so the words must have been drawn during
  // construction, with all of the first simulator's ahead of the second's.
  for (Simulator* s : {sim.get(), next.get()}) {
    for (const auto& lane : s->acc_mem()) {
      // One missing or extra draw shifts every later word, so the first mismatch ends the test
      // instead of reporting thousands.
      for (int32_t word : lane) ASSERT_EQ(word, expected.Next());
    }
  }
  ASSERT_EQ(sim->data_mem().size(), 32u);
  ASSERT_EQ(sim->weight_mem().size(), 32u);
  for (const auto& lane : sim->data_mem()) {
    // Six banks of 8192 bytes make a lane of 49152 bytes.
    EXPECT_EQ(lane, std::vector<uint8_t>(6 * 8192, 0));
  }
  for (const auto& lane : sim->weight_mem()) {
    EXPECT_EQ(lane, std::vector<uint8_t>(6 * 1024, 0));
  }
}

TEST(Simulator, BuildsOneZeroedActStatePerActUnit) {
  const auto sim = Make({{"act_unit_count", "2"}, {"convolution_unit_count", "4"}});
  ASSERT_EQ(sim->act_states().size(), 2u);
  for (const Simulator::ActState& s : sim->act_states()) {
    // The table length is the larger of the two tile limits, so an index along either tile
    // dimension fits.
    EXPECT_EQ(s.table_size, 64);  // max_tile_height 64 beside max_tile_width 48
    EXPECT_EQ(s.bias, std::vector<int32_t>(32, 0));
    // For the activation limits and offsets just the length is checked, one entry per channel.
    EXPECT_EQ(s.activation_max.size(), 32u);
    EXPECT_EQ(s.activation_offset.size(), 32u);
    for (int slot = 0; slot < 4; ++slot) {
      EXPECT_EQ(s.multiplier[slot], std::vector<int32_t>(32, 0));
      EXPECT_EQ(s.shift[slot], std::vector<int8_t>(32, 0));
      EXPECT_EQ(s.zero_points[slot].input, 0);
    }
    // Both scale tables have table_size entries, not one per channel; 64 against 32 tells the two
    // sizes apart.
    for (int d = 0; d < 2; ++d) {
      EXPECT_EQ(s.scale_source[d].size(), 64u);
      EXPECT_EQ(s.scale_weight[d], std::vector<int16_t>(64, 0));
      EXPECT_EQ(s.scale_shift[d].size(), 64u);
    }
    EXPECT_FALSE(s.bias_enable);
    EXPECT_EQ(s.activation_type, 0u);
  }
}

// The text with a negative unit count still parses, so the refusal has to come from the simulator
// itself.
TEST(Simulator, RejectsANegativeAccumulatorSize) {
  EXPECT_THROW(Make({{"convolution_unit_count", "-4"}}), std::invalid_argument);
}

// An act unit's accumulator region beyond 2^30 words is refused before anything is allocated,
// naming the architecture's size per act unit in words.
TEST(Simulator, NamesTheAccumulatorSizeItRefuses) {
  // With one depthwise unit, -4 convolution units give 512 × 2 × (-4 + 1) = -3072 words. In the
  // second case six banks of 2^28 words give 1610612736, above 2^30 = 1073741824 but still within
  // int32_t. Rounded up to a power of two it would be 2^31, which int32_t cannot hold. The message
  // reports the size before rounding.
  for (const auto& refusal :
       std::vector<std::pair<std::map<std::string, std::string>, std::string>>{
           {{{"convolution_unit_count", "-4"}},
            "The accumulator memory of one act unit, -3072 words, is outside the simulator's "
            "range"},
           {{{"acc_mem_bank_size", "268435456"}},
            "The accumulator memory of one act unit, 1610612736 words, is outside the simulator's "
            "range"},
       }) {
    EXPECT_THAT([&] { Make(refusal.first); },
                ::testing::ThrowsMessage<std::invalid_argument>(refusal.second));
  }
}

// These names are the stems of the trace directories: with the unit index appended they become
// conv0 or tilestoredma1. Renaming one changes the trace layout.
TEST(Simulator, NamesUnitKindsForTheTraces) {
  const auto sim = Make();
  EXPECT_EQ(sim->unit_names(), (std::map<axo::Mod, std::string>{
                                   {axo::Mod::Convolution, "conv"},
                                   {axo::Mod::DepthwiseConv, "depthwise_conv"},
                                   {axo::Mod::Act, "act"},
                                   {axo::Mod::StoreTile, "tilestoredma"},
                                   {axo::Mod::LoadTile, "tileloaddma"},
                                   {axo::Mod::LoadWeight, "weightloaddma"},
                               }));
  EXPECT_EQ(sim->GetElapsedLatency(), 0);
  // Modules come into being with SetInstructions, so a new simulator has none, although it already
  // knows the unit names.
  EXPECT_TRUE(sim->modules().empty());
}

TEST(Simulator, CopiesTheNamedMaps) {
  int reference = 0;
  const std::map<std::string, void*> buffers{{"t", &reference}};
  const std::map<std::string, ir::Shape> shapes{
      {"t", ir::Shape({1, 3, 2, 2}, ir::Layout{'N', 'C', 'H', 'W'})}};
  const Simulator sim(axo::Arch::FromString(LatestArchText()).value(), buffers, shapes);
  // Map equality compares the pointers, so the simulator must hold the address of the caller's
  // buffer and not a copy of its contents.
  EXPECT_EQ(sim.named_buffers(), buffers);
  EXPECT_EQ(sim.named_shapes().at("t").shape, (std::vector<int32_t>{1, 3, 2, 2}));
}

// Both external buffers: null before the first byte, prefix kept on every resize.
TEST(Simulator, ResizesTheExternalBuffers) {
  const auto sim = Make();
  // Member pointers let the same steps run on either buffer, so the two cannot drift apart in
  // behaviour unnoticed.
  struct Side {
    void (Simulator::*resize)(int);
    uint8_t* (Simulator::*ptr)();
  };
  for (const Side side : {Side{&Simulator::ResizeDataBuffer, &Simulator::DataBufferPtr},
                          Side{&Simulator::ResizeWeightBuffer, &Simulator::WeightBufferPtr}}) {
    Simulator& s = *sim;
    // Both sides share one simulator. In the second round this also shows that resizing the data
    // buffer did not allocate the weight buffer.
    EXPECT_EQ((s.*side.ptr)(), nullptr);
    (s.*side.resize)(4);
    for (uint8_t i = 0; i < 4; ++i) (s.*side.ptr)()[i] = static_cast<uint8_t>(i + 1);
    (s.*side.resize)(8);
    // Growing from 4 to 8 bytes keeps 1 to 4 and zeroes the new tail. The pointer is fetched again
    // after each resize, since growth may move the storage.
    EXPECT_EQ(std::vector<uint8_t>((s.*side.ptr)(), (s.*side.ptr)() + 8),
              (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
    (s.*side.resize)(2);
    EXPECT_EQ(std::vector<uint8_t>((s.*side.ptr)(), (s.*side.ptr)() + 2),
              (std::vector<uint8_t>{1, 2}));
    // A negative size must end in an exception, and the refused call must leave both the length
    // and the bytes as they were.
    EXPECT_THROW((s.*side.resize)(-1), std::length_error);
    EXPECT_EQ(std::vector<uint8_t>((s.*side.ptr)(), (s.*side.ptr)() + 2),
              (std::vector<uint8_t>{1, 2}));
  }
  // Resizing one buffer leaves the other alone.
  EXPECT_EQ(sim->DataBufferPtr()[1], 2);
}

// The same unit in the two naming schemes: SetInstructions takes the compiler's, modules() is
// keyed by the IP's.
const compile::Unit kLoad0{compile::Module::LOAD_TILE, 0};
const axo::Unit kIpLoad0{axo::Mod::LoadTile, 0};

// Both at() calls and std::get throw on a missing unit, a short queue or another instruction type,
// so a wrong queue fails the test instead of reading stray memory.
uint32_t QueuedOffset(const Simulator& sim, const axo::Unit& unit, size_t i) {
  return std::get<axo::LoadTile>(sim.modules().at(unit).queue.at(i)).ddr_offset;
}

TEST(Simulator, SetInstructionsReplacesTheUnitsQueue) {
  const auto sim = Make();
  // The offset serves as a label that tells the queued instructions apart.
  const auto load = [](uint32_t offset) { return Record(axo::LoadTile{.ddr_offset = offset}); };
  sim->SetInstructions(kLoad0, {load(1), load(2), load(3)});
  ASSERT_EQ(sim->modules().at(kIpLoad0).queue.size(), 3u);
  EXPECT_EQ(QueuedOffset(*sim, kIpLoad0, 0), 1u);
  EXPECT_EQ(QueuedOffset(*sim, kIpLoad0, 2), 3u);

  sim->SetInstructions(kLoad0, {load(9)});
  ASSERT_EQ(sim->modules().at(kIpLoad0).queue.size(), 1u);
  EXPECT_EQ(QueuedOffset(*sim, kIpLoad0, 0), 9u);

  // Another unit keeps its queue; an empty list creates the module with an empty queue.
  const compile::Unit act1{compile::Module::ACTIVATION, 1};
  sim->SetInstructions(act1, {});
  EXPECT_TRUE(sim->modules().at(axo::Unit{axo::Mod::Act, 1}).queue.empty());
  EXPECT_EQ(sim->modules().at(kIpLoad0).queue.size(), 1u);
  const Simulator::Module& m = sim->modules().at(kIpLoad0);
  // Queueing instructions starts nothing: the module stays idle with its counters at zero until
  // the simulator runs.
  EXPECT_FALSE(m.running);
  EXPECT_EQ(m.started, 0);
  EXPECT_EQ(m.total, 0);

  // An empty list clears the queue but keeps the module; at() would throw if the entry had been
  // erased.
  sim->SetInstructions(kLoad0, {});
  EXPECT_TRUE(sim->modules().at(kIpLoad0).queue.empty());
}

// A malformed record or a unit without an IP kind leaves every queue as it was.
TEST(Simulator, SetInstructionsRefusesBeforeTouchingTheQueue) {
  const auto sim = Make();
  sim->SetInstructions(kLoad0, {Record(axo::LoadTile{.ddr_offset = 5})});
  std::vector<uint8_t> cut = Record(axo::LoadTile{.ddr_offset = 6});
  // Dropping the last byte makes the stream end in the middle of the instruction.
  cut.resize(cut.size() - 1);
  try {
    // The valid record comes first on purpose. If records were queued as they are decoded, offset
    // 7 would replace offset 5 before the cut one fails, so the whole list has to be decoded
    // first.
    sim->SetInstructions(kLoad0, {Record(axo::LoadTile{.ddr_offset = 7}), cut});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Check failed: !status.has_error() Error deserializing: Stream Error");
  }
  ASSERT_EQ(sim->modules().at(kIpLoad0).queue.size(), 1u);
  EXPECT_EQ(QueuedOffset(*sim, kIpLoad0, 0), 5u);
  EXPECT_THROW(sim->SetInstructions(compile::Unit{compile::Module::STORE_TILE, 0}, {cut}),
               std::runtime_error);
  // The failed call must not leave an empty module behind for a unit that had none.
  EXPECT_EQ(sim->modules().count(axo::Unit{axo::Mod::StoreTile, 0}), 0u);

  // The cut record is passed here too, yet the expected message is about the module: the unit is
  // translated before any record is decoded. The two kinds fail with different texts.
  for (const auto& [module, message] : std::vector<std::pair<compile::Module, std::string>>{
           {compile::Module::MERGE, "Found unsupported translated module MERGE"},
           {compile::Module::PERMUTATOR, "Unknown Module found when translating to IP"}}) {
    try {
      sim->SetInstructions(compile::Unit{module, 0}, {cut});
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_EQ(sim->modules().size(), 1u);
}

// A set, because directory iteration has no defined order.
std::set<std::string> Entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// One file per lane, so LaneFiles(2) is ch0.hex and ch1.hex.
std::set<std::string> LaneFiles(int lanes) {
  std::set<std::string> names;
  for (int c = 0; c < lanes; ++c) names.insert("ch" + std::to_string(c) + ".hex");
  return names;
}

TEST(Simulator, SetTraceTransactionsPreparesOneDirectoryPerUnit) {
  const test::TempDir tmp;
  const auto sim = Make({{"act_unit_count", "2"},
                         {"convolution_unit_count", "4"},
                         {"depthwise_conv_unit_count", "0"},
                         {"tile_store_unit_count", "2"}});
  const std::filesystem::path dir = tmp.path() / "trace";
  // Three cases are covered: act1 has an instruction, tilestoredma0 is listed with none, and act0
  // and the rest are not listed at all.
  const SimulatorCoreBase::UnitRecords records{
      {compile::Unit{compile::Module::ACTIVATION, 1}, {Record(axo::RunScale{})}},
      {compile::Unit{compile::Module::STORE_TILE, 0}, {}},
  };
  sim->SetTraceTransactions(dir, records);
  // The directories follow the architecture's unit counts, not the records, so units without an
  // entry get one too. With no depthwise units there is no depthwise directory.
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"conv0", "conv1", "conv2", "conv3", "act0", "act1",
                                                 "tilestoredma0", "tilestoredma1", "tileloaddma0",
                                                 "weightloaddma0", "weightloaddma1"}));
  std::set<std::string> with_blank = LaneFiles(32);
  // The extra file marks a unit that has no instruction; its lane files exist all the same.
  with_blank.insert("blank");
  EXPECT_EQ(Entries(dir / "act0"), with_blank);
  EXPECT_EQ(Entries(dir / "act1"), LaneFiles(32));
  // A unit named without records has no instruction.
  EXPECT_EQ(Entries(dir / "tilestoredma0"), with_blank);

  // A second call empties the lane files again.
  std::ofstream(dir / "act1" / "ch3.hex") << "0000001F 07\n";
  // The temporary stream above is closed at the end of its statement, so the line is on disk
  // before this call has to truncate it.
  sim->SetTraceTransactions(dir, records);
  EXPECT_EQ(std::filesystem::file_size(dir / "act1" / "ch3.hex"), 0u);
}

// The instruction trace goes through the Paraver tracer named "sim"; a dump starts a new
// recording.
TEST(Simulator, DumpInstructionTraceWritesTheTracersFiles) {
  const test::TempDir tmp;
  const auto sim = Make();
  // Nothing has been queued or run, and the dump still has to write its files; the row file then
  // lists zero CPUs.
  sim->DumpInstructionTrace(tmp.path());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "sim.trace.prv"));
  std::ifstream row(tmp.path() / "sim.trace.row");
  std::string first;
  std::getline(row, first);
  EXPECT_EQ(first, "LEVEL CPU     SIZE 0");
}

// The factory as the simulator runner binds it from the plug-in.
class LatestSimulatorEntry : public testing::Test {
 protected:
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test, and RTLD_LOCAL
  // keeps the plug-in's symbols out of global lookup. A failed assertion in SetUp skips the test
  // body, so tests can use create_ unchecked.
  void SetUp() override {
    handle_ = dlopen(NYRA_LATEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    create_ = reinterpret_cast<CreateSimulatorFn>(dlsym(handle_, "CreateSimulator"));
    ASSERT_NE(create_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown runs even when dlopen failed, hence the null check. Objects made by the plug-in
    // must be gone by now, because their code is unmapped with it.
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
  CreateSimulatorFn create_ = nullptr;
};

TEST_F(LatestSimulatorEntry, CreatesASimulatorOfTheText) {
  {
    // The simulator's virtual functions, its destructor included, live in the plug-in; the inner
    // scope destroys it well before the handle is closed.
    std::unique_ptr<SimulatorCoreBase> sim = create_("arch: AXOK145T0001", {}, {});
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(sim->DataBufferPtr(), nullptr);
    EXPECT_EQ(sim->WeightBufferPtr(), nullptr);
    EXPECT_EQ(sim->GetElapsedLatency(), 0);
    sim->ResizeDataBuffer(16);
    EXPECT_NE(sim->DataBufferPtr(), nullptr);
    // The record is serialised in the test binary and decoded in the plug-in, so both must be
    // built with the same instruction layout.
    sim->SetInstructions(kLoad0, {Record(axo::LoadTile{})});
  }
  // An unknown preset and an empty text are refused alike, and the helper is given the text that
  // was refused.
  test::ExpectWrongArchText([&] { create_("arch: NOPRESET", {}, {}); }, "arch: NOPRESET");
  test::ExpectWrongArchText([&] { create_("", {}, {}); }, "");
}

}  // namespace
}  // namespace nyra::sim
