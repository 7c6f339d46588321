// Partitions: the code copy, the precedence table against the dependency sets, the units an
// instruction may be given, evaluating solutions (results, failures, moves), and a property
// test of list schedules of random codes against dependencies, units and ports.
#include "virtual/scheduling/partition.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/schedule_fingerprint.h"
#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"
#include "virtual/instruction_queries.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using ::testing::ElementsAre;
using Table = std::map<InstrId, std::set<InstrId>>;

template <typename Map>
Table Ordered(const Map& map) {
  Table t;
  for (const auto& entry : map) t.emplace(entry.first, entry.second);
  return t;
}

// A partition of a code with the scheduler's super-convolution tables.
struct Fixture {
  explicit Fixture(const Code& code, Arch a = ArchWithUnits(4, 0, 2, 2, 2, 1),
                   const std::string& yaml = "{}")
      : arch(std::move(a)),
        config(SchedulerConfigOf(yaml)),
        tables(code),
        partition(code, "sub_3", arch, config, instance_ids, tables.super_convs, tables.groups,
                  tables.traits) {}

  Solution RoundRobin(uint64_t seed = 1) {
    return RoundRobinSolution(partition.code_, tables, arch, config, instance_ids, seed);
  }

  Arch arch;
  SchedulerConfig config;
  IdGen<Instance> instance_ids;
  SuperConvTables tables;
  Partition partition;
};

// A store that takes two cycles.
void StoreOf(CodeBuilder& b, const XBuf& d) {
  instructions::StoreTile s;
  s.databuf = std::get<DBuf>(d);
  s.h = 1;
  s.w = 2;
  b.Append(s);
}

Code ConvChainCode() {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  const ABuf a1 = b.Conv(d, w);
  const ABuf a2 = b.Conv(d, w, a1);
  instructions::Bf16MatReduceMax reduce;
  reduce.ibuf = a2;
  reduce.dest = b.NewData();
  b.Append(reduce);
  StoreOf(b, reduce.dest);
  const DBuf out = b.Act(a2, p);
  StoreOf(b, b.ActResidualNoAcc(w, out, p));
  return b.code;
}

Code MergeCode() {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const DBuf t1 = b.Act(b.Conv(d, w), w);
  const DBuf t2 = b.Act(b.Conv(d, w), w);
  const DBuf t3 = b.Merge({b.LoadTile()});
  const DBuf merged = b.Merge({t1, t2});
  StoreOf(b, b.Merge({merged, t3}));
  return b.code;
}

TEST(Partition, CopiesTheCodeSharingItsIdGenerator) {
  const Code code = ConvChainCode();
  Fixture f(code);
  EXPECT_EQ(f.partition.code_.program_order, code.program_order);
  EXPECT_EQ(f.partition.code_.id_gen, code.id_gen);
  EXPECT_EQ(f.partition.name_, "sub_3");
  EXPECT_FALSE(f.partition.part_index_.has_value());
  EXPECT_TRUE(f.partition.solution_.compute_order.empty());
  EXPECT_EQ(f.partition.buffer_ledger_.root_buffers_.size(), 7u);
  EXPECT_EQ(f.partition.latency_ledger_.traits.size(), code.program_order.size());
}

TEST(Partition, PrecedenceEqualsTheDependencySets) {
  for (const Code& code : {ConvChainCode(), MergeCode(), RandomCode(3, 40)}) {
    Fixture f(code);
    EXPECT_EQ(Ordered(f.partition.precedence_), Ordered(f.partition.dependencies_->Predecessors()));
  }
}

TEST(Partition, PrecedenceOfActivationsReadersAndMerges) {
  {
    const Code code = ConvChainCode();
    Fixture f(code);
    const auto at = [&code](size_t n) { return *std::next(code.program_order.begin(), n); };
    // An activation waits for both convolutions of its chain, another reader of the
    // accumulator only for its producer.
    EXPECT_EQ(f.partition.precedence_.at(at(7)), (std::set{at(2), at(3), at(4)}));
    EXPECT_EQ(f.partition.precedence_.at(at(5)), (std::set{at(4)}));
    EXPECT_EQ(f.partition.precedence_.at(at(8)), (std::set{at(1), at(2), at(7)}));
  }
  const Code code = MergeCode();
  Fixture f(code);
  const auto at = [&code](size_t n) { return *std::next(code.program_order.begin(), n); };
  // Merges have no entry; the store inherits through two merges in a row.
  EXPECT_EQ(f.partition.precedence_.at(at(10)), (std::set{at(3), at(5), at(6)}));
  for (size_t merge : {7, 8, 9}) EXPECT_FALSE(f.partition.precedence_.contains(at(merge)));
  EXPECT_EQ(f.partition.precedence_.size(), code.program_order.size() - 3);
}

TEST(Partition, IsConvLooksTheInstructionUp) {
  const Code code = ConvChainCode();
  Fixture f(code);
  EXPECT_FALSE(f.partition.IsConv(code.program_order.front()));
  EXPECT_TRUE(f.partition.IsConv(*std::next(code.program_order.begin(), 3)));
  EXPECT_THROW(f.partition.IsConv(InstrId{999}), std::out_of_range);
}

struct AssignableCase {
  const char* name;
  int conv, dw, act, load_weight;
  const char* yaml;
  Module module;
  std::vector<Unit> units;
};

class PartitionAssignable : public ::testing::TestWithParam<AssignableCase> {};

TEST_P(PartitionAssignable, ListsTheUnitsOfAModule) {
  const AssignableCase& c = GetParam();
  Fixture f(ConvChainCode(), ArchWithUnits(c.conv, c.dw, c.act, 2, 1, c.load_weight), c.yaml);
  EXPECT_EQ(f.partition.AssignableToUnits(c.module), c.units);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PartitionAssignable,
    ::testing::Values(
        AssignableCase{"LoadWeightFallsBack",
                       4,
                       0,
                       2,
                       0,
                       "{}",
                       Module::LOAD_WEIGHT,
                       {{Module::LOAD_TILE, 0}, {Module::LOAD_TILE, 1}}},
        AssignableCase{
            "LoadWeight", 4, 0, 2, 1, "{}", Module::LOAD_WEIGHT, {{Module::LOAD_WEIGHT, 0}}},
        AssignableCase{"DepthwiseFallsBack",
                       4,
                       0,
                       2,
                       1,
                       "{limit_conv_units_upper: 1}",
                       Module::DW_CONVOLUTION,
                       {{Module::CONVOLUTION, 0}, {Module::CONVOLUTION, 1}}},
        AssignableCase{"Depthwise",
                       4,
                       2,
                       2,
                       1,
                       "{limit_conv_units_upper: 0}",
                       Module::DW_CONVOLUTION,
                       {{Module::DW_CONVOLUTION, 0}, {Module::DW_CONVOLUTION, 1}}},
        AssignableCase{"ConvLimits",
                       4,
                       0,
                       2,
                       1,
                       "{limit_conv_units_lower: 1, limit_conv_units_upper: 2}",
                       Module::CONVOLUTION,
                       {{Module::CONVOLUTION, 1}, {Module::CONVOLUTION, 2}}},
        AssignableCase{"ActLimits",
                       4,
                       0,
                       2,
                       1,
                       "{limit_act_units_upper: 0}",
                       Module::ACTIVATION,
                       {{Module::ACTIVATION, 0}}},
        AssignableCase{"Store", 4, 0, 2, 1, "{}", Module::STORE_TILE, {{Module::STORE_TILE, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Partition, InvertedUnitLimitsAreRejected) {
  Fixture conv(ConvChainCode(), ArchWithUnits(4, 0, 2),
               "{limit_conv_units_lower: 3, limit_conv_units_upper: 1}");
  try {
    conv.partition.AssignableToUnits(Module::CONVOLUTION);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "config_.limit_conv_units_upper >= config_.limit_conv_units_lower (1 vs. 3)");
  }
  Fixture act(ConvChainCode(), ArchWithUnits(4, 0, 2),
              "{limit_act_units_lower: 2, limit_act_units_upper: 0}");
  EXPECT_THROW(act.partition.AssignableToUnits(Module::ACTIVATION), std::invalid_argument);
  EXPECT_NO_THROW(act.partition.AssignableToUnits(Module::CONVOLUTION));
}

TEST(Partition, ScheduleQueriesNeedASchedule) {
  Fixture f(ConvChainCode());
  EXPECT_THROW(f.partition.EstimatedTime(), std::logic_error);
  EXPECT_THROW(f.partition.Evaluate(), std::logic_error);
  EXPECT_THROW(f.partition.InstructionSpan(), std::logic_error);
  EXPECT_THROW(f.partition.GetWaitingInstructions(), std::logic_error);
  EXPECT_THROW(f.partition.GetConflictingBuffers(), std::logic_error);
}

TEST(Partition, ScheduleRecordsWaitingAndConflictsInTheSolution) {
  Fixture f(RandomCode(5, 30));
  Solution s = f.RoundRobin();
  f.partition.Schedule(s, false);
  const ListScheduler& ls = *f.partition.scheduler_;
  EXPECT_GT(f.partition.EstimatedTime(), 0);
  EXPECT_EQ(f.partition.Evaluate(), f.partition.EstimatedTime());
  EXPECT_EQ(f.partition.EstimatedTime(), ls.now_);
  EXPECT_EQ(s.waiting_instructions.spans, f.partition.InstructionSpan());
  EXPECT_EQ(s.waiting_instructions.ready_at.size(), ls.ReadyAt().size());
  ls.ReadyAt().ForEach([&s](InstrId id, int64_t cycle) {
    EXPECT_EQ(s.waiting_instructions.ready_at.at(id), cycle);
  });
  const ConflictMap conflicts = f.partition.GetConflictingBuffers();
  EXPECT_EQ(static_cast<const ConflictMap&>(s.conflicting_bufs), conflicts);
  EXPECT_FALSE(conflicts.empty());

  // A second evaluation replaces the scheduler and gives the same result.
  const auto spans = f.partition.InstructionSpan();
  const ListScheduler* first = f.partition.scheduler_.get();
  Solution again = f.RoundRobin();
  f.partition.Schedule(again, false);
  EXPECT_NE(f.partition.scheduler_.get(), first);
  EXPECT_EQ(f.partition.InstructionSpan(), spans);
}

// The ready cycles are written into the map the solution already holds: whatever it held
// before (nothing, entries of ids the code lacks, more entries than the run has, another
// solution's schedule) must be gone, and every ready cycle of the run there.
TEST(Partition, ScheduleReplacesTheReadyCyclesTheSolutionHeld) {
  enum class Held { kNeverFilled, kForeignIds, kManyForeignIds, kOtherSchedule };
  for (const Held held :
       {Held::kNeverFilled, Held::kForeignIds, Held::kManyForeignIds, Held::kOtherSchedule}) {
    SCOPED_TRACE(static_cast<int>(held));
    Fixture f(RandomCode(5, 30));
    Solution s = f.RoundRobin();
    DenseHashMap<InstrId, int64_t>& ready_at = s.waiting_instructions.ready_at;
    const InstrId foreign{1 << 20};
    if (held == Held::kForeignIds || held == Held::kManyForeignIds) {
      ready_at.set_empty_key(InstrId{0});
      const int count = held == Held::kForeignIds ? 3 : 5000;
      for (int k = 0; k < count; ++k) ready_at[InstrId{foreign.value + k}] = -5;
    }
    if (held == Held::kOtherSchedule) {
      // Another evaluation of the solution with other units left its cycles.
      Solution other = f.RoundRobin(9);
      f.partition.Schedule(other, true);
      s.waiting_instructions = other.waiting_instructions;
      ready_at[foreign] = -5;
    }
    f.partition.Schedule(s, false);
    const ListScheduler& ls = *f.partition.scheduler_;
    ASSERT_GT(ls.ReadyAt().size(), 0u);
    EXPECT_EQ(ready_at.size(), ls.ReadyAt().size());
    ls.ReadyAt().ForEach(
        [&ready_at](InstrId id, int64_t cycle) { EXPECT_EQ(ready_at.at(id), cycle); });
    EXPECT_EQ(ready_at.find(foreign), ready_at.end());
  }
}

// Each evaluation builds its scheduler where the one before the last was, taking over the
// storage of the last: in any sequence of evaluations on one partition, failed ones among them,
// every solution gets what a fresh partition gives it.
TEST(Partition, EvaluationsInARowGiveWhatFreshPartitionsGive) {
  Fixture f(RandomCode(21, 30), ArchWithUnits(4, 0, 2, 2, 2, 1), "{consider_allocation: true}");
  const Solution solutions[] = {f.RoundRobin(3), f.RoundRobin(4), f.RoundRobin(5)};
  struct Result {
    int64_t makespan;
    uint64_t fingerprint;
  };
  // By solution and ignore_allocation, on a fresh partition each.
  std::map<std::pair<int, bool>, Result> fresh;
  for (int k = 0; k < 3; ++k) {
    for (const bool ignore : {false, true}) {
      Partition p(f.partition.code_, "sub_3", f.arch, f.config, f.instance_ids,
                  f.tables.super_convs, f.tables.groups, f.tables.traits);
      Solution s = solutions[k];
      p.Schedule(s, ignore);
      fresh[{k, ignore}] = {p.EstimatedTime(), test::ScheduleFingerprint(p, s)};
    }
  }
  // Steps: a solution (-1: one whose compute order is gone, so the run fails) and
  // ignore_allocation.
  using Steps = std::vector<std::pair<int, bool>>;
  const Steps sequences[] = {
      {{0, false}, {1, false}, {0, false}, {2, false}, {0, false}},
      {{0, true}, {0, false}, {1, true}, {1, false}, {2, true}, {0, false}},
      {{-1, false}, {0, false}, {-1, false}, {-1, true}, {1, false}, {0, false}},
      {{2, false}, {-1, false}, {2, false}, {-1, false}, {1, true}, {-1, true}, {2, false}},
  };
  // carried: each evaluation writes into the waiting record and conflicts the one before left,
  // as the search's own solution does when it is changed and evaluated again.
  for (const bool carried : {false, true}) {
    for (size_t q = 0; q < std::size(sequences); ++q) {
      Partition p(f.partition.code_, "sub_3", f.arch, f.config, f.instance_ids,
                  f.tables.super_convs, f.tables.groups, f.tables.traits);
      WaitingInstructions waiting;
      ConflictMap conflicts;
      for (size_t step = 0; step < sequences[q].size(); ++step) {
        SCOPED_TRACE("sequence " + std::to_string(q) + " step " + std::to_string(step) +
                     (carried ? " carried" : ""));
        const auto [k, ignore] = sequences[q][step];
        if (k < 0) {
          Solution broken = solutions[0];
          broken.compute_order.clear();
          EXPECT_THROW(p.Schedule(broken, ignore), std::logic_error);
          continue;
        }
        Solution s = solutions[k];
        if (carried && step > 0) {
          s.waiting_instructions = waiting;
          s.conflicting_bufs = conflicts;
        }
        p.Schedule(s, ignore);
        EXPECT_EQ(p.EstimatedTime(), fresh.at({k, ignore}).makespan);
        EXPECT_EQ(test::ScheduleFingerprint(p, s), fresh.at({k, ignore}).fingerprint);
        // What the solution keeps of the evaluation is what the partition reports of it, also
        // where the record it held had the same instructions with other cycles.
        EXPECT_EQ(s.waiting_instructions.spans, p.InstructionSpan());
        const WaitingInstructions reported = p.GetWaitingInstructions();
        EXPECT_EQ(s.waiting_instructions.ready_at.size(), reported.ready_at.size());
        for (const auto& [id, cycle] : reported.ready_at) {
          EXPECT_EQ(s.waiting_instructions.ready_at.at(id), cycle);
        }
        EXPECT_EQ(static_cast<const ConflictMap&>(s.conflicting_bufs), p.GetConflictingBuffers());
        waiting = s.waiting_instructions;
        conflicts = s.conflicting_bufs;
      }
    }
  }
}

// The binding writes each buffer's copies over the storage the scheduler before it left, which
// holds the copies of another solution: after solutions with more copies, with fewer, or one
// whose binding fails half way (a buffer without duplicates), every evaluation gives what a
// fresh partition gives.
TEST(Partition, EvaluationsWithMoreOrFewerCopiesGiveWhatFreshPartitionsGive) {
  Fixture f(RandomCode(21, 30), ArchWithUnits(4, 0, 2, 2, 2, 1), "{consider_allocation: true}");
  const Solution base = f.RoundRobin(3);
  // Every other weight buffer with `extra` more copies, each in a weight bank of its own (a
  // weight is the one weight source of its readers and the one destination of its load, so no
  // two accesses of an instruction meet in a bank); -1: the solution lacks the duplicates of its
  // middle buffer.
  const auto with_copies = [&](int extra) {
    Solution s = base;
    if (extra < 0) {
      s.duplicates.erase(
          std::next(s.duplicates.begin(), static_cast<std::ptrdiff_t>(s.duplicates.size() / 2)));
      return s;
    }
    bool odd = false;
    for (auto& [buffer, dups] : s.duplicates) {
      const auto first = s.bank_of.find(DupOf(buffer, dups.front()));
      if (first == s.bank_of.end() || std::get<0>(first->second) != Memory::WEIGHT_MEM) continue;
      odd = !odd;
      if (!odd) continue;
      const auto [memory, index] = first->second;
      const int banks = f.arch.weight_mem_banks;
      for (int k = 1; k <= extra && k < banks; ++k) {
        const IdGen<Instance>::Id id = f.instance_ids.NewId();
        dups.push_back(id);
        s.bank_of[DupOf(buffer, id)] = std::make_tuple(memory, (index + k) % banks);
      }
    }
    return s;
  };
  // What an evaluation gives: the makespan and fingerprint, or what it threw.
  const auto evaluate = [](Partition& p, Solution s) {
    try {
      p.Schedule(s, false);
    } catch (const std::exception& e) {
      return std::string("threw ") + e.what();
    }
    return std::to_string(p.EstimatedTime()) + " " +
           std::to_string(test::ScheduleFingerprint(p, s));
  };
  const int extras[] = {-1, 0, 1, 2, 3};
  std::map<int, Solution> solutions;
  std::map<int, std::string> fresh;
  for (const int extra : extras) {
    solutions.emplace(extra, with_copies(extra));
    Partition p(f.partition.code_, "sub_3", f.arch, f.config, f.instance_ids, f.tables.super_convs,
                f.tables.groups, f.tables.traits);
    fresh[extra] = evaluate(p, solutions.at(extra));
  }
  ASSERT_THAT(fresh.at(-1), ::testing::StartsWith("threw"));
  ASSERT_THAT(fresh.at(3), ::testing::Not(::testing::StartsWith("threw")));
  const std::vector<int> sequences[] = {
      {0, 3, 0, 3, 1, 3},
      {3, 1, 2, 0, 3},
      {2, -1, 3, -1, 0, 2},
      {3, -1, 1, 3, 0},
  };
  for (size_t q = 0; q < std::size(sequences); ++q) {
    Partition p(f.partition.code_, "sub_3", f.arch, f.config, f.instance_ids, f.tables.super_convs,
                f.tables.groups, f.tables.traits);
    for (size_t step = 0; step < sequences[q].size(); ++step) {
      const int extra = sequences[q][step];
      EXPECT_EQ(evaluate(p, solutions.at(extra)), fresh.at(extra))
          << "sequence " << q << " step " << step << " extra copies " << extra;
    }
  }
}

// The binding walks the solution's super-convolution units and orders side by side: entries of
// super convolutions the code lacks, in one map or both, change nothing, and a super
// convolution missing from either map fails as a lookup would, wherever it sits in id order.
TEST(Partition, SuperConvolutionUnitsAndOrdersAreFoundInEitherMapAlone) {
  Fixture f(RandomCode(21, 30));
  const Solution base = f.RoundRobin(3);
  Solution plain = base;
  f.partition.Schedule(plain, false);
  const int64_t makespan = f.partition.EstimatedTime();
  const uint64_t fingerprint = test::ScheduleFingerprint(f.partition, plain);

  std::vector<IdGen<SuperConv>::Id> ids;
  for (const auto& entry : f.tables.super_convs) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  ASSERT_GE(ids.size(), 3u);
  struct Extra {
    IdGen<SuperConv>::Id id;
    bool unit;
    bool order;
  };
  const IdGen<SuperConv>::Id past = ids.back() + 1;
  std::vector<Extra> extras = {
      {past, true, false}, {past + 1, false, true}, {past + 2, true, true}};
  if (ids.front() > 0) extras.push_back({ids.front() - 1, true, true});
  Solution extended = base;
  for (const Extra& e : extras) {
    if (e.unit) extended.super_conv_unit_of[e.id] = Unit{Module::CONVOLUTION, 0};
    if (e.order) extended.super_conv_order[e.id] = {};
  }
  Partition p(f.partition.code_, "sub_3", f.arch, f.config, f.instance_ids, f.tables.super_convs,
              f.tables.groups, f.tables.traits);
  p.Schedule(extended, false);
  EXPECT_EQ(p.EstimatedTime(), makespan);
  EXPECT_EQ(test::ScheduleFingerprint(p, extended), fingerprint);

  for (const size_t k : {size_t{0}, ids.size() / 2, ids.size() - 1}) {
    for (const bool unit : {true, false}) {
      SCOPED_TRACE("super convolution " + std::to_string(k) + (unit ? " unit" : " order"));
      Solution missing = extended;
      if (unit) {
        missing.super_conv_unit_of.erase(ids[k]);
      } else {
        missing.super_conv_order.erase(ids[k]);
      }
      EXPECT_THROW(p.Schedule(missing, false), std::out_of_range);
    }
  }
  Solution again = base;
  p.Schedule(again, false);
  EXPECT_EQ(p.EstimatedTime(), makespan);
  EXPECT_EQ(test::ScheduleFingerprint(p, again), fingerprint);
}

// What a scheduler describes of its last run.
struct RunRecord {
  int64_t now = 0;
  ConflictMap conflicts;
  std::map<InstrId, Span> spans;
  std::map<InstrId, Span> waits;
  std::map<InstrId, int64_t> ready;

  explicit RunRecord(const ListScheduler& ls)
      : now(ls.now_), conflicts(ls.Conflicts()), spans(ls.spans_.begin(), ls.spans_.end()) {
    ls.PredWait().ForEach([this](InstrId id, const Span& wait) { waits.emplace(id, wait); });
    ls.ReadyAt().ForEach([this](InstrId id, int64_t cycle) { ready.emplace(id, cycle); });
  }
};

// An evaluation whose first run (loads taken as free) gets stuck describes that run as the
// same run on its own does: its conflicts, waits, ready cycles and spans, although the first
// run of an evaluation that goes through keeps none of them.
TEST(Partition, AnEvaluationStuckInItsFirstRunDescribesThatRunInFull) {
  Fixture f(RandomCode(21, 30), ArchWithUnits(4, 0, 2, 2, 2, 1), "{consider_allocation: true}");
  struct Case {
    uint64_t seed;
    size_t kept;  // of the compute order: the instructions left out never start
    bool ignore_allocation;
  };
  const Case cases[] = {{3, 12, false}, {4, 20, false}, {5, 8, true}, {6, 16, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + " kept " + std::to_string(c.kept));
    Solution stuck = f.RoundRobin(c.seed);
    ASSERT_GT(stuck.compute_order.size(), c.kept);
    stuck.compute_order.resize(c.kept);
    Partition p(f.partition.code_, "sub_3", f.arch, f.config, f.instance_ids, f.tables.super_convs,
                f.tables.groups, f.tables.traits);
    // A good evaluation first, so that the failed one starts from a scheduler's leftovers.
    Solution good = f.RoundRobin(c.seed);
    p.Schedule(good, c.ignore_allocation);
    EXPECT_THROW(p.Schedule(stuck, c.ignore_allocation), std::logic_error);
    const RunRecord failed(*p.scheduler_);
    EXPECT_THROW(p.scheduler_->Schedule(stuck, true, c.ignore_allocation), std::logic_error);
    const RunRecord alone(*p.scheduler_);
    EXPECT_EQ(failed.now, alone.now);
    EXPECT_EQ(failed.conflicts, alone.conflicts);
    EXPECT_EQ(failed.spans, alone.spans);
    EXPECT_EQ(failed.waits, alone.waits);
    EXPECT_EQ(failed.ready, alone.ready);
    EXPECT_FALSE(alone.waits.empty());
    EXPECT_FALSE(alone.spans.empty());
    if (!c.ignore_allocation) {
      EXPECT_FALSE(alone.conflicts.empty());
    }
  }
}

// One tile loader and no weight loader: the loader issues weight and tile loads in one order of
// first use. The tile the first convolution reads comes after three weight loads in program
// order, and only the first of them is needed at once: the convolution waits for its weight and
// its tile (and at most the act's parameters, which may share a bank), not for the second
// convolution's weights.
TEST(Partition, TileLoadersIssueWeightAndTileLoadsByFirstUse) {
  CodeBuilder b;
  const WBuf w1 = b.LoadWeight(4);
  const InstrId load_w1 = b.Last();
  const WBuf p = b.LoadWeight(4);
  const InstrId load_p = b.Last();
  const WBuf w2 = b.LoadWeight(4);
  const InstrId load_w2 = b.Last();
  const DBuf d = b.LoadTile(2, 2);
  const InstrId load_d = b.Last();
  const ABuf a1 = b.Conv(d, w1);
  const InstrId conv1 = b.Last();
  const DBuf out1 = b.Act(a1, p);
  StoreOf(b, b.Act(b.Conv(out1, w2), p));
  Fixture f(b.code, ArchWithUnits(1, 0, 1, 1, 1, 0));
  Solution s = f.RoundRobin();
  f.partition.Schedule(s, false);
  const auto m = [&f](InstrId id) {
    return static_cast<int64_t>(f.partition.latency_ledger_.traits.at(id).module_latency);
  };
  const int64_t start = f.partition.InstructionSpan().at(conv1).start;
  EXPECT_GE(start, m(load_w1) + m(load_d) + 1);
  EXPECT_LE(start, m(load_w1) + m(load_d) + m(load_p) + 1);
  EXPECT_LT(start, m(load_w1) + m(load_p) + m(load_w2) + m(load_d));
}

// An evaluation's first run keeps only the cycles its instructions started at; the transfer
// lists it sorts are those the first uses and ready cycles of the same run, recording, give:
// loads by first use (unused loads last), stores by ready cycle, ties by id. Room, weights on
// the tile loader (one list of weight and tile loads) and free ports each change the keys.
TEST(Partition, FirstRunSortsTheTransfersByTheKeysARecordingRunLeaves) {
  struct Case {
    const char* name;
    uint64_t seed;
    int blocks;
    Arch arch;
    const char* yaml;
    bool ignore_allocation;
  };
  const std::vector<Case> cases = {
      {"ports", 9, 25, ArchWithUnits(4, 0, 2, 2, 2, 1), "{}", false},
      {"room", 2024, 60, ArchWithUnits(2, 0, 2, 1, 1, 1), "consider_allocation: true", false},
      {"weights on the tile loader", 11, 40, ArchWithUnits(1, 0, 1, 1, 1, 0), "{}", false},
      {"ports ignored", 3, 30, ArchWithUnits(2, 0, 1, 2, 1, 1), "{}", true},
  };
  const std::vector<Module> modules = {Module::LOAD_WEIGHT, Module::LOAD_TILE, Module::STORE_TILE};
  int moved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(RandomCode(c.seed, c.blocks), c.arch, c.yaml);
    Solution s = f.RoundRobin();
    f.partition.Schedule(s, c.ignore_allocation);
    const Partition& p = f.partition;
    const auto fresh = [&p] {
      return std::make_unique<ListScheduler>(
          *p.arch_, *p.config_, p.code_, p.name_, *p.super_conv_, *p.super_conv_groups_,
          *p.comp_traits_, p.dependencies_->Predecessors(), p.dependencies_->Successors(),
          p.buffer_ledger_, p.latency_ledger_, p.scheduler_tables_);
    };
    const auto recording = fresh();
    recording->Schedule(s, true, c.ignore_allocation);
    const auto evaluated = fresh();
    evaluated->DoIt(s, c.ignore_allocation);
    const bool weights_on_tiles = c.arch.weight_load_unit_count == 0;
    for (Module m : modules) {
      SCOPED_TRACE(static_cast<int>(m));
      std::vector<InstrId> expected = recording->TransferList(m);
      if (weights_on_tiles && m == Module::LOAD_WEIGHT) expected.clear();
      if (weights_on_tiles && m == Module::LOAD_TILE) {
        const std::vector<InstrId> weights = recording->TransferList(Module::LOAD_WEIGHT);
        expected.insert(expected.end(), weights.begin(), weights.end());
      }
      const auto key = [&](InstrId id) {
        if (m == Module::STORE_TILE) {
          return recording->ReadyTime().contains(id) ? recording->ReadyTime().at(id) : 0;
        }
        return recording->FirstUse().contains(id) ? recording->FirstUse().at(id)
                                                  : std::numeric_limits<int64_t>::max();
      };
      const std::vector<InstrId> unsorted = expected;
      std::sort(expected.begin(), expected.end(), [&key](InstrId a, InstrId b) {
        return std::make_pair(key(a), a) < std::make_pair(key(b), b);
      });
      if (expected != unsorted) ++moved;
      EXPECT_EQ(evaluated->TransferList(m), expected);
    }
    EXPECT_EQ(evaluated->now_, p.EstimatedTime());
  }
  // The sort is not idle in every list.
  EXPECT_GT(moved, 0);
}

TEST(Partition, FailedScheduleKeepsTheNewSchedulerAndTheSolution) {
  Fixture f(ConvChainCode());
  Solution s = f.RoundRobin();
  s.compute_order.clear();
  s.conflicting_bufs = ConflictMap{{{InstrId{1}, DupOf(buffer::DBuf{1}, 0)}, Span(1, 2)}};
  try {
    f.partition.Schedule(s, true);
    FAIL() << "expected a failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "sub_3: scheduling failed to progress");
  }
  EXPECT_NE(f.partition.scheduler_, nullptr);
  EXPECT_NO_THROW(f.partition.EstimatedTime());
  EXPECT_EQ(s.conflicting_bufs.size(), 1u);
  EXPECT_TRUE(s.waiting_instructions.spans.empty());
}

TEST(Partition, MovedPartitionKeepsItsScheduleAndSchedulesAgain) {
  Fixture f(RandomCode(9, 25));
  Solution s = f.RoundRobin();
  f.partition.Schedule(s, false);
  const int64_t makespan = f.partition.EstimatedTime();
  const auto spans = f.partition.InstructionSpan();

  std::vector<Partition> parts;
  parts.push_back(std::move(f.partition));
  parts.front().part_index_ = 4;
  EXPECT_EQ(parts.front().EstimatedTime(), makespan);
  Partition assigned = std::move(parts.front());
  EXPECT_EQ(assigned.part_index_, 4);
  EXPECT_EQ(assigned.InstructionSpan(), spans);
  Solution again =
      RoundRobinSolution(assigned.code_, f.tables, f.arch, f.config, f.instance_ids, 1);
  assigned.Schedule(again, false);
  EXPECT_EQ(assigned.EstimatedTime(), makespan);
}

// Every list schedule of a random code honours the dependencies, uses each unit for one
// instruction at a time and books every access of a bank on one of its ports.
struct PropertyCase {
  const char* name;
  uint64_t seed;
  int blocks;
  bool ignore_allocation;
  const char* yaml;
  Arch::MemoryPorting porting;
  int bank_size;
};

class PartitionSchedules : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(PartitionSchedules, HonourDependenciesUnitsAndPorts) {
  const PropertyCase& c = GetParam();
  Arch arch = ArchWithUnits(4, 0, 2, 2, 2, 1);
  arch.memory_porting = c.porting;
  arch.data_mem_banks = 6;
  arch.weight_mem_banks = 4;
  arch.data_mem_bank_size = c.bank_size;
  for (uint64_t round = 0; round < 8; ++round) {
    const uint64_t seed = c.seed * 100 + round;
    Fixture f(RandomCode(seed, c.blocks), arch, c.yaml);
    Solution s = f.RoundRobin(seed);
    f.partition.Schedule(s, c.ignore_allocation);
    const Partition& p = f.partition;
    const ListScheduler& ls = *p.scheduler_;
    const ListSchedulerTables& t = ls.Tables();
    const auto& spans = p.InstructionSpan();
    const auto done = [&](InstrId id) {
      const auto& info = t.instrs[t.At(id)];
      return spans.at(id).start + info.module_latency + info.data_latency;
    };
    const auto is_load = [&](InstrId id) {
      const Module m = t.instrs[t.At(id)].module;
      return m == Module::LOAD_TILE || m == Module::LOAD_WEIGHT;
    };

    int64_t last = 0;
    for (InstrId id : p.code_.program_order) {
      if (t.instrs[t.At(id)].is_merge) {
        EXPECT_FALSE(spans.contains(id));
        continue;
      }
      ASSERT_TRUE(spans.contains(id)) << "seed " << seed << " " << id;
      if (!is_load(id)) last = std::max(last, done(id));
      for (InstrId pred : p.dependencies_->Predecessors().at(id)) {
        if (is_load(pred)) {
          // Late placement ends a load before its first reader starts.
          EXPECT_LT(spans.at(pred).end, spans.at(id).start) << "seed " << seed;
        } else {
          EXPECT_GE(spans.at(id).start, done(pred)) << "seed " << seed;
        }
      }
    }
    EXPECT_GE(p.EstimatedTime(), last);

    for (Module m : {Module::CONVOLUTION, Module::ACTIVATION, Module::STORE_TILE}) {
      for (int u = 0; u < CountOf(arch, m); ++u) {
        std::vector<Span> busy;
        for (uint32_t i : ls.UnitOf(Unit{m, u}).instrs) busy.push_back(spans.at(t.ids[i]));
        std::sort(busy.begin(), busy.end(),
                  [](const Span& a, const Span& b) { return a.start < b.start; });
        for (size_t k = 1; k < busy.size(); ++k) {
          EXPECT_LT(busy[k - 1].end, busy[k].start) << "seed " << seed << " unit " << u;
        }
      }
    }

    if (c.ignore_allocation) continue;
    std::map<std::tuple<Memory, int>, std::vector<Span>> bookings;
    for (Memory memory : {Memory::DATA_MEM, Memory::WEIGHT_MEM}) {
      const int banks = memory == Memory::DATA_MEM ? arch.data_mem_banks : arch.weight_mem_banks;
      for (int bank = 0; bank < banks; ++bank) {
        for (int port = 0; port < ls.PortsPerBank(); ++port) {
          const std::vector<Span>& list = ls.PortBookings({memory, bank}, port);
          for (size_t k = 1; k < list.size(); ++k) {
            EXPECT_LT(list[k - 1].end, list[k].start) << "seed " << seed;
          }
          auto& all = bookings[{memory, bank}];
          all.insert(all.end(), list.begin(), list.end());
        }
      }
    }
    // Every access of a started non-load instruction holds a booking of its span.
    const auto booked = [&](const Instance& n, const Span& span) {
      const auto& list = bookings.at(s.bank_of.at(n));
      return std::find(list.begin(), list.end(), span) != list.end();
    };
    for (InstrId id : p.code_.program_order) {
      const uint32_t i = t.At(id);
      if (t.instrs[i].is_merge || is_load(id)) continue;
      const Span span = spans.at(id);
      for (uint32_t b : t.destinations.Row(i)) {
        for (auto dup : s.duplicates.at(t.buffers[b])) {
          EXPECT_TRUE(booked(DupOf(t.buffers[b], dup), span)) << "seed " << seed;
        }
      }
      for (uint32_t b : t.sources.Row(i)) {
        const std::optional<Instance> n = ls.InstanceOf(id, t.buffers[b]);
        ASSERT_TRUE(n.has_value());
        EXPECT_TRUE(booked(*n, span)) << "seed " << seed;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Random, PartitionSchedules,
    ::testing::Values(PropertyCase{"Units", 1, 20, true, "{}", Arch::OnePort, 4096},
                      PropertyCase{"OnePort", 2, 20, false, "{}", Arch::OnePort, 4096},
                      PropertyCase{"TwoPorts", 3, 30, false, "{}", Arch::TrueDualPort, 4096},
                      PropertyCase{"Room", 4, 30, false, "{consider_allocation: true}",
                                   Arch::OnePort, 12},
                      PropertyCase{"ActOverlap", 5, 20, false, "{prefer_act_setup_overlap: true}",
                                   Arch::SimpleDualPort, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PartitionSchedules, AreDeterministic) {
  const Code code = RandomCode(77, 40);
  int64_t makespan = -1;
  std::unordered_map<InstrId, Span> spans;
  ConflictMap conflicts;
  for (int run = 0; run < 3; ++run) {
    Fixture f(code);
    Solution s = f.RoundRobin(11);
    f.partition.Schedule(s, false);
    if (run == 0) {
      makespan = f.partition.EstimatedTime();
      spans = f.partition.InstructionSpan();
      conflicts = f.partition.GetConflictingBuffers();
      continue;
    }
    EXPECT_EQ(f.partition.EstimatedTime(), makespan);
    EXPECT_EQ(f.partition.InstructionSpan(), spans);
    EXPECT_EQ(f.partition.GetConflictingBuffers(), conflicts);
  }
}

// Fixed seeds, fixed results: the makespan and the fingerprint of every evaluation, as the
// list scheduler gave them before its evaluation was made faster. Each solution is evaluated
// on a fresh partition and again after another solution was evaluated on the same one. The
// rows with few banks, small banks or few accumulator banks keep instructions waiting on busy
// ports of several banks, on room and on accumulators for many cycles.
struct GoldenCase {
  const char* name;
  uint64_t seed;
  int blocks;
  bool ignore_allocation;
  const char* yaml;
  Arch::MemoryPorting porting;
  int bank_size;
  int data_banks;
  int weight_banks;
  int acc_banks_per_conv;  // 0: the preset's
  int64_t makespan;
  uint64_t fingerprint;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class PartitionGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(PartitionGolden, SchedulesKeepTheirFixedSeedResults) {
  const GoldenCase& c = GetParam();
  Arch arch = ArchWithUnits(4, 0, 2, 2, 2, 1);
  arch.memory_porting = c.porting;
  arch.data_mem_banks = c.data_banks;
  arch.weight_mem_banks = c.weight_banks;
  arch.data_mem_bank_size = c.bank_size;
  if (c.acc_banks_per_conv > 0) arch.acc_mem_banks_per_conv = c.acc_banks_per_conv;
  Fixture f(RandomCode(c.seed, c.blocks), arch, c.yaml);
  const Solution base = f.RoundRobin(c.seed);
  Solution s = base;
  f.partition.Schedule(s, c.ignore_allocation);
  EXPECT_EQ(f.partition.EstimatedTime(), c.makespan);
  EXPECT_EQ(test::ScheduleFingerprint(f.partition, s), c.fingerprint);

  Solution other = f.RoundRobin(c.seed + 1);
  f.partition.Schedule(other, c.ignore_allocation);
  Solution again = base;
  f.partition.Schedule(again, c.ignore_allocation);
  EXPECT_EQ(f.partition.EstimatedTime(), c.makespan);
  EXPECT_EQ(test::ScheduleFingerprint(f.partition, again), c.fingerprint);
}

constexpr const char* kRoom = "{consider_allocation: true}";

INSTANTIATE_TEST_SUITE_P(
    FixedSeeds, PartitionGolden,
    ::testing::Values(GoldenCase{"Units", 11, 300, true, "{}", Arch::OnePort, 4096, 6, 4, 0, 5013,
                                 1370346784677821480u},
                      GoldenCase{"OnePort", 12, 300, false, "{}", Arch::OnePort, 4096, 6, 4, 0,
                                 7338, 17614037412831458614u},
                      GoldenCase{"TwoPorts", 13, 300, false, "{}", Arch::TrueDualPort, 4096, 6, 4,
                                 0, 6000, 9927297607375364656u},
                      GoldenCase{"Room", 14, 300, false, kRoom, Arch::OnePort, 12, 6, 4, 0, 18062,
                                 7282216360251477570u},
                      GoldenCase{"ActOverlap", 15, 300, false, "{prefer_act_setup_overlap: true}",
                                 Arch::SimpleDualPort, 4096, 6, 4, 0, 7294, 10779840728203310085u},
                      GoldenCase{"TwoWeightBanks", 16, 300, false, "{}", Arch::OnePort, 4096, 6, 2,
                                 0, 8279, 8802182726571732691u},
                      GoldenCase{"FewBanksTwoPorts", 17, 300, false, "{}", Arch::TrueDualPort, 4096,
                                 4, 2, 0, 5588, 9330591644894860300u},
                      GoldenCase{"RoomFewBanks", 18, 300, false, kRoom, Arch::OnePort, 16, 4, 2, 0,
                                 19936, 11677945842826621099u},
                      GoldenCase{"OneAccBank", 19, 300, false, "{}", Arch::OnePort, 4096, 6, 4, 1,
                                 6827, 13690126127362014150u},
                      GoldenCase{"OneAccBankUnits", 20, 300, true, "{}", Arch::OnePort, 4096, 6, 4,
                                 1, 6863, 3411008467848079771u},
                      GoldenCase{"RoomOneAccBank", 21, 300, false, kRoom, Arch::SimpleDualPort, 12,
                                 6, 2, 1, 20887, 10300957985585306505u}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::compile::schedule
