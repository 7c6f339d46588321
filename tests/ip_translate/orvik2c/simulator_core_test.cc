// Creating the simulators: the factory's choice and errors, the port table, the memories and
// the external buffers of a new simulator.
#include "ip_translate/orvik2c/simulator_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ip_translate/orvik2c/axo_simulator.h"
#include "ip_translate/orvik2c/reshaper_simulator.h"
#include "sim_test_util.h"

namespace nyra::sim {
namespace {

using testing::MainPreset;

// The pointer form of dynamic_cast yields null for a different class, so each null check proves
// which concrete simulator the text selected.
TEST(CreateSimulator, ChoosesTheSimulatorOfTheIp) {
  const std::unique_ptr<SimulatorCoreBase> main = CreateSimulator("arch: AXOM180R0003", {}, {});
  EXPECT_NE(dynamic_cast<AxoSimulator*>(main.get()), nullptr);
  const std::unique_ptr<SimulatorCoreBase> reshaper =
      CreateSimulator("arch: AXOM180R0003_R", {}, {});
  const auto* r = dynamic_cast<ReshaperSimulator*>(reshaper.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->transfer_factor(), 1);
  // The reshaper IP has no convolution units, so no accumulator banks.
  EXPECT_EQ(r->ports_left().size(), 4u + 2u);
}

// Two kinds of bad text fail differently: plain words are valid YAML and get the factory's own
// error, while an unclosed bracket already fails in the YAML parser.
TEST(CreateSimulator, RejectsTextThatIsNoArchitecture) {
  ::testing::internal::CaptureStdout();
  // The matcher calls the lambda itself, so the exception arises inside the assertion, where both
  // its type and its exact message are compared.
  EXPECT_THAT([] { CreateSimulator("just some words", {}, {}); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::StrEq("Wrong arch config 'just some words'")));
  // Ends the capture begun above; the rejected text must also have printed something to stdout.
  EXPECT_FALSE(::testing::internal::GetCapturedStdout().empty());
  EXPECT_THROW(CreateSimulator("arch: [", {}, {}), YAML::ParserException);
  // A record that parses but cannot be laid out.
  EXPECT_THROW(
      {
        axo::Arch arch = MainPreset();
        arch.data_mem_bank_size = 0;
        AxoSimulator sim(arch, {}, {});
      },
      std::invalid_argument);
}

TEST(CreateSimulator, ANewSimulatorHasNoTimeAndEmptyBuffers) {
  const std::unique_ptr<SimulatorCoreBase> sim = CreateSimulator("arch: AXOM180R0003", {}, {});
  EXPECT_EQ(sim->GetElapsedLatency(), 0);
  EXPECT_EQ(sim->DataBufferPtr(), nullptr);
  EXPECT_EQ(sim->WeightBufferPtr(), nullptr);
  sim->ResizeDataBuffer(4);
  // Index 3 is the last byte of the 4-byte buffer, so the check after growing to 8 shows that old
  // content is kept and the 4 new bytes are zero.
  sim->DataBufferPtr()[3] = 7;
  sim->ResizeDataBuffer(8);
  const auto* axo_sim = dynamic_cast<AxoSimulator*>(sim.get());
  EXPECT_EQ(axo_sim->data_buffer(), (std::vector<uint8_t>{0, 0, 0, 7, 0, 0, 0, 0}));
  sim->ResizeDataBuffer(2);
  EXPECT_EQ(axo_sim->data_buffer().size(), 2u);
  // The failed resize must leave the buffer as it was, still unallocated, hence the null pointer
  // expected next.
  EXPECT_THROW(sim->ResizeWeightBuffer(-1), std::length_error);
  EXPECT_EQ(sim->WeightBufferPtr(), nullptr);
}

TEST(SimulatorPorts, PortingGivesDataAndWeightBanksOneOrTwoPorts) {
  for (const auto porting : {axo::Arch::OnePort, axo::Arch::TrueDual, axo::Arch::SimpleDual}) {
    axo::Arch arch = MainPreset();
    arch.memory_porting = porting;
    const AxoSimulator sim(arch, {}, {});
    // Both dual modes count as two ports here; TrueDual and SimpleDual are not told apart.
    const uint32_t want = porting == axo::Arch::OnePort ? 1 : 2;
    size_t data = 0;
    size_t weight = 0;
    for (const auto& [bank, ports] : sim.ports_left()) {
      // Accumulator banks keep one port under every porting, and skipping them here keeps them out
      // of the weight count below.
      if (bank.mem == axo::Mem{axo::Mem::AccMem, 0}) {
        EXPECT_EQ(ports, 1u);
        continue;
      }
      // Whatever is neither accumulator nor data memory 0 is tallied as weight, so a bank of some
      // other memory would push that count past 32.
      EXPECT_EQ(ports, want);
      (bank.mem == axo::Mem{axo::Mem::DataMem, 0} ? data : weight) += 1;
    }
    EXPECT_EQ(data, 32u);
    EXPECT_EQ(weight, 32u);
  }
}

// Keeps the iteration order of ports_left, so the vector comparisons below check the order of the
// banks as well as their numbers.
std::vector<uint32_t> AccBanks(const SimulatorImpl_<MainIpInstruction>& sim) {
  std::vector<uint32_t> banks;
  for (const auto& entry : sim.ports_left()) {
    if (entry.first.mem == kAccMem) banks.push_back(entry.first.number);
  }
  return banks;
}

TEST(SimulatorPorts, EachActivationUnitOwnsTheBanksOfItsConvolutionUnits) {
  // 6 convolution units, 3 activation units, acc_mem_size 2048 = 4 banks of 512.
  const AxoSimulator sim(MainPreset(), {}, {});
  // Each activation unit serves 6 / 3 = 2 convolution units with 2 banks each, so 3 units times 4
  // banks gives 0 to 11 without gaps.
  EXPECT_EQ(AccBanks(sim), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  // 5 convolution units on 3 activation units: each serves 1 (2 banks), and an activation
  // unit's space of 3 banks of 512 rounds up to 2048 words, so unit a still starts at bank 4a.
  axo::Arch arch = MainPreset();
  arch.convolution_unit_count = 5;
  arch.acc_mem_banks = 3;
  // Changed together with the bank count, so that a bank still holds 512 words.
  arch.acc_mem_size = 3 * 512;
  const AxoSimulator gaps(arch, {}, {});
  // The units start at banks 0, 4 and 8 and own two each; 2, 3, 6, 7, 10 and 11 have no entry in
  // the port table.
  EXPECT_EQ(AccBanks(gaps), (std::vector<uint32_t>{0, 1, 4, 5, 8, 9}));
}

TEST(SimulatorPorts, ReductionGroupsDivideTheConvolutionUnits) {
  struct Case {
    int32_t chain;
    int32_t groups;
  };
  // With the preset's 6 convolution units, a chain of 3 gives 6 / 3 = 2 groups and a chain of 6
  // gives one; a chain of 1 gives 0, not 6.
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{3, 2}, Case{6, 1}}) {
    const int32_t chain = c.chain;
    const int32_t groups = c.groups;
    axo::Arch arch = MainPreset();
    arch.reduction_chain_length = chain;
    // Chain 0 is tried only without convolution units.
    if (chain == 0) arch.convolution_unit_count = 0;
    EXPECT_EQ(AxoSimulator(arch, {}, {}).reduction_groups(), groups) << chain;
  }
}

TEST(SimulatorMemories, OnlyTheAccumulatorMemoryStartsWithNoise) {
  const AxoSimulator a(MainPreset(), {}, {});
  const AxoSimulator b(MainPreset(), {}, {});
  ASSERT_EQ(a.data_mem().size(), 64u);
  EXPECT_EQ(a.data_mem()[5].size(), 32u * 4096u);
  EXPECT_EQ(a.weight_mem()[63].size(), 32u * 4096u);
  EXPECT_TRUE(std::all_of(a.data_mem()[0].begin(), a.data_mem()[0].end(),
                          [](uint8_t v) { return v == 0; }));
  // 3 activation units x 2048 words per lane.
  ASSERT_EQ(a.acc_mem()[0].size(), 6144u);
  // A single noise word may happen to be zero, so one nonzero word in the lane is enough.
  EXPECT_TRUE(
      std::any_of(a.acc_mem()[0].begin(), a.acc_mem()[0].end(), [](int32_t v) { return v != 0; }));
  // Equal presets must still give different noise, and so must two lanes of one simulator.
  EXPECT_NE(a.acc_mem()[0], b.acc_mem()[0]);
  EXPECT_NE(a.acc_mem()[0], a.acc_mem()[1]);
}

}  // namespace
}  // namespace nyra::sim
