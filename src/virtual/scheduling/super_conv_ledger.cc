// Building the super convolutions and groups of a code, and the ledger's queries.
#include "virtual/scheduling/super_conv_ledger.h"

#include <algorithm>
#include <map>
#include <type_traits>
#include <variant>

namespace nyra::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::InstrId;
using instructions::InstructionVariant;
using SuperConvId = IdGen<SuperConv>::Id;
using GroupId = IdGen<SuperConvGroup>::Id;

// Assigns instructions to chains and groups in one pass. Instructions must be visited in program
// order, because an activation looks up the super convolution of a producer already visited.
class SuperConvBuilder {
 public:
  SuperConvBuilder(const DefUseGraph& def_use, const BufferLedger& buffer_ledger,
                   IdGen<SuperConv>& super_conv_ids, IdGen<SuperConvGroup>& group_ids,
                   SuperConvs& super_convs, SuperConvGroups& groups, CompTraitsMap& comp_traits)
      : def_use_(def_use),
        buffer_ledger_(buffer_ledger),
        super_conv_ids_(super_conv_ids),
        group_ids_(group_ids),
        super_convs_(super_convs),
        groups_(groups),
        comp_traits_(comp_traits) {}

  void Visit(InstrId id, const InstructionVariant& instr) {
    std::visit(
        [&](const auto& i) {
          using T = std::decay_t<decltype(i)>;
          if constexpr (std::is_same_v<T, instructions::Convolution> ||
                        std::is_same_v<T, instructions::MatMul>) {
            JoinConv(id, i.dest, Module::CONVOLUTION);
          } else if constexpr (std::is_same_v<T, instructions::DWConvolution>) {
            JoinConv(id, i.dest, Module::DW_CONVOLUTION);
          } else if constexpr (std::is_same_v<T, instructions::ActRegular>) {
            JoinAct(id, i.input_buf, i.dest);
          } else if constexpr (std::is_same_v<T, instructions::ActResidual>) {
            // Exactly ActResidual: ActResidualNoAcc reads no accumulator and joins nothing.
            JoinAct(id, i.i0_buf, i.dest);
          }
        },
        instr);
  }

 private:
  // The super convolution of the chain the destination accumulator belongs to.
  void JoinConv(InstrId id, const buffer::ABuf& dest, Module type) {
    // Keyed by alias, so instructions that accumulate into aliased accumulators join one chain.
    // The first of them founds it and fixes its type.
    const XBuf key = buffer_ledger_.AliasOf(dest);
    auto found = super_conv_of_acc_.find(key);
    if (found == super_conv_of_acc_.end()) {
      const SuperConvId sc = super_conv_ids_.NewId();
      super_convs_.emplace(sc,
                           SuperConv{.id = sc, .type = type, .convs = {}, .acts = {}, .group = 0});
      found = super_conv_of_acc_.emplace(key, sc).first;
    }
    SuperConv& sc = super_convs_.at(found->second);
    sc.convs.push_back(id);
    comp_traits_[id].super_conv = sc.id;
  }

  // The super convolution of the accumulator's producer, and the group of the buffer written.
  void JoinAct(InstrId id, const buffer::ABuf& acc, const XBuf& dest) {
    // Both lookups throw std::out_of_range if the accumulator has no known producer or that
    // producer has not been visited yet.
    const InstrId producer = def_use_.producer_of.at(acc);
    const SuperConvId s_id = comp_traits_.at(producer).super_conv;
    SuperConv& s = super_convs_.at(s_id);
    s.acts.push_back(id);
    comp_traits_[id].super_conv = s_id;

    // Once an activation of s has created a group, its later activations join that group.
    const auto remembered = group_buffer_of_.find(s_id);
    // The remembered key wins over the buffer actually written: if s created its group on B1, a
    // later activation writing B2 still joins the B1 group.
    const XBuf key =
        remembered != group_buffer_of_.end() ? remembered->second : buffer_ledger_.AliasOf(dest);
    auto found = group_of_buffer_.find(key);
    if (found == group_of_buffer_.end()) {
      const GroupId g = group_ids_.NewId();
      groups_.emplace(g, SuperConvGroup{.id = g, .type = s.type, .super_convs = {}});
      found = group_of_buffer_.emplace(key, g).first;
      // Remembered only on creation. Say s1 creates g1 on A; s2 then writes A and joins g1, but
      // its next activation, writing B, creates g2. s2.group ends as g2, while g1 still lists s2.
      group_buffer_of_.try_emplace(s_id, key);
    }
    SuperConvGroup& group = groups_.at(found->second);
    // Several activations of one super convolution can reach the same group, so membership is
    // checked before appending.
    if (std::find(group.super_convs.begin(), group.super_convs.end(), s_id) ==
        group.super_convs.end()) {
      group.super_convs.push_back(s_id);
    }
    s.group = group.id;
  }

  const DefUseGraph& def_use_;
  const BufferLedger& buffer_ledger_;
  IdGen<SuperConv>& super_conv_ids_;
  IdGen<SuperConvGroup>& group_ids_;
  SuperConvs& super_convs_;
  SuperConvGroups& groups_;
  CompTraitsMap& comp_traits_;
  // Live only while building.
  std::map<XBuf, SuperConvId> super_conv_of_acc_;
  // Keyed by the alias of the output buffer, so outputs that are aliases of each other share a
  // group.
  std::map<XBuf, GroupId> group_of_buffer_;
  // Holds just the super convolutions that created a group, each with the key of that group in
  // group_of_buffer_.
  std::map<SuperConvId, XBuf> group_buffer_of_;
};

}  // namespace

// Adds to the three output maps without clearing them. The accumulator and buffer keys live in the
// builder, so a second call starts new chains even for the same accumulators.
void PopulateSuperConvs(const instructions::CodeEmitter<InstructionVariant>& code,
                        const DefUseGraph& def_use, const BufferLedger& buffer_ledger,
                        IdGen<SuperConv>& super_conv_ids, IdGen<SuperConvGroup>& group_ids,
                        SuperConvs& super_convs, SuperConvGroups& groups,
                        CompTraitsMap& comp_traits) {
  SuperConvBuilder builder(def_use, buffer_ledger, super_conv_ids, group_ids, super_convs, groups,
                           comp_traits);
  for (InstrId id : code.program_order) builder.Visit(id, code.instructions.at(id).first);
}

// The def-use graph has to be built before the body runs, since placing activations depends on it.
SuperConvLedger::SuperConvLedger(const instructions::CodeEmitter<InstructionVariant>& code)
    : code_(code), def_use_(code) {
  PopulateSuperConvs();
}

void SuperConvLedger::PopulateSuperConvs() {
  // Needed for alias lookups during the build alone, so it is local and not kept.
  BufferLedger buffer_ledger;
  buffer_ledger.Populate(code_);
  // Qualified because the member of the same name would otherwise hide the free function.
  schedule::PopulateSuperConvs(code_, def_use_, buffer_ledger, super_conv_ids_, group_ids_,
                               super_convs_, groups_, comp_traits_);
}

// Throws std::out_of_range for an instruction that belongs to no super convolution.
const SuperConv& SuperConvLedger::SuperConvOf(InstrId id) const {
  return super_convs_.at(comp_traits_.at(id).super_conv);
}

// Follows the group last joined, so the result includes the instruction's own super convolution,
// in joining order. The pointers lead into super_convs_: changes through them alter the ledger,
// and they hold until the element is erased.
std::vector<SuperConv*> SuperConvLedger::SuperConvGroupOf(InstrId id) {
  const SuperConvGroup& group = groups_.at(super_convs_.at(comp_traits_.at(id).super_conv).group);
  std::vector<SuperConv*> members;
  members.reserve(group.super_convs.size());
  for (SuperConvId sc : group.super_convs) members.push_back(&super_convs_.at(sc));
  return members;
}

}  // namespace nyra::compile::schedule
