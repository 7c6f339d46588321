// Texts and exception types of the user-error helpers.
#include "base/user_error.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace nyra {
namespace {

// Helpers are called through MessageOf, which turns the outcome of a call into a string, so one
// comparison checks both text and exception type. Only an exception of type Error, or derived from
// it, yields its text; other types, or no exception, yield fixed strings that match none of the
// expected messages.
template <typename Error, typename F>
std::string MessageOf(F&& throwing) {
  try {
    throwing();
  } catch (const Error& e) {
    return e.what();
  } catch (...) {
    return "other exception";
  }
  return "no exception";
}

TEST(UserError, CheckFailureReadsAsTheCheckItStandsFor) {
  EXPECT_EQ(MessageOf<std::runtime_error>([] { FailCheck("a > 0", "need a positive a"); }),
            "Check failed: a > 0 need a positive a");
  // Configuration errors keep their std::invalid_argument type.
  EXPECT_EQ(MessageOf<std::invalid_argument>([] { FailCheck<std::invalid_argument>("x", "y"); }),
            "Check failed: x y");
  // The two values stand between the condition and the message, so 3 and 4 read as "(3 vs. 4)".
  EXPECT_EQ(MessageOf<std::runtime_error>([] { FailCheckValues("a == b", 3, 4, "sizes"); }),
            "Check failed: a == b (3 vs. 4) sizes");
}

TEST(UserError, AssertionAndDeserialisationTexts) {
  EXPECT_EQ(MessageOf<std::runtime_error>([] { FailAssert("!arch.empty()"); }),
            "Assert failed: !arch.empty()");
  EXPECT_EQ(MessageOf<std::runtime_error>([] { FailAssert("ok", "why"); }),
            "Assert failed: ok why");
  EXPECT_EQ(MessageOf<std::runtime_error>([] { ThrowDeserializationError("bad count 3"); }),
            "Error: Deserialization: bad count 3");
}

}  // namespace
}  // namespace nyra
