// Helpers shared by the list scheduler's source files.
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/list_scheduler_events.h"
#include "virtual/units.h"

// A fatal check whose message names the condition in the words the scheduler's other users
// know it by, where the code tests the same condition on its own flat tables.
#define NYRA_LIST_SCHEDULER_CHECK(condition, text) \
  LOG_IF(FATAL, !(condition)) << "Check failed: " text " "

namespace nyra::compile::schedule::list_scheduler_internal {

inline bool IsLoadModule(Module m) { return m == Module::LOAD_WEIGHT || m == Module::LOAD_TILE; }

}  // namespace nyra::compile::schedule::list_scheduler_internal

namespace nyra::compile::schedule {

struct ListScheduler::RunAgenda {
  EventCalendar events;
  // Per unit slot a bit: it is visited at the next sweep that reaches it (awake); it waits for
  // the cycle in wake_at_ (timed). A unit in neither sleeps until woken.
  std::vector<uint64_t> awake;
  std::vector<uint64_t> timed;
  // No timed unit waits for a cycle before this one (kept only without wakes by cycle).
  int64_t next_timed = std::numeric_limits<int64_t>::max();
  // Up to 64 units, the cycle a timed unit waits for is marked in the calendar, so that a
  // sweep takes the units due without reading every timed unit's cycle.
  bool wakes_by_cycle = false;
  // Scratch of ConflictsInto: the conflicts in key order, and nodes taken out of the map.
  std::vector<std::pair<std::tuple<instructions::InstrId, Instance>, Span>> conflicts;
  std::vector<ConflictMap::node_type> spare_nodes;

  void ResetUnits(size_t units) {
    const size_t words = (units + 63) / 64;
    awake.assign(words, ~uint64_t{0});
    if (units % 64 != 0) awake.back() = (uint64_t{1} << (units % 64)) - 1;
    timed.assign(words, 0);
    next_timed = std::numeric_limits<int64_t>::max();
    wakes_by_cycle = words == 1;
  }
  void Awake(uint32_t slot) {
    awake[slot / 64] |= uint64_t{1} << (slot % 64);
    timed[slot / 64] &= ~(uint64_t{1} << (slot % 64));
  }
  // The first awake slot at or after `from`, `end` for none.
  uint32_t NextAwake(uint32_t from, uint32_t end) const {
    size_t w = from / 64;
    if (w >= awake.size()) return end;
    uint64_t bits = awake[w] & (~uint64_t{0} << (from % 64));
    while (bits == 0) {
      if (++w == awake.size()) return end;
      bits = awake[w];
    }
    return static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
  }
};

template <ListScheduler::RunKind k>
inline bool ListScheduler::WakesByCycle() const {
  return RunKind::Of(k.wakes_by_cycle, agenda_->wakes_by_cycle);
}

inline uint32_t ListScheduler::PortResource(int32_t port_bank) const {
  return static_cast<uint32_t>(port_bank);
}
inline uint32_t ListScheduler::RoomResource(uint32_t data_bank) const {
  return static_cast<uint32_t>(data_banks_ + weight_banks_) + data_bank;
}
inline uint32_t ListScheduler::AccResource(int32_t acc_slot) const {
  return static_cast<uint32_t>(2 * data_banks_ + weight_banks_ + acc_slot);
}
inline uint32_t ListScheduler::CopyResource(uint32_t k) const {
  return static_cast<uint32_t>(2 * data_banks_ + weight_banks_ + unit_accs_.size() + k);
}
inline uint32_t ListScheduler::ResourceCount() const {
  return CopyResource(static_cast<uint32_t>(inst_buffer_.size()));
}

inline void ListScheduler::Changed(uint32_t resource) {
  // Only a record that watches the resource reads its change count, and a record made later
  // takes a later stamp: a change no record watches need not be counted.
  const uint64_t* word = watchers_.data() + static_cast<size_t>(resource) * watcher_words_;
  if (watcher_words_ == 1) {
    // Up to 64 units: most resources are watched by no unit.
    if (word[0] == 0) return;
    changed_[resource] = ++change_count_;
    agenda_->awake[0] |= word[0];
    agenda_->timed[0] &= ~word[0];
    return;
  }
  uint64_t any = 0;
  for (size_t w = 0; w < watcher_words_; ++w) any |= word[w];
  if (any == 0) return;
  changed_[resource] = ++change_count_;
  for (size_t w = 0; w < watcher_words_; ++w) {
    agenda_->awake[w] |= word[w];
    agenda_->timed[w] &= ~word[w];
  }
}
inline void ListScheduler::Watch(uint32_t resource) {
  // A resource read twice by one test is recorded once, in the order first read.
  if (watch_seen_[resource] == watch_serial_) return;
  if (watch_.count == kMaxWatched || resource > UINT16_MAX) {
    watch_overflow_ = true;
    return;
  }
  watch_seen_[resource] = watch_serial_;
  watch_.resources[watch_.count++] = static_cast<uint16_t>(resource);
}
template <ListScheduler::RunKind kRun>
inline bool ListScheduler::StillBlocked(uint32_t slot, uint32_t x) const {
  const BlockedTest& record = blocked_[slot];
  if (record.instr != x || TemporaryIgnoreAllocation<kRun>() || now_ > record.until) return false;
  for (int n = 0; n < record.count; ++n) {
    if (changed_[record.resources[n]] > record.stamp) return false;
  }
  return true;
}
inline void ListScheduler::ChangedPortsOf(uint32_t k) {
  if (inst_port_bank_[k] >= 0) Changed(PortResource(inst_port_bank_[k]));
}
inline void ListScheduler::ChangedRoomOf(uint32_t k) {
  if (inst_port_bank_[k] >= 0) Changed(RoomResource(static_cast<uint32_t>(inst_port_bank_[k])));
}
template <ListScheduler::RunKind kRun>
inline void ListScheduler::WatchPortsOf(uint32_t k) {
  if (!Watching<kRun>()) return;
  if (inst_port_bank_[k] < 0) {
    watch_overflow_ = true;
    return;
  }
  Watch(PortResource(inst_port_bank_[k]));
}
template <ListScheduler::RunKind kRun>
inline void ListScheduler::WatchRoomOf(uint32_t k) {
  if (!Watching<kRun>()) return;
  if (inst_port_bank_[k] < 0 || inst_port_bank_[k] >= data_banks_) {
    watch_overflow_ = true;
    return;
  }
  Watch(RoomResource(static_cast<uint32_t>(inst_port_bank_[k])));
}

// Forced inline: every visit sets when its unit is visited again.
template <ListScheduler::RunKind kRun>
[[gnu::always_inline]] inline void ListScheduler::WakeAt(uint32_t slot, int64_t cycle) {
  wake_at_[slot] = cycle;
  const uint64_t bit = uint64_t{1} << (slot % 64);
  if (cycle == kAwake) {
    agenda_->awake[slot / 64] |= bit;
    agenda_->timed[slot / 64] &= ~bit;
    return;
  }
  agenda_->awake[slot / 64] &= ~bit;
  if (cycle == kAsleep) {
    agenda_->timed[slot / 64] &= ~bit;
    return;
  }
  agenda_->timed[slot / 64] |= bit;
  if (WakesByCycle<kRun>()) {
    agenda_->events.PushUnitWake(cycle, bit);
    return;
  }
  agenda_->next_timed = std::min(agenda_->next_timed, cycle);
}

[[gnu::always_inline]] inline void ListScheduler::PushEvent(int64_t cycle, uint32_t instr) {
  agenda_->events.Push(cycle, instr == kNone ? EventCalendar::kWake : instr);
}

// Forced inline: every start books through it, and a call would go through the library's PLT.
// What it reads of the scheduler comes in as arguments, read once by the caller: the compiler
// would read the members again after every store of a booking.
[[gnu::always_inline]] inline bool ListScheduler::BookPortOfBank(int32_t port_bank, int64_t at,
                                                                 int64_t start, int64_t end,
                                                                 bool temporary, bool lists) {
  // The two codes of a copy without ports cost one test on the booking's way.
  if (port_bank < 0) [[unlikely]] {
    if (port_bank == kNoBankEntry) throw std::out_of_range("map::at");
    if (port_bank == kNoPorts) return false;
  }
  const int ports = ports_per_bank_;
  const size_t first = PortIndex(port_bank, 0);
  int64_t* const ends = port_end_.data() + first;
  for (int p = 0; p < ports; ++p) {
    if (ends[p] >= at) continue;
    if (lists) {
      std::vector<Span>& list = ports_[first + p];
      list.emplace_back(start, end, temporary);
      // The list was last written an evaluation ago: the line its bookings reach next but one
      // is asked for now, so that their stores do not wait for it.
      __builtin_prefetch(reinterpret_cast<const char*>(list.data() + list.size()) + 64, 1);
    } else if (temporary) {
      ListTrialAlone(first + p, Span(start, end, true));
    }
    ends[p] = end;
    // A test reads a free bank only as free: a booking that leaves a port of it free at `at`
    // changes nothing a recorded test read. (A bank met busy has no free port to book until
    // past the cycle its record holds to.)
    for (int q = p + 1; q < ports; ++q) {
      if (ends[q] < at) return true;
    }
    Changed(PortResource(port_bank));
    return true;
  }
  return false;
}

[[gnu::always_inline]] inline bool ListScheduler::BookPortAt(uint32_t k, const Span& span) {
  return BookPortOfBank(inst_port_bank_[k], now_, span.start, span.end, span.temporary,
                        ListsBookings());
}

inline void ListScheduler::RecordConflictsAt(uint32_t i, uint32_t k) {
  const int32_t bank = inst_port_bank_[k];
  if (bank == kNoBankEntry) throw std::out_of_range("map::at");
  if (!recording_) return;
  int64_t conflict_end = std::numeric_limits<int64_t>::max();
  if (bank >= 0) {
    const size_t first = PortIndex(bank, 0);
    for (int p = 0; p < ports_per_bank_; ++p) {
      if (port_end_[first + p] != kPortUnused) {
        conflict_end = std::min(conflict_end, port_end_[first + p]);
      }
    }
  }
  RecordConflictEnd(i, k, conflict_end);
}

template <ListScheduler::RunKind kRun>
inline bool ListScheduler::BusyUntil(uint32_t k, int64_t& until) const {
  const int32_t bank = inst_port_bank_[k];
  if (bank < 0) ThrowNoPorts();
  return BankBusyUntil<kRun>(bank, until);
}
inline int64_t ListScheduler::FirstPortEnd(const int64_t* end, int ports) {
  int64_t first_end = end[0];
  for (int p = 1; p < ports; ++p) first_end = std::min(first_end, end[p]);
  return first_end;
}
template <ListScheduler::RunKind kRun>
inline bool ListScheduler::BankBusyUntil(int32_t bank, int64_t& until) const {
  // A bank is busy when every port's last booking ends at or after now_, that is when the
  // first of them to end does (an unused port ends before every cycle).
  const int ports = Ports<kRun>();
  const int64_t* end = port_end_.data() + static_cast<size_t>(bank) * ports;
  int64_t first_end = end[0];
  if (ports == 2) {
    first_end = std::min(first_end, end[1]);
  } else {
    for (int p = 1; p < ports; ++p) first_end = std::min(first_end, end[p]);
  }
  until = first_end;
  return first_end >= now_;
}

template <ListScheduler::RunKind kRun>
[[gnu::always_inline]] inline void ListScheduler::MetBusy(uint32_t i, uint32_t k, int64_t until) {
  if (Watching<kRun>()) watch_.until = std::min(watch_.until, until);
  // Every port of a busy bank has a booking ending at or after now_, so none is unused and
  // the first to end is the end RecordConflictsAt finds.
  if (Recording<kRun>()) RecordConflictEnd(i, k, until);
}

[[gnu::cold, gnu::noinline]] inline void ListScheduler::NoConflictEnd(uint32_t i,
                                                                      uint32_t k) const {
  NYRA_LIST_SCHEDULER_CHECK(false, "conflict_end != std::numeric_limits<int64_t>::max()")
      << tables_->ids[i] << " " << tables_->buffers[inst_buffer_[k]] << "|" << inst_dup_[k];
}

// Inlined into the start tests: the check's message is built out of line.
[[gnu::always_inline]] inline void ListScheduler::RecordConflictEnd(uint32_t i, uint32_t k,
                                                                    int64_t conflict_end) {
  if (conflict_end == std::numeric_limits<int64_t>::max()) [[unlikely]]
    NoConflictEnd(i, k);
  // An instruction holds one entry per copy.
  LastConflict* last = k < last_conflict_.size() ? &last_conflict_[k] : nullptr;
  if (last != nullptr && last->instr == i) {
    ConflictEntry& entry = conflicts_[last->entry];
    entry.end = std::max(entry.end, conflict_end);
    return;
  }
  for (uint32_t e = conflict_head_[i]; e != kNone; e = conflicts_[e].next) {
    if (conflicts_[e].instance != k) continue;
    conflicts_[e].end = std::max(conflicts_[e].end, conflict_end);
    if (last != nullptr) *last = LastConflict{i, e};
    return;
  }
  // Constructing the span checks that it is not empty; a conflict met on a busy bank never is.
  if (conflict_end < now_) [[unlikely]]
    static_cast<void>(Span(now_, conflict_end));
  conflicts_.push_back(ConflictEntry{k, now_, conflict_end, conflict_head_[i]});
  conflict_head_[i] = static_cast<uint32_t>(conflicts_.size() - 1);
  if (last != nullptr) *last = LastConflict{i, conflict_head_[i]};
}

// Forced inline: each start attempt that fails or clears a record sets it.
[[gnu::always_inline]] inline void ListScheduler::SetBlockedRecord(uint32_t slot,
                                                                   const BlockedTest& record) {
  BlockedTest& old = blocked_[slot];
  if (old.instr != kNone && record.instr != kNone && old.count == record.count &&
      std::equal(record.resources, record.resources + record.count, old.resources)) {
    // The same resources are watched: their watcher bits stay.
    old = record;
    return;
  }
  const uint64_t bit = uint64_t{1} << (slot % 64);
  // The counts and strides in locals: the watcher words are not reread as records.
  uint64_t* const watchers = watchers_.data() + slot / 64;
  const size_t stride = watcher_words_;
  if (old.instr != kNone) {
    const int count = old.count;
    for (int n = 0; n < count; ++n) watchers[old.resources[n] * stride] &= ~bit;
  }
  // Without a record only the instruction is read.
  if (record.instr == kNone) {
    old.instr = kNone;
    return;
  }
  old = record;
  const int count = record.count;
  for (int n = 0; n < count; ++n) watchers[record.resources[n] * stride] |= bit;
}

inline uint32_t ListScheduler::RoomBankOf(uint32_t k) const {
  const int32_t bank = inst_port_bank_[k];
  // Only data banks have room accounts.
  if (bank < 0 || bank >= data_banks_) throw std::out_of_range("map::at");
  return static_cast<uint32_t>(bank);
}

inline bool ListScheduler::HoldsRoom(uint32_t k) const {
  RoomBankOf(k);
  return allocated_[k] >= 0;
}

// Inlined into the start tests and starts: most calls return at the first test.
[[gnu::always_inline]] inline bool ListScheduler::HasSpaceAt(uint32_t k, bool ignore_loads,
                                                             bool temporary_ignore_allocation) {
  const uint32_t b = inst_buffer_[k];
  if (!consider_allocation_ || ignore_loads || tables_->buffer_is_data[b] == 0) return true;
  BankAllocation& room = bank_allocation_[RoomBankOf(k)];
  const int64_t size = tables_->buffer_size[b];
  if (allocated_[k] >= 0) {
    NYRA_LIST_SCHEDULER_CHECK(allocated_[k] == size, "allocated_.at(buf) == size");
    return true;
  }
  if (room.capacity - room.used > size || temporary_ignore_allocation) {
    room.used += size;
    allocated_[k] = size;
    ChangedRoomOf(k);
    return true;
  }
  return false;
}

inline void ListScheduler::FreeSpaceAt(uint32_t k, bool ignore_loads, bool ignore_allocation) {
  if (!consider_allocation_ || ignore_loads || ignore_allocation) return;
  if (consumers_pending_[k] > 0) return;
  if (tables_->buffer_is_data[inst_buffer_[k]] == 0) return;
  BankAllocation& room = bank_allocation_[RoomBankOf(k)];
  if (allocated_[k] < 0) throw std::out_of_range("map::at");
  room.used -= allocated_[k];
  allocated_[k] = -1;
  ChangedRoomOf(k);
}

inline void ListScheduler::NoteAccHolder(uint32_t a, uint32_t slot) {
  acc_holder_[a] = acc_holder_[a] == kNoAccHolder ? static_cast<int32_t>(slot) : kManyAccHolders;
}

inline void ListScheduler::WakeWaiting(uint32_t x) {
  const int32_t slot = waiting_slot_[x];
  waiting_slot_[x] = -1;
  WakeAt(static_cast<uint32_t>(slot), kAwake);
  if (!recording_) return;
  const Span& wait = pred_wait_.Get(x);
  pred_wait_.Set(x, Span(wait.start, std::max(wait.end, last_sweep_)));
}

inline bool ListScheduler::PredicatesReadyAt(uint32_t i) {
  if (preds_pending_[i] == 0) return true;
  if (!recording_) return false;
  if (!pred_wait_.Has(i)) {
    pred_wait_.Set(i, Span(now_, now_));
  } else {
    const Span& wait = pred_wait_.Get(i);
    pred_wait_.Set(i, Span(wait.start, std::max(wait.end, now_)));
  }
  return false;
}

// Gives accumulator a's bank back to the unit in `slot` that held it.
[[gnu::always_inline]] inline void ListScheduler::ReleaseAccBank(uint32_t slot, int32_t acc_slot,
                                                                 uint32_t a) {
  using sync::operator<<;
  if (acc_bank_of_[a] < 0) throw std::out_of_range("map::at");
  const int bank = acc_bank_of_[a];
  const int first_conv_bank = acc_slot * acc_banks_per_unit_;
  std::vector<int>& banks = avail_acc_banks_[static_cast<size_t>(acc_slot)];
  NYRA_LIST_SCHEDULER_CHECK(
      bank >= first_conv_bank && bank < first_conv_bank + acc_banks_per_unit_ &&
          static_cast<int>(banks.size()) < acc_banks_per_unit_,
      "bank >= first_conv_bank && bank < first_conv_bank + arch_.acc_mem_banks_per_conv && "
      "avail_acc_banks_.at(conv_unit).size() < arch_.acc_mem_banks_per_conv")
      << units_[slot].unit;
  banks.push_back(bank);
}

}  // namespace nyra::compile::schedule
