// First-fit pool of address ranges with merging returns.
#include "ip-api/memory_pool.h"

#include <algorithm>
#include <stdexcept>

namespace nyra::axo {

MemoryPool::MemoryPool(const std::vector<AreaDesc>& areas) {
  for (const AreaDesc& area : areas) AddArea(area);
}

void MemoryPool::AddArea(const AreaDesc& area) {
  const auto& [index, start, size] = area;
  free_[index].push_back(AddrRange{start, start + size - 1});
}

std::pair<std::uint64_t, std::uint64_t> MemoryPool::Allocate(DdrIndex index, std::uint64_t size) {
  const auto list = free_.find(index);
  if (list == free_.end()) throw std::invalid_argument("Input ddr index is not correct");
  std::vector<AddrRange>& ranges = list->second;
  const auto fits = [size](const AddrRange& r) { return r.last - r.first + 1 >= size; };
  const auto range = std::find_if(ranges.begin(), ranges.end(), fits);
  if (range == ranges.end()) throw std::runtime_error("Not enought area on DDR to allocate");
  const std::uint64_t address = range->first;
  range->first += size;
  if (range->first == range->last + 1) ranges.erase(range);
  return {address, size};
}

void MemoryPool::Deallocate(DdrIndex index, std::uint64_t address, std::uint32_t size) {
  if (size == 0) return;
  const std::uint64_t last = address + size - 1;
  std::vector<AddrRange>& ranges = free_[index];
  auto at = std::upper_bound(ranges.begin(), ranges.end(), last,
                             [](std::uint64_t l, const AddrRange& r) { return l < r.first; });
  at = ranges.insert(at, AddrRange{address, last});
  if (at != ranges.begin() && std::prev(at)->last + 1 == at->first) {
    std::prev(at)->last = at->last;
    at = std::prev(ranges.erase(at));
  }
  const auto next = std::next(at);
  if (next != ranges.end() && at->last + 1 == next->first) {
    at->last = next->last;
    ranges.erase(next);
  }
}

}  // namespace nyra::axo
