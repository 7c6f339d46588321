// The physical address behind a mapped page, as the DMA engines need it. The runtimes ask the
// hugepage address service, a separate process reached over a System V message queue.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

class PhysAddrResolver {
 public:
  virtual ~PhysAddrResolver() = default;

  // The physical address of the page mapped at `virt` in this process. Throws
  // std::runtime_error naming the failed step when no trustworthy answer comes.
  virtual std::uint64_t Resolve(const void* virt) const = 0;
};

// The queue key the address service listens on: ftok of "/tmp" with project id 2023. Throws
// std::runtime_error when ftok fails.
key_t AddressServiceKey();

// The client of the address service. A request is {type 1, pid, virtual address}, 16 bytes of
// text; the reply has the requester's pid as its type and the physical address in its first
// 8 bytes. The queue is opened before every request: created with mode 0600 when missing, and
// an existing one is used only when it belongs to this user or root and grants nothing to
// others. A reply counts only when it is exactly 16 bytes of text, was sent by another process
// of root or this user, and holds a non-zero, page-aligned address that is not all ones. Send
// and receive poll without blocking until the deadline.
class SysVPhysAddrResolver final : public PhysAddrResolver {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // The service's own key (AddressServiceKey, taken at each request).
  SysVPhysAddrResolver();
  // Another key, as tests use for a private service.
  explicit SysVPhysAddrResolver(key_t key, std::chrono::milliseconds timeout = kDefaultTimeout);

  std::uint64_t Resolve(const void* virt) const override;

 private:
  std::optional<key_t> key_;
  std::chrono::milliseconds timeout_;
};
