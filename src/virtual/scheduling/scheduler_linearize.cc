// Linearisation: the result partition's instructions in the order its last list schedule
// started them, with every duplicate copy of a data or weight buffer made a buffer of its own.
#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "virtual/def_use_graph.h"
#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/scheduler_internal.h"

namespace nyra::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::MergeSubTiles;
using Code = Scheduler::Code;

bool IsMerge(const InstructionVariant& instr) {
  return std::holds_alternative<MergeSubTiles>(instr);
}

// Kinds whose destinations are accumulators or that write no buffer of the data memories: their
// destinations are never duplicated.
bool WritesNoCopies(const InstructionVariant& instr) {
  return std::visit(
      [](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        return std::is_same_v<T, instructions::Convolution> ||
               std::is_same_v<T, instructions::DWConvolution> ||
               std::is_same_v<T, instructions::MatMul> ||
               std::is_same_v<T, instructions::StoreTile> ||
               std::is_same_v<T, instructions::SpillTile> ||
               std::is_same_v<T, instructions::MatMulStoreTile> ||
               std::is_same_v<T, instructions::MatMulStoreWeight>;
      },
      instr);
}

bool HasCopies(const XBuf& b) {
  const Memory memory = buffer::BufType(b);
  return memory == Memory::DATA_MEM || memory == Memory::WEIGHT_MEM;
}

XBuf ValueOf(const buffer::BufferRef& ref) {
  return std::visit([](const auto& r) { return XBuf(r.get()); }, ref);
}

void Assign(const buffer::BufferRef& ref, const XBuf& value) {
  std::visit(
      [&value](auto r) {
        using Kind = std::remove_reference_t<decltype(r.get())>;
        r.get() = std::get<Kind>(value);
      },
      ref);
}

// Appends b to the instruction's list of duplicate destinations.
void AddDuplicate(InstructionVariant& instr, const XBuf& b) {
  std::visit(
      [&](auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, instructions::LoadWeight> ||
                      std::is_same_v<T, instructions::MatMulLoadWeight>) {
          i.duplicates.push_back(std::get<buffer::WBuf>(b));
        } else if constexpr (std::is_same_v<T, instructions::LoadTile> ||
                             std::is_same_v<T, instructions::MatMulLoadTile> ||
                             std::is_same_v<T, instructions::Upsampling> ||
                             std::is_same_v<T, instructions::RunMaxPool> ||
                             std::is_same_v<T, instructions::RunMaxPoolBf16>) {
          i.duplicates.push_back(std::get<buffer::DBuf>(b));
        } else if constexpr (std::is_same_v<T, instructions::ActRegular> ||
                             std::is_same_v<T, instructions::ActResidual> ||
                             std::is_same_v<T, instructions::ActResidualNoAcc>) {
          i.duplicates.push_back(b);
        } else {
          using instructions::operator<<;
          CHECK(false) << "Cannot produced duplicated buffers" << instr;
        }
      },
      instr);
}

// A fresh buffer of the kind of b from the code's generator.
XBuf NewBufferLike(const XBuf& b, instructions::IdGen& gen) {
  if (std::holds_alternative<buffer::DBuf>(b)) return gen.NewBuffer<buffer::DATA>();
  if (std::holds_alternative<buffer::WBuf>(b)) return gen.NewBuffer<buffer::WEIGHT>();
  throw std::runtime_error("unsupported");
}

// The working state of one linearisation.
class Linearizer {
 public:
  Linearizer(const Scheduler& scheduler, const Partition& partition)
      : scheduler_(scheduler),
        partition_(partition),
        solution_(partition.solution_),
        instruction_span_(partition.InstructionSpan()),
        code_(partition.code_.id_gen) {
    CHECK(partition.scheduler_ != nullptr);
  }

  std::pair<Solution, Code> Run() {
    const std::vector<InstrId> order = LinearOrder();
    for (InstrId id : order) {
      InstructionVariant instr = UnorderedAt(partition_.code_.instructions, id).first;
      if (!IsMerge(instr)) {
        RewireSources(id, instr);
        if (!WritesNoCopies(instr)) {
          for (const XBuf& b : DuplicateDestinations(instr)) AddDuplicate(instr, b);
        }
      } else {
        ExpandMerge(std::get<MergeSubTiles>(instr));
      }
      code_.insertAt(instr, code_.program_order.end());
    }
    scheduler_.RewriteAccumulationChains(solution_, order, code_);
    // The duplicates added above must leave every buffer with one producer written before its
    // readers; building the graph checks both.
    const DefUseGraph check(code_);
    return {std::move(solution_), std::move(code_)};
  }

 private:
  // The partition's ids sorted by the start of their spans; a merge starts one cycle before
  // its last producer ends, or where its last producer starts if that is later, and goes first
  // among equal starts (after a producer that starts there too), ties broken by id.
  std::vector<InstrId> LinearOrder() {
    const Code& code = partition_.code_;
    std::vector<std::tuple<int64_t, int, InstrId>> keys;
    keys.reserve(code.program_order.size());
    for (InstrId id : code.program_order) {
      const bool merge = IsMerge(UnorderedAt(code.instructions, id).first);
      bool after_producer = false;
      if (merge) {
        constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
        instruction_span_.try_emplace(id, Span(kNone, kNone));
        int64_t end = instruction_span_.at(id).end;
        const auto [first, last] = partition_.def_use_graph_.predecessors.equal_range(id);
        for (auto it = first; it != last; ++it) {
          end = std::max(end, UnorderedAt(instruction_span_, it->second).end);
        }
        instruction_span_.at(id).end = end;
        CHECK(instruction_span_.at(id).end != std::numeric_limits<int64_t>::min());
        // A producer of no cycles (a load of a few words) can start where the last one ends,
        // after end - 1: the merge starts no earlier than any of its producers.
        int64_t start = end - 1;
        for (auto it = first; it != last; ++it) {
          start = std::max(start, UnorderedAt(instruction_span_, it->second).start);
        }
        instruction_span_.at(id).start = start;
        // A one-cycle producer starts where the merge does: the merge then goes after it.
        for (auto it = first; it != last; ++it) {
          if (UnorderedAt(instruction_span_, it->second).start >= start) after_producer = true;
        }
      }
      keys.emplace_back(UnorderedAt(instruction_span_, id).start,
                        merge ? after_producer ? 2 : 0 : 1, id);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<InstrId> order;
    order.reserve(keys.size());
    for (const auto& key : keys) order.push_back(std::get<2>(key));
    return order;
  }

  // The copy of `buffer` that instruction `id` read in the last list schedule.
  Instance InstanceRead(InstrId id, const XBuf& buffer) const {
    const std::optional<Instance> instance = partition_.scheduler_->InstanceOf(id, buffer);
    if (!instance.has_value()) throw std::out_of_range("map::at");
    return *instance;
  }

  // The buffer that stands for a copy: the buffer itself for copy 0, else one fresh buffer per
  // copy, which takes the copy's bank as its own.
  XBuf RealBuffer(const Instance& instance) {
    if (instance.dup == 0) return instance.id;
    const auto known = real_buffers_.find(instance);
    if (known != real_buffers_.end()) return known->second;
    const XBuf fresh = NewBufferLike(instance.id, *code_.id_gen);
    real_buffers_.emplace(instance, fresh);
    solution_.bank_of[DupOf(fresh, 0)] = solution_.bank_of.at(instance);
    return fresh;
  }

  // Points each data and weight source at the buffer of the copy the schedule read. Every
  // source is rewired on the instruction as it came, so that a second rewired source of the
  // same kind is still matched against a buffer the ledger knows.
  void RewireSources(InstrId id, InstructionVariant& instr) {
    InstructionVariant original = instr;
    for (const XBuf& s : instructions::GetSources(original)) {
      if (!HasCopies(s)) continue;
      const XBuf real = RealBuffer(InstanceRead(id, s));
      if (real == s) continue;
      InstructionVariant rewired = original;
      scheduler_.Rewire(&rewired, s, real);
      const std::vector<buffer::BufferRef> from = instructions::GetMutableSources(rewired);
      const std::vector<buffer::BufferRef> before = instructions::GetMutableSources(original);
      const std::vector<buffer::BufferRef> to = instructions::GetMutableSources(instr);
      for (size_t k = 0; k < from.size(); ++k) {
        if (ValueOf(from[k]) != ValueOf(before[k])) Assign(to[k], ValueOf(from[k]));
      }
    }
  }

  // The buffers the readers of the instruction's one destination read in its place.
  std::set<XBuf> DuplicateDestinations(const InstructionVariant& instr) {
    CHECK(instructions::GetDestinations(instr).size() == 1);
    const XBuf d = instructions::GetDestinations(instr).front();
    const BufferLedger& ledger = partition_.buffer_ledger_;
    std::set<XBuf> result;
    for (InstrId c : UnorderedAt(ledger.buffer_consumers_, ledger.AliasOf(d))) {
      for (const XBuf& s :
           instructions::GetSources(UnorderedAt(partition_.code_.instructions, c).first)) {
        if (s != d) continue;
        const Instance instance = InstanceRead(c, s);
        if (instance.dup != 0) result.insert(RealBuffer(instance));
      }
    }
    return result;
  }

  // One more merge before `merge` for every other buffer its readers read in place of its
  // result.
  void ExpandMerge(const MergeSubTiles& merge) {
    const InstructionVariant as_variant = merge;
    for (const XBuf& b : DuplicateDestinations(as_variant)) {
      if (b == merge.dest) continue;
      CopyMerge(merge, b);
    }
  }

  // A merge of `merge`'s sub-tiles into `dest` over fresh sub-tiles that the sub-tile producers
  // also write. A sub-tile that is itself the result of a merge (a merge of merged tiles) gets
  // its fresh copy from a copy of that merge, placed before this one.
  void CopyMerge(const MergeSubTiles& merge, const XBuf& dest) {
    instructions::IdGen& gen = *code_.id_gen;
    gen.NewBuffer<buffer::DATA>();
    MergeSubTiles copy;
    copy.id = gen.NewInstrId();
    copy.dest = dest;
    copy.oH = merge.oH;
    copy.oW = merge.oW;
    copy.batch_index = merge.batch_index;
    for (const XBuf& s : merge.inputs) {
      XBuf fresh;
      if (std::holds_alternative<buffer::DBuf>(s)) {
        fresh = gen.NewBuffer<buffer::DATA>();
      } else if (std::holds_alternative<buffer::WBuf>(s)) {
        fresh = gen.NewBuffer<buffer::WEIGHT>();
      } else {
        CHECK(false) << "not supported";
      }
      const InstrId producer = partition_.def_use_graph_.producer_of.at(s);
      const InstructionVariant& produced_by =
          UnorderedAt(partition_.code_.instructions, producer).first;
      if (IsMerge(produced_by)) {
        CopyMerge(std::get<MergeSubTiles>(produced_by), fresh);
      } else {
        AddDuplicate(UnorderedAt(code_.instructions, producer).first, fresh);
      }
      copy.inputs.push_back(fresh);
    }
    code_.insertAt(copy, code_.program_order.end());
  }

  const Scheduler& scheduler_;
  const Partition& partition_;
  Solution solution_;
  std::unordered_map<InstrId, Span> instruction_span_;
  Code code_;
  std::map<Instance, XBuf> real_buffers_;
};

}  // namespace

std::pair<Solution, Scheduler::Code> Scheduler::Linearize(const Partition& partition) const {
  return Linearizer(*this, partition).Run();
}

}  // namespace nyra::compile::schedule
