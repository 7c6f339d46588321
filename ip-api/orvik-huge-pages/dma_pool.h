// A pool of equal DMA buffers carved out of hugepages. Each page starts with a chunk header and
// one 64-byte record per buffer, so the pool allocates nothing of its own; buffers come and go
// in constant time. Offered by the first-generation runtime library beside its page pool.
#pragma once

#include <cstdint>
#include <memory>

#include "ip-api/orvik-huge-pages/huge_pages.h"

// How one page is carved into `count` buffers of `size` bytes, each starting on `alignment`.
struct Layout {
  // Sets `count` and derives the fields below it. Throws std::invalid_argument for an
  // alignment of 0.
  void compute(std::uint64_t n);
  // Raises the count from its current value as far as a page of `limit` bytes allows. Throws
  // std::runtime_error "Page cannot accommodate buffers" when the current count does not fit.
  void optimize(std::uint64_t limit);

  std::uint64_t size = 0;
  std::uint64_t alignment = 0;
  std::uint64_t count = 0;
  std::uint64_t header_size = 0;          // (count + 1) x 64: chunk header and records
  std::uint64_t aligned_header_size = 0;  // rounded up to the alignment
  std::uint64_t header_padding = 0;
  std::uint64_t gap = 0;  // rounds a buffer up to the alignment
  std::uint64_t total_size = 0;
};

// The record of one buffer, in the header area of its page.
struct Buffer {
  void* virt;
  std::uint64_t phys;
  std::uint64_t size;
  Buffer* next;  // free-list link; null while handed out
};

// The first 64 bytes of a carved page. The page keeps itself mapped through `page` for as long
// as the pool lives.
struct Chunk {
  std::shared_ptr<HugePage> page;
  std::uint64_t buffer_size;
  Buffer* buffers;
  Chunk* next;
};

class DMAPool {
 public:
  // Pages of `info`'s size carved by `layout`, which must hold at least one buffer and fit the
  // page (std::invalid_argument otherwise). `info` must outlive the pool.
  DMAPool(const HugePageInfo* info, const Layout& layout,
          HugePageBackend backend = SystemHugePageBackend());
  // Unmaps every page; buffers still handed out become invalid.
  ~DMAPool();
  DMAPool(const DMAPool&) = delete;
  DMAPool& operator=(const DMAPool&) = delete;

  // The most recently freed buffer, else the highest free buffer of the newest page; maps a new
  // page when none is free.
  Buffer* allocate();
  void free(Buffer* buffer);
  // Maps a page and puts its buffers on the free list, highest address first.
  void new_chunk();

 private:
  const HugePageInfo* info_;
  Layout layout_;
  Chunk* chunks_ = nullptr;
  Buffer* free_ = nullptr;
  HugePageBackend backend_;
};
