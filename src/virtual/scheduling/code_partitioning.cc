// Splitting a partition into part partitions and merging searched parts back.
#include "virtual/scheduling/code_partitioning.h"

#include <glog/logging.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include "base/safe_file_name.h"
#include "virtual/def_use_graph.h"
#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/schedule_id.h"
#include "virtual/scheduling/super_conv_ledger.h"

namespace nyra::compile::schedule::partitioning {
namespace {

using buffer::XBuf;
using instructions::InstructionVariant;
using Part = schedule::Partition;

// Picks the instructions from which both closure passes start. MatMul is not among them, so a
// MatMul in a part pulls nothing in by itself.
bool IsConvOrDwConv(const InstructionVariant& instr) {
  return std::holds_alternative<instructions::Convolution>(instr) ||
         std::holds_alternative<instructions::DWConvolution>(instr);
}

// DBuf and WBuf are the two buffer kinds for which CreatePartition emits dummies, so a new kind
// there has to be added here and in IsDummyStore too, or Merge would keep its dummies as real
// instructions.
bool IsDummyLoad(const InstructionVariant& instr) {
  return std::holds_alternative<instructions::DummyLoad<buffer::DBuf>>(instr) ||
         std::holds_alternative<instructions::DummyLoad<buffer::WBuf>>(instr);
}

bool IsDummyStore(const InstructionVariant& instr) {
  return std::holds_alternative<instructions::DummyStore<buffer::DBuf>>(instr) ||
         std::holds_alternative<instructions::DummyStore<buffer::WBuf>>(instr);
}

// Which instructions each instruction reaches through the buffers it writes, directly or
// indirectly: one bit row per instruction, indexed by program position. Producers precede
// their readers, so one backward walk over the program closes the relation.
class Reachability {
 public:
  // Needs program_order to put each reader after its producer: a row is final once its own turn
  // has passed, so a reader placed earlier would be merged in before its row was filled. An
  // instruction's own bit is not set in its row.
  Reachability(const Code& code, const DefUseGraph& def_use)
      : words_((code.program_order.size() + 63) / 64) {
    size_t n = 0;
    for (const InstrId id : code.program_order) {
      index_.emplace(id, n++);
      ids_.push_back(id);
    }
    // The rows lie end to end in one vector, so memory grows with the square of the code length:
    // 6400 instructions take 100 words a row, 640,000 words or about 5 MB in all.
    rows_.assign(n * words_, 0);
    // Testing before the decrement lets the unsigned index reach 0 and stop there, and skips the
    // loop for an empty code.
    for (size_t x = n; x-- > 0;) {
      uint64_t* row = Row(x);
      const auto [first, last] = def_use.successors.equal_range(ids_[x]);
      for (auto it = first; it != last; ++it) {
        const size_t y = index_.at(it->second);
        // The reader at position 70, for example, is bit 6 of word 1. OR-ing in the reader's whole
        // row then adds everything beyond it, so direct successors are enough to get the indirect
        // ones.
        row[y / 64] |= uint64_t{1} << (y % 64);
        const uint64_t* reached = Row(y);
        for (size_t w = 0; w < words_; ++w) row[w] |= reached[w];
      }
    }
  }

  size_t words() const { return words_; }
  // std::out_of_range ("unordered_map::at") for an id the code does not hold.
  size_t IndexOf(InstrId id) const { return index_.at(id); }
  // Whether some instruction reached from `id` has its bit set in `set`.
  bool ReachesAny(InstrId id, const std::vector<uint64_t>& set) const {
    // The set must be words() long and use the same program positions. The instruction's own
    // membership in the set does not count, only what it reaches.
    const uint64_t* row = Row(index_.at(id));
    for (size_t w = 0; w < words_; ++w) {
      if ((row[w] & set[w]) != 0) return true;
    }
    return false;
  }

 private:
  uint64_t* Row(size_t x) { return rows_.data() + x * words_; }
  const uint64_t* Row(size_t x) const { return rows_.data() + x * words_; }

  size_t words_;
  std::unordered_map<InstrId, size_t> index_;
  std::vector<InstrId> ids_;
  std::vector<uint64_t> rows_;
};

// The part being filled: its set, its bit row for the reachability queries, and the
// instructions assigned to any part so far.
struct Filling {
  std::set<InstrId>& part;
  std::vector<uint64_t> bits;
  std::set<InstrId>& assigned;
  const Reachability& reach;

  // True when the instruction was new to the part.
  bool Add(InstrId id) {
    // Looked up before anything is inserted, so an id unknown to the code throws while the part,
    // its bits and `assigned` still agree.
    const size_t index = reach.IndexOf(id);
    // Newness is judged against this part alone. `assigned` is only recorded here, so the loops in
    // ScheduleSplit that must pass over instructions of earlier parts test it before calling.
    if (!part.insert(id).second) return false;
    assigned.insert(id);
    bits[index / 64] |= uint64_t{1} << (index % 64);
    return true;
  }
};

// One pass of the group closure over the part in ascending id, visiting what it adds behind
// the walk position too; true when it added something.
bool SuperConvPass(const Code& code, SuperConvLedger& ledger, const DefUseGraph& def_use,
                   Filling& filling) {
  bool changed = false;
  // Inserting into a std::set leaves its iterators valid, so the part may grow during the walk. At
  // id 20, an added 35 is still visited in this pass, while an added 7 waits for the next one; the
  // caller therefore repeats the pass until it returns false.
  for (auto it = filling.part.begin(); it != filling.part.end(); ++it) {
    if (!IsConvOrDwConv(code.instructions.at(*it).first)) continue;
    for (const SuperConv* super_conv : ledger.SuperConvGroupOf(*it)) {
      // Add stands on the right of |= so that it runs for every conv; a short-circuiting || would
      // stop adding after the first change.
      for (const InstrId conv : super_conv->convs) changed |= filling.Add(conv);
      for (const InstrId act : super_conv->acts) {
        changed |= filling.Add(act);
        const auto [first, last] = def_use.successors.equal_range(act);
        for (auto reader = first; reader != last; ++reader) {
          const InstructionVariant& instr = code.instructions.at(reader->second).first;
          // A merge that reads an act's output comes along because BufferLedger points merge
          // inputs at the merged buffer's root. Without the merge in the part, the part's own
          // ledger would give those sub-tiles different roots than the whole code does.
          if (std::holds_alternative<instructions::MergeSubTiles>(instr)) {
            changed |= filling.Add(reader->second);
          }
        }
      }
    }
  }
  return changed;
}

// Same growing walk as SuperConvPass, with the same need for repetition. One conv brings in its
// whole interconnect group; a conv without a group adds nothing, and a group id missing from
// interconnect_groups throws.
bool InterconnectPass(const Code& code, const Solution& solution, Filling& filling) {
  bool changed = false;
  for (auto it = filling.part.begin(); it != filling.part.end(); ++it) {
    if (!IsConvOrDwConv(code.instructions.at(*it).first)) continue;
    const auto group = solution.interconnect_group_of.find(*it);
    if (group == solution.interconnect_group_of.end()) continue;
    for (const InstrId conv : solution.interconnect_groups.at(group->second).convs) {
      changed |= filling.Add(conv);
    }
  }
  return changed;
}

bool InPart(const Part& part, InstrId id) { return part.code_.instructions.contains(id); }

// The binary search relies on root_buffers_ being sorted ascending, as BufferLedger::Populate
// leaves it. A buffer that shares another's memory area is not a root and gives false.
bool IsRootOf(const Part& part, const XBuf& buf) {
  const std::vector<XBuf>& roots = part.buffer_ledger_.root_buffers_;
  return std::binary_search(roots.begin(), roots.end(), buf);
}

// A super convolution belongs to the part holding the first instruction of its order.
bool SuperConvInPart(const Solution& whole, const Part& part, IdGen<SuperConv>::Id super_conv) {
  // Throws std::out_of_range when the super convolution has no order or an empty one, so callers
  // may pass only ids with a non-empty entry in super_conv_order.
  return InPart(part, whole.super_conv_order.at(super_conv).at(0));
}

// Adds `from` into `to` by the merge rules; see Merge.
void AddInto(Solution& to, const Solution& from, const std::set<InstrId>& dummies) {
  for (const auto& [id, unit] : from.non_conv_unit_of) {
    if (dummies.contains(id)) continue;
    to.non_conv_unit_of.insert({id, unit});
  }
  // These inserts keep an entry that `to` already holds, so where two parts carry the same key,
  // such as the bank of one buffer, the part merged first wins.
  to.super_conv_unit_of.insert(from.super_conv_unit_of.begin(), from.super_conv_unit_of.end());
  to.bank_of.insert(from.bank_of.begin(), from.bank_of.end());
  to.super_conv_order.insert(from.super_conv_order.begin(), from.super_conv_order.end());
  // Entries are appended, so the merged order is part after part, and the sequence in which parts
  // are merged decides the schedule.
  for (const ScheduleId& entry : from.compute_order) {
    if (dummies.contains(std::get<InstrId>(entry))) continue;
    to.compute_order.push_back(entry);
  }
  to.load_store_order.insert(to.load_store_order.end(), from.load_store_order.begin(),
                             from.load_store_order.end());
  to.duplicates.insert(from.duplicates.begin(), from.duplicates.end());
  to.spread_follower_convs.insert(from.spread_follower_convs.begin(),
                                  from.spread_follower_convs.end());
  to.spread_super_convs.insert(from.spread_super_convs.begin(), from.spread_super_convs.end());
  to.interconnect_group_of.insert(from.interconnect_group_of.begin(),
                                  from.interconnect_group_of.end());
  to.interconnect_groups.insert(from.interconnect_groups.begin(), from.interconnect_groups.end());
  // The sets are united per buffer, since the groups of one buffer can lie in different parts: {1}
  // from one part and {2} from the next give {1, 2}. A plain map insert would drop the second set.
  for (const auto& [buf, groups] : from.buffer_interconnect_groups) {
    to.buffer_interconnect_groups[buf].insert(groups.begin(), groups.end());
  }
}

// The line of the listing: the part number stands in the batch index of a copy, so that the
// part code keeps the batch indices that lowering reads.
void WriteListing(const Code& code, int part_number, const std::string& path) {
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  for (const InstrId id : code.program_order) {
    InstructionVariant instr = code.instructions.at(id).first;
    std::visit([part_number](auto& i) { i.batch_index = part_number; }, instr);
    // A file that cannot be opened or written is no error: the listing is then missing or cut
    // short and partitioning goes on.
    if (!file) continue;
    file << id << " | " << instr << "\n" << std::flush;
  }
}

}  // namespace

// Fills parts one at a time from the candidates sorted by end time. Each part takes candidates up
// to the target size, is closed over super convolution and interconnect groups, and then collects
// what feeds it. The number of parts may differ from n in both directions.
std::vector<std::set<InstrId>> ScheduleSplit(const Part& partition, uint32_t n) {
  if (n == 0) throw std::invalid_argument("ScheduleSplit: the number of parts must be at least 1");
  const Code& code = partition.code_;

  // Candidates earliest end first; equal ends by ascending id.
  std::vector<std::pair<int64_t, InstrId>> order;
  for (const auto& [id, span] : partition.InstructionSpan()) {
    // Loads are no candidates and do not count towards the target size; they are placed later, by
    // what depends on them.
    if (instructions::IsLoad(code.instructions.at(id).first)) continue;
    order.emplace_back(span.end, id);
  }
  std::sort(order.begin(), order.end());
  // With 1000 candidates and n = 4 the target is 250. With 600 it would be 150 and is raised to
  // 200, which gives about three parts. With 1001 the division rounds down to 250, and the
  // candidate left over can open a fifth part.
  const auto part_size =
      std::max(static_cast<int32_t>(static_cast<uint64_t>(order.size()) / uint64_t{n}), 200);

  SuperConvLedger super_convs(code);
  const DefUseGraph& def_use = partition.def_use_graph_;
  const Reachability reach(code, def_use);

  std::vector<std::set<InstrId>> parts;
  std::set<InstrId> assigned;
  size_t next = 0;
  while (next < order.size()) {
    parts.emplace_back();
    // Holds a reference into `parts`, which stays valid because the vector grows only at the start
    // of the next round, after this object is gone. The bits start at zero for each part.
    Filling filling{parts.back(), std::vector<uint64_t>(reach.words(), 0), assigned, reach};
    // The size only limits what is taken from the candidates; the closure and the feeders below
    // can push the part well past it.
    while (filling.part.size() < static_cast<size_t>(part_size) && next < order.size()) {
      const InstrId id = order[next++].second;
      // An earlier part's closure may already have taken this candidate. `next` has moved on
      // regardless, so the outer loop ends.
      if (!assigned.contains(id)) filling.Add(id);
    }
    // Each closure can give the other new work: an interconnect group may bring in a conv whose
    // super convolution is not yet complete. Both therefore run in every round until neither adds
    // anything.
    bool changed = true;
    while (changed) {
      changed = SuperConvPass(code, super_convs, def_use, filling);
      changed |= InterconnectPass(code, partition.solution_, filling);
    }
    // Loads and other feeders join the first part that depends on them.
    for (const InstrId id : code.program_order) {
      if (assigned.contains(id)) continue;
      // One sweep is enough although the bits grow during it: whatever reaches a newly added
      // feeder also reaches what that feeder reaches, so it already qualified.
      if (reach.ReachesAny(id, filling.bits)) filling.Add(id);
    }
    // A part stays empty when all the remaining candidates had been taken by earlier parts.
    if (parts.back().empty()) parts.pop_back();
  }

  // What is left reaches no part, for example a load whose result nobody reads. It forms one extra
  // part at the end, so that no instruction is lost.
  std::set<InstrId> rest;
  for (const InstrId id : code.program_order) {
    if (!assigned.contains(id)) rest.insert(id);
  }
  if (!rest.empty()) parts.push_back(std::move(rest));
  return parts;
}

// Expects `out` to hold an empty code that has an id generator, and an empty buffer set. The set
// ends up with every root that crosses the part's border.
void CreatePartition(const Code& code, const std::set<InstrId>& part, PartCode& out) {
  // Populated from the whole code, not from the part, because only there are the producers and
  // consumers on both sides of the cut visible.
  BufferLedger ledger;
  ledger.Populate(code);
  Code& emitter = out.first;
  for (const InstrId id : code.program_order) {
    if (part.contains(id))
      emitter.insertAt(code.instructions.at(id).first, emitter.program_order.end());
  }
  const auto any_in = [&part](const std::vector<InstrId>& ids) {
    return std::any_of(ids.begin(), ids.end(), [&part](InstrId id) { return part.contains(id); });
  };
  const auto any_out = [&part](const std::vector<InstrId>& ids) {
    return std::any_of(ids.begin(), ids.end(), [&part](InstrId id) { return !part.contains(id); });
  };
  std::vector<XBuf> incoming;
  std::vector<XBuf> outgoing;
  for (const XBuf& buf : ledger.root_buffers_) {
    // Every root needs at least one recorded consumer and one recorded producer; a root without
    // either makes at() throw std::out_of_range.
    const std::vector<InstrId>& consumers = ledger.buffer_consumers_.at(buf);
    const std::vector<InstrId>& producers = ledger.buffer_producers_.at(buf);
    // A buffer written in part 0 and read in parts 0 and 1 is outgoing for part 0 and incoming for
    // part 1. With producers or consumers on both sides, one buffer can be both for the same part.
    if (any_in(consumers) && any_out(producers)) incoming.push_back(buf);
    if (any_in(producers) && any_out(consumers)) outgoing.push_back(buf);
  }
  // Each dummy load goes to the very front, ahead of all readers, so the loads end up in reverse
  // order: incoming A, B gives B, A. A root that is neither DBuf nor WBuf is still recorded in the
  // set but gets no dummy.
  for (const XBuf& buf : incoming) {
    out.second.insert(buf);
    const InstrId id = emitter.id_gen->NewInstrId();
    if (const auto* data = std::get_if<buffer::DBuf>(&buf)) {
      emitter.insertAt(instructions::DummyLoad<buffer::DBuf>{id, InstrId{0}, *data, 0},
                       emitter.program_order.begin());
    } else if (const auto* weight = std::get_if<buffer::WBuf>(&buf)) {
      emitter.insertAt(instructions::DummyLoad<buffer::WBuf>{id, InstrId{0}, *weight, 0},
                       emitter.program_order.begin());
    }
  }
  // Dummy stores go to the end, behind every instruction that could write the buffer, and keep the
  // order of the roots.
  for (const XBuf& buf : outgoing) {
    out.second.insert(buf);
    const InstrId id = emitter.id_gen->NewInstrId();
    if (const auto* data = std::get_if<buffer::DBuf>(&buf)) {
      emitter.insertAt(instructions::DummyStore<buffer::DBuf>{id, InstrId{0}, *data, *data, 0},
                       emitter.program_order.end());
    } else if (const auto* weight = std::get_if<buffer::WBuf>(&buf)) {
      emitter.insertAt(instructions::DummyStore<buffer::WBuf>{id, InstrId{0}, *weight, *weight, 0},
                       emitter.program_order.end());
    }
  }
}

std::vector<PartCode> CreatePartitions(const Code& code, Random& /*random*/,
                                       const SplitFunction& split) {
  std::vector<PartCode> parts;
  for (const std::set<InstrId>& part : split()) {
    // All parts draw from the generator of the whole code, so the ids of their dummies clash
    // neither with real instructions nor with the dummies of another part. Merge relies on this
    // when it drops dummies by id.
    parts.emplace_back(Code(code.id_gen), std::set<XBuf>{});
    CreatePartition(code, part, parts.back());
  }
  return parts;
}

std::vector<Part> CreatePartitions(const Part& partition, Random& random, int n, std::string name) {
  std::vector<PartCode> codes = CreatePartitions(partition.code_, random, [&partition, &n] {
    return ScheduleSplit(partition, static_cast<uint32_t>(n));
  });

  // Written before the solutions are split, so the listings are already on disk if one of the
  // fatal checks below ends the run.
  for (int32_t i = 0; i < static_cast<int32_t>(codes.size()); ++i) {
    WriteListing(codes[static_cast<size_t>(i)].first, i,
                 SafeFileName(name) + "_partition" + std::to_string(i) + ".code");
  }

  std::vector<Part> parts;
  parts.reserve(codes.size());
  int32_t num_super_convs = 0;
  int32_t ic_groups = 0;
  int32_t num_spread_super_convs = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(codes.size()); ++i) {
    const PartCode& part_code = codes[static_cast<size_t>(i)];
    parts.emplace_back(part_code.first, partition.name_, *partition.arch_, *partition.config_,
                       *partition.instance_ids_, *partition.super_conv_,
                       *partition.super_conv_groups_, *partition.comp_traits_);
    Part& part = parts.back();
    // Partition is here the function of this namespace, which hides the type of the same name;
    // hence the alias Part. It reads the part's code and buffer ledger, so the part has to be
    // constructed first.
    part.solution_ = Partition(partition.solution_, part);
    // Set after the solution is assigned, since that assignment would overwrite it.
    part.solution_.fixed_bank_assignment = part_code.second;
    part.part_index_ = i;
    // The solution split copies a group whole as soon as one of its convs is in the part, so this
    // check is what catches a group that was torn apart.
    for (const auto& [group_id, group] : part.solution_.interconnect_groups) {
      for (const InstrId conv : group.convs) {
        const std::list<InstrId>& order = part.code_.program_order;
        CHECK(std::find(order.begin(), order.end(), conv) != order.end())
            << "whole ic group is not part of partition "
            << "group: " << group_id << " type: " << group.type;
      }
    }
    num_super_convs += static_cast<int32_t>(part.solution_.super_conv_order.size());
    ic_groups += static_cast<int32_t>(part.solution_.interconnect_groups.size());
    num_spread_super_convs += static_cast<int32_t>(part.solution_.spread_super_convs.size());
  }
  const Solution& input = partition.solution_;
  // The sums match only if each entry landed in exactly one part. A super convolution with an
  // empty order is copied to no part and so makes the first check fail.
  CHECK(num_super_convs == static_cast<int32_t>(input.super_conv_order.size()));
  CHECK(ic_groups == static_cast<int32_t>(input.interconnect_groups.size()));
  CHECK(num_spread_super_convs == static_cast<int32_t>(input.spread_super_convs.size()));
  return parts;
}

bool isPartitionDummyInstruction(const Code& code, InstrId id) {
  const InstructionVariant& instr = code.instructions.at(id).first;
  return IsDummyLoad(instr) || IsDummyStore(instr);
}

// Restricts the whole solution to one part. Instructions are kept by id, super convolutions by the
// first instruction of their order, and banks and duplicates by whether the buffer is a root in
// the part.
Solution Partition(const Solution& whole, const Part& part) {
  const Code& code = part.code_;
  Solution s;
  // Dummy loads are entered before anything else so that they lead load_store_order. With dummy
  // loads 101 and 102, original entries 4 and 9 and dummy store 103, the result is 101, 102, 4, 9,
  // 103.
  for (const InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    if (!IsDummyLoad(instr)) continue;
    s.load_store_order.push_back(id);
    s.non_conv_unit_of[id] = Unit{instructions::ModuleType(instr), 0};
  }
  for (const auto& [super_conv, spread] : whole.spread_super_convs) {
    if (SuperConvInPart(whole, part, super_conv)) s.spread_super_convs.emplace(super_conv, spread);
  }
  for (const InstrId id : whole.spread_follower_convs) {
    if (InPart(part, id)) s.spread_follower_convs.insert(id);
  }
  for (const auto& [id, group] : whole.interconnect_group_of) {
    if (InPart(part, id)) s.interconnect_group_of.emplace(id, group);
  }
  for (const auto& [group_id, group] : whole.interconnect_groups) {
    const bool touches = std::any_of(group.convs.begin(), group.convs.end(),
                                     [&part](InstrId conv) { return InPart(part, conv); });
    if (touches) s.interconnect_groups.emplace(group_id, group);
  }
  // Needs s.interconnect_groups to be complete, as it filters against it. A buffer left with no
  // group gets no entry rather than an empty set.
  for (const auto& [buf, groups] : whole.buffer_interconnect_groups) {
    std::set<Solution::InterconnectId> kept;
    for (const Solution::InterconnectId group : groups) {
      if (s.interconnect_groups.contains(group)) kept.insert(group);
    }
    if (!kept.empty()) s.buffer_interconnect_groups.emplace(buf, std::move(kept));
  }
  for (const InstrId id : whole.load_store_order) {
    if (InPart(part, id)) s.load_store_order.push_back(id);
  }
  for (const ScheduleId& entry : whole.compute_order) {
    if (InPart(part, std::get<InstrId>(entry))) s.compute_order.push_back(entry);
  }
  for (const auto& [id, unit] : whole.non_conv_unit_of) {
    if (InPart(part, id)) s.non_conv_unit_of.insert({id, unit});
  }
  for (const auto& [super_conv, unit] : whole.super_conv_unit_of) {
    if (SuperConvInPart(whole, part, super_conv)) s.super_conv_unit_of.emplace(super_conv, unit);
  }
  for (const auto& [instance, bank] : whole.bank_of) {
    if (IsRootOf(part, instance.id)) s.bank_of.emplace(instance, bank);
  }
  for (const auto& [super_conv, order] : whole.super_conv_order) {
    if (!order.empty() && InPart(part, order.front()))
      s.super_conv_order.emplace(super_conv, order);
  }
  for (const auto& [buf, dups] : whole.duplicates) {
    if (IsRootOf(part, buf)) s.duplicates.emplace(buf, dups);
  }
  // Unlike dummy loads, dummy stores also enter compute_order, where they follow all the real
  // entries; AddInto takes them out again on merging.
  for (const InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    if (!IsDummyStore(instr)) continue;
    s.load_store_order.push_back(id);
    s.non_conv_unit_of[id] = Unit{Module::STORE_TILE, 0};
    s.compute_order.emplace_back(id);
  }
  // The generator is shared, not renewed: merging two solutions is fatal unless both hold the same
  // one.
  s.interconnect_group_id_gen = whole.interconnect_group_id_gen;
  return s;
}

// Joins the codes in the order given, keeping each one's program order, and uses the generator of
// the first. The list must not be empty, since there would be no generator to take.
Code Merge(const std::vector<const Code*>& codes) {
  if (codes.empty()) throw std::invalid_argument("Merge: no part codes to join");
  Code merged(codes.front()->id_gen);
  for (const Code* code : codes) {
    for (const InstrId id : code->program_order) {
      const InstructionVariant& instr = code->instructions.at(id).first;
      if (IsDummyLoad(instr) || IsDummyStore(instr)) continue;
      merged.insertAt(instr, merged.program_order.end());
    }
  }
  return merged;
}

// Where both solutions hold the same key, the entry of `first` stays, and its compute order comes
// ahead of that of `second`. One dummy set filters both.
Solution Merge(const Solution& first, const Solution& second, const std::set<InstrId>& dummies) {
  Solution merged;
  AddInto(merged, first, dummies);
  AddInto(merged, second, dummies);
  CHECK(first.interconnect_group_id_gen == second.interconnect_group_id_gen)
      << "id gens should be same shared pointer";
  merged.interconnect_group_id_gen = first.interconnect_group_id_gen;
  return merged;
}

Part Merge(const std::vector<Part>& parts) {
  if (parts.empty()) throw std::invalid_argument("Merge: no parts to join");
  const Part& head = parts.front();
  Solution acc;
  // The empty start value needs the parts' generator, or the identity check in the first merge
  // step would fail.
  acc.interconnect_group_id_gen = head.solution_.interconnect_group_id_gen;
  std::vector<const Code*> codes;
  for (const Part& part : parts) {
    codes.push_back(&part.code_);
    // Collected afresh for each part, because the ids of the dummies differ from part to part.
    std::set<InstrId> dummies;
    for (const InstrId id : part.code_.program_order) {
      if (isPartitionDummyInstruction(part.code_, id)) dummies.insert(id);
    }
    acc = Merge(acc, part.solution_, dummies);
  }
  // Name, architecture, configuration and the shared tables come from the first part alone, so all
  // parts should stem from the same partition, as those of CreatePartitions do.
  Part merged(Merge(codes), head.name_, *head.arch_, *head.config_, *head.instance_ids_,
              *head.super_conv_, *head.super_conv_groups_, *head.comp_traits_);
  merged.solution_ = acc;
  return merged;
}

}  // namespace nyra::compile::schedule::partitioning
