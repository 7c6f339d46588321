// The first-generation board's DMA manager.
#include "ip-api-orvik/dma_manager.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/orvik_board/pcie_sys.h"

namespace nyra::axo {
namespace {

constexpr std::uint32_t kDmaConfig = 0x90234;
constexpr std::uint32_t kDmaConfigKeep = 0xFFC01FFF;  // clears bits 13 to 21
constexpr std::uint32_t kDmaConfigSet = 0x80000;      // that field holds 0x40
constexpr std::uint32_t kDmaControl = 0xB0000;
constexpr std::uint32_t kDmaAddressLow = 0xB0004;
constexpr std::uint32_t kDmaAddressHigh = 0xB0008;
constexpr std::uint32_t kDmaChannelStride = 20;
constexpr std::uint32_t kDmaStatus = 0xB00A0;
constexpr std::uint32_t kDmaStatus2 = 0xB00A4;
constexpr std::uint32_t kHostToCard = 1;
constexpr std::uint32_t kCardToHost = 3;
constexpr int kPollCounter = 5000000;

constexpr std::uint64_t kFourChannelPiece = 0x1000;
constexpr std::uint64_t kSinglePiece = 0x1000000;
constexpr std::uint64_t kTableAlignment = 4096;

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step) {
  return (value + step - 1) / step * step;
}

std::uint64_t PieceOf(DmaManager::ChainShape shape) {
  return shape == DmaManager::ChainShape::kFourChannel ? kFourChannelPiece : kSinglePiece;
}

// Channel k walks descriptors k, k + 4, ... of a four-channel chain; a single chain walks them
// all on channel 0.
std::size_t LinkDistance(DmaManager::ChainShape shape) {
  return shape == DmaManager::ChainShape::kFourChannel ? 4 : 1;
}

std::uint32_t CompletionMask(DmaManager::ChainShape shape, std::size_t pieces) {
  if (shape == DmaManager::ChainShape::kSingle) return 1;
  return (1u << std::min<std::size_t>(pieces, 4)) - 1;
}

// The descriptor table of a chain of `length` bytes from `host` to `card` whose first
// descriptor lies at card address `table`; fills `addresses` with the descriptors' addresses.
std::vector<std::uint8_t> ChainTable(DmaManager::ChainShape shape, std::uint64_t card,
                                     std::uint64_t host, std::uint64_t length, std::uint64_t table,
                                     std::vector<std::uint64_t>* addresses) {
  if (length > 0xFFFFFFFFu) {
    throw std::invalid_argument("A DMA transfer of " + std::to_string(length) +
                                " bytes exceeds the 4 GiB a chain can move");
  }
  const std::uint64_t piece = PieceOf(shape);
  const std::size_t link = LinkDistance(shape);
  const std::size_t n = (length + piece - 1) / piece;
  std::vector<std::uint8_t> bytes(n * DmaDescInf::kBytes);
  for (std::size_t i = 0; i < n; ++i) {
    // Piece offsets are 32-bit on the board.
    const auto offset = static_cast<std::uint32_t>(i * piece);
    DmaDescInf descriptor{.card_addr = card + offset,
                          .host_addr = host + offset,
                          .length = std::min(piece, length - offset)};
    if (i + link < n) {
      descriptor.flags = DmaDescInf::kNextValid;
      descriptor.next = table + (i + link) * DmaDescInf::kBytes;
    } else {
      descriptor.flags = DmaDescInf::kLast;
    }
    const auto encoded = descriptor.Encode();
    std::memcpy(bytes.data() + i * DmaDescInf::kBytes, encoded.data(), encoded.size());
    if (addresses != nullptr) addresses->push_back(table + i * DmaDescInf::kBytes);
  }
  return bytes;
}

std::uint64_t DdrBase(DdrIndex ddr) { return ddr == 0 ? kDdr0Base : kDdr1Base; }

std::string Hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// A pool block returned when its owner goes, also on an exception.
class PoolBlock {
 public:
  PoolBlock(MemoryPool& pool, DdrIndex index, std::uint64_t address, std::uint64_t size)
      : pool_(pool), index_(index), address_(address), size_(size) {}
  ~PoolBlock() { pool_.Deallocate(index_, address_, static_cast<std::uint32_t>(size_)); }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;

 private:
  MemoryPool& pool_;
  DdrIndex index_;
  std::uint64_t address_;
  std::uint64_t size_;
};

}  // namespace

DmaManager& DmaManager::Instance() {
  static DmaManager manager;
  return manager;
}

DmaManager::DmaManager() : DmaManager(platform::orvik_board::PcieSys::HostPages()) {}

DmaManager::DmaManager(HugePageBackend host_pages)
    : reg_(), ddr0_(MemTarget{0}), ddr1_(MemTarget{1}) {
  reg_.Write32(kDmaConfig, (reg_.Read32(kDmaConfig) & kDmaConfigKeep) | kDmaConfigSet);
  const auto ddr0 = DdrIndex{0};
  const auto ddr1 = DdrIndex{1};
  main_pool_ = std::make_unique<MemoryPool>(std::vector<MemoryPool::AreaDesc>{
      {ddr0, 0x2002804000, 0x1FD7FC000}, {ddr1, 0x6002800000, 0x1FD800000}});
  desc_pool_ = std::make_unique<MemoryPool>(std::vector<MemoryPool::AreaDesc>{
      {ddr0, 0x2000804000, 0x1FFC000}, {ddr1, 0x6000800000, 0x2000000}});
  one_shot_pool_ = std::make_unique<MemoryPool>(std::vector<MemoryPool::AreaDesc>{
      {ddr0, 0x2000000000, 0x800000}, {ddr1, 0x6000000000, 0x800000}});
  huge_page_pool_ = std::make_unique<HugePagePool>(host_pages);
}

void DmaManager::WriteDesc(DdrIndex ddr, std::uint64_t source, std::uint64_t destination,
                           std::uint64_t length) {
  const std::size_t n = (length + kFourChannelPiece - 1) / kFourChannelPiece;
  const auto [table, table_size] = one_shot_pool_->Allocate(ddr, n * DmaDescInf::kBytes);
  const PoolBlock returned(*one_shot_pool_, ddr, table, table_size);
  std::vector<std::uint64_t> descriptors;
  const std::vector<std::uint8_t> bytes =
      ChainTable(ChainShape::kFourChannel, destination, source, length, table, &descriptors);
  Memory(ddr).WriteMemory(table - DdrBase(ddr), bytes);
  StartChain(descriptors, std::min<std::size_t>(n, 4), kHostToCard,
             CompletionMask(ChainShape::kFourChannel, n));
}

void DmaManager::PrepareTransfer(TransactionInf& transfer, ChainShape shape, std::uint64_t length) {
  const std::uint64_t piece = PieceOf(shape);
  const std::size_t n = (length + piece - 1) / piece;
  const std::uint64_t table_bytes = RoundUp(n * DmaDescInf::kBytes, kTableAlignment);
  const auto [table, table_size] = desc_pool_->Allocate(transfer.ddr, table_bytes);
  transfer.table_addr = table;
  transfer.table_size = table_size;
  transfer.table_ddr = transfer.ddr;

  const HostBlock scratch = huge_page_pool_->Allocate(table_bytes);
  const PoolBlock returned(huge_page_pool_->Pool(), static_cast<DdrIndex>(scratch.page),
                           scratch.virt, scratch.size);
  std::vector<std::uint64_t> descriptors;
  const std::vector<std::uint8_t> bytes =
      ChainTable(shape, transfer.card_addr, transfer.host_phys, length, table, &descriptors);
  if (!bytes.empty())
    std::memcpy(reinterpret_cast<void*>(scratch.virt), bytes.data(), bytes.size());
  transfer.desc_addrs = std::move(descriptors);
  transfer.completion_mask = static_cast<std::int32_t>(CompletionMask(shape, n));
  WriteDesc(transfer.table_ddr, scratch.phys, table, table_bytes);
}

void DmaManager::StartTransfer(const TransactionInf& transfer, ChainShape shape) {
  const std::size_t n = transfer.desc_addrs.size();
  if (shape == ChainShape::kFourChannel) {
    StartChain(transfer.desc_addrs, std::min<std::size_t>(n, 4), kHostToCard,
               static_cast<std::uint32_t>(transfer.completion_mask));
    return;
  }
  StartChain(transfer.desc_addrs, std::min<std::size_t>(n, 1), kCardToHost,
             static_cast<std::uint32_t>(transfer.completion_mask));
}

void DmaManager::StartChain(const std::vector<std::uint64_t>& descriptors, std::size_t channels,
                            std::uint32_t control, std::uint32_t mask) {
  reg_.Write32(kDmaStatus, 0xFFFF);
  reg_.Write32(kDmaStatus2, 0xFFFF);
  for (std::uint32_t k = 0; k < channels; ++k) {
    reg_.Write32(kDmaAddressLow + kDmaChannelStride * k,
                 static_cast<std::uint32_t>(descriptors[k]));
    reg_.Write32(kDmaAddressHigh + kDmaChannelStride * k,
                 static_cast<std::uint32_t>(descriptors[k] >> 32));
    reg_.Write32(kDmaControl + kDmaChannelStride * k, control);
  }
  std::uint32_t status = 0;
  for (int counter = kPollCounter; --counter > 0;) {
    status = reg_.Read32(kDmaStatus);
    if (status == mask) return;
  }
  throw std::runtime_error("DMA transfer did not complete: register 0xB00A0 reads " + Hex(status) +
                           " after " + std::to_string(kPollCounter - 1) + " reads, expected " +
                           Hex(mask));
}

}  // namespace nyra::axo
