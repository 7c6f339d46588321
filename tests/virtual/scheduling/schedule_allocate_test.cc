// The scheduling entry and its driver: empty code, the search plans of the modes, the unit
// mapping of instructions without a unit, checkpoints through the stages, and whole subgraphs
// of the integer code generator scheduled and allocated end to end.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../compile/compile_rig.h"
#include "base/thread_pool.h"
#include "support/log_capture.h"
#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"
#include "support/temp_dir.h"
#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"
#include "virtual/parameter/pass_compute_parameters.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/pass_schedule_2.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/scheduler.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Runs each test in a fresh working directory, where checkpoint files land.
class InTempDir : public ::testing::Test {
 protected:
  // The old directory is recorded before the body changes it. The working directory belongs to the
  // whole process, so these tests cannot share one process in parallel threads.
  InTempDir() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // directory by the time dir_ goes away.
  ~InTempDir() override { std::filesystem::current_path(previous_); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, and the tests compare the names as a sequence.
    std::sort(names.begin(), names.end());
    return names;
  }
  nyra::test::TempDir dir_;
  std::filesystem::path previous_;
};

// `chains` super convolutions of `convs` convolutions on their own tiles, each with its act and
// store.
Code SmallCode(int convs = 2, int chains = 3) {
  CodeBuilder b;
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  for (int k = 0; k < chains; ++k) {
    const DBuf d = b.LoadTile();
    // An empty accumulator starts the chain. Each convolution then takes the one before it as
    // input, and the act reads the last, which makes the chain one super convolution.
    ABuf a;
    for (int c = 0; c < convs; ++c) a = b.Conv(d, w, a);
    StoreOf(b, b.Act(a, p));
  }
  return b.code;
}

// Owns everything a call of ScheduleAllocate2 needs, so a test can set a flag before the call or
// read the bars after it. A new Entry starts with clear flags and no bars.
struct Entry {
  explicit Entry(const std::string& yaml, Arch a = ArchWithUnits(4, 0, 2))
      : arch(std::move(a)), config(SchedulerConfigOf(yaml)) {}
  ScheduleResult operator()(const Code& code) {
    // The name g_sub_0 comes back in the bar prefixes, the checkpoint file names and the makespan
    // log line, and the tests match on it in all three.
    return ScheduleAllocate2(arch, config, code, "g_sub_0", bars, pool, early_exit, abort);
  }
  // Each bar of the search as "pre" or "main" and the last "done/total" it showed ("-" when it
  // never moved).
  std::vector<std::string> Bars() {
    std::vector<std::string> seen;
    // Anchored at the colour reset that ends a line, so the times in the middle cannot match. A
    // line ending in "1534 5/10" and the reset gives "5/10".
    const std::regex progress(R"((\d+/\d+)\x1b\[0m$)");
    for (size_t i = 0; i < bars_count(); ++i) {
      std::ostringstream line;
      bars.dynamic_progress[i].Render(line);
      const std::string text = line.str();
      std::string kind;
      // The two prefixes cannot be confused: in a pre-scheduling line the word "pre" stands
      // between the name and "scheduling", so the second search fails.
      if (text.find("g_sub_0 pre scheduling ") != std::string::npos) kind = "pre";
      if (text.find("g_sub_0 scheduling ") != std::string::npos) kind = "main";
      // Bars with neither prefix are left out of the result.
      if (kind.empty()) continue;
      // The match holds iterators into text, so the line has to be kept in a named string until
      // the group is copied out.
      std::smatch match;
      seen.push_back(kind + " " +
                     (std::regex_search(text, match, progress) ? match[1].str() : "-"));
    }
    return seen;
  }
  size_t bars_count() { return bars.dynamic_progress.size(); }

  Arch arch;
  SchedulerConfig config;
  std::ostringstream out;
  // Writes to out, so out has to be declared first.
  ProgressBars bars{out};
  thread_pool pool{1};
  std::atomic<bool> early_exit{false};
  std::atomic<bool> abort{false};
};

TEST_F(InTempDir, EmptyCodeGivesEmptyMapsAndTheCodeUnchanged) {
  Entry run("{save_solution: all, progress_bars: true}");
  Code empty(int64_t{3} << 32);
  // Taken before the run to show that scheduling empty code hands out no instruction ids.
  const int64_t counter = empty.id_gen->instr_counter;
  const ScheduleResult result = run(empty);
  EXPECT_THAT(result.units, IsEmpty());
  EXPECT_THAT(result.buffers, IsEmpty());
  EXPECT_TRUE(result.code.program_order.empty());
  EXPECT_EQ(result.code.id_gen, empty.id_gen);
  EXPECT_EQ(empty.id_gen->instr_counter, counter);
  // Saving and progress bars are both switched on, yet empty code must leave no checkpoint file
  // and add no bar.
  EXPECT_THAT(Files(), IsEmpty());
  EXPECT_EQ(run.bars_count(), 0u);
}

// The bars are listed in the order the search adds them, in the notation of Entry::Bars.
struct PlanCase {
  const char* name;
  const char* yaml;
  std::vector<std::string> bars;
};

class SearchPlans : public InTempDir, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(SearchPlans, RunTheIterationsOfTheMode) {
  Entry run(GetParam().yaml);
  run(SmallCode());
  EXPECT_THAT(run.Bars(), ElementsAreArray(GetParam().bars));
}

// Fast mode moves no bar, whatever the iteration counts say. Slow mode with the default partitions
// runs the main iterations and ignores the 7 pre-scheduling ones. With zero or negative partitions
// a single pair of bars remains, with a quarter of the main iterations in whole numbers: 7 / 4 = 1
// shows "main 1/1", while 3 / 4 = 0 leaves the bar unmoved.
INSTANTIATE_TEST_SUITE_P(
    ScheduleAllocate2, SearchPlans,
    ::testing::Values(
        PlanCase{"Fast",
                 "{progress_bars: true, partitions: 3, main_scheduling_iterations: 5, "
                 "pre_scheduling_iterations: 5}",
                 {"pre -", "main -"}},
        PlanCase{"SlowOnePartition",
                 "{mode: Slow, progress_bars: true, main_scheduling_iterations: 3, "
                 "pre_scheduling_iterations: 7}",
                 {"pre -", "main 3/3"}},
        PlanCase{"SlowNoPartitions",
                 "{mode: Slow, progress_bars: true, partitions: 0, main_scheduling_iterations: 7}",
                 {"pre -", "main 1/1"}},
        PlanCase{"SlowNegativePartitions",
                 "{mode: Slow, progress_bars: true, partitions: -2, main_scheduling_iterations: 3}",
                 {"pre -", "main -"}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// The whole problem gets the pre-scheduling iterations and 100 main ones, every part the main
// iterations, the merged problem a quarter of them. (A code this small gives fewer parts than
// asked for: a part needs a few hundred split candidates.)
TEST_F(InTempDir, SlowModeWithPartitionsSearchesTheWholeThePartsAndTheMerge) {
  Entry run(
      "{mode: Slow, progress_bars: true, partitions: 3, main_scheduling_iterations: 4, "
      "pre_scheduling_iterations: 2}");
  run(SmallCode(2, 12));
  const std::vector<std::string> bars = run.Bars();
  // A pair of bars per problem: the whole first, the merged one last and the parts between, so six
  // bars mean at least one part.
  ASSERT_GE(bars.size(), 6u);
  ASSERT_EQ(bars.size() % 2, 0u);
  EXPECT_THAT(std::vector(bars.begin(), bars.begin() + 2), ElementsAre("pre 2/2", "main 100/100"));
  // A quarter of the 4 main iterations is 1.
  EXPECT_THAT(std::vector(bars.end() - 2, bars.end()), ElementsAre("pre -", "main 1/1"));
  // Visits the pairs between the first and the last. With six bars k = 2 is the single round,
  // because 4 + 2 < 6 is false.
  for (size_t k = 2; k + 2 < bars.size(); k += 2) {
    EXPECT_EQ(bars[k], "pre -");
    EXPECT_EQ(bars[k + 1], "main 4/4");
  }
}

// Fast mode must finish with both flags set. Slow mode is tested with abort alone and must throw
// with exactly this message.
TEST_F(InTempDir, FastModeIgnoresTheFlagsAndSlowModeReadsThem) {
  Entry fast("{main_scheduling_iterations: 5}");
  fast.early_exit = true;
  fast.abort = true;
  EXPECT_NO_THROW(fast(SmallCode()));

  Entry slow("{mode: Slow, main_scheduling_iterations: 5}");
  slow.abort = true;
  try {
    slow(SmallCode());
    // Reached if the search returns in spite of the flag. Without it a missing exception would
    // pass unnoticed.
    FAIL() << "aborted search returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "aborted because of error in other thread");
  }
}

TEST_F(InTempDir, StagesSaveTheirCheckpoints) {
  Entry run("{save_solution: all}");
  run(SmallCode());
  EXPECT_THAT(Files(), ElementsAre("g_sub_0.solution.flattened", "g_sub_0.solution.initial"));
  Entry wide("{save_solution: all, wide_input_mode: true}", ArchWithUnits(4, 0, 2));
  // Both runs use the same directory, so the file is removed first: finding it again proves that
  // the second run wrote it.
  std::filesystem::remove("g_sub_0.solution.flattened");
  wide(SmallCode(1));
  EXPECT_THAT(Files(), ElementsAre("g_sub_0.solution.flattened", "g_sub_0.solution.initial",
                                   "g_sub_0.solution.spreaded_scs"));
}

// A loaded "flattened" or "spreaded_scs" checkpoint keeps the interconnect-group generator, which
// the shared-weight grouping after it draws from. (The loads skip the draws of the stages they
// replace, so the allocator's bank draws, and with them the places, differ.)
TEST_F(InTempDir, LoadedCheckpointsGiveTheSameResult) {
  Entry save("{save_solution: all, wide_input_mode: true, shared_weight_mode: true}");
  // Leaves its checkpoints in the test's directory, where the second Entry finds them under the
  // same names.
  const ScheduleResult first = save(SmallCode(1));
  Entry load("{load_solution: all, wide_input_mode: true, shared_weight_mode: true}");
  const ScheduleResult second = load(SmallCode(1));
  // Units are keyed by instruction id, so this comparison relies on both calls of SmallCode giving
  // out the same ids.
  EXPECT_EQ(first.units, second.units);
  EXPECT_EQ(first.code.program_order.size(), second.code.program_order.size());
}

TEST(ScheduleAllocate2, InstructionsWithoutUnitGetARandomAssignableUnit) {
  CodeBuilder b;
  const DBuf t1 = b.LoadTile();
  const DBuf t2 = b.LoadTile();
  b.Store(b.Merge({t1, t2}));
  SchedulerFixture f(b.code);
  Solution solution;
  // One of the two loads has a unit from the solution and must keep it. The second load, the merge
  // and the store are left for UnitMapping to fill in.
  solution.non_conv_unit_of[b.At(0)] = Unit{Module::LOAD_TILE, 1};
  const std::map<InstrId, Unit> units = f.scheduler.UnitMapping(solution, b.code);

  // Random starts from a fixed seed, so a second one replays the scheduler's draws. They must be
  // made in program order, the load before the store, and the merge takes none.
  Random random(f.arch);
  const std::vector<Unit> loads = f.scheduler.AssignableToUnits(Module::LOAD_TILE);
  const std::vector<Unit> stores = f.scheduler.AssignableToUnits(Module::STORE_TILE);
  const Unit second_load = loads.at(static_cast<size_t>(random.NextInt(2)));
  const Unit store = stores.at(static_cast<size_t>(random.NextInt(2)));
  EXPECT_THAT(
      units,
      ElementsAre(std::pair{b.At(0), Unit{Module::LOAD_TILE, 1}}, std::pair{b.At(1), second_load},
                  std::pair{b.At(2), Unit{Module::MERGE, 0}}, std::pair{b.At(3), store}));
}

// ---- whole subgraphs of the integer code generator ----

// in -> conv1 -> act1 -> conv2 -> res (+ act1) -> pool -> up -> conv3 -> act3 -> output, on an
// input of one channel group of the architecture.
ir::InternalGraph Network(int32_t channels, int32_t height, int32_t width) {
  nyra::test::FusedInt8GraphBuilder b;
  const ir::Tensor in = b.Input("in", channels, height, width);
  const ir::Tensor act1 = b.Act("act1", b.Conv("conv1", in, 2 * channels, 3));
  // act1 feeds both conv2 and the residual, so its data has to stay live across conv2. This gives
  // the allocator overlapping lifetimes to deal with.
  const ir::Tensor res = b.Residual("res", b.Conv("conv2", act1, 2 * channels, 3), act1);
  const ir::Tensor pool = b.MaxPool("pool", res, 2, 2, 0);
  const ir::Tensor up = b.Upsample("up", pool, 2);
  b.Output({b.Act("act3", b.Conv("conv3", up, 2 * channels, 3))});
  return b.graph();
}

Code CompiledNetwork(const Arch& arch, int32_t size) {
  compile::test::Subgraph sub(Network(arch.channels, size, size));
  ir::InternalModule module;
  // The parameter pass works on a module, so the graph is placed in one under "main" and its
  // parameters are read back by that name. Compile needs them, so they have to be set first.
  module.functions["main"] = sub.graph;
  const CCfg ccfg;
  sub.params = PassComputeParameters(module, arch, ccfg).parameters.at("main");
  return sub.Compile(arch, ccfg, int64_t{1} << 32);
}

// Turns the program into text so that two results can be compared for both the instructions and
// their order. The ids looked up are not printed separately.
std::string Listing(const Code& code) {
  std::ostringstream text;
  using instructions::operator<<;
  for (InstrId id : code.program_order) text << code.instructions.at(id).first << "\n";
  return text.str();
}

// Returns the makespan from the first log message that matches as a whole. If there is none, it
// records a failure and returns -1; a fatal assertion cannot be used in a function that returns a
// value.
int64_t LoggedMakespan(const std::vector<std::string>& messages) {
  const std::regex line(R"(^g_sub_0: makespan (\d+) cycles, busiest unit (\d+) cycles$)");
  for (const std::string& m : messages) {
    std::smatch match;
    if (!std::regex_match(m, match, line)) continue;
    // No unit can be busy for longer than the whole schedule lasts.
    EXPECT_LE(std::stoll(match[2].str()), std::stoll(match[1].str()));
    return std::stoll(match[1].str());
  }
  ADD_FAILURE() << "no makespan line";
  return -1;
}

// Every instruction has a unit and reads only what an earlier one wrote; data and weight
// buffers lie inside one bank and no two live at the same time share an address.
void CheckResult(const Arch& arch, const ScheduleResult& result) {
  BufferLedger ledger;
  ledger.Populate(result.code);
  std::map<XBuf, int64_t> written;
  // Position of the first write and of the last read, with buffers that alias each other counted
  // as one root.
  std::map<XBuf, std::pair<int64_t, int64_t>> live;  // per root
  int64_t position = 0;
  for (InstrId id : result.code.program_order) {
    const auto& instr = result.code.instructions.at(id).first;
    EXPECT_TRUE(result.units.contains(id)) << id;
    // Sources are checked before the destinations are recorded, so an instruction cannot count as
    // the writer of its own input.
    for (const XBuf& s : instructions::GetSources(instr)) {
      using buffer::operator<<;
      EXPECT_TRUE(written.contains(s)) << id << " reads " << s << " before it is written";
      if (buffer::BufType(s) == Memory::DATA_MEM || buffer::BufType(s) == Memory::WEIGHT_MEM) {
        // Reading through an alias extends the lifetime of the root, since they share one place.
        live.at(ledger.AliasOf(s)).second = position;
      }
    }
    for (const XBuf& d : instructions::GetDestinations(instr)) {
      written.emplace(d, position);
      if (buffer::BufType(d) != Memory::DATA_MEM && buffer::BufType(d) != Memory::WEIGHT_MEM) {
        continue;
      }
      const XBuf root = ledger.AliasOf(d);
      // The first write opens the range and later writes leave it alone. A buffer that is never
      // read keeps its start as its end.
      if (!live.contains(root)) live[root] = {position, position};
    }
    ++position;
  }
  std::vector<std::pair<XBuf, PhysicalBuffer>> placed;
  for (const auto& [root, range] : live) {
    const auto it = result.buffers.find(root);
    if (it == result.buffers.end()) {
      using buffer::operator<<;
      ADD_FAILURE() << root << " has no place";
      continue;
    }
    const PhysicalBuffer& p = it->second;
    const int bank_size =
        p.mem == Memory::DATA_MEM ? arch.data_mem_bank_size : arch.weight_mem_bank_size;
    // First and last byte must fall in the same bank. With banks of 1024, offset 1000 and size 24
    // end at 1023 in bank 0; size 25 would reach 1024 in bank 1.
    EXPECT_EQ(p.offset / bank_size, (p.offset + p.size - 1) / bank_size);
    placed.emplace_back(root, p);
  }
  for (size_t i = 0; i < placed.size(); ++i) {
    for (size_t j = i + 1; j < placed.size(); ++j) {
      const auto& [a, pa] = placed[i];
      const auto& [b, pb] = placed[j];
      // Offsets in different memories do not compete.
      if (pa.mem != pb.mem) continue;
      const auto& ra = live.at(a);
      const auto& rb = live.at(b);
      // Strict comparisons let an instruction write where it reads its last input: ranges 2 to 7
      // and 7 to 9 do not count as live at once, because 7 < 7 is false.
      const bool at_once = ra.first < rb.second && rb.first < ra.second;
      // The end is exclusive, so a buffer of 64 at offset 0 and another at offset 64 merely touch.
      const bool shared = pa.offset < pb.offset + pb.size && pb.offset < pa.offset + pa.size;
      using buffer::operator<<;
      EXPECT_FALSE(at_once && shared) << a << " and " << b;
    }
  }
}

struct EndToEndCase {
  const char* name;
  const char* arch;
};

class EndToEnd : public InTempDir, public ::testing::WithParamInterface<EndToEndCase> {};

TEST_P(EndToEnd, FastAndSlowGiveValidRepeatableSchedules) {
  const Arch arch = Arch::FromString(std::string("arch: ") + GetParam().arch).value();
  const Code code = CompiledNetwork(arch, 32);
  // Guards against a network that shrinks to a trivial program, on which the checks below would
  // say little.
  ASSERT_GT(code.program_order.size(), 100u);
  std::map<std::string, int64_t> makespan;
  for (const char* yaml :
       {"{}", "{mode: Slow, main_scheduling_iterations: 2, pre_scheduling_iterations: 2}"}) {
    // The first run is checked in full and kept; the second is compared with it.
    std::optional<ScheduleResult> first;
    for (int repeat = 0; repeat < 2; ++repeat) {
      Entry run(yaml, arch);
      // Created anew for each run, so LoggedMakespan cannot pick up the line of an earlier one.
      nyra::test::LogCapture log;
      // Each run starts from the same state of the code's own generator.
      Code input = code;
      // Copying a Code copies the pointer to its generator. Without a generator of its own the
      // first run would advance the ids for the second, and the results could not be compared by
      // id.
      input.id_gen = std::make_shared<instructions::IdGen>(*code.id_gen);
      ScheduleResult result = run(input);
      makespan[yaml] = LoggedMakespan(log.messages);
      if (!first) {
        CheckResult(arch, result);
        first = std::move(result);
        continue;
      }
      EXPECT_EQ(result.units, first->units);
      // Equal places mean that the allocator's random draws were repeated too.
      EXPECT_EQ(result.buffers, first->buffers);
      EXPECT_EQ(Listing(result.code), Listing(first->code));
    }
  }
  // The extra search must not end with a longer schedule than fast mode. The lookups need the yaml
  // strings spelled exactly as in the loop, or at() throws.
  EXPECT_LE(
      makespan.at("{mode: Slow, main_scheduling_iterations: 2, pre_scheduling_iterations: 2}"),
      makespan.at("{}"));
}

INSTANTIATE_TEST_SUITE_P(ScheduleAllocate2, EndToEnd,
                         ::testing::Values(EndToEndCase{"Generic", "AXOK145T0001"},
                                           EndToEndCase{"FirstGeneration", "AXOM180R0002"}),
                         [](const ::testing::TestParamInfo<EndToEndCase>& info) {
                           // Becomes part of the test name, so it has to be unique and made of
                           // letters and digits.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nyra::compile::schedule
