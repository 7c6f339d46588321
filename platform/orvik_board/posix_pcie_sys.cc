// The board's kernel driver reached directly: the device files through the kernel, host memory
// from the kernel's hugepages with physical addresses from the address service.
#include "platform/orvik_board/pcie_sys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace nyra::platform::orvik_board {

int PcieSys::Open(const char* path, int flags) { return ::open(path, flags); }

int PcieSys::Ioctl(int fd, unsigned long request, void* argument) {
  return ::ioctl(fd, request, argument);
}

void* PcieSys::Mmap(std::size_t length, int protection, int flags, int fd, off_t offset) {
  return ::mmap(nullptr, length, protection, flags, fd, offset);
}

int PcieSys::Munmap(void* address, std::size_t length) { return ::munmap(address, length); }

int PcieSys::Fsync(int fd) { return ::fsync(fd); }

int PcieSys::Close(int fd) { return ::close(fd); }

HugePageBackend PcieSys::HostPages() { return SystemHugePageBackend(); }

}  // namespace nyra::platform::orvik_board
