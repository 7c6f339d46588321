// List scheduling of a solution, the completion of instructions and the end of a run: releases
// of successors, room and accumulator banks, the late placement of loads, and the published spans.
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

using list_scheduler_internal::IsLoadModule;
using Rows = ListSchedulerTables::InstrRows;
constexpr auto kSources = ListSchedulerTables::kSources;
constexpr auto kDestinations = ListSchedulerTables::kDestinations;
constexpr auto kSuccessors = ListSchedulerTables::kSuccessors;
constexpr auto kAccSources = ListSchedulerTables::kAccSources;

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

}  // namespace nyra::compile::schedule
