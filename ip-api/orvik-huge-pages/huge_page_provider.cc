// Hugepages from the kernel.
#include "ip-api/orvik-huge-pages/huge_page_provider.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "ip-api/orvik-huge-pages/huge_pages.h"

namespace {

// No page-size bits: the kernel's default hugepage size backs the mapping.
constexpr int kHugePageFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE | MAP_HUGETLB;
static_assert(kHugePageFlags == 0x48022);

}  // namespace

KernelHugePageProvider::KernelHugePageProvider() : sysfs_dir_(SYS_HUGEPAGE_DIR) {}

KernelHugePageProvider::KernelHugePageProvider(std::filesystem::path sysfs_dir)
    : sysfs_dir_(std::move(sysfs_dir)) {}

void* KernelHugePageProvider::Map(std::uint64_t size) const {
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, kHugePageFlags, -1, 0);
  if (address == MAP_FAILED) {
    const int error = errno;
    throw std::runtime_error("Failed to map a hugepage of " + std::to_string(size) +
                             " bytes: " + std::strerror(error));
  }
  return address;
}

void KernelHugePageProvider::Unmap(void* address, std::uint64_t size) const noexcept {
  munmap(address, size);
}
