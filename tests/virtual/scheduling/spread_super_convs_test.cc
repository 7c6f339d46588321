// Spreading the super convolutions of a solution: target spreads, the fixed-size checks, the
// spreading stage with its moves into idle time, and random codes that must still schedule.
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compile/nv_compile.h"
#include "support/check_failure.h"
#include "support/host_cnn.h"
#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/mutators/instruction_moves.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using instructions::InterconnectType;
using ::testing::ElementsAre;

Arch ChainArch(int conv, int act, int chain) {
  Arch arch = ArchWithUnits(conv, 0, act);
  arch.reduction_chain_length = chain;
  return arch;
}

// Super convolutions of the given sizes, each convolution on a tile of its own as the chunks of
// a wide input are, each super convolution with its act and store.
Code Chains(const std::vector<int>& sizes) {
  CodeBuilder b;
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  for (int n : sizes) {
    ABuf a;
    for (int k = 0; k < n; ++k) a = b.Conv(b.LoadTile(), w, a);
    StoreOf(b, b.Act(a, p));
  }
  return b.code;
}

void MarkBf16(Code& code) {
  for (auto& entry : code.instructions) {
    auto* conv = std::get_if<instructions::Convolution>(&entry.second.first);
    if (conv != nullptr) conv->bf16_on = true;
  }
}

TEST(SpreadSuperConvs, TargetSpreads) {
  struct Case {
    const char* yaml;
    int conv_units;
    int act_units;
    int n;
    int unit;
    int expected;
  };
  const Case cases[] = {
      {"{wide_input_mode: true}", 4, 2, 4, 3, 4},
      {"{wide_input_mode: true}", 4, 2, 4, 1, 2},
      {"{wide_input_mode: true}", 4, 2, 4, 2, 1},
      {"{wide_input_mode: true}", 8, 2, 3, 2, 3},
      {"{wide_input_mode: true, fixed_interconnect_size: 2}", 4, 2, 4, 2, 2},
      {"{}", 4, 2, 4, 3, 1},
  };
  for (const Case& c : cases) {
    SchedulerFixture f(Chains({1}), c.yaml, ChainArch(c.conv_units, c.act_units, 4));
    EXPECT_EQ(f.scheduler.TargetSpread(c.n, c.unit), c.expected)
        << c.yaml << " n=" << c.n << " unit " << c.unit;
  }
}

// The flattened initial solution on a partition, with its interconnect-group generator.
struct Stage {
  Stage(const Code& code, const std::string& yaml, Arch arch)
      : f(code, yaml, std::move(arch)), partition(f.MakePartition()) {}
  void Start(Solution initial) {
    partition.solution_ = f.scheduler.FlattenSolution(std::move(initial));
    partition.solution_.interconnect_group_id_gen =
        std::make_shared<IdGen<InterconnectConvGroup>>();
  }
  // The stage's result from the initial solution with super convolution 1 on conv unit `unit`.
  Solution SpreadFromUnit(int unit) {
    Solution initial = f.scheduler.InitialSolution();
    initial.super_conv_unit_of.at(1) = Unit{Module::CONVOLUTION, unit};
    Start(initial);
    return f.scheduler.SpreadSuperConvs(partition);
  }
  SchedulerFixture f;
  Partition partition;
};

TEST(SpreadSuperConvs, SpreadsOnTheUnitOfTheInitialSolution) {
  Stage s(Chains({4}), "{wide_input_mode: true}", ChainArch(4, 2, 4));
  s.Start(s.f.scheduler.InitialSolution());
  const Solution spread = s.f.scheduler.SpreadSuperConvs(s.partition);
  EXPECT_EQ(spread.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 3}));
  EXPECT_EQ(spread.spread_super_convs.at(1), 4);
  ASSERT_EQ(spread.interconnect_groups.size(), 1u);
  EXPECT_EQ(spread.interconnect_groups.begin()->second.type, InterconnectType::WideInput);
  EXPECT_EQ(spread.interconnect_groups, s.partition.solution_.interconnect_groups);
  // A schedule that ignores ports, as the stage's does, runs them side by side.
  Partition check = s.f.MakePartition();
  Solution copy = spread;
  EXPECT_NO_THROW(check.Schedule(copy, true));
}

// A two-convolution super convolution on the even unit 0 (where it cannot spread) moves into
// the idle odd unit 1 and spreads over units 1 and 0.
TEST(SpreadSuperConvs, MovesIntoIdleOddUnits) {
  Stage s(Chains({2}), "{wide_input_mode: true}", ChainArch(2, 1, 2));
  const Solution spread = s.SpreadFromUnit(0);
  EXPECT_EQ(spread.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 1}));
  EXPECT_EQ(spread.spread_super_convs.at(1), 2);
  const std::vector<InstrId>& convs = s.f.scheduler.super_conv_.at(1).convs;
  EXPECT_EQ(spread.non_conv_unit_of.at(convs[1]), (Unit{Module::CONVOLUTION, 1}));
  EXPECT_EQ(spread.non_conv_unit_of.at(convs[0]), (Unit{Module::CONVOLUTION, 0}));
}

// A bf16 super convolution's runs follow the chain length (4 convolution units here): three
// convolutions on unit 0, which holds no run of three, go to unit 2 as one run, where the
// search would have spread them over units 1 and 0 as a pair and a single.
TEST(SpreadSuperConvs, MovesABf16SuperConvToAUnitHoldingItsRun) {
  Code code = Chains({3});
  MarkBf16(code);
  Stage s(code, "{wide_input_mode: true}", ChainArch(4, 2, 4));
  const Solution spread = s.SpreadFromUnit(0);
  EXPECT_EQ(spread.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 2}));
  EXPECT_EQ(spread.spread_super_convs.at(1), 3);
  const std::vector<InstrId>& convs = s.f.scheduler.super_conv_.at(1).convs;
  ASSERT_EQ(spread.interconnect_groups.size(), 1u);
  EXPECT_THAT(spread.interconnect_groups.begin()->second.convs,
              ElementsAre(convs[2], convs[1], convs[0]));
  EXPECT_EQ(spread.non_conv_unit_of.at(convs[0]), (Unit{Module::CONVOLUTION, 0}));
}

// Under wide_kernel_mode the run is as long as the chunks after the kernel columns: two columns
// of one tile and three chunks on unit 0 go to unit 2, the lowest unit holding a run of three
// (a run of all five would have gone to unit 3), the columns staying with the first chunk.
TEST(SpreadSuperConvs, MovesABf16SuperConvByTheChunksAfterItsKernelColumns) {
  CodeBuilder b;
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  const DBuf d = b.LoadTile();
  ABuf a = b.Conv(d, w, ABuf{});
  a = b.Conv(d, w, a);
  for (int k = 0; k < 3; ++k) a = b.Conv(b.LoadTile(), w, a);
  StoreOf(b, b.Act(a, p));
  MarkBf16(b.code);
  Stage s(b.code, "{wide_input_mode: true, wide_kernel_mode: true}", ChainArch(4, 2, 4));
  const Solution spread = s.SpreadFromUnit(0);
  EXPECT_EQ(spread.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 2}));
  EXPECT_EQ(spread.spread_super_convs.at(1), 3);
  const std::vector<InstrId>& convs = s.f.scheduler.super_conv_.at(1).convs;
  ASSERT_EQ(spread.interconnect_groups.size(), 1u);
  EXPECT_THAT(spread.interconnect_groups.begin()->second.convs,
              ElementsAre(convs[4], convs[3], convs[2]));
  EXPECT_EQ(spread.non_conv_unit_of.at(convs[2]), (Unit{Module::CONVOLUTION, 0}));
  EXPECT_EQ(spread.non_conv_unit_of.at(convs[0]), (Unit{Module::CONVOLUTION, 2}));
  EXPECT_EQ(spread.non_conv_unit_of.at(convs[1]), (Unit{Module::CONVOLUTION, 2}));
}

// Three convolutions reading tiles d, d and e (a concatenation listing one tensor twice): the
// chip cannot start a wide-input run whose members read one address, so the stage leaves the
// super convolution unspread, and a fixed size, which needs every group, cannot be met.
TEST(SpreadSuperConvs, LeavesASuperConvReadingATileTwiceUnspread) {
  CodeBuilder b;
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  const DBuf d = b.LoadTile();
  ABuf a = b.Conv(d, w, ABuf{});
  a = b.Conv(d, w, a);
  a = b.Conv(b.LoadTile(), w, a);
  StoreOf(b, b.Act(a, p));
  Stage s(b.code, "{wide_input_mode: true}", ChainArch(4, 2, 4));
  const Solution spread = s.SpreadFromUnit(3);
  EXPECT_TRUE(spread.interconnect_groups.empty());
  EXPECT_TRUE(spread.spread_super_convs.empty());
  Stage fixed(b.code, "{wide_input_mode: true, fixed_interconnect_size: 3}", ChainArch(4, 2, 4));
  EXPECT_THROW(fixed.SpreadFromUnit(3), std::runtime_error);
}

// Three bf16 chunks on tiles of their own whose concatenation lists one tensor twice (the
// emission marks them `plain_order`: a cut stored one listing and reloaded it): they accumulate
// on one unit in the plain order, as the chip-exact interpreter takes them, where unmarked ones
// go as one run to unit 2 (MovesABf16SuperConvToAUnitHoldingItsRun); a fixed size cannot be met.
TEST(SpreadSuperConvs, LeavesASuperConvMarkedPlainOrderUnspread) {
  Code code = Chains({3});
  MarkBf16(code);
  for (auto& [id, entry] : code.instructions) {
    auto* conv = std::get_if<instructions::Convolution>(&entry.first);
    if (conv != nullptr) conv->plain_order = true;
  }
  Stage s(code, "{wide_input_mode: true}", ChainArch(4, 2, 4));
  const Solution spread = s.SpreadFromUnit(0);
  EXPECT_TRUE(spread.interconnect_groups.empty());
  EXPECT_TRUE(spread.spread_super_convs.empty());
  Stage fixed(code, "{wide_input_mode: true, fixed_interconnect_size: 3}", ChainArch(4, 2, 4));
  EXPECT_THROW(fixed.SpreadFromUnit(3), std::runtime_error);
}

// Under wide_kernel_mode alone a super convolution of chunks of two tiles has no kernel columns
// to group and no wide-input run: it cannot spread on any unit, so it stays on the even unit 0
// rather than moving into the idle unit 1 (a pass a move, such moves once scheduled a solution
// of thousands of super convolutions once per super convolution); with wide_input_mode too it
// moves and spreads as a wide-input run.
TEST(SpreadSuperConvs, MovesOnlySuperConvsThatCanSpread) {
  Stage chunks(Chains({2}), "{wide_kernel_mode: true}", ChainArch(2, 1, 2));
  const Solution kept = chunks.SpreadFromUnit(0);
  EXPECT_EQ(kept.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 0}));
  EXPECT_TRUE(kept.spread_super_convs.empty());

  Stage runs(Chains({2}), "{wide_kernel_mode: true, wide_input_mode: true}", ChainArch(2, 1, 2));
  const Solution moved = runs.SpreadFromUnit(0);
  EXPECT_EQ(moved.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 1}));
  EXPECT_EQ(moved.spread_super_convs.at(1), 2);
}

// A dilated bf16 convolution of three input chunks (129 channels) into two blocks (65) under
// wide_input_mode on the second-generation chip: the stage never spreads it, and the compile
// ends (phase B moved it into idle time, phase A back to a unit holding its run, without end).
TEST(SpreadSuperConvs, CompileOfADilatedBf16ConvolutionUnderWideInputEnds) {
  ir::Module mod;
  ir::Graph& g = mod.functions["dilated"];
  const ir::Tensor x = test::HostTensor("x", {1, 129, 4, 4});
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor w = test::HostTensor("w", {65, 129, 3, 3}, ir::layout::OIHW);
  g.operators.emplace_back(ir::FloatVecConstant{test::SeededValues(65 * 129 * 3 * 3, 1), w});
  const ir::Tensor conv = test::HostTensor("conv", {1, 65, 4, 4});
  g.operators.emplace_back(ir::Conv2d{{3, 3}, {3, 3, 3, 3}, {1, 1}, 1, 65, x, w, conv});
  const ir::Tensor relu = test::HostTensor("relu", {1, 65, 4, 4});
  g.operators.emplace_back(ir::ReLU{conv, relu});
  g.operators.emplace_back(ir::OutputNode{{relu}});
  EXPECT_NO_THROW(compile::Compile(mod, "arch: AXOM180R0003",
                                   "target: SimulatorBf16\nmax_tile_height: 2147483647\n"
                                   "max_tile_width: 2147483647\nscheduler_config:\n"
                                   "  wide_input_mode: true\n"));
}

// Unit 1 busy during the window of the super convolution on unit 0: no move.
TEST(SpreadSuperConvs, MovesOnlyIntoIdleTime) {
  Stage s(Chains({2, 1}), "{wide_input_mode: true}", ChainArch(2, 1, 2));
  Solution initial = s.f.scheduler.InitialSolution();
  initial.super_conv_unit_of.at(1) = Unit{Module::CONVOLUTION, 0};
  initial.super_conv_unit_of.at(2) = Unit{Module::CONVOLUTION, 1};
  s.Start(initial);
  const Solution spread = s.f.scheduler.SpreadSuperConvs(s.partition);
  const Span a = InstructionsSpan(s.partition, s.f.scheduler.super_conv_.at(1).convs);
  const Span b = InstructionsSpan(s.partition, s.f.scheduler.super_conv_.at(2).convs);
  ASSERT_TRUE(a.start <= b.end && b.start <= a.end) << a << " " << b;
  EXPECT_EQ(spread.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 0}));
  EXPECT_TRUE(spread.spread_super_convs.empty());
}

TEST(SpreadSuperConvs, CheckFixedSpreadOfGroupShapes) {
  // The fixture's pool has a worker thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Stage s(Chains({5}), "{wide_input_mode: true, fixed_interconnect_size: 4}", ChainArch(8, 2, 8));
  Solution initial = s.f.scheduler.InitialSolution();
  initial.super_conv_unit_of.at(1) = Unit{Module::CONVOLUTION, 7};
  s.Start(initial);
  Solution& solution = s.partition.solution_;
  ASSERT_TRUE(solution.Spread(1, 4, s.f.scheduler.code_, s.f.scheduler.buffer_ledger_, s.f.arch,
                              s.f.config, s.f.scheduler.random_, false));
  EXPECT_EQ(solution.interconnect_groups.size(), 1u);
  EXPECT_NO_THROW(s.f.scheduler.CheckFixedSpread(solution));

  // A group of three with two convolutions outside.
  const std::vector<InstrId>& convs = s.f.scheduler.super_conv_.at(1).convs;
  Solution bad = solution;
  auto& group = bad.interconnect_groups.begin()->second;
  bad.interconnect_group_of.erase(group.convs.back());
  group.convs.pop_back();
  EXPECT_CHECK_FAILURE(s.f.scheduler.CheckFixedSpread(bad, 1), "convs_not_in_ic_group <= 1");
  EXPECT_EQ(convs.size(), 5u);
}

// Under a fixed size a super convolution spreads in whole groups of that size (or as one group
// when it has fewer convolutions). On a unit with too few units below it in its chain it moves
// to the first unit that heads such a run; before, it spread short or not at all, and the
// fixed-spread check ended the compile with "convs_not_in_ic_group <= 1".
TEST(SpreadSuperConvs, FixedSizeMovesASuperConvToAUnitHeadingItsRun) {
  struct Case {
    int convs;
    int fixed;
    int conv_units;
    int chain;
    int from_unit;
    int unit;
    int spread;
    std::vector<size_t> groups;  // the sizes of its groups, in id order
  };
  const Case cases[] = {
      {4, 4, 4, 4, 0, 3, 4, {4}}, {4, 4, 4, 4, 3, 3, 4, {4}}, {3, 4, 4, 4, 1, 2, 3, {3}},
      {2, 2, 4, 4, 0, 1, 2, {2}}, {5, 4, 8, 8, 0, 3, 4, {4}}, {6, 2, 4, 4, 2, 2, 2, {2, 2, 2}},
  };
  for (const Case& c : cases) {
    const std::string yaml =
        "{wide_input_mode: true, fixed_interconnect_size: " + std::to_string(c.fixed) + "}";
    Stage s(Chains({c.convs}), yaml, ChainArch(c.conv_units, 2, c.chain));
    const Solution spread = s.SpreadFromUnit(c.from_unit);
    const std::string label = std::to_string(c.convs) + " convolutions, fixed size " +
                              std::to_string(c.fixed) + ", from unit " +
                              std::to_string(c.from_unit);
    EXPECT_EQ(spread.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, c.unit})) << label;
    ASSERT_TRUE(spread.spread_super_convs.contains(1)) << label;
    EXPECT_EQ(spread.spread_super_convs.at(1), c.spread) << label;
    std::vector<size_t> groups;
    for (const auto& [id, group] : spread.interconnect_groups) groups.push_back(group.convs.size());
    EXPECT_EQ(groups, c.groups) << label;
    EXPECT_NO_THROW(s.f.scheduler.CheckFixedSpread(spread)) << label;
  }
}

// No unit heads a run of the fixed size: the stage refuses the compile in the system's words,
// naming the setting (AXOK145T0001 chains no convolution units, so every convolution of more
// than one input-channel chunk met the fixed-spread check).
TEST(SpreadSuperConvs, FixedSizeNoUnitHeadsIsRefused) {
  struct Case {
    int convs;
    int fixed;
    int conv_units;
    int chain;
    const char* message;
  };
  const Case cases[] = {
      {2, 4, 2, 1,
       "Cannot generate (fixed) interconnect for all super convs. Aborting: "
       "fixed_interconnect_size 4 groups 2 convolutions of one output in runs of 2 neighbouring "
       "convolution units, and no unit the scheduler may use heads such a run (the "
       "architecture's reduction_chain_length is 1)"},
      {4, 4, 4, 2,
       "Cannot generate (fixed) interconnect for all super convs. Aborting: "
       "fixed_interconnect_size 4 groups 4 convolutions of one output in runs of 4 neighbouring "
       "convolution units, and no unit the scheduler may use heads such a run (the "
       "architecture's reduction_chain_length is 2)"},
  };
  for (const Case& c : cases) {
    const std::string yaml =
        "{wide_input_mode: true, fixed_interconnect_size: " + std::to_string(c.fixed) + "}";
    Stage s(Chains({c.convs}), yaml, ChainArch(c.conv_units, 1, c.chain));
    EXPECT_THAT([&] { s.SpreadFromUnit(0); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq(c.message)))
        << c.convs << " convolutions, chain " << c.chain;
  }
}

TEST(SpreadSuperConvs, FixedSizeNeedsWideInputAlone) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"{fixed_interconnect_size: 4}", "config_.wide_input_mode"},
      {"{fixed_interconnect_size: 4, wide_input_mode: true, wide_kernel_mode: true}",
       "!config_.wide_kernel_mode"},
      {"{fixed_interconnect_size: 4, wide_input_mode: true, shared_weight_mode: true}",
       "!config_.shared_weight_mode"},
      {"{fixed_interconnect_size: 4, wide_input_mode: true, shared_data_mode: true}",
       "!config_.shared_data_mode"},
  };
  for (const Case& c : cases) {
    SchedulerFixture f(Chains({1}), c.yaml, ChainArch(4, 2, 4));
    try {
      f.scheduler.CheckFixedSpread(Solution());
      ADD_FAILURE() << c.yaml;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(SpreadSuperConvs, RandomCodesStillSchedule) {
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    Stage s(RandomCode(seed, 12), "{wide_input_mode: true}", ChainArch(4, 2, 4));
    s.Start(s.f.scheduler.InitialSolution());
    Solution spread = s.f.scheduler.SpreadSuperConvs(s.partition);
    EXPECT_NO_THROW(spread.CheckInterconnectGroups(1));
    Partition check = s.f.MakePartition();
    // The chains of these codes read one tile per chain: ports are ignored, as the stage does.
    EXPECT_NO_THROW(check.Schedule(spread, true)) << seed;
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
