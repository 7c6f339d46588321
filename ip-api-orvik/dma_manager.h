// The first-generation board as one object per process: the register and memory connections,
// the pools that divide the two DDRs, the hugepage pool of DMA host memory, one-shot copies to
// the card, and the preparing and starting of the descriptor-chain transfers that the board
// runtime sets up once per function and starts at every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "ip-api-orvik/dma_descriptor.h"
#include "ip-api-orvik/huge_page_pool.h"
#include "ip-api-orvik/orvik-pcie/pcie_connection.h"
#include "ip-api/memory_pool.h"
#include "ip-api/orvik-huge-pages/huge_pages.h"

namespace nyra::axo {

// Card addresses of the two DDRs (8 GiB each), as the DMA engine and the IP see them.
inline constexpr std::uint64_t kDdr0Base = 0x2000000000;
inline constexpr std::uint64_t kDdr1Base = 0x6000000000;
// What the IP is given for a card address: the address moved by this much.
inline constexpr std::uint64_t kIpViewOffset = 0x2000000000;

class DmaManager {
 public:
  using DmaDescInf = axo::DmaDescInf;

  // One prepared transfer between a host block and a card area.
  struct TransactionInf {
    DdrIndex ddr{};
    std::uint64_t card_addr = 0;
    std::uint64_t ip_addr = 0;  // card_addr + kIpViewOffset
    std::uint64_t card_size = 0;
    std::int32_t host_page = 0;
    std::uint8_t* host_ptr = nullptr;  // the buffer InputPtr and OutputPtr hand out
    std::uint64_t host_phys = 0;
    std::uint64_t host_size = 0;
    // The card area lies in the function's I/O block and is not returned on its own.
    bool in_block = true;
    std::uint64_t table_size = 0;
    std::uint64_t table_addr = 0;
    DdrIndex table_ddr{};
    std::vector<std::uint64_t> desc_addrs;  // card address of every descriptor, in table order
    std::int32_t completion_mask = 0;       // what 0xB00A0 reads when the transfer has finished
  };

  // Four-channel chains move 4096-byte pieces, descriptor i linking to i + 4 so that channel k
  // walks k, k + 4, ...; single chains move 16 MiB pieces on channel 0, i linking to i + 1.
  enum class ChainShape { kFourChannel, kSingle };

  // How long the board runtime waits for the IP and for the management controller.
  static constexpr std::chrono::milliseconds kDefaultWaitLimit{60000};

  // The process's manager, built on the first call; a failed build is tried again at the next.
  static DmaManager& Instance();

  // Opens the connections, sets the DMA configuration register, divides the DDRs and maps the
  // first hugepage from `host_pages` (by default the board driver's host memory: the kernel's
  // hugepages, or the fake board's).
  DmaManager();
  explicit DmaManager(HugePageBackend host_pages);
  DmaManager(const DmaManager&) = delete;
  DmaManager& operator=(const DmaManager&) = delete;

  MemoryPool& MainPool() { return *main_pool_; }
  MemoryPool& DescriptorPool() { return *desc_pool_; }
  MemoryPool& OneShotPool() { return *one_shot_pool_; }
  HugePagePool& HostPool() { return *huge_page_pool_; }
  PcieRegConnection& Registers() { return reg_; }
  // The window connection of a DDR, which takes offsets from the DDR's base.
  PcieMemConnection& Memory(DdrIndex ddr) { return ddr == 0 ? ddr0_ : ddr1_; }

  // Copies `length` bytes from host physical address `source` to card address `destination`
  // in `ddr` through a short-lived four-channel chain, and waits for it.
  void WriteDesc(DdrIndex ddr, std::uint64_t source, std::uint64_t destination,
                 std::uint64_t length);

  // Builds the chain of `length` bytes between the record's card area and host block and copies
  // its descriptor table to the card. The table is recorded in `transfer` as soon as it is
  // taken from the descriptor pool, so that whoever owns the record can return it.
  void PrepareTransfer(TransactionInf& transfer, ChainShape shape, std::uint64_t length);
  // Starts a prepared chain (control 1 for four channels, 3 for a single chain) and waits for its
  // completion mask. Throws std::runtime_error naming the expected and the last mask when it has
  // not shown after 4999999 reads of 0xB00A0.
  void StartTransfer(const TransactionInf& transfer, ChainShape shape);

  std::chrono::milliseconds WaitLimit() const { return wait_limit_; }
  void SetWaitLimit(std::chrono::milliseconds limit) { wait_limit_ = limit; }

 private:
  void StartChain(const std::vector<std::uint64_t>& descriptors, std::size_t channels,
                  std::uint32_t control, std::uint32_t mask);

  std::unique_ptr<MemoryPool> main_pool_;
  std::unique_ptr<MemoryPool> desc_pool_;
  std::unique_ptr<MemoryPool> one_shot_pool_;
  std::unique_ptr<HugePagePool> huge_page_pool_;
  PcieRegConnection reg_;
  PcieMemConnection ddr0_;
  PcieMemConnection ddr1_;
  std::chrono::milliseconds wait_limit_ = kDefaultWaitLimit;
};

}  // namespace nyra::axo
