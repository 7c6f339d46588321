// Tests of the architecture description: presets, the full key-by-key description, the
// rejections and their standard-output reasons, and the integer helpers.
#include "config/arch.h"
#include "support/check_failure.h"

#include <cmath>
#include <limits>
#include <regex>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/arch_test_util.h"

namespace nyra {
namespace {

using ::nyra::testing::DerivedMembers;
using ::nyra::testing::ExpectedPreset;
using ::nyra::testing::ExpectedPresetNamed;
using ::nyra::testing::FullDescription;
using ::nyra::testing::GivenMembers;
using ::nyra::testing::kDerivedNames;
using ::nyra::testing::kExpectedPresets;
using ::nyra::testing::kGivenKeys;

// Parses while capturing standard output.
struct Parsed {
  // Empty when the text was rejected; the reason is then in `out`.
  std::optional<Arch> arch;
  // Everything written to standard output during the parse, so warnings of a successful parse
  // appear here too.
  std::string out;
};

// Use this only for texts that do not make FromString throw. An exception would skip the call that
// ends the capture and leave standard output redirected, which is why the test of malformed YAML
// calls FromString directly.
Parsed ParseCapturing(const std::string& text) {
  ::testing::internal::CaptureStdout();
  std::optional<Arch> arch = Arch::FromString(text);
  // The parse is already complete at this point, so the captured text holds all of its output.
  return {std::move(arch), ::testing::internal::GetCapturedStdout()};
}

// The values, the expected table and the key names are parallel arrays matched by position. A
// member added to one must be added to the others at the same place, or the failure messages will
// name the wrong key.
void ExpectMembers(const Arch& arch, const ExpectedPreset& expected) {
  const auto given = GivenMembers(arch);
  for (size_t i = 0; i < given.size(); ++i) EXPECT_EQ(given[i], expected.given[i]) << kGivenKeys[i];
  EXPECT_EQ(arch.memory_porting, expected.memory_porting);
  EXPECT_EQ(arch.weight_loading_direction, expected.weight_loading_direction);
  EXPECT_EQ(arch.has_axo2, expected.has_axo2);
  // This is checked against a constant and not the table, since it is 2 for every architecture
  // that passes through here.
  EXPECT_EQ(arch.acc_mem_banks_per_conv, 2);
  // Derived members are computed from the given ones, so a failure here with all given members
  // right points to the computation.
  const auto derived = DerivedMembers(arch);
  for (size_t i = 0; i < derived.size(); ++i)
    EXPECT_EQ(derived[i], expected.derived[i]) << kDerivedNames[i];
}

class ArchPresetTest : public ::testing::TestWithParam<ExpectedPreset> {};

TEST_P(ArchPresetTest, GivesEveryMemberOfItsTables) {
  const ExpectedPreset& expected = GetParam();
  const Parsed parsed = ParseCapturing(std::string("arch: ") + expected.name);
  ASSERT_TRUE(parsed.arch.has_value());
  // A preset must parse silently: even a warning would fail the test.
  EXPECT_EQ(parsed.out, "");
  ExpectMembers(*parsed.arch, expected);
  // Some presets leave the name empty, and the table says which. For those the test insists on no
  // name at all.
  if (expected.carries_name) {
    EXPECT_EQ(parsed.arch->name, std::optional<std::string>(expected.name));
  } else {
    EXPECT_EQ(parsed.arch->name, std::nullopt);
  }
}

// The preset's values are written out key by key and parsed again. This ties the two ways of
// describing an architecture together: both must lead to the same derived members.
TEST_P(ArchPresetTest, FullDescriptionOfItsValuesGivesTheSameMembers) {
  const ExpectedPreset& expected = GetParam();
  const Parsed parsed = ParseCapturing(FullDescription(expected));
  ASSERT_TRUE(parsed.arch.has_value()) << parsed.out;
  EXPECT_EQ(parsed.out, "");
  // A full description has no permutator key: its count is always 0.
  ExpectedPreset without_permutator = expected;
  // The permutator count is the last given member, so back() reaches it. A member appended after
  // it would be cleared in its place.
  without_permutator.given.back() = 0;
  ExpectMembers(*parsed.arch, without_permutator);
  // The name belongs to the preset form. A description by values has none, even when every value
  // equals a preset's.
  EXPECT_EQ(parsed.arch->name, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(AllPresets, ArchPresetTest, ::testing::ValuesIn(kExpectedPresets),
                         [](const auto& info) { return std::string(info.param.name); });

// The text sets channels to 16 and adds an unknown key holding a list. Neither may change the
// result or cause a rejection once the preset name is recognised.
TEST(ArchFromString, PresetIgnoresEveryOtherKey) {
  const Parsed parsed = ParseCapturing("arch: AXOK120R0001\nchannels: 16\nbogus: [1, 2]\n");
  ASSERT_TRUE(parsed.arch.has_value());
  // 64 is the preset's own value; 16 would mean that the key in the text had won.
  EXPECT_EQ(parsed.arch->channels, 64);
  ExpectMembers(*parsed.arch, ExpectedPresetNamed("AXOK120R0001"));
}

// The quotes are YAML syntax and not part of the value, so the name matches as if it were bare.
TEST(ArchFromString, QuotedPresetNameIsAPreset) {
  const Parsed parsed = ParseCapturing("arch: \"AXOM180R0002\"");
  ASSERT_TRUE(parsed.arch.has_value());
  EXPECT_EQ(parsed.arch->name, std::optional<std::string>("AXOM180R0002"));
}

// The unclosed list is a syntax error, which leaves FromString as an exception. The cases in the
// rejection table differ: they come back as an empty result with a printed reason.
TEST(ArchFromString, TextThatIsNotYamlThrows) {
  EXPECT_THROW(Arch::FromString("channels: [1, 2"), YAML::ParserException);
}

struct Rejection {
  // Becomes the test's name, so it must be unique and free of spaces.
  const char* label;
  std::string text;
  std::string out;  // exact standard output, or a regular expression when `pattern`
  // Patterns serve the cases whose reason includes text from the YAML library. Cases that leave
  // this false must match to the last character, line end included.
  bool pattern = false;
};

// Returns the full description of one preset with the line of one key replaced. An empty `line`
// removes the key, and a `line` with a break in it puts in several keys. A key that the
// description lacks leaves the text unchanged, so a misspelt key would test nothing.
std::string FullWith(const std::string& replaced_key, const std::string& line) {
  std::string text;
  std::istringstream lines(FullDescription(ExpectedPresetNamed("AXOK185R0001")));
  for (std::string l; std::getline(lines, l);) {
    // Searching backwards from position 0 can match only at the start of the line, and the colon
    // keeps a key from matching a longer one that begins with the same letters.
    if (l.rfind(replaced_key + ":", 0) == 0) {
      if (!line.empty()) text += line + "\n";
      continue;
    }
    text += l + "\n";
  }
  return text;
}

// The leading blank is part of the output. The text has no characters special to regular
// expressions, so it serves in exact and pattern cases alike.
const std::string kCaught = " ERROR: caught exception during arch parsing: ";

class ArchRejectionTest : public ::testing::TestWithParam<Rejection> {};

TEST_P(ArchRejectionTest, ReturnsEmptyAndWritesItsReason) {
  const Parsed parsed = ParseCapturing(GetParam().text);
  EXPECT_FALSE(parsed.arch.has_value());
  if (GetParam().pattern) {
    // The whole output must match, not just a part of it. As `.` does not match a line break, a
    // pattern ending in one line break accepts a single line of output.
    EXPECT_TRUE(std::regex_match(parsed.out, std::regex(GetParam().out))) << parsed.out;
  } else {
    EXPECT_EQ(parsed.out, GetParam().out);
  }
}

// An unrecognised preset name is treated as a full description, so the complaint is about the
// missing channels key. Two values would look harmless if cut to 32 bits: 4294967360 is 2^32 + 64
// and would become 64, and -4294967296 would become 0. Other cases have inputs that fit but
// results that do not: 2147483647 * 16 = 34359738352, 2147483647 + 16 = 2147483663, and
// (2147483647 + 0) * 2 = 4294967294.
INSTANTIATE_TEST_SUITE_P(
    Rejections, ArchRejectionTest,
    ::testing::Values(
        Rejection{"BarePresetName", "AXOK120R0001",
                  "ERROR parsing architecture: string 'AXOK120R0001' does not have YAML format.\n"},
        Rejection{"EmptyText", "",
                  "ERROR parsing architecture: string '' does not have YAML format.\n"},
        Rejection{"Sequence", "[1, 2]",
                  "ERROR parsing architecture: string '[1, 2]' does not have YAML format.\n"},
        Rejection{"UnknownPresetFallsThroughToChannels", "arch: AXOK999R0001\n",
                  kCaught + "invalid node.*channels.*\n", true},
        Rejection{"LowerCasePresetName", "arch: axok120r0001\n",
                  kCaught + "invalid node.*channels.*\n", true},
        Rejection{"PresetNameWithTrailingCharacters", "arch: AXOK120R0001x\n",
                  kCaught + "invalid node.*channels.*\n", true},
        Rejection{"EmptyArchValue", "arch:\n", kCaught + ".*bad conversion\n", true},
        Rejection{"MapArchValue", "arch: {a: 1}\n", kCaught + ".*bad conversion\n", true},
        Rejection{"MissingKey", FullWith("max_pad", ""), kCaught + "invalid node.*max_pad.*\n",
                  true},
        Rejection{"NeitherWidthKey", FullWith("a_width", ""), kCaught + "invalid node.*a_width.*\n",
                  true},
        Rejection{"NotAnInteger", FullWith("max_stride", "max_stride: 4x"),
                  kCaught + ".*bad conversion\n", true},
        Rejection{"PortingConstantName", FullWith("memory_porting", "memory_porting: TrueDualPort"),
                  kCaught + "incorrect memory porting mode: TrueDualPort\n"},
        Rejection{"PortingWrongCase", FullWith("memory_porting", "memory_porting: onePort"),
                  kCaught + "incorrect memory porting mode: onePort\n"},
        Rejection{"DirectionWrongCase",
                  FullWith("weight_loading_direction", "weight_loading_direction: vertical"),
                  kCaught + "incorrect weight memory loading direction: vertical\n"},
        Rejection{"HasAxo2NotBoolean", FullWith("has_axo2", "has_axo2: 2"),
                  kCaught + ".*bad conversion\n", true},
        Rejection{
            "ChannelsBeyond32Bits", FullWith("channels", "channels: 4294967360"),
            kCaught +
                "architecture key channels has value 4294967360, which does not fit in 32 bits\n"},
        Rejection{
            "NegativeBeyond32Bits", FullWith("max_pad", "max_pad: -4294967296"),
            kCaught +
                "architecture key max_pad has value -4294967296, which does not fit in 32 bits\n"},
        Rejection{"NegativeCount", FullWith("act_unit_count", "act_unit_count: -1"),
                  kCaught + "architecture value act_unit_count must not be negative, got -1\n"},
        Rejection{
            "NegativeBufferSize", FullWith("max_weight_buffer_size", "max_weight_buffer_size: -8"),
            kCaught + "architecture value max_weight_buffer_size must not be negative, got -8\n"},
        Rejection{
            "ProductBeyond32Bits", FullWith("data_mem_bank_size", "data_mem_bank_size: 2147483647"),
            kCaught + "architecture value data_mem_size = 34359738352 does not fit in 32 bits\n"},
        Rejection{
            "SumBeyond32Bits", FullWith("max_tile_height", "max_tile_height: 2147483647"),
            kCaught +
                "architecture value max_padded_tile_height = 2147483663 does not fit in 32 bits\n"},
        // The accumulator share itself would fit, but the bank count it divides does not.
        Rejection{
            "AccumulatorBanksBeyond32Bits",
            std::regex_replace(
                std::regex_replace(FullWith("convolution_unit_count",
                                            "convolution_unit_count: 2147483647"),
                                   std::regex("acc_mem_bank_size: 512"), "acc_mem_bank_size: 1"),
                std::regex("depthwise_conv_unit_count: 4"), "depthwise_conv_unit_count: 0"),
            kCaught + "architecture value (convolution_unit_count + depthwise_conv_unit_count) * "
                      "acc_mem_banks_per_conv = 4294967294 does not fit in 32 bits\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ArchFromString, OptionalKeysTakeTheirDefaults) {
  std::string text = FullWith("memory_porting", "");
  // The other two optional lines are cut out here. `.` stops at the line end, so each match
  // removes just its own line.
  text = std::regex_replace(text, std::regex("(weight_loading_direction|has_axo2): .*\n"), "");
  const Parsed parsed = ParseCapturing(text);
  ASSERT_TRUE(parsed.arch.has_value()) << parsed.out;
  EXPECT_EQ(parsed.arch->memory_porting, Arch::TrueDualPort);
  EXPECT_EQ(parsed.arch->weight_loading_direction, Arch::Horizontal);
  EXPECT_FALSE(parsed.arch->has_axo2);
  // No key sets this count in a full description, so it is 0 without anything being removed.
  EXPECT_EQ(parsed.arch->permutator_unit_count, 0);
}

// The text forms drop the "Port" suffix for the two dual modes but keep it in OnePort. The
// constant's name TrueDualPort is a rejected text, as the rejection table shows.
TEST(ArchFromString, ReadsEveryEnumText) {
  const struct {
    const char* line;
    Arch::MemoryPorting porting;
  } cases[] = {{"memory_porting: OnePort", Arch::OnePort},
               {"memory_porting: TrueDual", Arch::TrueDualPort},
               {"memory_porting: SimpleDual", Arch::SimpleDualPort}};
  for (const auto& c : cases) {
    const Parsed parsed = ParseCapturing(FullWith("memory_porting", c.line));
    ASSERT_TRUE(parsed.arch.has_value()) << c.line;
    EXPECT_EQ(parsed.arch->memory_porting, c.porting) << c.line;
  }
  // Vertical is the value that proves the key is read, since Horizontal is also the default.
  const Parsed vertical =
      ParseCapturing(FullWith("weight_loading_direction", "weight_loading_direction: Vertical"));
  ASSERT_TRUE(vertical.arch.has_value());
  EXPECT_EQ(vertical.arch->weight_loading_direction, Arch::Vertical);
}

// The misspelt key takes precedence even when the correct one stands beside it: 16 is used and 8
// is ignored. It is also enough alone, so older descriptions still parse.
TEST(ArchFromString, DeprecatedWidthKeyWinsAndWarns) {
  const Parsed parsed = ParseCapturing(FullWith("a_width", "a_widht: 16\na_width: 8"));
  ASSERT_TRUE(parsed.arch.has_value());
  EXPECT_EQ(parsed.arch->a_width, 16);
  // The warning appears once, and it is all that is written.
  EXPECT_EQ(parsed.out, " WARNING arch.yaml key 'a_widht' has been deprecated.\n");

  const Parsed alone = ParseCapturing(FullWith("a_width", "a_widht: 4"));
  ASSERT_TRUE(alone.arch.has_value());
  EXPECT_EQ(alone.arch->a_width, 4);
}

TEST(ArchFromString, IntegerFormsOfTheYamlLibrary) {
  // Hexadecimal is accepted: 0x40 is 64.
  std::string text = FullWith("channels", "channels: 0x40");
  // A leading zero means octal, so 017 is 1 * 8 + 7 = 15 and not 17.
  text = std::regex_replace(text, std::regex("max_pad: .*\n"), "max_pad: 017\n");
  // This member is held in 64 bits. 2^32 is therefore a valid value here, while channels refuses
  // anything beyond 32 bits.
  text = std::regex_replace(text, std::regex("max_data_buffer_size: .*\n"),
                            "max_data_buffer_size: 4294967296\n");
  const Parsed parsed = ParseCapturing(text);
  ASSERT_TRUE(parsed.arch.has_value()) << parsed.out;
  EXPECT_EQ(parsed.arch->channels, 64);
  EXPECT_EQ(parsed.arch->max_pad, 15);
  EXPECT_EQ(parsed.arch->max_data_buffer_size, int64_t{1} << 32);
  // Addressing 2^32 entries takes exactly 32 bits.
  EXPECT_EQ(parsed.arch->data_buffer_addr_bits, 32);
}

// A count of zero is allowed, unlike a negative one, but the accumulator memory cannot be divided
// among zero units. The share, its size and its address width must all come out as 0 and not fail
// on the division.
TEST(ArchFromString, NoActivationUnitsGiveNoAccumulatorShare) {
  const Parsed parsed = ParseCapturing(FullWith("act_unit_count", "act_unit_count: 0"));
  ASSERT_TRUE(parsed.arch.has_value()) << parsed.out;
  EXPECT_EQ(parsed.arch->acc_mem_banks_per_act, 0);
  EXPECT_EQ(parsed.arch->acc_mem_size_per_act, 0);
  EXPECT_EQ(parsed.arch->acc_mem_addr_bits, 0);
}

TEST(Arch, MoveCopiesAndLeavesTheSourceUnchanged) {
  std::optional<Arch> source = Arch::FromString("arch: AXOM180R0003");
  ASSERT_TRUE(source.has_value());
  // The Arch inside is moved, not the optional, so `source` still holds a value and may be read
  // below. The test reads it after the move on purpose.
  const Arch moved = std::move(*source);
  EXPECT_EQ(source->name, std::optional<std::string>("AXOM180R0003"));
  EXPECT_EQ(moved.name, source->name);
  EXPECT_EQ(GivenMembers(moved), GivenMembers(*source));
  EXPECT_EQ(DerivedMembers(moved), DerivedMembers(*source));
}

// Only the last argument is negative. Called directly, the constructor throws; a negative value in
// a description instead ends as an empty result and a printed reason.
TEST(Arch, ConstructorRejectsNegativeValues) {
  EXPECT_THROW(
      Arch(64, 8, 32, 8, 8, 8192, 8, 8192, 512, 64, 64, 15, 15, 4, 7, 2048, 1, 1, 1, 128, 1, 1, 1,
           1, 1, 1, Arch::OnePort, 8, 1, 1, Arch::Horizontal, std::nullopt, false, -1),
      std::invalid_argument);
}

// Independent slow references for the integer helpers.
int32_t SlowLog2Ceil(int64_t v) {
  // Counts up to the smallest k with 2^k >= v: for 5 it passes 1, 2 and 4 and stops at 3. The
  // bound of 63 keeps the shift out of the sign bit and is the right answer for the largest
  // values.
  int32_t k = 0;
  while (k < 63 && (int64_t{1} << k) < v) ++k;
  return k;
}

int32_t SlowLog2Floor(int64_t v) {
  // No power of two is at or below zero, so -1 stands for "none", as in Log2Floor.
  if (v == 0) return -1;
  // Looks one power ahead, so the bound is 62: k + 1 then never shifts into the sign bit. For 5 it
  // stops at 2, because 8 is too large.
  int32_t k = 0;
  while (k < 62 && (int64_t{1} << (k + 1)) <= v) ++k;
  return k;
}

TEST(IntegerHelpers, WorkedValues) {
  // Zero gives 0, the same as one. Only negative values are refused.
  EXPECT_EQ(Log2Ceil(0), 0);
  EXPECT_EQ(Log2Ceil(1), 0);
  EXPECT_EQ(Log2Ceil(2), 1);
  EXPECT_EQ(Log2Ceil(3), 2);
  EXPECT_EQ(Log2Ceil(5), 3);
  EXPECT_EQ(Log2Ceil(1024), 10);
  EXPECT_EQ(Log2Ceil(1025), 11);
  // The largest value is 2^63 - 1, just above 2^62, so it rounds up to 63.
  EXPECT_EQ(Log2Ceil(std::numeric_limits<int64_t>::max()), 63);
  // Log2Up is Log2Ceil with a lower limit of 1, so it differs only for 0 and 1.
  EXPECT_EQ(Log2Up(0), 1);
  EXPECT_EQ(Log2Up(1), 1);
  EXPECT_EQ(Log2Up(2), 1);
  EXPECT_EQ(Log2Up(3), 2);
  EXPECT_EQ(Log2Floor(0), -1);
  EXPECT_EQ(Log2Floor(1), 0);
  EXPECT_EQ(Log2Floor(3), 1);
  EXPECT_EQ(Log2Floor(1024), 10);
  EXPECT_EQ(Log2Floor(1025), 10);
  EXPECT_EQ(CeilDiv(7, 2), 4);
  // Rounding goes towards positive infinity and not away from zero: -3.5 becomes -3.
  EXPECT_EQ(CeilDiv(-7, 2), -3);
  EXPECT_EQ(CeilDiv(8, 2), 4);
  EXPECT_EQ(RoundUpTo(13, 4), 16);
  // Zero is already a multiple and stays 0; it is not raised to a full step.
  EXPECT_EQ(RoundUpTo(0, 8), 0);
  EXPECT_EQ(RoundUpTo(1, 8), 8);
  EXPECT_EQ(RoundUpTo(8, 8), 8);
}

TEST(IntegerHelpers, AgreeWithSlowReferences) {
  // The range runs past 4096, so it includes every power of two up to 2^12 with the values around
  // it.
  for (int64_t v = 0; v <= 4200; ++v) {
    ASSERT_EQ(Log2Ceil(v), SlowLog2Ceil(v)) << v;
    ASSERT_EQ(Log2Up(v), std::max(SlowLog2Ceil(v), 1)) << v;
    ASSERT_EQ(Log2Floor(v), SlowLog2Floor(v)) << v;
  }
  // Larger values are tested only where the results change: at each power of two and one to either
  // side. The largest is 2^62 + 1, so nothing overflows.
  for (int k = 1; k < 63; ++k) {
    for (int64_t d : {-1, 0, 1}) {
      const int64_t v = (int64_t{1} << k) + d;
      ASSERT_EQ(Log2Ceil(v), SlowLog2Ceil(v)) << v;
      ASSERT_EQ(Log2Floor(v), SlowLog2Floor(v)) << v;
    }
  }
  // All four sign combinations are covered. The operands are small enough for the quotient in
  // double precision to give the right ceiling.
  for (int32_t a = -60; a <= 60; ++a) {
    for (int32_t b = -9; b <= 9; ++b) {
      if (b == 0) continue;
      ASSERT_EQ(CeilDiv(a, b), static_cast<int32_t>(std::ceil(static_cast<double>(a) / b)))
          << a << "/" << b;
    }
  }
}

TEST(IntegerHelpers, WideOperandsStayExact) {
  // Single precision would round these.
  EXPECT_EQ(CeilDiv(16777217, 1), 16777217);
  // 1073741823.5 rounds up. Adding the divisor less one before dividing, the common shortcut,
  // would overflow 32 bits here.
  EXPECT_EQ(CeilDiv(2147483647, 2), 1073741824);
  EXPECT_EQ(CeilDiv(2147483647, 3), 715827883);
  // The smallest 32-bit value is written as a difference because 2147483648 itself does not fit in
  // an int. The quotient is about -715827882.67, which rounds up to -715827882.
  EXPECT_EQ(CeilDiv(-2147483647 - 1, 3), -715827882);
  EXPECT_EQ(Log2Floor(int64_t{1} << 40), 40);
  // The added 1 must not be lost or carry the result upwards: 2^40 is still the largest power that
  // fits.
  EXPECT_EQ(Log2Floor((int64_t{1} << 40) + 1), 40);
  EXPECT_EQ(Log2Floor(std::numeric_limits<int64_t>::max()), 62);
  // 2^40 is itself a multiple of 4096, so one more goes to the next multiple. The result needs
  // more than 32 bits.
  EXPECT_EQ(RoundUpTo((int64_t{1} << 40) + 1, 4096), (int64_t{1} << 40) + 4096);
}

// A negative argument is a caller's mistake, so it trips an internal check and gives no special
// value, unlike zero in Log2Floor. The DeathTest suffix makes gtest run this suite ahead of the
// others.
TEST(IntegerHelpersDeathTest, Log2CeilOfNegativeIsAnInternalError) {
  EXPECT_CHECK_FAILURE(Log2Ceil(-1), "Check failed: value >= 0 ");
}

}  // namespace
}  // namespace nyra
