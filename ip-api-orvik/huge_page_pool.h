// Host memory the first-generation board's DMA engine can reach: blocks carved from mapped
// hugepages, one page size for every page, pages added as blocks run out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ip-api/memory_pool.h"
#include "ip-api/orvik-huge-pages/huge_pages.h"

namespace nyra::axo {

// One block of a mapped page. Its physical address is its virtual address moved by the page's
// physical minus virtual address.
struct HostBlock {
  std::int32_t page = 0;
  std::uint64_t virt = 0;
  std::uint64_t phys = 0;
  std::uint64_t size = 0;
};

class HugePagePool {
 public:
  // Lists the offered page sizes and maps the first page, of the second smallest size. Throws
  // std::runtime_error naming the hugepage folder when fewer than two sizes are offered.
  explicit HugePagePool(HugePageBackend backend);
  HugePagePool(const HugePagePool&) = delete;
  HugePagePool& operator=(const HugePagePool&) = delete;

  // A zero-filled block of `size` bytes from the first page with room, mapping a new page when
  // none has; a block larger than a page fails with the pool's "Not enought area on DDR to
  // allocate" after the new page is mapped. Callers pass multiples of 4096.
  HostBlock Allocate(std::uint64_t size);
  // Blocks go back through the pool: Deallocate(page number, virtual address, size).
  MemoryPool& Pool() { return *pool_; }

  std::uint64_t PageSize() const { return page_size_; }
  std::size_t PageCount() const { return pages_.size(); }

 private:
  void MapPage();

  std::vector<HugePageInfo> sizes_;
  std::vector<std::shared_ptr<HugePage>> pages_;
  std::unique_ptr<MemoryPool> pool_;
  HugePageBackend backend_;
  std::uint64_t page_size_ = 0;
};

}  // namespace nyra::axo
