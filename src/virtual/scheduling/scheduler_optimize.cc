// The schedule search: the search loop on one partition, and the split search of its parts on
// the scheduler's pool.
#include "virtual/scheduling/scheduler.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/thread_pool.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/code_partitioning.h"
#include "virtual/scheduling/mutators/instruction_moves.h"
#include "virtual/scheduling/mutators/search_mutators.h"
#include "virtual/scheduling/mutators/super_conv_moves.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/solution_checkpoints.h"

namespace nyra::compile::schedule {
namespace {

// Searches for a cheaper instruction schedule by random change and re-evaluation, either on one
// partition or on several parts at once. The search first makes single moves with buffer space
// ignored, then lets mutators improve a schedule that respects it, working in chunks that are each
// saved to or loaded from a checkpoint. The split variant skips the first phase, runs one pool
// task per part and merges the results. The tasks share the early_exit and abort flags: early_exit
// ends a search normally with what it has, abort ends it with an exception.
constexpr int kChunk = 1000;

// The buffer copies and interconnect groups that one part of a split search makes are numbered
// in ranges of their own, this many ids wide, so that a part's ids do not depend on when the
// other parts draw theirs.
constexpr uint64_t kPartIds = uint64_t{1} << 40;

// Generators for `parts` parts, part k's handing out ids from shared.Last() + k * kPartIds + 1
// on; the shared generator goes on after the last range.
template <typename T>
std::vector<std::shared_ptr<IdGen<T>>> PartRanges(IdGen<T>& shared, size_t parts) {
  // With shared.Last() at 7 and two parts, part 0 starts handing out at 8 and part 1 at 2^40 + 8,
  // while the shared generator skips to 2^41 + 7. A part that drew more than 2^40 ids would run
  // into its neighbour's range.
  const uint64_t first = shared.Last();
  std::vector<std::shared_ptr<IdGen<T>>> ranges;
  ranges.reserve(parts);
  for (size_t k = 0; k < parts; ++k) {
    ranges.push_back(std::make_shared<IdGen<T>>(first + k * kPartIds));
  }
  shared.SkipTo(first + parts * kPartIds);
  return ranges;
}

void ThrowIfAborted(const std::atomic<bool>& abort) {
  if (abort) throw std::runtime_error("aborted because of error in other thread");
}

std::string Progress(int64_t cost, int done, int total) {
  return std::to_string(cost) + " " + std::to_string(done) + "/" + std::to_string(total);
}

// Initial duplicates for the sources of the instruction kinds T, then a schedule with buffer
// space and banks for the copies that schedule reads.
template <typename T>
void AddInitialDuplicates(Partition& partition) {
  Solution& solution = partition.solution_;
  solution.InitialDuplicates<T>(partition.code_, partition.buffer_ledger_,
                                partition.InstructionSpan(), *partition.arch_, *partition.config_,
                                *partition.instance_ids_, partition.random_);
  partition.Schedule(solution, false);
  solution.AssignBanksDuplicates(partition);
}

// Looks only at instructions listed in program_order, so an empty order gives false.
bool HasMatMul(const Partition& partition) {
  const auto& instructions = partition.code_.instructions;
  return std::any_of(
      partition.code_.program_order.begin(), partition.code_.program_order.end(),
      [&instructions](instructions::InstrId id) {
        return std::holds_alternative<instructions::MatMul>(instructions.at(id).first);
      });
}

}  // namespace

// Works in place: solution is a reference into the partition, so every accepted change is already
// stored there on return. Counts of zero or below skip the matching loop, but the partition is
// still scheduled with buffer space kept to.
void Scheduler::OptimizePartition(Partition& partition, int pre_iterations, int main_iterations,
                                  std::atomic<bool>& early_exit, std::atomic<bool>& abort) {
  Solution& solution = partition.solution_;
  partition.Schedule(solution, true);
  if (partition.config_->wide_input_mode && HasMatMul(partition)) {
    AddInitialDuplicates<std::variant<instructions::MatMul>>(partition);
  }
  if (config_.initial_duplicates) {
    AddInitialDuplicates<instructions::PrintableInstructionVariant>(partition);
  }
  int64_t cost = partition.Evaluate();
  const bool bars = config_.progress_bars;
  size_t bar = 0;

  // Pre-scheduling: single moves, buffer space ignored; `early_exit` is read between chunks.
  if (bars) {
    // The clamp to zero matters because a negative count converted to size_t would become a huge
    // total.
    bar = progress_bars_.AddProgressBar(name_ + " pre scheduling ",
                                        static_cast<size_t>(std::max(pre_iterations, 0)), false);
    progress_bars_.dynamic_progress[bar].SetProgress(0);
  }
  int done = 0;
  while (pre_iterations > done && !early_exit) {
    // The last chunk may be short: 2500 iterations give chunks ending at 1000, 2000 and 2500, and
    // the end is part of what identifies the checkpoint.
    const int end = std::min(done + kChunk, pre_iterations);
    const std::string checkpoint = ChunkCheckpoint(end, true);
    if (LoadSolution(partition, solution, checkpoint)) {
      partition.Schedule(solution, true);
      cost = partition.Evaluate();
      done = end;
      continue;
    }
    for (; done < end; ++done) {
      ThrowIfAborted(abort);
      // The move below changes the solution in place, so a full copy is needed to undo it.
      const Solution kept = solution;
      const std::vector<instructions::InstrId> waiting = solution.waiting_instructions.MostWaiting(
          partition.code_, Span(0, std::numeric_limits<int64_t>::max()), {});
      const int n = static_cast<int>(waiting.size());
      uint32_t k = random_.NextGeometric(n);
      // The draw can exceed the list, so it is clamped to the last index: with 5 waiting
      // instructions a draw of 7 picks index 4.
      if (k > static_cast<uint32_t>(n - 1)) k = static_cast<uint32_t>(n - 1);
      const instructions::InstrId chosen = waiting.at(k);
      if (IsConvOrAct(partition, chosen)) {
        MoveSuperConvOfToRandUnit(partition, solution, chosen);
      } else {
        MoveInstrToRandUnit(partition, solution, chosen);
      }
      int64_t new_cost = std::numeric_limits<int64_t>::max();
      try {
        partition.Schedule(solution, true);
        new_cost = partition.Evaluate();
      } catch (const std::logic_error&) {
        // A std::logic_error means the moved solution could not be scheduled; the maximum cost
        // makes the comparison below reject it. Other exception types leave the search.
        new_cost = std::numeric_limits<int64_t>::max();
      }
      // Equal cost keeps the move, so the search can drift between equally good solutions: at cost
      // 500 a result of 500 stays, 501 is rolled back.
      if (cost < new_cost) {
        solution = kept;
      } else {
        cost = new_cost;
      }
      if (bars) {
        ProgressBar& progress = progress_bars_.dynamic_progress[bar];
        progress.SetPostfixText(Progress(cost, done + 1, pre_iterations));
        progress.Tick();
      }
    }
    // A rollback restores the solution but not the partition's schedule, which still reflects the
    // rejected move. Scheduling again brings both in step before saving.
    partition.Schedule(solution, true);
    SaveSolution(partition, solution, checkpoint);
  }
  if (bars) progress_bars_.dynamic_progress[bar].MarkAsCompleted();

  // From here on buffer space is kept to.
  partition.Schedule(solution, false);
  // The earlier cost came from schedules that ignored buffer space and cannot serve as the bound
  // for the main loop, so it is measured afresh.
  cost = partition.Evaluate();
  const std::vector<std::unique_ptr<SolutionMutator>> mutators = MakeSearchMutators(partition);

  if (bars) {
    bar = progress_bars_.AddProgressBar(name_ + " scheduling ",
                                        static_cast<size_t>(std::max(main_iterations, 0)), false);
    progress_bars_.dynamic_progress[bar].SetProgress(0);
  }
  int start = 0;
  while (main_iterations > start && !early_exit) {
    const int end = std::min(start + kChunk, main_iterations);
    const std::string checkpoint = ChunkCheckpoint(end, false);
    if (LoadSolution(partition, solution, checkpoint)) {
      partition.Schedule(solution, false);
      const int64_t old = cost;
      cost = partition.Evaluate();
      // A loaded chunk that is not strictly better ends the search.
      if (old <= cost) break;
      start = end;
      continue;
    }
    // Tracked per chunk, not per iteration: the search stops only after a whole chunk in which no
    // mutator reported an improvement.
    bool improved = false;
    int i = start;
    for (; i < end; ++i) {
      if (early_exit) break;
      ThrowIfAborted(abort);
      for (const std::unique_ptr<SolutionMutator>& mutator : mutators) {
        MutatorResult result = (*mutator)(partition, cost, true);
        const int64_t cost1 = result.cost;
        // Unlike the first phase there is no rollback here; each mutator must itself return a
        // solution no worse than the cost it was given.
        CHECK(cost1 <= cost);
        improved = improved || result.improved;
        solution = std::move(result.solution);
        cost = cost1;
      }
      if (bars) {
        ProgressBar& progress = progress_bars_.dynamic_progress[bar];
        progress.SetPostfixText(Progress(cost, i + 1, main_iterations));
        progress.Tick();
      }
    }
    partition.Schedule(solution, false);
    // Rescheduling the accepted solution must reproduce the tracked cost exactly, otherwise the
    // process aborts before a checkpoint is written.
    CHECK(cost == partition.EstimatedTime());
    SaveSolution(partition, solution, checkpoint);
    if (!improved) break;
    start = i;
  }
  if (bars) progress_bars_.dynamic_progress[bar].MarkAsCompleted();
}

Partition Scheduler::PartitionAndOptimize(Partition& partition, int n,
                                          std::atomic<bool>& early_exit, std::atomic<bool>& abort) {
  std::vector<Partition> parts = partitioning::CreatePartitions(partition, random_, n, name_);
  const int main_iterations = static_cast<int>(config_.main_scheduling_iterations);

  // Every part numbers its copies and groups in its own ranges. The copy generators outlive
  // every task: released before the parts, after every task has finished.
  IdGen<Instance>& shared_ids = *partition.instance_ids_;
  const std::vector<std::shared_ptr<IdGen<Instance>>> part_ids =
      PartRanges(shared_ids, parts.size());
  const std::shared_ptr<IdGen<InterconnectConvGroup>> shared_groups =
      partition.solution_.interconnect_group_id_gen;
  std::vector<std::shared_ptr<IdGen<InterconnectConvGroup>>> part_groups;
  if (shared_groups != nullptr) part_groups = PartRanges(*shared_groups, parts.size());
  for (size_t k = 0; k < parts.size(); ++k) {
    // The part holds a plain pointer, so part_ids must keep the generator alive; the group
    // generator below is shared by ownership instead.
    parts[k].instance_ids_ = part_ids[k].get();
    if (shared_groups != nullptr) parts[k].solution_.interconnect_group_id_gen = part_groups[k];
  }

  // The parts stay alive until every submitted task has finished, whatever happens.
  std::vector<std::future<bool>> futures;
  futures.reserve(parts.size());
  // Only futures from std::async block when destroyed, so leaving the scope would not by itself
  // wait for pool tasks.
  const auto wait_all = [&futures] {
    for (std::future<bool>& future : futures) {
      if (future.valid()) future.wait();
    }
  };
  try {
    for (Partition& part : parts) {
      // The tasks keep pointers into the vector, so parts must not be resized or reallocated until
      // they finish.
      Partition* p = &part;
      futures.push_back(pool_.submit([this, p, main_iterations, &early_exit, &abort] {
        OptimizePartition(*p, 0, main_iterations, early_exit, abort);
      }));
    }
  } catch (...) {
    // Parts already submitted stop at their next iteration instead of running to the end, and the
    // wait keeps unwinding from destroying what they use.
    abort = true;
    wait_all();
    throw;
  }

  std::optional<std::string> failure;
  std::exception_ptr foreign;
  // Results are collected in part order and every future is waited for, even after a failure, so
  // no task is running when an exception is thrown below.
  for (std::future<bool>& future : futures) {
    try {
      future.get();
    } catch (const std::exception& e) {
      // Only the first failure in part order is reported; later ones may merely be the abort it
      // triggered.
      if (failure || foreign) continue;
      abort = true;
      failure = e.what();
    } catch (...) {
      if (failure || foreign) continue;
      foreign = std::current_exception();
    }
  }
  if (foreign) std::rethrow_exception(foreign);
  if (failure) throw std::runtime_error(*failure);
  for (Partition& part : parts) {
    // The per-part generators die on return, so the parts go back to the shared ones before
    // merging, and the result cannot carry a dangling pointer.
    part.instance_ids_ = &shared_ids;
    if (shared_groups != nullptr) part.solution_.interconnect_group_id_gen = shared_groups;
  }
  return partitioning::Merge(parts);
}

}  // namespace nyra::compile::schedule
