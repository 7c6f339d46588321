// Pinned host memory for DMA: the hugepage sizes the kernel offers, single mapped pages with the
// physical address the address service gives for them, and sizes written with a unit letter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ip-api/orvik-huge-pages/huge_page_provider.h"
#include "ip-api/orvik-huge-pages/phys_addr_resolver.h"

// "/sys/kernel/mm/hugepages": one entry per offered page size.
extern const std::filesystem::path SYS_HUGEPAGE_DIR;
// An entry's name, "hugepages-" and the size with its unit letter (group 1), then "B" or "b".
extern const std::regex HUGEPAGE_RE;

// A byte count with an optional unit letter: leading white space skipped, decimal digits, then
// k/K, m/M or g/G (a single blank may stand before the letter) multiply by 2^10, 2^20 or 2^30.
// Anything else after the digits leaves the value as it is; no digits give 0.
std::uint64_t parse_suffixed_size(const std::string& text);

// Where pages come from and who gives their physical addresses.
struct HugePageBackend {
  const HugePageProvider* provider;
  const PhysAddrResolver* resolver;
};
// The kernel's hugepages and the address service on its own key.
HugePageBackend SystemHugePageBackend();

// One mapped page, unmapped when its last owner lets go.
struct HugePage {
  HugePage(void* virt, std::uint64_t phys, std::uint64_t size, const HugePageProvider* provider);
  ~HugePage();
  HugePage(const HugePage&) = delete;
  HugePage& operator=(const HugePage&) = delete;

  void* virt;
  std::uint64_t phys;
  std::uint64_t size;
  const HugePageProvider* provider;  // unmaps the page
};

// One hugepage size the kernel offers.
struct HugePageInfo {
  // The size named by the entry's file name; throws std::runtime_error "Unable to parse
  // hugepage: " and the name when it is not a hugepage entry.
  explicit HugePageInfo(const std::filesystem::directory_entry& entry);

  // One element per entry of the sysfs folder, in listing order; a missing or unreadable folder
  // throws std::filesystem::filesystem_error.
  static std::vector<HugePageInfo> load();
  static std::vector<HugePageInfo> load(const HugePageProvider& provider);

  // Maps one page of this size and asks for its physical address. A failed mapping or address
  // request throws std::runtime_error; no page is left mapped then.
  std::shared_ptr<HugePage> allocate() const;
  std::shared_ptr<HugePage> allocate(const HugePageBackend& backend) const;

  std::uint64_t size;
};
