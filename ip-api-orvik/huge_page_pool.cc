// The hugepage pool of the first-generation runtime.
#include "ip-api-orvik/huge_page_pool.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nyra::axo {
namespace {

// Range ends are inclusive, hence the + 1: 0x1000 to 0x1FFF holds 4096 bytes. One range must hold
// the whole size; several smaller ones do not add up.
bool HasRoom(const std::vector<MemoryPool::AddrRange>& ranges, std::uint64_t size) {
  return std::any_of(ranges.begin(), ranges.end(), [size](const MemoryPool::AddrRange& range) {
    return range.last - range.first + 1 >= size;
  });
}

}  // namespace

HugePagePool::HugePagePool(HugePageBackend backend)
    : sizes_(HugePageInfo::load(*backend.provider)),
      pool_(std::make_unique<MemoryPool>(std::vector<MemoryPool::AreaDesc>{})),
      backend_(backend) {
  std::vector<std::uint64_t> sorted;
  for (const HugePageInfo& info : sizes_) sorted.push_back(info.size);
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() < 2) {
    throw std::runtime_error("The DMA host memory needs two hugepage sizes, and " +
                             backend.provider->SysfsDir().string() + " offers " +
                             std::to_string(sorted.size()));
  }
  // With 2 MiB and 1 GiB offered this picks 1 GiB; with 64 KiB offered as well it picks 2 MiB.
  page_size_ = sorted[1];
  MapPage();
}

// A page's index in pages_ doubles as its area number in the pool, so both must grow together. The
// search finds an entry because page_size_ was taken from sizes_.
void HugePagePool::MapPage() {
  const auto info = std::find_if(sizes_.begin(), sizes_.end(),
                                 [this](const HugePageInfo& i) { return i.size == page_size_; });
  std::shared_ptr<HugePage> page = info->allocate(backend_);
  const auto number = static_cast<DdrIndex>(pages_.size());
  pages_.push_back(page);
  pool_->AddArea({number, reinterpret_cast<std::uint64_t>(page->virt), page->size});
}

HostBlock HugePagePool::Allocate(std::uint64_t size) {
  std::size_t page = 0;
  const auto& lists = pool_->FreeLists();
  while (page < pages_.size()) {
    const auto list = lists.find(static_cast<DdrIndex>(page));
    if (list != lists.end() && HasRoom(list->second, size)) break;
    ++page;
  }
  // One past the last index is the number MapPage gives the new page, so the allocation below can
  // use it unchanged.
  if (page == pages_.size()) MapPage();
  const auto [virt, taken] = pool_->Allocate(static_cast<DdrIndex>(page), size);
  const HugePage& owner = *pages_[page];
  const auto page_virt = reinterpret_cast<std::uint64_t>(owner.virt);
  // Blocks come back dirty; nothing of an earlier user reaches the board.
  std::memset(reinterpret_cast<void*>(virt), 0, taken);
  // With a page at virtual 0x7000000000 and physical 0x40000000, a block at virtual 0x7000003000
  // gets physical 0x40003000.
  return HostBlock{static_cast<std::int32_t>(page), virt, virt - page_virt + owner.phys, taken};
}

}  // namespace nyra::axo
