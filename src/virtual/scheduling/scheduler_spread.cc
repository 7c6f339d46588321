// Spreading the super convolutions of a solution over neighbouring convolution units, moving
// them into idle time where that allows a wider spread, and the checks of fixed-size spreads.
#include <glog/logging.h>

#include <algorithm>
#include <boost/icl/interval_map.hpp>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/mutators/instruction_moves.h"
#include "virtual/scheduling/mutators/super_conv_moves.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/scheduler.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using Timeline = boost::icl::interval_map<int64_t, std::set<IdGen<SuperConv>::Id>>;
using Interval = boost::icl::discrete_interval<int64_t>;

// The run a super convolution of `n` convolutions led by `first` spreads over under a fixed
// interconnect size: groups of that size, or one group of all of them when there are fewer; 0
// without a fixed size or for a super convolution that never spreads.
int FixedRunLength(const SchedulerConfig& config, const instructions::InstructionVariant& first,
                   int n) {
  const int fixed = config.fixed_interconnect_size;
  if (fixed <= 0 || n < 2 || !config.wide_input_mode) return 0;
  if (instructions::NeverSpreads(first)) return 0;
  return std::min(n, fixed);
}

}  // namespace

void Scheduler::DumpSchedule(const Partition& /*partition*/, const std::string& /*name*/,
                             bool /*flag*/) const {}

int Scheduler::TargetSpread(int n, int unit_index) const {
  const bool shared_data = config_.shared_data_mode;
  const bool shared_weight = config_.shared_weight_mode;
  const bool wide_input = config_.wide_input_mode;
  const bool wide_kernel = config_.wide_kernel_mode;
  const int chain = arch_.reduction_chain_length;
  const int c = (shared_data || shared_weight || wide_input || wide_kernel)
                    ? std::min(n, unit_index % chain + 1)
                    : std::min(n, 1);
  const int fixed = config_.fixed_interconnect_size;
  if (fixed > 0) return std::min(fixed, c);
  if (c < 2) return c;
  const int g = std::gcd(n, chain);
  int s = g == 1 ? std::min(n, arch_.convolution_unit_count / arch_.act_unit_count) : g;
  if (s >= 2 && (unit_index + 1) % s != 0) s = std::gcd(unit_index + 1, s);
  return s;
}

std::optional<Unit> Scheduler::UnitHoldingRun(Module type, const Unit& unit, int length) const {
  if (length < 2 || Solution::RunFitsBelow(unit.index, length, arch_)) return unit;
  for (const Unit& u : AssignableToUnits(type)) {
    if (Solution::RunFitsBelow(u.index, length, arch_)) return u;
  }
  return std::nullopt;
}

Solution Scheduler::SpreadSuperConvs(Partition& partition) {
  Solution& solution = partition.solution_;
  DumpSchedule(partition, "before_spread", false);
  // The super convolutions phase B moved once. One that phase A then leaves below its target
  // (a dilated, small-channel or transposed convolution is never spread) would be moved again
  // and again, and the loop would never end.
  std::set<IdGen<SuperConv>::Id> moved_once;
  while (true) {
    // Phase A: every super convolution not spread yet, by its target spread.
    for (const auto& [sc, order] : solution.super_conv_order) {
      const bool spread_already = std::any_of(order.begin(), order.end(), [&](InstrId id) {
        return solution.interconnect_group_of.contains(id);
      });
      if (spread_already) continue;
      if (solution.WideInputReadsATensorTwice(sc, code_, config_)) {
        if (config_.fixed_interconnect_size >= 1) {
          throw std::runtime_error(
              "Cannot generate (fixed) interconnect for all super convs. Aborting");
        }
        continue;
      }
      const Unit unit = solution.super_conv_unit_of.at(sc);
      const int n = static_cast<int>(order.size());
      const int run = solution.Bf16RunLength(sc, code_, arch_, config_);
      int target = run > 0 ? run : TargetSpread(n, unit.index);
      // A fixed size groups every spreading super convolution whole: runs of that size, or one
      // run of all its convolutions when it has fewer. A unit with fewer units below it in its
      // chain would leave them in several short groups or ungrouped.
      const int fixed_run =
          run > 0 ? run : FixedRunLength(config_, code_.instructions.at(order.front()).first, n);
      if (fixed_run > target) target = fixed_run;
      const std::optional<Unit> holder = run > 0 || fixed_run > 0
                                             ? UnitHoldingRun(super_conv_.at(sc).type, unit, target)
                                             : std::nullopt;
      if (config_.fixed_interconnect_size > 0 && fixed_run >= 2 && !holder.has_value()) {
        throw std::runtime_error(
            "Cannot generate (fixed) interconnect for all super convs. Aborting: "
            "fixed_interconnect_size " +
            std::to_string(int{config_.fixed_interconnect_size}) + " groups " + std::to_string(n) +
            " convolutions of one output in runs of " + std::to_string(target) +
            " neighbouring convolution units, and no unit the scheduler may use heads such a "
            "run (the architecture's reduction_chain_length is " +
            std::to_string(arch_.reduction_chain_length) + ")");
      }
      const bool success =
          holder.has_value() && *holder != unit
              ? MoveSuperConv(partition, solution, sc, *holder, target, false)
              : solution.Spread(sc, target, code_, buffer_ledger_, arch_, config_, random_, false);
      CheckFixedSpread(solution, sc);
      CHECK(success);
    }

    // Phase B: the busy stretches of every unit in a schedule of that solution.
    partition.Schedule(solution, true);
    const int64_t makespan = partition.EstimatedTime();
    std::map<Unit, Timeline> timeline;
    const auto mark = [&](const Unit& u) {
      Timeline& t = timeline[u];
      if (makespan >= 1) t.add({Interval::closed(0, makespan - 1), {0}});
    };
    for (const Unit& u : AllUnits(Module::CONVOLUTION)) mark(u);
    for (const Unit& u : AssignableToUnits(Module::DW_CONVOLUTION)) mark(u);
    for (const auto& [sc, order] : solution.super_conv_order) {
      const Span span = InstructionsSpan(partition, order);
      timeline.at(solution.super_conv_unit_of.at(sc))
          .add({Interval::closed(span.start, span.end), {sc}});
    }
    std::vector<Unit> units;
    for (const auto& entry : timeline) units.push_back(entry.first);
    random_.Shuffle(units);

    bool moved = false;
    for (const Unit& u : units) {
      if (moved) break;
      if (u.index % 2 == 0) continue;
      for (const auto& idle : timeline.at(u)) {
        if (moved) break;
        if (idle.second.size() >= 2) continue;
        for (const Unit& u2 : units) {
          if (moved) break;
          if (u2.index % 2 != 0) continue;
          for (const auto& busy : timeline.at(u2)) {
            if (boost::icl::first(busy.first) < boost::icl::first(idle.first) ||
                boost::icl::last(busy.first) > boost::icl::last(idle.first)) {
              continue;
            }
            if (busy.second.size() == 1) continue;
            if (busy.second.size() >= 3) {
              throw std::logic_error("Overlapping spans for same conv unit");
            }
            const IdGen<SuperConv>::Id candidate =
                *busy.second.begin() == 0 ? *busy.second.rbegin() : *busy.second.begin();
            const SuperConv& record = super_conv_.at(candidate);
            if (record.convs.size() == 1) continue;
            if (!SuperConvOkToMutate(partition, solution, candidate, false)) continue;
            const int target = TargetSpread(static_cast<int>(record.convs.size()), u.index);
            if (SuperConvCrtSpread(solution, candidate) >= target) continue;
            // A move that cannot spread the candidate gains nothing; one such move a pass once
            // made the stage schedule the solution once per super convolution.
            if (!solution.CanSpread(candidate, target, code_, buffer_ledger_, arch_, config_)) {
              continue;
            }
            if (!moved_once.insert(candidate).second) continue;
            MoveSuperConv(partition, solution, candidate, u, 1, false);
            moved = true;
            break;
          }
        }
      }
    }
    if (!moved) break;
  }
  DumpSchedule(partition, "before_ext_spread", false);
  solution.CheckInterconnectGroups(1);
  return solution;
}

void Scheduler::CheckFixedSpread(const Solution& solution) const {
  const int fixed = config_.fixed_interconnect_size;
  if (fixed == 0) return;
  if (!config_.wide_input_mode) throw std::invalid_argument("config_.wide_input_mode");
  if (config_.wide_kernel_mode) throw std::invalid_argument("!config_.wide_kernel_mode");
  if (config_.shared_weight_mode) throw std::invalid_argument("!config_.shared_weight_mode");
  if (config_.shared_data_mode) throw std::invalid_argument("!config_.shared_data_mode");
  std::vector<IdGen<SuperConv>::Id> ids;
  for (const auto& entry : super_conv_) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  for (IdGen<SuperConv>::Id sc : ids) CheckFixedSpread(solution, sc);
}

void Scheduler::CheckFixedSpread(const Solution& solution, IdGen<SuperConv>::Id super_conv) const {
  const int fixed = config_.fixed_interconnect_size;
  if (fixed == 0) return;
  const SuperConv& convs = super_conv_.at(super_conv);
  const auto& first = code_.instructions.at(convs.convs.front()).first;
  if (instructions::NeverSpreads(first)) return;
  size_t convs_not_in_ic_group = 0;
  std::set<Solution::InterconnectId> groups;
  for (auto it = convs.convs.rbegin(); it != convs.convs.rend(); ++it) {
    const auto grouped = solution.interconnect_group_of.find(*it);
    if (grouped == solution.interconnect_group_of.end()) {
      ++convs_not_in_ic_group;
      continue;
    }
    groups.insert(solution.interconnect_groups.at(grouped->second).id);
  }
  size_t num_convs = convs_not_in_ic_group;
  for (Solution::InterconnectId g : groups)
    num_convs += solution.interconnect_groups.at(g).convs.size();
  CHECK_EQ(num_convs, convs.convs.size());
  LOG_IF(FATAL, !(convs_not_in_ic_group <= 1))
      << "Check failed: convs_not_in_ic_group <= 1 (" << convs_not_in_ic_group << " vs. 1) ";
  bool found_incomplete = false;
  for (Solution::InterconnectId ic_group : groups) {
    const size_t size = solution.interconnect_groups.at(ic_group).convs.size();
    LOG_IF(FATAL, !(size <= static_cast<size_t>(fixed)))
        << "Check failed: solution.interconnect_groups.at(ic_group).convs.size() <= "
           "config_.fixed_interconnect_size ("
        << size << " vs. " << fixed << ") ";
    if (size < static_cast<size_t>(fixed)) {
      CHECK(!found_incomplete);
      found_incomplete = true;
    }
  }
  CHECK(!found_incomplete || convs_not_in_ic_group == 0);
}

}  // namespace nyra::compile::schedule
