// The list scheduler's resources and queries: memory ports, bank room and accumulator banks as
// the tests and tools ask for them, and the conflicts, bookings and lists a run left.
#include "virtual/scheduling/list_scheduler.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>

#include "virtual/scheduling/list_scheduler_bind_cache.h"
#include "virtual/scheduling/list_scheduler_internal.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using list_scheduler_internal::KeyLess;
using list_scheduler_internal::KeyOrder;
using list_scheduler_internal::ModuleValue;

}  // namespace

// Resources.

void ListScheduler::ThrowNoPorts() { throw std::out_of_range("map::at"); }

void ListScheduler::RecordAllocationConflictAt(uint32_t k) {
  allocation_conflicts_.insert(InstanceAt(k));
}

bool ListScheduler::IsReady(const Instance& instance) const {
  return producers_pending_.at(InstanceIndexOf(instance)) == 0;
}

bool ListScheduler::IsBusy(const Instance& instance, const Solution& solution) const {
  const int32_t bank = PortBankOf(solution.bank_of.at(instance));
  if (bank < 0) throw std::out_of_range("map::at");
  const size_t first = PortIndex(bank, 0);
  for (int p = 0; p < ports_per_bank_; ++p) {
    if (port_end_[first + p] < now_) return false;
  }
  return true;
}

bool ListScheduler::BookPort(const Instance& instance, const Span& span, const Solution& solution) {
  return BookPortOfBank(PortBankOf(solution.bank_of.at(instance)), now_, span.start, span.end,
                        span.temporary, ListsBookings());
}

bool ListScheduler::HasSpace(const Instance& instance, const Solution& solution, bool ignore_loads,
                             bool temporary_ignore_allocation) {
  const bool data = std::holds_alternative<buffer::DBuf>(instance.id);
  if (!consider_allocation_ || ignore_loads || !data) return true;
  solution.bank_of.at(instance);
  return HasSpaceAt(InstanceIndexOf(instance), ignore_loads, temporary_ignore_allocation);
}

void ListScheduler::FreeSpace(const Instance& instance, const Solution& solution, bool ignore_loads,
                              bool ignore_allocation) {
  if (!consider_allocation_ || ignore_loads || ignore_allocation) return;
  solution.bank_of.at(instance);
  FreeSpaceAt(InstanceIndexOf(instance), ignore_loads, ignore_allocation);
}

void ListScheduler::RecordAllocationConflict(const Instance& instance) {
  allocation_conflicts_.insert(instance);
}

bool ListScheduler::PredicatesReady(InstrId id) { return PredicatesReadyAt(tables_->At(id)); }

void ListScheduler::RecordConflicts(InstrId id, const Instance& instance,
                                    const Solution& solution) {
  solution.bank_of.at(instance);
  RecordConflictsAt(tables_->At(id), InstanceIndexOf(instance));
}

// Queries.

std::optional<Instance> ListScheduler::InstanceOf(InstrId id, const XBuf& buffer) const {
  const uint32_t i = tables_->IndexOf(id);
  if (i == kNone || started_[i] == 0) return std::nullopt;
  if (const auto* acc = std::get_if<buffer::ABuf>(&buffer)) {
    const uint32_t a = tables_->AccIndexOf(*acc);
    for (uint32_t s : tables_->acc_sources.Row(i)) {
      if (s == a) return DupOf(buffer, 0);
    }
    return std::nullopt;
  }
  const uint32_t b = tables_->BufferIndexOf(buffer);
  const IndexRange sources = tables_->sources.Row(i);
  for (size_t s = 0; s < sources.size(); ++s) {
    if (sources[s] != b) continue;
    const uint32_t k = source_choice_[tables_->sources.RowStart(i) + s];
    if (k == kNone) return std::nullopt;
    return InstanceAt(k);
  }
  return std::nullopt;
}

ConflictMap ListScheduler::Conflicts() const {
  ConflictMap map;
  for (uint32_t i = 0; i < conflict_head_.size(); ++i) {
    for (uint32_t e = conflict_head_[i]; e != kNone; e = conflicts_[e].next) {
      const ConflictEntry& entry = conflicts_[e];
      map.emplace(std::make_tuple(tables_->ids[i], InstanceAt(entry.instance)),
                  Span(entry.start, entry.end));
    }
  }
  return map;
}

void ListScheduler::ConflictsInto(ConflictMap& map) {
  auto& entries = agenda_->conflicts;
  entries.clear();
  BindCache& c = Cache();
  if (c.buffers_ascending && c.by_id.size() == conflict_head_.size()) {
    // In key order without comparing keys: instructions by id, and the copies of each by
    // buffer position and duplicate id.
    std::vector<BindCache::CopyConflict>& copies = c.instr_conflicts;
    // Most instructions have no conflict: their heads are read through a pointer held apart
    // from the entries' writes.
    const uint32_t* const heads = conflict_head_.data();
    for (uint32_t i : c.by_id) {
      const uint32_t head = heads[i];
      if (head == kNone) continue;
      if (conflicts_[head].next == kNone) {
        // One conflict: nothing to order.
        const ConflictEntry& entry = conflicts_[head];
        entries.emplace_back(std::make_tuple(tables_->ids[i], InstanceAt(entry.instance)),
                             Span(entry.start, entry.end));
        continue;
      }
      copies.clear();
      for (uint32_t e = conflict_head_[i]; e != kNone; e = conflicts_[e].next) {
        const uint32_t k = conflicts_[e].instance;
        copies.push_back(BindCache::CopyConflict{inst_buffer_[k], inst_dup_[k], e});
      }
      std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
        return a.buffer != b.buffer ? a.buffer < b.buffer : a.dup < b.dup;
      });
      for (const BindCache::CopyConflict& copy : copies) {
        const ConflictEntry& entry = conflicts_[copy.entry];
        entries.emplace_back(std::make_tuple(tables_->ids[i], InstanceAt(entry.instance)),
                             Span(entry.start, entry.end));
      }
    }
  } else {
    for (uint32_t i = 0; i < conflict_head_.size(); ++i) {
      for (uint32_t e = conflict_head_[i]; e != kNone; e = conflicts_[e].next) {
        const ConflictEntry& entry = conflicts_[e];
        entries.emplace_back(std::make_tuple(tables_->ids[i], InstanceAt(entry.instance)),
                             Span(entry.start, entry.end));
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return KeyLess(a.first, b.first); });
  }
  // A key the map has already keeps its node and takes the new span; the nodes of keys that
  // are gone are taken out and hold the keys that are new.
  std::vector<ConflictMap::node_type>& spare = agenda_->spare_nodes;
  spare.clear();
  size_t fresh = 0;  // entries before this one that the map lacks are moved to the front
  size_t n = 0;
  NodeWalkPrefetch ahead;
  for (auto it = map.begin(); it != map.end();) {
    ahead.Step(&*it);
    int order = 1;
    while (n < entries.size() && (order = KeyOrder(entries[n].first, it->first)) < 0) {
      if (fresh != n) entries[fresh] = entries[n];
      ++fresh;
      ++n;
    }
    if (n < entries.size() && order == 0) {
      it->second = entries[n].second;
      ++it;
      ++n;
      continue;
    }
    const auto gone = it++;
    spare.push_back(map.extract(gone));
  }
  for (; n < entries.size(); ++n) {
    if (fresh != n) entries[fresh] = entries[n];
    ++fresh;
  }
  for (size_t f = 0; f < fresh; ++f) {
    if (spare.empty()) {
      map.emplace(entries[f].first, entries[f].second);
      continue;
    }
    ConflictMap::node_type node = std::move(spare.back());
    spare.pop_back();
    node.key() = entries[f].first;
    node.mapped() = entries[f].second;
    map.insert(std::move(node));
  }
  spare.clear();
}

void ListScheduler::SortTransfers() {
  // Without weight loaders the tile loaders run the weight loads too. Each loader is to issue
  // its loads in the order of their first use whatever their kind, so the weight loads join the
  // tile loads' list instead of all going before it.
  if (arch_->weight_load_unit_count == 0 && !transfer_instrs_[0].empty()) {
    std::vector<uint32_t>& tiles = transfer_instrs_[1];
    tiles.insert(tiles.end(), transfer_instrs_[0].begin(), transfer_instrs_[0].end());
    transfer_instrs_[0].clear();
  }
  BindCache& c = Cache();
  const ListSchedulerTables& t = *tables_;
  std::vector<BindCache::TransferKey>& keys = c.transfer_keys;
  const auto less = [](const BindCache::TransferKey& a, const BindCache::TransferKey& b) {
    return a.key != b.key ? a.key < b.key : a.rank < b.rank;
  };
  for (int m = 0; m < 3; ++m) {
    const Module mod = static_cast<Module>(m);
    std::vector<uint32_t>& list = transfer_instrs_[m];
    // The order is total, so where the keys start from does not change the result; the last
    // sorted order of the same instructions is usually the nearest to sorted. A list always
    // holds the loads or stores of the tables' code (the weight loads among the tile loads
    // where the architecture asks), and the cache goes with the tables: the last order holds
    // the same instructions unless it is empty.
    std::vector<uint32_t>& last = c.sorted_transfers[m];
    const std::vector<uint32_t>& from = last.size() == list.size() ? last : list;
    keys.clear();
    // The run before kept its start cycles alone: a load's first use is its first successor to
    // start, a store's ready cycle the last completion of its predecessors, as
    // SettleDeferredTimes would write them for every instruction.
    if (list_scheduler_internal::IsLoadModule(mod)) {
      // A load no started instruction used goes last.
      for (uint32_t i : from) {
        int64_t first_use = std::numeric_limits<int64_t>::max();
        for (uint32_t s : t.successors.Row(i)) {
          if (started_[s] != 0) first_use = std::min(first_use, start_cycle_[s]);
        }
        keys.push_back({first_use, c.id_rank[i], i});
      }
    } else {
      CHECK(mod == Module::STORE_TILE);
      // A store without a started predecessor was ready at cycle 0, or when a load it follows
      // finished; the end of the run sets a weight's dummy store at its last cycle, past every
      // completion.
      for (uint32_t i : from) {
        int64_t ready = ready_time_.Has(i) ? ready_time_.Get(i) : 0;
        for (uint32_t p : t.predecessors.Row(i)) {
          if (started_[p] == 0) continue;
          const ListSchedulerTables::Instr& info = t.instrs[p];
          ready = std::max(ready, start_cycle_[p] + info.module_latency + info.data_latency);
        }
        keys.push_back({ready, c.id_rank[i], i});
      }
    }
    // By key, then by id; ids are unique, so the order is total.
    if (!std::is_sorted(keys.begin(), keys.end(), less)) std::sort(keys.begin(), keys.end(), less);
    for (size_t p = 0; p < keys.size(); ++p) list[p] = keys[p].instr;
    last.assign(list.begin(), list.end());
  }
}

const ListScheduler::BankAllocation& ListScheduler::BankRoom(int data_bank) const {
  if (data_bank < 0 || data_bank >= data_banks_) throw std::out_of_range("map::at");
  return bank_allocation_[static_cast<size_t>(data_bank)];
}

std::optional<int64_t> ListScheduler::AllocatedRoom(const Instance& instance) const {
  const int64_t room = allocated_.at(InstanceIndexOf(instance));
  if (room < 0) return std::nullopt;
  return room;
}

const std::vector<Span>& ListScheduler::PortBookings(const Bank& bank, int port) const {
  const int32_t b = PortBankOf(bank);
  if (b < 0 || port < 0 || port >= ports_per_bank_) throw std::out_of_range("map::at");
  return Port(b, port);
}

std::vector<int> ListScheduler::AvailableAccBanks(const Unit& unit) const {
  const int32_t a = AccSlotOf(SlotOf(unit));
  if (a < 0) throw std::out_of_range("map::at");
  return avail_acc_banks_[static_cast<size_t>(a)];
}

std::optional<int> ListScheduler::AccBankOf(const buffer::ABuf& acc) const {
  const uint32_t a = tables_->AccIndexOf(acc);
  if (a == kNone || acc_bank_of_[a] < 0) return std::nullopt;
  return acc_bank_of_[a];
}

std::vector<buffer::ABuf> ListScheduler::UnitAccs(const Unit& unit) const {
  std::vector<buffer::ABuf> accs;
  const int32_t a = AccSlotOf(SlotOf(unit));
  if (a < 0) return accs;
  for (uint32_t acc : unit_accs_[static_cast<size_t>(a)])
    accs.push_back(tables_->accumulators[acc]);
  return accs;
}

std::vector<InstrId> ListScheduler::TransferList(Module module) const {
  const int m = ModuleValue(module);
  if (m < 0 || m > 2) throw std::out_of_range("map::at");
  std::vector<InstrId> ids;
  for (uint32_t i : transfer_instrs_[m]) ids.push_back(tables_->ids[i]);
  return ids;
}

int ListScheduler::InstanceReads::at(const Instance& instance) const {
  if (!contains(instance)) throw std::out_of_range("unordered_map::at");
  return owner_->read_count_[owner_->InstanceIndexOf(instance)];
}

bool ListScheduler::InstanceReads::contains(const Instance& instance) const {
  const uint32_t b = owner_->tables_->BufferIndexOf(instance.id);
  if (b == kNone || b + 1 >= owner_->inst_first_.size()) return false;
  for (uint32_t k = owner_->FirstInstance(b); k < owner_->EndInstance(b); ++k) {
    if (owner_->inst_dup_[k] == instance.dup) {
      return k < owner_->read_count_.size() && owner_->read_count_[k] > 0;
    }
  }
  return false;
}

std::map<Instance, int> ListScheduler::InstanceReads::ToMap() const {
  std::map<Instance, int> map;
  for (uint32_t k = 0; k < owner_->read_count_.size(); ++k) {
    if (owner_->read_count_[k] > 0) map.emplace(owner_->InstanceAt(k), owner_->read_count_[k]);
  }
  return map;
}

}  // namespace nyra::compile::schedule
