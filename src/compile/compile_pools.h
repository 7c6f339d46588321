// The two worker pools of one compile: subgraph tasks, and the partition searches
// that those tasks' schedulers submit.
#pragma once

#include "base/thread_pool.h"

namespace nyra::compile {

// Refuses, naming the option, a `compiler_workers` whose two pools need more threads than the
// system runs at all (its kernel.threads-max and kernel.pid_max): starting them would take every
// free thread of the machine before the first refused one ended the compile. 0 (one worker per
// CPU) always passes; so does any count when the limits cannot be read.
void CheckCompilerWorkers(unsigned compiler_workers);

// Members are destroyed in reverse order: the subgraph pool drains first, so no subgraph
// task can still submit to the search pool once that pool is being torn down.
struct CompilePools {
  // A worker the system refuses to start ends the construction with std::runtime_error naming
  // `compiler_workers` and the system's text; the workers already started are joined first.
  explicit CompilePools(const unsigned& compiler_workers);

  thread_pool search;
  thread_pool subgraphs;
};

}  // namespace nyra::compile
