// Bit layouts of the convolution-unit instructions on the preset AXOM180R0003 (11 flags per
// unit): field positions and widths written out from the layout tables, golden words of the
// smallest and largest records, round trips, and the worked cases of the group slot, opcodes,
// lock counts and the unit's common instruction length.
#include "axo/axo_orvik2c/ip-api/src/encoding/conv_unit_formats.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/encoder.h"
#include "tests/axo/axo_orvik2c/encoding/field_probe.h"

namespace nyra::axo {
namespace {

using testing::AllFlags;
using testing::CountProbe;
using testing::FieldProbe;
using testing::Fixed;
using testing::FlagProbe;
using testing::FromWords;
using testing::Hex;
using testing::Probe;

// Makes a captureless setter for one member. The cast to the member's own type lets the same macro
// serve bool members and integers of different widths. For a bool, a nonzero v becomes true, so a
// 1-bit field may receive 1 even where the low bit of v is 0.
#define SET(R, m) [](R& r, uint32_t v) { r.m = static_cast<decltype(R::m)>(v); }

using C = Convolution;
using D = DepthwiseConv;
using M = MatMul;
using A = DataMemToAccMem;

Arch Preset() { return Arch::FromString("arch: AXOM180R0003").value(); }
Unit Conv(uint32_t index) { return Unit{Mod::Convolution, index}; }

// Preset widths: a_width 8, chain position 3, conv accumulator address 10, data and weight
// addresses 17, padded height and width 14, tile width 13, pad 10, kernel side 9, stride 14,
// channels 7, matrix height and stride 13, matrix width 19.
std::vector<FieldProbe<C>> ConvProbes(const FlagOrder& order, bool small) {
  // List order is bit order: a field starts where the one before it ends, so 3 + 3 + 10 + 14 + 14
  // puts input_addr at bit 44. The chain width of 3 applies to group, the lock orders, the lock
  // counts and reduct_sync_fix, while chain_position itself has 2 bits. The opcode entry also
  // randomises is_transposed, but only for the normal layout: small records encode to opcode 6
  // with either value, so decoding could not recover it.
  std::vector<FieldProbe<C>> p = {
      small ? Fixed<C>("opcode", 3)
            : Fixed<C>("opcode", 3, [](C& r, std::mt19937& g) { r.is_transposed = g() & 1; }),
      Probe<C>("group", 3,
               [](C& r, uint32_t v) { r.lock_group = static_cast<int32_t>(v & 0x7FFFFFFF); }),
      Probe<C>("output_addr", 10, SET(C, output_addr)),
      Probe<C>("output_height", 14, SET(C, output_height)),
      Probe<C>("output_width", 14, SET(C, output_width)),
      Probe<C>("input_addr", 17, SET(C, input_addr)),
      Probe<C>("data_lock_order", 3, SET(C, data_lock_order)),
      Probe<C>("data_lock_count_minus_one", 3,
               [](C& r, uint32_t v) { r.data_lock_count = static_cast<int32_t>(v + 1); }),
      Probe<C>("input_height", 14, SET(C, input_height)),
      Probe<C>("input_width", 14, SET(C, input_width)),
      Probe<C>("input_stride", 13, SET(C, input_stride)),
      Probe<C>("top_pad", 10, SET(C, top_pad)),
      Probe<C>("left_pad", 10, SET(C, left_pad)),
      Probe<C>("weight_addr", 17, SET(C, weight_addr)),
      Probe<C>("weight_lock_order", 3, SET(C, weight_lock_order)),
      Probe<C>("weight_lock_count_minus_one", 3,
               [](C& r, uint32_t v) { r.weight_lock_count = static_cast<int32_t>(v + 1); }),
      Probe<C>("kernel_height", 9, SET(C, kernel_height)),
      Probe<C>("kernel_width", 9, SET(C, kernel_width)),
      Probe<C>("y_stride", 14, SET(C, y_stride)),
      Probe<C>("x_stride", 14, SET(C, x_stride)),
      Probe<C>("accumulate", 1, SET(C, accumulate)),
      Probe<C>("zero_point", 8, SET(C, zero_point)),
      Probe<C>("signed_input", 1, SET(C, signed_input)),
      Probe<C>("wait_for_idle", 1, SET(C, wait_for_idle)),
      Probe<C>("chain_position", 2, SET(C, chain_position)),
      Probe<C>("reduct_mode", 2, SET(C, reduct_mode)),
      Probe<C>("reduct_sync_fix", 3, SET(C, reduct_sync_fix)),
      Probe<C>("bfloat", 1, SET(C, bfloat)),
  };
  // These two fields sit between bfloat and pack_mode, at bits 216 and 222. They push what follows
  // up by 12 bits, from 249 to 261 in total, so they must be appended here and not at the end of
  // the list.
  if (small) {
    p.push_back(Probe<C>("small_ch_in", 6, SET(C, small_ch_in)));
    p.push_back(Probe<C>("small_ch_out", 6, SET(C, small_ch_out)));
  }
  // Both layouts continue in the same order from here; pack_mode starts at bit 216 in the normal
  // layout and at 228 in the small one. The flag fields take their width from the order passed in,
  // one bit per flag.
  p.push_back(Probe<C>("pack_mode", 2, SET(C, pack_mode)));
  p.push_back(Probe<C>("pack_is_aligned", 1, SET(C, pack_is_aligned)));
  p.push_back(Probe<C>("pack_block_info", 8, SET(C, pack_block_info)));
  p.push_back(FlagProbe<C>("decs", order.decs, &C::decs));
  p.push_back(FlagProbe<C>("incs", order.incs, &C::incs));
  return p;
}

// Matches the convolution layout bit for bit up to bfloat at bit 215, but holds zeros where
// convolution has its lock orders, lock counts, chain_position, reduct_mode and reduct_sync_fix.
// There are no pack fields, so decs starts at bit 216. The group is fixed because it comes from
// the unit and not from the record; the opcode is 1, or 5 with is_fast.
std::vector<FieldProbe<D>> DepthwiseProbes(const FlagOrder& order) {
  return {
      Fixed<D>("opcode", 3, [](D& r, std::mt19937& g) { r.is_fast = g() & 1; }),
      Fixed<D>("group", 3),
      Probe<D>("output_addr", 10, SET(D, output_addr)),
      Probe<D>("output_height", 14, SET(D, output_height)),
      Probe<D>("output_width", 14, SET(D, output_width)),
      Probe<D>("input_addr", 17, SET(D, input_addr)),
      Fixed<D>("reserved_6", 3),
      Fixed<D>("reserved_7", 3),
      Probe<D>("input_height", 14, SET(D, input_height)),
      Probe<D>("input_width", 14, SET(D, input_width)),
      Probe<D>("input_stride", 13, SET(D, input_stride)),
      Probe<D>("top_pad", 10, SET(D, top_pad)),
      Probe<D>("left_pad", 10, SET(D, left_pad)),
      Probe<D>("weight_addr", 17, SET(D, weight_addr)),
      Fixed<D>("reserved_14", 3),
      Fixed<D>("reserved_15", 3),
      Probe<D>("kernel_height", 9, SET(D, kernel_height)),
      Probe<D>("kernel_width", 9, SET(D, kernel_width)),
      Probe<D>("y_stride", 14, SET(D, y_stride)),
      Probe<D>("x_stride", 14, SET(D, x_stride)),
      Probe<D>("accumulate", 1, SET(D, accumulate)),
      Probe<D>("zero_point", 8, SET(D, zero_point)),
      Probe<D>("signed_input", 1, SET(D, signed_input)),
      Probe<D>("wait_for_idle", 1, SET(D, wait_for_idle)),
      Fixed<D>("reserved_24", 2),
      Fixed<D>("reserved_25", 2),
      Fixed<D>("reserved_26", 3),
      Probe<D>("bfloat", 1, SET(D, bfloat)),
      FlagProbe<D>("decs", order.decs, &D::decs),
      FlagProbe<D>("incs", order.incs, &D::incs),
  };
}

// The count setters add 1 because the format stores the count minus one: v = 2 sets a count of 3,
// which is stored as 2 again. The sum is unsigned, so the largest v wraps to a count of 0, which
// is stored as all ones. Clearing the top bit in the group setter keeps lock_group from going
// negative without touching the 3 bits that are stored.
std::vector<FieldProbe<M>> MatMulProbes(const FlagOrder& order) {
  return {
      Fixed<M>("opcode", 3),
      Probe<M>("group", 3,
               [](M& r, uint32_t v) { r.lock_group = static_cast<int32_t>(v & 0x7FFFFFFF); }),
      Probe<M>("output_addr", 10, SET(M, output_addr)),
      Probe<M>("input_addr", 17, SET(M, input_addr)),
      Probe<M>("data_lock_order", 3, SET(M, data_lock_order)),
      Probe<M>("data_lock_count_minus_one", 3,
               [](M& r, uint32_t v) { r.data_lock_count = static_cast<int32_t>(v + 1); }),
      Probe<M>("input_height", 13, SET(M, input_height)),
      Probe<M>("input_width", 19, SET(M, input_width)),
      Probe<M>("input_stride", 13, SET(M, input_stride)),
      Probe<M>("weight_addr", 17, SET(M, weight_addr)),
      Probe<M>("out_width", 13, SET(M, out_width)),
      Probe<M>("weight_stride", 13, SET(M, weight_stride)),
      Probe<M>("weight_lock_order", 3, SET(M, weight_lock_order)),
      Probe<M>("weight_lock_count_minus_one", 3,
               [](M& r, uint32_t v) { r.weight_lock_count = static_cast<int32_t>(v + 1); }),
      Probe<M>("accumulate", 1, SET(M, accumulate)),
      Probe<M>("signed_input", 1, SET(M, signed_input)),
      Probe<M>("wait_for_idle", 1, SET(M, wait_for_idle)),
      Probe<M>("chain_position", 2, SET(M, chain_position)),
      Probe<M>("reduct_mode", 2, SET(M, reduct_mode)),
      Probe<M>("reduct_sync_fix", 3, SET(M, reduct_sync_fix)),
      Probe<M>("bfloat", 1, SET(M, bfloat)),
      Probe<M>("batch", 13, SET(M, batch)),
      Probe<M>("batch_broadcast_weight", 1, SET(M, batch_broadcast_weight)),
      Probe<M>("batch_broadcast_input", 1, SET(M, batch_broadcast_input)),
      Probe<M>("pack_mode", 2, SET(M, pack_mode)),
      Probe<M>("pack_is_aligned", 1, SET(M, pack_is_aligned)),
      Probe<M>("pack_block_info", 8, SET(M, pack_block_info)),
      FlagProbe<M>("decs", order.decs, &M::decs),
      FlagProbe<M>("incs", order.incs, &M::incs),
  };
}

// The reserved entries hold later fields in place: 13 + 1 + 1 zero bits cover 67 to 81,
// wait_for_idle lands on bit 82, and one more zero bit precedes decs at bit 84.
std::vector<FieldProbe<A>> DataMemToAccMemProbes(const FlagOrder& order) {
  return {
      Fixed<A>("opcode", 3),
      Probe<A>("group", 3,
               [](A& r, uint32_t v) { r.lock_group = static_cast<int32_t>(v & 0x7FFFFFFF); }),
      Probe<A>("output_addr", 10, SET(A, output_addr)),
      Probe<A>("input_addr", 17, SET(A, input_addr)),
      Probe<A>("data_lock_order", 3, SET(A, data_lock_order)),
      Probe<A>("data_lock_count_minus_one", 3,
               [](A& r, uint32_t v) { r.data_lock_count = static_cast<int32_t>(v + 1); }),
      Probe<A>("input_height", 14, SET(A, input_height)),
      Probe<A>("input_width", 14, SET(A, input_width)),
      Fixed<A>("reserved_8", 13),
      Fixed<A>("reserved_9", 1),
      Fixed<A>("reserved_10", 1),
      Probe<A>("wait_for_idle", 1, SET(A, wait_for_idle)),
      Fixed<A>("reserved_12", 1),
      FlagProbe<A>("decs", order.decs, &A::decs),
      FlagProbe<A>("incs", order.incs, &A::incs),
  };
}

// Instructions are reached in two ways here: encoder_ emits them padded to the unit's length,
// while unit_ gives the probe helpers the layouts of convolution unit 0. Both use the flag order
// held by the same encoder, so they agree on which flag owns which bit.
class Orvik2cConvUnitFormats : public ::testing::Test {
 protected:
  // A record of kind R with lock group 0 and every flag of the unit's order false.
  template <typename R>
  R Base(const Unit& unit = Conv(0)) const {
    // Kinds without a lock_group member drop the next statement at compile time. For the others
    // the explicit 0 matters, since a record without a lock group takes the unit's chain slot
    // instead. The flags belong to one unit's order, so the same unit has to be passed here and to
    // Encode.
    R r;
    if constexpr (requires { r.lock_group; }) r.lock_group = 0;
    r.decs = AllFlags(encoder_.FlagOrders().at(unit).decs, false);
    r.incs = AllFlags(encoder_.FlagOrders().at(unit).incs, false);
    return r;
  }
  // Returns a reference into the encoder's own map, so it stays valid as long as the fixture does.
  // A unit the architecture does not have makes at() throw.
  const FlagOrder& Order(const Unit& unit = Conv(0)) const {
    return encoder_.FlagOrders().at(unit);
  }
  std::vector<uint32_t> Encode(const IpInstructionVariant& r, const Unit& unit = Conv(0)) const {
    return encoder_.EncodeInstruction(unit, r);
  }
  // The raw content of one field of an encoded instruction.
  static uint64_t FieldOf(const std::vector<uint32_t>& words, uint32_t start, uint32_t width) {
    // Bits are numbered from the lowest bit of word 0 upwards, so bit 44 is bit 12 of word 1, and
    // a field may cross from one word into the next.
    return FromWords(words).Read(start, width);
  }

  // The declaration order is also the construction order: encoder_ reads arch_, and unit_ reads
  // both. Moving unit_ up would make it use members that do not exist yet.
  Arch arch_ = Preset();
  Encoder encoder_{arch_};
  ConvModuleInstructionEncoding unit_{arch_, Conv(0), encoder_.FlagOrders().at(Conv(0))};
};

TEST_F(Orvik2cConvUnitFormats, FieldsLieWhereTheLayoutTablesPutThem) {
  // Both convolution layouts share one record type, and is_small alone selects between them, so
  // the small base record must have it set before its probes are applied.
  C small = Base<C>();
  small.is_small = true;
  testing::ExpectFields(unit_, "ConvInstructionEncoding", Base<C>(), ConvProbes(Order(), false));
  testing::ExpectFields(unit_, "ConvSmallChInstructionEncoding", small, ConvProbes(Order(), true));
  testing::ExpectFields(unit_, "DepthwiseConvInstructionEncoding", Base<D>(),
                        DepthwiseProbes(Order()));
  testing::ExpectFields(unit_, "MatMulInstructionEncoding", Base<M>(), MatMulProbes(Order()));
  testing::ExpectFields(unit_, "DataMemToAccMemInstructionEncoding", Base<A>(),
                        DataMemToAccMemProbes(Order()));
}

TEST_F(Orvik2cConvUnitFormats, SizesAndTheUnitsInstructionLength) {
  // 22 + 2N + a + data + acc + weight + tile width + 2 (ph + pw + pad + kernel + stride) + 6 cp.
  const struct {
    const char* name;
    uint32_t size;
    // The size rounded up to a power of two: 249 gives 256, 261 gives 512 and 106 gives 128.
    uint32_t length;
  } expected[] = {
      {"ConvInstructionEncoding", 249, 256},
      {"ConvSmallChInstructionEncoding", 261, 512},
      {"DepthwiseConvInstructionEncoding", 238, 256},
      {"MatMulInstructionEncoding", 192, 256},
      {"DataMemToAccMemInstructionEncoding", 106, 128},
  };
  const std::vector<LayoutInfo> layouts = unit_.Layouts();
  // Rows are matched by index, so the table must list the layouts in the order Layouts() returns
  // them. The assertion ends the test before the loop could read past the fifth row.
  ASSERT_EQ(layouts.size(), 5u);
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    EXPECT_EQ(layouts[i].name, expected[i].name);
    EXPECT_EQ(layouts[i].size, expected[i].size) << expected[i].name;
    EXPECT_EQ(layouts[i].length, expected[i].length) << expected[i].name;
  }
  // The longest layout decides: the small-channel one is 5 bits over 256, which makes the unit's
  // instructions 512 bits long, whatever their kind.
  EXPECT_EQ(unit_.length(), 512u);
  EXPECT_EQ(encoder_.InstructionLength(Conv(3)), 512u);
}

// Words derived by hand from the layout tables: the smallest record (every field 0, counts 1)
// and the largest (every field all ones; opcode and fields kept 0 as the format fixes them).
TEST_F(Orvik2cConvUnitFormats, GoldenWordsOfTheSmallestAndLargestRecords) {
  // Pads the list to 16 words, the unit's 512 bits, so each comparison also checks that the words
  // behind the layout are zero.
  const auto words = [](std::initializer_list<uint32_t> head) {
    std::vector<uint32_t> w(head);
    w.resize(16, 0);
    return w;
  };
  const uint32_t kF = 0xFFFFFFFF;

  C conv = Base<C>();
  EXPECT_EQ(Hex(Encode(conv)), Hex(words({})));
  conv.is_transposed = true;
  // Opcode 2 is binary 010 and the group bit above it is 1, which gives the low digit A. Seven
  // full words leave 249 - 224 = 25 bits for the last one, hence 0x01FFFFFF.
  EXPECT_EQ(Hex(Encode(testing::Maximum(conv, ConvProbes(Order(), false)))),
            Hex(words({0xFFFFFFFA, kF, kF, kF, kF, kF, kF, 0x01FFFFFF})));

  C small = Base<C>();
  small.is_small = true;
  EXPECT_EQ(Hex(Encode(small)), Hex(words({0x6})));
  small.is_transposed = true;
  // Opcode 6 stays 6 although is_transposed is set, so the low digit is E. Of the 261 bits, 5
  // reach into word 8, hence 0x1F.
  EXPECT_EQ(Hex(Encode(testing::Maximum(small, ConvProbes(Order(), true)))),
            Hex(words({0xFFFFFFFE, kF, kF, kF, kF, kF, kF, kF, 0x1F})));

  EXPECT_EQ(Hex(Encode(Base<D>())), Hex(words({0x1})));
  // On unit 5 the depthwise group slot is 5 % 6 = 5 (the preset has no depthwise unit).
  D dw = Base<D>(Conv(5));
  dw.is_fast = true;
  // Opcode 5 and group 5 form 101101 in the low six bits, and the ones above turn the low byte
  // into 0xED. The reserved bits leave three gaps: 61 to 66 across words 1 and 2, 145 to 150 in
  // word 4, and 208 to 214 in word 6.
  EXPECT_EQ(
      Hex(Encode(testing::Maximum(dw, DepthwiseProbes(Order(Conv(5)))), Conv(5))),
      Hex(words({0xFFFFFFED, 0x1FFFFFFF, 0xFFFFFFF8, kF, 0xFF81FFFF, kF, 0xFF80FFFF, 0x00003FFF})));

  EXPECT_EQ(Hex(Encode(Base<M>())), Hex(words({0x3})));
  // This layout is exactly 192 bits, so its six words are full and no partly used word follows.
  EXPECT_EQ(Hex(Encode(testing::Maximum(Base<M>(), MatMulProbes(Order())))),
            Hex(words({0xFFFFFFFB, kF, kF, kF, kF, kF})));

  EXPECT_EQ(Hex(Encode(Base<A>())), Hex(words({0x4})));
  // Word 2 holds bits 64 to 95. Bits 67 to 81 and bit 83 are reserved, while wait_for_idle at bit
  // 82 is set, which leaves 0xFFF40007. The last ten flag bits give 0x3FF.
  EXPECT_EQ(Hex(Encode(testing::Maximum(Base<A>(), DataMemToAccMemProbes(Order())))),
            Hex(words({0xFFFFFFFC, kF, 0xFFF40007, 0x3FF})));
}

// The layouts can be told apart from the words alone because their opcodes differ: 0 or 2 for
// normal convolution, 6 for small, 1 or 5 for depthwise, 3 for MatMul and 4 for DataMemToAccMem.
TEST_F(Orvik2cConvUnitFormats, EveryFormatRoundTrips) {
  C small = Base<C>();
  small.is_small = true;
  testing::ExpectRoundTrips<IpInstructionVariant>(unit_, Base<C>(), ConvProbes(Order(), false), 1);
  testing::ExpectRoundTrips<IpInstructionVariant>(unit_, small, ConvProbes(Order(), true), 2);
  testing::ExpectRoundTrips<IpInstructionVariant>(unit_, Base<D>(), DepthwiseProbes(Order()), 3);
  testing::ExpectRoundTrips<IpInstructionVariant>(unit_, Base<M>(), MatMulProbes(Order()), 4);
  testing::ExpectRoundTrips<IpInstructionVariant>(unit_, Base<A>(), DataMemToAccMemProbes(Order()),
                                                  5);
}

TEST_F(Orvik2cConvUnitFormats, GroupSlotIsTheLockGroupOrTheUnitsChainSlot) {
  // Nine units are more than the chain length of 6, so unit 8 wraps round to slot 8 % 6 = 2. On
  // units 0 to 5 the index and the slot are equal and the wrap would not show.
  Arch nine = Preset();
  nine.convolution_unit_count = 9;
  const Encoder encoder(nine);
  const Unit unit8 = Conv(8);
  // Takes the record by value and fills in its flags from the nine-unit encoder, not from the
  // fixture's, because the flag order belongs to the architecture. It then reads the group at bits
  // 3 to 5.
  const auto group_of = [&](IpInstructionVariant r, const Unit& unit) {
    std::visit(
        [&](auto& record) {
          record.decs = AllFlags(encoder.FlagOrders().at(unit).decs, false);
          record.incs = AllFlags(encoder.FlagOrders().at(unit).incs, false);
        },
        r);
    return FieldOf(encoder.EncodeInstruction(unit, r), 3, 3);
  };
  for (const IpInstructionVariant& kind :
       {IpInstructionVariant(C{}), IpInstructionVariant(M{}), IpInstructionVariant(A{})}) {
    // One copy leaves lock_group unset and falls back to the chain slot; the other sets 4, which
    // wins over the slot on unit 8 as well as on unit 1.
    IpInstructionVariant none = kind;
    IpInstructionVariant four = kind;
    std::visit(
        [](auto& r) {
          if constexpr (requires { r.lock_group; }) r.lock_group = 4;
        },
        four);
    EXPECT_EQ(group_of(none, unit8), 2u) << kind.index();
    EXPECT_EQ(group_of(four, unit8), 4u) << kind.index();
    EXPECT_EQ(group_of(four, Conv(1)), 4u) << kind.index();
  }
  EXPECT_EQ(group_of(D{}, unit8), 2u);

  // With a depthwise unit the depthwise slot is 0 on any unit.
  Arch with_dw = Preset();
  with_dw.depthwise_conv_unit_count = 3;
  const Encoder dw_encoder(with_dw);
  D dw;
  dw.decs = AllFlags(dw_encoder.FlagOrders().at(Conv(5)).decs, false);
  dw.incs = AllFlags(dw_encoder.FlagOrders().at(Conv(5)).incs, false);
  // The modulo rule would give 5 % 6 = 5 here, so reading 0 shows that the presence of depthwise
  // units, not the unit index, decides the slot.
  EXPECT_EQ(FieldOf(dw_encoder.EncodeInstruction(Conv(5), dw), 3, 3), 0u);
}

TEST_F(Orvik2cConvUnitFormats, NoChainSlotWithoutAChainLength) {
  // Depthwise units only: the architecture is valid, but a record without lock group has no
  // slot to take; it is refused rather than divided by zero.
  Arch dw_only = Preset();
  dw_only.convolution_unit_count = 0;
  dw_only.depthwise_conv_unit_count = 3;
  // A length of 0 leaves the modulo without a divisor. The chain width drops to 1 bit below, which
  // is why the group is later read with width 1.
  dw_only.reduction_chain_length = 0;
  dw_only.chain_position_bits = 1;
  const Encoder encoder(dw_only);
  const Unit dw0{Mod::DepthwiseConv, 0};
  const FlagOrder& order = encoder.FlagOrders().at(dw0);
  A copy;
  copy.decs = AllFlags(order.decs, false);
  copy.incs = AllFlags(order.incs, false);
  try {
    encoder.EncodeInstruction(dw0, copy);
    // Reached only if the encoder accepts the record. It records the failure and leaves the test,
    // so the checks below do not run.
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("reduction_chain_length is 0"), std::string::npos)
        << e.what();
  }
  // The same record is accepted once it names its lock group, since no chain slot has to be worked
  // out. The depthwise record below needs none either: its slot is 0 when the architecture has
  // depthwise units.
  copy.lock_group = 1;
  EXPECT_EQ(FieldOf(encoder.EncodeInstruction(dw0, copy), 3, 1), 1u);
  D dw;
  dw.decs = copy.decs;
  dw.incs = copy.incs;
  EXPECT_EQ(FieldOf(encoder.EncodeInstruction(dw0, dw), 0, 3), 1u);
}

TEST_F(Orvik2cConvUnitFormats, OpcodesOfTheConvolutionAndDepthwiseVariants) {
  C conv = Base<C>();
  conv.is_transposed = true;
  EXPECT_EQ(FieldOf(Encode(conv), 0, 3), 2u);
  // With both members set the small variant decides the opcode: 6, not 2. The words stay the same
  // when is_transposed is cleared again below.
  conv.is_small = true;
  conv.small_ch_in = 5;
  const std::vector<uint32_t> small = Encode(conv);
  EXPECT_EQ(FieldOf(small, 0, 3), 6u);
  EXPECT_EQ(FieldOf(small, 216, 6), 5u);  // small_ch_in, only in the small-channel layout
  conv.is_transposed = false;
  EXPECT_EQ(Encode(conv), small);
  conv.is_small = false;
  EXPECT_EQ(FieldOf(Encode(conv), 0, 3), 0u);
  // In the normal layout these six bits hold pack_mode, pack_is_aligned and the low three bits of
  // pack_block_info. They read 0 although small_ch_in is still 5 in the record.
  EXPECT_EQ(FieldOf(Encode(conv), 216, 6), 0u);

  D dw = Base<D>();
  dw.is_fast = true;
  EXPECT_EQ(FieldOf(Encode(dw), 0, 3), 5u);
}

TEST_F(Orvik2cConvUnitFormats, LockCountsAreStoredMinusOne) {
  M matmul = Base<M>();
  EXPECT_EQ(FieldOf(Encode(matmul), 130, 3), 0u);  // weight_lock_count 1
  matmul.weight_lock_count = 0;
  // 0 - 1 keeps its low three bits and reads as 7, the same pattern a count of 8 would give.
  EXPECT_EQ(FieldOf(Encode(matmul), 130, 3), 7u);
  matmul.weight_lock_count = 3;
  EXPECT_EQ(FieldOf(Encode(matmul), 130, 3), 2u);
}

TEST_F(Orvik2cConvUnitFormats, ValuesWiderThanTheirFieldKeepTheirLowBits) {
  C conv = Base<C>();
  // The values are chosen so that a spill would show in the neighbour: bit 10 of 1024 would land
  // on the lowest bit of output_height, and the upper ones of -1 would run into the data lock
  // count at bit 64.
  conv.output_addr = 1024;  // 2^10
  conv.data_lock_order = -1;
  conv.input_addr = (1u << 17) | 5;
  const std::vector<uint32_t> w = Encode(conv);
  EXPECT_EQ(FieldOf(w, 6, 10), 0u);
  EXPECT_EQ(FieldOf(w, 61, 3), 7u);
  EXPECT_EQ(FieldOf(w, 44, 17), 5u);
  EXPECT_EQ(FieldOf(w, 16, 28), 0u);  // output_height and output_width untouched
  EXPECT_EQ(FieldOf(w, 64, 3), 0u);
}

TEST_F(Orvik2cConvUnitFormats, EveryInstructionOfTheUnitHasItsLength) {
  A copy = Base<A>();
  copy.output_addr = 1023;
  const std::vector<uint32_t> w = Encode(copy);
  ASSERT_EQ(w.size(), 16u);  // 512 bits, set by the small-channel layout
  // The layout's 106 bits end in word 3, so the remaining twelve words are padding.
  for (std::size_t i = 4; i < w.size(); ++i) EXPECT_EQ(w[i], 0u) << i;
  EXPECT_EQ(Encode(Base<M>()).size(), 16u);

  // ch_half has no field in this layout, so setting it must leave the words unchanged.
  A half = copy;
  half.ch_half = true;
  EXPECT_EQ(Encode(half), w);
}

TEST_F(Orvik2cConvUnitFormats, PrintsTheFieldsOfAnInstruction) {
  A copy = Base<A>();
  copy.output_addr = 12;
  copy.input_addr = 300;
  copy.data_lock_count = 2;
  copy.input_height = 4;
  copy.input_width = 9;
  copy.wait_for_idle = true;
  // Flags are keyed by the entries of the unit's order, so this sets the third one. The printout
  // names only the flags that are set, and it shows lock counts as stored, so the count of 2
  // appears as 1.
  copy.decs[Order().decs[2]] = true;
  std::ostringstream os;
  encoder_.PrintFields(os, Conv(0), Encode(copy));
  EXPECT_EQ(os.str(),
            "DataMemToAccMemInstructionEncoding(opcode=4, group=0, output_addr=12, "
            "input_addr=300, data_lock_order=0, data_lock_count_minus_one=1, input_height=4, "
            "input_width=9, reserved_8=0, reserved_9=0, reserved_10=0, wait_for_idle=1, "
            "reserved_12=0, decs=(Sema(Act<2>,Convolution<0>,Mem::DataMem<0>,RAW), ), incs=())");
}

}  // namespace
}  // namespace nyra::axo
