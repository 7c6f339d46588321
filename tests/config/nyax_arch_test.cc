// Tests of the architecture queries, their unmangled exports and the first-generation
// chip test.
#include "config/nyax_arch.h"

#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "config/compile_checks.h"
#include "support/arch_test_util.h"

namespace nyra {
namespace {

using ::nyra::testing::ExpectedPreset;
using ::nyra::testing::ExpectedPresetNamed;
using ::nyra::testing::FullDescription;
using ::nyra::testing::kDerivedNames;
using ::nyra::testing::kExpectedPresets;
using ::nyra::testing::kGivenKeys;

// Checks what the architecture queries answer for each expected preset, for full descriptions and
// for malformed input. A query takes the YAML text itself: PresetText builds the short form that
// names a preset, while Orvik1Lines and Joined build the long form, which can be altered one value
// at a time. The C++ functions let YAML errors escape, but the _Py exports turn them into a return
// code or false. The last tests call IsOrvik1 directly on parsed Arch objects, bypassing the
// operator query.
std::string PresetText(const ExpectedPreset& preset) { return std::string("arch: ") + preset.name; }

// Silences the parser's reasons on standard output while a query runs.
template <typename F>
auto Quietly(F f) {
  ::testing::internal::CaptureStdout();
  // The result is held back so that the capture can be ended before it is returned.
  auto result = f();
  ::testing::internal::GetCapturedStdout();
  return result;
}

class ArchQueryPresetTest : public ::testing::TestWithParam<ExpectedPreset> {};

// `given` and `kGivenKeys` run in parallel, so index i names a key and its expected value. The
// bound `i + 1 < size` skips the last key. `has_axo2` is checked apart because it is a bool,
// answered as "1" or "0".
TEST_P(ArchQueryPresetTest, AnswersEveryKeyOfItsTables) {
  const ExpectedPreset& preset = GetParam();
  // Every key but the permutator count, which the queries do not answer.
  for (size_t i = 0; i + 1 < kGivenKeys.size(); ++i) {
    EXPECT_EQ(QueryArchParameter(PresetText(preset), kGivenKeys[i]),
              std::to_string(preset.given[i]))
        << kGivenKeys[i];
  }
  EXPECT_EQ(QueryArchParameter(PresetText(preset), "has_axo2"), preset.has_axo2 ? "1" : "0");
}

// Keys must match exactly: a misspelling, a capital letter, a trailing space and the empty key all
// get no answer. The two enum keys and the derived quantities exist in the architecture but are
// not answered either.
TEST_P(ArchQueryPresetTest, LeavesOtherKeysUnanswered) {
  const ExpectedPreset& preset = GetParam();
  for (const char* key :
       {"memory_porting", "weight_loading_direction", "arch", "a_widht", "permutator_unit_count",
        "name", "acc_mem_banks_per_conv", "Channels", "channels ", ""}) {
    EXPECT_EQ(QueryArchParameter(PresetText(preset), key), std::nullopt) << key;
  }
  for (const char* key : kDerivedNames)
    EXPECT_EQ(QueryArchParameter(PresetText(preset), key), std::nullopt) << key;
}

// One pairing of chip and operator is refused, and the rest is supported by default. That default
// covers unknown operators and even "transposedconv2d", since the operator name is compared with
// its case. The export must agree with the C++ function.
TEST_P(ArchQueryPresetTest, RefusesTransposedConvolutionOnlyOnTheFirstGenerationChip) {
  const ExpectedPreset& preset = GetParam();
  const bool orvik1 = std::string(preset.name) == "AXOM180R0002";
  EXPECT_EQ(ArchSupportsOperator(PresetText(preset), "TransposedConv2d"), !orvik1);
  EXPECT_TRUE(ArchSupportsOperator(PresetText(preset), "Conv2d"));
  EXPECT_TRUE(ArchSupportsOperator(PresetText(preset), "transposedconv2d"));
  EXPECT_TRUE(ArchSupportsOperator(PresetText(preset), "NoSuchOperator"));
  EXPECT_EQ(ArchSupportsOperator_Py(PresetText(preset).c_str(), "TransposedConv2d"), !orvik1);
}

// The preset name becomes the test suffix, so the names must be unique and made of characters that
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(AllPresets, ArchQueryPresetTest, ::testing::ValuesIn(kExpectedPresets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueryArchParameter, AnswersAFullDescription) {
  const std::string text = FullDescription(ExpectedPresetNamed("AXOK160R0001"));
  EXPECT_EQ(QueryArchParameter(text, "channels"), "64");
  // This value is 2 to the power 32, so it would not survive a pass through a 32-bit integer.
  EXPECT_EQ(QueryArchParameter(text, "max_data_buffer_size"), "4294967296");
  EXPECT_EQ(QueryArchParameter(text, "has_axo2"), "0");
  EXPECT_EQ(QueryArchParameter("arch: AXOM180R0003", "has_axo2"), "1");
}

// These texts are valid YAML but describe no known architecture. The operator query then answers
// false, even for an operator that is supported wherever the description parses.
TEST(QueryArchParameter, TextThatDoesNotParseGivesNoAnswer) {
  for (const char* text : {"AXOK160R0001", "[1, 2]", "arch: AXOK999"}) {
    EXPECT_EQ(Quietly([&] { return QueryArchParameter(text, "channels"); }), std::nullopt) << text;
    EXPECT_FALSE(Quietly([&] { return ArchSupportsOperator(text, "Conv2d"); })) << text;
  }
}

// The closing bracket is missing, so loading the YAML fails before an architecture is looked for,
// and the exception reaches the caller.
TEST(QueryArchParameter, TextThatIsNotYamlThrows) {
  EXPECT_THROW(QueryArchParameter("arch: [AXOK160R0001", "channels"), YAML::ParserException);
  EXPECT_THROW(ArchSupportsOperator("arch: [AXOK160R0001", "Conv2d"), YAML::ParserException);
}

// Return code 0 means an answer was found. Filling the buffer with 'x' first makes the zeroes
// visible as writes: ten bytes hold the digits and the other 22 must be zero.
TEST(QueryArchParameterPy, CopiesTheAnswerAndZeroFills) {
  char buffer[32];
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(
      QueryArchParameter_Py("arch: AXOK160R0001", "max_data_buffer_size", buffer, sizeof(buffer)),
      0);
  EXPECT_STREQ(buffer, "4294967296");
  for (size_t i = std::strlen("4294967296"); i < sizeof(buffer); ++i)
    EXPECT_EQ(buffer[i], '\0') << i;
}

// Code 1 means no answer, and the buffer is cleared so that a caller cannot mistake old contents
// for one.
TEST(QueryArchParameterPy, UnknownKeyZeroesTheWholeBuffer) {
  char buffer[16];
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(QueryArchParameter_Py("arch: AXOK160R0001", "memory_porting", buffer, sizeof(buffer)),
            1);
  for (char c : buffer) EXPECT_EQ(c, '\0');
}

// With a size of 3 the digits fill the space, no terminator is written and the code is still 0.
// The size is respected, since byte 3 keeps its 'x'. A caller that needs a C string must allow one
// byte more than the answer.
TEST(QueryArchParameterPy, ShortBufferGetsACutAnswerWithoutTerminator) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(QueryArchParameter_Py("arch: AXOK160R0001", "max_weight_count", buffer, 3), 0);
  EXPECT_EQ(std::string(buffer, 3), "144");
  EXPECT_EQ(buffer[3], 'x');
}

// The exports catch the YAML exception and check for null arguments. When the text or key is bad,
// the buffer is still zeroed; a null buffer gives 1 without being written.
TEST(QueryArchParameterPy, BadInputsAreNoAnswerAndNeverThrow) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(QueryArchParameter_Py("arch: [unterminated", "channels", buffer, sizeof(buffer)), 1);
  for (char c : buffer) EXPECT_EQ(c, '\0');

  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(QueryArchParameter_Py(nullptr, "channels", buffer, sizeof(buffer)), 1);
  for (char c : buffer) EXPECT_EQ(c, '\0');
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(QueryArchParameter_Py("arch: AXOK160R0001", nullptr, buffer, sizeof(buffer)), 1);
  for (char c : buffer) EXPECT_EQ(c, '\0');
  EXPECT_EQ(QueryArchParameter_Py("arch: AXOK160R0001", "channels", nullptr, 8), 1);
  EXPECT_EQ(
      Quietly([&] { return QueryArchParameter_Py("scalar", "channels", buffer, sizeof(buffer)); }),
      1);

  // False covers both bad input and a refused operator, so a caller cannot tell the two apart from
  // this result.
  EXPECT_FALSE(ArchSupportsOperator_Py("arch: [unterminated", "Conv2d"));
  EXPECT_FALSE(ArchSupportsOperator_Py(nullptr, "Conv2d"));
  EXPECT_FALSE(ArchSupportsOperator_Py("arch: AXOK160R0001", nullptr));
  EXPECT_TRUE(ArchSupportsOperator_Py("arch: AXOK160R0001", "TransposedConv2d"));
}

// The 31 compared members of the first-generation chip as full-description lines: the
// 29 integer keys and the two enum keys.
std::vector<std::string> Orvik1Lines() {
  std::vector<std::string> lines;
  std::istringstream text(FullDescription(ExpectedPresetNamed("AXOM180R0002")));
  for (std::string line; std::getline(text, line);) {
    // rfind with position 0 matches at the start of the line only. `has_axo2` is dropped because
    // it takes no part in the chip comparison.
    if (line.rfind("has_axo2:", 0) != 0) lines.push_back(line);
  }
  return lines;
}

// Ends every line with a newline, so a caller can append a further key directly.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The text names no preset, so the refusal must come from comparing the values. Adding `has_axo2`
// does not change the outcome.
TEST(ArchSupportsOperator, FirstGenerationValuesWithoutTheNameAreRefused) {
  const std::vector<std::string> lines = Orvik1Lines();
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_FALSE(ArchSupportsOperator(Joined(lines), "TransposedConv2d"));
  EXPECT_FALSE(ArchSupportsOperator(Joined(lines) + "has_axo2: true\n", "TransposedConv2d"));
}

// Changes one value at a time and leaves the other 30 alone, so a member missing from the
// comparison shows up as a failure for its key.
TEST(ArchSupportsOperator, ChangingAnyOneOfThe31ValuesMakesItSupported) {
  const std::vector<std::string> lines = Orvik1Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> changed = lines;
    const std::string key = lines[i].substr(0, lines[i].find(':'));
    // Enum values are words and cannot be incremented, so the two enum keys get another valid word
    // instead.
    if (key == "memory_porting") {
      changed[i] = "memory_porting: TrueDual";
    } else if (key == "weight_loading_direction") {
      changed[i] = "weight_loading_direction: Vertical";
    } else {
      // The offset skips the key and the ": " after it. The number is read as 64 bits because
      // buffer sizes can exceed 32.
      const int64_t value = std::stoll(lines[i].substr(key.size() + 2));
      changed[i] = key + ": " + std::to_string(value + 1);
    }
    const std::string text = Joined(changed);
    // The changed text must still parse, since a parse failure also makes the operator query
    // return false and would blur the cause.
    ASSERT_TRUE(Quietly([&] { return Arch::FromString(text); }).has_value()) << text;
    EXPECT_TRUE(ArchSupportsOperator(text, "TransposedConv2d")) << changed[i];
  }
}

// The values are those of another preset, so the name alone gives the match. With a trailing space
// the name no longer matches, and the values do not either.
TEST(IsOrvik1, NameAloneDecides) {
  Arch named = *Arch::FromString("arch: AXOK120R0001");
  named.name = "AXOM180R0002";
  EXPECT_TRUE(IsOrvik1(named));
  named.name = "AXOM180R0002 ";
  EXPECT_FALSE(IsOrvik1(named));
}

TEST(IsOrvik1, NeighbouringPresetIsNotTheChip) {
  EXPECT_FALSE(IsOrvik1(*Arch::FromString("arch: AXOM180R0001")));
  EXPECT_TRUE(IsOrvik1(*Arch::FromString("arch: AXOM180R0002")));
}

// The name is wrong on purpose, which leaves the decision to the values. Members outside the
// comparison are then changed, and the answer must stay true.
TEST(IsOrvik1, NameHasAxo2AndPermutatorsTakeNoPart) {
  Arch arch = *Arch::FromString(Joined(Orvik1Lines()));
  arch.name = "something else";
  arch.has_axo2 = true;
  arch.permutator_unit_count = 3;
  arch.byte_bits = 0;
  EXPECT_TRUE(IsOrvik1(arch));
}

TEST(IsOrvik1, ConcurrentCallsAgree) {
  const Arch arch = *Arch::FromString(Joined(Orvik1Lines()));
  std::vector<std::thread> threads;
  // Sized before the threads start, so no element moves while they write. The elements are int
  // because vector<bool> packs several into one word, and parallel writes to neighbours would
  // race.
  std::vector<int> answers(8, 0);
  for (size_t i = 0; i < answers.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] { answers[i] = IsOrvik1(arch) ? 1 : 0; });
  }
  for (std::thread& thread : threads) thread.join();
  for (int answer : answers) EXPECT_EQ(answer, 1);
}

}  // namespace
}  // namespace nyra
