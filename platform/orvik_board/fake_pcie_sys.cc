// The driver seam routed to the fake board.
#include "platform/orvik_board/fake_orvik_board.h"
#include "platform/orvik_board/pcie_sys.h"

namespace nyra::platform::orvik_board {

// Passes each driver call, arguments unchanged, to the board that Instance() returns and hands
// back its result, so a test's injected failures and the runtime's calls meet in one object.
int PcieSys::Open(const char* path, int flags) {
  return FakeOrvikBoard::Instance().Open(path, flags);
}

int PcieSys::Ioctl(int fd, unsigned long request, void* argument) {
  return FakeOrvikBoard::Instance().Ioctl(fd, request, argument);
}

void* PcieSys::Mmap(std::size_t length, int protection, int flags, int fd, off_t offset) {
  return FakeOrvikBoard::Instance().Mmap(length, protection, flags, fd, offset);
}

int PcieSys::Munmap(void* address, std::size_t length) {
  return FakeOrvikBoard::Instance().Munmap(address, length);
}

int PcieSys::Fsync(int fd) { return FakeOrvikBoard::Instance().Fsync(fd); }

int PcieSys::Close(int fd) { return FakeOrvikBoard::Instance().Close(fd); }

// Must come from the same board, whose DMA engine finds these pages through its fake physical map.
HugePageBackend PcieSys::HostPages() { return FakeOrvikBoard::Instance().HostPages(); }

}  // namespace nyra::platform::orvik_board
