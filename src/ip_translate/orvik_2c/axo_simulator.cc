// The main-IP simulator's memories and its timing, bank and functional hooks.
#include "ip_translate/orvik_2c/axo_simulator.h"

#include <algorithm>
#include <cstdlib>

#include "ip_translate/orvik_2c/instruction_timing.h"

namespace nyra::sim {

// Sizes the per-lane data, weight and accumulator memories and the activation states of the
// main-IP simulator, and supplies its timing, bank and execution hooks. The base part is built
// first, so arch_ can be read when the reduction group count and the memory sizes are derived from
// it. SetTraceTransactions pairs the unit counts in arch_ with the memory targets that the
// constructor stored in mem_targets_. The latency and bank hooks pass arch_ and the instruction on
// to free functions.
SimulatorWithReductionImpl_::SimulatorWithReductionImpl_(
    const axo::Arch& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, ir::Shape>& shapes)
    : SimulatorImpl_<MainIpInstruction>(arch, buffers, shapes) {
  // The test also keeps a chain length of 0 out of the division. With 8 convolution units and
  // chains of 4 there are 2 groups; a remainder is dropped.
  if (arch_.reduction_chain_length > 1) {
    reduction_groups_ = arch_.convolution_unit_count / arch_.reduction_chain_length;
  }
}

AxoSimulator::AxoSimulator(const axo::Arch& arch, const std::map<std::string, void*>& buffers,
                           const std::map<std::string, ir::Shape>& shapes)
    : SimulatorWithReductionImpl_(arch, buffers, shapes) {
  using T = DumpTransaction::MemTarget;
  mem_targets_ = {
      {axo::Mod::Convolution, {T::Acc}},          {axo::Mod::DepthwiseConv, {T::Acc}},
      {axo::Mod::Act, {T::Data, T::Weight}},      {axo::Mod::StoreTile, {T::Data, T::Weight}},
      {axo::Mod::LoadTile, {T::Data, T::Weight}}, {axo::Mod::LoadWeight, {T::Weight}},
  };
  // resize, not sized construction: a negative lane count throws std::length_error from here.
  const auto lanes = static_cast<size_t>(arch_.channels);
  data_mem_.resize(lanes);
  weight_mem_.resize(lanes);
  acc_mem_.resize(lanes);
  // Each activation unit has a power of two of words: where Log2Ceil gives 10 and there are 2
  // units, a lane holds 2 × 1024 = 2048 words.
  const size_t acc_words =
      static_cast<size_t>(arch_.act_unit_count) * (size_t{1} << axo::Log2Ceil(arch_.acc_mem_size));
  // Lane by lane, so lane 0 receives the first acc_words values of rand(), lane 1 the next.
  for (size_t lane = 0; lane < lanes; ++lane) {
    data_mem_[lane].resize(static_cast<size_t>(arch_.data_mem_size));
    weight_mem_[lane].resize(static_cast<size_t>(arch_.weight_mem_size));
    std::vector<int32_t>& acc = acc_mem_[lane];
    acc.resize(acc_words);
    // A word read before the program writes it holds an arbitrary number, and the sequence repeats
    // from run to run unless srand changes the seed.
    for (int32_t& word : acc) word = std::rand();
  }
  // A negative count cast to size_t would become a huge reservation and throw; clamped to 0, it
  // gives no states, as the loop below then does not run.
  act_states_.reserve(static_cast<size_t>(std::max(arch_.act_unit_count, 0)));
  for (int32_t a = 0; a < arch_.act_unit_count; ++a) act_states_.emplace_back(arch_);
}

void AxoSimulator::SetTraceTransactions(const std::filesystem::path& dir,
                                        const UnitRecords& records) {
  const auto targets = [&](axo::Mod kind) { return mem_targets_[kind]; };
  PrepareTransactionTraces(
      dir, records,
      {
          {axo::Mod::Convolution, arch_.convolution_unit_count, targets(axo::Mod::Convolution)},
          {axo::Mod::DepthwiseConv, arch_.depthwise_conv_unit_count,
           targets(axo::Mod::DepthwiseConv)},
          {axo::Mod::Act, arch_.act_unit_count, targets(axo::Mod::Act)},
          {axo::Mod::StoreTile, arch_.tile_store_unit_count, targets(axo::Mod::StoreTile)},
          {axo::Mod::LoadTile, arch_.tile_load_unit_count, targets(axo::Mod::LoadTile)},
          // Matrix loads on a weight-load unit log with the tile-load unit's targets.
          {axo::Mod::LoadWeight, arch_.weight_load_unit_count, targets(axo::Mod::LoadTile)},
      });
}

int32_t AxoSimulator::Latency_(const MainIpInstruction& instr) const {
  return MainIpLatency(arch_, instr);
}

int32_t AxoSimulator::DataLatency_(const MainIpInstruction& instr) const {
  return MainIpDataLatency(arch_, instr);
}

// The body is empty, so this hook leaves the memories and activation states unchanged.
void AxoSimulator::Execute_(axo::Unit, const MainIpInstruction&, const debug::Location&) {}

void AxoSimulator::AppendBanks_(const MainIpInstruction& instr, BankList& out) const {
  AppendMainIpBanks(arch_, instr, out);
}

}  // namespace nyra::sim
