// The simulators' event kernel: the order of events within and across cycles, the refusal of
// events scheduled twice or in the past, the serve loop, the pool of starts in flight and the
// lock-up report's frame.
#include "ip_translate/event_queue.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace nyra::sim {
namespace {

// A component with numbered events that log their number when processed.
class Recorder {
 public:
  void Add(EventPriority priority) {
    events_.emplace_back(priority, this, static_cast<uint32_t>(events_.size()));
  }
  Event& event(uint32_t n) { return events_[n]; }
  void Log(uint32_t n) { log_.push_back(static_cast<int>(n)); }
  const std::vector<int>& log() const { return log_; }

 private:
  std::deque<MemberEvent<Recorder, &Recorder::Log>> events_;
  std::vector<int> log_;
};

struct Scheduled {
  int64_t when;
  EventPriority priority;
};

struct OrderCase {
  const char* name;
  std::vector<Scheduled> schedule;  // event n is scheduled n-th
  std::vector<int> order;           // the events in the order they run
};

class EventOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(EventOrder, FollowsCycleThenPriorityThenSchedulingOrder) {
  Recorder recorder;
  EventQueue queue;
  for (const Scheduled& s : GetParam().schedule) recorder.Add(s.priority);
  for (size_t n = 0; n < GetParam().schedule.size(); ++n) {
    queue.Schedule(recorder.event(static_cast<uint32_t>(n)), GetParam().schedule[n].when);
  }
  while (queue.ServeCycle()) {
  }
  EXPECT_EQ(recorder.log(), GetParam().order);
}

constexpr EventPriority kC = EventPriority::kCompletion;
constexpr EventPriority kR = EventPriority::kRelease;

INSTANTIATE_TEST_SUITE_P(
    Cases, EventOrder,
    testing::Values(
        OrderCase{"EarlierCycleFirst", {{9, kC}, {3, kC}, {5, kR}}, {1, 2, 0}},
        // A release scheduled before a completion of the same cycle still runs after it.
        OrderCase{"CompletionsBeforeReleases", {{4, kR}, {4, kC}, {4, kR}, {4, kC}}, {1, 3, 0, 2}},
        OrderCase{"SchedulingOrderWithinAPriority", {{2, kC}, {2, kC}, {2, kC}}, {0, 1, 2}},
        OrderCase{"InstructionsCompleteBeforeTheyRelease",
                  {{5, kC}, {5, kR}, {3, kC}, {7, kR}},
                  {2, 0, 1, 3}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(EventQueue, ServeCycleAdvancesTheClockToTheEarliestEvent) {
  Recorder recorder;
  recorder.Add(kC);
  recorder.Add(kC);
  EventQueue queue;
  EXPECT_FALSE(queue.ServeCycle());
  EXPECT_EQ(queue.now(), 0);
  queue.Schedule(recorder.event(0), 12);
  queue.Schedule(recorder.event(1), 30);
  EXPECT_TRUE(recorder.event(0).scheduled());
  EXPECT_EQ(recorder.event(0).when(), 12);
  ASSERT_TRUE(queue.ServeCycle());
  EXPECT_EQ(queue.now(), 12);
  EXPECT_FALSE(recorder.event(0).scheduled());
  EXPECT_EQ(recorder.log(), std::vector<int>{0});
  // A processed event may be scheduled again, at the current cycle or later.
  queue.Schedule(recorder.event(0), 12);
  ASSERT_TRUE(queue.ServeCycle());
  EXPECT_EQ(queue.now(), 12);
  ASSERT_TRUE(queue.ServeCycle());
  EXPECT_EQ(queue.now(), 30);
  EXPECT_EQ(recorder.log(), (std::vector<int>{0, 0, 1}));
  EXPECT_TRUE(queue.empty());
}

TEST(EventQueueDeathTest, RefusesAnEventThatIsAlreadyScheduled) {
  Recorder recorder;
  recorder.Add(kC);
  EventQueue queue;
  queue.Schedule(recorder.event(0), 5);
  EXPECT_CHECK_FAILURE(queue.Schedule(recorder.event(0), 8), "an event is scheduled twice");
}

TEST(EventQueueDeathTest, RefusesACycleBeforeNow) {
  Recorder recorder;
  recorder.Add(kC);
  recorder.Add(kC);
  EventQueue queue;
  queue.Schedule(recorder.event(0), 10);
  ASSERT_TRUE(queue.ServeCycle());
  EXPECT_CHECK_FAILURE(queue.Schedule(recorder.event(1), 9), "an event is scheduled in the past");
}

// Each processed event starts the next one, two cycles later, until three have run: the serve
// loop calls the start step once before the first cycle and once after every cycle.
TEST(EventQueue, ServeAlternatesCyclesWithStarts) {
  Recorder recorder;
  for (int n = 0; n < 3; ++n) recorder.Add(kC);
  EventQueue queue;
  std::vector<int64_t> starts;
  queue.Serve([&] {
    starts.push_back(queue.now());
    const auto n = static_cast<uint32_t>(recorder.log().size());
    if (n < 3 && !recorder.event(n).scheduled()) queue.Schedule(recorder.event(n), queue.now() + 2);
  });
  EXPECT_EQ(starts, (std::vector<int64_t>{0, 2, 4, 6}));
  EXPECT_EQ(recorder.log(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(queue.now(), 6);
}

// A simulator's starts in flight: each start logs "c<id>" at its completion and "r<id>" at
// its release; a start's state keeps the items its start put in.
class Flights {
 public:
  struct Start {
    int id = 0;
    std::vector<int> items;
  };
  Start& Begin(int id, int64_t completion, int64_t release) {
    Start& start = slots_.Occupy();
    start.id = id;
    start.items.push_back(id);
    slots_.Schedule(queue_, start, completion, release);
    return start;
  }
  void Complete(Start& start) { log_.push_back("c" + std::to_string(start.id)); }
  void Release(Start& start) { log_.push_back("r" + std::to_string(start.id)); }

  EventQueue& queue() { return queue_; }
  const FlightSlots<Flights, Start, &Flights::Complete, &Flights::Release>& slots() const {
    return slots_;
  }
  const std::vector<std::string>& log() const { return log_; }

 private:
  EventQueue queue_;
  FlightSlots<Flights, Start, &Flights::Complete, &Flights::Release> slots_{this};
  std::vector<std::string> log_;
};

// A slot is given out again only after its release has run, not at its completion; the reused
// slot holds what its last start left in it.
TEST(FlightSlots, FreesASlotOnlyOnceItsReleaseHasRun) {
  Flights flights;
  Flights::Start* first = &flights.Begin(1, 3, 5);
  ASSERT_TRUE(flights.queue().ServeCycle());
  EXPECT_EQ(flights.log(), std::vector<std::string>{"c1"});
  EXPECT_EQ(flights.slots().free(), 0u);
  Flights::Start* second = &flights.Begin(2, 5, 5);
  EXPECT_NE(second, first);
  ASSERT_TRUE(flights.queue().ServeCycle());
  EXPECT_EQ(flights.log(), (std::vector<std::string>{"c1", "c2", "r1", "r2"}));
  EXPECT_EQ(flights.slots().free(), 2u);
  Flights::Start* third = &flights.Begin(3, 6, 7);
  EXPECT_EQ(third, second);
  EXPECT_EQ(third->items, (std::vector<int>{2, 3}));
  EXPECT_EQ(flights.slots().size(), 2u);
}

// Completions of a cycle run before its releases whichever slot scheduled them first; a pool
// that gave its events the wrong priorities would release r1 before c2.
TEST(FlightSlots, EventsKeepTheirPrioritiesAcrossSlots) {
  Flights flights;
  flights.Begin(1, 2, 4);
  flights.Begin(2, 4, 4);
  flights.Begin(3, 4, 9);
  while (flights.queue().ServeCycle()) {
  }
  EXPECT_EQ(flights.log(), (std::vector<std::string>{"c1", "c2", "c3", "r1", "r2", "r3"}));
}

// Slots keep their addresses while the pool grows past many starts in flight, and the freed
// ones return latest freed first.
TEST(FlightSlots, KeepsAddressesAsItGrowsAndReusesTheLatestFreedFirst) {
  Flights flights;
  std::vector<Flights::Start*> starts;
  for (int n = 0; n < 300; ++n) starts.push_back(&flights.Begin(n, 1, 2 + n % 3));
  for (int n = 0; n < 300; ++n) EXPECT_EQ(starts[n]->id, n) << n;
  while (flights.queue().now() < 3 && flights.queue().ServeCycle()) {
  }
  ASSERT_EQ(flights.slots().free(), 200u);  // released at cycles 2 and 3
  // Freed in the order r0 r3 ... r297 (cycle 2), then r1 r4 ... r298 (cycle 3).
  EXPECT_EQ(&flights.Begin(1000, 4, 5), starts[298]);
  EXPECT_EQ(&flights.Begin(1001, 4, 5), starts[295]);
}

// Starts whose completion asks to be prepared: each logs "p<id>" when its completion is next in
// the queue's order while another event is processed.
class PreparedFlights {
 public:
  struct Start {
    int id = 0;
  };
  void Begin(int id, int64_t completion, int64_t release) {
    Start& start = slots_.Occupy();
    start.id = id;
    slots_.Schedule(queue_, start, completion, release);
  }
  void Prepare(const Start& start) { log_.push_back("p" + std::to_string(start.id)); }
  void Complete(Start& start) { log_.push_back("c" + std::to_string(start.id)); }
  void Release(Start& start) { log_.push_back("r" + std::to_string(start.id)); }
  EventQueue& queue() { return queue_; }
  const std::vector<std::string>& log() const { return log_; }

 private:
  EventQueue queue_;
  FlightSlots<PreparedFlights, Start, &PreparedFlights::Complete, &PreparedFlights::Release,
              &PreparedFlights::Prepare>
      slots_{this};
  std::vector<std::string> log_;
};

// A completion is prepared just before the event ahead of it is processed, in this cycle or an
// earlier one; a release is never prepared, and the first event of all is not either.
TEST(FlightSlots, PreparesTheNextCompletionWhileTheEventBeforeItRuns) {
  PreparedFlights flights;
  flights.Begin(1, 2, 4);
  flights.Begin(2, 4, 4);
  flights.Begin(3, 4, 9);
  flights.Begin(4, 12, 12);
  while (flights.queue().ServeCycle()) {
  }
  EXPECT_EQ(flights.log(), (std::vector<std::string>{"p2", "c1", "p3", "c2", "c3", "r1", "r2", "p4",
                                                     "r3", "c4", "r4"}));
}

struct Unit {
  std::string kind;
  int index;
  friend std::ostream& operator<<(std::ostream& os, const Unit& u) {
    return os << u.kind << "<" << u.index << ">";
  }
};

struct Module {
  std::vector<int> queue;
};

TEST(LockUp, IsAnyQueueLeft) {
  std::map<int, Module> modules{{0, {}}, {1, {}}};
  EXPECT_FALSE(LockedUp(modules));
  modules[1].queue.push_back(7);
  EXPECT_TRUE(LockedUp(modules));
}

TEST(LockUp, ReportFramesTheSimulatorsSections) {
  std::ostringstream os;
  WriteLockUpReport(
      os,
      [](std::ostream& out) {
        WriteUnitColumn(out, Unit{"Convolution", 1});
        out << "|\n";
        WriteUnitColumn(out, Unit{"NoBracketKindName", 0});
        out << "|\n";
      },
      [](std::ostream& out) { out << "s = 1\n"; }, [](std::ostream& out) { out << "p = 2\n"; });
  EXPECT_EQ(os.str(),
            "\n!!! LOCKED !!!\n\nInstructions remaining:\n"
            "Convolution<    1>|\n"
            "NoBracketKindName<0>|\n"
            "\nSemaphore states:\ns = 1\n"
            "\nPorts left:\np = 2\n");
}

TEST(LockUp, SettledSemaphoresPassAndALeftCountNamesItsSemaphore) {
  const std::map<std::string, int32_t> settled{{"a", 0}, {"b", 0}};
  EXPECT_NO_THROW(CheckSemaphoresSettled(settled, [](int32_t c) { return c; }));
  const std::map<std::string, int32_t> left{{"a", 0}, {"b", -1}};
  try {
    CheckSemaphoresSettled(left, [](int32_t c) { return c; });
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Check failed: state == 0 b is left in inconsistent state after simulation");
  }
}

}  // namespace
}  // namespace nyra::sim
