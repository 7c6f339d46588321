// The MCDMA library's hugepage set-up.
#include "ip-api-intel/probe_and_map_hugepage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#if !defined(NYRA_REAL_MCDMA)
#include "platform/hugepages/fake_huge_pages.h"
#endif

namespace nyra::axo::intel {
namespace {

constexpr int kPages = 4;
constexpr std::uint64_t kPageTableBase = 0x100000;

bool LogsFailures(const ifc_env_ctx& env) { return env.log_enabled != 0 && env.log_level <= 3; }

// The pages mapped so far, unmapped with their files removed unless the set-up succeeds.
class MappedPages {
 public:
  explicit MappedPages(ifc_hugepage* pages) : pages_(pages) {}
  ~MappedPages() {
    if (pages_ == nullptr) return;
    for (int i = 0; i < count_; ++i) {
      munmap(pages_[i].virt, pages_[i].size);
      unlink(names_[i]);
    }
    std::free(pages_);
  }
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;

  ifc_hugepage* pages() { return pages_; }
  char* name(int i) { return names_[i]; }
  void Add() { ++count_; }
  // The mappings now belong to the library's page table.
  void Keep() {
    std::free(pages_);
    pages_ = nullptr;
  }

 private:
  ifc_hugepage* pages_;
  char names_[kPages][128] = {};
  int count_ = 0;
};

std::uint64_t Address(const void* pointer) { return reinterpret_cast<std::uint64_t>(pointer); }

void FillRegions(ifc_env_ctx& env, const ifc_hugepage* pages) {
  int run_start = 0;
  for (int i = 0; i < kPages; ++i) {
    const bool last = i + 1 == kPages;
    const bool continues = !last && pages[i + 1].phys - pages[i].phys == pages[i + 1].size &&
                           Address(pages[i + 1].virt) - Address(pages[i].virt) == pages[i + 1].size;
    if (continues) continue;
    if (env.num_regions <= IFC_MAX_REGIONS - 1) {
      env.regions[env.num_regions] =
          ifc_mem_region{env.num_regions, pages[run_start].phys,
                         static_cast<std::uint64_t>(i - run_start + 1) * pages[run_start].size,
                         pages[run_start].virt, 0};
      ++env.num_regions;
    }
    run_start = i + 1;
  }
}

}  // namespace

HugePageFiles CardHugePageFiles() {
  return HugePageFiles{"/dev/hugepages/perfq_example_page", 0x40000000, nullptr};
}

int ProbeAndMapHugepage(ifc_env_ctx& env, const HugePageFiles& files,
                        const PhysAddrResolver& resolver) {
  // The first 16 MiB + 32 MiB of the request area stay reserved. Checked first, so that a
  // request size the bitmap cannot describe maps nothing.
  const std::uint64_t request = env.req_buf_size;
  const std::uint64_t reserved_slots = request == 0 ? 0 : 0x1000000 / request + 0x2000000 / request;
  if (request == 0 || reserved_slots > IFC_REQ_ALLOC_WORDS * 64) {
    if (LogsFailures(env)) std::printf("invalid request buffer size 0x%lx\n", request);
    return -1;
  }

  if (clear_huge_pages() != 0) return -1;
  MappedPages mapped(static_cast<ifc_hugepage*>(std::calloc(kPages, sizeof(ifc_hugepage))));
  if (mapped.pages() == nullptr) return -1;
  ifc_hugepage* pages = mapped.pages();

  for (int i = 0; i < kPages; ++i) {
    char* name = mapped.name(i);
    std::snprintf(name, 128, "%s_%d_%d", files.prefix.c_str(), i, getpid());
    const int fd = ifc_qdma_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (LogsFailures(env)) std::printf("%s open failed: %s\n", name, std::strerror(errno));
      name[0] = '\0';
      return -1;
    }
    void* hint = files.placement == nullptr
                     ? nullptr
                     : static_cast<char*>(files.placement) + i * files.page_size;
    const int flags = MAP_SHARED | MAP_POPULATE | (hint == nullptr ? 0 : MAP_FIXED_NOREPLACE);
    void* virt = mmap(hint, files.page_size, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (virt == MAP_FAILED) {
      if (LogsFailures(env)) std::printf("mmap faled\n");
      close(fd);
      unlink(name);
      return -1;
    }
    pages[i].virt = virt;
    pages[i].size = files.page_size;
    mapped.Add();
    // Another process's clear_huge_pages leaves a file alone while it is locked.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (LogsFailures(env)) std::printf("file lock failed\n");
      close(fd);
      return -1;
    }
    close(fd);
    try {
      pages[i].phys = resolver.Resolve(virt);
    } catch (const std::exception& error) {
      // A page without a trusted physical address must not become a DMA target.
      std::puts(error.what());
      return -1;
    }
  }

  std::qsort(pages, kPages, sizeof(ifc_hugepage), ifc_qdma_phy_addr_cmp);
  FillRegions(env, pages);

  env.num_hugepages = kPages;
  std::uint64_t offset = kPageTableBase;
  for (int k = 0; k < kPages; ++k) {
    env.hugepages[k] = ifc_hugepage{pages[k].virt, offset, pages[k].phys, pages[k].size};
    offset += pages[k].size;
  }
  env.hugepage_base = pages[0].virt;
  env.hugepage_size = files.page_size;

  if (env.log_enabled != 0 && env.log_level == 0) {
    std::printf("Hugepage table\n");
    for (unsigned k = 0; k < kPages; ++k) {
      const ifc_hugepage& page = env.hugepages[k];
      std::printf("i:%u virt:0x%lx phys:0x%lx size:0x%lx\n", k, Address(page.virt), page.phys,
                  page.size);
    }
  }

  for (std::uint64_t slot = 0; slot < reserved_slots; ++slot) {
    env.hugepage_req_alloc_mask[slot / 64] |= std::uint64_t{1} << (slot % 64);
  }
  mapped.Keep();
  return 0;
}

}  // namespace nyra::axo::intel

extern "C" int probe_and_map_hugepage(void) {
  using nyra::axo::intel::HugePageFiles;
#if defined(NYRA_REAL_MCDMA)
  static const SysVPhysAddrResolver resolver;
  return nyra::axo::intel::ProbeAndMapHugepage(*ifc_env_get(),
                                               nyra::axo::intel::CardHugePageFiles(), resolver);
#else
  // The stand-in's page files, with the physical addresses of the fake physical map.
  static const nyra::platform::FakePhysAddrResolver resolver;
  const HugePageFiles files{ifc_stub_hugepage_prefix(), ifc_stub_hugepage_size(),
                            ifc_stub_hugepage_placement()};
  return nyra::axo::intel::ProbeAndMapHugepage(*ifc_env_get(), files, resolver);
#endif
}
