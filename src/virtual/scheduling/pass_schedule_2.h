// The scheduling entry of one subgraph: assigns every instruction a unit, every buffer a place
// and the code its final order.
#pragma once

#include <atomic>
#include <string>

#include "config/arch.h"
#include "config/ccfg.h"
#include "virtual/code.h"
#include "virtual/scheduling/schedule_result.h"

class thread_pool;

namespace nyra::compile {

namespace schedule {
class ProgressBars;
}  // namespace schedule

using schedule::ScheduleResult;

// Called by the compile driver once per subgraph (`name` is "<function>_sub_<index>"), on one
// worker of its first pool; `pool` is its second pool, which a split search runs its parts on.
// `early_exit` (set by the first Ctrl+C) stops the search with the best solution found; `abort`
// is shared by the subgraphs of one compile and set when a part of a split search fails. An
// empty code gives empty maps and a copy of the code, and nothing else happens: no scheduler,
// no checkpoint file, no progress bar. The code is freed once the scheduler has made its own
// copy. Exceptions of the stages pass to the caller.
ScheduleResult ScheduleAllocate2(const Arch& arch, const SchedulerConfig& config,
                                 instructions::CodeEmitter<instructions::InstructionVariant> code,
                                 const std::string& name, schedule::ProgressBars& bars,
                                 thread_pool& pool, std::atomic<bool>& early_exit,
                                 std::atomic<bool>& abort);

}  // namespace nyra::compile
