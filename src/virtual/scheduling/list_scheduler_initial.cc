// The initial list schedule: seeds the banks, then sweeps the units from event to event and
// starts on each free unit the instruction its module should run next, building the solution
// (units, inner and compute orders, load and store order) from the starts.
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <variant>

#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/instruction_graph.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/list_scheduler_internal.h"
#include "virtual/scheduling/priority_sorter.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::InstructionVariant;

using list_scheduler_internal::IsLoadModule;

}  // namespace

// Gives the positions in `units` in the order a sweep should visit them: earliest free time first,
// with even-numbered convolution units treated as free 1000 later. Among equal keys the higher
// unit index goes first. Four convolution units all free at 0 get keys 1000, 0, 1000, 0 and are
// visited as 3, 1, 2, 0. The penalty only delays a unit's turn: it stays in the result, and still
// comes before an odd unit that is free at 1500.
std::vector<size_t> InitialUnitOrder(const std::vector<std::pair<Unit, int64_t>>& units) {
  std::vector<size_t> order(units.size());
  for (size_t k = 0; k < units.size(); ++k) order[k] = k;
  const auto key = [&units](size_t k) {
    const Unit& u = units[k].first;
    const bool held_back = u.type == Module::CONVOLUTION && u.index % 2 == 0;
    return units[k].second + (held_back ? 1000 : 0);
  };
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int64_t ka = key(a);
    const int64_t kb = key(b);
    if (ka != kb) return ka < kb;
    if (units[a].first.index != units[b].first.index) {
      return units[a].first.index > units[b].first.index;
    }
    // Units of different modules can share both key and index. Falling back to the position makes
    // the order total, so std::sort gives the same result on every run.
    return a < b;
  });
  return order;
}

// Every instruction outside the activation module is folded, and the buffers only after all of
// them. The raw ModuleType is enough here: the remapping in InitialSchedule changes only depthwise
// convolutions and weight loads, so both agree on what an activation is.
void ListScheduler::FoldIntoActGraph(InstructionGraph& graph) const {
  for (InstrId id : code_->program_order) {
    if (instructions::ModuleType(code_->instructions.at(id).first) != Module::ACTIVATION) {
      graph.MergeEdgesOf(id);
    }
  }
  graph.MergeBuffersIntoEdges();
}

// Built with the same arguments and the same folding as the graph InitialSchedule counts its act
// dependencies from; a change to one has to be made to the other.
InstructionGraph ListScheduler::ActDependencyGraph() const {
  InstructionGraph graph(*code_, *instr_preds_, *instr_succs_, false, false);
  FoldIntoActGraph(graph);
  return graph;
}

// Tells whether all members of the group can start at now_, without changing any state. One
// failing member rejects the whole group.
bool ListScheduler::TestSchedule(const std::vector<InitialMember>& group, const Solution& solution,
                                 bool ignore_allocation) {
  (void)solution;
  for (const auto& [id, unit, state] : group) {
    // A unit that becomes free exactly at now_ passes.
    if (state->busy_until > now_) return false;
    if (!PredicatesReady(id)) return false;
  }
  if (!ignore_allocation) return true;
  for (const auto& [id, unit, state] : group) {
    const IndexRange accs = tables_->acc_destinations.Row(tables_->At(id));
    if (accs.empty()) continue;
    CHECK(unit.type == Module::CONVOLUTION || unit.type == Module::DW_CONVOLUTION);
    const std::vector<uint32_t>& held = unit_accs_[static_cast<size_t>(AccSlotOf(SlotOf(unit)))];
    for (uint32_t a : accs) {
      // A full unit can still take an instruction that writes an accumulator it already holds.
      // With 4 banks holding 1, 2, 3 and 4, a write to 2 passes and a write to 5 does not.
      if (static_cast<int>(held.size()) == acc_banks_per_unit_ &&
          std::find(held.begin(), held.end(), a) == held.end()) {
        return false;
      }
    }
  }
  return true;
}

// Applies the completion of x to the counts that the start tests read. Unlike Finish it wakes no
// unit, because the initial schedule sweeps all units again in each round. The callers own the act
// counts and pass them in; the other counts are members.
void ListScheduler::FinishInitial(uint32_t x, std::vector<int32_t>& act_pending,
                                  const std::vector<std::vector<uint32_t>>& act_succs,
                                  const std::vector<uint8_t>& is_act) {
  using sync::operator<<;
  const ListSchedulerTables& t = *tables_;
  if (is_act[x] != 0) {
    for (uint32_t s : act_succs[x]) {
      --act_pending[s];
      NYRA_LIST_SCHEDULER_CHECK(act_pending[s] >= 0, "act_preds_pending.at(succ) >= 0");
    }
  }
  for (uint32_t s : t.successors.Row(x)) {
    if (--preds_pending_[s] != 0) continue;
    // A ready time that is already set is kept. It ranks the candidates in the sweep, so
    // overwriting it would change which instruction a unit picks.
    if (!ready_at_.Has(s)) ready_at_.Set(s, now_);
  }
  for (uint32_t a : t.acc_sources.Row(x)) {
    // Only the last read gives the accumulator up; with two readers the first leaves the count at
    // 1 and the bank stays taken.
    if (--acc_reads_left_[a] >= 1) continue;
    int erased = 0;
    for (uint32_t slot = 0; slot < units_.size(); ++slot) {
      const int32_t acc_slot = AccSlotOf(slot);
      if (acc_slot < 0) continue;
      std::vector<uint32_t>& held = unit_accs_[static_cast<size_t>(acc_slot)];
      const auto it = std::find(held.begin(), held.end(), a);
      if (it == held.end()) continue;
      held.erase(it);
      ++erased;
      ReleaseAccBank(slot, acc_slot, a);
    }
    // An accumulator sits on exactly one unit until its last read. Finding it on none or on
    // several means the holdings and the read counts have drifted apart.
    NYRA_LIST_SCHEDULER_CHECK(erased == 1, "erased == 1") << code_->instructions.at(t.ids[x]).first;
  }
  for (uint32_t b : t.destinations.Row(x)) {
    // Each copy of a buffer keeps its own producer count, and one finished producer lowers all of
    // them.
    for (uint32_t k = FirstInstance(b); k < EndInstance(b); ++k) {
      --producers_pending_[k];
      NYRA_LIST_SCHEDULER_CHECK(producers_pending_[k] >= 0,
                                "producers_pending_[DupOf(buf, dup)] >= 0");
    }
  }
}

// Builds a solution from nothing by simulating the run. The random draws come from the scheduler's
// one engine, so the order of the seeding steps below is part of the result: moving one changes
// the schedule for the same seed.
Solution ListScheduler::InitialSchedule(const PrioritySorter& sorter, bool ignore_loads,
                                        bool ignore_allocation, Scheduler& scheduler) {
  if (!ignore_allocation) {
    throw std::invalid_argument(*name_ +
                                ": the initial list schedule runs only with allocation ignored");
  }
  const ListSchedulerTables& t = *tables_;
  const size_t n = t.InstrCount();
  ResetState();
  num_scheduled_ = 0;
  ignore_loads_ = ignore_loads;
  ignore_allocation_ = ignore_allocation;

  // What every position is: its module (depthwise on the convolution units when there are no
  // depthwise units, weight loads on the tile loaders when there are no weight loaders, as
  // everywhere else units are assigned), conv-type, act, and its super convolution.
  const bool no_dw_units = arch_->depthwise_conv_unit_count == 0;
  const bool no_weight_loaders = arch_->weight_load_unit_count == 0;
  std::vector<Module> module_of(n);
  std::vector<uint8_t> is_conv(n, 0);
  std::vector<uint8_t> is_act(n, 0);
  std::vector<uint8_t> is_act_module(n, 0);
  std::vector<const SuperConv*> super_conv_of(n, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    const InstructionVariant& instr = code_->instructions.at(t.ids[i]).first;
    Module m = instructions::ModuleType(instr);
    // These two replacements must come before the queues are filled: a module without units has no
    // queue, and queues.at would throw for it.
    if (m == Module::DW_CONVOLUTION && no_dw_units) m = Module::CONVOLUTION;
    if (m == Module::LOAD_WEIGHT && no_weight_loaders) m = Module::LOAD_TILE;
    module_of[i] = m;
    is_conv[i] = schedule::IsConv(instr) ? 1 : 0;
    is_act[i] = instructions::IsAct(instr) ? 1 : 0;
    is_act_module[i] = m == Module::ACTIVATION ? 1 : 0;
    if (is_conv[i] != 0 || is_act[i] != 0) {
      const auto traits = scheduler.comp_traits_.find(t.ids[i]);
      if (traits != scheduler.comp_traits_.end()) {
        // Instructions without traits keep a null pointer here; the lookup below throws only if
        // such an instruction is actually asked for its super convolution.
        super_conv_of[i] = &scheduler.super_conv_.at(traits->second.super_conv);
      }
    }
  }
  const auto super_conv = [&](uint32_t i) -> const SuperConv& {
    if (super_conv_of[i] == nullptr) throw std::out_of_range("unordered_map::at");
    return *super_conv_of[i];
  };

  // Act dependencies.
  std::vector<int32_t> act_pending(n, 0);
  std::vector<std::vector<uint32_t>> act_succs(n);
  {
    InstructionGraph act_graph(*code_, *instr_preds_, *instr_succs_, false, false);
    FoldIntoActGraph(act_graph);
    for (uint32_t i = 0; i < n; ++i) {
      if (is_act_module[i] == 0) continue;
      act_pending[i] = static_cast<int32_t>(act_graph.DependenciesOf(t.ids[i]).size());
      for (InstrId s : act_graph.SuccessorsOf(t.ids[i])) act_succs[i].push_back(t.At(s));
    }
  }

  // One queue per module with units, in priority order.
  std::map<Module, std::vector<uint32_t>> queues;
  // The bare subscript creates an empty queue for each module that has a unit, so the lookups with
  // at() find one even when no instruction uses it.
  ForEachUnit(*arch_, [&queues](const Unit& unit) { queues[unit.type]; });
  Solution solution;
  for (InstrId id : sorter.priority_order_) {
    const uint32_t i = t.At(id);
    if (t.instrs[i].is_merge) continue;
    queues.at(module_of[i]).push_back(i);
  }

  // Bank seeds: shuffled round robin, then the colouring of the conflict graphs.
  SeedBanks(*buffer_ledger_, *arch_, scheduler.random_, solution, *code_, *name_);

  // Tile loads of one batch window are read side by side: different banks where they fit.
  if (config_->batch_interleave >= 2) {
    for (InstrId x : code_->program_order) {
      if (!std::holds_alternative<instructions::LoadTile>(code_->instructions.at(x).first)) {
        continue;
      }
      const std::vector<InstrId> relatives = scheduler.BatchGroupRelatives(x, false);
      if (relatives.size() <= 1) continue;
      std::set<XBuf> buffers;
      for (InstrId r : relatives) {
        for (const auto& dest : instructions::GetDestinations(code_->instructions.at(r).first)) {
          buffers.insert(dest);
        }
      }
      // The assignment may fail after it has changed things, so the solution is copied first. On
      // failure the copy goes back and the ledger is populated anew from the code, and the group
      // keeps the banks it had.
      Solution before = solution;
      if (!solution.AssignBanksForParallelBuffers(*code_, scheduler.buffer_ledger_,
                                                  scheduler.random_, buffers, arch_->data_mem_banks,
                                                  true, 0)) {
        solution = std::move(before);
        scheduler.buffer_ledger_.Populate(*code_);
      }
    }
  }

  // A preliminary store unit each; the start replaces it, the draws stay in the sequence.
  for (InstrId id : sorter.topological_order_) {
    const uint32_t i = t.At(id);
    if (t.instrs[i].is_merge || module_of[i] != Module::STORE_TILE) continue;
    const int unit =
        scheduler.random_.unit_distributions.at(Module::STORE_TILE)(scheduler.random_.engine);
    solution.non_conv_unit_of[id] = Unit{Module::STORE_TILE, unit};
  }

  // The copies of the solution, with their producer counts.
  BindSolution(solution);
  const size_t instances = inst_buffer_.size();
  read_count_.assign(instances, 0);
  producers_pending_.assign(instances, 0);
  consumers_pending_.assign(instances, 0);
  allocated_.assign(instances, -1);
  for (uint32_t b = 0; b < t.BufferCount(); ++b) {
    const auto producers = buffer_ledger_->buffer_producers_.find(t.buffers[b]);
    if (producers == buffer_ledger_->buffer_producers_.end()) {
      throw std::out_of_range("unordered_map::at");
    }
    for (uint32_t k = FirstInstance(b); k < EndInstance(b); ++k) {
      // All copies start from the buffer's full producer count: with 3 producers and 2 copies both
      // start at 3, and each finish takes one from both. A buffer nobody produces fails the check.
      producers_pending_[k] = static_cast<int32_t>(producers->second.size());
      NYRA_LIST_SCHEDULER_CHECK(producers_pending_[k] > 0,
                                "producers_pending_[DupOf(buf, dup)] > 0");
    }
  }

  // Accumulator banks, numbered across the convolution units, then the depthwise units.
  if (acc_banks_per_unit_ > 0) {
    int next = 0;
    const size_t conv_units = static_cast<size_t>(module_count_[3]);
    for (size_t a = 0; a < avail_acc_banks_.size(); ++a) {
      const bool dw = a >= conv_units;
      // Units of an absent kind are skipped without using up numbers. Two convolution units and
      // one depthwise unit with 4 banks each get 0 to 3, 4 to 7 and 8 to 11.
      if ((dw ? arch_->depthwise_conv_unit_count : arch_->convolution_unit_count) == 0) continue;
      for (int k = 0; k < acc_banks_per_unit_; ++k) avail_acc_banks_[a].push_back(next++);
    }
  }

  // With loads ignored, each load takes no time and finishes before the sweep begins. It still
  // gets a unit, the one with the fewest loads so far and the first listed on a tie: from equal
  // counts, three loads on two units go to the first, the second and the first again.
  if (ignore_loads) {
    for (InstrId id : sorter.priority_order_) {
      const uint32_t i = t.At(id);
      if (!IsLoadModule(module_of[i])) continue;
      const std::vector<Unit> units = scheduler.AllUnits(module_of[i]);
      if (units.empty()) throw std::out_of_range("map::at");
      Unit chosen = units.front();
      for (const Unit& unit : units) {
        if (units_[SlotOf(unit)].state.next < units_[SlotOf(chosen)].state.next) chosen = unit;
      }
      solution.non_conv_unit_of[id] = chosen;
      UnitState& state = units_[SlotOf(chosen)].state;
      state.busy_until = 0;
      ++state.next;
      FinishInitial(i, act_pending, act_succs, is_act);
      // The loads count as scheduled, since the sweep skips load units and its end test compares
      // against all instructions.
      ++num_scheduled_;
    }
  }

  std::set<IdGen<SuperConvGroup>::Id> entered;
  std::vector<std::pair<Unit, int64_t>> free_at(units_.size());
  std::vector<InitialMember> group;
  ReadChoice read_choice;
  const int acc_limit = arch_->acc_mem_banks_per_conv;

  // Whether a unit of the module holds the accumulator, or has room for one more.
  const auto acc_room = [&](Module module, uint32_t a) {
    const int32_t first = module_first_[static_cast<int>(module)];
    for (int32_t u = 0; u < module_count_[static_cast<int>(module)]; ++u) {
      const int32_t acc_slot = AccSlotOf(static_cast<uint32_t>(first + u));
      if (acc_slot < 0) continue;
      const std::vector<uint32_t>& held = unit_accs_[static_cast<size_t>(acc_slot)];
      if (std::find(held.begin(), held.end(), a) != held.end()) return true;
      if (static_cast<int>(held.size()) < acc_limit) return true;
    }
    return false;
  };
  // A convolution or act also waits until no act of its super convolution has an act dependency
  // open; otherwise the super convolution would occupy its unit while one of its acts still waits
  // for another. The accumulator test asks for room on some unit of the module, so TestSchedule
  // must still check the particular unit.
  const auto eligible = [&](uint32_t x, Module module) {
    if (preds_pending_[x] != 0) return false;
    if (is_conv[x] != 0 || is_act[x] != 0) {
      for (InstrId act : super_conv(x).acts) {
        if (act_pending[t.At(act)] != 0) return false;
      }
    }
    if (is_conv[x] != 0) {
      for (uint32_t a : t.acc_destinations.Row(x)) {
        if (!acc_room(module, a)) return false;
      }
    }
    return true;
  };

  while (true) {
    EventCalendar& events = agenda_->events;
    // Pending events keep the loop going after the last start, so that the final completions are
    // applied too.
    if (num_scheduled_ >= num_instrs_ && events.empty()) break;
    bool progressed = false;
    if (!events.empty()) {
      now_ = events.Front();
      // Completions are applied before any unit is tried, so that what they release can start in
      // this same round.
      uint32_t instr = kNone;
      while (events.Pop(&instr)) FinishInitial(instr, act_pending, act_succs, is_act);
      progressed = true;
    }

    for (size_t k = 0; k < units_.size(); ++k) {
      free_at[k] = {units_[k].unit, units_[k].state.busy_until};
    }
    // The order is fixed for the round from the free times at its beginning, and each unit starts
    // at most one instruction per round.
    const std::vector<size_t> order = InitialUnitOrder(free_at);
    for (size_t slot : order) {
      UnitEntry& entry = units_[slot];
      const Unit u = entry.unit;
      if (ignore_loads && IsLoadModule(u.type)) continue;
      std::vector<uint32_t>& queue = queues.at(u.type);
      if (queue.empty()) continue;
      // A busy unit fails the start test before anything is recorded: no candidate needed.
      if (entry.state.busy_until > now_) continue;

      // Load units take the head of their queue, so loads start strictly in priority order and an
      // unready head holds back those behind it. Other units take the eligible instruction that
      // became ready first, priority deciding ties: with ready times 12, 7 and 7 the second is
      // picked. If none is eligible, the head goes on to the tests below.
      size_t pick = 0;
      if (!IsLoadModule(u.type)) {
        bool found = false;
        int64_t best = 0;
        for (size_t q = 0; q < queue.size(); ++q) {
          const uint32_t x = queue[q];
          if (!eligible(x, u.type)) continue;
          const int64_t ready = ready_at_.Has(x) ? ready_at_.Get(x) : 0;
          if (!found || ready < best) {
            found = true;
            best = ready;
            pick = q;
          }
        }
      }
      const uint32_t c = queue[pick];
      const InstrId c_id = t.ids[c];

      if (is_conv[c] != 0) {
        // The first convolution to start fixes the unit for its whole super convolution. A pick
        // that belongs elsewhere leaves this unit idle for the round; no second candidate is
        // tried.
        const auto placed = solution.super_conv_unit_of.find(super_conv(c).id);
        if (placed != solution.super_conv_unit_of.end() && placed->second != u) continue;
      } else if (is_act[c] != 0) {
        const SuperConv& sc = super_conv(c);
        const auto placed = solution.super_conv_unit_of.find(sc.id);
        // An act cannot be placed before its super convolution has a unit, because its own
        // activation unit is derived from that one.
        if (placed == solution.super_conv_unit_of.end()) continue;
        if (u.type != Module::ACTIVATION) continue;
        if (u.index != ActUnitOf(*arch_, sc.type, placed->second).index) continue;
      }

      group.clear();
      group.emplace_back(c_id, u, &entry.state);
      if (!TestSchedule(group, solution, ignore_allocation)) continue;

      read_choice.clear();
      if (is_act[c] != 0) {
        const IdGen<SuperConvGroup>::Id g = super_conv(c).group;
        // A group enters the compute order once, when its first act starts. Other activation
        // instructions enter under their own id.
        if (entered.insert(g).second) solution.compute_order.emplace_back(g);
      } else if (is_act_module[c] != 0) {
        solution.compute_order.emplace_back(c_id);
      }
      DoSingleSchedule(c_id, u, ignore_allocation, ignore_loads, true, solution, &entry.state,
                       read_choice);
      ++entry.state.next;
      if (is_conv[c] != 0) {
        const IdGen<SuperConv>::Id sc = super_conv(c).id;
        solution.super_conv_unit_of[sc] = u;
        // Convolutions are recorded in the order they start. Acts get no entry of their own, since
        // their unit follows from the super convolution's.
        solution.super_conv_order[sc].push_back(c_id);
      } else if (is_act[c] == 0) {
        solution.non_conv_unit_of[c_id] = u;
      }
      if (IsLoadModule(module_of[c]) || module_of[c] == Module::STORE_TILE) {
        // When loads are ignored they never reach this point, and the order holds stores alone.
        solution.load_store_order.push_back(c_id);
      }
      // Erasing in place keeps the rest in priority order, which the choice of the head and the
      // tie-breaking above depend on.
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(pick));
      progressed = true;
    }

    // Without an event the clock cannot advance, and without a start no event will come, so
    // another round would be identical and the loop would never end.
    if (!progressed) throw std::logic_error(*name_ + ": initial scheduling failed to progress");
  }

  Publish();
  // The bound solution is a local of this function; the member must not keep pointing at it after
  // the return.
  solution_ = nullptr;
  return solution;
}

}  // namespace nyra::compile::schedule
