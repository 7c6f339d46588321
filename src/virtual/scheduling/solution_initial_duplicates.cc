// The two forms of initial duplication the search uses: over the sources of matrix multiplies
// (wide-input mode) and over those of every instruction kind but fills, spills and dummies.
#include "virtual/scheduling/solution_initial_duplicates.h"

#include "virtual/lowered_instructions.h"

namespace nyra::compile::schedule {

template void Solution::InitialDuplicates<std::variant<instructions::MatMul>>(
    const Code&, BufferLedger&, const std::unordered_map<InstrId, Span>&, const Arch&,
    const SchedulerConfig&, IdGen<Instance>&, Random&);
template void Solution::InitialDuplicates<instructions::PrintableInstructionVariant>(
    const Code&, BufferLedger&, const std::unordered_map<InstrId, Span>&, const Arch&,
    const SchedulerConfig&, IdGen<Instance>&, Random&);

}  // namespace nyra::compile::schedule
