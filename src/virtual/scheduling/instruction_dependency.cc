// Building the predecessor and successor sets of a code.
#include "virtual/scheduling/instruction_dependency.h"

#include <glog/logging.h>

#include <variant>

#include "virtual/instruction_queries.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::InstructionVariant;

bool IsConvType(const InstructionVariant& instr) {
  return std::holds_alternative<instructions::Convolution>(instr) ||
         std::holds_alternative<instructions::DWConvolution>(instr) ||
         std::holds_alternative<instructions::MatMul>(instr);
}

bool IsMerge(const InstructionVariant& instr) {
  return std::holds_alternative<instructions::MergeSubTiles>(instr);
}

}  // namespace

InstructionDependency::InstructionDependency(const Code& code, const DefUseGraph& def_use,
                                             const SuperConvs& super_convs,
                                             const CompTraitsMap& comp_traits)
    : code_(code), def_use_(def_use), super_conv_(super_convs), comp_traits_(comp_traits) {
  // A dense hash map needs its empty key before the first insertion and its deleted key before the
  // first erase. Merges are erased from predecessors_ further down, while nothing is erased from
  // successors_, so that map gets no deleted key. Neither reserved id may be used as a key.
  predecessors_.set_empty_key(InstrId{0});
  predecessors_.set_deleted_key(InstrId{-1});
  successors_.set_empty_key(InstrId{0});

  // Gives each instruction its set up front. The loop below dereferences find() without a check,
  // and it holds references into predecessors_, which an insertion could invalidate by a rehash.
  for (InstrId id : code_.program_order) {
    predecessors_[id];
    successors_[id];
  }

  for (InstrId p : code_.program_order) {
    const InstructionVariant& producer = code_.instructions.at(p).first;
    const auto [first, last] = def_use_.successors.equal_range(p);
    for (auto it = first; it != last; ++it) {
      const InstrId c = it->second;
      const InstructionVariant& consumer = code_.instructions.at(c).first;
      std::set<InstrId>& preds = predecessors_.find(c)->second;
      if (IsMerge(producer)) {
        // Producers come before their readers, so the merge's own set is already complete.
        const std::set<InstrId>& inherited = predecessors_.find(p)->second;
        preds.insert(inherited.begin(), inherited.end());
      } else if (IsConvType(producer) && instructions::IsAct(consumer)) {
        // One convolution feeding the activation brings in its whole group: if convolutions 4, 5
        // and 6 form the super convolution and 6 feeds activation 7, then 7 waits for 4, 5 and 6.
        const IdGen<SuperConv>::Id super_id = comp_traits_.at(p).super_conv;
        CHECK(super_conv_.at(super_id).acts.size() > 0);
        const SuperConv& super_conv = super_conv_.at(super_id);
        preds.insert(super_conv.convs.begin(), super_conv.convs.end());
      } else if (IsConvType(producer) && IsConvType(consumer)) {
        continue;
      } else {
        preds.insert(p);
      }
    }
  }

  // Merges go only after the loop above, because their readers copy the merge's set there.
  for (InstrId id : code_.program_order) {
    if (IsMerge(code_.instructions.at(id).first)) predecessors_.erase(id);
  }

  for (const auto& [c, preds] : predecessors_) {
    for (InstrId p : preds) successors_[p].insert(c);
  }
}

}  // namespace nyra::compile::schedule
