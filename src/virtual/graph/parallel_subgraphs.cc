// Merge of the subgraphs of one data-flow level into one unit of work.
#include "virtual/graph/parallel_subgraphs.h"

#include <algorithm>
#include <deque>
#include <list>
#include <set>
#include <stdexcept>
#include <string>

namespace nyra::compile {

// Finds which subgraphs feed which by matching output ids against Var ids, peels that graph from
// its roots to get levels, then drains the streams and areas of each level into one result. The
// number a non-empty subgraph gets in the first loop is the key to everything after it: names,
// levels, `codes` and `io.areas`, so the last two must leave out the same empty subgraphs. The
// whole order is settled before the first instruction moves, so a cycle throws with `codes` still
// untouched.
std::vector<MergedSubgraph> PassMergeParallelSubgraphs(
    const std::vector<ir::InternalGraph>& subgraphs,
    std::vector<instructions::CodeEmitter<instructions::InstructionVariant>>& codes,
    const IoAreaAllocation& io, std::map<int, std::pair<int, int>>& /*param_ranges*/,
    const Arch& /*arch*/, const CCfg& /*ccfg*/) {
  // Inputs of subgraphs without a Var have no entry.
  std::map<size_t, std::set<std::string>> input_names;
  std::vector<std::set<std::string>> output_names;
  for (const ir::InternalGraph& subgraph : subgraphs) {
    if (IsEmptySubgraph(subgraph)) continue;
    // Read before the new set is added below, so it is the index that set will have.
    const size_t k = output_names.size();
    for (const ir::InternalNodeVariant& node : subgraph.operators) {
      if (const auto* var = node.get<ir::Var>()) input_names[k].insert(var->output.id);
    }
    std::set<std::string>& outs = output_names.emplace_back();
    if (!subgraph.operators.empty()) {
      if (const auto* out = subgraph.operators.back().get<ir::OutputNode>()) {
        for (const ir::Tensor& t : out->outputs) outs.insert(t.id);
      }
    }
  }
  const size_t count = output_names.size();

  // consumers[j]: the subgraphs reading an output of j.
  std::vector<std::set<size_t>> consumers(count);
  std::vector<size_t> producer_count(count, 0);
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < count; ++j) {
      if (output_names[j].empty() || i == j) continue;
      // The lookup throws for a subgraph without a Var as soon as another one has outputs.
      const std::set<std::string>& ins = input_names.at(i);
      const bool shared = std::any_of(output_names[j].begin(), output_names[j].end(),
                                      [&](const std::string& id) { return ins.contains(id); });
      // A producer counts once per consumer, however many tensors they share, which matches the
      // single decrement later.
      if (shared && consumers[j].insert(i).second) ++producer_count[i];
    }
  }

  // Longest chain from a root, each subgraph taken once all its producers are done.
  std::vector<size_t> level(count, 0);
  std::deque<size_t> ready;
  for (size_t i = 0; i < count; ++i) {
    if (producer_count[i] == 0) ready.push_back(i);
  }
  size_t done = 0;
  while (!ready.empty()) {
    const size_t i = ready.front();
    ready.pop_front();
    ++done;
    for (const size_t c : consumers[i]) {
      // With edges 0->1, 1->2 and 0->2, subgraph 2 first gets level 1 from 0, then level 2 from 1,
      // and only then becomes ready.
      level[c] = std::max(level[c], level[i] + 1);
      if (--producer_count[c] == 0) ready.push_back(c);
    }
  }
  // Subgraphs on a cycle, or behind one, never drop to zero producers, so they are missing from
  // the tally.
  if (done != count) {
    throw std::logic_error("Subgraphs depend on each other in a cycle; cannot order them by level");
  }

  std::map<size_t, std::vector<size_t>> groups;
  // Ascending numbers make the front member of a group its lowest.
  for (size_t i = 0; i < count; ++i) groups[level[i]].push_back(i);

  std::vector<MergedSubgraph> result;
  for (const auto& group : groups) {
    const std::vector<size_t>& members = group.second;
    MergedSubgraph merged{{},
                          instructions::CodeEmitter<instructions::InstructionVariant>(
                              codes.at(members.front()).id_gen)};
    std::vector<std::list<instructions::InstrId>::const_iterator> positions;
    for (const size_t m : members) positions.push_back(codes.at(m).program_order.begin());
    bool any = true;
    while (any) {
      any = false;
      // Streams a0 a1 a2 and b0 merge as a0 b0 a1 a2: a stream that has run out is passed over.
      for (size_t p = 0; p < members.size(); ++p) {
        auto& member = codes.at(members[p]);
        if (positions[p] == member.program_order.end()) continue;
        // A merged instruction is freed from its stream, so that a level's streams and their
        // merge do not take twice the memory.
        const instructions::InstrId id = *positions[p];
        merged.code.insertAt(member.instructions.at(id).first, merged.code.program_order.end());
        // The position walks `program_order`, which this erase leaves alone. A second call with
        // the same `codes` would throw at the lookup above.
        member.instructions.erase(id);
        ++positions[p];
        any = true;
      }
    }
    SubGraphIoArea& area = merged.io_area;
    for (const size_t m : members) {
      const SubGraphIoArea& member = io.areas.at(m);
      // The lists keep duplicates: a tensor read by two members appears twice here but once in the
      // maps below.
      area.inputs.insert(area.inputs.end(), member.inputs.begin(), member.inputs.end());
      area.outputs.insert(area.outputs.end(), member.outputs.begin(), member.outputs.end());
      area.offset.insert(member.offset.begin(), member.offset.end());
      area.offset.insert(member.output_offset.begin(), member.output_offset.end());
      area.output_offset.insert(member.output_offset.begin(), member.output_offset.end());
      area.input_shapes.insert(member.input_shapes.begin(), member.input_shapes.end());
      area.output_shapes.insert(member.output_shapes.begin(), member.output_shapes.end());
    }
    result.push_back(std::move(merged));
  }
  return result;
}

}  // namespace nyra::compile
