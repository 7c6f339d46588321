// The orders of buffers and conflict keys the list scheduler's binding and queries compare by,
// and the cache of what binding a solution reads of the tables and the super convolutions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/list_scheduler_internal.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule::list_scheduler_internal {

using instructions::InstrId;

inline int ModuleValue(Module m) { return static_cast<int>(m); }

// The orders of buffers, copies and conflict keys, spelled out: by alternative, then by id;
// then by duplicate; then the instruction first. They are the orders the types define.
inline int64_t BufferIdOf(const buffer::XBuf& b) {
  return std::visit([](const auto& x) { return x.id; }, b);
}
inline bool BufferLess(const buffer::XBuf& a, const buffer::XBuf& b) {
  return a.index() != b.index() ? a.index() < b.index() : BufferIdOf(a) < BufferIdOf(b);
}
inline bool SameBuffer(const buffer::XBuf& a, const buffer::XBuf& b) {
  return a.index() == b.index() && BufferIdOf(a) == BufferIdOf(b);
}
inline bool KeyLess(const std::tuple<InstrId, Instance>& a,
                    const std::tuple<InstrId, Instance>& b) {
  const InstrId x = std::get<0>(a);
  const InstrId y = std::get<0>(b);
  if (x != y) return x < y;
  const Instance& m = std::get<1>(a);
  const Instance& n = std::get<1>(b);
  if (!SameBuffer(m.id, n.id)) return BufferLess(m.id, n.id);
  return m.dup < n.dup;
}

// A buffer as the pair its order compares: the alternative, then the id, read by a switch that
// inlines into the walks over the solution's maps (a visit per comparison does not).
using BufferKey = std::pair<size_t, int64_t>;
[[gnu::always_inline]] inline BufferKey KeyOf(const buffer::XBuf& b) {
  switch (b.index()) {
    case 0:
      return {0, std::get_if<0>(&b)->id};
    case 1:
      return {1, std::get_if<1>(&b)->id};
    case 2:
      return {2, std::get_if<2>(&b)->id};
    default:
      return {b.index(), BufferIdOf(b)};
  }
}

// A key after every buffer's: no alternative has that index.
inline constexpr BufferKey kPastEnd{std::numeric_limits<size_t>::max(), 0};

// The sign of the order of two conflict keys: negative when a comes first, 0 when they are equal.
inline int KeyOrder(const std::tuple<InstrId, Instance>& a,
                    const std::tuple<InstrId, Instance>& b) {
  const InstrId x = std::get<0>(a);
  const InstrId y = std::get<0>(b);
  if (x != y) return x < y ? -1 : 1;
  const Instance& m = std::get<1>(a);
  const Instance& n = std::get<1>(b);
  const BufferKey p = KeyOf(m.id);
  const BufferKey q = KeyOf(n.id);
  if (p != q) return p < q ? -1 : 1;
  if (m.dup != n.dup) return m.dup < n.dup ? -1 : 1;
  return 0;
}
}  // namespace nyra::compile::schedule::list_scheduler_internal

namespace nyra::compile::schedule {

struct ListScheduler::BindCache {
  using BufferKey = list_scheduler_internal::BufferKey;
  // The inputs it was built from.
  const ListSchedulerTables* tables = nullptr;
  const SuperConvs* super_convs = nullptr;
  const SuperConvGroups* groups = nullptr;
  const Arch* arch = nullptr;

  static constexpr int32_t kPerActUnknown = std::numeric_limits<int32_t>::min();
  // Super convolutions by ascending id, with CountPerAct of their kind (kPerActUnknown where
  // ActUnitOf must be asked instead) and the positions of their acts (acts_known 0: an act the
  // code lacks, so the acts are looked up one by one).
  std::vector<IdGen<SuperConv>::Id> sc_ids;
  std::vector<const SuperConv*> sc;
  std::vector<int32_t> per_act;
  std::vector<uint8_t> acts_known;
  IndexLists acts;
  // Groups by ascending id, with the positions of their members (members_known 0: a member
  // that is no super convolution, so the group is bound by lookups).
  std::vector<IdGen<SuperConvGroup>::Id> group_ids;
  std::vector<uint8_t> members_known;
  IndexLists members;
  // Instruction positions by id value from id_base (kNone for an id the code lacks); empty
  // when the ids are too sparse for a table.
  int64_t id_base = 0;
  std::vector<uint32_t> id_index;
  // Instructions by ascending id, and whether the buffers are strictly ascending, so that
  // buffer positions order the copies as the buffers do.
  std::vector<uint32_t> by_id;
  bool buffers_ascending = false;
  // Per instruction, its place in by_id: comparing ranks compares ids.
  std::vector<uint32_t> id_rank;
  // Per buffer of the ledger, the pair its order compares.
  std::vector<BufferKey> buffer_keys;
  // Group positions by id value from group_base (kNone for a group the table lacks); empty
  // when the ids are too sparse for a table.
  uint64_t group_base = 0;
  std::vector<uint32_t> group_index;

  // Per binding, each super convolution's unit and issue order in the solution (nullptr
  // without an entry).
  std::vector<const Unit*> sc_unit;
  std::vector<const std::vector<InstrId>*> sc_order;
  // Scratch: the interconnect groups made; the conflicts of one instruction.
  std::vector<std::pair<IdGen<InterconnectConvGroup>::Id, int32_t>> made;
  struct CopyConflict {
    uint32_t buffer;
    IdGen<Instance>::Id dup;
    uint32_t entry;
  };
  std::vector<CopyConflict> instr_conflicts;
  // Scratch of the binding: the bank entries of one buffer.
  std::vector<const std::pair<const Instance, Bank>*> bank_entries;
  // Scratch of the re-sort of the transfer lists: each instruction with its sort key.
  struct TransferKey {
    int64_t key;
    uint32_t rank;
    uint32_t instr;
  };
  std::vector<TransferKey> transfer_keys;
  // The transfer lists as the last evaluation sorted them: the same instructions, in an order
  // that is usually sorted or nearly so for the next one.
  std::vector<uint32_t> sorted_transfers[3];

  bool BuiltFor(const ListSchedulerTables& t, const SuperConvs& s, const SuperConvGroups& g,
                const Arch& a) const {
    return tables == &t && super_convs == &s && groups == &g && arch == &a;
  }

  void Build(const ListSchedulerTables& t, const SuperConvs& s, const SuperConvGroups& g,
             const Arch& a) {
    tables = &t;
    super_convs = &s;
    groups = &g;
    arch = &a;
    const size_t n = t.InstrCount();
    if (n > 0) {
      const auto [low, high] = std::minmax_element(
          t.ids.begin(), t.ids.end(), [](InstrId x, InstrId y) { return x.value < y.value; });
      const uint64_t range = static_cast<uint64_t>(high->value) - static_cast<uint64_t>(low->value);
      if (range < 4 * static_cast<uint64_t>(n) + 64) {
        id_base = low->value;
        id_index.assign(range + 1, kNone);
        for (uint32_t i = 0; i < n; ++i) {
          id_index[static_cast<uint64_t>(t.ids[i].value) - static_cast<uint64_t>(id_base)] = i;
        }
      }
    }
    by_id.resize(n);
    for (uint32_t i = 0; i < n; ++i) by_id[i] = i;
    std::sort(by_id.begin(), by_id.end(),
              [&t](uint32_t x, uint32_t y) { return t.ids[x] < t.ids[y]; });
    id_rank.resize(n);
    for (uint32_t r = 0; r < n; ++r) id_rank[by_id[r]] = r;
    buffers_ascending = true;
    for (size_t b = 1; b < t.BufferCount(); ++b) {
      if (!(t.buffers[b - 1] < t.buffers[b])) buffers_ascending = false;
    }
    buffer_keys.clear();
    for (const buffer::XBuf& b : t.buffers)
      buffer_keys.push_back(list_scheduler_internal::KeyOf(b));

    for (const auto& entry : s) sc_ids.push_back(entry.first);
    std::sort(sc_ids.begin(), sc_ids.end());
    for (IdGen<SuperConv>::Id id : sc_ids) {
      const SuperConv& super_conv = s.at(id);
      sc.push_back(&super_conv);
      // Where pairing fails, ActUnitOf throws when the acts are bound, so a zero count is never
      // kept to be divided by.
      const bool pairs =
          CountOf(a, Module::ACTIVATION) >= 1 &&
          (super_conv.type == Module::CONVOLUTION || super_conv.type == Module::DW_CONVOLUTION);
      const int count = pairs ? CountPerAct(a, super_conv.type) : 0;
      per_act.push_back(count >= 1 ? count : kPerActUnknown);
      acts.AddRow();
      bool known = true;
      for (InstrId act : super_conv.acts) {
        const uint32_t i = Position(act, t);
        if (i == kNone) known = false;
        acts.Add(i);
      }
      acts_known.push_back(known ? 1 : 0);
    }
    acts.Finish();
    for (const auto& entry : g) group_ids.push_back(entry.first);
    std::sort(group_ids.begin(), group_ids.end());
    for (IdGen<SuperConvGroup>::Id id : group_ids) {
      members.AddRow();
      bool known = true;
      for (IdGen<SuperConv>::Id member : g.at(id).super_convs) {
        const uint32_t p = SuperConvPosition(member);
        if (p == kNone) known = false;
        members.Add(p);
      }
      members_known.push_back(known ? 1 : 0);
    }
    members.Finish();
    if (!group_ids.empty()) {
      const uint64_t range = group_ids.back() - group_ids.front();
      if (range < 4 * static_cast<uint64_t>(group_ids.size()) + 64) {
        group_base = group_ids.front();
        group_index.assign(range + 1, kNone);
        for (uint32_t g = 0; g < group_ids.size(); ++g) group_index[group_ids[g] - group_base] = g;
      }
    }
  }

  // The position of an instruction, kNone for an id the code lacks.
  uint32_t Position(InstrId id, const ListSchedulerTables& t) const {
    if (id_index.empty()) return t.IndexOf(id);
    const uint64_t offset = static_cast<uint64_t>(id.value) - static_cast<uint64_t>(id_base);
    return offset < id_index.size() ? id_index[offset] : kNone;
  }
  // The same, throwing as ListSchedulerTables::At for an unknown id.
  uint32_t At(InstrId id, const ListSchedulerTables& t) const {
    const uint32_t i = Position(id, t);
    return i != kNone ? i : t.At(id);
  }
  uint32_t SuperConvPosition(IdGen<SuperConv>::Id id) const {
    const auto it = std::lower_bound(sc_ids.begin(), sc_ids.end(), id);
    return it != sc_ids.end() && *it == id ? static_cast<uint32_t>(it - sc_ids.begin()) : kNone;
  }
  uint32_t GroupPosition(IdGen<SuperConvGroup>::Id id) const {
    if (!group_index.empty()) {
      const uint64_t offset = id - group_base;
      return offset < group_index.size() ? group_index[offset] : kNone;
    }
    const auto it = std::lower_bound(group_ids.begin(), group_ids.end(), id);
    return it != group_ids.end() && *it == id ? static_cast<uint32_t>(it - group_ids.begin())
                                              : kNone;
  }
};

}  // namespace nyra::compile::schedule
