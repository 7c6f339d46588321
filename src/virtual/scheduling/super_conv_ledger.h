// The super convolutions and super-convolution groups of one code, and for any instruction the
// super convolution and group it belongs to. The code partitioner asks it which instructions
// must stay together; the scheduler builds its own records with the same algorithm.
#pragma once

#include <vector>

#include "virtual/code.h"
#include "virtual/def_use_graph.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/id_gen.h"
#include "virtual/scheduling/super_conv.h"

namespace nyra::compile::schedule {

// Walks the code in program order: every conv-type instruction joins the super convolution of
// its destination accumulator's root (founding it when new), every ActRegular and ActResidual
// the super convolution of its accumulator's producer and the group of its destination's root
// (or of the buffer that super convolution's first group was created for). Ids come from the
// two generators. Inconsistent code throws std::out_of_range ("map::at" for a buffer the
// ledger or the def-use graph does not know, "unordered_map::at" for a producer outside every
// super convolution).
void PopulateSuperConvs(const instructions::CodeEmitter<instructions::InstructionVariant>& code,
                        const DefUseGraph& def_use, const BufferLedger& buffer_ledger,
                        IdGen<SuperConv>& super_conv_ids, IdGen<SuperConvGroup>& group_ids,
                        SuperConvs& super_convs, SuperConvGroups& groups,
                        CompTraitsMap& comp_traits);

class SuperConvLedger {
 public:
  // The code must outlive the ledger and stay unchanged while it is used. Any failure of the
  // building leaves the constructor.
  explicit SuperConvLedger(const instructions::CodeEmitter<instructions::InstructionVariant>& code);
  SuperConvLedger(const SuperConvLedger&) = delete;
  SuperConvLedger& operator=(const SuperConvLedger&) = delete;

  // The super convolution of an instruction; std::out_of_range ("unordered_map::at") for one
  // that belongs to none.
  const SuperConv& SuperConvOf(instructions::InstrId id) const;

  // The members of the group of the instruction's super convolution, in group order, as
  // pointers to this ledger's records. std::out_of_range ("unordered_map::at") when the
  // instruction belongs to no super convolution or its super convolution to no group.
  std::vector<SuperConv*> SuperConvGroupOf(instructions::InstrId id);

 private:
  // Run once by the constructor, with a buffer ledger of its own for the roots.
  void PopulateSuperConvs();

  const instructions::CodeEmitter<instructions::InstructionVariant>& code_;
  IdGen<SuperConv> super_conv_ids_;
  IdGen<SuperConvGroup> group_ids_;
  DefUseGraph def_use_;
  SuperConvs super_convs_;
  SuperConvGroups groups_;
  CompTraitsMap comp_traits_;
};

}  // namespace nyra::compile::schedule
