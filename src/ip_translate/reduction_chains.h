// The search for complete reduction chains among the ready chained heads of the convolution
// units, and the checks of a started wide-kernel run, the same on every generation's engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ip_translate/sim_check.h"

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

// The members of a wide-kernel run (reduction mode 3) hold one kernel column each, the input
// shifted by one column from member to member: the first member's kernel is one column wide,
// and from each member to the next the left pad and the input width shrink by at most one while
// the input address grows by at most one. `member(n)` is the n-th of `count` convolutions in
// unit order; a member off that pattern throws std::runtime_error "Check failed: ".
template <typename Member>
void CheckWideKernelMembers(size_t count, Member&& member) {
  // Differences of unsigned fields, read as signed.
  const auto in_range = [](int32_t value, int32_t low, int32_t high) {
    return value >= low && value <= high;
  };
  const auto* prev_conv = &member(0);
  SimCheck(prev_conv->kernel_width == 1, "prev_conv->kernel_width == 1");
  for (size_t n = 1; n < count; ++n) {
    const auto* conv = &member(n);
    SimCheck(in_range(conv->left_pad - prev_conv->left_pad, -1, 0),
             "in_range(conv->left_pad - prev_conv->left_pad, -1, 0)");
    SimCheck(in_range(conv->input_width - prev_conv->input_width, -1, 0),
             "in_range(conv->input_width - prev_conv->input_width, -1, 0)");
    SimCheck(in_range(conv->input_addr - prev_conv->input_addr, 0, 1),
             "in_range(conv->input_addr - prev_conv->input_addr, 0, 1)");
    prev_conv = conv;
  }
}

}  // namespace nyra::sim
