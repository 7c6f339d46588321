// The first-generation activation unit on a small simulator: the pipeline's arithmetic as one
// table of worked values (saturation, requantisation, the three activation types, the two
// second-input selectors), the requantisation step itself, the setups and their refusals, the
// written outputs and the reference comparison.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpu_isa.h"
#include "ip_translate/orvik1/orvik1_sim_test_util.h"
#include "ip_translate/orvik1/pipeline_blocks_orvik1.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

using test::MakeSim;
using test::SmallKeys;
using ::testing::HasSubstr;

constexpr int kC = 16;
const axo::orvik1::Unit kAct{axo::orvik1::Mod::Act, 0};
constexpr int32_t kOne = 1 << 26;  // the multiplier of RQ(v) = v

void SetSlot(ActState& st, int slot, int32_t multiplier, int8_t shift, int8_t in_zp = 0,
             int8_t out_zp = 0) {
  st.requantize_enable[slot] = true;
  for (int c = 0; c < kC; ++c) {
    st.requantize_multiplier[slot][c] = multiplier;
    st.requantize_shift[slot][c] = shift;
  }
  st.requantize_zero_point[slot] = {in_zp, out_zp};
}

void SetActivation(ActState& st, int32_t type, int32_t limit, int32_t offset = 0) {
  st.activation_enable = true;
  st.activation_type = type;
  for (int c = 0; c < kC; ++c) {
    st.activation_limit[c] = limit;
    st.activation_offset[c] = offset;
  }
}

struct PipelineCase {
  const char* name;
  uint32_t selector;
  int32_t acc;
  uint8_t input1;
  bool signed_output;
  std::function<void(ActState&)> setup;
  int32_t expected;  // the output byte, read as signed when signed_output is set
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

const auto kNone = [](ActState&) {};

std::vector<PipelineCase> Cases() {
  return {
      {"OffMinus5Unsigned", 0, -5, 0, false, kNone, 0},
      {"OffMinus5Signed", 0, -5, 0, true, kNone, -5},
      {"Off300Unsigned", 0, 300, 0, false, kNone, 255},
      {"Off300Signed", 0, 300, 0, true, kNone, 127},
      {"Rq7", 0, 7, 0, false, [](ActState& s) { SetSlot(s, 0, kOne, 0); }, 7},
      {"RqHalfOf3", 0, 3, 0, false, [](ActState& s) { SetSlot(s, 0, kOne / 2, 0); }, 2},
      {"RqHalfOfMinus3", 0, -3, 0, true, [](ActState& s) { SetSlot(s, 0, kOne / 2, 0); }, -1},
      {"RqShiftMinus2", 0, 20, 0, false, [](ActState& s) { SetSlot(s, 0, kOne, -2); }, 5},
      {"RqShift3", 0, 5, 0, false, [](ActState& s) { SetSlot(s, 0, kOne, 3); }, 40},
      {"RqOutZeroPoint", 0, 5, 0, true, [](ActState& s) { SetSlot(s, 0, kOne, 0, 9, -7); }, -2},
      {"ClipMinus1", 0, -1, 0, false, [](ActState& s) { SetActivation(s, 0, 6); }, 0},
      {"Clip4", 0, 4, 0, false, [](ActState& s) { SetActivation(s, 0, 6); }, 4},
      {"Clip9", 0, 9, 0, false, [](ActState& s) { SetActivation(s, 0, 6); }, 6},
      {"ClipDisabled", 0, 9, 0, false,
       [](ActState& s) {
         SetActivation(s, 0, 6);
         s.activation_enable = false;
       },
       9},
      {"OffsetMinus4", 0, -4, 0, false, [](ActState& s) { SetActivation(s, 1, 6, 3); }, 0},
      {"Offset2", 0, 2, 0, false, [](ActState& s) { SetActivation(s, 1, 6, 3); }, 10},
      {"Offset5", 0, 5, 0, false, [](ActState& s) { SetActivation(s, 1, 6, 3); }, 30},
      // 2^26 is halved once (x = 2^25, e = 1): 6 × 2^25 requantised with shift −22 + 1.
      {"OffsetHalved", 0, 1 << 26, 0, false,
       [](ActState& s) {
         SetActivation(s, 1, 6, 3);
         SetSlot(s, 0, kOne, -22);
       },
       96},
      {"OtherTypePasses", 0, 9, 0, false, [](ActState& s) { SetActivation(s, 5, 6, 3); }, 9},
      // Type 2: values not above 0 take slot 2's multiplier and shift, positive ones slot 0's;
      // both add slot 0's output zero point; slot 2's own enable and zero point are not read.
      {"LeakyPositive", 0, 8, 0, true,
       [](ActState& s) {
         SetActivation(s, 2, 0);
         SetSlot(s, 0, kOne, 0, 0, 3);
         SetSlot(s, 2, kOne / 4, 0, 0, 50);
         s.requantize_enable[2] = false;
       },
       11},
      {"LeakyNegative", 0, -8, 0, true,
       [](ActState& s) {
         SetActivation(s, 2, 0);
         SetSlot(s, 0, kOne, 0, 0, 3);
         SetSlot(s, 2, kOne / 4, 0, 0, 50);
         s.requantize_enable[2] = false;
       },
       1},
      {"LeakyZero", 0, 0, 0, true,
       [](ActState& s) {
         SetActivation(s, 2, 0);
         SetSlot(s, 0, kOne, 0, 0, 3);
         SetSlot(s, 2, 0, 0, 0, 50);
       },
       3},
      {"LeakyDisabledStillPicksSlot2", 0, -8, 0, true,
       [](ActState& s) {
         SetActivation(s, 2, 0);
         s.activation_enable = false;
         SetSlot(s, 0, kOne, 0);
         SetSlot(s, 2, kOne / 4, 0);
       },
       -2},
      // Selector 2 adds the second input before the activation, selector 3 after the
      // requantisation; other selectors read none.
      {"Sel2ClipsResidual", 2, 10, 0xEC, true, [](ActState& s) { SetActivation(s, 0, 100); }, 0},
      {"Sel3AfterClip", 3, 10, 0xEC, true, [](ActState& s) { SetActivation(s, 0, 100); }, -10},
      {"Sel3AfterRequantize", 3, 40, 0x05, false, [](ActState& s) { SetSlot(s, 0, kOne / 4, 0); },
       15},
      {"Sel1ReadsNoInput", 1, 10, 0x05, false, kNone, 10},
      {"Sel4ReadsNoInput", 4, 10, 0x05, false, kNone, 10},
      {"Input80Signed", 3, 0, 0x80, true, kNone, -128},
      {"Input80Unsigned", 3, 0, 0x80, false, kNone, 128},
      {"InputRequantized", 3, 0, 20, false, [](ActState& s) { SetSlot(s, 1, kOne / 2, 0, 4, 1); },
       9},
      {"Bias", 0, 5, 0, true,
       [](ActState& s) {
         s.bias_enable = true;
         for (int c = 0; c < kC; ++c) s.bias[c] = -12;
       },
       -7},
  };
}

class Pipeline : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(Pipeline, WorkedValue) {
  const PipelineCase& p = GetParam();
  const auto sim = MakeSim(SmallKeys());
  p.setup(sim->act_states()[0]);
  for (int c = 0; c < kC; ++c) {
    sim->acc_mem()[c][0] = p.acc;
    sim->data_mem()[c][100] = p.input1;
  }
  axo::orvik1::RunPipeline run{.pattern_selector = p.selector,
                               .output_addr = {200},
                               .output_stride = 1,
                               .input0_height = 1,
                               .input0_width = 1,
                               .input1_addr = 100,
                               .input1_height = 1,
                               .input1_width = 1,
                               .signed_output = p.signed_output};
  sim->Execute(kAct, run, debug::Location{});
  for (int c = 0; c < kC; ++c) {
    const uint8_t byte = sim->data_mem()[c][200];
    EXPECT_EQ(p.signed_output ? int32_t{static_cast<int8_t>(byte)} : int32_t{byte}, p.expected)
        << "lane " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Orvik1Act, Pipeline, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A pipeline over random memories and tables, whose untraced run (lane by lane) must leave the
// data memory its traced run (element by element) leaves; outputs that overlap the second
// input or each other make the order of the writes within a lane visible. A shift that the
// halvings of the offset activation could push past 63 keeps the element order, so that a
// refusal leaves the elements before it written.
struct PipelineOrderCase {
  const char* name;
  uint32_t selector;
  int32_t activation;  // -1 off, else the activation type
  int8_t max_shift;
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
  const nyra::test::TempDir tmp;
  std::vector<Simulator::Lanes8> results;
  std::vector<std::string> errors;
  for (const bool traced : {false, true}) {
    const auto sim =
        MakeSim(SmallKeys({{"data_mem_bank_size", "4096"}, {"acc_mem_bank_size", "4096"}}));
    ASSERT_GE(sim->acc_mem()[0].size(), static_cast<size_t>(p.height * p.width));
    std::mt19937 rng(9);
    for (auto& lane : sim->data_mem()) {
      for (auto& b : lane) b = static_cast<uint8_t>(rng());
    }
    for (auto& lane : sim->acc_mem()) {
      for (auto& word : lane) word = static_cast<int32_t>(rng() % (1u << 21)) - (1 << 20);
    }
    ActState& st = sim->act_states()[0];
    for (int slot = 0; slot < ActState::kSlots; ++slot) {
      st.requantize_enable[slot] = true;
      for (int c = 0; c < kC; ++c) {
        st.requantize_multiplier[slot][c] = static_cast<int32_t>(rng() % kOne) - kOne / 4;
        st.requantize_shift[slot][c] = static_cast<int8_t>(p.max_shift - rng() % 8);
      }
      st.requantize_zero_point[slot] = {static_cast<int8_t>(rng()), static_cast<int8_t>(rng())};
    }
    for (int c = 0; c < kC; ++c) {
      st.bias[c] = static_cast<int32_t>(rng() % 201) - 100;
      st.activation_limit[c] = static_cast<int32_t>(rng() % (1u << 30));
      st.activation_offset[c] = static_cast<int32_t>(rng() % 101) - 50;
    }
    st.bias_enable = p.bias;
    st.activation_enable = p.activation >= 0;
    st.activation_type = std::max(p.activation, 0);
    if (traced) sim->SetTraceTransactions(tmp.path(), {});
    axo::orvik1::RunPipeline run{.pattern_selector = p.selector,
                                 .output_addr = p.outputs,
                                 .output_stride = p.output_stride,
                                 .input0_addr = 0,
                                 .input0_height = static_cast<uint32_t>(p.height),
                                 .input0_width = static_cast<uint32_t>(p.width),
                                 .input1_addr = p.input1_addr,
                                 .input1_height = static_cast<uint32_t>(p.height),
                                 .input1_width = p.input1_width,
                                 .signed_output = p.signed_output};
    try {
      sim->Execute(kAct, run, debug::Location{});
      errors.emplace_back();
    } catch (const std::out_of_range& e) {
      errors.emplace_back(e.what());
    }
    results.push_back(sim->data_mem());
  }
  EXPECT_EQ(errors[0], errors[1]);
  // Only the shifts next to 63 are refused.
  EXPECT_EQ(errors[1].empty(), p.max_shift < 63) << errors[1];
  EXPECT_EQ(results[0], results[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Orvik1Act, PipelineOrder,
    ::testing::ValuesIn(std::vector<PipelineOrderCase>{
        {"OneRow", 0, -1, 2, 1, 5, {20}, 5, 600, 5, false, false},
        {"PastTheFirstTileWithBiasAndClip", 0, 0, 3, 20, 20, {100}, 24, 1200, 20, true, true},
        {"OffsetActivationHalvings", 0, 1, 4, 18, 18, {100}, 18, 1200, 18, true, false},
        {"SlotTwoForNonPositive", 0, 2, 4, 17, 17, {60}, 17, 2000, 17, false, true},
        {"ResidualBeforeActivationInPlace", 2, 0, 3, 4, 9, {700}, 9, 700, 9, false, false},
        // Each output column is the next column's second input.
        {"ResidualAfterOutputOneColumnAhead", 3, -1, 3, 3, 30, {801}, 30, 800, 30, true, false},
        {"OverlappingOutputs", 2, 0, 3, 6, 10, {100, 103}, 10, 1500, 10, false, true},
        {"RowOf1030Columns", 3, 1, 2, 2, 1030, {10}, 1030, 2100, 1030, true, false},
        // Shifts near 63 with the halvings of the offset activation: some elements are refused.
        {"RefusedShiftMidRow", 0, 1, 63, 3, 20, {100}, 20, 1200, 20, false, false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// The block form of the untraced pipeline under each instruction set against the traced run
// (element by element), byte for byte over the whole data memory, on tables and memories over
// their whole ranges: odd sizes, rows run as one, outputs just ahead of, behind or over the
// second input and each other, forms the blocks refuse, rows past the memory or past 32 bits.
struct Orvik1BlockCase {
  const char* name;
  uint32_t selector;
  int32_t activation;  // -1 off, else the activation type
  int32_t height;
  int32_t width;
  std::vector<uint32_t> outputs;
  uint32_t output_stride;
  uint32_t input1_addr;
  uint32_t input1_width;
  bool signed_output;
  bool blocks;            // whether a vector instruction set takes the block form
  bool slot_one = true;   // whether slot 1 requantises the second input
  bool slot_zero = true;  // whether slot 0 (and 2) requantises
};

void PrintTo(const Orvik1BlockCase& c, std::ostream* os) { *os << c.name; }

struct Orvik1BlockResult {
  Simulator::Lanes8 data;
  std::string error;
  bool blocks = false;
};

// The run traced (`isa` unset) or through PipelineBlocks under `isa`, and where that refuses,
// untraced, over memories and tables filled from seed 13 over their whole ranges (shifts up
// to 40, so that none is refused).
Orvik1BlockResult RunOrvik1BlockCase(const Orvik1BlockCase& p, const cpu::Isa* isa,
                                     const std::filesystem::path& trace_dir) {
  const auto sim =
      MakeSim(SmallKeys({{"data_mem_bank_size", "2048"}, {"acc_mem_bank_size", "2048"}}));
  std::mt19937 rng(13);
  for (auto& lane : sim->data_mem()) {
    for (auto& b : lane) b = static_cast<uint8_t>(rng());
  }
  for (auto& lane : sim->acc_mem()) {
    for (auto& word : lane) word = static_cast<int32_t>(rng());
  }
  ActState& st = sim->act_states()[0];
  for (int slot = 0; slot < ActState::kSlots; ++slot) {
    st.requantize_enable[slot] = slot == 1 ? p.slot_one : p.slot_zero;
    for (int c = 0; c < kC; ++c) {
      const bool small = c % 2 == 0;
      st.requantize_multiplier[slot][c] =
          small ? static_cast<int32_t>(rng() % (2 * kOne)) - kOne : static_cast<int32_t>(rng());
      st.requantize_shift[slot][c] = small
                                         ? static_cast<int8_t>(rng() % 9) - 4
                                         : static_cast<int8_t>(static_cast<int>(rng() % 169) - 128);
    }
    st.requantize_zero_point[slot] = {static_cast<int8_t>(rng()), static_cast<int8_t>(rng())};
  }
  for (int c = 0; c < kC; ++c) {
    const bool small = c % 2 == 0;
    st.bias[c] = small ? static_cast<int32_t>(rng() % 201) - 100 : static_cast<int32_t>(rng());
    st.activation_limit[c] =
        small ? static_cast<int32_t>(rng() % 300) - 20 : static_cast<int32_t>(rng());
    st.activation_offset[c] = static_cast<int32_t>(rng() % 101) - 50;
  }
  st.bias_enable = true;
  st.activation_enable = p.activation >= 0;
  st.activation_type = std::max(p.activation, 0);
  if (isa == nullptr) sim->SetTraceTransactions(trace_dir, {});
  const axo::orvik1::RunPipeline run{.pattern_selector = p.selector,
                                     .output_addr = p.outputs,
                                     .output_stride = p.output_stride,
                                     .input0_addr = 3,
                                     .input0_height = static_cast<uint32_t>(p.height),
                                     .input0_width = static_cast<uint32_t>(p.width),
                                     .input1_addr = p.input1_addr,
                                     .input1_height = static_cast<uint32_t>(p.height),
                                     .input1_width = p.input1_width,
                                     .signed_output = p.signed_output};
  Orvik1BlockResult r;
  try {
    if (isa != nullptr) {
      r.blocks = PipelineBlocks(run, st, sim->acc_mem(), sim->data_mem(), kC, *isa);
    }
    if (!r.blocks) sim->Execute(kAct, run, debug::Location{});
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  r.data = sim->data_mem();
  return r;
}

class Orvik1PipelineBlocks
    : public ::testing::TestWithParam<std::tuple<Orvik1BlockCase, cpu::Isa>> {};

TEST_P(Orvik1PipelineBlocks, LeaveTheBytesOfTheTracedRun) {
  const auto& [p, isa] = GetParam();
  if (isa > cpu::ProcessorIsa()) GTEST_SKIP() << "the processor has no " << cpu::IsaName(isa);
  const nyra::test::TempDir tmp;
  const Orvik1BlockResult want = RunOrvik1BlockCase(p, nullptr, tmp.path());
  const Orvik1BlockResult got = RunOrvik1BlockCase(p, &isa, tmp.path());
  EXPECT_EQ(got.blocks, p.blocks && isa != cpu::Isa::kGeneric);
  EXPECT_EQ(got.error, want.error);
  int shown = 0;
  for (size_t c = 0; c < want.data.size(); ++c) {
    for (size_t a = 0; a < want.data[c].size(); ++a) {
      if (got.data[c][a] == want.data[c][a]) continue;
      ADD_FAILURE() << "lane " << c << " byte " << a << ": " << int{got.data[c][a]} << ", not "
                    << int{want.data[c][a]};
      if (++shown == 5) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orvik1Act, Orvik1PipelineBlocks,
    ::testing::Combine(
        ::testing::ValuesIn(std::vector<Orvik1BlockCase>{
            // name, selector, activation, height, width, outputs, output stride, second input,
            // its width, signed, blocks
            {"OneColumn", 0, 0, 1, 1, {20}, 1, 600, 1, true, true},
            {"OddRowsApart", 0, 0, 3, 13, {20}, 17, 600, 13, false, true},
            {"SevenBySevenAsOneRowLeaky", 2, 2, 7, 7, {100}, 7, 1000, 7, true, true},
            {"ResidualInPlaceNoActivation", 3, -1, 5, 9, {700}, 9, 700, 9, false, true},
            {"ResidualWithoutSlotOne", 2, 0, 4, 19, {60}, 19, 900, 19, true, true, false},
            {"UnknownActivationType", 3, 5, 2, 11, {60}, 11, 900, 11, false, true},
            {"OffsetActivationTakesSteps", 0, 1, 2, 11, {60}, 11, 900, 11, false, false},
            {"OutputOneBlockAhead", 2, 0, 3, 30, {808}, 30, 800, 30, true, true},
            {"OutputOneAhead", 2, 0, 3, 30, {801}, 30, 800, 30, true, false},
            {"OutputSevenAhead", 3, 2, 3, 30, {807}, 30, 800, 30, false, false},
            {"OutputThreeBehind", 3, 2, 3, 30, {797}, 30, 800, 30, false, true},
            {"AheadOnlyInALaterRow", 2, 0, 3, 20, {850}, 21, 840, 26, true, false},
            {"AheadWithoutReadingTheSecondInput", 0, 0, 3, 20, {801}, 20, 800, 20, true, true},
            {"TwoOutputsFiveApart", 0, 0, 6, 10, {100, 105}, 10, 1500, 10, true, false},
            {"TwoOutputsFiveBefore", 0, 2, 6, 10, {105, 100}, 10, 1500, 10, true, true},
            {"RowOf1030Columns", 3, 0, 1, 1030, {10}, 1030, 1040, 1030, false, true},
            {"LastOutputRowPastTheMemory", 0, 0, 3, 10, {4080}, 10, 600, 10, true, false},
            {"LastInputRowPastTheMemory", 2, 0, 3, 10, {20}, 10, 4080, 10, true, false},
            {"OutputRowsWrapAt32Bits", 0, 0, 3, 10, {100}, 4294967246u, 600, 10, true, false},
            // Slot 0 off: the clipped or plain value goes to the bytes as it is.
            {"ClipWithoutSlotZero", 0, 0, 3, 13, {20}, 13, 600, 13, false, true, true, false},
            {"PlainWithoutSlotZero", 0, -1, 2, 9, {20}, 9, 600, 9, true, true, true, false},
            {"ResidualClippedWithoutSlotZero",
             2,
             0,
             3,
             11,
             {40},
             11,
             900,
             11,
             true,
             true,
             true,
             false},
            {"ResidualAfterWithoutEitherSlot",
             3,
             -1,
             2,
             10,
             {40},
             10,
             900,
             10,
             false,
             true,
             false,
             false},
            {"LeakyWithoutSlotZero", 3, 2, 2, 10, {40}, 10, 900, 10, true, true, true, false},
        }),
        ::testing::Values(cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             cpu::IsaName(std::get<1>(info.param));
    });

TEST(Orvik1Requantize, WorkedValues) {
  EXPECT_EQ(Requantize(kOne, 0, 7, 0, "s"), 7);
  EXPECT_EQ(Requantize(kOne / 2, 0, 3, 0, "s"), 2);
  EXPECT_EQ(Requantize(kOne / 2, 0, -3, 0, "s"), -1);
  EXPECT_EQ(Requantize(kOne, -2, 20, 0, "s"), 5);
  EXPECT_EQ(Requantize(kOne, 3, 5, 0, "s"), 40);
  EXPECT_EQ(Requantize(kOne, 22, 1000, 0, "s"), 2147483647);  // saturated
  EXPECT_EQ(Requantize(kOne, 22, -1000, 0, "s"), -2147483647 - 1);
  EXPECT_EQ(Requantize(1, -40, 5, 0, "s"), 0);  // the right shift stops at 63
  EXPECT_EQ(Requantize(kOne, 63, 0, 4, "s"), 4);
  try {
    Requantize(kOne, 64, 1, 0, "requantize_shift of slot 0");
    ADD_FAILURE() << "expected std::out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_THAT(e.what(), HasSubstr("requantize_shift of slot 0"));
  }
}

// The extra shift of type 1 is added to the slot's shift: 2^26 is halved once, so a shift
// byte of 63 becomes 64 and is refused, while 2^26 - 1 needs no halving.
TEST(Orvik1Act, HalvingRaisesTheRequantizeShift) {
  const auto sim = MakeSim(SmallKeys());
  ActState& st = sim->act_states()[0];
  SetActivation(st, 1, 6, 3);
  SetSlot(st, 0, kOne, 63);
  axo::orvik1::RunPipeline run{.output_addr = {200}, .input0_height = 1, .input0_width = 1};
  for (int c = 0; c < kC; ++c) sim->acc_mem()[c][0] = (1 << 26) - 1;
  EXPECT_NO_THROW(sim->Execute(kAct, run, debug::Location{}));
  for (int c = 0; c < kC; ++c) sim->acc_mem()[c][0] = 1 << 26;
  EXPECT_THROW(sim->Execute(kAct, run, debug::Location{}), std::out_of_range);
}

TEST(Orvik1Act, TwoOutputsGetTheSameBytesAtTheirStride) {
  const auto sim = MakeSim(SmallKeys());
  for (int c = 0; c < kC; ++c) {
    for (int k = 0; k < 4; ++k) sim->acc_mem()[c][k] = 10 * k + c;
  }
  axo::orvik1::RunPipeline run{
      .output_addr = {40, 300}, .output_stride = 5, .input0_height = 2, .input0_width = 2};
  sim->Execute(kAct, run, debug::Location{});
  for (int c = 0; c < kC; ++c) {
    for (int h = 0; h < 2; ++h) {
      for (int w = 0; w < 2; ++w) {
        EXPECT_EQ(sim->data_mem()[c][40 + 5 * h + w], 10 * (2 * h + w) + c);
        EXPECT_EQ(sim->data_mem()[c][300 + 5 * h + w], 10 * (2 * h + w) + c);
      }
    }
  }
}

TEST(Orvik1Act, PipelineAddressesAreRangeChecked) {
  const auto sim = MakeSim(SmallKeys());
  const size_t data = sim->data_mem()[0].size();
  const size_t acc = sim->acc_mem()[0].size();
  const std::vector<axo::orvik1::RunPipeline> bad = {
      {.output_addr = {0},
       .input0_addr = static_cast<uint32_t>(acc),
       .input0_height = 1,
       .input0_width = 1},
      {.output_addr = {static_cast<uint32_t>(data - 1)}, .input0_height = 1, .input0_width = 2},
      {.pattern_selector = 2,
       .output_addr = {0},
       .input0_height = 1,
       .input0_width = 1,
       .input1_addr = static_cast<uint32_t>(data)},
  };
  for (const auto& run : bad) {
    EXPECT_THROW(sim->Execute(kAct, run, debug::Location{}), std::out_of_range);
  }
  // Selector 0 does not read the second input's address.
  axo::orvik1::RunPipeline fine{.output_addr = {0},
                                .input0_height = 1,
                                .input0_width = 1,
                                .input1_addr = static_cast<uint32_t>(data)};
  EXPECT_NO_THROW(sim->Execute(kAct, fine, debug::Location{}));
}

// Lane c holds bytes b0..b7 of a 32-bit little-endian value and a fifth byte.
void PutWeights(Simulator& sim, uint32_t addr, const std::function<int32_t(int)>& value,
                uint8_t fifth = 0) {
  for (int c = 0; c < kC; ++c) {
    const uint32_t v = static_cast<uint32_t>(value(c));
    for (int k = 0; k < 4; ++k) sim.weight_mem()[c][addr + k] = static_cast<uint8_t>(v >> (8 * k));
    sim.weight_mem()[c][addr + 4] = fifth;
  }
}

TEST(Orvik1Act, SetupsLoadTheirTables) {
  const auto sim = MakeSim(SmallKeys());
  PutWeights(*sim, 10, [](int c) { return -100 * c; });
  PutWeights(*sim, 20, [](int c) { return 7 + c; });
  PutWeights(*sim, 24, [](int c) { return -3 - c; });
  PutWeights(
      *sim, 40, [](int c) { return 1000 + c; }, 0xFE);
  sim->Execute(kAct, axo::orvik1::BiasAddSetup{.enable_flag = true, .weight_addr = 10});
  sim->Execute(kAct, axo::orvik1::ActivationSetup{
                         .enable_flag = true, .weight_addr = 20, .activation_type = 1});
  sim->Execute(kAct, axo::orvik1::RequantizeSetup{.slot_selector = 1,
                                                  .enable_flag = true,
                                                  .weight_addr = 40,
                                                  .input_zero_point = 0x1FF,
                                                  .output_zero_point = 0x80});
  const ActState& st = sim->act_states()[0];
  EXPECT_TRUE(st.bias_enable);
  EXPECT_TRUE(st.activation_enable);
  EXPECT_EQ(st.activation_type, 1);
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(st.bias[c], -100 * c);
    EXPECT_EQ(st.activation_limit[c], 7 + c);
    EXPECT_EQ(st.activation_offset[c], -3 - c);
    EXPECT_EQ(st.requantize_multiplier[1][c], 1000 + c);
    EXPECT_EQ(st.requantize_shift[1][c], -2);
  }
  EXPECT_TRUE(st.requantize_enable[1]);
  EXPECT_EQ(st.requantize_zero_point[1].input, -1);
  EXPECT_EQ(st.requantize_zero_point[1].output, -128);
}

TEST(Orvik1Act, DisabledSetups) {
  const auto sim = MakeSim(SmallKeys());
  ActState& st = sim->act_states()[0];
  SetSlot(st, 2, 77, 5);
  SetActivation(st, 0, 6);
  // A disabled requantisation still sets the slot's zero points and turns the slot off.
  sim->Execute(kAct, axo::orvik1::RequantizeSetup{
                         .slot_selector = 2, .input_zero_point = 4, .output_zero_point = 0xF0});
  EXPECT_FALSE(st.requantize_enable[2]);
  EXPECT_EQ(st.requantize_zero_point[2].input, 4);
  EXPECT_EQ(st.requantize_zero_point[2].output, -16);
  EXPECT_EQ(st.requantize_multiplier[2][0], 77);
  // A disabled activation sets the type and leaves the tables; a disabled bias reads nothing,
  // even at an address beyond the weight memory.
  sim->Execute(kAct, axo::orvik1::ActivationSetup{.weight_addr = 1u << 30, .activation_type = 2});
  EXPECT_FALSE(st.activation_enable);
  EXPECT_EQ(st.activation_type, 2);
  EXPECT_EQ(st.activation_limit[0], 6);
  sim->Execute(kAct, axo::orvik1::BiasAddSetup{.weight_addr = 1u << 30});
  EXPECT_FALSE(st.bias_enable);
}

TEST(Orvik1Act, SetupRefusals) {
  const auto sim = MakeSim(SmallKeys());
  const uint32_t depth = static_cast<uint32_t>(sim->weight_mem()[0].size());
  const auto expect_range = [&](const auto& setup, const std::string& text) {
    try {
      sim->Execute(kAct, setup);
      ADD_FAILURE() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
      EXPECT_THAT(e.what(), HasSubstr(text));
    }
  };
  expect_range(axo::orvik1::RequantizeSetup{.slot_selector = 3}, "slot_selector");
  expect_range(axo::orvik1::ScaleSetup{.dimension_selector = 2, .dimension_size = 1},
               "dimension_selector");
  expect_range(axo::orvik1::ScaleSetup{.dimension_selector = -1}, "dimension_selector");
  expect_range(axo::orvik1::BiasAddSetup{.enable_flag = true, .weight_addr = depth - 3},
               "_M_range_check");
  expect_range(axo::orvik1::RequantizeSetup{.enable_flag = true, .weight_addr = depth - 4},
               "_M_range_check");
  // Lanes l to l + 7 at address a must exist: entry 2 of a stream over 16 lanes lies at
  // weight_addr + 1.
  expect_range(
      axo::orvik1::ScaleSetup{.weight_addr = depth - 1, .dimension_start = 2, .dimension_size = 1},
      "_M_range_check");
  expect_range(axo::orvik1::ScaleSetup{.dimension_size = 17}, "_M_range_check");  // 16 entries
  // The act unit's index selects its state.
  try {
    sim->Execute(axo::orvik1::Unit{axo::orvik1::Mod::Act, 1}, axo::orvik1::BiasAddSetup{});
    ADD_FAILURE() << "expected std::out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_THAT(e.what(), HasSubstr("_M_range_check"));
  }
}

// Start 4 and size 2 read stream entries 4 and 5 (bytes 32 to 47: lanes 0-7 and 8-15 of
// weight_addr + 2) into table entries 0 and 1.
TEST(Orvik1Act, ScaleSetupReadsFromItsStartIntoEntryZero) {
  const auto sim = MakeSim(SmallKeys());
  const uint8_t entry4[8] = {0x05, 0x01, 0x07, 0x00, 0x34, 0x12, 0xAA, 0x03};
  const uint8_t entry5[8] = {0x02, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0xBB, 0x09};
  for (int k = 0; k < 8; ++k) {
    sim->weight_mem()[k][12] = entry4[k];
    sim->weight_mem()[8 + k][12] = entry5[k];
  }
  sim->Execute(kAct, axo::orvik1::ScaleSetup{.weight_addr = 10,
                                             .dimension_selector = 1,
                                             .dimension_start = 4,
                                             .dimension_size = 2,
                                             .dimension_offset = 3});
  const ActState& st = sim->act_states()[0];
  EXPECT_EQ(st.scale_index[1][0], (std::pair<int16_t, int16_t>{0x105 - 3, 7 - 3}));
  EXPECT_EQ(st.scale_weight[1][0], 0x1234);
  EXPECT_EQ(st.scale_shift[1][0], 3);
  EXPECT_EQ(st.scale_index[1][1],
            (std::pair<int16_t, int16_t>{2 - 3, static_cast<int16_t>(0xFFFF - 3)}));
  EXPECT_EQ(st.scale_weight[1][1], static_cast<int16_t>(0x8000));
  EXPECT_EQ(st.scale_shift[1][1], 9);
  EXPECT_EQ(st.scale_weight[1][2], 0);
  EXPECT_EQ(st.scale_weight[0][0], 0);
}

// The reference is held in blocks of CH channels; channels beyond the tensor's are not
// compared, and the count still advances over them.
TEST(Orvik1Act, ComparesWithTheReferenceAndReportsTheFirstMismatch) {
  // A tensor of 20 channels (two blocks of 16) and 1 × 2 pixels; the block k = 1 starts at
  // offset 16 × 1 × 2 = 32, its pixel w = 1 at 48.
  std::vector<uint8_t> reference(64, 0);
  for (int c = 0; c < 4; ++c) reference[32 + c] = static_cast<uint8_t>(c);
  for (int c = 0; c < 4; ++c) reference[48 + c] = static_cast<uint8_t>(10 + c);
  reference[48 + 2] = 99;
  std::map<std::string, void*> buffers = {{"t", reference.data()}};
  std::map<std::string, ir::Shape> shapes = {
      {"t", ir::Shape({1, 20, 1, 2}, ir::Layout{'N', 'C', 'H', 'W'})}};
  const auto sim = MakeSim(SmallKeys(), buffers, shapes);
  for (int c = 0; c < kC; ++c) {
    sim->acc_mem()[c][0] = c < 4 ? c : 200;  // lanes 4 and above are never compared
    sim->acc_mem()[c][1] = c < 4 ? 10 + c : 200;
  }
  debug::Location location;
  location.tensor.id = "t";
  location.tensor.shape = ir::Shape({1, 20, 1, 2}, ir::Layout{'N', 'C', 'H', 'W'});
  location.pane = 1;
  axo::orvik1::RunPipeline run{.output_addr = {50}, .input0_height = 1, .input0_width = 2};
  ::testing::internal::CaptureStderr();
  try {
    sim->Execute(kAct, run, location);
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Output mismatch found during execution");
  }
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(report, HasSubstr("Output mismatch at 18, reference: 99, got: 12\n"));
  EXPECT_THAT(report, HasSubstr("Node: t, tile: "));
  EXPECT_THAT(report, HasSubstr(": (h=0, w= 1, c=2)\nNode: offset: 32, ref_idx: 50\n"));
  // The first pixel was compared, passed and written; the mismatching one was not written.
  EXPECT_EQ(sim->data_mem()[3][50], 3);
  EXPECT_EQ(sim->data_mem()[2][51], 0);
  reference[48 + 2] = 12;
  EXPECT_NO_THROW(sim->Execute(kAct, run, location));
  EXPECT_EQ(sim->data_mem()[2][51], 12);
}

}  // namespace
}  // namespace nyra::sim
