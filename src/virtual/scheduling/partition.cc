// Building a partition from a code, its precedence table, and evaluating solutions on it.
#include "virtual/scheduling/partition.h"

#include <glog/logging.h>

#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <variant>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstructionVariant;

Partition::Code CopyCode(const Partition::Code& code) {
  Partition::Code copy(code.id_gen);
  for (instructions::InstrId id : code.program_order) {
    copy.insertAt(code.instructions.at(id).first, copy.program_order.end());
  }
  return copy;
}

// The ready cycles of the scheduler's last run, into a map without an empty key.
void ReadyMap(const ListScheduler& scheduler, DenseHashMap<instructions::InstrId, int64_t>& map) {
  map.set_empty_key(instructions::InstrId{0});
  map.resize(scheduler.ReadyAt().size());
  scheduler.ReadyAt().ForEach([&map](instructions::InstrId id, int64_t cycle) { map[id] = cycle; });
}

// The same into the map a solution holds. A map with entries has its empty key and its table,
// which keep serving: only lookups read the map, so its bucket layout does not matter.
void RefillReadyMap(const ListScheduler& scheduler,
                    DenseHashMap<instructions::InstrId, int64_t>& map) {
  const InstrTable<int64_t>& ready = scheduler.ReadyAt();
  if (!map.empty() && map.size() == ready.size()) {
    // Usually the instructions are those of the last evaluation: only the cycles change. They
    // are written in the map's bucket order, a walk through its table rather than a probe per
    // instruction.
    bool same_keys = true;
    const ListScheduler::Positions position_of(scheduler);
    for (auto& [id, cycle] : map) {
      const uint32_t i = position_of(id);
      if (i == ListSchedulerTables::kNone || !ready.Has(i)) {
        same_keys = false;
        break;
      }
      cycle = ready.Get(i);
    }
    if (same_keys) return;
  }
  if (map.empty()) {
    // Perhaps without an empty key: a fresh map replaces it.
    DenseHashMap<instructions::InstrId, int64_t> fresh;
    ReadyMap(scheduler, fresh);
    map = std::move(fresh);
    return;
  }
  map.clear_no_resize();
  map.resize(ready.size());
  ready.ForEach([&map](instructions::InstrId id, int64_t cycle) { map[id] = cycle; });
}

// The spans into the solution's map. A map copied from the scheduler's before (or copied from
// such a copy) holds the same keys in the same order, so only the values are written;
// otherwise a copy assignment, which reuses the map's nodes.
void CopySpans(const std::unordered_map<instructions::InstrId, Span>& from,
               std::unordered_map<instructions::InstrId, Span>& to) {
  if (to.size() == from.size() && to.bucket_count() == from.bucket_count()) {
    auto target = to.begin();
    auto source = from.begin();
    NodeWalkPrefetch target_ahead;
    NodeWalkPrefetch source_ahead;
    for (; source != from.end() && target->first == source->first; ++source, ++target) {
      target_ahead.Step(&*target);
      source_ahead.Step(&*source);
      target->second = source->second;
    }
    if (source == from.end()) return;
  }
  to = from;
}

bool IsMerge(const InstructionVariant& instr) {
  return std::holds_alternative<instructions::MergeSubTiles>(instr);
}

}  // namespace

Partition::Partition(const Code& code, const std::string& name, const Arch& arch,
                     const SchedulerConfig& config, IdGen<Instance>& instance_ids,
                     const SuperConvs& super_convs, const SuperConvGroups& super_conv_groups,
                     const CompTraitsMap& comp_traits)
    : code_(CopyCode(code)),
      name_(name),
      random_(arch),
      arch_(&arch),
      config_(&config),
      latency_ledger_(arch),
      super_conv_(&super_convs),
      super_conv_groups_(&super_conv_groups),
      comp_traits_(&comp_traits),
      def_use_graph_(code_),
      dependencies_(std::make_unique<const InstructionDependency>(code_, def_use_graph_,
                                                                  super_convs, comp_traits)),
      instance_ids_(&instance_ids) {
  buffer_ledger_.Populate(code_);
  latency_ledger_.Populate(code_);
  PopulatePrecedence();
  scheduler_tables_ = std::make_shared<const ListSchedulerTables>(
      code_, *super_conv_, *comp_traits_, dependencies_->Predecessors(),
      dependencies_->Successors(), buffer_ledger_, latency_ledger_);
}

Partition::Partition(Partition&& other) noexcept
    : code_(std::move(other.code_)),
      name_(std::move(other.name_)),
      random_(std::move(other.random_)),
      arch_(other.arch_),
      config_(other.config_),
      buffer_ledger_(std::move(other.buffer_ledger_)),
      scheduler_(std::move(other.scheduler_)),
      solution_(std::move(other.solution_)),
      latency_ledger_(std::move(other.latency_ledger_)),
      super_conv_(other.super_conv_),
      super_conv_groups_(other.super_conv_groups_),
      comp_traits_(other.comp_traits_),
      def_use_graph_(std::move(other.def_use_graph_)),
      dependencies_(std::move(other.dependencies_)),
      instance_ids_(other.instance_ids_),
      precedence_(std::move(other.precedence_)),
      scheduler_tables_(std::move(other.scheduler_tables_)),
      part_index_(other.part_index_),
      spare_scheduler_(std::move(other.spare_scheduler_)) {
  if (scheduler_) scheduler_->Rebind(code_, name_, buffer_ledger_, latency_ledger_);
}

Partition& Partition::operator=(Partition&& other) noexcept {
  if (this == &other) return *this;
  code_ = std::move(other.code_);
  name_ = std::move(other.name_);
  random_ = std::move(other.random_);
  arch_ = other.arch_;
  config_ = other.config_;
  buffer_ledger_ = std::move(other.buffer_ledger_);
  scheduler_ = std::move(other.scheduler_);
  solution_ = std::move(other.solution_);
  latency_ledger_ = std::move(other.latency_ledger_);
  super_conv_ = other.super_conv_;
  super_conv_groups_ = other.super_conv_groups_;
  comp_traits_ = other.comp_traits_;
  def_use_graph_ = std::move(other.def_use_graph_);
  dependencies_ = std::move(other.dependencies_);
  instance_ids_ = other.instance_ids_;
  precedence_ = std::move(other.precedence_);
  scheduler_tables_ = std::move(other.scheduler_tables_);
  part_index_ = other.part_index_;
  spare_scheduler_ = std::move(other.spare_scheduler_);
  if (scheduler_) scheduler_->Rebind(code_, name_, buffer_ledger_, latency_ledger_);
  return *this;
}

void Partition::PopulatePrecedence() {
  for (InstrId id : code_.program_order) precedence_[id];
  for (InstrId x : code_.program_order) {
    const InstructionVariant& producer = code_.instructions.at(x).first;
    const auto [first, last] = def_use_graph_.successors.equal_range(x);
    for (auto it = first; it != last; ++it) {
      const InstrId y = it->second;
      const InstructionVariant& consumer = code_.instructions.at(y).first;
      std::set<InstrId>& preds = precedence_.at(y);
      if (IsMerge(producer)) {
        // Producers come before their consumers, so the merge's set is complete already.
        const std::set<InstrId>& inherited = precedence_.at(x);
        preds.insert(inherited.begin(), inherited.end());
      } else if (schedule::IsConv(producer) && instructions::IsAct(consumer)) {
        const IdGen<SuperConv>::Id super_id = comp_traits_->at(x).super_conv;
        CHECK(super_conv_->at(super_id).acts.size() > 0);
        const std::vector<InstrId>& convs = super_conv_->at(super_id).convs;
        preds.insert(convs.begin(), convs.end());
      } else if (schedule::IsConv(producer) && schedule::IsConv(consumer)) {
        continue;
      } else {
        preds.insert(x);
      }
    }
  }
  for (InstrId id : code_.program_order) {
    if (IsMerge(code_.instructions.at(id).first)) precedence_.erase(id);
  }
}

bool Partition::IsConv(InstrId id) const { return schedule::IsConv(code_, id); }

std::vector<Unit> Partition::AssignableToUnits(Module module) const {
  return schedule::AssignableToUnits(*arch_, *config_, module);
}

void Partition::Schedule(Solution& solution, bool ignore_allocation) {
  // The new scheduler takes over the storage of the one it replaces, and is built where the
  // one before that was (the spare), so that an evaluation allocates nothing.
  ListScheduler* const previous = scheduler_.get();
  if (spare_scheduler_ == nullptr) {
    try {
      spare_scheduler_ = std::make_unique<ListScheduler>(
          *arch_, *config_, code_, name_, *super_conv_, *super_conv_groups_, *comp_traits_,
          dependencies_->Predecessors(), dependencies_->Successors(), buffer_ledger_,
          latency_ledger_, scheduler_tables_, previous);
    } catch (...) {
      scheduler_.reset();
      throw;
    }
  } else {
    ListScheduler* const place = spare_scheduler_.release();
    place->~ListScheduler();
    try {
      spare_scheduler_.reset(new (place) ListScheduler(
          *arch_, *config_, code_, name_, *super_conv_, *super_conv_groups_, *comp_traits_,
          dependencies_->Predecessors(), dependencies_->Successors(), buffer_ledger_,
          latency_ledger_, scheduler_tables_, previous));
    } catch (...) {
      // The storage holds no scheduler any more.
      ::operator delete(place);
      scheduler_.reset();
      throw;
    }
  }
  // The replaced scheduler, emptied, is the next spare.
  scheduler_.swap(spare_scheduler_);
  WaitingInstructions& waiting = solution.waiting_instructions;
  const bool spans_copied = scheduler_->DoIt(solution, ignore_allocation, waiting.spans);
  RefillReadyMap(*scheduler_, waiting.ready_at);
  if (!spans_copied) CopySpans(scheduler_->spans_, waiting.spans);
  // Into the solution's map, whose nodes hold the new conflicts.
  scheduler_->ConflictsInto(solution.conflicting_bufs);
}

const ListScheduler& Partition::LastSchedule() const {
  if (!scheduler_) throw std::logic_error(name_ + ": the partition has not been scheduled yet");
  return *scheduler_;
}

int64_t Partition::EstimatedTime() const { return LastSchedule().now_; }

int64_t Partition::Evaluate() const { return EstimatedTime(); }

const std::unordered_map<instructions::InstrId, Span>& Partition::InstructionSpan() const {
  return LastSchedule().spans_;
}

WaitingInstructions Partition::GetWaitingInstructions() const {
  const ListScheduler& scheduler = LastSchedule();
  WaitingInstructions waiting;
  ReadyMap(scheduler, waiting.ready_at);
  waiting.spans = scheduler.spans_;
  return waiting;
}

ConflictMap Partition::GetConflictingBuffers() const { return LastSchedule().Conflicts(); }

}  // namespace nyra::compile::schedule
