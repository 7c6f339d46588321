// The acceptance loop, the time windows and the counters of every mutator.
#include "virtual/scheduling/mutators/solution_mutator.h"

#include <glog/logging.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "virtual/scheduling/buffer_ledger.h"

namespace nyra::compile::schedule {

// Drives one round of any move. The call operator lets Init prepare the round, draws candidates
// through TryNext, has the partition list-schedule each one, and compares its cost with the best
// cost passed in. The first acceptable candidate ends the round at once; slower ones are dropped
// and the next is drawn. The counters add up over rounds and are printed by Statistics.
size_t FrontBiasedPick(Random& random, size_t n) {
  const unsigned drawn = random.NextGeometric(static_cast<int>(n));
  if (n == 0) return 0;
  return std::min(static_cast<size_t>(drawn), n - 1);
}

SolutionMutator::SolutionMutator(Partition& partition, int32_t window_count, int32_t window_index,
                                 bool no_sidegrade)
    : partition_(&partition),
      no_sidegrade_(no_sidegrade),
      window_count_(window_count),
      window_index_(window_index) {}

void SolutionMutator::Init(const Solution& /*solution*/) {
  windows_.clear();
  if (window_count_ == 1) {
    windows_.emplace_back(0, std::numeric_limits<int64_t>::max(), false);
    return;
  }
  int64_t last_end = 0;
  for (const auto& entry : partition_->InstructionSpan()) {
    last_end = std::max(last_end, entry.second.end);
  }
  const int64_t n = window_count_;
  // The division rounds down, and neighbouring windows share their boundary value. With T = 103
  // and n = 4 the length is 25, giving 0 to 25, 25 to 50, 50 to 75 and 75 to 100.
  const int64_t length = last_end / n;
  for (int64_t k = 1; k <= n; ++k) {
    if (window_index_ < 0 || window_index_ == k - 1) {
      windows_.emplace_back(length * (k - 1), length * k, false);
    }
  }
}

bool SolutionMutator::StateMustBeSaved() { return partition_->config_->any_interconnect_mode(); }

std::optional<Solution> SolutionMutator::TryNext() {
  try {
    return Next();
  } catch (const std::logic_error&) {
    ++invalid_;
    return std::nullopt;
  }
}

MutatorResult SolutionMutator::operator()(const Partition& partition, int64_t best,
                                          bool allow_sidegrade) {
  CHECK(&partition == partition_) << "a mutator runs on the partition it was built for";
  Init(partition_->solution_);
  BufferLedger saved;
  if (StateMustBeSaved()) saved = partition_->buffer_ledger_;
  while (true) {
    std::optional<Solution> candidate = TryNext();
    if (!candidate) break;
    try {
      partition_->Schedule(*candidate, false);
    } catch (const std::logic_error&) {
      // Unlike a throw inside Next, which ends the round, a rejection here only costs this
      // candidate; the current solution is scheduled again before the next one is drawn.
      partition_->Schedule(partition_->solution_, false);
      ++invalid_;
      continue;
    }
    const int64_t cost = partition_->Evaluate();
    if (cost < best) {
      ++improved_;
      // The difference is positive here, so the unsigned cast keeps its value: best 100 and cost
      // 97 add 3.
      total_improvement_ += static_cast<uint64_t>(best - cost);
      return MutatorResult{cost, std::move(*candidate), true};
    }
    if (cost == best && allow_sidegrade && !no_sidegrade_) {
      ++side_grades_;
      return MutatorResult{cost, std::move(*candidate), false};
    }
  }
  // Reached only when no candidate was accepted. An accepted candidate returns earlier and keeps
  // the ledger as its scheduling left it.
  if (StateMustBeSaved()) partition_->buffer_ledger_ = saved;
  return MutatorResult{best, partition_->solution_, false};
}

std::string SolutionMutator::Statistics() const {
  double average = 0;
  if (improved_ != 0) {
    average = static_cast<float>(total_improvement_) / static_cast<float>(improved_);
  }
  std::ostringstream os;
  os << Name() << " | "
     << "Invalid: " << invalid_ << " "
     << "Improved: " << improved_ << " "
     << "Side-grade: " << side_grades_ << " "
     << "Total-improvement: " << total_improvement_ << " "
     << "Average-improvement: " << average;
  return os.str();
}

}  // namespace nyra::compile::schedule
