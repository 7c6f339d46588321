// Team sizes from the process's CPU affinity, the OpenMP settings and the operator's work.
#include "thread_team.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>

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

}  // namespace nyra::threads
