// Moves, compute-order edits, re-spreads and spread choices of whole super convolutions.
#include "virtual/scheduling/mutators/super_conv_moves.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/icl/interval_map.hpp>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "virtual/scheduling/mutators/instruction_moves.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::InterconnectType;

// Supplies the edits of whole super convolutions that moves are built from. A move first asks
// SuperConvOkToMutate, then chooses a unit and a spread, and MoveSuperConv writes the new units
// into the solution before RespreadSuperConv rebuilds the spread. The compute-order pair works
// separately: erase, change the inner order, insert at the returned position. ExtendSpreadChoices
// changes nothing and searches the partition's present schedule for runs of free units. The edits
// work in place and may return false with the solution already changed, so callers should pass a
// copy.
bool AnyInterconnectMode(const SchedulerConfig& config) {
  const bool shared_data = config.shared_data_mode;
  const bool shared_weight = config.shared_weight_mode;
  const bool wide_input = config.wide_input_mode;
  const bool wide_kernel = config.wide_kernel_mode;
  return shared_data || shared_weight || wide_input || wide_kernel;
}

// Counts from 1 within each chain: with a chain length of 4, units 0 to 3 give 1 to 4 and unit 5
// gives 2. Outside the interconnect modes each unit has position 1.
int ChainPosition(const Partition& partition, int unit_index) {
  if (!AnyInterconnectMode(*partition.config_)) return 1;
  return unit_index % partition.arch_->reduction_chain_length + 1;
}

using Choice = std::tuple<SuperConvIdT, int32_t, int32_t>;

// Higher chain position, then odd units, then lower units first.
bool BetterChoice(const Choice& a, const Choice& b) {
  // With a chain length of 3, units 2 and 5 both have position 3, and unit 5 goes first because it
  // is odd.
  if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) > std::get<2>(b);
  const bool odd_a = std::get<1>(a) % 2 != 0;
  const bool odd_b = std::get<1>(b) % 2 != 0;
  if (odd_a != odd_b) return odd_a;
  return std::get<1>(a) < std::get<1>(b);
}

}  // namespace

SuperConvIdT SuperConvId(const Partition& partition, InstrId id) {
  return partition.comp_traits_->at(id).super_conv;
}

bool SuperConvOkToMutate(const Partition& partition, const Solution& solution,
                         SuperConvIdT super_conv, bool check_wide_kernel) {
  for (InstrId id : solution.super_conv_order.at(super_conv)) {
    const auto grouped = solution.interconnect_group_of.find(id);
    if (grouped == solution.interconnect_group_of.end()) continue;
    const InterconnectType type = solution.interconnect_groups.at(grouped->second).type;
    // Membership in a wide-input group doesn't block a change; instructions without a group were
    // passed over above.
    if (type != InterconnectType::None && type != InterconnectType::WideInput) return false;
  }
  if (!check_wide_kernel) return true;
  return solution.WideKernelModeConvs(super_conv, partition.code_, *partition.config_) == 0;
}

int32_t SuperConvCrtSpread(const Solution& solution, SuperConvIdT super_conv) {
  const auto it = solution.spread_super_convs.find(super_conv);
  return it == solution.spread_super_convs.end() ? 1 : it->second;
}

std::vector<ScheduleId>::iterator EraseSuperConvFromComputeOrder(Solution& solution,
                                                                 SuperConvIdT super_conv) {
  // Relies on the inner instructions standing next to each other in the compute order, in inner
  // order, since everything from the front to the back entry is erased. Inner order and compute
  // order therefore have to agree when this is called. The returned iterator is valid only until
  // the compute order is next resized.
  const std::vector<InstrId>& order = solution.super_conv_order.at(super_conv);
  auto& compute = solution.compute_order;
  const auto first = std::find(compute.begin(), compute.end(), ScheduleId(order.front()));
  const auto last = std::find(compute.begin(), compute.end(), ScheduleId(order.back()));
  CHECK(first != solution.compute_order.end());
  CHECK(last != solution.compute_order.end());
  return compute.erase(first, std::next(last));
}

void InsertSuperConvToComputeOrder(const Partition& partition, Solution& solution,
                                   SuperConvIdT super_conv,
                                   std::vector<ScheduleId>::iterator where) {
  const std::vector<InstrId>& order = solution.super_conv_order.at(super_conv);
  // Inserting may reallocate the vector, so the position is taken from the result of the
  // insertion. Advancing it by the inner order's size then lands on the entry that must be the
  // first act.
  auto& compute = solution.compute_order;
  where = compute.insert(where, order.begin(), order.end());
  where += static_cast<std::ptrdiff_t>(order.size());
  for (InstrId act : partition.super_conv_->at(super_conv).acts) {
    // The acts were never taken out, so they must follow the block directly and in the order of
    // the record; a wrong position is caught here.
    CHECK(where != compute.end() && *where == ScheduleId(act))
        << "*where == AnyId(act): found "
        << (where == compute.end() ? std::string("the end")
            : std::holds_alternative<InstrId>(*where)
                ? instructions::to_string(std::get<InstrId>(*where))
                : "a group entry");
    ++where;
  }
}

bool RespreadSuperConv(const Partition& partition, Solution& solution, SuperConvIdT super_conv,
                       int32_t spread, bool reassign_banks) {
  solution.ClearSpread(super_conv, partition.code_, partition.buffer_ledger_, *partition.arch_,
                       partition.random_, reassign_banks);
  // Such a super convolution stays unspread, and this still counts as success, whatever spread was
  // asked for.
  if (solution.WideInputReadsATensorTwice(super_conv, partition.code_, *partition.config_)) {
    return true;
  }
  return solution.Spread(super_conv, spread, partition.code_, partition.buffer_ledger_,
                         *partition.arch_, *partition.config_, partition.random_, reassign_banks);
}

bool MoveSuperConv(const Partition& partition, Solution& solution, SuperConvIdT super_conv,
                   const Unit& unit, int32_t spread, bool reassign_banks) {
  // Spread receives no unit argument, so the solution has to name the new unit, and the acts
  // theirs, before the re-spread below.
  solution.super_conv_unit_of.at(super_conv) = unit;
  const SuperConv& record = partition.super_conv_->at(super_conv);
  if (!record.acts.empty()) {
    const Unit act_unit = ActUnitOf(*partition.arch_, record.type, unit);
    for (InstrId act : record.acts) solution.non_conv_unit_of.at(act) = act_unit;
  }
  return RespreadSuperConv(partition, solution, super_conv, spread, reassign_banks);
}

std::tuple<std::vector<Unit>, int32_t> PossibleUnitsAndSpread(const Partition& partition,
                                                              const Solution& solution, InstrId id,
                                                              TabooSet& /*taboo*/,
                                                              TriedUnits& /*tried*/) {
  const SuperConvIdT sc = SuperConvId(partition, id);
  std::vector<Unit> units = partition.AssignableToUnits(partition.super_conv_->at(sc).type);
  const auto spread = solution.spread_super_convs.find(sc);
  if (spread == solution.spread_super_convs.end()) {
    // A spread of 0 goes with an empty unit list; callers test the list before using the spread.
    if (units.empty()) return {std::vector<Unit>{}, 0};
    return {units, 1};
  }
  const int32_t s = spread->second;
  std::vector<Unit> kept;
  for (const Unit& u : units) {
    // Keeps units at which a group of s can end within the chain. With a chain length of 4, s = 2
    // keeps units 1, 3, 5 and 7, while s = 4 keeps only 3 and 7.
    if (ChainPosition(partition, u.index) % s == 0) kept.push_back(u);
  }
  if (kept.empty()) return {std::vector<Unit>{}, 0};
  return {kept, s};
}

bool MoveSuperConvOfToRandUnit(const Partition& partition, Solution& solution, InstrId id,
                               TabooSet& taboo, TriedUnits& tried) {
  const SuperConvIdT sc = SuperConvId(partition, id);
  if (!SuperConvOkToMutate(partition, solution, sc, false)) return false;
  const auto [units, s] = PossibleUnitsAndSpread(partition, solution, id, taboo, tried);
  if (units.empty()) return false;
  const Unit current = solution.super_conv_unit_of.at(sc);
  const Unit next = NextUnit(partition.random_, units, current);
  // Drawing the present unit again counts as no move, and the solution is still unchanged at this
  // point.
  if (next == current) return false;
  return MoveSuperConv(partition, solution, sc, next, s, false);
}

bool MoveSuperConvOfToRandUnit(const Partition& partition, Solution& solution, InstrId id) {
  // Both records live for this call only, so nothing is remembered between calls.
  TabooSet taboo;
  TriedUnits tried;
  return MoveSuperConvOfToRandUnit(partition, solution, id, taboo, tried);
}

namespace {

// The spread the spreading mutator gives a super convolution of n convolutions on unit u.
int32_t MutatorSpread(const Partition& partition, int n, int u) {
  if (!AnyInterconnectMode(*partition.config_)) return std::min(n, 1);
  const int chain = partition.arch_->reduction_chain_length;
  const int c = std::min(n, u % chain + 1);
  if (c < 2) return c;
  if (c == chain && n % chain == 0) return chain;
  const int q = partition.arch_->convolution_unit_count / partition.arch_->act_unit_count;
  return (u + 1) % q == 0 ? q : 1;
}

}  // namespace

std::tuple<std::vector<Unit>, int32_t> PossibleUnitsAndSpreadTabooAware(const Partition& partition,
                                                                        const Solution& solution,
                                                                        InstrId id, TabooSet& taboo,
                                                                        TriedUnits& tried) {
  const SuperConvIdT sc = SuperConvId(partition, id);
  const SuperConv& record = partition.super_conv_->at(sc);
  std::vector<Unit> units = partition.AssignableToUnits(record.type);
  // An unspread super convolution keeps this 1 and gets each assignable unit, including those
  // recorded as tried.
  int32_t s = 1;
  const auto spread = solution.spread_super_convs.find(sc);
  if (spread != solution.spread_super_convs.end()) {
    s = spread->second;
    // The lookup creates an empty record for an instruction seen for the first time, so nothing is
    // filtered out then.
    const std::set<Unit>& done = tried[id];
    std::vector<Unit> kept;
    for (const Unit& u : units) {
      if (done.contains(u)) continue;
      // Only units whose rule gives exactly the present spread remain, so the move never changes
      // the width.
      if (MutatorSpread(partition, static_cast<int>(record.convs.size()), u.index) == s) {
        kept.push_back(u);
      }
    }
    units = std::move(kept);
  }
  if (units.empty()) {
    taboo.insert(id);
    return {std::vector<Unit>{}, 0};
  }
  return {units, s};
}

bool MoveSuperConvOfToRandUnitTabooAware(const Partition& partition, Solution& solution, InstrId id,
                                         TabooSet& taboo, TriedUnits& tried) {
  const SuperConvIdT sc = SuperConvId(partition, id);
  if (!SuperConvOkToMutate(partition, solution, sc, false)) return false;
  const auto [units, s] = PossibleUnitsAndSpreadTabooAware(partition, solution, id, taboo, tried);
  if (units.empty()) return false;
  const Unit current = solution.super_conv_unit_of.at(sc);
  const Unit next = NextUnit(partition.random_, units, current);
  // For a spread super convolution, a drawn unit is left out of later calls that use the same
  // record, even when the move below fails. Repeated calls thus run out of units, and the
  // instruction then becomes taboo.
  tried[id].insert(next);
  if (next == current) return false;
  return MoveSuperConv(partition, solution, sc, next, s, false);
}

// Works in two passes: the first records when each convolution unit is busy, the second tests for
// each super convolution which units are free in its time window and collects the ends of long
// enough runs.
std::vector<Choice> ExtendSpreadChoices(const Partition& partition, bool best_only) {
  using Occupancy = boost::icl::interval_map<int64_t, std::set<SuperConvIdT>>;
  using Interval = boost::icl::discrete_interval<int64_t>;
  const Solution& solution = partition.solution_;
  std::map<Unit, Occupancy> occupancy;
  // Creates an empty entry even for a unit that runs nothing, because the lookups with at below
  // throw on a missing unit.
  for (const Unit& u : partition.AssignableToUnits(Module::CONVOLUTION)) occupancy[u];
  const auto& spans = partition.InstructionSpan();
  for (InstrId id : partition.code_.program_order) {
    if (!std::holds_alternative<instructions::Convolution>(
            partition.code_.instructions.at(id).first)) {
      continue;
    }
    const Span& span = spans.at(id);
    // Overlapping spans are split and their sets united: 0 to 9 for A and 5 to 14 for B become 0
    // to 4 with A, 5 to 9 with both and 10 to 14 with B.
    occupancy.at(solution.non_conv_unit_of.at(id))
        .add({Interval::closed(span.start, span.end), {SuperConvId(partition, id)}});
  }

  const Arch& arch = *partition.arch_;
  const SchedulerConfig& config = *partition.config_;
  std::vector<Choice> result;
  for (const auto& [sc, order] : solution.super_conv_order) {
    const int n = static_cast<int>(order.size());
    // Only a spread over all n instructions is considered, one unit each, so n must fit in a
    // chain. With a chain length of 4, n = 6 is skipped, and so is n = 4 already spread over 4.
    if (n <= 1 || !SuperConvOkToMutate(partition, solution, sc, false) ||
        arch.reduction_chain_length < n || SuperConvCrtSpread(solution, sc) == n) {
      continue;
    }
    const int64_t start = InstructionsSpan(partition, order).start;
    // The window lasts for MaxSpanDuration of the inner order and not until the end of its
    // combined span, as the instructions would run side by side once spread over n units.
    const int64_t end = start + MaxSpanDuration(partition, order);
    int lo = std::numeric_limits<int>::max();
    int hi = std::numeric_limits<int>::min();
    for (InstrId id : order) {
      const int index = solution.non_conv_unit_of.at(id).index;
      lo = std::min(lo, index);
      hi = std::max(hi, index);
    }
    const int lower = config.limit_conv_units_lower;
    const int upper = config.limit_conv_units_upper;
    CHECK(partition.config_->limit_conv_units_upper >= partition.config_->limit_conv_units_lower);
    const int k = arch.convolution_unit_count;
    std::vector<uint8_t> free(static_cast<size_t>(std::max(k, 0)), 1);
    for (int u = 0; u < k; ++u) {
      if (u > upper || u < lower) free[static_cast<size_t>(u)] = 0;
    }
    bool any_free = false;
    for (int u = 0; u < k; ++u) {
      // Units from lo to hi are the ones it uses now. They keep their free mark without an
      // occupancy test, which would find its own instructions, and they don't set any_free.
      if (u > upper || u < lower || (u >= lo && u <= hi)) continue;
      const Occupancy& busy = occupancy.at(Unit{Module::CONVOLUTION, u});
      // Segments are sorted by time and disjoint, so the first one ending at or after start
      // decides. For a window from 100 to 150, a segment 80 to 99 is passed over, 80 to 100 blocks
      // the unit, and one starting at 150 does not.
      const auto it = std::find_if(busy.begin(), busy.end(), [start](const auto& segment) {
        return boost::icl::last(segment.first) >= start;
      });
      if (it != busy.end() && boost::icl::first(it->first) < end) {
        free[static_cast<size_t>(u)] = 0;
      } else {
        any_free = true;
      }
    }
    // Without a free unit outside its present range there is no room to widen.
    if (!any_free) continue;
    std::vector<Choice> choices;
    int run = 0;
    for (int u = 0; u < k; ++u) {
      run = free[static_cast<size_t>(u)] != 0 ? run + 1 : 0;
      // A run longer than n offers each later unit as an end too. For n = 3 and free marks 1 1 0 1
      // 1 1 1 the run counts 1 2 0 1 2 3 4, so units 5 and 6 are offered.
      if (run >= n) {
        choices.emplace_back(sc, u, ChainPosition(partition, u));
      }
    }
    if (choices.empty()) continue;
    if (best_only) {
      std::sort(choices.begin(), choices.end(), BetterChoice);
      // These winners stay in the order of super_conv_order; they aren't ranked against each
      // other.
      result.push_back(choices.front());
    } else {
      result.insert(result.end(), choices.begin(), choices.end());
    }
  }
  // The full list is ranked across super convolutions, so choices of different ones may alternate.
  if (!best_only && result.size() > 1) std::sort(result.begin(), result.end(), BetterChoice);
  return result;
}

}  // namespace nyra::compile::schedule
