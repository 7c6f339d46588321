// Fake hugepages of anonymous memory.
#include "platform/hugepages/fake_huge_pages.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/hugepages/fake_physical_map.h"

namespace nyra::platform {

// Backs each fake page with an anonymous mapping and keeps the fake physical map in step with it:
// Map registers what it mapped, and Unmap takes it out again.
FakeHugePageProvider::FakeHugePageProvider(std::filesystem::path sysfs_dir)
    : sysfs_dir_(std::move(sysfs_dir)) {}

void* FakeHugePageProvider::Map(std::uint64_t size) const {
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) {
    // Saved first, since building the message may change errno.
    const int error = errno;
    throw std::runtime_error("Failed to map a hugepage of " + std::to_string(size) +
                             " bytes: " + std::strerror(error));
  }
  FakePhysicalMap::Instance().Register(address, size);
  return address;
}

void FakeHugePageProvider::Unmap(void* address, std::uint64_t size) const noexcept {
  // Goes before munmap: once the address is free, another thread could map and register it anew,
  // and this call would erase that entry.
  FakePhysicalMap::Instance().Unregister(address);
  munmap(address, size);
}

void WriteFakeSysfs(const std::filesystem::path& dir, std::initializer_list<std::uint64_t> sizes) {
  for (const std::uint64_t size : sizes) {
    // For 2 MiB, 2097152 >> 10 is 2048, which gives hugepages-2048kB.
    std::filesystem::create_directories(dir / ("hugepages-" + std::to_string(size >> 10) + "kB"));
  }
}

}  // namespace nyra::platform
