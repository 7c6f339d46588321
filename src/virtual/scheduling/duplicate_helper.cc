// Bank queries about buffer copies and the live-range colouring of copies over time windows.
#include "virtual/scheduling/duplicate_helper.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "config/arch.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/assign_banks.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"

namespace nyra::compile::schedule {
namespace {

using buffer::DBuf;
using buffer::WBuf;
using buffer::XBuf;
using instructions::InstrId;

// Answers bank questions by looking copies up in the partition's solution, and derives new banks
// from its last list schedule. For the latter, DuplicateHelper::AssignBanks gathers one live range
// per copy, data and weight copies apart, and ColourClass tries ever shorter window lengths on a
// class. ColourWindow then takes the windows in time order, and banks chosen in one window stay
// fixed in the later ones. The result is returned to the caller; the partition's solution is not
// changed.
struct LiveRange {
  int64_t first;
  int64_t last;
};

// Keeps one hull per copy, so idle time between two uses counts as live: spans [3, 5] and [10, 12]
// give [3, 12].
void Extend(std::map<Instance, LiveRange>& ranges, const Instance& inst, const Span& s) {
  const auto [it, inserted] = ranges.try_emplace(inst, LiveRange{s.start, s.end});
  if (inserted) return;
  it->second.first = std::min(it->second.first, s.start);
  it->second.last = std::max(it->second.last, s.end);
}

using Colouring = std::map<Instance, int>;

// Colours the copies live in [ws, we] that overlap another copy without a bank; false when the
// banks do not suffice. Two copies conflict when their closed live ranges (whole, not cut to the
// window) share a cycle; the banks in use are those of the coloured copies live in the window.
bool ColourWindow(const std::map<Instance, LiveRange>& ranges, Colouring& colouring, int64_t ws,
                  int64_t we, int banks) {
  std::set<int> used;
  std::vector<std::pair<Instance, LiveRange>> open;
  for (const auto& [inst, range] : ranges) {
    if (range.last < ws || range.first > we) continue;
    const auto bank = colouring.find(inst);
    if (bank != colouring.end()) {
      // A copy coloured in an earlier window keeps its bank, and that bank counts as used for this
      // whole window, even against copies it never overlaps.
      used.insert(bank->second);
    } else {
      open.emplace_back(inst, range);
    }
  }
  // Only copies with at least one conflict become keys. A copy without one stays uncoloured and is
  // looked at again in later windows, where it may meet another open copy.
  std::map<Instance, std::set<Instance>> conflicts;
  for (size_t i = 0; i < open.size(); ++i) {
    const LiveRange& a = open[i].second;
    for (size_t j = i + 1; j < open.size(); ++j) {
      const LiveRange& b = open[j].second;
      if (a.last < b.first || b.last < a.first) continue;
      conflicts[open[i].first].insert(open[j].first);
      conflicts[open[j].first].insert(open[i].first);
    }
  }
  if (conflicts.empty()) return true;
  // Reached only with at least two uncoloured copies in conflict, so having no free bank left
  // already means failure.
  if (static_cast<int64_t>(used.size()) >= banks) return false;
  try {
    for (const auto& entry : schedule::AssignBanks(conflicts, banks, used)) {
      colouring.insert(entry);
    }
  } catch (const NotEnoughBanksError&) {
    return false;
  }
  return true;
}

// The colouring of one class over the windows of each length in turn; nullopt when no length
// works.
std::optional<Colouring> ColourClass(const std::map<Instance, LiveRange>& ranges, int64_t total,
                                     int64_t shortest, int banks) {
  for (int64_t length : DuplicateWindowLengths(total, shortest)) {
    // Each length starts from an empty colouring, so choices made under a length that failed do
    // not leak into the next. Shorter windows help because fewer coloured copies are live in one,
    // which leaves more banks free.
    Colouring colouring;
    bool ok = true;
    for (const auto& [ws, we] : DuplicateWindows(total, length)) {
      ok = ColourWindow(ranges, colouring, ws, we, banks);
      if (!ok) break;
    }
    if (ok) return colouring;
  }
  return std::nullopt;
}

}  // namespace

// For total 10 and shortest 2 the lengths are 10, 5, 3, 2; the next would be 1, which is below
// shortest. The total itself is always tried, even when it is below shortest.
std::vector<int64_t> DuplicateWindowLengths(int64_t total, int64_t shortest) {
  std::vector<int64_t> lengths{total};
  // Halving stops below the shortest span, and after length 1 (which would repeat).
  while (lengths.back() > 1) {
    const int64_t next = (lengths.back() + 1) / 2;
    if (next < shortest) break;
    lengths.push_back(next);
  }
  return lengths;
}

// For total 10 and length 4 the windows are [0, 3], [4, 7] and [8, 11]. With a positive total the
// length must be at least 1, or the window end would never advance and the loop would not finish.
std::vector<std::pair<int64_t, int64_t>> DuplicateWindows(int64_t total, int64_t length) {
  std::vector<std::pair<int64_t, int64_t>> windows{{0, length - 1}};
  while (windows.back().second < total - 1) {
    const int64_t k = static_cast<int64_t>(windows.size());
    windows.emplace_back(k * length, (k + 1) * length - 1);
  }
  return windows;
}

// A kind that is not listed counts as not writing every copy, so a new instruction kind must be
// added here before its results are treated as duplicable.
bool WritesEveryCopy(const instructions::InstructionVariant& instr) {
  return std::visit(
      [](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        namespace in = instructions;
        return std::is_same_v<T, in::LoadWeight> || std::is_same_v<T, in::LoadTile> ||
               std::is_same_v<T, in::ActRegular> || std::is_same_v<T, in::ActResidual> ||
               std::is_same_v<T, in::ActResidualNoAcc> || std::is_same_v<T, in::Upsampling> ||
               std::is_same_v<T, in::RunMaxPool> || std::is_same_v<T, in::RunMaxPoolBf16> ||
               std::is_same_v<T, in::MatMulLoadTile> || std::is_same_v<T, in::MatMulLoadWeight>;
      },
      instr);
}

bool DuplicateHelper::CanWriteDuplicates(InstrId id) const {
  return WritesEveryCopy(partition_.code_.instructions.at(id).first);
}

// Every copy examined must already have an entry in bank_of, since the lookup uses at(); the
// search stops at the first match.
bool DuplicateHelper::isIncompatible(const XBuf& buffer, const Bank& bank) const {
  const Solution& s = partition_.solution_;
  for (const XBuf& other : partition_.buffer_ledger_.incompatible_buffers_.at(buffer)) {
    for (IdGen<Instance>::Id dup : s.duplicates.at(other)) {
      if (s.bank_of.at(DupOf(other, dup)) == bank) return true;
    }
  }
  return false;
}

bool DuplicateHelper::AnyDuplicateHasSameBank(const XBuf& buffer, const Bank& bank) const {
  const Solution& s = partition_.solution_;
  for (IdGen<Instance>::Id dup : s.duplicates.at(buffer)) {
    if (s.bank_of.at(DupOf(buffer, dup)) == bank) return true;
  }
  return false;
}

// Convolutions of one interconnect group read their sources together, so the question widens to
// all data and weight sources of every group the buffer belongs to. A buffer without groups is
// checked alone.
bool DuplicateHelper::AnyDuplicateOfAnyBufHasSameBank(const XBuf& buffer, const Bank& bank) const {
  const Solution& s = partition_.solution_;
  std::set<XBuf> buffers;
  const auto groups = s.buffer_interconnect_groups.find(buffer);
  if (groups != s.buffer_interconnect_groups.end() && !groups->second.empty()) {
    for (auto group : groups->second) {
      for (InstrId conv : s.interconnect_groups.at(group).convs) {
        instructions::ForEachSource(
            partition_.code_.instructions.at(conv).first, [&buffers](const XBuf& b) {
              if (buffer::IsZeroBuf(b)) return;
              if (std::holds_alternative<DBuf>(b) || std::holds_alternative<WBuf>(b)) {
                buffers.insert(b);
              }
            });
      }
    }
  } else {
    buffers.insert(buffer);
  }
  // Fires when the groups' convolutions have no data or weight source besides zero buffers.
  CHECK(!buffers.empty());
  for (const XBuf& b : buffers) {
    if (AnyDuplicateHasSameBank(b, bank)) return true;
  }
  return false;
}

std::map<Instance, DuplicateHelper::Bank> DuplicateHelper::AssignBanks() const {
  const Solution& s = partition_.solution_;
  const Partition::Code& code = partition_.code_;
  BufferLedger ledger;
  ledger.Populate(code);
  // Throws std::logic_error before the partition's first list schedule.
  const std::unordered_map<InstrId, Span>& spans = partition_.InstructionSpan();
  const ListScheduler& scheduler = *partition_.scheduler_;

  std::map<Instance, LiveRange> data;
  std::map<Instance, LiveRange> weights;
  const auto range_of = [&](const XBuf& b) -> std::map<Instance, LiveRange>* {
    if (std::holds_alternative<DBuf>(b)) return &data;
    if (std::holds_alternative<WBuf>(b)) return &weights;
    return nullptr;
  };
  // Taken over both classes together, so data and weights try the same window lengths. Without any
  // instruction it stays at the maximum and only the full length is tried.
  int64_t shortest = std::numeric_limits<int64_t>::max();
  for (InstrId id : code.program_order) {
    const auto& instr = code.instructions.at(id).first;
    // Skipped before the span lookup, so a merge neither lengthens a live range nor lowers the
    // shortest span.
    if (std::holds_alternative<instructions::MergeSubTiles>(instr)) continue;
    const Span& span = spans.at(id);
    shortest = std::min(shortest, span.Duration());
    const auto list = ledger.instr_buffers_.find(id);
    if (list != ledger.instr_buffers_.end()) {
      for (const XBuf& b : list->second) {
        auto* ranges = range_of(b);
        if (ranges == nullptr) continue;
        // The scheduler's record tells which copy this instruction used; without one the use is
        // charged to copy 0.
        const Instance used = scheduler.InstanceOf(id, b).value_or(DupOf(b, 0));
        Extend(*ranges, used, span);
      }
    }
    // A writer of all copies occupies them all during its span, so even a copy that no instruction
    // reads gets a live range.
    if (!CanWriteDuplicates(id)) continue;
    instructions::ForEachDestination(instr, [&](const XBuf& d) {
      // Duplicates are kept per root, so a destination is first mapped to its root buffer.
      const XBuf home = ledger.buf_traits_.at(d).root;
      auto* ranges = range_of(home);
      for (IdGen<Instance>::Id dup : s.duplicates.at(home)) {
        if (ranges != nullptr) Extend(*ranges, DupOf(home, dup), span);
      }
    });
  }

  const int64_t total = partition_.EstimatedTime();
  std::map<Instance, Bank> result;
  const auto colour = [&](const std::map<Instance, LiveRange>& ranges, Memory memory, int banks) {
    const std::optional<Colouring> colouring = ColourClass(ranges, total, shortest, banks);
    // A class that fails adds nothing, while the other class still delivers its banks.
    if (!colouring) return;
    for (const auto& [inst, bank] : *colouring) result.emplace(inst, Bank{memory, bank});
  };
  colour(data, Memory::DATA_MEM, partition_.arch_->data_mem_banks);
  colour(weights, Memory::WEIGHT_MEM, partition_.arch_->weight_mem_banks);
  return result;
}

}  // namespace nyra::compile::schedule
