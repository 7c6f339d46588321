// The first-generation board's kernel driver as the runtime's PCIe access reaches it: the POSIX
// calls on the driver's device files, and the pinned host memory the board's DMA engine reads and
// writes. A build with NYRA_REAL_ORVIK_DRIVER forwards the calls to the kernel and takes host
// memory from the kernel's hugepages and the address service; the default build talks to the fake
// board (fake_orvik_board.h) and its fake hugepages, which its DMA engine can reach.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "ip-api/orvik-huge-pages/huge_pages.h"

namespace nyra::platform::orvik_board {

struct PcieSys {
  // The POSIX calls of the same names; -1 (or MAP_FAILED) with errno set on failure.
  static int Open(const char* path, int flags);
  static int Ioctl(int fd, unsigned long request, void* argument);
  static void* Mmap(std::size_t length, int protection, int flags, int fd, off_t offset);
  static int Munmap(void* address, std::size_t length);
  static int Fsync(int fd);
  static int Close(int fd);

  // Where the runtime's DMA host memory comes from.
  static HugePageBackend HostPages();
};

}  // namespace nyra::platform::orvik_board
