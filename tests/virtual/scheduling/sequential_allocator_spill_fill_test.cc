// The allocator's spill and fill rewriting: moved stores, spills after the producer with a fill
// before the first remaining reader, and pending merges split into an early merge and partial
// fills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "sequential_allocator_fixture.h"
#include "support/check_failure.h"
#include "virtual/instruction_printer.h"
#include "virtual/scheduling/sequential_allocator.h"

namespace nyra::compile::schedule {
namespace {

using namespace allocator_test;  // NOLINT: the shared fixture's names
using instructions::FillTile;
using instructions::InstructionVariant;
using instructions::SpillTile;
using instructions::StoreTile;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A max-pool of 2 x 3 from a one-address tile, with a location and a batch index.
DBuf MaxPool(CodeBuilder& b, DBuf in) {
  instructions::RunMaxPool mp;
  mp.dest = b.NewData();
  mp.dbuf = in;
  mp.toh = 2;
  mp.tow = 3;
  mp.loc.off_y = 7;
  mp.batch_index = 3;
  return b.Append(mp).dest;
}

// The max-pool's 6 is read once, by a store after a second 6 that does not fit beside it: the
// store moves to the current position and nothing is added.
TEST_F(SequentialAllocatorTest, LoneStoreMovesToThePosition) {
  arch = SmallArch(1, 10);
  const DBuf in = b.LoadTile(1, 1);
  const DBuf pooled = MaxPool(b, in);
  const DBuf d = b.LoadTile(2, 3);
  b.Store(d);
  b.Store(pooled);
  const std::vector<InstrId> order(b.code.program_order.begin(), b.code.program_order.end());
  AllInBank0();
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  EXPECT_EQ(alloc.pos(), 2);
  EXPECT_THAT(Order(), ElementsAre(order[0], order[1], order[4], order[2], order[3]));
  alloc.DoIt();
  EXPECT_EQ(Order().size(), 5u);
}

// Two max-pool outputs of 3 cut as one group for a 7: the first is spilled (its SpillTile lands
// before the position), the second, read by one store, has its store moved to the instruction
// the walk stands at, still after the second max-pool.
TEST_F(SequentialAllocatorTest, StoreMovedAfterASpillOfTheSameGroupStaysAfterItsProducer) {
  arch = SmallArch(1, 10);
  const DBuf in = b.LoadTile(1, 1);
  std::vector<DBuf> pooled;
  for (int k = 0; k < 2; ++k) {
    instructions::RunMaxPool mp;
    mp.dest = b.NewData();
    mp.dbuf = in;
    mp.toh = 1;
    mp.tow = 3;
    pooled.push_back(b.Append(mp).dest);
  }
  const DBuf d = b.LoadTile(7, 1);
  b.Store(d);
  b.Store(pooled[0]);
  b.Store(pooled[0]);
  b.Store(pooled[1]);
  const std::vector<InstrId> order(b.code.program_order.begin(), b.code.program_order.end());
  const int64_t next = b.code.id_gen->instr_counter;
  AllInBank0();
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  EXPECT_EQ(alloc.pos(), 3);
  const InstrId spill{next + 1};
  const InstrId fill{next + 2};
  EXPECT_THAT(Order(), ElementsAre(order[0], order[1], spill, order[2], order[7], order[3],
                                   order[4], fill, order[5], order[6]));
  alloc.DoIt();
}

// Read before and after the position: spilled right after the max-pool, filled before the
// earlier reader, and both readers read the fill.
TEST_F(SequentialAllocatorTest, SpillAfterTheProducerFillBeforeTheEarliestReader) {
  arch = SmallArch(1, 10);
  const DBuf in = b.LoadTile(1, 1);
  const DBuf pooled = MaxPool(b, in);
  const InstrId pool = b.Last();
  b.Store(pooled);
  const InstrId early = b.Last();
  const DBuf d = b.LoadTile(2, 3);
  b.Store(d);
  b.Store(pooled);
  const InstrId late = b.Last();
  const std::vector<InstrId> order(b.code.program_order.begin(), b.code.program_order.end());
  const instructions::IdGen ids = *b.code.id_gen;
  AllInBank0();
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  EXPECT_EQ(alloc.pos(), 3);
  const InstrId spill_id{ids.instr_counter + 1};
  const InstrId fill_id{ids.instr_counter + 2};
  EXPECT_THAT(Order(),
              ElementsAre(order[0], pool, spill_id, fill_id, early, order[3], order[4], late));
  const SpillTile& spill = Instr<SpillTile>(spill_id);
  EXPECT_EQ(spill.dest_buf, SBuf{ids.spill_counter});
  EXPECT_EQ(spill.databuf, pooled);
  EXPECT_EQ(std::vector<int>({spill.h, spill.w, spill.batch_index, spill.loc.off_y}),
            std::vector<int>({2, 3, 3, 7}));
  EXPECT_EQ(spill.id2, InstrId{});
  const FillTile& fill = Instr<FillTile>(fill_id);
  EXPECT_EQ(fill.dest, DBuf{ids.data_counter});
  EXPECT_EQ(fill.spill, spill.dest_buf);
  EXPECT_EQ(std::vector<int>({fill.h, fill.w, fill.stride, fill.local_stride, fill.offset,
                              fill.batch_index, fill.loc.off_y}),
            std::vector<int>({2, 3, 3, 3, 0, 3, 7}));
  EXPECT_EQ(Instr<StoreTile>(early).databuf, fill.dest);
  EXPECT_EQ(Instr<StoreTile>(late).databuf, fill.dest);

  alloc.DoIt();
  for (const auto& entry : alloc.spans()) {
    EXPECT_LE(At(entry.first).offset + At(entry.first).size, 10) << entry.first;
  }
}

// A merge that has run reads what it writes: it is no reader to refill for, so the fill goes
// before the later store.
TEST_F(SequentialAllocatorTest, MergeThatHasRunIsSpilledAfterItself) {
  arch = SmallArch(1, 10);
  const DBuf t1 = b.LoadTile(2, 2);
  const DBuf t2 = b.LoadTile(2, 2);
  const DBuf merged = b.Merge({t1, t2});
  const DBuf d = b.LoadTile(2, 2);
  b.Store(d);
  b.Store(merged);
  const std::vector<InstrId> order(b.code.program_order.begin(), b.code.program_order.end());
  const int64_t next = b.code.id_gen->instr_counter;
  AllInBank0();
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  EXPECT_EQ(alloc.pos(), 3);
  const InstrId spill{next + 1};
  const InstrId fill{next + 2};
  EXPECT_THAT(Order(),
              ElementsAre(order[0], order[1], order[2], spill, order[3], order[4], fill, order[5]));
  EXPECT_EQ(std::vector<int>({Instr<SpillTile>(spill).h, Instr<SpillTile>(spill).w}),
            std::vector<int>({4, 2}));
  EXPECT_EQ(XBuf(Instr<SpillTile>(spill).databuf), XBuf(merged));
  EXPECT_EQ(Instr<StoreTile>(order[5]).databuf, Instr<FillTile>(fill).dest);
  EXPECT_THAT(Instr<instructions::MergeSubTiles>(order[2]).inputs, ElementsAre(XBuf(t1), XBuf(t2)));
  alloc.DoIt();
}

// Three activation sub-tiles of 2 x 4 merged into a 6 x 4 tile, the third produced after the
// position: the first two are merged early and spilled after the second producer, and read back
// by partial fills right before the pending merge, which keeps the third.
TEST_F(SequentialAllocatorTest, PendingMergeIsSplitIntoAnEarlyMergeAndPartialFills) {
  arch = SmallArch(1, 30);
  const DBuf in = b.LoadTile(1, 1);
  const WBuf w = b.LoadWeight();
  const WBuf params = b.LoadWeight();
  std::vector<DBuf> tiles;
  std::vector<InstrId> acts;
  DBuf big;
  InstrId load_big;
  for (int k = 0; k < 3; ++k) {
    if (k == 2) {
      big = b.LoadTile(2, 3);
      load_big = b.Last();
    }
    const ABuf acc = b.Conv(in, w);
    OnUnit(b.Last(), k);
    instructions::ActRegular act;
    act.dest = b.NewData();
    act.input_buf = acc;
    act.param_buf = params;
    act.height = 2;
    act.width = 4;
    act.out_stride = 4;
    act.osub_off = 8 * k;
    act.batch_index = 5;
    tiles.push_back(std::get<DBuf>(b.Append(act).dest));
    acts.push_back(b.Last());
  }
  const DBuf merged = b.Merge(tiles, 6, 4);
  const InstrId merge = b.Last();
  std::get<instructions::MergeSubTiles>(b.code.instructions.at(merge).first).batch_index = 4;
  b.Store(merged);
  b.Store(big);
  const instructions::IdGen ids = *b.code.id_gen;
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  EXPECT_EQ(alloc.pos(), 7);

  const InstrId early_merge{ids.instr_counter + 1};
  const InstrId spill_id{ids.instr_counter + 2};
  const InstrId fill_1{ids.instr_counter + 3};
  const InstrId fill_2{ids.instr_counter + 4};
  std::vector<InstrId> order = Order();
  const auto at = [&order](InstrId id) { return std::find(order.begin(), order.end(), id); };
  EXPECT_EQ(at(early_merge), at(acts[1]) + 1);
  EXPECT_EQ(at(spill_id), at(acts[1]) + 2);
  EXPECT_EQ(at(load_big), at(acts[1]) + 3);
  EXPECT_EQ(at(fill_1), at(merge) - 2);
  EXPECT_EQ(at(fill_2), at(merge) - 1);
  EXPECT_EQ(at(acts[2]), at(merge) - 3);

  const auto& early = Instr<instructions::MergeSubTiles>(early_merge);
  EXPECT_EQ(early.dest, XBuf(DBuf{ids.data_counter}));
  EXPECT_THAT(early.inputs, ElementsAre(XBuf(tiles[0]), XBuf(tiles[1])));
  EXPECT_EQ(std::vector<int>({early.oH, early.oW, early.batch_index}), std::vector<int>({6, 4, 4}));
  const SpillTile& spill = Instr<SpillTile>(spill_id);
  EXPECT_EQ(XBuf(spill.databuf), early.dest);
  EXPECT_EQ(std::vector<int>({spill.h, spill.w, spill.batch_index}), std::vector<int>({6, 4, 4}));
  std::vector<XBuf> fills;
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const FillTile& fill = Instr<FillTile>(k == 0 ? fill_1 : fill_2);
    EXPECT_EQ(fill.dest, DBuf{ids.data_counter + 1 + k});
    EXPECT_EQ(fill.spill, spill.dest_buf);
    EXPECT_EQ(std::vector<int>(
                  {fill.h, fill.w, fill.stride, fill.local_stride, fill.offset, fill.batch_index}),
              std::vector<int>({2, 4, 4, 4, 8 * k, 0}));
    fills.push_back(fill.dest);
  }
  EXPECT_THAT(Instr<instructions::MergeSubTiles>(merge).inputs,
              ElementsAre(fills[0], fills[1], XBuf(tiles[2])));
}

TEST_F(SequentialAllocatorTest, SubTileInfoOfTheTwoActivations) {
  SequentialAllocator& alloc = Make();
  instructions::ActRegular regular;
  regular.height = 2;
  regular.width = 4;
  regular.osub_off = 8;
  regular.out_stride = 16;
  const SequentialAllocator::SubTileInfo r = alloc.GetSubTileInfo(regular);
  EXPECT_EQ(std::vector<int>({r.sub_height, r.sub_width, r.sub_offset, r.tile_stride}),
            std::vector<int>({2, 4, 8, 16}));
  instructions::ActResidual residual;
  residual.i0h = 3;
  residual.i0w = 5;
  residual.osub_off = 15;
  residual.out_stride = 10;
  const SequentialAllocator::SubTileInfo s = alloc.GetSubTileInfo(residual);
  EXPECT_EQ(std::vector<int>({s.sub_height, s.sub_width, s.sub_offset, s.tile_stride}),
            std::vector<int>({3, 5, 15, 10}));
}

// Kinds outside the tables log the instruction at ERROR and throw.
TEST_F(SequentialAllocatorTest, UnsupportedKindsCannotBeSpilledOrPartiallyFilled) {
  SequentialAllocator& alloc = Make();
  // Row maxima written at an offset (inside a merged buffer) or into weight memory.
  instructions::Bf16MatReduceMax maxima_at_offset;
  maxima_at_offset.dest = DBuf{1};
  maxima_at_offset.offset = 6;
  instructions::Bf16MatReduceMax maxima_in_weights;
  maxima_in_weights.dest = buffer::WBuf{1};
  const std::vector<InstructionVariant> unsupported = {instructions::Convolution{},
                                                       instructions::ActResidualNoAcc{},
                                                       instructions::LoadTile{},
                                                       instructions::FillTile{},
                                                       maxima_at_offset,
                                                       maxima_in_weights};
  for (const InstructionVariant& instr : unsupported) {
    SCOPED_TRACE(instr.index());
    LogCapture log;
    try {
      alloc.Spill(instr);
      FAIL() << "expected a refused spill";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported for spilling");
    }
    std::ostringstream printed;
    printed << "Unsupported for spilling" << instr;
    EXPECT_THAT(log.messages, ElementsAre(printed.str()));
  }
  for (const InstructionVariant& instr : {InstructionVariant(instructions::RunMaxPool{}),
                                          InstructionVariant(instructions::Upsampling{}),
                                          InstructionVariant(instructions::ActResidualNoAcc{})}) {
    LogCapture log;
    EXPECT_THROW(alloc.GetSubTileInfo(instr), std::logic_error);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_THAT(log.messages[0], StartsWith("Unsupported for partial spilling["));
  }
  EXPECT_TRUE(alloc.code().program_order.empty());
}

TEST_F(SequentialAllocatorTest, SpillOfTheTableKindsFollowsTheProducer) {
  struct Case {
    InstructionVariant instr;
    int h, w;
  };
  instructions::Upsampling up;
  up.dest = DBuf{1};
  up.oH = 3;
  up.oW = 5;
  instructions::RunMaxPoolBf16 pool;
  pool.dest = DBuf{1};
  pool.toh = 2;
  pool.tow = 7;
  instructions::ActResidual residual;
  residual.dest = DBuf{1};
  residual.i0h = 4;
  residual.i0w = 6;
  instructions::MergeSubTiles merge;
  merge.dest = DBuf{1};
  merge.oH = 8;
  merge.oW = 2;
  instructions::Bf16MatReduceMax maxima;  // two batches of six rows' maxima
  maxima.dest = DBuf{1};
  maxima.ibuf = DBuf{5};
  maxima.ih = 6;
  maxima.iw = 128;
  maxima.batch = 2;
  for (const Case& c : {Case{up, 3, 5}, Case{pool, 2, 7}, Case{residual, 4, 6}, Case{merge, 8, 2},
                        Case{maxima, 6, 2}}) {
    SCOPED_TRACE(c.instr.index());
    b = CodeBuilder();
    std::visit(
        [this](auto instr) {
          instr.batch_index = 2;
          b.Append(instr);
        },
        c.instr);
    b.Store(DBuf{1});
    const InstrId producer = b.At(0);
    SequentialAllocator& alloc = Make();
    const SequentialAllocator::SpilledTile spilled =
        alloc.Spill(alloc.code().instructions.at(producer).first);
    ASSERT_EQ(Order().size(), 3u);
    EXPECT_EQ(Order()[0], producer);
    const SpillTile& spill = Instr<SpillTile>(Order()[1]);
    EXPECT_EQ(spill.dest_buf, spilled.spill_buf);
    EXPECT_EQ(spill.databuf, DBuf{1});
    EXPECT_EQ(std::vector<int>({spill.h, spill.w, spill.batch_index}),
              std::vector<int>({c.h, c.w, 2}));
    EXPECT_EQ(std::vector<int>({spilled.tile_height, spilled.tile_width, spilled.batch_index}),
              std::vector<int>({c.h, c.w, 2}));
  }
}

// A matrix-layout activation of `rows` rows writes `blocks` column blocks of 64 bytes, block
// after block, into its own buffer.
template <typename Act>
Act MatrixAct(int rows, int bytes, uint32_t batches) {
  Act act;
  act.dest = DBuf{1};
  act.out_stride = rows;
  act.batch_index = 2;
  if constexpr (std::is_same_v<Act, instructions::ActRegular>) {
    act.height = rows;
    act.width = bytes;
    instructions::ActRegular::ActRegularMatMulImpl impl;
    impl.b = batches;
    act.impl = impl;
  } else {
    act.i0h = rows;
    act.i0w = bytes;
    instructions::ActResidual::ActResidualMatMulImpl impl;
    impl.b = batches;
    act.impl = impl;
  }
  return act;
}

// The spill of a matrix-layout activation copies its buffer as rows x column blocks, the words
// the buffer holds, and the fill is of the same size (a tile of rows x bytes would be 64 / b
// times the buffer and overflow the bank it came from).
TEST_F(SequentialAllocatorTest, SpillOfAMatrixActivationCopiesItsBuffer) {
  struct Case {
    InstructionVariant instr;
    int h, w;
  };
  for (const Case& c : {
           Case{MatrixAct<instructions::ActRegular>(3, 130, 2), 3, 6},
           Case{MatrixAct<instructions::ActResidual>(4, 64, 1), 4, 1},
           Case{MatrixAct<instructions::ActResidualNoAcc>(5, 65, 3), 5, 6},
           Case{MatrixAct<instructions::ActResidualNoAcc>(256, 1024, 1), 256, 16},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.instr.index()) + " " + std::to_string(c.h));
    b = CodeBuilder();
    std::visit([this](const auto& instr) { b.Append(instr); }, c.instr);
    b.Store(DBuf{1});
    const InstrId producer = b.At(0);
    SequentialAllocator& alloc = Make();
    const SequentialAllocator::SpilledTile spilled =
        alloc.Spill(alloc.code().instructions.at(producer).first);
    ASSERT_EQ(Order().size(), 3u);
    const SpillTile& spill = Instr<SpillTile>(Order()[1]);
    EXPECT_EQ(spill.databuf, DBuf{1});
    EXPECT_EQ(std::vector<int>({spill.h, spill.w, spill.batch_index}),
              std::vector<int>({c.h, c.w, 2}));
    const int32_t words = std::get<1>(instructions::GetSizedDestinations(c.instr).at(0));
    EXPECT_EQ(spill.h * spill.w, words);
    const XBuf fill = alloc.Fill(Order()[2], spilled);
    const auto sized =
        instructions::GetSizedDestinations(alloc.code().instructions.at(Order()[2]).first);
    EXPECT_EQ(std::get<0>(sized.at(0)), fill);
    EXPECT_EQ(std::get<1>(sized.at(0)), words);
  }
}

// A matrix activation that writes at an offset or with another block stride lies inside a
// larger buffer, and one that writes weight memory is no data tile: none is spilled alone.
TEST_F(SequentialAllocatorTest, MatrixActivationOutsideItsOwnDataTileIsNotSpilled) {
  auto offset = MatrixAct<instructions::ActResidualNoAcc>(4, 128, 1);
  offset.osub_off = 8;
  auto strided = MatrixAct<instructions::ActResidualNoAcc>(4, 128, 1);
  strided.out_stride = 8;
  auto weight = MatrixAct<instructions::ActResidualNoAcc>(4, 128, 1);
  weight.dest = WBuf{1};
  auto regular = MatrixAct<instructions::ActRegular>(4, 64, 2);
  regular.out_stride = 16;
  for (const InstructionVariant& instr :
       {InstructionVariant(offset), InstructionVariant(strided), InstructionVariant(weight),
        InstructionVariant(regular)}) {
    SCOPED_TRACE(instr);
    SequentialAllocator& alloc = Make();
    LogCapture log;
    try {
      alloc.Spill(instr);
      FAIL() << "expected a refused spill";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported for spilling");
    }
    EXPECT_EQ(log.messages.size(), 1u);
    EXPECT_TRUE(alloc.code().program_order.empty());
  }
}

// The squared centred values of a LayerNorm step (an ActResidualNoAcc in matrix layout, 2 rows
// of 2 blocks: 4 words) are read before and after a tile of 8 that does not fit beside them in
// a bank of 10: they are spilled after the activation, filled as 4 words before the earlier
// reader, and the next attempt places everything.
TEST_F(SequentialAllocatorTest, MatrixActivationIsSpilledAndFilledAtItsOwnSize) {
  arch = SmallArch(1, 10);
  const DBuf in = b.LoadTile(1, 2);
  instructions::ActResidualNoAcc square = MatrixAct<instructions::ActResidualNoAcc>(2, 100, 1);
  square.dest = b.NewData();
  square.i1_buf = in;
  const DBuf squared = std::get<DBuf>(b.Append(square).dest);
  const InstrId act = b.Last();
  b.Store(squared);
  const InstrId early = b.Last();
  const DBuf d = b.LoadTile(2, 4);
  b.Store(d);
  b.Store(squared);
  const InstrId late = b.Last();
  const instructions::IdGen ids = *b.code.id_gen;
  AllInBank0();
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  const InstrId spill_id{ids.instr_counter + 1};
  const InstrId fill_id{ids.instr_counter + 2};
  EXPECT_EQ(Order().at(2), spill_id);
  EXPECT_EQ(Order().at(3), fill_id);
  const SpillTile& spill = Instr<SpillTile>(spill_id);
  EXPECT_EQ(spill.databuf, squared);
  EXPECT_EQ(std::vector<int>({spill.h, spill.w}), std::vector<int>({2, 2}));
  const FillTile fill = Instr<FillTile>(fill_id);
  EXPECT_EQ(std::vector<int>({fill.h, fill.w, fill.stride, fill.local_stride, fill.offset}),
            std::vector<int>({2, 2, 2, 2, 0}));
  EXPECT_EQ(Instr<StoreTile>(early).databuf, fill.dest);
  EXPECT_EQ(Instr<StoreTile>(late).databuf, fill.dest);
  EXPECT_EQ(Order().at(1), act);

  alloc.DoIt();
  EXPECT_EQ(At(fill.dest).size, 4);
  for (const auto& entry : alloc.spans()) {
    EXPECT_LE(At(entry.first).offset + At(entry.first).size, 10) << entry.first;
  }
}

TEST_F(SequentialAllocatorTest, PartialFillOfAnotherStrideStops) {
  instructions::ActRegular act;
  act.dest = b.NewData();
  act.height = 2;
  act.width = 4;
  act.out_stride = 8;
  const InstrId producer = b.Append(act).id;
  b.Store(std::get<DBuf>(act.dest));
  SequentialAllocator& alloc = Make();
  SequentialAllocator::SpilledTile spilled;
  spilled.tile_width = 4;
  EXPECT_CHECK_FAILURE(alloc.PartialFill(b.Last(), spilled, producer),
                       "Check failed: subtile_info.tile_stride == spilled.tile_width");
}

}  // namespace
}  // namespace nyra::compile::schedule
