// Team sizes from the process's CPU affinity, the OpenMP settings and the operator's work.
#include "base/thread_team.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

namespace {

// The first `size` - 1 bytes of the file at `path` with a terminating 0; false when unreadable.
bool ReadHead(const char* path, char* text, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, text, size - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

// The machine's runnable threads, the "R" of /proc/loadavg's "R/T" field; -1 when unreadable.
int RunnableOnMachine() {
  char text[128];
  if (!ReadHead("/proc/loadavg", text, sizeof(text))) return -1;
  const char* field = text;
  for (int i = 0; i < 3 && field != nullptr; ++i) {
    field = std::strchr(field, ' ');
    if (field != nullptr) ++field;
  }
  if (field == nullptr) return -1;
  return std::atoi(field);
}

// This process's threads in state R (running or waiting for a CPU): its spinning workers count
// on the machine too, but they give their CPU up to the team.
int RunnableInProcess() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  int runnable = 0;
  char path[sizeof("/proc/self/task//stat") + sizeof(dirent::d_name)];
  char text[512];
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::snprintf(path, sizeof(path), "/proc/self/task/%s/stat", task->d_name);
    if (!ReadHead(path, text, sizeof(text))) continue;
    // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last.
    const char* name_end = std::strrchr(text, ')');
    if (name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'R') ++runnable;
  }
  ::closedir(tasks);
  return runnable;
}

// How long a reading of the load holds: long against the cost of one (a file per thread of the
// process: some 200 microseconds with two dozen threads on a busy machine), short against the
// time a load lasts.
constexpr std::chrono::milliseconds kLoadReadingLife{25};
// Readings are at least this many times their own duration apart.
constexpr std::int64_t kReadingsApart = 100;

std::atomic<MachineLoad> load_mode{MachineLoad::kMeasured};
// Runnable threads of other processes at the last reading and the least of the last two (a
// load counts once it has lasted from one reading to the next: a thread that runs for a moment
// does not shrink the teams); -1 before a reading, or when unreadable.
std::atomic<int> last_reading{-1};
std::atomic<int> runnable_elsewhere{-1};
std::atomic<std::int64_t> next_reading_ns{0};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int RunnableElsewhere() {
  const std::int64_t now = NowNs();
  std::int64_t due = next_reading_ns.load(std::memory_order_relaxed);
  // One thread reads; the others take the last reading meanwhile.
  if (now >= due && next_reading_ns.compare_exchange_strong(
                        due, now + std::chrono::nanoseconds(kLoadReadingLife).count(),
                        std::memory_order_relaxed)) {
    const int machine = RunnableOnMachine();
    const int reading = machine < 0 ? -1 : std::max(machine - RunnableInProcess(), 0);
    const int previous = last_reading.exchange(reading, std::memory_order_relaxed);
    runnable_elsewhere.store(LoadThatCounts(previous, reading, now - due),
                             std::memory_order_relaxed);
    // A process of many threads reads that many files: its readings come further apart, so
    // that reading never takes more than about a percent of one thread.
    const std::int64_t done = NowNs();
    const std::int64_t life = std::chrono::nanoseconds(kLoadReadingLife).count();
    next_reading_ns.store(done + std::max(life, kReadingsApart * (done - now)),
                          std::memory_order_relaxed);
  }
  return runnable_elsewhere.load(std::memory_order_relaxed);
}

}  // namespace

int LoadThatCounts(int previous, int reading, std::int64_t late_ns) {
  if (previous < 0 || reading < 0) return reading;
  if (late_ns > std::chrono::nanoseconds(kLoadReadingLife).count()) return reading;
  return std::min(previous, reading);
}

int FreeCpusGiven(int available, int online, int elsewhere) {
  if (elsewhere < 0) return available;
  // Other processes may run outside the affinity mask: count them inside it only past the
  // CPUs outside.
  const int outside = std::max(online - available, 0);
  return std::max(available - std::max(elsewhere - outside, 0), 0);
}

bool CpusFreeGiven(int team, int available, int online, int elsewhere) {
  if (team <= 1 || elsewhere < 0) return true;
  return team <= FreeCpusGiven(available, online, elsewhere);
}

namespace {

int OnlineCpus() {
  static const int online = std::max(static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)), 1);
  return online;
}

}  // namespace

bool CpusFreeFor(int team) {
  if (team <= 1) return true;
  switch (load_mode.load(std::memory_order_relaxed)) {
    case MachineLoad::kIdle:
      return true;
    case MachineLoad::kBusy:
      return false;
    case MachineLoad::kMeasured:
      break;
  }
  return CpusFreeGiven(team, AvailableCpus(), OnlineCpus(), RunnableElsewhere());
}

int FreeCpus() {
  switch (load_mode.load(std::memory_order_relaxed)) {
    case MachineLoad::kIdle:
      return AvailableCpus();
    case MachineLoad::kBusy:
      return 0;
    case MachineLoad::kMeasured:
      break;
  }
  return FreeCpusGiven(AvailableCpus(), OnlineCpus(), RunnableElsewhere());
}

int BarrierTeamFor(std::int64_t work, std::int64_t min_work) {
  const int team = TeamFor(work, min_work);
  return CpusFreeFor(team) ? team : 1;
}

int BarrierTeam() { return BarrierTeamFor(1, 0); }

int PoolTeamFor(std::int64_t work, std::int64_t min_work) {
  const int team = TeamFor(work, min_work);
  if (CpusFreeFor(team)) return team;
  return PoolTeamGiven(work, min_work, team, FreeCpus());
}

int PoolTeamGiven(std::int64_t work, std::int64_t min_work, int team, int free) {
  const int busy =
      work / kPoolWorkOnABusyMachine < min_work ? 1 : std::min(team, kPoolTeamOnABusyMachine);
  return std::max(busy, std::min(team, free));
}

void SetMachineLoad(MachineLoad load) { load_mode.store(load, std::memory_order_relaxed); }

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

// Sleeps while `word` holds `expected` (or until a spurious wake-up).
void WaitFutex(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
}

// Wakes the thread waiting on `word`.
void WakeFutex(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

// Sleeps while `word` holds `expected` (or until a spurious wake-up), for a wake that names one of
// the bits of `bits`.
void WaitFutexBits(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t bits) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
            nullptr, nullptr, bits);
}

// Wakes, in one call, every thread waiting on `word` for one of the bits of `bits`.
void WakeFutexBits(std::atomic<std::uint32_t>& word, std::uint32_t bits) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE,
            std::numeric_limits<int>::max(), nullptr, nullptr, bits);
}

// The shortest time slice the kernel grants a thread of the default policies on request.
constexpr std::uint64_t kWorkerSliceNs = 100'000;
// The kernel's sched_attr (the system headers of the C library do not declare it), and the one
// flag of it that a request may keep as it reads it (the others ask for other changes).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t util_min;
  std::uint32_t util_max;
};
constexpr std::uint64_t kResetOnFork = 0x01;

// Asks for the shortest time slice for the calling thread, with its policy and nice value kept;
// nothing for a real-time thread, nor where the kernel has no such request (it then keeps the
// slice it gives every thread). Beside a process that spins on the same CPU, a thread woken with
// a shorter slice than the one running takes the CPU at once instead of after that one's slice
// (a few milliseconds), so a worker woken for a loop joins it while its items are still there,
// and one woken from a wait gets on with its work. Its share of the CPU does not change: it runs
// in shorter turns.
void AskForShortSlices() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) != 0) return;
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return;
  attr.size = sizeof(attr);
  attr.flags &= kResetOnFork;
  attr.runtime = kWorkerSliceNs;
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

// Set on the pool's workers and on a calling thread while it runs items: a loop started there
// runs on that thread alone.
thread_local bool in_items = false;

// The pool's loop: one ForEachItem call at a time. `ticket` holds the loop's number in its high
// half and the next item in its low half, so that a worker that comes late, or that the machine
// held back between two items, takes no item of a later loop. `unfinished` counts the items not
// yet run to their end: the call waits for those only, never for a worker between items.
struct Loop {
  ItemFunction fn = nullptr;
  void* context = nullptr;
  std::int64_t count = 0;
  std::atomic<std::uint64_t> ticket{0};
  std::atomic<std::int64_t> unfinished{0};
  // The number of the last loop whose items have all ended, set by the thread that ended the
  // last one after `unfinished` reached 0 and waited on by the calling thread (a futex word):
  // the call returns only after it is set, so no thread writes it for a loop already returned.
  // `sleeping` while the calling thread sleeps on it.
  std::atomic<std::uint32_t> ended{0};
  std::atomic<bool> sleeping{false};
  int seats = 0;
  // Set once an item has thrown: the items not yet taken are then passed over, and the calling
  // thread rethrows the exception of the lowest item that threw.
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  std::int64_t error_item = 0;

  void Fail(std::int64_t item, std::exception_ptr thrown) {
    const std::lock_guard<std::mutex> lock(error_mutex);
    if (error == nullptr || item < error_item) {
      error = std::move(thrown);
      error_item = item;
    }
    failed.store(true, std::memory_order_relaxed);
  }
};

constexpr int kItemBits = 32;
constexpr std::int64_t kMostPoolItems = std::int64_t{1} << kItemBits;

// Runs the items of loop number `number` (of `count` items, body `fn`) while any is left.
void RunItems(Loop& loop, std::uint32_t number, std::int64_t count, ItemFunction fn,
              void* context) {
  std::uint64_t ticket = loop.ticket.load(std::memory_order_relaxed);
  for (;;) {
    if ((ticket >> kItemBits) != number) return;
    const auto item = static_cast<std::int64_t>(ticket & (kMostPoolItems - 1));
    if (item >= count) return;
    if (!loop.ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed)) {
      continue;
    }
    if (!loop.failed.load(std::memory_order_relaxed)) {
      try {
        fn(context, item);
      } catch (...) {
        loop.Fail(item, std::current_exception());
      }
    }
    if (loop.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      loop.ended.store(number);
      if (loop.sleeping.load()) WakeFutex(loop.ended);
    }
    ticket = loop.ticket.load(std::memory_order_relaxed);
  }
}

// Every item of a loop run on the calling thread alone.
void RunAllItems(std::int64_t count, ItemFunction fn, void* context) {
  for (std::int64_t item = 0; item < count; ++item) fn(context, item);
}

// The workers; never destroyed (they sleep on the condition variable when the process ends).
class Pool {
 public:
  // Runs `count` items with up to `helpers` workers; false when another loop holds the pool.
  bool Run(std::int64_t count, int helpers, ItemFunction fn, void* context) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    std::uint32_t number = 0;
    std::uint32_t wake = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      while (static_cast<int>(workers_.size()) < helpers) {
        workers_.push_back(Worker{});
        sleeper_cpus_.push_back(-1);
        sleeper_workers_.push_back(0);
        chosen_.push_back(0);
        std::thread(&Pool::Work, this, workers_.size() - 1).detach();
      }
      number = ++loops_;
      loop_.fn = fn;
      loop_.context = context;
      loop_.count = count;
      loop_.seats = helpers;
      loop_.failed.store(false, std::memory_order_relaxed);
      loop_.error = nullptr;
      loop_.unfinished.store(count, std::memory_order_relaxed);
      loop_.sleeping.store(false, std::memory_order_relaxed);
      loop_.ticket.store(std::uint64_t{number} << kItemBits, std::memory_order_relaxed);
      open_ = true;
      wake_word_.store(
          static_cast<std::uint32_t>(generation_.fetch_add(1, std::memory_order_release) + 1),
          std::memory_order_relaxed);
      wake = ChooseSleepers(helpers);
    }
    if (wake != 0) WakeFutexBits(wake_word_, wake);
    in_items = true;
    RunItems(loop_, number, count, fn, context);
    in_items = false;
    // The items in flight may be short: spin a little, then sleep until the last one ends. A
    // yield would not do (nor std::atomic::wait, which yields before it sleeps): beside other
    // runnable threads the scheduler gives a yielding thread its CPU back only after their time
    // slices, long after the item ended, while a thread that slept is soon taken back.
    for (int spins = 0; spins < kCallerSpins && loop_.ended.load() != number; ++spins) Pause();
    // The thread that ends the last item sets `ended` before it reads `sleeping`: it wakes this
    // thread, or this thread finds `ended` set.
    loop_.sleeping.store(true);
    for (std::uint32_t seen = loop_.ended.load(); seen != number; seen = loop_.ended.load()) {
      WaitFutex(loop_.ended, seen);
    }
    {
      // No worker takes a seat from here on; one that holds a seat finds no item left.
      const std::lock_guard<std::mutex> lock(mutex_);
      open_ = false;
    }
    // Every item has ended: no other thread touches the error any more.
    if (loop_.error != nullptr) std::rethrow_exception(std::exchange(loop_.error, nullptr));
    return true;
  }

 private:
  // A worker spins this many pauses for the next loop (tens of microseconds, so that the loops
  // of consecutive operators find it awake) before it sleeps.
  static constexpr int kSpins = 2000;
  // The calling thread spins this many pauses for the items in flight before it sleeps.
  static constexpr int kCallerSpins = 4096;

  void Work(std::size_t index) {
    in_items = true;
    AskForShortSlices();
    const std::uint32_t bit = WakeBit(index);
    std::uint64_t seen = 0;
    for (;;) {
      for (int i = 0; i < kSpins && generation_.load(std::memory_order_acquire) == seen; ++i) {
        Pause();
      }
      bool seated = false;
      std::uint32_t number = 0;
      std::int64_t count = 0;
      ItemFunction fn = nullptr;
      void* context = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (generation_.load(std::memory_order_relaxed) == seen) {
          // Asleep until a loop chooses this worker, which it does under the mutex.
          workers_[index] = Worker{.asleep = true, .cpu = sched_getcpu()};
          ++sleeping_;
          while (workers_[index].asleep) {
            const std::uint32_t word = wake_word_.load(std::memory_order_relaxed);
            lock.unlock();
            WaitFutexBits(wake_word_, word, bit);
            lock.lock();
          }
        }
        seen = generation_.load(std::memory_order_relaxed);
        const std::uint64_t ticket = loop_.ticket.load(std::memory_order_relaxed);
        if (open_ && loop_.seats > 0 &&
            static_cast<std::int64_t>(ticket & (kMostPoolItems - 1)) < loop_.count) {
          --loop_.seats;
          seated = true;
          number = static_cast<std::uint32_t>(ticket >> kItemBits);
          count = loop_.count;
          fn = loop_.fn;
          context = loop_.context;
        }
      }
      // The body and its context stay valid while an item of this loop is unfinished, and this
      // worker only runs an item it took from the loop's ticket.
      if (seated) RunItems(loop_, number, count, fn, context);
    }
  }

  // A worker's bit of the wake word: the wake of a loop names the bits of the workers it chose
  // (in a pool of more than 32 workers, a worker woken for another with its bit sleeps again).
  static std::uint32_t WakeBit(std::size_t index) { return std::uint32_t{1} << (index % 32); }

  // Takes up to `seats` sleeping workers out of their sleep (all of them when they are no more
  // than that), and returns their bits for the wake. Under the mutex.
  std::uint32_t ChooseSleepers(int seats) {
    if (sleeping_ == 0 || seats <= 0) return 0;
    std::size_t sleepers = 0;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      if (!workers_[i].asleep) continue;
      sleeper_cpus_[sleepers] = workers_[i].cpu;
      sleeper_workers_[sleepers++] = i;
    }
    const std::size_t woken = std::min(sleepers, static_cast<std::size_t>(seats));
    const std::span<int> chosen(chosen_.data(), woken);
    if (woken == sleepers) {
      for (std::size_t i = 0; i < woken; ++i) chosen[i] = static_cast<int>(i);
    } else {
      WorkersToWake({sleeper_cpus_.data(), sleepers}, sched_getcpu(), chosen);
    }
    std::uint32_t bits = 0;
    for (const int c : chosen) {
      const std::size_t worker = sleeper_workers_[static_cast<std::size_t>(c)];
      workers_[worker].asleep = false;
      bits |= WakeBit(worker);
    }
    sleeping_ -= static_cast<int>(woken);
    return bits;
  }

  // A worker as the loops see it: whether it sleeps until a loop wakes it, and the CPU it last
  // ran on before it fell asleep.
  struct Worker {
    bool asleep = false;
    int cpu = -1;
  };

  std::mutex busy_;  // held by the calling thread of the loop being run
  std::mutex mutex_;
  std::atomic<std::uint64_t> generation_{0};
  // The low half of `generation_`, set with it under the mutex: the futex word the workers sleep
  // on, so that one that a loop chose after it last read the word does not fall asleep.
  std::atomic<std::uint32_t> wake_word_{0};
  Loop loop_;
  bool open_ = false;        // whether loop_ takes workers
  std::uint32_t loops_ = 0;  // the number of the last loop (wraps)
  std::vector<Worker> workers_;
  int sleeping_ = 0;  // workers with `asleep` set
  // Scratch of ChooseSleepers, one entry per worker: the sleepers' CPUs and workers, the choice.
  std::vector<int> sleeper_cpus_;
  std::vector<std::size_t> sleeper_workers_;
  std::vector<int> chosen_;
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

void WorkersToWake(std::span<const int> cpus, int caller_cpu, std::span<int> chosen) {
  std::size_t taken = 0;
  const auto is_chosen = [&](std::size_t worker) {
    return std::find(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(taken),
                     static_cast<int>(worker)) !=
           chosen.begin() + static_cast<std::ptrdiff_t>(taken);
  };
  const auto cpu_chosen = [&](int cpu) {
    for (std::size_t i = 0; i < taken; ++i) {
      if (cpus[static_cast<std::size_t>(chosen[i])] == cpu) return true;
    }
    return false;
  };
  // Pass 0: CPUs of their own away from the caller's; 1: away from the caller's; 2: any.
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t worker = 0; worker < cpus.size() && taken < chosen.size(); ++worker) {
      if (is_chosen(worker)) continue;
      const int cpu = cpus[worker];
      const bool on_caller = cpu >= 0 && cpu == caller_cpu;
      if (pass < 2 && on_caller) continue;
      if (pass == 0 && cpu >= 0 && cpu_chosen(cpu)) continue;
      chosen[taken++] = static_cast<int>(worker);
    }
  }
}

void ForEachItem(std::int64_t count, int team, ItemFunction fn, void* context) {
  if (count <= 0) return;
  const int helpers = static_cast<int>(std::min<std::int64_t>(team, count) - 1);
  if (helpers < 1 || in_items || count >= kMostPoolItems ||
      !ThePool().Run(count, helpers, fn, context)) {
    RunAllItems(count, fn, context);
  }
}

}  // namespace nyra::threads
