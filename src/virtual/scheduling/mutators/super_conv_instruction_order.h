// The change shared by the two mutators of the inner order of a super convolution: one of its
// instructions moved to another place (rotate) or all of them permuted (shuffle), its place in
// the compute order and its spread kept.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "virtual/instr_id.h"

#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/solution.h"

namespace nyra::compile::schedule {

// Moves the entry at `from` to `to`; the entries between move one place towards `from`, all
// others keep their places.
void MoveOrderEntry(std::vector<instructions::InstrId>& order, size_t from, size_t to);

// Starts from the convolution that RandMostWaitingInstr picks over the whole schedule. None when
// there is none, or it is not convolution-type, is a bf16 convolution, is alone in its super
// convolution, its super convolution may not change, or the re-spread fails. Rotate redraws the
// new place until it differs from the old one; shuffle reshuffles until the order changes.
template <bool kRotate>
std::optional<Solution> ChangeSuperConvInstructionOrder(const Partition& partition,
                                                        const Solution& solution);

extern template std::optional<Solution> ChangeSuperConvInstructionOrder<true>(const Partition&,
                                                                              const Solution&);
extern template std::optional<Solution> ChangeSuperConvInstructionOrder<false>(const Partition&,
                                                                               const Solution&);

}  // namespace nyra::compile::schedule
