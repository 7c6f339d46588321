// The mutator that takes back one extra copy of a buffer that the last list schedule never
// read from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/scheduling/mutators/solution_mutator.h"

namespace nyra::compile::schedule {

class RemoveUnusedDuplicatedBuffers : public SolutionMutator {
 public:
  explicit RemoveUnusedDuplicatedBuffers(Partition& partition)
      : SolutionMutator(partition, 1, -1, false) {}

  // Lists the buffers with two or more copies; arms a candidate only when there is one.
  void Init(const Solution& solution) override;
  // Draws one listed buffer and removes its first copy other than copy 0 that the partition's
  // last list schedule read less than once; none when every extra copy was read.
  std::optional<Solution> Next() override;
  std::string Name() const override { return "RemoveUnusedDuplicatedBuffers"; }

  Solution solution_;
  bool has_next_ = false;
  std::vector<buffer::XBuf> candidates_;
};

}  // namespace nyra::compile::schedule
