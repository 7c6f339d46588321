// One conflicting buffer copy moved to another bank.
#include "virtual/scheduling/mutators/move_conflicting_buffers.h"

#include <glog/logging.h>

#include <algorithm>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/scheduling/duplicate_helper.h"
#include "virtual/scheduling/instance.h"

namespace nyra::compile::schedule {

// Makes one attempt per Init to give a single buffer copy a different bank. Next collects
// candidates from the solution's conflicts or from the scheduler's allocation conflicts, depending
// on allocation_mode_, then picks one, redraws its bank and checks the result against the related
// buffers. A rejected bank ends the attempt without a second try.
void MoveConflictingBuffers::Init(const Solution& solution) {
  SolutionMutator::Init(solution);
  solution_ = solution;
  has_next_ = true;
}

std::optional<Solution> MoveConflictingBuffers::Next() {
  if (!has_next_) return std::nullopt;
  has_next_ = false;
  Solution copy = solution_;

  std::vector<Instance> list;
  if (!allocation_mode_) {
    const int w = partition_->random_.NextInt(static_cast<int>(windows_.size()));
    list = copy.conflicting_bufs.Get(windows_.at(static_cast<size_t>(w)), {});
  } else {
    // These conflicts belong to the partition's scheduler, not to the stored solution, so a list
    // schedule must exist first. This branch draws no window.
    CHECK(partition_->scheduler_ != nullptr) << "no list schedule to take conflicts from";
    const auto& conflicts = partition_->scheduler_->allocation_conflicts_;
    list.assign(conflicts.begin(), conflicts.end());
  }
  std::erase_if(list, [&copy](const Instance& instance) {
    return copy.fixed_bank_assignment.contains(instance.id);
  });
  if (list.empty()) return std::nullopt;
  const Instance buf = list[FrontBiasedPick(partition_->random_, list.size())];

  CHECK(solution_.bank_of.find(buf) != solution_.bank_of.end());
  const Solution::Bank current = solution_.bank_of.at(buf);
  const Memory memory = buffer::BufType(buf.id);
  const UniformIntDistribution& banks = partition_->random_.bank_distributions.at(memory);
  // A redraw could never leave the current bank.
  if (static_cast<int64_t>(banks.b()) - banks.a() < 1) return std::nullopt;
  Solution::Bank bank;
  // The range check above guarantees a second bank, so the loop can end: with banks 0 to 3 and
  // current bank 2, it repeats until 0, 1 or 3 comes up.
  do {
    bank = Solution::Bank(memory, banks(partition_->random_.engine));
  } while (bank == current);

  const DuplicateHelper helper(*partition_);
  if (helper.isIncompatible(buf.id, bank)) return std::nullopt;
  if (helper.AnyDuplicateOfAnyBufHasSameBank(buf.id, bank)) return std::nullopt;
  // Two copies of one buffer must not share a bank. The moved copy is skipped because its entry is
  // about to be replaced.
  for (const auto duplicate : copy.duplicates.at(buf.id)) {
    if (duplicate == buf.dup) continue;
    CHECK(copy.bank_of.at(DupOf(buf.id, duplicate)) != bank)
        << "Not allowed to assign duplicate to same bank as other duplicates of same buffer";
  }
  partition_->buffer_ledger_.buffer_consumers_.at(buf.id);
  copy.AssignBank(buf, bank);
  return copy;
}

}  // namespace nyra::compile::schedule
