// The simulator of the reshaper IP: a permutator unit and DMA units over data and weight
// memories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ip_translate/orvik2c/dump_transaction.h"
#include "ip_translate/orvik2c/simulator_impl.h"

namespace nyra::sim {
inline namespace orvik2c {

class ReshaperSimulator : public SimulatorImpl_<ReshaperIpInstruction> {
 public:
  ReshaperSimulator(const axo::Arch& arch, const std::map<std::string, void*>& buffers,
                    const std::map<std::string, ir::Shape>& shapes);

  // Prepares storeDma, loadDma and permutator directories, and those the loggers of the units
  // that run the program open: act<i> (the permutator's records queue on Act units) and
  // weightLoadDma<i>, each with Data and Weight.
  void SetTraceTransactions(const std::filesystem::path& dir, const UnitRecords& records) override;
  int32_t Latency_(const ReshaperIpInstruction& instr) const override;
  int32_t DataLatency_(const ReshaperIpInstruction& instr) const override;
  void Execute_(axo::Unit unit, const ReshaperIpInstruction& instr,
                const debug::Location& location) override;
  void AppendBanks_(const ReshaperIpInstruction& instr, BankList& out) const override;

  int32_t transfer_factor() const { return transfer_factor_; }

 private:
  std::map<axo::Mod, std::vector<DumpTransaction::MemTarget>> mem_targets_;
  int32_t transfer_factor_ = 0;  // channels x a_width / axi_data_width, scales DMA latencies
  int32_t data_lanes_ = 0;
  int32_t weight_lanes_ = 0;
  std::vector<std::vector<uint8_t>> data_mem_;
  std::vector<std::vector<int8_t>> weight_mem_;
};

}  // namespace orvik2c
}  // namespace nyra::sim
