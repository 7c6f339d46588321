// Latencies, release delays and bank lists of the generic IP instructions, with the worked
// convolution of 16 channels, a 3 × 3 kernel and an 8 × 8 output.
#include "ip_translate/latest/latency_model.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ip_translate/latest/latest_arch_text.h"
#include "ip_translate/latest/simulator_core.h"

namespace nyra::sim {
namespace {

// 16 lanes of 8 bits on a 128-bit bus: one bus beat per pixel.
axo::Arch Arch16() {
  // Only the channel count is overridden, so everything else keeps the values that LatestArchText
  // supplies. The expected numbers in both tables depend on this 16: another count would change
  // the convolution rows and their release delay of 2 × 16 + 14 = 46.
  return axo::Arch::FromString(test::LatestArchText({{"channels", "16"}})).value();
}

// Sets just the sizes and the small flag; addresses and mode keep their defaults, so these values
// suit timing checks, while ConvAt serves the bank checks.
axo::Convolution Conv(uint32_t kh, uint32_t kw, uint32_t oh, uint32_t ow, bool small = false) {
  return axo::Convolution{.output_height = oh,
                          .output_width = ow,
                          .kernel_height = kh,
                          .kernel_width = kw,
                          .is_small = small};
}

struct Timing {
  const char* name;
  axo::LatestIpInstruction instruction;
  int latency;
  int release;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure, instead of the raw bytes of the struct.
void PrintTo(const Timing& c, std::ostream* os) { *os << c.name; }

std::vector<Timing> Timings() {
  // In the convolution rows the factor 8 is 3 × 3 - 1, the kernel positions after the first. A 1 ×
  // 1 kernel makes it 0, leaving 16 + 14 + 64 = 94, and the small flag gives the same 94 even with
  // a 3 × 3 kernel. The depthwise rows fit output pixels times kernel pixels divided by 3, rounded
  // down: 64 × 9 / 3 = 192, while 2 × 1 / 3 gives 0. Pooling multiplies both areas: 2 × 3 × 2 × 2
  // = 24.
  return {
      // 16 + 8 × max(26, 64) + 14 + 64.
      {"Conv3x3", Conv(3, 3, 8, 8), 606, 46},
      {"ConvSmall", Conv(3, 3, 8, 8, true), 94, 46},
      {"Conv1x1", Conv(1, 1, 8, 8), 94, 46},
      // C + 10 = 26 above 2 × 2: 16 + 8 × 26 + 14 + 4.
      {"ConvFewPixels", Conv(3, 3, 2, 2), 242, 46},
      {"Depthwise",
       axo::DepthwiseConv{
           .output_height = 8, .output_width = 8, .kernel_height = 3, .kernel_width = 3},
       192, 19},
      {"DepthwiseBelowThree",
       axo::DepthwiseConv{
           .output_height = 1, .output_width = 2, .kernel_height = 1, .kernel_width = 1},
       0, 19},
      // One beat per pixel of 16 lanes on the 128-bit bus.
      {"LoadTile", axo::LoadTile{.tile_height = 4, .tile_width = 5}, 20, 1},
      {"StoreTile", axo::StoreTile{.tile_height = 4, .tile_width = 5}, 20, 0},
      {"LoadWeight", axo::LoadWeight{.count = 7}, 7, 1},
      {"BiasAddSetup", axo::BiasAddSetup{}, 1, 1},
      {"ActivationSetup", axo::ActivationSetup{}, 1, 1},
      {"RequantizeSetup", axo::RequantizeSetup{}, 1, 1},
      {"ScaleSetup", axo::ScaleSetup{.dimension_size = 9}, 9, 1},
      {"RunPipeline", axo::RunPipeline{.input0_height = 4, .input0_width = 5}, 66, 5},
      {"RunScale", axo::RunScale{.output_height = 3, .output_width = 4}, 48, 5},
      {"RunMaxPool",
       axo::RunMaxPool{.output_height = 2, .output_width = 3, .pool_height = 2, .pool_width = 2},
       24, 5},
  };
}

class LatencyCases : public ::testing::TestWithParam<Timing> {};

TEST_P(LatencyCases, FollowTheClosedFormulas) {
  const axo::Arch arch = Arch16();
  const axo::LatestIpInstruction& s = GetParam().instruction;
  // The 1 is the number of beats per pixel, passed by hand here because the free function does not
  // take it from a simulator.
  EXPECT_EQ(Latency(arch, 1, s), GetParam().latency);
  EXPECT_EQ(ReleaseDelay(arch, s), GetParam().release);
}

// The case name becomes the test's suffix, so each name in the table must be unique and hold only
// characters GoogleTest accepts in test names.
INSTANTIATE_TEST_SUITE_P(Latency, LatencyCases, ::testing::ValuesIn(Timings()),
                         [](const auto& info) { return std::string(info.param.name); });

// The simulator's own beat count: 2 for 32 lanes on 128 bits, 0 for 16 lanes on 256 bits.
TEST(Latency, DmaKindsScaleWithTheBeatsPerPixel) {
  const auto make = [](const std::map<std::string, std::string>& overrides) {
    return std::make_unique<Simulator>(
        axo::Arch::FromString(test::LatestArchText(overrides)).value(),
        std::map<std::string, void*>{}, std::map<std::string, ir::Shape>{});
  };
  const auto two = make({});
  // 16 lanes of 8 bits are 128 bits, and 128 / 256 in whole numbers is 0, so each transfer below
  // is expected to take no time at all.
  const auto none = make({{"channels", "16"}, {"axi_data_width", "256"}});
  const axo::LatestIpInstruction load = axo::LoadTile{.tile_height = 4, .tile_width = 5};
  const axo::LatestIpInstruction store = axo::StoreTile{.tile_height = 4, .tile_width = 5};
  const axo::LatestIpInstruction weights = axo::LoadWeight{.count = 7};
  // 4 × 5 pixels at 2 beats each give 40; the 7 weights below scale the same way to 14.
  EXPECT_EQ(two->Latency(load), 40);
  EXPECT_EQ(two->Latency(store), 40);
  EXPECT_EQ(two->Latency(weights), 14);
  EXPECT_EQ(none->Latency(load), 0);
  EXPECT_EQ(none->Latency(store), 0);
  EXPECT_EQ(none->Latency(weights), 0);
  // The release delay follows the channel count of the simulator's own arch: 78 with 32 channels,
  // against 46 in the table for 16.
  EXPECT_EQ(two->ReleaseDelay(Conv(1, 1, 1, 1)), 2 * 32 + 14);
}

const BankKey D0{axo::Mem::DataMem, 0};
const BankKey D1{axo::Mem::DataMem, 1};
const BankKey D2{axo::Mem::DataMem, 2};
const BankKey A0{axo::Mem::AccMem, 0};
const BankKey A1{axo::Mem::AccMem, 1};
const BankKey W0{axo::Mem::WeightMem, 0};
const BankKey W2{axo::Mem::WeightMem, 2};

// The addresses sit at bank edges: 512 is the first entry of accumulator bank 1, 8191 the last of
// data bank 0, and 2 × 8192 + 5 falls in weight bank 2. Only the mode varies between cases.
axo::Convolution ConvAt(uint32_t mode) {
  return axo::Convolution{
      .output_addr = 512, .input_addr = 8191, .weight_addr = 2 * 8192 + 5, .reduct_mode = mode};
}

struct BankCase {
  const char* name;
  axo::LatestIpInstruction instruction;
  // The comparison is exact, so order and repeated banks both count.
  BankList banks;
};

void PrintTo(const BankCase& c, std::ostream* os) { *os << c.name; }

// Data and weight banks of 8192 entries, accumulator banks of 512; the last address of a bank
// is in that bank, the next one in the next.
std::vector<BankCase> BankCases() {
  // Convolutions list weight, data, then accumulator, and the accumulator bank appears only for
  // SharedData and WideKernel. Instructions with several targets give one entry per address, in
  // address order and without merging: 8191, 8192, 100 become D0, D1, D0. An empty target list
  // adds nothing. For RunPipeline, input0 at 600 lies in accumulator bank 1 (600 / 512), and
  // input1 is listed with selector 4 but not with selector 3, where its address 0 would otherwise
  // have added D0.
  return {
      {"ConvSharedData", ConvAt(axo::SharedData), {W2, D0, A1}},
      {"ConvSharedWeight", ConvAt(axo::SharedWeight), {W2, D0}},
      {"ConvWideInput", ConvAt(axo::WideInput), {W2, D0}},
      {"ConvWideKernel", ConvAt(axo::WideKernel), {W2, D0, A1}},
      {"Depthwise",
       axo::DepthwiseConv{.output_addr = 511, .input_addr = 8192, .weight_addr = 3},
       {W0, D1, A0}},
      {"LoadTile", axo::LoadTile{.local_addr = {8191, 8192, 100}}, {D0, D1, D0}},
      {"LoadTileNoTarget", axo::LoadTile{}, {}},
      {"StoreTile", axo::StoreTile{.local_addr = 2 * 8192}, {D2}},
      {"LoadWeight", axo::LoadWeight{.dest_addr = {16389, 0}}, {W2, W0}},
      {"BiasAddSetup", axo::BiasAddSetup{.weight_addr = 16389}, {W2}},
      {"ActivationSetup", axo::ActivationSetup{.weight_addr = 1}, {W0}},
      {"RequantizeSetup", axo::RequantizeSetup{.weight_addr = 16384}, {W2}},
      {"ScaleSetup", axo::ScaleSetup{.weight_addr = 8191}, {W0}},
      {"RunPipelineSelector3",
       axo::RunPipeline{
           .pattern_selector = 3, .output_addr = {8192}, .input0_addr = 600, .input1_addr = 0},
       {A1, D1}},
      {"RunPipelineSelector4",
       axo::RunPipeline{.pattern_selector = 4,
                        .output_addr = {8192, 100},
                        .input0_addr = 600,
                        .input1_addr = 16384},
       {A1, D2, D1, D0}},
      {"RunScale", axo::RunScale{.output_addr = {16384, 16385}, .input_addr = 5}, {D0, D2, D2}},
      {"RunMaxPool", axo::RunMaxPool{.output_addr = {8192}, .input_addr = 8192}, {D1, D1}},
  };
}

class BankLists : public ::testing::TestWithParam<BankCase> {};

TEST_P(BankLists, NameEveryBankInOrder) {
  const axo::Arch arch = Arch16();
  EXPECT_EQ(Banks(arch, GetParam().instruction), GetParam().banks);
  // The reusing form gives the same list whatever the vector held.
  BankList reused{D2, D2, D2, D2, D2};
  // The five stale entries outnumber the longest expected list, which has four, so a call that
  // appended or left an old tail in place would fail the comparison.
  Banks(arch, GetParam().instruction, reused);
  EXPECT_EQ(reused, GetParam().banks);
}

INSTANTIATE_TEST_SUITE_P(Banks, BankLists, ::testing::ValuesIn(BankCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
