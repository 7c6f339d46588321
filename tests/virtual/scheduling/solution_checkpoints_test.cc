// Search checkpoints: which checkpoints an option value covers, the checkpoint names and files,
// saving and loading at them, and the fit of a loaded solution to the code.
#include "virtual/scheduling/solution_checkpoints.h"
#include "support/check_failure.h"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scheduling_code_builder.h"
#include "support/temp_dir.h"
#include "virtual/scheduling/serialize_solution.h"

namespace nyra::compile::schedule {
namespace {

using buffer::DBuf;
using buffer::WBuf;
using instructions::InstrId;
using test_code::CodeBuilder;

// The two names are not interchangeable: pre02000 as the option covers the checkpoint pre01000,
// while the swapped pair is a miss.
struct Hit {
  const char* option;
  const char* checkpoint;
  bool hit;
};

TEST(CheckpointHit, TruthTable) {
  // The rows order the checkpoints as initial, flattened, pre counts, plain counts, and an option
  // reaches back from its own place: 00100 covers pre09000 because plain counts come after pre
  // ones, whatever their size. Zero is an exception: pre00000 does not reach initial, and 03000
  // does not cover 00000. In these rows spreaded_scs is covered only by its own name and by all.
  // Counts compare as numbers, so 2500 covers 02500, and the tail of 01000x is ignored.
  const Hit cases[] = {
      // The worked cases.
      {"pre02000", "pre01000", true},
      {"pre01000", "pre02000", false},
      {"pre01000", "00100", false},
      {"00100", "pre09000", true},
      {"00100", "00200", false},
      {"00200", "00100", true},
      {"initial", "flattened", false},
      {"pre5", "initial", true},
      {"pre", "pre", true},
      {"prex", "initial", false},
      // Rules 1 to 4.
      {"", "", true},
      {"", "initial", false},
      {"spreaded_scs", "spreaded_scs", true},
      {"all", "spreaded_scs", true},
      {"all", "", true},
      {"optimized", "pre01000", true},
      {"flattened", "initial", true},
      {"flattened", "flattened", true},
      {"flattened", "spreaded_scs", false},
      {"flattened", "pre01000", false},
      {"flattened", "00100", false},
      // Numbered values over the first checkpoints, and what they never cover.
      {"pre02000", "initial", true},
      {"03000", "flattened", true},
      {"pre00000", "initial", false},
      {"00100", "spreaded_scs", false},
      {"pre02000", "spreaded_scs", false},
      {"initial", "00100", false},
      // Counts.
      {"pre02000", "pre02000", true},
      {"pre02000", "pre02001", false},
      {"03000", "pre99999", true},
      {"03000", "03000", true},
      {"03000", "03001", false},
      {"03000", "00000", false},
      {"01000x", "01000", true},
      {"2500", "02500", true},
  };
  for (const Hit& c : cases) {
    EXPECT_EQ(checkpoint_hit(c.option, c.checkpoint), c.hit) << c.option << " / " << c.checkpoint;
  }
}

TEST(CheckpointHit, CountBeyondIntThrows) {
  // Eleven nines exceed 2147483647, the largest 32-bit int. Either side may carry such a count, so
  // both the option and the checkpoint are tried.
  EXPECT_THROW(checkpoint_hit("99999999999", "00100"), std::out_of_range);
  EXPECT_THROW(checkpoint_hit("00100", "pre99999999999"), std::out_of_range);
}

TEST(ChunkCheckpoint, PaddedToFiveDigits) {
  EXPECT_EQ(ChunkCheckpoint(100, false), "00100");
  EXPECT_EQ(ChunkCheckpoint(2500, true), "pre02500");
  EXPECT_EQ(ChunkCheckpoint(0, false), "00000");
  // Five digits are a minimum, not a limit. Beyond them, names no longer sort as text in the order
  // of their counts: 123456 sorts before 99999.
  EXPECT_EQ(ChunkCheckpoint(123456, false), "123456");
  EXPECT_EQ(ChunkCheckpoint(123456, true), "pre123456");
}

TEST(SolutionCheckpoints, FileNamesStayInTheWorkingDirectory) {
  // The arguments are the save option, the load option and the base name. Both options stay empty
  // because this test only builds paths.
  const SolutionCheckpoints plain("", "", "g_sub_0");
  EXPECT_EQ(plain.Path("initial"), "g_sub_0.solution.initial");
  // The part goes between the base name and the .solution suffix, so the checkpoint remains the
  // last piece of the name.
  EXPECT_EQ(plain.ForPart(2).Path("00100"), "g_sub_0.part2.solution.00100");
  // Each slash and the leading dots become underscores, so ../ turns into three of them and the
  // name cannot climb out of the folder.
  EXPECT_EQ(plain.Path("../x/y"), "g_sub_0.solution.___x_y");
  // The second pair of dots is kept: with every slash replaced, dots in the middle of a name no
  // longer refer to a parent folder.
  EXPECT_EQ(SolutionCheckpoints("", "", "../../etc/f_sub_1").Path("initial"),
            "___.._etc_f_sub_1.solution.initial");
  // The length 3 is passed explicitly, since a string built from the literal alone would end at
  // the null byte and hold just a.
  EXPECT_EQ(SolutionCheckpoints("", "", std::string("a\0b", 3)).Path("initial"),
            "a_b.solution.initial");
}

// A code with a load of each kind, one super convolution (a convolution and its activation), a
// merge of the activation's output and a store.
struct SmallCode {
  // Members are initialised in declaration order, so this list is also the program: each builder
  // call appends to b, and Last() has to follow directly the call whose instruction it names.
  // Reordering members would bind ids to other instructions.
  CodeBuilder b;
  DBuf tile = b.LoadTile();
  WBuf weights = b.LoadWeight();
  InstrId load_tile = b.At(0);
  InstrId load_weight = b.At(1);
  buffer::ABuf acc = b.Conv(tile, weights);
  InstrId conv = b.Last();
  DBuf act_out = b.Act(acc, weights);
  InstrId act = b.Last();
  DBuf merged = b.Merge({act_out});
  InstrId merge = b.Last();
  // The store yields no buffer to keep, so a lambda runs the call and returns its id within the
  // initialiser. It reads merged, which therefore must be declared above it.
  InstrId store = [this] {
    b.Store(merged);
    return b.Last();
  }();
  // Both instructions belong to super convolution 1, the key that Fitting gives a unit. Through
  // this map the check finds a unit for an instruction that has none of its own.
  CompTraitsMap comp_traits = {{conv, CompTraits{1}}, {act, CompTraits{1}}};

  // An initial solution: the super convolution on one unit, every other instruction but the
  // merge on its own, one banked copy of every data and weight buffer.
  Solution Fitting() const {
    Solution s;
    s.non_conv_unit_of[load_tile] = Unit{Module::LOAD_TILE, 0};
    s.non_conv_unit_of[load_weight] = Unit{Module::LOAD_WEIGHT, 0};
    s.non_conv_unit_of[store] = Unit{Module::STORE_TILE, 0};
    s.super_conv_unit_of[1] = Unit{Module::CONVOLUTION, 0};
    // The accumulator gets a copy but no bank, and the check accepts that. The data and weight
    // copies below get a bank each.
    s.duplicates[acc] = {0};
    for (const buffer::XBuf& buf :
         {buffer::XBuf{tile}, buffer::XBuf{act_out}, buffer::XBuf{merged}, buffer::XBuf{weights}}) {
      s.duplicates[buf] = {0};
      s.bank_of[DupOf(buf, 0)] = {buffer::BufType(buf), 0};
    }
    return s;
  }
};

TEST(CheckSolutionFits, UnitsDirectlyOrThroughTheSuperConv) {
  const SmallCode code;
  EXPECT_NO_THROW(CheckSolutionFits(code.Fitting(), code.b.code, code.comp_traits, "f"));

  Solution flattened = code.Fitting();
  // Without this entry neither the convolution nor the activation has a unit until the two direct
  // entries follow. The traits still name super convolution 1, so a direct unit has to be enough.
  flattened.super_conv_unit_of.clear();
  flattened.non_conv_unit_of[code.conv] = Unit{Module::CONVOLUTION, 0};
  flattened.non_conv_unit_of[code.act] = Unit{Module::ACTIVATION, 0};
  EXPECT_NO_THROW(CheckSolutionFits(flattened, code.b.code, code.comp_traits, "f"));
}

TEST(CheckSolutionFits, RefusesWhatTheCodeNeeds) {
  const SmallCode code;
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, which is why the code is
    // handed in as an argument.
    void (*damage)(const SmallCode&, Solution&);
    const char* message;
  };
  const Case cases[] = {
      {"store without unit",
       [](const SmallCode& c, Solution& s) { s.non_conv_unit_of.erase(c.store); }, "has no unit"},
      {"super conv without unit",
       [](const SmallCode&, Solution& s) { s.super_conv_unit_of.clear(); }, "has no unit"},
      {"buffer without copies",
       [](const SmallCode& c, Solution& s) { s.duplicates.erase(c.merged); }, "has no copies"},
      {"empty copy list", [](const SmallCode& c, Solution& s) { s.duplicates[c.weights] = {}; },
       "has no copies"},
      {"copy without bank",
       [](const SmallCode& c, Solution& s) {
         // Copy 4 is listed, but only copy 0 has a bank. The message is the same as for a buffer
         // with no list at all.
         s.duplicates[c.tile] = {0, 4};
       },
       "has no copies"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh fitting solution, so one case's damage cannot cause the next
    // one's error.
    Solution s = code.Fitting();
    c.damage(code, s);
    try {
      CheckSolutionFits(s, code.b.code, code.comp_traits, "g.solution.initial");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("'g.solution.initial'")) << c.what;
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.what;
    }
  }
}

// Runs a test inside a fresh temporary folder, as the scheduler runs in the working directory.
class SolutionCheckpointFiles : public ::testing::Test {
 protected:
  // The old directory is read before the body changes it. The working directory belongs to the
  // whole process, so these tests must not share a process with threads that use relative paths.
  SolutionCheckpointFiles() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  // A destructor's body runs before the members are destroyed, so the process has already left the
  // folder when dir_ goes away.
  ~SolutionCheckpointFiles() override { std::filesystem::current_path(previous_); }

  // A set makes the comparison independent of the order in which the directory is listed, which
  // the standard leaves unspecified.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // The checkpoints one run meets, in order.
  const std::vector<std::string> run_ = {"initial",  "flattened", "spreaded_scs", "pre01000",
                                         "pre02000", "01000",     "02000"};
  test::TempDir dir_;
  std::filesystem::path previous_;
  SmallCode code_;
};

TEST_F(SolutionCheckpointFiles, SaveFlattenedWritesTheFirstTwo) {
  const SolutionCheckpoints checkpoints("flattened", "", "g_sub_0");
  // Save is called at every checkpoint and decides itself whether to write; flattened covers
  // initial and itself, so the other five calls leave no file.
  for (const std::string& c : run_) checkpoints.Save(code_.Fitting(), c);
  EXPECT_EQ(Files(),
            (std::set<std::string>{"g_sub_0.solution.initial", "g_sub_0.solution.flattened"}));
}

TEST_F(SolutionCheckpointFiles, SaveAllWritesEveryCheckpoint) {
  const SolutionCheckpoints checkpoints("all", "", "g");
  for (const std::string& c : run_) checkpoints.Save(code_.Fitting(), c);
  std::set<std::string> expected;
  for (const std::string& c : run_) expected.insert("g.solution." + c);
  EXPECT_EQ(Files(), expected);
}

TEST_F(SolutionCheckpointFiles, EmptyOptionsTouchNoFile) {
  const SolutionCheckpoints checkpoints("", "", "g");
  Solution s = code_.Fitting();
  for (const std::string& c : run_) {
    checkpoints.Save(s, c);
    // An empty option covers no named checkpoint, so Load returns false and leaves the caller's
    // solution as it was.
    EXPECT_FALSE(checkpoints.Load(s, c, code_.b.code, code_.comp_traits));
  }
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(s.bank_of, code_.Fitting().bank_of);
}

TEST_F(SolutionCheckpointFiles, LoadAllWithoutFilesLoadsNothing) {
  const SolutionCheckpoints checkpoints("", "all", "g");
  Solution s;
  for (const std::string& c : run_) {
    // Here the option covers every checkpoint and only the file is absent. That is an ordinary
    // false, not an error, so a first run can ask to load everything.
    EXPECT_FALSE(checkpoints.Load(s, c, code_.b.code, code_.comp_traits)) << c;
  }
  EXPECT_TRUE(s.non_conv_unit_of.empty());
}

TEST_F(SolutionCheckpointFiles, LoadCoveredAndPresentFile) {
  SolutionCheckpoints("initial", "", "g").Save(code_.Fitting(), "initial");
  Solution s;
  // Loading needs both conditions. In the first call the option covers the checkpoint but no such
  // file exists; in the second the file exists but spreaded_scs does not cover initial.
  EXPECT_FALSE(SolutionCheckpoints("", "flattened", "g")
                   .Load(s, "flattened", code_.b.code, code_.comp_traits));
  EXPECT_FALSE(SolutionCheckpoints("", "spreaded_scs", "g")
                   .Load(s, "initial", code_.b.code, code_.comp_traits));
  EXPECT_TRUE(s.non_conv_unit_of.empty());
  EXPECT_TRUE(
      SolutionCheckpoints("", "00100", "g").Load(s, "initial", code_.b.code, code_.comp_traits));
  EXPECT_TRUE(s.non_conv_unit_of == code_.Fitting().non_conv_unit_of);
  EXPECT_EQ(s.bank_of, code_.Fitting().bank_of);
}

TEST_F(SolutionCheckpointFiles, UnfitOrDamagedFileThrowsAndLeavesTheSolution) {
  Solution unfit = code_.Fitting();
  unfit.duplicates.clear();
  // Save does not check the fit, so a solution without copies can be written. The first file is
  // then resized to 20 bytes as the damaged case, while the second keeps its whole content and
  // must be refused for its missing copies.
  SolutionCheckpoints("all", "", "g").Save(unfit, "initial");
  std::filesystem::resize_file("g.solution.initial", 20);
  SolutionCheckpoints("all", "", "g").Save(unfit, "flattened");

  const SolutionCheckpoints checkpoints("", "all", "g");
  for (const char* c : {"initial", "flattened"}) {
    // The target has copies and the saved solution has none, so a partial overwrite before the
    // throw would show in duplicates.
    Solution s = code_.Fitting();
    try {
      checkpoints.Load(s, c, code_.b.code, code_.comp_traits);
      ADD_FAILURE() << c << ": loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string("g.solution.") + c));
    }
    EXPECT_EQ(s.duplicates, code_.Fitting().duplicates) << c;
  }
}

TEST_F(SolutionCheckpointFiles, PartsKeepTheirOwnFiles) {
  const SolutionCheckpoints whole("all", "all", "g");
  whole.Save(code_.Fitting(), "01000");
  whole.ForPart(0).Save(code_.Fitting(), "01000");
  whole.ForPart(1).Save(code_.Fitting(), "01000");
  EXPECT_EQ(Files(), (std::set<std::string>{"g.solution.01000", "g.part0.solution.01000",
                                            "g.part1.solution.01000"}));
  Solution s;
  EXPECT_TRUE(whole.ForPart(1).Load(s, "01000", code_.b.code, code_.comp_traits));
  // Files of the whole and of parts 0 and 1 exist for this checkpoint, yet part 2 loads nothing:
  // there is no fallback to another part's file.
  EXPECT_FALSE(whole.ForPart(2).Load(s, "01000", code_.b.code, code_.comp_traits));
}

// The DeathTest suffix makes googletest run this suite ahead of the ordinary ones.
TEST(SolutionCheckpointsDeathTest, EmptyCheckpointIsFatal) {
  // The option all also covers an empty checkpoint, so coverage alone would let the call through;
  // the check on the name is what stops it.
  const SolutionCheckpoints checkpoints("all", "all", "g");
  const SmallCode code;
  Solution s;
  EXPECT_CHECK_FAILURE(
      checkpoints.Save(s, ""),
      "Check failed: !checkpoint.empty\\(\\) SaveSolution called with empty checkpoint");
  EXPECT_CHECK_FAILURE(
      checkpoints.Load(s, "", code.b.code, code.comp_traits),
      "Check failed: !checkpoint.empty\\(\\) LoadSolution called with empty checkpoint");
}

}  // namespace
}  // namespace nyra::compile::schedule
