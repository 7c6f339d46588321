// The scheduling progress display: bar settings, rendering, redrawing and concurrent use.
#include "virtual/scheduling/progress_bars.h"

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nyra::compile::schedule {
namespace {

// Takes the text of one bar alone, without the redraws that the surrounding set writes to its own
// stream.
std::string Rendered(const ProgressBar& bar) {
  std::ostringstream os;
  bar.Render(os);
  return os.str();
}

// The other tests pass the returned index to dynamic_progress[], so it must match the bar's
// position there.
TEST(ProgressBars, IndicesCountFromZero) {
  std::ostringstream out;
  ProgressBars bars(out);
  EXPECT_EQ(bars.AddProgressBar("a pre scheduling ", 10, false), 0u);
  EXPECT_EQ(bars.AddProgressBar("a scheduling ", 10, false), 1u);
  EXPECT_EQ(bars.dynamic_progress.size(), 2u);
}

TEST(ProgressBars, SearchBarLayout) {
  std::ostringstream out;
  ProgressBars bars(out);
  ProgressBar& bar = bars.dynamic_progress[bars.AddProgressBar("sub_0 scheduling ", 10, false)];
  bar.SetProgress(0);
  for (int i = 0; i < 5; ++i) bar.Tick();
  bar.SetPostfixText("1534 5/10");
  EXPECT_EQ(bar.Current(), 5u);
  // 5 of 10 fills half of 50 cells: 25 '=', one '>' and 24 spaces.
  const std::string expected_bar = "[" + std::string(25, '=') + ">" + std::string(24, ' ') + "]";
  const std::string text = Rendered(bar);
  const std::string head = "\033[31msub_0 scheduling " + expected_bar + " [";
  const std::string tail = "] 1534 5/10\033[0m";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  // Head and tail must both fit, or the unsigned subtractions below would wrap round.
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  // The two times depend on the clock, so the test checks their shape, for example
  // 00m:00s<00m:00s.
  const std::string times = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_TRUE(std::regex_match(times, std::regex("\\d\\dm:\\d\\ds<\\d\\dm:\\d\\ds"))) << times;
}

TEST(ProgressBars, PercentageOnlyWhenAsked) {
  std::ostringstream out;
  ProgressBars bars(out);
  ProgressBar& with = bars.dynamic_progress[bars.AddProgressBar("x allocation ", 100, true)];
  // The reference to the first bar is used after this second one is added, so adding a bar must
  // not move the earlier ones.
  ProgressBar& without = bars.dynamic_progress[bars.AddProgressBar("y ", 100, false)];
  with.SetProgress(37);
  without.SetProgress(37);
  EXPECT_NE(Rendered(with).find("] 37% ["), std::string::npos) << Rendered(with);
  EXPECT_EQ(Rendered(without).find('%'), std::string::npos) << Rendered(without);
}

TEST(ProgressBars, FullAndEmptyBars) {
  ProgressBarOptions options;
  options.bar_width = 4;
  options.max_progress = 2;
  ProgressBar bar(options);
  // With nothing done there is no '=', and the '>' takes one of the four cells. The full bar has
  // no '>'.
  EXPECT_EQ(Rendered(bar), "[>   ]");
  bar.SetProgress(2);
  EXPECT_EQ(Rendered(bar), "[====]");
  // An empty range counts as done, and a new maximum takes effect.
  bar.SetMaxProgress(0);
  EXPECT_EQ(Rendered(bar), "[====]");
  bar.SetMaxProgress(8);
  // The progress of 2 survived both changes of the maximum: 2 of 8 on 4 cells is one '=', then '>'
  // and two spaces.
  EXPECT_EQ(Rendered(bar), "[=>  ]");
}

TEST(DynamicProgress, RedrawsInPlaceAndHidesCompletedBars) {
  std::ostringstream out;
  ProgressBars bars(out);
  bars.dynamic_progress.SetHideBarWhenComplete(true);
  ProgressBar& first = bars.dynamic_progress[bars.AddProgressBar("first ", 4, false)];
  ProgressBar& second = bars.dynamic_progress[bars.AddProgressBar("second ", 4, false)];
  // One tick redraws the whole set, so the second bar shows up without having moved.
  first.Tick();
  const std::string both = out.str();
  EXPECT_NE(both.find("first "), std::string::npos);
  EXPECT_NE(both.find("second "), std::string::npos);

  out.str("");
  second.MarkAsCompleted();
  EXPECT_TRUE(second.IsCompleted());
  const std::string one = out.str();
  // Back over the two lines drawn before, then only the bar still running.
  EXPECT_EQ(one.rfind("\033[2A", 0), 0u) << one;
  EXPECT_NE(one.find("first "), std::string::npos);
  EXPECT_EQ(one.find("second "), std::string::npos);
}

TEST(ProgressBars, SafeFromSeveralThreads) {
  std::ostringstream out;
  ProgressBars bars(out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&bars] {
      const size_t index = bars.AddProgressBar("part ", 50, false);
      // The bar is looked up again at every tick while other threads may still be adding theirs,
      // and all output goes to one stream that has no lock of its own.
      for (int i = 0; i < 50; ++i) bars.dynamic_progress[index].Tick();
      bars.dynamic_progress[index].MarkAsCompleted();
    });
  }
  // The bars are read after the workers have ended. They all have equal counts, so it does not
  // matter which thread got which index.
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(bars.dynamic_progress.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bars.dynamic_progress[i].Current(), 50u);
    EXPECT_TRUE(bars.dynamic_progress[i].IsCompleted());
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
