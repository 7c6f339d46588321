// The mutator that moves one copy of a buffer in trouble to another bank of its memory: in mode
// 0 a copy the last list schedule found in a bank conflict, in mode 1 a copy for which it found
// no room in its bank.
#pragma once

#include <optional>
#include <string>

#include "virtual/scheduling/mutators/solution_mutator.h"

namespace nyra::compile::schedule {

class MoveConflictingBuffers : public SolutionMutator {
 public:
  MoveConflictingBuffers(Partition& partition, bool allocation_mode)
      : SolutionMutator(partition, 1, -1, false), allocation_mode_(allocation_mode) {}

  void ClearTaboo() override {}
  void Init(const Solution& solution) override;
  // Picks a copy (front-biased, copies of fixed-bank buffers left out) and redraws its bank
  // until it differs from the current one. None when no copy is left, when the copy's memory
  // has fewer than two banks, or when the new bank is incompatible or already holds a copy of
  // a grouped buffer. A copy of a memory without banks, or of a buffer without consumers,
  // throws std::out_of_range.
  std::optional<Solution> Next() override;
  std::string Name() const override {
    return allocation_mode_ ? "MoveConflictingBuffers<1>" : "MoveConflictingBuffers<0>";
  }

  Solution solution_;
  bool has_next_ = false;
  bool allocation_mode_;
};

}  // namespace nyra::compile::schedule
