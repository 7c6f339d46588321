// The translator plug-in loader. LD_LIBRARY_PATH reaches the fake plug-in files, where the
// generic translator's name holds a file with CreateTranslator only and the first-generation
// translator's name a file without factories.
#include "ip_translate/ip_translate_api.h"

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/arch_test_util.h"
#include "support/wrong_arch_text.h"

namespace nyra {
namespace {

// A preset's full description with its has_axo2 line set to `has_axo2`.
std::string DescriptionOf(const std::string& preset, bool has_axo2) {
  std::string text;
  std::istringstream lines(testing::FullDescription(testing::ExpectedPresetNamed(preset)));
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. An indented has_axo2 line would be kept.
    if (line.rfind("has_axo2:", 0) != 0) text += line + "\n";
  }
  // The old line was dropped above, so the setting appears once at the top level, whatever the
  // preset had.
  return text + (has_axo2 ? "has_axo2: true\n" : "has_axo2: false\n");
}

// The text is either a short preset line or a full description, and the version is the one the
// loader should pick for it.
struct VersionCase {
  const char* name;
  std::string arch;
  TranslatorLibraryVersion version;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class TranslatorLibVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(TranslatorLibVersionTest, ChoosesThePlugInOfTheArchitecture) {
  EXPECT_EQ(GetTranslatorLibVersion(GetParam().arch), GetParam().version);
}

// For the AXOM180R0002 values has_axo2 makes no difference: both settings give Orvik1. For the
// AXOK185R0001 values it decides, true giving Orvik2c and false Latest. The neighbouring preset
// differs in its last digit alone and must not be taken for Orvik1.
INSTANTIATE_TEST_SUITE_P(
    Architectures, TranslatorLibVersionTest,
    ::testing::Values(
        VersionCase{"Orvik1Preset", "arch: AXOM180R0002", TranslatorLibraryVersion::Orvik1},
        VersionCase{"Orvik1PresetWithAxo2", "arch: AXOM180R0002\nhas_axo2: true\n",
                    TranslatorLibraryVersion::Orvik1},
        VersionCase{"Orvik1ValuesWithAxo2", DescriptionOf("AXOM180R0002", true),
                    TranslatorLibraryVersion::Orvik1},
        VersionCase{"Orvik1ValuesWithoutAxo2", DescriptionOf("AXOM180R0002", false),
                    TranslatorLibraryVersion::Orvik1},
        VersionCase{"GenericWithAxo2", DescriptionOf("AXOK185R0001", true),
                    TranslatorLibraryVersion::Orvik2c},
        VersionCase{"GenericWithoutAxo2", DescriptionOf("AXOK185R0001", false),
                    TranslatorLibraryVersion::Latest},
        VersionCase{"NeighbourPreset", "arch: AXOM180R0001", TranslatorLibraryVersion::Latest},
        VersionCase{"SecondGenerationPreset", "arch: AXOM180R0003",
                    TranslatorLibraryVersion::Orvik2c}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TranslatorLibVersion, UnparsableTextThrows) {
  // Two kinds of bad text: a well-formed map that names an unknown preset, and, below, a list
  // where a map is needed.
  test::ExpectWrongArchText([] { GetTranslatorLibVersion("arch: NOT_A_PRESET"); },
                            "arch: NOT_A_PRESET");
  test::ExpectWrongArchText([] { GetTranslatorLibVersion("- not a map"); }, "- not a map");
}

TEST(TranslatorLibVersion, ConcurrentFirstCallsAgree) {
  const std::string arch = DescriptionOf("AXOM180R0002", true);
  // Starts at -1, which differs from the expected 0, so a slot that no thread wrote would show.
  std::vector<int> answers(8, -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Each thread writes its own element and the vector never grows, so no lock is needed. The
    // index is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, i] { answers[i] = static_cast<int>(GetTranslatorLibVersion(arch)); });
  }
  for (std::thread& thread : threads) thread.join();
  // 0 is the number of Orvik1, the version the table above expects for this same text.
  for (int answer : answers) EXPECT_EQ(answer, 0);
}

// Returns the message of an exception of type Error. Any other type passes through and fails the
// test; when nothing is thrown, the returned text matches no expected message.
template <typename Error, typename Make>
std::string LoaderError(Make make) {
  try {
    make();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(TranslatorLib, RefusesUnknownVersionsAndPlugInsWithoutAFactory) {
  EXPECT_EQ(LoaderError<std::invalid_argument>(
                [] { TranslatorLib lib{static_cast<TranslatorLibraryVersion>(3)}; }),
            "Check failed: false Unsupported translator library version!");
  // The two messages also fix the binding order: the file without factories fails at
  // CreateTranslator, while the one that has only CreateTranslator gets past it and fails at
  // CreateSimulator. The tail of each pattern is left open for the system's own error text.
  EXPECT_THAT(
      LoaderError<std::runtime_error>([] { TranslatorLib lib{TranslatorLibraryVersion::Orvik1}; }),
      ::testing::MatchesRegex("Check failed: create_translator_func_ != nullptr Could not bind "
                              "function CreateTranslator\\(\\): .*CreateTranslator.*"));
  EXPECT_THAT(
      LoaderError<std::runtime_error>([] { TranslatorLib lib{TranslatorLibraryVersion::Latest}; }),
      ::testing::MatchesRegex("Check failed: create_simulator_func_ != nullptr Could not bind "
                              "function CreateSimulator\\(\\): .*"));
}

TEST(TranslatorLib, TwoLoadersOfOnePlugInAreIndependent) {
  const std::string arch = "arch: AXOM180R0003";
  // Held by pointer so that it can be destroyed in mid-test, while the second loader and its
  // objects live on.
  auto first = std::make_unique<TranslatorLib>(TranslatorLibraryVersion::Orvik2c);
  TranslatorLib second(TranslatorLibraryVersion::Orvik2c);
  // Declared after the loader that made them, the simulator and encoder are destroyed before it.
  std::unique_ptr<sim::SimulatorCoreBase> simulator = second.CreateSimulator(arch, {}, {});
  std::unique_ptr<compile::TranslatorEncoder> encoder = second.CreateTranslator(arch);
  ASSERT_NE(simulator, nullptr);
  ASSERT_NE(encoder, nullptr);
  // The calls that follow run plug-in code, so they would fail if destroying one loader took the
  // library away from the other.
  first.reset();
  EXPECT_EQ(simulator->GetElapsedLatency(), 0);
  simulator->ResizeDataBuffer(16);
  EXPECT_EQ(simulator->DataBufferPtr()[15], 0);
}

}  // namespace
}  // namespace nyra
