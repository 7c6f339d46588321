// A scheduler over a small code for the scheduler's tests, with its own progress bars and a
// one-worker pool, and the partition with a fresh list scheduler that its stages take.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include "base/thread_pool.h"
#include "support/scheduling_code_builder.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/scheduler.h"

namespace nyra::compile::schedule::test_code {

struct SchedulerFixture {
  explicit SchedulerFixture(const Code& code, const std::string& yaml = "{}",
                            Arch a = ArchWithUnits(4, 0, 2, 2, 2, 1))
      : arch(std::move(a)),
        config(SchedulerConfigOf(yaml)),
        scheduler(arch, config, code, "g_sub_0", bars, pool) {}

  // A partition over the scheduler's code whose list scheduler uses the scheduler's tables, as
  // the scheduling driver builds it.
  Partition MakePartition() {
    Scheduler& s = scheduler;
    Partition p(s.code_, s.name_, arch, config, s.instance_ids_, s.super_conv_,
                s.super_conv_groups_, s.comp_traits_);
    p.scheduler_ = std::make_unique<ListScheduler>(
        arch, config, s.code_, s.name_, s.super_conv_, s.super_conv_groups_, s.comp_traits_,
        s.instr_preds_, s.instr_succs_, s.buffer_ledger_, s.latency_ledger_);
    return p;
  }

  Arch arch;
  SchedulerConfig config;
  std::ostringstream out;
  ProgressBars bars{out};
  thread_pool pool{1};
  Scheduler scheduler;
};

// A store that takes two cycles (the builder's own store has no size and takes none).
inline void StoreOf(CodeBuilder& b, const DBuf& d) {
  instructions::StoreTile s;
  s.databuf = d;
  s.h = 1;
  s.w = 2;
  b.Append(s);
}

// Marks an instruction as the copy of `counterpart` in batch element `batch`.
inline void SetBatch(Code& code, InstrId id, InstrId counterpart, int batch) {
  std::visit(
      [&](auto& i) {
        i.id2 = counterpart;
        i.batch_index = batch;
      },
      code.instructions.at(id).first);
}

}  // namespace nyra::compile::schedule::test_code
