// The sequential allocator: gives every buffer of a scheduled, linearised code its memory, bank
// and address range by walking the code in order, and writes the lock-group and data and weight
// order fields of the convolutions and matrix multiplications that run in interconnect groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "arch.h"
#include "ccfg.h"
#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/memory.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/memory_pool.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

// Lives for one allocation of one subgraph; only reads the solution and owns its copy of the
// code, which spills, fills, cuts and duplicates rewrite and which is handed back as the result.
class SequentialAllocator {
 public:
  using XBuf = buffer::XBuf;
  using InstrId = instructions::InstrId;
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;
  using Bank = std::tuple<Memory, int>;

  enum class Status { Ok = 0, Retry = 1, Failed = 2 };

  // Attempts allowed per buffer of the code handed in: every useful retry rewrites the code
  // around one buffer that did not fit, so a code that needs many more has stopped converging.
  static constexpr size_t kAttemptsPerBuffer = 8;

  SequentialAllocator(const Arch& arch, const SchedulerConfig& config, std::string name,
                      Random& random, const CompTraitsMap& comp_traits, const Solution& solution,
                      ProgressBars& progress_bars, Code code);
  SequentialAllocator(const SequentialAllocator&) = delete;
  SequentialAllocator& operator=(const SequentialAllocator&) = delete;

  // Runs attempts until one is not a retry, then places the buffers that live in their root's
  // place and writes the interconnect fields into the code. Throws std::runtime_error
  // "<name>: Failed to allocate ..." when the code cannot be placed or stops converging, and
  // std::invalid_argument for a reduction_chain_length below 1. Called once.
  void DoIt();

  // One attempt over the current code, from scratch: live ranges, then placements and releases
  // in position order. The first buffer that fits nowhere ends it through TrySpill.
  Status TryAllocate();

  // Empties the per-attempt state; the code, ledger, position and references stay.
  void ClearState();

  // The banks of one memory, bank 0 first, shuffled with the scheduler's generator (no draw for
  // a single bank). A memory without banks throws std::out_of_range.
  std::vector<Bank> BanksRandomly(Memory mem);

  // Whether a buffer that must not share a bank with `buffer` is placed in `bank` during this
  // attempt (released or not), or is unplaced and assigned there by the solution.
  bool IsIncompatible(const XBuf& buffer, const Bank& bank) const;

  // Makes room for a buffer of `size` in memory `mem` at the current position by cutting one
  // group of address neighbours live across it; true when the code changed. Two sweeps over the
  // shuffled banks (the second also takes buffers a later merge reads); false, with an ERROR
  // log, when neither finds a group to cut.
  bool TrySpill(Memory mem, int size);

  // The buffers of `bank` live strictly across the current position that may be cut, in the
  // order in which they were placed there.
  std::vector<XBuf> LookForVictims(const Bank& bank, bool second_pass) const;

  // Sorts `victims` by address and appends every window of address neighbours to `subsets`:
  // shorter windows first; in one length, smaller total size, then longer total live time.
  void ConsecutiveSubsets(std::vector<XBuf>& victims, std::vector<std::vector<XBuf>>& subsets);

  // Whether `buf` may be cut at the current position.
  bool CanCutBuffer(const XBuf& buf, int size, bool second_pass) const;

  // Cuts `buf` by rewriting the code. Only moving a load with one destination and one reader
  // is built; TrySpill skips groups holding any other kind of cut.
  void CutBuffer(const XBuf& buf, int size);

  const std::map<XBuf, PhysicalBuffer>& physical_buffers() const { return physical_buffers_; }
  const Code& code() const { return code_; }
  const std::map<XBuf, Span>& spans() const { return spans_; }
  const BufferLedger& buffer_ledger() const { return buffer_ledger_; }
  int64_t pos() const { return pos_; }
  uint64_t placed_count() const { return placed_count_; }

 private:
  void ComputeAccSlots();
  void CreatePools();
  void ComputeLiveRanges();
  void ExtendInterconnectInputs();
  bool Place(const XBuf& buffer);
  bool PlaceInBank(const XBuf& buffer, int size, const Bank& bank);
  void Release(const XBuf& buffer);
  void PlaceAliases();
  void WriteInterconnectFields();
  void UpdateProgress(std::optional<size_t> bar) const;
  bool IsCutBuilt(const XBuf& buf) const;
  void Move(InstrId what, InstrId before);
  const instructions::InstructionVariant& InstrOf(InstrId id) const;

  const Arch& arch_;
  const SchedulerConfig& config_;
  std::string name_;
  Code code_;
  Random& random_;
  const CompTraitsMap& comp_traits_;
  const Solution& solution_;
  ProgressBars& progress_bars_;
  BufferLedger buffer_ledger_;
  std::map<XBuf, Span> spans_;
  std::map<XBuf, std::vector<InstrId>> producers_;
  std::map<XBuf, std::vector<InstrId>> consumers_;
  std::map<XBuf, Unit> acc_unit_of_;
  std::map<InstrId, int64_t> position_of_;
  std::map<Memory, std::vector<Bank>> banks_of_;
  std::map<Unit, std::deque<PhysicalBuffer>> acc_slots_;
  std::map<Bank, MemoryPool> pools_;
  std::map<Bank, std::vector<XBuf>> buffers_in_bank_;
  std::map<XBuf, PhysicalBuffer> physical_buffers_;
  int64_t pos_ = -1;
  uint64_t placed_count_ = 0;
};

}  // namespace nyra::compile::schedule
