// The makespan lower bound against an exhaustive search of small codes: every unit of every
// instruction and super convolution, every bank of every buffer and every compute order is
// list-scheduled; no makespan may be below the bound, and where one resource or one chain
// decides the optimum, the bound is that optimum.
#include "virtual/scheduling/makespan_bound.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names

struct Fixture {
  Fixture(const Code& code, Arch a, const std::string& yaml)
      : arch(std::move(a)),
        config(SchedulerConfigOf(yaml)),
        tables(code),
        partition(code, "sub_1", arch, config, instance_ids, tables.super_convs, tables.groups,
                  tables.traits) {}

  Arch arch;
  SchedulerConfig config;
  IdGen<Instance> instance_ids;
  SuperConvTables tables;
  Partition partition;
};

// The smallest makespan over every solution of the partition's code (copy 0 of every buffer),
// checking each against the bound on the way. Solutions that cannot be scheduled are skipped.
struct Search {
  int64_t optimum = std::numeric_limits<int64_t>::max();
  int64_t evaluated = 0;
};

bool BanksKeepApart(const BufferLedger& ledger, const Solution& s) {
  for (const auto& [buf, others] : ledger.incompatible_buffers_) {
    const auto bank = s.bank_of.find(DupOf(buf, 0));
    if (bank == s.bank_of.end()) continue;
    for (const XBuf& other : others) {
      const auto other_bank = s.bank_of.find(DupOf(other, 0));
      if (other != buf && other_bank != s.bank_of.end() && other_bank->second == bank->second) {
        return false;
      }
    }
  }
  return true;
}

Search Exhaustive(Fixture& f, int64_t bound) {
  Partition& p = f.partition;
  const Code& code = p.code_;
  // Each choice: how many options it has; `apply` writes option k into a solution.
  struct Choice {
    int options;
    std::function<void(Solution&, int)> apply;
  };
  std::vector<Choice> choices;
  std::vector<ScheduleId> entries;
  std::set<IdGen<SuperConvGroup>::Id> entered;
  std::set<IdGen<SuperConv>::Id> placed;
  for (InstrId id : code.program_order) {
    const auto& instr = code.instructions.at(id).first;
    const Module module = instructions::ModuleType(instr);
    if (module == Module::MERGE) continue;
    const auto traits = f.tables.traits.find(id);
    if (traits != f.tables.traits.end()) {
      const SuperConv& sc = f.tables.super_convs.at(traits->second.super_conv);
      if (placed.insert(sc.id).second) {
        const std::vector<Unit> units = p.AssignableToUnits(sc.type);
        choices.push_back({static_cast<int>(units.size()), [units, sc](Solution& s, int k) {
                             s.super_conv_unit_of[sc.id] = units[static_cast<size_t>(k)];
                             s.super_conv_order[sc.id] = sc.convs;
                           }});
      }
      if (sc.group != 0 && entered.insert(sc.group).second) entries.emplace_back(sc.group);
      continue;
    }
    const std::vector<Unit> units = p.AssignableToUnits(module);
    choices.push_back({static_cast<int>(units.size()), [units, id](Solution& s, int k) {
                         s.non_conv_unit_of[id] = units[static_cast<size_t>(k)];
                       }});
    if (module == Module::ACTIVATION) entries.emplace_back(id);
  }
  for (const XBuf& buf : p.buffer_ledger_.root_buffers_) {
    const Memory memory = buffer::BufType(buf);
    if (memory == Memory::ACC_MEM) continue;
    const int banks = memory == Memory::DATA_MEM ? f.arch.data_mem_banks : f.arch.weight_mem_banks;
    choices.push_back({banks, [buf, memory](Solution& s, int k) {
                         s.duplicates[buf] = {0};
                         s.bank_of[DupOf(buf, 0)] = {memory, k};
                       }});
  }

  // Small codes only: the search must stay a matter of milliseconds.
  double combinations = 1;
  for (const Choice& c : choices) combinations *= c.options;
  for (size_t k = 2; k <= entries.size(); ++k) combinations *= static_cast<double>(k);
  EXPECT_LT(combinations, 20000) << "code too large for an exhaustive search";

  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  Search search;
  do {
    std::vector<int> pick(choices.size(), 0);
    while (true) {
      Solution s;
      for (size_t c = 0; c < choices.size(); ++c) choices[c].apply(s, pick[c]);
      for (size_t e : order) s.compute_order.push_back(entries[e]);
      try {
        // Buffers that must not share a bank (an instruction's source and destination among
        // them) never do in a solution the search makes.
        if (!BanksKeepApart(p.buffer_ledger_, s)) throw std::logic_error("incompatible banks");
        p.Schedule(s, false);
        ++search.evaluated;
        EXPECT_LE(bound, p.EstimatedTime());
        search.optimum = std::min(search.optimum, p.EstimatedTime());
      } catch (const std::logic_error&) {
        // Banks kept apart, or an order the dependencies forbid, which never progresses.
      }
      size_t c = 0;
      while (c < choices.size() && ++pick[c] == choices[c].options) pick[c++] = 0;
      if (c == choices.size()) break;
    }
  } while (std::next_permutation(order.begin(), order.end()));
  return search;
}

DBuf MaxPoolOf(CodeBuilder& b, DBuf in) {
  instructions::RunMaxPool mp;
  mp.dest = b.NewData();
  mp.dbuf = in;
  mp.toh = 1;
  mp.tow = 1;
  mp.ph = 1;
  mp.pw = 1;
  return b.Append(mp).dest;
}

void StoreOf(CodeBuilder& b, DBuf d, int32_t w = 2) {
  instructions::StoreTile s;
  s.databuf = d;
  s.h = 1;
  s.w = w;
  b.Append(s);
}

// A tile load, a max-pool of it and a store: one chain.
Code LoadPoolStore() {
  CodeBuilder b;
  StoreOf(b, MaxPoolOf(b, b.LoadTile(2, 3)));
  return b.code;
}

// Three tile loads, each stored: the one tile-load unit decides.
Code ThreeLoadsStored() {
  CodeBuilder b;
  for (int k = 0; k < 3; ++k) StoreOf(b, b.LoadTile(2, 3), 1);
  return b.code;
}

// A super convolution of three chained convolutions and its activation: its convolutions
// share one unit although nothing orders them.
Code ThreeConvolutionChain() {
  CodeBuilder b;
  const DBuf in = b.LoadTile(1, 1);
  const WBuf w = b.LoadWeight(1);
  ABuf acc = b.Conv(in, w, {}, 2, 2);
  acc = b.Conv(in, w, acc, 2, 2);
  acc = b.Conv(in, w, acc, 2, 2);
  StoreOf(b, b.Act(acc, b.LoadWeight(1)), 1);
  return b.code;
}

// Two loads of long tiles, each stored: with one data bank of one port every access waits for
// the one before.
Code TwoLongLoadsStored() {
  CodeBuilder b;
  for (int k = 0; k < 2; ++k) StoreOf(b, b.LoadTile(4, 4), 3);
  return b.code;
}

// A tile load and two weight loads for a convolution and its activation, with weights loaded
// by the one tile loader: the loads share it, but its last load need not be the one with the
// shortest way to the end.
Code ConvolutionOfTwoLoads() {
  CodeBuilder b;
  const DBuf in = b.LoadTile(3, 3);
  const WBuf w = b.LoadWeight(9);
  StoreOf(b, b.Act(b.Conv(in, w, {}, 1, 1), b.LoadWeight(9)), 1);
  return b.code;
}

// Two independent convolutions, each with its activation and store: with one accumulator bank
// on the one convolution unit, the second convolution waits until the first activation has
// completed.
Code TwoConvolutionsActivated() {
  CodeBuilder b;
  const WBuf params = b.LoadWeight(1);
  for (int k = 0; k < 2; ++k) {
    StoreOf(b, b.Act(b.Conv(b.LoadTile(1, 1), b.LoadWeight(1), {}, 2, 2), params), 1);
  }
  return b.code;
}

Arch SmallArch(int conv, int act, int load_tile, int store, int load_weight, int data_banks,
               int weight_banks, Arch::MemoryPorting porting) {
  Arch arch = ArchWithUnits(conv, 0, act, load_tile, store, load_weight);
  arch.data_mem_banks = data_banks;
  arch.weight_mem_banks = weight_banks;
  arch.memory_porting = porting;
  return arch;
}

struct BoundCase {
  const char* name;
  std::function<Code()> code;
  Arch arch;
  const char* yaml;
  // Whether one term of the bound must meet the optimum.
  bool tight;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class MakespanBoundSearch : public ::testing::TestWithParam<BoundCase> {};

TEST_P(MakespanBoundSearch, HoldsForEverySolutionAndMeetsTheOptimumWhereOneTermDecides) {
  const BoundCase& c = GetParam();
  Fixture f(c.code(), c.arch, c.yaml);
  const MakespanBound bound = LowerBound(f.partition);
  const Search search = Exhaustive(f, bound.Value());
  ASSERT_GT(search.evaluated, 0);
  EXPECT_LE(bound.Value(), search.optimum);
  if (c.tight) {
    EXPECT_EQ(bound.Value(), search.optimum)
        << "units " << bound.units << ", super convolutions " << bound.super_convs << ", chain "
        << bound.chain << ", ports " << bound.ports << ", accumulator banks " << bound.accumulators;
  }
}

const Arch kTwoConvs = SmallArch(2, 1, 1, 1, 1, 2, 1, Arch::TrueDualPort);

Arch WithAccBanks(Arch arch, int banks) {
  arch.acc_mem_banks_per_conv = banks;
  return arch;
}

INSTANTIATE_TEST_SUITE_P(
    SmallCodes, MakespanBoundSearch,
    ::testing::Values(
        BoundCase{"Chain", LoadPoolStore, kTwoConvs, "{}", true},
        BoundCase{"ChainWithActSetupOverlap", LoadPoolStore, kTwoConvs,
                  "{prefer_act_setup_overlap: true}", true},
        BoundCase{"OneTileLoader", ThreeLoadsStored, kTwoConvs, "{}", true},
        BoundCase{"SuperConvolutionOnOneUnit", ThreeConvolutionChain, kTwoConvs, "{}", true},
        BoundCase{"OnePortOfOneBank", TwoLongLoadsStored,
                  SmallArch(1, 1, 2, 2, 1, 1, 1, Arch::OnePort), "{}", true},
        BoundCase{"OneAccumulatorBank", TwoConvolutionsActivated,
                  WithAccBanks(SmallArch(1, 1, 2, 1, 1, 4, 2, Arch::TrueDualPort), 1), "{}", true},
        BoundCase{"TwoAccumulatorBanks", TwoConvolutionsActivated,
                  WithAccBanks(SmallArch(1, 1, 2, 1, 1, 4, 2, Arch::TrueDualPort), 2), "{}", false},
        BoundCase{"WeightsOnTheTileLoader", ConvolutionOfTwoLoads,
                  SmallArch(1, 1, 1, 1, 0, 2, 2, Arch::OnePort), "{}", false},
        BoundCase{"RandomCode1", [] { return RandomCode(1, 2); }, kTwoConvs, "{}", false},
        BoundCase{"RandomCode2", [] { return RandomCode(2, 3); }, kTwoConvs, "{}", false},
        BoundCase{"RandomCode3", [] { return RandomCode(3, 2); },
                  SmallArch(2, 1, 1, 1, 1, 2, 1, Arch::OnePort), "{}", false},
        BoundCase{"RandomCodeWithActSetupOverlap", [] { return RandomCode(4, 2); }, kTwoConvs,
                  "{prefer_act_setup_overlap: true}", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The terms on one chain of a load, a max-pool and a store: the chain is the sum of their
// module and data latencies, and nothing else is longer.
TEST(MakespanBound, TermsOfOneChain) {
  Fixture f(LoadPoolStore(), kTwoConvs, "{}");
  const LatencyLedger& latency = f.partition.latency_ledger_;
  int64_t chain = 0;
  for (InstrId id : f.partition.code_.program_order) {
    const LatencyLedger::Traits& t = latency.traits.at(id);
    chain += t.module_latency + t.data_latency;
  }
  const MakespanBound bound = LowerBound(f.partition);
  EXPECT_EQ(bound.chain, chain);
  EXPECT_EQ(bound.Value(), chain);
  EXPECT_LE(bound.units, chain);
  EXPECT_LE(bound.ports, chain);
  EXPECT_EQ(bound.super_convs, 0);
  EXPECT_EQ(bound.accumulators, 0);
}

}  // namespace
}  // namespace nyra::compile::schedule
