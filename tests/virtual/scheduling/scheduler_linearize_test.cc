// Linearisation of a scheduled partition: the start order with merges first, duplicate copies
// made buffers of their own, merges of duplicated tiles repeated.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"
#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/scheduler.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using instructions::InstructionVariant;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Arch OnePortArch(int tile_load_units = 2) {
  Arch arch = ArchWithUnits(4, 0, 2, tile_load_units);
  arch.memory_porting = Arch::OnePort;
  return arch;
}

// The flattened initial solution of a code on the driver's partition, list-scheduled by
// Schedule() after the test has changed it.
struct Scheduled {
  explicit Scheduled(const Code& code, Arch arch = OnePortArch())
      : f(code, "{}", std::move(arch)), p(f.MakePartition()) {
    p.solution_ = f.scheduler.FlattenSolution(f.scheduler.InitialSolution());
    p.solution_.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  }
  void Schedule() { p.Schedule(p.solution_, false); }
  std::pair<Solution, Code> Linearize() { return f.scheduler.Linearize(p); }
  // A copy of the buffer in the bank `shift` banks after the buffer's own.
  void AddCopy(const XBuf& b, IdGen<Instance>::Id dup, int shift) {
    const auto [memory, bank] = p.solution_.bank_of.at(DupOf(b, 0));
    const int banks = memory == Memory::DATA_MEM ? f.arch.data_mem_banks : f.arch.weight_mem_banks;
    p.solution_.duplicates[b].push_back(dup);
    p.solution_.bank_of[DupOf(b, dup)] = {memory, (bank + shift) % banks};
  }
  Instance Read(InstrId id, const XBuf& b) const { return *p.scheduler_->InstanceOf(id, b); }

  SchedulerFixture f;
  Partition p;
};

std::string Text(const InstructionVariant& instr) {
  std::ostringstream text;
  using instructions::operator<<;
  text << instr;
  return text.str();
}

std::vector<InstrId> Ids(const Code& code) {
  return {code.program_order.begin(), code.program_order.end()};
}

const InstructionVariant& At(const Code& code, InstrId id) {
  return code.instructions.at(id).first;
}

// Three convolutions that read one weight buffer at once on three units, each with its act.
struct SharedWeights {
  SharedWeights() {
    w = b.LoadWeight();
    const WBuf p = b.LoadWeight();
    std::vector<DBuf> tiles;
    for (int k = 0; k < 3; ++k) tiles.push_back(b.LoadTile());
    std::vector<ABuf> accs;
    for (const DBuf& d : tiles) {
      accs.push_back(b.Conv(d, w));
      convs.push_back(b.Last());
    }
    for (const ABuf& a : accs) StoreOf(b, b.Act(a, p));
  }
  CodeBuilder b;
  WBuf w;
  std::vector<InstrId> convs;
};

TEST(Linearize, WithoutDuplicatesKeepsTheInstructionsInStartOrder) {
  SharedWeights t;
  Scheduled s(t.b.code);
  s.Schedule();
  std::vector<std::tuple<int64_t, InstrId>> by_start;
  for (InstrId id : s.p.code_.program_order) {
    by_start.emplace_back(s.p.InstructionSpan().at(id).start, id);
  }
  std::sort(by_start.begin(), by_start.end());
  std::vector<InstrId> expected;
  for (const auto& entry : by_start) expected.push_back(std::get<1>(entry));

  const auto [solution, code] = s.Linearize();
  EXPECT_THAT(Ids(code), ElementsAreArray(expected));
  for (InstrId id : expected) EXPECT_EQ(Text(At(code, id)), Text(At(s.p.code_, id)));
  EXPECT_EQ(solution.bank_of, s.p.solution_.bank_of);
  EXPECT_EQ(code.id_gen, s.p.code_.id_gen);
}

TEST(Linearize, MergeStartsOneCycleBeforeItsLastProducerEndsAndSortsFirst) {
  CodeBuilder b;
  const DBuf t1 = b.LoadTile();
  const InstrId load1 = b.Last();
  const DBuf t2 = b.LoadTile();
  const InstrId load2 = b.Last();
  const DBuf merged = b.Merge({t1, t2});
  const InstrId merge = b.Last();
  const DBuf x = b.LoadTile();
  const InstrId other = b.Last();
  StoreOf(b, merged);
  const InstrId store1 = b.Last();
  StoreOf(b, x);
  const InstrId store2 = b.Last();
  Scheduled s(b.code);
  s.Schedule();
  auto& spans = s.p.scheduler_->spans_;
  spans.erase(merge);
  spans.insert_or_assign(load1, Span(0, 30));
  spans.insert_or_assign(load2, Span(10, 40));
  spans.insert_or_assign(other, Span(39, 45));
  spans.insert_or_assign(store1, Span(50, 51));
  spans.insert_or_assign(store2, Span(49, 50));
  EXPECT_THAT(Ids(s.Linearize().second), ElementsAre(load1, load2, merge, other, store2, store1));
}

// A last producer of one cycle starts where the merge would: the merge goes after it (and still
// before an unrelated instruction of a later start), so it never reads a tile not yet written.
TEST(Linearize, MergeOfAOneCycleProducerGoesAfterIt) {
  CodeBuilder b;
  const DBuf t1 = b.LoadTile();
  const InstrId load1 = b.Last();
  const DBuf t2 = b.LoadTile();
  const InstrId load2 = b.Last();
  const DBuf merged = b.Merge({t1, t2});
  const InstrId merge = b.Last();
  const DBuf x = b.LoadTile();
  const InstrId other = b.Last();
  StoreOf(b, merged);
  const InstrId store1 = b.Last();
  StoreOf(b, x);
  const InstrId store2 = b.Last();
  Scheduled s(b.code);
  s.Schedule();
  auto& spans = s.p.scheduler_->spans_;
  spans.erase(merge);
  spans.insert_or_assign(load1, Span(0, 30));
  spans.insert_or_assign(load2, Span(39, 40));
  spans.insert_or_assign(other, Span(40, 45));
  spans.insert_or_assign(store1, Span(50, 51));
  spans.insert_or_assign(store2, Span(49, 50));
  EXPECT_THAT(Ids(s.Linearize().second), ElementsAre(load1, load2, merge, other, store2, store1));
}

// Loads of a few words take no cycles: a merge's producer can then start at or after the end
// of the other one, past the cycle before the last end. The merge goes after every producer.
struct NoCycleProducerCase {
  const char* name;
  Span load1;
  Span load2;
  Span other;
  // Positions in {load1, load2, merge, other, store1, store2}.
  std::vector<int> order;
};

class LinearizeNoCycleProducer : public ::testing::TestWithParam<NoCycleProducerCase> {};

TEST_P(LinearizeNoCycleProducer, MergeGoesAfterEveryProducer) {
  const NoCycleProducerCase& c = GetParam();
  CodeBuilder b;
  const DBuf t1 = b.LoadTile();
  const InstrId load1 = b.Last();
  const DBuf t2 = b.LoadTile();
  const InstrId load2 = b.Last();
  const DBuf merged = b.Merge({t1, t2});
  const InstrId merge = b.Last();
  const DBuf x = b.LoadTile();
  const InstrId other = b.Last();
  StoreOf(b, merged);
  const InstrId store1 = b.Last();
  StoreOf(b, x);
  const InstrId store2 = b.Last();
  Scheduled s(b.code);
  s.Schedule();
  auto& spans = s.p.scheduler_->spans_;
  spans.erase(merge);
  spans.insert_or_assign(load1, c.load1);
  spans.insert_or_assign(load2, c.load2);
  spans.insert_or_assign(other, c.other);
  spans.insert_or_assign(store1, Span(700, 701));
  spans.insert_or_assign(store2, Span(690, 691));
  const std::vector<InstrId> ids = {load1, load2, merge, other, store1, store2};
  std::vector<InstrId> expected;
  for (const int k : c.order) expected.push_back(ids[static_cast<std::size_t>(k)]);
  EXPECT_THAT(Ids(s.Linearize().second), ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Spans, LinearizeNoCycleProducer,
    ::testing::Values(
        // The generator's attention mask of two sub-tiles: 624..624 and 622..622.
        NoCycleProducerCase{"FirstStartsAtTheLastEnd",
                            Span(624, 624),
                            Span(622, 622),
                            Span(630, 640),
                            {1, 0, 2, 3, 5, 4}},
        NoCycleProducerCase{
            "BothOfNoCycles", Span(600, 600), Span(600, 600), Span(599, 640), {3, 0, 1, 2, 5, 4}},
        NoCycleProducerCase{
            "LastOfNoCycles", Span(0, 30), Span(40, 40), Span(41, 45), {0, 1, 2, 3, 5, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Linearize, StartsCompareAsFullSixtyFourBitValues) {
  CodeBuilder b;
  std::vector<InstrId> loads;
  std::vector<DBuf> tiles;
  for (int k = 0; k < 3; ++k) {
    tiles.push_back(b.LoadTile());
    loads.push_back(b.Last());
  }
  std::vector<InstrId> stores;
  for (const DBuf& d : tiles) {
    StoreOf(b, d);
    stores.push_back(b.Last());
  }
  Scheduled s(b.code);
  s.Schedule();
  auto& spans = s.p.scheduler_->spans_;
  const int64_t big = (int64_t{1} << 32) + 5;
  const int64_t half = int64_t{1} << 31;
  spans.insert_or_assign(loads[0], Span(big, big + 3));
  spans.insert_or_assign(loads[1], Span(6, 9));
  spans.insert_or_assign(loads[2], Span(half, half + 3));
  spans.insert_or_assign(stores[0], Span(big + 10, big + 11));
  spans.insert_or_assign(stores[1], Span(20, 21));
  spans.insert_or_assign(stores[2], Span(half + 10, half + 11));
  EXPECT_THAT(Ids(s.Linearize().second),
              ElementsAre(loads[1], stores[1], loads[2], stores[2], loads[0], stores[0]));
}

TEST(Linearize, EveryDuplicateCopyBecomesABufferWithItsBank) {
  SharedWeights t;
  Scheduled s(t.b.code);
  s.AddCopy(t.w, 1, 1);
  s.AddCopy(t.w, 2, 2);
  s.Schedule();
  std::set<IdGen<Instance>::Id> read;
  for (InstrId c : t.convs) read.insert(s.Read(c, t.w).dup);
  ASSERT_THAT(read, ElementsAre(0, 1, 2)) << "the schedule must read every copy once";
  const int64_t first_new = s.p.code_.id_gen->weight_counter;

  const auto [solution, code] = s.Linearize();
  const auto& load = std::get<instructions::LoadWeight>(At(code, t.b.At(0)));
  EXPECT_EQ(load.dest, t.w);
  EXPECT_THAT(load.duplicates, ElementsAre(WBuf{first_new}, WBuf{first_new + 1}));
  std::set<WBuf> read_buffers;
  for (InstrId c : t.convs) {
    const WBuf wbuf = std::get<instructions::Convolution>(At(code, c)).wbuf;
    read_buffers.insert(wbuf);
    const Instance copy = s.Read(c, t.w);
    if (copy.dup == 0) {
      EXPECT_EQ(wbuf, t.w);
      continue;
    }
    EXPECT_NE(wbuf, t.w);
    EXPECT_EQ(solution.bank_of.at(DupOf(wbuf, 0)), s.p.solution_.bank_of.at(copy));
  }
  EXPECT_EQ(read_buffers.size(), 3u);
}

TEST(Linearize, ReadersOfOneCopyShareItsBuffer) {
  SharedWeights t;
  Scheduled s(t.b.code);
  // The only copy, in the buffer's own bank, so that every reader takes it.
  s.p.solution_.duplicates[t.w] = {7};
  s.p.solution_.bank_of[DupOf(t.w, 7)] = s.p.solution_.bank_of.at(DupOf(t.w, 0));
  s.Schedule();
  const int64_t first_new = s.p.code_.id_gen->weight_counter;
  const auto [solution, code] = s.Linearize();
  EXPECT_THAT(std::get<instructions::LoadWeight>(At(code, t.b.At(0))).duplicates,
              ElementsAre(WBuf{first_new}));
  for (InstrId c : t.convs) {
    EXPECT_EQ(std::get<instructions::Convolution>(At(code, c)).wbuf, WBuf{first_new});
  }
  EXPECT_EQ(s.p.code_.id_gen->weight_counter, first_new + 1);
}

TEST(Linearize, MergedTileReadThroughACopyIsMergedTwice) {
  CodeBuilder b;
  const DBuf t1 = b.LoadTile();
  const DBuf t2 = b.LoadTile();
  const DBuf merged = b.Merge({t1, t2});
  const InstrId merge = b.Last();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  std::vector<ABuf> accs;
  std::vector<InstrId> convs;
  for (int k = 0; k < 3; ++k) {
    accs.push_back(b.Conv(merged, w));
    convs.push_back(b.Last());
  }
  for (const ABuf& a : accs) StoreOf(b, b.Act(a, p));
  // One tile-load unit: the sub-tile loads write every copy of the merged tile one after the
  // other.
  Scheduled s(b.code, OnePortArch(1));
  s.AddCopy(merged, 1, 1);
  s.AddCopy(merged, 2, 2);
  // Copies of the weights too, so that the three convolutions can start together.
  s.AddCopy(w, 3, 1);
  s.AddCopy(w, 4, 2);
  s.Schedule();
  std::set<IdGen<Instance>::Id> read;
  for (InstrId c : convs) read.insert(s.Read(c, merged).dup);
  ASSERT_THAT(read, ElementsAre(0, 1, 2));
  const int64_t data = s.p.code_.id_gen->data_counter;
  const int64_t instr = s.p.code_.id_gen->instr_counter;

  const auto [solution, code] = s.Linearize();
  // The copies' buffers are data + 0 and data + 1 (drawn while the merge looks for them); each
  // extra merge then skips one data id, takes an instruction id and two fresh sub-tiles.
  const std::vector<InstrId> ids = Ids(code);
  const auto at_merge = std::find(ids.begin(), ids.end(), merge);
  ASSERT_GE(at_merge - ids.begin(), 2);
  const auto& copy1 = std::get<instructions::MergeSubTiles>(At(code, *(at_merge - 2)));
  const auto& copy2 = std::get<instructions::MergeSubTiles>(At(code, *(at_merge - 1)));
  EXPECT_EQ(copy1.id, InstrId(instr + 1));
  EXPECT_EQ(copy2.id, InstrId(instr + 2));
  EXPECT_EQ(copy1.id2, InstrId(0));
  EXPECT_EQ(copy1.dest, XBuf(DBuf{data}));
  EXPECT_THAT(copy1.inputs, ElementsAre(XBuf(DBuf{data + 3}), XBuf(DBuf{data + 4})));
  EXPECT_EQ(copy2.dest, XBuf(DBuf{data + 1}));
  EXPECT_THAT(copy2.inputs, ElementsAre(XBuf(DBuf{data + 6}), XBuf(DBuf{data + 7})));
  EXPECT_EQ(s.p.code_.id_gen->data_counter, data + 8);
  EXPECT_EQ(copy1.oH, 4);
  EXPECT_EQ(copy1.oW, 2);
  EXPECT_THAT(std::get<instructions::LoadTile>(At(code, b.At(0))).duplicates,
              ElementsAre(DBuf{data + 3}, DBuf{data + 6}));
  EXPECT_THAT(std::get<instructions::LoadTile>(At(code, b.At(1))).duplicates,
              ElementsAre(DBuf{data + 4}, DBuf{data + 7}));
  EXPECT_FALSE(solution.bank_of.contains(DupOf(DBuf{data + 3}, 0)));
  EXPECT_TRUE(solution.bank_of.contains(DupOf(DBuf{data}, 0)));
}

// A merged tile that is itself a sub-tile of a merge (the row strips of a narrow matrix output
// merged, then merged with the next strip), read through a copy: the copy of the outer merge
// reads a copy of the inner merge's result, made by a copy of the inner merge over fresh
// sub-tiles that its loads also write. Before, the linearisation asked the inner merge to
// write a duplicate and ended with "Cannot produced duplicated buffers".
TEST(Linearize, MergeOfAMergedTileReadThroughACopyCopiesBothMerges) {
  CodeBuilder b;
  const DBuf t1 = b.LoadTile();
  const DBuf t2 = b.LoadTile();
  const DBuf inner = b.Merge({t1, t2});
  const InstrId inner_merge = b.Last();
  const DBuf t3 = b.LoadTile();
  const InstrId load3 = b.Last();
  const DBuf merged = b.Merge({inner, t3}, 8, 2);
  const InstrId merge = b.Last();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  std::vector<ABuf> accs;
  std::vector<InstrId> convs;
  for (int k = 0; k < 2; ++k) {
    accs.push_back(b.Conv(merged, w));
    convs.push_back(b.Last());
  }
  for (const ABuf& a : accs) StoreOf(b, b.Act(a, p));
  Scheduled s(b.code, OnePortArch(1));
  s.AddCopy(merged, 1, 1);
  s.AddCopy(w, 3, 1);
  s.Schedule();
  std::set<IdGen<Instance>::Id> read;
  for (InstrId c : convs) read.insert(s.Read(c, merged).dup);
  ASSERT_THAT(read, ElementsAre(0, 1));
  const int64_t data = s.p.code_.id_gen->data_counter;
  const int64_t instr = s.p.code_.id_gen->instr_counter;

  const auto [solution, code] = s.Linearize();
  // The copy of the merged tile is data + 0; the outer copy skips data + 1 and takes data + 2
  // for the inner result's copy, whose merge skips data + 3 and takes data + 4 and 5; the third
  // load's copy is data + 6. The inner copy goes first.
  const std::vector<InstrId> ids = Ids(code);
  const auto at_merge = std::find(ids.begin(), ids.end(), merge);
  ASSERT_GE(at_merge - ids.begin(), 2);
  const auto& inner_copy = std::get<instructions::MergeSubTiles>(At(code, *(at_merge - 2)));
  const auto& outer_copy = std::get<instructions::MergeSubTiles>(At(code, *(at_merge - 1)));
  EXPECT_EQ(outer_copy.id, InstrId(instr + 1));
  EXPECT_EQ(inner_copy.id, InstrId(instr + 2));
  EXPECT_EQ(outer_copy.dest, XBuf(DBuf{data}));
  EXPECT_THAT(outer_copy.inputs, ElementsAre(XBuf(DBuf{data + 2}), XBuf(DBuf{data + 6})));
  EXPECT_EQ(outer_copy.oH, 8);
  EXPECT_EQ(inner_copy.dest, XBuf(DBuf{data + 2}));
  EXPECT_THAT(inner_copy.inputs, ElementsAre(XBuf(DBuf{data + 4}), XBuf(DBuf{data + 5})));
  EXPECT_EQ(inner_copy.oH, 4);
  EXPECT_THAT(std::get<instructions::LoadTile>(At(code, b.At(0))).duplicates,
              ElementsAre(DBuf{data + 4}));
  EXPECT_THAT(std::get<instructions::LoadTile>(At(code, b.At(1))).duplicates,
              ElementsAre(DBuf{data + 5}));
  EXPECT_THAT(std::get<instructions::LoadTile>(At(code, load3)).duplicates,
              ElementsAre(DBuf{data + 6}));
  // The inner merge itself is kept as it was.
  EXPECT_THAT(std::get<instructions::MergeSubTiles>(At(code, inner_merge)).inputs,
              ElementsAre(XBuf(t1), XBuf(t2)));
}

}  // namespace
}  // namespace nyra::compile::schedule
