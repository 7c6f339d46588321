// The free address ranges of one memory bank, from which the sequential allocator takes a
// contiguous block when a buffer becomes live and to which it returns the block when the buffer
// dies; and the bank in which a placed buffer lies.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "virtual/memory.h"

namespace nyra::compile::schedule {

class MemoryPool {
 public:
  // Inclusive first and last address of a free range.
  using Range = std::pair<int32_t, int32_t>;

  // One free range [start, end]. Addresses are in the memory's own units; no alignment.
  MemoryPool(Memory mem, int start, int end);

  // First fit from the lowest address: the block starts at the first free range long enough and
  // shortens it from below. Empty when no range is long enough; the pool is then unchanged.
  std::optional<PhysicalBuffer> Allocate(int size);

  // Gives a block back, merging it with the free ranges it touches. Only offset and size are
  // read. A block outside [start, end], or one that overlaps a free range (a double release),
  // is a fatal check.
  void Deallocate(const PhysicalBuffer& pbuf);

  // Ascending, non-overlapping and, after any release, non-touching.
  const std::vector<Range>& FreeRanges() const { return free_ranges_; }

 private:
  Memory mem_;
  int32_t start_;
  int32_t end_;
  std::vector<Range> free_ranges_;
};

// The memory and bank number of a placed buffer, decided by its first address: data and weight
// buffers by their memory's bank size, the external memory always bank 0. Any other memory
// throws std::runtime_error "Unknown Memory value provided.".
std::tuple<Memory, int> BankOf(const Arch& arch, const PhysicalBuffer& pbuf);

}  // namespace nyra::compile::schedule
