// Rounds of every mutator of the search on random codes: no round returns a worse cost, the
// returned cost is that of the returned solution, and equal inputs give equal searches.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mutator_fixture.h"
#include "support/scheduling_random_code.h"
#include "virtual/scheduling/mutators/search_mutators.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names

struct Outcome {
  int64_t cost;
  std::vector<ScheduleId> compute_order;
  std::vector<std::string> statistics;
};

Outcome Search(const Code& code, const std::string& yaml, int iterations) {
  Arch arch = ArchWithUnits(8, 0, 4);
  arch.reduction_chain_length = 4;
  Scheduled s(code, yaml, arch);
  Partition& partition = s.partition;
  int64_t cost = partition.Evaluate();
  const auto mutators = MakeSearchMutators(partition);
  for (int k = 0; k < iterations; ++k) {
    for (const auto& mutator : mutators) {
      MutatorResult result = (*mutator)(partition, cost, true);
      EXPECT_LE(result.cost, cost) << mutator->Name();
      partition.solution_ = std::move(result.solution);
      cost = result.cost;
    }
  }
  partition.Schedule(partition.solution_, false);
  EXPECT_EQ(partition.Evaluate(), cost);
  Outcome outcome{cost, partition.solution_.compute_order, {}};
  for (const auto& mutator : mutators) outcome.statistics.push_back(mutator->Statistics());
  return outcome;
}

TEST(SearchMutatorsProperty, RoundsNeverWorsenAndRepeatExactly) {
  for (const char* yaml : {"{}", "{consider_allocation: true}", "{wide_input_mode: true}"}) {
    for (const uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(yaml) + " seed " + std::to_string(seed));
      const Code code = RandomCode(seed, 10);
      const Outcome first = Search(code, yaml, 8);
      const Outcome second = Search(code, yaml, 8);
      EXPECT_EQ(first.cost, second.cost);
      EXPECT_EQ(first.compute_order, second.compute_order);
      EXPECT_EQ(first.statistics, second.statistics);
    }
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
