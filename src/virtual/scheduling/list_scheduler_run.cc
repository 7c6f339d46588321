// List scheduling of a solution, the event loop: the sweeps over the units at every event cycle,
// the start test of a group of one and of an interconnect group, and the watch of a failed test.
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
using instructions::InterconnectType;

using list_scheduler_internal::IsLoadModule;

}  // namespace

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

// The columns of a wide kernel read one input tile, each at its own column offset, in one read
// the reduction chain passes along (the allocator gives them one data order): one copy serves
// the group, as it serves a shared-data group.
bool ListScheduler::SharedRead(const IcGroup& group, uint32_t buffer) const {
  const bool shares_data =
      group.type == InterconnectType::SharedData || group.type == InterconnectType::WideKernel;
  return (group.type == InterconnectType::SharedWeight && tables_->buffer_is_weight[buffer]) ||
         (shares_data && tables_->buffer_is_data[buffer]);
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

}  // namespace nyra::compile::schedule
