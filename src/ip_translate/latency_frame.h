// The timing the generic and the first-generation IP give their instructions alike: how long
// each instruction keeps its unit busy, how much later its semaphore signals and bank releases
// follow, and which memory banks it holds from its start until that release. Templates over a
// generation's encoding traits `E` (its record types, `E::Units::Mem` and `E::ReadsInput1`,
// axo/*/encoding_traits.h) and its architecture record `A`; each generation's latency model
// visits its instruction variant with them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

namespace nyra::sim::timing {

// Products and sums wrap in 32 bits as the IP's counters do; the result is read as signed.
inline int32_t Wrap(uint32_t value) { return static_cast<int32_t>(value); }
inline uint32_t U(int32_t value) { return static_cast<uint32_t>(value); }

// The reduct_mode values of a chain that shares weights or widens the input, the same in every
// generation: such a convolution writes no accumulator bank of its own.
inline constexpr uint32_t kSharedWeight = 1;
inline constexpr uint32_t kWideInput = 2;

// Cycles from start to completion. `dma` is the cycles a pixel of a DMA transfer takes.
template <typename E, typename A>
struct LatencyOf {
  const A& arch;
  uint32_t dma;

  int32_t operator()(const typename E::Convolution& i) const {
    const uint32_t c = U(arch.channels);
    const uint32_t pixels = i.output_height * i.output_width;
    const uint32_t taps = i.is_small ? 0 : i.kernel_height * i.kernel_width - 1;
    const uint32_t per_tap = U(std::max(Wrap(c + 10), Wrap(pixels)));
    return Wrap(c + taps * per_tap + 14 + pixels);
  }
  int32_t operator()(const typename E::DepthwiseConv& i) const {
    return Wrap(i.output_height * i.output_width * i.kernel_height * i.kernel_width / 3);
  }
  int32_t operator()(const typename E::LoadTile& i) const {
    return Wrap(i.tile_height * i.tile_width * dma);
  }
  int32_t operator()(const typename E::StoreTile& i) const {
    return Wrap(i.tile_height * i.tile_width * dma);
  }
  int32_t operator()(const typename E::LoadWeight& i) const { return Wrap(i.count * dma); }
  int32_t operator()(const typename E::BiasAddSetup&) const { return 1; }
  int32_t operator()(const typename E::ActivationSetup&) const { return 1; }
  int32_t operator()(const typename E::RequantizeSetup&) const { return 1; }
  int32_t operator()(const typename E::ScaleSetup& i) const { return i.dimension_size; }
  int32_t operator()(const typename E::RunPipeline& i) const {
    return Wrap(i.input0_height * i.input0_width + 46);
  }
  int32_t operator()(const typename E::RunScale& i) const {
    return Wrap(4 * i.output_height * i.output_width);
  }
  int32_t operator()(const typename E::RunMaxPool& i) const {
    return Wrap(i.output_height * i.output_width * i.pool_height * i.pool_width);
  }
};

// Cycles from completion to the release of the instruction's signals and banks.
template <typename E, typename A>
struct ReleaseDelayOf {
  const A& arch;

  int32_t operator()(const typename E::Convolution&) const {
    return Wrap(2 * U(arch.channels) + 14);
  }
  int32_t operator()(const typename E::DepthwiseConv&) const { return 19; }
  int32_t operator()(const typename E::LoadTile&) const { return 1; }
  // A store's release follows its completion in the same cycle.
  int32_t operator()(const typename E::StoreTile&) const { return 0; }
  int32_t operator()(const typename E::LoadWeight&) const { return 1; }
  int32_t operator()(const typename E::BiasAddSetup&) const { return 1; }
  int32_t operator()(const typename E::ActivationSetup&) const { return 1; }
  int32_t operator()(const typename E::RequantizeSetup&) const { return 1; }
  int32_t operator()(const typename E::ScaleSetup&) const { return 1; }
  int32_t operator()(const typename E::RunPipeline&) const { return 5; }
  int32_t operator()(const typename E::RunScale&) const { return 5; }
  int32_t operator()(const typename E::RunMaxPool&) const { return 5; }
};

// Appends the instruction's banks to `banks`, each as (its memory's bank-0 Mem, bank number),
// in a fixed order; a bank named by two addresses is listed twice.
template <typename E, typename A>
struct BanksOf {
  using Mem = typename E::Units::Mem;
  using BankList = std::vector<std::tuple<Mem, uint32_t>>;

  const A& arch;
  BankList& banks;

  void Data(uint32_t addr) const {
    banks.push_back({Mem::DataMem, addr / U(arch.data_mem_bank_size)});
  }
  void Acc(uint32_t addr) const {
    banks.push_back({Mem::AccMem, addr / U(arch.acc_mem_bank_size)});
  }
  void Weight(uint32_t addr) const {
    banks.push_back({Mem::WeightMem, addr / U(arch.weight_mem_bank_size)});
  }
  void Data(const typename E::Units::AddressList& list) const {
    for (uint32_t a : list) Data(a);
  }

  void operator()(const typename E::Convolution& i) const {
    Weight(i.weight_addr);
    Data(i.input_addr);
    if (i.reduct_mode == kSharedWeight || i.reduct_mode == kWideInput) return;
    Acc(i.output_addr);
  }
  void operator()(const typename E::DepthwiseConv& i) const {
    Weight(i.weight_addr);
    Data(i.input_addr);
    Acc(i.output_addr);
  }
  void operator()(const typename E::LoadTile& i) const { Data(i.local_addr); }
  void operator()(const typename E::StoreTile& i) const { Data(i.local_addr); }
  void operator()(const typename E::LoadWeight& i) const {
    for (uint32_t a : i.dest_addr) Weight(a);
  }
  void operator()(const typename E::BiasAddSetup& i) const { Weight(i.weight_addr); }
  void operator()(const typename E::ActivationSetup& i) const { Weight(i.weight_addr); }
  void operator()(const typename E::RequantizeSetup& i) const { Weight(i.weight_addr); }
  void operator()(const typename E::ScaleSetup& i) const { Weight(i.weight_addr); }
  void operator()(const typename E::RunPipeline& i) const {
    Acc(i.input0_addr);
    if (E::ReadsInput1(i)) Data(i.input1_addr);
    Data(i.output_addr);
  }
  void operator()(const typename E::RunScale& i) const {
    Data(i.input_addr);
    Data(i.output_addr);
  }
  void operator()(const typename E::RunMaxPool& i) const {
    Data(i.input_addr);
    Data(i.output_addr);
  }
};

}  // namespace nyra::sim::timing
