// The list scheduler's state and resources: units, copies of the bound solution, memory ports,
// bank room, accumulator banks and the queries over what a run left.
#include "virtual/scheduling/list_scheduler.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>

#include "virtual/scheduling/list_scheduler_internal.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;

constexpr Module kUnitOrder[] = {Module::CONVOLUTION, Module::DW_CONVOLUTION, Module::ACTIVATION,
                                 Module::LOAD_TILE,   Module::STORE_TILE,     Module::LOAD_WEIGHT};

int ModuleValue(Module m) { return static_cast<int>(m); }

// The orders of buffers, copies and conflict keys, spelled out: by alternative, then by id;
// then by duplicate; then the instruction first. They are the orders the types define.
int64_t BufferIdOf(const buffer::XBuf& b) {
  return std::visit([](const auto& x) { return x.id; }, b);
}
bool BufferLess(const buffer::XBuf& a, const buffer::XBuf& b) {
  return a.index() != b.index() ? a.index() < b.index() : BufferIdOf(a) < BufferIdOf(b);
}
bool SameBuffer(const buffer::XBuf& a, const buffer::XBuf& b) {
  return a.index() == b.index() && BufferIdOf(a) == BufferIdOf(b);
}
bool KeyLess(const std::tuple<InstrId, Instance>& a, const std::tuple<InstrId, Instance>& b) {
  const InstrId x = std::get<0>(a);
  const InstrId y = std::get<0>(b);
  if (x != y) return x < y;
  const Instance& m = std::get<1>(a);
  const Instance& n = std::get<1>(b);
  if (!SameBuffer(m.id, n.id)) return BufferLess(m.id, n.id);
  return m.dup < n.dup;
}

// A buffer as the pair its order compares: the alternative, then the id, read by a switch that
// inlines into the walks over the solution's maps (a visit per comparison does not).
using BufferKey = std::pair<size_t, int64_t>;
[[gnu::always_inline]] inline BufferKey KeyOf(const buffer::XBuf& b) {
  switch (b.index()) {
    case 0:
      return {0, std::get_if<0>(&b)->id};
    case 1:
      return {1, std::get_if<1>(&b)->id};
    case 2:
      return {2, std::get_if<2>(&b)->id};
    default:
      return {b.index(), BufferIdOf(b)};
  }
}

// A key after every buffer's: no alternative has that index.
constexpr BufferKey kPastEnd{std::numeric_limits<size_t>::max(), 0};

// The sign of the order of two conflict keys: negative when a comes first, 0 when they are equal.
int KeyOrder(const std::tuple<InstrId, Instance>& a, const std::tuple<InstrId, Instance>& b) {
  const InstrId x = std::get<0>(a);
  const InstrId y = std::get<0>(b);
  if (x != y) return x < y ? -1 : 1;
  const Instance& m = std::get<1>(a);
  const Instance& n = std::get<1>(b);
  const BufferKey p = KeyOf(m.id);
  const BufferKey q = KeyOf(n.id);
  if (p != q) return p < q ? -1 : 1;
  if (m.dup != n.dup) return m.dup < n.dup ? -1 : 1;
  return 0;
}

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

struct ListScheduler::BindCache {
  // The inputs it was built from.
  const ListSchedulerTables* tables = nullptr;
  const SuperConvs* super_convs = nullptr;
  const SuperConvGroups* groups = nullptr;
  const Arch* arch = nullptr;

  static constexpr int32_t kPerActUnknown = std::numeric_limits<int32_t>::min();
  // Super convolutions by ascending id, with CountPerAct of their kind (kPerActUnknown where
  // ActUnitOf must be asked instead) and the positions of their acts (acts_known 0: an act the
  // code lacks, so the acts are looked up one by one).
  std::vector<IdGen<SuperConv>::Id> sc_ids;
  std::vector<const SuperConv*> sc;
  std::vector<int32_t> per_act;
  std::vector<uint8_t> acts_known;
  IndexLists acts;
  // Groups by ascending id, with the positions of their members (members_known 0: a member
  // that is no super convolution, so the group is bound by lookups).
  std::vector<IdGen<SuperConvGroup>::Id> group_ids;
  std::vector<uint8_t> members_known;
  IndexLists members;
  // Instruction positions by id value from id_base (kNone for an id the code lacks); empty
  // when the ids are too sparse for a table.
  int64_t id_base = 0;
  std::vector<uint32_t> id_index;
  // Instructions by ascending id, and whether the buffers are strictly ascending, so that
  // buffer positions order the copies as the buffers do.
  std::vector<uint32_t> by_id;
  bool buffers_ascending = false;
  // Per instruction, its place in by_id: comparing ranks compares ids.
  std::vector<uint32_t> id_rank;
  // Per buffer of the ledger, the pair its order compares.
  std::vector<BufferKey> buffer_keys;
  // Group positions by id value from group_base (kNone for a group the table lacks); empty
  // when the ids are too sparse for a table.
  uint64_t group_base = 0;
  std::vector<uint32_t> group_index;

  // Per binding, each super convolution's unit and issue order in the solution (nullptr
  // without an entry).
  std::vector<const Unit*> sc_unit;
  std::vector<const std::vector<InstrId>*> sc_order;
  // Scratch: the interconnect groups made; the conflicts of one instruction.
  std::vector<std::pair<IdGen<InterconnectConvGroup>::Id, int32_t>> made;
  struct CopyConflict {
    uint32_t buffer;
    IdGen<Instance>::Id dup;
    uint32_t entry;
  };
  std::vector<CopyConflict> instr_conflicts;
  // Scratch of the binding: the bank entries of one buffer.
  std::vector<const std::pair<const Instance, Bank>*> bank_entries;
  // Scratch of the re-sort of the transfer lists: each instruction with its sort key.
  struct TransferKey {
    int64_t key;
    uint32_t rank;
    uint32_t instr;
  };
  std::vector<TransferKey> transfer_keys;
  // The transfer lists as the last evaluation sorted them: the same instructions, in an order
  // that is usually sorted or nearly so for the next one.
  std::vector<uint32_t> sorted_transfers[3];

  bool BuiltFor(const ListSchedulerTables& t, const SuperConvs& s, const SuperConvGroups& g,
                const Arch& a) const {
    return tables == &t && super_convs == &s && groups == &g && arch == &a;
  }

  void Build(const ListSchedulerTables& t, const SuperConvs& s, const SuperConvGroups& g,
             const Arch& a) {
    tables = &t;
    super_convs = &s;
    groups = &g;
    arch = &a;
    const size_t n = t.InstrCount();
    if (n > 0) {
      const auto [low, high] = std::minmax_element(
          t.ids.begin(), t.ids.end(), [](InstrId x, InstrId y) { return x.value < y.value; });
      const uint64_t range = static_cast<uint64_t>(high->value) - static_cast<uint64_t>(low->value);
      if (range < 4 * static_cast<uint64_t>(n) + 64) {
        id_base = low->value;
        id_index.assign(range + 1, kNone);
        for (uint32_t i = 0; i < n; ++i) {
          id_index[static_cast<uint64_t>(t.ids[i].value) - static_cast<uint64_t>(id_base)] = i;
        }
      }
    }
    by_id.resize(n);
    for (uint32_t i = 0; i < n; ++i) by_id[i] = i;
    std::sort(by_id.begin(), by_id.end(),
              [&t](uint32_t x, uint32_t y) { return t.ids[x] < t.ids[y]; });
    id_rank.resize(n);
    for (uint32_t r = 0; r < n; ++r) id_rank[by_id[r]] = r;
    buffers_ascending = true;
    for (size_t b = 1; b < t.BufferCount(); ++b) {
      if (!(t.buffers[b - 1] < t.buffers[b])) buffers_ascending = false;
    }
    buffer_keys.clear();
    for (const buffer::XBuf& b : t.buffers) buffer_keys.push_back(KeyOf(b));

    for (const auto& entry : s) sc_ids.push_back(entry.first);
    std::sort(sc_ids.begin(), sc_ids.end());
    for (IdGen<SuperConv>::Id id : sc_ids) {
      const SuperConv& super_conv = s.at(id);
      sc.push_back(&super_conv);
      // Where pairing fails, ActUnitOf throws when the acts are bound, so a zero count is never
      // kept to be divided by.
      const bool pairs =
          CountOf(a, Module::ACTIVATION) >= 1 &&
          (super_conv.type == Module::CONVOLUTION || super_conv.type == Module::DW_CONVOLUTION);
      const int count = pairs ? CountPerAct(a, super_conv.type) : 0;
      per_act.push_back(count >= 1 ? count : kPerActUnknown);
      acts.AddRow();
      bool known = true;
      for (InstrId act : super_conv.acts) {
        const uint32_t i = Position(act, t);
        if (i == kNone) known = false;
        acts.Add(i);
      }
      acts_known.push_back(known ? 1 : 0);
    }
    acts.Finish();
    for (const auto& entry : g) group_ids.push_back(entry.first);
    std::sort(group_ids.begin(), group_ids.end());
    for (IdGen<SuperConvGroup>::Id id : group_ids) {
      members.AddRow();
      bool known = true;
      for (IdGen<SuperConv>::Id member : g.at(id).super_convs) {
        const uint32_t p = SuperConvPosition(member);
        if (p == kNone) known = false;
        members.Add(p);
      }
      members_known.push_back(known ? 1 : 0);
    }
    members.Finish();
    if (!group_ids.empty()) {
      const uint64_t range = group_ids.back() - group_ids.front();
      if (range < 4 * static_cast<uint64_t>(group_ids.size()) + 64) {
        group_base = group_ids.front();
        group_index.assign(range + 1, kNone);
        for (uint32_t g = 0; g < group_ids.size(); ++g) group_index[group_ids[g] - group_base] = g;
      }
    }
  }

  // The position of an instruction, kNone for an id the code lacks.
  uint32_t Position(InstrId id, const ListSchedulerTables& t) const {
    if (id_index.empty()) return t.IndexOf(id);
    const uint64_t offset = static_cast<uint64_t>(id.value) - static_cast<uint64_t>(id_base);
    return offset < id_index.size() ? id_index[offset] : kNone;
  }
  // The same, throwing as ListSchedulerTables::At for an unknown id.
  uint32_t At(InstrId id, const ListSchedulerTables& t) const {
    const uint32_t i = Position(id, t);
    return i != kNone ? i : t.At(id);
  }
  uint32_t SuperConvPosition(IdGen<SuperConv>::Id id) const {
    const auto it = std::lower_bound(sc_ids.begin(), sc_ids.end(), id);
    return it != sc_ids.end() && *it == id ? static_cast<uint32_t>(it - sc_ids.begin()) : kNone;
  }
  uint32_t GroupPosition(IdGen<SuperConvGroup>::Id id) const {
    if (!group_index.empty()) {
      const uint64_t offset = id - group_base;
      return offset < group_index.size() ? group_index[offset] : kNone;
    }
    const auto it = std::lower_bound(group_ids.begin(), group_ids.end(), id);
    return it != group_ids.end() && *it == id ? static_cast<uint32_t>(it - group_ids.begin())
                                              : kNone;
  }
};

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
