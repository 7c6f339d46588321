// The Intel card's DMA manager on the MCDMA library: the one source that calls the library.
#include "ip-api-intel/dma_manager.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "platform/mcdma/mcdma.h"

namespace nyra::axo {
namespace {

constexpr std::uint32_t kRequestBytes = 0x100000;
constexpr std::uint32_t kRequestAlign = 64;
constexpr std::uint64_t kBankBytes = 0x200000000;
constexpr int kBothDirections = 2;

std::string CardAddress() {
  const char* bdf = std::getenv("NV_INTEL_BDF");
  return bdf == nullptr ? "0000:01:00.0" : bdf;
}

}  // namespace

DmaManager& DmaManager::Instance() {
  static DmaManager manager;
  return manager;
}

DmaManager::DmaManager() {
  const std::string bdf = CardAddress();
  ifc_app_start(bdf.c_str(), kRequestBytes);
  const int port = ifc_mcdma_port_by_name(bdf.c_str());
  if (port < 0) {
    ifc_app_stop();
    throw std::runtime_error("No MCDMA port for the card at " + bdf);
  }
  if (ifc_qdma_device_get(port, &device_, 128, 0) != 0) {
    ifc_app_stop();
    throw std::runtime_error("Fail to get the MCDMA device of the card at " + bdf);
  }
  if (ifc_num_channels_get(device_) <= 0) {
    std::cout << "no channels found in the dma device" << std::endl;
    ifc_qdma_device_put(device_);
    ifc_app_stop();
    throw std::runtime_error("no channels found in the dma device");
  }
  if (ifc_qdma_channel_get(device_, &channel_, -1, kBothDirections) < 0) {
    ifc_qdma_device_put(device_);
    ifc_app_stop();
    throw std::runtime_error("Fail to get a DMA channel of the card at " + bdf);
  }
  pool_ = std::make_unique<MemoryPool>(std::vector<MemoryPool::AreaDesc>{
      {DdrIndex{0}, 0x0, kBankBytes}, {DdrIndex{1}, kBankBytes, kBankBytes}});
}

DmaManager::~DmaManager() {
  ifc_qdma_channel_put(channel_, kBothDirections);
  ifc_qdma_device_put(device_);
  ifc_app_stop();
  pool_.reset();
}

void DmaManager::CopyToDevice(const void* src, std::uint64_t dst, std::uint32_t size) {
  Transfer(kToDevice, static_cast<std::uint8_t*>(const_cast<void*>(src)), dst, size);
}

void DmaManager::CopyFromDevice(void* dst, std::uint64_t src, std::uint32_t size) {
  Transfer(kFromDevice, static_cast<std::uint8_t*>(dst), src, size);
}

void DmaManager::WriteRegister(std::uint64_t offset, std::uint64_t value) {
  ifc_qdma_pio_write64(device_, offset, value);
}

std::uint64_t DmaManager::ReadRegister(std::uint64_t offset) {
  return ifc_qdma_pio_read64(device_, offset);
}

void DmaManager::Transfer(Dir dir, std::uint8_t* host, std::uint64_t device, std::uint32_t size) {
  const bool to_device = dir == kToDevice;
  const char* failure =
      to_device ? "Fail to transfer data to device" : "Fail to receive data from device";
  if (device % kRequestAlign != 0) {
    std::cout << (to_device ? "Warn: dest address is not align with 64 byte"
                            : "Src address is not align with 64 byte")
              << std::endl;
  }
  const std::uint32_t remainder = size % kRequestBytes;
  const std::uint32_t pieces = size / kRequestBytes + (remainder != 0 ? 1 : 0);
  // The request and completion lists serve the next transfer too, whatever happens here.
  struct Release {
    DmaManager* manager;
    ~Release() { manager->ReleaseRequests(); }
  } release{this};
  requests_.reserve(pieces);

  auto piece_bytes = [&](std::uint32_t i) {
    return i + 1 == pieces && remainder != 0 ? remainder : kRequestBytes;
  };
  for (std::uint32_t i = 0; i < pieces; ++i) {
    const std::uint32_t bytes = piece_bytes(i);
    // A short last request moves whole 64-byte units.
    const std::uint32_t moved = (bytes + kRequestAlign - 1) / kRequestAlign * kRequestAlign;
    ifc_qdma_request* request = ifc_request_malloc(moved);
    if (request == nullptr) {
      AwaitCompletions(dir, requests_.size());
      throw std::runtime_error(failure);
    }
    requests_.push_back(request);
    const std::uint64_t address = device + std::uint64_t{i} * kRequestBytes;
    if (to_device) {
      request->dest = address;
      auto* buffer = static_cast<std::uint8_t*>(request->buf);
      std::memcpy(buffer, host + std::size_t{i} * kRequestBytes, bytes);
      // The padding lands on the card past the area: zeros rather than stale request bytes.
      std::memset(buffer + bytes, 0, moved - bytes);
    } else {
      request->src = address;
    }
    if (ifc_qdma_request_start(channel_, dir, request) < 0) {
      AwaitCompletions(dir, requests_.size() - 1);
      throw std::runtime_error(failure);
    }
  }
  if (!AwaitCompletions(dir, pieces)) throw std::runtime_error(failure);
  if (to_device) return;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    std::memcpy(host + std::size_t{i} * kRequestBytes, requests_[i]->buf, piece_bytes(i));
  }
}

bool DmaManager::AwaitCompletions(Dir dir, std::size_t count) {
  completions_.assign(count, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + deadline_;
  std::size_t done = 0;
  while (true) {
    const int completed =
        ifc_qdma_completion_poll(channel_, dir, completions_.data(), static_cast<int>(count));
    if (completed < 0) return false;
    done += static_cast<std::size_t>(completed);
    if (done >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

void DmaManager::ReleaseRequests() {
  completions_.clear();
  for (ifc_qdma_request* request : requests_) ifc_request_free(request);
  requests_.clear();
}

}  // namespace nyra::axo
