// Helpers shared by the list scheduler's source files.
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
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
  // No timed unit waits for a cycle before this one.
  int64_t next_timed = std::numeric_limits<int64_t>::max();
  // Scratch of ConflictsInto: the conflicts in key order, and nodes taken out of the map.
  std::vector<std::pair<std::tuple<instructions::InstrId, Instance>, Span>> conflicts;
  std::vector<ConflictMap::node_type> spare_nodes;

  void ResetUnits(size_t units) {
    const size_t words = (units + 63) / 64;
    awake.assign(words, ~uint64_t{0});
    if (units % 64 != 0) awake.back() = (uint64_t{1} << (units % 64)) - 1;
    timed.assign(words, 0);
    next_timed = std::numeric_limits<int64_t>::max();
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
  changed_[resource] = ++change_count_;
  const uint64_t* word = watchers_.data() + static_cast<size_t>(resource) * watcher_words_;
  for (size_t w = 0; w < watcher_words_; ++w) {
    agenda_->awake[w] |= word[w];
    agenda_->timed[w] &= ~word[w];
  }
}
inline void ListScheduler::Watch(uint32_t resource) {
  for (int n = 0; n < watch_.count; ++n) {
    if (watch_.resources[n] == resource) return;
  }
  if (watch_.count == kMaxWatched || resource > UINT16_MAX) {
    watch_overflow_ = true;
    return;
  }
  watch_.resources[watch_.count++] = static_cast<uint16_t>(resource);
}
// The caller has watched the ports of copy k already.
inline void ListScheduler::WatchBusy(uint32_t k) {
  if (!watching_) return;
  // Busy: every port has a booking ending at or after now_; the first to end frees the bank.
  const int64_t* end = port_end_.data() + PortIndex(inst_port_bank_[k], 0);
  for (int p = 0; p < ports_per_bank_; ++p) watch_.until = std::min(watch_.until, end[p]);
}
inline bool ListScheduler::StillBlocked(uint32_t slot, uint32_t x) const {
  const BlockedTest& record = blocked_[slot];
  if (record.instr != x || temporary_ignore_allocation_ || now_ > record.until) return false;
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
inline void ListScheduler::WatchPortsOf(uint32_t k) {
  if (!watching_) return;
  if (inst_port_bank_[k] < 0) {
    watch_overflow_ = true;
    return;
  }
  Watch(PortResource(inst_port_bank_[k]));
}
inline void ListScheduler::WatchRoomOf(uint32_t k) {
  if (!watching_) return;
  if (inst_port_bank_[k] < 0 || inst_port_bank_[k] >= data_banks_) {
    watch_overflow_ = true;
    return;
  }
  Watch(RoomResource(static_cast<uint32_t>(inst_port_bank_[k])));
}

inline void ListScheduler::WakeAt(uint32_t slot, int64_t cycle) {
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
  agenda_->next_timed = std::min(agenda_->next_timed, cycle);
}

}  // namespace nyra::compile::schedule
