// The generic IP's simulator: construction of its memories and ports, the external buffers,
// the unit queues and the trace preparation; and the plug-in's simulator factory.
#include "ip_translate/latest/simulator_core.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "ip_translate/latest/unit_translation.h"

namespace nyra::sim {
namespace {

size_t Size(int32_t value) { return static_cast<size_t>(value); }

// The number of units of a kind the architecture has.
int32_t UnitCount(const axo::Arch& arch, axo::Mod mod) {
  switch (mod) {
    case axo::Mod::Convolution:
      return arch.convolution_unit_count;
    case axo::Mod::DepthwiseConv:
      return arch.depthwise_conv_unit_count;
    case axo::Mod::Act:
      return arch.act_unit_count;
    case axo::Mod::StoreTile:
      return arch.tile_store_unit_count;
    case axo::Mod::LoadTile:
      return arch.tile_load_unit_count;
    case axo::Mod::LoadWeight:
      return arch.weight_load_unit_count;
  }
  return 0;
}

constexpr axo::Mod kMods[] = {axo::Mod::Convolution, axo::Mod::DepthwiseConv, axo::Mod::Act,
                              axo::Mod::StoreTile,   axo::Mod::LoadTile,      axo::Mod::LoadWeight};

}  // namespace

Simulator::ActState::ActState(const axo::Arch& arch)
    : bias(Size(arch.channels)),
      activation_max(Size(arch.channels)),
      activation_offset(Size(arch.channels)),
      table_size(std::max(arch.max_tile_height, arch.max_tile_width)) {
  for (int s = 0; s < kSlots; ++s) {
    multiplier[s].resize(Size(arch.channels));
    shift[s].resize(Size(arch.channels));
  }
  for (int d = 0; d < kDimensions; ++d) {
    scale_source[d].resize(Size(table_size));
    scale_weight[d].resize(Size(table_size));
    scale_shift[d].resize(Size(table_size));
  }
}

Simulator::Simulator(const axo::Arch& arch, const std::map<std::string, void*>& named_buffers,
                     const std::map<std::string, ir::Shape>& named_shapes)
    : arch_(arch),
      dma_beats_per_pixel_(arch.channels * arch.a_width / arch.axi_data_width),
      reduction_groups_(arch.reduction_chain_length > 1
                            ? arch.convolution_unit_count / arch.reduction_chain_length
                            : 0),
      unit_names_{{axo::Mod::Convolution, "conv"},
                  {axo::Mod::DepthwiseConv, "depthwise_conv"},
                  {axo::Mod::Act, "act"},
                  {axo::Mod::StoreTile, "tilestoredma"},
                  {axo::Mod::LoadTile, "tileloaddma"},
                  {axo::Mod::LoadWeight, "weightloaddma"}},
      named_buffers_(named_buffers),
      named_shapes_(named_shapes) {
  // The accumulator words of one act unit (acc_mem_size_per_act_unit) take L address bits
  // (act_acc_addr_bits); each act unit's region is 2^L words.
  // Negative unit counts in a full description make the size negative (64 address bits).
  if (arch_.act_acc_addr_bits > 30) {
    throw std::invalid_argument("The accumulator memory of one act unit, " +
                                std::to_string(arch_.acc_mem_size_per_act_unit) +
                                " words, is outside the simulator's range");
  }
  const int64_t region = int64_t{1} << arch_.act_acc_addr_bits;
  const size_t acc_words = static_cast<size_t>(arch_.act_unit_count * region);
  data_mem_.resize(Size(arch_.channels));
  weight_mem_.resize(Size(arch_.channels));
  acc_mem_.resize(Size(arch_.channels));
  for (size_t c = 0; c < Size(arch_.channels); ++c) {
    data_mem_[c].assign(Size(arch_.data_mem_banks) * Size(arch_.data_mem_bank_size), 0);
    weight_mem_[c].assign(Size(arch_.weight_mem_banks) * Size(arch_.weight_mem_bank_size), 0);
    // Accumulators hold whatever the hardware left there: programs write before they read.
    acc_mem_[c].resize(acc_words);
    for (int32_t& word : acc_mem_[c]) word = std::rand();
  }
  for (int32_t k = 0; k < arch_.act_unit_count; ++k) act_states_.emplace_back(arch_);

  // Each act unit serves its share of convolution and depthwise units, one pair of
  // single-ported accumulator banks per unit, from the start of its region.
  const int64_t banks_per_region = region / arch_.acc_mem_bank_size;
  const int64_t paired_units = arch_.convolution_unit_count / arch_.act_unit_count +
                               arch_.depthwise_conv_unit_count / arch_.act_unit_count;
  for (int64_t k = 0; k < arch_.act_unit_count; ++k) {
    for (int64_t b = 0; b < 2 * paired_units; ++b) {
      ports_left_[{axo::Mem::AccMem, static_cast<uint32_t>(k * banks_per_region + b)}] = 1;
    }
  }
  const uint32_t ports = arch_.memory_porting == axo::Arch::OnePort ? 1 : 2;
  for (int32_t b = 0; b < arch_.data_mem_banks; ++b) {
    ports_left_[{axo::Mem::DataMem, static_cast<uint32_t>(b)}] = ports;
  }
  for (int32_t b = 0; b < arch_.weight_mem_banks; ++b) {
    ports_left_[{axo::Mem::WeightMem, static_cast<uint32_t>(b)}] = ports;
  }
}

Simulator::~Simulator() = default;

void Simulator::ResizeDataBuffer(int bytes) { data_buffer_.resize(static_cast<size_t>(bytes)); }

void Simulator::ResizeWeightBuffer(int bytes) { weight_buffer_.resize(static_cast<size_t>(bytes)); }

uint8_t* Simulator::DataBufferPtr() { return data_buffer_.data(); }

uint8_t* Simulator::WeightBufferPtr() { return weight_buffer_.data(); }

void Simulator::SetInstructions(const compile::Unit& unit,
                                const std::vector<std::vector<uint8_t>>& records) {
  const axo::Unit ip_unit = compile::TranslateUnit(unit);
  std::deque<SimInstruction> queue;
  for (const std::vector<uint8_t>& record : records) queue.push_back(DecodeSerDes(record));
  modules_[ip_unit].queue = std::move(queue);
}

void Simulator::DumpInstructionTrace(const std::filesystem::path& path) {
  tracer_.Dump(path, elapsed_latency_);
  tracer_.Reset();
}

bool Simulator::DoIt(int) {
  throw std::logic_error("The generic IP simulator does not run instructions yet");
}

int Simulator::GetElapsedLatency() { return elapsed_latency_; }

void Simulator::SetTraceTransactions(const std::filesystem::path& dir, const UnitRecords& records) {
  std::set<axo::Unit> busy;
  for (const auto& [unit, list] : records) {
    const axo::Unit ip_unit = compile::TranslateUnit(unit);
    for (const std::vector<uint8_t>& record : list) {
      DecodeSerDes(record);
      busy.insert(ip_unit);
    }
  }
  trace_dir_ = dir;
  trace_transactions_ = true;
  for (axo::Mod mod : kMods) {
    for (int32_t i = 0; i < UnitCount(arch_, mod); ++i) {
      const std::filesystem::path unit_dir = trace_dir_ / (unit_names_.at(mod) + std::to_string(i));
      std::filesystem::create_directories(unit_dir);
      if (busy.count(axo::Unit{mod, static_cast<uint32_t>(i)}) == 0) {
        std::ofstream(unit_dir / "blank");
      }
      for (int32_t lane = 0; lane < arch_.channels; ++lane) {
        std::ofstream(unit_dir / ("ch" + std::to_string(lane) + ".hex"));
      }
    }
  }
}

int Simulator::Latency(const SimInstruction& instr) const {
  return sim::Latency(arch_, dma_beats_per_pixel_, instr);
}

int Simulator::ReleaseDelay(const SimInstruction& instr) const {
  return sim::ReleaseDelay(arch_, instr);
}

BankList Simulator::Banks(const SimInstruction& instr) const { return sim::Banks(arch_, instr); }

}  // namespace nyra::sim

NYRA_PLUGIN_FACTORIES_BEGIN

std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, nyra::ir::Shape>& shapes) {
  const nyra::axo::Arch parsed = nyra::axo::Arch::FromString(arch).value();
  return std::make_unique<nyra::sim::Simulator>(parsed, buffers, shapes);
}

NYRA_PLUGIN_FACTORIES_END
