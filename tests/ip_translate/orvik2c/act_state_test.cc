// Activation-unit tables: what each setup loads from which lanes and bytes of the weight
// memory, on 64 channels.
#include "ip_translate/orvik2c/act_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim_test_util.h"

namespace nyra::sim {
namespace {

// Serves both as the lane count of the fixture's memory and as the channel count passed to the
// setups. It is an int, so lane loops cast before indexing.
constexpr int kChannels = 64;

// Tests write weights into mem_, run a setup against an ActState built from arch_, then compare
// its tables. Memory starts as 32 zero bytes per lane, so an address no test wrote reads as 0.
class ActStateTest : public ::testing::Test {
 protected:
  ActStateTest() : arch_(testing::MainPreset()), mem_(kChannels, std::vector<int8_t>(32)) {}

  // Writes a little-endian 32-bit word into one lane.
  void PutWord(int lane, size_t addr, uint32_t word) {
    // The lowest byte goes to addr: 500 is 0x1F4, stored as F4, 01, 00, 00. Indexing is unchecked,
    // so addr must be at most 28 in a 32-byte lane.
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
  // Comparing whole vectors pins the length as well as the zeros. The bf16 bias has 32 entries
  // where the integer bias has 64, which is why the two halves of the lanes share it in the next
  // test.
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
  for (int lane = 0; lane < kChannels; ++lane) {
    PutWord(lane, 8, 100 + lane);
    // The scale word follows the bias word, at weight_addr + 4. The 100 and 500 bases tell a bias
    // from a scale if the two were swapped.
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

  // New scale words separate kept entries from reloaded ones. After the second call entry 0 must
  // still be 500; reading lane 0 again would make it 900. Entry 32 comes from lane 32, so it is
  // 932.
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
  // Address 0 still holds zeros, so a load made despite the cleared flag would turn bias 0 from
  // 132 into 0.
  setup.weight_addr = 0;
  ExecuteBf16BiasAddSetup(setup, state, mem_, kChannels);
  EXPECT_FALSE(state.bf16_bias_enable);
  EXPECT_TRUE(state.bf16_scale_enable);
  EXPECT_EQ(state.bf16_bias[0], 132u);
}

TEST_F(ActStateTest, ApproxAndConversionSetupsReadTheirLanes) {
  // Must precede the construction of the state: the setup call is given no arch, so the table
  // depth reaches it through the state.
  arch_.lut_approx_depth = 16;
  ActState state(arch_);
  // The low half of the word is the slope and the high half the intercept. Lane 15 holds
  // 0x400F000F, giving slope 0x000F and intercept 0x400F.
  for (int lane = 0; lane < kChannels; ++lane) PutWord(lane, 0, (0x4000u + lane) << 16 | lane);
  axo::ApproxSetupBf16 approx;
  // The low 16 bits are what counts: the scale becomes 0x3F80 (1.0) and the 0x1234 is dropped.
  // Likewise the zero point below becomes 0, although its high half is 0x4000.
  approx.act_scale_inv = 0x12343F80;
  approx.act_zero_point = 0x40000000;
  ExecuteBf16ApproxSetup(approx, state, mem_, kChannels);
  // Stops the test here on a wrong depth, since the next lines index entry 15.
  ASSERT_EQ(state.lut_slope.size(), 16u);
  EXPECT_EQ(state.lut_slope[15].Raw(), 15);
  EXPECT_EQ(state.lut_intercept[15].Raw(), 0x400F);
  EXPECT_EQ(state.lut_scale.Raw(), 0x3F80);
  EXPECT_EQ(state.lut_zero_point.Raw(), 0);
  // 0 falls into segment 0: slope 0, intercept 0x4000 (2.0).
  EXPECT_EQ(LutApprox(brain_float::bf16::FromRaw(0), state).Raw(), 0x4000);

  axo::ConversionSetupBf16 conversion;
  conversion.ch_half = true;
  ExecuteConversionSetup(conversion, state, mem_, kChannels);
  // Lane 31 holds 31 in its low half, so a 0 here shows that the upper-half setup left the lower
  // entries alone.
  EXPECT_EQ(state.conversion_scale[31].Raw(), 0);
  EXPECT_EQ(state.conversion_scale[32].Raw(), 32);
  EXPECT_EQ(state.conversion_zero_point[63].Raw(), 0x403F);
}

TEST_F(ActStateTest, ActivationSetupReadsClipThenOffset) {
  ActState state(arch_);
  for (int lane = 0; lane < kChannels; ++lane) {
    PutWord(lane, 0, 7);
    // Stored as 0xFFFFFFFD, so the offset must come back as a signed word.
    PutWord(lane, 4, static_cast<uint32_t>(-3));
  }
  axo::ActivationSetup setup;
  setup.activation_type = 3;
  ExecuteActivationSetup(setup, state, mem_, kChannels);
  EXPECT_EQ(state.activation_clip_max[63], 7);
  EXPECT_EQ(state.activation_offset[63], -3);
  // Type 1 takes the offset from the first word, where type 3 has the clip maximum. The -3 stays
  // at address 4, so reading the old place would give -3 instead of 11, and the clip maximum must
  // keep its 7.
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
    // The shift is a single signed byte directly after the four-byte multiplier at 16 to 19.
    mem_[static_cast<size_t>(lane)][20] = -5;
  }
  axo::RequantizeSetup requant;
  requant.slot_selector = 2;
  requant.weight_addr = 16;
  // The zero point keeps its low byte: 0x180 becomes 0x80, which is -128 as int8_t. Clamping would
  // give 127 instead.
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
  // Reads the same words as the multipliers did, so channel 63 gets 1000 + 63.
  ExecuteBiasAddSetup(bias, state, mem_, kChannels);
  EXPECT_EQ(state.bias[63], 1063);
  bias.weight_addr = 30;  // bytes 30 to 33: past the lane
  EXPECT_THROW(ExecuteBiasAddSetup(bias, state, mem_, kChannels), std::out_of_range);
}

TEST_F(ActStateTest, ScaleSetupLaysEightByteRecordsAcrossLanes) {
  ActState state(arch_);
  // Position j of dimension_start 0: lanes (8j mod 64) .. +7 of address 4 + 8j / 64.
  for (int k = 0; k < 8; ++k) {
    // This is record 7, the last one at address 4, in lanes 56 to 63 with bytes 1 to 8. The next
    // line writes record 8, which wraps to lanes 0 to 7 at address 5 with bytes 10 to 80.
    mem_[static_cast<size_t>(56 + k)][4] = static_cast<int8_t>(k + 1);
    mem_[static_cast<size_t>(k)][5] = static_cast<int8_t>(10 * (k + 1));
  }
  axo::ScaleSetup setup;
  setup.weight_addr = 4;
  setup.dimension_selector = 1;
  // Nine records are the fewest that cross from one address to the next.
  setup.dimension_size = 9;
  setup.dimension_offset = 2;
  ExecuteScaleSetup(setup, state, mem_, kChannels);
  // Bytes 0-1 and 2-3 are the two sources, low byte first, with dimension_offset taken off both:
  // 513 - 2 = 511 and 1027 - 2 = 1025. Bytes 4-5 are the weight, which the offset does not touch,
  // and byte 7 is the bit count.
  EXPECT_EQ(state.scale_source[1][7], (std::vector<int16_t>{2 * 256 + 1 - 2, 4 * 256 + 3 - 2}));
  EXPECT_EQ(state.scale_weight[1][7], 6 * 256 + 5);
  EXPECT_EQ(state.scale_bits[1][7], 8);
  EXPECT_EQ(state.scale_source[1][8], (std::vector<int16_t>{20 * 256 + 10 - 2, 40 * 256 + 30 - 2}));
  EXPECT_EQ(state.scale_bits[1][8], 80);
  EXPECT_EQ(state.scale_bits[0][8], 0);
}

// Setups whose bytes run past the weight memory: std::out_of_range at the first byte outside,
// every table entry before it written and those after it as they were. A short lane the setup
// does not read changes nothing.
struct EntrySource {
  // One table entry is bytes consecutive addresses of a single lane, lowest byte first.
  size_t lane, addr, bytes;
};

// The function pointers take lambdas without captures. entries and sources must agree in length
// and order, because the test pairs them by index and written cuts both at the same place.
struct ShortMemoryCase {
  const char* name;
  size_t lanes;  // lanes of the memory, each 32 bytes of a pattern ...
  // Must be below lanes, since the test resizes this lane. A case about missing lanes uses lane 0
  // with 32 bytes, which cuts nothing.
  size_t short_lane;
  size_t short_bytes;  // ... but this one cut to short_bytes
  bool throws;
  void (*run)(ActState&, WeightMemory&);
  // The entries the setup fills, in the order it fills them, and where each comes from.
  std::vector<uint32_t> (*entries)(const ActState&);
  std::vector<EntrySource> (*sources)();
  // Equals the full entry count when nothing throws.
  size_t written;  // entries written before the throw
};

// The mask keeps bytes at 0 to 127, so signed storage and sign extension cannot alter an expected
// value. Neighbouring lanes differ by 5 and neighbouring addresses by 3 (mod 128), which exposes a
// read that is off by one.
uint8_t PatternByte(size_t lane, size_t addr) {
  return static_cast<uint8_t>((lane * 5 + addr * 3 + 1) & 0x7F);
}

// Entries of lanes first .. first + n - 1: one per lane at a0 (bytes b0 each), or, with b1, a
// second one per lane at a1 after each first.
std::vector<EntrySource> PerLane(size_t first, size_t n, size_t a0, size_t b0, size_t a1 = 0,
                                 size_t b1 = 0) {
  std::vector<EntrySource> s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back({first + i, a0, b0});
    if (b1 > 0) s.push_back({first + i, a1, b1});
  }
  return s;
}

// Record j of a scale setup lies across lanes 8j mod 64 .. + 7 at address 8j / 64; its bit
// count is the last byte.
std::vector<EntrySource> ScaleBits() {
  std::vector<EntrySource> s;
  // Record 7 has its count in lane 63 at address 0; record 8 has it in lane 7 at address 1.
  for (size_t j = 0; j < 9; ++j) s.push_back({8 * j % 64 + 7, 8 * j / 64, 1});
  return s;
}

std::vector<uint32_t> ScaleBitsOf(const ActState& s) {
  return std::vector<uint32_t>(s.scale_bits[0].begin(), s.scale_bits[0].begin() + 9);
}

void RunScaleSetup(ActState& s, WeightMemory& m) {
  axo::ScaleSetup r;
  r.dimension_size = 9;
  ExecuteScaleSetup(r, s, m, kChannels);
}

// Takes callables instead of vectors because some tables hold bf16 values that need Raw(). The a,
// b, a, b order has to match PerLane with two fields, or written would cut at the wrong entry.
template <typename A, typename B>
std::vector<uint32_t> Interleave(const A& a, const B& b, size_t first, size_t n) {
  std::vector<uint32_t> v;
  for (size_t i = first; i < first + n; ++i) {
    v.push_back(static_cast<uint32_t>(a(i)));
    v.push_back(static_cast<uint32_t>(b(i)));
  }
  return v;
}

std::vector<uint32_t> ConversionOf(const ActState& s, size_t first) {
  return Interleave([&](size_t i) { return s.conversion_scale[i].Raw(); },
                    [&](size_t i) { return s.conversion_zero_point[i].Raw(); }, first, 32);
}

const ShortMemoryCase kShortMemoryCases[] = {
    {"Bf16BiasAndScale", 64, 20, 6, true,
     [](ActState& s, WeightMemory& m) {
       axo::BiasAddSetupBf16 r;
       // Six bytes in lane 20 hold its bias but not its scale: 20 full lanes give 40 entries, plus
       // that bias, 41.
       r.enable_flag = r.scale_enable = true;
       ExecuteBf16BiasAddSetup(r, s, m, kChannels);
     },
     [](const ActState& s) {
       return Interleave([&](size_t c) { return s.bf16_bias[c]; },
                         [&](size_t c) { return s.bf16_scale[c]; }, 0, 32);
     },
     [] { return PerLane(0, 32, 0, 4, 4, 4); }, 41},
    {"Bf16BiasUpperHalfOnFewerLanes", 50, 0, 32, true,
     [](ActState& s, WeightMemory& m) {
       axo::BiasAddSetupBf16 r;
       // Lanes 32 to 49 exist, so 18 biases are written before lane 50 is missed.
       r.enable_flag = r.ch_half = true;
       ExecuteBf16BiasAddSetup(r, s, m, kChannels);
     },
     [](const ActState& s) {
       return std::vector<uint32_t>(s.bf16_bias.begin(), s.bf16_bias.end());
     },
     [] { return PerLane(32, 32, 0, 4); }, 18},
    {"Approx", 64, 33, 3, true,
     [](ActState& s, WeightMemory& m) {
       // Lane 33 has its slope but one byte of its intercept: 33 * 2 + 1 = 67.
       ExecuteBf16ApproxSetup(axo::ApproxSetupBf16{}, s, m, kChannels);
     },
     [](const ActState& s) {
       return Interleave([&](size_t i) { return s.lut_slope[i].Raw(); },
                         [&](size_t i) { return s.lut_intercept[i].Raw(); }, 0, 64);
     },
     [] { return PerLane(0, 64, 0, 2, 2, 2); }, 67},
    {"ConversionUpperHalf", 64, 50, 2, true,
     [](ActState& s, WeightMemory& m) {
       axo::ConversionSetupBf16 r;
       // Counting starts at lane 32, so lane 50 stops it after 18 * 2 + 1 = 37 entries.
       r.ch_half = true;
       ExecuteConversionSetup(r, s, m, kChannels);
     },
     [](const ActState& s) { return ConversionOf(s, 32); },
     [] { return PerLane(32, 32, 0, 2, 2, 2); }, 37},
    {"ConversionLowerHalfPassesAShortUpperLane", 64, 50, 2, false,
     [](ActState& s, WeightMemory& m) {
       ExecuteConversionSetup(axo::ConversionSetupBf16{}, s, m, kChannels);
     },
     [](const ActState& s) { return ConversionOf(s, 0); },
     [] { return PerLane(0, 32, 0, 2, 2, 2); }, 64},
    {"Int8BiasOnFewerLanes", 48, 0, 32, true,
     [](ActState& s, WeightMemory& m) {
       axo::BiasAddSetup r;
       r.enable_flag = true;
       r.weight_addr = 3;
       ExecuteBiasAddSetup(r, s, m, kChannels);
     },
     [](const ActState& s) { return std::vector<uint32_t>(s.bias.begin(), s.bias.end()); },
     [] { return PerLane(0, 64, 3, 4); }, 48},
    {"ActivationClipThenOffset", 64, 10, 6, true,
     [](ActState& s, WeightMemory& m) {
       axo::ActivationSetup r;
       r.activation_type = 3;
       ExecuteActivationSetup(r, s, m, kChannels);
     },
     [](const ActState& s) {
       return Interleave([&](size_t i) { return s.activation_clip_max[i]; },
                         [&](size_t i) { return s.activation_offset[i]; }, 0, 64);
     },
     [] { return PerLane(0, 64, 0, 4, 4, 4); }, 21},
    {"ActivationOffsetOnly", 64, 10, 3, true,
     [](ActState& s, WeightMemory& m) {
       axo::ActivationSetup r;
       // Three bytes cannot hold the word, so lane 10 writes nothing and 10 entries stand.
       r.activation_type = 1;
       ExecuteActivationSetup(r, s, m, kChannels);
     },
     [](const ActState& s) {
       return std::vector<uint32_t>(s.activation_offset.begin(), s.activation_offset.end());
     },
     [] { return PerLane(0, 64, 0, 4); }, 10},
    {"Requantize", 64, 63, 4, true,
     [](ActState& s, WeightMemory& m) {
       axo::RequantizeSetup r;
       // The last lane keeps its multiplier and loses the shift at byte 4: 63 * 2 + 1 = 127.
       r.slot_selector = 1;
       ExecuteRequantizeSetup(r, s, m, kChannels);
     },
     [](const ActState& s) {
       return Interleave([&](size_t i) { return s.requant_multiplier[1][i]; },
                         [&](size_t i) { return static_cast<uint8_t>(s.requant_shift[1][i]); }, 0,
                         64);
     },
     [] { return PerLane(0, 64, 0, 4, 4, 1); }, 127},
    {"ScalePassesAShortUnreadLane", 64, 62, 0, false, RunScaleSetup, ScaleBitsOf, ScaleBits, 9},
    {"ScaleStopsAtAShortRecord", 64, 63, 0, true, RunScaleSetup, ScaleBitsOf, ScaleBits, 7},
};

// Without this, GoogleTest would print the struct's raw bytes. It has to stay in the struct's
// namespace to be found.
void PrintTo(const ShortMemoryCase& c, std::ostream* os) { *os << c.name; }

class ActStateShortMemoryTest : public ::testing::TestWithParam<ShortMemoryCase> {};

TEST_P(ActStateShortMemoryTest, StopsAtTheFirstByteOutside) {
  const ShortMemoryCase& p = GetParam();
  WeightMemory mem(p.lanes, std::vector<int8_t>(32));
  for (size_t lane = 0; lane < p.lanes; ++lane) {
    for (size_t addr = 0; addr < 32; ++addr) {
      mem[lane][addr] = static_cast<int8_t>(PatternByte(lane, addr));
    }
  }
  // Cut after the fill, which indexes all 32 addresses; the bytes that remain keep their pattern.
  mem[p.short_lane].resize(p.short_bytes);
  ActState state(testing::MainPreset());
  if (p.throws) {
    EXPECT_THROW(p.run(state, mem), std::out_of_range);
  } else {
    EXPECT_NO_THROW(p.run(state, mem));
  }
  // Read even after a throw, as the entries written before it must remain in the state.
  const std::vector<uint32_t> got = p.entries(state);
  const std::vector<EntrySource> sources = p.sources();
  // The loop below indexes sources by the position in got.
  ASSERT_EQ(got.size(), sources.size());
  for (size_t i = 0; i < got.size(); ++i) {
    uint32_t want = 0;
    // Entries from written onward skip the loop and expect 0, their value in a fresh state.
    for (size_t b = 0; i < p.written && b < sources[i].bytes; ++b) {
      // Entry 40 of Bf16BiasAndScale is lane 20, address 0: bytes 0x65, 0x68, 0x6B, 0x6E give
      // 0x6E6B6865.
      want |= uint32_t{PatternByte(sources[i].lane, sources[i].addr + b)} << (8 * b);
    }
    EXPECT_EQ(got[i], want) << "entry " << i;
  }
}

// Case names become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Setups, ActStateShortMemoryTest, ::testing::ValuesIn(kShortMemoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
