// The priority sorter: bottom levels (loads weigh 1), super convolutions ranked as blocks, the
// batch-block edges for every batch_interleave, and the re-ranking of the loads.
#include "virtual/scheduling/priority_sorter.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using ::testing::ElementsAre;

// Hands the sorter the scheduler's own dependency maps and super convolution groups, so a test
// that walks instr_preds_ checks the order against the same graph the sorter was given. The
// fixture must have been built from the code first.
PrioritySorter SorterOf(Scheduler& s) {
  return PrioritySorter(s.code_, s.name_, s.instr_preds_, s.instr_succs_, s.super_conv_,
                        s.super_conv_groups_, s);
}

// Read from the scheduler's ledger so that expected priorities are sums of real latencies, not
// fixed cycle counts. The cast keeps those sums in the unsigned 64-bit type the tests compare
// with; an id without traits throws from at().
uint64_t Latency(const Scheduler& s, InstrId id) {
  return static_cast<uint64_t>(s.latency_ledger_.traits.at(id).module_latency);
}

// Blocks of tile load, weights, parameters, convolution, act and store, independent of each
// other.
Code Blocks(int count) {
  CodeBuilder b;
  for (int k = 0; k < count; ++k) {
    const DBuf d = b.LoadTile();
    const WBuf w = b.LoadWeight();
    const WBuf p = b.LoadWeight();
    // The nesting fixes the emission order: convolution, act, store. Block k therefore takes
    // places 6k to 6k + 5 in program order, with the parameter load at 6k + 2, and the tests index
    // by these offsets.
    StoreOf(b, b.Act(b.Conv(d, w), p));
  }
  return b.code;
}

// Expected values are built backwards from the sink, each adding its own latency to its
// successor's priority. The parameter load feeds the act and not the convolution, so it gets act +
// 1 while the other two loads get conv + 1.
TEST(PrioritySorter, BottomLevelsWeighLoadsOne) {
  const Code code = Blocks(1);
  SchedulerFixture f(code);
  const PrioritySorter sorter = SorterOf(f.scheduler);
  std::vector<InstrId> ids(code.program_order.begin(), code.program_order.end());
  const uint64_t store = Latency(f.scheduler, ids[5]);
  const uint64_t act = store + Latency(f.scheduler, ids[4]);
  const uint64_t conv = act + Latency(f.scheduler, ids[3]);
  const auto& p = sorter.priorities_;
  EXPECT_EQ(p.at(ids[5]), store);  // a sink
  EXPECT_EQ(p.at(ids[4]), act);
  EXPECT_EQ(p.at(ids[3]), conv);
  EXPECT_EQ(p.at(ids[0]), conv + 1);  // a load in front of the convolution
  EXPECT_EQ(p.at(ids[1]), conv + 1);
  EXPECT_EQ(p.at(ids[2]), act + 1);
  // Every predecessor must turn up in the first k entries; getting begin() + k back from the
  // search means it was not found there. At k = 0 the range is empty, so the first instruction may
  // have no predecessors.
  for (size_t k = 0; k < sorter.topological_order_.size(); ++k) {
    for (InstrId pred : f.scheduler.instr_preds_.at(sorter.topological_order_[k])) {
      const auto at =
          std::find(sorter.topological_order_.begin(), sorter.topological_order_.begin() + k, pred);
      EXPECT_NE(at, sorter.topological_order_.begin() + k);
    }
  }
}

// Both blocks have equal priorities, so ties decide much of the order. A super convolution ranks
// by its act, which is why the parameter loads i[2] and i[8], at act + 1, still come before both
// convolutions.
TEST(PrioritySorter, RanksSuperConvolutionsAsBlocksLargerIdFirst) {
  const Code code = Blocks(2);
  SchedulerFixture f(code);
  const PrioritySorter sorter = SorterOf(f.scheduler);
  std::vector<InstrId> i(code.program_order.begin(), code.program_order.end());
  // Loads by priority then id; both blocks' conv and act under the act's priority, the second
  // super convolution first; the stores last.
  EXPECT_THAT(sorter.priority_order_, ElementsAre(i[0], i[1], i[6], i[7], i[2], i[8], i[9], i[10],
                                                  i[3], i[4], i[5], i[11]));
}

// Batch element e of a chain of tile load and store; later elements name the first.
Code BatchStores(int elements) {
  CodeBuilder b;
  for (int e = 0; e < elements; ++e) {
    StoreOf(b, b.LoadTile());
    // Element 0 is the one the others refer to and is left unmarked. Element e owns places 2e
    // (load) and 2e + 1 (store), so its load is tied to place 0 and its store to place 1.
    if (e > 0) {
      SetBatch(b.code, b.At(2 * e), b.At(0), e);
      SetBatch(b.code, b.At(2 * e + 1), b.At(1), e);
    }
  }
  return b.code;
}

TEST(PrioritySorter, BatchBlocksFollowTheFinalStoresOfTheBlockBefore) {
  struct Case {
    const char* yaml;
    int elements;
    // Store priorities per element, in units of (s, 1): s * a + b.
    std::vector<std::pair<int, int>> store;
  };
  // Interleaves 0, 1 and -2 all act as blocks of one element, giving a serial chain: the last
  // store is s, its load s + 1, the store before it s + (s + 1) = 2s + 1, and so on up to 4s + 3.
  // With interleave 3, six elements form two blocks, so the first three stores each get 2s + 1;
  // three elements fill a single block and gain no edges.
  const Case cases[] = {
      {"{batch_interleave: 0}", 4, {{4, 3}, {3, 2}, {2, 1}, {1, 0}}},
      {"{batch_interleave: 1}", 4, {{4, 3}, {3, 2}, {2, 1}, {1, 0}}},
      {"{batch_interleave: -2}", 4, {{4, 3}, {3, 2}, {2, 1}, {1, 0}}},
      {"{batch_interleave: 3}", 6, {{2, 1}, {2, 1}, {2, 1}, {1, 0}, {1, 0}, {1, 0}}},
      {"{batch_interleave: 3}", 3, {{1, 0}, {1, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    const Code code = BatchStores(c.elements);
    SchedulerFixture f(code, c.yaml);
    const PrioritySorter sorter = SorterOf(f.scheduler);
    std::vector<InstrId> ids(code.program_order.begin(), code.program_order.end());
    const uint64_t s = Latency(f.scheduler, ids[1]);
    for (int e = 0; e < c.elements; ++e) {
      const auto [a, b] = c.store[static_cast<size_t>(e)];
      const uint64_t expected = s * static_cast<uint64_t>(a) + static_cast<uint64_t>(b);
      EXPECT_EQ(sorter.priorities_.at(ids[2 * e + 1]), expected) << c.yaml << " element " << e;
      // The load weighs 1 whatever its real latency, so it sits exactly one above its own store.
      EXPECT_EQ(sorter.priorities_.at(ids[2 * e]), expected + 1) << c.yaml << " element " << e;
    }
  }
}

TEST(PrioritySorter, ChangeLoadsPriorityRefillsTheLoadPositions) {
  const Code code = Blocks(2);
  SchedulerFixture f(code);
  PrioritySorter sorter = SorterOf(f.scheduler);
  std::vector<InstrId> i(code.program_order.begin(), code.program_order.end());
  const std::vector<InstrId> before = sorter.priority_order_;
  // The positions held by loads keep their module type: tile, weight, tile, weight, weight,
  // weight. Passing each type's loads in their present order must therefore change nothing.
  sorter.ChangeLoadsPriority(
      {{Module::LOAD_TILE, {i[0], i[6]}}, {Module::LOAD_WEIGHT, {i[1], i[7], i[2], i[8]}}});
  EXPECT_EQ(sorter.priority_order_, before);
  // Each position takes the next id from its own type's list: tile positions 0 and 2 get i[6] and
  // i[0], weight positions 1, 3, 4 and 5 get i[8], i[2], i[7] and i[1]. Everything after the loads
  // stays put.
  sorter.ChangeLoadsPriority(
      {{Module::LOAD_TILE, {i[6], i[0]}}, {Module::LOAD_WEIGHT, {i[8], i[2], i[7], i[1]}}});
  EXPECT_THAT(sorter.priority_order_, ElementsAre(i[6], i[8], i[0], i[2], i[7], i[1], i[9], i[10],
                                                  i[3], i[4], i[5], i[11]));
  // A missing module type throws, and so does a list shorter than the number of positions of its
  // type, here one tile load for two.
  EXPECT_THROW(sorter.ChangeLoadsPriority({}), std::out_of_range);
  EXPECT_THROW(sorter.ChangeLoadsPriority(
                   {{Module::LOAD_TILE, {i[0]}}, {Module::LOAD_WEIGHT, {i[1], i[7], i[2], i[8]}}}),
               std::out_of_range);
}

TEST(PrioritySorter, RandomCodesGiveTopologicalOrders) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    const Code code = RandomCode(seed, 15);
    SchedulerFixture f(code);
    const PrioritySorter sorter = SorterOf(f.scheduler);
    std::unordered_map<InstrId, size_t> position;
    for (size_t k = 0; k < sorter.topological_order_.size(); ++k) {
      position[sorter.topological_order_[k]] = k;
    }
    // The map is keyed by id, so its size counts distinct instructions; the at() calls below throw
    // if one from the program is absent.
    EXPECT_EQ(position.size(), code.program_order.size());
    for (InstrId id : code.program_order) {
      for (InstrId p : f.scheduler.instr_preds_.at(id)) {
        EXPECT_LT(position.at(p), position.at(id)) << seed;
        // A predecessor is never ranked below its successor.
        EXPECT_GE(sorter.priorities_.at(p), sorter.priorities_.at(id));
      }
    }
    // Sorted copies are compared so that only membership counts: an instruction dropped from the
    // ranking or listed twice makes the vectors differ.
    std::vector<InstrId> ranked = sorter.priority_order_;
    std::vector<InstrId> all(code.program_order.begin(), code.program_order.end());
    std::sort(ranked.begin(), ranked.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(ranked, all);
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
