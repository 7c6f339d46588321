// The first solution of a search: the fixed rules of InitialSolution (round robin, the heap
// choice of a group's unit, spread capacities, seeds), the greedy initial list schedule
// (loads in advance, unit order, act units, group entries, random draws), and both on random
// codes against the list scheduler.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"
#include "virtual/scheduling/assign_banks.h"
#include "virtual/scheduling/instruction_graph.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/priority_sorter.h"
#include "virtual/scheduling/solution_checkpoints.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using ::testing::ElementsAre;

ScheduleId G(uint64_t id) { return ScheduleId(std::in_place_index<1>, id); }

PrioritySorter SorterOf(Scheduler& s) {
  return PrioritySorter(s.code_, s.name_, s.instr_preds_, s.instr_succs_, s.super_conv_,
                        s.super_conv_groups_, s);
}

// One super convolution of `convs` convolutions with its act and store.
Code ChainCode(int convs) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  ABuf a = b.Conv(d, w);
  for (int k = 1; k < convs; ++k) a = b.Conv(d, w, a);
  StoreOf(b, b.Act(a, p));
  return b.code;
}

TEST(InitialSolution, HeapChoosesAmongEqualUnits) {
  const int expected[] = {0, 1, 2, 2, 2, 5, 6};
  for (int units = 1; units <= 7; ++units) {
    SchedulerFixture f(ChainCode(1), "{}", ArchWithUnits(units, 0, 1));
    const Solution s = f.scheduler.InitialSolution();
    EXPECT_EQ(s.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, expected[units - 1]}))
        << units << " units";
  }
}

TEST(InitialSolution, SpreadCapacityPicksAUnitThatCanSpread) {
  Arch arch = ArchWithUnits(5, 0, 1);
  arch.reduction_chain_length = 4;
  {
    SchedulerFixture f(ChainCode(4), "{shared_weight_mode: true}", arch);
    EXPECT_EQ(f.scheduler.InitialSolution().super_conv_unit_of.at(1),
              (Unit{Module::CONVOLUTION, 3}));
  }
  {
    SchedulerFixture f(ChainCode(2), "{shared_weight_mode: true}", arch);
    const Unit u = f.scheduler.InitialSolution().super_conv_unit_of.at(1);
    EXPECT_TRUE(u.index == 1 || u.index == 2 || u.index == 3) << u.index;
    EXPECT_NE(u.index % 4, 0);
  }
  // A one-convolution group is placed by load alone, like without a mode.
  SchedulerFixture f(ChainCode(1), "{shared_weight_mode: true}", arch);
  EXPECT_EQ(f.scheduler.InitialSolution().super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 2}));
}

TEST(InitialSolution, DealsUnitsRoundRobinAndSeedsEveryBuffer) {
  CodeBuilder b;
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  std::vector<DBuf> tiles;
  for (int k = 0; k < 3; ++k) tiles.push_back(b.LoadTile());
  const ABuf a1 = b.Conv(tiles[0], w);
  const ABuf a2 = b.Conv(tiles[1], w, a1);
  const DBuf out = b.Act(b.Conv(tiles[2], w, a2), p);
  StoreOf(b, out);
  SchedulerFixture f(b.code);
  const Solution s = f.scheduler.InitialSolution();
  EXPECT_EQ(s.non_conv_unit_of.at(b.At(2)), (Unit{Module::LOAD_TILE, 0}));
  EXPECT_EQ(s.non_conv_unit_of.at(b.At(3)), (Unit{Module::LOAD_TILE, 1}));
  EXPECT_EQ(s.non_conv_unit_of.at(b.At(4)), (Unit{Module::LOAD_TILE, 0}));
  EXPECT_EQ(s.non_conv_unit_of.at(b.At(0)), (Unit{Module::LOAD_WEIGHT, 0}));
  EXPECT_EQ(s.non_conv_unit_of.at(b.At(1)), (Unit{Module::LOAD_WEIGHT, 0}));
  EXPECT_EQ(s.non_conv_unit_of.count(b.At(5)), 0u);  // convolutions go with their super conv
  EXPECT_EQ(s.non_conv_unit_of.count(b.At(8)), 0u);  // and so do acts
  EXPECT_EQ(s.non_conv_unit_of.size(), 6u);
  EXPECT_THAT(s.super_conv_order.at(1), ElementsAre(b.At(5), b.At(6), b.At(7)));
  EXPECT_THAT(s.compute_order, ElementsAre(G(1)));
  for (const XBuf& buf : f.scheduler.buffer_ledger_.root_buffers_) {
    EXPECT_THAT(s.duplicates.at(buf), ElementsAre(0u));
    const bool banked = !std::holds_alternative<ABuf>(buf);
    EXPECT_EQ(s.bank_of.count(DupOf(buf, 0)), banked ? 1u : 0u);
  }
  // Two weight buffers dealt round robin from a shuffle take the first two banks.
  EXPECT_NE(s.bank_of.at(DupOf(w, 0)), s.bank_of.at(DupOf(p, 0)));
  EXPECT_LE(std::get<1>(s.bank_of.at(DupOf(w, 0))), 1);
  EXPECT_LE(std::get<1>(s.bank_of.at(DupOf(p, 0))), 1);
  EXPECT_NO_THROW(CheckSolutionFits(s, f.scheduler.code_, f.scheduler.comp_traits_, "initial"));
}

// The heads of a long attention as they are emitted, layer after layer: every head's scores
// scaled into weight memory (a convolution and its act), then every head's row maximum, then
// every head's exponent (reading the scores and the maximum) and its store.
struct ScoreHeads {
  Code code;
  std::vector<InstrId> scales, maxima, exponents;
};

// With `joint`, the row maximum is taken over all heads together, each head's maximum reading
// the one before it, so every head's scores are held until the last maximum in any order; each
// head then has parameters of its own, as one shared by every head would neighbour more
// buffers than there are banks.
ScoreHeads ScoreHeadsCode(int heads, int32_t score_words, bool joint = false) {
  CodeBuilder b;
  ScoreHeads out;
  const WBuf params = joint ? WBuf{} : b.LoadWeight();
  const DBuf zero = b.LoadTile();
  std::vector<WBuf> scores;
  std::vector<WBuf> head_params;
  for (int h = 0; h < heads; ++h) {
    head_params.push_back(joint ? b.LoadWeight() : params);
    const DBuf q = b.LoadTile();
    const WBuf k = b.LoadWeight(4 * score_words);  // loaded: the allocator may spill it
    instructions::ActRegular scale;
    scale.dest = b.code.id_gen->NewBuffer<buffer::WEIGHT>();
    scale.input_buf = b.Conv(q, k);
    scale.param_buf = head_params[h];
    scale.height = 1;
    scale.width = score_words;
    scores.push_back(std::get<WBuf>(b.Append(scale).dest));
    out.scales.push_back(b.Last());
  }
  std::vector<DBuf> maxima;
  for (int h = 0; h < heads; ++h) {
    const DBuf before = joint && h > 0 ? maxima.back() : zero;
    maxima.push_back(b.ActResidualNoAcc(scores[h], before, head_params[h]));
    out.maxima.push_back(b.Last());
  }
  std::vector<DBuf> exponents;
  for (int h = 0; h < heads; ++h) {
    exponents.push_back(
        b.ActResidualNoAcc(scores[h], joint ? maxima.back() : maxima[h], head_params[h]));
    out.exponents.push_back(b.Last());
  }
  for (const DBuf& e : exponents) StoreOf(b, e);
  out.code = b.code;
  return out;
}

TEST(InitialSolution, FinishesEachHeadWhenWrittenWeightsWouldFillHalfTheWeightMemory) {
  struct Case {
    const char* name;
    int heads;
    int32_t score_words;
    int64_t sorted_peak;  // layer after layer: every head's scores held at once
    int64_t demand_peak;  // head after head
    bool head_after_head;
  };
  // Four banks of 32 words: half the weight memory is 64 words.
  const Case cases[] = {
      {"three heads past half", 3, 40, 120, 40, true},
      {"two heads just past half", 2, 33, 66, 33, true},
      {"two heads at half", 2, 32, 64, 32, false},
      {"three small heads", 3, 20, 60, 20, false},
      {"one head past half gains nothing", 1, 100, 100, 100, false},
      {"three heads past the whole memory, one at a time within", 3, 50, 150, 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScoreHeads code = ScoreHeadsCode(c.heads, c.score_words);
    Arch arch = ArchWithUnits(4, 0, 2);
    arch.weight_mem_banks = 4;
    arch.weight_mem_bank_size = 32;
    SchedulerFixture f(code.code, "{}", arch);
    const Scheduler& s = f.scheduler;
    EXPECT_EQ(s.WrittenWeightPeak(s.SortedComputeIds(true)), c.sorted_peak);
    EXPECT_EQ(s.WrittenWeightPeak(s.DemandOrderedComputeIds(true)), c.demand_peak);

    const auto group_of = [&s](InstrId act) {
      return ScheduleId(std::in_place_index<1>,
                        s.super_conv_.at(s.comp_traits_.at(act).super_conv).group);
    };
    std::vector<ScheduleId> layer_after_layer;
    std::vector<ScheduleId> head_after_head;
    for (int h = 0; h < c.heads; ++h) {
      layer_after_layer.push_back(group_of(code.scales[h]));
      layer_after_layer.push_back(ScheduleId(code.maxima[h]));
      head_after_head.push_back(group_of(code.scales[h]));
      head_after_head.push_back(ScheduleId(code.maxima[h]));
      head_after_head.push_back(ScheduleId(code.exponents[h]));
    }
    for (int h = 0; h < c.heads; ++h) layer_after_layer.push_back(ScheduleId(code.exponents[h]));
    EXPECT_EQ(s.SortedComputeIds(false), layer_after_layer);
    EXPECT_EQ(s.DemandOrderedComputeIds(false), head_after_head);
    EXPECT_EQ(f.scheduler.InitialSolution().compute_order,
              c.head_after_head ? head_after_head : layer_after_layer);
  }
}

// Scores that need more than the whole weight memory at once in every order (one head of 130
// words in 128) cannot be placed: the first solution refuses at once, naming the subgraph and the
// node, instead of an allocation that searches for something to spill.
TEST(InitialSolution, RefusesWrittenWeightsPastTheWholeWeightMemoryInEveryOrder) {
  const ScoreHeads code = ScoreHeadsCode(1, 130);
  Arch arch = ArchWithUnits(4, 0, 2);
  arch.weight_mem_banks = 4;
  arch.weight_mem_bank_size = 32;
  SchedulerFixture f(code.code, "{}", arch);
  std::get<instructions::ActRegular>(f.scheduler.code_.instructions.at(code.scales[0]).first)
      .loc.tensor.id = "scores";
  try {
    f.scheduler.InitialSolution();
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "g_sub_0: node 'scores' and the nodes beside it write 130 words of weight memory "
                 "that are all needed at once, more than the weight memory's 128 words; such "
                 "buffers are never spilled");
  }
}

// Written weights of more than half a bank each never share a bank: more of them held at once
// than there are banks cannot be placed even where their words fit the weight memory, and the
// first solution refuses them, naming the node and the banks.
TEST(InitialSolution, RefusesMoreWrittenWeightsOfOverHalfABankAtOnceThanBanks) {
  struct Case {
    const char* name;
    int heads;
    int32_t score_words;
    const char* refusal;  // empty: accepted
  };
  // Four banks of 32 words: half a bank is 16 words, the memory 128.
  const Case cases[] = {
      {"five joint heads of 17 words", 5, 17,
       "g_sub_0: node 'scores' and the nodes beside it write 5 buffers of weight memory of more "
       "than half a bank (16 words) each that are all needed at once, more than the weight "
       "memory's 4 banks; no two share a bank, and such buffers are never spilled"},
      {"four joint heads of 17 words, one a bank", 4, 17, ""},
      {"five joint heads of half a bank, two a bank", 5, 16, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScoreHeads code = ScoreHeadsCode(c.heads, c.score_words, true);
    Arch arch = ArchWithUnits(4, 0, 2);
    arch.weight_mem_banks = 4;
    arch.weight_mem_bank_size = 32;
    SchedulerFixture f(code.code, "{}", arch);
    for (InstrId scale : code.scales) {
      std::get<instructions::ActRegular>(f.scheduler.code_.instructions.at(scale).first)
          .loc.tensor.id = "scores";
    }
    if (*c.refusal == '\0') {
      EXPECT_NO_THROW(f.scheduler.InitialSolution());
      continue;
    }
    try {
      f.scheduler.InitialSolution();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
}

// One data block (a bias) that three residual acts add beside the tiles they write conflicts
// with three buffers, which never meet one another: two data banks colour that star (the bias
// in one, the tiles in the other), one does not, and then both first solutions refuse it,
// naming the subgraph and the node that loads it after the count of banks (the list schedule
// seeds its banks before it places anything).
TEST(InitialSolution, RefusesABufferWhoseNeighboursFindNoBankNamingItsNode) {
  struct Case {
    const char* name;
    int data_banks;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"three neighbours in three banks", 3, ""},
      {"three neighbours apart in two banks", 2, ""},
      {"three neighbours in one bank", 1,
       "Not enough banks available with max. banks: 1 (g_sub_0: node 'bias' writes a buffer of "
       "data memory used together with 3 others)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeBuilder b;
    const DBuf bias = b.LoadTile();
    std::get<instructions::LoadTile>(b.code.instructions.at(b.Last()).first).loc.tensor.id = "bias";
    const WBuf params = b.LoadWeight();
    for (int k = 0; k < 3; ++k) {
      const ABuf a = b.Conv(b.LoadTile(), b.LoadWeight());
      b.Store(b.ActResidual(a, bias, params));
    }
    Arch arch = ArchWithUnits(4, 0, 2, 2, 2, 1);
    arch.data_mem_banks = c.data_banks;
    for (const bool list_scheduled : {false, true}) {
      SCOPED_TRACE(list_scheduled ? "list schedule" : "fixed rules");
      SchedulerFixture f(b.code, "{}", arch);
      Partition partition = f.MakePartition();
      const auto first = [&] {
        if (list_scheduled) {
          return partition.scheduler_->InitialSchedule(SorterOf(f.scheduler), true, true,
                                                       f.scheduler);
        }
        return f.scheduler.InitialSolution();
      };
      if (*c.refusal == '\0') {
        if (!list_scheduled) {
          EXPECT_NO_THROW(first());
        }
        continue;
      }
      try {
        first();
        ADD_FAILURE() << "accepted";
      } catch (const NotEnoughBanksError& e) {
        EXPECT_STREQ(e.what(), c.refusal);
      }
    }
  }
}

// A reduction over `scores` buffers written first that also waits for a chain which holds
// `chain` buffers at once before it lets them go (the later image's head of a row maximum over
// two images, and the attention before it that the head needs): taking the scores' writers
// first (lower ids) holds the scores through the chain, taking the chain first does not. Every
// buffer written into weight memory has `words` words; each instruction has parameters of its
// own, as shared ones would neighbour more buffers than there are banks.
struct HeldThroughAChain {
  Code code;
  std::vector<InstrId> scores;  // their writers
};

HeldThroughAChain HeldThroughAChainCode(int scores, int chain, int32_t words) {
  CodeBuilder b;
  HeldThroughAChain out;
  const DBuf zero = b.LoadTile();
  const auto written = [&](WBuf first, DBuf second) {
    instructions::ActResidualNoAcc w;
    w.dest = b.NewWeight();
    w.i0_buf = first;
    w.i1_buf = second;
    w.param_buf = b.LoadWeight();
    w.i0h = 1;
    w.i0w = words;
    return std::get<WBuf>(b.Append(w).dest);
  };
  std::vector<WBuf> held;
  for (int k = 0; k < scores; ++k) {
    held.push_back(written(b.LoadWeight(), zero));
    out.scores.push_back(b.Last());
  }
  std::vector<WBuf> links;
  for (int k = 0; k < chain; ++k) links.push_back(written(b.LoadWeight(), zero));
  // The chain's joint reduction, then each link read once more after it.
  DBuf last = zero;
  for (const WBuf& w : links) last = b.ActResidualNoAcc(w, last, b.LoadWeight());
  for (const WBuf& w : links) last = b.ActResidualNoAcc(w, last, b.LoadWeight());
  for (const WBuf& w : held) last = b.ActResidualNoAcc(w, last, b.LoadWeight());
  StoreOf(b, last);
  out.code = b.code;
  return out;
}

TEST(InitialSolution, TakesTheLastPredecessorFirstWhereNeitherOrderFits) {
  struct Case {
    const char* name;
    int scores;
    int chain;
    int32_t words;
    int64_t demand_words;  // scores first, as both orders walk
    int64_t last_first_words;
    int64_t demand_banks;
    int64_t last_first_banks;
    const char* refusal;  // empty: the last-first order is taken
  };
  // Four banks of 32 words: half a bank is 16 words, the memory 128.
  const Case cases[] = {
      {"two scores through three links, in banks", 2, 3, 20, 100, 60, 5, 3, ""},
      {"three scores through six links, in words", 3, 6, 16, 144, 96, 0, 0, ""},
      {"five links alone do not fit either way", 1, 5, 20, 120, 100, 6, 5,
       "g_sub_0: node 'scores' and the nodes beside it write 6 buffers of weight memory of more "
       "than half a bank (16 words) each that are all needed at once, more than the weight "
       "memory's 4 banks; no two share a bank, and such buffers are never spilled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldThroughAChain code = HeldThroughAChainCode(c.scores, c.chain, c.words);
    Arch arch = ArchWithUnits(4, 0, 2);
    arch.weight_mem_banks = 4;
    arch.weight_mem_bank_size = 32;
    SchedulerFixture f(code.code, "{}", arch);
    for (const InstrId id : f.scheduler.code_.program_order) {
      auto& instr = f.scheduler.code_.instructions.at(id).first;
      if (auto* w = std::get_if<instructions::ActResidualNoAcc>(&instr))
        w->loc.tensor.id = "scores";
    }
    const Scheduler& s = f.scheduler;
    EXPECT_EQ(s.WrittenWeightPeak(s.SortedComputeIds(true)), c.demand_words);
    EXPECT_EQ(s.WrittenWeightPeak(s.DemandOrderedComputeIds(true)), c.demand_words);
    EXPECT_EQ(s.WrittenWeightPeak(s.DemandOrderedComputeIds(true, true)), c.last_first_words);
    EXPECT_EQ(s.WrittenWeightBanksPeak(s.DemandOrderedComputeIds(true)), c.demand_banks);
    EXPECT_EQ(s.WrittenWeightBanksPeak(s.DemandOrderedComputeIds(true, true)), c.last_first_banks);
    if (*c.refusal != '\0') {
      try {
        f.scheduler.InitialSolution();
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.refusal);
      }
      continue;
    }
    const std::vector<ScheduleId> order = f.scheduler.InitialSolution().compute_order;
    EXPECT_EQ(order, s.DemandOrderedComputeIds(false, true));
    // The chain's writers and its two passes come before the first score's writer.
    const auto first_score = std::find(order.begin(), order.end(), ScheduleId(code.scores[0]));
    ASSERT_NE(first_score, order.end());
    EXPECT_EQ(first_score - order.begin(), 3 * c.chain);
  }
}

TEST(InitialListSchedule, EmptyCodeGivesAnEmptySolution) {
  SchedulerFixture f(CodeBuilder().code);
  Partition partition = f.MakePartition();
  const Engine before = f.scheduler.random_.engine;
  const Solution s = f.scheduler.InitialSchedule(partition, true);
  EXPECT_TRUE(s.compute_order.empty());
  EXPECT_TRUE(s.bank_of.empty());
  EXPECT_EQ(f.scheduler.random_.engine, before);
}

TEST(InitialListSchedule, LoadsInAdvanceAlternateUnits) {
  CodeBuilder b;
  for (int k = 0; k < 5; ++k) StoreOf(b, b.LoadTile());
  SchedulerFixture f(b.code);
  Partition partition = f.MakePartition();
  const PrioritySorter sorter = SorterOf(f.scheduler);
  const Solution s = partition.scheduler_->InitialSchedule(sorter, true, true, f.scheduler);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(s.non_conv_unit_of.at(b.At(2 * k)), (Unit{Module::LOAD_TILE, k % 2})) << k;
    EXPECT_EQ(partition.scheduler_->spans_.count(b.At(2 * k)), 0u);
    EXPECT_EQ(partition.scheduler_->spans_.count(b.At(2 * k + 1)), 1u);
  }
  // Only the stores were started, in start order.
  EXPECT_EQ(s.load_store_order.size(), 5u);
}

TEST(InitialListSchedule, UnitOrderHoldsEvenConvolutionUnitsBack) {
  const auto conv = [](int i) { return Unit{Module::CONVOLUTION, i}; };
  EXPECT_THAT(InitialUnitOrder({{conv(0), 100}, {conv(1), 100}, {conv(2), 100}, {conv(3), 100}}),
              ElementsAre(3, 1, 2, 0));
  EXPECT_THAT(InitialUnitOrder({{conv(0), 0}, {conv(1), 999}}), ElementsAre(1, 0));
  EXPECT_THAT(InitialUnitOrder({{conv(0), 0}, {conv(1), 1001}}), ElementsAre(0, 1));
  const Unit dw0{Module::DW_CONVOLUTION, 0};
  const Unit dw1{Module::DW_CONVOLUTION, 1};
  EXPECT_THAT(InitialUnitOrder({{dw0, 5}, {dw1, 5}, {conv(1), 4}}), ElementsAre(2, 1, 0));
}

// Four independent super convolutions start at cycle 0 on units 3, 1, 2, 0 (the larger super
// convolution id is ranked first), and their acts on the act unit that owns the unit.
TEST(InitialListSchedule, PlacesSuperConvolutionsAndTheirActs) {
  CodeBuilder b;
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  for (int k = 0; k < 4; ++k) StoreOf(b, b.Act(b.Conv(b.LoadTile(), w), p));
  SchedulerFixture f(b.code);
  Partition partition = f.MakePartition();
  const PrioritySorter sorter = SorterOf(f.scheduler);
  const Solution s = partition.scheduler_->InitialSchedule(sorter, true, true, f.scheduler);
  EXPECT_EQ(s.super_conv_unit_of.at(4), (Unit{Module::CONVOLUTION, 3}));
  EXPECT_EQ(s.super_conv_unit_of.at(3), (Unit{Module::CONVOLUTION, 1}));
  EXPECT_EQ(s.super_conv_unit_of.at(2), (Unit{Module::CONVOLUTION, 2}));
  EXPECT_EQ(s.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 0}));
  for (uint64_t sc = 1; sc <= 4; ++sc) {
    const InstrId conv = f.scheduler.super_conv_.at(sc).convs.front();
    const InstrId act = f.scheduler.super_conv_.at(sc).acts.front();
    EXPECT_EQ(partition.scheduler_->spans_.at(conv).start, 0);
    EXPECT_GT(partition.scheduler_->spans_.at(act).start,
              partition.scheduler_->spans_.at(conv).end);
    EXPECT_THAT(s.super_conv_order.at(sc), ElementsAre(conv));
  }
  // Act unit 1 owns convolution units 2 and 3: it ran the acts of super convolutions 4 and 2.
  EXPECT_EQ(partition.scheduler_->UnitOf(Unit{Module::ACTIVATION, 1}).state.next, 2);
  EXPECT_EQ(partition.scheduler_->UnitOf(Unit{Module::ACTIVATION, 0}).state.next, 2);
  EXPECT_EQ(s.compute_order.size(), 4u);
  EXPECT_TRUE(s.non_conv_unit_of.count(f.scheduler.super_conv_.at(1).acts.front()) == 0);
}

TEST(InitialListSchedule, AGroupEntersTheComputeOrderOnce) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  std::vector<DBuf> parts;
  for (int k = 0; k < 3; ++k) parts.push_back(b.Act(b.Conv(d, w), p));
  StoreOf(b, b.Merge(parts, 6, 2));
  SchedulerFixture f(b.code);
  Partition partition = f.MakePartition();
  const Solution s = f.scheduler.InitialSchedule(partition, true);
  EXPECT_THAT(s.compute_order, ElementsAre(G(1)));
  EXPECT_EQ(s.super_conv_unit_of.size(), 3u);
}

TEST(InitialListSchedule, DrawsTwoShufflesAndOneUnitPerStore) {
  CodeBuilder b;
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  for (int k = 0; k < 3; ++k) StoreOf(b, b.Act(b.Conv(b.LoadTile(), w), p));
  SchedulerFixture f(b.code);
  Partition partition = f.MakePartition();
  const PrioritySorter sorter = SorterOf(f.scheduler);
  partition.scheduler_->InitialSchedule(sorter, false, true, f.scheduler);

  // Six data buffers (three tiles, three outputs), two weight buffers, three stores.
  Random expected(f.arch);
  std::vector<int> data(6);
  std::vector<int> weights(2);
  expected.Shuffle(data);
  expected.Shuffle(weights);
  for (int k = 0; k < 3; ++k) expected.unit_distributions.at(Module::STORE_TILE)(expected.engine);
  EXPECT_EQ(f.scheduler.random_.engine, expected.engine);
}

TEST(InitialListSchedule, RejectsTheAllocationForm) {
  SchedulerFixture f(ChainCode(1));
  Partition partition = f.MakePartition();
  EXPECT_THROW(f.scheduler.InitialSchedule(partition, false), std::invalid_argument);
}

TEST(InitialListSchedule, ActDependencyGraphFoldsOtherInstructions) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  const DBuf first = b.Act(b.Conv(d, w), p);
  const InstrId act1 = b.Last();
  StoreOf(b, b.Act(b.Conv(first, w), p));
  const InstrId act2 = b.At(6);
  SchedulerFixture f(b.code);
  Partition partition = f.MakePartition();
  const InstructionGraph graph = partition.scheduler_->ActDependencyGraph();
  EXPECT_THAT(graph.SuccessorsOf(act1), ElementsAre(act2));
  EXPECT_THAT(graph.DependenciesOf(act2), ElementsAre(act1));
  EXPECT_TRUE(graph.DependenciesOf(act1).empty());
}

TEST(InitialListSchedule, DepthwiseRunsOnConvolutionUnitsWithoutItsOwn) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  StoreOf(b, b.Act(b.DWConv(d, w, b.DWConv(d, w)), p));
  SchedulerFixture f(b.code);
  Partition partition = f.MakePartition();
  const Solution s = f.scheduler.InitialSchedule(partition, true);
  EXPECT_EQ(s.super_conv_unit_of.at(1).type, Module::CONVOLUTION);
  EXPECT_THAT(s.super_conv_order.at(1), ElementsAre(b.At(3), b.At(4)));
}

// Without weight loaders the tile loaders take the weight loads, in the greedy schedule as
// everywhere else: both passes run, every weight load lands on a tile loader, and the solution
// list-schedules.
TEST(InitialListSchedule, WeightsGoToTheTileLoadersWithoutWeightLoaders) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SchedulerFixture f(RandomCode(seed, 16), "{}", ArchWithUnits(4, 0, 2, 2, 2, 0));
    Partition partition = f.MakePartition();
    Solution s;
    ASSERT_NO_THROW(s = f.scheduler.InitialSchedule(partition, true)) << seed;
    EXPECT_EQ(partition.scheduler_->spans_.size(), partition.scheduler_->num_instrs_) << seed;
    int weight_loads = 0;
    for (InstrId id : f.scheduler.code_.program_order) {
      if (!std::holds_alternative<instructions::LoadWeight>(
              f.scheduler.code_.instructions.at(id).first)) {
        continue;
      }
      ++weight_loads;
      EXPECT_EQ(s.non_conv_unit_of.at(id).type, Module::LOAD_TILE) << seed << " " << id;
    }
    EXPECT_GT(weight_loads, 0) << seed;
    s = f.scheduler.FlattenSolution(s);
    Partition evaluated = f.MakePartition();
    EXPECT_NO_THROW(evaluated.Schedule(s, false)) << seed;
  }
}

// Tile loads of one window of batch_interleave elements get different banks when there are
// enough; otherwise the solution and the ledger stay as they were.
TEST(InitialListSchedule, BatchWindowsSpreadTheirTileLoads) {
  CodeBuilder b;
  for (int e = 0; e < 2; ++e) {
    StoreOf(b, b.LoadTile());
    if (e > 0) {
      SetBatch(b.code, b.At(2), b.At(0), 1);
      SetBatch(b.code, b.At(3), b.At(1), 1);
    }
  }
  const XBuf t0 = std::get<instructions::LoadTile>(b.code.instructions.at(b.At(0)).first).dest;
  const XBuf t1 = std::get<instructions::LoadTile>(b.code.instructions.at(b.At(2)).first).dest;
  for (const int banks : {1, 2}) {
    Arch arch = ArchWithUnits(4, 0, 2);
    arch.data_mem_banks = banks;
    SchedulerFixture f(b.code, "{batch_interleave: 2}", arch);
    Partition partition = f.MakePartition();
    const Solution s = f.scheduler.InitialSchedule(partition, true);
    const auto& adjacent = f.scheduler.buffer_ledger_.adjacent_data_buffers_;
    if (banks == 1) {
      EXPECT_TRUE(adjacent.empty());
      continue;
    }
    EXPECT_TRUE(adjacent.at(t0).contains(t1));
    EXPECT_NE(s.bank_of.at(DupOf(t0, 0)), s.bank_of.at(DupOf(t1, 0)));
  }
}

// The act of a convolution fed by a max-pool has an act predecessor that never releases it,
// so its super convolution is never eligible: its instructions start as the first of their
// queues once nothing else there is eligible.
TEST(InitialListSchedule, IneligibleFirstInstructionsStartAnyway) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  instructions::RunMaxPool pool;
  pool.dest = b.NewData();
  pool.dbuf = d;
  pool.toh = 2;
  pool.tow = 2;
  pool.tih = 2;
  pool.tiw = 2;
  pool.ph = 1;
  pool.pw = 1;
  b.Append(pool);
  const InstrId pool_id = b.Last();
  StoreOf(b, b.Act(b.Conv(pool.dest, w), p));
  SchedulerFixture f(b.code);
  Partition partition = f.MakePartition();
  const Solution s = f.scheduler.InitialSchedule(partition, true);
  EXPECT_THAT(s.compute_order, ElementsAre(ScheduleId(pool_id), G(1)));
  EXPECT_EQ(partition.scheduler_->spans_.size(), 7u);
}

// Both first solutions of random codes give every instruction a unit and every buffer a bank,
// flatten, and list-schedule with allocation respected.
TEST(InitialSolutionProperty, RandomCodesSchedule) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    const Code code = RandomCode(seed, 12);
    for (const bool greedy : {false, true}) {
      SchedulerFixture f(code, seed % 2 == 0 ? "{batch_interleave: 2}" : "{}");
      Partition partition = f.MakePartition();
      Solution s =
          greedy ? f.scheduler.InitialSchedule(partition, true) : f.scheduler.InitialSolution();
      ASSERT_NO_THROW(CheckSolutionFits(s, f.scheduler.code_, f.scheduler.comp_traits_, "x"))
          << seed << " " << greedy;
      s = f.scheduler.FlattenSolution(s);
      for (const ScheduleId& id : s.compute_order) {
        ASSERT_TRUE(std::holds_alternative<InstrId>(id));
        EXPECT_EQ(s.non_conv_unit_of.count(std::get<InstrId>(id)), 1u);
      }
      Partition evaluated = f.MakePartition();
      ASSERT_NO_THROW(evaluated.Schedule(s, false)) << seed << " " << greedy;
      EXPECT_GT(evaluated.EstimatedTime(), 0);
      if (greedy) {
        // The greedy schedule is a schedule of its own: every instruction but the merges ran.
        EXPECT_EQ(partition.scheduler_->spans_.size(), partition.scheduler_->num_instrs_);
      }
    }
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
