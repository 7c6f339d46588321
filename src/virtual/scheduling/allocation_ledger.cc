#include "virtual/scheduling/allocation_ledger.h"

#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/interconnect_conv_group.h"

namespace nyra::compile::schedule {
namespace {

using buffer::ABuf;
using buffer::BufType;
using instructions::InstructionVariant;

bool IsSpill(const buffer::XBuf& b) { return std::holds_alternative<buffer::SBuf>(b); }
bool IsAcc(const buffer::XBuf& b) { return std::holds_alternative<ABuf>(b); }

// FNV-1a over the eight bytes of every value, lowest byte first. A zero byte leaves the hash
// as it is before its multiplication, so the zero bytes above a value's highest nonzero one
// fold into one multiplication by a power of the prime: most values mixed here (kinds, list
// lengths, buffer numbers) fill one or two bytes.
class Fnv {
 public:
  void Mix(uint64_t v) {
    const int bytes = (71 - std::countl_zero(v)) / 8;
    for (int k = 0; k < bytes; ++k) {
      h_ ^= (v >> (8 * k)) & 0xff;
      h_ *= kPrime;
    }
    h_ *= kPowers[static_cast<size_t>(8 - bytes)];
  }
  uint64_t value() const { return h_; }

 private:
  static constexpr uint64_t kPrime = 1099511628211ULL;
  static constexpr std::array<uint64_t, 9> kPowers = [] {
    std::array<uint64_t, 9> powers{1};
    for (size_t m = 1; m < powers.size(); ++m) powers[m] = powers[m - 1] * kPrime;
    return powers;
  }();
  uint64_t h_ = 1469598103934665603ULL;
};

template <typename T>
void SortUnique(std::vector<T>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

void AllocationLedger::AddPair(std::unordered_map<XBuf, Counts>& pairs, const XBuf& x,
                               const XBuf& y, int sign) {
  for (const auto& [from, to] : {std::pair{x, y}, std::pair{y, x}}) {
    const auto outer = pairs.try_emplace(from).first;
    const auto inner = outer->second.try_emplace(to, 0).first;
    inner->second += sign;
    if (inner->second != 0) continue;
    outer->second.erase(inner);
    if (outer->second.empty()) pairs.erase(outer);
  }
}

// The entry's buffers enter (sign 1) or leave (sign -1) the table of defined buffers, and
// (TakePairs) the table of pairs. Pairs are those of BufferLedger::Populate over the buffers as
// written: every source with every destination, every source with every source and every
// destination with every destination (both orders), of one memory with banks, not the same
// buffer.
void AllocationLedger::Take(Entry& entry, int sign) {
  for (const auto& [buf, size] : entry.sized) {
    if (sign < 0) {
      traits_.erase(buf);
      continue;
    }
    const bool ok = traits_.emplace(buf, Traits{size, buf}).second;
    CHECK(ok);
  }
}

void AllocationLedger::TakePairs(const Entry& entry, int sign) {
  if (entry.merge) return;
  const auto pair = [&](const XBuf& x, const XBuf& y) {
    const Memory memory = BufType(x);
    if (memory != BufType(y) || memory == Memory::ACC_MEM || memory == Memory::DDR_MEM || x == y) {
      return;
    }
    CHECK(memory == Memory::DATA_MEM || memory == Memory::WEIGHT_MEM);
    AddPair(raw_pairs_, x, y, sign);
  };
  for (const XBuf& s : entry.sources) {
    for (const XBuf& d : entry.destinations) pair(s, d);
  }
  for (const XBuf& s : entry.sources) {
    for (const XBuf& other : entry.sources) pair(s, other);
  }
  for (const XBuf& d : entry.destinations) {
    for (const XBuf& other : entry.destinations) pair(d, other);
  }
}

// The roots the entry reads and writes, by the rules of BufferLedger::Populate: spill buffers
// have none; an accumulator the instruction also writes is not read.
int32_t AllocationLedger::SlotOf(const XBuf& root) {
  const auto [it, inserted] = slot_of_.try_emplace(root, static_cast<int32_t>(slot_of_.size()));
  if (inserted) {
    slots_in_order_.emplace(root, it->second);
    root_of_slot_.push_back(root);
  }
  return it->second;
}

void AllocationLedger::Derive(Entry& entry) {
  Uses& uses = entry.uses;
  uses = Uses{};
  for (const XBuf& d : entry.destinations) {
    if (IsSpill(d)) continue;
    const XBuf& root = traits_.at(d).root;
    if (IsAcc(d)) {
      uses.acc_writes.push_back(std::get<ABuf>(root));
    } else {
      uses.writes.push_back(root);
    }
  }
  SortUnique(uses.acc_writes);
  SortUnique(uses.writes);
  for (const XBuf& s : entry.sources) {
    if (IsSpill(s)) continue;
    const XBuf& root = traits_.at(s).root;
    if (IsAcc(s)) {
      const ABuf acc = std::get<ABuf>(root);
      if (std::binary_search(uses.acc_writes.begin(), uses.acc_writes.end(), acc)) continue;
      uses.acc_reads.push_back(acc);
    } else {
      uses.reads.push_back(root);
    }
  }
  SortUnique(uses.acc_reads);
  SortUnique(uses.reads);
  for (const XBuf& b : uses.reads) uses.slots.push_back(SlotOf(b));
  for (const XBuf& b : uses.writes) uses.slots.push_back(SlotOf(b));
  for (const ABuf& b : uses.acc_reads) uses.slots.push_back(SlotOf(b));
  for (const ABuf& b : uses.acc_writes) uses.slots.push_back(SlotOf(b));
}

// Every ordered pair of different roots of a group's parallel reads, entered in both
// directions, as AddParallelDataBuffers and AddParallelWeightBuffers enter them.
void AllocationLedger::Count(const std::vector<XBuf>& set, int sign) {
  for (const XBuf& x : set) {
    for (const XBuf& y : set) {
      if (x != y) AddPair(parallel_pairs_, x, y, sign);
    }
  }
}

void AllocationLedger::Update(const Code& code, const Solution& solution,
                              const std::vector<InstrId>* touched) {
  const bool first = seen_ == 0;
  ++seen_;
  if (touched != nullptr) {
    for (InstrId id : *touched) {
      if (const auto it = entries_.find(id); it != entries_.end()) it->second.touched = seen_;
    }
  }
  // 1. Every instruction listed again; those whose buffers differ from the last update's (or
  //    that are new) are taken again, their old state set aside to be taken away.
  std::vector<std::pair<InstrId, Entry>> gone;
  std::vector<InstrId> changed;
  std::vector<const Entry*> rooting;
  std::vector<InstrId> rooting_ids;
  in_order_.clear();
  in_order_.reserve(code.program_order.size());
  std::vector<XBuf> sources;
  std::vector<XBuf> destinations;
  Fnv form;
  Fnv shape;
  uint64_t numbered = 0;
  // Each buffer is numbered by its first appearance in this update, through the listed slot
  // that its entries keep for it.
  const auto mix_list = [&](const std::vector<XBuf>& list, const int32_t* slot) {
    form.Mix(list.size());
    shape.Mix(list.size());
    for (const XBuf& b : list) {
      const size_t k = static_cast<size_t>(*slot++);
      Numbering& n = numbering_[k];
      if (n.update != seen_) {
        n.update = seen_;
        n.number = numbered++;
      }
      form.Mix(b.index());
      form.Mix(n.number);
      shape.Mix(b.index());
      shape.Mix(std::visit([](const auto& held) { return static_cast<uint64_t>(held.id); }, b));
    }
  };
  int64_t position = 0;
  // The entries in the program order of the last update, taken in turn while the code follows
  // it: a rewrite moves, inserts or erases a few instructions of a long code, and every other
  // instruction is found where the last one after it stood, without a lookup. After an
  // instruction found by lookup the walk goes on after its old position.
  std::vector<std::pair<InstrId, Entry*>> last_order = std::move(last_order_.entries);
  last_order_.entries.clear();
  std::vector<std::pair<InstrId, Entry*>> now_order;
  now_order.reserve(code.program_order.size());
  size_t next = 0;
  constexpr size_t kAhead = 16;
  constexpr size_t kListsAhead = 8;
  constexpr size_t kNumbersAhead = 3;
  for (InstrId id : code.program_order) {
    Entry* held = nullptr;
    bool inserted = false;
    if (next < last_order.size() && last_order[next].first == id) {
      held = last_order[next].second;
      ++next;
    } else {
      const auto found = entries_.try_emplace(id);
      held = &found.first->second;
      inserted = found.second;
      if (!inserted && held->position >= 0) next = static_cast<size_t>(held->position) + 1;
    }
    // Read ahead in three steps, each once the one before has come in: the entries, the
    // lists they hold, and the numbering records of the buffers they list.
    if (next + kAhead < last_order.size()) {
      const char* ahead = reinterpret_cast<const char*>(last_order[next + kAhead].second);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
      __builtin_prefetch(ahead + 128);
    }
    if (next + kListsAhead < last_order.size()) {
      const Entry& ahead = *last_order[next + kListsAhead].second;
      __builtin_prefetch(ahead.sources.data());
      __builtin_prefetch(ahead.destinations.data());
      __builtin_prefetch(ahead.listed_slots.data());
    }
    if (next + kNumbersAhead < last_order.size()) {
      for (const int32_t k : last_order[next + kNumbersAhead].second->listed_slots) {
        __builtin_prefetch(&numbering_[static_cast<size_t>(k)]);
      }
    }
    now_order.emplace_back(id, held);
    // An instruction that no rewrite named is as the last update found it.
    const bool read = inserted || touched == nullptr || held->touched == seen_;
    const InstructionVariant* instr = nullptr;
    if (read) {
      instr = &code.instructions.at(id).first;
      sources.clear();
      destinations.clear();
      instructions::ForEachSource(*instr, [&sources](const XBuf& b) { sources.push_back(b); });
      instructions::ForEachDestination(
          *instr, [&destinations](const XBuf& b) { destinations.push_back(b); });
    }
    Entry& entry = *held;
    if (read && (inserted || entry.sources != sources || entry.destinations != destinations)) {
      if (!inserted) gone.emplace_back(id, std::move(entry));
      entry = Entry{};
      entry.kind = instr->index();
      entry.sources = sources;
      entry.destinations = destinations;
      for (const std::vector<XBuf>* list : {&sources, &destinations}) {
        for (const XBuf& b : *list) {
          const auto [slot, fresh] =
              listed_slot_of_.try_emplace(b, static_cast<int32_t>(listed_slot_of_.size()));
          if (fresh) {
            numbering_.emplace_back();
          }
          entry.listed_slots.push_back(slot->second);
        }
      }
      for (const auto& [buf, size] : instructions::GetSizedDestinations(*instr)) {
        entry.sized.emplace_back(buf, size);
      }
      if (const auto* merge = std::get_if<instructions::MergeSubTiles>(instr)) {
        entry.merge = true;
        entry.root_of = merge->dest;
        entry.re_rooted.assign(merge->inputs.begin(), merge->inputs.end());
      }
      std::visit(
          [&entry](const auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, instructions::Convolution> ||
                          std::is_same_v<T, instructions::DWConvolution> ||
                          std::is_same_v<T, instructions::MatMul>) {
              if (i.acc.id != 0) {
                entry.root_of = i.dest;
                entry.re_rooted = {XBuf(i.acc)};
              }
            }
          },
          *instr);
      changed.push_back(id);
    }
    entry.seen = seen_;
    entry.position = position++;
    form.Mix(entry.kind);
    shape.Mix(entry.kind);
    shape.Mix(static_cast<uint64_t>(id.value));
    mix_list(entry.sources, entry.listed_slots.data());
    mix_list(entry.destinations, entry.listed_slots.data() + entry.sources.size());
    if (!entry.re_rooted.empty()) {
      rooting.push_back(&entry);
      rooting_ids.push_back(id);
    }
    in_order_.push_back(&entry.uses);
  }
  digest_ = {form.value(), shape.value()};
  // The instructions that left the code: those of `touched` that it no longer holds, else (or
  // when some other one left) every entry this update did not see.
  if (touched != nullptr && entries_.size() > in_order_.size()) {
    for (InstrId id : *touched) {
      const auto it = entries_.find(id);
      if (it == entries_.end() || it->second.seen == seen_) continue;
      gone.emplace_back(it->first, std::move(it->second));
      entries_.erase(it);
    }
  }
  if (entries_.size() > in_order_.size()) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.seen == seen_) {
        ++it;
        continue;
      }
      gone.emplace_back(it->first, std::move(it->second));
      it = entries_.erase(it);
    }
  }

  // 2. Buffers and pairs: the old states leave before the new ones enter, so that a buffer
  //    whose definition moves to another instruction is defined once. A buffer defined again
  //    keeps the root it had; step 3 sets roots again where they may have changed.
  std::unordered_map<XBuf, XBuf> gone_roots;
  for (const auto& [id, entry] : gone) {
    for (const auto& [buf, size] : entry.sized) {
      const auto t = traits_.find(buf);
      gone_roots.emplace(buf, t != traits_.end() ? t->second.root : buf);
    }
  }
  for (auto& [id, entry] : gone) Take(entry, -1);
  for (InstrId id : changed) Take(entries_.at(id), 1);
  // The new pairs are counted before the old ones leave: a pair that an instruction taken again
  // still makes keeps its entry instead of being removed and made again.
  for (InstrId id : changed) TakePairs(entries_.at(id), 1);
  for (const auto& [id, entry] : gone) TakePairs(entry, -1);
  bool recompute = first || rooting_ids != rooting_ids_;
  for (InstrId id : changed) {
    for (const auto& [buf, size] : entries_.at(id).sized) {
      const auto g = gone_roots.find(buf);
      if (g == gone_roots.end()) {
        recompute = recompute || involved_.contains(buf);
        continue;
      }
      traits_.at(buf).root = g->second;
      gone_roots.erase(g);
    }
  }
  // Buffers no longer defined: roots change when one of them was re-pointed or named by an
  // instruction that sets roots.
  for (const auto& [buf, root] : gone_roots) {
    recompute = recompute || root != buf || involved_.contains(buf);
  }

  // 3. Roots, from the last instruction to the first as Populate sets them; the buffers whose
  //    root changed make their users derive their roots again. The roots stay as they are
  //    when the instructions that set roots are the same ones in the same order and set the
  //    same roots, and every buffer they name is still defined.
  retaken_ = 0;
  for (InstrId id : changed) {
    entries_.at(id).derived = seen_;
    ++retaken_;
  }
  if (!recompute) {
    std::unordered_map<InstrId, const Entry*> old_form;
    for (const auto& [id, entry] : gone) old_form.emplace(id, &entry);
    for (InstrId id : changed) {
      const Entry& now = entries_.at(id);
      const auto old = old_form.find(id);
      const bool sets_roots = !now.re_rooted.empty();
      if (old == old_form.end()) {
        recompute = recompute || sets_roots;
      } else if (sets_roots || !old->second->re_rooted.empty()) {
        recompute = recompute || old->second->root_of != now.root_of ||
                    old->second->re_rooted != now.re_rooted;
      }
    }
  }
  if (recompute) {
    Reroot(rooting);
    rooting_ids_ = std::move(rooting_ids);
  }

  // 4. Uses of the instructions taken again, in program order so that a failure names the
  //    first; groups of those and of the instructions that left are counted again.
  std::set<Solution::InterconnectId> groups;
  const auto touch_group = [&](InstrId id) {
    const auto g = solution.interconnect_group_of.find(id);
    if (g != solution.interconnect_group_of.end()) groups.insert(g->second);
  };
  if (recompute) {
    for (InstrId id : code.program_order) {
      Entry& entry = entries_.at(id);
      if (entry.derived != seen_) continue;
      Derive(entry);
      touch_group(id);
    }
  } else {
    for (InstrId id : changed) {
      Derive(entries_.at(id));
      touch_group(id);
    }
  }
  for (const auto& [id, entry] : gone) touch_group(id);
  if (first) {
    for (const auto& [id, group] : solution.interconnect_groups) groups.insert(id);
  }
  CountGroups(groups, solution);
  last_order_.entries = std::move(now_order);
}

void AllocationLedger::Reroot(const std::vector<const Entry*>& rooting) {
  std::unordered_map<XBuf, XBuf> before;
  before.reserve(re_rooted_.size());
  for (const XBuf& x : re_rooted_) {
    const auto t = traits_.find(x);
    if (t == traits_.end()) continue;
    before.emplace(x, t->second.root);
    t->second.root = x;
  }
  std::vector<XBuf> re_rooted;
  for (auto e = rooting.rbegin(); e != rooting.rend(); ++e) {
    const XBuf root = traits_.at((*e)->root_of).root;
    for (const XBuf& x : (*e)->re_rooted) {
      traits_.at(x).root = root;
      re_rooted.push_back(x);
    }
  }
  SortUnique(re_rooted);
  std::erase_if(re_rooted, [this](const XBuf& x) { return traits_.at(x).root == x; });
  std::unordered_set<XBuf> moved;
  const auto check_root = [&](const XBuf& x, const XBuf& old_root) {
    const auto t = traits_.find(x);
    if (t != traits_.end() && t->second.root == old_root) return;
    moved.insert(x);
  };
  for (const auto& [x, old_root] : before) check_root(x, old_root);
  for (const XBuf& x : re_rooted_) {
    if (!before.contains(x)) check_root(x, x);
  }
  for (const XBuf& x : re_rooted) {
    if (!before.contains(x)) check_root(x, x);
  }
  // The instructions that list a buffer whose root changed.
  if (!moved.empty()) {
    for (auto& [id, entry] : entries_) {
      if (entry.derived == seen_) continue;
      const auto lists = [&moved](const std::vector<XBuf>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&moved](const XBuf& b) { return moved.contains(b); });
      };
      if (!lists(entry.sources) && !lists(entry.destinations)) continue;
      entry.derived = seen_;
      ++retaken_;
    }
  }
  if (!moved.empty() || re_rooted != re_rooted_) {
    members_.clear();
    for (const XBuf& x : re_rooted) members_[traits_.at(x).root].push_back(x);
  }
  re_rooted_ = std::move(re_rooted);
  involved_.clear();
  for (const Entry* e : rooting) {
    involved_.insert(e->root_of);
    involved_.insert(e->re_rooted.begin(), e->re_rooted.end());
  }
}

// The parallel reads of the groups of two or more convolutions, for the groups named.
void AllocationLedger::CountGroups(const std::set<Solution::InterconnectId>& groups,
                                   const Solution& solution) {
  for (const Solution::InterconnectId gid : groups) {
    const auto found = solution.interconnect_groups.find(gid);
    GroupReads reads;
    if (found != solution.interconnect_groups.end() && found->second.convs.size() >= 2) {
      for (InstrId conv : found->second.convs) {
        for (const XBuf& b : UsesOf(conv).reads) {
          if (std::holds_alternative<buffer::DBuf>(b)) reads.data.push_back(b);
          if (std::holds_alternative<buffer::WBuf>(b)) reads.weights.push_back(b);
        }
      }
      SortUnique(reads.data);
      SortUnique(reads.weights);
    }
    GroupReads& old = groups_[gid];
    if (old.data == reads.data && old.weights == reads.weights) continue;
    Count(old.data, -1);
    Count(old.weights, -1);
    Count(reads.data, 1);
    Count(reads.weights, 1);
    old = std::move(reads);
  }
}

const AllocationLedger::Uses& AllocationLedger::UsesOf(InstrId id) const {
  return entries_.at(id).uses;
}

int64_t AllocationLedger::PositionOf(InstrId id) const {
  const Entry& entry = entries_.at(id);
  if (entry.seen != seen_) throw std::out_of_range("instruction not in the code");
  return entry.position;
}

int32_t AllocationLedger::SizeOf(const XBuf& buf) const { return traits_.at(buf).size; }

buffer::XBuf AllocationLedger::AliasOf(const XBuf& buf) const { return traits_.at(buf).root; }

std::vector<buffer::XBuf> AllocationLedger::IncompatibleOf(const XBuf& root) const {
  std::vector<XBuf> list;
  AnyIncompatible(root, [&list](const XBuf& other) {
    list.push_back(other);
    return false;
  });
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace nyra::compile::schedule
