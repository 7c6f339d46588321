// The list scheduler's event calendar gives events in the order of a heap by (cycle, order
// added): cycles ascending, the instructions of one cycle in the order they were added, a
// wake only making its cycle an event cycle.
#include "virtual/scheduling/list_scheduler_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace nyra::compile::schedule {
namespace {

constexpr uint32_t kCalendarWake = EventCalendar::kWake;

struct CalendarPush {
  int64_t cycle;
  uint32_t instr;
};

// What one event cycle gives: its cycle and the instructions completing at it.
using CalendarCycle = std::pair<int64_t, std::vector<uint32_t>>;

// Pushes rounds[0], then takes event cycles; after the n-th cycle taken it pushes rounds[n]
// (the scheduler adds the events of a sweep after the cycle's events came off).
std::vector<CalendarCycle> DrainCalendar(EventCalendar& calendar,
                                         const std::vector<std::vector<CalendarPush>>& rounds) {
  std::vector<CalendarCycle> out;
  for (const CalendarPush& p : rounds.at(0)) calendar.Push(p.cycle, p.instr);
  for (size_t n = 1; !calendar.empty(); ++n) {
    CalendarCycle cycle{calendar.Front(), {}};
    uint32_t instr = 0;
    while (calendar.Pop(&instr)) cycle.second.push_back(instr);
    out.push_back(cycle);
    if (n < rounds.size()) {
      for (const CalendarPush& p : rounds[n]) calendar.Push(p.cycle, p.instr);
    }
  }
  return out;
}

// The same through a heap of (cycle, order added), the order the calendar keeps.
std::vector<CalendarCycle> DrainHeap(const std::vector<std::vector<CalendarPush>>& rounds) {
  using Entry = std::tuple<int64_t, uint64_t, uint32_t>;
  std::vector<Entry> heap;
  uint64_t seq = 0;
  const auto later = [](const Entry& a, const Entry& b) { return a > b; };
  const auto push = [&](const std::vector<CalendarPush>& round) {
    for (const CalendarPush& p : round) {
      heap.emplace_back(p.cycle, seq++, p.instr);
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };
  std::vector<CalendarCycle> out;
  push(rounds.at(0));
  for (size_t n = 1; !heap.empty(); ++n) {
    CalendarCycle cycle{std::get<0>(heap.front()), {}};
    while (!heap.empty() && std::get<0>(heap.front()) == cycle.first) {
      std::pop_heap(heap.begin(), heap.end(), later);
      if (std::get<2>(heap.back()) != kCalendarWake)
        cycle.second.push_back(std::get<2>(heap.back()));
      heap.pop_back();
    }
    out.push_back(cycle);
    if (n < rounds.size()) push(rounds[n]);
  }
  return out;
}

struct CalendarCase {
  std::string name;
  std::vector<std::vector<CalendarPush>> rounds;
  std::vector<CalendarCycle> expected;
};

class EventCalendarOrder : public ::testing::TestWithParam<CalendarCase> {};

TEST_P(EventCalendarOrder, MatchesTheHeapByCycleAndOrderAdded) {
  const CalendarCase& c = GetParam();
  EventCalendar calendar;
  const std::vector<CalendarCycle> got = DrainCalendar(calendar, c.rounds);
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(got, DrainHeap(c.rounds));
  // A calendar used before (and re-laid) gives the same after Clear.
  calendar.Push(5, 1);
  calendar.Push(3'000'000, 2);
  calendar.Clear();
  EXPECT_TRUE(calendar.empty());
  EXPECT_EQ(DrainCalendar(calendar, c.rounds), c.expected);
}

const CalendarCase kCalendarCases[] = {
    {"TiesKeepTheOrderAdded",
     {{{5, 10}, {3, 11}, {5, 12}, {3, 13}, {5, kCalendarWake}, {5, 14}}},
     {{3, {11, 13}}, {5, {10, 12, 14}}}},
    {"WakesOfACycleAreOneEventCycle",
     {{{4, kCalendarWake}, {4, kCalendarWake}, {9, 20}, {4, kCalendarWake}}},
     {{4, {}}, {9, {20}}}},
    {"AWakeBesideACompletionAddsNothing",
     {{{7, 1}, {7, kCalendarWake}, {8, kCalendarWake}}},
     {{7, {1}}, {8, {}}}},
    // Added at the cycle just taken: the cycle comes again, as with the heap.
    {"APushAtTheCurrentCycleComesNext",
     {{{2, 1}}, {{2, 2}, {6, 3}, {2, kCalendarWake}}, {{6, 4}}},
     {{2, {1}}, {2, {2}}, {6, {3, 4}}}},
    // Far past the first ring, then before the current cycle: both re-lay the ring.
    {"FarAheadAndBeforeTheCurrentCycle",
     {{{10, 1}, {1'000'000, 2}}, {{4, 3}, {1'000'000, 4}, {2'000'000, kCalendarWake}}, {{9, 5}}},
     {{10, {1}}, {4, {3}}, {9, {5}}, {1'000'000, {2, 4}}, {2'000'000, {}}}},
    // The ring wraps: the cycles after the current one in the ring's lower buckets.
    {"WrapsAroundTheRing",
     {{{1000, 1}, {1020, 2}}, {{1030, 3}, {1500, 4}}, {{2040, 5}}, {{2050, 6}}},
     {{1000, {1}}, {1020, {2}}, {1030, {3}}, {1500, {4}}, {2040, {5}}, {2050, {6}}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, EventCalendarOrder, ::testing::ValuesIn(kCalendarCases),
                         [](const auto& info) { return info.param.name; });

// Runs shaped like a scheduler's: after each cycle a few completions and wakes from the
// current cycle on, mostly near, some thousands of cycles ahead, ties common.
TEST(EventCalendar, RandomRunsMatchTheHeap) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    std::vector<std::vector<CalendarPush>> rounds;
    int64_t now = 0;
    uint32_t next_instr = 0;
    for (int r = 0; r < 400; ++r) {
      std::vector<CalendarPush> round;
      const int count = static_cast<int>(random() % 4);
      for (int k = 0; k < count; ++k) {
        const uint32_t kind = random() % 10;
        const int64_t ahead = kind < 6   ? random() % 8
                              : kind < 9 ? random() % 300
                                         : random() % 20'000;
        round.push_back({now + ahead, random() % 3 == 0 ? kCalendarWake : next_instr++});
      }
      rounds.push_back(round);
      now += random() % 5;
    }
    // Every round but the first is pushed after a cycle is taken, at cycles from then on;
    // `now` above only spreads the first cycles, the pushes stay valid either way.
    EventCalendar calendar;
    EXPECT_EQ(DrainCalendar(calendar, rounds), DrainHeap(rounds)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
