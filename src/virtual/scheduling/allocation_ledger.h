// The buffer facts that the sequential allocator reads in every attempt, kept from one attempt to
// the next: the size and root of every buffer, the roots each instruction reads and writes, and
// which roots must not share a bank (pairs used by one instruction, and the inputs that the
// convolutions of an interconnect group read in parallel). An update takes again only the
// instructions whose buffers changed since the last update, those that came and went, and those
// that use a buffer whose root changed; an attempt that cuts one buffer out of a long code so
// costs what the cut changed, not a new ledger.
//
// After every update the tables are those that BufferLedger::Populate followed by the
// solution's parallel constraints gives for the same code, except that the incompatible roots of
// a root are a multiset, not a list in the ledger's order (the allocator only asks whether one
// of them is in a bank).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/scheduling/solution.h"

namespace nyra::compile::schedule {

class AllocationLedger {
 public:
  using XBuf = buffer::XBuf;
  using InstrId = instructions::InstrId;
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

  // What one instruction contributes, in the terms of BufferLedger: its roots, each list
  // ascending and without repeats.
  // Each root also has a slot, a small number that stays its own from update to update, so
  // that the allocator can keep per-root records in arrays; the slots of a list are in `slots`
  // in the same order (reads, writes, accumulator reads, accumulator writes).
  struct Uses {
    std::vector<XBuf> reads;
    std::vector<XBuf> writes;
    std::vector<buffer::ABuf> acc_reads;
    std::vector<buffer::ABuf> acc_writes;
    std::vector<int32_t> slots;
  };

  // Brings the tables up to date with `code` and the interconnect groups of `solution`. The
  // first call takes every instruction. Throws as Populate does: a buffer defined twice is a
  // fatal check ("ok"), a buffer read or re-pointed but never defined std::out_of_range; the
  // tables are then not usable until a later update succeeds from a fresh ledger.
  // With `touched`, only the instructions it lists (those whose buffers were rewritten in place
  // or that were erased since the last update) and those the ledger has not seen are read from
  // the code; every other instruction is taken as the last update found it. Without it, every
  // instruction is read again and compared.
  void Update(const Code& code, const Solution& solution,
              const std::vector<InstrId>* touched = nullptr);

  // The uses of every instruction in program order, as of the last update.
  const std::vector<const Uses*>& uses_in_order() const { return in_order_; }
  // The uses of one instruction of the code; std::out_of_range for any other id.
  const Uses& UsesOf(InstrId id) const;
  // The 0-based position of an instruction in the program order of the last update;
  // std::out_of_range for an instruction that the code did not hold then.
  int64_t PositionOf(InstrId id) const;

  // Buffers that some instruction defines.
  size_t buffer_count() const { return traits_.size(); }
  bool Defines(const XBuf& buf) const { return traits_.contains(buf); }
  // The size and the root of a defined buffer; std::out_of_range for any other.
  int32_t SizeOf(const XBuf& buf) const;
  XBuf AliasOf(const XBuf& buf) const;

  // Calls `f(other)` for every root that must not share a bank with the root `root`, as often
  // as the ledger's list holds it, and stops at the first call that answers true; answers
  // whether one did. A buffer that is not a root has none.
  template <typename F>
  bool AnyIncompatible(const XBuf& root, F f) const;
  // The same roots, ascending (for tests and diagnostics).
  std::vector<XBuf> IncompatibleOf(const XBuf& root) const;

  // Two digests of the code of the last update, both over every instruction in program order:
  // its kind and its sources and destinations, each list with its length.
  // - `form`: the code up to the names of its instructions and buffers, each buffer numbered by
  //   its first appearance. A rewrite that gives a load a fresh copy of its buffer under new ids
  //   in place of the old one leaves it unchanged.
  // - `shape`: the same with the instructions' ids and the buffers' own ids, what a rewrite of
  //   the code by the spill step changes.
  struct Digest {
    uint64_t form = 0;
    uint64_t shape = 0;
  };
  const Digest& digest() const { return digest_; }

  // Instructions taken again by the last update (new, changed, or using a re-rooted buffer).
  size_t retaken() const { return retaken_; }

  // Every root that has had a slot, in buffer order, with its slot; slots are below
  // slot_count(). A root no instruction uses any more keeps its slot.
  const std::map<XBuf, int32_t>& slots_in_order() const { return slots_in_order_; }
  size_t slot_count() const { return slot_of_.size(); }
  // The slot of a root, or -1 for a buffer that has never had one; the root of a slot.
  int32_t FindSlot(const XBuf& root) const {
    const auto it = slot_of_.find(root);
    return it == slot_of_.end() ? -1 : it->second;
  }
  const XBuf& RootOfSlot(int32_t slot) const { return root_of_slot_[static_cast<size_t>(slot)]; }

 private:
  struct Traits {
    int32_t size = 0;
    XBuf root;
  };
  using Counts = std::unordered_map<XBuf, int>;
  // An instruction as the last update found it.
  struct Entry {
    uint64_t seen = 0;
    // The update whose `touched` list named it.
    uint64_t touched = 0;
    int64_t position = -1;
    // The instruction's kind (its variant index).
    size_t kind = 0;
    // The update that derives its uses again.
    uint64_t derived = 0;
    std::vector<XBuf> sources;
    std::vector<XBuf> destinations;
    // The listed slots of the sources, then of the destinations.
    std::vector<int32_t> listed_slots;
    std::vector<std::pair<XBuf, int32_t>> sized;
    bool merge = false;
    // The buffers whose roots the instruction sets: a merge's inputs take its destination's
    // root, an accumulating convolution's accumulator input takes its destination's.
    XBuf root_of;
    std::vector<XBuf> re_rooted;
    Uses uses;
  };
  // The parallel reads of one interconnect group.
  struct GroupReads {
    std::vector<XBuf> data;
    std::vector<XBuf> weights;
  };

  void Take(Entry& entry, int sign);
  void TakePairs(const Entry& entry, int sign);
  void Reroot(const std::vector<const Entry*>& rooting);
  void CountGroups(const std::set<Solution::InterconnectId>& groups, const Solution& solution);
  void Derive(Entry& entry);
  int32_t SlotOf(const XBuf& root);
  void Count(const std::vector<XBuf>& set, int sign);
  static void AddPair(std::unordered_map<XBuf, Counts>& pairs, const XBuf& x, const XBuf& y,
                      int sign);

  uint64_t seen_ = 0;
  Digest digest_;
  // Per buffer listed by some instruction, a listed slot of its own; per listed slot, the
  // update that last numbered the buffer and its number there.
  std::unordered_map<XBuf, int32_t> listed_slot_of_;
  struct Numbering {
    uint64_t update = 0;
    uint64_t number = 0;
  };
  std::vector<Numbering> numbering_;
  size_t retaken_ = 0;
  std::unordered_map<InstrId, Entry> entries_;
  // The instructions and their entries in the program order of the last update that succeeded.
  // The entries are those of this ledger: a copy starts without them.
  struct LastOrder {
    std::vector<std::pair<InstrId, Entry*>> entries;
    LastOrder() = default;
    LastOrder(const LastOrder&) {}
    LastOrder(LastOrder&&) = default;
    LastOrder& operator=(const LastOrder&) {
      entries.clear();
      return *this;
    }
    LastOrder& operator=(LastOrder&&) = default;
  };
  LastOrder last_order_;
  std::vector<const Uses*> in_order_;
  std::unordered_map<XBuf, Traits> traits_;
  // Buffers whose root is not themselves, and per root the buffers re-pointed to it.
  std::vector<XBuf> re_rooted_;
  // The instructions that set roots, in program order, and every buffer they name.
  std::vector<InstrId> rooting_ids_;
  std::unordered_set<XBuf> involved_;
  std::unordered_map<XBuf, std::vector<XBuf>> members_;
  std::unordered_map<XBuf, int32_t> slot_of_;
  std::vector<XBuf> root_of_slot_;
  std::map<XBuf, int32_t> slots_in_order_;
  // Pairs of buffers one instruction uses, as written in it (its roots are looked up when
  // asked), and pairs of roots a group reads in parallel; both symmetric, with counts.
  std::unordered_map<XBuf, Counts> raw_pairs_;
  std::unordered_map<XBuf, Counts> parallel_pairs_;
  std::map<Solution::InterconnectId, GroupReads> groups_;
};

template <typename F>
bool AllocationLedger::AnyIncompatible(const XBuf& root, F f) const {
  // A buffer that lives in another's area has no list of its own.
  if (const auto t = traits_.find(root); t != traits_.end() && t->second.root != root) {
    return false;
  }
  const auto raw = [&](const XBuf& x) {
    const auto pairs = raw_pairs_.find(x);
    if (pairs == raw_pairs_.end()) return false;
    for (const auto& [y, count] : pairs->second) {
      const XBuf other = traits_.at(y).root;
      for (int k = 0; k < count; ++k) {
        if (f(other)) return true;
      }
    }
    return false;
  };
  if (raw(root)) return true;
  if (const auto members = members_.find(root); members != members_.end()) {
    for (const XBuf& x : members->second) {
      if (raw(x)) return true;
    }
  }
  if (const auto pairs = parallel_pairs_.find(root); pairs != parallel_pairs_.end()) {
    for (const auto& [other, count] : pairs->second) {
      for (int k = 0; k < count; ++k) {
        if (f(other)) return true;
      }
    }
  }
  return false;
}

}  // namespace nyra::compile::schedule
