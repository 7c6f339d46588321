// Address ranges of memories the host does not manage itself (card DDR, mapped hugepages): per
// memory a free list, first-fit allocation and merging returns. Only address arithmetic; the
// memory itself is never touched. Shared by the first-generation, Intel and Achronix runtimes.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace nyra::axo {

// One memory of a board (the first-generation runtime: 0 for DDR 0, 1 for DDR 1), or the number
// of a mapped hugepage in the first-generation page pool.
enum DdrIndex : std::int32_t {};

class MemoryPool {
 public:
  // One free range; `last` is inclusive, so it holds last - first + 1 bytes.
  struct AddrRange {
    std::uint64_t first;
    std::uint64_t last;
    friend bool operator==(const AddrRange&, const AddrRange&) = default;
  };
  // (memory, first address, bytes).
  using AreaDesc = std::tuple<DdrIndex, std::uint64_t, std::uint64_t>;

  // Appends each area to the free list of its memory, in the vector's order; the caller passes
  // the areas of one memory ascending and without overlap (nothing is sorted or merged).
  explicit MemoryPool(const std::vector<AreaDesc>& areas);
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  void AddArea(const AreaDesc& area);

  // (address, size) of a block carved from the low end of the first free range that holds
  // `size` bytes; the size is used as given. Throws std::invalid_argument "Input ddr index is not
  // correct" for a memory the pool was never given and std::runtime_error "Not enought area on
  // DDR to allocate" when no range is large enough; a failed call changes nothing.
  std::pair<std::uint64_t, std::uint64_t> Allocate(DdrIndex index, std::uint64_t size);

  // Returns a block obtained from Allocate, merging it with the free ranges it touches. A size of
  // 0 returns nothing.
  void Deallocate(DdrIndex index, std::uint64_t address, std::uint32_t size);

  // The free lists, ascending by first address.
  const std::map<DdrIndex, std::vector<AddrRange>>& FreeLists() const { return free_; }

 private:
  std::map<DdrIndex, std::vector<AddrRange>> free_;
};

}  // namespace nyra::axo
