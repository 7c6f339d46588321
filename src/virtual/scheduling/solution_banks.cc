// Bank assignment of a solution: the guarded setter, the round-robin assignment of buffers
// read in parallel, and the banks of duplicates after a list schedule.
#include <glog/logging.h>

#include <map>
#include <numeric>
#include <set>
#include <vector>

#include "config/arch.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/duplicate_helper.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"

namespace nyra::compile::schedule {

// A copy without a bank may take any bank, even when its buffer is fixed. After that a fixed
// buffer accepts only the bank it already holds, so repeating the same assignment passes and a
// different one aborts.
void Solution::AssignBank(const Instance& buffer, const Bank& bank) {
  CHECK(!bank_of.contains(buffer) || bank_of.at(buffer) == bank ||
        !fixed_bank_assignment.contains(buffer.id))
      << "new bank assignment of fixed buffer " << buffer.id << "|" << buffer.dup
      << " is not allowed";
  bank_of[buffer] = bank;
}

// Greedy and without backtracking: banks given before a failing copy stay written. A copy still
// waiting for its turn counts in the clash tests with the bank it held before the call. With n at
// 0 the list is empty, so the result is true only if there is no copy to place.
bool Solution::assign_banks(const Code& code, const BufferLedger& ledger, Random& random,
                            const std::set<XBuf>& buffers, int n, int first) {
  std::vector<int> banks(static_cast<size_t>(std::max(n, 0)));
  std::iota(banks.begin(), banks.end(), first);
  random.Shuffle(banks);

  // One cursor for every copy of the call, so that the copies spread over the banks.
  size_t cursor = 0;
  for (const XBuf& b : buffers) {
    for (IdGen<Instance>::Id dup : duplicates.at(b)) {
      const Instance inst = DupOf(b, dup);
      // Only the bank index is drawn anew; the memory comes from the copy's present bank, so every
      // copy must already have an entry in `bank_of`.
      const Memory memory = std::get<0>(bank_of.at(inst));
      bool placed = false;
      for (size_t tried = 0; tried < banks.size() && !placed; ++tried) {
        const Bank candidate{memory, banks[cursor]};
        // The cursor moves on even when the candidate is rejected, so the next copy starts behind
        // it. After banks.size() tries every bank has been seen once.
        cursor = (cursor + 1) % banks.size();
        if (IsIncompatible(inst, candidate, ledger)) continue;
        if (AnyDuplicateOfAnyBufHasSameBank(inst, candidate, code)) continue;
        // A fixed buffer waits for its own bank to come round, which keeps the check in AssignBank
        // from aborting.
        if (fixed_bank_assignment.contains(b) && candidate != bank_of.at(inst)) continue;
        AssignBank(inst, candidate);
        placed = true;
      }
      if (!placed) return false;
    }
  }
  return true;
}

bool Solution::AssignBanks(const Code& code, BufferLedger& ledger, const Arch& arch, Random& random,
                           int k) {
  CHECK_GE(k, 0);
  ledger.Populate(code);
  InsertParallelConstraintsInBufferLedger(ledger);
  // The division rounds down, so banks can remain outside every block: with 64 banks and k = 2, d
  // is 21, the block is 42 to 62 and bank 63 is not used.
  const int d = arch.data_mem_banks / (k + 1);
  if (!assign_banks(code, ledger, random, GetAllParallelDataBuffers(ledger), d, k * d)) {
    return false;
  }
  const int w = arch.weight_mem_banks / (k + 1);
  return assign_banks(code, ledger, random, GetAllParallelWeightBuffers(ledger), w, k * w);
}

bool Solution::AssignBanksForParallelBuffers(const Code& code, BufferLedger& ledger, Random& random,
                                             std::set<XBuf> buffers, int n, bool data, int k) {
  // Tested before the ledger is touched. The signed 64-bit comparison makes a negative n fail
  // instead of turning into a huge unsigned number.
  if (static_cast<int64_t>(n) < static_cast<int64_t>(buffers.size())) return false;
  ledger.Populate(code);
  InsertParallelConstraintsInBufferLedger(ledger);
  if (data) {
    ledger.AddParallelDataBuffers(buffers);
  } else {
    ledger.AddParallelWeightBuffers(buffers);
  }
  return assign_banks(code, ledger, random, buffers, n, k * n);
}

bool Solution::AssignBanksDuplicates(Partition& partition) {
  CHECK(partition.scheduler_ != nullptr) << "duplicates need a list-scheduled partition";
  const ListScheduler::InstanceReads& reads = partition.scheduler_->reads_;
  for (auto& [buffer, ids] : duplicates) {
    if (ids.size() < 2) continue;
    std::vector<IdGen<Instance>::Id> kept;
    for (IdGen<Instance>::Id dup : ids) {
      const Instance inst = DupOf(buffer, dup);
      // Id 0 stays even when unread, so a buffer that has it never ends with an empty copy list.
      if (dup == 0 || (reads.contains(inst) && reads.at(inst) >= 1)) kept.push_back(dup);
    }
    if (kept.size() < ids.size()) ids = std::move(kept);
  }
  const std::map<Instance, Bank> coloured = DuplicateHelper(partition).AssignBanks();
  // insert leaves existing entries alone, so a copy that already has a bank keeps it, and fixed
  // buffers are not moved although AssignBank is bypassed.
  for (const auto& entry : coloured) bank_of.insert(entry);
  return !coloured.empty();
}

}  // namespace nyra::compile::schedule
