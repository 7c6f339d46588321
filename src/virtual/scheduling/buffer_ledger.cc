// Populating the buffer ledger from a code, and the conflict records added to it.
#include "virtual/scheduling/buffer_ledger.h"

#include <glog/logging.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "virtual/instruction_queries.h"

namespace nyra::compile::schedule {
namespace {

using buffer::ABuf;
using buffer::BufType;
using buffer::XBuf;
using instructions::InstrId;
using instructions::InstructionVariant;
using sync::operator<<;

bool IsSpill(const XBuf& b) { return std::holds_alternative<buffer::SBuf>(b); }
bool IsAcc(const XBuf& b) { return std::holds_alternative<ABuf>(b); }

void AddOnce(std::vector<InstrId>& list, InstrId id) {
  // Instructions are visited in code order, so an earlier entry of id is the last one.
  if (list.empty() || list.back() != id) list.push_back(id);
}

// An accumulating convolution-unit instruction: its destination and its accumulator input.
struct AccChain {
  XBuf dest;
  ABuf acc;
};

std::optional<AccChain> AccChainOf(const InstructionVariant& instr) {
  return std::visit(
      [](const auto& i) -> std::optional<AccChain> {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, instructions::Convolution> ||
                      std::is_same_v<T, instructions::DWConvolution> ||
                      std::is_same_v<T, instructions::MatMul>) {
          if (i.acc.id != 0) return AccChain{i.dest, i.acc};
        }
        return std::nullopt;
      },
      instr);
}

}  // namespace

void BufferLedger::Populate(const Code& code) {
  ClearState();

  // Every instruction is looked up once and its sources and destinations listed once: the
  // allocator populates the ledger again for every attempt, on codes of thousands of
  // instructions. `listed[first[i]]` on are instruction i's sources, from `split[i]` on its
  // destinations, up to `first[i + 1]`.
  const size_t n = code.program_order.size();
  std::vector<InstrId> ids(code.program_order.begin(), code.program_order.end());
  std::vector<const InstructionVariant*> instrs;
  instrs.reserve(n);
  std::vector<XBuf> listed;
  std::vector<size_t> first(n + 1, 0);
  std::vector<size_t> split(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const InstructionVariant& instr = code.instructions.at(ids[i]).first;
    instrs.push_back(&instr);
    for (const auto& [buf, size] : instructions::GetSizedDestinations(instr)) {
      const bool ok = buf_traits_.emplace(buf, BufTraits{size, buf}).second;
      CHECK(ok);
    }
    first[i] = listed.size();
    instructions::ForEachSource(instr, [&listed](const XBuf& b) { listed.push_back(b); });
    split[i] = listed.size();
    instructions::ForEachDestination(instr, [&listed](const XBuf& b) { listed.push_back(b); });
  }
  first[n] = listed.size();

  // Backwards, so that a chain's earlier accumulators find the root its later ones already
  // took; merge inputs point at the merged buffer's root, which is the buffer itself unless a
  // later merge takes it in turn.
  for (size_t i = n; i-- > 0;) {
    const InstructionVariant& instr = *instrs[i];
    if (const auto* merge = std::get_if<instructions::MergeSubTiles>(&instr)) {
      const XBuf root = buf_traits_.at(merge->dest).root;
      for (const XBuf& input : merge->inputs) buf_traits_.at(input).root = root;
      continue;
    }
    if (const std::optional<AccChain> chain = AccChainOf(instr)) {
      const XBuf root = buf_traits_.at(chain->dest).root;
      buf_traits_.at(XBuf(chain->acc)).root = root;
    }
  }

  // The root of every listed buffer but spill buffers, which have none; the destinations' now,
  // the sources' below, where a source never defined throws as before.
  std::vector<XBuf> roots(listed.size());
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = split[i]; k < first[i + 1]; ++k) {
      if (!IsSpill(listed[k])) roots[k] = AliasOf(listed[k]);
    }
  }
  {
    std::vector<XBuf> distinct;
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = split[i]; k < first[i + 1]; ++k) {
        if (!IsSpill(listed[k])) distinct.push_back(roots[k]);
      }
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    root_buffers_ = std::move(distinct);
  }

  instr_reads_.reserve(n);
  instr_writes_.reserve(n);
  instr_acc_reads_.reserve(n);
  instr_acc_writes_.reserve(n);
  for (InstrId id : code.program_order) {
    instr_reads_[id];
    instr_writes_[id];
    instr_acc_reads_[id];
    instr_acc_writes_[id];
  }

  for (size_t i = 0; i < n; ++i) {
    const InstrId id = ids[i];
    const bool merge = std::holds_alternative<instructions::MergeSubTiles>(*instrs[i]);
    std::set<ABuf>& acc_writes = instr_acc_writes_.at(id);
    std::set<XBuf>& writes = instr_writes_.at(id);
    for (size_t k = split[i]; k < first[i + 1]; ++k) {
      const XBuf& d = listed[k];
      if (IsSpill(d)) continue;
      const XBuf& root = roots[k];
      if (IsAcc(d)) {
        acc_writes.insert(std::get<ABuf>(root));
        AddOnce(buffer_producers_[root], id);
        continue;
      }
      writes.insert(root);
      if (!merge) AddOnce(buffer_producers_[root], id);
    }
    std::set<ABuf>& acc_reads = instr_acc_reads_.at(id);
    std::set<XBuf>& reads = instr_reads_.at(id);
    for (size_t k = first[i]; k < split[i]; ++k) {
      const XBuf& s = listed[k];
      if (IsSpill(s)) continue;
      roots[k] = AliasOf(s);
      const XBuf& root = roots[k];
      if (IsAcc(s)) {
        const ABuf acc = std::get<ABuf>(root);
        if (acc_writes.contains(acc)) continue;
        acc_reads.insert(acc);
        AddOnce(buffer_consumers_[root], id);
        continue;
      }
      reads.insert(root);
      if (!merge) AddOnce(buffer_consumers_[root], id);
    }
  }

  for (const XBuf& root : root_buffers_) incompatible_buffers_[root];

  // Buffers one instruction uses together, taken as written in the instruction (not as roots),
  // need different banks of their memory. Accumulators and the external memory have no banks
  // to choose, so only data and weight buffers pair. The tables of a root are found once per
  // root and memory.
  struct Tables {
    std::vector<XBuf>* incompatible;
    std::set<XBuf>* adjacent;
  };
  std::unordered_map<XBuf, Tables> data_tables;
  std::unordered_map<XBuf, Tables> weight_tables;
  const auto tables_of = [&](const XBuf& root, Memory memory) -> Tables& {
    const bool data = memory == Memory::DATA_MEM;
    auto [it, inserted] = (data ? data_tables : weight_tables).try_emplace(root, Tables{});
    if (inserted) {
      it->second.incompatible = &incompatible_buffers_[root];
      it->second.adjacent = data ? &adjacent_data_buffers_[root] : &adjacent_weight_buffers_[root];
    }
    return it->second;
  };
  const auto pair = [&](size_t x, size_t y) {
    const Memory memory = BufType(listed[x]);
    if (memory != BufType(listed[y]) || memory == Memory::ACC_MEM || memory == Memory::DDR_MEM ||
        listed[x] == listed[y]) {
      return;
    }
    CHECK(memory == Memory::DATA_MEM || memory == Memory::WEIGHT_MEM);
    const XBuf& rx = roots[x];
    const XBuf& ry = roots[y];
    Tables& tx = tables_of(rx, memory);
    Tables& ty = tables_of(ry, memory);
    tx.incompatible->push_back(ry);
    ty.incompatible->push_back(rx);
    tx.adjacent->insert(ry);
    ty.adjacent->insert(rx);
  };
  for (size_t i = 0; i < n; ++i) {
    if (std::holds_alternative<instructions::MergeSubTiles>(*instrs[i])) continue;
    const size_t s0 = first[i], d0 = split[i], end = first[i + 1];
    for (size_t s = s0; s < d0; ++s) {
      for (size_t d = d0; d < end; ++d) pair(s, d);
    }
    for (size_t s = s0; s < d0; ++s) {
      for (size_t other = s0; other < d0; ++other) pair(s, other);
    }
    for (size_t d = d0; d < end; ++d) {
      for (size_t other = d0; other < end; ++other) pair(d, other);
    }
  }

  for (InstrId id : code.program_order) {
    const std::set<XBuf>& reads = instr_reads_.at(id);
    const std::set<XBuf>& writes = instr_writes_.at(id);
    if (reads.empty() && writes.empty()) continue;
    std::vector<XBuf>& list = instr_buffers_[id];
    list.assign(reads.begin(), reads.end());
    list.insert(list.end(), writes.begin(), writes.end());
  }
}

void BufferLedger::Check() const {
  for (const XBuf& buf : root_buffers_) {
    if (!buffer_producers_.contains(buf)) continue;
    CHECK(buffer_consumers_.contains(buf)) << "Buffer without consumer: " << buf;
  }
}

void BufferLedger::ClearState() {
  buf_traits_.clear();
  root_buffers_.clear();
  incompatible_buffers_.clear();
  adjacent_data_buffers_.clear();
  adjacent_weight_buffers_.clear();
  instr_reads_.clear();
  instr_writes_.clear();
  instr_buffers_.clear();
  instr_acc_reads_.clear();
  instr_acc_writes_.clear();
  buffer_producers_.clear();
  buffer_consumers_.clear();
}

void BufferLedger::AddIncompatible(const XBuf& a, const XBuf& b) {
  const XBuf ra = AliasOf(a);
  const XBuf rb = AliasOf(b);
  incompatible_buffers_[ra].push_back(rb);
  incompatible_buffers_[rb].push_back(ra);
}

void BufferLedger::AddAdjacentDataBuffers(const XBuf& pred_buf, const XBuf& succ_buf) {
  CHECK(BufType(pred_buf) == Memory::DATA_MEM)
      << "(" << BufType(pred_buf) << " vs. " << Memory::DATA_MEM << ")";
  CHECK(BufType(succ_buf) == Memory::DATA_MEM)
      << "(" << BufType(succ_buf) << " vs. " << Memory::DATA_MEM << ")";
  const XBuf pred = AliasOf(pred_buf);
  const XBuf succ = AliasOf(succ_buf);
  adjacent_data_buffers_[pred].insert(succ);
  adjacent_data_buffers_[succ].insert(pred);
}

void BufferLedger::AddAdjacentWeightBuffers(const XBuf& pred_buf, const XBuf& succ_buf) {
  CHECK(BufType(pred_buf) == Memory::WEIGHT_MEM)
      << "(" << BufType(pred_buf) << " vs. " << Memory::WEIGHT_MEM << ")";
  CHECK(BufType(succ_buf) == Memory::WEIGHT_MEM)
      << "(" << BufType(succ_buf) << " vs. " << Memory::WEIGHT_MEM << ")";
  const XBuf pred = AliasOf(pred_buf);
  const XBuf succ = AliasOf(succ_buf);
  adjacent_weight_buffers_[pred].insert(succ);
  adjacent_weight_buffers_[succ].insert(pred);
}

void BufferLedger::AddParallelDataBuffers(const std::set<XBuf>& buffers) {
  for (const XBuf& x : buffers) {
    for (const XBuf& y : buffers) {
      if (x == y) continue;
      AddIncompatible(x, y);
      AddAdjacentDataBuffers(x, y);
    }
  }
}

void BufferLedger::AddParallelWeightBuffers(const std::set<XBuf>& buffers) {
  for (const XBuf& x : buffers) {
    for (const XBuf& y : buffers) {
      if (x == y) continue;
      AddIncompatible(x, y);
      AddAdjacentWeightBuffers(x, y);
    }
  }
}

XBuf BufferLedger::AliasOf(const XBuf& buf) const { return buf_traits_.at(buf).root; }

}  // namespace nyra::compile::schedule
