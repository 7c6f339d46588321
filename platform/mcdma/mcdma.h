/* The part of the MCDMA user-space library that the Intel runtime's hugepage set-up uses: the
 * library's context with its page and region tables, request size and request bitmap, the
 * removal of stale page files, file creation and the page-record comparison. A stand-in written
 * from what the runtime expects; the library's own context layout replaces it in a build
 * against the vendor library. Its extra "ifc_stub_" functions steer the stand-in from tests. */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IFC_MAX_HUGEPAGES 4
#define IFC_MAX_REGIONS 4
/* One bit per request slot; 4096 slots cover 4 GiB of 1 MiB requests. */
#define IFC_REQ_ALLOC_WORDS 64

/* One mapped hugepage: 32 bytes. */
struct ifc_hugepage {
  void* virt;
  uint64_t offset;
  uint64_t phys;
  uint64_t size;
};

/* One physically and virtually contiguous run of pages. */
struct ifc_mem_region {
  uint64_t index;
  uint64_t phys;
  uint64_t size;
  void* virt;
  uint64_t reserved;
};

struct ifc_env_ctx {
  struct ifc_hugepage hugepages[IFC_MAX_HUGEPAGES];
  uint32_t num_hugepages;
  struct ifc_mem_region regions[IFC_MAX_REGIONS];
  uint32_t num_regions;
  void* hugepage_base;
  uint64_t hugepage_size;
  /* Bytes of one DMA request buffer (set when the library starts). */
  uint64_t req_buf_size;
  /* Request slots that ifc_request_malloc never hands out. */
  uint64_t hugepage_req_alloc_mask[IFC_REQ_ALLOC_WORDS];
  /* Messages are printed when enabled and at or above log_level's verbosity (0 is the most). */
  int log_enabled;
  int log_level;
};

/* The library's one context. */
struct ifc_env_ctx* ifc_env_get(void);

/* Removes the page files of the configured prefix that no process holds a lock on; 0 on success. */
int clear_huge_pages(void);
/* Opens (creates) a page file; -1 with errno set on failure. */
int ifc_qdma_open(const char* name, int flags, mode_t mode);
/* Orders two struct ifc_hugepage by physical address (unsigned), for qsort. */
int ifc_qdma_phy_addr_cmp(const void* a, const void* b);

/* Stand-in controls. */
/* Page files: path prefix, page size and, when placement is not null, the address at which the
 * pages are to be placed back to back (defaults: "/dev/hugepages/perfq_example_page", 2 MiB). */
void ifc_stub_set_hugepage_files(const char* prefix, uint64_t page_size, void* placement);
const char* ifc_stub_hugepage_prefix(void);
uint64_t ifc_stub_hugepage_size(void);
void* ifc_stub_hugepage_placement(void);
/* The result clear_huge_pages gives from now on (it removes nothing while non-zero). */
void ifc_stub_set_clear_huge_pages_result(int result);
/* Unmaps the pages of the page table and clears the context and the controls. */
void ifc_stub_reset(void);

#ifdef __cplusplus
}
#endif
