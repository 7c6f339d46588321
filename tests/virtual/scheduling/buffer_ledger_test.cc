// The buffer ledger of small codes: sizes, roots, producers and consumers, conflict records.
#include "virtual/scheduling/buffer_ledger.h"
#include "support/check_failure.h"

#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "support/scheduling_code_builder.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using XBufs = std::vector<XBuf>;
using XBufSet = std::set<XBuf>;
using Ids = std::vector<InstrId>;

// Returns the filled ledger by value, so a test that changes it afterwards keeps a non-const copy.
// Tests that expect Populate itself to fail call it directly inside the expectation instead.
BufferLedger Populated(const Code& code) {
  BufferLedger ledger;
  ledger.Populate(code);
  return ledger;
}

TEST(BufferLedger, EmptyCodeGivesEmptyLedger) {
  const BufferLedger ledger = Populated(Code());
  EXPECT_TRUE(ledger.buf_traits_.empty());
  EXPECT_TRUE(ledger.root_buffers_.empty());
  EXPECT_TRUE(ledger.instr_reads_.empty());
  EXPECT_TRUE(ledger.buffer_producers_.empty());
  ledger.Check();
}

TEST(BufferLedger, LoadWithDuplicatesDefinesThreeRoots) {
  CodeBuilder b;
  const DBuf d1 = b.NewData();
  const DBuf d2 = b.NewData();
  const DBuf d0 = b.LoadTile(3, 5, {d1, d2});
  const InstrId load = b.Last();
  b.Store(d0);
  const BufferLedger ledger = Populated(b.code);

  // Each copy gets the full tile size, 3 * 5 = 15, and is its own root: duplicates are separate
  // buffers that one load writes, not aliases of d0.
  for (const DBuf& d : {d0, d1, d2}) {
    EXPECT_EQ(ledger.buf_traits_.at(d).size, 15);
    EXPECT_EQ(ledger.AliasOf(d), XBuf(d));
  }
  EXPECT_EQ(ledger.instr_writes_.at(load), (XBufSet{d0, d1, d2}));
  // Roots come out in buffer order, not in the order the instruction names them. d1 and d2 were
  // reserved before the load took its own destination, so d0 sorts last.
  EXPECT_EQ(ledger.root_buffers_, (XBufs{d1, d2, d0}));
  EXPECT_EQ(ledger.buffer_producers_.at(d1), Ids{load});
  // Copies written together need different banks.
  EXPECT_EQ(ledger.adjacent_data_buffers_.at(d0), (XBufSet{d1, d2}));
  EXPECT_EQ(ledger.instr_buffers_.at(load), (XBufs{d1, d2, d0}));
}

TEST(BufferLedger, AccumulationChainSharesTheLastRoot) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const ABuf a1 = b.Conv(d, w);
  const InstrId c1 = b.Last();
  // The third argument is the accumulator this convolution continues, which links a1 to a2 and
  // then a2 to a3.
  const ABuf a2 = b.Conv(d, w, a1);
  const InstrId c2 = b.Last();
  const ABuf a3 = b.Conv(d, w, a2);
  const InstrId c3 = b.Last();
  const DBuf out = b.Act(a3, w);
  const InstrId act = b.Last();
  b.Store(out);
  const BufferLedger ledger = Populated(b.code);

  for (const ABuf& a : {a1, a2, a3}) EXPECT_EQ(ledger.AliasOf(a), XBuf(a3));
  // Facts about any link of the chain are filed under the root a3, so all three convolutions count
  // as its producers, in program order.
  EXPECT_EQ(ledger.buffer_producers_.at(a3), (Ids{c1, c2, c3}));
  EXPECT_EQ(ledger.buffer_consumers_.at(a3), Ids{act});
  EXPECT_EQ(ledger.instr_acc_writes_.at(c2), std::set<ABuf>{a3});
  // Continuing an accumulator is not recorded as a read. If it were, c2 and c3 would show up as
  // consumers of a3 beside the activation.
  EXPECT_TRUE(ledger.instr_acc_reads_.at(c2).empty());
  EXPECT_TRUE(ledger.instr_acc_reads_.at(c3).empty());
  EXPECT_EQ(ledger.instr_acc_reads_.at(act), std::set<ABuf>{a3});
  // A buffer that is not a root has no entry of its own here, so a lookup has to go through
  // AliasOf first.
  EXPECT_FALSE(ledger.buffer_producers_.contains(a1));
  // Data buffers sort before weights and weights before accumulators, which is why out precedes w
  // although it was created later. a1 and a2 are missing because they live in a3.
  EXPECT_EQ(ledger.root_buffers_, (XBufs{d, out, w, a3}));
  // Accumulators take no part in data or weight banks.
  EXPECT_TRUE(ledger.instr_writes_.at(c1).empty());
  EXPECT_EQ(ledger.instr_reads_.at(c1), (XBufSet{d, w}));
  // A data read with an accumulator write adds no pair.
  EXPECT_TRUE(ledger.adjacent_data_buffers_.empty());
  // The two conflict records differ when there is no conflict: incompatible_buffers_ still holds
  // an empty list for d, as at() would throw without one, while adjacent_data_buffers_ has no key
  // at all.
  EXPECT_TRUE(ledger.incompatible_buffers_.at(d).empty());
  ledger.Check();
}

TEST(BufferLedger, MergedSubTilesLiveInTheMergedTile) {
  CodeBuilder b;
  const DBuf t1 = b.LoadTile();
  const InstrId write1 = b.Last();
  const DBuf t2 = b.LoadTile();
  const InstrId write2 = b.Last();
  const DBuf m = b.Merge({t1, t2});
  const InstrId merge = b.Last();
  b.Store(m);
  const InstrId store = b.Last();
  const BufferLedger ledger = Populated(b.code);

  EXPECT_EQ(ledger.AliasOf(t1), XBuf(m));
  EXPECT_EQ(ledger.AliasOf(t2), XBuf(m));
  EXPECT_EQ(ledger.buf_traits_.at(m).size, 8);
  // The loads that fill the parts are the producers of the merged tile. The merge itself is
  // neither producer nor consumer, although instr_buffers_ does list its operands.
  EXPECT_EQ(ledger.buffer_producers_.at(m), (Ids{write1, write2}));
  EXPECT_EQ(ledger.buffer_consumers_.at(m), Ids{store});
  EXPECT_EQ(ledger.root_buffers_, XBufs{m});
  // The merge reads and writes the merged tile, so it is listed twice.
  EXPECT_EQ(ledger.instr_buffers_.at(merge), (XBufs{m, m}));
  ledger.Check();
}

// A merged tile merged again (the blocks of one activation joined with another block): every
// part lives in the outer tile, whose consumer reads them all.
TEST(BufferLedger, MergesOfMergesLiveInTheOuterTile) {
  CodeBuilder b;
  const DBuf t1 = b.LoadTile();
  const InstrId write1 = b.Last();
  const DBuf t2 = b.LoadTile();
  const InstrId write2 = b.Last();
  const DBuf t3 = b.LoadTile();
  const InstrId write3 = b.Last();
  const DBuf inner = b.Merge({t2, t3});
  const DBuf outer = b.Merge({t1, inner});
  b.Store(outer);
  const InstrId store = b.Last();
  const BufferLedger ledger = Populated(b.code);

  // Aliases resolve through both levels: t2 lives in inner and inner lives in outer, so
  // AliasOf(t2) gives outer and not the halfway tile.
  for (const DBuf& part : {t1, t2, t3, inner}) EXPECT_EQ(ledger.AliasOf(part), XBuf(outer));
  EXPECT_EQ(ledger.root_buffers_, XBufs{outer});
  EXPECT_EQ(ledger.buffer_producers_.at(outer), (Ids{write1, write2, write3}));
  EXPECT_EQ(ledger.buffer_consumers_.at(outer), Ids{store});
  ledger.Check();
}

TEST(BufferLedger, BuffersUsedTogetherAreIncompatible) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const ABuf a = b.Conv(d, w);
  const DBuf second = b.LoadTile();
  instructions::ActResidual res;
  // The destination is numbered before its copy, and the expected lists below rely on that order.
  res.dest = b.NewData();
  const DBuf copy = b.NewData();
  res.duplicates = {copy};
  res.i0_buf = a;
  res.i1_buf = second;
  res.param_buf = w;
  const XBuf out = b.Append(res).dest;
  const InstrId act = b.Last();
  // Nothing reads out or copy. Populate accepts that; a missing consumer is reported by Check,
  // which this test does not call.
  const BufferLedger ledger = Populated(b.code);

  // The activation reads second while it writes out and copy, so all three data buffers conflict
  // with each other. The weight w and the accumulator a are used by the same instruction but pair
  // with none of them.
  EXPECT_EQ(ledger.adjacent_data_buffers_.at(second), (XBufSet{out, copy}));
  EXPECT_EQ(ledger.adjacent_data_buffers_.at(out), (XBufSet{second, copy}));
  EXPECT_EQ(ledger.adjacent_data_buffers_.at(copy), (XBufSet{second, out}));
  EXPECT_TRUE(ledger.adjacent_weight_buffers_.empty());
  // Source-destination pairs are visited once, destination pairs in both orders.
  EXPECT_EQ(ledger.incompatible_buffers_.at(second), (XBufs{out, copy}));
  // This list keeps repeats, unlike the adjacency sets. The pair (second, out) is visited once and
  // gives one second; (out, copy) and (copy, out) are both visited, and each records copy here.
  EXPECT_EQ(ledger.incompatible_buffers_.at(out), (XBufs{second, copy, copy}));
  EXPECT_EQ(ledger.incompatible_buffers_.at(copy), (XBufs{second, out, out}));
  // Reads come first, then writes, each group in buffer order. The accumulator is left out and
  // appears in instr_acc_reads_ instead.
  EXPECT_EQ(ledger.instr_buffers_.at(act), (XBufs{second, w, out, copy}));
  EXPECT_EQ(ledger.instr_acc_reads_.at(act), std::set<ABuf>{a});
}

TEST(BufferLedger, SpillBuffersOnlyHaveTraits) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const SBuf s = b.Spill(d);
  const InstrId spill = b.Last();
  instructions::FillTile fill;
  fill.dest = b.NewData();
  fill.spill = s;
  fill.h = 2;
  fill.w = 3;
  const DBuf filled = b.Append(fill).dest;
  const InstrId fill_id = b.Last();
  b.Store(filled);
  const BufferLedger ledger = Populated(b.code);

  EXPECT_EQ(ledger.buf_traits_.at(s).size, 6);
  EXPECT_EQ(ledger.root_buffers_, (XBufs{d, filled}));
  EXPECT_FALSE(ledger.buffer_producers_.contains(s));
  EXPECT_FALSE(ledger.buffer_consumers_.contains(s));
  // The spill and the fill do have entries in these maps, but the spill buffer is not listed in
  // them; the spill instruction only counts as a reader of d.
  EXPECT_TRUE(ledger.instr_writes_.at(spill).empty());
  EXPECT_TRUE(ledger.instr_reads_.at(fill_id).empty());
  EXPECT_EQ(ledger.instr_reads_.at(spill), XBufSet{d});
  // Check passes although s has no recorded consumer, because s is not among the roots.
  ledger.Check();
}

TEST(BufferLedger, SizesFollowTheInstructionKind) {
  CodeBuilder b;
  const WBuf w = b.LoadWeight(77);
  const DBuf d = b.LoadTile(3, 4);
  const ABuf conv = b.Conv(d, w, {}, 5, 6);
  // The matmul output is 1 * 2 rows of 64 columns and has size 2, so 64 columns add one unit per
  // row.
  const ABuf mm = b.MatMul(d, w);  // batch 1, oh 2, ow 64
  instructions::ActRegular act;
  act.dest = b.NewData();
  act.input_buf = mm;
  act.param_buf = w;
  act.height = 3;
  act.width = 130;
  // Batch, height and width all count: 130 columns need three units of 64, so the size is 2 * 3 *
  // 3 = 18.
  act.impl = instructions::ActRegular::ActRegularMatMulImpl{.b = 2};
  const XBuf act_out = b.Append(act).dest;
  instructions::MatMulLoadTile mlt;
  mlt.dest = b.NewData();
  mlt.th = 3;
  mlt.tw = 129;
  // With this conversion 129 columns take only two units per row, which gives 3 * 2 = 6.
  mlt.fp32_to_bf16 = true;
  const DBuf mm_load = b.Append(mlt).dest;
  instructions::DummyLoad<WBuf> dummy;
  dummy.dest = b.NewWeight();
  const WBuf dummy_out = b.Append(dummy).dest;
  const BufferLedger ledger = Populated(b.code);

  const std::map<XBuf, int32_t> expected = {{w, 77},       {d, 12},      {conv, 30},    {mm, 2},
                                            {act_out, 18}, {mm_load, 6}, {dummy_out, 1}};
  // Equal map sizes rule out extra entries, and at() in the loop below throws for a missing one,
  // so together they compare the whole map.
  ASSERT_EQ(ledger.buf_traits_.size(), expected.size());
  for (const auto& [buf, size] : expected) EXPECT_EQ(ledger.buf_traits_.at(buf).size, size);
}

TEST(BufferLedger, RepopulatingForgetsEarlierFacts) {
  CodeBuilder b;
  const WBuf w1 = b.LoadWeight();
  const WBuf w2 = b.LoadWeight();
  BufferLedger ledger = Populated(b.code);
  // These conflicts come from a caller and not from the code, so the test shows that Populate
  // drops both kinds of facts. The assertion after it keeps the later emptiness check from passing
  // trivially.
  ledger.AddParallelWeightBuffers({w1, w2});
  ASSERT_FALSE(ledger.adjacent_weight_buffers_.empty());

  CodeBuilder other;
  other.LoadTile();
  ledger.Populate(other.code);
  EXPECT_TRUE(ledger.adjacent_weight_buffers_.empty());
  EXPECT_EQ(ledger.buf_traits_.size(), 1u);
  EXPECT_EQ(ledger.root_buffers_.size(), 1u);
}

TEST(BufferLedger, ParallelWeightBuffersArePairwiseConflicting) {
  CodeBuilder b;
  const WBuf w1 = b.LoadWeight();
  const WBuf w2 = b.LoadWeight();
  const WBuf w3 = b.LoadWeight();
  BufferLedger ledger = Populated(b.code);
  const std::set<XBuf> parallel = {w1, w2, w3};
  ledger.AddParallelWeightBuffers(parallel);

  EXPECT_EQ(ledger.adjacent_weight_buffers_.at(w1), (XBufSet{w2, w3}));
  EXPECT_EQ(ledger.adjacent_weight_buffers_.at(w2), (XBufSet{w1, w3}));
  EXPECT_EQ(ledger.adjacent_weight_buffers_.at(w3), (XBufSet{w1, w2}));
  // Every pair is visited in both orders and each visit records both directions.
  EXPECT_EQ(ledger.incompatible_buffers_.at(w1), (XBufs{w2, w3, w2, w3}));
  EXPECT_EQ(ledger.incompatible_buffers_.at(w2), (XBufs{w1, w1, w3, w3}));
  EXPECT_TRUE(ledger.adjacent_data_buffers_.empty());

  ledger.AddParallelDataBuffers({b.NewData()});  // fewer than two buffers: nothing to add
  EXPECT_TRUE(ledger.adjacent_data_buffers_.empty());
}

TEST(BufferLedger, CopiesAreIndependent) {
  CodeBuilder b;
  const WBuf w1 = b.LoadWeight();
  const WBuf w2 = b.LoadWeight();
  const BufferLedger saved = Populated(b.code);
  BufferLedger changed = saved;
  changed.AddParallelWeightBuffers({w1, w2});
  EXPECT_TRUE(saved.adjacent_weight_buffers_.empty());
  EXPECT_EQ(changed.adjacent_weight_buffers_.size(), 2u);
}

TEST(BufferLedger, UndefinedBufferIsOutOfRange) {
  CodeBuilder b;
  b.Store(b.NewData());
  BufferLedger ledger;
  EXPECT_THROW(ledger.Populate(b.code), std::out_of_range);
  // This second NewData hands out an id that no instruction mentions, so the lookup fails for an
  // unknown buffer as well.
  EXPECT_THROW(ledger.AliasOf(b.NewData()), std::out_of_range);
}

// GoogleTest runs suites whose name ends in DeathTest before the others, so the suffix has a
// function.
TEST(BufferLedgerDeathTest, BufferDefinedTwice) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  instructions::LoadTile again;
  again.dest = d;
  b.Append(again);
  BufferLedger ledger;
  EXPECT_CHECK_FAILURE(ledger.Populate(b.code), "^Check failed: ok $");
}

TEST(BufferLedgerDeathTest, BufferWithoutConsumer) {
  CodeBuilder b;
  b.LoadTile();
  // Populate succeeds here; only the later Check rejects the tile that nobody reads.
  const BufferLedger ledger = Populated(b.code);
  EXPECT_CHECK_FAILURE(ledger.Check(),
                       "buffer_consumers_.contains\\(buf\\).*Buffer without consumer: D0.1");
}

TEST(BufferLedgerDeathTest, ParallelBuffersOfTheWrongMemory) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  BufferLedger ledger = Populated(b.code);
  // The set mixes both memories, so each of the two calls must fail. The pattern accepts either
  // side of the pair, since the visiting order decides which one is tested first.
  EXPECT_CHECK_FAILURE(ledger.AddParallelDataBuffers({d, w}),
                       "BufType\\((pred|succ)_buf\\) == Memory::DATA_MEM");
  EXPECT_CHECK_FAILURE(ledger.AddParallelWeightBuffers({d, w}),
                       "BufType\\((pred|succ)_buf\\) == Memory::WEIGHT_MEM");
}

}  // namespace
}  // namespace nyra::compile::schedule
