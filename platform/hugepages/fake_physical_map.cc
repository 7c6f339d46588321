// The process-wide map of fake physical memory.
#include "platform/hugepages/fake_physical_map.h"

#include <iterator>

namespace nyra::platform {

// Translates between virtual and fake physical addresses: the way forward is plain arithmetic, the
// way back goes through a mutex-guarded table of registered ranges keyed by their physical start.
std::uint64_t FakePhysicalAddress(const void* virt) {
  return reinterpret_cast<std::uint64_t>(virt) + kFakePhysicalOffset;
}

FakePhysicalMap& FakePhysicalMap::Instance() {
  static FakePhysicalMap map;
  return map;
}

std::uint64_t FakePhysicalMap::Register(void* virt, std::uint64_t size) {
  const std::uint64_t phys = FakePhysicalAddress(virt);
  const std::lock_guard lock(mutex_);
  // Registering the same start again replaces the earlier size.
  by_phys_[phys] = Range{static_cast<unsigned char*>(virt), size};
  return phys;
}

void FakePhysicalMap::Unregister(void* virt) {
  const std::lock_guard lock(mutex_);
  by_phys_.erase(FakePhysicalAddress(virt));
}

void* FakePhysicalMap::HostAddress(std::uint64_t phys, std::uint64_t bytes) const {
  const std::lock_guard lock(mutex_);
  // The entry before the first one that starts above phys is the last that starts at or below it,
  // so it is the one to test.
  auto after = by_phys_.upper_bound(phys);
  if (after == by_phys_.begin()) return nullptr;
  const auto& [start, range] = *std::prev(after);
  const std::uint64_t offset = phys - start;
  // Subtracting instead of adding keeps a huge byte count from wrapping. In a range of 0x1000
  // bytes, offset 0xFF0 leaves 0x10, so a request for 0x20 gives null.
  if (offset > range.size || bytes > range.size - offset) return nullptr;
  return range.virt + offset;
}

std::size_t FakePhysicalMap::RegisteredCount() const {
  const std::lock_guard lock(mutex_);
  return by_phys_.size();
}

}  // namespace nyra::platform
