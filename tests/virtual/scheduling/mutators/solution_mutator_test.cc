// The mutator framework: windows, the acceptance loop, the counters and the search's list.
#include "virtual/scheduling/mutators/solution_mutator.h"

#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mutator_fixture.h"
#include "virtual/scheduling/mutators/search_mutators.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using ::testing::ElementsAre;

// Hands out the queued candidates in turn; a null entry throws std::out_of_range.
class Scripted : public SolutionMutator {
 public:
  Scripted(Partition& partition, int32_t count, int32_t index, bool no_sidegrade)
      : SolutionMutator(partition, count, index, no_sidegrade) {}
  std::optional<Solution> Next() override {
    // The call that finds the queue empty counts too, so a round that uses up two candidates makes
    // three calls.
    ++calls;
    if (queue.empty()) return std::nullopt;
    // The function is copied out first because pop_front destroys the entry. Popping before the
    // throw means that a null entry is used up as well.
    std::function<Solution()> make = queue.front();
    queue.pop_front();
    if (!make) throw std::out_of_range("map::at");
    return make();
  }
  std::string Name() const override { return "Scripted"; }
  std::deque<std::function<Solution()>> queue;
  int calls = 0;
};

TEST(SolutionMutator, WindowsCutTheMakespan) {
  Scheduled s(Blocks(2));
  auto& spans = s.partition.scheduler_->spans_;
  const auto first = spans.begin()->first;
  spans.clear();
  // One span ending at 100 replaces the real schedule, so the makespan is known.
  spans.emplace(first, Span(3, 100));
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // A single window covers all cycles up to the largest int64_t, whatever the index says, even 5.
  for (const int index : {-1, 0, 5}) {
    Scripted one(s.partition, 1, index, false);
    one.Init(s.partition.solution_);
    EXPECT_THAT(one.windows_, ElementsAre(Span(0, kMax))) << index;
  }
  Scripted eight(s.partition, 8, -1, false);
  eight.Init(s.partition.solution_);
  // Index -1 asks for all windows. Their width is 100 / 8 = 12, rounded down; they start at cycle
  // 0, not at the first span's start of 3, and the last one ends at 96.
  EXPECT_THAT(eight.windows_, ElementsAre(Span(0, 12), Span(12, 24), Span(24, 36), Span(36, 48),
                                          Span(48, 60), Span(60, 72), Span(72, 84), Span(84, 96)));
  Scripted third(s.partition, 8, 2, false);
  third.Init(s.partition.solution_);
  // Index 2 keeps just the third window, from 2 * 12 to 3 * 12.
  EXPECT_THAT(third.windows_, ElementsAre(Span(24, 36)));
  // Every Init starts again.
  third.Init(s.partition.solution_);
  EXPECT_EQ(third.windows_.size(), 1u);
}

// A side-grade is a candidate that costs the same as the current solution. It is taken when the
// caller allows it and the mutator does not forbid it, which is one of the four combinations.
TEST(SolutionMutator, SideGradesOnlyWhenAllowedAndNotForbidden) {
  Scheduled s(Blocks(2));
  const int64_t best = s.partition.Evaluate();
  const Solution current = s.partition.solution_;
  struct Case {
    bool allow;
    bool forbid;
    bool taken;
  };
  for (const Case c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false},
                       Case{false, true, false}}) {
    Scripted m(s.partition, 1, -1, c.forbid);
    // Both candidates equal the current solution, so their cost is exactly best. They capture
    // current by reference, and it outlives the mutator.
    m.queue = {[&] { return current; }, [&] { return current; }};
    const MutatorResult result = m(s.partition, best, c.allow);
    EXPECT_EQ(result.cost, best);
    EXPECT_FALSE(result.improved);
    EXPECT_EQ(m.side_grades_, c.taken ? 1u : 0u);
    // A dropped candidate lets the round go on with the next one, then to exhaustion.
    EXPECT_EQ(m.calls, c.taken ? 1 : 3);
    EXPECT_EQ(m.invalid_, 0u);
  }
  // A cheaper candidate is always taken.
  Scripted m(s.partition, 1, -1, true);
  m.queue = {[&] { return current; }};
  // The round is told that the current cost is best + 7, so the unchanged solution counts as an
  // improvement of 7. It is taken although side-grades are both disallowed and forbidden.
  const MutatorResult result = m(s.partition, best + 7, false);
  EXPECT_TRUE(result.improved);
  EXPECT_EQ(result.cost, best);
  EXPECT_EQ(m.improved_, 1u);
  EXPECT_EQ(m.total_improvement_, 7u);
  EXPECT_EQ(m.Statistics(),
            "Scripted | Invalid: 0 Improved: 1 Side-grade: 0 Total-improvement: 7 "
            "Average-improvement: 7");
}

TEST(SolutionMutator, ThrowingNextEndsTheRoundAsInvalid) {
  Scheduled s(Blocks(2));
  const int64_t best = s.partition.Evaluate();
  Scripted m(s.partition, 1, -1, false);
  // The null entry makes Next throw std::out_of_range. The round catches it, counts one invalid
  // candidate and returns the current solution and cost without calling Next again.
  m.queue = {nullptr};
  const ListScheduler* before = s.partition.scheduler_.get();
  const MutatorResult result = m(s.partition, best, true);
  EXPECT_EQ(result.cost, best);
  EXPECT_FALSE(result.improved);
  EXPECT_EQ(result.solution.compute_order, s.partition.solution_.compute_order);
  EXPECT_EQ(m.invalid_, 1u);
  EXPECT_EQ(m.calls, 1);
  // Nothing was scheduled.
  EXPECT_EQ(s.partition.scheduler_.get(), before);
}

TEST(SolutionMutator, RejectedCandidateReschedulesTheCurrentSolution) {
  Scheduled s(Blocks(2));
  const int64_t best = s.partition.Evaluate();
  const Solution current = s.partition.solution_;
  Scripted m(s.partition, 1, -1, false);
  // A candidate without units cannot be scheduled.
  m.queue = {[] { return Solution(); }, [&] { return current; }};
  const MutatorResult result = m(s.partition, best, true);
  EXPECT_EQ(m.invalid_, 1u);
  EXPECT_EQ(m.calls, 2);
  EXPECT_EQ(m.side_grades_, 1u);
  EXPECT_EQ(result.cost, best);
  // The partition must be left with a schedule of the returned solution, not with the remains of
  // the failed run.
  EXPECT_EQ(s.partition.Evaluate(), best);
}

TEST(SolutionMutator, StatisticsOfANewMutator) {
  Scheduled s(Blocks(1));
  Scripted m(s.partition, 1, -1, false);
  // With no improvements the average is printed as 0 instead of dividing by zero.
  EXPECT_EQ(m.Statistics(),
            "Scripted | Invalid: 0 Improved: 0 Side-grade: 0 Total-improvement: 0 "
            "Average-improvement: 0");
  // The counters are set directly to check the format: 10 / 3 is printed with six significant
  // digits, and side-grades do not enter the average.
  m.improved_ = 3;
  m.total_improvement_ = 10;
  m.invalid_ = 2;
  m.side_grades_ = 4;
  EXPECT_EQ(m.Statistics(),
            "Scripted | Invalid: 2 Improved: 3 Side-grade: 4 Total-improvement: 10 "
            "Average-improvement: 3.33333");
  // The base class can be used by itself: it has an empty name and proposes nothing.
  SolutionMutator base(s.partition, 1, -1, false);
  EXPECT_EQ(base.Name(), "");
  EXPECT_EQ(base.Next(), std::nullopt);
}

// Any one of the four interconnect modes is enough to require saving; with none of them on, the
// ledger is not saved.
TEST(SolutionMutator, LedgerSavedOnlyInInterconnectModes) {
  Scheduled plain(Blocks(1));
  EXPECT_FALSE(Scripted(plain.partition, 1, -1, false).StateMustBeSaved());
  for (const char* yaml : {"{shared_data_mode: true}", "{shared_weight_mode: true}",
                           "{wide_input_mode: true}", "{wide_kernel_mode: true}"}) {
    Scheduled s(Blocks(1), yaml);
    EXPECT_TRUE(Scripted(s.partition, 1, -1, false).StateMustBeSaved()) << yaml;
  }
}

// Changes the partition's ledger and proposes nothing.
class LedgerChanger : public SolutionMutator {
 public:
  explicit LedgerChanger(Partition& partition) : SolutionMutator(partition, 1, -1, false) {}
  std::optional<Solution> Next() override {
    // The change goes straight to the partition's own ledger, not to a candidate, so only a saved
    // copy can undo it.
    partition_->buffer_ledger_.buffer_consumers_.clear();
    return std::nullopt;
  }
};

TEST(SolutionMutator, ExhaustedRoundRestoresTheSavedLedger) {
  for (const bool interconnect : {false, true}) {
    Scheduled s(Blocks(1), interconnect ? "{wide_input_mode: true}" : "{}");
    const auto consumers = s.partition.buffer_ledger_.buffer_consumers_;
    // If the ledger were empty from the start, clearing it would show nothing.
    ASSERT_FALSE(consumers.empty());
    LedgerChanger m(s.partition);
    const MutatorResult result = m(s.partition, s.partition.Evaluate(), true);
    EXPECT_FALSE(result.improved);
    // With an interconnect mode the consumers are back after the round; without one nothing was
    // saved and the ledger stays cleared.
    EXPECT_EQ(s.partition.buffer_ledger_.buffer_consumers_.empty(), !interconnect);
  }
}

std::vector<std::string> NamesOf(Partition& partition) {
  std::vector<std::string> names;
  for (const auto& m : MakeSearchMutators(partition)) names.push_back(m->Name());
  return names;
}

TEST(SearchMutators, TheListInOrder) {
  Scheduled s(Blocks(1));
  // The order matters to a search that runs the list in turn, as each mutator starts from the
  // solution the one before it left.
  EXPECT_THAT(NamesOf(s.partition),
              ElementsAre("MoveInstructions", "MoveConflictingBuffers<0>",
                          "ShuffleSuperConvInstructionOrder", "RotateSuperConvInstructionOrder",
                          "SpreadSuperConv", "RemoveUnusedDuplicatedBuffers",
                          "DuplicateConflictingBuffers", "ReassignBanks", "ReassignBanks"));
  const auto mutators = MakeSearchMutators(s.partition);
  // The two ReassignBanks entries share a name and differ in their settings: the first cuts the
  // makespan into 8 windows and forbids side-grades, the second uses 4 windows.
  EXPECT_EQ(mutators[7]->window_count_, 8);
  EXPECT_TRUE(mutators[7]->no_sidegrade_);
  EXPECT_EQ(mutators[8]->window_count_, 4);
  EXPECT_FALSE(mutators[0]->no_sidegrade_);

  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  const DBuf a = b.Act(b.Conv(d, w), p);
  // This residual activation, together with consider_allocation, makes the list grow from nine to
  // eleven: MoveConflictingBuffers<1> comes right after <0>, and ActChangeOrder goes last.
  StoreOf(b, b.ActResidualNoAcc(w, a, p));
  Scheduled with_act(b.code, "{consider_allocation: true}");
  EXPECT_THAT(
      NamesOf(with_act.partition),
      ElementsAre("MoveInstructions", "MoveConflictingBuffers<0>", "MoveConflictingBuffers<1>",
                  "ShuffleSuperConvInstructionOrder", "RotateSuperConvInstructionOrder",
                  "SpreadSuperConv", "RemoveUnusedDuplicatedBuffers", "DuplicateConflictingBuffers",
                  "ReassignBanks", "ReassignBanks", "ActChangeOrder"));
}

}  // namespace
}  // namespace nyra::compile::schedule
