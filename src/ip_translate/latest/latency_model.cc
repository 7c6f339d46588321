// Latencies, release delays and bank lists of the generic IP instructions.
#include "ip_translate/latest/latency_model.h"

#include <algorithm>
#include <variant>

namespace nyra::sim {
inline namespace latest {
namespace {

// Products and sums wrap in 32 bits as the IP's counters do; the result is read as signed.
int32_t Wrap(uint32_t value) { return static_cast<int32_t>(value); }
uint32_t U(int32_t value) { return static_cast<uint32_t>(value); }

BankKey DataBank(const axo::Arch& arch, uint32_t addr) {
  return {axo::Mem::DataMem, addr / U(arch.data_mem_bank_size)};
}
BankKey AccBank(const axo::Arch& arch, uint32_t addr) {
  return {axo::Mem::AccMem, addr / U(arch.acc_mem_bank_size)};
}
BankKey WeightBank(const axo::Arch& arch, uint32_t addr) {
  return {axo::Mem::WeightMem, addr / U(arch.weight_mem_bank_size)};
}

void AppendDataBanks(const axo::Arch& arch, const axo::AddressList& list, BankList& banks) {
  for (uint32_t a : list) banks.push_back(DataBank(arch, a));
}

struct LatencyOf {
  const axo::Arch& arch;
  uint32_t dma;

  int32_t operator()(const axo::Convolution& i) const {
    const uint32_t c = U(arch.channels);
    const uint32_t pixels = i.output_height * i.output_width;
    const uint32_t taps = i.is_small ? 0 : i.kernel_height * i.kernel_width - 1;
    const uint32_t per_tap = U(std::max(Wrap(c + 10), Wrap(pixels)));
    return Wrap(c + taps * per_tap + 14 + pixels);
  }
  int32_t operator()(const axo::DepthwiseConv& i) const {
    return Wrap(i.output_height * i.output_width * i.kernel_height * i.kernel_width / 3);
  }
  int32_t operator()(const axo::LoadTile& i) const {
    return Wrap(i.tile_height * i.tile_width * dma);
  }
  int32_t operator()(const axo::StoreTile& i) const {
    return Wrap(i.tile_height * i.tile_width * dma);
  }
  int32_t operator()(const axo::LoadWeight& i) const { return Wrap(i.count * dma); }
  int32_t operator()(const axo::BiasAddSetup&) const { return 1; }
  int32_t operator()(const axo::ActivationSetup&) const { return 1; }
  int32_t operator()(const axo::RequantizeSetup&) const { return 1; }
  int32_t operator()(const axo::ScaleSetup& i) const { return i.dimension_size; }
  int32_t operator()(const axo::RunPipeline& i) const {
    return Wrap(i.input0_height * i.input0_width + 46);
  }
  int32_t operator()(const axo::RunScale& i) const {
    return Wrap(4 * i.output_height * i.output_width);
  }
  int32_t operator()(const axo::RunMaxPool& i) const {
    return Wrap(i.output_height * i.output_width * i.pool_height * i.pool_width);
  }
};

struct ReleaseDelayOf {
  const axo::Arch& arch;

  int32_t operator()(const axo::Convolution&) const { return Wrap(2 * U(arch.channels) + 14); }
  int32_t operator()(const axo::DepthwiseConv&) const { return 19; }
  int32_t operator()(const axo::LoadTile&) const { return 1; }
  // A store's release follows its completion at the same time.
  int32_t operator()(const axo::StoreTile&) const { return 0; }
  int32_t operator()(const axo::LoadWeight&) const { return 1; }
  int32_t operator()(const axo::BiasAddSetup&) const { return 1; }
  int32_t operator()(const axo::ActivationSetup&) const { return 1; }
  int32_t operator()(const axo::RequantizeSetup&) const { return 1; }
  int32_t operator()(const axo::ScaleSetup&) const { return 1; }
  int32_t operator()(const axo::RunPipeline&) const { return 5; }
  int32_t operator()(const axo::RunScale&) const { return 5; }
  int32_t operator()(const axo::RunMaxPool&) const { return 5; }
};

struct BanksOf {
  const axo::Arch& arch;
  BankList& banks;

  void operator()(const axo::Convolution& i) const { AppendBanks(arch, i, banks); }
  void operator()(const axo::DepthwiseConv& i) const {
    banks.push_back(WeightBank(arch, i.weight_addr));
    banks.push_back(DataBank(arch, i.input_addr));
    banks.push_back(AccBank(arch, i.output_addr));
  }
  void operator()(const axo::LoadTile& i) const { AppendBanks(arch, i, banks); }
  void operator()(const axo::StoreTile& i) const { banks.push_back(DataBank(arch, i.local_addr)); }
  void operator()(const axo::LoadWeight& i) const { AppendBanks(arch, i, banks); }
  void operator()(const axo::BiasAddSetup& i) const {
    banks.push_back(WeightBank(arch, i.weight_addr));
  }
  void operator()(const axo::ActivationSetup& i) const {
    banks.push_back(WeightBank(arch, i.weight_addr));
  }
  void operator()(const axo::RequantizeSetup& i) const {
    banks.push_back(WeightBank(arch, i.weight_addr));
  }
  void operator()(const axo::ScaleSetup& i) const {
    banks.push_back(WeightBank(arch, i.weight_addr));
  }
  void operator()(const axo::RunPipeline& i) const { AppendBanks(arch, i, banks); }
  void operator()(const axo::RunScale& i) const { AppendBanks(arch, i, banks); }
  void operator()(const axo::RunMaxPool& i) const { AppendBanks(arch, i, banks); }
};

}  // namespace

int Latency(const axo::Arch& arch, int32_t dma_beats_per_pixel, const SimInstruction& instr) {
  return std::visit(LatencyOf{arch, U(dma_beats_per_pixel)}, instr.instruction);
}

int ReleaseDelay(const axo::Arch& arch, const SimInstruction& instr) {
  return std::visit(ReleaseDelayOf{arch}, instr.instruction);
}

void Banks(const axo::Arch& arch, const SimInstruction& instr, BankList& banks) {
  banks.clear();
  std::visit(BanksOf{arch, banks}, instr.instruction);
}

BankList Banks(const axo::Arch& arch, const SimInstruction& instr) {
  BankList banks;
  Banks(arch, instr, banks);
  return banks;
}

void AppendBanks(const axo::Arch& arch, const axo::Convolution& i, BankList& banks) {
  banks.push_back(WeightBank(arch, i.weight_addr));
  banks.push_back(DataBank(arch, i.input_addr));
  if (i.reduct_mode == axo::SharedWeight || i.reduct_mode == axo::WideInput) return;
  banks.push_back(AccBank(arch, i.output_addr));
}

void AppendBanks(const axo::Arch& arch, const axo::LoadTile& i, BankList& banks) {
  AppendDataBanks(arch, i.local_addr, banks);
}

void AppendBanks(const axo::Arch& arch, const axo::LoadWeight& i, BankList& banks) {
  for (uint32_t a : i.dest_addr) banks.push_back(WeightBank(arch, a));
}

void AppendBanks(const axo::Arch& arch, const axo::RunPipeline& i, BankList& banks) {
  banks.push_back(AccBank(arch, i.input0_addr));
  // Selectors 4 and above read the second input from data memory.
  if (i.pattern_selector >= 4) banks.push_back(DataBank(arch, i.input1_addr));
  AppendDataBanks(arch, i.output_addr, banks);
}

void AppendBanks(const axo::Arch& arch, const axo::RunScale& i, BankList& banks) {
  banks.push_back(DataBank(arch, i.input_addr));
  AppendDataBanks(arch, i.output_addr, banks);
}

void AppendBanks(const axo::Arch& arch, const axo::RunMaxPool& i, BankList& banks) {
  banks.push_back(DataBank(arch, i.input_addr));
  AppendDataBanks(arch, i.output_addr, banks);
}

}  // namespace latest
}  // namespace nyra::sim
