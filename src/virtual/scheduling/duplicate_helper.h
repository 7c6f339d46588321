// The bank questions about buffer copies of one partition: whether an instruction writes every
// copy of its results, whether a candidate bank is already held by a copy that must not share
// it, and banks for every copy from the copies' live ranges in the last list schedule.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/instr_id.h"
#include "virtual/instructions.h"
#include "virtual/memory.h"
#include "virtual/scheduling/instance.h"

namespace nyra::compile::schedule {

class Partition;

// Whether an instruction of this kind writes every copy of each buffer it produces (loads,
// activations, upsampling and max-pools), so that its results may be duplicated.
bool WritesEveryCopy(const instructions::InstructionVariant& instr);

// The window lengths the colouring of duplicates tries for a makespan `total`: total, then
// halved (rounded up) while the length stays at least `shortest` and has not reached 1.
std::vector<int64_t> DuplicateWindowLengths(int64_t total, int64_t shortest);
// The windows of one length: [0, L - 1], [L, 2L - 1], ... until one reaches total - 1 (the last
// may end beyond it).
std::vector<std::pair<int64_t, int64_t>> DuplicateWindows(int64_t total, int64_t length);

// Holds no state: every answer is computed from the partition's current solution, ledger and
// last list schedule. Must not outlive the partition.
class DuplicateHelper {
 public:
  using Bank = std::tuple<Memory, int>;

  explicit DuplicateHelper(const Partition& partition) : partition_(partition) {}

  // Whether the instruction writes every copy of each buffer it produces; std::out_of_range
  // for an id the partition's code lacks.
  bool CanWriteDuplicates(instructions::InstrId id) const;
  // Whether a copy of a buffer incompatible with `buffer` holds the bank (memory included).
  bool isIncompatible(const buffer::XBuf& buffer, const Bank& bank) const;
  // Whether a copy of `buffer` (duplicate id 0 included) holds the bank.
  bool AnyDuplicateHasSameBank(const buffer::XBuf& buffer, const Bank& bank) const;
  // Whether a copy of `buffer`, or of a buffer read in parallel with it by an interconnect
  // group, holds the bank.
  bool AnyDuplicateOfAnyBufHasSameBank(const buffer::XBuf& buffer, const Bank& bank) const;
  // Banks for the data and the weight copies from their live ranges in the last list schedule,
  // coloured over ever shorter time windows; a class that cannot be coloured is left out, and so
  // is a copy that never overlaps another copy without a bank.
  std::map<Instance, Bank> AssignBanks() const;

 private:
  const Partition& partition_;
};

}  // namespace nyra::compile::schedule
