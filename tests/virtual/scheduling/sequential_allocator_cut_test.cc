// The allocator's spill search and buffer cutting: which buffers are victims, how victims are
// grouped, which can be cut at the current position, and how a cut rewrites the code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sequential_allocator_fixture.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/sequential_allocator.h"

namespace nyra::compile::schedule {
namespace {

using namespace allocator_test;  // NOLINT: the shared fixture's names
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

DBuf DestOf(const test_code::Code& code, InstrId id) {
  return std::get<instructions::LoadTile>(code.instructions.at(id).first).dest;
}

// Nothing fits in four banks of 10: the walk shuffles once for the buffer, the spill search once
// per sweep, and gives up with one ERROR line.
TEST_F(SequentialAllocatorTest, SpillSearchFailsAfterExactlyTwoShuffles) {
  arch = SmallArch(4, 10);
  random = Random(arch);
  const DBuf a = b.LoadTile(2, 3);
  const DBuf big = b.LoadTile(11, 1);
  b.Store(big);
  b.Store(a);
  InBank(a, 0);
  SequentialAllocator& alloc = Make();
  const std::vector<InstrId> before = Order();
  LogCapture log;
  EXPECT_EQ(alloc.TryAllocate(), Status::Failed);
  EXPECT_THAT(log.messages, ElementsAre("Can not spill any buffers at pos=1"));
  EXPECT_EQ(Order(), before);
  Random reference(arch);
  std::vector<Bank> banks;
  for (int k = 0; k < 4; ++k) banks.emplace_back(Memory::DATA_MEM, k);
  for (int shuffle = 0; shuffle < 3; ++shuffle) reference.Shuffle(banks);
  EXPECT_EQ(random.engine, reference.engine);
}

// Loaded weights can be victims, a weight an activation wrote cannot.
TEST_F(SequentialAllocatorTest, WeightWrittenByANonLoadIsNoVictim) {
  arch.weight_mem_bank_size = 12;
  const DBuf d = b.LoadTile(1, 1);
  const WBuf w = b.LoadWeight(2);
  const ABuf acc = b.Conv(d, w);
  OnUnit(b.Last(), 0);
  const WBuf params = b.LoadWeight(2);
  instructions::ActRegular act;
  act.dest = b.NewWeight();
  act.input_buf = acc;
  act.param_buf = params;
  act.height = act.width = 2;
  const WBuf written = std::get<WBuf>(b.Append(act).dest);
  const WBuf loaded = b.LoadWeight(4);
  const WBuf big = b.LoadWeight(5);
  b.Store(b.ActResidualNoAcc(written, d, big));
  b.Store(b.ActResidualNoAcc(loaded, d, params));
  AllInBank0();
  SequentialAllocator& alloc = Make();
  EXPECT_EQ(alloc.TryAllocate(), Status::Retry);
  EXPECT_EQ(alloc.pos(), 6);
  const Bank weights{Memory::WEIGHT_MEM, 0};
  EXPECT_THAT(alloc.LookForVictims(weights, false), ElementsAre(XBuf(params), XBuf(loaded)));
  EXPECT_THAT(alloc.LookForVictims(weights, true), ElementsAre(XBuf(params), XBuf(loaded)));
}

// Two sub-tiles loaded into a merged tile of 8 that a later merge completes: no victim in the
// first sweep, a victim in the second, whose cut splits the merge and cannot fill loaded
// sub-tiles back.
TEST_F(SequentialAllocatorTest, PendingMergeInputsAreVictimsInTheSecondSweepOnly) {
  arch = SmallArch(1, 10);
  const DBuf t1 = b.LoadTile(2, 2);
  const DBuf t2 = b.LoadTile(2, 2);
  const DBuf big = b.LoadTile(1, 3);
  const DBuf merged = b.Merge({t1, t2});
  b.Store(merged);
  b.Store(big);
  SequentialAllocator& alloc = Make();
  LogCapture log;
  try {
    alloc.TryAllocate();
    FAIL() << "expected the partial fill to be refused";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported for partial spilling");
  }
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_THAT(log.messages[0], StartsWith("Unsupported for partial spilling["));
  EXPECT_THAT(log.messages[0], HasSubstr("LoadTile"));
  EXPECT_EQ(alloc.pos(), 2);
  EXPECT_TRUE(alloc.LookForVictims(kData0, false).empty());
  EXPECT_THAT(alloc.LookForVictims(kData0, true), ElementsAre(XBuf(merged)));
  // The merge, its last producer, runs after the position: cuttable in the second sweep only.
  EXPECT_FALSE(alloc.CanCutBuffer(merged, 3, false));
  EXPECT_TRUE(alloc.CanCutBuffer(merged, 3, true));
}

// Two victims of 4 in a bank of 12 with 4 free: releasing the first leaves no room for 8, the
// second does; only that one is cut, though the pair would also leave room.
TEST_F(SequentialAllocatorTest, TheFirstWorkableGroupIsTheOnlyOneCut) {
  arch = SmallArch(1, 12);
  b.LoadTile(2, 2);
  const InstrId load_a = b.Last();
  const DBuf c = b.LoadTile(2, 2);
  const InstrId load_c = b.Last();
  const DBuf d = b.LoadTile(2, 4);
  const InstrId load_d = b.Last();
  b.Store(d);
  const InstrId store_d = b.Last();
  b.Store(c);
  const InstrId store_c = b.Last();
  b.Store(DestOf(b.code, load_a));
  const InstrId store_a = b.Last();
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  EXPECT_THAT(Order(), ElementsAre(load_a, load_d, store_d, load_c, store_c, store_a));
}

// Windows of address neighbours: singles, pairs, the triple; in one length by total size, then
// by longer total live time. Buffers of 40, 60 and 40 lie at 0, 40 and 100.
struct SubsetCase {
  const char* name;
  std::vector<int> store_order;  // indices of the three buffers; -1 a weight load
  std::vector<std::vector<int>> offsets;
};

class ConsecutiveSubsetsTest : public SequentialAllocatorTest,
                               public ::testing::WithParamInterface<SubsetCase> {};

TEST_P(ConsecutiveSubsetsTest, OrdersWindowsByLengthSizeAndDuration) {
  arch = SmallArch(1, 140);
  const std::vector<DBuf> tiles = {b.LoadTile(4, 10), b.LoadTile(6, 10), b.LoadTile(4, 10)};
  for (int k : GetParam().store_order) {
    if (k < 0) {
      b.LoadWeight();
      continue;
    }
    b.Store(tiles[static_cast<size_t>(k)]);
  }
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Ok);
  ASSERT_EQ(At(tiles[1]).offset, 40);
  ASSERT_EQ(At(tiles[2]).offset, 100);
  std::vector<XBuf> victims = {tiles[0], tiles[2], tiles[1]};  // offsets 0, 100, 40
  std::vector<std::vector<XBuf>> subsets;
  alloc.ConsecutiveSubsets(victims, subsets);
  std::vector<std::vector<int>> offsets;
  for (const std::vector<XBuf>& subset : subsets) {
    offsets.emplace_back();
    for (const XBuf& v : subset) offsets.back().push_back(At(v).offset);
  }
  EXPECT_EQ(offsets, GetParam().offsets);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsecutiveSubsetsTest,
    ::testing::Values(
        // Live 6, 4 and 2 positions: the sizes decide, equal sizes by duration.
        SubsetCase{"BySize", {2, 1, 0}, {{0}, {100}, {40}, {0, 40}, {40, 100}, {0, 40, 100}}},
        // Live 4, 4 and 5: the pairs are both 100 and the longer-lived comes first.
        SubsetCase{
            "ByDuration", {0, 1, -1, 2}, {{100}, {0}, {40}, {40, 100}, {0, 40}, {0, 40, 100}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A tile load X (6 of a bank of 9) read by the first of an interconnect group whose members
// stand at positions 5 and 9; the buffer that does not fit starts at `position`. The members
// read only their positions here, so two residual activations stand in for the convolutions.
struct GroupCutCase {
  const char* name;
  int position;
  Status status;
  bool cuttable;
};

class GroupCutTest : public SequentialAllocatorTest,
                     public ::testing::WithParamInterface<GroupCutCase> {};

TEST_P(GroupCutTest, LoadReadByAGroupIsCutOnlyOutsideTheGroupsSpan) {
  const GroupCutCase& c = GetParam();
  arch = SmallArch(1, 9);
  const auto size = [&c](int at) { return c.position == at ? 2 : 1; };
  const DBuf x = b.LoadTile(2, 3);
  const InstrId load_x = b.Last();
  std::vector<WBuf> weights;
  for (int k = 0; k < 4; ++k) weights.push_back(b.LoadWeight());
  for (const WBuf& w : weights) InBank(w, 0);
  instructions::ActResidualNoAcc first;
  first.dest = b.NewData();
  first.i0_buf = weights[0];
  first.i1_buf = x;
  first.param_buf = weights[1];
  first.i0h = first.i0w = size(5);
  const InstrId member_a = b.Append(first).id;
  b.Store(std::get<DBuf>(first.dest));
  b.Store(b.LoadTile(size(7), 2));
  instructions::ActResidualNoAcc second = first;
  second.dest = b.NewData();
  second.i0_buf = weights[2];
  second.i1_buf = DBuf{};
  second.i0h = second.i0w = size(9);
  const InstrId member_b = b.Append(second).id;
  b.Store(std::get<DBuf>(second.dest));
  solution.interconnect_groups[7] =
      InterconnectConvGroup{7, instructions::InterconnectType::SharedData, {member_a, member_b}};
  solution.interconnect_group_of[member_a] = 7;
  solution.interconnect_group_of[member_b] = 7;

  AllInBank0();
  SequentialAllocator& alloc = Make();
  const std::vector<InstrId> before = Order();
  LogCapture log;
  ASSERT_EQ(alloc.TryAllocate(), c.status);
  EXPECT_EQ(alloc.pos(), c.position);
  EXPECT_EQ(alloc.spans().at(x).end, 9);
  if (c.status == Status::Retry) {
    // Moved to just before the group's first member.
    std::vector<InstrId> moved = before;
    moved.erase(moved.begin());
    moved.insert(moved.begin() + 4, load_x);
    EXPECT_EQ(Order(), moved);
    // Now it stands right before the group's first member and can no longer be cut.
    EXPECT_FALSE(alloc.CanCutBuffer(x, 4, false));
    return;
  }
  EXPECT_EQ(Order(), before);
  EXPECT_THAT(log.messages,
              ElementsAre("Can not spill any buffers at pos=" + std::to_string(c.position)));
  EXPECT_EQ(alloc.CanCutBuffer(x, 4, false), c.cuttable);
  EXPECT_EQ(alloc.CanCutBuffer(x, 4, true), c.cuttable);
}

INSTANTIATE_TEST_SUITE_P(Positions, GroupCutTest,
                         ::testing::Values(GroupCutCase{"At5", 5, Status::Retry, true},
                                           GroupCutCase{"At7", 7, Status::Failed, false},
                                           GroupCutCase{"At9", 9, Status::Failed, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A load read only by the second member of a group cannot move when it already stands right
// before the group's first member; one instruction between them makes it movable.
TEST_F(SequentialAllocatorTest, LoadRightBeforeItsReadersGroupCannotBeCut) {
  for (bool gap : {false, true}) {
    SCOPED_TRACE(gap);
    arch = SmallArch(1, 10);
    b = CodeBuilder();
    solution = Solution();
    const WBuf w = b.LoadWeight();
    const DBuf x = b.LoadTile(2, 3);
    if (gap) b.LoadWeight();
    instructions::ActResidualNoAcc first;
    first.dest = b.NewData();
    first.i0_buf = w;
    first.param_buf = w;
    first.i0h = first.i0w = 1;
    const InstrId member_a = b.Append(first).id;
    instructions::ActResidualNoAcc second = first;
    second.dest = b.NewData();
    second.i1_buf = x;
    const InstrId member_b = b.Append(second).id;
    b.Store(std::get<DBuf>(first.dest));
    b.Store(std::get<DBuf>(second.dest));
    b.Store(b.LoadTile(11, 1));  // fits nowhere
    solution.interconnect_groups[3] = InterconnectConvGroup{
        3, instructions::InterconnectType::SharedWeight, {member_a, member_b}};
    solution.interconnect_group_of[member_a] = 3;
    solution.interconnect_group_of[member_b] = 3;
    AllInBank0();
    SequentialAllocator& alloc = Make();
    ASSERT_EQ(alloc.TryAllocate(), Status::Failed);
    EXPECT_EQ(alloc.CanCutBuffer(x, 11, false), gap);
  }
}

// A 6 loaded first and read twice after a second 6 that does not fit beside it: the readers
// get a fresh load just before the first of them, so that the copy is not live where the second
// 6 needs the room, and the old load, left without a destination, goes. (A copy loaded at the
// old load's place was live across the position as the old buffer was: the next attempt failed
// there again, renewing the same load without end.)
TEST_F(SequentialAllocatorTest, LoadWhoseReadersAllFollowIsReplacedByADuplicate) {
  arch = SmallArch(1, 10);
  const DBuf a = b.LoadTile(2, 3);
  const InstrId load_a = b.Last();
  const DBuf d = b.LoadTile(2, 3);
  const InstrId load_d = b.Last();
  b.Store(d);
  const InstrId store_d = b.Last();
  b.Store(a);
  const InstrId store_1 = b.Last();
  b.Store(a);
  const InstrId store_2 = b.Last();
  const int64_t next_data = b.code.id_gen->data_counter;
  const int64_t next_instr = b.code.id_gen->instr_counter + 1;
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  const InstrId fresh_load{next_instr};
  EXPECT_THAT(Order(), ElementsAre(load_d, store_d, fresh_load, store_1, store_2));
  const instructions::LoadTile& copy = Instr<instructions::LoadTile>(fresh_load);
  EXPECT_EQ(copy.dest, DBuf{next_data});
  EXPECT_EQ(copy.h, 2);
  EXPECT_EQ(copy.w, 3);
  EXPECT_EQ(Instr<instructions::StoreTile>(store_1).databuf, copy.dest);
  EXPECT_EQ(Instr<instructions::StoreTile>(store_2).databuf, copy.dest);
  EXPECT_FALSE(alloc.code().instructions.contains(load_a));
  EXPECT_EQ(alloc.TryAllocate(), Status::Ok);
}

// One reader before the position keeps the old buffer; the later reader reads a fresh copy
// loaded just before it, and the code then fits.
TEST_F(SequentialAllocatorTest, EarlierReaderKeepsTheLoadedBuffer) {
  arch = SmallArch(1, 10);
  const DBuf a = b.LoadTile(2, 3);
  const InstrId load_a = b.Last();
  b.Store(a);
  const InstrId early = b.Last();
  const DBuf d = b.LoadTile(2, 3);
  const InstrId load_d = b.Last();
  b.Store(d);
  const InstrId store_d = b.Last();
  b.Store(a);
  const InstrId late = b.Last();
  const InstrId fresh_load{b.code.id_gen->instr_counter + 1};
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  EXPECT_THAT(Order(), ElementsAre(load_a, early, load_d, store_d, fresh_load, late));
  const DBuf copy = Instr<instructions::LoadTile>(fresh_load).dest;
  EXPECT_EQ(Instr<instructions::StoreTile>(early).databuf, a);
  EXPECT_EQ(Instr<instructions::StoreTile>(late).databuf, copy);
  EXPECT_EQ(Instr<instructions::LoadTile>(load_a).dest, a);

  alloc.DoIt();
  EXPECT_THAT(Order(), ElementsAre(load_a, early, load_d, store_d, fresh_load, late));
  EXPECT_EQ(At(copy).offset, 0);
}

// A tile x read by the second member of an interconnect group and by a later store, cut where a
// second tile does not fit beside it: the copy is loaded before the group's first member when
// the two read as a group, before its own first reader when they do not.
TEST_F(SequentialAllocatorTest, CopyOfACutLoadStandsBeforeItsReadersGroup) {
  for (bool grouped : {true, false}) {
    SCOPED_TRACE(grouped);
    arch = SmallArch(1, 9);
    b = CodeBuilder();
    solution = Solution();
    const WBuf w = b.LoadWeight();
    const InstrId load_w = b.Last();
    const DBuf x = b.LoadTile(2, 3);
    const InstrId load_x = b.Last();
    const DBuf d = b.LoadTile(2, 2);  // 4 beside x's 6 exceed the bank of 9
    const InstrId load_d = b.Last();
    b.Store(d);
    const InstrId store_d = b.Last();
    instructions::ActResidualNoAcc first;
    first.dest = b.NewData();
    first.i0_buf = w;
    first.param_buf = w;
    first.i0h = first.i0w = 1;
    const InstrId member_a = b.Append(first).id;
    instructions::ActResidualNoAcc second = first;
    second.dest = b.NewData();
    second.i1_buf = x;
    const InstrId member_b = b.Append(second).id;
    b.Store(x);
    const InstrId store_x = b.Last();
    b.Store(std::get<DBuf>(first.dest));
    const InstrId store_a = b.Last();
    b.Store(std::get<DBuf>(second.dest));
    const InstrId store_b = b.Last();
    if (grouped) {
      solution.interconnect_groups[3] = InterconnectConvGroup{
          3, instructions::InterconnectType::SharedWeight, {member_a, member_b}};
      solution.interconnect_group_of[member_a] = 3;
      solution.interconnect_group_of[member_b] = 3;
    }
    AllInBank0();
    const InstrId fresh{b.code.id_gen->instr_counter + 1};
    SequentialAllocator& alloc = Make();
    ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
    EXPECT_EQ(alloc.pos(), 2);
    if (grouped) {
      EXPECT_THAT(Order(), ElementsAre(load_w, load_d, store_d, fresh, member_a, member_b, store_x,
                                       store_a, store_b));
    } else {
      EXPECT_THAT(Order(), ElementsAre(load_w, load_d, store_d, member_a, fresh, member_b, store_x,
                                       store_a, store_b));
    }
    EXPECT_FALSE(alloc.code().instructions.contains(load_x));
  }
}

// Readers that all lie before the position leave no one to give the copy to.
TEST_F(SequentialAllocatorTest, CuttingALoadReadOnlyBeforeThePositionThrows) {
  arch = SmallArch(1, 10);
  const DBuf a = b.LoadTile(2, 3);
  b.Store(a);
  b.Store(a);
  b.Store(b.LoadTile(11, 1));
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Failed);
  ASSERT_EQ(alloc.pos(), 3);
  const std::vector<InstrId> before = Order();
  std::ostringstream expected;
  expected << "Duplicate load for unused buf " << XBuf(a);
  try {
    alloc.CutBuffer(a, 11);
    FAIL() << "expected a refused duplicate";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), expected.str());
  }
  EXPECT_THAT(expected.str(), ::testing::EndsWith(" D0.1"));
  EXPECT_EQ(Order(), before);
}

// Two loads fill the two banks of 4 and wait for readers after the position where a third finds
// no room. One cut is enough to go on; once the attempts run long, every bank's waiting loads
// are cut in the same attempt.
struct EveryBankCase {
  const char* name;
  bool every_bank;
  int loads_before_their_reader;
};

class CutEveryBankTest : public SequentialAllocatorTest,
                         public ::testing::WithParamInterface<EveryBankCase> {};

TEST_P(CutEveryBankTest, WaitingLoadsOfOtherBanksMoveOnlyOnceAttemptsRunLong) {
  arch = SmallArch(2, 4);
  const DBuf a = b.LoadTile(2, 2);
  const InstrId load_a = b.Last();
  const DBuf c = b.LoadTile(2, 2);
  const InstrId load_c = b.Last();
  const DBuf d = b.LoadTile(2, 2);
  b.Store(d);
  b.Store(c);
  const InstrId store_c = b.Last();
  b.Store(a);
  const InstrId store_a = b.Last();
  SequentialAllocator& alloc = Make();
  alloc.cut_every_bank_ = GetParam().every_bank;
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  const std::vector<InstrId> order = Order();
  const auto right_before = [&](InstrId load, InstrId reader) {
    const auto it = std::find(order.begin(), order.end(), reader);
    return it != order.begin() && *std::prev(it) == load;
  };
  EXPECT_EQ(static_cast<int>(right_before(load_a, store_a)) + right_before(load_c, store_c),
            GetParam().loads_before_their_reader);
  EXPECT_EQ(alloc.TryAllocate(), Status::Ok);
}

INSTANTIATE_TEST_SUITE_P(Attempts, CutEveryBankTest,
                         ::testing::Values(EveryBankCase{"Early", false, 1},
                                           EveryBankCase{"Long", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::compile::schedule
