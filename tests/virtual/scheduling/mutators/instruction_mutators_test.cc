// The mutators that move instructions to other units or places: MoveInstructions,
// ActChangeOrder, the super-convolution order mutators and SpreadSuperConv.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mutator_fixture.h"
#include "virtual/scheduling/mutators/act_change_order.h"
#include "virtual/scheduling/mutators/move_instructions.h"
#include "virtual/scheduling/mutators/rotate_super_conv_instruction_order.h"
#include "virtual/scheduling/mutators/shuffle_super_conv_instruction_order.h"
#include "virtual/scheduling/mutators/spread_super_conv.h"
#include "virtual/scheduling/mutators/super_conv_moves.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A waiting record in which only `id` waited (ten cycles).
WaitingInstructions OnlyWaiting(InstrId id) {
  // Replacing the whole record leaves the mutators a single instruction to pick, so a test knows
  // the outcome of the pick whatever the generator gives. The empty key has to be set before the
  // first entry, and id 0 is given up for it.
  WaitingInstructions waiting;
  waiting.ready_at.set_empty_key(InstrId{0});
  waiting.ready_at[id] = 0;
  waiting.spans.emplace(id, Span(10, 20));
  return waiting;
}

std::vector<InstrId> Ids(const Code& code) {
  return std::vector<InstrId>(code.program_order.begin(), code.program_order.end());
}

// One draw is made before the empty list is noticed. The round then ends without an evaluation, so
// none of the three counters moves.
TEST(MoveInstructions, NoWaitingInstructionNoCandidate) {
  Scheduled s(Blocks(2));
  s.partition.solution_.waiting_instructions.spans.clear();
  MoveInstructions m(s.partition);
  const Engine expected = After(s.partition.random_.engine, 1);
  const MutatorResult result = m(s.partition, s.partition.Evaluate(), true);
  EXPECT_FALSE(result.improved);
  EXPECT_EQ(m.invalid_ + m.improved_ + m.side_grades_, 0u);
  EXPECT_EQ(s.partition.random_.engine, expected);
}

TEST(MoveInstructions, MovesTheWaitingInstruction) {
  const Code code = Blocks(2);
  const std::vector<InstrId> ids = Ids(code);
  Scheduled s(code);
  // The store of the first block: the window, the pick, then the unit of its two.
  s.partition.solution_.waiting_instructions = OnlyWaiting(ids[5]);
  MoveInstructions m(s.partition);
  m.Init(s.partition.solution_);
  // The replay has to repeat even draws with a single possible outcome, the window out of one and
  // the pick out of one, because they advance the engine that is compared below.
  Random expected = s.partition.random_;
  expected.NextInt(1);
  expected.NextGeometric(1);
  const int unit = expected.NextInt(2);
  const std::optional<Solution> candidate = m.Next();
  ASSERT_TRUE(candidate.has_value());
  // The drawn unit may be the one the store already has, so the test compares with the replayed
  // draw and does not demand a change.
  EXPECT_EQ(candidate->non_conv_unit_of.at(ids[5]), (Unit{Module::STORE_TILE, unit}));
  EXPECT_EQ(s.partition.random_.engine, expected.engine);
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(s.partition.random_.engine, expected.engine);

  // The convolution takes its super convolution to another unit.
  s.partition.solution_.waiting_instructions = OnlyWaiting(ids[3]);
  m.Init(s.partition.solution_);
  const Unit before = s.partition.solution_.super_conv_unit_of.at(1);
  const std::optional<Solution> moved = m.Next();
  ASSERT_TRUE(moved.has_value());
  // For a convolution the unit must differ from the old one. The move is made for the super
  // convolution as a whole, so the result is read from super_conv_unit_of and not from an entry of
  // the single instruction.
  EXPECT_NE(moved->super_conv_unit_of.at(1), before);
  EXPECT_THAT(m.taboo_, IsEmpty());
  EXPECT_THAT(m.tried_units_, IsEmpty());
}

// On this architecture the store can only be given the unit it already has. The candidate is still
// evaluated, scores the same as the current solution, and counts as a side grade without being
// reported as improved.
TEST(MoveInstructions, UnchangedCandidateIsASideGrade) {
  const Code code = Blocks(1);
  Scheduled s(code, "{}", ArchWithUnits(8, 0, 4, 2, 1));
  s.partition.solution_.waiting_instructions = OnlyWaiting(Ids(code)[5]);
  MoveInstructions m(s.partition);
  const MutatorResult result = m(s.partition, s.partition.Evaluate(), true);
  EXPECT_EQ(m.side_grades_, 1u);
  EXPECT_FALSE(result.improved);
}

// Load tile, two weight loads, a super convolution c0, c1, a1, an ActResidualNoAcc x reading
// the tile, and the two stores.
struct ActCode {
  ActCode() {
    CodeBuilder b;
    const DBuf d = b.LoadTile();
    const WBuf w = b.LoadWeight();
    const WBuf p = b.LoadWeight();
    // The inner Conv call is an argument of the outer one and so runs first: it becomes c0 at
    // place 3, and the outer one c1 at place 4. The accessors below rest on this order of builder
    // calls, so a new call in between would shift them.
    const DBuf out = b.Act(b.Conv(d, w, b.Conv(d, w)), p);
    const DBuf res = b.ActResidualNoAcc(w, d, p);
    StoreOf(b, out);
    StoreOf(b, res);
    code = b.code;
    ids = Ids(code);
  }
  Code code;
  std::vector<InstrId> ids;
  InstrId load() const { return ids[0]; }
  InstrId c0() const { return ids[3]; }
  InstrId c1() const { return ids[4]; }
  InstrId a1() const { return ids[5]; }
  InstrId x() const { return ids[6]; }
  InstrId store() const { return ids[7]; }
};

std::vector<ScheduleId> Order(const std::vector<InstrId>& ids) {
  return std::vector<ScheduleId>(ids.begin(), ids.end());
}

TEST(ActChangeOrder, MovesBehindTheLastDependencyOutsideSuperConvs) {
  const ActCode a;
  struct Case {
    const char* name;
    std::vector<InstrId> order;
    bool c0_is_dependency;
    std::optional<std::vector<InstrId>> result;
    int draws;
  };
  // The instruction x reads the tile, so it may go right behind the tile's load. In the first case
  // it passes the store, in the second it passes c1 and a1. In the third its last dependency c0
  // lies inside the block c0, c1, a1, which must not be split; the first place after the block is
  // where x already stands. In the last case x is already behind its load, which is noticed after
  // one draw.
  const std::vector<Case> cases = {
      {"after the dependency",
       {a.load(), a.store(), a.x()},
       false,
       std::vector<InstrId>{a.load(), a.x(), a.store()},
       2},
      {"before the block",
       {a.load(), a.c1(), a.a1(), a.x()},
       false,
       std::vector<InstrId>{a.load(), a.x(), a.c1(), a.a1()},
       2},
      {"inside the block", {a.c0(), a.c1(), a.a1(), a.x()}, true, std::nullopt, 2},
      {"right behind it", {a.store(), a.load(), a.x()}, false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SchedulerFixture f(a.code, "{}", ArchWithUnits(8, 0, 4));
    Partition partition = f.MakePartition();
    // The extra dependency is written straight into the precedence sets before the mutator is
    // built. The program itself has no such edge.
    if (c.c0_is_dependency) partition.precedence_.at(a.x()).insert(a.c0());
    ActChangeOrder m(partition);
    // A bare solution is enough, because the mutator is driven by the compute order and the
    // waiting record. The orders are therefore free to leave out instructions.
    Solution solution;
    solution.compute_order = Order(c.order);
    solution.waiting_instructions = OnlyWaiting(a.x());
    m.Init(solution);
    EXPECT_THAT(m.candidates_, ElementsAre(a.x())) << c.name;
    const Engine expected = After(partition.random_.engine, c.draws);
    const std::optional<Solution> candidate = m.Next();
    EXPECT_EQ(partition.random_.engine, expected) << c.name;
    if (c.result) {
      ASSERT_TRUE(candidate.has_value()) << c.name;
      EXPECT_EQ(candidate->compute_order, Order(*c.result)) << c.name;
    } else {
      EXPECT_EQ(candidate, std::nullopt) << c.name;
    }
    // The round is spent whether or not it gave a candidate, and a further call draws nothing.
    EXPECT_EQ(m.Next(), std::nullopt);
    EXPECT_EQ(partition.random_.engine, expected) << c.name;
  }
}

TEST(ActChangeOrder, NothingToMove) {
  Scheduled s(Blocks(1));
  ActChangeOrder m(s.partition);
  m.Init(s.partition.solution_);
  EXPECT_THAT(m.candidates_, IsEmpty());
  // An empty candidate list ends Next before its first draw, so a program without such an
  // activation does not disturb the random sequence of the others.
  const Engine before = s.partition.random_.engine;
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(m.current_solution_, nullptr);
  EXPECT_EQ(s.partition.random_.engine, before);
  EXPECT_FALSE(HasActChangeCandidates(s.partition));
  // The temporary partition lives until the end of the full statement, which is long enough for
  // the check.
  EXPECT_TRUE(HasActChangeCandidates(Scheduled(ActCode().code).partition));
}

// Ids 1 to 5 stand for a, b, c, d, e.
std::vector<InstrId> Letters(std::initializer_list<int> values) {
  std::vector<InstrId> ids;
  for (const int v : values) ids.push_back(InstrId{static_cast<int64_t>(v)});
  return ids;
}

TEST(SuperConvOrder, RotateKeepsTheOthersInOrder) {
  struct Case {
    size_t from;
    size_t to;
    std::vector<InstrId> result;
  };
  // The target is the index in the finished list, not in the list before removal. Moving from 3 to
  // 1 puts 4 in front of 2; moving from 1 to 3 puts 2 behind 4, giving 1, 3, 4, 2, 5. Equal
  // indices change nothing.
  for (const Case& c :
       {Case{3, 1, Letters({1, 4, 2, 3, 5})}, Case{1, 3, Letters({1, 3, 4, 2, 5})},
        Case{2, 2, Letters({1, 2, 3, 4, 5})}, Case{0, 4, Letters({2, 3, 4, 5, 1})}}) {
    std::vector<InstrId> order = Letters({1, 2, 3, 4, 5});
    MoveOrderEntry(order, c.from, c.to);
    EXPECT_EQ(order, c.result) << c.from << " to " << c.to;
  }
}

// With two convolutions there is just one other order, so both mutators must return the swap
// whatever they draw. The helper returns void because the ASSERT macros leave the function with a
// plain return.
template <typename M>
void ExpectSwapped() {
  const Code code = Blocks(1, 2);
  const std::vector<InstrId> ids = Ids(code);
  Scheduled s(code);
  s.partition.solution_.waiting_instructions = OnlyWaiting(ids[3]);
  M m(s.partition);
  m.Init(s.partition.solution_);
  const std::optional<Solution> candidate = m.Next();
  ASSERT_TRUE(candidate.has_value()) << m.Name();
  EXPECT_THAT(candidate->super_conv_order.at(1), ElementsAre(ids[4], ids[3])) << m.Name();
  // The change must show up in two places: the order kept for the super convolution and the
  // compute order of the whole program. The two convolutions stand next to each other there, so
  // swapping neighbours gives the expected list.
  std::vector<ScheduleId> expected = s.partition.solution_.compute_order;
  const auto first = std::find(expected.begin(), expected.end(), ScheduleId(ids[3]));
  ASSERT_NE(first, expected.end());
  std::iter_swap(first, first + 1);
  EXPECT_EQ(candidate->compute_order, expected) << m.Name();
  // Reordering must not pull the convolutions apart; the spread stays 1.
  EXPECT_EQ(SuperConvCrtSpread(*candidate, 1), 1);
  const Engine after = s.partition.random_.engine;
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(s.partition.random_.engine, after);
}

TEST(SuperConvOrder, TwoConvolutionsAreSwapped) {
  ExpectSwapped<RotateSuperConvInstructionOrder>();
  ExpectSwapped<ShuffleSuperConvInstructionOrder>();
}

TEST(SuperConvOrder, OnlyIntegerConvolutionsOfSeveral) {
  const Code code = Blocks(1, 2);
  const std::vector<InstrId> ids = Ids(code);
  struct Case {
    const char* name;
    InstrId waiting;
    bool bf16;
  };
  for (const Case& c : {Case{"a load", ids[0], false}, Case{"an act", ids[5], false},
                        Case{"a store", ids[6], false}, Case{"bf16", ids[3], true}}) {
    Scheduled s(code);
    // The flag is set in the partition's own code. It is written in each case, but it is true in
    // the last one alone, where the waiting instruction is a convolution that would otherwise
    // qualify.
    std::get<instructions::Convolution>(s.partition.code_.instructions.at(ids[3]).first).bf16_on =
        c.bf16;
    s.partition.solution_.waiting_instructions = OnlyWaiting(c.waiting);
    RotateSuperConvInstructionOrder m(s.partition);
    m.Init(s.partition.solution_);
    // Loads never wait; the others take the pick.
    const Engine expected = After(s.partition.random_.engine, c.waiting == ids[0] ? 0 : 1);
    EXPECT_EQ(m.Next(), std::nullopt) << c.name;
    EXPECT_EQ(s.partition.random_.engine, expected) << c.name;
  }
  // A super convolution of one convolution.
  const Code single = Blocks(1, 1);
  Scheduled s(single);
  s.partition.solution_.waiting_instructions = OnlyWaiting(Ids(single)[3]);
  ShuffleSuperConvInstructionOrder m(s.partition);
  m.Init(s.partition.solution_);
  // A single convolution has no second order to offer.
  EXPECT_EQ(m.Next(), std::nullopt);
}

Arch ChainArch(int conv, int act) {
  Arch arch = ArchWithUnits(conv, 0, act);
  arch.reduction_chain_length = 4;
  return arch;
}

TEST(SpreadSuperConv, SpreadRule) {
  struct Case {
    int conv_units;
    int act_units;
    int n;
    int unit;
    int spread;
  };
  Scheduled s(Blocks(1), "{wide_input_mode: true}", ChainArch(8, 4));
  SpreadSuperConv m(s.partition);
  // The unit matters as much as the size: eight convolutions give 4 on unit 3, 2 on unit 5 and 1
  // on unit 4, while six on unit 3 give 2. A single convolution, fewer convolution units than
  // activation units, or no activation units at all give 1, which means no spreading.
  for (const Case& c :
       {Case{8, 4, 8, 3, 4}, Case{8, 4, 8, 5, 2}, Case{8, 4, 8, 4, 1}, Case{8, 4, 6, 3, 2},
        Case{6, 2, 6, 3, 1}, Case{8, 4, 1, 3, 1}, Case{4, 8, 8, 5, 1}, Case{8, 0, 8, 5, 1}}) {
    Arch arch = ChainArch(c.conv_units, c.act_units);
    // The mutator is built once and looks at the architecture through the partition, so changing
    // the pointer is enough. The object ends with each pass, so arch_ has to be set again before
    // the next use.
    s.partition.arch_ = &arch;
    EXPECT_EQ(m.SpreadOf(c.n, c.unit), c.spread)
        << c.conv_units << "/" << c.act_units << " n " << c.n << " unit " << c.unit;
  }
  Scheduled plain(Blocks(1), "{}", ChainArch(8, 4));
  // The same eight convolutions on unit 3 gave 4 above; without the wide input mode they give 1.
  EXPECT_EQ(SpreadSuperConv(plain.partition).SpreadOf(8, 3), 1);
  Arch no_chain = ChainArch(8, 4);
  no_chain.reduction_chain_length = 0;
  s.partition.arch_ = &no_chain;
  // A chain length of zero is refused with an exception and is not treated as a spread of 1.
  EXPECT_THROW(m.SpreadOf(8, 3), std::invalid_argument);
}

TEST(SpreadSuperConv, CandidatesAccumulateOverRounds) {
  const Code code = Blocks(1, 8);
  Scheduled s(code, "{wide_input_mode: true}", ChainArch(8, 4));
  Solution& solution = s.partition.solution_;
  // Unit 3 is a place where eight convolutions can spread by 4, so super convolution 1 qualifies
  // as a candidate.
  ASSERT_TRUE(MoveSuperConv(s.partition, solution, 1, Unit{Module::CONVOLUTION, 3}, 1, false));
  SpreadSuperConv m(s.partition);
  m.Init(solution);
  EXPECT_THAT(m.candidates_, ElementsAre(1u));
  EXPECT_TRUE(m.has_next_);
  // The whole list is shuffled again: two entries take one draw.
  const Engine one_draw = After(s.partition.random_.engine, 1);
  // Init appends to the list and does not clear it, so the same super convolution now stands there
  // twice.
  m.Init(solution);
  EXPECT_THAT(m.candidates_, ElementsAre(1u, 1u));
  EXPECT_EQ(s.partition.random_.engine, one_draw);
  // A spread entry is stepped over; here every entry is.
  Solution spread = solution;
  // The spread is recorded in a copy, which leaves the solution used further down unspread. Init
  // adds a third entry for it all the same; the test for an existing spread comes later, in Next.
  spread.spread_super_convs[1] = 4;
  m.Init(spread);
  EXPECT_EQ(m.candidates_.size(), 3u);
  const Engine before = s.partition.random_.engine;
  EXPECT_EQ(m.Next(), std::nullopt);
  // The position has moved past all three entries, and stepping over them needed no random draw.
  EXPECT_EQ(m.next_candidate_, 3u);
  EXPECT_EQ(s.partition.random_.engine, before);

  // On unit 4 the super convolution does not qualify, but the earlier entries stay.
  ASSERT_TRUE(MoveSuperConv(s.partition, solution, 1, Unit{Module::CONVOLUTION, 4}, 1, false));
  m.Init(solution);
  EXPECT_EQ(m.candidates_.size(), 3u);
}

TEST(SpreadSuperConv, NoInterconnectModeNoCandidates) {
  Scheduled s(Blocks(2, 8), "{}", ChainArch(8, 4));
  SpreadSuperConv m(s.partition);
  // The state is taken before Init, so the final comparison covers Init and Next together.
  const Engine before = s.partition.random_.engine;
  m.Init(s.partition.solution_);
  EXPECT_THAT(m.candidates_, IsEmpty());
  EXPECT_FALSE(m.has_next_);
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(s.partition.random_.engine, before);
}

TEST(SpreadSuperConv, SpreadsTheNextUnspreadSuperConv) {
  const Code code = ChunkBlocks(1, 8);
  Scheduled s(code, "{wide_input_mode: true}", ChainArch(8, 4));
  Solution& solution = s.partition.solution_;
  ASSERT_TRUE(MoveSuperConv(s.partition, solution, 1, Unit{Module::CONVOLUTION, 3}, 1, false));
  SpreadSuperConv m(s.partition);
  m.Init(solution);
  const std::optional<Solution> candidate = m.Next();
  ASSERT_TRUE(candidate.has_value());
  // The spread applied is the one the rule gives for eight convolutions on unit 3, with 8
  // convolution and 4 activation units.
  EXPECT_EQ(SuperConvCrtSpread(*candidate, 1), 4);
  const Engine after = s.partition.random_.engine;
  // The round has handed out its candidate, so the second call finds nothing and leaves the
  // generator as it was.
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(s.partition.random_.engine, after);
}

}  // namespace
}  // namespace nyra::compile::schedule
