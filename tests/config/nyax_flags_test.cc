// Tests of the environment flags: the readers in this process, and the globals read at
// load in a probe process started with a chosen environment.
#include "config/nyax_flags.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nyra::flags {
namespace {

// Sets or clears one variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive the object; the tests
  // pass literals. A null value clears the variable, which differs from setting it to an empty
  // string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      // The final 1 makes setenv replace a value that is already there.
      setenv(name, value, 1);
    }
  }
  // Removes the variable and does not bring back an earlier value, so use names that nothing else
  // in the process relies on.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// The comparison is exact: "On", "True" and "true " with a trailing space are all false, as is an
// unset variable.
TEST(GetFlag, TrueOnlyForTheFiveTexts) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{"1", true},   {"ON", true},     {"on", true},    {"TRUE", true}, {"true", true},
               {"On", false}, {"True", false},  {"yes", false},  {"2", false},   {"0", false},
               {"", false},   {"true ", false}, {nullptr, false}};
  for (const auto& c : cases) {
    ScopedEnv env("NYRA_TEST_FLAG", c.value);
    // A null pointer must not be streamed as text, hence the substitute for the unset case.
    EXPECT_EQ(GetFlag("NYRA_TEST_FLAG"), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// Reading skips leading blanks and stops at the first character that is not a decimal digit:
// "12abc" gives 12, and "0x10" gives 0 because it stops at the x. Text without digits and an unset
// variable give 0 as well.
TEST(GetIntFlag, ReadsTheLeadingDecimalNumber) {
  const struct {
    const char* value;
    int64_t expected;
  } cases[] = {{"3", 3},    {"12abc", 12}, {"abc", 0},  {"  -7", -7},
               {"0x10", 0}, {"", 0},       {nullptr, 0}};
  for (const auto& c : cases) {
    ScopedEnv env("NYRA_TEST_INT", c.value);
    EXPECT_EQ(GetIntFlag("NYRA_TEST_INT"), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// Both bounds are accepted. "abc" reads as 0, which lies in the range, so the result is 0 and not
// the default 0.5; the default is returned when the variable is unset.
TEST(GetFloatFlag, AcceptsValuesInTheInclusiveRange) {
  const struct {
    const char* value;
    float expected;
  } cases[] = {{"0.25", 0.25f}, {"0", 0.0f}, {"1", 1.0f}, {"abc", 0.0f}, {nullptr, 0.5f}};
  for (const auto& c : cases) {
    ScopedEnv env("NYRA_TEST_FLOAT", c.value);
    EXPECT_EQ(GetFloatFlag("NYRA_TEST_FLOAT", 0.5f, 0.0f, 1.0f), c.expected)
        << (c.value ? c.value : "(unset)");
  }
}

// The default 7 lies outside the range of 0 to 1 and is still returned, so a caller may use such a
// default to recognise an unset variable.
TEST(GetFloatFlag, UnsetVariableSkipsTheRangeChecks) {
  ScopedEnv env("NYRA_TEST_FLOAT", nullptr);
  EXPECT_EQ(GetFloatFlag("NYRA_TEST_FLOAT", 7.0f, 0.0f, 1.0f), 7.0f);
}

// A NaN compares false with everything, so it has to fail the lower check and is logged with that
// message. The log must also quote the original text.
TEST(GetFloatFlag, OutOfRangeValueIsLoggedAndTheDefaultKept) {
  const struct {
    const char* value;
    const char* message;
  } cases[] = {{"1.5", "NYRA_TEST_FLOAT must be smaller than 1"},
               {"-0.1", "NYRA_TEST_FLOAT must be greater than 0"},
               {"nan", "NYRA_TEST_FLOAT must be greater than 0"}};
  for (const auto& c : cases) {
    ScopedEnv env("NYRA_TEST_FLOAT", c.value);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GetFloatFlag("NYRA_TEST_FLOAT", 0.5f, 0.0f, 1.0f), 0.5f) << c.value;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("'") + c.value + "'"), std::string::npos) << log;
  }
}

struct ProbeResult {
  // Stays -1 unless the probe exits normally, so death by a signal cannot pass for exit code 0.
  int exit_code = -1;
  std::map<std::string, std::string> flags;
  std::string err;
};

// Reads until end of file or an error. On a pipe, end of file comes only when no process holds the
// write end open.
std::string ReadAll(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;)
    text.append(chunk, static_cast<size_t>(n));
  return text;
}

// Runs the probe with exactly the given environment.
ProbeResult RunProbe(const std::vector<std::string>& environment) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child: its standard output and error become the write ends of the
  // pipes, and it closes the read ends it does not need.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

  std::vector<char*> envp;
  // Stores pointers into the strings of `environment`, which stay alive during the spawn. The cast
  // is needed because posix_spawn takes pointers to non-const char.
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  // A null pointer ends the array. With an empty `environment` it is the sole element, and the
  // probe starts with no variables at all.
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(NYRA_FLAGS_PROBE), nullptr};
  pid_t pid = 0;
  // Returns an error number instead of setting errno, so the result is kept until the cleanup
  // below is done.
  const int spawned = posix_spawn(&pid, NYRA_FLAGS_PROBE, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its own write ends before reading, or ReadAll would never see end of
  // file and would hang.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + std::string(NYRA_FLAGS_PROBE));

  // The probe writes little, so reading the two pipes one after the other cannot block it.
  const std::string out = ReadAll(out_pipe[0]);
  ProbeResult result;
  result.err = ReadAll(err_pipe[0]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // Waits after both pipes are drained, then collects the child's status so that no zombie process
  // remains.
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '='. A line without one is ignored and would later show up as a missing
    // flag.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) result.flags[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return result;
}

// One environment and what the probe should print for it. `expected` holds only the differences,
// so an empty map means the flags look as if nothing were set.
struct LoadCase {
  const char* label;
  std::vector<std::string> environment;
  std::map<std::string, std::string> expected;  // flags that differ from the unset values
  // Text that standard error must contain. Null means that standard error must be empty.
  const char* logged = nullptr;
};

// Printed values of the six flags in an empty environment. Bools appear as 0 and 1 because the
// probe streams them without boolalpha.
const std::map<std::string, std::string> kUnsetValues = {
    {"kProfileMode", "0"},  {"kQuantizerDebugDump", "0"},
    {"kDebugMode", "0"},    {"kSimTraceTransaction", "0"},
    {"kMeasurePower", "0"}, {"kBlocksYolov5ConfThreshold", "0"},
};

class FlagsAtLoadTest : public ::testing::TestWithParam<LoadCase> {};

// The globals take their values while the library loads, so setting variables in this process
// would come too late; each case starts a new probe instead. Comparing whole maps also catches a
// flag that changed without being expected to, or one that was not printed.
TEST_P(FlagsAtLoadTest, GlobalsHoldWhatTheEnvironmentSaidAtLoad) {
  const ProbeResult result = RunProbe(GetParam().environment);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::map<std::string, std::string> expected = kUnsetValues;
  // Overlays the differences of the case on the unset values.
  for (const auto& [name, value] : GetParam().expected) expected[name] = value;
  EXPECT_EQ(result.flags, expected) << result.err;
  if (GetParam().logged != nullptr) {
    EXPECT_NE(result.err.find(GetParam().logged), std::string::npos) << result.err;
  } else {
    EXPECT_EQ(result.err, "");
  }
}

// Some cases expect no change for different reasons. "On" is not an accepted text, and a threshold
// of "0" or "high" reads as 0, which equals the unset value and logs nothing. 4294967296 does not
// fit in 32 bits and 1.5 is above the range, so both are logged and the flag keeps its unset
// value. The old profiling name counts when the new one is not true: 0 together with 1 gives 1.
// The label becomes the test suffix and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Environments, FlagsAtLoadTest,
    ::testing::Values(
        LoadCase{"Unset", {}, {}},
        LoadCase{"ProfilingOn", {"NYRA_PROFILING=on"}, {{"kProfileMode", "1"}}},
        LoadCase{"ProfilingMixedCase", {"NYRA_PROFILING=On"}, {}},
        LoadCase{"ProfilingTrueMixedCase", {"NYRA_PROFILING=True"}, {}},
        LoadCase{"ProfilingYes", {"NYRA_PROFILING=yes"}, {}},
        LoadCase{"ProfilingTwo", {"NYRA_PROFILING=2"}, {}},
        LoadCase{"ProfilingFallsBackToTheOldName",
                 {"NYRA_PROFILING=0", "NV_PROFILING=1"},
                 {{"kProfileMode", "1"}}},
        LoadCase{"OldNameAlone", {"NV_PROFILING=TRUE"}, {{"kProfileMode", "1"}}},
        LoadCase{"NewNameWins", {"NYRA_PROFILING=true", "NV_PROFILING=0"}, {{"kProfileMode", "1"}}},
        LoadCase{
            "BooleanFlags",
            {"NYRA_QUANTIZER_DEBUG_DUMP=1", "NYRA_DEBUG=ON", "NYRA_SIM_TRACE_TRANSACTIONS=true"},
            {{"kQuantizerDebugDump", "1"}, {"kDebugMode", "1"}, {"kSimTraceTransaction", "1"}}},
        LoadCase{"PowerThree", {"NYRA_MEASURE_POWER=3"}, {{"kMeasurePower", "3"}}},
        LoadCase{"PowerWithLetters", {"NYRA_MEASURE_POWER=12ab"}, {{"kMeasurePower", "12"}}},
        LoadCase{"PowerWithoutDigits", {"NYRA_MEASURE_POWER=abc"}, {}},
        LoadCase{"PowerBeyond32Bits",
                 {"NYRA_MEASURE_POWER=4294967296"},
                 {},
                 "NYRA_MEASURE_POWER value '4294967296'"},
        LoadCase{"ThresholdQuarter",
                 {"NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD=0.25"},
                 {{"kBlocksYolov5ConfThreshold", "0.25"}}},
        LoadCase{"ThresholdZero", {"NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD=0"}, {}},
        LoadCase{"ThresholdOne",
                 {"NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD=1"},
                 {{"kBlocksYolov5ConfThreshold", "1"}}},
        LoadCase{"ThresholdAboveOne",
                 {"NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD=1.5"},
                 {},
                 "NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD must be smaller than 1 (value '1.5')"},
        LoadCase{"ThresholdNegative",
                 {"NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD=-0.1"},
                 {},
                 "NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD must be greater than 0 (value '-0.1')"},
        LoadCase{"ThresholdNotANumber",
                 {"NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD=nan"},
                 {},
                 "NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD must be greater than 0 (value 'nan')"},
        LoadCase{"ThresholdText", {"NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD=high"}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace nyra::flags
