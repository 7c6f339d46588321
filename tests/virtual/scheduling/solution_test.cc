// Value semantics of a solution: the empty state, deep copies that share the interconnect-group
// generator, the table sizes of the unit map's copies, and moves; the order of buffer copies.
#include "virtual/scheduling/solution.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

namespace nyra::compile::schedule {
namespace {

using buffer::ABuf;
using buffer::DBuf;
using buffer::WBuf;
using buffer::XBuf;
using instructions::InstrId;
using instructions::InterconnectType;

// A solution with one entry in every container that a copy must carry over.
Solution Filled() {
  // The values need not form a valid schedule: the group below holds a single convolution, which
  // CheckInterconnectGroups would refuse. The generator stays null, as ExpectSameDecisions does
  // not compare it.
  Solution s;
  s.non_conv_unit_of[InstrId{5}] = Unit{Module::CONVOLUTION, 1};
  s.super_conv_unit_of[3] = Unit{Module::CONVOLUTION, 2};
  s.bank_of[DupOf(DBuf{7}, 0)] = {Memory::DATA_MEM, 4};
  s.fixed_bank_assignment.insert(DBuf{7});
  s.super_conv_order[3] = {InstrId{5}, InstrId{6}};
  s.compute_order = {InstrId{9}, ScheduleId{uint64_t{2}}};
  s.load_store_order = {InstrId{1}, InstrId{2}};
  s.duplicates[DBuf{7}] = {0, 4};
  s.spread_follower_convs.insert(InstrId{6});
  s.spread_super_convs[3] = 2;
  s.conflicting_bufs.emplace(std::make_tuple(InstrId{5}, DupOf(DBuf{7}, 0)), Span(3, 8));
  // This table needs its empty key before the first insertion, and a default solution does not set
  // it. InstrId 0 is then reserved and cannot be stored as a key. The unit map above needs no such
  // call.
  s.waiting_instructions.ready_at.set_empty_key(InstrId{0});
  s.waiting_instructions.ready_at[InstrId{5}] = 2;
  s.waiting_instructions.spans.emplace(InstrId{5}, Span(3, 8));
  s.interconnect_group_of[InstrId{5}] = 1;
  s.interconnect_groups[1] = InterconnectConvGroup{1, InterconnectType::SharedData, {InstrId{5}}};
  s.buffer_interconnect_groups[DBuf{7}] = {1};
  return s;
}

// Every member but the generator, compared as values.
void ExpectSameDecisions(const Solution& a, const Solution& b) {
  // Tables are equal by content, not by layout: a one-entry map that was copy-assigned has 4
  // buckets and still equals its source with 32. A member added to Solution needs a line here, in
  // Filled and in ExpectEmpty, or these tests will not notice when a copy drops it.
  EXPECT_TRUE(a.non_conv_unit_of == b.non_conv_unit_of);
  EXPECT_EQ(a.super_conv_unit_of, b.super_conv_unit_of);
  EXPECT_EQ(a.bank_of, b.bank_of);
  EXPECT_EQ(a.fixed_bank_assignment, b.fixed_bank_assignment);
  EXPECT_EQ(a.super_conv_order, b.super_conv_order);
  EXPECT_EQ(a.compute_order, b.compute_order);
  EXPECT_EQ(a.load_store_order, b.load_store_order);
  EXPECT_EQ(a.duplicates, b.duplicates);
  EXPECT_EQ(a.spread_follower_convs, b.spread_follower_convs);
  EXPECT_EQ(a.spread_super_convs, b.spread_super_convs);
  // The cast to the base selects the map's own comparison and printing.
  EXPECT_EQ(static_cast<const ConflictMap&>(a.conflicting_bufs),
            static_cast<const ConflictMap&>(b.conflicting_bufs));
  EXPECT_TRUE(a.waiting_instructions.ready_at == b.waiting_instructions.ready_at);
  EXPECT_EQ(a.waiting_instructions.spans, b.waiting_instructions.spans);
  EXPECT_EQ(a.interconnect_group_of, b.interconnect_group_of);
  EXPECT_EQ(a.interconnect_groups, b.interconnect_groups);
  EXPECT_EQ(a.buffer_interconnect_groups, b.buffer_interconnect_groups);
}

void ExpectEmpty(const Solution& s) {
  EXPECT_TRUE(s.non_conv_unit_of.empty());
  EXPECT_TRUE(s.super_conv_unit_of.empty());
  EXPECT_TRUE(s.bank_of.empty());
  EXPECT_TRUE(s.fixed_bank_assignment.empty());
  EXPECT_TRUE(s.super_conv_order.empty());
  EXPECT_TRUE(s.compute_order.empty());
  EXPECT_TRUE(s.load_store_order.empty());
  EXPECT_TRUE(s.duplicates.empty());
  EXPECT_TRUE(s.spread_follower_convs.empty());
  EXPECT_TRUE(s.spread_super_convs.empty());
  EXPECT_TRUE(s.conflicting_bufs.empty());
  EXPECT_TRUE(s.waiting_instructions.ready_at.empty());
  EXPECT_TRUE(s.waiting_instructions.spans.empty());
  // Empty includes having no generator, so a moved-from solution has to give up its share of it
  // too.
  EXPECT_EQ(s.interconnect_group_id_gen, nullptr);
  EXPECT_TRUE(s.interconnect_group_of.empty());
  EXPECT_TRUE(s.interconnect_groups.empty());
  EXPECT_TRUE(s.buffer_interconnect_groups.empty());
}

TEST(Solution, DefaultAnswersUnitLookupsAtOnce) {
  Solution s;
  ExpectEmpty(s);
  // The unit map has its buckets and empty key from construction, so the lookup and insertion
  // below work without any setup by the caller.
  EXPECT_EQ(s.non_conv_unit_of.bucket_count(), 32u);
  EXPECT_EQ(s.non_conv_unit_of.find(InstrId{3}), s.non_conv_unit_of.end());
  s.non_conv_unit_of[InstrId{3}] = Unit{Module::STORE_TILE, 1};
  EXPECT_EQ(s.non_conv_unit_of.at(InstrId{3}), (Unit{Module::STORE_TILE, 1}));
  EXPECT_THROW(s.non_conv_unit_of.at(InstrId{4}), std::out_of_range);
  // The waiting record's table has no empty key yet; a lookup still only throws.
  EXPECT_THROW(s.waiting_instructions.ready_at.at(InstrId{3}), std::out_of_range);
}

TEST(Solution, CopyOfDefaultIsEqualAndIndependent) {
  const Solution s;
  Solution copy = s;
  ExpectEmpty(copy);
  // Inserting into the copy also shows that the empty key was carried over, although the source
  // held no entries.
  copy.non_conv_unit_of[InstrId{4}] = Unit{Module::LOAD_TILE, 0};
  copy.load_store_order.push_back(InstrId{4});
  EXPECT_TRUE(s.non_conv_unit_of.empty());
  EXPECT_TRUE(s.load_store_order.empty());
}

TEST(Solution, CopyIsDeepAndEqual) {
  const Solution s = Filled();
  Solution copy(s);
  ExpectSameDecisions(s, copy);
  copy.bank_of.at(DupOf(DBuf{7}, 0)) = {Memory::DATA_MEM, 1};
  copy.non_conv_unit_of[InstrId{5}] = Unit{Module::CONVOLUTION, 0};
  // This changes a vector nested in a map value, so a copy that shared inner storage would raise
  // the source's group size from 1 to 2.
  copy.interconnect_groups.at(1).convs.push_back(InstrId{6});
  EXPECT_EQ(s.bank_of.at(DupOf(DBuf{7}, 0)), (Solution::Bank{Memory::DATA_MEM, 4}));
  EXPECT_EQ(s.non_conv_unit_of.at(InstrId{5}), (Unit{Module::CONVOLUTION, 1}));
  EXPECT_EQ(s.interconnect_groups.at(1).convs.size(), 1u);

  // Assignment is tried separately because it sizes the unit map by another rule than construction
  // does.
  Solution assigned;
  assigned = s;
  ExpectSameDecisions(s, assigned);
}

TEST(Solution, CopiesDrawGroupIdsFromOneGenerator) {
  Solution s;
  s.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  Solution copy = s;
  EXPECT_EQ(copy.interconnect_group_id_gen, s.interconnect_group_id_gen);
  // The two owners are the source and its copy; the copy took a share of the generator instead of
  // making its own.
  EXPECT_EQ(s.interconnect_group_id_gen.use_count(), 2);

  const auto in_copy = copy.interconnect_group_id_gen->NewId();
  copy.interconnect_groups[in_copy] =
      InterconnectConvGroup{in_copy, InterconnectType::SharedWeight, {}};
  // The copy has already drawn 1, so the source gets 2 although it holds no group. Ids therefore
  // stay unique across all copies that share the generator.
  const auto in_source = s.interconnect_group_id_gen->NewId();
  EXPECT_EQ(in_copy, 1u);
  EXPECT_EQ(in_source, 2u);
  EXPECT_TRUE(copy.interconnect_groups.at(in_copy).convs.empty());
  EXPECT_TRUE(s.interconnect_groups.empty());
}

// The checkpoint file records the bucket layout of a copy, so the sizes are fixed: copy
// construction keeps at least 32 buckets, copy assignment at least 4, and fewer than half of the
// buckets are ever in use.
TEST(Solution, UnitMapCopySizes) {
  struct Case {
    int entries;
    size_t constructed;
    size_t assigned;
  };
  // The entries must stay below half the buckets: 15 is under 16, so 32 suffice, while 16 is not
  // and needs 64. For 40 entries, half of 64 is 32, too few, so the table gets 128. With one
  // entry, half of 4 is enough and only the minimum decides.
  for (const Case& c :
       {Case{0, 32, 4}, Case{1, 32, 4}, Case{15, 32, 32}, Case{16, 64, 64}, Case{40, 128, 128}}) {
    Solution s;
    for (int i = 1; i <= c.entries; ++i) s.non_conv_unit_of[InstrId{i}] = Unit{};
    const Solution constructed(s);
    // The target begins with the default 32 buckets and drops to 4 for zero or one entry, so
    // assignment does not keep the target's old table.
    Solution assigned;
    assigned = s;
    EXPECT_EQ(constructed.non_conv_unit_of.bucket_count(), c.constructed) << c.entries;
    EXPECT_EQ(assigned.non_conv_unit_of.bucket_count(), c.assigned) << c.entries;
    EXPECT_EQ(assigned.non_conv_unit_of.size(), static_cast<size_t>(c.entries));
  }
}

TEST(Solution, MoveLeavesTheSourceEmptyUntilAssigned) {
  Solution s = Filled();
  s.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  const auto gen = s.interconnect_group_id_gen;
  // The reference copy has to be taken before the move, which leaves s with nothing to compare
  // against.
  const Solution expected = s;

  Solution moved(std::move(s));
  ExpectSameDecisions(expected, moved);
  EXPECT_EQ(moved.interconnect_group_id_gen, gen);
  ExpectEmpty(s);  // NOLINT(bugprone-use-after-move): the moved-from state is defined

  // A moved-from solution is usable again after assignment: inserting InstrId 8 beside the copied
  // InstrId 5 gives two entries.
  s = expected;
  ExpectSameDecisions(expected, s);
  s.non_conv_unit_of[InstrId{8}] = Unit{Module::ACTIVATION, 0};
  EXPECT_EQ(s.non_conv_unit_of.size(), 2u);

  Solution target;
  target = std::move(moved);
  ExpectSameDecisions(expected, target);
  moved = Solution();  // NOLINT(bugprone-use-after-move)
  ExpectEmpty(moved);
  // The lookup shows that the unit map has a working empty key again after being moved from and
  // then assigned a default solution.
  EXPECT_EQ(moved.non_conv_unit_of.find(InstrId{5}), moved.non_conv_unit_of.end());
}

// A move hands the table over as it is, where a copy would rebuild it smaller.
TEST(Solution, MoveKeepsTheUnitMapTable) {
  Solution s;
  s.non_conv_unit_of.resize(200);
  s.non_conv_unit_of[InstrId{5}] = Unit{};
  const size_t buckets = s.non_conv_unit_of.bucket_count();
  // If the table had not grown past 32 buckets, a move and a copy would look alike and the checks
  // below would prove nothing.
  ASSERT_GT(buckets, 32u);

  Solution moved(std::move(s));
  EXPECT_EQ(moved.non_conv_unit_of.bucket_count(), buckets);
  Solution assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.non_conv_unit_of.bucket_count(), buckets);
  // The same single entry, copied instead of moved, falls back to the minimum of copy
  // construction.
  EXPECT_EQ(Solution(assigned).non_conv_unit_of.bucket_count(), 32u);
}

TEST(Instance, OrderedByBufferKindThenIdThenDuplicate) {
  // Each neighbouring pair isolates one rule: copy 3 of buffer 2 precedes copy 1 of buffer 5, so
  // the id outranks the copy number, and DBuf 5 precedes WBuf 1, so the kind outranks the id.
  const std::vector<Instance> ascending = {DupOf(DBuf{2}, 0), DupOf(DBuf{2}, 3),
                                           DupOf(DBuf{5}, 1), DupOf(WBuf{1}, 0),
                                           DupOf(ABuf{1}, 0), DupOf(buffer::SBuf{1}, 0)};
  // Comparing neighbours is enough, as a consistent order carries over to the remaining pairs.
  // Writing i + 1 on the left avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
  }
  EXPECT_EQ(DupOf(WBuf{4}, 2), (Instance{XBuf{WBuf{4}}, 2}));
  EXPECT_NE(DupOf(WBuf{4}, 2), DupOf(DBuf{4}, 2));
}

}  // namespace
}  // namespace nyra::compile::schedule
