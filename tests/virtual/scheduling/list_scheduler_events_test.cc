// The list scheduler's event calendar gives events in the order of a heap by (cycle, order
// added): cycles ascending, the instructions of one cycle in the order they were added, a
// wake only making its cycle an event cycle; a unit that asks to be woken at a cycle is woken
// by the move to the first event cycle at or past it.
#include "virtual/scheduling/list_scheduler_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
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

// How a cycle's instructions come off: one by one, all at once after the move to the cycle,
// or with the move itself (with or without taking unit wakes).
enum class Take { kOneByOne, kWhole, kWithTheMove, kWithTheMoveAndWakes };

// Pushes rounds[0], then takes event cycles; after the n-th cycle taken it pushes rounds[n]
// (the scheduler adds the events of a sweep after the cycle's events came off).
std::vector<CalendarCycle> DrainCalendar(EventCalendar& calendar,
                                         const std::vector<std::vector<CalendarPush>>& rounds,
                                         Take take = Take::kOneByOne) {
  std::vector<CalendarCycle> out;
  for (const CalendarPush& p : rounds.at(0)) calendar.Push(p.cycle, p.instr);
  for (size_t n = 1; !calendar.empty(); ++n) {
    CalendarCycle cycle{0, {}};
    const auto finish = [&](uint32_t i) { cycle.second.push_back(i); };
    uint64_t woken = 0;
    uint32_t instr = 0;
    switch (take) {
      case Take::kOneByOne:
        cycle.first = calendar.Front();
        while (calendar.Pop(&instr)) cycle.second.push_back(instr);
        break;
      case Take::kWhole:
        cycle.first = calendar.Front();
        calendar.TakeCurrent(finish);
        break;
      case Take::kWithTheMove:
        calendar.Advance<false>(cycle.first, nullptr, finish);
        break;
      case Take::kWithTheMoveAndWakes:
        calendar.Advance<true>(cycle.first, &woken, finish);
        EXPECT_EQ(woken, 0u);
        break;
    }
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
  for (Take take : {Take::kWhole, Take::kWithTheMove, Take::kWithTheMoveAndWakes}) {
    EventCalendar other;
    EXPECT_EQ(DrainCalendar(other, c.rounds, take), c.expected) << static_cast<int>(take);
  }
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
    // A bucket taken serves a later cycle of the ring's next turn.
    {"ABucketServesALaterCycle",
     {{{1, 1}, {1, 2}, {600, 3}}, {}, {{1025, 4}, {1025, 5}}, {{1026, 6}}},
     {{1, {1, 2}}, {600, {3}}, {1025, {4, 5}}, {1026, {6}}}},
    // Nearly a ring ahead, in the bucket word of the current cycle below its bit.
    {"ARingAheadInTheWordOfTheCurrentCycle",
     {{{70, 1}, {71, 2}}, {{1088, 3}}, {}},
     {{70, {1}}, {71, {2}}, {1088, {3}}}},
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
    for (Take take : {Take::kWhole, Take::kWithTheMove, Take::kWithTheMoveAndWakes}) {
      EventCalendar other;
      EXPECT_EQ(DrainCalendar(other, rounds, take), DrainHeap(rounds))
          << "seed " << seed << " take " << static_cast<int>(take);
    }
  }
}

// A round of a run with unit wakes: completions and wakes as above, and units that ask to be
// woken at a cycle.
struct WakeRound {
  std::vector<CalendarPush> pushes;
  std::vector<std::pair<int64_t, uint64_t>> unit_wakes;
};

// What one event cycle gives with unit wakes: the cycle, its instructions, the units woken by
// the move to it, and the units that had asked for a cycle not after the one before.
struct WakeCycle {
  int64_t cycle;
  std::vector<uint32_t> instrs;
  uint64_t woken;
  uint64_t early;
  bool operator==(const WakeCycle&) const = default;
};

void PrintTo(const WakeCycle& c, std::ostream* out) {
  *out << "{" << c.cycle << ":";
  for (uint32_t i : c.instrs) *out << " " << i;
  *out << " woken " << c.woken << " early " << c.early << "}";
}

void PushRound(EventCalendar& calendar, const WakeRound& round) {
  for (const CalendarPush& p : round.pushes) calendar.Push(p.cycle, p.instr);
  for (const auto& [cycle, units] : round.unit_wakes) calendar.PushUnitWake(cycle, units);
}

// Moves to the next event cycle taking the woken units, takes its instructions (after the move,
// or with it) and then the early units.
WakeCycle TakeWakeCycle(EventCalendar& calendar, bool with_the_move) {
  WakeCycle cycle{0, {}, 0, 0};
  const auto finish = [&](uint32_t instr) { cycle.instrs.push_back(instr); };
  if (with_the_move) {
    calendar.Advance<true>(cycle.cycle, &cycle.woken, finish);
  } else {
    cycle.cycle = calendar.Front(&cycle.woken);
    calendar.TakeCurrent(finish);
  }
  cycle.early = calendar.TakeEarlyWakes();
  return cycle;
}

// Pushes rounds[0]; then, per event cycle, moves to it taking the woken units, takes its
// instructions (after the move, or with it) and the early units, and pushes the next round.
std::vector<WakeCycle> DrainWithWakes(EventCalendar& calendar, const std::vector<WakeRound>& rounds,
                                      bool with_the_move = false) {
  std::vector<WakeCycle> out;
  const auto push = [&](const WakeRound& round) { PushRound(calendar, round); };
  push(rounds.at(0));
  for (size_t n = 1; !calendar.empty(); ++n) {
    const WakeCycle cycle = TakeWakeCycle(calendar, with_the_move);
    out.push_back(cycle);
    if (n < rounds.size()) push(rounds[n]);
  }
  return out;
}

// The same by a heap for the events and a list of the wakes asked for: a wake is taken by the
// first move to its cycle or past it; one asked for the current cycle or before is early.
std::vector<WakeCycle> DrainWithWakesByLists(const std::vector<WakeRound>& rounds) {
  std::vector<std::vector<CalendarPush>> pushes;
  for (const WakeRound& r : rounds) pushes.push_back(r.pushes);
  const std::vector<CalendarCycle> cycles = DrainHeap(pushes);
  std::vector<WakeCycle> out;
  std::vector<std::pair<int64_t, uint64_t>> pending;
  uint64_t early = 0;
  int64_t current = 0;
  const auto ask = [&](const WakeRound& round) {
    for (const auto& wake : round.unit_wakes) {
      if (wake.first <= current) {
        early |= wake.second;
      } else {
        pending.push_back(wake);
      }
    }
  };
  ask(rounds.at(0));
  for (size_t n = 0; n < cycles.size(); ++n) {
    WakeCycle cycle{cycles[n].first, cycles[n].second, 0, 0};
    current = cycle.cycle;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->first <= current) {
        cycle.woken |= it->second;
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    cycle.early = early;
    early = 0;
    out.push_back(cycle);
    if (n + 1 < rounds.size()) ask(rounds[n + 1]);
  }
  return out;
}

struct WakeCase {
  std::string name;
  std::vector<WakeRound> rounds;
  std::vector<WakeCycle> expected;
};

class EventCalendarUnitWakes : public ::testing::TestWithParam<WakeCase> {};

TEST_P(EventCalendarUnitWakes, ComeWithTheFirstEventCycleAtOrPastTheirs) {
  const WakeCase& c = GetParam();
  EventCalendar calendar;
  const std::vector<WakeCycle> got = DrainWithWakes(calendar, c.rounds);
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(got, DrainWithWakesByLists(c.rounds));
  // Marks left by a run that ended are dropped by Clear.
  calendar.Push(50, 1);
  calendar.PushUnitWake(40, 1u << 7);
  calendar.PushUnitWake(3'000'000, 1u << 8);
  calendar.Clear();
  EXPECT_EQ(calendar.TakeEarlyWakes(), 0u);
  EXPECT_EQ(DrainWithWakes(calendar, c.rounds), c.expected);
  EventCalendar moved;
  EXPECT_EQ(DrainWithWakes(moved, c.rounds, true), c.expected);
}

const WakeCase kWakeCases[] = {
    {"AtAnEventCycleAndBetweenEventCycles",
     {{{{3, 1}, {10, 2}, {20, 3}}, {{3, 1u << 0}, {7, 1u << 1}, {10, 1u << 2}, {21, 1u << 3}}},
      {{{30, 4}}, {}}},
     {{3, {1}, 1u << 0, 0},
      {10, {2}, (1u << 1) | (1u << 2), 0},
      {20, {3}, 0, 0},
      {30, {4}, 1u << 3, 0}}},
    {"UnitsOfOneCycleAndOneUnitAtTwoCycles",
     {{{{4, 1}, {9, 2}}, {{6, (1u << 0) | (1u << 5)}, {6, 1u << 2}, {8, 1u << 5}}}, {{}, {}}},
     {{4, {1}, 0, 0}, {9, {2}, (1u << 0) | (1u << 2) | (1u << 5), 0}}},
    // Asked during a cycle for that cycle or an earlier one: early, taken at the next move.
    {"AtOrBeforeTheCurrentCycleIsEarly",
     {{{{5, 1}, {8, 2}}, {}}, {{}, {{5, 1u << 3}, {2, 1u << 4}, {6, 1u << 6}}}, {{}, {}}},
     {{5, {1}, 0, 0}, {8, {2}, 1u << 6, (1u << 3) | (1u << 4)}}},
    // Past the first ring with no event there yet, then a ring re-laid by a far event: the
    // marks move with it.
    {"FarAheadAndCarriedWhenTheRingIsReLaid",
     {{{{10, 1}}, {{900, 1u << 1}}},
      {{{5'000, 2}, {2'000'000, 3}}, {{4'000, 1u << 2}, {1'500'000, 1u << 9}}},
      {{}, {}},
      {{}, {}}},
     {{10, {1}, 0, 0}, {5'000, {2}, (1u << 1) | (1u << 2), 0}, {2'000'000, {3}, 1u << 9, 0}}},
    // The ring wraps: marks in its lower buckets, after the current cycle, and in the words
    // the move passes.
    {"WrapsAroundTheRing",
     {{{{1000, 1}, {1020, 2}}, {{1010, 1u << 1}}},
      {{{1500, 3}}, {{1100, 1u << 2}, {1400, 1u << 3}}},
      {{{2040, 4}}, {{2030, 1u << 4}}},
      {{}, {}}},
     {{1000, {1}, 0, 0},
      {1020, {2}, 1u << 1, 0},
      {1500, {3}, (1u << 2) | (1u << 3), 0},
      {2040, {4}, 1u << 4, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, EventCalendarUnitWakes, ::testing::ValuesIn(kWakeCases),
                         [](const auto& info) { return info.param.name; });

// Scheduler-shaped runs with unit wakes: units ask for cycles from the current one on, up to
// the latest event, a few for the current cycle or before.
TEST(EventCalendar, RandomRunsWithUnitWakesMatchTheLists) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    std::vector<WakeRound> rounds;
    uint32_t next_instr = 0;
    for (int r = 0; r < 400; ++r) {
      WakeRound round;
      const int count = static_cast<int>(random() % 4);
      for (int k = 0; k < count; ++k) {
        const uint32_t kind = random() % 10;
        const int64_t ahead = kind < 6   ? 1 + random() % 8
                              : kind < 9 ? 1 + random() % 300
                                         : 1 + random() % 20'000;
        round.pushes.push_back({ahead, random() % 3 == 0 ? kCalendarWake : next_instr++});
      }
      const int wakes = static_cast<int>(random() % 4);
      for (int k = 0; k < wakes; ++k) {
        const int64_t ahead = static_cast<int64_t>(random() % 400) - 20;
        round.unit_wakes.emplace_back(ahead, uint64_t{1} << (random() % 64));
      }
      rounds.push_back(round);
    }
    // The cycles above are offsets from the cycle just taken when the round is pushed; the
    // rounds as pushed, in cycles, are what the lists replay.
    const auto place = [](WakeRound round, int64_t now) {
      for (CalendarPush& p : round.pushes) p.cycle += now;
      for (auto& wake : round.unit_wakes) wake.first += now;
      return round;
    };
    for (bool with_the_move : {false, true}) {
      std::vector<WakeRound> placed{place(rounds[0], 0)};
      EventCalendar calendar;
      const auto push = [&](const WakeRound& round) { PushRound(calendar, round); };
      push(placed[0]);
      std::vector<WakeCycle> got;
      for (size_t n = 1; !calendar.empty(); ++n) {
        const WakeCycle cycle = TakeWakeCycle(calendar, with_the_move);
        got.push_back(cycle);
        if (n < rounds.size()) {
          placed.push_back(place(rounds[n], cycle.cycle));
          push(placed.back());
        }
      }
      EXPECT_EQ(got, DrainWithWakesByLists(placed))
          << "seed " << seed << " with the move " << with_the_move;
    }
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
