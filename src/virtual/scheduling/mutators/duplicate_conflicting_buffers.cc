// One more copy for a conflicting buffer or a buffer read beside it.
#include "virtual/scheduling/mutators/duplicate_conflicting_buffers.h"

#include <glog/logging.h>

#include <algorithm>
#include <set>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/duplicate_helper.h"
#include "virtual/scheduling/instance.h"

namespace nyra::compile::schedule {

// Makes one attempt per Init to add a single buffer copy; Next uses up the attempt even when it
// returns nothing. Next picks a conflicting copy from one randomly drawn window, widens it to a
// set of related buffers and walks that set until one accepts a new copy. The change goes into a
// local copy of the solution, so solution_ stays as Init stored it.
void DuplicateConflictingBuffers::Init(const Solution& solution) {
  solution_ = solution;
  has_next_ = true;
  SolutionMutator::Init(solution);
}

std::optional<Solution> DuplicateConflictingBuffers::Next() {
  if (!has_next_) return std::nullopt;
  has_next_ = false;
  Solution copy = solution_;
  Random& random = partition_->random_;
  const Arch& arch = *partition_->arch_;

  const int w = random.NextInt(static_cast<int>(windows_.size()));
  std::vector<Instance> list = copy.conflicting_bufs.Get(windows_.at(static_cast<size_t>(w)), {});
  // A buffer drops out only when its copy count equals num_data_targets. With a value of 2, a
  // buffer with two entries in duplicates is dropped and one with a single entry stays.
  std::erase_if(list, [&copy, &arch](const Instance& instance) {
    const auto entry = copy.duplicates.find(instance.id);
    return entry != copy.duplicates.end() &&
           entry->second.size() == static_cast<size_t>(arch.num_data_targets);
  });
  std::erase_if(list, [&copy](const Instance& instance) {
    return copy.fixed_bank_assignment.contains(instance.id);
  });
  if (list.empty()) return std::nullopt;
  const Instance chosen = list[FrontBiasedPick(random, list.size())];
  CHECK(solution_.bank_of.find(chosen) != solution_.bank_of.end())
      << chosen.id << "|" << chosen.dup << " has no bank assignment";

  // The set merges buffers read by several convolutions and also fixes the order of the attempts,
  // so the copy may go to a neighbour rather than to the chosen buffer.
  std::set<buffer::XBuf> buffers{chosen.id};
  const auto groups = solution_.buffer_interconnect_groups.find(chosen.id);
  if (groups != solution_.buffer_interconnect_groups.end()) {
    for (const auto group_id : groups->second) {
      for (const instructions::InstrId conv : solution_.interconnect_groups.at(group_id).convs) {
        for (const buffer::XBuf& source :
             instructions::GetSources(partition_->code_.instructions.at(conv).first)) {
          if (buffer::IsZeroBuf(source)) continue;
          const Memory memory = buffer::BufType(source);
          if (memory == Memory::DATA_MEM || memory == Memory::WEIGHT_MEM) buffers.insert(source);
        }
      }
    }
  }

  const DuplicateHelper helper(*partition_);
  for (const buffer::XBuf& b : buffers) {
    const std::vector<instructions::InstrId>& writers =
        partition_->buffer_ledger_.buffer_producers_.at(b);
    // An empty producer list passes this test, while a buffer missing from the ledger throws in
    // at().
    if (!std::all_of(writers.begin(), writers.end(), [&helper](instructions::InstrId writer) {
          return helper.CanWriteDuplicates(writer);
        })) {
      continue;
    }
    const Memory memory = buffer::BufType(b);
    // The draw comes after the writer test, so a buffer skipped there uses no random number. A
    // rejected bank is not redrawn; the loop goes on to the next buffer.
    const Solution::Bank bank(memory, random.bank_distributions.at(memory)(random.engine));
    if (helper.isIncompatible(b, bank) || helper.AnyDuplicateOfAnyBufHasSameBank(b, bank)) {
      continue;
    }
    auto& numbers = copy.duplicates[b];
    const int max_duplication = partition_->config_->max_data_duplication;
    // The smaller bound wins: with 4 data targets and a maximum of 2, a buffer with one copy gets
    // a second and a buffer with two is passed over.
    const int64_t limit = std::min(arch.num_data_targets, max_duplication);
    if (static_cast<int64_t>(numbers.size()) >= limit) continue;
    const auto number = partition_->instance_ids_->NewId();
    numbers.push_back(number);
    // The new number needs both its entry in duplicates and a bank, since other code looks up
    // bank_of for the numbers listed there.
    copy.AssignBank(DupOf(b, number), bank);
    return copy;
  }
  return std::nullopt;
}

}  // namespace nyra::compile::schedule
