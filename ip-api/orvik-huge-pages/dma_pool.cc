// Buffers carved out of hugepages.
#include "ip-api/orvik-huge-pages/dma_pool.h"

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

constexpr std::uint64_t kRecordSize = 64;
static_assert(sizeof(Chunk) <= kRecordSize);
static_assert(sizeof(Buffer) <= kRecordSize);

std::uint64_t TotalFor(Layout layout, std::uint64_t n) {
  layout.compute(n);
  return layout.total_size;
}

}  // namespace

void Layout::compute(std::uint64_t n) {
  if (alignment == 0) throw std::invalid_argument("Layout alignment must be positive, got 0");
  count = n;
  header_size = (count + 1) * kRecordSize;
  aligned_header_size = (header_size + alignment - 1) / alignment * alignment;
  header_padding = aligned_header_size - header_size;
  gap = (alignment - size % alignment) % alignment;
  total_size = count * size + (count - 1) * gap + aligned_header_size;
}

void Layout::optimize(std::uint64_t limit) {
  std::uint64_t fitted = count;
  while (TotalFor(*this, fitted + 1) <= limit) ++fitted;
  compute(fitted);
  if (total_size > limit) throw std::runtime_error("Page cannot accommodate buffers");
}

DMAPool::DMAPool(const HugePageInfo* info, const Layout& layout, HugePageBackend backend)
    : info_(info), layout_(layout), backend_(backend) {
  if (layout_.count == 0 || layout_.total_size > info_->size) {
    throw std::invalid_argument("DMAPool: a layout of " + std::to_string(layout_.count) +
                                " buffers (" + std::to_string(layout_.total_size) +
                                " bytes) does not fit a page of " + std::to_string(info_->size) +
                                " bytes");
  }
}

DMAPool::~DMAPool() {
  while (chunks_ != nullptr) {
    Chunk* chunk = chunks_;
    chunks_ = chunk->next;
    // The chunk lives inside the page it keeps mapped: take the owner out before letting go.
    std::shared_ptr<HugePage> page = std::move(chunk->page);
    chunk->~Chunk();
    page.reset();
  }
}

Buffer* DMAPool::allocate() {
  if (free_ == nullptr) new_chunk();
  Buffer* buffer = free_;
  free_ = buffer->next;
  buffer->next = nullptr;
  return buffer;
}

void DMAPool::free(Buffer* buffer) {
  buffer->next = free_;
  free_ = buffer;
}

void DMAPool::new_chunk() {
  std::shared_ptr<HugePage> page = info_->allocate(backend_);
  auto* base = static_cast<unsigned char*>(page->virt);
  auto* records = reinterpret_cast<Buffer*>(base + kRecordSize);
  auto* chunk = new (base) Chunk{page, layout_.size, records, chunks_};
  for (std::uint64_t i = 0; i < layout_.count; ++i) {
    const std::uint64_t offset = layout_.aligned_header_size + i * (layout_.size + layout_.gap);
    Buffer* previous = i == 0 ? free_ : reinterpret_cast<Buffer*>(base + kRecordSize * i);
    new (base + kRecordSize * (i + 1))
        Buffer{base + offset, page->phys + offset, layout_.size, previous};
  }
  free_ = reinterpret_cast<Buffer*>(base + kRecordSize * layout_.count);
  chunks_ = chunk;
}
