// What the last list schedule of a solution knows about waiting: when each instruction became
// ready and when it ran. The search picks the instructions that waited longest as its targets.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/scheduling/dense_hash_map.h"
#include "virtual/scheduling/span.h"

namespace nyra::compile::schedule {

// A copyable and movable value, copied out of the list scheduler after a schedule. The waited
// time of an instruction is its span's start minus its ready cycle; an instruction without a
// ready cycle counts as ready at cycle 0.
struct WaitingInstructions {
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;
  using InstrId = instructions::InstrId;

  // The cycle at which each instruction became ready. Built without an empty key: whoever fills
  // it sets InstrId 0 as the empty key first.
  DenseHashMap<InstrId, int64_t> ready_at;
  // The cycles in which each scheduled instruction ran, both ends included.
  std::unordered_map<InstrId, Span> spans;

  // The candidates, loads left out, by waited time, longest first; equal times by ascending id.
  // A candidate given twice is listed twice. A candidate the code does not hold, or one without
  // a span, throws std::out_of_range ("unordered_map::at").
  std::vector<InstrId> MostWaiting(const Code& code, const std::vector<InstrId>& candidates) const;

  // Every scheduled instruction that is not a load, whose span overlaps `window` (both closed)
  // and that is not excluded, ranked as above. A scheduled instruction the code does not hold
  // throws std::out_of_range ("unordered_map::at").
  std::vector<InstrId> MostWaiting(const Code& code, const Span& window,
                                   const std::set<InstrId>& excluded) const;

 private:
  int64_t ReadyAt(InstrId id) const;
};

}  // namespace nyra::compile::schedule
