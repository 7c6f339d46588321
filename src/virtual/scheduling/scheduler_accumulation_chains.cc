// Accumulation chains and interconnect settings of a linear code: every conv-type instruction
// of a super convolution accumulates onto the one before it in the solution's order, spread
// partial sums travel along reduction chains, interconnect members learn their place in their
// group, and groups whose units are not in step wait for them to be idle.
#include <glog/logging.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <variant>
#include <vector>

#include "virtual/instruction_printer.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/scheduler_internal.h"

namespace nyra::compile::schedule {
namespace {

using buffer::ABuf;
using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::InterconnectType;

// The chain and interconnect fields of one conv-type instruction. A depthwise convolution has
// no distance, group size or idle wait; those pointers are null for it.
struct ConvFields {
  ABuf* dest;
  ABuf* acc;
  bool* accumulate;
  bool* has_predecessor;
  bool* has_successor;
  InterconnectType* type;
  int32_t* distance_to_last;
  int32_t* group_size;
  bool* wait_for_idle;
};

template <typename T>
ConvFields FieldsOf(T& i) {
  return {&i.dest,         &i.acc,          &i.accumulate,       &i.reduct_prev,
          &i.reduct_next,  &i.interconnect, &i.interconnect_arg, &i.wide_kernel_arg,
          &i.wait_for_idle};
}

ConvFields FieldsOf(instructions::DWConvolution& i) {
  return {&i.dest,         &i.acc,  &i.accumulate, &i.reduct_prev, &i.reduct_next,
          &i.interconnect, nullptr, nullptr,       nullptr};
}

// The instruction of a super convolution (or on a unit) of the given module: a MatMul or a
// Convolution on convolution units, a DWConvolution otherwise; any other kind throws
// std::bad_variant_access.
ConvFields ConvFieldsOf(InstructionVariant& instr, Module module) {
  if (module == Module::CONVOLUTION) {
    if (auto* matmul = std::get_if<instructions::MatMul>(&instr)) return FieldsOf(*matmul);
    return FieldsOf(std::get<instructions::Convolution>(instr));
  }
  return FieldsOf(std::get<instructions::DWConvolution>(instr));
}

void SetWaitForIdle(const ConvFields& fields, bool wait) {
  if (fields.wait_for_idle != nullptr) *fields.wait_for_idle = wait;
}

// The summary line of the interconnect groups per type, for debug logs.
std::string GroupSummary(const Solution& solution) {
  std::map<InterconnectType, std::pair<size_t, size_t>> per_type;
  for (const auto& entry : solution.interconnect_groups) {
    auto& [groups, convs] = per_type[entry.second.type];
    ++groups;
    convs += entry.second.convs.size();
  }
  std::ostringstream text;
  using instructions::operator<<;
  for (const auto& [type, counts] : per_type) {
    if (text.tellp() > 0) text << ", ";
    text << counts.first << " " << type << " (" << counts.second << " convs)";
  }
  return text.str();
}

}  // namespace

void Scheduler::RewriteAccumulationChains(const Solution& solution,
                                          const std::vector<InstrId>& order, Code& code) const {
  const auto fields_of = [&](InstrId id, Module module) {
    return ConvFieldsOf(UnorderedAt(code.instructions, id).first, module);
  };

  // Accumulators along each super convolution's order; the destinations of spread followers
  // are passed on by the reduction chain instead.
  std::set<ABuf> chain;
  for (const auto& [super_conv, convs] : solution.super_conv_order) {
    const SuperConv& record = UnorderedAt(super_conv_, super_conv);
    ABuf previous;
    for (InstrId id : convs) {
      const ConvFields f = fields_of(id, record.type);
      *f.acc = previous;
      *f.accumulate = previous.id != 0;
      previous = *f.dest;
      if (solution.spread_follower_convs.contains(id)) chain.insert(*f.dest);
    }
    for (InstrId act : record.acts) {
      InstructionVariant& instr = UnorderedAt(code.instructions, act).first;
      if (auto* regular = std::get_if<instructions::ActRegular>(&instr)) {
        regular->input_buf = previous;
      } else if (auto* residual = std::get_if<instructions::ActResidual>(&instr)) {
        residual->i0_buf = previous;
      } else {
        throw std::logic_error("Unsupported instruction");
      }
    }
  }

  // Reduction chains, then each member's place in its interconnect group.
  for (const auto& [super_conv, convs] : solution.super_conv_order) {
    const Module module = UnorderedAt(super_conv_, super_conv).type;
    ABuf previous;
    for (InstrId id : convs) {
      const ConvFields f = fields_of(id, module);
      const bool acc_in_chain = chain.contains(*f.acc);
      const bool dest_in_chain = chain.contains(*f.dest);
      if (!acc_in_chain && dest_in_chain) {
        *f.accumulate = false;
        *f.has_successor = true;
        *f.dest = ABuf{};
        *f.acc = ABuf{};
      } else if (acc_in_chain && dest_in_chain) {
        *f.accumulate = false;
        *f.has_predecessor = true;
        *f.has_successor = true;
        *f.dest = ABuf{};
        *f.acc = ABuf{};
      } else if (acc_in_chain) {
        *f.has_predecessor = true;
        *f.accumulate = previous.id != 0;
        *f.acc = previous;
        previous = *f.dest;
      } else {
        previous = *f.dest;
      }

      const auto group_of = solution.interconnect_group_of.find(id);
      if (group_of == solution.interconnect_group_of.end()) {
        SetWaitForIdle(f, false);
        continue;
      }
      const InterconnectConvGroup& group = solution.interconnect_groups.at(group_of->second);
      *f.type = group.type;
      if (f.group_size != nullptr) *f.group_size = static_cast<int32_t>(group.convs.size());
      int32_t first = 0;
      int32_t last = 0;
      for (size_t k = 0; k < group.convs.size(); ++k) {
        const int32_t index = solution.non_conv_unit_of.at(group.convs[k]).index;
        if (k == 0 || index < first) first = index;
        if (k == 0 || index > last) last = index;
      }
      const int32_t unit = solution.non_conv_unit_of.at(id).index;
      if (f.distance_to_last != nullptr) *f.distance_to_last = last - unit;
      *f.has_successor = unit != last;
      *f.has_predecessor = unit != first;
      SetWaitForIdle(f, false);
    }
  }

  if (solution.interconnect_groups.empty()) return;

  // Idle waits: a group waits unless its members all start their units, or all follow
  // members of one and the same earlier group.
  std::map<Unit, std::vector<InstrId>> sequences;
  std::unordered_map<InstrId, size_t> position;
  for (InstrId id : order) {
    const auto unit = solution.non_conv_unit_of.find(id);
    if (unit == solution.non_conv_unit_of.end()) continue;
    if (unit->second.type != Module::CONVOLUTION && unit->second.type != Module::DW_CONVOLUTION) {
      continue;
    }
    std::vector<InstrId>& sequence = sequences[unit->second];
    position[id] = sequence.size();
    sequence.push_back(id);
  }
  for (const auto& entry : solution.interconnect_groups) {
    const InterconnectConvGroup& group = entry.second;
    size_t with_predecessor = 0;
    std::set<Solution::InterconnectId> predecessor_groups;
    bool predecessor_outside_groups = false;
    for (InstrId c : group.convs) {
      const std::vector<InstrId>& sequence = sequences.at(solution.non_conv_unit_of.at(c));
      const size_t p = UnorderedAt(position, c);
      if (p == 0) continue;
      ++with_predecessor;
      const auto pred_group = solution.interconnect_group_of.find(sequence[p - 1]);
      if (pred_group == solution.interconnect_group_of.end()) {
        predecessor_outside_groups = true;
      } else {
        predecessor_groups.insert(pred_group->second);
      }
    }
    if (with_predecessor == 0) continue;
    if (with_predecessor == group.convs.size() && !predecessor_outside_groups &&
        predecessor_groups.size() == 1) {
      continue;
    }
    for (InstrId c : group.convs) {
      SetWaitForIdle(fields_of(c, solution.non_conv_unit_of.at(c).type), true);
    }
  }

  DLOG(INFO) << GroupSummary(solution);
}

}  // namespace nyra::compile::schedule
