// Tests of the version text.
#include "config/nyraxo_version.h"

#include <regex>

#include <gtest/gtest.h>

namespace nyra {
namespace {

TEST(NyraxoVersion, TextHasItsFixedForm) {
  const std::string text = GetNyraxoVersionStr();
  EXPECT_TRUE(std::regex_match(text, std::regex("nyra-axo v1\\.6\\.0\\+git=[0-9a-f]{9}"))) << text;
  EXPECT_EQ(text, NyraAxoVersionInternal::AsString());
  EXPECT_EQ(GetNyraxoVersionStr(), text);
}

// A host tests the macros at compile time and prints the text at run time: both must agree.
TEST(NyraxoVersion, MacrosGiveTheNumbersOfTheText) {
  static_assert(NYRAXO_VERSION_MAJOR == NyraAxoVersionInternal::kMajor);
  static_assert(NYRAXO_VERSION_MINOR == NyraAxoVersionInternal::kMinor);
  static_assert(NYRAXO_VERSION_PATCH == NyraAxoVersionInternal::kPatch);
  const std::string numbers = std::to_string(NYRAXO_VERSION_MAJOR) + "." +
                              std::to_string(NYRAXO_VERSION_MINOR) + "." +
                              std::to_string(NYRAXO_VERSION_PATCH);
  EXPECT_EQ(GetNyraxoVersionStr().rfind("nyra-axo v" + numbers + "+git=", 0), 0u);
}

}  // namespace
}  // namespace nyra
