// The list scheduler on small codes: the worked chain of a load, a max-pool and a store, late
// placement of loads, act-unit setup overlap, interconnect groups starting together,
// accumulator banks, room and its overcommit, ports, conflicts and the failure to progress.
#include "virtual/scheduling/list_scheduler.h"
#include "support/check_failure.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"
#include "virtual/def_use_graph.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/instruction_dependency.h"
#include "virtual/scheduling/latency_ledger.h"
#include "virtual/scheduling/super_conv_ledger.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using Bank = std::tuple<Memory, int>;

constexpr Unit kLoadT0{Module::LOAD_TILE, 0};
constexpr Unit kLoadW0{Module::LOAD_WEIGHT, 0};
constexpr Unit kStore0{Module::STORE_TILE, 0};
constexpr Unit kAct0{Module::ACTIVATION, 0};
constexpr Unit kAct1{Module::ACTIVATION, 1};
constexpr Unit kConv0{Module::CONVOLUTION, 0};
constexpr Unit kConv1{Module::CONVOLUTION, 1};

// Everything a list scheduler borrows, built from one code; latencies can be overridden.
struct Problem {
  Problem(const Code& c, const Arch& a, const std::string& yaml = "{}")
      : code(c), arch(a), config(SchedulerConfigOf(yaml)), def_use(code), latency(arch) {
    ledger.Populate(code);
    latency.Populate(code);
    PopulateSuperConvs(code, def_use, ledger, super_conv_ids, group_ids, super_convs, groups,
                       traits);
    deps = std::make_unique<InstructionDependency>(code, def_use, super_convs, traits);
  }

  void SetLatency(InstrId id, int32_t module, int32_t data) {
    latency.traits[id] = LatencyLedger::Traits{module, data};
  }

  std::unique_ptr<ListScheduler> Scheduler() const {
    return std::make_unique<ListScheduler>(arch, config, code, name, super_convs, groups, traits,
                                           deps->Predecessors(), deps->Successors(), ledger,
                                           latency);
  }

  // Copy 0 of every data and weight buffer; banks as given, others unset.
  Solution BaseSolution(const std::map<XBuf, Bank>& banks = {}) const {
    Solution s;
    for (const XBuf& b : ledger.root_buffers_) {
      if (buffer::BufType(b) == Memory::ACC_MEM) continue;
      s.duplicates[b] = {0};
    }
    for (const auto& [b, bank] : banks) s.bank_of[DupOf(b, 0)] = bank;
    return s;
  }

  // The base solution with every load and store on unit 0 of its kind.
  Solution MoversOnUnitZero(const std::map<XBuf, Bank>& banks = {}) const {
    Solution s = BaseSolution(banks);
    for (InstrId id : code.program_order) {
      const Module m = instructions::ModuleType(code.instructions.at(id).first);
      if (m == Module::LOAD_TILE) s.non_conv_unit_of[id] = kLoadT0;
      if (m == Module::LOAD_WEIGHT) s.non_conv_unit_of[id] = kLoadW0;
      if (m == Module::STORE_TILE) s.non_conv_unit_of[id] = kStore0;
    }
    return s;
  }

  Code code;
  Arch arch;
  SchedulerConfig config;
  std::string name = "sub_7";
  DefUseGraph def_use;
  BufferLedger ledger;
  LatencyLedger latency;
  IdGen<SuperConv> super_conv_ids;
  IdGen<SuperConvGroup> group_ids;
  SuperConvs super_convs;
  SuperConvGroups groups;
  CompTraitsMap traits;
  std::unique_ptr<InstructionDependency> deps;
};

Arch SmallArch() { return ArchWithUnits(2, 0, 2, 1, 1, 1); }

DBuf MaxPool(CodeBuilder& b, DBuf in) {
  instructions::RunMaxPool mp;
  mp.dest = b.NewData();
  mp.dbuf = in;
  mp.toh = 1;
  mp.tow = 1;
  mp.ph = 1;
  mp.pw = 1;
  return b.Append(mp).dest;
}

void StoreOf(CodeBuilder& b, DBuf d) {
  instructions::StoreTile s;
  s.databuf = d;
  s.h = 1;
  s.w = 2;
  b.Append(s);
}

// A tile load, a max-pool of it and a store of the result, with latencies (m, d) of (4, 2),
// (5, 1) and (4, 0), on one unit each.
struct Chain {
  explicit Chain(const std::string& yaml = "{}") : Chain(SmallArch(), yaml) {}
  Chain(const Arch& arch, const std::string& yaml) : problem(Build(), arch, yaml) {
    problem.SetLatency(load, 4, 2);
    problem.SetLatency(pool, 5, 1);
    problem.SetLatency(store, 4, 0);
    solution =
        problem.BaseSolution({{loaded, {Memory::DATA_MEM, 0}}, {pooled, {Memory::DATA_MEM, 1}}});
    solution.non_conv_unit_of[load] = kLoadT0;
    solution.non_conv_unit_of[pool] = kAct0;
    solution.non_conv_unit_of[store] = kStore0;
    solution.compute_order = {pool};
  }

  Code Build() {
    CodeBuilder b;
    loaded = b.LoadTile(2, 3);
    pooled = MaxPool(b, loaded);
    StoreOf(b, pooled);
    load = b.At(0);
    pool = b.At(1);
    store = b.At(2);
    return b.code;
  }

  DBuf loaded, pooled;
  InstrId load, pool, store;
  Problem problem;
  Solution solution;
};

TEST(ListScheduler, WorkedChain) {
  Chain chain;
  auto ls = chain.problem.Scheduler();
  ls->DoIt(chain.solution, true);
  EXPECT_EQ(ls->now_, 16);
  EXPECT_EQ(ls->spans_.at(chain.pool), Span(6, 10));
  EXPECT_EQ(ls->spans_.at(chain.store), Span(12, 15));
  // The load ran [0, 3] and completed at 6; late placement gives it the 6 cycles before the
  // max-pool.
  EXPECT_EQ(ls->spans_.at(chain.load), Span(0, 5));
  EXPECT_EQ(ls->ReadyAt().at(chain.pool), 6);
  EXPECT_EQ(ls->ReadyAt().at(chain.store), 12);
  EXPECT_FALSE(ls->ReadyAt().contains(chain.load));
  EXPECT_EQ(ls->UnitOf(kStore0).instrs.size(), 1u);
  // The max-pool was found waiting by the sweeps at 0 and at the load unit's free cycle 4.
  EXPECT_EQ(ls->PredWait().at(chain.pool), Span(0, 4));
}

// A scheduler may take over the storage of one built on the tables of another code. Of the
// worked chain with other latencies (the same number of instructions), what it keeps must not
// leak into its run: each order of the two gives the schedule a fresh scheduler gives.
// A per-instruction table against a map of what it should hold, through sets, clearings (past
// the point where the table's clearing marks wrap around), resets and storage swaps.
template <typename T>
void CheckInstrTableAgainstAMap(const std::vector<T>& values) {
  Chain chain;
  const ListSchedulerTables tables(chain.problem.code, chain.problem.super_convs,
                                   chain.problem.traits, chain.problem.deps->Predecessors(),
                                   chain.problem.deps->Successors(), chain.problem.ledger,
                                   chain.problem.latency);
  const uint32_t n = static_cast<uint32_t>(tables.InstrCount());
  ASSERT_EQ(n, 3u);
  InstrTable<T> table(values[0]);
  InstrTable<T> other(values[0]);
  table.Reset(tables);
  other.Reset(tables);
  std::map<uint32_t, T> model;
  const auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(table.size(), model.size());
    EXPECT_EQ(table.empty(), model.empty());
    for (uint32_t i = 0; i < n; ++i) {
      const auto it = model.find(i);
      ASSERT_EQ(table.Has(i), it != model.end()) << "entry " << i;
      EXPECT_EQ(table.contains(tables.ids[i]), it != model.end());
      if (it == model.end()) {
        EXPECT_THROW(table.at(tables.ids[i]), std::out_of_range);
        continue;
      }
      EXPECT_EQ(table.Get(i), it->second);
      EXPECT_EQ(table.at(tables.ids[i]), it->second);
    }
    std::vector<std::pair<InstrId, T>> seen;
    table.ForEach([&seen](InstrId id, const T& v) { seen.emplace_back(id, v); });
    std::vector<std::pair<InstrId, T>> expected;
    for (uint32_t i : tables.in_program_order) {
      if (const auto it = model.find(i); it != model.end())
        expected.emplace_back(tables.ids[i], it->second);
    }
    EXPECT_EQ(seen, expected);
  };
  // Each step: what it does, the entry and the value it sets.
  struct Step {
    enum { kSet, kSetIfAbsent, kSetAbsent, kClear, kClearMany, kReset, kSwap } op;
    uint32_t i = 0;
    size_t value = 0;
  };
  const std::vector<Step> steps = {{Step::kSet, 0, 1},
                                   {Step::kSet, 2, 2},
                                   {Step::kSet, 0, 3},
                                   {Step::kSetIfAbsent, 0, 4},
                                   {Step::kSetIfAbsent, 1, 5},
                                   {Step::kClear},
                                   {Step::kSetIfAbsent, 1, 1},
                                   {Step::kSetAbsent, 2, 3},
                                   {Step::kSetAbsent, 0, 2},
                                   {Step::kClear},
                                   {Step::kSetAbsent, 1, 4},
                                   {Step::kClear},
                                   {Step::kSet, 2, 2},
                                   {Step::kClearMany, 0, 0},
                                   {Step::kSet, 1, 3},
                                   {Step::kClearMany, 1, 0},
                                   {Step::kReset},
                                   {Step::kSet, 0, 5},
                                   {Step::kSwap},
                                   {Step::kSet, 1, 4},
                                   {Step::kClearMany, 2, 0},
                                   {Step::kSet, 2, 1},
                                   {Step::kReset},
                                   {Step::kSet, 1, 2}};
  for (size_t s = 0; s < steps.size(); ++s) {
    const Step& step = steps[s];
    const T& value = values[step.value % values.size()];
    switch (step.op) {
      case Step::kSet:
        table.Set(step.i, value);
        model.insert_or_assign(step.i, value);
        break;
      case Step::kSetIfAbsent:
        EXPECT_EQ(table.SetIfAbsent(step.i, value), model.count(step.i) == 0);
        model.emplace(step.i, value);
        break;
      case Step::kSetAbsent:
        // Only ever asked of an entry the model does not hold.
        ASSERT_EQ(model.count(step.i), 0u) << "step " << s;
        table.SetAbsent(step.i, value);
        model.emplace(step.i, value);
        break;
      case Step::kClear:
        table.Clear();
        model.clear();
        break;
      case Step::kClearMany:
        // Entries 0..2 other than step.i are set once and then left through 70,000 clearings of
        // step.i's entry: they must stay absent whatever marks the clearings went through.
        for (uint32_t i = 0; i < n; ++i) {
          if (i != step.i) table.Set(i, value);
        }
        table.Clear();
        for (int k = 0; k < 70000; ++k) {
          table.Set(step.i, value);
          table.Clear();
          for (uint32_t i = 0; i < n; ++i) {
            ASSERT_FALSE(table.Has(i)) << "clearing " << k << ", entry " << i;
          }
        }
        model.clear();
        break;
      case Step::kReset:
        table.Reset(tables);
        model.clear();
        break;
      case Step::kSwap:
        // The storage goes over to the other table; both are reset before use.
        table.Swap(other);
        table.Reset(tables);
        other.Reset(tables);
        model.clear();
        break;
    }
    check("step " + std::to_string(s));
  }
}

TEST(InstrTable, HoldsWhatAMapWouldThroughClearingsResetsAndSwaps) {
  CheckInstrTableAgainstAMap<int64_t>({-7, 0, 12, std::numeric_limits<int64_t>::min(), 40});
  CheckInstrTableAgainstAMap<Span>({Span(0, 0), Span(3, 9), Span(-4, -4, true), Span(5, 6)});
}

// The tables number the instructions of each unit kind together, and every record at a
// position is that of the instruction the position names: on the worked chain (whose numbering
// is not program order) and on generated codes of loads, convolution chains, acts, merges and
// stores.
TEST(ListSchedulerTables, NumberEachUnitKindTogetherInProgramOrder) {
  struct Case {
    uint64_t seed;  // 0: the worked chain
    int blocks;
  };
  for (const Case& c : {Case{0, 0}, Case{3, 20}, Case{11, 60}, Case{2024, 300}}) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const Problem p = c.seed == 0 ? Problem(Chain().problem.code, SmallArch())
                                  : Problem(RandomCode(c.seed, c.blocks), SmallArch());
    const ListSchedulerTables t(p.code, p.super_convs, p.traits, p.deps->Predecessors(),
                                p.deps->Successors(), p.ledger, p.latency);
    const std::vector<InstrId> program(p.code.program_order.begin(), p.code.program_order.end());
    const size_t n = program.size();
    ASSERT_EQ(t.InstrCount(), n);
    ASSERT_EQ(t.in_program_order.size(), n);
    std::vector<uint32_t> rank(n, UINT32_MAX);
    for (uint32_t r = 0; r < n; ++r) {
      const uint32_t i = t.in_program_order[r];
      ASSERT_LT(i, n);
      ASSERT_EQ(rank[i], UINT32_MAX) << "position " << i << " named twice";
      rank[i] = r;
      EXPECT_EQ(t.ids[i], program[r]);
      EXPECT_EQ(t.IndexOf(program[r]), i);
      EXPECT_EQ(t.At(program[r]), i);
    }
    EXPECT_EQ(t.IndexOf(InstrId{987654321}), ListSchedulerTables::kNone);
    EXPECT_THROW(t.At(InstrId{987654321}), std::out_of_range);

    // The instructions one kind of unit may run hold consecutive positions, in program order
    // (a weight load may run on a tile loader, a depthwise convolution on a convolution unit).
    std::map<Module, std::pair<uint32_t, uint32_t>> span_of;
    for (uint32_t i = 0; i < n; ++i) {
      Module m = instructions::ModuleType(p.code.instructions.at(t.ids[i]).first);
      if (m == Module::LOAD_WEIGHT) m = Module::LOAD_TILE;
      if (m == Module::DW_CONVOLUTION) m = Module::CONVOLUTION;
      const auto [it, fresh] = span_of.try_emplace(m, i, i);
      if (!fresh) {
        EXPECT_EQ(it->second.second + 1, i) << "kind " << static_cast<int>(m) << " split";
        EXPECT_LT(rank[it->second.second], rank[i]);
        it->second.second = i;
      }
    }
    if (c.seed != 0) {
      EXPECT_NE(t.in_program_order.front(), 0u) << "numbered as program order";
    }

    // Each position's records are those of its instruction.
    const auto positions = [&t](const std::set<InstrId>& ids) {
      std::vector<uint32_t> v;
      for (InstrId id : ids) v.push_back(t.At(id));
      return v;
    };
    const auto buffers = [&t](const std::set<XBuf>& set) {
      std::vector<uint32_t> v;
      for (const XBuf& b : set) v.push_back(t.BufferIndexOf(b));
      return v;
    };
    const auto row = [](IndexRange r) { return std::vector<uint32_t>(r.begin(), r.end()); };
    const std::set<InstrId> none;
    std::vector<uint32_t> transfers[3];
    for (InstrId id : program) {
      const uint32_t i = t.At(id);
      SCOPED_TRACE("instruction " + std::to_string(id.value));
      const auto& info = t.instrs[i];
      EXPECT_EQ(info.module, instructions::ModuleType(p.code.instructions.at(id).first));
      EXPECT_EQ(info.module_latency, p.latency.traits.at(id).module_latency);
      EXPECT_EQ(info.data_latency, p.latency.traits.at(id).data_latency);
      const auto preds = p.deps->Predecessors().find(id);
      const auto succs = p.deps->Successors().find(id);
      const std::set<InstrId>& pred_set =
          preds == p.deps->Predecessors().end() ? none : preds->second;
      const std::set<InstrId>& succ_set =
          succs == p.deps->Successors().end() ? none : succs->second;
      EXPECT_EQ(t.num_predecessors[i], pred_set.size());
      EXPECT_EQ(row(t.Row(t.rows[i], ListSchedulerTables::kPredecessors)), positions(pred_set));
      EXPECT_EQ(row(t.Row(t.rows[i], ListSchedulerTables::kSuccessors)), positions(succ_set));
      EXPECT_EQ(row(t.successors.Row(i)), positions(succ_set));
      EXPECT_EQ(row(t.Row(t.rows[i], ListSchedulerTables::kSources)),
                buffers(p.ledger.instr_reads_.at(id)));
      EXPECT_EQ(row(t.Row(t.rows[i], ListSchedulerTables::kDestinations)),
                buffers(p.ledger.instr_writes_.at(id)));
      EXPECT_EQ(t.rows[i].first_source, t.sources.RowStart(i));
      EXPECT_EQ(t.first_item[i], t.rows[i].bounds[0]);
      const int m = static_cast<int>(info.module);
      if (m >= 0 && m < 3) transfers[m].push_back(i);
    }
    for (int m = 0; m < 3; ++m) EXPECT_EQ(t.transfers[m], transfers[m]) << "module " << m;
  }
}

TEST(ListScheduler, ABufferWithoutProducersOrConsumersInTheLedgerFailsEveryRun) {
  // Which count the ledger lacks, and for which buffer of the chain.
  struct Case {
    bool producers;
    bool loaded;
  };
  for (const Case& c :
       {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << (c.producers ? "producers of " : "consumers of ")
                                    << (c.loaded ? "the load's buffer" : "the max-pool's buffer"));
    Chain chain;
    auto& counts = c.producers ? chain.problem.ledger.buffer_producers_
                               : chain.problem.ledger.buffer_consumers_;
    ASSERT_EQ(counts.erase(c.loaded ? XBuf(chain.loaded) : XBuf(chain.pooled)), 1u);
    auto ls = chain.problem.Scheduler();
    // Every run fails the same way, also once the scheduler holds what it learnt of the code.
    for (int run = 0; run < 3; ++run) {
      try {
        if (run == 1) {
          ls->Schedule(chain.solution, true, true);
        } else {
          ls->DoIt(chain.solution, run == 0);
        }
        FAIL() << "run " << run << " expected a failure";
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "unordered_map::at") << "run " << run;
      }
    }
  }
}

// A ledger that counts fewer producers or consumers of the max-pool's buffer than the chain
// has ends the run at the finish that takes the count below 0: with loads free, with room
// ignored and with room accounted.
TEST(ListSchedulerDeathTest, ACountTakenBelowZeroByAFinishEndsTheProcess) {
  struct Case {
    bool producers;
    const char* yaml;
    bool ignore_loads;
    bool ignore_allocation;
  };
  for (const Case& c :
       {Case{true, "{}", true, true}, Case{true, "{}", false, true},
        Case{true, "{consider_allocation: true}", false, false}, Case{false, "{}", true, true},
        Case{false, "{}", false, true}, Case{false, "{consider_allocation: true}", false, false}}) {
    SCOPED_TRACE(testing::Message() << (c.producers ? "producers, " : "consumers, ") << c.yaml
                                    << (c.ignore_loads ? ", loads free" : "")
                                    << (c.ignore_allocation ? ", room ignored" : ""));
    Chain chain(SmallArch(), c.yaml);
    auto& counts = c.producers ? chain.problem.ledger.buffer_producers_
                               : chain.problem.ledger.buffer_consumers_;
    counts.at(XBuf(chain.pooled)).clear();
    auto ls = chain.problem.Scheduler();
    EXPECT_CHECK_FAILURE(ls->Schedule(chain.solution, c.ignore_loads, c.ignore_allocation),
                         c.producers
                             ? "Check failed: producers_pending_\\[DupOf\\(buf, dup\\)\\] >= 0"
                             : "Check failed: consumers_pending_\\.at\\(instance\\) >= 0");
  }
}

TEST(ListScheduler, TakingOverASchedulerOfOtherTablesKeepsNoneOfTheirLatencies) {
  struct Latencies {
    int32_t load_m, load_d, pool_m, pool_d, store_m;
  };
  const Latencies kWorked{4, 2, 5, 1, 4};
  const Latencies kOther{2, 1, 7, 3, 1};
  const auto chain_with = [](const Latencies& l) {
    auto chain = std::make_unique<Chain>();
    chain->problem.SetLatency(chain->load, l.load_m, l.load_d);
    chain->problem.SetLatency(chain->pool, l.pool_m, l.pool_d);
    chain->problem.SetLatency(chain->store, l.store_m, 0);
    return chain;
  };
  const auto tables_of = [](const Problem& p) {
    return std::make_shared<const ListSchedulerTables>(p.code, p.super_convs, p.traits,
                                                       p.deps->Predecessors(), p.deps->Successors(),
                                                       p.ledger, p.latency);
  };
  const auto scheduler_of = [&tables_of](const Problem& p, ListScheduler* previous) {
    return std::make_unique<ListScheduler>(
        p.arch, p.config, p.code, p.name, p.super_convs, p.groups, p.traits, p.deps->Predecessors(),
        p.deps->Successors(), p.ledger, p.latency, tables_of(p), previous);
  };
  for (const bool ignore_allocation : {true, false}) {
    for (const auto& [first, second] : {std::pair{kWorked, kOther}, std::pair{kOther, kWorked}}) {
      SCOPED_TRACE(testing::Message() << "ignore_allocation " << ignore_allocation
                                      << ", second pool latency " << second.pool_m);
      const auto a = chain_with(first);
      const auto b = chain_with(second);
      auto earlier = scheduler_of(a->problem, nullptr);
      earlier->DoIt(a->solution, ignore_allocation);
      auto taken_over = scheduler_of(b->problem, earlier.get());
      taken_over->DoIt(b->solution, ignore_allocation);
      auto fresh = scheduler_of(b->problem, nullptr);
      fresh->DoIt(b->solution, ignore_allocation);
      EXPECT_EQ(taken_over->now_, fresh->now_);
      EXPECT_EQ(taken_over->spans_, fresh->spans_);
      EXPECT_EQ(taken_over->spans_.at(b->pool).Duration(), second.pool_m);
    }
  }
}

TEST(ListScheduler, WorkedChainWithLoadsFree) {
  Chain chain;
  auto ls = chain.problem.Scheduler();
  ls->Schedule(chain.solution, true, true);
  EXPECT_EQ(ls->spans_.at(chain.pool), Span(0, 4));
  EXPECT_EQ(ls->spans_.at(chain.store), Span(6, 9));
  EXPECT_FALSE(ls->spans_.contains(chain.load));
  EXPECT_EQ(ls->FirstUse().at(chain.load), 0);
  EXPECT_EQ(ls->now_, 10);
}

TEST(ListScheduler, WorkedChainWithPortsKeepsALoadWithoutALaterWindow) {
  Chain chain;
  auto ls = chain.problem.Scheduler();
  ls->DoIt(chain.solution, false);
  EXPECT_EQ(ls->now_, 16);
  // The max-pool reads the load's bank from cycle 6: no 6-cycle window ends later than 5.
  EXPECT_EQ(ls->spans_.at(chain.load), Span(0, 3));
  EXPECT_THAT(ls->PortBookings({Memory::DATA_MEM, 0}, 0), ElementsAre(Span(0, 3), Span(6, 10)));
  EXPECT_THAT(ls->PortBookings({Memory::DATA_MEM, 1}, 0), ElementsAre(Span(6, 10), Span(12, 15)));
  EXPECT_EQ(ls->InstanceOf(chain.pool, chain.loaded), DupOf(chain.loaded, 0));
  EXPECT_EQ(ls->reads_.at(DupOf(chain.loaded, 0)), 1);
  EXPECT_FALSE(ls->reads_.contains(DupOf(chain.pooled, 7)));
}

// Every run its caller can read lists each booking on its port: with loads free or not, and
// after both runs of DoIt (whose first run keeps no lists).
TEST(ListScheduler, RunsListTheBookingsTheirCallerReads) {
  struct Case {
    const char* name;
    bool loads_free;
    bool do_it;
    std::vector<Span> load_bank;
    std::vector<Span> pool_bank;
  };
  const std::vector<Case> cases = {
      {"loads free", true, false, {Span(0, 4)}, {Span(0, 4), Span(6, 9)}},
      {"loads booked", false, false, {Span(0, 3), Span(6, 10)}, {Span(6, 10), Span(12, 15)}},
      {"both runs", false, true, {Span(0, 3), Span(6, 10)}, {Span(6, 10), Span(12, 15)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    auto ls = chain.problem.Scheduler();
    if (c.do_it) {
      ls->DoIt(chain.solution, false);
    } else {
      ls->Schedule(chain.solution, c.loads_free, false);
    }
    EXPECT_EQ(ls->PortBookings({Memory::DATA_MEM, 0}, 0), c.load_bank);
    EXPECT_EQ(ls->PortBookings({Memory::DATA_MEM, 1}, 0), c.pool_bank);
  }
}

// What a run leaves per instruction does not depend on the runs the scheduler made before: a
// sequence of runs ends with the tables of a fresh scheduler making only its last run.
TEST(ListScheduler, RunsInARowLeaveTheTablesOfTheirLastRunAlone) {
  struct Run {
    bool do_it;
    bool loads_free;
    bool ignore_allocation;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
  };
  const std::vector<Case> cases = {
      {"both runs twice", {{true, false, false}, {true, false, false}}},
      {"loads booked, then free", {{false, false, false}, {false, true, false}}},
      {"loads free, then booked", {{false, true, true}, {false, false, false}}},
      {"both runs, then loads free without ports", {{true, false, false}, {false, true, true}}},
      {"three runs", {{false, true, false}, {true, false, true}, {false, false, false}}},
  };
  const auto run = [](ListScheduler& ls, const Solution& solution, const Run& r) {
    if (r.do_it) {
      ls.DoIt(solution, r.ignore_allocation);
    } else {
      ls.Schedule(solution, r.loads_free, r.ignore_allocation);
    }
  };
  const auto entries = [](const auto& table) {
    std::map<InstrId, std::string> out;
    table.ForEach([&out](InstrId id, const auto& value) {
      std::ostringstream text;
      text << value;
      out.emplace(id, text.str());
    });
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    auto ls = chain.problem.Scheduler();
    for (const Run& r : c.runs) run(*ls, chain.solution, r);
    auto fresh = chain.problem.Scheduler();
    run(*fresh, chain.solution, c.runs.back());
    EXPECT_EQ(entries(ls->FirstUse()), entries(fresh->FirstUse()));
    EXPECT_EQ(entries(ls->ReadyTime()), entries(fresh->ReadyTime()));
    EXPECT_EQ(ls->FirstUse().size(), fresh->FirstUse().size());
    EXPECT_EQ(ls->ReadyTime().size(), fresh->ReadyTime().size());
    EXPECT_EQ(ls->spans_, fresh->spans_);
  }
}

// An instruction started twice by hand keeps the first use it gave its predecessor, and its
// successor becomes ready after the later completion.
TEST(ListScheduler, StartByHandTwiceKeepsTheFirstUse) {
  Chain chain;
  auto ls = chain.problem.Scheduler();
  ls->Prepare(chain.solution, true);
  ListScheduler::ReadChoice choice;
  ListScheduler::UnitState state;
  ls->DoSingleSchedule(chain.pool, kAct0, true, true, false, chain.solution, &state, choice);
  EXPECT_EQ(ls->ReadyTime().at(chain.store), 6);
  ls->now_ = 7;
  ls->DoSingleSchedule(chain.pool, kAct0, true, true, false, chain.solution, &state, choice);
  EXPECT_EQ(ls->FirstUse().at(chain.load), 0);
  EXPECT_EQ(ls->FirstUse().size(), 1u);
  EXPECT_EQ(ls->ReadyTime().at(chain.store), 13);
  // The max-pool's own entry from the preparation, and the store's.
  EXPECT_EQ(ls->ReadyTime().size(), 2u);
}

// A start by hand after a run goes on from the first uses and ready times the run left, whether
// or not they were read before it: the max-pool, started again at cycle 20, keeps the load's
// first use at 0 and makes the store (started at 6) ready after its new completion.
TEST(ListScheduler, StartByHandAfterARunGoesOnFromItsTimes) {
  for (const bool read_before : {false, true}) {
    SCOPED_TRACE(read_before ? "read before" : "not read before");
    Chain chain;
    auto ls = chain.problem.Scheduler();
    ls->Schedule(chain.solution, true, true);
    if (read_before) {
      EXPECT_EQ(ls->FirstUse().at(chain.load), 0);
      EXPECT_EQ(ls->ReadyTime().at(chain.store), 6);
    }
    ListScheduler::ReadChoice choice;
    ListScheduler::UnitState state;
    ls->now_ = 20;
    ls->DoSingleSchedule(chain.pool, kAct0, true, true, false, chain.solution, &state, choice);
    EXPECT_EQ(ls->FirstUse().at(chain.load), 0);
    EXPECT_EQ(ls->FirstUse().at(chain.pool), 6);
    EXPECT_EQ(ls->FirstUse().size(), 2u);
    EXPECT_EQ(ls->ReadyTime().at(chain.store), 26);
    // Ready at once after the free load.
    EXPECT_EQ(ls->ReadyTime().at(chain.pool), 0);
    EXPECT_EQ(ls->ReadyTime().size(), 2u);
  }
}

// Starting one instruction by hand adds the copy of each buffer it reads to the choices of the
// group, after those made before.
TEST(ListScheduler, StartByHandAddsTheCopiesItReadsToTheChoices) {
  for (const bool earlier_choice : {false, true}) {
    SCOPED_TRACE(earlier_choice ? "after another choice" : "first choice");
    Chain chain;
    auto ls = chain.problem.Scheduler();
    ls->Prepare(chain.solution, true);
    const uint32_t loaded = ls->Tables().BufferIndexOf(chain.loaded);
    const uint32_t pooled = ls->Tables().BufferIndexOf(chain.pooled);
    ListScheduler::ReadChoice choice;
    if (earlier_choice) choice.emplace_back(pooled, 0);
    ListScheduler::UnitState state;
    ls->DoSingleSchedule(chain.pool, kAct0, false, true, false, chain.solution, &state, choice);
    ASSERT_EQ(choice.size(), earlier_choice ? 2u : 1u);
    EXPECT_EQ(choice.back().first, loaded);
    EXPECT_EQ(ls->InstanceOf(chain.pool, chain.loaded), DupOf(chain.loaded, 0));
    EXPECT_EQ(state.busy_until, 5);
  }
}

TEST(ListScheduler, ActSetupOverlapKeepsTheActUnitBusyTenCyclesLonger) {
  Chain chain("{prefer_act_setup_overlap: true}");
  chain.problem.SetLatency(chain.load, 18, 2);
  auto ls = chain.problem.Scheduler();
  ls->DoIt(chain.solution, true);
  EXPECT_EQ(ls->spans_.at(chain.pool), Span(20, 24));
  EXPECT_EQ(ls->UnitOf(kAct0).state.busy_until, 35);
  EXPECT_EQ(ls->spans_.at(chain.store), Span(26, 29));
  // The unit-free event at 35 is the last event.
  EXPECT_EQ(ls->now_, 35);
  EXPECT_EQ(ls->PredWait().at(chain.pool), Span(0, 18));
}

TEST(ListScheduler, FailsToProgressWhenAnInstructionHasNoUnitList) {
  Chain chain;
  chain.solution.compute_order.clear();
  auto ls = chain.problem.Scheduler();
  try {
    ls->DoIt(chain.solution, true);
    FAIL() << "expected a failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "sub_7: scheduling failed to progress");
  }
}

// Late placement of one load read by two max-pools that start at 30 and 40 (each behind a
// long instruction on its act unit).
struct TwoReaders {
  TwoReaders() : problem(Build(), SmallArch()) {
    problem.SetLatency(load, 4, 1);
    problem.SetLatency(first, 30, 0);
    problem.SetLatency(second, 40, 0);
    for (InstrId id : {reader30, reader40}) problem.SetLatency(id, 2, 0);
    std::map<XBuf, Bank> banks;
    int next = 0;
    for (const XBuf& b : problem.ledger.root_buffers_) banks[b] = {Memory::DATA_MEM, next++};
    banks[loaded] = {Memory::DATA_MEM, 7};
    solution = problem.BaseSolution(banks);
    solution.non_conv_unit_of[load] = kLoadT0;
    solution.non_conv_unit_of[first] = kAct0;
    solution.non_conv_unit_of[reader30] = kAct0;
    solution.non_conv_unit_of[second] = kAct1;
    solution.non_conv_unit_of[reader40] = kAct1;
    for (InstrId id : stores) solution.non_conv_unit_of[id] = kStore0;
    solution.compute_order = {first, reader30, second, reader40};
  }

  Code Build() {
    CodeBuilder b;
    loaded = b.LoadTile(2, 2);
    load = b.Last();
    const DBuf a = MaxPool(b, {});
    first = b.Last();
    const DBuf c = MaxPool(b, {});
    second = b.Last();
    const DBuf r30 = MaxPool(b, loaded);
    reader30 = b.Last();
    const DBuf r40 = MaxPool(b, loaded);
    reader40 = b.Last();
    for (DBuf d : {a, c, r30, r40}) {
      StoreOf(b, d);
      stores.push_back(b.Last());
    }
    return b.code;
  }

  DBuf loaded;
  InstrId load, first, second, reader30, reader40;
  std::vector<InstrId> stores;
  Problem problem;
  Solution solution;
};

TEST(ListScheduler, LatePlacementEndsALoadBeforeItsFirstReader) {
  TwoReaders t;
  auto ls = t.problem.Scheduler();
  ls->DoIt(t.solution, true);
  EXPECT_EQ(ls->spans_.at(t.reader30).start, 30);
  EXPECT_EQ(ls->spans_.at(t.reader40).start, 40);
  EXPECT_EQ(ls->spans_.at(t.load), Span(25, 29));
}

TEST(ListScheduler, LatePlacementWithPortsMovesTheBooking) {
  TwoReaders t;
  auto ls = t.problem.Scheduler();
  ls->DoIt(t.solution, false);
  // A 5-cycle window ending at 29 on the load's port; the load itself takes its last 4 cycles.
  EXPECT_EQ(ls->spans_.at(t.load), Span(26, 29));
  EXPECT_THAT(ls->PortBookings({Memory::DATA_MEM, 7}, 0),
              ElementsAre(Span(25, 29), Span(30, 31), Span(40, 41)));
}

// Two convolutions reading one weight buffer, each on its own unit, with an activation each.
struct SharedWeight {
  explicit SharedWeight(bool blocker) : problem(Build(blocker), SmallArch()) {
    std::map<XBuf, Bank> banks;
    int data = 0, weight = 0;
    for (const XBuf& b : problem.ledger.root_buffers_) {
      if (buffer::BufType(b) == Memory::DATA_MEM) banks[b] = {Memory::DATA_MEM, data++};
      if (buffer::BufType(b) == Memory::WEIGHT_MEM) banks[b] = {Memory::WEIGHT_MEM, weight++};
    }
    solution = problem.BaseSolution(banks);
    for (InstrId id : problem.code.program_order) {
      const Module m = instructions::ModuleType(problem.code.instructions.at(id).first);
      if (m == Module::LOAD_TILE) solution.non_conv_unit_of[id] = kLoadT0;
      if (m == Module::LOAD_WEIGHT) solution.non_conv_unit_of[id] = kLoadW0;
      if (m == Module::STORE_TILE) solution.non_conv_unit_of[id] = kStore0;
    }
    solution.non_conv_unit_of[conv1] = kConv0;
    solution.non_conv_unit_of[conv2] = kConv1;
    solution.non_conv_unit_of[act1] = kAct0;
    solution.non_conv_unit_of[act2] = kAct1;
    solution.compute_order = {conv1, conv2, act1, act2};
    if (blocker) {
      solution.non_conv_unit_of[other] = kConv1;
      solution.non_conv_unit_of[other_act] = kAct1;
      solution.compute_order = {conv1, other, conv2, act1, other_act, act2};
    }
    solution.interconnect_group_of = {{conv1, 5}, {conv2, 5}};
    solution.interconnect_groups[5] =
        InterconnectConvGroup{5, instructions::InterconnectType::SharedWeight, {conv1, conv2}};
  }

  Code Build(bool blocker) {
    CodeBuilder b;
    const DBuf d1 = b.LoadTile(2, 2);
    const DBuf d2 = b.LoadTile(2, 2);
    weights = b.LoadWeight(3);
    const WBuf params = b.LoadWeight(1);
    if (blocker) {
      const ABuf a = b.Conv(d2, b.LoadWeight(2), {}, 4, 8);
      other = b.Last();
      StoreOf(b, b.Act(a, params));
      other_act = b.At(b.code.program_order.size() - 2);
    }
    const ABuf a1 = b.Conv(d1, weights);
    conv1 = b.Last();
    const ABuf a2 = b.Conv(d2, weights);
    conv2 = b.Last();
    StoreOf(b, b.Act(a1, params));
    act1 = b.At(b.code.program_order.size() - 2);
    StoreOf(b, b.Act(a2, params));
    act2 = b.At(b.code.program_order.size() - 2);
    return b.code;
  }

  WBuf weights;
  InstrId conv1, conv2, act1, act2, other, other_act;
  Problem problem;
  Solution solution;
};

TEST(ListScheduler, SharedWeightGroupStartsTogetherAndBooksTheWeightOnce) {
  SharedWeight t(false);
  auto ls = t.problem.Scheduler();
  ls->DoIt(t.solution, false);
  const Span s1 = ls->spans_.at(t.conv1);
  EXPECT_EQ(ls->spans_.at(t.conv2).start, s1.start);
  EXPECT_EQ(ls->InstanceOf(t.conv2, t.weights), DupOf(t.weights, 0));
  EXPECT_EQ(ls->reads_.at(DupOf(t.weights, 0)), 1);
  const Bank bank = t.solution.bank_of.at(DupOf(t.weights, 0));
  int during = 0;
  for (const Span& booking : ls->PortBookings(bank, 0)) {
    if (booking.start <= s1.end && booking.end >= s1.start) ++during;
  }
  EXPECT_EQ(during, 1);
}

TEST(ListScheduler, GroupWaitsUntilEveryMemberIsNextOnItsUnit) {
  SharedWeight t(true);
  auto ls = t.problem.Scheduler();
  ls->DoIt(t.solution, false);
  const Span blocker = ls->spans_.at(t.other);
  const Span s1 = ls->spans_.at(t.conv1);
  // conv1's unit is free long before, but conv2 is behind the other convolution.
  EXPECT_GT(s1.start, blocker.start);
  EXPECT_GE(s1.start, blocker.end + 1);
  EXPECT_EQ(ls->spans_.at(t.conv2).start, s1.start);
}

TEST(ListScheduler, UnsharedReadOfAGroupTakesADuplicateOfTheTrialBookedCopy) {
  SharedWeight t(false);
  t.solution.interconnect_groups[5].type = instructions::InterconnectType::None;
  // A second copy of the weights in another bank: the second member cannot read copy 0, which
  // the first member's trial booking holds, and is served from the copy.
  t.solution.duplicates[t.weights] = {0, 9};
  t.solution.bank_of[DupOf(t.weights, 9)] = {Memory::WEIGHT_MEM, 7};
  auto ls = t.problem.Scheduler();
  ls->DoIt(t.solution, false);
  EXPECT_EQ(ls->spans_.at(t.conv2).start, ls->spans_.at(t.conv1).start);
  EXPECT_EQ(ls->InstanceOf(t.conv1, t.weights), DupOf(t.weights, 0));
  EXPECT_EQ(ls->InstanceOf(t.conv2, t.weights), DupOf(t.weights, 9));
  EXPECT_EQ(ls->reads_.at(DupOf(t.weights, 9)), 1);
}

TEST(ListScheduler, UnsharedReadOfAGroupWithoutADuplicateNeverStarts) {
  SharedWeight t(false);
  t.solution.interconnect_groups[5].type = instructions::InterconnectType::None;
  auto ls = t.problem.Scheduler();
  EXPECT_THROW(ls->DoIt(t.solution, false), std::logic_error);
  // Without ports the group starts together.
  auto free = t.problem.Scheduler();
  free->DoIt(t.solution, true);
  EXPECT_EQ(free->spans_.at(t.conv2).start, free->spans_.at(t.conv1).start);
}

TEST(ListScheduler, StoresJoinTheirUnitInTheOrderTheyBecomeReady) {
  CodeBuilder b;
  const DBuf first = b.LoadTile(2, 2);
  const DBuf second = b.LoadTile(2, 2);
  StoreOf(b, first);
  StoreOf(b, second);
  Problem problem(b.code, ArchWithUnits(1, 0, 1, 2, 1, 1));
  Solution s = problem.BaseSolution();
  // The second load is on the unit visited first, so its completion event comes first.
  s.non_conv_unit_of[b.At(0)] = Unit{Module::LOAD_TILE, 1};
  s.non_conv_unit_of[b.At(1)] = kLoadT0;
  s.non_conv_unit_of[b.At(2)] = kStore0;
  s.non_conv_unit_of[b.At(3)] = kStore0;
  auto ls = problem.Scheduler();
  ls->DoIt(s, true);
  EXPECT_EQ(ls->spans_.at(b.At(3)), Span(5, 6));
  EXPECT_EQ(ls->spans_.at(b.At(2)), Span(7, 8));
  EXPECT_THAT(ls->UnitOf(kStore0).instrs,
              ElementsAre(ls->Tables().At(b.At(3)), ls->Tables().At(b.At(2))));
}

// With loads free, every load finishes before the first cycle: a store whose loads have all
// finished joins its unit then, in the order of its last load's finish (load units in unit
// order, each in its list's order; the weight loader comes after the store unit) and, of the
// successors of one load, in id order.
TEST(ListScheduler, StoresReadiedByFreeLoadsJoinInTheOrderTheirLoadsFinish) {
  constexpr Unit kLoadT1{Module::LOAD_TILE, 1};
  struct Case {
    const char* name;
    Unit first_load;
    Unit second_load;
    // Positions among the stores: 0 and 2 store the first load's tile, 1 the second's, 3 is
    // the weight's dummy store.
    std::vector<int> order;
  };
  const Case cases[] = {
      {"a load on each unit", kLoadT0, kLoadT1, {0, 2, 1, 3}},
      {"the second load on the unit visited first", kLoadT1, kLoadT0, {1, 0, 2, 3}},
      {"both loads on one unit", kLoadT1, kLoadT1, {0, 2, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeBuilder b;
    const DBuf first = b.LoadTile(2, 2);
    const DBuf second = b.LoadTile(2, 2);
    const WBuf weight = b.LoadWeight();
    b.Store(first);
    b.Store(second);
    b.Store(first);
    instructions::DummyStore<WBuf> dummy;
    dummy.source = weight;
    b.Append(dummy);
    Problem problem(b.code, ArchWithUnits(1, 0, 1, 2, 1, 1));
    for (int k = 3; k < 7; ++k) problem.SetLatency(b.At(k), 2, 0);
    Solution s = problem.BaseSolution();
    s.non_conv_unit_of[b.At(0)] = c.first_load;
    s.non_conv_unit_of[b.At(1)] = c.second_load;
    s.non_conv_unit_of[b.At(2)] = kLoadW0;
    for (int k = 3; k < 7; ++k) s.non_conv_unit_of[b.At(k)] = kStore0;
    std::vector<uint32_t> expected;
    for (int k : c.order) expected.push_back(problem.Scheduler()->Tables().At(b.At(3 + k)));

    auto ls = problem.Scheduler();
    // Twice on one scheduler: the second preparation finds what the first worked out.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ls->Prepare(s, true);
      EXPECT_THAT(ls->UnitOf(kStore0).instrs, ::testing::ElementsAreArray(expected));
      EXPECT_EQ(ls->num_scheduled_, 3u);
      for (Unit u : {kLoadT0, kLoadT1, kLoadW0}) {
        EXPECT_EQ(ls->UnitOf(u).state.next, static_cast<int64_t>(ls->UnitOf(u).instrs.size()));
      }
      for (int k = 3; k < 7; ++k) {
        EXPECT_EQ(ls->ReadyAt().at(b.At(k)), 0);
        EXPECT_EQ(ls->ReadyTime().at(b.At(k)), 0);
        EXPECT_TRUE(ls->IsReady(Instance{XBuf(first), 0}));
      }
      EXPECT_EQ(ls->ReadyTime().size(), 4u);
    }
    ls->Schedule(s, true, true);
    std::vector<std::pair<int64_t, uint32_t>> starts;
    for (int k = 3; k < 7; ++k) {
      starts.emplace_back(ls->spans_.at(b.At(k)).start, ls->Tables().At(b.At(k)));
    }
    std::sort(starts.begin(), starts.end());
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(starts[k].second, expected[k]);
  }
}

// One convolution whose accumulator three activations read, then a second convolution on the
// same unit.
struct ThreeReaders {
  explicit ThreeReaders(int banks_per_unit) : problem(Build(), Arch(SmallArch())) {
    problem.arch.acc_mem_banks_per_conv = banks_per_unit;
    solution = problem.BaseSolution();
    for (InstrId id : problem.code.program_order) {
      const Module m = instructions::ModuleType(problem.code.instructions.at(id).first);
      if (m == Module::LOAD_TILE) solution.non_conv_unit_of[id] = kLoadT0;
      if (m == Module::LOAD_WEIGHT) solution.non_conv_unit_of[id] = kLoadW0;
      if (m == Module::STORE_TILE) solution.non_conv_unit_of[id] = kStore0;
    }
    solution.non_conv_unit_of[conv] = kConv0;
    solution.non_conv_unit_of[later] = kConv0;
    solution.compute_order = {conv, later};
    for (InstrId a : acts) {
      solution.non_conv_unit_of[a] = kAct0;
      solution.compute_order.push_back(a);
    }
    solution.non_conv_unit_of[later_act] = kAct0;
    solution.compute_order.push_back(later_act);
  }

  Code Build() {
    CodeBuilder b;
    const DBuf d = b.LoadTile(2, 2);
    const WBuf w = b.LoadWeight(2);
    const WBuf p = b.LoadWeight(1);
    acc = b.Conv(d, w);
    conv = b.Last();
    for (int k = 0; k < 3; ++k) {
      StoreOf(b, b.Act(acc, p));
      acts.push_back(b.At(b.code.program_order.size() - 2));
    }
    later_acc = b.Conv(d, w);
    later = b.Last();
    StoreOf(b, b.Act(later_acc, p));
    later_act = b.At(b.code.program_order.size() - 2);
    return b.code;
  }

  ABuf acc, later_acc;
  InstrId conv, later, later_act;
  std::vector<InstrId> acts;
  Problem problem;
  Solution solution;
};

TEST(ListScheduler, AccumulatorKeepsItsBankUntilItsLastReaderFinishes) {
  ThreeReaders t(1);
  auto ls = t.problem.Scheduler();
  ls->DoIt(t.solution, true);
  const ListSchedulerTables::Instr& last = ls->Tables().instrs[ls->Tables().At(t.acts.back())];
  const int64_t third_done =
      ls->spans_.at(t.acts.back()).start + last.module_latency + last.data_latency;
  EXPECT_EQ(ls->spans_.at(t.later).start, third_done);
  EXPECT_EQ(ls->AccBankOf(t.acc), 0);
  EXPECT_EQ(ls->AccBankOf(t.later_acc), 0);
}

TEST(ListScheduler, ReturnedAccumulatorBankGoesToTheBackOfTheQueue) {
  ThreeReaders t(2);
  t.solution.compute_order = {t.conv, t.acts[0], t.acts[1], t.acts[2]};
  t.solution.compute_order.push_back(t.later);
  t.solution.compute_order.push_back(t.later_act);
  auto ls = t.problem.Scheduler();
  ls->DoIt(t.solution, true);
  // The first accumulator took bank 0 and gave it back after bank 1 ...
  EXPECT_EQ(ls->AccBankOf(t.acc), 0);
  // ... so the next one takes bank 1, and the queue ends as [0, 1].
  EXPECT_EQ(ls->AccBankOf(t.later_acc), 1);
  EXPECT_THAT(ls->AvailableAccBanks(kConv0), ElementsAre(0, 1));
  EXPECT_TRUE(ls->UnitAccs(kConv0).empty());
}

TEST(ListScheduler, AccumulatorBanksAreNumberedAcrossConvolutionThenDepthwiseUnits) {
  Chain chain(ArchWithUnits(2, 1, 1, 1, 1, 1), "{}");
  chain.problem.arch.acc_mem_banks_per_conv = 4;
  auto ls = chain.problem.Scheduler();
  ls->Prepare(chain.solution, false);
  EXPECT_THAT(ls->AvailableAccBanks(kConv0), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(ls->AvailableAccBanks(kConv1), ElementsAre(4, 5, 6, 7));
  EXPECT_THAT(ls->AvailableAccBanks(Unit{Module::DW_CONVOLUTION, 0}), ElementsAre(8, 9, 10, 11));
}

// Two convolutions, each read by one activation, on one convolution or depthwise unit of
// several: every bank goes back to the queue of the unit that handed it out.
TEST(ListScheduler, ReleasedAccumulatorBankReturnsToTheUnitThatHeldIt) {
  const Unit kDw0{Module::DW_CONVOLUTION, 0};
  struct Case {
    Unit unit;
    int first_bank;
  };
  const Case cases[] = {{kConv0, 0}, {kConv1, 2}, {Unit{Module::CONVOLUTION, 2}, 4}, {kDw0, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_bank);
    CodeBuilder b;
    const DBuf d = b.LoadTile(2, 2);
    const WBuf w = b.LoadWeight(2);
    const WBuf p = b.LoadWeight(1);
    const ABuf first = b.Conv(d, w);
    const InstrId first_conv = b.Last();
    StoreOf(b, b.Act(first, p));
    const InstrId first_act = b.At(b.code.program_order.size() - 2);
    const ABuf second = b.Conv(d, w);
    const InstrId second_conv = b.Last();
    StoreOf(b, b.Act(second, p));
    const InstrId second_act = b.At(b.code.program_order.size() - 2);
    Problem problem(b.code, ArchWithUnits(3, 1, 1, 1, 1, 1));
    problem.arch.acc_mem_banks_per_conv = 2;
    Solution s = problem.MoversOnUnitZero();
    for (InstrId conv : {first_conv, second_conv}) s.non_conv_unit_of[conv] = c.unit;
    for (InstrId act : {first_act, second_act}) s.non_conv_unit_of[act] = kAct0;
    s.compute_order = {first_conv, first_act, second_conv, second_act};
    auto ls = problem.Scheduler();
    ls->DoIt(s, true);
    EXPECT_EQ(ls->AccBankOf(first), c.first_bank);
    EXPECT_EQ(ls->AccBankOf(second), c.first_bank + 1);
    EXPECT_TRUE(ls->UnitAccs(c.unit).empty());
    for (const Case& other : cases) {
      EXPECT_THAT(ls->AvailableAccBanks(other.unit),
                  ElementsAre(other.first_bank, other.first_bank + 1));
    }
  }
}

// One accumulator bank per unit. The second convolution is first tested when its unit frees,
// while a long max-pool holds the one port of its tile's bank and the first convolution's
// accumulator still holds the bank: the test fails on the port before it reaches the
// accumulators. It starts at the first cycle both are free, whichever frees last, and its
// conflict on the tile spans from that first test to the max-pool's end.
TEST(ListScheduler, ConvolutionWaitingForItsAccumulatorBankAndABusyTileStartsWhenBothFree) {
  struct Case {
    const char* name;
    int32_t act_latency;
    int32_t pool_latency;
  };
  const Case cases[] = {{"the accumulator frees first", 3, 40}, {"the tile frees first", 30, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeBuilder b;
    const DBuf d = b.LoadTile(2, 2);
    const DBuf tile = b.LoadTile(2, 2);
    const WBuf w = b.LoadWeight(2);
    const WBuf p = b.LoadWeight(1);
    const ABuf first_acc = b.Conv(d, w);
    const InstrId first = b.Last();
    StoreOf(b, b.Act(first_acc, p));
    const InstrId act = b.At(b.code.program_order.size() - 2);
    StoreOf(b, MaxPool(b, tile));
    const InstrId pool = b.At(b.code.program_order.size() - 2);
    const ABuf second_acc = b.Conv(tile, w);
    const InstrId second = b.Last();
    StoreOf(b, b.Act(second_acc, p));
    const InstrId second_act = b.At(b.code.program_order.size() - 2);
    Arch arch = ArchWithUnits(1, 0, 2, 1, 1, 1);
    arch.memory_porting = Arch::OnePort;
    arch.acc_mem_banks_per_conv = 1;
    Problem problem(b.code, arch);
    problem.SetLatency(first, 10, 0);
    problem.SetLatency(act, c.act_latency, 0);
    problem.SetLatency(pool, c.pool_latency, 0);
    problem.SetLatency(second, 2, 0);
    std::map<XBuf, Bank> banks;
    int next_bank = 0;
    for (const XBuf& buf : problem.ledger.root_buffers_) {
      if (buffer::BufType(buf) == Memory::ACC_MEM) continue;
      banks[buf] = {buffer::BufType(buf), next_bank++};
    }
    Solution s = problem.MoversOnUnitZero(banks);
    s.non_conv_unit_of[first] = kConv0;
    s.non_conv_unit_of[second] = kConv0;
    s.non_conv_unit_of[act] = kAct0;
    s.non_conv_unit_of[second_act] = kAct0;
    s.non_conv_unit_of[pool] = kAct1;
    s.compute_order = {first, second, act, second_act, pool};
    auto ls = problem.Scheduler();
    ls->DoIt(s, false);
    const Span first_span = ls->spans_.at(first);
    const Span pool_span = ls->spans_.at(pool);
    const int64_t released = ls->spans_.at(act).end + 1;
    // The case's shape: the unit frees while both still wait.
    ASSERT_LT(first_span.end + 1, released);
    ASSERT_LE(pool_span.start, first_span.end + 1);
    ASSERT_LT(first_span.end + 1, pool_span.end + 1);
    EXPECT_EQ(ls->spans_.at(second).start, std::max(released, pool_span.end + 1));
    EXPECT_EQ(ls->Conflicts().at({second, DupOf(tile, 0)}),
              Span(first_span.end + 1, pool_span.end));
    EXPECT_EQ(ls->AccBankOf(second_acc), 0);
  }
}

// One accumulation continued by a second convolution, then read by an activation. On one unit
// the unit holds the accumulator once and gets its bank back. On two units (an order no
// interconnect group makes) both hold it, with the bank of the unit that took it last, and its
// release ends the process at the first of them in unit order that did not hand that bank out.
TEST(ListSchedulerDeathTest, AnAccumulatorHeldByTwoUnitsEndsTheProcessAtItsRelease) {
  const Unit kDw0{Module::DW_CONVOLUTION, 0};
  struct Case {
    const char* name;
    Unit first;
    Unit second;
    const char* dies_at;  // nullptr: the run ends
  };
  const Case cases[] = {{"conv 0 twice", kConv0, kConv0, nullptr},
                        {"conv 1 twice", kConv1, kConv1, nullptr},
                        {"conv 0, conv 1", kConv0, kConv1, "CONV\\(0\\)"},
                        {"conv 1, conv 0", kConv1, kConv0, "CONV\\(0\\)"},
                        {"conv 1, depthwise 0", kConv1, kDw0, "CONV\\(1\\)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeBuilder b;
    const DBuf d = b.LoadTile(2, 2);
    const WBuf w = b.LoadWeight(2);
    const WBuf p = b.LoadWeight(1);
    const ABuf acc = b.Conv(d, w);
    const InstrId first_conv = b.Last();
    const ABuf chained = b.Conv(d, w, acc);
    const InstrId second_conv = b.Last();
    StoreOf(b, b.Act(chained, p));
    const InstrId act = b.At(b.code.program_order.size() - 2);
    Problem problem(b.code, ArchWithUnits(2, 1, 1, 1, 1, 1));
    problem.arch.acc_mem_banks_per_conv = 2;
    Solution s = problem.MoversOnUnitZero();
    s.non_conv_unit_of[first_conv] = c.first;
    s.non_conv_unit_of[second_conv] = c.second;
    s.non_conv_unit_of[act] = kAct0;
    s.compute_order = {first_conv, second_conv, act};
    auto ls = problem.Scheduler();
    if (c.dies_at != nullptr) {
      EXPECT_CHECK_FAILURE(ls->DoIt(s, true),
                           std::string("Check failed: bank >= first_conv_bank .* ") + c.dies_at);
      continue;
    }
    ls->DoIt(s, true);
    EXPECT_TRUE(ls->UnitAccs(c.first).empty());
    const int first_bank = c.first == kConv0 ? 0 : 2;
    EXPECT_EQ(ls->AccBankOf(chained), first_bank);
    EXPECT_THAT(ls->AvailableAccBanks(c.first), ElementsAre(first_bank + 1, first_bank));
  }
}

// A store becomes ready and is filed on its unit only then: a store the solution places on no
// unit, or on one the IP lacks, fails that filing.
TEST(ListScheduler, StoreWithoutAUnitOfTheIpFailsWhenItBecomesReady) {
  struct Case {
    const char* name;
    bool placed;
    Unit unit;
    const char* what;
  };
  const Case cases[] = {{"unplaced", false, kStore0, "dense_hash_map::at"},
                        {"unit the IP lacks", true, Unit{Module::STORE_TILE, 3}, "map::at"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeBuilder b;
    StoreOf(b, b.LoadTile(2, 2));
    Problem problem(b.code, ArchWithUnits(1, 0, 1, 1, 1, 1));
    Solution s = problem.BaseSolution();
    s.non_conv_unit_of[b.At(0)] = kLoadT0;
    if (c.placed) s.non_conv_unit_of[b.At(1)] = c.unit;
    auto ls = problem.Scheduler();
    // Binding the solution does not look for the store's unit yet.
    ls->Prepare(s, false);
    try {
      ls->DoIt(s, true);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    // It fails as it becomes ready, when its load finishes.
    EXPECT_TRUE(ls->ReadyAt().contains(b.At(1)));
  }
}

// A data buffer's copy has a room account only on a data bank. The start test looks it up
// for every data destination whether or not room is considered or loads are free, so a copy
// the solution put on a weight bank fails the max-pool's test; a run that ignores ports and
// room reads no bank.
TEST(ListScheduler, DataDestinationOnAWeightBankFailsItsStartTest) {
  struct Case {
    const char* yaml;
    bool ignore_loads;  // one run; false: DoIt, whose first run takes loads as free
    bool ignore_allocation;
    bool throws;
  };
  const Case cases[] = {{"{}", true, false, true},
                        {"{consider_allocation: true}", true, false, true},
                        {"{}", false, false, true},
                        {"{consider_allocation: true}", false, false, true},
                        {"{consider_allocation: true}", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.yaml << " ignore_loads " << c.ignore_loads
                                    << " ignore_allocation " << c.ignore_allocation);
    Chain chain(SmallArch(), c.yaml);
    chain.solution.bank_of[DupOf(chain.pooled, 0)] = {Memory::WEIGHT_MEM, 0};
    auto ls = chain.problem.Scheduler();
    const auto run = [&] {
      if (c.ignore_loads) {
        ls->DoIt(chain.solution, c.ignore_allocation);
      } else {
        ls->Schedule(chain.solution, false, c.ignore_allocation);
      }
    };
    if (!c.throws) {
      run();
      EXPECT_EQ(ls->now_, 16);
      continue;
    }
    try {
      run();
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "map::at");
    }
    // It fails at the max-pool's test, once its load has finished.
    EXPECT_TRUE(ls->ReadyAt().contains(chain.pool));
    EXPECT_FALSE(ls->spans_.contains(chain.pool));
  }
}

TEST(ListScheduler, SweepThatFailsOnlyForRoomIsRetriedOvercommitting) {
  // The load needs 6 of a bank of 5.
  Arch arch = SmallArch();
  arch.data_mem_bank_size = 5;
  Chain chain(arch, "{consider_allocation: true}");
  auto ls = chain.problem.Scheduler();
  ls->DoIt(chain.solution, false);
  EXPECT_EQ(ls->spans_.at(chain.pool), Span(6, 10));
  EXPECT_EQ(ls->now_, 16);
  EXPECT_THAT(ls->allocation_conflicts_, ElementsAre(DupOf(chain.loaded, 0)));
  // Released once the max-pool finished.
  EXPECT_EQ(ls->BankRoom(0).used, 0);
  EXPECT_EQ(ls->BankRoom(0).capacity, 5);
}

TEST(ListScheduler, ConflictOfTwoLoadsOnOneBankIsRecorded) {
  CodeBuilder b;
  const DBuf d1 = b.LoadTile(2, 2);
  const DBuf d2 = b.LoadTile(1, 3);
  StoreOf(b, d1);
  StoreOf(b, d2);
  Problem problem(b.code, ArchWithUnits(1, 0, 1, 2, 1, 1));
  Solution s = problem.BaseSolution({{d1, {Memory::DATA_MEM, 0}}, {d2, {Memory::DATA_MEM, 0}}});
  s.non_conv_unit_of[b.At(0)] = kLoadT0;
  s.non_conv_unit_of[b.At(1)] = Unit{Module::LOAD_TILE, 1};
  s.non_conv_unit_of[b.At(2)] = kStore0;
  s.non_conv_unit_of[b.At(3)] = kStore0;
  auto ls = problem.Scheduler();
  ls->DoIt(s, false);
  // The second load finds the bank's one port booked until 3 and starts when it is free.
  EXPECT_EQ(ls->spans_.at(b.At(1)).start, 4);
  EXPECT_EQ(ls->spans_.at(b.At(1)), Span(4, 6));
  // The first store, ready at 5, then finds the second load on the port until 6.
  EXPECT_EQ(ls->spans_.at(b.At(2)).start, 7);
  const ConflictMap expected = {{{b.At(1), DupOf(d2, 0)}, Span(0, 3)},
                                {{b.At(2), DupOf(d1, 0)}, Span(5, 6)}};
  EXPECT_EQ(ls->Conflicts(), expected);
}

// DoIt's first run records nothing and leaves the conflicts and the copies read as it found
// them; a scheduler that takes over the storage of one with other conflicts still reports
// only those of its own evaluation, as a fresh one does.
TEST(ListScheduler, TakenOverStorageReportsOnlyItsOwnConflictsAndReads) {
  CodeBuilder b;
  const DBuf d1 = b.LoadTile(2, 2);
  const DBuf d2 = b.LoadTile(1, 3);
  StoreOf(b, d1);
  StoreOf(b, d2);
  Problem problem(b.code, ArchWithUnits(1, 0, 1, 2, 1, 1));
  const auto solution_with = [&](int d2_bank) {
    Solution s =
        problem.BaseSolution({{d1, {Memory::DATA_MEM, 0}}, {d2, {Memory::DATA_MEM, d2_bank}}});
    s.non_conv_unit_of[b.At(0)] = kLoadT0;
    s.non_conv_unit_of[b.At(1)] = Unit{Module::LOAD_TILE, 1};
    s.non_conv_unit_of[b.At(2)] = kStore0;
    s.non_conv_unit_of[b.At(3)] = kStore0;
    return s;
  };
  const auto tables = std::make_shared<const ListSchedulerTables>(
      problem.code, problem.super_convs, problem.traits, problem.deps->Predecessors(),
      problem.deps->Successors(), problem.ledger, problem.latency);
  const auto scheduler = [&](ListScheduler* previous) {
    return std::make_unique<ListScheduler>(problem.arch, problem.config, problem.code, problem.name,
                                           problem.super_convs, problem.groups, problem.traits,
                                           problem.deps->Predecessors(), problem.deps->Successors(),
                                           problem.ledger, problem.latency, tables, previous);
  };
  struct Case {
    int earlier_bank;  // of d2: 0 shares d1's bank and conflicts, 1 does not
    int later_bank;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 0}, Case{0, 0}}) {
    SCOPED_TRACE(testing::Message()
                 << "d2 on bank " << c.earlier_bank << ", then " << c.later_bank);
    const Solution earlier_solution = solution_with(c.earlier_bank);
    const Solution later_solution = solution_with(c.later_bank);
    auto earlier = scheduler(nullptr);
    earlier->DoIt(earlier_solution, false);
    EXPECT_EQ(earlier->Conflicts().empty(), c.earlier_bank != 0);
    auto taken_over = scheduler(earlier.get());
    taken_over->DoIt(later_solution, false);
    auto fresh = scheduler(nullptr);
    fresh->DoIt(later_solution, false);
    EXPECT_EQ(taken_over->Conflicts(), fresh->Conflicts());
    EXPECT_EQ(taken_over->Conflicts().empty(), c.later_bank != 0);
    EXPECT_EQ(taken_over->spans_, fresh->spans_);
    for (const auto& [store, buffer] : {std::pair{b.At(2), d1}, std::pair{b.At(3), d2}}) {
      EXPECT_EQ(taken_over->InstanceOf(store, buffer), fresh->InstanceOf(store, buffer));
      EXPECT_EQ(taken_over->InstanceOf(store, buffer), DupOf(buffer, 0));
    }
  }
}

// A reader that waited for the busy buffer itself, never read yet, is served from its copy in
// another bank once another reader has started on the buffer: at 2 the 20-cycle max-pool takes
// bank 7, so the second reader, tested first at 2, waits for copy 0; at 22 the first reader
// takes copy 0 and the second, tested again at the same cycle, takes copy 9 in bank 6.
TEST(ListScheduler, WaitForAnUnreadBufferEndsWhenAnotherReaderStartsOnIt) {
  CodeBuilder b;
  const DBuf loaded = b.LoadTile(2, 2);
  const InstrId load = b.Last();
  const DBuf before = MaxPool(b, {});
  const InstrId pre = b.Last();
  const DBuf blocker = MaxPool(b, {});
  const InstrId first = b.Last();
  const DBuf read_first = MaxPool(b, loaded);
  const InstrId reader = b.Last();
  const DBuf read_second = MaxPool(b, loaded);
  const InstrId waiter = b.Last();
  std::vector<InstrId> stores;
  for (DBuf d : {before, blocker, read_first, read_second}) {
    StoreOf(b, d);
    stores.push_back(b.Last());
  }
  Problem problem(b.code, SmallArch());
  problem.SetLatency(load, 2, 0);
  problem.SetLatency(pre, 2, 0);
  problem.SetLatency(first, 20, 0);
  problem.SetLatency(reader, 2, 0);
  problem.SetLatency(waiter, 2, 0);
  Solution s = problem.BaseSolution({{loaded, {Memory::DATA_MEM, 7}},
                                     {before, {Memory::DATA_MEM, 0}},
                                     {blocker, {Memory::DATA_MEM, 7}},
                                     {read_first, {Memory::DATA_MEM, 1}},
                                     {read_second, {Memory::DATA_MEM, 2}}});
  s.duplicates[loaded] = {0, 9};
  s.bank_of[DupOf(loaded, 9)] = {Memory::DATA_MEM, 6};
  s.non_conv_unit_of[load] = kLoadT0;
  for (InstrId id : {pre, first, reader}) s.non_conv_unit_of[id] = kAct0;
  s.non_conv_unit_of[waiter] = kAct1;
  for (InstrId id : stores) s.non_conv_unit_of[id] = kStore0;
  s.compute_order = {pre, first, reader, waiter};
  auto ls = problem.Scheduler();
  ls->DoIt(s, false);
  EXPECT_EQ(ls->spans_.at(first), Span(2, 21));
  EXPECT_EQ(ls->spans_.at(reader), Span(22, 23));
  EXPECT_EQ(ls->InstanceOf(reader, loaded), DupOf(loaded, 0));
  EXPECT_EQ(ls->spans_.at(waiter), Span(22, 23));
  EXPECT_EQ(ls->InstanceOf(waiter, loaded), DupOf(loaded, 9));
  EXPECT_EQ(ls->Conflicts().at({waiter, DupOf(loaded, 0)}), Span(2, 23));
}

// In the run with loads free, a test that waits for a copy still being written is woken when
// the copy is ready; where the copy's resource lies past what a record holds (tens of thousands
// of banks before it), the test leaves no record and is made again at every sweep. Either way
// the waiter starts as soon as its source is written: its reader of the first load then
// starts before the reader of the second, and the second run issues the first load first.
TEST(ListScheduler, ReaderOfACopyBeingWrittenStartsOnceItIsWrittenInTheRunWithLoadsFree) {
  for (const int data_banks : {8, 40000}) {
    SCOPED_TRACE(data_banks);
    CodeBuilder b;
    const DBuf first_loaded = b.LoadTile(2, 2);
    const InstrId first_load = b.Last();
    const DBuf second_loaded = b.LoadTile(2, 2);
    const InstrId second_load = b.Last();
    const DBuf written = MaxPool(b, {});
    const InstrId writer = b.Last();
    const DBuf spacer_out = MaxPool(b, {});
    const InstrId spacer = b.Last();
    const DBuf second_out = MaxPool(b, second_loaded);
    const InstrId second_reader = b.Last();
    const DBuf waiter_out = MaxPool(b, written);
    const InstrId waiter = b.Last();
    const DBuf first_out = MaxPool(b, first_loaded);
    const InstrId first_reader = b.Last();
    std::vector<InstrId> stores;
    for (DBuf d : {spacer_out, second_out, waiter_out, first_out}) {
      StoreOf(b, d);
      stores.push_back(b.Last());
    }
    Arch arch = SmallArch();
    arch.data_mem_banks = data_banks;
    Problem problem(b.code, arch);
    problem.SetLatency(writer, 20, 0);
    problem.SetLatency(spacer, 10, 0);
    for (InstrId id : {second_reader, waiter, first_reader}) problem.SetLatency(id, 2, 0);
    std::map<XBuf, Bank> banks;
    int bank = 0;
    for (DBuf d :
         {first_loaded, second_loaded, written, spacer_out, second_out, waiter_out, first_out}) {
      banks[d] = {Memory::DATA_MEM, bank++};
    }
    Solution s = problem.BaseSolution(banks);
    s.non_conv_unit_of[first_load] = kLoadT0;
    s.non_conv_unit_of[second_load] = kLoadT0;
    for (InstrId id : {writer, spacer, second_reader}) s.non_conv_unit_of[id] = kAct0;
    for (InstrId id : {waiter, first_reader}) s.non_conv_unit_of[id] = kAct1;
    for (InstrId id : stores) s.non_conv_unit_of[id] = kStore0;
    s.compute_order = {writer, spacer, second_reader, waiter, first_reader};
    // The waiter does not wait for the writer as a predecessor: only its source's copy tells
    // it that the writer is still at work.
    ListScheduler::DependencyTable preds = problem.deps->Predecessors();
    ListScheduler::DependencyTable succs = problem.deps->Successors();
    ASSERT_EQ(preds[waiter].erase(writer), 1u);
    ASSERT_EQ(succs[writer].erase(waiter), 1u);
    ListScheduler ls(problem.arch, problem.config, problem.code, problem.name, problem.super_convs,
                     problem.groups, problem.traits, preds, succs, problem.ledger, problem.latency);
    ls.DoIt(s, false);
    EXPECT_THAT(ls.TransferList(Module::LOAD_TILE), ElementsAre(first_load, second_load));
  }
}

// Two ports on every bank. A waiter blocked on its destination bank (both ports taken by two
// 30-cycle blockers) read its source's bank free at cycle 2. A first reader takes one port of
// that bank at 2; the waiter must meet the bank busy from the cycle a second reader takes the
// other port (5) until the first port frees (11), and start once its destination bank frees.
TEST(ListScheduler, WaiterMeetsATwoPortBankBusyFromTheBookingOfItsLastFreePort) {
  CodeBuilder b;
  const DBuf source = MaxPool(b, {});
  const InstrId producer = b.Last();
  const DBuf read_first = MaxPool(b, source);
  const InstrId first = b.Last();
  const DBuf blocked_a = MaxPool(b, {});
  const InstrId blocker_a = b.Last();
  const DBuf blocked_b = MaxPool(b, {});
  const InstrId blocker_b = b.Last();
  const DBuf delayed = MaxPool(b, {});
  const InstrId delay = b.Last();
  const DBuf read_second = MaxPool(b, source);
  const InstrId second = b.Last();
  const DBuf written = MaxPool(b, source);
  const InstrId waiter = b.Last();
  std::vector<InstrId> stores;
  for (DBuf d : {read_first, blocked_a, blocked_b, delayed, read_second, written}) {
    StoreOf(b, d);
    stores.push_back(b.Last());
  }
  Arch arch = ArchWithUnits(2, 0, 5, 1, 1, 1);
  arch.memory_porting = Arch::TrueDualPort;
  Problem problem(b.code, arch);
  problem.SetLatency(producer, 2, 0);
  problem.SetLatency(first, 10, 0);
  problem.SetLatency(blocker_a, 30, 0);
  problem.SetLatency(blocker_b, 30, 0);
  problem.SetLatency(delay, 5, 0);
  problem.SetLatency(second, 10, 0);
  problem.SetLatency(waiter, 2, 0);
  Solution s = problem.BaseSolution({{source, {Memory::DATA_MEM, 0}},
                                     {read_first, {Memory::DATA_MEM, 2}},
                                     {blocked_a, {Memory::DATA_MEM, 1}},
                                     {blocked_b, {Memory::DATA_MEM, 1}},
                                     {delayed, {Memory::DATA_MEM, 3}},
                                     {read_second, {Memory::DATA_MEM, 4}},
                                     {written, {Memory::DATA_MEM, 1}}});
  s.non_conv_unit_of[producer] = kAct0;
  s.non_conv_unit_of[first] = kAct0;
  s.non_conv_unit_of[blocker_a] = kAct1;
  s.non_conv_unit_of[blocker_b] = Unit{Module::ACTIVATION, 2};
  s.non_conv_unit_of[delay] = Unit{Module::ACTIVATION, 3};
  s.non_conv_unit_of[second] = Unit{Module::ACTIVATION, 3};
  s.non_conv_unit_of[waiter] = Unit{Module::ACTIVATION, 4};
  for (InstrId id : stores) s.non_conv_unit_of[id] = kStore0;
  s.compute_order = {producer, first, blocker_a, blocker_b, delay, second, waiter};
  auto ls = problem.Scheduler();
  ls->DoIt(s, false);
  const Bank source_bank{Memory::DATA_MEM, 0};
  EXPECT_THAT(ls->PortBookings(source_bank, 0), ElementsAre(Span(0, 1), Span(2, 11), Span(30, 31)));
  EXPECT_THAT(ls->PortBookings(source_bank, 1), ElementsAre(Span(5, 14)));
  EXPECT_EQ(ls->spans_.at(second), Span(5, 14));
  EXPECT_EQ(ls->Conflicts().at({waiter, DupOf(source, 0)}), Span(5, 11));
  EXPECT_EQ(ls->Conflicts().at({waiter, DupOf(written, 0)}), Span(2, 29));
  EXPECT_EQ(ls->spans_.at(waiter), Span(30, 31));
}

// One port per bank. A waiter blocked on its destination bank (a 30-cycle blocker holds it)
// reads a source with three copies. At 2 it meets copy 0 busy (a first reader took it; a copy
// that was read is served from a duplicate) and takes copy 1. A second reader books copy 1's
// bank at 5: the waiter meets it busy there and goes on to copy 2, free. A third reader books
// copy 2's bank at 7: the waiter meets that busy too. Each conflict starts at the booking.
TEST(ListScheduler, WaiterMeetsTheCopiesItTookBusyFromTheirBookingsOnward) {
  CodeBuilder b;
  const DBuf source = MaxPool(b, {});
  const InstrId producer = b.Last();
  const DBuf read_first = MaxPool(b, source);
  const InstrId first = b.Last();
  const DBuf blocked = MaxPool(b, {});
  const InstrId blocker = b.Last();
  const DBuf delayed_third = MaxPool(b, {});
  const InstrId delay_third = b.Last();
  const DBuf read_third = MaxPool(b, source);
  const InstrId third = b.Last();
  const DBuf delayed_second = MaxPool(b, {});
  const InstrId delay_second = b.Last();
  const DBuf read_second = MaxPool(b, source);
  const InstrId second = b.Last();
  const DBuf written = MaxPool(b, source);
  const InstrId waiter = b.Last();
  std::vector<InstrId> stores;
  for (DBuf d :
       {read_first, blocked, delayed_third, read_third, delayed_second, read_second, written}) {
    StoreOf(b, d);
    stores.push_back(b.Last());
  }
  Arch arch = ArchWithUnits(2, 0, 5, 1, 1, 1);
  arch.memory_porting = Arch::OnePort;
  Problem problem(b.code, arch);
  problem.SetLatency(producer, 2, 0);
  problem.SetLatency(first, 20, 0);
  problem.SetLatency(blocker, 30, 0);
  problem.SetLatency(delay_third, 7, 0);
  problem.SetLatency(third, 4, 0);
  problem.SetLatency(delay_second, 5, 0);
  problem.SetLatency(second, 10, 0);
  problem.SetLatency(waiter, 2, 0);
  Solution s = problem.BaseSolution({{source, {Memory::DATA_MEM, 0}},
                                     {read_first, {Memory::DATA_MEM, 4}},
                                     {blocked, {Memory::DATA_MEM, 1}},
                                     {delayed_third, {Memory::DATA_MEM, 5}},
                                     {read_third, {Memory::DATA_MEM, 6}},
                                     {delayed_second, {Memory::DATA_MEM, 7}},
                                     {read_second, {Memory::DATA_MEM, 8}},
                                     {written, {Memory::DATA_MEM, 1}}});
  s.duplicates[source] = {0, 1, 2};
  s.bank_of[DupOf(source, 1)] = {Memory::DATA_MEM, 2};
  s.bank_of[DupOf(source, 2)] = {Memory::DATA_MEM, 3};
  s.non_conv_unit_of[producer] = kAct0;
  s.non_conv_unit_of[first] = kAct0;
  s.non_conv_unit_of[blocker] = kAct1;
  s.non_conv_unit_of[delay_third] = Unit{Module::ACTIVATION, 2};
  s.non_conv_unit_of[third] = Unit{Module::ACTIVATION, 2};
  s.non_conv_unit_of[delay_second] = Unit{Module::ACTIVATION, 3};
  s.non_conv_unit_of[second] = Unit{Module::ACTIVATION, 3};
  s.non_conv_unit_of[waiter] = Unit{Module::ACTIVATION, 4};
  for (InstrId id : stores) s.non_conv_unit_of[id] = kStore0;
  s.compute_order = {producer, first, blocker, delay_third, third, delay_second, second, waiter};
  auto ls = problem.Scheduler();
  ls->DoIt(s, false);
  EXPECT_EQ(ls->spans_.at(first), Span(2, 21));
  EXPECT_EQ(ls->InstanceOf(second, source), DupOf(source, 1));
  EXPECT_EQ(ls->spans_.at(second), Span(5, 14));
  EXPECT_EQ(ls->InstanceOf(third, source), DupOf(source, 2));
  EXPECT_EQ(ls->spans_.at(third), Span(7, 10));
  std::map<Instance, Span> met;
  for (const auto& [key, span] : ls->Conflicts()) {
    if (std::get<0>(key) == waiter) met.emplace(std::get<1>(key), span);
  }
  EXPECT_THAT(
      met, ElementsAre(Pair(DupOf(source, 0), Span(2, 21)), Pair(DupOf(source, 1), Span(5, 14)),
                       Pair(DupOf(source, 2), Span(7, 10)), Pair(DupOf(written, 0), Span(2, 29))));
  EXPECT_EQ(ls->spans_.at(waiter), Span(30, 31));
}

// The resource operations at chosen cycles.
struct Resources {
  explicit Resources(const Arch& arch, const std::string& yaml = "{}")
      : problem(Build(), arch, yaml) {
    std::map<XBuf, Bank> banks;
    for (const XBuf& b : problem.ledger.root_buffers_) banks[b] = {buffer::BufType(b), 0};
    solution = problem.BaseSolution(banks);
    for (InstrId id : problem.code.program_order) {
      const Module m = instructions::ModuleType(problem.code.instructions.at(id).first);
      solution.non_conv_unit_of[id] = Unit{m, 0};
    }
    ls = problem.Scheduler();
    ls->Prepare(solution, false);
  }

  Code Build() {
    CodeBuilder b;
    for (int32_t size : {60, 39, 40}) {
      loads.push_back(DupOf(b.LoadTile(1, size), 0));
      StoreOf(b, std::get<DBuf>(loads.back().id));
    }
    weights = DupOf(b.LoadWeight(8), 0);
    StoreOf(
        b, b.Act(b.Conv(std::get<DBuf>(loads[0].id), std::get<WBuf>(weights.id)), b.LoadWeight(1)));
    return b.code;
  }

  std::vector<Instance> loads;
  Instance weights;
  Problem problem;
  Solution solution;
  std::unique_ptr<ListScheduler> ls;
};

TEST(ListSchedulerPorts, OnePortIsFreeTheCycleAfterItsLastBooking) {
  Resources r(SmallArch());
  const Instance n = r.loads[0];
  r.ls->now_ = 5;
  EXPECT_FALSE(r.ls->IsBusy(n, r.solution));
  EXPECT_TRUE(r.ls->BookPort(n, Span(5, 10), r.solution));
  r.ls->now_ = 10;
  EXPECT_TRUE(r.ls->IsBusy(n, r.solution));
  EXPECT_FALSE(r.ls->BookPort(n, Span(10, 12), r.solution));
  r.ls->now_ = 11;
  EXPECT_FALSE(r.ls->IsBusy(n, r.solution));
}

TEST(ListSchedulerPorts, TwoPortsAreBusyOnlyWhenBothAre) {
  Arch arch = SmallArch();
  arch.memory_porting = Arch::TrueDualPort;
  Resources r(arch);
  const Instance n = r.loads[0];
  const Bank bank{Memory::DATA_MEM, 0};
  r.ls->now_ = 5;
  ASSERT_TRUE(r.ls->BookPort(n, Span(5, 10), r.solution));
  EXPECT_THAT(r.ls->PortBookings(bank, 0), ElementsAre(Span(5, 10)));
  r.ls->now_ = 6;
  EXPECT_FALSE(r.ls->IsBusy(n, r.solution));
  ASSERT_TRUE(r.ls->BookPort(n, Span(6, 12), r.solution));
  EXPECT_THAT(r.ls->PortBookings(bank, 1), ElementsAre(Span(6, 12)));
  r.ls->now_ = 10;
  EXPECT_TRUE(r.ls->IsBusy(n, r.solution));
  EXPECT_FALSE(r.ls->BookPort(n, Span(10, 10), r.solution));
  r.ls->now_ = 11;
  EXPECT_FALSE(r.ls->IsBusy(n, r.solution));
  // Port 0 is free again, port 1 is not: the booking goes to port 0.
  ASSERT_TRUE(r.ls->BookPort(n, Span(11, 11), r.solution));
  EXPECT_THAT(r.ls->PortBookings(bank, 0), ElementsAre(Span(5, 10), Span(11, 11)));
}

TEST(ListSchedulerPorts, BankWithoutPortsIsNeverBooked) {
  Resources r(SmallArch());
  r.solution.bank_of[r.loads[0]] = {Memory::DATA_MEM, 1000};
  EXPECT_FALSE(r.ls->BookPort(r.loads[0], Span(0, 1), r.solution));
  EXPECT_THROW(r.ls->IsBusy(r.loads[0], r.solution), std::out_of_range);
  r.solution.bank_of.erase(r.loads[0]);
  EXPECT_THROW(r.ls->BookPort(r.loads[0], Span(0, 1), r.solution), std::out_of_range);
}

TEST(ListSchedulerRoom, ReservationNeedsStrictlyMoreFreeRoomThanItsSize) {
  Arch arch = SmallArch();
  arch.data_mem_bank_size = 100;
  Resources r(arch, "{consider_allocation: true}");
  ASSERT_TRUE(r.ls->HasSpace(r.loads[0], r.solution, false, false));
  EXPECT_EQ(r.ls->BankRoom(0).used, 60);
  EXPECT_FALSE(r.ls->HasSpace(r.loads[2], r.solution, false, false));
  EXPECT_EQ(r.ls->BankRoom(0).used, 60);
  EXPECT_FALSE(r.ls->AllocatedRoom(r.loads[2]).has_value());
  EXPECT_TRUE(r.ls->HasSpace(r.loads[1], r.solution, false, false));
  EXPECT_EQ(r.ls->BankRoom(0).used, 99);
  // A copy holding room is not reserved twice.
  EXPECT_TRUE(r.ls->HasSpace(r.loads[0], r.solution, false, false));
  EXPECT_EQ(r.ls->BankRoom(0).used, 99);
  // Overcommitting.
  EXPECT_TRUE(r.ls->HasSpace(r.loads[2], r.solution, false, true));
  EXPECT_EQ(r.ls->BankRoom(0).used, 139);
}

TEST(ListSchedulerRoom, NothingIsReservedWithoutAllocationForLoadsFreeOrForWeights) {
  Arch arch = SmallArch();
  arch.data_mem_bank_size = 100;
  {
    Resources r(arch);
    EXPECT_TRUE(r.ls->HasSpace(r.loads[0], r.solution, false, false));
    EXPECT_EQ(r.ls->BankRoom(0).used, 0);
  }
  Resources r(arch, "{consider_allocation: true}");
  EXPECT_TRUE(r.ls->HasSpace(r.loads[0], r.solution, true, false));
  EXPECT_TRUE(r.ls->HasSpace(r.weights, r.solution, false, false));
  EXPECT_EQ(r.ls->BankRoom(0).used, 0);
}

TEST(ListSchedulerRoom, RoomStaysWhileAConsumerIsPending) {
  Arch arch = SmallArch();
  arch.data_mem_bank_size = 100;
  Resources r(arch, "{consider_allocation: true}");
  ASSERT_TRUE(r.ls->HasSpace(r.loads[1], r.solution, false, false));
  r.ls->FreeSpace(r.loads[1], r.solution, false, false);
  EXPECT_EQ(r.ls->AllocatedRoom(r.loads[1]), 39);
  EXPECT_EQ(r.ls->BankRoom(0).used, 39);
}

TEST(ListSchedulerConflicts, SecondRecordExtendsTheEndAndKeepsTheStart) {
  Resources r(SmallArch());
  const Instance n = r.loads[0];
  const InstrId reader = r.problem.code.program_order.back();
  ASSERT_TRUE(r.ls->BookPort(n, Span(0, 10), r.solution));
  r.ls->now_ = 3;
  r.ls->RecordConflicts(reader, n, r.solution);
  r.ls->now_ = 11;
  ASSERT_TRUE(r.ls->BookPort(n, Span(11, 20), r.solution));
  r.ls->now_ = 12;
  r.ls->RecordConflicts(reader, n, r.solution);
  const ConflictMap conflicts = r.ls->Conflicts();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts.at({reader, n}), Span(3, 20));
}

TEST(ListSchedulerConflicts, PredicateWaitSpansTheCyclesItWasFoundWaiting) {
  Resources r(SmallArch());
  const InstrId store = r.problem.code.program_order.back();
  r.ls->now_ = 5;
  EXPECT_FALSE(r.ls->PredicatesReady(store));
  r.ls->now_ = 9;
  EXPECT_FALSE(r.ls->PredicatesReady(store));
  EXPECT_EQ(r.ls->PredWait().at(store), Span(5, 9));
  EXPECT_TRUE(r.ls->PredicatesReady(r.problem.code.program_order.front()));
}

TEST(ListSchedulerBanks, PrintsTheMemoryShortNameAndTheIndex) {
  const std::vector<std::pair<Bank, std::string>> cases = {
      {{Memory::DATA_MEM, 0}, "DATA_M0"},    {{Memory::WEIGHT_MEM, 2}, "WEIGHT_M2"},
      {{Memory::CODE_MEM, 1}, "CODE_M1"},    {{Memory::ACC_MEM, 3}, "ACC_M3"},
      {{Memory::DDR_MEM, 4}, "DDR_DATA_M4"}, {{static_cast<Memory>(9), 5}, "???5"},
  };
  for (const auto& [bank, text] : cases) {
    std::ostringstream os;
    os << bank;
    EXPECT_EQ(os.str(), text);
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
