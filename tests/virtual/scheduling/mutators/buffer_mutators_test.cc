// The mutators of buffer copies and banks: MoveConflictingBuffers, DuplicateConflictingBuffers,
// RemoveUnusedDuplicatedBuffers and ReassignBanks.
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mutator_fixture.h"
#include "virtual/scheduling/mutators/duplicate_conflicting_buffers.h"
#include "virtual/scheduling/mutators/move_conflicting_buffers.h"
#include "virtual/scheduling/mutators/reassign_banks.h"
#include "virtual/scheduling/mutators/remove_unused_duplicated_buffers.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies the program order into a vector so that a test can name an instruction by its place. In a
// block with one convolution, place 2 is a weight load, 3 the convolution, 4 the activation and 5
// the store. A change in the builder's order would shift these indices in all the tests below.
std::vector<InstrId> Ids(const Code& code) {
  return std::vector<InstrId>(code.program_order.begin(), code.program_order.end());
}

// The buffers of the first block of Blocks: tile, weights, parameters, accumulator, output.
struct BlockBuffers {
  // Reads the buffers from the instruction at place 3. std::get throws std::bad_variant_access if
  // that instruction is not a convolution, so a changed block layout stops the test here and not
  // in a later expectation.
  explicit BlockBuffers(const Code& code) {
    const auto& conv =
        std::get<instructions::Convolution>(code.instructions.at(Ids(code)[3]).first);
    tile = conv.dbuf;
    weights = conv.wbuf;
    acc = conv.dest;
  }
  XBuf tile;
  XBuf weights;
  XBuf acc;
};

// A conflict record of one instruction per copy, `cycles` long each.
ConflictingBufs ConflictsOn(const std::vector<Instance>& copies, int64_t cycles = 10) {
  ConflictingBufs conflicts;
  // All entries share instruction id 1, so they differ by copy alone. A test that wants a second
  // length adds its own entry under another id.
  InstrId id{1};
  // Both ends of a span count, so the default of 10 cycles becomes Span(0, 9).
  for (const Instance& copy : copies)
    conflicts.emplace(std::make_tuple(id, copy), Span(0, cycles - 1));
  return conflicts;
}

// The engine after `before` outputs and the bank redraws of a copy in `current`.
Engine AfterBankDraws(const Partition& partition, int before, const Solution::Bank& current,
                      Solution::Bank* drawn) {
  // The draws run on a local engine, so the mutator under test still finds the partition's
  // generator where it was. The returned state is the one that generator should reach.
  Engine engine = After(partition.random_.engine, before);
  const Memory memory = std::get<0>(current);
  const UniformIntDistribution& banks = partition.random_.bank_distributions.at(memory);
  // A draw equal to the current bank is thrown away but still uses engine output, so the returned
  // state counts the misses too. The distribution must hold at least two banks, or this loop does
  // not end.
  do {
    *drawn = Solution::Bank(memory, banks(engine));
  } while (*drawn == current);
  return engine;
}

TEST(MoveConflictingBuffers, Names) {
  Scheduled s(Blocks(1));
  EXPECT_EQ(MoveConflictingBuffers(s.partition, false).Name(), "MoveConflictingBuffers<0>");
  EXPECT_EQ(MoveConflictingBuffers(s.partition, true).Name(), "MoveConflictingBuffers<1>");
}

// Runs both sources of conflicts: with the flag off the mutator reads the solution's
// conflicting_bufs, with it on the scheduler's allocation_conflicts_. The bank is predicted by
// replaying the same draws beforehand, so the test pins the number and order of random draws as
// well as the result.
TEST(MoveConflictingBuffers, MovesThePickedCopyToAnotherBank) {
  const Code code = Blocks(2);
  const BlockBuffers b(code);
  for (const bool mode : {false, true}) {
    Scheduled s(code);
    Solution& solution = s.partition.solution_;
    const Instance tile = DupOf(b.tile, 0);
    const Instance weights = DupOf(b.weights, 0);
    if (mode) {
      s.partition.scheduler_->allocation_conflicts_ = {tile};
    } else {
      // The longest conflict comes first and a list of at most five takes its first entry.
      solution.conflicting_bufs = ConflictsOn({weights});
      // The tile's conflict lasts 100 cycles against 10 for the weights, so the tile leads the
      // sorted list although it was added last.
      solution.conflicting_bufs.emplace(std::make_tuple(InstrId{2}, tile), Span(0, 99));
    }
    MoveConflictingBuffers m(s.partition, mode);
    m.Init(solution);
    const Solution::Bank current = solution.bank_of.at(tile);
    Solution::Bank bank;
    // Without the flag a window draw and the pick come before the bank; with it there is the pick
    // alone. The prediction has to be made before Next, which advances the same generator.
    const Engine expected = AfterBankDraws(s.partition, mode ? 1 : 2, current, &bank);
    const std::optional<Solution> candidate = m.Next();
    ASSERT_TRUE(candidate.has_value()) << mode;
    EXPECT_EQ(candidate->bank_of.at(tile), bank);
    EXPECT_NE(bank, current);
    // One copy moves per candidate; the other conflicting buffer keeps its bank.
    EXPECT_EQ(candidate->bank_of.at(weights), solution.bank_of.at(weights));
    EXPECT_EQ(s.partition.random_.engine, expected) << mode;
    // The mutator edits a copy: the solution it holds still has the old bank after a candidate was
    // handed out.
    EXPECT_EQ(m.solution_.bank_of.at(tile), current);
    // One Init allows one candidate. The second call must return nothing and leave the generator
    // untouched, or every later random choice in a run would shift.
    EXPECT_EQ(m.Next(), std::nullopt);
    EXPECT_EQ(s.partition.random_.engine, expected) << mode;
  }
}

TEST(MoveConflictingBuffers, RoundsWithoutCandidate) {
  const Code code = Blocks(1);
  const BlockBuffers b(code);
  const Instance tile = DupOf(b.tile, 0);
  const Instance weights = DupOf(b.weights, 0);
  struct Case {
    const char* name;
    bool mode;
    std::vector<Instance> conflicts;
    bool fixed;
    int draws;
  };
  // The draw counts show where a round gives up. Without the flag the window is drawn before the
  // list is looked at, which costs one output even if the list is empty. With the flag there is no
  // window, and an empty or fully fixed list costs nothing.
  for (const Case& c : {Case{"no conflict", false, {}, false, 1},
                        Case{"no allocation conflict", true, {}, false, 0},
                        Case{"all fixed", false, {tile, weights}, true, 1},
                        Case{"all fixed, allocation", true, {tile, weights}, true, 0}}) {
    Scheduled s(code);
    Solution& solution = s.partition.solution_;
    if (c.mode) {
      s.partition.scheduler_->allocation_conflicts_ = {c.conflicts.begin(), c.conflicts.end()};
    } else {
      solution.conflicting_bufs = ConflictsOn(c.conflicts);
    }
    // Fixing is by buffer and not by copy, while the conflicts name copies. With both buffers
    // fixed nothing is left to pick, so the pick draw is not made either.
    if (c.fixed) solution.fixed_bank_assignment = {b.tile, b.weights};
    MoveConflictingBuffers m(s.partition, c.mode);
    m.Init(solution);
    const Engine expected = After(s.partition.random_.engine, c.draws);
    EXPECT_EQ(m.Next(), std::nullopt) << c.name;
    EXPECT_EQ(s.partition.random_.engine, expected) << c.name;
  }
}

TEST(MoveConflictingBuffers, SpillCopiesAndSingleBanks) {
  const Code code = Blocks(1);
  const BlockBuffers b(code);
  Scheduled s(code);
  Solution& solution = s.partition.solution_;
  // A spill buffer lives in the external memory, which has no banks to draw.
  const Instance spill = DupOf(buffer::SBuf{99}, 0);
  // The spill copy gets a bank entry like any other copy, so it has a current bank when it is
  // picked. Next still throws, as there is no bank distribution for its memory.
  solution.bank_of[spill] = Solution::Bank(Memory::DDR_MEM, 0);
  solution.conflicting_bufs = ConflictsOn({spill});
  MoveConflictingBuffers m(s.partition, false);
  m.Init(solution);
  EXPECT_THROW(m.Next(), std::out_of_range);
  // With a single weight bank the redraw could never succeed: no candidate after the window
  // draw and the pick.
  s.partition.random_.bank_distributions.at(Memory::WEIGHT_MEM) = UniformIntDistribution(0, 0);
  solution.conflicting_bufs = ConflictsOn({DupOf(b.weights, 0)});
  // A new Init arms the mutator again after the throw. The expected state is taken after it, so it
  // does not matter how many draws the throwing round had used.
  m.Init(solution);
  const Engine expected = After(s.partition.random_.engine, 2);
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(s.partition.random_.engine, expected);
}

// The mutator does not look for a free bank: when the drawn one is taken, the round ends without a
// candidate. One run puts an incompatible buffer there, the other a second copy of the tile
// itself.
TEST(MoveConflictingBuffers, DrawnBankTakenByAnIncompatibleBufferOrACopy) {
  const Code code = Blocks(1);
  const BlockBuffers b(code);
  const XBuf output =
      std::get<instructions::ActRegular>(code.instructions.at(Ids(code)[4]).first).dest;
  for (const bool copy : {false, true}) {
    Scheduled s(code);
    Solution& solution = s.partition.solution_;
    const Instance tile = DupOf(b.tile, 0);
    solution.conflicting_bufs = ConflictsOn({tile});
    Solution::Bank bank;
    // The bank is foretold first and then occupied below. Swapping these steps would leave no
    // known bank to block.
    const Engine expected = AfterBankDraws(s.partition, 2, solution.bank_of.at(tile), &bank);
    if (copy) {
      solution.duplicates.at(b.tile) = {0, 7};
      solution.bank_of[DupOf(b.tile, 7)] = bank;
    } else {
      // The incompatibility is entered under the tile alone, which is the buffer being moved, so
      // the lookup has to start from the moved buffer.
      s.partition.buffer_ledger_.incompatible_buffers_[b.tile] = {output};
      solution.bank_of[DupOf(output, 0)] = bank;
    }
    MoveConflictingBuffers m(s.partition, false);
    m.Init(solution);
    EXPECT_EQ(m.Next(), std::nullopt) << copy;
    // The state matches the prediction exactly, so a taken bank leads to no further draw.
    EXPECT_EQ(s.partition.random_.engine, expected) << copy;
  }
}

// With two data targets a data buffer may have two copies: the tests below see a second copy being
// added, and a buffer that already has two is passed over.
Arch TwoTargets() {
  Arch arch = ArchWithUnits(8, 0, 4);
  arch.num_data_targets = 2;
  return arch;
}

TEST(DuplicateConflictingBuffers, AddsACopyInADrawnBank) {
  const Code code = Blocks(2);
  const BlockBuffers b(code);
  Scheduled s(code, "{}", TwoTargets());
  Solution& solution = s.partition.solution_;
  solution.conflicting_bufs = ConflictsOn({DupOf(b.tile, 0)});
  DuplicateConflictingBuffers m(s.partition);
  EXPECT_EQ(m.Name(), "DuplicateConflictingBuffers");
  m.Init(solution);
  // Two outputs go to the window and the pick. The bank draw on the next line then advances this
  // same engine, which makes it the full expected end state.
  Engine expected = After(s.partition.random_.engine, 2);
  const int bank = s.partition.random_.bank_distributions.at(Memory::DATA_MEM)(expected);
  const std::optional<Solution> candidate = m.Next();
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(s.partition.random_.engine, expected);
  // Copy 0 stays in front and the new copy follows. The number given to the new copy is left open;
  // what is checked is that its bank entry exists and holds the drawn bank.
  const auto& numbers = candidate->duplicates.at(b.tile);
  ASSERT_EQ(numbers.size(), 2u);
  EXPECT_EQ(numbers[0], 0u);
  EXPECT_EQ(candidate->bank_of.at(DupOf(b.tile, numbers[1])),
            Solution::Bank(Memory::DATA_MEM, bank));
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(s.partition.random_.engine, expected);

  // A conflict on the weights of an interconnect group's convolution: the group's data buffer
  // comes first in the widened set.
  solution.conflicting_bufs = ConflictsOn({DupOf(b.weights, 0)});
  // Group 5 holds the block's convolution, and the weights are mapped to that group below. Both
  // entries are needed for the conflict on the weights to reach the convolution's data buffer.
  solution.interconnect_groups[5] =
      InterconnectConvGroup{5, instructions::InterconnectType::WideInput, {Ids(code)[3]}};
  solution.buffer_interconnect_groups[b.weights] = {5};
  m.Init(solution);
  const std::optional<Solution> widened = m.Next();
  ASSERT_TRUE(widened.has_value());
  // The conflict named the weights, yet the tile gets the second copy and the weights keep their
  // single one. The solution itself still had one tile copy, because the first candidate was a
  // separate object.
  EXPECT_EQ(widened->duplicates.at(b.tile).size(), 2u);
  EXPECT_EQ(widened->duplicates.at(b.weights).size(), 1u);
}

TEST(DuplicateConflictingBuffers, RoundsWithoutCandidate) {
  const Code code = Blocks(1);
  const BlockBuffers b(code);
  struct Case {
    const char* name;
    const char* yaml;
    bool full;
    bool acc;
    int draws;
  };
  // The three counts mark three exits. A full buffer is filtered out before the pick, so the
  // window is the one draw. An accumulator is picked and then refused, which makes two. With
  // duplication limited to one, the bank is drawn as well before the copy is refused, which makes
  // three.
  for (const Case& c :
       {Case{"a full buffer is never picked", "{}", true, false, 1},
        Case{"no more copies allowed", "{max_data_duplication: 1}", false, false, 3},
        Case{"a convolution writes no copies", "{}", false, true, 2}}) {
    Scheduled s(code, c.yaml, TwoTargets());
    Solution& solution = s.partition.solution_;
    Instance copy = DupOf(b.tile, 0);
    if (c.full) solution.duplicates.at(b.tile) = {0, 77};
    if (c.acc) {
      copy = DupOf(b.acc, 0);
      // The accumulator copy gets a bank entry of its own, so the refusal comes from the kind of
      // buffer and not from a failed lookup.
      solution.bank_of[copy] = Solution::Bank(Memory::ACC_MEM, 0);
    }
    solution.conflicting_bufs = ConflictsOn({copy});
    DuplicateConflictingBuffers m(s.partition);
    m.Init(solution);
    const Engine expected = After(s.partition.random_.engine, c.draws);
    EXPECT_EQ(m.Next(), std::nullopt) << c.name;
    EXPECT_EQ(s.partition.random_.engine, expected) << c.name;
  }
}

TEST(RemoveUnusedDuplicatedBuffers, RemovesTheFirstUnreadExtraCopy) {
  const Code code = Blocks(2);
  const BlockBuffers b(code);
  Scheduled s(code);
  RemoveUnusedDuplicatedBuffers m(s.partition);
  EXPECT_EQ(m.Name(), "RemoveUnusedDuplicatedBuffers");
  // Only primary copies: nothing armed, nothing drawn.
  m.Init(s.partition.solution_);
  EXPECT_FALSE(m.has_next_);
  const Engine before = s.partition.random_.engine;
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(s.partition.random_.engine, before);

  // Copies 7 and 9 were never read by the last schedule, copy 0 is never removed.
  Solution solution = s.partition.solution_;
  // Copy numbers need not be consecutive, so the test leaves gaps to show that copies are found by
  // number and not by position.
  solution.duplicates.at(b.tile) = {0, 7, 9};
  solution.bank_of[DupOf(b.tile, 7)] = Solution::Bank(Memory::DATA_MEM, 1);
  solution.bank_of[DupOf(b.tile, 9)] = Solution::Bank(Memory::DATA_MEM, 2);
  m.Init(solution);
  // The buffer is listed once although two of its copies are unread.
  EXPECT_THAT(m.candidates_, ElementsAre(b.tile));
  const Engine expected = After(s.partition.random_.engine, 1);
  const std::optional<Solution> candidate = m.Next();
  ASSERT_TRUE(candidate.has_value());
  // One round removes one copy: {0, 7, 9} becomes {0, 9}, and the bank entry of copy 7 must go
  // with it, so that bank_of does not describe a copy that duplicates no longer lists.
  EXPECT_THAT(candidate->duplicates.at(b.tile), ElementsAre(0u, 9u));
  EXPECT_FALSE(candidate->bank_of.contains(DupOf(b.tile, 7)));
  EXPECT_TRUE(candidate->bank_of.contains(DupOf(b.tile, 9)));
  EXPECT_EQ(s.partition.random_.engine, expected);
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(s.partition.random_.engine, expected);
}

TEST(RemoveUnusedDuplicatedBuffers, ReadCopiesStay) {
  const Code code = Blocks(1);
  const BlockBuffers b(code);
  Scheduled s(code);
  Solution& solution = s.partition.solution_;
  solution.duplicates.at(b.tile) = {0, 7};
  solution.bank_of[DupOf(b.tile, 7)] = Solution::Bank(Memory::DATA_MEM, 5);
  // Scheduling here fills the read record that the mutator consults. It must run after copy 7 is
  // added, or that copy could never appear as read.
  s.partition.Schedule(solution, false);
  const auto reads = s.partition.scheduler_->reads_.ToMap();
  // Exactly one of the two copies served the single read of the tile.
  const bool extra_read = reads.contains(DupOf(b.tile, 7));
  // Comparing the two flags for inequality states that one copy was read and the other was not,
  // without fixing which one the scheduler chose.
  ASSERT_NE(extra_read, reads.contains(DupOf(b.tile, 0)));
  RemoveUnusedDuplicatedBuffers m(s.partition);
  m.Init(solution);
  const std::optional<Solution> candidate = m.Next();
  // If copy 7 served the read, the unread one is copy 0, which may not be removed, so there is no
  // candidate. Otherwise copy 7 goes and {0} remains.
  if (extra_read) {
    EXPECT_EQ(candidate, std::nullopt);
  } else {
    ASSERT_TRUE(candidate.has_value());
    EXPECT_THAT(candidate->duplicates.at(b.tile), ElementsAre(0u));
  }
}

// A scheduled partition whose last schedule is a single convolution span [0, end].
struct SliceCase {
  // The members are initialised in the order of their declaration: code first, then the partition
  // built from it, then the convolution's id. The real spans are replaced, so end alone sets the
  // makespan; end = 100 over 8 windows gives 12 cycles per window.
  explicit SliceCase(int64_t end, const std::string& yaml = "{}")
      : code(Blocks(1)), s(code, yaml), conv(Ids(code)[3]) {
    auto& spans = s.partition.scheduler_->spans_;
    spans.clear();
    spans.emplace(conv, Span(0, end));
  }
  // Only `id` waited, over a long time, so that any slice meets it.
  void Waiting(InstrId id) {
    WaitingInstructions waiting;
    // The hash map needs its empty key before the first insertion, and that key can then not be
    // used for an entry. Instruction id 0 is given up for this.
    waiting.ready_at.set_empty_key(InstrId{0});
    waiting.ready_at[id] = 0;
    waiting.spans.emplace(id, Span(1, 1000000));
    s.partition.solution_.waiting_instructions = waiting;
  }
  Code code;
  Scheduled s;
  InstrId conv;
};

TEST(ReassignBanks, SliceLengthsAdapt) {
  SliceCase c(99);
  ReassignBanks eight(c.s.partition, 8);
  EXPECT_EQ(eight.Name(), "ReassignBanks");
  EXPECT_TRUE(eight.no_sidegrade_);
  EXPECT_THAT(eight.slice_lengths_, ElementsAre(2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000));
  EXPECT_EQ(ReassignBanks(c.s.partition, 4).slice_lengths_.size(), 4u);
  const ReassignBanks given(c.s.partition, std::vector<int32_t>{10, 20});
  EXPECT_EQ(given.window_count_, 2);
  EXPECT_THAT(given.slice_lengths_, ElementsAre(10, 20));
  struct Case {
    int32_t length;
    int64_t window_end;
    bool grow;
    int64_t smallest;
    int32_t result;
  };
  // Growing adds one percent, 1000 to 1010, but not beyond the window: 2000 in [0, 99] becomes
  // 100. Shrinking takes one percent, 1000 to 990, but not below twice the smallest convolution:
  // 600 gives 1200. The large values check that neither the 32-bit length nor a window ending at
  // INT64_MAX overflows; 2147483647 stays as it is.
  for (const Case& k : {Case{1000, 99999, true, 0, 1010}, Case{2000, 99, true, 0, 100},
                        Case{1000, 99999, false, 100, 990}, Case{1000, 99999, false, 600, 1200},
                        Case{2000000000, INT64_MAX - 1, true, 0, 2020000000},
                        Case{2147483647, INT64_MAX - 1, true, 0, 2147483647},
                        Case{1000, INT64_MAX, true, 0, 1010}}) {
    ReassignBanks m(c.s.partition, 1);
    m.windows_ = {Span(0, k.window_end)};
    m.slice_lengths_ = {k.length};
    if (k.grow) {
      m.GrowSlice(0);
    } else {
      m.ShrinkSlice(0, k.smallest);
    }
    EXPECT_EQ(m.slice_lengths_[0], k.result) << k.length << (k.grow ? " grown" : " shrunk");
  }
}

TEST(ReassignBanks, SliceWithoutConvolutionGrows) {
  // Makespan 100 in 8 windows of 12 cycles: the window, then the offset below 12.
  SliceCase c(100);
  const InstrId store = Ids(c.code)[5];
  c.Waiting(store);
  ReassignBanks m(c.s.partition, 8);
  m.Init(c.s.partition.solution_);
  // A copy of the whole generator replays the draws, so the test learns which window was chosen
  // and can look at that window's slice length.
  Random expected = c.s.partition.random_;
  const int w = expected.NextInt(8);
  expected.NextInt(12);
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(c.s.partition.random_.engine, expected.engine);
  // The slice wants to grow from 2000 to 2020 but is cut to its window. Both ends of a window
  // count, so a width of 12 holds 13 cycles.
  EXPECT_EQ(m.slice_lengths_[static_cast<size_t>(w)], 13);
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(c.s.partition.random_.engine, expected.engine);

  // A makespan below the window count: windows [0,0], the offset draw of 0 still made.
  SliceCase tiny(5);
  tiny.Waiting(store);
  ReassignBanks t(tiny.s.partition, 8);
  t.Init(tiny.s.partition.solution_);
  EXPECT_THAT(t.windows_, ElementsAre(Span(0, 0), Span(0, 0), Span(0, 0), Span(0, 0), Span(0, 0),
                                      Span(0, 0), Span(0, 0), Span(0, 0)));
  Random draws = tiny.s.partition.random_;
  const int v = draws.NextInt(8);
  // The result is of no use, but the draw has to be mirrored because the engine states are
  // compared next.
  draws.NextInt(0);
  EXPECT_EQ(t.Next(), std::nullopt);
  EXPECT_EQ(tiny.s.partition.random_.engine, draws.engine);
  // The width is 5 / 8 = 0, and the window [0, 0] still holds one cycle, so the length ends at 1
  // and not at 0.
  EXPECT_EQ(t.slice_lengths_[static_cast<size_t>(v)], 1);
}

TEST(ReassignBanks, FailedRecolouringShrinks) {
  SliceCase c(1499);
  c.Waiting(c.conv);
  // No weight bank at all: the weights of the slice can never be coloured.
  Arch arch = *c.s.partition.arch_;
  arch.weight_mem_banks = 0;
  // The partition keeps a pointer, so the changed architecture must stay alive until the last call
  // of Next.
  c.s.partition.arch_ = &arch;
  ReassignBanks m(c.s.partition, 8);
  m.Init(c.s.partition.solution_);
  Random expected = c.s.partition.random_;
  const int w = expected.NextInt(8);
  // The offset is drawn below the window width, 1499 / 8 = 187.
  expected.NextInt(187);
  EXPECT_EQ(m.Next(), std::nullopt);
  EXPECT_EQ(c.s.partition.random_.engine, expected.engine);
  // 2000 x 0.99 is below twice the convolution's 1500 cycles.
  EXPECT_EQ(m.slice_lengths_[static_cast<size_t>(w)], 3000);
}

TEST(ReassignBanks, RecolouredCandidate) {
  SliceCase c(99999);
  c.Waiting(c.conv);
  ReassignBanks m(c.s.partition, 4);
  m.Init(c.s.partition.solution_);
  const std::optional<Solution> candidate = m.Next();
  ASSERT_TRUE(candidate.has_value());
  // A successful recolouring also lengthens the slice by one percent, 2000 to 2020. The drawn
  // window is not replayed here, so the test looks for the value anywhere in the list.
  EXPECT_THAT(m.slice_lengths_, ::testing::Contains(2020));
  // The list mixes kinds on purpose: the store is dropped, and the loads keep the order in which
  // they were given.
  const auto [convs, loads, smallest] = GetConvsLoadsSmallestSpan(
      c.s.partition, {Ids(c.code)[0], c.conv, Ids(c.code)[5], Ids(c.code)[1]});
  EXPECT_THAT(convs, ElementsAre(c.conv));
  EXPECT_THAT(loads, ElementsAre(Ids(c.code)[0], Ids(c.code)[1]));
  // The convolution spans [0, 99999] with both ends counted, which makes 100000 cycles.
  EXPECT_EQ(smallest, 100000);
  const BlockBuffers b(c.code);
  const auto [weight, data] = GetWeightDataBuffers(c.s.partition, convs, {Ids(c.code)[2]});
  const auto& params =
      std::get<instructions::LoadWeight>(c.code.instructions.at(Ids(c.code)[2]).first);
  // The convolution's own weights come first, then the destination of the weight load that was
  // passed in.
  EXPECT_THAT(weight, ElementsAre(b.weights, XBuf(params.dest)));
  EXPECT_THAT(data, ElementsAre(b.tile));
  const auto [none, no_loads, largest] = GetConvsLoadsSmallestSpan(c.s.partition, {});
  EXPECT_THAT(none, IsEmpty());
  // With no convolution the smallest span stays at its starting value, the largest 64-bit integer.
  EXPECT_EQ(largest, INT64_MAX);
}

}  // namespace
}  // namespace nyra::compile::schedule
