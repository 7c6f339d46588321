// One candidate schedule of one scheduling problem: the unit and issue order of every
// instruction and super convolution, the spreading and interconnect grouping of super
// convolutions, the copies of every buffer and the bank of every copy, and what the last list
// schedule of the candidate learned about it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/memory.h"
#include "virtual/scheduling/conflicting_bufs.h"
#include "virtual/scheduling/dense_hash_map.h"
#include "virtual/scheduling/id_gen.h"
#include "virtual/scheduling/instance.h"
#include "virtual/scheduling/interconnect_conv_group.h"
#include "virtual/scheduling/schedule_id.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/scheduling/waiting_instructions.h"
#include "virtual/units.h"

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::compile {
class SchedulerConfig;
}  // namespace nyra::compile

namespace nyra::compile::schedule {

class BufferLedger;
class Partition;
class Random;
struct Span;

// A plain value with public members, copied for every candidate of the search. The member order
// is the order of construction, copy, move and destruction.
//
// Copies are deep, except that they share the interconnect-group id generator, so that group
// ids stay unique across every solution derived from one initial solution (and across the parts
// of a partitioned problem, whose merge requires one generator). A copy rebuilds the table of
// `non_conv_unit_of` (at least 32 buckets when copy-constructed, at least 4 when
// copy-assigned). A move hands every container over: the source is left empty, with no
// generator, and its `non_conv_unit_of` without an empty key; it must be assigned before it is
// used again.
struct Solution {
  using InstrId = instructions::InstrId;
  using XBuf = buffer::XBuf;
  using Bank = std::tuple<Memory, int>;
  using InterconnectId = IdGen<InterconnectConvGroup>::Id;

  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

  // The empty state; `non_conv_unit_of` is ready for lookups (empty key InstrId 0, 32 buckets).
  Solution();

  // Bank assignment (solution_banks.cc).
  // The one setter of `bank_of` for bank assignment: a copy of a buffer in
  // `fixed_bank_assignment` that already has another bank is a fatal check.
  void AssignBank(const Instance& buffer, const Bank& bank);
  // New banks for the data and then the weight buffers that interconnect groups read in
  // parallel, from block k of k + 1 equal blocks of each memory's banks. Repopulates the
  // ledger with the groups' constraints. False when some copy found no bank (the weight
  // buffers are not tried after a data failure); banks given before a failure stay.
  bool AssignBanks(const Code& code, BufferLedger& ledger, const Arch& arch, Random& random, int k);
  // New banks for one set of parallel buffers from banks k * n .. k * n + n - 1, recorded as
  // one more parallel group in the repopulated ledger. False, with nothing changed, when the
  // set holds more buffers than n.
  bool AssignBanksForParallelBuffers(const Code& code, BufferLedger& ledger, Random& random,
                                     std::set<XBuf> buffers, int n, bool data, int k);
  // The worker of the two above: one shuffle of banks first .. first + n - 1, handed out round
  // robin from one cursor to every copy of the buffers, in ascending order, skipping banks the
  // incompatibility and parallel-reading rules forbid. False at the first copy without a bank.
  bool assign_banks(const Code& code, const BufferLedger& ledger, Random& random,
                    const std::set<XBuf>& buffers, int n, int first);
  // After a list schedule of the partition: drops the duplicates (ids other than 0) that the
  // schedule did not read and adds banks, from their live ranges, for the copies without one.
  // True when the colouring produced at least one bank.
  bool AssignBanksDuplicates(Partition& partition);
  // Banks from the live ranges of the buffers in a schedule's spans: data (weight) buffers live
  // in a common cycle are made parallel in the repopulated ledger and get different banks of
  // instance 0. False when a colouring runs out of banks (the weight banks written before a
  // data failure stay).
  bool AssignBanks(const Code& code, BufferLedger& ledger,
                   const std::unordered_map<InstrId, Span>& spans, const Arch& arch);

  // Duplicates and incompatibility (solution_duplicates.cc).
  // Whether a copy of `buffer` other than `ignore` holds `bank`.
  bool AnyDuplicateHasSameBank(const XBuf& buffer, const Bank& bank, const Instance& ignore) const;
  // Whether another copy of the instance's buffer, or any copy of a buffer read with it by an
  // interconnect group, holds `bank`.
  bool AnyDuplicateOfAnyBufHasSameBank(const Instance& instance, const Bank& bank,
                                       const Code& code) const;
  // Whether a copy of a buffer the ledger marks incompatible with the instance's buffer holds
  // `bank`.
  bool IsIncompatible(const Instance& instance, const Bank& bank, const BufferLedger& ledger) const;
  // The data (weight) buffers read by the convolutions of groups of two or more.
  std::set<XBuf> GetAllParallelDataBuffers(const BufferLedger& ledger) const;
  std::set<XBuf> GetAllParallelWeightBuffers(const BufferLedger& ledger) const;
  // Records the data and the weight buffers of every group of two or more as parallel.
  void InsertParallelConstraintsInBufferLedger(BufferLedger& ledger) const;

  // Spreading over neighbouring convolution units (solution_spread.cc).
  // Spreads the super convolution over up to `spread` units below and including its unit (a
  // bf16 one by Bf16ChainLength instead, when its unit holds the first run), in
  // interconnect groups (the wide-kernel part, then the wide-input part, whose runs are cut
  // where their members' windows differ, as the chip needs), giving every grouped convolution
  // its own unit and recording the spread. Nothing happens (true) for a spread below 2, fewer
  // than two convolutions, a small-channel, dilated or transposed first convolution, a pair the
  // interconnect cannot share (std::runtime_error with a fixed interconnect size instead, as
  // for a run that had to be cut) or no group formed. With `reassign_banks` the result is that
  // of AssignBanks for the unit's block of banks; the spreading itself draws nothing.
  bool Spread(IdGen<SuperConv>::Id super_conv, int spread, const Code& code, BufferLedger& ledger,
              const Arch& arch, const SchedulerConfig& config, Random& random, bool reassign_banks);
  // With wide_input_mode, a bf16 convolution's runs round their sum once each, so they are
  // fixed by the chain length, not chosen by the search: the input chunks after the wide-kernel
  // part (whose kernel columns accumulate on the unit, each rounded) are joined in runs of that
  // length (fixed_interconnect_size, else convolution_unit_count), the remainder first, a
  // remainder of one left alone; a bf16 matrix product's sums are rounded per instruction, so
  // its chain length is 1 (never spread). The chain length for a super convolution whose first
  // convolution is `first`, 0 when the search may choose its runs.
  static int Bf16ChainLength(const instructions::InstructionVariant& first, const Arch& arch,
                             const SchedulerConfig& config);
  // Whether the kernel columns of a split convolution whose first convolution is `first` may
  // run as a wide-kernel group over neighbouring units: never on the second-generation chip
  // (which reads such a run's input tile through a port per column that the list scheduler does
  // not book), nor when the super convolution's runs follow a bf16 chain length. Otherwise the
  // columns accumulate on the convolution's unit.
  // Whether Spread of the super convolution to `spread` units forms an interconnect group on
  // some unit. False when it is never spread (of one convolution, small-channel, dilated or
  // transposed, a wide input reading a tensor twice), when a convolution cannot share the first's
  // input, or when `config` allows neither its kernel columns as a wide-kernel group nor a
  // wide-input run; true for a bf16 run and under a fixed interconnect size, whose Spread
  // decides (or throws) itself.
  bool CanSpread(IdGen<SuperConv>::Id super_conv, int spread, const Code& code,
                 const BufferLedger& ledger, const Arch& arch, const SchedulerConfig& config) const;
  static bool KernelColumnsCanGroup(const instructions::InstructionVariant& first, const Arch& arch,
                                    const SchedulerConfig& config);
  // The length of the super convolution's longest bf16 run: 0 when the search may choose its
  // runs, 1 when it is never spread (fewer than two chunks after the wide-kernel part).
  int Bf16RunLength(IdGen<SuperConv>::Id super_conv, const Code& code, const Arch& arch,
                    const SchedulerConfig& config) const;
  // Whether the units below and including the one with `unit_index` hold a run of `length`
  // convolutions inside its reduction group.
  static bool RunFitsBelow(int unit_index, int length, const Arch& arch);
  // Every convolution of the super convolution back on its unit, its groups removed (only
  // wide-input ones may be), the spread forgotten; with `reassign_banks` banks from block 0,
  // std::logic_error "Failed to assign banks" when that fails.
  void ClearSpread(IdGen<SuperConv>::Id super_conv, const Code& code, BufferLedger& ledger,
                   const Arch& arch, Random& random, bool reassign_banks);
  // With wide_input_mode, whether the super convolution reads one tensor twice, so that it is
  // not spread: two convolutions after the wide-kernel part read one tile (the chip reads every
  // member of a wide-input run at an address of its own), or a convolution is marked
  // `plain_order` (its bf16 concatenation lists one tensor twice, which the cut may have given
  // two tiles: the chip-exact order accumulates its chunks on one unit).
  bool WideInputReadsATensorTwice(IdGen<SuperConv>::Id super_conv, const Code& code,
                                  const SchedulerConfig& config) const;
  // The leading convolutions that read the first one's data buffer (0 for one, or without
  // wide_kernel_mode).
  unsigned WideKernelModeConvs(IdGen<SuperConv>::Id super_conv, const Code& code,
                               const SchedulerConfig& config) const;
  // Throws std::logic_error when a grouped convolution's group is missing ("IC group of insn
  // not found"), has fewer than two members ("IC group size <= 1"), does not end on a unit
  // whose index + 1 is a multiple of `alignment` ("IC group not aligned"), or when a group is
  // used by no convolution ("Unused IC groups found").
  void CheckInterconnectGroups(int alignment) const;

  // Initial duplicates (solution_initial_duplicates.h; built for std::variant<MatMul> and
  // PrintableInstructionVariant). T lists the instruction kinds whose sources are candidates.
  template <typename T>
  void InitialDuplicates(const Code& code, BufferLedger& ledger,
                         const std::unordered_map<InstrId, Span>& spans, const Arch& arch,
                         const SchedulerConfig& config, IdGen<Instance>& instance_ids,
                         Random& random);

  // The unit of every instruction placed on a unit by itself: loads, stores, the other
  // non-convolution instructions, and each convolution of a spread super convolution. InstrId 0
  // is the table's empty key and never a key.
  DenseHashMap<InstrId, Unit> non_conv_unit_of;
  // The convolution unit of each super convolution that runs on a single unit.
  std::map<IdGen<SuperConv>::Id, Unit> super_conv_unit_of;
  // The memory and bank index of every buffer copy.
  std::map<Instance, Bank> bank_of;
  // Buffers whose bank, once assigned, must not change.
  std::set<XBuf> fixed_bank_assignment;
  // The issue order of the instructions of each super convolution.
  std::map<IdGen<SuperConv>::Id, std::vector<InstrId>> super_conv_order;
  // The issue order of compute work: single instructions and whole super-convolution groups.
  std::vector<ScheduleId> compute_order;
  // The issue order of weight loads, tile loads and stores.
  std::vector<InstrId> load_store_order;
  // The duplicate ids of the copies of each buffer; every non-accumulator buffer has an entry.
  std::map<XBuf, std::vector<IdGen<Instance>::Id>> duplicates;
  // The convolutions of spread super convolutions placed on any but the first unit of their
  // spread.
  std::set<InstrId> spread_follower_convs;
  // Each spread super convolution with the number of convolution units it spans (at least 2).
  std::map<IdGen<SuperConv>::Id, int> spread_super_convs;
  // The conflicts of the last list schedule; replaced after every schedule.
  ConflictingBufs conflicting_bufs;
  // The waiting data of the last list schedule; replaced after every schedule.
  WaitingInstructions waiting_instructions;
  // Shared by every solution of one subgraph; created by the scheduling driver.
  std::shared_ptr<IdGen<InterconnectConvGroup>> interconnect_group_id_gen;
  // The interconnect group of each convolution that belongs to one.
  std::map<InstrId, InterconnectId> interconnect_group_of;
  std::map<InterconnectId, InterconnectConvGroup> interconnect_groups;
  // For each buffer, the interconnect groups whose convolutions read it in parallel.
  std::map<XBuf, std::set<InterconnectId>> buffer_interconnect_groups;
};

}  // namespace nyra::compile::schedule
