// First-fit allocation and merging release of address ranges.
#include "virtual/scheduling/memory_pool.h"

#include <glog/logging.h>

#include <algorithm>
#include <stdexcept>

namespace nyra::compile::schedule {

MemoryPool::MemoryPool(Memory mem, int start, int end)
    : mem_(mem), start_(start), end_(end), free_ranges_{{start, end}} {}

// Ranges are tried in ascending order and the first long enough wins, even if a later one fits
// more tightly. With free ranges [0, 9] and [20, 99], a request for 30 skips the first and returns
// offset 20, leaving [50, 99].
std::optional<PhysicalBuffer> MemoryPool::Allocate(int size) {
  for (auto it = free_ranges_.begin(); it != free_ranges_.end(); ++it) {
    // Lengths in 64 bits: a range over the whole 32-bit address space has no 32-bit length.
    const int64_t length = int64_t{it->second} - it->first + 1;
    if (length < size) continue;
    const int32_t offset = it->first;
    it->first += size;
    // A block that uses up its range leaves first one past second, as [0, 29] becomes [30, 29] for
    // a size of 30. Such an empty range must not stay in the list.
    if (int64_t{it->first} == int64_t{it->second} + 1) free_ranges_.erase(it);
    return PhysicalBuffer{mem_, offset, size};
  }
  return std::nullopt;
}

void MemoryPool::Deallocate(const PhysicalBuffer& pbuf) {
  // The sum is taken in 64 bits so that it cannot wrap before the bounds check, which in turn
  // makes the narrowing to 32 bits below lossless.
  const int64_t end = int64_t{pbuf.offset} + pbuf.size - 1;
  CHECK(pbuf.offset >= start_ && pbuf.offset <= end_ && end >= start_ && end <= end_);
  // The first range that starts after the block; only the range before it can overlap.
  auto it = std::upper_bound(free_ranges_.begin(), free_ranges_.end(), end,
                             [](int64_t e, const Range& r) { return e < r.first; });
  if (it != free_ranges_.begin()) {
    const Range& before = *std::prev(it);
    CHECK(before.second < pbuf.offset)
        << "block [" << pbuf.offset << ", " << end << "] released twice: it overlaps the free "
        << "range [" << before.first << ", " << before.second << "]";
  }
  // The block goes in as a range of its own and is then joined to each neighbour it touches.
  // Releasing offset 10, size 10 between [0, 9] and [20, 29] gives [0, 19] first, then [0, 29].
  it = free_ranges_.insert(it, Range{pbuf.offset, static_cast<int32_t>(end)});
  if (it != free_ranges_.begin() && int64_t{std::prev(it)->second} + 1 == pbuf.offset) {
    // The lower range's start is saved before the erase destroys it; erase then returns the
    // inserted block, which has moved down one slot.
    const int32_t first = std::prev(it)->first;
    it = free_ranges_.erase(std::prev(it));
    it->first = first;
  }
  const auto next = std::next(it);
  if (next != free_ranges_.end() && int64_t{next->first} == end + 1) {
    it->second = next->second;
    free_ranges_.erase(next);
  }
}

std::tuple<Memory, int> BankOf(const Arch& arch, const PhysicalBuffer& pbuf) {
  switch (pbuf.mem) {
    case Memory::DATA_MEM:
      return {Memory::DATA_MEM, pbuf.offset / arch.data_mem_bank_size};
    case Memory::WEIGHT_MEM:
      return {Memory::WEIGHT_MEM, pbuf.offset / arch.weight_mem_bank_size};
    case Memory::DDR_MEM:
      return {Memory::DDR_MEM, 0};
    case Memory::CODE_MEM:
    case Memory::ACC_MEM:
      break;
  }
  throw std::runtime_error("Unknown Memory value provided.");
}

}  // namespace nyra::compile::schedule
