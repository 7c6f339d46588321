// The search loop on one partition (chunks, checkpoints, early exit and abort, the
// pre-scheduling move) and the split search of its parts on the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/thread_pool.h"
#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"
#include "support/temp_dir.h"
#include "virtual/scheduling/mutators/instruction_moves.h"
#include "virtual/scheduling/mutators/super_conv_moves.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/serialize_solution.h"

namespace nyra::compile::schedule {
namespace {

using nyra::test::TempDir;
using test_code::ABuf;
using test_code::Code;
using test_code::CodeBuilder;
using test_code::DBuf;
using test_code::WBuf;

// Independent blocks of a tile load, weights, a convolution, its act and a store.
Code Blocks(int count) {
  CodeBuilder b;
  const WBuf params = b.LoadWeight();
  for (int k = 0; k < count; ++k) {
    const DBuf d = b.LoadTile();
    const WBuf w = b.LoadWeight();
    test_code::StoreOf(b, b.Act(b.Conv(d, w), params));
  }
  return b.code;
}

// Blocks whose tile and weights are read by three convolutions each, which meet on the ports
// of their banks unless the tile and the weights have copies.
Code SharedReads(int count) {
  CodeBuilder b;
  const WBuf params = b.LoadWeight();
  for (int k = 0; k < count; ++k) {
    const DBuf d = b.LoadTile();
    const WBuf w = b.LoadWeight();
    for (int c = 0; c < 3; ++c) test_code::StoreOf(b, b.Act(b.Conv(d, w), params));
  }
  return b.code;
}

// Runs the test in a folder of its own, where the checkpoint files go.
class InTempDir : public testing::Test {
 protected:
  InTempDir() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~InTempDir() override { std::filesystem::current_path(previous_); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_.File(name)); }

  TempDir dir_;
  std::filesystem::path previous_;
};

// A scheduler over the code and a partition holding its flattened first solution.
struct Search {
  explicit Search(const Code& code, const std::string& yaml = "{}")
      : f(code, yaml), partition(f.MakePartition()) {
    partition.solution_ = f.scheduler.FlattenSolution(f.scheduler.InitialSolution());
    partition.solution_.interconnect_group_id_gen =
        std::make_shared<IdGen<InterconnectConvGroup>>();
  }
  void Run(int pre, int main) { f.scheduler.OptimizePartition(partition, pre, main, exit, abort); }

  test_code::SchedulerFixture f;
  Partition partition;
  std::atomic<bool> exit{false};
  std::atomic<bool> abort{false};
};

using SearchChunks = InTempDir;

TEST_F(SearchChunks, PreSchedulingChunksAreSavedAtTheirEnds) {
  Search s(Blocks(2), "{save_solution: all}");
  s.Run(2500, 0);
  EXPECT_TRUE(Exists("g_sub_0.solution.pre01000"));
  EXPECT_TRUE(Exists("g_sub_0.solution.pre02000"));
  EXPECT_TRUE(Exists("g_sub_0.solution.pre02500"));
  EXPECT_FALSE(Exists("g_sub_0.solution.01000"));
}

TEST_F(SearchChunks, AMainChunkWithoutImprovementEndsTheSearch) {
  CodeBuilder b;
  test_code::StoreOf(b, b.LoadTile());
  Search s(b.code, "{save_solution: all}");
  s.Run(0, 3000);
  EXPECT_TRUE(Exists("g_sub_0.solution.01000"));
  EXPECT_FALSE(Exists("g_sub_0.solution.02000"));
  EXPECT_FALSE(Exists("g_sub_0.solution.03000"));
  EXPECT_EQ(s.partition.Evaluate(), s.partition.EstimatedTime());
}

TEST_F(SearchChunks, ALoadedMainChunkNoBetterThanBeforeEndsTheSearch) {
  Search s(Blocks(2), "{save_solution: all, load_solution: \"01000\"}");
  // The first chunk's checkpoint holds the starting solution itself.
  SaveSolution(s.partition.solution_, "g_sub_0.solution.01000");
  s.Run(0, 2000);
  EXPECT_FALSE(Exists("g_sub_0.solution.02000"));
  EXPECT_EQ(s.partition.Evaluate(), s.partition.EstimatedTime());
}

// Sets the flag once the display shows `text`.
class FlagOnText : public std::streambuf {
 public:
  FlagOnText(std::atomic<bool>& flag, std::string text) : flag_(flag), text_(std::move(text)) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (std::string(s, static_cast<size_t>(n)).find(text_) != std::string::npos) flag_ = true;
    return n;
  }
  int overflow(int c) override { return c; }

 private:
  std::atomic<bool>& flag_;
  std::string text_;
};

struct ExitCase {
  const char* name;
  int pre;
  int main;
  const char* shown;
  const char* saved;
  const char* not_saved;
  size_t progress;
};

class SearchEarlyExit : public InTempDir, public testing::WithParamInterface<ExitCase> {};

TEST_P(SearchEarlyExit, StopsWhereThePhaseAllows) {
  const ExitCase& c = GetParam();
  Search s(Blocks(2), "{save_solution: all, progress_bars: true}");
  FlagOnText buf(s.exit, c.shown);
  std::ostream os(&buf);
  ProgressBars bars(os);
  // A scheduler drawing on the flagging display.
  Scheduler scheduler(s.f.arch, s.f.config, s.f.scheduler.code_, "g_sub_0", bars, s.f.pool);
  scheduler.OptimizePartition(s.partition, c.pre, c.main, s.exit, s.abort);
  EXPECT_TRUE(s.exit);
  EXPECT_TRUE(Exists(std::string("g_sub_0.solution.") + c.saved));
  EXPECT_FALSE(Exists(std::string("g_sub_0.solution.") + c.not_saved));
  // The pre-scheduling bar, then the main bar.
  EXPECT_EQ(bars.dynamic_progress.size(), 2u);
  EXPECT_EQ(bars.dynamic_progress[c.pre > 0 ? 0 : 1].Current(), c.progress);
  EXPECT_EQ(s.partition.Evaluate(), s.partition.EstimatedTime());
}

INSTANTIATE_TEST_SUITE_P(
    , SearchEarlyExit,
    testing::Values(ExitCase{"Main", 0, 5000, " 3/5000", "01000", "02000", 3},
                    ExitCase{"Pre", 1500, 0, " 3/1500", "pre01000", "pre01500", 1000}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST(Search, AbortStopsTheNextIteration) {
  Search s(Blocks(2));
  s.abort = true;
  try {
    s.Run(1, 0);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "aborted because of error in other thread");
  }
}

TEST(Search, ShortWaitingListMovesItsFirstEntryAndKeepsNoWorseMoves) {
  Search s(Blocks(1));
  Partition& p = s.partition;
  p.Schedule(p.solution_, true);
  const int64_t before = p.Evaluate();
  const auto waiting = p.solution_.waiting_instructions.MostWaiting(
      p.code_, Span(0, std::numeric_limits<int64_t>::max()), {});
  ASSERT_LE(waiting.size(), 5u);
  ASSERT_FALSE(waiting.empty());
  // The same move on a copy, from the same state of the partition's random source.
  const Solution original = p.solution_;
  Solution moved = p.solution_;
  const Random saved = p.random_;
  if (IsConvOrAct(p, waiting[0])) {
    MoveSuperConvOfToRandUnit(p, moved, waiting[0]);
  } else {
    MoveInstrToRandUnit(p, moved, waiting[0]);
  }
  p.Schedule(moved, true);
  const int64_t after = p.Evaluate();
  p.random_ = saved;
  const Engine engine = s.f.scheduler.random_.engine;

  s.Run(1, 0);
  const Solution& result = p.solution_;
  const Solution& expected = after <= before ? moved : original;
  EXPECT_EQ(result.super_conv_unit_of, expected.super_conv_unit_of);
  std::map<instructions::InstrId, Unit> units(result.non_conv_unit_of.begin(),
                                              result.non_conv_unit_of.end());
  std::map<instructions::InstrId, Unit> want(expected.non_conv_unit_of.begin(),
                                             expected.non_conv_unit_of.end());
  EXPECT_EQ(units, want);
  // One draw of the scheduler's source picked the entry.
  Engine one = engine;
  one();
  EXPECT_EQ(s.f.scheduler.random_.engine, one);
}

TEST(Search, SlowIsNeverSlowerThanFast) {
  Search fast(Blocks(6));
  fast.Run(0, 0);
  Search slow(Blocks(6), "{mode: Slow}");
  slow.Run(0, 20);
  EXPECT_LE(slow.partition.Evaluate(), fast.partition.Evaluate());
}

// A code long enough to split in two parts of at least 200 candidates.
Code Long() { return Blocks(140); }

// The preset with four conv units and `banks` data and as many weight banks (0: the preset's).
Arch SplitArch(int banks) {
  Arch arch = test_code::ArchWithUnits(4, 0, 2, 2, 2, 1);
  if (banks > 0) {
    arch.data_mem_banks = banks;
    arch.weight_mem_banks = banks;
  }
  return arch;
}

// The split search into `parts` parts over a scheduler with its own pool of `workers`.
struct SplitSearch {
  SplitSearch(uint64_t workers, const std::string& yaml, Code c = Long(), int banks = 0,
              int parts = 2)
      : code(std::move(c)),
        parts(parts),
        arch(SplitArch(banks)),
        config(test_code::SchedulerConfigOf(yaml)),
        pool(workers),
        scheduler(arch, config, code, "g_sub_0", bars, pool) {}

  Partition Run() {
    Partition whole(scheduler.code_, scheduler.name_, arch, config, scheduler.instance_ids_,
                    scheduler.super_conv_, scheduler.super_conv_groups_, scheduler.comp_traits_);
    whole.solution_ = scheduler.FlattenSolution(scheduler.InitialSolution());
    whole.solution_.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
    whole.Schedule(whole.solution_, false);
    return scheduler.PartitionAndOptimize(whole, parts, exit, abort);
  }

  Code code;
  int parts;
  Arch arch;
  SchedulerConfig config;
  std::ostringstream out;
  ProgressBars bars{out};
  thread_pool pool;
  Scheduler scheduler;
  std::atomic<bool> exit{false};
  std::atomic<bool> abort{false};
};

using SplitSearchFiles = InTempDir;

TEST_F(SplitSearchFiles, AFailedPartSetsAbortAndThrowsItsMessage) {
  SplitSearch s(2, "{mode: Slow, main_scheduling_iterations: 2, load_solution: \"00002\"}");
  std::ofstream("g_sub_0.part1.solution.00002") << "not a solution";
  try {
    s.Run();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("g_sub_0.part1.solution.00002"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(s.abort);
}

TEST_F(SplitSearchFiles, AnEarlyExitStillMergesTheParts) {
  SplitSearch s(2, "{mode: Slow, main_scheduling_iterations: 2000}");
  s.exit = true;
  const Partition merged = s.Run();
  EXPECT_FALSE(s.abort);
  EXPECT_EQ(merged.code_.program_order.size(), s.code.program_order.size());
  EXPECT_FALSE(merged.part_index_.has_value());
}

TEST_F(SplitSearchFiles, WorkerCountDoesNotChangeTheMergedSolution) {
  // One copy per buffer at most: the merged solution without copies (copies made by parts have
  // the test below).
  const std::string yaml = "{mode: Slow, main_scheduling_iterations: 2, max_data_duplication: 1}";
  SplitSearch one(1, yaml);
  SplitSearch four(4, yaml);
  const Partition a = one.Run();
  const Partition b = four.Run();
  for (const auto& [buf, dups] : a.solution_.duplicates) {
    ASSERT_EQ(dups, std::vector<IdGen<Instance>::Id>{0}) << "the search added copies";
  }
  EXPECT_TRUE(Exists("g_sub_0_partition0.code"));
  EXPECT_TRUE(Exists("g_sub_0_partition1.code"));
  EXPECT_EQ(a.code_.program_order, b.code_.program_order);
  const Solution& x = a.solution_;
  const Solution& y = b.solution_;
  EXPECT_EQ(x.super_conv_unit_of, y.super_conv_unit_of);
  EXPECT_EQ(x.bank_of, y.bank_of);
  EXPECT_EQ(x.super_conv_order, y.super_conv_order);
  EXPECT_EQ(x.compute_order, y.compute_order);
  EXPECT_EQ(x.load_store_order, y.load_store_order);
  EXPECT_EQ(x.duplicates, y.duplicates);
  EXPECT_EQ(x.spread_super_convs, y.spread_super_convs);
  std::map<instructions::InstrId, Unit> ux(x.non_conv_unit_of.begin(), x.non_conv_unit_of.end());
  std::map<instructions::InstrId, Unit> uy(y.non_conv_unit_of.begin(), y.non_conv_unit_of.end());
  EXPECT_EQ(ux, uy);
}

TEST_F(SplitSearchFiles, CopiesThatPartsMakeTogetherGetTheIdsOfOneWorker) {
  // Four data and four weight banks give port conflicts, which the parts' searches meet by
  // copying buffers: all four parts at the same time on eight workers, one after the other on
  // one.
  const std::string yaml = "{mode: Slow, main_scheduling_iterations: 8}";
  SplitSearch one(1, yaml, SharedReads(60), 4, 4);
  SplitSearch eight(8, yaml, SharedReads(60), 4, 4);
  const Partition a = one.Run();
  const Partition b = eight.Run();
  IdGen<Instance>::Id last = 0;
  int copied = 0;
  for (const auto& [buf, dups] : a.solution_.duplicates) {
    copied += dups.size() > 1;
    for (IdGen<Instance>::Id dup : dups) last = std::max(last, dup);
  }
  ASSERT_GE(copied, 4) << "the search made too few copies to test their ids";
  EXPECT_EQ(a.solution_.duplicates, b.solution_.duplicates);
  EXPECT_EQ(a.solution_.bank_of, b.solution_.bank_of);
  EXPECT_EQ(a.solution_.compute_order, b.solution_.compute_order);
  EXPECT_EQ(a.solution_.load_store_order, b.solution_.load_store_order);
  EXPECT_EQ(a.solution_.super_conv_unit_of, b.solution_.super_conv_unit_of);
  // The search after the merge numbers its copies above every part's.
  EXPECT_GT(one.scheduler.instance_ids_.NewId(), last);
  EXPECT_EQ(a.instance_ids_, &one.scheduler.instance_ids_);
}

}  // namespace
}  // namespace nyra::compile::schedule
