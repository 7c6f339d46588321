// The list scheduler's binding of a solution: the copies of every buffer with their banks, the
// super convolutions and interconnect groups, and the unit lists of the compute order.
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
using list_scheduler_internal::BufferKey;
using list_scheduler_internal::KeyOf;
using list_scheduler_internal::kPastEnd;
using list_scheduler_internal::ModuleValue;

}  // namespace

[[gnu::always_inline]] inline int32_t ListScheduler::InlinePortBankOf(const Bank& bank) const {
  const int index = std::get<1>(bank);
  switch (std::get<0>(bank)) {
    case Memory::DATA_MEM:
      return index >= 0 && index < data_banks_ ? index : kNoPorts;
    case Memory::WEIGHT_MEM:
      return index >= 0 && index < weight_banks_ ? data_banks_ + index : kNoPorts;
    case Memory::CODE_MEM:
    case Memory::ACC_MEM:
    case Memory::DDR_MEM:
      break;
  }
  return kNoPorts;
}

int32_t ListScheduler::PortBankOf(const Bank& bank) const { return InlinePortBankOf(bank); }

void ListScheduler::BindSolution(const Solution& solution) {
  solution_ = &solution;
  const ListSchedulerTables& t = *tables_;
  const size_t buffers = t.BufferCount();

  // The copies of every buffer. The ledger's buffers, the solution's duplicates and its banks
  // are all ordered by buffer, so one forward walk over each finds every entry. With the
  // buffers strictly ascending, the walk over the banks passes each entry once.
  BindCache& c = Cache();
  const bool ascending = c.buffers_ascending;
  std::vector<const std::pair<const Instance, Bank>*>& entries = c.bank_entries;
  inst_first_.assign(buffers + 1, 0);
  // The four copy records are written by index over the storage they hold (usually the last
  // binding's, of the same size), grown together when it runs out, and cut to the count at the
  // end: one bounds check per copy instead of four.
  size_t copies = 0;
  size_t room =
      std::min({inst_buffer_.size(), inst_dup_.size(), inst_port_bank_.size(), inst_bank_.size()});
  const auto cut_copies = [this, &copies] {
    inst_buffer_.resize(copies);
    inst_dup_.resize(copies);
    inst_port_bank_.resize(copies);
    inst_bank_.resize(copies);
  };
  auto dups = solution.duplicates.begin();
  auto banks = solution.bank_of.begin();
  const auto dups_end = solution.duplicates.end();
  const auto banks_end = solution.bank_of.end();
  // Each walk carries the key of the entry it stands on, so that every entry's buffer is read
  // once; past the end, kPastEnd.
  const auto dup_key = [&dups, dups_end] {
    return dups != dups_end ? KeyOf(dups->first) : kPastEnd;
  };
  const auto bank_key = [&banks, banks_end] {
    return banks != banks_end ? KeyOf(banks->first.id) : kPastEnd;
  };
  BufferKey at_dup = dup_key();
  BufferKey at_bank = bank_key();
  NodeWalkPrefetch dups_ahead;
  NodeWalkPrefetch banks_ahead;
  for (uint32_t b = 0; b < buffers; ++b) {
    const BufferKey buffer = c.buffer_keys[b];
    while (at_dup < buffer) {
      ++dups;
      at_dup = dup_key();
    }
    if (at_dup != buffer) {
      cut_copies();
      throw std::out_of_range("map::at");
    }
    dups_ahead.Step(&*dups);
    while (at_bank < buffer) {
      ++banks;
      at_bank = bank_key();
    }
    // The buffer's bank entries, by duplicate id. Usually there is one, which needs no list.
    const auto first_bank = banks;
    const BufferKey first_key = at_bank;
    const std::pair<const Instance, Bank>* lone = nullptr;
    entries.clear();
    for (; at_bank == buffer; at_bank = bank_key()) {
      banks_ahead.Step(&*banks);
      if (lone != nullptr) {
        if (entries.empty()) entries.push_back(lone);
        entries.push_back(&*banks);
      }
      lone = &*banks;
      ++banks;
    }
    // A later buffer may be this one again unless the buffers are strictly ascending.
    if (!ascending) {
      banks = first_bank;
      at_bank = first_key;
    }
    inst_first_[b] = static_cast<uint32_t>(copies);
    const std::vector<IdGen<Instance>::Id>& list = dups->second;
    if (copies + list.size() > room) {
      room = std::max(2 * room + 64, copies + list.size());
      inst_buffer_.resize(room);
      inst_dup_.resize(room);
      inst_port_bank_.resize(room);
      inst_bank_.resize(room);
    }
    for (IdGen<Instance>::Id dup : list) {
      inst_buffer_[copies] = b;
      inst_dup_[copies] = dup;
      const std::pair<const Instance, Bank>* found = nullptr;
      if (entries.empty()) {
        if (lone != nullptr && lone->first.dup == dup) found = lone;
      } else {
        for (const auto* entry : entries) {
          if (entry->first.dup != dup) continue;
          found = entry;
          break;
        }
      }
      if (found != nullptr) {
        inst_port_bank_[copies] = InlinePortBankOf(found->second);
        inst_bank_[copies] = found->second;
      } else {
        inst_port_bank_[copies] = kNoBankEntry;
        inst_bank_[copies] = Bank{Memory::DATA_MEM, 0};
      }
      ++copies;
    }
  }
  cut_copies();
  inst_first_[buffers] = static_cast<uint32_t>(copies);

  // Every unit the solution places an instruction of this code on, in one pass over the map
  // rather than a lookup per load, compute instruction and store.
  unit_slot_.assign(t.InstrCount(), kUnplaced);
  for (const auto& [id, unit] : solution.non_conv_unit_of) {
    const uint32_t i = c.Position(id, t);
    if (i != kNone) unit_slot_[i] = InlineSlotCodeOf(unit);
  }

  BuildComputeLists(solution);

  spread_follower_.assign(t.InstrCount(), 0);
  for (InstrId id : solution.spread_follower_convs) {
    const uint32_t i = c.Position(id, t);
    if (i != kNone) spread_follower_[i] = 1;
  }

  // Interconnect groups of the instructions of this code, with their members' units resolved
  // once; a missing group or unit is reported when the instruction is tried.
  ic_group_of_.assign(t.InstrCount(), -1);
  ic_groups_.clear();
  ic_members_.clear();
  std::vector<std::pair<IdGen<InterconnectConvGroup>::Id, int32_t>>& made = c.made;
  made.clear();
  for (const auto& [id, group_id] : solution.interconnect_group_of) {
    const uint32_t i = c.Position(id, t);
    if (i == kNone) continue;
    const IdGen<InterconnectConvGroup>::Id gid = group_id;
    const auto known = std::find_if(made.begin(), made.end(),
                                    [gid](const auto& entry) { return entry.first == gid; });
    if (known != made.end()) {
      ic_group_of_[i] = known->second;
      continue;
    }
    IcGroup group;
    const auto it = solution.interconnect_groups.find(gid);
    group.first = static_cast<uint32_t>(ic_members_.size());
    if (it == solution.interconnect_groups.end()) {
      group.missing = true;
    } else {
      group.type = it->second.type;
      for (InstrId c : it->second.convs) {
        int32_t slot = -1;
        const auto unit = solution.non_conv_unit_of.find(c);
        if (!solution.non_conv_unit_of.empty() && unit != solution.non_conv_unit_of.end()) {
          const Unit u = unit->second;
          const int m = ModuleValue(u.type);
          slot = (m >= 0 && m <= 7 && u.index >= 0 && u.index < module_count_[m])
                     ? static_cast<int32_t>(SlotOf(u))
                     : -2;
        }
        ic_members_.push_back(IcMember{c, slot});
      }
    }
    group.last = static_cast<uint32_t>(ic_members_.size());
    const int32_t index = static_cast<int32_t>(ic_groups_.size());
    ic_groups_.push_back(group);
    made.emplace_back(gid, index);
    ic_group_of_[i] = index;
  }
}

// The unit lists that the compute order gives; every run starts its lists from them.
void ListScheduler::BuildComputeLists(const Solution& solution) {
  const ListSchedulerTables& t = *tables_;
  BindCache& c = Cache();
  compute_lists_.resize(units_.size());
  for (auto& list : compute_lists_) list.clear();
  // The solution's unit and order of every super convolution, in one walk of each map (both
  // are ordered by id, as sc_ids is).
  c.sc_unit.assign(c.sc_ids.size(), nullptr);
  c.sc_order.assign(c.sc_ids.size(), nullptr);
  // Both walks step in one loop, so that the misses of their two chains of nodes overlap.
  {
    auto units = solution.super_conv_unit_of.begin();
    auto orders = solution.super_conv_order.begin();
    const auto units_end = solution.super_conv_unit_of.end();
    const auto orders_end = solution.super_conv_order.end();
    NodeWalkPrefetch units_ahead;
    NodeWalkPrefetch orders_ahead;
    for (size_t p = 0; p < c.sc_ids.size() && (units != units_end || orders != orders_end); ++p) {
      const IdGen<SuperConv>::Id id = c.sc_ids[p];
      while (units != units_end && units->first < id) ++units;
      while (orders != orders_end && orders->first < id) ++orders;
      if (units != units_end && units->first == id) {
        units_ahead.Step(&*units);
        c.sc_unit[p] = &(units++)->second;
      }
      if (orders != orders_end && orders->first == id) {
        orders_ahead.Step(&*orders);
        c.sc_order[p] = &(orders++)->second;
      }
    }
  }
  for (const ScheduleId& entry : solution.compute_order) {
    if (const auto* group_id = std::get_if<IdGen<SuperConvGroup>::Id>(&entry)) {
      const uint32_t g = c.GroupPosition(*group_id);
      if (g == kNone || c.members_known[g] == 0) {
        AddGroupByLookups(solution, *group_id);
        continue;
      }
      // The steps and their failures of AddGroupByLookups, from the tables.
      for (uint32_t p : c.members.Row(g)) {
        if (c.sc_unit[p] == nullptr) throw std::out_of_range("map::at");
        const Unit unit = *c.sc_unit[p];
        std::vector<uint32_t>& conv_list = compute_lists_[SlotOf(unit)];
        if (c.sc_order[p] == nullptr) throw std::out_of_range("map::at");
        for (InstrId id : *c.sc_order[p]) conv_list.push_back(c.At(id, t));
        // The row holds a position for every act (kNone for one the code lacks).
        const IndexRange acts = c.acts.Row(p);
        if (acts.empty()) continue;
        const Unit act_unit = c.per_act[p] != BindCache::kPerActUnknown
                                  ? ActUnitOf(unit, c.per_act[p])
                                  : ActUnitOf(*arch_, c.sc[p]->type, unit);
        std::vector<uint32_t>& act_list = compute_lists_[SlotOf(act_unit)];
        if (c.acts_known[p] != 0) {
          act_list.insert(act_list.end(), acts.begin(), acts.end());
        } else {
          for (InstrId id : c.sc[p]->acts) act_list.push_back(t.At(id));
        }
      }
      continue;
    }
    const InstrId id = std::get<InstrId>(entry);
    const uint32_t i = c.Position(id, t);
    const int32_t slot = i != kNone ? unit_slot_[i] : kUnplaced;
    if (slot >= 0) {
      if (units_[static_cast<size_t>(slot)].unit.type != Module::STORE_TILE) {
        compute_lists_[static_cast<size_t>(slot)].push_back(i);
      }
      continue;
    }
    if (slot == kStoreUnitMissing) continue;
    // The lookups fail as they did.
    const Unit unit = solution.non_conv_unit_of.at(id);
    if (unit.type == Module::STORE_TILE) continue;
    compute_lists_[SlotOf(unit)].push_back(c.At(id, t));
  }
}

void ListScheduler::AddGroupByLookups(const Solution& solution,
                                      IdGen<SuperConvGroup>::Id group_id) {
  const ListSchedulerTables& t = *tables_;
  for (IdGen<SuperConv>::Id s : super_conv_groups_->at(group_id).super_convs) {
    const Unit unit = solution.super_conv_unit_of.at(s);
    std::vector<uint32_t>& conv_list = compute_lists_[SlotOf(unit)];
    for (InstrId id : solution.super_conv_order.at(s)) conv_list.push_back(t.At(id));
    const SuperConv& super_conv = super_conv_->at(s);
    if (super_conv.acts.empty()) continue;
    std::vector<uint32_t>& act_list =
        compute_lists_[SlotOf(ActUnitOf(*arch_, super_conv.type, unit))];
    for (InstrId id : super_conv.acts) act_list.push_back(t.At(id));
  }
}

uint32_t ListScheduler::PositionOfByLookup(InstrId id) const {
  return bind_cache_ ? bind_cache_->Position(id, *tables_) : tables_->IndexOf(id);
}

uint32_t ListScheduler::InstanceIndexOf(const Instance& instance) const {
  const uint32_t b = tables_->BufferIndexOf(instance.id);
  if (b == kNone || b + 1 >= inst_first_.size()) throw std::out_of_range("unordered_map::at");
  for (uint32_t k = FirstInstance(b); k < EndInstance(b); ++k) {
    if (inst_dup_[k] == instance.dup) return k;
  }
  throw std::out_of_range("unordered_map::at");
}

}  // namespace nyra::compile::schedule
