// Tests of the option framework: parsing of each option type, the unsupported-entry
// check, nested maps, shared keys, registration, deprecation, mandatory checks, the
// listing and copies that outlive their source.
#include "config/config_map.h"

#include <istream>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace nyra {
namespace {

// Feeds short YAML texts to a map of options and checks the values read, the exceptions thrown and
// the text printed. Parse loads a text and passes the node to TestMap, whose members joined it
// through the `this` pointer given to their constructors; InnerMap joins as a nested map in the
// same way. A claimed entry is removed from the node, and what remains afterwards is reported as
// unsupported. ToString needs `required` to have a value, so tests that print a listing set it
// first.
enum class Shade : int32_t { Light = 0, Dark = 1 };

std::ostream& operator<<(std::ostream& os, const Shade& shade) {
  return os << (shade == Shade::Light ? "Light" : "Dark");
}

// Extraction stops at white space, so "Dark Light" yields Dark and the rest stays unread. Empty
// input leaves `word` empty and ends in the throw, with `shade` unchanged.
std::istream& operator>>(std::istream& is, Shade& shade) {
  std::string word;
  is >> word;
  if (word == "Light") {
    shade = Shade::Light;
  } else if (word == "Dark") {
    shade = Shade::Dark;
  } else {
    // The enum tests expect this exception type from ParseYaml as well, so changing it here breaks
    // them.
    throw std::invalid_argument("no shade " + word);
  }
  return is;
}

// Nested map with one option. The parent pointer may be null, which gives a map that stands alone.
class InnerMap final : public ConfigMap {
 public:
  explicit InnerMap(ConfigMap* parent) : ConfigMap("inner", parent) {}
  // Builds a fresh map without a parent, so `depth` registers with the new object, and then
  // assigns the values. The order matters: the copy must list its own member, not the one in
  // `other`.
  InnerMap(const InnerMap& other) : InnerMap(nullptr) { *this = other; }
  InnerMap& operator=(const InnerMap&) = default;

  ConfigOption<int> depth{this, "depth", 1};
};

// Holds one option for each behaviour under test. The base is constructed before the members, so
// its registry exists when they register. Declaration order counts too: `number` must precede
// `shadow`, because the first registration under a name is the one kept.
class TestMap final : public ConfigMap {
 public:
  TestMap() : ConfigMap("Test Map") {}
  // Default construction registers the new object's own options and its own `inner`; the
  // assignment then brings over the values. The copy can therefore be parsed and printed after
  // `other` is gone.
  TestMap(const TestMap& other) : TestMap() { *this = other; }
  TestMap& operator=(const TestMap&) = default;

  ConfigOption<bool> flag{this, "flag", false};
  ConfigOption<int> number{this, "number", 5};
  ConfigOption<unsigned int> count{this, "count", 3u};
  ConfigOption<std::string> text{this, "text", std::string("x")};
  // Parsed and printed through the stream operators of Shade defined above.
  ConfigOptionEnum<Shade> shade{this, "shade", Shade::Light};
  // Reads the entry of `number` too.
  ConfigOption<int> alias{this, "alias", 0, "", false, false, "number"};
  // A second option under a registered name: never parsed nor printed.
  ConfigOption<int> shadow{this, "number", 99};
  // Has no default, so reading or printing it before it is set throws std::bad_optional_access.
  // The last argument makes it mandatory.
  ConfigOption<int> required{this, "required", std::nullopt, "", true};
  // The last argument marks the option deprecated, which makes reads of it log a warning.
  ConfigOption<int> old{this, "old", 1, "", false, true};
  InnerMap inner{this};
};

// Parsing does not enforce mandatory options: "{}" goes through although `required` stays unset. A
// test that needs that check calls CheckMandatory itself.
void Parse(TestMap& map, const std::string& yaml) {
  YAML::Node node = YAML::Load(yaml);
  map.ParseYaml(node);
}

// Uses a fresh map and turns the outcome into text, so a test can compare the whole message. A
// parse that succeeds gives "no error" and thus fails such a comparison.
std::string ParseError(const std::string& yaml) {
  TestMap map;
  try {
    Parse(map, yaml);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The options come out sorted by name, not in declaration order, and the nested map follows them.
// A star marks values taken from the YAML, here `required` and `depth`. `number` appears once
// although two options were declared under that name.
TEST(ConfigMap, ListsOptionsByNameThenNestedMaps) {
  TestMap map;
  Parse(map, "required: 4\ninner: {depth: 2}\n");
  EXPECT_EQ(map.ToString(0),
            "Test Map {\n"
            "  alias = 0\n"
            "  count = 3\n"
            "  flag = false\n"
            "  number = 5\n"
            "  old = 1\n"
            "  required = 4 *\n"
            "  shade = Light\n"
            "  text = 'x'\n"
            "  inner {\n"
            "    depth = 2 *\n"
            "  }\n"
            "}\n");
}

TEST(ConfigMap, EmptyMapKeepsEveryDefaultUnmarked) {
  TestMap map;
  Parse(map, "{}");
  EXPECT_EQ(static_cast<int>(map.number), 5);
  EXPECT_EQ(static_cast<std::string>(map.text), "x");
  EXPECT_EQ(static_cast<int>(map.inner.depth), 1);
  EXPECT_THROW(map.required.CheckMandatory(), std::runtime_error);
  // The inner cast triggers the read; the outer cast to void discards its result.
  EXPECT_THROW(static_cast<void>(static_cast<int>(map.required)), std::bad_optional_access);
  EXPECT_THROW(map.ToString(0), std::bad_optional_access);
}

// The star records that an entry was present, not that the value differs: 5 is the default of
// `number` and is still marked. `required: 0` is there to let ToString finish.
TEST(ConfigMap, ValueEqualToTheDefaultStillMarksChanged) {
  TestMap map;
  Parse(map, "required: 0\nnumber: 5\n");
  EXPECT_NE(map.ToString(0).find("  number = 5 *\n"), std::string::npos);
  EXPECT_NO_THROW(map.number.CheckMandatory());
}

TEST(ConfigMap, MandatoryCheckNamesTheOption) {
  TestMap map;
  try {
    map.required.CheckMandatory();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Mandatory config option required has not been set.");
  }
}

// `value` is looked at only when `accepted` is true.
struct BoolCase {
  const char* text;
  bool accepted;
  bool value;
};

// A word passes in lower case, capitalised or in upper case, so "TRUE" is taken and "tRUE" is not.
// The digits 1 and 0 are refused, as are an empty entry, which YAML reads as null, and a list.
TEST(ConfigOption, BoolTakesOnlyTheYamlBooleanWords) {
  const BoolCase cases[] = {
      {"true", true, true},     {"True", true, true}, {"TRUE", true, true},   {"yes", true, true},
      {"Yes", true, true},      {"on", true, true},   {"y", true, true},      {"Y", true, true},
      {"false", true, false},   {"OFF", true, false}, {"No", true, false},    {"n", true, false},
      {"1", false, false},      {"0", false, false},  {"tRUE", false, false}, {"", false, false},
      {"[true]", false, false},
  };
  for (const BoolCase& c : cases) {
    // A new map for each case keeps an earlier result from hiding a parse that set nothing.
    TestMap map;
    const std::string yaml = std::string("flag: ") + c.text;
    if (c.accepted) {
      ASSERT_NO_THROW(Parse(map, yaml)) << yaml;
      EXPECT_EQ(static_cast<bool>(map.flag), c.value) << yaml;
    } else {
      EXPECT_THROW(Parse(map, yaml), std::invalid_argument) << yaml;
      EXPECT_FALSE(static_cast<bool>(map.flag)) << yaml;
    }
  }
}

// A leading 0x means hexadecimal and a leading 0 octal, so 0x10 gives 16 and 010 gives 8. The
// whole text must be a number that fits: 2147483647 is the largest int, one more is refused, and
// so is 12abc. A refused value leaves the default 5 in place.
TEST(ConfigOption, IntegersFollowTheirPrefixes) {
  const struct {
    const char* yaml;
    int value;
  } ints[] = {{"number: 0x10", 16},
              {"number: 010", 8},
              {"number: -7", -7},
              {"number: 2147483647", 2147483647}};
  for (const auto& c : ints) {
    TestMap map;
    Parse(map, c.yaml);
    EXPECT_EQ(static_cast<int>(map.number), c.value) << c.yaml;
  }
  for (const char* bad :
       {"number: 12abc", "number: 2147483648", "number: 1.5", "number:", "number: {a: 1}"}) {
    TestMap map;
    EXPECT_THROW(Parse(map, bad), std::invalid_argument) << bad;
    EXPECT_EQ(static_cast<int>(map.number), 5) << bad;
  }
  TestMap map;
  Parse(map, "count: 4294967295");
  EXPECT_EQ(static_cast<unsigned int>(map.count), 4294967295u);
  // A negative text is refused instead of wrapping round to a large unsigned value, and 4294967296
  // is one past the 32-bit maximum.
  for (const char* bad : {"count: -5", "count: 4294967296"}) {
    TestMap other;
    EXPECT_THROW(Parse(other, bad), std::invalid_argument) << bad;
  }
}

// A scalar that looks like a number stays text. A quoted empty string is a valid value, whereas a
// bare `text:` and `~` are null and are refused.
TEST(ConfigOption, StringTakesTheScalarAsWritten) {
  TestMap map;
  Parse(map, "required: 1\ntext: 123\n");
  EXPECT_EQ(static_cast<std::string>(map.text), "123");
  EXPECT_NE(map.ToString(0).find("  text = '123' *\n"), std::string::npos);

  TestMap empty;
  Parse(empty, "required: 1\ntext: ''\n");
  EXPECT_NE(empty.ToString(0).find("  text = '' *\n"), std::string::npos);

  for (const char* bad : {"text:", "text: ~", "text: [a]"}) {
    TestMap other;
    EXPECT_THROW(Parse(other, bad), std::invalid_argument) << bad;
  }
}

TEST(ConfigOptionEnum, ReadsTheFirstWordThroughTheEnum) {
  TestMap map;
  Parse(map, "shade: Dark Light");
  EXPECT_EQ(static_cast<Shade>(map.shade), Shade::Dark);
  EXPECT_THROW(Parse(map, "shade: Grey"), std::invalid_argument);
  EXPECT_THROW(Parse(map, "shade:"), std::invalid_argument);
}

// `flag` is claimed and drops out of the message. `zeta` comes before `alpha`, which shows that
// leftovers are not sorted. The two spaces after "yaml:" are part of the expected text.
TEST(ConfigMap, UnclaimedEntriesAreListedInDocumentOrder) {
  EXPECT_EQ(ParseError("zeta: 1\nflag: true\nalpha: text\n"),
            "the following entries are not supported in ccfg yaml:  zeta: 1 alpha: text");
}

// The parsed node keeps both pairs. Lookup finds the first and removal takes that one away, so
// `number: 2` is left over.
TEST(ConfigMap, KeyWrittenTwiceIsReadOnceAndReportedOnce) {
  TestMap map;
  try {
    Parse(map, "number: 1\nnumber: 2\n");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the following entries are not supported in ccfg yaml:  number: 2");
  }
  // Options are assigned before leftovers are checked, so the value read stays in the map although
  // the parse threw.
  EXPECT_EQ(static_cast<int>(map.number), 1);
}

// The exception type tells the two errors apart: a bad value gives std::invalid_argument, while
// unclaimed keys give std::runtime_error, and neither derives from the other.
TEST(ConfigMap, BadValueIsReportedBeforeUnclaimedKeys) {
  EXPECT_THROW(
      {
        TestMap map;
        Parse(map, "unknown: 1\nnumber: x\n");
      },
      std::invalid_argument);
  // Of two bad values the option whose name sorts first is reported.
  EXPECT_THROW(
      {
        TestMap map;
        Parse(map, "flag: x\ncount: x\n");
      },
      std::invalid_argument);
}

// The entry has to stay in the node until both options have read it; removing it after the first
// reader would leave the other at its default.
TEST(ConfigMap, OptionsSharingAKeyAllReadItsEntry) {
  TestMap map;
  Parse(map, "number: 7\n");
  EXPECT_EQ(static_cast<int>(map.number), 7);
  EXPECT_EQ(static_cast<int>(map.alias), 7);
}

// `shadow` keeps its default 99 while the entry goes to `number`, and the listing never shows it.
TEST(ConfigMap, SecondRegistrationUnderANameIsIgnored) {
  TestMap map;
  Parse(map, "required: 1\nnumber: 7\n");
  EXPECT_EQ(static_cast<int>(map.shadow), 99);
  EXPECT_EQ(map.ToString(0).find("99"), std::string::npos);
}

TEST(ConfigMap, NestedMapGivenNullKeepsItsDefaults) {
  TestMap map;
  Parse(map, "inner:\n");
  EXPECT_EQ(static_cast<int>(map.inner.depth), 1);
}

// Looking up a key in a scalar node makes yaml-cpp throw BadSubscript, and the map lets that
// exception through.
TEST(ConfigMap, NestedMapGivenAScalarFails) {
  TestMap map;
  EXPECT_THROW(Parse(map, "inner: 3\n"), YAML::BadSubscript);
}

// The nested map runs its own leftover check, so the message gives `width: 3` without naming
// `inner`.
TEST(ConfigMap, NestedLeftoversAreReportedByTheNestedMap) {
  EXPECT_EQ(ParseError("inner: {depth: 2, width: 3}\nflag: true\n"),
            "the following entries are not supported in ccfg yaml:  width: 3");
}

TEST(ConfigMap, NestedMapConsumesItsEntry) {
  TestMap map;
  YAML::Node node = YAML::Load("inner: {depth: 3}\nnumber: 2\n");
  map.ParseYaml(node);
  // Claimed entries are removed from the caller's own node, so a node that parsed without error
  // ends up empty.
  EXPECT_EQ(node.size(), 0u);
  EXPECT_EQ(static_cast<int>(map.inner.depth), 3);
}

TEST(ConfigValueBase, EveryReadOfADeprecatedOptionWarns) {
  TestMap map;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(static_cast<int>(map.old), 1);
  EXPECT_EQ(static_cast<int>(map.old), 1);
  static_cast<void>(static_cast<int>(map.number));
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string warning =
      "Config option 'old' is deprecated and will be removed in future releases";
  const size_t first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from one past the first match finds a second warning, which proves that the second
  // read logged too.
  EXPECT_NE(log.find(warning, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("'number'"), std::string::npos) << log;
}

// Freeing the source before the copy is used exposes a copy that still points into it. The equal
// listings also show that the stars are copied with the values.
TEST(ConfigMap, CopyOutlivesItsSourceAndParsesIntoItself) {
  auto source = std::make_unique<TestMap>();
  Parse(*source, "required: 4\nflag: yes\ntext: hello\nshade: Dark\ninner: {depth: 9}\n");
  const std::string listing = source->ToString(0);
  TestMap copy(*source);
  source.reset();

  EXPECT_EQ(copy.ToString(0), listing);
  EXPECT_TRUE(static_cast<bool>(copy.flag));
  EXPECT_EQ(static_cast<std::string>(copy.text), "hello");
  EXPECT_EQ(static_cast<Shade>(copy.shade), Shade::Dark);
  EXPECT_EQ(static_cast<int>(copy.inner.depth), 9);
  EXPECT_NO_THROW(copy.required.CheckMandatory());

  // The copy's registries list its own members.
  Parse(copy, "number: 11\ninner: {depth: 12}\n");
  EXPECT_EQ(static_cast<int>(copy.number), 11);
  EXPECT_EQ(static_cast<int>(copy.inner.depth), 12);
}

// The copy has no parent, so destroying the TestMap does not affect it. ToString(2) indents the
// map by two spaces and its option by four.
TEST(ConfigMap, StandaloneCopyOfANestedMapOutlivesItsParent) {
  auto parent = std::make_unique<TestMap>();
  Parse(*parent, "inner: {depth: 6}\n");
  InnerMap inner(parent->inner);
  parent.reset();
  EXPECT_EQ(static_cast<int>(inner.depth), 6);
  EXPECT_EQ(inner.ToString(2), "  inner {\n    depth = 6 *\n  }\n");
}

}  // namespace
}  // namespace nyra
