// The functional model of the generic IP, run instruction by instruction on a simulator with
// hand-filled memories: the activation pipeline's arithmetic, scaling, pooling, the three
// convolution forms against a slow reference, depthwise convolutions, the tile and weight
// moves, the reference comparison and its mismatch report, and the traced addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/cpu_isa.h"
#include "base/nop_utils.h"
#include "ip_translate/latest/latest_arch_text.h"
#include "ip_translate/latest/pipeline_blocks.h"
#include "ip_translate/latest/simulator_core.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

using ::testing::HasSubstr;

constexpr int kC = 8;
const axo::Unit kAct{axo::Mod::Act, 0};
const axo::Unit kConv{axo::Mod::Convolution, 0};
const axo::Unit kDw{axo::Mod::DepthwiseConv, 0};
const axo::Unit kLoad{axo::Mod::LoadTile, 0};
const axo::Unit kStore{axo::Mod::StoreTile, 0};
const axo::Unit kLoadW{axo::Mod::LoadWeight, 0};

std::map<std::string, std::string> SmallArch(std::map<std::string, std::string> overrides = {}) {
  std::map<std::string, std::string> keys = {
      {"channels", std::to_string(kC)}, {"data_mem_banks", "2"},
      {"data_mem_bank_size", "256"},    {"weight_mem_banks", "2"},
      {"weight_mem_bank_size", "256"},  {"acc_mem_bank_size", "64"},
      {"convolution_unit_count", "1"},  {"depthwise_conv_unit_count", "1"},
      {"max_tile_height", "16"},        {"max_tile_width", "16"},
      {"data_row_merge", "4"},
  };
  for (const auto& [key, value] : overrides) keys[key] = value;
  return keys;
}

std::unique_ptr<Simulator> MakeSim(const std::map<std::string, std::string>& overrides = {},
                                   const std::map<std::string, void*>& buffers = {},
                                   const std::map<std::string, ir::Shape>& shapes = {}) {
  return std::make_unique<Simulator>(
      axo::Arch::FromString(test::LatestArchText(SmallArch(overrides))).value(), buffers, shapes);
}

// Slot s of every channel: multiplier, shift and zero points.
void SetSlot(Simulator::ActState& st, int slot, int32_t multiplier, int8_t shift, int8_t in_zp = 0,
             int8_t out_zp = 0) {
  for (int c = 0; c < kC; ++c) {
    st.multiplier[slot][c] = multiplier;
    st.shift[slot][c] = shift;
  }
  st.zero_points[slot] = {in_zp, out_zp};
}

constexpr int32_t kOne = 1 << 26;  // the multiplier of RQ(x) = x

struct PipelineCase {
  const char* name;
  uint32_t selector;
  uint32_t activation_type;
  int32_t acc;
  uint8_t input1;
  bool signed_output;
  std::function<void(Simulator::ActState&)> setup;
  int32_t expected;
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

std::vector<PipelineCase> AllPipelineCases() {
  const auto identity = [](Simulator::ActState& st) {
    SetSlot(st, 1, kOne, 0);
    SetSlot(st, 0, kOne, 0);
    SetSlot(st, 3, kOne, 0);
  };
  const auto with = [identity](std::function<void(Simulator::ActState&)> more) {
    return [identity, more](Simulator::ActState& st) {
      identity(st);
      more(st);
    };
  };
  return {
      // RQ(2^25, 1, 0) = 1 and RQ(-2^25, 1, 0) = 0: halves round up.
      {"RoundHalfUp", 3, 0, 1 << 25, 0, false, with([](auto& st) { SetSlot(st, 1, 1, 0); }), 1},
      {"RoundNegativeHalf", 3, 0, -(1 << 25), 0, true, with([](auto& st) { SetSlot(st, 1, 1, 0); }),
       0},
      // A shift of -40 rounds at bit 63: -2^62 + 2^31 gives 0, not -1.
      {"ShiftMinus40", 3, 0, INT32_MIN, 0, true,
       with([](auto& st) { SetSlot(st, 1, INT32_MAX, -40); }), 0},
      // A left shift of 64 or more shifts by its value modulo 64, as InterpreterHw does:
      // RQ(3, 2^26, 64) = 3, RQ(3, 2^26, 70) = 3 × 2^6; 2^26 × 2^63 is 0 modulo 2^64.
      {"ShiftOf64", 3, 0, 3, 0, false, with([](auto& st) { SetSlot(st, 1, kOne, 64); }), 3},
      {"ShiftOf70", 3, 0, 3, 0, false, with([](auto& st) { SetSlot(st, 1, kOne, 70); }), 192},
      {"ShiftOf127", 3, 0, 1, 0, false, with([](auto& st) { SetSlot(st, 1, kOne, 127); }), 0},
      {"OutputShiftOf65", 3, 0, 5, 0, true, with([](auto& st) { SetSlot(st, 0, kOne / 4, 65); }),
       3},
      // The accumulator input saturates to 9 bits before the activation.
      {"SaturateHigh", 3, 1, 300, 0, false,
       with([](auto& st) { st.activation_offset.assign(kC, -200); }), 55},
      {"SaturateLow", 3, 1, -1000, 0, true,
       with([](auto& st) { st.activation_offset.assign(kC, 200); }), -56},
      {"Clamp300", 3, 0, 300, 0, false, identity, 255},
      {"SelectorOneAlone", 1, 0, 50, 0, false, identity, 0},
      // RQ(40, 2^25, 0) = 20, plus slot 0's output zero point.
      {"SelectorThree", 3, 0, 40, 0, false,
       with([](auto& st) { SetSlot(st, 0, kOne / 2, 0, 0, 5); }), 25},
      {"ClipNegative", 3, 2, -7, 0, true, with([](auto& st) { st.activation_max.assign(kC, 10); }),
       0},
      {"ClipAboveMax", 3, 2, 50, 0, true, with([](auto& st) { st.activation_max.assign(kC, 10); }),
       10},
      // Bit value 8: a non-positive L takes slot 2's multiplier, slot 0's output zero point.
      {"SlotTwoForNonPositive", 3, 8, -6, 0, true, with([](auto& st) {
         SetSlot(st, 0, kOne, 0, 0, 3);
         SetSlot(st, 2, kOne / 2, 0, 0, 100);
       }),
       0},
      {"SlotZeroForPositive", 3, 8, 6, 0, true, with([](auto& st) {
         SetSlot(st, 0, kOne, 0, 0, 3);
         SetSlot(st, 2, kOne / 2, 0, 0, 100);
       }),
       9},
      // Selector 3 << 2 adds the residual after the output requantisation, clamped to 8 bits.
      {"ResidualAfterOutput", 15, 0, 200, 100, false, identity, 255},
      {"ResidualBeforeActivation", 7, 2, 20, 40, false,
       with([](auto& st) { st.activation_max.assign(kC, 50); }), 50},
      {"MultiplyByResidual", 11, 4, 5, 7, false, identity, 35},
      {"MultiplyWithoutOutput", 9, 4, 5, 7, false, identity, 0},
      {"MultiplyByL", 3, 4, 6, 0, false, identity, 36},
      {"Bias", 3, 0, 5, 0, false, with([](auto& st) {
         st.bias_enable = true;
         st.bias.assign(kC, 10);
       }),
       15},
      // The second input is read signed with a signed output, minus slot 3's input zero point.
      {"SignedResidual", 14, 0, 0, 0xF0, true,
       with([](auto& st) { SetSlot(st, 3, kOne, 0, -6, 0); }), -10},
  };
}

class PipelineCases : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(PipelineCases, ComputeTheIpArithmetic) {
  const PipelineCase& p = GetParam();
  const auto sim = MakeSim();
  Simulator::ActState& st = sim->act_states()[0];
  p.setup(st);
  st.activation_type = p.activation_type;
  for (int c = 0; c < kC; ++c) {
    sim->acc_mem()[c][7] = p.acc;
    sim->data_mem()[c][300] = p.input1;
  }
  sim->Execute(kAct,
               axo::RunPipeline{.pattern_selector = p.selector,
                                .output_addr = {20, 40},
                                .output_stride = 4,
                                .input0_addr = 7,
                                .input0_height = 1,
                                .input0_width = 1,
                                .input1_addr = 300,
                                .input1_width = 1,
                                .signed_output = p.signed_output},
               {});
  for (int c = 0; c < kC; ++c) {
    const int32_t got = p.signed_output ? int32_t{static_cast<int8_t>(sim->data_mem()[c][20])}
                                        : int32_t{sim->data_mem()[c][20]};
    EXPECT_EQ(got, p.expected) << "lane " << c;
    EXPECT_EQ(sim->data_mem()[c][40], sim->data_mem()[c][20]);
  }
}

INSTANTIATE_TEST_SUITE_P(RunPipeline, PipelineCases, ::testing::ValuesIn(AllPipelineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows and columns: input0 is read row by row at its width, outputs at the output stride.
TEST(RunPipeline, WalksTheTile) {
  const auto sim = MakeSim();
  Simulator::ActState& st = sim->act_states()[0];
  SetSlot(st, 1, kOne, 0);
  SetSlot(st, 0, kOne, 0);
  for (int c = 0; c < kC; ++c) {
    for (int a = 0; a < 6; ++a) sim->acc_mem()[c][100 + a] = 10 * a + c;
  }
  sim->Execute(kAct,
               axo::RunPipeline{.pattern_selector = 3,
                                .output_addr = {50},
                                .output_stride = 5,
                                .input0_addr = 100,
                                .input0_height = 2,
                                .input0_width = 3},
               {});
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(sim->data_mem()[c][50 + 5 + 2], 10 * 5 + c);
    EXPECT_EQ(sim->data_mem()[c][50 + 1], 10 + c);
  }
}

// A pipeline over random memories and tables, whose untraced run (lane by lane) must leave the
// data memory its traced run (element by element) leaves; outputs that overlap the second
// input or each other make the order of the writes within a lane visible.
struct PipelineOrderCase {
  const char* name;
  uint32_t selector;
  uint32_t activation_type;
  int32_t height;
  int32_t width;
  std::vector<uint32_t> outputs;
  uint32_t output_stride;
  uint32_t input1_addr;
  uint32_t input1_width;
  bool bias;
  bool signed_output;
};

void PrintTo(const PipelineOrderCase& c, std::ostream* os) { *os << c.name; }

class PipelineOrder : public ::testing::TestWithParam<PipelineOrderCase> {};

TEST_P(PipelineOrder, LanesOneAfterTheOtherLeaveWhatElementsInTurnLeave) {
  const PipelineOrderCase& p = GetParam();
  const std::map<std::string, std::string> big = {{"data_mem_bank_size", "4096"},
                                                  {"acc_mem_bank_size", "4096"}};
  const test::TempDir tmp;
  std::vector<Simulator::Lanes8> results;
  for (const bool traced : {false, true}) {
    const auto sim = MakeSim(big);
    ASSERT_GE(sim->acc_mem()[0].size(), static_cast<size_t>(3 + p.height * p.width));
    std::mt19937 rng(5);
    for (auto& lane : sim->data_mem()) {
      for (auto& b : lane) b = static_cast<uint8_t>(rng());
    }
    for (auto& lane : sim->acc_mem()) {
      for (auto& word : lane) word = static_cast<int32_t>(rng() % 4001) - 2000;
    }
    Simulator::ActState& st = sim->act_states()[0];
    for (int slot = 0; slot < Simulator::ActState::kSlots; ++slot) {
      for (int c = 0; c < kC; ++c) {
        st.multiplier[slot][c] = static_cast<int32_t>(rng() % kOne) - kOne / 4;
        st.shift[slot][c] = static_cast<int8_t>(rng() % 9) - 4;
      }
      st.zero_points[slot] = {static_cast<int8_t>(rng()), static_cast<int8_t>(rng())};
    }
    for (int c = 0; c < kC; ++c) {
      st.bias[c] = static_cast<int32_t>(rng() % 201) - 100;
      st.activation_max[c] = static_cast<int32_t>(rng() % 200);
      st.activation_offset[c] = static_cast<int32_t>(rng() % 101) - 50;
    }
    st.bias_enable = p.bias;
    st.activation_type = p.activation_type;
    if (traced) sim->SetTraceTransactions(tmp.path(), {});
    sim->Execute(kAct,
                 axo::RunPipeline{.pattern_selector = p.selector,
                                  .output_addr = p.outputs,
                                  .output_stride = p.output_stride,
                                  .input0_addr = 3,
                                  .input0_height = static_cast<uint32_t>(p.height),
                                  .input0_width = static_cast<uint32_t>(p.width),
                                  .input1_addr = p.input1_addr,
                                  .input1_width = p.input1_width,
                                  .signed_output = p.signed_output},
                 {});
    results.push_back(sim->data_mem());
  }
  EXPECT_EQ(results[0], results[1]);
}

INSTANTIATE_TEST_SUITE_P(
    RunPipeline, PipelineOrder,
    ::testing::ValuesIn(std::vector<PipelineOrderCase>{
        {"OneRow", 3, 0, 1, 5, {20}, 5, 600, 5, false, false},
        {"PastTheFirstTileWithBiasOffsetAndClip", 3, 3, 20, 20, {100}, 24, 1200, 20, true, true},
        {"ResidualInPlace", 15, 0, 4, 9, {700}, 9, 700, 9, false, false},
        // Each output column is the next column's second input.
        {"ResidualOneColumnAhead", 7, 2, 3, 30, {801}, 30, 800, 30, true, false},
        {"OverlappingOutputs", 7, 2, 6, 10, {100, 103}, 10, 1500, 10, false, true},
        {"MultiplyBySlotTwoForNonPositive", 11, 12, 5, 17, {60}, 17, 2000, 17, false, true},
        {"SecondInputAlone", 8, 0, 3, 12, {60}, 12, 2000, 12, false, false},
        {"RowOf1030Columns", 3, 1, 2, 1030, {10}, 1030, 2100, 1030, true, false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// The block form of the untraced pipeline under each instruction set against the traced run
// (element by element), byte for byte over the whole data memory, on tables and memories over
// their whole ranges: odd sizes, rows run as one, outputs just ahead of, behind or over the
// second input and each other, shifts the blocks refuse, rows past the memory or past 32 bits.
struct PipelineBlockCase {
  const char* name;
  uint32_t selector;
  uint32_t activation_type;
  int32_t height;
  int32_t width;
  std::vector<uint32_t> outputs;
  uint32_t output_stride;
  uint32_t input1_addr;
  uint32_t input1_width;
  bool signed_output;
  bool blocks;      // whether a vector instruction set takes the block form
  int8_t shift_64;  // when not 0, lane 5's shift of every slot
};

void PrintTo(const PipelineBlockCase& c, std::ostream* os) { *os << c.name; }

struct PipelineBlockResult {
  Simulator::Lanes8 data;
  std::string error;
  bool blocks = false;
};

// Fills the memories and tables of `sim` from seed 11 over their whole ranges.
void FillWholeRange(Simulator& sim, const PipelineBlockCase& p) {
  std::mt19937 rng(11);
  for (auto& lane : sim.data_mem()) {
    for (auto& b : lane) b = static_cast<uint8_t>(rng());
  }
  for (auto& lane : sim.acc_mem()) {
    for (auto& word : lane) word = static_cast<int32_t>(rng());
  }
  Simulator::ActState& st = sim.act_states()[0];
  for (int slot = 0; slot < Simulator::ActState::kSlots; ++slot) {
    for (int c = 0; c < kC; ++c) {
      // Small multipliers and shifts around 0 in half the lanes, so that values stay off the
      // clamps there; the whole ranges in the others.
      const bool small = c % 2 == 0;
      st.multiplier[slot][c] =
          small ? static_cast<int32_t>(rng() % (2 * kOne)) - kOne : static_cast<int32_t>(rng());
      st.shift[slot][c] = small ? static_cast<int8_t>(rng() % 9) - 4
                                : static_cast<int8_t>(static_cast<int>(rng() % 192) - 128);
      if (p.shift_64 != 0 && c == 5) st.shift[slot][c] = p.shift_64;
    }
    st.zero_points[slot] = {static_cast<int8_t>(rng()), static_cast<int8_t>(rng())};
  }
  for (int c = 0; c < kC; ++c) {
    const bool small = c % 2 == 0;
    st.bias[c] = small ? static_cast<int32_t>(rng() % 201) - 100 : static_cast<int32_t>(rng());
    st.activation_max[c] =
        small ? static_cast<int32_t>(rng() % 300) - 20 : static_cast<int32_t>(rng());
    st.activation_offset[c] =
        small ? static_cast<int32_t>(rng() % 101) - 50 : static_cast<int32_t>(rng());
  }
  st.bias_enable = true;
  st.activation_type = p.activation_type;
}

axo::RunPipeline BlockRun(const PipelineBlockCase& p) {
  return axo::RunPipeline{.pattern_selector = p.selector,
                          .output_addr = p.outputs,
                          .output_stride = p.output_stride,
                          .input0_addr = 3,
                          .input0_height = static_cast<uint32_t>(p.height),
                          .input0_width = static_cast<uint32_t>(p.width),
                          .input1_addr = p.input1_addr,
                          .input1_width = p.input1_width,
                          .signed_output = p.signed_output};
}

// The run traced (`isa` unset) or through PipelineBlocks under `isa` (with the 32-bit forms
// where `held` is given), and where that refuses, untraced.
PipelineBlockResult RunBlockCase(const PipelineBlockCase& p, const cpu::Isa* isa,
                                 const std::filesystem::path& trace_dir,
                                 model::HeldStageCache* held = nullptr) {
  const auto sim = MakeSim({{"data_mem_bank_size", "2048"}, {"acc_mem_bank_size", "2048"}});
  FillWholeRange(*sim, p);
  if (isa == nullptr) sim->SetTraceTransactions(trace_dir, {});
  PipelineBlockResult r;
  try {
    const axo::RunPipeline run = BlockRun(p);
    if (isa != nullptr) {
      r.blocks = PipelineBlocks(run, sim->act_states()[0], sim->acc_mem(), sim->data_mem(), kC,
                                *isa, held);
    }
    if (!r.blocks) sim->Execute(kAct, run, {});
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  r.data = sim->data_mem();
  return r;
}

class PipelineBlocksCases
    : public ::testing::TestWithParam<std::tuple<PipelineBlockCase, cpu::Isa>> {};

TEST_P(PipelineBlocksCases, LeaveTheBytesOfTheTracedRun) {
  const auto& [p, isa] = GetParam();
  if (isa > cpu::ProcessorIsa()) GTEST_SKIP() << "the processor has no " << cpu::IsaName(isa);
  const test::TempDir tmp;
  const PipelineBlockResult want = RunBlockCase(p, nullptr, tmp.path());
  model::HeldStageCache cache;
  for (model::HeldStageCache* held : {static_cast<model::HeldStageCache*>(nullptr), &cache}) {
    SCOPED_TRACE(held != nullptr ? "with the 32-bit forms" : "in 64-bit words");
    const PipelineBlockResult got = RunBlockCase(p, &isa, tmp.path(), held);
    EXPECT_EQ(got.blocks, p.blocks && isa != cpu::Isa::kGeneric);
    EXPECT_EQ(got.error, want.error);
    int shown = 0;
    for (size_t c = 0; c < want.data.size() && shown < 5; ++c) {
      for (size_t a = 0; a < want.data[c].size() && shown < 5; ++a) {
        if (got.data[c][a] == want.data[c][a]) continue;
        ADD_FAILURE() << "lane " << c << " byte " << a << ": " << int{got.data[c][a]} << ", not "
                      << int{want.data[c][a]};
        ++shown;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    RunPipeline, PipelineBlocksCases,
    ::testing::Combine(
        ::testing::ValuesIn(std::vector<PipelineBlockCase>{
            // name, selector, function, height, width, outputs, output stride, second input,
            // its width, signed, blocks, shift
            {"OneColumn", 3, 15, 1, 1, {20}, 1, 600, 1, true, true, 0},
            {"OddRowsApart", 3, 3, 3, 13, {20}, 17, 600, 13, false, true, 0},
            {"SevenBySevenAsOneRow", 7, 15, 7, 7, {100}, 7, 1000, 7, true, true, 0},
            {"ResidualInPlace", 15, 2, 5, 9, {700}, 9, 700, 9, false, true, 0},
            {"ResidualProductSlotTwo", 11, 12, 4, 19, {60}, 19, 900, 19, true, true, 0},
            {"ResidualProductWithoutOutput", 9, 4, 2, 11, {60}, 11, 900, 11, false, true, 0},
            {"SecondInputAlone", 8, 1, 3, 12, {60}, 12, 900, 12, true, true, 0},
            {"SecondInputAfterOutput", 13, 6, 3, 12, {60}, 12, 900, 12, false, true, 0},
            {"PatternAboveThree", 18, 15, 2, 10, {60}, 10, 900, 10, true, true, 0},
            {"OutputOneBlockAhead", 7, 2, 3, 30, {808}, 30, 800, 30, true, true, 0},
            {"OutputTwoBlocksAhead", 15, 3, 3, 40, {816}, 40, 800, 40, false, true, 0},
            {"TwoOutputsTwoBlocksApart", 7, 3, 6, 21, {100, 116}, 21, 1500, 21, true, true, 0},
            {"OutputOneAhead", 7, 2, 3, 30, {801}, 30, 800, 30, true, false, 0},
            {"OutputSevenAhead", 15, 3, 3, 30, {807}, 30, 800, 30, false, false, 0},
            {"OutputThreeBehind", 15, 3, 3, 30, {797}, 30, 800, 30, false, true, 0},
            {"AheadOnlyInALaterRow", 7, 0, 3, 20, {850}, 21, 840, 26, true, false, 0},
            {"TwoOutputsFiveApart", 3, 1, 6, 10, {100, 105}, 10, 1500, 10, true, false, 0},
            {"TwoOutputsFiveBefore", 3, 1, 6, 10, {105, 100}, 10, 1500, 10, true, true, 0},
            {"TwoOutputsOneBlockApart", 7, 3, 6, 10, {100, 108}, 10, 1500, 10, false, true, 0},
            {"InPlaceAndFourAhead", 15, 2, 4, 16, {400, 404}, 16, 400, 16, true, false, 0},
            {"RowOf1030Columns", 3, 9, 1, 1030, {10}, 1030, 1040, 1030, false, true, 0},
            {"ShiftOf64", 3, 3, 2, 9, {20}, 9, 600, 9, true, false, 64},
            {"ShiftOf63", 15, 11, 2, 9, {20}, 9, 600, 9, true, true, 63},
            {"LastOutputRowPastTheMemory", 3, 0, 3, 10, {4080}, 10, 600, 10, true, false, 0},
            {"LastInputRowPastTheMemory", 7, 0, 3, 10, {20}, 10, 4080, 10, true, false, 0},
            {"OutputRowsWrapAt32Bits", 3, 2, 3, 10, {100}, 4294967246u, 600, 10, true, false, 0},
        }),
        ::testing::Values(cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             cpu::IsaName(std::get<1>(info.param));
    });

// The 32-bit forms against the 64-bit words, byte for byte over the whole data memory, on every
// kind of run: every selector up to a second input above 3, every activation function, signed
// and unsigned outputs; two outputs, and odd rows apart with a short last block (in blocks of
// eight and of sixteen).
class HeldPasses : public ::testing::TestWithParam<cpu::Isa> {};

TEST_P(HeldPasses, LeaveTheBytesOfTheWideWords) {
  const cpu::Isa isa = GetParam();
  if (isa > cpu::ProcessorIsa()) GTEST_SKIP() << "the processor has no " << cpu::IsaName(isa);
  for (uint32_t selector = 0; selector < 20; ++selector) {
    for (uint32_t function = 0; function < 16; ++function) {
      for (const bool is_signed : {false, true}) {
        const PipelineBlockCase p{"", selector, function, 3,         13,   {20, 100},
                                  17, 600,      13,       is_signed, true, 0};
        SCOPED_TRACE(::testing::Message() << "selector " << selector << ", function " << function
                                          << (is_signed ? ", signed" : ", unsigned"));
        model::HeldStageCache cache;
        const PipelineBlockResult want = RunBlockCase(p, &isa, {});
        const PipelineBlockResult got = RunBlockCase(p, &isa, {}, &cache);
        ASSERT_EQ(got.blocks, isa != cpu::Isa::kGeneric);
        ASSERT_EQ(want.blocks, got.blocks);
        ASSERT_EQ(got.error, want.error);
        for (size_t c = 0; c < want.data.size(); ++c) {
          ASSERT_EQ(got.data[c], want.data[c]) << "lane " << c;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RunPipeline, HeldPasses,
                         ::testing::Values(cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512),
                         [](const auto& info) { return std::string(cpu::IsaName(info.param)); });

// --- setups ---

void PutLe32(Simulator& sim, int lane, uint32_t addr, int32_t value) {
  for (int b = 0; b < 4; ++b) {
    sim.weight_mem()[lane][addr + b] =
        static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * b));
  }
}

TEST(Setups, LoadTheActStateFromWeightMemory) {
  const auto sim = MakeSim();
  for (int c = 0; c < kC; ++c) {
    PutLe32(*sim, c, 10, 1000 + c);   // bias
    PutLe32(*sim, c, 20, -5 - c);     // activation max
    PutLe32(*sim, c, 24, 70000 + c);  // activation offset after the max
    PutLe32(*sim, c, 30, 12345 + c);  // multiplier
    sim->weight_mem()[c][34] = 0xFE;  // shift -2
  }
  Simulator::ActState& st = sim->act_states()[0];
  sim->Execute(kAct, axo::BiasAddSetup{.enable_flag = true, .weight_addr = 10});
  sim->Execute(kAct, axo::ActivationSetup{.weight_addr = 20, .activation_type = 3});
  sim->Execute(kAct, axo::RequantizeSetup{.slot_selector = 2,
                                          .weight_addr = 30,
                                          .input_zero_point = static_cast<uint32_t>(-3),
                                          .output_zero_point = 0x1FF});
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(st.bias[c], 1000 + c);
    EXPECT_EQ(st.activation_max[c], -5 - c);
    EXPECT_EQ(st.activation_offset[c], 70000 + c);
    EXPECT_EQ(st.multiplier[2][c], 12345 + c);
    EXPECT_EQ(st.shift[2][c], -2);
  }
  EXPECT_TRUE(st.bias_enable);
  EXPECT_EQ(st.activation_type, 3u);
  EXPECT_EQ(st.zero_points[2].input, -3);
  EXPECT_EQ(st.zero_points[2].output, -1);  // the low 8 bits

  // A clear enable keeps the biases; the offset alone is read at the address itself.
  sim->Execute(kAct, axo::BiasAddSetup{.enable_flag = false, .weight_addr = 30});
  EXPECT_FALSE(st.bias_enable);
  EXPECT_EQ(st.bias[0], 1000);
  sim->Execute(kAct, axo::ActivationSetup{.weight_addr = 30, .activation_type = 1});
  EXPECT_EQ(st.activation_offset[1], 12346);
  EXPECT_EQ(st.activation_max[1], -6);
}

TEST(Setups, ScaleSetupReadsEightBytesPerCoordinate) {
  const auto sim = MakeSim();
  // Coordinate q's bytes lie in lanes 0..7 at address 40 + q (8 lanes).
  for (int q = 0; q < 4; ++q) {
    const uint8_t bytes[8] = {
        static_cast<uint8_t>(10 + q), 0, static_cast<uint8_t>(11 + q), 1, 0x00, 0x40, 99, 3};
    for (int b = 0; b < 8; ++b) sim->weight_mem()[b][40 + q] = bytes[b];
  }
  sim->Execute(kAct, axo::ScaleSetup{.weight_addr = 40,
                                     .dimension_selector = 1,
                                     .dimension_start = 1,
                                     .dimension_size = 3,
                                     .dimension_offset = 10});
  const Simulator::ActState& st = sim->act_states()[0];
  EXPECT_EQ(st.scale_source[1][0], (std::pair<int16_t, int16_t>{1, 256 + 2}));
  EXPECT_EQ(st.scale_source[1][2], (std::pair<int16_t, int16_t>{3, 256 + 4}));
  EXPECT_EQ(st.scale_weight[1][1], 0x4000);
  EXPECT_EQ(st.scale_shift[1][1], 3);
  EXPECT_EQ(st.scale_source[0][0], (std::pair<int16_t, int16_t>{0, 0}));
}

TEST(Setups, RejectSelectorsThatCannotBeEncoded) {
  const auto sim = MakeSim();
  const auto what = [&](const auto& instruction) {
    try {
      sim->Execute(kAct, instruction);
    } catch (const std::out_of_range& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_THAT(what(axo::RequantizeSetup{.slot_selector = 4}), HasSubstr("slot_selector"));
  EXPECT_THAT(what(axo::ScaleSetup{.dimension_selector = 2}), HasSubstr("dimension_selector"));
  EXPECT_THAT(what(axo::ScaleSetup{.dimension_size = 17}), HasSubstr("dimension_size"));
  EXPECT_THROW(sim->Execute(axo::Unit{axo::Mod::Act, 1}, axo::BiasAddSetup{}), std::out_of_range);
}

// --- scaling and pooling ---

TEST(RunScale, InterpolatesBetweenFourPixels) {
  const auto sim = MakeSim();
  Simulator::ActState& st = sim->act_states()[0];
  // Column 0 copies A (weight 0); column 1 halves the step, rounding half up; row weight 0.
  st.scale_source[0][0] = {0, 1};
  st.scale_source[0][1] = {0, 1};
  st.scale_weight[0][1] = 1 << 14;
  st.scale_source[1][0] = {0, 1};
  for (int c = 0; c < kC; ++c) {
    sim->data_mem()[c][100] = 10;  // A
    sim->data_mem()[c][101] = 15;  // B
    sim->data_mem()[c][110] = 90;  // D0
    sim->data_mem()[c][111] = 95;  // D1
  }
  sim->Execute(kAct,
               axo::RunScale{.output_addr = {200},
                             .output_height = 1,
                             .output_width = 2,
                             .input_addr = 100,
                             .input_stride = 10},
               {});
  EXPECT_EQ(sim->data_mem()[3][200], 10);
  EXPECT_EQ(sim->data_mem()[3][201], 13);  // 10 + (5 × 2^14 + 2^14) >> 15

  // The row weight moves half way down: (10 + 90) / 2.
  st.scale_weight[1][0] = 1 << 14;
  sim->Execute(kAct,
               axo::RunScale{.output_addr = {200},
                             .output_height = 1,
                             .output_width = 1,
                             .input_addr = 100,
                             .input_stride = 10},
               {});
  EXPECT_EQ(sim->data_mem()[0][200], 50);

  st.scale_shift[0][0] = 15;
  EXPECT_THROW(
      sim->Execute(
          kAct,
          axo::RunScale{
              .output_addr = {200}, .output_height = 1, .output_width = 1, .input_addr = 100},
          {}),
      std::out_of_range);
}

TEST(RunMaxPool, TakesTheLargestOfTheWindow) {
  const auto sim = MakeSim();
  for (int c = 0; c < kC; ++c) {
    // A 2 × 2 input: 1 2 / 3 0x80 (128 unsigned, -128 signed).
    sim->data_mem()[c][10] = 1;
    sim->data_mem()[c][11] = 2;
    sim->data_mem()[c][12] = 3;
    sim->data_mem()[c][13] = 0x80;
  }
  const auto pool = [](bool is_signed, uint32_t ph, uint32_t pad) {
    return axo::RunMaxPool{.output_addr = {30},
                           .output_height = 2,
                           .output_width = 2,
                           .input_addr = 10,
                           .input_height = 2,
                           .input_width = 2,
                           .input_stride = 2,
                           .top_pad = 1,
                           .left_pad = 1,
                           .pool_height = ph,
                           .pool_width = 2,
                           .x_stride = 2,
                           .y_stride = 2,
                           .pad_value = pad,
                           .signed_input = is_signed};
  };
  // Output (0, 0) sees only padding and input (0, 0); (1, 1) sees input (1, 1) and padding.
  sim->Apply(kAct, SimInstruction{pool(false, 2, 0x105), {}});
  EXPECT_EQ(sim->data_mem()[2][30], 5);     // pad's low byte beats 1
  EXPECT_EQ(sim->data_mem()[2][33], 0x80);  // 128 unsigned
  sim->Apply(kAct, SimInstruction{pool(true, 2, 0xF0), {}});
  EXPECT_EQ(sim->data_mem()[2][30], 1);
  EXPECT_EQ(sim->data_mem()[2][33], 0xF0);  // -16 beats -128
  sim->Apply(kAct, SimInstruction{pool(true, 0, 0x7F), {}});
  EXPECT_EQ(sim->data_mem()[2][31], 0x80);  // no window: -128
  sim->Apply(kAct, SimInstruction{pool(false, 0, 0x7F), {}});
  EXPECT_EQ(sim->data_mem()[2][31], 0);
}

// --- convolutions ---

// The convolution written out directly, one output element at a
// time, in 64-bit sums cut to 32 bits.
void ReferenceConvolution(const axo::Arch& arch, const Simulator::Lanes8& data,
                          const Simulator::Lanes8& weight, const axo::Convolution& i,
                          Simulator::Lanes32& acc) {
  const int64_t c = arch.channels;
  const bool vertical = arch.weight_loading_direction == axo::Arch::Vertical;
  const auto in = [&](int64_t ic, int64_t y, int64_t x) -> int64_t {
    if (y < 0 || y >= i.input_height || x < 0 || x >= i.input_width) {
      return static_cast<int32_t>(i.zero_point);
    }
    const uint8_t b = data[ic][i.input_addr + y * i.input_stride + x];
    return i.signed_input ? static_cast<int8_t>(b) : b;
  };
  const auto w = [&](int64_t oc, int64_t ic, int64_t k) -> int64_t {
    return static_cast<int8_t>(vertical ? weight[oc][i.weight_addr + k * c + ic]
                                        : weight[ic][i.weight_addr + k * c + oc]);
  };
  const auto add = [&](int64_t oc, int64_t addr, int64_t sum, bool set) {
    int32_t& t = acc[oc][addr];
    t = static_cast<int32_t>(static_cast<uint32_t>(set ? sum : t + sum));
  };
  if (i.is_transposed) {
    for (int64_t ky = 0; ky < i.kernel_height; ++ky)
      for (int64_t kx = 0; kx < i.kernel_width; ++kx)
        for (int64_t iy = 0; iy < i.input_height; ++iy)
          for (int64_t ix = 0; ix < i.input_width; ++ix) {
            const int64_t oy = ky + iy * i.y_stride - i.top_pad;
            const int64_t ox = kx + ix * i.x_stride - i.left_pad;
            if (oy < 0 || oy >= i.output_height || ox < 0 || ox >= i.output_width) continue;
            const bool first = (ky < i.y_stride || iy == i.input_height - 1) &&
                               (kx < i.x_stride || ix == i.input_width - 1);
            for (int64_t oc = 0; oc < c; ++oc) {
              int64_t sum = 0;
              for (int64_t ic = 0; ic < c; ++ic) {
                const uint8_t b = data[ic][i.input_addr + iy * i.input_stride + ix];
                const int64_t v = i.signed_input ? static_cast<int8_t>(b) : b;
                sum +=
                    w(oc, ic, ky * i.kernel_width + kx) * (v - static_cast<int32_t>(i.zero_point));
              }
              add(oc, i.output_addr + oy * i.output_width + ox, sum, first && !i.accumulate);
            }
          }
    return;
  }
  if (i.is_small) {
    const int64_t g = arch.data_row_merge;
    for (int64_t oy = 0; oy < i.output_height; ++oy)
      for (int64_t ox = 0; ox < i.output_width; ++ox)
        for (int64_t oc = 0; oc < c; ++oc) {
          int64_t sum = 0;
          for (int64_t q = 0; q < c / g; ++q) {
            const int64_t ky = q / i.kernel_width, kx = q % i.kernel_width;
            for (int64_t n = q * g; n < q * g + g; ++n) {
              const int64_t wt = static_cast<int8_t>(vertical ? weight[oc][i.weight_addr + n]
                                                              : weight[n][i.weight_addr + oc]);
              sum +=
                  wt * in(n, oy * i.y_stride + ky - i.top_pad, ox * i.x_stride + kx - i.left_pad);
            }
          }
          add(oc, i.output_addr + oy * i.output_width + ox, sum, !i.accumulate);
        }
    return;
  }
  for (int64_t ky = 0; ky < i.kernel_height; ++ky)
    for (int64_t kx = 0; kx < i.kernel_width; ++kx)
      for (int64_t oy = 0; oy < i.output_height; ++oy)
        for (int64_t ox = 0; ox < i.output_width; ++ox)
          for (int64_t oc = 0; oc < c; ++oc) {
            int64_t sum = 0;
            for (int64_t ic = 0; ic < c; ++ic) {
              sum += w(oc, ic, ky * i.kernel_width + kx) *
                     in(ic, oy * i.y_stride + ky - i.top_pad, ox * i.x_stride + kx - i.left_pad);
            }
            add(oc, i.output_addr + oy * i.output_width + ox, sum,
                ky == 0 && kx == 0 && !i.accumulate);
          }
}

struct ConvCase {
  const char* name;
  const char* direction;
  axo::Convolution conv;
};

void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

std::vector<ConvCase> AllConvCases() {
  const axo::Convolution regular{.output_addr = 64,
                                 .output_height = 5,
                                 .output_width = 4,
                                 .input_addr = 20,
                                 .input_height = 6,
                                 .input_width = 5,
                                 .input_stride = 7,
                                 .top_pad = 1,
                                 .left_pad = 2,
                                 .weight_addr = 30,
                                 .kernel_height = 3,
                                 .kernel_width = 2,
                                 .x_stride = 1,
                                 .y_stride = 1,
                                 .zero_point = 7};
  axo::Convolution strided = regular;
  strided.x_stride = 2;
  strided.y_stride = 2;
  strided.signed_input = true;
  strided.zero_point = static_cast<uint32_t>(-3);
  strided.accumulate = true;
  axo::Convolution small = regular;
  small.is_small = true;
  small.kernel_height = 2;
  small.kernel_width = 1;
  axo::Convolution transposed = regular;
  transposed.is_transposed = true;
  transposed.input_height = 3;
  transposed.input_width = 2;
  transposed.output_height = 6;
  transposed.output_width = 7;
  transposed.x_stride = 3;  // wider than the kernel: columns no tap reaches
  transposed.y_stride = 2;
  transposed.kernel_width = 2;
  transposed.top_pad = 1;
  transposed.left_pad = 0;
  return {
      {"Regular", "Horizontal", regular},
      {"RegularVertical", "Vertical", regular},
      {"Strided", "Horizontal", strided},
      {"Small", "Horizontal", small},
      {"SmallVertical", "Vertical", small},
      {"Transposed", "Horizontal", transposed},
      {"TransposedVertical", "Vertical", transposed},
  };
}

class ConvolutionCases : public ::testing::TestWithParam<ConvCase> {};

// Random memories; the model against the reference, with and without the trace (which
// turns off the parallel rows).
TEST_P(ConvolutionCases, MatchTheSlowReference) {
  const test::TempDir tmp;
  for (const bool traced : {false, true}) {
    const auto sim = MakeSim({{"weight_loading_direction", GetParam().direction}});
    std::mt19937 rng(11);
    for (auto& lane : sim->data_mem()) {
      for (auto& b : lane) b = static_cast<uint8_t>(rng());
    }
    for (auto& lane : sim->weight_mem()) {
      for (auto& b : lane) b = static_cast<uint8_t>(rng());
    }
    for (auto& lane : sim->acc_mem()) {
      for (auto& word : lane) word = static_cast<int32_t>(rng());
    }
    if (traced) sim->SetTraceTransactions(tmp.path(), {});
    Simulator::Lanes32 expected = sim->acc_mem();
    ReferenceConvolution(sim->arch(), sim->data_mem(), sim->weight_mem(), GetParam().conv,
                         expected);
    sim->Execute(kConv, GetParam().conv, {}, false);
    EXPECT_EQ(sim->acc_mem(), expected) << (traced ? "traced" : "untraced");
  }
}

INSTANTIATE_TEST_SUITE_P(Convolution, ConvolutionCases, ::testing::ValuesIn(AllConvCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A zero point beyond 16 bits, whose products wrap, over rows wider than one block of columns.
TEST(Convolution, WideZeroPointMatchesTheSlowReference) {
  const auto sim = MakeSim();
  std::mt19937 rng(5);
  for (auto& lane : sim->data_mem()) {
    for (auto& b : lane) b = static_cast<uint8_t>(rng());
  }
  for (auto& lane : sim->weight_mem()) {
    for (auto& b : lane) b = static_cast<uint8_t>(rng());
  }
  const axo::Convolution conv{.output_addr = 64,
                              .output_height = 3,
                              .output_width = 11,
                              .input_addr = 20,
                              .input_height = 4,
                              .input_width = 9,
                              .input_stride = 9,
                              .top_pad = 1,
                              .left_pad = 2,
                              .weight_addr = 30,
                              .kernel_height = 3,
                              .kernel_width = 2,
                              .x_stride = 1,
                              .y_stride = 1,
                              .zero_point = 0x89ABCDEFu};
  Simulator::Lanes32 expected = sim->acc_mem();
  ReferenceConvolution(sim->arch(), sim->data_mem(), sim->weight_mem(), conv, expected);
  sim->Execute(kConv, conv, {}, false);
  EXPECT_EQ(sim->acc_mem(), expected);
}

// A 1 × 1 convolution over a padded border: padded positions contribute weight × zero point;
// the transposed form subtracts the zero point and leaves unreached outputs alone.
TEST(Convolution, PaddingAndTransposedRules) {
  const auto sim = MakeSim();
  for (int c = 0; c < kC; ++c) {
    for (int oc = 0; oc < kC; ++oc) sim->weight_mem()[c][oc] = c == oc ? 2 : 0;
    sim->data_mem()[c][0] = 10;
    for (auto& word : sim->acc_mem()[c]) word = -1;
  }
  sim->Execute(kConv,
               axo::Convolution{.output_addr = 0,
                                .output_height = 1,
                                .output_width = 2,
                                .input_height = 1,
                                .input_width = 1,
                                .input_stride = 1,
                                .left_pad = 1,
                                .kernel_height = 1,
                                .kernel_width = 1,
                                .x_stride = 1,
                                .y_stride = 1,
                                .zero_point = 5},
               {}, false);
  EXPECT_EQ(sim->acc_mem()[4][0], 2 * 5);   // padding
  EXPECT_EQ(sim->acc_mem()[4][1], 2 * 10);  // the input

  sim->Execute(kConv,
               axo::Convolution{.output_addr = 10,
                                .output_height = 1,
                                .output_width = 4,
                                .input_height = 1,
                                .input_width = 1,
                                .input_stride = 1,
                                .kernel_height = 1,
                                .kernel_width = 1,
                                .x_stride = 3,
                                .y_stride = 1,
                                .zero_point = 4,
                                .is_transposed = true},
               {}, false);
  EXPECT_EQ(sim->acc_mem()[4][10], 2 * (10 - 4));
  EXPECT_EQ(sim->acc_mem()[4][11], -1);
  EXPECT_EQ(sim->acc_mem()[4][13], -1);
}

TEST(DepthwiseConv, SumsEachLaneOnItsOwn) {
  const auto sim = MakeSim();
  // A 1 × 8 kernel (two blocks of columns) over a 1 × 8 input, one output; lane n weights n - 3.
  for (int n = 0; n < kC; ++n) {
    for (int k = 0; k < 8; ++k) {
      sim->weight_mem()[n][50 + k] = static_cast<uint8_t>(n - 3);
      sim->data_mem()[n][100 + k] = static_cast<uint8_t>(k + 1);
    }
  }
  const axo::DepthwiseConv dw{.output_addr = 5,
                              .output_height = 1,
                              .output_width = 1,
                              .input_addr = 100,
                              .input_height = 1,
                              .input_width = 7,
                              .input_stride = 8,
                              .weight_addr = 50,
                              .kernel_height = 1,
                              .kernel_width = 8,
                              .x_stride = 1,
                              .y_stride = 1,
                              .zero_point = 20};
  sim->Apply(kDw, SimInstruction{dw, {}});
  // Columns 0..6 read 1..7, column 7 lies outside the 7-wide input and reads the zero point.
  for (int n = 0; n < kC; ++n) EXPECT_EQ(sim->acc_mem()[n][5], (n - 3) * (28 + 20)) << n;
  axo::DepthwiseConv more = dw;
  more.accumulate = true;
  sim->Apply(kDw, SimInstruction{more, {}});
  EXPECT_EQ(sim->acc_mem()[0][5], 2 * -3 * 48);
}

// The completion effect picks the kind's model.
TEST(Apply, RunsTheModelOfTheKind) {
  const auto sim = MakeSim();
  sim->ResizeWeightBuffer(kC);
  sim->weight_buffer()[2] = 9;
  sim->Apply(kLoadW, SimInstruction{axo::LoadWeight{.dest_addr = {5}, .count = 1}, {}});
  EXPECT_EQ(sim->weight_mem()[2][5], 9);
  sim->Apply(kAct, SimInstruction{axo::ActivationSetup{.activation_type = 4}, {}});
  EXPECT_EQ(sim->act_states()[0].activation_type, 4u);
  for (int c = 0; c < kC; ++c) sim->data_mem()[c][0] = 3;
  sim->Apply(kConv, SimInstruction{axo::Convolution{.output_addr = 9,
                                                    .output_height = 1,
                                                    .output_width = 1,
                                                    .input_height = 1,
                                                    .input_width = 1,
                                                    .input_stride = 1,
                                                    .weight_addr = 5,
                                                    .kernel_height = 1,
                                                    .kernel_width = 1,
                                                    .x_stride = 1,
                                                    .y_stride = 1},
                                   {}});
  // Horizontal: weight[ic][5 + oc]; lane 2's weight 9 takes input channel 2 into output 0.
  EXPECT_EQ(sim->acc_mem()[0][9], 27);
  EXPECT_EQ(sim->acc_mem()[2][9], 0);
  sim->weight_mem()[2][5] = 0;
  sim->weight_mem()[0][7] = 4;  // input channel 0 into output channel 2
  sim->Apply(kConv, SimInstruction{axo::Convolution{.output_addr = 9,
                                                    .output_height = 1,
                                                    .output_width = 1,
                                                    .input_height = 1,
                                                    .input_width = 1,
                                                    .input_stride = 1,
                                                    .weight_addr = 5,
                                                    .kernel_height = 1,
                                                    .kernel_width = 1,
                                                    .x_stride = 1,
                                                    .y_stride = 1},
                                   {}});
  EXPECT_EQ(sim->acc_mem()[2][9], 12);
}

// --- the sums of a run ---

// One instruction of a run: a convolution on convolution unit `unit`, (pipeline) a pipeline
// run of act unit 0 over the 48 accumulator rows at `output_addr`, (pool) a 1 × 1 pooling of
// act unit 0 of the 6 × 8 data entries at `input_addr`, or (load) a load of a 6 × 8 tile from
// the data buffer; the last three write data entries 400 to 447. Or (load_weights) a load of
// `weight_count` words per lane from the weight buffer into weight entry `weight_addr` and, when
// not 0, `second_weight_addr`.
struct RunStep {
  bool pipeline = false;
  bool pool = false;
  bool load = false;
  bool load_weights = false;
  uint32_t unit = 0;
  uint32_t output_addr = 0;
  bool accumulate = true;
  uint32_t input_addr = 0;
  uint32_t weight_addr = 0;
  uint32_t kernel = 3;
  uint32_t zero_point = 0;
  uint32_t output_height = 6;
  uint32_t input_width = 0;  // 0: 10 for 3 × 3, 8 for 1 × 1
  uint32_t weight_count = 0;
  uint32_t second_weight_addr = 0;
  // (window) a small-channel convolution at stride 2 over input_height rows of input_width
  // entries 24 apart, kernel_width wide, into 4 × 8 outputs.
  bool window = false;
  uint32_t input_height = 0;
  uint32_t kernel_width = 0;
  uint32_t top_pad = 0;
  uint32_t left_pad = 0;
};

struct RunSumsCase {
  const char* name;
  std::vector<RunStep> steps;
  bool throws = false;  // the last step's rows lie outside the accumulators
};

void PrintTo(const RunSumsCase& c, std::ostream* os) { *os << c.name; }

constexpr int kRunLanes = 32;

std::unique_ptr<Simulator> MakeRunSim() {
  return MakeSim({{"channels", std::to_string(kRunLanes)},
                  {"convolution_unit_count", "2"},
                  {"depthwise_conv_unit_count", "0"},
                  {"weight_mem_bank_size", "1024"}});
}

// A 6 × 8 output over an input of 8 × 10 (3 × 3) or 6 × 8 (1 × 1), or the pipeline run.
axo::LatestIpInstruction RunInstruction(const RunStep& s) {
  if (s.pipeline) {
    return axo::RunPipeline{.pattern_selector = 3,
                            .output_addr = {400},
                            .output_stride = 8,
                            .input0_addr = s.output_addr,
                            .input0_height = 6,
                            .input0_width = 8};
  }
  if (s.pool) {
    return axo::RunMaxPool{.output_addr = {400},
                           .output_height = 6,
                           .output_width = 8,
                           .input_addr = s.input_addr,
                           .input_height = 6,
                           .input_width = 8,
                           .input_stride = 8,
                           .pool_height = 1,
                           .pool_width = 1,
                           .x_stride = 1,
                           .y_stride = 1};
  }
  if (s.load) {
    return axo::LoadTile{.local_addr = {400},
                         .tile_height = 6,
                         .tile_width = 8,
                         .tile_depth = kRunLanes,
                         .stride = 8};
  }
  if (s.load_weights) {
    axo::LoadWeight w{.dest_addr = {s.weight_addr}, .count = s.weight_count};
    if (s.second_weight_addr != 0) w.dest_addr.push_back(s.second_weight_addr);
    return w;
  }
  const uint32_t in = s.kernel == 3 ? 10 : 8;
  const uint32_t stride = s.window ? 2 : 1;
  return axo::Convolution{.output_addr = s.output_addr,
                          .output_height = s.window ? 4 : s.output_height,
                          .output_width = 8,
                          .input_addr = s.input_addr,
                          .input_height = s.window ? s.input_height : in - 2 * (s.kernel / 2),
                          .input_width = s.input_width != 0 ? s.input_width : in,
                          .input_stride = s.window ? 24u : 12u,
                          .top_pad = s.top_pad,
                          .left_pad = s.left_pad,
                          .weight_addr = s.weight_addr,
                          .kernel_height = s.kernel,
                          .kernel_width = s.window ? s.kernel_width : s.kernel,
                          .x_stride = stride,
                          .y_stride = stride,
                          .accumulate = s.accumulate,
                          .zero_point = s.zero_point,
                          .is_small = s.window};
}

compile::Unit RunUnit(const RunStep& s) {
  if (s.load) return compile::Unit{compile::Module::LOAD_TILE, 0};
  if (s.load_weights) return compile::Unit{compile::Module::LOAD_WEIGHT, 0};
  return s.pipeline || s.pool
             ? compile::Unit{compile::Module::ACTIVATION, 0}
             : compile::Unit{compile::Module::CONVOLUTION, static_cast<int32_t>(s.unit)};
}

axo::Unit RunSimUnit(const RunStep& s) {
  if (s.load) return kLoad;
  if (s.load_weights) return kLoadW;
  return s.pipeline || s.pool ? kAct : axo::Unit{axo::Mod::Convolution, s.unit};
}

class RunSums : public ::testing::TestWithParam<RunSumsCase> {};

// A run of convolutions, each waiting on the one before, against the same instructions applied
// one after the other on the same memories: batches of one unit's rows, two units' rows in
// turn, pipeline runs reading the rows in between or other rows, a convolution over some of a
// batch's rows, one that replaces the rows it accumulated into, one the whole-tile form does not
// take, 1 × 1 and 3 × 3 kernels into the same rows, and a run that stops at an error;
// convolutions that read the same input tile, with a pipeline run, a pooling or a tile load
// writing into it, or elsewhere, in between; convolutions that read the same weights, with a
// weight load writing into them, or beside them, in between: every accumulator and data word the
// same.
TEST_P(RunSums, LeaveTheWordsOfTheInstructionsInTurn) {
  const RunSumsCase& p = GetParam();
  const auto sim = MakeRunSim();
  const auto reference = MakeRunSim();
  std::mt19937 rng(13);
  for (auto& lane : sim->data_mem()) {
    for (uint8_t& b : lane) b = static_cast<uint8_t>(rng() % 8);
  }
  for (auto& lane : sim->weight_mem()) {
    for (uint8_t& b : lane) b = static_cast<uint8_t>(static_cast<int>(rng() % 5) - 2);
  }
  for (Simulator* s : {sim.get(), reference.get()}) {
    Simulator::ActState& st = s->act_states()[0];
    for (int slot : {0, 1}) {
      st.multiplier[slot].assign(kRunLanes, 1 << 26);
      st.shift[slot].assign(kRunLanes, -3);
    }
  }
  reference->data_mem() = sim->data_mem();
  reference->weight_mem() = sim->weight_mem();
  reference->acc_mem() = sim->acc_mem();
  constexpr int kBufferBytes = 6 * 8 * kRunLanes;
  for (Simulator* s : {sim.get(), reference.get()}) {
    s->ResizeDataBuffer(kBufferBytes);
    for (int b = 0; b < kBufferBytes; ++b) s->data_buffer()[b] = static_cast<uint8_t>(b % 7);
    s->ResizeWeightBuffer(kBufferBytes);
    for (int b = 0; b < kBufferBytes; ++b) {
      s->weight_buffer()[b] = static_cast<uint8_t>(b % 11 - 5);
    }
  }

  // Step k waits on step k - 1 when they run on different units.
  std::map<compile::Unit, std::vector<std::vector<uint8_t>>> queues;
  for (size_t k = 0; k < p.steps.size(); ++k) {
    axo::LatestIpInstruction instruction = RunInstruction(p.steps[k]);
    const auto sema = [&](size_t from, size_t to) {
      return axo::Sema{RunSimUnit(p.steps[from]), RunSimUnit(p.steps[to]), axo::Mem::AccMem, 0};
    };
    std::visit(
        [&](auto& i) {
          if (k > 0 && !(RunSimUnit(p.steps[k - 1]) == RunSimUnit(p.steps[k]))) {
            i.decs = {{sema(k - 1, k), true}};
          }
          if (k + 1 < p.steps.size() && !(RunSimUnit(p.steps[k]) == RunSimUnit(p.steps[k + 1]))) {
            i.incs = {{sema(k, k + 1), true}};
          }
        },
        instruction);
    compile::SerDesInstruction r;
    std::visit([&](const auto& x) { r.instruction = x; }, instruction);
    queues[RunUnit(p.steps[k])].push_back(NopSerialize(r));
  }
  for (const auto& [unit, records] : queues) sim->SetInstructions(unit, records);

  if (p.throws) {
    EXPECT_THROW(sim->DoIt(0), std::runtime_error);
  } else {
    ASSERT_TRUE(sim->DoIt(0));
  }
  for (size_t k = 0; k + (p.throws ? 1 : 0) < p.steps.size(); ++k) {
    reference->Apply(RunSimUnit(p.steps[k]), SimInstruction{RunInstruction(p.steps[k]), {}});
  }
  EXPECT_TRUE(sim->acc_mem() == reference->acc_mem());
  EXPECT_TRUE(sim->data_mem() == reference->data_mem());
}

RunStep Conv(uint32_t unit, uint32_t output_addr, bool accumulate, uint32_t input_addr,
             uint32_t weight_addr, uint32_t kernel = 3) {
  return RunStep{.unit = unit,
                 .output_addr = output_addr,
                 .accumulate = accumulate,
                 .input_addr = input_addr,
                 .weight_addr = weight_addr,
                 .kernel = kernel};
}

// A window of the input rows at 260 (10 rows of 20 entries, 24 apart) from row dy and
// column dx to their ends, read by a small-channel kernel kernel_width wide, into the rows at 0.
RunStep Window(uint32_t unit, bool accumulate, uint32_t dy, uint32_t dx, uint32_t kernel_width,
               uint32_t weight_addr, uint32_t pad = 0, uint32_t input_width = 0) {
  return RunStep{.unit = unit,
                 .output_addr = 0,
                 .accumulate = accumulate,
                 .input_addr = 260 + 24 * dy + dx,
                 .weight_addr = weight_addr,
                 .kernel = 1,
                 .input_width = input_width != 0 ? input_width : 20 - dx,
                 .window = true,
                 .input_height = 10 - dy,
                 .kernel_width = kernel_width,
                 .top_pad = pad,
                 .left_pad = pad};
}

RunStep Pipeline(uint32_t rows) { return RunStep{.pipeline = true, .output_addr = rows}; }

RunStep Pool(uint32_t input_addr) { return RunStep{.pool = true, .input_addr = input_addr}; }

RunStep Load() { return RunStep{.load = true}; }

RunStep LoadWeights(uint32_t addr, uint32_t count, uint32_t second = 0) {
  return RunStep{.load_weights = true,
                 .weight_addr = addr,
                 .weight_count = count,
                 .second_weight_addr = second};
}

const RunSumsCase kRunSumsCases[] = {
    {"OneUnitFourInputs",
     {Conv(0, 0, false, 0, 0), Conv(0, 0, true, 130, 300), Conv(0, 0, true, 260, 600),
      Conv(0, 0, true, 5, 100)}},
    {"AddsToTheRowsItFinds", {Conv(0, 64, true, 0, 0), Conv(0, 64, true, 130, 300)}},
    {"TwoUnitsInTurn",
     {Conv(0, 0, false, 0, 0), Conv(1, 64, false, 130, 300), Conv(0, 0, true, 260, 600),
      Conv(1, 64, true, 0, 100), Conv(0, 0, true, 130, 700)}},
    {"PipelineReadsBetween",
     {Conv(0, 0, false, 0, 0), Conv(0, 0, true, 130, 300), Pipeline(0), Conv(0, 0, true, 260, 600),
      Pipeline(0)}},
    // Rows 24 to 47 are set by unit 1, then added to by unit 0.
    {"SomeOfTheRowsAddTheBatchFirst",
     {Conv(0, 0, false, 0, 0), Conv(0, 0, true, 130, 300), Conv(1, 24, false, 260, 600),
      Conv(0, 0, true, 5, 100)}},
    {"ReplacesTheRows",
     {Conv(0, 0, true, 0, 0), Conv(0, 0, false, 130, 300), Conv(0, 0, true, 260, 600)}},
    {"StepFormBetween",
     {Conv(0, 0, false, 0, 0),
      RunStep{.output_addr = 0, .input_addr = 130, .weight_addr = 300, .zero_point = 40000},
      Conv(0, 0, true, 260, 600)}},
    {"OneByOneAndThreeByThree",
     {Conv(0, 0, false, 0, 0, 1), Conv(0, 0, true, 130, 300), Conv(0, 0, true, 260, 600, 1)}},
    {"ErrorAfterTheSums",
     {Conv(0, 0, false, 0, 0), Conv(1, 64, true, 130, 300), Conv(0, 0, true, 260, 600),
      RunStep{.output_addr = 200, .input_addr = 0, .weight_addr = 0, .output_height = 60}},
     true},
    // The input tile at 400 (rows 400 + 12 y, 10 wide) read again after the data entries 400 to
    // 447 are written; and the tile at 0 read again after a write elsewhere.
    {"PipelineWritesTheTileBetween",
     {Conv(0, 0, false, 400, 0), Conv(1, 64, false, 400, 300), Pipeline(0),
      Conv(0, 0, false, 400, 600), Conv(1, 64, true, 400, 100)}},
    {"PoolWritesTheTileBetween",
     {Conv(0, 0, false, 400, 0), Pool(0), Conv(1, 64, false, 400, 300)}},
    {"LoadWritesTheTileBetween", {Conv(0, 0, false, 400, 0), Load(), Conv(1, 64, false, 400, 300)}},
    {"WritesBesideTheTile",
     {Conv(0, 0, false, 0, 0), Pipeline(0), Conv(1, 64, false, 0, 300), Pool(130), Load(),
      Conv(0, 0, true, 0, 600)}},
    // The same 8 × 10 input tile read by 1 × 1 and 3 × 3 kernels in turn, and as 8 × 8.
    {"OneTileTwoKernels",
     {RunStep{
          .output_addr = 0, .accumulate = false, .input_addr = 130, .kernel = 1, .input_width = 10},
      Conv(1, 64, false, 130, 300),
      RunStep{.output_addr = 0, .input_addr = 130, .weight_addr = 600, .kernel = 1},
      Conv(1, 64, true, 130, 100)}},
    // The 3 × 3 weights at 300 lie in weight entries 300 to 587, the 1 × 1 ones in 300 to 331:
    // loads over their first or last entry, or over the second destination only, between two
    // convolutions that read them; loads just beside them.
    {"WeightLoadOverTheFirstEntry",
     {Conv(0, 0, false, 0, 300), LoadWeights(299, 2), Conv(1, 64, false, 130, 300)}},
    {"WeightLoadOverTheLastEntry",
     {Conv(0, 0, false, 0, 300), LoadWeights(587, 4), Conv(1, 64, false, 130, 300),
      Conv(0, 0, true, 260, 300)}},
    {"WeightLoadOverItsSecondDestination",
     {Conv(0, 0, false, 0, 300), LoadWeights(700, 8, 400), Conv(0, 0, true, 130, 300)}},
    {"WeightLoadsBesideTheWeights",
     {Conv(0, 0, false, 0, 300), LoadWeights(292, 8), LoadWeights(588, 8, 800),
      Conv(1, 64, false, 130, 300), Conv(0, 0, true, 260, 300)}},
    {"WeightLoadInsideTheThreeByThreeOnly",
     {Conv(0, 0, false, 0, 300, 1), Conv(1, 64, false, 0, 300), LoadWeights(340, 8),
      Conv(0, 0, true, 130, 300, 1), Conv(1, 64, true, 130, 300)}},
    // Small-channel kernels of several widths over windows of one input that end at its last
    // row and column (they read one kept tile), one that ends before (its own tile), padded
    // windows from the first row and column; the data entries 400 to 447 (input rows 6 and 7)
    // written by a tile load or a pipeline run between two reads.
    {"WindowsOfOneInput",
     {Window(0, false, 0, 0, 4, 0), Window(0, true, 0, 4, 1, 40), Window(0, true, 1, 1, 2, 80),
      Window(0, true, 2, 0, 4, 120), Window(0, true, 0, 6, 1, 160), Window(0, true, 3, 5, 2, 200),
      Window(0, true, 0, 4, 1, 240, 0, 12), Window(0, true, 0, 0, 3, 280, 1),
      Window(0, true, 0, 0, 4, 320, 2)}},
    {"PaddedWindowFirst",
     {Window(0, false, 0, 0, 4, 0, 2), Window(0, true, 0, 0, 3, 40, 1),
      Window(0, true, 0, 4, 1, 80), Window(0, true, 1, 1, 2, 120),
      Window(0, true, 0, 0, 2, 160, 2)}},
    {"LoadWritesTheWindowsBetween",
     {Window(0, false, 0, 0, 4, 0), Window(0, true, 1, 1, 2, 80), Load(),
      Window(0, true, 0, 4, 1, 40), Window(0, true, 1, 1, 2, 120), Window(0, true, 0, 0, 4, 160)}},
    {"PipelineWritesTheWindowsBetween",
     {Window(0, false, 0, 0, 4, 0), Window(1, false, 2, 3, 2, 80), Pipeline(0),
      Window(0, true, 2, 3, 2, 40), Window(0, true, 0, 0, 4, 160)}},
    // A pipeline run reads its own rows (0 to 47, or 64 to 111) while the other unit's sums stay
    // pending and take more; one over the last entry of a batch and none of another's (every
    // pipeline run writes data entries 400 to 447, so the last one shows its reads); one outside
    // the accumulators with a batch pending; a convolution the batches do not take beside a
    // pending batch.
    {"PipelineReadsTheOtherUnitsRows",
     {Conv(0, 0, false, 0, 0), Conv(1, 64, false, 130, 300), Pipeline(0),
      Conv(1, 64, true, 260, 600), Conv(0, 0, true, 5, 100), Pipeline(64),
      Conv(1, 64, true, 0, 700), Pipeline(0), Pipeline(64)}},
    {"PipelineOverTheLastEntryOfABatch",
     {Conv(0, 0, false, 0, 0), Conv(1, 100, false, 130, 300), Conv(0, 0, true, 260, 600),
      Pipeline(47)}},
    {"PipelineOutsideWithABatchPending",
     {Conv(0, 0, false, 0, 0), Conv(1, 64, false, 130, 300), Pipeline(0),
      Conv(1, 64, true, 260, 600), Pipeline(1000000)},
     true},
    {"StepFormBesideABatch",
     {Conv(0, 0, false, 0, 0),
      RunStep{
          .unit = 1, .output_addr = 64, .input_addr = 130, .weight_addr = 300, .zero_point = 40000},
      Conv(0, 0, true, 260, 600), Pipeline(64), Conv(0, 0, true, 5, 100), Pipeline(0)}},
    // One weight address read as 1 × 1 and 3 × 3 kernels in turn, and by both units.
    {"OneWeightAddressTwoKernels",
     {Conv(0, 0, false, 0, 300, 1), Conv(1, 64, false, 130, 300), Conv(0, 0, true, 260, 300, 1),
      Conv(1, 64, true, 5, 300)}},
};

INSTANTIATE_TEST_SUITE_P(Runs, RunSums, ::testing::ValuesIn(kRunSumsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same convolution in two runs, the data memory rewritten between them by the caller: the
// second run reads the input tile as it finds it, as applying it does.
TEST(RunTiles, ANewRunReadsTheDataMemoryAsItFindsIt) {
  const auto sim = MakeRunSim();
  const auto reference = MakeRunSim();
  std::mt19937 rng(17);
  for (auto& lane : sim->weight_mem()) {
    for (uint8_t& b : lane) b = static_cast<uint8_t>(static_cast<int>(rng() % 5) - 2);
  }
  reference->weight_mem() = sim->weight_mem();
  reference->acc_mem() = sim->acc_mem();
  const RunStep step = Conv(0, 0, false, 0, 0);
  compile::SerDesInstruction r;
  std::visit([&](const auto& x) { r.instruction = x; }, RunInstruction(step));
  for (int run = 0; run < 2; ++run) {
    for (auto& lane : sim->data_mem()) {
      for (uint8_t& b : lane) b = static_cast<uint8_t>(rng() % 8);
    }
    reference->data_mem() = sim->data_mem();
    sim->SetInstructions(RunUnit(step), {NopSerialize(r)});
    ASSERT_TRUE(sim->DoIt(run));
    reference->Apply(RunSimUnit(step), SimInstruction{RunInstruction(step), {}});
    EXPECT_TRUE(sim->acc_mem() == reference->acc_mem()) << "run " << run;
  }
}

// --- tile and weight moves ---

TEST(LoadTile, FillsTheLanesOfEachPixel) {
  for (const bool duplicate : {false, true}) {
    const auto sim = MakeSim({{"data_row_merge", "4"}});
    sim->ResizeDataBuffer(64);
    for (int b = 0; b < 64; ++b) sim->data_buffer()[b] = static_cast<uint8_t>(100 + b);
    // Two rows of two pixels of 3 bytes, rows 5 pixels apart, from byte 4.
    sim->Execute(kLoad,
                 axo::LoadTile{.local_addr = {10, 200},
                               .ddr_offset = 4,
                               .tile_height = 2,
                               .tile_width = 2,
                               .tile_depth = 3,
                               .local_stride = 0,
                               .stride = 5,
                               .duplicate = duplicate},
                 {});
    // Pixel (1, 1) starts at byte (5 + 1) × 3 + 4 = 22 and lies at row step 2: entry 13.
    for (const uint32_t base : {10u, 200u}) {
      EXPECT_EQ(sim->data_mem()[0][base + 3], 122);
      EXPECT_EQ(sim->data_mem()[2][base + 3], 124);
      EXPECT_EQ(sim->data_mem()[3][base + 3], 0);
      EXPECT_EQ(sim->data_mem()[4][base + 3], duplicate ? 122 : 0);
      EXPECT_EQ(sim->data_mem()[6][base + 3], duplicate ? 124 : 0);
      EXPECT_EQ(sim->data_mem()[7][base + 3], 0);
      EXPECT_EQ(sim->data_mem()[1][base], 105);
    }
  }
}

TEST(StoreTile, WritesFullPixelsRowsOfTileWidthApart) {
  const auto sim = MakeSim();
  sim->ResizeDataBuffer(200);
  for (int n = 0; n < kC; ++n) {
    for (int a = 0; a < 6; ++a) sim->data_mem()[n][40 + a] = static_cast<uint8_t>(10 * a + n);
  }
  sim->Apply(kStore, SimInstruction{axo::StoreTile{.local_addr = 40,
                                                   .ddr_offset = 3,
                                                   .tile_height = 2,
                                                   .tile_width = 3,
                                                   .local_stride = 0,
                                                   .stride = 4},
                                    {}});
  // Row 1, column 2: data entry 40 + 3 + 2, external pixel 1 × 4 + 2.
  for (int n = 0; n < kC; ++n) EXPECT_EQ(sim->data_buffer()[3 + kC * 6 + n], 50 + n);
  EXPECT_EQ(sim->data_buffer()[3 + kC * 2 + 1], 21);
  EXPECT_EQ(sim->data_buffer()[2], 0);
}

TEST(LoadWeight, CopiesWordsToEveryDestination) {
  const auto sim = MakeSim();
  sim->ResizeWeightBuffer(64);
  for (int b = 0; b < 64; ++b) sim->weight_buffer()[b] = static_cast<uint8_t>(b);
  sim->Apply(kLoadW, SimInstruction{
                         axo::LoadWeight{.dest_addr = {0, 300}, .ddr_offset = 8, .count = 3}, {}});
  EXPECT_EQ(sim->weight_mem()[5][2], 8 + 2 * kC + 5);
  EXPECT_EQ(sim->weight_mem()[5][302], 8 + 2 * kC + 5);
  EXPECT_EQ(sim->weight_mem()[0][3], 0);
  EXPECT_THROW(sim->Apply(kLoadW,
                          SimInstruction{
                              axo::LoadWeight{.dest_addr = {0}, .ddr_offset = 60, .count = 1}, {}}),
               std::out_of_range);
}

TEST(Moves, AddressesOutsideAMemoryThrow) {
  const auto sim = MakeSim();
  sim->ResizeDataBuffer(8);
  EXPECT_THROW(
      sim->Execute(
          kLoad,
          axo::LoadTile{.local_addr = {510}, .tile_height = 1, .tile_width = 4, .tile_depth = 1},
          {}),
      std::out_of_range);
  EXPECT_THROW(
      sim->Apply(
          kStore,
          SimInstruction{axo::StoreTile{.local_addr = 0, .tile_height = 1, .tile_width = 2}, {}}),
      std::out_of_range);
}

// --- reference comparison ---

debug::Location RefLocation(const std::string& id, int32_t pane = 0) {
  debug::Location l;
  l.tensor.id = id;
  l.tensor.shape = ir::Shape({1, 6, 4, 4}, ir::Layout{'N', 'C', 'H', 'W'});
  l.pane = pane;
  return l;
}

// A 1 × 3 RunPipeline of identity slots whose output is c + 10 × w in lane c.
struct PipelineRef {
  PipelineRef() {
    sim = MakeSim({}, {{"t", ref.data()}},
                  {{"t", ir::Shape({1, 6, 4, 4}, ir::Layout{'N', 'C', 'H', 'W'})}});
    Simulator::ActState& st = sim->act_states()[0];
    SetSlot(st, 1, kOne, 0);
    SetSlot(st, 0, kOne, 0);
    for (int c = 0; c < kC; ++c) {
      for (int w = 0; w < 3; ++w) sim->acc_mem()[c][w] = c + 10 * w;
    }
    // The reference holds the same values at index C × w + c (tile origin 0).
    for (int w = 0; w < 3; ++w) {
      for (int c = 0; c < kC; ++c) ref[kC * w + c] = static_cast<uint8_t>(c + 10 * w);
    }
  }
  void Run(const debug::Location& location) {
    sim->Execute(kAct,
                 axo::RunPipeline{.pattern_selector = 3,
                                  .output_addr = {60},
                                  .output_stride = 3,
                                  .input0_addr = 0,
                                  .input0_height = 1,
                                  .input0_width = 3},
                 location);
  }
  std::vector<uint8_t> ref = std::vector<uint8_t>(96, 0);
  std::unique_ptr<Simulator> sim;
};

TEST(Reference, MismatchReportsTheElementAndStops) {
  PipelineRef p;
  p.Run(RefLocation("t"));  // equal everywhere
  p.ref[2] = 99;            // the third element
  for (int c = 0; c < kC; ++c) p.sim->data_mem()[c][60] = 0xEE;
  testing::internal::CaptureStderr();
  try {
    p.Run(RefLocation("t"));
    FAIL() << "no mismatch";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Output mismatch found during execution");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Output mismatch at 2, reference: 99, got: 2\n"
            "Node: t, tile: Tile[(0,0), (0,0)]: (h=0, w= 0, c=2)\n"
            "Node: offset: 0, ref_idx: 2\n");
  EXPECT_EQ(p.sim->data_mem()[0][60], 0);
  EXPECT_EQ(p.sim->data_mem()[1][60], 1);
  EXPECT_EQ(p.sim->data_mem()[2][60], 0xEE);
}

// Channels beyond the reference's dimension 1 are neither compared nor reported, but count.
TEST(Reference, SkipsPaddingChannelsButCountsThem) {
  PipelineRef p;
  for (int w = 0; w < 3; ++w) {
    for (int c = 6; c < kC; ++c) p.ref[kC * w + c] = 0;  // channels 6 and 7 are padding
  }
  p.Run(RefLocation("t"));
  p.ref[kC * 1 + 0] = 77;
  testing::internal::CaptureStderr();
  EXPECT_THROW(p.Run(RefLocation("t")), std::runtime_error);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Output mismatch at 8, reference: 77, got: 10\n"));
  // Pane 1 starts at channel 8, beyond all 6: nothing is compared.
  p.Run(RefLocation("t", 1));
}

TEST(Reference, IndexBeyondTheBufferThrowsBeforeWriting) {
  PipelineRef p;
  for (int c = 0; c < kC; ++c) p.sim->data_mem()[c][60] = 0xEE;
  debug::Location far = RefLocation("t");
  far.deps.otile.start_y = 3;  // C × d3 × 3 = 96: at the end of the 96 bytes
  try {
    p.Run(far);
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_THAT(e.what(), HasSubstr("reference buffer 't'"));
  }
  EXPECT_EQ(p.sim->data_mem()[0][60], 0xEE);
  EXPECT_THAT(
      [&] { p.Run(RefLocation("other")); },
      ::testing::ThrowsMessage<std::out_of_range>("no reference buffer and shape named 'other'"));
}

TEST(Reference, LoadTileReportsAsALoad) {
  std::vector<uint8_t> ref(96, 0);
  const auto sim = MakeSim({}, {{"in", ref.data()}},
                           {{"in", ir::Shape({1, 6, 4, 4}, ir::Layout{'N', 'C', 'H', 'W'})}});
  sim->ResizeDataBuffer(16);
  for (int b = 0; b < 16; ++b) sim->data_buffer()[b] = static_cast<uint8_t>(b);
  // Pixel w has bytes 3w, 3w + 1, 3w + 2 at reference index 3 × w + c. Only the three lanes
  // of the pixel's channels are counted: the mismatch at w 1, c 1 is element 4.
  for (int b = 0; b < 6; ++b) ref[b] = static_cast<uint8_t>(b);
  const axo::LoadTile load{
      .local_addr = {0}, .tile_height = 1, .tile_width = 2, .tile_depth = 3, .stride = 2};
  sim->Execute(kLoad, load, RefLocation("in"));
  ref[4] = 50;
  testing::internal::CaptureStderr();
  EXPECT_THROW(sim->Execute(kLoad, load, RefLocation("in")), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Output mismatch at 4, reference: 50, got: 4\n"
            "Node (load tile): in, tile: Tile[(0,0), (0,0)]: (h=0, w= 1, c=1)\n");
  debug::Location exempt = RefLocation("in");
  exempt.skip_ref_check = true;
  sim->Execute(kLoad, load, exempt);
}

// --- transaction trace ---

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Trace, RecordsWrittenValuesPerLane) {
  const test::TempDir tmp;
  const auto sim = MakeSim();
  sim->SetTraceTransactions(tmp.path(), {});
  Simulator::ActState& st = sim->act_states()[0];
  SetSlot(st, 1, kOne, 0);
  SetSlot(st, 0, kOne, 0);
  // Without the base: row 1 of an output at 100 with stride 30 is traced at 0x1E.
  for (int c = 0; c < kC; ++c) {
    sim->acc_mem()[c][2] = 6;
    sim->acc_mem()[c][3] = 7;
  }
  sim->Execute(kAct,
               axo::RunPipeline{.pattern_selector = 3,
                                .output_addr = {100},
                                .output_stride = 30,
                                .input0_addr = 2,
                                .input0_height = 2,
                                .input0_width = 1},
               {});
  EXPECT_EQ(ReadFile(tmp.path() / "act0" / "ch3.hex"), "00000000 06\n0000001E 07\n");
  EXPECT_EQ(sim->data_mem()[3][130], 7);

  // Convolutions trace with the base and the 32-bit pattern.
  for (int c = 0; c < kC; ++c) {
    for (int oc = 0; oc < kC; ++oc) sim->weight_mem()[c][oc] = c == oc ? 0xFE : 0;  // -2
    sim->data_mem()[c][0] = 1;
  }
  sim->Execute(kConv,
               axo::Convolution{.output_addr = 0x1F,
                                .output_height = 1,
                                .output_width = 1,
                                .input_height = 1,
                                .input_width = 1,
                                .input_stride = 1,
                                .kernel_height = 1,
                                .kernel_width = 1,
                                .x_stride = 1,
                                .y_stride = 1},
               {}, false);
  EXPECT_EQ(ReadFile(tmp.path() / "conv0" / "ch3.hex"), "0000001F FFFFFFFE\n");
  // A suppressed convolution writes nothing.
  sim->Execute(kConv,
               axo::Convolution{.output_addr = 0x1F,
                                .output_height = 1,
                                .output_width = 1,
                                .input_height = 1,
                                .input_width = 1,
                                .input_stride = 1,
                                .kernel_height = 1,
                                .kernel_width = 1,
                                .x_stride = 1,
                                .y_stride = 1},
               {}, true);
  EXPECT_EQ(ReadFile(tmp.path() / "conv0" / "ch3.hex"), "0000001F FFFFFFFE\n");

  sim->ResizeWeightBuffer(64);
  sim->weight_buffer()[kC * 1 + 3] = 7;
  sim->Apply(kLoadW,
             SimInstruction{axo::LoadWeight{.dest_addr = {200}, .ddr_offset = 0, .count = 2}, {}});
  EXPECT_EQ(ReadFile(tmp.path() / "weightloaddma0" / "ch3.hex"), "00000000 00\n00000001 07\n");
}

TEST(Trace, OffUnlessSwitchedOn) {
  const test::TempDir tmp;
  DumpTransaction off(false, tmp.path(), "act", 0, kC);
  EXPECT_FALSE(off.enabled());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  std::filesystem::create_directories(tmp.path() / "act1");
  {
    DumpTransaction on(true, tmp.path(), "act", 1, 4);
    on.DoIt(3, 0x1F, uint8_t{7});
    on.DoIt(0, 2, int32_t{-2});
    EXPECT_THROW(on.DoIt(4, 0, uint8_t{0}), std::out_of_range);
  }
  EXPECT_EQ(ReadFile(tmp.path() / "act1" / "ch3.hex"), "0000001F 07\n");
  EXPECT_EQ(ReadFile(tmp.path() / "act1" / "ch0.hex"), "00000002 FFFFFFFE\n");
}

}  // namespace
}  // namespace nyra::sim
