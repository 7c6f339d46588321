// The search for complete reduction chains among the ready chained heads of the convolution
// units, the same on every generation's engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace nyra::sim {

// The chain positions of a chained head.
inline constexpr uint32_t kChainFirst = 1;
inline constexpr uint32_t kChainMiddle = 2;
inline constexpr uint32_t kChainLast = 3;

// Starts the complete chains of `positions`, the chain position of each convolution unit's
// ready chained head (0 where there is none). A chain is a first member, any middles and a last
// on consecutive units of one group of `group_length` units; the last group ends at the last
// unit. A chain starts through `start(first, last)` when `can_start(first, last)`; since a start
// takes semaphores and ports, every later candidate is then tested again by
// `still_candidate(unit)`, which drops those that fail, and the search ends when fewer than two
// remain. A group length below 2 forms no chain.
template <typename CanStart, typename Start, typename StillCandidate>
void StartCompleteChains(std::vector<uint32_t>& positions, uint64_t group_length,
                         CanStart&& can_start, Start&& start, StillCandidate&& still_candidate) {
  if (group_length < 2) return;
  const auto units = static_cast<uint32_t>(positions.size());
  uint32_t i = 0;
  while (i < units) {
    if (positions[i] != kChainFirst) {
      ++i;
      continue;
    }
    const auto end =
        static_cast<uint32_t>(std::min<uint64_t>((i / group_length + 1) * group_length, units));
    uint32_t j = i + 1;
    while (j != end && positions[j] == kChainMiddle) ++j;
    if (j == end || positions[j] != kChainLast) {
      i = j;
      continue;
    }
    if (!can_start(i, j)) {
      i = j + 1;
      continue;
    }
    start(i, j);
    uint32_t still = 0;
    for (uint32_t k = j + 1; k < units; ++k) {
      if (positions[k] == 0) continue;
      if (still_candidate(k)) {
        ++still;
      } else {
        positions[k] = 0;
      }
    }
    if (still < 2) break;
    i = j + 1;
  }
}

}  // namespace nyra::sim
