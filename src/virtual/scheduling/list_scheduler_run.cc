// List scheduling of a solution: the preparation of a run, the event loop with its start test,
// starting and finishing instructions, the end of a run with the late placement of loads, and
// the two runs of DoIt.
#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <variant>
#include <vector>

#include "virtual/instruction_printer.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/list_scheduler_internal.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::InterconnectType;

using list_scheduler_internal::IsLoadModule;
using Rows = ListSchedulerTables::InstrRows;
constexpr auto kSources = ListSchedulerTables::kSources;
constexpr auto kDestinations = ListSchedulerTables::kDestinations;
constexpr auto kSuccessors = ListSchedulerTables::kSuccessors;
constexpr auto kPredecessors = ListSchedulerTables::kPredecessors;
constexpr auto kAccSources = ListSchedulerTables::kAccSources;
constexpr auto kAccDestinations = ListSchedulerTables::kAccDestinations;
// How far ahead the late placement's walk asks for records and for successors' spans.
constexpr size_t kLateRecordsAhead = 4;
constexpr size_t kLateSpansAhead = 2;

// For each of kLanes sorted booking lists, the number of its bookings that start at or before
// its limit. The late placement's searches go either way at random, so each halving picks its
// side without a branch; the halvings of all the lists run in one loop, so that their chains
// of dependent loads overlap.
template <size_t kLanes>
void CountStartingAtOrBefore(const Span* const (&data)[kLanes], const size_t (&size)[kLanes],
                             const int64_t (&limit)[kLanes], size_t (&out)[kLanes]) {
  // An empty list is searched over one booking that starts after every limit.
  static const Span kNever(std::numeric_limits<int64_t>::max(),
                           std::numeric_limits<int64_t>::max());
  const Span* base[kLanes];
  size_t n[kLanes];
  size_t longest = 1;
  for (size_t l = 0; l < kLanes; ++l) {
    base[l] = size[l] == 0 ? &kNever : data[l];
    n[l] = size[l] == 0 ? 1 : size[l];
    longest = std::max(longest, n[l]);
  }
  // A list down to one booking stays where it is (half is 0).
  for (; longest > 1; longest -= longest / 2) {
    for (size_t l = 0; l < kLanes; ++l) {
      const size_t half = n[l] / 2;
      base[l] = base[l][half].start <= limit[l] ? base[l] + half : base[l];
      n[l] -= half;
    }
  }
  for (size_t l = 0; l < kLanes; ++l) {
    out[l] = size[l] == 0 ? 0
                          : static_cast<size_t>(base[l] - data[l]) +
                                (base[l]->start <= limit[l] ? size_t{1} : size_t{0});
  }
}

}  // namespace

void ListScheduler::Prepare(const Solution& solution, bool ignore_loads) {
  BindSolution(solution);
  PrepareRun(ignore_loads);
}

void ListScheduler::PrepareRun(bool ignore_loads, bool record) {
  const ListSchedulerTables& t = *tables_;
  ResetRunState(record);
  num_scheduled_ = 0;
  ignore_loads_ = ignore_loads;
  if (watch_seen_.size() != ResourceCount()) {
    watch_seen_.assign(ResourceCount(), 0);
    watch_serial_ = 0;
  }

  // Pending counts: every copy counts every producer and consumer of its buffer. Where every
  // load is to finish at once, the counts they leave are filled instead.
  const LoadsFinished& of_code = LoadsFinishedOfCode();
  if (of_code.counts_missing) throw std::out_of_range("unordered_map::at");
  acc_slots_lead_ = true;
  for (size_t slot = 0; slot < units_.size(); ++slot) {
    const int32_t expected = slot < unit_accs_.size() ? static_cast<int32_t>(slot) : -1;
    if (slot < unit_accs_.size() ? AccSlotOf(slot) != expected : AccSlotOf(slot) >= 0) {
      acc_slots_lead_ = false;
    }
  }
  joins_when_ready_ = of_code.joins_when_ready.data();
  copy_resource_base_ = CopyResource(0);
  const bool loads_at_once = ignore_loads && of_code.usable;
  FillCopyCounts(loads_at_once);

  // Unit lists from the compute order.
  for (size_t slot = 0; slot < units_.size(); ++slot) {
    units_[slot].instrs.assign(compute_lists_[slot].begin(), compute_lists_[slot].end());
  }
  // Unit lists of the loads, in the (possibly re-sorted) transfer order.
  for (int m = 0; m < 2; ++m) {
    for (uint32_t i : transfer_instrs_[m]) {
      const int32_t slot = unit_slot_[i];
      if (slot == kUnplaced) throw std::out_of_range("dense_hash_map::at");
      if (slot < 0) throw std::out_of_range("map::at");
      units_[static_cast<size_t>(slot)].instrs.push_back(i);
    }
  }

  for (BankAllocation& room : bank_allocation_) {
    room = BankAllocation{arch_->data_mem_bank_size, 0};
  }
  // Accumulator banks, numbered across the convolution units and then the depthwise units.
  if (acc_banks_per_unit_ > 0) {
    int next = 0;
    for (auto& banks : avail_acc_banks_) {
      for (int k = 0; k < acc_banks_per_unit_; ++k) banks.push_back(next++);
    }
  }

  if (loads_at_once && FinishLoadsAtOnce()) return;
  if (loads_at_once) FillCopyCounts(false);
  std::copy(of_code.all_preds.begin(), of_code.all_preds.end(), preds_pending_.begin());
  if (ignore_loads) {
    for (UnitEntry& entry : units_) {
      if (!IsLoadModule(entry.unit.type)) continue;
      for (uint32_t x : entry.instrs) {
        for (uint32_t s : t.successors.Row(x)) {
          ready_time_.Set(s, ready_time_.Has(s) ? std::max<int64_t>(ready_time_.Get(s), 0) : 0);
        }
        Finish(x);
        ++num_scheduled_;
      }
      entry.state = UnitState{0, static_cast<int64_t>(entry.instrs.size())};
    }
  }
}

void ListScheduler::FillCopyCounts(bool loads_finished) {
  const ListSchedulerTables& t = *tables_;
  const int32_t* producers =
      loads_finished ? loads_finished_->producers.data() : t.buffer_producers.data();
  const int32_t* consumers =
      loads_finished ? loads_finished_->consumers.data() : t.buffer_consumers.data();
  // Through pointers of their own: a store of a count may alias the counts and bounds read.
  // Each copy takes its buffer's counts, read through the copy's buffer: one pass over the
  // copies, without a loop per buffer.
  const uint32_t* const buffer_of = inst_buffer_.data();
  int32_t* const producers_pending = producers_pending_.data();
  int32_t* const consumers_pending = consumers_pending_.data();
  const size_t copies = inst_buffer_.size();
  // The room a start reserves or a finish frees is only looked at where loads and allocation
  // count (the start tests and the finish step skip it otherwise).
  frees_room_ = consider_allocation_ && !ignore_loads_ && !ignore_allocation_;
  if (!frees_room_) {
    const uint32_t* const first = inst_first_.data();
    const uint32_t buffers = static_cast<uint32_t>(t.BufferCount());
    buffer_consumers_pending_.resize(buffers);
    int32_t* const buffer_consumers = buffer_consumers_pending_.data();
    for (uint32_t b = 0; b < buffers; ++b) {
      buffer_consumers[b] =
          first[b] == first[b + 1] ? std::numeric_limits<int32_t>::max() : consumers[b];
    }
    for (size_t k = 0; k < copies; ++k) producers_pending[k] = producers[buffer_of[k]];
    return;
  }
  for (size_t k = 0; k < copies; ++k) {
    const uint32_t b = buffer_of[k];
    producers_pending[k] = producers[b];
    consumers_pending[k] = consumers[b];
  }
}

const ListScheduler::LoadsFinished& ListScheduler::LoadsFinishedOfCode() {
  if (loads_finished_ && loads_finished_->tables == tables_) return *loads_finished_;
  if (!loads_finished_) loads_finished_ = std::make_unique<LoadsFinished>();
  LoadsFinished& f = *loads_finished_;
  const ListSchedulerTables& t = *tables_;
  const size_t n = t.InstrCount();
  f.tables = tables_;
  f.usable = true;
  f.preds_pending.assign(t.num_predecessors.begin(), t.num_predecessors.end());
  f.all_preds = f.preds_pending;
  f.producers = t.buffer_producers;
  f.consumers = t.buffer_consumers;
  f.counts_missing = false;
  for (uint32_t b = 0; b < t.BufferCount(); ++b) {
    if (t.buffer_producers[b] < 0 || t.buffer_consumers[b] < 0) f.counts_missing = true;
  }
  std::vector<uint8_t> counted(n, 0);
  for (int m = 0; m < 2; ++m) {
    for (uint32_t x : t.transfers[m]) {
      if (!t.acc_sources.Row(x).empty()) f.usable = false;
      for (uint32_t s : t.successors.Row(x)) {
        --f.preds_pending[s];
        counted[s] = 1;
      }
      for (uint32_t b : t.destinations.Row(x)) --f.producers[b];
      for (uint32_t b : t.sources.Row(x)) --f.consumers[b];
    }
  }
  for (size_t b = 0; b < t.BufferCount(); ++b) {
    if (f.producers[b] < 0 || f.consumers[b] < 0) f.usable = false;
  }
  f.successors.clear();
  f.readied.clear();
  f.joins.clear();
  f.join_loads.clear();
  f.joins_when_ready.assign(n, 0);
  for (size_t i = 0; i < n; ++i) f.joins_when_ready[i] = t.instrs[i].joins_when_ready ? 1 : 0;
  std::vector<uint32_t> join_of(n, kNone);
  for (uint32_t i = 0; i < n; ++i) {
    if (f.preds_pending[i] < 0) f.usable = false;
    if (counted[i] == 0) continue;
    f.successors.push_back(i);
    if (f.preds_pending[i] != 0) continue;
    f.readied.push_back(i);
    if (!t.instrs[i].joins_when_ready) continue;
    join_of[i] = static_cast<uint32_t>(f.joins.size());
    f.joins.push_back({i, 0, 0});
  }
  // The loads that count each join down, grouped by join.
  std::vector<std::vector<LoadsFinished::JoinLoad>> loads_of(f.joins.size());
  for (uint32_t m = 0; m < 2; ++m) {
    for (uint32_t x : t.transfers[m]) {
      const IndexRange successors = t.successors.Row(x);
      for (uint32_t r = 0; r < successors.size(); ++r) {
        const uint32_t j = join_of[successors[r]];
        if (j != kNone) loads_of[j].push_back({x, m, r});
      }
    }
  }
  for (size_t j = 0; j < f.joins.size(); ++j) {
    f.joins[j].first = static_cast<uint32_t>(f.join_loads.size());
    f.join_loads.insert(f.join_loads.end(), loads_of[j].begin(), loads_of[j].end());
    f.joins[j].last = static_cast<uint32_t>(f.join_loads.size());
  }
  return f;
}

bool ListScheduler::FinishLoadsAtOnce() {
  const ListSchedulerTables& t = *tables_;
  const LoadsFinished& f = *loads_finished_;
  // The loads are the code's in their transfer lists' program order, and the load units start
  // them all and nothing else: every load went to some unit, so where the load units hold no
  // compute instruction and as many instructions as there are loads, they hold every load.
  for (int m = 0; m < 2; ++m) {
    if (transfer_instrs_[m] != t.transfers[m]) return false;
  }
  uint64_t loads = 0;
  for (size_t slot = 0; slot < units_.size(); ++slot) {
    if (!IsLoadModule(units_[slot].unit.type)) continue;
    if (!compute_lists_[slot].empty()) return false;
    loads += units_[slot].instrs.size();
  }
  if (loads != t.transfers[0].size() + t.transfers[1].size()) return false;

  // Each join comes when the last of its loads in the units' order finishes, the successors
  // of one load in their order. A join without a unit, or on a load unit, is left to the
  // finish one by one.
  // The order is total (no two joins share a load and rank), so the joins may be taken in any
  // order before the sort: that of the last run is usually sorted already.
  std::vector<uint32_t>& order = loads_finished_->last_join_order;
  if (order.size() != f.joins.size()) {
    order.resize(f.joins.size());
    for (uint32_t j = 0; j < order.size(); ++j) order[j] = j;
  }
  join_order_.clear();
  for (const uint32_t j : order) {
    const LoadsFinished::Join& join = f.joins[j];
    const int32_t code = unit_slot_[join.instr];
    if (code < 0 || IsLoadModule(units_[static_cast<size_t>(code)].unit.type)) return false;
    JoinAt last{0, 0, j};
    for (uint32_t k = join.first; k < join.last; ++k) {
      const LoadsFinished::JoinLoad& load = f.join_loads[k];
      const JoinAt at{uint64_t{static_cast<uint32_t>(unit_slot_[load.load])} << 32 | load.list,
                      uint64_t{load.load} << 32 | load.rank, j};
      if (k == join.first || at.unit > last.unit || (at.unit == last.unit && at.load > last.load)) {
        last = at;
      }
    }
    join_order_.push_back(last);
  }
  const auto before = [](const JoinAt& a, const JoinAt& b) {
    return a.unit != b.unit ? a.unit < b.unit : a.load < b.load;
  };
  if (!std::is_sorted(join_order_.begin(), join_order_.end(), before)) {
    std::sort(join_order_.begin(), join_order_.end(), before);
    for (size_t p = 0; p < order.size(); ++p) order[p] = join_order_[p].join;
  }

  std::copy(f.preds_pending.begin(), f.preds_pending.end(), preds_pending_.begin());
  // The run has set no ready cycle yet, and each successor is listed once.
  for (uint32_t s : f.successors) ready_time_.SetAbsent(s, 0);
  if (recording_) {
    for (uint32_t s : f.readied) ready_at_.SetAbsent(s, now_);
  }
  // Nothing watches a resource yet, so the copies that became ready need not be announced.
  for (const JoinAt& entry : join_order_) {
    const uint32_t s = f.joins[entry.join].instr;
    const uint32_t slot = static_cast<uint32_t>(unit_slot_[s]);
    units_[slot].instrs.push_back(s);
    WakeAt(slot, kAwake);
  }
  num_scheduled_ += loads;
  for (UnitEntry& entry : units_) {
    if (IsLoadModule(entry.unit.type)) {
      entry.state = UnitState{0, static_cast<int64_t>(entry.instrs.size())};
    }
  }
  return true;
}

void ListScheduler::MainLoop() {
  temporary_ignore_allocation_ = false;
  // The two runs of an evaluation, with room considered or not: the first takes loads as free,
  // records nothing and passes by the tests that cannot pass; the second does none of these.
  constexpr auto kind = [](bool first, bool room, bool two_ports) {
    constexpr auto flag = [](bool on) { return on ? RunKind::kOn : RunKind::kOff; };
    RunKind k;
    k.ignore_loads = flag(first);
    k.ignore_allocation = RunKind::kOff;
    k.consider_allocation = flag(room);
    k.recording = flag(!first);
    k.skips_failing_tests = flag(first);
    k.wakes_by_cycle = RunKind::kOn;
    k.two_ports = flag(two_ports);
    k.temporary_ignore_allocation = RunKind::kOff;
    return k;
  };
  // By room considered, then two ports per bank.
  using Loop = void (ListScheduler::*)();
  static constexpr Loop kFirstRuns[4] = {&ListScheduler::MainLoopOf<kind(true, false, false)>,
                                         &ListScheduler::MainLoopOf<kind(true, false, true)>,
                                         &ListScheduler::MainLoopOf<kind(true, true, false)>,
                                         &ListScheduler::MainLoopOf<kind(true, true, true)>};
  static constexpr Loop kSecondRuns[4] = {&ListScheduler::MainLoopOf<kind(false, false, false)>,
                                          &ListScheduler::MainLoopOf<kind(false, false, true)>,
                                          &ListScheduler::MainLoopOf<kind(false, true, false)>,
                                          &ListScheduler::MainLoopOf<kind(false, true, true)>};
  const size_t which = (consider_allocation_ ? 2 : 0) + (ports_per_bank_ == 2 ? 1 : 0);
  if (!ignore_allocation_ && agenda_->wakes_by_cycle) {
    if (ignore_loads_ && !recording_ && skips_failing_tests_) return (this->*kFirstRuns[which])();
    if (!ignore_loads_ && recording_ && !skips_failing_tests_) {
      return (this->*kSecondRuns[which])();
    }
  }
  // Any other run reads its flags; only its sweeps but the retry sweep are told apart.
  constexpr RunKind kOther = [] {
    RunKind k;
    k.temporary_ignore_allocation = RunKind::kOff;
    return k;
  }();
  MainLoopOf<kOther>();
}

template <ListScheduler::RunKind kRun>
void ListScheduler::MainLoopOf() {
  EventCalendar& events = agenda_->events;
  RunAgenda& agenda = *agenda_;
  const uint32_t unit_count = static_cast<uint32_t>(units_.size());
  while (true) {
    if (num_scheduled_ >= num_instrs_ && events.empty()) return;
    bool progressed = false;
    // The units that asked to be woken at a cycle up to now_ (with wakes by cycle).
    uint64_t woken = 0;
    if (!events.empty()) {
      last_sweep_ = now_;
      // Finishing adds no events, so the events of this cycle come off in the order added.
      const auto finish = [this](uint32_t instr) { Finish(instr); };
      if (WakesByCycle<kRun>()) {
        events.Advance<true>(now_, &woken, finish);
      } else {
        events.Advance<false>(now_, nullptr, finish);
      }
      progressed = true;
    }
    if (temporary_ignore_allocation_) {
      RetrySweep(progressed);
    } else {
      // The units whose cycle has come are awake.
      if (WakesByCycle<kRun>()) {
        uint64_t due = (woken | events.TakeEarlyWakes()) & agenda.timed[0];
        for (uint64_t bits = due; bits != 0; bits &= bits - 1) {
          const unsigned slot = static_cast<unsigned>(__builtin_ctzll(bits));
          // A mark of a unit that has asked for a later cycle since.
          if (wake_at_[slot] > now_) due &= ~(uint64_t{1} << slot);
        }
        agenda.awake[0] |= due;
        agenda.timed[0] &= ~due;
      } else if (now_ >= agenda.next_timed) {
        // Without a branch per unit: whether a unit is due varies from sweep to sweep.
        int64_t next = kAsleep;
        const int64_t* wake_at = wake_at_.data();
        for (size_t w = 0; w < agenda.timed.size(); ++w) {
          uint64_t due = 0;
          for (uint64_t bits = agenda.timed[w]; bits != 0; bits &= bits - 1) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctzll(bits));
            const int64_t at = wake_at[w * 64 + bit];
            due |= static_cast<uint64_t>(at <= now_) << bit;
            next = std::min(next, at <= now_ ? kAsleep : at);
          }
          agenda.awake[w] |= due;
          agenda.timed[w] &= ~due;
        }
        agenda.next_timed = next;
      }
      // A unit woken during the sweep is visited in it when the sweep has not passed it yet.
      if (WakesByCycle<kRun>()) {
        // Up to 64 units: one word of awake bits, none past the last unit.
        for (uint64_t ahead = ~uint64_t{0};;) {
          const uint64_t bits = agenda.awake[0] & ahead;
          if (bits == 0) break;
          const uint32_t slot = static_cast<uint32_t>(__builtin_ctzll(bits));
          // The slots after this one (none after slot 63).
          ahead = ~uint64_t{1} << slot;
          VisitUnit<kRun>(slot, progressed);
        }
      } else {
        for (uint32_t slot = agenda.NextAwake(0, unit_count); slot < unit_count;
             slot = agenda.NextAwake(slot + 1, unit_count)) {
          VisitUnit<kRun>(slot, progressed);
        }
      }
    }
    if (!progressed) {
      if (temporary_ignore_allocation_) {
        throw std::logic_error(*name_ + ": scheduling failed to progress");
      }
      // Every unit failed at this cycle; try once more letting room be overcommitted.
      temporary_ignore_allocation_ = true;
      continue;
    }
    temporary_ignore_allocation_ = false;
  }
}

void ListScheduler::RetrySweep(bool& progressed) {
  const uint32_t unit_count = static_cast<uint32_t>(units_.size());
  for (uint32_t slot = 0; slot < unit_count; ++slot) VisitUnit<RunKind{}>(slot, progressed);
}

// Inlined into the event loop: a call per visit would go through the library's PLT.
template <ListScheduler::RunKind kRun>
[[gnu::always_inline]] inline void ListScheduler::VisitUnit(uint32_t slot, bool& progressed) {
  const UnitEntry& entry = units_[slot];
  if (entry.state.next >= static_cast<int64_t>(entry.instrs.size())) {
    WakeAt<kRun>(slot, kAsleep);
    return;
  }
  const uint32_t x = entry.instrs[static_cast<size_t>(entry.state.next)];
  if (ic_group_of_[x] < 0) {
    // A group of one: the first steps of the start test, without building the group.
    if (entry.state.busy_until > now_) {
      WakeAt<kRun>(slot, entry.state.busy_until);
      return;
    }
    if (preds_pending_[x] != 0) {
      PredicatesReadyAt(x);
      waiting_slot_[x] = static_cast<int32_t>(slot);
      WakeAt<kRun>(slot, kAsleep);
      return;
    }
    if (StillBlocked<kRun>(slot, x)) {
      WakeAt<kRun>(slot, BlockedWakeCycle(slot));
      return;
    }
    if (TrySingle<kRun>(slot, x)) progressed = true;
    return;
  }
  WakeAt<kRun>(slot, kAwake);
  if (TryGroup(slot)) progressed = true;
}

// Forced inline: it runs before every start test, and the call was a third of its cost.
[[gnu::always_inline]] inline void ListScheduler::BeginWatch() {
  if (++watch_serial_ == 0) {
    std::fill(watch_seen_.begin(), watch_seen_.end(), 0);
    watch_serial_ = 1;
  }
  fails_through_ = kNoCertainFailure;
  fails_until_changed_ = kNone;
  watch_.instr = kNone;
  watch_.count = 0;
  watch_.until = std::numeric_limits<int64_t>::max();
  watch_overflow_ = false;
}

// Inlined into both start attempts: it ends every watched test.
[[gnu::always_inline]] inline bool ListScheduler::EndWatch(uint32_t slot, uint32_t x,
                                                           bool started) {
  watching_ = false;
  if (started || watch_overflow_) {
    // A unit without a record has nothing to clear.
    if (blocked_[slot].instr != kNone) SetBlockedRecord(slot, BlockedTest{});
    return false;
  }
  watch_.instr = x;
  watch_.stamp = change_count_;
  // Until the resource it fails for changes, or through the cycle it certainly fails, the same
  // test only finds some banks it met busy freed: a freed copy records nothing and one still
  // busy the same conflict end, so while nothing it read changes the record holds.
  watch_.until = fails_until_changed_ != kNone ? std::numeric_limits<int64_t>::max()
                                               : std::max(watch_.until, fails_through_);
  SetBlockedRecord(slot, watch_);
  return true;
}

// Inlined into the unit visit, its only caller: the call went through the library's PLT.
template <ListScheduler::RunKind kRun>
[[gnu::always_inline]] inline bool ListScheduler::TrySingle(uint32_t slot, uint32_t x) {
  const bool temporary = TemporaryIgnoreAllocation<kRun>();
  // A sweep visits only awake units, except the retry sweep, which visits every unit.
  if (temporary) WakeAt<kRun>(slot, kAwake);
  // The failed test is recorded with what it read; only the resources counted are read.
  const bool watching = !temporary;
  watching_ = watching;
  if (watching) BeginWatch();
  constexpr RunKind kTest =
      kRun.temporary_ignore_allocation == RunKind::kOff ? kRun.Watching(RunKind::kOn) : kRun;
  const bool started = SingleStartTest<kTest>(x, slot);
  if (watching && !started && fails_until_changed_ == kNone) AccBanksExhausted(x, slot);
  if (watching && !started && SkipsFailingTests<kRun>()) {
    // A run that records nothing of its failed tests needs only the test that can pass: until
    // the copy waited for is ready, or the bank that fails this one frees, every other change
    // is passed by.
    if (fails_until_changed_ <= UINT16_MAX) {
      watching_ = false;
      BlockedTest record;
      record.instr = x;
      record.until = std::numeric_limits<int64_t>::max();
      record.stamp = change_count_;
      record.count = 1;
      record.resources[0] = static_cast<uint16_t>(fails_until_changed_);
      SetBlockedRecord(slot, record);
      WakeAt<kRun>(slot, kAsleep);
      return false;
    }
    if (fails_through_ != kNoCertainFailure) {
      watching_ = false;
      SetBlockedRecord(slot, BlockedTest{});
      WakeAt<kRun>(slot, fails_through_ + 1);
      return false;
    }
  }
  if (watching && EndWatch(slot, x, started)) {
    // Nothing it read changes before the first cycle past the banks it met busy.
    WakeAt<kRun>(slot, BlockedWakeCycle(slot));
  }
  if (!started) return false;
  UnitEntry& entry = units_[slot];
  StartInstr<true>(x, slot, IgnoreAllocation<kRun>(), IgnoreLoads<kRun>(), temporary, entry.state,
                   read_choice_);
  ++entry.state.next;
  // A unit that has started its last instruction has nothing to do until a finish adds one to
  // its list, which wakes it.
  if (entry.state.next >= static_cast<int64_t>(entry.instrs.size())) {
    WakeAt<kRun>(slot, kAsleep);
    return true;
  }
  const uint32_t next = entry.instrs[static_cast<size_t>(entry.state.next)];
  // The next instruction's test reads its record and lists, usually after many other starts
  // and finishes have passed through the cache: they are asked for while the unit is busy.
  __builtin_prefetch(&tables_->rows[next]);
  __builtin_prefetch(&tables_->row_items[tables_->first_item[next]]);
  // Its start reads its latencies and writes its span.
  __builtin_prefetch(&tables_->instrs[next]);
  if (Recording<kRun>()) run_spans_.Prefetch(next);
  // A free unit whose next instruction belongs to no interconnect group has nothing to do
  // before its unit-free cycle (a wake before that finds it busy and puts it back).
  const bool single_next = ic_group_of_[next] < 0;
  WakeAt<kRun>(slot,
               single_next && entry.state.busy_until > now_ ? entry.state.busy_until : kAwake);
  return true;
}

// After a failed test: when the unit holds all the accumulators it can and not every one x
// writes, x fails until those holdings change, whatever the test failed for first. Reads what
// the test's accumulator step reads, and, like it, watches the holdings and names them as the
// resource x fails for; checks nothing, so it stays silent where that step would not.
[[gnu::always_inline]] inline void ListScheduler::AccBanksExhausted(uint32_t x, uint32_t slot) {
  const IndexRange accs = tables_->Row(tables_->rows[x], kAccDestinations);
  if (accs.empty() || spread_follower_[x] != 0) return;
  const int32_t acc_slot = AccSlotOf(slot);
  if (acc_slot < 0) return;
  if (!AccsShutOut(acc_slot, accs)) return;
  Watch(AccResource(acc_slot));
  fails_until_changed_ = AccResource(acc_slot);
}

// Whether accumulator unit acc_slot holds all the accumulators it can and not every one of
// `accs`: a unit with a bank left takes every accumulator.
[[gnu::always_inline]] inline bool ListScheduler::AccsShutOut(int32_t acc_slot,
                                                              IndexRange accs) const {
  const std::vector<uint32_t>& held = unit_accs_[static_cast<size_t>(acc_slot)];
  if (static_cast<int>(held.size()) < acc_banks_per_unit_) return false;
  for (uint32_t a : accs) {
    if (std::find(held.begin(), held.end(), a) == held.end()) return true;
  }
  return false;
}

// StartTest of a group of one on a free unit whose predecessors have finished. Inlined into
// TrySingle, as are the tests it makes: a call through the library's PLT per test was a fifth
// of their cost.
template <ListScheduler::RunKind kRun>
[[gnu::always_inline]] inline bool ListScheduler::SingleStartTest(uint32_t i, uint32_t slot) {
  // Where failed tests record nothing, the caller keeps a failed test's watch only when it met
  // neither a copy waited for nor a busy bank, and a passing test's never: the test is made
  // unwatched, and made again watched (reading and deciding the same) only for such a failure.
  if (!Watching<kRun>() || !SkipsFailingTests<kRun>()) return SingleTestOnce<kRun>(i, slot);
  watching_ = false;
  const bool started = SingleTestOnce<kRun.Watching(RunKind::kOff)>(i, slot);
  watching_ = true;
  if (started || fails_until_changed_ <= UINT16_MAX || fails_through_ != kNoCertainFailure) {
    return started;
  }
  fails_until_changed_ = kNone;
  return SingleTestOnce<kRun.Watching(RunKind::kOn)>(i, slot);
}

template <ListScheduler::RunKind kRun>
[[gnu::always_inline]] inline bool ListScheduler::SingleTestOnce(uint32_t i, uint32_t slot) {
  const ListSchedulerTables& t = *tables_;
  const Rows& rows = t.rows[i];
  // The start reads the instruction's latencies.
  __builtin_prefetch(&t.instrs[i]);
  if (!IgnoreAllocation<kRun>()) {
    bool ok = true;
    if (ConsiderAllocation<kRun>() && !IgnoreLoads<kRun>()) {
      reserved_.clear();
      for (uint32_t b : t.Row(rows, kDestinations)) ok = DestinationAvailable<kRun>(i, b) && ok;
      // A reservation stays only while its buffer still has pending consumers, whether or not
      // the instruction starts.
      for (uint32_t k : reserved_) FreeSpaceAt(k, false, false);
    } else {
      for (uint32_t b : t.Row(rows, kDestinations)) ok = DestinationPortsFree<kRun>(i, b) && ok;
    }
    if (!SingleSourcesAvailable<kRun>(i) || !ok) return false;
  }
  const IndexRange accs = t.Row(rows, kAccDestinations);
  return accs.empty() || AccBanksAvailable<kRun>(i, slot, accs);
}

template <ListScheduler::RunKind kRun>
[[gnu::always_inline]] inline bool ListScheduler::DestinationAvailable(uint32_t i, uint32_t b) {
  const ListSchedulerTables& t = *tables_;
  bool ok = true;
  for (uint32_t k = FirstInstance(b); k < EndInstance(b); ++k) {
    WatchPortsOf<kRun>(k);
    // The room is read only for a data copy when room is considered, and whether a reservation
    // stays depends on the copy's pending consumers.
    if (Watching<kRun>() && ConsiderAllocation<kRun>()) {
      if (!IgnoreLoads<kRun>() && t.buffer_is_data[b] != 0) WatchRoomOf<kRun>(k);
      Watch(CopyResourceInRun(k));
    }
    int64_t until = 0;
    if (BusyUntil<kRun>(k, until)) {
      MetBusy<kRun>(i, k, until);
      fails_through_ = std::max(fails_through_, until);
      ok = false;
    }
    const bool held = t.buffer_is_data[b] != 0 && HoldsRoom(k);
    if (!HasSpaceAt(k, IgnoreLoads<kRun>(), TemporaryIgnoreAllocation<kRun>())) {
      RecordAllocationConflictAt(k);
      ok = false;
      continue;
    }
    if (!held) reserved_.push_back(k);
  }
  return ok;
}

template <ListScheduler::RunKind kRun>
[[gnu::always_inline]] inline bool ListScheduler::DestinationPortsFree(uint32_t i, uint32_t b) {
  const bool is_data = tables_->buffer_is_data[b] != 0;
  const bool watching = Watching<kRun>();
  const bool watch_copies = watching && ConsiderAllocation<kRun>();
  const int32_t data_banks = data_banks_;
  const int32_t* const port_bank = inst_port_bank_.data();
  bool ok = true;
  for (uint32_t k = FirstInstance(b); k < EndInstance(b); ++k) {
    const int32_t bank = port_bank[k];
    // A copy without ports throws where its ports are read; what the test watched is then of
    // no use.
    if (bank < 0) ThrowNoPorts();
    if (watching) Watch(PortResource(bank));
    if (watch_copies) Watch(CopyResourceInRun(k));
    int64_t until = 0;
    if (BankBusyUntil<kRun>(bank, until)) {
      MetBusy<kRun>(i, k, until);
      fails_through_ = std::max(fails_through_, until);
      ok = false;
    }
    // A data copy's room account is looked up even where no room is taken.
    if (is_data && bank >= data_banks) throw std::out_of_range("map::at");
  }
  return ok;
}

template <ListScheduler::RunKind kRun>
[[gnu::always_inline]] inline bool ListScheduler::AccBanksAvailable(uint32_t i, uint32_t slot,
                                                                    IndexRange accs) {
  const Unit& unit = units_[slot].unit;
  CHECK(unit.type == Module::CONVOLUTION || unit.type == Module::DW_CONVOLUTION);
  if (spread_follower_[i] != 0) return true;
  const int32_t acc_slot = AccSlotOf(slot);
  if (Watching<kRun>()) Watch(AccResource(acc_slot));
  if (!AccsShutOut(acc_slot, accs)) return true;
  fails_until_changed_ = AccResource(acc_slot);
  return false;
}

const ListScheduler::IcGroup* ListScheduler::IcGroupOf(uint32_t i) const {
  const int32_t g = ic_group_of_[i];
  if (g < 0) return nullptr;
  const IcGroup& group = ic_groups_[static_cast<size_t>(g)];
  if (group.missing) throw std::out_of_range("map::at");
  return &group;
}

bool ListScheduler::SharedRead(const IcGroup& group, uint32_t buffer) const {
  return (group.type == InterconnectType::SharedWeight && tables_->buffer_is_weight[buffer]) ||
         (group.type == InterconnectType::SharedData && tables_->buffer_is_data[buffer]);
}

bool ListScheduler::TryGroup(uint32_t slot) {
  UnitEntry& entry = units_[slot];
  if (entry.state.next >= static_cast<int64_t>(entry.instrs.size())) return false;
  const uint32_t x = entry.instrs[static_cast<size_t>(entry.state.next)];
  group_.clear();
  group_.push_back(GroupMember{x, slot});
  if (const IcGroup* ic = IcGroupOf(x)) {
    const InstrId x_id = tables_->ids[x];
    for (uint32_t m = ic->first; m < ic->last; ++m) {
      const IcMember& member = ic_members_[m];
      if (member.id == x_id) continue;
      if (member.slot == -1) throw std::out_of_range("dense_hash_map::at");
      if (member.slot == -2) throw std::out_of_range("map::at");
      const UnitEntry& partner = units_[static_cast<size_t>(member.slot)];
      const uint32_t at_next = partner.instrs.at(static_cast<size_t>(partner.state.next));
      if (tables_->ids[at_next] != member.id) return false;
      group_.push_back(GroupMember{at_next, static_cast<uint32_t>(member.slot)});
    }
  }
  // A single instruction's failed test is recorded with what it read.
  watching_ = group_.size() == 1 && !temporary_ignore_allocation_;
  if (watching_) BeginWatch();
  const bool started = StartTest();
  if (watching_) EndWatch(slot, x, started);
  if (!started) return false;
  StartGroup();
  return true;
}

bool ListScheduler::StartTest() {
  const ListSchedulerTables& t = *tables_;
  for (const GroupMember& m : group_) {
    if (units_[m.slot].state.busy_until > now_ || !PredicatesReadyAt(m.instr)) {
      // Both change with time alone.
      watch_overflow_ = true;
      return false;
    }
  }
  if (!ignore_allocation_) {
    if (!SourcesAvailable()) return false;
  }
  for (const GroupMember& m : group_) {
    const IndexRange accs = t.acc_destinations.Row(m.instr);
    if (!accs.empty() && !AccBanksAvailable(m.instr, m.slot, accs)) return false;
  }
  return true;
}

// The port and room part of the start test: destinations, then the reads of every member.
bool ListScheduler::SourcesAvailable() {
  const ListSchedulerTables& t = *tables_;
  bool ok = true;
  reserved_.clear();
  for (const GroupMember& m : group_) {
    for (uint32_t b : t.destinations.Row(m.instr)) ok = DestinationAvailable(m.instr, b) && ok;
  }
  // A reservation stays only while its buffer still has pending consumers, whether or not the
  // group starts.
  for (uint32_t k : reserved_) FreeSpaceAt(k, ignore_loads_, false);

  if (group_.size() == 1) return SingleSourcesAvailable(group_.front().instr) && ok;

  group_reads_.clear();
  trial_instances_.clear();
  trial_banks_.clear();
  for (const GroupMember& m : group_) {
    const IndexRange sources = t.sources.Row(m.instr);
    for (uint32_t b : sources) {
      if (std::find(group_reads_.begin(), group_reads_.end(), b) != group_reads_.end()) {
        NYRA_LIST_SCHEDULER_CHECK(ic_group_of_[m.instr] >= 0,
                                  "solution.interconnect_group_of.contains(instr)")
            << t.buffers[b] << " @ " << code_->instructions.at(t.ids[m.instr]).first;
        if (SharedRead(*IcGroupOf(m.instr), b)) continue;
      }
      uint32_t taken = kNone;
      for (uint32_t k = FirstInstance(b); k < EndInstance(b); ++k) {
        if (producers_pending_[k] != 0) break;
        if (!IsBusyAt(k)) {
          taken = k;
          break;
        }
        RecordConflictsAt(m.instr, k);
        const bool trial = std::find(trial_instances_.begin(), trial_instances_.end(), k) !=
                           trial_instances_.end();
        // The buffer itself, busy and never read in this run, is waited for rather than
        // served from a duplicate.
        if (inst_dup_[k] == 0 && read_count_[k] == 0 && !trial) break;
      }
      if (taken == kNone) {
        ok = false;
        continue;
      }
      if (group_.size() >= 2) {
        const int64_t m_latency = t.instrs[m.instr].module_latency;
        const bool booked = BookPortAt(taken, Span(now_, now_ + m_latency - 1, true));
        CHECK(booked);
        trial_instances_.push_back(taken);
        const int32_t bank = inst_port_bank_[taken];
        const auto it = std::find_if(trial_banks_.begin(), trial_banks_.end(),
                                     [bank](const auto& e) { return e.first == bank; });
        if (it == trial_banks_.end()) {
          trial_banks_.emplace_back(bank, 1);
        } else {
          ++it->second;
        }
      }
    }
    group_reads_.insert(group_reads_.end(), sources.begin(), sources.end());
  }

  for (const auto& [bank, count] : trial_banks_) {
    for (int n = 0; n < count; ++n) {
      bool cleared = false;
      for (int p = 0; p < ports_per_bank_ && !cleared; ++p) {
        std::vector<Span>& port = Port(bank, p);
        if (!port.empty() && port.back().temporary) {
          port.pop_back();
          SyncPortEnd(PortIndex(bank, p));
          Changed(PortResource(bank));
          cleared = true;
        }
      }
      CHECK(cleared);
    }
    for (int p = 0; p < ports_per_bank_; ++p) {
      const std::vector<Span>& port_accesses = Port(bank, p);
      CHECK(port_accesses.empty() || !port_accesses.back().temporary);
    }
  }
  return ok;
}

// The reads of a group of one: no read is shared and nothing is booked on trial.
template <ListScheduler::RunKind kRun>
[[gnu::always_inline]] inline bool ListScheduler::SingleSourcesAvailable(uint32_t i) {
  const ListSchedulerTables& t = *tables_;
  const Rows& rows = t.rows[i];
  const bool watching = Watching<kRun>();
  const uint32_t* const first = inst_first_.data();
  const int32_t* const producers_pending = producers_pending_.data();
  const int32_t* const port_bank = inst_port_bank_.data();
  const int64_t* const port_end = port_end_.data();
  const int ports = Ports<kRun>();
  const int64_t now = now_;
  bool ok = true;
  for (uint32_t b : t.Row(rows, kSources)) {
    // Most sources are decided at their first copy.
    const uint32_t k = first[b];
    if (k == first[b + 1]) {
      ok = false;
      continue;
    }
    if (producers_pending[k] != 0) {
      if (watching) Watch(CopyResourceInRun(k));
      fails_until_changed_ = CopyResourceInRun(k);
      ok = false;
      continue;
    }
    const int32_t bank = port_bank[k];
    // A copy without ports throws where its ports are read; what the test watched is then of
    // no use.
    if (bank < 0) ThrowNoPorts();
    if (watching) Watch(PortResource(bank));
    const int64_t until = FirstPortEnd(port_end + static_cast<size_t>(bank) * ports, ports);
    if (until < now) continue;
    // Busy at its first copy: the copies after it are tried only where it may be served from
    // a duplicate.
    MetBusy<kRun>(i, k, until);
    if (inst_dup_[k] != 0 || read_count_[k] != 0) {
      ok = LaterCopyTaken<kRun>(i, b, k + 1, until) && ok;
      continue;
    }
    ok = false;
    if (until != std::numeric_limits<int64_t>::max()) {
      fails_through_ = std::max(fails_through_, until);
    }
  }
  return ok;
}

// A source of a group of one busy at its first copy, tried at its later copies from copy
// `from` on; every copy before it was busy, the first of them to free through `busy_through`.
template <ListScheduler::RunKind kRun>
[[gnu::always_inline]] inline bool ListScheduler::LaterCopyTaken(uint32_t i, uint32_t b,
                                                                 uint32_t from,
                                                                 int64_t busy_through) {
  const bool watching = Watching<kRun>();
  const int32_t* const producers_pending = producers_pending_.data();
  const int32_t* const port_bank = inst_port_bank_.data();
  const uint32_t end = inst_first_[b + 1];
  // Every copy tried so far was busy: through the first of them to free, the same copies are
  // tried and found so.
  bool all_busy = true;
  for (uint32_t k = from; k < end; ++k) {
    if (producers_pending[k] != 0) {
      if (watching) Watch(CopyResourceInRun(k));
      all_busy = false;
      break;
    }
    const int32_t bank = port_bank[k];
    // A copy without ports throws where its ports are read; what the test watched is then
    // of no use.
    if (bank < 0) ThrowNoPorts();
    if (watching) Watch(PortResource(bank));
    int64_t until = 0;
    if (!BankBusyUntil<kRun>(bank, until)) return true;
    MetBusy<kRun>(i, k, until);
    busy_through = std::min(busy_through, until);
    if (inst_dup_[k] == 0 && read_count_[k] == 0) break;
  }
  if (all_busy && busy_through != std::numeric_limits<int64_t>::max()) {
    fails_through_ = std::max(fails_through_, busy_through);
  }
  return false;
}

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

// The first copy of source b with a free port, booked for (start, end) and counted as read.
[[gnu::always_inline]] inline uint32_t ListScheduler::TakeSourceCopy(uint32_t i, uint32_t b,
                                                                     int64_t start, int64_t end,
                                                                     bool lists) {
  uint32_t taken = kNone;
  for (uint32_t k = FirstInstance(b); k < EndInstance(b); ++k) {
    if (BookPortOfBank(inst_port_bank_[k], start, start, end, false, lists)) {
      taken = k;
      break;
    }
  }
  const bool hit = taken != kNone;
  CHECK(hit) << "Can not find port for span " << Span(start, end) << " buf " << tables_->buffers[b]
             << " at instruction " << code_->instructions.at(tables_->ids[i]).first;
  NYRA_LIST_SCHEDULER_CHECK(producers_pending_[taken] == 0, "IsReady(DupOf(buf, buf_dup))");
  ++read_count_[taken];
  return taken;
}

inline uint64_t* ListScheduler::FirstUseBits() const {
  if (first_use_.empty() && first_use_bits_stale_) {
    first_use_bits_.assign((tables_->InstrCount() + 63) / 64, 0);
  }
  first_use_bits_stale_ = true;
  return first_use_bits_.data();
}

inline void ListScheduler::RaiseReadyTime(uint32_t s, int64_t done) const {
  if (ready_time_.Has(s)) {
    const int64_t ready = ready_time_.Get(s);
    ready_time_.Set(s, ready < done ? done : ready);
  } else {
    ready_time_.SetAbsent(s, done > 0 ? done : 0);
  }
}

template <bool kAlone>
[[gnu::flatten]] void ListScheduler::StartInstr(uint32_t i, uint32_t slot, bool ignore_allocation,
                                                bool ignore_loads, bool temporary_ignore_allocation,
                                                UnitState& state, ReadChoice& read_choice) {
  const ListSchedulerTables& t = *tables_;
  const ListSchedulerTables::Instr& info = t.instrs[i];
  const Rows& rows = t.rows[i];
  const IndexRange predecessors = t.Row(rows, kPredecessors);
  const IndexRange successors = t.Row(rows, kSuccessors);
  const Unit& unit = units_[slot].unit;
  ++num_scheduled_;
  // Within a run only the start writes a span, so one not started before has none (a start
  // by hand sees to that where the end of a run wrote some).
  const bool spans_absent = started_[i] == 0;
  started_[i] = 1;
  // The successors' ready cycles, which the end of the start reads, are asked for before the
  // ports are booked (the first uses are only written).
  if (!times_deferred_) {
    for (uint32_t s : successors) ready_time_.Prefetch(s);
  }
  const int64_t m = info.module_latency;
  const int64_t d = info.data_latency;
  const int64_t start = now_;
  const int64_t end = start + m - 1;
  state.busy_until = start + m;
  const Span span(start, end);
  if (recording_) {
    if (spans_absent) {
      run_spans_.SetAbsent(i, span);
    } else if (!run_spans_.Has(i)) {
      run_spans_.Set(i, span);
    }
  }
  PushEvent(start + m + d, i);
  // The setting first: without it the unit's record is not read.
  if (prefer_act_setup_overlap_ && unit.type == Module::ACTIVATION) state.busy_until += 10;
  // The completion already makes its cycle an event cycle.
  if (state.busy_until != start + m + d) PushEvent(state.busy_until, kNone);

  if (!ignore_allocation) {
    const bool lists = ListsBookings();
    // Room is reserved only for data copies when it is considered and loads are not free;
    // elsewhere the reservation holds without a call.
    const bool reserves_room = consider_allocation_ && !ignore_loads;
    for (uint32_t b : t.Row(rows, kDestinations)) {
      const bool takes_room = reserves_room && t.buffer_is_data[b] != 0;
      for (uint32_t k = FirstInstance(b); k < EndInstance(b); ++k) {
        const bool hit = BookPortOfBank(inst_port_bank_[k], start, start, end, false, lists);
        NYRA_LIST_SCHEDULER_CHECK(
            !takes_room || HasSpaceAt(k, ignore_loads, temporary_ignore_allocation),
            "HasSpace(DupOf(buf, dup), solution, ignore_loads, temporary_ignore_allocation)");
        CHECK(hit) << "Can not find port for span " << Span(start, end) << " buf " << t.buffers[b]
                   << "|" << inst_dup_[k] << " at bank " << inst_bank_[k];
      }
    }
    const IndexRange sources = t.Row(rows, kSources);
    const uint32_t first_source = rows.first_source;
    // The same holds for the first start of a group where that start's instruction belongs to
    // no interconnect group: none is chosen yet, and no later member reads its choices.
    const bool lone =
        kAlone || (&read_choice == &read_choice_ && read_choice.empty() && ic_group_of_[i] < 0);
    if (lone) {
      for (size_t s = 0; s < sources.size(); ++s) {
        const uint32_t taken = TakeSourceCopy(i, sources[s], start, end, lists);
        if (recording_) source_choice_[first_source + s] = taken;
      }
    }
    for (size_t s = 0; !kAlone && !lone && s < sources.size(); ++s) {
      const uint32_t b = sources[s];
      const auto chosen = std::find_if(read_choice.begin(), read_choice.end(),
                                       [b](const auto& c) { return c.first == b; });
      if (chosen != read_choice.end()) {
        NYRA_LIST_SCHEDULER_CHECK(ic_group_of_[i] >= 0,
                                  "solution.interconnect_group_of.contains(id)")
            << "buffer " << t.buffers[b] << " read by parallel instructions, but instruction "
            << code_->instructions.at(t.ids[i]).first << " not part of an ic group";
        if (SharedRead(*IcGroupOf(i), b)) {
          if (recording_) source_choice_[first_source + s] = chosen->second;
          continue;
        }
      }
      const uint32_t taken = TakeSourceCopy(i, b, start, end, lists);
      if (recording_) source_choice_[first_source + s] = taken;
      if (chosen != read_choice.end()) {
        chosen->second = taken;
      } else {
        read_choice.emplace_back(b, taken);
      }
    }
  }

  // Accumulator banks, also when allocation is ignored. The followers of a spread super
  // convolution use the bank of the first unit of their interconnect group.
  const IndexRange acc_destinations = t.Row(rows, kAccDestinations);
  if (!acc_destinations.empty() && spread_follower_[i] == 0) {
    const int32_t acc_slot = AccSlotOf(slot);
    if (acc_slot < 0) throw std::out_of_range("map::at");
    std::vector<uint32_t>& held = unit_accs_[static_cast<size_t>(acc_slot)];
    std::vector<int>& banks = avail_acc_banks_[static_cast<size_t>(acc_slot)];
    for (uint32_t a : acc_destinations) {
      if (std::find(held.begin(), held.end(), a) != held.end()) continue;
      held.push_back(a);
      NoteAccHolder(a, slot);
      Changed(AccResource(acc_slot));
      if (info.super_conv_acts < 0) throw std::out_of_range("unordered_map::at");
      acc_reads_left_[a] = info.super_conv_acts;
      NYRA_LIST_SCHEDULER_CHECK(!banks.empty(), "!avail_acc_banks_.at(unit).empty()");
      acc_bank_of_[a] = banks.front();
      banks.erase(banks.begin());
    }
  }

  if (times_deferred_) {
    start_cycle_[i] = start;
    return;
  }
  if (!predecessors.empty()) {
    uint64_t* bits = FirstUseBits();
    for (uint32_t p : predecessors) {
      const uint64_t bit = uint64_t{1} << (p % 64);
      if ((bits[p / 64] & bit) != 0) continue;
      bits[p / 64] |= bit;
      first_use_.SetAbsent(p, start);
    }
  }
  const int64_t done = start + m + d;
  for (uint32_t s : successors) RaiseReadyTime(s, done);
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

void ListScheduler::Finish(uint32_t x) {
  using sync::operator<<;
  const ListSchedulerTables& t = *tables_;
  const Rows& rows = t.rows[x];
  const IndexRange successors = t.Row(rows, kSuccessors);
  // In a large code the successors' records lie far apart: their loads go out together.
  for (uint32_t s : successors) __builtin_prefetch(&preds_pending_[s]);
  for (uint32_t s : successors) {
    if (--preds_pending_[s] != 0) continue;
    // A count reaches 0 once in a run, and an instruction readied with the loads at once
    // never does here: s has no ready cycle yet.
    if (recording_) ready_at_.SetAbsent(s, now_);
    if (waiting_slot_[s] >= 0) WakeWaiting(s);
    if (joins_when_ready_[s] != 0) {
      const int32_t code = unit_slot_[s];
      const uint32_t slot = code >= 0 ? static_cast<uint32_t>(code)
                                      : SlotOf(solution_->non_conv_unit_of.at(t.ids[s]));
      units_[slot].instrs.push_back(s);
      WakeAt(slot, kAwake);
    }
  }

  // Most instructions read no accumulator: the list's bounds tell without building its range.
  if (rows.bounds[kAccSources] != rows.bounds[kAccSources + 1]) FinishAccReads(x, rows);

  // The resource of copy k is copies + k. The counts are stored through pointers of their own:
  // a store of a count may alias the copies' bounds, which are read once per buffer.
  const uint32_t copies = copy_resource_base_;
  const uint32_t* const first = inst_first_.data();
  int32_t* const producers = producers_pending_.data();
  for (uint32_t b : t.Row(rows, kDestinations)) {
    const uint32_t end = first[b + 1];
    for (uint32_t k = first[b]; k < end; ++k) {
      const int32_t left = --producers[k];
      if (left > 0) continue;
      NYRA_LIST_SCHEDULER_CHECK(left >= 0, "producers_pending_[DupOf(buf, dup)] >= 0");
      Changed(copies + k);
    }
  }
  const IndexRange sources = t.Row(rows, kSources);
  // Room is freed only where the run accounts it. Elsewhere a copy's pending consumers are read
  // by nothing but this count's own check (they only decide when room is freed), so their fall
  // to 0 changes nothing a test reads and wakes no unit: they are counted per buffer, which
  // falls below 0 where its copies' counts would.
  if (!frees_room_) {
    int32_t* const buffer_consumers = buffer_consumers_pending_.data();
    for (uint32_t b : sources) {
      const int32_t left = --buffer_consumers[b];
      NYRA_LIST_SCHEDULER_CHECK(left >= 0, "consumers_pending_.at(instance) >= 0");
    }
    return;
  }
  int32_t* const consumers = consumers_pending_.data();
  for (uint32_t b : sources) {
    const uint32_t end = first[b + 1];
    for (uint32_t k = first[b]; k < end; ++k) {
      const int32_t left = --consumers[k];
      if (left > 0) continue;
      NYRA_LIST_SCHEDULER_CHECK(left >= 0, "consumers_pending_.at(instance) >= 0");
      Changed(copies + k);
      FreeSpaceAt(k, false, false);
    }
  }
}

// The accumulators x reads: each one's last read gives its bank back to the unit holding it.
[[gnu::always_inline]] inline void ListScheduler::FinishAccReads(
    uint32_t x, const ListSchedulerTables::InstrRows& rows) {
  using sync::operator<<;
  const ListSchedulerTables& t = *tables_;
  for (uint32_t a : t.Row(rows, kAccSources)) {
    if (--acc_reads_left_[a] >= 1) continue;
    const int32_t holder = acc_holder_[a];
    acc_holder_[a] = kNoAccHolder;
    if (holder >= 0) {
      // The one unit holding it: the walk below would find it there alone.
      const uint32_t slot = static_cast<uint32_t>(holder);
      const int32_t acc_slot = AccSlotOf(slot);
      std::vector<uint32_t>& held = unit_accs_[static_cast<size_t>(acc_slot)];
      auto it = held.begin();
      while (it != held.end() && *it != a) ++it;
      if (it != held.end()) {
        held.erase(it);
        Changed(AccResource(acc_slot));
        ReleaseAccBank(slot, acc_slot, a);
        continue;
      }
    }
    int erased = 0;
    // Where the units holding accumulators come first, each at its own position, the walk
    // ends with them.
    const size_t walked = acc_slots_lead_ ? unit_accs_.size() : units_.size();
    for (uint32_t slot = 0; slot < walked; ++slot) {
      const int32_t acc_slot = acc_slots_lead_ ? static_cast<int32_t>(slot) : AccSlotOf(slot);
      if (acc_slot < 0) continue;
      std::vector<uint32_t>& held = unit_accs_[static_cast<size_t>(acc_slot)];
      // A unit holds a few accumulators at most: a plain walk, not the unrolled search.
      auto it = held.begin();
      while (it != held.end() && *it != a) ++it;
      if (it == held.end()) continue;
      held.erase(it);
      Changed(AccResource(acc_slot));
      ++erased;
      ReleaseAccBank(slot, acc_slot, a);
    }
    NYRA_LIST_SCHEDULER_CHECK(erased == 1, "erased == 1") << code_->instructions.at(t.ids[x]).first;
  }
}

void ListScheduler::EndOfRun() {
  for (uint32_t i : tables_->weight_dummy_stores) {
    ready_time_.Set(i, now_);
    run_spans_.Set(i, Span(now_, now_));
  }
  if (!ignore_loads_) LatePlacement();
}

// Moves every load as late as its consumers allow, the last load of each load unit first; the
// makespan stays. With ports the load needs a free window of its whole latency on a port of
// its first destination's bank.
void ListScheduler::LatePlacement() {
  const ListSchedulerTables& t = *tables_;
  for (const UnitEntry& entry : units_) {
    if (!IsLoadModule(entry.unit.type)) continue;
    int64_t bound = std::numeric_limits<int64_t>::max();
    const std::vector<uint32_t>& instrs = entry.instrs;
    for (size_t n = instrs.size(); n-- > 0;) {
      const uint32_t x = instrs[n];
      // The walk goes back through instructions whose records, spans and copies lie far apart
      // in a large code: the records are asked for four loads ahead, the spans two, the
      // copies of the first destination one.
      if (n >= kLateRecordsAhead) {
        const uint32_t ahead = instrs[n - kLateRecordsAhead];
        __builtin_prefetch(&t.rows[ahead]);
        __builtin_prefetch(&t.instrs[ahead]);
        __builtin_prefetch(&t.row_items[t.first_item[ahead]]);
      }
      if (n >= kLateSpansAhead) {
        const uint32_t ahead = instrs[n - kLateSpansAhead];
        for (uint32_t s : t.Row(t.rows[ahead], kSuccessors)) run_spans_.Prefetch(s);
        run_spans_.Prefetch(ahead);
        const IndexRange destinations = t.Row(t.rows[ahead], kDestinations);
        if (!destinations.empty()) __builtin_prefetch(&inst_first_[destinations[0]]);
      }
      if (n >= 1) {
        // The copies of the next load's first destination, whose bank it is placed in.
        const IndexRange destinations = t.Row(t.rows[instrs[n - 1]], kDestinations);
        if (!destinations.empty()) {
          const uint32_t k = FirstInstance(destinations[0]);
          __builtin_prefetch(&inst_dup_[k]);
          __builtin_prefetch(&inst_port_bank_[k]);
        }
      }
      const int64_t m = t.instrs[x].module_latency;
      const int64_t d = t.instrs[x].data_latency;
      const int64_t total = m + d;
      for (uint32_t s : t.Row(t.rows[x], kSuccessors)) {
        if (!run_spans_.Has(s)) throw std::out_of_range("unordered_map::at");
        bound = std::min(bound, run_spans_.Get(s).start - 1);
      }
      if (ignore_allocation_) {
        run_spans_.Set(x, Span(bound - total + 1, bound));
        bound -= total;
        continue;
      }
      const IndexRange destinations = t.Row(t.rows[x], kDestinations);
      if (destinations.empty() || !run_spans_.Has(x)) continue;
      const uint32_t b = destinations[0];
      int32_t bank = kNoBankEntry;
      for (uint32_t k = FirstInstance(b); k < EndInstance(b); ++k) {
        if (inst_dup_[k] == 0) bank = inst_port_bank_[k];
      }
      if (bank == kNoBankEntry) bank = PortBankOf(solution_->bank_of.at(DupOf(t.buffers[b], 0)));
      if (bank < 0) throw std::out_of_range("map::at");

      const Span old = run_spans_.Get(x);
      // A window must end after the old one (old.end + d) and by the bound: none can.
      if (bound <= old.end + d) continue;
      // Every port's window search (bookings starting at or before the bound) and old-booking
      // search (bookings starting before the old start) at once; the ports do not change
      // before both are done.
      size_t window_next[2] = {0, 0};
      size_t old_same[2] = {0, 0};
      if (ports_per_bank_ == 1) {
        const std::vector<Span>& port = Port(bank, 0);
        const Span* data[2] = {port.data(), port.data()};
        const size_t size[2] = {port.size(), port.size()};
        const int64_t limit[2] = {bound, old.start - 1};
        size_t found[2];
        CountStartingAtOrBefore<2>(data, size, limit, found);
        window_next[0] = found[0];
        old_same[0] = found[1];
      } else {
        const std::vector<Span>& first = Port(bank, 0);
        const std::vector<Span>& second = Port(bank, 1);
        const Span* data[4] = {first.data(), second.data(), first.data(), second.data()};
        const size_t size[4] = {first.size(), second.size(), first.size(), second.size()};
        const int64_t limit[4] = {bound, bound, old.start - 1, old.start - 1};
        size_t found[4];
        CountStartingAtOrBefore<4>(data, size, limit, found);
        window_next[0] = found[0];
        window_next[1] = found[1];
        old_same[0] = found[2];
        old_same[1] = found[3];
      }
      Span best(old.start, old.end + d);
      int best_port = -1;
      // Where the best window goes in its port: before the first booking starting after it.
      size_t best_at = 0;
      for (int p = 0; p < ports_per_bank_; ++p) {
        if (bound <= best.end) continue;
        const std::vector<Span>& port = Port(bank, p);
        int64_t e = bound;
        // Bookings are in time order and do not overlap: walk back from the last one that
        // starts before the window's end. Each step keeps `next` the first booking that
        // starts after e.
        size_t next = window_next[p];
        bool found = true;
        while (next != 0) {
          const Span& booking = port[next - 1];
          if (booking.end < e - total + 1) break;
          e = booking.start - 1;
          if (e <= best.end) {
            found = false;
            break;
          }
          --next;
        }
        if (!found) continue;
        best = Span(e - total + 1, e);
        best_port = p;
        best_at = next;
      }
      if (best_port < 0) continue;

      // The old booking: a port's bookings are in time order and do not overlap, so the
      // one with its start is the only candidate on each port.
      int old_port = -1;
      size_t old_at = 0;
      for (int p = 0; p < ports_per_bank_ && old_port < 0; ++p) {
        const std::vector<Span>& port = Port(bank, p);
        const size_t same = old_same[p];
        if (same == port.size() || !(port[same] == old)) continue;
        old_port = p;
        old_at = same;
      }
      CHECK(old_port >= 0) << "Could not remove old_span " << old;
      std::vector<Span>& port = Port(bank, best_port);
      if (old_port == best_port) {
        // The window ends after the old booking starts: the bookings between the two move
        // down by one and the window takes the place before the first that starts after it.
        const size_t at = best_at;
        CHECK(at > old_at);
        const Span* before = at - 1 > old_at ? &port[at - 1]
                             : old_at > 0    ? &port[old_at - 1]
                                             : nullptr;
        CHECK(before == nullptr || before->end < best.start)
            << "window " << best << " overlaps a booking of its port";
        std::move(port.begin() + static_cast<std::ptrdiff_t>(old_at + 1),
                  port.begin() + static_cast<std::ptrdiff_t>(at),
                  port.begin() + static_cast<std::ptrdiff_t>(old_at));
        port[at - 1] = best;
      } else {
        std::vector<Span>& from = Port(bank, old_port);
        from.erase(from.begin() + static_cast<std::ptrdiff_t>(old_at));
        SyncPortEnd(PortIndex(bank, old_port));
        const auto at = port.begin() + static_cast<std::ptrdiff_t>(best_at);
        CHECK(at == port.begin() || (at - 1)->end < best.start)
            << "window " << best << " overlaps a booking of its port";
        port.insert(at, best);
      }
      SyncPortEnd(PortIndex(bank, best_port));
      run_spans_.Set(x, Span(best.start + d, best.end));
      bound = best.start - 1;
    }
  }
}

void ListScheduler::Publish() {
  // Evaluations of one code start the same instructions, so the map an earlier run published
  // usually has the right keys already and only its values change: they are written in the
  // map's own order, which walks its nodes once instead of reaching each from its instruction
  // (recycled_spans_ holds that map once the run has started).
  const ListSchedulerTables& t = *tables_;
  if (published_valid_ && recycled_spans_.size() == run_spans_.size()) {
    bool same_keys = true;
    NodeWalkPrefetch ahead;
    const Positions position_of(*this);
    for (auto& [id, span] : recycled_spans_) {
      ahead.Step(&id);
      const uint32_t i = position_of(id);
      if (i == kNone || !run_spans_.Has(i)) {
        same_keys = false;
        break;
      }
      span = run_spans_.Get(i);
    }
    if (same_keys) {
      spans_.swap(recycled_spans_);
      return;
    }
  }
  spans_.clear();
  spans_.reserve(run_spans_.size());
  for (uint32_t i : t.in_program_order) {
    if (run_spans_.Has(i)) spans_.emplace(t.ids[i], run_spans_.Get(i));
  }
  published_valid_ = true;
}

void ListScheduler::Run(bool ignore_loads, bool ignore_allocation, bool publish, bool record) {
  ignore_allocation_ = ignore_allocation;
  PrepareRun(ignore_loads, record);
  times_deferred_ = true;
  recording_ = record;
  skips_failing_tests_ =
      !record && (ignore_loads || !consider_allocation_) &&
      std::all_of(inst_port_bank_.begin(), inst_port_bank_.end(), [](int32_t b) { return b >= 0; });
  try {
    MainLoop();
  } catch (const std::logic_error&) {
    recording_ = true;
    // A failed run stays what the scheduler describes: one that did not record runs again
    // recording, which fails the same way.
    if (!record) Run(ignore_loads, ignore_allocation, publish, true);
    Publish();
    throw;
  } catch (...) {
    recording_ = true;
    throw;
  }
  recording_ = true;
  EndOfRun();
  if (publish) Publish();
}

void ListScheduler::Schedule(const Solution& solution, bool ignore_loads, bool ignore_allocation) {
  BindSolution(solution);
  Run(ignore_loads, ignore_allocation, true);
}

void ListScheduler::DoIt(const Solution& solution, bool ignore_allocation) {
  BindSolution(solution);
  // The first run's spans, conflicts and waits are never read: only the second run's state
  // stays.
  Run(true, ignore_allocation, false, false);
  SortTransfers();
  Run(false, ignore_allocation, true);
}

bool ListScheduler::DoIt(const Solution& solution, bool ignore_allocation,
                         std::unordered_map<InstrId, Span>& copy) {
  BindSolution(solution);
  Run(true, ignore_allocation, false, false);
  SortTransfers();
  Run(false, ignore_allocation, false);
  // The map an earlier run published and the copy made of it hold the same keys in the same
  // order: the two walk side by side, each span read once for both.
  std::unordered_map<InstrId, Span>& recycled = recycled_spans_;
  if (published_valid_ && recycled.size() == run_spans_.size() && copy.size() == recycled.size() &&
      copy.bucket_count() == recycled.bucket_count()) {
    NodeWalkPrefetch recycled_ahead;
    NodeWalkPrefetch copy_ahead;
    auto target = copy.begin();
    auto it = recycled.begin();
    const Positions position_of(*this);
    for (; it != recycled.end(); ++it, ++target) {
      recycled_ahead.Step(&*it);
      copy_ahead.Step(&*target);
      if (target->first != it->first) break;
      const uint32_t i = position_of(it->first);
      if (i == kNone || !run_spans_.Has(i)) break;
      const Span span = run_spans_.Get(i);
      it->second = span;
      target->second = span;
    }
    if (it == recycled.end()) {
      spans_.swap(recycled);
      return true;
    }
  }
  Publish();
  return false;
}

}  // namespace nyra::compile::schedule
