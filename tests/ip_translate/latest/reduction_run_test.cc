// Reduction runs of the generic IP simulator: chained Convolutions on neighbouring convolution
// units started together, their sums, their timing, their shared banks and the checks of their
// modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/nop_utils.h"
#include "ip_translate/latest/latest_arch_text.h"
#include "ip_translate/latest/simulator_core.h"

namespace nyra::sim {
namespace {

constexpr int kC = 32;
constexpr uint32_t kUnits = 3;

std::unique_ptr<Simulator> MakeSim(std::map<std::string, std::string> overrides = {}) {
  std::map<std::string, std::string> keys = {{"convolution_unit_count", "3"},
                                             {"depthwise_conv_unit_count", "0"},
                                             {"reduction_chain_length", "3"}};
  for (const auto& [key, value] : overrides) keys[key] = value;
  return std::make_unique<Simulator>(axo::Arch::FromString(test::LatestArchText(keys)).value(),
                                     std::map<std::string, void*>{},
                                     std::map<std::string, ir::Shape>{});
}

std::vector<uint8_t> Record(const axo::LatestIpInstruction& instruction) {
  compile::SerDesInstruction r;
  std::visit([&](const auto& x) { r.instruction = x; }, instruction);
  return NopSerialize(r);
}

compile::Unit ConvUnit(uint32_t index) {
  return compile::Unit{compile::Module::CONVOLUTION, static_cast<int32_t>(index)};
}

// A 1 × 1 Convolution over a 1 × width input, the chain position of unit u of a full run.
axo::Convolution Member(uint32_t u, axo::ReductMode mode, uint32_t width = 2) {
  axo::Convolution conv{.output_height = 1,
                        .output_width = width,
                        .input_height = 1,
                        .input_width = width,
                        .input_stride = width,
                        .kernel_height = 1,
                        .kernel_width = 1,
                        .x_stride = 1,
                        .y_stride = 1};
  conv.chain_position = u == 0            ? axo::ChainFirst
                        : u + 1 == kUnits ? axo::ChainLast
                                          : axo::ChainMiddle;
  conv.reduct_mode = mode;
  return conv;
}

// Unit u's weights at row 64 × u pass every channel through, multiplied by u + 1.
void FillWeights(Simulator& sim) {
  for (uint32_t u = 0; u < kUnits; ++u) {
    for (int c = 0; c < kC; ++c) sim.weight_mem()[c][64 * u + c] = static_cast<uint8_t>(u + 1);
  }
}

uint8_t Data(int c, uint32_t row) { return static_cast<uint8_t>((c + 3 * row) % 11); }

void FillData(Simulator& sim) {
  for (int c = 0; c < kC; ++c) {
    for (uint32_t row = 0; row < 64; ++row) sim.data_mem()[c][row] = Data(c, row);
  }
}

void Queue(Simulator& sim, const std::vector<axo::Convolution>& members) {
  for (uint32_t u = 0; u < members.size(); ++u)
    sim.SetInstructions(ConvUnit(u), {Record(members[u])});
}

struct WideInputCase {
  const char* name;
  bool first_accumulate;
  bool last_accumulate;
};

void PrintTo(const WideInputCase& c, std::ostream* os) { *os << c.name; }

class ReductionRunWideInput : public testing::TestWithParam<WideInputCase> {};

// Each unit convolves its own input with its own weights; the sum lands in the last unit's
// output only, started as the last instruction's accumulate flag says.
TEST_P(ReductionRunWideInput, SumsIntoTheLastOutputOnly) {
  const auto sim = MakeSim();
  FillWeights(*sim);
  FillData(*sim);
  const uint32_t outputs[kUnits] = {600, 1100, 10};
  std::vector<axo::Convolution> members;
  for (uint32_t u = 0; u < kUnits; ++u) {
    axo::Convolution conv = Member(u, axo::WideInput);
    conv.output_addr = outputs[u];
    conv.input_addr = 16 * u;
    conv.weight_addr = 64 * u;
    members.push_back(conv);
  }
  members.front().accumulate = GetParam().first_accumulate;
  members.back().accumulate = GetParam().last_accumulate;
  const Simulator::Lanes32 before = sim->acc_mem();
  Queue(*sim, members);

  ASSERT_TRUE(sim->DoIt(0));
  for (int c = 0; c < kC; ++c) {
    for (uint32_t x = 0; x < 2; ++x) {
      int32_t sum = GetParam().last_accumulate ? before[c][10 + x] : 0;
      for (uint32_t u = 0; u < kUnits; ++u)
        sum += static_cast<int32_t>(u + 1) * Data(c, 16 * u + x);
      EXPECT_EQ(sim->acc_mem()[c][10 + x], sum) << "channel " << c << ", column " << x;
      EXPECT_EQ(sim->acc_mem()[c][600 + x], before[c][600 + x]);
      EXPECT_EQ(sim->acc_mem()[c][1100 + x], before[c][1100 + x]);
    }
  }
  // 32 + 14 + 2, then the release 2 × 32 + 14 later.
  EXPECT_EQ(sim->GetElapsedLatency(), 48 + 78);
  for (uint32_t u = 0; u < kUnits; ++u) {
    const Simulator::Module& module = sim->modules().at(axo::Unit{axo::Mod::Convolution, u});
    EXPECT_EQ(module.started, 1);
    EXPECT_FALSE(module.running);
  }
}

INSTANTIATE_TEST_SUITE_P(ReductionRun, ReductionRunWideInput,
                         testing::ValuesIn(std::vector<WideInputCase>{
                             {"FromZero", false, false},
                             {"FirstSetLastClear", true, false},
                             {"OntoTheOldValue", false, true},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// One kernel column per unit: unit u reads the input from column u on, one column narrower.
TEST(ReductionRun, WideKernelShiftsTheInputByAColumnPerUnit) {
  const auto sim = MakeSim();
  FillWeights(*sim);
  FillData(*sim);
  std::vector<axo::Convolution> members;
  for (uint32_t u = 0; u < kUnits; ++u) {
    axo::Convolution conv = Member(u, axo::WideKernel, 4);
    conv.output_addr = 20;
    conv.input_addr = 5 + u;
    conv.input_width = 4 - u;
    conv.input_stride = 4;
    conv.weight_addr = 64 * u;
    conv.reduct_sync_fix = kUnits - 1;
    members.push_back(conv);
  }
  Queue(*sim, members);
  ASSERT_TRUE(sim->DoIt(0));
  for (int c = 0; c < kC; ++c) {
    for (uint32_t x = 0; x < 4; ++x) {
      int32_t sum = 0;
      for (uint32_t u = 0; u < kUnits; ++u) {
        if (x < 4 - u) sum += static_cast<int32_t>(u + 1) * Data(c, 5 + u + x);
      }
      EXPECT_EQ(sim->acc_mem()[c][20 + x], sum) << "channel " << c << ", column " << x;
    }
  }
}

// Shared input, own weights: every unit writes its own output.
TEST(ReductionRun, SharedDataWritesEveryUnitsOutput) {
  const auto sim = MakeSim();
  FillWeights(*sim);
  FillData(*sim);
  std::vector<axo::Convolution> members;
  for (uint32_t u = 0; u < kUnits; ++u) {
    axo::Convolution conv = Member(u, axo::SharedData);
    conv.output_addr = 512 * u + 30;
    conv.input_addr = 8;
    conv.weight_addr = 64 * u;
    conv.reduct_sync_fix = kUnits - 1 - u;
    members.push_back(conv);
  }
  Queue(*sim, members);
  ASSERT_TRUE(sim->DoIt(0));
  for (int c = 0; c < kC; ++c) {
    for (uint32_t u = 0; u < kUnits; ++u) {
      for (uint32_t x = 0; x < 2; ++x) {
        EXPECT_EQ(sim->acc_mem()[c][512 * u + 30 + x],
                  static_cast<int32_t>(u + 1) * Data(c, 8 + x));
      }
    }
  }
}

// A 1 × 1 run with a 10 × 10 output on 32 channels completes 32 + 14 + 100 = 146 cycles after
// its start, when unit 0 takes its next instruction, and releases 2 × 32 + 14 = 78 later. On one
// port per bank the run starts at all only because the weight and data banks its three members
// share are charged once.
TEST(ReductionRun, CompletesAfterTheFirstLatencyAndReleasesLater) {
  for (const bool follow_up : {false, true}) {
    const auto sim = MakeSim({{"memory_porting", "OnePort"}});
    std::vector<axo::Convolution> members;
    for (uint32_t u = 0; u < kUnits; ++u) {
      axo::Convolution conv = Member(u, axo::WideInput, 10);
      conv.output_height = 10;
      conv.input_height = 10;
      conv.output_addr = 512 * u;
      conv.input_addr = 100 * u;
      conv.weight_addr = 64 * u;
      members.push_back(conv);
    }
    Queue(*sim, members);
    if (follow_up) {
      // Banks the run does not hold: it can start as soon as unit 0 is idle.
      axo::Convolution next{.output_addr = 512 * 3,
                            .output_height = 1,
                            .output_width = 1,
                            .input_addr = 8192,
                            .input_height = 1,
                            .input_width = 1,
                            .input_stride = 1,
                            .weight_addr = 8192,
                            .kernel_height = 1,
                            .kernel_width = 1,
                            .x_stride = 1,
                            .y_stride = 1};
      sim->SetInstructions(ConvUnit(0), {Record(members[0]), Record(next)});
    }
    ASSERT_TRUE(sim->DoIt(0));
    // The follow-up: 32 + 14 + 1, then its release 78 later.
    EXPECT_EQ(sim->GetElapsedLatency(), follow_up ? 146 + 47 + 78 : 146 + 78);
    EXPECT_EQ(sim->ports_left(), MakeSim({{"memory_porting", "OnePort"}})->ports_left());
  }
}

// With chain length 0 or 1 no chain ever forms: the chained heads stay queued.
TEST(ReductionRun, NoChainFormsBelowLengthTwo) {
  for (const char* length : {"0", "1"}) {
    const auto sim = MakeSim({{"reduction_chain_length", length}});
    EXPECT_EQ(sim->reduction_groups(), 0);
    std::vector<axo::Convolution> members;
    for (uint32_t u = 0; u < kUnits; ++u) {
      axo::Convolution conv = Member(u, axo::WideInput);
      conv.input_addr = 16 * u;
      conv.weight_addr = 64 * u;
      members.push_back(conv);
    }
    Queue(*sim, members);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sim->DoIt(0)) << length;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("!!! LOCKED !!!"), std::string::npos);
    EXPECT_EQ(sim->GetElapsedLatency(), 0);
  }
}

struct ChainPlacement {
  const char* name;
  std::vector<uint32_t> positions;  // per convolution unit: its head's chain position
  bool completes;
};

void PrintTo(const ChainPlacement& c, std::ostream* os) { *os << c.name; }

class ReductionRunPlacement : public testing::TestWithParam<ChainPlacement> {};

// With chain length 2 the three units form the groups {0, 1} and {2}: a chain starts only from a
// first to a last inside one group, and a lone ready candidate starts nothing.
TEST_P(ReductionRunPlacement, StartsOnlyCompleteChainsInsideAGroup) {
  const auto sim = MakeSim({{"reduction_chain_length", "2"}});
  for (uint32_t u = 0; u < GetParam().positions.size(); ++u) {
    axo::Convolution conv = Member(u, axo::WideInput);
    conv.chain_position = GetParam().positions[u];
    conv.input_addr = 16 * u;
    conv.weight_addr = 64 * u;
    conv.output_addr = 512 * u;
    sim->SetInstructions(ConvUnit(u), {Record(conv)});
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(sim->DoIt(0), GetParam().completes);
  testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(
    ReductionRun, ReductionRunPlacement,
    testing::ValuesIn(std::vector<ChainPlacement>{
        {"InsideTheFirstGroup", {axo::ChainFirst, axo::ChainLast}, true},
        {"AcrossTwoGroups", {axo::NotChained, axo::ChainFirst, axo::ChainLast}, false},
        {"LoneFirst", {axo::ChainFirst}, false},
        {"FirstWithoutLast", {axo::ChainFirst, axo::ChainMiddle}, false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct BadRun {
  const char* name;
  axo::ReductMode mode;
  // Changes the three members of a valid run of the mode.
  void (*spoil)(std::vector<axo::Convolution>&);
  const char* message;
};

void PrintTo(const BadRun& c, std::ostream* os) { *os << c.name; }

class ReductionRunError : public testing::TestWithParam<BadRun> {};

TEST_P(ReductionRunError, StopsAtTheModesCheck) {
  const auto sim = MakeSim();
  std::vector<axo::Convolution> members;
  for (uint32_t u = 0; u < kUnits; ++u) {
    axo::Convolution conv = Member(u, GetParam().mode);
    conv.output_addr = 512 * u;
    conv.input_addr = GetParam().mode == axo::WideKernel ? u : 16 * u;
    conv.input_width = GetParam().mode == axo::WideKernel ? 2 - u : 2;
    conv.weight_addr = 64 * u;
    conv.reduct_sync_fix = GetParam().mode == axo::SharedData ? kUnits - 1 - u : kUnits - 1;
    members.push_back(conv);
  }
  GetParam().spoil(members);
  Queue(*sim, members);
  EXPECT_THAT([&] { sim->DoIt(0); }, ::testing::ThrowsMessage<std::runtime_error>(
                                         ::testing::HasSubstr(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    ReductionRun, ReductionRunError,
    testing::ValuesIn(std::vector<BadRun>{
        {"SharedDataWithOneWeight", axo::SharedData,
         [](std::vector<axo::Convolution>& m) {
           for (auto& conv : m) {
             conv.input_addr = 0;
             conv.weight_addr = 0;
           }
         },
         "Check failed: weight_addrs.size() == run_len && input_addrs.size() == 1 "},
        {"WideKernelWithTwoInputs", axo::WideKernel,
         [](std::vector<axo::Convolution>& m) { m[2].input_addr = 9; },
         "Check failed: input_addrs.size () == 1 && weight_addrs.size () == run_len "},
        {"WideKernelOfThreeColumns", axo::WideKernel,
         [](std::vector<axo::Convolution>& m) {
           for (auto& conv : m) conv.kernel_width = 3;
         },
         "Check failed: prev_conv->kernel_width == 1 "},
        {"MixedModes", axo::WideKernel,
         [](std::vector<axo::Convolution>& m) { m[1].reduct_mode = axo::WideInput; },
         "Check failed: instr.reduct_mode == reduct_mode "},
        {"UnknownMode", axo::WideKernel,
         [](std::vector<axo::Convolution>& m) {
           for (auto& conv : m) conv.reduct_mode = 4;
         },
         "Check failed: 0 Unhandled reduction mode"},
        // A chained head is tested for its banks before any run forms: an input past the data
        // memory stops the simulation naming the bank.
        {"MemberPastTheDataMemory", axo::SharedData,
         [](std::vector<axo::Convolution>& m) { m[1].input_addr = 1u << 30; },
         "failed at instruction 0 of Convolution<1>: memory bank Mem::DataMem<0>:131072 is not on "
         "the simulated IP"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
