// A fake first-generation board behind the driver seam (pcie_sys.h), for tests of the runtime.
// The driver side: the device files /dev/orvik_pcie_0 (registers), _1 (DDR 0) and _2 (DDR 1),
// opened read-write; 4 MiB windows mapped from the memory files; the requests 0xF001 to 0xF004
// with their records; fsync. The board side: 32-bit registers (0 until written), two sparse
// 8 GiB DDRs (0 until written), a DMA engine that walks a channel's 64-byte descriptors when the
// channel is started and then sets the channel's bit in 0xB00A0 (cleared by writing ones), an IP
// that runs the test's model when 0 is written to 0x19000 and then reads 0x1FFFF in 0x19008, and
// a management controller that answers a power request (0xAB00000A in 0x10020) after a number of
// IP runs by leaving its records at DDR 0 offset 0 and 0xDD000000 (or 0xEE000000) in 0x10020.
// Failures can be injected at every step. Host memory comes from fake hugepages, which the DMA
// engine reaches through the fake physical map. Driven from one thread at a time.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ip-api/orvik-huge-pages/huge_pages.h"
#include "platform/hugepages/fake_huge_pages.h"

namespace nyra::platform::orvik_board {

inline constexpr std::uint64_t kDdr0Base = 0x2000000000;
inline constexpr std::uint64_t kDdr1Base = 0x6000000000;
inline constexpr std::uint64_t kDdrBytes = std::uint64_t{8} << 30;
inline constexpr std::size_t kWindowBytes = 0x400000;

class FakeOrvikBoard {
 public:
  // Runs the IP once: reads the programmed registers and the card memory, writes the results.
  using IpModel = std::function<void(FakeOrvikBoard& board)>;

  // One call on the driver. Register requests are recorded only while RecordRegisters is on.
  struct Event {
    enum class Kind { kOpen, kMmap, kRequest, kFsync, kMunmap, kClose };
    Kind kind;
    int image = -1;             // 0 registers, 1 DDR 0, 2 DDR 1; -1 for an unknown file
    int flags = 0;              // open or mmap flags
    int protection = 0;         // mmap
    std::size_t size = 0;       // mmap and munmap length
    unsigned long number = 0;   // request number
    std::uint32_t value = 0;    // register value written, or read back
    std::uint32_t length = 0;   // memory chunk length
    std::uint64_t address = 0;  // register or device address
    int result = 0;
  };

  // One channel start of the DMA engine.
  struct ChainRun {
    int channel;
    std::uint32_t control;                   // 1 host to card, 3 card to host
    std::vector<std::uint64_t> descriptors;  // card addresses walked
    std::uint64_t bytes = 0;
    bool completed = false;
    std::string fault;  // why the engine stopped, when it did
  };

  static FakeOrvikBoard& Instance();
  ~FakeOrvikBoard();
  FakeOrvikBoard(const FakeOrvikBoard&) = delete;
  FakeOrvikBoard& operator=(const FakeOrvikBoard&) = delete;

  // Registers, memories, failures, the model, the management controller, the hugepage sizes and
  // the records back to their first state. Open files and mapped windows stay, so that a runtime
  // built earlier in the process keeps its connections.
  void Reset();
  void SetIpModel(IpModel model);

  std::uint32_t Register(std::uint32_t address) const;
  // The low word at `address`, the high word at `address` + 4.
  std::uint64_t Register64(std::uint32_t address) const;
  void SetRegister(std::uint32_t address, std::uint32_t value);

  // Card memory by card address (DDR 0 at kDdr0Base, DDR 1 at kDdr1Base); std::out_of_range
  // outside them.
  void ReadCard(std::uint64_t card_address, void* data, std::uint64_t size) const;
  std::vector<std::uint8_t> ReadCard(std::uint64_t card_address, std::uint64_t size) const;
  void WriteCard(std::uint64_t card_address, const void* data, std::uint64_t size);

  // Opening device file `image` fails with `error`.
  void FailOpen(int image, int error);
  void FailMmap(int error);
  // The nth request of `number` from now on (counted from 1) returns `result` with `error`.
  void FailRequest(unsigned long number, int nth, int result = -1, int error = EIO);
  // Off: started channels walk their chains but never report completion.
  void SetDmaCompletes(bool completes);
  // Off: 0x19008 stays 0 after a start.
  void SetIpFinishes(bool finishes);
  // The management controller answers after `runs` IP runs with `records` (or with failure).
  void SetBmc(int runs, std::vector<std::uint8_t> records, bool fails = false);

  void RecordRegisters(bool on);
  const std::vector<Event>& Events() const { return events_; }
  void ClearEvents() { events_.clear(); }
  const std::vector<ChainRun>& ChainRuns() const { return chain_runs_; }
  int IpRuns() const { return ip_runs_; }
  int BmcRequests() const { return bmc_requests_; }
  const std::string& IpModelError() const { return ip_model_error_; }
  std::size_t OpenFiles() const { return files_.size(); }

  // The hugepage sizes the fake kernel offers (default 2 MiB and 1 GiB), for runtimes built
  // from now on.
  void SetHugePageSizes(const std::vector<std::uint64_t>& sizes);
  HugePageBackend HostPages() const;

  // The driver side, reached through PcieSys.
  int Open(const char* path, int flags);
  int Ioctl(int fd, unsigned long request, void* argument);
  void* Mmap(std::size_t length, int protection, int flags, int fd, off_t offset);
  int Munmap(void* address, std::size_t length);
  int Fsync(int fd);
  int Close(int fd);

 private:
  struct File {
    int image;
    void* window = nullptr;
  };
  struct Failure {
    int nth;
    int result;
    int error;
  };
  // A sparse memory of 64 KiB pages.
  class Ddr {
   public:
    void Read(std::uint64_t offset, void* data, std::uint64_t size) const;
    void Write(std::uint64_t offset, const void* data, std::uint64_t size);
    void Clear() { pages_.clear(); }

   private:
    std::map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> pages_;
  };

  FakeOrvikBoard();
  int Fail(int error);
  bool TakeFailure(unsigned long number, int* result);
  int RegisterRequest(const File& file, unsigned long request, void* argument);
  int MemoryRequest(const File& file, unsigned long request, void* argument);
  void WriteRegister(std::uint32_t address, std::uint32_t value);
  void StartChannel(int channel, std::uint32_t control);
  void RunIp();
  // The memory and offset of a card address range; null when outside both DDRs.
  Ddr* Locate(std::uint64_t card_address, std::uint64_t size, std::uint64_t* offset);
  const Ddr* Locate(std::uint64_t card_address, std::uint64_t size, std::uint64_t* offset) const;

  std::map<std::uint32_t, std::uint32_t> registers_;
  Ddr ddr_[2];
  IpModel model_;
  std::string ip_model_error_;
  int ip_runs_ = 0;

  std::map<int, int> open_failures_;
  int mmap_failure_ = 0;
  std::map<unsigned long, Failure> request_failures_;
  std::map<unsigned long, int> request_counts_;
  bool dma_completes_ = true;
  bool ip_finishes_ = true;

  bool bmc_armed_ = false;
  int bmc_runs_ = 1;
  int bmc_seen_ = 0;
  int bmc_requests_ = 0;
  bool bmc_fails_ = false;
  std::vector<std::uint8_t> bmc_records_;

  bool record_registers_ = false;
  std::vector<Event> events_;
  std::vector<ChainRun> chain_runs_;

  std::map<int, File> files_;
  int next_fd_ = 1000;

  std::filesystem::path sysfs_dir_;
  FakeHugePageProvider provider_;
  FakePhysAddrResolver resolver_;
};

}  // namespace nyra::platform::orvik_board
