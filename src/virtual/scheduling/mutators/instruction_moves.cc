// Moves of single instructions, the front-biased waiting choice and instruction spans.
#include "virtual/scheduling/mutators/instruction_moves.h"

#include <algorithm>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {

using instructions::InstrId;

// Works on two kinds of input: the unit table of a solution, which the move functions change in
// place, and the partition's last schedule, from which the waiting choice and the span functions
// read. MoveInstrToRandUnit draws a unit and leaves the write to MoveInstr. Lookups go through
// at(), so an unknown id throws instead of creating an entry.
bool IsConvOrAct(const Partition& partition, InstrId id) {
  const auto& instr = partition.code_.instructions.at(id).first;
  return IsConv(instr) || instructions::IsAct(instr);
}

bool MoveInstr(Solution& solution, InstrId id, const Unit& unit) {
  solution.non_conv_unit_of.at(id) = unit;
  return true;
}

bool MoveInstrToRandUnit(const Partition& partition, Solution& solution, InstrId id) {
  const Module module = instructions::ModuleType(partition.code_.instructions.at(id).first);
  const std::vector<Unit> units = partition.AssignableToUnits(module);
  const int k = partition.random_.NextInt(static_cast<int>(units.size()));
  return MoveInstr(solution, id, units.at(static_cast<size_t>(k)));
}

Unit NextUnit(Random& random, const std::vector<Unit>& units, const Unit& current) {
  // Draws again while the current unit comes up. A list of two or more must therefore hold a unit
  // different from current, or the loop would not end.
  while (true) {
    const Unit unit = units.at(static_cast<size_t>(random.NextInt(static_cast<int>(units.size()))));
    if (unit != current || units.size() == 1) return unit;
  }
}

InstrId RandMostWaitingInstr(const Partition& partition, const Span& window,
                             const std::set<InstrId>& skip) {
  const std::vector<InstrId> list =
      partition.solution_.waiting_instructions.MostWaiting(partition.code_, window, skip);
  if (list.empty()) return InstrId{0};
  const int n = static_cast<int>(list.size());
  // The geometric draw can exceed the list, so its tail falls on the last entry: with n = 5, a
  // draw of 7 becomes index 4.
  const unsigned k = std::min(partition.random_.NextGeometric(n), static_cast<unsigned>(n - 1));
  return list.at(k);
}

Span InstructionsSpan(const Partition& partition, const std::vector<InstrId>& ids) {
  if (ids.empty()) return Span(0, 0);
  const auto& spans = partition.InstructionSpan();
  // Starting from a real span matters, because a start of 0 would hold the minimum at 0. Spans 40
  // to 60 and 20 to 50 give 20 to 60.
  Span span = spans.at(ids.front());
  for (InstrId id : ids) {
    const Span& s = spans.at(id);
    span.start = std::min(span.start, s.start);
    span.end = std::max(span.end, s.end);
  }
  return span;
}

int32_t MaxSpanDuration(const Partition& partition, const std::vector<InstrId>& ids) {
  int32_t longest = 0;
  if (ids.empty()) return longest;
  const auto& spans = partition.InstructionSpan();
  for (InstrId id : ids) {
    longest = std::max(longest, static_cast<int32_t>(spans.at(id).Duration()));
  }
  return longest;
}

}  // namespace nyra::compile::schedule
