// The mutator that moves one of the ACT-module instructions that are not activations (residual
// adds without accumulator, upsampling, pooling, reductions, conversions, reshapes) earlier in
// the compute order, to a random place after its last dependency, never into the block of a
// super convolution.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "virtual/instr_id.h"
#include "virtual/scheduling/instruction_graph.h"
#include "virtual/scheduling/mutators/solution_mutator.h"

namespace nyra::compile::schedule {

class ActChangeOrder : public SolutionMutator {
 public:
  // Takes the act dependency graph of the partition's current list scheduler, which must
  // exist (fatal check).
  explicit ActChangeOrder(Partition& partition);

  // Keeps a pointer to the solution, which must stay alive and unchanged until Next.
  void Init(const Solution& solution) override;
  // Picks a candidate by waiting time and moves it to p + 1 + j for its last dependency at p
  // and a front-biased j, back to the start of a super convolution's block it would land in.
  // None when it cannot move earlier. A candidate missing from the compute order is fatal.
  std::optional<Solution> Next() override;
  std::string Name() const override { return "ActChangeOrder"; }

  const Solution* current_solution_ = nullptr;
  std::vector<instructions::InstrId> candidates_;
  InstructionGraph act_graph_;
};

// Whether the code holds an ACT-module instruction that is not an activation, the condition
// for building ActChangeOrder.
bool HasActChangeCandidates(const Partition& partition);

}  // namespace nyra::compile::schedule
