// Moving a non-activation ACT instruction earlier in the compute order.
#include "virtual/scheduling/mutators/act_change_order.h"

#include <glog/logging.h>

#include <algorithm>
#include <set>
#include <variant>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/mutators/instruction_moves.h"
#include "virtual/scheduling/mutators/super_conv_moves.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;

bool IsActChangeCandidate(const instructions::InstructionVariant& instr) {
  return instructions::ModuleType(instr) == Module::ACTIVATION && !instructions::IsAct(instr);
}

// Runs in the constructor's initializer list, so the partition needs its list scheduler before
// this mutator is built.
InstructionGraph ActGraphOf(const Partition& partition) {
  CHECK(partition.scheduler_ != nullptr) << "the act order mutator needs a list scheduler";
  return partition.scheduler_->ActDependencyGraph();
}

// The super convolution of a compute-order entry that is a convolution or act; none for group
// entries and other instructions.
std::optional<SuperConvIdT> SuperConvOfEntry(const Partition& partition, const ScheduleId& entry) {
  if (!std::holds_alternative<InstrId>(entry)) return std::nullopt;
  const InstrId id = std::get<InstrId>(entry);
  if (!IsConvOrAct(partition, id)) return std::nullopt;
  return SuperConvId(partition, id);
}

}  // namespace

ActChangeOrder::ActChangeOrder(Partition& partition)
    : SolutionMutator(partition, 1, -1, false), act_graph_(ActGraphOf(partition)) {}

// Only the solution's address is kept, so the solution must stay alive until Next has copied it.
void ActChangeOrder::Init(const Solution& solution) {
  current_solution_ = &solution;
  candidates_.clear();
  for (InstrId id : partition_->code_.program_order) {
    if (IsActChangeCandidate(partition_->code_.instructions.at(id).first)) {
      candidates_.push_back(id);
    }
  }
}

// Yields at most one neighbour per Init: the pointer is cleared on every path, so a second call
// returns nothing. An empty result can also mean that the chosen instruction had no room to move.
std::optional<Solution> ActChangeOrder::Next() {
  if (current_solution_ == nullptr) return std::nullopt;
  if (candidates_.empty()) {
    current_solution_ = nullptr;
    return std::nullopt;
  }
  Solution copy = *current_solution_;
  current_solution_ = nullptr;

  const std::vector<InstrId> waiting =
      copy.waiting_instructions.MostWaiting(partition_->code_, candidates_);
  const InstrId act = waiting.at(FrontBiasedPick(partition_->random_, waiting.size()));

  std::vector<ScheduleId>& order = copy.compute_order;
  const size_t act_pos =
      static_cast<size_t>(std::find(order.begin(), order.end(), ScheduleId(act)) - order.begin());
  CHECK(act_pos != order.size());

  // The act must stay behind both its dependencies in the act graph and its precedence set, so the
  // two are merged before the search.
  std::set<InstrId> deps = act_graph_.DependenciesOf(act);
  const std::set<InstrId>& precedence = partition_->precedence_.at(act);
  deps.insert(precedence.begin(), precedence.end());

  std::optional<size_t> last_dep;
  // Walks back from the act, so the first hit is the nearest dependency in front of it, the one
  // that limits the move.
  for (size_t i = act_pos; i-- > 0;) {
    if (std::holds_alternative<InstrId>(order[i]) && deps.contains(std::get<InstrId>(order[i]))) {
      last_dep = i;
      break;
    }
  }
  // Without a dependency in front, or with one directly in front, the order is left alone and no
  // solution is produced.
  if (!last_dep || *last_dep + 1 == act_pos) return std::nullopt;
  const size_t p = *last_dep;
  const size_t m = act_pos - p;
  // With the dependency at 2 and the act at 6, m is 4 and the pick is among 3 slots, 3 to 5, each
  // earlier than the present one.
  size_t new_pos = p + 1 + FrontBiasedPick(partition_->random_, m - 1);

  const std::optional<SuperConvIdT> block = SuperConvOfEntry(*partition_, order[new_pos]);
  // Inserting in the middle of a run of entries of one super convolution would split it, so the
  // slot slides back to the run's start: a pick of 5 in a run over 3 to 5 becomes 3. If the run
  // reaches back to the dependency itself, no slot behind it avoids the split and the move is
  // dropped.
  if (block) {
    while (new_pos > p && SuperConvOfEntry(*partition_, order[new_pos - 1]) == block) --new_pos;
    if (new_pos == p) return std::nullopt;
  }

  // The new slot lies before the old one, so erasing first does not shift the insertion index.
  order.erase(order.begin() + static_cast<std::ptrdiff_t>(act_pos));
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(new_pos), ScheduleId(act));
  return copy;
}

// Uses the same test as Init, so true means that Init will find at least one candidate; no list
// scheduler is needed to ask.
bool HasActChangeCandidates(const Partition& partition) {
  for (InstrId id : partition.code_.program_order) {
    if (IsActChangeCandidate(partition.code_.instructions.at(id).first)) return true;
  }
  return false;
}

}  // namespace nyra::compile::schedule
