// Owning connections to the first-generation board: the register image and one memory image.
// Each opens its device file in the constructor, closes it in the destructor and turns every
// failure of the flat PCIe functions into std::runtime_error with a fixed text.
#pragma once

#include <cstdint>
#include <vector>

struct PcieImage;

// Which memory image a PcieMemConnection opens: 0 memory image 1 (DDR 0), any other value memory
// image 2 (DDR 1).
enum MemTarget : std::int32_t {};

class PcieRegConnection {
 public:
  // Throws "Can not open pcie reg connection".
  PcieRegConnection();
  ~PcieRegConnection();
  PcieRegConnection(const PcieRegConnection&) = delete;
  PcieRegConnection& operator=(const PcieRegConnection&) = delete;

  // Throw "Can not read register" and "Can not write register".
  std::uint32_t Read32(std::uint32_t address);
  void Write32(std::uint32_t address, std::uint32_t value);
  // The low word at `address`, then the high word at `address` + 4; a failure of the low word
  // skips the high word.
  void Write64(std::uint32_t address, std::uint64_t value);

 private:
  PcieImage* handle_ = nullptr;
};

class PcieMemConnection {
 public:
  // Throws "Can not open mem connection".
  explicit PcieMemConnection(MemTarget target);
  ~PcieMemConnection();
  PcieMemConnection(const PcieMemConnection&) = delete;
  PcieMemConnection& operator=(const PcieMemConnection&) = delete;

  // Addresses are offsets in the image's DDR. Throw "Can not write memory" and "Can not read
  // memory", also for a transfer of 0 bytes.
  void WriteMemory(std::uint64_t address, const std::uint8_t* data, std::uint32_t size);
  void WriteMemory(std::uint64_t address, const std::vector<std::uint8_t>& data);
  void ReadMemory(std::uint64_t address, std::uint8_t* data, std::uint32_t size);
  std::vector<std::uint8_t> ReadMemory(std::uint64_t address, std::uint32_t size);

 private:
  PcieImage* handle_ = nullptr;
};
