// Process-wide engine, per-thread streams and per-thread scratch memory of the oneDNN adapter.
#include "interpreter/dnnl_context.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace nyra::execute::dnnl_ops {
namespace {

constexpr std::size_t kAlignment = 64;

std::size_t AlignUp(std::size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Grows to the largest request seen on its thread and never shrinks: the adapter's calls on
// one thread reuse it instead of allocating (and page-faulting) per call.
class ScratchBuffer {
 public:
  void* Reserve(std::size_t bytes) {
    if (bytes > capacity_) {
      data_.reset();
      void* p = std::aligned_alloc(kAlignment, AlignUp(bytes));
      if (p == nullptr) throw std::bad_alloc();
      data_.reset(p);
      capacity_ = AlignUp(bytes);
    }
    return data_.get();
  }

 private:
  std::unique_ptr<void, FreeDeleter> data_;
  std::size_t capacity_ = 0;
};

}  // namespace

const dnnl::engine& CpuEngine() {
  // Never destroyed: cached primitives and other threads' streams refer to it until exit.
  static const auto* engine = new dnnl::engine(dnnl::engine::kind::cpu, 0);
  return *engine;
}

dnnl::stream& ThreadStream() {
  thread_local dnnl::stream stream(CpuEngine());
  return stream;
}

const dnnl::primitive_attr& UserScratchpadAttr() {
  static const auto* attr = [] {
    auto* a = new dnnl::primitive_attr();
    a->set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return a;
  }();
  return *attr;
}

std::int64_t ConvMacs(const dnnl::memory::dims& dst, const dnnl::memory::dims& weights) {
  if (dst.size() < 2 || dst[1] <= 0) return 0;
  std::int64_t macs = 1;
  for (std::size_t i = 0; i < dst.size(); ++i) {
    if (i != 1) macs *= dst[i];
  }
  for (const dnnl::memory::dim w : weights) macs *= w;
  return macs;
}

std::vector<void*> ThreadScratch(std::initializer_list<std::size_t> sizes) {
  thread_local ScratchBuffer buffer;
  std::size_t total = 0;
  for (std::size_t s : sizes) total += AlignUp(s);
  auto* base = static_cast<char*>(buffer.Reserve(total));
  std::vector<void*> regions;
  regions.reserve(sizes.size());
  std::size_t offset = 0;
  for (std::size_t s : sizes) {
    regions.push_back(s == 0 ? nullptr : base + offset);
    offset += AlignUp(s);
  }
  return regions;
}

}  // namespace nyra::execute::dnnl_ops
