// List scheduling of a solution, the starts outside the event loop's own: an interconnect group,
// one instruction by hand, the trial bookings of a port, and the first uses and ready times they
// defer.
#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <variant>
#include <vector>

#include "virtual/instruction_printer.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/list_scheduler_internal.h"
#include "virtual/scheduling/list_scheduler_start.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;

}  // namespace

void ListScheduler::ListTrialAlone(size_t index, const Span& span) {
  // The trial is taken off the list again, and the end before it must come back: it stands in
  // as the booking under the trial.
  std::vector<Span>& port = ports_[index];
  port.clear();
  port.push_back(Span(port_end_[index], port_end_[index]));
  port.push_back(span);
}

void ListScheduler::StartGroup() {
  read_choice_.clear();
  for (const GroupMember& m : group_) {
    UnitEntry& entry = units_[m.slot];
    StartInstr<false>(m.instr, m.slot, ignore_allocation_, ignore_loads_,
                      temporary_ignore_allocation_, entry.state, read_choice_);
    ++entry.state.next;
    WakeAt(m.slot, kAwake);
  }
}

void ListScheduler::DoSingleSchedule(InstrId id, const Unit& unit, bool ignore_allocation,
                                     bool ignore_loads, bool temporary_ignore_allocation,
                                     const Solution& solution, UnitState* state,
                                     ReadChoice& read_choice) {
  CHECK(solution_ == &solution) << "the scheduler was prepared with another solution";
  // A start by hand writes its first uses and ready times over those of the run before.
  SettleDeferredTimes();
  const uint32_t slot = SlotOf(unit);
  const uint32_t i = tables_->At(id);
  // After a run's end the spans of instructions it did not start may be written: the start
  // is then told to look.
  if (run_spans_.Has(i)) started_[i] = 1;
  StartInstr<false>(i, slot, ignore_allocation, ignore_loads, temporary_ignore_allocation, *state,
                    read_choice);
}

void ListScheduler::SettleDeferredTimes() const {
  if (!times_deferred_) return;
  times_deferred_ = false;
  const ListSchedulerTables& t = *tables_;
  uint64_t* bits = FirstUseBits();
  // Taken in any order: a first use is the earliest start of a successor, and a ready time the
  // latest completion of a predecessor (at least 0), over what was there before the starts
  // (the loads a run takes as free leave 0; the end of a run sets its weights' dummy stores
  // at the last cycle, past every completion).
  for (uint32_t i = 0; i < t.InstrCount(); ++i) {
    if (started_[i] == 0) continue;
    const int64_t start = start_cycle_[i];
    const Rows& rows = t.rows[i];
    for (uint32_t p : t.Row(rows, kPredecessors)) {
      const uint64_t bit = uint64_t{1} << (p % 64);
      if ((bits[p / 64] & bit) == 0) {
        bits[p / 64] |= bit;
        first_use_.SetAbsent(p, start);
      } else if (first_use_.Get(p) > start) {
        first_use_.Set(p, start);
      }
    }
    const ListSchedulerTables::Instr& info = t.instrs[i];
    const int64_t done = start + info.module_latency + info.data_latency;
    for (uint32_t s : t.Row(rows, kSuccessors)) RaiseReadyTime(s, done);
  }
}

}  // namespace nyra::compile::schedule
