// How many threads a parallel loop or a oneDNN primitive gets: the CPUs the process may use,
// and only for work large enough to pay for waking them. A busy machine is the normal case:
// every thread of a team that cannot find a free CPU holds the whole team back.
#pragma once

#include <cstdint>
#include <span>

namespace nyra::threads {

// The CPUs of the process's affinity mask (sched_getaffinity), read once; 1 when it cannot
// tell. This, not the machine's core count, bounds a team: a process pinned to four CPUs of
// a large machine gets teams of four.
int AvailableCpus();

// The team a large operator started on the calling thread gets: the calling thread's OpenMP
// thread count (OMP_NUM_THREADS or the host's omp_set_num_threads), at most AvailableCpus()
// unless OMP_NUM_THREADS asks for more. At least 1.
int FullTeam();

// 1 when `work` is below `min_work` (the operator runs on the calling thread), FullTeam()
// otherwise. The two sizes only: the OpenMP runtime keeps its idle threads between teams of
// one size, and a team of another size makes it end threads and start new ones.
int TeamFor(std::int64_t work, std::int64_t min_work);

// Whether the machine has a CPU free now for each thread of a team of `team`: the CPUs of the
// process's affinity mask less those the runnable threads of other processes take, the count
// read from /proc at most every few milliseconds and taken as the lesser of the last two
// readings, so that a thread that runs for a moment does not count (the process's own runnable
// threads never do); after a pause in the calls the first reading counts alone. True for a team of
// 1, and when the count cannot be read.
bool CpusFreeFor(int team);

// The rules CpusFreeFor applies to the readings, open to tests. LoadThatCounts: the runnable
// threads of other processes that count against a team, from the `previous` reading and a new
// `reading` taken `late_ns` after it was due: the lesser of the two, or the new one alone when it
// came more than a reading life late (the calls paused meanwhile, so the previous one tells
// nothing of a load that started since), or when either is unreadable (-1). CpusFreeGiven: whether
// `elsewhere` such threads (-1: unknown) leave a CPU free for each thread of `team` on a machine
// of `online` CPUs, of which the process may use `available`.
// FreeCpusGiven: how many of those `available` CPUs such threads leave free (at least 0; all of
// them when `elsewhere` is unknown).
int LoadThatCounts(int previous, int reading, std::int64_t late_ns);
bool CpusFreeGiven(int team, int available, int online, int elsewhere);
int FreeCpusGiven(int available, int online, int elsewhere);

// The CPUs of the process's affinity mask that the machine has free now, from the readings of
// CpusFreeFor: all of them when the count cannot be read, none on a machine fixed as busy.
int FreeCpus();

// The team for a region whose threads all wait for one another at its end: an OpenMP region
// with a static split, or a oneDNN primitive (oneDNN forks an OpenMP team and splits its work
// statically). TeamFor(work, min_work) while the machine has a CPU free for each of the team's
// threads, 1 otherwise. Such a region lasts as long as its slowest thread; on a machine with
// more runnable threads than CPUs some thread has lost its CPU at almost every region, and its
// team mates spin for it (libgomp's default wait) while it waits out other processes' time
// slices, tens of milliseconds per region. One thread costs a fair share instead. The two sizes
// only, as in TeamFor.
int BarrierTeamFor(std::int64_t work, std::int64_t min_work);

// BarrierTeamFor for work that is always large enough (the caller decided that already).
int BarrierTeam();

// The team of a ForEachItem loop: TeamFor(work, min_work) while the machine has a CPU free for
// each of its threads. Otherwise as many threads as the machine has CPUs free (FreeCpus), and at
// least the calling thread alone for work below kPoolWorkOnABusyMachine * min_work and
// kPoolTeamOnABusyMachine threads above it (both at most TeamFor's team). A pool loop's team may
// take any size: its threads stay in the pool, so that a loop on a machine with some CPUs free
// takes those instead of all or nothing. The
// pool waits only for the items in flight, never for a worker that has not joined or that the
// machine holds back between two items, so on a busy machine a few threads still add CPU time;
// but an item in flight whose thread the machine preempts holds its loop for another process's
// time slice, a cost a loop pays whatever its size: only long loops repay it, and each thread
// more adds to the chance. Measured on the int8 ResNet-18 beside one spinning process per CPU:
// 4 threads for long loops run it in 0.6-0.8 of the one-thread time, 4 threads for every loop in
// 0.8-0.9, 8 threads slower than 4 and 15 slower than one.
constexpr int kPoolTeamOnABusyMachine = 4;
constexpr std::int64_t kPoolWorkOnABusyMachine = 64;
int PoolTeamFor(std::int64_t work, std::int64_t min_work);

// PoolTeamFor's team on a machine without a CPU free for each thread of TeamFor's `team`, of
// which `free` CPUs are free; open to tests.
int PoolTeamGiven(std::int64_t work, std::int64_t min_work, int team, int free);

// What CpusFreeFor answers: read from the machine (the default), or fixed, for tests that run
// the same work on a machine taken as idle and as busy.
enum class MachineLoad { kMeasured, kIdle, kBusy };
void SetMachineLoad(MachineLoad load);

// Which sleeping workers of the pool a loop wakes for its seats, from the CPU each of them last ran
// on (`cpus`; -1 where unknown) and the calling thread's CPU: fills `chosen` (at most as long as
// `cpus`) with distinct indices into `cpus`. First the workers whose CPU is neither the caller's
// nor one an earlier choice sleeps on, then those away from the caller's CPU, then the others,
// each in order. On a machine with no CPU free the kernel puts a woken thread back on the CPU it
// last ran on, and one with a short slice there takes that CPU at once: woken on the caller's own
// CPU, it would stop the caller in the wake call, and once it slept again the other process
// queued there would run out its slice before the caller got on with the loop.
void WorkersToWake(std::span<const int> cpus, int caller_cpu, std::span<int> chosen);

// For its lifetime, parallel regions started on the calling thread without a thread count
// of their own (oneDNN's primitives among them, which also size their work split by it when
// they are built) get `threads` threads. Nests; other threads are not affected.
class TeamScope {
 public:
  explicit TeamScope(int threads);
  ~TeamScope();
  TeamScope(const TeamScope&) = delete;
  TeamScope& operator=(const TeamScope&) = delete;

 private:
  int saved_;
};

// A loop body of ForEachItem: `item` of the loop, `context` as given.
using ItemFunction = void (*)(void* context, std::int64_t item);

// Runs fn(context, i) for every i in [0, count): on the calling thread and on up to `team` - 1
// workers of a process-wide pool, which take the items one at a time and fall asleep shortly
// after the last. The call returns once every item has run; it waits for the items that are
// running, never for a worker that has not yet joined or that holds no item (a worker the
// machine holds back joins late or not at all, and the calling thread runs the items it would
// have taken; one held back after an item takes none of a later loop). The workers run in the
// kernel's shortest time slices (where it grants them; with the policy and nice value of the thread
// that started them), so that one woken beside a spinning process joins at once; a loop wakes no
// more sleeping workers than it has seats, chosen by WorkersToWake. So on a machine with more
// runnable threads than CPUs a loop costs what its items cost, whatever the OpenMP wait policy. An
// item that throws ends the loop early: the items not yet begun are passed over, and once the items
// in flight have ended the call rethrows the exception of the lowest item that threw (on the
// calling thread alone: the first that threw, as in a plain loop). A call from inside an item, or
// while the pool serves a call of another thread, runs all its items on the calling thread, in
// order.
void ForEachItem(std::int64_t count, int team, ItemFunction fn, void* context);

// The same for a callable body(i).
template <typename Body>
void ForEachItem(std::int64_t count, int team, const Body& body) {
  ForEachItem(
      count, team,
      [](void* context, std::int64_t item) { (*static_cast<const Body*>(context))(item); },
      const_cast<Body*>(&body));
}

}  // namespace nyra::threads
