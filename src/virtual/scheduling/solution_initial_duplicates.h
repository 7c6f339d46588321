// Initial duplicates: before the main search, every much-read buffer gets as many copies as it
// has readers active at the same time in the current schedule (up to a limit), each copy in a
// bank of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/icl/interval_map.hpp>

#include "config/arch.h"
#include "config/ccfg.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/duplicate_helper.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"

namespace nyra::compile::schedule {
namespace initial_duplicates_detail {

// Declared without a body, so a first argument that is not a std::variant fails to compile.
template <typename Variant, typename X>
struct HoldsKind;
// The fold over || is true when X equals one of the alternatives exactly; an empty list gives
// false.
template <typename... Ts, typename X>
struct HoldsKind<std::variant<Ts...>, X> : std::bool_constant<(std::is_same_v<Ts, X> || ...)> {};

// Whether the instruction's kind is an alternative of Variant.
template <typename Variant>
bool TakesPart(const instructions::InstructionVariant& instr) {
  // The visitor ignores the instruction's contents: only the decayed type of the held alternative
  // decides.
  return std::visit(
      [](const auto& i) { return HoldsKind<Variant, std::decay_t<decltype(i)>>::value; }, instr);
}

inline void CheckLimit(int value, const char* name) {
  if (value < 1) {
    throw std::invalid_argument(std::string(name) + " must be at least 1, got " +
                                std::to_string(value));
  }
}

}  // namespace initial_duplicates_detail

// Works on the existing schedule: spans must hold every consumer of a candidate buffer, and
// duplicates and bank_of are updated in place. Copies that already exist are placed again before
// new ones are added.
template <typename T>
void Solution::InitialDuplicates(const Code& code, BufferLedger& ledger,
                                 const std::unordered_map<InstrId, Span>& spans, const Arch& arch,
                                 const SchedulerConfig& config, IdGen<Instance>& instance_ids,
                                 Random& random) {
  namespace detail = initial_duplicates_detail;
  const int max_duplication = config.max_data_duplication;
  detail::CheckLimit(max_duplication, "max_data_duplication");
  detail::CheckLimit(arch.num_data_targets, "num_data_targets");
  // The lower of the two limits caps the copies per buffer, the existing ones included. At 1
  // nothing can be added, so the ledger and the banks stay untouched.
  const int n = std::min(max_duplication, static_cast<int>(arch.num_data_targets));
  if (n == 1) return;

  // Filled before the parallel constraints go in, and both before IsIncompatible consults the
  // ledger further down.
  ledger.Populate(code);
  InsertParallelConstraintsInBufferLedger(ledger);

  std::set<XBuf> candidates;
  for (InstrId id : code.program_order) {
    const instructions::InstructionVariant& instr = code.instructions.at(id).first;
    if (!detail::TakesPart<T>(instr)) continue;
    // Aliased buffers collapse into one candidate, so they are duplicated as a unit.
    for (const XBuf& b : instructions::GetSources(instr)) candidates.insert(ledger.AliasOf(b));
  }
  for (auto it = candidates.begin(); it != candidates.end();) {
    const auto dups = duplicates.find(*it);
    // Buffers without an entry in duplicates are passed over, which also makes the at(b) further
    // down succeed.
    bool drop = dups == duplicates.end() || dups->second.size() >= static_cast<size_t>(n);
    if (!drop) {
      // One writer that does not write every copy rules the buffer out, since a reader of a new
      // copy would miss that writer's data.
      for (InstrId writer : ledger.buffer_producers_.at(*it)) {
        if (!WritesEveryCopy(code.instructions.at(writer).first)) drop = true;
      }
    }
    it = drop ? candidates.erase(it) : std::next(it);
  }

  for (const XBuf& b : candidates) {
    // The readers active at once; a group that receives b over the interconnect reads it once,
    // through its last member.
    boost::icl::interval_map<int64_t, std::set<InstrId>> readers;
    // Consumers of every kind count here, not just those T selected.
    for (InstrId r : ledger.buffer_consumers_.at(b)) {
      const auto group_of = interconnect_group_of.find(r);
      if (group_of != interconnect_group_of.end()) {
        const InterconnectConvGroup& group = interconnect_groups.at(group_of->second);
        const bool shared = (group.type == instructions::InterconnectType::SharedData &&
                             std::holds_alternative<buffer::DBuf>(b)) ||
                            (group.type == instructions::InterconnectType::SharedWeight &&
                             std::holds_alternative<buffer::WBuf>(b));
        if (shared && group.convs.back() != r) continue;
      }
      const Span& span = spans.at(r);
      // Adding to the map unites the sets where intervals overlap. Readers at [0,9] and [5,14]
      // give one reader in 0-4, two in 5-9 and one in 10-14, so k becomes 2. The interval is
      // closed because a Span includes its end cycle.
      readers +=
          std::make_pair(boost::icl::discrete_interval<int64_t>::closed(span.start, span.end),
                         std::set<InstrId>{r});
    }
    int k = 1;
    for (const auto& segment : readers) {
      k = std::max(k, static_cast<int>(std::min(segment.second.size(), static_cast<size_t>(n))));
      if (k == n) break;
    }

    const bool weight = std::holds_alternative<buffer::WBuf>(b);
    const Memory memory = weight ? Memory::WEIGHT_MEM : Memory::DATA_MEM;
    // A negative bank count is treated as zero; the placing loop is then never entered, so the
    // modulo by banks.size() is not reached.
    std::vector<int> banks(
        static_cast<size_t>(std::max(weight ? arch.weight_mem_banks : arch.data_mem_banks, 0)));
    std::iota(banks.begin(), banks.end(), 0);
    random.Shuffle(banks);
    // Kept across the copies of b, so each search starts after the bank last tried. With banks
    // shuffled to 2, 0, 1 and copy 0 placed in 2, the next copy tries 0 first.
    size_t cursor = 0;

    std::vector<IdGen<Instance>::Id>& ids = duplicates.at(b);
    for (int i = 0; i < k; ++i) {
      // With one id present and k = 3, pass 0 gives that copy a new bank and passes 1 and 2 create
      // copies. Existing copies beyond k keep their banks.
      const bool existing = static_cast<size_t>(i) < ids.size();
      const IdGen<Instance>::Id dup = existing ? ids[static_cast<size_t>(i)] : instance_ids.NewId();
      const Instance inst = DupOf(b, dup);
      bool placed = false;
      for (size_t tried = 0; tried < banks.size() && !placed; ++tried) {
        const Bank candidate{memory, banks[cursor]};
        cursor = (cursor + 1) % banks.size();
        if (IsIncompatible(inst, candidate, ledger)) continue;
        if (AnyDuplicateOfAnyBufHasSameBank(inst, candidate, code)) continue;
        // Recorded only once a bank is found, so a copy that fits nowhere leaves no entry behind.
        if (!existing) ids.push_back(dup);
        bank_of[inst] = candidate;
        placed = true;
      }
      if (placed) continue;
      // An existing copy must have a bank, whereas a new one is optional: the buffer then makes do
      // with fewer than k copies.
      if (existing) throw std::logic_error("Couldn't assign bank for existing dup");
      break;
    }
  }
}

}  // namespace nyra::compile::schedule
