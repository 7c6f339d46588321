// Ranking of conflicting buffer copies by their total conflict time within a window.
#include "virtual/scheduling/conflicting_bufs.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace nyra::compile::schedule {
namespace {

using buffer::DBuf;
using buffer::WBuf;
using instructions::InstrId;
using Copies = std::vector<Instance>;

// The copies are named in ascending order, data before weight, and the tie test depends on that.
const Instance kA = DupOf(DBuf{1}, 0);
const Instance kB = DupOf(DBuf{2}, 0);
const Instance kC = DupOf(WBuf{3}, 1);

ConflictingBufs Record(
    std::initializer_list<std::tuple<int64_t, Instance, int64_t, int64_t>> rows) {
  ConflictingBufs record;
  for (const auto& [instr, copy, start, end] : rows) {
    // Span ends are inclusive, so (10, 19) lasts 10 cycles.
    record.emplace(std::make_tuple(InstrId{instr}, copy), Span(start, end));
  }
  return record;
}

TEST(ConflictingBufs, EmptyRecordOrEverythingExcludedGivesNothing) {
  EXPECT_TRUE(ConflictingBufs().Get(Span(0, 100), {}).empty());
  const ConflictingBufs record = Record({{1, kA, 10, 19}, {2, kB, 0, 11}});
  EXPECT_TRUE(record.Get(Span(0, 100), {kA, kB}).empty());
}

TEST(ConflictingBufs, TotalsAddUpOverInstructions) {
  // kA: 10 + 5 cycles, kB: 12 cycles.
  const ConflictingBufs record = Record({{1, kA, 10, 19}, {2, kA, 30, 34}, {3, kB, 0, 11}});
  // The largest total comes first. kB's 12 cycles beat either span of kA alone, so only the sum of
  // 15 puts kA ahead.
  EXPECT_EQ(record.Get(Span(0, 100), {}), (Copies{kA, kB}));
}

TEST(ConflictingBufs, CountsWholeSpansThatTouchTheWindow) {
  const Instance touches_end = DupOf(DBuf{4}, 0);
  const Instance touches_start = DupOf(DBuf{5}, 0);
  const ConflictingBufs record =
      Record({{1, kA, 10, 19}, {2, touches_end, 10, 20}, {3, touches_start, 29, 40}});
  // [10, 20] counts 11 cycles, [29, 40] 12; [10, 19] ends before the window.
  EXPECT_EQ(record.Get(Span(20, 29), {}), (Copies{touches_start, touches_end}));
}

TEST(ConflictingBufs, ExcludedCopyIsAbsentWhateverItsTotal) {
  const ConflictingBufs record = Record({{1, kA, 0, 99}, {2, kB, 0, 1}, {3, kC, 5, 5}});
  // kA would lead with 100 cycles; the others have 2 and 1.
  EXPECT_EQ(record.Get(Span(0, 100), {kA}), (Copies{kB, kC}));
}

TEST(ConflictingBufs, WidestWindowCountsEverything) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // The totals are 1, 4 and 3. The window itself has more cycles than int64_t can hold, so its
  // length must not be computed.
  const ConflictingBufs record = Record({{1, kA, 0, 0}, {2, kB, max - 3, max}, {3, kC, 7, 9}});
  EXPECT_EQ(record.Get(Span(0, max), {}), (Copies{kB, kC, kA}));
}

TEST(ConflictingBufs, EqualTotalsByAscendingCopy) {
  // All totals are 4, and the rows run against copy order, so the result cannot come from
  // instruction order.
  const ConflictingBufs record = Record({{1, kC, 0, 3}, {2, kB, 10, 13}, {3, kA, 20, 23}});
  EXPECT_EQ(record.Get(Span(0, 100), {}), (Copies{kA, kB, kC}));
}

TEST(ConflictingBufs, TakesOverAPlainConflictMap) {
  ConflictMap plain;
  plain.emplace(std::make_tuple(InstrId{1}, kB), Span(0, 4));
  const ConflictingBufs record = plain;
  EXPECT_EQ(record.size(), 1u);
  // A window of a single cycle still finds the span that starts there.
  EXPECT_EQ(record.Get(Span(0, 0), {}), (Copies{kB}));
}

}  // namespace
}  // namespace nyra::compile::schedule
