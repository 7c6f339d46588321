// The mutator that moves one of the instructions that waited longest to another unit: a single
// instruction to a random unit of its module, a convolution or act with its whole super
// convolution to another convolution unit.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "virtual/instr_id.h"
#include "virtual/scheduling/mutators/solution_mutator.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

class MoveInstructions : public SolutionMutator {
 public:
  explicit MoveInstructions(Partition& partition) : SolutionMutator(partition, 1, -1, false) {}

  void ClearTaboo() override {}
  void Init(const Solution& solution) override;
  // Draws a window, picks a waiting instruction in it (none: no candidate) and moves it; the
  // candidate may equal the current solution when the drawn unit is the current one.
  std::optional<Solution> Next() override;
  std::string Name() const override { return "MoveInstructions"; }

  Solution solution_;
  bool has_next_ = false;
  // Nothing adds to either: the pick skips no instruction and the move records no unit.
  std::set<instructions::InstrId> taboo_;
  std::map<instructions::InstrId, std::set<Unit>> tried_units_;
};

}  // namespace nyra::compile::schedule
