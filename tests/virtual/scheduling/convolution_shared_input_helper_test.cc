// Shared-input grouping: runs of neighbouring units in the first convolution's reduction
// chain, the cases that make no group, and a set the list scheduler cannot schedule.
#include "virtual/scheduling/convolution_shared_input_helper.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using instructions::InterconnectType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Convolutions of one weight buffer, each on its own tile with its act and store.
struct SharedWeights {
  explicit SharedWeights(int n) {
    const WBuf w = b.LoadWeight();
    const WBuf p = b.LoadWeight();
    for (int k = 0; k < n; ++k) {
      const ABuf a = b.Conv(b.LoadTile(), w);
      convs.push_back(b.Last());
      StoreOf(b, b.Act(a, p));
    }
  }
  CodeBuilder b;
  std::vector<InstrId> convs;
};

// The flattened initial solution with the convolutions put on the given units, grouped by the
// helper; on a first-generation chip unless `second_generation` is set.
struct Grouping {
  Grouping(const Code& code, Arch arch, int chain, bool second_generation = false)
      : f(code, "{}", Tuned(std::move(arch), chain, second_generation)) {
    solution = f.scheduler.FlattenSolution(f.scheduler.InitialSolution());
    solution.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
    partition = std::make_unique<Partition>(f.MakePartition());
    graph = std::make_unique<InstructionGraph>(f.scheduler.code_, f.scheduler.instr_preds_,
                                               f.scheduler.instr_succs_, true, true);
  }
  static Arch Tuned(Arch arch, int chain, bool second_generation) {
    arch.reduction_chain_length = chain;
    arch.has_axo2 = second_generation;
    return arch;
  }
  void Place(const std::vector<InstrId>& convs, const std::vector<int>& units) {
    for (size_t k = 0; k < convs.size(); ++k) {
      solution.non_conv_unit_of[convs[k]] = Unit{Module::CONVOLUTION, units[k]};
      const int per_act = f.arch.convolution_unit_count / f.arch.act_unit_count;
      for (InstrId act :
           f.scheduler.super_conv_.at(f.scheduler.comp_traits_.at(convs[k]).super_conv).acts) {
        solution.non_conv_unit_of[act] = Unit{Module::ACTIVATION, units[k] / per_act};
      }
    }
  }
  ConvolutionSharedInputHelper Helper() {
    return ConvolutionSharedInputHelper(f.scheduler.code_, f.arch, f.scheduler.buffer_ledger_,
                                        *partition->scheduler_, *graph, f.scheduler.super_conv_,
                                        f.scheduler.comp_traits_);
  }
  Solution Weights() { return Helper().ParallelizeAllSharedWeights(solution); }
  Solution Datas() { return Helper().ParallelizeAllSharedDatas(solution); }
  std::vector<std::vector<InstrId>> Groups(const Solution& s) const {
    std::vector<std::vector<InstrId>> groups;
    for (const auto& entry : s.interconnect_groups) {
      EXPECT_EQ(entry.second.type, InterconnectType::SharedWeight);
      groups.push_back(entry.second.convs);
    }
    return groups;
  }

  SchedulerFixture f;
  Solution solution;
  std::unique_ptr<Partition> partition;
  std::unique_ptr<InstructionGraph> graph;
};

TEST(ConvolutionSharedInputHelper, GroupsNeighboursOfOneChain) {
  {
    SharedWeights code(2);
    Grouping g(code.b.code, ArchWithUnits(4, 0, 2), 4);
    g.Place(code.convs, {0, 1});
    const Solution s = g.Weights();
    EXPECT_THAT(g.Groups(s), ElementsAre(ElementsAre(code.convs[0], code.convs[1])));
    EXPECT_EQ(s.interconnect_group_of.at(code.convs[1]), s.interconnect_groups.begin()->first);
    EXPECT_EQ(s.non_conv_unit_of, g.solution.non_conv_unit_of);
    EXPECT_EQ(s.bank_of, g.solution.bank_of);
  }
  SharedWeights code(6);
  Grouping g(code.b.code, ArchWithUnits(8, 0, 4), 4);
  g.Place(code.convs, {0, 1, 2, 3, 4, 5});
  EXPECT_THAT(g.Groups(g.Weights()),
              ElementsAre(ElementsAre(code.convs[0], code.convs[1], code.convs[2], code.convs[3])));
}

TEST(ConvolutionSharedInputHelper, MakesNoGroupOutsideARun) {
  struct Case {
    std::vector<int> units;
    int chain;
  };
  for (const Case& c : {Case{{0, 2}, 4}, Case{{1, 1}, 4}, Case{{0, 1}, 1}, Case{{3, 4}, 4}}) {
    SharedWeights code(2);
    Grouping g(code.b.code, ArchWithUnits(8, 0, 4), c.chain);
    g.Place(code.convs, c.units);
    const Solution s = g.Weights();
    EXPECT_THAT(s.interconnect_groups, IsEmpty());
    EXPECT_THAT(s.interconnect_group_of, IsEmpty());
  }
}

// The second-generation chip adds up every run of chained convolutions, so convolutions that
// share one input or one weight buffer, each with an output of its own, are never chained there.
TEST(ConvolutionSharedInputHelper, MakesNoGroupOnAChipThatSumsEveryRun) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  std::vector<InstrId> weight_sharers;
  std::vector<InstrId> data_sharers;
  for (int k = 0; k < 2; ++k) {
    const ABuf a = b.Conv(b.LoadTile(), w);
    weight_sharers.push_back(b.Last());
    StoreOf(b, b.Act(a, p));
  }
  for (int k = 0; k < 2; ++k) {
    const ABuf a = b.Conv(d, b.LoadWeight());
    data_sharers.push_back(b.Last());
    StoreOf(b, b.Act(a, p));
  }
  for (const bool has_axo2 : {false, true}) {
    Grouping g(b.code, ArchWithUnits(4, 0, 2), 4, has_axo2);
    g.Place(weight_sharers, {0, 1});
    g.Place(data_sharers, {2, 3});
    const Solution by_weight = g.Weights();
    const Solution by_data = g.Datas();
    EXPECT_EQ(by_weight.interconnect_groups.size(), has_axo2 ? 0u : 1u) << has_axo2;
    EXPECT_EQ(by_data.interconnect_groups.size(), has_axo2 ? 0u : 1u) << has_axo2;
    if (has_axo2) {
      EXPECT_THAT(by_weight.interconnect_group_of, IsEmpty());
      EXPECT_THAT(by_data.interconnect_group_of, IsEmpty());
    }
  }
}

// The second weight set chains its two convolutions (the second reads the first's output),
// so they can never start together: that set is rolled back and its id stays used.
TEST(ConvolutionSharedInputHelper, RollsBackASetThatCannotBeScheduled) {
  CodeBuilder b;
  const WBuf w1 = b.LoadWeight();
  const WBuf w2 = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  std::vector<InstrId> convs;
  for (int k = 0; k < 2; ++k) {
    const ABuf a = b.Conv(b.LoadTile(), w1);
    convs.push_back(b.Last());
    StoreOf(b, b.Act(a, p));
  }
  const ABuf c = b.Conv(b.LoadTile(), w2);
  convs.push_back(b.Last());
  const DBuf between = b.Act(c, p);
  const ABuf d = b.Conv(between, w2);
  convs.push_back(b.Last());
  StoreOf(b, b.Act(d, p));
  Grouping g(b.code, ArchWithUnits(4, 0, 2), 4);
  g.Place(convs, {0, 1, 2, 3});
  const Solution s = g.Weights();
  EXPECT_THAT(g.Groups(s), ElementsAre(ElementsAre(convs[0], convs[1])));
  EXPECT_EQ(s.interconnect_groups.begin()->first, 1u);
  EXPECT_EQ(s.interconnect_group_id_gen->NewId(), 3u);
}

TEST(ConvolutionSharedInputHelper, WithoutSetsTheSolutionIsCopied) {
  SharedWeights code(1);
  Grouping g(code.b.code, ArchWithUnits(4, 0, 2), 4);
  const Solution s = g.Weights();
  EXPECT_THAT(s.interconnect_groups, IsEmpty());
  EXPECT_EQ(s.compute_order, g.solution.compute_order);
}

}  // namespace
}  // namespace nyra::compile::schedule
