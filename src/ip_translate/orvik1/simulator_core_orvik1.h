// The first-generation IP's simulator and the plug-in's CreateSimulator: the modelled memories
// (accumulators start zeroed), bank ports and activation-unit states of one architecture, the
// external buffers the caller fills, the per-unit queues of decoded simulator records, and the
// discrete-event loop that plays them cycle by cycle, starting chained convolutions together
// as reduction runs. There is no performance tracer on this simulator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_orvik1/ip-api/src/encoding/records.h"
#include "axo/axo_orvik1/ip-api/src/encoding/units.h"
#include "ip_translate/dump_transaction.h"
#include "ip_translate/orvik1/act_state_orvik1.h"
#include "ip_translate/orvik1/latency_model_orvik1.h"
#include "ip_translate/orvik1/sim_serdes_orvik1.h"
#include "ip_translate/plugin_factories.h"
#include "ip_translate/simulator_frame.h"
#include "ir/tensor.h"

namespace nyra::sim {
inline namespace orvik1 {

// The first generation's types and rules in the shared engine (simulator_frame.h); Unit, Mod,
// Sema and Mem are its unit types, as the translator frame takes them.
struct EngineTypes : axo::orvik1::UnitTypes {
  using Arch = axo::Arch;
  using Instruction = SimInstruction;
  using ActState = orvik1::ActState;
  using BankKey = sim::orvik1::BankKey;
  using BankList = sim::orvik1::BankList;
  using Convolution = axo::orvik1::Convolution;

  static Unit Translate(const compile::Unit& unit);
  static SimInstruction Decode(const std::vector<uint8_t>& record);
  static void Banks(const axo::Arch& arch, const axo::orvik1::Orvik1Instruction& instr,
                    BankList& banks);

  using ChainPosition = axo::orvik1::ChainPosition;
  using ReductMode = axo::orvik1::ReductMode;

  static constexpr bool kLazyBankTest = true;
  static constexpr bool kCountStartFirst = true;
  static constexpr bool kRefuseNegativeReleaseDelay = false;
  static constexpr bool kNameRunOnCompletion = false;

  static constexpr const char* kRunMemberIdle = "!(module.running || queue.empty())";
  static constexpr const char* kRunInputsWideInput =
      "input_addrs.size() == run_len && weight_addrs.size() == run_len";
  static constexpr const char* kRunInputsWideKernel =
      "input_addrs.size() == 1 && weight_addrs.size() == run_len";
};

class Simulator final : public SimulatorFrame<Simulator, EngineTypes> {
 public:
  // Allocates every memory zero-filled. The named maps are copied; the buffers stay the
  // caller's. An act unit's accumulator region beyond 2^30 words throws std::invalid_argument.
  Simulator(const axo::Arch& arch, const std::map<std::string, void*>& named_buffers,
            const std::map<std::string, ir::Shape>& named_shapes);
  ~Simulator() override;

  // Logs a warning: this simulator keeps no instruction timeline.
  void DumpInstructionTrace(const std::filesystem::path& path) override;
  // Starts every reduction run and every single instruction that may start now.
  void StartReadyInstructions() { SimulatorFrame::StartReadyInstructions(0); }

  // --- the functional model (functional_model_orvik1.cc, act_unit_model_orvik1.cc) ---

  // The effect of a completed instruction on the memories and activation states, bit-exact in
  // the IP's integer arithmetic. Every memory access is range-tested (std::out_of_range, per
  // row before the row is written). Outputs of LoadTile and RunPipeline are compared with the
  // named reference of the Location's tensor while the simulator holds named buffers: a
  // mismatch writes its report to standard error and throws std::runtime_error "Output
  // mismatch found during execution". While the transaction trace is on, every written
  // element is traced; a Convolution with `suppress_trace` set is not.
  void Apply(const axo::orvik1::Unit& unit, const SimRecordRef& instr);
  // Throws std::invalid_argument for a small-channel convolution with kernel_width 0 or an
  // architecture with data_row_merge 0.
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::Convolution& i,
               const debug::Location& location, bool suppress_trace);
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::LoadTile& i,
               const debug::Location& location);
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::BiasAddSetup& i);
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::ActivationSetup& i);
  // A slot_selector above 2 throws std::out_of_range naming the field.
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::RequantizeSetup& i);
  // A dimension_selector other than 0 and 1 throws std::out_of_range naming the field, as do
  // an entry beyond the tables and lanes or addresses beyond the weight memory.
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::ScaleSetup& i);
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::RunPipeline& i,
               const debug::Location& location);
  // A scale shift above 14 throws std::out_of_range naming the field, before any write.
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::RunScale& i);

  int Latency(const axo::orvik1::Orvik1Instruction& instr) const;
  int ReleaseDelay(const axo::orvik1::Orvik1Instruction& instr) const;
  BankList Banks(const axo::orvik1::Orvik1Instruction& instr) const;

 private:
  friend class SimulatorFrame<Simulator, EngineTypes>;

  // The engine's calls: a start's trace record (none here), the restart of the accumulators,
  // the lock-up report.
  void TraceStart(const axo::orvik1::Unit&, int64_t, int, int32_t, int) {}
  void RestartModel();
  void DumpLockedState();
};

}  // namespace orvik1

extern template class SimulatorFrame<orvik1::Simulator, orvik1::EngineTypes>;

}  // namespace nyra::sim

// The plug-in's CreateSimulator (plugin_factories.h) makes a Simulator of the architecture text,
// read by the plug-in's own parser (std::runtime_error when it rejects the text), with named
// reference buffers (borrowed) and their shapes.
