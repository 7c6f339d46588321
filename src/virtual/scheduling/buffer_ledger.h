// The facts about the buffers of one virtual code that scheduling, bank colouring and
// allocation consult: every buffer's size and root (the buffer whose memory area it really
// occupies: a merged tile for its sub-tiles, the last accumulator of a chain for the chain),
// which instructions write and read each root, and which roots must not share a bank.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"

namespace nyra::compile::schedule {

// A plain value type: copies are independent; Populate overwrites everything.
class BufferLedger {
 public:
  using XBuf = buffer::XBuf;
  using InstrId = instructions::InstrId;
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

  struct BufTraits {
    int32_t size;
    // The buffer whose memory area this one occupies; the buffer itself unless re-pointed.
    XBuf root;
  };

  // Empties the ledger and fills every table from the code. A buffer defined twice is a fatal
  // check; a buffer read or re-pointed but never defined throws std::out_of_range.
  void Populate(const Code& code);

  // Fatal "Buffer without consumer: " when a root has producers but no consumers.
  void Check() const;

  void ClearState();

  // Records the roots of a and b as incompatible with each other (lists do not deduplicate).
  void AddIncompatible(const XBuf& a, const XBuf& b);
  // Make the roots adjacent in the data (weight) conflict graph; both buffers must live in that
  // memory (fatal check).
  void AddAdjacentDataBuffers(const XBuf& pred_buf, const XBuf& succ_buf);
  void AddAdjacentWeightBuffers(const XBuf& pred_buf, const XBuf& succ_buf);
  // Every ordered pair of different buffers of the set, in ascending order, made incompatible
  // and adjacent: buffers read in parallel need different banks.
  void AddParallelDataBuffers(const std::set<XBuf>& buffers);
  void AddParallelWeightBuffers(const std::set<XBuf>& buffers);

  // The root of a buffer; a buffer without traits throws std::out_of_range ("map::at").
  XBuf AliasOf(const XBuf& buf) const;

  // Every buffer that an instruction defines.
  std::map<XBuf, BufTraits> buf_traits_;
  // The distinct roots of all destinations except spill buffers, ascending.
  std::vector<XBuf> root_buffers_;
  // Per root: the roots that must not share its bank (both conflict graphs as one list).
  std::map<XBuf, std::vector<XBuf>> incompatible_buffers_;
  // The conflict graphs of the data and the weight memory; symmetric.
  std::map<XBuf, std::set<XBuf>> adjacent_data_buffers_;
  std::map<XBuf, std::set<XBuf>> adjacent_weight_buffers_;
  // Per instruction, an entry for every instruction of the code: the roots of its
  // non-accumulator sources and destinations.
  std::unordered_map<InstrId, std::set<XBuf>> instr_reads_;
  std::unordered_map<InstrId, std::set<XBuf>> instr_writes_;
  // Per instruction touching a non-accumulator root: its read roots, then its written roots.
  std::unordered_map<InstrId, std::vector<XBuf>> instr_buffers_;
  // Per instruction: the accumulator roots it reads and does not also write, and those it writes.
  std::unordered_map<InstrId, std::set<buffer::ABuf>> instr_acc_reads_;
  std::unordered_map<InstrId, std::set<buffer::ABuf>> instr_acc_writes_;
  // Per root: its writers and its readers, in code order, each once. Merges are neither.
  std::unordered_map<XBuf, std::vector<InstrId>> buffer_producers_;
  std::unordered_map<XBuf, std::vector<InstrId>> buffer_consumers_;
};

}  // namespace nyra::compile::schedule
