// The Achronix card's process-wide DMA manager: reads the card's description from the
// environment (NV_ACHRONIX_PCIE, NV_ACHRONIX_PN, NV_ACHRONIX_DEV_ID, NV_ACHRONIX_EP), opens the
// PCIe device, checks the link, trains the end-point memory, starts the SDK's DMA, owns the card
// memory pool (DDR4 from 0x10000006100, GDDR6 from 0) and moves bytes in 4 MiB pieces of one
// descriptor list. Every runtime object shares it, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "ip-api/memory_pool.h"

namespace acxsdk {
class PCIDevice;
class DMAHostBuffer;
}  // namespace acxsdk

namespace nyra::axo {

class DmaManager {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The manager of the process, started on first use. A failed start throws, so the next use
  // tries again.
  static DmaManager& Instance();

  // Throws std::invalid_argument or std::out_of_range "stoi" for a device index that is not an
  // int, and std::runtime_error "PCIe link appears to be down. Exiting." when the link is down.
  DmaManager();
  ~DmaManager();
  DmaManager(const DmaManager&) = delete;
  DmaManager& operator=(const DmaManager&) = delete;

  // Reads the four environment variables; a text outside its table selects value 0.
  void GetHwInfor();

  // Moves `size` bytes; true when the data command completed. Throws std::runtime_error "Fail
  // to send dma descriptors list" when the descriptor list did not reach the card. A receive
  // that did not complete leaves the host bytes untouched.
  bool SendDataToDevice(const void* src, std::uint64_t dst, std::uint32_t size);
  bool ReceivedDataFromDevice(void* dst, std::uint64_t src, std::uint32_t size);

  // The IP's 32-bit registers.
  void WriteRegister(std::uint32_t offset, std::uint32_t value);
  std::uint32_t ReadRegister(std::uint32_t offset);

  MemoryPool& pool() { return *pool_; }
  DdrIndex end_point() const { return end_point_; }
  std::int32_t core() const { return core_; }
  std::int32_t part() const { return part_; }
  std::uint16_t device_index() const { return device_index_; }

  // How long an IP-done wait lasts before it fails: 60 s.
  Duration deadline() const { return deadline_; }
  void set_deadline(Duration deadline) { deadline_ = deadline; }

 private:
  bool Transfer(bool to_device, std::uint8_t* host, std::uint64_t device, std::uint32_t size);

  std::unique_ptr<MemoryPool> pool_;
  std::unique_ptr<acxsdk::PCIDevice> device_;
  std::int32_t core_ = 0;
  std::int32_t part_ = 0;
  DdrIndex end_point_{};
  std::uint16_t device_index_ = 0;
  std::vector<std::unique_ptr<acxsdk::DMAHostBuffer>> host_buffers_;
  Duration deadline_ = std::chrono::seconds(60);
};

}  // namespace nyra::axo
