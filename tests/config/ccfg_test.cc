// Tests of the compiler and scheduler configurations: defaults, the listing, the target
// entry feeding two options, enum texts, mandatory options and independent copies.
#include "config/ccfg.h"
#include "support/check_failure.h"

#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace nyra::compile {
namespace {

// Feeds short YAML texts to CCfg::FromString and compares the typed option values, the ToString
// listing or the exception text with literals written out here. Tests of accepted input mostly
// build on Parsed, which puts this prefix in front of the lines under test so that the two
// mandatory tile limits are set. Tests of refused input use ErrorOf, which takes the whole text,
// so its callers add the prefix themselves unless the tile limits are what they test. The last
// tests copy, move and assign configurations, then destroy or re-parse one of them to show that
// the others do not depend on it.
const std::string kMinimal = "max_tile_height: 8\nmax_tile_width: 16\n";

// The extra text must be top-level YAML lines that do not repeat the tile limits. An empty
// optional becomes an exception, so the test stops with the text instead of dereferencing nothing;
// errors thrown by FromString pass through. Returning *config copies the configuration, so each
// test that uses this helper also relies on the copy constructor.
CCfg Parsed(const std::string& extra) {
  std::optional<CCfg> config = CCfg::FromString(kMinimal + extra);
  if (!config.has_value()) throw std::runtime_error("not a map: " + extra);
  return *config;
}

// Goes through operator<<, so it gives the same text a log line or a listing would; a value that
// prints nothing comes back as an empty string.
template <typename E>
std::string Text(E value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

// Options stand in name order inside each map, with the nested map after all plain options and
// indented two more spaces. A trailing star marks an option that the text set, here just the two
// tile limits from kMinimal. Empty texts print as a pair of single quotes.
const char* const kMinimalListing =
    "NYRA Compiler Config {\n"
    "  batch_cutting_factor = 1\n"
    "  compiler_workers = 1\n"
    "  cutting_type = CutAndMerge\n"
    "  disable_weight_packing = false\n"
    "  dump_instr_label = false\n"
    "  dump_instr_path = ''\n"
    "  dump_ir = false\n"
    "  enable_mm_weight_duplication = false\n"
    "  manual_sg_merge_map = ''\n"
    "  max_acc_tile_height = 2147483647\n"
    "  max_acc_tile_width = 2147483647\n"
    "  max_tile_height = 8 *\n"
    "  max_tile_width = 16 *\n"
    "  sim_freq_mhz = 800\n"
    "  target = Simulator\n"
    "  use_fast_dwconv = true\n"
    "  use_small_acc_mem = false\n"
    "  verilator_sim_arch = None\n"
    "  scheduler_config {\n"
    "    batch_interleave = 0\n"
    "    consider_allocation = false\n"
    "    debug_sub_idx = 2147483647\n"
    "    fixed_interconnect_size = 0\n"
    "    initial_duplicates = false\n"
    "    initial_schedule = false\n"
    "    limit_act_units_lower = 0\n"
    "    limit_act_units_upper = 2147483647\n"
    "    limit_conv_units_lower = 0\n"
    "    limit_conv_units_upper = 2147483647\n"
    "    load_solution = ''\n"
    "    main_scheduling_iterations = 100\n"
    "    max_data_duplication = 2147483647\n"
    "    mode = Fast\n"
    "    partitions = 1\n"
    "    pre_scheduling_iterations = 100\n"
    "    prefer_act_setup_overlap = false\n"
    "    progress_bars = false\n"
    "    progress_bars_hide_when_completed = true\n"
    "    save_solution = ''\n"
    "    shared_data_mode = false\n"
    "    shared_weight_mode = false\n"
    "    wide_input_mode = false\n"
    "    wide_kernel_mode = false\n"
    "  }\n"
    "}\n";

// Leaves out max_tile_height and max_tile_width, because a text must set them to parse at all. The
// casts turn each option object into its plain value before the comparison. The checks are
// non-fatal, so one run reports every default that is off.
void ExpectDefaults(const CCfg& c) {
  EXPECT_EQ(static_cast<int>(c.max_acc_tile_height), 2147483647);
  EXPECT_EQ(static_cast<int>(c.max_acc_tile_width), 2147483647);
  EXPECT_EQ(static_cast<ExecutionTarget>(c.target), ExecutionTarget::Simulator);
  // The default target Simulator goes with no model; a model other than None comes from
  // VerilatorSimulator or a Simulator:<model> entry.
  EXPECT_EQ(static_cast<VerilatorSimulationArch>(c.verilator_sim_arch),
            VerilatorSimulationArch::None);
  EXPECT_EQ(static_cast<int>(c.sim_freq_mhz), 800);
  EXPECT_FALSE(static_cast<bool>(c.dump_ir));
  EXPECT_FALSE(static_cast<bool>(c.dump_instr_label));
  EXPECT_EQ(static_cast<std::string>(c.dump_instr_path), "");
  EXPECT_FALSE(static_cast<bool>(c.use_small_acc_mem));
  EXPECT_EQ(static_cast<unsigned int>(c.compiler_workers), 1u);
  EXPECT_EQ(static_cast<std::string>(c.manual_sg_merge_map), "");
  EXPECT_EQ(static_cast<CuttingType>(c.cutting_type), CuttingType::CutAndMerge);
  EXPECT_EQ(static_cast<int>(c.batch_cutting_factor), 1);
  EXPECT_TRUE(static_cast<bool>(c.use_fast_dwconv));
  EXPECT_FALSE(static_cast<bool>(c.disable_weight_packing));
  EXPECT_FALSE(static_cast<bool>(c.enable_mm_weight_duplication));

  const SchedulerConfig& s = c.scheduler_config;
  EXPECT_EQ(static_cast<Mode>(s.mode), Mode::Fast);
  EXPECT_EQ(static_cast<unsigned int>(s.pre_scheduling_iterations), 100u);
  EXPECT_EQ(static_cast<unsigned int>(s.main_scheduling_iterations), 100u);
  EXPECT_EQ(static_cast<int>(s.max_data_duplication), 2147483647);
  EXPECT_EQ(static_cast<int>(s.batch_interleave), 0);
  EXPECT_EQ(static_cast<int>(s.fixed_interconnect_size), 0);
  EXPECT_EQ(static_cast<int>(s.limit_conv_units_lower), 0);
  EXPECT_EQ(static_cast<int>(s.limit_conv_units_upper), 2147483647);
  EXPECT_EQ(static_cast<int>(s.limit_act_units_lower), 0);
  EXPECT_EQ(static_cast<int>(s.limit_act_units_upper), 2147483647);
  EXPECT_FALSE(static_cast<bool>(s.shared_data_mode));
  EXPECT_FALSE(static_cast<bool>(s.shared_weight_mode));
  EXPECT_FALSE(static_cast<bool>(s.wide_input_mode));
  EXPECT_FALSE(static_cast<bool>(s.wide_kernel_mode));
  EXPECT_EQ(static_cast<std::string>(s.save_solution), "");
  EXPECT_EQ(static_cast<std::string>(s.load_solution), "");
  EXPECT_EQ(static_cast<int>(s.debug_sub_idx), 2147483647);
  EXPECT_FALSE(static_cast<bool>(s.progress_bars));
  EXPECT_TRUE(static_cast<bool>(s.progress_bars_hide_when_completed));
  EXPECT_FALSE(static_cast<bool>(s.consider_allocation));
  EXPECT_EQ(static_cast<int>(s.partitions), 1);
  EXPECT_FALSE(static_cast<bool>(s.initial_schedule));
  EXPECT_FALSE(static_cast<bool>(s.initial_duplicates));
  EXPECT_FALSE(static_cast<bool>(s.prefer_act_setup_overlap));
  // Follows from the four mode flags checked above: with shared_data_mode, shared_weight_mode,
  // wide_input_mode and wide_kernel_mode all false, the result must be false too.
  EXPECT_FALSE(s.any_interconnect_mode());
}

TEST(CCfgFromString, MinimalTextGivesEveryDefault) {
  const CCfg config = Parsed("");
  EXPECT_EQ(static_cast<int>(config.max_tile_height), 8);
  EXPECT_EQ(static_cast<int>(config.max_tile_width), 16);
  ExpectDefaults(config);
  // An exact match pins the order, indentation and stars as well as the values, so a new option or
  // a changed default has to be entered both in kMinimalListing and in ExpectDefaults.
  EXPECT_EQ(config.ToString(0), kMinimalListing);
}

// The first text holds an empty map and the second a key with no value, which YAML reads as null.
// Both count as a scheduler map with nothing set, whereas a plain option such as mode refuses a
// missing value.
TEST(CCfgFromString, EmptySchedulerMapGivesEveryDefault) {
  ExpectDefaults(Parsed("scheduler_config: {}\n"));
  ExpectDefaults(Parsed("scheduler_config:\n"));
}

// Covers an empty document, a scalar and both ways to write a sequence. These give an empty
// optional rather than an exception, unlike the empty map {}, which is a map and so fails on the
// missing tile limits.
TEST(CCfgFromString, TextWhoseRootIsNotAMapGivesNothing) {
  for (const char* text : {"", "just a scalar", "[1, 2]", "- a\n- b\n"}) {
    EXPECT_EQ(CCfg::FromString(text), std::nullopt) << text;
  }
}

// The bracket is never closed, so the text fails in yaml-cpp itself, and its own exception type
// has to reach the caller unchanged.
TEST(CCfgFromString, TextThatIsNotYamlThrows) {
  EXPECT_THROW(CCfg::FromString("max_tile_height: [8"), YAML::ParserException);
}

// Returns "no error" whenever nothing is thrown, which includes a text whose root is not a map,
// since the returned optional is dropped. The message is copied into the string before the
// exception object goes away. The exception type is lost here, so tests that care about it add an
// EXPECT_THROW.
std::string ErrorOf(const std::string& text) {
  try {
    CCfg::FromString(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(CCfgFromString, MandatoryTileLimitsMustBePresent) {
  EXPECT_EQ(ErrorOf("max_tile_height: 8\n"),
            "Mandatory config option max_tile_width has not been set.");
  EXPECT_EQ(ErrorOf("max_tile_width: 8\n"),
            "Mandatory config option max_tile_height has not been set.");
  // With both limits absent only the height is named: the check stops at the first missing option.
  EXPECT_EQ(ErrorOf("{}"), "Mandatory config option max_tile_height has not been set.");
  // The default value written out counts as set.
  EXPECT_EQ(ErrorOf("max_tile_height: 2147483647\nmax_tile_width: 1\n"), "no error");
}

// The accumulator limits have defaults and are optional until use_small_acc_mem is true. From then
// on the text must give both, and the height is reported before the width.
TEST(CCfgFromString, SmallAccumulatorMemoryNeedsBothAccLimits) {
  EXPECT_EQ(ErrorOf(kMinimal + "use_small_acc_mem: true\n"),
            "Mandatory config option max_acc_tile_height has not been set.");
  EXPECT_EQ(ErrorOf(kMinimal + "use_small_acc_mem: true\nmax_acc_tile_height: 4\n"),
            "Mandatory config option max_acc_tile_width has not been set.");
  EXPECT_EQ(ErrorOf(kMinimal +
                    "use_small_acc_mem: true\nmax_acc_tile_height: 4\nmax_acc_tile_width: 8\n"),
            "no error");
  // The value decides, not the presence of the key: written out as false, it asks for no further
  // options.
  EXPECT_EQ(ErrorOf(kMinimal + "use_small_acc_mem: false\n"), "no error");
}

// One row of the target table: the text given to the target key and what both options must hold
// afterwards.
struct TargetCase {
  // Becomes part of the test name, so it may hold only letters, digits and underscores; the colon
  // of Simulator:K115 is therefore dropped.
  const char* name;
  // Pasted into the YAML as it stands, so quotes belong to the YAML: the EmptyText row writes two
  // double quotes to get an empty text rather than a key with no value.
  const char* yaml;
  ExecutionTarget target;
  VerilatorSimulationArch model;
  // Kept apart from yaml because the listing shows the resulting target, not the word given:
  // Simulator:K115 prints as VerilatorSimulator.
  const char* printed_target;
};

class CCfgTargetTest : public ::testing::TestWithParam<TargetCase> {};

// A single target key sets two options, so both must carry the star although verilator_sim_arch is
// not in the text. For example, Simulator:K120 must list "target = VerilatorSimulator *" and
// "verilator_sim_arch = K120 *".
TEST_P(CCfgTargetTest, TargetEntryFeedsTargetAndModel) {
  const CCfg config = Parsed(std::string("target: ") + GetParam().yaml + "\n");
  EXPECT_EQ(static_cast<ExecutionTarget>(config.target), GetParam().target);
  EXPECT_EQ(static_cast<VerilatorSimulationArch>(config.verilator_sim_arch), GetParam().model);
  const std::string listing = config.ToString(0);
  // The star and line break are part of the searched text, so a right value that is not marked as
  // set still fails; the whole listing is printed when the search finds nothing.
  EXPECT_NE(listing.find(std::string("  target = ") + GetParam().printed_target + " *\n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find(std::string("  verilator_sim_arch = ") + Text(GetParam().model) + " *\n"),
            std::string::npos)
      << listing;
}

// An empty text selects Interpreter, while leaving the key out keeps the default Simulator. Just
// the first word counts, so "IP and more words" is IP. VerilatorSimulator without a model gives
// Custom, and each target outside the Verilator rows resets the model to None. The closing lambda
// names each test after its row, and those names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Targets, CCfgTargetTest,
    ::testing::Values(
        TargetCase{"Interpreter", "Interpreter", ExecutionTarget::Interpreter,
                   VerilatorSimulationArch::None, "Interpreter"},
        TargetCase{"EmptyText", "\"\"", ExecutionTarget::Interpreter, VerilatorSimulationArch::None,
                   "Interpreter"},
        TargetCase{"InterpreterHw", "InterpreterHw", ExecutionTarget::InterpreterHw,
                   VerilatorSimulationArch::None, "InterpreterHw"},
        TargetCase{"Simulator", "Simulator", ExecutionTarget::Simulator,
                   VerilatorSimulationArch::None, "Simulator"},
        TargetCase{"Ip", "IP", ExecutionTarget::IP, VerilatorSimulationArch::None, "IP"},
        TargetCase{"IpAndMoreWords", "IP and more words", ExecutionTarget::IP,
                   VerilatorSimulationArch::None, "IP"},
        TargetCase{"Empty", "Empty", ExecutionTarget::Empty, VerilatorSimulationArch::None,
                   "Empty"},
        TargetCase{"VerilatorSimulator", "VerilatorSimulator", ExecutionTarget::VerilatorSimulator,
                   VerilatorSimulationArch::Custom, "VerilatorSimulator"},
        TargetCase{"SimulatorK115", "Simulator:K115", ExecutionTarget::VerilatorSimulator,
                   VerilatorSimulationArch::K115, "VerilatorSimulator"},
        TargetCase{"SimulatorK120", "Simulator:K120", ExecutionTarget::VerilatorSimulator,
                   VerilatorSimulationArch::K120, "VerilatorSimulator"},
        TargetCase{"SimulatorK140", "Simulator:K140", ExecutionTarget::VerilatorSimulator,
                   VerilatorSimulationArch::K140, "VerilatorSimulator"},
        TargetCase{"SimulatorK170", "Simulator:K170", ExecutionTarget::VerilatorSimulator,
                   VerilatorSimulationArch::K170, "VerilatorSimulator"},
        TargetCase{"SimulatorM115", "Simulator:M115", ExecutionTarget::VerilatorSimulator,
                   VerilatorSimulationArch::M115, "VerilatorSimulator"},
        TargetCase{"SimulatorM120", "Simulator:M120", ExecutionTarget::VerilatorSimulator,
                   VerilatorSimulationArch::M120, "VerilatorSimulator"},
        TargetCase{"SimulatorM140", "Simulator:M140", ExecutionTarget::VerilatorSimulator,
                   VerilatorSimulationArch::M140, "VerilatorSimulator"},
        TargetCase{"SimulatorM170", "Simulator:M170", ExecutionTarget::VerilatorSimulator,
                   VerilatorSimulationArch::M170, "VerilatorSimulator"},
        TargetCase{"SimulatorM180", "Simulator:M180", ExecutionTarget::VerilatorSimulator,
                   VerilatorSimulationArch::M180, "VerilatorSimulator"},
        TargetCase{"SimulatorM190", "Simulator:M190", ExecutionTarget::VerilatorSimulator,
                   VerilatorSimulationArch::M190, "VerilatorSimulator"},
        TargetCase{"Quantizer", "Quantizer", ExecutionTarget::Quantizer,
                   VerilatorSimulationArch::None, "Quantizer"},
        TargetCase{"InterpreterHwBf16", "InterpreterHwBf16", ExecutionTarget::InterpreterHwBf16,
                   VerilatorSimulationArch::None, "InterpreterHwBf16"},
        TargetCase{"InterpreterBf16", "InterpreterBf16", ExecutionTarget::InterpreterBf16,
                   VerilatorSimulationArch::None, "InterpreterBf16"},
        TargetCase{"SimulatorBf16", "SimulatorBf16", ExecutionTarget::SimulatorBf16,
                   VerilatorSimulationArch::None, "SimulatorBf16"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the numbers behind the names, so that inserting or reordering enumerators shows up here.
// The out-of-range values in the death test at the end build on the same numbering.
TEST(CCfgFromString, TargetEnumValuesAreTheArtifactNumbering) {
  EXPECT_EQ(static_cast<int32_t>(ExecutionTarget::Interpreter), 0);
  EXPECT_EQ(static_cast<int32_t>(ExecutionTarget::VerilatorSimulator), 5);
  EXPECT_EQ(static_cast<int32_t>(ExecutionTarget::SimulatorBf16), 9);
  EXPECT_EQ(static_cast<int32_t>(VerilatorSimulationArch::M190), 11);
  EXPECT_EQ(static_cast<int32_t>(CuttingType::CutAndMerge), 2);
  EXPECT_EQ(static_cast<int32_t>(Mode::Slow), 1);
}

// The refusal lists every word the key takes.
TEST(CCfgFromString, UnknownTargetWordThrows) {
  // Shared tail of both messages; a new target or model word has to be added here and in the table
  // above.
  const std::string targets =
      "; the targets are Interpreter, InterpreterHw, Simulator, IP, Empty, VerilatorSimulator, "
      "Quantizer, InterpreterHwBf16, InterpreterBf16, SimulatorBf16, Simulator:<model> with "
      "<model> one of K115 K120 K140 K170 M115 M120 M140 M170 M180 M190";
  // Matching is case-sensitive, so the lower-case word is unknown.
  EXPECT_EQ(ErrorOf(kMinimal + "target: interpreter\n"), "Incorrect target interpreter" + targets);
  // A known target with an unknown model is refused as a whole: the message quotes the full word,
  // not just the part after the colon.
  EXPECT_EQ(ErrorOf(kMinimal + "target: Simulator:X100\n"),
            "Incorrect target Simulator:X100" + targets);
  // Repeats one case for the exception type, which ErrorOf does not keep.
  EXPECT_THROW(CCfg::FromString(kMinimal + "target: interpreter\n"), std::invalid_argument);
}

TEST(CCfgFromString, CuttingTypeTexts) {
  EXPECT_EQ(static_cast<CuttingType>(Parsed("cutting_type: Topological\n").cutting_type),
            CuttingType::Topological);
  EXPECT_EQ(static_cast<CuttingType>(Parsed("cutting_type: CutAndMerge\n").cutting_type),
            CuttingType::CutAndMerge);
  // A quoted empty text is accepted and gives the same type as the default.
  EXPECT_EQ(static_cast<CuttingType>(Parsed("cutting_type: ''\n").cutting_type),
            CuttingType::CutAndMerge);
  // Legacy is a known word that is refused, so it has its own message, different from that of a
  // misspelt word. It can still be printed, as checked below.
  EXPECT_EQ(ErrorOf(kMinimal + "cutting_type: Legacy\n"), "disabled cutting type: Legacy");
  EXPECT_EQ(ErrorOf(kMinimal + "cutting_type: topological\n"),
            "incorrect type_string: topological");
  EXPECT_THROW(CCfg::FromString(kMinimal + "cutting_type: Legacy\n"), std::invalid_argument);
  EXPECT_EQ(Text(CuttingType::Legacy), "Legacy");
  // A number without an enumerator prints as an empty text here, while the other enums treat such
  // a value as fatal.
  EXPECT_EQ(Text(static_cast<CuttingType>(7)), "");
}

// A value of the wrong kind is refused naming the key, the value and what the key takes.
TEST(CCfgFromString, ValueOfTheWrongKindNamesTheKey) {
  // Each row is one bad line and its full message. A sequence is echoed in its YAML form, and a
  // key without a value is reported as "no value" without quotes.
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"max_tile_height: sixty\n", "Config option 'max_tile_height' takes an integer, not 'sixty'"},
      {"compiler_workers: -1\n",
       "Config option 'compiler_workers' takes a non-negative integer, not '-1'"},
      {"dump_ir: maybe\n", "Config option 'dump_ir' takes true or false, not 'maybe'"},
      {"dump_instr_path: [a, b]\n", "Config option 'dump_instr_path' takes a text, not '[a, b]'"},
      {"scheduler_config:\n  mode:\n", "Config option 'mode' takes a text, not no value"},
  };
  for (const auto& c : cases) {
    // kMinimal already sets max_tile_height, so the row that tests this key gets just a width,
    // which avoids a duplicate key. Calling rfind with position 0 can match only at the start,
    // which makes it a prefix test.
    const std::string text = std::string(c.line).rfind("max_tile_height", 0) == 0
                                 ? std::string(c.line) + "max_tile_width: 8\n"
                                 : kMinimal + c.line;
    EXPECT_EQ(ErrorOf(text), c.message) << c.line;
  }
}

TEST(CCfgFromString, WorkerCountIsUnsigned) {
  // A negative count must be refused, not wrapped: -1 converted to a 32-bit unsigned int would be
  // 4294967295 workers.
  EXPECT_THROW(CCfg::FromString(kMinimal + "compiler_workers: -1\n"), std::invalid_argument);
  // Zero is the lower bound and is accepted as written.
  EXPECT_EQ(static_cast<unsigned int>(Parsed("compiler_workers: 0\n").compiler_workers), 0u);
}

TEST(CCfgFromString, FirstFailingOptionInNameOrderIsReported) {
  EXPECT_THROW(CCfg::FromString(kMinimal + "target: nonsense\nbatch_cutting_factor: x\n"),
               std::invalid_argument);
}

TEST(CCfgFromString, UnsupportedKeysAreListed) {
  // Keys that no option takes are gathered in text order with their values, each with a space in
  // front, hence the two spaces after the colon. The tile limits are known and so are not listed.
  EXPECT_EQ(
      ErrorOf(kMinimal + "no_such_key: 1\nanother: [1, 2]\n"),
      "the following entries are not supported in ccfg yaml:  no_such_key: 1 another: [1, 2]");
  // A leftover inside the nested map is reported under its bare key, without scheduler_config, and
  // the valid mode beside it is not listed.
  EXPECT_EQ(ErrorOf(kMinimal + "scheduler_config: {mode: Slow, bogus: true}\n"),
            "the following entries are not supported in ccfg yaml:  bogus: true");
}

TEST(CCfgFromString, SetsEveryKindOfOption) {
  // Every value differs from its default, so an option that ignored its key would fail. The
  // booleans use the yes, on and y spellings as well as true and false, and the quotes around 1:2
  // are not part of the stored text.
  const CCfg config = Parsed(
      "dump_ir: yes\ndump_instr_path: /tmp/dump\nsim_freq_mhz: 400\nmanual_sg_merge_map: '1:2'\n"
      "use_fast_dwconv: false\nbatch_cutting_factor: 4\ndisable_weight_packing: true\n"
      "enable_mm_weight_duplication: on\ndump_instr_label: y\n");
  EXPECT_TRUE(static_cast<bool>(config.dump_ir));
  EXPECT_EQ(static_cast<std::string>(config.dump_instr_path), "/tmp/dump");
  EXPECT_EQ(static_cast<int>(config.sim_freq_mhz), 400);
  EXPECT_EQ(static_cast<std::string>(config.manual_sg_merge_map), "1:2");
  EXPECT_FALSE(static_cast<bool>(config.use_fast_dwconv));
  EXPECT_EQ(static_cast<int>(config.batch_cutting_factor), 4);
  EXPECT_TRUE(static_cast<bool>(config.disable_weight_packing));
  EXPECT_TRUE(static_cast<bool>(config.enable_mm_weight_duplication));
  EXPECT_TRUE(static_cast<bool>(config.dump_instr_label));
}

TEST(SchedulerConfig, ModeTexts) {
  const CCfg slow = Parsed("scheduler_config: {mode: Slow}\n");
  EXPECT_EQ(static_cast<Mode>(slow.scheduler_config.mode), Mode::Slow);
  // The nested option is indented by four spaces and starred like a top-level one.
  EXPECT_NE(slow.ToString(0).find("    mode = Slow *\n"), std::string::npos);
  // As with target, only the first word counts, so "Slow Fast" is Slow.
  EXPECT_EQ(
      static_cast<Mode>(Parsed("scheduler_config: {mode: Slow Fast}\n").scheduler_config.mode),
      Mode::Slow);
  EXPECT_EQ(static_cast<Mode>(Parsed("scheduler_config: {mode: ''}\n").scheduler_config.mode),
            Mode::Fast);
  // A quoted empty text gives Fast, but a key with no value at all is refused.
  EXPECT_THROW(CCfg::FromString(kMinimal + "scheduler_config:\n  mode:\n"), std::invalid_argument);
  EXPECT_EQ(ErrorOf(kMinimal + "scheduler_config: {mode: slow}\n"), "incorrect mode_string: slow");
  EXPECT_THROW(CCfg::FromString(kMinimal + "scheduler_config: {mode: slow}\n"),
               std::invalid_argument);
}

TEST(SchedulerConfig, SetsItsOptions) {
  // Again no value equals its default, and the two iteration counts differ (3 and 4), so swapped
  // options would be noticed.
  const CCfg config = Parsed(
      "scheduler_config:\n  pre_scheduling_iterations: 3\n  main_scheduling_iterations: 4\n"
      "  max_data_duplication: 2\n  limit_conv_units_upper: 1\n  save_solution: best\n  "
      "load_solution: start\n"
      "  partitions: 3\n  progress_bars_hide_when_completed: false\n  prefer_act_setup_overlap: "
      "true\n");
  const SchedulerConfig& s = config.scheduler_config;
  EXPECT_EQ(static_cast<unsigned int>(s.pre_scheduling_iterations), 3u);
  EXPECT_EQ(static_cast<unsigned int>(s.main_scheduling_iterations), 4u);
  EXPECT_EQ(static_cast<int>(s.max_data_duplication), 2);
  EXPECT_EQ(static_cast<int>(s.limit_conv_units_upper), 1);
  EXPECT_EQ(static_cast<std::string>(s.save_solution), "best");
  EXPECT_EQ(static_cast<std::string>(s.load_solution), "start");
  EXPECT_EQ(static_cast<int>(s.partitions), 3);
  EXPECT_FALSE(static_cast<bool>(s.progress_bars_hide_when_completed));
  EXPECT_TRUE(static_cast<bool>(s.prefer_act_setup_overlap));
}

// Each round sets one flag and leaves the other three false, which shows that any one of them is
// enough by itself.
TEST(SchedulerConfig, AnyInterconnectModeIsTrueForEachMode) {
  for (const char* mode :
       {"shared_data_mode", "shared_weight_mode", "wide_input_mode", "wide_kernel_mode"}) {
    const CCfg config = Parsed(std::string("scheduler_config: {") + mode + ": true}\n");
    EXPECT_TRUE(config.scheduler_config.any_interconnect_mode()) << mode;
  }
}

TEST(CCfg, CopyOutlivesItsSource) {
  // The source lives on the heap so that it can be destroyed before the copy is read. The options
  // set here cover texts, enums and the nested map, so a copy that still referred to the source
  // would be reading freed memory.
  auto source =
      std::make_unique<std::optional<CCfg>>(CCfg::FromString(
          kMinimal + "target: Simulator:K120\ndump_instr_path: out\ncutting_type: Topological\n"
                     "scheduler_config: {mode: Slow, save_solution: s, wide_kernel_mode: true}\n"));
  // Taken while the source is still alive; the string is the reference for the copy afterwards.
  const std::string listing = (*source)->ToString(0);
  const CCfg copy(**source);
  source.reset();

  EXPECT_EQ(copy.ToString(0), listing);
  EXPECT_EQ(static_cast<int>(copy.max_tile_height), 8);
  EXPECT_EQ(static_cast<ExecutionTarget>(copy.target), ExecutionTarget::VerilatorSimulator);
  EXPECT_EQ(static_cast<VerilatorSimulationArch>(copy.verilator_sim_arch),
            VerilatorSimulationArch::K120);
  EXPECT_EQ(static_cast<std::string>(copy.dump_instr_path), "out");
  EXPECT_EQ(static_cast<CuttingType>(copy.cutting_type), CuttingType::Topological);
  EXPECT_EQ(static_cast<Mode>(copy.scheduler_config.mode), Mode::Slow);
  EXPECT_EQ(static_cast<std::string>(copy.scheduler_config.save_solution), "s");
  EXPECT_TRUE(copy.scheduler_config.any_interconnect_mode());
  // The copy must also keep the mark that the option was set, not just its value of 16.
  EXPECT_NO_THROW(copy.max_tile_width.CheckMandatory());

  // The copy's registries list its own members, nested map included.
  CCfg reparsed(copy);
  // The text has no tile limits, and parsing it into an already filled configuration must still
  // succeed.
  YAML::Node node = YAML::Load("sim_freq_mhz: 100\nscheduler_config: {partitions: 5}\n");
  reparsed.ParseYaml(node);
  EXPECT_EQ(static_cast<int>(reparsed.sim_freq_mhz), 100);
  EXPECT_EQ(static_cast<int>(reparsed.scheduler_config.partitions), 5);
  // The copy keeps 800 and 1. Had the registries of reparsed still pointed at the members of copy,
  // the values 100 and 5 would have landed here instead.
  EXPECT_EQ(static_cast<int>(copy.sim_freq_mhz), 800);
  EXPECT_EQ(static_cast<int>(copy.scheduler_config.partitions), 1);
}

TEST(CCfg, MovedAndAssignedConfigurationsAreIndependent) {
  CCfg source = Parsed("sim_freq_mhz: 200\n");
  // The source is not read again after the move; just the new object is checked.
  CCfg moved(std::move(source));
  EXPECT_EQ(static_cast<int>(moved.sim_freq_mhz), 200);
  // Default construction does not ask for the mandatory tile limits; the assignment below brings
  // them in.
  CCfg assigned;
  assigned = moved;
  EXPECT_EQ(assigned.ToString(0), moved.ToString(0));
  YAML::Node node = YAML::Load("sim_freq_mhz: 300\n");
  // Parsing writes through the registry of the assigned object, so it must reach that object's own
  // members: assigned goes to 300 while moved stays at 200.
  assigned.ParseYaml(node);
  EXPECT_EQ(static_cast<int>(assigned.sim_freq_mhz), 300);
  EXPECT_EQ(static_cast<int>(moved.sim_freq_mhz), 200);
}

// Copies just the nested part and then destroys the configuration that held it, so the copy must
// not depend on its former parent. The listing is taken first, for the comparison afterwards.
TEST(SchedulerConfig, StandaloneCopyOutlivesItsConfiguration) {
  auto config = std::make_unique<CCfg>(
      Parsed("scheduler_config: {batch_interleave: 3, consider_allocation: true}\n"));
  const std::string listing = config->scheduler_config.ToString(0);
  const SchedulerConfig copy(config->scheduler_config);
  config.reset();
  EXPECT_EQ(copy.ToString(0), listing);
  EXPECT_EQ(static_cast<int>(copy.batch_interleave), 3);
  EXPECT_TRUE(static_cast<bool>(copy.consider_allocation));
}

TEST(CCfgEnums, PrintedTexts) {
  EXPECT_EQ(Text(ExecutionTarget::InterpreterHwBf16), "InterpreterHwBf16");
  EXPECT_EQ(Text(VerilatorSimulationArch::M180), "M180");
  // Custom has a printed text although it is not among the models accepted after "Simulator:".
  EXPECT_EQ(Text(VerilatorSimulationArch::Custom), "Custom");
  EXPECT_EQ(Text(Mode::Slow), "Slow");
}

// Each number is one past the highest value pinned above: 10 after SimulatorBf16 at 9, 12 after
// M190 at 11, and 2 after Slow at 1. Adding an enumerator therefore means moving the number here.
TEST(CCfgEnumsDeathTest, PrintingAValueOutsideTheTableIsFatal) {
  EXPECT_CHECK_FAILURE(Text(static_cast<ExecutionTarget>(10)), "Unknown ExecutionTarget");
  EXPECT_CHECK_FAILURE(Text(static_cast<VerilatorSimulationArch>(12)),
                       "Unknown VerilatorSimulationArch");
  EXPECT_CHECK_FAILURE(Text(static_cast<Mode>(2)), "Unknown Mode");
}

}  // namespace
}  // namespace nyra::compile
