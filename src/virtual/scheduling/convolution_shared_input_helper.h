// Binds convolutions that read one data buffer, or one weight buffer, and already sit on
// neighbouring units of one reduction chain into shared-input interconnect groups, keeping
// each set of groups only when the list scheduler can still schedule the solution.
#pragma once

#include <list>
#include <set>

#include "config/arch.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/instructions.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/instruction_graph.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/reduction_ledger.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/super_conv.h"

namespace nyra::compile::schedule {

class ConvolutionSharedInputHelper {
 public:
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

  // Every referenced object must outlive the helper. Super convolutions and compute traits must
  // be both empty or both filled (fatal check).
  ConvolutionSharedInputHelper(const Code& code, const Arch& arch, const BufferLedger& ledger,
                               ListScheduler& list_scheduler, InstructionGraph& graph,
                               const SuperConvs& super_convs, const CompTraitsMap& comp_traits);

  // A copy of the flattened solution in which convolutions of each shared-data (shared-weight)
  // set of the reduction ledger, on an unbroken run of distinct units of the first one's
  // reduction chain, form groups of two up to reduction_chain_length. A set whose groups the
  // list scheduler cannot schedule is dropped again (its group ids stay consumed).
  Solution ParallelizeAllSharedDatas(const Solution& solution);
  Solution ParallelizeAllSharedWeights(const Solution& solution);

 private:
  template <typename Groups>
  Solution ParallelizeAllOf(const Solution& solution, const Groups& groups,
                            instructions::InterconnectType type);

  const Arch& arch_;
  const Code& code_;
  const SuperConvs& super_conv_;
  const CompTraitsMap& comp_traits_;
  BufferLedger buffer_ledger_;
  ReductionLedger reduction_ledger_;
  InstructionGraph graph_;
  ListScheduler& list_scheduler_;
};

}  // namespace nyra::compile::schedule
