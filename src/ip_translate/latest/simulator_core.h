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
#include "ip_translate/event_queue.h"
#include "ip_translate/latest/dump_transaction.h"
#include "ip_translate/latest/latency_model.h"
#include "ip_translate/latest/sim_serdes.h"
#include "ip_translate/plugin_export.h"
#include "ip_translate/power_up_noise.h"
#include "ip_translate/program_queue.h"
#include "ip_translate/simulator_core_base.h"
#include "ir/tensor.h"
#include "trace/performance_tracer.h"
#include "virtual/instr_id.h"

namespace nyra::sim {
inline namespace latest {

class Simulator final : public SimulatorCoreBase {
 public:
  // One unit's execution state.
  struct Module {
    bool running = false;  // an instruction has started and not yet completed
    int32_t total = 0;     // shown after the slash of the lock-up dump; nothing assigns it
    int32_t started = 0;   // instructions started on the unit
    ProgramQueue<SimInstruction> queue;  // instructions not yet started, head first
    // What the readiness test of the head looks up, kept until the head changes: the counts of
    // the semaphores it waits on, in its order, as far as a test has reached them, and its
    // claims on the ports left.
    struct HeadLookups {
      bool valid = false;
      std::vector<const axo::Sema*> waits;
      std::vector<int32_t*> counts;
      bool claims_found = false;
      std::vector<std::pair<uint32_t*, uint32_t>> claims;
    };
    mutable HeadLookups head;
  };

  // Which heads Ready accepts regarding reduction chains; a head is chained when it is a
  // Convolution whose chain_position is not 0.
  enum class ReadyFilter : int32_t {
    NotChained = 0,
    Chained = 1,
    Any = 2,
  };

  // One started reduction run: the chained Convolutions taken from the heads of convolution
  // units first..last, in unit order.
  struct SimReductionRun {
    uint32_t first = 0;
    uint32_t last = 0;
    std::vector<const SimInstruction*> instructions;
  };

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

  using Lanes8 = std::vector<std::vector<uint8_t>>;
  using Lanes32 = std::vector<std::vector<int32_t>>;
  using PortTable = std::map<BankKey, uint32_t>;

  // Allocates and fills every memory: data and weight lanes 0, accumulator words from
  // FillWithProcessNoise (the next stretch of rand()'s sequence) in lane order and address
  // order. The named maps are copied; the buffers stay the caller's.
  // An act unit's accumulator region beyond 2^30 words (negative unit counts) throws
  // std::invalid_argument.
  Simulator(const axo::Arch& arch, const std::map<std::string, void*>& named_buffers,
            const std::map<std::string, ir::Shape>& named_shapes);
  ~Simulator() override;

  // Bytes up to the old length keep their values, new ones are 0; a negative size throws
  // std::length_error and leaves the buffer as it was.
  void ResizeDataBuffer(int bytes) override;
  void ResizeWeightBuffer(int bytes) override;
  // Null while the buffer has never held a byte.
  uint8_t* DataBufferPtr() override;
  uint8_t* WeightBufferPtr() override;
  // Decodes every record first, so a malformed one (std::runtime_error, DecodeSerDes) or a
  // unit without an IP kind (std::runtime_error, Translate) leaves every queue as it was; then
  // replaces the unit's queue, creating its module on first use. Nothing else changes.
  void SetInstructions(const compile::Unit& unit,
                       const std::vector<std::vector<uint8_t>>& records) override;
  // Writes the per-unit instruction timeline recorded since the last dump as a Paraver trace
  // under `path`, ending at the current simulated time, and starts a new recording.
  void DumpInstructionTrace(const std::filesystem::path& path) override;
  // Plays every queued instruction against semaphores, bank ports and latencies, jumping from
  // event time to event time; `run` only tags the instruction trace. False, after the lock-up
  // dump on standard error, when instructions stay queued with no event left. A semaphore
  // count other than 0 after a complete run is fatal. A start whose completion or release
  // would lie past 2^31 - 1 cycles throws std::overflow_error before anything changes.
  // The time line continues over successive calls.
  bool DoIt(int run) override;
  // The simulated time of the last event played: 0 until a run has played events.
  int GetElapsedLatency() override;
  // Switches the transaction trace on for the rest of the simulator's life and prepares `dir`:
  // per unit the architecture has, a directory named after its kind and index holding one
  // emptied lane file "ch<lane>.hex" per lane, and an empty file "blank" when `records` give
  // the unit no instruction. The records are decoded (DecodeSerDes) to learn that.
  void SetTraceTransactions(const std::filesystem::path& dir, const UnitRecords& records) override;
  // Decodes as SetInstructions does, unit by unit in unit order; the program's queues are
  // shared by every LoadProgram, and its instructions are never decoded again.
  int KeepProgram(const UnitRecords& records) override;
  // An unknown program number throws std::out_of_range.
  void LoadProgram(int program) override;
  bool Restart() override;

  // The effect of a completed instruction on the memories and activation states, bit-exact in
  // the IP's integer arithmetic (functional_model.cc). Results of LoadTile, RunPipeline and
  // RunScale are compared with the named reference of the Location's tensor when the simulator
  // has named buffers: a mismatch writes its report to standard error and throws
  // std::runtime_error "Output mismatch found during execution", the elements before it
  // written. Addresses outside a memory or buffer throw std::out_of_range, checked per row
  // before the row is written. While the transaction trace is on, every written element is
  // traced; a Convolution with `suppress_trace` set is not.
  void Apply(const axo::Unit& unit, const SimInstruction& instr);
  void Execute(const axo::Unit& unit, const axo::Convolution& i, const debug::Location& location,
               bool suppress_trace);
  void Execute(const axo::Unit& unit, const axo::DepthwiseConv& i);
  void Execute(const axo::Unit& unit, const axo::LoadTile& i, const debug::Location& location);
  void Execute(const axo::Unit& unit, const axo::StoreTile& i);
  void Execute(const axo::Unit& unit, const axo::LoadWeight& i);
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
  void Execute(const axo::Unit& unit, const axo::RunMaxPool& i);
  // The effect of a completed reduction run: interconnect-only runs (reduct_mode 0 and 1) run
  // each Convolution as it is; true reductions (2 and 3) add every member's partial sums into
  // the last member's output, tracing only the last member's writes. Members that disagree
  // with the last one in the fields their mode shares are fatal.
  void Execute(const SimReductionRun& run);

  // The timing of one instruction on this architecture (latency_model.h).
  int Latency(const SimInstruction& instr) const;
  int ReleaseDelay(const SimInstruction& instr) const;
  BankList Banks(const SimInstruction& instr) const;

  const axo::Arch& arch() const { return arch_; }
  int32_t dma_beats_per_pixel() const { return dma_beats_per_pixel_; }
  int32_t reduction_groups() const { return reduction_groups_; }
  // The external buffers and the modelled memories (one vector per lane).
  std::vector<uint8_t>& data_buffer() { return data_buffer_; }
  std::vector<uint8_t>& weight_buffer() { return weight_buffer_; }
  Lanes8& data_mem() { return data_mem_; }
  Lanes8& weight_mem() { return weight_mem_; }
  Lanes32& acc_mem() { return acc_mem_; }
  const PortTable& ports_left() const { return ports_left_; }
  const std::map<axo::Mod, std::string>& unit_names() const { return unit_names_; }
  std::vector<ActState>& act_states() { return act_states_; }
  const std::map<axo::Unit, Module>& modules() const { return modules_; }
  const std::map<axo::Sema, int32_t>& semaphores() const { return sema_; }
  const std::map<std::string, void*>& named_buffers() const { return named_buffers_; }
  const std::map<std::string, ir::Shape>& named_shapes() const { return named_shapes_; }

 private:
  axo::Arch arch_;
  // Bus words of axi_data_width bits per pixel of all lanes; 0 when a pixel is narrower.
  int32_t dma_beats_per_pixel_;
  // Chains of reduction_chain_length convolution units; 0 without reduction chains.
  int32_t reduction_groups_;
  // The transaction dump of one instruction on `unit`, enabled while the trace is on.
  DumpTransaction Transactions(const axo::Unit& unit, bool suppress = false) const;

  // A bank and the ports an instruction or a run takes from it.
  using Claim = std::pair<BankKey, uint32_t>;
  using ClaimList = std::vector<Claim>;
  // Ports held: the bank's entry of ports_left_ and the count taken from it.
  using HeldPorts = std::pair<uint32_t*, uint32_t>;
  // A start from its beginning to its release event: a single instruction (the one element of
  // `run.instructions`, on `unit`) or a reduction run, the ports it holds and the programs its
  // instructions belong to, held until the release.
  struct InFlight {
    axo::Unit unit;
    bool is_run = false;
    SimReductionRun run;
    std::vector<HeldPorts> claims;
    std::vector<std::shared_ptr<const ProgramQueue<SimInstruction>::Program>> programs;
  };

  // Starts everything that can start now: complete reduction chains first, then single
  // heads, units in unit order.
  void StartReadyInstructions(int run);
  // Whether the head of the idle unit's non-empty queue may start now under `filter`.
  bool Ready(const axo::Unit& unit, const Module& module, ReadyFilter filter);
  // Starts the ready head of the module's queue.
  void StartInstruction(const axo::Unit& unit, Module& module, int run);
  // Whether the ready chained heads of convolution units first..last can start together:
  // their semaphores, and one port of every bank any of them uses.
  bool RunReady(uint32_t first, uint32_t last);
  void StartReductionRun(uint32_t first, uint32_t last);
  void DumpLockedState();
  // The ports a start of `instr` takes: per distinct bank, as often as the bank is listed, at
  // most the bank's own port count.
  void ClaimsOf(const SimInstruction& instr, ClaimList& claims);
  // The completion and release times of a start now, in range of the 32-bit time line.
  std::pair<int32_t, int32_t> EventTimes(int latency, int release_delay,
                                         const SimInstruction& instr) const;
  // A free flight slot, its lists emptied.
  InFlight& Occupy();
  // The cycle of the events last served.
  int32_t Now() const { return static_cast<int32_t>(queue_.now()); }
  // The two events of a start in flight.
  void Complete(InFlight& flight);
  void Release(InFlight& flight);

  std::vector<uint8_t> data_buffer_;
  std::vector<uint8_t> weight_buffer_;
  // The noise stream as it stood when the accumulators were filled: a restart fills them again.
  PowerUpNoise power_up_;
  Lanes8 data_mem_;
  Lanes8 weight_mem_;
  // Act unit k owns words k × 2^L to (k + 1) × 2^L − 1 of every lane, 2^L the accumulator
  // words of one act unit rounded up to a power of two.
  Lanes32 acc_mem_;
  PortTable ports_left_;
  std::filesystem::path trace_dir_;
  bool trace_transactions_ = false;
  std::map<axo::Mod, std::string> unit_names_;
  std::vector<ActState> act_states_;
  // The unit and id of the instruction last started or completed, named by run errors.
  axo::Unit active_unit_{};
  int64_t active_id_ = -1;
  std::map<axo::Unit, Module> modules_;
  std::map<axo::Sema, int32_t> sema_;
  EventQueue queue_;
  FlightSlots<Simulator, InFlight, &Simulator::Complete, &Simulator::Release> flight_{this};
  PortTable port_count_;                    // every bank's own port count
  BankList banks_;                          // scratch of the readiness tests and starts
  ClaimList claims_;                        // scratch of the readiness tests and starts
  std::vector<uint32_t> chain_candidates_;  // per convolution unit: its ready chain position
  std::map<std::string, void*> named_buffers_;
  std::map<std::string, ir::Shape> named_shapes_;
  using Programs = KeptPrograms<axo::Unit, SimInstruction>;
  Programs programs_;
  // The trace never writes the instruction, so it keeps each start's id, not a copy.
  performance_tracer<compile::instructions::InstrId, axo::Unit, axo::Mod> tracer_{"sim"};
};

}  // namespace latest
}  // namespace nyra::sim

NYRA_PLUGIN_FACTORIES_BEGIN

// A simulator of the architecture text, read by the plug-in's own parser
// (std::runtime_error when it rejects the text), with named reference buffers (borrowed)
// and their shapes.
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, nyra::ir::Shape>& shapes);

NYRA_PLUGIN_FACTORIES_END
