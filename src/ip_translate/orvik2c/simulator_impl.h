// The discrete-event engine shared by the second-generation simulators. Every unit is a queue
// of instructions; the head starts when its unit is idle, its semaphores are set and its banks
// have free ports. A start schedules a completion event after Latency_ (the unit is free again
// and the functional step runs) and a release event DataLatency_ later (ports are returned and
// the instruction's semaphores signalled). The clock jumps from one event time to the next and
// after every time step each idle unit is tried once, in unit order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"
#include "ip_translate/event_queue.h"
#include "ip_translate/orvik2c/dump_transaction.h"
#include "ip_translate/orvik2c/sim_instruction.h"
#include "ip_translate/program_queue.h"
#include "ip_translate/simulator_core_base.h"
#include "ir/location.h"
#include "ir/tensor.h"
#include "trace/performance_tracer.h"
#include "virtual/instr_id.h"
#include "virtual/units.h"

namespace nyra::sim {
inline namespace orvik2c {

// The counter of one semaphore. `seen` marks a semaphore that a readiness test or a signal
// has touched; the engine enters every semaphore of a run's program before the run so that
// the event loop never allocates, and only seen ones are part of the locked-state report.
struct SemaCounter {
  int32_t count = 0;
  bool seen = false;

  operator int32_t() const { return count; }
};

// V is MainIpInstruction or ReshaperIpInstruction.
template <typename V>
class SimulatorImpl_ : public SimulatorCoreBase {
 public:
  enum class ReadyFilter : int32_t {
    Unchained = 0,  // only instructions outside any reduction chain
    Chained = 1,    // only chained Convolution and MatMul
    Any = 2,
  };

  using Program = typename ProgramQueue<SimInstruction<V>>::Program;

  // One bank list entry of an instruction: the bank's dense id (kNoBank for a bank the
  // memories do not have), the ports it needs free (one per entry of the bank in the list, so
  // a ready instruction always starts) and the bank itself.
  struct BankUse {
    uint32_t id = 0;
    uint32_t needed = 0;
    Bank bank;
  };
  static constexpr uint32_t kNoBank = UINT32_MAX;

  // The program's dense ids (its claims are its bank list entries), with what the engine
  // further works out once per program.
  struct ProgramIds : ProgramTables<Program, BankUse> {
    std::vector<uint32_t> semas;  // every semaphore of the program once
    // Per instruction its id and whether it belongs to a reduction chain: the readiness test
    // reads these rather than the record.
    std::vector<int64_t> instr_ids;
    std::vector<uint8_t> chained;
    // Per instruction Latency_ and DataLatency_, worked out at its first start (an instruction
    // never started is never asked, as before) and kept, except for an instruction whose timing
    // logs a warning, which is asked at every start.
    std::vector<int32_t> latency, data_latency;
    std::vector<uint8_t> timed;
    uint64_t entered = 0;  // the engine epoch whose semaphore table holds them
  };

  // One unit: busy flag, counters and the instructions not yet started, head first: a position
  // in a decoded program, which starts only move.
  struct Module {
    bool running = false;
    // The number of records the last SetInstructions handed over: the report's "k/n".
    int32_t total = 0;
    int32_t started = 0;
    ProgramQueue<SimInstruction<V>> queue;
    // The ids of the queue's program; null while the unit has never been given instructions.
    std::shared_ptr<ProgramIds> ids;
    // The engine's release count when the head last lacked a semaphore or a port, 0 when it has
    // not since it became the head, and the semaphore or bank id it lacked first. Only a
    // release gives semaphores or ports back, so until one gives that one back the head stays
    // short.
    uint64_t short_at = 0;
    uint32_t short_of = 0;
    bool short_of_port = false;
    // The head's id and chain flag from the program's tables, set whenever the head changes:
    // most readiness tests end on these, and they then touch nothing but the module.
    int64_t head_id = 0;
    bool head_chained = false;
  };

  ~SimulatorImpl_() override = default;

  void ResizeDataBuffer(int bytes) override;
  void ResizeWeightBuffer(int bytes) override;
  uint8_t* DataBufferPtr() override;
  uint8_t* WeightBufferPtr() override;
  // The instructions read the weight buffer (the matrix tile loads) and never write it.
  bool KeepsWeightBuffer() const override { return true; }
  // Replaces the unit's queue with the decoded records. A record that does not decode throws
  // std::runtime_error, and a compiler unit without an IP unit throws from TranslateUnit; in
  // both cases every queue is left as it was.
  void SetInstructions(const compile::Unit& unit,
                       const std::vector<std::vector<uint8_t>>& records) override;
  // Every unit's records decoded once, unit after unit, with SetInstructions' errors; a load
  // does what SetInstructions of each unit does, without decoding again.
  int KeepProgram(const UnitRecords& records) override;
  void LoadProgram(int program) override;
  // Writes sim.trace.prv and sim.trace.row of every start since the last dump into `path`.
  void DumpInstructionTrace(const std::filesystem::path& path) override;
  // Runs until no event is left. False, after the locked-state report on standard error, when
  // instructions remain that can never start. A time past 2^31 - 1 cycles throws
  // std::runtime_error before the instruction that would reach it starts.
  bool DoIt(int run) override;
  int GetElapsedLatency() override;

  // One readiness pass: every idle unit, in unit order, starts its head when it is ready.
  virtual void StartReadyInstructions(int run);
  virtual int32_t Latency_(const V& instr) const = 0;
  virtual int32_t DataLatency_(const V& instr) const = 0;
  // The instruction's effect on the simulated memories, run at its completion.
  virtual void Execute_(axo::Unit unit, const V& instr, const debug::Location& location) = 0;
  // Appends the instruction's bank list to `out`: the event loop reuses one buffer.
  virtual void AppendBanks_(const V& instr, BankList& out) const = 0;
  // The plain readiness pass, also where a subclass replaces StartReadyInstructions.
  virtual void StartReadyInstruction(int run);

  // The bank list as a fresh list.
  BankList Banks_(const V& instr) const;

  const axo::Arch& arch() const { return arch_; }
  const std::map<axo::Unit, Module>& modules() const { return modules_; }
  const std::map<Bank, uint32_t>& ports_left() const { return ports_left_; }
  const std::map<axo::Sema, SemaCounter>& semaphores() const { return sema_; }
  const std::vector<uint8_t>& data_buffer() const { return data_buffer_; }

 protected:
  // Checks the record with ValidateForIp and builds the port table.
  SimulatorImpl_(const axo::Arch& arch, const std::map<std::string, void*>& buffers,
                 const std::map<std::string, ir::Shape>& shapes);

  // Whether the head of the module's queue may start now under the filter. The caller makes
  // sure the unit is idle and the queue is not empty.
  bool Ready(const axo::Unit& unit, Module& module, ReadyFilter filter) {
    active_unit_ = unit;
    active_id_ = module.head_id;
    if (filter != ReadyFilter::Any && module.head_chained != (filter == ReadyFilter::Chained)) {
      return false;
    }
    // Starts since the head fell short only took more; while what it lacked first has not been
    // given back the test it failed would fail again, and it already entered and marked the
    // semaphores it reached.
    if (module.short_at != 0 && module.short_at >= all_given_ &&
        module.short_at >= (module.short_of_port ? port_given_ : sema_given_)[module.short_of]) {
      return false;
    }
    return HeadHasWhatItNeeds(module);
  }
  // Starts the head of the module's queue, which the caller found ready.
  void StartInstruction(const axo::Unit& unit, Module& module, int run);
  // The locked-state report, on standard error.
  void DumpLockedState();
  // The counter of a semaphore, entered with 0 when absent and marked seen.
  SemaCounter& Counter(const axo::Sema& sema);
  // Drops the head of the module's queue.
  static void PopHead(Module& module);
  // Notes the head's id and chain flag in the module.
  static void NoteHead(Module& module);
  // The units with a module, in unit order, as a flat list for the readiness passes.
  const std::vector<std::pair<axo::Unit, Module*>>& Units();
  // Brings the engine back to its built state: the time line at 0, no units, semaphores or
  // instruction trace, every port free, transaction tracing off; the kept programs and the
  // external buffers stay. False, with nothing changed, while events are pending. A subclass
  // adds the state it holds itself.
  virtual bool RestartEngine();

  // The event queue, where a subclass schedules the starts it holds itself (the reduction
  // runs) among every other event.
  EventQueue& events() { return queue_; }
  // What the engine notes at the completion and the release of a subclass's start: run errors
  // name no instruction, and a release gives back what it held, which counts as all of it.
  void NoteRunCompleted() { active_id_ = -1; }
  void NoteRunReleased() {
    active_id_ = -1;
    ++releases_;
    all_given_ = releases_;
  }
  // Latency_ and DataLatency_ of instruction `at` of the program.
  std::pair<int32_t, int32_t> Timing(ProgramIds& ids, size_t at, const V& instr) const;
  static constexpr uint8_t kTimedAtFirstStart = 0;
  static constexpr uint8_t kTimedAtEveryStart = 1;
  static constexpr uint8_t kTimed = 2;
  // Notes one start for the instruction trace, as StartInstruction does with its run index.
  void LogStart(const axo::Unit& unit, int64_t instr_id, int64_t start, int64_t end,
                int64_t release, int32_t state);
  // Throws std::runtime_error when `time` lies beyond the 32-bit clock.
  static void CheckTime(int64_t time);
  // The cycle of the events last served: 64 bits inside, GetElapsedLatency's range is enforced
  // at every start.
  int64_t now() const { return queue_.now(); }

  // One unit kind whose transaction trace directories SetTraceTransactions prepares.
  struct TracedKind {
    axo::Mod kind;
    int32_t count;
    std::vector<DumpTransaction::MemTarget> targets;
  };
  // Switches transaction tracing on into `dir` and creates, for every unit of `kinds` and each
  // of its targets, the directory with empty lane files ch0.hex .. ch<channels - 1>.hex, and an
  // empty file "blank" where `records` hold no instruction for the unit.
  void PrepareTransactionTraces(const std::filesystem::path& dir, const UnitRecords& records,
                                const std::vector<TracedKind>& kinds);

  axo::Arch arch_;
  std::vector<uint8_t> data_buffer_;
  std::vector<uint8_t> weight_buffer_;
  std::map<Bank, uint32_t> ports_left_;
  std::map<Bank, uint32_t> ports_built_;  // every bank's ports, as built
  std::filesystem::path trace_dir_;
  bool trace_transactions_ = false;
  std::map<axo::Mod, std::string> unit_names_;
  // The unit and id of the instruction last started or completed (-1 for a reduction run's
  // event), named by run errors.
  axo::Unit active_unit_{};
  int64_t active_id_ = -1;
  std::map<axo::Sema, SemaCounter> sema_;
  std::map<axo::Unit, Module> modules_;
  std::map<std::string, void*> buffers_;
  std::map<std::string, ir::Shape> shapes_;
  // The instruction trace. It keeps each start's instruction id: the trace never writes the
  // instruction, and ids keep the recording free of instruction copies.
  performance_tracer<compile::instructions::InstrId, axo::Unit, axo::Mod> tracer_{"sim"};

 private:
  // A started instruction until its release, in the program that holds it.
  struct InFlight {
    axo::Unit unit;
    Module* module = nullptr;
    const SimInstruction<V>* instr = nullptr;
    std::shared_ptr<const ProgramIds> ids;  // keeps the program alive
    size_t index = 0;                       // the instruction's place in it
    // Where its bank ids lie in held_ports_, one per bank list entry.
    size_t ports_at = 0;
    size_t port_count = 0;
  };
  // The two events of a start in flight.
  void Complete(InFlight& flight);
  void Release(InFlight& flight);
  // One start as the instruction trace records it: start, completion and release times.
  struct StartRecord {
    axo::Unit unit;
    int64_t instr_id = 0;
    int32_t start = 0;
    int32_t end = 0;
    int32_t release = 0;
    int32_t state = 0;
  };

  // The head's semaphores are set and its banks have the ports it needs; marks the head short
  // otherwise.
  bool HeadHasWhatItNeeds(Module& module);
  // Sizes every table the event loop touches for the queued program and enters its
  // semaphores, so that the loop itself allocates nothing.
  void PrepareRun();
  // The program's ids; interning its semaphores is all it changes.
  std::shared_ptr<ProgramIds> Resolve(std::shared_ptr<const Program> program);
  uint32_t SemaId(const axo::Sema& sema);
  // The counter of a semaphore id, entered unseen when absent.
  SemaCounter& CounterOf(uint32_t id);
  // Hands a queue and its ids to the unit's module.
  void SetQueue(const axo::Unit& unit, ProgramQueue<SimInstruction<V>> queue,
                std::shared_ptr<ProgramIds> ids, int32_t total);
  void PlainPass(int run);
  InFlight& Occupy(const axo::Unit& unit, Module& module);
  // Hands the starts recorded so far to the instruction tracer; the event loop only appends
  // to a log sized before the run.
  void FlushTrace();

  EventQueue queue_;
  FlightSlots<SimulatorImpl_, InFlight, &SimulatorImpl_::Complete, &SimulatorImpl_::Release>
      flight_{this};
  // Dense ids: every semaphore a program has named (kept over restarts, like the programs)
  // with its counter in sema_ (null until entered), and every bank with its free ports.
  std::map<axo::Sema, uint32_t> sema_ids_;
  std::vector<axo::Sema> sema_keys_;
  std::vector<SemaCounter*> counters_;
  std::map<Bank, uint32_t> bank_ids_;
  std::vector<uint32_t*> port_ptrs_;
  // Counts restarts, which empty sema_.
  uint64_t epoch_ = 1;
  // Counts the events that give semaphores or ports back. A restart, which frees every port,
  // drops the modules and with them every head found short.
  uint64_t releases_ = 1;
  // The release count when each semaphore (by id) and bank (by id) was last given back, and
  // when a reduction run's release last gave back what it held, which counts as all of them.
  std::vector<uint64_t> sema_given_;
  std::vector<uint64_t> port_given_;
  uint64_t all_given_ = 0;
  // modules_ in unit order; rebuilt when a unit is added.
  std::vector<std::pair<axo::Unit, Module*>> units_;
  // Per kept program, its units' ids in unit order.
  std::vector<std::vector<std::shared_ptr<ProgramIds>>> kept_ids_;
  // The bank ids of the starts in flight, found at each start and returned at its release;
  // emptied when a run begins with nothing in flight.
  std::vector<uint32_t> held_ports_;
  std::vector<StartRecord> trace_log_;
  KeptPrograms<axo::Unit, SimInstruction<V>> programs_;
};

}  // namespace orvik2c
}  // namespace nyra::sim
