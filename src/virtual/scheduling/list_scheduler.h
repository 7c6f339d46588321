// The cost function of the schedule search: an event-driven simulation of the IP's units,
// memory ports, bank room and accumulator banks that turns a Solution into the span of every
// instruction and the makespan of the whole code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/memory.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/conflicting_bufs.h"
#include "virtual/scheduling/instance.h"
#include "virtual/scheduling/latency_ledger.h"
#include "virtual/scheduling/list_scheduler_tables.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

class InstructionGraph;
class PrioritySorter;
class Scheduler;

// A bank as "DATA_M", "WEIGHT_M", "CODE_M", "ACC_M" or "DDR_DATA_M" (memories 0 to 4, "???" for
// any other value) immediately followed by the bank index.
std::ostream& operator<<(std::ostream& os, const std::tuple<Memory, int>& bank);

// The order in which a pass of the initial list schedule visits units, given each unit with the
// cycle it is free: by that cycle, even-numbered convolution units 1000 cycles later (so that the
// odd ones are filled first); of equal keys the larger index first, then the given order.
// Returns positions into `units`.
std::vector<size_t> InitialUnitOrder(const std::vector<std::pair<Unit, int64_t>>& units);

// What the list scheduler's event loop and its start tests read of a run that does not change
// while they run: each flag fixed for a kind of run the loop is compiled for (kOff, kOn) or
// read where it is used (kOfRun). Fixed, a flag's tests fold away, and so does what they
// guard. The loop is compiled for the two runs of an evaluation and once for every other run.
// Outside the scheduler, so that its defaults can serve as a default template argument of the
// scheduler's own members.
struct ListRunKind {
  enum Flag : uint8_t { kOff, kOn, kOfRun };
  Flag ignore_loads = kOfRun;
  Flag ignore_allocation = kOfRun;
  Flag consider_allocation = kOfRun;
  Flag recording = kOfRun;
  Flag skips_failing_tests = kOfRun;
  Flag wakes_by_cycle = kOfRun;
  // Two ports per bank (kOn) or one (kOff).
  Flag two_ports = kOfRun;
  // Off in every sweep but the retry sweep; whether a start test is watched is fixed within it.
  Flag temporary_ignore_allocation = kOfRun;
  Flag watching = kOfRun;

  static constexpr bool Of(Flag flag, bool of_run) { return flag == kOfRun ? of_run : flag == kOn; }
  constexpr ListRunKind Watching(Flag flag) const {
    ListRunKind kind = *this;
    kind.watching = flag;
    return kind;
  }
};

// One scheduler is built for one evaluation (Partition::Schedule builds a fresh one every time)
// and used by one thread. It borrows every input and must not outlive them. Per-instruction and
// per-copy state lives in flat arrays indexed by an instruction's position in the tables'
// numbering (one unit kind after another) and by a copy's position in the copy table of the bound
// solution; the results the search reads come out through the members and queries below.
//
// A run simulates from event to event: at every event cycle the finished instructions release
// their successors, accumulator banks and room, then every unit (in the fixed unit order) is
// offered the instruction at its `next` position once. DoIt makes two runs: the first takes
// loads as free to learn when each load is first needed, the second issues the loads of every
// load unit in that order and gives the result.
class ListScheduler {
 public:
  using InstrId = instructions::InstrId;
  using XBuf = buffer::XBuf;
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;
  using Bank = std::tuple<Memory, int>;
  using DependencyTable = ListSchedulerTables::DependencyTable;

  struct UnitState {
    // The unit may start its next instruction at cycle t only when busy_until <= t.
    int64_t busy_until = 0;
    // Position, in the unit's list, of the next instruction to start.
    int64_t next = 0;
  };

  // A unit with its run state and the instructions it starts, in order (positions in the
  // tables' numbering).
  struct UnitEntry {
    Unit unit;
    UnitState state;
    std::vector<uint32_t> instrs;
  };

  // For the group being started: the copy chosen for each buffer read so far, as (buffer
  // position, copy position) pairs.
  using ReadChoice = std::vector<std::pair<uint32_t, uint32_t>>;

  // The room accounting of one data bank. `used` is the sum of the sizes reserved in it.
  struct BankAllocation {
    int64_t capacity = 0;
    int64_t used = 0;
  };

  // Builds the tables of the code itself.
  ListScheduler(const Arch& arch, const SchedulerConfig& config, const Code& code,
                const std::string& name, const SuperConvs& super_conv,
                const SuperConvGroups& super_conv_groups, const CompTraitsMap& comp_traits,
                const DependencyTable& instr_preds, const DependencyTable& instr_succs,
                const BufferLedger& buffer_ledger, const LatencyLedger& latency_ledger);
  // Uses tables built before from the same inputs (a partition builds them once). A previous
  // scheduler this one replaces may hand over its storage, so that a new evaluation allocates
  // nothing; its state is discarded, and it is left only to be destroyed.
  ListScheduler(const Arch& arch, const SchedulerConfig& config, const Code& code,
                const std::string& name, const SuperConvs& super_conv,
                const SuperConvGroups& super_conv_groups, const CompTraitsMap& comp_traits,
                const DependencyTable& instr_preds, const DependencyTable& instr_succs,
                const BufferLedger& buffer_ledger, const LatencyLedger& latency_ledger,
                std::shared_ptr<const ListSchedulerTables> tables,
                ListScheduler* previous = nullptr);
  ListScheduler(const ListScheduler&) = delete;
  ListScheduler& operator=(const ListScheduler&) = delete;
  ~ListScheduler();

  // Points the scheduler at moved inputs (a partition that owns them was moved).
  void Rebind(const Code& code, const std::string& name, const BufferLedger& buffer_ledger,
              const LatencyLedger& latency_ledger);

  // Evaluates a solution: a run with loads taken as free, the re-sort of the load and store
  // lists by that run's first-use and ready cycles (ties by id), and the run whose results
  // stay. ignore_allocation ignores memory ports and room. Throws std::logic_error "<name>:
  // scheduling failed to progress" when a run gets stuck.
  void DoIt(const Solution& solution, bool ignore_allocation);
  // The same, and writes the spans into `copy` as well when it holds the keys of the span map
  // in the map's order (a copy of it, or a copy of such a copy): one walk writes both. Returns
  // whether it did; otherwise `copy` is left for the caller to fill.
  bool DoIt(const Solution& solution, bool ignore_allocation,
            std::unordered_map<InstrId, Span>& copy);

  // One run. ignore_loads finishes every load at cycle 0 without occupying anything and
  // accounts no room; ignore_allocation ignores ports and room (units, dependencies and
  // accumulator banks still count).
  void Schedule(const Solution& solution, bool ignore_loads, bool ignore_allocation);

  // The preparation of a run (Schedule does it first): binds the solution, resets the run
  // state and fills the pending counts, the unit lists, the room and accumulator banks, and
  // with ignore_loads finishes the loads. The resource operations below need it.
  void Prepare(const Solution& solution, bool ignore_loads);

  // Empties the per-run state and the unit lists; the transfer lists stay in their order.
  void ResetState();

  // Starts id on unit at now_: the unit is busy for its module latency (10 cycles more on an
  // act unit with prefer_act_setup_overlap), its completion and the unit-free cycle become
  // events, and unless ignore_allocation it books ports (and room) for its copies.
  // `solution` must be the one the scheduler was prepared with; read_choice holds the copies
  // the group being started has chosen so far.
  void DoSingleSchedule(InstrId id, const Unit& unit, bool ignore_allocation, bool ignore_loads,
                        bool temporary_ignore_allocation, const Solution& solution,
                        UnitState* state, ReadChoice& read_choice);

  // The initial list schedule (list_scheduler_initial.cc): a greedy sweep that builds a
  // solution as it goes. Loads are taken strictly in the sorter's priority order, every other
  // module takes the eligible instruction that became ready first; the first convolution of a
  // super convolution to start fixes its unit, its acts follow on the act unit that owns it.
  // ignore_loads finishes every load at cycle 0 on a unit chosen in advance. Only the form with
  // ignore_allocation is built (std::invalid_argument otherwise). Draws from the scheduler's
  // random source and may repopulate its buffer ledger (batch interleaving). A pass without
  // progress throws std::logic_error "<name>: initial scheduling failed to progress".
  Solution InitialSchedule(const PrioritySorter& sorter, bool ignore_loads, bool ignore_allocation,
                           Scheduler& scheduler);
  // The dependency graph of the code between ACT-module instructions: every other instruction
  // and every buffer folded into the edges.
  InstructionGraph ActDependencyGraph() const;
  // One member of a group the initial schedule tests: instruction, unit, the unit's state.
  using InitialMember = std::tuple<InstrId, Unit, UnitState*>;
  // Whether every member may start on its unit at now_: the unit is free, the predecessors
  // have finished (a wait is recorded otherwise) and, with ignore_allocation, a unit holding
  // all its accumulator banks is not asked for a new accumulator.
  bool TestSchedule(const std::vector<InitialMember>& group, const Solution& solution,
                    bool ignore_allocation);

  // Resources. Copies are those of the prepared solution; a copy the solution does not list
  // throws std::out_of_range, a copy without a bank "map::at".
  // Whether every producer of the copy's buffer has finished.
  bool IsReady(const Instance& instance) const;
  // Whether no port of the copy's bank is free at now_.
  bool IsBusy(const Instance& instance, const Solution& solution) const;
  // Books `span` on the first port of the copy's bank that is free at now_ (judged at now_,
  // not at the span's start); false when none is.
  bool BookPort(const Instance& instance, const Span& span, const Solution& solution);
  // Reserves room for a data copy in its bank when consider_allocation is on: true when it
  // already holds room, when the free room is strictly larger than its size, or always with
  // temporary_ignore_allocation (overcommitting).
  bool HasSpace(const Instance& instance, const Solution& solution, bool ignore_loads,
                bool temporary_ignore_allocation);
  // Releases a data copy's room once no consumer of its buffer is pending.
  void FreeSpace(const Instance& instance, const Solution& solution, bool ignore_loads,
                 bool ignore_allocation);
  void RecordAllocationConflict(const Instance& instance);
  // Whether every predecessor has finished; otherwise records the wait in pred_wait_.
  bool PredicatesReady(InstrId id);
  // Records that id met the copy's bank busy at now_, until the earliest end of the last
  // bookings of its ports; a second record of the pair only extends the end.
  void RecordConflicts(InstrId id, const Instance& instance, const Solution& solution);

  // What a run leaves, per instruction, looked up by id.
  // The cycle at which the last predecessor finished.
  const InstrTable<int64_t>& ReadyAt() const { return ready_at_; }
  // The latest completion among the started predecessors.
  const InstrTable<int64_t>& ReadyTime() const {
    SettleDeferredTimes();
    return ready_time_;
  }
  // The start of the first successor to start.
  const InstrTable<int64_t>& FirstUse() const {
    SettleDeferredTimes();
    return first_use_;
  }
  // The first and last cycle at which it was found waiting for a predecessor.
  const InstrTable<Span>& PredWait() const { return pred_wait_; }
  // The copy the run used for a buffer the instruction reads (copy 0 of an accumulator), if
  // any was recorded.
  std::optional<Instance> InstanceOf(InstrId id, const XBuf& buffer) const;
  // The conflicts of the run: (instruction, copy) -> the cycles from meeting the conflict to
  // the end of the first port of that bank to become free.
  ConflictMap Conflicts() const;
  // The same into `map`, whose nodes are reused for the conflicts of this run.
  void ConflictsInto(ConflictMap& map);
  // The room of a data bank (index from 0).
  const BankAllocation& BankRoom(int data_bank) const;
  // The room a data copy holds in its bank, if any.
  std::optional<int64_t> AllocatedRoom(const Instance& instance) const;
  // The bookings of one port of a data or weight bank.
  const std::vector<Span>& PortBookings(const Bank& bank, int port) const;
  int PortsPerBank() const { return ports_per_bank_; }
  // The free accumulator banks of a convolution or depthwise unit, in hand-out order.
  std::vector<int> AvailableAccBanks(const Unit& unit) const;
  // The accumulator bank last given to an accumulator root, if any.
  std::optional<int> AccBankOf(const buffer::ABuf& acc) const;
  // The accumulators that hold a bank of a unit, in the order they took it.
  std::vector<buffer::ABuf> UnitAccs(const Unit& unit) const;
  // A unit with its state and list; std::out_of_range ("map::at") for a unit the IP lacks.
  const UnitEntry& UnitOf(const Unit& unit) const { return units_[SlotOf(unit)]; }
  // The load and store lists by module (LOAD_WEIGHT, LOAD_TILE, STORE_TILE), as ids.
  std::vector<InstrId> TransferList(Module module) const;
  const ListSchedulerTables& Tables() const { return *tables_; }
  // The position of an instruction in the tables' numbering, ListSchedulerTables::kNone
  // for an id the code lacks. Inline where the binding's table of positions by id serves, as
  // the write-back asks it for every instruction.
  uint32_t PositionOf(InstrId id) const {
    if (bind_cache_ != nullptr && position_table_ != nullptr) {
      const uint64_t offset =
          static_cast<uint64_t>(id.value) - static_cast<uint64_t>(position_base_);
      return offset < position_count_ ? position_table_[offset] : ListSchedulerTables::kNone;
    }
    return PositionOfByLookup(id);
  }
  // PositionOf with the table's bounds held by value: a walk that writes values the
  // compiler cannot tell apart from this scheduler's members reads the table from registers.
  class Positions {
   public:
    explicit Positions(const ListScheduler& owner)
        : owner_(&owner),
          table_(owner.bind_cache_ != nullptr ? owner.position_table_ : nullptr),
          count_(owner.position_count_),
          base_(static_cast<uint64_t>(owner.position_base_)) {}
    uint32_t operator()(InstrId id) const {
      if (table_ == nullptr) return owner_->PositionOfByLookup(id);
      const uint64_t offset = static_cast<uint64_t>(id.value) - base_;
      return offset < count_ ? table_[offset] : ListSchedulerTables::kNone;
    }

   private:
    const ListScheduler* owner_;
    const uint32_t* table_;
    size_t count_;
    uint64_t base_;
  };

  // The number of reads started from a copy in the last run; the copies read at least once.
  class InstanceReads {
   public:
    // The count of a copy that was read; std::out_of_range ("unordered_map::at") otherwise.
    int at(const Instance& instance) const;
    bool contains(const Instance& instance) const;
    size_t count(const Instance& instance) const { return contains(instance) ? 1 : 0; }
    // Every copy read, with its count.
    std::map<Instance, int> ToMap() const;

   private:
    friend class ListScheduler;
    explicit InstanceReads(const ListScheduler* owner) : owner_(owner) {}
    const ListScheduler* owner_;
  };

  // The makespan once a run has ended: the latest completion and unit-free cycle.
  int64_t now_ = 0;
  uint64_t num_scheduled_ = 0;
  uint64_t num_instrs_ = 0;
  // The span of every started instruction in the last run (what Partition::InstructionSpan
  // returns); filled when a run ends.
  std::unordered_map<InstrId, Span> spans_;
  // The data copies whose room could not be reserved.
  std::set<Instance> allocation_conflicts_;
  InstanceReads reads_{this};

 private:
  static constexpr uint32_t kNone = ListSchedulerTables::kNone;
  // Bank positions of copies: a data bank b is port bank b, a weight bank b is data_mem_banks
  // + b; these mark a copy without an entry in bank_of and one whose bank has no ports.
  static constexpr int32_t kNoBankEntry = -1;
  static constexpr int32_t kNoPorts = -2;

  // The event calendar, the sets of units a sweep visits and other scratch of a run
  // (list_scheduler_internal.h).
  struct RunAgenda;
  struct IcGroup {
    instructions::InterconnectType type = instructions::InterconnectType::None;
    bool missing = false;  // named by interconnect_group_of but absent from interconnect_groups
    uint32_t first = 0;    // members in ic_members_
    uint32_t last = 0;
  };
  struct IcMember {
    InstrId id;
    // The member's unit slot; -1 without an entry in non_conv_unit_of, -2 for a unit the IP
    // lacks.
    int32_t slot;
  };
  struct GroupMember {
    uint32_t instr;
    uint32_t slot;
  };
  struct ConflictEntry {
    uint32_t instance;
    int64_t start;
    int64_t end;
    uint32_t next;  // the instruction's next entry, kNone at the end
  };
  // The last failed start test of a unit's single instruction, with what it read: while none
  // of those resources has changed and the banks it met busy are still busy, the same test
  // would fail again and change nothing (its conflicts and room conflicts are on record
  // already, a reservation it kept is held), so it is not made.
  static constexpr int kMaxWatched = 12;
  struct BlockedTest {
    uint32_t instr = kNone;  // kNone: no record
    // The banks it met busy stay busy through this cycle.
    int64_t until = 0;
    // The change count when it failed; a resource changed later makes the record stale.
    uint64_t stamp = 0;
    int count = 0;
    uint16_t resources[kMaxWatched] = {};
  };

  // Builds the act dependency graph into a graph made from the code.
  void FoldIntoActGraph(InstructionGraph& graph) const;
  // The finish step of the initial schedule: releases successors, act successors,
  // accumulator banks and the producer counts of copies; no consumers, no room.
  void FinishInitial(uint32_t x, std::vector<int32_t>& act_pending,
                     const std::vector<std::vector<uint32_t>>& act_succs,
                     const std::vector<uint8_t>& is_act);
  void AdoptStorage(ListScheduler& old);
  void BuildUnits();
  void BindSolution(const Solution& solution);
  void BuildComputeLists(const Solution& solution);
  // Adds a super-convolution group to the unit lists by looking everything up.
  void AddGroupByLookups(const Solution& solution, IdGen<SuperConvGroup>::Id group_id);
  // record as for Run: a run that records nothing leaves what only a recording run keeps as
  // it was.
  void PrepareRun(bool ignore_loads, bool record = true);
  // record false: the run keeps only what the re-sort of the transfer lists reads (the cycle
  // each instruction started at), and none of the conflicts, waits, ready cycles, spans and
  // copies read that only its caller reads; a run that fails is run again
  // recording, so that it is described in full.
  void Run(bool ignore_loads, bool ignore_allocation, bool publish, bool record = true);
  using RunKind = ListRunKind;
  // The flags as a run of kind k reads them: the kind's where it fixes them, the run's else.
  template <RunKind k>
  bool IgnoreLoads() const {
    return RunKind::Of(k.ignore_loads, ignore_loads_);
  }
  template <RunKind k>
  bool IgnoreAllocation() const {
    return RunKind::Of(k.ignore_allocation, ignore_allocation_);
  }
  template <RunKind k>
  bool ConsiderAllocation() const {
    return RunKind::Of(k.consider_allocation, consider_allocation_);
  }
  template <RunKind k>
  bool Recording() const {
    return RunKind::Of(k.recording, recording_);
  }
  template <RunKind k>
  bool SkipsFailingTests() const {
    return RunKind::Of(k.skips_failing_tests, skips_failing_tests_);
  }
  template <RunKind k>
  bool WakesByCycle() const;
  template <RunKind k>
  int Ports() const {
    return k.two_ports == RunKind::kOfRun ? ports_per_bank_ : k.two_ports == RunKind::kOn ? 2 : 1;
  }
  template <RunKind k>
  bool TemporaryIgnoreAllocation() const {
    return RunKind::Of(k.temporary_ignore_allocation, temporary_ignore_allocation_);
  }
  template <RunKind k>
  bool Watching() const {
    return RunKind::Of(k.watching, watching_);
  }
  // The event loop, dispatched once per run to the loop compiled for its kind.
  void MainLoop();
  template <RunKind kRun>
  void MainLoopOf();
  // The sweep after one in which no unit progressed: every unit is visited, and room may be
  // overcommitted.
  void RetrySweep(bool& progressed);
  void EndOfRun();
  void LatePlacement();
  void Publish();
  void SortTransfers();

  // Inline: the binding asks it for every super convolution and act.
  uint32_t SlotOf(const Unit& unit) const;
  uint32_t InstanceIndexOf(const Instance& instance) const;
  int32_t PortBankOf(const Bank& bank) const;
  // The same, inlined into the binding's walk over every copy.
  int32_t InlinePortBankOf(const Bank& bank) const;
  Instance InstanceAt(uint32_t k) const {
    return Instance{tables_->buffers[inst_buffer_[k]], inst_dup_[k]};
  }
  uint32_t FirstInstance(uint32_t buffer) const { return inst_first_[buffer]; }
  uint32_t EndInstance(uint32_t buffer) const { return inst_first_[buffer + 1]; }

  void PushEvent(int64_t cycle, uint32_t instr);
  // One visit of the sweep to a unit; sets when the unit is to be visited again.
  template <RunKind kRun>
  void VisitUnit(uint32_t slot, bool& progressed);
  // The unit is visited at the first sweep at or after `cycle` (kAwake: the next sweep, or
  // this one when it has not passed the unit yet; kAsleep: only once woken).
  template <RunKind kRun = RunKind{}>
  void WakeAt(uint32_t slot, int64_t cycle);
  bool TryGroup(uint32_t slot);
  bool StartTest();
  bool SourcesAvailable();
  template <RunKind kRun = RunKind{}>
  bool SingleSourcesAvailable(uint32_t i);
  // A source of SingleSourcesAvailable busy at its first copy, tried at the later ones.
  template <RunKind kRun>
  bool LaterCopyTaken(uint32_t i, uint32_t b, uint32_t from, int64_t busy_through);
  // The start attempt of x, an instruction of no interconnect group, on a free unit with its
  // predecessors finished: the test, its record, the start; sets when the unit is visited
  // again.
  template <RunKind kRun>
  bool TrySingle(uint32_t slot, uint32_t x);
  template <RunKind kRun>
  bool SingleStartTest(uint32_t i, uint32_t slot);
  // One making of the test, watched as the kind (or watching_) says.
  template <RunKind kRun>
  bool SingleTestOnce(uint32_t i, uint32_t slot);
  // The record of what a start test of x on `slot` reads (the resources counted): begun before
  // the test, ended after it. A test that started, or read more than a record holds, leaves
  // none; EndWatch returns whether the failed test left one.
  void BeginWatch();
  bool EndWatch(uint32_t slot, uint32_t x, bool started);
  // The ports and room of every copy of destination buffer `b` of instruction `i`: watches what
  // the test reads, records the conflicts it meets and reserves the room it takes (reserved_).
  // False when a copy is busy or has no room.
  template <RunKind kRun = RunKind{}>
  bool DestinationAvailable(uint32_t i, uint32_t b);
  // Whether the accumulator banks `accs` of instruction `i` fit those unit `slot` holds.
  template <RunKind kRun = RunKind{}>
  bool AccBanksAvailable(uint32_t i, uint32_t slot, IndexRange accs);
  // After a failed start test of x on `slot`: sets fails_until_changed_ (and watches them) when
  // the unit's accumulator holdings alone fail x, whether or not the test reached them.
  void AccBanksExhausted(uint32_t x, uint32_t slot);
  bool AccsShutOut(int32_t acc_slot, IndexRange accs) const;
  void StartGroup();
  // kAlone: the event loop's start of an instruction of no interconnect group, whose sources
  // are distinct and read by no later member (read_choice is neither read nor written).
  template <bool kAlone>
  [[gnu::flatten]] void StartInstr(uint32_t i, uint32_t slot, bool ignore_allocation,
                                   bool ignore_loads, bool temporary_ignore_allocation,
                                   UnitState& state, ReadChoice& read_choice);
  void Finish(uint32_t x);
  // What finishing every load at cycle 0 (a run that takes loads as free) leaves, of the code
  // alone: built once per tables and handed on with the storage. Not usable where a load reads
  // an accumulator or a count would fall below 0; the loads are then finished one by one.
  struct LoadsFinished {
    std::shared_ptr<const ListSchedulerTables> tables;
    bool usable = false;
    // Whether the ledger lacks the producer or consumer count of a buffer.
    bool counts_missing = false;
    // Per instruction, all its predecessors.
    std::vector<int32_t> all_preds;
    // Per instruction, its predecessors that are not loads; per buffer, its producers and
    // consumers that are not loads.
    std::vector<int32_t> preds_pending;
    std::vector<int32_t> producers;
    std::vector<int32_t> consumers;
    // Every successor of a load, and those whose predecessors are all loads, ascending.
    std::vector<uint32_t> successors;
    std::vector<uint32_t> readied;
    // The readied instructions that join their unit's list, each with the loads that count it
    // down (join_loads[first] .. join_loads[last - 1]: load, its module's transfer list, the
    // instruction's rank among the load's successors).
    struct Join {
      uint32_t instr;
      uint32_t first;
      uint32_t last;
    };
    struct JoinLoad {
      uint32_t load;
      uint32_t list;
      uint32_t rank;
    };
    std::vector<Join> joins;
    std::vector<JoinLoad> join_loads;
    // Per instruction, whether it joins its unit's list when it becomes ready, dense for the
    // finish step.
    std::vector<uint8_t> joins_when_ready;
    // The joins (positions in `joins`) in the order the last run that finished its loads at
    // once found them: usually the order of the next one too.
    std::vector<uint32_t> last_join_order;
  };
  std::unique_ptr<LoadsFinished> loads_finished_;
  // The order in which the joins come, scratch of a run: by (slot, list) in `unit`, then by
  // (load, rank) in `load`, each pair packed high word first. The join comes when the last of
  // its loads in that order finishes; no two joins share a load and rank.
  struct JoinAt {
    uint64_t unit;
    uint64_t load;
    uint32_t join;  // in LoadsFinished::joins
  };
  std::vector<JoinAt> join_order_;
  const LoadsFinished& LoadsFinishedOfCode();
  const uint8_t* joins_when_ready_ = nullptr;
  // The resource of copy 0, for the finish step.
  uint32_t copy_resource_base_ = 0;
  // The finish step's release of the accumulators an instruction reads.
  void FinishAccReads(uint32_t x, const ListSchedulerTables::InstrRows& rows);
  void ReleaseAccBank(uint32_t slot, int32_t acc_slot, uint32_t a);
  // Whether the units holding accumulators are the first slots, the acc slot of each its slot.
  bool acc_slots_lead_ = false;
  // The run state of a new run (ResetState), leaving the pending predecessor counts to the
  // caller. Without record, the conflicts and the copies read are not reset: only a recording
  // run reads or writes them, and it resets them first.
  void ResetRunState(bool record = true);
  // The pending counts of every copy, of every producer and consumer or of those that are not
  // loads (where the run frees no room, the consumers' per buffer).
  void FillCopyCounts(bool loads_finished);
  // Whether the run frees room as copies lose their last consumer: room is accounted and
  // neither loads nor allocation are ignored (set by FillCopyCounts).
  bool frees_room_ = false;
  // Finishes every load at cycle 0 as Finish would one by one, in the units' order; false
  // (having changed nothing) where the lists are not those the code's loads make.
  bool FinishLoadsAtOnce();
  bool PredicatesReadyAt(uint32_t i);
  const IcGroup* IcGroupOf(uint32_t i) const;
  bool SharedRead(const IcGroup& group, uint32_t buffer) const;

  bool IsBusyAt(uint32_t k) const {
    const int32_t bank = inst_port_bank_[k];
    if (bank < 0) ThrowNoPorts();
    const int64_t* end = port_end_.data() + PortIndex(bank, 0);
    for (int p = 0; p < ports_per_bank_; ++p) {
      if (end[p] < now_) return false;
    }
    return true;
  }
  // Resources whose changes a blocked test watches (list_scheduler_internal.h): the ports of
  // every data and weight bank by its port bank position, the room of every data bank, the
  // accumulator holdings of every convolution and depthwise unit, then every copy (its
  // readiness and its pending consumers).
  uint32_t PortResource(int32_t port_bank) const;
  uint32_t RoomResource(uint32_t data_bank) const;
  uint32_t AccResource(int32_t acc_slot) const;
  // The readiness and pending consumers of copy k.
  uint32_t CopyResource(uint32_t k) const;
  // The same during a run, from the resource of copy 0 the run noted: the start tests name
  // copies' resources at every test.
  uint32_t CopyResourceInRun(uint32_t k) const { return copy_resource_base_ + k; }
  uint32_t ResourceCount() const;
  // A change of the resource: the units whose record watches it are visited again at the
  // next sweep.
  void Changed(uint32_t resource);
  void ChangedPortsOf(uint32_t k);
  void ChangedRoomOf(uint32_t k);
  // The running test read a resource (and, for Busy, met the bank of copy k busy).
  void Watch(uint32_t resource);
  template <RunKind kRun = RunKind{}>
  void WatchPortsOf(uint32_t k);
  template <RunKind kRun = RunKind{}>
  void WatchRoomOf(uint32_t k);
  // Whether the unit's recorded failed test of x still holds at now_.
  template <RunKind kRun = RunKind{}>
  bool StillBlocked(uint32_t slot, uint32_t x) const;
  // Replaces the unit's record of watched resources by `record` (instr kNone: none).
  void SetBlockedRecord(uint32_t slot, const BlockedTest& record);
  // The first cycle past the busy banks of the unit's record.
  int64_t BlockedWakeCycle(uint32_t slot) const {
    const int64_t until = blocked_[slot].until;
    return until == std::numeric_limits<int64_t>::max() ? kAsleep : until + 1;
  }
  // The unit's next instruction x has become ready: the visits it slept through would have
  // extended its wait to the cycle of the last sweep.
  void WakeWaiting(uint32_t x);
  [[noreturn]] static void ThrowNoPorts();
  bool BookPortAt(uint32_t k, const Span& span);
  // Books (start, end) on the first port of the bank free at `at` (now_), a trial booking when
  // `temporary`; `lists` is ListsBookings().
  bool BookPortOfBank(int32_t port_bank, int64_t at, int64_t start, int64_t end, bool temporary,
                      bool lists);
  uint32_t TakeSourceCopy(uint32_t i, uint32_t b, int64_t start, int64_t end, bool lists);
  bool HasSpaceAt(uint32_t k, bool ignore_loads, bool temporary_ignore_allocation);
  void FreeSpaceAt(uint32_t k, bool ignore_loads, bool ignore_allocation);
  // The data bank whose room a copy uses; std::out_of_range ("map::at") outside the data banks.
  uint32_t RoomBankOf(uint32_t k) const;
  bool HoldsRoom(uint32_t k) const;
  void RecordConflictsAt(uint32_t i, uint32_t k);
  // Whether copy k's bank is busy at now_, as IsBusyAt; when it is, `until` is the end of the
  // first of its bookings to end, which is also the end of the conflict a test met there.
  template <RunKind kRun = RunKind{}>
  bool BusyUntil(uint32_t k, int64_t& until) const;
  // The same for the port bank of a copy known to have ports.
  template <RunKind kRun = RunKind{}>
  bool BankBusyUntil(int32_t bank, int64_t& until) const;
  // The end of the first of a bank's ports to end (the bank is busy where it is now_ or later).
  static int64_t FirstPortEnd(const int64_t* end, int ports);
  // The fatal check of a conflict on a bank without bookings.
  [[noreturn]] void NoConflictEnd(uint32_t i, uint32_t k) const;
  // DestinationAvailable where no room is taken (room not considered, or loads taken as free):
  // the same reads, conflicts and exceptions.
  template <RunKind kRun>
  bool DestinationPortsFree(uint32_t i, uint32_t b);
  // A busy copy met by a start test: the watch learns when the bank frees, and the conflict
  // is recorded with that end.
  template <RunKind kRun = RunKind{}>
  void MetBusy(uint32_t i, uint32_t k, int64_t until);
  void RecordConflictEnd(uint32_t i, uint32_t k, int64_t conflict_end);
  void RecordAllocationConflictAt(uint32_t k);
  static constexpr int64_t kPortUnused = std::numeric_limits<int64_t>::min();
  size_t PortIndex(int32_t port_bank, int port) const {
    return static_cast<size_t>(port_bank) * ports_per_bank_ + port;
  }
  // Whether a booking goes into its port's list. The run that takes loads as free and records
  // nothing reads its ports only through port_end_, and no late placement follows it: there a
  // list holds only a trial booking with the end before it beneath.
  bool ListsBookings() const { return recording_ || !ignore_loads_; }
  // Where bookings are not listed: a trial booking on port `index`, over the end before it.
  void ListTrialAlone(size_t index, const Span& span);
  void SyncPortEnd(size_t index) {
    port_end_[index] = ports_[index].empty() ? kPortUnused : ports_[index].back().end;
  }
  std::vector<Span>& Port(int32_t port_bank, int port) {
    return ports_[static_cast<size_t>(port_bank) * ports_per_bank_ + port];
  }
  const std::vector<Span>& Port(int32_t port_bank, int port) const {
    return ports_[static_cast<size_t>(port_bank) * ports_per_bank_ + port];
  }
  int32_t AccSlotOf(uint32_t slot) const { return acc_slot_[slot]; }

  // Inputs, borrowed.
  const Arch* arch_;
  const SchedulerConfig* config_;
  const Code* code_;
  const std::string* name_;
  const SuperConvs* super_conv_;
  const SuperConvGroups* super_conv_groups_;
  const CompTraitsMap* comp_traits_;
  const DependencyTable* instr_preds_;
  const DependencyTable* instr_succs_;
  const BufferLedger* buffer_ledger_;
  const LatencyLedger* latency_ledger_;
  std::shared_ptr<const ListSchedulerTables> tables_;
  bool consider_allocation_;
  bool prefer_act_setup_overlap_;
  int ports_per_bank_;
  int data_banks_;
  int weight_banks_;
  int acc_banks_per_unit_;

  // Units in visiting order: CONVOLUTION, DW_CONVOLUTION, ACTIVATION, LOAD_TILE, STORE_TILE,
  // LOAD_WEIGHT, each by ascending index.
  std::vector<UnitEntry> units_;
  // Per module value: the slot of its unit 0 and its unit count.
  int32_t module_first_[8] = {};
  int32_t module_count_[8] = {};
  // Per slot: the position of a convolution or depthwise unit among those units, -1 otherwise.
  std::vector<int32_t> acc_slot_;
  // Convolution units per act unit, for the two convolution modules (0 when not defined).
  int count_per_act_conv_ = 0;
  int count_per_act_dw_ = 0;
  // The loads and stores by module, re-sorted by DoIt; the order persists for later runs.
  std::vector<uint32_t> transfer_instrs_[3];

  // Bound solution.
  const Solution* solution_ = nullptr;
  // Copies by buffer: the copies of buffer b are inst_first_[b] .. inst_first_[b + 1] - 1, in
  // the order of the solution's duplicates list.
  std::vector<uint32_t> inst_first_;
  std::vector<uint32_t> inst_buffer_;
  std::vector<IdGen<Instance>::Id> inst_dup_;
  std::vector<int32_t> inst_port_bank_;
  std::vector<Bank> inst_bank_;
  std::vector<uint8_t> spread_follower_;
  std::vector<int32_t> ic_group_of_;
  std::vector<IcGroup> ic_groups_;
  std::vector<IcMember> ic_members_;
  // Per slot, the unit's instructions from the compute order.
  std::vector<std::vector<uint32_t>> compute_lists_;
  // What the binding of a solution reads of the code alone (super convolutions, their acts and
  // groups, instruction positions by id), built once and handed on to the scheduler that
  // replaces this one, with the binding's scratch (list_scheduler.cc).
  struct BindCache;
  std::unique_ptr<BindCache> bind_cache_;
  // Per instruction, the unit slot the bound solution's non_conv_unit_of gives it, read in one
  // pass over that map: kUnplaced without an entry, kUnitMissing for a unit the IP lacks,
  // kStoreUnitMissing for a store unit it lacks. Where these mark a failure, the lookup it
  // replaces is made again and throws as before.
  static constexpr int32_t kUnplaced = -1;
  static constexpr int32_t kUnitMissing = -2;
  static constexpr int32_t kStoreUnitMissing = -3;
  std::vector<int32_t> unit_slot_;
  // A unit's slot, or kUnitMissing / kStoreUnitMissing where the IP lacks it; inlined into the
  // binding's walk over every placed instruction and into SlotOf.
  int32_t InlineSlotCodeOf(const Unit& unit) const {
    const int m = static_cast<int>(unit.type);
    if (m < 0 || m > 7 || unit.index < 0 || unit.index >= module_count_[m]) {
      return unit.type == Module::STORE_TILE ? kStoreUnitMissing : kUnitMissing;
    }
    return module_first_[m] + unit.index;
  }
  // Whether the span map kept aside is the one the last run published.
  bool published_valid_ = false;
  BindCache& Cache();
  // The binding cache's table of positions by id value from position_base_ (nullptr when it
  // has none), noted by Cache() for the inline PositionOf; the rest of PositionOf.
  const uint32_t* position_table_ = nullptr;
  size_t position_count_ = 0;
  int64_t position_base_ = 0;
  uint32_t PositionOfByLookup(InstrId id) const;

  // Per-run state.
  bool ignore_loads_ = false;
  bool ignore_allocation_ = false;
  // Whether the run records its conflicts, waits, ready cycles, spans and copies read (see Run).
  bool recording_ = true;
  std::unique_ptr<RunAgenda> agenda_;
  // Per instruction, its predecessors not yet finished: 32 bits, so that the copy each run
  // starts from and the finish step's scattered counts take half the lines.
  std::vector<int32_t> preds_pending_;
  // The span map of an earlier run, whose nodes the next run's result reuses.
  std::unordered_map<InstrId, Span> recycled_spans_;
  InstrTable<Span> run_spans_{Span(0, 0)};
  InstrTable<int64_t> ready_at_;
  // Filled by the starts, or, for the starts of a run, by their first reader (mutable: a
  // const reader settles them).
  mutable InstrTable<int64_t> ready_time_;
  mutable InstrTable<int64_t> first_use_;
  // One bit per instruction, set where first_use_ has an entry (the starts are its only
  // writers), so that a start tests a bit in cache rather than the entry; stale while
  // first_use_ is empty, and cleared by the first writer that finds it so.
  mutable std::vector<uint64_t> first_use_bits_;
  mutable bool first_use_bits_stale_ = true;
  InstrTable<Span> pred_wait_{Span(0, 0)};
  std::vector<uint8_t> started_;
  // The cycle a started instruction started at. A run's starts keep it instead of writing the
  // first uses and ready times that follow from it, which only callers read (and, of the
  // transfers alone, the re-sort after the first run of an evaluation): those are written
  // when first read. Whether the last run's are still to be written.
  std::vector<int64_t> start_cycle_;
  mutable bool times_deferred_ = false;
  // Writes the first uses and ready times the deferred starts imply, as each start would have.
  void SettleDeferredTimes() const;
  // The bits of first_use_, cleared first where nothing wrote a first use since they were last
  // valid; the caller writes a first use.
  uint64_t* FirstUseBits() const;
  // Successor s of an instruction that completes at `done` is ready no earlier (nor before 0).
  void RaiseReadyTime(uint32_t s, int64_t done) const;
  // Per source of every instruction (beside the tables' source lists): the copy read.
  std::vector<uint32_t> source_choice_;
  std::vector<int32_t> producers_pending_;
  std::vector<int32_t> consumers_pending_;
  // Where the run frees no room a copy's pending consumers decide nothing, and every copy of a
  // buffer holds the same count: the finish step then counts them per buffer (a buffer
  // without copies never reaches 0), and the copies' counts are not kept.
  std::vector<int32_t> buffer_consumers_pending_;
  std::vector<int32_t> read_count_;
  // Room a copy holds in its bank, -1 for none.
  std::vector<int64_t> allocated_;
  std::vector<BankAllocation> bank_allocation_;
  // Every port of every data and weight bank: bank position * ports_per_bank_ + port, with
  // the end of its last booking beside it (kPortUnused while it has none). A port is free at
  // cycle t when that end is before t. The lists hold every booking only where a run lists
  // them (ListsBookings).
  std::vector<std::vector<Span>> ports_;
  std::vector<int64_t> port_end_;
  std::vector<uint32_t> conflict_head_;
  std::vector<ConflictEntry> conflicts_;
  // Per copy, the instruction of its last recorded conflict and that conflict's entry (instr
  // kNone: none), so that a test met the copy busy again finds its entry without walking the
  // instruction's list. Copies past its size have none.
  struct LastConflict {
    uint32_t instr = kNone;
    uint32_t entry = kNone;
  };
  std::vector<LastConflict> last_conflict_;
  // Per convolution or depthwise unit (by acc slot): free banks in hand-out order and the
  // accumulators holding one.
  std::vector<std::vector<int>> avail_acc_banks_;
  std::vector<std::vector<uint32_t>> unit_accs_;
  // Per accumulator root.
  std::vector<int32_t> acc_bank_of_;
  std::vector<int32_t> acc_reads_left_;
  // Per accumulator root, the slot of the one unit holding it in this run, kNoAccHolder for
  // none and kManyAccHolders for more than one: the last read's release then looks at that
  // unit alone. In a run only the start adds a holding and only the finish step takes one (the
  // initial schedule takes them too, but never reads this, and every run resets it).
  static constexpr int32_t kNoAccHolder = -1;
  static constexpr int32_t kManyAccHolders = -2;
  std::vector<int32_t> acc_holder_;
  // The unit in `slot` has taken accumulator a.
  void NoteAccHolder(uint32_t a, uint32_t slot);

  // Per unit slot, its last failed single test; per resource, the change count of its last
  // change.
  std::vector<BlockedTest> blocked_;
  std::vector<uint64_t> changed_;
  // Per unit slot, the first cycle at which a visit could do anything: a sweep passes a unit
  // while now_ is before it. A unit is put to sleep only where its visit would change nothing
  // (busy, blocked as recorded, no instruction left) or where what it would change is made up
  // when it wakes (the wait of an instruction whose predecessors are pending); a finish that
  // gives it an instruction or readies the one it waits for, a change of a resource its record
  // watches, or the unit-free cycle wakes it. The agenda keeps which units are awake and which
  // wait for a cycle; this holds the cycle of the latter.
  static constexpr int64_t kAwake = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kAsleep = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> wake_at_;
  // Per instruction, the slot of the unit that sleeps waiting for its predecessors, -1 for none.
  std::vector<int32_t> waiting_slot_;
  // The cycle of the last sweep.
  int64_t last_sweep_ = 0;
  // Per resource, a bit per unit slot whose record watches it.
  std::vector<uint64_t> watchers_;
  size_t watcher_words_ = 0;
  uint64_t change_count_ = 0;
  // The record of the running test.
  bool watching_ = false;
  bool watch_overflow_ = false;
  BlockedTest watch_;
  // The last cycle through which the running test fails whatever else changes: a destination
  // copy met on a busy bank, or a source all of whose copies tried were, stays so through the
  // end of the bank's first booking to end (bookings are only added during a run, and a copy
  // on a busy bank is read by no one). kNoCertainFailure when the test met none.
  static constexpr int64_t kNoCertainFailure = std::numeric_limits<int64_t>::min();
  int64_t fails_through_ = kNoCertainFailure;
  // A resource the running test fails for until it changes, kNone for none: the first copy of
  // a source waited for, or the accumulator holdings of a unit that has no bank left.
  uint32_t fails_until_changed_ = kNone;
  // Whether the run may pass by the tests that cannot pass: it records nothing of a failed test,
  // reserves no room, and every copy has a bank with ports (so a test that examines a copy
  // later than it would have throws nothing it would not have thrown).
  bool skips_failing_tests_ = false;
  // Per resource, the serial of the last test that recorded it; each test takes a new serial.
  std::vector<uint32_t> watch_seen_;
  uint32_t watch_serial_ = 0;

  // Scratch of one start attempt.
  std::vector<GroupMember> group_;
  std::vector<uint32_t> reserved_;
  std::vector<uint32_t> group_reads_;
  std::vector<uint32_t> trial_instances_;
  std::vector<std::pair<int32_t, int>> trial_banks_;
  ReadChoice read_choice_;
  bool temporary_ignore_allocation_ = false;
};

inline uint32_t ListScheduler::SlotOf(const Unit& unit) const {
  const int32_t code = InlineSlotCodeOf(unit);
  if (code < 0) throw std::out_of_range("map::at");
  return static_cast<uint32_t>(code);
}

}  // namespace nyra::compile::schedule
