// glog's fatal checks throw std::logic_error with the text glog would log, so that a check a
// host's input reaches does not end the host process.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

struct CheckCase {
  const char* name;
  std::function<void()> fail;
  const char* text;
};

int Two() { return 2; }

const CheckCase kCases[] = {
    {"Check", [] { CHECK(Two() == 3) << "the message"; }, "Check failed: Two() == 3 the message"},
    {"CheckWithoutMessage", [] { CHECK(Two() < 1); }, "Check failed: Two() < 1 "},
    {"CheckEq", [] { CHECK_EQ(Two(), 3) << "values differ"; },
     "Check failed: Two() == 3 (2 vs. 3) values differ"},
    {"CheckLt", [] { CHECK_LT(Two(), 1); }, "Check failed: Two() < 1 (2 vs. 1) "},
    {"CheckStrEq", [] { CHECK_STREQ("a", "b") << " names"; },
     "CHECK_STREQ failed: \"a\" == \"b\" (a vs. b) names"},
    {"CheckNotNull",
     [] {
       int* p = nullptr;
       CHECK_NOTNULL(p);
     },
     "Check failed: 'p' Must be non NULL "},
    {"LogFatal", [] { LOG(FATAL) << "Unknown mode " << 7; }, "Unknown mode 7"},
    {"LogIfFatal", [] { LOG_IF(FATAL, Two() > 1) << "two is more than one"; },
     "two is more than one"},
};

class FatalCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FatalCheck, ThrowsLogicErrorWithGlogsText) {
  try {
    GetParam().fail();
    FAIL() << "did not throw";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().text);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, FatalCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           return std::string(info.param.name);
                         });

// A check that holds costs nothing and throws nothing, and a two-value check evaluates each
// operand once.
TEST(FatalCheck, PassingChecksEvaluateOnce) {
  int calls = 0;
  const auto next = [&] { return ++calls; };
  CHECK_EQ(next(), 1);
  CHECK(next() == 2) << "never built";
  EXPECT_EQ(calls, 2);
}

}  // namespace
