// The scheduling driver of one subgraph: its own copy of the code with everything derived from it
// once (ledgers, super convolutions, precedence between instructions and between schedulable
// ids, batch relatives), the queries the stages use on that data, and the stages that build the
// first solution of every search and flatten it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/def_use_graph.h"
#include "virtual/instr_id.h"
#include "virtual/memory.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/id_gen.h"
#include "virtual/scheduling/instance.h"
#include "virtual/scheduling/instruction_dependency.h"
#include "virtual/scheduling/latency_ledger.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/reduction_ledger.h"
#include "virtual/scheduling/schedule_id.h"
#include "virtual/scheduling/schedule_result.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/solution_checkpoints.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/units.h"

class thread_pool;

namespace nyra::compile::schedule {

class Partition;
class ProgressBars;

using SuperGroupId = IdGen<SuperConvGroup>::Id;

// The bank seeds of a first solution: every buffer of the ledger gets the single copy [0]; the
// data and then the weight buffers are shuffled with the random source and dealt the banks of
// their memory round robin; the buffers of the ledger's conflict graphs then take the colours
// of AssignBanks. When a graph needs more banks than the memory has, NotEnoughBanksError names
// the subgraph `name` and the node of `code` that writes the buffer with the most neighbours.
void SeedBanks(const BufferLedger& ledger, const Arch& arch, Random& random, Solution& solution,
               const BufferLedger::Code& code, const std::string& name);

// Built and used by the one subgraph task that owns it; never copied or moved. The architecture,
// configuration, progress bars and pool must outlive it.
class Scheduler {
 public:
  using InstrId = instructions::InstrId;
  using XBuf = buffer::XBuf;
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

  // Copies the code and derives every table from it. An architecture the scheduler cannot
  // divide by or schedule on (act_unit_count, reduction_chain_length, data_mem_banks or
  // weight_mem_banks below 1, or channels * a_width below axi_data_width, which makes every
  // transfer take no time) throws std::invalid_argument naming the field. Inconsistent code
  // throws std::out_of_range from the lookups; related batch groups of different shape throw
  // std::logic_error "Related groups G<a> and G<b> have different structure".
  Scheduler(const Arch& arch, const SchedulerConfig& config, const Code& code,
            const std::string& name, ProgressBars& progress_bars, thread_pool& pool);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler() = default;

  // The driver (scheduler_do_it.cc). Runs every stage once: the initial solution, flattening,
  // spreading (wide modes), shared-input grouping, bank assignment, the search, the final list
  // schedule, linearisation, sequential allocation and the unit mapping. `early_exit` and
  // `abort` only reach the search in Slow mode. Exceptions of any stage pass unchanged; a
  // failing final schedule first writes "Final Schedule() failed.\n" to standard error.
  ScheduleResult DoIt(std::atomic<bool>& early_exit, std::atomic<bool>& abort);
  // The solution's units, and for every other instruction of the code a MERGE unit 0 (a merge)
  // or a unit drawn at random among the assignable units of its module (std::out_of_range when
  // there is none).
  std::map<InstrId, Unit> UnitMapping(const Solution& solution, const Code& code);
  // The physical buffers and the code of a sequential allocation of the linear code, which the
  // allocator takes over (`code` is left empty).
  std::pair<std::map<XBuf, PhysicalBuffer>, Code> AllocateSequential(const Solution& solution,
                                                                     Code& code);

  // Unit model (with the scheduler's unit limits).
  bool IsConv(InstrId id) const;
  bool IsAct(InstrId id) const;
  std::vector<Unit> AllUnits(Module module) const;
  std::vector<Unit> AssignableToUnits(Module module) const;

  // The batch index of an instruction, or of a group's first convolution; ids the code or the
  // group table do not hold throw std::out_of_range.
  int BatchIndex(const ScheduleId& id) const;
  // Every member of the id's batch family, batch element 0 first.
  std::vector<ScheduleId> BatchRelatives(const ScheduleId& id) const;
  // The batch relatives of an instruction within its window of batch_interleave elements, or
  // within the window before it (`previous`; empty in the first window).
  std::vector<InstrId> BatchGroupRelatives(InstrId id, bool previous) const;
  // The batch-interleaved topological order of the schedulable ids: every id, or with
  // with_transfers false only the groups and the instructions run on act units.
  std::vector<ScheduleId> SortedComputeIds(bool with_transfers) const;
  // The same walk started at the ids nothing waits for (in their order) before the others, so
  // that each result is finished, with everything it needs, before the next is begun. With
  // `last_predecessor_first` each id's predecessors are walked from the last one (by id) back.
  std::vector<ScheduleId> DemandOrderedComputeIds(bool with_transfers,
                                                  bool last_predecessor_first = false) const;
  // The most words that weight buffers written by anything but a load hold at once when the
  // ids (every id, transfers included) run in `order`: from a buffer's first write to its last
  // use. The allocator cannot spill such buffers. `held`, when given, receives one of the
  // buffers held at the peak.
  int64_t WrittenWeightPeak(const std::vector<ScheduleId>& order, XBuf* held = nullptr) const;
  // The same for the number of such buffers larger than half a weight-memory bank: no two of
  // them share a bank, so more of them at once than there are banks cannot be placed.
  int64_t WrittenWeightBanksPeak(const std::vector<ScheduleId>& order, XBuf* held = nullptr) const;
  // The peak of `weigh` (of a buffer's size in words) summed over the buffers held at once.
  int64_t WrittenWeightPeakOf(const std::vector<ScheduleId>& order, XBuf* held,
                              const std::function<int64_t(int64_t)>& weigh) const;
  // The nearest later successor and the nearest earlier predecessor, by position, of the id at
  // position i; the vector's length and -1 when there is none.
  int ClosestSucc(const std::vector<ScheduleId>& ids, int i) const;
  int ClosestPred(const std::vector<ScheduleId>& ids, int i) const;
  // In the sources of the instruction, replaces every buffer whose alias is `old_buf` by
  // `new_buf`. Buffers of two different kinds throw std::logic_error "Incompatible buffer
  // types" (when the instruction has a set source) before anything is replaced.
  void Rewire(instructions::InstructionVariant* instr, const XBuf& old_buf,
              const XBuf& new_buf) const;

  // Checkpoints of the whole problem (and of the merged one).
  void SaveSolution(const Solution& solution, const std::string& checkpoint) const;
  bool LoadSolution(Solution& solution, const std::string& checkpoint) const;
  // Checkpoints of the search on a partition: a part made by splitting uses its own files and
  // is checked against its own code; a whole problem uses the scheduler's.
  void SaveSolution(const Partition& partition, const Solution& solution,
                    const std::string& checkpoint) const;
  bool LoadSolution(const Partition& partition, Solution& solution,
                    const std::string& checkpoint) const;

  // The first solution by fixed rules: round robin units, the best-ranked unit per group,
  // shuffled and coloured banks, the sorted compute order. Draws from random_.
  Solution InitialSolution();
  // The compute order of a first solution: SortedComputeIds, or DemandOrderedComputeIds where
  // that holds the weight memory that activations write below the sorted order's peak when the
  // sorted order holds more than half of it. Where both orders hold more than the whole weight
  // memory, or more buffers of over half a bank than there are banks, the demand walk taken
  // last predecessor first when that holds neither; else throws std::runtime_error naming the
  // subgraph and the node of a buffer held at the peak: nothing can place them.
  std::vector<ScheduleId> ComputeOrder() const;
  // The first solution from two greedy list schedules on the partition's (fresh) list
  // scheduler; ignore_allocation is handed to both.
  Solution InitialSchedule(Partition& partition, bool ignore_allocation);
  // Every group entry of the compute order expanded into its convolutions and acts, each with
  // its own unit.
  Solution FlattenSolution(Solution solution) const;

  // Spreading (scheduler_spread.cc). Spreads every super convolution of the partition's
  // solution by its target spread, and moves super convolutions from even-numbered units into
  // idle stretches of odd-numbered ones where that lets them spread further, until a pass moves
  // nothing. Works on the partition's solution in place and returns a copy of it.
  Solution SpreadSuperConvs(Partition& partition);
  // The spread a super convolution of n convolutions aims at on the unit with that index.
  int TargetSpread(int n, int unit_index) const;
  // `unit` when it holds a run of `length` convolutions below it, else the first unit of
  // `type` the scheduler may assign that does, none when no unit does.
  std::optional<Unit> UnitHoldingRun(Module type, const Unit& unit, int length) const;
  // With a fixed interconnect size: std::invalid_argument naming the first unmet condition of
  // the configuration, then the group shape of every super convolution (fatal checks).
  void CheckFixedSpread(const Solution& solution) const;
  void CheckFixedSpread(const Solution& solution, IdGen<SuperConv>::Id super_conv) const;
  // Linearisation (scheduler_linearize.cc): the partition's instructions in the order its last
  // list schedule started them, every duplicate copy of a data or weight buffer made a buffer of
  // its own (its readers rewired to it, its producer writing it as an extra destination, a
  // merged tile's merge repeated for it), then the accumulation chains rewritten. Returns the
  // partition's solution with the banks of the new buffers, and the linear code, which shares
  // the code's id generator. Inconsistent input is a fatal check or throws std::out_of_range.
  std::pair<Solution, Code> Linearize(const Partition& partition) const;
  // Accumulation chains and interconnect settings (scheduler_accumulation_chains.cc): rewrites
  // in `code` the accumulator links, reduction-chain flags, interconnect fields and idle waits
  // of the conv-type instructions of every super convolution of the solution, and the
  // accumulator input of their acts; `order` is the linear order of the instructions.
  void RewriteAccumulationChains(const Solution& solution, const std::vector<InstrId>& order,
                                 Code& code) const;
  // The search (scheduler_optimize.cc). Improves the partition's solution in place: a
  // pre-scheduling phase of single random moves of the longest-waiting instructions (buffer
  // space ignored, drawing the pick from random_), then rounds of the search's mutators (buffer
  // space kept to) in chunks of 1000 iterations, each chunk offered to the checkpoints, until
  // a chunk brings no improvement. `early_exit` ends a phase between chunks (and a main chunk
  // before its next iteration); `abort` throws std::runtime_error "aborted because of error in
  // other thread" at the next iteration. The partition ends with a list schedule of its final
  // solution with buffer space kept to.
  void OptimizePartition(Partition& partition, int pre_iterations, int main_iterations,
                         std::atomic<bool>& early_exit, std::atomic<bool>& abort);
  // Splits the partition into parts (at least n, by the code partitioning), searches the main
  // phase of every part at once on the pool, and returns the parts merged. When a part fails,
  // sets `abort`, waits for every other part and throws std::runtime_error with the message of
  // the first failed part in part order; an exception not derived from std::exception is
  // rethrown as it is, also after every part has finished.
  Partition PartitionAndOptimize(Partition& partition, int n, std::atomic<bool>& early_exit,
                                 std::atomic<bool>& abort);
  // The stages' dump hook; no schedule dump is produced.
  void DumpSchedule(const Partition& partition, const std::string& name, bool flag) const;

  const Arch& arch_;
  const SchedulerConfig& config_;
  Code code_;
  std::string name_;
  DefUseGraph def_use_;
  BufferLedger buffer_ledger_;
  LatencyLedger latency_ledger_;
  ReductionLedger reduction_ledger_;
  Random random_;
  IdGen<Instance> instance_ids_;
  SuperConvs super_conv_;
  SuperConvGroups super_conv_groups_;
  CompTraitsMap comp_traits_;
  std::vector<ScheduleId> all_ids_;
  DependencyMap instr_preds_;
  DependencyMap instr_succs_;
  std::map<ScheduleId, std::vector<ScheduleId>> relatives_;
  std::map<ScheduleId, std::vector<ScheduleId>> preds_;
  std::map<ScheduleId, std::vector<ScheduleId>> succs_;
  IdGen<SuperConv> super_conv_ids_;
  IdGen<SuperConvGroup> group_ids_;
  SolutionCheckpoints checkpoints_;
  ProgressBars& progress_bars_;
  thread_pool& pool_;

 private:
  void PopulateSuperConvs();
  void PopulatePrecedence();
  void PopulateAllIds();
  // The weight roots that something other than a load writes.
  std::vector<XBuf> WrittenWeightRoots() const;
  // The batch-interleaved walk of SortedComputeIds with the roots taken in the given order (a
  // permutation of all_ids_), each id's predecessors in id order or from the last one back.
  std::vector<ScheduleId> ComputeIdsFrom(const std::vector<ScheduleId>& roots, bool with_transfers,
                                         bool last_predecessor_first) const;
  // The checkpoints of a partition's search.
  SolutionCheckpoints CheckpointsOf(const Partition& partition) const;
  // The groups in ascending id, the fixed walk order of the stages.
  std::vector<SuperGroupId> GroupIds() const;
};

}  // namespace nyra::compile::schedule
