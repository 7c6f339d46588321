// Bit layouts of the load and store instructions: field positions and widths on the main IP
// (preset AXOM180R0003: 24 flags per tile-load, 12 per tile-store unit, 6 load targets) and
// the fixed widths of the reshaper IP (preset AXOM180R0003_R: one load target, 13-bit slots
// on the tile-load and 12-bit slots on the weight-load unit), golden words, round trips and
// the worked cases of address lists and defaults.
#include "axo/axo_orvik2c/ip-api/src/encoding/dma_formats.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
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
using testing::Hex;
using testing::ListProbe;
using testing::NonZeroProbe;
using testing::Probe;

// The cast is needed for the memory type members as well, because C++ does not convert an integer
// to an enum implicitly.
#define SET(R, m) [](R& r, uint32_t v) { r.m = static_cast<decltype(R::m)>(v); }
// The setter receives its own copy of the list and moves it into the member, so the caller's list
// is left as it was.
#define SET_LIST(R, m) [](R& r, AddressList list) { r.m = std::move(list); }

using L = LoadTile;
using ML = MatMulLoadTile;
using S = StoreTile;
using MS = MatMulStoreTile;

Arch Preset(const char* name) { return Arch::FromString(std::string("arch: ") + name).value(); }

// Widths of one DMA unit's fields, written out for each configuration.
struct DmaWidths {
  uint32_t targets;  // list entries
  // Holds the number of entries minus one: 6 targets need 3 bits for 0 to 5. A single target still
  // has a 1-bit field, which then holds 0.
  uint32_t count;    // entry count field
  uint32_t addr;     // list slot (load) or local address (store)
  uint32_t ddr;
  uint32_t padded_height;
  // Also the width of local_stride, whose default is the tile width.
  uint32_t padded_width;
  uint32_t depth;
  // Width of stride in the tile kinds, and of both input_stride and matmul_y_offset in the matrix
  // kinds.
  uint32_t image;
  uint32_t duplicate;
  uint32_t index;
  // Also the width of output_stride, whose default is the matrix height.
  uint32_t matrix_height;
  uint32_t matrix_width;
};

constexpr DmaWidths kMainLoad{6, 3, 17, 32, 14, 14, 7, 30, 2, 2, 13, 19};
// The zeros for targets, count and duplicate are placeholders: the store probes do not read them,
// since a store has one plain address and no duplicate field.
constexpr DmaWidths kMainStore{0, 0, 17, 32, 14, 14, 7, 30, 0, 2, 13, 19};
// Six bits of depth reach 63, which is enough for this unit's default of 32 channels.
constexpr DmaWidths kReshaperLoad{1, 1, 13, 32, 7, 7, 6, 13, 2, 2, 12, 17};
// The slot is one bit narrower than on the tile-load unit, so ddr_offset starts at bit 15 instead
// of 16 and tile_depth at 61 instead of 62. The depth is one bit wider, because the doubled
// default of 64 does not fit in 6 bits. The two differences cancel out, and local_stride starts at
// bit 68 on both units.
constexpr DmaWidths kReshaperWeightLoad{1, 1, 12, 32, 7, 7, 7, 13, 2, 2, 12, 17};
constexpr DmaWidths kReshaperStore{0, 0, 13, 32, 7, 7, 6, 13, 0, 2, 12, 17};

// List order is bit order, and the address list takes addr * targets bits: on the main IP 2 + 3 +
// 6 * 17 puts ddr_offset at bit 107. Depth and local_stride use NonZeroProbe because a 0 in the
// record is replaced by a default and would not come back as 0.
std::vector<FieldProbe<L>> LoadTileProbes(const DmaWidths& w, const FlagOrder& order) {
  return {
      Fixed<L>("opcode", 2),
      CountProbe<L>("local_addr_count", w.count, SET_LIST(L, local_addr)),
      ListProbe<L>("local_addr", w.addr, w.targets, SET_LIST(L, local_addr)),
      Probe<L>("ddr_offset", w.ddr, SET(L, ddr_offset)),
      Probe<L>("tile_height", w.padded_height, SET(L, tile_height)),
      Probe<L>("tile_width", w.padded_width, SET(L, tile_width)),
      NonZeroProbe<L>("tile_depth", w.depth, SET(L, tile_depth)),
      NonZeroProbe<L>("local_stride", w.padded_width, SET(L, local_stride)),
      Probe<L>("stride", w.image, SET(L, stride)),
      Probe<L>("duplicate", w.duplicate, SET(L, duplicate)),
      Probe<L>("fp32_to_bf16_en", 1, SET(L, fp32_to_bf16_en)),
      Probe<L>("ch_half", 1, SET(L, ch_half)),
      Probe<L>("ch_half_zero", 1, SET(L, ch_half_zero)),
      Probe<L>("dest_mem_type", 1, SET(L, dest_mem_type)),
      Probe<L>("load_idx", w.index, SET(L, load_idx)),
      Probe<L>("saturate_fp32_to_bf16", 1, SET(L, saturate_fp32_to_bf16)),
      FlagProbe<L>("decs", order.decs, &L::decs),
      FlagProbe<L>("incs", order.incs, &L::incs),
  };
}

// Opcode, count and address list lie as in LoadTile, so ddr_offset starts at the same bit; the
// matrix fields follow. Only output_stride has a default here, so it is the one entry that must
// not be probed with 0.
std::vector<FieldProbe<ML>> MatMulLoadTileProbes(const DmaWidths& w, const FlagOrder& order) {
  return {
      Fixed<ML>("opcode", 2),
      CountProbe<ML>("local_addr_count", w.count, SET_LIST(ML, local_addr)),
      ListProbe<ML>("local_addr", w.addr, w.targets, SET_LIST(ML, local_addr)),
      Probe<ML>("ddr_offset", w.ddr, SET(ML, ddr_offset)),
      Probe<ML>("input_height", w.matrix_height, SET(ML, input_height)),
      Probe<ML>("input_width", w.matrix_width, SET(ML, input_width)),
      NonZeroProbe<ML>("output_stride", w.matrix_height, SET(ML, output_stride)),
      Probe<ML>("input_stride", w.image, SET(ML, input_stride)),
      Probe<ML>("matmul_y_offset", w.image, SET(ML, matmul_y_offset)),
      Probe<ML>("fp32_to_bf16_en", 1, SET(ML, fp32_to_bf16_en)),
      Probe<ML>("dest_mem_type", 1, SET(ML, dest_mem_type)),
      Probe<ML>("load_idx", w.index, SET(ML, load_idx)),
      Probe<ML>("saturate_fp32_to_bf16", 1, SET(ML, saturate_fp32_to_bf16)),
      FlagProbe<ML>("decs", order.decs, &ML::decs),
      FlagProbe<ML>("incs", order.incs, &ML::incs),
  };
}

// A single reserved bit stands where the loads keep their entry count, so local_addr starts at bit
// 3 whatever the number of load targets.
std::vector<FieldProbe<S>> StoreTileProbes(const DmaWidths& w, const FlagOrder& order) {
  return {
      Fixed<S>("opcode", 2),
      Fixed<S>("reserved_1", 1),
      Probe<S>("local_addr", w.addr, SET(S, local_addr)),
      Probe<S>("ddr_offset", w.ddr, SET(S, ddr_offset)),
      Probe<S>("tile_height", w.padded_height, SET(S, tile_height)),
      Probe<S>("tile_width", w.padded_width, SET(S, tile_width)),
      NonZeroProbe<S>("tile_depth", w.depth, SET(S, tile_depth)),
      NonZeroProbe<S>("local_stride", w.padded_width, SET(S, local_stride)),
      Probe<S>("stride", w.image, SET(S, stride)),
      Probe<S>("signal_done", 1, SET(S, signal_done)),
      Probe<S>("ch_half", 1, SET(S, ch_half)),
      Probe<S>("src_mem_type", 1, SET(S, src_mem_type)),
      Probe<S>("bf16_to_fp32_en", 1, SET(S, bf16_to_fp32_en)),
      Probe<S>("store_idx", w.index, SET(S, store_idx)),
      FlagProbe<S>("decs", order.decs, &S::decs),
      FlagProbe<S>("incs", order.incs, &S::incs),
  };
}

// The reserved bit after matmul_y_offset is written as 0 even when signal_done is set in the
// record. It still takes up a position: bf16_to_fp32_en and the fields behind it would move down
// by one without it.
std::vector<FieldProbe<MS>> MatMulStoreTileProbes(const DmaWidths& w, const FlagOrder& order) {
  return {
      Fixed<MS>("opcode", 2),
      Fixed<MS>("reserved_1", 1),
      Probe<MS>("local_addr", w.addr, SET(MS, local_addr)),
      Probe<MS>("ddr_offset", w.ddr, SET(MS, ddr_offset)),
      Probe<MS>("height", w.matrix_height, SET(MS, height)),
      Probe<MS>("width", w.matrix_width, SET(MS, width)),
      NonZeroProbe<MS>("output_stride", w.matrix_height, SET(MS, output_stride)),
      Probe<MS>("input_stride", w.image, SET(MS, input_stride)),
      Probe<MS>("matmul_y_offset", w.image, SET(MS, matmul_y_offset)),
      Fixed<MS>("reserved_9", 1),
      Probe<MS>("bf16_to_fp32_en", 1, SET(MS, bf16_to_fp32_en)),
      Probe<MS>("src_mem_type", 1, SET(MS, src_mem_type)),
      Probe<MS>("store_idx", w.index, SET(MS, store_idx)),
      FlagProbe<MS>("decs", order.decs, &MS::decs),
      FlagProbe<MS>("incs", order.incs, &MS::incs),
  };
}

// A record with every flag false, `targets` zero addresses for the loads, and the defaulted
// members 1 so that no probe of another field moves them.
template <typename R>
R Base(const FlagOrder& order, uint32_t targets) {
  R r;
  r.decs = AllFlags(order.decs, false);
  r.incs = AllFlags(order.incs, false);
  if constexpr (requires { r.tile_depth; }) r.tile_depth = 1;
  if constexpr (requires { r.local_stride; }) r.local_stride = 1;
  if constexpr (requires { r.output_stride; }) r.output_stride = 1;
  if constexpr (std::is_same_v<decltype(r.local_addr), AddressList>) {
    r.local_addr = AddressList(targets, 0);
  }
  return r;
}

// The smallest record: every member 0, a single address 0.
template <typename R>
R Zero(const FlagOrder& order) {
  R r;
  r.decs = AllFlags(order.decs, false);
  r.incs = AllFlags(order.incs, false);
  if constexpr (std::is_same_v<decltype(r.local_addr), AddressList>) r.local_addr = {0};
  return r;
}

// `count` is the length of the expected instruction in words: 16 for the main loads, 8 for the
// main stores and 4 for the reshaper units. Words beyond the list are expected to be zero.
std::vector<uint32_t> Words(std::initializer_list<uint32_t> head, std::size_t count) {
  std::vector<uint32_t> w(head);
  w.resize(count, 0);
  return w;
}

constexpr uint32_t kF = 0xFFFFFFFF;

// The main IP's DMA units, through the image encoder.
class Orvik2cDmaFormats : public ::testing::Test {
 protected:
  const FlagOrder& Order(const Unit& unit) const { return encoder_.FlagOrders().at(unit); }
  std::vector<uint32_t> Encode(const Unit& unit, const IpInstructionVariant& r) const {
    return encoder_.EncodeInstruction(unit, r);
  }

  const Unit load_{Mod::LoadTile, 1};
  const Unit store_{Mod::StoreTile, 0};
  // Construction follows this order: the encoder reads arch_, and both unit encoders call Order(),
  // which reads encoder_. The two units above come first because they are arguments as well.
  Arch arch_ = Preset("AXOM180R0003");
  Encoder encoder_{arch_};
  LoadDmaInstructionEncoder load_unit_{arch_, load_, Order(load_)};
  StoreDmaInstructionEncoder store_unit_{arch_, store_, Order(store_)};
};

// The loads are based on six addresses, one for each target, so the list has no empty slot.
// Expected positions come from the width tables in this file and not from the encoder, which keeps
// the check independent of the code it tests.
TEST_F(Orvik2cDmaFormats, FieldsLieWhereTheLayoutTablesPutThem) {
  const FlagOrder& lo = Order(load_);
  const FlagOrder& so = Order(store_);
  testing::ExpectFields(load_unit_, "LoadTileInstructionEncoding", Base<L>(lo, 6),
                        LoadTileProbes(kMainLoad, lo));
  testing::ExpectFields(load_unit_, "MatMulLoadTileInstructionEncoding", Base<ML>(lo, 6),
                        MatMulLoadTileProbes(kMainLoad, lo));
  testing::ExpectFields(store_unit_, "StoreTileInstructionEncoding", Base<S>(so, 0),
                        StoreTileProbes(kMainStore, so));
  testing::ExpectFields(store_unit_, "MatMulStoreTileInstructionEncoding", Base<MS>(so, 0),
                        MatMulStoreTileProbes(kMainStore, so));
}

TEST_F(Orvik2cDmaFormats, SizesAndInstructionLengths) {
  const std::vector<LayoutInfo> loads = load_unit_.Layouts();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].size, 275u);  // 7 + 2N + 3 + 6 * 17 + 32 + 14 + 2 * 14 + 7 + 30 + 2 + 2
  EXPECT_EQ(loads[1].size, 297u);  // 5 + 2N + 3 + 6 * 17 + 32 + 2 * 13 + 19 + 2 * 30 + 2
  // 275 and 297 bits both lie above 256, so either load kind alone would already require 512.
  EXPECT_EQ(load_unit_.length(), 512u);
  const std::vector<LayoutInfo> stores = store_unit_.Layouts();
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].size, 161u);  // 7 + 2N + 17 + 32 + 14 + 2 * 14 + 7 + 30 + 2
  EXPECT_EQ(stores[1].size, 186u);  // 6 + 2N + 17 + 32 + 2 * 13 + 19 + 2 * 30 + 2
  EXPECT_EQ(store_unit_.length(), 256u);
  // Both store kinds are emitted with the longer kind's rounded length.
  EXPECT_EQ(Encode(store_, Zero<S>(Order(store_))).size(), 8u);
  EXPECT_EQ(Encode(store_, Zero<MS>(Order(store_))).size(), 8u);
}

// Words derived by hand from the layout tables. The smallest LoadTile and StoreTile carry the
// default depth (64 channels); the largest loads hold six addresses (count 5).
TEST_F(Orvik2cDmaFormats, GoldenWordsOfTheSmallestAndLargestRecords) {
  const FlagOrder& lo = Order(load_);
  const FlagOrder& so = Order(store_);
  // The default depth of 64 is bit 6 of the field at bit 167, so it sets bit 173. That is bit 13
  // of word 5, hence 0x2000.
  EXPECT_EQ(Hex(Encode(load_, Zero<L>(lo))), Hex(Words({0, 0, 0, 0, 0, 0x2000}, 16)));
  // Opcode 0 with count 5 at bit 2 gives 10100, and the address bits above it are ones, so the low
  // byte is 0xF4. The last word holds 275 - 256 = 19 bits.
  EXPECT_EQ(Hex(Encode(load_, testing::Maximum(Base<L>(lo, 6), LoadTileProbes(kMainLoad, lo)))),
            Hex(Words({0xFFFFFFF4, kF, kF, kF, kF, kF, kF, kF, 0x7FFFF}, 16)));
  // Only the opcode is left: output_stride takes its default from input_height, which is 0 as
  // well.
  EXPECT_EQ(Hex(Encode(load_, Zero<ML>(lo))), Hex(Words({0x1}, 16)));
  EXPECT_EQ(
      Hex(Encode(load_, testing::Maximum(Base<ML>(lo, 6), MatMulLoadTileProbes(kMainLoad, lo)))),
      Hex(Words({0xFFFFFFF5, kF, kF, kF, kF, kF, kF, kF, kF, 0x1FF}, 16)));
  // The depth field starts at bit 80, so 64 sets bit 86, which is bit 22 of word 2. The opcode 2
  // accounts for word 0.
  EXPECT_EQ(Hex(Encode(store_, Zero<S>(so))), Hex(Words({0x2, 0, 0x400000}, 8)));
  // The reserved bit 2 stays 0 between opcode 2 and the address, which gives the low digit A. One
  // single bit, the last flag, reaches into word 5.
  EXPECT_EQ(Hex(Encode(store_, testing::Maximum(Base<S>(so, 0), StoreTileProbes(kMainStore, so)))),
            Hex(Words({0xFFFFFFFA, kF, kF, kF, kF, 0x1}, 8)));
  EXPECT_EQ(Hex(Encode(store_, Zero<MS>(so))), Hex(Words({0x3}, 8)));
  // The reserved bit 157 is bit 29 of word 4, which turns that word into 0xDFFFFFFF. Bit 2 is
  // reserved too, so opcode 3 gives the low digit B, and 186 - 160 = 26 bits remain for the last
  // word.
  EXPECT_EQ(
      Hex(Encode(store_, testing::Maximum(Base<MS>(so, 0), MatMulStoreTileProbes(kMainStore, so)))),
      Hex(Words({0xFFFFFFFB, kF, kF, kF, 0xDFFFFFFF, 0x03FFFFFF}, 8)));
}

// Flags are part of the records, so each kind is paired with the order of the unit that encodes
// it: the load order has 24 flags in each direction, the store order 12.
TEST_F(Orvik2cDmaFormats, EveryFormatRoundTrips) {
  const FlagOrder& lo = Order(load_);
  const FlagOrder& so = Order(store_);
  testing::ExpectRoundTrips<IpInstructionVariant>(load_unit_, Base<L>(lo, 6),
                                                  LoadTileProbes(kMainLoad, lo), 11);
  testing::ExpectRoundTrips<IpInstructionVariant>(load_unit_, Base<ML>(lo, 6),
                                                  MatMulLoadTileProbes(kMainLoad, lo), 12);
  testing::ExpectRoundTrips<IpInstructionVariant>(store_unit_, Base<S>(so, 0),
                                                  StoreTileProbes(kMainStore, so), 13);
  testing::ExpectRoundTrips<IpInstructionVariant>(store_unit_, Base<MS>(so, 0),
                                                  MatMulStoreTileProbes(kMainStore, so), 14);
}

TEST_F(Orvik2cDmaFormats, AddressListsAreSortedBehindTheirCountMinusOne) {
  Arch four = arch_;
  // Four targets shrink the count to 2 bits, so the first slot moves from bit 5 to bit 4 and
  // ddr_offset to 4 + 4 * 17 = 72.
  four.num_data_targets = 4;
  const LoadDmaInstructionEncoder unit(four, load_, Order(load_));
  L load = Zero<L>(Order(load_));
  // Given out of order on purpose: the slots must come out as 100, 200, 300, with the fourth one
  // 0. Three entries are stored as a count of 2.
  load.local_addr = {300, 100, 200};
  const InstructionBits bits = unit.Encode(load);
  EXPECT_EQ(bits.Read(2, 2), 2u);  // Log2Up(4) bits
  for (uint32_t slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(bits.Read(4 + 17 * slot, 17), (AddressList{100, 200, 300, 0}[slot])) << slot;
  }
  EXPECT_EQ(bits.Read(4 + 4 * 17, 32), 0u);  // ddr_offset

  load.local_addr = {};
  const InstructionBits empty = unit.Encode(load);
  // An empty list stores 0 - 1 in two bits, which reads as 3. That is also the count of a full
  // list of four, so the words alone do not tell the two apart.
  EXPECT_EQ(empty.Read(2, 2), 3u);
  EXPECT_EQ(empty.Read(4, 4 * 17), 0u);
}

TEST_F(Orvik2cDmaFormats, ZeroDepthStrideAndOutputStrideTakeTheirDefaults) {
  const FlagOrder& lo = Order(load_);
  const FlagOrder& so = Order(store_);
  L load = Zero<L>(lo);
  load.tile_width = 9;
  // Set to show that the weight memory does not raise the default depth on this IP; on the
  // reshaper's weight-load unit the same setting gives 64 instead of 32.
  load.dest_mem_type = MemType::WeightMem;
  const InstructionBits l = load_unit_.Encode(load);
  EXPECT_EQ(l.Read(167, 7), 64u);  // channels, not doubled on the main IP
  EXPECT_EQ(l.Read(174, 14), 9u);  // local_stride: tile_width

  S store = Zero<S>(so);
  store.tile_width = 5;
  const InstructionBits s = store_unit_.Encode(store);
  EXPECT_EQ(s.Read(80, 7), 64u);
  EXPECT_EQ(s.Read(87, 14), 5u);

  ML mload = Zero<ML>(lo);
  mload.input_height = 77;
  // With output_stride 0 the field repeats input_height. The value 12 set next is kept, although
  // it is smaller than the height.
  EXPECT_EQ(load_unit_.Encode(mload).Read(171, 13), 77u);
  mload.output_stride = 12;
  EXPECT_EQ(load_unit_.Encode(mload).Read(171, 13), 12u);

  MS mstore = Zero<MS>(so);
  mstore.height = 41;
  EXPECT_EQ(store_unit_.Encode(mstore).Read(84, 13), 41u);
}

TEST_F(Orvik2cDmaFormats, SignalDoneOfMatMulStoreTileIsNotEncoded) {
  MS mstore = Zero<MS>(Order(store_));
  mstore.local_addr = 99;
  MS done = mstore;
  // StoreTile has a bit for this member and MatMulStoreTile does not, so the words stay equal here
  // and differ for the StoreTile pair below. Decoding a MatMulStoreTile therefore cannot bring the
  // member back.
  done.signal_done = true;
  EXPECT_EQ(Encode(store_, done), Encode(store_, mstore));
  S store = Zero<S>(Order(store_));
  S store_done = store;
  store_done.signal_done = true;
  EXPECT_NE(Encode(store_, store_done), Encode(store_, store));
}

TEST_F(Orvik2cDmaFormats, AnOverlongAddressListIsReportedAndRefused) {
  L load = Zero<L>(Order(load_));
  load.local_addr = {1, 2, 3, 4, 5, 6, 7};
  ::testing::internal::CaptureStderr();
  try {
    load_unit_.Encode(load);
    // ADD_FAILURE lets the test go on, where FAIL would leave it. The stderr capture started above
    // is thus still ended below, and the next capture can begin.
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LoadTile: local_addr holds 7 entries, but its field has room for 6");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Assertion Failed: value.size() <= data_field.repeat "
            "axo/axo_orvik2c/ip-api/src/encoding:538\n");

  ML mload = Zero<ML>(Order(load_));
  // Seven equal addresses are refused as well, so duplicates still count as entries. This time the
  // record goes through the image encoder, which must let the exception pass on to its caller.
  mload.local_addr = AddressList(7, 1);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(encoder_({{load_, {mload}}}), std::runtime_error);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Assertion Failed: "), std::string::npos);
}

TEST_F(Orvik2cDmaFormats, PrintsEveryListSlot) {
  L load = Zero<L>(Order(load_));
  load.local_addr = {7, 3};
  std::ostringstream os;
  load_unit_.PrintFields(os, load_unit_.Encode(load));
  // Searching backwards from position 0 can only match at the start, so this checks a prefix and
  // leaves the rest of the line open. Two addresses print as count 1, in sorted order, and the
  // four empty slots appear as 0.
  EXPECT_EQ(os.str().rfind("LoadTileInstructionEncoding(opcode=0, local_addr_count=1, "
                           "local_addr=[3, 7, 0, 0, 0, 0], ddr_offset=0, ",
                           0),
            0u)
      << os.str();
}

// The reshaper IP's DMA units, built directly (its image encoder is a separate one).
class Orvik2cReshaperDmaFormats : public ::testing::Test {
 protected:
  const FlagOrder& Order(const Unit& unit) const { return orders_.at(unit); }

  const Unit load_{Mod::LoadTile, 0};
  const Unit weights_{Mod::LoadWeight, 0};
  const Unit store_{Mod::StoreTile, 0};
  // The order of these members matters: orders_ is computed from arch_, and the three encoders
  // below look up their units in orders_. The map is kept as a member because Order() hands out
  // references into it.
  Arch arch_ = Preset("AXOM180R0003_R");
  std::map<Unit, FlagOrder> orders_ = ModuleFlagOrder(arch_);
  LoadDmaInstructionEncoder load_unit_{arch_, load_, Order(load_)};
  // The last argument sets this unit apart from the tile-load unit: its address slots are 12 bits
  // instead of 13, and its depth field is 7 bits instead of 6.
  LoadDmaInstructionEncoder weight_unit_{arch_, weights_, Order(weights_), true};
  StoreDmaInstructionEncoder store_unit_{arch_, store_, Order(store_)};
};

TEST_F(Orvik2cReshaperDmaFormats, FieldsHaveTheFixedWidths) {
  const FlagOrder& lo = Order(load_);
  const FlagOrder& wo = Order(weights_);
  const FlagOrder& so = Order(store_);
  testing::ExpectFields(load_unit_, "LoadTileInstructionEncoding", Base<L>(lo, 1),
                        LoadTileProbes(kReshaperLoad, lo));
  testing::ExpectFields(load_unit_, "MatMulLoadTileInstructionEncoding", Base<ML>(lo, 1),
                        MatMulLoadTileProbes(kReshaperLoad, lo));
  testing::ExpectFields(weight_unit_, "LoadTileInstructionEncoding", Base<L>(wo, 1),
                        LoadTileProbes(kReshaperWeightLoad, wo));
  testing::ExpectFields(weight_unit_, "MatMulLoadTileInstructionEncoding", Base<ML>(wo, 1),
                        MatMulLoadTileProbes(kReshaperWeightLoad, wo));
  testing::ExpectFields(store_unit_, "StoreTileInstructionEncoding", Base<S>(so, 0),
                        StoreTileProbes(kReshaperStore, so));
  testing::ExpectFields(store_unit_, "MatMulStoreTileInstructionEncoding", Base<MS>(so, 0),
                        MatMulStoreTileProbes(kReshaperStore, so));
}

TEST_F(Orvik2cReshaperDmaFormats, SizesAndInstructionLengths) {
  // N = 3 on the tile-load and tile-store units, 1 on the weight-load unit; T = 1.
  EXPECT_EQ(load_unit_.Layouts()[0].size, 83u + 6 + 1 + 13);
  // The sums are 103 and 126 bits here, 99 and 121 on the weight-load unit, and 100 and 126 for
  // the stores. They all lie between 64 and 128, so the three units share one length.
  EXPECT_EQ(load_unit_.Layouts()[1].size, 106u + 6 + 1 + 13);
  EXPECT_EQ(weight_unit_.Layouts()[0].size, 84u + 2 + 1 + 12);
  EXPECT_EQ(weight_unit_.Layouts()[1].size, 106u + 2 + 1 + 12);
  EXPECT_EQ(store_unit_.Layouts()[0].size, 94u + 6);
  EXPECT_EQ(store_unit_.Layouts()[1].size, 120u + 6);
  EXPECT_EQ(load_unit_.length(), 128u);
  EXPECT_EQ(weight_unit_.length(), 128u);
  EXPECT_EQ(store_unit_.length(), 128u);
}

TEST_F(Orvik2cReshaperDmaFormats, GoldenWordsOfTheSmallestAndLargestRecords) {
  const FlagOrder& lo = Order(load_);
  const FlagOrder& wo = Order(weights_);
  // Keeps the first four words, the 128 bits that these units use, so that the result can be
  // compared with a four-word list.
  const auto bits = [](const InstructionBits& b) {
    return Hex(std::vector<uint32_t>(b.words.begin(), b.words.begin() + 4));
  };
  // Default depth: 32 channels, in the 6-bit field at bit 62 and the 7-bit one at bit 61.
  EXPECT_EQ(bits(load_unit_.Encode(Zero<L>(lo))), Hex(Words({0, 0, 0x8, 0}, 4)));
  // A single address is stored as count 0, so the three low bits are 0 and the low digit is 8. The
  // last word holds 103 - 96 = 7 bits.
  EXPECT_EQ(
      bits(load_unit_.Encode(testing::Maximum(Base<L>(lo, 1), LoadTileProbes(kReshaperLoad, lo)))),
      Hex(Words({0xFFFFFFF8, kF, kF, 0x7F}, 4)));
  // Here 32 is bit 5 of a field that starts at bit 61, so it sets bit 66, or 0x4 in word 2. The
  // tile-load unit sets bit 67 for the same depth, which gives 0x8.
  EXPECT_EQ(bits(weight_unit_.Encode(Zero<L>(wo))), Hex(Words({0, 0, 0x4, 0}, 4)));
  // With one flag in each direction this layout has 99 bits, so three of them reach into the last
  // word.
  EXPECT_EQ(bits(weight_unit_.Encode(
                testing::Maximum(Base<L>(wo, 1), LoadTileProbes(kReshaperWeightLoad, wo)))),
            Hex(Words({0xFFFFFFF8, kF, kF, 0x7}, 4)));
  EXPECT_EQ(bits(load_unit_.Encode(Zero<ML>(lo))), Hex(Words({0x1, 0, 0, 0}, 4)));
  // 126 bits leave 30 for the last word; the weight-load version of this layout has 121 and leaves
  // 25.
  EXPECT_EQ(bits(load_unit_.Encode(
                testing::Maximum(Base<ML>(lo, 1), MatMulLoadTileProbes(kReshaperLoad, lo)))),
            Hex(Words({0xFFFFFFF9, kF, kF, 0x3FFFFFFF}, 4)));
  EXPECT_EQ(bits(weight_unit_.Encode(Zero<ML>(wo))), Hex(Words({0x1, 0, 0, 0}, 4)));
  EXPECT_EQ(bits(weight_unit_.Encode(
                testing::Maximum(Base<ML>(wo, 1), MatMulLoadTileProbes(kReshaperWeightLoad, wo)))),
            Hex(Words({0xFFFFFFF9, kF, kF, 0x01FFFFFF}, 4)));
}

TEST_F(Orvik2cReshaperDmaFormats, EveryFormatRoundTrips) {
  const FlagOrder& lo = Order(load_);
  const FlagOrder& wo = Order(weights_);
  const FlagOrder& so = Order(store_);
  testing::ExpectRoundTrips<IpInstructionVariant>(load_unit_, Base<L>(lo, 1),
                                                  LoadTileProbes(kReshaperLoad, lo), 21);
  testing::ExpectRoundTrips<IpInstructionVariant>(load_unit_, Base<ML>(lo, 1),
                                                  MatMulLoadTileProbes(kReshaperLoad, lo), 22);
  testing::ExpectRoundTrips<IpInstructionVariant>(weight_unit_, Base<L>(wo, 1),
                                                  LoadTileProbes(kReshaperWeightLoad, wo), 23);
  testing::ExpectRoundTrips<IpInstructionVariant>(
      weight_unit_, Base<ML>(wo, 1), MatMulLoadTileProbes(kReshaperWeightLoad, wo), 24);
  testing::ExpectRoundTrips<IpInstructionVariant>(store_unit_, Base<S>(so, 0),
                                                  StoreTileProbes(kReshaperStore, so), 25);
  testing::ExpectRoundTrips<IpInstructionVariant>(store_unit_, Base<MS>(so, 0),
                                                  MatMulStoreTileProbes(kReshaperStore, so), 26);
}

TEST_F(Orvik2cReshaperDmaFormats, WeightLoadsUseNarrowerSlotsAndDoubleTheDefaultDepth) {
  ML mload = Zero<ML>(Order(weights_));
  // All 13 bits are set, one more than a weight slot can hold. The weight-load unit keeps the low
  // 12, and ddr_offset behind the slot still reads back unchanged.
  mload.local_addr = {0x1FFF};
  mload.ddr_offset = 0xABCD;
  const InstructionBits w = weight_unit_.Encode(mload);
  EXPECT_EQ(w.Read(3, 12), 0xFFFu);
  EXPECT_EQ(w.Read(15, 32), 0xABCDu);
  // The flags are replaced before the record goes to the other unit, because each unit has its own
  // order: one flag in each direction on the weight-load unit, three on the tile-load unit.
  mload.decs = AllFlags(Order(load_).decs, false);
  mload.incs = AllFlags(Order(load_).incs, false);
  const InstructionBits t = load_unit_.Encode(mload);
  EXPECT_EQ(t.Read(3, 13), 0x1FFFu);
  EXPECT_EQ(t.Read(16, 32), 0xABCDu);

  L load = Zero<L>(Order(weights_));
  load.dest_mem_type = MemType::WeightMem;
  // Loading into the weight memory doubles the default from 32 to 64. The unit alone does not
  // cause this: the same unit encodes 32 for a record that leaves the memory type at its default.
  EXPECT_EQ(weight_unit_.Encode(load).Read(61, 7), 64u);
  S store = Zero<S>(Order(store_));
  // A store keeps the plain default of 32 channels, which its 6-bit depth field can hold.
  EXPECT_EQ(store_unit_.Encode(store).Read(62, 6), 32u);
}

}  // namespace
}  // namespace nyra::axo
