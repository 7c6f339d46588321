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
#include <unordered_map>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/location.h"
#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/instructions.h"
#include "virtual/memory.h"
#include "virtual/scheduling/allocation_ledger.h"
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
  // Attempts that may start from a form of the code seen before (the same instructions and
  // buffers in the same order, whatever their ids) beyond one per new form: past that the
  // allocation has stopped converging.
  static constexpr size_t kReturnsAllowed = 64;
  // Attempts after which a cut that makes room at the current position also cuts, in every
  // other bank of the same memory, the buffers loaded by a load of one destination that wait
  // across the position for a later reader. A later attempt would cut each of them on its own,
  // one full attempt per buffer; a code that holds many loads far ahead of their readers (the
  // row bands of one wide product reading the same weights) would otherwise take a number of
  // attempts growing with its length, each as long as the code.
  static constexpr size_t kAttemptsBeforeCuttingEveryBank = 256;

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

  // One attempt over the current code: the ledger brought up to date with what the last attempt
  // rewrote, then live ranges, placements and releases in position order from the first
  // position. The first buffer that fits nowhere ends it through TrySpill.
  Status TryAllocate();

  // Empties the per-attempt state; the code, ledger, position and references stay.
  void ClearState();

  // Empties the walk's own state (banks, accumulator slots, pools, placements); the live-range
  // tables stay, to be rebuilt in place.
  void ClearWalkState();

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

  // Cuts, in every bank of `mem` but `cut`, the victims written by a load with one destination
  // that no earlier cut of this attempt has touched (see kAttemptsBeforeCuttingEveryBank).
  void CutWaitingLoads(Memory mem, const Bank& cut, int size, bool second_pass);

  // Set by DoIt from kAttemptsBeforeCuttingEveryBank attempts on.
  bool cut_every_bank_ = false;
  // Set by DoIt once an attempt has failed with nothing left to spill: the walks from then on
  // pack buffers into the fullest banks that take them (PlaceTightest) before the assigned and
  // shuffled ones, so that small buffers leave whole banks to those of more than half one. No
  // code that allocates without it meets it.
  bool tightest_ = false;

  // The buffers of `bank` live strictly across the current position that may be cut, in the
  // order in which they were placed there.
  std::vector<XBuf> LookForVictims(const Bank& bank, bool second_pass) const;

  // Sorts `victims` by address and appends every window of address neighbours to `subsets`:
  // shorter windows first; in one length, smaller total size, then longer total live time.
  void ConsecutiveSubsets(std::vector<XBuf>& victims, std::vector<std::vector<XBuf>>& subsets);

  // Whether `buf` may be cut at the current position.
  bool CanCutBuffer(const XBuf& buf, int size, bool second_pass) const;

  // Cuts `buf` by rewriting the code: a load with one destination and one reader moves to just
  // before its reader (or its reader's interconnect group); a load with several readers or
  // destinations gives the readers at or after the current position a fresh copy; anything
  // else is spilled and filled back.
  void CutBuffer(const XBuf& buf, int size);

  // Gives the `consumers` that use `buf` a fresh copy of it, loaded by a duplicate of `load`
  // inserted just before it. std::logic_error when none of them uses it, std::runtime_error
  // for a producer that cannot be duplicated; the code is unchanged in both cases.
  void Duplicate(InstrId load, const XBuf& buf, std::vector<InstrId> consumers);
  // Inserts a duplicate of `instr` (stored under `load`) just before it and returns its fresh
  // destination: the buffer id is drawn before the instruction id.
  XBuf Duplicate(InstrId load, const instructions::InstructionVariant& instr);
  XBuf Duplicate(InstrId load, const instructions::LoadWeight& instr);
  XBuf Duplicate(InstrId load, const instructions::LoadTile& instr);
  XBuf Duplicate(InstrId load, const instructions::FillTile& instr);
  XBuf Duplicate(InstrId load, const instructions::MatMulLoadTile& instr);
  XBuf Duplicate(InstrId load, const instructions::MatMulLoadWeight& instr);

  // Takes `buf` away from the load's destinations; true when the load would be left without
  // any (the load is then unchanged and the caller erases it). A fill always answers true.
  bool DeleteDuplicate(const XBuf& buf, instructions::LoadWeight& instr);
  bool DeleteDuplicate(const XBuf& buf, instructions::LoadTile& instr);
  bool DeleteDuplicate(const XBuf& buf, instructions::FillTile& instr);
  bool DeleteDuplicate(const XBuf& buf, instructions::MatMulLoadTile& instr);
  bool DeleteDuplicate(const XBuf& buf, instructions::MatMulLoadWeight& instr);

  // Redirects every source of `instruction` whose root is `from` to `to`; destinations stay.
  // Buffers of different kinds log an ERROR and throw std::logic_error "Incompatible buffer
  // types" at the first source.
  void Rewire(instructions::InstructionVariant* instruction, const XBuf& from, const XBuf& to);
  // Moves `what` to just before `before` in program order, keeping its id.
  void Move(InstrId what, InstrId before);

  // A tile copied out to external memory by a SpillTile.
  struct SpilledTile {
    buffer::SBuf spill_buf;
    int tile_height = 0;
    int tile_width = 0;
    debug::Location loc;
    int batch_index = 0;
  };
  // Where the tile a sub-tile producer writes lies inside the merged tile.
  struct SubTileInfo {
    int sub_height = 0;
    int sub_width = 0;
    int sub_offset = 0;
    int tile_stride = 0;
  };

  // Takes a buffer live across the current position out of memory: a lone store moves to the
  // current position; otherwise the last producer's tile is spilled and filled back before the
  // earliest remaining reader, or a merge still to run is split into an early merge of the
  // sub-tiles already produced (spilled) and partial fills before the pending merge.
  void SpillFill(const std::vector<InstrId>& producers, const XBuf& buf,
                 std::vector<InstrId> consumers);
  // Inserts a SpillTile of the instruction's data destination just after it. Kinds that cannot
  // be spilled log an ERROR and throw std::logic_error "Unsupported for spilling".
  SpilledTile Spill(const instructions::InstructionVariant& instr);
  // Inserts a FillTile of the whole spilled tile into a fresh data buffer just before `before`.
  XBuf Fill(InstrId before, const SpilledTile& spilled);
  // Inserts a FillTile of the part of the spilled tile that `producer` wrote just before
  // `before`.
  XBuf PartialFill(InstrId before, const SpilledTile& spilled, InstrId producer);
  // Kinds other than the two activations log an ERROR and throw std::logic_error "Unsupported
  // for partial spilling".
  SubTileInfo GetSubTileInfo(const instructions::InstructionVariant& instr) const;

  // The placements of the attempt (after DoIt, of every buffer) and the live ranges, by buffer;
  // both built from the attempt's records when first asked for after they changed.
  const std::map<XBuf, PhysicalBuffer>& physical_buffers() const;
  const Code& code() const { return code_; }
  // The placements and the allocated code, moved out after DoIt; the allocator is spent.
  std::pair<std::map<XBuf, PhysicalBuffer>, Code> TakeResult() {
    physical_buffers();
    return {std::move(physical_buffers_), std::move(code_)};
  }
  const std::map<XBuf, Span>& spans() const;
  const AllocationLedger& ledger() const { return ledger_; }
  int64_t pos() const { return pos_; }
  uint64_t placed_count() const { return placed_count_; }

 private:
  void ComputeAccSlots();
  void CreatePools();
  void ComputeLiveRanges();
  // Empties the records of the slots the last attempt filled.
  void ClearLiveRanges();
  void ExtendInterconnectInputs();
  // Places the root of `slot`, of `size` words unless it is an accumulator.
  bool Place(int32_t slot, int size);
  bool PlaceInBank(int32_t slot, int size, const Bank& bank);
  // Places the root of `slot` in the bank of its memory that it leaves with the fewest free
  // words, among the banks that hold no buffer it may not share one with; the lowest such bank
  // at equal words. The walks after a failed attempt place every buffer so where they can, and
  // by the assigned and shuffled banks where they cannot.
  bool PlaceTightest(int32_t slot, int size);
  void Place(int32_t slot, const PhysicalBuffer& placed);
  void Release(int32_t slot);
  void PlaceAliases();
  void WriteInterconnectFields();
  void UpdateProgress(std::optional<size_t> bar) const;
  bool UsesBuffer(instructions::InstructionVariant& instr, const XBuf& buf) const;
  void SplitPendingMerge(const std::vector<InstrId>& producers);
  const instructions::InstructionVariant& InstrOf(InstrId id) const;
  // The position of an instruction at the start of the attempt (std::out_of_range for one the
  // code did not hold then).
  int64_t PositionOf(InstrId id) const { return ledger_.PositionOf(id); }
  // Brings the ledger up to date with the code after the rewrites recorded in `touched_`.
  void UpdateLedger();

  const Arch& arch_;
  const SchedulerConfig& config_;
  std::string name_;
  Code code_;
  Random& random_;
  const CompTraitsMap& comp_traits_;
  const Solution& solution_;
  ProgressBars& progress_bars_;
  AllocationLedger ledger_;
  // Set by DoIt when it has just brought the ledger up to date with the code, so that the next
  // attempt does not list the code again.
  bool ledger_current_ = false;
  // The instructions a rewrite changed in place or erased since the ledger's last update.
  std::vector<InstrId> touched_;
  // The instructions in the order the attempt found them: the instruction at each position.
  std::vector<InstrId> order_;
  // What ComputeLiveRanges finds per slot of the ledger (the live range, writers, readers and
  // accumulator unit of its root) and the walk's placement of it, and the slots filled.
  struct LiveSlot {
    std::optional<Span> span;
    std::vector<InstrId> producers;
    std::vector<InstrId> consumers;
    std::optional<Unit> acc_unit;
    std::optional<PhysicalBuffer> placed;
  };
  std::vector<LiveSlot> live_;
  std::vector<int32_t> live_slots_;
  std::vector<int32_t> placed_slots_;
  // The record of a root in this attempt, nullptr for a buffer without one; the lookups below
  // throw std::out_of_range where the record holds nothing.
  const LiveSlot* LiveOf(const XBuf& buf) const;
  const Span& SpanOf(const XBuf& buf) const;
  const std::vector<InstrId>& ProducersOf(const XBuf& buf) const;
  const std::vector<InstrId>& ConsumersOf(const XBuf& buf) const;
  const PhysicalBuffer* PlacementOf(const XBuf& buf) const;
  const PhysicalBuffer& PlacementAt(const XBuf& buf) const;
  std::map<Memory, std::vector<Bank>> banks_of_;
  std::map<Unit, std::deque<PhysicalBuffer>> acc_slots_;
  std::map<Bank, MemoryPool> pools_;
  // The slots of the buffers placed in a bank, in placement order.
  std::map<Bank, std::vector<int32_t>> buffers_in_bank_;
  // Built from the records by physical_buffers() and spans(); after DoIt the placements of
  // every buffer.
  mutable std::map<XBuf, PhysicalBuffer> physical_buffers_;
  mutable bool placements_stale_ = false;
  mutable std::map<XBuf, Span> spans_;
  mutable bool spans_stale_ = false;
  int64_t pos_ = -1;
  uint64_t placed_count_ = 0;
};

// Takes `buf` away from a load's `dest` and `duplicates`: the destination is replaced by the
// last duplicate, or, without duplicates, the answer is true and nothing changes; a duplicate
// is removed wherever it occurs.
template <typename B>
bool DeleteDuplicate(const B& buf, B* dest, std::vector<B>& duplicates);

}  // namespace nyra::compile::schedule
