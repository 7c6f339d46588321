// The scheduling driver of one subgraph: its stages in their fixed order, from the first
// solution to the allocated code and the unit of every instruction.
#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/convolution_shared_input_helper.h"
#include "virtual/scheduling/instruction_graph.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/makespan_bound.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/scheduler_internal.h"
#include "virtual/scheduling/sequential_allocator.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::InterconnectType;

// A loaded checkpoint carries no interconnect-group generator. One that was saved after the
// generator was made ("flattened", "spreaded_scs") takes over the current one, advanced past
// the groups it holds, so that later groups get ids of their own.
void KeepGroupIds(Solution& loaded, const Solution& current) {
  if (loaded.interconnect_group_id_gen != nullptr) return;
  loaded.interconnect_group_id_gen = current.interconnect_group_id_gen;
  if (loaded.interconnect_group_id_gen == nullptr || loaded.interconnect_groups.empty()) return;
  const Solution::InterconnectId last = loaded.interconnect_groups.rbegin()->first;
  while (loaded.interconnect_group_id_gen->NewId() < last) {
  }
}

// The largest sum of module latencies of the instructions the solution puts on one unit.
int64_t BusiestUnit(const Partition& partition, const Solution& solution) {
  std::map<Unit, int64_t> busy;
  for (InstrId id : partition.code_.program_order) {
    const auto latency = partition.latency_ledger_.traits.find(id);
    if (latency == partition.latency_ledger_.traits.end()) continue;
    const auto unit = solution.non_conv_unit_of.find(id);
    if (unit != solution.non_conv_unit_of.end()) {
      busy[unit->second] += latency->second.module_latency;
      continue;
    }
    const auto traits = partition.comp_traits_->find(id);
    if (traits == partition.comp_traits_->end()) continue;
    const auto super_conv = solution.super_conv_unit_of.find(traits->second.super_conv);
    if (super_conv == solution.super_conv_unit_of.end()) continue;
    busy[super_conv->second] += latency->second.module_latency;
  }
  int64_t most = 0;
  for (const auto& entry : busy) most = std::max(most, entry.second);
  return most;
}

// Members of a checked interconnect group must read the first member's shared buffer.
#define NYRA_INTERCONNECT_CHECK(condition, text) \
  LOG_IF(FATAL, !(condition)) << "Check failed: " text " "

void CheckInterconnectInputs(const Solution& solution, const Scheduler::Code& code1) {
  for (const auto& entry : solution.interconnect_groups) {
    const InterconnectConvGroup& group = entry.second;
    if (group.convs.empty()) continue;
    const InstructionVariant& first = UnorderedAt(code1.instructions, group.convs.front()).first;
    const auto* reference = std::get_if<instructions::Convolution>(&first);
    if (reference == nullptr) continue;
    const auto conv_at = [&code1](InstrId conv) -> const instructions::Convolution& {
      return std::get<instructions::Convolution>(UnorderedAt(code1.instructions, conv).first);
    };
    if (group.type == InterconnectType::SharedWeight) {
      const buffer::WBuf weight_buffer = reference->wbuf;
      for (InstrId conv : group.convs) {
        NYRA_INTERCONNECT_CHECK(
            conv_at(conv).wbuf == weight_buffer,
            "std::get<ir::Convolution>(code1(conv)).weight_buf == weight_buffer")
            << "fail for " << conv;
      }
    } else if (group.type == InterconnectType::SharedData) {
      const buffer::DBuf data_buffer = reference->dbuf;
      for (InstrId conv : group.convs) {
        NYRA_INTERCONNECT_CHECK(conv_at(conv).dbuf == data_buffer,
                                "std::get<ir::Convolution>(code1(conv)).data_buf == data_buffer")
            << "fail for " << conv;
      }
    }
  }
}

}  // namespace

ScheduleResult Scheduler::DoIt(std::atomic<bool>& early_exit, std::atomic<bool>& abort) {
  // Both partitions are built alike: over the scheduler's code, with a list scheduler on the
  // scheduler's tables and a copy of the current solution.
  const auto new_partition = [this](const Solution& solution) {
    auto partition = std::make_unique<Partition>(code_, name_, arch_, config_, instance_ids_,
                                                 super_conv_, super_conv_groups_, comp_traits_);
    partition->scheduler_ = std::make_unique<ListScheduler>(
        arch_, config_, code_, name_, super_conv_, super_conv_groups_, comp_traits_, instr_preds_,
        instr_succs_, buffer_ledger_, latency_ledger_);
    partition->solution_ = solution;
    return partition;
  };

  Solution solution;
  std::unique_ptr<Partition> first = new_partition(solution);

  const bool initial_schedule = config_.initial_schedule;
  if (!LoadSolution(solution, "initial")) {
    solution = initial_schedule ? InitialSchedule(*first, true) : InitialSolution();
    SaveSolution(solution, "initial");
  }
  solution.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();

  {
    Solution loaded;
    if (LoadSolution(loaded, "flattened")) {
      KeepGroupIds(loaded, solution);
      solution = std::move(loaded);
    } else {
      solution = FlattenSolution(solution);
      SaveSolution(solution, "flattened");
    }
  }

  first->solution_ = solution;
  if (!initial_schedule) first->Schedule(first->solution_, false);

  const bool wide_input = config_.wide_input_mode;
  const bool wide_kernel = config_.wide_kernel_mode;
  if (wide_input || wide_kernel) {
    Solution loaded;
    if (LoadSolution(loaded, "spreaded_scs")) {
      KeepGroupIds(loaded, solution);
      solution = std::move(loaded);
    } else {
      solution = SpreadSuperConvs(*first);
      SaveSolution(solution, "spreaded_scs");
    }
  }

  first.reset();
  std::unique_ptr<Partition> second = new_partition(solution);
  {
    // The graph and the helper's copy of it go once the groups are formed.
    InstructionGraph graph(code_, instr_preds_, instr_succs_, true, true);
    ConvolutionSharedInputHelper shared_inputs(code_, arch_, buffer_ledger_, *second->scheduler_,
                                               graph, super_conv_, comp_traits_);
    if (config_.shared_weight_mode) {
      second->solution_ = shared_inputs.ParallelizeAllSharedWeights(second->solution_);
    }
    if (config_.shared_data_mode) {
      second->solution_ = shared_inputs.ParallelizeAllSharedDatas(second->solution_);
    }
  }
  second->solution_.AssignBanks(code_, buffer_ledger_, arch_, random_, 0);

  // The search: in Slow mode a whole-problem phase and a split search when partitions are
  // asked for, then a main search on the result; in Fast mode a search without iterations,
  // which only schedules the solution, and which Ctrl+C or a failure elsewhere cannot stop.
  const bool slow = static_cast<Mode>(config_.mode) == Mode::Slow;
  Partition result = std::move(*second);
  second.reset();
  if (slow) {
    const int partitions = config_.partitions;
    const unsigned main_iterations = config_.main_scheduling_iterations;
    if (partitions > 1) {
      const unsigned pre_iterations = config_.pre_scheduling_iterations;
      OptimizePartition(result, static_cast<int>(pre_iterations), 100, early_exit, abort);
      result = PartitionAndOptimize(result, partitions, early_exit, abort);
    }
    const unsigned n = partitions == 1 ? main_iterations : main_iterations >> 2;
    OptimizePartition(result, 0, static_cast<int>(n), early_exit, abort);
  } else {
    std::atomic<bool> no_exit{false};
    std::atomic<bool> no_abort{false};
    OptimizePartition(result, 0, 0, no_exit, no_abort);
  }

  try {
    result.Schedule(result.solution_, false);
  } catch (...) {
    std::cerr << "Final Schedule() failed.\n";
    throw;
  }
  solution = result.solution_;
  LOG(INFO) << name_ << ": makespan " << result.EstimatedTime() << " cycles, busiest unit "
            << BusiestUnit(result, result.solution_) << " cycles";
  const MakespanBound bound = LowerBound(result);
  LOG(INFO) << name_ << ": lower bound " << bound.Value() << " cycles (units " << bound.units
            << ", super convolutions " << bound.super_convs << ", chain " << bound.chain
            << ", ports " << bound.ports << ", accumulator banks " << bound.accumulators << ")";

  CheckFixedSpread(result.solution_);
  auto [linear_solution, linear_code] = Linearize(result);
  // The search's partition, its code, tables and list scheduler, is done with: freed before the
  // allocation makes its own copies of the code.
  { const Partition freed = std::move(result); }
  // So are the scheduler's own copy of the code and its tables over it: the allocation and the
  // unit mapping read only the solution, the linear code, the computation traits and the random
  // source. DoIt runs once per scheduler.
  code_ = Code();
  def_use_ = DefUseGraph(code_);
  buffer_ledger_ = BufferLedger();
  instr_preds_ = DependencyMap();
  instr_succs_ = DependencyMap();
  relatives_.clear();
  preds_.clear();
  succs_.clear();
  std::vector<ScheduleId>().swap(all_ids_);
  auto [buffers, allocated] = AllocateSequential(linear_solution, linear_code);
  CheckInterconnectInputs(solution, allocated);
  std::map<InstrId, Unit> units = UnitMapping(linear_solution, allocated);
  return ScheduleResult{std::move(units), std::move(buffers), std::move(allocated)};
}

std::map<Scheduler::InstrId, Unit> Scheduler::UnitMapping(const Solution& solution,
                                                          const Code& code) {
  std::map<InstrId, Unit> units(solution.non_conv_unit_of.begin(), solution.non_conv_unit_of.end());
  for (InstrId id : code.program_order) {
    if (units.contains(id)) continue;
    const InstructionVariant& instr = UnorderedAt(code.instructions, id).first;
    if (std::holds_alternative<instructions::MergeSubTiles>(instr)) {
      units.emplace(id, Unit{Module::MERGE, 0});
      continue;
    }
    const Module module = instructions::ModuleType(instr);
    const std::vector<Unit> candidates = AssignableToUnits(module);
    if (candidates.empty()) {
      using sync::operator<<;
      std::ostringstream text;
      text << "No unit can run the " << module << " instruction " << id;
      throw std::out_of_range(text.str());
    }
    const int index = random_.NextInt(static_cast<int>(candidates.size()));
    units.emplace(id, candidates.at(static_cast<size_t>(index)));
  }
  return units;
}

std::pair<std::map<buffer::XBuf, PhysicalBuffer>, Scheduler::Code> Scheduler::AllocateSequential(
    const Solution& solution, Code& code) {
  SequentialAllocator allocator(arch_, config_, name_, random_, comp_traits_, solution,
                                progress_bars_, std::move(code));
  allocator.DoIt();
  return allocator.TakeResult();
}

}  // namespace nyra::compile::schedule
