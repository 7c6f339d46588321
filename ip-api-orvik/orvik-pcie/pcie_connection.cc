// Register and memory connections over the flat PCIe functions.
#include "ip-api-orvik/orvik-pcie/pcie_connection.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "ip-api-orvik/orvik-pcie/pcielib.h"

// Wraps the flat PCIe functions in objects that own one handle each. Constructors open the device
// file and throw on a null handle, so a finished object holds an open one until its destructor
// closes it. Each transfer goes straight to the matching flat function, which prints the cause
// before the fixed-text exception is thrown here. The vector overloads of the memory transfers end
// in the pointer overloads, so the result check sits in one place per direction.
PcieRegConnection::PcieRegConnection() : handle_(pcie_Open_Reg_Connection()) {
  if (handle_ == nullptr) throw std::runtime_error("Can not open pcie reg connection");
}

PcieRegConnection::~PcieRegConnection() {
  if (handle_ != nullptr) pcie_Close_Connection(handle_);
}

std::uint32_t PcieRegConnection::Read32(std::uint32_t address) {
  std::uint32_t value = 0;
  // Testing for 1 covers each failure, since the flat function returns only 0 or 1.
  if (pcie_ReadRegister(handle_, address, &value) == 1) {
    throw std::runtime_error("Can not read register");
  }
  return value;
}

void PcieRegConnection::Write32(std::uint32_t address, std::uint32_t value) {
  if (pcie_WriteRegister(handle_, address, value) == 1) {
    throw std::runtime_error("Can not write register");
  }
}

// Two separate register writes, so the pair is not atomic: 0x1122334455667788 to 0x10 puts
// 0x55667788 at 0x10 and then 0x11223344 at 0x14. If the second write throws, the new low word
// stays in place.
void PcieRegConnection::Write64(std::uint32_t address, std::uint64_t value) {
  Write32(address, static_cast<std::uint32_t>(value));
  Write32(address + 4, static_cast<std::uint32_t>(value >> 32));
}

PcieMemConnection::PcieMemConnection(MemTarget target)
    : handle_(pcie_Open_Mem_Connection(target == 0 ? 1 : 2)) {
  if (handle_ == nullptr) throw std::runtime_error("Can not open mem connection");
}

PcieMemConnection::~PcieMemConnection() {
  if (handle_ != nullptr) pcie_Close_Connection(handle_);
}

void PcieMemConnection::WriteMemory(std::uint64_t address, const std::uint8_t* data,
                                    std::uint32_t size) {
  // The flat function lowers this copy to the bytes moved when a chunk fails. The exception does
  // not carry that count, though earlier chunks have already been written.
  std::uint32_t length = size;
  if (pcie_WriteMemory(handle_, address, data, &length) == 1) {
    throw std::runtime_error("Can not write memory");
  }
}

void PcieMemConnection::WriteMemory(std::uint64_t address, const std::vector<std::uint8_t>& data) {
  // Checked before the cast below, which would otherwise cut 2^32 + 16 bytes down to a transfer of
  // 16.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("A memory write of " + std::to_string(data.size()) +
                                " bytes exceeds the 4 GiB a transfer can move");
  }
  WriteMemory(address, data.data(), static_cast<std::uint32_t>(data.size()));
}

void PcieMemConnection::ReadMemory(std::uint64_t address, std::uint8_t* data, std::uint32_t size) {
  std::uint32_t length = size;
  if (pcie_ReadMemory(handle_, address, data, &length) == 1) {
    throw std::runtime_error("Can not read memory");
  }
}

std::vector<std::uint8_t> PcieMemConnection::ReadMemory(std::uint64_t address, std::uint32_t size) {
  // The buffer is local, so a failed read destroys it and the caller gets no partial data.
  std::vector<std::uint8_t> data(size, 0);
  ReadMemory(address, data.data(), size);
  return data;
}
