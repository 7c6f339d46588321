// The mutation primitives: the front-biased waiting pick, unit draws, instruction spans, and
// the moves, compute-order edits and spread choices of super convolutions.
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mutator_fixture.h"
#include "virtual/scheduling/mutators/instruction_moves.h"
#include "virtual/scheduling/mutators/super_conv_moves.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using instructions::InterconnectType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Blocks(5) puts six instructions in a block: a tile load, two weight loads, a convolution, an act
// and a store. So ids[6 * k + 5] is the store of block k. With n = 3 the expected pick is ids[17],
// which waited 30 cycles; with n = 5 it is ids[29], which waited 50.
TEST(InstructionMoves, FrontBiasedPickTakesTheFirstOfShortLists) {
  const Code code = Blocks(5);
  Scheduled s(code);
  std::vector<InstrId> ids(code.program_order.begin(), code.program_order.end());
  for (const size_t n : {3u, 5u}) {
    WaitingInstructions waiting;
    // The empty key must be set before the first insertion. Id 0 is given up for it, which also
    // leaves 0 free to mean that nothing was picked.
    waiting.ready_at.set_empty_key(InstrId{0});
    // Stores that waited 10, 20, ... cycles; the last one waited longest.
    for (size_t k = 0; k < n; ++k) {
      const InstrId store = ids[6 * k + 5];
      waiting.ready_at[store] = 0;
      // The wait is the start of the span less the ready cycle, which is 0 here.
      waiting.spans.emplace(store, Span(10 * static_cast<int64_t>(k + 1), 100));
    }
    s.partition.solution_.waiting_instructions = waiting;
    // A copy of the engine is stepped once by hand. Equality after the pick shows that it took
    // exactly one raw output, for both list lengths; one draw more or less would shift the random
    // choices that follow it.
    Engine expected = s.partition.random_.engine;
    expected();
    EXPECT_EQ(RandMostWaitingInstr(s.partition, Span(0, 1000), {}), ids[6 * (n - 1) + 5]);
    EXPECT_EQ(s.partition.random_.engine, expected);
  }
  // ready_at keeps its entries, but without spans there is no candidate: the result is id 0 and
  // the engine is not advanced.
  s.partition.solution_.waiting_instructions.spans.clear();
  const Engine before = s.partition.random_.engine;
  EXPECT_EQ(RandMostWaitingInstr(s.partition, Span(0, 1000), {}), InstrId{0});
  EXPECT_EQ(s.partition.random_.engine, before);
}

TEST(InstructionMoves, UnitDrawsAndMoves) {
  const Code code = Blocks(1);
  Scheduled s(code);
  Random random(s.f.arch);
  const Unit conv0{Module::CONVOLUTION, 0};
  const Unit conv1{Module::CONVOLUTION, 1};
  Engine expected = random.engine;
  expected();
  // A lone candidate is returned even though it is the current unit, and it still costs one draw.
  // With two candidates the current one is left out, so all five draws below give conv1.
  EXPECT_EQ(NextUnit(random, {conv0}, conv0), conv0);
  EXPECT_EQ(random.engine, expected);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(NextUnit(random, {conv0, conv1}, conv0), conv1);

  const InstrId load = code.program_order.front();
  Solution& solution = s.partition.solution_;
  // The random move picks the index but stays within the module of the instruction, so only the
  // type is checked.
  EXPECT_TRUE(MoveInstrToRandUnit(s.partition, solution, load));
  EXPECT_EQ(solution.non_conv_unit_of.at(load).type, Module::LOAD_TILE);
  EXPECT_TRUE(MoveInstr(solution, load, Unit{Module::LOAD_TILE, 1}));
  EXPECT_EQ(solution.non_conv_unit_of.at(load), (Unit{Module::LOAD_TILE, 1}));
  // An id without a unit in the solution is an error, not a new entry.
  EXPECT_THROW(MoveInstr(solution, InstrId{999}, conv0), std::out_of_range);
  EXPECT_TRUE(IsConvOrAct(s.partition, *std::next(code.program_order.begin(), 3)));
  EXPECT_FALSE(IsConvOrAct(s.partition, load));
}

TEST(InstructionMoves, SpansOfInstructionLists) {
  const Code code = Blocks(1);
  Scheduled s(code);
  std::vector<InstrId> ids(code.program_order.begin(), code.program_order.end());
  auto& spans = s.partition.scheduler_->spans_;
  spans.at(ids[0]) = Span(5, 9);
  spans.at(ids[1]) = Span(2, 7);
  // The result is the hull of the spans: the earliest start, 2, and the latest end, 9. An empty
  // list gives Span(0, 0).
  EXPECT_EQ(InstructionsSpan(s.partition, {ids[0], ids[1]}), Span(2, 9));
  EXPECT_EQ(InstructionsSpan(s.partition, {}), Span(0, 0));
  // Both ends of a span count: 5 to 9 lasts 5 cycles and 2 to 7 lasts 6, so the maximum is 6.
  EXPECT_EQ(MaxSpanDuration(s.partition, {ids[0], ids[1]}), 6);
  EXPECT_EQ(MaxSpanDuration(s.partition, {}), 0);
  EXPECT_THROW(InstructionsSpan(s.partition, {InstrId{999}}), std::out_of_range);
}

TEST(SuperConvMoves, MoveTakesTheActsAlong) {
  const Code code = Blocks(1, 2);
  Scheduled s(code);
  Solution& solution = s.partition.solution_;
  // The default fixture has 8 convolution and 4 activation units, two to one, so convolution unit
  // 5 goes with activation unit 5 / 2 = 2. The move has to update the unit of the super
  // convolution and those of its convolutions and acts together, or the maps would disagree.
  EXPECT_TRUE(MoveSuperConv(s.partition, solution, 1, Unit{Module::CONVOLUTION, 5}, 1, false));
  EXPECT_EQ(solution.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 5}));
  for (InstrId act : s.f.scheduler.super_conv_.at(1).acts) {
    EXPECT_EQ(solution.non_conv_unit_of.at(act), (Unit{Module::ACTIVATION, 2}));
  }
  for (InstrId conv : s.f.scheduler.super_conv_.at(1).convs) {
    EXPECT_EQ(solution.non_conv_unit_of.at(conv), (Unit{Module::CONVOLUTION, 5}));
  }
  EXPECT_EQ(SuperConvCrtSpread(solution, 1), 1);
  EXPECT_EQ(SuperConvId(s.partition, s.f.scheduler.super_conv_.at(1).acts.front()), 1u);
}

TEST(SuperConvMoves, EraseAndInsertRestoreTheComputeOrder) {
  const Code code = Blocks(3, 2);
  Scheduled s(code);
  Solution& solution = s.partition.solution_;
  const std::vector<ScheduleId> before = solution.compute_order;
  // Two entries go, one for each convolution; the act stays in the order. The returned position is
  // that of the act, the entry that followed the erased ones. It points into compute_order, so it
  // has to be used before anything else changes that vector.
  const auto where = EraseSuperConvFromComputeOrder(solution, 2);
  EXPECT_EQ(solution.compute_order.size(), before.size() - 2);
  EXPECT_EQ(*where, ScheduleId(s.f.scheduler.super_conv_.at(2).acts.front()));
  InsertSuperConvToComputeOrder(s.partition, solution, 2, where);
  EXPECT_EQ(solution.compute_order, before);
}

TEST(SuperConvMoves, OnlyWideInputGroupsMayChange) {
  const Code code = Blocks(1, 2);
  Scheduled s(code);
  const std::vector<InstrId> convs = s.f.scheduler.super_conv_.at(1).convs;
  struct Case {
    InterconnectType type;
    bool ok;
  };
  for (const Case c :
       {Case{InterconnectType::WideInput, true}, Case{InterconnectType::None, true},
        Case{InterconnectType::SharedData, false}, Case{InterconnectType::SharedWeight, false},
        Case{InterconnectType::WideKernel, false}}) {
    // Each case starts from a fresh copy, so the group of one case does not leak into the next.
    Solution solution = s.partition.solution_;
    solution.interconnect_groups[7] = InterconnectConvGroup{7, c.type, convs};
    // A group is recorded twice, by its id and by each member convolution. Both maps are filled so
    // that the lookup from a convolution finds group 7.
    for (InstrId conv : convs) solution.interconnect_group_of[conv] = 7;
    EXPECT_EQ(SuperConvOkToMutate(s.partition, solution, 1, false), c.ok);
  }
}

TEST(SuperConvMoves, PossibleUnitsKeepTheSpread) {
  const Code code = Blocks(1, 2);
  const InstrId conv = *std::next(code.program_order.begin(), 3);
  {
    Scheduled s(code);
    Solution& solution = s.partition.solution_;
    // With the default architecture and no interconnect mode, a spread of 2 fits nowhere: the list
    // is empty and the spread comes back as 0. The move then fails before drawing, so the engine
    // stays as it was.
    solution.spread_super_convs[1] = 2;
    TabooSet taboo;
    TriedUnits tried;
    const auto [units, spread] = PossibleUnitsAndSpread(s.partition, solution, conv, taboo, tried);
    EXPECT_THAT(units, IsEmpty());
    EXPECT_EQ(spread, 0);
    const Engine before = s.partition.random_.engine;
    EXPECT_FALSE(MoveSuperConvOfToRandUnit(s.partition, solution, conv));
    EXPECT_EQ(s.partition.random_.engine, before);
  }
  Arch arch = ArchWithUnits(8, 0, 4);
  arch.reduction_chain_length = 4;
  Scheduled s(code, "{shared_weight_mode: true}", arch);
  Solution& solution = s.partition.solution_;
  TabooSet taboo;
  TriedUnits tried;
  const auto [all, one] = PossibleUnitsAndSpread(s.partition, solution, conv, taboo, tried);
  // Without a recorded spread all 8 units are listed, the current one included.
  EXPECT_EQ(all.size(), 8u);
  EXPECT_EQ(one, 1);
  solution.spread_super_convs[1] = 2;
  const auto [units, spread] = PossibleUnitsAndSpread(s.partition, solution, conv, taboo, tried);
  std::vector<int> indices;
  for (const Unit& u : units) indices.push_back(u.index);
  // The listed unit is the last of its run. A spread of 2 leaves the pairs 0-1, 2-3, 4-5 and 6-7,
  // named by units 1, 3, 5 and 7.
  EXPECT_THAT(indices, ElementsAre(1, 3, 5, 7));
  EXPECT_EQ(spread, 2);
  solution.spread_super_convs.erase(1);
  const Unit current = solution.super_conv_unit_of.at(1);
  for (int k = 0; k < 4; ++k) {
    EXPECT_TRUE(MoveSuperConvOfToRandUnit(s.partition, solution, conv));
    EXPECT_NE(solution.super_conv_unit_of.at(1), current);
    // Going back to the starting unit makes all four moves avoid the same unit; otherwise a later
    // move could rightly land on it.
    solution.super_conv_unit_of.at(1) = current;
  }
}

TEST(SuperConvMoves, TabooAwareFormsRememberTriedUnits) {
  const Code code = Blocks(1, 2);
  const InstrId conv = *std::next(code.program_order.begin(), 3);
  Arch arch = ArchWithUnits(8, 0, 4);
  arch.reduction_chain_length = 4;
  Scheduled s(code, "{shared_weight_mode: true}", arch);
  Solution& solution = s.partition.solution_;
  solution.spread_super_convs[1] = 2;
  TabooSet taboo;
  TriedUnits tried;
  // Tried units are kept per instruction. Unit 1 is taken out of the candidates 1, 3, 5 and 7, and
  // since three remain the convolution does not become taboo.
  tried[conv] = {Unit{Module::CONVOLUTION, 1}};
  const auto [units, spread] =
      PossibleUnitsAndSpreadTabooAware(s.partition, solution, conv, taboo, tried);
  std::vector<int> indices;
  for (const Unit& u : units) indices.push_back(u.index);
  EXPECT_THAT(indices, ElementsAre(3, 5, 7));
  EXPECT_EQ(spread, 2);
  EXPECT_THAT(taboo, IsEmpty());
  // Once the last candidates are tried too, the list is empty, the spread is 0 and the convolution
  // itself enters the taboo set.
  for (int u : {3, 5, 7}) tried[conv].insert(Unit{Module::CONVOLUTION, u});
  const auto [none, zero] =
      PossibleUnitsAndSpreadTabooAware(s.partition, solution, conv, taboo, tried);
  EXPECT_THAT(none, IsEmpty());
  EXPECT_EQ(zero, 0);
  EXPECT_THAT(taboo, ElementsAre(conv));

  // New records are needed here, as the old ones already bar this convolution. A successful move
  // notes the unit it chose, so the record holds one unit, the new one.
  TabooSet fresh;
  TriedUnits record;
  solution.spread_super_convs.erase(1);
  EXPECT_TRUE(MoveSuperConvOfToRandUnitTabooAware(s.partition, solution, conv, fresh, record));
  EXPECT_EQ(record.at(conv).size(), 1u);
  EXPECT_EQ(*record.at(conv).begin(), solution.super_conv_unit_of.at(1));
}

// A super convolution of two convolutions on unit 0 of four, units 1 and 2 free in its window
// and unit 3 busy: it could end a spread on unit 1 (chain position 2) or 2 (position 3).
TEST(SuperConvMoves, ExtendSpreadChoicesFindFreeRuns) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  const ABuf a1 = b.Conv(d, w);
  const InstrId c1 = b.Last();
  StoreOf(b, b.Act(b.Conv(d, w, a1), p));
  // The order is two loads of weights after the tile, c1, c2, act, store, c3, so c2 is at 4 and c3
  // at 7. Last() would give the store by now.
  const InstrId c2 = b.At(4);
  StoreOf(b, b.Act(b.Conv(d, w), p));
  const InstrId c3 = b.At(7);
  Arch arch = ArchWithUnits(4, 0, 2);
  arch.reduction_chain_length = 4;
  Scheduled s(b.code, "{wide_input_mode: true}", arch);
  Solution& solution = s.partition.solution_;
  // Orders, units and spans are set by hand, so the expected choices do not depend on what the
  // scheduler did.
  solution.super_conv_order = {{1, {c1, c2}}, {2, {c3}}};
  solution.non_conv_unit_of[c1] = Unit{Module::CONVOLUTION, 0};
  solution.non_conv_unit_of[c2] = Unit{Module::CONVOLUTION, 0};
  solution.non_conv_unit_of[c3] = Unit{Module::CONVOLUTION, 3};
  auto& spans = s.partition.scheduler_->spans_;
  // Super convolution 1 covers cycles 10 to 29. The span of c3, 12 to 15, falls inside, which
  // makes unit 3 busy.
  spans.at(c1) = Span(10, 19);
  spans.at(c2) = Span(20, 29);
  spans.at(c3) = Span(12, 15);
  using Choice = std::tuple<uint64_t, int32_t, int32_t>;
  // A choice is the super convolution, the last unit and the number of units: {1, 2, 3} covers
  // units 0 to 2 and {1, 1, 2} covers 0 and 1. The wider one comes first, and with true it is the
  // only one left. Super convolution 2, with one convolution, yields none.
  EXPECT_THAT(ExtendSpreadChoices(s.partition, false),
              ElementsAre(Choice{1, 2, 3}, Choice{1, 1, 2}));
  EXPECT_THAT(ExtendSpreadChoices(s.partition, true), ElementsAre(Choice{1, 2, 3}));
  // Unit 3 busy after the window instead: three free units, a run of 3 ends on unit 3 too.
  spans.at(c3) = Span(40, 45);
  EXPECT_THAT(ExtendSpreadChoices(s.partition, true), ElementsAre(Choice{1, 3, 4}));
}

}  // namespace
}  // namespace nyra::compile::schedule
