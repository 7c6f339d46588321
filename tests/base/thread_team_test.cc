// Team sizes from the work and the OpenMP settings, and the scope that sets the calling
// thread's team.
#include "base/thread_team.h"

#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nyra::threads {
namespace {

// Restores the calling thread's OpenMP thread count.
class ThreadCount : public testing::Test {
 protected:
  void TearDown() override {
    omp_set_num_threads(saved_);
    SetMachineLoad(MachineLoad::kMeasured);
  }

 private:
  int saved_ = omp_get_max_threads();
};

TEST_F(ThreadCount, WorkBelowTheThresholdRunsOnTheCallingThread) {
  omp_set_num_threads(3);
  const int full = FullTeam();
  EXPECT_EQ(TeamFor(0, 100), 1);
  EXPECT_EQ(TeamFor(99, 100), 1);
  EXPECT_EQ(TeamFor(100, 100), full);
  EXPECT_EQ(TeamFor(std::int64_t{1} << 40, 100), full);
}

// Without OMP_NUM_THREADS a team never outgrows the CPUs the process may use, however many
// threads the host asks OpenMP for; below that it follows the host.
TEST_F(ThreadCount, FullTeamFollowsTheHostUpToTheAvailableCpus) {
  if (std::getenv("OMP_NUM_THREADS") != nullptr) GTEST_SKIP() << "OMP_NUM_THREADS is set";
  omp_set_num_threads(AvailableCpus() + 5);
  EXPECT_EQ(FullTeam(), AvailableCpus());
  omp_set_num_threads(1);
  EXPECT_EQ(FullTeam(), 1);
}

// A region whose threads wait for one another gets the calling thread alone on a busy machine,
// and TeamFor's team otherwise.
TEST_F(ThreadCount, BarrierTeamShrinksToTheCallingThreadOnABusyMachine) {
  omp_set_num_threads(4);
  const int full = FullTeam();
  ASSERT_GT(full, 1) << "the test needs two CPUs";
  const std::int64_t big = std::int64_t{1} << 40;
  SetMachineLoad(MachineLoad::kIdle);
  EXPECT_TRUE(CpusFreeFor(full));
  EXPECT_EQ(BarrierTeamFor(big, 100), full);
  EXPECT_EQ(BarrierTeamFor(99, 100), 1);
  EXPECT_EQ(BarrierTeam(), full);
  SetMachineLoad(MachineLoad::kBusy);
  EXPECT_TRUE(CpusFreeFor(1));
  EXPECT_FALSE(CpusFreeFor(2));
  EXPECT_EQ(BarrierTeamFor(big, 100), 1);
  EXPECT_EQ(BarrierTeam(), 1);
  EXPECT_EQ(TeamFor(big, 100), full);
  {
    const TeamScope team(BarrierTeam());
    int threads = 0;
#pragma omp parallel
    {
#pragma omp single
      threads = omp_get_num_threads();
    }
    EXPECT_EQ(threads, 1);
  }
}

// The pool's loops keep a few threads on a busy machine for long work: the load -> the team of a
// loop of small, middling (above the threshold, below kPoolWorkOnABusyMachine times it) or large
// work, for hosts asking for several team sizes.
TEST_F(ThreadCount, PoolTeamKeepsAFewThreadsOnABusyMachine) {
  struct Case {
    MachineLoad load;
    int host_threads;
    std::int64_t work;
    int team;  // 0: FullTeam(); -1: FullTeam() but at most kPoolTeamOnABusyMachine
  };
  const std::int64_t big = std::int64_t{1} << 40;
  const std::int64_t long_work = 100 * kPoolWorkOnABusyMachine;
  const Case cases[] = {
      {MachineLoad::kIdle, 8, big, 0},        {MachineLoad::kIdle, 8, 99, 1},
      {MachineLoad::kIdle, 8, 100, 0},        {MachineLoad::kBusy, 8, big, -1},
      {MachineLoad::kBusy, 8, long_work, -1}, {MachineLoad::kBusy, 8, long_work - 1, 1},
      {MachineLoad::kBusy, 8, 100, 1},        {MachineLoad::kBusy, 8, 99, 1},
      {MachineLoad::kBusy, 2, big, -1},       {MachineLoad::kBusy, 1, big, 1},
      {MachineLoad::kIdle, 1, big, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "load " << static_cast<int>(c.load) << ", host threads "
                                    << c.host_threads << ", work " << c.work);
    omp_set_num_threads(c.host_threads);
    SetMachineLoad(c.load);
    const int full = FullTeam();
    const int want = c.team == 0    ? full
                     : c.team == -1 ? std::min(full, kPoolTeamOnABusyMachine)
                                    : c.team;
    EXPECT_EQ(PoolTeamFor(c.work, 100), want);
  }
  EXPECT_GT(kPoolTeamOnABusyMachine, 1);
}

// Free CPUs given (the mask, the machine, other processes' runnable threads) -> whether a team
// gets its threads (BarrierTeamFor then gives the team, otherwise the calling thread alone).
TEST(CpusFreeGiven, TeamFitsTheCpusOtherProcessesLeave) {
  struct Case {
    const char* name;
    int team, available, online, elsewhere;
    bool free;
  };
  const Case cases[] = {
      {"calling thread alone on a full machine", 1, 15, 15, 40, true},
      {"unreadable load", 15, 15, 15, -1, true},
      {"idle machine", 15, 15, 15, 0, true},
      {"one spinner per CPU", 15, 15, 15, 15, false},
      {"one spinner per CPU, team of two", 2, 15, 15, 15, false},
      {"one CPU taken, full team", 15, 15, 15, 1, false},
      {"one CPU taken, team of fourteen", 14, 15, 15, 1, true},
      {"twice oversubscribed", 8, 15, 15, 30, false},
      {"load outside a mask of four", 4, 4, 16, 12, true},
      {"load past the CPUs outside the mask", 4, 4, 16, 13, false},
      {"mask larger than the online count", 4, 8, 4, 4, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CpusFreeGiven(c.team, c.available, c.online, c.elsewhere), c.free) << c.name;
  }
}

// The mask, the machine and other processes' runnable threads -> the CPUs they leave free.
TEST(FreeCpusGiven, CpusOtherProcessesLeave) {
  struct Case {
    const char* name;
    int available, online, elsewhere;
    int free;
  };
  const Case cases[] = {
      {"unreadable load", 15, 15, -1, 15},
      {"idle machine", 15, 15, 0, 15},
      {"one spinner per CPU", 15, 15, 15, 0},
      {"twice oversubscribed", 15, 15, 30, 0},
      {"a build of six jobs", 15, 15, 6, 9},
      {"load outside a mask of four", 4, 16, 12, 4},
      {"load past the CPUs outside the mask", 4, 16, 14, 2},
      {"mask larger than the online count", 8, 4, 4, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FreeCpusGiven(c.available, c.online, c.elsewhere), c.free) << c.name;
  }
}

// On a machine without a CPU free for each thread, a pool loop takes the CPUs that are free, and
// at least the floor of its work (one thread for short loops, kPoolTeamOnABusyMachine for long
// ones), never more than TeamFor's team: work, TeamFor's team, free CPUs -> the team.
TEST(PoolTeamGiven, TakesTheFreeCpusAboveTheFloorOfItsWork) {
  struct Case {
    const char* name;
    std::int64_t work;
    int team, free;
    int want;
  };
  const std::int64_t long_work = 100 * kPoolWorkOnABusyMachine;
  const int floor = kPoolTeamOnABusyMachine;
  const Case cases[] = {
      {"short loop, no CPU free", 100, 15, 0, 1},
      {"short loop, some CPUs free", 100, 15, 9, 9},
      {"short loop, one CPU free", 100, 15, 1, 1},
      {"long loop, no CPU free", long_work, 15, 0, floor},
      {"long loop, fewer free than the floor", long_work, 15, floor - 1, floor},
      {"long loop, more free than the floor", long_work, 15, 12, 12},
      {"long loop, small team", long_work, 2, 0, 2},
      {"free CPUs beyond the team", 100, 6, 40, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PoolTeamGiven(c.work, 100, c.team, c.free), c.want) << c.name;
  }
}

// The sleeping workers a loop wakes for its seats, from the CPUs they last ran on and the caller's
// CPU: first workers on CPUs of their own away from the caller's, then any away from it, then the
// rest, each in order; an unknown CPU (-1) is nobody's.
TEST(WorkersToWake, PrefersCpusOfTheirOwnAwayFromTheCaller) {
  struct Case {
    const char* name;
    std::vector<int> cpus;
    int caller_cpu;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"away from the caller first", {3, 5, 7}, 3, {1, 2}},
      {"one worker per CPU first", {3, 5, 5, 7}, 3, {1, 3}},
      {"then a CPU shared", {3, 5, 5, 7}, 3, {1, 3, 2}},
      {"the caller's CPU last", {3, 3, 5}, 3, {2, 0}},
      {"every worker on the caller's CPU", {1, 1, 1}, 1, {0, 1}},
      {"unknown CPUs are nobody's", {-1, -1, 4}, 4, {0, 1}},
      {"caller's CPU unknown", {2, 2, 3}, -1, {0, 2}},
      {"every worker", {6, 2, 6}, 6, {1, 0, 2}},
      {"no seat", {1, 2}, 3, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> chosen(c.want.size(), -1);
    WorkersToWake(c.cpus, c.caller_cpu, chosen);
    EXPECT_EQ(chosen, c.want) << c.name;
  }
}

// Two readings of other processes' runnable threads -> the load that counts: a thread that ran
// for one reading does not count, but a reading after a pause in the calls counts alone (the
// bench's spinners start while no operator runs, and must count at the first region after).
TEST(LoadThatCounts, LesserOfTwoReadingsOnTimeOtherwiseTheNewOne) {
  struct Case {
    const char* name;
    int previous, reading;
    std::int64_t late_ns;
    int counted;
  };
  const std::int64_t ms = 1000000;
  const Case cases[] = {
      {"first reading", -1, 15, 0, 15},
      {"unreadable now", 3, -1, 0, -1},
      {"a moment's thread on time", 0, 15, 0, 0},
      {"load that lasted from one reading to the next", 15, 16, 1 * ms, 15},
      {"load that ended", 15, 0, 0, 0},
      {"late by a reading life", 0, 15, 25 * ms, 0},
      {"after a pause", 0, 15, 26 * ms, 15},
      {"load that ended during a pause", 15, 2, 500 * ms, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadThatCounts(c.previous, c.reading, c.late_ns), c.counted) << c.name;
  }
}

// Processes spinning on every CPU of the machine leave no CPU free for a team of two, read
// from the machine itself once two readings in a row have seen them.
TEST_F(ThreadCount, ProcessesSpinningOnEveryCpuLeaveNoneFree) {
  const pid_t parent = getpid();
  std::vector<pid_t> children;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i < cpus; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      volatile std::uint64_t spins = 0;
      for (;;) spins = spins + 1;
    }
    children.push_back(pid);
  }
  // Readings come tens of milliseconds apart, or more on a machine this busy.
  bool free_for_two = true;
  for (int i = 0; i < 40 && free_for_two; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    free_for_two = CpusFreeFor(2);
  }
  for (const pid_t pid : children) kill(pid, SIGKILL);
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);
  EXPECT_FALSE(free_for_two);
  EXPECT_TRUE(CpusFreeFor(1));
}

TEST_F(ThreadCount, ScopeSetsTheCallingThreadsCountNestsAndRestores) {
  int fresh = 0;
  std::thread([&] { fresh = omp_get_max_threads(); }).join();
  omp_set_num_threads(4);
  {
    const TeamScope one(1);
    EXPECT_EQ(omp_get_max_threads(), 1);
    EXPECT_EQ(FullTeam(), 1);
    {
      const TeamScope two(2);
      EXPECT_EQ(omp_get_max_threads(), 2);
      int team = 0;
#pragma omp parallel
      {
#pragma omp single
        team = omp_get_num_threads();
      }
      EXPECT_EQ(team, 2);
      // Another thread keeps its own count.
      int other = 0;
      std::thread([&] { other = omp_get_max_threads(); }).join();
      EXPECT_EQ(other, fresh);
    }
    EXPECT_EQ(omp_get_max_threads(), 1);
  }
  EXPECT_EQ(omp_get_max_threads(), 4);
}

// Every item runs once, on no more threads than the team, whatever the team and the count.
TEST(ForEachItem, RunsEveryItemOnceOnAtMostTheTeam) {
  struct Case {
    std::int64_t count;
    int team;
  };
  const Case cases[] = {
      {0, 4}, {1, 8}, {5, 1}, {7, 3}, {1000, 8}, {3, 8}, {20000, AvailableCpus() + 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " items, team " << c.team);
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.count));
    std::mutex mutex;
    std::set<std::thread::id> threads;
    ForEachItem(c.count, c.team, [&](std::int64_t i) {
      runs[static_cast<std::size_t>(i)].fetch_add(1);
      const std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    for (std::int64_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << "item " << i;
    }
    EXPECT_LE(static_cast<std::int64_t>(threads.size()), std::max(c.team, 1));
    if (c.team <= 1) {
      EXPECT_LE(threads.size(), 1u);
    }
  }
}

// An item that the machine holds back (here: one that sleeps) delays only its own loop: every
// item runs once and the output has the bytes a loop on the calling thread alone gives, whichever
// item is held and whatever the team.
TEST(ForEachItem, AHeldBackItemStillGivesEveryItemOnce) {
  struct Case {
    std::int64_t count;
    int team;
    std::int64_t held;  // the item that sleeps
  };
  const Case cases[] = {{64, 4, 0}, {64, 4, 31}, {64, 4, 63}, {3, 8, 1}, {500, 3, 250}};
  const auto value = [](std::int64_t i) {
    return static_cast<std::uint32_t>(i) * 2654435761u ^ 0x5bd1e995u;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.count << " items, team " << c.team << ", item " << c.held << " held");
    std::vector<std::uint32_t> alone(static_cast<std::size_t>(c.count), 0);
    ForEachItem(c.count, 1, [&](std::int64_t i) { alone[static_cast<std::size_t>(i)] = value(i); });
    std::vector<std::uint32_t> out(static_cast<std::size_t>(c.count), 0);
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.count));
    ForEachItem(c.count, c.team, [&](std::int64_t i) {
      if (i == c.held) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      runs[static_cast<std::size_t>(i)].fetch_add(1);
      out[static_cast<std::size_t>(i)] = value(i);
    });
    for (std::int64_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << "item " << i;
    }
    EXPECT_EQ(out, alone);
  }
}

// Loops started one after another, of many sizes, some with items that give their CPU up
// (workers then finish an item while the next loop starts): every loop runs each of its own
// items once, and no worker runs an item of one loop with the body of another.
TEST(ForEachItem, ConsecutiveLoopsKeepTheirOwnItems) {
  constexpr int kLoops = 1000;
  std::vector<std::atomic<int>> runs(kLoops * 17);
  std::atomic<int> strays{0};
  for (int loop = 0; loop < kLoops; ++loop) {
    const std::int64_t count = 1 + loop % 17;
    const int team = 2 + loop % 5;
    ForEachItem(count, team, [&, loop, count](std::int64_t i) {
      if (i < 0 || i >= count) {
        strays.fetch_add(1);
        return;
      }
      if ((i + loop) % 7 == 0) std::this_thread::yield();
      runs[static_cast<std::size_t>(loop * 17 + i)].fetch_add(1);
    });
  }
  EXPECT_EQ(strays.load(), 0);
  for (int loop = 0; loop < kLoops; ++loop) {
    for (int i = 0; i < 17; ++i) {
      ASSERT_EQ(runs[static_cast<std::size_t>(loop * 17 + i)].load(), i < 1 + loop % 17 ? 1 : 0)
          << "loop " << loop << ", item " << i;
    }
  }
}

// A loop whose items each wait until every item has started needs a thread per item: the pool
// wakes that many of its sleeping workers, however many more it has, loop after loop, and a
// worker it let sleep serves a later loop. The workers fall asleep before each loop (they spin
// only tens of microseconds after one); the wait gives up after seconds, so a loop left short
// of threads fails instead of hanging.
TEST(ForEachItem, WakesAWorkerForEverySeatItNeeds) {
  const int most = std::max(AvailableCpus(), 2) + 3;
  ForEachItem(most, most, [](std::int64_t) {});  // a pool of more workers than most loops take
  const int cases[] = {2, 3, 2, most, 2, 4, 3, 2};
  for (const int team : cases) {
    SCOPED_TRACE(testing::Message() << "team " << team);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<int> started{0};
    std::atomic<int> gave_up{0};
    ForEachItem(team, team, [&](std::int64_t) {
      started.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (started.load() < team) {
        if (std::chrono::steady_clock::now() > deadline) {
          gave_up.fetch_add(1);
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    EXPECT_EQ(gave_up.load(), 0);
    EXPECT_EQ(started.load(), team);
  }
}

// A loop started inside an item runs on that item's thread; loops started by several threads
// at once (one gets the pool, the others run alone) all run every item.
TEST(ForEachItem, NestedAndConcurrentLoopsRunEveryItem) {
  std::atomic<int> outer{0};
  std::atomic<int> inner{0};
  std::atomic<int> moved{0};
  ForEachItem(16, 4, [&](std::int64_t) {
    const std::thread::id self = std::this_thread::get_id();
    ForEachItem(10, 4, [&](std::int64_t) {
      if (std::this_thread::get_id() != self) moved.fetch_add(1);
      inner.fetch_add(1);
    });
    outer.fetch_add(1);
  });
  EXPECT_EQ(outer.load(), 16);
  EXPECT_EQ(inner.load(), 160);
  EXPECT_EQ(moved.load(), 0);

  std::vector<std::thread> callers;
  std::vector<std::int64_t> sums(6, 0);
  for (std::size_t t = 0; t < sums.size(); ++t) {
    callers.emplace_back([&sums, t] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::int64_t> values(257, 0);
        ForEachItem(257, 8, [&](std::int64_t i) { values[static_cast<std::size_t>(i)] = i + 1; });
        for (std::int64_t v : values) sums[t] += v;
      }
    });
  }
  for (std::thread& c : callers) c.join();
  for (std::int64_t sum : sums) EXPECT_EQ(sum, 50 * 257 * 258 / 2);
}

// An item that throws: the call rethrows its exception (of the lowest item when several throw
// on the calling thread alone), once no item is in flight, and the pool serves the next loop:
// count, team, the items that throw -> the items whose exception may come out.
TEST(ForEachItem, CarriesAnItemsExceptionToTheCaller) {
  struct Case {
    const char* name;
    std::int64_t count;
    int team;
    std::vector<std::int64_t> throwing;
    std::vector<std::int64_t> may_come_out;
  };
  const Case cases[] = {
      {"first item, pool", 64, 4, {0}, {0}},
      {"last item, pool", 64, 4, {63}, {63}},
      {"middle item, large team", 1000, AvailableCpus() + 3, {500}, {500}},
      {"several, alone", 64, 1, {40, 7, 20}, {7}},
      {"several, pool", 64, 4, {40, 7, 20}, {7, 20, 40}},
      {"every item, pool", 32, 8, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> throwing = c.throwing;
    std::vector<std::int64_t> may_come_out = c.may_come_out;
    if (throwing.empty()) {
      for (std::int64_t i = 0; i < c.count; ++i) throwing.push_back(i);
      may_come_out = throwing;
    }
    std::atomic<int> running{0};
    std::atomic<int> in_flight_at_throw{-1};
    std::int64_t thrown = -1;
    try {
      ForEachItem(c.count, c.team, [&](std::int64_t i) {
        running.fetch_add(1);
        if (std::find(throwing.begin(), throwing.end(), i) != throwing.end()) {
          running.fetch_sub(1);
          throw std::invalid_argument(std::to_string(i));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        running.fetch_sub(1);
      });
      ADD_FAILURE() << "no exception came out";
    } catch (const std::invalid_argument& e) {
      thrown = std::stoll(e.what());
      in_flight_at_throw = running.load();
    }
    EXPECT_NE(std::find(may_come_out.begin(), may_come_out.end(), thrown), may_come_out.end())
        << "item " << thrown;
    EXPECT_EQ(in_flight_at_throw.load(), 0);
    std::atomic<int> after{0};
    ForEachItem(100, c.team, [&](std::int64_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 100);
  }
}

// An exception thrown in a loop started inside an item reaches the outer loop's caller.
TEST(ForEachItem, CarriesAnExceptionOutOfANestedLoop) {
  std::atomic<int> inner_runs{0};
  try {
    ForEachItem(8, 4, [&](std::int64_t outer) {
      ForEachItem(8, 4, [&](std::int64_t inner) {
        inner_runs.fetch_add(1);
        if (outer == 3 && inner == 5) throw std::runtime_error("inner 3.5");
      });
    });
    ADD_FAILURE() << "no exception came out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inner 3.5");
  }
  EXPECT_GE(inner_runs.load(), 6);
}

// A child process made by fork() while the pool has workers runs its loops to the end.
TEST(ForEachItem, RunsInAForkedChild) {
  std::atomic<int> parent{0};
  ForEachItem(64, 4, [&](std::int64_t) { parent.fetch_add(1); });
  ASSERT_EQ(parent.load(), 64);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> items{0};
    ForEachItem(1000, 4, [&](std::int64_t) { items.fetch_add(1); });
    _exit(items.load() == 1000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The calling thread's policy, priority (120 + its nice value for the default policies) and time
// slice in nanoseconds, as the kernel reports them in /proc (slice -1 where it does not report
// one; policy -1 when unreadable).
struct Scheduling {
  long policy = -1;
  long prio = -1;
  long slice = -1;
  bool operator==(const Scheduling&) const = default;
};

Scheduling OwnScheduling() {
  Scheduling s;
  std::FILE* file = std::fopen("/proc/thread-self/sched", "r");
  if (file == nullptr) return s;
  char line[256];
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    const std::string key(line, static_cast<std::size_t>(colon - line));
    long* field = key.rfind("policy ", 0) == 0     ? &s.policy
                  : key.rfind("prio ", 0) == 0     ? &s.prio
                  : key.rfind("se.slice ", 0) == 0 ? &s.slice
                                                   : nullptr;
    if (field != nullptr) *field = std::atol(colon + 1);
  }
  std::fclose(file);
  return s;
}

// The pool's workers run in turns of the kernel's shortest slice (where the kernel reports the
// slices it gives) with the policy and nice value of the thread that started them, and a loop
// leaves its calling thread as it was. Each case runs in a child process, whose pool is new and
// so started by a thread of the case's policy and nice value.
TEST(ForEachItem, WorkersTakeShortSlicesAndKeepTheStartersPolicy) {
  struct Case {
    int policy;
    int nice;
    bool short_slices;
  };
  const Case cases[] = {{SCHED_OTHER, 0, true},
                        {SCHED_OTHER, 5, true},
                        {SCHED_BATCH, 3, true},
                        {SCHED_IDLE, 0, false}};
  const Scheduling here = OwnScheduling();
  ASSERT_NE(here.policy, -1);
  enum Outcome {
    kPassed,
    kSetUp,
    kNoWorker,
    kPolicyChanged,
    kSliceNotShort,
    kSliceChanged,
    kCallerChanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "policy " << c.policy << ", nice " << c.nice);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const sched_param param{};
      if (sched_setscheduler(0, c.policy, &param) != 0) _exit(kSetUp);
      if (setpriority(PRIO_PROCESS, 0, c.nice) != 0) _exit(kSetUp);
      const Scheduling before = OwnScheduling();
      const auto caller = static_cast<pid_t>(syscall(SYS_gettid));
      std::mutex mutex;
      std::vector<Scheduling> workers;
      ForEachItem(64, 4, [&](std::int64_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (static_cast<pid_t>(syscall(SYS_gettid)) == caller) return;
        const Scheduling s = OwnScheduling();
        const std::lock_guard<std::mutex> lock(mutex);
        workers.push_back(s);
      });
      if (workers.empty()) _exit(kNoWorker);
      for (const Scheduling& w : workers) {
        if (w.policy != before.policy || w.prio != before.prio) _exit(kPolicyChanged);
        if (before.slice != -1 && c.short_slices && w.slice != 100'000) _exit(kSliceNotShort);
        if (!c.short_slices && w.slice != before.slice) _exit(kSliceChanged);
      }
      if (!(OwnScheduling() == before)) _exit(kCallerChanged);
      _exit(kPassed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const char* const outcomes[] = {"passed",
                                    "the case's policy could not be set",
                                    "no worker took an item",
                                    "a worker's policy or nice value differs from the starter's",
                                    "a worker's slice is not the shortest",
                                    "a worker's slice changed",
                                    "the calling thread's scheduling changed"};
    const int outcome = WEXITSTATUS(status);
    EXPECT_EQ(outcome, kPassed) << (outcome <= kCallerChanged ? outcomes[outcome] : "exit code");
  }
}

}  // namespace
}  // namespace nyra::threads
