// The Achronix card's DMA manager on the ACX SDK: the one source that calls the SDK.
#include "ip-api-achronix/dma_manager.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/acxsdk/acxsdk.h"

namespace nyra::axo {
namespace {

constexpr std::uint32_t kPieceBytes = 0x400000;
// Every descriptor list is created at the start of the DDR4 window.
constexpr std::uint64_t kListDeviceAddress = 0x10000000000;
constexpr int kDmaEngines = 3;
constexpr int kCommandType = 3;
constexpr int kWaitMode = 2;
constexpr int kDone = 5;
constexpr int kNeedsHalt = 2;

const char* kPartNames[] = {"AC7t1500ES0", "AC7t1500ES1", "AC7t1500",  "AC7t1550ES0",
                            "AC7t1550ES1", "AC7t1550",    "AC7t800ES0"};

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value == nullptr ? fallback : value;
}

// The descriptor-list members that the DMA commands carry, by their byte offsets in the SDK's
// list object: 0x18 the table's bus address, 0x20 the table's size, 0x38 the list's card address.
std::uint64_t ListMember(const acxsdk::DMADescriptorList& list, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&list) + offset, sizeof value);
  return value;
}

void Set(acxsdk::DmaCommand_t& command, std::size_t offset, std::uint64_t value,
         std::size_t width) {
  std::memcpy(reinterpret_cast<unsigned char*>(&command) + offset, &value, width);
}

// The command that sends the list to the card, and the one that runs its data descriptors.
acxsdk::DmaCommand_t ListCommand(const acxsdk::DMADescriptorList& list, std::int32_t core) {
  acxsdk::DmaCommand_t command{};
  Set(command, 0, kCommandType, 4);
  Set(command, 4, static_cast<std::uint32_t>(core), 4);
  Set(command, 8, 0, 8);
  Set(command, 16, ListMember(list, 0x18), 8);
  Set(command, 24, ListMember(list, 0x38), 8);
  Set(command, 32, 0, 8);
  Set(command, 40, ListMember(list, 0x20), 8);
  Set(command, 48, 0, 1);
  return command;
}

acxsdk::DmaCommand_t DataCommand(const acxsdk::DMADescriptorList& list, std::int32_t core,
                                 bool to_device) {
  acxsdk::DmaCommand_t command{};
  Set(command, 0, kCommandType, 4);
  Set(command, 4, static_cast<std::uint32_t>(core), 4);
  Set(command, 8, to_device ? 0 : 1, 8);
  Set(command, 16, 0, 8);
  Set(command, 24, 0, 8);
  Set(command, 32, ListMember(list, 0x18), 8);
  Set(command, 40, 0, 8);
  Set(command, 48, 0, 1);
  return command;
}

}  // namespace

DmaManager& DmaManager::Instance() {
  static DmaManager manager;
  return manager;
}

void DmaManager::GetHwInfor() {
  core_ = Env("NV_ACHRONIX_PCIE", "1") == "1" ? 1 : 0;
  const std::string part = Env("NV_ACHRONIX_PN", "AC7t1500ES0");
  part_ = 0;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(kPartNames)); ++i) {
    if (part == kPartNames[i]) part_ = i;
  }
  device_index_ = static_cast<std::uint16_t>(std::stoi(Env("NV_ACHRONIX_DEV_ID", "0")));
  end_point_ = DdrIndex{Env("NV_ACHRONIX_EP", "GDDR6") == "GDDR6" ? 1 : 0};
}

DmaManager::DmaManager() {
  GetHwInfor();
  device_ = std::make_unique<acxsdk::PCIDevice>(device_index_);
  acxsdk::BwpciDevice* handle = device_->handle();
  if (!acxsdk::pci_link_is_up(handle)) {
    throw std::runtime_error("PCIe link appears to be down. Exiting.");
  }
  if (end_point_ == 0) {
    acxsdk::ddr4_run_training(handle, 0, false, false);
  } else {
    acxsdk::gddr6_run_training(handle, 0, false);
  }
  acxsdk::dma_init(handle, kDmaEngines, static_cast<acxsdk::PartName>(part_),
                   static_cast<acxsdk::PCIeCoreNum>(core_));
  pool_ = std::make_unique<MemoryPool>(std::vector<MemoryPool::AreaDesc>{
      {DdrIndex{0}, 0x10000006100, 0xFFFFFF9F00}, {DdrIndex{1}, 0x0, 0x800000000}});
}

DmaManager::~DmaManager() {
  host_buffers_.clear();
  device_.reset();
  pool_.reset();
}

bool DmaManager::SendDataToDevice(const void* src, std::uint64_t dst, std::uint32_t size) {
  return Transfer(true, static_cast<std::uint8_t*>(const_cast<void*>(src)), dst, size);
}

bool DmaManager::ReceivedDataFromDevice(void* dst, std::uint64_t src, std::uint32_t size) {
  return Transfer(false, static_cast<std::uint8_t*>(dst), src, size);
}

bool DmaManager::Transfer(bool to_device, std::uint8_t* host, std::uint64_t device,
                          std::uint32_t size) {
  const std::uint32_t remainder = size % kPieceBytes;
  const std::uint32_t pieces = size / kPieceBytes + (remainder != 0 ? 1 : 0);
  auto piece_bytes = [&](std::uint32_t i) {
    return i + 1 == pieces && remainder != 0 ? remainder : kPieceBytes;
  };
  // The host buffers serve only this transfer, whatever happens here.
  struct Release {
    std::vector<std::unique_ptr<acxsdk::DMAHostBuffer>>* buffers;
    ~Release() { buffers->clear(); }
  } release{&host_buffers_};
  for (std::uint32_t i = 0; i < pieces; ++i) {
    host_buffers_.push_back(std::make_unique<acxsdk::DMAHostBuffer>(*device_, piece_bytes(i)));
  }
  acxsdk::DMADescriptorList list(*device_, pieces, kListDeviceAddress);
  for (std::uint32_t i = 0; i < pieces; ++i) {
    const std::uint64_t bus = host_buffers_[i]->bus_address();
    const std::uint64_t card = device + std::uint64_t{i} * kPieceBytes;
    acxsdk::dma_build_data_descriptor(list[i], piece_bytes(i), to_device ? bus : card,
                                      to_device ? card : bus);
  }
  if (to_device) {
    for (std::uint32_t i = 0; i < pieces; ++i) {
      std::memcpy(host_buffers_[i]->host_address(), host + std::size_t{i} * kPieceBytes,
                  piece_bytes(i));
    }
  }
  acxsdk::BwpciDevice* handle = device_->handle();
  acxsdk::DmaCommand_t send_list = ListCommand(list, core_);
  acxsdk::dma_config(handle, &send_list);
  acxsdk::dma_start(handle, &send_list);
  const int list_status = acxsdk::dma_wait(handle, &send_list, kWaitMode);
  if (list_status == kNeedsHalt) acxsdk::dma_halt(handle, &send_list);
  if (list_status != kDone) throw std::runtime_error("Fail to send dma descriptors list");

  acxsdk::DmaCommand_t run_list = DataCommand(list, core_, to_device);
  acxsdk::dma_config(handle, &run_list);
  acxsdk::dma_start(handle, &run_list);
  const int data_status = acxsdk::dma_wait(handle, &run_list, kWaitMode);
  if (data_status == kNeedsHalt) acxsdk::dma_halt(handle, &run_list);
  if (data_status != kDone) return false;
  if (!to_device) {
    for (std::uint32_t i = 0; i < pieces; ++i) {
      std::memcpy(host + std::size_t{i} * kPieceBytes, host_buffers_[i]->host_address(),
                  piece_bytes(i));
    }
  }
  return true;
}

void DmaManager::WriteRegister(std::uint32_t offset, std::uint32_t value) {
  device_->write_uint32(0, offset, &value, 1);
}

std::uint32_t DmaManager::ReadRegister(std::uint32_t offset) {
  std::uint32_t value = 0;
  device_->read_uint32(0, offset, &value, 1);
  return value;
}

}  // namespace nyra::axo
