// The "physical" side of fake hugepages. A fake page's physical address is its virtual address
// moved up by kFakePhysicalOffset, so an address-service responder in another process answers
// without sharing state; the pages the fake provider maps are registered here, and the board
// fakes' DMA engines reach host memory only through those registrations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace nyra::platform {

inline constexpr std::uint64_t kFakePhysicalOffset = std::uint64_t{1} << 48;

// The physical address the fakes give the byte at `virt`.
std::uint64_t FakePhysicalAddress(const void* virt);

class FakePhysicalMap {
 public:
  // The one map of the process.
  static FakePhysicalMap& Instance();

  // Records the mapped range [virt, virt + size) and returns its physical address.
  std::uint64_t Register(void* virt, std::uint64_t size);
  void Unregister(void* virt);
  // The host address of [phys, phys + bytes) when one registered range holds all of it, else
  // null.
  void* HostAddress(std::uint64_t phys, std::uint64_t bytes) const;
  // How many ranges are registered, for tests that check nothing is left behind.
  std::size_t RegisteredCount() const;

 private:
  struct Range {
    unsigned char* virt;
    std::uint64_t size;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Range> by_phys_;
};

}  // namespace nyra::platform
