// Team sizes from the process's CPU affinity, the OpenMP settings and the operator's work.
#include "thread_team.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace nyra::threads {

int AvailableCpus() {
  static const int cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
  }();
  return cpus;
}

int FullTeam() {
  static const bool count_asked = std::getenv("OMP_NUM_THREADS") != nullptr;
  const int threads = std::max(omp_get_max_threads(), 1);
  return count_asked ? threads : std::min(threads, AvailableCpus());
}

int TeamFor(std::int64_t work, std::int64_t min_work) { return work < min_work ? 1 : FullTeam(); }

TeamScope::TeamScope(int threads) : saved_(omp_get_max_threads()) {
  omp_set_num_threads(std::max(threads, 1));
}

TeamScope::~TeamScope() { omp_set_num_threads(saved_); }

namespace {

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Set on the pool's workers and on a calling thread while it runs items: a loop started there
// runs on that thread alone.
thread_local bool in_items = false;

// One ForEachItem call. `seats` and the pool's pointer to the loop change under the pool's lock;
// a worker counts itself into `inside` before it takes items and out once it takes none.
struct Loop {
  ItemFunction fn;
  void* context;
  std::int64_t count;
  std::atomic<std::int64_t> next{0};
  std::atomic<int> inside{0};
  int seats = 0;
};

void RunItems(Loop& loop) {
  for (;;) {
    const std::int64_t item = loop.next.fetch_add(1, std::memory_order_relaxed);
    if (item >= loop.count) return;
    loop.fn(loop.context, item);
  }
}

// The workers; never destroyed (they sleep on the condition variable when the process ends).
class Pool {
 public:
  // Runs `loop` with up to `helpers` workers; false when another loop holds the pool.
  bool Run(Loop& loop, int helpers) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      while (static_cast<int>(workers_) < helpers) {
        std::thread(&Pool::Work, this).detach();
        ++workers_;
      }
      loop.seats = helpers;
      loop_ = &loop;
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    in_items = true;
    RunItems(loop);
    in_items = false;
    {
      // No worker joins from here on; the ones inside finish the items they hold.
      const std::lock_guard<std::mutex> lock(mutex_);
      loop_ = nullptr;
    }
    for (int spins = 0; loop.inside.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins < 4096) {
        Pause();
      } else {
        std::this_thread::yield();
      }
    }
    return true;
  }

 private:
  // A worker spins this many pauses for the next loop (tens of microseconds, so that the loops
  // of consecutive operators find it awake) before it sleeps.
  static constexpr int kSpins = 2000;

  void Work() {
    in_items = true;
    std::uint64_t seen = 0;
    for (;;) {
      for (int i = 0; i < kSpins && generation_.load(std::memory_order_acquire) == seen; ++i) {
        Pause();
      }
      Loop* loop = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
        seen = generation_.load(std::memory_order_relaxed);
        if (loop_ != nullptr && loop_->seats > 0 &&
            loop_->next.load(std::memory_order_relaxed) < loop_->count) {
          loop = loop_;
          --loop->seats;
          loop->inside.fetch_add(1, std::memory_order_relaxed);
        }
      }
      if (loop == nullptr) continue;
      RunItems(*loop);
      loop->inside.fetch_sub(1, std::memory_order_release);
    }
  }

  std::mutex busy_;  // held by the calling thread of the loop being run
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<std::uint64_t> generation_{0};
  Loop* loop_ = nullptr;
  unsigned workers_ = 0;
};

// The pool; a child process made by fork() gets a fresh one, since the workers and the state of
// the locks do not cross into it.
Pool* pool = nullptr;

Pool& ThePool() {
  static const bool made = [] {
    pool = new Pool;
    pthread_atfork(nullptr, nullptr, [] { pool = new Pool; });
    return true;
  }();
  static_cast<void>(made);
  return *pool;
}

}  // namespace

void ForEachItem(std::int64_t count, int team, ItemFunction fn, void* context) {
  if (count <= 0) return;
  Loop loop;
  loop.fn = fn;
  loop.context = context;
  loop.count = count;
  const int helpers = static_cast<int>(std::min<std::int64_t>(team, count) - 1);
  if (helpers < 1 || in_items || !ThePool().Run(loop, helpers)) RunItems(loop);
}

}  // namespace nyra::threads
