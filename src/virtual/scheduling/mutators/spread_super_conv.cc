// Proposing a spread for a super convolution on the last unit of a chain or of an act block.
#include "virtual/scheduling/mutators/spread_super_conv.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nyra::compile::schedule {

// Selects super convolutions that are worth spreading and proposes one of them per round. Init
// filters the solution's super convolutions through SpreadOf and SuperConvOkToMutate, shuffles the
// list and puts the cursor back to its start. Next moves the cursor past entries that are already
// spread, then asks SpreadOf again for the width and re-spreads a copy of the round's solution.
int32_t SpreadSuperConv::SpreadOf(int n, int u) const {
  if (!partition_->config_->any_interconnect_mode()) return std::min(n, 1);
  const Arch& arch = *partition_->arch_;
  const int chain = arch.reduction_chain_length;
  if (chain < 1) {
    throw std::invalid_argument("reduction_chain_length " + std::to_string(chain) +
                                " must be at least 1 to spread super convolutions");
  }
  // The position of the unit in its chain, counted from 1 and capped by n: with a chain of 4, unit
  // 6 and n = 8 give 3.
  const int k = std::min(u % chain + 1, n);
  if (k <= 1) return k;
  if (k == chain && n % chain == 0) return chain;
  // Without act units, or with fewer convolution units than act units, no block of units
  // shares an act unit.
  const int per_act =
      arch.act_unit_count > 0 ? arch.convolution_unit_count / arch.act_unit_count : 0;
  // With a chain of 4, 16 convolution units and 8 act units, per_act is 2. Unit 7 with n = 8
  // already returned 4 above; with n = 6 it gets 2 here, because 8 is a multiple of 2.
  return per_act >= 1 && (u + 1) % per_act == 0 ? per_act : 1;
}

void SpreadSuperConv::Init(const Solution& solution) {
  solution_ = solution;
  for (const auto& entry : solution.super_conv_order) {
    if (entry.second.size() == 1) continue;
    const SuperConvIdT sc = entry.first;
    const int n = static_cast<int>(partition_->super_conv_->at(sc).convs.size());
    const int u = solution.super_conv_unit_of.at(sc).index;
    if (SpreadOf(n, u) < 2) continue;
    if (SuperConvOkToMutate(*partition_, solution, sc, false)) candidates_.push_back(sc);
  }
  partition_->random_.Shuffle(candidates_);
  next_candidate_ = 0;
  has_next_ = !candidates_.empty();
}

std::optional<Solution> SpreadSuperConv::Next() {
  if (!has_next_) return std::nullopt;
  has_next_ = false;
  Solution candidate = solution_;
  while (next_candidate_ < candidates_.size() &&
         candidate.spread_super_convs.contains(candidates_[next_candidate_])) {
    ++next_candidate_;
  }
  // Every entry left in the list was already spread, so the round has nothing to offer.
  if (next_candidate_ == candidates_.size()) return std::nullopt;
  const SuperConvIdT sc = candidates_[next_candidate_++];
  const int n = static_cast<int>(partition_->super_conv_->at(sc).convs.size());
  const int u = candidate.super_conv_unit_of.at(sc).index;
  if (!RespreadSuperConv(*partition_, candidate, sc, SpreadOf(n, u), true)) return std::nullopt;
  return candidate;
}

}  // namespace nyra::compile::schedule
