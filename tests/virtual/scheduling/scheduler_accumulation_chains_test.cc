// Accumulation chains and interconnect settings of a linear code: rotated orders, reduction
// chains of spread super convolutions, places in interconnect groups and idle waits.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"
#include "virtual/scheduling/scheduler.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using instructions::Convolution;
using instructions::InterconnectType;

// The first argument gives the convolution units. The tests here place convolutions on unit
// numbers up to 5, so a smaller count would make those placements meaningless.
Arch EightConvUnits() { return ArchWithUnits(8, 0, 2); }

// One super convolution of four chained convolutions and its act.
struct Chain {
  // Each convolution takes the previous accumulation buffer as its input, so the four form one
  // chain in the order c0, c1, c2, c3. The first pass hands over a default ABuf, which marks a
  // convolution that accumulates onto nothing.
  Chain() {
    const WBuf w = b.LoadWeight();
    const WBuf p = b.LoadWeight();
    const DBuf d = b.LoadTile();
    ABuf a;
    for (int k = 0; k < 4; ++k) {
      a = b.Conv(d, w, a);
      convs.push_back(b.Last());
      dests.push_back(a);
    }
    StoreOf(b, b.Act(a, p));
    // The act is second to last because the store that reads its result is appended after it.
    // Adding instructions after the store would make this index pick the wrong one.
    act = b.At(b.code.program_order.size() - 2);
  }
  CodeBuilder b;
  std::vector<InstrId> convs;
  // The buffers as the builder assigned them, kept apart from the code so that tests can compare a
  // rewritten copy with the original names.
  std::vector<ABuf> dests;
  InstrId act;
};

// Throws std::out_of_range for an unknown id and std::bad_variant_access for another kind of
// instruction, so a wrong id fails the test instead of reading garbage. The reference points into
// the code passed in and must not outlive it.
const Convolution& ConvAt(const Code& code, InstrId id) {
  return std::get<Convolution>(code.instructions.at(id).first);
}

std::vector<InstrId> Ids(const Code& code) {
  return {code.program_order.begin(), code.program_order.end()};
}

// The order c2, c3, c0, c1 must give the links none, dest of c2, dest of c3, dest of c0. The
// convolution that used to start the chain now continues it, and c2 drops its old input.
TEST(AccumulationChains, RotatedOrderStartsANewAccumulation) {
  Chain t;
  SchedulerFixture f(t.b.code, "{}", EightConvUnits());
  const auto super_conv = f.scheduler.comp_traits_.at(t.convs[0]).super_conv;
  Solution solution;
  const std::vector<InstrId> order{t.convs[2], t.convs[3], t.convs[0], t.convs[1]};
  solution.super_conv_order[super_conv] = order;
  Code code = t.b.code;
  // The linear order passed here is still the unrotated one, so the new links can only come from
  // super_conv_order.
  f.scheduler.RewriteAccumulationChains(solution, Ids(code), code);

  EXPECT_EQ(ConvAt(code, order[0]).acc, ABuf{});
  EXPECT_FALSE(ConvAt(code, order[0]).accumulate);
  for (size_t k = 1; k < order.size(); ++k) {
    EXPECT_EQ(ConvAt(code, order[k]).acc, ConvAt(code, order[k - 1]).dest) << k;
    EXPECT_TRUE(ConvAt(code, order[k]).accumulate) << k;
    EXPECT_FALSE(ConvAt(code, order[k]).reduct_prev || ConvAt(code, order[k]).reduct_next);
  }
  // The act has to follow the rotation: c1 now runs last and holds the full sum, so its buffer
  // replaces that of c3 as the act's input.
  EXPECT_EQ(std::get<instructions::ActRegular>(code.instructions.at(t.act).first).input_buf,
            t.dests[1]);
}

// With c1 and c2 spread, c0 still writes its own buffer, while c1, c2 and c3 pass partial results
// along through the reduct flags. Only c3, the end of that chain, writes a buffer, and it adds the
// sum c0 left behind.
TEST(AccumulationChains, SpreadFollowersFormAReductionChain) {
  Chain t;
  SchedulerFixture f(t.b.code, "{}", EightConvUnits());
  const auto super_conv = f.scheduler.comp_traits_.at(t.convs[0]).super_conv;
  Solution solution;
  solution.super_conv_order[super_conv] = t.convs;
  solution.spread_follower_convs = {t.convs[1], t.convs[2]};
  Code code = t.b.code;
  f.scheduler.RewriteAccumulationChains(solution, Ids(code), code);

  struct Expected {
    ABuf dest, acc;
    bool accumulate, prev, next;
  };
  // Rows follow c0 to c3. The next flag of one row pairs with the prev flag of the row below: c1
  // to c2, then c2 to c3. The spread followers have neither destination nor accumulation input,
  // and c3 reads dests[0] because c0 is the last convolution before it that wrote a buffer.
  const Expected expected[] = {
      {t.dests[0], ABuf{}, false, false, false},
      {ABuf{}, ABuf{}, false, false, true},
      {ABuf{}, ABuf{}, false, true, true},
      {t.dests[3], t.dests[0], true, true, false},
  };
  for (size_t k = 0; k < 4; ++k) {
    const Convolution& c = ConvAt(code, t.convs[k]);
    EXPECT_EQ(c.dest, expected[k].dest) << k;
    EXPECT_EQ(c.acc, expected[k].acc) << k;
    EXPECT_EQ(c.accumulate, expected[k].accumulate) << k;
    EXPECT_EQ(c.reduct_prev, expected[k].prev) << k;
    EXPECT_EQ(c.reduct_next, expected[k].next) << k;
  }
  EXPECT_EQ(std::get<instructions::ActRegular>(code.instructions.at(t.act).first).input_buf,
            t.dests[3]);
}

// Swapping the two depthwise convolutions turns none, a1 into none, a2: the second one starts
// afresh and the first one accumulates onto a2. The act then reads a1, the buffer of whichever
// runs last.
TEST(AccumulationChains, DepthwiseChainsAreRewrittenToo) {
  CodeBuilder b;
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  const DBuf d = b.LoadTile();
  const ABuf a1 = b.DWConv(d, w);
  const InstrId first = b.Last();
  const ABuf a2 = b.DWConv(d, w, a1);
  const InstrId second = b.Last();
  StoreOf(b, b.Act(a2, p));
  SchedulerFixture f(b.code, "{}", ArchWithUnits(4, 2, 2));
  Solution solution;
  solution.super_conv_order[f.scheduler.comp_traits_.at(first).super_conv] = {second, first};
  Code code = b.code;
  f.scheduler.RewriteAccumulationChains(solution, Ids(code), code);
  const auto& dw_second = std::get<instructions::DWConvolution>(code.instructions.at(second).first);
  const auto& dw_first = std::get<instructions::DWConvolution>(code.instructions.at(first).first);
  EXPECT_EQ(dw_second.acc, ABuf{});
  EXPECT_FALSE(dw_second.accumulate);
  EXPECT_EQ(dw_first.acc, a2);
  EXPECT_TRUE(dw_first.accumulate);
  const InstrId act = b.At(b.code.program_order.size() - 2);
  EXPECT_EQ(std::get<instructions::ActRegular>(code.instructions.at(act).first).input_buf, a1);
}

// Four single-convolution super convolutions x1, x2, c1, c2 on one weight buffer.
struct Singles {
  // No convolution receives an accumulation buffer, so nothing chains them, and each can be given
  // its own unit and group.
  Singles() {
    const WBuf w = b.LoadWeight();
    const WBuf p = b.LoadWeight();
    for (int k = 0; k < 4; ++k) {
      const ABuf a = b.Conv(b.LoadTile(), w);
      convs.push_back(b.Last());
      StoreOf(b, b.Act(a, p));
    }
  }
  CodeBuilder b;
  std::vector<InstrId> convs;
};

struct GroupCase {
  const char* name;
  std::vector<int> units;                // of x1, x2, c1, c2
  std::vector<std::vector<int>> groups;  // members by index, group ids from 1
  std::vector<int> order;                // linear order of the four convolutions
  // The expected wait_for_idle of each convolution, indexed like units and not by position in
  // order.
  std::vector<bool> waits;
};

class IdleWaits : public ::testing::TestWithParam<GroupCase> {};

// A group needs no wait when all its members come first on their units, or when all of them follow
// members of one and the same earlier group. Any mixture makes the whole group wait, including a
// member that is itself first on its unit.
TEST_P(IdleWaits, FollowTheMembersPlacesOnTheirUnits) {
  const GroupCase& c = GetParam();
  Singles t;
  SchedulerFixture f(t.b.code, "{}", EightConvUnits());
  Solution solution;
  for (size_t k = 0; k < 4; ++k) {
    const InstrId id = t.convs[k];
    // Every super convolution needs an order entry, here a list of one, for its convolution to be
    // covered by the solution.
    solution.super_conv_order[f.scheduler.comp_traits_.at(id).super_conv] = {id};
    solution.non_conv_unit_of[id] = Unit{Module::CONVOLUTION, c.units[k]};
  }
  // Membership is recorded twice, as a list in the group and as a group id per convolution, and
  // both must agree. Ids are g + 1, so the first group has id 1; ungrouped convolutions get no
  // entry at all.
  for (size_t g = 0; g < c.groups.size(); ++g) {
    InterconnectConvGroup group{g + 1, InterconnectType::SharedWeight, {}};
    for (int member : c.groups[g]) {
      group.convs.push_back(t.convs[member]);
      solution.interconnect_group_of[t.convs[member]] = g + 1;
    }
    solution.interconnect_groups[g + 1] = group;
  }
  std::vector<InstrId> order;
  for (int k : c.order) order.push_back(t.convs[k]);
  Code code = t.b.code;
  // Setting every flag beforehand makes the false expectations meaningful: the rewrite has to
  // clear a stale wait and not merely leave it unset.
  for (InstrId id : t.convs)
    std::get<Convolution>(code.instructions.at(id).first).wait_for_idle = true;
  f.scheduler.RewriteAccumulationChains(solution, order, code);
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(ConvAt(code, t.convs[k]).wait_for_idle, c.waits[k]) << k;
}

// In OneFirstOneNot, c1 follows x1 on unit 2 but c2 is first on unit 3, so both wait. In
// FollowsTwoDifferentGroups, c1 follows group 1 on unit 2 and c2 follows group 2 on unit 5, so
// both wait again. With x1 and x2 in one group, as in AllFollowOneEarlierGroup, neither does.
INSTANTIATE_TEST_SUITE_P(
    AccumulationChains, IdleWaits,
    ::testing::Values(
        GroupCase{"NoGroups", {0, 1, 2, 3}, {}, {0, 1, 2, 3}, {false, false, false, false}},
        GroupCase{"AllFirstOnTheirUnits",
                  {0, 1, 2, 3},
                  {{2, 3}},
                  {0, 1, 2, 3},
                  {false, false, false, false}},
        GroupCase{"AllFollowOneEarlierGroup",
                  {2, 5, 2, 5},
                  {{0, 1}, {2, 3}},
                  {0, 1, 2, 3},
                  {false, false, false, false}},
        GroupCase{"OneFirstOneNot",
                  {2, 5, 2, 3},
                  {{0, 1}, {2, 3}},
                  {0, 1, 2, 3},
                  {false, false, true, true}},
        GroupCase{"FollowsAnUngroupedConvolution",
                  {2, 5, 2, 5},
                  {{2, 3}},
                  {0, 1, 2, 3},
                  {false, false, true, true}},
        GroupCase{"FollowsTwoDifferentGroups",
                  {2, 5, 2, 5},
                  {{0}, {1}, {2, 3}},
                  {0, 1, 2, 3},
                  {false, false, true, true}}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

TEST(AccumulationChains, GroupMembersLearnTheirPlaceInTheGroup) {
  Singles t;
  SchedulerFixture f(t.b.code, "{}", EightConvUnits());
  Solution solution;
  // The first group spans units 2 and 5, while the second has both members on unit 4, which covers
  // a group with no distance to bridge.
  const std::vector<int> units{2, 5, 4, 4};
  for (size_t k = 0; k < 4; ++k) {
    const InstrId id = t.convs[k];
    solution.super_conv_order[f.scheduler.comp_traits_.at(id).super_conv] = {id};
    solution.non_conv_unit_of[id] = Unit{Module::CONVOLUTION, units[k]};
  }
  solution.interconnect_groups[1] = {1, InterconnectType::SharedWeight, {t.convs[0], t.convs[1]}};
  solution.interconnect_groups[2] = {2, InterconnectType::SharedData, {t.convs[2], t.convs[3]}};
  for (size_t k = 0; k < 4; ++k) solution.interconnect_group_of[t.convs[k]] = k < 2 ? 1 : 2;
  Code code = t.b.code;
  f.scheduler.RewriteAccumulationChains(solution, Ids(code), code);

  const Convolution& first = ConvAt(code, t.convs[0]);
  EXPECT_EQ(first.interconnect, InterconnectType::SharedWeight);
  // The distance to the next member's unit: 5 - 2 = 3. The last member has no successor and gets
  // 0.
  EXPECT_EQ(first.interconnect_arg, 3);
  EXPECT_EQ(first.wide_kernel_arg, 2);
  // Each super convolution here holds a single convolution, so these flags come from the place in
  // the group and not from a spread accumulation chain.
  EXPECT_TRUE(first.reduct_next);
  EXPECT_FALSE(first.reduct_prev);
  const Convolution& last = ConvAt(code, t.convs[1]);
  EXPECT_EQ(last.interconnect_arg, 0);
  EXPECT_EQ(last.wide_kernel_arg, 2);
  EXPECT_FALSE(last.reduct_next);
  EXPECT_TRUE(last.reduct_prev);
  // A group on one unit: neither flag.
  for (size_t k : {2, 3}) {
    const Convolution& c = ConvAt(code, t.convs[k]);
    EXPECT_EQ(c.interconnect, InterconnectType::SharedData);
    EXPECT_EQ(c.interconnect_arg, 0);
    EXPECT_FALSE(c.reduct_next || c.reduct_prev);
  }
}

TEST(AccumulationChains, RejectsInstructionsOfTheWrongKind) {
  Chain t;
  SchedulerFixture f(t.b.code, "{}", EightConvUnits());
  const auto super_conv = f.scheduler.comp_traits_.at(t.convs[0]).super_conv;
  Solution solution;
  // The act's id exists in the code but holds no convolution, so the failure is about the kind of
  // instruction and not a missing entry.
  solution.super_conv_order[super_conv] = {t.convs[0], t.act};
  Code code = t.b.code;
  EXPECT_THROW(f.scheduler.RewriteAccumulationChains(solution, Ids(code), code),
               std::bad_variant_access);
  // The bad entry has to go first, or it could still raise the earlier exception. The new key
  // names no super convolution of this chain, although the convolution listed under it is valid.
  solution.super_conv_order.clear();
  solution.super_conv_order[super_conv + 100] = {t.convs[0]};
  EXPECT_THROW(f.scheduler.RewriteAccumulationChains(solution, Ids(code), code), std::out_of_range);
}

}  // namespace
}  // namespace nyra::compile::schedule
