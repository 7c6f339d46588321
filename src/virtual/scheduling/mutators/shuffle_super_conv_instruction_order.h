// The mutator that permutes the inner order of a super convolution at random.
#pragma once

#include <optional>
#include <string>

#include "virtual/scheduling/mutators/solution_mutator.h"
#include "virtual/scheduling/mutators/super_conv_instruction_order.h"

namespace nyra::compile::schedule {

// Offers at most one candidate in each round: Init keeps a copy of the round's solution, and Next
// hands it to ChangeSuperConvInstructionOrder with rotation switched off.
class ShuffleSuperConvInstructionOrder : public SolutionMutator {
 public:
  explicit ShuffleSuperConvInstructionOrder(Partition& partition)
      : SolutionMutator(partition, 1, -1, false) {}

  void Init(const Solution& solution) override {
    solution_ = solution;
    has_next_ = true;
  }
  std::optional<Solution> Next() override {
    if (!has_next_) return std::nullopt;
    // Cleared before the draw, so an attempt that yields nothing or throws also uses up the round.
    has_next_ = false;
    return ChangeSuperConvInstructionOrder<false>(*partition_, solution_);
  }
  std::string Name() const override { return "ShuffleSuperConvInstructionOrder"; }

  Solution solution_;
  bool has_next_ = false;
};

}  // namespace nyra::compile::schedule
