// Fixed-seed list schedules over many shapes of the IP: one to four convolution units, a
// depthwise unit, one or two act, tile-load and store units, weights loaded by the tile loaders,
// the three portings, few and small banks, one to three accumulator banks, room, act setup
// overlap, units only, and super convolutions spread over two units in interconnect groups
// whose members start together. Each row's makespan and fingerprint were
// taken from the list scheduler before its sweep learnt to pass units that cannot start (the
// rows with weights on the tile loaders since those loaders issue their weight and tile loads
// in one order of first use, and the rows with groups since a group is cut where its members'
// windows differ: the code draws each convolution's output width, and the chip cannot start
// members of two widths together); any change of a single cycle, conflict or room conflict
// shows.
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/schedule_fingerprint.h"
#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names

struct UnitCounts {
  int conv, dw, act, load_tile, store, load_weight;
};

struct ShapeCase {
  const char* name;
  uint64_t code_seed;
  int blocks;
  uint64_t solution_seed;
  UnitCounts units;
  Arch::MemoryPorting porting;
  int data_banks;
  int weight_banks;
  int bank_size;
  int acc_banks_per_conv;
  bool room;
  bool act_overlap;
  bool ignore_allocation;
  // Every other super convolution on a unit above the first is spread over two units.
  bool spread;
  // Whether the run completes; a run that gets stuck is fingerprinted as it stopped.
  bool completes;
  int64_t makespan;
  uint64_t fingerprint;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

// Round robin, and with `spread` the followers of each spread super convolution on their own
// units: they leave the super convolution's order and enter the compute order after its group.
Solution ShapeSolution(const ShapeCase& c, const Partition& partition,
                       const SuperConvTables& tables, const Arch& arch,
                       const SchedulerConfig& config, IdGen<Instance>& instance_ids,
                       uint64_t seed) {
  Solution s = RoundRobinSolution(partition.code_, tables, arch, config, instance_ids, seed);
  if (!c.spread) return s;
  s.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  for (const auto& [id, unit] : s.super_conv_unit_of) {
    for (InstrId conv : s.super_conv_order.at(id)) s.non_conv_unit_of[conv] = unit;
  }
  BufferLedger ledger;
  ledger.Populate(partition.code_);
  Random random(arch);
  // In the order of the super-convolution table (a spread that cannot be made is left out).
  int k = 0;
  for (const auto& entry : tables.super_convs) {
    const IdGen<SuperConv>::Id id = entry.first;
    if (k++ % 2 != 0 || s.super_conv_unit_of.at(id).index < 1) continue;
    try {
      s.Spread(id, 2, partition.code_, ledger, arch, config, random, false);
    } catch (const std::exception&) {
    }
  }
  std::vector<ScheduleId> order;
  for (const ScheduleId& entry : s.compute_order) {
    order.push_back(entry);
    const auto* group = std::get_if<IdGen<SuperConvGroup>::Id>(&entry);
    if (group == nullptr) continue;
    for (IdGen<SuperConv>::Id sc : tables.groups.at(*group).super_convs) {
      std::vector<InstrId> kept;
      for (InstrId conv : s.super_conv_order.at(sc)) {
        if (s.spread_follower_convs.contains(conv)) {
          order.push_back(conv);
        } else {
          kept.push_back(conv);
        }
      }
      s.super_conv_order.at(sc) = kept;
    }
  }
  s.compute_order = order;
  return s;
}

class ListSchedulerShapes : public ::testing::TestWithParam<ShapeCase> {};

// The row's IP, with `idle_stores` store units more than the row has.
Arch ShapeArch(const ShapeCase& c, int idle_stores) {
  const UnitCounts& u = c.units;
  Arch arch = ArchWithUnits(u.conv, u.dw, u.act, u.load_tile, u.store + idle_stores, u.load_weight);
  arch.memory_porting = c.porting;
  arch.data_mem_banks = c.data_banks;
  arch.weight_mem_banks = c.weight_banks;
  arch.data_mem_bank_size = c.bank_size;
  arch.acc_mem_banks_per_conv = c.acc_banks_per_conv;
  arch.reduction_chain_length = 8;
  return arch;
}

// The row's scheduler settings.
SchedulerConfig ShapeConfig(const ShapeCase& c) {
  std::string yaml = c.room ? "{consider_allocation: true" : "{consider_allocation: false";
  if (c.act_overlap) yaml += ", prefer_act_setup_overlap: true";
  if (c.spread) yaml += ", wide_input_mode: true";
  yaml += "}";
  return SchedulerConfigOf(yaml);
}

// Schedules the row's solution on `partition` and checks what the row keeps: whether the run
// completes, its makespan and its fingerprint.
void ExpectRowSchedule(const ShapeCase& c, Partition& partition, Solution& s) {
  bool completed = true;
  try {
    partition.Schedule(s, c.ignore_allocation);
  } catch (const std::logic_error&) {
    completed = false;
  }
  EXPECT_EQ(completed, c.completes);
  EXPECT_EQ(partition.EstimatedTime(), c.makespan);
  EXPECT_EQ(test::ScheduleFingerprint(partition, s), c.fingerprint);
}

TEST_P(ListSchedulerShapes, KeepTheirFixedSeedSchedules) {
  const ShapeCase& c = GetParam();
  const Arch arch = ShapeArch(c, 0);
  const SchedulerConfig config = ShapeConfig(c);
  IdGen<Instance> instance_ids;
  const Code code = RandomCode(c.code_seed, c.blocks);
  SuperConvTables tables(code);
  Partition partition(code, "shapes", arch, config, instance_ids, tables.super_convs, tables.groups,
                      tables.traits);

  // Another solution first, so that the evaluation starts from a used scheduler.
  Solution other =
      ShapeSolution(c, partition, tables, arch, config, instance_ids, c.solution_seed + 1);
  try {
    partition.Schedule(other, c.ignore_allocation);
  } catch (const std::logic_error&) {
  }
  Solution s = ShapeSolution(c, partition, tables, arch, config, instance_ids, c.solution_seed);
  ExpectRowSchedule(c, partition, s);
  if (c.spread && c.completes) {
    EXPECT_FALSE(s.interconnect_groups.empty());
  }
}

// The row's solution on an IP with 64 store units more, which no instruction uses: past 64
// units the scheduler keeps its units' wakes in words of 64 and finds due units by their
// cycles, and the schedule is the same to the cycle.
TEST_P(ListSchedulerShapes, KeepSchedulesBeside64IdleUnits) {
  const ShapeCase& c = GetParam();
  const Arch arch = ShapeArch(c, 0);
  const Arch wide = ShapeArch(c, 64);
  const SchedulerConfig config = ShapeConfig(c);
  IdGen<Instance> instance_ids;
  const Code code = RandomCode(c.code_seed, c.blocks);
  SuperConvTables tables(code);
  Partition partition(code, "shapes", arch, config, instance_ids, tables.super_convs, tables.groups,
                      tables.traits);
  Partition wide_partition(code, "shapes", wide, config, instance_ids, tables.super_convs,
                           tables.groups, tables.traits);
  // The ids of copies as the row made them: another solution first.
  ShapeSolution(c, partition, tables, arch, config, instance_ids, c.solution_seed + 1);
  Solution s = ShapeSolution(c, partition, tables, arch, config, instance_ids, c.solution_seed);
  ExpectRowSchedule(c, wide_partition, s);
}

// Fields: name, code seed, blocks, solution seed, units (conv, dw, act, tile load, store, weight
// load), porting, data banks, weight banks, bank room, accumulator banks per unit, room, act
// overlap, units only, spread, completes, makespan, fingerprint.
// clang-format off
const ShapeCase kShapes[] = {
    {"Conv1DwAct1TileWeightsOnePortAcc1Room12UnitsOnly", 5000, 60, 0,
     {1, 1, 1, 1, 1, 0}, Arch::OnePort, 6, 2, 12, 1,
     true, false, true, false, true, 3497, 3907095158045746141u},
    {"Conv3Act1TileWeightsSimpleDualPortAcc1Room24Overlap", 5002, 134, 2,
     {3, 0, 1, 1, 1, 0}, Arch::SimpleDualPort, 8, 4, 24, 1,
     true, true, false, false, true, 11659, 5819713610561306082u},
    {"Conv1Act1TileWeightsTwoPortsAcc1Room4096", 5004, 208, 4,
     {1, 0, 1, 2, 1, 0}, Arch::TrueDualPort, 10, 2, 4096, 1,
     true, false, false, false, true, 15896, 13986910718583871105u},
    {"Conv4Act1TileWeightsTwoPortsAcc2OverlapUnitsOnlyGroups", 5007, 319, 7,
     {4, 0, 1, 1, 2, 0}, Arch::TrueDualPort, 8, 5, 12, 2,
     false, true, true, true, true, 14520, 8637749568909300321u},
    {"Conv3DwAct1TileWeightsTwoPortsAcc3Room4096Overlap", 5010, 430, 10,
     {3, 1, 1, 2, 2, 0}, Arch::TrueDualPort, 6, 4, 4096, 3,
     true, true, false, false, true, 19140, 4144186425365635679u},
    {"Conv3Act1SimpleDualPortAcc3Room24OverlapUnitsOnly", 5014, 178, 14,
     {3, 0, 1, 1, 1, 1}, Arch::SimpleDualPort, 10, 4, 24, 3,
     true, true, true, false, true, 8469, 11815065655364054606u},
    {"Conv4Act1TwoPortsAcc1OverlapGroups", 5019, 363, 19,
     {4, 0, 1, 1, 1, 1}, Arch::TrueDualPort, 10, 5, 12, 1,
     false, true, false, true, true, 16133, 2499051466284276383u},
    {"Conv2DwAct2TwoPortsAcc3Groups", 5025, 185, 25,
     {2, 1, 2, 1, 2, 1}, Arch::TrueDualPort, 6, 3, 12, 3,
     false, false, false, true, true, 3914, 310454812914355640u},
    {"Conv2Act2SimpleDualPortAcc3Groups", 5029, 333, 29,
     {2, 0, 2, 2, 1, 1}, Arch::SimpleDualPort, 10, 3, 4096, 3,
     false, false, false, true, true, 6735, 16676006796206940845u},
    {"Conv2Act1TileWeightsTwoPortsAcc2Groups", 5037, 229, 37,
     {2, 0, 1, 1, 2, 0}, Arch::TrueDualPort, 8, 3, 12, 2,
     false, false, false, true, true, 6761, 7835622385955641019u},
    {"Conv2DwAct2OnePortAcc1Groups", 5045, 125, 45,
     {2, 1, 2, 2, 1, 1}, Arch::OnePort, 6, 3, 24, 1,
     false, false, false, true, false, 734, 11590320243671990580u},
    {"Conv2Act1TwoPortsAcc1UnitsOnlyGroups", 5049, 273, 49,
     {2, 0, 1, 1, 2, 1}, Arch::TrueDualPort, 10, 3, 12, 1,
     false, false, true, true, true, 10659, 5687840676137641165u},
    {"Conv1DwAct1OnePortAcc1Room12", 5060, 280, 60,
     {1, 1, 1, 1, 1, 1}, Arch::OnePort, 6, 2, 12, 1,
     true, false, false, false, true, 26464, 10948421901605247884u},
    {"Conv4Act1TileWeightsTwoPortsAcc2OverlapGroups", 5067, 139, 67,
     {4, 0, 1, 1, 2, 0}, Arch::TrueDualPort, 8, 5, 12, 2,
     false, true, false, true, true, 6910, 16004337231890722619u},
    {"Conv1DwAct1TileWeightsTwoPortsAcc3Room4096", 5100, 160, 100,
     {1, 1, 1, 2, 1, 0}, Arch::TrueDualPort, 6, 2, 4096, 3,
     true, false, false, false, true, 5662, 1126559979356218215u},
    {"Conv2Act2TileWeightsTwoPortsAcc1Groups", 5109, 93, 109,
     {2, 0, 2, 1, 2, 0}, Arch::TrueDualPort, 10, 3, 12, 1,
     false, false, false, true, true, 4284, 15637690144266023924u},
    {"Conv3DwAct1OnePortAcc1Room12Overlap", 5150, 410, 150,
     {3, 1, 1, 1, 2, 1}, Arch::OnePort, 6, 4, 12, 1,
     true, true, false, false, true, 41261, 7020943383079436003u},
    {"Conv2Act1TwoPortsAcc1Groups", 5181, 357, 181,
     {2, 0, 1, 1, 2, 1}, Arch::TrueDualPort, 7, 3, 12, 1,
     false, false, false, true, true, 15142, 8282209344621410958u},
    {"Conv1DwAct1TileWeightsSimpleDualPortAcc2Room24", 5200, 260, 200,
     {1, 1, 1, 1, 1, 0}, Arch::SimpleDualPort, 6, 2, 24, 2,
     true, false, false, false, true, 21094, 12198072492121050409u},
    {"Conv4Act2TwoPortsAcc3OverlapGroups", 5223, 311, 223,
     {4, 0, 2, 1, 2, 1}, Arch::TrueDualPort, 9, 5, 12, 3,
     false, true, false, true, true, 8377, 2358911153986680203u},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(FixedSeeds, ListSchedulerShapes, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// An act unit serves a block of convolution units; with more act units than convolution units
// the block is empty and the acts of a super convolution have no unit.
TEST(ListSchedulerShapes, MoreActUnitsThanConvolutionUnitsAreRefused) {
  const Arch arch = ArchWithUnits(1, 0, 2);
  const SchedulerConfig config = SchedulerConfigOf("{}");
  IdGen<Instance> instance_ids;
  const Code code = RandomCode(3, 40);
  SuperConvTables tables(code);
  Partition partition(code, "shapes", arch, config, instance_ids, tables.super_convs, tables.groups,
                      tables.traits);
  Solution s = RoundRobinSolution(partition.code_, tables, arch, config, instance_ids, 3);
  try {
    partition.Schedule(s, false);
    FAIL() << "expected a refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Convolution units cannot be paired with act units: the architecture has "
                 "convolution_unit_count 1 for act_unit_count 2, at least one per act unit is "
                 "needed");
  }
}

// An evaluation writes its conflicts into the map the solution already holds (from an
// earlier evaluation, of it or of another solution), reusing its nodes. What the map holds
// after it is exactly the run's conflicts: kept keys take the new span, keys that are gone
// leave and new keys come in, whether the run has fewer, more or no conflicts.
TEST(ListSchedulerShapes, ConflictsReplaceWhatTheSolutionHeld) {
  struct Row {
    const char* name;
    uint64_t held_seed;   // the solution whose conflicts the map holds
    int held_data_banks;  // fewer banks give more conflicts
    uint64_t seed;        // the solution evaluated into it
    int data_banks;
    bool ignore_allocation;  // no ports, so no conflicts
  };
  const Row rows[] = {
      {"FewerThanHeld", 11, 6, 12, 10, false},
      {"MoreThanHeld", 11, 10, 12, 6, false},
      {"SameSolutionWithStaleSpans", 11, 6, 11, 6, false},
      {"NoneAfterSome", 11, 6, 12, 6, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto evaluate = [](uint64_t seed, int data_banks, bool ignore_allocation,
                             ConflictMap* into) {
      Arch arch = ArchWithUnits(2, 0, 1, 2, 1, 1);
      arch.memory_porting = Arch::OnePort;
      arch.data_mem_banks = data_banks;
      arch.weight_mem_banks = 2;
      const SchedulerConfig config = SchedulerConfigOf("{}");
      IdGen<Instance> instance_ids;
      const Code code = RandomCode(21, 120);
      SuperConvTables tables(code);
      Partition partition(code, "conflicts", arch, config, instance_ids, tables.super_convs,
                          tables.groups, tables.traits);
      Solution s = RoundRobinSolution(partition.code_, tables, arch, config, instance_ids, seed);
      s.conflicting_bufs = ConflictingBufs(*into);
      partition.Schedule(s, ignore_allocation);
      const ConflictMap fresh = partition.GetConflictingBuffers();
      *into = s.conflicting_bufs;
      return fresh;
    };
    ConflictMap held;
    evaluate(row.held_seed, row.held_data_banks, false, &held);
    ASSERT_GT(held.size(), 4u);
    // A stale span on every other key, which a kept key must lose.
    bool odd = false;
    for (auto& [key, span] : held) {
      if ((odd = !odd)) span = Span(-5, -1);
    }
    ConflictMap got = held;
    const ConflictMap expected = evaluate(row.seed, row.data_banks, row.ignore_allocation, &got);
    EXPECT_EQ(got, expected);
    if (row.ignore_allocation) {
      EXPECT_TRUE(expected.empty());
      continue;
    }
    // The rows reach every path: keys kept, gone and new.
    size_t kept = 0;
    for (const auto& [key, span] : expected) kept += held.count(key);
    EXPECT_GT(kept, 0u);
    if (row.seed != row.held_seed) {
      EXPECT_LT(kept, expected.size());
      EXPECT_LT(kept, held.size());
    }
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
