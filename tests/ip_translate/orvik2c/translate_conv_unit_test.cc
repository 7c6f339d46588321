// Translation of Convolution, DWConvolution and MatMul: the plain records, the pieces of
// dilated, small-channel and dilated depthwise convolutions, reduction chains and batches.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip_translate/orvik2c/translator_axo.h"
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

// The fixture places these three ids at 100, 200 and 300, so an expected address shows at a glance
// which buffer it came from and how far into it the record points.
const buffer::ABuf kDest{1};
const buffer::DBuf kData{2};
const buffer::WBuf kWeights{3};
const Unit kConv0 = U(Module::CONVOLUTION, 0);
const axo::Unit kIpConv0{axo::Mod::Convolution, 0};
const axo::Unit kIpDw0{axo::Mod::DepthwiseConv, 0};

// The convolution waits on a tile load (and carries a false weight-load key) and signals
// the activation unit.
sync::SyncFlags ConvFlags(Unit own) {
  // Both maps are keyed by memory, own unit and the unit at the other end. The true flag is a wait
  // that takes effect; the false one must survive as a key without becoming a wait, so tests
  // compare the map's size with its count of true flags.
  sync::SyncFlags f;
  f.decs[Key(Mem(Mem::DataMem, 0), own, U(Module::LOAD_TILE, 0))] = true;
  f.decs[Key(Mem(Mem::WeightMem, 0), own, U(Module::LOAD_WEIGHT, 0))] = false;
  f.incs[Key(Mem(Mem::AccMem, 0), own, U(Module::ACTIVATION, 0))] = true;
  return f;
}

// Holds a program with the three buffers already placed. Tests add instructions to p_, and may
// replace arch_, before calling Translate(), which builds a new translator from the current state
// on each call.
class ConvUnitTest : public ::testing::Test {
 protected:
  ConvUnitTest() {
    p_.Place(kDest, 100);
    p_.Place(kData, 200);
    p_.Place(kWeights, 300);
  }
  TranslatorAxo Translate() const { return TranslatorAxo(arch_, p_.code, p_.buffers, p_.units); }

  // The 16 given here shows up in the dilated test, where the weight address advances by 16 for
  // each kernel element.
  Arch arch_ = TestArch(16);
  Program p_;
};

// A 4 x 4 output tile of an undilated-size 4 x 4 input tile padded by 2 on top and left.
instr::Convolution Conv3x3(int32_t dilation) {
  // Four output rows need 4 + span - 1 input rows. Undilated, the span is 3 and the 6 rows are
  // exactly 2 of padding plus the 4 of the tile. Dilated by 2, the span is 5 and the 8 rows run 2
  // past the tile's end. Columns behave the same way.
  return Make<instr::Convolution>([&](auto& c) {
    c.dest = kDest;
    c.dbuf = kData;
    c.wbuf = kWeights;
    c.toh = c.tow = 4;
    c.tih = c.tiw = 4;
    c.tpad = c.lpad = 2;
    c.kh = c.kw = 3;
    c.ys = c.xs = 1;
    c.dil_h = c.dil_w = dilation;
    c.inStride = 4;
    // Moves the start of the tile one address into the data buffer, so the records read from 201
    // rather than 200.
    c.isub_off = 1;
    c.zero_point = 5;
    c.signed_input = true;
  });
}

TEST_F(ConvUnitTest, DilatedConvolutionBecomesOneRecordPerKernelElement) {
  p_.Add(Conv3x3(2), kConv0, ConvFlags(kConv0));
  const TranslatorAxo t = Translate();
  const auto records = RecordsOf<axo::Convolution>(t, kIpConv0);
  ASSERT_EQ(records.size(), 9u);

  // Per kernel row or column offset 0, 2, 4: the pad left, the rows or columns skipped and
  // the rows or columns read (the kernel reaches 2 beyond the tile below and right).
  const int32_t pad[3] = {2, 0, 0};
  // With output row y, a kernel row at offset d reads input row y + d - 2. Offset 0 covers rows -2
  // to 1, so 2 are padding and 2 are read; offset 2 covers rows 0 to 3, all read; offset 4 covers
  // rows 2 to 5, so 2 are skipped and only rows 2 and 3 exist.
  const int32_t skip[3] = {0, 0, 2};
  const int32_t read[3] = {2, 4, 2};
  for (int32_t k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    const axo::Convolution& r = records[static_cast<size_t>(k)];
    // Pieces come in row-major kernel order. For k = 5, i is 1 and j is 2: the piece reads 4 rows
    // and 2 columns from address 201 + 0 + 2 = 203.
    const int32_t i = k / 3;
    const int32_t j = k % 3;
    EXPECT_EQ(r.output_addr, 100u);
    EXPECT_EQ(r.input_addr, static_cast<uint32_t>(201 + skip[i] * 4 + skip[j]));
    EXPECT_EQ(r.input_height, static_cast<uint32_t>(read[i]));
    EXPECT_EQ(r.input_width, static_cast<uint32_t>(read[j]));
    EXPECT_EQ(r.top_pad, static_cast<uint32_t>(pad[i]));
    EXPECT_EQ(r.left_pad, static_cast<uint32_t>(pad[j]));
    // Each piece uses a single kernel element, so its weights start 16 addresses after those of
    // the piece before; the last one, k = 8, starts at 428.
    EXPECT_EQ(r.weight_addr, static_cast<uint32_t>(300 + 16 * k));
    EXPECT_EQ(r.kernel_height, 1u);
    EXPECT_EQ(r.kernel_width, 1u);
    EXPECT_EQ(r.input_stride, 4u);
    EXPECT_EQ(r.zero_point, 5u);
    EXPECT_TRUE(r.signed_input);
    EXPECT_FALSE(r.is_small);
    // Only the first keeps the instruction's accumulate flag and waits; only the last
    // signals; every piece carries the same keys.
    EXPECT_EQ(r.accumulate, k != 0);
    // Two keys but at most one true flag: the weight-load key stays in the map as false. Clearing
    // flags on later pieces, rather than erasing keys, is what keeps the size at 2 for all nine.
    EXPECT_EQ(r.decs.size(), 2u);
    EXPECT_EQ(r.incs.size(), 1u);
    EXPECT_EQ(TrueCount(r.decs), k == 0 ? 1 : 0);
    EXPECT_EQ(TrueCount(r.incs), k == 8 ? 1 : 0);
    EXPECT_EQ(r.lock_group, -1);
    EXPECT_EQ(r.chain_position, axo::ReductPosition::None);
    // All nine records trace back to the one instruction, which got id 1 as the first added to the
    // program.
    EXPECT_EQ(t.SerDes().at(kIpConv0)[static_cast<size_t>(k)].location.instr_id, 1);
  }
}

TEST_F(ConvUnitTest, DilatedPiecesClampRowsAndColumnsAtZero) {
  instr::Convolution c = Conv3x3(2);
  // One output row with 3 rows of padding puts kernel offset 0 at row -3. The rows to read come
  // out as 1 - 3 = -2, which has to become 0 because the record's field is unsigned.
  c.toh = c.tow = 1;
  c.tih = c.tiw = 2;
  c.tpad = c.lpad = 3;
  p_.Add(c, kConv0);
  const auto records = RecordsOf<axo::Convolution>(Translate(), kIpConv0);
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[0].input_height, 0u);
  EXPECT_EQ(records[0].input_width, 0u);
  EXPECT_EQ(records[0].top_pad, 3u);
  // Piece 4 is the centre element, at offset 2 in both directions, so 3 - 2 = 1 row of padding
  // remains above it.
  EXPECT_EQ(records[4].top_pad, 1u);
}

TEST_F(ConvUnitTest, SmallChannelConvolutionBecomesOneRecordPerSubKernel) {
  // 64 channels, data_row_merge 8: the 3 x 3 kernel is a 2 x 3 and a 1 x 3 sub-kernel.
  arch_ = TestArch(64);
  // Starts from the undilated kernel, so any split seen here comes from is_small and not from
  // dilation.
  instr::Convolution c = Conv3x3(1);
  c.is_small = true;
  c.tih = c.tiw = 6;
  c.toh = c.tow = 6;
  // With one row of padding, output row y uses input rows y - 1 to y + 1. The 2-row sub-kernel
  // takes y - 1 and y, that is rows -1 to 5 over the whole output: one padded row and all 6 tile
  // rows.
  c.tpad = c.lpad = 1;
  c.inStride = 6;
  c.isub_off = 0;
  p_.Add(c, kConv0, ConvFlags(kConv0));
  const auto records = RecordsOf<axo::Convolution>(Translate(), kIpConv0);
  ASSERT_EQ(records.size(), 2u);

  const axo::Convolution& top = records[0];
  EXPECT_EQ(top.input_addr, 200u);
  EXPECT_EQ(top.input_height, 6u);
  EXPECT_EQ(top.input_width, 6u);
  EXPECT_EQ(top.top_pad, 1u);
  EXPECT_EQ(top.left_pad, 1u);
  EXPECT_EQ(top.weight_addr, 300u);
  EXPECT_EQ(top.kernel_height, 2u);
  EXPECT_EQ(top.kernel_width, 3u);
  EXPECT_FALSE(top.accumulate);
  EXPECT_EQ(TrueCount(top.decs), 1);
  EXPECT_EQ(TrueCount(top.incs), 0);

  // Kernel row 2 starts one row into the tile.
  const axo::Convolution& bottom = records[1];
  // The last kernel row reads y + 1, that is rows 1 to 6. Row 1 is one stride of 6 past 200, and
  // row 6 lies below the tile, which leaves 5 rows to read and no top padding.
  EXPECT_EQ(bottom.input_addr, 206u);
  EXPECT_EQ(bottom.input_height, 5u);
  EXPECT_EQ(bottom.top_pad, 0u);
  EXPECT_EQ(bottom.left_pad, 1u);
  // The second sub-kernel's weights start 64 addresses after the first's, although the first
  // covers six kernel elements.
  EXPECT_EQ(bottom.weight_addr, 364u);
  EXPECT_EQ(bottom.kernel_height, 1u);
  EXPECT_EQ(bottom.kernel_width, 3u);
  EXPECT_TRUE(bottom.accumulate);
  // The wait belongs to the first sub-kernel and the signal to the last, so the activation unit is
  // released only once both have accumulated.
  EXPECT_EQ(TrueCount(bottom.decs), 0);
  EXPECT_EQ(TrueCount(bottom.incs), 1);
  EXPECT_EQ(bottom.incs.size(), 1u);

  for (const axo::Convolution& r : records) {
    EXPECT_TRUE(r.is_small);
    EXPECT_EQ(r.small_ch_in, 7u);
    EXPECT_EQ(r.small_ch_out, 63u);
    EXPECT_EQ(r.lock_group, -1);
  }
}

TEST_F(ConvUnitTest, OnlyThePlainConvolutionWritesAnUnsetDestinationAsZero) {
  // An undilated convolution that is not small takes the plain path, where an unset destination is
  // accepted and written as address 0.
  instr::Convolution plain = Conv3x3(1);
  plain.dest = buffer::ABuf{};
  p_.Add(plain, kConv0);
  EXPECT_EQ(RecordsOf<axo::Convolution>(Translate(), kIpConv0).at(0).output_addr, 0u);

  // Covers both kinds that are split into pieces: false gives a dilated convolution, true an
  // undilated small-channel one.
  for (const bool small : {false, true}) {
    // The copy keeps the placed data and weight buffers, and clearing its code drops the plain
    // instruction, so the exception can only come from the unset destination of the split one.
    Program p = p_;
    instr::Convolution c = Conv3x3(small ? 1 : 2);
    c.is_small = small;
    c.dest = buffer::ABuf{};
    p.code.clear();
    p.Add(c, kConv0);
    EXPECT_THROW(TranslatorAxo(arch_, p.code, p.buffers, p.units), std::out_of_range) << small;
  }
}

// The first group of members is copied into both a Convolution and a MatMul; position and those
// after it are what either record must then hold.
struct ChainCase {
  const char* name;
  bool reduct_in;
  bool reduct_out;
  instr::InterconnectType type;
  // Passed as interconnect_arg; it is 0 for the unit that ends the chain.
  int32_t to_last;
  // Passed as wide_kernel_arg. Only the wide interconnects use it in the expected sync fix.
  int32_t size;
  bool wait_for_idle;
  axo::ReductPosition position;
  uint32_t mode;
  uint32_t sync_fix;
  // Equals wait_for_idle inside a chain and is false outside one, whatever the instruction asks
  // for.
  bool record_wait;
};

class ReductionChain : public ConvUnitTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ReductionChain, PlainConvolutionAndMatMulGetTheChainMembers) {
  const ChainCase& c = GetParam();
  instr::Convolution conv = Conv3x3(1);
  conv.reduct_prev = c.reduct_in;
  conv.reduct_next = c.reduct_out;
  conv.interconnect = c.type;
  conv.interconnect_arg = c.to_last;
  conv.wide_kernel_arg = c.size;
  conv.wait_for_idle = c.wait_for_idle;
  p_.Add(conv, kConv0);
  // Carries the same chain settings on a second convolution unit, so one translation shows that
  // both instruction kinds map them alike.
  const auto matmul = Make<instr::MatMul>([&](auto& m) {
    m.dest = kDest;
    m.ibuf = kData;
    m.wbuf = kWeights;
    // Both batches must be positive, or the translator stops on a batch check before the chain
    // members can be compared.
    m.batch = m.w_batch = 1;
    m.reduct_prev = c.reduct_in;
    m.reduct_next = c.reduct_out;
    m.interconnect = c.type;
    m.interconnect_arg = c.to_last;
    m.wide_kernel_arg = c.size;
    m.wait_for_idle = c.wait_for_idle;
  });
  p_.Add(matmul, U(Module::CONVOLUTION, 1));
  const TranslatorAxo t = Translate();

  const axo::Convolution r = RecordsOf<axo::Convolution>(t, kIpConv0).at(0);
  EXPECT_EQ(r.chain_position, c.position);
  EXPECT_EQ(r.reduct_mode, c.mode);
  EXPECT_EQ(r.reduct_sync_fix, c.sync_fix);
  EXPECT_EQ(r.wait_for_idle, c.record_wait);
  const axo::MatMul m = RecordsOf<axo::MatMul>(t, axo::Unit{axo::Mod::Convolution, 1}).at(0);
  EXPECT_EQ(m.chain_position, c.position);
  EXPECT_EQ(m.reduct_mode, c.mode);
  EXPECT_EQ(m.reduct_sync_fix, c.sync_fix);
  EXPECT_EQ(m.wait_for_idle, c.record_wait);
}

using IT = instr::InterconnectType;
using RP = axo::ReductPosition;
// An incoming link alone means Last, an outgoing one alone First, both Middle. For the shared
// interconnects the expected sync fix is to_last, such as 2 for FirstOfSharedData. For the wide
// ones it is size - 1 - to_last: 4 - 1 - 0 = 3 for LastOfWideKernel4 and 2 - 1 - 1 = 0 for
// FirstOfWideInput. Outside a chain the mode and the fix are 0 even with an interconnect set.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReductionChain,
    ::testing::Values(ChainCase{"LastOfWideKernel4", true, false, IT::WideKernel, 0, 4, true,
                                RP::Last, 3, 3, true},
                      ChainCase{"LastOfSharedData", true, false, IT::SharedData, 0, 4, false,
                                RP::Last, 0, 0, false},
                      ChainCase{"FirstOfSharedData", false, true, IT::SharedData, 2, 3, false,
                                RP::First, 0, 2, false},
                      ChainCase{"MiddleOfSharedWeight", true, true, IT::SharedWeight, 1, 3, true,
                                RP::Middle, 1, 1, true},
                      ChainCase{"FirstOfWideInput", false, true, IT::WideInput, 1, 2, false,
                                RP::First, 2, 0, false},
                      ChainCase{"OutsideAChain", false, false, IT::WideKernel, 1, 2, true, RP::None,
                                0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// GoogleTest runs suites whose names end in DeathTest ahead of the others. This one does not use
// the fixture, so it places the buffers itself.
TEST(ReductionChainDeathTest, ChainWithoutInterconnectIsFatal) {
  Program p;
  p.Place(kDest, 100);
  p.Place(kData, 200);
  p.Place(kWeights, 300);
  instr::Convolution c = Conv3x3(1);
  // Joins a chain while the interconnect keeps its default, which has no reduction mode to map to.
  c.reduct_next = true;
  p.Add(c, kConv0);
  const Arch arch = TestArch();
  EXPECT_CHECK_FAILURE(TranslatorAxo(arch, p.code, p.buffers, p.units),
                       "Check failed: 0 Unhandled interconnect mode");
}

// Same geometry as Conv3x3, but with no sub-offset set, so addresses count from 200 itself.
instr::DWConvolution Dw3x3(int32_t dilation) {
  return Make<instr::DWConvolution>([&](auto& c) {
    c.dest = kDest;
    c.dbuf = kData;
    c.wbuf = kWeights;
    c.toh = c.tow = 4;
    c.tih = c.tiw = 4;
    c.tpad = c.lpad = 2;
    c.kh = c.kw = 3;
    c.ys = c.xs = 1;
    c.dil_h = c.dil_w = dilation;
    c.inStride = 4;
    c.is_fast = false;
  });
}

TEST_F(ConvUnitTest, DilatedDepthwiseConvolutionFollowsTheWindowPlan) {
  // A 3-wide kernel row dilated by 2 is the windows (0, 3) and (4, 1), packed at weight
  // offsets 0 and 3 of a 4-wide weight row.
  const Unit dw = U(Module::DW_CONVOLUTION, 0);
  p_.Add(Dw3x3(2), dw, ConvFlags(dw));
  const TranslatorAxo t = Translate();
  const auto records = RecordsOf<axo::DepthwiseConv>(t, kIpDw0);
  // Three kernel rows times two windows per row.
  ASSERT_EQ(records.size(), 6u);

  const int32_t row_pad[3] = {2, 0, 0};
  const int32_t row_skip[3] = {0, 0, 2};
  const int32_t rows_read[3] = {2, 4, 2};
  // Per window: kernel width, weight offset in the row, left pad, columns skipped, read.
  struct Window {
    uint32_t width, offset, pad, skip, read;
  };
  // The kernel columns sit at offsets 0, 2 and 4. The first window spans offsets 0 to 2 and so
  // covers columns -2 to 3: 2 padded, 4 read. The second starts at offset 4 and covers columns 2
  // to 5: 2 skipped, and only columns 2 and 3 exist.
  const Window windows[2] = {{3, 0, 2, 0, 4}, {1, 3, 0, 2, 2}};
  for (size_t k = 0; k < records.size(); ++k) {
    SCOPED_TRACE(k);
    const axo::DepthwiseConv& r = records[k];
    // Both windows of a kernel row come before the next row. The last piece, k = 5, is row 2,
    // window 1: input address 200 + 2 * 4 + 2 = 210 and weight address 300 + 4 * 2 + 3 = 311.
    const size_t i = k / 2;
    const Window& w = windows[k % 2];
    EXPECT_EQ(r.output_addr, 100u);
    EXPECT_EQ(r.input_addr, 200 + static_cast<uint32_t>(row_skip[i]) * 4 + w.skip);
    EXPECT_EQ(r.input_height, static_cast<uint32_t>(rows_read[i]));
    EXPECT_EQ(r.input_width, w.read);
    EXPECT_EQ(r.top_pad, static_cast<uint32_t>(row_pad[i]));
    EXPECT_EQ(r.left_pad, w.pad);
    EXPECT_EQ(r.weight_addr, 300 + 4 * static_cast<uint32_t>(i) + w.offset);
    EXPECT_EQ(r.kernel_height, 1u);
    EXPECT_EQ(r.kernel_width, w.width);
    EXPECT_EQ(r.accumulate, k != 0);
    EXPECT_FALSE(r.is_fast);
    EXPECT_EQ(TrueCount(r.decs), k == 0 ? 1 : 0);
    EXPECT_EQ(TrueCount(r.incs), k == 5 ? 1 : 0);
  }
}

// Pieces of a dilated, small-channel or dilated depthwise convolution whose rows or columns all
// lie in the padding read nothing: they keep the tile's own address, never one past the tile
// (for a tile at the end of the data memory that would name a bank the IP does not have); the
// others read inside the tile.
TEST_F(ConvUnitTest, PiecesThatReadNothingKeepTheTilesAddress) {
  enum class Kind { kDilated, kSmallChannels, kDilatedDepthwise };
  struct Case {
    const char* name;
    Kind kind;
    int32_t tih;
    int32_t tiw;
    int32_t pad;
  };
  // The output is a single element, so without padding a kernel offset is the row or column it
  // reads: offsets 2 and 4 fall outside a tile of one row or column. In the last case, padding of
  // 3 puts kernel rows 0 and 2 at tile rows -3 and -1, and only offset 4 reaches row 1.
  const Case cases[] = {
      {"DilatedTapsBelowAShortTile", Kind::kDilated, 1, 4, 0},
      {"DilatedTapsPastANarrowTile", Kind::kDilated, 4, 1, 0},
      {"SmallChannelSubKernelBelowAOneRowTile", Kind::kSmallChannels, 1, 6, 0},
      {"DilatedDepthwiseRowsBelowAShortTile", Kind::kDilatedDepthwise, 1, 4, 0},
      {"DilatedDepthwiseRowsInThePadding", Kind::kDilatedDepthwise, 2, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture object, so the program is rebuilt each time; otherwise
    // instructions from earlier cases would add their pieces.
    p_ = Program();
    p_.Place(kDest, 100);
    p_.Place(kData, 200);
    p_.Place(kWeights, 300);
    arch_ = TestArch(c.kind == Kind::kSmallChannels ? 64 : 16);
    // Wider than any tile here, so a row step cannot be mistaken for a step along the columns.
    const int32_t stride = 8;
    // The data buffer's address plus the sub-offset of 3 that both instruction kinds are given
    // below.
    const int32_t tile = 200 + 3;
    std::vector<std::array<uint32_t, 3>> pieces;  // address, height, width
    if (c.kind == Kind::kDilatedDepthwise) {
      instr::DWConvolution d = Dw3x3(2);
      d.tih = c.tih;
      d.tiw = c.tiw;
      d.toh = d.tow = 1;
      d.tpad = d.lpad = c.pad;
      d.inStride = stride;
      d.isub_off = 3;
      const Unit dw = U(Module::DW_CONVOLUTION, 0);
      p_.Add(d, dw);
      for (const auto& r : RecordsOf<axo::DepthwiseConv>(Translate(), kIpDw0))
        pieces.push_back({r.input_addr, r.input_height, r.input_width});
    } else {
      instr::Convolution v = Conv3x3(c.kind == Kind::kDilated ? 2 : 1);
      v.is_small = c.kind == Kind::kSmallChannels;
      v.tih = c.tih;
      v.tiw = c.tiw;
      v.toh = v.tow = 1;
      v.tpad = v.lpad = c.pad;
      v.inStride = stride;
      v.isub_off = 3;
      p_.Add(v, kConv0);
      for (const auto& r : RecordsOf<axo::Convolution>(Translate(), kIpConv0))
        pieces.push_back({r.input_addr, r.input_height, r.input_width});
    }
    ASSERT_GE(pieces.size(), 2u);
    // Counted so that a case in which no piece is empty fails instead of passing without testing
    // the rule.
    int32_t empty = 0;
    for (const auto& [address, height, width] : pieces) {
      if (height == 0 || width == 0) {
        ++empty;
        EXPECT_EQ(address, static_cast<uint32_t>(tile));
        continue;
      }
      EXPECT_GE(address, static_cast<uint32_t>(tile));
      // One stride past the last tile row is the limit: a one-row tile allows addresses 203 to
      // 210.
      EXPECT_LT(address, static_cast<uint32_t>(tile + c.tih * stride));
    }
    EXPECT_GT(empty, 0);
  }
}

// The two batches given to a MatMul, and the single batch and broadcast flags its record must
// hold.
struct BatchCase {
  const char* name;
  uint32_t batch;
  uint32_t w_batch;
  uint32_t record_batch;
  bool broadcast_weight;
  bool broadcast_input;
};

class MatMulBatch : public ConvUnitTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(MatMulBatch, BroadcastsTheSideOfBatchOne) {
  const BatchCase& c = GetParam();
  // The destination is left unset on purpose; the last expectation checks that it is written as 0.
  p_.Add(Make<instr::MatMul>([&](auto& m) {
           m.ibuf = kData;
           m.wbuf = kWeights;
           m.batch = c.batch;
           m.w_batch = c.w_batch;
         }),
         kConv0);
  const axo::MatMul r = RecordsOf<axo::MatMul>(Translate(), kIpConv0).at(0);
  EXPECT_EQ(r.batch, c.record_batch);
  EXPECT_EQ(r.batch_broadcast_weight, c.broadcast_weight);
  EXPECT_EQ(r.batch_broadcast_input, c.broadcast_input);
  EXPECT_EQ(r.output_addr, 0u);  // unset destination
}

// The record takes the larger batch, and the side of batch 1 is repeated to match it. Equal
// batches set neither flag, even when both are 1.
INSTANTIATE_TEST_SUITE_P(Cases, MatMulBatch,
                         ::testing::Values(BatchCase{"Input1Weight4", 1, 4, 4, false, true},
                                           BatchCase{"Input4Weight1", 4, 1, 4, true, false},
                                           BatchCase{"Both3", 3, 3, 3, false, false},
                                           BatchCase{"Both1", 1, 1, 1, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MatMulBatchDeathTest, RejectsBatchesThatDoNotBroadcast) {
  const Arch arch = TestArch();
  // Builds and translates a whole program per call, so each failing pair of batches starts from a
  // fresh one.
  auto run = [&](uint32_t batch, uint32_t w_batch) {
    Program p;
    p.Place(kData, 200);
    p.Place(kWeights, 300);
    p.Add(Make<instr::MatMul>([&](auto& m) {
            m.ibuf = kData;
            m.wbuf = kWeights;
            m.batch = batch;
            m.w_batch = w_batch;
          }),
          kConv0);
    TranslatorAxo(arch, p.code, p.buffers, p.units);
  };
  // The bars are escaped because a bare one means alternation in a regular expression, and half of
  // the message would then be enough to match.
  EXPECT_CHECK_FAILURE(run(2, 3),
                       "Check failed: n.batch == n.weight_batch \\|\\| n.weight_batch == 1 \\|\\| "
                       "n.batch == 1 weight/input_batch must either be equal or 1");
  // The weight batch of 1 satisfies the broadcast rule, so only the check for a positive input
  // batch can fail. The next case mirrors this for the weights.
  EXPECT_CHECK_FAILURE(run(0, 1),
                       "Check failed: n.batch > 0 Input batch value must be greater than 0");
  EXPECT_CHECK_FAILURE(
      run(1, 0), "Check failed: n.weight_batch > 0 weight batch value must be greater than 0");
}

// One record of each convolution-unit kind, in its printed form.
TEST_F(ConvUnitTest, SampleRecordsPrintAsGolden) {
  instr::Convolution conv = Conv3x3(1);
  conv.accumulate = true;
  conv.bf16_on = true;
  conv.is_transposed = true;
  conv.pack_mode = instr::WeightPackMode::Mask;
  conv.pack_aligned = true;
  conv.pack_block_info = 200;
  conv.reduct_prev = true;
  // Being last in a wide-kernel chain of 4 gives the printed chain_position=3, reduct_mode=3 and
  // reduct_sync_fix=4 - 1 = 3.
  conv.interconnect = instr::InterconnectType::WideKernel;
  conv.wide_kernel_arg = 4;
  // A Convolution's printed form has no lock fields, so these values leave the golden text
  // unchanged; PlainRecordsCarryLocksAndTheirLocations checks them on the record itself.
  conv.lock_group = 2;
  conv.d_ord = 1;
  conv.d_cnt = 3;
  conv.w_ord = 0;
  conv.w_cnt = 2;
  p_.Add(conv, kConv0, ConvFlags(kConv0));

  instr::DWConvolution dw = Dw3x3(1);
  dw.is_fast = true;
  dw.isub_off = 2;
  dw.zero_point = 7;
  dw.accumulate = true;
  const Unit dw0 = U(Module::DW_CONVOLUTION, 0);
  p_.Add(dw, dw0, ConvFlags(dw0));

  const Unit conv1 = U(Module::CONVOLUTION, 1);
  p_.Add(Make<instr::MatMul>([&](auto& m) {
           m.dest = kDest;
           m.ibuf = kData;
           m.wbuf = kWeights;
           m.input_stride = 8;
           m.weight_stride = 16;
           m.ow = 32;
           m.ih = 4;
           m.iw = 64;
           // Batch 1 against weight batch 2 prints as batch=2 with batch_broadcast_input=1.
           m.batch = 1;
           m.w_batch = 2;
           m.bf16on = true;
           // The tile offsets are added to the buffer addresses: 200 + 5 = 205 for the input and
           // 300 + 6 = 306 for the weights.
           m.tile_off_in = 5;
           m.tile_off_w = 6;
           m.reduct_next = true;
           m.interconnect = instr::InterconnectType::SharedWeight;
           m.interconnect_arg = 2;
           m.w_ord = 1;
           m.w_cnt = 3;
           m.pack_mode = instr::WeightPackMode::Index;
         }),
         conv1, ConvFlags(conv1));

  // Records are grouped by unit, not by the order of adding: Convolution<1> prints before
  // DepthwiseConv<0>, though it was added last. Only true flags are printed, so the false
  // weight-load key does not appear under decs.
  EXPECT_EQ(RecordText(Translate()),
            "Convolution<0>: Convolution(output_addr=100, output_height=4, output_width=4, "
            "input_addr=201, input_height=4, input_width=4, input_stride=4, top_pad=2, "
            "left_pad=2, weight_addr=300, kernel_height=3, kernel_width=3, x_stride=1, "
            "y_stride=1, accumulate=1, is_transposed=1, zero_point=5, signed_input=1, "
            "wait_for_idle=0, bfloat=true, is_small=0, chain_position=3, reduct_mode=3, "
            "reduct_sync_fix=3, pack_mode=2, pack_is_aligned=1, pack_block_info=200, "
            "small_ch_in=0, small_ch_out=0, "
            "decs=(Sema(LoadTile<0>,Convolution<0>,Mem::DataMem<0>,RAW), ), "
            "incs=(Sema(Convolution<0>,Act<0>,Mem::AccMem<0>,RAW), ))\n"
            "Convolution<1>: MatMul(output_addr=100, input_addr=205, input_height=4, "
            "input_width=64, input_stride=8, weight_addr=306, out_width=32, weight_stride=16, "
            "weight_lock_order=1, weight_lock_count=3, accumulate=0, batch=2, "
            "batch_broadcast_weight=0, batch_broadcast_input=1, signed_input=0, "
            "wait_for_idle=0, bfloat=true, chain_position=1, reduct_mode=1, reduct_sync_fix=2, "
            "pack_mode=1, pack_is_aligned=0, pack_block_info=0, "
            "decs=(Sema(LoadTile<0>,Convolution<1>,Mem::DataMem<0>,RAW), ), "
            "incs=(Sema(Convolution<1>,Act<0>,Mem::AccMem<0>,RAW), ))\n"
            "DepthwiseConv<0>: DepthwiseConv(output_addr=100, output_height=4, output_width=4, "
            "input_addr=202, input_height=4, input_width=4, input_stride=4, top_pad=2, "
            "left_pad=2, weight_addr=300, kernel_height=3, kernel_width=3, x_stride=1, "
            "y_stride=1, accumulate=1, is_fast=1, zero_point=7, signed_input=0, "
            "wait_for_idle=0, bfloat=false, "
            "decs=(Sema(LoadTile<0>,DepthwiseConv<0>,Mem::DataMem<0>,RAW), ), "
            "incs=(Sema(DepthwiseConv<0>,Act<0>,Mem::AccMem<0>,RAW), ))\n");
}

TEST_F(ConvUnitTest, PlainRecordsCarryLocksAndTheirLocations) {
  instr::Convolution conv = Conv3x3(1);
  conv.lock_group = 2;
  conv.d_ord = 1;
  conv.d_cnt = 3;
  conv.w_ord = 0;
  conv.w_cnt = 2;
  // Set here to show that a convolution outside a reduction chain drops the request.
  conv.wait_for_idle = true;
  p_.Add(conv, kConv0);
  auto matmul = Make<instr::MatMul>([&](auto& m) {
    m.ibuf = kData;
    m.wbuf = kWeights;
    m.batch = m.w_batch = 1;
    m.loc.pane = 4;
    // Overwritten during the test: the record ends up with 2, the instruction's place in the
    // program, while pane keeps the value set here.
    m.loc.instr_id = 99;
  });
  p_.Add(matmul, U(Module::CONVOLUTION, 1));
  const TranslatorAxo t = Translate();

  const axo::Convolution c = RecordsOf<axo::Convolution>(t, kIpConv0).at(0);
  EXPECT_EQ(c.lock_group, 2);
  EXPECT_EQ(c.data_lock_order, 1);
  EXPECT_EQ(c.data_lock_count, 3);
  EXPECT_EQ(c.weight_lock_order, 0);
  EXPECT_EQ(c.weight_lock_count, 2);
  EXPECT_FALSE(c.wait_for_idle);  // outside a chain
  // A convolution's location is a default one tagged with its id; a MatMul's is its own.
  const debug::Location& conv_location = t.SerDes().at(kIpConv0).at(0).location;
  EXPECT_EQ(conv_location.instr_id, 1);
  EXPECT_EQ(conv_location.tensor.shape.rank, 1);
  const debug::Location& mm_location =
      t.SerDes().at(axo::Unit{axo::Mod::Convolution, 1}).at(0).location;
  EXPECT_EQ(mm_location.instr_id, 2);
  EXPECT_EQ(mm_location.pane, 4);
  const axo::MatMul m = RecordsOf<axo::MatMul>(t, axo::Unit{axo::Mod::Convolution, 1}).at(0);
  // A MatMul that sets no lock carries -1 in its lock group and data lock order.
  EXPECT_EQ(m.lock_group, -1);
  EXPECT_EQ(m.data_lock_order, -1);
}

}  // namespace
}  // namespace nyra::compile
