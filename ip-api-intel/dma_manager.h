// The Intel card's process-wide DMA manager: starts the MCDMA library for the card that
// NV_INTEL_BDF names (default "0000:01:00.0"), holds its device, one DMA channel and the card
// memory pool (bank 0 at 0x0 and bank 1 at 0x200000000, 8 GiB each), and moves bytes between host
// and card in requests of at most 1 MiB. Every runtime object shares it, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ip-api/memory_pool.h"

struct ifc_qdma_device;
struct ifc_qdma_channel;
struct ifc_qdma_request;

namespace nyra::axo {

class DmaManager {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The manager of the process, started on first use. A failed start throws, so the next use
  // tries again.
  static DmaManager& Instance();

  // Starts the library and takes the device and a channel; throws std::runtime_error naming the
  // step that failed, after releasing what the earlier steps took.
  DmaManager();
  ~DmaManager();
  DmaManager(const DmaManager&) = delete;
  DmaManager& operator=(const DmaManager&) = delete;

  // Copies `size` bytes to card address `dst` (padding a short last request with zeros), or
  // from card address `src`. A request that cannot be had, started or completed within the
  // deadline throws std::runtime_error "Fail to transfer data to device" or "Fail to receive
  // data from device", after the requests of the transfer were released.
  void CopyToDevice(const void* src, std::uint64_t dst, std::uint32_t size);
  void CopyFromDevice(void* dst, std::uint64_t src, std::uint32_t size);

  // The IP's 64-bit registers.
  void WriteRegister(std::uint64_t offset, std::uint64_t value);
  std::uint64_t ReadRegister(std::uint64_t offset);

  MemoryPool& pool() { return *pool_; }

  // How long a completion or IP-done wait lasts before it fails: 60 s.
  Duration deadline() const { return deadline_; }
  void set_deadline(Duration deadline) { deadline_ = deadline; }

 private:
  // Direction numbers of the MCDMA requests.
  enum Dir : int { kFromDevice = 0, kToDevice = 1 };

  void Transfer(Dir dir, std::uint8_t* host, std::uint64_t device, std::uint32_t size);
  // Polls until `count` requests of `dir` completed; false on a poll error or at the deadline.
  bool AwaitCompletions(Dir dir, std::size_t count);
  void ReleaseRequests();

  ifc_qdma_device* device_ = nullptr;
  ifc_qdma_channel* channel_ = nullptr;
  std::vector<ifc_qdma_request*> requests_;
  std::vector<void*> completions_;
  std::unique_ptr<MemoryPool> pool_;
  Duration deadline_ = std::chrono::seconds(60);
};

}  // namespace nyra::axo
