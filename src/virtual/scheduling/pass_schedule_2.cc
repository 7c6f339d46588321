// The scheduling entry of one subgraph.
#include "virtual/scheduling/pass_schedule_2.h"

#include <utility>

#include "virtual/scheduling/scheduler.h"

namespace nyra::compile {

// Hands one subgraph to a Scheduler and returns its result, while an empty code is moved straight
// into a result with empty maps.
ScheduleResult ScheduleAllocate2(const Arch& arch, const SchedulerConfig& config,
                                 instructions::CodeEmitter<instructions::InstructionVariant> code,
                                 const std::string& name, schedule::ProgressBars& bars,
                                 thread_pool& pool, std::atomic<bool>& early_exit,
                                 std::atomic<bool>& abort) {
  if (code.program_order.empty()) return ScheduleResult{{}, {}, std::move(code)};
  // The code goes in as an lvalue and must still be whole here, since the next statement moves it
  // out and destroys it.
  schedule::Scheduler scheduler(arch, config, code, name, bars, pool);
  { const instructions::CodeEmitter<instructions::InstructionVariant> freed = std::move(code); }
  return scheduler.DoIt(early_exit, abort);
}

}  // namespace nyra::compile
