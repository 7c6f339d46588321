// Bank assignment of a solution: the guarded setter, parallel buffers of interconnect groups,
// the duplicate rules, initial duplicates, the colouring of duplicates over time windows and
// the colouring from instruction spans.
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/check_failure.h"
#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"
#include "virtual/lowered_instructions.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/duplicate_helper.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/solution_initial_duplicates.h"
#include "virtual/scheduling/valid_for_wide_input.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Bank = Solution::Bank;
using Spans = std::unordered_map<InstrId, Span>;
using Dups = std::vector<IdGen<Instance>::Id>;

// The tests vary just the bank counts and the number of data targets; the other units stay fixed.
// data_targets matters to the initial duplicates: when the config sets no max_data_duplication, a
// value of 1 leaves a buffer with one copy and a value of 0 is rejected.
Arch BankArch(int data_banks, int weight_banks, int data_targets = 8) {
  Arch arch = ArchWithUnits(4, 0, 2, 2, 2, 1);
  arch.data_mem_banks = data_banks;
  arch.weight_mem_banks = weight_banks;
  arch.num_data_targets = data_targets;
  return arch;
}

// Copy 0 of every data and weight root in bank 0 of its memory.
Solution OneCopyEach(const Code& code) {
  // The ledger is local and serves to enumerate the root buffers, so Populate has to run before
  // the loop reads root_buffers_.
  BufferLedger ledger;
  ledger.Populate(code);
  Solution s;
  for (const XBuf& b : ledger.root_buffers_) {
    const Memory memory = buffer::BufType(b);
    // Buffers in other memories get neither a copy list nor a bank here, so a later at() for one
    // of them fails.
    if (memory != Memory::DATA_MEM && memory != Memory::WEIGHT_MEM) continue;
    s.duplicates[b] = {0};
    // A bank is a pair of memory and index, so data bank 0 and weight bank 0 are different banks.
    // Starting everything at index 0 lets a test recognise a moved buffer by a nonzero index.
    s.bank_of[DupOf(b, 0)] = {memory, 0};
  }
  return s;
}

// Keeps three maps of the solution in step: group by id, group of each convolution and groups of
// each source buffer. A convolution has one group entry, so adding it to a second group overwrites
// the first, while a buffer collects all its groups in a set.
void AddGroup(Solution& s, IdGen<InterconnectConvGroup>::Id id, instructions::InterconnectType type,
              const std::vector<InstrId>& convs, const Code& code) {
  s.interconnect_groups[id] = InterconnectConvGroup{id, type, convs};
  for (InstrId c : convs) {
    s.interconnect_group_of[c] = id;
    // The sources of a convolution are its data and its weights, so both kinds of buffer are
    // registered under the group.
    for (const XBuf& b : instructions::GetSources(code.instructions.at(c).first)) {
      s.buffer_interconnect_groups[b].insert(id);
    }
  }
}

// Two loads of data and two of weights read in parallel by the two convolutions of one group,
// plus a convolution alone.
struct GroupCode {
  GroupCode() {
    d1 = b.LoadTile();
    d2 = b.LoadTile();
    d3 = b.LoadTile();
    w1 = b.LoadWeight();
    w2 = b.LoadWeight();
    w3 = b.LoadWeight();
    b.Conv(d1, w1);
    c1 = b.Last();
    b.Conv(d2, w2);
    c2 = b.Last();
    b.Conv(d3, w3);
    c3 = b.Last();
    // Has to come after the last instruction, since it reads the finished code, and before
    // AddGroup, since it replaces the whole solution and would wipe the groups.
    s = OneCopyEach(b.code);
    AddGroup(s, 1, instructions::InterconnectType::WideInput, {c1, c2}, b.code);
    // A group of one convolution has nothing to run in parallel with, so d3 and w3 are the control
    // case: they belong to a group yet get no constraint.
    AddGroup(s, 2, instructions::InterconnectType::WideInput, {c3}, b.code);
  }
  CodeBuilder b;
  DBuf d1, d2, d3;
  WBuf w1, w2, w3;
  InstrId c1, c2, c3;
  Solution s;
};

// Makes comparisons independent of the order in which the ledger lists buffers. A buffer listed
// twice would go unnoticed.
std::set<XBuf> AsSet(const std::vector<XBuf>& list) { return {list.begin(), list.end()}; }

// A store that takes two cycles.
void StoreOf(CodeBuilder& b, const DBuf& d) {
  instructions::StoreTile s;
  s.databuf = d;
  s.h = 1;
  s.w = 2;
  b.Append(s);
}

// Returns the bank index alone, without the memory, so a test that cares about data versus weights
// has to check bank_of itself. The copy must have a bank, otherwise at() throws.
int BankOf(const Solution& s, const XBuf& b, IdGen<Instance>::Id dup = 0) {
  return std::get<1>(s.bank_of.at(DupOf(b, dup)));
}

TEST(SolutionBanks, ParallelSetsComeFromGroupsOfTwoOrMore) {
  GroupCode g;
  BufferLedger ledger;
  ledger.Populate(g.b.code);
  // d3 is missing from the set because its group holds a single convolution; w3 is missing from
  // the next one for the same reason.
  EXPECT_EQ(g.s.GetAllParallelDataBuffers(ledger), (std::set<XBuf>{g.d1, g.d2}));
  EXPECT_EQ(g.s.GetAllParallelWeightBuffers(ledger), (std::set<XBuf>{g.w1, g.w2}));
  g.s.InsertParallelConstraintsInBufferLedger(ledger);
  // The constraint runs both ways, checked from d1 for data and from w2 for weights. Data and
  // weights are never listed against each other, although one convolution reads both.
  EXPECT_THAT(AsSet(ledger.incompatible_buffers_.at(g.d1)), ElementsAre(g.d2));
  EXPECT_THAT(AsSet(ledger.incompatible_buffers_.at(g.w2)), ElementsAre(g.w1));
  // The entry of d3 has to exist and be empty; a missing one would throw in at().
  EXPECT_TRUE(ledger.incompatible_buffers_.at(g.d3).empty());

  // The ledger is still full here, so the empty result comes from the solution having no groups.
  Solution none;
  EXPECT_TRUE(none.GetAllParallelDataBuffers(ledger).empty());
}

TEST(SolutionBanks, DuplicateRulesCompareMemoryAndBank) {
  GroupCode g;
  // Copy ids need not be consecutive: 0 and 7 are simply two names in the list.
  g.s.duplicates[g.d1] = {0, 7};
  g.s.bank_of[DupOf(g.d1, 0)] = {Memory::DATA_MEM, 3};
  g.s.bank_of[DupOf(g.d1, 7)] = {Memory::DATA_MEM, 3};
  const Bank data3{Memory::DATA_MEM, 3};
  const Bank weight3{Memory::WEIGHT_MEM, 3};
  // The copy passed last is left out of the comparison. Asked for copy 0, the match is copy 7, and
  // the next line checks the reverse.
  EXPECT_TRUE(g.s.AnyDuplicateHasSameBank(g.d1, data3, DupOf(g.d1, 0)));
  EXPECT_TRUE(g.s.AnyDuplicateHasSameBank(g.d1, data3, DupOf(g.d1, 7)));
  // Index 3 matches but the memory does not, so this is a different bank.
  EXPECT_FALSE(g.s.AnyDuplicateHasSameBank(g.d1, weight3, DupOf(g.d1, 0)));
  // d2 has one copy and it sits in exactly this bank. The answer is still false because a copy
  // does not conflict with itself.
  EXPECT_FALSE(g.s.AnyDuplicateHasSameBank(g.d2, {Memory::DATA_MEM, 0}, DupOf(g.d2, 0)));
  // d2 is read in parallel with d1 (and w1, w2): the bank of a copy of d1 counts for d2.
  EXPECT_TRUE(g.s.AnyDuplicateOfAnyBufHasSameBank(DupOf(g.d2, 0), data3, g.b.code));
  EXPECT_TRUE(
      g.s.AnyDuplicateOfAnyBufHasSameBank(DupOf(g.d2, 0), {Memory::WEIGHT_MEM, 0}, g.b.code));
  // d3 shares its group with w3 alone, so the copies of d1 in data bank 3 do not count for it.
  EXPECT_FALSE(g.s.AnyDuplicateOfAnyBufHasSameBank(DupOf(g.d3, 0), data3, g.b.code));

  BufferLedger ledger;
  ledger.Populate(g.b.code);
  // Adds a constraint by hand that no group implies, which shows that IsIncompatible follows the
  // ledger and not the interconnect groups.
  ledger.AddParallelDataBuffers({g.d2, g.d3});
  EXPECT_TRUE(g.s.IsIncompatible(DupOf(g.d3, 0), {Memory::DATA_MEM, 0}, ledger));
  EXPECT_FALSE(g.s.IsIncompatible(DupOf(g.d3, 0), {Memory::WEIGHT_MEM, 0}, ledger));
  // d2 and d3 both sit in data bank 0, but the ledger ties neither of them to d1, so the bank is
  // allowed.
  EXPECT_FALSE(g.s.IsIncompatible(DupOf(g.d1, 0), {Memory::DATA_MEM, 0}, ledger));
}

// The banks are split in two halves, one per block. For block 1, 8 data banks give 4 to 7 and 4
// weight banks give 2 and 3.
TEST(SolutionBanks, BlockOneUsesTheUpperBanks) {
  GroupCode g;
  // With a second copy of d1, three data copies are read in parallel and need three different
  // banks out of the four in the half.
  g.s.duplicates[g.d1] = {0, 4};
  g.s.bank_of[DupOf(g.d1, 4)] = {Memory::DATA_MEM, 0};
  const Arch arch = BankArch(8, 4);
  Random random(arch);
  BufferLedger ledger;
  ASSERT_TRUE(g.s.AssignBanks(g.b.code, ledger, arch, random, 1));
  std::set<int> data;
  for (const Instance& i : {DupOf(g.d1, 0), DupOf(g.d1, 4), DupOf(g.d2, 0)}) {
    const int bank = BankOf(g.s, i.id, i.dup);
    EXPECT_GE(bank, 4);
    EXPECT_LE(bank, 7);
    data.insert(bank);
  }
  EXPECT_EQ(data.size(), 3u);
  // Two weights compete for a half of two banks, so the set is known exactly even though the order
  // is random.
  EXPECT_THAT((std::set<int>{BankOf(g.s, g.w1), BankOf(g.s, g.w2)}), UnorderedElementsAre(2, 3));
  // Buffers no group of two reads keep their banks.
  EXPECT_EQ(BankOf(g.s, g.d3), 0);
  EXPECT_EQ(BankOf(g.s, g.w3), 0);
  // The ledger was passed in empty, so AssignBanks itself has filled it and added the parallel
  // constraints.
  EXPECT_THAT(AsSet(ledger.incompatible_buffers_.at(g.d1)), ElementsAre(g.d2));
}

TEST(SolutionBanks, WithoutGroupsTwoShufflesAndNoChange) {
  GroupCode g;
  Solution s = OneCopyEach(g.b.code);
  const Arch arch = BankArch(8, 4);
  Random random(arch);
  BufferLedger ledger;
  ledger.AddParallelDataBuffers({});
  // A stale constraint, planted to show that AssignBanks rebuilds the ledger: below, d1 must still
  // have an entry, but an empty one.
  ledger.incompatible_buffers_[g.d1].push_back(g.d2);
  const auto before = s.bank_of;
  EXPECT_TRUE(s.AssignBanks(g.b.code, ledger, arch, random, 0));
  EXPECT_EQ(s.bank_of, before);
  EXPECT_TRUE(ledger.incompatible_buffers_.at(g.d1).empty());

  // Two generators built from the same arch start in the same state. Equal engines at the end
  // therefore pin the draws: one shuffle of all 8 data banks, then one of all 4 weight banks, even
  // with nothing to assign. Swapping or skipping a shuffle would change the random sequence of
  // whatever runs next.
  Random expected(arch);
  std::vector<int> data{0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<int> weights{0, 1, 2, 3};
  expected.Shuffle(data);
  expected.Shuffle(weights);
  EXPECT_EQ(random.engine, expected.engine);
}

TEST(SolutionBanks, TooFewBanksFailsDataAndLeavesWeights) {
  GroupCode g;
  // A single data bank cannot separate d1 and d2, while four weight banks would be enough for w1
  // and w2.
  const Arch arch = BankArch(1, 4);
  Random random(arch);
  BufferLedger ledger;
  EXPECT_FALSE(g.s.AssignBanks(g.b.code, ledger, arch, random, 1));
  // Data is handled first and its failure ends the call. Had the weights been assigned, they would
  // be in banks 2 and 3, the half of block 1.
  EXPECT_EQ(BankOf(g.s, g.w1), 0);
  EXPECT_EQ(BankOf(g.s, g.w2), 0);
}

TEST(SolutionBanks, ParallelBuffersNeedEnoughBanks) {
  GroupCode g;
  const Arch arch = BankArch(8, 4);
  Random random(arch);
  BufferLedger ledger;
  // Three buffers cannot get different banks out of two. The call gives up before it touches the
  // ledger, which is why buf_traits_ is still empty afterwards.
  EXPECT_FALSE(
      g.s.AssignBanksForParallelBuffers(g.b.code, ledger, random, {g.d1, g.d2, g.d3}, 2, true, 0));
  EXPECT_TRUE(ledger.buf_traits_.empty());
  ASSERT_TRUE(
      g.s.AssignBanksForParallelBuffers(g.b.code, ledger, random, {g.d1, g.d3}, 2, true, 1));
  // The block offset is the block times the banks per block: block 1 with 2 banks gives 2 and 3.
  EXPECT_THAT((std::set<int>{BankOf(g.s, g.d1), BankOf(g.s, g.d3)}), UnorderedElementsAre(2, 3));
  // d1 and d3 are in different groups, so this constraint can come only from the list passed to
  // the call.
  EXPECT_THAT(AsSet(ledger.incompatible_buffers_.at(g.d3)), ElementsAre(g.d1));
}

TEST(SolutionBanks, FixedBufferOutsideTheBlockFails) {
  GroupCode g;
  // d1 is pinned in bank 0, but block 1 may use only banks 4 to 7. The call reports failure and
  // leaves the pinned buffer where it is.
  g.s.fixed_bank_assignment.insert(g.d1);
  const Arch arch = BankArch(8, 4);
  Random random(arch);
  BufferLedger ledger;
  EXPECT_FALSE(g.s.AssignBanks(g.b.code, ledger, arch, random, 1));
  EXPECT_EQ(BankOf(g.s, g.d1), 0);
}

TEST(SolutionBanksDeathTest, FixedBufferKeepsItsBank) {
  Solution s;
  const XBuf d = DBuf{5};
  s.fixed_bank_assignment.insert(d);
  // The first call gives the copy a bank although the buffer is already fixed, since there was
  // none to change. The second repeats the same bank and is accepted too.
  s.AssignBank(DupOf(d, 2), {Memory::DATA_MEM, 1});
  s.AssignBank(DupOf(d, 2), {Memory::DATA_MEM, 1});
  // The fixed set holds buffers, not copies, so it guards copy 2 as well. The pattern is a regular
  // expression, hence the escaped bars and brackets; the final "|2" is the copy number in the
  // printed instance.
  EXPECT_CHECK_FAILURE(
      s.AssignBank(DupOf(d, 2), {Memory::DATA_MEM, 3}),
      "Check failed: !bank_of.contains\\(buffer\\) \\|\\| bank_of.at\\(buffer\\) == bank "
      "\\|\\| !fixed_bank_assignment.contains\\(buffer.id\\) new bank assignment of "
      "fixed buffer .*\\|2 is not allowed");
}

// ---- Initial duplicates.

struct ReaderCode {
  // Builds one load and the given number of max pools that all read d. Each pool writes its own
  // new buffer, so d is the only buffer with several readers and the number of its copies depends
  // on their spans alone.
  explicit ReaderCode(int readers) {
    d = b.LoadTile();
    for (int r = 0; r < readers; ++r) {
      instructions::RunMaxPool mp;
      mp.dest = b.NewData();
      mp.dbuf = d;
      mp.toh = 1;
      mp.tow = 1;
      mp.ph = 1;
      mp.pw = 1;
      b.Append(mp);
      reader.push_back(b.Last());
    }
    s = OneCopyEach(b.code);
  }
  CodeBuilder b;
  DBuf d;
  std::vector<InstrId> reader;
  Solution s;
};

// One span per reader, given as first and last cycle, both included. limit becomes
// max_data_duplication and copies is the expected number of copies of d, the first one counted.
struct DupCase {
  std::string name;
  std::vector<std::pair<int64_t, int64_t>> spans;
  int limit;
  size_t copies;
};

class InitialDuplicatesTest : public ::testing::TestWithParam<DupCase> {};

TEST_P(InitialDuplicatesTest, CopiesFollowTheOverlap) {
  const DupCase& c = GetParam();
  // One reader is built for each span, so the same index r is valid in both lists below.
  ReaderCode rc(static_cast<int>(c.spans.size()));
  Spans spans;
  for (size_t r = 0; r < c.spans.size(); ++r) {
    spans.emplace(rc.reader[r], Span(c.spans[r].first, c.spans[r].second));
  }
  const Arch arch = BankArch(8, 4);
  const SchedulerConfig config =
      SchedulerConfigOf("{max_data_duplication: " + std::to_string(c.limit) + "}");
  IdGen<Instance> ids;
  Random random(arch);
  BufferLedger ledger;
  rc.s.InitialDuplicates<instructions::PrintableInstructionVariant>(rc.b.code, ledger, spans, arch,
                                                                    config, ids, random);
  const Dups& dups = rc.s.duplicates.at(rc.d);
  ASSERT_EQ(dups.size(), c.copies);
  // Copies exist to be read at the same time, so no two may share a bank: the set of banks must be
  // as large as the list of copies.
  std::set<Bank> banks;
  for (auto dup : dups) banks.insert(rc.s.bank_of.at(DupOf(rc.d, dup)));
  EXPECT_EQ(banks.size(), c.copies);
}

// The number of copies is the largest number of readers active in one cycle, capped by the limit.
// Pairwise overlaps in cycles 4 to 5 and 8 to 9 but never has three readers at once, so 2. Apart
// has no common cycle, since 3 ends before 4 begins, so 1. In ThreeAtOnce all three meet in cycle
// 3, so 3. Five readers at once with a limit of 2 give 2.
INSTANTIATE_TEST_SUITE_P(
    Overlap, InitialDuplicatesTest,
    ::testing::Values(DupCase{"Pairwise", {{0, 5}, {4, 9}, {8, 12}}, 8, 2},
                      DupCase{"FiveCappedAtTwo", {{0, 9}, {0, 9}, {0, 9}, {0, 9}, {0, 9}}, 2, 2},
                      DupCase{"Apart", {{0, 3}, {4, 9}}, 8, 1},
                      DupCase{"ThreeAtOnce", {{0, 9}, {2, 3}, {3, 5}}, 8, 3}),
    [](const ::testing::TestParamInfo<DupCase>& info) { return info.param.name; });

TEST(InitialDuplicates, SharedDataGroupCountsOnce) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  std::vector<InstrId> convs;
  for (int c = 0; c < 4; ++c) {
    b.Conv(d, w);
    convs.push_back(b.Last());
  }
  Solution s = OneCopyEach(b.code);
  // A SharedData group reads its data buffer once for all its convolutions, so four readers of d
  // count as one.
  AddGroup(s, 1, instructions::InterconnectType::SharedData, convs, b.code);
  Spans spans;
  // All four convolutions run in the same cycles, so without the group d would need several copies
  // too.
  for (InstrId c : convs) spans.emplace(c, Span(0, 9));
  const Arch arch = BankArch(8, 4);
  const SchedulerConfig config = SchedulerConfigOf("{}");
  IdGen<Instance> ids;
  Random random(arch);
  BufferLedger ledger;
  s.InitialDuplicates<instructions::PrintableInstructionVariant>(b.code, ledger, spans, arch,
                                                                 config, ids, random);
  EXPECT_THAT(s.duplicates.at(d), ElementsAre(0));
  // The weights are read by all four (not shared through the group): four copies.
  EXPECT_EQ(s.duplicates.at(w).size(), 4u);
}

TEST(InitialDuplicates, LimitOneDrawsNothing) {
  ReaderCode rc(3);
  Spans spans;
  for (InstrId r : rc.reader) spans.emplace(r, Span(0, 9));
  // The config sets no limit, so the single data target supplies it. Three readers overlap and
  // would otherwise ask for more copies.
  const Arch arch = BankArch(8, 4, 1);
  const SchedulerConfig config = SchedulerConfigOf("{}");
  IdGen<Instance> ids;
  Random random(arch);
  BufferLedger ledger;
  const Solution before = rc.s;
  rc.s.InitialDuplicates<instructions::PrintableInstructionVariant>(rc.b.code, ledger, spans, arch,
                                                                    config, ids, random);
  EXPECT_EQ(rc.s.duplicates, before.duplicates);
  EXPECT_EQ(rc.s.bank_of, before.bank_of);
  // Neither a random draw nor an id may be spent when nothing can be duplicated: the engine equals
  // a fresh one and the next id is still the first, 1.
  EXPECT_EQ(random.engine, Random(arch).engine);
  EXPECT_EQ(ids.NewId(), 1u);
}

TEST(InitialDuplicates, LimitBelowOneIsRejectedBeforeAnyDraw) {
  ReaderCode rc(1);
  const Arch arch = BankArch(8, 4);
  IdGen<Instance> ids;
  Random random(arch);
  BufferLedger ledger;
  const SchedulerConfig config = SchedulerConfigOf("{max_data_duplication: 0}");
  // The message names the setting that supplied the bad limit: here the config value, further down
  // the arch value used when the config is empty.
  EXPECT_THAT(
      [&] {
        // The empty spans play no part, as the limit is checked before any reader is looked at.
        rc.s.InitialDuplicates<instructions::PrintableInstructionVariant>(
            rc.b.code, ledger, {}, arch, config, ids, random);
      },
      ::testing::ThrowsMessage<std::invalid_argument>(
          ::testing::HasSubstr("max_data_duplication")));
  const Arch no_targets = BankArch(8, 4, 0);
  EXPECT_THAT(
      [&] {
        rc.s.InitialDuplicates<instructions::PrintableInstructionVariant>(
            rc.b.code, ledger, {}, no_targets, SchedulerConfigOf("{}"), ids, random);
      },
      ::testing::ThrowsMessage<std::invalid_argument>(::testing::HasSubstr("num_data_targets")));
  EXPECT_EQ(random.engine, Random(arch).engine);
}

TEST(InitialDuplicates, ExistingCopyWithoutBankThrows) {
  ReaderCode rc(3);
  // Two copies are listed while the arch below has a single data bank, so they cannot be kept in
  // different banks.
  rc.s.duplicates[rc.d] = {0, 5};
  rc.s.bank_of[DupOf(rc.d, 5)] = {Memory::DATA_MEM, 1};
  Spans spans;
  for (InstrId r : rc.reader) spans.emplace(r, Span(0, 9));
  const Arch arch = BankArch(1, 4);
  // The limit of 3 is above the two listed copies. With a limit of 2 the buffer would be skipped
  // and nothing would be thrown.
  const SchedulerConfig config = SchedulerConfigOf("{max_data_duplication: 3}");
  IdGen<Instance> ids;
  Random random(arch);
  BufferLedger ledger;
  EXPECT_THAT(
      [&] {
        rc.s.InitialDuplicates<instructions::PrintableInstructionVariant>(
            rc.b.code, ledger, spans, arch, config, ids, random);
      },
      ::testing::ThrowsMessage<std::logic_error>(
          ::testing::StrEq("Couldn't assign bank for existing dup")));
}

TEST(InitialDuplicates, BufferWithLimitCopiesIsLeftAlone) {
  ReaderCode rc(3);
  rc.s.duplicates[rc.d] = {0, 5};
  // Both copies share bank 6 on purpose. A pass that processed this buffer would have to separate
  // them, so unchanged banks show that it was skipped.
  rc.s.bank_of[DupOf(rc.d, 0)] = {Memory::DATA_MEM, 6};
  rc.s.bank_of[DupOf(rc.d, 5)] = {Memory::DATA_MEM, 6};
  // d already lists as many copies as the limit allows.
  Spans spans;
  for (InstrId r : rc.reader) spans.emplace(r, Span(0, 9));
  const Arch arch = BankArch(8, 4);
  const SchedulerConfig config = SchedulerConfigOf("{max_data_duplication: 2}");
  IdGen<Instance> ids;
  Random random(arch);
  BufferLedger ledger;
  const Solution before = rc.s;
  rc.s.InitialDuplicates<instructions::PrintableInstructionVariant>(rc.b.code, ledger, spans, arch,
                                                                    config, ids, random);
  EXPECT_EQ(rc.s.duplicates, before.duplicates);
  EXPECT_EQ(rc.s.bank_of, before.bank_of);
  EXPECT_EQ(random.engine, Random(arch).engine);
}

TEST(InitialDuplicates, MatMulFormLooksOnlyAtMatMuls) {
  ReaderCode rc(3);
  Spans spans;
  for (InstrId r : rc.reader) spans.emplace(r, Span(0, 9));
  const Arch arch = BankArch(8, 4);
  const SchedulerConfig config = SchedulerConfigOf("{}");
  IdGen<Instance> ids;
  Random random(arch);
  BufferLedger ledger;
  // The template argument selects which instruction types count as readers. All readers here are
  // max pools, so the form for MatMul finds none and d keeps one copy despite three overlapping
  // spans.
  rc.s.InitialDuplicates<std::variant<instructions::MatMul>>(rc.b.code, ledger, spans, arch, config,
                                                             ids, random);
  EXPECT_THAT(rc.s.duplicates.at(rc.d), ElementsAre(0));
}

// ---- Wide input.

TEST(ValidForWideInput, ComparesMatMulShapesAndSizes) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  b.MatMul(d, w);
  const auto first = b.code.instructions.at(b.Last()).first;
  b.Conv(d, w);
  const auto conv = b.code.instructions.at(b.Last()).first;
  BufferLedger ledger;
  ledger.Populate(b.code);
  auto other = first;
  // A different input offset does not matter for wide input.
  std::get<instructions::MatMul>(other).tile_off_in = 9;
  EXPECT_TRUE(interconnect::ValidForWideInput(first, other, ledger));
  // A first argument that is not a MatMul is accepted without comparing shapes. The reverse order
  // at the end throws, because a MatMul in first place requires a MatMul in second place.
  EXPECT_TRUE(interconnect::ValidForWideInput(conv, first, ledger));
  // The offset of 9 is still set, but it was accepted above, so the pack mode alone causes the
  // refusal.
  std::get<instructions::MatMul>(other).pack_mode = instructions::WeightPackMode::Mask;
  EXPECT_FALSE(interconnect::ValidForWideInput(first, other, ledger));
  EXPECT_THROW(interconnect::ValidForWideInput(first, conv, ledger), std::bad_variant_access);
}

// ---- Colouring from spans.

struct TwoLives {
  TwoLives() {
    d1 = b.LoadTile();
    b.Store(d1);
    d2 = b.LoadTile();
    b.Store(d2);
    s = OneCopyEach(b.code);
  }
  // d1 lives from the start of its load to the end of its store, cycles 0 to 5. A second load
  // starting at 5 shares that cycle with it; one starting at 6 does not.
  Spans SpansOf(int64_t second_load_start) const {
    return {{b.At(0), Span(0, 3)},
            {b.At(1), Span(4, 5)},
            {b.At(2), Span(second_load_start, 7)},
            {b.At(3), Span(8, 9)}};
  }
  CodeBuilder b;
  DBuf d1, d2;
  Solution s;
};

TEST(SpanBanks, SharedCycleMakesBuffersParallel) {
  TwoLives t;
  // This overload, which works from spans, does not hold a fixed buffer in place: d1 is listed as
  // fixed and still has to leave bank 5.
  t.s.fixed_bank_assignment.insert(t.d1);
  t.s.bank_of[DupOf(t.d1, 0)] = {Memory::DATA_MEM, 5};
  t.s.bank_of[DupOf(t.d2, 0)] = {Memory::DATA_MEM, 5};
  BufferLedger ledger;
  EXPECT_TRUE(t.s.AssignBanks(t.b.code, ledger, t.SpansOf(5), BankArch(8, 4)));
  EXPECT_THAT(ledger.adjacent_data_buffers_.at(t.d1), ElementsAre(t.d2));
  EXPECT_NE(BankOf(t.s, t.d1), BankOf(t.s, t.d2));
  EXPECT_NE(BankOf(t.s, t.d1), 5);
}

TEST(SpanBanks, DisjointLivesStayApart) {
  TwoLives t;
  BufferLedger ledger;
  const auto before = t.s.bank_of;
  // d1 ends in cycle 5 and d2 starts in cycle 6, so they may go on sharing bank 0. Having nothing
  // to colour counts as success.
  EXPECT_TRUE(t.s.AssignBanks(t.b.code, ledger, t.SpansOf(6), BankArch(8, 4)));
  EXPECT_TRUE(ledger.adjacent_data_buffers_.empty());
  EXPECT_EQ(t.s.bank_of, before);
}

TEST(SpanBanks, TooFewBanksReturnsFalse) {
  TwoLives t;
  BufferLedger ledger;
  const auto before = t.s.bank_of;
  EXPECT_FALSE(t.s.AssignBanks(t.b.code, ledger, t.SpansOf(5), BankArch(1, 4)));
  EXPECT_EQ(t.s.bank_of, before);
  // On failure the banks stay as they were, but the ledger keeps the adjacency already added. A
  // caller that tries again with the same ledger starts with those entries.
  EXPECT_FALSE(ledger.adjacent_data_buffers_.empty());
}

// ---- The duplicate helper.

TEST(DuplicateHelper, WindowSequence) {
  EXPECT_THAT(DuplicateWindows(10, 10), ElementsAre(Pair(0, 9)));
  EXPECT_THAT(DuplicateWindows(10, 5), ElementsAre(Pair(0, 4), Pair(5, 9)));
  // Windows have a fixed length and include both ends. The last one is not cut off, so 10 cycles
  // in windows of 3 end at 11, past the schedule.
  EXPECT_THAT(DuplicateWindows(10, 3),
              ElementsAre(Pair(0, 2), Pair(3, 5), Pair(6, 8), Pair(9, 11)));
  // Each length is half of the one before, rounded up: 10, 5, 3 and 3, 2, 1. The second argument
  // is the length at which these sequences end.
  EXPECT_THAT(DuplicateWindowLengths(10, 3), ElementsAre(10, 5, 3));
  EXPECT_THAT(DuplicateWindowLengths(3, 1), ElementsAre(3, 2, 1));
}

// A partition over two loads and stores of data and of weights, scheduled once; the tests then
// set the spans the helper reads.
struct HelperFixture {
  HelperFixture() : arch(BankArch(8, 4)), config(SchedulerConfigOf("{}")) {
    d1 = b.LoadTile();
    StoreOf(b, d1);
    d2 = b.LoadTile();
    StoreOf(b, d2);
    w1 = b.LoadWeight();
    w2 = b.LoadWeight();
    instructions::ActResidualNoAcc act;
    act.dest = b.NewData();
    // One activation reads w1, w2 and d1, which makes the two weights incompatible in the ledger
    // and keeps them live at the same time.
    act.i0_buf = w1;
    act.i1_buf = d1;
    act.param_buf = w2;
    act.i0h = 2;
    act.i0w = 2;
    b.Append(act);
    StoreOf(b, std::get<DBuf>(act.dest));
    // The partition is built from these tables, so they have to exist first.
    tables = std::make_unique<SuperConvTables>(b.code);
    partition = std::make_unique<Partition>(b.code, "sub_0", arch, config, instance_ids,
                                            tables->super_convs, tables->groups, tables->traits);
    partition->solution_ =
        RoundRobinSolution(partition->code_, *tables, arch, config, instance_ids, 3);
    // Scheduling creates the state that SetSpans overwrites afterwards; before this call there are
    // no spans to replace.
    partition->Schedule(partition->solution_, false);
  }
  // d1 live in [0, 5], d2 from the given start to 9, the weights in [0, 4] and the
  // activation's result in [3, 5].
  void SetSpans(int64_t second_load_start) {
    auto& spans = partition->scheduler_->spans_;
    // Needed because a test may call this twice: emplace keeps an existing entry, so without the
    // clear the second set of spans would be ignored.
    spans.clear();
    spans.emplace(b.At(0), Span(0, 3));
    spans.emplace(b.At(1), Span(4, 5));
    spans.emplace(b.At(2), Span(second_load_start, 7));
    spans.emplace(b.At(3), Span(8, 9));
    spans.emplace(b.At(4), Span(0, 2));
    spans.emplace(b.At(5), Span(0, 2));
    spans.emplace(b.At(6), Span(3, 4));
    spans.emplace(b.At(7), Span(5, 5));
    // One past the last busy cycle, 9, so the schedule is 10 cycles long.
    partition->scheduler_->now_ = 10;
  }
  CodeBuilder b;
  // The partition sees later changes to this member, and tests change the bank counts after
  // construction. It is declared before the partition so that it is destroyed after it.
  Arch arch;
  SchedulerConfig config;
  IdGen<Instance> instance_ids;
  DBuf d1, d2;
  WBuf w1, w2;
  std::unique_ptr<SuperConvTables> tables;
  std::unique_ptr<Partition> partition;
};

TEST(DuplicateHelper, OverlappingLivesGetDifferentBanks) {
  HelperFixture f;
  f.SetSpans(5);
  const auto result = DuplicateHelper(*f.partition).AssignBanks();
  ASSERT_TRUE(result.contains(DupOf(f.d1, 0)));
  ASSERT_TRUE(result.contains(DupOf(f.d2, 0)));
  EXPECT_NE(result.at(DupOf(f.d1, 0)), result.at(DupOf(f.d2, 0)));
  EXPECT_EQ(std::get<0>(result.at(DupOf(f.d2, 0))), Memory::DATA_MEM);
  EXPECT_TRUE(result.contains(DupOf(f.w1, 0)));
  EXPECT_EQ(std::get<0>(result.at(DupOf(f.w1, 0))), Memory::WEIGHT_MEM);

  f.SetSpans(6);
  const auto apart = DuplicateHelper(*f.partition).AssignBanks();
  // From cycle 6 on, d2 overlaps neither d1 nor the activation's result, which both end in cycle
  // 5. The result lists only copies that had to be coloured, so a missing entry means no
  // constraint, not a failure.
  EXPECT_FALSE(apart.contains(DupOf(f.d2, 0)));
}

TEST(DuplicateHelper, UncolourableClassLeavesTheOther) {
  HelperFixture f;
  f.SetSpans(5);
  // Data and weights are coloured independently. One data bank cannot separate d1 from d2, so no
  // data copy appears in the result, while the weights still get their banks.
  f.arch.data_mem_banks = 1;
  auto result = DuplicateHelper(*f.partition).AssignBanks();
  EXPECT_FALSE(result.contains(DupOf(f.d1, 0)));
  EXPECT_TRUE(result.contains(DupOf(f.w1, 0)));
  f.arch.data_mem_banks = 8;
  f.arch.weight_mem_banks = 1;
  result = DuplicateHelper(*f.partition).AssignBanks();
  EXPECT_TRUE(result.contains(DupOf(f.d1, 0)));
  EXPECT_FALSE(result.contains(DupOf(f.w1, 0)));
}

TEST(DuplicateHelper, QueriesFollowTheSolution) {
  HelperFixture f;
  DuplicateHelper helper(*f.partition);
  Solution& s = f.partition->solution_;
  // Instruction 0 is a load, which writes a buffer that can have copies; instruction 1 is a store
  // and writes none. An unknown id throws instead of returning false.
  EXPECT_TRUE(helper.CanWriteDuplicates(f.b.At(0)));
  EXPECT_FALSE(helper.CanWriteDuplicates(f.b.At(1)));
  EXPECT_THROW(helper.CanWriteDuplicates(InstrId{999}), std::out_of_range);
  const Bank bank = s.bank_of.at(DupOf(f.w1, 0));
  // No copy is named here, so the buffer's own copy counts and its current bank matches. The
  // method of the same name in Solution leaves out the copy it is given.
  EXPECT_TRUE(helper.AnyDuplicateHasSameBank(f.w1, bank));
  EXPECT_TRUE(helper.AnyDuplicateOfAnyBufHasSameBank(f.w1, bank));
  // w1 and w2 are read together by one instruction, so the ledger lists them incompatible.
  const Bank w2_bank = s.bank_of.at(DupOf(f.w2, 0));
  EXPECT_TRUE(helper.isIncompatible(f.w1, w2_bank));
  EXPECT_FALSE(helper.isIncompatible(f.w1, {Memory::DATA_MEM, std::get<1>(w2_bank)}));
}

// The colouring of many copies over generated codes, scheduled round robin (some buffers with a
// second copy): few banks make the whole-schedule window fail, so the window length halves. The
// fingerprints were taken from the colouring that walked the elementary segments of an interval
// map; any change of a bank or of the set of coloured copies shows.
struct ColouringCase {
  // coloured is the expected number of entries in the result; fingerprint is a hash over those
  // entries in key order.
  uint64_t seed;
  int blocks;
  int data_banks;
  int weight_banks;
  size_t coloured;
  uint64_t fingerprint;
};

class DuplicateColouring : public ::testing::TestWithParam<ColouringCase> {};

TEST_P(DuplicateColouring, MatchesTheSegmentWalk) {
  const ColouringCase& c = GetParam();
  Arch arch = BankArch(c.data_banks, c.weight_banks);
  const SchedulerConfig config = SchedulerConfigOf("{}");
  const Code code = RandomCode(c.seed, c.blocks);
  const SuperConvTables tables(code);
  IdGen<Instance> instance_ids;
  Partition partition(code, "sub_0", arch, config, instance_ids, tables.super_convs, tables.groups,
                      tables.traits);
  // Banks for the round robin solution; the colouring then runs with the case's counts.
  arch.data_mem_banks = 8;
  // The round robin solution and the schedule need room for second copies, so they run with 8
  // banks of each kind. The case's counts go in afterwards and affect the colouring alone.
  arch.weight_mem_banks = 8;
  partition.solution_ =
      RoundRobinSolution(partition.code_, tables, arch, config, instance_ids, c.seed);
  partition.Schedule(partition.solution_, false);
  arch.data_mem_banks = c.data_banks;
  arch.weight_mem_banks = c.weight_banks;
  const std::map<Instance, Bank> result = DuplicateHelper(partition).AssignBanks();
  // An empty result leaves this start value unchanged, which is why the case with 0 coloured
  // copies expects exactly this number.
  uint64_t h = 1469598103934665603ULL;
  // std::map iterates in key order, so the hash does not depend on the order in which copies were
  // coloured.
  for (const auto& [inst, bank] : result) {
    // The variant index comes first so that a data buffer and a weight buffer with the same id
    // hash differently.
    for (int64_t v : {static_cast<int64_t>(inst.id.index()),
                      std::visit([](const auto& b) { return static_cast<int64_t>(b.id); }, inst.id),
                      static_cast<int64_t>(inst.dup), static_cast<int64_t>(std::get<0>(bank)),
                      static_cast<int64_t>(std::get<1>(bank))}) {
      // Unsigned arithmetic wraps around on overflow, so the value is the same on every platform.
      h = (h ^ static_cast<uint64_t>(v)) * 1099511628211ULL;
    }
  }
  EXPECT_EQ(result.size(), c.coloured);
  EXPECT_EQ(h, c.fingerprint);
}

// Repeated seeds use the same code with different banks. For seed 12, going from 8 and 8 banks to
// 4 and 6 lowers the coloured copies from 197 to 189; for seed 11, 6 and 5 banks colour nothing.
INSTANTIATE_TEST_SUITE_P(
    Generated, DuplicateColouring,
    ::testing::Values(ColouringCase{11, 120, 8, 8, 120, 4011201282322866492ULL},
                      ColouringCase{11, 120, 6, 5, 0, 1469598103934665603ULL},
                      ColouringCase{12, 240, 8, 8, 197, 81427731304480708ULL},
                      ColouringCase{12, 240, 4, 6, 189, 4407049334849454294ULL},
                      ColouringCase{13, 300, 8, 8, 306, 15173021149250925778ULL}));

TEST(AssignBanksDuplicates, KeepsCopyZeroAndDropsUnreadCopies) {
  HelperFixture f;
  Solution& s = f.partition->solution_;
  // A second copy of the stored buffer d2 and of w2, which the schedule may or may not read.
  for (const XBuf& b : {XBuf(f.d2), XBuf(f.w2)}) {
    auto& dups = s.duplicates.at(b);
    dups.assign({0, 40});
    const Memory m = buffer::BufType(b);
    s.bank_of[DupOf(b, 40)] = {m, 3};
  }
  // The round robin solution may have given d1 a second copy, so its list is cut back to copy 0.
  s.duplicates.at(f.d1).assign({0});
  // The copy lists have changed, so the read counts of the fixture's schedule are out of date and
  // have to be produced again.
  f.partition->Schedule(s, false);
  const auto& reads = f.partition->scheduler_->reads_;
  std::map<XBuf, Dups> expected;
  for (const auto& [b, dups] : s.duplicates) {
    Dups kept;
    for (auto dup : dups) {
      // Copy 0 stays even if nothing reads it; any other copy needs at least one read. The
      // contains check comes first because at() throws for a copy that was never read.
      if (dup == 0 || (reads.contains(DupOf(b, dup)) && reads.at(DupOf(b, dup)) >= 1)) {
        kept.push_back(dup);
      }
    }
    expected[b] = kept;
  }
  const auto banks_before = s.bank_of;
  const Solution copy = s;
  // Works on a separate solution, because s is the partition's own and the call also receives the
  // partition.
  Solution work = copy;
  work.AssignBanksDuplicates(*f.partition);
  EXPECT_EQ(work.duplicates, expected);
  // Guards against a test that passes without effect: at least one copy must really have been
  // dropped.
  EXPECT_NE(work.duplicates, copy.duplicates);
  // Existing banks keep their values, including those of dropped copies, whose entries stay in
  // bank_of.
  for (const auto& entry : banks_before) EXPECT_EQ(work.bank_of.at(entry.first), entry.second);
}

}  // namespace
}  // namespace nyra::compile::schedule
