// Worker pool: thread count, exception transport, draining, and the order of the two
// pools of a compile.
#include "base/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compile/compile_pools.h"

namespace {

// Blocks each caller until `count` callers have arrived; gives up after a generous
// deadline so that a pool with too few workers fails the test instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : remaining_(count) {}
  bool Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--remaining_ == 0) cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int remaining_;
};

// The CPUs the calling thread may run on.
int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

TEST(ThreadPool, ZeroThreadsMeansOnePerCpuTheProcessMayUse) {
  if (std::getenv("OMP_NUM_THREADS") != nullptr) GTEST_SKIP() << "OMP_NUM_THREADS is set";
  thread_pool pool(0);
  EXPECT_EQ(pool.worker_count(), static_cast<std::uint64_t>(AllowedCpus()));
}

// A process pinned to one CPU of a larger machine (a container's or a CI runner's share) gets
// one worker, not one per core of the machine. The pool is made in a fresh process that pins
// itself first: the library reads the affinity mask once.
TEST(ThreadPool, ZeroThreadsInAProcessPinnedToOneCpuMeansOneWorker) {
  if (std::getenv("OMP_NUM_THREADS") != nullptr) GTEST_SKIP() << "OMP_NUM_THREADS is set";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) std::_Exit(2);
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (sched_setaffinity(0, sizeof(set), &set) != 0) std::_Exit(2);
        thread_pool pool(0);
        std::_Exit(pool.worker_count() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ThreadPool, RunsTasksOnExactlyTheRequestedThreads) {
  constexpr unsigned kThreads = 3;
  Rendezvous all_running(kThreads);
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  std::atomic<int> met{0};
  {
    thread_pool pool(kThreads);
    EXPECT_EQ(pool.worker_count(), kThreads);
    std::vector<std::future<bool>> futures;
    // The first kThreads tasks can only all pass the rendezvous if they run at once.
    for (unsigned i = 0; i < kThreads; ++i) {
      futures.push_back(pool.submit([&] {
        if (all_running.Arrive()) ++met;
        std::lock_guard<std::mutex> lock(ids_mutex);
        ids.insert(std::this_thread::get_id());
      }));
    }
    for (int i = 0; i < 30; ++i) {
      futures.push_back(pool.submit([&] {
        std::lock_guard<std::mutex> lock(ids_mutex);
        ids.insert(std::this_thread::get_id());
      }));
    }
    for (auto& f : futures) EXPECT_TRUE(f.get());
  }
  EXPECT_EQ(met.load(), static_cast<int>(kThreads));
  EXPECT_EQ(ids.size(), kThreads);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(ThreadPool, SingleWorkerTakesTasksInSubmissionOrder) {
  std::vector<int> order;
  {
    thread_pool pool(1);
    for (int i = 0; i < 10; ++i) pool.submit([&order, i] { order.push_back(i); });
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ThreadPool, RethrowsTaskExceptionToItsWaiterAndGoesOn) {
  thread_pool pool(1);
  auto failing = pool.submit([] { throw std::invalid_argument("bad tile 3"); });
  std::atomic<bool> ran{false};
  auto next = pool.submit([&] { ran = true; });
  try {
    failing.get();
    FAIL() << "the task's exception was not rethrown";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad tile 3");
  }
  EXPECT_TRUE(next.get());
  EXPECT_TRUE(ran);
}

TEST(ThreadPool, EmptyTaskFailsItsFutureNotTheWorker) {
  thread_pool pool(1);
  auto empty = pool.submit(std::function<void()>());
  EXPECT_THROW(empty.get(), std::bad_function_call);
  EXPECT_TRUE(pool.submit([] {}).get());
}

TEST(ThreadPool, DestructorRunsEveryQueuedTask) {
  std::atomic<int> done{0};
  {
    thread_pool pool(2);
    for (int i = 0; i < 200; ++i) {
      pool.submit([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 200);
}

TEST(ThreadPool, YieldingPoolWorksWithoutIdleSleep) {
  std::atomic<int> done{0};
  {
    thread_pool pool(2, 0);
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 50);
}

// Subgraph tasks that submit to the search pool late, after the pools go out of scope
// unawaited: the search pool must still accept and run their work.
TEST(CompilePools, SearchPoolOutlivesEverySubgraphTask) {
  std::atomic<int> searches{0};
  {
    nyra::compile::CompilePools pools(2);
    for (int i = 0; i < 6; ++i) {
      pools.subgraphs.submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto part = pools.search.submit([&] { ++searches; });
        part.get();
      });
    }
  }
  EXPECT_EQ(searches.load(), 6);
}

// A worker thread the system refuses to start: the compile's pools name the option and keep the
// system's text (before, the bare "Resource temporarily unavailable" left the host guessing).
// The child makes every new thread ask for a stack larger than any address space.
TEST(CompilePools, ThreadTheSystemRefusesNamesTheOption) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0 ||
            pthread_attr_setstacksize(&attr, std::size_t{1} << 50) != 0 ||
            pthread_setattr_default_np(&attr) != 0) {
          std::_Exit(2);
        }
        try {
          const nyra::compile::CompilePools pools(3);
        } catch (const std::runtime_error& e) {
          std::fprintf(stderr, "%s\n", e.what());
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      testing::ExitedWithCode(0),
      "Config option 'compiler_workers' is 3, and the compiler could not start that many worker "
      "threads: Resource temporarily unavailable");
}

}  // namespace
