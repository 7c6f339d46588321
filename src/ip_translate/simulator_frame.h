// The engine the generic and first-generation simulators share: the external buffers, the
// decoded unit queues and kept programs, the modelled memories and their bank ports, and the
// event loop that plays the queues against semaphores, ports and latencies, starting chained
// convolutions together as reduction runs. A generation derives its simulator from
// SimulatorFrame<itself, its types> and keeps its units, latencies, records and instruction
// effects. The member definitions are in simulator_frame_impl.h, instantiated once per
// generation in its simulator_core file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ip_translate/decoded_record.h"
#include "ip_translate/dump_transaction.h"
#include "ip_translate/event_queue.h"
#include "ip_translate/program_queue.h"
#include "ip_translate/simulator_core_base.h"

namespace nyra::sim {

// The chained Convolutions of one started reduction run, taken from the heads of convolution
// units first..last, in unit order.
template <typename Record>
struct ReductionRun {
  uint32_t first = 0;
  uint32_t last = 0;
  std::vector<Record> members;
};

// What a generation gives the frame, as the members of `Ip`:
//  - types Arch (the generation's architecture, which the frame keeps and hands to Banks and
//    ActState), Unit, Mod, Sema, Mem, Instruction (a DecodedRecord, its `instruction` of the
//    generation's instruction variant), ActState, BankKey, BankList, Convolution and the enums
//    ChainPosition and ReductMode;
//  - static Translate(compile unit), Decode(record) and Banks(arch, instruction variant, list);
//  - kLazyBankTest: the readiness test claims a head's banks one by one and stops at the first
//    that lacks ports, rather than claiming every bank before testing any;
//  - kCountStartFirst: a single start counts itself before its times are known;
//  - kRefuseNegativeReleaseDelay: a negative release delay is out of the time line's range;
//  - kNameRunOnCompletion: a run's completion names its first member in run errors;
//  - the texts of the run checks whose spelling differs between the generations: kRunMemberIdle,
//    kRunInputsWideInput, kRunInputsWideKernel.
// What the generation's simulator gives the frame, as members of `Derived`: Latency(variant),
// ReleaseDelay(variant), Apply(unit, record) (a Record: the instruction and its location),
// Execute(unit, convolution, location, suppress_trace) (one member of a reduction run),
// TraceStart(unit, instr_id, latency, now, state) (called as each instruction starts, with its
// location's id and its latency) and RestartModel() (the part of Restart the frame does not
// know: the accumulators' contents, the instruction trace).
template <typename Derived, typename Ip>
class SimulatorFrame : public SimulatorCoreBase {
 public:
  using Arch = typename Ip::Arch;
  using Unit = typename Ip::Unit;
  using Mod = typename Ip::Mod;
  using Sema = typename Ip::Sema;
  using Instruction = typename Ip::Instruction;
  // The generation's instruction variant, and a record as the engine holds it: the instruction
  // and its location, which a program keeps in two lists.
  using IpInstruction = decltype(Instruction::instruction);
  using Record = RecordRef<IpInstruction>;
  using ActState = typename Ip::ActState;
  using BankKey = typename Ip::BankKey;
  using BankList = typename Ip::BankList;
  using SimReductionRun = ReductionRun<Record>;
  using Lanes8 = std::vector<std::vector<uint8_t>>;
  using Lanes32 = std::vector<std::vector<int32_t>>;
  using PortTable = std::map<BankKey, uint32_t>;

  // A program's instructions, in order; their locations lie in its ProgramIds, same index.
  using Program = typename ProgramQueue<IpInstruction>::Program;

  // One distinct bank of an instruction, in first-listed order: its dense id (kNoBank for a
  // bank the memories do not have), the ports it takes (one per listing, never more than the
  // bank has) and the bank itself.
  struct Claim {
    uint32_t id = 0;
    uint32_t taken = 0;
    BankKey bank;
  };
  static constexpr uint32_t kNoBank = UINT32_MAX;
  // No semaphore id: a failed test that stopped at a bank.
  static constexpr uint32_t kNoWait = UINT32_MAX;

  // What the readiness test and a start read of each instruction: its id in the program,
  // whether it is a chained Convolution, where its waits, signals and claims end in the
  // program's lists (they start where the instruction before's end), and its latency and
  // release delay (pure functions of the record and the architecture), so that neither the test
  // of a head nor its start reads the decoded record, whose first read misses the cache. One
  // entry never straddles two cache lines.
  struct alignas(32) HeadFacts {
    int64_t instr_id = 0;
    uint32_t decs_end = 0, incs_end = 0, claims_end = 0;
    int32_t latency = 0;
    int32_t release_delay = 0;
    bool chained = false;
  };
  // A program's tables and facts, and the debug locations of its instructions. The locations
  // are read only where outputs are checked, traced or reported: kept apart, they leave the
  // instructions that every start and completion reads close together, several to a page.
  struct ProgramIds : ProgramTables<Program, Claim> {
    std::vector<HeadFacts> heads;
    std::vector<debug::Location> locations;
  };

  // One unit's execution state.
  struct Module {
    bool running = false;  // an instruction or run has started and not yet completed
    int32_t total = 0;     // shown after the slash of the generic lock-up dump; never assigned
    int32_t started = 0;   // instructions started on the unit
    ProgramQueue<IpInstruction> queue;      // instructions not yet started, head first
    std::shared_ptr<const ProgramIds> ids;  // the queue's program; null before any
    // The module's place in the unit-order list, while that list is not stale.
    uint32_t order = std::numeric_limits<uint32_t>::max();
    // Where the head's waits, signals and claims start in the program's lists: where those of
    // the instruction before end, kept here so that a test reaches the lists without waiting
    // for the head's facts, and the two first reads overlap.
    uint32_t decs_at = 0, incs_at = 0, claims_at = 0;
    // The first entries of the program's lists (those of `ids`), kept here for the same reason:
    // the program's table has often left the cache when a head is first tested.
    const HeadFacts* heads = nullptr;
    const uint32_t* decs = nullptr;
    const uint32_t* incs = nullptr;
    const Claim* claims = nullptr;
    const debug::Location* locations = nullptr;
    // The head's facts once a test has read them, and its last failed test, at that release
    // count, with the id of the semaphore (`wait`) or the bank's free ports (`ports`, `taken`
    // needed) it failed on; dropped when the head changes.
    struct HeadTest {
      bool known = false;
      bool failed = false;
      uint64_t failed_at = 0;
      HeadFacts facts;
      uint32_t wait = kNoWait;
      const uint32_t* ports = nullptr;
      uint32_t taken = 0;
    };
    mutable HeadTest head;
  };

  // Bytes up to the old length keep their values, new ones are 0; a negative size throws
  // std::length_error and leaves the buffer as it was.
  void ResizeDataBuffer(int bytes) override;
  void ResizeWeightBuffer(int bytes) override;
  // Null while the buffer has never held a byte.
  uint8_t* DataBufferPtr() override;
  uint8_t* WeightBufferPtr() override;
  // Decodes every record first, so a malformed one (std::runtime_error, Decode) or a unit
  // without an IP kind (std::runtime_error, Translate) leaves every queue as it was; then
  // replaces the unit's queue, creating its module on first use. Nothing else changes.
  void SetInstructions(const compile::Unit& unit,
                       const std::vector<std::vector<uint8_t>>& records) override;
  // Plays every queued instruction against semaphores, bank ports and latencies, jumping from
  // event time to event time; `run` only tags the instruction trace and names the sub-function
  // in run errors. False, after the lock-up dump on standard error, when instructions stay
  // queued with no event left. A semaphore count other than 0 after a complete run is fatal. A
  // start whose completion or release would lie past 2^31 - 1 cycles throws std::overflow_error
  // before anything changes. The time line continues over successive calls.
  bool DoIt(int run) override;
  // The simulated time of the last event played: 0 until a run has played events.
  int GetElapsedLatency() override;
  // Switches the transaction trace on for the rest of the simulator's life and prepares `dir`:
  // per unit the architecture has, a directory named after its kind and index holding one
  // emptied lane file "ch<lane>.hex" per lane, and an empty file "blank" when `records` give
  // the unit no instruction. The records are decoded to learn that.
  void SetTraceTransactions(const std::filesystem::path& dir, const UnitRecords& records) override;
  // Decodes as SetInstructions does, unit by unit in unit order; the program's queues are
  // shared by every LoadProgram, and its instructions are never decoded again.
  int KeepProgram(const UnitRecords& records) override;
  // An unknown program number throws std::out_of_range.
  void LoadProgram(int program) override;
  bool Restart() override;
  // The functional models see the weight buffer as constant (model::Memories).
  bool KeepsWeightBuffer() const override { return true; }

  const Arch& arch() const { return arch_; }
  int32_t reduction_groups() const { return reduction_groups_; }
  int32_t dma_beats_per_pixel() const { return dma_beats_per_pixel_; }
  // The host's reference buffers and their shapes, by tensor name, that outputs are compared
  // with; empty when the simulator compares nothing.
  const std::map<std::string, void*>& named_buffers() const { return named_buffers_; }
  const std::map<std::string, ir::Shape>& named_shapes() const { return named_shapes_; }
  // The external buffers and the modelled memories (one vector per lane).
  std::vector<uint8_t>& data_buffer() { return data_buffer_; }
  std::vector<uint8_t>& weight_buffer() { return weight_buffer_; }
  Lanes8& data_mem() { return data_mem_; }
  Lanes8& weight_mem() { return weight_mem_; }
  Lanes32& acc_mem() { return acc_mem_; }
  // Every bank's free ports, by bank.
  PortTable ports_left() const;
  const std::map<Mod, std::string>& unit_names() const { return unit_names_; }
  std::vector<ActState>& act_states() { return act_states_; }
  const std::map<Unit, Module>& modules() const { return modules_; }
  // The count of every semaphore a readiness test, start or release has reached since the
  // last restart, by semaphore.
  std::map<Sema, int32_t> semaphores() const;
  // The transaction dump of one instruction on `unit`, enabled while the trace is on and the
  // instruction does not `suppress` it.
  DumpTransaction Transactions(const Unit& unit, bool suppress = false) const {
    return DumpTransaction(trace_transactions_ && !suppress, trace_dir_, unit_names_.at(unit.type),
                           unit.index, arch_.channels);
  }

 protected:
  // Which heads Ready accepts regarding reduction chains; a head is chained when it is a
  // Convolution whose chain_position is not 0.
  enum class ReadyFilter : int32_t { NotChained = 0, Chained = 1, Any = 2 };

  // The memories stay empty and every bank without ports: the generation's constructor calls
  // BuildMemories, then fills the accumulators when they do not start zeroed. The named maps are
  // copied; the buffers stay the caller's.
  SimulatorFrame(const Arch& arch, const std::map<std::string, void*>& named_buffers,
                 const std::map<std::string, ir::Shape>& named_shapes);

  // Sizes every lane's data and weight memory (zeroed) and accumulator words (zeroed), the
  // counts taken through `size_of` (the generation's reading of an int64_t count as a size_t),
  // makes one ActState per act unit and builds the ports. The accumulator words of one act unit
  // (acc_mem_size_per_act_unit) take L address bits (act_acc_addr_bits) and each act unit's
  // region is 2^L words; an L above 30 (negative unit counts in a full description make the size
  // negative: 64 address bits) throws std::invalid_argument "The accumulator memory of one act
  // unit, <size> <acc_word>, is outside the simulator's range" before anything is sized.
  template <typename SizeOf>
  void BuildMemories(std::string_view acc_word, SizeOf size_of);

  // Every bank's ports: each act unit serves its share of convolution and depthwise units, one
  // pair of single-ported accumulator banks per unit from the start of its region of
  // `acc_region` words; data and weight banks have one port each or two.
  void BuildPorts(int64_t acc_region);
  // Whether the head of the idle unit's non-empty queue may start now under `filter`: every
  // semaphore it waits on is above 0 and each of its banks has the ports it takes free. A bank
  // named n times takes min(n, the bank's ports) ports; a bank the memories do not have throws
  // std::out_of_range.
  bool Ready(const Unit& unit, const Module& module, ReadyFilter filter);
  // The head of the module's non-empty queue, with its location.
  Record Head(const Module& module) const {
    return {module.queue.front(), module.locations[module.queue.position()]};
  }
  // The lock-up report on standard error, `heads` writing the queued heads.
  template <typename Heads>
  void WriteLockedState(std::ostream& os, const Heads& heads) const;
  // The cycle of the events last served.
  int32_t Now() const { return static_cast<int32_t>(queue_.now()); }
  // Starts everything that can start now: complete reduction chains first, then single
  // heads, units in unit order; `run` tags the instruction trace.
  void StartReadyInstructions(int run);

  Arch arch_;
  // Chains of reduction_chain_length convolution units; 0 without reduction chains.
  int32_t reduction_groups_;
  // Bus words of axi_data_width bits per pixel of all lanes (the DMA cycles per pixel); 0 when
  // a pixel is narrower.
  int32_t dma_beats_per_pixel_;
  std::map<std::string, void*> named_buffers_;
  std::map<std::string, ir::Shape> named_shapes_;
  std::vector<uint8_t> data_buffer_;
  std::vector<uint8_t> weight_buffer_;
  Lanes8 data_mem_;
  Lanes8 weight_mem_;
  // Act unit k owns words k × 2^L to (k + 1) × 2^L − 1 of every lane, 2^L the accumulator
  // words of one act unit rounded up to a power of two.
  Lanes32 acc_mem_;
  std::filesystem::path trace_dir_;
  bool trace_transactions_ = false;
  std::map<Mod, std::string> unit_names_;
  std::vector<ActState> act_states_;
  // The unit and id of the instruction last started or completed, named by run errors.
  Unit active_unit_{};
  int64_t active_id_ = -1;

 private:
  // Ports held: the bank's entry of ports_left_ and the count taken from it.
  using HeldPorts = std::pair<uint32_t*, uint32_t>;
  // A start from its beginning to its release event: a single instruction (the one element of
  // `run.instructions`, on `unit`) or a reduction run, the ports it holds and the signals its
  // instructions give at the release.
  struct InFlight {
    Unit unit;
    Module* module = nullptr;  // the single instruction's unit
    int64_t instr_id = 0;      // the single instruction's id, or the run's first member's
    bool is_run = false;
    SimReductionRun run;
    std::vector<HeldPorts> claims;
    // Per instruction of `run`, its signals: the semaphore ids [begin, end) of its program's
    // list, which the module holds, or retired_ once the module's queue has been replaced.
    struct Signals {
      const uint32_t* begin = nullptr;
      const uint32_t* end = nullptr;
    };
    std::vector<Signals> signals;
  };

  Derived& derived() { return static_cast<Derived&>(*this); }
  // The semaphores an instruction waits on and those it signals: every record of either
  // generation holds them as `decs` and `incs`.
  static const auto& Decs(const IpInstruction& instr) {
    return std::visit(
        [](const auto& i) -> const auto& { return i.decs; }, instr);
  }
  static const auto& Incs(const IpInstruction& instr) {
    return std::visit(
        [](const auto& i) -> const auto& { return i.incs; }, instr);
  }
  // Whether the head failed its last test at this release count, so that Ready fails it again:
  // named as Ready names it, without the call.
  bool FailsAgain(const Unit& unit, const Module& module) {
    const typename Module::HeadTest& head = module.head;
    if (!head.failed || head.failed_at != releases_) return false;
    active_unit_ = unit;
    active_id_ = head.facts.instr_id;
    Block(module);
    return true;
  }
  // Marks the module as waiting on what its head's last test failed on, the semaphore or the
  // bank, until a release gives that back: the event loop passes it by until then, as its test
  // would fail again (nothing while the unit-order list is stale: making it again unmarks
  // every module).
  void Block(const Module& module) {
    if (module_order_stale_ || module.order >= module_order_.size()) return;
    const typename Module::HeadTest& head = module.head;
    std::vector<uint32_t>& waiters =
        head.wait != kNoWait ? sema_waiters_[head.wait]
                             : bank_waiters_[static_cast<size_t>(head.ports - ports_left_.data())];
    waiters.push_back(module.order);
    blocked_[module.order / 64] |= uint64_t{1} << (module.order % 64);
  }
  // Unmarks the modules waiting on a semaphore or a bank that a release has given back to.
  void Wake(std::vector<uint32_t>& waiters) {
    for (uint32_t order : waiters) blocked_[order / 64] &= ~(uint64_t{1} << (order % 64));
    waiters.clear();
  }
  // Starts the ready head of the module's queue.
  void StartInstruction(const Unit& unit, Module& module, int run);
  // Whether the ready chained heads of convolution units first..last can start together: a
  // semaphore several members wait on needs that many counts, and a bank several members use
  // gives the run one port.
  bool RunReady(uint32_t first, uint32_t last);
  void StartReductionRun(uint32_t first, uint32_t last);
  // The effect of a completed reduction run: interconnect-only runs (reduct_mode 0 and 1) run
  // each Convolution as it is; true reductions (2 and 3) add every member's partial sums into
  // the last member's output, tracing only the last member's writes. A member that disagrees
  // with the last one in the fields its mode shares throws std::runtime_error "Check failed: ".
  void ExecuteReductionRun(const SimReductionRun& run);
  // The completion and release times of a start now, in range of the 32-bit time line.
  std::pair<int32_t, int32_t> EventTimes(int latency, int release_delay,
                                         const IpInstruction& instr) const;
  // A unit's records decoded in order; Decode throws for one it cannot read.
  static std::vector<Instruction> Decoded(const std::vector<std::vector<uint8_t>>& records);
  // The program of decoded records, its instructions and locations in two lists, with its ids;
  // interning its semaphores is all it changes.
  std::shared_ptr<const ProgramIds> Resolve(std::vector<Instruction> records);
  uint32_t SemaId(const Sema& sema);
  // The counter of a semaphore id, entered with 0 when absent.
  int32_t& CounterOf(uint32_t id) {
    entered_[id] = 1;
    return counts_[id];
  }
  // The free ports of a bank the memories have; another throws std::out_of_range naming it.
  uint32_t& PortsOf(const BankKey& bank);
  // Replaces the unit's queue with the whole program of `ids`.
  void SetQueue(const Unit& unit, std::shared_ptr<const ProgramIds> ids);
  // The list of modules in unit order, made again when stale, with the idle marks.
  const std::vector<std::pair<Unit, Module*>>& ModuleOrder();
  // Sets the module's idle mark to whether it is idle with a queued head (nothing while the
  // unit-order list is stale: making it again marks every module).
  void MarkIdle(const Module& module) {
    if (module_order_stale_ || module.order >= module_order_.size()) return;
    const uint64_t bit = uint64_t{1} << (module.order % 64);
    uint64_t& word = idle_[module.order / 64];
    word = (!module.running && !module.queue.empty()) ? (word | bit) : (word & ~bit);
  }
  // Calls `visit(unit, module)` for every module marked idle and not blocked, in unit order. A
  // visit may clear the idle mark of its own module only and set its blocked mark.
  template <typename Visit>
  void ForEachIdle(Visit&& visit);
  // A free flight slot, its lists emptied.
  InFlight& Occupy();
  // The two events of a start in flight, and the completion's fetch of the record it reads
  // first, while the event before it is processed.
  void Upcoming(const InFlight& flight);
  void Complete(InFlight& flight);
  void Release(InFlight& flight);

  // Every module, by unit, and the same in unit order as a list the event loop walks, made
  // again whenever a module may have been added (the map keeps each module where it is).
  std::map<Unit, Module> modules_;
  // The programs of replaced queues while events are pending: starts in flight read them up to
  // their release.
  std::vector<std::shared_ptr<const ProgramIds>> retired_;
  std::vector<std::pair<Unit, Module*>> module_order_;
  bool module_order_stale_ = true;
  // One bit per module of module_order_, set while the module is idle with a queued head: only
  // those modules can start, and an event time visits only them.
  std::vector<uint64_t> idle_;
  // One bit per module of module_order_, set while its head waits for a release of the
  // semaphore or bank its last test failed on (Block), with the modules waiting on each
  // semaphore and each bank, by id. A module may stay listed after it has been unmarked
  // otherwise: waking it again only costs a test.
  std::vector<uint64_t> blocked_;
  std::vector<std::vector<uint32_t>> sema_waiters_;
  std::vector<std::vector<uint32_t>> bank_waiters_;
  // Releases served: semaphores and free ports only grow at a release, so a head that failed its
  // test fails it again until the next one.
  uint64_t releases_ = 0;
  EventQueue queue_;
  FlightSlots<SimulatorFrame, InFlight, &SimulatorFrame::Complete, &SimulatorFrame::Release,
              &SimulatorFrame::Upcoming>
      flight_{this};
  PortTable port_count_;  // every bank's own port count
  BankList banks_;        // scratch of the readiness tests and starts
  // Per convolution unit: the chain position of its ready chained head, 0 for none.
  std::vector<uint32_t> chain_;
  // Per kept program, its units in unit order, each with its program's ids.
  std::vector<std::vector<std::pair<Unit, std::shared_ptr<const ProgramIds>>>> kept_;
  // Dense ids: every semaphore a program has named (kept over restarts, like the programs) with
  // its count and whether a test, start or release has reached it since the last restart, and
  // every bank with its free ports. The ids of the banks follow their order.
  std::map<Sema, uint32_t> sema_ids_;
  std::vector<int32_t> counts_;
  std::vector<uint8_t> entered_;
  std::map<BankKey, uint32_t> bank_ids_;
  std::vector<BankKey> bank_keys_;
  std::vector<uint32_t> ports_left_;
  std::vector<uint32_t> ports_built_;
};

}  // namespace nyra::sim
