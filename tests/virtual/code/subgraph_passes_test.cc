// Spill placement, the wide-kernel split of convolutions and the packing of parameter bytes.
#include "virtual/code/subgraph_passes.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/scheduling_code_builder.h"
#include "virtual/instruction_printer.h"

namespace nyra::compile {
namespace {

using instructions::Convolution;
using instructions::InstrId;
using instructions::InterconnectType;
using instructions::LoadWeight;
using instructions::WeightPackMode;
using schedule::test_code::ArchWithUnits;
using schedule::test_code::CodeBuilder;

// The config is parsed from text. If parsing fails, the EXPECT records it and value_or hands back
// a default CCfg, so the calling test goes on instead of reading an empty optional.
CCfg CfgWithWideKernel(bool on) {
  std::optional<CCfg> cfg = CCfg::FromString(
      std::string(
          "max_tile_height: 64\nmax_tile_width: 64\nscheduler_config: {wide_kernel_mode: ") +
      (on ? "true" : "false") + "}\n");
  EXPECT_TRUE(cfg.has_value());
  return cfg.value_or(CCfg());
}

// The program as text, one instruction per line, for comparisons and failure messages.
std::string Listing(const CodeBuilder& b) {
  // The lookup uses at(), so an id in program_order without an instruction throws here. That is
  // why the tests that push a bare id do not call Listing afterwards.
  std::ostringstream out;
  for (InstrId id : b.code.program_order) out << b.code.instructions.at(id).first << "\n";
  return out.str();
}

// Reads the instruction at position n of the program order, counted from 0. std::get throws
// std::bad_variant_access if another kind sits there, so each use also checks the instruction's
// type. The result refers to the stored instruction, not to a copy.
template <typename T>
const T& At(const CodeBuilder& b, size_t n) {
  return std::get<T>(b.code.instructions.at(b.At(n)).first);
}

// ---- Spill areas ------------------------------------------------------------------------

instructions::SpillTile SpillOf(buffer::SBuf dest, buffer::DBuf data, int32_t h, int32_t w) {
  instructions::SpillTile s;
  s.dest_buf = dest;
  s.databuf = data;
  s.h = h;
  s.w = w;
  return s;
}

// The base of 1234 must not show up anywhere: with no spill there is no buffer to give an offset,
// and the size counts reserved space, not the end address.
TEST(AllocateSpillAreas, WithoutSpillTileKeepsTheBaseAndTakesNothing) {
  CodeBuilder b;
  b.Store(b.LoadTile());
  const SpillAreaAllocation spill = AllocateSpillAreas(1234, ArchWithUnits(2, 1, 1), b.code);
  EXPECT_TRUE(spill.offsets.empty());
  EXPECT_EQ(spill.size, 0);
}

TEST(AllocateSpillAreas, BufferStartsAtItsFirstSpillAndEverySpillReservesItsTile) {
  const Arch arch = ArchWithUnits(2, 1, 1);
  const int c = arch.channels;
  CodeBuilder b;
  const buffer::DBuf data = b.LoadTile();
  // The spill buffers come straight from the id generator because the test has to name the same
  // buffer in more than one spill instruction.
  const buffer::SBuf first = b.code.id_gen->NewBuffer<buffer::SPILL>();
  const buffer::SBuf second = b.code.id_gen->NewBuffer<buffer::SPILL>();
  b.Append(SpillOf(first, data, 2, 3));
  b.Append(SpillOf(second, data, 1, 4));
  b.Append(SpillOf(first, data, 2, 3));
  b.Append(SpillOf(second, data, 5, 1));

  const SpillAreaAllocation spill = AllocateSpillAreas(100, arch, b.code);
  // The first spill takes 2 * 3 * c = 6c from base 100, so the second buffer starts at 100 + 6c.
  // The later spills leave both starting offsets as they are.
  const std::map<buffer::SBuf, int> expected = {{first, 100}, {second, 100 + 6 * c}};
  EXPECT_EQ(spill.offsets, expected);
  // Repeated spills still add to the total: 2*3 + 1*4 + 2*3 + 5*1 = 21 positions, times the
  // channel count. Reserving once per buffer would give only 10c.
  EXPECT_EQ(spill.size, (6 + 4 + 6 + 5) * c);
}

// The area begins at the largest int32_t minus one tile and ends exactly on the largest value. A
// limit check written with >= instead of > would reject this program. The expected size also
// relies on the builder's spill tile being 2 x 3.
TEST(AllocateSpillAreas, EndingExactlyAtTheLargestOffsetFits) {
  const Arch arch = ArchWithUnits(2, 1, 1);
  const int tile = arch.channels * 2 * 3;
  CodeBuilder b;
  const buffer::SBuf s = b.Spill(b.LoadTile());
  const SpillAreaAllocation spill =
      AllocateSpillAreas(std::numeric_limits<int32_t>::max() - tile, arch, b.code, "net_sub_0");
  EXPECT_EQ(spill.offsets.at(s), std::numeric_limits<int32_t>::max() - tile);
  EXPECT_EQ(spill.size, tile);
}

TEST(AllocateSpillAreas, OffsetsPastTheLargestIntThrowNamingTheSubgraph) {
  const Arch arch = ArchWithUnits(2, 1, 1);
  struct Case {
    int base;
    int32_t h, w;
    int spills;
  };
  const int max = std::numeric_limits<int32_t>::max();
  // The three cases pass the limit in different ways: a base close to the maximum, a sum over two
  // tiles of 2^28 positions each, and a single tile whose h * w alone is near 2^62. In the last
  // one the product must not be formed in 32 bits, where it would wrap to a small number and look
  // as if it fitted.
  for (const Case& c :
       {Case{max - 10, 2, 3, 1}, Case{0, 1 << 14, 1 << 14, 2}, Case{0, max, max, 1}}) {
    CodeBuilder b;
    const buffer::DBuf data = b.LoadTile();
    const buffer::SBuf s = b.code.id_gen->NewBuffer<buffer::SPILL>();
    for (int i = 0; i < c.spills; ++i) b.Append(SpillOf(s, data, c.h, c.w));
    // A plain EXPECT_THROW would not look at the text. The catch block checks that the message
    // holds the subgraph name in single quotes, which is the last argument of the call.
    try {
      AllocateSpillAreas(c.base, arch, b.code, "net_sub_3");
      ADD_FAILURE() << "no error for base " << c.base << " h " << c.h << " w " << c.w;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'net_sub_3'"), std::string::npos) << e.what();
    }
  }
}

// An id in the program order with no stored instruction is a broken program, reported as
// std::out_of_range. That type derives from std::logic_error, so a handler for the
// std::runtime_error of an offset overflow does not catch it.
TEST(AllocateSpillAreas, IdWithoutInstructionThrowsOutOfRange) {
  CodeBuilder b;
  b.Spill(b.LoadTile());
  b.code.program_order.push_back(InstrId{999});
  EXPECT_THROW(AllocateSpillAreas(0, ArchWithUnits(2, 1, 1), b.code), std::out_of_range);
}

// ---- Wide-kernel split --------------------------------------------------------------------

Arch ChainArch(int chain) {
  // The chain length is the widest kernel the split accepts: width 3 is split at length 3 and left
  // whole at length 2. Tests therefore pass the kernel width itself to allow a split.
  Arch arch = ArchWithUnits(4, 1, 1);
  arch.reduction_chain_length = chain;
  return arch;
}

// A load tile, a whole-kernel weight load (address 40, aux 7, batch 1) and a 2 x 3 convolution
// with left padding 1 whose scheduling fields are all set, followed by a store of another tile.
struct SplitFixture {
  CodeBuilder b;
  buffer::DBuf data;
  buffer::WBuf weights;
  InstrId load_id;
  InstrId conv_id;
  // This is a copy taken when the convolution was appended. Changing it does not touch the
  // program, so tests that alter the convolution fetch the stored one through conv_id.
  Convolution conv;

  // The defaults fit each other: 2 rows times 3 columns give a count of 6, so each column gets 2.
  // A caller that changes kw must pass a count that kw divides, or the split stops with a failed
  // check.
  explicit SplitFixture(int32_t count = 6, int32_t kw = 3) {
    data = b.LoadTile();
    LoadWeight lw;
    lw.dest = b.NewWeight();
    lw.buff_addr = 40;
    lw.count = count;
    lw.aux = 7;
    lw.batch_index = 1;
    lw.id2 = InstrId{77};
    // The id is read from the instruction that Append returns, since lw itself was never given
    // one.
    const LoadWeight& kept = b.Append(lw);
    weights = kept.dest;
    load_id = kept.id;
    Convolution c;
    c.dest = b.NewAcc();
    c.dbuf = data;
    c.wbuf = weights;
    c.toh = 4;
    c.tow = 8;
    c.tih = 5;
    c.tiw = 10;
    c.tpad = 1;
    c.lpad = 1;
    c.kh = 2;
    c.kw = kw;
    c.ys = 1;
    c.xs = 1;
    c.dil_h = 1;
    c.dil_w = 1;
    c.isub_off = 5;
    c.batch_index = 1;
    c.zero_point = 3;
    // From here on the scheduling fields get values that differ from their defaults. A column that
    // wrongly inherits one of them then fails in ExpectPlainColumn instead of matching by chance.
    c.id2 = InstrId{88};
    c.pack_mode = WeightPackMode::Mask;
    c.pack_aligned = true;
    c.pack_block_info = 9;
    c.reduct_prev = true;
    c.reduct_next = true;
    c.lock_group = 1;
    c.d_ord = 2;
    c.d_cnt = 3;
    c.w_ord = 4;
    c.w_cnt = 5;
    c.interconnect = InterconnectType::SharedData;
    c.interconnect_arg = 6;
    c.wide_kernel_arg = 7;
    c.wait_for_idle = true;
    conv = b.Append(c);
    conv_id = conv.id;
    // The second tile and its store have nothing to do with the convolution. They show that the
    // split leaves what follows it in place.
    b.Store(b.LoadTile());
  }
};

void ExpectColumnLoad(const LoadWeight& load, int32_t column, int64_t dest, int64_t id) {
  SCOPED_TRACE("column " + std::to_string(column));
  EXPECT_EQ(load.dest.id, dest);
  EXPECT_EQ(load.id, InstrId{id});
  EXPECT_EQ(load.id2, InstrId{});
  // Every column load still carries the address of the whole kernel. The offset of the column is
  // added later by PassUpdateSubkernelParams, which needs the common address to find the kernel.
  EXPECT_EQ(load.buff_addr, 40);
  // The whole load's count of 6 is shared out over 3 columns.
  EXPECT_EQ(load.count, 2);
  EXPECT_EQ(load.aux, 7);
  EXPECT_EQ(load.batch_index, 1);
  EXPECT_TRUE(load.duplicates.empty());
  // Columns are numbered from 1, because 0 marks a load that belongs to no split kernel. Together
  // with the kernel's full height and width this is what the parameter pass needs to place the
  // column.
  EXPECT_EQ(load.wkm_idx, column);
  EXPECT_EQ(load.wkm_height, 2);
  EXPECT_EQ(load.wkm_width, 3);
}

// Everything a chained column convolution must not carry over.
void ExpectPlainColumn(const Convolution& c, buffer::DBuf data) {
  EXPECT_EQ(c.id2, InstrId{});
  EXPECT_EQ(c.pack_mode, WeightPackMode::None);
  EXPECT_FALSE(c.pack_aligned);
  EXPECT_EQ(c.pack_block_info, 0);
  EXPECT_FALSE(c.reduct_prev);
  EXPECT_FALSE(c.reduct_next);
  EXPECT_EQ(c.lock_group, -1);
  EXPECT_EQ(c.d_ord, -1);
  EXPECT_EQ(c.d_cnt, -1);
  EXPECT_EQ(c.w_ord, -1);
  EXPECT_EQ(c.w_cnt, -1);
  EXPECT_EQ(c.interconnect, InterconnectType::None);
  EXPECT_EQ(c.interconnect_arg, 0);
  EXPECT_EQ(c.wide_kernel_arg, 0);
  EXPECT_FALSE(c.wait_for_idle);
  // The rest is the split convolution's.
  EXPECT_EQ(c.dbuf, data);
  // lpad, tiw and isub_off are left out of this list on purpose, since they differ from column to
  // column. The calling test checks them against its own table.
  EXPECT_EQ(c.kh, 2);
  EXPECT_EQ(c.toh, 4);
  EXPECT_EQ(c.tow, 8);
  EXPECT_EQ(c.tih, 5);
  EXPECT_EQ(c.tpad, 1);
  EXPECT_EQ(c.zero_point, 3);
  EXPECT_EQ(c.batch_index, 1);
}

TEST(SplitWideKernels, SplitsAWidthThreeKernelIntoAChainOfColumns) {
  SplitFixture f;
  // Taken by value, because the pass draws new ids from the same generator and moves its counters
  // on.
  const instructions::IdGen before = *f.b.code.id_gen;
  SplitWideKernels(f.b.code, ChainArch(3), CfgWithWideKernel(true));

  // load tile, load 1, conv 1, load 2, conv 2, load 3, split conv, load tile, store
  ASSERT_EQ(f.b.code.program_order.size(), 9u) << Listing(f.b);
  const LoadWeight& load1 = At<LoadWeight>(f.b, 1);
  const Convolution& conv1 = At<Convolution>(f.b, 2);
  const LoadWeight& load2 = At<LoadWeight>(f.b, 3);
  const Convolution& conv2 = At<Convolution>(f.b, 4);
  const LoadWeight& load3 = At<LoadWeight>(f.b, 5);
  const Convolution& split = At<Convolution>(f.b, 6);
  // The last column reuses the original convolution under its old id, with its old destination.
  // Instructions that read the result need no change.
  EXPECT_EQ(f.b.At(6), f.conv_id);
  EXPECT_FALSE(f.b.code.instructions.contains(f.load_id)) << "the whole-kernel load stays";

  // Per column: weight buffer, load id, then accumulator buffer and convolution id.
  const int64_t w = before.weight_counter, a = before.acc_counter, i = before.instr_counter;
  // Buffer counters hold the next free number, while the instruction counter holds the last one
  // given out. The first new weight buffer is therefore w, but the first new id is i + 1.
  ExpectColumnLoad(load1, 1, w, i + 1);
  ExpectColumnLoad(load2, 2, w + 1, i + 3);
  ExpectColumnLoad(load3, 3, w + 2, i + 5);
  EXPECT_EQ(conv1.dest.id, a);
  EXPECT_EQ(conv1.id, InstrId{i + 2});
  EXPECT_EQ(conv2.dest.id, a + 1);
  EXPECT_EQ(conv2.id, InstrId{i + 4});
  // Three columns use five new ids, three for loads and two for convolutions, as the last
  // convolution keeps its own.
  EXPECT_EQ(f.b.code.id_gen->instr_counter, i + 5);

  // The original convolution had no accumulator to start from, so the chain's first column writes
  // a fresh sum. Each later column adds to the destination of the one before it.
  EXPECT_EQ(conv1.acc, buffer::ABuf{});
  EXPECT_FALSE(conv1.accumulate);
  EXPECT_EQ(conv1.wbuf, load1.dest);
  EXPECT_EQ(conv2.acc, conv1.dest);
  EXPECT_TRUE(conv2.accumulate);
  EXPECT_EQ(conv2.wbuf, load2.dest);
  EXPECT_EQ(split.acc, conv2.dest);
  EXPECT_TRUE(split.accumulate);
  EXPECT_EQ(split.wbuf, load3.dest);
  EXPECT_EQ(split.dest, f.conv.dest);
  for (const Convolution* c : {&conv1, &conv2}) ExpectPlainColumn(*c, f.data);
  // The split convolution keeps its own scheduling fields.
  EXPECT_EQ(split.id2, InstrId{88});
  EXPECT_EQ(split.pack_mode, WeightPackMode::Mask);
  EXPECT_EQ(split.lock_group, 1);
  EXPECT_EQ(split.interconnect, InterconnectType::SharedData);
  EXPECT_TRUE(split.wait_for_idle);

  // Left padding 1: column 1 keeps it; column 2 uses it up; column 3 moves the input window.
  struct Column {
    const Convolution* conv;
    int32_t lpad, tiw, isub_off;
  };
  // Column n reads n - 1 positions further right. That shift first uses up the left padding, and
  // what is left moves the window start and shortens the window. For column 3 the shift is 2: one
  // step removes the padding, the other turns isub_off 5 into 6 and tiw 10 into 9. The end stays
  // at 5 + 10 = 15 for all three.
  for (const Column& c :
       {Column{&conv1, 1, 10, 5}, Column{&conv2, 0, 10, 5}, Column{&split, 0, 9, 6}}) {
    EXPECT_EQ(c.conv->lpad, c.lpad) << *c.conv;
    EXPECT_EQ(c.conv->tiw, c.tiw) << *c.conv;
    EXPECT_EQ(c.conv->isub_off, c.isub_off) << *c.conv;
    EXPECT_EQ(c.conv->kw, 1) << *c.conv;
  }
}

// Every column's window ends where the tile's input ends (the members of a wide-kernel run
// share that end); a column whose taps all lie right of the tile gets an empty window there.
TEST(SplitWideKernels, ColumnsPastTheTileGetAnEmptyWindowAtItsEnd) {
  struct Column {
    int32_t lpad, tiw, isub_off;
  };
  // The fixture's window starts at 5. In onePixelKw5 it ends at 6, and column 5 is shifted by 4
  // with only 2 steps of padding to use up. The start would move to 7, but it stops at the end, 6,
  // with width 0. Without that stop the width would turn negative.
  struct Case {
    const char* name;
    int32_t kw, lpad, tiw, tow;
    std::vector<Column> columns;
  };
  const Case cases[] = {
      {"onePixelKw3", 3, 1, 1, 1, {{1, 1, 5}, {0, 1, 5}, {0, 0, 6}}},
      {"onePixelKw5", 5, 2, 1, 1, {{2, 1, 5}, {1, 1, 5}, {0, 1, 5}, {0, 0, 6}, {0, 0, 6}}},
      {"onePixelNoPadKw4", 4, 0, 1, 1, {{0, 1, 5}, {0, 0, 6}, {0, 0, 6}, {0, 0, 6}}},
      {"rightEdgeKw3", 3, 0, 2, 2, {{0, 2, 5}, {0, 1, 6}, {0, 0, 7}}},
      {"lastColumnInside", 3, 1, 2, 2, {{1, 2, 5}, {0, 2, 5}, {0, 1, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's kernel height is 2, so a count of 2 * kw gives every column 2 and passes the
    // check on divisibility.
    SplitFixture f(2 * c.kw, c.kw);
    auto& conv = std::get<Convolution>(f.b.code.instructions.at(f.conv_id).first);
    conv.lpad = c.lpad;
    conv.tiw = c.tiw;
    conv.tow = c.tow;
    SplitWideKernels(f.b.code, ChainArch(c.kw), CfgWithWideKernel(true));
    // load tile, then a load and a convolution per column
    ASSERT_EQ(f.b.code.program_order.size(), static_cast<size_t>(2 * c.kw + 3)) << Listing(f.b);
    // Position 0 is the load tile, so the load of column i, counted from 0, is at 2i + 1 and its
    // convolution at 2i + 2.
    for (size_t i = 0; i < c.columns.size(); ++i) {
      const Convolution& column = At<Convolution>(f.b, 2 * i + 2);
      SCOPED_TRACE("column " + std::to_string(i + 1));
      EXPECT_EQ(column.lpad, c.columns[i].lpad) << column;
      EXPECT_EQ(column.tiw, c.columns[i].tiw) << column;
      EXPECT_EQ(column.isub_off, c.columns[i].isub_off) << column;
      // The output width stays whole even where the input window is empty, because all columns add
      // into an output tile of the same shape.
      EXPECT_EQ(column.tow, c.tow) << column;
      EXPECT_EQ(column.kw, 1) << column;
    }
  }
}

TEST(SplitWideKernels, FirstColumnAccumulatesOntoAnAccumulatorTheSplitConvolutionHad) {
  CodeBuilder b;
  const buffer::DBuf data = b.LoadTile();
  const buffer::ABuf earlier = b.Conv(data, b.LoadWeight(), {});
  LoadWeight lw;
  lw.dest = b.NewWeight();
  lw.count = 4;
  const buffer::WBuf weights = b.Append(lw).dest;
  Convolution c;
  c.dest = b.NewAcc();
  // The split refuses a convolution with accumulate set, but an accumulator that is merely named
  // does not stop it. The first column takes that buffer over and must switch accumulation on, or
  // the earlier sum would be lost.
  c.acc = earlier;  // set, but not accumulating yet
  c.dbuf = data;
  c.wbuf = weights;
  c.kh = 1;
  c.kw = 2;
  c.xs = 1;
  c.dil_h = 1;
  c.dil_w = 1;
  b.Append(c);
  SplitWideKernels(b.code, ChainArch(2), CfgWithWideKernel(true));

  // Three instructions come before the split pair of columns: load tile, weight load and the
  // earlier convolution. The columns then take positions 3 to 6.
  ASSERT_EQ(b.code.program_order.size(), 7u) << Listing(b);
  const Convolution& first = At<Convolution>(b, 4);
  EXPECT_EQ(first.acc, earlier);
  EXPECT_TRUE(first.accumulate);
  EXPECT_EQ(At<Convolution>(b, 6).acc, first.dest);
  // The count is divided by the kernel width alone: 4 over 2 columns gives 2, although the kernel
  // is only 1 high.
  EXPECT_EQ(At<LoadWeight>(b, 3).count, 2);
}

// Chain length 3 would allow this kernel to be split, so the mode switch is the only thing that
// holds the pass back.
TEST(SplitWideKernels, LeavesTheStreamAloneWhenTheModeIsOff) {
  SplitFixture f;
  const std::string listing = Listing(f.b);
  SplitWideKernels(f.b.code, ChainArch(3), CfgWithWideKernel(false));
  EXPECT_EQ(Listing(f.b), listing);
}

TEST(SplitWideKernels, IdWithoutInstructionThrowsOutOfRange) {
  SplitFixture f;
  // The unknown id comes after a convolution that can be split. The test asks only for the
  // exception and says nothing about the state the program is left in.
  f.b.code.program_order.push_back(InstrId{999});
  EXPECT_THROW(SplitWideKernels(f.b.code, ChainArch(3), CfgWithWideKernel(true)),
               std::out_of_range);
}

// One reason not to split. The function pointer changes a single property of a convolution that
// would otherwise be split. The lambdas below capture nothing, which is what lets them convert to
// this pointer type.
struct Refusal {
  const char* name;
  void (*change)(Convolution&);
  // The kwPastChain case lowers this to 2 and leaves the convolution alone, so that the width of 3
  // no longer fits the chain.
  int chain = 3;
};

class WideKernelRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(WideKernelRefusal, LeavesTheConvolutionUnchanged) {
  SplitFixture f;
  auto& conv = std::get<Convolution>(f.b.code.instructions.at(f.conv_id).first);
  GetParam().change(conv);
  if (conv.accumulate) {
    // An accumulating convolution reads its accumulator, which something must have written.
    LoadWeight lw;
    lw.dest = f.b.NewWeight();
    // insertAt stores an instruction under the id it already carries, so ids have to be drawn by
    // hand here.
    lw.id = f.b.code.id_gen->NewInstrId();
    Convolution producer;
    producer.dest = f.b.NewAcc();
    producer.dbuf = f.data;
    producer.wbuf = lw.dest;
    producer.id = f.b.code.id_gen->NewInstrId();
    conv.acc = producer.dest;
    // Both insertions go directly before the convolution, so the later one lands closer to it. The
    // order becomes load, producer, convolution, and each buffer is written before it is read.
    f.b.code.insertAt(lw, f.b.code.getIt(f.conv_id));
    f.b.code.insertAt(producer, f.b.code.getIt(f.conv_id));
  }
  // The listing and the counters are taken after the extra instructions are in, so the comparison
  // covers just what the pass does.
  const std::string listing = Listing(f.b);
  const instructions::IdGen before = *f.b.code.id_gen;
  SplitWideKernels(f.b.code, ChainArch(GetParam().chain), CfgWithWideKernel(true));
  EXPECT_EQ(Listing(f.b), listing);
  // A refused convolution must not use up ids either. A pass that drew ids first and then gave up
  // would leave the listing equal but fail here.
  EXPECT_EQ(f.b.code.id_gen->instr_counter, before.instr_counter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WideKernelRefusal,
    testing::Values(Refusal{"kw1", [](Convolution& c) { c.kw = 1; }},
                    Refusal{"kwPastChain", [](Convolution&) {}, 2},
                    Refusal{"stride2", [](Convolution& c) { c.xs = 2; }},
                    Refusal{"dilH2", [](Convolution& c) { c.dil_h = 2; }},
                    Refusal{"dilW2", [](Convolution& c) { c.dil_w = 2; }},
                    Refusal{"accumulate", [](Convolution& c) { c.accumulate = true; }},
                    Refusal{"small", [](Convolution& c) { c.is_small = true; }},
                    Refusal{"transposed", [](Convolution& c) { c.is_transposed = true; }}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A split removes the load of the whole kernel. With a second convolution reading the same weight
// buffer, that reader would be left without its weights, so neither convolution is split.
TEST(SplitWideKernels, LeavesWeightsReadByTwoConvolutionsUnsplit) {
  SplitFixture f;
  Convolution second = f.conv;
  second.dest = f.b.NewAcc();
  f.b.Append(second);
  const std::string listing = Listing(f.b);
  SplitWideKernels(f.b.code, ChainArch(3), CfgWithWideKernel(true));
  EXPECT_EQ(Listing(f.b), listing);
}

// A bf16 convolution is split only where the scheduler can run its columns as a wide-kernel
// group: elsewhere they would accumulate on its unit, each sum rounded, apart from the input
// chunks its runs join. An int8 sum is exact, so an int8 convolution is split everywhere.
TEST(SplitWideKernels, SplitsABf16ConvolutionOnlyWhereItsColumnsCanGroup) {
  struct Case {
    const char* name;
    bool bf16, second_generation, wide_input, split;
  };
  // The table comes down to one rule: int8 is split in every combination, bf16 only with neither
  // the second generation nor wide input mode.
  const Case cases[] = {
      {"bf16", true, false, false, true},
      {"bf16WideInput", true, false, true, false},
      {"bf16SecondGeneration", true, true, false, false},
      {"bf16SecondGenerationWideInput", true, true, true, false},
      {"int8WideInput", false, false, true, true},
      {"int8SecondGeneration", false, true, false, true},
      {"int8SecondGenerationWideInput", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitFixture f;
    std::get<Convolution>(f.b.code.instructions.at(f.conv_id).first).bf16_on = c.bf16;
    Arch arch = ChainArch(3);
    arch.has_axo2 = c.second_generation;
    // CfgWithWideKernel sets a single mode, so this test writes out a config with both.
    std::optional<CCfg> cfg =
        CCfg::FromString(std::string("max_tile_height: 64\nmax_tile_width: 64\nscheduler_config: "
                                     "{wide_kernel_mode: true, wide_input_mode: ") +
                         (c.wide_input ? "true" : "false") + "}\n");
    ASSERT_TRUE(cfg.has_value());
    const std::string listing = Listing(f.b);
    SplitWideKernels(f.b.code, arch, *cfg);
    if (!c.split) {
      EXPECT_EQ(Listing(f.b), listing);
      continue;
    }
    // load tile, a load and a convolution per column, load tile, store
    ASSERT_EQ(f.b.code.program_order.size(), 9u) << Listing(f.b);
    // Position 6 holds the original convolution, now narrowed to the last column.
    EXPECT_EQ(At<Convolution>(f.b, 6).kw, 1);
  }
}

TEST(TestWideKernelModeDeathTest, WeightsNotFromALoadWeightAreFatal) {
  // The threadsafe style runs the death test in a freshly started process instead of continuing
  // from a bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CodeBuilder b;
  const buffer::DBuf data = b.LoadTile();
  // The weight buffer is written by a load of another kind, which has no kernel columns to divide.
  // The pass treats this as a fatal error and does not skip the convolution as it does in the
  // refusal cases.
  instructions::MatMulLoadWeight mm;
  mm.dest = b.NewWeight();
  const buffer::WBuf weights = b.Append(mm).dest;
  Convolution c;
  c.dest = b.NewAcc();
  c.dbuf = data;
  c.wbuf = weights;
  c.kw = 2;
  c.xs = 1;
  c.dil_h = 1;
  c.dil_w = 1;
  b.Append(c);
  EXPECT_CHECK_FAILURE(
      SplitWideKernels(b.code, ChainArch(2), CfgWithWideKernel(true)),
      "Check failed: std::holds_alternative<instructions::LoadWeight>\\(code\\(lw_id\\)\\) ");
}

TEST(TestWideKernelModeDeathTest, CountNotSplittableOverTheColumnsIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The two counts fail different halves of the condition. 7 / 3 gives 2, but 2 * 3 is 6 and not
  // 7; 2 / 3 gives 0, so the columns would have nothing to load.
  for (const int32_t count : {7, 2}) {
    SplitFixture f(count);
    EXPECT_CHECK_FAILURE(
        SplitWideKernels(f.b.code, ChainArch(3), CfgWithWideKernel(true)),
        "Check failed: subk_count && subk_count \\* conv.kernel_width == lw.count ")
        << count;
  }
}

// ---- Parameter packing ------------------------------------------------------------------

ParameterContainer ContainerOf(const std::string& name, std::vector<std::vector<uint8_t>> blobs) {
  ParameterContainer params;
  NodeParameterMap& records = params.parameters[name];
  for (size_t i = 0; i < blobs.size(); ++i) {
    // Records are named n0, n1 and so on. The expected bytes in the tests below rely on Pack
    // joining them in that order.
    records["n" + std::to_string(i)] = parameter::NodeParameter{.data = std::move(blobs[i])};
  }
  return params;
}

// Column 0 with height and width 0 makes an ordinary load, which the parameter pass must leave
// alone.
sync::SyncInstruction ColumnLoad(int32_t addr, int32_t column, int32_t height, int32_t width) {
  LoadWeight load;
  load.buff_addr = addr;
  load.wkm_idx = column;
  load.wkm_height = height;
  load.wkm_width = width;
  return sync::SyncInstruction{.instruction = load};
}

int32_t AddrOf(const sync::SyncInstruction& s) {
  return std::get<LoadWeight>(s.instruction).buff_addr;
}

// Channels 2: a block (one kernel position of one channel group) is 4 bytes.
Arch TwoChannelArch() {
  Arch arch = ArchWithUnits(2, 1, 1);
  arch.channels = 2;
  return arch;
}

// An 8-byte record, then a 2 x 3 kernel whose block k holds bytes 10k .. 10k + 3, then 4 more.
ParameterContainer KernelParams() {
  // Blocks lie row by row: 0, 1, 2 form the first row and 3, 4, 5 the second. The kernel's 24
  // bytes start at address 8, and the three records come to 36 bytes.
  std::vector<uint8_t> kernel;
  for (uint8_t k = 0; k < 6; ++k) {
    for (uint8_t j = 0; j < 4; ++j) kernel.push_back(static_cast<uint8_t>(10 * k + j));
  }
  return ContainerOf("net", {{1, 2, 3, 4, 5, 6, 7, 8}, kernel, {9, 9, 9, 9}});
}

// Gives the bytes of the listed blocks in the listed order, using the same 10k + j pattern as
// KernelParams. Expected layouts can then be written as block numbers.
std::vector<uint8_t> Blocks(std::initializer_list<uint8_t> blocks) {
  std::vector<uint8_t> out;
  for (uint8_t k : blocks) {
    for (uint8_t j = 0; j < 4; ++j) out.push_back(static_cast<uint8_t>(10 * k + j));
  }
  return out;
}

TEST(PassUpdateSubkernelParams, StoresThePackedBytesWhenTheModeIsOff) {
  ParameterContainer params = KernelParams();
  std::map<std::string, FuncLow> result;
  // The old content must be replaced, not added to. The load below names column 2, yet its address
  // stays at 8 because the mode is off.
  result["net"].params = {42};
  result["net"].subfunctions.push_back(SubFuncLow{.program = {ColumnLoad(8, 2, 2, 3)}});
  PassUpdateSubkernelParams(params, result, TwoChannelArch(), CfgWithWideKernel(false));
  EXPECT_EQ(result.at("net").params, params.Pack("net"));
  EXPECT_EQ(AddrOf(result.at("net").subfunctions[0].program[0]), 8);
}

TEST(PassUpdateSubkernelParams, StoresEachKernelColumnAsOneContiguousRun) {
  ParameterContainer params = KernelParams();
  std::map<std::string, FuncLow> result;
  // Columns visited out of order, across two subgraphs, beside an ordinary load.
  result["net"].subfunctions.push_back(
      SubFuncLow{.index = 0, .program = {ColumnLoad(8, 3, 2, 3), ColumnLoad(0, 0, 0, 0)}});
  result["net"].subfunctions.push_back(
      SubFuncLow{.index = 1, .program = {ColumnLoad(8, 1, 2, 3), ColumnLoad(8, 2, 2, 3)}});
  // All three column loads name the same kernel at address 8, so its bytes must be rearranged
  // once, not once per load. Doing it twice would give the block order 0, 4, 3, 2, 1, 5.
  PassUpdateSubkernelParams(params, result, TwoChannelArch(), CfgWithWideKernel(true));

  const FuncLow& f = result.at("net");
  EXPECT_EQ(AddrOf(f.subfunctions[1].program[0]), 8);       // column 1 at buff_addr
  EXPECT_EQ(AddrOf(f.subfunctions[1].program[1]), 8 + 8);   // column 2 at + 2B
  EXPECT_EQ(AddrOf(f.subfunctions[0].program[0]), 8 + 16);  // column 3 at + 4B
  EXPECT_EQ(AddrOf(f.subfunctions[0].program[1]), 0);

  std::vector<uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8};
  // Column by column, with two blocks each: 0 and 3, 1 and 4, 2 and 5. The records on both sides
  // of the kernel keep their bytes.
  for (uint8_t k : {0, 3, 1, 4, 2, 5}) {
    const std::vector<uint8_t> block = Blocks({k});
    expected.insert(expected.end(), block.begin(), block.end());
  }
  expected.insert(expected.end(), {9, 9, 9, 9});
  EXPECT_EQ(f.params, expected);
  // Column 2's run holds blocks 1 and 4 of the row-by-row layout.
  EXPECT_EQ(std::vector<uint8_t>(f.params.begin() + 16, f.params.begin() + 24), Blocks({1, 4}));
}

TEST(PassUpdateSubkernelParams, KernelDataOutsideTheBytesThrows) {
  // 36 bytes; a 2 x 3 kernel needs 24 from its address.
  const int32_t max = std::numeric_limits<int32_t>::max();
  // Address 13 is the first one that does not fit, as 13 + 24 = 37 while 12 + 24 is exactly 36.
  // Addresses near the maximum would overflow a 32-bit sum and could then pass as small or
  // negative, so the bounds check must not wrap.
  for (const auto& [addr, column] :
       std::vector<std::pair<int32_t, int32_t>>{{13, 3}, {-4, 1}, {max - 3, 1}, {max - 3, 3}}) {
    ParameterContainer params = KernelParams();
    std::map<std::string, FuncLow> result;
    result["net"].subfunctions.push_back(SubFuncLow{.program = {ColumnLoad(addr, column, 2, 3)}});
    try {
      PassUpdateSubkernelParams(params, result, TwoChannelArch(), CfgWithWideKernel(true));
      ADD_FAILURE() << "no error for address " << addr << " column " << column;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "(Sub)Kernel data is out of range") << addr;
    }
  }
}

// Ties the two passes together: the column number, height and width written by the split must be
// the ones the parameter pass expects.
TEST(PassUpdateSubkernelParams, SplitLoadsReadTheirColumnsAfterPacking) {
  // The loads the split makes, packed: each column's load reads its kh blocks in a row.
  SplitFixture f(6);
  SplitWideKernels(f.b.code, ChainArch(3), CfgWithWideKernel(true));
  std::map<std::string, FuncLow> result;
  SubFuncLow sub;
  for (InstrId id : f.b.code.program_order) {
    if (const auto* load = std::get_if<LoadWeight>(&f.b.code.instructions.at(id).first)) {
      LoadWeight moved = *load;
      // The fixture loads from address 40, which lies past the 36 bytes used here. The copies are
      // pointed at 8, where the kernel starts.
      moved.buff_addr = 8;
      sub.program.push_back(sync::SyncInstruction{.instruction = moved});
    }
  }
  result["net"].subfunctions.push_back(std::move(sub));
  ParameterContainer params = KernelParams();
  PassUpdateSubkernelParams(params, result, TwoChannelArch(), CfgWithWideKernel(true));
  const std::vector<std::vector<uint8_t>> runs = {Blocks({0, 3}), Blocks({1, 4}), Blocks({2, 5})};
  const FuncLow& func = result.at("net");
  ASSERT_EQ(func.subfunctions[0].program.size(), 3u);
  for (size_t c = 0; c < 3; ++c) {
    // The address is read after the pass has moved it. A column's run is 8 bytes long, 2 rows of
    // one 4-byte block.
    const int32_t addr = AddrOf(func.subfunctions[0].program[c]);
    EXPECT_EQ(std::vector<uint8_t>(func.params.begin() + addr, func.params.begin() + addr + 8),
              runs[c])
        << "column " << c + 1;
  }
}

}  // namespace
}  // namespace nyra::compile
