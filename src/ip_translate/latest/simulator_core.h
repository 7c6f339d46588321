// The generic IP's simulator and the plug-in's CreateSimulator: the modelled memories, bank
// ports and activation-unit states of one architecture, the external data and weight buffers
// the caller fills, and the per-unit queues of decoded simulator records.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_latest/ip-api/src/encoding/units.h"
#include "ip_translate/dump_transaction.h"
#include "ip_translate/held_stage.h"
#include "ip_translate/latest/latency_model.h"
#include "ip_translate/latest/sim_serdes.h"
#include "ip_translate/plugin_factories.h"
#include "ip_translate/simulator_frame.h"
#include "ir/tensor.h"
#include "trace/performance_tracer.h"
#include "virtual/instr_id.h"

namespace nyra::sim {
inline namespace latest {

// The requantisation zero points of one slot, used as signed bytes.
struct ZeroPoints {
  int8_t input = 0;
  int8_t output = 0;
};

// The tables one activation unit's setups load and its runs read; all zero when built.
struct ActState {
  explicit ActState(const axo::Arch& arch);

  static constexpr int kSlots = 4;
  static constexpr int kDimensions = 2;  // 0 the column tables, 1 the row tables

  bool bias_enable = false;
  std::vector<int32_t> bias;  // per channel
  uint32_t activation_type = 0;
  std::vector<int32_t> activation_max;                  // per channel
  std::vector<int32_t> activation_offset;               // per channel
  std::array<std::vector<int32_t>, kSlots> multiplier;  // per slot and channel
  std::array<std::vector<int8_t>, kSlots> shift;        // per slot and channel
  std::array<ZeroPoints, kSlots> zero_points;
  int32_t table_size = 0;  // the larger of max_tile_height and max_tile_width
  // Per dimension and output coordinate: the two source coordinates, the weight of the
  // second in units of 2^-15 and that weight's extra shift.
  std::array<std::vector<std::pair<int16_t, int16_t>>, kDimensions> scale_source;
  std::array<std::vector<int16_t>, kDimensions> scale_weight;
  std::array<std::vector<int8_t>, kDimensions> scale_shift;
};

// The generic IP's types and rules in the shared engine (simulator_frame.h); Unit, Mod, Sema
// and Mem are its unit types, as the translator frame takes them.
struct EngineTypes : axo::UnitTypes {
  using Arch = axo::Arch;
  using Instruction = SimInstruction;
  using ActState = latest::ActState;
  using BankKey = sim::latest::BankKey;
  using BankList = sim::latest::BankList;
  using Convolution = axo::Convolution;

  static Unit Translate(const compile::Unit& unit);
  static SimInstruction Decode(const std::vector<uint8_t>& record);
  static void Banks(const axo::Arch& arch, const axo::LatestIpInstruction& instr, BankList& banks);

  using ChainPosition = axo::ChainPosition;
  using ReductMode = axo::ReductMode;

  static constexpr bool kLazyBankTest = false;
  static constexpr bool kCountStartFirst = false;
  static constexpr bool kRefuseNegativeReleaseDelay = true;
  static constexpr bool kNameRunOnCompletion = true;

  static constexpr const char* kRunMemberIdle = "!(module.running || queue.empty ())";
  static constexpr const char* kRunInputsWideInput =
      "input_addrs.size () == run_len && weight_addrs.size () == run_len";
  static constexpr const char* kRunInputsWideKernel =
      "input_addrs.size () == 1 && weight_addrs.size () == run_len";
};

class Simulator final : public SimulatorFrame<Simulator, EngineTypes> {
 public:
  // Allocates and fills every memory: data and weight lanes 0, accumulator words from
  // FillWithProcessNoise (the next stretch of rand()'s sequence) in lane order and address
  // order. The named maps are copied; the buffers stay the caller's.
  // An act unit's accumulator region beyond 2^30 words (negative unit counts) throws
  // std::invalid_argument.
  Simulator(const axo::Arch& arch, const std::map<std::string, void*>& named_buffers,
            const std::map<std::string, ir::Shape>& named_shapes);
  ~Simulator() override;

  // Writes the per-unit instruction timeline recorded since the last dump as a Paraver trace
  // under `path`, ending at the current simulated time, and starts a new recording.
  void DumpInstructionTrace(const std::filesystem::path& path) override;
  // The frame's run (SimulatorFrame::DoIt). Within it the sums of untraced convolutions that
  // accumulate into the same rows are kept pixel by pixel, as the kernel makes them, and added
  // to the accumulators when the rows are next read or written otherwise, at the latest when the
  // run ends (also by an exception): the memories after the run, and at every read of the
  // accumulators in it, are those of the instructions applied one after the other.
  bool DoIt(int run) override;

  // The effect of a completed instruction on the memories and activation states, bit-exact in
  // the IP's integer arithmetic (functional_model.cc). Results of LoadTile, RunPipeline and
  // RunScale are compared with the named reference of the Location's tensor when the simulator
  // has named buffers: a mismatch writes its report to standard error and throws
  // std::runtime_error "Output mismatch found during execution", the elements before it
  // written. Addresses outside a memory or buffer throw std::out_of_range, checked per row
  // before the row is written. While the transaction trace is on, every written element is
  // traced; a Convolution with `suppress_trace` set is not.
  void Apply(const axo::Unit& unit, const SimRecordRef& instr);
  void Execute(const axo::Unit& unit, const axo::Convolution& i, const debug::Location& location,
               bool suppress_trace);
  void Execute(const axo::Unit& unit, const axo::LoadTile& i, const debug::Location& location);
  void Execute(const axo::Unit& unit, const axo::BiasAddSetup& i);
  void Execute(const axo::Unit& unit, const axo::ActivationSetup& i);
  // A slot_selector above 3 throws std::out_of_range naming the field.
  void Execute(const axo::Unit& unit, const axo::RequantizeSetup& i);
  // A dimension_selector other than 0 and 1, or a dimension_size beyond the tables, throws
  // std::out_of_range naming the field.
  void Execute(const axo::Unit& unit, const axo::ScaleSetup& i);
  void Execute(const axo::Unit& unit, const axo::RunPipeline& i, const debug::Location& location);
  // A scale shift outside 0..14 throws std::out_of_range naming the field, before any write.
  void Execute(const axo::Unit& unit, const axo::RunScale& i, const debug::Location& location);

  // The timing of one instruction on this architecture (latency_model.h).
  int Latency(const axo::LatestIpInstruction& instr) const;
  int ReleaseDelay(const axo::LatestIpInstruction& instr) const;
  BankList Banks(const axo::LatestIpInstruction& instr) const;

 private:
  friend class SimulatorFrame<Simulator, EngineTypes>;

  // The engine's calls: a start's trace record, the restart of the accumulators and the trace,
  // the lock-up report.
  void TraceStart(const axo::Unit& unit, int64_t instr_id, int latency, int32_t now, int run);
  void RestartModel();
  void DumpLockedState();

  // Adds the pending sums into the accumulators (functional_model.cc).
  void SettleSums();
  // Adds the pending sums that write some of the accumulator entries [first, last).
  void SettleSums(int64_t first, int64_t last);
  // Drops the input tiles kept converted during a run (functional_model.cc).
  void ForgetTiles();

  // The accumulators as they were filled at power-up: a restart copies them back, which is
  // several times faster than drawing the same words from the noise stream again.
  Lanes32 power_up_;
  // The sums of a run's convolutions that wait to be added to the accumulators.
  struct PendingSums;
  struct DropPending {
    void operator()(PendingSums* pending) const;
  };
  std::unique_ptr<PendingSums, DropPending> pending_;
  bool defer_sums_ = false;
  // The 32-bit forms of the pipeline runs' stages, made at the first untraced run.
  std::unique_ptr<model::HeldStageCache> held_stages_;
  // The trace never writes the instruction, so it keeps each start's id, not a copy.
  performance_tracer<compile::instructions::InstrId, axo::Unit, axo::Mod> tracer_{"sim"};
  // The starts since the last dump or restart, in start order, handed to the trace when it is
  // dumped: a start appends to a flat list, which keeps its storage from run to run, rather than
  // finding its unit's records in the trace's maps.
  struct TracedStart {
    axo::Unit unit;
    int64_t instr_id = 0;
    int32_t now = 0;
    int32_t latency = 0;
    int32_t run = 0;
  };
  std::vector<TracedStart> traced_starts_;
};

}  // namespace latest

extern template class SimulatorFrame<latest::Simulator, latest::EngineTypes>;

}  // namespace nyra::sim

// The plug-in's CreateSimulator (plugin_factories.h) makes a Simulator of the architecture text,
// read by the plug-in's own parser (std::runtime_error when it rejects the text), with named
// reference buffers (borrowed) and their shapes.
