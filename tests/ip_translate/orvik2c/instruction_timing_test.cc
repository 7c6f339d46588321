// The timing and bank model on the main preset (64 channels, banks of 4096 data and weight
// words and 512 accumulator words) and on the reshaper preset.
#include "ip_translate/orvik2c/instruction_timing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_test_util.h"

namespace nyra::sim {
namespace {

using testing::MainPreset;
using testing::ReshaperPreset;

// Checks the timing and bank model by feeding it single instructions and comparing the results
// with hand-worked numbers. Table rows pair an instruction with its expected latencies or its
// expected bank list, and parameterised tests run the model on each row. Separate tests at the end
// cover matrix tile moves, memory type selectors and the reshaper. The expected values hold only
// for the preset's sizes, so a change of preset means working the tables again. A row's name
// becomes the test's suffix, so it must be unique in its table and made of letters, digits or
// underscores.
struct LatencyCase {
  std::string name;
  MainIpInstruction instr;
  int32_t latency;
  int32_t data_latency;
};

// GoogleTest finds this overload by the argument's type and prints the short name on a failure,
// where it would otherwise dump the struct's raw bytes.
void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

// Square output and kernel. With 64 channels the table's values fit 66 x (taps - 1) + 86: a 3 x 3
// kernel gives 66 x 8 + 86 = 614, and a 1 x 1 kernel leaves just the 86.
axo::Convolution Conv(uint32_t out, uint32_t kernel) {
  axo::Convolution r;
  r.output_height = out;
  r.output_width = out;
  r.kernel_height = kernel;
  r.kernel_width = kernel;
  return r;
}

// The output stays 16 x 16 and the kernel at 9 taps, so rows that vary the input channels show the
// tap grouping alone. With 3 input channels, 535 = 256 x 1 + 279 means the 9 taps take two groups.
axo::Convolution SmallConv(uint32_t ch_in, uint32_t ch_out) {
  axo::Convolution r = Conv(16, 3);
  r.is_small = true;
  r.small_ch_in = ch_in;
  r.small_ch_out = ch_out;
  return r;
}

// Both depthwise rows share this shape, so the gap between 153 and 58 cycles comes from the flag
// alone.
axo::DepthwiseConv Depthwise(bool fast) {
  axo::DepthwiseConv r;
  r.is_fast = fast;
  r.output_height = 4;
  r.output_width = 4;
  r.kernel_height = 3;
  r.kernel_width = 3;
  r.x_stride = 1;
  return r;
}

// The width sets how many 64-channel words a row holds: 128 gives u = 2 and 66 x 1 + 86 = 152,
// while 32 rounds down to u = 0.
axo::MatMul Matrix(uint32_t input_width) {
  axo::MatMul r;
  r.input_height = 16;
  r.input_width = input_width;
  r.out_width = 64;
  r.batch = 1;
  return r;
}

axo::RunPipeline Pipeline() {
  axo::RunPipeline r;
  r.input0_height = 16;
  r.input0_width = 16;
  return r;
}

axo::BiasAddSetupBf16 BiasBf16(bool scale) {
  axo::BiasAddSetupBf16 r;
  r.scale_enable = scale;
  return r;
}

class MainIpLatencyTest : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(MainIpLatencyTest, MatchesTheWorkedCycles) {
  const axo::Arch arch = MainPreset();
  // Stops the case early if the preset changes, since the expected cycles were all worked for 64
  // channels.
  ASSERT_EQ(arch.channels, 64);
  EXPECT_EQ(MainIpLatency(arch, GetParam().instr), GetParam().latency);
  EXPECT_EQ(MainIpDataLatency(arch, GetParam().instr), GetParam().data_latency);
}

// D0 = 7 + 16 + 42 = 65 for the convolution-unit kinds; C / 8 + 10 = 18 for activation runs.
INSTANTIATE_TEST_SUITE_P(
    Cycles, MainIpLatencyTest,
    ::testing::Values(
        LatencyCase{"BiasSetup", axo::BiasAddSetup{}, 27, 1},
        LatencyCase{"ActivationSetup", axo::ActivationSetup{}, 27, 1},
        LatencyCase{"RequantizeSetup", axo::RequantizeSetup{}, 27, 1},
        LatencyCase{"Conv3x3", Conv(4, 3), 614, 65}, LatencyCase{"Conv1x1", Conv(4, 1), 86, 65},
        LatencyCase{"SmallConv", SmallConv(3, 16), 535, 65},
        // small_ch_in 16 groups 4 taps: ceil(9 / 4) = 3, b = 19: 256 x 2 + 19 + 4 + 256.
        LatencyCase{"SmallConvGroup4", SmallConv(16, 16), 791, 65},
        // 32 groups 2: ceil(9 / 2) = 5; 33 groups 1: 9 taps.
        LatencyCase{"SmallConvGroup2", SmallConv(32, 16), 256 * 4 + 279, 65},
        LatencyCase{"SmallConvGroup1", SmallConv(33, 16), 256 * 8 + 279, 65},
        LatencyCase{"DepthwiseFast", Depthwise(true), 153, 65},
        LatencyCase{"DepthwiseSlow", Depthwise(false), 58, 65},
        LatencyCase{"MatMul", Matrix(128), 152, 65},
        // u = 0: the middle factor is -1, so 66 x -1 + 64 + 6 + 16.
        LatencyCase{"MatMulNarrow", Matrix(32), 20, 65},
        LatencyCase{"LoadTile", testing::Load(), 64, 8},
        LatencyCase{"StoreTile", testing::Store(), 64, 8},
        LatencyCase{"RunPipeline", Pipeline(), 312, 18},
        LatencyCase{"ApproxSetup", axo::ApproxSetupBf16{}, 94, 1},
        LatencyCase{"BiasBf16", BiasBf16(false), 31, 1},
        LatencyCase{"BiasBf16Scaled", BiasBf16(true), 35, 1},
        LatencyCase{"DataMemToWeightMem", axo::DataMemToWeightMem{}, 1, 1}),
    [](const auto& info) { return info.param.name; });

// A row of 65 elements needs two 64-channel words, so 3 rows take 3 x 2 = 6 cycles, while a width
// of exactly 64 needs one word and 5 rows take 5.
TEST(MainIpLatency, MatrixTileMovesRoundTheRowUp) {
  const axo::Arch arch = MainPreset();
  axo::MatMulLoadTile load;
  load.input_height = 3;
  load.input_width = 65;
  EXPECT_EQ(MainIpLatency(arch, load), 6);
  axo::MatMulStoreTile store;
  store.height = 5;
  store.width = 64;
  EXPECT_EQ(MainIpLatency(arch, store), 5);
  axo::MatMulRunPipeline pipe;
  pipe.input0_width = 100;
  pipe.input0_height = 3;
  pipe.batch = 2;
  // Batch 2 x 3 rows x ceil(100 / 64) = 2 words is 12, plus the fixed 8 + 71, which makes 91.
  EXPECT_EQ(MainIpLatency(arch, pipe), 2 * 3 * 2 + 8 + 71);
  EXPECT_EQ(MainIpDataLatency(arch, pipe), 1);
}

// The banks are compared as an ordered list with repeats kept, so a change in the order of access
// sites fails a row even when the same banks are touched.
struct BankCase {
  std::string name;
  MainIpInstruction instr;
  BankList banks;
};

void PrintTo(const BankCase& c, std::ostream* os) { *os << c.name; }

constexpr axo::Mem kData = axo::Mem::DataMem;
constexpr axo::Mem kWeight = axo::Mem::WeightMem;

// Each address falls in a different bank: 4096 x 3 in weight bank 3, 4096 x 2 + 5 in data bank 2
// (the offset of 5 is dropped), and 512 x 7 in accumulator bank 7. Modes 0 and 3 list the
// accumulator, modes 1 and 2 do not.
axo::Convolution Reducing(uint32_t mode) {
  axo::Convolution r;
  r.weight_addr = 4096 * 3;
  r.input_addr = 4096 * 2 + 5;
  r.output_addr = 512 * 7;
  r.reduct_mode = mode;
  return r;
}

// Address 512 is accumulator bank 1, and 4096 is data bank 1. Selector 3 leaves the second input
// out of the list, selector 4 puts it between the first input and the output.
axo::RunPipeline PipelineSelecting(uint32_t selector) {
  axo::RunPipeline r;
  r.pattern_selector = selector;
  r.input0_addr = 512;
  r.input1_addr = 4096;
  r.output_addr = {0};
  return r;
}

// The first input's address is left at its default, which the selector 5 row expects in
// accumulator bank 0. Selector 2 lists neither input, only the output.
axo::RunPipelineBf16 Bf16Selecting(uint32_t selector) {
  axo::RunPipelineBf16 r;
  r.pattern_selector = selector;
  r.input1_addr = 4096;
  r.output_addr = {0};
  return r;
}

// The three outputs lie in data bank 0 and the input in bank 1. The expected list has the input
// first, then bank 0 three times: one entry per destination, not per distinct bank.
axo::RunScale ThreeOutputs() {
  axo::RunScale r;
  r.output_addr = {1, 2, 3};
  r.input_addr = 4096;
  return r;
}

class MainIpBanksTest : public ::testing::TestWithParam<BankCase> {};

TEST_P(MainIpBanksTest, ListsEveryAccessSiteInOrder) {
  BankList banks;
  AppendMainIpBanks(MainPreset(), GetParam().instr, banks);
  EXPECT_EQ(banks, GetParam().banks);
}

INSTANTIATE_TEST_SUITE_P(
    Banks, MainIpBanksTest,
    ::testing::Values(
        BankCase{"ConvMode0", Reducing(0), {{kWeight, 3}, {kData, 2}, {kAccMem, 7}}},
        BankCase{"ConvMode1", Reducing(1), {{kWeight, 3}, {kData, 2}}},
        BankCase{"ConvMode2", Reducing(2), {{kWeight, 3}, {kData, 2}}},
        BankCase{"ConvMode3", Reducing(3), {{kWeight, 3}, {kData, 2}, {kAccMem, 7}}},
        BankCase{"Pipeline3", PipelineSelecting(3), {{kAccMem, 1}, {kData, 0}}},
        BankCase{"Pipeline4", PipelineSelecting(4), {{kAccMem, 1}, {kData, 1}, {kData, 0}}},
        BankCase{"Bf16Pipeline2", Bf16Selecting(2), {{kData, 0}}},
        BankCase{"Bf16Pipeline5", Bf16Selecting(5), {{kAccMem, 0}, {kData, 1}, {kData, 0}}},
        BankCase{"ThreeOutputsOneBank",
                 ThreeOutputs(),
                 {{kData, 1}, {kData, 0}, {kData, 0}, {kData, 0}}}),
    [](const auto& info) { return info.param.name; });

TEST(MainIpBanks, MemoryTypeSelectorsDifferBetweenNonZeroAndOne) {
  const axo::Arch arch = MainPreset();
  // LoadTile takes every non-zero selector as the weight memory, RunScale only 1.
  axo::LoadTile load = testing::Load(4096);
  // The value 2 tells a test for non-zero from a test for one; with 1 both instructions would pick
  // the weight memory.
  load.dest_mem_type = static_cast<axo::MemType>(2);
  axo::RunScale scale = ThreeOutputs();
  scale.output_addr = {4096};
  scale.dest_mem_type = static_cast<axo::MemType>(2);
  BankList banks;
  AppendMainIpBanks(arch, load, banks);
  // Appends to the list the load already filled, so the result also shows that earlier entries are
  // kept: one for the load, then the scale's input and output.
  AppendMainIpBanks(arch, scale, banks);
  EXPECT_EQ(banks, (BankList{{kWeight, 1}, {kData, 1}, {kData, 1}}));
}

TEST(ReshaperTiming, ScalesTransfersAndDividesDataAddressesBy16) {
  const axo::Arch arch = ReshaperPreset();
  // 32 channels x 8 bits / 256 = 1.
  const int32_t factor = arch.channels * arch.a_width / arch.axi_data_width;
  // The preset's own factor is 1, which would hide a missing multiplication, so the latency calls
  // below pass 4 instead.
  ASSERT_EQ(factor, 1);
  axo::MatMulLoadTile load;
  load.input_height = 3;
  load.input_width = 5;
  // 3 x 5 x 4 = 60: here the width counts in full and is not rounded up to channel words as on the
  // main preset.
  EXPECT_EQ(ReshaperLatency(4, load), 60);
  EXPECT_EQ(ReshaperLatency(4, axo::RunReshaper{}), 1);
  EXPECT_EQ(ReshaperDataLatency(load), 1);

  axo::RunReshaper run;
  // Data addresses are divided by 16 before the 2048-word bank size, so 2048 x 16 x 3 is bank 3.
  // The code address in weight memory is not scaled, so a plain 2048 is already bank 1.
  run.input_addr = 2048 * 16 * 3;
  run.code_addr = 2048;
  run.output_addr = 2048 * 16;
  BankList banks;
  AppendReshaperBanks(arch, run, banks);
  EXPECT_EQ(banks, (BankList{{kData, 3}, {kWeight, 1}, {kData, 1}}));
}

}  // namespace
}  // namespace nyra::sim
