// The first-generation functional model on a small simulator with hand-filled memories: the
// convolution's taps, padding, signedness, wrap-around and small-channel lane groups against
// worked values and a slow reference, the tile load and store, and the decoding of simulator
// records with its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip_translate/orvik1/orvik1_sim_test_util.h"

namespace nyra::sim {
namespace {

namespace o1 = axo::orvik1;
using test::MakeSim;
using test::Record;
using test::SmallKeys;
using ::testing::HasSubstr;

constexpr int kC = 16;
const o1::Unit kConv{o1::Mod::Convolution, 0};

// Weight lane ic at weight_addr + tap × C + oc.
void SetWeight(Simulator& sim, uint32_t addr, int tap, int oc, int ic, int8_t w) {
  sim.weight_mem()[ic][addr + tap * kC + oc] = static_cast<uint8_t>(w);
}

// One input channel, one output channel: out[0] = sum over taps of w × x.
TEST(Orvik1Conv, FirstTapOverwritesUnlessAccumulating) {
  const auto sim = MakeSim(SmallKeys());
  sim->data_mem()[0][0] = 3;
  sim->data_mem()[0][1] = 5;
  SetWeight(*sim, 0, 0, 0, 0, 2);
  SetWeight(*sim, 0, 1, 0, 0, 7);
  o1::Convolution conv{.output_height = 1,
                       .output_width = 1,
                       .input_height = 1,
                       .input_width = 2,
                       .input_stride = 2,
                       .kernel_height = 1,
                       .kernel_width = 2,
                       .x_stride = 1,
                       .y_stride = 1};
  sim->acc_mem()[0][0] = 1000;
  sim->Execute(kConv, conv, debug::Location{}, false);
  EXPECT_EQ(sim->acc_mem()[0][0], 2 * 3 + 7 * 5);
  conv.accumulate = true;
  sim->acc_mem()[0][0] = 1000;
  sim->Execute(kConv, conv, debug::Location{}, false);
  EXPECT_EQ(sim->acc_mem()[0][0], 1000 + 2 * 3 + 7 * 5);
}

// A 3 × 3 kernel over a 1 × 1 input with padding 1: eight taps read the zero point.
TEST(Orvik1Conv, PaddedTapsAddWeightTimesZeroPoint) {
  const auto sim = MakeSim(SmallKeys());
  sim->data_mem()[0][0] = 4;
  for (int tap = 0; tap < 9; ++tap) SetWeight(*sim, 0, tap, 0, 0, static_cast<int8_t>(tap + 1));
  o1::Convolution conv{.output_height = 1,
                       .output_width = 1,
                       .input_height = 1,
                       .input_width = 1,
                       .input_stride = 1,
                       .top_pad = 1,
                       .left_pad = 1,
                       .kernel_height = 3,
                       .kernel_width = 3,
                       .x_stride = 1,
                       .y_stride = 1,
                       .zero_point = 10};
  sim->Execute(kConv, conv, debug::Location{}, false);
  EXPECT_EQ(sim->acc_mem()[0][0], (45 - 5) * 10 + 5 * 4);
  conv.zero_point = 0;
  sim->Execute(kConv, conv, debug::Location{}, false);
  EXPECT_EQ(sim->acc_mem()[0][0], 5 * 4);
}

// A zero point beyond 16 bits: the sum wraps to 32 bits, 40 × (2^30 + 1) + 5 × 4 = 10 × 2^32 + 60.
TEST(Orvik1Conv, WideZeroPointWraps) {
  const auto sim = MakeSim(SmallKeys());
  sim->data_mem()[0][0] = 4;
  for (int tap = 0; tap < 9; ++tap) SetWeight(*sim, 0, tap, 0, 0, static_cast<int8_t>(tap + 1));
  const o1::Convolution conv{.output_height = 1,
                             .output_width = 1,
                             .input_height = 1,
                             .input_width = 1,
                             .input_stride = 1,
                             .top_pad = 1,
                             .left_pad = 1,
                             .kernel_height = 3,
                             .kernel_width = 3,
                             .x_stride = 1,
                             .y_stride = 1,
                             .zero_point = 0x40000001u};
  sim->Execute(kConv, conv, debug::Location{}, false);
  EXPECT_EQ(sim->acc_mem()[0][0], 60);
}

struct ByteCase {
  const char* name;
  uint8_t input;
  bool signed_input;
  uint8_t weight;
  int32_t expected;
};

void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }

class Orvik1ConvBytes : public ::testing::TestWithParam<ByteCase> {};

TEST_P(Orvik1ConvBytes, ReadAsTheirSignedness) {
  const ByteCase& p = GetParam();
  const auto sim = MakeSim(SmallKeys());
  sim->data_mem()[3][0] = p.input;
  sim->weight_mem()[3][5] = p.weight;  // input channel 3, output channel 5
  const o1::Convolution conv{.output_height = 1,
                             .output_width = 1,
                             .input_height = 1,
                             .input_width = 1,
                             .input_stride = 1,
                             .kernel_height = 1,
                             .kernel_width = 1,
                             .x_stride = 1,
                             .y_stride = 1,
                             .signed_input = p.signed_input};
  sim->Execute(kConv, conv, debug::Location{}, false);
  EXPECT_EQ(sim->acc_mem()[5][0], p.expected);
}

INSTANTIATE_TEST_SUITE_P(Orvik1, Orvik1ConvBytes,
                         ::testing::ValuesIn(std::vector<ByteCase>{
                             {"FFSigned", 0xFF, true, 1, -1},
                             {"FFUnsigned", 0xFF, false, 1, 255},
                             {"Weight80", 3, false, 0x80, -384},
                             {"Weight80Signed", 0xFE, true, 0x80, 256},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Orvik1Conv, AccumulationWrapsAt32Bits) {
  const auto sim = MakeSim(SmallKeys());
  sim->data_mem()[0][0] = 1;
  SetWeight(*sim, 0, 0, 0, 0, 1);
  sim->acc_mem()[0][0] = std::numeric_limits<int32_t>::max();
  const o1::Convolution conv{.output_height = 1,
                             .output_width = 1,
                             .input_height = 1,
                             .input_width = 1,
                             .input_stride = 1,
                             .kernel_height = 1,
                             .kernel_width = 1,
                             .x_stride = 1,
                             .y_stride = 1,
                             .accumulate = true};
  sim->Execute(kConv, conv, debug::Location{}, false);
  EXPECT_EQ(sim->acc_mem()[0][0], std::numeric_limits<int32_t>::min());
}

// CH 16 and data_row_merge 4: four lane groups, one per tap of a 2 × 2 kernel. Lane 4g + j
// holds input channel j at tap g; its weight for output n sits at weight_addr + n.
TEST(Orvik1Conv, SmallChannelsUseOneLaneGroupPerTap) {
  const auto sim = MakeSim(SmallKeys());
  // A 2 × 2 input (stride 2), values 1 + 10 × (y × 2 + x) + j in channel j of every group.
  for (int l = 0; l < kC; ++l) {
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) sim->data_mem()[l][y * 2 + x] = 1 + 10 * (y * 2 + x) + l % 4;
    }
    sim->weight_mem()[l][8 + 2] = static_cast<uint8_t>(l + 1);  // output channel 2
  }
  const o1::Convolution conv{.output_addr = 3,
                             .output_height = 1,
                             .output_width = 1,
                             .input_height = 2,
                             .input_width = 2,
                             .input_stride = 2,
                             .weight_addr = 8,
                             .kernel_height = 2,
                             .kernel_width = 2,
                             .x_stride = 1,
                             .y_stride = 1,
                             .is_small = true};
  sim->Execute(kConv, conv, debug::Location{}, false);
  int32_t expected = 0;
  for (int g = 0; g < 4; ++g) {
    const int y = g / 2, x = g % 2;  // taps (0,0), (0,1), (1,0), (1,1)
    for (int j = 0; j < 4; ++j) expected += (4 * g + j + 1) * (1 + 10 * (y * 2 + x) + j);
  }
  EXPECT_EQ(sim->acc_mem()[2][3], expected);
  EXPECT_EQ(sim->acc_mem()[1][3], 0);
}

TEST(Orvik1Conv, SmallChannelsNeedAKernelWidthAndAMerge) {
  const o1::Convolution conv{.output_height = 1, .output_width = 1, .is_small = true};
  EXPECT_THROW(MakeSim(SmallKeys())->Execute(kConv, conv, debug::Location{}, false),
               std::invalid_argument);
  o1::Convolution wide = conv;
  wide.kernel_width = 1;
  EXPECT_THROW(
      MakeSim(SmallKeys({{"data_row_merge", "0"}}))->Execute(kConv, wide, debug::Location{}, false),
      std::invalid_argument);
  // Fewer lanes than a merge group: no tap, the output becomes 0.
  const auto sim = MakeSim(SmallKeys({{"data_row_merge", "32"}}));
  sim->acc_mem()[0][0] = 9;
  sim->Execute(kConv, wide, debug::Location{}, false);
  EXPECT_EQ(sim->acc_mem()[0][0], 0);
}

// A strided, padded 3 × 3 convolution with random bytes against a direct loop over the
// formula.
TEST(Orvik1Conv, MatchesASlowReference) {
  const auto sim = MakeSim(SmallKeys());
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int l = 0; l < kC; ++l) {
    for (int a = 0; a < 64; ++a) sim->data_mem()[l][a] = static_cast<uint8_t>(byte(rng));
    for (int a = 0; a < 9 * kC; ++a) sim->weight_mem()[l][a] = static_cast<uint8_t>(byte(rng));
  }
  const o1::Convolution conv{.output_addr = 5,
                             .output_height = 3,
                             .output_width = 4,
                             .input_height = 5,
                             .input_width = 6,
                             .input_stride = 7,
                             .top_pad = 1,
                             .left_pad = 2,
                             .kernel_height = 3,
                             .kernel_width = 3,
                             .x_stride = 2,
                             .y_stride = 1,
                             .zero_point = 3,
                             .signed_input = true};
  sim->Execute(kConv, conv, debug::Location{}, false);
  for (int oy = 0; oy < 3; ++oy) {
    for (int ox = 0; ox < 4; ++ox) {
      for (int n = 0; n < kC; ++n) {
        int32_t sum = 0;
        for (int ky = 0; ky < 3; ++ky) {
          for (int kx = 0; kx < 3; ++kx) {
            const int iy = oy - 1 + ky, ix = ox * 2 - 2 + kx;
            for (int c = 0; c < kC; ++c) {
              const int32_t x = iy >= 0 && iy < 5 && ix >= 0 && ix < 6
                                    ? static_cast<int8_t>(sim->data_mem()[c][iy * 7 + ix])
                                    : 3;
              sum += static_cast<int8_t>(sim->weight_mem()[c][(ky * 3 + kx) * kC + n]) * x;
            }
          }
        }
        EXPECT_EQ(sim->acc_mem()[n][5 + oy * 4 + ox], sum) << oy << "," << ox << "," << n;
      }
    }
  }
}

TEST(Orvik1Conv, AddressesAreRangeChecked) {
  const auto sim = MakeSim(SmallKeys());
  const uint32_t acc = static_cast<uint32_t>(sim->acc_mem()[0].size());
  const o1::Convolution conv{.output_addr = acc,
                             .output_height = 1,
                             .output_width = 1,
                             .input_height = 1,
                             .input_width = 1,
                             .input_stride = 1,
                             .kernel_height = 1,
                             .kernel_width = 1};
  try {
    sim->Execute(kConv, conv, debug::Location{}, false);
    ADD_FAILURE() << "expected std::out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "vector::_M_range_check: __n (which is " +
                                         std::to_string(acc) + ") >= this->size() (which is " +
                                         std::to_string(acc) + ")");
  }
}

TEST(Orvik1Store, OnePixelWritesChBytes) {
  const auto sim = MakeSim(SmallKeys());
  sim->ResizeDataBuffer(64);
  for (int c = 0; c < kC; ++c) sim->data_mem()[c][30] = static_cast<uint8_t>(100 + c);
  sim->Apply(
      o1::Unit{o1::Mod::StoreTile, 0},
      SimInstruction{
          o1::StoreTile{
              .local_addr = 30, .ddr_offset = 8, .tile_height = 1, .tile_width = 1, .stride = 1},
          {}});
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(sim->data_buffer()[k], k >= 8 && k < 8 + kC ? 100 + k - 8 : 0) << k;
  }
}

// Rows of the tile are tile_width apart in data memory and stride pixels apart outside.
TEST(Orvik1Store, RowsAtTheirStrides) {
  const auto sim = MakeSim(SmallKeys());
  sim->ResizeDataBuffer(kC * 8);
  for (int c = 0; c < kC; ++c) {
    for (int a = 0; a < 4; ++a) sim->data_mem()[c][10 + a] = static_cast<uint8_t>(a * 16 + c);
  }
  sim->Apply(
      o1::Unit{o1::Mod::StoreTile, 1},
      SimInstruction{
          o1::StoreTile{.local_addr = 10, .tile_height = 2, .tile_width = 2, .stride = 3}, {}});
  for (int h = 0; h < 2; ++h) {
    for (int w = 0; w < 2; ++w) {
      for (int c = 0; c < kC; ++c) {
        EXPECT_EQ(sim->data_buffer()[kC * (h * 3 + w) + c], (h * 2 + w) * 16 + c);
      }
    }
  }
  EXPECT_THROW(
      sim->Apply(
          o1::Unit{o1::Mod::StoreTile, 0},
          SimInstruction{o1::StoreTile{.ddr_offset = kC * 8 - 1, .tile_height = 1, .tile_width = 1},
                         {}}),
      std::out_of_range);
}

// With duplicate set, lane c receives external channel c mod data_row_merge.
TEST(Orvik1Load, DuplicateFillsEveryLaneGroup) {
  const auto sim = MakeSim(SmallKeys());
  sim->ResizeDataBuffer(8);
  for (int k = 0; k < 8; ++k) sim->data_buffer()[k] = static_cast<uint8_t>(50 + k);
  sim->Execute(o1::Unit{o1::Mod::LoadTile, 0},
               o1::LoadTile{.local_addr = {7},
                            .ddr_offset = 2,
                            .tile_height = 1,
                            .tile_width = 1,
                            .tile_depth = 3,
                            .stride = 1,
                            .duplicate = true},
               debug::Location{});
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(sim->data_mem()[c][7], c % 4 < 3 ? 52 + c % 4 : 0) << c;
  }
}

// --- simulator records ---

TEST(Orvik1Decode, EveryKindComesBackAsWritten) {
  const std::vector<o1::Orvik1Instruction> all = {
      o1::Convolution{.output_addr = 1,
                      .kernel_width = 3,
                      .zero_point = 200,
                      .is_small = true,
                      .chain_position = 2,
                      .reduct_mode = 3,
                      .reduct_sync_fix = 1},
      o1::DepthwiseConv{.input_addr = 9, .wait_for_idle = true},
      o1::LoadTile{.local_addr = {1, 2}, .tile_depth = 3, .local_stride = 5, .duplicate = true},
      o1::StoreTile{.local_addr = 4, .ddr_offset = 70000, .stride = 2},
      o1::LoadWeight{.dest_addr = {8}, .count = 12},
      o1::BiasAddSetup{.enable_flag = true, .weight_addr = 6},
      o1::ActivationSetup{.enable_flag = true, .activation_type = 2},
      o1::RequantizeSetup{.slot_selector = 2, .input_zero_point = 250},
      o1::ScaleSetup{.dimension_selector = 1, .dimension_offset = -4},
      o1::RunPipeline{
          .pattern_selector = 3, .output_addr = {5, 6}, .output_stride = 9, .signed_output = true},
      o1::RunScale{.output_addr = {3}, .signed_input = true},
      o1::RunMaxPool{.output_addr = {2}, .pad_value = 128},
  };
  o1::Sema sema{{o1::Mod::LoadTile, 0}, {o1::Mod::Convolution, 1}, o1::Mem::DataMem, 0};
  debug::Location location;
  location.tensor.id = "x";
  location.pane = 3;
  for (size_t k = 0; k < all.size(); ++k) {
    o1::Orvik1Instruction instr = all[k];
    std::visit(
        [&](auto& i) {
          i.decs[sema] = true;
          i.incs[sema] = false;
        },
        instr);
    const SimInstruction decoded = DecodeSerDes(Record(instr, location));
    ASSERT_EQ(decoded.instruction.index(), k);
    EXPECT_EQ(decoded.instruction, instr);
    EXPECT_EQ(decoded.location.tensor.id, "x");
    EXPECT_EQ(decoded.location.pane, 3);
  }
}

std::string DecodeError(const std::vector<uint8_t>& bytes) {
  try {
    DecodeSerDes(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(Orvik1Decode, MalformedRecordsThrowTheirTexts) {
  std::vector<uint8_t> good = Record(o1::BiasAddSetup{});
  ASSERT_EQ(good[0], 0xB9);
  std::vector<uint8_t> not_a_structure = good;
  not_a_structure[0] = 0xB8;
  EXPECT_THAT(DecodeError(not_a_structure),
              HasSubstr("Check failed: !status.has_error() Error deserializing: "));
  std::vector<uint8_t> three_members = good;
  three_members[1] = 3;
  EXPECT_EQ(DecodeError(three_members),
            "Check failed: !status.has_error() Error deserializing: Invalid Member Count");
  EXPECT_EQ(DecodeError({}), "Check failed: !status.has_error() Error deserializing: Stream Error");
  compile::SerDesInstruction empty;
  EXPECT_EQ(DecodeError(compile::WriteSimRecord(empty)), "Check failed: false Found empty variant");
}

}  // namespace
}  // namespace nyra::sim
