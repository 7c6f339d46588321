// Building the list scheduler's tables of a code from its ledgers and dependency sets.
#include "virtual/scheduling/list_scheduler_tables.h"

#include <glog/logging.h>

#include <algorithm>
#include <type_traits>
#include <variant>

#include "virtual/instruction_queries.h"

namespace nyra::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::InstrId;
using instructions::InstructionVariant;

// The kinds that join their unit's list only when their last predecessor finishes.
bool JoinsWhenReady(const InstructionVariant& instr) {
  // The answer depends only on which alternative the variant holds, never on the instruction's
  // fields, so it can be stored once per instruction in joins_when_ready.
  return std::visit(
      [](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        return std::is_same_v<T, instructions::StoreTile> ||
               std::is_same_v<T, instructions::MatMulStoreTile> ||
               std::is_same_v<T, instructions::MatMulStoreWeight> ||
               std::is_same_v<T, instructions::DummyStore<buffer::WBuf>> ||
               std::is_same_v<T, instructions::DummyStore<buffer::DBuf>>;
      },
      instr);
}

// Sizes the counting array in the constructor, so it must stay one above the largest value
// NumberingGroup returns.
constexpr int kNumberingGroups = 5;
// The block of the numbering an instruction of the module goes in, in the order the event
// loop visits the units: convolutions (a depthwise convolution may run on a convolution unit),
// acts, loads (a weight load may run on a tile loader), stores; the kinds no unit runs last.
int NumberingGroup(Module module) {
  switch (module) {
    case Module::CONVOLUTION:
    case Module::DW_CONVOLUTION:
      return 0;
    case Module::ACTIVATION:
      return 1;
    case Module::LOAD_TILE:
    case Module::LOAD_WEIGHT:
      return 2;
    case Module::STORE_TILE:
      return 3;
    case Module::MERGE:
    case Module::PERMUTATOR:
      break;
  }
  return 4;
}

// Like map.at(), but the caller picks the text of the std::out_of_range. The result refers into
// the map and lives only as long as its entry.
template <typename Map>
const typename Map::mapped_type& AtOrThrow(const Map& map, const typename Map::key_type& key,
                                           const char* what) {
  const auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range(what);
  return it->second;
}

}  // namespace

// The steps build on each other: At() needs the numbering, BufferIndexOf() and AccIndexOf() need
// their sorted arrays, and the per-instruction rows are packed only once the six index lists are
// finished. An inconsistent ledger or dependency set ends construction with an exception.
ListSchedulerTables::ListSchedulerTables(const Code& code, const SuperConvs& super_convs,
                                         const CompTraitsMap& comp_traits,
                                         const DependencyTable& predecessors_of,
                                         const DependencyTable& successors_of,
                                         const BufferLedger& buffer_ledger,
                                         const LatencyLedger& latency_ledger) {
  // The hash map needs its empty key before any insertion. Id 0 is thereby reserved and can never
  // be stored as an instruction, which is why IndexOf answers for it without a lookup.
  index_of_.set_empty_key(InstrId{0});
  const size_t n = code.program_order.size();
  ids.reserve(n);
  index_of_.resize(n);
  {
    // Numbered by the units that run them, then in program order: a unit's consecutive
    // instructions then lie a few records apart instead of the whole code's interleaving.
    // Counted into place rather than sorted, so that building the tables allocates no scratch.
    const auto group_of = [&code](InstrId id) {
      // An id the code lacks fails below, where it failed before.
      const auto it = code.instructions.find(id);
      return it == code.instructions.end()
                 ? kNumberingGroups - 1
                 : NumberingGroup(instructions::ModuleType(it->second.first));
    };
    // Holds the group sizes first, then each group's first free index. Sizes {3, 2, 1, 1, 0}
    // become {0, 3, 5, 6, 7}: the exchange leaves the running total in the slot and adds the old
    // size to it.
    uint32_t next[kNumberingGroups] = {};
    for (InstrId id : code.program_order) ++next[group_of(id)];
    uint32_t first = 0;
    for (uint32_t& g : next) first += std::exchange(g, first);
    ids.resize(n);
    in_program_order.reserve(n);
    for (InstrId id : code.program_order) {
      // Taking the next index of the group while walking in program order keeps that order within
      // each group.
      const uint32_t i = next[group_of(id)]++;
      index_of_[id] = i;
      ids[i] = id;
      in_program_order.push_back(i);
    }
  }

  for (const XBuf& b : buffer_ledger.root_buffers_) {
    const Memory memory = buffer::BufType(b);
    // Accumulators get a numbering of their own below. Skipping them before the first push_back
    // keeps the parallel buffer arrays aligned, one entry in each per index.
    if (memory == Memory::ACC_MEM) continue;
    buffers.push_back(b);
    buffer_is_data.push_back(memory == Memory::DATA_MEM);
    buffer_is_weight.push_back(memory == Memory::WEIGHT_MEM);
    buffer_size.push_back(buffer_ledger.buf_traits_.at(b).size);
    const auto producers = buffer_ledger.buffer_producers_.find(b);
    // -1 means the ledger has no entry for the buffer, as distinct from 0 for an entry with an
    // empty set.
    buffer_producers.push_back(producers == buffer_ledger.buffer_producers_.end()
                                   ? -1
                                   : static_cast<int32_t>(producers->second.size()));
    const auto consumers = buffer_ledger.buffer_consumers_.find(b);
    buffer_consumers.push_back(consumers == buffer_ledger.buffer_consumers_.end()
                                   ? -1
                                   : static_cast<int32_t>(consumers->second.size()));
  }
  // The ledger keeps its list ascending; the lookups below rely on it.
  CHECK(std::is_sorted(buffers.begin(), buffers.end()));

  // Both ledgers must have an entry for every instruction, even an empty one. The same accumulator
  // is usually met several times here, as a write and as a read, and is reduced to one entry after
  // the sort.
  for (InstrId id : code.program_order) {
    for (const buffer::ABuf& a : AtOrThrow(buffer_ledger.instr_acc_reads_, id, "unordered_map::at"))
      accumulators.push_back(a);
    for (const buffer::ABuf& a :
         AtOrThrow(buffer_ledger.instr_acc_writes_, id, "unordered_map::at"))
      accumulators.push_back(a);
  }
  std::sort(accumulators.begin(), accumulators.end());
  accumulators.erase(std::unique(accumulators.begin(), accumulators.end()), accumulators.end());

  instrs.resize(n);
  num_predecessors.assign(n, 0);
  static const std::set<InstrId> kNoIds;
  // Runs in index order, and each index list gets exactly one AddRow per pass, even for an empty
  // set; otherwise row i would no longer belong to instruction i.
  for (uint32_t i = 0; i < n; ++i) {
    const InstrId id = ids[i];
    const InstructionVariant& instr = code.instructions.at(id).first;
    Instr& info = instrs[i];
    const LatencyLedger::Traits& latency =
        AtOrThrow(latency_ledger.traits, id, "unordered_map::at");
    info.module_latency = latency.module_latency;
    info.data_latency = latency.data_latency;
    info.module = instructions::ModuleType(instr);
    info.is_merge = std::holds_alternative<instructions::MergeSubTiles>(instr);
    info.joins_when_ready = JoinsWhenReady(instr);
    info.is_weight_dummy_store =
        std::holds_alternative<instructions::DummyStore<buffer::WBuf>>(instr);
    // Without a super convolution the field keeps its initial value. StartInstr copies the count
    // into acc_reads_left_ when an accumulator is first given a bank, and throws if it is
    // negative.
    if (const auto traits = comp_traits.find(id); traits != comp_traits.end()) {
      if (const auto sc = super_convs.find(traits->second.super_conv); sc != super_convs.end()) {
        info.super_conv_acts = static_cast<int32_t>(sc->second.acts.size());
      }
    }
    // Merges still get an index and rows; they are only left out of this count.
    if (!info.is_merge) ++schedulable_count;

    const auto preds = predecessors_of.find(id);
    const std::set<InstrId>& pred_set = preds == predecessors_of.end() ? kNoIds : preds->second;
    num_predecessors[i] = static_cast<uint32_t>(pred_set.size());
    predecessors.AddRow();
    // At() throws for an id outside the program order, so no dependency is dropped silently and
    // the row is as long as num_predecessors[i] says.
    for (InstrId p : pred_set) predecessors.Add(At(p));
    const auto succs = successors_of.find(id);
    successors.AddRow();
    if (succs != successors_of.end()) {
      for (InstrId s : succs->second) successors.Add(At(s));
    }

    const auto add_buffers = [this](IndexLists& lists, const std::set<XBuf>& set) {
      lists.AddRow();
      for (const XBuf& b : set) {
        const uint32_t k = BufferIndexOf(b);
        // Also reached for an accumulator listed among the plain reads or writes, since those were
        // left out of buffers.
        if (k == kNone) throw std::out_of_range("map::at");
        lists.Add(k);
      }
    };
    add_buffers(sources, AtOrThrow(buffer_ledger.instr_reads_, id, "unordered_map::at"));
    add_buffers(destinations, AtOrThrow(buffer_ledger.instr_writes_, id, "unordered_map::at"));
    const auto add_accs = [this](IndexLists& lists, const std::set<buffer::ABuf>& set) {
      lists.AddRow();
      // The lookup always succeeds, because accumulators was gathered from these same sets.
      for (const buffer::ABuf& a : set) lists.Add(AccIndexOf(a));
    };
    add_accs(acc_sources, buffer_ledger.instr_acc_reads_.at(id));
    add_accs(acc_destinations, buffer_ledger.instr_acc_writes_.at(id));
  }
  // Walks in program order rather than index order, so the transfer lists and weight_dummy_stores
  // come out in program order.
  for (uint32_t i : in_program_order) {
    switch (instrs[i].module) {
      case Module::LOAD_WEIGHT:
        transfers[0].push_back(i);
        break;
      case Module::LOAD_TILE:
        transfers[1].push_back(i);
        break;
      case Module::STORE_TILE:
        transfers[2].push_back(i);
        break;
      case Module::CONVOLUTION:
      case Module::DW_CONVOLUTION:
      case Module::ACTIVATION:
      case Module::MERGE:
      case Module::PERMUTATOR:
        break;
    }
    if (instrs[i].is_weight_dummy_store) weight_dummy_stores.push_back(i);
  }
  predecessors.Finish();
  successors.Finish();
  sources.Finish();
  destinations.Finish();
  acc_sources.Finish();
  acc_destinations.Finish();

  // The position in this array becomes the position in InstrRows::bounds, so the order must agree
  // with the kSources to kAccDestinations constants used to pick a row.
  const IndexLists* lists[6] = {&sources,      &destinations, &successors,
                                &predecessors, &acc_sources,  &acc_destinations};
  rows.resize(n);
  size_t items = 0;
  for (const IndexLists* list : lists) items += list->ItemCount();
  row_items.reserve(items);
  // Packs the six rows of an instruction side by side; list l spans bounds[l] up to, not
  // including, bounds[l + 1]. With 2 sources, 1 destination, 3 successors, 1 predecessor and no
  // accumulators, starting at item 10, the bounds are 10, 12, 13, 16, 17, 17, 17.
  for (uint32_t i = 0; i < n; ++i) {
    InstrRows& r = rows[i];
    for (int l = 0; l < 6; ++l) {
      r.bounds[l] = static_cast<uint32_t>(row_items.size());
      for (uint32_t item : lists[l]->Row(i)) row_items.push_back(item);
    }
    r.bounds[6] = static_cast<uint32_t>(row_items.size());
    // An offset into the sources list alone, not into row_items: StartInstr adds a source's
    // position to it to find that read's slot in source_choice_.
    r.first_source = sources.RowStart(i);
  }
  first_item.resize(n);
  for (uint32_t i = 0; i < n; ++i) first_item[i] = rows[i].bounds[0];
}

uint32_t ListSchedulerTables::IndexOf(InstrId id) const {
  // The empty key must not be passed to find().
  if (id == InstrId{0}) return kNone;
  const auto it = index_of_.find(id);
  return it == index_of_.end() ? kNone : it->second;
}

// For callers that require the id to be in the code; IndexOf reports a missing one as kNone
// instead.
uint32_t ListSchedulerTables::At(InstrId id) const {
  const uint32_t i = IndexOf(id);
  if (i == kNone) throw std::out_of_range("unordered_map::at");
  return i;
}

// Binary search over the ascending array. lower_bound stops at the first entry not less than the
// buffer, so the equality test is needed: among 2, 5, 9, a search for 5 gives index 1, while 6
// stops at 9 and gives kNone.
uint32_t ListSchedulerTables::BufferIndexOf(const XBuf& buffer) const {
  const auto it = std::lower_bound(buffers.begin(), buffers.end(), buffer);
  if (it == buffers.end() || *it != buffer) return kNone;
  return static_cast<uint32_t>(it - buffers.begin());
}

// Relies on accumulators being sorted and free of duplicates, so that each one has a single index.
uint32_t ListSchedulerTables::AccIndexOf(const buffer::ABuf& acc) const {
  const auto it = std::lower_bound(accumulators.begin(), accumulators.end(), acc);
  if (it == accumulators.end() || *it != acc) return kNone;
  return static_cast<uint32_t>(it - accumulators.begin());
}

}  // namespace nyra::compile::schedule
