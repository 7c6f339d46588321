// The part of the ACX SDK that the Achronix card runtime uses: the PCIe device with its link,
// memory training and 32-bit register access, DMA-capable host buffers, descriptor lists and
// the DMA commands that run them. A stand-in written from what the runtime expects, behind which
// an in-memory fake card works (fake_acx_card.h); a build with NYRA_REAL_ACXSDK uses the
// vendor's SDK instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace acxsdk {

enum PCIeCoreNum : std::int32_t {};  // 0 or 1
enum PartName : std::int32_t {};     // 0 "AC7t1500ES0" to 6 "AC7t800ES0"

struct BwpciDevice;

class PCIDevice {
 public:
  explicit PCIDevice(std::uint16_t index);
  ~PCIDevice();
  PCIDevice(const PCIDevice&) = delete;
  PCIDevice& operator=(const PCIDevice&) = delete;

  // The handle the free functions take.
  BwpciDevice* handle() const { return handle_; }
  // `count` 32-bit values at byte `offset` of register space `bar`; true on success.
  bool write_uint32(std::uint32_t bar, std::uint64_t offset, const std::uint32_t* values,
                    std::size_t count);
  bool read_uint32(std::uint32_t bar, std::uint64_t offset, std::uint32_t* values,
                   std::size_t count);

 private:
  BwpciDevice* handle_;
};

bool pci_link_is_up(BwpciDevice* device);
bool ddr4_run_training(BwpciDevice* device, int controller, bool verbose, bool full);
bool gddr6_run_training(BwpciDevice* device, int controller, bool verbose);
bool dma_init(BwpciDevice* device, int engines, PartName part, PCIeCoreNum core);

// Host memory that the card's DMA reaches at its bus address.
class DMAHostBuffer {
 public:
  DMAHostBuffer(PCIDevice& device, std::size_t size);
  ~DMAHostBuffer();
  DMAHostBuffer(const DMAHostBuffer&) = delete;
  DMAHostBuffer& operator=(const DMAHostBuffer&) = delete;

  void* host_address() const { return host_; }
  std::uint64_t bus_address() const { return bus_; }
  std::size_t size() const { return size_; }

 private:
  void* host_;
  std::uint64_t bus_;
  std::size_t size_;
};

// One data copy: bytes, source and destination (bus or device addresses).
struct DmaDescriptor {
  std::uint64_t bytes;
  std::uint64_t source;
  std::uint64_t destination;
};

// `count` data descriptors in host memory, to be sent to the card at `device_address`.
class DMADescriptorList {
 public:
  DMADescriptorList(PCIDevice& device, std::size_t count, std::uint64_t device_address);
  ~DMADescriptorList();
  DMADescriptorList(const DMADescriptorList&) = delete;
  DMADescriptorList& operator=(const DMADescriptorList&) = delete;

  DmaDescriptor& operator[](std::size_t index) { return table_[index]; }
  std::size_t count() const { return count_; }

  // The list object's layout, whose members at 0x18, 0x20 and 0x38 the DMA commands carry.
  PCIDevice* device_;             // 0x00
  std::uint64_t count_;           // 0x08
  DmaDescriptor* table_;          // 0x10
  std::uint64_t table_bus_;       // 0x18: where the card reads the table
  std::uint64_t table_bytes_;     // 0x20
  std::uint64_t reserved_[2];     // 0x28
  std::uint64_t device_address_;  // 0x38: where the table goes on the card
};

bool dma_build_data_descriptor(DmaDescriptor& descriptor, std::size_t bytes, std::uint64_t source,
                               std::uint64_t destination);

// One DMA command; its fields are set by byte offset.
struct DmaCommand_t {
  unsigned char bytes[56];
};

int dma_config(BwpciDevice* device, DmaCommand_t* command);
int dma_start(BwpciDevice* device, DmaCommand_t* command);
// The command's final status.
int dma_wait(BwpciDevice* device, DmaCommand_t* command, int mode);
int dma_halt(BwpciDevice* device, DmaCommand_t* command);

}  // namespace acxsdk
