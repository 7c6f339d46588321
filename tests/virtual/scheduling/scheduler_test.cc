// The scheduler's construction (architecture checks, precedence lifted to groups, batch
// relatives, the batch-interleaved order, Rewire), flattening, and its checkpoint files.
#include "virtual/scheduling/scheduler.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"
#include "support/temp_dir.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/serialize_solution.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The alternative is picked by its index, so a plain integer surely becomes a group id, the second
// alternative of ScheduleId.
ScheduleId G(uint64_t id) { return ScheduleId(std::in_place_index<1>, id); }
ScheduleId I(InstrId id) { return ScheduleId(id); }

using Fixture = SchedulerFixture;

// Batch element b of a block: tile load, two weight loads, a chain of `convs` convolutions,
// its act and a store. Elements after the first name the first element's instructions.
Code BatchCode(int elements, int convs_of_last = 1) {
  // With one convolution an element takes six places: tile load 0, weights 1, act parameters 2,
  // convolution 3, act 4, store 5. Tests below index instructions by these places, so a change of
  // order here breaks their expectations.
  CodeBuilder b;
  std::vector<InstrId> first;
  for (int e = 0; e < elements; ++e) {
    const size_t begin = b.code.program_order.size();
    const DBuf d = b.LoadTile();
    const WBuf w = b.LoadWeight();
    const WBuf p = b.LoadWeight();
    ABuf a = b.Conv(d, w);
    // Only the last element gets the longer chain; with a single element that one is also the
    // last.
    const int convs = e + 1 == elements ? convs_of_last : 1;
    // Each further convolution takes the accumulator of the one before, so the whole chain ends in
    // one act and forms one group.
    for (int k = 1; k < convs; ++k) a = b.Conv(d, w, a);
    StoreOf(b, b.Act(a, p));
    for (size_t k = begin; k < b.code.program_order.size(); ++k) {
      if (e == 0) {
        first.push_back(b.At(k));
      } else if (k - begin < first.size()) {
        // Instructions are paired by place alone, not by kind. In BatchCode(2, 2) the last element
        // has seven instructions: its second convolution at place 4 is paired with the first
        // element's act, and its store at place 6 has no partner and stays without a batch entry.
        SetBatch(b.code, b.At(k), first[k - begin], e);
      }
    }
  }
  return b.code;
}

TEST(SchedulerConstruction, RejectsArchitecturesItCannotScheduleOn) {
  struct Case {
    const char* field;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*spoil)(Arch&);
  };
  const Case cases[] = {
      {"act_unit_count", [](Arch& a) { a.act_unit_count = 0; }},
      {"reduction_chain_length", [](Arch& a) { a.reduction_chain_length = 0; }},
      {"data_mem_banks", [](Arch& a) { a.data_mem_banks = 0; }},
      {"weight_mem_banks", [](Arch& a) { a.weight_mem_banks = -1; }},
      {"axi_data_width", [](Arch& a) { a.axi_data_width = a.channels * a.a_width + 1; }},
  };
  for (const Case& c : cases) {
    // A fresh architecture per case keeps one spoiled field from reaching the next, where the
    // message could then name the wrong field.
    Arch arch = ArchWithUnits(4, 0, 2);
    c.spoil(arch);
    try {
      Fixture f(BatchCode(1), "{}", arch);
      // This failure is not fatal, so the remaining cases still run after one is wrongly accepted.
      ADD_FAILURE() << c.field << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.field));
    }
  }
}

// Construction must cope with a code that has no instructions: the tables come out empty and
// sorting them gives an empty order instead of an error.
TEST(SchedulerConstruction, EmptyCodeHasNoIds) {
  Fixture f(CodeBuilder().code);
  EXPECT_THAT(f.scheduler.all_ids_, IsEmpty());
  EXPECT_THAT(f.scheduler.preds_, IsEmpty());
  EXPECT_THAT(f.scheduler.succs_, IsEmpty());
  EXPECT_THAT(f.scheduler.relatives_, IsEmpty());
  EXPECT_THAT(f.scheduler.SortedComputeIds(true), IsEmpty());
}

TEST(SchedulerConstruction, SingleBatchLiftsPrecedenceToTheGroup) {
  const Code code = BatchCode(1);
  Fixture f(code);
  const Scheduler& s = f.scheduler;
  const auto at = [&code](size_t n) {
    auto it = code.program_order.begin();
    std::advance(it, n);
    return *it;
  };
  const InstrId load = at(0), weight = at(1), params = at(2), conv = at(3), act = at(4),
                store = at(5);
  // Instructions outside groups come first in program order, then the groups. The convolution and
  // the act are not listed themselves, as G(1) stands for both. The list is therefore no execution
  // order: the store stands before the group it waits for.
  EXPECT_THAT(s.all_ids_, ElementsAre(I(load), I(weight), I(params), I(store), G(1)));
  // The conv -> act edge inside the group makes the group its own predecessor.
  EXPECT_THAT(s.preds_.at(G(1)), ElementsAre(I(load), I(weight), I(params), G(1)));
  EXPECT_THAT(s.preds_.at(I(store)), ElementsAre(G(1)));
  EXPECT_THAT(s.succs_.at(I(load)), ElementsAre(G(1)));
  // The table by instruction keeps the edge inside the group, which the lifted table shows only as
  // the group preceding itself.
  EXPECT_THAT(s.instr_preds_.at(act), ElementsAre(params, conv));
  EXPECT_THAT(s.instr_succs_.at(conv), ElementsAre(act));
  // Only the group has an entry in the table. BatchRelatives still answers for a plain
  // instruction, with that instruction alone, while an unknown group throws.
  EXPECT_EQ(s.relatives_.size(), 1u);
  EXPECT_THAT(s.relatives_.at(G(1)), ElementsAre(G(1)));
  EXPECT_THAT(s.BatchRelatives(I(load)), ElementsAre(I(load)));
  // Passing false leaves just the groups; passing true also places the loads and the store around
  // them.
  EXPECT_THAT(s.SortedComputeIds(false), ElementsAre(G(1)));
  EXPECT_THAT(s.SortedComputeIds(true), ElementsAre(I(load), I(weight), I(params), G(1), I(store)));
  // Both searches return places in the list they are given, here load 0, weights 1, parameters 2,
  // store 3, G(1) 4. The load's successor is at 4, and the group's nearest other predecessor is at
  // 2. Without a match the result is -1 for predecessors and the list's size, 5, for successors.
  EXPECT_EQ(s.ClosestSucc(s.all_ids_, 0), 4);
  EXPECT_EQ(s.ClosestPred(s.all_ids_, 4), 2);
  EXPECT_EQ(s.ClosestPred(s.all_ids_, 0), -1);
  EXPECT_EQ(s.ClosestSucc(s.all_ids_, 3), 5);
  EXPECT_THROW(s.BatchRelatives(G(7)), std::out_of_range);
}

TEST(SchedulerConstruction, BatchInterleaveOrdersTwoElements) {
  const Code code = BatchCode(2);
  std::vector<InstrId> ids(code.program_order.begin(), code.program_order.end());
  const auto e0 = [&ids](size_t k) { return I(ids[k]); };
  // Six instructions per element put place k of the second element at 6 + k. Places 3 and 4, the
  // convolution and the act, do not appear in the orders below because G(1) and G(2) stand for
  // them.
  const auto e1 = [&ids](size_t k) { return I(ids[6 + k]); };
  {
    Fixture f(code);
    EXPECT_THAT(f.scheduler.BatchRelatives(e1(0)), ElementsAre(e0(0), e1(0)));
    EXPECT_THAT(f.scheduler.BatchRelatives(G(2)), ElementsAre(G(1), G(2)));
    EXPECT_EQ(f.scheduler.BatchIndex(G(2)), 1);
    // Without the option the second element starts only after the first one's store.
    EXPECT_THAT(f.scheduler.SortedComputeIds(true),
                ElementsAre(e0(0), e0(1), e0(2), G(1), e0(5), e1(0), e1(1), e1(2), G(2), e1(5)));
  }
  // A window of two puts each id of the first element directly before its relative in the second,
  // so both tile loads come first and both stores last.
  Fixture f(code, "{batch_interleave: 2}");
  EXPECT_THAT(f.scheduler.SortedComputeIds(true),
              ElementsAre(e0(0), e1(0), e0(1), e1(1), e0(2), e1(2), G(1), G(2), e0(5), e1(5)));
  EXPECT_THAT(f.scheduler.SortedComputeIds(false), ElementsAre(G(1), G(2)));
}

TEST(SchedulerConstruction, BatchGroupRelativesTakeOneWindow) {
  CodeBuilder b;
  std::vector<InstrId> loads;
  for (int e = 0; e < 3; ++e) {
    StoreOf(b, b.LoadTile());
    // Each element is a load and its store, so element e has its load at 2 * e and its store at 2
    // * e + 1.
    loads.push_back(b.At(2 * e));
    if (e > 0) {
      SetBatch(b.code, b.At(2 * e), loads[0], e);
      SetBatch(b.code, b.At(2 * e + 1), b.At(1), e);
    }
  }
  {
    // Windows of two split the three elements into {0, 1} and {2}. False asks for the window of
    // the given load, which may be only partly filled; true asks for the window before it, which
    // is empty for the first window.
    Fixture f(b.code, "{batch_interleave: 2}");
    EXPECT_THAT(f.scheduler.BatchGroupRelatives(loads[1], false), ElementsAre(loads[0], loads[1]));
    EXPECT_THAT(f.scheduler.BatchGroupRelatives(loads[2], false), ElementsAre(loads[2]));
    EXPECT_THAT(f.scheduler.BatchGroupRelatives(loads[2], true), ElementsAre(loads[0], loads[1]));
    EXPECT_THAT(f.scheduler.BatchGroupRelatives(loads[1], true), IsEmpty());
  }
  // By default a window holds one element, so the second load has only itself in its window and
  // the first load in the one before.
  Fixture f(b.code);
  EXPECT_THAT(f.scheduler.BatchGroupRelatives(loads[1], false), ElementsAre(loads[1]));
  EXPECT_THAT(f.scheduler.BatchGroupRelatives(loads[1], true), ElementsAre(loads[0]));
}

// The last element's chain has two convolutions against one in the first, so the two groups,
// though related by batch, cannot be matched member by member. The text is compared because
// std::invalid_argument is a std::logic_error too and would also be caught here.
TEST(SchedulerConstruction, RejectsRelatedGroupsOfDifferentShape) {
  try {
    Fixture f(BatchCode(2, 2));
    FAIL() << "accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Related groups G0.1 and G0.2 have different structure");
  }
}

TEST(SchedulerConstruction, MergesAreTransparentToTheirConsumers) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  std::vector<DBuf> parts;
  std::vector<InstrId> acts;
  for (int k = 0; k < 3; ++k) {
    parts.push_back(b.Act(b.Conv(d, w), p));
    acts.push_back(b.Last());
  }
  const DBuf merged = b.Merge(parts, 6, 2);
  const InstrId merge = b.Last();
  StoreOf(b, merged);
  const InstrId store = b.Last();
  Fixture f(b.code);
  // The store reads only the merged tile, yet it waits for the three acts that write the parts,
  // not for the merge.
  EXPECT_THAT(f.scheduler.instr_preds_.at(store), ElementsAre(acts[0], acts[1], acts[2]));
  // A merge is not scheduled on its own, so it is absent from the list of ids, although it still
  // has an entry in the predecessor table.
  EXPECT_EQ(std::count(f.scheduler.all_ids_.begin(), f.scheduler.all_ids_.end(), I(merge)), 0);
  // The three acts belong to one group, so their three edges collapse into a single predecessor.
  EXPECT_THAT(f.scheduler.preds_.at(I(store)), ElementsAre(G(1)));
  EXPECT_THAT(f.scheduler.preds_.at(I(merge)), ElementsAre(G(1)));
}

TEST(SchedulerConstruction, ActWaitsForTheWholeChain) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  const ABuf a1 = b.Conv(d, w);
  const ABuf a2 = b.Conv(d, w, a1);
  const ABuf a3 = b.Conv(d, w, a2);
  StoreOf(b, b.Act(a3, p));
  Fixture f(b.code);
  // The act reads only the last accumulator, but it depends on all three convolutions and on its
  // parameters.
  EXPECT_THAT(f.scheduler.instr_preds_.at(b.At(6)),
              ElementsAre(b.At(2), b.At(3), b.At(4), b.At(5)));
  // No edge leads from the first convolution of the chain to the second; the second waits only for
  // its loads. That leaves the order inside a chain open to change, which the flattening test with
  // a reversed chain relies on.
  EXPECT_THAT(f.scheduler.instr_preds_.at(b.At(4)), ElementsAre(b.At(0), b.At(1)));
  EXPECT_THAT(f.scheduler.super_conv_.at(1).convs, ElementsAre(b.At(3), b.At(4), b.At(5)));
}

TEST(SchedulerConstruction, RewireReplacesSourcesOfTheOldAlias) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf w2 = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  const ABuf a = b.Conv(d, w);
  const InstrId conv = b.Last();
  StoreOf(b, b.Act(b.Conv(d, w2, a), p));
  Fixture f(b.code);
  // This is a copy of the instruction, so rewiring it leaves the scheduler's own code as it was.
  instructions::InstructionVariant instr = f.scheduler.code_.instructions.at(conv).first;
  f.scheduler.Rewire(&instr, w, w2);
  EXPECT_EQ(std::get<instructions::Convolution>(instr).wbuf, w2);
  EXPECT_EQ(std::get<instructions::Convolution>(instr).dbuf, d);
  EXPECT_THROW(
      {
        try {
          // A data buffer cannot be replaced by a weight buffer. The handler checks the message
          // and throws again, because EXPECT_THROW needs the exception to leave the block.
          f.scheduler.Rewire(&instr, d, w2);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "Incompatible buffer types");
          throw;
        }
      },
      std::logic_error);
  // The refused call must not have changed the instruction.
  EXPECT_EQ(std::get<instructions::Convolution>(instr).dbuf, d);
  instructions::InstructionVariant dummy = instructions::DummyStore<DBuf>{};
  // An instruction kind that Rewire does not handle is refused even when the old and new buffers
  // are the same.
  EXPECT_THROW(f.scheduler.Rewire(&dummy, d, d), std::runtime_error);
}

// On random codes the precedence tables are inverse to each other and the sorted order lists
// every schedulable id once, after its predecessors.
TEST(SchedulerConstruction, RandomCodesKeepTheInvariants) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const Code code = RandomCode(seed, 15);
    // Even seeds run with a batch window of two, so both ways of sorting are covered.
    Fixture f(code, seed % 2 == 0 ? "{batch_interleave: 2}" : "{}");
    const Scheduler& s = f.scheduler;
    for (InstrId id : code.program_order) {
      // Checking both directions shows that neither table holds an edge the other lacks.
      for (InstrId p : s.instr_preds_.at(id)) EXPECT_TRUE(s.instr_succs_.at(p).contains(id));
      for (InstrId n : s.instr_succs_.at(id)) EXPECT_TRUE(s.instr_preds_.at(n).contains(id));
    }
    for (const ScheduleId& id : s.all_ids_) {
      for (const ScheduleId& p : s.preds_.at(id)) {
        const auto& back = s.succs_.at(p);
        EXPECT_NE(std::find(back.begin(), back.end(), id), back.end());
      }
    }
    const std::vector<ScheduleId> sorted = s.SortedComputeIds(true);
    EXPECT_EQ(std::set<ScheduleId>(sorted.begin(), sorted.end()),
              std::set<ScheduleId>(s.all_ids_.begin(), s.all_ids_.end()));
    // Comparing sets hides duplicates; with equal sizes as well, no id can be listed twice.
    EXPECT_EQ(sorted.size(), s.all_ids_.size());
    std::map<ScheduleId, size_t> position;
    for (size_t k = 0; k < sorted.size(); ++k) position[sorted[k]] = k;
    for (const ScheduleId& id : sorted) {
      for (const ScheduleId& p : s.preds_.at(id)) {
        // A group can be its own predecessor through its inner edges, and a predecessor may be an
        // id that is not in the order; neither says anything about positions.
        if (p != id && position.contains(p)) {
          EXPECT_LT(position.at(p), position.at(id)) << seed;
        }
      }
    }
  }
}

// The 4-conv, 2-act architecture puts two conv units on each act unit.
TEST(SchedulerFlatten, ExpandsGroupsOnTheirUnits) {
  const Code code = BatchCode(2);
  std::vector<InstrId> ids(code.program_order.begin(), code.program_order.end());
  struct Case {
    int act_units;
    int expected_act_unit;
  };
  // The act unit is the convolution unit divided by the convolution units per act unit. For unit 3
  // of four, two act units give 3 / 2 = 1 and four act units give 3 / 1 = 3.
  for (const Case c : {Case{2, 1}, Case{4, 3}}) {
    Fixture f(code, "{}", ArchWithUnits(4, 0, c.act_units));
    Solution s;
    // G(1) is listed twice on purpose: it is expanded where it first appears, and the second
    // mention adds nothing.
    s.compute_order = {I(ids[0]), G(1), G(2), G(1)};
    s.super_conv_unit_of = {{1, Unit{Module::CONVOLUTION, 3}}, {2, Unit{Module::CONVOLUTION, 0}}};
    // The inner orders name only convolutions, at 3 and 6 + 3 = 9; flattening adds each group's
    // act, at 4 and 10, after them.
    s.super_conv_order = {{1, {ids[3]}}, {2, {ids[9]}}};
    const Solution flat = f.scheduler.FlattenSolution(s);
    EXPECT_THAT(flat.compute_order,
                ElementsAre(I(ids[0]), I(ids[3]), I(ids[4]), I(ids[9]), I(ids[10])));
    EXPECT_EQ(flat.non_conv_unit_of.at(ids[3]), (Unit{Module::CONVOLUTION, 3}));
    EXPECT_EQ(flat.non_conv_unit_of.at(ids[4]), (Unit{Module::ACTIVATION, c.expected_act_unit}));
    EXPECT_EQ(flat.non_conv_unit_of.at(ids[10]), (Unit{Module::ACTIVATION, 0}));
    // Flattening assigns units to group members only; the load had none in the input and gets
    // none.
    EXPECT_EQ(flat.non_conv_unit_of.count(ids[0]), 0u);
    EXPECT_EQ(flat.super_conv_order, s.super_conv_order);
  }
}

// One convolution unit for two act units: no act unit owns it, so the flattening of the initial
// solution and an evaluation of it refuse the architecture by its counts.
TEST(SchedulerFlatten, FewerConvolutionUnitsThanActUnitsAreRefused) {
  const std::string message =
      "Convolution units cannot be paired with act units: the architecture has "
      "convolution_unit_count 1 for act_unit_count 2, at least one per act unit is needed";
  const auto expect_refusal = [&message](const char* step, const auto& run) {
    try {
      run();
      ADD_FAILURE() << step << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message) << step;
    }
  };
  // Building the scheduler and its initial solution succeeds with these counts; the refusal comes
  // only when an act unit has to be derived from a convolution unit.
  Fixture f(BatchCode(1), "{}", ArchWithUnits(1, 0, 2));
  const Solution initial = f.scheduler.InitialSolution();
  expect_refusal("FlattenSolution", [&f, &initial] { f.scheduler.FlattenSolution(initial); });
  Partition partition = f.MakePartition();
  Solution s = initial;
  expect_refusal("Schedule", [&partition, &s] { partition.Schedule(s, false); });
}

TEST(SchedulerFlatten, KeepsPlainOrdersAndFollowsTheInnerOrder) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  const ABuf a1 = b.Conv(d, w);
  StoreOf(b, b.Act(b.Conv(d, w, a1), p));
  Fixture f(b.code);
  Solution plain;
  // The act stands before a load on purpose: flattening copies plain instructions in the order
  // given and does not sort them by precedence.
  plain.compute_order = {I(b.At(5)), I(b.At(0))};
  const Solution same = f.scheduler.FlattenSolution(plain);
  EXPECT_EQ(same.compute_order, plain.compute_order);
  EXPECT_TRUE(same.non_conv_unit_of.empty());

  Solution s;
  s.compute_order = {G(1)};
  s.super_conv_unit_of = {{1, Unit{Module::CONVOLUTION, 1}}};
  // The chain is given in reverse. Flattening follows this order, not the program's, and still
  // puts the act last.
  s.super_conv_order = {{1, {b.At(4), b.At(3)}}};
  EXPECT_THAT(f.scheduler.FlattenSolution(s).compute_order,
              ElementsAre(I(b.At(4)), I(b.At(3)), I(b.At(5))));

  // A group without members expands to nothing and needs no unit or inner order in the solution.
  f.scheduler.super_conv_groups_[9] = SuperConvGroup{9, Module::CONVOLUTION, {}};
  s.compute_order = {G(9)};
  EXPECT_THAT(f.scheduler.FlattenSolution(s).compute_order, IsEmpty());
  // A group that has members must have a unit; the lookup throws instead of choosing one.
  s.super_conv_unit_of.clear();
  s.compute_order = {G(1)};
  EXPECT_THROW(f.scheduler.FlattenSolution(s), std::out_of_range);
}

// Checkpoint files in a folder of their own, which is the working directory meanwhile.
class SchedulerCheckpoints : public ::testing::Test {
 protected:
  // The scheduler's file names are relative, so the working directory decides where they land. The
  // old directory is read while the members are initialized, before the body changes it.
  SchedulerCheckpoints() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  // The destructor body runs before the members are destroyed, so the process has left the folder
  // by the time dir_ goes.
  ~SchedulerCheckpoints() override { std::filesystem::current_path(previous_); }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, so the names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  std::filesystem::path previous_;
};

TEST_F(SchedulerCheckpoints, SavesAndLoadsTheCoveredCheckpoints) {
  const Code code = BatchCode(1);
  Fixture f(code, "{save_solution: flattened, load_solution: all}");
  const Solution initial = f.scheduler.InitialSolution();
  // Saving up to "flattened" covers that checkpoint and the earlier "initial"; the two later ones
  // write nothing.
  for (const char* checkpoint : {"initial", "flattened", "spreaded_scs", "01000"}) {
    f.scheduler.SaveSolution(initial, checkpoint);
  }
  EXPECT_THAT(Files(), ElementsAre("g_sub_0.solution.flattened", "g_sub_0.solution.initial"));
  Solution loaded;
  EXPECT_TRUE(f.scheduler.LoadSolution(loaded, "initial"));
  EXPECT_EQ(loaded.non_conv_unit_of, initial.non_conv_unit_of);
  EXPECT_EQ(loaded.super_conv_unit_of, initial.super_conv_unit_of);
  EXPECT_EQ(loaded.bank_of, initial.bank_of);
  EXPECT_EQ(loaded.compute_order, initial.compute_order);
  // Loading covers all checkpoints, but this one was not saved: an absent file gives false, while
  // a file that does not fit throws.
  EXPECT_FALSE(f.scheduler.LoadSolution(loaded, "01000"));

  // A file that does not fit the code is refused, naming the file.
  SaveSolution(Solution(), "g_sub_0.solution.01000");
  try {
    f.scheduler.LoadSolution(loaded, "01000");
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("g_sub_0.solution.01000"));
  }
}

TEST_F(SchedulerCheckpoints, PartsUseFilesOfTheirOwn) {
  const Code code = BatchCode(1);
  Fixture f(code, "{save_solution: all, load_solution: all}");
  const Solution initial = f.scheduler.InitialSolution();
  // The partition covers the whole code, so the same solution fits it with or without a part
  // index, and only the file name differs.
  Partition part(f.scheduler.code_, f.scheduler.name_, f.arch, f.config, f.scheduler.instance_ids_,
                 f.scheduler.super_conv_, f.scheduler.super_conv_groups_, f.scheduler.comp_traits_);
  f.scheduler.SaveSolution(part, initial, "01000");
  part.part_index_ = 2;
  f.scheduler.SaveSolution(part, initial, "01000");
  EXPECT_THAT(Files(), ElementsAre("g_sub_0.part2.solution.01000", "g_sub_0.solution.01000"));
  // With the unnumbered file gone, the next load can succeed only from the part's own file, and
  // the load after the index is reset finds nothing.
  std::filesystem::remove("g_sub_0.solution.01000");
  Solution loaded;
  EXPECT_TRUE(f.scheduler.LoadSolution(part, loaded, "01000"));
  EXPECT_EQ(loaded.compute_order, initial.compute_order);
  part.part_index_.reset();
  EXPECT_FALSE(f.scheduler.LoadSolution(part, loaded, "01000"));
}

TEST_F(SchedulerCheckpoints, EmptyOptionsTouchNoFile) {
  const Code code = BatchCode(1);
  Fixture f(code);
  const Solution initial = f.scheduler.InitialSolution();
  // The free function writes whatever the options say, so a checkpoint exists that the scheduler
  // could load but must ignore.
  SaveSolution(initial, "g_sub_0.solution.initial");
  const auto before = Files();
  f.scheduler.SaveSolution(initial, "flattened");
  Solution loaded;
  EXPECT_FALSE(f.scheduler.LoadSolution(loaded, "initial"));
  // A load that returns false leaves the given solution untouched.
  EXPECT_TRUE(loaded.compute_order.empty());
  EXPECT_EQ(Files(), before);
}

}  // namespace
}  // namespace nyra::compile::schedule
