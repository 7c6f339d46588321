// One scheduling problem: the code of a whole subgraph or of one part of it, with everything the
// search derives from that code once (ledgers, dependency and precedence tables, the list
// scheduler's tables), its own random source, its current solution and the list schedule of
// its last evaluation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "virtual/code.h"
#include "virtual/def_use_graph.h"
#include "virtual/instr_id.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/conflicting_bufs.h"
#include "virtual/scheduling/id_gen.h"
#include "virtual/scheduling/instance.h"
#include "virtual/scheduling/instruction_dependency.h"
#include "virtual/scheduling/latency_ledger.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/list_scheduler_tables.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/scheduling/waiting_instructions.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

// Movable, not copyable. The architecture, the configuration, the three super-convolution
// tables and the instance-id generator belong to the subgraph's scheduler and must outlive the
// partition. Everything derived from the code is computed by the constructor and never changes
// (a partition whose code must change is rebuilt); in particular the ledgers' per-instruction
// and per-buffer tables, which the list scheduler's tables are built from, depend only on the
// code, so a mutator that saves and restores the buffer ledger does not invalidate them.
class Partition {
 public:
  using InstrId = instructions::InstrId;
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

  // Copies the code (same ids and order, sharing its id generator) and builds the tables. An id
  // the code does not hold, or a convolution feeding an activation without compute traits,
  // throws std::out_of_range; a super convolution without activations that feeds one is a fatal
  // check.
  Partition(const Code& code, const std::string& name, const Arch& arch,
            const SchedulerConfig& config, IdGen<Instance>& instance_ids,
            const SuperConvs& super_convs, const SuperConvGroups& super_conv_groups,
            const CompTraitsMap& comp_traits);
  Partition(Partition&& other) noexcept;
  Partition& operator=(Partition&& other) noexcept;
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;
  ~Partition() = default;

  // Convolution, DWConvolution or MatMul; std::out_of_range for an id the code does not hold.
  bool IsConv(InstrId id) const;
  // The units instructions of the module may be given: weight loads fall back to the tile-load
  // units and depthwise convolutions to the limited convolution units when the architecture
  // has none of their own. Inverted unit limits throw std::invalid_argument naming the
  // violated condition and both limits, upper first.
  std::vector<Unit> AssignableToUnits(Module module) const;

  // Evaluates a solution: a fresh list scheduler replaces the last one and runs DoIt, then the
  // solution receives the run's waiting record and conflicts. ignore_allocation true ignores
  // memory ports and room. std::logic_error "<name>: scheduling failed to progress" leaves the
  // new scheduler installed and the solution unchanged.
  void Schedule(Solution& solution, bool ignore_allocation);

  // The results of the last Schedule; before the first one they throw std::logic_error.
  // The makespan in cycles.
  int64_t EstimatedTime() const;
  // The cost the search minimises: the makespan.
  int64_t Evaluate() const;
  const std::unordered_map<InstrId, Span>& InstructionSpan() const;
  WaitingInstructions GetWaitingInstructions() const;
  ConflictMap GetConflictingBuffers() const;

  Code code_;
  std::string name_;
  // The moves of the search draw from it on a const partition.
  mutable Random random_;
  const Arch* arch_;
  const SchedulerConfig* config_;
  // Bank reassignment after a move repopulates it; its per-code tables never change.
  mutable BufferLedger buffer_ledger_;
  // The list scheduler of the last Schedule call; empty until then.
  std::unique_ptr<ListScheduler> scheduler_;
  Solution solution_;
  LatencyLedger latency_ledger_;
  const SuperConvs* super_conv_;
  const SuperConvGroups* super_conv_groups_;
  const CompTraitsMap* comp_traits_;
  DefUseGraph def_use_graph_;
  // Held on the heap so that its borrowed references need not follow a move; only its own
  // tables are read after construction.
  std::unique_ptr<const InstructionDependency> dependencies_;
  IdGen<Instance>* instance_ids_;
  // The scheduling predecessors of every instruction but the merges: the same sets as the
  // predecessors of `dependencies_`.
  std::unordered_map<InstrId, std::set<InstrId>> precedence_;
  std::shared_ptr<const ListSchedulerTables> scheduler_tables_;
  // The index of this part among the parts of a split problem (from 0); none for a whole
  // problem and for a merged one. A part's checkpoints live in files of their own.
  std::optional<int> part_index_;

 private:
  // The scheduler before the last one, emptied of its storage: the next Schedule builds its
  // scheduler in this one's place instead of allocating one.
  std::unique_ptr<ListScheduler> spare_scheduler_;

  void PopulatePrecedence();
  const ListScheduler& LastSchedule() const;
};

}  // namespace nyra::compile::schedule
