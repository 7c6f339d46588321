// Priorities (bottom levels) and the priority and topological orders of a code.
#include "virtual/scheduling/priority_sorter.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <variant>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/instruction_graph.h"
#include "virtual/scheduling/scheduler.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::InstructionVariant;

// Ranks the instructions of a code by the heaviest weighted path from each one to the end of its
// dependency graph. The constructor first adds ordering edges to the graph, then walks it from the
// sinks upwards to get the priorities, and reverses that walk for the topological order.
// Priorities and topological positions then feed the sort keys of the priority order.
// ChangeLoadsPriority later swaps loads within that finished order and leaves the priorities and
// the topological order as they were.
bool IsActModule(const InstructionVariant& instr) {
  return instructions::ModuleType(instr) == Module::ACTIVATION;
}

// Tests the kind only; the constructor also requires that nothing depends on the store.
bool IsFinalStoreKind(const InstructionVariant& instr) {
  return std::holds_alternative<instructions::StoreTile>(instr) ||
         std::holds_alternative<instructions::MatMulStoreTile>(instr) ||
         std::holds_alternative<instructions::MatMulStoreWeight>(instr);
}

// The convolutions, then the acts, of a super convolution.
std::vector<InstrId> InstructionList(const SuperConv& super_conv) {
  std::vector<InstrId> list = super_conv.convs;
  list.insert(list.end(), super_conv.acts.begin(), super_conv.acts.end());
  return list;
}

}  // namespace

PrioritySorter::PrioritySorter(Code code_in, std::string /*name*/, DependencyTable predecessors,
                               DependencyTable successors, SuperConvs super_convs,
                               SuperConvGroups groups, Scheduler& scheduler_in)
    : code(std::move(code_in)), scheduler(scheduler_in) {
  InstructionGraph graph(code, predecessors, successors, false, false);

  // A scratch graph: its successor sets only select which edges are added to the graph that gets
  // sorted.
  InstructionGraph act_graph(code, predecessors, successors, false, false);
  act_graph.MergeBuffersIntoEdges();
  for (InstrId id : code.program_order) {
    if (!IsActModule(code.instructions.at(id).first)) act_graph.MergeEdgesOf(id);
  }

  // ACT-module instructions before the convolutions of the super convolutions they feed.
  for (InstrId a : code.program_order) {
    if (!IsActModule(code.instructions.at(a).first)) continue;
    for (InstrId s : act_graph.SuccessorsOf(a)) {
      if (!instructions::IsAct(code.instructions.at(s).first)) continue;
      const auto traits = scheduler.comp_traits_.find(s);
      if (traits == scheduler.comp_traits_.end()) continue;
      // The edge goes to the convolutions, not just to the act that needs the result, so an
      // instruction feeding the act of convolutions c1 and c2 precedes both.
      for (InstrId c : super_convs.at(traits->second.super_conv).convs) graph.AddEdge(a, c);
    }
  }

  // Super-convolution groups: a chain inside every member, all-to-all between neighbours.
  for (const auto& entry : groups) {
    const std::vector<IdGen<SuperConv>::Id>& members = entry.second.super_convs;
    std::vector<InstrId> previous;
    for (IdGen<SuperConv>::Id member : members) {
      const std::vector<InstrId> list = InstructionList(super_convs.at(member));
      // Writing the bound as k + 1 keeps an empty list from wrapping the unsigned size.
      // Convolutions c1, c2 and act a1 give c1 to c2 and c2 to a1.
      for (size_t k = 0; k + 1 < list.size(); ++k) graph.AddEdge(list[k], list[k + 1]);
      for (InstrId from : previous) {
        for (InstrId to : list) graph.AddEdge(from, to);
      }
      previous = list;
    }
  }

  // Batch blocks: every instruction of a block follows the final stores of the block before.
  std::map<int, std::vector<InstrId>> final_stores;
  for (InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    if (!IsFinalStoreKind(instr)) continue;
    // An absent entry counts as no successors, just like an empty set.
    const auto succs = successors.find(id);
    if (succs != successors.end() && !succs->second.empty()) continue;
    final_stores[scheduler.BatchIndex(id)].push_back(id);
  }
  // At least 1, because the block start below is computed modulo n.
  const int n = std::max<int>(scheduler.config_.batch_interleave, 1);
  for (InstrId x : code.program_order) {
    const int b = scheduler.BatchIndex(x);
    if (b < n) continue;
    // With n = 2, batch 5 has start 4 and waits for the final stores of batches 2 and 3; batches 0
    // and 1 have no block before them. A batch in that range without a final store makes at()
    // throw.
    const int start = b - b % n;
    for (int k = start - n; k < start; ++k) {
      for (InstrId store : final_stores.at(k)) graph.AddEdge(store, x);
    }
  }

  // Bottom levels: every instruction after all of its successors.
  const std::vector<InstrId> sorted = graph.TopologicalSort();
  std::unordered_map<InstrId, uint64_t>& priority = priorities_;
  priority.reserve(sorted.size());
  for (InstrId x : sorted) {
    uint64_t m = 0;
    // Successors already have their priority in this order. A store of latency 10 with no
    // successors gets 10, a convolution of latency 50 before it 60, and a load feeding that 61.
    for (InstrId s : graph.SuccessorsOf(x)) m = std::max(m, priority.at(s));
    const InstructionVariant& instr = code.instructions.at(x).first;
    const uint64_t w =
        instructions::IsLoad(instr)
            ? 1
            : static_cast<uint64_t>(scheduler.latency_ledger_.traits.at(x).module_latency);
    priority[x] = m + w;
  }
  topological_order_.assign(sorted.rbegin(), sorted.rend());

  // One sort key per instruction: (group priority, conv-or-act, super conv, position or id).
  std::unordered_map<InstrId, size_t> position;
  for (size_t k = 0; k < topological_order_.size(); ++k) position[topological_order_[k]] = k;
  std::unordered_map<IdGen<SuperConv>::Id, uint64_t> block_priority;
  struct Key {
    uint64_t group_priority;
    bool conv_or_act;
    IdGen<SuperConv>::Id super_conv;
    uint64_t tie;
  };
  std::vector<std::pair<Key, InstrId>> keyed;
  keyed.reserve(topological_order_.size());
  for (InstrId x : topological_order_) {
    const bool conv_or_act = scheduler.IsConv(x) || scheduler.IsAct(x);
    if (!conv_or_act) {
      keyed.push_back({Key{priority.at(x), false, 0, static_cast<uint64_t>(x.value)}, x});
      continue;
    }
    const IdGen<SuperConv>::Id sc = scheduler.comp_traits_.at(x).super_conv;
    auto block = block_priority.find(sc);
    if (block == block_priority.end()) {
      // The block takes its lowest member's priority: members at 60, 55 and 10 rank at 10. A
      // producer's priority is never below its consumer's, so whatever feeds a member does not
      // rank below the block.
      uint64_t lowest = UINT64_MAX;
      for (InstrId member : InstructionList(super_convs.at(sc))) {
        lowest = std::min(lowest, priority.at(member));
      }
      block = block_priority.emplace(sc, lowest).first;
    }
    keyed.push_back({Key{block->second, true, sc, position.at(x)}, x});
  }
  // Members of one super convolution share the first three fields and so stay contiguous.
  // Positions and ids are unique, so no two keys tie and the unstable sort still gives one result.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const Key& l = a.first;
    const Key& r = b.first;
    if (l.group_priority != r.group_priority) return l.group_priority > r.group_priority;
    if (l.conv_or_act != r.conv_or_act) return l.conv_or_act;
    if (l.super_conv != r.super_conv) return l.super_conv > r.super_conv;
    return l.tie < r.tie;
  });
  priority_order_.reserve(keyed.size());
  for (const auto& entry : keyed) priority_order_.push_back(entry.second);
}

void PrioritySorter::ChangeLoadsPriority(
    const std::unordered_map<Module, std::vector<InstrId>>& loads) {
  std::unordered_map<Module, size_t> next;
  // Only modules with a list get a counter, which is what makes next.at throw for a load of
  // another module.
  for (const auto& entry : loads) next[entry.first] = 0;
  for (InstrId& entry : priority_order_) {
    const Module module = instructions::ModuleType(code.instructions.at(entry).first);
    if (module != Module::LOAD_WEIGHT && module != Module::LOAD_TILE) continue;
    size_t& k = next.at(module);
    // With weight loads w1, w2 and tile load t1, the order w1, c, t1, w2 and the weight list w2,
    // w1 give w2, c, t1, w1. Each list must be a permutation of its module's loads: a repeated id
    // would displace another load, and surplus entries are ignored.
    entry = loads.at(module).at(k);
    ++k;
  }
}

}  // namespace nyra::compile::schedule
