// Unit order, accumulator grouping and flag orders of the second-generation IP, checked
// against the preset's worked values and against the compiler's synchronisation template.
#include "axo/axo_orvik2c/ip-api/src/encoding/flag_order.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/ordered_units.h"
#include "config/arch.h"
#include "ip_translate/orvik2c/translator_axo.h"
#include "virtual/code/pass_sync.h"

namespace nyra::axo {
namespace {

Arch Preset(const char* name) { return Arch::FromString(std::string("arch: ") + name).value(); }

Unit U(Mod type, uint32_t index) { return Unit{type, index}; }

// Values of a semaphore's last member, `war`. The mirrored semaphore has the other value, which
// the Act test computes as `1 - s.war`.
constexpr uint32_t kRaw = 0;
constexpr uint32_t kWar = 1;

TEST(Orvik2cOrderedUnits, ListsKindsInHeaderOrder) {
  // 6 + 3 + 2 + 2 = 13 units. A unit's position in this list is also its header slot in the image,
  // so a change of order moves the slots.
  std::vector<Unit> main;
  for (uint32_t i = 0; i < 6; ++i) main.push_back(U(Mod::Convolution, i));
  for (uint32_t i = 0; i < 3; ++i) main.push_back(U(Mod::Act, i));
  main.insert(main.end(), {U(Mod::LoadTile, 0), U(Mod::LoadTile, 1), U(Mod::StoreTile, 0),
                           U(Mod::StoreTile, 1)});
  EXPECT_EQ(GetOrderedUnits(Preset("AXOM180R0003")), main);
  EXPECT_EQ(GetOrderedUnits(Preset("AXOM180R0003_R")),
            (std::vector<Unit>{U(Mod::Permutator, 0), U(Mod::LoadTile, 0), U(Mod::StoreTile, 0),
                               U(Mod::LoadWeight, 0)}));

  // Adding kinds the preset lacks shows where they go: depthwise units at 6 to 8 push the Act
  // units to 9, and the weight loader comes last, at 13 + 3 + 1 - 1 = 16.
  Arch custom = Preset("AXOM180R0003");
  custom.depthwise_conv_unit_count = 3;
  custom.weight_load_unit_count = 1;
  const std::vector<Unit> units = GetOrderedUnits(custom);
  ASSERT_EQ(units.size(), 17u);
  EXPECT_EQ(units[6], U(Mod::DepthwiseConv, 0));
  EXPECT_EQ(units[9], U(Mod::Act, 0));
  EXPECT_EQ(units[16], U(Mod::LoadWeight, 0));
}

TEST(Orvik2cConvUnitTraits, GroupsConsecutiveUnitsPerActUnit) {
  // Preset: two convolution units per Act unit, 1024 accumulator words each, S = 1.
  const Arch preset = Preset("AXOM180R0003");
  struct Case {
    Unit unit;
    uint32_t group;
    uint32_t acc_offset;
  };
  // A group spans 1024 << S words, here 2048, and a unit's place within its group adds 1024 each.
  // Convolution 5 is the second unit of group 2: 2 * 2048 + 1024 = 5120. Units of other kinds keep
  // group 0 and offset 0 whatever their index, as the last two cases show.
  const Case preset_cases[] = {
      {U(Mod::Convolution, 0), 0, 0},
      {U(Mod::Convolution, 1), 0, 1024},
      {U(Mod::Convolution, 2), 1, 2048},
      {U(Mod::Convolution, 5), 2, 5120},
      {U(Mod::Act, 1), 0, 0},
      {U(Mod::LoadTile, 1), 0, 0},
  };
  for (const Case& c : preset_cases) {
    const ConvUnitTraits t(preset, c.unit);
    EXPECT_EQ(t.group, c.group) << c.unit;
    EXPECT_EQ(t.acc_offset, c.acc_offset) << c.unit;
  }

  // With one depthwise unit per Act unit: S = Log2Ceil(3) = 2, depthwise units after the
  // group's two convolution units.
  Arch with_dw = preset;
  with_dw.depthwise_conv_unit_count = 3;
  // With S = 2 a group spans 4 * 1024 words although its three units use only 3 * 1024; the span
  // is rounded up to a power of two. Convolution 3 is the second unit of group 1, so 4 + 1 = 5,
  // and DepthwiseConv 1 follows that group's two convolution units, so 4 + 2 = 6.
  const Case dw_cases[] = {
      {U(Mod::Convolution, 3), 1, 1024 * 5},
      {U(Mod::DepthwiseConv, 0), 0, 1024 * 2},
      {U(Mod::DepthwiseConv, 1), 1, 1024 * 6},
  };
  for (const Case& c : dw_cases) {
    const ConvUnitTraits t(with_dw, c.unit);
    EXPECT_EQ(t.group, c.group) << c.unit;
    EXPECT_EQ(t.acc_offset, c.acc_offset) << c.unit;
  }
}

TEST(Orvik2cConvUnitTraits, RefusesUngroupableUnitsBeforeDividing) {
  Arch no_act = Preset("AXOM180R0003");
  // With no Act units, the number of units per group would itself be a division by zero.
  no_act.act_unit_count = 0;
  EXPECT_THROW(ConvUnitTraits(no_act, U(Mod::Convolution, 0)), std::invalid_argument);
  Arch few_dw = Preset("AXOM180R0003");
  // Two depthwise units for three Act units give 2 / 3 = 0 per group in integer arithmetic, which
  // must not become the divisor of the unit's index.
  few_dw.depthwise_conv_unit_count = 2;
  try {
    ConvUnitTraits(few_dw, U(Mod::DepthwiseConv, 1));
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    // Only the unit's name is required in the message, so the rest of the wording may change.
    EXPECT_NE(std::string(e.what()).find("DepthwiseConv<1>"), std::string::npos) << e.what();
  }
}

TEST(Orvik2cFlagOrder, PresetFlagCountsPerUnitKind) {
  const auto orders = ModuleFlagOrder(Preset("AXOM180R0003"));
  ASSERT_EQ(orders.size(), 13u);
  for (const auto& [unit, order] : orders) {
    // The tests below spell out two of these sums: a convolution unit has 5 data, 1 accumulator
    // and 5 weight flags, 11 in all, and an Act unit has 14 + 2 + 14 = 30. Increments match
    // decrements in number because each semaphore is paired with one in the opposite direction.
    const std::size_t expected = unit.type == Mod::Convolution ? 11
                                 : unit.type == Mod::Act       ? 30
                                 : unit.type == Mod::StoreTile ? 12
                                                               : 24;
    EXPECT_EQ(order.decs.size(), expected) << unit;
    EXPECT_EQ(order.incs.size(), expected) << unit;
  }
}

TEST(Orvik2cFlagOrder, ActUnitZeroOfThePreset) {
  const Unit act0 = U(Mod::Act, 0);
  const Mem data = Mem::DataMem;
  const Mem weight = Mem::WeightMem;
  const Mem acc0{Mem::AccMem, 0};
  // Towards Act 0, bit 0 first: per memory, the WAR semaphores of its readers, then the RAW
  // ones of its writers.
  std::vector<Sema> decs;
  // The order of the memories is part of the bit layout: bits 0 to 13 are for data, 14 and 15 for
  // the accumulator, 16 to 29 for weights.
  for (const Mem& m : {data, acc0, weight}) {
    // Only the convolution units of group 0 write this accumulator, and Act 0 is its reader, so
    // there are just two RAW flags and no WAR ones.
    if (m == acc0) {
      decs.push_back({U(Mod::Convolution, 0), act0, m, kRaw});
      decs.push_back({U(Mod::Convolution, 1), act0, m, kRaw});
      continue;
    }
    for (uint32_t i = 0; i < 6; ++i) decs.push_back({U(Mod::Convolution, i), act0, m, kWar});
    // Act 0 itself is left out: a unit has no semaphore with itself. The other Act units appear
    // twice per memory, here as readers and below as writers.
    decs.push_back({U(Mod::Act, 1), act0, m, kWar});
    decs.push_back({U(Mod::Act, 2), act0, m, kWar});
    decs.push_back({U(Mod::StoreTile, 0), act0, m, kWar});
    decs.push_back({U(Mod::StoreTile, 1), act0, m, kWar});
    decs.push_back({U(Mod::Act, 1), act0, m, kRaw});
    decs.push_back({U(Mod::Act, 2), act0, m, kRaw});
    decs.push_back({U(Mod::LoadTile, 0), act0, m, kRaw});
    decs.push_back({U(Mod::LoadTile, 1), act0, m, kRaw});
  }
  std::vector<Sema> incs;
  // Increment k is the opposite of decrement k: ends swapped, same memory, other hazard. The RAW
  // semaphore from Convolution 0 to Act 0 on the accumulator gives the WAR one from Act 0 to
  // Convolution 0, at the same bit position.
  for (const Sema& s : decs) incs.push_back({s.to, s.from, s.mem, 1 - s.war});

  // Kept in a local because `order` refers into it; calling `at` on the temporary would leave that
  // reference dangling.
  const auto orders = ModuleFlagOrder(Preset("AXOM180R0003"));
  const FlagOrder& order = orders.at(act0);
  EXPECT_EQ(order.decs, decs);
  EXPECT_EQ(order.incs, incs);
}

TEST(Orvik2cFlagOrder, ConvolutionUnitOfThePreset) {
  const Unit conv3 = U(Mod::Convolution, 3);
  std::vector<Sema> decs;
  // Convolution 3 belongs to group 1, hence accumulator 1 and Act 1 only. It writes that
  // accumulator and so waits for its reader (WAR), while it only reads data and weights and waits
  // for their writers (RAW).
  for (const Mem& m : {Mem(Mem::DataMem), Mem{Mem::AccMem, 1}, Mem(Mem::WeightMem)}) {
    if (m.type == Mem::AccMem) {
      decs.push_back({U(Mod::Act, 1), conv3, m, kWar});
      continue;
    }
    for (uint32_t i = 0; i < 3; ++i) decs.push_back({U(Mod::Act, i), conv3, m, kRaw});
    decs.push_back({U(Mod::LoadTile, 0), conv3, m, kRaw});
    decs.push_back({U(Mod::LoadTile, 1), conv3, m, kRaw});
  }
  EXPECT_EQ(ModuleFlagOrder(Preset("AXOM180R0003")).at(conv3).decs, decs);
}

TEST(Orvik2cFlagOrder, ReshaperUnits) {
  const auto orders = ModuleFlagOrder(Preset("AXOM180R0003_R"));
  ASSERT_EQ(orders.size(), 4u);
  const Unit load = U(Mod::LoadTile, 0);
  const Unit store = U(Mod::StoreTile, 0);
  const Unit perm = U(Mod::Permutator, 0);
  const Unit weights = U(Mod::LoadWeight, 0);
  // Besides the data memory, the load waits for the store on the external buffer with a RAW
  // semaphore: there the store is the writer and the load the reader.
  EXPECT_EQ(orders.at(load).decs, (std::vector<Sema>{{store, load, Mem::DataMem, kWar},
                                                     {perm, load, Mem::DataMem, kWar},
                                                     {store, load, Mem::ExternalDataBuf, kRaw}}));
  EXPECT_EQ(orders.at(weights).decs, (std::vector<Sema>{{perm, weights, Mem::WeightMem, kWar}}));
  EXPECT_EQ(orders.at(store).decs.size(), 3u);
  EXPECT_EQ(orders.at(perm).decs, (std::vector<Sema>{{store, perm, Mem::DataMem, kWar},
                                                     {load, perm, Mem::DataMem, kRaw},
                                                     {weights, perm, Mem::WeightMem, kRaw}}));
}

// The compiler's synchronisation template, translated as the translator translates every
// instruction's flags, names exactly the semaphores of each unit's flag order.
TEST(Orvik2cFlagOrder, MatchesTheTranslatedSynchronisationTemplate) {
  const nyra::Arch compiler_arch = nyra::Arch::FromString("arch: AXOM180R0003").value();
  // The translator's constructor takes a program, but only its unit and flag translation is used
  // here, so empty inputs are enough.
  const std::vector<compile::sync::SyncInstruction> no_code;
  const compile::BufferPlacement no_buffers;
  const compile::UnitAssignment no_units;
  const compile::TranslatorAxo translator(compiler_arch, no_code, no_buffers, no_units);

  const auto orders = ModuleFlagOrder(Preset("AXOM180R0003"));
  const auto templates = compile::sync::BuildFlagTemplate(compiler_arch);
  // The loop visits just the template's units, and `at` throws for one without an order. Comparing
  // the sizes also catches a unit that has an order but no template.
  ASSERT_EQ(templates.size(), orders.size());
  for (const auto& [compiler_unit, flags] : templates) {
    const Unit unit = translator.TranslateUnit(compiler_unit);
    const FlagOrder& order = orders.at(unit);
    // Sets compare which semaphores exist, not their positions or the flag values in
    // `entry.second`. Bit order is covered by the tests with written-out lists above.
    std::set<Sema> decs;
    for (const auto& entry : translator.TranslateDecs(flags.decs)) decs.insert(entry.first);
    std::set<Sema> incs;
    for (const auto& entry : translator.TranslateIncs(flags.incs)) incs.insert(entry.first);
    EXPECT_EQ(decs, std::set<Sema>(order.decs.begin(), order.decs.end())) << unit;
    EXPECT_EQ(incs, std::set<Sema>(order.incs.begin(), order.incs.end())) << unit;
  }
}

}  // namespace
}  // namespace nyra::axo
