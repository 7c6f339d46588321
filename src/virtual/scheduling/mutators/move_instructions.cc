// One waiting instruction, or its super convolution, moved to another unit.
#include "virtual/scheduling/mutators/move_instructions.h"

#include "virtual/scheduling/mutators/instruction_moves.h"
#include "virtual/scheduling/mutators/super_conv_moves.h"

namespace nyra::compile::schedule {

// Changes solution_ in place and returns a copy of it, so a move stays in the stored state until
// Init replaces it. Each Init allows one attempt, and the kind of the picked instruction decides
// between a single move and a super convolution move.
void MoveInstructions::Init(const Solution& solution) {
  SolutionMutator::Init(solution);
  // The caller may pass this object's own solution_, which needs no copying.
  if (&solution != &solution_) solution_ = solution;
  has_next_ = true;
}

std::optional<Solution> MoveInstructions::Next() {
  if (!has_next_) return std::nullopt;
  has_next_ = false;
  const int k = partition_->random_.NextInt(static_cast<int>(windows_.size()));
  const Span& window = windows_.at(static_cast<size_t>(k));
  const instructions::InstrId instr = RandMostWaitingInstr(*partition_, window, taboo_);
  if (instr == instructions::InstrId{0}) return std::nullopt;
  if (!IsConvOrAct(*partition_, instr)) {
    MoveInstrToRandUnit(*partition_, solution_, instr);
    return solution_;
  }
  if (MoveSuperConvOfToRandUnit(*partition_, solution_, instr, taboo_, tried_units_)) {
    return solution_;
  }
  return std::nullopt;
}

}  // namespace nyra::compile::schedule
