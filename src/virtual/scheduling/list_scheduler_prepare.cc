// List scheduling of a solution, the preparation of a run: the pending counts, the unit lists,
// room and accumulator banks, loads finished at once; and the runs of Schedule and DoIt.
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

using list_scheduler_internal::IsLoadModule;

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
