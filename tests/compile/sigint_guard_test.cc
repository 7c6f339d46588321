// Ctrl+C handling: the first SIGINT asks the search to stop, the second ends the process,
// and the guard leaves SIGINT as it found it on every path.
#include "compile/sigint_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <stdexcept>

namespace {

using nyra::compile::early_exit;
using nyra::compile::SigintGuard;
using nyra::compile::signal_callback_handler;

using Handler = void (*)(int);

Handler CurrentSigintHandler() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler;
}

void HostHandler(int) {}

class SigintGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    early_exit = false;
  }
  void TearDown() override {
    std::signal(SIGINT, SIG_DFL);
    early_exit = false;
  }
};

TEST_F(SigintGuardTest, FirstSigintAsksForEarlyExitAndTheProcessGoesOn) {
  SigintGuard guard;
  EXPECT_EQ(CurrentSigintHandler(), &signal_callback_handler);
  EXPECT_FALSE(early_exit);
  std::raise(SIGINT);
  EXPECT_TRUE(early_exit);
}

TEST_F(SigintGuardTest, FirstSigintWritesTheNotice) {
  EXPECT_EXIT(
      {
        SigintGuard guard;
        std::raise(SIGINT);
        std::_Exit(early_exit ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "Caught SIGINT, will early abort the optimization process and use the current best "
      "schedule\\. Please wait a few minutes to let the program finish\\. If you want to exit "
      "the program immediately, press Ctrl\\+C again\\.");
}

TEST_F(SigintGuardTest, SecondSigintEndsTheProcessWithStatusTwo) {
  EXPECT_EXIT(
      {
        SigintGuard guard;
        std::raise(SIGINT);
        std::raise(SIGINT);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "Caught SIGINT");
}

TEST_F(SigintGuardTest, SigintOutsideTheGuardHasTheDefaultEffect) {
  EXPECT_EXIT(
      {
        { SigintGuard guard; }
        std::raise(SIGINT);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(SigintGuardTest, RestoresDispositionWhenTheScopeFails) {
  try {
    SigintGuard guard;
    throw std::runtime_error("scheduling failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(CurrentSigintHandler(), SIG_DFL);
}

TEST_F(SigintGuardTest, RestoresTheHostsOwnHandler) {
  std::signal(SIGINT, &HostHandler);
  { SigintGuard guard; }
  EXPECT_EQ(CurrentSigintHandler(), &HostHandler);
}

// One interrupted compile must not shorten the search of the next one.
TEST_F(SigintGuardTest, LaterCompileStartsWithTheFlagClear) {
  {
    SigintGuard guard;
    std::raise(SIGINT);
    ASSERT_TRUE(early_exit);
  }
  SigintGuard next;
  EXPECT_FALSE(early_exit);
  std::raise(SIGINT);
  EXPECT_TRUE(early_exit);
}

// Compiles on several threads overlap: a guard that starts while another is alive keeps the
// flag it finds, and the host's handler comes back only when the last one ends.
TEST_F(SigintGuardTest, OverlappingGuardsShareTheHandlerUntilTheLastEnds) {
  std::signal(SIGINT, &HostHandler);
  auto first = std::make_unique<SigintGuard>();
  std::raise(SIGINT);
  {
    SigintGuard second;
    EXPECT_TRUE(early_exit);
    first.reset();
    EXPECT_EQ(CurrentSigintHandler(), &signal_callback_handler);
  }
  EXPECT_EQ(CurrentSigintHandler(), &HostHandler);
  SigintGuard later;
  EXPECT_FALSE(early_exit);
}

}  // namespace
