// A prepared transfer of the board runtime that owns what it took from the DMA manager's pools:
// its host block, its card area (unless the area lies in the I/O block) and its descriptor
// table, all returned when it goes, also when the runtime's construction fails part-way.
#pragma once

#include <cstdint>

#include "ip-api-orvik/dma_manager.h"

namespace nyra::axo {

class OwnedTransaction {
 public:
  // Owns nothing; its host pointer is null.
  OwnedTransaction() = default;
  explicit OwnedTransaction(DmaManager& manager) : manager_(&manager) {}
  ~OwnedTransaction() { Release(); }
  OwnedTransaction(OwnedTransaction&& other) noexcept;
  OwnedTransaction& operator=(OwnedTransaction&& other) noexcept;

  // A zero-filled host block of `size` bytes from the hugepage pool.
  void TakeHostBlock(std::uint64_t size);
  // A card area of `size` bytes of its own from the main pool in `ddr`.
  void TakeCardArea(DdrIndex ddr, std::uint64_t size);
  // `size` bytes at `offset` in the I/O block at card address `block` in `ddr`.
  void UseBlockArea(DdrIndex ddr, std::uint64_t block, std::uint64_t offset, std::uint64_t size);
  // The chain of `length` bytes and its descriptor table.
  void Prepare(DmaManager::ChainShape shape, std::uint64_t length);

  const DmaManager::TransactionInf& Inf() const { return inf_; }
  bool OwnsNothing() const { return manager_ == nullptr; }

 private:
  void Release() noexcept;

  DmaManager* manager_ = nullptr;
  DmaManager::TransactionInf inf_;
};

}  // namespace nyra::axo
