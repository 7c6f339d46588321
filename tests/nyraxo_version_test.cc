// Tests of the version text.
#include "nyraxo_version.h"

#include <regex>

#include <gtest/gtest.h>

namespace nyra {
namespace {

// Matches the whole text, so anything after the nine lowercase hex digits fails, and expects
// AsString and a second call to agree.
TEST(NyraxoVersion, TextHasItsFixedForm) {
  const std::string text = GetNyraxoVersionStr();
  EXPECT_TRUE(std::regex_match(text, std::regex("nyra-axo v1\\.6\\.0\\+git=[0-9a-f]{9}"))) << text;
  EXPECT_EQ(text, NyraAxoVersionInternal::AsString());
  EXPECT_EQ(GetNyraxoVersionStr(), text);
}

}  // namespace
}  // namespace nyra
