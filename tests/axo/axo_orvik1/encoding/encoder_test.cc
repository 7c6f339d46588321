// The first-generation IP encoding: widths, flag orders, layouts and lengths of the
// first-generation preset, golden bits at minimum and maximum field values, the operand
// transforms, and the image.
#include "axo/axo_orvik1/ip-api/src/encoding/encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "axo/axo_orvik1/ip-api/src/encoding/unit_encoder.h"
#include "support/axo_encoding_test_util.h"

namespace nyra::axo::orvik1 {
namespace {

// Checks the encoding in three stages: the widths, units and flag orders derived from an Arch, the
// bits that UnitEncoders makes of a single instruction, and the whole image written by Encoder and
// read by Decoder. Instructions normally pass through WithFlags first, because encoding throws
// when a semaphore of the unit's flag order is missing from the maps. FieldOf then reads one field
// by its position in the layout, so inserting a field shifts the numbers used in these tests.
// Encoding and decoding in a round trip must use the same Arch.
constexpr Unit kConv0{Mod::Convolution, 0};
constexpr Unit kConv5{Mod::Convolution, 5};
constexpr Unit kAct0{Mod::Act, 0};
constexpr Unit kAct1{Mod::Act, 1};
constexpr Unit kAct2{Mod::Act, 2};
constexpr Unit kLoadT0{Mod::LoadTile, 0};
constexpr Unit kLoadT1{Mod::LoadTile, 1};
constexpr Unit kStore0{Mod::StoreTile, 0};
constexpr Unit kLoadW0{Mod::LoadWeight, 0};

// The preset is parsed again on each call, so tests share no Arch object.
Arch Preset() { return Arch::FromString("arch: AXOM180R0002").value(); }

// The preset's parameters with other unit counts, AXI width, chain length or zero-point width.
Arch Variant(int32_t conv, int32_t dw, int32_t act, int32_t load, int32_t store, int32_t weights,
             int32_t axi = 256, int32_t chain = 6, int32_t a_width = 8) {
  // The arguments are positional and mostly plain integers, so a swapped pair still compiles. The
  // 1 is widened to 64 bits before the shift because shifting a 32-bit int by 32 is undefined.
  return Arch(64, a_width, 32, 8, 32, 4096, 32, 4096, 512, 64, 64, 15, 31, 32, 63, 8192,
              int64_t{1} << 32, int64_t{1} << 32, 14401, axi, conv, dw, act, load, store, weights,
              Arch::OnePort, 8, 6, chain, Arch::Horizontal);
}

using encoding_test::FieldOf;
using encoding_test::Hex;
using encoding_test::Pattern;
using encoding_test::WithFlags;

TEST(Orvik1Encoding, PresetWidths) {
  const Arch a = Preset();
  // Wchain, Wacc, Waccp, Wdata, Wwgt, Wph, Wpw, Wth, Wtw, Wpad, Wker, Wstr, Wzp, Wdep, Wddr,
  // Wwddr, Wwcnt, Wimg, Wpool.
  const std::vector<int32_t> widths = {a.reduction_index_bits,
                                       a.unit_acc_addr_bits,
                                       a.act_acc_addr_bits,
                                       a.data_addr_bits,
                                       a.weight_addr_bits,
                                       a.padded_tile_height_bits,
                                       a.padded_tile_width_bits,
                                       a.tile_height_bits,
                                       a.tile_width_bits,
                                       a.pad_bits,
                                       a.kernel_side_bits,
                                       a.stride_bits,
                                       a.a_width,
                                       a.channels_bits,
                                       a.data_buffer_addr_bits,
                                       a.weight_buffer_addr_bits,
                                       a.weight_count_bits,
                                       a.image_width_bits,
                                       a.pool_window_bits};
  // The numbers follow the order of the list above, so a new width must be added at the same place
  // in both. As an example, 32 banks of 4096 entries make 2^17 addresses, hence 17 bits for data
  // and weight addresses, and a chain of 6 needs 3 bits for its index.
  EXPECT_EQ(widths, (std::vector<int32_t>{3, 10, 11, 17, 17, 8, 8, 7, 7, 6, 5, 7, 8, 7, 32, 32, 14,
                                          13, 6}));
  const UnitEncoders e(a);
  // Wact and Wlist: the count fields of the act-unit lists and of the LoadTile, LoadWeight and
  // StoreTile lists.
  EXPECT_EQ(e.At(kAct0).LayoutOf<RunPipeline>().descs()[2].width, 3u);
  // A list count is stored as the size minus one, with all ones for an empty list. Three bits
  // therefore leave 7 for "empty", and the StoreTile's single bit is enough for its one address.
  EXPECT_EQ(e.At(kLoadT0).LayoutOf<LoadTile>().descs()[0].width, 3u);
  EXPECT_EQ(e.At(kLoadW0).LayoutOf<LoadWeight>().descs()[0].width, 3u);
  EXPECT_EQ(e.At(kStore0).LayoutOf<StoreTile>().descs()[0].width, 1u);
}

TEST(Orvik1Encoding, PresetUnitsAndFlagCounts) {
  const Arch a = Preset();
  const std::vector<Unit> units = GetOrderedUnits(a);
  // The 17 slots are 6 Convolution, 3 Act, 2 LoadTile, 2 StoreTile and 4 LoadWeight, in that
  // order; a unit's place in this list is also its place in the image header.
  ASSERT_EQ(units.size(), 17u);
  EXPECT_EQ(units[6], kAct0);
  EXPECT_EQ(units[9], kLoadT0);  // LoadTile slots before StoreTile
  EXPECT_EQ(units[11], kStore0);
  EXPECT_EQ(units[16], (Unit{Mod::LoadWeight, 3}));
  // Each unit takes 8 header bytes: 17 x 8 = 136, rounded up to the 32 bytes of a 256-bit AXI word
  // gives 160.
  EXPECT_EQ(HeaderBytes(a), 160u);

  // One number per kind serves both directions, since a unit has as many semaphores to wait for as
  // to signal. For a StoreTile it is 3 Act and 2 LoadTile units on the data memory plus 2 LoadTile
  // units on the external buffer, 7 in all.
  const std::map<Mod, std::size_t> counts = {{Mod::Convolution, 10},
                                             {Mod::Act, 20},
                                             {Mod::LoadTile, 13},
                                             {Mod::StoreTile, 7},
                                             {Mod::LoadWeight, 9}};
  const std::map<Unit, FlagOrder> orders = ModuleFlagOrder(a);
  ASSERT_EQ(orders.size(), 17u);
  for (const auto& [unit, order] : orders) {
    EXPECT_EQ(order.decs.size(), counts.at(unit.type)) << unit;
    EXPECT_EQ(order.incs.size(), counts.at(unit.type)) << unit;
  }
  for (uint32_t i = 0; i < 6; ++i) {
    // Two neighbouring convolution units share an accumulator memory: units 0 and 1 write memory
    // 0, units 4 and 5 write memory 2.
    EXPECT_EQ(*UnitTraits(a, Unit{Mod::Convolution, i}).outputs.begin(), (Mem{Mem::AccMem, i / 2}));
  }

  const FlagOrder& store = orders.at(kStore0);
  const Mem ext = Mem::ExternalDataBuf;
  const std::vector<Sema> decs = {
      {kAct0, kStore0, Mem::DataMem, 0},   {kAct1, kStore0, Mem::DataMem, 0},
      {kAct2, kStore0, Mem::DataMem, 0},   {kLoadT0, kStore0, Mem::DataMem, 0},
      {kLoadT1, kStore0, Mem::DataMem, 0}, {kLoadT0, kStore0, ext, 1},
      {kLoadT1, kStore0, ext, 1}};
  // Each signal mirrors the wait at the same index, with the two units swapped and the last member
  // flipped: Act<0> to StoreTile<0> with 0 pairs with StoreTile<0> to Act<0> with 1.
  const std::vector<Sema> incs = {
      {kStore0, kAct0, Mem::DataMem, 1},   {kStore0, kAct1, Mem::DataMem, 1},
      {kStore0, kAct2, Mem::DataMem, 1},   {kStore0, kLoadT0, Mem::DataMem, 1},
      {kStore0, kLoadT1, Mem::DataMem, 1}, {kStore0, kLoadT0, ext, 0},
      {kStore0, kLoadT1, ext, 0}};
  // The comparison is on vectors, so order counts: an entry's index is the number of its bit in
  // the flag field.
  EXPECT_EQ(store.decs, decs);
  EXPECT_EQ(store.incs, incs);
}

TEST(Orvik1Encoding, PresetBitSizesAndLengths) {
  const UnitEncoders e(Preset());
  EXPECT_EQ(e.At(kConv0).LayoutOf<Convolution>().bit_size(), 174u);
  // Convolution and DepthwiseConv layouts share the unit and have the same size here, 174 bits,
  // which rounds up to 256.
  EXPECT_EQ(e.At(kConv0).LayoutOf<DepthwiseConv>().bit_size(), 174u);
  EXPECT_EQ(e.At(kConv0).instruction_length, 256u);
  EXPECT_EQ(e.At(kLoadT0).LayoutOf<LoadTile>().bit_size(), 209u);
  EXPECT_EQ(e.At(kLoadT0).instruction_length, 256u);
  EXPECT_EQ(e.At(kStore0).LayoutOf<StoreTile>().bit_size(), 110u);
  // 110 bits fit in 128, so StoreTile instructions are half as long as those of the other units.
  EXPECT_EQ(e.At(kStore0).instruction_length, 128u);
  EXPECT_EQ(e.At(kLoadW0).LayoutOf<LoadWeight>().bit_size(), 169u);
  EXPECT_EQ(e.At(kLoadW0).instruction_length, 256u);
  const UnitEncoder& act = e.At(kAct0);
  // The seven act layouts differ in size but share one instruction length. The longest, RunMaxPool
  // with 248 bits, sets it to 256.
  EXPECT_EQ((std::vector<uint32_t>{
                act.LayoutOf<BiasAddSetup>().bit_size(), act.LayoutOf<ActivationSetup>().bit_size(),
                act.LayoutOf<RequantizeSetup>().bit_size(), act.LayoutOf<ScaleSetup>().bit_size(),
                act.LayoutOf<RunPipeline>().bit_size(), act.LayoutOf<RunScale>().bit_size(),
                act.LayoutOf<RunMaxPool>().bit_size()}),
            (std::vector<uint32_t>{61, 63, 79, 94, 210, 190, 248}));
  EXPECT_EQ(act.instruction_length, 256u);
  // A short act instruction has the common length, its bits above its size 0.
  const auto [bits, length] =
      e.Encode(kAct0, WithFlags(e, kAct0, BiasAddSetup{.weight_addr = 0x1ffff}));
  EXPECT_EQ(length, 256u);
  EXPECT_TRUE((bits >> 61).none());
}

// Nine units, tiles of 16 with pads of 3, and the given zero-point width; `narrow` also takes
// one data and one weight bank and kernels of at most 3.
Arch SmallConvArch(int32_t a_width, bool narrow) {
  // A single bank instead of 32 takes 5 bits off each bank-wide address, which brings the
  // convolution layout low enough to reach 128 bits.
  const int32_t banks = narrow ? 1 : 32;
  return Arch(64, a_width, 32, 8, banks, 4096, banks, 4096, 512, 16, 16, narrow ? 3 : 15, 3, 32, 63,
              8192, int64_t{1} << 32, int64_t{1} << 32, 14401, 512, 4, 0, 2, 1, 1, 1, Arch::OnePort,
              8, 6, 6, Arch::Horizontal);
}

// A layout's length is the next power of two: 150 bits take 256, exactly 128 bits 128.
TEST(Orvik1Encoding, LengthIsThePowerOfTwoAtOrAboveTheSize) {
  for (const auto& [size, length, narrow] :
       {std::tuple<uint32_t, uint32_t, bool>{150, 256, false}, {128, 128, true}}) {
    // The zero point is stored in a_width bits, so taking away the 8 used here leaves the size of
    // all other fields. A zero point of size - base bits then makes the layout exactly the wanted
    // size.
    const uint32_t base =
        UnitEncoders(SmallConvArch(8, narrow)).At(kConv0).LayoutOf<Convolution>().bit_size() - 8;
    // The order of the two checks matters: the subtraction is unsigned and would wrap if base were
    // larger than size. They also keep the derived width between 1 and 63.
    ASSERT_GT(size, base);
    ASSERT_LT(size - base, 64u);
    const UnitEncoders e(SmallConvArch(static_cast<int32_t>(size - base), narrow));
    EXPECT_EQ(e.At(kConv0).LayoutOf<Convolution>().bit_size(), size);
    EXPECT_EQ(e.At(kConv0).instruction_length, length);
    // The length returned with the bits must agree with the one announced by the unit's encoder.
    EXPECT_EQ(e.Encode(kConv0, WithFlags(e, kConv0, Convolution{})).second, length);
  }
}

// ---- golden bits ----

struct GoldenCase {
  // Also used as the suffix of the generated test name, so it has to be unique and made of
  // characters GoogleTest accepts there.
  const char* name;
  Unit unit;
  // Builds the instruction for either end of the field ranges. It takes the encoders because the
  // semaphore maps depend on the flag order of the unit.
  Orvik1Instruction (*make)(const UnitEncoders&, const Unit&, bool maximum);
  // Expected text for the lowest field values. It need not be all zeros: the opcode stays, and a
  // list keeps its count. The LoadTile's first word is 5 in its low three bits at both ends,
  // meaning six addresses.
  const char* minimum;
  const char* maximum;
};

// Binds the record type and opcode at compile time, which gives all cases the same function
// pointer type and lets them sit in one constant table.
template <typename R, uint64_t kOpcode>
Orvik1Instruction Make(const UnitEncoders& e, const Unit& unit, bool maximum) {
  return Pattern<R>(e, unit, maximum, kOpcode);
}

// The golden strings are the instruction's 32-bit words, first word first, on the preset.
// clang-format off
constexpr GoldenCase kGolden[] = {
  {"Convolution", kConv0, &Make<Convolution, 0>,
   "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffe ffffffff ffffffff ffffffff ffffffff 00003fff 00000000 00000000"},
  {"DepthwiseConv", kConv0, &Make<DepthwiseConv, 1>,
   "00000001 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff1 ffe07fff ffffffff ffff81ff fc07ffff 00003fff 00000000 00000000"},
  {"LoadTile", kLoadT0, &Make<LoadTile, 0>,
   "00000005 00000000 00000000 00000000 80000000 00000000 00000000 00000000",
   "fffffffd ffffffff ffffffff ffffffff ffffffff ffbfffff 0001ffff 00000000"},
  {"StoreTile", kStore0, &Make<StoreTile, 0>,
   "00000000 00000000 00000100 00000000",
   "fffffffe ffffffff bfffff03 00003fff"},
  {"LoadWeight", kLoadW0, &Make<LoadWeight, 0>,
   "00000005 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffd ffffffff ffffffff ffffffff ffffffff 000001ff 00000000 00000000"},
  {"BiasAddSetup", kAct0, &Make<BiasAddSetup, 0>,
   "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff8 1fffffff 00000000 00000000 00000000 00000000 00000000 00000000"},
  {"ActivationSetup", kAct0, &Make<ActivationSetup, 1>,
   "00000001 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff9 7fffffff 00000000 00000000 00000000 00000000 00000000 00000000"},
  {"RequantizeSetup", kAct0, &Make<RequantizeSetup, 2>,
   "00000002 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffa ffffffff 00007fff 00000000 00000000 00000000 00000000 00000000"},
  {"ScaleSetup", kAct0, &Make<ScaleSetup, 4>,
   "00000004 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffffc ffffffff 3fffffff 00000000 00000000 00000000 00000000 00000000"},
  {"RunPipeline", kAct0, &Make<RunPipeline, 3>,
   "000000c3 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "ffffffdb ffffffff ffffffff ffffffff 7fffffff fffffffc 0003ffff 00000000"},
  {"RunScale", kAct0, &Make<RunScale, 5>,
   "00000035 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff5 ffffffff ffffffff ffffffff ffffc7ff 3fffffff 00000000 00000000"},
  {"RunMaxPool", kAct0, &Make<RunMaxPool, 6>,
   "00000036 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
   "fffffff6 ffffffff ffffffff ffffffff ffffc7ff ffffffff ffffffff 00ffffff"},
};
// clang-format on

class Orvik1Golden : public testing::TestWithParam<GoldenCase> {};

// Runs each table row at both ends of its ranges: encode, compare with the golden words, decode,
// and encode again. The text covers the whole instruction length, so a wrong length fails too, not
// just a wrong bit.
TEST_P(Orvik1Golden, MinimumAndMaximumFields) {
  const GoldenCase& c = GetParam();
  const UnitEncoders e(Preset());
  for (const bool maximum : {false, true}) {
    const Orvik1Instruction i = c.make(e, c.unit, maximum);
    const auto [bits, length] = e.Encode(c.unit, i);
    EXPECT_EQ(Hex(bits, length), maximum ? c.maximum : c.minimum) << (maximum ? "max" : "min");
    // Decoding gives every field back: re-encoding is the identity on bits.
    const Orvik1Instruction decoded = e.Decode(c.unit, bits);
    // Equal indices mean that the decoder picked the right record from the opcode, even at the
    // minimum where the remaining members are not compared.
    EXPECT_EQ(decoded.index(), i.index());
    EXPECT_EQ(e.Encode(c.unit, decoded).first, bits);
    // At the maximum every field holds its own value (no default stands in for it).
    if (maximum) {
      // The minimum is left out because a zero member may be encoded as its default: a LoadTile
      // depth of 0 is written as 64 and would come back as 64.
      EXPECT_EQ(decoded, i);
    }
  }
}

// Names each generated test after its record rather than its row number.
INSTANTIATE_TEST_SUITE_P(Orvik1, Orvik1Golden, testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- operand transforms and edge cases ----

TEST(Orvik1Encoding, WideValuesKeepTheirLowBits) {
  // A number too wide for its field is cut without an error, in contrast to a list that is too
  // long, which is refused.
  const UnitEncoders e(Preset());
  // output_height, 8 bits: 300 keeps 44.
  EXPECT_EQ(FieldOf(e, kConv0, WithFlags(e, kConv0, Convolution{.output_height = 300}), 3), 44u);
  // activation_type, 2 bits: 6 keeps 2.
  EXPECT_EQ(FieldOf(e, kAct0, WithFlags(e, kAct0, ActivationSetup{.activation_type = 6}), 3), 2u);
}

TEST(Orvik1Encoding, LockGroup) {
  {
    // With a chain length of 4, a lock group of -1 is replaced by the unit index modulo the chain
    // length: 5 mod 4 = 1. A value that is not -1, such as 2, is stored as given.
    const UnitEncoders e(Variant(6, 0, 3, 2, 2, 4, 256, 4));
    EXPECT_EQ(FieldOf(e, kConv5, WithFlags(e, kConv5, Convolution{.lock_group = -1}), 1), 1u);
    EXPECT_EQ(FieldOf(e, kConv5, WithFlags(e, kConv5, Convolution{.lock_group = 2}), 1), 2u);
  }
  {
    // A chain length of 1 has a single group, yet the field still keeps one bit; 5 mod 1 = 0 goes
    // into it.
    const UnitEncoders e(Variant(6, 0, 3, 2, 2, 4, 256, 1));
    EXPECT_EQ(e.At(kConv5).LayoutOf<Convolution>().descs()[1].width, 1u);
    EXPECT_EQ(FieldOf(e, kConv5, WithFlags(e, kConv5, Convolution{.lock_group = -1}), 1), 0u);
  }
}

TEST(Orvik1Encoding, ConvolutionOpcodeAndCountsMinusOne) {
  const UnitEncoders e(Preset());
  // The lock counts are stored minus one, so 3 becomes 2 and the default of 1 becomes 0. The
  // opcode needs one bit, since a convolution unit takes just two kinds of instruction.
  const Orvik1Instruction c = WithFlags(e, kConv0, Convolution{.data_lock_count = 3});
  EXPECT_EQ(e.At(kConv0).LayoutOf<Convolution>().descs()[0].width, 1u);
  EXPECT_EQ(FieldOf(e, kConv0, c, 0), 0u);
  EXPECT_EQ(FieldOf(e, kConv0, c, 7), 2u);   // data_lock_count 3
  EXPECT_EQ(FieldOf(e, kConv0, c, 15), 0u);  // weight_lock_count 1
  EXPECT_EQ(FieldOf(e, kConv0, WithFlags(e, kConv0, DepthwiseConv{}), 0), 1u);
}

TEST(Orvik1Encoding, DepthwiseLockGroupAndZeroFields) {
  // Without depthwise units a convolution unit runs it with its own lock group; with them the
  // lock group is 0.
  const UnitEncoders without(Preset());
  // The record has no lock group to set, so unit 5 falls back to its own index, 5 mod 6 = 5.
  EXPECT_EQ(FieldOf(without, kConv5, WithFlags(without, kConv5, DepthwiseConv{}), 1), 5u);
  const UnitEncoders with(Variant(3, 3, 3, 2, 2, 4));
  const Unit dw2{Mod::DepthwiseConv, 2};
  // Both kinds of unit are tried. Convolution<2> is the telling one: without depthwise units its
  // lock group would be 2, here it must be 0.
  for (const Unit unit : {dw2, Unit{Mod::Convolution, 2}}) {
    const auto [bits, length] = with.Encode(unit, WithFlags(with, unit, DepthwiseConv{}));
    const auto& descs = with.At(unit).LayoutOf<DepthwiseConv>().descs();
    // Bit 0 is the opcode, and it is checked apart from the zero fields to show that the
    // instruction really is a DepthwiseConv.
    EXPECT_EQ(GetBits(bits, 0, 1), 1u);
    for (const std::size_t f : {1, 6, 7, 14, 15, 25, 26, 27}) {
      EXPECT_EQ(GetBits(bits, descs[f].start, descs[f].width), 0u) << unit << " field " << f;
    }
  }
}

TEST(Orvik1Encoding, TileDefaults) {
  const UnitEncoders e(Preset());
  // Zero means "use the default" for two members: the depth becomes 64 and the local stride
  // becomes the tile width, 9.
  const Orvik1Instruction load =
      WithFlags(e, kLoadT0, LoadTile{.local_addr = {5}, .tile_width = 9});
  EXPECT_EQ(FieldOf(e, kLoadT0, load, 5), 64u);  // tile_depth 0
  EXPECT_EQ(FieldOf(e, kLoadT0, load, 6), 9u);   // local_stride 0
  const Orvik1Instruction store =
      WithFlags(e, kStore0, StoreTile{.tile_width = 7, .signal_done = true});
  // Field 0 is the address count, and 0 stands for one address. The StoreTile layout fills its
  // depth and local stride with the same defaults as LoadTile, 64 and the width 7, and field 9
  // carries signal_done.
  EXPECT_EQ(FieldOf(e, kStore0, store, 0), 0u);
  EXPECT_EQ(FieldOf(e, kStore0, store, 5), 64u);
  EXPECT_EQ(FieldOf(e, kStore0, store, 6), 7u);
  EXPECT_EQ(FieldOf(e, kStore0, store, 9), 1u);
}

TEST(Orvik1Encoding, AddressListsSortedAndCounted) {
  const UnitEncoders e(Preset());
  // The list is sorted and keeps duplicates: {300, 100, 300} is stored as 100, 300, 300 with a
  // count of 3 - 1 = 2. The caller's order is therefore lost when the instruction is decoded.
  const Orvik1Instruction load = WithFlags(e, kLoadT0, LoadTile{.local_addr = {300, 100, 300}});
  EXPECT_EQ(FieldOf(e, kLoadT0, load, 0), 2u);
  EXPECT_EQ(FieldOf(e, kLoadT0, load, 1, 0), 100u);
  EXPECT_EQ(FieldOf(e, kLoadT0, load, 1, 1), 300u);
  EXPECT_EQ(FieldOf(e, kLoadT0, load, 1, 2), 300u);
  // An empty list stores all ones in its count.
  EXPECT_EQ(FieldOf(e, kLoadW0, WithFlags(e, kLoadW0, LoadWeight{}), 0), 7u);
  const Orvik1Instruction weights =
      WithFlags(e, kLoadW0, LoadWeight{.dest_addr = {9, 4}, .count = 5});
  EXPECT_EQ(FieldOf(e, kLoadW0, weights, 1, 0), 4u);
  // Unlike the address count in field 0, this number is not reduced by one.
  EXPECT_EQ(FieldOf(e, kLoadW0, weights, 3), 5u);  // the count itself
}

// Selectors 2 and 3 read the second input from the data memory: it joins the list.
TEST(Orvik1Encoding, RunPipelineList) {
  const UnitEncoders e(Preset());
  for (const uint32_t selector : {0u, 1u, 2u, 3u}) {
    // The output 500 is larger than the second input 200 on purpose, so that joining the list
    // moves the output from entry 0 to entry 1.
    const Orvik1Instruction r = WithFlags(
        e, kAct0,
        RunPipeline{.pattern_selector = selector, .output_addr = {500}, .input1_addr = 200});
    const bool joins = selector >= 2;
    SCOPED_TRACE(selector);
    EXPECT_EQ(FieldOf(e, kAct0, r, 1), selector);
    EXPECT_EQ(FieldOf(e, kAct0, r, 2), joins ? 1u : 0u);
    EXPECT_EQ(FieldOf(e, kAct0, r, 3, 0), joins ? 200u : 500u);
    EXPECT_EQ(FieldOf(e, kAct0, r, 3, 1), joins ? 500u : 0u);
    // Field 8 is the position of the second input in the sorted list, which the decoder needs to
    // tell it from the outputs.
    EXPECT_EQ(FieldOf(e, kAct0, r, 8), 0u);  // input1 sorts first
    const RunPipeline back = std::get<RunPipeline>(e.Decode(kAct0, e.Encode(kAct0, r).first));
    // Decoding takes the second input out of the list again, leaving the output as it was. For
    // selectors 0 and 1 the address 200 is not stored and comes back as 0.
    EXPECT_EQ(back.output_addr, AddressList{500});
    EXPECT_EQ(back.input1_addr, joins ? 200u : 0u);
  }
  // With an output of 5 the second input sorts last, so its position is 1.
  const Orvik1Instruction after = WithFlags(
      e, kAct0, RunPipeline{.pattern_selector = 2, .output_addr = {5}, .input1_addr = 200});
  EXPECT_EQ(FieldOf(e, kAct0, after, 8), 1u);
}

TEST(Orvik1Encoding, RunMaxPoolKeepsEqualEntries) {
  const UnitEncoders e(Preset());
  // The input joins the outputs here without any selector: {70, 90} and 70 become 70, 70, 90, with
  // a count of 2.
  const Orvik1Instruction m =
      WithFlags(e, kAct0, RunMaxPool{.output_addr = {70, 90}, .input_addr = 70});
  EXPECT_EQ(FieldOf(e, kAct0, m, 1), 2u);
  EXPECT_EQ(FieldOf(e, kAct0, m, 2, 0), 70u);
  EXPECT_EQ(FieldOf(e, kAct0, m, 2, 1), 70u);
  EXPECT_EQ(FieldOf(e, kAct0, m, 2, 2), 90u);
  // Of two equal entries the input is given the first position.
  EXPECT_EQ(FieldOf(e, kAct0, m, 5), 0u);
  // RunScale works the same way: 10 and 90 put the input at position 1, and decoding separates
  // them into the original record.
  const Orvik1Instruction s = WithFlags(e, kAct0, RunScale{.output_addr = {10}, .input_addr = 90});
  EXPECT_EQ(FieldOf(e, kAct0, s, 5), 1u);
  EXPECT_EQ(e.Decode(kAct0, e.Encode(kAct0, s).first), s);
}

TEST(Orvik1Encoding, FlagBits) {
  const UnitEncoders e(Preset());
  const FlagOrder& order = e.flag_orders().at(kConv0);
  // WithFlags supplies the complete maps, and the two assignments below then switch on single
  // semaphores. Starting from a bare Convolution would leave the other entries missing, and
  // encoding would throw.
  Convolution c = WithFlags(e, kConv0, Convolution{});
  c.decs[order.decs[1]] = true;
  c.incs[order.incs[9]] = true;
  const auto& descs = e.At(kConv0).LayoutOf<Convolution>().descs();
  // Fields 28 and 29 hold the waits and the signals. Entry k of the flag order is bit k, so entry
  // 1 gives 0b10 and entry 9 the tenth bit.
  EXPECT_EQ(FieldOf(e, kConv0, c, 28), 0b10u);
  EXPECT_EQ(FieldOf(e, kConv0, c, 29), 0b1000000000u);
  // The signal field ends at bit 174, the size of the layout, so the flags are the topmost fields.
  EXPECT_EQ(descs[29].start + descs[29].width, 174u);
  EXPECT_EQ(FlagEncoder(order.incs)(c.incs).to_ulong(), 0b1000000000u);
  // A semaphore outside the order sets no bit; one missing from the map is refused.
  Convolution extra = c;
  extra.decs[Sema{kStore0, kLoadT0, Mem::ExternalDataBuf, 1}] = true;
  // Encoding walks the flag order and not the map, which is why an entry outside the order has no
  // effect while a missing one fails.
  EXPECT_EQ(e.Encode(kConv0, extra).first, e.Encode(kConv0, c).first);
  Convolution missing = c;
  missing.incs.erase(order.incs[0]);
  EXPECT_THROW(e.Encode(kConv0, missing), std::out_of_range);
}

TEST(Orvik1Encoding, Refusals) {
  const UnitEncoders e(Preset());
  try {
    // An act unit has no Convolution layout. The message is the one libstdc++ gives for a failed
    // std::map::at, so the lookup error reaches the caller without being wrapped.
    e.Encode(kAct0, WithFlags(e, kAct0, Convolution{}));
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "map::at");
  }
  // The preset has convolution units 0 to 5, so index 6 has no encoder.
  EXPECT_THROW(e.Encode(Unit{Mod::Convolution, 6}, Convolution{}), std::out_of_range);
  // A list longer than its field has no encoding.
  try {
    // A default StoreTile encodes without an error; the exception has to come from the LoadTile on
    // the next line, as the message check confirms.
    e.Encode(kStore0, WithFlags(e, kStore0, StoreTile{}));
    // Seven addresses would still fit the 3-bit count as 6. It is the number of address entries in
    // the layout that refuses them.
    e.Encode(kLoadT0, WithFlags(e, kLoadT0, LoadTile{.local_addr = {1, 2, 3, 4, 5, 6, 7}}));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    const std::string what = error.what();
    // The message must carry the failed condition as well as the record and the unit, so that a
    // bad instruction can be found in a long program.
    EXPECT_NE(what.find("value.size() <= data_field.repeat"), std::string::npos) << what;
    EXPECT_NE(what.find("LoadTile on LoadTile<0>"), std::string::npos) << what;
  }
  // A unit without dependencies has no flag order: no encoder can be built.
  try {
    // A lone Act unit has no partner to wait for or to signal. The failure appears on
    // construction, before any instruction is given.
    Encoder encoder(Variant(0, 0, 1, 0, 0, 0));
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "map::at");
  }
  // This set of unit counts is refused by the constructor too, but with a different exception
  // type.
  EXPECT_THROW(Encoder(Variant(2, 0, 3, 1, 1, 1)), std::invalid_argument);
}

TEST(Orvik1Encoding, PrintsTheEncodedFields) {
  const UnitEncoders e(Preset());
  ActivationSetup a = WithFlags(
      e, kAct0, ActivationSetup{.enable_flag = true, .weight_addr = 5, .activation_type = 3});
  // Just one of the Act unit's flags is switched on, and just that one is printed; the waits, all
  // false, print as empty parentheses.
  a.incs[e.flag_orders().at(kAct0).incs[0]] = true;
  std::ostringstream os;
  // Print works on the bits and not on the record, so the text shows what was stored, starting
  // with the opcode that the record itself does not hold.
  e.Print(os, kAct0, e.Encode(kAct0, a).first);
  EXPECT_EQ(os.str(),
            "ActivationSetup(opcode=1, enable_flag=1, weight_addr=5, activation_type=3, "
            "decs=(), incs=(Sema(Act<0>,Convolution<0>,Mem::DataMem<0>,RAW), ))");
}

// ---- image ----

uint32_t Word(const std::vector<uint8_t>& image, std::size_t at) {
  // Reads four bytes with the lowest first. Each byte becomes a uint32_t before the shift, since a
  // plain byte would be promoted to int and a value above 127 would run into the sign bit at 24.
  return uint32_t{image[at]} | uint32_t{image[at + 1]} << 8 | uint32_t{image[at + 2]} << 16 |
         uint32_t{image[at + 3]} << 24;
}

TEST(Orvik1Image, PresetImage) {
  const Encoder encoder(Preset());
  const UnitEncoders e(Preset());
  std::map<Unit, std::vector<Orvik1Instruction>> code;
  // Three instructions of 32 bytes fill 96 bytes of a page, which leaves a gap for the padding
  // check below.
  for (int i = 0; i < 3; ++i) code[kConv0].push_back(WithFlags(e, kConv0, Convolution{}));
  code[kStore0] = {WithFlags(e, kStore0, StoreTile{.ddr_offset = 1})};
  code[kLoadT1] = {WithFlags(e, kLoadT1, LoadTile{.local_addr = {1}}),
                   WithFlags(e, kLoadT1, LoadTile{.local_addr = {2}})};
  const std::vector<uint8_t> image = encoder(code);
  // The header page, then Convolution 0 (3 x 32 bytes padded to a page), StoreTile 0, and
  // LoadTile 1, whose stream comes after the StoreTile's although its slot comes first.
  ASSERT_EQ(image.size(), 4u * 4096);
  // The header has two words per unit, the byte offset of its stream and its instruction count, so
  // 17 units give 34 words. Units without an entry in the map keep zeros in both.
  std::vector<uint32_t> header;
  for (std::size_t i = 0; i < 34; ++i) header.push_back(Word(image, 4 * i));
  std::vector<uint32_t> expected(34, 0);
  expected[0] = 4096;
  expected[1] = 3;
  // LoadTile 1 is slot 10 and StoreTile 0 slot 11, yet the offsets are pages 3 and 2. Header order
  // and stream order are thus separate, and neither can be worked out from the other by sorting.
  expected[2 * 10] = 3 * 4096;  // LoadTile 1
  expected[2 * 10 + 1] = 2;
  expected[2 * 11] = 2 * 4096;  // StoreTile 0
  expected[2 * 11 + 1] = 1;
  EXPECT_EQ(header, expected);
  for (std::size_t at = 4096 + 96; at < 8192; ++at) ASSERT_EQ(image[at], 0) << at;
  // The StoreTile's 128-bit instruction: ddr_offset 1 from bit 18.
  EXPECT_EQ(Word(image, 8192), 1u << 18);
  // The LoadTile stream's second instruction starts 32 bytes in: count 0, then address 2.
  EXPECT_EQ(Word(image, 3 * 4096 + 32) & 0xffff, 2u << 3);
  const auto decoded = Decoder(Preset())(image);
  EXPECT_EQ(std::get<LoadTile>(decoded.at(kLoadT1)[1]).local_addr, AddressList{2});
  // Encoding the decoded program must give the same bytes, including offsets and padding.
  EXPECT_EQ(encoder(decoded), image);
}

TEST(Orvik1Image, EmptyMapAndEmptyLists) {
  const Encoder encoder(Preset());
  // Without any stream the image is still one page, the zeroed header.
  EXPECT_EQ(encoder({}), std::vector<uint8_t>(4096, 0));
  const UnitEncoders e(Preset());
  // An empty list is not the same as no entry: Convolution 0 gets an offset but takes up no space,
  // so Act 0 starts at the same byte, 4096.
  const std::vector<uint8_t> image =
      encoder({{kConv0, {}}, {kAct0, {WithFlags(e, kAct0, BiasAddSetup{})}}});
  ASSERT_EQ(image.size(), 8192u);
  EXPECT_EQ(Word(image, 0), 4096u);  // the image end at its turn, count 0
  EXPECT_EQ(Word(image, 4), 0u);
  // Act 0 is slot 6, at byte 8 x 6 = 48 of the header.
  EXPECT_EQ(Word(image, 8 * 6), 4096u);
  EXPECT_EQ(Word(image, 8 * 6 + 4), 1u);
  // The unit is checked even though its list is empty; the preset has LoadWeight units 0 to 3.
  EXPECT_THROW(encoder({{Unit{Mod::LoadWeight, 4}, {}}}), std::invalid_argument);
}

TEST(Orvik1Image, FullPageGetsNoExtraPage) {
  const Encoder encoder(Preset());
  const UnitEncoders e(Preset());
  // 128 instructions of 256 bits fill one page.
  const std::vector<uint8_t> image =
      encoder({{kConv0, std::vector<Orvik1Instruction>(128, WithFlags(e, kConv0, Convolution{}))},
               {kAct0, {WithFlags(e, kAct0, BiasAddSetup{})}}});
  // 128 x 32 = 4096 bytes end exactly on a page boundary. Header, Convolution page and Act page
  // make 3 x 4096 = 12288, and one page more would mean that a full page was padded again.
  EXPECT_EQ(image.size(), 12288u);
  EXPECT_EQ(Word(image, 8 * 6), 8192u);
}

// Four Convolution, two Act and one of each mover: 9 units, a 128-byte header at 512 bits.
TEST(Orvik1Image, NineUnitsAt512Bits) {
  const Arch a = Variant(4, 0, 2, 1, 1, 1, 512);
  EXPECT_EQ(GetOrderedUnits(a).size(), 9u);
  // 9 x 8 = 72 bytes, rounded up to the 64 bytes of a 512-bit AXI word, give 128.
  EXPECT_EQ(HeaderBytes(a), 128u);
  EXPECT_EQ(Encoder(a)({}), std::vector<uint8_t>(4096, 0));
  const Unit conv2{Mod::Convolution, 2};
  EXPECT_EQ(*UnitTraits(a, Unit{Mod::Convolution, 1}).outputs.begin(), (Mem{Mem::AccMem, 0}));
  EXPECT_EQ(*UnitTraits(a, conv2).outputs.begin(), (Mem{Mem::AccMem, 1}));
  std::vector<Unit> acc_writers;
  const std::map<Unit, FlagOrder> orders = ModuleFlagOrder(a);
  // Act<1> waits for the writers of accumulator memory 1, units 2 and 3, and for nothing on memory
  // 0. This is the reading side of the pairing checked just above.
  for (const Sema& s : orders.at(kAct1).decs) {
    if (s.mem == Mem{Mem::AccMem, 1}) acc_writers.push_back(s.from);
    EXPECT_NE(s.mem, (Mem{Mem::AccMem, 0}));
  }
  EXPECT_EQ(acc_writers, (std::vector<Unit>{conv2, Unit{Mod::Convolution, 3}}));
}

TEST(Orvik1Image, RefusesKindsAndImagesItHasNoLayoutFor) {
  try {
    // The cast makes a kind that UnitTraits has no case for, which must end in an exception with
    // this text instead of empty traits.
    UnitTraits(Preset(), Unit{static_cast<Mod>(6), 0});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unknown Mod type detected.");
  }
  const Decoder decoder(Preset());
  // 100 bytes cannot hold even the 160-byte header of the preset.
  EXPECT_THROW(decoder(std::vector<uint8_t>(100, 0)), std::invalid_argument);
  std::vector<uint8_t> image(4096, 0);
  image[4] = 1;  // Convolution 0: one instruction at byte 0 of a one-page image
  // These two bytes change the offset to 0x0ff0 = 4080. A 32-byte instruction from there would end
  // at 4112, past the 4096 bytes of the image, so the decoder must refuse it before reading.
  image[0] = 0xf0;
  image[1] = 0x0f;
  EXPECT_THROW(decoder(image), std::invalid_argument);
}

// A layout of at most 16 bits still takes one word per instruction.
TEST(Orvik1Image, ShortLayoutTakesOneWord) {
  // Nearly all sizes are cut to 1 or 2 so that the LoadWeight layout shrinks to 16 bits or less.
  const Arch a(64, 8, 32, 8, 1, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 32, 1, 0, 1, 1, 1, 1,
               Arch::OnePort, 1, 1, 1, Arch::Horizontal);
  const UnitEncoders e(a);
  ASSERT_LE(e.At(kLoadW0).LayoutOf<LoadWeight>().bit_size(), 16u);
  const std::vector<uint8_t> image =
      Encoder(a)({{kLoadW0,
                   {WithFlags(e, kLoadW0, LoadWeight{.dest_addr = {1}}),
                    WithFlags(e, kLoadW0, LoadWeight{.dest_addr = {0}})}}});
  const std::size_t place = 4;  // Convolution, Act, LoadTile, StoreTile, LoadWeight
  // The second header word of the slot holds the count of 2.
  EXPECT_EQ(Word(image, 8 * place + 4), 2u);
  const uint32_t start = Word(image, 8 * place);
  EXPECT_EQ(Word(image, start), 1u << 1);  // count 0, address 1
  // The second instruction lies 4 bytes after the first, so an instruction takes at least 32 bits;
  // the next power of two above its size would be shorter. Its count and address are both 0, which
  // gives a zero word.
  EXPECT_EQ(Word(image, start + 4), 0u);
  EXPECT_EQ(image.size(), 8192u);
}

}  // namespace
}  // namespace nyra::axo::orvik1
