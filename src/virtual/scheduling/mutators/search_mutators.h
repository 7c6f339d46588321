// The fixed list of mutators the main phase of a partition's search asks in turn.
#pragma once

#include <memory>
#include <vector>

#include "virtual/scheduling/mutators/solution_mutator.h"

namespace nyra::compile::schedule {

// In order: MoveInstructions, MoveConflictingBuffers<0>, MoveConflictingBuffers<1> (only with
// consider_allocation), ShuffleSuperConvInstructionOrder, RotateSuperConvInstructionOrder,
// SpreadSuperConv, RemoveUnusedDuplicatedBuffers, DuplicateConflictingBuffers, ReassignBanks
// over 8 and over 4 windows, and ActChangeOrder when the partition's code holds an ACT-module
// instruction that is not an activation (which needs the partition's list scheduler).
std::vector<std::unique_ptr<SolutionMutator>> MakeSearchMutators(Partition& partition);

}  // namespace nyra::compile::schedule
