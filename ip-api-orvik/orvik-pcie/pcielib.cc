// The flat PCIe functions over the board driver's device files.
#include "ip-api-orvik/orvik-pcie/pcielib.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/orvik_board/pcie_sys.h"

using nyra::platform::orvik_board::PcieSys;

namespace {

// Opens the board's device files and turns register and memory accesses into ioctl requests. A
// handle from one of the two open functions records which image it belongs to, and each access
// checks that before touching the file. Register values travel inside the request record, while
// memory data passes through the mapped window in chunks, with one ioctl per chunk. Since the
// window and file are shared by all transfers on a handle, transfers on the same handle must not
// overlap. Closing ends the life of the handle.
constexpr unsigned long kReadRegister = 0xF001;
constexpr unsigned long kWriteRegister = 0xF002;
constexpr unsigned long kReadMemory = 0xF003;
constexpr unsigned long kWriteMemory = 0xF004;
// Serves both as the mapped length and as the largest chunk, so a copy never runs past the window.
constexpr std::uint32_t kWindowBytes = 0x400000;

// The driver's request records (host byte order); the first word repeats the request number.
struct RegisterRecord {
  std::uint32_t number;
  std::uint32_t value;
  std::uint64_t address;
};
// The driver reads this layout directly: 4 + 4 + 8 bytes, with the address at offset 8 and no
// padding.
static_assert(sizeof(RegisterRecord) == 16);

struct MemoryRecord {
  std::uint32_t number;
  std::uint32_t length;
  std::uint32_t image;
  std::uint32_t zero;
  std::uint64_t address;
};
// Four 32-bit words and the 64-bit address make 24 bytes; the zero word keeps the address at
// offset 16 without hidden padding.
static_assert(sizeof(MemoryRecord) == 24);

// Image 1 gives "/dev/orvik_pcie_1". The descriptor is stored even when negative, and the result
// tells whether it can be used.
bool OpenDevice(int image, int* fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/%s_%d", "orvik_pcie", image);
  *fd = PcieSys::Open(path, O_RDWR);
  return *fd >= 0;
}

bool IsRegisterImage(const PcieImage* handle) { return handle != nullptr && handle->image == 0; }

// A register handle carries a null window of length 0 and so fails here, which keeps memory
// transfers from copying through a null pointer.
bool IsMemoryImage(const PcieImage* handle) {
  return handle != nullptr && handle->window != nullptr && handle->window_length != 0;
}

// The checks both memory transfers make, printing the first that fails.
bool MemoryArgumentsValid(const PcieImage* handle, std::uint64_t address, const void* buffer,
                          std::uint32_t count) {
  if (!IsMemoryImage(handle)) {
    std::puts("Invalid Image pointer");
    return false;
  }
  if (buffer == nullptr || count == 0) {
    std::puts("Invalid buffer");
    return false;
  }
  // Only the device address has to be aligned; the byte count may be any non-zero value. Later
  // chunks stay aligned because the window size is a multiple of 4.
  if (address % 4 != 0) {
    std::puts("Remote address not aligned to 4 bytes");
    return false;
  }
  return true;
}

}  // namespace

PcieImage* pcie_Open_Reg_Connection() {
  int fd = -1;
  if (!OpenDevice(0, &fd)) {
    std::printf("Open register image failed w/err [%d]\n", errno);
    return nullptr;
  }
  // Allocated with malloc because pcie_Close_Connection releases the handle with free.
  auto* handle = static_cast<PcieImage*>(std::malloc(sizeof(PcieImage)));
  if (handle == nullptr) {
    std::printf("Alloc register image failed w/err [%d]\n", errno);
    PcieSys::Close(fd);
    return nullptr;
  }
  *handle = PcieImage{fd, 0, nullptr, 0};
  return handle;
}

// Takes the file, the mapping and the handle in that order. Each failure undoes what was already
// taken, in reverse, so a null result leaves nothing open or mapped.
PcieImage* pcie_Open_Mem_Connection(int image) {
  if (image != 1 && image != 2) {
    std::printf("Open memry image with invalid image number [%d]\n", image);
    return nullptr;
  }
  int fd = -1;
  if (!OpenDevice(image, &fd)) {
    std::printf("Open register image failed w/err [%d]\n", errno);
    return nullptr;
  }
  void* window = PcieSys::Mmap(kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // mmap reports failure as MAP_FAILED, not as null, so a null test would miss it.
  if (window == MAP_FAILED) {
    std::printf("failed to map image/DMA w/err [%d]\n", errno);
    PcieSys::Close(fd);
    return nullptr;
  }
  auto* handle = static_cast<PcieImage*>(std::malloc(sizeof(PcieImage)));
  if (handle == nullptr) {
    std::printf("Alloc register image failed w/err [%d]\n", errno);
    PcieSys::Munmap(window, kWindowBytes);
    PcieSys::Close(fd);
    return nullptr;
  }
  *handle = PcieImage{fd, image, window, kWindowBytes};
  return handle;
}

int pcie_ReadRegister(PcieImage* handle, std::uint32_t address, std::uint32_t* value) {
  if (!IsRegisterImage(handle)) {
    std::puts("Invalid Image pointer");
    return 1;
  }
  if (value == nullptr) {
    std::puts("Invalid value pointer");
    return 1;
  }
  if (address % 4 != 0) {
    std::puts("Invalid address, should be 4 byte aligned");
    return 1;
  }
  // The value starts at 0 and the driver fills it in during the ioctl. The caller's variable is
  // written only after success, so a failed read leaves it untouched.
  RegisterRecord record{static_cast<std::uint32_t>(kReadRegister), 0, address};
  if (PcieSys::Ioctl(handle->fd, kReadRegister, &record) != 0) {
    std::printf(" ioctl read reg failed w/err [%d]\n", errno);
    return 1;
  }
  *value = record.value;
  return 0;
}

int pcie_WriteRegister(PcieImage* handle, std::uint32_t address, std::uint32_t value) {
  if (!IsRegisterImage(handle)) {
    std::puts("Invalid Image pointer");
    return 1;
  }
  if (address % 4 != 0) {
    std::puts("Invalid address, should be 4 byte aligned");
    return 1;
  }
  // The 32-bit address is widened to the record's 64-bit field, and the value travels in the
  // record itself.
  RegisterRecord record{static_cast<std::uint32_t>(kWriteRegister), value, address};
  if (PcieSys::Ioctl(handle->fd, kWriteRegister, &record) != 0) {
    std::printf(" ioctl write reg failed w/err [%d]\n", errno);
    return 1;
  }
  return 0;
}

int pcie_ReadMemory(PcieImage* handle, std::uint64_t address, std::uint8_t* buffer,
                    std::uint32_t* length) {
  if (length == nullptr) {
    std::puts("Invalid buffer");
    return 1;
  }
  // Copied because *length is rewritten on a failed chunk while the loop still needs the original
  // count.
  const std::uint32_t wanted = *length;
  if (!MemoryArgumentsValid(handle, address, buffer, wanted)) return 1;
  // Runs once, ahead of the first chunk; the write path does its fsync after the last one. The
  // result is not checked.
  PcieSys::Fsync(handle->fd);
  std::uint32_t offset = 0;
  for (int chunk = 0; offset < wanted; ++chunk) {
    // A read of 0x900000 bytes takes chunks of 0x400000, 0x400000 and 0x100000. The offset never
    // exceeds the wanted count, so neither the subtraction nor the sum can wrap.
    const std::uint32_t size = std::min(wanted - offset, kWindowBytes);
    MemoryRecord record{static_cast<std::uint32_t>(kReadMemory), size,
                        static_cast<std::uint32_t>(handle->image), 0, address + offset};
    const int result = PcieSys::Ioctl(handle->fd, kReadMemory, &record);
    // A failed chunk ends the transfer and leaves in *length only the bytes of the completed
    // chunks. If the third chunk of 0x900000 bytes fails, *length becomes 0x900000 - 0x100000 =
    // 0x800000.
    if (result != 0) {
      std::printf("Read mem failed in iter %d at addr [0x%lx] for sz [%d] w/err [%d]\n", chunk,
                  static_cast<unsigned long>(address + offset), static_cast<int>(size), result);
      *length -= wanted - offset;
      return 1;
    }
    // The ioctl has to come first, as it brings this chunk into the window. The copy must finish
    // before the next ioctl reuses the same window.
    std::memcpy(buffer + offset, handle->window, size);
    offset += size;
  }
  return 0;
}

int pcie_WriteMemory(PcieImage* handle, std::uint64_t address, const std::uint8_t* buffer,
                     std::uint32_t* length) {
  if (length == nullptr) {
    std::puts("Invalid buffer");
    return 1;
  }
  const std::uint32_t wanted = *length;
  if (!MemoryArgumentsValid(handle, address, buffer, wanted)) return 1;
  std::uint32_t offset = 0;
  for (int chunk = 0; offset < wanted; ++chunk) {
    const std::uint32_t size = std::min(wanted - offset, kWindowBytes);
    // The reverse of the read order: the data must be in the window before the ioctl hands it to
    // the driver. Every chunk starts again at the window's first byte.
    std::memcpy(handle->window, buffer + offset, size);
    MemoryRecord record{static_cast<std::uint32_t>(kWriteMemory), size,
                        static_cast<std::uint32_t>(handle->image), 0, address + offset};
    const int result = PcieSys::Ioctl(handle->fd, kWriteMemory, &record);
    // Stops at the first failed chunk and lowers *length as the read does. Chunks already sent are
    // not undone, and the fsync below is skipped.
    if (result != 0) {
      std::printf("Write mem failed in iter %d at addr [0x%lx] for sz [%d] w/err [%d]\n", chunk,
                  static_cast<unsigned long>(address + offset), static_cast<int>(size), result);
      *length -= wanted - offset;
      return 1;
    }
    offset += size;
  }
  // Reached only when all chunks went through.
  PcieSys::Fsync(handle->fd);
  return 0;
}

int pcie_Close_Connection(PcieImage* handle) {
  // A handle rejected here is neither closed nor freed.
  if (handle == nullptr || handle->image < 0 || handle->image > 2) {
    std::puts("Invalid Image pointer");
    return 1;
  }
  if (handle->image != 0 && handle->window != nullptr && handle->window_length != 0) {
    PcieSys::Munmap(handle->window, handle->window_length);
  }
  const int result = PcieSys::Close(handle->fd);
  // The handle is freed even if closing the file reported an error, so the caller must not use it
  // or close it again, whatever the result.
  std::free(handle);
  return result;
}
