// The ranking of every instruction of a code for the initial list schedule: the bottom level of
// each instruction in the dependency graph with the scheduler's own ordering edges added, super
// convolutions ranked as blocks, and a topological order of the same graph.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <sparsehash/dense_hash_map>

#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

class Scheduler;

// Lives inside one initial schedule; the scheduler outlives it. No random draw is involved.
class PrioritySorter {
 public:
  using InstrId = instructions::InstrId;
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;
  using DependencyTable = google::dense_hash_map<InstrId, std::set<InstrId>>;

  // Computes both orders. The added edges run from every ACT-module instruction to the
  // convolutions of the super convolutions whose acts depend on it, along each super-conv group
  // (inside every member, and from every member to the next), and from the final stores of the
  // previous block of batch_interleave batches to every instruction of a block. A load weighs 1,
  // any other instruction its module latency. Missing entries throw std::out_of_range; a
  // cycle closed by the added edges throws from the topological sort.
  PrioritySorter(Code code, std::string name, DependencyTable predecessors,
                 DependencyTable successors, SuperConvs super_convs, SuperConvGroups groups,
                 Scheduler& scheduler);

  // Refills the positions that the weight and tile loads hold in priority_order_, front to
  // back and per module, with that module's list. A load of a module without a list, or more
  // loads than its list holds, throws std::out_of_range (entries rewritten before stay).
  void ChangeLoadsPriority(const std::unordered_map<Module, std::vector<InstrId>>& loads);

  Code code;
  Scheduler& scheduler;
  // Larger group priority first; super convolutions as blocks (larger id first, inside in
  // topological order) ahead of other instructions of equal priority; ties by ascending id.
  std::vector<InstrId> priority_order_;
  // Every instruction after everything it depends on in the augmented graph.
  std::vector<InstrId> topological_order_;
  // The priority (bottom level) of every instruction, as the orders were made from it.
  std::unordered_map<InstrId, uint64_t> priorities_;
};

}  // namespace nyra::compile::schedule
