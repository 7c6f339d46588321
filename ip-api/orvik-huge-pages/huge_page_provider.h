// Where hugepages come from: the folder that lists the sizes the kernel offers, and the mapping
// of one page. The kernel's provider is what the runtimes use; tests and the board fakes put a
// provider of ordinary memory in its place.
#pragma once

#include <cstdint>
#include <filesystem>

class HugePageProvider {
 public:
  virtual ~HugePageProvider() = default;

  // The folder whose entries ("hugepages-2048kB", ...) name the offered page sizes.
  virtual std::filesystem::path SysfsDir() const = 0;
  // Maps one page of `size` bytes for reading and writing; throws std::runtime_error naming the
  // size and the system's reason when it cannot.
  virtual void* Map(std::uint64_t size) const = 0;
  virtual void Unmap(void* address, std::uint64_t size) const noexcept = 0;
};

// The kernel's hugepages: sizes from the sysfs folder (SYS_HUGEPAGE_DIR unless another is
// given), pages from an anonymous, populated MAP_HUGETLB mapping of the default hugepage size.
class KernelHugePageProvider final : public HugePageProvider {
 public:
  KernelHugePageProvider();
  explicit KernelHugePageProvider(std::filesystem::path sysfs_dir);

  std::filesystem::path SysfsDir() const override { return sysfs_dir_; }
  void* Map(std::uint64_t size) const override;
  void Unmap(void* address, std::uint64_t size) const noexcept override;

 private:
  std::filesystem::path sysfs_dir_;
};
