// The convolutions of a code that can share one input: those that read the same data buffer,
// or the same weight buffer, with identical convolution parameters. Such a set can run on
// neighbouring convolution units that receive the shared input once over the interconnect; the
// ledger only groups them.
#pragma once

#include <list>
#include <map>
#include <set>

#include "config/arch.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"

namespace nyra::compile {

class ReductionLedger {
 public:
  using InstrId = instructions::InstrId;
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;
  using Group = std::set<InstrId>;

  // An empty ledger; the Arch must outlive it.
  explicit ReductionLedger(const Arch& arch);
  // Copies re-point the group lookups into their own lists.
  ReductionLedger(const ReductionLedger& other);
  ReductionLedger& operator=(const ReductionLedger& other);
  // Moves keep the list nodes, so the lookups stay valid.
  ReductionLedger(ReductionLedger&&) = default;
  ReductionLedger& operator=(ReductionLedger&&) = default;
  ~ReductionLedger() = default;

  // Replaces everything by the groups of the code: per shared buffer in ascending buffer order,
  // one group of two or more Convolutions (not DWConvolution or MatMul) per distinct
  // parameter key, in ascending key order. An id of the program order the code does not hold
  // throws std::out_of_range ("unordered_map::at").
  void Populate(const Code& code);

 private:
  const Arch* arch_;

 public:
  std::list<Group> shared_data_groups;
  std::list<Group> shared_weight_groups;
  // The group of each grouped convolution; each points into the list above it.
  std::map<InstrId, Group*> shared_data_group_of;
  std::map<InstrId, Group*> shared_weight_group_of;
};

}  // namespace nyra::compile
