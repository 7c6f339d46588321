// The start of an instruction: the copies it books, its completion and unit-free events, and the
// first uses and ready times it raises; the event loop and the starts of a group and by hand each
// instantiate it in their own file, so that the loop calls its own copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/list_scheduler_internal.h"

namespace nyra::compile::schedule {

// The rows of the tables a start reads, named for the two files that include this header.
using Rows = ListSchedulerTables::InstrRows;
constexpr auto kSources = ListSchedulerTables::kSources;
constexpr auto kDestinations = ListSchedulerTables::kDestinations;
constexpr auto kSuccessors = ListSchedulerTables::kSuccessors;
constexpr auto kPredecessors = ListSchedulerTables::kPredecessors;
constexpr auto kAccDestinations = ListSchedulerTables::kAccDestinations;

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

}  // namespace nyra::compile::schedule
