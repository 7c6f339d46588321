// Translation of the loads and stores into DMA records: sub-tile offsets, duplicates, the
// two halves of a bf16-converting tile load, weight loads as matrix loads, and locations.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ip_translate/orvik2c/translator_axo.h"
#include "ir/tensor.h"
#include "support/check_failure.h"
#include "translator_test_util.h"

namespace nyra::compile {
namespace {

namespace instr = instructions;
using testing::Key;
using testing::Make;
using testing::Program;
using testing::RecordsOf;
using testing::RecordText;
using testing::TestArch;
using testing::TrueCount;
using testing::U;

// Compiler units go into the program and IP units come out of the translation, so tests add
// instructions under kLoad0 and look their records up under kIpLoad0. A record filed under another
// unit would be missed by that lookup.
const Unit kLoad0 = U(Module::LOAD_TILE, 0);
const Unit kStore1 = U(Module::STORE_TILE, 1);
const Unit kLoadW0 = U(Module::LOAD_WEIGHT, 0);
const axo::Unit kIpLoad0{axo::Mod::LoadTile, 0};

// A load that waits for the convolution to have read the bank and signals it.
sync::SyncFlags LoadFlags(Unit own) {
  // In each key `own` comes first and the peer second. With no type given, the key is a RAW
  // dependency, as the golden text below shows.
  sync::SyncFlags f;
  f.decs[Key(Mem(Mem::DataMem, 2), own, U(Module::CONVOLUTION, 0), sync::DepType::WAR)] = true;
  f.incs[Key(Mem(Mem::DataMem, 2), own, U(Module::CONVOLUTION, 0))] = true;
  // A false entry is carried in the map but signals nothing. It makes the number of entries (2)
  // differ from the number that are set (1), so tests can tell a cleared flag from a dropped one.
  f.incs[Key(Mem(Mem::DataMem, 2), own, U(Module::ACTIVATION, 0))] = false;
  return f;
}

// The location of a tile of a 1 x 40 x 4 x 5 tensor.
debug::Location TileLocation() {
  debug::Location loc;
  // 555 differs from the ids that added instructions get (1, 2, ...). A record showing 1 has been
  // tagged with its instruction's id, and one showing 555 still has the location it was given.
  loc.instr_id = 555;
  loc.tensor.shape = ir::Shape({1, 40, 4, 5}, ir::layout::NCHW);
  loc.tensor.id = "t";
  loc.pane = 2;
  loc.off_y = 7;
  return loc;
}

// The base tile load of this file: 4 x 5, external address 1000, destination DBuf 1. Depth and
// conversion are parameters because together they decide whether the load is split.
instr::LoadTile Load(int32_t depth, bool to_bf16) {
  return Make<instr::LoadTile>([&](auto& l) {
    l.dest = buffer::DBuf{1};
    l.addr = 1000;
    l.h = 4;
    l.w = 5;
    l.d = depth;
    l.stride = 5;
    l.loc = TileLocation();
    // Different from the width and the external stride, both 5, so a record that took the wrong
    // one of them would show it.
    l.local_stride = 6;
    l.fp32_to_bf16 = to_bf16;
  });
}

// Fixture with a 16-channel arch and five placed buffers. A test fills p_ first and then calls
// Translate(), since the translator does its whole walk in its constructor and later additions to
// p_ would not reach it.
class LoadStoreTest : public ::testing::Test {
 protected:
  LoadStoreTest() {
    // The base addresses are 100 apart, so a local address in a record reveals both its buffer and
    // its offset: 303 is DBuf 3 plus 3.
    p_.Place(buffer::DBuf{1}, 100);
    p_.Place(buffer::DBuf{2}, 200);
    p_.Place(buffer::DBuf{3}, 300);
    p_.Place(buffer::WBuf{4}, 400);
    p_.Place(buffer::WBuf{5}, 500);
  }
  TranslatorAxo Translate() const { return TranslatorAxo(arch_, p_.code, p_.buffers, p_.units); }

  // 16 is the channel count of one word. It sets the split point of converting loads, the external
  // step of a sub-tile offset and the line width of weight loads.
  Arch arch_ = TestArch(16);
  Program p_;
};

TEST_F(LoadStoreTest, SubTileOffsetMovesEveryLocalAddressAndTheExternalOffset) {
  instr::LoadTile l = Load(16, false);
  l.subtile_offset = 3;
  l.duplicate = true;
  // Listed out of numeric order on purpose of the check below: the destination's address comes
  // first and the duplicates follow in the order given, not sorted.
  l.duplicates = {buffer::DBuf{3}, buffer::DBuf{2}};
  p_.Add(l, kLoad0, LoadFlags(kLoad0));
  const TranslatorAxo t = Translate();
  const auto records = RecordsOf<axo::LoadTile>(t, kIpLoad0);
  ASSERT_EQ(records.size(), 1u);
  const axo::LoadTile& r = records[0];
  EXPECT_EQ(r.local_addr, (axo::AddressList{103, 303, 203}));
  // One sub-tile step locally is one word, but externally it is 16 channels: 1000 + 3 * 16 = 1048.
  EXPECT_EQ(r.ddr_offset, 1048u);
  // Matches the three local addresses, destination included. A load with a single destination
  // prints duplicate=0 in the golden text below, not 1.
  EXPECT_EQ(r.duplicate, 3u);
  EXPECT_EQ(r.local_stride, 6u);
  // Set even though this load does not convert to bf16.
  EXPECT_TRUE(r.saturate_fp32_to_bf16);
  EXPECT_EQ(TrueCount(r.decs), 1);
  // LoadFlags puts two entries in incs, and one of them is false, so the count of set flags is 1.
  EXPECT_EQ(TrueCount(r.incs), 1);
  // Its own location, tagged with the instruction's id.
  const debug::Location& loc = t.SerDes().at(kIpLoad0)[0].location;
  // The id of the first instruction in the program replaces the 555 of TileLocation, while the
  // other location fields are carried over.
  EXPECT_EQ(loc.instr_id, 1);
  EXPECT_EQ(loc.off_y, 7);
  EXPECT_EQ(loc.pane, 2);
}

TEST_F(LoadStoreTest, Bf16LoadOfMoreChannelsThanAWordIsLoadedInTwoHalves) {
  // 24 channels do not fit one 16-channel word, so the converting load becomes a record of 16
  // channels followed by one of 8.
  p_.Add(Load(24, true), kLoad0, LoadFlags(kLoad0));
  const TranslatorAxo t = Translate();
  const auto records = RecordsOf<axo::LoadTile>(t, kIpLoad0);
  ASSERT_EQ(records.size(), 2u);
  const axo::LoadTile& lower = records[0];
  const axo::LoadTile& upper = records[1];

  EXPECT_EQ(lower.tile_depth, 16u);
  EXPECT_FALSE(lower.ch_half);
  EXPECT_FALSE(lower.ch_half_zero);
  EXPECT_EQ(lower.ddr_offset, 1000u);
  // The first half does the waiting, because it is the first to write the bank. If the wait moved
  // to the second half, the first could overwrite data the convolution has yet to read.
  EXPECT_EQ(TrueCount(lower.decs), 1);
  // The signal is held back until the second half: a consumer released here would find the upper
  // channels not yet loaded. The entries stay in the map with their values cleared.
  EXPECT_EQ(TrueCount(lower.incs), 0);
  EXPECT_EQ(lower.incs.size(), 2u);

  EXPECT_EQ(upper.tile_depth, 8u);
  EXPECT_TRUE(upper.ch_half);
  // Set here because the upper record has just 8 of 16 channels. The depth cases below put the
  // limit between 8 and 9.
  EXPECT_TRUE(upper.ch_half_zero);
  EXPECT_EQ(upper.ddr_offset, 1320u);  // one 4 x 5 plane of 16 channels further
  // The wait already happened in the first half. Waiting again on a semaphore that was signalled
  // once would block, so the entry is kept but cleared.
  EXPECT_EQ(TrueCount(upper.decs), 0);
  EXPECT_EQ(upper.decs.size(), 1u);
  EXPECT_EQ(TrueCount(upper.incs), 1);

  for (const axo::LoadTile& r : records) {
    // Both halves go to the same local address and are told apart by ch_half, not by an address
    // step.
    EXPECT_EQ(r.local_addr, (axo::AddressList{100}));
    EXPECT_TRUE(r.fp32_to_bf16_en);
  }
  // The upper half's location names the next channel group.
  EXPECT_EQ(t.SerDes().at(kIpLoad0)[0].location.pane, 2);
  EXPECT_EQ(t.SerDes().at(kIpLoad0)[1].location.pane, 3);
  EXPECT_EQ(t.SerDes().at(kIpLoad0)[1].location.instr_id, 1);
}

// One depth and the records it must give. The number of entries in `depths` is also the expected
// number of records, and upper_half_zero is compared just for cases that give two.
struct DepthCase {
  const char* name;
  int32_t depth;
  bool to_bf16;
  std::vector<uint32_t> depths;  // per record
  bool upper_half_zero;
};

// Takes the placed buffers and Translate() from LoadStoreTest and adds the parameter, so each case
// starts with a fresh program.
class LoadDepth : public LoadStoreTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(LoadDepth, SplitsOnlyBf16ConversionsBeyondOneWord) {
  const DepthCase& c = GetParam();
  p_.Add(Load(c.depth, c.to_bf16), kLoad0);
  const auto records = RecordsOf<axo::LoadTile>(Translate(), kIpLoad0);
  // Must be an ASSERT: the loop below indexes c.depths by record, and a surplus record would read
  // past its end.
  ASSERT_EQ(records.size(), c.depths.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].tile_depth, c.depths[i]);
  if (records.size() == 2) {
    EXPECT_EQ(records[1].ch_half_zero, c.upper_half_zero);
  }
}

// With 16-channel words, 25 splits into 16 and 25 - 16 = 9, and 32 is the deepest load that still
// fits two halves. 16 fits one word and stays whole. The last case is as deep as the first but
// does not convert, so it stays one record of 24.
INSTANTIATE_TEST_SUITE_P(Cases, LoadDepth,
                         ::testing::Values(DepthCase{"Bf16Of24", 24, true, {16, 8}, true},
                                           DepthCase{"Bf16Of25", 25, true, {16, 9}, false},
                                           DepthCase{"Bf16Of32", 32, true, {16, 16}, false},
                                           DepthCase{"Bf16Of16", 16, true, {16}, false},
                                           DepthCase{"Int8Of24", 24, false, {24}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadDepthDeathTest, MoreThanTwoHalvesIsFatal) {
  Program p;
  p.Place(buffer::DBuf{1}, 100);
  // 33 is one channel more than the 2 * 16 = 32 that two halves can hold.
  p.Add(Load(33, true), kLoad0);
  const Arch arch = TestArch(16);
  // The expected text is a regular expression, hence the escaped star.
  EXPECT_CHECK_FAILURE(
      TranslatorAxo(arch, p.code, p.buffers, p.units),
      "Check failed: n.tile_depth <= 2 \\* arch_.channels Only decompose in 2 halves "
      "supported");
}

TEST_F(LoadStoreTest, WeightLoadIsAMatrixLoadOfChannelWideLines) {
  // The instruction carries a count and no shape. The translation makes a matrix of it: `count`
  // lines, each as wide as the arch has channels, here 40 x 16.
  p_.Add(Make<instr::LoadWeight>([](auto& l) {
           l.dest = buffer::WBuf{4};
           l.duplicates = {buffer::WBuf{5}};
           l.buff_addr = 4096;
           l.count = 40;
         }),
         kLoadW0);
  const TranslatorAxo t = Translate();
  // The record is a MatMulLoadTile, but it is filed under the weight load unit, because the unit
  // comes from the assignment and not from the record's type.
  const axo::Unit unit{axo::Mod::LoadWeight, 0};
  const auto records = RecordsOf<axo::MatMulLoadTile>(t, unit);
  ASSERT_EQ(records.size(), 1u);
  const axo::MatMulLoadTile& r = records[0];
  // Both addresses appear although the test sets no duplicate flag, unlike the tile load above.
  EXPECT_EQ(r.local_addr, (axo::AddressList{400, 500}));
  EXPECT_EQ(r.ddr_offset, 4096u);
  EXPECT_EQ(r.input_height, 40u);
  EXPECT_EQ(r.input_width, 16u);
  EXPECT_EQ(r.input_stride, 1u);
  EXPECT_EQ(r.output_stride, 1u);
  EXPECT_EQ(r.dest_mem_type, axo::MemType::WeightMem);
  EXPECT_EQ(r.load_idx, axo::ExtMemType::ExtParamBuf);
  EXPECT_TRUE(r.saturate_fp32_to_bf16);
  EXPECT_EQ(t.SerDes().at(unit)[0].location.instr_id, 1);
  // The test gives the instruction no location, so this rank 1 shape comes from the translation.
  EXPECT_EQ(t.SerDes().at(unit)[0].location.tensor.shape.rank, 1);
}

TEST_F(LoadStoreTest, MatrixLoadsReadTheBufferTheirSourceNames) {
  // Both loads sit on one unit and records keep program order within a unit, so records[0] is the
  // data buffer load and records[1] the parameter buffer load.
  for (const auto source : {instr::ExtMemType::ExtDataBuf, instr::ExtMemType::ExtParamBuf}) {
    p_.Add(Make<instr::MatMulLoadTile>([&](auto& l) {
             l.dest = buffer::DBuf{1};
             l.subtile_offset = 2;
             l.src_mem_type = source;
           }),
           kLoad0);
  }
  const auto records = RecordsOf<axo::MatMulLoadTile>(Translate(), kIpLoad0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].load_idx, axo::ExtMemType::ExtDataBuf);
  EXPECT_EQ(records[1].load_idx, axo::ExtMemType::ExtParamBuf);
  EXPECT_EQ(records[0].local_addr, (axo::AddressList{102}));
  EXPECT_EQ(records[0].dest_mem_type, axo::MemType::DataMem);
}

TEST_F(LoadStoreTest, StoresUseTheTileWidthAsLocalStrideAndTheirOwnLocation) {
  p_.Add(Make<instr::StoreTile>([](auto& s) {
           s.databuf = buffer::DBuf{2};
           // Set to a nonzero value to show that it does not reach the record's local_stride,
           // which is 0. The golden store below also prints 0, with a width of 7.
           s.input_stride = 9;
           s.loc = TileLocation();
         }),
         kStore1);
  const TranslatorAxo t = Translate();
  const axo::Unit unit{axo::Mod::StoreTile, 1};
  EXPECT_EQ(RecordsOf<axo::StoreTile>(t, unit).at(0).local_stride, 0u);
  EXPECT_EQ(t.SerDes().at(unit)[0].location.instr_id, 555);  // not tagged
}

// One record of each load and store kind, in its printed form.
TEST_F(LoadStoreTest, SampleRecordsPrintAsGolden) {
  instr::LoadTile load = Load(24, true);
  load.subtile_offset = 1;
  // Not carried over for a split load: the golden text has ch_half=0 in the first record and 1 in
  // the second. The store below is not split and keeps its own ch_half.
  load.ch_half = true;
  p_.Add(load, kLoad0, LoadFlags(kLoad0));
  p_.Add(Make<instr::StoreTile>([](auto& s) {
           s.databuf = buffer::DBuf{2};
           s.bufferAddr = 2048;
           s.h = 3;
           s.w = 7;
           s.stride = 9;
           s.tile_depth = 16;
           s.ch_half = true;
           s.bf16_to_fp32 = true;
         }),
         kStore1, LoadFlags(kStore1));
  p_.Add(Make<instr::LoadWeight>([](auto& l) {
           l.dest = buffer::WBuf{4};
           l.buff_addr = 64;
           l.count = 40;
         }),
         kLoadW0, LoadFlags(kLoadW0));
  // A second load unit that gets two kinds of matrix load. The one into a weight buffer stays on
  // this tile load unit and differs by dest_mem_type=1.
  const Unit load1 = U(Module::LOAD_TILE, 1);
  p_.Add(Make<instr::MatMulLoadTile>([](auto& l) {
           l.dest = buffer::DBuf{1};
           l.duplicates = {buffer::DBuf{3}};
           l.addr = 128;
           l.th = 2;
           l.tw = 32;
           l.in_stride = 64;
           l.out_stride = 32;
           l.y_offset = 1;
           // Moves the local addresses alone, to 104 and 304. The external offset stays 128,
           // whereas the tile load above goes from 1000 to 1016 for an offset of 1.
           l.subtile_offset = 4;
           l.fp32_to_bf16 = true;
           l.src_mem_type = instr::ExtMemType::ExtParamBuf;
         }),
         load1);
  p_.Add(Make<instr::MatMulLoadWeight>([](auto& l) {
           l.dest = buffer::WBuf{5};
           l.addr = 256;
           l.th = 8;
           l.tw = 16;
           l.input_stride = 16;
           l.output_stride = 8;
         }),
         load1);
  p_.Add(Make<instr::MatMulStoreTile>([](auto& s) {
           s.databuf = buffer::DBuf{3};
           s.bufferAddr = 512;
           s.h = 2;
           s.w = 8;
           s.istride = 8;
           s.ostride = 16;
           s.y_offset = 3;
           // As for the matrix load, just the local side moves: 300 + 5 = 305, with ddr_offset
           // still 512.
           s.subtile_offset = 5;
           s.bf16_to_fp32 = true;
         }),
         kStore1);

  // Records are printed grouped by IP unit, not in the order they were added, and in program order
  // within a unit. The upper load half starts at 1016 + 4 * 5 * 16 = 1336. False flags are left
  // out of the text, so the lower half's cleared increments print as incs=().
  EXPECT_EQ(RecordText(Translate()),
            "StoreTile<1>: StoreTile(local_addr=200, ddr_offset=2048, tile_height=3, "
            "tile_width=7, tile_depth=16, local_stride=0, stride=9, signal_done=0, ch_half=1, "
            "src_mem_type=0, bf16_to_fp32_en=1, store_idx=0, "
            "decs=(Sema(Convolution<0>,StoreTile<1>,Mem::DataMem<2>,WAR), ), "
            "incs=(Sema(StoreTile<1>,Convolution<0>,Mem::DataMem<2>,RAW), ))\n"
            "StoreTile<1>: MatMulStoreTile(local_addr=305, ddr_offset=512, height=2, width=8, "
            "input_stride=8, output_stride=16, matmul_y_offset=3, signal_done=0, "
            "bf16_to_fp32_en=1, src_mem_type=0, store_idx=0, decs=(), incs=())\n"
            "LoadTile<0>: LoadTile(local_addr=[101], ddr_offset=1016, tile_height=4, "
            "tile_width=5, tile_depth=16, local_stride=6, stride=5, duplicate=0, "
            "fp32_to_bf16_en=1, ch_half=0, ch_half_zero=0, dest_mem_type=0, load_idx=0, "
            "saturate_fp32_to_bf16=1, "
            "decs=(Sema(Convolution<0>,LoadTile<0>,Mem::DataMem<2>,WAR), ), incs=())\n"
            "LoadTile<0>: LoadTile(local_addr=[101], ddr_offset=1336, tile_height=4, "
            "tile_width=5, tile_depth=8, local_stride=6, stride=5, duplicate=0, "
            "fp32_to_bf16_en=1, ch_half=1, ch_half_zero=1, dest_mem_type=0, load_idx=0, "
            "saturate_fp32_to_bf16=1, decs=(), "
            "incs=(Sema(LoadTile<0>,Convolution<0>,Mem::DataMem<2>,RAW), ))\n"
            "LoadTile<1>: MatMulLoadTile(local_addr=[104, 304], ddr_offset=128, "
            "input_height=2, input_width=32, input_stride=64, output_stride=32, "
            "matmul_y_offset=1, fp32_to_bf16_en=1, dest_mem_type=0, load_idx=1, "
            "saturate_fp32_to_bf16=1, decs=(), incs=())\n"
            "LoadTile<1>: MatMulLoadTile(local_addr=[500], ddr_offset=256, input_height=8, "
            "input_width=16, input_stride=16, output_stride=8, matmul_y_offset=0, "
            "fp32_to_bf16_en=0, dest_mem_type=1, load_idx=0, saturate_fp32_to_bf16=1, "
            "decs=(), incs=())\n"
            "LoadWeight<0>: MatMulLoadTile(local_addr=[400], ddr_offset=64, input_height=40, "
            "input_width=16, input_stride=1, output_stride=1, matmul_y_offset=0, "
            "fp32_to_bf16_en=0, dest_mem_type=1, load_idx=1, saturate_fp32_to_bf16=1, "
            "decs=(Sema(Convolution<0>,LoadWeight<0>,Mem::DataMem<2>,WAR), ), "
            "incs=(Sema(LoadWeight<0>,Convolution<0>,Mem::DataMem<2>,RAW), ))\n");
}

}  // namespace
}  // namespace nyra::compile
