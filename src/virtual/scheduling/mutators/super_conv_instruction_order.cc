// Rotating or shuffling the inner order of one super convolution.
#include "virtual/scheduling/mutators/super_conv_instruction_order.h"

#include <glog/logging.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/mutators/instruction_moves.h"
#include "virtual/scheduling/mutators/super_conv_moves.h"

namespace nyra::compile::schedule {

using instructions::InstrId;

// Changes the inner order of one super convolution on a copy of the solution.
// ChangeSuperConvInstructionOrder picks a convolution, rejects the cases it can't change, lifts
// the block out of the compute order, permutes the inner order, puts the block back at the same
// place and spreads it again at its old width. MoveOrderEntry does the single-entry move for the
// rotating form.
void MoveOrderEntry(std::vector<InstrId>& order, size_t from, size_t to) {
  const auto at = [&order](size_t k) { return order.begin() + static_cast<std::ptrdiff_t>(k); };
  if (to < from) {
    // For a b c d, moving from 3 to 1 gives a d b c; the other branch, from 0 to 2, gives b c a d.
    std::rotate(at(to), at(from), at(from + 1));
  } else if (from < to) {
    std::rotate(at(from), at(from + 1), at(to + 1));
  }
}

template <bool kRotate>
std::optional<Solution> ChangeSuperConvInstructionOrder(const Partition& partition,
                                                        const Solution& solution) {
  const InstrId c =
      RandMostWaitingInstr(partition, Span(0, std::numeric_limits<int64_t>::max(), false), {});
  // Id 0 stands for no pick.
  if (c == InstrId{0}) return std::nullopt;
  if (!partition.IsConv(c)) return std::nullopt;
  if (instructions::IsFloatConv(partition.code_.instructions.at(c).first)) return std::nullopt;
  const SuperConvIdT sc = SuperConvId(partition, c);
  if (partition.super_conv_->at(sc).convs.size() == 1) return std::nullopt;
  if (!SuperConvOkToMutate(partition, solution, sc, true)) return std::nullopt;

  Solution candidate = solution;
  // The block must leave the compute order before the inner order changes, because it is located
  // by the first and last inner entries. If a b c were already permuted to b a c, the search would
  // start at b and leave a behind. The returned position stays valid, since only the inner order
  // is edited until the insertion.
  const auto pos = EraseSuperConvFromComputeOrder(candidate, sc);
  std::vector<InstrId>& order = candidate.super_conv_order.at(sc);
  const int n = static_cast<int>(order.size());
  CHECK_GE(n, 2) << "the inner order of a super convolution of several convolutions";
  if constexpr (kRotate) {
    const auto at = std::find(order.begin(), order.end(), c);
    CHECK(at != order.end());
    const int i = static_cast<int>(at - order.begin());
    int r = i;
    while (r == i) r = partition.random_.NextInt(n);
    MoveOrderEntry(order, static_cast<size_t>(i), static_cast<size_t>(r));
  } else {
    const std::vector<InstrId> before = order;
    while (order == before) partition.random_.Shuffle(order);
  }
  InsertSuperConvToComputeOrder(partition, candidate, sc, pos);
  // A failed spread drops only the copy; the caller's solution is untouched.
  if (!RespreadSuperConv(partition, candidate, sc, SuperConvCrtSpread(candidate, sc), true)) {
    return std::nullopt;
  }
  return candidate;
}

template std::optional<Solution> ChangeSuperConvInstructionOrder<true>(const Partition&,
                                                                       const Solution&);
template std::optional<Solution> ChangeSuperConvInstructionOrder<false>(const Partition&,
                                                                        const Solution&);

}  // namespace nyra::compile::schedule
