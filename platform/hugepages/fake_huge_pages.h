// Hugepages without the kernel's hugepage pool, for tests and the board fakes: page sizes from
// a folder the test fills, pages of ordinary anonymous memory registered in the fake physical
// map, and a resolver that answers from that map without an address service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>

#include "ip-api/orvik-huge-pages/huge_page_provider.h"
#include "ip-api/orvik-huge-pages/phys_addr_resolver.h"
#include "platform/hugepages/fake_physical_map.h"

namespace nyra::platform {

class FakeHugePageProvider final : public HugePageProvider {
 public:
  explicit FakeHugePageProvider(std::filesystem::path sysfs_dir);

  std::filesystem::path SysfsDir() const override { return sysfs_dir_; }
  // Anonymous memory, zero-filled, registered in the fake physical map.
  void* Map(std::uint64_t size) const override;
  void Unmap(void* address, std::uint64_t size) const noexcept override;

 private:
  std::filesystem::path sysfs_dir_;
};

class FakePhysAddrResolver final : public PhysAddrResolver {
 public:
  std::uint64_t Resolve(const void* virt) const override { return FakePhysicalAddress(virt); }
};

// Creates the entries "hugepages-<kB>kB" for the given sizes in `dir`, as the kernel lists them.
void WriteFakeSysfs(const std::filesystem::path& dir, std::initializer_list<std::uint64_t> sizes);

}  // namespace nyra::platform
