// Unit counts, act-unit pairing, the units an instruction may be given, and cycle spans.
#include "virtual/scheduling/unit_model.h"
#include "support/check_failure.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scheduling_code_builder.h"
#include "virtual/scheduling/span.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names

// Pins how hardware units are counted, paired and offered to instructions. Architectures come from
// ArchWithUnits, which takes the convolution, depthwise, activation, tile load, tile store and
// weight load counts in that order. The counts feed CountPerAct, whose quotient decides the owner
// that ActUnitOf derives and ConvBelongsTo confirms; the limits of the scheduler config then
// narrow what AllUnits and AssignableToUnits return. Several refusals are compared by exact text,
// so rewording a message breaks tests here. The last tests cover instruction kinds and cycle spans
// with inclusive ends.
std::vector<Unit> Units(Module m, std::vector<int> ids) {
  std::vector<Unit> units;
  for (int i : ids) units.push_back(Unit{m, i});
  return units;
}

TEST(CountOf, ReadsEachModulesCount) {
  // The counts all differ, so a lookup that reads the wrong field shows up. The permutator count
  // is no argument of the helper and is set by hand.
  Arch arch = ArchWithUnits(4, 3, 2, 5, 6, 7);
  arch.permutator_unit_count = 1;
  EXPECT_EQ(CountOf(arch, Module::CONVOLUTION), 4);
  EXPECT_EQ(CountOf(arch, Module::DW_CONVOLUTION), 3);
  EXPECT_EQ(CountOf(arch, Module::ACTIVATION), 2);
  EXPECT_EQ(CountOf(arch, Module::LOAD_TILE), 5);
  EXPECT_EQ(CountOf(arch, Module::STORE_TILE), 6);
  EXPECT_EQ(CountOf(arch, Module::LOAD_WEIGHT), 7);
  EXPECT_EQ(CountOf(arch, Module::PERMUTATOR), 1);
}

TEST(CountOf, MergeAndUnknownModulesThrow) {
  const Arch arch = ArchWithUnits(4, 0, 2);
  // MERGE is a real enumerator without a unit count; it takes the same error path as the two cast
  // values.
  for (Module m : {Module::MERGE, static_cast<Module>(8), static_cast<Module>(-1)}) {
    try {
      CountOf(arch, m);
      FAIL() << "no throw for " << static_cast<int>(m);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unknown Module provided.");
    }
  }
}

TEST(CountPerAct, FourConvUnitsTwoActUnits) {
  const Arch arch = ArchWithUnits(4, 0, 2);
  EXPECT_EQ(CountPerAct(arch, Module::CONVOLUTION), 2);
  // Without depthwise units the convolution figure stands in.
  EXPECT_EQ(CountPerAct(arch, Module::DW_CONVOLUTION), 2);
  // The owner is the unit index divided by the units per act unit: with 2 per act unit, units 2
  // and 3 give 1, units 0 and 1 give 0.
  EXPECT_TRUE(ConvBelongsTo(arch, {Module::CONVOLUTION, 2}, {Module::ACTIVATION, 1}));
  EXPECT_TRUE(ConvBelongsTo(arch, {Module::CONVOLUTION, 3}, {Module::ACTIVATION, 1}));
  EXPECT_FALSE(ConvBelongsTo(arch, {Module::CONVOLUTION, 1}, {Module::ACTIVATION, 1}));
  EXPECT_TRUE(ConvBelongsTo(arch, {Module::CONVOLUTION, 1}, {Module::ACTIVATION, 0}));
}

TEST(CountPerAct, FiveConvUnitsLeaveTheLastUnpaired) {
  const Arch arch = ArchWithUnits(5, 0, 2);
  // 5 / 2 rounds down to 2, so the blocks are units 0-1 and 2-3. Unit 4 would fall to act unit 2,
  // which does not exist.
  EXPECT_EQ(CountPerAct(arch, Module::CONVOLUTION), 2);
  for (int a = 0; a < 2; ++a) {
    EXPECT_FALSE(ConvBelongsTo(arch, {Module::CONVOLUTION, 4}, {Module::ACTIVATION, a}));
  }
}

TEST(CountPerAct, DepthwiseUnitsCountThemselves) {
  const Arch arch = ArchWithUnits(4, 6, 2);
  // 6 / 2 = 3, so unit 5 belongs to act unit 1 and unit 2 to act unit 0. Using the convolution
  // figure by mistake (4 / 2 = 2) would put unit 2 on act unit 1 and fail the last expectation.
  EXPECT_EQ(CountPerAct(arch, Module::DW_CONVOLUTION), 3);
  EXPECT_TRUE(ConvBelongsTo(arch, {Module::DW_CONVOLUTION, 5}, {Module::ACTIVATION, 1}));
  EXPECT_FALSE(ConvBelongsTo(arch, {Module::DW_CONVOLUTION, 2}, {Module::ACTIVATION, 1}));
}

TEST(CountPerAct, NoActUnitsIsRejectedNamingTheCount) {
  const Arch arch = ArchWithUnits(4, 0, 0);
  try {
    // The act unit count is the divisor, so zero has to be refused before the division.
    CountPerAct(arch, Module::CONVOLUTION);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("act_unit_count"), std::string::npos) << e.what();
  }
}

TEST(CountPerActDeathTest, OtherModulesAreAnInvariantFailure) {
  const Arch arch = ArchWithUnits(4, 0, 2);
  // Asking for a kind that is not paired with act units is a mistake of the caller, hence a failed
  // check and not an exception. The bars are escaped because the expected text is read as a
  // pattern.
  EXPECT_CHECK_FAILURE(
      CountPerAct(arch, Module::LOAD_TILE),
      "conv_type == Module::CONVOLUTION \\|\\| conv_type == Module::DW_CONVOLUTION");
}

// The act unit of every unit of one kind, or the refusal when the kind has fewer units than
// there are act units (CountPerAct is 0 then, which stays a legal answer).
struct ActUnitCase {
  const char* name;
  // Same order as the first three arguments of ArchWithUnits.
  int conv, dw, act;
  // The kind that is asked about. It may be depthwise while dw is 0, which exercises the fallback
  // to convolution units.
  Module kind;
  // Per unit index of the kind's own units: the index ActUnitOf gives.
  std::vector<int> act_of;
  // When set, the case expects a refusal with this text, and act_of is not read.
  const char* message = nullptr;
};

class ActUnitOfUnits : public ::testing::TestWithParam<ActUnitCase> {};

TEST_P(ActUnitOfUnits, DerivesTheOwnerOrNamesTheCounts) {
  const ActUnitCase& c = GetParam();
  const Arch arch = ArchWithUnits(c.conv, c.dw, c.act);
  // Repeats the fallback of the code under test: depthwise without depthwise units is counted in
  // convolution units. Otherwise DepthwiseAsConvolution would loop over 0 units and check nothing.
  const Module own = c.kind == Module::DW_CONVOLUTION && c.dw == 0 ? Module::CONVOLUTION : c.kind;
  const int units = CountOf(arch, own);
  if (c.message != nullptr) {
    // 1 / 2 and 2 / 4 both round down to 0. CountPerAct reports that as it is, but ActUnitOf would
    // have to divide by it and so must refuse.
    EXPECT_EQ(CountPerAct(arch, c.kind), 0);
    for (int i = 0; i < units; ++i) {
      try {
        ActUnitOf(arch, c.kind, Unit{c.kind, i});
        // Unlike FAIL, this does not return, so the remaining units are still tried.
        ADD_FAILURE() << "no throw for unit " << i;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    return;
  }
  // Fatal on a mismatch, because the loop below indexes act_of by unit.
  ASSERT_EQ(static_cast<int>(c.act_of.size()), units);
  const int per_act = CountPerAct(arch, c.kind);
  for (int i = 0; i < units; ++i) {
    const Unit conv_unit{c.kind, i};
    const Unit act_unit = ActUnitOf(arch, c.kind, conv_unit);
    EXPECT_EQ(act_unit, (Unit{Module::ACTIVATION, c.act_of[static_cast<size_t>(i)]})) << i;
    // This overload gets the quotient instead of the architecture and must agree with the one
    // above. A caller can thus compute per_act once and reuse it for many units.
    EXPECT_EQ(ActUnitOf(conv_unit, per_act), act_unit) << i;
    // The owner is the act unit ConvBelongsTo names, and no other; a unit past the last whole
    // block has none.
    for (int a = 0; a < c.act; ++a) {
      // With five convolution units and two act units, unit 4 gets index 4 / 2 = 2. That equals
      // neither 0 nor 1, so ConvBelongsTo has to be false for both.
      EXPECT_EQ(ConvBelongsTo(arch, conv_unit, Unit{Module::ACTIVATION, a}), a == act_unit.index)
          << i << " on " << a;
    }
  }
}

// The message names the count field that was actually used, so the depthwise case that falls back
// to convolution units expects this text too.
constexpr const char* kOneConvTwoActs =
    "Convolution units cannot be paired with act units: the architecture has "
    "convolution_unit_count 1 for act_unit_count 2, at least one per act unit is needed";
constexpr const char* kTwoConvFourActs =
    "Convolution units cannot be paired with act units: the architecture has "
    "convolution_unit_count 2 for act_unit_count 4, at least one per act unit is needed";
// One depthwise unit is enough to switch the fallback off: 1 / 2 = 0 is refused although the four
// convolution units would give 2 per act unit.
constexpr const char* kOneDepthwiseTwoActs =
    "Convolution units cannot be paired with act units: the architecture has "
    "depthwise_conv_unit_count 1 for act_unit_count 2, at least one per act unit is needed";

// The lambda turns the name field into the test name, so names must be unique within the suite and
// made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    , ActUnitOfUnits,
    ::testing::Values(
        ActUnitCase{"OneConvTwoActs", 1, 0, 2, Module::CONVOLUTION, {}, kOneConvTwoActs},
        ActUnitCase{"TwoConvFourActs", 2, 0, 4, Module::CONVOLUTION, {}, kTwoConvFourActs},
        ActUnitCase{
            "OneDepthwiseTwoActs", 4, 1, 2, Module::DW_CONVOLUTION, {}, kOneDepthwiseTwoActs},
        ActUnitCase{"ConvBesideOneDepthwise", 4, 1, 2, Module::CONVOLUTION, {0, 0, 1, 1}},
        // A depthwise unit on an architecture without them is paired as a convolution unit.
        ActUnitCase{"DepthwiseAsConvolution", 1, 0, 2, Module::DW_CONVOLUTION, {}, kOneConvTwoActs},
        ActUnitCase{"FourConvTwoActs", 4, 0, 2, Module::CONVOLUTION, {0, 0, 1, 1}},
        ActUnitCase{"FiveConvTwoActs", 5, 0, 2, Module::CONVOLUTION, {0, 0, 1, 1, 2}},
        ActUnitCase{"SixDepthwiseTwoActs", 4, 6, 2, Module::DW_CONVOLUTION, {0, 0, 0, 1, 1, 1}}),
    [](const ::testing::TestParamInfo<ActUnitCase>& info) { return info.param.name; });

TEST(ActUnitOf, NoActUnitsNameTheActCount) {
  try {
    // With no act units the message names that count alone, unlike the text for too few
    // convolution units, so zero act units must be tested for before the quotient is.
    ActUnitOf(ArchWithUnits(4, 0, 0), Module::CONVOLUTION, Unit{Module::CONVOLUTION, 1});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Convolution units cannot be paired with act units: the architecture has "
                 "act_unit_count 0, at least 1 is needed");
  }
}

TEST(ForEachUnit, WalksModulesInCanonicalOrder) {
  Arch arch = ArchWithUnits(2, 1, 1, 1, 1, 2);
  // Nonzero, so that permutator units would show up in the full walk if it visited them. They are
  // reached through the overload for a single module below.
  arch.permutator_unit_count = 3;
  std::vector<Unit> all;
  ForEachUnit(arch, [&all](const Unit& u) { all.push_back(u); });
  // Comparing vectors makes the order part of the contract: activation units come before
  // convolution units, and indexes ascend within a kind.
  const std::vector<Unit> expected = {{Module::ACTIVATION, 0},  {Module::CONVOLUTION, 0},
                                      {Module::CONVOLUTION, 1}, {Module::DW_CONVOLUTION, 0},
                                      {Module::LOAD_TILE, 0},   {Module::STORE_TILE, 0},
                                      {Module::LOAD_WEIGHT, 0}, {Module::LOAD_WEIGHT, 1}};
  EXPECT_EQ(all, expected);

  std::vector<Unit> perm;
  ForEachUnit(arch, Module::PERMUTATOR, [&perm](const Unit& u) { perm.push_back(u); });
  EXPECT_EQ(perm, Units(Module::PERMUTATOR, {0, 1, 2}));
}

struct UnitCase {
  const char* name;
  int conv, dw, act, load_weight;
  // Option lines for SchedulerConfigOf. A limit that is left out does not narrow its side of the
  // range.
  const char* config;
  Module module;
  // Units of the module's own kind, after the limits.
  std::vector<Unit> all_units;
  // Units that may run the module's instructions; these can be of another kind when the module has
  // no units of its own.
  std::vector<Unit> assignable;
};

class UnitChoice : public ::testing::TestWithParam<UnitCase> {};

TEST_P(UnitChoice, AllUnitsAndAssignableUnits) {
  const UnitCase& c = GetParam();
  // Tile loads and stores are fixed at 2 units, which is where the expected tile load units 0 and
  // 1 of the weight load fallback come from.
  const Arch arch = ArchWithUnits(c.conv, c.dw, c.act, 2, 2, c.load_weight);
  const SchedulerConfig config = SchedulerConfigOf(c.config);
  EXPECT_EQ(AllUnits(arch, config, c.module), c.all_units);
  EXPECT_EQ(AssignableToUnits(arch, config, c.module), c.assignable);
}

// Both limits are inclusive: 1 to 2 keeps units 1 and 2, and an upper limit of 0 keeps unit 0
// instead of meaning no limit. Convolution limits follow the units and not the instruction, so
// they apply to depthwise work on convolution units but not to depthwise units. With no
// convolution units, even the inverted limits 3 to 1 give empty lists and no error.
INSTANTIATE_TEST_SUITE_P(
    , UnitChoice,
    ::testing::Values(
        UnitCase{"ConvLimits", 4, 2, 2, 1,
                 "  limit_conv_units_lower: 1\n  limit_conv_units_upper: 2", Module::CONVOLUTION,
                 Units(Module::CONVOLUTION, {1, 2}), Units(Module::CONVOLUTION, {1, 2})},
        UnitCase{"ActUpperZero", 4, 2, 2, 1, "  limit_act_units_upper: 0", Module::ACTIVATION,
                 Units(Module::ACTIVATION, {0}), Units(Module::ACTIVATION, {0})},
        UnitCase{"DwFallsBackToLimitedConv",
                 4,
                 0,
                 2,
                 1,
                 "  limit_conv_units_lower: 1\n  limit_conv_units_upper: 2",
                 Module::DW_CONVOLUTION,
                 {},
                 Units(Module::CONVOLUTION, {1, 2})},
        UnitCase{"DwOwnUnitsIgnoreConvLimits", 4, 2, 2, 1, "  limit_conv_units_upper: 0",
                 Module::DW_CONVOLUTION, Units(Module::DW_CONVOLUTION, {0, 1}),
                 Units(Module::DW_CONVOLUTION, {0, 1})},
        UnitCase{"LoadWeightFallsBackToLoadTile",
                 4,
                 2,
                 2,
                 0,
                 "  partitions: 1",
                 Module::LOAD_WEIGHT,
                 {},
                 Units(Module::LOAD_TILE, {0, 1})},
        UnitCase{"InvertedLimitsWithoutUnits",
                 0,
                 0,
                 2,
                 1,
                 "  limit_conv_units_lower: 3\n  limit_conv_units_upper: 1",
                 Module::CONVOLUTION,
                 {},
                 {}}),
    [](const ::testing::TestParamInfo<UnitCase>& info) { return info.param.name; });

// Limits beyond the architecture's units would leave a unit kind's work nowhere to run (the
// initial solution's invariant that every group has a unit): they are refused with the
// options and the unit count.
TEST(UnitLimits, LimitsThatKeepNoUnitAreRefused) {
  // The ranges miss the units on either side: 7 to 9 lies above units 0 to 3, -3 to -1 below them,
  // and a lower act limit of 2 is the first index past units 0 and 1. An upper limit that was not
  // given appears in the message as 2147483647.
  const struct {
    const char* config;
    Module module;
    const char* message;
  } cases[] = {
      {"  limit_conv_units_lower: 7\n  limit_conv_units_upper: 9", Module::CONVOLUTION,
       "scheduler_config: limit_conv_units_lower 7 and limit_conv_units_upper 9 keep no unit: "
       "the architecture has 4 conv units, numbered 0 to 3"},
      {"  limit_conv_units_lower: 7", Module::DW_CONVOLUTION,
       "scheduler_config: limit_conv_units_lower 7 and limit_conv_units_upper 2147483647 keep no "
       "unit: the architecture has 4 conv units, numbered 0 to 3"},
      {"  limit_conv_units_lower: -3\n  limit_conv_units_upper: -1", Module::CONVOLUTION,
       "scheduler_config: limit_conv_units_lower -3 and limit_conv_units_upper -1 keep no unit: "
       "the architecture has 4 conv units, numbered 0 to 3"},
      {"  limit_act_units_lower: 2", Module::ACTIVATION,
       "scheduler_config: limit_act_units_lower 2 and limit_act_units_upper 2147483647 keep no "
       "unit: the architecture has 2 act units, numbered 0 to 1"},
  };
  // No depthwise units: a depthwise convolution runs on the convolution units.
  const Arch arch = ArchWithUnits(4, 0, 2);
  for (const auto& c : cases) {
    try {
      AssignableToUnits(arch, SchedulerConfigOf(c.config), c.module);
      ADD_FAILURE() << c.config << ": expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.config;
    }
  }
}

struct LimitErrorCase {
  const char* name;
  const char* config;
  Module module;
  const char* message;
  // AllUnits of a depthwise module without depthwise units has nothing to check.
  bool all_units_throws = true;
};

// An inverted range keeps no unit either, yet it must be reported as the violated condition and
// not with the text checked in UnitLimits. The order of the two checks therefore matters.
class InvertedLimits : public ::testing::TestWithParam<LimitErrorCase> {};

TEST_P(InvertedLimits, ThrowTheConditionWithUpperThenLower) {
  const LimitErrorCase& c = GetParam();
  const Arch arch = ArchWithUnits(4, 0, 2);
  const SchedulerConfig config = SchedulerConfigOf(c.config);
  // Both functions need the same signature for this list to compile, so a parameter added to one
  // has to be added to the other.
  for (auto query : {&AllUnits, &AssignableToUnits}) {
    // With no depthwise units there is nothing to filter, so AllUnits returns an empty list before
    // it looks at the convolution limits. AssignableToUnits does reach those limits through the
    // fallback and throws.
    if (query == &AllUnits && !c.all_units_throws) {
      EXPECT_TRUE(query(arch, config, c.module).empty());
      continue;
    }
    try {
      query(arch, config, c.module);
      FAIL() << "no throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    , InvertedLimits,
    ::testing::Values(
        LimitErrorCase{
            "Conv", "  limit_conv_units_lower: 3\n  limit_conv_units_upper: 1", Module::CONVOLUTION,
            "config_.limit_conv_units_upper >= config_.limit_conv_units_lower (1 vs. 3)"},
        LimitErrorCase{"DwOnConvUnits", "  limit_conv_units_lower: 2\n  limit_conv_units_upper: 0",
                       Module::DW_CONVOLUTION,
                       "config_.limit_conv_units_upper >= config_.limit_conv_units_lower (0 vs. 2)",
                       false},
        LimitErrorCase{
            "Act", "  limit_act_units_lower: 1\n  limit_act_units_upper: -1", Module::ACTIVATION,
            "config_.limit_act_units_upper >= config_.limit_act_units_lower (-1 vs. 1)"}),
    [](const ::testing::TestParamInfo<LimitErrorCase>& info) { return info.param.name; });

TEST(IsConvIsAct, ByInstructionKind) {
  // Last() names the newest instruction, so it has to be read right after the builder call whose
  // id is wanted.
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const ABuf a = b.Conv(d, w);
  const InstrId conv = b.Last();
  const ABuf m = b.MatMul(d, w);
  const InstrId matmul = b.Last();
  const ABuf dw = b.DWConv(d, w);
  const InstrId dwconv = b.Last();
  b.Act(a, w);
  const InstrId act = b.Last();
  b.ActResidual(m, d, w);
  const InstrId residual = b.Last();
  // This variant gets a weight buffer where ActResidual gets the output of a convolution or matrix
  // multiplication.
  b.ActResidualNoAcc(w, d, w);
  const InstrId no_acc = b.Last();
  b.Act(dw, w);

  for (InstrId id : {conv, matmul, dwconv}) {
    EXPECT_TRUE(IsConv(b.code, id));
    EXPECT_FALSE(IsAct(b.code, id));
  }
  for (InstrId id : {act, residual}) {
    EXPECT_TRUE(IsAct(b.code, id));
    EXPECT_FALSE(IsConv(b.code, id));
  }
  // Without an accumulator input the instruction does not count as an activation, even though it
  // is a residual like the one accepted above.
  EXPECT_FALSE(IsAct(b.code, no_acc));
  EXPECT_FALSE(IsConv(b.code, b.At(0)));
  // An id that is not in the code throws; it is not answered with false.
  EXPECT_THROW(IsConv(b.code, InstrId{999}), std::out_of_range);
  EXPECT_THROW(IsAct(b.code, InstrId{999}), std::out_of_range);
}

TEST(Span, DurationEqualityAndPrinting) {
  // Both ends belong to the span, so the duration is end - start + 1: 3 to 3 lasts 1 cycle and 5
  // to 9 lasts 5. The shortest span is one cycle, and an empty one cannot be expressed.
  const Span one(3, 3);
  EXPECT_EQ(one.Duration(), 1);
  EXPECT_EQ(Span(5, 9).Duration(), 5);
  std::ostringstream os;
  os << one << Span(-2, 10);
  EXPECT_EQ(os.str(), "[3,3][-2,10]");
  // The temporary flag takes no part in equality.
  EXPECT_EQ(Span(1, 4, true), Span(1, 4));
  EXPECT_NE(Span(1, 4), Span(1, 5));
  EXPECT_FALSE(Span(1, 4).temporary);
}

TEST(SpanDeathTest, StartAfterEndIsAnInvariantFailure) {
  // Equal ends are legal, as the one-cycle span above shows, so 5 to 4 is the nearest range that
  // must fail.
  EXPECT_CHECK_FAILURE(Span(5, 4), "Check failed: s <= e ");
}

}  // namespace
}  // namespace nyra::compile::schedule
