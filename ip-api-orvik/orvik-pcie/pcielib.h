// The flat C functions of the first-generation board's PCIe access, exported from the runtime
// library under their plain names: they open the driver's device files, read and write 32-bit
// registers and move device memory through a 4 MiB mapped window. They never throw; a failure
// prints one line to standard output and returns 1 (or a null handle).
#pragma once

#include <cstdint>

// One open device file. Callers treat it as opaque and only pass it back.
struct PcieImage {
  int fd;
  int image;                    // 0 registers, 1 and 2 the memory images
  void* window;                 // null for the register image
  std::uint32_t window_length;  // 0x400000 for a memory image, 0 for the register image
};

#define NYRA_PCIE_EXPORT extern "C" __attribute__((visibility("default")))

// /dev/orvik_pcie_0.
NYRA_PCIE_EXPORT PcieImage* pcie_Open_Reg_Connection();
// /dev/orvik_pcie_<image> for image 1 or 2, with its window mapped.
NYRA_PCIE_EXPORT PcieImage* pcie_Open_Mem_Connection(int image);
NYRA_PCIE_EXPORT int pcie_ReadRegister(PcieImage* handle, std::uint32_t address,
                                       std::uint32_t* value);
NYRA_PCIE_EXPORT int pcie_WriteRegister(PcieImage* handle, std::uint32_t address,
                                        std::uint32_t value);
// `length` holds the bytes wanted on the way in and the bytes moved on the way out.
NYRA_PCIE_EXPORT int pcie_ReadMemory(PcieImage* handle, std::uint64_t address, std::uint8_t* buffer,
                                     std::uint32_t* length);
NYRA_PCIE_EXPORT int pcie_WriteMemory(PcieImage* handle, std::uint64_t address,
                                      const std::uint8_t* buffer, std::uint32_t* length);
// Unmaps the window, closes the file and frees the handle; the result of closing the file.
NYRA_PCIE_EXPORT int pcie_Close_Connection(PcieImage* handle);

#undef NYRA_PCIE_EXPORT
