// Populating the buffer ledger from a code, and the conflict records added to it.
#include "virtual/scheduling/buffer_ledger.h"

#include <glog/logging.h>

#include <optional>
#include <type_traits>
#include <variant>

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

  for (InstrId id : code.program_order) {
    for (const auto& [buf, size] :
         instructions::GetSizedDestinations(code.instructions.at(id).first)) {
      const bool ok = buf_traits_.emplace(buf, BufTraits{size, buf}).second;
      CHECK(ok);
    }
  }

  // Backwards, so that a chain's earlier accumulators find the root its later ones already
  // took; merge inputs point at the merged buffer's root, which is the buffer itself unless a
  // later merge takes it in turn.
  for (auto it = code.program_order.rbegin(); it != code.program_order.rend(); ++it) {
    const InstructionVariant& instr = code.instructions.at(*it).first;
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

  std::set<XBuf> roots;
  for (InstrId id : code.program_order) {
    instructions::ForEachDestination(code.instructions.at(id).first, [&](const XBuf& d) {
      if (!IsSpill(d)) roots.insert(AliasOf(d));
    });
  }
  root_buffers_.assign(roots.begin(), roots.end());

  for (InstrId id : code.program_order) {
    instr_reads_[id];
    instr_writes_[id];
    instr_acc_reads_[id];
    instr_acc_writes_[id];
  }

  for (InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    const bool merge = std::holds_alternative<instructions::MergeSubTiles>(instr);
    std::set<ABuf>& acc_writes = instr_acc_writes_.at(id);
    instructions::ForEachDestination(instr, [&](const XBuf& d) {
      if (IsSpill(d)) return;
      const XBuf root = AliasOf(d);
      if (IsAcc(d)) {
        acc_writes.insert(std::get<ABuf>(root));
        AddOnce(buffer_producers_[root], id);
        return;
      }
      instr_writes_.at(id).insert(root);
      if (!merge) AddOnce(buffer_producers_[root], id);
    });
    instructions::ForEachSource(instr, [&](const XBuf& s) {
      if (IsSpill(s)) return;
      const XBuf root = AliasOf(s);
      if (IsAcc(s)) {
        const ABuf acc = std::get<ABuf>(root);
        if (acc_writes.contains(acc)) return;
        instr_acc_reads_.at(id).insert(acc);
        AddOnce(buffer_consumers_[root], id);
        return;
      }
      instr_reads_.at(id).insert(root);
      if (!merge) AddOnce(buffer_consumers_[root], id);
    });
  }

  for (const XBuf& root : root_buffers_) incompatible_buffers_[root];

  // Buffers one instruction uses together, taken as written in the instruction (not as roots),
  // need different banks of their memory. Accumulators and the external memory have no banks
  // to choose.
  const auto pair = [this](const XBuf& x, const XBuf& y) {
    const Memory memory = BufType(x);
    if (memory != BufType(y) || memory == Memory::ACC_MEM || memory == Memory::DDR_MEM || x == y) {
      return;
    }
    AddIncompatible(x, y);
    if (memory == Memory::DATA_MEM) AddAdjacentDataBuffers(x, y);
    if (memory == Memory::WEIGHT_MEM) AddAdjacentWeightBuffers(x, y);
  };
  std::vector<XBuf> sources;
  std::vector<XBuf> destinations;
  for (InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    if (std::holds_alternative<instructions::MergeSubTiles>(instr)) continue;
    sources.clear();
    destinations.clear();
    instructions::ForEachSource(instr, [&](const XBuf& b) { sources.push_back(b); });
    instructions::ForEachDestination(instr, [&](const XBuf& b) { destinations.push_back(b); });
    for (const XBuf& s : sources) {
      for (const XBuf& d : destinations) pair(s, d);
    }
    for (const XBuf& s : sources) {
      for (const XBuf& other : sources) pair(s, other);
    }
    for (const XBuf& d : destinations) {
      for (const XBuf& other : destinations) pair(d, other);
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
