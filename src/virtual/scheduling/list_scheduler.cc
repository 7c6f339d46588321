// The list scheduler's state: construction from the tables, the storage a scheduler hands over,
// the unit list and the reset of the run state.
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

using list_scheduler_internal::ModuleValue;

constexpr Module kUnitOrder[] = {Module::CONVOLUTION, Module::DW_CONVOLUTION, Module::ACTIVATION,
                                 Module::LOAD_TILE,   Module::STORE_TILE,     Module::LOAD_WEIGHT};

}  // namespace

namespace {

// The short name of every memory, nullptr for a value outside the enumeration. Every
// enumerator is listed, so a new one does not compile without a name.
const char* MemoryShortName(Memory memory) {
  switch (memory) {
    case Memory::DATA_MEM:
      return "DATA_M";
    case Memory::WEIGHT_MEM:
      return "WEIGHT_M";
    case Memory::CODE_MEM:
      return "CODE_M";
    case Memory::ACC_MEM:
      return "ACC_M";
    case Memory::DDR_MEM:
      return "DDR_DATA_M";
  }
  return nullptr;
}

}  // namespace

ListScheduler::BindCache& ListScheduler::Cache() {
  if (!bind_cache_ || !bind_cache_->BuiltFor(*tables_, *super_conv_, *super_conv_groups_, *arch_)) {
    bind_cache_ = std::make_unique<BindCache>();
    bind_cache_->Build(*tables_, *super_conv_, *super_conv_groups_, *arch_);
  }
  const std::vector<uint32_t>& index = bind_cache_->id_index;
  position_table_ = index.empty() ? nullptr : index.data();
  position_count_ = index.size();
  position_base_ = bind_cache_->id_base;
  return *bind_cache_;
}

std::ostream& operator<<(std::ostream& os, const std::tuple<Memory, int>& bank) {
  const char* name = MemoryShortName(std::get<0>(bank));
  return os << (name != nullptr ? name : "???") << std::get<1>(bank);
}

ListScheduler::ListScheduler(const Arch& arch, const SchedulerConfig& config, const Code& code,
                             const std::string& name, const SuperConvs& super_conv,
                             const SuperConvGroups& super_conv_groups,
                             const CompTraitsMap& comp_traits, const DependencyTable& instr_preds,
                             const DependencyTable& instr_succs, const BufferLedger& buffer_ledger,
                             const LatencyLedger& latency_ledger)
    : ListScheduler(arch, config, code, name, super_conv, super_conv_groups, comp_traits,
                    instr_preds, instr_succs, buffer_ledger, latency_ledger,
                    std::make_shared<const ListSchedulerTables>(code, super_conv, comp_traits,
                                                                instr_preds, instr_succs,
                                                                buffer_ledger, latency_ledger)) {}

ListScheduler::ListScheduler(const Arch& arch, const SchedulerConfig& config, const Code& code,
                             const std::string& name, const SuperConvs& super_conv,
                             const SuperConvGroups& super_conv_groups,
                             const CompTraitsMap& comp_traits, const DependencyTable& instr_preds,
                             const DependencyTable& instr_succs, const BufferLedger& buffer_ledger,
                             const LatencyLedger& latency_ledger,
                             std::shared_ptr<const ListSchedulerTables> tables,
                             ListScheduler* previous)
    : arch_(&arch),
      config_(&config),
      code_(&code),
      name_(&name),
      super_conv_(&super_conv),
      super_conv_groups_(&super_conv_groups),
      comp_traits_(&comp_traits),
      instr_preds_(&instr_preds),
      instr_succs_(&instr_succs),
      buffer_ledger_(&buffer_ledger),
      latency_ledger_(&latency_ledger),
      tables_(std::move(tables)),
      consider_allocation_(config.consider_allocation),
      prefer_act_setup_overlap_(config.prefer_act_setup_overlap),
      ports_per_bank_(arch.memory_porting == Arch::OnePort ? 1 : 2),
      data_banks_(std::max(arch.data_mem_banks, 0)),
      weight_banks_(std::max(arch.weight_mem_banks, 0)),
      acc_banks_per_unit_(arch.acc_mem_banks_per_conv) {
  CHECK(tables_ != nullptr);
  if (previous != nullptr) AdoptStorage(*previous);
  if (!agenda_) agenda_ = std::make_unique<RunAgenda>();
  BuildUnits();
  num_instrs_ = tables_->schedulable_count;
  for (int m = 0; m < 3; ++m) transfer_instrs_[m] = tables_->transfers[m];

  const size_t n = tables_->InstrCount();
  preds_pending_.assign(n, 0);
  run_spans_.Reset(*tables_);
  ready_at_.Reset(*tables_);
  ready_time_.Reset(*tables_);
  first_use_.Reset(*tables_);
  pred_wait_.Reset(*tables_);
  started_.assign(n, 0);
  // Read only for a started instruction.
  start_cycle_.resize(n);
  // Read only for a started instruction, and every run's reset fills it.
  source_choice_.resize(tables_->sources.ItemCount(), kNone);
  conflict_head_.assign(n, kNone);
  acc_bank_of_.assign(tables_->accumulators.size(), -1);
  acc_reads_left_.assign(tables_->accumulators.size(), 0);
  bank_allocation_.assign(static_cast<size_t>(data_banks_), BankAllocation{});
  ports_.resize(static_cast<size_t>(data_banks_ + weight_banks_) * ports_per_bank_);
  for (auto& port : ports_) port.clear();
  port_end_.assign(ports_.size(), kPortUnused);
  // The resource operations may be used before a run is prepared.
  blocked_.assign(units_.size(), BlockedTest{});
  changed_.resize(ResourceCount(), 0);
  watcher_words_ = (units_.size() + 63) / 64;
  // No bit is set in storage taken over (see AdoptStorage).
  watchers_.resize(changed_.size() * watcher_words_, 0);
  wake_at_.assign(units_.size(), kAwake);
  agenda_->ResetUnits(units_.size());
  // Read only during a run, whose reset fills it.
  waiting_slot_.resize(n, -1);
  agenda_->events.Clear();
  conflicts_.clear();
  last_conflict_.clear();
}

ListScheduler::~ListScheduler() = default;

void ListScheduler::AdoptStorage(ListScheduler& old) {
  // Every adopted container is resized or cleared before it is read.
  preds_pending_.swap(old.preds_pending_);
  loads_finished_ = std::move(old.loads_finished_);
  join_order_.swap(old.join_order_);
  run_spans_.Swap(old.run_spans_);
  ready_at_.Swap(old.ready_at_);
  ready_time_.Swap(old.ready_time_);
  first_use_.Swap(old.first_use_);
  pred_wait_.Swap(old.pred_wait_);
  started_.swap(old.started_);
  start_cycle_.swap(old.start_cycle_);
  source_choice_.swap(old.source_choice_);
  conflict_head_.swap(old.conflict_head_);
  conflicts_.swap(old.conflicts_);
  last_conflict_.swap(old.last_conflict_);
  acc_bank_of_.swap(old.acc_bank_of_);
  acc_reads_left_.swap(old.acc_reads_left_);
  acc_holder_.swap(old.acc_holder_);
  bank_allocation_.swap(old.bank_allocation_);
  ports_.swap(old.ports_);
  port_end_.swap(old.port_end_);
  agenda_ = std::move(old.agenda_);
  recycled_spans_.swap(old.spans_.empty() ? old.recycled_spans_ : old.spans_);
  inst_first_.swap(old.inst_first_);
  inst_buffer_.swap(old.inst_buffer_);
  inst_dup_.swap(old.inst_dup_);
  inst_port_bank_.swap(old.inst_port_bank_);
  inst_bank_.swap(old.inst_bank_);
  spread_follower_.swap(old.spread_follower_);
  ic_group_of_.swap(old.ic_group_of_);
  ic_groups_.swap(old.ic_groups_);
  ic_members_.swap(old.ic_members_);
  compute_lists_.swap(old.compute_lists_);
  read_count_.swap(old.read_count_);
  producers_pending_.swap(old.producers_pending_);
  consumers_pending_.swap(old.consumers_pending_);
  buffer_consumers_pending_.swap(old.buffer_consumers_pending_);
  allocated_.swap(old.allocated_);
  avail_acc_banks_.swap(old.avail_acc_banks_);
  unit_accs_.swap(old.unit_accs_);
  // The watcher bits are those of the records: cleared through them, the words are all 0.
  for (uint32_t slot = 0; slot < old.blocked_.size(); ++slot) {
    if (old.blocked_[slot].instr != kNone) old.SetBlockedRecord(slot, BlockedTest{});
  }
  blocked_.swap(old.blocked_);
  changed_.swap(old.changed_);
  watchers_.swap(old.watchers_);
  wake_at_.swap(old.wake_at_);
  waiting_slot_.swap(old.waiting_slot_);
  // The unit table keeps its entries' lists; the transfer lists and the scratch of a start
  // attempt keep their capacity.
  units_.swap(old.units_);
  acc_slot_.swap(old.acc_slot_);
  for (int m = 0; m < 3; ++m) transfer_instrs_[m].swap(old.transfer_instrs_[m]);
  group_.swap(old.group_);
  reserved_.swap(old.reserved_);
  group_reads_.swap(old.group_reads_);
  trial_instances_.swap(old.trial_instances_);
  trial_banks_.swap(old.trial_banks_);
  read_choice_.swap(old.read_choice_);
  bind_cache_ = std::move(old.bind_cache_);
  unit_slot_.swap(old.unit_slot_);
  // The change counts taken over stay before the stamps of this scheduler's records.
  change_count_ = old.change_count_;
  // The span map taken over above is the one it published.
  published_valid_ = old.published_valid_;
  old.published_valid_ = false;
}

void ListScheduler::BuildUnits() {
  const int conv_count = CountOf(*arch_, Module::CONVOLUTION);
  // Entries taken over from an earlier scheduler are rewritten in place, keeping the storage
  // of their lists.
  size_t slots = 0;
  acc_slot_.clear();
  for (Module m : kUnitOrder) {
    const int count = std::max(CountOf(*arch_, m), 0);
    module_first_[ModuleValue(m)] = static_cast<int32_t>(slots);
    module_count_[ModuleValue(m)] = count;
    for (int i = 0; i < count; ++i) {
      if (slots < units_.size()) {
        units_[slots].unit = Unit{m, i};
        units_[slots].state = UnitState{};
        units_[slots].instrs.clear();
      } else {
        units_.push_back(UnitEntry{Unit{m, i}, UnitState{}, {}});
      }
      ++slots;
      const bool holds_accs = m == Module::CONVOLUTION || m == Module::DW_CONVOLUTION;
      acc_slot_.push_back(holds_accs ? (m == Module::CONVOLUTION ? i : conv_count + i) : -1);
    }
  }
  units_.erase(units_.begin() + static_cast<std::ptrdiff_t>(slots), units_.end());
  const size_t acc_units = static_cast<size_t>(std::max(conv_count, 0)) +
                           static_cast<size_t>(module_count_[ModuleValue(Module::DW_CONVOLUTION)]);
  avail_acc_banks_.resize(acc_units);
  unit_accs_.resize(acc_units);
  compute_lists_.resize(units_.size());
  if (arch_->act_unit_count > 0) {
    count_per_act_conv_ = CountPerAct(*arch_, Module::CONVOLUTION);
    count_per_act_dw_ = CountPerAct(*arch_, Module::DW_CONVOLUTION);
  }
}

void ListScheduler::Rebind(const Code& code, const std::string& name,
                           const BufferLedger& buffer_ledger, const LatencyLedger& latency_ledger) {
  code_ = &code;
  name_ = &name;
  buffer_ledger_ = &buffer_ledger;
  latency_ledger_ = &latency_ledger;
}

void ListScheduler::ResetState() {
  ResetRunState();
  std::copy(tables_->num_predecessors.begin(), tables_->num_predecessors.end(),
            preds_pending_.begin());
  producers_pending_.assign(inst_buffer_.size(), 0);
  consumers_pending_.assign(inst_buffer_.size(), 0);
}

void ListScheduler::ResetRunState(bool record) {
  now_ = 0;
  agenda_->events.Clear();
  // Kept aside (emptied) for the end of the run to reuse its nodes.
  if (!spans_.empty()) {
    recycled_spans_.swap(spans_);
    spans_.clear();
  }
  run_spans_.Clear();
  ready_time_.Clear();
  first_use_.Clear();
  times_deferred_ = false;
  pred_wait_.Clear();
  ready_at_.Clear();
  if (record) {
    std::fill(conflict_head_.begin(), conflict_head_.end(), kNone);
    conflicts_.clear();
    last_conflict_.assign(inst_buffer_.size(), LastConflict{});
    std::fill(source_choice_.begin(), source_choice_.end(), kNone);
  }
  std::fill(started_.begin(), started_.end(), uint8_t{0});
  const size_t instances = inst_buffer_.size();
  read_count_.assign(instances, 0);
  // The pending counts are filled by the caller.
  producers_pending_.resize(instances);
  consumers_pending_.resize(instances);
  allocated_.assign(instances, -1);
  std::fill(acc_bank_of_.begin(), acc_bank_of_.end(), -1);
  std::fill(acc_reads_left_.begin(), acc_reads_left_.end(), 0);
  acc_holder_.assign(acc_bank_of_.size(), kNoAccHolder);
  for (auto& held : unit_accs_) held.clear();
  for (auto& banks : avail_acc_banks_) banks.clear();
  for (BankAllocation& room : bank_allocation_) room = BankAllocation{};
  allocation_conflicts_.clear();
  for (auto& port : ports_) port.clear();
  std::fill(port_end_.begin(), port_end_.end(), kPortUnused);
  for (UnitEntry& entry : units_) {
    entry.state = UnitState{};
    entry.instrs.clear();
  }
  // Change counts only grow, so the counts of an earlier run are all before any stamp a record
  // of this run takes. The watcher bits are those of the units' records.
  const size_t resources = ResourceCount();
  if (changed_.size() != resources) changed_.resize(resources, 0);
  if (watchers_.size() == resources * watcher_words_ && blocked_.size() == units_.size()) {
    for (uint32_t slot = 0; slot < units_.size(); ++slot) {
      if (blocked_[slot].instr != kNone) SetBlockedRecord(slot, BlockedTest{});
    }
  } else {
    watchers_.assign(resources * watcher_words_, 0);
  }
  blocked_.assign(units_.size(), BlockedTest{});
  std::fill(wake_at_.begin(), wake_at_.end(), kAwake);
  agenda_->ResetUnits(units_.size());
  std::fill(waiting_slot_.begin(), waiting_slot_.end(), -1);
  last_sweep_ = 0;
  watching_ = false;
}

}  // namespace nyra::compile::schedule
