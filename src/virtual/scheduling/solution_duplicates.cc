// The rules a candidate bank of a buffer copy must pass (no other copy of the buffer, of an
// incompatible buffer or of a buffer read with it in parallel holds it), and the buffers that
// interconnect groups read in parallel.
#include <variant>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/solution.h"

namespace nyra::compile::schedule {
namespace {

using buffer::DBuf;
using buffer::WBuf;

// The ledger must already be populated with this code: at() throws for a convolution it does not
// list. Reads are added to what `out` holds, so calls for several convolutions build one union,
// and a buffer read twice appears once.
template <typename Kind>
void InsertReadsOfKind(const BufferLedger& ledger, instructions::InstrId conv,
                       std::set<buffer::XBuf>& out) {
  for (const buffer::XBuf& b : ledger.instr_reads_.at(conv)) {
    if (std::holds_alternative<Kind>(b)) out.insert(b);
  }
}

}  // namespace

// `ignore` lets a copy be tested against its siblings without clashing with its own present bank.
// Banks compare as memory and index together, so equal indices in different memories do not clash.
// Every other copy visited must have a bank, or at() throws.
bool Solution::AnyDuplicateHasSameBank(const XBuf& buffer, const Bank& bank,
                                       const Instance& ignore) const {
  for (IdGen<Instance>::Id dup : duplicates.at(buffer)) {
    const Instance inst = DupOf(buffer, dup);
    if (inst == ignore) continue;
    if (bank_of.at(inst) == bank) return true;
  }
  return false;
}

// If one group reads a and b, a candidate for copy 1 of a is compared with the other copies of a
// and with all copies of b. The partners come from the sources in `code`, not from a ledger.
bool Solution::AnyDuplicateOfAnyBufHasSameBank(const Instance& instance, const Bank& bank,
                                               const Code& code) const {
  std::set<XBuf> buffers;
  const auto groups = buffer_interconnect_groups.find(instance.id);
  if (groups != buffer_interconnect_groups.end()) {
    for (InterconnectId group : groups->second) {
      for (InstrId conv : interconnect_groups.at(group).convs) {
        for (const XBuf& b : instructions::GetSources(code.instructions.at(conv).first)) {
          if (buffer::IsZeroBuf(b)) continue;
          if (std::holds_alternative<DBuf>(b) || std::holds_alternative<WBuf>(b)) {
            buffers.insert(b);
          }
        }
      }
    }
  }
  // Added outside the group lookup, so that a buffer in no group is still compared with its own
  // other copies.
  buffers.insert(instance.id);
  for (const XBuf& b : buffers) {
    if (AnyDuplicateHasSameBank(b, bank, instance)) return true;
  }
  return false;
}

// Nothing is ignored here, unlike in the duplicate test. The answer depends on the constraints the
// ledger holds at the time, so parallel groups must be recorded in it before banks are tried.
bool Solution::IsIncompatible(const Instance& instance, const Bank& bank,
                              const BufferLedger& ledger) const {
  for (const XBuf& other : ledger.incompatible_buffers_.at(instance.id)) {
    for (IdGen<Instance>::Id dup : duplicates.at(other)) {
      if (bank_of.at(DupOf(other, dup)) == bank) return true;
    }
  }
  return false;
}

// A group of one has no partner to read in parallel with, so it adds nothing. The result is one
// union over all groups and no longer tells which buffers belong together.
std::set<buffer::XBuf> Solution::GetAllParallelDataBuffers(const BufferLedger& ledger) const {
  std::set<XBuf> result;
  for (const auto& entry : interconnect_groups) {
    if (entry.second.convs.size() < 2) continue;
    for (InstrId conv : entry.second.convs) InsertReadsOfKind<DBuf>(ledger, conv, result);
  }
  return result;
}

std::set<buffer::XBuf> Solution::GetAllParallelWeightBuffers(const BufferLedger& ledger) const {
  std::set<XBuf> result;
  for (const auto& entry : interconnect_groups) {
    if (entry.second.convs.size() < 2) continue;
    for (InstrId conv : entry.second.convs) InsertReadsOfKind<WBuf>(ledger, conv, result);
  }
  return result;
}

// The sets are built afresh for each group, so buffers are tied only to those of their own group:
// groups reading {a, b} and {c, d} give two calls, and neither pairs a with c.
void Solution::InsertParallelConstraintsInBufferLedger(BufferLedger& ledger) const {
  for (const auto& entry : interconnect_groups) {
    if (entry.second.convs.size() < 2) continue;
    std::set<XBuf> data;
    std::set<XBuf> weights;
    for (InstrId conv : entry.second.convs) {
      InsertReadsOfKind<DBuf>(ledger, conv, data);
      InsertReadsOfKind<WBuf>(ledger, conv, weights);
    }
    ledger.AddParallelDataBuffers(data);
    ledger.AddParallelWeightBuffers(weights);
  }
}

}  // namespace nyra::compile::schedule
