// Building the search's mutators.
#include "virtual/scheduling/mutators/search_mutators.h"

#include <cstdint>

#include "virtual/scheduling/mutators/act_change_order.h"
#include "virtual/scheduling/mutators/duplicate_conflicting_buffers.h"
#include "virtual/scheduling/mutators/move_conflicting_buffers.h"
#include "virtual/scheduling/mutators/move_instructions.h"
#include "virtual/scheduling/mutators/reassign_banks.h"
#include "virtual/scheduling/mutators/remove_unused_duplicated_buffers.h"
#include "virtual/scheduling/mutators/rotate_super_conv_instruction_order.h"
#include "virtual/scheduling/mutators/shuffle_super_conv_instruction_order.h"
#include "virtual/scheduling/mutators/spread_super_conv.h"

namespace nyra::compile::schedule {

// Builds a fresh list of mutators in a fixed order, two of them depending on the configuration or
// the code. They all work on the partition passed in, which must outlive them.
std::vector<std::unique_ptr<SolutionMutator>> MakeSearchMutators(Partition& partition) {
  std::vector<std::unique_ptr<SolutionMutator>> mutators;
  mutators.push_back(std::make_unique<MoveInstructions>(partition));
  mutators.push_back(std::make_unique<MoveConflictingBuffers>(partition, false));
  const bool consider_allocation = partition.config_->consider_allocation;
  if (consider_allocation) {
    // The second instance differs only in its source: copies that found no room instead of copies
    // in a bank conflict.
    mutators.push_back(std::make_unique<MoveConflictingBuffers>(partition, true));
  }
  mutators.push_back(std::make_unique<ShuffleSuperConvInstructionOrder>(partition));
  mutators.push_back(std::make_unique<RotateSuperConvInstructionOrder>(partition));
  mutators.push_back(std::make_unique<SpreadSuperConv>(partition));
  mutators.push_back(std::make_unique<RemoveUnusedDuplicatedBuffers>(partition));
  mutators.push_back(std::make_unique<DuplicateConflictingBuffers>(partition));
  // Parentheses matter: (8, 2000) makes eight windows of slice length 2000, while braces would
  // make two, of lengths 8 and 2000. The two instances adapt their slices separately.
  mutators.push_back(std::make_unique<ReassignBanks>(partition, std::vector<int32_t>(8, 2000)));
  mutators.push_back(std::make_unique<ReassignBanks>(partition, std::vector<int32_t>(4, 2000)));
  // The constructor needs an existing list scheduler, so one must be in place before this call
  // when the code has such instructions.
  if (HasActChangeCandidates(partition)) {
    mutators.push_back(std::make_unique<ActChangeOrder>(partition));
  }
  return mutators;
}

}  // namespace nyra::compile::schedule
