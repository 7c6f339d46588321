// Instruction-level dependencies of one code, from the buffer-level def-use relation: merges
// folded away, activations waiting for every convolution of the super convolution they read,
// no dependency between convolutions that accumulate into one result.
#pragma once

#include <set>

#include "virtual/code.h"
#include "virtual/def_use_graph.h"
#include "virtual/instr_id.h"
#include "virtual/scheduling/dense_hash_map.h"
#include "virtual/scheduling/super_conv.h"

namespace nyra::compile::schedule {

// For each instruction, the instructions it waits for (predecessors) or that wait for it
// (successors).
using DependencyMap = DenseHashMap<instructions::InstrId, std::set<instructions::InstrId>>;

class InstructionDependency {
 public:
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

  // Computes both maps. The four arguments are borrowed and must outlive the object. A
  // producer, consumer or super convolution the tables do not hold throws std::out_of_range
  // ("unordered_map::at"), and so does a convolution that feeds an activation without compute
  // traits; a super convolution without activations whose convolution feeds one is a fatal
  // check.
  InstructionDependency(const Code& code, const DefUseGraph& def_use, const SuperConvs& super_convs,
                        const CompTraitsMap& comp_traits);

  // Every instruction but the merges has an entry, possibly empty (empty key InstrId 0,
  // deleted key InstrId -1). No set holds a merge.
  const DependencyMap& Predecessors() const { return predecessors_; }
  // Every instruction has an entry (empty key InstrId 0); the exact inverse of Predecessors, so
  // a merge's entry stays empty.
  const DependencyMap& Successors() const { return successors_; }

 private:
  const Code& code_;
  const DefUseGraph& def_use_;
  const SuperConvs& super_conv_;
  const CompTraitsMap& comp_traits_;
  DependencyMap predecessors_;
  DependencyMap successors_;
};

}  // namespace nyra::compile::schedule
