// The base of the moves of the schedule search: a mutator proposes changed solutions one at a
// time, and the acceptance loop list-schedules each on the partition and keeps the first that
// is no slower than the current one. The base also cuts the current schedule into time windows
// for the moves to focus on and counts what became of the candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"

namespace nyra::compile::schedule {

// The outcome of one round: the cost (makespan) of `solution`, and whether it is lower than
// the best cost the round was given.
struct MutatorResult {
  int64_t cost;
  Solution solution;
  bool improved;
};

// The index into a list of n entries ordered best first: min(geometric(1 / (n / 5)), n - 1),
// always 0 for n <= 5; one engine output or more per pick, also for n = 0 (which gives 0, so
// that indexing an empty list fails its bounds check).
size_t FrontBiasedPick(Random& random, size_t n);

// Used by one thread at a time, together with its partition. Mutators that propose one
// candidate per round copy the round's solution in Init and arm `has_next_`, which their first
// Next clears: a second Next of the round returns nothing and draws nothing.
class SolutionMutator {
 public:
  // The partition must outlive the mutator.
  SolutionMutator(Partition& partition, int32_t window_count, int32_t window_index,
                  bool no_sidegrade);
  virtual ~SolutionMutator() = default;
  SolutionMutator(const SolutionMutator&) = delete;
  SolutionMutator& operator=(const SolutionMutator&) = delete;

  // Forgets remembered moves; nothing to forget here.
  virtual void ClearTaboo() {}
  // Starts a round from the solution. The base only rebuilds the windows: with one window
  // [0, INT64_MAX]; otherwise window k of n is [(T / n) k, (T / n) (k + 1)] for the largest span
  // end T of the partition's last schedule, only window `window_index_` when it is not negative.
  virtual void Init(const Solution& solution);
  // Whether a round may change the partition's buffer ledger: true in any interconnect mode.
  virtual bool StateMustBeSaved();
  // The next candidate of the round; none from the base.
  virtual std::optional<Solution> Next() { return std::nullopt; }
  virtual std::string Name() const { return ""; }

  // Next, with a std::logic_error counted as an invalid candidate (no candidate).
  std::optional<Solution> TryNext();

  // One round against the partition the mutator was built for, whose current solution costs
  // `best`: returns the first scheduled candidate cheaper than best (or as cheap, when side
  // grades are allowed and not forbidden), else the current solution at cost best, restoring
  // the buffer ledger when it was saved. A candidate the list scheduler rejects is counted as
  // invalid and the current solution is scheduled again.
  MutatorResult operator()(const Partition& partition, int64_t best, bool allow_sidegrade);

  // "<name> | Invalid: i Improved: n Side-grade: s Total-improvement: t Average-improvement: a".
  std::string Statistics() const;

  Partition* partition_;
  std::vector<Span> windows_;
  bool no_sidegrade_;
  int32_t window_count_;
  int32_t window_index_;
  uint64_t invalid_ = 0;
  uint64_t improved_ = 0;
  uint64_t side_grades_ = 0;
  uint64_t total_improvement_ = 0;
};

}  // namespace nyra::compile::schedule
