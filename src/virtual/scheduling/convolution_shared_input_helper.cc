// Shared-input grouping of convolutions, one set of the reduction ledger at a time.
#include "virtual/scheduling/convolution_shared_input_helper.h"

#include <glog/logging.h>

#include <iterator>
#include <map>
#include <memory>
#include <vector>

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::InterconnectType;

// The interconnect part of a solution; copies share the id generator.
struct SolutionICSlice {
  std::shared_ptr<IdGen<InterconnectConvGroup>> interconnect_group_id_gen;
  std::map<InstrId, Solution::InterconnectId> interconnect_group_of;
  std::map<Solution::InterconnectId, InterconnectConvGroup> interconnect_groups;
};

SolutionICSlice SliceOf(const Solution& solution) {
  return {solution.interconnect_group_id_gen, solution.interconnect_group_of,
          solution.interconnect_groups};
}

void Write(const SolutionICSlice& slice, Solution& solution) {
  solution.interconnect_group_id_gen = slice.interconnect_group_id_gen;
  solution.interconnect_group_of = slice.interconnect_group_of;
  solution.interconnect_groups = slice.interconnect_groups;
}

// Groups the convolutions of one set that sit on an unbroken run of distinct units of the
// reduction chain of its first convolution; whether a group was made.
bool GroupSet(const std::set<InstrId>& set, InterconnectType type, int chain,
              const Solution& solution, SolutionICSlice& slice) {
  if (set.empty()) return false;
  const size_t before = slice.interconnect_groups.size();
  const InstrId a = *set.begin();
  const Unit ua = solution.non_conv_unit_of.at(a);
  std::vector<InstrId> candidates;
  std::set<Unit> units;
  for (auto it = set.begin(); it != set.end(); ++it) {
    const InstrId b = *it;
    const Unit ub = solution.non_conv_unit_of.at(b);
    LOG_IF(FATAL, ua.type != ub.type) << "Check failed: solution.non_conv_unit_of.at(a).type == "
                                         "solution.non_conv_unit_of.at(b).type ";
    if (ua.index / chain != ub.index / chain) continue;
    if (!units.empty()) {
      const bool adjacent = units.contains(Unit{ub.type, ub.index + 1}) ||
                            units.contains(Unit{ub.type, ub.index - 1});
      if (!adjacent) continue;
    }
    if (units.contains(ub) || slice.interconnect_group_of.contains(b)) continue;
    candidates.push_back(b);
    units.insert(ub);
    const bool last = std::next(it) == set.end();
    if ((static_cast<int>(candidates.size()) == chain || last) && candidates.size() >= 2) {
      CHECK(slice.interconnect_group_id_gen != nullptr)
          << "the solution has no interconnect-group id generator";
      const Solution::InterconnectId id = slice.interconnect_group_id_gen->NewId();
      for (InstrId c : candidates) slice.interconnect_group_of[c] = id;
      slice.interconnect_groups[id] = InterconnectConvGroup{id, type, candidates};
      candidates.clear();
      units.clear();
    }
  }
  return slice.interconnect_groups.size() != before;
}

// The second-generation chip adds the partial sums of every run of chained convolutions into
// its last unit's output, whatever the run's interconnect type: a shared-data or shared-weight
// group, whose members each write an output of their own, would come out as one sum. Its
// convolutions then stay unchained.
bool SharedInputRunsKeepTheirOutputs(const Arch& arch) { return !arch.has_axo2; }

}  // namespace

ConvolutionSharedInputHelper::ConvolutionSharedInputHelper(
    const Code& code, const Arch& arch, const BufferLedger& ledger, ListScheduler& list_scheduler,
    InstructionGraph& graph, const SuperConvs& super_convs, const CompTraitsMap& comp_traits)
    : arch_(arch),
      code_(code),
      super_conv_(super_convs),
      comp_traits_(comp_traits),
      buffer_ledger_(ledger),
      reduction_ledger_(arch),
      graph_(graph),
      list_scheduler_(list_scheduler) {
  CHECK((super_conv_.empty() && comp_traits_.empty()) ||
        (!super_conv_.empty() && !comp_traits_.empty()));
  reduction_ledger_.Populate(code_);
}

Solution ConvolutionSharedInputHelper::ParallelizeAllSharedDatas(const Solution& solution) {
  const std::list<std::set<InstrId>> groups = reduction_ledger_.shared_data_groups;
  if (groups.empty()) return solution;
  return ParallelizeAllOf(solution, groups, InterconnectType::SharedData);
}

Solution ConvolutionSharedInputHelper::ParallelizeAllSharedWeights(const Solution& solution) {
  const std::list<std::set<InstrId>> groups = reduction_ledger_.shared_weight_groups;
  if (groups.empty()) return solution;
  return ParallelizeAllOf(solution, groups, InterconnectType::SharedWeight);
}

template <typename Groups>
Solution ConvolutionSharedInputHelper::ParallelizeAllOf(const Solution& solution,
                                                        const Groups& groups,
                                                        InterconnectType type) {
  if (!SharedInputRunsKeepTheirOutputs(arch_)) return solution;
  Solution result = solution;
  SolutionICSlice working = SliceOf(result);
  for (const auto& set : groups) {
    if (!GroupSet(set, type, arch_.reduction_chain_length, solution, working)) continue;
    const SolutionICSlice backup = SliceOf(result);
    Write(working, result);
    try {
      list_scheduler_.DoIt(result, false);
    } catch (...) {
      // This set cannot be scheduled: its groups go, their ids stay used.
      Write(backup, result);
      working = backup;
    }
  }
  return result;
}

}  // namespace nyra::compile::schedule
