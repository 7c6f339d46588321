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
#include "ip_translate/event_queue.h"
#include "ip_translate/latest/dump_transaction.h"
#include "ip_translate/orvik_1/act_state_orvik1.h"
#include "ip_translate/orvik_1/latency_model_orvik1.h"
#include "ip_translate/orvik_1/sim_serdes_orvik1.h"
#include "ip_translate/plugin_export.h"
#include "ip_translate/program_queue.h"
#include "ip_translate/simulator_core_base.h"
#include "ir/tensor.h"

namespace nyra::sim {
inline namespace orvik1 {

// The chained convolutions of one reduction run, started, executed and released together.
struct SimReductionRun {
  uint32_t first = 0;                               // convolution unit index of the first member
  uint32_t last = 0;                                // and of the last
  std::vector<const SimInstruction*> instructions;  // one per unit, first to last
  BankList banks;                                   // every bank of the members, each once
};

class Simulator final : public SimulatorCoreBase {
 public:
  // One unit's execution state.
  struct Module {
    bool running = false;                // an instruction or run has started and not yet completed
    int32_t started = 0;                 // instructions started on the unit
    ProgramQueue<SimInstruction> queue;  // instructions not yet started, head first
    // What the readiness test of the head looks up, kept until the head changes: the counts of
    // the semaphores it waits on, in its order, and the ports of its banks in first-listed
    // order with the count it takes of each, as far as a test has reached them.
    struct HeadLookups {
      bool valid = false;
      std::vector<const axo::orvik1::Sema*> waits;
      std::vector<int32_t*> counts;
      BankList banks;
      size_t banks_reached = 0;
      std::vector<std::pair<uint32_t*, uint32_t>> claims;
    };
    mutable HeadLookups head;
  };

  // Which heads the readiness test admits regarding reduction chains.
  enum class ReadyFilter : int32_t { Unchained = 0, Chained = 1, Any = 2 };

  using Lanes8 = std::vector<std::vector<uint8_t>>;
  using Lanes32 = std::vector<std::vector<int32_t>>;
  using PortTable = std::map<BankKey, uint32_t>;

  // Allocates every memory zero-filled. The named maps are copied; the buffers stay the
  // caller's. An act unit's accumulator region beyond 2^30 words throws std::invalid_argument.
  Simulator(const axo::Arch& arch, const std::map<std::string, void*>& named_buffers,
            const std::map<std::string, ir::Shape>& named_shapes);
  ~Simulator() override;

  // Bytes up to the old length keep their values, new ones are 0.
  void ResizeDataBuffer(int bytes) override;
  void ResizeWeightBuffer(int bytes) override;
  uint8_t* DataBufferPtr() override;
  uint8_t* WeightBufferPtr() override;
  // Decodes every record first, so a malformed one (std::runtime_error, DecodeSerDes) leaves
  // every queue as it was; then replaces the unit's queue, creating its module on first use.
  void SetInstructions(const compile::Unit& unit,
                       const std::vector<std::vector<uint8_t>>& records) override;
  // Logs a warning: this simulator keeps no instruction timeline.
  void DumpInstructionTrace(const std::filesystem::path& path) override;
  // Plays every queued instruction until no event is pending (the run index has no effect).
  // False, after the lock report on standard error, when instructions remain that can never
  // start; a semaphore left non-zero after a complete run is an internal fault (fatal).
  bool DoIt(int run) override;
  // The current cycle: it keeps growing over the runs.
  int GetElapsedLatency() override;
  // Switches the transaction trace on and prepares `dir`: per unit the architecture has, a
  // directory named after its kind and index holding one emptied lane file "ch<lane>.hex" per
  // lane, and an empty file "blank" when `records` give the unit no instruction.
  void SetTraceTransactions(const std::filesystem::path& dir, const UnitRecords& records) override;
  // Decodes as SetInstructions does, unit by unit in unit order; the program's queues are
  // shared by every LoadProgram, and its instructions are never decoded again.
  int KeepProgram(const UnitRecords& records) override;
  // An unknown program number throws std::out_of_range.
  void LoadProgram(int program) override;
  bool Restart() override;

  // --- the event loop (simulator_core_orvik1.cc) ---

  // Starts every reduction run and every single instruction that may start now.
  void StartReadyInstructions();
  // Whether the head of `module`'s queue (idle, non-empty) may start now: it passes `filter`,
  // every semaphore it waits on is above 0 and each of its banks has the ports it takes free.
  // A bank named n times takes min(n, the bank's ports) ports; a bank the memories do not have
  // throws std::out_of_range.
  bool Ready(const axo::orvik1::Unit& unit, const Module& module, ReadyFilter filter);
  // Starts the head of `module`'s queue; the caller removes it.
  void StartInstruction(const axo::orvik1::Unit& unit, Module& module);
  // Whether the chained heads of convolution units first..last may start together: a semaphore
  // several members wait on needs that many counts, and a bank several members use gives the
  // run one port.
  bool RunReady(uint32_t first, uint32_t last);
  // Starts the chained heads of convolution units first..last as one run.
  void StartReductionRun(uint32_t first, uint32_t last);

  // --- the functional model (functional_model_orvik1.cc, act_unit_model_orvik1.cc) ---

  // The effect of a completed instruction on the memories and activation states, bit-exact in
  // the IP's integer arithmetic. Every memory access is range-tested (std::out_of_range, per
  // row before the row is written). Outputs of LoadTile and RunPipeline are compared with the
  // named reference of the Location's tensor while the simulator holds named buffers: a
  // mismatch writes its report to standard error and throws std::runtime_error "Output
  // mismatch found during execution". While the transaction trace is on, every written
  // element is traced; a Convolution with `suppress_trace` set is not.
  void Apply(const axo::orvik1::Unit& unit, const SimInstruction& instr);
  // Throws std::invalid_argument for a small-channel convolution with kernel_width 0 or an
  // architecture with data_row_merge 0.
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::Convolution& i,
               const debug::Location& location, bool suppress_trace);
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::DepthwiseConv& i);
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::LoadTile& i,
               const debug::Location& location);
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::StoreTile& i);
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::LoadWeight& i);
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
  void Execute(const axo::orvik1::Unit& unit, const axo::orvik1::RunMaxPool& i);
  // The run's convolutions by its reduct_mode: interconnect runs (0, 1) each into its own
  // output; true reductions (2, 3) all into the last member's output, only its writes traced.
  void Execute(const SimReductionRun& run);

  int Latency(const SimInstruction& instr) const;
  int ReleaseDelay(const SimInstruction& instr) const;
  BankList Banks(const SimInstruction& instr) const;

  const axo::Arch& arch() const { return arch_; }
  int32_t dma_cost() const { return dma_cost_; }
  int32_t reduction_groups() const { return reduction_groups_; }
  std::vector<uint8_t>& data_buffer() { return data_buffer_; }
  std::vector<uint8_t>& weight_buffer() { return weight_buffer_; }
  Lanes8& data_mem() { return data_mem_; }
  Lanes8& weight_mem() { return weight_mem_; }
  Lanes32& acc_mem() { return acc_mem_; }
  const PortTable& ports_left() const { return ports_left_; }
  const std::map<axo::orvik1::Mod, std::string>& unit_names() const { return unit_names_; }
  std::vector<ActState>& act_states() { return act_states_; }
  const std::map<axo::orvik1::Unit, Module>& modules() const { return modules_; }
  const std::map<axo::orvik1::Sema, int32_t>& semaphores() const { return sema_; }

 private:
  // The transaction dump of one instruction on `unit`, enabled while the trace is on.
  DumpTransaction Transactions(const axo::orvik1::Unit& unit, bool suppress = false) const;
  // Ports a bank named `count` times by one instruction takes: at most the bank's ports.
  uint32_t PortsTaken(const BankKey& bank, size_t count) const;
  // The completion and release cycles of a start of `instr` now; std::overflow_error when they
  // do not fit the 32-bit clock.
  std::pair<int32_t, int32_t> EventTimes(const SimInstruction& instr) const;
  void DumpLockedState();
  // The cycle of the events last served.
  int32_t Now() const { return static_cast<int32_t>(queue_.now()); }

  // A start from its beginning to its release event: one instruction on `unit`, or a reduction
  // run, and the programs its instructions belong to, held until the release.
  struct InFlight {
    axo::orvik1::Unit unit;
    bool is_run = false;
    const SimInstruction* instr = nullptr;
    std::vector<std::pair<uint32_t*, uint32_t>> claims;  // the single instruction's ports
    SimReductionRun run;
    std::vector<std::shared_ptr<const ProgramQueue<SimInstruction>::Program>> programs;
  };
  // The two events of a start in flight.
  void Complete(InFlight& flight);
  void Release(InFlight& flight);
  // A free flight slot, its reduction run emptied.
  InFlight& Occupy();

  axo::Arch arch_;
  int32_t dma_cost_;          // DMA cycles per pixel; 0 when a pixel is narrower than the bus
  int32_t reduction_groups_;  // 0 without reduction chains
  std::vector<uint8_t> data_buffer_;
  std::vector<uint8_t> weight_buffer_;
  Lanes8 data_mem_;
  Lanes8 weight_mem_;
  // Act unit k owns entries k × 2^L to (k + 1) × 2^L − 1 of every lane, 2^L the accumulator
  // entries of one act unit rounded up to a power of two.
  Lanes32 acc_mem_;
  PortTable ports_left_;
  PortTable ports_;  // every bank's ports, as ports_left_ starts
  std::filesystem::path trace_dir_;
  bool trace_transactions_ = false;
  std::map<axo::orvik1::Mod, std::string> unit_names_;
  std::vector<ActState> act_states_;
  // The unit and id of the instruction last started or completed, named by run errors.
  axo::orvik1::Unit active_unit_{};
  int64_t active_id_ = -1;
  std::map<axo::orvik1::Unit, Module> modules_;
  std::map<axo::orvik1::Sema, int32_t> sema_;
  EventQueue queue_;
  FlightSlots<Simulator, InFlight, &Simulator::Complete, &Simulator::Release> flight_{this};
  std::map<std::string, void*> buffers_;
  std::map<std::string, ir::Shape> shapes_;
  using Programs = KeptPrograms<axo::orvik1::Unit, SimInstruction>;
  Programs programs_;
  // Scratch of the event loop, kept to avoid allocating per cycle.
  std::vector<int32_t> chain_;
  BankList banks_;
};

}  // namespace orvik1
}  // namespace nyra::sim

NYRA_PLUGIN_FACTORIES_BEGIN

// A simulator of the architecture text, read by the plug-in's own parser
// (std::runtime_error when it rejects the text), with named reference buffers (borrowed)
// and their shapes.
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, nyra::ir::Shape>& shapes);

NYRA_PLUGIN_FACTORIES_END
