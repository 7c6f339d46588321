// The generic IP encoding: widths, flag orders, layouts and lengths of the worked architecture,
// golden bits at minimum and maximum field values, the operand transforms, and the image.
#include "axo/axo_latest/ip-api/src/encoding/encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "axo/axo_latest/ip-api/src/encoding/unit_encoder.h"
#include "support/axo_encoding_test_util.h"

namespace nyra::axo {
namespace {

// These tests pin the exact bits the encoder produces for one unit's instructions and for a whole
// image. A test typically builds an Arch with WorkedArch, makes UnitEncoders from it, completes an
// instruction with WithFlags, encodes it, and reads single fields back by their index in the
// layout. WithFlags has to come before a successful Encode, because Encode looks up the semaphores
// of the unit's flag order in the instruction's maps and throws when one is absent. The image
// tests hand a map from units to instruction lists to Encoder and check the header words, the page
// starts and the decoded result. No mutable state is shared between tests.
constexpr Unit kConv0{Mod::Convolution, 0};
constexpr Unit kConv1{Mod::Convolution, 1};
constexpr Unit kAct0{Mod::Act, 0};
constexpr Unit kLoadT0{Mod::LoadTile, 0};
constexpr Unit kStore0{Mod::StoreTile, 0};
constexpr Unit kLoadW0{Mod::LoadWeight, 0};
constexpr Unit kLoadW1{Mod::LoadWeight, 1};

// The architecture of the worked example, with the unit counts and list capacity as given.
Arch WorkedArch(int32_t conv = 2, int32_t dw = 0, int32_t targets = 1, int32_t chain = 2,
                int32_t axi = 128, int32_t act = 1, int32_t movers = 1) {
  // The shifts start from int64_t because shifting a 32-bit int by 32 is undefined. movers sets
  // three unit counts, the last one doubled, so the default of 1 gives one LoadTile, one StoreTile
  // and two LoadWeight units. Tests pass these parameters by position: WorkedArch(2, 0, 1, 2, 128,
  // 0) is the architecture without an act unit.
  return Arch(32, 8, 32, 8, 4, 8192, 4, 8192, 512, 64, 64, 15, 31, 32, 63, 32768, int64_t{1} << 32,
              int64_t{1} << 32, 7201, axi, conv, dw, act, movers, movers, 2 * movers,
              Arch::TrueDual, 8, targets, chain, Arch::Horizontal);
}

using encoding_test::FieldOf;
using encoding_test::Hex;
using encoding_test::Pattern;
using encoding_test::WithFlags;

TEST(LatestEncoding, WorkedWidths) {
  const Arch a = WorkedArch();
  // Gathered into one vector so that a single comparison reports them together. The expected list
  // is matched by position, so a width added here needs its number at the same place there.
  const std::vector<int32_t> widths = {a.data_addr_bits,
                                       a.act_acc_addr_bits,
                                       a.unit_acc_addr_bits,
                                       a.weight_addr_bits,
                                       a.padded_tile_height_bits,
                                       a.padded_tile_width_bits,
                                       a.channels_bits,
                                       a.tile_height_bits,
                                       a.tile_width_bits,
                                       a.kernel_side_bits,
                                       a.pad_bits,
                                       a.pool_window_bits,
                                       a.data_buffer_addr_bits,
                                       a.weight_buffer_addr_bits,
                                       a.image_width_bits,
                                       a.stride_bits,
                                       a.weight_count_bits,
                                       a.reduction_index_bits,
                                       a.a_width};
  // A width must hold the largest value itself, not just the number of values below it: a tile
  // depth of 32 is stored as 32, which takes 6 bits rather than 5. Likewise 7201 lies between 4096
  // and 8192 and takes 13.
  EXPECT_EQ(widths, (std::vector<int32_t>{15, 11, 10, 15, 8, 8, 6, 7, 7, 5, 6, 6, 32, 32, 15, 7, 13,
                                          1, 8}));
  const UnitEncoders e(a);
  // Lt and Nl: the count fields of the LoadTile list and of the act-unit lists.
  EXPECT_EQ(e.At(kLoadT0).LayoutOf<LoadTile>().descs()[0].width, 1u);
  // The act-unit list has room for two addresses here and its count is stored minus one, so the
  // values 0 and 1 fit in one bit.
  EXPECT_EQ(e.At(kAct0).LayoutOf<RunPipeline>().descs()[2].width, 1u);
}

TEST(LatestEncoding, WorkedFlagOrders) {
  const std::map<Unit, FlagOrder> orders = ModuleFlagOrder(WorkedArch());
  const std::map<Unit, std::size_t> counts = {{kConv0, 5},  {kConv1, 5},  {kAct0, 8},  {kLoadT0, 5},
                                              {kStore0, 3}, {kLoadW0, 3}, {kLoadW1, 3}};
  ASSERT_EQ(orders.size(), counts.size());
  for (const auto& [unit, order] : orders) {
    EXPECT_EQ(order.decs.size(), counts.at(unit)) << unit;
    EXPECT_EQ(order.incs.size(), counts.at(unit)) << unit;
  }
  const FlagOrder& conv = orders.at(kConv0);
  const Mem acc0{Mem::AccMem, 0};
  // A Sema reads as from, to, memory, war. With war 0 the other unit has written what this one
  // will read. With war 1 the other unit has finished reading what this one will overwrite, as for
  // acc0, which Convolution 0 writes and the act unit reads.
  const std::vector<Sema> decs = {{kAct0, kConv0, Mem::DataMem, 0},
                                  {kLoadT0, kConv0, Mem::DataMem, 0},
                                  {kAct0, kConv0, acc0, 1},
                                  {kLoadW0, kConv0, Mem::WeightMem, 0},
                                  {kLoadW1, kConv0, Mem::WeightMem, 0}};
  // Entry i answers entry i of decs: from and to are swapped and war is flipped. For example,
  // decs[0] waits for the act unit's data, and incs[0] tells the act unit that this data has been
  // read.
  const std::vector<Sema> incs = {{kConv0, kAct0, Mem::DataMem, 1},
                                  {kConv0, kLoadT0, Mem::DataMem, 1},
                                  {kConv0, kAct0, acc0, 0},
                                  {kConv0, kLoadW0, Mem::WeightMem, 1},
                                  {kConv0, kLoadW1, Mem::WeightMem, 1}};
  EXPECT_EQ(conv.decs, decs);
  EXPECT_EQ(conv.incs, incs);
  std::vector<Unit> act_others;
  for (const Sema& s : orders.at(kAct0).decs) act_others.push_back(s.from);
  // Convolution 0 appears twice because it shares two memories with the act unit, the data memory
  // and its accumulator, and each has its own semaphore. The order matters as much as the content,
  // since a semaphore's position decides its flag bit.
  EXPECT_EQ(act_others, (std::vector<Unit>{kConv0, kConv1, kStore0, kLoadT0, kConv0, kConv1,
                                           kLoadW0, kLoadW1}));
  EXPECT_EQ(orders.at(kAct0).decs[3].war, 0u);  // LoadTile writes, the act unit reads
  EXPECT_EQ(orders.at(kAct0).decs[0].war, 1u);  // the act unit writes, Convolution 0 reads
}

TEST(LatestEncoding, WorkedBitSizesAndLengths) {
  const UnitEncoders e(WorkedArch());
  EXPECT_EQ(e.At(kConv0).LayoutOf<Convolution>().bit_size(), 149u);
  EXPECT_EQ(e.At(kConv0).LayoutOf<DepthwiseConv>().bit_size(), 149u);
  EXPECT_EQ(e.At(kConv0).instruction_length, 256u);
  EXPECT_EQ(e.At(kLoadT0).LayoutOf<LoadTile>().bit_size(), 105u);
  EXPECT_EQ(e.At(kLoadT0).instruction_length, 128u);
  EXPECT_EQ(e.At(kStore0).LayoutOf<StoreTile>().bit_size(), 101u);
  EXPECT_EQ(e.At(kStore0).instruction_length, 128u);
  EXPECT_EQ(e.At(kLoadW0).LayoutOf<LoadWeight>().bit_size(), 67u);
  EXPECT_EQ(e.At(kLoadW0).instruction_length, 128u);
  const UnitEncoder& act = e.At(kAct0);
  // BiasAddSetup shows how a size adds up: 3 opcode bits, 1 enable bit, 15 weight address bits, 8
  // dec flags and 8 inc flags make 35. RunMaxPool is the longest at 131 bits, just over 128, and
  // so pushes the length shared by the whole act unit to 256.
  EXPECT_EQ((std::vector<uint32_t>{
                act.LayoutOf<BiasAddSetup>().bit_size(), act.LayoutOf<ActivationSetup>().bit_size(),
                act.LayoutOf<RequantizeSetup>().bit_size(), act.LayoutOf<ScaleSetup>().bit_size(),
                act.LayoutOf<RunPipeline>().bit_size(), act.LayoutOf<RunScale>().bit_size(),
                act.LayoutOf<RunMaxPool>().bit_size()}),
            (std::vector<uint32_t>{35, 38, 52, 72, 95, 73, 131}));
  EXPECT_EQ(act.instruction_length, 256u);
  // A short act instruction has the common length, its bits above its size 0.
  const auto [bits, length] =
      e.Encode(kAct0, WithFlags(e, kAct0, BiasAddSetup{.weight_addr = 0x7fff}));
  EXPECT_EQ(length, 256);
  EXPECT_EQ((bits >> 35).none(), true);
}

// ---- golden bits ----

struct GoldenCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  bool wide;  // the 512-bit preset
  Unit unit;
  // A plain function pointer lets rows for different instruction types share one table; the type
  // is fixed by the Make instantiation that the row names.
  LatestIpInstruction (*make)(const UnitEncoders&, const Unit&, bool maximum);
  const char* minimum;
  const char* maximum;
};

// Convolution is the one type whose opcode depends on maximum, so its two golden strings cover
// both opcodes: the low two bits of the first word are 00 at the minimum and 10 at the maximum.
// DepthwiseConv keeps 01 in both.
template <typename R, uint64_t kOpcode>
LatestIpInstruction Make(const UnitEncoders& e, const Unit& unit, bool maximum) {
  // The plain convolution's opcode is 0, the transposed one's 2.
  return Pattern<R>(e, unit, maximum, std::is_same_v<R, Convolution> && !maximum ? 0 : kOpcode);
}

// The golden strings are the instruction's 32-bit words, first word first.
// clang-format off
constexpr GoldenCase kGolden[] = {
  {"Convolution", false, Unit{Mod::Convolution, 0}, &Make<Convolution, 2>,
   "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffe ffffffff ffffffff ffffffff 001fffff 00000000 00000000 00000000"},
  {"DepthwiseConv", false, Unit{Mod::Convolution, 0}, &Make<DepthwiseConv, 1>,
   "00000001 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff9 ffffcfff ffffffff fffffffc 001ff83f 00000000 00000000 00000000"},
  {"LoadTile", false, Unit{Mod::LoadTile, 0}, &Make<LoadTile, 0>,
   "00000000 00000000 00000020 00000000",
   "fffffffe ffffffff bfffffff 000001ff"},
  {"StoreTile", false, Unit{Mod::StoreTile, 0}, &Make<StoreTile, 0>,
   "00000000 00000000 00000020 00000000",
   "fffffffe ffffffff dfffffe0 0000001f"},
  {"LoadWeight", false, Unit{Mod::LoadWeight, 0}, &Make<LoadWeight, 0>,
   "00000000 00000000 00000000 00000000",
   "fffffffe ffffffff 00000007 00000000"},
  {"BiasAddSetup", false, Unit{Mod::Act, 0}, &Make<BiasAddSetup, 0>,
   "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff8 00000007 00000000 00000000 00000000 00000000 00000000 00000000"},
  {"ActivationSetup", false, Unit{Mod::Act, 0}, &Make<ActivationSetup, 1>,
   "00000001 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff9 0000003f 00000000 00000000 00000000 00000000 00000000 00000000"},
  {"RequantizeSetup", false, Unit{Mod::Act, 0}, &Make<RequantizeSetup, 2>,
   "00000002 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffa 000fffff 00000000 00000000 00000000 00000000 00000000 00000000"},
  {"ScaleSetup", false, Unit{Mod::Act, 0}, &Make<ScaleSetup, 4>,
   "00000004 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffc ffffffff 000000ff 00000000 00000000 00000000 00000000 00000000"},
  {"RunPipeline", false, Unit{Mod::Act, 0}, &Make<RunPipeline, 3>,
   "00000083 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffb ffffffff 7fffffbf 00000000 00000000 00000000 00000000 00000000"},
  {"RunScale", false, Unit{Mod::Act, 0}, &Make<RunScale, 5>,
   "0000000d 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffd fffeffff 000001ff 00000000 00000000 00000000 00000000 00000000"},
  {"RunMaxPool", false, Unit{Mod::Act, 0}, &Make<RunMaxPool, 6>,
   "0000000e 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffe fffeffff ffffffff ffffffff 00000007 00000000 00000000 00000000"},
  {"ConvolutionWide", true, Unit{Mod::Convolution, 0}, &Make<Convolution, 2>,
   "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffe ffffffff ffffffff ffffffff 1fffffff 00000000 00000000 00000000"},
  {"DepthwiseConvWide", true, Unit{Mod::Convolution, 0}, &Make<DepthwiseConv, 1>,
   "00000001 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff1 fffc3fff ffffffff fffffe1f 1ff81fff 00000000 00000000 00000000"},
  {"LoadTileWide", true, Unit{Mod::LoadTile, 0}, &Make<LoadTile, 0>,
   "00000001 00000000 00800000 00000000",
   "ffffffff ffffffff ffffffff 1ffeffff"},
  {"StoreTileWide", true, Unit{Mod::StoreTile, 0}, &Make<StoreTile, 0>,
   "00000000 00000000 00000080 00000000",
   "fffffffe ffffffff 7fffff81 0000007f"},
  {"LoadWeightWide", true, Unit{Mod::LoadWeight, 0}, &Make<LoadWeight, 0>,
   "00000001 00000000 00000000 00000000",
   "ffffffff ffffffff 007fffff 00000000"},
  {"BiasAddSetupWide", true, Unit{Mod::Act, 0}, &Make<BiasAddSetup, 0>,
   "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff8 000000ff 00000000 00000000 00000000 00000000 00000000 00000000"},
  {"ActivationSetupWide", true, Unit{Mod::Act, 0}, &Make<ActivationSetup, 1>,
   "00000001 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff9 000007ff 00000000 00000000 00000000 00000000 00000000 00000000"},
  {"RequantizeSetupWide", true, Unit{Mod::Act, 0}, &Make<RequantizeSetup, 2>,
   "00000002 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffa 01ffffff 00000000 00000000 00000000 00000000 00000000 00000000"},
  {"ScaleSetupWide", true, Unit{Mod::Act, 0}, &Make<ScaleSetup, 4>,
   "00000004 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffc ffffffff 00001fff 00000000 00000000 00000000 00000000 00000000"},
  {"RunPipelineWide", true, Unit{Mod::Act, 0}, &Make<RunPipeline, 3>,
   "00000103 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "ffffff7b ffffffff f3ffffff 00ffffff 00000000 00000000 00000000 00000000"},
  {"RunScaleWide", true, Unit{Mod::Act, 0}, &Make<RunScale, 5>,
   "00000015 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff5 ffffffff ffffffe7 00000001 00000000 00000000 00000000 00000000"},
  {"RunMaxPoolWide", true, Unit{Mod::Act, 0}, &Make<RunMaxPool, 6>,
   "00000016 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff6 ffffffff ffffffe7 ffffffff 07ffffff 00000000 00000000 00000000"},
};
// clang-format on

class LatestGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(LatestGolden, MinimumAndMaximumFields) {
  const GoldenCase& c = GetParam();
  const Arch arch = c.wide ? Arch::FromString("arch: AXOK160R0001").value() : WorkedArch();
  const UnitEncoders e(arch);
  // The two extremes expose different errors. The minimum shows bits that are set even when fields
  // are at their lowest, and the maximum shows where fields begin and end: BiasAddSetup fills bits
  // 3 to 34, which is fffffff8 followed by 00000007.
  for (const bool maximum : {false, true}) {
    const LatestIpInstruction i = c.make(e, c.unit, maximum);
    const auto [bits, length] = e.Encode(c.unit, i);
    EXPECT_EQ(Hex(bits, length), maximum ? c.maximum : c.minimum) << (maximum ? "max" : "min");
    // Decoding gives every field back: re-encoding is the identity on bits.
    const LatestIpInstruction decoded = e.Decode(c.unit, bits);
    // The index names the variant alternative, so this checks that the opcode led back to the same
    // instruction type before any bits are compared.
    EXPECT_EQ(decoded.index(), i.index());
    EXPECT_EQ(e.Encode(c.unit, decoded).first, bits);
    // Equality of the fields is required only at the maximum. A zero can stand for a default that
    // is resolved while encoding: a LoadTile depth of 0 is written as 32 and comes back as 32, so
    // such an instruction returns with the same bits but a different value.
    if (maximum) {
      EXPECT_EQ(decoded, i);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Latest, LatestGolden, testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- operand transforms and edge cases ----

TEST(LatestEncoding, WideValuesKeepTheirLowBits) {
  const UnitEncoders e(WorkedArch());
  // 300 is 256 + 44, and the bit worth 256 lies above the field, so 44 remains. An oversized value
  // is cut silently rather than refused, unlike an address list with too many entries.
  EXPECT_EQ(FieldOf(e, kConv0, WithFlags(e, kConv0, Convolution{.output_height = 300}), 3), 44u);
}

TEST(LatestEncoding, LockGroup) {
  // Four Convolution units are needed for unit 3 to exist, since encoding for a unit the
  // architecture lacks throws.
  const UnitEncoders e(WorkedArch(4));
  const Unit conv3{Mod::Convolution, 3};
  // The signed value has to land in an unsigned field: -1 is stored as 1, which keeps it apart
  // from group 0, stored as 0.
  EXPECT_EQ(FieldOf(e, conv3, WithFlags(e, conv3, Convolution{.lock_group = -1}), 1), 1u);
  EXPECT_EQ(FieldOf(e, conv3, WithFlags(e, conv3, Convolution{.lock_group = 0}), 1), 0u);
}

TEST(LatestEncoding, TransposedOpcodeAndCountsMinusOne) {
  const UnitEncoders e(WorkedArch());
  const LatestIpInstruction c = WithFlags(e, kConv0, Convolution{.is_transposed = true});
  // is_transposed has no field of its own in this check; it selects opcode 2 in place of 0. The
  // two counts below are stored minus one, so a count of 1 takes the value 0.
  EXPECT_EQ(FieldOf(e, kConv0, c, 0), 2u);
  EXPECT_EQ(FieldOf(e, kConv0, c, 7), 0u);   // d_cnt 1
  EXPECT_EQ(FieldOf(e, kConv0, c, 15), 0u);  // w_cnt 1
}

TEST(LatestEncoding, DepthwiseZeroFields) {
  const UnitEncoders e(WorkedArch(2, 2));
  // A DepthwiseConv instruction can be encoded for a dedicated unit and for a Convolution unit,
  // and it must meet the same rules on both.
  for (const Unit unit : {Unit{Mod::DepthwiseConv, 1}, kConv1}) {
    const auto [bits, length] = e.Encode(unit, WithFlags(e, unit, DepthwiseConv{}));
    const auto& descs = e.At(unit).LayoutOf<DepthwiseConv>().descs();
    EXPECT_EQ(GetBits(bits, 0, 2), 1u);
    // These positions stay zero for a depthwise instruction. The golden maximum shows it for field
    // 1: fffffff9 ends in binary 1001, where the low two bits are the opcode 01 and the next bit,
    // field 1, is still 0.
    for (const std::size_t f : {1, 6, 7, 14, 15, 25, 26, 27}) {
      EXPECT_EQ(GetBits(bits, descs[f].start, descs[f].width), 0u) << unit << " field " << f;
    }
  }
}

TEST(LatestEncoding, TileDefaults) {
  const UnitEncoders e(WorkedArch());
  const LatestIpInstruction load =
      WithFlags(e, kLoadT0, LoadTile{.local_addr = {5}, .tile_width = 9});
  // Zero means "use the default" for both fields, and the encoder writes the resolved number: the
  // depth becomes the 32 channels of the architecture and the stride becomes the tile width, here
  // 9. The StoreTile below follows the same rule with a width of 7.
  EXPECT_EQ(FieldOf(e, kLoadT0, load, 5), 32u);  // tile_depth 0
  EXPECT_EQ(FieldOf(e, kLoadT0, load, 6), 9u);   // local_stride 0
  const LatestIpInstruction store = WithFlags(e, kStore0, StoreTile{.tile_width = 7});
  EXPECT_EQ(FieldOf(e, kStore0, store, 5), 32u);
  EXPECT_EQ(FieldOf(e, kStore0, store, 6), 7u);
}

TEST(LatestEncoding, LoadTileListSorted) {
  const UnitEncoders e(WorkedArch(2, 0, 2));
  // The addresses are given in descending order on purpose. They are stored ascending, so the bits
  // do not record the order the caller used. Two entries give a count field of 1.
  const LatestIpInstruction load = WithFlags(e, kLoadT0, LoadTile{.local_addr = {300, 100}});
  EXPECT_EQ(FieldOf(e, kLoadT0, load, 0), 1u);
  EXPECT_EQ(FieldOf(e, kLoadT0, load, 1, 0), 100u);
  EXPECT_EQ(FieldOf(e, kLoadT0, load, 1, 1), 300u);
}

TEST(LatestEncoding, RunPipelineList) {
  const UnitEncoders e(WorkedArch());
  const LatestIpInstruction plain = WithFlags(
      e, kAct0, RunPipeline{.pattern_selector = 3, .output_addr = {500}, .input1_addr = 200});
  // With selector 3 the address 200 of input1 stays out of the list. One entry gives a count of 0,
  // the unused second slot reads 0, and so does the input's index in field 8.
  EXPECT_EQ(FieldOf(e, kAct0, plain, 2), 0u);
  EXPECT_EQ(FieldOf(e, kAct0, plain, 3, 0), 500u);
  EXPECT_EQ(FieldOf(e, kAct0, plain, 3, 1), 0u);
  EXPECT_EQ(FieldOf(e, kAct0, plain, 8), 0u);
  const LatestIpInstruction two = WithFlags(
      e, kAct0, RunPipeline{.pattern_selector = 4, .output_addr = {500}, .input1_addr = 200});
  // With selector 4 the input address joins the output addresses in the sorted list: 200 and 500,
  // count 1. Field 8 is the position of the input in that list, here 0, and it lets Decode
  // separate the input from the outputs again.
  EXPECT_EQ(FieldOf(e, kAct0, two, 2), 1u);
  EXPECT_EQ(FieldOf(e, kAct0, two, 3, 0), 200u);
  EXPECT_EQ(FieldOf(e, kAct0, two, 3, 1), 500u);
  EXPECT_EQ(FieldOf(e, kAct0, two, 8), 0u);
  EXPECT_EQ(e.Decode(kAct0, e.Encode(kAct0, two).first), two);
  // An empty list stores all ones in its count.
  EXPECT_EQ(FieldOf(e, kAct0, WithFlags(e, kAct0, RunPipeline{.pattern_selector = 1}), 2), 1u);
}

TEST(LatestEncoding, RunScaleKeepsEqualEntries) {
  const UnitEncoders e(WorkedArch());
  const LatestIpInstruction s =
      WithFlags(e, kAct0, RunScale{.output_addr = {70}, .input_addr = 70});
  // Equal addresses are not merged: an input and an output at 70 take two slots, so the count
  // field is 1. The input's index is then that of the first match, 0.
  EXPECT_EQ(FieldOf(e, kAct0, s, 1), 1u);
  EXPECT_EQ(FieldOf(e, kAct0, s, 2, 0), 70u);
  EXPECT_EQ(FieldOf(e, kAct0, s, 2, 1), 70u);
  EXPECT_EQ(FieldOf(e, kAct0, s, 5), 0u);
  const LatestIpInstruction m =
      WithFlags(e, kAct0, RunMaxPool{.output_addr = {10}, .input_addr = 90});
  // Here the input sorts after the output, 10 before 90, so its index is 1. Together with the case
  // above, both values of the one-bit index are covered.
  EXPECT_EQ(FieldOf(e, kAct0, m, 5), 1u);
  EXPECT_EQ(e.Decode(kAct0, e.Encode(kAct0, m).first), m);
}

TEST(LatestEncoding, NoDataTargets) {
  const UnitEncoders e(WorkedArch(2, 0, 0));
  const Layout<RunPipeline>& layout = e.At(kAct0).LayoutOf<RunPipeline>();
  // Without data targets the list keeps a single slot, so neither the count nor the input's index
  // has anything to distinguish and both shrink to zero bits. The descriptors stay in place, which
  // keeps the field numbers the same for different architectures.
  EXPECT_EQ(layout.descs()[2].width, 0u);
  EXPECT_EQ(layout.descs()[3].repeat, 1u);
  EXPECT_EQ(layout.descs()[8].width, 0u);
}

TEST(LatestEncoding, FlagBits) {
  const UnitEncoders e(WorkedArch());
  const FlagOrder& order = e.flag_orders().at(kConv0);
  Convolution c = WithFlags(e, kConv0, Convolution{});
  // Flag i of the order is bit i of its field, lowest bit first. Setting decs[1] therefore gives
  // 0b00010, and incs[4] gives 0b10000.
  c.decs[order.decs[1]] = true;
  c.incs[order.incs[4]] = true;
  const auto& descs = e.At(kConv0).LayoutOf<Convolution>().descs();
  EXPECT_EQ(FieldOf(e, kConv0, c, 28), 0b00010u);
  EXPECT_EQ(FieldOf(e, kConv0, c, 29), 0b10000u);
  // The inc flags are the last field, so their end is also the size of the whole layout.
  EXPECT_EQ(descs[29].start + descs[29].width, 149u);
  // A semaphore outside the order changes nothing; one missing from the map is refused.
  Convolution extra = c;
  extra.decs[Sema{kStore0, kLoadT0, Mem::ExternalDataBuf, 1}] = true;
  EXPECT_EQ(e.Encode(kConv0, extra).first, e.Encode(kConv0, c).first);
  Convolution missing = c;
  missing.incs.erase(order.incs[0]);
  EXPECT_THROW(e.Encode(kConv0, missing), std::out_of_range);
}

TEST(LatestEncoding, Refusals) {
  const UnitEncoders e(WorkedArch());
  // The message is checked as well as the type, which EXPECT_THROW cannot do. The act unit has no
  // layout for a Convolution, and the failed lookup surfaces as the text that libstdc++ gives for
  // std::map::at.
  try {
    e.Encode(kAct0, WithFlags(e, kAct0, Convolution{}));
    // Without this line the test would pass when nothing is thrown, because the catch block
    // holding the checks would simply be skipped.
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "map::at");
  }
  // Two Convolution units are numbered 0 and 1, so index 2 is the first one past the end.
  EXPECT_THROW(e.Encode(Unit{Mod::Convolution, 2}, Convolution{}), std::out_of_range);
  try {
    // One data target leaves the LoadTile list room for one address, so the second is refused
    // instead of being dropped. The message must name the broken condition, the instruction and
    // the unit.
    e.Encode(kLoadT0, WithFlags(e, kLoadT0, LoadTile{.local_addr = {1, 2}}));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("value.size() <= data_field.repeat"), std::string::npos) << what;
    EXPECT_NE(what.find("LoadTile"), std::string::npos) << what;
    EXPECT_NE(what.find("LoadTile<0>"), std::string::npos) << what;
  }
  // Architectures the encoding has no layout for.
  EXPECT_THROW(Encoder(WorkedArch(2, 0, 1, 2, 128, 0)), std::invalid_argument);
  EXPECT_THROW(Encoder(WorkedArch(2, 0, 1, 0)), std::invalid_argument);
  Arch huge_buffers = WorkedArch();
  // Overwritten on the finished Arch, which otherwise gets 32 here.
  huge_buffers.data_buffer_addr_bits = 64;
  // The braces are needed: written with parentheses as a statement of its own,
  // Encoder(huge_buffers) would declare a new variable called huge_buffers instead of building an
  // encoder from the existing one.
  EXPECT_THROW(Encoder{huge_buffers}, std::invalid_argument);
  // A unit without dependencies has no flag order: no encoder can be built.
  try {
    // The arguments remove the convolutions and the movers and keep one act unit, which is left
    // with no other unit to synchronise with.
    Encoder encoder(WorkedArch(0, 0, 1, 2, 128, 1, 0));
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "map::at");
  }
}

TEST(LatestEncoding, PrintsTheEncodedFields) {
  const UnitEncoders e(WorkedArch());
  BiasAddSetup b = WithFlags(e, kAct0, BiasAddSetup{.enable_flag = true, .weight_addr = 5});
  // Entry 7 is the last of the act unit's decs, the one from LoadWeight 1. Only flags that are set
  // are printed, so it appears alone and incs is empty.
  b.decs[e.flag_orders().at(kAct0).decs[7]] = true;
  std::ostringstream os;
  e.Print(os, kAct0, e.Encode(kAct0, b).first);
  EXPECT_EQ(os.str(),
            "BiasAddSetup(opcode=0, enable_flag=1, weight_addr=5, "
            "decs=(Sema(LoadWeight<1>,Act<0>,Mem::WeightMem<0>,RAW), ), incs=())");
}

// ---- image ----

TEST(LatestImage, WorkedImage) {
  const Encoder encoder(WorkedArch());
  // The image encoder takes finished instructions, so a separate UnitEncoders for the same
  // architecture is needed to supply the flag orders to WithFlags.
  const UnitEncoders e(WorkedArch());
  std::map<Unit, std::vector<LatestIpInstruction>> code;
  for (int i = 0; i < 3; ++i) code[kConv0].push_back(WithFlags(e, kConv0, Convolution{}));
  code[kAct0] = {WithFlags(e, kAct0, BiasAddSetup{}), WithFlags(e, kAct0, ActivationSetup{})};
  code[kStore0] = {WithFlags(e, kStore0, StoreTile{})};
  code[kLoadT0] = {WithFlags(e, kLoadT0, LoadTile{.local_addr = {1}}),
                   WithFlags(e, kLoadT0, LoadTile{.local_addr = {2}})};
  const std::vector<uint8_t> image = encoder(code);
  // Five pages of 4096 bytes: one for the header and one for each of the four streams, however
  // short they are. The three convolutions fill only 96 bytes of theirs.
  ASSERT_EQ(image.size(), 20480u);
  // Words are little-endian. The bytes are widened to uint32_t before shifting, since a plain
  // uint8_t would be promoted to int and a shift by 24 could reach its sign bit.
  const auto word = [&](std::size_t at) {
    return uint32_t{image[at]} | uint32_t{image[at + 1]} << 8 | uint32_t{image[at + 2]} << 16 |
           uint32_t{image[at + 3]} << 24;
  };
  std::vector<uint32_t> header;
  for (std::size_t i = 0; i < 14; ++i) header.push_back(word(4 * i));
  // Seven units have a pair each, start then count, and units without code hold 0, 0. The starts
  // need not ascend: LoadTile's pair comes before StoreTile's, yet its stream lies at 16384,
  // behind StoreTile's at 12288.
  EXPECT_EQ(header,
            (std::vector<uint32_t>{4096, 3, 0, 0, 8192, 2, 16384, 2, 12288, 1, 0, 0, 0, 0}));
  // Seven pairs of 8 bytes make 56, which is rounded up to 64.
  EXPECT_EQ(HeaderBytes(WorkedArch()), 64u);
  for (std::size_t at = 56; at < 4096; ++at) ASSERT_EQ(image[at], 0) << at;
  // The LoadTile stream's second instruction starts 16 bytes in; its first word is its
  // address count 0 then the local address 2 from bit 1.
  EXPECT_EQ(word(16384 + 16) & 0xffff, 2u << 1);
  // Decoding gives the fields back (the depth 0 as the channels it stands for).
  const auto decoded = Decoder(WorkedArch())(image);
  EXPECT_EQ(std::get<LoadTile>(decoded.at(kLoadT0)[1]).local_addr, AddressList{2});
  EXPECT_EQ(std::get<LoadTile>(decoded.at(kLoadT0)[1]).tile_depth, 32u);
  // The images are compared, not the maps, because decoding yields the resolved depth of 32 where
  // the source map held 0.
  EXPECT_EQ(encoder(decoded), image);
}

TEST(LatestImage, EmptyMapAndEmptyLists) {
  const Encoder encoder(WorkedArch());
  // With no code at all the header page is still written, entirely zero.
  EXPECT_EQ(encoder({}), std::vector<uint8_t>(4096, 0));
  const UnitEncoders e(WorkedArch());
  const std::vector<uint8_t> image =
      encoder({{kConv0, {}}, {kAct0, {WithFlags(e, kAct0, BiasAddSetup{})}}});
  ASSERT_EQ(image.size(), 8192u);
  // An empty list differs from an absent unit: it gets a real start address but takes no page, so
  // the act stream begins at the same 4096. Two bytes are enough to read a start this small.
  EXPECT_EQ(image[0] | image[1] << 8, 4096);  // the next stream's start, count 0
  EXPECT_EQ(image[4], 0);
  EXPECT_EQ(image[16] | image[17] << 8, 4096);
  // A unit outside the architecture is refused even with an empty list, and as invalid_argument,
  // whereas UnitEncoders reports an unknown unit as out_of_range.
  EXPECT_THROW(encoder({{Unit{Mod::LoadWeight, 7}, {}}}), std::invalid_argument);
}

TEST(LatestImage, FullPageGetsNoExtraPage) {
  const Encoder encoder(WorkedArch());
  const UnitEncoders e(WorkedArch());
  // 128 instructions of 256 bits fill one page.
  const std::vector<uint8_t> image =
      encoder({{kConv0, std::vector<LatestIpInstruction>(128, WithFlags(e, kConv0, Convolution{}))},
               {kAct0, {WithFlags(e, kAct0, BiasAddSetup{})}}});
  // 128 times 32 bytes is exactly 4096, so the next stream starts right there at 8192. Header,
  // convolutions and act code make three pages; rounding up must not add one when a stream already
  // ends on a boundary.
  EXPECT_EQ(image.size(), 12288u);
  EXPECT_EQ(image[16] | image[17] << 8, 8192);
}

TEST(LatestImage, HeaderRegionAt512Bits) {
  // A 512-bit bus moves 64 bytes at a time. Seven units need 56 header bytes and fit in one such
  // step, while two more convolutions raise this to 72 bytes and so to 128.
  EXPECT_EQ(HeaderBytes(WorkedArch(2, 0, 1, 2, 512)), 64u);
  EXPECT_EQ(HeaderBytes(WorkedArch(4, 0, 1, 2, 512)), 128u);
}

}  // namespace
}  // namespace nyra::axo
