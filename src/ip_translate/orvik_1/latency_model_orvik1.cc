// Latencies, release delays and bank lists of the first-generation instructions.
#include "ip_translate/orvik_1/latency_model_orvik1.h"

#include <algorithm>
#include <variant>

namespace nyra::sim {
// Gives the simulator the timing and bank use of an instruction. Latency, ReleaseDelay and Banks
// each visit the instruction variant with a function object that has one overload per instruction
// kind, so a new kind without an overload fails to compile. Nothing is kept between calls: the
// results follow from the arch, the DMA cost and the instruction's own fields.
inline namespace orvik1 {
namespace {

namespace o1 = axo::orvik1;

// Products and sums wrap in 32 bits as the IP's counters do; the result is read as signed.
int32_t Wrap(uint32_t value) { return static_cast<int32_t>(value); }
// Signed parameters are made unsigned before any arithmetic, because signed overflow would be
// undefined where unsigned values wrap.
uint32_t U(int32_t value) { return static_cast<uint32_t>(value); }

// Banks are numbered from 0 within each memory: with a bank size of 2048, address 5000 lies in
// bank 2. The bank size must not be 0.
BankKey DataBank(const axo::Arch& arch, uint32_t addr) {
  return {o1::Mem::DataMem, addr / U(arch.data_mem_bank_size)};
}
BankKey AccBank(const axo::Arch& arch, uint32_t addr) {
  return {o1::Mem::AccMem, addr / U(arch.acc_mem_bank_size)};
}
BankKey WeightBank(const axo::Arch& arch, uint32_t addr) {
  return {o1::Mem::WeightMem, addr / U(arch.weight_mem_bank_size)};
}

// dma is the cost of one pixel or one weight entry, and only the external loads and stores use it.
struct LatencyOf {
  const axo::Arch& arch;
  uint32_t dma;

  int32_t operator()(const o1::Convolution& i) const {
    const uint32_t c = U(arch.channels);
    const uint32_t pixels = i.output_height * i.output_width;
    // The first tap is covered by the fixed part of the sum, so only further taps are multiplied;
    // the small form has none. With 64 channels, a 3 by 3 kernel and 100 pixels the result is 64 +
    // 8 × 100 + 14 + 100 = 978.
    const uint32_t taps = i.is_small ? 0 : i.kernel_height * i.kernel_width - 1;
    // A tap cannot take less than c + 10, however small the output: 16 pixels with 64 channels
    // still cost 74 per tap.
    const uint32_t per_tap = U(std::max(Wrap(c + 10), Wrap(pixels)));
    return Wrap(c + taps * per_tap + 14 + pixels);
  }
  int32_t operator()(const o1::DepthwiseConv& i) const {
    // Dividing last keeps the rounding to one place: a 5 by 5 output with a 3 by 3 kernel gives
    // 225 / 3 = 75, and a product below 3 gives 0.
    return Wrap(i.output_height * i.output_width * i.kernel_height * i.kernel_width / 3);
  }
  int32_t operator()(const o1::LoadTile& i) const {
    return Wrap(i.tile_height * i.tile_width * dma);
  }
  int32_t operator()(const o1::StoreTile& i) const {
    return Wrap(i.tile_height * i.tile_width * dma);
  }
  int32_t operator()(const o1::LoadWeight& i) const { return Wrap(i.count * dma); }
  int32_t operator()(const o1::BiasAddSetup&) const { return 1; }
  int32_t operator()(const o1::ActivationSetup&) const { return 1; }
  int32_t operator()(const o1::RequantizeSetup&) const { return 1; }
  int32_t operator()(const o1::ScaleSetup& i) const { return i.dimension_size; }
  int32_t operator()(const o1::RunPipeline& i) const {
    // The fixed 46 applies even to tiny inputs, so 8 by 8 pixels take 64 + 46 = 110.
    return Wrap(i.input0_height * i.input0_width + 46);
  }
  int32_t operator()(const o1::RunScale& i) const {
    return Wrap(4 * i.output_height * i.output_width);
  }
  int32_t operator()(const o1::RunMaxPool& i) const {
    return Wrap(i.output_height * i.output_width * i.pool_height * i.pool_width);
  }
};

// Release delays do not depend on the size of the work. Only the convolution's varies, with the
// channel count: 64 channels give 142.
struct ReleaseDelayOf {
  const axo::Arch& arch;

  int32_t operator()(const o1::Convolution&) const { return Wrap(2 * U(arch.channels) + 14); }
  int32_t operator()(const o1::DepthwiseConv&) const { return 19; }
  int32_t operator()(const o1::LoadTile&) const { return 1; }
  // A store's release follows its completion in the same cycle.
  int32_t operator()(const o1::StoreTile&) const { return 0; }
  int32_t operator()(const o1::LoadWeight&) const { return 1; }
  int32_t operator()(const o1::BiasAddSetup&) const { return 1; }
  int32_t operator()(const o1::ActivationSetup&) const { return 1; }
  int32_t operator()(const o1::RequantizeSetup&) const { return 1; }
  int32_t operator()(const o1::ScaleSetup&) const { return 1; }
  int32_t operator()(const o1::RunPipeline&) const { return 5; }
  int32_t operator()(const o1::RunScale&) const { return 5; }
  int32_t operator()(const o1::RunMaxPool&) const { return 5; }
};

// Lists the bank of each start address, without following the range that the instruction covers
// from there.
struct BanksOf {
  const axo::Arch& arch;
  BankList& banks;

  // Adds one bank per address, so two destinations in the same bank appear twice.
  void Data(const o1::AddressList& list) const {
    for (uint32_t a : list) banks.push_back(DataBank(arch, a));
  }

  void operator()(const o1::Convolution& i) const {
    banks.push_back(WeightBank(arch, i.weight_addr));
    banks.push_back(DataBank(arch, i.input_addr));
    // Convolutions in these two modes list no accumulator bank; those in the other modes do.
    if (i.reduct_mode == o1::SharedWeight || i.reduct_mode == o1::WideInput) return;
    banks.push_back(AccBank(arch, i.output_addr));
  }
  void operator()(const o1::DepthwiseConv& i) const {
    banks.push_back(WeightBank(arch, i.weight_addr));
    banks.push_back(DataBank(arch, i.input_addr));
    banks.push_back(AccBank(arch, i.output_addr));
  }
  void operator()(const o1::LoadTile& i) const { Data(i.local_addr); }
  void operator()(const o1::StoreTile& i) const { banks.push_back(DataBank(arch, i.local_addr)); }
  void operator()(const o1::LoadWeight& i) const {
    for (uint32_t a : i.dest_addr) banks.push_back(WeightBank(arch, a));
  }
  void operator()(const o1::BiasAddSetup& i) const {
    banks.push_back(WeightBank(arch, i.weight_addr));
  }
  void operator()(const o1::ActivationSetup& i) const {
    banks.push_back(WeightBank(arch, i.weight_addr));
  }
  void operator()(const o1::RequantizeSetup& i) const {
    banks.push_back(WeightBank(arch, i.weight_addr));
  }
  void operator()(const o1::ScaleSetup& i) const {
    banks.push_back(WeightBank(arch, i.weight_addr));
  }
  void operator()(const o1::RunPipeline& i) const {
    banks.push_back(AccBank(arch, i.input0_addr));
    // The second input is listed only for the pattern selectors 2 and 3; for other patterns
    // input1_addr is ignored.
    if (i.pattern_selector == 2 || i.pattern_selector == 3) {
      banks.push_back(DataBank(arch, i.input1_addr));
    }
    Data(i.output_addr);
  }
  void operator()(const o1::RunScale& i) const {
    banks.push_back(DataBank(arch, i.input_addr));
    Data(i.output_addr);
  }
  void operator()(const o1::RunMaxPool& i) const {
    banks.push_back(DataBank(arch, i.input_addr));
    Data(i.output_addr);
  }
};

}  // namespace

int Latency(const axo::Arch& arch, int32_t dma_cost, const o1::Orvik1Instruction& instr) {
  return std::visit(LatencyOf{arch, U(dma_cost)}, instr);
}

int ReleaseDelay(const axo::Arch& arch, const o1::Orvik1Instruction& instr) {
  return std::visit(ReleaseDelayOf{arch}, instr);
}

// Clears the list first, so a caller can pass the same one again without keeping banks of the
// previous instruction.
void Banks(const axo::Arch& arch, const o1::Orvik1Instruction& instr, BankList& banks) {
  banks.clear();
  std::visit(BanksOf{arch, banks}, instr);
}

// Goes through the form above, so both give the same banks in the same order.
BankList Banks(const axo::Arch& arch, const o1::Orvik1Instruction& instr) {
  BankList banks;
  Banks(arch, instr, banks);
  return banks;
}

}  // namespace orvik1
}  // namespace nyra::sim
