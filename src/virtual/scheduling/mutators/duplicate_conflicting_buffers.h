// The mutator that gives a buffer one more copy in another bank, so that its readers may be
// served from either: it starts from a copy the last list schedule found in a bank conflict,
// widens the choice to the data and weight buffers the convolutions of that buffer's
// interconnect groups read, and adds a copy to the first of them that may take one.
#pragma once

#include <optional>
#include <string>

#include "virtual/scheduling/mutators/solution_mutator.h"

namespace nyra::compile::schedule {

class DuplicateConflictingBuffers : public SolutionMutator {
 public:
  explicit DuplicateConflictingBuffers(Partition& partition)
      : SolutionMutator(partition, 1, -1, false) {}

  void Init(const Solution& solution) override;
  // Copies of buffers that already have num_data_targets copies and of fixed-bank buffers are
  // left out. Per buffer tried, whose writers all write every copy, one bank draw; the copy is
  // added when the bank is compatible and the buffer has fewer than min(num_data_targets,
  // max_data_duplication) copies. Its number comes from the partition's shared generator.
  std::optional<Solution> Next() override;
  std::string Name() const override { return "DuplicateConflictingBuffers"; }

  Solution solution_;
  bool has_next_ = false;
};

}  // namespace nyra::compile::schedule
