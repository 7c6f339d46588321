// Spreading in a solution: the groups of one super convolution by spread and count, the
// fixed-size rule, the cases that change nothing, clearing, the wide-kernel count and the check
// of a solution's groups.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using instructions::InterconnectType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// One super convolution of n convolutions (matrix products when `matmul` is set) reading one
// tile (the first `one_tile` of them when it is set, the others a tile each, as the chunks
// after a kernel's columns do), with its act and store, and a solution that runs it on one
// convolution unit.
struct SpreadFixture {
  SpreadFixture(int n, int unit, const std::string& yaml, bool small_channel = false,
                bool matmul = false, int one_tile = 0)
      : arch(ArchWithUnits(8, 0, 2)), config(SchedulerConfigOf(yaml)), random(arch) {
    arch.reduction_chain_length = 8;
    const DBuf d = b.LoadTile();
    const WBuf w = b.LoadWeight();
    const WBuf p = b.LoadWeight();
    ABuf a;
    for (int k = 0; k < n; ++k) {
      const DBuf tile = one_tile == 0 || k < one_tile ? d : b.LoadTile();
      a = matmul ? b.MatMul(tile, w, a) : b.Conv(tile, w, a);
      convs.push_back(b.Last());
    }
    if (small_channel) {
      std::get<instructions::Convolution>(b.code.instructions.at(convs[0]).first).is_small = true;
    }
    StoreOf(b, b.Act(a, p));
    ledger.Populate(b.code);
    solution.super_conv_unit_of[1] = Unit{Module::CONVOLUTION, unit};
    solution.super_conv_order[1] = convs;
    for (InstrId c : convs) solution.non_conv_unit_of[c] = Unit{Module::CONVOLUTION, unit};
    solution.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  }

  bool Spread(int spread) {
    return solution.Spread(1, spread, b.code, ledger, arch, config, random, false);
  }
  std::vector<std::vector<InstrId>> Groups() const {
    std::vector<std::vector<InstrId>> groups;
    for (const auto& entry : solution.interconnect_groups) groups.push_back(entry.second.convs);
    return groups;
  }
  int UnitOf(size_t k) const { return solution.non_conv_unit_of.at(convs[k]).index; }
  void MarkBf16() {
    for (InstrId conv : convs) {
      std::get<instructions::Convolution>(b.code.instructions.at(conv).first).bf16_on = true;
    }
  }
  // Groups given by convolution index, as `Groups` gives them.
  std::vector<std::vector<InstrId>> ByIndex(const std::vector<std::vector<size_t>>& groups) const {
    std::vector<std::vector<InstrId>> ids;
    for (const auto& group : groups) {
      ids.emplace_back();
      for (size_t k : group) ids.back().push_back(convs[k]);
    }
    return ids;
  }

  CodeBuilder b;
  std::vector<InstrId> convs;
  Arch arch;
  SchedulerConfig config;
  Random random;
  BufferLedger ledger;
  Solution solution;
};

TEST(SolutionSpread, WideInputGroupsFromTheLastConvolution) {
  SpreadFixture f(4, 3, "{wide_input_mode: true}");
  EXPECT_TRUE(f.Spread(4));
  EXPECT_THAT(f.Groups(), ElementsAre(ElementsAre(f.convs[3], f.convs[2], f.convs[1], f.convs[0])));
  EXPECT_EQ(f.UnitOf(3), 3);
  EXPECT_EQ(f.UnitOf(0), 0);
  EXPECT_EQ(f.solution.spread_super_convs.at(1), 4);
  EXPECT_THAT(f.solution.spread_follower_convs, ElementsAre(f.convs[0], f.convs[1], f.convs[2]));
  EXPECT_EQ(f.solution.interconnect_groups.begin()->second.type, InterconnectType::WideInput);
  // The tile, the weights and the three accumulators read along the chain.
  EXPECT_EQ(f.solution.buffer_interconnect_groups.size(), 5u);
  EXPECT_NO_THROW(f.solution.CheckInterconnectGroups(1));
}

TEST(SolutionSpread, AvoidsGroupsOfOne) {
  struct Case {
    int n;
    int spread;
    std::vector<std::vector<size_t>> groups;  // by convolution index, in group order
  };
  const Case cases[] = {
      {4, 3, {{3, 2}, {1, 0}}},
      {5, 3, {{4, 3, 2}, {1, 0}}},
      {3, 2, {{2, 1}}},
  };
  for (const Case& c : cases) {
    SpreadFixture f(c.n, 5, "{wide_input_mode: true}");
    EXPECT_TRUE(f.Spread(c.spread));
    EXPECT_EQ(f.Groups(), f.ByIndex(c.groups)) << c.n << " by " << c.spread;
  }
  SpreadFixture f(3, 5, "{wide_input_mode: true}");
  f.Spread(2);
  EXPECT_EQ(f.solution.interconnect_group_of.count(f.convs[0]), 0u);
  EXPECT_EQ(f.UnitOf(2), 5);
  EXPECT_EQ(f.UnitOf(1), 4);
}

TEST(SolutionSpread, FixedSizeLeavesTheFirstConvolutionAlone) {
  SpreadFixture f(9, 7, "{wide_input_mode: true, fixed_interconnect_size: 4}");
  EXPECT_TRUE(f.Spread(4));
  EXPECT_THAT(f.Groups(), ElementsAre(ElementsAre(f.convs[8], f.convs[7], f.convs[6], f.convs[5]),
                                      ElementsAre(f.convs[4], f.convs[3], f.convs[2], f.convs[1])));
  EXPECT_EQ(f.solution.interconnect_group_of.count(f.convs[0]), 0u);
}

// The chip rounds a bf16 run's sum once, so under wide_input_mode a bf16 convolution's runs are
// those the chain length makes, whatever spread is asked: runs of convolution_unit_count (8
// here) or of the fixed size, the remainder first, a remainder of one alone; a unit too low for
// the first run gets none.
TEST(SolutionSpread, Bf16RunsFollowTheChainLength) {
  struct Case {
    int n;
    int unit;
    int spread;
    const char* yaml;
    std::vector<std::vector<size_t>> groups;  // by convolution index, in group order
  };
  const char* wide = "{wide_input_mode: true}";
  const char* fixed = "{wide_input_mode: true, fixed_interconnect_size: 4}";
  const Case cases[] = {
      {3, 5, 2, wide, {{2, 1, 0}}},
      {4, 7, 3, wide, {{3, 2, 1, 0}}},
      {10, 7, 3, wide, {{9, 8, 7, 6, 5, 4, 3, 2}, {1, 0}}},
      {9, 7, 4, wide, {{8, 7, 6, 5, 4, 3, 2, 1}}},
      {3, 1, 2, wide, {}},
      {3, 5, 1, wide, {}},
      {6, 7, 2, fixed, {{5, 4, 3, 2}, {1, 0}}},
  };
  for (const Case& c : cases) {
    SpreadFixture f(c.n, c.unit, c.yaml);
    f.MarkBf16();
    EXPECT_TRUE(f.Spread(c.spread));
    EXPECT_EQ(f.Groups(), f.ByIndex(c.groups))
        << c.n << " on unit " << c.unit << " by " << c.spread << " " << c.yaml;
  }
}

// Under wide_kernel_mode too: the kernel columns (the leading convolutions of one tile) stay on
// the unit, each rounded on its own there, and the chunks after them form the chain's runs, on
// either chip generation; a kernel read in one chunk spreads as without the mode.
TEST(SolutionSpread, Bf16RunsAfterTheKernelColumnsFollowTheChainLength) {
  struct Case {
    int n;
    int columns;  // convolutions of the first tile; 0: one tile each
    int unit;
    int spread;
    bool second_generation;
    std::vector<std::vector<size_t>> groups;  // by convolution index, in group order
  };
  const Case cases[] = {
      {3, 1, 5, 2, true, {{2, 1, 0}}},
      {6, 3, 7, 2, true, {{5, 4, 3}}},
      {6, 3, 7, 3, false, {{5, 4, 3}}},
      {13, 3, 7, 3, true, {{12, 11, 10, 9, 8, 7, 6, 5}, {4, 3}}},
      {12, 3, 7, 3, true, {{11, 10, 9, 8, 7, 6, 5, 4}}},
      {4, 3, 7, 3, true, {}},
      {6, 3, 1, 3, true, {}},
  };
  for (const Case& c : cases) {
    SpreadFixture f(c.n, c.unit, "{wide_input_mode: true, wide_kernel_mode: true}", false, false,
                    c.columns);
    f.arch.has_axo2 = c.second_generation;
    f.MarkBf16();
    EXPECT_TRUE(f.Spread(c.spread));
    EXPECT_EQ(f.Groups(), f.ByIndex(c.groups))
        << c.n << " with " << c.columns << " columns on unit " << c.unit << " by " << c.spread;
    for (const auto& [id, group] : f.solution.interconnect_groups) {
      EXPECT_EQ(group.type, InterconnectType::WideInput) << c.n << " on unit " << c.unit;
    }
  }
}

// The chip-exact interpreter rounds a bf16 matrix product's sum per instruction, as one unit
// does; a run would round once. Integer sums are exact, so int8 products still spread.
TEST(SolutionSpread, Bf16MatrixProductsStayOnOneUnit) {
  SpreadFixture bf16(3, 5, "{wide_input_mode: true}", false, true);
  for (InstrId product : bf16.convs) {
    std::get<instructions::MatMul>(bf16.b.code.instructions.at(product).first).bf16on = true;
  }
  EXPECT_TRUE(bf16.Spread(3));
  EXPECT_THAT(bf16.solution.interconnect_groups, IsEmpty());
  EXPECT_THAT(bf16.solution.spread_super_convs, IsEmpty());
  SpreadFixture int8(3, 5, "{wide_input_mode: true}", false, true);
  EXPECT_TRUE(int8.Spread(3));
  EXPECT_THAT(int8.solution.interconnect_groups, SizeIs(1));
}

// The fixture's convolutions all read one tile: a wide-input run of them could not start on
// the chip, while as a wide-kernel part they read it by design.
TEST(SolutionSpread, FindsAWideInputPartReadingATileTwice) {
  struct Case {
    const char* yaml;
    bool expected;
  };
  const Case cases[] = {
      {"{wide_input_mode: true}", true},
      {"{}", false},
      {"{wide_input_mode: true, wide_kernel_mode: true}", false},
  };
  for (const Case& c : cases) {
    SpreadFixture f(3, 7, c.yaml);
    EXPECT_EQ(f.solution.WideInputReadsATensorTwice(1, f.b.code, f.config), c.expected) << c.yaml;
  }
}

// Chunks on tiles of their own read one tensor twice when the emission marks one of them
// `plain_order` (its concatenation lists a tensor twice, whose listings the cut gave two tiles);
// only a wide-input spread joins chunks in runs, so only then does it count.
TEST(SolutionSpread, FindsAWideInputPartMarkedPlainOrder) {
  struct Case {
    const char* yaml;
    int marked;  // the convolution marked, -1 for none
    bool expected;
  };
  const Case cases[] = {
      {"{wide_input_mode: true}", -1, false},
      {"{wide_input_mode: true}", 0, true},
      {"{wide_input_mode: true}", 2, true},
      {"{wide_input_mode: true, wide_kernel_mode: true}", 1, true},
      {"{}", 1, false},
      {"{wide_kernel_mode: true}", 1, false},
  };
  for (const Case& c : cases) {
    SpreadFixture f(3, 7, c.yaml, false, false, 1);
    if (c.marked >= 0) {
      std::get<instructions::Convolution>(
          f.b.code.instructions.at(f.convs[static_cast<size_t>(c.marked)]).first)
          .plain_order = true;
    }
    EXPECT_EQ(f.solution.WideInputReadsATensorTwice(1, f.b.code, f.config), c.expected)
        << c.yaml << " marked " << c.marked;
  }
}

// Every member of a wide-input run works on the window, padding, kernel and strides of the
// run's last one: a run is cut where a member's window differs, a piece of one stays on the
// unit, and every piece starts on the super convolution's unit. A fixed interconnect size
// cannot be met then; a first convolution left out of the runs may differ.
TEST(SolutionSpread, WideInputRunsAreCutWhereWindowsDiffer) {
  using Field = int32_t instructions::Convolution::*;
  const Field fields[] = {&instructions::Convolution::tiw,  &instructions::Convolution::inStride,
                          &instructions::Convolution::lpad, &instructions::Convolution::tpad,
                          &instructions::Convolution::tow,  &instructions::Convolution::kw};
  struct Case {
    int n;
    int spread;
    bool bf16;
    size_t changed;
    std::vector<std::vector<size_t>> groups;  // by convolution index, in group order
    std::vector<int> units;                   // of every convolution, by index
  };
  const Case cases[] = {
      {4, 4, false, 0, {{3, 2, 1}}, {3, 1, 2, 3}},
      {4, 4, false, 3, {{2, 1, 0}}, {1, 2, 3, 3}},
      {4, 4, false, 1, {{3, 2}}, {3, 3, 2, 3}},
      {5, 3, false, 3, {{1, 0}}, {2, 3, 3, 3, 3}},
      {10, 8, true, 0, {{9, 8, 7, 6, 5, 4, 3, 2}}, {7, 7, 0, 1, 2, 3, 4, 5, 6, 7}},
      {10, 8, true, 5, {{9, 8, 7, 6}, {4, 3, 2}, {1, 0}}, {6, 7, 5, 6, 7, 7, 4, 5, 6, 7}},
  };
  for (const Field field : fields) {
    for (const Case& c : cases) {
      const int unit = c.bf16 ? 7 : 3;
      SpreadFixture f(c.n, unit, "{wide_input_mode: true}");
      if (c.bf16) f.MarkBf16();
      std::get<instructions::Convolution>(f.b.code.instructions.at(f.convs[c.changed]).first).*
          field += 1;
      EXPECT_TRUE(f.Spread(c.spread));
      EXPECT_EQ(f.Groups(), f.ByIndex(c.groups)) << c.n << " with " << c.changed << " changed";
      std::vector<int> units;
      for (size_t k = 0; k < f.convs.size(); ++k) units.push_back(f.UnitOf(k));
      EXPECT_EQ(units, c.units) << c.n << " with " << c.changed << " changed";
      EXPECT_NO_THROW(f.solution.CheckInterconnectGroups(1));
    }
    SpreadFixture fixed(4, 3, "{wide_input_mode: true, fixed_interconnect_size: 4}");
    std::get<instructions::Convolution>(fixed.b.code.instructions.at(fixed.convs[2]).first).*
        field += 1;
    EXPECT_THROW(fixed.Spread(4), std::runtime_error);
    SpreadFixture alone(9, 7, "{wide_input_mode: true, fixed_interconnect_size: 4}");
    std::get<instructions::Convolution>(alone.b.code.instructions.at(alone.convs[0]).first).*
        field += 1;
    EXPECT_TRUE(alone.Spread(4));
    EXPECT_THAT(alone.Groups(), SizeIs(2));
  }
}

TEST(SolutionSpread, CasesThatChangeNothing) {
  struct Case {
    int n;
    int spread;
    const char* yaml;
    bool small_channel;
  };
  const Case cases[] = {
      {4, 0, "{wide_input_mode: true}", false},  {4, 1, "{wide_input_mode: true}", false},
      {1, 4, "{wide_input_mode: true}", false},  {4, 4, "{wide_input_mode: true}", true},
      {4, 4, "{shared_data_mode: true}", false},
  };
  for (const Case& c : cases) {
    SpreadFixture f(c.n, 3, c.yaml, c.small_channel);
    EXPECT_TRUE(f.Spread(c.spread));
    EXPECT_THAT(f.solution.interconnect_groups, IsEmpty());
    EXPECT_THAT(f.solution.spread_super_convs, IsEmpty());
  }
}

TEST(SolutionSpread, WideKernelCountsConvolutionsOfOneTile) {
  SpreadFixture f(3, 7, "{wide_kernel_mode: true}");
  EXPECT_EQ(f.solution.WideKernelModeConvs(1, f.b.code, f.config), 3u);
  SpreadFixture off(3, 7, "{}");
  EXPECT_EQ(off.solution.WideKernelModeConvs(1, off.b.code, off.config), 0u);
  SpreadFixture one(1, 7, "{wide_kernel_mode: true}");
  EXPECT_EQ(one.solution.WideKernelModeConvs(1, one.b.code, one.config), 0u);
  // k = 3 > spread 2: no wide-kernel group, and nothing follows the wide-kernel part.
  EXPECT_TRUE(f.Spread(2));
  EXPECT_THAT(f.solution.interconnect_groups, IsEmpty());
  // The second-generation chip reads the shared tile through a port per column, which the list
  // scheduler does not book: it gets no group.
  ASSERT_TRUE(f.arch.has_axo2);
  EXPECT_TRUE(f.Spread(3));
  EXPECT_THAT(f.solution.interconnect_groups, IsEmpty());
  f.arch.has_axo2 = false;
  EXPECT_TRUE(f.Spread(3));
  ASSERT_THAT(f.solution.interconnect_groups, SizeIs(1));
  EXPECT_EQ(f.solution.interconnect_groups.begin()->second.type, InterconnectType::WideKernel);
}

// The kernel columns are the leading convolutions of one tile that are a column wide; chunks
// reading one tile with a whole kernel each (a concatenation listing a tensor twice, its order
// rotated) are none, and on the first generation, which forms wide-kernel groups, get no group.
TEST(SolutionSpread, WideKernelCountsOnlyColumnsOfOneTile) {
  struct Case {
    std::vector<int32_t> widths;
    unsigned columns;
  };
  const Case cases[] = {
      {{1, 1, 1}, 3},
      {{3, 3, 3}, 0},
      {{1, 1, 3}, 2},
      {{1, 3, 1}, 0},
  };
  for (const Case& c : cases) {
    SpreadFixture f(static_cast<int>(c.widths.size()), 7, "{wide_kernel_mode: true}");
    for (size_t k = 0; k < c.widths.size(); ++k) {
      std::get<instructions::Convolution>(f.b.code.instructions.at(f.convs[k]).first).kw =
          c.widths[k];
    }
    f.arch.has_axo2 = false;
    EXPECT_EQ(f.solution.WideKernelModeConvs(1, f.b.code, f.config), c.columns) << c.columns;
    EXPECT_TRUE(f.Spread(3));
    EXPECT_EQ(f.solution.interconnect_groups.size(), c.columns > 1 ? 1u : 0u) << c.columns;
  }
}

// Matrix products of one tile have no kernel columns: wide-kernel mode leaves them as they are,
// with or without wide-input mode beside it.
TEST(SolutionSpread, WideKernelLeavesMatrixProductsAlone) {
  SpreadFixture f(3, 7, "{wide_kernel_mode: true}", false, true);
  EXPECT_EQ(f.solution.WideKernelModeConvs(1, f.b.code, f.config), 0u);
  EXPECT_TRUE(f.Spread(3));
  EXPECT_THAT(f.solution.interconnect_groups, IsEmpty());
  SpreadFixture both(3, 7, "{wide_kernel_mode: true, wide_input_mode: true}", false, true);
  EXPECT_EQ(both.solution.WideKernelModeConvs(1, both.b.code, both.config), 0u);
}

TEST(SolutionSpread, ClearSpreadPutsEverythingBack) {
  SpreadFixture f(4, 3, "{wide_input_mode: true}");
  f.Spread(4);
  const auto first_id = f.solution.interconnect_groups.begin()->first;
  f.solution.ClearSpread(1, f.b.code, f.ledger, f.arch, f.random, false);
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(f.UnitOf(k), 3);
  EXPECT_THAT(f.solution.interconnect_groups, IsEmpty());
  EXPECT_THAT(f.solution.interconnect_group_of, IsEmpty());
  EXPECT_THAT(f.solution.spread_follower_convs, IsEmpty());
  EXPECT_THAT(f.solution.spread_super_convs, IsEmpty());
  // Ids are never given back.
  f.Spread(4);
  EXPECT_EQ(f.solution.interconnect_groups.begin()->first, first_id + 1);
  // Clearing a super convolution that was never spread only resets its units.
  SpreadFixture g(2, 1, "{}");
  g.solution.non_conv_unit_of[g.convs[1]] = Unit{Module::CONVOLUTION, 0};
  g.solution.ClearSpread(1, g.b.code, g.ledger, g.arch, g.random, false);
  EXPECT_EQ(g.UnitOf(1), 1);
}

TEST(SolutionSpread, CheckInterconnectGroupsNamesTheFault) {
  SpreadFixture f(4, 3, "{wide_input_mode: true}");
  f.Spread(2);
  EXPECT_NO_THROW(f.solution.CheckInterconnectGroups(1));
  EXPECT_NO_THROW(f.solution.CheckInterconnectGroups(2));
  const auto expect = [](const Solution& s, int alignment, const char* message) {
    try {
      s.CheckInterconnectGroups(alignment);
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  expect(f.solution, 3, "IC group not aligned");
  Solution unused = f.solution;
  unused.interconnect_groups[99] = InterconnectConvGroup{99, InterconnectType::WideInput, {}};
  expect(unused, 1, "Unused IC groups found");
  Solution missing = f.solution;
  missing.interconnect_groups.erase(missing.interconnect_groups.begin());
  expect(missing, 1, "IC group of insn not found");
  Solution small = f.solution;
  small.interconnect_groups.begin()->second.convs.resize(1);
  expect(small, 1, "IC group size <= 1");
}

}  // namespace
}  // namespace nyra::compile::schedule
