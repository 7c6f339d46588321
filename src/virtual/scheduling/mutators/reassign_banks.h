// The mutator that recolours the banks of a group of buffers at once: it draws a window and a
// time slice in it, takes the instructions that waited longest in the slice, and recolours the
// weight and then the data buffers their convolutions and loads use as buffers read in
// parallel. Each window's slice length adapts: it grows after a success or a slice without a
// convolution, and shrinks when a recolouring fails.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/instr_id.h"
#include "virtual/scheduling/mutators/solution_mutator.h"

namespace nyra::compile::schedule {

// The convolution-type instructions and the loads among `ids`, in order, and the shortest span
// of those convolutions in the partition's last schedule (INT64_MAX without any). An id the code
// does not hold, or a convolution without a span, throws std::out_of_range.
std::tuple<std::vector<instructions::InstrId>, std::vector<instructions::InstrId>, int64_t>
GetConvsLoadsSmallestSpan(const Partition& partition,
                          const std::vector<instructions::InstrId>& ids);

// The weight buffers, then the data buffers, that the convolutions read, with the weight buffers
// the loads write.
std::tuple<std::set<buffer::XBuf>, std::set<buffer::XBuf>> GetWeightDataBuffers(
    const Partition& partition, const std::vector<instructions::InstrId>& convs,
    const std::vector<instructions::InstrId>& loads);

class ReassignBanks : public SolutionMutator {
 public:
  // Cuts the schedule into `window_count` windows, each starting with a slice of 2000 cycles;
  // side grades are never taken.
  ReassignBanks(Partition& partition, int32_t window_count);
  // One window per given starting slice length.
  ReassignBanks(Partition& partition, std::vector<int32_t> slice_lengths);

  void Init(const Solution& solution) override;
  // The slice starts at the window's start plus a draw below the window's length (0 for an
  // empty window, whose draw is still made) and lasts the window's slice length.
  std::optional<Solution> Next() override;
  std::string Name() const override { return "ReassignBanks"; }

  // Slice w grows to min(window duration, length x 1.01) or shrinks to max(length x 0.99,
  // 2 x smallest), each product truncated to 32 bits.
  void GrowSlice(size_t w);
  void ShrinkSlice(size_t w, int64_t smallest);

  Solution solution_;
  bool has_next_ = false;
  std::vector<int32_t> slice_lengths_;
};

}  // namespace nyra::compile::schedule
