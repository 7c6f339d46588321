// Ranking the instructions of a list schedule by how long they waited after becoming ready.
#include "virtual/scheduling/waiting_instructions.h"

#include <algorithm>
#include <utility>

#include "virtual/instruction_queries.h"

namespace nyra::compile::schedule {
namespace {

using Waited = std::pair<int64_t, instructions::InstrId>;

// Breaking ties by id makes the order independent of the input order, which matters because one
// caller collects from an unordered map. Waits of 5 for id 9, 7 for id 2 and 5 for id 3 give 2, 3,
// 9.
std::vector<instructions::InstrId> Ranked(std::vector<Waited> waited) {
  std::sort(waited.begin(), waited.end(), [](const Waited& a, const Waited& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<instructions::InstrId> result;
  result.reserve(waited.size());
  for (const Waited& w : waited) result.push_back(w.second);
  return result;
}

bool IsLoadIn(const WaitingInstructions::Code& code, instructions::InstrId id) {
  return instructions::IsLoad(code.instructions.at(id).first);
}

}  // namespace

int64_t WaitingInstructions::ReadyAt(InstrId id) const {
  // A map that was never filled has no empty key and must not be searched.
  if (ready_at.empty()) return 0;
  // Without an entry the whole start cycle counts as waiting: a start at 12 gives a wait of 12.
  const auto it = ready_at.find(id);
  return it == ready_at.end() ? 0 : it->second;
}

std::vector<instructions::InstrId> WaitingInstructions::MostWaiting(
    const Code& code, const std::vector<InstrId>& candidates) const {
  std::vector<Waited> waited;
  waited.reserve(candidates.size());
  for (InstrId id : candidates) {
    // Skipping loads before the span lookup means that a load without a span does not throw.
    if (IsLoadIn(code, id)) continue;
    waited.emplace_back(spans.at(id).start - ReadyAt(id), id);
  }
  return Ranked(std::move(waited));
}

std::vector<instructions::InstrId> WaitingInstructions::MostWaiting(
    const Code& code, const Span& window, const std::set<InstrId>& excluded) const {
  std::vector<Waited> waited;
  for (const auto& [id, span] : spans) {
    if (IsLoadIn(code, id)) continue;
    // Spans that only touch the window stay: for a window from 10 to 20, a span ending at 10 is
    // kept and one ending at 9 is dropped.
    if (span.end < window.start || span.start > window.end) continue;
    if (excluded.contains(id)) continue;
    waited.emplace_back(span.start - ReadyAt(id), id);
  }
  return Ranked(std::move(waited));
}

}  // namespace nyra::compile::schedule
