/* The part of the MCDMA user-space library that the Intel runtime uses: the library's context
 * with its page and region tables, request size and request bitmap, the removal of stale page
 * files, file creation and the page-record comparison (its hugepage set-up), and the card's
 * start and stop, DMA channel, requests and register access (its DMA manager). A stand-in written
 * from what the runtime expects; the library's own context layout replaces it in a build
 * against the vendor library. Its extra "ifc_stub_" functions steer the stand-in from tests. */
#pragma once

#include <stddef.h>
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

/* DMA queues and register access on the card. */
struct ifc_qdma_device;
struct ifc_qdma_channel;

/* One DMA request: `buf` holds `len` bytes of the library's request memory; the device side of
 * the copy is `dest` for a host-to-device request and `src` for a device-to-host one. */
struct ifc_qdma_request {
  void* buf;
  uint32_t len;
  uint64_t src;
  uint64_t dest;
};

/* Starts the library for the card at PCIe address `bdf`; `request_size` is the largest request
 * buffer ifc_request_malloc will be asked for. */
void ifc_app_start(const char* bdf, size_t request_size);
/* Releases the card and the library's memory. */
void ifc_app_stop(void);
/* The port of the card at `bdf`; negative when there is none. */
int ifc_mcdma_port_by_name(const char* bdf);
/* 0 with *device filled in on success. */
int ifc_qdma_device_get(int port, struct ifc_qdma_device** device, int queues, int flags);
void ifc_qdma_device_put(struct ifc_qdma_device* device);
/* The number of DMA channels of the device. */
int ifc_num_channels_get(struct ifc_qdma_device* device);
/* A free channel (`number` -1: any) for the directions `dirs`; negative on failure. */
int ifc_qdma_channel_get(struct ifc_qdma_device* device, struct ifc_qdma_channel** channel,
                         int number, int dirs);
void ifc_qdma_channel_put(struct ifc_qdma_channel* channel, int dirs);
/* A request with a buffer of `len` bytes; null when none can be had. */
struct ifc_qdma_request* ifc_request_malloc(size_t len);
void ifc_request_free(struct ifc_qdma_request* request);
/* Queues `request` in direction `dir` (1: host to device, 0: device to host); negative on
 * failure. */
int ifc_qdma_request_start(struct ifc_qdma_channel* channel, int dir,
                           struct ifc_qdma_request* request);
/* Requests of direction `dir` completed since the last poll (at most `quota`, their pointers
 * written to `slots`); negative on failure. */
int ifc_qdma_completion_poll(struct ifc_qdma_channel* channel, int dir, void* slots, int quota);
/* 64-bit accesses to the card's register space. */
uint64_t ifc_qdma_pio_read64(struct ifc_qdma_device* device, uint64_t offset);
void ifc_qdma_pio_write64(struct ifc_qdma_device* device, uint64_t offset, uint64_t value);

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
