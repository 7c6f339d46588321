// Small scheduled partitions for the mutator tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"

namespace nyra::compile::schedule::test_code {

// Independent blocks of tile load, weights, parameters, `convs` convolutions, act and store.
inline Code Blocks(int count, int convs = 1) {
  CodeBuilder b;
  for (int k = 0; k < count; ++k) {
    const DBuf d = b.LoadTile();
    const WBuf w = b.LoadWeight();
    const WBuf p = b.LoadWeight();
    ABuf a;
    for (int c = 0; c < convs; ++c) a = b.Conv(d, w, a);
    StoreOf(b, b.Act(a, p));
  }
  return b.code;
}

// Independent blocks of `convs` chained convolutions, each reading a tile and weights of its own
// (the chunks of a wide input), then parameters, act and store.
inline Code ChunkBlocks(int count, int convs) {
  CodeBuilder b;
  for (int k = 0; k < count; ++k) {
    ABuf a;
    for (int c = 0; c < convs; ++c) {
      const DBuf d = b.LoadTile();
      a = b.Conv(d, b.LoadWeight(), a);
    }
    StoreOf(b, b.Act(a, b.LoadWeight()));
  }
  return b.code;
}

// A partition holding the flattened initial solution of its scheduler, scheduled once.
struct Scheduled {
  explicit Scheduled(const Code& code, const std::string& yaml = "{}",
                     Arch arch = ArchWithUnits(8, 0, 4))
      : f(code, yaml, std::move(arch)), partition(f.MakePartition()) {
    partition.solution_ = f.scheduler.FlattenSolution(f.scheduler.InitialSolution());
    partition.solution_.interconnect_group_id_gen =
        std::make_shared<IdGen<InterconnectConvGroup>>();
    partition.Schedule(partition.solution_, false);
  }
  SchedulerFixture f;
  Partition partition;
};

// The engine after `outputs` more raw outputs.
inline Engine After(Engine engine, int outputs) {
  for (int k = 0; k < outputs; ++k) engine();
  return engine;
}

}  // namespace nyra::compile::schedule::test_code
