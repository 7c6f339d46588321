// The reshaper-IP simulator's memories and its timing, bank and functional hooks.
#include "ip_translate/orvik2c/reshaper_simulator.h"

#include <stdexcept>
#include <string>
#include <variant>

#include "ip_translate/orvik2c/instruction_timing.h"
#include "ip_translate/orvik2c/reshaper_run_execute.h"
#include "ip_translate/orvik2c/tile_move_execute.h"

namespace nyra::sim {
inline namespace orvik2c {

ReshaperSimulator::ReshaperSimulator(const axo::Arch& arch,
                                     const std::map<std::string, void*>& buffers,
                                     const std::map<std::string, ir::Shape>& shapes)
    : SimulatorImpl_<ReshaperIpInstruction>(arch, buffers, shapes) {
  // The permutator reads 16-bit elements over data-lane pairs and takes its 64-byte code word
  // from one address of every weight lane.
  if (arch_.channels < 2 || int64_t{arch_.channels} * 2 > 64) {
    // ExecuteRunReshaper tests its lane limits again at each run; testing here rejects an unusable
    // arch before any memory is sized.
    throw std::invalid_argument(
        "The reshaper needs 2 to 32 channels (data lanes; twice as many "
        "weight lanes), not " +
        std::to_string(arch_.channels));
  }
  using T = DumpTransaction::MemTarget;
  // Both the trace directories and the loggers in Execute_ take their targets from this map, which
  // keeps them in agreement. Lookups use operator[], so a unit kind left out here would silently
  // get an empty list.
  mem_targets_ = {
      {axo::Mod::Permutator, {T::Data, T::Weight}},
      {axo::Mod::LoadTile, {T::Data, T::Weight}},
      {axo::Mod::StoreTile, {T::Data, T::Weight}},
  };
  // The product is formed in unsigned arithmetic and the quotient is cut to a whole number: 32
  // channels of width 8 over a 128-bit bus give 2, while 8 channels give 0.
  transfer_factor_ = static_cast<int32_t>(static_cast<uint32_t>(arch_.channels) *
                                          static_cast<uint32_t>(arch_.a_width)) /
                     arch_.axi_data_width;
  data_lanes_ = arch_.channels;
  weight_lanes_ = 2 * arch_.channels;
  // resize, not sized construction: a negative lane count throws std::length_error from here.
  data_mem_.resize(static_cast<size_t>(data_lanes_));
  // resize fills the new bytes with 0, so a program that reads before loading sees zeros.
  for (std::vector<uint8_t>& lane : data_mem_)
    lane.resize(static_cast<size_t>(arch_.data_mem_size));
  weight_mem_.resize(static_cast<size_t>(weight_lanes_));
  for (std::vector<int8_t>& lane : weight_mem_) {
    lane.resize(static_cast<size_t>(arch_.weight_mem_size));
  }
}

void ReshaperSimulator::SetTraceTransactions(const std::filesystem::path& dir,
                                             const UnitRecords& records) {
  // Act and LoadWeight have no entry of their own in mem_targets_, so they share the list of
  // LoadTile.
  const std::vector<DumpTransaction::MemTarget> both = mem_targets_[axo::Mod::LoadTile];
  PrepareTransactionTraces(
      dir, records,
      {
          {axo::Mod::Act, arch_.act_unit_count, both},
          {axo::Mod::StoreTile, arch_.tile_store_unit_count, mem_targets_[axo::Mod::StoreTile]},
          {axo::Mod::LoadTile, arch_.tile_load_unit_count, both},
          {axo::Mod::LoadWeight, arch_.weight_load_unit_count, both},
          {axo::Mod::Permutator, arch_.act_unit_count, mem_targets_[axo::Mod::Permutator]},
      });
}

int32_t ReshaperSimulator::Latency_(const ReshaperIpInstruction& instr) const {
  // The transfer factor enters this latency only; DataLatency_ depends on the instruction alone.
  return ReshaperLatency(transfer_factor_, instr);
}

int32_t ReshaperSimulator::DataLatency_(const ReshaperIpInstruction& instr) const {
  return ReshaperDataLatency(instr);
}

// Dispatches on the alternative the instruction holds and gives each run a logger of its own,
// named after the unit. An instruction that is none of the three kinds changes nothing.
void ReshaperSimulator::Execute_(axo::Unit unit, const ReshaperIpInstruction& instr,
                                 const debug::Location& location) {
  if (const auto* load = std::get_if<axo::MatMulLoadTile>(&instr)) {
    // The destination memory decides the lane count, which the logger and the load must share.
    // With 16 channels a load into weight memory spans 32 lanes and one into data memory 16.
    const int lanes = static_cast<int32_t>(load->dest_mem_type) != 0 ? weight_lanes_ : data_lanes_;
    DumpTransaction log(trace_transactions_, trace_dir_, unit_names_.at(unit.type),
                        static_cast<int>(unit.index), lanes, mem_targets_[axo::Mod::LoadTile]);
    // The source buffer follows load_idx and not the destination, so the two choices are
    // independent: 1 selects the weight buffer, any other value the data buffer.
    const std::vector<uint8_t>& ext =
        static_cast<uint32_t>(load->load_idx) == 1 ? weight_buffer_ : data_buffer_;
    ExecuteMatMulLoadTile(*load, log, ext, data_mem_, weight_mem_, buffers_, location, shapes_,
                          lanes);
    return;
  }
  if (const auto* run = std::get_if<axo::RunReshaper>(&instr)) {
    // The logger covers the data lanes only, because a run writes nothing but data memory and
    // reads its code words from weight memory.
    DumpTransaction log(trace_transactions_, trace_dir_, unit_names_.at(unit.type),
                        static_cast<int>(unit.index), data_lanes_,
                        mem_targets_[axo::Mod::Permutator]);
    ExecuteRunReshaper(*run, log, data_mem_, weight_mem_, location, buffers_);
    return;
  }
  if (const auto* store = std::get_if<axo::MatMulStoreTile>(&instr)) {
    DumpTransaction log(trace_transactions_, trace_dir_, unit_names_.at(unit.type),
                        static_cast<int>(unit.index), data_lanes_,
                        mem_targets_[axo::Mod::StoreTile]);
    // The store gets the data lane count even though weight memory is passed along, and it works
    // with the same data_buffer_ that loads with a load_idx other than 1 read.
    ExecuteMatMulStoreTile(*store, log, data_buffer_, data_mem_, weight_mem_, data_lanes_);
  }
}

void ReshaperSimulator::AppendBanks_(const ReshaperIpInstruction& instr, BankList& out) const {
  AppendReshaperBanks(arch_, instr, out);
}

}  // namespace orvik2c
}  // namespace nyra::sim
