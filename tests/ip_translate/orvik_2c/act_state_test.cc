// Activation-unit tables: what each setup loads from which lanes and bytes of the weight
// memory, on 64 channels.
#include "ip_translate/orvik_2c/act_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim_test_util.h"

namespace nyra::sim {
namespace {

// Every setup call below gets this count, and the fixture sizes the weight memory with it. The
// 32-entry bf16 bias table takes only half of these lanes at a time.
constexpr int kChannels = 64;

// Each test gets a fresh fixture, so changes to arch_ or mem_ do not reach another test. Each lane
// starts as 32 zero bytes.
class ActStateTest : public ::testing::Test {
 protected:
  ActStateTest() : arch_(testing::MainPreset()), mem_(kChannels, std::vector<int8_t>(32)) {}

  // Writes a little-endian 32-bit word into one lane.
  void PutWord(int lane, size_t addr, uint32_t word) {
    // Indexing is unchecked, so addr may be at most 28. The value 131 (0x83) at address 8 stores
    // -125 in byte 8 and zeros in bytes 9 to 11.
    for (size_t i = 0; i < 4; ++i) {
      mem_[static_cast<size_t>(lane)][addr + i] = static_cast<int8_t>(word >> (8 * i));
    }
  }

  axo::Arch arch_;
  WeightMemory mem_;
};

TEST_F(ActStateTest, AFreshStateIsAllZero) {
  const ActState state(arch_);
  EXPECT_FALSE(state.bias_enable || state.bf16_bias_enable || state.bf16_scale_enable);
  EXPECT_EQ(state.bf16_bias, std::vector<uint32_t>(32, 0));
  EXPECT_EQ(state.bias, std::vector<int32_t>(64, 0));
  EXPECT_EQ(state.lut_slope.size(), 64u);
  EXPECT_EQ(state.lut_scale.Raw(), 0);
  EXPECT_EQ(state.conversion_scale.size(), 64u);
  EXPECT_EQ(state.requant_shift[3], std::vector<int8_t>(64, 0));
  EXPECT_EQ(state.scale_extent, 4096);
  EXPECT_EQ(state.scale_source[1][4095], (std::vector<int16_t>{0, 0}));
}

TEST_F(ActStateTest, Bf16BiasWithChHalfFillsTheUpperLanes) {
  ActState state(arch_);
  // Bias words sit at the setup's address and scale words four bytes later. Values differ per
  // lane, so an expected number shows which lane it came from: bias 131 is lane 31.
  for (int lane = 0; lane < kChannels; ++lane) {
    PutWord(lane, 8, 100 + lane);
    PutWord(lane, 12, 500 + lane);
  }
  axo::BiasAddSetupBf16 setup;
  setup.enable_flag = true;
  setup.scale_enable = true;
  setup.weight_addr = 8;
  ExecuteBf16BiasAddSetup(setup, state, mem_, kChannels);
  EXPECT_EQ(state.bf16_bias[31], 131u);
  EXPECT_EQ(state.bf16_scale[0], 500u);
  EXPECT_EQ(state.bf16_scale[32], 0u);

  // New scale words make an unwanted reload of the lower half visible: entry c must stay 500 + c,
  // while entry 32 + c becomes 900 + 32 + c.
  for (int lane = 0; lane < kChannels; ++lane) PutWord(lane, 12, 900 + lane);
  setup.ch_half = true;
  ExecuteBf16BiasAddSetup(setup, state, mem_, kChannels);
  for (size_t c = 0; c < 32; ++c) {
    EXPECT_EQ(state.bf16_bias[c], 132u + c);   // lanes 32-63
    EXPECT_EQ(state.bf16_scale[c], 500u + c);  // kept
    EXPECT_EQ(state.bf16_scale[32 + c], 932u + c);
  }

  // Disabled: only the flags change.
  setup.enable_flag = false;
  // Address 0 still holds zeros, so a load despite the cleared flag would turn bias entry 0 from
  // 132 into 0.
  setup.weight_addr = 0;
  ExecuteBf16BiasAddSetup(setup, state, mem_, kChannels);
  EXPECT_FALSE(state.bf16_bias_enable);
  EXPECT_TRUE(state.bf16_scale_enable);
  EXPECT_EQ(state.bf16_bias[0], 132u);
}

TEST_F(ActStateTest, ApproxAndConversionSetupsReadTheirLanes) {
  // The depth has to be set before the state is built, because the approximation setup is not
  // passed the architecture.
  arch_.lut_approx_depth = 16;
  ActState state(arch_);
  // The low half of each word is the slope and the high half the intercept: lane 15 holds
  // 0x400F000F, giving 15 and 0x400F.
  for (int lane = 0; lane < kChannels; ++lane) PutWord(lane, 0, (0x4000u + lane) << 16 | lane);
  axo::ApproxSetupBf16 approx;
  // Only the low 16 bits count: 0x3F80 is 1.0, and the 0x1234 above it is dropped.
  approx.act_scale_inv = 0x12343F80;
  approx.act_zero_point = 0x40000000;
  ExecuteBf16ApproxSetup(approx, state, mem_, kChannels);
  ASSERT_EQ(state.lut_slope.size(), 16u);
  EXPECT_EQ(state.lut_slope[15].Raw(), 15);
  EXPECT_EQ(state.lut_intercept[15].Raw(), 0x400F);
  EXPECT_EQ(state.lut_scale.Raw(), 0x3F80);
  EXPECT_EQ(state.lut_zero_point.Raw(), 0);
  // 0 falls into segment 0: slope 0, intercept 0x4000 (2.0).
  EXPECT_EQ(LutApprox(brain_float::bf16::FromRaw(0), state).Raw(), 0x4000);

  axo::ConversionSetupBf16 conversion;
  // The upper lanes fill the upper entries, so entry 31 stays 0 although lane 31 holds 31.
  conversion.ch_half = true;
  ExecuteConversionSetup(conversion, state, mem_, kChannels);
  EXPECT_EQ(state.conversion_scale[31].Raw(), 0);
  EXPECT_EQ(state.conversion_scale[32].Raw(), 32);
  EXPECT_EQ(state.conversion_zero_point[63].Raw(), 0x403F);
}

TEST_F(ActStateTest, ActivationSetupReadsClipThenOffset) {
  ActState state(arch_);
  for (int lane = 0; lane < kChannels; ++lane) {
    PutWord(lane, 0, 7);
    PutWord(lane, 4, static_cast<uint32_t>(-3));
  }
  axo::ActivationSetup setup;
  setup.activation_type = 3;
  ExecuteActivationSetup(setup, state, mem_, kChannels);
  EXPECT_EQ(state.activation_clip_max[63], 7);
  EXPECT_EQ(state.activation_offset[63], -3);
  // Type 1 reads the offset from the first word and no clip maximum, so the 7 loaded under type 3
  // survives.
  setup.activation_type = 1;
  for (int lane = 0; lane < kChannels; ++lane) PutWord(lane, 0, 11);
  ExecuteActivationSetup(setup, state, mem_, kChannels);
  EXPECT_EQ(state.activation_offset[0], 11);
  EXPECT_EQ(state.activation_clip_max[0], 7);
  EXPECT_EQ(state.activation_type, 1u);
}

TEST_F(ActStateTest, RequantizeAndBiasFillOneSlotOrTable) {
  ActState state(arch_);
  for (int lane = 0; lane < kChannels; ++lane) {
    PutWord(lane, 16, 1000 + lane);
    mem_[static_cast<size_t>(lane)][20] = -5;
  }
  axo::RequantizeSetup requant;
  requant.slot_selector = 2;
  requant.weight_addr = 16;
  // Only the low byte is kept: 0x180 becomes 0x80, which is -128 as a signed byte.
  requant.input_zero_point = 0x180;
  requant.output_zero_point = -1;
  ExecuteRequantizeSetup(requant, state, mem_, kChannels);
  EXPECT_EQ(state.requant_multiplier[2][10], 1010);
  EXPECT_EQ(state.requant_shift[2][10], -5);
  EXPECT_EQ(state.requant_zero_point[2], (std::pair<int8_t, int8_t>{-128, -1}));
  for (size_t slot : {0, 1, 3}) {
    EXPECT_EQ(state.requant_multiplier[slot], std::vector<int32_t>(64, 0));
    EXPECT_EQ(state.requant_zero_point[slot], (std::pair<int8_t, int8_t>{0, 0}));
  }
  axo::BiasAddSetup bias;
  bias.enable_flag = true;
  bias.weight_addr = 16;
  ExecuteBiasAddSetup(bias, state, mem_, kChannels);
  EXPECT_EQ(state.bias[63], 1063);
  bias.weight_addr = 30;  // bytes 30 to 33: past the lane
  EXPECT_THROW(ExecuteBiasAddSetup(bias, state, mem_, kChannels), std::out_of_range);
}

TEST_F(ActStateTest, ScaleSetupLaysEightByteRecordsAcrossLanes) {
  ActState state(arch_);
  // Position j of dimension_start 0: lanes (8j mod 64) .. +7 of address 4 + 8j / 64.
  for (int k = 0; k < 8; ++k) {
    mem_[static_cast<size_t>(56 + k)][4] = static_cast<int8_t>(k + 1);
    mem_[static_cast<size_t>(k)][5] = static_cast<int8_t>(10 * (k + 1));
  }
  axo::ScaleSetup setup;
  setup.weight_addr = 4;
  setup.dimension_selector = 1;
  // Nine positions reach just past one row of 64 lanes: position 7 uses lanes 56 to 63 at address
  // 4, position 8 lanes 0 to 7 at address 5.
  setup.dimension_size = 9;
  setup.dimension_offset = 2;
  ExecuteScaleSetup(setup, state, mem_, kChannels);
  // Bytes 0-1 and 2-3 are little-endian sources, each less the offset 2: 513 - 2 = 511 and 1027 -
  // 2 = 1025. Bytes 4-5 are the weight, 1541, without the offset, and byte 7 gives the bits.
  EXPECT_EQ(state.scale_source[1][7], (std::vector<int16_t>{2 * 256 + 1 - 2, 4 * 256 + 3 - 2}));
  EXPECT_EQ(state.scale_weight[1][7], 6 * 256 + 5);
  EXPECT_EQ(state.scale_bits[1][7], 8);
  EXPECT_EQ(state.scale_source[1][8], (std::vector<int16_t>{20 * 256 + 10 - 2, 40 * 256 + 30 - 2}));
  EXPECT_EQ(state.scale_bits[1][8], 80);
  // The selector chose table 1, so table 0 keeps its zeros.
  EXPECT_EQ(state.scale_bits[0][8], 0);
}

}  // namespace
}  // namespace nyra::sim
