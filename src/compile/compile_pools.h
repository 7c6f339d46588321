// The two worker pools of one compile: subgraph tasks, and the partition searches
// that those tasks' schedulers submit.
#pragma once

#include "base/thread_pool.h"

namespace nyra::compile {

// Members are destroyed in reverse order: the subgraph pool drains first, so no subgraph
// task can still submit to the search pool once that pool is being torn down.
struct CompilePools {
  explicit CompilePools(const unsigned& compiler_workers)
      : search(compiler_workers), subgraphs(compiler_workers) {}

  thread_pool search;
  thread_pool subgraphs;
};

}  // namespace nyra::compile
