// Prepared transfers that return their pool blocks.
#include "ip-api-orvik/owned_transaction.h"

#include <utility>

namespace nyra::axo {

// Records each pool allocation of a transfer in one structure and returns them together. A
// non-null manager pointer marks ownership; moving clears it in the source, whose structure may
// still hold the old addresses, so nothing is returned twice. The host block and card area are
// chosen first, then the chain is prepared from them.
OwnedTransaction::OwnedTransaction(OwnedTransaction&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)), inf_(std::move(other.inf_)) {}

OwnedTransaction& OwnedTransaction::operator=(OwnedTransaction&& other) noexcept {
  // Without this test a self-move would return the object's own blocks and lose its manager.
  if (this == &other) return *this;
  // The old blocks go back before the structure that describes them is overwritten; otherwise they
  // would be lost to the pools.
  Release();
  manager_ = std::exchange(other.manager_, nullptr);
  inf_ = std::move(other.inf_);
  return *this;
}

// Needs a manager, so it must not be called on an object that owns nothing. A second call would
// overwrite the record of the first block, which could then no longer be returned.
void OwnedTransaction::TakeHostBlock(std::uint64_t size) {
  const HostBlock block = manager_->HostPool().Allocate(size);
  inf_.host_page = block.page;
  inf_.host_ptr = reinterpret_cast<std::uint8_t*>(block.virt);
  inf_.host_phys = block.phys;
  // Keeps the size the pool reports, not the one requested, because Release hands this number
  // back.
  inf_.host_size = block.size;
}

void OwnedTransaction::TakeCardArea(DdrIndex ddr, std::uint64_t size) {
  const auto [address, taken] = manager_->MainPool().Allocate(ddr, size);
  inf_.ddr = ddr;
  inf_.card_addr = address;
  // The same memory as the IP addresses it, a fixed offset above the card address.
  inf_.ip_addr = address + kIpViewOffset;
  inf_.card_size = taken;
  inf_.in_block = false;
}

void OwnedTransaction::UseBlockArea(DdrIndex ddr, std::uint64_t block, std::uint64_t offset,
                                    std::uint64_t size) {
  inf_.ddr = ddr;
  inf_.card_addr = block + offset;
  inf_.ip_addr = block + kIpViewOffset + offset;
  inf_.card_size = size;
  // Marks the area as borrowed, so Release leaves it to the owner of the block. For a block at
  // 0x1000 and offset 0x200 the card address is 0x1200.
  inf_.in_block = true;
}

void OwnedTransaction::Prepare(DmaManager::ChainShape shape, std::uint64_t length) {
  manager_->PrepareTransfer(inf_, shape, length);
}

void OwnedTransaction::Release() noexcept {
  if (manager_ == nullptr) return;
  // Pool sizes are 32-bit: no block of this runtime reaches 4 GiB.
  if (!inf_.in_block) {
    manager_->MainPool().Deallocate(inf_.ddr, inf_.card_addr,
                                    static_cast<std::uint32_t>(inf_.card_size));
  }
  if (inf_.host_ptr != nullptr) {
    // The host pool is indexed by page, so the page number stands in the place of the DDR index.
    manager_->HostPool().Pool().Deallocate(static_cast<DdrIndex>(inf_.host_page),
                                           reinterpret_cast<std::uint64_t>(inf_.host_ptr),
                                           static_cast<std::uint32_t>(inf_.host_size));
  }
  if (inf_.table_size != 0) {
    manager_->DescriptorPool().Deallocate(inf_.table_ddr, inf_.table_addr,
                                          static_cast<std::uint32_t>(inf_.table_size));
  }
  // Cleared last, since the calls above need it; a second Release then returns at once.
  manager_ = nullptr;
}

}  // namespace nyra::axo
